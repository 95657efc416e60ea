/*
 * Decides which daemon serves each shard and keeps the leases behind that decision, working on two
 * tables in the shared home state: a route cache for any shard's holder and a table of leases this
 * daemon owns. Requesters enter through refresh_routing and check_routing_epoch, which fill the
 * route cache; the serving side enters through check_home_fence, which compares a fence with the
 * owned lease and tries to obtain one if none is live. Answers from the global store reach the
 * tables through record_route and record_lease, and the latter also moves or removes stored bodies
 * when the generation changes. run_lease_keepalive has to be called repeatedly, since owned leases
 * with an expiry lapse otherwise. Calls to the global store happen between critical sections, so
 * state read before a call is checked again where it matters.
 */
#include "daemon/service/byte_artifacts/byte_artifact_route_resolver.h"

#include <algorithm>
#include <utility>

#include "absl/strings/escaping.h"
#include "core/store/components/global_store_client.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

namespace components = store::components;

// An expiry equal to the Unix epoch means "no expiry", so it is tested before the comparison with
// now. The bound is strict: a lease that expires at 12:00:00 is already dead when now is 12:00:00.
// Generation 0 and an empty holder both mean that there is no lease.
bool valid_at(std::string_view holder, uint64_t generation, absl::Time expires_at, absl::Time now) {
  return !holder.empty() && generation != 0 &&
         (expires_at == absl::UnixEpoch() || expires_at > now);
}

// Adds the token to the validity test. ensure_home_lease reports another daemon's lease with an
// empty token, so such a result is never usable here even though it names a live holder.
bool usable_lease(const components::ShardHomeLeaseRecord& lease, absl::Time now) {
  return valid_at(lease.holder_daemon_id, lease.lease_generation, lease.expires_at, now) &&
         !lease.lease_token.empty();
}

components::GlobalStoreRpcOptions budget(absl::Duration timeout) {
  components::GlobalStoreRpcOptions options;
  options.timeout = timeout;
  return options;
}

// Leaves usable false, generation 0 and the holder empty, so a caller that ignores the error text
// still cannot route to anyone.
ShardRoute unusable(std::string error) {
  ShardRoute route;
  route.error = std::move(error);
  return route;
}

// Clamps zero and negative settings: 0 and -5 both give 1 ms, 250 stays 250 ms.
absl::Duration at_least_1ms(int64_t ms) { return absl::Milliseconds(std::max<int64_t>(ms, 1)); }

}  // namespace

// Members are initialized in declaration order, so routing_ must stay declared ahead of the three
// durations, which read the normalized copy and not the constructor argument.
ByteArtifactRouteResolver::ByteArtifactRouteResolver(
    ByteArtifactHomeState* state, ByteArtifactBodyStore* body_store,
    std::shared_ptr<components::IGlobalStoreClient> global_store, std::string daemon_id,
    const ByteArtifactRoutingOptions& routing)
    : state_(state),
      body_store_(body_store),
      global_store_(std::move(global_store)),
      daemon_id_(daemon_id.empty() ? "daemon-local" : std::move(daemon_id)),
      routing_(normalized_routing(routing)),
      route_staleness_budget_(at_least_1ms(routing_.route_staleness_budget_ms)),
      lease_ttl_(at_least_1ms(routing_.lease_ttl_ms)),
      keepalive_interval_(at_least_1ms(routing_.keepalive_interval_ms)) {}

bool ByteArtifactRouteResolver::connected_() const {
  return global_store_ != nullptr && global_store_->is_connected();
}

// The clamp happens in signed arithmetic, before the conversion to uint64_t, where a negative
// value would turn into a huge TTL.
uint64_t ByteArtifactRouteResolver::ttl_ms_() const {
  return std::max<int64_t>(1, absl::ToInt64Milliseconds(lease_ttl_));
}

absl::StatusOr<std::string> ByteArtifactRouteResolver::resolve_home_owner(
    uint64_t shard_id, const components::GlobalStoreRpcOptions& options) {
  // This check also keeps a null client from reaching the lookup below, and it is what stops
  // ensure_home_lease on a daemon without a connection.
  if (!connected_()) {
    return absl::FailedPreconditionError(
        "global store unavailable for shard-home owner resolution");
  }
  return resolve_shard_home_owner(global_store_.get(), shard_id, options);
}

// Looks up the current holder first and asks for a lease only if the shard is vacant or already
// held by this daemon. Success therefore does not mean that this daemon holds the shard: callers
// must compare the returned holder. Nothing is written to the tables here; callers pass the result
// to record_lease.
absl::StatusOr<components::AcquireShardHomeLeaseResult>
ByteArtifactRouteResolver::ensure_home_lease(uint64_t shard_id, uint64_t ttl_ms,
                                             const components::GlobalStoreRpcOptions& options,
                                             absl::Time now) {
  auto acquire_for =
      [&](const std::string& holder) -> absl::StatusOr<components::AcquireShardHomeLeaseResult> {
    // Only this daemon's own eligibility is known locally, so a lease for another holder is
    // requested without this check.
    if (holder == daemon_id_ && !routing_.shard_home_eligible) {
      return absl::FailedPreconditionError("local daemon is not shard-home eligible");
    }
    return global_store_->acquire_shard_home_lease(shard_id, holder, ttl_ms, options);
  };
  if (connected_()) {
    absl::StatusOr<components::ShardHomeRouteRecord> route =
        global_store_->get_shard_home_lease(shard_id, options);
    // NotFound means the shard is vacant and leads on to electing an owner. Any other error ends
    // the call, so that a failed lookup is not mistaken for a vacant shard.
    if (!route.ok() && !absl::IsNotFound(route.status())) return route.status();
    if (route.ok() &&
        valid_at(route->holder_daemon_id, route->lease_generation, route->expires_at, now)) {
      if (route->holder_daemon_id != daemon_id_) {
        // A live lease of another daemon is returned as it stands, with acquired false and an
        // empty token, which keeps record_lease from ever listing it as owned.
        components::AcquireShardHomeLeaseResult held;
        held.acquired = false;
        held.lease = {shard_id, route->holder_daemon_id, "", route->lease_generation,
                      route->expires_at};
        return held;
      }
      // A shard this daemon already holds stays with it without a new election. The route record
      // supplies no token to this code, so the lease is requested again to get one.
      return acquire_for(daemon_id_);
    }
  }
  absl::StatusOr<std::string> owner = resolve_home_owner(shard_id, options);
  if (!owner.ok()) return owner.status();
  return acquire_for(*owner);
}

// Overwrites the cached route whether or not it is live; readers apply valid_at themselves. A
// different holder ends local ownership at once, while a route naming this daemon leaves the owned
// entry alone, because a route carries no token. Takes the state mutex, so it must not be called
// with it held.
void ByteArtifactRouteResolver::record_route(uint64_t shard_id,
                                             const components::ShardHomeRouteRecord& route,
                                             absl::Time now) {
  absl::MutexLock lock(&state_->mutex);
  state_->route_cache[shard_id] = CachedShardLease{route.lease_generation, route.holder_daemon_id,
                                                   routing_.routing_epoch, route.expires_at, now};
  if (route.holder_daemon_id != daemon_id_) state_->owned_leases.erase(shard_id);
}

// Handles a lease result in a fixed order: find the generation held before, overwrite the route,
// adjust the stored bodies, then list the lease as owned if it is usable. Takes the state mutex,
// so callers must have released it.
void ByteArtifactRouteResolver::record_lease(uint64_t shard_id,
                                             const components::ShardHomeLeaseRecord& lease,
                                             absl::Time now) {
  // Declared ahead of the lock so that it is destroyed after the mutex has been released; swapping
  // the two lines would run its destructor under the lock.
  DeferredRetirements retirements(body_store_->retire_hook());
  absl::MutexLock lock(&state_->mutex);
  body_store_->mutex().AssertHeld();  // the body store works on this resolver's state
  // Must be worked out before the route cache is overwritten below, or the old generation would be
  // lost. The route cache is asked first, and the owned table only if the cache does not name this
  // daemon under the current epoch with a nonzero generation.
  std::optional<uint64_t> previous;
  if (auto cached = state_->route_cache.find(shard_id);
      cached != state_->route_cache.end() && cached->second.holder == daemon_id_ &&
      cached->second.routing_epoch == routing_.routing_epoch &&
      cached->second.lease_generation != 0) {
    previous = cached->second.lease_generation;
  } else if (auto owned = state_->owned_leases.find(shard_id);
             owned != state_->owned_leases.end() &&
             owned->second.routing_epoch == routing_.routing_epoch &&
             owned->second.lease_generation != 0) {
    previous = owned->second.lease_generation;
  }
  state_->route_cache[shard_id] = CachedShardLease{lease.lease_generation, lease.holder_daemon_id,
                                                   routing_.routing_epoch, lease.expires_at, now};
  if (lease.holder_daemon_id != daemon_id_) {
    state_->owned_leases.erase(shard_id);
    return;
  }
  // With a previous generation of 4 and a new lease under 5, the bodies move to 5. If the lease is
  // still under 4, as after a plain renewal, neither branch runs and the bodies stay as they are.
  if (previous.has_value() && *previous != lease.lease_generation) {
    const uint64_t migrated = body_store_->migrate_shard_locked_(shard_id, lease.lease_generation,
                                                                 routing_.routing_epoch);
    if (migrated > 0) {
      LOG(INFO) << "byte_artifact.shard_lease_rebind shard_id=" << shard_id
                << " old_generation=" << *previous << " new_generation=" << lease.lease_generation
                << " migrated_entries=" << migrated;
    }
  } else if (!previous.has_value() && lease.lease_generation != 0) {
    // Entries of this shard under any other scope can never be seen again: no fence this daemon
    // accepts from now on names their generation. Left behind, those without a TTL would keep
    // their bodies' memory taken for good, reachable by no call (a resource without bound), so
    // they are removed.
    const uint64_t dropped = body_store_->drop_unreachable_shard_entries_locked_(
        shard_id, lease.lease_generation, routing_.routing_epoch, retirements);
    if (dropped > 0) {
      LOG(INFO) << "byte_artifact.shard_lease_unreachable_entries shard_id=" << shard_id
                << " new_generation=" << lease.lease_generation << " removed_entries=" << dropped;
    }
  }
  // The route has been cached by now, but a lease without a token or already expired cannot be
  // renewed or used to accept fences, so it is not added to the owned table.
  if (lease.lease_token.empty() || lease.holder_daemon_id.empty() || lease.lease_generation == 0 ||
      (lease.expires_at != absl::UnixEpoch() && lease.expires_at <= now)) {
    return;
  }
  // In the owned table the holder field of CachedShardLease carries the lease token, not a daemon
  // id as in the route cache. run_lease_keepalive relies on this when it builds its requests.
  // Storing now as the observation time restarts the keepalive interval.
  state_->owned_leases[shard_id] = CachedShardLease{lease.lease_generation, lease.lease_token,
                                                    routing_.routing_epoch, lease.expires_at, now};
  VLOG(1) << "byte_artifact.shard_lease_cache_owned shard_id=" << shard_id
          << " lease_generation=" << lease.lease_generation
          << " expires_in_ms=" << absl::ToInt64Milliseconds(lease.expires_at - now);
}

// Resolves in three stages, each taking only what the previous one left open: the cache, one batch
// lookup, then a lease request per shard. Failures are reported per shard in its error text.
absl::flat_hash_map<uint64_t, ShardRoute> ByteArtifactRouteResolver::refresh_routing(
    const std::vector<uint64_t>& shard_ids, absl::Time now) {
  absl::flat_hash_map<uint64_t, ShardRoute> out;
  if (global_store_ == nullptr) {
    // Generation 1 matches the value check_home_fence assumes when there is no global store, so
    // fences built from these routes agree with it.
    for (uint64_t shard : shard_ids) out[shard] = ShardRoute{true, 1, daemon_id_, ""};
    return out;
  }
  std::vector<uint64_t> pending;
  {
    absl::MutexLock lock(&state_->mutex);
    for (uint64_t shard : shard_ids) {
      auto cached = state_->route_cache.find(shard);
      if (cached != state_->route_cache.end()) {
        const CachedShardLease& c = cached->second;
        // A cached route must be live, of the current epoch and recently observed. With a budget
        // of 5000 ms, a route seen 5000 ms ago is still served and one seen 5001 ms ago is looked
        // up again, even if its lease runs much longer.
        if (valid_at(c.holder, c.lease_generation, c.expires_at, now) &&
            c.routing_epoch == routing_.routing_epoch &&
            now - c.observed_at <= route_staleness_budget_) {
          out[shard] = ShardRoute{true, c.lease_generation, c.holder, ""};
          continue;
        }
      }
      pending.push_back(shard);
    }
  }
  if (pending.empty()) return out;
  if (!global_store_->is_connected()) {
    for (uint64_t shard : pending)
      out[shard] = unusable("global store unavailable for routing refresh");
    return out;
  }
  absl::StatusOr<std::vector<components::ShardHomeRouteRecord>> routes =
      global_store_->batch_get_shard_home_leases(pending, budget(route_staleness_budget_));
  if (!routes.ok()) {
    for (uint64_t shard : pending) out[shard] = unusable(std::string(routes.status().message()));
    return out;
  }
  // Routes without a live holder are recorded too, but marked unusable, which sends their shards
  // through the lease loop below.
  for (const components::ShardHomeRouteRecord& route : *routes) {
    record_route(route.shard_id, route, now);
    out[route.shard_id] =
        ShardRoute{valid_at(route.holder_daemon_id, route.lease_generation, route.expires_at, now),
                   route.lease_generation, route.holder_daemon_id, ""};
  }
  // Covers shards the batch left out as well as those it answered with a dead route. An id listed
  // twice is skipped the second time if the first attempt made it usable.
  for (uint64_t shard : pending) {
    auto answered = out.find(shard);
    if (answered != out.end() && answered->second.usable) continue;
    absl::StatusOr<components::AcquireShardHomeLeaseResult> lease =
        ensure_home_lease(shard, ttl_ms_(), budget(route_staleness_budget_), now);
    if (!lease.ok()) {
      out[shard] = unusable(std::string(lease.status().message()));
    } else if (lease->lease.lease_generation == 0 || lease->lease.holder_daemon_id.empty()) {
      out[shard] = unusable("shard home lease unavailable");
    } else {
      record_lease(shard, lease->lease, now);
      out[shard] =
          ShardRoute{true, lease->lease.lease_generation, lease->lease.holder_daemon_id, ""};
    }
  }
  return out;
}

// Prefers the global store's view over the redirect and falls back to the redirect if the store is
// unreachable, fails or knows no live holder. A redirect of another epoch is turned down before
// any table is touched.
ShardRoute ByteArtifactRouteResolver::check_routing_epoch(uint64_t shard_id,
                                                          const v2::RouteFence& redirect,
                                                          absl::Time now) {
  if (redirect.routing_epoch() != routing_.routing_epoch) {
    return unusable("home routing_epoch mismatch");
  }
  if (connected_()) {
    absl::StatusOr<components::ShardHomeRouteRecord> route =
        global_store_->get_shard_home_lease(shard_id, budget(route_staleness_budget_));
    if (route.ok() &&
        valid_at(route->holder_daemon_id, route->lease_generation, route->expires_at, now)) {
      record_route(shard_id, *route, now);
      return ShardRoute{true, route->lease_generation, route->holder_daemon_id, ""};
    }
  }
  {
    absl::MutexLock lock(&state_->mutex);
    // The entry is stored without an expiry because none is taken from the redirect;
    // refresh_routing still ages it through the observation time. A redirect without holder or
    // generation is cached as well, but valid_at rejects it on every read.
    state_->route_cache[shard_id] =
        CachedShardLease{redirect.lease_generation(), redirect.holder_daemon_id(),
                         routing_.routing_epoch, absl::UnixEpoch(), now};
    if (redirect.holder_daemon_id() != daemon_id_) state_->owned_leases.erase(shard_id);
  }
  return ShardRoute{redirect.lease_generation() != 0 && !redirect.holder_daemon_id().empty(),
                    redirect.lease_generation(), redirect.holder_daemon_id(), ""};
}

absl::StatusOr<FenceDecision> ByteArtifactRouteResolver::check_home_fence(
    const v2::RouteFence& fence, absl::Time now) {
  // A malformed fence yields an error status, whereas a well-formed fence that does not match
  // yields an OK status with a rejected decision.
  if (absl::Status form = wire::validate_route_fence(fence); !form.ok()) return form;
  FenceDecision decision;
  // With a global store, a shard at or past shard_count exists nowhere: no home holds its lease,
  // and nothing asks the global store about it (else any caller makes this daemon lease, and look
  // up, shards without end, each leaving entries in the route and lease tables). A standalone
  // daemon leases nothing and judges every fence alike: no artifact id belongs to such a shard, so
  // its items are refused one by one.
  const bool shard_exists = global_store_ == nullptr || fence.shard_id() < routing_.shard_count;
  // Must be called without the state mutex held, because fill_redirect locks it and absl::Mutex is
  // not reentrant. An empty holder after that call means no home is known, and the decision then
  // carries no redirect.
  auto refuse = [&](std::string message) {
    decision.rejected = true;
    decision.lease_generation = 0;
    decision.message = std::move(message);
    v2::RouteFence redirect;
    if (shard_exists) fill_redirect(fence.shard_id(), &redirect, now);
    if (!redirect.holder_daemon_id().empty()) decision.redirect = std::move(redirect);
    return decision;
  };
  // The epoch and the holder are judged before any lease work.
  if (std::optional<std::string> refusal = wire::fence_refusal(
          fence, {routing_.routing_epoch, daemon_id_, fence.lease_generation()});
      refusal.has_value()) {
    return refuse(*std::move(refusal));
  }
  if (!shard_exists) {
    // Dereferenced without a check, so fence_refusal must return a message whenever the held
    // generation is absent. The same rule protects the use of held at the end of this method.
    return refuse(*wire::fence_refusal(fence, {routing_.routing_epoch, daemon_id_, std::nullopt}));
  }

  std::optional<uint64_t> held;
  {
    absl::MutexLock lock(&state_->mutex);
    if (global_store_ == nullptr) {
      held = 1;
    } else if (auto owned = state_->owned_leases.find(fence.shard_id());
               owned != state_->owned_leases.end()) {
      const CachedShardLease& lease = owned->second;
      // An expired lease or one of another epoch is dropped on sight, leaving held empty so that
      // the step below tries to obtain a fresh one.
      if (lease.routing_epoch != routing_.routing_epoch ||
          (lease.expires_at != absl::UnixEpoch() && lease.expires_at <= now)) {
        state_->owned_leases.erase(owned);
      } else {
        held = lease.lease_generation;
      }
    }
  }
  // Runs only if no live lease was found. A fence with the wrong generation for a shard that is
  // held, say 6 against 7, goes straight to the refusal without a call to the global store.
  if (global_store_ != nullptr && !held.has_value() && global_store_->is_connected()) {
    absl::StatusOr<components::AcquireShardHomeLeaseResult> lease =
        ensure_home_lease(fence.shard_id(), ttl_ms_(), budget(route_staleness_budget_), now);
    if (lease.ok() && lease->lease.lease_generation != 0 &&
        !lease->lease.holder_daemon_id.empty()) {
      // Recorded even if another daemon turns out to be the holder. In that case held stays empty,
      // the fence is refused, and the refusal can take its redirect from the route just cached.
      record_lease(fence.shard_id(), lease->lease, now);
      if (usable_lease(lease->lease, now) && lease->lease.holder_daemon_id == daemon_id_) {
        held = lease->lease.lease_generation;
      }
    }
  }
  if (std::optional<std::string> refusal =
          wire::fence_refusal(fence, {routing_.routing_epoch, daemon_id_, held});
      refusal.has_value()) {
    return refuse(*std::move(refusal));
  }
  decision.lease_generation = *held;
  return decision;
}

// Writes either all four fields or none, so callers can test the holder alone. Unlike
// refresh_routing, it accepts a live cached route whatever its observation time.
void ByteArtifactRouteResolver::fill_redirect(uint64_t shard_id, v2::RouteFence* out,
                                              absl::Time now) {
  if (out == nullptr) return;
  {
    absl::MutexLock lock(&state_->mutex);
    auto cached = state_->route_cache.find(shard_id);
    if (cached != state_->route_cache.end()) {
      const CachedShardLease& c = cached->second;
      if (c.routing_epoch == routing_.routing_epoch &&
          valid_at(c.holder, c.lease_generation, c.expires_at, now)) {
        out->set_shard_id(shard_id);
        out->set_lease_generation(c.lease_generation);
        out->set_holder_daemon_id(c.holder);
        out->set_routing_epoch(c.routing_epoch);
        return;
      }
    }
  }
  if (!connected_()) return;
  absl::StatusOr<components::ShardHomeRouteRecord> route =
      global_store_->get_shard_home_lease(shard_id, components::GlobalStoreRpcOptions{});
  if (!route.ok() ||
      !valid_at(route->holder_daemon_id, route->lease_generation, route->expires_at, now)) {
    return;
  }
  out->set_shard_id(shard_id);
  out->set_lease_generation(route->lease_generation);
  out->set_holder_daemon_id(route->holder_daemon_id);
  out->set_routing_epoch(routing_.routing_epoch);
  record_route(shard_id, *route, now);
}

// Works in three steps: collect due leases under the mutex, renew them in one batch without it,
// then match the outcomes against the table under the mutex again.
void ByteArtifactRouteResolver::run_lease_keepalive(absl::Time now) {
  if (!connected_()) return;
  std::vector<components::ShardHomeLeaseKeepaliveItem> candidates;
  {
    absl::MutexLock lock(&state_->mutex);
    uint64_t usable = 0;
    for (const auto& [shard, lease] : state_->owned_leases) {
      if (lease.routing_epoch != routing_.routing_epoch) continue;
      const bool has_expiry = lease.expires_at != absl::UnixEpoch();
      if (has_expiry && lease.expires_at <= now) continue;
      ++usable;
      // With an interval of 10 s, a lease observed 10 s ago is due, and so is one observed 2 s ago
      // that has 9 s left. The second test keeps short leases from lapsing between two runs.
      const bool due = lease.observed_at == absl::UnixEpoch() ||
                       now - lease.observed_at >= keepalive_interval_ ||
                       (has_expiry && lease.expires_at - now <= keepalive_interval_);
      if (due) candidates.push_back({shard, lease.lease_generation, lease.holder});
    }
    if (!state_->owned_leases.empty()) {
      VLOG(1) << "byte_artifact.shard_lease_keepalive_scan owned_total="
              << state_->owned_leases.size() << " usable_total=" << usable
              << " due_total=" << candidates.size();
    }
  }
  if (candidates.empty()) return;
  absl::StatusOr<std::vector<components::ShardHomeLeaseKeepaliveOutcomeRecord>> outcomes =
      global_store_->batch_keepalive_shard_home_leases(
          candidates, ttl_ms_(), budget(std::max(route_staleness_budget_, lease_ttl_)));
  // A failed batch says nothing about individual leases, so they all stay owned. Their observation
  // times are unchanged, so they are still due on the next run unless they have expired by then.
  if (!outcomes.ok()) {
    LOG(WARNING) << "byte_artifact.shard_lease_keepalive_batch_failed status=" << outcomes.status();
    return;
  }
  // Holds pointers into outcomes, which must stay alive and unmodified while the map is in use. If
  // a shard is answered twice, the first outcome counts.
  absl::flat_hash_map<uint64_t, const components::ShardHomeLeaseKeepaliveOutcomeRecord*> by_shard;
  for (const auto& outcome : *outcomes) by_shard.try_emplace(outcome.shard_id, &outcome);
  std::vector<std::pair<uint64_t, components::ShardHomeLeaseRecord>> renewed;
  std::vector<components::ShardHomeRouteRecord> new_routes;
  std::vector<uint64_t> lost;
  {
    absl::MutexLock lock(&state_->mutex);
    for (const auto& candidate : candidates) {
      auto owned = state_->owned_leases.find(candidate.shard_id);
      // The table may have changed during the call. Unless generation, token and epoch are still
      // those that were sent, the outcome concerns an older lease and must not remove the newer
      // one.
      if (owned == state_->owned_leases.end() ||
          owned->second.lease_generation != candidate.lease_generation ||
          owned->second.holder != candidate.lease_token ||
          owned->second.routing_epoch != routing_.routing_epoch) {
        continue;
      }
      auto outcome = by_shard.find(candidate.shard_id);
      // A shard without an outcome has not been refused, so its lease is kept.
      if (outcome == by_shard.end()) continue;
      const components::ShardHomeLeaseKeepaliveOutcomeRecord& o = *outcome->second;
      // Success counts only if the store still names this daemon under the same generation and
      // returns a token; anything else is treated as a lost lease.
      if (o.ok && o.lease.holder_daemon_id == daemon_id_ &&
          o.lease.lease_generation == owned->second.lease_generation &&
          !o.lease.lease_token.empty()) {
        renewed.emplace_back(candidate.shard_id, o.lease);
        continue;
      }
      state_->owned_leases.erase(owned);
      lost.push_back(candidate.shard_id);
      // A refusal may name the present holder, which is then cached so that later redirects can
      // point there.
      if (o.lease.lease_generation != 0 && !o.lease.holder_daemon_id.empty()) {
        new_routes.push_back({candidate.shard_id, o.lease.holder_daemon_id,
                              o.lease.lease_generation, o.lease.expires_at});
      }
    }
  }
  // Applied after the block above has released the mutex, since record_lease and record_route each
  // lock it themselves.
  for (const auto& [shard, lease] : renewed) record_lease(shard, lease, now);
  for (const auto& route : new_routes) record_route(route.shard_id, route, now);
  for (uint64_t shard : lost) {
    LOG(WARNING) << "byte_artifact.shard_lease_keepalive_lost shard_id=" << shard;
  }
}

}  // namespace marrowgate::daemon

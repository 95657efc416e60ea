/*
 * Answers existence checks and TTL refreshes for batches of byte artifacts by sending each item to
 * the home of its shard and writing the answer back at the item's request position. Control runs
 * from admission, through grouping by shard and routing, to the home calls and the merging of
 * their outcomes. The shared state is the response's outcome list and the shard groups. Each
 * item's outcome slot is appended while grouping, so later steps overwrite slots by index.
 * Dispatches point into the groups, so grouping must be finished before routing starts. The free
 * functions in `requester` hold the routing, redirect, fence and tally steps.
 */
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester_internal.h"
#include "daemon/service/byte_artifacts/home_shard_authority.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace requester {

// Writes a home's answers into the group's slots of the response. `matched[n]` is taken as the
// answer to the group's n-th item, and `item_indices[n]` gives that item's place in the request,
// so a group with indices {0, 2} writes slots 0 and 2 and leaves slot 1 to another shard. Those
// slots must already exist.
void merge_home_outcomes(const ShardItemGroup& group,
                         const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& answered,
                         google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  std::vector<v2::BatchItemOutcome> matched =
      wire::match_home_outcomes(group.artifact_ids, answered);
  for (size_t n = 0; n < matched.size(); ++n) {
    v2::BatchItemStatus status = matched[n].status();
    // A home's FAILED_PRECONDITION reaches the client as UNAVAILABLE, with its message kept. The
    // redirect decision reads the unmapped statuses, so this mapping has to come after it.
    if (status == v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION) {
      status = v2::BATCH_ITEM_STATUS_UNAVAILABLE;
    }
    *outcomes.Mutable(group.item_indices[n]) =
        make_outcome(group.artifact_ids[n], status, matched[n].message());
  }
}

void copy_home_outcomes_by_id(
    const ShardItemGroup& group,
    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& answered,
    google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  // Each id maps to all its positions in the group, so an id requested twice gets the same outcome
  // in both places: ids {a, b, a} give a the positions 0 and 2. The keys are views into
  // `group.artifact_ids`, which must stay unchanged while the map is in use.
  absl::flat_hash_map<absl::string_view, std::vector<size_t>> positions;
  for (size_t n = 0; n < group.artifact_ids.size(); ++n) {
    positions[group.artifact_ids[n]].push_back(n);
  }
  for (const v2::BatchItemOutcome& outcome : answered) {
    auto found = positions.find(outcome.artifact_id());
    // An answer for an id outside the group is dropped, so a home cannot write into slots of other
    // shards.
    if (found == positions.end()) continue;
    v2::BatchItemStatus status = outcome.status();
    if (status == v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION) {
      status = v2::BATCH_ITEM_STATUS_UNAVAILABLE;
    }
    for (size_t n : found->second) {
      *outcomes.Mutable(group.item_indices[n]) =
          make_outcome(outcome.artifact_id(), status, outcome.message());
    }
  }
}

// Resolves the routes of all groups in one request, then refreshes the worker directory for the
// daemons those routes name. The order is fixed, since the holders are known only from the routes.
// Either duration pointer may be null, and the warm duration is left untouched when no usable
// route leads to another daemon.
absl::flat_hash_map<uint64_t, RequesterShardRoute> route_and_warm(
    ByteArtifactHomes& homes, const ShardGroups& groups, absl::Time now, const std::string& own_id,
    absl::Duration* route_resolve, absl::Duration* worker_directory_warm) {
  std::vector<uint64_t> shards;
  shards.reserve(groups.size());
  for (const auto& [shard, group] : groups) shards.push_back(shard);
  // Durations are measured with fresh clock readings, while `now`, the caller's time, is what the
  // routing and directory calls are given.
  const absl::Time route_start = absl::Now();
  absl::flat_hash_map<uint64_t, RequesterShardRoute> routes = homes.refresh_routing(shards, now);
  if (route_resolve != nullptr) *route_resolve = absl::Now() - route_start;
  std::vector<std::string> remote_holders;
  for (const auto& [shard, route] : routes) {
    if (route.usable && route.holder_daemon_id != own_id) {
      // A daemon that holds several of the shards is listed once per shard; the list is not
      // deduplicated.
      remote_holders.push_back(route.holder_daemon_id);
    }
  }
  if (!remote_holders.empty()) {
    const absl::Time warm_start = absl::Now();
    homes.warm_directory(remote_holders, now);
    if (worker_directory_warm != nullptr) *worker_directory_warm = absl::Now() - warm_start;
  }
  return routes;
}

// Turns each group with a usable route into a dispatch and fails the others in `outcomes` at once.
// The counters cover dispatched groups only: with a local group of 2 items, a remote one of 3 and
// an unroutable one of 4, the result has two dispatches, local counts of 1 batch and 2 items, and
// remote counts of 1 batch and 3 items.
RoutedDispatches route_groups(ByteArtifactHomes& homes, const ShardGroups& groups, absl::Time now,
                              const std::string& own_id, absl::string_view unroutable_text,
                              google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  RoutedDispatches routed;
  absl::flat_hash_map<uint64_t, RequesterShardRoute> routes = route_and_warm(
      homes, groups, now, own_id, &routed.route_resolve, &routed.worker_directory_warm);

  routed.dispatches.reserve(groups.size());
  for (const auto& [shard, group] : groups) {
    auto found = routes.find(shard);
    if (found == routes.end() || !found->second.usable) {
      // The route's own error is preferred; the caller's text stands in when the shard has no
      // route or its route gives no reason.
      const absl::string_view message = found == routes.end() || found->second.error.empty()
                                            ? unroutable_text
                                            : absl::string_view(found->second.error);
      fail_group(group, v2::BATCH_ITEM_STATUS_UNAVAILABLE, message, outcomes);
      continue;
    }
    HomeDispatch dispatch;
    dispatch.shard_id = shard;
    // The dispatch borrows the group, so `groups` must outlive the dispatches and every retry
    // copied from them, and must not change meanwhile.
    dispatch.group = &group;
    dispatch.holder_daemon_id = found->second.holder_daemon_id;
    dispatch.lease_generation = found->second.lease_generation;
    dispatch.remote_home = dispatch.holder_daemon_id != own_id;
    if (dispatch.remote_home) {
      ++routed.remote_batches;
      routed.remote_items += group.artifact_ids.size();
    } else {
      ++routed.local_batches;
      routed.local_items += group.artifact_ids.size();
    }
    routed.dispatches.push_back(std::move(dispatch));
  }
  return routed;
}

// Decides what a home's answer means for the dispatch, with three results: `refused` with a
// reason, `follow` with a retry ready to send, or neither flag set, in which case the caller uses
// the answer's outcomes. It writes no outcomes itself.
RedirectDecision decide_redirect(ByteArtifactHomes& homes, const HomeDispatch& dispatch,
                                 const v2::RouteFence* redirect, bool failed_precondition,
                                 bool redirects_allowed, uint64_t routing_epoch,
                                 const std::string& own_id, absl::Time now) {
  RedirectDecision decision;
  // A redirect can be allowed only on attempt 0, whatever the caller passes. Since a retry carries
  // attempt 1, two homes that point at each other cannot keep a call going back and forth.
  absl::StatusOr<wire::RedirectAction> action =
      wire::redirect_action(dispatch.shard_id, redirect, failed_precondition,
                            redirects_allowed && dispatch.attempt == 0, routing_epoch);
  if (!action.ok()) {
    decision.refused = true;
    decision.refusal = std::string(action.status().message());
    return decision;
  }
  if (*action == wire::RedirectAction::kIgnore) return decision;
  // `redirect` is dereferenced from here on, which relies on `redirect_action` giving an error or
  // kIgnore when it is null.
  RequesterShardRoute route = homes.check_routing_epoch(redirect->shard_id(), *redirect, now);
  if (!route.usable) {
    decision.refused = true;
    decision.refusal = route.error.empty() ? "home routing_epoch mismatch" : route.error;
    return decision;
  }
  decision.follow = true;
  // The retry keeps the shard and the group and takes the holder and lease generation from the
  // checked route. `remote_home` is worked out again because a redirect may lead back to this
  // daemon, which is then called in process.
  decision.retry = dispatch;
  decision.retry.holder_daemon_id = route.holder_daemon_id;
  decision.retry.lease_generation = route.lease_generation;
  decision.retry.remote_home = route.holder_daemon_id != own_id;
  decision.retry.attempt = 1;
  return decision;
}

// Collects the slot tokens of a layout by tensor name. The first offset of a name that carries an
// index or a generation wins, and later ones are not merged into it: offsets "a" with no token,
// "a" with index 3 and "a" with index 5 yield index 3.
SlotTokens collect_target_slot_tokens(const v2::TargetLayout& layout) {
  SlotTokens tokens;
  for (const v2::TargetTensorOffset& offset : layout.offsets()) {
    // Offsets without any token are skipped before the name is recorded, so they do not block a
    // later offset of the same name that has one.
    if (!offset.has_slot_index() && !offset.has_slot_generation()) continue;
    if (tokens.contains(offset.name())) continue;
    SlotToken& token = tokens[offset.name()];
    if (offset.has_slot_index()) token.slot_index = offset.slot_index();
    if (offset.has_slot_generation()) token.slot_generation = offset.slot_generation();
  }
  return tokens;
}

// Copies slot tokens onto the outcomes whose artifact id equals a tensor name in `tokens`,
// whatever their status. An index or generation absent from the token leaves that field of the
// outcome as it was.
void stamp_outcome_slot_tokens(const SlotTokens& tokens,
                               google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  if (tokens.empty()) return;
  for (v2::BatchItemOutcome& outcome : outcomes) {
    auto it = tokens.find(outcome.artifact_id());
    if (it == tokens.end()) continue;
    if (it->second.slot_index.has_value()) outcome.set_slot_index(*it->second.slot_index);
    if (it->second.slot_generation.has_value()) {
      outcome.set_slot_generation(*it->second.slot_generation);
    }
  }
}

// Counts outcomes by status, putting everything other than OK and MISS under `failed`. For
// example, OK "created" of 100 bytes, OK with an empty message of 50 bytes, one MISS and one
// UNAVAILABLE give ok 2, created 1, joined 0, ok_bytes 150, miss 1 and failed 1.
BatchOutcomeTally tally_outcomes(
    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes,
    absl::FunctionRef<uint64_t(int)> length_of) {
  BatchOutcomeTally tally;
  for (int i = 0; i < outcomes.size(); ++i) {
    const v2::BatchItemOutcome& outcome = outcomes.Get(i);
    if (outcome.status() == v2::BATCH_ITEM_STATUS_OK) {
      ++tally.ok;
      // The comparison adds 0 or 1. Both words are matched exactly, so changing the text a home
      // puts in its messages would silently change these counts.
      tally.created += outcome.message() == "created";
      tally.joined += outcome.message() == "joined";
      // `length_of` receives the item's position in the outcome list and is called for OK items
      // only.
      tally.ok_bytes += length_of(i);
    } else if (outcome.status() == v2::BATCH_ITEM_STATUS_MISS) {
      ++tally.miss;
    } else {
      ++tally.failed;
    }
  }
  return tally;
}

// Builds the fence a home call carries. Shard, generation and holder come from the dispatch, so a
// retry needs a new fence: the one sent first still names the earlier holder and lease.
v2::RouteFence make_fence(const HomeDispatch& dispatch, uint64_t routing_epoch) {
  v2::RouteFence fence;
  fence.set_shard_id(dispatch.shard_id);
  fence.set_lease_generation(dispatch.lease_generation);
  fence.set_holder_daemon_id(dispatch.holder_daemon_id);
  fence.set_routing_epoch(routing_epoch);
  return fence;
}

}  // namespace requester

namespace {

using requester::esc;
using requester::HomeCallResult;
using requester::HomeDispatch;
using requester::make_outcome;
using requester::ms;
using requester::ShardGroups;
using requester::ShardItemGroup;

// The one source of the id checks and the shard mapping used here, so both calls send an id to the
// same shard as long as they pass the same shard count.
const ArtifactProfileRuntime& byte_profile() {
  return artifact_profile_runtime_for(static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT));
}

// Admission of BatchExists and BatchTouchTtl: a local peer, or any peer with gateway ingress.
bool admitted(absl::string_view peer, bool gateway_ingress_enabled) {
  return gateway_ingress_enabled || materialization_target_storage::is_local_peer(peer);
}

// Builds the context the authority gets when no routing exists. Fields not set here keep their
// defaults.
HomeAuthorityContext local_only_scope(uint64_t shard_id, const ByteArtifactRequester::Options& o,
                                      absl::Time now) {
  HomeAuthorityContext scope;
  scope.shard_id = shard_id;
  scope.lease_generation = 1;
  scope.routing_epoch = o.routing_epoch;
  scope.shard_count = o.shard_count;
  scope.now = now;
  return scope;
}

// The road BatchExists and BatchTouchTtl share once the caller is admitted: the call's ids grouped
// by home shard (an item its rule refuses, or whose shard cannot be named, gets its outcome at
// once), then each group answered by its home. Without routing the home shard authority answers
// in process, under lease generation 1 and without a fence; with routing, the shard's home as
// routing names it, whose answer is merged into the group's items, whose redirect is followed
// once, and whose failure (or a refused redirect) fails the group UNAVAILABLE. The calls differ
// in their item rule, their home call and how they schedule it: BatchExists asks its homes in
// parallel, BatchTouchTtl one after another, each attempt over a connection of its own. Lives for
// one call, on the calling thread.
class ItemBatchCall {
 public:
  // Keeps references to the deps, the options and the response's outcome list, which must all
  // outlive the call object. `deps.homes` is dereferenced here and must not be null.
  ItemBatchCall(const ByteArtifactRequester::Deps& deps,
                const ByteArtifactRequester::Options& options,
                google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes)
      : deps_(deps),
        options_(options),
        homes_(*deps.homes),
        now_(absl::Now()),
        own_id_(homes_.daemon_id()),
        outcomes_(outcomes) {}

  ByteArtifactHomes& homes() const { return homes_; }
  common::AsyncRuntime* async_runtime() const { return deps_.async_runtime; }
  uint64_t routing_epoch() const { return options_.routing_epoch; }
  absl::Time now() const { return now_; }
  const ShardGroups& groups() const { return groups_; }

  // Item `i` of the request, `valid` its rule's verdict (refused: INVALID_ARGUMENT with its
  // message); a valid id joins its shard's group, or fails INTERNAL_ERROR when it has none.
  void add_item(int i, const std::string& id, const absl::Status& valid) {
    // Appends the item's slot, which `Mutable(i)` then addresses. Items must therefore be added in
    // the order 0, 1, 2 and so on to a list that starts empty, refused items included; skipping
    // one would shift every later index.
    outcomes_.Add()->set_artifact_id(id);
    if (!valid.ok()) {
      *outcomes_.Mutable(i) =
          make_outcome(id, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, valid.message());
      return;
    }
    absl::StatusOr<uint64_t> shard = byte_profile().resolve_home_shard(id, options_.shard_count);
    if (!shard.ok()) {
      *outcomes_.Mutable(i) =
          make_outcome(id, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, shard.status().message());
      return;
    }
    // The two vectors grow together, so `artifact_ids[n]` and `item_indices[n]` describe the same
    // item. Items 0, 1 and 2 falling in shards 7, 2 and 7 give group 7 the indices {0, 2} and
    // group 2 the index {1}.
    ShardItemGroup& group = groups_[*shard];
    group.artifact_ids.push_back(id);
    group.item_indices.push_back(i);
  }

  // Local-only: every group in map order answered by `ask` of the home shard authority, whose
  // n-th outcome is the group's n-th item's ("missing home outcome" past its end).
  void ask_authority(
      absl::FunctionRef<std::vector<v2::BatchItemOutcome>(
          const HomeShardAuthority&, const ShardItemGroup&, const HomeAuthorityContext&)>
          ask) {
    for (const auto& [shard, group] : groups_) {
      // A missing authority fails the grouped items one by one and not the whole call, so items
      // refused earlier keep their own outcomes.
      if (deps_.authority == nullptr) {
        requester::fail_group(group, v2::BATCH_ITEM_STATUS_UNAVAILABLE,
                              "byte artifact home side is unavailable", outcomes_);
        continue;
      }
      std::vector<v2::BatchItemOutcome> answered =
          ask(*deps_.authority, group, local_only_scope(shard, options_, now_));
      // The loop is bounded by the group, so surplus answers are dropped. An answer is moved in
      // whole, with its id, status and message as the authority set them.
      for (size_t n = 0; n < group.artifact_ids.size(); ++n) {
        *outcomes_.Mutable(group.item_indices[n]) =
            n < answered.size()
                ? std::move(answered[n])
                : make_outcome(group.artifact_ids[n], v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                               "missing home outcome");
      }
    }
  }

  // The first dispatch of every routable group; the others fail UNAVAILABLE with their route's
  // error or "routing lease unavailable".
  requester::RoutedDispatches route() {
    return requester::route_groups(homes_, groups_, now_, own_id_, "routing lease unavailable",
                                   outcomes_);
  }

  // A home's answer to `dispatch`: the retry when its redirect is followed, else nothing more to
  // ask (the group failed, or the home's outcomes merged into it).
  template <typename HomeResponse>
  std::optional<HomeDispatch> take_answer(const HomeDispatch& dispatch, const grpc::Status& status,
                                          const HomeResponse& answer, bool redirects_allowed) {
    // A failed call is settled before `answer` is looked at, since its content means nothing then.
    if (!status.ok()) {
      requester::fail_group(*dispatch.group, v2::BATCH_ITEM_STATUS_UNAVAILABLE,
                            status.error_message(), outcomes_);
      return std::nullopt;
    }
    // The redirect is judged before any outcome is merged: if it is followed, the retry's answer
    // fills the group's slots and this answer's outcomes are discarded.
    requester::RedirectDecision redirect = requester::decide_redirect(
        homes_, dispatch, answer.has_redirect() ? &answer.redirect() : nullptr,
        requester::any_failed_precondition(answer.outcomes()), redirects_allowed,
        options_.routing_epoch, own_id_, now_);
    if (redirect.refused) {
      requester::fail_group(*dispatch.group, v2::BATCH_ITEM_STATUS_UNAVAILABLE, redirect.refusal,
                            outcomes_);
      return std::nullopt;
    }
    if (redirect.follow) return std::move(redirect.retry);
    if constexpr (std::is_same_v<HomeResponse, v2::HomeBatchExistsResponse>) {
      requester::copy_home_outcomes_by_id(*dispatch.group, answer.outcomes(), outcomes_);
    } else {
      requester::merge_home_outcomes(*dispatch.group, answer.outcomes(), outcomes_);
    }
    return std::nullopt;
  }

 private:
  const ByteArtifactRequester::Deps& deps_;
  const ByteArtifactRequester::Options& options_;
  ByteArtifactHomes& homes_;
  // Read once so that routing, redirect checks, connections and the authority all judge leases and
  // ages at the same instant.
  const absl::Time now_;
  // Initialised from `homes_`, which must stay declared above it because members are initialised
  // in declaration order.
  const std::string own_id_;
  google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes_;
  // Filled by `add_item`. Dispatches hold pointers into it, so no item may be added once `route`
  // has run.
  ShardGroups groups_;
};

// The counters of BatchExists's summary line.
struct ExistsStats {
  uint64_t local_batches = 0, remote_batches = 0, local_items = 0, remote_items = 0;
  // The plain durations are sums over calls and the `_max` ones the longest single call. Remote
  // calls of 30 ms and 50 ms give a sum of 80 and a maximum of 50; as calls may overlap, the sum
  // can exceed the wall time.
  absl::Duration local_rpc, remote_rpc, local_rpc_max, remote_rpc_max;
  absl::Duration route_resolve, worker_directory_warm;
};

// BatchExists's homes, asked in parallel on the CPU executor, one pass for the first dispatches
// and one for the redirects they gave, with one connection per remote home.
void ask_exists_homes(ItemBatchCall& call, bool telemetry, std::vector<HomeDispatch> pass,
                      ExistsStats& stats) {
  // Declared outside the loop so that the redirect pass can reuse connections opened in the first.
  requester::ConnectionCache connections;
  ByteArtifactHomes& homes = call.homes();
  const uint64_t epoch = call.routing_epoch();
  // May run on several executor threads at once, so it captures plain values and the thread-safe
  // `homes`, and writes only to the answer and start time handed to it. It does not touch `call`,
  // whose outcome list has no lock.
  auto home_call = [&homes, telemetry, epoch](const HomeDispatch& dispatch,
                                              const HomeConnection* connection,
                                              v2::HomeBatchExistsResponse* answer,
                                              absl::Time& rpc_start) {
    v2::HomeBatchExistsRequest home_request;
    *home_request.mutable_fence() = requester::make_fence(dispatch, epoch);
    for (const std::string& id : dispatch.group->artifact_ids) home_request.add_artifact_ids(id);
    // Set after the request is built, so the measured time leaves out copying the ids.
    rpc_start = absl::Now();
    return homes.home_batch_exists(connection, telemetry, home_request, answer);
  };
  for (int round = 0; round < 2 && !pass.empty(); ++round) {
    std::vector<HomeCallResult<v2::HomeBatchExistsResponse>> results =
        requester::fan_out_home_calls<HomeCallResult<v2::HomeBatchExistsResponse>>(
            homes, call.async_runtime(), connections, pass, "HomeBatchExists fanout task failed",
            home_call, nullptr);
    std::vector<HomeDispatch> retries;
    // Results are handled one by one on the calling thread, which is why the counters and the
    // response can be written without locking.
    for (const auto& result : results) {
      const HomeDispatch& dispatch = result.dispatch;
      if (dispatch.remote_home) {
        stats.remote_rpc += result.rpc;
        stats.remote_rpc_max = std::max(stats.remote_rpc_max, result.rpc);
      } else {
        stats.local_rpc += result.rpc;
        stats.local_rpc_max = std::max(stats.local_rpc_max, result.rpc);
      }
      VLOG(2) << "byte_artifact.batch_exists_home_rpc_result shard_id=" << dispatch.shard_id
              << " remote_home=" << dispatch.remote_home
              << " holder_daemon_id=" << esc(dispatch.holder_daemon_id)
              << " requested_artifacts=" << dispatch.group->artifact_ids.size()
              << " attempt=" << dispatch.attempt << " rpc_ms=" << ms(result.rpc)
              << " status_ok=" << result.status.ok()
              << " status_code=" << static_cast<int>(result.status.error_code())
              << " status_message=" << esc(result.status.error_message());
      // Redirects are allowed in the first round only, matching the attempt check in
      // `decide_redirect`; the second round's answers are final.
      std::optional<HomeDispatch> retry =
          call.take_answer(dispatch, result.status, result.response, round == 0);
      if (retry.has_value()) retries.push_back(*std::move(retry));
    }
    // Replaces the pass after all its results have been read. An empty list ends the loop, so
    // without redirects there is a single round.
    pass = std::move(retries);
  }
}

// BatchTouchTtl's homes, asked one after another in group order, each attempt over a connection
// of its own (an address that does not resolve fails the group "home daemon address
// unavailable"); a group's redirect is followed at once.
void touch_homes(ItemBatchCall& call, bool telemetry, const std::vector<HomeDispatch>& dispatches,
                 uint64_t ttl_ms) {
  ByteArtifactHomes& homes = call.homes();
  // Each dispatch is copied because a followed redirect overwrites it with the retry; the caller's
  // list stays as it was.
  for (HomeDispatch dispatch : dispatches) {
    // At most two attempts: the first, and one redirect.
    while (true) {
      // The request is built anew for each attempt, since its fence has to name the holder being
      // asked.
      v2::HomeBatchTouchTtlRequest home_request;
      *home_request.mutable_fence() = requester::make_fence(dispatch, call.routing_epoch());
      home_request.set_ttl_ms(ttl_ms);
      for (const std::string& id : dispatch.group->artifact_ids) home_request.add_artifact_ids(id);
      v2::HomeBatchTouchTtlResponse answer;
      grpc::Status status;
      if (dispatch.remote_home) {
        // The connection is held by this block and so stays open until the home call has returned.
        // A failed connect becomes a call status, which lets `take_answer` handle it like any
        // other failed call.
        auto connection = homes.connect(dispatch.holder_daemon_id, call.now());
        status =
            connection.ok()
                ? homes.home_batch_touch_ttl(connection->get(), telemetry, home_request, &answer)
                : grpc::Status(grpc::StatusCode::UNAVAILABLE, requester::kAddressUnavailable);
      } else {
        status = homes.home_batch_touch_ttl(nullptr, telemetry, home_request, &answer);
      }
      // Redirects are passed as allowed on every attempt; what ends the loop is the attempt
      // number, 0 for the first dispatch and 1 for its retry.
      std::optional<HomeDispatch> retry = call.take_answer(dispatch, status, answer, true);
      if (!retry.has_value()) break;
      dispatch = *std::move(retry);
    }
  }
}

}  // namespace

ByteArtifactRequester::ByteArtifactRequester(Deps deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)) {
  // Assigns through the base class, so only the routing fields are replaced by their normalised
  // values and `gateway_ingress_enabled` keeps what the caller gave.
  static_cast<ByteArtifactRoutingOptions&>(options_) = normalized_routing(options_);
}

// Fails as a whole only on admission, before the response is touched. After that it returns OK,
// and problems with a selection, a route or a home appear as outcomes of the items concerned.
grpc::Status ByteArtifactRequester::batch_exists(RpcContext& context, absl::string_view peer,
                                                 const v2::BatchExistsRequest& request,
                                                 v2::BatchExistsResponse* response) const {
  const absl::Time start = absl::Now();
  if (!admitted(peer, options_.gateway_ingress_enabled)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "BatchExists requires gateway ingress on non-local peers");
  }
  ItemBatchCall call(deps_, options_, *response->mutable_outcomes());
  // Kept for the summary line alone; an empty request is valid and leaves it empty.
  const std::string first_artifact_id =
      request.selections().empty() ? std::string() : request.selections(0).artifact_id();
  for (int i = 0; i < request.selections_size(); ++i) {
    const common::v1::ArtifactSelection& selection = request.selections(i);
    call.add_item(i, selection.artifact_id(), byte_profile().validate_selection(selection));
  }

  ExistsStats stats;
  bool parallel_active = call.groups().size() >= 2;
  if (!call.homes().routed()) {
    call.ask_authority([](const HomeShardAuthority& authority, const ShardItemGroup& group,
                          const HomeAuthorityContext& scope) {
      return authority.batch_exists(group.artifact_ids, scope);
    });
    stats.local_batches = call.groups().size();
    stats.local_items = request.selections_size();
  } else {
    requester::RoutedDispatches routed = call.route();
    stats.local_batches = routed.local_batches;
    stats.remote_batches = routed.remote_batches;
    stats.local_items = routed.local_items;
    stats.remote_items = routed.remote_items;
    stats.route_resolve = routed.route_resolve;
    stats.worker_directory_warm = routed.worker_directory_warm;
    // Counts the dispatches before they are moved into `ask_exists_homes` on the next line. Groups
    // that could not be routed are not among them, so two groups of which one is unroutable do not
    // count as parallel.
    parallel_active = routed.dispatches.size() >= 2;
    ask_exists_homes(call, context.enabled(), std::move(routed.dispatches), stats);
  }

  // `shard_count` here is the number of groups this call touched, not the configured number of
  // shards.
  VLOG(2) << "byte_artifact.batch_exists_summary selections=" << request.selections_size()
          << " shard_count=" << call.groups().size()
          << " first_artifact_id=" << esc(first_artifact_id)
          << " local_home_batches=" << stats.local_batches
          << " remote_home_batches=" << stats.remote_batches
          << " local_home_items=" << stats.local_items
          << " remote_home_items=" << stats.remote_items
          << " local_home_rpc_ms=" << ms(stats.local_rpc)
          << " remote_home_rpc_ms=" << ms(stats.remote_rpc)
          << " local_home_rpc_max_ms=" << ms(stats.local_rpc_max)
          << " remote_home_rpc_max_ms=" << ms(stats.remote_rpc_max)
          << " route_resolve_ms=" << ms(stats.route_resolve)
          << " worker_directory_warm_ms=" << ms(stats.worker_directory_warm)
          << " total_wall_ms=" << ms(absl::Now() - start) << " parallel_active=" << parallel_active;
  // Marks the call itself as OK, whatever the individual outcomes say.
  context.mark_ok();
  return grpc::Status::OK;
}

// Checks admission and then the TTL, which applies to the whole batch and so fails the call before
// any outcome is created. From there on, failures are reported per item.
grpc::Status ByteArtifactRequester::batch_touch_ttl(RpcContext& context, absl::string_view peer,
                                                    const v2::BatchTouchTtlRequest& request,
                                                    v2::BatchTouchTtlResponse* response) const {
  if (!admitted(peer, options_.gateway_ingress_enabled)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "BatchTouchTtl requires gateway ingress on non-local peers");
  }
  if (absl::Status ttl = wire::validate_touch_ttl(request.ttl_ms()); !ttl.ok()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(ttl.message()));
  }
  ItemBatchCall call(deps_, options_, *response->mutable_outcomes());
  for (int i = 0; i < request.artifact_ids_size(); ++i) {
    const std::string& id = request.artifact_ids(i);
    // The empty id is caught first to give it a message of its own; other ids go to the profile's
    // check. Either way a refused id still takes up its slot, so the outcomes stay in request
    // order.
    call.add_item(i, id,
                  id.empty() ? absl::InvalidArgumentError("artifact_id is required")
                             : byte_profile().validate_artifact_id(id, "artifact_id"));
  }
  if (!call.homes().routed()) {
    const uint64_t ttl_ms = request.ttl_ms();
    call.ask_authority([ttl_ms](const HomeShardAuthority& authority, const ShardItemGroup& group,
                                const HomeAuthorityContext& scope) {
      return authority.batch_touch_ttl(group.artifact_ids, scope, ttl_ms);
    });
  } else {
    // The temporary result of `route()` lives until the end of this statement, so the dispatches
    // stay valid throughout `touch_homes`; the groups they point to belong to `call`.
    touch_homes(call, context.enabled(), call.route().dispatches, request.ttl_ms());
  }
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

/*
 * Answers route queries from one of two cached instance lists and refills a list from the global
 * store when it is too old for the caller. A query checks freshness under the mutex, releases it
 * for the remote call, then takes it again to rebuild the list and copy the answer.
 * Single-instance lookups try the index first and otherwise go through the same snapshot path.
 */
#include "daemon/state/peers/instance_directory_cache.h"

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "core/store/components/global_store_client_interface.h"

namespace marrowgate::daemon {

InstanceDirectoryCache::InstanceDirectoryCache(
    std::shared_ptr<store::components::IGlobalStoreClient> global_store)
    : InstanceDirectoryCache(std::move(global_store), Options{}) {}

InstanceDirectoryCache::InstanceDirectoryCache(
    std::shared_ptr<store::components::IGlobalStoreClient> global_store, Options options)
    : global_store_(std::move(global_store)), options_(options) {}

bool InstanceDirectoryCache::fresh_(const Cache& cache, absl::Time now,
                                    absl::Duration max_staleness) {
  // The epoch time marks a cache that was never filled; without that test an infinite bound would
  // pass it as fresh. The bound is inclusive: with 2 s, a cache filled at t is fresh at t + 2 s
  // and stale just after.
  return cache.as_of != absl::UnixEpoch() && now - cache.as_of <= max_staleness;
}

InstanceDirectorySnapshot InstanceDirectoryCache::copy_(const Cache& cache,
                                                        uint64_t required_capability_flags) {
  InstanceDirectorySnapshot snapshot;
  snapshot.as_of = cache.as_of;
  snapshot.epoch = cache.epoch;
  for (const InstanceRoute& route : cache.routes) {
    // All required bits must be present: 1 matches flags 5 and 3, 8 matches neither, and 0 matches
    // every route.
    if ((route.capability_flags & required_capability_flags) == required_capability_flags) {
      snapshot.routes.push_back(route);
    }
  }
  return snapshot;
}

absl::StatusOr<InstanceDirectorySnapshot> InstanceDirectoryCache::snapshot(
    bool include_unavailable, uint64_t required_capability_flags, absl::Time now,
    absl::Duration max_staleness) {
  const int slot = include_unavailable ? 1 : 0;
  {
    absl::MutexLock lock(&mu_);
    if (fresh_(caches_[slot], now, max_staleness)) {
      return copy_(caches_[slot], required_capability_flags);
    }
  }
  if (global_store_ == nullptr || !global_store_->is_connected()) {
    return absl::UnavailableError("Global Store client unavailable for instance directory refresh");
  }
  store::components::GlobalStoreRpcOptions call;
  // The inner max keeps the upper limit from falling below the lower one, which std::clamp does
  // not allow. With the defaults, 0 becomes 1 ms and 30 minutes becomes 60 s.
  call.timeout = std::clamp(max_staleness, options_.min_call_budget,
                            std::max(options_.min_call_budget, options_.max_call_budget));
  // The cache keeps every instance; the capability filter is applied to each copy.
  absl::StatusOr<std::vector<store::components::ActiveInstanceRecord>> records =
      global_store_->list_active_instances(include_unavailable, 0, call);
  if (!records.ok()) return records.status();

  absl::MutexLock lock(&mu_);
  Cache& cache = caches_[slot];
  // Routes and index are cleared together because the index holds positions in the vector.
  cache.routes.clear();
  cache.index.clear();
  for (const store::components::ActiveInstanceRecord& record : *records) {
    if (record.instance_id.empty() || record.daemon_id.empty() ||
        record.execution_endpoint.empty()) {
      continue;
    }
    InstanceRoute route{
        record.instance_id,
        record.daemon_id,
        record.execution_host_kind.empty() ? "node_agent_grpc" : record.execution_host_kind,
        record.execution_endpoint,
        record.engine,
        record.capability_flags};
    // The size before the push is the position the new route will take. For i1, i2, i1 the index
    // gives 0 and 1, and the third record overwrites position 0.
    auto [it, inserted] = cache.index.try_emplace(route.instance_id, cache.routes.size());
    if (inserted) {
      cache.routes.push_back(std::move(route));
    } else {
      cache.routes[it->second] = std::move(route);
    }
  }
  // This is the caller's time from before the remote call, so the call's duration counts towards
  // the cache's age.
  cache.as_of = now;
  ++cache.epoch;
  return copy_(cache, required_capability_flags);
}

absl::StatusOr<InstanceRoute> InstanceDirectoryCache::resolve_instance(
    const std::string& instance_id, absl::Time now, absl::Duration max_staleness) {
  {
    absl::MutexLock lock(&mu_);
    const Cache& cache = caches_[0];
    if (fresh_(cache, now, max_staleness)) {
      auto it = cache.index.find(instance_id);
      if (it != cache.index.end()) return cache.routes[it->second];
    }
  }
  absl::StatusOr<InstanceDirectorySnapshot> current = snapshot(false, 0, now, max_staleness);
  if (!current.ok()) return current.status();
  // A snapshot carries no index, so the lookup scans it. An id missing from a still fresh cache
  // also ends up here, without a remote call.
  for (const InstanceRoute& route : current->routes) {
    if (route.instance_id == instance_id) return route;
  }
  return absl::NotFoundError("instance execution endpoint not found");
}

}  // namespace marrowgate::daemon

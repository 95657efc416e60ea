#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

// Where one serving instance of the cluster executes plans.
struct InstanceRoute {
  std::string instance_id;
  std::string daemon_id;
  std::string execution_host_kind;  // "node_agent_grpc" when the global store names none
  std::string execution_endpoint;
  std::string engine;
  uint64_t capability_flags = 0;
};

struct InstanceDirectorySnapshot {
  std::vector<InstanceRoute> routes;  // global store order, filtered by the caller's flags
  absl::Time as_of = absl::UnixEpoch();
  uint64_t epoch = 0;
};

// The daemon's copy of the cluster's serving instances, from the global store's
// ListActiveInstances, kept for a caller-chosen staleness bound. Two caches, one per value of
// include_unavailable, each refreshed only by a call that finds it older than its bound (no
// timer); a failed refresh leaves it as it was and is the caller's answer (a stale cache is never
// served). Records without an instance id, daemon id or execution endpoint are dropped; a
// repeated instance id keeps its first position with the last record's fields.
//
// A refresh call gets the staleness bound as its time budget (1 ms for a bound of 1 ms or less),
// but never more than `max_call_budget`: the bound comes from a caller (a plan's staleness
// budget is any uint64 of milliseconds), and a budget of years would hold the call without end.
//
// Thread-safe: one mutex over both caches, never held during the global store call (callers
// that find the same cache stale each refresh it; the last refill wins). Answers are copies.
class InstanceDirectoryCache {
 public:
  struct Options {
    absl::Duration min_call_budget = absl::Milliseconds(1);
    absl::Duration max_call_budget = absl::Seconds(60);  // the client's own RPC timeout
  };

  // `global_store` may be empty: every refresh then fails UNAVAILABLE.
  explicit InstanceDirectoryCache(
      std::shared_ptr<store::components::IGlobalStoreClient> global_store);
  InstanceDirectoryCache(std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                         Options options);
  InstanceDirectoryCache(const InstanceDirectoryCache&) = delete;
  InstanceDirectoryCache& operator=(const InstanceDirectoryCache&) = delete;

  // The routes whose capability_flags hold every required bit, from the cache when it was filled
  // within `max_staleness` of `now`, else after a refresh (as_of = now). UNAVAILABLE "Global
  // Store client unavailable for instance directory refresh" without a connected client;
  // otherwise the client's failure unchanged.
  absl::StatusOr<InstanceDirectorySnapshot> snapshot(bool include_unavailable,
                                                     uint64_t required_capability_flags,
                                                     absl::Time now, absl::Duration max_staleness);
  // The route of one instance from the include_unavailable=false cache, refreshing it when it
  // is stale. NOT_FOUND "instance execution endpoint not found".
  absl::StatusOr<InstanceRoute> resolve_instance(const std::string& instance_id, absl::Time now,
                                                 absl::Duration max_staleness);

 private:
  struct Cache {
    std::vector<InstanceRoute> routes;
    absl::flat_hash_map<std::string, size_t> index;
    absl::Time as_of = absl::UnixEpoch();
    uint64_t epoch = 0;
  };

  static bool fresh_(const Cache& cache, absl::Time now, absl::Duration max_staleness);
  static InstanceDirectorySnapshot copy_(const Cache& cache, uint64_t required_capability_flags);

  const std::shared_ptr<store::components::IGlobalStoreClient> global_store_;
  const Options options_;
  absl::Mutex mu_;
  Cache caches_[2] ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
struct ActiveWorkerRecord;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

// Where the other daemons of the cluster are: resolves a daemon id to its directory entry (above
// all the "host:port" of its gRPC server) from the global store's list of active workers, kept
// for a staleness budget that each caller chooses. Two views, one per value of
// include_unavailable; resolutions read only the active one. Views are rebuilt on demand only
// (no timer); a failed refresh leaves them as they were and is the caller's answer, so a stale
// entry is never returned once its refresh failed. This daemon's own entry (seeded at every
// registration) answers locally and is kept in both views whatever the store lists.
//
// Every daemon address whose host is this host's first up IPv4 address is rewritten to the IPv4
// loopback address, so daemons on this host are reached over loopback.
//
// A refresh call gets the staleness budget as its time budget (1 ms for a budget of 1 ms or
// less), but never more than `max_call_budget`: the budget comes from a caller and may be
// infinite or years long, and such a call would hold its caller without end.
//
// Thread-safe: one mutex over both views and the self entry, never held during the global store
// call or while the interface address is read. Results are copies.
class WorkerDirectoryCache {
 public:
  struct DaemonEntrySummary {
    std::string daemon_id;
    std::string worker_id;
    std::string node_id;
    std::string node_address;
    uint32_t grpc_port = 0;
    uint32_t p2p_port = 0;
    std::string daemon_address;  // "host:port" of the daemon's gRPC server
    uint64_t capability_flags = 0;
    friend bool operator==(const DaemonEntrySummary&, const DaemonEntrySummary&) = default;
  };

  struct Snapshot {
    std::vector<DaemonEntrySummary> entries;  // view order, filtered by capability flags
    absl::Time refreshed_at = absl::UnixEpoch();
    uint64_t epoch = 0;
  };

  struct Options {
    absl::Duration min_call_budget = absl::Milliseconds(1);
    absl::Duration max_call_budget = absl::Seconds(60);  // the client's own RPC timeout
    // This host's address that is rewritten to loopback; the first up IPv4 interface when empty.
    std::function<std::string()> local_ipv4_address;
  };

  // `global_store` may be null: every refresh then fails UNAVAILABLE.
  explicit WorkerDirectoryCache(
      std::shared_ptr<store::components::IGlobalStoreClient> global_store);
  WorkerDirectoryCache(std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                       Options options);
  WorkerDirectoryCache(const WorkerDirectoryCache&) = delete;
  WorkerDirectoryCache& operator=(const WorkerDirectoryCache&) = delete;

  // Stores this daemon's own entry (its daemon address built from node address and gRPC port
  // when empty) and merges it into both views without counting as a rebuild.
  void seed_self(DaemonEntrySummary entry);

  // Rebuilds the active view when it is stale or misses one of `daemon_ids` (empty ids and the
  // own id never need a refresh). UNAVAILABLE "Global Store client unavailable for worker
  // directory refresh" without a connected client; otherwise the client's failure unchanged.
  absl::Status refresh_from_global_store(const std::vector<std::string>& daemon_ids,
                                         absl::Time now, absl::Duration staleness_budget);

  // The entries of one view holding every bit of `required_capability_flags`, refreshing the
  // view first when it is stale.
  absl::StatusOr<Snapshot> list_workers(bool include_unavailable,
                                        uint64_t required_capability_flags, absl::Time now,
                                        absl::Duration staleness_budget);

  // The own entry, a fresh cached entry, or one found after a refresh; NOT_FOUND "daemon
  // endpoint not found" when the refreshed view does not hold the id. Logs one INFO line.
  absl::StatusOr<DaemonEntrySummary> resolve_daemon_entry_summary(std::string_view daemon_id,
                                                                  absl::Time now,
                                                                  absl::Duration staleness_budget);
  absl::StatusOr<std::string> resolve_daemon_address(std::string_view daemon_id, absl::Time now,
                                                     absl::Duration staleness_budget);

 private:
  struct View {
    std::vector<DaemonEntrySummary> entries;
    absl::flat_hash_map<std::string, size_t> index;
    absl::Time refreshed_at = absl::UnixEpoch();
    uint64_t epoch = 0;
  };

  static bool fresh_(const View& view, absl::Time now, absl::Duration budget);
  std::string local_ipv4_() const;
  void merge_self_(View& view) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void rebuild_(View& view, const std::vector<store::components::ActiveWorkerRecord>& records,
                absl::Time now, const std::string& local_ipv4) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::vector<store::components::ActiveWorkerRecord>> fetch_(
      bool include_unavailable, absl::Duration staleness_budget);
  std::optional<DaemonEntrySummary> lookup_(std::string_view daemon_id, absl::Time now,
                                            absl::Duration budget, bool* local_fast_path)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<store::components::IGlobalStoreClient> global_store_;
  const Options options_;
  absl::Mutex mu_;
  View active_ ABSL_GUARDED_BY(mu_);
  View all_ ABSL_GUARDED_BY(mu_);
  std::optional<DaemonEntrySummary> self_ ABSL_GUARDED_BY(mu_);
};

// The daemon address as peers on this host reach it: "127.0.0.1:<port>" when the host part
// (before the last ':') equals `local_ipv4`, else unchanged (also for an empty `local_ipv4` or
// an address without ':').
std::string rewrite_local_daemon_address(const std::string& address,
                                         const std::string& local_ipv4);

}  // namespace marrowgate::daemon

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/replica_key.h"
#include "core/store/records/store_policy.h"
#include "core/store/replica/unified_memory_authority.h"

namespace marrowgate::store::replica {
class Replica;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {
class ReplicaInstanceRegistry;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store::components {

// Keeps chosen host replicas resident in the stable DRAM tier. An admitted replica holds a stable
// lease on every chunk of its host region in its memory authority, and an entry here records the
// promise made to the requester (retention, overflow behaviour, MUST tiers). Admissions are
// decided against the stable-tier budget; a full tier evicts entries least recently used first.
//
// Thread-safety: any thread. One mutex guards the entries, the backing index and the filter; it
// is never held while calling the registry, an authority, a replica, the spill check or the
// filter. An entry whose removal has begun is taken out of the tables under the mutex before its
// lease is released, so an admission meeting it never merges into an entry about to vanish.
class StableDramCacheManager {
 public:
  using Clock = std::chrono::system_clock;
  using ReplicaPtr = std::shared_ptr<replica::Replica>;

  struct AdmissionRequest {
    loading::ReplicaKey key;
    ReplicaPtr replica;
    uint64_t size_bytes = 0;
    StableRequirement requirement;
  };

  // Exactly one of the two is true.
  struct AdmissionResult {
    bool admitted = false;
    bool skipped = false;
  };

  using SpillCheck = std::function<absl::Status(const AdmissionRequest&)>;
  using EvictionFilter =
      std::function<bool(const loading::ReplicaKey& entry_key, const StableRequirement&)>;

  struct Config {
    runtime::ReplicaInstanceRegistry* registry = nullptr;  // required
    std::shared_ptr<MemoryTierBudget> budget;              // optional
    SpillCheck spill_check;                                // optional
    EvictionFilter eviction_filter;                        // optional
    std::function<Clock::time_point()> now;                // system clock when empty
    // Told of each replica whose host memory an eviction released, with the bytes it held, after
    // the release (no lock of the cache held); optional.
    std::function<void(const loading::ReplicaKey&, uint64_t size_bytes)> memory_released;
  };

  struct Entry {
    loading::ReplicaKey key;
    uint64_t size_bytes = 0;
    uint64_t charged_bytes = 0;
    StableRequirement requirement;
    std::optional<Clock::time_point> expires_at;
    std::optional<replica::StableLease> lease;
    // The replica admitted, whose authority holds the lease; expired once the replica is gone
    // (its memory record, and the lease with it, went then).
    std::weak_ptr<replica::Replica> replica;
  };

  explicit StableDramCacheManager(Config config);
  StableDramCacheManager(const StableDramCacheManager&) = delete;
  StableDramCacheManager& operator=(const StableDramCacheManager&) = delete;

  absl::StatusOr<AdmissionResult> admit(const AdmissionRequest& request);
  absl::Status update_policy(const loading::ReplicaKey& key, const StableRequirement& requirement,
                             std::optional<Clock::time_point> expires_at = std::nullopt);
  // Releases the entry's lease and forgets it; the replica's memory is left alone. The lease is
  // released through `replica`, else the replica admitted; an entry whose replica is gone is
  // dropped (what its lease held went with the replica's memory).
  void evict_entry(const loading::ReplicaKey& key, ReplicaPtr replica, const std::string& reason);
  absl::Status preempt_for_export(uint64_t bytes, const loading::ReplicaKey& excluded);
  bool can_release_cpu_memory(const loading::ReplicaKey& key, Clock::time_point now);
  void set_eviction_filter(EvictionFilter filter);

  uint64_t bytes_used() const { return bytes_used_.load(); }
  // The stable tier's capacity, 0 when unbounded. An admission of more bytes than this is refused
  // whatever the tier holds ("size_exceeds_budget").
  uint64_t capacity_bytes() const;
  std::optional<Entry> entry(const loading::ReplicaKey& key);

  // Runs with the entry key after an entry has been taken out of the tables for removal and before
  // its lease is released (tests use it to interleave an admission).
  void set_before_lease_release_hook_for_testing(
      std::function<void(const loading::ReplicaKey&)> hook);

 private:
  std::optional<loading::ReplicaKey> resolve_entry_key_(const loading::ReplicaKey& key) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes the entry out of both tables and returns it.
  std::optional<Entry> take_entry_(const loading::ReplicaKey& entry_key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void insert_entry_(Entry entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::StatusOr<replica::StableLease> acquire_lease_(const AdmissionRequest& request);
  absl::Status evict_bytes_(uint64_t bytes, const loading::ReplicaKey& excluded,
                            Clock::time_point now, bool spill_mode, bool forced,
                            const std::string& reason);
  // Bookkeeping of a removed entry: bytes used, the instruments (a TTL expiry judged at `now`)
  // and the log line.
  void account_removal_(const Entry& entry, const std::string& reason, Clock::time_point now);
  void before_lease_release_(const loading::ReplicaKey& key);

  runtime::ReplicaInstanceRegistry* const registry_;
  const std::shared_ptr<MemoryTierBudget> budget_;
  const SpillCheck spill_check_;
  const std::function<void(const loading::ReplicaKey&, uint64_t)> memory_released_;
  const std::function<Clock::time_point()> now_;

  mutable absl::Mutex mutex_;
  EvictionFilter eviction_filter_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<loading::ReplicaKey, Entry> entries_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<loading::ReplicaKey, absl::flat_hash_set<loading::ReplicaKey>>
      entries_by_backing_ ABSL_GUARDED_BY(mutex_);
  std::function<void(const loading::ReplicaKey&)> before_lease_release_hook_
      ABSL_GUARDED_BY(mutex_);
  std::atomic<uint64_t> bytes_used_{0};
};

// Merges a new requirement into an entry's requirement and expiry at time `now`: the stronger
// retention and overflow, the union of the MUST flags, the longer TTL and the later expiry.
// Returns true when anything changed.
bool merge_requirement(StableRequirement& requirement,
                       std::optional<StableDramCacheManager::Clock::time_point>& expires_at,
                       const StableRequirement& incoming,
                       StableDramCacheManager::Clock::time_point now);

}  // namespace marrowgate::store::components

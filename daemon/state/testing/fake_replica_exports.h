/*
 * Tracks which chunks of a replica are marked as exported, per memory location, and how many
 * stable leases are out. Marks and leases need no size set beforehand; the size table serves only
 * get_replica_size(). Forgetting a replica is what ties the parts together: its key goes into a
 * set that later marks and lease releases check. Nothing takes a key out of that set, so a new
 * set_size() brings back the size but not the ability to mark.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "daemon/state/handles/replica_exports.h"

namespace marrowgate::daemon::testing {

// The store side of exports in memory: replica sizes, exported marks per replica and location,
// stable leases held. fail_next_*() make the next call of that kind fail once; forget() makes
// the store let a replica go as ClearMem does (its marks and stable leases with it), so that
// later marks and stable lease releases of it are NotFound "Replica not found". Thread-safe.
class FakeReplicaExports final : public IReplicaExports {
 public:
  explicit FakeReplicaExports(uint64_t chunk_bytes = 256ull << 20) : chunk_bytes_(chunk_bytes) {}

  void set_size(const store::loading::ReplicaKey& key, uint64_t size) {
    absl::MutexLock lock(&mu_);
    sizes_[key] = size;
  }
  void fail_next_mark(absl::Status status) {
    absl::MutexLock lock(&mu_);
    mark_error_ = std::move(status);
  }
  void fail_next_stable_lease(absl::Status status) {
    absl::MutexLock lock(&mu_);
    lease_error_ = std::move(status);
  }
  // The lease count isn't touched here: a lease on a forgotten replica still counts in
  // stable_leases() until it is released.
  void forget(const store::loading::ReplicaKey& key) {
    absl::MutexLock lock(&mu_);
    forgotten_.insert(key);
    sizes_.erase(key);
    // Marks are keyed by replica and location, so matching on the replica alone drops them for all
    // locations.
    absl::erase_if(marks_, [&](const auto& entry) { return entry.first.first == key; });
  }
  // Returns a sorted copy, which later marks don't change. A replica without marks gives an empty
  // set.
  std::set<uint32_t> exported(const store::loading::ReplicaKey& key,
                              common::memory::MemoryLocation location) const {
    absl::MutexLock lock(&mu_);
    auto it = marks_.find(std::make_pair(key, location));
    return it == marks_.end() ? std::set<uint32_t>() : it->second;
  }
  int stable_leases() const {
    absl::MutexLock lock(&mu_);
    return stable_leases_;
  }

  absl::StatusOr<StableLease> acquire_replica_stable_lease(
      const store::loading::ReplicaKey& key, absl::Span<const uint32_t> chunks) override {
    absl::MutexLock lock(&mu_);
    // An injected failure returns before the count goes up, so there is no lease to release for
    // it.
    if (!lease_error_.ok()) return std::exchange(lease_error_, absl::OkStatus());
    ++stable_leases_;
    // The lease carries its key, because release gets nothing else from which to tell whether the
    // replica was forgotten.
    return std::make_shared<HeldLease>(HeldLease{key, {chunks.begin(), chunks.end()}});
  }
  absl::Status release_replica_stable_lease(StableLease lease) override {
    absl::MutexLock lock(&mu_);
    if (lease == nullptr) return absl::OkStatus();
    // Lowered before the forgotten check, so a release that returns NotFound still gives the lease
    // back. Each call with a non-null lease lowers the count, so release a lease exactly once.
    --stable_leases_;
    // The cast is unchecked, so the lease must be one that this class handed out.
    if (forgotten_.contains(std::static_pointer_cast<HeldLease>(lease)->key)) {
      return absl::NotFoundError("Replica not found");
    }
    return absl::OkStatus();
  }
  absl::StatusOr<ExportPin> set_replica_exported(const store::loading::ReplicaKey& key,
                                                 common::memory::MemoryLocation location,
                                                 absl::Span<const uint32_t> chunks,
                                                 bool exported) override {
    absl::MutexLock lock(&mu_);
    // The injected error wins over the forgotten check and leaves the marks as they were.
    if (!mark_error_.ok()) return std::exchange(mark_error_, absl::OkStatus());
    if (forgotten_.contains(key)) return absl::NotFoundError("Replica not found");
    // Marks form a set, not a count: marking chunk 2 twice and unmarking it once leaves it
    // unmarked. From {1, 2, 3}, unmarking {2, 5} leaves {1, 3}, and the absent 5 is ignored.
    std::set<uint32_t>& marks = marks_[std::make_pair(key, location)];
    for (uint32_t c : chunks) {
      if (exported) {
        marks.insert(c);
      } else {
        marks.erase(c);
      }
    }
    // A placeholder that is non-null for marking and unmarking alike. Dropping it doesn't clear
    // marks; only a call with exported false or forget() does.
    return std::make_shared<int>(0);
  }
  absl::StatusOr<uint64_t> get_replica_size(const store::loading::ReplicaKey& key) override {
    absl::MutexLock lock(&mu_);
    auto it = sizes_.find(key);
    if (it == sizes_.end()) return absl::NotFoundError("Replica not found");
    return it->second;
  }
  uint64_t artifact_chunk_bytes() const override { return chunk_bytes_; }

 private:
  struct HeldLease {
    store::loading::ReplicaKey key;
    std::vector<uint32_t> chunks;
  };

  const uint64_t chunk_bytes_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<store::loading::ReplicaKey, uint64_t> sizes_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::pair<store::loading::ReplicaKey, common::memory::MemoryLocation>,
                      std::set<uint32_t>>
      marks_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<store::loading::ReplicaKey> forgotten_ ABSL_GUARDED_BY(mu_);
  int stable_leases_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Status mark_error_ ABSL_GUARDED_BY(mu_);
  absl::Status lease_error_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon::testing

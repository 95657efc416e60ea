/*
 * Serves the export manager's queries from maps that a test fills beforehand, and records what the
 * manager does in return. The test sets budget, sizes and ids, the code under test calls the
 * overrides, and the test then reads back publish states and retirements, all under one mutex.
 * Retiring a replica only records it: its size, id and publish state stay in place, so a lookup
 * that worked before the retirement still works after it.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "daemon/state/derived_views/derived_view_export_manager.h"

namespace marrowgate::daemon::testing {

// The store engine as the derived-view export manager sees it, in memory: a memory-tier budget
// (none until set), replica sizes, global replica ids, publish states and the replicas retired
// (with the thread that retired them). fail_next_retire() makes the next retirement return that
// status once (the replica is still recorded as retired). Thread-safe.
class FakeDerivedViewStore final : public IDerivedViewStore {
 public:
  void set_budget(uint64_t total, uint64_t used) {
    absl::MutexLock lock(&mu_);
    budget_ = Budget{total, used};
  }
  void set_size(const store::loading::ReplicaKey& key, uint64_t size) {
    absl::MutexLock lock(&mu_);
    sizes_[key] = size;
  }
  void set_global_replica_id(const store::loading::ReplicaKey& key, std::string id) {
    absl::MutexLock lock(&mu_);
    ids_[key] = std::move(id);
  }
  void fail_next_retire(absl::Status status) {
    absl::MutexLock lock(&mu_);
    retire_error_ = std::move(status);
  }
  // A key that was never published reads as 0, the same as one whose state was set to 0.
  uint8_t publish_state(const store::loading::ReplicaKey& key) const {
    absl::MutexLock lock(&mu_);
    auto it = publish_.find(key);
    return it == publish_.end() ? 0 : it->second;
  }
  std::vector<store::loading::ReplicaKey> retired() const {
    absl::MutexLock lock(&mu_);
    return retired_;
  }
  // Entry i belongs to entry i of retired(), because retire_replica() appends to both lists under
  // one lock. The two getters lock separately, so compare their results only once retirements have
  // stopped.
  std::vector<std::thread::id> retiring_threads() const {
    absl::MutexLock lock(&mu_);
    return retiring_threads_;
  }

  std::optional<Budget> memory_tier_budget_snapshot() override {
    absl::MutexLock lock(&mu_);
    return budget_;
  }
  absl::StatusOr<uint64_t> get_replica_size(const store::loading::ReplicaKey& key) override {
    absl::MutexLock lock(&mu_);
    auto it = sizes_.find(key);
    if (it == sizes_.end()) return absl::NotFoundError("Replica not found");
    return it->second;
  }
  std::optional<std::string> get_global_replica_id(const store::loading::ReplicaKey& key) override {
    absl::MutexLock lock(&mu_);
    auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  void set_replica_publish_state(const store::loading::ReplicaKey& key, uint8_t state) override {
    absl::MutexLock lock(&mu_);
    publish_[key] = state;
  }
  absl::Status retire_replica(const store::loading::ReplicaKey& key) override {
    absl::MutexLock lock(&mu_);
    retired_.push_back(key);
    retiring_threads_.push_back(std::this_thread::get_id());
    // The exchange hands out the armed status and leaves OK behind, which limits the failure to
    // one call. Arming twice before a retirement keeps only the later status.
    return std::exchange(retire_error_, absl::OkStatus());
  }

 private:
  mutable absl::Mutex mu_;
  std::optional<Budget> budget_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<store::loading::ReplicaKey, uint64_t> sizes_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<store::loading::ReplicaKey, std::string> ids_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<store::loading::ReplicaKey, uint8_t> publish_ ABSL_GUARDED_BY(mu_);
  std::vector<store::loading::ReplicaKey> retired_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> retiring_threads_ ABSL_GUARDED_BY(mu_);
  absl::Status retire_error_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon::testing

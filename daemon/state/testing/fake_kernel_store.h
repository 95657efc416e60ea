/*
 * Answers the kernel's store calls from a table of replicas and per-GPU memory figures, with
 * failures and hooks that a test arms in advance. Free memory is computed from the table on each
 * query, so adding or unloading a replica shows up in the next answer without further bookkeeping.
 * Stable leases, export marks and replica sizes live in a separate inner fake with its own lock,
 * and the two don't know of each other: unloading a replica here leaves its marks and size there.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/testing/fake_replica_exports.h"

namespace marrowgate::daemon::testing {

// The store engine as the kernel sees it, in memory: replicas with a GPU memory state and a
// last access time, per-GPU total and used memory (an unloaded replica frees its bytes), and the
// communication manager's stable backings. fail_next_unload() makes the next unload fail once;
// on_unload() runs inside each unload (to build races). The export calls are those of an inner
// FakeReplicaExports. Thread-safe.
class FakeKernelStore final : public IKernelStore {
 public:
  struct Replica {
    int gpu_state = kLoaded;
    absl::Time last_access = absl::UnixEpoch();
    uint64_t bytes = 0;
  };

  // add_replica() doesn't fill this object, so get_replica_size() is NotFound for a replica until
  // set_size() is called here.
  FakeReplicaExports& exports() { return exports_; }

  // Neither this setter nor the getter takes mu_, so the store has to be in place before other
  // threads use the fake.
  void set_lease_in_place_store(std::shared_ptr<ILipStore> store) { lip_store_ = std::move(store); }
  std::shared_ptr<ILipStore> lease_in_place_store() override { return lip_store_; }

  void add_replica(const store::loading::ReplicaKey& key, Replica replica) {
    absl::MutexLock lock(&mu_);
    replicas_[key] = replica;
  }
  bool has_replica(const store::loading::ReplicaKey& key) const {
    absl::MutexLock lock(&mu_);
    return replicas_.contains(key);
  }
  // Both lists are indexed by device number and need the same length: gpu_count() follows totals,
  // while the free memory query reads both with at(), which throws on an index out of range.
  void set_gpus(std::vector<uint64_t> totals, std::vector<uint64_t> base_used) {
    absl::MutexLock lock(&mu_);
    totals_ = std::move(totals);
    base_used_ = std::move(base_used);
  }
  // Stays in force until another number is set, and covers one device at a time. Passing -1 ends
  // it for devices numbered from 0.
  void fail_memory_query(int device) {
    absl::MutexLock lock(&mu_);
    failing_device_ = device;
  }
  void fail_next_unload(absl::Status status) {
    absl::MutexLock lock(&mu_);
    unload_error_ = std::move(status);
  }
  void fail_unloads_always(absl::Status status) {
    absl::MutexLock lock(&mu_);
    sticky_unload_error_ = std::move(status);
  }
  void on_unload(std::function<void()> hook) {
    absl::MutexLock lock(&mu_);
    unload_hook_ = std::move(hook);
  }
  int unload_calls() const {
    absl::MutexLock lock(&mu_);
    return unload_calls_;
  }
  void set_communication(bool manager, bool engine_running) {
    absl::MutexLock lock(&mu_);
    has_manager_ = manager;
    engine_running_ = engine_running;
  }
  std::vector<std::string> deactivated() const {
    absl::MutexLock lock(&mu_);
    return deactivated_;
  }

  // With gpu false the answer is kUninitialized even for a loaded replica, since only a GPU state
  // is kept.
  int get_replica_memory_state(const store::loading::ReplicaKey& key, bool gpu) override {
    absl::MutexLock lock(&mu_);
    auto it = replicas_.find(key);
    if (it == replicas_.end() || !gpu) return kUninitialized;
    return it->second.gpu_state;
  }
  absl::Status unload_replica(const store::loading::ReplicaKey& key) override {
    std::function<void()> hook;
    {
      absl::MutexLock lock(&mu_);
      // Counted before the hook and the error checks, so failed attempts count too and a hook
      // already sees its own call included.
      ++unload_calls_;
      hook = unload_hook_;
    }
    // Runs without mu_, which a thread can't lock twice, so the hook may call this fake, for
    // example to change the replica table mid-unload. A hook that itself unloads is entered again
    // by that call and must end the recursion on its own.
    if (hook) hook();
    absl::MutexLock lock(&mu_);
    // The one-time error comes first and is used up; the lasting one then applies to each later
    // call. Both return before the erase, so the replica stays listed and its bytes stay in use.
    if (!unload_error_.ok()) return std::exchange(unload_error_, absl::OkStatus());
    if (!sticky_unload_error_.ok()) return sticky_unload_error_;
    if (replicas_.erase(key) == 0) return absl::NotFoundError("replica not found");
    return absl::OkStatus();
  }
  // Folds the status into a code: 0 for unloaded, 1 for not found, -1 for other failures. An armed
  // NotFound error therefore also gives 1, even though the replica is still there.
  int try_unload_replica(const store::loading::ReplicaKey& key) override {
    absl::Status status = unload_replica(key);
    if (status.ok()) return 0;
    return absl::IsNotFound(status) ? 1 : -1;
  }
  std::vector<ReplicaListing> list_replicas() override {
    absl::MutexLock lock(&mu_);
    std::vector<ReplicaListing> out;
    for (const auto& [key, replica] : replicas_) {
      const bool gpu = key.device.kind == store::DeviceKey::Kind::kGpu;
      // A GPU replica below kAllocated is still listed, but with the flag false; the comparison
      // relies on the states being ordered. Other devices report -1 as their number. The order of
      // the list is that of a hash map, so callers can't depend on it.
      out.push_back({key, gpu && replica.gpu_state >= kAllocated, gpu ? key.device.device_id : -1,
                     replica.last_access});
    }
    return out;
  }
  int gpu_count() override {
    absl::MutexLock lock(&mu_);
    return static_cast<int>(totals_.size());
  }
  absl::StatusOr<uint64_t> get_gpu_total_memory(int device) override {
    absl::MutexLock lock(&mu_);
    if (device == failing_device_) return absl::InternalError("memory query failed");
    return totals_.at(device);
  }
  absl::StatusOr<uint64_t> get_gpu_free_memory(int device) override {
    absl::MutexLock lock(&mu_);
    if (device == failing_device_) return absl::InternalError("memory query failed");
    uint64_t used = base_used_.at(device);
    for (const auto& [key, replica] : replicas_) {
      // Counts by the key's device alone, without looking at gpu_state.
      if (key.device.kind == store::DeviceKey::Kind::kGpu && key.device.device_id == device) {
        used += replica.bytes;
      }
    }
    // The comparison keeps the unsigned subtraction from wrapping. With a total of 100, a base use
    // of 30 and a replica of 50 bytes the result is 20; with a replica of 80 bytes, used is 110
    // and the result is 0.
    return used >= totals_.at(device) ? 0 : totals_.at(device) - used;
  }
  bool has_communication_manager() override {
    absl::MutexLock lock(&mu_);
    return has_manager_;
  }
  bool communication_engine_running() override {
    absl::MutexLock lock(&mu_);
    return engine_running_;
  }
  absl::Status deactivate_stable_local_backing(const std::string& backing_id) override {
    absl::MutexLock lock(&mu_);
    deactivated_.push_back(backing_id);
    return absl::OkStatus();
  }

  absl::StatusOr<StableLease> acquire_replica_stable_lease(
      const store::loading::ReplicaKey& key, absl::Span<const uint32_t> chunks) override {
    return exports_.acquire_replica_stable_lease(key, chunks);
  }
  absl::Status release_replica_stable_lease(StableLease lease) override {
    return exports_.release_replica_stable_lease(std::move(lease));
  }
  absl::StatusOr<ExportPin> set_replica_exported(const store::loading::ReplicaKey& key,
                                                 common::memory::MemoryLocation location,
                                                 absl::Span<const uint32_t> chunks,
                                                 bool exported) override {
    return exports_.set_replica_exported(key, location, chunks, exported);
  }
  absl::StatusOr<uint64_t> get_replica_size(const store::loading::ReplicaKey& key) override {
    return exports_.get_replica_size(key);
  }
  uint64_t artifact_chunk_bytes() const override { return exports_.artifact_chunk_bytes(); }

 private:
  std::shared_ptr<ILipStore> lip_store_;  // set before the kernel is built
  FakeReplicaExports exports_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<store::loading::ReplicaKey, Replica> replicas_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> totals_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> base_used_ ABSL_GUARDED_BY(mu_);
  int failing_device_ ABSL_GUARDED_BY(mu_) = -1;
  absl::Status unload_error_ ABSL_GUARDED_BY(mu_);
  absl::Status sticky_unload_error_ ABSL_GUARDED_BY(mu_);
  std::function<void()> unload_hook_ ABSL_GUARDED_BY(mu_);
  int unload_calls_ ABSL_GUARDED_BY(mu_) = 0;
  bool has_manager_ ABSL_GUARDED_BY(mu_) = true;
  bool engine_running_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::string> deactivated_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon::testing

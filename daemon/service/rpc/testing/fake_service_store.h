#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "daemon/service/rpc/service_store.h"

namespace marrowgate::daemon::testing {

// An in-memory store for the API's own bodies: a replica list, GPU and host memory figures (a
// host of 64 GiB unless set), transfer counters, a scripted clear_mem result and residency
// answer, and a communicator that keeps the stable local backings it accepts (drop_backings()
// lets them go). Thread-safe.
class FakeServiceStore final : public IServiceStore {
 public:
  void set_replicas(std::vector<ReplicaStatusRecord> replicas) {
    absl::MutexLock lock(&mu_);
    replicas_ = std::move(replicas);
  }
  void set_gpu_memory(int device, absl::StatusOr<uint64_t> total, absl::StatusOr<uint64_t> free) {
    absl::MutexLock lock(&mu_);
    gpu_total_.insert_or_assign(device, std::move(total));
    gpu_free_.insert_or_assign(device, std::move(free));
  }
  void set_host_memory_capacity(absl::StatusOr<uint64_t> bytes) {
    absl::MutexLock lock(&mu_);
    host_memory_ = std::move(bytes);
  }
  void set_clear_mem_result(int result) {
    absl::MutexLock lock(&mu_);
    clear_mem_result_ = result;
  }
  void set_resident_gpu(absl::StatusOr<int32_t> device) {
    absl::MutexLock lock(&mu_);
    resident_ = std::move(device);
  }
  void set_transfer_stats(TransferStats stats) {
    absl::MutexLock lock(&mu_);
    stats_ = stats;
  }
  void set_available_bytes(uint64_t bytes) {
    absl::MutexLock lock(&mu_);
    available_ = bytes;
  }
  // The listing that follows the next one: a load that finishes while the daemon lists.
  void set_replicas_after_next_listing(std::vector<ReplicaStatusRecord> replicas) {
    absl::MutexLock lock(&mu_);
    next_replicas_ = std::move(replicas);
  }
  // Each reading of the pool's free bytes takes `bytes` off them afterwards: a load drawing on
  // the pool while the daemon reads it.
  void draw_on_pool_per_reading(uint64_t bytes) {
    absl::MutexLock lock(&mu_);
    drawn_per_reading_ = bytes;
  }
  void set_engine_running(bool running) {
    absl::MutexLock lock(&mu_);
    engine_running_ = running;
  }
  void refuse_backings(absl::Status status) {
    absl::MutexLock lock(&mu_);
    backing_refusal_ = std::move(status);
  }
  // Drops every backing's keepalive, as the communicator does when it ends the backings.
  void drop_backings() {
    std::vector<std::shared_ptr<void>> dropped;
    {
      absl::MutexLock lock(&mu_);
      dropped.swap(keepalives_);
    }
  }
  int clear_mem_calls() const {
    absl::MutexLock lock(&mu_);
    return clear_mem_calls_;
  }
  std::vector<StableLocalBackingSpec> backings() const {
    absl::MutexLock lock(&mu_);
    return backings_;
  }

  int clear_mem() override {
    absl::MutexLock lock(&mu_);
    ++clear_mem_calls_;
    return clear_mem_result_;
  }
  uint64_t memory_pool_available_bytes() override {
    absl::MutexLock lock(&mu_);
    const uint64_t available = available_;
    available_ -= std::min(available_, drawn_per_reading_);
    return available;
  }
  std::vector<ReplicaStatusRecord> list_replicas() override {
    absl::MutexLock lock(&mu_);
    std::vector<ReplicaStatusRecord> listed = replicas_;
    if (next_replicas_.has_value()) {
      replicas_ = *std::move(next_replicas_);
      next_replicas_.reset();
    }
    return listed;
  }
  absl::StatusOr<uint64_t> get_gpu_total_memory(int device) override {
    absl::MutexLock lock(&mu_);
    auto it = gpu_total_.find(device);
    return it == gpu_total_.end() ? absl::StatusOr<uint64_t>(absl::NotFoundError("no gpu"))
                                  : it->second;
  }
  absl::StatusOr<uint64_t> get_gpu_free_memory(int device) override {
    absl::MutexLock lock(&mu_);
    auto it = gpu_free_.find(device);
    return it == gpu_free_.end() ? absl::StatusOr<uint64_t>(absl::NotFoundError("no gpu"))
                                 : it->second;
  }
  absl::StatusOr<uint64_t> host_memory_capacity() override {
    absl::MutexLock lock(&mu_);
    return host_memory_;
  }
  TransferStats transfer_stats() override {
    absl::MutexLock lock(&mu_);
    return stats_;
  }
  bool communication_engine_running() override {
    absl::MutexLock lock(&mu_);
    return engine_running_;
  }
  absl::Status activate_stable_local_backing(const StableLocalBackingSpec& spec,
                                             std::shared_ptr<void> keepalive) override {
    absl::MutexLock lock(&mu_);
    if (!backing_refusal_.ok()) return backing_refusal_;
    backings_.push_back(spec);
    keepalives_.push_back(std::move(keepalive));
    return absl::OkStatus();
  }
  absl::StatusOr<int32_t> find_resident_gpu_device(std::string_view /*artifact_id*/,
                                                   std::string_view /*view_id*/) override {
    absl::MutexLock lock(&mu_);
    return resident_;
  }
  // Retiring drops the listed replica of the key (NotFound when none); withdrawing from the
  // global store is recorded, NotFound for an artifact without a listed GPU replica there.
  // The failures later calls for a device answer instead (the calls are still recorded; a failed
  // retire leaves the replica listed).
  void set_unregister_failure(uint32_t device_id, absl::Status failure) {
    absl::MutexLock lock(&mu_);
    unregister_failures_[device_id] = std::move(failure);
  }
  void set_retire_failure(int32_t device_id, absl::Status failure) {
    absl::MutexLock lock(&mu_);
    retire_failures_[device_id] = std::move(failure);
  }
  absl::Status retire_replica(const store::loading::ReplicaKey& key) override {
    absl::MutexLock lock(&mu_);
    retired_.push_back(key);
    if (auto it = retire_failures_.find(key.device.device_id); it != retire_failures_.end()) {
      return it->second;
    }
    const size_t before = replicas_.size();
    std::erase_if(replicas_, [&](const ReplicaStatusRecord& r) { return r.key == key; });
    return replicas_.size() < before ? absl::OkStatus() : absl::NotFoundError("replica not found");
  }
  absl::Status unregister_replica_by_worker(std::string_view artifact_id,
                                            uint32_t device_id) override {
    absl::MutexLock lock(&mu_);
    unregistered_.emplace_back(std::string(artifact_id), device_id);
    auto it = unregister_failures_.find(device_id);
    return it != unregister_failures_.end() ? it->second : absl::OkStatus();
  }
  std::vector<store::loading::ReplicaKey> retired() const {
    absl::MutexLock lock(&mu_);
    return retired_;
  }
  std::vector<std::pair<std::string, uint32_t>> unregistered() const {
    absl::MutexLock lock(&mu_);
    return unregistered_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<ReplicaStatusRecord> replicas_ ABSL_GUARDED_BY(mu_);
  std::optional<std::vector<ReplicaStatusRecord>> next_replicas_ ABSL_GUARDED_BY(mu_);
  uint64_t drawn_per_reading_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<int, absl::StatusOr<uint64_t>> gpu_total_ ABSL_GUARDED_BY(mu_);
  std::map<int, absl::StatusOr<uint64_t>> gpu_free_ ABSL_GUARDED_BY(mu_);
  absl::StatusOr<uint64_t> host_memory_ ABSL_GUARDED_BY(mu_) = uint64_t{64} << 30;
  int clear_mem_result_ ABSL_GUARDED_BY(mu_) = 0;
  int clear_mem_calls_ ABSL_GUARDED_BY(mu_) = 0;
  absl::StatusOr<int32_t> resident_ ABSL_GUARDED_BY(mu_) = -1;
  TransferStats stats_ ABSL_GUARDED_BY(mu_);
  uint64_t available_ ABSL_GUARDED_BY(mu_) = 0;
  bool engine_running_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status backing_refusal_ ABSL_GUARDED_BY(mu_);
  std::vector<StableLocalBackingSpec> backings_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<void>> keepalives_ ABSL_GUARDED_BY(mu_);
  std::vector<store::loading::ReplicaKey> retired_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, uint32_t>> unregistered_ ABSL_GUARDED_BY(mu_);
  std::map<uint32_t, absl::Status> unregister_failures_ ABSL_GUARDED_BY(mu_);
  std::map<int32_t, absl::Status> retire_failures_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon::testing

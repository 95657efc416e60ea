#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "daemon/state/persistence/persistence_store.h"

namespace marrowgate::daemon::testing {

// An in-memory store of loaded host replicas for persistence tests: put() makes a replica of an
// artifact hold the given bytes (and canonical index); remove() takes it away (bytes a hold still
// references stay readable to that holder, as the engine's pins keep them). Thread-safe.
class FakePersistenceStore final : public IPersistenceStore {
 public:
  void put(const std::string& artifact_id, std::string bytes, std::string index = "{}") {
    absl::MutexLock lock(&mu_);
    replicas_[artifact_id] = {std::make_shared<const std::string>(std::move(bytes)),
                              std::move(index), 4};
  }
  // From now on a hold of the artifact's replica hands out a copy of its bytes in device memory
  // of GPU `device` (made here), reported as lying on `reported_device` (default: `device`), as
  // the engine hands out a replica it keeps on a GPU.
  void serve_from_gpu(const std::string& artifact_id, int device,
                      std::optional<int> reported_device = std::nullopt) {
    absl::MutexLock lock(&mu_);
    Replica& r = replicas_[artifact_id];
    cuda::DeviceGuard guard(device);
    void* ptr = nullptr;
    if (!guard.status().ok() || !cuda::malloc(&ptr, r.bytes->size()).ok() ||
        !cuda::memcpy(ptr, r.bytes->data(), r.bytes->size(), cuda::cudaMemcpyHostToDevice).ok()) {
      return;
    }
    r.gpu = std::shared_ptr<const void>(
        ptr, [](const void* p) { (void)cuda::free(const_cast<void*>(p)); });
    r.gpu_device = reported_device.value_or(device);
  }
  void remove(const std::string& artifact_id) {
    absl::MutexLock lock(&mu_);
    replicas_.erase(artifact_id);
  }
  // The memory state the store reports for the artifact's host replica (4 is loaded).
  void set_memory_state(const std::string& artifact_id, int state) {
    absl::MutexLock lock(&mu_);
    replicas_[artifact_id].state = state;
  }
  // Holds handed out and not yet released.
  int live_holds() const {
    absl::MutexLock lock(&mu_);
    int live = 0;
    for (const auto& [id, r] : replicas_) live += static_cast<int>(r.bytes.use_count()) - 1;
    return live;
  }

  std::vector<store::DeviceKey> find_resident_locations(std::string_view artifact_id) override {
    absl::MutexLock lock(&mu_);
    if (replicas_.count(std::string(artifact_id)) == 0) return {};
    return {store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""}};
  }
  int get_replica_memory_state(const store::loading::ReplicaKey& key, bool gpu) override {
    absl::MutexLock lock(&mu_);
    auto it = replicas_.find(key.artifact_id);
    return gpu || it == replicas_.end() ? 0 : it->second.state;
  }
  absl::StatusOr<uint64_t> get_replica_size(const store::loading::ReplicaKey& key) override {
    absl::MutexLock lock(&mu_);
    auto it = replicas_.find(key.artifact_id);
    if (it == replicas_.end()) return absl::NotFoundError("Replica not found");
    return it->second.bytes->size();
  }
  absl::StatusOr<HeldReplica> hold_loaded_replica(std::string_view artifact_id) override {
    absl::MutexLock lock(&mu_);
    auto it = replicas_.find(std::string(artifact_id));
    if (it == replicas_.end() || it->second.state != 4) {
      return absl::NotFoundError(
          absl::StrCat("replica for artifact ", std::string(artifact_id), " not found"));
    }
    const std::shared_ptr<const std::string>& bytes = it->second.bytes;
    if (it->second.gpu != nullptr) {
      return HeldReplica{it->second.gpu.get(), common::memory::MemoryLocation::kGpu,
                         it->second.gpu_device, bytes->size(), it->second.gpu};
    }
    return HeldReplica{bytes->data(), common::memory::MemoryLocation::kCpu, -1, bytes->size(),
                       bytes};
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) override {
    absl::MutexLock lock(&mu_);
    auto it = replicas_.find(std::string(artifact_id));
    if (it == replicas_.end()) return absl::NotFoundError("local canonical index not found");
    return it->second.index;
  }

 private:
  struct Replica {
    std::shared_ptr<const std::string> bytes = std::make_shared<const std::string>();
    std::string index;
    int state = 4;
    std::shared_ptr<const void> gpu;  // the device copy holds hand out; empty: host memory
    int gpu_device = -1;
  };
  mutable absl::Mutex mu_;
  std::map<std::string, Replica> replicas_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon::testing

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/container/node_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/otel/metrics.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::store::components {

// The store's table of this host's GPUs: identity (UUID text), memory figures and one stream per
// device. Filled once by `initialize`, which also registers every GPU in the process-wide GPU UUID
// registry; the table never changes shape afterwards and is read without a lock. Only the cached
// free-memory figure changes later (atomically, by `query_free_memory`). Publishes each GPU's
// total and cached free memory as observations of the gauge mw_memory_pool_bytes (location "gpu").
//
// Not copyable; destroys its streams on destruction (failures are logged, never raised).
class DeviceManager {
 public:
  struct DeviceInfo {
    std::string uuid;  // 36 lower-case hex characters, 8-4-4-4-12, no "GPU-" prefix
    uint64_t total_memory_bytes = 0;
    std::atomic<uint64_t> free_memory_bytes{0};  // as of initialisation or the last query
    cuda::cudaStream_t stream = nullptr;
  };

  // The GPU runtime calls the manager makes. The defaults go through the process's GPU backend;
  // tests replace single entries to shape a host or make a call fail.
  struct GpuCalls {
    std::function<absl::Status(int*)> get_device_count;
    std::function<absl::Status(int)> set_device;
    std::function<absl::Status(int, cuda::cudaDeviceProp*)> get_device_properties;
    std::function<absl::Status(cuda::cudaStream_t*)> stream_create;
    std::function<absl::Status(cuda::cudaStream_t)> stream_destroy;
    std::function<absl::Status(size_t*, size_t*, int)> mem_get_info;

    static GpuCalls process_backend();
  };

  DeviceManager();
  explicit DeviceManager(GpuCalls calls);
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;
  ~DeviceManager();

  // Enumerates the GPUs once. FailedPrecondition "No GPUs found" on a host without one (no gauge
  // is created then); any GPU runtime error is returned unchanged, leaving the devices set up so
  // far in the table. Not thread-safe; called during start-up before any reader exists.
  absl::Status initialize();

  int32_t device_count() const { return device_count_; }

  // NotFound "GPU device <ordinal> not found" for an ordinal outside the table.
  absl::StatusOr<const DeviceInfo*> get_device_info(int32_t ordinal) const;

  // The ordinal whose UUID equals `uuid` byte for byte (case and prefix matter); NotFound
  // "No GPU found with UUID: <uuid>".
  absl::StatusOr<int32_t> find_device_by_uuid(const std::string& uuid) const;

  // Reads the device's free memory now, caches it and returns it. Makes the device current on the
  // calling thread. A GPU runtime error is returned unchanged and keeps the cached figure.
  absl::StatusOr<uint64_t> query_free_memory(int32_t ordinal);

 private:
  static void observe_(common::otel::IObserverResult& result, void* state);

  const GpuCalls gpu_;
  int32_t device_count_ = 0;
  absl::node_hash_map<int32_t, DeviceInfo> devices_;  // node-based: entries hold atomics
  std::shared_ptr<common::otel::IMeter> meter_;
  std::shared_ptr<common::otel::IObservableGauge> memory_gauge_;
};

}  // namespace marrowgate::store::components

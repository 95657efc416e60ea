#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda {

// A stream handed out by the pool. Copying it neither owns nor releases the stream.
struct PooledStream {
  cudaStream_t stream = nullptr;
  int device_id = -1;
};
using CudaStream = PooledStream;

// CUDA streams per device, created on the first request for a device: 32 non-blocking streams of
// default priority and 32 of the device's greatest priority, each list handed out in rotation,
// so that stream creation stays off the copy path.
//
// Thread-safe. The registry mutex is held only to find or insert a device's record; the record's
// mutex during its initialisation and each selection (order: registry, then record, and only
// destroy_all holds both). Streams are destroyed by destroy_all alone; destroying the pool only
// frees its bookkeeping.
class CudaStreamPool {
 public:
  static constexpr int kStreamsPerList = 32;

  CudaStreamPool() = default;
  CudaStreamPool(const CudaStreamPool&) = delete;
  CudaStreamPool& operator=(const CudaStreamPool&) = delete;

  // priority -1 asks for a high-priority stream; any other value gets a default-priority one.
  // Errors: INVALID_ARGUMENT for a negative device; the device switch's or the stream creation's
  // status while the device's streams are first made (the next request tries again).
  absl::StatusOr<PooledStream> get_stream(int device_id, int priority);

  // Destroys every stream of every initialised device; a later request makes a fresh set. A
  // device that cannot be made current keeps its streams (logged).
  void destroy_all();

 private:
  struct DevicePool {
    absl::Mutex mutex;
    bool initialized ABSL_GUARDED_BY(mutex) = false;
    std::vector<cudaStream_t> streams ABSL_GUARDED_BY(mutex);
    std::vector<cudaStream_t> priority_streams ABSL_GUARDED_BY(mutex);
    uint64_t next_index ABSL_GUARDED_BY(mutex) = 0;
    uint64_t next_priority_index ABSL_GUARDED_BY(mutex) = 0;
  };

  static absl::Status initialize_device_(int device_id, DevicePool& pool)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(pool.mutex);

  absl::Mutex mutex_;
  absl::flat_hash_map<int, std::unique_ptr<DevicePool>> devices_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace marrowgate::cuda

/*
 * Hands out CUDA streams from per-device sets that are built on first use and then reused in
 * rotation. A request finds or inserts the device's record under the registry mutex, releases it,
 * and does the rest under the record's own mutex, so slow stream creation on one device does not
 * hold up requests for another. Creation and destruction both run inside a DeviceGuard, which puts
 * the caller's device back afterwards.
 */
#include "core/cuda/cuda_stream.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

#if MG_HAVE_CUDA_RUNTIME
#include <cuda_runtime_api.h>

#include "core/cuda/cuda_backend_real.h"
#endif

namespace marrowgate::cuda {
namespace {

// One failed destroy does not stop the rest, and clearing the list keeps its handles from being
// handed out again.
void destroy_streams(std::vector<cudaStream_t>& streams) {
  for (cudaStream_t s : streams) {
    if (s != nullptr) stream_destroy(s).IgnoreError();
  }
  streams.clear();
}

// Reads the range of the current device, so the caller switches first. In CUDA a lower number
// means a greater priority, so the result is usually negative; the simulated backend gets 0.
absl::Status greatest_stream_priority(int* greatest) {
  *greatest = 0;
  if (is_fake_backend()) return absl::OkStatus();
#if MG_HAVE_CUDA_RUNTIME
  int least_priority = 0;
  int greatest_priority = 0;
  MG_RETURN_IF_ERROR(status_from_cuda_error(
      cudaDeviceGetStreamPriorityRange(&least_priority, &greatest_priority),
      "cudaDeviceGetStreamPriorityRange(&least_priority, &greatest_priority)"));
  *greatest = greatest_priority;
#endif
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<PooledStream> CudaStreamPool::get_stream(int device_id, int priority) {
  if (device_id < 0) {
    return absl::InvalidArgumentError("invalid device_id for CUDA stream pool");
  }
  DevicePool* pool = nullptr;
  {
    absl::MutexLock lock(&mutex_);
    std::unique_ptr<DevicePool>& slot = devices_[device_id];
    if (slot == nullptr) slot = std::make_unique<DevicePool>();
    // The map may move its slots when it grows, but the record is a separate heap object, so this
    // pointer outlives the lock.
    pool = slot.get();  // records live as long as the pool
  }
  absl::MutexLock lock(&pool->mutex);
  // Concurrent first requests for a device queue on its mutex; one builds the set and the others
  // find it ready.
  if (!pool->initialized) MG_RETURN_IF_ERROR(initialize_device_(device_id, *pool));
  if (priority == -1 && !pool->priority_streams.empty()) {
    const size_t i = pool->next_priority_index++ % pool->priority_streams.size();
    return PooledStream{pool->priority_streams[i], device_id};
  }
  if (pool->streams.empty()) return absl::InternalError("CUDA stream pool is empty");
  // The 33rd request has counter 32, and 32 % 32 = 0 is the first stream again.
  const size_t i = pool->next_index++ % pool->streams.size();
  return PooledStream{pool->streams[i], device_id};
}

// A failure part-way destroys the streams this attempt made, so a retry starts from nothing and
// no stream is leaked.
absl::Status CudaStreamPool::initialize_device_(int device_id, DevicePool& pool) {
  DeviceGuard guard(device_id);
  MG_RETURN_IF_ERROR(guard.status());
  // Declared after the guard, so it runs before the guard's destructor, while the device is still
  // current.
  absl::Cleanup drop_partial = [&pool]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    destroy_streams(pool.streams);
    destroy_streams(pool.priority_streams);
  };
  pool.streams.reserve(kStreamsPerList);
  pool.priority_streams.reserve(kStreamsPerList);
  for (int i = 0; i < kStreamsPerList; ++i) {
    cudaStream_t s = nullptr;
    MG_RETURN_IF_ERROR(stream_create_with_flags(&s, cudaStreamNonBlocking));
    pool.streams.push_back(s);
  }
  int greatest = 0;
  MG_RETURN_IF_ERROR(greatest_stream_priority(&greatest));
  for (int i = 0; i < kStreamsPerList; ++i) {
    cudaStream_t s = nullptr;
    MG_RETURN_IF_ERROR(stream_create_with_priority(&s, cudaStreamNonBlocking, greatest));
    pool.priority_streams.push_back(s);
  }
  // Cancelled only once both lists are full; any earlier return still destroys the partial set.
  std::move(drop_partial).Cancel();
  pool.initialized = true;
  return absl::OkStatus();
}

void CudaStreamPool::destroy_all() {
  // Held for the whole sweep, so new requests for any device wait until it ends. PooledStream
  // copies handed out earlier refer to destroyed streams afterwards.
  absl::MutexLock registry_lock(&mutex_);
  for (auto& [device_id, pool] : devices_) {
    absl::MutexLock lock(&pool->mutex);
    if (!pool->initialized) continue;
    DeviceGuard guard(device_id);
    if (!guard.status().ok()) {
      LOG(WARNING) << "Failed to set CUDA device during stream pool cleanup: " << guard.status();
      continue;
    }
    destroy_streams(pool->streams);
    destroy_streams(pool->priority_streams);
    pool->next_index = 0;
    pool->next_priority_index = 0;
    pool->initialized = false;
  }
}

}  // namespace marrowgate::cuda

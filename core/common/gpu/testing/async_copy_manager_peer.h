#pragma once

// Copy handles whose completion a test decides: the copy manager's completion path reached the
// way the GPU runtime and a drained executor reach it.

#include <functional>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::common {

// Reaches the completion path the way the GPU runtime and a drained executor do.
class AsyncCopyManagerTestPeer {
 public:
  // A pending handle of a copy on `device` whose completion record is returned through `record`.
  static CopyHandle pending(AsyncCopyManager& manager, const CopyOptions& options, void** record,
                            int device = 0) {
    return manager.pending_for_testing_(options, device, record);
  }
  static void stream_done(void* record, int cuda_status) {
    AsyncCopyManager::on_stream_done_(nullptr, cuda_status, record);
  }
  // Hands `callback` to the manager's own worker, as a completion without a runtime does.
  static void defer_to_worker(AsyncCopyManager& manager, std::function<void()> callback) {
    manager.enqueue_worker_(std::move(callback));
  }
  // Waits (bounded) until the manager's destruction has begun to stop its worker.
  static bool await_stopping(AsyncCopyManager& manager) {
    absl::MutexLock lock(&manager.queue_mu_);
    return manager.queue_mu_.AwaitWithTimeout(absl::Condition(&manager.stopping_),
                                              absl::Seconds(30));
  }
  // Hands `callback` to `cpu` as a completion with a live runtime does.
  static void defer_on(AsyncCopyManager& manager, Executor::KeepAlive cpu,
                       std::function<void()> callback) {
    manager.defer_on_(std::move(cpu), std::move(callback));
  }
  static CopyHandle arm(AsyncCopyManager& manager, const CopyOptions& options,
                        cuda::cudaStream_t stream, Executor::KeepAlive fallback_executor) {
    return manager.arm_for_testing_(options, stream, std::move(fallback_executor));
  }
};

}  // namespace marrowgate::common

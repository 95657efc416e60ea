#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_stream.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::common {

struct HostRegion {
  void* address = nullptr;
  uint64_t bytes = 0;
  bool pinned = false;  // the caller's range is page-locked; not read by the copy manager
};

struct DeviceRegion {
  int32_t device_id = -1;
  void* address = nullptr;
  uint64_t bytes = 0;
};

struct CopyOptions {
  const char* span_name = nullptr;  // null: "H2D/Copy", "D2H/Copy" or "D2D/Copy"
  // Runs once with the copy's result before waiters are released, on the thread that completes
  // the copy (for a queued copy the GPU runtime's callback thread, where no CUDA call is allowed).
  std::function<void(absl::Status)> on_complete;
  // Runs once with the copy's result afterwards, on the runtime's CPU executor or the manager's
  // own worker.
  std::function<void(absl::Status)> on_complete_async;
};

// Completion of one copy; copies of a handle share it.
class AsyncCopyManager;

class CopyHandle {
 public:
  struct Impl;
  CopyHandle() = default;
  // A handle whose copy is complete from the start, with status OK (for an empty write).
  static CopyHandle completed();
  // The copy's result, or DeadlineExceeded "copy wait timeout" when it has not completed within
  // `timeout` (the handle stays pending; a zero timeout polls). The first wait after an OK
  // completion on a device asks that device for an asynchronous CUDA error (switching to it and
  // back); an error found, or a failed switch, becomes the handle's result for every later wait.
  absl::Status wait(absl::Duration timeout = absl::InfiniteDuration()) const;

 private:
  friend class AsyncCopyManager;
  explicit CopyHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Queues host-to-device, device-to-host and same-device copies on one stream per device and
// direction and completes them from a stream callback, which also carries the copy's own CUDA
// status to the callbacks and waiters. Every copy is a span of the thread's current trace
// (artifact id and request id). A submit either fails (no callback ever runs) or returns a handle
// whose completion happens exactly once: on_complete, then the handle is done, then
// on_complete_async is handed on. Completion work that a drained executor drops still completes
// the handle, with a Cancelled error. Exceptions thrown by callbacks are caught and logged.
// Thread-safe; no lock is held while a callback runs.
class AsyncCopyManager {
 public:
  static AsyncCopyManager& instance();

  AsyncCopyManager() = default;
  AsyncCopyManager(const AsyncCopyManager&) = delete;
  AsyncCopyManager& operator=(const AsyncCopyManager&) = delete;
  ~AsyncCopyManager();

  // The runtime whose blocking executor runs fallback completions and whose CPU executor runs
  // deferred callbacks; never kept alive by the manager.
  void set_runtime(std::weak_ptr<AsyncRuntime> runtime);

  absl::StatusOr<CopyHandle> submit_h2d(const HostRegion& src, const DeviceRegion& dst,
                                        const CopyOptions& options);
  absl::StatusOr<CopyHandle> submit_d2h(const DeviceRegion& src, const HostRegion& dst,
                                        const CopyOptions& options);
  absl::StatusOr<CopyHandle> submit_d2d(const DeviceRegion& src, const DeviceRegion& dst,
                                        const CopyOptions& options);

 private:
  friend class AsyncCopyManagerTestPeer;
  class CopyCompletion;
  enum class Direction { kH2D, kD2H, kD2D };
  struct Copy {
    Direction direction;
    const char* op;
    void* dst;
    const void* src;
    uint64_t bytes;
    int32_t device;
  };

  absl::StatusOr<CopyHandle> submit_(const Copy& copy, const CopyOptions& options);
  absl::StatusOr<cuda::CudaStream> stream_for_(Direction direction, int device);
  std::function<void(absl::Status)> completion_closure_(std::shared_ptr<CopyHandle::Impl> impl,
                                                        const CopyOptions& options, int device);
  absl::Status enqueue_copy_(const Copy& copy, const std::string& span_name,
                             cuda::cudaStream_t stream,
                             std::function<void(absl::Status)> completion,
                             Executor::KeepAlive fallback_executor);
  void arm_completion_(std::unique_ptr<CopyCompletion> record,
                       Executor::KeepAlive fallback_executor);
  static void on_stream_done_(cuda::cudaStream_t stream, int cuda_status, void* record);
  // For tests: a pending handle of a copy on `device` whose completion record is returned; and a
  // handle whose completion is armed on `stream` with `fallback_executor`.
  CopyHandle pending_for_testing_(const CopyOptions& options, int device, void** record);
  CopyHandle arm_for_testing_(const CopyOptions& options, cuda::cudaStream_t stream,
                              Executor::KeepAlive fallback_executor);
  void enqueue_callback_(std::function<void()> callback);
  // Runs `callback` on `cpu`; should the executor drop it, on the manager's worker.
  void defer_on_(Executor::KeepAlive cpu, std::function<void()> callback);
  void enqueue_worker_(std::function<void()> callback);
  void worker_loop_();

  absl::Mutex streams_mu_;
  cuda::CudaStreamPool pool_;
  absl::flat_hash_map<int, cuda::CudaStream> h2d_ ABSL_GUARDED_BY(streams_mu_);
  absl::flat_hash_map<int, cuda::CudaStream> d2h_ ABSL_GUARDED_BY(streams_mu_);
  absl::flat_hash_map<int, cuda::CudaStream> d2d_ ABSL_GUARDED_BY(streams_mu_);

  absl::Mutex queue_mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(queue_mu_);
  bool stopping_ ABSL_GUARDED_BY(queue_mu_) = false;
  bool worker_started_ ABSL_GUARDED_BY(queue_mu_) = false;
  std::thread worker_;

  absl::Mutex runtime_mu_;
  std::weak_ptr<AsyncRuntime> runtime_ ABSL_GUARDED_BY(runtime_mu_);
};

}  // namespace marrowgate::common

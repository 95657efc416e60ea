#include "core/common/gpu/async_copy_manager.h"

// Completion protocol: a copy is queued with cudaMemcpyAsync and followed on the same stream by a
// stream callback, whose status argument is the copy's own result. The callback ends the span
// and runs the completion closure (on_complete, then the handle becomes done, then
// on_complete_async is handed to the deferred path). When the stream refuses the callback, the
// completion runs after a stream synchronisation on the runtime's blocking executor, or inline
// without one. A completion record destroyed before it ran (its task dropped by a drained
// executor) completes the copy with Cancelled, so no waiter hangs.

#include <exception>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/trace/trace_manager.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

namespace marrowgate::common {
namespace {

constexpr int kCudaSuccess = 0;

template <typename F>
void run_user_callback(const char* what, F&& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    LOG(ERROR) << "AsyncCopyManager: " << what << " threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << "AsyncCopyManager: " << what << " threw a non-exception";
  }
}

// Both ranges present and of one length.
absl::Status check_regions(const char* op, const void* src, const void* dst, uint64_t src_bytes,
                           uint64_t dst_bytes) {
  if (src == nullptr || dst == nullptr || src_bytes == 0 || dst_bytes == 0) {
    return absl::InvalidArgumentError(absl::StrCat("invalid region(s) for ", op));
  }
  if (src_bytes != dst_bytes)
    return absl::InvalidArgumentError(absl::StrCat("length mismatch in ", op));
  return absl::OkStatus();
}

}  // namespace

struct CopyHandle::Impl {
  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;
  absl::Status status ABSL_GUARDED_BY(mu);
  int32_t device_id ABSL_GUARDED_BY(mu) = -1;
  // An OK completion on a device: the next wait asks that device for an asynchronous error.
  bool check_cuda_error ABSL_GUARDED_BY(mu) = false;

  // A completion (the copy ran, `check` when it may have left an error on its device) or a copy
  // that was never queued.
  void finish(absl::Status result, int32_t device, bool check) {
    absl::MutexLock lock(&mu);
    check_cuda_error = check && result.ok() && device >= 0;
    status = std::move(result);
    device_id = device;
    done = true;
  }
};

CopyHandle CopyHandle::completed() {
  auto impl = std::make_shared<Impl>();
  impl->finish(absl::OkStatus(), -1, /*check=*/false);
  return CopyHandle(std::move(impl));
}

absl::Status CopyHandle::wait(absl::Duration timeout) const {
  if (impl_ == nullptr) return absl::FailedPreconditionError("empty copy handle");
  int32_t device = -1;
  {
    absl::MutexLock lock(&impl_->mu);
    auto done = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu) { return impl_->done; };
    if (timeout == absl::InfiniteDuration()) {
      impl_->mu.Await(absl::Condition(&done));
    } else if (!impl_->mu.AwaitWithTimeout(absl::Condition(&done), timeout)) {
      return absl::DeadlineExceededError("copy wait timeout");
    }
    if (!impl_->status.ok() || !impl_->check_cuda_error) return impl_->status;
    impl_->check_cuda_error = false;  // one waiter looks; the others read what it stored
    device = impl_->device_id;
  }
  // Outside the handle's mutex: the device switch and the query are runtime calls.
  absl::Status found;
  {
    cuda::DeviceGuard guard(device);
    found = guard.status().ok() ? cuda::get_last_error() : guard.status();
  }
  if (found.ok()) return found;
  absl::MutexLock lock(&impl_->mu);
  impl_->status = found;
  return found;
}

// One queued copy between enqueue and completion.
class AsyncCopyManager::CopyCompletion {
 public:
  CopyCompletion(std::string artifact_id, std::string request_id, size_t span_id,
                 std::function<void(absl::Status)> completion, cuda::cudaStream_t stream,
                 int device)
      : artifact_id_(std::move(artifact_id)),
        request_id_(std::move(request_id)),
        span_id_(span_id),
        completion_(std::move(completion)),
        stream_(stream),
        device_(device) {}
  CopyCompletion(const CopyCompletion&) = delete;
  CopyCompletion& operator=(const CopyCompletion&) = delete;
  ~CopyCompletion() {
    // A record destroyed unrun (its fallback task dropped by a drained executor) still completes
    // the copy: otherwise every waiter on the handle would block forever and its callbacks,
    // which release the caller's buffers, would never run.
    if (!completed_) {
      complete(absl::CancelledError(
          "GPU copy completion was dropped before it ran (its executor was drained)"));
    }
  }

  void complete(absl::Status status) {
    if (std::exchange(completed_, true)) return;
    trace::TraceManager::instance().end_span(artifact_id_, request_id_, span_id_);
    completion_(std::move(status));
  }
  cuda::cudaStream_t stream() const { return stream_; }
  // The fallback: waits for the stream and completes with its result.
  void synchronize_and_complete() {
    if (device_ >= 0) (void)cuda::set_device(device_);
    complete(cuda::stream_synchronize(stream_));
  }

 private:
  const std::string artifact_id_, request_id_;
  const size_t span_id_;
  std::function<void(absl::Status)> completion_;
  const cuda::cudaStream_t stream_;
  const int device_;
  bool completed_ = false;
};

AsyncCopyManager& AsyncCopyManager::instance() {
  static AsyncCopyManager manager;
  return manager;
}

AsyncCopyManager::~AsyncCopyManager() {
  {
    absl::MutexLock lock(&queue_mu_);
    stopping_ = true;
  }
  if (worker_.joinable()) worker_.join();
  absl::MutexLock lock(&streams_mu_);
  h2d_.clear();
  d2h_.clear();
  d2d_.clear();
}

void AsyncCopyManager::set_runtime(std::weak_ptr<AsyncRuntime> runtime) {
  absl::MutexLock lock(&runtime_mu_);
  runtime_ = std::move(runtime);
}

absl::StatusOr<CopyHandle> AsyncCopyManager::submit_h2d(const HostRegion& src,
                                                        const DeviceRegion& dst,
                                                        const CopyOptions& options) {
  MG_RETURN_IF_ERROR(check_regions("submit_h2d", src.address, dst.address, src.bytes, dst.bytes));
  if (dst.device_id < 0) return absl::InvalidArgumentError("invalid device_id in submit_h2d");
  return submit_(
      {Direction::kH2D, "submit_h2d", dst.address, src.address, src.bytes, dst.device_id}, options);
}

absl::StatusOr<CopyHandle> AsyncCopyManager::submit_d2h(const DeviceRegion& src,
                                                        const HostRegion& dst,
                                                        const CopyOptions& options) {
  MG_RETURN_IF_ERROR(check_regions("submit_d2h", src.address, dst.address, src.bytes, dst.bytes));
  if (src.device_id < 0) return absl::InvalidArgumentError("invalid device_id in submit_d2h");
  return submit_(
      {Direction::kD2H, "submit_d2h", dst.address, src.address, src.bytes, src.device_id}, options);
}

absl::StatusOr<CopyHandle> AsyncCopyManager::submit_d2d(const DeviceRegion& src,
                                                        const DeviceRegion& dst,
                                                        const CopyOptions& options) {
  MG_RETURN_IF_ERROR(check_regions("submit_d2d", src.address, dst.address, src.bytes, dst.bytes));
  if (src.device_id != dst.device_id) {
    return absl::UnimplementedError("cross-device D2D not yet implemented in ACM");
  }
  if (src.device_id < 0) return absl::InvalidArgumentError("invalid device_id in submit_d2d");
  return submit_(
      {Direction::kD2D, "submit_d2d", dst.address, src.address, src.bytes, src.device_id}, options);
}

absl::StatusOr<cuda::CudaStream> AsyncCopyManager::stream_for_(Direction direction, int device) {
  absl::MutexLock lock(&streams_mu_);
  auto& streams = direction == Direction::kH2D ? h2d_ : direction == Direction::kD2H ? d2h_ : d2d_;
  auto it = streams.find(device);
  if (it != streams.end()) return it->second;
  absl::StatusOr<cuda::CudaStream> stream = pool_.get_stream(device, /*priority=*/0);
  if (!stream.ok()) return stream.status();
  streams.emplace(device, *stream);
  return *stream;
}

absl::StatusOr<CopyHandle> AsyncCopyManager::submit_(const Copy& copy, const CopyOptions& options) {
  auto impl = std::make_shared<CopyHandle::Impl>();
  absl::StatusOr<cuda::CudaStream> stream = stream_for_(copy.direction, copy.device);
  if (!stream.ok()) return stream.status();
  cuda::DeviceGuard guard(copy.device);
  if (!guard.status().ok()) return guard.status();

  // An error left behind by earlier, unrelated work is not charged to this copy.
  absl::Status stale = cuda::get_last_error();
  if (!stale.ok()) {
    VLOG(1) << "AsyncCopyManager: cleared stale CUDA error before " << copy.op << " on device "
            << copy.device << ": " << stale;
  }

  Executor::KeepAlive fallback_executor;
  {
    absl::MutexLock lock(&runtime_mu_);
    if (std::shared_ptr<AsyncRuntime> runtime = runtime_.lock()) {
      fallback_executor = runtime->blocking_executor();
    }
  }
  static constexpr const char* kDefaultNames[] = {"H2D/Copy", "D2H/Copy", "D2D/Copy"};
  const std::string span_name = options.span_name != nullptr
                                    ? options.span_name
                                    : kDefaultNames[static_cast<int>(copy.direction)];
  absl::Status queued =
      enqueue_copy_(copy, span_name, stream->stream,
                    completion_closure_(impl, options, copy.device), std::move(fallback_executor));
  if (queued.ok()) return CopyHandle(std::move(impl));
  if (copy.direction == Direction::kH2D) {
    LOG(ERROR) << "AsyncCopyManager::submit_h2d failed: device=" << copy.device
               << " dst_ptr=" << copy.dst << " src_ptr=" << copy.src << " bytes=" << copy.bytes
               << " status=" << queued;
  }
  impl->finish(queued, copy.device, /*check=*/false);
  return queued;
}

std::function<void(absl::Status)> AsyncCopyManager::completion_closure_(
    std::shared_ptr<CopyHandle::Impl> impl, const CopyOptions& options, int device) {
  return [this, impl = std::move(impl), on_complete = options.on_complete,
          on_complete_async = options.on_complete_async, device](absl::Status status) {
    if (on_complete) run_user_callback("on_complete", [&] { on_complete(status); });
    impl->finish(status, device, /*check=*/true);
    if (on_complete_async) {
      enqueue_callback_([on_complete_async, status] {
        run_user_callback("on_complete_async", [&] { on_complete_async(status); });
      });
    }
  };
}

absl::Status AsyncCopyManager::enqueue_copy_(const Copy& copy, const std::string& span_name,
                                             cuda::cudaStream_t stream,
                                             std::function<void(absl::Status)> completion,
                                             Executor::KeepAlive fallback_executor) {
  const std::string artifact_id = trace::current_trace_artifact_id();
  const std::string request_id = trace::current_trace_request_id();
  trace::TraceManager& traces = trace::TraceManager::instance();
  const size_t span_id = traces.begin_span(artifact_id, request_id, span_name, stream);
  static constexpr cuda::cudaMemcpyKind kKinds[] = {
      cuda::cudaMemcpyHostToDevice, cuda::cudaMemcpyDeviceToHost, cuda::cudaMemcpyDeviceToDevice};
  absl::Status status = cuda::memcpy_async(copy.dst, copy.src, copy.bytes,
                                           kKinds[static_cast<int>(copy.direction)], stream);
  if (!status.ok()) {
    traces.end_span(artifact_id, request_id, span_id);
    return status;
  }
  int device = -1;
  if (!cuda::get_device(&device).ok()) device = -1;
  arm_completion_(std::make_unique<CopyCompletion>(artifact_id, request_id, span_id,
                                                   std::move(completion), stream, device),
                  std::move(fallback_executor));
  return absl::OkStatus();
}

void AsyncCopyManager::on_stream_done_(cuda::cudaStream_t stream, int cuda_status, void* record) {
  std::unique_ptr<CopyCompletion> completion(static_cast<CopyCompletion*>(record));
  completion->complete(cuda_status == kCudaSuccess
                           ? absl::OkStatus()
                           : absl::InternalError(absl::StrCat(
                                 "GPU copy failed on its stream: CUDA error ", cuda_status)));
}

CopyHandle AsyncCopyManager::pending_for_testing_(const CopyOptions& options, int device,
                                                  void** record) {
  auto impl = std::make_shared<CopyHandle::Impl>();
  *record =
      new CopyCompletion("", "", 0, completion_closure_(impl, options, device), nullptr, device);
  return CopyHandle(std::move(impl));
}

CopyHandle AsyncCopyManager::arm_for_testing_(const CopyOptions& options, cuda::cudaStream_t stream,
                                              Executor::KeepAlive fallback_executor) {
  auto impl = std::make_shared<CopyHandle::Impl>();
  arm_completion_(
      std::make_unique<CopyCompletion>("", "", 0, completion_closure_(impl, options, 0), stream, 0),
      std::move(fallback_executor));
  return CopyHandle(std::move(impl));
}

void AsyncCopyManager::arm_completion_(std::unique_ptr<CopyCompletion> record,
                                       Executor::KeepAlive fallback_executor) {
  // A stream callback, not a host function: its status is the copy's own result. A host
  // function has none, so its callbacks would be told OK for a copy that failed on the device,
  // and a caller that acts on the callback alone would keep bytes the copy never wrote (the
  // replica transfer writes its pinned chunk into the replica when on_complete_async says OK).
  // The record is handed to the callback only once the stream has accepted it.
  CopyCompletion* raw = record.release();
  absl::Status armed =
      cuda::stream_add_callback(raw->stream(), &on_stream_done_, raw, /*flags=*/0);
  if (armed.ok()) return;
  record.reset(raw);
  if (fallback_executor) {
    fallback_executor->add([record = std::shared_ptr<CopyCompletion>(std::move(record))] {
      record->synchronize_and_complete();
    });
    return;
  }
  record->synchronize_and_complete();
}

void AsyncCopyManager::enqueue_callback_(std::function<void()> callback) {
  if (!callback) return;
  Executor::KeepAlive cpu;
  {
    absl::MutexLock lock(&runtime_mu_);
    if (std::shared_ptr<AsyncRuntime> runtime = runtime_.lock()) cpu = runtime->cpu_executor();
  }
  if (!cpu) {
    enqueue_worker_(std::move(callback));
    return;
  }
  defer_on_(std::move(cpu), std::move(callback));
}

void AsyncCopyManager::defer_on_(Executor::KeepAlive cpu, std::function<void()> callback) {
  // Should the executor drop the task (a drain racing with this copy), the callback goes to the
  // manager's own worker instead of being lost: a caller that releases its buffers or answers
  // its client from the callback would otherwise wait for it forever.
  struct Deferred {
    AsyncCopyManager* manager;
    std::function<void()> callback;
    Deferred(AsyncCopyManager* m, std::function<void()> c) : manager(m), callback(std::move(c)) {}
    Deferred(Deferred&& other) noexcept
        : manager(std::exchange(other.manager, nullptr)), callback(std::move(other.callback)) {}
    ~Deferred() {
      if (manager != nullptr && callback) manager->enqueue_worker_(std::move(callback));
    }
    void operator()() {
      manager = nullptr;
      callback();
    }
  };
  cpu->add(Deferred(this, std::move(callback)));
}

void AsyncCopyManager::enqueue_worker_(std::function<void()> callback) {
  absl::MutexLock lock(&queue_mu_);
  if (stopping_) return;
  queue_.push_back(std::move(callback));
  if (!worker_started_) {
    worker_started_ = true;
    worker_ = std::thread([this] { worker_loop_(); });
  }
}

void AsyncCopyManager::worker_loop_() {
  while (true) {
    std::function<void()> callback;
    {
      absl::MutexLock lock(&queue_mu_);
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mu_) {
        return stopping_ || !queue_.empty();
      };
      queue_mu_.Await(absl::Condition(&ready));
      if (queue_.empty()) return;  // stopping, and everything queued has run
      callback = std::move(queue_.front());
      queue_.pop_front();
    }
    callback();
  }
}

}  // namespace marrowgate::common

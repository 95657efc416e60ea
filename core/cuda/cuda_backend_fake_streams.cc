// Streams and events of the simulated GPU backend.
//
// Each stream is a worker thread that runs its queued tasks one at a time in queue order; a copy
// or fill sleeps its simulated transfer time before its bytes move. Events complete when their
// record task runs. Three kinds of lock exist and none is held while another is taken: the
// state's mutex (table lookups and changes only), each stream's mutex (queue bookkeeping only,
// never while a task runs or sleeps) and each event's mutex (its flags and time).

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/fake_cuda_state.h"
#include "glog/logging.h"

namespace marrowgate::cuda {
namespace fake_backend {
namespace {

// Handles are looked up by address value, so a handle is only compared against the tables and
// never dereferenced before a match is found.
uintptr_t key(const void* ptr) { return reinterpret_cast<uintptr_t>(ptr); }

}  // namespace

// How long a copy or fill of this size keeps its stream busy, held between 10 µs and 2 ms. 1 MiB
// takes 1048576 / 12884901888 s, about 81 µs. 0 bytes is raised to 10 µs, and 1 GiB, which would
// take about 83 ms, is cut to 2 ms so that large copies stay quick.
absl::Duration simulated_transfer_time(size_t bytes) {
  constexpr double kBytesPerSecond = 12884901888.0;  // 12 GiB/s
  const absl::Duration d = absl::Seconds(static_cast<double>(bytes) / kBytesPerSecond);
  return std::clamp(d, absl::Microseconds(10), absl::Milliseconds(2));
}

// The worker starts inside the initializer list and may enter run_ before the constructor returns.
// Every member that run_ touches must therefore be declared before worker_, since members are
// initialised in declaration order.
FakeStream::FakeStream(const common::memory::IWaitClock& clock)
    : clock_(clock), worker_([this] { run_(); }) {}

FakeStream::~FakeStream() {
  stop();
  if (worker_.joinable()) worker_.detach();  // only when destroyed on its own worker
}

// Appends one task, to run after `delay` once all earlier tasks have finished. The sequence number
// is taken under the same lock as the push, so queue order and number order agree; synchronize
// relies on that.
absl::Status FakeStream::enqueue(absl::AnyInvocable<void()> fn, absl::Duration delay,
                                 const char* name) {
  absl::MutexLock lock(&mutex_);
  // Reached when another thread destroys the stream after the caller looked it up: the caller's
  // shared_ptr keeps the object alive, but no worker may be left to run the task.
  if (stopped_) return absl::FailedPreconditionError("FakeStream already stopped");
  FakeStreamTask task;
  task.seq = next_seq_++;
  task.fn = std::move(fn);
  task.delay = delay;
  task.name = name;
  queue_.push_back(std::move(task));
  work_ready_.Signal();
  return absl::OkStatus();
}

// The worker's loop. mutex_ is held except while a task sleeps, runs and is cleared, so other
// threads, and the task itself, can queue more work meanwhile. Stopping does not discard work: the
// loop ends only when the queue is empty as well.
void FakeStream::run_() {
  mutex_.Lock();
  for (;;) {
    // The wait is repeated in a loop because a wake-up does not prove there is work; both
    // conditions are read again under the lock.
    while (!stopped_ && queue_.empty()) {
      idle_.SignalAll();
      work_ready_.Wait(&mutex_);
    }
    if (queue_.empty()) break;  // stopped and drained
    FakeStreamTask task = std::move(queue_.front());
    queue_.pop_front();
    mutex_.Unlock();
    if (task.delay > absl::ZeroDuration()) sleep_(task.delay);
    VLOG(3) << "FakeCuda stream executing task '" << task.name << "'";
    if (task.fn) task.fn();
    task.fn = nullptr;  // drop captured references outside the lock
    mutex_.Lock();
    // Published only after the task has run and its captures are gone, so a thread that returns
    // from synchronize finds the effects of the task done and its references released.
    completed_seq_ = task.seq;
    idle_.SignalAll();
  }
  idle_.SignalAll();
  mutex_.Unlock();
}

// Waits on the stream's clock, not on real time directly. The end is fixed once and the remainder
// recomputed on each round, so a wait that returns early does not shorten the delay. Only the
// worker's progress is held up; mutex_ is not held here.
void FakeStream::sleep_(absl::Duration delay) {
  absl::MutexLock lock(&sleep_mutex_);
  const absl::Time end = clock_.now() + delay;
  for (absl::Time now = clock_.now(); now < end; now = clock_.now()) {
    clock_.wait(sleep_end_, sleep_mutex_, end - now);
  }
}

// Blocks until the tasks queued before the call are finished. It must not be called from a task of
// the same stream: that task's own number is completed only after it returns, so the wait would
// never end.
void FakeStream::synchronize() {
  absl::MutexLock lock(&mutex_);
  // The newest number handed out so far. The queue must also be empty, so later work can lengthen
  // the wait: with target 3 and task 4 queued meanwhile, reaching completed_seq_ 3 is not enough
  // while 4 is still in the queue.
  const uint64_t target = next_seq_ - 1;
  while (completed_seq_ < target || !queue_.empty()) idle_.Wait(&mutex_);
}

// Refuses new tasks and lets the worker drain what is queued. Only the call that sets stopped_
// joins the worker; a later or concurrent call returns without waiting for the drain.
void FakeStream::stop() {
  bool set = false;
  {
    absl::MutexLock lock(&mutex_);
    if (!stopped_) {
      stopped_ = true;
      set = true;
      work_ready_.SignalAll();
    }
  }
  // The join comes after the lock is released because the worker needs mutex_ to drain. A thread
  // cannot join itself, so a stop made from one of the stream's own tasks skips the join.
  if (set && worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    worker_.join();
  }
}

// Waits for the newest record made before the call. Taking the number first means that a record
// made during the wait does not prolong it.
absl::Status FakeEvent::wait() {
  uint64_t generation = 0;
  {
    absl::MutexLock lock(&mutex);
    generation = recorded;
  }
  return wait_for(generation);
}

// Waits until record number `generation` has run. Records are numbered from 1, so with done at 3 a
// wait for 2 succeeds at once even if record 4 is still pending. Destruction of the event also
// ends the wait, but completion is tested first and wins when both hold.
absl::Status FakeEvent::wait_for(uint64_t generation) {
  absl::MutexLock lock(&mutex);
  // Generation 0 means the event had no record when the number was taken. There is no number to
  // compare with, so the completed flag decides.
  if (generation == 0) {
    while (!completed && !destroyed) changed.Wait(&mutex);
    if (completed) return absl::OkStatus();
  } else {
    while (done < generation && !destroyed) changed.Wait(&mutex);
    if (done >= generation) return absl::OkStatus();
  }
  return absl::FailedPreconditionError("fake CUDA event destroyed before completion");
}

// Turns a handle into a shared reference, so the stream object outlives a stream_destroy that
// removes it from the table while the caller is still using it. A null handle means the default
// stream.
absl::StatusOr<std::shared_ptr<FakeStream>> resolve_stream(cudaStream_t handle) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  if (handle == nullptr) {
    // Created on first use, under the state's mutex, so two threads racing here get the same
    // stream.
    if (s.default_stream == nullptr) s.default_stream = std::make_shared<FakeStream>();
    return s.default_stream;
  }
  auto it = s.streams.find(key(handle));
  if (it == s.streams.end()) return absl::InvalidArgumentError("invalid fake CUDA stream handle");
  return it->second;
}

// As resolve_stream, but null is an error, since there is no default event.
absl::StatusOr<std::shared_ptr<FakeEvent>> resolve_event(cudaEvent_t handle) {
  if (handle == nullptr) return absl::InvalidArgumentError("invalid fake CUDA event handle");
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.events.find(key(handle));
  if (it == s.events.end()) return absl::InvalidArgumentError("invalid fake CUDA event handle");
  return it->second;
}

// Queues one copy and returns before any byte moves. Only the addresses are captured, so both
// buffers must stay valid, and the source unchanged, until the task has run.
absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cudaStream_t stream) {
  // An empty copy still checks the stream handle but queues nothing, and its pointers may be null.
  if (bytes == 0) return resolve_stream(stream).status();
  if (dst == nullptr || src == nullptr) {
    return absl::InvalidArgumentError("null pointer passed to fake cudaMemcpyAsync");
  }
  auto s = resolve_stream(stream);
  if (!s.ok()) return s.status();
  return (*s)->enqueue([dst, src, bytes] { copy_bytes(dst, src, bytes); },
                       simulated_transfer_time(bytes), "memcpy_async");
}

// Unlike memcpy_async, a fill of 0 bytes still queues a task, which takes the minimum transfer
// time and writes nothing.
absl::Status memset_async(void* ptr, int value, size_t bytes, cudaStream_t stream) {
  if (ptr == nullptr && bytes > 0) {
    return absl::InvalidArgumentError("null pointer passed to fake cudaMemsetAsync");
  }
  auto s = resolve_stream(stream);
  if (!s.ok()) return s.status();
  return (*s)->enqueue(
      [ptr, value, bytes] {
        VLOG(2) << "FakeCuda memset_async executing memset of " << bytes << " bytes";
        // Only the low byte of value counts: 0x1ff fills with 0xff.
        if (bytes > 0) std::memset(ptr, value & 0xff, bytes);
      },
      simulated_transfer_time(bytes), "memset_async");
}

// Holds back later tasks of `stream` by queuing a task that blocks its worker until the event's
// record has run. The calling thread does not wait.
absl::Status stream_wait_event(cudaStream_t stream, cudaEvent_t event) {
  auto s = resolve_stream(stream);
  if (!s.ok()) return s.status();
  auto e = resolve_event(event);
  if (!e.ok()) return e.status();
  // The wait is for the record made before this call, whatever is recorded later.
  uint64_t generation = 0;
  {
    absl::MutexLock lock(&(*e)->mutex);
    generation = (*e)->recorded;
  }
  return (*s)->enqueue(
      [e = *std::move(e), generation] {
        // The captured shared_ptr keeps the event alive if its handle is destroyed meanwhile. In
        // that case the wait fails, which is logged, and the stream goes on with its next task.
        absl::Status st = e->wait_for(generation);
        if (!st.ok()) LOG(WARNING) << "Fake CUDA stream_wait_event wait failed: " << st;
      },
      absl::ZeroDuration(), "stream_wait_event");
}

namespace {

// The failure armed by fail_next_stream_callbacks: how many callbacks it still applies to and the
// status they report.
struct CallbackFaults {
  absl::Mutex mu;
  int count ABSL_GUARDED_BY(mu) = 0;
  int cuda_status ABSL_GUARDED_BY(mu) = 0;
};

CallbackFaults& callback_faults() {
  // Never deleted, so a thread still running at process exit cannot meet a destroyed mutex.
  static auto* faults = new CallbackFaults();
  return *faults;
}

// The status the next armed callback reports: 0, or an injected failure.
int take_callback_status() {
  CallbackFaults& f = callback_faults();
  absl::MutexLock lock(&f.mu);
  if (f.count == 0) return 0;
  --f.count;
  return f.cuda_status;
}

}  // namespace

// Replaces whatever was armed before instead of adding to it; a count of 0 disarms.
void fail_next_stream_callbacks(int count, int cuda_status) {
  CallbackFaults& f = callback_faults();
  absl::MutexLock lock(&f.mu);
  f.count = count;
  f.cuda_status = cuda_status;
}

// Queues the callback behind the stream's earlier work; it runs on the worker thread and gets the
// handle exactly as the caller passed it, null for the default stream.
absl::Status stream_add_callback(cudaStream_t stream, cudaStreamCallback_t callback,
                                 void* user_data) {
  auto s = resolve_stream(stream);
  if (!s.ok()) return s.status();
  // Taken only after the stream resolves, so a call with a bad handle uses up none of the armed
  // failures.
  const int status = take_callback_status();
  return (*s)->enqueue(
      [stream, callback, user_data, status] {
        VLOG(2) << "FakeCuda stream_add_callback running";
        if (callback != nullptr) callback(stream, status, user_data);
      },
      absl::ZeroDuration(), "stream_add_callback");
}

// Like stream_add_callback, but the function receives no status, so armed callback failures do not
// touch it.
absl::Status launch_host_func(cudaStream_t stream, cudaHostFn_t func, void* user_data) {
  auto s = resolve_stream(stream);
  if (!s.ok()) return s.status();
  return (*s)->enqueue(
      [func, user_data] {
        VLOG(2) << "FakeCuda launch_host_func executing";
        if (func != nullptr) func(user_data);
      },
      absl::ZeroDuration(), "launch_host_func");
}

// Numbers a new record of the event and queues a task that marks that number done. The event reads
// as not completed from this call on, not from when the stream reaches the task.
absl::Status event_record(cudaEvent_t event, cudaStream_t stream) {
  auto s = resolve_stream(stream);
  if (!s.ok()) return s.status();
  auto e = resolve_event(event);
  if (!e.ok()) return e.status();
  uint64_t generation = 0;
  {
    absl::MutexLock lock(&(*e)->mutex);
    (*e)->completed = false;
    (*e)->destroyed = false;
    // The number identifies this record to wait_for and to the task below, so that re-recording an
    // event cannot confuse an old completion with the new one.
    generation = ++(*e)->recorded;
  }
  return (*s)->enqueue(
      [e = *std::move(e), generation] {
        absl::MutexLock lock(&e->mutex);
        // One event may be recorded on two streams whose tasks finish in either order; max keeps
        // done from moving back. If record 2 runs before record 1, done stays 2.
        e->done = std::max(e->done, generation);
        // Only the newest record completes the event: when record 1 finishes while 2 is pending,
        // done is 1, recorded is 2 and completed stays false, yet waiters for 1 are still woken.
        e->completed = e->done == e->recorded;
        if (e->completed) e->completion_time = absl::Now();
        e->changed.SignalAll();
      },
      absl::ZeroDuration(), "event_record");
}

}  // namespace fake_backend

namespace {

using fake_backend::FakeCall;
using fake_backend::FakeCudaState;
using fake_backend::FakeEvent;
using fake_backend::FakeStream;
using fake_backend::state;

// Must convert as the key used by resolve_stream and resolve_event does, or handles inserted below
// would not be found there.
uintptr_t key(const void* ptr) { return reinterpret_cast<uintptr_t>(ptr); }

// Makes a stream and registers it under its own address, which is also the handle. The address
// stays unique while the table holds the object. *stream is written only on success.
absl::Status create_stream(cudaStream_t* stream) {
  if (stream == nullptr) return absl::InvalidArgumentError("stream pointer is null");
  // Built before the state's mutex is taken, so the worker thread is not started under that lock.
  auto created = std::make_shared<FakeStream>();
  const auto handle = reinterpret_cast<cudaStream_t>(created.get());
  {
    FakeCudaState& s = state();
    absl::MutexLock lock(&s.mutex);
    if (!s.streams.try_emplace(key(handle), created).second) {
      return absl::InternalError("duplicate fake CUDA stream handle");
    }
  }
  *stream = handle;
  VLOG(2) << "FakeCuda created stream " << static_cast<const void*>(handle);
  return absl::OkStatus();
}

// The same scheme as create_stream: the object's address is the handle, and the table's reference
// keeps it valid until event_destroy.
absl::Status create_event(cudaEvent_t* event) {
  if (event == nullptr) return absl::InvalidArgumentError("event pointer is null");
  auto created = std::make_shared<FakeEvent>();
  const auto handle = reinterpret_cast<cudaEvent_t>(created.get());
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  if (!s.events.try_emplace(key(handle), created).second) {
    return absl::InternalError("duplicate fake CUDA event handle");
  }
  *event = handle;
  return absl::OkStatus();
}

}  // namespace

absl::Status FakeCudaBackend::stream_create(cudaStream_t* stream) { return create_stream(stream); }

// The flags have no effect here. The injected failure is taken first, so a refused call creates no
// stream.
absl::Status FakeCudaBackend::stream_create_with_flags(cudaStream_t* stream, unsigned int flags) {
  MG_RETURN_IF_ERROR(fake_backend::take_call_failure(FakeCall::kStreamCreateWithFlags));
  return create_stream(stream);
}

// Flags and priority are ignored; streams of different priority behave alike.
absl::Status FakeCudaBackend::stream_create_with_priority(cudaStream_t* stream, unsigned int flags,
                                                          int priority) {
  MG_RETURN_IF_ERROR(fake_backend::take_call_failure(FakeCall::kStreamCreateWithPriority));
  return create_stream(stream);
}

// Unregisters the stream, then waits for its queued tasks to finish, unless called from one of
// those tasks.
absl::Status FakeCudaBackend::stream_destroy(cudaStream_t stream) {
  if (stream == nullptr) {
    return absl::InvalidArgumentError("cannot destroy default fake CUDA stream");
  }
  std::shared_ptr<FakeStream> removed;
  {
    FakeCudaState& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.streams.find(key(stream));
    if (it == s.streams.end()) {
      return absl::InvalidArgumentError("unknown fake CUDA stream handle");
    }
    // Out of the table, the handle no longer resolves for new calls, while this reference keeps
    // the stream alive for the drain.
    removed = std::move(it->second);
    s.streams.erase(it);
  }
  // Outside the state's mutex, because stop can wait for tasks and a queued host function may
  // itself call the backend, which takes that mutex.
  removed->stop();
  return fake_backend::take_call_failure(FakeCall::kStreamDestroy);
}

absl::Status FakeCudaBackend::stream_synchronize(cudaStream_t stream) {
  auto s = fake_backend::resolve_stream(stream);
  if (!s.ok()) return s.status();
  (*s)->synchronize();
  // An injected failure is reported after the wait, as the runtime reports the failure of work
  // queued earlier.
  return fake_backend::take_call_failure(FakeCall::kStreamSynchronize);
}

// Waits for the streams of the whole process, whichever device is current. The list is copied
// under the lock and waited on without it, so running tasks can still look up handles; streams
// created after the copy are not waited for.
absl::Status FakeCudaBackend::device_synchronize() {
  std::vector<std::shared_ptr<FakeStream>> all;
  {
    FakeCudaState& s = state();
    absl::MutexLock lock(&s.mutex);
    if (s.default_stream != nullptr) all.push_back(s.default_stream);
    for (const auto& [handle, stream] : s.streams) all.push_back(stream);
  }
  for (const auto& stream : all) stream->synchronize();
  return fake_backend::take_call_failure(FakeCall::kDeviceSynchronize);
}

// The kind is not consulted: device pointers are host addresses, so every direction is the same
// copy. Unlike memcpy_2d_async, no range is checked.
absl::Status FakeCudaBackend::memcpy_async(void* dst, const void* src, size_t bytes,
                                           cudaMemcpyKind kind, cudaStream_t stream) {
  if (absl::Status injected = fake_backend::take_call_failure(FakeCall::kMemcpyAsync);
      !injected.ok()) {
    return injected;
  }
  return fake_backend::memcpy_async(dst, src, bytes, stream);
}

// The rows go in one stream task, like one copy. Device-side spans are checked against the
// simulated allocations up front, so a wrong pitch or height is an error rather than a stray
// write into whatever lies next to the allocation.
absl::Status FakeCudaBackend::memcpy_2d_async(void* dst, size_t dst_pitch, const void* src,
                                              size_t src_pitch, size_t width, size_t height,
                                              cudaMemcpyKind kind, cudaStream_t stream,
                                              std::string_view context) {
  if (absl::Status injected = fake_backend::take_call_failure(FakeCall::kMemcpy2DAsync);
      !injected.ok()) {
    // As the real backend words it: the call site's text first, when it gave one.
    if (context.empty()) return injected;
    // Keeps the injected code and only prefixes the text: context "load" and message "refused"
    // give "load - refused".
    return absl::Status(injected.code(),
                        absl::StrCat(common::av(context), " - ", injected.message()));
  }
  // An empty rectangle validates the stream alone and queues nothing. Returning here also
  // guarantees height is at least 1 below, so height - 1 cannot wrap.
  if (width == 0 || height == 0) return fake_backend::resolve_stream(stream).status();
  if (dst == nullptr || src == nullptr) {
    return absl::InvalidArgumentError("null pointer passed to fake cudaMemcpy2DAsync");
  }
  // With a single row the pitch is never used to step to another row, so it may be smaller than
  // the width.
  if (height > 1 && (dst_pitch < width || src_pitch < width)) {
    return absl::InvalidArgumentError("fake cudaMemcpy2DAsync: pitch below width");
  }
  // Span of each side: (height - 1) pitches and one row, without overflow.
  auto span = [&](size_t pitch) -> absl::StatusOr<size_t> {
    size_t rows = 0, total = 0;
    // The padding after the last row does not count: pitch 256, width 100 and height 4 span 3 *
    // 256 + 100 = 868 bytes, not 1024, so a rectangle ending at the end of its allocation is
    // accepted.
    if (__builtin_mul_overflow(pitch, height - 1, &rows) ||
        __builtin_add_overflow(rows, width, &total)) {
      return absl::InvalidArgumentError("fake cudaMemcpy2DAsync: extent overflows");
    }
    return total;
  };
  absl::StatusOr<size_t> dst_span = span(dst_pitch);
  if (!dst_span.ok()) return dst_span.status();
  absl::StatusOr<size_t> src_span = span(src_pitch);
  if (!src_span.ok()) return src_span.status();
  // Only the sides that `kind` declares to be on a device are checked; host memory is not in the
  // simulated allocations and would be rejected.
  if (kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyHostToDevice) {
    absl::StatusOr<int> d = fake_backend::device_range(dst, *dst_span, "cudaMemcpy2DAsync dst");
    if (!d.ok()) return d.status();
  }
  if (kind == cudaMemcpyDeviceToDevice || kind == cudaMemcpyDeviceToHost) {
    absl::StatusOr<int> d = fake_backend::device_range(src, *src_span, "cudaMemcpy2DAsync src");
    if (!d.ok()) return d.status();
  }
  auto s = fake_backend::resolve_stream(stream);
  if (!s.ok()) return s.status();
  auto* to = static_cast<char*>(dst);
  auto* from = static_cast<const char*>(src);
  // width * height for the transfer time cannot overflow: with several rows the pitch is at least
  // the width, so the product is no larger than the span computed above.
  return (*s)->enqueue(
      [to, from, dst_pitch, src_pitch, width, height] {
        for (size_t r = 0; r < height; ++r) {
          std::memmove(to + r * dst_pitch, from + r * src_pitch, width);
        }
      },
      fake_backend::simulated_transfer_time(width * height), "memcpy_2d_async");
}

// The device ordinals are not consulted, since both pointers are plain host addresses; apart from
// its own failure hook this is an ordinary memcpy_async.
absl::Status FakeCudaBackend::memcpy_peer_async(void* dst, int dst_device, const void* src,
                                                int src_device, size_t bytes, cudaStream_t stream) {
  if (absl::Status injected = fake_backend::take_call_failure(FakeCall::kMemcpyPeerAsync);
      !injected.ok()) {
    return injected;
  }
  return fake_backend::memcpy_async(dst, src, bytes, stream);
}

absl::Status FakeCudaBackend::memset_async(void* ptr, int value, size_t bytes,
                                           cudaStream_t stream) {
  return fake_backend::memset_async(ptr, value, bytes, stream);
}

absl::Status FakeCudaBackend::stream_wait_event(cudaStream_t stream, cudaEvent_t event) {
  return fake_backend::stream_wait_event(stream, event);
}

// The flags are ignored.
absl::Status FakeCudaBackend::stream_add_callback(cudaStream_t stream,
                                                  cudaStreamCallback_t callback, void* user_data,
                                                  unsigned int flags) {
  return fake_backend::stream_add_callback(stream, callback, user_data);
}

absl::Status FakeCudaBackend::launch_host_func(cudaStream_t stream, cudaHostFn_t func,
                                               void* user_data) {
  return fake_backend::launch_host_func(stream, func, user_data);
}

absl::Status FakeCudaBackend::event_create(cudaEvent_t* event) { return create_event(event); }

absl::Status FakeCudaBackend::event_create_with_flags(cudaEvent_t* event, unsigned int flags) {
  return create_event(event);
}

// Unregisters the event and wakes its waiters, who get an error unless the record they wait for is
// done. A record task already queued holds its own reference and still runs.
absl::Status FakeCudaBackend::event_destroy(cudaEvent_t event) {
  if (event == nullptr) return absl::InvalidArgumentError("invalid fake CUDA event handle");
  std::shared_ptr<FakeEvent> removed;
  {
    FakeCudaState& s = state();
    absl::MutexLock lock(&s.mutex);
    auto it = s.events.find(key(event));
    if (it == s.events.end()) return absl::InvalidArgumentError("invalid fake CUDA event handle");
    removed = std::move(it->second);
    s.events.erase(it);
  }
  // Taken after the state's mutex is released, so the two locks are never nested.
  absl::MutexLock lock(&removed->mutex);
  removed->destroyed = true;
  removed->changed.SignalAll();
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::event_record(cudaEvent_t event, cudaStream_t stream) {
  return fake_backend::event_record(event, stream);
}

// Never blocks for the event's work. *ready is written only when the call succeeds.
absl::Status FakeCudaBackend::event_query(cudaEvent_t event, bool* ready) {
  if (ready == nullptr) return absl::InvalidArgumentError("ready pointer is null");
  auto e = fake_backend::resolve_event(event);
  if (!e.ok()) return e.status();
  absl::MutexLock lock(&(*e)->mutex);
  // Possible when event_destroy runs between the lookup above and this lock; such an event may
  // never complete, so polling it reports an error instead of false.
  if ((*e)->destroyed && !(*e)->completed) {
    return absl::FailedPreconditionError("fake CUDA event destroyed before completion");
  }
  *ready = (*e)->completed;
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::event_synchronize(cudaEvent_t event) {
  auto e = fake_backend::resolve_event(event);
  if (!e.ok()) return e.status();
  MG_RETURN_IF_ERROR((*e)->wait());
  // Reported after the wait, as the runtime reports the failure of the work the event follows.
  return fake_backend::take_call_failure(FakeCall::kEventSynchronize);
}

// The time between the completions of two events, in milliseconds: 5 ms and 7.5 ms give 2.5. It is
// negative when end completed first. It does not wait; both events must already be completed.
absl::Status FakeCudaBackend::event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return absl::InvalidArgumentError("ms pointer is null");
  auto s = fake_backend::resolve_event(start);
  if (!s.ok()) return s.status();
  auto e = fake_backend::resolve_event(end);
  if (!e.ok()) return e.status();
  absl::Time start_time;
  {
    absl::MutexLock lock(&(*s)->mutex);
    if (!(*s)->completed) return absl::FailedPreconditionError("start event not completed");
    // Copied out so that the first lock is released before the second is taken. This also lets the
    // same event be passed as start and end, which would otherwise lock one mutex twice.
    start_time = (*s)->completion_time;
  }
  absl::MutexLock lock(&(*e)->mutex);
  if (!(*e)->completed) return absl::FailedPreconditionError("end event not completed");
  *ms = static_cast<float>(absl::ToDoubleMilliseconds((*e)->completion_time - start_time));
  return absl::OkStatus();
}

}  // namespace marrowgate::cuda

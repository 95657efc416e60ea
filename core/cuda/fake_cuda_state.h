#pragma once

// Process-wide state of the simulated GPU backend, shared by its translation units. Not part of
// the backend's interface: only cuda_backend_fake*.cc include it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/wait_clock.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda::fake_backend {

struct FakeAllocation {
  void* base = nullptr;
  size_t size = 0;
  int kind = 0;  // 0 device, 1 host
  int device = 0;
  std::unique_ptr<char[]> host_buffer;
  std::string shm_name;
  bool shareable = false;
};

struct FakeIpcMapping {
  void* address = nullptr;
  size_t size = 0;
  std::string shm_name;
  int fd = -1;
  int device = 0;  // the opening thread's current device
};

struct FakeVmmAllocation {
  std::string shm_name;
  int fd = -1;
  size_t size = 0;
};

struct FakeStreamTask {
  uint64_t seq = 0;
  absl::AnyInvocable<void()> fn;
  absl::Duration delay;  // simulated transfer time; zero for a task that moves no bytes
  const char* name = "";
};

// One simulated stream: a worker thread running queued tasks one at a time in queue order. A task
// with a delay (a copy or fill) first sleeps that long on `clock`, then runs, so its bytes move
// only once its simulated transfer time has passed.
class FakeStream {
 public:
  explicit FakeStream(const common::memory::IWaitClock& clock = common::memory::IWaitClock::real());
  ~FakeStream();  // stops and joins the worker after the queued tasks ran
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  absl::Status enqueue(absl::AnyInvocable<void()> fn, absl::Duration delay, const char* name);
  void synchronize();
  void stop();

 private:
  void run_();
  void sleep_(absl::Duration delay);

  const common::memory::IWaitClock& clock_;
  absl::Mutex mutex_;
  absl::CondVar work_ready_;
  absl::CondVar idle_;
  // The worker's sleeps: their own mutex, so that no sleep holds the stream's; signalled by no
  // one (the clock ends a sleep).
  absl::Mutex sleep_mutex_;
  absl::CondVar sleep_end_;
  std::deque<FakeStreamTask> queue_ ABSL_GUARDED_BY(mutex_);
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
  uint64_t next_seq_ ABSL_GUARDED_BY(mutex_) = 1;
  uint64_t completed_seq_ ABSL_GUARDED_BY(mutex_) = 0;
  std::thread worker_;
};

// An event counts its records, as a GPU event stands for its latest record: it is complete only
// once the latest record has run, and a wait is for the record made before it. With one flag that
// each record task sets, a query would answer complete while a later record's work still runs (a
// buffer reused under a copy still reading it), and a wait queued before a later record would
// wait for that record too, which hangs a pipeline whose later record is itself queued behind
// the waiting stream's work.
class FakeEvent {
 public:
  // Waits for the latest record (for a never-recorded event: until one completes or the event is
  // destroyed).
  absl::Status wait();
  // Waits for record number `generation` (1 the first): a wait queued before a later record is
  // not held back by it. Generation 0 waits as wait() does.
  absl::Status wait_for(uint64_t generation);

  absl::Mutex mutex;
  absl::CondVar changed;
  bool completed ABSL_GUARDED_BY(mutex) = false;  // the latest record has completed
  bool destroyed ABSL_GUARDED_BY(mutex) = false;
  uint64_t recorded ABSL_GUARDED_BY(mutex) = 0;  // records made
  uint64_t done ABSL_GUARDED_BY(mutex) = 0;      // records completed, in stream order
  absl::Time completion_time ABSL_GUARDED_BY(mutex);
};

struct FakeCudaState {
  absl::Mutex mutex;
  absl::flat_hash_map<uintptr_t, FakeAllocation> allocations ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<std::string, void*> ipc_tokens ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<uintptr_t, FakeIpcMapping> ipc_mappings ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<uint64_t, FakeVmmAllocation> vmm_allocations ABSL_GUARDED_BY(mutex);
  uint64_t next_vmm_handle ABSL_GUARDED_BY(mutex) = 1;
  std::shared_ptr<FakeStream> default_stream ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<uintptr_t, std::shared_ptr<FakeStream>> streams ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<uintptr_t, std::shared_ptr<FakeEvent>> events ABSL_GUARDED_BY(mutex);
  size_t used_bytes[4] ABSL_GUARDED_BY(mutex) = {0, 0, 0, 0};
  // Page-locked host ranges by base address, and the injected failures of host_register.
  absl::flat_hash_map<uintptr_t, size_t> host_registrations ABSL_GUARDED_BY(mutex);
  int host_register_failures ABSL_GUARDED_BY(mutex) = 0;
  absl::Status host_register_failure ABSL_GUARDED_BY(mutex);
  std::mt19937 rng ABSL_GUARDED_BY(mutex);
  bool rng_seeded ABSL_GUARDED_BY(mutex) = false;
};

// The injected failure of `call` when a test armed one (see fail_next_calls), else OK. Takes its
// own lock, never the state's: call it before taking s.mutex or with it held.
absl::Status take_call_failure(FakeCall call);

// The one state, created on first use and never destroyed.
FakeCudaState& state();

// 128 lower-case hex digits from the state's generator.
std::string random_hex_string(FakeCudaState& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mutex);
// "/mwfake_" followed by 24 lower-case hex digits.
std::string make_fake_shm_name(FakeCudaState& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mutex);

// Queueing work of the stream and event slots.
absl::StatusOr<std::shared_ptr<FakeStream>> resolve_stream(cudaStream_t handle);
absl::StatusOr<std::shared_ptr<FakeEvent>> resolve_event(cudaEvent_t handle);
absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cudaStream_t stream);
absl::Status memset_async(void* ptr, int value, size_t bytes, cudaStream_t stream);
absl::Status stream_wait_event(cudaStream_t stream, cudaEvent_t event);
absl::Status stream_add_callback(cudaStream_t stream, cudaStreamCallback_t callback,
                                 void* user_data);
absl::Status launch_host_func(cudaStream_t stream, cudaHostFn_t func, void* user_data);
absl::Status event_record(cudaEvent_t event, cudaStream_t stream);

// The host work of a stream's copy, run on the thread that calls it (the stream's worker):
// bytes from src to dst, returning when all are copied.
void copy_bytes(void* dst, const void* src, size_t bytes);

// Simulated transfer time of a copy or fill of bytes: 12 GiB/s, within [10 us, 2 ms].
absl::Duration simulated_transfer_time(size_t bytes);

}  // namespace marrowgate::cuda::fake_backend

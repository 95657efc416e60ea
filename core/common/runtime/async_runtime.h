#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/executor.h"
#include "core/common/timekeeper.h"

namespace marrowgate::common {

// The daemon's pools for deferred work: a CPU pool, a blocking pool, a serial executor that runs
// one task at a time in submission order on the CPU pool, and a timekeeper. Every task handed to
// the executors is counted while queued or running, timed, and recorded in metric instruments of
// the meter "marrowgate.daemon"; drain() waits until nothing is in flight and then stops the
// pools.
//
// Thread-safety: executors and is_shutting_down may be used from any thread; drain and
// destruction from one shutdown thread. Work submitted after a successful drain (through a handle
// taken earlier) is dropped unrun and uncounted; a promise it owned breaks, so its future
// completes with an error. The destructor drains with a 30-second deadline and ends the process
// when that fails.
class AsyncRuntime {
 public:
  struct Options {
    uint64_t cpu_threads = 0;         // 0: the hardware concurrency, at least 1
    uint64_t blocking_threads = 0;    // raised to at least 2
    std::string name = "marrowgate";  // thread-name prefix and `runtime` metric attribute
  };

  AsyncRuntime();
  explicit AsyncRuntime(Options options);
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  // Marks the runtime as shutting down; producers then run work inline or skip it. The
  // executors keep accepting work until a drain completes.
  void begin_shutdown();
  bool is_shutting_down() const;

  // Waits until no task is in flight, then detaches the executors and stops and joins the pools.
  // DeadlineExceeded "AsyncRuntime drain deadline exceeded" when `deadline` passes first; the
  // runtime then keeps running and a later drain may succeed. OK at once after a drain.
  absl::Status drain(absl::Time deadline);

  // New handles on the executors; empty after a successful drain.
  Executor::KeepAlive cpu_executor() const;
  Executor::KeepAlive blocking_executor() const;
  Executor::KeepAlive serial_executor() const;
  // Valid while the runtime lives.
  Timekeeper* timekeeper() const;
  // The number of threads of the CPU pool.
  uint64_t cpu_threads() const;

  // Pool sizes for the given options (`hardware_concurrency` as the machine reports it).
  static uint64_t cpu_thread_count(uint64_t requested, unsigned hardware_concurrency);
  static uint64_t blocking_thread_count(uint64_t requested);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marrowgate::common

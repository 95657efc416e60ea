#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/wait_clock.h"

namespace marrowgate::daemon {

// Kinds of periodic task. The numbers and names are fixed: names appear in logs and in the
// request id ("bg_" + name) of every run.
namespace task_kind {
inline constexpr uint8_t kLockTtl = 0;
inline constexpr uint8_t kVerification = 1;
inline constexpr uint8_t kEviction = 2;
inline constexpr uint8_t kRegionRegistry = 3;
inline constexpr uint8_t kSessionLifecycle = 4;
inline constexpr uint8_t kPersistence = 5;
inline constexpr uint8_t kByteArtifactLeaseKeepalive = 6;
inline constexpr uint8_t kByteArtifactBodyStoreMaintenance = 7;
inline constexpr uint8_t kBindingRetention = 8;
inline constexpr uint8_t kRegistrationTtl = 9;
}  // namespace task_kind

// "LockTTL", "Verification", ..., "BindingRetention", "RegistrationTTL"; "Unknown" for any
// other kind.
std::string_view task_kind_name(uint8_t kind);

// A periodic job of the kernel (the sweeps of its ageing tables): the kernel hands `run` to the
// scheduler inside an entry of the job's kind; `name` names the job.
class IBackgroundTask {
 public:
  virtual ~IBackgroundTask() = default;
  virtual void run() = 0;
  virtual std::string name() const = 0;
};

// Runs the daemon's periodic maintenance on one thread of its own, one task after another, so
// no two tasks ever overlap and a slow task delays the others. Each registration is an entry
// (kind, interval, callable) kept in registration order and never removed; a due entry runs
// once per scan and is next due one interval after that scan (missed runs are not caught up).
// Every run happens inside a fresh request context whose trace request id is "bg_" + the kind's
// name. A task that throws (or an empty callable) is logged at ERROR
// "BackgroundScheduler task threw; kind=<n>" and stays registered.
//
// Thread-safe: schedule, reschedule_kind, request_run_now and stop may be called from any
// thread, also from inside a task; tasks run without the scheduler's mutex. Times are on the
// scheduler's monotonic clock (injected for tests).
class BackgroundScheduler {
 public:
  using Task = std::function<void()>;

  explicit BackgroundScheduler(
      const common::memory::IWaitClock& clock = common::memory::IWaitClock::real())
      : clock_(clock) {}
  ~BackgroundScheduler() { stop(); }
  BackgroundScheduler(const BackgroundScheduler&) = delete;
  BackgroundScheduler& operator=(const BackgroundScheduler&) = delete;

  // Adds an entry first due `interval_ms` from now (at once for 0). Before or after start.
  void schedule(uint8_t kind, int64_t interval_ms, Task task);
  // Starts the thread once; a second start while running does nothing. A start after stop
  // starts a new thread on the same entries.
  void start();
  // Wakes and joins the thread; does nothing when not running. Must not be called from a task.
  void stop();

  // The first entry of `kind` is next due at `at` (its run-now request cleared).
  void reschedule_kind(uint8_t kind, absl::Time at);
  // Every entry of `kind` runs at the next scan.
  void request_run_now(uint8_t kind);

  // Re-arms the first entry of `kind` for a wall-clock `deadline`: due after
  // session_rearm_delay(deadline, now, idle_interval_ms) from now.
  void rearm_for_deadline(uint8_t kind, absl::Time deadline, int64_t idle_interval_ms);

  // Registers a deadline-driven task (interval 0, so it runs at once after start): each run
  // calls `task`, then re-arms the entry for `next_deadline()`. Returns the listener to install
  // on the deadline's owner, which re-arms the entry whenever the earliest deadline changes.
  std::function<void(absl::Time)> schedule_deadline_driven(
      uint8_t kind, Task task, std::function<absl::Time()> next_deadline, int64_t idle_interval_ms);

  bool running() const;
  // The kinds of the entries, in registration order (which is also their order within a scan).
  std::vector<uint8_t> kinds() const;
  const common::memory::IWaitClock& clock() const { return clock_; }

 private:
  struct Entry {
    uint8_t kind;
    int64_t interval_ms;
    Task task;
    absl::Time next_run;
    bool run_now = false;
  };

  void loop_();
  void run_entry_(uint8_t kind, const Task& task);

  const common::memory::IWaitClock& clock_;
  mutable absl::Mutex mu_;
  absl::CondVar cv_;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;  // touched only by start and stop, on the owner's thread
};

// The delay after which a deadline-driven task runs again: `deadline` - `now` in whole
// milliseconds (truncated), at least 1 ms; `idle_interval_ms` for absl::InfiniteFuture().
int64_t session_rearm_delay(absl::Time deadline, absl::Time now, int64_t idle_interval_ms);

}  // namespace marrowgate::daemon

/*
 * Keeps a list of entries that callers edit and one worker thread executes, sharing the list and
 * the running flag under one mutex. Callers only change entries and signal; the worker alone
 * decides what is due and runs it with the mutex released, so a task may call back into the
 * scheduler. Deadline-driven tasks are ordinary entries of interval 0 whose wrapper re-arms them
 * through the same path as outside callers. start raises the running flag before creating the
 * worker, and stop lowers it, wakes the worker and joins.
 */
#include "daemon/state/core/background_scheduler.h"

// The loop: lock, scan the entries (a due entry is marked run and next due one interval after
// this scan), copy the due callables, unlock, run them in entry order, lock again and wait
// until the earliest next run unless one is already due. schedule, reschedule_kind,
// request_run_now and stop notify the loop, which then scans again at once.

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/request_context.h"
#include "core/common/string_view.h"
#include "core/common/trace/trace_ids.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

// Caps one wait, so that with no entries, or only an entry due at infinity, the loop still waits a
// finite time.
constexpr absl::Duration kIdleWake = absl::Seconds(86400);

}  // namespace

std::string_view task_kind_name(uint8_t kind) {
  // Indexed by kind, so the order must match the task_kind constants: 9 gives "RegistrationTTL"
  // and 10 is past the end.
  static constexpr std::string_view kNames[] = {"LockTTL",
                                                "Verification",
                                                "Eviction",
                                                "RegionRegistry",
                                                "SessionLifecycle",
                                                "Persistence",
                                                "ByteArtifactLeaseKeepalive",
                                                "ByteArtifactBodyStoreMaintenance",
                                                "BindingRetention",
                                                "RegistrationTTL"};
  return kind < std::size(kNames) ? kNames[kind] : std::string_view("Unknown");
}

int64_t session_rearm_delay(absl::Time deadline, absl::Time now, int64_t idle_interval_ms) {
  if (deadline == absl::InfiniteFuture()) return idle_interval_ms;
  const int64_t ms = absl::ToInt64Milliseconds(deadline - now);
  // A passed deadline gives zero or less; without the floor of 1 the entry would be due again at
  // every scan while that deadline stands.
  return std::max<int64_t>(ms, 1);
}

void BackgroundScheduler::schedule(uint8_t kind, int64_t interval_ms, Task task) {
  absl::MutexLock lock(&mu_);
  entries_.push_back(Entry{kind, interval_ms, std::move(task),
                           clock_.now() + absl::Milliseconds(interval_ms), false});
  cv_.SignalAll();
}

std::vector<uint8_t> BackgroundScheduler::kinds() const {
  absl::MutexLock lock(&mu_);
  std::vector<uint8_t> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.kind);
  return out;
}

void BackgroundScheduler::start() {
  {
    absl::MutexLock lock(&mu_);
    if (running_) return;
    running_ = true;
  }
  thread_ = std::thread([this] { loop_(); });
}

void BackgroundScheduler::stop() {
  {
    absl::MutexLock lock(&mu_);
    if (!running_) return;
    running_ = false;
    cv_.SignalAll();
  }
  // Joined after the mutex is released, because the loop needs it to see the cleared flag and
  // exit.
  if (thread_.joinable()) thread_.join();
}

bool BackgroundScheduler::running() const {
  absl::MutexLock lock(&mu_);
  return running_;
}

void BackgroundScheduler::reschedule_kind(uint8_t kind, absl::Time at) {
  absl::MutexLock lock(&mu_);
  for (Entry& entry : entries_) {
    if (entry.kind != kind) continue;
    entry.next_run = at;
    // A request left pending would run the entry at the next scan, whatever `at` says.
    entry.run_now = false;
    break;
  }
  cv_.Signal();
}

void BackgroundScheduler::request_run_now(uint8_t kind) {
  absl::MutexLock lock(&mu_);
  for (Entry& entry : entries_) {
    if (entry.kind == kind) entry.run_now = true;
  }
  cv_.Signal();
}

void BackgroundScheduler::rearm_for_deadline(uint8_t kind, absl::Time deadline,
                                             int64_t idle_interval_ms) {
  // The deadline is wall-clock time, so the delay is measured against absl::Now() and only then
  // applied to the scheduler's own clock.
  const int64_t delay_ms = session_rearm_delay(deadline, absl::Now(), idle_interval_ms);
  reschedule_kind(kind, clock_.now() + absl::Milliseconds(delay_ms));
}

std::function<void(absl::Time)> BackgroundScheduler::schedule_deadline_driven(
    uint8_t kind, Task task, std::function<absl::Time()> next_deadline, int64_t idle_interval_ms) {
  schedule(kind, 0,
           [this, kind, task = std::move(task), next_deadline = std::move(next_deadline),
            idle_interval_ms] {
             task();
             // The scan has already set the next run to its own time (interval 0), so this re-arm
             // is what moves the entry into the future.
             rearm_for_deadline(kind, next_deadline(), idle_interval_ms);
           });
  // The listener holds a plain pointer to the scheduler and must not be called after its
  // destruction.
  return [this, kind, idle_interval_ms](absl::Time deadline) {
    rearm_for_deadline(kind, deadline, idle_interval_ms);
  };
}

void BackgroundScheduler::run_entry_(uint8_t kind, const Task& task) {
  // An exception leaving the thread function would terminate the process.
  try {
    const std::string_view name = task_kind_name(kind);
    auto ids = std::make_shared<common::trace::TraceIds>(absl::StrCat("bg_", common::av(name)), "");
    common::RequestContextScopeGuard context(common::trace::make_trace_request_context(name, ids));
    if (!task) throw std::bad_function_call();
    task();
  } catch (...) {
    LOG(ERROR) << "BackgroundScheduler task threw; kind=" << static_cast<int>(kind);
  }
}

void BackgroundScheduler::loop_() {
  absl::MutexLock lock(&mu_);
  while (running_) {
    const absl::Time now = clock_.now();
    absl::Time next_wake = now + kIdleWake;
    std::vector<std::pair<uint8_t, Task>> due;
    for (Entry& entry : entries_) {
      if (entry.run_now || now >= entry.next_run) {
        entry.run_now = false;
        // With interval 500, an entry due at 1000 but scanned at 1700 runs once and is next due at
        // 2200.
        entry.next_run = now + absl::Milliseconds(entry.interval_ms);
        // Copied because a task may call schedule, which can reallocate entries_ during the run.
        due.emplace_back(entry.kind, entry.task);
      }
      next_wake = std::min(next_wake, entry.next_run);
    }
    mu_.Unlock();
    for (const auto& [kind, task] : due) run_entry_(kind, task);
    due.clear();
    mu_.Lock();
    // A stop during the tasks signalled when nobody was waiting; waiting now would delay its join.
    if (!running_) break;
    // An entry changed while the tasks ran is considered by the next scan, so wait only when
    // nothing could have become due meanwhile.
    bool due_now = false;
    const absl::Time after = clock_.now();
    for (const Entry& entry : entries_) {
      if (entry.run_now || after >= entry.next_run) due_now = true;
      next_wake = std::min(next_wake, entry.next_run);
    }
    // next_wake only shrinks, so an entry moved later during the tasks can leave an old, earlier
    // time here; the wait is then skipped and the next scan computes it afresh.
    if (!due_now && after < next_wake) clock_.wait(cv_, mu_, next_wake - after);
  }
}

}  // namespace marrowgate::daemon

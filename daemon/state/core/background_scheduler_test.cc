// The scheduler on a manual clock: a test waits until the loop has gone idle (it began a wait),
// advances the clock and waits for the next idle wait, by which time every run due at the new
// time has happened. Nothing sleeps and nothing depends on real time.
#include "daemon/state/core/background_scheduler.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/request_context.h"
#include "core/common/trace/trace_ids.h"
#include "core/common/trace/trace_manager.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::memory::testing::LogCapture;
using common::memory::testing::ManualWaitClock;

// Records which tasks ran, in order, with the request id each saw.
class RunLog {
 public:
  // The closure runs on the scheduler's thread while the test reads from its own, so writes and
  // reads both lock, and the getters return copies.
  BackgroundScheduler::Task task(std::string name) {
    return [this, name] {
      absl::MutexLock lock(&mu_);
      runs_.push_back(name);
      request_ids_.push_back(common::trace::current_trace_request_id());
      // The context exists only during the run, so both views of the request id are taken here; a
      // missing id object is recorded as an empty text.
      auto ids = common::trace::current_trace_ids();
      carried_.push_back(ids == nullptr ? "" : ids->request_id());
    };
  }
  std::vector<std::string> runs() const {
    absl::MutexLock lock(&mu_);
    return runs_;
  }
  std::vector<std::string> request_ids() const {
    absl::MutexLock lock(&mu_);
    return request_ids_;
  }
  std::vector<std::string> carried() const {
    absl::MutexLock lock(&mu_);
    return carried_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> runs_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> request_ids_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> carried_ ABSL_GUARDED_BY(mu_);
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Waits until the loop has finished its current pass and waits again.
  void settle() { ASSERT_TRUE(clock_.await_waits(clock_.waits() + 1)); }
  void start_and_settle() {
    // Read before the start: read afterwards, the count could already include the new wait, and
    // the test would then await one that never comes.
    const uint64_t before = clock_.waits();
    scheduler_.start();
    ASSERT_TRUE(clock_.await_waits(before + 1));
  }
  void advance(absl::Duration by) {
    const uint64_t before = clock_.waits();
    clock_.advance(by);
    // One new wait is enough, because the loop waits only after the due tasks have returned and
    // nothing more is due.
    ASSERT_TRUE(clock_.await_waits(before + 1));
  }

  // Declared before the scheduler, which keeps a reference to it and uses it until its thread is
  // joined.
  ManualWaitClock clock_;
  BackgroundScheduler scheduler_{clock_};
  // Destroyed before the scheduler, whose tasks point into it, so each test stops the scheduler
  // before it ends.
  RunLog log_;
};

TEST_F(SchedulerTest, EntriesRunAtTheirIntervalsInsideTheirOwnRequestContext) {
  scheduler_.schedule(task_kind::kRegionRegistry, 5000, log_.task("region"));
  scheduler_.schedule(task_kind::kVerification, 500, log_.task("verify"));
  start_and_settle();
  EXPECT_TRUE(log_.runs().empty());

  advance(absl::Milliseconds(499));
  EXPECT_TRUE(log_.runs().empty());
  advance(absl::Milliseconds(1));
  EXPECT_EQ(log_.runs(), std::vector<std::string>({"verify"}));
  // Nine steps of 500 go from 500 to 5000 ms. One jump of 4500 would give a single verify run,
  // since missed runs are dropped.
  for (int i = 0; i < 9; ++i) advance(absl::Milliseconds(500));
  // At 5000 ms both are due; they run in entry order.
  std::vector<std::string> runs = log_.runs();
  // Verify ran at 500, 1000, ..., 5000, ten times, and region once at 5000. Region was registered
  // first, so it takes index 9 and the tenth verify index 10.
  ASSERT_EQ(runs.size(), 11u);
  EXPECT_EQ(runs[9], "region");
  EXPECT_EQ(runs[10], "verify");

  std::vector<std::string> ids = log_.request_ids();
  EXPECT_EQ(ids[0], "bg_Verification");
  EXPECT_EQ(ids[9], "bg_RegionRegistry");
  EXPECT_EQ(log_.carried()[9], "bg_RegionRegistry");
  scheduler_.stop();
}

TEST_F(SchedulerTest, AnEntryAddedWhileWaitingIsSeenAtOnceAndFirstRunsOneIntervalLater) {
  start_and_settle();  // no entries: idle wait
  const uint64_t before = clock_.waits();
  // Only the signal from schedule can end the idle wait here, as the manual clock does not move.
  scheduler_.schedule(task_kind::kRegionRegistry, 5000, log_.task("region"));
  ASSERT_TRUE(clock_.await_waits(before + 1));  // the loop woke and scanned again
  advance(absl::Milliseconds(4999));
  EXPECT_TRUE(log_.runs().empty());
  advance(absl::Milliseconds(1));
  EXPECT_EQ(log_.runs().size(), 1u);
  scheduler_.stop();
}

TEST_F(SchedulerTest, AThrowingTaskIsLoggedAndKeptAndTheNextTaskStillRuns) {
  LogCapture logs;
  // Atomic because the scheduler's thread increments it while the test reads it. The task refers
  // to this local, so the scheduler must be stopped before the test returns.
  std::atomic<int> throws{0};
  scheduler_.schedule(task_kind::kRegionRegistry, 100, [&] {
    ++throws;
    throw std::runtime_error("sweep failed");
  });
  scheduler_.schedule(task_kind::kVerification, 100, log_.task("verify"));
  scheduler_.schedule(9, 100, {});  // an empty callable counts as a throw
  start_and_settle();
  advance(absl::Milliseconds(100));
  EXPECT_EQ(throws.load(), 1);
  // Verify stands after the throwing entry, so its run shows that the exception did not cut the
  // pass short.
  EXPECT_EQ(log_.runs().size(), 1u);
  EXPECT_EQ(logs.count("BackgroundScheduler task threw; kind=3"), 1);
  EXPECT_EQ(logs.count("BackgroundScheduler task threw; kind=9"), 1);
  advance(absl::Milliseconds(100));
  // The next run was set before the task was called, so a throw does not cost the entry its
  // interval.
  EXPECT_EQ(throws.load(), 2);
  EXPECT_EQ(log_.runs().size(), 2u);
  scheduler_.stop();
}

TEST_F(SchedulerTest, RunNowRunsAtOnceAndTheNextRunIsOneIntervalLater) {
  scheduler_.schedule(task_kind::kVerification, 500, log_.task("verify"));
  start_and_settle();
  advance(absl::Milliseconds(200));
  const uint64_t before = clock_.waits();
  scheduler_.request_run_now(task_kind::kVerification);
  ASSERT_TRUE(clock_.await_waits(before + 1));
  EXPECT_EQ(log_.runs().size(), 1u);
  // The requested run at 200 ms moved the next one to 700. This step ends at 699 and passes the
  // original due time of 500 without a run.
  advance(absl::Milliseconds(499));
  EXPECT_EQ(log_.runs().size(), 1u);
  advance(absl::Milliseconds(1));
  EXPECT_EQ(log_.runs().size(), 2u);
  scheduler_.stop();
}

TEST_F(SchedulerTest, UnknownKindsRunUnderTheUnknownName) {
  scheduler_.schedule(200, 100, log_.task("odd"));
  start_and_settle();
  advance(absl::Milliseconds(100));
  // Stops the test before the index below can read an empty vector.
  ASSERT_FALSE(log_.request_ids().empty());
  EXPECT_EQ(log_.request_ids()[0], "bg_Unknown");
  scheduler_.stop();
  EXPECT_EQ(task_kind_name(task_kind::kLockTtl), "LockTTL");
  EXPECT_EQ(task_kind_name(task_kind::kBindingRetention), "BindingRetention");
  EXPECT_EQ(task_kind_name(task_kind::kRegistrationTtl), "RegistrationTTL");
  // The first number past the name table.
  EXPECT_EQ(task_kind_name(10), "Unknown");
}

TEST_F(SchedulerTest, StopAndStartAreIdempotentAndRestartable) {
  scheduler_.stop();  // before start: nothing
  scheduler_.schedule(task_kind::kVerification, 500, log_.task("verify"));
  start_and_settle();
  scheduler_.start();  // already running: nothing
  scheduler_.stop();
  scheduler_.stop();
  EXPECT_FALSE(scheduler_.running());
  // stop has joined the old thread, so the wait counted here is the new thread's. The clock has
  // not moved, and the kept entry is still due at 500 ms.
  start_and_settle();
  advance(absl::Milliseconds(500));
  EXPECT_EQ(log_.runs().size(), 1u);
  scheduler_.stop();
}

TEST_F(SchedulerTest, DeadlineDrivenTaskRunsAtStartThenAtItsDeadlineOrTheIdleInterval) {
  absl::Mutex mu;
  absl::Time next = absl::InfiniteFuture();
  std::function<void(absl::Time)> listener = scheduler_.schedule_deadline_driven(
      task_kind::kSessionLifecycle, log_.task("sessions"),
      [&] {
        // Called on the scheduler's thread after each run of the task, outside the scheduler's
        // mutex.
        absl::MutexLock lock(&mu);
        return next;
      },
      /*idle_interval_ms=*/10000);
  start_and_settle();
  EXPECT_EQ(log_.runs().size(), 1u);  // interval 0: at once
  EXPECT_EQ(log_.request_ids()[0], "bg_SessionLifecycle");
  // The first run found no deadline and re-armed for the idle interval, so the second is due
  // exactly 10000 ms later.
  advance(absl::Milliseconds(9999));
  EXPECT_EQ(log_.runs().size(), 1u);
  advance(absl::Milliseconds(1));
  EXPECT_EQ(log_.runs().size(), 2u);

  // A deadline that is already due re-arms the task 1 ms ahead.
  const uint64_t before = clock_.waits();
  // An infinitely past deadline gives the 1 ms floor whatever absl::Now() returns, which keeps
  // real time out of the result.
  listener(absl::InfinitePast());
  ASSERT_TRUE(clock_.await_waits(before + 1));
  // The signal makes the loop scan, not run: it finds the entry still 1 ms ahead and waits again.
  EXPECT_EQ(log_.runs().size(), 2u);
  advance(absl::Milliseconds(1));
  EXPECT_EQ(log_.runs().size(), 3u);
  scheduler_.stop();
}

TEST(SessionRearmDelayTest, WholeMillisecondsAtLeastOneOrTheIdleInterval) {
  // A fixed time passed in as `now`, so each expected delay is exact: 2999 microseconds truncate
  // to 2 ms, while 999 truncate to 0 and are raised to 1.
  const absl::Time now = absl::FromUnixSeconds(1000);
  struct Case {
    const char* name;
    absl::Time deadline;
    int64_t want;
  };
  const Case cases[] = {
      {"none", absl::InfiniteFuture(), 10000},
      {"passed", now - absl::Seconds(3), 1},
      {"now", now, 1},
      {"under_a_millisecond", now + absl::Microseconds(999), 1},
      {"truncated", now + absl::Microseconds(2999), 2},
      {"later", now + absl::Seconds(7), 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_rearm_delay(c.deadline, now, 10000), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::daemon

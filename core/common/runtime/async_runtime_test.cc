/*
 * Exercises the runtime's cpu, blocking and serial executors from outside: thread counts, drains,
 * work submitted around a drain, and the request context that travels with a task. Tests hand work
 * to an executor, usually through run_on, hold or observe it with notifications, and then compare
 * results and recorded metrics. Several expectations are absolute totals, so they hold only when
 * the recording provider starts a test without records of earlier ones.
 */
#include "core/common/runtime/async_runtime.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/future.h"
#include "core/common/otel/metrics.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/request_context.h"
#include "core/common/thread_pool_executor.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

using otel::testing::attribute_string;
using otel::testing::RecordingMeterProvider;

class AsyncRuntimeTest : public ::testing::Test {
 protected:
  const std::shared_ptr<RecordingMeterProvider> metrics_ =
      otel::testing::process_recording_meter_provider();
};

// Runs `func` on `executor` and returns a future of its result.
template <typename F>
auto run_on(const Executor::KeepAlive& executor, F func) {
  // The source future is already complete, so its Try carries nothing to check; via() decides
  // where func runs. When func itself returns a future, then() unwraps it, which lets the context
  // test chain hops and still get a plain vector.
  return make_future(Unit{}).via(executor).then([func](Try<Unit>) mutable { return func(); });
}

TEST(AsyncRuntimeThreadCountTest, AppliesFloors) {
  struct Case {
    uint64_t requested;
    unsigned hardware;
    uint64_t cpu, blocking;
  };
  // A request of 0 takes the hardware count, and hardware 0 falls back to one thread: {0, 6} gives
  // 6 and {0, 0} gives 1. An explicit request ignores the hardware: {5, 1} gives 5. Blocking
  // threads are raised to at least 2, so a request of 1 gives 1 and 2.
  const Case cases[] = {{0, 0, 1, 2}, {0, 6, 6, 2}, {1, 6, 1, 2},
                        {2, 6, 2, 2}, {3, 0, 3, 3}, {5, 1, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(AsyncRuntime::cpu_thread_count(c.requested, c.hardware), c.cpu);
    EXPECT_EQ(AsyncRuntime::blocking_thread_count(c.requested), c.blocking);
  }
}

TEST_F(AsyncRuntimeTest, DrainPastItsDeadlineFailsThenSucceedsOnceWorkEnds) {
  AsyncRuntime runtime(AsyncRuntime::Options{2, 2, "drainer"});
  absl::Notification started, release;
  Future<Unit> task = run_on(runtime.blocking_executor(), [&] {
    started.Notify();
    release.WaitForNotification();
    return Unit{};
  });
  // From here until release is notified the task occupies a blocking thread, so the next drain is
  // certain to find work in flight.
  started.WaitForNotification();

  absl::Status timed_out = runtime.drain(absl::Now() - absl::Seconds(1));
  EXPECT_EQ(timed_out.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(timed_out.message(), "AsyncRuntime drain deadline exceeded");
  EXPECT_EQ(metrics_->counter_sum("mw_async_runtime_drain_timeouts_total"), 1);
  // A failed drain leaves the runtime working.
  EXPECT_TRUE(runtime.cpu_executor());

  release.Notify();
  ASSERT_TRUE(std::move(task).get().ok());
  EXPECT_TRUE(runtime.drain(absl::InfiniteFuture()).ok());
  EXPECT_TRUE(runtime.drain(absl::InfiniteFuture()).ok());  // at once, recording nothing
  // Of the three drains two are recorded: the one that timed out and the first that succeeded.
  EXPECT_EQ(metrics_->measurements("mw_async_runtime_drain_duration_ms").size(), 2u);
  EXPECT_EQ(metrics_->counter_sum("mw_async_runtime_drain_timeouts_total"), 1);
  auto durations = metrics_->measurements("mw_async_runtime_drain_duration_ms");
  EXPECT_EQ(attribute_string(durations[0].attributes, "runtime"), "drainer");
}

TEST_F(AsyncRuntimeTest, WorkAfterDrainIsDroppedUncountedAndItsFuturesFail) {
  AsyncRuntime runtime;
  Executor::KeepAlive cpu = runtime.cpu_executor();
  Executor::KeepAlive blocking = runtime.blocking_executor();
  Executor::KeepAlive serial = runtime.serial_executor();
  ASSERT_TRUE(runtime.drain(absl::Now()).ok());  // nothing in flight: the past deadline is fine
  EXPECT_FALSE(runtime.cpu_executor());
  EXPECT_FALSE(runtime.blocking_executor());
  EXPECT_FALSE(runtime.serial_executor());

  // The baseline is read after the drain; equality at the end shows that dropped submissions add
  // nothing to the count.
  const double accepted = metrics_->counter_sum("mw_async_runtime_tasks_total");
  std::atomic<int> ran{0};
  // The serial executor drops work by another route: its parent destroys the Runner unrun, and the
  // Runner's destructor then empties the serial queue.
  for (const Executor::KeepAlive* executor : {&cpu, &blocking, &serial}) {
    (*executor)->add([&] { ++ran; });
    Future<Unit> dropped = run_on(*executor, [&] {
      ++ran;
      return Unit{};
    });
    // Destroying the unrun continuation completes the future with kCancelled; otherwise get()
    // would block forever.
    EXPECT_EQ(std::move(dropped).get().status().code(), absl::StatusCode::kCancelled);
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(metrics_->counter_sum("mw_async_runtime_tasks_total"), accepted);
}

// Submitters copy the pool handle and enqueue outside the executor's lock, so a drain and the
// runtime's destruction can race them: each task either runs or is dropped, and the pool a
// submitter holds stays alive until its submission returns (a sanitizer build sees a use after
// free otherwise).
TEST_F(AsyncRuntimeTest, SubmissionsRacingADrainRunOrAreDroppedSafely) {
  for (int round = 0; round < 20; ++round) {
    auto runtime = std::make_unique<AsyncRuntime>(AsyncRuntime::Options{2, 2, "racer"});
    std::vector<Executor::KeepAlive> executors = {runtime->cpu_executor(),
                                                  runtime->blocking_executor()};
    // Holds the submitters back until all four have been created, so that their submissions can
    // overlap the reset below.
    std::atomic<bool> go{false};
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Threads 0 and 2 feed the cpu pool, 1 and 3 the blocking pool. The handles in executors
        // stay usable after the runtime is gone.
        for (int i = 0; i < 200; ++i) executors[t % 2]->add([&] { ++ran; });
      });
    }
    go.store(true);
    runtime.reset();  // drains and destroys the pools while submissions go on
    // The submitters use executors, go and ran by reference, so they must end before this round's
    // locals do.
    for (std::thread& thread : submitters) thread.join();
    // At most 4 * 200 = 800 tasks can run; how many are dropped depends on timing, so there is no
    // lower bound to check.
    EXPECT_LE(ran.load(), 800);
  }
}

TEST_F(AsyncRuntimeTest, ShuttingDownStillRunsWorkAndThrowingTasksAreUncounted) {
  // With one cpu thread configured, both tasks go through the same small pool, so ran firing also
  // shows that the exception did not stop it.
  AsyncRuntime runtime(AsyncRuntime::Options{1, 2, "thrower"});
  runtime.begin_shutdown();
  EXPECT_TRUE(runtime.is_shutting_down());
  absl::Notification ran;
  runtime.cpu_executor()->add([] { throw std::runtime_error("task failure"); });
  runtime.cpu_executor()->add([&] { ran.Notify(); });
  ran.WaitForNotification();
  EXPECT_TRUE(runtime.drain(absl::InfiniteFuture()).ok());
  // The throwing task is included in both figures. The drain above lets the run-time records of
  // both tasks arrive before they are counted.
  EXPECT_EQ(metrics_->counter_sum("mw_async_runtime_tasks_total"), 2);
  EXPECT_EQ(metrics_->measurements("mw_async_runtime_task_runtime_ms").size(), 2u);
}

TEST_F(AsyncRuntimeTest, SerialWorkRunsInOrderAndKeepsTheCpuCountUp) {
  // Four cpu threads leave room for overlap, so the order checked below comes from the serial
  // executor and not from a single-threaded pool.
  AsyncRuntime runtime(AsyncRuntime::Options{4, 2, "serial"});
  Executor::KeepAlive serial = runtime.serial_executor();
  absl::Notification release, first_running;
  // Written without a lock: tasks that run one at a time cannot race on it, and the test reads it
  // only after all futures are done.
  std::vector<int> order;
  std::atomic<bool> overlapped{false};
  std::atomic<int> running{0};
  constexpr int kTasks = 50;
  std::vector<Future<Unit>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(run_on(serial, [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      // Task 0 blocks, so the other 49 stay queued behind it while the gauge and the drain are
      // checked.
      if (i == 0) {
        first_running.Notify();
        release.WaitForNotification();
      }
      order.push_back(i);
      running.fetch_sub(1);
      return Unit{};
    }));
  }
  first_running.WaitForNotification();
  std::vector<RecordingMeterProvider::Measurement> gauge =
      metrics_->collect("mw_async_runtime_inflight_tasks_gauge");
  ASSERT_EQ(gauge.size(), 3u);
  EXPECT_EQ(attribute_string(gauge[0].attributes, "executor"), "cpu");
  EXPECT_EQ(attribute_string(gauge[1].attributes, "executor"), "blocking");
  EXPECT_EQ(attribute_string(gauge[2].attributes, "executor"), "total");
  EXPECT_GT(gauge[0].value, 0);
  EXPECT_EQ(gauge[2].value, gauge[0].value + gauge[1].value);
  // The drain cannot finish while serial work waits.
  EXPECT_EQ(runtime.drain(absl::Now()).code(), absl::StatusCode::kDeadlineExceeded);

  release.Notify();
  for (auto& f : done) ASSERT_TRUE(std::move(f).get().ok());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(runtime.drain(absl::InfiniteFuture()).ok());
}

class Tag final : public RequestData {
 public:
  explicit Tag(std::string value) : value(std::move(value)) {}
  std::string value;
};

// The calling pool thread's name without its running number.
std::string pool_name() {
  // Only trailing digits are stripped: "ctx-cpu12" becomes "ctx-cpu".
  std::string name = current_thread_name();
  while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name;
}

std::string current_tag() {
  RequestContext* context = RequestContext::get();
  if (context == nullptr) return "<none>";
  // The cast is unchecked, so only a Tag may be stored under this key.
  auto* tag = static_cast<Tag*>(context->get_context_data("tag"));
  return tag == nullptr ? "<no tag>" : tag->value;
}

// The default runtime's pool threads carry its name, and every task is recorded with its pool's
// executor set: accepted, queue latency and run time.
TEST_F(AsyncRuntimeTest, DefaultRuntimeNamesItsThreadsAndRecordsEachTaskByPool) {
  AsyncRuntime runtime;
  EXPECT_EQ(*run_on(runtime.cpu_executor(), [] { return pool_name(); }).get(), "marrowgate-cpu");
  EXPECT_EQ(*run_on(runtime.blocking_executor(), [] { return pool_name(); }).get(),
            "marrowgate-blocking");
  ASSERT_TRUE(runtime.drain(absl::InfiniteFuture()).ok());

  for (const char* name : {"mw_async_runtime_tasks_total", "mw_async_runtime_queue_latency_ms",
                           "mw_async_runtime_task_runtime_ms"}) {
    SCOPED_TRACE(name);
    std::vector<RecordingMeterProvider::Measurement> records = metrics_->measurements(name);
    ASSERT_EQ(records.size(), 2u);
    // One record per pool; a task's run time is recorded after its result wakes the caller, so
    // the second task's record may come first.
    std::vector<std::string> executors;
    for (const auto& record : records) {
      executors.push_back(attribute_string(record.attributes, "executor"));
    }
    std::sort(executors.begin(), executors.end());
    EXPECT_EQ(executors, (std::vector<std::string>{"blocking", "cpu"}));
    for (const auto& record : records) {
      EXPECT_EQ(attribute_string(record.attributes, "runtime"), "marrowgate");
      EXPECT_GE(record.value, 0);
    }
  }
  EXPECT_EQ(
      attribute_string(
          metrics_->measurements("mw_async_runtime_drain_duration_ms").at(0).attributes, "runtime"),
      "marrowgate");
}

TEST_F(AsyncRuntimeTest, RequestContextFollowsWorkAcrossExecutorsAndIsRestored) {
  // With a single cpu thread configured, the checks before and after the request share the thread
  // that ran its first hop, so a context left behind there would show up in the last check.
  AsyncRuntime runtime(AsyncRuntime::Options{1, 2, "ctx"});
  // The pool thread carries no context of its own before and after the request's task.
  ASSERT_EQ(*run_on(runtime.cpu_executor(), [] { return current_tag(); }).get(), "<none>");
  {
    // Installs a context for this scope; the next line dereferences get() and needs one to be
    // present.
    RequestContextScopeGuard guard;
    RequestContext::get()->set_context_data("tag", std::make_unique<Tag>("request-1"));
    Executor::KeepAlive blocking = runtime.blocking_executor();
    Executor::KeepAlive serial = runtime.serial_executor();
    // cpu -> blocking -> serial: each hop sees the submitting request's context.
    Future<std::vector<std::string>> seen = run_on(runtime.cpu_executor(), [=] {
      std::vector<std::string> out{current_tag(), pool_name()};
      // Each closure holds its own copy of out and appends to that, hence mutable; no vector is
      // shared between pool threads.
      return run_on(blocking, [=]() mutable {
        out.push_back(current_tag());
        out.push_back(pool_name());
        return run_on(serial, [=]() mutable {
          out.push_back(current_tag());
          return out;
        });
      });
    });
    Try<std::vector<std::string>> result = std::move(seen).get();
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(*result, (std::vector<std::string>{"request-1", "ctx-cpu", "request-1",
                                                 "ctx-blocking", "request-1"}));
  }
  EXPECT_EQ(*run_on(runtime.cpu_executor(), [] { return current_tag(); }).get(), "<none>");
}

}  // namespace
}  // namespace marrowgate::common

/*
 * Exercises the thread pool, futures, request contexts, the serial executor and the bounded queue
 * with real threads. Where the outcome would depend on scheduling, a test parks a worker or a
 * reader on a notification, arranges the state it wants and only then releases it. Results are
 * handed back through locals captured by reference, so a test joins its threads or waits on a
 * future before it reads them.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/future.h"
#include "core/common/mpmc_queue.h"
#include "core/common/testing/eventually.h"
#include "core/common/request_context.h"
#include "core/common/serial_executor.h"
#include "core/common/thread_pool_executor.h"
#include "core/common/timekeeper.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

std::unique_ptr<CpuThreadPoolExecutor> make_pool(size_t threads, uint8_t priorities = 1) {
  return std::make_unique<CpuThreadPoolExecutor>(
      threads, std::make_shared<NamedThreadFactory>("test-pool"), priorities);
}

TEST(CpuThreadPoolExecutorTest, RunsHigherPrioritiesFirstAndNamesThreads) {
  auto pool = make_pool(1, 3);
  absl::Notification release;
  absl::Notification blocked;
  std::string thread_name;
  pool->add([&] {
    thread_name = current_thread_name();
    blocked.Notify();
    release.WaitForNotification();
  });
  // With the only worker held inside its first task, the four tasks below must all be queued
  // before one can run. Without this wait the worker could pick up "lo" before "hi" had been
  // added.
  blocked.WaitForNotification();
  absl::Mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    // The label is captured by copy because the parameter is gone by the time the returned
    // function runs; the mutex and the vector belong to the test and outlive the tasks.
    return [&, what] {
      absl::MutexLock lock(&mu);
      order.push_back(what);
    };
  };
  pool->addWithPriority(record("lo"), Executor::kLoPri);
  pool->addWithPriority(record("mid1"), Executor::kMidPri);
  pool->addWithPriority(record("hi"), Executor::kHiPri);
  // A plain add is expected to rank with kMidPri and to queue behind "mid1", which was added
  // earlier.
  pool->add(record("mid2"));
  release.Notify();
  // The queued tasks have run once join returns, so the name and the order can then be read
  // without the lock.
  pool->join();
  EXPECT_EQ(thread_name, "test-pool0");
  EXPECT_EQ(order, (std::vector<std::string>{"hi", "mid1", "mid2", "lo"}));
}

TEST(CpuThreadPoolExecutorTest, StopDropsQueuedWorkAndItsFuturesFail) {
  auto pool = make_pool(1);
  absl::Notification release, blocked;
  pool->add([&] {
    blocked.Notify();
    release.WaitForNotification();
  });
  blocked.WaitForNotification();
  // The source future is already complete, so its continuation goes straight to the pool's queue,
  // behind the task that holds the only worker.
  Future<int> queued =
      make_future(1).via(Executor::get_keep_alive_token(pool.get())).then([](Try<int> v) {
        return *v + 1;
      });
  // The stop runs on its own thread so that this one can see the queued future complete while the
  // worker is still held. That shows the work was dropped and not run late.
  std::thread stopper([&] { pool->stop(); });
  queued.wait();  // the stop has destroyed the queued work
  release.Notify();
  stopper.join();
  Try<int> result = std::move(queued).get();
  EXPECT_EQ(result.status().code(), absl::StatusCode::kCancelled);

  // Work added after the stop is dropped too, and its future fails instead of hanging.
  Future<int> late =
      make_future(1).via(Executor::get_keep_alive_token(pool.get())).then([](Try<int> v) {
        return *v;
      });
  EXPECT_EQ(std::move(late).get().status().code(), absl::StatusCode::kCancelled);
}

TEST(FutureTest, ThenChainsValuesErrorsAndStatusReturns) {
  struct Case {
    const char* name;
    Try<int> input;
    absl::StatusCode want_code;
    int want_value;
  };
  // The value row runs both steps: 20 * 2 = 40, then 40 + 2 = 42. The negative row passes -1, so
  // the first step returns a status and the second is skipped; the error row skips both.
  const Case cases[] = {
      {"value", 20, absl::StatusCode::kOk, 42},
      {"error_skips_value_step", absl::NotFoundError("x"), absl::StatusCode::kNotFound, 0},
      {"negative_becomes_status", -1, absl::StatusCode::kInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Promise<int> promise;
    Future<int> out = promise.get_future()
                          .then_value([](int v) -> absl::StatusOr<int> {
                            if (v < 0) return absl::InvalidArgumentError("negative");
                            return v * 2;
                          })
                          .then_value([](int v) { return make_future(v + 2); });
    // The whole chain is attached before the promise is fulfilled, so this covers steps that wait
    // for their input rather than ones that find it ready.
    EXPECT_FALSE(out.is_ready());
    promise.set_try(c.input);
    Try<int> result = std::move(out).get();
    EXPECT_EQ(result.status().code(), c.want_code);
    if (result.ok()) {
      EXPECT_EQ(*result, c.want_value);
    }
  }
}

TEST(FutureTest, ThrowingContinuationAndBrokenPromiseBecomeErrors) {
  Future<int> thrown =
      make_future(1).then([](Try<int>) -> int { throw std::runtime_error("boom"); });
  Try<int> result = std::move(thrown).get();
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
  EXPECT_NE(result.status().message().find("boom"), std::string::npos);

  Future<Unit> broken;
  {
    Promise<Unit> promise;
    // The promise goes out of scope unfulfilled at the end of this block, which is what completes
    // the future with an error.
    broken = promise.get_future();
  }
  EXPECT_EQ(std::move(broken).get().status(),
            absl::CancelledError("Broken promise for type name `Unit`"));
  EXPECT_EQ(future_detail::unqualified_type_name("a::(anonymous namespace)::Result"), "Result");
  // Only the qualifiers in front of the type's own name are cut; those inside the template
  // arguments stay.
  EXPECT_EQ(future_detail::unqualified_type_name("a::Holder<b::X, c::Y>"), "Holder<b::X, c::Y>");
  EXPECT_EQ(future_detail::unqualified_type_name("int"), "int");
}

// What a continuation holds is gone by the time its future completes, on an executor as inline:
// whoever waits for the future may count on the work's captures having been released.
TEST(FutureTest, AContinuationsCapturesGoBeforeItsFutureCompletes) {
  auto pool = make_pool(1);
  for (const bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "on_pool" : "inline");
    for (const bool returns_future : {false, true}) {
      SCOPED_TRACE(returns_future ? "returns_future" : "returns_value");
      auto held = std::make_shared<int>(7);
      // The weak pointer watches the captured value without owning it. Once `held` has been moved
      // into the continuation, that capture is the sole owner, so `watch` expires exactly when the
      // capture is destroyed.
      std::weak_ptr<int> watch = held;
      Promise<Unit> promise;
      Future<Unit> source = promise.get_future();
      if (on_pool) source = std::move(source).via(Executor::get_keep_alive_token(pool.get()));
      Future<int> out =
          returns_future
              ? std::move(source).then(
                    [held = std::move(held)](Try<Unit>) { return make_future(*held); })
              : std::move(source).then([held = std::move(held)](Try<Unit>) { return *held; });
      // An inline continuation runs as the future completes: what it sees is what any waiter
      // could see then.
      std::atomic<bool> released_first{false};
      // The empty handle takes the chain off the pool again, so this step runs inline in the
      // on_pool case as well.
      Future<Unit> seen = std::move(out).via(Executor::KeepAlive()).then([&](Try<int> v) {
        EXPECT_EQ(*v, 7);
        released_first = watch.expired();
      });
      // Fulfilled only after the full chain is in place, so `seen` is attached before the
      // continuation under test can run.
      promise.set_value(Unit{});
      ASSERT_TRUE(std::move(seen).get().ok());
      EXPECT_TRUE(released_first.load());
    }
  }
}

TEST(FutureTest, WaitsWithTimeoutAndTimesOutThroughTimekeeper) {
  Promise<int> promise;
  Future<int> pending = promise.get_future();
  // A zero timeout makes both calls polls: wait reports false and leaves the future usable, while
  // get consumes it and yields DeadlineExceeded.
  EXPECT_FALSE(pending.wait(absl::ZeroDuration()));
  EXPECT_EQ(std::move(pending).get(absl::ZeroDuration()).status().code(),
            absl::StatusCode::kDeadlineExceeded);

  ThreadWheelTimekeeper timekeeper;
  // This promise stays alive to the end of the test, so the future can only complete by the
  // timeout and not as a broken promise.
  Promise<int> never;
  Future<int> timed = never.get_future().within(absl::Milliseconds(1), &timekeeper);
  EXPECT_EQ(std::move(timed).get().status().code(), absl::StatusCode::kDeadlineExceeded);

  // An hour is far longer than the test runs, so a value here can't be confused with the outcome
  // of the timer.
  Future<int> in_time = make_future(7).within(absl::Hours(1), &timekeeper);
  EXPECT_EQ(*std::move(in_time).get(), 7);
}

TEST(FutureTest, CollectAllKeepsInputOrderAndErrors) {
  auto pool = make_pool(3);
  std::vector<Promise<int>> promises(3);
  std::vector<Future<int>> futures;
  for (auto& p : promises) futures.push_back(p.get_future());
  // The promises are fulfilled by three workers in no fixed order, starting with index 2. The
  // results must still sit at their input's index, and the error at index 0 must neither fail the
  // collection nor hide the other values.
  Future<std::vector<Try<int>>> all = collect_all(std::move(futures));
  pool->add([&] { promises[2].set_value(2); });
  pool->add([&] { promises[0].set_error(absl::AbortedError("no")); });
  pool->add([&] { promises[1].set_value(1); });
  Try<std::vector<Try<int>>> results = std::move(all).get();
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].status().code(), absl::StatusCode::kAborted);
  EXPECT_EQ(*(*results)[1], 1);
  EXPECT_EQ(*(*results)[2], 2);
  // With no inputs there is nothing whose completion could trigger the result, so it has to be
  // ready at once.
  EXPECT_TRUE(collect_all(std::vector<Future<int>>{}).is_ready());
}

// Request data that records its callbacks. The log is borrowed, so it must outlive the contexts
// that hold the data; the test below declares it first for that reason.
class TaggedData final : public RequestData {
 public:
  TaggedData(std::string tag, std::vector<std::string>* log) : tag_(std::move(tag)), log_(log) {}
  bool has_callback() override { return true; }
  void on_set() override { log_->push_back("set:" + tag_); }
  void on_unset() override { log_->push_back("unset:" + tag_); }
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
  std::vector<std::string>* log_;
};

TEST(RequestContextTest, CallbacksRunOnSwitchAndRestore) {
  std::vector<std::string> log;
  auto outer = std::make_shared<RequestContext>();
  outer->set_context_data("k", std::make_unique<TaggedData>("outer", &log));
  {
    RequestContextScopeGuard outer_guard(outer);
    {
      // Switching to the inner guard's context logs "unset:outer". The data stored next logs
      // "set:inner" and clearing it "unset:inner", so leaving this scope finds no inner data to
      // unset and logs just "set:outer". Leaving the outer guard adds the final "unset:outer".
      RequestContextScopeGuard inner_guard;
      RequestContext::get()->set_context_data("k", std::make_unique<TaggedData>("inner", &log));
      RequestContext::get()->clear_context_data("k");
    }
    EXPECT_EQ(RequestContext::get(), outer.get());
  }
  EXPECT_EQ(RequestContext::get(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"set:outer", "unset:outer", "set:inner", "unset:inner",
                                           "set:outer", "unset:outer"}));
}

TEST(SerialExecutorTest, RunsInOrderOneAtATimeUnderEachTasksContext) {
  auto pool = make_pool(4);
  // Four pool threads sit beneath the serial executor, so tasks could overlap or change order if
  // it did not serialize them.
  Executor::KeepAlive serial = SerialExecutor::create(Executor::get_keep_alive_token(pool.get()));
  constexpr int kTasks = 200;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // A plain vector without a lock: the tasks may append to it only because they run one at a time.
  // `seen` is sized beforehand, so each task writes its own slot.
  std::vector<int> order;
  std::vector<std::shared_ptr<RequestContext>> seen(kTasks);
  std::vector<std::shared_ptr<RequestContext>> given(kTasks);
  Promise<Unit> done;
  Future<Unit> finished = done.get_future();
  for (int i = 0; i < kTasks; ++i) {
    given[i] = std::make_shared<RequestContext>();
    // The context is current only while the task is being added. Finding it again inside the task
    // shows that it travelled with the work.
    RequestContextScopeGuard guard(given[i]);
    serial->add([&, i] {
      // A previous count other than zero means that another task was between its increment and its
      // decrement.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      seen[i] = RequestContext::save_context();
      running.fetch_sub(1);
      if (i == kTasks - 1) done.set_value(Unit{});
    });
  }
  ASSERT_TRUE(std::move(finished).get().ok());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(seen[i], given[i]);
  }
}

TEST(MPMCQueueTest, BoundedWritesAndReadsInOrder) {
  MPMCQueue<int> queue(2);
  int one = 1, two = 2, three = 3;
  EXPECT_TRUE(queue.write(std::move(one)));
  EXPECT_TRUE(queue.write(std::move(two)));
  EXPECT_FALSE(queue.write(std::move(three)));
  // The deadline has already passed, so a full queue makes this return false without waiting.
  EXPECT_FALSE(queue.write_until(std::move(three), absl::Now()));
  std::thread consumer([&] {
    int v = 0;
    queue.blocking_read(v);
    EXPECT_EQ(v, 1);
  });
  // The queue holds 1 and 2 at its capacity of two, so this write can finish only once the
  // consumer has taken 1. That leaves 2 and then 3 for the reads below.
  queue.blocking_write(3);  // waits for the consumer to make room
  consumer.join();
  int v = 0;
  ASSERT_TRUE(queue.read(v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(queue.read_until(v, absl::InfiniteFuture()));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(queue.read(v));
  EXPECT_FALSE(queue.read_until(v, absl::Now()));
}

// An element whose move-assignment (what a read does with it) can be held open.
struct HeldMove {
  int value = 0;
  absl::Notification* entered = nullptr;
  absl::Notification* release = nullptr;
  HeldMove() = default;
  explicit HeldMove(int v, absl::Notification* e = nullptr, absl::Notification* r = nullptr)
      : value(v), entered(e), release(r) {}
  // Move construction never waits and carries the two pointers along, so an element can travel
  // into the queue with its hold still armed.
  HeldMove(HeldMove&&) = default;
  HeldMove& operator=(HeldMove&& other) {
    if (other.release != nullptr) {
      other.entered->Notify();
      other.release->WaitForNotification();
    }
    value = other.value;
    // The pointers are dropped after the move, so a value that has been read out no longer holds
    // up later moves.
    entered = release = nullptr;
    return *this;
  }
};

// Publishers of the runtime event bus must never wait for the dispatcher: a reader still moving an
// element out of its slot holds up neither a writer nor a reader of another slot.
TEST(MPMCQueueTest, AReaderInsideItsSlotHoldsUpNoWriterOrOtherReader) {
  MPMCQueue<HeldMove> queue(4);
  absl::Notification entered, release;
  ASSERT_TRUE(queue.write(HeldMove(1, &entered, &release)));
  HeldMove first;
  std::thread slow_reader([&] { ASSERT_TRUE(queue.read(first)); });
  // From here on the slow reader is known to be inside the move of element 1, with its slot
  // claimed but not yet finished.
  ASSERT_TRUE(entered.WaitForNotificationWithTimeout(absl::Seconds(10)));

  std::atomic<bool> wrote{false};
  HeldMove second;
  std::atomic<bool> read_second{false};
  std::thread other([&] {
    wrote = queue.write(HeldMove(2));
    read_second = queue.read(second);
  });
  // Polling with a limit makes a queue that blocks here fail the expectation instead of hanging.
  // The release afterwards lets both threads finish, so the joins return either way.
  EXPECT_TRUE(testing::eventually([&] { return read_second.load(); }));
  release.Notify();
  slow_reader.join();
  other.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(first.value, 1);
  EXPECT_EQ(second.value, 2);
}

// Many producers and consumers through a small ring (every slot reused thousands of times, the
// blocking forms on both sides): every element arrives once, and each consumer sees each
// producer's elements in the order they were written.
TEST(MPMCQueueTest, ProducersAndConsumersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 20000;
  MPMCQueue<int64_t> queue(8);
  std::vector<std::vector<int64_t>> seen(kConsumers);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      int64_t v = 0;
      // Each consumer claims a ticket before it reads. 4 * 20000 = 80000 tickets match the number
      // of writes, so no consumer is left blocked on an element that never comes.
      while (taken.fetch_add(1) < kProducers * kPerProducer) {
        queue.blocking_read(v);
        seen[c].push_back(v);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The value carries its producer and its position: producer 3 at i = 5 writes 3 * 20000 +
        // 5 = 60005, and 60005 / 20000 gives 3 again.
        const int64_t v = int64_t{p} * kPerProducer + i;
        // Even positions use the blocking write and odd ones spin on the non-blocking write, so
        // both forms contend for the same slots.
        if (i % 2 == 0) {
          queue.blocking_write(v);
        } else {
          while (!queue.write(int64_t{v})) {
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> count(kProducers * kPerProducer, 0);
  for (const std::vector<int64_t>& values : seen) {
    // Starting at -1 lets producer 0's first value, 0, pass the strict comparison. A consumer need
    // not see consecutive values, since the others take some, but each producer's values must
    // rise.
    std::vector<int64_t> last(kProducers, -1);
    for (int64_t v : values) {
      ++count[v];
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
  }
  // A count of 0 would be a lost element and 2 a duplicated one.
  for (int n : count) ASSERT_EQ(n, 1);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace marrowgate::common

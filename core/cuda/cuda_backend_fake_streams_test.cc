#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/fake_cuda_state.h"
#include "core/cuda/testing/fake_backend_counts.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

// Appends its tag to a shared log when the stream runs it.
struct Trace {
  absl::Mutex mu;
  std::vector<std::string> order ABSL_GUARDED_BY(mu);

  void add(const std::string& tag) {
    absl::MutexLock lock(&mu);
    order.push_back(tag);
  }
  std::vector<std::string> get() {
    absl::MutexLock lock(&mu);
    return order;
  }
};

struct Step {
  Trace* trace;
  std::string tag;
  absl::Notification* wait_for = nullptr;  // blocks the stream until notified
  const char* check_bytes = nullptr;       // records what these bytes held at run time
};

void run_step(void* data) {
  auto* step = static_cast<Step*>(data);
  if (step->wait_for != nullptr) step->wait_for->WaitForNotification();
  std::string tag = step->tag;
  if (step->check_bytes != nullptr) tag += "=" + std::string(step->check_bytes, 4);
  step->trace->add(tag);
}

class FakeStreamsTest : public testing::Test {
 protected:
  cudaStream_t new_stream() {
    cudaStream_t s = nullptr;
    EXPECT_TRUE(backend_.stream_create_with_flags(&s, cudaStreamNonBlocking).ok());
    return s;
  }
  cudaEvent_t new_event() {
    cudaEvent_t e = nullptr;
    EXPECT_TRUE(backend_.event_create_with_flags(&e, 0).ok());
    return e;
  }
  FakeCudaBackend backend_;
};

TEST(SimulatedTransferTimeTest, ScalesWithSizeWithinBounds) {
  struct Case {
    size_t bytes;
    absl::Duration want;
  };
  const Case cases[] = {
      {0, absl::Microseconds(10)},
      {1, absl::Microseconds(10)},
      {12884901, absl::Milliseconds(1)},
      {size_t{1} << 30, absl::Milliseconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_LE(absl::AbsDuration(fake_backend::simulated_transfer_time(c.bytes) - c.want),
              absl::Microseconds(1));
  }
}

// A stream on a clock that moves only when the test says: a transfer's host work is a task that
// tells when it ran (and may move the clock on by the time it takes), and whether the stream got
// past a point is seen by an untimed task queued behind it.
class PacedStreamTest : public testing::Test {
 protected:
  // Queues a transfer; the returned notification fires when its host work runs.
  absl::Notification* queue_transfer(absl::Duration transfer,
                                     absl::Duration work = absl::ZeroDuration()) {
    absl::Notification* ran = &markers_.emplace_back();
    EXPECT_TRUE(stream_
                    .enqueue(
                        [this, ran, work] {
                          clock_.advance(work);
                          ran->Notify();
                        },
                        transfer, "transfer")
                    .ok());
    return ran;
  }
  // Queues a marker behind what is queued; the returned notification fires when it runs.
  absl::Notification* queue_marker() {
    absl::Notification* n = &markers_.emplace_back();
    EXPECT_TRUE(stream_.enqueue([n] { n->Notify(); }, absl::ZeroDuration(), "marker").ok());
    return n;
  }
  // The stream has begun its `n`th wait in all and `task` has not run: it is waiting.
  void expect_waiting(uint64_t n, absl::Notification* task) {
    ASSERT_TRUE(clock_.await_waits(n));
    EXPECT_FALSE(task->HasBeenNotified());
  }

  common::memory::testing::ManualWaitClock clock_;
  std::deque<absl::Notification> markers_;
  fake_backend::FakeStream stream_{clock_};  // last: stopped before the rest goes
};

// A transfer sleeps its whole transfer time before its host work runs, whatever that work costs:
// its bytes never move before the time has passed, and the work adds to the time.
TEST(PacedTransferTest, ATransferSleepsItsTimeBeforeItsWork) {
  const absl::Duration transfer = absl::Milliseconds(1);
  for (const absl::Duration work : {absl::Milliseconds(3), absl::Microseconds(250),
                                    absl::ZeroDuration()}) {
    SCOPED_TRACE(absl::FormatDuration(work));
    common::memory::testing::ManualWaitClock clock;
    absl::Notification ran, after;
    {
      fake_backend::FakeStream stream(clock);
      ASSERT_TRUE(stream
                      .enqueue(
                          [&] {
                            clock.advance(work);
                            ran.Notify();
                          },
                          transfer, "transfer")
                      .ok());
      ASSERT_TRUE(stream.enqueue([&] { after.Notify(); }, absl::ZeroDuration(), "marker").ok());
      ASSERT_TRUE(clock.await_waits(1));
      clock.advance(transfer - absl::Nanoseconds(1));
      ASSERT_TRUE(clock.await_waits(2));
      EXPECT_FALSE(ran.HasBeenNotified());
      clock.advance(absl::Nanoseconds(1));
      EXPECT_TRUE(after.WaitForNotificationWithTimeout(absl::Seconds(30)));
      EXPECT_TRUE(ran.HasBeenNotified());
    }
    EXPECT_EQ(clock.waits(), 2u);  // the work's own time made no one wait
  }
}

// Transfers queued together each sleep their whole time when the stream reaches them, however long
// ago they were queued and however late the sleep before them woke; an untimed task sleeps not.
TEST_F(PacedStreamTest, EachTransferSleepsItsWholeTimeWhenItsTurnComes) {
  const absl::Duration ms = absl::Milliseconds(1);
  absl::Notification gate;
  ASSERT_TRUE(
      stream_.enqueue([&] { gate.WaitForNotification(); }, absl::ZeroDuration(), "gate").ok());
  absl::Notification* first = queue_transfer(ms);
  absl::Notification* second = queue_transfer(ms);
  clock_.advance(10 * ms);  // both queued long before the stream reaches them
  gate.Notify();
  expect_waiting(1, first);
  clock_.advance(ms - absl::Nanoseconds(1));
  expect_waiting(2, first);
  clock_.advance(ms / 2 + absl::Nanoseconds(1));  // the sleep wakes half a transfer late
  EXPECT_TRUE(first->WaitForNotificationWithTimeout(absl::Seconds(30)));
  expect_waiting(3, second);  // the second sleeps its whole time from there
  clock_.advance(ms - absl::Nanoseconds(1));
  expect_waiting(4, second);
  clock_.advance(absl::Nanoseconds(1));
  EXPECT_TRUE(second->WaitForNotificationWithTimeout(absl::Seconds(30)));

  // A host task that runs for 5 ms: the transfer behind it sleeps its time after it.
  ASSERT_TRUE(stream_.enqueue([&] { clock_.advance(5 * ms); }, absl::ZeroDuration(), "host").ok());
  absl::Notification* after_host = queue_transfer(ms);
  expect_waiting(5, after_host);
  clock_.advance(ms - absl::Nanoseconds(1));
  expect_waiting(6, after_host);
  clock_.advance(absl::Nanoseconds(1));
  EXPECT_TRUE(after_host->WaitForNotificationWithTimeout(absl::Seconds(30)));
  absl::Notification* marker = queue_marker();
  EXPECT_TRUE(marker->WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(clock_.waits(), 6u);
}

TEST_F(FakeStreamsTest, TasksOfOneStreamRunInQueueOrder) {
  cudaStream_t s = new_stream();
  char src[4] = {'n', 'e', 'w', '!'};
  char dst[4] = {'o', 'l', 'd', '.'};
  Trace trace;
  absl::Notification gate;
  Step first{&trace, "first", &gate};
  Step after_copy{&trace, "after_copy", nullptr, dst};
  ASSERT_TRUE(backend_.launch_host_func(s, run_step, &first).ok());
  ASSERT_TRUE(backend_.memcpy_async(dst, src, 4, cudaMemcpyHostToDevice, s).ok());
  cudaEvent_t e = new_event();
  ASSERT_TRUE(backend_.event_record(e, s).ok());
  ASSERT_TRUE(backend_.launch_host_func(s, run_step, &after_copy).ok());
  // The stream is held at its first task: nothing behind it has run.
  bool ready = true;
  ASSERT_TRUE(backend_.event_query(e, &ready).ok());
  EXPECT_FALSE(ready);
  EXPECT_EQ(std::string(dst, 4), "old.");
  gate.Notify();
  ASSERT_TRUE(backend_.stream_synchronize(s).ok());
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "after_copy=new!"}));
  ASSERT_TRUE(backend_.event_query(e, &ready).ok());
  EXPECT_TRUE(ready);
  ASSERT_TRUE(backend_.event_destroy(e).ok());
  ASSERT_TRUE(backend_.stream_destroy(s).ok());
}

TEST_F(FakeStreamsTest, StreamWaitEventOrdersAcrossStreams) {
  cudaStream_t s1 = new_stream();
  cudaStream_t s2 = new_stream();
  cudaEvent_t e = new_event();
  Trace trace;
  absl::Notification gate;
  Step on_s1{&trace, "s1", &gate};
  Step on_s2{&trace, "s2"};
  ASSERT_TRUE(backend_.launch_host_func(s1, run_step, &on_s1).ok());
  ASSERT_TRUE(backend_.event_record(e, s1).ok());
  ASSERT_TRUE(backend_.stream_wait_event(s2, e).ok());
  ASSERT_TRUE(backend_.launch_host_func(s2, run_step, &on_s2).ok());
  gate.Notify();
  ASSERT_TRUE(backend_.stream_synchronize(s2).ok());
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"s1", "s2"}));

  // An event destroyed while a stream waits for it lets the stream go on.
  cudaEvent_t never = new_event();
  Step late{&trace, "late"};
  ASSERT_TRUE(backend_.stream_wait_event(s2, never).ok());
  ASSERT_TRUE(backend_.launch_host_func(s2, run_step, &late).ok());
  ASSERT_TRUE(backend_.event_destroy(never).ok());
  ASSERT_TRUE(backend_.stream_synchronize(s2).ok());
  EXPECT_EQ(trace.get().back(), "late");

  ASSERT_TRUE(backend_.event_destroy(e).ok());
  ASSERT_TRUE(backend_.stream_destroy(s1).ok());
  ASSERT_TRUE(backend_.stream_destroy(s2).ok());
}

TEST_F(FakeStreamsTest, EventsReportCompletionAndElapsedTime) {
  cudaStream_t s = new_stream();
  cudaEvent_t start = new_event();
  cudaEvent_t end = new_event();
  bool ready = true;
  ASSERT_TRUE(backend_.event_query(start, &ready).ok());
  EXPECT_FALSE(ready);  // never recorded
  float ms = 0;
  EXPECT_EQ(backend_.event_elapsed_time(&ms, start, end).message(), "start event not completed");

  std::vector<char> src(1 << 20, 'x'), dst(1 << 20);
  ASSERT_TRUE(backend_.event_record(start, s).ok());
  ASSERT_TRUE(backend_.memcpy_async(dst.data(), src.data(), src.size(), cudaMemcpyDefault, s).ok());
  EXPECT_EQ(backend_.event_elapsed_time(&ms, start, end).code(),
            absl::StatusCode::kFailedPrecondition);
  ASSERT_TRUE(backend_.event_record(end, s).ok());
  ASSERT_TRUE(backend_.event_synchronize(end).ok());
  ASSERT_TRUE(backend_.event_elapsed_time(&ms, start, end).ok());
  EXPECT_GE(ms, 0.08f);  // at least the copy's simulated transfer time
  EXPECT_EQ(dst[src.size() - 1], 'x');

  EXPECT_EQ(backend_.event_query(start, nullptr).message(), "ready pointer is null");
  EXPECT_EQ(backend_.event_elapsed_time(nullptr, start, end).message(), "ms pointer is null");
  EXPECT_EQ(backend_.event_record(nullptr, s).message(), "invalid fake CUDA event handle");
  ASSERT_TRUE(backend_.event_destroy(start).ok());
  ASSERT_TRUE(backend_.event_destroy(end).ok());
  EXPECT_EQ(backend_.event_destroy(end).message(), "invalid fake CUDA event handle");
  ASSERT_TRUE(backend_.stream_destroy(s).ok());
}

// A stream waits for the record made before its wait: a later record of the same event, not yet
// run, does not hold it back (a pipeline that records one event per chunk relies on it).
TEST_F(FakeStreamsTest, AWaitIsForTheRecordBeforeItNotALaterOne) {
  cudaStream_t waiting = new_stream(), first = new_stream(), later = new_stream();
  cudaEvent_t e = new_event();
  Trace trace;
  absl::Notification open_waiting, open_later;
  Step hold{&trace, "held", &open_waiting};
  Step hold_later{&trace, "later", &open_later};
  ASSERT_TRUE(backend_.launch_host_func(waiting, run_step, &hold).ok());
  ASSERT_TRUE(backend_.event_record(e, first).ok());
  ASSERT_TRUE(backend_.event_synchronize(e).ok());
  ASSERT_TRUE(backend_.stream_wait_event(waiting, e).ok());
  absl::Notification passed;
  ASSERT_TRUE(backend_
                  .launch_host_func(
                      waiting, [](void* n) { static_cast<absl::Notification*>(n)->Notify(); },
                      &passed)
                  .ok());
  ASSERT_TRUE(backend_.launch_host_func(later, run_step, &hold_later).ok());
  ASSERT_TRUE(backend_.event_record(e, later).ok());  // held back behind `later`'s gate
  open_waiting.Notify();
  EXPECT_TRUE(passed.WaitForNotificationWithTimeout(absl::Seconds(10)));
  open_later.Notify();
  ASSERT_TRUE(backend_.event_synchronize(e).ok());
  for (cudaStream_t s : {waiting, first, later}) ASSERT_TRUE(backend_.stream_destroy(s).ok());
  ASSERT_TRUE(backend_.event_destroy(e).ok());
}

// Two streams handing one event back and forth, as a double-buffered pipeline does: `a` records
// e, `b` waits for it and records f, `a` waits for f and records e again. `b`'s wait is for the
// first record; were it for the second, queued behind `a`'s wait for `b`, neither stream would
// ever go on.
TEST_F(FakeStreamsTest, AWaitDoesNotHangOnARecordQueuedBehindItsOwnStream) {
  cudaStream_t a = new_stream(), b = new_stream();
  cudaEvent_t e = new_event(), f = new_event();
  Trace trace;
  absl::Notification open_b;
  Step hold_b{&trace, "b", &open_b};
  ASSERT_TRUE(backend_.launch_host_func(b, run_step, &hold_b).ok());
  ASSERT_TRUE(backend_.event_record(e, a).ok());
  ASSERT_TRUE(backend_.event_synchronize(e).ok());  // the first record has run
  ASSERT_TRUE(backend_.stream_wait_event(b, e).ok());
  ASSERT_TRUE(backend_.event_record(f, b).ok());
  ASSERT_TRUE(backend_.stream_wait_event(a, f).ok());
  ASSERT_TRUE(backend_.event_record(e, a).ok());
  absl::Notification done;
  ASSERT_TRUE(backend_
                  .launch_host_func(
                      a, [](void* n) { static_cast<absl::Notification*>(n)->Notify(); }, &done)
                  .ok());
  open_b.Notify();
  const bool finished = done.WaitForNotificationWithTimeout(absl::Seconds(30));
  EXPECT_TRUE(finished) << "the streams wait for each other";
  ASSERT_TRUE(backend_.event_destroy(e).ok());  // frees a stuck wait, so the streams can go
  ASSERT_TRUE(backend_.event_destroy(f).ok());
  for (cudaStream_t s : {a, b}) ASSERT_TRUE(backend_.stream_destroy(s).ok());
}

// A synchronize on an event never recorded waits; destroying the event ends the wait with a
// failure. The destroy comes once the waiter holds the event, so it always finds it waiting.
TEST_F(FakeStreamsTest, EventSynchronizeFailsWhenTheEventIsDestroyedWhileItWaits) {
  cudaEvent_t e = new_event();
  absl::Status waited;
  std::thread waiter([&] { waited = backend_.event_synchronize(e); });
  ASSERT_TRUE(common::testing::eventually([&] { return fake_backend::event_users(e) == 1; }));
  ASSERT_TRUE(backend_.event_destroy(e).ok());
  waiter.join();
  EXPECT_EQ(waited.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(waited.message(), "fake CUDA event destroyed before completion");
}

// The elapsed time needs both records to have run: the start's is checked first, then the end's.
TEST_F(FakeStreamsTest, ElapsedTimeRefusesAnEndEventNotYetCompleted) {
  cudaStream_t s = new_stream();
  cudaEvent_t start = new_event(), end = new_event();
  ASSERT_TRUE(backend_.event_record(start, s).ok());
  ASSERT_TRUE(backend_.event_synchronize(start).ok());
  Trace trace;
  absl::Notification open_gate;
  Step gate{&trace, "gate", &open_gate};
  ASSERT_TRUE(backend_.launch_host_func(s, run_step, &gate).ok());
  ASSERT_TRUE(backend_.event_record(end, s).ok());  // held behind the gate
  float ms = -1;
  const absl::Status refused = backend_.event_elapsed_time(&ms, start, end);
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.message(), "end event not completed");
  EXPECT_EQ(ms, -1);
  open_gate.Notify();
  ASSERT_TRUE(backend_.event_synchronize(end).ok());
  EXPECT_TRUE(backend_.event_elapsed_time(&ms, start, end).ok());
  EXPECT_GE(ms, 0);
  ASSERT_TRUE(backend_.stream_destroy(s).ok());
  ASSERT_TRUE(backend_.event_destroy(start).ok());
  ASSERT_TRUE(backend_.event_destroy(end).ok());
}

TEST_F(FakeStreamsTest, DestroyRunsQueuedWorkThenForgetsTheHandle) {
  EXPECT_EQ(backend_.stream_destroy(nullptr).message(), "cannot destroy default fake CUDA stream");
  cudaStream_t s = new_stream();
  Trace trace;
  Step step{&trace, "queued"};
  ASSERT_TRUE(backend_.launch_host_func(s, run_step, &step).ok());
  ASSERT_TRUE(backend_.stream_destroy(s).ok());
  EXPECT_EQ(trace.get(), std::vector<std::string>{"queued"});

  char buf[4];
  const absl::Status after[] = {
      backend_.stream_synchronize(s),
      backend_.memcpy_async(buf, buf, 0, cudaMemcpyDefault, s),
      backend_.memset_async(buf, 0, 4, s),
      backend_.launch_host_func(s, run_step, &step),
  };
  for (const absl::Status& st : after) EXPECT_EQ(st.message(), "invalid fake CUDA stream handle");
  EXPECT_EQ(backend_.stream_destroy(s).message(), "unknown fake CUDA stream handle");
  EXPECT_EQ(backend_.stream_create(nullptr).message(), "stream pointer is null");
  EXPECT_EQ(backend_.event_create(nullptr).message(), "event pointer is null");
}

TEST_F(FakeStreamsTest, AsyncArgumentChecksPrecedeTheStreamLookup) {
  auto bogus = reinterpret_cast<cudaStream_t>(0x1234);
  char buf[4] = {};
  EXPECT_EQ(backend_.memcpy_async(nullptr, buf, 4, cudaMemcpyDefault, bogus).message(),
            "null pointer passed to fake cudaMemcpyAsync");
  EXPECT_EQ(backend_.memset_async(nullptr, 0, 4, bogus).message(),
            "null pointer passed to fake cudaMemsetAsync");
  EXPECT_EQ(backend_.memcpy_async(buf, buf, 0, cudaMemcpyDefault, bogus).message(),
            "invalid fake CUDA stream handle");
  // Zero bytes on the default stream queues nothing; a zero-byte fill through null is harmless.
  EXPECT_TRUE(backend_.memcpy_async(buf, buf, 0, cudaMemcpyDefault, nullptr).ok());
  EXPECT_TRUE(backend_.memset_async(nullptr, 0, 0, nullptr).ok());
  ASSERT_TRUE(backend_.memset_async(buf, 0x41, 4, nullptr).ok());
  ASSERT_TRUE(backend_.device_synchronize().ok());
  EXPECT_EQ(std::string(buf, 4), "AAAA");
}

void record_callback(cudaStream_t stream, int status, void* user_data) {
  auto* seen = static_cast<std::pair<cudaStream_t, int>*>(user_data);
  *seen = {stream, status};
}

TEST_F(FakeStreamsTest, CallbackOnTheDefaultStreamGetsHandleZero) {
  std::pair<cudaStream_t, int> seen{reinterpret_cast<cudaStream_t>(1), -1};
  ASSERT_TRUE(backend_.stream_add_callback(nullptr, record_callback, &seen, 0).ok());
  ASSERT_TRUE(backend_.stream_synchronize(nullptr).ok());
  EXPECT_EQ(seen.first, nullptr);
  EXPECT_EQ(seen.second, 0);
}

// The pages of a mapping opened from an IPC handle that this process has mapped in, read from
// /proc/self/pagemap: present (bit 63), or a swap entry in the page's place (bit 62). The second
// is what a mapped page shows while the kernel migrates it, and a loaded host compacts memory all
// the time: the entry stands until the move ends. A page never touched shows neither.
size_t mapped_pages(const void* base, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return SIZE_MAX;
  size_t mapped = 0;
  const uintptr_t first = reinterpret_cast<uintptr_t>(base) / page;
  for (size_t i = 0; i < bytes / page; ++i) {
    uint64_t entry = 0;
    if (pread(fd, &entry, sizeof(entry), static_cast<off_t>((first + i) * sizeof(entry))) !=
        static_cast<ssize_t>(sizeof(entry))) {
      mapped = SIZE_MAX;
      break;
    }
    mapped += ((entry >> 63) | (entry >> 62)) & 1;
  }
  close(fd);
  return mapped;
}

// A copy into memory opened from another allocation's IPC handle lands, and maps in the pages it
// writes only: the rest of a large allocation stays unmapped in the opener. One case starts and
// ends inside a page.
TEST_F(FakeStreamsTest, ACopyIntoAnIpcMappingMapsInOnlyTheRangeItWrites) {
  constexpr size_t kAllocation = 16 << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    size_t at, bytes;
  };
  const Case cases[] = {
      {1 << 20, 64 << 10},
      {1 << 20, 4 << 20},
      {(6 << 20) + 100, (3 << 20) + 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    void* device = nullptr;
    ASSERT_TRUE(backend_.malloc(&device, kAllocation).ok());
    cudaIpcMemHandle_t handle;
    ASSERT_TRUE(backend_.get_ipc_mem_handle(&handle, device).ok());
    void* opened = nullptr;
    ASSERT_TRUE(backend_.open_ipc_mem_handle(&opened, 1, handle).ok());
    EXPECT_EQ(mapped_pages(opened, kAllocation), 0u);
    const size_t first = c.at / page, end = (c.at + c.bytes + page - 1) / page;
    // Reclaim would unmap shared pages on a host with swap: the written range's pages stay once
    // the copy maps them in. Best effort: a RLIMIT_MEMLOCK too small leaves them unlocked.
    static_cast<void>(
        mlock2(static_cast<char*>(opened) + first * page, (end - first) * page, MLOCK_ONFAULT));

    std::string bytes(c.bytes, '\0');
    for (size_t i = 0; i < c.bytes; ++i) bytes[i] = static_cast<char>(i * 7 + 3 + (i >> 12));
    cudaStream_t s = new_stream();
    ASSERT_TRUE(backend_.memcpy_async(static_cast<char*>(opened) + c.at, bytes.data(), c.bytes,
                                      cudaMemcpyHostToDevice, s)
                    .ok());
    ASSERT_TRUE(backend_.stream_synchronize(s).ok());
    const char* written = static_cast<const char*>(device);
    EXPECT_EQ(std::memcmp(written + c.at, bytes.data(), c.bytes), 0);
    EXPECT_EQ(std::count(written, written + c.at, '\0'), static_cast<ptrdiff_t>(c.at));
    EXPECT_EQ(std::count(written + c.at + c.bytes, written + kAllocation, '\0'),
              static_cast<ptrdiff_t>(kAllocation - c.at - c.bytes));
    // The checks above read through the exporter's mapping, not the opened one.
    EXPECT_EQ(mapped_pages(opened, kAllocation), end - first);
    EXPECT_EQ(mapped_pages(static_cast<char*>(opened) + first * page, (end - first) * page),
              end - first);

    ASSERT_TRUE(backend_.stream_destroy(s).ok());
    ASSERT_TRUE(backend_.close_ipc_mem_handle(opened).ok());
    // Closed means unmapped.
    std::vector<unsigned char> resident(kAllocation / page);
    EXPECT_EQ(mincore(opened, kAllocation, resident.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(std::memcmp(written + c.at, bytes.data(), c.bytes), 0);
    ASSERT_TRUE(backend_.free(device).ok());
  }
}

// A large copy between ordinary host buffers, neither aligned, lands whole and nowhere else.
TEST_F(FakeStreamsTest, ALargeUnalignedCopyLandsWhole) {
  constexpr size_t kBytes = (5 << 20) + 77;
  std::vector<char> src(kBytes + 3), dst(kBytes + 10, '#');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 13 + (i >> 9));
  cudaStream_t s = new_stream();
  ASSERT_TRUE(
      backend_.memcpy_async(dst.data() + 5, src.data() + 3, kBytes, cudaMemcpyDefault, s).ok());
  ASSERT_TRUE(backend_.stream_synchronize(s).ok());
  EXPECT_EQ(std::memcmp(dst.data() + 5, src.data() + 3, kBytes), 0);
  EXPECT_EQ(std::string(dst.data(), 5), "#####");
  EXPECT_EQ(std::string(dst.data() + 5 + kBytes, 5), "#####");
  ASSERT_TRUE(backend_.stream_destroy(s).ok());
}

// The number of threads of this process, from /proc/self/status.
int thread_count() {
  const int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  std::string text(8192, '\0');
  const ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n <= 0) return -1;
  text.resize(static_cast<size_t>(n));
  const size_t at = text.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 9);
}

// The backend's only threads are the streams' workers: a large copy into an IPC mapping runs on
// its stream's worker alone, and closing the mapping unmaps it on the caller's thread.
TEST_F(FakeStreamsTest, CopiesAndClosesStartNoThreadsBeyondTheStreamsWorkers) {
  constexpr size_t kBytes = 8 << 20;
  void* device = nullptr;
  ASSERT_TRUE(backend_.malloc(&device, kBytes).ok());
  cudaIpcMemHandle_t handle;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&handle, device).ok());
  void* opened = nullptr;
  ASSERT_TRUE(backend_.open_ipc_mem_handle(&opened, 1, handle).ok());
  cudaStream_t s = new_stream();
  const int threads = thread_count();
  ASSERT_GT(threads, 0);

  std::vector<char> src(kBytes, 'q');
  ASSERT_TRUE(backend_.memcpy_async(opened, src.data(), kBytes, cudaMemcpyHostToDevice, s).ok());
  ASSERT_TRUE(backend_.stream_synchronize(s).ok());
  EXPECT_EQ(static_cast<const char*>(device)[kBytes - 1], 'q');
  ASSERT_TRUE(backend_.close_ipc_mem_handle(opened).ok());
  EXPECT_EQ(thread_count(), threads);

  ASSERT_TRUE(backend_.stream_destroy(s).ok());
  ASSERT_TRUE(backend_.free(device).ok());
}

}  // namespace
}  // namespace marrowgate::cuda

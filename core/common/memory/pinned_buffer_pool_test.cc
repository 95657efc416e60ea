/*
 * Tests the pinned buffer pool against a fake GPU backend, which records host registrations and
 * can be told to fail the next ones. Tests in which a wait has to run out put the pool on a
 * simulated clock and check the time that passed on it. The usual path is to build a small pool,
 * take or return slices, then compare the return value with the counters and the captured log
 * text, because the kinds of refusal differ in these. The backend is driven through free
 * functions, so an armed failure has to be used up by the test that armed it.
 */
#include "core/common/memory/pinned_buffer_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/memory/testing/simulated_wait_clock.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common::memory {
namespace {

using ::marrowgate::common::memory::testing::LogCapture;
using ::marrowgate::common::memory::testing::SimulatedWaitClock;
using ::marrowgate::cuda::fake_backend::fail_next_host_registers;
using ::marrowgate::cuda::fake_backend::host_registration;
using ::marrowgate::cuda::fake_backend::host_registration_count;
using ::std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A slice is 4096 bytes: the timeout test below expects the literal text requested_bytes=4096 for
// a one-slice request, so the two must change together.
constexpr size_t kSlice = testing::kTestSlice;

// The slice size is rounded first and the pool size then follows the aligned slice. For
// total_not_multiple, 10 MiB in 3 MiB slices needs ceil(10 / 3) = 4 slices, which makes 12 MiB.
// For chunk_not_aligned, 1000 becomes 1024, and 16384 / 1024 = 16 leaves no remainder, so the
// total stays as requested.
TEST(PinnedBufferPoolTest, RoundsSliceAndPoolSizesUp) {
  struct Case {
    const char* name;
    size_t total, chunk;
    size_t want_chunk, want_slices;
    const char* want_warning;  // null: no warning at all
  };
  const Case cases[] = {
      {"exact", 4 * kSlice, kSlice, kSlice, 4, nullptr},
      {"total_not_multiple", 10 << 20, 3 << 20, 3 << 20, 4,
       "PinnedBufferPool: total_size 10485760 is not a multiple of aligned chunk_size 3145728, "
       "actual pool size will be 12582912"},
      {"chunk_not_aligned", 16 * 1024, 1000, 1024, 16,
       "PinnedBufferPool: chunk_size 1000 is not aligned to 512 bytes, rounding up to 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before create, since the rounding warnings are written during
    // construction.
    LogCapture log;
    auto pool = PinnedBufferPool::create(c.total, c.chunk);
    ASSERT_TRUE(pool.ok()) << pool.status();
    EXPECT_EQ((*pool)->chunk_size(), c.want_chunk);
    EXPECT_EQ((*pool)->total_slices(), c.want_slices);
    EXPECT_EQ((*pool)->free_bytes(), c.want_slices * c.want_chunk);
    ASSERT_EQ((*pool)->regions().size(), 1u);
    EXPECT_EQ((*pool)->regions()[0].length, c.want_slices * c.want_chunk);
    // The slab starts on a 4096-byte boundary. With a slice size that is a multiple of 512, base +
    // i * chunk_size is then 512-byte aligned for every slice, as direct I/O needs.
    EXPECT_EQ(reinterpret_cast<uintptr_t>((*pool)->regions()[0].base) % 4096, 0u);
    // The colon belongs to the match: it follows the bare prefix that an unnamed pool puts on its
    // messages.
    if (c.want_warning == nullptr) {
      EXPECT_THAT(log.text(), Not(HasSubstr("PinnedBufferPool:")));
    } else {
      EXPECT_THAT(log.text(), HasSubstr(c.want_warning));
    }
  }
}

// Requests are rounded up to whole slices: kSlice + 1 = 4097 bytes takes two slices and leaves 8 -
// 2 = 6 free.
TEST(PinnedBufferPoolTest, AllocateHandsOutWholeDistinctSlices) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t want_slices;
  };
  const Case cases[] = {
      {"one_byte", 1, 1},
      {"one_slice", kSlice, 1},
      {"slice_plus_one", kSlice + 1, 2},
      {"whole_pool", 8 * kSlice, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = testing::make_test_pool(8);
    std::vector<void*> out = {nullptr};  // stale content is replaced
    ASSERT_EQ(pool->allocate(c.bytes, &out, milliseconds(0), "test"), 0);
    ASSERT_EQ(out.size(), c.want_slices);
    EXPECT_EQ(pool->in_use_slices(), c.want_slices);
    EXPECT_EQ(pool->free_slices(), 8 - c.want_slices);
    const PinnedBufferPool::Region slab = pool->regions()[0];
    // A set drops duplicates, so equal sizes prove that no slice was handed out twice in one call.
    std::set<void*> distinct(out.begin(), out.end());
    EXPECT_EQ(distinct.size(), out.size());
    for (void* p : out) {
      // The pointer difference is signed, so an address below the slab gives a negative offset and
      // fails the first check. The modulo check then catches a pointer into the middle of a slice.
      const auto offset = static_cast<uint8_t*>(p) - static_cast<uint8_t*>(slab.base);
      EXPECT_GE(offset, 0);
      EXPECT_LT(static_cast<size_t>(offset), slab.length);
      EXPECT_EQ(static_cast<size_t>(offset) % kSlice, 0u);
    }
    EXPECT_EQ(pool->deallocate(out), 0);
    EXPECT_EQ(pool->free_slices(), 8u);
  }
}

// A pool of four slices on a simulated clock with three of them held.
struct OneSliceFree {
  // EXPECT_EQ is used because the fatal ASSERT macros of gtest need a function returning void,
  // which a constructor is not.
  OneSliceFree() {
    PinnedBufferPool::Options options;
    options.clock = &clock;
    pool = testing::make_test_pool(4, options);
    EXPECT_EQ(pool->allocate(3 * kSlice, &held, milliseconds(0)), 0);
  }
  // The pool works with a plain pointer to this clock. Members are destroyed in reverse order, so
  // declaring the clock first lets it outlive the fixture's reference to the pool.
  SimulatedWaitClock clock;
  std::shared_ptr<PinnedBufferPool> pool;
  std::vector<void*> held;
};

// Without waiting the pool refuses at once with the number of missing slices and counts only
// budget_exhausted.
TEST(PinnedBufferPoolTest, RefusesShortRequestsAtOnceWithTheMissingCount) {
  struct Case {
    const char* name;
    size_t bytes;
    milliseconds timeout;
    int want;
  };
  // The result is need - free with one slice free: 2 - 1 = 1, 3 - 1 = 2 and 5 - 1 = 4. With a
  // 64-bit size_t, SIZE_MAX bytes need 2^52 slices, more than an int can hold, so the result is
  // capped at INT_MAX. The case also guards the rounding: adding kSlice - 1 before dividing would
  // wrap around and yield 0 slices.
  const Case cases[] = {
      {"short_by_one_no_timeout", 2 * kSlice, milliseconds(0), 1},
      {"short_negative_timeout", 3 * kSlice, milliseconds(-5), 2},
      {"larger_than_pool", 5 * kSlice, milliseconds(0), 4},
      {"count_beyond_int", SIZE_MAX, milliseconds(0), INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneSliceFree fx;
    SimulatedWaitClock& clock = fx.clock;
    std::shared_ptr<PinnedBufferPool>& pool = fx.pool;
    LogCapture log;
    // The clock's address serves only as a recognisable marker. Finding it still there afterwards
    // shows that the failed call neither cleared nor extended the vector.
    std::vector<void*> out = {&clock};
    EXPECT_EQ(pool->allocate(c.bytes, &out, c.timeout), c.want);
    EXPECT_EQ(out, std::vector<void*>{&clock});
    EXPECT_EQ(pool->budget_exhausted(), 1u);
    EXPECT_EQ(pool->acquire_timeouts(), 0u);
    EXPECT_EQ(pool->waiters(), 0u);
    EXPECT_EQ(pool->free_slices(), 1u);
    // No simulated time has passed, so a negative timeout behaves like zero and does not start a
    // wait.
    EXPECT_EQ(clock.elapsed(), absl::ZeroDuration());
    EXPECT_THAT(log.text(), HasSubstr("PinnedBufferPool out of memory: "
                                      "request_context=<unspecified> requested_bytes="));
  }
}

// A request for more slices than the pool holds is not refused early: with a timeout it waits
// it out like any other short request, then fails with the missing count.
TEST(PinnedBufferPoolTest, ARequestLargerThanThePoolWaitsOutItsTimeout) {
  struct Case {
    const char* name;
    size_t bytes;
    int want;
  };
  const Case cases[] = {
      {"larger_than_pool", 5 * kSlice, 4},
      {"count_beyond_int", SIZE_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneSliceFree fx;
    SimulatedWaitClock& clock = fx.clock;
    std::shared_ptr<PinnedBufferPool>& pool = fx.pool;
    LogCapture log;
    std::vector<void*> out = {&clock};
    EXPECT_EQ(pool->allocate(c.bytes, &out, milliseconds(60000), "big"), c.want);
    EXPECT_EQ(out, std::vector<void*>{&clock});
    EXPECT_EQ(clock.elapsed(), absl::Seconds(60));
    EXPECT_EQ(pool->acquire_timeouts(), 1u);
    EXPECT_EQ(pool->budget_exhausted(), 1u);
    EXPECT_EQ(pool->waiters(), 0u);
    EXPECT_EQ(pool->free_slices(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("PinnedBufferPool allocate timed out: request_context=big "
                                      "waited_ms=60000 timeout_ms=60000 requested_bytes="));
    // Giving up after a wait and being refused at once write different messages, and a single
    // failure must not log both.
    EXPECT_THAT(log.text(), Not(HasSubstr("out of memory")));
  }
}

// Progress is logged every 5 s, so a 12 s wait reports at 5000 and 10000 ms; the next report would
// fall at 15000 ms, past the timeout. The result 1 is one slice needed minus none free.
TEST(PinnedBufferPoolTest, WaitingAllocationLogsProgressAndTimesOut) {
  SimulatedWaitClock clock;
  PinnedBufferPool::Options options;
  options.name = "engine";
  options.clock = &clock;
  auto pool = testing::make_test_pool(2, options);
  std::vector<void*> held;
  // With both slices taken and no other thread to return one, only the timeout can end the wait
  // below.
  ASSERT_EQ(pool->allocate(2 * kSlice, &held, milliseconds(0)), 0);

  LogCapture log;
  std::vector<void*> out;
  EXPECT_EQ(pool->allocate(kSlice, &out, milliseconds(12000), "load-7"), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(clock.elapsed(), absl::Seconds(12));
  EXPECT_EQ(log.count("PinnedBufferPool[name=engine] allocate still waiting: "
                      "request_context=load-7 waited_ms="),
            2);
  // The trailing space ends the number, so a value such as 50000 would not match.
  EXPECT_THAT(log.text(), HasSubstr("waited_ms=5000 "));
  EXPECT_THAT(log.text(), HasSubstr("waited_ms=10000 "));
  EXPECT_THAT(log.text(), HasSubstr("PinnedBufferPool[name=engine] allocate timed out: "
                                    "request_context=load-7 waited_ms=12000 timeout_ms=12000 "
                                    "requested_bytes=4096 need_slices=1 free_slices=0 "
                                    "total_slices=2 in_use_slices=2"));
  // A timed-out call raises both counters, while a refusal without waiting raises only
  // budget_exhausted.
  EXPECT_EQ(pool->acquire_timeouts(), 1u);
  EXPECT_EQ(pool->budget_exhausted(), 1u);
  EXPECT_EQ(pool->waiters(), 0u);
}

TEST(PinnedBufferPoolTest, WaiterIsWokenByAFree) {
  auto pool = testing::make_test_pool(2);
  std::vector<void*> held;
  ASSERT_EQ(pool->allocate(2 * kSlice, &held, milliseconds(0)), 0);

  // allocate returns 0, -1 or a positive count, so -2 can only mean that the thread has not stored
  // a result.
  int result = -2;
  std::vector<void*> got;
  std::thread waiter([&] { result = pool->allocate(kSlice, &got, milliseconds(600000), "w"); });
  while (pool->waiters() != 1) std::this_thread::yield();
  // The loop above holds this free back until the other thread is counted as waiting. Freed
  // earlier, the slice could be taken without any wait, and the wake-up would go untested.
  ASSERT_EQ(pool->deallocate({held[0]}), 0);
  // The waiter thread writes result and got without a lock, so they may be read only after the
  // join.
  waiter.join();

  EXPECT_EQ(result, 0);
  ASSERT_EQ(got.size(), 1u);
  // held[1] is still taken, so the slice just freed is the only one the waiter can receive.
  EXPECT_EQ(got[0], held[0]);
  EXPECT_EQ(pool->waiters(), 0u);
  EXPECT_EQ(pool->acquire_timeouts(), 0u);
  EXPECT_EQ(pool->budget_exhausted(), 0u);
}

TEST(PinnedBufferPoolTest, RefusesAllocationUntilHostRegistered) {
  PinnedBufferPool::Options options;
  options.name = "comm_cpu";
  options.register_host = false;
  auto pool = testing::make_test_pool(4, options);
  std::vector<void*> out;
  {
    LogCapture log;
    EXPECT_EQ(pool->allocate(kSlice, &out, milliseconds(0), "early"), -1);
    // A timeout makes no difference here: the result is -1 and not a missing count, although all
    // four slices are free.
    EXPECT_EQ(pool->allocate(kSlice, &out, milliseconds(60000), "early"), -1);
    EXPECT_EQ(log.count("PinnedBufferPool[name=comm_cpu] allocate rejected before host "
                        "registration completed request_context=early"),
              2);
  }
  EXPECT_TRUE(out.empty());
  // A refusal for missing registration is not a lack of slices and must not raise this counter.
  EXPECT_EQ(pool->budget_exhausted(), 0u);

  ASSERT_TRUE(pool->ensure_host_registered().ok());
  EXPECT_TRUE(pool->ensure_host_registered().ok());
  EXPECT_EQ(pool->allocate(kSlice, &out, milliseconds(0), "late"), 0);
  EXPECT_EQ(out.size(), 1u);
}

// The simulated GPU backend records host registrations and refuses a second one of the same
// memory, as the GPU runtime does.
TEST(PinnedBufferPoolTest, DeferredRegistrationPageLocksTheSlabOnceAndDestructionUndoesIt) {
  PinnedBufferPool::Options options;
  options.register_host = false;
  auto pool = testing::make_test_pool(4, options);
  // The region is a copy, so its base can still serve as a lookup key once the pool is gone; the
  // test never reads memory through it.
  const PinnedBufferPool::Region slab = pool->regions().at(0);
  EXPECT_EQ(host_registration(slab.base), std::nullopt);

  ASSERT_TRUE(pool->ensure_host_registered().ok());
  EXPECT_EQ(host_registration(slab.base), slab.length);
  // The repeated call must succeed without reaching the backend, which would refuse memory that is
  // already registered.
  ASSERT_TRUE(pool->ensure_host_registered().ok());
  EXPECT_EQ(host_registration_count(), 1u);

  LogCapture log;
  pool.reset();
  EXPECT_EQ(host_registration(slab.base), std::nullopt);
  EXPECT_THAT(log.text(), Not(HasSubstr("Failed to unregister")));
}

TEST(PinnedBufferPoolTest, FailedDeferredRegistrationRollsBackAndCanBeRetried) {
  PinnedBufferPool::Options options;
  options.register_host = false;
  auto pool = testing::make_test_pool(4, options);
  const PinnedBufferPool::Region slab = pool->regions().at(0);

  // One failure is armed and the first attempt uses it up, so the retry further down can succeed.
  fail_next_host_registers(1, absl::InternalError("injected"));
  // Deferred registration passes the backend's status on unchanged, whereas a failure at creation
  // is wrapped in a new message.
  EXPECT_EQ(pool->ensure_host_registered(), absl::InternalError("injected"));
  EXPECT_EQ(host_registration_count(), 0u);
  std::vector<void*> out;
  EXPECT_EQ(pool->allocate(kSlice, &out, milliseconds(0), "after_failure"), -1);

  ASSERT_TRUE(pool->ensure_host_registered().ok());
  EXPECT_EQ(host_registration(slab.base), slab.length);
  EXPECT_EQ(pool->allocate(kSlice, &out, milliseconds(0), "retried"), 0);
  EXPECT_EQ(pool->deallocate(out), 0);
}

// The destructor has to know whether registration took place: trying to unregister memory that was
// never registered would leave a failure message in the log.
TEST(PinnedBufferPoolTest, NeverRegisteredPoolIsNotUnregisteredAtDestruction) {
  PinnedBufferPool::Options options;
  options.register_host = false;
  auto pool = testing::make_test_pool(2, options);
  LogCapture log;
  pool.reset();
  EXPECT_THAT(log.text(), Not(HasSubstr("Failed to unregister")));
}

TEST(PinnedBufferPoolTest, FailedRegistrationAtCreationLeavesNothingRegistered) {
  fail_next_host_registers(1, absl::UnavailableError("injected"));
  auto pool = PinnedBufferPool::create(4 * kSlice, kSlice);
  // Creation turns the backend's UNAVAILABLE into INTERNAL and keeps only its text, behind the
  // pool's own prefix.
  EXPECT_EQ(pool.status(),
            absl::InternalError("PinnedBufferPool: cudaHostRegister failed: injected"));
  EXPECT_EQ(host_registration_count(), 0u);
}

TEST(PinnedBufferPoolTest, RefusesZeroBytes) {
  auto pool = testing::make_test_pool(1);
  std::vector<void*> out;
  LogCapture log;
  // Zero bytes count as an invalid request, not as one for zero slices, so the result is -1 and
  // the counter below stays at 0.
  EXPECT_EQ(pool->allocate(0, &out, milliseconds(0)), -1);
  EXPECT_THAT(log.text(),
              HasSubstr("PinnedBufferPool allocate: size is zero request_context=<unspecified>"));
  EXPECT_EQ(pool->budget_exhausted(), 0u);
}

// A batch with a bad pointer still frees every valid slice exactly once, so the caller can
// treat all of its pointers as given back whatever the result.
TEST(PinnedBufferPoolTest, DeallocateFreesEveryValidSliceAndReportsBadOnes) {
  struct Case {
    const char* name;
    // Builds the batch from the two held slices a and b, the still-free slice f and a foreign
    // address x.
    std::vector<void*> (*batch)(void* a, void* b, void* f, void* x);
    int want;
    const char* want_log;
  };
  // In inside_a_slice, a + 8 lies within a slice but is not its start, so it is refused while a
  // itself is still freed. In listed_twice the first a frees the slice and the second finds it
  // free already.
  const Case cases[] = {
      {"empty", [](void*, void*, void*, void*) { return std::vector<void*>{}; }, 0, nullptr},
      {"valid",
       [](void* a, void* b, void*, void*) {
         return std::vector<void*>{a, b};
       },
       0, nullptr},
      {"valid_then_foreign",
       [](void* a, void* b, void*, void* x) {
         return std::vector<void*>{a, x, b};
       },
       -1, "Buffer not found in pool"},
      {"inside_a_slice",
       [](void* a, void* b, void*, void*) {
         return std::vector<void*>{static_cast<char*>(a) + 8, a, b};
       },
       -1, "Buffer not found in pool"},
      {"listed_twice",
       [](void* a, void* b, void*, void*) {
         return std::vector<void*>{a, a, b};
       },
       -1, "Buffer already in free list"},
      {"already_free",
       [](void* a, void* b, void* f, void*) {
         return std::vector<void*>{f, a, b};
       },
       -1, "Buffer already in free list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = testing::make_test_pool(3);
    std::vector<void*> held;
    ASSERT_EQ(pool->allocate(2 * kSlice, &held, milliseconds(0)), 0);
    // Taking the third slice and giving it back is how the test learns the address of a slice that
    // is free.
    std::vector<void*> rest;
    ASSERT_EQ(pool->allocate(kSlice, &rest, milliseconds(0)), 0);
    ASSERT_EQ(pool->deallocate(rest), 0);  // rest[0] is free again
    // The address of a local variable cannot lie inside the slab.
    int foreign = 0;

    LogCapture log;
    const std::vector<void*> batch = c.batch(held[0], held[1], rest[0], &foreign);
    EXPECT_EQ(pool->deallocate(batch), c.want);
    if (c.want_log != nullptr) {
      EXPECT_THAT(log.text(), HasSubstr(c.want_log));
    }
    // The non-empty batches all contain both held slices, so the free count goes from 1 to 3
    // whatever else is listed; the empty batch leaves it at 1.
    const bool frees_held = !batch.empty();
    EXPECT_EQ(pool->free_slices(), frees_held ? 3u : 1u);
    if (frees_held) {
      // Every slice is free exactly once: the whole pool can be taken again, and no more.
      std::vector<void*> all;
      EXPECT_EQ(pool->allocate(3 * kSlice, &all, milliseconds(0)), 0);
      // A slice entered twice in the free set would come out here as a repeated pointer and shrink
      // the set.
      EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), 3u);
      EXPECT_EQ(pool->free_slices(), 0u);
    }
  }
}

// The range is half-open: the first and last byte of the slab are found, while the byte before it
// and the address just past its end are not.
TEST(PinnedBufferPoolTest, FindRegionCoversExactlyTheSlab) {
  auto pool = testing::make_test_pool(2);
  const PinnedBufferPool::Region slab = pool->regions()[0];
  auto* base = static_cast<char*>(slab.base);
  ASSERT_TRUE(pool->find_region(base).has_value());
  EXPECT_EQ(pool->find_region(base)->base, slab.base);
  EXPECT_EQ(pool->find_region(base + slab.length - 1)->length, slab.length);
  EXPECT_FALSE(pool->find_region(base + slab.length).has_value());
  EXPECT_FALSE(pool->find_region(base - 1).has_value());
}

// NUMA binding is best effort: its failure is logged, and creation still delivers a pool whose
// slices can all be allocated.
TEST(PinnedBufferPoolTest, FailedNumaBindingLeavesAWorkingPool) {
  PinnedBufferPool::Options options;
  options.numa_node = 1000;  // no such node
  options.numa_prefault = true;
  LogCapture log;
  auto pool = testing::make_test_pool(2, options);
  EXPECT_THAT(log.text(), HasSubstr("PinnedBufferPool: mbind(MPOL_BIND) failed (numa_node=1000)"));
  std::vector<void*> out;
  EXPECT_EQ(pool->allocate(2 * kSlice, &out, milliseconds(0)), 0);
}

}  // namespace
}  // namespace marrowgate::common::memory

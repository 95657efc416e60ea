/*
 * Exercises the slot life cycle of StreamingPinnedBuffer against small real pools: queue order,
 * refused transitions, initialization failures, end of production, blocking waits, reset and
 * release. Fixture helpers build the pool and an initialized buffer, and the tests then move slots
 * between producer, ready, consumer and free states and check statuses, log text and the pool's
 * free slice count. Tests that need a thread to be blocked wait for its log line rather than
 * sleeping, and the long timeout runs on a simulated clock. A test that leaves slots held ends
 * with a reset, because the buffer's destructor would otherwise wait for them for up to 30
 * seconds.
 */
#include "core/common/memory/streaming_pinned_buffer.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/memory/testing/simulated_wait_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common::memory {
namespace {

using ::marrowgate::common::memory::testing::LogCapture;
using ::marrowgate::common::memory::testing::SimulatedWaitClock;
using ::std::chrono::milliseconds;
using ::testing::HasSubstr;

// Equals the chunk size of the fixture's buffers: promoting kChunk bytes is accepted below and
// kChunk + 1 is refused.
constexpr size_t kChunk = testing::kTestSlice;
using testing::make_test_buffer;
using testing::make_test_pool;
using testing::take_free_slots;

// Order follows the time a slot comes back, not its number: aborting 2 and then 0 makes the next
// takes yield 2, 0. The helper has to stop at an empty queue by itself, since production is still
// open here and a blocking get would never return.
TEST(StreamingPinnedBufferTest, FreeQueueIsFifo) {
  auto buffer = make_test_buffer(4, nullptr);
  EXPECT_EQ(take_free_slots(*buffer), (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(buffer->abort_producer_slot(2).ok());
  ASSERT_TRUE(buffer->abort_producer_slot(0).ok());
  EXPECT_EQ(take_free_slots(*buffer), (std::vector<int>{2, 0}));
  for (int slot = 0; slot < 4; ++slot) EXPECT_NE(buffer->chunk_data(slot), nullptr);
  // Both ends of the range are probed: -1 and 4 lie just outside the valid slots 0 to 3 and give
  // null rather than an out-of-bounds read.
  EXPECT_EQ(buffer->chunk_data(-1), nullptr);
  EXPECT_EQ(buffer->chunk_data(4), nullptr);
  // All four slots are producer-owned again by now, so the reset takes them back before the
  // destructor has to wait for them.
  EXPECT_TRUE(buffer->reset_for_new_production().ok());
}

// Four slots set up as: 0 producer-owned, 1 ready, 2 consumer-owned, 3 free. A refused call
// changes nothing; the queues are checked afterwards.
TEST(StreamingPinnedBufferTest, SlotOperationsCheckRangeAndState) {
  using Op = std::function<absl::Status(StreamingPinnedBuffer&)>;
  // One refused call with the exact status expected. The digits after "state=" are SlotState
  // values, so state=2 means ready and state=3 consumer-owned.
  struct Case {
    const char* name;
    Op op;
    absl::StatusCode code;
    std::string message;
  };
  const auto fp = absl::StatusCode::kFailedPrecondition;
  const auto inval = absl::StatusCode::kInvalidArgument;
  // Every state-related case names a slot whose state differs from the one the call needs, while
  // the range cases use slots 4 and -1 of a four-slot buffer. The two byte-count cases use slot 0,
  // which is producer-owned, so only the size can be the reason for the refusal.
  const Case cases[] = {
      {"ready_on_free", [](auto& b) { return b.mark_chunk_ready(3, 0, 1); }, fp,
       "mark_chunk_ready expects producer-owned slot; slot=3 state=0"},
      {"ready_on_ready", [](auto& b) { return b.mark_chunk_ready(1, 0, 1); }, fp,
       "mark_chunk_ready expects producer-owned slot; slot=1 state=2"},
      {"promote_on_consumer", [](auto& b) { return b.promote_producer_slot_to_consumer(2, 0, 1); },
       fp, "promote_producer_slot_to_consumer requires producer-owned slot; slot=2 state=3"},
      {"promote_zero_bytes", [](auto& b) { return b.promote_producer_slot_to_consumer(0, 0, 0); },
       inval, "bytes_in_chunk must be within (0, chunk_size]"},
      {"promote_past_chunk",
       [](auto& b) { return b.promote_producer_slot_to_consumer(0, 0, kChunk + 1); }, inval,
       "bytes_in_chunk must be within (0, chunk_size]"},
      {"abort_on_ready", [](auto& b) { return b.abort_producer_slot(1); }, fp,
       "abort_producer_slot expects producer-owned slot; slot=1 state=2"},
      {"abort_on_consumer", [](auto& b) { return b.abort_producer_slot(2); }, fp,
       "abort_producer_slot expects producer-owned slot; slot=2 state=3"},
      {"return_on_ready", [](auto& b) { return b.return_chunk(1); }, fp,
       "return_chunk expects consumer-owned slot; slot=1 state=2"},
      {"return_on_producer", [](auto& b) { return b.return_chunk(0); }, fp,
       "return_chunk expects consumer-owned slot; slot=0 state=1"},
      {"return_on_free", [](auto& b) { return b.return_chunk(3); }, fp,
       "return_chunk expects consumer-owned slot; slot=3 state=0"},
      {"slot_past_end", [](auto& b) { return b.mark_chunk_ready(4, 0, 1); }, inval,
       "Invalid slot_id"},
      {"negative_slot", [](auto& b) { return b.abort_producer_slot(-1); }, inval,
       "Invalid slot_id"},
      {"negative_slot_return", [](auto& b) { return b.return_chunk(-1); }, inval,
       "Invalid slot_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer per case keeps one case's transitions from changing the starting states of the
    // next.
    auto buffer = make_test_buffer(4, nullptr);
    ASSERT_EQ(take_free_slots(*buffer).size(), 4u);
    // Taking all four slots first makes them producer-owned, which these three transitions
    // require. Slot 0 is left alone and so stays producer-owned.
    ASSERT_TRUE(buffer->abort_producer_slot(3).ok());
    ASSERT_TRUE(buffer->mark_chunk_ready(1, 41, 8).ok());
    ASSERT_TRUE(buffer->promote_producer_slot_to_consumer(2, 42, kChunk).ok());

    EXPECT_EQ(c.op(*buffer), absl::Status(c.code, c.message));

    // Shows the free queue still holds slot 3 exactly once. This also takes slot 3, so it is
    // producer-owned until the reset at the end of the loop.
    EXPECT_EQ(take_free_slots(*buffer), std::vector<int>{3});
    // Completion has to come before the two reads of the ready queue. Without it the second read,
    // on an empty queue, would block forever instead of returning OUT_OF_RANGE.
    buffer->mark_production_complete();
    auto ready = buffer->get_ready_chunk();
    ASSERT_TRUE(ready.ok()) << ready.status();
    EXPECT_EQ(ready->slot_id, 1);
    EXPECT_EQ(ready->chunk_id, 41u);
    EXPECT_EQ(ready->bytes, 8u);
    EXPECT_EQ(ready->data, buffer->chunk_data(1));
    EXPECT_EQ(buffer->get_ready_chunk().status().code(), absl::StatusCode::kOutOfRange);
    // These two succeed only if slot 2 is still consumer-owned and slot 0 still producer-owned,
    // which completes the check that the refused call changed no state. Slots 1 and 3 are still
    // held and go back through the reset.
    EXPECT_TRUE(buffer->return_chunk(2).ok());
    EXPECT_TRUE(buffer->abort_producer_slot(0).ok());
    EXPECT_TRUE(buffer->reset_for_new_production().ok());
  }
}

// The upper bound of a promotion is inclusive, so exactly kChunk bytes pass. The ready path stores
// whatever count it is given, from 0 to ten times the chunk size, so a consumer can't rely on
// bytes being at most chunk_size.
TEST(StreamingPinnedBufferTest, AcceptsByteCountsAtTheLimits) {
  auto buffer = make_test_buffer(3, nullptr);
  ASSERT_EQ(take_free_slots(*buffer).size(), 3u);
  EXPECT_TRUE(buffer->promote_producer_slot_to_consumer(0, 0, kChunk).ok());
  EXPECT_TRUE(buffer->mark_chunk_ready(1, 1, 0).ok());  // no range test on the ready path
  EXPECT_TRUE(buffer->mark_chunk_ready(2, 2, kChunk * 10).ok());
  EXPECT_TRUE(buffer->reset_for_new_production().ok());
}

TEST(StreamingPinnedBufferTest, EveryOperationNeedsInitialize) {
  using Op = std::function<absl::Status(StreamingPinnedBuffer&)>;
  // Some arguments are invalid on purpose: slot -1 for mark_ready and 0 bytes for promote. They
  // still yield the "not initialized" status, which fixes the order of checks: initialization
  // first, then slot range and byte count.
  const std::pair<const char*, Op> ops[] = {
      {"get_free", [](auto& b) { return b.get_free_chunk().status(); }},
      {"try_get_free", [](auto& b) { return b.try_get_free_chunk().status(); }},
      {"mark_ready", [](auto& b) { return b.mark_chunk_ready(-1, 0, 1); }},
      {"promote", [](auto& b) { return b.promote_producer_slot_to_consumer(0, 0, 0); }},
      {"abort", [](auto& b) { return b.abort_producer_slot(0); }},
      {"get_ready", [](auto& b) { return b.get_ready_chunk().status(); }},
      {"return", [](auto& b) { return b.return_chunk(0); }},
      {"reset", [](auto& b) { return b.reset_for_new_production(); }},
      {"release", [](auto& b) { return b.release(); }},
  };
  StreamingPinnedBuffer buffer(2, kChunk, make_test_pool(2));
  // Setting completion first also shows that the blocking getters test initialization before
  // completion, as they would otherwise report OUT_OF_RANGE.
  buffer.mark_production_complete();  // allowed at any time
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(buffer), absl::FailedPreconditionError("StreamingPinnedBuffer not initialized"));
  }
  EXPECT_EQ(buffer.chunk_data(0), nullptr);
}

TEST(StreamingPinnedBufferTest, InitializeReportsWhyThePoolRefused) {
  // The pool's size and registration, the buffer's geometry and the timeout together select the
  // status. The last two members have defaults, so only the cases about an unnamed pool and an
  // empty context spell them out.
  struct Case {
    const char* name;
    size_t pool_slices;
    bool registered;
    size_t num_chunks, chunk_size;
    milliseconds timeout;
    absl::Status want;
    const char* pool_name = "engine";
    const char* context = "ctx";
  };
  // A positive timeout alone does not lead to DEADLINE_EXCEEDED: an unregistered pool and a
  // request for zero chunks both give RESOURCE_EXHAUSTED despite their 50 ms. In the mismatch case
  // 4 chunks of half a slice need only 2 whole slices, and 2 differs from num_chunks = 4, hence
  // INTERNAL.
  const Case cases[] = {
      {"pool_short_with_timeout", 2, true, 4, kChunk, milliseconds(50),
       absl::DeadlineExceededError("Timeout waiting for 2 pinned slices from pool[name=engine] "
                                   "request_context=ctx after 50ms")},
      {"pool_short_no_timeout", 2, true, 4, kChunk, milliseconds(0),
       absl::ResourceExhaustedError(
           "Failed to allocate pinned slices from pool[name=engine] request_context=ctx")},
      {"unregistered_with_timeout", 4, false, 4, kChunk, milliseconds(50),
       absl::ResourceExhaustedError(
           "Failed to allocate pinned slices from pool[name=engine] request_context=ctx")},
      {"zero_chunks", 4, true, 0, kChunk, milliseconds(50),
       absl::ResourceExhaustedError(
           "Failed to allocate pinned slices from pool[name=engine] request_context=ctx")},
      {"slice_count_mismatch", 4, true, 4, kChunk / 2, milliseconds(0),
       absl::InternalError("Allocated chunk count mismatch")},
      // An unnamed pool has no suffix; an empty context reads "<unspecified>".
      {"unnamed_pool_no_context_with_timeout", 2, true, 4, kChunk, milliseconds(50),
       absl::DeadlineExceededError("Timeout waiting for 2 pinned slices from pool "
                                   "request_context=<unspecified> after 50ms"),
       "", ""},
      {"unnamed_pool_no_context_no_timeout", 2, true, 4, kChunk, milliseconds(0),
       absl::ResourceExhaustedError(
           "Failed to allocate pinned slices from pool request_context=<unspecified>"),
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the pool that keeps a pointer to it, so it is destroyed after the pool.
    SimulatedWaitClock clock;
    PinnedBufferPool::Options options;
    options.name = c.pool_name;
    options.register_host = c.registered;
    options.clock = &clock;
    auto pool = make_test_pool(c.pool_slices, options);
    StreamingPinnedBuffer buffer(c.num_chunks, c.chunk_size, pool);
    EXPECT_EQ(buffer.initialize(c.timeout, c.context), c.want);
    // A failed initialize must leave no slice behind. This matters most for the count mismatch,
    // where the pool did hand out slices and the buffer has to give them back.
    EXPECT_EQ(pool->free_slices(), c.pool_slices);
    // The buffer stays uninitialized after the failure, so FAILED_PRECONDITION is expected here
    // rather than UNAVAILABLE for an empty free queue.
    EXPECT_EQ(buffer.try_get_free_chunk().status().code(), absl::StatusCode::kFailedPrecondition);
  }
}

TEST(StreamingPinnedBufferTest, InitializeOnceUntilReleased) {
  std::shared_ptr<PinnedBufferPool> pool;
  auto buffer = make_test_buffer(2, &pool);
  // The buffer owns both slices from initialize until release, whether or not a slot is in use.
  EXPECT_EQ(pool->free_slices(), 0u);
  EXPECT_EQ(buffer->initialize(milliseconds(0)),
            absl::AlreadyExistsError("StreamingPinnedBuffer already initialized"));
  ASSERT_TRUE(buffer->release().ok());
  EXPECT_EQ(pool->free_slices(), 2u);
  EXPECT_EQ(buffer->chunk_data(0), nullptr);
  // Release returns the buffer to its uninitialized state, so the same object can take slices
  // again, and its free queue starts over at slot 0.
  ASSERT_TRUE(buffer->initialize(milliseconds(0)).ok());
  EXPECT_EQ(take_free_slots(*buffer), (std::vector<int>{0, 1}));
  EXPECT_TRUE(buffer->reset_for_new_production().ok());

  // A null pool is accepted by the constructor and reported only by initialize.
  StreamingPinnedBuffer no_pool(2, kChunk, nullptr);
  EXPECT_EQ(no_pool.initialize(milliseconds(0)).code(), absl::StatusCode::kFailedPrecondition);
}

// Completion stops the waiting, not the handing out. Items queued in either direction are still
// delivered in order, and OUT_OF_RANGE appears only once the queue in question is empty.
TEST(StreamingPinnedBufferTest, QueuedWorkOutlivesProductionComplete) {
  auto buffer = make_test_buffer(4, nullptr);
  ASSERT_EQ(*buffer->get_free_chunk(), 0);
  ASSERT_EQ(*buffer->get_free_chunk(), 1);
  ASSERT_TRUE(buffer->mark_chunk_ready(0, 10, 1).ok());
  ASSERT_TRUE(buffer->mark_chunk_ready(1, 11, 1).ok());
  buffer->mark_production_complete();

  EXPECT_EQ(buffer->get_ready_chunk()->chunk_id, 10u);
  EXPECT_EQ(buffer->get_ready_chunk()->chunk_id, 11u);
  EXPECT_EQ(buffer->get_ready_chunk().status(),
            absl::OutOfRangeError("No more ready chunks and production is complete"));
  EXPECT_EQ(*buffer->get_free_chunk(), 2);
  EXPECT_EQ(*buffer->get_free_chunk(), 3);
  EXPECT_EQ(buffer->get_free_chunk().status(),
            absl::OutOfRangeError("No more free chunks and production is complete"));
  // The non-blocking call does not report completion: an empty free queue gives UNAVAILABLE even
  // after production has ended, so a polling producer can't use this status to detect the end.
  EXPECT_EQ(buffer->try_get_free_chunk().status(),
            absl::UnavailableError("No free chunks available"));
  EXPECT_TRUE(buffer->reset_for_new_production().ok());
}

// Producers and consumers on their own threads; every chunk arrives once with its bytes, and
// consumers end on the end-of-production status, including one blocked on an empty queue.
TEST(StreamingPinnedBufferTest, ThreadedProductionEndsWithEndOfProduction) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr uint64_t kPerProducer = 200;
  std::shared_ptr<PinnedBufferPool> pool;
  auto buffer = make_test_buffer(4, &pool);

  absl::Mutex mu;
  // A multiset keeps duplicates, so a chunk delivered twice makes the final comparison fail just
  // as a lost one does.
  std::multiset<uint64_t> received;
  // Sized before the threads start, and each consumer writes only its own element, so no lock is
  // needed. The elements are read after the join.
  std::vector<absl::Status> endings(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (true) {
        auto chunk = buffer->get_ready_chunk();
        if (!chunk.ok()) {
          endings[c] = chunk.status();
          return;
        }
        uint64_t label = 0;
        // The payload is read without a lock because the slot belongs to this consumer until
        // return_chunk. Comparing it with chunk_id detects a slot that was refilled too early or
        // paired with the wrong label.
        std::memcpy(&label, chunk->data, sizeof(label));
        EXPECT_EQ(label, chunk->chunk_id);
        EXPECT_EQ(chunk->bytes, sizeof(label));
        {
          absl::MutexLock lock(&mu);
          received.insert(chunk->chunk_id);
        }
        EXPECT_TRUE(buffer->return_chunk(chunk->slot_id).ok());
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint64_t i = 0; i < kPerProducer; ++i) {
        auto slot = buffer->get_free_chunk();
        ASSERT_TRUE(slot.ok()) << slot.status();
        // Labels are unique because each producer's index stays below 1000: producer 2 at index
        // 199 writes 2199, while producer 1 ends at 1199.
        const uint64_t label = p * 1000 + i;
        std::memcpy(buffer->chunk_data(*slot), &label, sizeof(label));
        ASSERT_TRUE(buffer->mark_chunk_ready(*slot, label, sizeof(label)).ok());
      }
    });
  }
  // Producers are joined before completion is declared. Otherwise consumers could find the ready
  // queue empty and leave while chunks were still to come, and a producer waiting for a slot could
  // get OUT_OF_RANGE.
  for (std::thread& t : producers) t.join();
  buffer->mark_production_complete();
  for (std::thread& t : consumers) t.join();

  std::multiset<uint64_t> want;
  for (int p = 0; p < kProducers; ++p) {
    for (uint64_t i = 0; i < kPerProducer; ++i) want.insert(p * 1000 + i);
  }
  EXPECT_EQ(received, want);
  for (const absl::Status& ending : endings) {
    EXPECT_EQ(ending, absl::OutOfRangeError("No more ready chunks and production is complete"));
  }
  // By now each consumer has returned what it took, so all four slots are free and release has
  // nothing to wait for.
  ASSERT_TRUE(buffer->release().ok());
  EXPECT_EQ(pool->free_slices(), 4u);
}

TEST(StreamingPinnedBufferTest, BlockedProducerWarnsAndReportsTheResolvedWait) {
  // With a single slot handed to a consumer, the next get_free_chunk has to block until
  // return_chunk.
  auto buffer = make_test_buffer(1);
  const int held = *buffer->get_free_chunk();
  ASSERT_TRUE(buffer->promote_producer_slot_to_consumer(held, 0, 1).ok());

  LogCapture log;
  absl::StatusOr<int> taken = absl::UnknownError("not run");
  std::thread producer([&] { taken = buffer->get_free_chunk(); });
  // Waiting for the warning proves the producer is blocked before the slot comes back. Returning
  // it earlier could let the producer succeed at once, with neither message logged.
  log.wait_for(
      "StreamingPinnedBuffer capacity exhausted (num_chunks=1, chunk_size=4096) "
      "\u2014 waiting for consumer to return staging buffers");
  ASSERT_TRUE(buffer->return_chunk(held).ok());
  // The join comes before reading taken, which the producer thread writes without a lock.
  producer.join();
  ASSERT_TRUE(taken.ok()) << taken.status();
  EXPECT_EQ(*taken, held);
  EXPECT_THAT(log.text(), HasSubstr("StreamingPinnedBuffer wait resolved after "));
  EXPECT_THAT(log.text(), HasSubstr(": slot=0 now available"));
  EXPECT_TRUE(buffer->abort_producer_slot(held).ok());
}

TEST(StreamingPinnedBufferTest, ResetTakesBackHeldSlots) {
  // The verbosity flag is process-wide, so it is raised for the log text checked below and put
  // back at the end of the test.
  FLAGS_v = 1;
  auto buffer = make_test_buffer(4, nullptr);
  ASSERT_EQ(take_free_slots(*buffer), (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(buffer->abort_producer_slot(3).ok());
  ASSERT_TRUE(buffer->mark_chunk_ready(1, 1, 1).ok());
  ASSERT_TRUE(buffer->mark_chunk_ready(2, 2, 1).ok());
  ASSERT_EQ(buffer->get_ready_chunk()->slot_id, 1);  // 0 producer, 1 consumer, 2 ready, 3 free
  buffer->mark_production_complete();

  ASSERT_TRUE(buffer->reset_for_new_production().ok());
  // Slot 0 was held by a producer and slot 1 by a consumer. After the reset the old holders' calls
  // are refused with state=0, so a late abort or return can't queue a slot a second time.
  EXPECT_EQ(buffer->abort_producer_slot(0),
            absl::FailedPreconditionError(
                "abort_producer_slot expects producer-owned slot; slot=0 state=0"));
  EXPECT_EQ(
      buffer->return_chunk(1),
      absl::FailedPreconditionError("return_chunk expects consumer-owned slot; slot=1 state=0"));
  LogCapture log;
  buffer->mark_production_complete();
  // Two chunks were marked ready before the reset, so a produced count of 0 shows the counters
  // were cleared. A free queue of 4 shows that slot 3, already free, was not added twice.
  EXPECT_THAT(log.text(), HasSubstr("Total chunks produced: 0 chunks_consumed=0 "
                                    "free_queue_size=4 ready_queue_size=0"));
  // The queue is rebuilt in slot order. Appending the reclaimed slots to the old queue would have
  // given 3 first.
  EXPECT_EQ(take_free_slots(*buffer), (std::vector<int>{0, 1, 2, 3}));
  ASSERT_TRUE(buffer->reset_for_new_production().ok());
  EXPECT_TRUE(buffer->release().ok());  // nothing held after the reset: no wait
  FLAGS_v = 0;
}

TEST(StreamingPinnedBufferTest, ReleaseGivesUpAfterThirtySecondsAndCanRetry) {
  SimulatedWaitClock clock;
  std::shared_ptr<PinnedBufferPool> pool;
  auto buffer = make_test_buffer(4, &pool, &clock);
  const int slot = *buffer->get_free_chunk();
  ASSERT_TRUE(buffer->promote_producer_slot_to_consumer(slot, 0, 1).ok());

  LogCapture log;
  // No other thread runs here: release comes back because its 30 seconds pass on the simulated
  // clock. The promotion counts as one chunk produced, and 4 total minus 3 free leaves the 1
  // missing.
  EXPECT_EQ(buffer->release(),
            absl::DeadlineExceededError(
                "StreamingPinnedBuffer::release timed out: missing_chunks=1 total_chunks=4 "
                "free_chunks=3 chunks_produced=1 chunks_consumed=0"));
  EXPECT_EQ(clock.elapsed(), absl::Seconds(30));
  EXPECT_THAT(log.text(), HasSubstr("Waiting for 1 chunks to be returned before release"));
  EXPECT_THAT(log.text(), HasSubstr("StreamingPinnedBuffer::release() timed out after 30s "
                                    "missing_chunks=1 total_chunks=4 free_chunks=3"));
  // A timed-out release hands back nothing, not even the three free chunks. The buffer stays
  // initialized, which is why return_chunk and a second release work below.
  EXPECT_EQ(pool->free_slices(), 0u);

  ASSERT_TRUE(buffer->return_chunk(slot).ok());
  EXPECT_TRUE(buffer->release().ok());
  EXPECT_EQ(pool->free_slices(), 4u);
}

TEST(StreamingPinnedBufferTest, ReleaseWaitsForTheLastChunk) {
  std::shared_ptr<PinnedBufferPool> pool;
  auto buffer = make_test_buffer(2, &pool);
  ASSERT_TRUE(buffer->mark_chunk_ready(*buffer->get_free_chunk(), 0, 1).ok());
  const int slot = buffer->get_ready_chunk()->slot_id;

  LogCapture log;
  absl::Status released = absl::UnknownError("not run");
  std::thread releaser([&] { released = buffer->release(); });
  // The log line shows that release is already waiting, so the return that follows tests the
  // wake-up rather than the path where all slots are free from the start.
  log.wait_for("Waiting for 1 chunks to be returned before release");
  ASSERT_TRUE(buffer->return_chunk(slot).ok());
  releaser.join();
  EXPECT_TRUE(released.ok()) << released;
  // The waiting message is logged once per release call, not again on wake-up.
  EXPECT_EQ(log.count("Waiting for"), 1);
  EXPECT_EQ(pool->free_slices(), 2u);
}

// If the pool refuses one chunk it still takes back the others; the buffer must then hold none
// of them, or it would hand out slices the pool gives to someone else.
TEST(StreamingPinnedBufferTest, ReleaseDropsChunksWhenThePoolRefusesOne) {
  std::shared_ptr<PinnedBufferPool> pool;
  auto buffer = make_test_buffer(3, &pool);
  // A result of 0 means the pool accepted the chunk. Slot 1 still points at that slice, so release
  // will offer it to the pool a second time and be refused.
  ASSERT_EQ(pool->deallocate({buffer->chunk_data(1)}), 0);  // freed behind the buffer's back

  EXPECT_EQ(buffer->release(),
            absl::InternalError("Failed to deallocate chunks to pinned memory pool"));
  // One slice was freed directly and release returned the other two, so all 3 are free even though
  // release reported INTERNAL.
  EXPECT_EQ(pool->free_slices(), 3u);
  EXPECT_EQ(buffer->chunk_data(0), nullptr);
  EXPECT_EQ(buffer->try_get_free_chunk().status(),
            absl::FailedPreconditionError("StreamingPinnedBuffer not initialized"));
  // The failed release left the buffer uninitialized rather than unusable, so it can take three
  // slices anew.
  ASSERT_TRUE(buffer->initialize(milliseconds(0)).ok());
  EXPECT_EQ(pool->free_slices(), 0u);
}

}  // namespace
}  // namespace marrowgate::common::memory

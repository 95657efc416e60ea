/*
 * Checks StreamingChunkGuard against a real StreamingPinnedBuffer, judging the guard by what it
 * leaves behind in the buffer: the order of the free queue, the produced and consumed counters,
 * and the log. Tests that leave slots out end with reset_for_new_production(), which takes them
 * back, because destroying an initialized buffer otherwise waits for the missing ones.
 */
#include "core/common/memory/streaming_chunk_guard.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common::memory {
namespace {

using ::marrowgate::common::memory::testing::LogCapture;
using ::testing::HasSubstr;

constexpr size_t kGuardChunk = testing::kTestSlice;
using testing::make_test_buffer;
using testing::take_free_slots;

// The buffer's counters, read from its end-of-production line.
std::string counters_of(StreamingPinnedBuffer& buffer) {
  // The counters appear in a VLOG(1) line, so verbosity is raised just for this call. The buffer
  // is left marked as complete until it is reset.
  FLAGS_v = 1;
  LogCapture log;
  buffer.mark_production_complete();
  FLAGS_v = 0;
  const std::string text = log.text();
  const size_t at = text.find("Total chunks produced: ");
  // Cuts out, for example, "Total chunks produced: 1 chunks_consumed=1". If the line is missing,
  // the whole log is returned so that the failed comparison shows it.
  return at == std::string::npos ? text : text.substr(at, text.find(" free_queue_size", at) - at);
}

// The three ways a guard ends: destroyed holding a producer slot (aborted to the back of the free
// queue), destroyed after promote (returned as consumed), or handed over (untouched).
TEST(StreamingChunkGuardTest, GivesBackTheSlotOnEveryEnding) {
  struct Case {
    const char* name;
    bool promote;
    bool hand_over;
    std::vector<int> want_free;  // free queue after the guard is gone
    const char* want_counters;
  };
  const Case cases[] = {
      {"destroyed_after_acquire",
       false,
       false,
       {1, 2, 0},
       "Total chunks produced: 0 chunks_consumed=0"},
      {"destroyed_after_promote",
       true,
       false,
       {1, 2, 0},
       "Total chunks produced: 1 chunks_consumed=1"},
      {"handed_over", true, true, {1, 2}, "Total chunks produced: 1 chunks_consumed=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = make_test_buffer(3);
    int handed = -1;
    {
      StreamingChunkGuard guard(buffer);
      auto data = guard.acquire();
      ASSERT_TRUE(data.ok()) << data.status();
      // A fresh buffer queues its slots as 0, 1, 2, so the first one handed out is slot 0.
      EXPECT_EQ(*data, buffer->chunk_data(0));
      if (c.promote) {
        ASSERT_TRUE(guard.promote(/*chunk_id=*/7, /*bytes=*/kGuardChunk).ok());
      }
      if (c.hand_over) handed = guard.release_for_async();
    }
    EXPECT_EQ(handed, c.hand_over ? 0 : -1);
    EXPECT_EQ(counters_of(*buffer), c.want_counters);
    EXPECT_EQ(take_free_slots(*buffer), c.want_free);
    if (c.hand_over) {
      // Accepted because the handed-over slot is still consumer-owned; the guard's destructor did
      // not touch it.
      EXPECT_TRUE(buffer->return_chunk(handed).ok());  // the receiver still owns it
    }
    EXPECT_TRUE(buffer->reset_for_new_production().ok());
  }
}

TEST(StreamingChunkGuardTest, RefusalsLeaveTheGuardAsItWas) {
  auto buffer = make_test_buffer(2);
  StreamingChunkGuard empty(buffer);
  EXPECT_EQ(empty.promote(0, 1),
            absl::FailedPreconditionError("StreamingChunkGuard has no active slot"));
  EXPECT_EQ(empty.release_for_async(), -1);

  {
    StreamingChunkGuard guard(buffer);
    ASSERT_TRUE(guard.acquire().ok());
    EXPECT_EQ(guard.acquire().status(),
              absl::FailedPreconditionError("StreamingChunkGuard already acquired"));
    // The refused size leaves the slot producer-owned, so the valid promote further down still
    // succeeds.
    EXPECT_EQ(guard.promote(0, 0),
              absl::InvalidArgumentError("bytes_in_chunk must be within (0, chunk_size]"));
    // Takes the second of two slots, which leaves the queue empty for the starved guard.
    EXPECT_EQ(buffer->try_get_free_chunk().value(), 1);
    StreamingChunkGuard starved(buffer);
    EXPECT_EQ(starved.try_acquire().status(), absl::UnavailableError("No free chunks available"));
    EXPECT_TRUE(guard.promote(0, 1).ok());
    EXPECT_EQ(guard.promote(0, 1),
              absl::FailedPreconditionError("StreamingChunkGuard already promoted"));
  }  // returns slot 0; slot 1 stays with the test
  EXPECT_EQ(take_free_slots(*buffer), std::vector<int>{0});
  EXPECT_TRUE(buffer->reset_for_new_production().ok());

  StreamingChunkGuard no_buffer(static_cast<StreamingPinnedBuffer*>(nullptr));
  EXPECT_EQ(no_buffer.acquire().status(),
            absl::FailedPreconditionError("StreamingChunkGuard buffer is null"));
}

TEST(StreamingChunkGuardTest, CleanupFailureIsOnlyLogged) {
  auto buffer = make_test_buffer(1);
  // Declared outside the guard's scope so that it still captures what the guard's destructor logs.
  LogCapture log;
  {
    StreamingChunkGuard guard(buffer.get());
    ASSERT_TRUE(guard.acquire().ok());
    // The slot becomes free behind the guard's back. Its destructor then tries to abort slot 0,
    // and the buffer refuses because the slot is no longer producer-owned.
    ASSERT_TRUE(buffer->reset_for_new_production().ok());  // takes the slot back
  }
  EXPECT_THAT(log.text(), HasSubstr("StreamingChunkGuard cleanup failed slot=0: "
                                    "FAILED_PRECONDITION: abort_producer_slot expects "
                                    "producer-owned slot; slot=0 state=0"));
}

TEST(StreamingChunkGuardTest, SharedGuardKeepsTheBufferAlive) {
  auto buffer = make_test_buffer(1);
  std::weak_ptr<StreamingPinnedBuffer> weak = buffer;
  auto owning = std::make_unique<StreamingChunkGuard>(buffer);
  StreamingChunkGuard borrowing(buffer.get());
  // Leaves the owning guard with the only reference. The borrowing guard outlives the buffer here,
  // which works because it holds no slot and its destructor therefore makes no call on the buffer.
  buffer.reset();
  EXPECT_FALSE(weak.expired());
  owning.reset();
  EXPECT_TRUE(weak.expired());
}

// EXPECT_DEATH runs the statement in a child process, so the fatal exit leaves this test's own
// buffer as it was.
TEST(StreamingChunkGuardDeathTest, HandOverNeedsAPromotedSlot) {
  auto buffer = make_test_buffer(1);
  EXPECT_DEATH(
      {
        StreamingChunkGuard guard(buffer);
        (void)guard.acquire();
        guard.release_for_async();
      },
      "StreamingChunkGuard::release_for_async requires promoted slot");
}

}  // namespace
}  // namespace marrowgate::common::memory

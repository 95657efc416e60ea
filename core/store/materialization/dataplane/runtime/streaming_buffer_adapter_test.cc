#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"

#include <memory>

#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using common::memory::testing::LogCapture;

// A slot is given back whoever holds it: a consumer's through return_chunk, a producer's through
// abort_producer_slot once return_chunk refuses it; a free or unknown slot is only logged.
TEST(StreamingBufferAdapterTest, GivesBackConsumerAndProducerSlotsAndLogsTheRest) {
  auto buffer = common::memory::testing::make_test_buffer(3);
  StreamingBufferAdapter adapter(buffer);
  LogCapture logs(1);

  absl::StatusOr<int32_t> consumed = adapter.get_free_chunk();
  ASSERT_TRUE(consumed.ok());
  ASSERT_TRUE(adapter.mark_chunk_ready(*consumed, 0, 1).ok());
  absl::StatusOr<ReadyChunk> ready = adapter.get_ready_chunk();
  ASSERT_TRUE(ready.ok());
  adapter.abort_producer_slot(ready->slot);

  absl::StatusOr<int32_t> produced = adapter.get_free_chunk();
  ASSERT_TRUE(produced.ok());
  adapter.abort_producer_slot(*produced);
  EXPECT_EQ(logs.count("Recovered producer-owned slot via abort_producer_slot slot=" +
                       std::to_string(*produced)),
            1);

  // Every slot is free again: the third was never taken.
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<int> slot = buffer->try_get_free_chunk();
    ASSERT_TRUE(slot.ok()) << i;
    ASSERT_TRUE(buffer->abort_producer_slot(*slot).ok());
  }
  adapter.abort_producer_slot(0);  // free
  EXPECT_EQ(logs.count("Failed to release slot after return_chunk fallback slot=0"), 1);
  adapter.abort_producer_slot(7);  // no such slot
  EXPECT_EQ(logs.count("Failed to return chunk: INVALID_ARGUMENT: Invalid slot_id"), 1);
}

}  // namespace
}  // namespace marrowgate::store::loader

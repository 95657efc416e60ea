#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/wait_clock.h"
#include "gtest/gtest.h"

namespace marrowgate::common::memory::testing {

inline constexpr size_t kTestSlice = 4096;

// A pool of `slices` slices of kTestSlice bytes; null (with a test failure) if it cannot be built.
inline std::shared_ptr<PinnedBufferPool> make_test_pool(size_t slices,
                                                        PinnedBufferPool::Options options = {}) {
  auto pool = PinnedBufferPool::create(slices * kTestSlice, kTestSlice, std::move(options));
  EXPECT_TRUE(pool.ok()) << pool.status();
  return pool.ok() ? *pool : nullptr;
}

// An initialized buffer of `chunks` slots over a registered pool of exactly that many slices.
inline std::shared_ptr<StreamingPinnedBuffer> make_test_buffer(
    size_t chunks, std::shared_ptr<PinnedBufferPool>* pool_out = nullptr,
    const IWaitClock* clock = nullptr) {
  auto pool = make_test_pool(chunks);
  auto buffer = std::make_shared<StreamingPinnedBuffer>(chunks, kTestSlice, pool, clock);
  EXPECT_TRUE(buffer->initialize(std::chrono::milliseconds(0), "test").ok());
  if (pool_out != nullptr) *pool_out = std::move(pool);
  return buffer;
}

// Takes every free slot, in queue order. The slots stay producer-owned: a test ends with
// reset_for_new_production so that the buffer's release at destruction does not wait for them.
inline std::vector<int> take_free_slots(StreamingPinnedBuffer& buffer) {
  std::vector<int> slots;
  for (auto slot = buffer.try_get_free_chunk(); slot.ok(); slot = buffer.try_get_free_chunk()) {
    slots.push_back(*slot);
  }
  return slots;
}

}  // namespace marrowgate::common::memory::testing

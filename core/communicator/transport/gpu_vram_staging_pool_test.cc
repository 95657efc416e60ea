/*
 * Walks a pool through its whole life and checks the statuses, slice order and addresses along the
 * way. One test runs a single pool from before init() to a second init() after shutdown, so its
 * steps depend on the order they are written in. The other builds pools whose sizes init() must
 * refuse.
 */
#include "core/communicator/transport/gpu_vram_staging_pool.h"

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr uint64_t kVramMiB = 1 << 20;

TEST(GpuVramStagingPoolTest, HandsOutWholeSlicesLastFreedFirst) {
  common::memory::testing::LogCapture logs;
  // 10 MiB holds two 4 MiB slices and leaves 2 MiB over, which sets off the truncation warning
  // checked below.
  GpuVramStagingPool pool(0, 10 * kVramMiB, 4 * kVramMiB);
  EXPECT_EQ(pool.acquire().status(),
            absl::FailedPreconditionError("GpuVramStagingPool not initialized"));
  ASSERT_TRUE(pool.init().ok());
  EXPECT_EQ(pool.init(), absl::FailedPreconditionError("GpuVramStagingPool already initialized"));
  EXPECT_EQ(pool.slice_count(), 2u);
  EXPECT_EQ(logs.count("GpuVramStagingPool pool_bytes not aligned to slice_bytes; truncating "
                       "remainder. pool_bytes=10485760 slice_bytes=4194304"),
            1);

  auto first = pool.acquire();
  auto second = pool.acquire();
  ASSERT_TRUE(first.ok() && second.ok());
  // The free stack starts as 0, 1 and is popped from the back, so index 1 comes first, at base + 1
  // * 4 MiB.
  EXPECT_EQ(first->index, 1);
  EXPECT_EQ(second->index, 0);
  const auto region = pool.region();
  ASSERT_TRUE(region.has_value());
  // The region spans the whole allocation, not the 8 MiB that the slices cover.
  EXPECT_EQ(region->length, 10 * kVramMiB);
  EXPECT_EQ(static_cast<char*>(first->address), static_cast<char*>(region->base) + 4 * kVramMiB);
  EXPECT_EQ(pool.acquire().status(),
            absl::ResourceExhaustedError("GpuVramStagingPool exhausted: device_id=0 "
                                         "slice_bytes=4194304 pool_bytes=10485760"));

  EXPECT_TRUE(pool.release(1).ok());
  EXPECT_EQ(pool.release(1), absl::NotFoundError("GpuVramStagingPool slice not in use"));
  EXPECT_EQ(pool.release(2),
            absl::InvalidArgumentError("GpuVramStagingPool slice index out of range"));
  EXPECT_EQ(pool.release(-1).code(), absl::StatusCode::kInvalidArgument);
  auto again = pool.acquire();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->index, 1);

  ASSERT_TRUE(pool.shutdown().ok());
  EXPECT_FALSE(pool.region().has_value());
  // Index 0 is still out, but the initialized check comes before the index checks and decides the
  // status.
  EXPECT_EQ(pool.release(0).code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(pool.init().ok());  // usable again after shutdown
}

TEST(GpuVramStagingPoolTest, RefusesBadGeometry) {
  struct Case {
    const char* name;
    uint64_t pool_bytes, slice_bytes;
    const char* message;
  };
  const Case cases[] = {
      {"zero_slice", kVramMiB, 0, "GpuVramStagingPool slice_bytes must be > 0"},
      {"pool_below_slice", kVramMiB, 2 * kVramMiB,
       "GpuVramStagingPool pool_bytes must be >= slice_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction succeeds even with a zero slice size; the refusal comes from init(), before it
    // allocates, so region() stays empty.
    GpuVramStagingPool pool(0, c.pool_bytes, c.slice_bytes);
    EXPECT_EQ(pool.init(), absl::InvalidArgumentError(c.message));
    EXPECT_FALSE(pool.region().has_value());
  }
}

}  // namespace
}  // namespace marrowgate::communicator::engine

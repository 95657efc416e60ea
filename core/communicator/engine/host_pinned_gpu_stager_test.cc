/*
 * Exercises the stager against a fake CUDA backend that can be told to refuse copies. The fixture
 * supplies a four-chunk device tensor with a known byte pattern and a pool just large enough for
 * one two-chunk buffer, so a leaked chunk or a second buffer soon shows up as a failed stage. The
 * cases cover bounds, exhaustion, failures after a chunk is taken, retry of the first
 * initialisation, blocking, concurrent first use and region lookup.
 */
#include "core/communicator/engine/host_pinned_gpu_stager.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/thread_state.h"
#include "core/common/thread_diagnostics.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr uint64_t kChunk = 4096;

class HostPinnedGpuStagerTest : public ::testing::Test {
 protected:
  HostPinnedGpuStagerTest() {
    EXPECT_TRUE(cuda::set_device(0).ok());
    EXPECT_TRUE(cuda::malloc(&device_, 4 * kChunk).ok());
    std::vector<uint8_t> bytes(4 * kChunk);
    // The cast keeps the pattern modulo 256: byte 0 holds 1, byte 5 holds 36 and byte 37 holds 4
    // (260 - 256). Tests recompute it from the offset to check what was copied.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_TRUE(
        cuda::memcpy(device_, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
    tensor_ = std::make_shared<transport::PartitionTensor>("gpu", device_, 4 * kChunk, 1, nullptr);
    tensor_->device_id = 0;
    // Two slices match the two chunks each fixture-based stager asks for, so one initialised
    // buffer uses up the pool.
    auto pool = common::memory::PinnedBufferPool::create(2 * kChunk, kChunk);
    EXPECT_TRUE(pool.ok());
    pool_ = *pool;
  }
  ~HostPinnedGpuStagerTest() override { EXPECT_TRUE(cuda::free(device_).ok()); }

  void* device_ = nullptr;
  std::shared_ptr<transport::PartitionTensor> tensor_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
};

TEST_F(HostPinnedGpuStagerTest, StagesWithinBoundsAndReleasesOnce) {
  HostPinnedGpuStager stager(kChunk, 2, pool_);
  EXPECT_EQ(stager.staging_unit_bytes(), kChunk);
  EXPECT_EQ(stager.staging_capacity(), 2u);
  struct Case {
    uint64_t offset, bytes;
    bool ok;
  };
  // In order: an empty request, one byte more than a chunk, a range ending at 16385 in a
  // 16384-byte tensor, and an offset whose sum with 2 would wrap round to 1.
  for (const Case& c : {Case{0, 0, false}, Case{0, kChunk + 1, false},
                        Case{3 * kChunk + 1, kChunk, false}, Case{~uint64_t{0}, 2, false}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(stager.stage(tensor_, c.offset, c.bytes, kStageModeFailFast).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
  auto a = stager.stage(tensor_, 3 * kChunk, kChunk, kStageModeFailFast);  // ends at the tensor end
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(static_cast<uint8_t*>(*a)[0], static_cast<uint8_t>(3 * kChunk * 7 + 1));
  EXPECT_TRUE(stager.find_staging_region(*a).has_value());
  // An unaligned 100-byte piece still occupies a whole chunk, so this takes the second and last
  // one.
  auto b = stager.stage(tensor_, 5, 100, kStageModeFailFast);
  ASSERT_TRUE(b.ok());
  // Every chunk staged: a non-blocking stage fails at once.
  EXPECT_EQ(stager.stage(tensor_, 0, 1, kStageModeFailFast).status().code(),
            absl::StatusCode::kUnavailable);
  EXPECT_TRUE(stager.release_staged_buffer(*a).ok());
  // The first release erased the map entry, so a repeated release is reported as not found and
  // does not return the slot twice.
  EXPECT_EQ(stager.release_staged_buffer(*a).message(),
            "HostPinnedGpuStager: exposed ptr not found");
  EXPECT_TRUE(stager.release_staged_buffer(*b).ok());
}

// A stage that fails after taking its chunk (no such GPU, the copy refused) gives the chunk back:
// every chunk can still be staged afterwards.
TEST_F(HostPinnedGpuStagerTest, AFailedStageKeepsNoChunk) {
  HostPinnedGpuStager stager(kChunk, 2, pool_);
  auto missing_gpu =
      std::make_shared<transport::PartitionTensor>("gpu", device_, 4 * kChunk, 1, nullptr);
  // The bounds are valid, so the stage gets as far as taking a chunk before selecting the GPU
  // fails.
  missing_gpu->device_id = 64;
  EXPECT_FALSE(stager.stage(missing_gpu, 0, kChunk, kStageModeFailFast).ok());
  // With two chunks, one leaked per failure would show quickly: the missing GPU would cost the
  // first, round 0 the second, and round 1 would report Unavailable instead of the refused copy.
  for (int i = 0; i < 3; ++i) {
    cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                        absl::InternalError("copy refused"));
    EXPECT_EQ(stager.stage(tensor_, 0, kChunk, kStageModeFailFast).status(),
              absl::InternalError("copy refused"));
  }
  // Both chunks must still be there: two stages succeed and a third finds nothing left.
  auto a = stager.stage(tensor_, 0, kChunk, kStageModeFailFast);
  auto b = stager.stage(tensor_, kChunk, kChunk, kStageModeFailFast);
  ASSERT_TRUE(a.ok()) << a.status();
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(stager.stage(tensor_, 0, 1, kStageModeFailFast).status().code(),
            absl::StatusCode::kUnavailable);
  EXPECT_TRUE(stager.release_staged_buffer(*a).ok());
  EXPECT_TRUE(stager.release_staged_buffer(*b).ok());
}

TEST_F(HostPinnedGpuStagerTest, AFailedFirstInitialisationIsTriedAgain) {
  HostPinnedGpuStager stager(kChunk, 2, pool_);
  std::vector<void*> held;
  // Holding one of the pool's two slices leaves too few for a two-chunk buffer, so the first stage
  // fails while initialising.
  ASSERT_EQ(pool_->allocate(kChunk, &held, std::chrono::milliseconds(0)), 0);  // pool short
  EXPECT_FALSE(stager.stage(tensor_, 0, 16, kStageModeFailFast).ok());
  ASSERT_EQ(pool_->deallocate(held), 0);
  // The same stager is used again on purpose: its buffer object already exists but is not ready,
  // so this call repeats only the initialisation.
  auto staged = stager.stage(tensor_, 0, 16, kStageModeFailFast);
  ASSERT_TRUE(staged.ok()) << staged.status();
  EXPECT_TRUE(stager.release_staged_buffer(*staged).ok());
}

// A blocking stage with every chunk taken waits for one to come back instead of failing, and
// copies into the chunk it gets.
TEST_F(HostPinnedGpuStagerTest, ABlockingStageWaitsForAReleasedChunk) {
  HostPinnedGpuStager stager(kChunk, 2, pool_);
  auto a = stager.stage(tensor_, 0, kChunk, kStageModeFailFast);
  auto b = stager.stage(tensor_, kChunk, kChunk, kStageModeFailFast);
  ASSERT_TRUE(a.ok() && b.ok());
  // A plain variable written by the other thread; it is read only after join, which orders the
  // write before the read.
  absl::StatusOr<void*> waited = absl::UnknownError("not run");
  std::atomic<long> tid{0};
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    // The thread id is published before the stage starts, so that the main thread can watch this
    // thread fall asleep; 0 means it is not known yet.
    tid = common::thread_id();
    // A mode other than kStageModeFailFast makes stage use the guard's waiting acquire.
    waited = stager.stage(tensor_, 2 * kChunk, 64, /*mode=*/StageMode{0});
    returned = true;
  });
  // The chunk comes back only once the stage sleeps for it (or has already given up).
  ASSERT_TRUE(common::testing::eventually(
      [&] { return returned || (tid != 0 && common::testing::thread_is_sleeping(tid)); }));
  // Shows that the stage was still waiting and had not come back early with an error.
  EXPECT_FALSE(returned);
  ASSERT_TRUE(stager.release_staged_buffer(*a).ok());
  blocked.join();
  EXPECT_TRUE(stager.release_staged_buffer(*b).ok());
  ASSERT_TRUE(waited.ok()) << waited.status();
  EXPECT_EQ(*waited, *a);  // the one chunk that came back
  EXPECT_EQ(static_cast<uint8_t*>(*waited)[0], static_cast<uint8_t>(2 * kChunk * 7 + 1));
  EXPECT_TRUE(stager.release_staged_buffer(*waited).ok());
}

// Two first stages at once make one buffer between them: a second buffer would take the pool's
// other slices (or fail its initialisation for want of them).
TEST_F(HostPinnedGpuStagerTest, ConcurrentFirstStagesMakeOneBuffer) {
  // Four slices leave room for a second two-chunk buffer, so making one by mistake would succeed
  // and show as 4 slices in use, not 2.
  auto pool = common::memory::PinnedBufferPool::create(4 * kChunk, kChunk);
  ASSERT_TRUE(pool.ok());
  // The race depends on thread timing, so it is repeated with a fresh stager, whose buffer has not
  // been made yet.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto stager = std::make_unique<HostPinnedGpuStager>(kChunk, 2, *pool);
    // Holds both threads at the same point, so that their first stages overlap as closely as
    // possible.
    absl::Notification go;
    absl::StatusOr<void*> staged[2] = {absl::UnknownError("not run"),
                                       absl::UnknownError("not run")};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        go.WaitForNotification();
        // Each thread writes only its own array element, so the results need no lock; they are
        // read after the joins.
        staged[i] = stager->stage(tensor_, i * kChunk, kChunk, kStageModeFailFast);
      });
    }
    go.Notify();
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(staged[0].ok()) << staged[0].status();
    ASSERT_TRUE(staged[1].ok()) << staged[1].status();
    EXPECT_NE(*staged[0], *staged[1]);
    EXPECT_EQ((*pool)->in_use_slices(), 2u);
    EXPECT_TRUE(stager->release_staged_buffer(*staged[0]).ok());
    EXPECT_TRUE(stager->release_staged_buffer(*staged[1]).ok());
    // Destroying the stager drops its reference to the buffer; all slices must be back in the pool
    // before the next round counts them again.
    stager.reset();
    EXPECT_EQ((*pool)->in_use_slices(), 0u);
  }
}

// The region lookup answers from the pool: before any stage for a pool address, never for an
// address outside it.
TEST_F(HostPinnedGpuStagerTest, FindsTheSlabOfAnyPoolAddressBeforeAnyStage) {
  HostPinnedGpuStager stager(kChunk, 2, pool_);
  const std::vector<common::memory::PinnedBufferPool::Region> slabs = pool_->regions();
  ASSERT_FALSE(slabs.empty());
  // The last byte of the slab: an address in the middle of a region must resolve to the region's
  // base, not just the base itself.
  const char* inside = static_cast<const char*>(slabs[0].base) + slabs[0].length - 1;
  auto region = stager.find_staging_region(inside);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->base, slabs[0].base);
  EXPECT_EQ(pool_->in_use_slices(), 0u);  // the lookup made no buffer
  int outside = 0;
  EXPECT_FALSE(stager.find_staging_region(&outside).has_value());
  // A region excludes its end: the address at base + length is already outside.
  EXPECT_FALSE(
      stager.find_staging_region(static_cast<const char*>(slabs[0].base) + slabs[0].length));
}

}  // namespace
}  // namespace marrowgate::communicator::engine

#include "core/communicator/engine/host_pinned_gpu_stager.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/memory/pinned_buffer_pool.h"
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
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_TRUE(
        cuda::memcpy(device_, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
    tensor_ = std::make_shared<transport::PartitionTensor>("gpu", device_, 4 * kChunk, 1, nullptr);
    tensor_->device_id = 0;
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
  auto b = stager.stage(tensor_, 5, 100, kStageModeFailFast);
  ASSERT_TRUE(b.ok());
  // Every chunk staged: a non-blocking stage fails at once.
  EXPECT_EQ(stager.stage(tensor_, 0, 1, kStageModeFailFast).status().code(),
            absl::StatusCode::kUnavailable);
  EXPECT_TRUE(stager.release_staged_buffer(*a).ok());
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
  missing_gpu->device_id = 64;
  EXPECT_FALSE(stager.stage(missing_gpu, 0, kChunk, kStageModeFailFast).ok());
  for (int i = 0; i < 3; ++i) {
    cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                        absl::InternalError("copy refused"));
    EXPECT_EQ(stager.stage(tensor_, 0, kChunk, kStageModeFailFast).status(),
              absl::InternalError("copy refused"));
  }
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
  ASSERT_EQ(pool_->allocate(kChunk, &held, std::chrono::milliseconds(0)), 0);  // pool short
  EXPECT_FALSE(stager.stage(tensor_, 0, 16, kStageModeFailFast).ok());
  ASSERT_EQ(pool_->deallocate(held), 0);
  auto staged = stager.stage(tensor_, 0, 16, kStageModeFailFast);
  ASSERT_TRUE(staged.ok()) << staged.status();
  EXPECT_TRUE(stager.release_staged_buffer(*staged).ok());
}

}  // namespace
}  // namespace marrowgate::communicator::engine

/*
 * Exercises the two stagers end to end: each test stages a range of a patterned source, compares
 * bytes or status, and returns the unit. The GPU half runs against a two-slice pool on device 0
 * and also needs a device 1, the host half against small pinned pools. The tests fill a pool or
 * count what is left in it, so a unit leaked by a failed stage shows up as a wrong status or
 * count. Exact error messages are compared in most refusals, so rewording one in a stager breaks
 * these tests.
 */
#include "core/communicator/transport/memory_stager.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/cuda/cuda_backend.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::kTestSlice;
using common::memory::testing::make_test_pool;
using transport::PartitionTensor;

constexpr uint64_t kStagerSlice = 4096;

// A device allocation on `device` filled with 0, 1, 2, ... (mod 256).
struct DeviceBuffer {
  void* ptr = nullptr;
  // Leaves `device` current on the calling thread, since the allocation goes to whichever device
  // is current. The checks are EXPECT because gtest's ASSERT returns from the function and cannot
  // be used in a constructor.
  explicit DeviceBuffer(int device, uint64_t bytes) {
    EXPECT_TRUE(cuda::set_device(device).ok());
    EXPECT_TRUE(cuda::malloc(&ptr, bytes).ok());
    std::vector<uint8_t> pattern(bytes);
    std::iota(pattern.begin(), pattern.end(), 0);
    EXPECT_TRUE(cuda::memcpy(ptr, pattern.data(), bytes, cuda::cudaMemcpyHostToDevice).ok());
  }
  ~DeviceBuffer() { EXPECT_TRUE(cuda::free(ptr).ok()); }
};

// The 1 marks GPU memory, where host tensors below pass 0. The DeviceBuffer behind `addr` frees
// the memory, so it must outlive the tensor's use.
std::shared_ptr<PartitionTensor> gpu_tensor(void* addr, uint64_t bytes, int device) {
  auto t = std::make_shared<PartitionTensor>("w", addr, bytes, 1, nullptr);
  t->device_id = device;
  return t;
}

class GpuVramRdmaStagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pool_->init().ok()); }
  // Declared before stager_, whose initializer copies this pointer: members are built in
  // declaration order. SetUp initializes the pool only after both exist.
  std::shared_ptr<GpuVramStagingPool> pool_ =
      std::make_shared<GpuVramStagingPool>(0, 2 * kStagerSlice, kStagerSlice);
  GpuVramRdmaStager stager_{pool_};
};

TEST_F(GpuVramRdmaStagerTest, StagesACopyAndGivesTheSliceBack) {
  DeviceBuffer src(0, 3 * kStagerSlice);
  auto tensor = gpu_tensor(src.ptr, 3 * kStagerSlice, -1);  // negative ordinal: the pool's device
  // The copy runs on the pool's device; the caller's own current device is left as it was.
  ASSERT_TRUE(cuda::set_device(1).ok());
  // The range starts at byte 4096 + 7 = 4103, whose pattern value is 4103 mod 256 = 7; a copy that
  // ignored the offset would start with 0.
  auto staged = stager_.stage(tensor, kStagerSlice + 7, 100, 0);
  ASSERT_TRUE(staged.ok()) << staged.status();
  int current = -1;
  ASSERT_TRUE(cuda::get_device(&current).ok());
  EXPECT_EQ(current, 1);
  // memcmp reads both device addresses from the CPU, so this needs a backend whose device memory
  // the host can read.
  EXPECT_EQ(std::memcmp(*staged, static_cast<char*>(src.ptr) + kStagerSlice + 7, 100), 0);
  ASSERT_TRUE(stager_.find_staging_region(*staged).has_value());
  const auto region = pool_->region();
  // The region is half-open: base + length is the first address outside it.
  EXPECT_FALSE(
      stager_.find_staging_region(static_cast<char*>(region->base) + region->length).has_value());
  EXPECT_TRUE(stager_.release_staged_buffer(*staged).ok());
  EXPECT_EQ(stager_.release_staged_buffer(*staged),
            absl::NotFoundError("GpuVramRdmaStager: exposed ptr not found"));
}

TEST_F(GpuVramRdmaStagerTest, RefusalsLeaveEverySliceFree) {
  DeviceBuffer src0(0, 2 * kStagerSlice);
  DeviceBuffer src1(1, 2 * kStagerSlice);
  uint8_t host[16] = {};
  struct Case {
    const char* name;
    std::shared_ptr<PartitionTensor> tensor;
    uint64_t offset, bytes;
    const char* message;
  };
  auto host_tensor = std::make_shared<PartitionTensor>("h", host, sizeof(host), 0, nullptr);
  // Each case breaks one rule only. For above_slice, 4097 bytes fit the 8192-byte tensor but not a
  // slice; for past_tensor_end, 11 bytes fit a slice, but 8182 + 11 = 8193 passes the tensor's end
  // by one.
  const Case cases[] = {
      {"zero_bytes", gpu_tensor(src0.ptr, 2 * kStagerSlice, 0), 0, 0,
       "GpuVramRdmaStager: bytes must be within (0, slice_bytes]"},
      {"above_slice", gpu_tensor(src0.ptr, 2 * kStagerSlice, 0), 0, kStagerSlice + 1,
       "GpuVramRdmaStager: bytes must be within (0, slice_bytes]"},
      {"past_tensor_end", gpu_tensor(src0.ptr, 2 * kStagerSlice, 0), 2 * kStagerSlice - 10, 11,
       "GpuVramRdmaStager: staging beyond tensor bounds"},
      {"host_tensor", host_tensor, 0, 8, "GpuVramRdmaStager requires GPU tensors"},
      {"device_mismatch", gpu_tensor(src1.ptr, 2 * kStagerSlice, 1), 0, 8,
       "GpuVramRdmaStager tensor device id 1 does not match pool device id 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stager_.stage(c.tensor, c.offset, c.bytes, 0).status(),
              absl::InvalidArgumentError(c.message));
  }
  // Both slices are still free.
  EXPECT_TRUE(pool_->acquire().ok());
  // With two slices in the pool, a single one leaked by the cases above would leave none for this
  // second acquire.
  EXPECT_TRUE(pool_->acquire().ok());
}

TEST(HostPinnedCpuStagerTest, StagesIntoWholeChunksWithTimings) {
  auto pool = make_test_pool(2);
  HostPinnedCpuStager stager(pool, 2);
  EXPECT_EQ(stager.staging_unit_bytes(), kTestSlice);
  std::vector<uint8_t> src(3 * kTestSlice);
  std::iota(src.begin(), src.end(), 0);
  auto tensor = std::make_shared<PartitionTensor>("h", src.data(), src.size(), 0, nullptr);

  auto a = stager.stage(tensor, 5, kTestSlice, kStageModeFailFast);
  // Ten bytes still take a whole chunk, so the two-chunk pool is now empty, which the refusals
  // below depend on.
  auto b = stager.stage(tensor, kTestSlice, 10, kStageModeFailFast);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(std::memcmp(*a, src.data() + 5, kTestSlice), 0);
  EXPECT_EQ(stager.stage_timings(*b)->bytes, 10u);
  EXPECT_TRUE(stager.find_staging_region(*a).has_value());

  // Mode 1 refuses before allocating; another mode tries the allocation.
  EXPECT_EQ(stager.stage(tensor, 0, 8, kStageModeFailFast).status(),
            absl::UnavailableError("PinnedBufferPool has no free buffers"));
  EXPECT_EQ(stager.stage(tensor, 0, 8, 0).status(),
            absl::ResourceExhaustedError("PinnedBufferPool out of buffers for staging"));
  EXPECT_EQ(stager.stage(tensor, 0, 0, 0).status(),
            absl::InvalidArgumentError("bytes must be in [1, chunk_size]"));
  // The range ends 4 bytes past the source. The pool is still empty, so getting InvalidArgument
  // rather than ResourceExhausted shows that the bounds are checked before allocation.
  EXPECT_EQ(stager.stage(tensor, 3 * kTestSlice - 4, 8, 0).status().code(),
            absl::StatusCode::kInvalidArgument);

  EXPECT_TRUE(stager.release_staged_buffer(*a).ok());
  // The timings live in the unit's record and go with it on release.
  EXPECT_FALSE(stager.stage_timings(*a).has_value());
  uint8_t never_staged = 0;
  EXPECT_EQ(stager.release_staged_buffer(&never_staged),
            absl::InvalidArgumentError(
                "Unknown exposed_ptr for HostPinnedCpuStager::release_staged_buffer"));
  // Only a's chunk has come back: b still holds the other, and the refused release changed
  // nothing.
  EXPECT_EQ(pool->free_slices(), 1u);
  EXPECT_TRUE(stager.release_staged_buffer(*b).ok());
}

TEST(HostPinnedCpuStagerTest, LeaseCoversTheCopyOnly) {
  struct Provider final : HostPinnedCpuStager::LeaseProvider {
    struct Handle final : HostPinnedCpuStager::LeaseHandle {
      // The handle counts through a raw pointer into the provider, which must therefore outlive
      // it.
      explicit Handle(int* live) : live(live) { ++*live; }
      ~Handle() override { --*live; }
      int* live;
    };
    std::unique_ptr<HostPinnedCpuStager::LeaseHandle> acquire_lease(const std::string& key,
                                                                    uint64_t offset,
                                                                    uint64_t bytes) override {
      seen.push_back(key + "@" + std::to_string(offset) + "+" + std::to_string(bytes));
      return std::make_unique<Handle>(&live);
    }
    std::vector<std::string> seen;
    int live = 0;
  };
  auto provider = std::make_shared<Provider>();
  HostPinnedCpuStager stager(make_test_pool(1), 1);
  stager.set_lease_provider(provider);
  uint8_t src[64] = {};
  auto tensor = std::make_shared<PartitionTensor>("k", src, sizeof(src), 0, nullptr);
  auto staged = stager.stage(tensor, 8, 16, 0);
  ASSERT_TRUE(staged.ok());
  // Exactly one lease was taken, with the tensor's key and the requested range. Without this
  // check, a live count of 0 could also mean that no lease was ever acquired.
  EXPECT_EQ(provider->seen, std::vector<std::string>{"k@8+16"});
  // The unit is still staged here, so the lease ended with the copy and not with the release
  // below.
  EXPECT_EQ(provider->live, 0);
  EXPECT_TRUE(stager.release_staged_buffer(*staged).ok());
}

}  // namespace
}  // namespace marrowgate::communicator::engine

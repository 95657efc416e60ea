#include "core/common/memory/cuda_memory.h"

#include "gtest/gtest.h"

namespace marrowgate::common::memory {
namespace {

TEST(GpuDeviceMemoryTest, AllocatesOnceAndReleasesToEmpty) {
  GpuDeviceMemory memory;
  memory.release_resources();  // nothing held: nothing happens
  EXPECT_EQ(memory.allocate(0, 0).message(), "Size must be > 0");
  EXPECT_EQ(memory.state, GpuDeviceMemory::State::kUninitialized);
  ASSERT_TRUE(memory.allocate(4096, 0).ok());
  void* first = memory.device_ptr;
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(memory.allocate(64, 0).message(), "GpuDeviceMemory already initialized");
  EXPECT_EQ(memory.device_ptr, first);
  EXPECT_EQ(memory.size, 4096u);
  memory.release_resources();
  EXPECT_EQ(memory.device_ptr, nullptr);
  EXPECT_EQ(memory.device_id, -1);
  EXPECT_EQ(memory.state, GpuDeviceMemory::State::kUninitialized);
  EXPECT_TRUE(memory.allocate(64, 0).ok());
}

}  // namespace
}  // namespace marrowgate::common::memory

#include "core/common/memory/cuda_memory.h"

#include <cstring>
#include <string>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/cuda_ipc.h"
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

// An IPC export the runtime refuses leaves a usable block without a handle, with one warning; a
// free the runtime refuses is logged and the object is reset all the same.
TEST(GpuDeviceMemoryTest, ExportAndFreeFailuresLeaveAUsableThenAnEmptyObject) {
  testing::LogCapture logs;
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kIpcExport, 1,
                                      absl::InternalError("refused export"));
  GpuDeviceMemory memory;
  ASSERT_TRUE(memory.allocate(4096, 0).ok());
  EXPECT_EQ(memory.state, GpuDeviceMemory::State::kDirectAllocation);
  EXPECT_NE(memory.device_ptr, nullptr);
  const cuda::cudaIpcMemHandle_t none{};
  EXPECT_EQ(std::memcmp(&memory.ipc_handle, &none, sizeof(none)), 0);
  EXPECT_EQ(logs.count("get_ipc_mem_handle failed (continuing without IPC handle): INTERNAL: "
                       "refused export"),
            1);
  const std::string bytes(4096, 'm');
  EXPECT_TRUE(
      cuda::memcpy(memory.device_ptr, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice)
          .ok());

  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kFree, 1,
                                      absl::InternalError("refused free"));
  memory.release_resources();
  EXPECT_EQ(logs.count("release_resources - free failed for address"), 1);
  EXPECT_EQ(memory.device_ptr, nullptr);
  EXPECT_EQ(memory.size, 0u);
  EXPECT_EQ(memory.state, GpuDeviceMemory::State::kUninitialized);
  cuda::fake_backend::clear_call_failures();
}

// A device switch or an allocation the runtime refuses fails allocate with its status and
// leaves the object empty and usable; a switch refused during release does not stop it.
TEST(GpuDeviceMemoryTest, RefusedSwitchOrAllocationLeavesNothingAndReleaseGoesOn) {
  using cuda::fake_backend::FakeCall;
  for (FakeCall call : {FakeCall::kSetDevice, FakeCall::kMalloc}) {
    SCOPED_TRACE(static_cast<int>(call));
    cuda::fake_backend::fail_next_calls(call, 1, absl::InternalError("refused"));
    GpuDeviceMemory memory;
    EXPECT_EQ(memory.allocate(4096, 0), absl::InternalError("refused"));
    EXPECT_EQ(memory.device_ptr, nullptr);
    EXPECT_EQ(memory.size, 0u);
    EXPECT_EQ(memory.state, GpuDeviceMemory::State::kUninitialized);
    EXPECT_TRUE(memory.allocate(4096, 0).ok());
    cuda::fake_backend::clear_call_failures();
  }
  GpuDeviceMemory memory;
  ASSERT_TRUE(memory.allocate(4096, 0).ok());
  cuda::fake_backend::fail_next_calls(FakeCall::kSetDevice, 1, absl::InternalError("refused"));
  memory.release_resources();
  EXPECT_EQ(memory.device_ptr, nullptr);
  EXPECT_EQ(memory.device_id, -1);
  EXPECT_EQ(memory.state, GpuDeviceMemory::State::kUninitialized);
  cuda::fake_backend::clear_call_failures();
}

// A block that is a mapping of another allocation's IPC handle closes the mapping on release
// and leaves the exporter's memory alone.
TEST(GpuDeviceMemoryTest, ReleasingAnIpcMappingClosesItOnly) {
  GpuDeviceMemory exported;
  ASSERT_TRUE(exported.allocate(4096, 0).ok());
  absl::StatusOr<cuda::IpcMapping> mapping = cuda::IpcMapping::open(exported.ipc_handle, 1);
  ASSERT_TRUE(mapping.ok()) << mapping.status();
  GpuDeviceMemory mapped;
  mapped.ipc_mapping = std::move(*mapping);
  mapped.device_ptr = mapped.ipc_mapping.get();
  mapped.size = 4096;
  mapped.device_id = 0;
  mapped.state = GpuDeviceMemory::State::kIpcMapping;
  testing::LogCapture logs;
  mapped.release_resources();
  EXPECT_EQ(logs.count("GpuDeviceMemory: Closing CUDA IPC memory handle for ptr"), 1);
  EXPECT_EQ(mapped.ipc_mapping.get(), nullptr);
  EXPECT_EQ(mapped.device_ptr, nullptr);
  EXPECT_EQ(mapped.state, GpuDeviceMemory::State::kUninitialized);
  const std::string bytes(4096, 'x');
  EXPECT_TRUE(
      cuda::memcpy(exported.device_ptr, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice)
          .ok());
}

}  // namespace
}  // namespace marrowgate::common::memory

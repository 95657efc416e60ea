#include "core/cuda/cuda_ipc.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/testing/fake_backend_counts.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

TEST(IpcHandleValueTest, SetCopyAndByteViews) {
  cudaIpcMemHandle_t h;
  std::memset(h.reserved, 0, sizeof(h.reserved));
  EXPECT_FALSE(ipc_handle_is_set(h));
  h.reserved[63] = 1;
  EXPECT_TRUE(ipc_handle_is_set(h));
  for (int i = 0; i < 64; ++i) h.reserved[i] = static_cast<char>(i * 7);
  const cudaIpcMemHandle_t copy = copy_ipc_handle(h);
  EXPECT_EQ(std::memcmp(copy.reserved, h.reserved, 64), 0);
  const std::string_view bytes = ipc_handle_bytes(h);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(std::memcmp(bytes.data(), h.reserved, 64), 0);
  const auto [begin, end] = ipc_handle_byte_range(h);
  ASSERT_EQ(end - begin, 64);
  EXPECT_EQ(std::vector<unsigned char>(begin, end),
            std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

class IpcMappingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(is_fake_backend());
    ASSERT_TRUE(set_device(0).ok());
    ASSERT_TRUE(malloc(&exported_, 4096).ok());
    ASSERT_TRUE(get_ipc_mem_handle(&handle_, exported_).ok());
  }
  void TearDown() override {
    ASSERT_TRUE(free(exported_).ok());
    ASSERT_TRUE(set_device(0).ok());
  }

  void* exported_ = nullptr;
  cudaIpcMemHandle_t handle_;
};

TEST_F(IpcMappingTest, RejectsHandleBytesOfTheWrongLength) {
  const std::string raw(ipc_handle_bytes(handle_));
  for (size_t n : {size_t{0}, size_t{63}, size_t{65}}) {
    SCOPED_TRACE(n);
    std::string bytes = raw;
    bytes.resize(n, 'x');
    absl::StatusOr<IpcMapping> m = IpcMapping::open(bytes, cudaIpcMemLazyEnablePeerAccess);
    EXPECT_EQ(m.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(m.status().message(), "invalid CUDA IPC handle size");
  }
  absl::StatusOr<IpcMapping> m = IpcMapping::open(raw, cudaIpcMemLazyEnablePeerAccess);
  ASSERT_TRUE(m.ok()) << m.status();
  std::memcpy(exported_, "seen", 4);
  EXPECT_EQ(std::memcmp(m->get(), "seen", 4), 0);
}

TEST_F(IpcMappingTest, ClosesOnItsOwnDeviceAndRestoresTheCaller) {
  const size_t before = fake_backend::ipc_mapping_count();
  ASSERT_TRUE(set_device(1).ok());
  absl::StatusOr<IpcMapping> m = IpcMapping::open(handle_, cudaIpcMemLazyEnablePeerAccess);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(fake_backend::ipc_mapping_count(), before + 1);
  std::thread([&] {
    // A new thread starts on device 0; closing switches to device 1 and back.
    EXPECT_TRUE(m->close().ok());
    int device = -1;
    EXPECT_TRUE(get_device(&device).ok());
    EXPECT_EQ(device, 0);
  }).join();
  EXPECT_EQ(fake_backend::ipc_mapping_count(), before);
  EXPECT_EQ(m->get(), nullptr);
  EXPECT_TRUE(m->close().ok());  // second close: nothing to do
}

// A handle the runtime refuses comes back with the runtime's own status, and nothing is mapped.
TEST_F(IpcMappingTest, AHandleTheRuntimeRefusesReturnsItsStatus) {
  cudaIpcMemHandle_t zero;
  std::memset(zero.reserved, 0, sizeof(zero.reserved));
  cudaIpcMemHandle_t unknown = zero;  // 4096 bytes of an object no allocation made
  unknown.reserved[1] = 0x10;
  std::memcpy(unknown.reserved + 8, "/mwfake_000000000000000000000000", 32);
  struct Case {
    const char* name;
    cudaIpcMemHandle_t handle;
  };
  const Case cases[] = {{"all_zero", zero}, {"unknown_name", unknown}};
  const size_t before = fake_backend::ipc_mapping_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* direct = nullptr;
    const absl::Status want =
        open_ipc_mem_handle(&direct, cudaIpcMemLazyEnablePeerAccess, c.handle);
    ASSERT_FALSE(want.ok());
    const std::string bytes(ipc_handle_bytes(c.handle));
    absl::StatusOr<IpcMapping> m = IpcMapping::open(bytes, cudaIpcMemLazyEnablePeerAccess);
    EXPECT_EQ(m.status(), want);
    EXPECT_EQ(fake_backend::ipc_mapping_count(), before);
  }
}

// A close whose device switch or whose close fails returns that status, and the mapping is
// empty afterwards either way: the close is attempted even when the switch failed.
TEST_F(IpcMappingTest, AFailedCloseReturnsItsStatusAndEmptiesTheMapping) {
  using fake_backend::FakeCall;
  struct Case {
    const char* name;
    FakeCall call;
    bool still_mapped;  // a refused close leaves the runtime's mapping open
  };
  const Case cases[] = {
      {"switch_fails", FakeCall::kSetDevice, false},
      {"close_fails", FakeCall::kIpcClose, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake_backend::ipc_mapping_count();
    ASSERT_TRUE(set_device(1).ok());
    absl::StatusOr<IpcMapping> m = IpcMapping::open(handle_, cudaIpcMemLazyEnablePeerAccess);
    ASSERT_TRUE(set_device(0).ok());
    ASSERT_TRUE(m.ok()) << m.status();
    void* pointer = m->get();
    const absl::Status refused = absl::InternalError(c.name);
    fake_backend::fail_next_calls(c.call, 1, refused);
    EXPECT_EQ(m->close(), refused);
    EXPECT_EQ(m->get(), nullptr);
    EXPECT_EQ(fake_backend::ipc_mapping_count(), before + (c.still_mapped ? 1 : 0));
    int device = -1;
    ASSERT_TRUE(get_device(&device).ok());
    EXPECT_EQ(device, 0);
    EXPECT_TRUE(m->close().ok());  // empty: nothing left to close
    ASSERT_TRUE(close_ipc_mem_handle(pointer).ok());
    EXPECT_EQ(fake_backend::ipc_mapping_count(), before);
  }
}

// A caller whose current device cannot be read opens nothing: the runtime's answer comes back
// before the handle is opened, so no mapping is left that nobody owns.
TEST_F(IpcMappingTest, AnUnreadableCurrentDeviceOpensNothing) {
  const size_t before = fake_backend::ipc_mapping_count();
  const absl::Status refused = absl::InternalError("no current context");
  fake_backend::fail_next_calls(fake_backend::FakeCall::kGetDevice, 1, refused);
  EXPECT_EQ(IpcMapping::open(handle_, cudaIpcMemLazyEnablePeerAccess).status(), refused);
  EXPECT_EQ(fake_backend::ipc_mapping_count(), before);
}

// An owner that lets go of its mapping (destroyed, or assigned another) while the runtime refuses
// the close says so in one WARNING line with the runtime's status; the runtime's mapping stays.
TEST_F(IpcMappingTest, AFailedCloseOnLettingGoIsLoggedOnce) {
  for (const bool assigned : {false, true}) {
    SCOPED_TRACE(assigned ? "assigned another" : "destroyed");
    const size_t before = fake_backend::ipc_mapping_count();
    absl::StatusOr<IpcMapping> opened = IpcMapping::open(handle_, cudaIpcMemLazyEnablePeerAccess);
    ASSERT_TRUE(opened.ok()) << opened.status();
    void* pointer = opened->get();
    fake_backend::fail_next_calls(fake_backend::FakeCall::kIpcClose, 1,
                                  absl::InternalError("mapping busy"));
    common::memory::testing::LogCapture log;
    {
      IpcMapping owner = *std::move(opened);
      if (assigned) owner = IpcMapping();
    }
    EXPECT_EQ(log.count_at(google::GLOG_WARNING,
                           "IpcMapping: close_ipc_mem_handle failed: INTERNAL: mapping busy"),
              1)
        << log.text();
    EXPECT_EQ(fake_backend::ipc_mapping_count(), before + 1);
    ASSERT_TRUE(close_ipc_mem_handle(pointer).ok());
    EXPECT_EQ(fake_backend::ipc_mapping_count(), before);
  }
}

TEST_F(IpcMappingTest, MovedFromMappingClosesNothing) {
  const size_t before = fake_backend::ipc_mapping_count();
  absl::StatusOr<IpcMapping> opened = IpcMapping::open(handle_, cudaIpcMemLazyEnablePeerAccess);
  ASSERT_TRUE(opened.ok()) << opened.status();
  void* pointer = opened->get();
  {
    IpcMapping source = *std::move(opened);
    IpcMapping target(std::move(source));
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(target.get(), pointer);
    {
      IpcMapping dropped(std::move(source));  // destroying an empty mapping closes nothing
    }
    EXPECT_EQ(fake_backend::ipc_mapping_count(), before + 1);
    IpcMapping assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.get(), pointer);
    EXPECT_EQ(fake_backend::ipc_mapping_count(), before + 1);
  }
  EXPECT_EQ(fake_backend::ipc_mapping_count(),
            before);  // the one owner closed it once
  IpcMapping empty;
  EXPECT_EQ(empty.get(), nullptr);
}

}  // namespace
}  // namespace marrowgate::cuda

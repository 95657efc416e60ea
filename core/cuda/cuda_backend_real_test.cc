// The real backend on a host without a GPU driver: every runtime call fails, and the errors must
// name the call. Skipped where the build has no CUDA toolkit or where a GPU answers.

#include <cstring>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "core/cuda/cuda_driver_api.h"
#include "core/cuda/cuda_ipc_export.h"
#include "gtest/gtest.h"

#if MG_HAVE_CUDA_RUNTIME
#include <unistd.h>

#include "core/cuda/cuda_backend_real.h"
#endif

namespace marrowgate::cuda {
namespace {

#if MG_HAVE_CUDA_RUNTIME

constexpr char kNoDriver[] =
    " - cudaErrorInsufficientDriver: CUDA driver version is insufficient for CUDA runtime version";

class RealBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    if (backend_.is_available()) GTEST_SKIP() << "a GPU answers on this host";
  }
  RealCudaBackend backend_;
};

TEST_F(RealBackendTest, RuntimeFailuresNameTheCall) {
  int count = -1;
  void* ptr = nullptr;
  cudaStream_t stream = nullptr;
  cudaEvent_t event = nullptr;
  size_t free_bytes = 0, total = 0;
  cudaDeviceProp prop;
  struct Case {
    const char* context;
    absl::Status status;
  };
  const Case cases[] = {
      {"cudaGetDeviceCount(count)", backend_.get_device_count(&count)},
      {"cudaMalloc(ptr, bytes)", backend_.malloc(&ptr, 64)},
      {"cudaStreamCreateWithFlags(stream, flags)", backend_.stream_create_with_flags(&stream, 1)},
      {"cudaEventCreateWithFlags(event, flags)", backend_.event_create_with_flags(&event, 0)},
      {"cudaGetDevice(&current_device)", backend_.mem_get_info(&free_bytes, &total, 0)},
      {"cudaGetDeviceProperties(static_cast<cudaDeviceProp*>(prop), device_id)",
       backend_.get_device_properties(0, &prop)},
      {"cudaSetDevice(dst_device)", backend_.memcpy_peer_async(&count, 1, &count, 0, 4, nullptr)},
      {"cudaIpcCloseMemHandle", backend_.close_ipc_mem_handle(&count)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_EQ(c.status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(c.status.message(), std::string(c.context) + kNoDriver);
  }
  EXPECT_FALSE(backend_.is_fake());
}

TEST_F(RealBackendTest, ArgumentChecksAndNullPointersMakeNoCall) {
  EXPECT_TRUE(backend_.free(nullptr).ok());
  EXPECT_TRUE(backend_.free_host(nullptr).ok());
  EXPECT_EQ(backend_.event_query(nullptr, nullptr).message(), "ready pointer is null");
  EXPECT_EQ(backend_.device_can_access_peer(nullptr, 0, 1).message(), "can_access pointer is null");
  void* ptr = nullptr;
  EXPECT_EQ(backend_.ipc_open_mem_handle_string(std::string(127, '0'), &ptr).message(),
            "Invalid IPC handle size");
  EXPECT_EQ(backend_.ipc_open_mem_handle_string(std::string(129, '0'), &ptr).message(),
            "Invalid IPC handle size");
}

TEST_F(RealBackendTest, EveryDriverCallReturnsTheLoadError) {
  const absl::Status load = ensure_loaded();
  ASSERT_FALSE(load.ok());
  CUdevice device = 0;
  int value = 0;
  size_t granularity = 0, range = 0;
  CUdeviceptr base = 0;
  const absl::Status calls[] = {
      backend_.cu_init(0),
      backend_.cu_device_get(&device, 0),
      backend_.cu_device_get_attribute(&value, 0, 0),
      backend_.cu_mem_get_allocation_granularity(
          &granularity, reinterpret_cast<const CUmemAllocationProp*>(&value), 0),
      backend_.cu_mem_get_address_range(&base, &range, 1),
      backend_.cu_mem_set_access(1, 1, nullptr, 0),  // null desc with count 0 reaches the driver
      backend_.cu_mem_map(1, 1, 0, 1, 0),
      backend_.cu_mem_release(1),
  };
  for (const absl::Status& s : calls) EXPECT_EQ(s, load);
  EXPECT_EQ(backend_.cu_mem_set_access(1, 1, nullptr, 1).message(),
            "desc is null but count is non-zero");
  EXPECT_EQ(backend_.cu_mem_get_allocation_granularity(&granularity, nullptr, 0).message(),
            "prop pointer is null");
  EXPECT_EQ(backend_.cu_mem_get_handle_for_address_range(&value, 0, 1, 0, 0).message(),
            "dptr/size invalid");
}

TEST_F(RealBackendTest, SameProcessHandleNeverReachesCuda) {
  // A handle this process exported (recorded as the raw export would) is refused without a CUDA
  // open while the fallback is off; once freed it is an ordinary handle again.
  cudaIpcMemHandle_t handle;
  std::memset(handle.reserved, 0x42, sizeof(handle.reserved));
  int allocation = 0;
  ipc_export_registry().record(encode_ipc_handle_hex(handle), &allocation, 0, getpid());
  void* opened = nullptr;
  absl::Status refused = backend_.open_ipc_mem_handle(&opened, 1, handle);
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.message(),
            "cudaIpcOpenMemHandle called on a handle exported in the same process; this is "
            "invalid. Use the original device pointer within the exporting process, or a non-IPC "
            "path.");
  EXPECT_EQ(backend_.free(&allocation).message(), std::string("cudaFree(ptr)") + kNoDriver);
  absl::Status after_free = backend_.open_ipc_mem_handle(&opened, 1, handle);
  EXPECT_EQ(after_free.message(),
            std::string("cudaIpcOpenMemHandle(dev_ptr, handle, flags)") + kNoDriver);
}

TEST_F(RealBackendTest, TextCloseForgivesOnlyExportedPointersWhileTheFallbackIsOn) {
  // A pointer the fallback handed out was never opened, so CUDA refuses to close it; the text
  // close forgives that while the fallback is on, the raw close never does.
  cudaIpcMemHandle_t handle;
  std::memset(handle.reserved, 0x43, sizeof(handle.reserved));
  int exported = 0, other = 0;
  ipc_export_registry().record(encode_ipc_handle_hex(handle), &exported, 0, getpid());
  const std::string refused = std::string("cudaIpcCloseMemHandle") + kNoDriver;

  EXPECT_EQ(backend_.ipc_close_mem_handle(&exported).message(), refused);  // flag still clear
  backend_.set_record_ipc_device(true);
  struct Case {
    const char* name;
    absl::Status status;
    const char* want;  // null: OK
  };
  const Case cases[] = {
      {"text_close_of_exported", backend_.ipc_close_mem_handle(&exported), nullptr},
      {"text_close_of_other", backend_.ipc_close_mem_handle(&other), refused.c_str()},
      {"raw_close_of_exported", backend_.close_ipc_mem_handle(&exported), refused.c_str()},
  };
  backend_.set_record_ipc_device(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want == nullptr) {
      EXPECT_TRUE(c.status.ok()) << c.status;
    } else {
      EXPECT_EQ(c.status.code(), absl::StatusCode::kInternal);
      EXPECT_EQ(c.status.message(), c.want);
    }
  }
  (void)backend_.free(&exported);  // drops the record; cudaFree itself fails here
  EXPECT_FALSE(ipc_export_registry().is_exported(&exported));
}

#else

TEST(RealBackendTest, NotBuilt) { GTEST_SKIP() << "built without the CUDA toolkit"; }

#endif

}  // namespace
}  // namespace marrowgate::cuda

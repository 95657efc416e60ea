/*
 * Runs DeviceManager against a simulated GPU backend and checks its lookups, its partial set-up
 * after a failure, its memory figures and its destructor. Each test starts from host_with, which
 * fixes the GPU count, and some replace further calls to inject a failure. Tests that check
 * clean-up put the manager in an inner block, so its destructor has run before the final checks.
 */
#include "core/store/components/device_manager.h"

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/metrics.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/testing/fake_backend_counts.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "gtest/gtest.h"

namespace marrowgate::store::components {
namespace {

using common::otel::testing::attribute_string;
using common::otel::testing::RecordingMeterProvider;

// The simulated backend's UUID bytes are "GPU-" followed by the ordinal, little-endian, and zeros.
constexpr char kUuid0[] = "4750552d-0000-0000-0000-000000000000";
// Ordinal 1 is stored as bytes 01 00 00 00, which are bytes 4 to 7 of the UUID and so print as the
// second and third groups, 0100-0000.
constexpr char kUuid1[] = "4750552d-0100-0000-0000-000000000000";

class DeviceManagerTest : public ::testing::Test {
 protected:
  // The simulated host, cut down to `count` GPUs.
  static DeviceManager::GpuCalls host_with(int count) {
    DeviceManager::GpuCalls calls = DeviceManager::GpuCalls::process_backend();
    // Only the count is replaced, so ordinals 0 to count - 1 must exist in the simulated backend,
    // which still answers the other calls.
    calls.get_device_count = [count](int* out) {
      *out = count;
      return absl::OkStatus();
    };
    return calls;
  }

  const std::shared_ptr<RecordingMeterProvider> provider_ =
      common::otel::testing::process_recording_meter_provider();
};

TEST_F(DeviceManagerTest, EnumeratesGpusAndAnswersByOrdinalAndUuid) {
  DeviceManager manager(host_with(2));
  ASSERT_TRUE(manager.initialize().ok());
  EXPECT_EQ(manager.device_count(), 2);

  for (int ordinal : {0, 1}) {
    SCOPED_TRACE(ordinal);
    absl::StatusOr<const DeviceManager::DeviceInfo*> info = manager.get_device_info(ordinal);
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ((*info)->uuid, ordinal == 0 ? kUuid0 : kUuid1);
    EXPECT_GT((*info)->total_memory_bytes, 0u);
    EXPECT_NE((*info)->stream, nullptr);
    EXPECT_EQ(replica::GpuUuidRegistry::instance().gpu_location(ordinal).uuid, (*info)->uuid);
  }
  // The two ordinals just outside the valid range 0 to 1, one on each side.
  for (int ordinal : {2, -1}) {
    const auto info = manager.get_device_info(ordinal);
    EXPECT_EQ(info.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(info.status().message(), "GPU device " + std::to_string(ordinal) + " not found");
  }

  EXPECT_EQ(*manager.find_device_by_uuid(kUuid1), 1);
  struct Case {
    const char* name;
    std::string uuid;
  };
  // Near misses of a UUID that is in the table: the lookup neither folds case nor strips a prefix.
  const Case misses[] = {
      {"upper_case", "4750552D-0100-0000-0000-000000000000"},
      {"prefixed", std::string("GPU-") + kUuid1},
      {"empty", ""},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    const auto found = manager.find_device_by_uuid(c.uuid);
    EXPECT_EQ(found.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(found.status().message(), "No GPU found with UUID: " + c.uuid);
  }
}

TEST_F(DeviceManagerTest, HostWithoutGpusDoesNotStart) {
  // Counted before the manager runs and compared afterwards, so meters that already exist in the
  // provider do not matter. initialize has to return before it asks for a meter.
  const size_t meters_before = provider_->meters().size();
  DeviceManager manager(host_with(0));
  const absl::Status s = manager.initialize();
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(s.message(), "No GPUs found");
  EXPECT_EQ(provider_->meters().size(), meters_before);
  EXPECT_TRUE(provider_->collect("mw_memory_pool_bytes").empty());
}

TEST_F(DeviceManagerTest, FailedStreamAtOrdinalOneLeavesOrdinalZeroSetUp) {
  const size_t streams_before = cuda::fake_backend::stream_count();
  {
    DeviceManager::GpuCalls calls = host_with(2);
    // stream_create receives no ordinal, so the replacement asks which device is current. This
    // works only because initialize calls set_device for each ordinal before creating its stream.
    calls.stream_create = [](cuda::cudaStream_t* stream) {
      int current = -1;
      if (absl::Status s = cuda::get_device(&current); !s.ok()) return s;
      if (current == 1) return absl::InternalError("stream creation failed on device 1");
      return cuda::stream_create(stream);
    };
    DeviceManager manager(std::move(calls));
    const absl::Status s = manager.initialize();
    EXPECT_EQ(s, absl::InternalError("stream creation failed on device 1"));

    const auto zero = manager.get_device_info(0);
    ASSERT_TRUE(zero.ok());
    EXPECT_NE((*zero)->stream, nullptr);
    EXPECT_GT((*zero)->total_memory_bytes, 0u);
    // One stream more than before: ordinal 0 got its stream, and ordinal 1 failed before reaching
    // the backend.
    EXPECT_EQ(cuda::fake_backend::stream_count(), streams_before + 1);
  }
  EXPECT_EQ(cuda::fake_backend::stream_count(), streams_before);  // destroyed with the manager
}

TEST_F(DeviceManagerTest, QueryFreeMemoryRefreshesTheCachedFigureAndTheGauge) {
  // Captured by reference, so flipping it after initialize makes later memory reads fail on the
  // same manager. It is declared before the manager and therefore outlives it.
  bool fail_info = false;
  DeviceManager::GpuCalls calls = host_with(2);
  calls.mem_get_info = [&fail_info](size_t* free_bytes, size_t* total_bytes, int ordinal) {
    if (fail_info) return absl::UnavailableError("device lost");
    return cuda::mem_get_info(free_bytes, total_bytes, ordinal);
  };
  DeviceManager manager(std::move(calls));
  ASSERT_TRUE(manager.initialize().ok());
  // This pointer is kept across the queries below and sees the refreshed figure, since it refers
  // to the table entry itself and not to a copy.
  const DeviceManager::DeviceInfo* one = *manager.get_device_info(1);
  const uint64_t total = one->total_memory_bytes;
  const uint64_t free_before = one->free_memory_bytes.load();

  void* block = nullptr;
  ASSERT_TRUE(cuda::set_device(1).ok());
  ASSERT_TRUE(cuda::malloc(&block, 1 << 20).ok());
  const absl::StatusOr<uint64_t> free_after = manager.query_free_memory(1);
  ASSERT_TRUE(free_after.ok()) << free_after.status();
  // The allocation is 1 << 20 = 1048576 bytes, and the free figure must drop by exactly that much.
  EXPECT_EQ(*free_after, free_before - (1 << 20));
  EXPECT_EQ(one->free_memory_bytes.load(), *free_after);
  EXPECT_EQ(one->total_memory_bytes, total);

  // The gauge reports the cached figures, two observations per GPU.
  const auto observed = provider_->collect("mw_memory_pool_bytes");
  // Two GPUs times two memory types, total and free, gives four observations.
  ASSERT_EQ(observed.size(), 4u);
  bool saw_free_one = false;
  for (const auto& m : observed) {
    EXPECT_EQ(attribute_string(m.attributes, "location"), "gpu");
    if (attribute_string(m.attributes, "device_id") == "1" &&
        attribute_string(m.attributes, "memory_type") == "free") {
      saw_free_one = true;
      EXPECT_EQ(m.value, static_cast<double>(*free_after));
    }
  }
  EXPECT_TRUE(saw_free_one);

  // Freeing the block first makes the cached figure differ from the real one, so the equality
  // check below shows that a failed query did not touch the cache.
  ASSERT_TRUE(cuda::free(block).ok());
  fail_info = true;
  EXPECT_EQ(manager.query_free_memory(1).status(), absl::UnavailableError("device lost"));
  EXPECT_EQ(one->free_memory_bytes.load(), *free_after);  // kept
  // fail_info is still set here, yet the result is NotFound, because the table lookup precedes any
  // GPU call.
  EXPECT_EQ(manager.query_free_memory(5).status().code(), absl::StatusCode::kNotFound);
}

TEST_F(DeviceManagerTest, CleanupFailuresAreLoggedAndTheWalkGoesOn) {
  common::memory::testing::LogCapture logs;
  bool failing = false;
  int destroyed = 0;
  {
    DeviceManager::GpuCalls calls = host_with(2);
    // Copied out before the entry is overwritten, so that the replacement forwards to the backend
    // and does not call itself.
    auto set_device = calls.set_device;
    calls.set_device = [&failing, set_device](int ordinal) {
      if (failing && ordinal == 0) return absl::InternalError("set failed");
      return set_device(ordinal);
    };
    auto stream_destroy = calls.stream_destroy;
    // Destroys the stream for real and then reports a failure, so the error path is exercised
    // without leaving that stream behind. The reference captures stay valid during the manager's
    // destructor because both variables are declared before the manager.
    calls.stream_destroy = [&](cuda::cudaStream_t stream) {
      ++destroyed;
      absl::Status s = stream_destroy(stream);
      return s.ok() ? absl::InternalError("destroy failed") : s;
    };
    DeviceManager manager(std::move(calls));
    ASSERT_TRUE(manager.initialize().ok());
    // Set only now because initialize also calls set_device(0) and has to succeed first.
    failing = true;
  }
  EXPECT_EQ(destroyed, 1);  // device 0 was skipped, device 1 still reached
  // Messages are counted, not checked in sequence, since the destructor walks a hash map whose
  // order is unspecified.
  EXPECT_EQ(logs.count("Failed to set device 0 during cleanup: INTERNAL: set failed"), 1);
  EXPECT_EQ(logs.count("Failed to destroy stream for device 1: INTERNAL: destroy failed"), 1);
}

}  // namespace
}  // namespace marrowgate::store::components

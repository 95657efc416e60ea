#include "core/cuda/cuda_stream.h"

#include <set>
#include <vector>

#include "absl/status/status.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/testing/fake_backend_counts.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

std::vector<cudaStream_t> take(CudaStreamPool& pool, int device, int priority, int n) {
  std::vector<cudaStream_t> out;
  for (int i = 0; i < n; ++i) {
    auto s = pool.get_stream(device, priority);
    EXPECT_TRUE(s.ok()) << s.status();
    if (!s.ok()) break;
    EXPECT_EQ(s->device_id, device);
    out.push_back(s->stream);
  }
  return out;
}

TEST(CudaStreamPoolTest, RejectsNegativeDevices) {
  ASSERT_TRUE(is_fake_backend());
  CudaStreamPool pool;
  absl::StatusOr<PooledStream> s = pool.get_stream(-1, 0);
  EXPECT_EQ(s.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(s.status().message(), "invalid device_id for CUDA stream pool");
  // A device the backend refuses to switch to reports the switch failure.
  EXPECT_EQ(pool.get_stream(7, 0).status().message(), "Invalid device ID: 7");
}

TEST(CudaStreamPoolTest, HandsOutEachListInRotation) {
  CudaStreamPool pool;
  const size_t before = fake_backend::stream_count();
  const std::vector<cudaStream_t> normal = take(pool, 1, 0, 33);
  EXPECT_EQ(fake_backend::stream_count(),
            before + 64);  // both lists made on the first request
  ASSERT_EQ(normal.size(), 33u);
  EXPECT_EQ(std::set<cudaStream_t>(normal.begin(), normal.end() - 1).size(), 32u);
  EXPECT_EQ(normal[32], normal[0]);

  // High-priority requests cycle their own list; requests of other priorities (0, -2, 5) keep
  // taking default streams and do not move the high-priority counter.
  std::vector<cudaStream_t> high;
  std::vector<cudaStream_t> others;
  for (int i = 0; i < 33; ++i) {
    high.push_back(pool.get_stream(1, -1)->stream);
    others.push_back(pool.get_stream(1, i % 2 == 0 ? -2 : 5)->stream);
  }
  EXPECT_EQ(std::set<cudaStream_t>(high.begin(), high.end() - 1).size(), 32u);
  EXPECT_EQ(high[32], high[0]);
  const std::set<cudaStream_t> normal_set(normal.begin(), normal.end());
  for (cudaStream_t s : high) EXPECT_FALSE(normal_set.contains(s));
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(others[i], normal[(i + 1) % 32]);  // the 33rd normal request was index 0
  }
  pool.destroy_all();
  EXPECT_EQ(fake_backend::stream_count(), before);
}

TEST(CudaStreamPoolTest, DestroyAllThenRequestMakesAFreshSet) {
  ASSERT_TRUE(set_device(0).ok());  // the caller's device, whatever an earlier test left current
  CudaStreamPool pool;
  const size_t before = fake_backend::stream_count();
  ASSERT_TRUE(pool.get_stream(0, 0).ok());
  ASSERT_TRUE(pool.get_stream(2, -1).ok());
  EXPECT_EQ(fake_backend::stream_count(), before + 128);
  pool.destroy_all();
  EXPECT_EQ(fake_backend::stream_count(), before);
  pool.destroy_all();  // nothing initialised: nothing to do

  const std::vector<cudaStream_t> fresh = take(pool, 0, 0, 33);
  EXPECT_EQ(fake_backend::stream_count(), before + 64);
  EXPECT_EQ(fresh[32], fresh[0]);  // rotation restarted at the first stream of the new set
  for (cudaStream_t s : fresh) EXPECT_TRUE(stream_synchronize(s).ok());
  pool.destroy_all();
  int device = -1;
  ASSERT_TRUE(get_device(&device).ok());
  EXPECT_EQ(device, 0);  // the guard restored the caller's device
}

// A stream that cannot be made fails the request with the backend's status; the streams made
// before it are destroyed, and the next request for the device makes the whole set again.
TEST(CudaStreamPoolTest, AFailedCreationIsReturnedAndRetriedFromNothing) {
  using fake_backend::FakeCall;
  struct Case {
    const char* name;
    FakeCall call;
  };
  const Case cases[] = {
      {"default_stream", FakeCall::kStreamCreateWithFlags},
      {"priority_stream", FakeCall::kStreamCreateWithPriority},  // after the 32 default ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CudaStreamPool pool;
    const size_t before = fake_backend::stream_count();
    const absl::Status refused = absl::ResourceExhaustedError("no more streams");
    fake_backend::fail_next_calls(c.call, 1, refused);
    EXPECT_EQ(pool.get_stream(3, 0).status(), refused);
    EXPECT_EQ(fake_backend::stream_count(), before);
    const std::vector<cudaStream_t> again = take(pool, 3, 0, 33);
    EXPECT_EQ(fake_backend::stream_count(), before + 64);
    EXPECT_EQ(again[32], again[0]);
    pool.destroy_all();
    EXPECT_EQ(fake_backend::stream_count(), before);
  }
}

// A device that cannot be made current during destroy_all keeps its streams, still handed out in
// rotation; the other devices are cleaned all the same.
TEST(CudaStreamPoolTest, ADeviceThatCannotBeMadeCurrentKeepsItsStreams) {
  ASSERT_TRUE(set_device(0).ok());
  CudaStreamPool pool;
  const size_t before = fake_backend::stream_count();
  ASSERT_TRUE(pool.get_stream(0, 0).ok());  // the current device: destroy_all switches to nothing
  const std::vector<cudaStream_t> kept = take(pool, 2, 0, 32);
  ASSERT_EQ(fake_backend::stream_count(), before + 128);

  fake_backend::fail_next_calls(fake_backend::FakeCall::kSetDevice, 1,
                                absl::InternalError("switch refused"));
  pool.destroy_all();
  EXPECT_EQ(fake_backend::stream_count(), before + 64);  // device 0 cleaned, device 2 kept
  absl::StatusOr<PooledStream> next = pool.get_stream(2, 0);
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(next->stream, kept[0]);  // the rotation goes on over the same streams
  EXPECT_TRUE(stream_synchronize(next->stream).ok());
  EXPECT_EQ(fake_backend::stream_count(), before + 64);
  int device = -1;
  ASSERT_TRUE(get_device(&device).ok());
  EXPECT_EQ(device, 0);

  pool.destroy_all();
  EXPECT_EQ(fake_backend::stream_count(), before);
}

}  // namespace
}  // namespace marrowgate::cuda

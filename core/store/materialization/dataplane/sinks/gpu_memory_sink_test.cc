#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

std::shared_ptr<common::memory::GpuDeviceMemory> gpu_block(uint64_t size) {
  auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
  EXPECT_TRUE(memory->allocate(size, 0).ok());
  return memory;
}

TEST(GpuMemorySinkTest, BoundsAreCheckedButNotSticky) {
  auto memory = gpu_block(100);
  const std::string src(100, 'x');
  GpuMemorySink sink({memory->device_ptr, 100, false, 0, memory});
  EXPECT_TRUE(sink.write_at(60, src.data(), 40).ok());
  EXPECT_EQ(sink.write_at(60, src.data(), 41).message(),
            "Write would exceed total GPU memory size");
  EXPECT_EQ(sink.write_at(UINT64_MAX, src.data(), 2).code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(sink.write(src.data(), 10).ok());
  EXPECT_TRUE(sink.write(src.data(), 10).ok());
  // A zero-length copy is refused by the copy service and sticks.
  absl::Status refused = sink.write_at(0, src.data(), 0);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(sink.write_at(0, src.data(), 1), refused);
  EXPECT_EQ(sink.close(), refused);
}

TEST(GpuMemorySinkTest, CloseReportsAShortTransferByCoverage) {
  struct Write {
    uint64_t offset, len;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    bool ok;
  };
  const Case cases[] = {
      {"two_halves", {{0, 50}, {50, 50}}, true},
      {"one_half", {{0, 50}}, false},
      {"overlap_hides_gap", {{0, 60}, {20, 40}}, false},
      {"overlap_covering", {{0, 60}, {40, 60}}, true},
  };
  const std::string src(100, 'y');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = gpu_block(100);
    GpuMemorySink sink({memory->device_ptr, 100, true, 0, memory});
    for (const Write& w : c.writes) ASSERT_TRUE(sink.write_at(w.offset, src.data(), w.len).ok());
    absl::Status closed = sink.close();
    EXPECT_EQ(closed.ok(), c.ok) << closed;
    if (!c.ok) {
      EXPECT_EQ(closed.message(),
                "incomplete GPU transfer: bytes written do not match expected total");
    }
  }
}

TEST(GpuMemorySinkTest, AsyncWritesLandAndTheTailWriteCompletesFirst) {
  auto memory = gpu_block(8192);
  std::string src(8192, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7);
  GpuMemorySink sink({memory->device_ptr, 8192, true, 0, memory});
  auto head = sink.write_at_async(0, src.data(), 4096, {});
  ASSERT_TRUE(head.ok()) << head.status();
  auto tail = sink.write_at_async(4096, src.data() + 4096, 4096, {});
  ASSERT_TRUE(tail.ok()) << tail.status();
  EXPECT_TRUE(tail->wait(absl::ZeroDuration()).ok());  // already complete
  EXPECT_TRUE(head->wait().ok());
  EXPECT_TRUE(sink.close().ok());
  std::string back(8192, '\0');
  ASSERT_TRUE(
      cuda::memcpy(back.data(), memory->device_ptr, 8192, cuda::cudaMemcpyDeviceToHost).ok());
  EXPECT_EQ(back, src);
}

TEST(GpuMemorySinkTest, CloseWaitsForCopiesInFlightAndReportsALateFailure) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto memory = gpu_block(8192);
  const std::string src(8192, 'z');
  GpuMemorySink::Config config{memory->device_ptr, 8192, false, 0, memory};
  config.inflight_limit_enabled = false;
  GpuMemorySink sink(std::move(config));
  // The first copy's completion holds the copy stream, so the second copy is still in flight
  // when close is called; that copy then fails on the device.
  absl::Notification release;
  AsyncPositionedSink::AsyncWriteOptions held;
  held.copy_options.emplace();
  held.copy_options->on_complete = [&release](absl::Status) {
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  };
  auto first = sink.write_at_async(0, src.data(), 1024, held);
  ASSERT_TRUE(first.ok()) << first.status();
  cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700);
  auto failing = sink.write_at_async(1024, src.data(), 1024, {});
  ASSERT_TRUE(failing.ok()) << failing.status();

  absl::Status closed;
  std::thread closer([&] { closed = sink.close(); });
  release.Notify();
  closer.join();
  const absl::Status copy_status = failing->wait(absl::ZeroDuration());
  ASSERT_FALSE(copy_status.ok());
  EXPECT_EQ(closed, copy_status);
  EXPECT_EQ(sink.close(), copy_status);
  EXPECT_TRUE(first->wait(absl::ZeroDuration()).ok());
}

}  // namespace
}  // namespace marrowgate::store::loader

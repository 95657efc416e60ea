#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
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

std::shared_ptr<common::memory::GpuDeviceMemory> gpu_block_on(uint64_t size, int32_t device) {
  auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
  EXPECT_TRUE(memory->allocate(size, device).ok());
  return memory;
}

// A sink over all of `memory` on device 0 whose copies are neither admitted to nor counted in
// the device's window.
GpuMemorySink::Config unwindowed(std::shared_ptr<common::memory::GpuDeviceMemory> memory) {
  GpuMemorySink::Config config{memory->device_ptr, memory->size, false, 0, memory};
  config.inflight_limit_enabled = false;
  return config;
}

// Write options whose copy's completion holds its device's copy stream until `release` is
// notified: the copies submitted after it stay in flight until then.
AsyncPositionedSink::AsyncWriteOptions holding_until(absl::Notification& release) {
  AsyncPositionedSink::AsyncWriteOptions held;
  held.copy_options.emplace();
  held.copy_options->on_complete = [&release](absl::Status) {
    release.WaitForNotificationWithTimeout(absl::Seconds(30));
  };
  return held;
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

// Only the write that reaches the last byte waits for its copy: one ending a byte earlier returns
// while its copy is still held behind another. A tail copy that fails on the device is returned
// and logged, but does not stick: the next write runs.
TEST(GpuMemorySinkTest, OnlyTheTailWriteWaitsAndItsFailureDoesNotStick) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto memory = gpu_block(8192);
  const std::string src(8192, 't');
  GpuMemorySink sink(unwindowed(memory));
  absl::Notification release;
  const AsyncPositionedSink::AsyncWriteOptions held = holding_until(release);
  auto first = sink.write_at_async(0, src.data(), 1024, held);
  ASSERT_TRUE(first.ok()) << first.status();
  auto short_of_tail = sink.write_at_async(1024, src.data(), 8191 - 1024, {});
  ASSERT_TRUE(short_of_tail.ok()) << short_of_tail.status();
  EXPECT_EQ(short_of_tail->wait(absl::ZeroDuration()).code(), absl::StatusCode::kDeadlineExceeded);
  release.Notify();
  EXPECT_TRUE(short_of_tail->wait().ok());

  common::memory::testing::LogCapture logs;
  cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700);
  auto failed_tail = sink.write_at_async(8191, src.data(), 1, {});
  ASSERT_FALSE(failed_tail.ok());
  EXPECT_EQ(logs.count(absl::StrCat("GpuMemorySink tail wait failed offset=8191 bytes=1: ",
                                    failed_tail.status().ToString())),
            1)
      << logs.text();
  auto tail = sink.write_at_async(8191, src.data(), 1, {});
  ASSERT_TRUE(tail.ok()) << tail.status();
  EXPECT_TRUE(tail->wait(absl::ZeroDuration()).ok());  // waited for inside the write
  EXPECT_TRUE(sink.write_at(0, src.data(), 16).ok());
  // The failed copy itself still fails close: its byte may never have landed.
  EXPECT_EQ(sink.close(), failed_tail.status());
}

// A refused switch to the sink's device sticks: the write returns it and so does every later call.
TEST(GpuMemorySinkTest, ARefusedDeviceSwitchSticks) {
  ASSERT_TRUE(cuda::is_fake_backend());
  const std::string src(64, 's');
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "write_at_async" : "write_at");
    // Device 1, with the test thread back on device 0 after the allocation: each write switches.
    auto memory = gpu_block_on(64, 1);
    ASSERT_TRUE(cuda::set_device(0).ok());
    GpuMemorySink sink({memory->device_ptr, 64, false, 1, memory});
    const absl::Status refused = absl::InternalError("refused switch");
    cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kSetDevice, 1, refused);
    const absl::Status first = async ? sink.write_at_async(0, src.data(), 8, {}).status()
                                     : sink.write_at(0, src.data(), 8);
    cuda::fake_backend::clear_call_failures();
    EXPECT_EQ(first, refused);
    EXPECT_EQ(sink.write_at(8, src.data(), 8), refused);
    EXPECT_EQ(sink.write_at_async(16, src.data(), 8, {}).status(), refused);
    EXPECT_EQ(sink.write(src.data(), 8), refused);
    EXPECT_EQ(sink.close(), refused);
  }
}

TEST(GpuMemorySinkTest, CloseWaitsForCopiesInFlightAndReportsALateFailure) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto memory = gpu_block(8192);
  const std::string src(8192, 'z');
  GpuMemorySink sink(unwindowed(memory));
  // The first copy's completion holds the copy stream, so the second copy is still in flight
  // when close is called; that copy then fails on the device.
  absl::Notification release;
  const AsyncPositionedSink::AsyncWriteOptions held = holding_until(release);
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

// The in-flight bytes the gauge reports for `device`.
double inflight_gauge(int32_t device) {
  double bytes = -1;
  for (const auto& m : common::otel::testing::process_recording_meter_provider()->collect(
           "mw_tx_inflight_bytes_gauge")) {
    if (common::otel::testing::attribute_string(m.attributes, "gpu") == std::to_string(device)) {
      bytes = m.value;
    }
  }
  return bytes;
}

// With two copies allowed in flight on a device, a further asynchronous write waits until one of
// them completes; the gauge shows the bytes in flight. (Device 2 is this test's alone: the
// window is per device and process.)
TEST(GpuMemorySinkTest, AWriteWaitsWhileItsDeviceHasTwoCopiesInFlight) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto memory = gpu_block_on(8192, 2);
  GpuMemorySink sink({memory->device_ptr, 8192, false, 2, memory});
  const std::string src(8192, 'w');
  // The first copy's completion holds the device's copy stream: the copies after it stay in
  // flight until it is let go.
  absl::Notification release;
  const AsyncPositionedSink::AsyncWriteOptions held = holding_until(release);
  ASSERT_TRUE(sink.write_at_async(0, src.data(), 1024, held).ok());
  ASSERT_TRUE(sink.write_at_async(1024, src.data(), 1024, {}).ok());
  ASSERT_TRUE(sink.write_at_async(2048, src.data(), 1024, {}).ok());
  EXPECT_EQ(inflight_gauge(2), 2048);  // the second and the third

  std::atomic<bool> calling{false};
  absl::Time returned_at;
  std::thread fourth([&] {
    calling = true;
    EXPECT_TRUE(sink.write_at_async(3072, src.data(), 1024, {}).ok());
    returned_at = absl::Now();
  });
  while (!calling.load()) {
  }
  const absl::Time called_by = absl::Now();
  while (absl::Now() - called_by < absl::Milliseconds(2)) {
  }
  const absl::Time released_at = absl::Now();
  release.Notify();
  fourth.join();
  EXPECT_GE(returned_at, released_at) << "the fourth write did not wait for a copy in flight";
  EXPECT_TRUE(sink.close().ok());
  EXPECT_EQ(inflight_gauge(2), 0);
}

// A write larger than the window is admitted when nothing is in flight; a submission the runtime
// refuses gives its admission back at once. (Device 3 is this test's alone.)
TEST(GpuMemorySinkTest, ALargeWriteIsAdmittedAloneAndARefusedOneGivesItsAdmissionBack) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto memory = gpu_block_on(16384, 3);
  GpuMemorySink::Config config{memory->device_ptr, 16384, false, 3, memory};
  config.max_inflight_bytes = 4096;
  GpuMemorySink sink(config);
  const std::string src(16384, 'l');
  auto large = sink.write_at_async(0, src.data(), 8192, {});
  ASSERT_TRUE(large.ok()) << large.status();
  EXPECT_TRUE(large->wait().ok());
  EXPECT_EQ(inflight_gauge(3), 0);

  GpuMemorySink refused_sink(config);
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyAsync, 1,
                                      absl::InternalError("refused copy"));
  EXPECT_EQ(refused_sink.write_at_async(8192, src.data(), 4096, {}).status(),
            absl::InternalError("refused copy"));
  cuda::fake_backend::clear_call_failures();
  EXPECT_EQ(inflight_gauge(3), 0);
  EXPECT_TRUE(sink.close().ok());
}

// The child of the debug-switch test: 0 when every read-back line is as expected.
int debug_read_back_child() {
  setenv("MARROWGATE_DEBUG_GPU_COPY", "1", 1);
  auto memory = gpu_block(8192);
  GpuMemorySink sink(unwindowed(memory));
  std::string src(8192, 'a');
  common::memory::testing::LogCapture logs;
  // Held behind the first copy's completion, the second copies its source only after the source
  // has changed: its read-back differs from what was submitted.
  absl::Notification release;
  const AsyncPositionedSink::AsyncWriteOptions held = holding_until(release);
  const bool ok = sink.write_at_async(0, src.data(), 100, held).ok() &&
                  sink.write_at_async(4096, src.data() + 4096, 200, {}).ok();
  std::memset(src.data() + 4096, 'b', 200);
  release.Notify();
  const bool closed = sink.close().ok();
  // The read-back runs after the copy's completion, on the copy service's executor.
  const bool head = common::testing::eventually([&] {
    return logs.count(
               "GpuMemorySink debug: head mismatch device=0 offset=4096 bytes=200 "
               "host_head=[61 61") == 1;
  });
  const bool tail = common::testing::eventually([&] {
    return logs.count(
               "GpuMemorySink debug: tail mismatch device=0 offset=4232 bytes=200 "
               "host_tail=[61 61") == 1;
  });
  const bool intact = logs.count("mismatch device=0 offset=0 ") == 0;
  if (!(ok && closed && head && tail && intact)) {
    std::fprintf(stderr, "ok=%d closed=%d head=%d tail=%d intact=%d\n%s", ok, closed, head, tail,
                 intact, logs.text().c_str());
    return 1;
  }
  return 0;
}

// With MARROWGATE_DEBUG_GPU_COPY set, each asynchronous copy is read back: head and tail are
// compared with the host bytes as they were when the copy was submitted, and a difference is
// logged with both in hex. The switch is read once per process: the check runs in a child.
TEST(GpuMemorySinkDeathTest, TheDebugSwitchReadsEveryCopyBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit: the copy threads still run, so static destructors must not.
  EXPECT_EXIT(::_exit(debug_read_back_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace marrowgate::store::loader

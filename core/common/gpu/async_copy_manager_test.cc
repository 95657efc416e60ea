#include "core/common/gpu/async_copy_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/gpu/testing/async_copy_manager_peer.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/thread_pool_executor.h"
#include "core/common/trace/trace_manager.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::common {

namespace {

struct DeviceBuffer {
  explicit DeviceBuffer(size_t bytes) {
    EXPECT_TRUE(cuda::set_device(0).ok());
    EXPECT_TRUE(cuda::malloc(&ptr, bytes).ok());
  }
  ~DeviceBuffer() { (void)cuda::free(ptr); }
  void* ptr = nullptr;
};

TEST(AsyncCopyManagerTest, ValidatesInTheDocumentedOrder) {
  AsyncCopyManager manager;
  char host[8];
  char other[8];
  std::atomic<int> callbacks{0};
  CopyOptions options;
  options.on_complete = [&](absl::Status) { ++callbacks; };
  struct Case {
    const char* name;
    absl::StatusOr<CopyHandle> result;
    absl::StatusCode code;
    const char* message;
  };
  Case cases[] = {
      {"zero_bytes_both", manager.submit_h2d({host, 0}, {0, other, 0}, options),
       absl::StatusCode::kInvalidArgument, "invalid region(s) for submit_h2d"},
      {"null_source", manager.submit_d2h({0, nullptr, 8}, {host, 8}, options),
       absl::StatusCode::kInvalidArgument, "invalid region(s) for submit_d2h"},
      {"length_mismatch", manager.submit_d2h({-1, other, 8}, {host, 4}, options),
       absl::StatusCode::kInvalidArgument, "length mismatch in submit_d2h"},
      {"cross_device_first", manager.submit_d2d({0, other, 8}, {1, host, 8}, options),
       absl::StatusCode::kUnimplemented, "cross-device D2D not yet implemented in ACM"},
      {"both_devices_negative", manager.submit_d2d({-1, other, 8}, {-1, host, 8}, options),
       absl::StatusCode::kInvalidArgument, "invalid device_id in submit_d2d"},
      {"negative_device", manager.submit_h2d({host, 8}, {-1, other, 8}, options),
       absl::StatusCode::kInvalidArgument, "invalid device_id in submit_h2d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.status().code(), c.code);
    EXPECT_EQ(c.result.status().message(), c.message);
  }
  EXPECT_EQ(callbacks.load(), 0);
}

TEST(AsyncCopyManagerTest, CopiesRoundTripAndCompletesBeforeWaitersReturn) {
  AsyncCopyManager manager;
  const std::string payload = "marrowgate bytes on a round trip";
  DeviceBuffer device(payload.size());
  std::string back(payload.size(), '\0');
  trace::set_current_trace_artifact_id("copy-art");
  trace::ScopedTraceRequestId request("copy-req");

  absl::Notification release, async_ran;
  absl::Mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string what) {
    absl::MutexLock lock(&mu);
    events.push_back(std::move(what));
  };
  CopyOptions h2d_options;
  h2d_options.on_complete = [&](absl::Status s) {
    note(s.ok() ? "on_complete ok" : "on_complete error");
    release.WaitForNotification();
  };
  h2d_options.on_complete_async = [&](absl::Status s) {
    note("async");
    async_ran.Notify();
  };
  absl::StatusOr<CopyHandle> h2d =
      manager.submit_h2d({const_cast<char*>(payload.data()), payload.size()},
                         {0, device.ptr, payload.size()}, h2d_options);
  ASSERT_TRUE(h2d.ok()) << h2d.status();
  // Not done while on_complete runs: the handle is released only after it returns.
  EXPECT_EQ(h2d->wait(absl::ZeroDuration()).code(), absl::StatusCode::kDeadlineExceeded);
  release.Notify();
  ASSERT_TRUE(h2d->wait().ok());
  note("waiter");
  async_ran.WaitForNotification();

  CopyOptions d2h_options;
  d2h_options.span_name = "readback";
  absl::StatusOr<CopyHandle> d2h =
      manager.submit_d2h({0, device.ptr, payload.size()}, {back.data(), back.size()}, d2h_options);
  ASSERT_TRUE(d2h.ok()) << d2h.status();
  ASSERT_TRUE(d2h->wait().ok());
  EXPECT_EQ(back, payload);
  EXPECT_TRUE(d2h->wait(absl::ZeroDuration()).ok());  // done: returns at once

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "on_complete ok");
  EXPECT_NE(std::find(events.begin(), events.end(), "waiter"), events.end());

  std::ostringstream summary;
  trace::TraceManager::instance().render_summary("copy-art", "copy-req", summary);
  EXPECT_NE(summary.str().find("H2D/Copy"), std::string::npos) << summary.str();
  EXPECT_NE(summary.str().find("readback"), std::string::npos) << summary.str();
  trace::TraceManager::instance().remove_trace("copy-art", "copy-req");
  trace::set_current_trace_artifact_id("");
}

TEST(AsyncCopyManagerTest, DeferredCallbacksRunOnTheRuntimeOrTheWorkerInOrder) {
  AsyncCopyManager manager;
  auto runtime = std::make_shared<AsyncRuntime>(AsyncRuntime::Options{1, 2, "acm"});
  manager.set_runtime(runtime);
  DeviceBuffer device(64);
  char host[64] = {};
  absl::Mutex mu;
  std::vector<std::string> threads;
  absl::Notification first;
  CopyOptions options;
  options.on_complete_async = [&](absl::Status) {
    absl::MutexLock lock(&mu);
    threads.push_back(current_thread_name());
    first.Notify();
  };
  ASSERT_TRUE(manager.submit_h2d({host, 64}, {0, device.ptr, 64}, options)->wait().ok());
  first.WaitForNotification();

  // Without a live runtime, callbacks run one at a time on the manager's worker, in completion
  // order.
  runtime.reset();
  constexpr int kCopies = 5;
  std::vector<int> order;
  absl::Notification all;
  for (int i = 0; i < kCopies; ++i) {
    CopyOptions o;
    o.on_complete_async = [&, i](absl::Status) {
      absl::MutexLock lock(&mu);
      order.push_back(i);
      if (order.size() == kCopies) all.Notify();
    };
    ASSERT_TRUE(manager.submit_h2d({host, 64}, {0, device.ptr, 64}, o)->wait().ok());
  }
  all.WaitForNotification();
  absl::MutexLock lock(&mu);
  EXPECT_EQ(threads[0].rfind("acm-cpu", 0), 0u) << threads[0];
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A callback handed to the runtime's executor just as a drain ends it is dropped by that
// executor; it then runs on the manager's worker, not nowhere.
TEST(AsyncCopyManagerTest, ACallbackADrainedExecutorDropsRunsOnTheWorker) {
  AsyncCopyManager manager;
  AsyncRuntime drained(AsyncRuntime::Options{1, 2, "gone"});
  Executor::KeepAlive stale = drained.cpu_executor();
  ASSERT_TRUE(drained.drain(absl::InfiniteFuture()).ok());
  absl::Notification ran;
  std::string thread;
  AsyncCopyManagerTestPeer::defer_on(manager, stale, [&] {
    thread = current_thread_name();
    ran.Notify();
  });
  ASSERT_TRUE(ran.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(thread.rfind("gone", 0), std::string::npos) << thread;
}

// Once the manager has begun to stop, a callback for its worker is dropped; what was queued before
// still runs.
TEST(AsyncCopyManagerTest, WorkerCallbacksAfterShutdownHasBegunAreDropped) {
  auto manager = std::make_unique<AsyncCopyManager>();
  absl::Notification running, release;
  std::atomic<bool> queued_ran{false}, late_ran{false};
  AsyncCopyManagerTestPeer::defer_to_worker(*manager, [&] {
    running.Notify();
    release.WaitForNotification();
  });
  AsyncCopyManagerTestPeer::defer_to_worker(*manager, [&] { queued_ran = true; });
  running.WaitForNotification();
  AsyncCopyManager* raw = manager.get();
  std::thread destroy([&] { manager.reset(); });  // joins the worker once its queue is empty
  ASSERT_TRUE(AsyncCopyManagerTestPeer::await_stopping(*raw));
  AsyncCopyManagerTestPeer::defer_to_worker(*raw, [&] { late_ran = true; });
  release.Notify();
  destroy.join();
  EXPECT_TRUE(queued_ran);
  EXPECT_FALSE(late_ran);
}

// A copy the GPU runtime refuses to queue: its status comes back, the span is ended at once, no
// callback runs, and only the host-to-device submit logs the error line.
TEST(AsyncCopyManagerTest, ARefusedCopyReturnsItsErrorEndsItsSpanAndRunsNoCallback) {
  AsyncCopyManager manager;
  DeviceBuffer device(64);
  DeviceBuffer other(64);
  std::string host(64, 'x');
  enum class Dir { kH2D, kD2H, kD2D };
  struct Case {
    const char* name;
    Dir dir;
    const char* span;
    bool logs;
  };
  const Case cases[] = {
      {"h2d", Dir::kH2D, "H2D/Copy", true},
      {"d2h", Dir::kD2H, "D2H/Copy", false},
      {"d2d", Dir::kD2D, "D2D/Copy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace::set_current_trace_artifact_id("refused-art");
    trace::ScopedTraceRequestId request(c.name);
    memory::testing::LogCapture log;
    std::atomic<int> called{0};
    CopyOptions options;
    options.on_complete = [&](absl::Status) { ++called; };
    options.on_complete_async = [&](absl::Status) { ++called; };
    cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyAsync, 1,
                                        absl::InternalError("copy engine refused"));
    absl::StatusOr<CopyHandle> handle;
    switch (c.dir) {
      case Dir::kH2D:
        handle = manager.submit_h2d({host.data(), 64}, {0, device.ptr, 64}, options);
        break;
      case Dir::kD2H:
        handle = manager.submit_d2h({0, device.ptr, 64}, {host.data(), 64}, options);
        break;
      case Dir::kD2D:
        handle = manager.submit_d2d({0, device.ptr, 64}, {0, other.ptr, 64}, options);
        break;
    }
    cuda::fake_backend::clear_call_failures();
    EXPECT_EQ(handle.status().code(), absl::StatusCode::kInternal);
    EXPECT_NE(handle.status().message().find("copy engine refused"), std::string::npos);
    EXPECT_EQ(called.load(), 0);
    EXPECT_EQ(log.count("AsyncCopyManager::submit_h2d failed: device=0 dst_ptr="), c.logs ? 1 : 0)
        << log.text();
    // Ended, so it is in the trace file; an open span would be left out.
    const std::string json =
        trace::TraceManager::instance().chrome_trace_json("refused-art", c.name);
    EXPECT_NE(json.find(c.span), std::string::npos) << json;
    trace::TraceManager::instance().remove_trace("refused-art", c.name);
  }
  trace::set_current_trace_artifact_id("");
  // The stream is still good for the next copy.
  absl::StatusOr<CopyHandle> next = manager.submit_h2d({host.data(), 64}, {0, device.ptr, 64}, {});
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_TRUE(next->wait().ok());
}

TEST(AsyncCopyManagerTest, TheCopysOwnFailureReachesCallbacksAndWaiters) {
  AsyncCopyManager manager;
  struct Case {
    const char* name;
    int cuda_status;
    absl::StatusCode want;
  };
  const Case cases[] = {
      {"stream_reports_error", 700, absl::StatusCode::kInternal},
      {"stream_reports_success", 0, absl::StatusCode::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status seen = absl::UnknownError("not called");
    CopyOptions options;
    options.on_complete = [&](absl::Status s) {
      seen = s;
      throw std::runtime_error("a throwing callback is caught and logged");
    };
    void* record = nullptr;
    CopyHandle handle = AsyncCopyManagerTestPeer::pending(manager, options, &record);
    EXPECT_EQ(handle.wait(absl::ZeroDuration()).code(), absl::StatusCode::kDeadlineExceeded);
    AsyncCopyManagerTestPeer::stream_done(record, c.cuda_status);
    EXPECT_EQ(seen.code(), c.want);
    EXPECT_EQ(handle.wait().code(), c.want);
    EXPECT_EQ(handle.wait().code(), c.want);  // every later wait sees the same result
  }
}

// The first wait after an OK completion asks the copy's device for an error that the stream's
// work left behind; what it finds (or a failed device switch) is stored, so a second waiter reads
// it without asking again, and the waiter's own device is current again afterwards. A copy that
// failed is not asked about.
TEST(AsyncCopyManagerTest, TheFirstWaitAfterAnOkCompletionLooksForADeviceError) {
  AsyncCopyManager manager;
  struct Case {
    const char* name;
    int device;
    int cuda_status;         // the stream callback's
    bool device_left_error;  // the device's next get_last_error answers "illegal address"
    absl::StatusCode want;
    const char* want_text;
    bool error_still_armed;  // the copy's wait did not ask the device
  };
  const Case cases[] = {
      {"no_error_left", 1, 0, false, absl::StatusCode::kOk, "", false},
      {"error_left_on_the_device", 1, 0, true, absl::StatusCode::kInternal, "illegal address",
       false},
      {"device_switch_fails", cuda::FakeCudaBackend::kDeviceCount, 0, false,
       absl::StatusCode::kInvalidArgument, "Invalid device ID: ", false},
      {"failed_copy_is_not_checked", 1, 700, true, absl::StatusCode::kInternal,
       "GPU copy failed on its stream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cuda::set_device(0).ok());
    void* record = nullptr;
    CopyHandle handle = AsyncCopyManagerTestPeer::pending(manager, {}, &record, c.device);
    AsyncCopyManagerTestPeer::stream_done(record, c.cuda_status);
    if (c.device_left_error) {
      cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kGetLastError, 1,
                                          absl::InternalError("illegal address"));
    }
    const CopyHandle second_waiter = handle;
    const absl::Status first = handle.wait();
    EXPECT_EQ(first.code(), c.want) << first;
    EXPECT_TRUE(absl::StartsWith(first.message(), c.want_text)) << first;
    EXPECT_EQ(second_waiter.wait(), first);  // stored: the hook answers only once
    EXPECT_EQ(handle.wait(absl::ZeroDuration()), first);
    int current = -1;
    ASSERT_TRUE(cuda::get_device(&current).ok());
    EXPECT_EQ(current, 0);
    EXPECT_EQ(!cuda::get_last_error().ok(), c.error_still_armed);
    cuda::fake_backend::clear_call_failures();
  }
}

TEST(AsyncCopyManagerTest, RefusedStreamCallbackFallsBackToASynchronisation) {
  AsyncCopyManager manager;
  // The simulated backend refuses callbacks on an unknown stream, and so does its synchronise.
  auto* bogus_stream = reinterpret_cast<cuda::cudaStream_t>(uintptr_t{0x10});
  AsyncRuntime runtime(AsyncRuntime::Options{1, 2, "fallback"});
  Executor::KeepAlive live = runtime.blocking_executor();
  AsyncRuntime drained(AsyncRuntime::Options{1, 2, "drained"});
  Executor::KeepAlive stale = drained.blocking_executor();
  ASSERT_TRUE(drained.drain(absl::InfiniteFuture()).ok());

  struct Case {
    const char* name;
    Executor::KeepAlive executor;
    bool done_on_return;
    absl::StatusCode want;
  };
  const Case cases[] = {
      {"inline_without_runtime", Executor::KeepAlive(), true, absl::StatusCode::kInvalidArgument},
      {"on_the_blocking_executor", live, false, absl::StatusCode::kInvalidArgument},
      {"dropped_by_a_drained_executor", stale, true, absl::StatusCode::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> called{false};
    CopyOptions options;
    options.on_complete = [&](absl::Status) { called = true; };
    CopyHandle handle = AsyncCopyManagerTestPeer::arm(manager, options, bogus_stream, c.executor);
    if (c.done_on_return) {
      EXPECT_TRUE(called.load());
      EXPECT_EQ(handle.wait(absl::ZeroDuration()).code(), c.want);
    }
    EXPECT_EQ(handle.wait().code(), c.want);
    EXPECT_TRUE(called.load());
  }
}

}  // namespace
}  // namespace marrowgate::common

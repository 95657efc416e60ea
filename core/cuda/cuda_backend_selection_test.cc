// The backend is chosen once per process, so every case runs in a child process of its own: a
// threadsafe death test runs its statement in a fresh execution of this program, which no earlier
// test of the program can have made choose a backend.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

constexpr char kNotBuilt[] =
    "FAILED_PRECONDITION: the real CUDA backend is not part of this build (no CUDA toolkit was "
    "found at build time)";

// What the real backend's selection looks like in this build.
std::string real_selection() { return MG_HAVE_CUDA_RUNTIME ? "real" : kNotBuilt; }

struct Env {
  const char* backend;  // null: unset
  bool srcdir, tmpdir, pytest;
};

void apply(const Env& env) {
  auto put = [](const char* name, bool present) {
    if (present) {
      setenv(name, "", 1);
    } else {
      unsetenv(name);
    }
  };
  if (env.backend == nullptr) {
    unsetenv("MARROWGATE_CUDA_BACKEND");
  } else {
    setenv("MARROWGATE_CUDA_BACKEND", env.backend, 1);
  }
  put("TEST_SRCDIR", env.srcdir);
  put("TEST_TMPDIR", env.tmpdir);
  put("PYTEST_CURRENT_TEST", env.pytest);
}

std::string describe(const absl::StatusOr<CudaBackend*>& backend) {
  if (!backend.ok()) return backend.status().ToString();
  return (*backend)->is_fake() ? "fake" : "real";
}

[[noreturn]] void finish(bool ok, const std::string& got, const std::string& want) {
  if (!ok) std::fprintf(stderr, "got:  %s\nwant: %s\n", got.c_str(), want.c_str());
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

// Counts the fake-backend banners logged in this process.
class BannerCounter : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    std::string text(message, length);
    if (severity == google::GLOG_ERROR &&
        text.find("MARROWGATE FAKE CUDA ENABLED") != std::string::npos) {
      absl::MutexLock lock(&mu_);
      ++count_;
      last_ = text;
    }
  }
  int count() {
    absl::MutexLock lock(&mu_);
    return count_;
  }
  std::string last() {
    absl::MutexLock lock(&mu_);
    return last_;
  }

 private:
  absl::Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
  std::string last_ ABSL_GUARDED_BY(mu_);
};

class BackendSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BackendSelectionTest, ChoosesFromTheEnvironment) {
  const std::string invalid = "INVALID_ARGUMENT: Invalid value for MARROWGATE_CUDA_BACKEND: ";
  const std::string restricted =
      "FAILED_PRECONDITION: MARROWGATE_CUDA_BACKEND=fake is restricted to test environments. "
      "Detected test env: no (TEST_SRCDIR=unset, TEST_TMPDIR=unset, PYTEST_CURRENT_TEST=unset)";
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"unset", {nullptr, false, false, false}, real_selection()},
      {"empty", {"", false, false, false}, real_selection()},
      {"real", {"real", true, true, true}, real_selection()},
      {"fake_srcdir", {"fake", true, false, false}, "fake"},
      {"fake_tmpdir", {"fake", false, true, false}, "fake"},
      {"fake_pytest", {"fake", false, false, true}, "fake"},
      {"fake_outside_tests", {"fake", false, false, false}, restricted},
      {"upper_real", {"REAL", false, false, false}, invalid + "REAL (expected 'real' or 'fake')"},
      {"mixed_fake", {"Fake", false, true, false}, invalid + "Fake (expected 'real' or 'fake')"},
      {"leading_space",
       {" real", false, false, false},
       invalid + " real (expected 'real' or 'fake')"},
      {"trailing_space",
       {"fake ", false, true, false},
       invalid + "fake  (expected 'real' or 'fake')"},
      {"longer_word",
       {"realistic", false, false, false},
       invalid + "realistic (expected 'real' or 'fake')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          apply(c.env);
          const std::string got = describe(get_backend());
          finish(got == c.want, got, c.want);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST_F(BackendSelectionTest, FakeBannerDescribesTheTestEnvironment) {
  EXPECT_EXIT(
      {
        BannerCounter sink;
        google::AddLogSink(&sink);
        apply({"fake", false, true, false});
        const std::string got = describe(get_backend());
        const std::string want =
            "==================== MARROWGATE FAKE CUDA ENABLED ====================\n"
            "This mode is TEST ONLY. GPU operations are simulated and may be incorrect\n"
            "for performance, concurrency, and driver/IPC semantics.\n"
            "MARROWGATE_CUDA_BACKEND=fake\n"
            "Detected test env: yes (TEST_SRCDIR=unset, TEST_TMPDIR=set, "
            "PYTEST_CURRENT_TEST=unset)\n" +
            std::string(70, '=');
        finish(got == "fake" && sink.last() == want, sink.last(), want);
      },
      testing::ExitedWithCode(0), "");
}

[[noreturn]] void failed_selection_child() {
  apply({"bogus", false, true, false});
  const std::string want =
      "INVALID_ARGUMENT: Invalid value for MARROWGATE_CUDA_BACKEND: bogus (expected 'real' or "
      "'fake')";
  int count = -1;
  void* ptr = nullptr;
  cudaStream_t stream = nullptr;
  const std::vector<absl::Status> results = {
      get_device_count(&count), malloc(&ptr, 16), stream_create(&stream),
      memcpy(nullptr, nullptr, 0, cudaMemcpyHostToHost), get_last_error()};
  setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);  // too late: the choice is made
  bool all_same = get_backend().status().ToString() == want;
  for (const absl::Status& s : results) all_same = all_same && s.ToString() == want;
  finish(all_same && count == -1, results[0].ToString(), want);
}

TEST_F(BackendSelectionTest, FailedSelectionStaysAndEveryFacadeCallReturnsIt) {
  EXPECT_EXIT(failed_selection_child(), testing::ExitedWithCode(0), "");
}

TEST_F(BackendSelectionTest, LaterEnvironmentChangesAreIgnored) {
  EXPECT_EXIT(
      {
        apply({"fake", false, true, false});
        const std::string first = describe(get_backend());
        setenv("MARROWGATE_CUDA_BACKEND", "bogus", 1);
        const std::string second = describe(get_backend());
        finish(first == "fake" && second == "fake", second, "fake");
      },
      testing::ExitedWithCode(0), "");
}

[[noreturn]] void concurrent_first_calls_child() {
  BannerCounter sink;
  google::AddLogSink(&sink);
  apply({"fake", false, true, false});
  std::vector<CudaBackend*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = *get_backend(); });
  }
  for (auto& t : threads) t.join();
  bool same = seen[0] != nullptr;
  for (CudaBackend* b : seen) same = same && b == seen[0];
  finish(same && sink.count() == 1, std::to_string(sink.count()) + " banners", "1 banner");
}

TEST_F(BackendSelectionTest, ConcurrentFirstCallsSelectOnce) {
  EXPECT_EXIT(concurrent_first_calls_child(), testing::ExitedWithCode(0), "");
}

TEST_F(BackendSelectionTest, StatuslessCallsEndTheProcessOnFailedSelection) {
  EXPECT_DEATH(
      {
        apply({"fake", false, false, false});
        is_fake_backend();
      },
      "backend_or.status\\(\\) is OK \\(FAILED_PRECONDITION: MARROWGATE_CUDA_BACKEND=fake is "
      "restricted");
  EXPECT_DEATH(
      {
        apply({"Real", false, false, false});
        set_record_ipc_device(true);
      },
      "backend_or.status\\(\\) is OK \\(INVALID_ARGUMENT");
}

TEST_F(BackendSelectionTest, IsFakeBackendNamesTheSelectedBackend) {
  EXPECT_EXIT(
      {
        apply({"fake", true, false, false});
        finish(is_fake_backend(), "real", "fake");
      },
      testing::ExitedWithCode(0), "");
  if (MG_HAVE_CUDA_RUNTIME) {
    EXPECT_EXIT(
        {
          apply({"real", false, false, false});
          finish(!is_fake_backend(), "fake", "real");
        },
        testing::ExitedWithCode(0), "");
  }
}

// The interface keeps its fixed slot order (slots 0 and 1 are the destructors): an operation
// moved or inserted shifts every later slot. Read from the pointers to the virtual members, which
// hold 1 + the slot's byte offset in the table in the ABI this tree builds for; no backend is
// selected.
template <typename Member>
size_t slot_of(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t));
  uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof(raw));
  return (raw[0] - 1) / sizeof(void*);
}

TEST(CudaBackendInterfaceTest, OperationsKeepTheirSlots) {
  using B = CudaBackend;
  const std::vector<std::pair<const char*, size_t>> slots = {
      {"set_device", slot_of(&B::set_device)},
      {"get_device", slot_of(&B::get_device)},
      {"malloc", slot_of(&B::malloc)},
      {"malloc_host", slot_of(&B::malloc_host)},
      {"free", slot_of(&B::free)},
      {"free_host", slot_of(&B::free_host)},
      {"memcpy", slot_of(&B::memcpy)},
      {"memcpy_async", slot_of(&B::memcpy_async)},
      {"memset", slot_of(&B::memset)},
      {"memset_async", slot_of(&B::memset_async)},
      {"host_register", slot_of(&B::host_register)},
      {"host_unregister", slot_of(&B::host_unregister)},
      {"get_device_count", slot_of(&B::get_device_count)},
      {"mem_get_info", slot_of(&B::mem_get_info)},
      {"get_device_name", slot_of(&B::get_device_name)},
      {"get_device_properties", slot_of(&B::get_device_properties)},
      {"pointer_get_info", slot_of(&B::pointer_get_info)},
      {"pointer_get_attributes", slot_of(&B::pointer_get_attributes)},
      {"cu_mem_get_address_range", slot_of(&B::cu_mem_get_address_range)},
      {"ipc_get_mem_handle_string", slot_of(&B::ipc_get_mem_handle_string)},
      {"ipc_open_mem_handle_string", slot_of(&B::ipc_open_mem_handle_string)},
      {"ipc_close_mem_handle", slot_of(&B::ipc_close_mem_handle)},
      {"get_ipc_mem_handle", slot_of(&B::get_ipc_mem_handle)},
      {"open_ipc_mem_handle", slot_of(&B::open_ipc_mem_handle)},
      {"close_ipc_mem_handle", slot_of(&B::close_ipc_mem_handle)},
      {"stream_create", slot_of(&B::stream_create)},
      {"stream_create_with_flags", slot_of(&B::stream_create_with_flags)},
      {"stream_create_with_priority", slot_of(&B::stream_create_with_priority)},
      {"stream_destroy", slot_of(&B::stream_destroy)},
      {"stream_synchronize", slot_of(&B::stream_synchronize)},
      {"stream_wait_event", slot_of(&B::stream_wait_event)},
      {"stream_add_callback", slot_of(&B::stream_add_callback)},
      {"launch_host_func", slot_of(&B::launch_host_func)},
      {"event_create", slot_of(&B::event_create)},
      {"event_create_with_flags", slot_of(&B::event_create_with_flags)},
      {"event_destroy", slot_of(&B::event_destroy)},
      {"event_record", slot_of(&B::event_record)},
      {"event_query", slot_of(&B::event_query)},
      {"event_synchronize", slot_of(&B::event_synchronize)},
      {"event_elapsed_time", slot_of(&B::event_elapsed_time)},
      {"device_synchronize", slot_of(&B::device_synchronize)},
      {"get_last_error", slot_of(&B::get_last_error)},
      {"peek_at_last_error", slot_of(&B::peek_at_last_error)},
      {"is_fake", slot_of(&B::is_fake)},
      {"is_available", slot_of(&B::is_available)},
      {"set_record_ipc_device", slot_of(&B::set_record_ipc_device)},
      {"device_can_access_peer", slot_of(&B::device_can_access_peer)},
      {"enable_peer_access", slot_of(&B::enable_peer_access)},
      {"memcpy_peer_async", slot_of(&B::memcpy_peer_async)},
      {"cu_init", slot_of(&B::cu_init)},
      {"cu_device_get", slot_of(&B::cu_device_get)},
      {"cu_device_get_attribute", slot_of(&B::cu_device_get_attribute)},
      {"cu_mem_get_allocation_granularity", slot_of(&B::cu_mem_get_allocation_granularity)},
      {"cu_mem_address_reserve", slot_of(&B::cu_mem_address_reserve)},
      {"cu_mem_create", slot_of(&B::cu_mem_create)},
      {"cu_mem_map", slot_of(&B::cu_mem_map)},
      {"cu_mem_set_access", slot_of(&B::cu_mem_set_access)},
      {"cu_mem_unmap", slot_of(&B::cu_mem_unmap)},
      {"cu_mem_release", slot_of(&B::cu_mem_release)},
      {"cu_mem_address_free", slot_of(&B::cu_mem_address_free)},
      {"cu_mem_get_handle_for_address_range", slot_of(&B::cu_mem_get_handle_for_address_range)},
      {"memcpy_2d_async", slot_of(&B::memcpy_2d_async)},  // the one beyond the table
  };
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].second, i + 2) << slots[i].first;
  }
}

}  // namespace
}  // namespace marrowgate::cuda

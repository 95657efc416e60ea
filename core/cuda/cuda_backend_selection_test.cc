// The backend is chosen once per process, so every case runs in a child process of its own: a
// threadsafe death test runs its statement in a fresh execution of this program, which no earlier
// test of the program can have made choose a backend.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

}  // namespace
}  // namespace marrowgate::cuda

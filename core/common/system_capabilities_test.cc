#include "core/common/system_capabilities.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/common/memory/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

using ::marrowgate::common::memory::testing::LogCapture;
using ::testing::HasSubstr;

TEST(SystemCapabilitiesTest, ZeroMemlockLimitDisablesMlock) {
  struct rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved), 0);
  struct rlimit zero = saved;
  zero.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &zero), 0);
  LogCapture log;
  const bool enabled = SystemCapabilities::probe_mlock();
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &saved), 0);

  EXPECT_FALSE(enabled);
  EXPECT_THAT(log.text(), HasSubstr("SystemCapabilities: mlock disabled; RLIMIT-based probe"));
}

// The instance probes once per process, so the probe is watched in a fresh execution of this
// program (a threadsafe death test), which no earlier test of the program can have probed in.
TEST(SystemCapabilitiesTest, ProbesOnceAndLetsUsersClearFlags) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture log;
        std::string failed;
        auto check = [&failed](bool ok, const char* what) {
          if (!ok) failed = failed + what + "\n";
        };
        SystemCapabilities& caps = SystemCapabilities::instance();
        check(&SystemCapabilities::instance() == &caps, "one instance");
        check(!caps.madv_pageout.load(), "no MADV_PAGEOUT");
        // Every kernel this daemon supports accepts MADV_WILLNEED on an anonymous page.
        check(caps.madv_willneed.load(), "MADV_WILLNEED");
        caps.mlock_enabled.store(false);
        check(!SystemCapabilities::instance().mlock_enabled.load(), "mlock cleared");
        check(log.count("SystemCapabilities: MADV_WILLNEED=") == 1, "one madvise probe line");
        check(log.count("SystemCapabilities: mlock ") == 1, "one mlock probe line");
        std::fprintf(stderr, "%s", failed.c_str());
        std::fflush(stderr);
        _exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace marrowgate::common

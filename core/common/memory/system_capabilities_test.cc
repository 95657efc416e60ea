/*
 * Checks the capability probes by their results and by the log lines they write. One test runs the
 * mlock probe directly under a changed process limit; the other works on the shared instance.
 */
#include "core/common/memory/system_capabilities.h"

#include <sys/resource.h>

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
  // Only the soft limit drops to 0. The hard limit stays as it was, so even an unprivileged
  // process can raise the soft limit back afterwards.
  struct rlimit zero = saved;
  zero.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &zero), 0);
  LogCapture log;
  const bool enabled = SystemCapabilities::probe_mlock();
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &saved), 0);

  EXPECT_FALSE(enabled);
  EXPECT_THAT(log.text(), HasSubstr("SystemCapabilities: mlock disabled; RLIMIT-based probe"));
}

TEST(SystemCapabilitiesTest, ProbesOnceAndLetsUsersClearFlags) {
  // Capture has to begin before the process first calls instance(): the counts of 1 below need the
  // probe's lines to be logged while this sink is registered.
  LogCapture log;
  SystemCapabilities& caps = SystemCapabilities::instance();
  EXPECT_EQ(&SystemCapabilities::instance(), &caps);
  EXPECT_FALSE(caps.madv_pageout.load());
  // Every kernel this daemon supports accepts MADV_WILLNEED on an anonymous page.
  EXPECT_TRUE(caps.madv_willneed.load());

  caps.mlock_enabled.store(false);
  EXPECT_FALSE(SystemCapabilities::instance().mlock_enabled.load());
  EXPECT_EQ(log.count("SystemCapabilities: MADV_WILLNEED="), 1);
  EXPECT_EQ(log.count("SystemCapabilities: mlock "), 1);
}

}  // namespace
}  // namespace marrowgate::common

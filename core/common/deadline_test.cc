/*
 * Checks the clamping of timeouts, and then the system-clock deadline built on it. The first test
 * runs a table of exact inputs and results through deadline_timeout(). The second uses that
 * function as its own yardstick, so it relies on the first to show that the clamped values are
 * right.
 */
#include "core/common/deadline.h"

#include <chrono>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

TEST(DeadlineTimeoutTest, TakesWholeNanosecondsWithinBounds) {
  struct Case {
    const char* name;
    absl::Duration timeout, want;
  };
  const Case cases[] = {
      {"below_a_second_kept", absl::Milliseconds(900), absl::Milliseconds(900)},
      // Never rounded up: a deadline may not fall after the budget it is derived from.
      {"fraction_of_a_millisecond_kept", absl::Microseconds(1001), absl::Microseconds(1001)},
      {"one_nanosecond", absl::Nanoseconds(1), absl::Nanoseconds(1)},
      {"fraction_of_a_nanosecond_dropped", absl::Nanoseconds(7) + absl::Nanoseconds(1) / 4,
       absl::Nanoseconds(7)},
      {"below_a_nanosecond", absl::Nanoseconds(1) / 4, absl::Nanoseconds(1)},
      {"spent", absl::ZeroDuration(), absl::Nanoseconds(1)},
      {"negative", -absl::Seconds(3), absl::Nanoseconds(1)},
      {"seconds_and_a_fraction", absl::Milliseconds(3500), absl::Milliseconds(3500)},
      {"a_year", absl::Hours(24 * 365), absl::Hours(24 * 365)},
      {"unbounded", absl::InfiniteDuration(), absl::Hours(24 * 365)},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, as the expectation line is the same for each of them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadline_timeout(c.timeout), c.want);
  }
}

TEST(DeadlineTimeoutTest, SystemDeadlineIsTheBoundedTimeoutFromNow) {
  for (const absl::Duration timeout :
       {absl::Microseconds(1001), absl::Milliseconds(900), absl::InfiniteDuration()}) {
    // The function reads the clock itself, at an unknown instant between these two readings, so
    // the deadline can only be bracketed: before + want <= deadline <= after + want.
    const auto before = std::chrono::system_clock::now();
    const auto deadline = system_deadline_after(timeout);
    const auto after = std::chrono::system_clock::now();
    // Converted to the clock's own tick just as the function does it, so a clock coarser than a
    // nanosecond drops the same fraction on both sides.
    const auto want = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(absl::ToInt64Nanoseconds(deadline_timeout(timeout))));
    EXPECT_GE(deadline, before + want);
    EXPECT_LE(deadline, after + want);
  }
}

}  // namespace
}  // namespace marrowgate::common

/*
 * Checks the text form of a GID, the lap arithmetic of Stopwatch and the unit of now_us, without
 * sleeping: the stopwatch test moves the mark back by hand instead.
 */
#include "core/communicator/misc/utils.h"

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::misc {
namespace {

TEST(GidToStringTest, WritesEightFullGroups) {
  struct Case {
    const char* name;
    uint8_t gid[16];
    const char* want;
  };
  // Both cases need zeros kept: bytes 10 and 0 must print as 0a00.
  const Case cases[] = {
      {"link_local",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
       "fe80:0000:0000:0000:0000:0000:0000:0001"},
      {"ipv4_mapped",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1},
       "0000:0000:0000:0000:0000:ffff:0a00:0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gid_to_string(c.gid), c.want);
  }
}

TEST(StopwatchTest, NeverStartedFirstLapIsZeroThenMeasuresIntervals) {
  Stopwatch watch;
  EXPECT_EQ(watch.lap(), 0u);
  EXPECT_NE(watch.mark, 0u);
  EXPECT_EQ(watch.mark, watch.last);
  // Each lap is the time since the previous reading, which it then replaces: an earlier mark
  // shows up whole in the next lap.
  watch.mark -= 1500;
  const uint64_t previous = watch.mark;
  const uint64_t lap = watch.lap();
  EXPECT_EQ(lap, watch.last - previous);
  // At least the 1500 taken off the mark, plus whatever time really passed.
  EXPECT_GE(watch.last - previous, 1500u);
  EXPECT_EQ(watch.mark, watch.last);

  const Stopwatch started(true);
  EXPECT_NE(started.mark, 0u);
  EXPECT_EQ(started.mark, started.last);
}

TEST(NowUsTest, CountsMicrosecondsOfTheWallClock) {
  // Two readings of the same wall clock bracket the call, so a wrong unit or epoch falls outside
  // them. A clock set back in between would fail the test.
  const int64_t before = absl::ToUnixMicros(absl::Now());
  const uint64_t now = now_us();
  const int64_t after = absl::ToUnixMicros(absl::Now());
  EXPECT_GE(static_cast<int64_t>(now), before);
  EXPECT_LE(static_cast<int64_t>(now), after);
}

}  // namespace
}  // namespace marrowgate::communicator::misc

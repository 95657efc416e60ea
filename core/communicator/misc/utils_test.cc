#include "core/communicator/misc/utils.h"

#include "gtest/gtest.h"

namespace marrowgate::communicator::misc {
namespace {

TEST(GidToStringTest, WritesEightFullGroups) {
  struct Case {
    const char* name;
    uint8_t gid[16];
    const char* want;
  };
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
  const uint64_t mark = watch.mark;
  watch.lap();
  EXPECT_GE(watch.mark, mark);  // the next lap counts from the previous reading
}

TEST(LocalIpv4AddressTest, NeverAnswersTheLoopbackInterface) {
  EXPECT_NE(local_ipv4_address(), "127.0.0.1");
}

}  // namespace
}  // namespace marrowgate::communicator::misc

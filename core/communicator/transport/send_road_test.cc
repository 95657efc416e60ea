#include "core/communicator/transport/send_road.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::communicator::transport {
namespace {

constexpr uint64_t kChunk = uint64_t{4} << 20;

// Runs `sends` chunk sends through a chooser, each timed at cost(i, road) ns a byte; returns the
// road each took.
std::vector<SendRoad> simulate(SendRoadChooser& chooser, int sends,
                               const std::function<double(int, SendRoad)>& cost) {
  std::vector<SendRoad> roads;
  for (int i = 0; i < sends; ++i) {
    const SendRoad road = chooser.next(kChunk);
    chooser.record(road, kChunk, static_cast<int64_t>(cost(i, road) * kChunk));
    roads.push_back(road);
  }
  return roads;
}

int count(const std::vector<SendRoad>& roads, SendRoad road, int from = 0) {
  int n = 0;
  for (size_t i = from; i < roads.size(); ++i) n += roads[i] == road;
  return n;
}

TEST(SendRoadChooserTest, KeepsTheCheaperRoadAndTriesTheOtherNowAndThen) {
  const int kSends = 256;
  // Of kSends, the road not chosen gets its trials and one send per probe interval after them.
  const int kOtherAtMost =
      SendRoadChooser::kTrialsPerRoad + kSends / SendRoadChooser::kProbeEvery + 1;
  struct Case {
    const char* name;
    std::function<double(int, SendRoad)> cost;
    SendRoad cheaper_at_end;
    int cheaper_at_least;  // sends by the road that is cheaper at the end, over the last half
  };
  const Case cases[] = {
      {"copy_cheaper", [](int, SendRoad r) { return r == SendRoad::kCopy ? 0.2 : 0.4; },
       SendRoad::kCopy, kSends / 2 - kOtherAtMost},
      {"splice_cheaper", [](int, SendRoad r) { return r == SendRoad::kSplice ? 0.2 : 0.4; },
       SendRoad::kSplice, kSends / 2 - kOtherAtMost},
      // The machine changes half way: the probes find it within a few intervals.
      {"costs_swap_half_way",
       [](int i, SendRoad r) {
         const bool copy_cheap = i < 128;
         return (r == SendRoad::kCopy) == copy_cheap ? 0.2 : 0.4;
       },
       SendRoad::kSplice, kSends / 2 - 4 * SendRoadChooser::kProbeEvery},
      // The first sends of a connection cost more (its buffers grow, its caches are cold): a
      // road whose trials all came then is not given up; the probes find it cheaper.
      {"trials_in_the_warm_up",
       [](int i, SendRoad r) {
         if (r == SendRoad::kCopy)
           return i < 2 * static_cast<int>(SendRoadChooser::kTrialsPerRoad) ? 0.8 : 0.3;
         return 0.45;
       },
       SendRoad::kCopy, kSends / 2 - kOtherAtMost},
      // One slow send of the cheaper road (a preempted thread) does not cost it the lead.
      {"one_outlier",
       [](int i, SendRoad r) {
         if (r == SendRoad::kSplice) return i == 40 ? 50.0 : 0.2;
         return 0.4;
       },
       SendRoad::kSplice, kSends / 2 - kOtherAtMost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRoadChooser chooser;
    const std::vector<SendRoad> roads = simulate(chooser, kSends, c.cost);
    // The first sends alternate: both roads are timed before either is chosen.
    for (uint32_t i = 0; i < 2 * SendRoadChooser::kTrialsPerRoad; ++i) {
      EXPECT_EQ(roads[i], i % 2 == 0 ? SendRoad::kSplice : SendRoad::kCopy) << "send " << i;
    }
    EXPECT_EQ(chooser.preferred(), c.cheaper_at_end);
    EXPECT_GE(count(roads, c.cheaper_at_end, kSends / 2), c.cheaper_at_least);
    // Neither road is given up: the other one is still tried in the last half.
    EXPECT_GE(kSends / 2 - count(roads, c.cheaper_at_end, kSends / 2), 1);
  }
}

TEST(SendRoadChooserTest, ShortSendsAndFailedTimingsTeachNothing) {
  SendRoadChooser chooser;
  // Untimed sends take the preferred road and leave the trials where they were.
  EXPECT_EQ(chooser.next(SendRoadChooser::kMinTimedBytes - 1), SendRoad::kSplice);
  chooser.record(SendRoad::kCopy, SendRoadChooser::kMinTimedBytes - 1, 1);
  chooser.record(SendRoad::kCopy, kChunk, 0);
  chooser.record(SendRoad::kCopy, kChunk, -5);
  EXPECT_EQ(chooser.ns_per_byte(SendRoad::kCopy), 0);
  EXPECT_EQ(chooser.preferred(), SendRoad::kSplice);
  // A timed road with no rival timed yet is preferred; the rival is tried next.
  chooser.record(SendRoad::kCopy, kChunk, kChunk);
  EXPECT_EQ(chooser.preferred(), SendRoad::kCopy);
  EXPECT_EQ(chooser.next(kChunk), SendRoad::kSplice);
  EXPECT_DOUBLE_EQ(chooser.ns_per_byte(SendRoad::kCopy), 1.0);
}

}  // namespace
}  // namespace marrowgate::communicator::transport

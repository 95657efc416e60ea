#include "core/common/ready_signal.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

using StatusSignal = ReadySignal<absl::Status>;

TEST(ReadySignalTest, SetWithoutWaitersStoresTheResultForLaterFutures) {
  auto signal = StatusSignal::create();
  EXPECT_FALSE(signal->ready());
  ASSERT_TRUE(signal->set(absl::NotFoundError("gone")));
  EXPECT_TRUE(signal->ready());
  Future<Unit> later = signal->get_future();
  ASSERT_TRUE(later.is_ready());
  EXPECT_EQ(std::move(later).get().status(), absl::NotFoundError("gone"));
}

TEST(ReadySignalTest, CompletesEveryWaiterInOrderWithEqualCopies) {
  auto signal = StatusSignal::create();
  std::vector<int> order;
  std::vector<absl::Status> seen;
  std::vector<Future<Unit>> tails;
  for (int i = 0; i < 3; ++i) {
    tails.push_back(signal->get_future().then([&, i](Try<Unit> in) {
      order.push_back(i);
      seen.push_back(in.status());
    }));
  }
  ASSERT_TRUE(signal->set(absl::UnavailableError("disk")));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const absl::Status& s : seen) EXPECT_EQ(s, absl::UnavailableError("disk"));
}

TEST(ReadySignalTest, OkStatusCompletesWithAValue) {
  auto signal = StatusSignal::create();
  Future<Unit> waiting = signal->get_future();
  ASSERT_TRUE(signal->set(absl::OkStatus()));
  EXPECT_TRUE(std::move(waiting).get().ok());
}

TEST(ReadySignalTest, SecondSetIsRefusedAndTheFirstResultStays) {
  auto signal = StatusSignal::create();
  ASSERT_TRUE(signal->set(absl::OkStatus()));
  EXPECT_FALSE(signal->set(absl::InternalError("late")));
  EXPECT_TRUE(std::move(signal->get_future()).get().ok());
}

TEST(ReadySignalTest, AContinuationRunningInlineMayUseTheSignalAgain) {
  auto signal = ReadySignal<std::string>::create();
  std::string inner;
  Future<Unit> tail = signal->get_future().then([&](Try<std::string> in) {
    // Runs inside set(): the signal's mutex is not held here.
    inner = *std::move(signal->get_future()).get() + "/" + *in;
  });
  ASSERT_TRUE(signal->set("ready"));
  EXPECT_EQ(inner, "ready/ready");
}

}  // namespace
}  // namespace marrowgate::common

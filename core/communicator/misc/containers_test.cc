#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/misc/map.h"
#include "core/communicator/misc/queue.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::misc {
namespace {

using common::memory::testing::LogCapture;

constexpr uint32_t kForever = 1000000000;
constexpr char kFullWarning[] = "failed to push a element into a full queue!";

TEST(BlockingQueueTest, DeliversInOrderAndNothingWhenEmpty) {
  BlockingQueue<int> q;
  EXPECT_FALSE(q.pop().has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.push(i), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.pop(true, kForever), i);
}

TEST(BlockingQueueTest, ClosedQueueRefusesSilentlyAndKeepsItemsForDrain) {
  LogCapture logs;
  BlockingQueue<std::string> q;
  q.push("a");
  q.push("b");
  q.close();
  EXPECT_EQ(q.push("c"), -1);
  EXPECT_FALSE(q.pop(true, kForever).has_value());  // closed: returns at once, nothing
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.drain(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(logs.count(kFullWarning), 0);
}

// Bounded waits for the threads of these tests, so that a lost wake-up fails instead of hanging.
template <typename Done>
bool eventually(Done done) {
  return common::testing::eventually(std::move(done), absl::Seconds(60));
}

TEST(BlockingQueueTest, WaitingPopWakesOnPushOrClose) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "push");
    BlockingQueue<int> q;
    std::optional<int> got;
    absl::Notification returned;
    std::thread consumer([&] {
      got = q.pop(true, kForever);
      returned.Notify();
    });
    // Wake the consumer only once it waits, so that the wake-up is what the test sees.
    EXPECT_TRUE(eventually([&] { return q.waiters() == 1; }));
    if (by_close) {
      q.close();
    } else {
      q.push(7);
    }
    EXPECT_TRUE(returned.WaitForNotificationWithTimeout(absl::Seconds(60)))
        << "the waiting pop was not woken";
    q.close();  // ends a consumer that was never woken
    consumer.join();
    EXPECT_EQ(got, by_close ? std::nullopt : std::optional<int>(7));
  }
}

TEST(BlockingQueueTest, BoundedQueueRefusesWhenFullAndWaitsForRoom) {
  LogCapture logs;
  BlockingQueue<int> q(2);
  q.push(1);
  q.push(2);
  EXPECT_EQ(q.push(3), -1);           // no wait
  EXPECT_EQ(q.push(3, true, 1), -1);  // the limit passes while full
  EXPECT_EQ(logs.count(kFullWarning), 2);

  // A waiting producer gets in once a consumer pops.
  int pushed = -2;
  std::thread producer([&] { pushed = q.push(3, true, kForever); });
  EXPECT_TRUE(eventually([&] { return q.waiters() == 1; }));
  EXPECT_EQ(q.pop(true, kForever), 1);
  producer.join();
  EXPECT_EQ(pushed, 0);
  EXPECT_EQ(q.drain(), (std::vector<int>{2, 3}));
}

struct Value {
  explicit Value(std::string k) : k(std::move(k)) {}
  std::string key() const { return k; }
  std::string k;
};

TEST(KeyedMapTest, InsertKeepsPutReplacesAndRemovalNeverAborts) {
  LogCapture logs;
  KeyedMap<Value> map;
  auto first = std::make_shared<Value>("w");
  auto second = std::make_shared<Value>("w");
  map.insert("w", first);
  map.insert("w", second);
  EXPECT_EQ(map.get("w"), first);
  map.put_tensor(second);
  EXPECT_EQ(map.find("w"), second);

  EXPECT_FALSE(map.erase_if_value("w", first.get()));  // replaced meanwhile: left alone
  EXPECT_EQ(map.get("w"), second);

  auto held = map.get("w");
  map.remove("w");
  EXPECT_EQ(held->key(), "w");  // a reader's copy outlives the entry
  EXPECT_EQ(map.get("w"), nullptr);

  EXPECT_FALSE(map.erase("w"));
  EXPECT_FALSE(map.erase_if_present("w"));
  // Absent: one warning, never fatal, and the key's random part stays out of the log.
  const std::string random(32, 'a');
  map.remove("model_GPU_chunk_0_" + random);
  EXPECT_EQ(logs.count("failed to delete key model_GPU_chunk_0_<random> from map"), 1);
  EXPECT_EQ(logs.count(random), 0);

  map.insert("a", first);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace marrowgate::communicator::misc

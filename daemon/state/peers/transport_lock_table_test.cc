#include "daemon/state/peers/transport_lock_table.h"

#include <chrono>
#include <string>

#include "daemon/state/sweep_tasks.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

class ManualSteadyClock {
 public:
  steady_clock::time_point now() const { return now_; }
  void advance(steady_clock::duration d) { now_ += d; }
  TransportLockTable::Clock clock() {
    return [this] { return now(); };
  }

 private:
  steady_clock::time_point now_ = steady_clock::time_point() + seconds(1000);
};

store::loading::ReplicaKey lock_gpu_key(std::optional<std::string> view = std::nullopt) {
  store::loading::ReplicaKey key;
  key.artifact_id = "a";
  key.view_id = std::move(view);
  key.device.kind = store::DeviceKey::Kind::kGpu;
  key.device.device_id = 0;
  return key;
}

TEST(TransportLockTableTest, LocksLiveForTheTtlAndLeaveOnce) {
  ManualSteadyClock clock;
  TransportLockTable table(90, clock.clock());
  EXPECT_TRUE(table.list_tokens().empty());
  absl::StatusOr<std::string> first = table.new_token();
  absl::StatusOr<std::string> second = table.new_token();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  table.insert(*first, lock_gpu_key());
  table.insert(*second, lock_gpu_key());

  EXPECT_TRUE(table.is_locked(lock_gpu_key()));
  EXPECT_FALSE(table.is_locked(lock_gpu_key("v")));  // every key field counts
  EXPECT_TRUE(table.take(*first).has_value());
  EXPECT_FALSE(table.take(*first).has_value());
  EXPECT_TRUE(table.is_locked(lock_gpu_key()));  // the other lock still holds it

  clock.advance(seconds(89));
  std::optional<TransportLockTable::FindResult> live = table.find_live(*second);
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(live->expired);
  EXPECT_FALSE(table.take_if_expired(*second).has_value());
  clock.advance(seconds(1));
  EXPECT_FALSE(table.is_locked(lock_gpu_key()));
  std::optional<TransportLockTable::FindResult> expired = table.find_live(*second);
  ASSERT_TRUE(expired.has_value());
  EXPECT_TRUE(expired->expired);
  EXPECT_FALSE(table.find_live(*second).has_value());  // removed by the expired lookup
}

TEST(TransportLockTableTest, ZeroTtlLocksAreExpiredFromTheStart) {
  ManualSteadyClock clock;
  TransportLockTable table(0, clock.clock());
  table.insert("t", lock_gpu_key());
  EXPECT_FALSE(table.is_locked(lock_gpu_key()));
  EXPECT_TRUE(table.take_if_expired("t").has_value());
  EXPECT_FALSE(table.erase("t"));
}

TEST(LockTtlTaskTest, ClearsOnlyExpiredLocks) {
  ManualSteadyClock clock;
  TransportLockTable table(10, clock.clock());
  table.insert("old", lock_gpu_key());
  clock.advance(seconds(5));
  table.insert("new", lock_gpu_key("v"));
  clock.advance(seconds(5));
  LockTtlTask task(&table);
  EXPECT_EQ(task.name(), "LockTtlTask");
  task.run();
  EXPECT_EQ(table.list_tokens(), std::vector<std::string>{"new"});
  clock.advance(seconds(5));
  task.run();
  EXPECT_TRUE(table.list_tokens().empty());
}

}  // namespace
}  // namespace marrowgate::daemon

/*
 * Checks the lock table and the sweep task against a clock moved by hand, so expiry is hit to the
 * second without sleeping. The cases cover the life of a lock from insert to its single removal,
 * the limits per caller and in total, and the sweep. Time stands still between calls to advance,
 * so a refusal in these tests is not softened by locks expiring meanwhile.
 */
#include "daemon/state/peers/transport_lock_table.h"

#include <chrono>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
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
  // The returned function keeps a pointer to this object, which must outlive the table. The tests
  // declare the clock first, so it is destroyed last.
  TransportLockTable::Clock clock() {
    return [this] { return now(); };
  }

 private:
  steady_clock::time_point now_ = steady_clock::time_point() + seconds(1000);
};

// Calls with the same view build equal keys; passing a view changes that one field, enough to make
// the keys differ.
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
  ASSERT_TRUE(table.insert(*first, lock_gpu_key()).ok());
  ASSERT_TRUE(table.insert(*second, lock_gpu_key()).ok());

  EXPECT_TRUE(table.is_locked(lock_gpu_key()));
  EXPECT_FALSE(table.is_locked(lock_gpu_key("v")));  // every key field counts
  EXPECT_TRUE(table.take(*first).has_value());
  EXPECT_FALSE(table.take(*first).has_value());
  EXPECT_TRUE(table.is_locked(lock_gpu_key()));  // the other lock still holds it

  // One second short of the 90 second TTL the lock is still live; one second later the time equals
  // the expiry, which already counts as expired.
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
  // With a TTL of 0 the expiry equals the current time, and a live lock needs the time to be
  // strictly before it.
  ASSERT_TRUE(table.insert("t", lock_gpu_key()).ok());
  EXPECT_FALSE(table.is_locked(lock_gpu_key()));
  EXPECT_TRUE(table.take_if_expired("t").has_value());
  EXPECT_FALSE(table.erase("t"));
}

// Every caller holds a quarter of the locks, and all of them at most a million chunk indices; a
// lock given back or expired makes room again (expired ones are cleared before a refusal), and a
// refused insert stores nothing.
TEST(TransportLockTableTest, ACallerHoldsAQuarterAndAllLocksAMillionChunkIndices) {
  ManualSteadyClock clock;
  TransportLockTable table(10, clock.clock());
  const ShareOwner reader = ShareOwner::remote_host("10.1.2.3");
  const ShareOwner other = ShareOwner::remote_host("10.1.2.4");
  // 4096 / 4 gives 1024 locks for one caller.
  const uint64_t share = TransportLockTable::kCapacity / 4;
  for (uint64_t i = 0; i < share; ++i) {
    ASSERT_TRUE(table.insert(absl::StrCat("r", i), lock_gpu_key(), {}, reader).ok()) << i;
  }
  // The 1025th insert also tries to clear expired locks, but the clock has not moved, so it finds
  // none and the refusal stands.
  EXPECT_EQ(table.insert("r-over", lock_gpu_key(), {}, reader),
            absl::ResourceExhaustedError("transport lock capacity exceeded for host=10.1.2.3: "
                                         "1024 entries per host, a quarter of the 4096"));
  EXPECT_FALSE(table.find_live("r-over").has_value());
  ASSERT_TRUE(table.insert("o", lock_gpu_key(), {}, other).ok());
  // Taking one lock returns one slot of the share, which the next insert uses up again.
  ASSERT_TRUE(table.take("r0").has_value());
  ASSERT_TRUE(table.insert("r-again", lock_gpu_key(), {}, reader).ok());
  clock.advance(seconds(10));  // every lock has expired, none has been swept
  // The reader is at its full 1024, so the first admission fails, the clearing removes its locks
  // and the one of the other caller, and the second admission succeeds. The counts below show that
  // both callers got their shares back.
  ASSERT_TRUE(table.insert("r-after", lock_gpu_key(), {}, reader).ok());
  EXPECT_EQ(table.held_by(reader), 1u);
  EXPECT_EQ(table.held_by(other), 0u);

  // The limit counts recorded indices, not distinct ones, so 65536 copies of one value count in
  // full; 16 such locks make exactly 1048576.
  const std::vector<uint32_t> many(65536, 7);
  const uint64_t locks = TransportLockTable::kMaxChunkIndices / many.size();
  for (uint64_t i = 0; i < locks; ++i) {
    ASSERT_TRUE(table.insert(absl::StrCat("m", i), lock_gpu_key(), many, other).ok()) << i;
  }
  EXPECT_EQ(table.insert("m-over", lock_gpu_key(), {1}, other),
            absl::ResourceExhaustedError(
                "transport lock chunk indices exceeded: 1048576 held, at most 1048576 in all"));
  // A lock without indices still fits when no index is left, as 0 does not exceed the remaining 0.
  EXPECT_TRUE(table.insert("no-indices", lock_gpu_key(), {}, other).ok());
  // Erasing one lock frees its 65536 indices, so a lock with a single index is accepted again.
  ASSERT_TRUE(table.erase("m0"));
  EXPECT_TRUE(table.insert("m-again", lock_gpu_key(), {1}, other).ok());
}

TEST(LockTtlTaskTest, ClearsOnlyExpiredLocks) {
  ManualSteadyClock clock;
  TransportLockTable table(10, clock.clock());
  ASSERT_TRUE(table.insert("old", lock_gpu_key()).ok());
  // Counted from the start, the first lock ends at 10 seconds and the second at 15. The sweep at
  // 10 therefore removes just the first, and the sweep at 15 the second.
  clock.advance(seconds(5));
  ASSERT_TRUE(table.insert("new", lock_gpu_key("v")).ok());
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

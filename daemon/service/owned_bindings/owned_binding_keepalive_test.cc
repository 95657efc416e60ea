// The contribution keepalive and its lease finalizer over the in-memory global store, with ticks
// fired by the test in place of the timer.
#include "daemon/service/owned_bindings/owned_binding_keepalive.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::binding_contribution {
namespace {

using store::components::AssemblySlotOccupancyRecord;
using store::components::testing::FakeGlobalStoreClient;

constexpr char kAttempt[] = "cgid:assembly-attempt-1";
constexpr char kSlot[] = "__canonical_full__";
constexpr char kLease[] = "lease-7";
constexpr uint64_t kGeneration = 3;

// Ticks wait here until the test fires them; the clock moves by one period per fire.
class ManualTimer {
 public:
  KeepaliveTiming timing() {
    KeepaliveTiming t;
    t.schedule = [this](absl::Duration delay, std::function<void()> task) {
      absl::MutexLock lock(&mu_);
      EXPECT_EQ(delay, absl::Seconds(5));
      pending_.push_back(std::move(task));
    };
    t.stopping = [this] { return stopping_.load(); };
    t.clock = [this] {
      absl::MutexLock lock(&mu_);
      return now_;
    };
    return t;
  }
  // Runs the one pending tick; false when none is pending.
  bool fire() {
    std::function<void()> task;
    {
      absl::MutexLock lock(&mu_);
      if (pending_.empty()) return false;
      EXPECT_EQ(pending_.size(), 1u) << "one tick per loop";
      task = std::move(pending_.front());
      pending_.pop_front();
      now_ += absl::Seconds(5);
    }
    task();
    return true;
  }
  size_t pending() const {
    absl::MutexLock lock(&mu_);
    return pending_.size();
  }
  absl::Time now() const {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  std::atomic<bool> stopping_{false};

 private:
  mutable absl::Mutex mu_;
  std::deque<std::function<void()>> pending_ ABSL_GUARDED_BY(mu_);
  absl::Time now_ ABSL_GUARDED_BY(mu_) = absl::FromUnixSeconds(1000000);
};

// Public members: the case table's steps act on the fixture.
class KeepaliveTest : public ::testing::Test {
 public:
  void accept(const std::string& lease_id = kLease, const std::string& state = "accepted") {
    AssemblySlotOccupancyRecord o;
    o.attempt_id = kAttempt;
    o.slot_id = kSlot;
    o.contributor_daemon_id = "daemon-a";
    o.lease_id = lease_id;
    o.lease_generation = kGeneration;
    o.state = state;
    o.lease_expires_at = timer_.now() + absl::Seconds(20);
    ASSERT_TRUE(store_->upsert_assembly_slot_occupancy(o).ok());
  }
  AssemblySlotOccupancyRecord occupancy() const {
    return store_->get_assembly_slot_occupancy(kAttempt, kSlot).value();
  }
  void start() {
    holder_.set(kLease, kGeneration);
    start_slot_keepalive(tracker_, store_, cancel_, {kAttempt, kSlot, kLease, kGeneration},
                         timer_.timing());
  }
  absl::Status finalize() {
    return finalize_contribution_lease(store_, kAttempt, kSlot, holder_, cancel_);
  }
  size_t store_calls() const { return store_->calls().size(); }

  ManualTimer timer_;
  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  std::shared_ptr<ContributionLeaseKeepaliveTracker> tracker_ =
      std::make_shared<ContributionLeaseKeepaliveTracker>();
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  ContributionLeaseHolder holder_;
};

// After the call returns the loop alone keeps the occupancy alive: each tick moves its expiry to
// the tick's time plus the lease's life.
TEST_F(KeepaliveTest, RenewsEveryPeriodAfterTheCallReturned) {
  accept();
  start();
  EXPECT_TRUE(tracker_->contains(kLease));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(timer_.fire());
    EXPECT_EQ(occupancy().lease_expires_at, timer_.now() + absl::Seconds(20));
    EXPECT_EQ(occupancy().state, "accepted");
  }
  EXPECT_EQ(timer_.pending(), 1u);
  EXPECT_TRUE(tracker_->contains(kLease));
}

TEST_F(KeepaliveTest, LoopEndsWhenTheOccupancyIsNoLongerItsOwn) {
  struct Case {
    const char* name;
    bool accepted;  // the occupancy exists when the loop starts
    void (*before_tick)(KeepaliveTest&);
    bool keeps_running;
    const char* state_after;  // nullptr: no occupancy
  };
  const Case cases[] = {
      {"lease released before the first tick", true,
       [](KeepaliveTest& t) { EXPECT_TRUE(t.finalize().ok()); }, false, "stale"},
      {"released while the store is disconnected", true,
       [](KeepaliveTest& t) {
         t.store_->set_connected(false);
         EXPECT_TRUE(t.finalize().ok());
         t.store_->set_connected(true);
       },
       false, "accepted"},
      {"occupancy gone", false, [](KeepaliveTest&) {}, false, nullptr},
      // A refused renewal is retried at the next tick: only the lease's end stops the loop.
      {"taken over by another lease", true, [](KeepaliveTest& t) { t.accept("lease-other"); },
       true, "accepted"},
      {"sealed", true, [](KeepaliveTest& t) { t.accept(kLease, "sealed"); }, true, "sealed"},
      {"store unreachable: a failed read keeps it", true,
       [](KeepaliveTest& t) { t.store_->set_connected(false); }, true, "accepted"},
      {"runtime shutting down", true, [](KeepaliveTest& t) { t.timer_.stopping_ = true; }, false,
       "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_->store(true);  // ends the previous case's loop at its pending tick
    while (timer_.fire()) {
    }
    store_ = std::make_shared<FakeGlobalStoreClient>();
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    timer_.stopping_ = false;
    if (c.accepted) accept();
    start();
    std::shared_ptr<FakeGlobalStoreClient> accepted_in = store_;
    c.before_tick(*this);
    ASSERT_TRUE(timer_.fire());
    EXPECT_EQ(timer_.pending(), c.keeps_running ? 1u : 0u);
    EXPECT_EQ(tracker_->contains(kLease), c.keeps_running);
    accepted_in->set_connected(true);
    absl::StatusOr<AssemblySlotOccupancyRecord> after =
        accepted_in->get_assembly_slot_occupancy(kAttempt, kSlot);
    if (c.state_after == nullptr) continue;
    ASSERT_TRUE(after.ok()) << after.status();
    EXPECT_EQ(after->state, c.state_after);
  }
}

// A lease released before its first tick makes no further store call from the loop.
TEST_F(KeepaliveTest, AnEndedLoopCallsTheStoreNoMore) {
  accept();
  start();
  ASSERT_TRUE(finalize().ok());
  EXPECT_EQ(occupancy().state, "stale");
  const size_t calls = store_calls();
  ASSERT_TRUE(timer_.fire());
  EXPECT_EQ(store_calls(), calls);
  EXPECT_FALSE(timer_.fire());
}

// The store back after failures: renewals resume on the next tick.
TEST_F(KeepaliveTest, RenewalsResumeWhenTheStoreComesBack) {
  accept();
  start();
  store_->set_connected(false);
  ASSERT_TRUE(timer_.fire());
  ASSERT_TRUE(timer_.fire());
  store_->set_connected(true);
  ASSERT_TRUE(timer_.fire());
  EXPECT_EQ(occupancy().lease_expires_at, timer_.now() + absl::Seconds(20));
  EXPECT_EQ(timer_.pending(), 1u);
}

// A finalizer that runs before the lease is known only sets the flag.
TEST_F(KeepaliveTest, FinalizerBeforeTheLeaseIsKnownOnlyCancels) {
  accept();
  const size_t calls = store_calls();
  ASSERT_TRUE(finalize().ok());
  EXPECT_TRUE(cancel_->load());
  EXPECT_EQ(store_calls(), calls);
  EXPECT_EQ(occupancy().state, "accepted");
}

// The finalizer hands back every failure of its update but a deleted occupancy.
TEST_F(KeepaliveTest, FinalizerReturnsTheUpdatesFailureButNotFound) {
  struct Case {
    const char* name;
    absl::Status update;
    absl::Status returned;
  };
  const Case cases[] = {
      {"occupancy gone", absl::NotFoundError("no occupancy"), absl::OkStatus()},
      {"store busy", absl::UnavailableError("store busy"), absl::UnavailableError("store busy")},
      {"fenced out", absl::FailedPreconditionError("lease mismatch"),
       absl::FailedPreconditionError("lease mismatch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    accept();
    holder_.set(kLease, kGeneration);
    store_->fail_operation("update_assembly_slot_occupancy_state", c.update);
    EXPECT_EQ(finalize(), c.returned);
    EXPECT_TRUE(cancel_->load());
    EXPECT_EQ(occupancy().state, "accepted");
  }
}

// On the runtime's own timer the loop runs by itself and ends with the runtime's shutdown.
TEST_F(KeepaliveTest, RunsOnTheRuntimesTimer) {
  common::AsyncRuntime runtime;
  accept();
  KeepaliveTiming timing = runtime_keepalive_timing(&runtime);
  timing.period = absl::Milliseconds(1);
  holder_.set(kLease, kGeneration);
  const absl::Time accepted_expiry = *occupancy().lease_expires_at;
  start_slot_keepalive(tracker_, store_, cancel_, {kAttempt, kSlot, kLease, kGeneration}, timing);
  ASSERT_TRUE(common::testing::eventually(
      [&] { return *occupancy().lease_expires_at != accepted_expiry; }));
  cancel_->store(true);
  ASSERT_TRUE(common::testing::eventually([&] { return !tracker_->contains(kLease); }));
}

// A lease number names this process's lease only for the slot it was taken for, and only until
// it ends.
TEST(OwnContributionLeasesTest, NameALeaseOnlyForItsOwnSlotWhileItLives) {
  OwnContributionLeases own;
  own.add("5", kAttempt, kSlot);
  EXPECT_EQ(own.find("5", kAttempt, kSlot), 5u);
  EXPECT_FALSE(own.find("5", kAttempt, "piece-1").has_value());
  EXPECT_FALSE(own.find("5", "cgid:other-attempt", kSlot).has_value());
  EXPECT_FALSE(own.find("6", kAttempt, kSlot).has_value());
  own.erase("5");
  EXPECT_FALSE(own.find("5", kAttempt, kSlot).has_value());
}

}  // namespace
}  // namespace marrowgate::daemon::binding_contribution

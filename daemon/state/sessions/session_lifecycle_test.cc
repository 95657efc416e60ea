#include "daemon/state/sessions/session_lifecycle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/process_owner.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/core/owner_shares.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "daemon/state/sessions/sessions_service.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;
using testing::FakeKernelStore;
using Finalizer = SessionLifecycleManager::Finalizer;

ReplicaKey session_gpu_key(const std::string& artifact, int device = 0) {
  return ReplicaKey{artifact, std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, device, "uuid"}, 0};
}
ReplicaKey session_cpu_key(const std::string& artifact) {
  return ReplicaKey{artifact, std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};
}

class FakeLip final : public ILeaseInPlaceOwners {
 public:
  void sweep_dead_owners() override { ++sweeps; }
  bool revoke_commit_lease_if_owner_matches(const std::string& artifact_id, int32_t device,
                                            const common::ProcessOwner& owner,
                                            std::optional<std::string_view>) override {
    revoked.push_back(artifact_id + "/" + std::to_string(device) + "/" + std::to_string(owner.pid));
    revoked_owners.push_back(owner);
    return true;
  }
  int sweeps = 0;
  std::vector<std::string> revoked;
  std::vector<common::ProcessOwner> revoked_owners;
};

class SessionLifecycleTest : public ::testing::Test {
 protected:
  SessionLifecycleTest() {
    manager_.set_deadline_callback([this](absl::Time t) { deadlines_.push_back(t); });
  }

  Finalizer record(const std::string& name, absl::Status status = absl::OkStatus()) {
    return [this, name, status]() {
      ran_.push_back(name);
      return status;
    };
  }

  ReplicaSessionTable table_{absl::Seconds(60)};
  RefTracker refs_;
  FakeLip lip_;
  FakeKernelStore store_;
  SessionLifecycleManager manager_{&table_, &refs_, &lip_, &store_};
  std::vector<std::string> ran_;
  std::vector<absl::Time> deadlines_;
};

TEST_F(SessionLifecycleTest, IdsStartAtOneAndRefusedCallsTakeNone) {
  EXPECT_EQ(
      manager_.create_ttl_use_lease(session_gpu_key("a"), 7, absl::ZeroDuration(), {}).status(),
      absl::InvalidArgumentError("ttl must be > 0"));
  EXPECT_EQ(manager_.create_operation_lease(absl::Seconds(-1), {}).status().message(),
            "ttl must be > 0");
  EXPECT_EQ(*manager_.create_use_lease(session_gpu_key("a"), 7, {}), 1u);
  EXPECT_EQ(*manager_.create_placement_lease(session_gpu_key("a"), absl::ZeroDuration()), 2u);

  struct Case {
    const char* name;
    absl::Status got;
    absl::Status want;
  };
  const Case cases[] = {
      {"renew_unknown_with_zero_ttl", manager_.renew_lease(99, absl::ZeroDuration()),
       absl::NotFoundError("lease not found")},
      {"renew_known_with_zero_ttl", manager_.renew_lease(1, absl::ZeroDuration()),
       absl::InvalidArgumentError("ttl must be > 0")},
      {"renew_without_deadline_guard", manager_.renew_lease(2, absl::Seconds(5)),
       absl::OkStatus()},
      {"empty_finalizer", manager_.add_finalizer(99, Finalizer()),
       absl::InvalidArgumentError("finalizer is required")},
      {"finalizer_unknown_lease", manager_.add_finalizer(99, record("x")),
       absl::NotFoundError("lease not found")},
      {"use_lease_of_other_pid", manager_.release_use_lease(session_gpu_key("a"), 8),
       absl::NotFoundError("use lease not found")},
      {"keepalive_zero_ttl", manager_.keepalive_session("s", absl::ZeroDuration()),
       absl::InvalidArgumentError("ttl must be > 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(manager_.lease_count(), 2u);
  EXPECT_TRUE(deadlines_.empty());  // neither lease has a deadline
}

TEST_F(SessionLifecycleTest, FinalizersRunOnceInOrderAndAFailureDoesNotStopTheRest) {
  const ReplicaKey key = session_cpu_key("a");
  refs_.add_ref(key, 7);
  uint64_t id = *manager_.create_use_lease(
      key, 7, {record("first", absl::InternalError("boom")), record("second")});
  ASSERT_TRUE(manager_.add_finalizer(id, record("added")).ok());
  manager_.release_lease(id);
  manager_.release_lease(id);  // already released: nothing
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second", "added"}));
  // The manager's own finalizer ran between the caller's and the added one.
  EXPECT_FALSE(refs_.has_holders(key));
}

TEST_F(SessionLifecycleTest, TwoUseLeasesOfOnePidAreReleasedOneByOne) {
  const ReplicaKey key = session_gpu_key("a");
  ASSERT_TRUE(manager_.create_use_lease(key, 7, {}).ok());
  ASSERT_TRUE(manager_.create_use_lease(key, 7, {}).ok());
  EXPECT_EQ(manager_.use_count(key), 2);
  EXPECT_TRUE(manager_.release_use_lease(key, 7).ok());
  EXPECT_EQ(manager_.use_count(key), 1);
  EXPECT_TRUE(manager_.release_use_lease(key, 7).ok());
  EXPECT_EQ(manager_.release_use_lease(key, 7), absl::NotFoundError("use lease not found"));
}

TEST_F(SessionLifecycleTest, ReleasingAUseLeaseThatItsProcessExitEndsWaitsForItsFinalizers) {
  // The exit handler has taken the lease out of the tables and runs its finalizers (which
  // withdraw an export); an UnloadReplica of the same pid meanwhile must not go on before them.
  const ReplicaKey key = session_cpu_key("a");
  absl::Notification in_finalizer, let_finish;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(manager_
                  .create_use_lease(key, 7,
                                    {[&] {
                                      in_finalizer.Notify();
                                      let_finish.WaitForNotificationWithTimeout(absl::Seconds(10));
                                      finished = true;
                                      return absl::OkStatus();
                                    }})
                  .ok());
  std::thread exit_handler([&] { manager_.on_pid_exit(7); });
  ASSERT_TRUE(in_finalizer.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // Another pid's release does not wait for it.
  EXPECT_EQ(manager_.release_use_lease(key, 8), absl::NotFoundError("use lease not found"));

  absl::Status released;
  bool finished_at_return = false;
  std::thread unloader([&] {
    released = manager_.release_use_lease(key, 7);
    finished_at_return = finished;
  });
  EXPECT_TRUE(common::testing::eventually([&] { return manager_.releases_waiting() == 1; }));
  let_finish.Notify();
  unloader.join();
  exit_handler.join();
  EXPECT_TRUE(released.ok()) << released;
  EXPECT_TRUE(finished_at_return);
  EXPECT_EQ(manager_.release_use_lease(key, 7), absl::NotFoundError("use lease not found"));
}

TEST_F(SessionLifecycleTest, DeadlinesExpireAtTheirTimeAndRenewalMovesThem) {
  const absl::Time start = absl::Now();
  uint64_t op = *manager_.create_operation_lease(absl::Seconds(100), {record("op")});
  ASSERT_EQ(deadlines_.size(), 1u);
  const absl::Time first = deadlines_.back();
  EXPECT_GE(first, start + absl::Seconds(100));

  // A shorter renewal moves the earliest deadline earlier and says so.
  ASSERT_TRUE(manager_.renew_lease(op, absl::Seconds(10)).ok());
  ASSERT_EQ(deadlines_.size(), 2u);
  const absl::Time renewed = deadlines_.back();
  EXPECT_LT(renewed, first);
  EXPECT_EQ(manager_.next_deadline(), renewed);

  // Nothing due yet: the callback still hears the top deadline.
  manager_.expire_due(renewed - absl::Milliseconds(1));
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(deadlines_.back(), renewed);

  // A deadline equal to now is due; the stale entry of the first deadline stays until its time.
  manager_.expire_due(renewed);
  EXPECT_EQ(ran_, std::vector<std::string>{"op"});
  EXPECT_EQ(deadlines_.back(), first);
  manager_.expire_due(first);
  EXPECT_EQ(ran_.size(), 1u);
  EXPECT_EQ(deadlines_.back(), absl::InfiniteFuture());

  // A placement lease without a positive TTL never lapses.
  uint64_t pin = *manager_.create_placement_lease(session_cpu_key("p"), absl::ZeroDuration());
  manager_.expire_due(absl::InfiniteFuture());
  EXPECT_TRUE(manager_.renew_lease(pin, absl::Seconds(1)).ok());
  EXPECT_EQ(manager_.lease_count(), 1u);
}

// Clients' placement leases, each charged to its caller: a caller is refused at its share (a
// quarter of the capacity), another once all callers together hold the capacity, each in words
// naming the bound, and a refusal makes no lease. However a lease ends (release, deadline), its
// caller gets the count back. The daemon's own holds are charged to nobody.
TEST_F(SessionLifecycleTest, ClientPlacementLeasesAreBoundedPerCallerAndInAll) {
  absl::Time now = absl::FromUnixSeconds(1700000000);
  SessionLifecycleManager manager(&table_, &refs_, &lip_, &store_,
                                  {.placement_capacity = 8, .clock = [&now] { return now; }});
  const ShareOwner process = common::ProcessOwner{7, 100};
  const ShareOwner host = ShareOwner::remote_host("10.0.0.2");
  const std::string exceeded = "placement lease capacity exceeded";
  struct Case {
    const char* name;
    ShareOwner owner;
    absl::Duration ttl;
    std::string refusal;  // empty: made
  };
  const Case cases[] = {
      {"process, no ttl", process, absl::ZeroDuration(), ""},
      {"process, with a deadline", process, absl::Seconds(10), ""},
      {"process past its share", process, absl::ZeroDuration(),
       exceeded + " for owner_pid=7: 2 entries per process, a quarter of the 8"},
      {"host", host, absl::ZeroDuration(), ""},
      {"host again", host, absl::ZeroDuration(), ""},
      {"host past its share", host, absl::ZeroDuration(),
       exceeded + " for host=10.0.0.2: 2 entries per host, a quarter of the 8"},
      {"daemon", ShareOwner::daemon(), absl::ZeroDuration(), ""},
      {"daemon again", ShareOwner::daemon(), absl::ZeroDuration(), ""},
      {"unidentified", ShareOwner::unidentified(), absl::ZeroDuration(), ""},
      {"unidentified again", ShareOwner::unidentified(), absl::ZeroDuration(), ""},
      {"another process once all are held", common::ProcessOwner{8, 100}, absl::ZeroDuration(),
       exceeded + ": 8 entries held by all callers"},
  };
  std::vector<uint64_t> process_leases;
  size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<uint64_t> lease = manager.create_charged_placement_lease(
        session_gpu_key(absl::StrCat("art-", made)), c.ttl, now + absl::Hours(720), c.owner);
    if (c.refusal.empty()) {
      ASSERT_TRUE(lease.ok()) << lease.status();
      ++made;
      if (c.owner == process) process_leases.push_back(*lease);
    } else {
      EXPECT_EQ(lease.status(), absl::ResourceExhaustedError(c.refusal));
    }
    EXPECT_EQ(manager.lease_count(), made);
  }
  // The daemon's own holds are not charged.
  ASSERT_TRUE(manager.create_placement_lease(session_gpu_key("own"), absl::ZeroDuration()).ok());

  // A release gives the count back; so does a deadline.
  ASSERT_EQ(manager.placement_leases_held_by(process), 2u);
  manager.release_lease(process_leases[0]);
  EXPECT_EQ(manager.placement_leases_held_by(process), 1u);
  now += absl::Seconds(10);
  manager.run_once();
  EXPECT_EQ(manager.placement_leases_held_by(process), 0u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(manager
                    .create_charged_placement_lease(session_gpu_key(absl::StrCat("again-", i)),
                                                    absl::ZeroDuration(), now + absl::Hours(720),
                                                    process)
                    .ok());
  }
}

// Past the capacity a quarter more is open to a user whose processes hold less than that quarter:
// the user whose processes fill the leases hears the bare refusal with what all callers hold (the
// reserve's too, once taken), another user's process is let in up to the reserve, and its refusal
// there names the reserve once, with no count of all callers appended to it.
TEST_F(SessionLifecycleTest, AnotherUserTakesTheReserveAndItsRefusalSaysWhyOnce) {
  const auto user_of = [](const common::ProcessOwner& owner) -> std::optional<uint32_t> {
    return owner.pid < 100 ? 1000u : 2000u;
  };
  SessionLifecycleManager manager(&table_, &refs_, &lip_, &store_,
                                  {.placement_capacity = 8, .user_of = user_of});
  const std::string exceeded = "placement lease capacity exceeded";
  struct Case {
    const char* name;
    int32_t pid;
    std::string refusal;  // empty: made
  };
  const Case cases[] = {
      {"first user, process 1", 1, ""},          {"first user, process 1 again", 1, ""},
      {"first user, process 2", 2, ""},          {"first user, process 2 again", 2, ""},
      {"first user, process 3", 3, ""},          {"first user, process 3 again", 3, ""},
      {"first user, process 4", 4, ""},          {"first user, process 4 again", 4, ""},
      {"first user, process 5, all held", 5, exceeded + ": 8 entries held by all callers"},
      {"second user", 101, ""},
      {"second user again", 101, ""},
      {"second user past the reserve", 102, exceeded + ": another user's reserve of 2 entries past "
                                                       "the 8, for a user holding at most 2 in "
                                                       "all, is not for uid=2000, which would "
                                                       "hold 3"},
      {"first user still refused", 6, exceeded + ": 10 entries held by all callers"},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<uint64_t> lease = manager.create_charged_placement_lease(
        session_gpu_key(absl::StrCat("art-", made)), absl::ZeroDuration(),
        absl::Now() + absl::Hours(720), common::ProcessOwner{c.pid, 100});
    if (c.refusal.empty()) {
      ASSERT_TRUE(lease.ok()) << lease.status();
      ++made;
    } else {
      EXPECT_EQ(lease.status(), absl::ResourceExhaustedError(c.refusal));
    }
  }
  EXPECT_EQ(made, 10);
}

// A client's lease without a TTL has no deadline of its own (renew_lease leaves it so) but ends
// when its tokens expire: at the time it was made with, at the renewed token's expiry when that
// token alone names it, and at the later of the two when earlier tokens stay valid. It ends as a
// lease at its deadline does: its finalizers run, its count goes back, and the task's next
// deadline is its end.
TEST_F(SessionLifecycleTest, AClientLeaseWithoutTtlEndsWhenItsTokensExpire) {
  absl::Time now = absl::FromUnixSeconds(1700000000);
  const absl::Time start = now;
  SessionLifecycleManager manager(&table_, &refs_, &lip_, &store_,
                                  {.clock = [&now] { return now; }});
  std::vector<absl::Time> deadlines;
  manager.set_deadline_callback([&deadlines](absl::Time t) { deadlines.push_back(t); });
  const ShareOwner owner = common::ProcessOwner{7, 100};
  const absl::Duration token_life = absl::Hours(24 * 30);
  const auto create = [&](const std::string& artifact) {
    const uint64_t id = *manager.create_charged_placement_lease(
        session_gpu_key(artifact), absl::ZeroDuration(), now + token_life, owner);
    EXPECT_TRUE(manager.add_finalizer(id, record(artifact)).ok());
    return id;
  };

  const uint64_t kept = create("kept");
  EXPECT_EQ(deadlines.back(), start + token_life);
  // A renewal of a later token that ends sooner, beside the first, moves nothing.
  ASSERT_TRUE(manager.renew_lease(kept, absl::Seconds(1)).ok());
  ASSERT_TRUE(manager
                  .renew_placement_lease(kept, absl::Seconds(1), now + absl::Seconds(1),
                                         /*sole_token=*/false)
                  .ok());
  const uint64_t shortened = create("shortened");
  // Its only token renewed in place to end in a second: it ends with it.
  ASSERT_TRUE(manager
                  .renew_placement_lease(shortened, absl::Seconds(1), now + absl::Seconds(1),
                                         /*sole_token=*/true)
                  .ok());
  const uint64_t extended = create("extended");
  // A later token that outlives the first keeps it longer.
  ASSERT_TRUE(manager
                  .renew_placement_lease(extended, absl::Hours(24 * 40), now + absl::Hours(24 * 40),
                                         /*sole_token=*/false)
                  .ok());

  struct Step {
    absl::Time at;
    std::vector<std::string> ended;  // in all, so far
  };
  const Step steps[] = {
      {start + absl::Seconds(1) - absl::Nanoseconds(1), {}},
      {start + absl::Seconds(1), {"shortened"}},
      {start + token_life - absl::Nanoseconds(1), {"shortened"}},
      {start + token_life, {"shortened", "kept"}},
      {start + absl::Hours(24 * 40), {"shortened", "kept", "extended"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(absl::FormatTime(step.at));
    now = step.at;
    manager.run_once();
    EXPECT_EQ(ran_, step.ended);
    EXPECT_EQ(manager.lease_count(), 3 - step.ended.size());
    EXPECT_EQ(manager.placement_leases_held_by(owner), 3 - step.ended.size());
  }
  EXPECT_EQ(manager.renew_placement_lease(kept, absl::Seconds(1), now, false),
            absl::NotFoundError("lease not found"));
}

// Renewals, keepalives and releases leave stale entries in the deadline heap: however many a
// client makes, the heap stays within a bound of what is live, and what is live still ends at
// its last deadline.
TEST_F(SessionLifecycleTest, TheDeadlineHeapStaysBoundedUnderRenewalsAndReleases) {
  absl::Time now = absl::FromUnixSeconds(1700000000);
  SessionLifecycleManager manager(&table_, &refs_, &lip_, &store_,
                                  {.clock = [&now] { return now; }});
  const ShareOwner owner = ShareOwner::remote_host("10.0.0.2");
  const absl::Duration long_ttl = absl::Hours(24 * 40);
  const uint64_t renewed = *manager.create_operation_lease(long_ttl, {record("renewed")});
  const uint64_t followed = *manager.create_charged_placement_lease(
      session_gpu_key("followed"), absl::ZeroDuration(), now + long_ttl, owner);
  ASSERT_TRUE(manager.add_finalizer(followed, record("followed")).ok());
  struct Case {
    const char* name;
    std::function<absl::Status(int)> call;
  };
  const Case cases[] = {
      {"renew_lease",
       [&](int i) { return manager.renew_lease(renewed, long_ttl + absl::Seconds(i)); }},
      {"renew_placement_lease",
       [&](int i) {
         return manager.renew_placement_lease(followed, long_ttl, now + long_ttl + absl::Seconds(i),
                                              /*sole_token=*/true);
       }},
      {"keepalive_session",
       [&](int i) { return manager.keepalive_session("s", long_ttl + absl::Seconds(i)); }},
      {"create and release",
       [&](int i) {
         absl::StatusOr<uint64_t> lease = manager.create_charged_placement_lease(
             session_gpu_key(absl::StrCat("p", i)), long_ttl, now + long_ttl, owner);
         if (lease.ok()) manager.release_lease(*lease);
         return lease.status();
       }},
  };
  constexpr int kCalls = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 1; i <= kCalls; ++i) ASSERT_TRUE(c.call(i).ok()) << i;
    EXPECT_LE(manager.deadline_entry_count(), 200u);
  }
  now += long_ttl + absl::Seconds(kCalls - 1);
  manager.run_once();
  EXPECT_TRUE(ran_.empty());
  now += absl::Seconds(1);
  manager.run_once();
  std::sort(ran_.begin(), ran_.end());  // equal deadlines end in no set order
  EXPECT_EQ(ran_, (std::vector<std::string>{"followed", "renewed"}));
  EXPECT_EQ(manager.lease_count(), 0u);
  EXPECT_EQ(manager.deadline_entry_count(), 0u);
}

// A key that no lease holds keeps no count: leases on ids no replica has leave nothing behind.
TEST_F(SessionLifecycleTest, AKeyNoLeaseHoldsKeepsNoCount) {
  std::vector<uint64_t> leases;
  for (int i = 0; i < 3; ++i) {
    leases.push_back(*manager_.create_placement_lease(session_gpu_key(absl::StrCat("p", i)),
                                                      absl::ZeroDuration()));
    leases.push_back(*manager_.create_use_lease(session_cpu_key(absl::StrCat("u", i)), 7, {}));
  }
  const uint64_t both = *manager_.create_use_lease(session_gpu_key("p0"), 7, {});
  EXPECT_EQ(manager_.counted_key_count(), 6u);
  for (uint64_t id : leases) manager_.release_lease(id);
  EXPECT_EQ(manager_.counted_key_count(), 1u);  // p0's use lease still counts
  EXPECT_EQ(manager_.use_count(session_gpu_key("p0")), 1);
  EXPECT_EQ(manager_.pin_count(session_gpu_key("p0")), 0);
  manager_.release_lease(both);
  EXPECT_EQ(manager_.counted_key_count(), 0u);
}

TEST_F(SessionLifecycleTest, SessionsLapseFromTheTableAndReleaseLeavesUnknownIdsAlone) {
  const ReplicaKey key = session_gpu_key("a");
  ASSERT_TRUE(table_.upsert("s1", key, nullptr).ok());
  ASSERT_TRUE(table_.upsert("s2", key, nullptr).ok());
  ASSERT_TRUE(manager_.keepalive_session("s1", absl::Seconds(5)).ok());
  ASSERT_TRUE(manager_.keepalive_session("s1", absl::Seconds(50)).ok());  // refreshed later
  manager_.expire_due(absl::Now() + absl::Seconds(10));
  EXPECT_TRUE(table_.find("s1").has_value());
  manager_.expire_due(absl::Now() + absl::Seconds(51));
  EXPECT_FALSE(table_.find("s1").has_value());

  manager_.release_session("s2");  // never kept alive: the table is not touched
  EXPECT_TRUE(table_.find("s2").has_value());
  ASSERT_TRUE(manager_.keepalive_session("s2", absl::Seconds(5)).ok());
  manager_.release_session("s2");
  EXPECT_FALSE(table_.find("s2").has_value());
}

TEST_F(SessionLifecycleTest, TheLastLeaseOnAGpuReplicaUnloadsIt) {
  const ReplicaKey key = session_gpu_key("a");
  store_.add_replica(key, {});
  uint64_t use = *manager_.create_use_lease(key, 7, {});
  uint64_t pin = *manager_.create_placement_lease(key, absl::Seconds(30));
  EXPECT_EQ(manager_.pin_count(key), 1);
  manager_.release_lease(use);
  EXPECT_TRUE(store_.has_replica(key));  // the placement still holds it
  manager_.release_lease(pin);
  EXPECT_FALSE(store_.has_replica(key));

  // CPU keys are never unloaded and have no counts.
  const ReplicaKey host = session_cpu_key("h");
  store_.add_replica(host, {});
  uint64_t host_use = *manager_.create_use_lease(host, 7, {});
  EXPECT_EQ(manager_.use_count(host), 0);
  manager_.release_lease(host_use);
  EXPECT_TRUE(store_.has_replica(host));
}

TEST_F(SessionLifecycleTest, FailedUnloadsAreRetriedUntilTheyWorkOrALeaseHoldsTheKey) {
  std::shared_ptr<common::otel::testing::RecordingMeterProvider> meters =
      common::otel::testing::process_recording_meter_provider();
  const double failed_before = meters->counter_sum("mw_unload_failed_total");
  SessionLifecycleManager manager(&table_, &refs_, &lip_, &store_);
  const ReplicaKey key = session_gpu_key("a");
  store_.add_replica(key, {});
  store_.fail_next_unload(absl::UnavailableError("busy"));
  manager.release_lease(*manager.create_use_lease(key, 7, {}));
  EXPECT_EQ(manager.pending_unload_count(), 1u);
  EXPECT_EQ(meters->counter_sum("mw_unload_failed_total") - failed_before, 1.0);
  manager.run_once();  // the retry works
  EXPECT_EQ(manager.pending_unload_count(), 0u);
  EXPECT_FALSE(store_.has_replica(key));

  // A retry that fails again keeps the key on the list: nothing holds the loaded replica, so a
  // later pass must still unload it.
  const ReplicaKey stubborn = session_gpu_key("s");
  store_.add_replica(stubborn, {});
  store_.fail_unloads_always(absl::UnavailableError("busy"));
  manager.release_lease(*manager.create_use_lease(stubborn, 7, {}));
  ASSERT_EQ(manager.pending_unload_count(), 1u);
  manager.run_once();
  manager.run_once();
  EXPECT_EQ(manager.pending_unload_count(), 1u);
  EXPECT_TRUE(store_.has_replica(stubborn));
  store_.fail_unloads_always(absl::OkStatus());
  manager.run_once();
  EXPECT_EQ(manager.pending_unload_count(), 0u);
  EXPECT_FALSE(store_.has_replica(stubborn));

  // A retry that finds nothing is done; a new lease on a pending key takes it off the list.
  const ReplicaKey other = session_gpu_key("b");
  store_.add_replica(other, {});
  store_.fail_next_unload(absl::UnavailableError("busy"));
  manager.release_lease(*manager.create_use_lease(other, 7, {}));
  ASSERT_EQ(manager.pending_unload_count(), 1u);
  ASSERT_TRUE(manager.create_placement_lease(other, absl::ZeroDuration()).ok());
  EXPECT_EQ(manager.pending_unload_count(), 0u);
  manager.run_once();
  EXPECT_TRUE(store_.has_replica(other));
}

TEST_F(SessionLifecycleTest, ALeaseCreatedWhileItsKeyUnloadsDoesNotGetAVanishedReplica) {
  for (const bool by_eviction : {false, true}) {
    SCOPED_TRACE(by_eviction ? "eviction" : "last_release");
    const ReplicaKey key = session_gpu_key(by_eviction ? "evicted" : "released");
    store_.add_replica(key, {});
    absl::Notification in_unload, lease_attempted;
    store_.on_unload([&] {
      in_unload.Notify();
      // Let the other thread reach the creation before the unload completes.
      lease_attempted.WaitForNotificationWithTimeout(absl::Seconds(10));
    });
    std::thread unloader;
    if (by_eviction) {
      unloader = std::thread([&] { EXPECT_EQ(manager_.evict_if_unheld(key), 0); });
    } else {
      uint64_t use = *manager_.create_use_lease(key, 7, {});
      unloader = std::thread([&, use] { manager_.release_lease(use); });
    }
    ASSERT_TRUE(in_unload.WaitForNotificationWithTimeout(absl::Seconds(10)));
    std::thread creator([&] {
      absl::StatusOr<uint64_t> lease = manager_.create_use_lease(key, 8, {});
      EXPECT_EQ(lease.status(),
                absl::UnavailableError("replica was unloaded while its lease was created; retry"));
    });
    // Finish the unload once the creator waits for it (a bounded wait on its state).
    const absl::Time give_up = absl::Now() + absl::Seconds(10);
    while (manager_.creations_waiting() == 0 && absl::Now() < give_up) {
      absl::SleepFor(absl::Milliseconds(1));
    }
    EXPECT_EQ(manager_.creations_waiting(), 1u);
    lease_attempted.Notify();
    unloader.join();
    creator.join();
    store_.on_unload(nullptr);
    EXPECT_FALSE(store_.has_replica(key));
    EXPECT_EQ(manager_.use_count(key), 0);
  }
  // A held key is not evicted.
  const ReplicaKey held = session_gpu_key("held");
  store_.add_replica(held, {});
  ASSERT_TRUE(manager_.create_placement_lease(held, absl::ZeroDuration()).ok());
  EXPECT_EQ(manager_.evict_if_unheld(held), SessionLifecycleManager::kSkippedHeld);
  EXPECT_TRUE(store_.has_replica(held));
}

TEST_F(SessionLifecycleTest, ProcessExitEndsUseAndCommitLeasesAndDropsItsReferences) {
  const ReplicaKey key = session_gpu_key("a", 1);
  refs_.add_ref(key, 7);
  refs_.add_ref(session_cpu_key("b"), 7);
  refs_.add_ref(session_cpu_key("b"), 9);
  ASSERT_TRUE(manager_.create_use_lease(key, 7, {record("use")}).ok());
  ASSERT_TRUE(manager_.create_commit_lease({"lip-art", 1}, 7).ok());
  ASSERT_TRUE(manager_.create_use_lease(key, 9, {record("other")}).ok());
  manager_.retain_pid(7);
  manager_.on_pid_exit(7);
  EXPECT_EQ(ran_, std::vector<std::string>{"use"});
  EXPECT_EQ(lip_.revoked, std::vector<std::string>{"lip-art/1/7"});
  EXPECT_EQ(lip_.sweeps, 1);
  EXPECT_FALSE(refs_.has_holders(key));
  EXPECT_EQ(refs_.holders(session_cpu_key("b")), std::vector<int32_t>{9});
  EXPECT_EQ(manager_.lease_count(), 1u);
  EXPECT_FALSE(manager_.watches_pid_for_guards(7));

  // A pid without guards still loses its references.
  refs_.add_ref(key, 11);
  manager_.on_pid_exit(11);
  EXPECT_EQ(refs_.holder_count(key), 0u);
}

// A commit lease's end revokes the lease in place of its own owner, the process: not that of a
// later process under its pid, whose commit lease stands.
TEST_F(SessionLifecycleTest, ACommitLeaseRevokesTheLeaseInPlaceOfItsOwnProcessOnly) {
  const common::ProcessOwner dead{7, 100}, newcomer{7, 200};
  ASSERT_TRUE(manager_.create_commit_lease({"dead-art", 1}, dead).ok());
  ASSERT_TRUE(manager_.create_commit_lease({"new-art", 1}, newcomer).ok());
  manager_.on_pid_exit(dead);
  EXPECT_EQ(lip_.revoked, std::vector<std::string>{"dead-art/1/7"});
  EXPECT_EQ(lip_.revoked_owners, std::vector<common::ProcessOwner>{dead});
  EXPECT_EQ(manager_.lease_count(), 1u);
  EXPECT_TRUE(manager_.watches_owner_for_guards(newcomer));
}

// A caller that took its committed registration down itself drops the commit lease: it ends
// without the revocation (which could end a newer commit of the same key by the same owner).
TEST_F(SessionLifecycleTest, ADroppedCommitLeaseEndsWithoutItsRevocation) {
  const uint64_t commit = *manager_.create_commit_lease({"lip-art", 1}, 7);
  const uint64_t use = *manager_.create_use_lease(session_gpu_key("a", 1), 7, {record("use")});
  manager_.drop_commit_lease(use);  // not a commit lease: left alone
  manager_.drop_commit_lease(commit);
  manager_.drop_commit_lease(commit);  // already gone: nothing
  EXPECT_EQ(manager_.lease_count(), 1u);
  EXPECT_TRUE(ran_.empty());
  manager_.on_pid_exit(7);
  EXPECT_EQ(ran_, std::vector<std::string>{"use"});
  EXPECT_TRUE(lip_.revoked.empty());
  EXPECT_FALSE(manager_.watches_pid_for_guards(7));
}

TEST_F(SessionLifecycleTest, WatchesPidsWhileTheyHoldSomething) {
  PidMonitor monitor([](int) {}, 1000, PidMonitor::Options{.use_pidfd = false});
  manager_.set_pid_monitor(&monitor);
  const int pid = getpid();
  uint64_t use = *manager_.create_use_lease(session_cpu_key("a"), pid, {});
  EXPECT_TRUE(monitor.watching(pid));
  manager_.retain_pid(pid);
  manager_.release_pid(pid);  // the process guard still holds the watch
  EXPECT_TRUE(monitor.watching(pid));
  manager_.retain_pid(pid);
  manager_.release_lease(use);  // the outside reference still holds it
  EXPECT_TRUE(monitor.watching(pid));
  manager_.release_pid(pid);
  EXPECT_FALSE(monitor.watching(pid));

  // Pids of 0 or less are neither entered nor watched; such a lease ends only by release.
  uint64_t nobody = *manager_.create_use_lease(session_cpu_key("a"), 0, {});
  EXPECT_FALSE(manager_.watches_pid_for_guards(0));
  manager_.on_pid_exit(0);
  EXPECT_EQ(manager_.lease_count(), 1u);
  manager_.release_lease(nobody);

  // A reference holder is watched by the task's pass.
  refs_.add_ref(session_cpu_key("r"), pid);
  manager_.run_once();
  EXPECT_TRUE(monitor.watching(pid));
  manager_.set_pid_monitor(nullptr);
}

// Without a monitor in pidfd mode the task's pass finds dead holders itself: a pid gone from
// /proc loses its references, a live one keeps them, and the lease-in-place owners are swept.
TEST_F(SessionLifecycleTest, WithoutPidfdsThePassDropsTheReferencesOfDeadPids) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // reaped: its /proc entry is gone
  const ReplicaKey key = session_cpu_key("r");
  PidMonitor polling([](int) {}, 1000, PidMonitor::Options{.use_pidfd = false});
  for (PidMonitor* monitor : {static_cast<PidMonitor*>(nullptr), &polling}) {
    SCOPED_TRACE(monitor == nullptr ? "no monitor" : "polling monitor");
    manager_.set_pid_monitor(monitor);
    const int sweeps = lip_.sweeps;
    refs_.add_ref(key, child);
    refs_.add_ref(key, getpid());
    manager_.run_once();
    EXPECT_EQ(refs_.holders(key), std::vector<int32_t>{getpid()});
    EXPECT_EQ(lip_.sweeps, sweeps + 1);
    refs_.remove_ref(key, getpid());
  }
  manager_.set_pid_monitor(nullptr);
}

TEST_F(SessionLifecycleTest, ALeaseMadeWhileThePidsLastLeaseEndsKeepsThePidWatched) {
  // The pid's only lease ends on one thread and is still running its finalizers when the same
  // process gets a new lease on another: the new lease's process guard needs the watch, or the
  // process's exit would never end it.
  PidMonitor monitor([](int) {}, 1000, PidMonitor::Options{.use_pidfd = false});
  manager_.set_pid_monitor(&monitor);
  const int pid = getpid();
  absl::Notification in_finalizer, let_finish;
  const uint64_t first = *manager_.create_use_lease(
      session_cpu_key("a"), pid, {[&] {
        in_finalizer.Notify();
        let_finish.WaitForNotificationWithTimeout(absl::Seconds(10));
        return absl::OkStatus();
      }});
  std::thread releaser([&] { manager_.release_lease(first); });
  ASSERT_TRUE(in_finalizer.WaitForNotificationWithTimeout(absl::Seconds(10)));
  const uint64_t second = *manager_.create_use_lease(session_cpu_key("b"), pid, {});
  let_finish.Notify();
  releaser.join();
  EXPECT_TRUE(manager_.watches_pid_for_guards(pid));
  EXPECT_TRUE(monitor.watching(pid));

  // The same for an outside reference taken while the last lease's finalizers run.
  absl::Notification in_second, let_second_finish;
  ASSERT_TRUE(manager_
                  .add_finalizer(second,
                                 [&] {
                                   in_second.Notify();
                                   let_second_finish.WaitForNotificationWithTimeout(
                                       absl::Seconds(10));
                                   return absl::OkStatus();
                                 })
                  .ok());
  std::thread second_releaser([&] { manager_.release_lease(second); });
  ASSERT_TRUE(in_second.WaitForNotificationWithTimeout(absl::Seconds(10)));
  manager_.retain_pid(pid);
  let_second_finish.Notify();
  second_releaser.join();
  EXPECT_TRUE(monitor.watching(pid));
  manager_.release_pid(pid);
  EXPECT_FALSE(monitor.watching(pid));
  manager_.set_pid_monitor(nullptr);
}

}  // namespace
}  // namespace marrowgate::daemon

#include "daemon/state/derived_views/derived_view_export_manager.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/fake_derived_view_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::testing::eventually;
using State = DerivedViewExportManager::State;
using store::loading::ReplicaKey;

constexpr uint64_t kGiB = uint64_t{1} << 30;

ReplicaKey view_key(const std::string& artifact, const std::string& view, int32_t gpu = -1,
                    uint32_t replica = 0) {
  ReplicaKey key;
  key.artifact_id = artifact;
  key.view_id = view;
  key.device = gpu < 0 ? store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""}
                       : store::DeviceKey{store::DeviceKey::Kind::kGpu, gpu, "uuid"};
  key.replica = replica;
  return key;
}

class DerivedViewExportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager_.reset();
    EXPECT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }
  DerivedViewExportManager& manager() {
    if (manager_ == nullptr) {
      manager_ = std::make_unique<DerivedViewExportManager>(
          store_, &leases_, inline_retirements_ ? nullptr : runtime_, options_);
      manager_->set_global_store_client(client_);
    }
    return *manager_;
  }
  // An Active export of `key` holding `size` bytes.
  void export_view(const ReplicaKey& key, uint64_t size) {
    store_->set_size(key, size);
    ASSERT_TRUE(manager().retain_or_refresh(key).ok());
  }
  State state_of(const ReplicaKey& key) {
    std::optional<DerivedViewExportManager::Entry> e = manager().entry(key);
    EXPECT_TRUE(e.has_value());
    return e.has_value() ? e->state : State::kPending;
  }
  // Lets every lease due within `after` expire, and waits for what their expiry started.
  void expire_leases(absl::Duration after) {
    leases_.expire_due(absl::Now() + after);
    manager().wait_for_retirements();
  }

  std::shared_ptr<testing::FakeDerivedViewStore> store_ =
      std::make_shared<testing::FakeDerivedViewStore>();
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  std::shared_ptr<common::AsyncRuntime> runtime_ =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 2, "derived-test"});
  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> client_ =
      std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  DerivedViewExportManager::Options options_;
  // Without a runtime an expiry retires on the expiring thread, before the next lease expires.
  bool inline_retirements_ = false;
  std::unique_ptr<DerivedViewExportManager> manager_;
};

TEST_F(DerivedViewExportTest, KeysNameArtifactViewAndDevice) {
  EXPECT_FALSE(make_artifact_device_key(ReplicaKey{"a", std::nullopt, {}, 0}).has_value());
  EXPECT_FALSE(make_artifact_device_key(view_key("a", "")).has_value());
  EXPECT_EQ(make_artifact_device_key(view_key("a", "v"))->device_id, -1);
  EXPECT_EQ(make_artifact_device_key(view_key("a", "v", 1))->device_id, 1);
  EXPECT_EQ(make_artifact_device_key(view_key("a", "v", 0, 0)),
            make_artifact_device_key(view_key("a", "v", 0, 7)));  // replica numbers share one
  EXPECT_NE(make_artifact_device_key(view_key("a", "v", 0)),
            make_artifact_device_key(view_key("a", "v", 1)));

  const ReplicaKey no_view{"a", std::nullopt, {}, 0};
  struct Case {
    const char* name;
    absl::Status status;
    const char* message;
  };
  const Case cases[] = {
      {"reserve", manager().reserve(no_view, 1),
       "derived view export reservation requires ReplicaKey.view_id"},
      {"commit", manager().commit(no_view),
       "derived view export commit requires ReplicaKey.view_id"},
      {"cancel", manager().cancel(no_view),
       "derived view export cancel requires ReplicaKey.view_id"},
      {"retain", manager().retain_or_refresh(no_view),
       "derived view export retention requires ReplicaKey.view_id"},
      {"begin_fetch", manager().begin_fetch(no_view, "f"),
       "derived view export begin_fetch requires ReplicaKey.view_id"},
      {"begin_fetch_no_id", manager().begin_fetch(view_key("a", "v"), ""),
       "derived view export begin_fetch requires fetch_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(absl::IsInvalidArgument(c.status)) << c.status;
    EXPECT_EQ(c.status.message(), c.message);
  }
}

TEST_F(DerivedViewExportTest, BudgetIsTheStableTierLessHeadroomAndOtherResidency) {
  // 512 GiB tier, 100 GiB used of which 40 are derived: headroom 64, base 128, budget 128.
  store_->set_budget(512 * kGiB, 100 * kGiB);
  const ReplicaKey busy = view_key("a", "v");
  export_view(busy, 40 * kGiB);
  ASSERT_TRUE(manager().begin_fetch(busy, "fetch-1").ok());  // never a victim
  absl::Status over = manager().reserve(view_key("b", "v"), 100 * kGiB);
  EXPECT_TRUE(absl::IsResourceExhausted(over));
  EXPECT_EQ(
      over.message(),
      absl::StrCat("unable to free enough derived-view budget before export: budget_bytes=",
                   128 * kGiB, " base_budget_bytes=", 128 * kGiB, " headroom_bytes=", 64 * kGiB,
                   " non_derived_stable_bytes=", 60 * kGiB, " current_derived_bytes=", 140 * kGiB));
  EXPECT_FALSE(manager().entry(view_key("b", "v")).has_value());
  EXPECT_EQ(state_of(busy), State::kActive);
  EXPECT_TRUE(manager().reserve(view_key("b", "v"), 88 * kGiB).ok());  // exactly fits

  // 100 GiB tier with 36 GiB not derived: nothing is left for derived views.
  store_->set_budget(100 * kGiB, 76 * kGiB);
  absl::Status exhausted = manager().reserve(view_key("c", "v"), 1);
  EXPECT_TRUE(absl::IsResourceExhausted(exhausted));
  EXPECT_TRUE(absl::StartsWith(exhausted.message(),
                               "derived-view budget exhausted by non-derived stable residency: "
                               "stable_total_bytes=107374182400"))
      << exhausted.message();
  EXPECT_FALSE(manager().entry(view_key("c", "v")).has_value());
}

TEST_F(DerivedViewExportTest, ReservationEvictsOtherArtifactsFirstAndNeverBusyOnes) {
  store_->set_budget(512 * kGiB, 0);  // budget 128 GiB
  const ReplicaKey other_old = view_key("other", "v1");
  const ReplicaKey other_new = view_key("other", "v2");
  const ReplicaKey same = view_key("mine", "v1");
  const ReplicaKey busy = view_key("third", "v1");
  export_view(other_old, 30 * kGiB);
  export_view(other_new, 30 * kGiB);
  export_view(same, 30 * kGiB);
  export_view(busy, 30 * kGiB);
  ASSERT_TRUE(manager().begin_fetch(busy, "busy-fetch").ok());
  // 120 GiB exported; 20 more need 12: both idle exports of other artifacts go, although one
  // would do; the same artifact's stays, and so does the busy one.
  ASSERT_TRUE(manager().reserve(view_key("mine", "v2"), 20 * kGiB).ok());
  EXPECT_FALSE(manager().entry(other_old).has_value());
  EXPECT_FALSE(manager().entry(other_new).has_value());
  EXPECT_EQ(state_of(same), State::kActive);
  EXPECT_EQ(state_of(busy), State::kActive);
  EXPECT_EQ(store_->retired().size(), 2u);
  // Still over with only the same artifact's idle export left: it goes too.
  ASSERT_TRUE(manager().reserve(view_key("mine", "v3"), 70 * kGiB).ok());
  EXPECT_FALSE(manager().entry(same).has_value());
  // Nothing can make room for more than the busy export leaves: nothing recorded, all stay.
  EXPECT_TRUE(absl::IsResourceExhausted(manager().reserve(view_key("mine", "v4"), 128 * kGiB)));
  EXPECT_FALSE(manager().entry(view_key("mine", "v4")).has_value());
  EXPECT_EQ(state_of(busy), State::kActive);
}

// A victim whose retirement fails ends the reservation with that failure: the reservation is
// cancelled and the victims not yet retired are exported again.
TEST_F(DerivedViewExportTest, AFailedEvictionCancelsTheReservationAndKeepsTheOtherVictims) {
  store_->set_budget(512 * kGiB, 0);  // budget 128 GiB
  const ReplicaKey first = view_key("other", "v1");
  const ReplicaKey second = view_key("other", "v2");
  store_->set_global_replica_id(first, "gs-replica-1");  // retiring it needs the global store
  store_->set_global_replica_id(second, "gs-replica-2");
  export_view(first, 60 * kGiB);
  export_view(second, 60 * kGiB);
  client_->set_connected(false);
  const absl::Status refused = manager().reserve(view_key("mine", "v1"), 20 * kGiB);
  EXPECT_EQ(refused, absl::FailedPreconditionError(
                         "Global Store client unavailable while retiring derived view export"));
  EXPECT_FALSE(manager().entry(view_key("mine", "v1")).has_value());
  EXPECT_EQ(state_of(second), State::kActive);
  EXPECT_TRUE(store_->retired().empty());
  // With the store back the same reservation makes its room.
  client_->set_connected(true);
  ASSERT_TRUE(manager().reserve(view_key("mine", "v1"), 20 * kGiB).ok());
  EXPECT_EQ(store_->retired().size(), 2u);
}

TEST_F(DerivedViewExportTest, ReserveCommitCancelAndRetainFollowTheEntryState) {
  const ReplicaKey key = view_key("a", "v");
  store_->set_size(key, 500);
  ASSERT_TRUE(manager().reserve(key, 750).ok());
  EXPECT_EQ(manager().entry(key)->resident_bytes, 750u);
  EXPECT_EQ(manager().entry(key)->generation, 1u);
  EXPECT_EQ(manager().reserve(key, 750).message(),
            "derived view export already pending or draining");
  EXPECT_EQ(manager().retain_or_refresh(key).message(), "derived view export is draining");
  ASSERT_TRUE(manager().commit(key).ok());  // activates: the replica's size, same generation
  EXPECT_EQ(manager().entry(key)->state, State::kActive);
  EXPECT_EQ(manager().entry(key)->resident_bytes, 500u);
  EXPECT_EQ(manager().entry(key)->generation, 1u);
  EXPECT_TRUE(manager().commit(key).ok());      // renews
  EXPECT_TRUE(manager().reserve(key, 1).ok());  // reuse hit, no new entry
  EXPECT_EQ(manager().entry(key)->generation, 1u);
  EXPECT_EQ(manager().cancel(key).message(), "derived view export reservation is not pending");
  EXPECT_EQ(state_of(key), State::kActive);

  const ReplicaKey second = view_key("b", "v");
  ASSERT_TRUE(manager().reserve(second, 10).ok());
  EXPECT_EQ(manager().entry(second)->generation, 2u);
  ASSERT_TRUE(manager().cancel(second).ok());
  EXPECT_TRUE(absl::IsNotFound(manager().commit(second)));
  EXPECT_TRUE(absl::IsNotFound(manager().cancel(second)));
  // Without a memory-tier budget the reservation is still recorded, so its commit activates it.
  ASSERT_TRUE(manager().reserve(second, 10).ok());
  EXPECT_EQ(manager().entry(second)->generation, 3u);
  EXPECT_TRUE(manager().commit(second).ok());
}

TEST_F(DerivedViewExportTest, AnInstallThatCannotTakeItsLeasesLeavesNoEntry) {
  DerivedViewExportManager without_leases(store_, nullptr, runtime_, options_);
  const ReplicaKey key = view_key("a", "v");
  EXPECT_TRUE(absl::IsFailedPrecondition(without_leases.retain_or_refresh(key)));
  EXPECT_FALSE(without_leases.entry(key).has_value());
  EXPECT_TRUE(absl::IsFailedPrecondition(without_leases.retain_or_refresh(key)));  // not Pending
}

// What the gate tells one request, and on which thread.
struct Admission {
  absl::Notification told;
  absl::Status status = absl::UnknownError("not told");
  std::thread::id thread;

  DerivedViewExportManager::PrepareAdmission callback() {
    return [this](absl::Status s) {
      status = std::move(s);
      thread = std::this_thread::get_id();
      told.Notify();
    };
  }
  bool wait() { return told.WaitForNotificationWithTimeout(absl::Seconds(10)); }
};

// A request that must wait holds no thread meanwhile: the call returns at once and the admission
// comes on the runtime's CPU executor once a release makes room.
TEST_F(DerivedViewExportTest, PrepareGateAdmitsOneOversizedRequestAndQueuesTheNext) {
  store_->set_budget(512 * kGiB, 0);  // budget 128 GiB
  Admission first;
  manager().acquire_prepare_budget(200 * kGiB, absl::InfiniteFuture(), first.callback());
  ASSERT_TRUE(first.told.HasBeenNotified());  // alone: it passes, told on this thread
  EXPECT_TRUE(first.status.ok());
  Admission second;
  manager().acquire_prepare_budget(1, absl::InfiniteFuture(), second.callback());
  EXPECT_FALSE(second.told.HasBeenNotified());
  EXPECT_EQ(manager().pending_prepare_bytes(), 200 * kGiB);  // queued, not counted
  manager().release_prepare_budget(300 * kGiB);  // more than pending: down to 0
  ASSERT_TRUE(second.wait());
  EXPECT_TRUE(second.status.ok());
  EXPECT_NE(second.thread, std::this_thread::get_id());
  EXPECT_EQ(manager().pending_prepare_bytes(), 1u);
  // Without a budget the gate admits at once and counts nothing.
  DerivedViewExportManager unbudgeted(std::make_shared<testing::FakeDerivedViewStore>(), &leases_,
                                      runtime_, options_);
  Admission free;
  unbudgeted.acquire_prepare_budget(kGiB, absl::InfiniteFuture(), free.callback());
  EXPECT_TRUE(free.told.HasBeenNotified() && free.status.ok());
  EXPECT_EQ(unbudgeted.pending_prepare_bytes(), 0u);
}

// A queued request waits no longer than its deadline (kept by an operation lease), a deadline
// already passed ends the wait at once, and a request still queued when the manager goes is told.
TEST_F(DerivedViewExportTest, APrepareWaitEndsAtItsDeadline) {
  store_->set_budget(512 * kGiB, 0);  // budget 128 GiB
  Admission holder;
  manager().acquire_prepare_budget(128 * kGiB, absl::InfiniteFuture(), holder.callback());
  ASSERT_TRUE(holder.told.HasBeenNotified());

  Admission passed;
  manager().acquire_prepare_budget(1, absl::Now() - absl::Seconds(1), passed.callback());
  ASSERT_TRUE(passed.told.HasBeenNotified());
  EXPECT_EQ(passed.status,
            absl::DeadlineExceededError("derived view prepare budget wait deadline exceeded: "
                                        "reserved_bytes=1"));

  Admission timed_out;
  manager().acquire_prepare_budget(2, absl::Now() + absl::Minutes(1), timed_out.callback());
  EXPECT_EQ(leases_.lease_count(), 1u);  // its deadline
  leases_.expire_due(absl::Now() + absl::Seconds(30));
  EXPECT_FALSE(timed_out.told.HasBeenNotified());
  leases_.expire_due(absl::Now() + absl::Minutes(2));
  ASSERT_TRUE(timed_out.wait());
  EXPECT_TRUE(absl::IsDeadlineExceeded(timed_out.status)) << timed_out.status;
  EXPECT_EQ(manager().pending_prepare_bytes(), 128 * kGiB);  // nothing counted for it

  // An admitted request's deadline goes with its admission.
  Admission admitted;
  manager().acquire_prepare_budget(3, absl::Now() + absl::Minutes(1), admitted.callback());
  EXPECT_EQ(leases_.lease_count(), 1u);
  manager().release_prepare_budget(128 * kGiB);
  ASSERT_TRUE(admitted.wait());
  EXPECT_TRUE(admitted.status.ok());
  EXPECT_EQ(leases_.lease_count(), 0u);

  Admission left;
  manager().acquire_prepare_budget(200 * kGiB, absl::Now() + absl::Minutes(1), left.callback());
  EXPECT_FALSE(left.told.HasBeenNotified());
  manager_.reset();
  ASSERT_TRUE(left.told.HasBeenNotified());
  EXPECT_TRUE(absl::IsUnavailable(left.status)) << left.status;
  EXPECT_EQ(leases_.lease_count(), 0u);
}

TEST_F(DerivedViewExportTest, FetchesAreCountedOncePerIdAndBoundToOneIncarnation) {
  const ReplicaKey key = view_key("a", "v");
  const ReplicaKey other = view_key("b", "v");
  EXPECT_TRUE(absl::IsNotFound(manager().begin_fetch(key, "f1")));
  ASSERT_TRUE(manager().reserve(key, 10).ok());
  EXPECT_EQ(manager().begin_fetch(key, "f1").message(),
            "derived view export fetch rejected: entry is still preparing; "
            "fallback_reason=entry_pending");
  ASSERT_TRUE(manager().commit(key).ok());
  export_view(other, 10);
  ASSERT_TRUE(manager().begin_fetch(key, "f1").ok());
  ASSERT_TRUE(manager().begin_fetch(key, "f1").ok());  // idempotent
  EXPECT_EQ(manager().entry(key)->active_fetches, 1u);
  EXPECT_TRUE(absl::IsAlreadyExists(manager().begin_fetch(other, "f1")));
  manager().end_fetch("never-begun", "rpc_end_fetch");
  manager().end_fetch("f1", "rpc_end_fetch\n\x01");
  EXPECT_EQ(manager().entry(key)->active_fetches, 0u);
  manager().end_fetch("f1", "again");
  EXPECT_EQ(manager().entry(key)->active_fetches, 0u);
  EXPECT_EQ(manager().fetch_count(), 0u);
}

// Peers begin fetches, so a caller holds a quarter of the bindings: past it a new fetch is
// refused naming the bound, while a fetch id bound already and another caller's fetch are served,
// and an ended fetch gives its place back.
TEST_F(DerivedViewExportTest, FetchesStopAtTheCallersShareAndAnEndGivesItsPlaceBack) {
  const ReplicaKey key = view_key("a", "v");
  export_view(key, 10);
  const ShareOwner peer = ShareOwner::remote_host("10.0.0.2");
  const uint64_t share = DerivedViewExportManager::kFetchCapacity / 4;
  for (uint64_t i = 0; i < share; ++i) {
    ASSERT_TRUE(manager().begin_fetch(key, absl::StrCat("p", i), peer).ok()) << i;
  }
  struct Case {
    const char* name;
    std::string fetch_id;
    ShareOwner caller;
    std::string message;  // empty: served
  };
  const Case cases[] = {
      {"past_the_share", "p-next", peer,
       "derived view export fetch capacity exceeded for host=10.0.0.2: 1024 entries per host, a "
       "quarter of the 4096"},
      {"an_id_bound_already", "p0", peer, ""},
      {"another_caller", "o0", ShareOwner::remote_host("10.0.0.3"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = manager().begin_fetch(key, c.fetch_id, c.caller);
    EXPECT_EQ(status.code(),
              c.message.empty() ? absl::StatusCode::kOk : absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(status.message(), c.message);
  }
  EXPECT_EQ(manager().entry(key)->active_fetches, share + 1);
  manager().end_fetch("p0", "rpc_end_fetch");
  EXPECT_TRUE(manager().begin_fetch(key, "p-next", peer).ok());
  EXPECT_EQ(manager().fetch_count(), share + 1);
}

TEST_F(DerivedViewExportTest, AFetchNeverEndedEndsAfterTheExportsTtl) {
  const ReplicaKey key = view_key("a", "v");
  export_view(key, 10);
  ASSERT_TRUE(manager().begin_fetch(key, "dead-peer").ok());
  // Before its TTL the binding holds; after it the fetch is ended, so that the retirement the
  // export's own expiry starts does not wait for it.
  leases_.expire_due(absl::Now() + absl::Seconds(1));
  EXPECT_EQ(manager().entry(key)->active_fetches, 1u);
  expire_leases(options_.ttl + absl::Seconds(1));
  EXPECT_EQ(manager().fetch_count(), 0u);
  // The export's own TTL lease expired with it, and retired it.
  EXPECT_FALSE(manager().entry(key).has_value());
  EXPECT_EQ(store_->retired().size(), 1u);
}

TEST_F(DerivedViewExportTest, ExpiryRetiresOffTheExpiringThreadWithoutTheStoreWhenUnpublished) {
  const ReplicaKey key = view_key("a", "v");
  export_view(key, 10);
  expire_leases(options_.ttl + absl::Seconds(1));
  EXPECT_FALSE(manager().entry(key).has_value());
  ASSERT_EQ(store_->retired().size(), 1u);
  EXPECT_NE(store_->retiring_threads()[0], std::this_thread::get_id());
  EXPECT_TRUE(client_->calls().empty());  // no global replica id: no global store call
  EXPECT_EQ(store_->publish_state(key), 3);
  EXPECT_EQ(leases_.lease_count(), 0u);  // use and TTL leases both released
}

// From its TTL expiry until its route is withdrawn a Draining export still serves: a fetch
// attaches and touches it. Once the route is withdrawn new fetches are refused and the ones
// already running finish before the export is retired.
TEST_F(DerivedViewExportTest, ADrainingExportServesFetchesUntilItsRouteIsWithdrawn) {
  absl::Time now = absl::Now();
  options_.now = [&now] { return now; };
  const ReplicaKey key = view_key("a", "v");
  store_->set_global_replica_id(key, "gs-replica-1");
  export_view(key, 10);
  client_->set_drain_pending(true);  // the store's drain wait holds the route open
  now += absl::Minutes(1);
  leases_.expire_due(absl::Now() + options_.ttl + absl::Seconds(1));
  ASSERT_TRUE(eventually([&] { return client_->drain_waits().size() == 1; }));
  ASSERT_EQ(state_of(key), State::kDraining);
  ASSERT_TRUE(manager().begin_fetch(key, "in-flight").ok());
  EXPECT_EQ(manager().entry(key)->last_touched_at, now);
  EXPECT_EQ(manager().entry(key)->active_fetches, 1u);

  client_->set_drain_pending(false);
  ASSERT_TRUE(eventually([&] { return !manager().entry(key)->attach_open; }));
  EXPECT_EQ(manager().begin_fetch(key, "late").message(),
            "derived view export fetch rejected: draining entry no longer accepts attaches; "
            "fallback_reason=drain_attach_closed");
  EXPECT_TRUE(store_->retired().empty());  // waits for the running fetch
  manager().end_fetch("in-flight", "unlock");
  manager().wait_for_retirements();
  EXPECT_FALSE(manager().entry(key).has_value());
  EXPECT_EQ(store_->retired().size(), 1u);
}

// Each Global Store call of a retirement takes NotFound as done, and a replica the store engine
// cannot retire still leaves the table; any other Global Store error stops the retirement.
TEST_F(DerivedViewExportTest, RetirementGoesOnThroughNotFoundAndAFailedReplicaRetire) {
  struct Case {
    const char* name;
    const char* operation;  // the Global Store call that fails, if any
    absl::Status status;
    bool retire_fails;
    bool retired;
  };
  const Case cases[] = {
      {"mark_not_found", "mark_replica_unavailable", absl::NotFoundError("gone"), false, true},
      {"drain_not_found", "wait_replica_drain", absl::NotFoundError("gone"), false, true},
      {"unregister_not_found", "unregister_replica", absl::NotFoundError("gone"), false, true},
      {"replica_retire_fails", nullptr, absl::OkStatus(), true, true},
      {"mark_unavailable", "mark_replica_unavailable", absl::UnavailableError("down"), false,
       false},
      {"drain_unavailable", "wait_replica_drain", absl::UnavailableError("down"), false, false},
  };
  const ReplicaKey key = view_key("a", "v");
  inline_retirements_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    leases_.expire_due(absl::InfiniteFuture());
    client_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    store_->set_global_replica_id(key, "gs-replica-1");
    export_view(key, 10);
    if (c.operation != nullptr) client_->fail_operation(c.operation, c.status);
    if (c.retire_fails) store_->fail_next_retire(absl::InternalError("replica busy"));
    const size_t retired = store_->retired().size();
    expire_leases(options_.ttl + absl::Seconds(1));
    EXPECT_EQ(manager().entry(key).has_value(), !c.retired);
    if (c.retired) {
      EXPECT_EQ(store_->retired().size(), retired + 1);
      EXPECT_EQ(leases_.lease_count(), 0u);
    } else {
      EXPECT_EQ(state_of(key), State::kActive);
      EXPECT_EQ(store_->retired().size(), retired);
    }
  }
}

// An export of 100 GiB (budget 128 GiB) that pressure eviction takes while its unregistration is
// refused once: it stays Draining with its TTL lease still registered beside the retry timer.
class OldTimerTest : public DerivedViewExportTest {
 protected:
  void evict_with_unregister_refused() {
    inline_retirements_ = true;
    store_->set_budget(512 * kGiB, 0);
    store_->set_global_replica_id(first_, "gs-replica-1");
    export_view(first_, 100 * kGiB);
    client_->fail_operation("unregister_replica", absl::UnavailableError("store down"));
    export_view(view_key("b", "v"), 50 * kGiB);
    ASSERT_EQ(state_of(first_), State::kDraining);
    ASSERT_FALSE(manager().entry(first_)->attach_open);
  }
  // Fires the one lease due first, on this thread.
  void expire_earliest() { leases_.expire_due(leases_.next_deadline()); }

  const ReplicaKey first_ = view_key("a", "v");
};

TEST_F(OldTimerTest, AnExpiryThatFindsTheExportDrainingDoesNothing) {
  options_.ttl = absl::Seconds(10);
  options_.retry_retire_ttl = absl::Seconds(100);  // the old TTL lease fires first
  evict_with_unregister_refused();
  const uint64_t retry_lease = manager().entry(first_)->ttl_lease_id;
  const size_t calls = client_->calls().size();
  const size_t leases = leases_.lease_count();
  expire_earliest();
  EXPECT_EQ(leases_.lease_count(), leases - 1);  // the TTL lease did fire
  EXPECT_EQ(client_->calls().size(), calls);     // and started no retirement
  EXPECT_EQ(state_of(first_), State::kDraining);
  EXPECT_FALSE(manager().entry(first_)->attach_open);
  EXPECT_EQ(manager().entry(first_)->ttl_lease_id, retry_lease);
  EXPECT_TRUE(store_->retired().empty());
}

TEST_F(OldTimerTest, AnExpiryOfAnOlderIncarnationLeavesTheNewOneAlone) {
  options_.ttl = absl::Seconds(100);
  options_.retry_retire_ttl = absl::Seconds(10);  // the retry retires it before its TTL lease
  evict_with_unregister_refused();
  expire_earliest();  // the retry timer: retired, its old TTL lease left registered
  ASSERT_FALSE(manager().entry(first_).has_value());
  ASSERT_EQ(store_->retired().size(), 1u);
  store_->set_size(first_, 10 * kGiB);
  ASSERT_TRUE(manager().retain_or_refresh(first_).ok());
  const uint64_t generation = manager().entry(first_)->generation;
  const size_t calls = client_->calls().size();
  const size_t leases = leases_.lease_count();
  expire_earliest();  // the first incarnation's TTL lease
  EXPECT_EQ(leases_.lease_count(), leases - 1);
  EXPECT_EQ(client_->calls().size(), calls);
  ASSERT_TRUE(manager().entry(first_).has_value());
  EXPECT_EQ(manager().entry(first_)->generation, generation);
  EXPECT_EQ(state_of(first_), State::kActive);
  EXPECT_EQ(store_->retired().size(), 1u);
}

TEST_F(DerivedViewExportTest, RetirementFailuresResetTheEntryAndArmARetry) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> heal;
    State state_after;
    bool attach_open;
  };
  const ReplicaKey key = view_key("a", "v");
  const Case cases[] = {
      {"client_not_connected", [&] { client_->set_connected(false); },
       [&] { client_->set_connected(true); }, State::kActive, true},
      {"store_drain_times_out", [&] { client_->set_drain_pending(true); },
       [&] { client_->set_drain_pending(false); }, State::kActive, true},
      // Refused once after the route was withdrawn: the entry stays draining, closed to attaches.
      {"unregister_refused",
       [&] { client_->fail_operation("unregister_replica", absl::UnavailableError("store down")); },
       [] {}, State::kDraining, false},
      // The fetch's own timer comes due just after the export's TTL; the retirement before it
      // finds the fetch still running.
      {"fetch_never_ends", [&] { ASSERT_TRUE(manager().begin_fetch(key, "stuck").ok()); },
       [&] { manager().end_fetch("stuck", "unlock"); }, State::kDraining, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    inline_retirements_ = std::string(c.name) == "fetch_never_ends";
    leases_.expire_due(absl::InfiniteFuture());
    client_ = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    options_.store_drain_timeout_ms = 1;
    options_.local_drain_timeout = absl::Milliseconds(1);
    store_->set_global_replica_id(key, "gs-replica-1");
    export_view(key, 10);
    c.arrange();
    const uint64_t ttl_lease = manager().entry(key)->ttl_lease_id;
    expire_leases(options_.ttl + absl::Seconds(1));
    std::optional<DerivedViewExportManager::Entry> e = manager().entry(key);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->state, c.state_after);
    EXPECT_EQ(e->attach_open, c.attach_open);
    EXPECT_NE(e->ttl_lease_id, ttl_lease);  // a retry timer replaced the expired TTL lease
    if (c.state_after == State::kActive) {
      EXPECT_EQ(store_->publish_state(key), 2);  // published again
    } else {
      EXPECT_EQ(manager().begin_fetch(key, "late").message(),
                "derived view export fetch rejected: draining entry no longer accepts attaches; "
                "fallback_reason=drain_attach_closed");
    }
    // The retry comes after retry_retire_ttl, not before, and with the fault gone it retires.
    const size_t retired = store_->retired().size();
    expire_leases(options_.retry_retire_ttl - absl::Seconds(5));
    ASSERT_TRUE(manager().entry(key).has_value());
    EXPECT_EQ(manager().entry(key)->state, c.state_after);
    c.heal();
    expire_leases(options_.retry_retire_ttl + absl::Seconds(1));
    EXPECT_FALSE(manager().entry(key).has_value());
    EXPECT_EQ(store_->retired().size(), retired + 1);
  }
}

TEST_F(DerivedViewExportTest, PressureEvictionTakesExpiredThenOldestAndSparesTheNewExport) {
  store_->set_budget(512 * kGiB, 0);  // budget 128 GiB
  absl::Time now = absl::Now();
  options_.now = [&now] { return now; };
  const ReplicaKey oldest = view_key("a", "v1");
  const ReplicaKey newer = view_key("a", "v2");
  const ReplicaKey expired = view_key("a", "v3");
  options_.ttl = absl::Seconds(600);
  export_view(oldest, 50 * kGiB);
  now += absl::Seconds(1);
  export_view(newer, 50 * kGiB);
  now += absl::Seconds(1);
  export_view(expired, 20 * kGiB);
  now += absl::Seconds(590);
  ASSERT_TRUE(manager().retain_or_refresh(oldest).ok());  // the oldest export, renewed
  now += absl::Seconds(15);  // `newer` and `expired` are past their TTL, `oldest` is not
  // 120 + 30 = 150 > 128: the expired ones first, older first; one is enough.
  export_view(view_key("b", "fresh"), 30 * kGiB);
  EXPECT_FALSE(manager().entry(newer).has_value());
  EXPECT_TRUE(manager().entry(expired).has_value());  // the total fit after one victim
  EXPECT_TRUE(manager().entry(oldest).has_value());
  EXPECT_TRUE(manager().entry(view_key("b", "fresh")).has_value());

  // An export whose expiry could not retire it (the global store was away) is kept for another
  // TTL without being used: the least recently used, yet not expired. An export used after it
  // that has expired since goes first.
  manager_.reset();
  leases_.expire_due(absl::InfiniteFuture());
  const ReplicaKey kept = view_key("c", "v1");
  const ReplicaKey lapsed = view_key("c", "v2");
  // Retiring `kept` needs the global store; it is used at t.
  store_->set_global_replica_id(kept, "gs-replica-kept");
  export_view(kept, 60 * kGiB);
  client_->set_connected(false);
  now += absl::Seconds(600);
  expire_leases(options_.ttl + absl::Seconds(1));  // kept until t + 1200
  ASSERT_EQ(state_of(kept), State::kActive);
  client_->set_connected(true);
  now += absl::Seconds(10);
  export_view(lapsed, 60 * kGiB);  // used at t + 610, expires at t + 1210
  client_->set_connected(false);
  now += absl::Seconds(640);
  expire_leases(options_.retry_retire_ttl + absl::Seconds(1));  // its retry fails: t + 1850
  ASSERT_EQ(state_of(kept), State::kActive);
  ASSERT_EQ(state_of(lapsed), State::kActive);  // its own lease is not due yet
  client_->set_connected(true);
  // At t + 1250: 120 + 20 > 128, and one victim is enough.
  export_view(view_key("d", "fresh"), 20 * kGiB);
  EXPECT_FALSE(manager().entry(lapsed).has_value());
  EXPECT_TRUE(manager().entry(kept).has_value());
  EXPECT_TRUE(manager().entry(view_key("d", "fresh")).has_value());
}

// Over budget with every other export busy: nothing is taken and the install stands.
TEST_F(DerivedViewExportTest, PressureEvictionTakesNoBusyExport) {
  store_->set_budget(512 * kGiB, 0);  // budget 128 GiB
  const ReplicaKey busy = view_key("a", "v1");
  export_view(busy, 100 * kGiB);
  ASSERT_TRUE(manager().begin_fetch(busy, "f").ok());
  export_view(view_key("b", "v1"), 50 * kGiB);
  EXPECT_EQ(state_of(busy), State::kActive);
  EXPECT_EQ(state_of(view_key("b", "v1")), State::kActive);
  EXPECT_TRUE(store_->retired().empty());
}

}  // namespace
}  // namespace marrowgate::daemon

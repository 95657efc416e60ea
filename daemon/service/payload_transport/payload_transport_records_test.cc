/*
 * Ending an operation lease, whether by release, expiry or destruction of the records object, must
 * remove the record and end what it held. These tests drive that path with a real
 * SessionLifecycleManager, whose leases carry the finalizers under test. They create the lease
 * first, store the record under its id, end the lease, and then look at the tables, the kernel's
 * capability count, the engine's replicas and weak pointers to exported memory. RecordingRegistrar
 * stands in for the communicator and logs unregistrations. One test holds a retirement open on a
 * second thread to show that the mutex is free meanwhile.
 */
#include "daemon/service/payload_transport/payload_transport_records.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/testing/eventually.h"
#include "core/store/replica/tensor_registrar.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace ra = routed_authority;
using common::testing::eventually;
using testing::BodyEngine;
using Tables = PayloadTransportRecords::Tables;

// A communicator that records every unregistration and whether the memory its export stood for
// was still alive at that moment. Unregistrations answer `answer` (OK unless set): a failure is
// what a communicator answers when reads of the key were still in flight after its drain's bound,
// the key left registered.
class RecordingRegistrar final : public store::replica::ITensorRegistrar {
 public:
  struct Call {
    std::string key;
    // Sampled inside unregister_tensor, so it describes that moment and not the time at which a
    // test reads it.
    bool memory_alive = false;
  };

  // The memory is watched through a weak pointer: a shared one would itself keep the export alive,
  // and the expiry checks in the tests could not pass. The default empty pointer counts as
  // expired, so memory_alive stays false until watch() is given something.
  explicit RecordingRegistrar(std::weak_ptr<const void> watched = {})
      : watched_(std::move(watched)) {}
  // Lets one registrar serve several cases in turn; calls logged earlier keep the value sampled
  // for the memory watched then.
  void watch(std::weak_ptr<const void> watched) {
    absl::MutexLock lock(&mu_);
    watched_ = std::move(watched);
  }
  void answer(absl::Status status) {
    absl::MutexLock lock(&mu_);
    answer_ = std::move(status);
  }

  bool rdma_enabled() const override { return false; }
  absl::Status register_tensor(const std::string&, uint64_t, uint64_t, int32_t, int32_t,
                               const store::replica::TensorRegistrationOptions&) override {
    return absl::OkStatus();
  }
  absl::Status unregister_tensor(const std::string& key) override {
    absl::MutexLock lock(&mu_);
    // Logged before the answer is returned, so a failing unregistration shows up too. That is how
    // a test sees that finish_removed goes on to the next key after a failure.
    calls_.push_back(Call{key, !watched_.expired()});
    return answer_;
  }
  // Returns a copy taken under the mutex, so callers can index it without holding the lock.
  std::vector<Call> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }

 private:
  mutable absl::Mutex mu_;
  std::weak_ptr<const void> watched_ ABSL_GUARDED_BY(mu_);
  absl::Status answer_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

// A payload_ref capability "cap-<key>" of issuer `issuer`, as issuance registers one.
LifecycleKernel::CapabilityRecord capability(const std::string& issuer, const std::string& key) {
  LifecycleKernel::CapabilityRecord r;
  // Must match the "cap-" + id that the tests hand to payload_ref_finalizer; with another spelling
  // the revocation would name a different capability and the count would not return to 0.
  r.capability_id = "cap-" + key;
  r.subject.subject_id = "inline-snapshot:" + key;
  r.subject.generation = 1;
  r.subject.kind = 2;
  r.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
  r.address.route_principal_id = issuer;
  r.address.binding_key = key;
  r.address.subject_generation = 1;
  // No expiry by time, so a capability count of 0 after a lease ends points to the finalizer's
  // revocation.
  r.capability_expires_at = absl::InfiniteFuture();
  return r;
}

// Callers that go through issue() pass 0 here, since issue() overwrites the id once the lease
// exists; the others pass the real lease id.
PayloadRefRecord inline_record(uint64_t lease_id) {
  PayloadRefRecord record;
  record.inline_payload = std::make_shared<const std::string>("bytes");
  // The length of "bytes", kept in step with the payload above.
  record.claims.payload_size = 5;
  record.lease_id = lease_id;
  return record;
}

// The payload stays null, so keep_alives is the record's one hold on the memory. With `owned`
// false, finish_removed skips the unregistration loop although the keys are present, and just
// drops the keep-alives.
BatchPayloadRefRecord exported_record(uint64_t lease_id, std::vector<std::string> keys, bool owned,
                                      std::shared_ptr<const void> memory) {
  BatchPayloadRefRecord record;
  store::components::CommunicationManager::BufferRegistration registration;
  registration.keys = std::move(keys);
  record.export_registration = std::move(registration);
  record.registration_owned = owned;
  record.keep_alives.push_back(std::move(memory));
  record.lease_id = lease_id;
  return record;
}

// Compares the artifact id alone, so a replica of that artifact under any key counts.
bool has_replica(const BodyEngine& engine, const std::string& artifact_id) {
  for (const store::loading::ReplicaKey& key : engine.replica_keys()) {
    if (key.artifact_id == artifact_id) return true;
  }
  return false;
}

// Tests create their PayloadTransportRecords as locals, which are destroyed before these fixture
// members. That order matters because the records' destructor releases leases through leases_ and
// its finalizers call kernel_ and may retire bodies in engine_.
class RecordsTest : public ::testing::Test {
 protected:
  // A body backing over a new CPU replica `id`; `extra` receives a second holder when given.
  BodyHandle body(const std::string& id, BodyHandle* extra = nullptr) {
    absl::StatusOr<BodyHandle> made =
        BodyHandle::create(engine_.get(), engine_.add_replica(id, testing::pattern_bytes(4096, 3)));
    EXPECT_TRUE(made.ok()) << made.status();
    // The copy shares the backing, so is_sole_holder() is false for the record's handle while
    // *extra lives, and finish_removed leaves the replica in place.
    if (extra != nullptr) *extra = *made;
    return made.ok() ? *std::move(made) : BodyHandle();
  }

  // A payload_ref record under `id` whose lease ends with its finalizer.
  uint64_t issue(PayloadTransportRecords& records, const std::string& id, PayloadRefRecord record,
                 absl::Duration ttl = absl::Hours(1)) {
    // The lease comes first because the record has to carry its id. The finalizer can be built
    // before the record exists, as it looks the record up by payload id when it runs.
    absl::StatusOr<uint64_t> lease =
        leases_.create_operation_lease(ttl, {records.payload_ref_finalizer(id, "cap-" + id)});
    EXPECT_TRUE(lease.ok()) << lease.status();
    record.lease_id = *lease;
    records.with_tables([&](Tables& t) { t.payload_refs[id] = std::move(record); });
    return *lease;
  }

  bool holds(PayloadTransportRecords& records, const std::string& id) {
    return records.with_tables([&](Tables& t) { return t.payload_refs.contains(id); });
  }

  BodyEngine engine_;
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  // The same id as the issuer passed to capability() in the fixture's tests.
  LifecycleKernel kernel_{"daemon-a"};
};

// The cases share one records object and one kernel, so each has to bring the capability count
// back to 0 for the next one's check to mean anything.
TEST_F(RecordsTest, PayloadRefFinalizerOnReleaseAndExpiry) {
  PayloadTransportRecords records({&leases_, &kernel_, nullptr});
  struct Case {
    const char* name;
    bool body;
    bool shared;  // a second holder keeps the body
    bool expire;  // the lease expires instead of being released
  };
  // The inline cases have no replica to begin with, the sole-body cases lose theirs, and
  // shared_body_released alone expects has_replica to be true at the end.
  const Case cases[] = {
      {"inline_released", false, false, false},    {"inline_expired", false, false, true},
      {"sole_body_released", true, false, false},  {"sole_body_expired", true, false, true},
      {"shared_body_released", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    ASSERT_TRUE(kernel_.register_capability(capability("daemon-a", id)).ok());
    // Declared within the loop body so that the second holder lives through the replica check at
    // the end of the iteration.
    BodyHandle other;
    PayloadRefRecord record = inline_record(0);
    if (c.body) record.body = body(id, c.shared ? &other : nullptr);
    const uint64_t lease = issue(records, id, std::move(record), absl::Milliseconds(50));
    ASSERT_TRUE(holds(records, id));
    if (c.expire) {
      // Expiry is driven by a time argument instead of sleeping: the lease lasts 50 ms, so a sweep
      // dated one hour ahead finds it due.
      leases_.expire_due(absl::Now() + absl::Hours(1));
    } else {
      leases_.release_lease(lease);
    }
    EXPECT_FALSE(holds(records, id));
    EXPECT_EQ(kernel_.capability_count(), 0u);  // revoked
    // A body held elsewhere stays; one held by the record alone is retired with it.
    EXPECT_EQ(has_replica(engine_, id), c.body && c.shared);
  }

  // A record that is gone already still has its capability revoked.
  ASSERT_TRUE(kernel_.register_capability(capability("daemon-a", "gone")).ok());
  EXPECT_TRUE(records.payload_ref_finalizer("gone", "cap-gone")().ok());
  EXPECT_EQ(kernel_.capability_count(), 0u);

  // Without a kernel the record is removed and the finalizer answers OK.
  PayloadTransportRecords kernelless({&leases_, nullptr, nullptr});
  // No capability "cap-plain" is registered; the finalizer returns before any revocation when the
  // kernel is null.
  const uint64_t lease = issue(kernelless, "plain", inline_record(0));
  leases_.release_lease(lease);
  EXPECT_FALSE(holds(kernelless, "plain"));
}

TEST_F(RecordsTest, BatchFinalizerUnregistersInOrderBeforeTheMemoryGoes) {
  RecordingRegistrar communicator;
  PayloadTransportRecords records({&leases_, &kernel_, &communicator});
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool owned;
    absl::Status answer;
    std::vector<std::string> unregistered;
    bool memory_kept;  // a lane may still send from it
  };
  // With an owned export all keys are tried in order, even after a failure: k5 answers
  // DeadlineExceeded and k6 is still unregistered, but the memory is then kept. The export that is
  // not owned makes no calls and its memory goes at once.
  const Case cases[] = {
      {"three_owned_keys", {"k1", "k2", "k3"}, true, absl::OkStatus(), {"k1", "k2", "k3"}, false},
      {"never_registered", {"k4"}, false, absl::OkStatus(), {}, false},
      {"reads_still_in_flight", {"k5", "k6"}, true,
       absl::DeadlineExceededError("tensor k5 still has 1 in-flight source reads after 600000 ms"),
       {"k5", "k6"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<const std::string>("exported bytes");
    communicator.watch(memory);
    communicator.answer(c.answer);
    std::weak_ptr<const void> watched = memory;
    // The log grows across cases, so this marks where the current one starts. The first case adds
    // three calls; the second starts at 3 and adds none; the third starts at 3 and ends at 5.
    const size_t before = communicator.calls().size();
    absl::StatusOr<uint64_t> lease =
        leases_.create_operation_lease(absl::Hours(1), {records.batch_transport_finalizer(c.name)});
    ASSERT_TRUE(lease.ok());
    // Moving `memory` in leaves the record as its sole owner, so `watched` expires exactly when
    // finish_removed lets go of it.
    records.with_tables([&](Tables& t) {
      t.batches[c.name] = exported_record(*lease, c.keys, c.owned, std::move(memory));
    });
    leases_.release_lease(*lease);
    const std::vector<RecordingRegistrar::Call> calls = communicator.calls();
    ASSERT_EQ(calls.size() - before, c.unregistered.size());
    for (size_t i = 0; i < c.unregistered.size(); ++i) {
      EXPECT_EQ(calls[before + i].key, c.unregistered[i]);
      EXPECT_TRUE(calls[before + i].memory_alive) << "memory dropped before " << calls[i].key;
    }
    // After a failed unregistration keep_for_good holds the memory, so the weak pointer stays
    // valid although the record itself is gone.
    EXPECT_EQ(watched.expired(), !c.memory_kept);
    EXPECT_TRUE(records.with_tables([&](Tables& t) { return t.batches.empty(); }));
  }
  // A batch finalizer for a record that is gone answers OK.
  EXPECT_TRUE(records.batch_transport_finalizer("gone")().ok());
}

// Blocks one record's retirement inside the store, then issues, reads and releases other records.
// This would hang if finish_removed ran under the records' mutex.
TEST(RecordsRetirementTest, AHeldRetirementStallsNoOtherRecord) {
  absl::Notification entered, release;  // outlive the engine, which holds the hook below
  BodyEngine engine({.stable_bytes = 1 << 20});
  const std::string id = "held-body";
  store::loading::ReplicaHandle replica = engine.add_replica(id, testing::pattern_bytes(4096, 5));
  // The hook below sits in the stable tier, so the replica has to be admitted there for its
  // retirement to reach it.
  ASSERT_TRUE(engine.engine().admit_stable_cache(replica.key, store::StableRequirement{}).ok());
  // The store's retirement of that replica waits in the stable tier until released.
  std::shared_ptr<store::components::StableDramCacheManager> stable =
      engine.engine().runtime_context()->stable_cache();
  ASSERT_NE(stable, nullptr);
  stable->set_before_lease_release_hook_for_testing([&](const store::loading::ReplicaKey& key) {
    // A Notification may be notified once only. Returning after `release` has fired keeps a later
    // call for the same key from notifying `entered` again.
    if (key.artifact_id != id || release.HasBeenNotified()) return;
    entered.Notify();
    release.WaitForNotification();
  });
  absl::StatusOr<BodyHandle> handle = BodyHandle::create(engine.get(), replica);
  ASSERT_TRUE(handle.ok()) << handle.status();

  SessionLifecycleManager leases(nullptr, nullptr, nullptr, nullptr);
  PayloadTransportRecords records({&leases, nullptr, nullptr});
  absl::StatusOr<uint64_t> lease =
      leases.create_operation_lease(absl::Hours(1), {records.payload_ref_finalizer(id, "cap")});
  ASSERT_TRUE(lease.ok());
  PayloadRefRecord record = inline_record(*lease);
  // Moved, not copied: a handle left in the test would make the record one of two holders,
  // finish_removed would skip the retirement and the hook would not be reached.
  record.body = *std::move(handle);
  records.with_tables([&](Tables& t) { t.payload_refs[id] = std::move(record); });

  std::atomic<bool> finalized{false};
  // release_lease runs the finalizer on the calling thread, which then blocks in the hook, so it
  // needs a thread of its own.
  std::thread finalizing([&] {
    leases.release_lease(*lease);
    finalized = true;
  });
  // Once this returns true, the held record has already left its table and its retirement is in
  // progress.
  ASSERT_TRUE(entered.WaitForNotificationWithTimeout(absl::Seconds(60)));

  // Meanwhile other references are issued, matched and released; none waits for the retirement.
  std::atomic<bool> others_done{false};
  std::thread others([&] {
    for (int i = 0; i < 3; ++i) {
      const std::string other = "other-" + std::to_string(i);
      absl::StatusOr<uint64_t> other_lease = leases.create_operation_lease(
          absl::Hours(1), {records.payload_ref_finalizer(other, "cap-" + other)});
      if (!other_lease.ok()) return;
      records.with_tables([&](Tables& t) { t.payload_refs[other] = inline_record(*other_lease); });
      // Also checks that the held record is out of the table while its retirement is still
      // unfinished.
      const bool matched = records.with_tables([&](Tables& t) {
        return t.payload_refs.contains(other) && !t.payload_refs.contains(id);
      });
      // Leaving early keeps others_done false, so the failure is reported by the main thread's
      // wait.
      if (!matched) return;
      leases.release_lease(*other_lease);
    }
    others_done = true;
  });
  // EXPECT and not ASSERT: after a timeout the test must still notify `release` and join both
  // threads, since destroying a joinable std::thread terminates the process.
  EXPECT_TRUE(eventually([&] { return others_done.load(); }, absl::Seconds(30)));
  EXPECT_FALSE(finalized.load());  // the retirement is still held
  release.Notify();
  others.join();
  finalizing.join();
  EXPECT_FALSE(has_replica(engine, id));
  EXPECT_TRUE(records.with_tables([](Tables& t) { return t.payload_refs.empty(); }));
}

// Leaves three live leases behind when the records object is destroyed, so its destructor has to
// run their finalizers while the session manager and the kernel still exist.
TEST(RecordsLifetimeTest, DestroyedBeforeTheKernelEndsEveryLeaseFirst) {
  BodyEngine engine;
  DaemonOptions options;
  options.daemon_id = "d1";
  DaemonKernel kernel(nullptr, nullptr, options, nullptr);
  kernel.start();
  SessionLifecycleManager& leases = *kernel.session_lifecycle();
  LifecycleKernel& capabilities = *kernel.lifecycle_kernel();
  auto memory = std::make_shared<const std::string>("exported bytes");
  std::weak_ptr<const void> watched = memory;
  RecordingRegistrar communicator(memory);
  {
    // As the kernel will hold the broker: built after, and destroyed before, the lease manager.
    PayloadTransportRecords records({&leases, &capabilities, &communicator});
    absl::StatusOr<BodyHandle> body =
        BodyHandle::create(engine.get(), engine.add_replica("live", testing::pattern_bytes(64, 1)));
    ASSERT_TRUE(body.ok());
    for (const std::string id : {"inline", "live"}) {
      ASSERT_TRUE(capabilities.register_capability(capability("d1", id)).ok());
      absl::StatusOr<uint64_t> lease = leases.create_operation_lease(
          absl::Hours(1), {records.payload_ref_finalizer(id, "cap-" + id)});
      ASSERT_TRUE(lease.ok());
      PayloadRefRecord record = inline_record(*lease);
      // A copy, so the test's own handle is reset after the loop; the record must be the sole
      // holder for the destructor to retire the replica.
      if (id == "live") record.body = *body;
      records.with_tables([&](Tables& t) { t.payload_refs[id] = std::move(record); });
    }
    *body = BodyHandle();
    absl::StatusOr<uint64_t> lease =
        leases.create_operation_lease(absl::Hours(1), {records.batch_transport_finalizer("t")});
    ASSERT_TRUE(lease.ok());
    records.with_tables([&](Tables& t) {
      t.batches["t"] = exported_record(*lease, {"k1", "k2"}, true, std::move(memory));
    });
    // One lease each for "inline", "live" and the batch "t"; all are still open when the block
    // ends.
    ASSERT_EQ(leases.lease_count(), 3u);
  }
  // Every lease ended with the records, its finalizer run while they were alive.
  EXPECT_EQ(leases.lease_count(), 0u);
  EXPECT_EQ(capabilities.capability_count(), 0u);
  EXPECT_FALSE(has_replica(engine, "live"));
  ASSERT_EQ(communicator.calls().size(), 2u);
  // Checking the last key is enough: memory still alive when k2 is unregistered was alive for k1
  // as well.
  EXPECT_TRUE(communicator.calls()[1].memory_alive);
  EXPECT_TRUE(watched.expired());
  // Nothing is left to run on the freed records, however late the leases are swept.
  leases.expire_due(absl::InfiniteFuture());
  // The kernel is shut down after the records are gone, because their destructor releases leases
  // through its session manager.
  kernel.begin_shutdown();
  kernel.stop();
}

}  // namespace
}  // namespace marrowgate::daemon

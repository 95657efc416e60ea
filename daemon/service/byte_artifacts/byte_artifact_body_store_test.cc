#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/byte_artifacts/byte_artifact_home.h"
#include "daemon/service/testing/body_engine.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using testing::BodyEngine;
using testing::local_bytes;
using testing::pattern_bytes;
using testing::sized_invariant;
using testing::strict_invariant;

const absl::Time kT0 = absl::FromUnixSeconds(1'800'000'000);
constexpr BodyScope kScope{7, 3, 1};

// Every measurement of the counter `name` so far, as its attribute values joined by "/" in the
// order of `keys`.
std::vector<std::string> counted(const std::string& name, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& m :
       common::otel::testing::process_recording_meter_provider()->measurements(name)) {
    std::string line;
    for (const std::string& key : keys) {
      if (!line.empty()) line += "/";
      line += common::otel::testing::attribute_string(m.attributes, key);
    }
    out.push_back(line);
  }
  return out;
}
std::vector<std::string> transitions() {
  return counted("mw_backing_lifecycle_transition_total", {"from", "to", "reason"});
}
std::vector<std::string> retirements() { return counted("mw_body_store_retire_total", {"reason"}); }

// A body store over its own state, with bodies staged on a live engine; the clock is the tests'.
class BodyStoreTest : public ::testing::Test {
 protected:
  BodyStoreTest() : manager_(engine_.get()), store_(&state_) {
    store_.set_retire_backing_for_testing([this](const BodyHandle& handle) {
      return fail_retirements_ ? absl::UnavailableError("engine busy") : handle.retire_backing();
    });
  }

  StagedBody stage(const std::string& id, const std::string& bytes,
                   const v2::PutIfAbsentInvariant& invariant) {
    absl::StatusOr<StagedBody> body = manager_.stage_body_fast_cpu(
        id, invariant, local_bytes(bytes), 0, "", BodyAccessClass::kHomeDefault, 0, {});
    EXPECT_TRUE(body.ok()) << body.status();
    return body.ok() ? *std::move(body) : StagedBody{};
  }
  // Stages and puts `bytes` under `id` by layout and size (equal strict bodies share their
  // replica's key, so the engine stages one of them only).
  PutIfAbsentResult put(const std::string& id, const std::string& bytes, BodyScope scope = kScope,
                        absl::Time now = kT0, std::optional<uint64_t> ttl = {}) {
    const v2::PutIfAbsentInvariant invariant = sized_invariant("L", bytes.size());
    StagedBody body = stage(id, bytes, invariant);
    return store_.put_if_absent(id, invariant, body, scope, now, ttl);
  }
  size_t replicas() const { return engine_.replica_keys().size(); }
  uint64_t shard_count(uint64_t shard) {
    absl::MutexLock lock(&state_.mutex);
    auto it = state_.shard_entry_counts.find(shard);
    return it == state_.shard_entry_counts.end() ? 0 : it->second;
  }
  bool shard_key(uint64_t shard) {
    absl::MutexLock lock(&state_.mutex);
    return state_.shard_entry_counts.contains(shard);
  }
  size_t pending() {
    absl::MutexLock lock(&state_.mutex);
    return state_.retire_pending.size();
  }

  bool fail_retirements_ = false;
  BodyEngine engine_;
  BodyBackingManager manager_;
  ByteArtifactHomeState state_;
  ByteArtifactBodyStore store_;
};

TEST_F(BodyStoreTest, CreatedThenJoinedAndTheExpiryOnlyGrows) {
  const std::string bytes = pattern_bytes(3000, 1);
  EXPECT_EQ(put("a", bytes, kScope, kT0, 1000), PutIfAbsentResult::kCreated);
  EXPECT_EQ(replicas(), 1u);
  EXPECT_EQ(put("a", bytes, kScope, kT0, 60000), PutIfAbsentResult::kJoined);
  EXPECT_EQ(put("a", bytes, kScope, kT0, 1000), PutIfAbsentResult::kJoined);
  // The duplicate bodies of the joins were retired; the expiry is the later of the two.
  EXPECT_EQ(replicas(), 1u);
  std::optional<BodySnapshot> snapshot = store_.lookup("a", kScope, kT0);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->expires_at, kT0 + absl::Milliseconds(60000));
  EXPECT_TRUE(snapshot->visible);
  EXPECT_EQ(shard_count(kScope.shard_id), 1u);
  // A lookup at the expiry removes the entry, and the shard's count with it.
  EXPECT_FALSE(store_.lookup("a", kScope, kT0 + absl::Milliseconds(60000)).has_value());
  EXPECT_FALSE(shard_key(kScope.shard_id));
  EXPECT_EQ(replicas(), 0u);
}

TEST_F(BodyStoreTest, ConflictsRetireTheStagedBodyAndLayoutAndSizeJoinsIgnoreDigests) {
  const std::string bytes = pattern_bytes(11, 2);
  const v2::PutIfAbsentInvariant strict = strict_invariant("L", bytes);
  StagedBody stored = stage("a", bytes, strict);
  ASSERT_EQ(store_.put_if_absent("a", strict, stored, kScope, kT0, {}),
            PutIfAbsentResult::kCreated);
  // A strict put of other bytes under the same layout and length conflicts, and so does a put
  // asking for another length; the staged body is retired.
  const std::string other_bytes = pattern_bytes(11, 3);
  StagedBody conflicting = stage("a", other_bytes, strict_invariant("L", other_bytes));
  EXPECT_EQ(
      store_.put_if_absent("a", strict_invariant("L", other_bytes), conflicting, kScope, kT0, {}),
      PutIfAbsentResult::kConflict);
  EXPECT_EQ(put("a", pattern_bytes(10, 3)), PutIfAbsentResult::kConflict);
  EXPECT_EQ(replicas(), 1u);

  const v2::PutIfAbsentInvariant sized = sized_invariant("L", 2000);
  StagedBody first = stage("b", pattern_bytes(2000, 4), sized);
  ASSERT_EQ(store_.put_if_absent("b", sized, first, kScope, kT0, {}), PutIfAbsentResult::kCreated);
  StagedBody other = stage("b", pattern_bytes(2000, 5), sized);
  EXPECT_EQ(store_.put_if_absent("b", sized, other, kScope, kT0, {}), PutIfAbsentResult::kJoined);
  // The same bytes asked for strictly contradict the stored mode.
  const std::string b_bytes = pattern_bytes(2000, 4);
  StagedBody strict_b = stage("b", b_bytes, strict_invariant("L", b_bytes));
  EXPECT_EQ(store_.put_if_absent("b", strict_invariant("L", b_bytes), strict_b, kScope, kT0, {}),
            PutIfAbsentResult::kConflict);
  EXPECT_EQ(replicas(), 2u);
}

TEST_F(BodyStoreTest, AnUnusableBackingIdentityIsNeverStored) {
  const std::string bytes = pattern_bytes(100, 6);
  const v2::PutIfAbsentInvariant invariant = strict_invariant("L", bytes);
  for (std::string backing_id : {std::string(), std::string("not-the-replica")}) {
    StagedBody body = stage("a", bytes, invariant);
    body.backing.backing_id = backing_id;
    EXPECT_EQ(store_.put_if_absent("a", invariant, body, kScope, kT0, {}),
              PutIfAbsentResult::kConflict);
  }
  EXPECT_FALSE(store_.lookup("a", kScope, kT0).has_value());
  EXPECT_EQ(replicas(), 0u);
}

TEST_F(BodyStoreTest, OtherScopesAreNotSeenAndACreateOverOneReleasesItsBacking) {
  const std::string old_bytes = pattern_bytes(500, 7);
  ASSERT_EQ(put("a", old_bytes), PutIfAbsentResult::kCreated);
  const BodyScope next{kScope.shard_id, kScope.lease_generation + 1, kScope.routing_epoch};
  EXPECT_FALSE(store_.lookup("a", next, kT0).has_value());
  EXPECT_FALSE(store_.touch_ttl("a", next, kT0, 1000));
  // A put under the new generation creates; the body of the old scope is retired, not leaked.
  EXPECT_EQ(put("a", pattern_bytes(500, 8), next), PutIfAbsentResult::kCreated);
  EXPECT_EQ(replicas(), 1u);
  EXPECT_FALSE(store_.lookup("a", kScope, kT0).has_value());
  ASSERT_TRUE(store_.lookup("a", next, kT0).has_value());
  EXPECT_EQ(shard_count(kScope.shard_id), 1u);
}

// What the body limit reclaims: every entry whose TTL passed, of any scope, and nothing else; a
// touched entry by its new expiry. A pass that can find nothing leaves the entries alone.
TEST_F(BodyStoreTest, RemoveExpiredTakesEveryPassedTtlAndNothingElse) {
  const BodyScope other{kScope.shard_id + 1, 1, 1};
  ASSERT_EQ(put("short", pattern_bytes(10, 1), kScope, kT0, 1000), PutIfAbsentResult::kCreated);
  ASSERT_EQ(put("other-scope", pattern_bytes(10, 2), other, kT0, 1000),
            PutIfAbsentResult::kCreated);
  ASSERT_EQ(put("touched", pattern_bytes(10, 3), kScope, kT0, 1000), PutIfAbsentResult::kCreated);
  ASSERT_TRUE(store_.touch_ttl("touched", kScope, kT0, 10000));
  ASSERT_EQ(put("long", pattern_bytes(10, 4), kScope, kT0, 5000), PutIfAbsentResult::kCreated);
  ASSERT_EQ(put("forever", pattern_bytes(10, 5)), PutIfAbsentResult::kCreated);
  EXPECT_EQ(store_.remove_expired(kT0 + absl::Milliseconds(999)), 0u);
  EXPECT_EQ(replicas(), 5u);
  EXPECT_EQ(store_.remove_expired(kT0 + absl::Seconds(1)), 2u);
  EXPECT_EQ(replicas(), 3u);
  EXPECT_FALSE(shard_key(other.shard_id));
  EXPECT_EQ(store_.remove_expired(kT0 + absl::Seconds(1)), 0u);
  EXPECT_EQ(store_.remove_expired(kT0 + absl::Seconds(5)), 1u);
  EXPECT_TRUE(store_.lookup("touched", kScope, kT0 + absl::Seconds(5)).has_value());
  EXPECT_EQ(store_.remove_expired(kT0 + absl::Hours(24)), 1u);
  EXPECT_EQ(replicas(), 1u);
  EXPECT_TRUE(store_.lookup("forever", kScope, kT0 + absl::Hours(24)).has_value());
  EXPECT_EQ(shard_count(kScope.shard_id), 1u);
}

TEST_F(BodyStoreTest, AReaderKeepsARemovedBackingDrainingUntilMaintenance) {
  ASSERT_EQ(put("a", pattern_bytes(400, 9), kScope, kT0, 1000), PutIfAbsentResult::kCreated);
  std::optional<ResolvedBacking> reader = store_.resolve_backing("a", kScope, kT0);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(store_.lookup("a", kScope, kT0 + absl::Seconds(1)).has_value());
  EXPECT_EQ(pending(), 1u);
  store_.run_maintenance(32);
  EXPECT_EQ(pending(), 1u);  // still held: back in the set
  EXPECT_EQ(replicas(), 1u);
  reader.reset();
  store_.run_maintenance(32);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(replicas(), 0u);
}

TEST_F(BodyStoreTest, MaintenanceRetiresAtMostMaxItemsAndLeavesTheRestForTheNextRun) {
  // 40 removed bodies, each held by a reader while its entry goes, so all 40 wait draining.
  std::vector<ResolvedBacking> readers;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "a" + std::to_string(i);
    ASSERT_EQ(put(id, pattern_bytes(64, static_cast<uint32_t>(i)), kScope, kT0, 1000),
              PutIfAbsentResult::kCreated);
    std::optional<ResolvedBacking> reader = store_.resolve_backing(id, kScope, kT0);
    ASSERT_TRUE(reader.has_value());
    readers.push_back(*std::move(reader));
    EXPECT_FALSE(store_.lookup(id, kScope, kT0 + absl::Seconds(1)).has_value());
  }
  ASSERT_EQ(pending(), 40u);
  readers.clear();
  store_.run_maintenance(32);
  EXPECT_EQ(pending(), 8u);
  EXPECT_EQ(replicas(), 8u);
  store_.run_maintenance(32);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(replicas(), 0u);
}

TEST_F(BodyStoreTest, AnEvictedReplicaMakesItsEntriesUnavailableUntilARebind) {
  const std::string bytes = pattern_bytes(600, 10);
  ASSERT_EQ(put("a", bytes), PutIfAbsentResult::kCreated);
  std::optional<ResolvedBacking> live = store_.resolve_backing("a", kScope, kT0);
  ASSERT_TRUE(live.has_value());
  const store::loading::ReplicaKey key = live->backing_identity.replica_key;
  live.reset();
  store_.invalidate_replica(store::loading::ReplicaKey{"no-such-replica"}, kT0, "runtime_evicted");
  EXPECT_TRUE(store_.contains_visible("a", kScope, kT0));
  ASSERT_TRUE(store_.persistence_source("a").has_value());
  store_.invalidate_replica(key, kT0, "runtime_evicted");
  EXPECT_FALSE(store_.contains_visible("a", kScope, kT0));
  EXPECT_FALSE(store_.resolve_backing("a", kScope, kT0).has_value());
  EXPECT_FALSE(store_.persistence_source("a").has_value());
  // Still there (its TTL running), touched, and visible again once a put rebinds it.
  EXPECT_TRUE(store_.touch_ttl("a", kScope, kT0, 1000));
  EXPECT_EQ(put("a", bytes), PutIfAbsentResult::kJoined);
  EXPECT_TRUE(store_.contains_visible("a", kScope, kT0));
}

// ClearMem forgets what it cleared as a restart would: the entries of the replica and its backing
// go (nothing is retired: the runtime let go of the replica already), so a put of other bytes
// under the id creates it; entries of other replicas stay.
TEST_F(BodyStoreTest, AClearedReplicaTakesItsEntriesAndBackingWithIt) {
  int retired = 0;
  store_.set_retire_backing_for_testing([&](const BodyHandle&) {
    ++retired;
    return absl::OkStatus();
  });
  const std::string bytes = pattern_bytes(600, 10);
  const v2::PutIfAbsentInvariant strict = strict_invariant("L", bytes);
  StagedBody body = stage("a", bytes, strict);
  ASSERT_EQ(store_.put_if_absent("a", strict, body, kScope, kT0, {}), PutIfAbsentResult::kCreated);
  ASSERT_EQ(put("other", pattern_bytes(100, 1)), PutIfAbsentResult::kCreated);
  std::optional<ResolvedBacking> live = store_.resolve_backing("a", kScope, kT0);
  ASSERT_TRUE(live.has_value());
  const store::loading::ReplicaKey key = live->backing_identity.replica_key;
  live.reset();

  // A cleared replica may have been seen unavailable first (a failed read of its body).
  store_.invalidate_replica(key, kT0, "runtime_evicted");
  store_.forget_replica(key, "clear_mem");
  EXPECT_FALSE(store_.lookup("a", kScope, kT0).has_value());
  EXPECT_TRUE(store_.contains_visible("other", kScope, kT0));
  EXPECT_EQ(shard_count(kScope.shard_id), 1u);
  EXPECT_EQ(retired, 0);
  {
    absl::MutexLock lock(&state_.mutex);
    EXPECT_EQ(state_.backings.size(), 1u);
    EXPECT_EQ(state_.backings_by_replica.size(), 1u);
    EXPECT_EQ(state_.backing_refs.size(), 1u);
  }

  const std::string other_bytes = pattern_bytes(600, 11);
  const v2::PutIfAbsentInvariant other = strict_invariant("L", other_bytes);
  StagedBody fresh = stage("a", other_bytes, other);
  EXPECT_EQ(store_.put_if_absent("a", other, fresh, kScope, kT0, {}), PutIfAbsentResult::kCreated);
  EXPECT_TRUE(store_.contains_visible("a", kScope, kT0));
}

// The home hears of its engine's replica removals: an unloaded body replica leaves its entry
// unavailable (kept, for a put to rebind), one that ClearMem cleared takes its entry with it.
TEST(ByteArtifactHomeTest, UnloadedBodiesTurnUnavailableAndClearedOnesAreForgotten) {
  BodyEngine engine;
  BodyBackingManager manager(engine.get());
  ByteArtifactHome home(nullptr, "home-daemon", ByteArtifactRoutingOptions{});
  home.subscribe_replica_removals(engine.get());
  ByteArtifactBodyStore& store = *home.body_store();
  auto put = [&](const std::string& id, const std::string& bytes) {
    const v2::PutIfAbsentInvariant invariant = sized_invariant("L", bytes.size());
    absl::StatusOr<StagedBody> body = manager.stage_body_fast_cpu(
        id, invariant, local_bytes(bytes), 0, "", BodyAccessClass::kHomeDefault, 0, {});
    EXPECT_TRUE(body.ok()) << body.status();
    return body.ok() ? store.put_if_absent(id, invariant, *body, kScope, kT0, {})
                     : PutIfAbsentResult::kConflict;
  };
  ASSERT_EQ(put("unloaded", pattern_bytes(600, 1)), PutIfAbsentResult::kCreated);
  ASSERT_EQ(put("cleared", pattern_bytes(600, 2)), PutIfAbsentResult::kCreated);
  std::optional<ResolvedBacking> live = store.resolve_backing("unloaded", kScope, kT0);
  ASSERT_TRUE(live.has_value());
  const store::loading::ReplicaKey key = live->backing_identity.replica_key;
  live.reset();

  ASSERT_TRUE(engine.engine().unload_replica(key).ok());
  EXPECT_TRUE(common::testing::eventually(
      [&] { return !store.contains_visible("unloaded", kScope, kT0); }));
  EXPECT_TRUE(store.lookup("unloaded", kScope, kT0).has_value());
  EXPECT_TRUE(store.contains_visible("cleared", kScope, kT0));

  EXPECT_EQ(engine.engine().clear_mem(), 0);
  EXPECT_FALSE(store.lookup("cleared", kScope, kT0).has_value());
}

// Every retirement runs once the state's mutex is released: one that waits for another home call
// to finish (as a store engine may, its eviction event waiting in invalidate_replica) completes
// on each road that retires, instead of deadlocking or stalling that call. The wait is bounded so
// that a retirement under the mutex fails the test rather than hanging it.
TEST_F(BodyStoreTest, ARetirementWaitsForAnotherHomeCallWithoutStallingIt) {
  const std::string bytes = pattern_bytes(256, 17);
  ASSERT_EQ(put("other", pattern_bytes(128, 16)), PutIfAbsentResult::kCreated);
  ASSERT_EQ(put("b", bytes), PutIfAbsentResult::kCreated);
  std::vector<std::thread> callers;
  int retired = 0;
  store_.set_retire_backing_for_testing([&](const BodyHandle& handle) {
    auto answered = std::make_shared<absl::Notification>();
    callers.emplace_back([this, answered] {
      store_.invalidate_replica(store::loading::ReplicaKey{"no-such-replica"}, kT0,
                                "runtime_evicted");
      EXPECT_TRUE(store_.contains_visible("other", kScope, kT0));
      answered->Notify();
    });
    EXPECT_TRUE(answered->WaitForNotificationWithTimeout(absl::Seconds(10)))
        << "a home call waited for a retirement";
    ++retired;
    return handle.retire_backing();
  });
  struct Road {
    const char* name;
    std::function<void()> run;
  };
  const Road roads[] = {
      {"expiry seen by a lookup",
       [&] {
         ASSERT_EQ(put("a", bytes, kScope, kT0, 1000), PutIfAbsentResult::kCreated);
         EXPECT_FALSE(store_.lookup("a", kScope, kT0 + absl::Seconds(1)).has_value());
       }},
      {"conflicting put",
       [&] { EXPECT_EQ(put("b", pattern_bytes(255, 18)), PutIfAbsentResult::kConflict); }},
      {"maintenance after the last reader",
       [&] {
         ASSERT_EQ(put("c", bytes, kScope, kT0, 1000), PutIfAbsentResult::kCreated);
         std::optional<ResolvedBacking> reader = store_.resolve_backing("c", kScope, kT0);
         ASSERT_TRUE(reader.has_value());
         EXPECT_FALSE(store_.lookup("c", kScope, kT0 + absl::Seconds(1)).has_value());
         reader.reset();
         store_.run_maintenance(32);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const int before = retired;
    const size_t replicas_before = replicas();
    road.run();
    EXPECT_EQ(retired, before + 1);
    EXPECT_EQ(replicas(), replicas_before);
  }
  for (std::thread& caller : callers) caller.join();
}

TEST_F(BodyStoreTest, PolicyVisibilityInstallsOnceAndLapsesAtItsValidity) {
  ASSERT_EQ(put("a", pattern_bytes(64, 11)), PutIfAbsentResult::kCreated);
  std::optional<ResolvedBacking> live = store_.resolve_backing("a", kScope, kT0);
  ASSERT_TRUE(live.has_value());
  store_.invalidate_replica(live->backing_identity.replica_key, kT0, "runtime_evicted");
  live.reset();
  PolicyVisibilityRef reference{
      "shared_disk:t1", kPolicyPathSharedDisk, {}, "t1", kT0 + absl::Seconds(10)};
  common::memory::testing::LogCapture log;
  EXPECT_TRUE(store_.install_policy_visibility("a", kScope, kT0, reference));
  EXPECT_FALSE(store_.install_policy_visibility("a", kScope, kT0, reference));
  EXPECT_TRUE(store_.contains_visible("a", kScope, kT0));
  EXPECT_FALSE(store_.persistence_source("a").has_value());  // visible by policy only
  EXPECT_TRUE(store_.clear_policy_visibility("a", kScope, kT0, "test"));
  EXPECT_EQ(log.count("byte_artifact.policy_visibility.installed path_id=shared_disk:t1 "
                      "control_ref=t1"),
            1);  // once: the second install changed nothing
  EXPECT_EQ(log.count("byte_artifact.policy_visibility.cleared reason=test"), 1);
  EXPECT_TRUE(store_.install_policy_visibility("a", kScope, kT0, reference));
  // At its valid-until time the reference goes and the entry is unavailable, not removed.
  EXPECT_FALSE(store_.contains_visible("a", kScope, kT0 + absl::Seconds(10)));
  std::optional<BodySnapshot> left = store_.lookup("a", kScope, kT0 + absl::Seconds(10));
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->policy_visibility.has_value());
}

TEST_F(BodyStoreTest, TouchLengthensAFiniteExpiryWithoutEverWrapping) {
  ASSERT_EQ(put("a", pattern_bytes(32, 12), kScope, kT0, 1000), PutIfAbsentResult::kCreated);
  ASSERT_EQ(put("b", pattern_bytes(32, 13)), PutIfAbsentResult::kCreated);  // no TTL
  EXPECT_TRUE(store_.touch_ttl("a", kScope, kT0, 500));                     // shorter: unchanged
  EXPECT_EQ(store_.lookup("a", kScope, kT0)->expires_at, kT0 + absl::Seconds(1));
  // The largest TTL a request can carry never becomes a past expiry.
  EXPECT_TRUE(store_.touch_ttl("a", kScope, kT0, std::numeric_limits<uint64_t>::max()));
  EXPECT_TRUE(store_.contains_visible("a", kScope, kT0 + absl::Hours(24 * 365 * 100)));
  EXPECT_TRUE(store_.touch_ttl("b", kScope, kT0, 1000));
  EXPECT_EQ(store_.lookup("b", kScope, kT0)->expires_at, absl::InfiniteFuture());
  // The same for a put's TTL.
  ASSERT_EQ(put("c", pattern_bytes(32, 14), kScope, kT0, std::numeric_limits<uint64_t>::max()),
            PutIfAbsentResult::kCreated);
  EXPECT_TRUE(store_.contains_visible("c", kScope, kT0 + absl::Hours(24)));
}

TEST_F(BodyStoreTest, ARebindOfTheSameIdentityRaisesItsGeneration) {
  const std::string bytes = pattern_bytes(256, 15);
  ASSERT_EQ(put("a", bytes), PutIfAbsentResult::kCreated);
  std::optional<ResolvedBacking> first = store_.resolve_backing("a", kScope, kT0);
  ASSERT_TRUE(first.has_value());
  store_.invalidate_backing("a", kT0);
  // The same body put again: its record comes back active under the next generation.
  StagedBody again;
  again.descriptor = first->descriptor;
  again.handle = first->handle;
  again.backing = first->backing_identity;
  again.content = first->snapshot.content;
  EXPECT_EQ(store_.put_if_absent("a", sized_invariant("L", bytes.size()), again, kScope, kT0, {}),
            PutIfAbsentResult::kJoined);
  std::optional<ResolvedBacking> second = store_.resolve_backing("a", kScope, kT0);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->backing_instance_generation, first->backing_instance_generation + 1);
  EXPECT_EQ(replicas(), 1u);
}

// Each lifecycle move, retirement and policy switch is counted once, with the texts that name it.
TEST_F(BodyStoreTest, EveryMoveIsCountedOnceWithItsReason) {
  ASSERT_EQ(put("a", pattern_bytes(48, 16)), PutIfAbsentResult::kCreated);
  EXPECT_TRUE(transitions().empty());  // a first binding starts active, uncounted
  store_.invalidate_backing("a", kT0);
  store_.invalidate_backing("a", kT0);  // already invalidated: no second count
  EXPECT_EQ(transitions(), std::vector<std::string>{"active/invalidated/backing_invalidated"});

  // An expired entry found by a lookup drains its backing and, unheld, retires it.
  ASSERT_EQ(put("b", pattern_bytes(48, 17), kScope, kT0, 1000), PutIfAbsentResult::kCreated);
  EXPECT_FALSE(store_.lookup("b", kScope, kT0 + absl::Seconds(1)).has_value());
  EXPECT_EQ(transitions(),
            (std::vector<std::string>{"active/invalidated/backing_invalidated",
                                      "active/draining/expired", "draining/retired/expired"}));
  EXPECT_EQ(retirements(), std::vector<std::string>{"expired"});

  // A put that contradicts the entry retires its staged body as a conflict.
  const std::string bytes = pattern_bytes(48, 18);
  ASSERT_EQ(put("c", bytes), PutIfAbsentResult::kCreated);
  StagedBody longer = stage("c", bytes + "x", sized_invariant("L", bytes.size() + 1));
  EXPECT_EQ(
      store_.put_if_absent("c", sized_invariant("L", bytes.size() + 1), longer, kScope, kT0, {}),
      PutIfAbsentResult::kConflict);
  EXPECT_EQ(retirements(), (std::vector<std::string>{"expired", "conflict"}));

  // A policy path of no known kind is counted as "unspecified".
  PolicyVisibilityRef reference{"path-0", 0, {}, "task-0", absl::InfiniteFuture()};
  ASSERT_TRUE(store_.install_policy_visibility("a", kScope, kT0, reference));
  ASSERT_TRUE(store_.clear_policy_visibility("a", kScope, kT0, "test"));
  EXPECT_EQ(counted("mw_policy_visibility_total", {"operation", "path_kind"}),
            (std::vector<std::string>{"install/unspecified", "clear/unspecified"}));
}

TEST_F(BodyStoreTest, AReboundHandleThatFailsToRetireIsLoggedAndLeftUncounted) {
  const std::string bytes = pattern_bytes(96, 19);
  const v2::PutIfAbsentInvariant invariant = sized_invariant("L", bytes.size());
  ASSERT_EQ(put("a", bytes), PutIfAbsentResult::kCreated);
  std::optional<ResolvedBacking> first = store_.resolve_backing("a", kScope, kT0);
  ASSERT_TRUE(first.has_value());
  store_.invalidate_backing("a", kT0);
  // The same identity bound to a body in another replica: the record's old handle, held by
  // nothing else, is retired.
  StagedBody again = stage("a", bytes, invariant);
  again.descriptor = first->descriptor;
  again.backing = first->backing_identity;
  again.content = first->snapshot.content;
  first.reset();
  fail_retirements_ = true;
  common::memory::testing::LogCapture log;
  EXPECT_EQ(store_.put_if_absent("a", invariant, again, kScope, kT0, {}),
            PutIfAbsentResult::kJoined);
  EXPECT_EQ(log.count("Failed to retire rebound byte-artifact backing handle: UNAVAILABLE: engine "
                      "busy"),
            1);
  EXPECT_TRUE(retirements().empty());
  EXPECT_TRUE(store_.contains_visible("a", kScope, kT0));
}

}  // namespace
}  // namespace marrowgate::daemon

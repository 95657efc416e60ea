/*
 * Checks which lease layouts and map ranges the stable copy accepts, and what the tier answers
 * when it can neither admit a host replica nor copy one. The plan cases change one thing at a time
 * in a valid lease and map of 64 bytes and compare the whole status. The tier cases run
 * apply_local_stable_tier on a real engine, set the host replica's state by hand, and look at the
 * status, the rollback count, the result and the number of replicas.
 */
#include "daemon/service/materialization/registration/local_stable_tier_service.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/records/store_policy.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::loader::ByteRangeMap;
using store::loader::ByteRangeSegment;
using store::loader::ByteRangeSegmentKind;

// A lease of 64 bytes on GPU 0 in two whole storages, listed out of artifact order: "hi" holds
// artifact bytes 32..64, "lo" bytes 0..32.
LipLease two_storage_lease() {
  // Both segments start at storage offset 0 and are as long as their storage, which the plan check
  // demands. Listing "hi" first means the valid case passes only if the pieces are sorted.
  LipLease lease;
  lease.device_id = 0;
  lease.total_size = 64;
  lease.storages = {RegisterStorageMeta{"hi", 0, "h", 32, "", 0},
                    RegisterStorageMeta{"lo", 0, "l", 32, "", 0}};
  lease.segments = {LeaseSegMeta{"hi", 0, 32, 32}, LeaseSegMeta{"lo", 0, 0, 32}};
  return lease;
}

// One source range from offset 0 to offset 0 over the full size, so that reading it needs every
// byte of the lease.
ByteRangeMap copy_all(uint64_t size) {
  return ByteRangeMap{size, 1, {ByteRangeSegment{ByteRangeSegmentKind::kSource, 0, size, 0, 0}}};
}

TEST(LipStableCopyPlanTest, RefusesWhatTheLeaseCannotSupply) {
  // `change` is a plain function pointer, so the lambdas below can capture nothing and work only
  // on the lease and map handed to them.
  struct Case {
    const char* name;
    void (*change)(LipLease&, ByteRangeMap&);
    absl::Status want;
  };
  // The first case changes nothing and shows that the base is valid, so each later refusal comes
  // from its own change. In the last case only bytes 32..64 remain, and the read stops at offset
  // 0, where no piece begins at or before it.
  const Case cases[] = {
      {"whole lease, out of order", [](LipLease&, ByteRangeMap&) {}, absl::OkStatus()},
      {"unknown storage", [](LipLease& l, ByteRangeMap&) { l.segments[0].storage_id = "x"; },
       absl::InvalidArgumentError("segment references unknown storage_id")},
      {"part of a storage", [](LipLease& l, ByteRangeMap&) { l.storages[0].storage_length = 40; },
       absl::InvalidArgumentError(
           "segment length does not match storage_length for storage_id=hi")},
      {"inside a storage", [](LipLease& l, ByteRangeMap&) { l.segments[1].storage_offset = 4; },
       absl::InvalidArgumentError(
           "segment storage_offset must be 0 for full-storage registrations")},
      {"two GPUs", [](LipLease& l, ByteRangeMap&) { l.storages[0].device_id = 1; },
       absl::UnimplementedError(
           "multi-device lease sources are not supported for local stable materialization")},
      {"another source", [](LipLease&, ByteRangeMap& m) { m.segments[0].source_index = 1; },
       absl::UnimplementedError(
           "local stable materialization supports only source_index=0 for LIP sources")},
      {"past the end",
       [](LipLease&, ByteRangeMap& m) {
         // Bytes 60..68 of an artifact of 64: a pad reads no source, yet it still has to fit the
         // destination. The full copy ahead of it passes.
         m.segments.push_back(ByteRangeSegment{ByteRangeSegmentKind::kPad, 60, 8, 0, 0});
       },
       absl::OutOfRangeError("segment plan dst range out of bounds")},
      {"reading past the end", [](LipLease&, ByteRangeMap& m) { m.segments[0].src_offset = 8; },
       absl::OutOfRangeError("segment plan src range out of bounds")},
      {"a hole in the lease", [](LipLease& l, ByteRangeMap&) { l.segments.pop_back(); },
       absl::FailedPreconditionError(
           "segment plan references source offsets not covered by lease segments")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one change cannot leak into the next.
    LipLease lease = two_storage_lease();
    ByteRangeMap map = copy_all(64);
    c.change(lease, map);
    // Comparing statuses covers the code and the message, so the wording of the errors is fixed
    // here too.
    EXPECT_EQ(check_lip_stable_copy_plan(lease, map, 64), c.want);
  }
}

// The tier over a live store engine with an empty lease-in-place manager: an artifact whose
// host replica is still loading (beside a loaded GPU replica that could be copied), and one with
// no replica and no lease at all.
class LocalStableTierTest : public ::testing::Test {
 protected:
  // Sets only the requirement level; the index stays empty, and the policy is present so the
  // defaults are not resolved.
  static RegistrationManager::RegMeta meta_of(store::RequirementLevel level) {
    RegistrationManager::RegMeta meta;
    store::ResolvedStorePolicy policy;
    policy.local_stable_dram = level;
    meta.store_policy = policy;
    return meta;
  }

  testing::BodyEngine engine_;
  // Must be declared before lip_, which takes its address; members are destroyed in reverse order,
  // so the manager goes first.
  RegionRegistry regions_{RegionRegistry::Options{}};
  LipManager lip_{std::make_shared<testing::FakeLipStore>(64 * 1024), &regions_};
};

// A host replica that is not loaded is the answer: no other source is tried, even a loaded GPU
// replica. With neither a replica nor a lease there is nothing to copy from. Either way a
// "should" commits degraded with why and a "must" fails, rolled back, leaving the result unset.
TEST_F(LocalStableTierTest, AHostReplicaNotLoadedOrNoSourceAtAllIsNoStableTier) {
  const std::string bytes = testing::pattern_bytes(4096, 7);
  const std::string loading_id = "mi2:idx:loading";
  // The same bytes are put on the GPU and in host memory under one id, so a copy source is at hand
  // and leaving it unused is the tier's choice.
  engine_.add_replica(loading_id, bytes, /*on_gpu=*/true);
  const store::loading::ReplicaHandle host = engine_.add_replica(loading_id, bytes);
  absl::StatusOr<std::shared_ptr<store::replica::Replica>> host_replica =
      engine_.engine().replica_runtime().replica_registry().find(host.key);
  ASSERT_TRUE(host_replica.ok()) << host_replica.status();
  // Sets only the host side to loading; the GPU replica keeps its state.
  ASSERT_TRUE(
      (*host_replica)
          ->load_controller()
          ->set_state(common::memory::MemoryLocation::kCpu, store::replica::MemoryState::kLoading)
          .ok());
  // Baseline taken after the set-up, against which each case shows that no replica was added.
  const size_t replicas = engine_.replica_keys().size();
  struct Case {
    const char* name;
    std::string artifact_id;
    store::RequirementLevel level;
    std::string message;
  };
  // The loading messages come from the first lookup. The others come after that lookup has
  // answered NotFound and the search for a GPU replica and a lease has found nothing.
  const Case cases[] = {
      {"host replica loading, should", loading_id, store::RequirementLevel::kShould,
       "stable DRAM replica is not loaded"},
      {"host replica loading, must", loading_id, store::RequirementLevel::kMust,
       "stable DRAM replica is not loaded"},
      {"no source, should", "mi2:idx:nowhere", store::RequirementLevel::kShould,
       "no eligible source found for local stable materialization"},
      {"no source, must", "mi2:idx:nowhere", store::RequirementLevel::kMust,
       "no eligible source found for local stable materialization"},
  };
  const LocalStableTierDeps deps{engine_.get(), &lip_, &regions_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool must = c.level == store::RequirementLevel::kMust;
    // A fresh result for each case, so UNSPECIFIED after a must shows that the tier did not write
    // a status.
    v2::LocalStableTierResult result;
    int rollbacks = 0;
    const absl::Status status =
        apply_local_stable_tier(deps, meta_of(c.level), c.artifact_id, /*id_kind=*/1, bytes.size(),
                                result, [&] { ++rollbacks; });
    // Exactly one rollback is expected, which catches a missing call as well as a repeated one.
    if (must) {
      EXPECT_EQ(status, absl::FailedPreconditionError(c.message));
      EXPECT_EQ(rollbacks, 1);
      EXPECT_EQ(result.status(), v2::LOCAL_STABLE_TIER_STATUS_UNSPECIFIED);
    } else {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(rollbacks, 0);
      EXPECT_EQ(result.status(), v2::LOCAL_STABLE_TIER_STATUS_DEGRADED);
      EXPECT_EQ(result.message(), c.message);
    }
    EXPECT_EQ(engine_.replica_keys().size(), replicas);  // no stable copy was made
  }
  // Puts back the state forced above before the fixture destroys the engine.
  ASSERT_TRUE(
      (*host_replica)
          ->load_controller()
          ->set_state(common::memory::MemoryLocation::kCpu, store::replica::MemoryState::kLoaded)
          .ok());
}

}  // namespace
}  // namespace marrowgate::daemon

#include "core/store/memory_tier_lease_binding.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

using runtime::testing::DiskReplicas;

constexpr uint64_t kMiB = 1024 * 1024;

components::MemoryTierLease lease_of(uint32_t start, uint32_t count, std::vector<uint32_t> ids) {
  components::MemoryTierLease lease;
  lease.artifact_id = "mi2:a";
  lease.chunk_range = {start, count};
  lease.chunk_ids = std::move(ids);
  return lease;
}

TEST(LeaseChunkIndicesTest, ResolvesRangesAndListsOnTheRegionsChunks) {
  struct Case {
    const char* name;
    uint64_t region, chunk;
    components::MemoryTierLease lease;
    std::vector<uint32_t> want;
    uint64_t want_bytes;
  };
  // 10 MiB in 4 MiB chunks: three chunks, the last one 2 MiB.
  const Case cases[] = {
      {"start_to_end", 10 * kMiB, 4 * kMiB, lease_of(2, 0, {}), {2}, 2 * kMiB},
      {"whole_region", 10 * kMiB, 4 * kMiB, lease_of(0, 0, {}), {0, 1, 2}, 10 * kMiB},
      {"count_cut_at_end", 10 * kMiB, 4 * kMiB, lease_of(1, 10, {}), {1, 2}, 6 * kMiB},
      {"count_inside", 10 * kMiB, 4 * kMiB, lease_of(0, 1, {}), {0}, 4 * kMiB},
      {"list_sorted_unique_range_ignored", 10 * kMiB, 4 * kMiB, lease_of(7, 9, {2, 0, 2}), {0, 2},
       6 * kMiB},
      {"exact_multiple", 8 * kMiB, 4 * kMiB, lease_of(1, 0, {}), {1}, 4 * kMiB},
      {"one_byte_region", 1, 4 * kMiB, lease_of(0, 0, {}), {0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto indices = resolve_lease_chunk_indices(c.lease, c.region, c.chunk);
    ASSERT_TRUE(indices.ok()) << indices.status();
    EXPECT_EQ(*indices, c.want);
    EXPECT_EQ(runtime::stable_lease_bytes({c.region, c.chunk}, *indices), c.want_bytes);
  }
}

TEST(LeaseChunkIndicesTest, RefusesWhatTheRegionCannotHold) {
  struct Case {
    const char* name;
    uint64_t region, chunk;
    components::MemoryTierLease lease;
    absl::Status want;
  };
  const Case cases[] = {
      {"zero_chunk_size", 10 * kMiB, 0, lease_of(0, 0, {}),
       absl::FailedPreconditionError(
           "artifact_chunk_bytes must be non-zero for memory tier lease binding")},
      {"empty_region", 0, 4 * kMiB, lease_of(0, 0, {}),
       absl::FailedPreconditionError("artifact has no CPU chunks available for stable lease")},
      {"start_past_end", 10 * kMiB, 4 * kMiB, lease_of(3, 1, {}),
       absl::OutOfRangeError("chunk_start=3 is outside available chunks=3")},
      {"listed_past_end", 10 * kMiB, 4 * kMiB, lease_of(0, 0, {5}),
       absl::OutOfRangeError("chunk index 5 exceeds available chunks=3")},
      // The first offending index in ascending order is named.
      {"first_offender_named", 10 * kMiB, 4 * kMiB, lease_of(0, 0, {9, 1, 4}),
       absl::OutOfRangeError("chunk index 4 exceeds available chunks=3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_lease_chunk_indices(c.lease, c.region, c.chunk).status(), c.want);
  }
}

// A started runtime context with a replica runtime over it, and a binder on that runtime.
class MemoryTierLeaseBinderTest : public ::testing::Test {
 protected:
  // The engine's I/O threads (server.num_threads): more than a load's default four streams.
  static constexpr int32_t kIoThreads = 7;

  void SetUp() override {
    StoreEngineOptions options;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    options.p2p_host = "127.0.0.1";
    runtime::RuntimeContext::Seams seams;
    seams.host_capacity = [] { return absl::StatusOr<uint64_t>(uint64_t{64} << 30); };
    context_ = std::make_unique<runtime::RuntimeContext>(std::move(options), std::move(seams));
    ASSERT_TRUE(context_->start().ok());
    runtime_ = std::make_unique<runtime::ReplicaRuntime>(context_.get());
    binder_ = std::make_unique<MemoryTierLeaseBinder>(runtime_.get(), kIoThreads);
  }
  void TearDown() override {
    binder_.reset();
    EXPECT_EQ(runtime_->clear_mem(), 0);
    runtime_.reset();
    context_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  std::shared_ptr<replica::Replica> add(const std::string& id, int32_t device = -1,
                                        bool load = true) {
    auto r = load ? disk_.loaded(id, device) : disk_.make(id, device);
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(context_->replica_registry()->register_instance(r->key(), r).ok());
    return r;
  }

  // Stable holds per chunk of the replica's host region.
  static std::vector<int32_t> holds(replica::Replica& r) {
    std::vector<int32_t> out;
    auto* controller = r.load_controller();
    for (const auto& chunk :
         controller->memory_authority()->chunk_snapshot(controller->replica_key())) {
      out.push_back(chunk.stable_lease_count);
    }
    return out;
  }

  static components::MemoryTierLease lease(std::string id, std::string artifact,
                                           std::vector<uint32_t> chunks) {
    components::MemoryTierLease out;
    out.lease_id = std::move(id);
    out.artifact_id = std::move(artifact);
    out.chunk_ids = std::move(chunks);
    out.workload_id = "w";
    return out;
  }

  DiskReplicas disk_{"lease-binding"};
  std::unique_ptr<runtime::RuntimeContext> context_;
  std::unique_ptr<runtime::ReplicaRuntime> runtime_;
  std::unique_ptr<MemoryTierLeaseBinder> binder_;
};

TEST_F(MemoryTierLeaseBinderTest, EachLeaseIdKeepsTheOneHoldItTook) {
  auto r = add("mi2:leased");
  // Two leases on chunk 1; the second is bound while the first already holds it.
  auto first = binder_->bind(lease("l1", "mi2:leased", {1}));
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->chunk_ids, std::vector<uint32_t>{1});
  EXPECT_EQ(first->bytes, DiskReplicas::kChunk);
  EXPECT_EQ(first->workload_id, "w");
  ASSERT_TRUE(binder_->bind(lease("l2", "mi2:leased", {1, 2})).ok());
  EXPECT_EQ(holds(*r), (std::vector<int32_t>{0, 2, 1}));

  // A repeat of a bound id changes nothing.
  auto again = binder_->bind(lease("l1", "mi2:leased", {1}));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->chunk_ids, first->chunk_ids);
  EXPECT_EQ(holds(*r), (std::vector<int32_t>{0, 2, 1}));

  // Releasing l1 drops only its hold; l2 still holds chunk 1. A second release drops nothing.
  auto released = binder_->release(lease("l1", "mi2:leased", {1}));
  ASSERT_TRUE(released.ok()) << released.status();
  EXPECT_EQ(released->bytes, DiskReplicas::kChunk);
  EXPECT_EQ(holds(*r), (std::vector<int32_t>{0, 1, 1}));
  ASSERT_TRUE(binder_->release(lease("l1", "mi2:leased", {1})).ok());
  EXPECT_EQ(holds(*r), (std::vector<int32_t>{0, 1, 1}));

  // A lease this binder never bound releases nothing, also where other holds exist.
  auto stranger = binder_->release(lease("l9", "mi2:leased", {1, 2}));
  ASSERT_TRUE(stranger.ok()) << stranger.status();
  EXPECT_EQ(stranger->bytes, 2 * DiskReplicas::kChunk - 128);  // the last chunk is short
  EXPECT_EQ(holds(*r), (std::vector<int32_t>{0, 1, 1}));
  ASSERT_TRUE(binder_->release(lease("l2", "mi2:leased", {})).ok());
  EXPECT_EQ(holds(*r), (std::vector<int32_t>{0, 0, 0}));
}

// The memory-tier service's lease outlives the replica: retired and registered again, the
// artifact is held again by the next bind (the state sync binds every active lease on each poll),
// and the revoke then drops that hold, once.
TEST_F(MemoryTierLeaseBinderTest, ABindHoldsTheReplicaThereIsNowAfterARetire) {
  auto old = add("mi2:again");
  ASSERT_TRUE(binder_->bind(lease("l1", "mi2:again", {0, 1})).ok());
  EXPECT_EQ(holds(*old), (std::vector<int32_t>{1, 1, 0}));
  ASSERT_TRUE(runtime_->retire_replica(old->key()).ok());

  auto fresh = add("mi2:again");
  ASSERT_NE(fresh, old);
  EXPECT_EQ(holds(*fresh), (std::vector<int32_t>{0, 0, 0}));
  auto rebound = binder_->bind(lease("l1", "mi2:again", {0, 1}));
  ASSERT_TRUE(rebound.ok()) << rebound.status();
  EXPECT_EQ(rebound->chunk_ids, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(holds(*fresh), (std::vector<int32_t>{1, 1, 0}));
  ASSERT_TRUE(binder_->bind(lease("l1", "mi2:again", {0, 1})).ok());
  EXPECT_EQ(holds(*fresh), (std::vector<int32_t>{1, 1, 0}));

  // Another lease shares chunk 1; the revoke drops only l1's hold, and a repeat drops nothing.
  ASSERT_TRUE(binder_->bind(lease("l2", "mi2:again", {1})).ok());
  ASSERT_TRUE(binder_->release(lease("l1", "mi2:again", {0, 1})).ok());
  EXPECT_EQ(holds(*fresh), (std::vector<int32_t>{0, 1, 0}));
  ASSERT_TRUE(binder_->release(lease("l1", "mi2:again", {0, 1})).ok());
  EXPECT_EQ(holds(*fresh), (std::vector<int32_t>{0, 1, 0}));

  // Retired under a bound lease and registered again, the revoke has nothing left to drop and
  // never takes another lease's hold: l2's record is stale, l3 holds the same chunk now.
  ASSERT_TRUE(runtime_->retire_replica(fresh->key()).ok());
  auto third = add("mi2:again");
  ASSERT_TRUE(binder_->bind(lease("l3", "mi2:again", {1})).ok());
  EXPECT_EQ(holds(*third), (std::vector<int32_t>{0, 1, 0}));
  auto revoked = binder_->release(lease("l2", "mi2:again", {1}));
  ASSERT_TRUE(revoked.ok()) << revoked.status();
  EXPECT_EQ(holds(*third), (std::vector<int32_t>{0, 1, 0}));
  ASSERT_TRUE(binder_->release(lease("l2", "mi2:again", {1})).ok());
  ASSERT_TRUE(binder_->release(lease("l3", "mi2:again", {1})).ok());
  EXPECT_EQ(holds(*third), (std::vector<int32_t>{0, 0, 0}));
}

// The load reads with every reader the I/O threads allow, as any host load from disk does.
TEST_F(MemoryTierLeaseBinderTest, LoadsAnUnloadedHostReplicaBeforeHoldingIt) {
  auto r = add("mi2:cold", -1, /*load=*/false);
  components::MemoryTierLease range = lease("l1", "mi2:cold", {});
  range.chunk_range = {1, 0};
  common::memory::testing::LogCapture log;
  auto bound = binder_->bind(range);
  ASSERT_TRUE(bound.ok()) << bound.status();
  EXPECT_EQ(r->get_memory_state(common::memory::MemoryLocation::kCpu),
            replica::MemoryState::kLoaded);
  EXPECT_EQ(log.count(absl::StrCat(
                "async load start; target=", static_cast<int>(common::memory::MemoryLocation::kCpu),
                ", conc=", kIoThreads)),
            1)
      << log.text();
  EXPECT_EQ(bound->chunk_ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(bound->bytes, 2 * DiskReplicas::kChunk - 128);  // the last chunk is short
  EXPECT_GT(bound->ledger_version, 0u);
}

TEST_F(MemoryTierLeaseBinderTest, RefusesBeforeTouchingAnyChunk) {
  add("mi2:gpu-only", 0);
  auto host = add("mi2:host");
  struct Case {
    const char* name;
    components::MemoryTierLease lease;
    absl::Status want_bind;
    absl::Status want_release;
  };
  const Case cases[] = {
      {"no_artifact", lease("l", "", {0}),
       absl::InvalidArgumentError("artifact_id is required for memory tier lease binding"),
       absl::InvalidArgumentError("artifact_id is required for memory tier lease release")},
      {"gpu_only", lease("l", "mi2:gpu-only", {0}),
       absl::NotFoundError("CPU replica for artifact mi2:gpu-only not found"),
       absl::NotFoundError("CPU replica for artifact mi2:gpu-only not found")},
      {"chunk_past_end", lease("l", "mi2:host", {5}),
       absl::OutOfRangeError("chunk index 5 exceeds available chunks=3"),
       absl::OutOfRangeError("chunk index 5 exceeds available chunks=3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(binder_->bind(c.lease).status(), c.want_bind);
    EXPECT_EQ(binder_->release(c.lease).status(), c.want_release);
  }
  EXPECT_EQ(holds(*host), (std::vector<int32_t>{0, 0, 0}));
}

}  // namespace
}  // namespace marrowgate::store

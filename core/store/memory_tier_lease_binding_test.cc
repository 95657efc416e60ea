#include "core/store/memory_tier_lease_binding.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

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

}  // namespace
}  // namespace marrowgate::store

/*
 * Checks the key form, the view filter and the lease byte count against fixed expectations. The
 * filter and byte count tests run tables of named cases, and the trace names the failing row. The
 * key test first fills the process-wide GPU registry, because completing a GPU key reads from it.
 */
#include "core/store/runtime/replica/replica_keys.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/replica/gpu_uuid_registry.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

using loading::ReplicaKey;

TEST(CanonicalReplicaKeyTest, CpuDevicesCollapseAndGpuKeysAreCompleted) {
  // This must come before the GPU expectations below, which look up index 6 and "uuid-six".
  replica::GpuUuidRegistry::instance().register_device(6, "uuid-six");
  const ReplicaKey cpu7{"a", "v", DeviceKey{DeviceKey::Kind::kCpu, 7, "junk"}, 3};
  EXPECT_EQ(canonical_replica_key(cpu7),
            (ReplicaKey{"a", "v", DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 3}));
  const DeviceKey gpu6{DeviceKey::Kind::kGpu, 6, "uuid-six"};
  EXPECT_EQ(canonical_replica_key({"a", std::nullopt, {DeviceKey::Kind::kGpu, 6, ""}, 0}).device,
            gpu6);
  // The index 9 disagrees with the UUID, and the UUID decides: the result is device 6.
  EXPECT_EQ(canonical_replica_key({"a", std::nullopt, {DeviceKey::Kind::kGpu, 9, "uuid-six"}, 0})
                .device,
            gpu6);
  const ReplicaKey remote{"a", std::nullopt, DeviceKey{DeviceKey::Kind::kRemote, 4, "x"}, 1};
  EXPECT_EQ(canonical_replica_key(remote), remote);
}

TEST(ViewFilterTest, SelectsOneViewOrTheCanonicalReplicas) {
  const DeviceKey cpu{DeviceKey::Kind::kCpu, -1, ""};
  const ReplicaKey canonical{"a", std::nullopt, cpu, 0};
  const ReplicaKey empty_view{"a", std::string(), cpu, 0};
  const ReplicaKey view{"a", std::string("v1"), cpu, 0};
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    bool canonical, empty_view, view;
  };
  // The two replicas without a real view id must give equal answers in every row.
  const Case cases[] = {
      {"absent", std::nullopt, true, true, false},
      {"empty", std::string(), true, true, false},
      {"v1", std::string("v1"), false, false, true},
      {"v2", std::string("v2"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes_view_filter(canonical, c.filter), c.canonical);
    EXPECT_EQ(passes_view_filter(empty_view, c.filter), c.empty_view);
    EXPECT_EQ(passes_view_filter(view, c.filter), c.view);
  }
}

TEST(StableLeaseBytesTest, CountsDistinctChunksUpToTheRegionEnd) {
  constexpr uint64_t K = 1000;
  struct Case {
    const char* name;
    uint64_t size, chunk;
    std::vector<uint32_t> chunks;
    uint64_t want;
  };
  // In the first row {3, 3, 5} becomes {3, 5}: chunk 3 adds 1000 and chunk 5 starts at 5000,
  // adding the last 500. In "start_overflows" the product would wrap to 2^64 - 2^40, which is
  // below the size, so without the overflow check 2^40 - 1 bytes would be counted instead of 0.
  const Case cases[] = {
      {"duplicate_and_short_last", 5500, K, {3, 3, 5}, K + 500},
      {"all_past_the_end", 5500, K, {6, 7}, 0},
      {"starts_exactly_at_end", 5000, K, {5}, 0},
      {"whole_region", 3000, K, {2, 0, 1}, 3000},
      {"zero_chunk_bytes", 5500, 0, {0}, 0},
      {"zero_region", 0, K, {0}, 0},
      {"start_overflows", UINT64_MAX, uint64_t{1} << 40, {UINT32_MAX}, 0},
      {"no_chunks", 5500, K, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stable_lease_bytes({c.size, c.chunk}, c.chunks), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime

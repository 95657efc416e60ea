/*
 * Exercises the arena through its public interface only: regions are taken, filled with a non-zero
 * pattern, given back and taken again, while stats() shows how many slabs stay mapped. The pattern
 * matters, because fresh mappings are zero anyway and only a dirtied slot can show that clearing
 * works. The expected slab counts follow from kSlabBytes and the power-of-two classes, so they
 * change with those constants.
 */
#include "core/store/replica/packed_host_arena.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using Region = PackedHostArena::Region;

bool all_zero(const Region& region) {
  for (uint64_t i = 0; i < region.size(); ++i) {
    if (region.data()[i] != 0) return false;
  }
  return true;
}

// A failed take is reported but does not stop the test, so the result can be shorter than n;
// callers check the size or the slab count.
std::vector<Region> take_n(PackedHostArena& arena, int n, uint64_t bytes) {
  std::vector<Region> out;
  for (int i = 0; i < n; ++i) {
    absl::StatusOr<Region> region = arena.take(bytes);
    EXPECT_TRUE(region.ok()) << region.status();
    if (region.ok()) out.push_back(*std::move(region));
  }
  return out;
}

TEST(PackedHostArenaTest, SmallRegionsShareOneSlabAndComeBackZeroed) {
  std::shared_ptr<PackedHostArena> arena = PackedHostArena::create();
  // Each 8-byte region occupies a 64-byte slot: 1000 of them need 64000 bytes, well within one
  // slab.
  std::vector<Region> regions = take_n(*arena, 1000, 8);
  ASSERT_EQ(regions.size(), 1000u);
  std::set<uint8_t*> addresses;
  for (Region& region : regions) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region.data()) % PackedHostArena::kMinRegionBytes, 0u);
    EXPECT_TRUE(all_zero(region));
    std::memset(region.data(), 0xab, region.size());
    addresses.insert(region.data());
  }
  EXPECT_EQ(addresses.size(), regions.size());
  EXPECT_EQ(arena->stats().slabs, 1u);
  EXPECT_EQ(arena->stats().regions, 1000u);

  // A region given back is taken again, cleared, and its neighbours keep their bytes.
  uint8_t* const freed = regions[500].data();
  // Assigning an empty region gives the old one back at once.
  regions[500] = Region();
  EXPECT_EQ(arena->stats().regions, 999u);
  absl::StatusOr<Region> again = arena->take(8);
  ASSERT_TRUE(again.ok()) << again.status();
  // Returned slots are reused before untouched ones, so the same address comes back.
  EXPECT_EQ(again->data(), freed);
  EXPECT_TRUE(all_zero(*again));
  EXPECT_EQ(regions[499].data()[0], 0xab);
  EXPECT_EQ(regions[501].data()[7], 0xab);

  // One byte past a class is the next class, in a slab of its own.
  absl::StatusOr<Region> larger = arena->take(PackedHostArena::kMinRegionBytes + 1);
  ASSERT_TRUE(larger.ok()) << larger.status();
  EXPECT_EQ(arena->stats().slabs, 2u);
}

TEST(PackedHostArenaTest, EmptySlabsAreUnmappedButTheLastWithRoomStays) {
  std::shared_ptr<PackedHostArena> arena = PackedHostArena::create();
  const uint64_t bytes = arena->max_region_bytes();
  const int per_slab = static_cast<int>(PackedHostArena::kSlabBytes / bytes);
  // With 64 KiB regions a slab holds 16, so 33 regions fill two slabs and start a third.
  std::vector<Region> regions = take_n(*arena, 2 * per_slab + 1, bytes);
  ASSERT_EQ(arena->stats().slabs, 3u);
  for (Region& region : regions) std::memset(region.data(), 0x5c, region.size());
  regions.clear();
  EXPECT_EQ(arena->stats().regions, 0u);
  // A slab that empties is unmapped while another of its class has room; the last one remains.
  EXPECT_EQ(arena->stats().slabs, 1u);
  EXPECT_EQ(arena->stats().mapped_bytes, PackedHostArena::kSlabBytes);
  // Regions of whole pages are cleared by giving their pages back.
  std::vector<Region> again = take_n(*arena, per_slab, bytes);
  for (const Region& region : again) EXPECT_TRUE(all_zero(region));
  // The 16 regions fit the slab that was kept, so no new one is mapped.
  EXPECT_EQ(arena->stats().slabs, 1u);
}

TEST(PackedHostArenaTest, SizesOutsideTheArenaAreRefused) {
  std::shared_ptr<PackedHostArena> arena = PackedHostArena::create(100);
  // 100 is rounded up to the class of 128, so 128 is accepted and 129 is the first size refused.
  EXPECT_EQ(arena->max_region_bytes(), 128u);
  for (uint64_t bytes : {uint64_t{0}, uint64_t{129}}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(arena->take(bytes).status().code(), absl::StatusCode::kInvalidArgument);
  }
  EXPECT_TRUE(arena->take(128).ok());
  EXPECT_EQ(PackedHostArena::create(uint64_t{1} << 40)->max_region_bytes(),
            PackedHostArena::kSlabBytes);
}

}  // namespace
}  // namespace marrowgate::store::replica

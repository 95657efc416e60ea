/*
 * Pins down the offset translation of the remapped source and the exact ranges handed to the pump.
 * The source is read over a small in-memory string whose letters reveal which inner offset was
 * reached.
 */
#include "core/store/replica/collective/remapped_source.h"

#include <string>
#include <vector>

#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

// A failed read is recorded as a test failure and yields an empty string; a short one is cut to
// the bytes delivered.
std::string read(RemappedSource& s, uint64_t offset, uint64_t n) {
  std::string out(n, '\0');
  absl::StatusOr<uint64_t> got = s.read_at(offset, out.data(), n);
  EXPECT_TRUE(got.ok()) << got.status();
  out.resize(got.ok() ? *got : 0);
  return out;
}

TEST(RemappedSourceTest, ShowsTheInnerBytesInSegmentOrder) {
  std::string bytes;
  // The pattern repeats every 20 bytes, so inner offset 10 shows as 'a'.
  for (int i = 0; i < 10; ++i) bytes += "0123456789abcdefghij";
  loader::testing::BytesSource inner(bytes);
  // Given out of order: {100, 150) reads inner 10.., {0, 50) reads inner 0..
  RemappedSource s(&inner, {{100, 10, 150}, {0, 0, 50}});
  EXPECT_EQ(s.total_bytes(), 150u);
  EXPECT_EQ(read(s, 5, 3), "567");
  EXPECT_EQ(read(s, 100, 4), "abcd");
  // A read runs to its segment's end at most: 40 + 20 ends short at 50.
  std::string buf(20, '\0');
  EXPECT_EQ(*s.read_at(40, buf.data(), 20), 10u);
  // Offset 60 lies in the hole between 50 and 100, whereas 150 is the end and counts as a
  // successful empty read.
  EXPECT_EQ(s.read_at(60, buf.data(), 4).status().message(), "RemappedSource: offset not mapped");
  EXPECT_EQ(*s.read_at(150, buf.data(), 4), 0u);
  EXPECT_EQ(*s.read_at(5, buf.data(), 0), 0u);
  // The sequential cursor moves by what was delivered.
  EXPECT_EQ(*s.read(buf.data(), 4), 4u);
  // The first read left the cursor at 4, so this one yields "45".
  EXPECT_EQ(*s.read(buf.data(), 2), 2u);
  EXPECT_EQ(buf.substr(0, 2), "45");

  RemappedSource empty(&inner, {});
  EXPECT_EQ(empty.total_bytes(), 0u);
  EXPECT_EQ(*empty.read_at(0, buf.data(), 4), 0u);
}

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<loader::ByteRange>& ranges) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const loader::ByteRange& r : ranges) out.emplace_back(r.offset, r.length);
  return out;
}

TEST(DirectPumpRangesTest, MergesTouchingRangesAndSplitsASingleOneFourWays) {
  using P = std::vector<std::pair<uint64_t, uint64_t>>;
  // Destinations 10..20 and 0..10 touch, forming one run of 20 bytes and hence four pieces of 5.
  EXPECT_EQ(pairs(build_direct_pump_ranges({{0, 10, 10}, {50, 0, 10}})),
            (P{{0, 5}, {5, 5}, {10, 5}, {15, 5}}));
  // Byte 10 is uncovered, so two ranges remain and neither is split.
  EXPECT_EQ(pairs(build_direct_pump_ranges({{0, 11, 9}, {50, 0, 10}})), (P{{0, 10}, {11, 9}}));
  EXPECT_EQ(pairs(build_direct_pump_ranges({{7, 3, 6}})), (P{{3, 2}, {5, 2}, {7, 1}, {8, 1}}));
  EXPECT_TRUE(build_direct_pump_ranges({{0, 0, 0}, {4, 8, 0}}).empty());
  // Three bytes fill only three pieces; the fourth would be empty.
  EXPECT_EQ(pairs(split_range_four_ways(9, 3)), (P{{9, 1}, {10, 1}, {11, 1}}));
  EXPECT_TRUE(split_range_four_ways(9, 0).empty());
}

}  // namespace
}  // namespace marrowgate::store::replica

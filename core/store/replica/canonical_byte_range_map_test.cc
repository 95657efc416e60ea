/*
 * Checks the index readers and map composition against segments worked out by hand. Tables of
 * small indexes cover accepted layouts and refusals, direct calls cover overlapping ranges, and
 * two composition tests cover splitting and refused inputs. One test also measures how often index
 * text is parsed and how much tree memory is held at once. Maps are compared segment by segment
 * after make_byte_range_map, so expected values show adjoining pieces already joined.
 */
#include "core/store/replica/canonical_byte_range_map.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/testing/document_budget_use.h"
#include "core/store/replica/replica.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using Kind = ByteRangeSegmentKind;

ByteRangeSegment data(uint64_t dst, uint64_t len, uint64_t src, uint32_t source = 0) {
  return ByteRangeSegment{Kind::kSource, dst, len, src, source};
}
// Source offset and index are 0, as in the pads the code under test builds, so whole segments can
// be compared.
ByteRangeSegment zeros(uint64_t dst, uint64_t len) {
  return ByteRangeSegment{Kind::kPad, dst, len, 0, 0};
}

TEST(CanonicalIndexMapTest, IdentityMapsCases) {
  struct Case {
    const char* name;
    std::string index;
    uint64_t total;
    std::vector<ByteRangeSegment> want;  // empty: expect an error
    const char* error;
  };
  // In gap_and_tail the tensor covers 4 to 8 of 10 bytes, leaving zeros on both sides. In
  // fraction_truncated 10.9 and 1.99 read as 10 and 1. In end_wraps and
  // negative_is_twos_complement the offset reads as 2^64 - 1, past the total of 20, so the bounds
  // check refuses it.
  const Case cases[] = {
      {"no_members", "{}", 100, {zeros(0, 100)}, nullptr},
      {"aliases_merge", R"({"a":[0,10],"b":[0,10]})", 10, {data(0, 10, 0)}, nullptr},
      {"gap_and_tail", R"({"a":[4,4]})", 10, {zeros(0, 4), data(4, 4, 4), zeros(8, 2)}, nullptr},
      {"ends_at_total", R"({"a":[0,10]})", 10, {data(0, 10, 0)}, nullptr},
      {"one_past_total", R"({"a":[0,11]})", 10, {}, "byte range map range out of bounds"},
      {"zero_size_anywhere", R"({"a":[500,0]})", 10, {zeros(0, 10)}, nullptr},
      {"string_member_skipped", R"({"a":"x","b":[1],"c":[0,2]})", 2, {data(0, 2, 0)}, nullptr},
      {"fraction_truncated", R"({"a":[10.9,1.99]})", 20, {zeros(0, 10), data(10, 1, 10), zeros(11, 9)},
       nullptr},
      {"negative_is_twos_complement", R"({"a":[-1,1]})", 20, {}, "byte range map range out of bounds"},
      {"end_wraps", R"({"a":[18446744073709551615,2]})", 20, {}, "byte range map range out of bounds"},
      {"item_not_a_number", R"({"a":["0",1]})", 20, {}, "index entry offset and size must be"},
      {"float_beyond_64_bits", R"({"a":[1e30,1]})", 20, {}, "index entry offset and size must be"},
      {"total_zero", R"({})", 0, {}, "total_size must be > 0"},
      {"not_object", "[1]", 4, {}, "canonical index JSON must be an object"},
      {"not_json", "{", 4, {}, "Failed to parse canonical index JSON: "},
      // Held to the document bounds before it is parsed, a member it would skip included.
      {"nested_too_deep",
       R"({"a":[0,2],"d":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 2, {},
       "canonical index JSON nests containers deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = byte_range_map_from_canonical_index(c.index, c.total);
    // The error pointer, not an empty want, selects the branch. The text is matched as a substring
    // because some messages carry further detail after the expected part.
    if (c.error != nullptr) {
      ASSERT_FALSE(map.ok());
      EXPECT_EQ(map.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_NE(map.status().message().find(c.error), std::string::npos) << map.status();
      continue;
    }
    ASSERT_TRUE(map.ok()) << map.status();
    EXPECT_EQ(map->total_bytes, c.total);
    EXPECT_EQ(map->segments, c.want);
  }
}

TEST(CanonicalIndexMapTest, OverlapsMustAgreeOnTheSource) {
  ByteRangeMap same{20, 1, {}};
  // Both ranges read 100 bytes ahead of their destination, so bytes 5 to 10 come from the same
  // place either way and the result is one run of 15 bytes.
  std::vector<MappedRange> agree = {{0, 10, 100}, {5, 10, 105}};
  ASSERT_TRUE(fill_byte_range_map(&same, agree).ok());
  ASSERT_EQ(*make_byte_range_map(same), (ByteRangeMap{20, 1, {data(0, 15, 100), zeros(15, 5)}}));

  ByteRangeMap differ{20, 1, {}};
  // Byte 5 would come from source 105 by the first range and from 0 by the second, so no single
  // map can satisfy both.
  std::vector<MappedRange> clash = {{0, 10, 100}, {5, 10, 0}};
  EXPECT_EQ(fill_byte_range_map(&differ, clash).message(),
            "overlapping byte ranges map to different source offsets");
  // The output pointer is checked before the ranges, so the clashing list does not affect which
  // message comes back.
  EXPECT_EQ(fill_byte_range_map(nullptr, clash).message(),
            "byte range map output must not be null");
}

TEST(CanonicalIndexMapTest, CanonicalFromSourceIndex) {
  // The source stores b before a: canonical 0 to 10 is read from 20, and 10 to 30 from 0. The
  // order of names in either text does not matter.
  auto map = byte_range_map_from_canonical_and_source_index(R"({"a":[0,10],"b":[10,20]})",
                                                            R"({"b":[0,20],"a":[20,10]})", 30);
  ASSERT_TRUE(map.ok()) << map.status();
  EXPECT_EQ(map->segments, (std::vector<ByteRangeSegment>{data(0, 10, 20), data(10, 20, 0)}));

  struct Case {
    const char* name;
    const char* canonical;
    const char* source;
    uint64_t total;
    const char* error;
  };
  // Several rows pin the order of checks as well as the refusal. both_empty passes the count and
  // name checks and fails only on the zero extent, and total_zero_first reports the total although
  // its canonical text is not JSON.
  const Case cases[] = {
      {"both_empty", "{}", "{}", 5, "source index total_size is zero"},
      {"counts", R"({"a":[0,1]})", "{}", 5, "canonical and source index tensor counts differ"},
      {"names", R"({"a":[0,1]})", R"({"b":[0,1]})", 5,
       "canonical/source index tensor name mismatch"},
      {"sizes", R"({"a":[0,1]})", R"({"a":[0,2]})", 5,
       "canonical/source index tensor size mismatch"},
      {"bad_entry", R"({"a":"x"})", R"({"a":[0,1]})", 5,
       "index entry must be array [offset,size,...]"},
      // The source extent wraps past 2^64 to 2: tensor a lies outside it.
      {"extent_wraps", R"({"a":[0,3],"b":[3,2]})", R"({"a":[18446744073709551615,3],"b":[0,2]})",
       5, "source index offsets out of bounds"},
      {"extent_wraps_to_zero", R"({"a":[0,2]})", R"({"a":[18446744073709551614,2]})", 5,
       "source index total_size is zero"},
      {"item_not_a_number", R"({"a":[0,1]})", R"({"a":[null,1]})", 5,
       "index entry offset and size must be"},
      {"empty_text", "", "{}", 5, "index_json must not be empty"},
      {"total_zero_first", "not json", "{}", 0, "total_size must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = byte_range_map_from_canonical_and_source_index(c.canonical, c.source, c.total);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(bad.status().message().find(c.error), std::string::npos) << bad.status();
  }
}

// The readers of an index's extents parse each text once, within the budget all parses share,
// one tree at a time, and read what they did before. Before, each text was walked to be bounded
// and parsed outside the budget.
TEST(CanonicalIndexMapTest, EachIndexIsParsedOnceWithinTheBudget) {
  // Tensor a ends at 10 and b covers 16 to 20, so the canonical layout has a 6 byte gap and an
  // extent of 20. The items after the first two are not used by the map builders.
  const std::string canonical =
      R"({"a":[0,10,[10],[1],"torch.uint8",0],"b":[16,4,[4],[1],"torch.uint8",0]})";
  // Same names, sizes and shape of document as the canonical text, with the tensors moved: a is
  // read from 4 and b from 14. The gap stays in the output, so three segments are expected again.
  const std::string source =
      R"({"a":[4,10,[10],[1],"torch.uint8",0],"b":[14,4,[4],[1],"torch.uint8",0]})";
  struct Reader {
    const char* name;
    std::function<absl::StatusOr<uint64_t>()> read;  // the extent or the segments read
    uint64_t want;
    uint64_t want_parses;
  };
  const Reader readers[] = {
      {"canonical_map",
       [&]() -> absl::StatusOr<uint64_t> {
         auto map = byte_range_map_from_canonical_index(canonical, 20);
         if (!map.ok()) return map.status();
         return map->segments.size();
       },
       3, 1},  // a, the gap before b, b
      {"canonical_and_source_map",
       [&]() -> absl::StatusOr<uint64_t> {
         auto map = byte_range_map_from_canonical_and_source_index(canonical, source, 20);
         if (!map.ok()) return map.status();
         return map->segments.size();
       },
       3, 2},
      {"replica_extent",
       [&]() -> absl::StatusOr<uint64_t> {
         return replica::canonical_extent(canonical).value_or(0);
       },
       20, 1},
  };
  // Tree size of one index. Used as the expected peak for every reader, including the one that
  // parses two texts: holding both trees together would exceed it.
  const uint64_t tree = common::testing::json_tree_bytes(canonical);
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    // A default StatusOr holds an error, so the check below fails if the reader was never run.
    absl::StatusOr<uint64_t> read;
    const common::testing::DocumentBudgetUse use =
        common::testing::document_budget_use([&] { read = r.read(); });
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, r.want);
    EXPECT_EQ(use.parses, r.want_parses);
    EXPECT_EQ(use.peak_tree_bytes, tree);
  }
}

// The first outer segment starts inside the inner map's first piece: 6 bytes come from source 1 at
// 104, 5 are zeros, and 1 comes from source 0 at 0. The outer zeros stay as they are, and
// canonical 25 is 10 bytes into the last piece, hence source offset 10.
TEST(ComposeByteRangeMapsTest, SplitsAtInnerBoundariesAndKeepsZeroFill) {
  // Inner: canonical [0,10) from source 1 @100, [10,15) zeros, [15,30) from source 0 @0.
  ByteRangeMap inner{30, 2, {data(0, 10, 100, 1), zeros(10, 5), data(15, 15, 0, 0)}};
  // Outer view: [0,12) from canonical 4.., then 3 zeros, then [15,20) from canonical 25..
  ByteRangeMap outer{20, 1, {data(0, 12, 4), zeros(12, 3), data(15, 5, 25)}};
  auto map = compose_byte_range_maps(outer, inner);
  ASSERT_TRUE(map.ok()) << map.status();
  EXPECT_EQ(map->num_sources, 2u);
  EXPECT_EQ(map->segments,
            (std::vector<ByteRangeSegment>{data(0, 6, 104, 1), zeros(6, 5), data(11, 1, 0, 0),
                                           zeros(12, 3), data(15, 5, 10, 0)}));
}

TEST(ComposeByteRangeMapsTest, RefusalsAndTheEmptyOuterMap) {
  // Covers 4 of its 10 bytes. It goes unnoticed beside an empty outer map and is refused at the
  // end of this test, where the outer map has bytes to read.
  ByteRangeMap broken{10, 1, {data(0, 4, 0)}};  // does not tile its space
  auto empty = compose_byte_range_maps(ByteRangeMap{}, broken);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->total_bytes, 0u);
  EXPECT_TRUE(empty->segments.empty());

  ByteRangeMap inner{10, 1, {data(0, 10, 0)}};
  // Four bytes from offset 8 would end at 12 in a space of 10; the largest start allowed for that
  // length is 6.
  ByteRangeMap beyond{4, 1, {data(0, 4, 8)}};
  EXPECT_EQ(compose_byte_range_maps(beyond, inner).status().message(),
            "outer map references canonical offsets beyond inner map total_bytes");
  // Offset plus length wraps to 2 here, which would look in range if the check added them.
  ByteRangeMap wraps{4, 1, {data(0, 4, UINT64_MAX - 1)}};
  EXPECT_FALSE(compose_byte_range_maps(wraps, inner).ok());
  EXPECT_EQ(compose_byte_range_maps(inner, ByteRangeMap{}).status().message(),
            "inner map total_bytes is zero");
  EXPECT_FALSE(compose_byte_range_maps(inner, broken).ok());
}

}  // namespace
}  // namespace marrowgate::store::loader

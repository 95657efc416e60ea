// The byte ranges of mapped loads: the residual of a lane map after the typed jobs, its read
// windows, where mapped bytes land in the target storages, the coalescing of copy pieces, and the
// lane map as the authority a job is checked against.
#include "core/store/replica/collective/mapped_segments.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using loader::ByteRangeMap;
using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;

// The arguments run destination, length, source: data(10, 20, 100) sends mapped bytes [10, 30) to
// bytes [100, 120) of source 0.
ByteRangeSegment data(uint64_t dst, uint64_t length, uint64_t src) {
  return {ByteRangeSegmentKind::kSource, dst, length, src, 0};
}

// A participant with only its lane map filled in. total_bytes becomes the largest segment end, so
// segments may come in any order; it is computed before they are moved into the map.
MappedTargetParticipant lanes(std::vector<ByteRangeSegment> segments) {
  MappedTargetParticipant p;
  p.byte_range_map.num_sources = 1;
  for (const ByteRangeSegment& s : segments) {
    p.byte_range_map.total_bytes = std::max(p.byte_range_map.total_bytes, s.dst_offset + s.length);
  }
  p.byte_range_map.segments = std::move(segments);
  return p;
}

// MappedCollectiveSegment declares no equality, so results are compared through this copy. The
// expected rows below follow its field order: participant, source, target, length.
struct Seg {
  int32_t participant;
  uint64_t source, target, length;
  friend bool operator==(const Seg&, const Seg&) = default;
};

std::vector<Seg> flat(const std::vector<MappedCollectiveSegment>& in) {
  std::vector<Seg> out;
  for (const MappedCollectiveSegment& s : in) {
    out.push_back({s.participant, s.source_offset, s.target_offset, s.length});
  }
  return out;
}

TEST(MappedCollectiveSegmentsTest, TheResidualIsEveryLaneByteOutsideTheCoveredRanges) {
  struct Case {
    const char* name;
    std::vector<MappedTargetParticipant> participants;
    std::vector<std::vector<ByteInterval>> covered;
    std::vector<Seg> want;
  };
  // Where [5, 15) is covered across two lanes, mapped [0, 5) stays with source 500 and mapped [15,
  // 30) with source 100 + 5 = 105; the row at 105 comes first because the order is by source, not
  // by target. In the last case participant 0 keeps mapped [8, 16) from source 64 + 8 = 72, which
  // overlaps participant 1's source bytes [60, 76). Both segments stay whole, since shared reads
  // are joined only in the read windows.
  const Case cases[] = {
      {"no_participants", {}, {}, {}},
      {"fully_covered", {lanes({data(0, 100, 1000)})}, {{{0, 100}}}, {}},
      // Two lanes, [0, 10) and [10, 30) with unrelated sources; [5, 15) covered.
      {"covered_range_spans_two_lanes",
       {lanes({data(0, 10, 500), data(10, 20, 100)})},
       {{{5, 15}}},
       {{0, 105, 15, 15}, {0, 500, 0, 5}}},
      {"covered_range_only_touching_removes_nothing",
       {lanes({data(10, 10, 0)})},
       {{{0, 10}, {20, 30}}},
       {{0, 0, 10, 10}}},
      {"participant_past_covered_has_none_covered",
       {lanes({data(0, 8, 0)}), lanes({data(0, 8, 4)})},
       {{{0, 8}}},
       {{1, 4, 0, 8}}},
      {"overlapping_needs_of_two_participants_sorted_by_source",
       {lanes({data(0, 16, 64)}), lanes({data(0, 16, 60)})},
       {{{0, 8}}, {}},
       {{1, 60, 0, 16}, {0, 72, 8, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<MappedCollectiveSegment>> got =
        build_mapped_collective_segments(c.participants, c.covered);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(flat(*got), c.want);
  }
}

TEST(MappedCollectiveSegmentsTest, LaneMapsTheByteRangePassCannotReadAreRefused) {
  // Each participant departs from an accepted map in one way: a second source, a pad segment, or a
  // segment with source_index 1. The statuses are compared with their messages, so a changed text
  // fails here too.
  MappedTargetParticipant two_sources = lanes({data(0, 8, 0)});
  two_sources.byte_range_map.num_sources = 2;
  MappedTargetParticipant padded = lanes({data(0, 8, 0), {ByteRangeSegmentKind::kPad, 8, 8, 0, 0}});
  MappedTargetParticipant other_source = lanes({{ByteRangeSegmentKind::kSource, 0, 8, 0, 1}});
  EXPECT_EQ(build_mapped_collective_segments({two_sources}, {}).status(),
            absl::InvalidArgumentError("mapped collective load requires mapping.num_sources == 1"));
  EXPECT_EQ(
      build_mapped_collective_segments({padded}, {}).status(),
      absl::InvalidArgumentError("mapped collective load requires data-only collective lane map"));
  EXPECT_EQ(build_mapped_collective_segments({other_source}, {}).status(),
            absl::InvalidArgumentError("mapped collective load requires source_index == 0"));
}

TEST(ReadWindowsTest, SegmentsJoinUnderTheGapAndAmplificationLimits) {
  auto seg = [](uint64_t source, uint64_t length) {
    return MappedCollectiveSegment{0, source, 0, length};
  };
  struct Case {
    const char* name;
    std::vector<MappedCollectiveSegment> segments;
    uint64_t gap, amplification;
    std::vector<std::vector<uint64_t>> windows;  // {begin, end, useful}
  };
  // Both limits must hold for a join. Segments [0, 10) and [12, 17) leave a hole of 2, well under
  // the gap of 64, yet the joined window spans 17 bytes for 15 useful ones: 17 > 15 * 1 splits it,
  // 17 <= 15 * 2 joins it. One byte apart at gap 0 splits even with amplification 8.
  const Case cases[] = {
      {"none", {}, 0, 0, {}},
      {"touching_join_at_gap_0", {seg(0, 10), seg(10, 5)}, 0, 1, {{0, 15, 15}}},
      {"one_byte_apart_split_at_gap_0", {seg(0, 10), seg(11, 5)}, 0, 8, {{0, 10, 10}, {11, 16, 5}}},
      {"a_hole_splits_at_amplification_1",
       {seg(0, 10), seg(12, 5)},
       64,
       1,
       {{0, 10, 10}, {12, 17, 5}}},
      {"amplification_0_counts_as_1", {seg(0, 10), seg(12, 5)}, 64, 0, {{0, 10, 10}, {12, 17, 5}}},
      {"a_hole_joins_under_amplification_2", {seg(0, 10), seg(12, 5)}, 64, 2, {{0, 17, 15}}},
      {"overlap_counted_once", {seg(0, 10), seg(5, 10)}, 0, 1, {{0, 15, 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint64_t>> got;
    for (const ReadWindow& w : build_read_windows(c.segments, c.gap, c.amplification)) {
      got.push_back({w.begin, w.end, w.useful_bytes});
    }
    EXPECT_EQ(got, c.windows);
  }
}

TEST(MapTargetLogicalRangeTest, RangesLandInTheStoragesThatHoldThem) {
  MappedTargetParticipant p;
  // Each entry reads as mapped start, size and device address, so the storages hold mapped [0,
  // 100) and [100, 150).
  p.layout = {{0, 100, 0x10000}, {100, 50, 0x20000}};
  struct Case {
    const char* name;
    uint64_t offset, length;
    std::vector<std::vector<uint64_t>> pieces;  // {device_ptr, length, range_offset}
    absl::StatusCode code;
  };
  // Bytes [90, 110) split at 100: ten bytes at 0x10000 + 90 = 0x1005A, then ten at 0x20000 with
  // range_offset 10. UINT64_MAX with length 1 overflows, while length 0 there gives no pieces;
  // [140, 160) fits 64 bits but passes the last storage end at 150.
  const Case cases[] = {
      {"inside_one", 10, 20, {{0x1000A, 20, 0}}, absl::StatusCode::kOk},
      {"crossing_two", 90, 20, {{0x1005A, 10, 0}, {0x20000, 10, 10}}, absl::StatusCode::kOk},
      {"ending_at_a_storage_end", 90, 10, {{0x1005A, 10, 0}}, absl::StatusCode::kOk},
      {"zero_length_near_the_top", UINT64_MAX, 0, {}, absl::StatusCode::kOk},
      {"overflowing", UINT64_MAX, 1, {}, absl::StatusCode::kOutOfRange},
      {"past_the_storages", 140, 20, {}, absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<TargetPiece>> got = map_target_logical_range(p, c.offset, c.length);
    ASSERT_EQ(got.status().code(), c.code) << got.status();
    if (!got.ok()) continue;
    std::vector<std::vector<uint64_t>> flat;
    for (const TargetPiece& t : *got) flat.push_back({t.device_ptr, t.length, t.range_offset});
    EXPECT_EQ(flat, c.pieces);
  }
  EXPECT_EQ(device_pointer_for(p, 90, 10), 0x1005Au);
  EXPECT_EQ(device_pointer_for(p, 90, 20), 0u);  // back to back in the map, two storages still
}

TEST(CopyPiecesTest, AdjacentPiecesCoalesceOnlyWhenBothEndsContinue) {
  std::vector<CopyPiece> list;
  append_copy_piece(list, {100, 1000, 10});
  append_copy_piece(list, {110, 1010, 5});  // continues both: merged
  append_copy_piece(list, {115, 2000, 5});  // continues the source only
  append_copy_piece(list, {0, 3000, 5});    // no source: dropped
  append_copy_piece(list, {200, 3000, 0});  // empty: dropped
  // The second piece starts at 100 + 10 and 1000 + 10, so the first grows to 15 bytes. The third
  // continues source 115, but its destination would have to be 1015, so it stays apart.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].bytes, 15u);
  EXPECT_EQ(list[1].dst, 2000u);
  // The first list is the root's and does not count, although it is the longest.
  EXPECT_EQ(max_peer_pieces({list, {}, {list[0]}}), 1u);
  EXPECT_EQ(max_peer_pieces({}), 0u);
}

TEST(RangeHelpersTest, OverlapCoverAndMeetOfMergedLists) {
  EXPECT_EQ(range_overlap_bytes({{0, 10}}, {{5, 20}}), 5u);
  // The shared bytes are [5, 10) and [20, 25).
  EXPECT_EQ(range_overlap_bytes({{0, 10}, {20, 30}}, {{5, 25}}), 10u);
  EXPECT_EQ(range_overlap_bytes({}, {{5, 25}}), 0u);
  EXPECT_TRUE(ranges_cover({{0, 10}, {12, 20}}, 12, 20));
  // Bytes 10 and 11 are in neither range.
  EXPECT_FALSE(ranges_cover({{0, 10}, {12, 20}}, 8, 14));
  EXPECT_TRUE(ranges_meet({{0, 10}}, 9, 14));
  EXPECT_FALSE(ranges_meet({{0, 10}}, 10, 14));
}

TEST(MapSendsRunTest, OnlyARunTheMapSendsWholeToTheSameSourceBytesIsConfirmed) {
  ByteRangeMap map;
  map.total_bytes = 30;
  map.num_sources = 1;
  // The last two segments continue each other in both mapped and source bytes, which makes this a
  // map that is not normalised.
  map.segments = {data(0, 10, 100), data(10, 10, 300), data(20, 10, 310)};
  EXPECT_TRUE(map_sends_run(map, 2, 102, 8));
  EXPECT_FALSE(map_sends_run(map, 2, 103, 8));  // other source bytes
  EXPECT_FALSE(map_sends_run(map, 2, 102, 9));  // runs into a segment of other sources
  // A map that is not normalised (two segments that continue each other) is never read as one
  // run: the answer is no, never a wrong yes.
  EXPECT_FALSE(map_sends_run(map, 15, 305, 10));
  // Run 0 takes mapped 10 from source 300 and run 1 mapped 20 from source 310, each inside one
  // segment. With a source step of 11, run 1 would need source 311, where the map has 310.
  EXPECT_TRUE(map_sends_runs(map, 10, 10, 300, 10, 10, 2));
  EXPECT_FALSE(map_sends_runs(map, 10, 10, 300, 11, 10, 2));
}

}  // namespace
}  // namespace marrowgate::store::replica

/*
 * Checks the byte range map functions against literal maps, comparing whole results and exact
 * failure messages. Small builders make the segments and maps, and message_of turns a status into
 * a string that is empty on success, so one expectation covers both outcomes. Table rows run under
 * SCOPED_TRACE, which puts the row's name into a failure. The tests share no state and can run in
 * any order. Since messages are matched in full, rewording one in the implementation means
 * changing it here too.
 */
#include "core/store/runtime/ingestion/facade/mapped_maps.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion::mapped_maps {
namespace {

using loader::ByteRangeSegmentKind;

// The source offset comes third and the source index last: d(0, 50, 1000, 1) fills destination
// bytes 0 to 49 from byte 1000 of source 1.
ByteRangeSegment d(uint64_t dst, uint64_t len, uint64_t src, uint32_t source = 0) {
  return {ByteRangeSegmentKind::kSource, dst, len, src, source};
}
// Pad reads no source, so src_offset is fixed at 0; the source index can still be set, as the row
// with index 7 does.
ByteRangeSegment p(uint64_t dst, uint64_t len, uint32_t source = 0) {
  return {ByteRangeSegmentKind::kPad, dst, len, 0, source};
}
// Builds the map unchecked, so a row can hold an invalid one.
ByteRangeMap m(uint64_t total, uint32_t sources, std::vector<ByteRangeSegment> segments) {
  return {total, sources, std::move(segments)};
}

// The message of a failure, "" for OK.
std::string message_of(const absl::Status& s) { return s.ok() ? "" : std::string(s.message()); }

TEST(MappedMapsTest, ValidationAndSortingFollowTheirStrictness) {
  struct Case {
    const char* name;
    ByteRangeMap map;
    bool data_only;
    const char* want;
  };
  // In the wrapping_length row 5 plus the largest uint64_t wraps to 4, so a plain test of dst +
  // length against 100 would accept it. The pad row names source 7 of 1 and still passes, since
  // the source index is checked for data segments alone.
  const Case cases[] = {
      {"gap_allowed", m(100, 1, {d(0, 10, 0), d(50, 10, 0)}), false, ""},
      {"unsorted", m(100, 1, {d(50, 10, 0), d(0, 10, 0)}), false,
       "byte range map contains overlapping or unsorted segments"},
      {"empty_space_no_sources", m(0, 0, {}), false, ""},
      {"pad_names_any_source", m(100, 1, {p(0, 10, 7)}), false, ""},
      {"pad_refused_data_only", m(100, 1, {p(0, 10)}), true,
       "byte range map requires data-only segments"},
      {"past_end", m(100, 1, {d(95, 10, 0)}), false, "byte range map segment exceeds total_bytes"},
      {"wrapping_length", m(100, 1, {d(5, std::numeric_limits<uint64_t>::max(), 0)}), false,
       "byte range map segment exceeds total_bytes"},
      {"source_out_of_range", m(100, 1, {d(0, 10, 0, 1)}), false,
       "byte range map segment source_index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(validate_byte_range_map(c.map, c.data_only)), c.want);
  }
  // The input is out of order and has a zero-length segment at offset 0, where a real one also
  // starts; the result must drop the empty one and put 0 before 30.
  absl::StatusOr<std::vector<ByteRangeSegment>> sorted =
      collect_sorted_segments(m(100, 1, {d(30, 10, 0), d(0, 0, 5), d(0, 10, 0)}), false);
  ASSERT_TRUE(sorted.ok()) << sorted.status();
  EXPECT_EQ(*sorted, (std::vector<ByteRangeSegment>{d(0, 10, 0), d(30, 10, 0)}));
  // Bytes 5 to 9 belong to both segments, which no sorting can repair.
  EXPECT_EQ(
      message_of(collect_sorted_segments(m(100, 1, {d(0, 10, 0), d(5, 10, 0)}), false).status()),
      "byte range map contains overlapping segments");
}

TEST(MappedMapsTest, CompositionReadsTheInnerSourcesAndCoalesces) {
  const ByteRangeMap inner = m(200, 2, {d(0, 50, 1000, 1), d(50, 150, 0, 0)});
  // Reading 100 bytes from inner offset 20 crosses the inner boundary at 50: 30 bytes come from
  // source 1 at 1000 + 20, the other 70 from the start of source 0. num_sources becomes the inner
  // map's 2.
  absl::StatusOr<ByteRangeMap> composed =
      compose_byte_range_maps(m(100, 1, {d(0, 100, 20)}), inner);
  ASSERT_TRUE(composed.ok()) << composed.status();
  EXPECT_EQ(*composed, m(100, 2, {d(0, 30, 1020, 1), d(30, 70, 0, 0)}));
  // Two contiguous outer pieces of one inner segment become one.
  composed = compose_byte_range_maps(m(100, 1, {d(0, 40, 60), d(40, 60, 100)}), inner);
  ASSERT_TRUE(composed.ok()) << composed.status();
  // Inner offset 60 lies 10 bytes into the second inner segment, hence source offset 10. The first
  // piece ends at source byte 50, where the second begins, so they join.
  EXPECT_EQ(*composed, m(100, 2, {d(0, 100, 10, 0)}));
  EXPECT_EQ(message_of(compose_byte_range_maps(m(100, 1, {d(0, 100, 150)}), inner).status()),
            "outer map references canonical offsets beyond inner map total_bytes");
  // The inner map leaves bytes 50 to 59 uncovered and is refused, although the outer segment reads
  // only bytes 0 to 9.
  EXPECT_EQ(message_of(compose_byte_range_maps(m(100, 1, {d(0, 10, 0)}),
                                               m(200, 1, {d(0, 50, 0), d(60, 140, 0)}))
                           .status()),
            "normalized byte range map contains destination gap or disorder");
  EXPECT_EQ(message_of(compose_byte_range_maps(m(100, 1, {d(0, 10, 0)}), m(0, 0, {})).status()),
            "inner map total_bytes is zero");
}

TEST(MappedMapsTest, FinalizationNeedsItsSourceLayoutMap) {
  EXPECT_EQ(message_of(finalize_runtime_source_map(m(10, 1, {d(0, 10, 0)}), false, std::nullopt,
                                                   false, true, nullptr)
                           .status()),
            "runtime source finalization requires source layout map");
  // Identity addressing replaces source 1 at offset 900 by source 0 at the segment's own
  // destination offset, 0; the pad segment and num_sources stay as they were.
  absl::StatusOr<ByteRangeMap> identity = finalize_runtime_source_map(
      m(10, 2, {d(0, 4, 900, 1), p(4, 6)}), true, std::nullopt, false, false, nullptr);
  ASSERT_TRUE(identity.ok()) << identity.status();
  EXPECT_EQ(*identity, m(10, 2, {d(0, 4, 0, 0), p(4, 6)}));
}

TEST(MappedMapsTest, MergePutsTheExecutorSegmentFirst) {
  absl::StatusOr<ByteRangeMap> merged =
      merge_byte_range_maps(m(100, 1, {d(0, 40, 0), d(60, 40, 40)}), m(100, 1, {p(40, 20)}));
  ASSERT_TRUE(merged.ok()) << merged.status();
  EXPECT_EQ(*merged, m(100, 1, {d(0, 40, 0), p(40, 20), d(60, 40, 40)}));
  // Overlaps are refused down to one byte; segments that only touch are not overlaps.
  struct Case {
    const char* name;
    ByteRangeMap typed;
    const char* want;
  };
  // The executor segment ends at 40: a typed segment from 39 shares one byte with it, one from 40
  // shares none.
  const Case cases[] = {
      {"same_start", m(100, 1, {p(0, 10)}), "merged byte range map contains overlapping segments"},
      {"last_byte_shared", m(100, 1, {p(39, 10)}),
       "merged byte range map contains overlapping segments"},
      {"touching", m(100, 1, {p(40, 10)}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(merge_byte_range_maps(m(100, 1, {d(0, 40, 0)}), c.typed).status()),
              c.want);
  }
}

TEST(MappedMapsTest, CollectiveSubtractionLeavesTheGenericSegments) {
  const ByteRangeMap data = m(200, 1, {d(0, 100, 1000), d(150, 50, 5000)});
  struct Case {
    const char* name;
    ByteRangeMap collective;
    std::vector<ByteRangeSegment> want;
    const char* error;
  };
  // middle_cut removes bytes 40 to 59, so the remainder from 60 must read from 1060. An empty
  // collective map is accepted with a total of 0, while other_total has a segment and fails on its
  // total.
  const Case cases[] = {
      {"empty_collective", m(0, 0, {}), data.segments, ""},
      {"middle_cut",
       m(200, 1, {d(40, 20, 1040)}),
       {d(0, 40, 1000), d(60, 40, 1060), d(150, 50, 5000)},
       ""},
      {"in_a_gap", m(200, 1, {d(110, 20, 0)}), data.segments, ""},
      {"wrong_source_offset",
       m(200, 1, {d(40, 20, 1041)}),
       {},
       "collective effective data map source offsets do not match executor data map"},
      {"wrong_source",
       m(200, 2, {d(40, 20, 1040, 1)}),
       {},
       "byte range map subtraction requires matching num_sources"},
      {"straddles",
       m(200, 1, {d(90, 70, 1090)}),
       {},
       "collective effective data map is not a subset of executor data map"},
      {"other_total",
       m(100, 1, {d(0, 10, 1000)}),
       {},
       "byte range map subtraction requires matching total_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ByteRangeMap> generic = subtract_collective_data_map(data, c.collective);
    EXPECT_EQ(message_of(generic.status()), c.error);
    if (generic.ok()) {
      EXPECT_EQ(generic->segments, c.want);
    }
  }
  // A collective segment of the right range but another source, and one after the last data
  // segment.
  const ByteRangeMap two = m(300, 2, {d(0, 100, 1000, 0), d(100, 100, 0, 1)});
  // Source offset 1010 is what the data segment implies for destination 10, so the source index is
  // the only difference; it shares the offset message.
  EXPECT_EQ(message_of(subtract_collective_data_map(two, m(300, 2, {d(10, 10, 1010, 1)})).status()),
            "collective effective data map source offsets do not match executor data map");
  // Byte 250 is inside the total of 300 but past the last data segment's end at 200. Unlike a
  // segment in a gap between data segments, this is an error.
  EXPECT_EQ(message_of(subtract_collective_data_map(two, m(300, 2, {d(250, 10, 0)})).status()),
            "collective effective data map extends beyond executor data map");
}

TEST(MappedMapsTest, PadSubtractionLeavesThePadNoFillWrites) {
  struct Case {
    const char* name;
    ByteRangeMap pad;
    ByteRangeMap typed;
    std::vector<ByteRangeSegment> want;
    const char* error;
  };
  // two_holes cuts 10 to 19 and 50 to 59 out of 100 bytes, leaving lengths 10, 30 and 40. The last
  // row subtracts nothing and still fails, because the totals 90 and 100 differ.
  const Case cases[] = {
      {"two_holes",
       m(100, 1, {p(0, 100)}),
       m(100, 1, {p(10, 10), p(50, 10)}),
       {p(0, 10), p(20, 30), p(60, 40)},
       ""},
      {"typed_in_gap",
       m(100, 1, {p(0, 10), p(50, 10)}),
       m(100, 1, {p(20, 10)}),
       {p(0, 10), p(50, 10)},
       ""},
      {"typed_after_last",
       m(100, 1, {p(0, 10)}),
       m(100, 1, {p(50, 10)}),
       {},
       "subtracted byte range map extends beyond destination coverage"},
      {"typed_starts_before",
       m(100, 1, {p(10, 10)}),
       m(100, 1, {p(5, 10)}),
       {},
       "subtracted byte range map is not a destination-range subset"},
      {"typed_ends_after",
       m(100, 1, {p(10, 10)}),
       m(100, 1, {p(15, 10)}),
       {},
       "subtracted byte range map crosses destination coverage boundaries"},
      {"short_fallback_map",
       m(90, 1, {p(0, 90)}),
       m(100, 1, {}),
       {},
       "byte range map subtraction requires matching total_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ByteRangeMap> left = subtract_destination_map(c.pad, c.typed);
    EXPECT_EQ(message_of(left.status()), c.error);
    if (left.ok()) {
      EXPECT_EQ(left->segments, c.want);
    }
  }
}

TEST(MappedMapsTest, PlannerDiagnosticsGiveTheSkipReasonAndTheAllowance) {
  materialization::SourceBoundPlanDiagnosticsRecord d;
  EXPECT_EQ(planner_skip_reason(d), "planner_not_collective_eligible");
  // a and b tie at 3; a wins by byte order although b is listed first.
  d.planner_reject_reason_buckets = {{"c", 1}, {"b", 3}, {"a", 3}};
  EXPECT_EQ(planner_skip_reason(d), "planner_a");
  // The reject buckets are still set, so this shows that the plan kind takes precedence over them.
  d.execution_plan_kind = "pure_collective";
  EXPECT_EQ(planner_skip_reason(d), "");

  // Admitted 30 exceeds candidate 10, so that difference counts as 0 and 5 + 7 = 12 remains. With
  // 4 admitted below, it is 6 + 5 + 7 = 18.
  d.planned_collective_candidate_bytes = 10;
  d.planned_collective_admitted_bytes = 30;
  d.planned_non_admitted_typed_bytes = 5;
  d.planned_generic_residual_bytes = 7;
  EXPECT_EQ(planned_residual_allowance(d), 12u);
  d.planned_collective_admitted_bytes = 4;
  EXPECT_EQ(planned_residual_allowance(d), 18u);
  // 6 + 5 plus the largest uint64_t would wrap to 10; the sum must stop at the maximum.
  d.planned_generic_residual_bytes = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(planned_residual_allowance(d), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion::mapped_maps

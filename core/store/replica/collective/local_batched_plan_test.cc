#include "core/store/replica/collective/local_batched_plan.h"

#include <array>
#include <string>
#include <vector>

#include "core/store/replica/collective/tensor_jobs.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using testing::part;
using testing::whole;
using testing::work_of;

LocalBatchedPlan plan_of(std::vector<TypedWorkItem> items) {
  CollectiveParticipant p;
  p.work = work_of(std::move(items));
  absl::StatusOr<std::vector<CollectiveTensorJob>> jobs = build_collective_tensor_jobs({p});
  EXPECT_TRUE(jobs.ok()) << jobs.status();
  return plan_local_batched_load(jobs.ok() ? *jobs : std::vector<CollectiveTensorJob>{});
}

TEST(LocalBatchedPlanTest, RepeatedSourceRangesAreReadOnceAndCopiedOnTheDevice) {
  // "a" and "a2" read the same 64 source bytes into two places; "b" is read exactly where "a"
  // was put once already (an exact repeat adds nothing).
  TypedWorkItem a2 = whole("a2", 100, {16}, 4, 128);
  a2.fragments[0].source_spec.name = "a";
  const LocalBatchedPlan plan = plan_of({whole("a", 100, {16}, 4, 0), a2});
  ASSERT_EQ(plan.segments.size(), 1u);
  EXPECT_EQ(plan.segments[0].src_offset, 100u);
  ASSERT_EQ(plan.dedup_copies.size(), 1u);
  EXPECT_EQ(plan.dedup_copies[0].from_dst_offset, 0u);
  EXPECT_EQ(plan.dedup_copies[0].to_dst_offset, 128u);
  EXPECT_EQ(plan.counters.requested_source_bytes, 128u);
  EXPECT_EQ(plan.counters.unique_source_bytes, 64u);
  EXPECT_EQ(plan.counters.dedup_saving_bytes, 64u);
  EXPECT_EQ(plan.counters.dedup_copy_bytes, 64u);
  EXPECT_EQ(plan.counters.replicated_jobs, 2u);
  EXPECT_TRUE(plan.eligible);
}

TEST(LocalBatchedPlanTest, ContiguousRowsMergeIntoOneSegment) {
  // Rows 0..9 and 10..19 of two tensors that lie back to back in source and destination.
  const LocalBatchedPlan plan = plan_of({part("x", 0, {20, 4}, 1, 0, 0, 10, 0),
                                         part("y", 80, {20, 4}, 1, 0, 10, 20, 40)});
  ASSERT_EQ(plan.segments.size(), 2u);  // x's rows end at 40, y's start at 120
  const LocalBatchedPlan merged = plan_of({part("x", 0, {20, 4}, 1, 0, 0, 10, 0),
                                           part("y", 40, {20, 4}, 1, 0, 0, 10, 40)});
  ASSERT_EQ(merged.segments.size(), 1u);
  EXPECT_EQ(merged.segments[0].length, 80u);
  EXPECT_EQ(merged.counters.batch_count, 1u);
  EXPECT_EQ(merged.counters.dim0_jobs, 2u);
}

// Two segments become one only where both the source and the destination run on; each
// destination is where its own tensor goes, wherever the tensors before it were put.
TEST(LocalBatchedPlanTest, SegmentsMergeOnlyWhereSourceAndDestinationBothContinue) {
  using Segments = std::vector<std::array<uint64_t, 3>>;  // source, destination, length
  struct Case {
    const char* name;
    std::vector<TypedWorkItem> items;
    Segments want;
  };
  const Case cases[] = {
      {"both_continue_away_from_zero",
       {whole("p", 0, {16}, 1, 64), whole("q", 16, {16}, 1, 80)},
       {{0, 64, 32}}},
      // Back to back in the file, in the opposite order in the destination, of three sizes.
      {"destinations_reversed",
       {whole("a", 0, {32}, 1, 96), whole("b", 32, {64}, 1, 32), whole("c", 96, {32}, 1, 0)},
       {{0, 96, 32}, {32, 32, 64}, {96, 0, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalBatchedPlan plan = plan_of(c.items);
    Segments got;
    for (const DirectSegment& s : plan.segments) got.push_back({s.src_offset, s.dst_offset, s.length});
    EXPECT_EQ(got, c.want);
  }
}

TEST(LocalBatchedPlanTest, ColumnBandsGoToThePackLoaderAndEmptySlicesCountNothing) {
  TypedWorkItem empty = whole("e", 1000, {0}, 4, 64);
  const LocalBatchedPlan plan =
      plan_of({part("c", 0, {8, 6}, 2, 1, 2, 5, 0), part("d", 96, {4, 4}, 2, 1, 0, 2, 48), empty});
  EXPECT_TRUE(plan.eligible);
  EXPECT_TRUE(plan.segments.empty());
  EXPECT_EQ(plan.dim1_jobs.size(), 2u);
  EXPECT_EQ(plan.counters.batch_count, 2u);
  EXPECT_EQ(plan.counters.requested_source_bytes, 96u + 32u);
  EXPECT_EQ(plan.counters.peak_temporary_bytes, uint64_t{1} << 30);  // with any dim1 job
  EXPECT_EQ(plan.counters.replicated_jobs, 0u);

  const LocalBatchedPlan nothing = plan_of({empty});
  EXPECT_FALSE(nothing.eligible);
  EXPECT_EQ(nothing.reason, "no_supported_tensor_jobs");
  EXPECT_EQ(nothing.counters.requested_source_bytes, 0u);
}

// The summary refuses exactly what the load would refuse, so the planner keeps the generic road.
TEST(LocalBatchedSummaryTest, DeclinesAsTheLoadWould) {
  MaterializationStrategySettings on;
  MaterializationStrategySettings off;
  off.enable_local_batched_disk_load = false;
  TypedWorkItem concat = whole("k", 0, {8}, 1, 0);
  concat.kind = materialization::view::TypedWorkKind::kConcat;
  TypedWorkItem shifted = whole("s", 0, {8}, 1, 0);
  shifted.fragments[0].source_spec.storage_offset = 2;
  TypedWorkItem cube_band = part("q", 0, {2, 4, 4}, 1, 1, 0, 2, 0);  // dim1 of a 3-D tensor
  cube_band.copy_shape = materialization::view::CopyShape::kDim1Slice2d;
  TypedWorkItem wide_row = part("w", 0, {1, int64_t{1} << 29}, 4, 1, 0, 1, 0);  // a 2 GiB row
  struct Case {
    const char* name;
    TypedRepresentationWork work;
    const MaterializationStrategySettings* settings;
    bool eligible;
    const char* reason;
  };
  const Case cases[] = {
      {"switch_off", work_of({whole("a", 0, {8}, 1, 0)}), &off, false, "strategy_disabled"},
      {"concat_item", work_of({whole("a", 0, {8}, 1, 0), concat}), &on, false,
       "unsupported_tensor_jobs"},
      {"storage_offset", work_of({shifted}), &on, false, "unsupported_tensor_jobs"},
      {"dim1_of_3d_tensor", work_of({cube_band}), &on, false, "unsupported_dim1_executor"},
      {"dim1_row_beyond_the_pack", work_of({wide_row}), &on, false, "unsupported_dim1_executor"},
      {"nothing_to_load", work_of({whole("e", 0, {0}, 1, 0)}), &on, false,
       "no_supported_tensor_jobs"},
      {"eligible", work_of({whole("a", 0, {8}, 1, 0)}), &on, true, "eligible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<LocalBatchedSummary> s = summarize_local_batched_load(c.work, *c.settings);
    ASSERT_TRUE(s.ok()) << s.status();
    EXPECT_EQ(s->eligible, c.eligible);
    EXPECT_EQ(s->reason, c.reason);
  }
  // Other job-building errors are the call's.
  TypedWorkItem bad_rows = part("r", 0, {4, 4}, 1, 0, 0, 2, 0);
  bad_rows.fragments[0].source_range.axes[0].end = 9;
  EXPECT_EQ(summarize_local_batched_load(work_of({bad_rows}), on).status().code(),
            absl::StatusCode::kInvalidArgument);
  // The counters of an eligible load are its plan's: no dim1 job, no temporary bytes.
  absl::StatusOr<LocalBatchedSummary> s =
      summarize_local_batched_load(work_of({whole("a", 0, {8}, 1, 0)}), on);
  EXPECT_EQ(s->counters.peak_temporary_bytes, 0u);
  EXPECT_EQ(s->counters.unique_source_bytes, 8u);
}

}  // namespace
}  // namespace marrowgate::store::replica

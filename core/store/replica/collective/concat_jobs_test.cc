// The concat job planner: which concatenation and expert-row candidates become jobs, with which
// block geometry, rows and destinations, and which are left to the byte-range pass: those whose
// geometry or rows do not fit, and those the lane map does not send to exactly the rows a job
// would read.
#include "core/store/replica/collective/concat_jobs.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/store/replica/collective/testing/mapped_fixtures.h"
#include "core/store/replica/collective/testing/mapped_scenarios.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using materialization::view::CopyShape;
using materialization::view::TensorSpec;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using materialization::view::WorkFragment;
using testing::sel;
using testing::tensor;

constexpr uint64_t kA = 0, kB = 512;  // the two sources' offsets in the artifact

// The [4, 64] + [4, 32] concatenation along dim 1 into "cat" at mapped offset `at`, source rows
// starting at `row` (rows [row, row + 4) of sources of `rows` rows).
TypedWorkItem cat(uint64_t at, int64_t row = 0, int64_t rows = 4) {
  return testing::side_by_side(tensor("cat", {4, 96}, 2, at), tensor("a", {rows, 64}, 2, kA),
                               tensor("b", {rows, 32}, 2, kB), row);
}

// The lane map "cat" at `at` needs: each row its row of a, then its row of b.
loader::ByteRangeMap cat_map(uint64_t at, int64_t row = 0) {
  std::vector<uint64_t> mapping(at + 768, 0);
  for (uint64_t i = 0; i < at; ++i) mapping[i] = 100000 + i;
  for (uint64_t r = 0; r < 4; ++r) {
    const uint64_t src_row = r + static_cast<uint64_t>(row);
    for (uint64_t k = 0; k < 128; ++k) mapping[at + r * 192 + k] = kA + src_row * 128 + k;
    for (uint64_t k = 0; k < 64; ++k) mapping[at + r * 192 + 128 + k] = kB + src_row * 64 + k;
  }
  return testing::map_of(mapping);
}

MappedTargetParticipant member(int32_t rank, std::vector<TypedWorkItem> items,
                               loader::ByteRangeMap map, std::vector<TargetLayoutEntry> layout) {
  MappedTargetParticipant p;
  p.rank = rank;
  p.device_id = rank;
  p.work = testing::work_of(std::move(items));
  p.byte_range_map = std::move(map);
  p.layout = std::move(layout);
  return p;
}

const std::vector<TargetLayoutEntry> kOneStorage = {{0, 1 << 20, 0x100000}};

TEST(MappedConcatJobsTest, AConcatenationAlongDim1BecomesOneJobOfRowBlocks) {
  absl::StatusOr<MappedConcatJobPlan> plan =
      build_mapped_concat_jobs({member(0, {cat(64)}, cat_map(64), kOneStorage)}, {});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->jobs.size(), 1u);
  const MappedConcatJob& job = plan->jobs[0];
  ASSERT_EQ(job.fragments.size(), 2u);
  const ConcatFragment& f0 = job.fragments[0];
  const ConcatFragment& f1 = job.fragments[1];
  EXPECT_EQ(f0.src_block_bytes, 128u);
  EXPECT_EQ(f0.dst_block_offset_bytes, 0u);
  EXPECT_EQ(f0.dst_block_stride_bytes, 192u);
  EXPECT_EQ(f0.rank_src_start, std::vector<int64_t>{0});
  EXPECT_EQ(f0.rank_src_end, std::vector<int64_t>{4});
  EXPECT_EQ(f1.src_block_bytes, 64u);
  EXPECT_EQ(f1.dst_block_offset_bytes, 128u);
  EXPECT_EQ(f1.rank_dst_offset, std::vector<uint64_t>{64 + 128});
  EXPECT_EQ(f1.rank_dst_ptr, std::vector<uint64_t>{0x100000 + 64 + 128});
  EXPECT_EQ(plan->handled_source_bytes, 768u);
  EXPECT_EQ(plan->handled_root_dst_bytes, 768u);
  EXPECT_EQ(plan->handled_ranges[0], (std::vector<ByteInterval>{{64, 64 + 768}}));
}

// A concatenation whose fragments fill only part of its destination (the map fills the rest from
// elsewhere): the job counts its whole destination tensor, but hands over as handled only the
// blocks it writes, so the byte-range pass still loads the rest.
TEST(MappedConcatJobsTest, AJobCountsItsWholeDestinationButHandlesOnlyItsBlocks) {
  TypedWorkItem w = cat(0);
  w.fragments.pop_back();  // rows of "b" are left to the byte-range pass
  absl::StatusOr<MappedConcatJobPlan> plan =
      build_mapped_concat_jobs({member(0, {w}, cat_map(0), kOneStorage)}, {});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->jobs.size(), 1u);
  EXPECT_EQ(plan->handled_source_bytes, 512u);
  EXPECT_EQ(plan->handled_root_dst_bytes, 768u);
  EXPECT_EQ(plan->jobs[0].root_dst_bytes, 768u);
  EXPECT_EQ(plan->handled_ranges[0],
            (std::vector<ByteInterval>{{0, 128}, {192, 320}, {384, 512}, {576, 704}}));
}

TEST(MappedConcatJobsTest, CandidatesThatDoNotFitAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(TypedWorkItem&, loader::ByteRangeMap&, MaterializationStrategySettings&)>
        change;
    bool planned;
  };
  const Case cases[] = {
      {"as_given", [](auto&, auto&, auto&) {}, true},
      {"prefix_count_0", [](auto& w, auto&, auto&) { w.fragments[0].repeat_count = 0; }, false},
      // The job moves every fragment as the first fragment's count of blocks.
      {"a_fragment_of_another_block_count",
       [](auto& w, auto&, auto&) { w.fragments[1].repeat_count = 2; }, false},
      {"multirange_jobs_off",
       [](auto&, auto&, auto& s) { s.enable_mapped_multirange_concat_jobs = false; }, false},
      {"stride_below_a_block", [](auto& w, auto&, auto&) { w.fragments[0].dst_period_bytes = 127; },
       false},
      {"source_range_on_dim1",
       [](auto& w, auto&, auto&) {
         w.fragments[0].source_range = sel({{1, 0, 1}});
       },
       false},
      {"two_source_ranges",
       [](auto& w, auto&, auto&) {
         w.fragments[0].source_range = sel({{0, 0, 1}, {1, 0, 64}});
       },
       false},
      {"scalar_source_range",
       [](auto& w, auto&, auto&) {
         w.fragments[0].source_range = sel();
         w.fragments[0].source_range.selects_scalar = true;
       },
       false},
      {"block_past_the_destination",
       [](auto& w, auto&, auto&) { w.fragments[1].dst_byte_offset = 160; }, false},
      {"rows_past_the_source",
       [](auto& w, auto&, auto&) {
         for (auto& f : w.fragments) f.source_range = sel({{0, 1, 2}});
       },
       false},
      {"a_map_hole_in_the_destination",
       [](auto&, auto& map, auto&) { map.segments[1].kind = loader::ByteRangeSegmentKind::kPad; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypedWorkItem w = cat(0);
    loader::ByteRangeMap map = cat_map(0);
    MaterializationStrategySettings settings;
    c.change(w, map, settings);
    absl::StatusOr<MappedConcatJobPlan> plan =
        build_mapped_concat_jobs({member(0, {w}, map, kOneStorage)}, settings);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_EQ(plan->jobs.size(), c.planned ? 1u : 0u);
    if (!c.planned) {
      EXPECT_TRUE(plan->handled_ranges[0].empty());
    }
  }
}

TEST(MappedConcatJobsTest, BlocksAcrossStoragesArePlacedPieceByPiece) {
  // Storages of 100 and 700 bytes: row 0 of "cat" crosses the boundary at 100.
  const std::vector<TargetLayoutEntry> two = {{0, 100, 0x100000}, {100, 700, 0x200000}};
  absl::StatusOr<MappedConcatJobPlan> plan =
      build_mapped_concat_jobs({member(0, {cat(0)}, cat_map(0), two)}, {});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->jobs.size(), 1u);
  const ConcatFragment& f0 = plan->jobs[0].fragments[0];
  EXPECT_EQ(f0.rank_dst_ptr[0], 0u);
  ASSERT_EQ(f0.rank_block_spans[0].size(), 4u);
  ASSERT_EQ(f0.rank_block_spans[0][0].size(), 2u);
  EXPECT_EQ(f0.rank_block_spans[0][0][1].device_ptr, 0x200000u);
  EXPECT_EQ(f0.rank_block_spans[0][0][1].block_offset, 100u);
  // Storages that end before the tensor does: skipped.
  const std::vector<TargetLayoutEntry> short_one = {{0, 700, 0x100000}};
  plan = build_mapped_concat_jobs({member(0, {cat(0)}, cat_map(0), short_one)}, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->jobs.empty());
}

TEST(MappedConcatJobsTest, ParticipantsMayReadOtherRowsButOnlyOnWholeBlocks) {
  // Sources of 8 rows. Rank 1 reads rows [4, 8): four blocks further, a whole number of blocks.
  auto plan_of = [](int64_t row) {
    return build_mapped_concat_jobs({member(0, {cat(0, 0, 8)}, cat_map(0), kOneStorage),
                                     member(1, {cat(0, row, 8)}, cat_map(0, row), kOneStorage)},
                                    {});
  };
  absl::StatusOr<MappedConcatJobPlan> plan = plan_of(4);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->jobs.size(), 1u);
  EXPECT_EQ(plan->jobs[0].fragments[0].rank_src_start, (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(plan->jobs[0].fragments[0].rank_src_end, (std::vector<int64_t>{4, 8}));
  // A rank whose map says other rows than its work: skipped for every rank.
  absl::StatusOr<MappedConcatJobPlan> lying =
      build_mapped_concat_jobs({member(0, {cat(0, 0, 8)}, cat_map(0), kOneStorage),
                                member(1, {cat(0, 4, 8)}, cat_map(0, 3), kOneStorage)},
                               {});
  ASSERT_TRUE(lying.ok());
  EXPECT_TRUE(lying->jobs.empty());
  // A rank whose blocks are two rows each: the job would cut its rows by rank 0's one-row
  // blocks.
  TypedWorkItem two_row_blocks = cat(0, 4, 8);
  for (WorkFragment& f : two_row_blocks.fragments) f.source_range = sel({{0, 4, 6}});
  absl::StatusOr<MappedConcatJobPlan> other_rows =
      build_mapped_concat_jobs({member(0, {cat(0, 0, 8)}, cat_map(0), kOneStorage),
                                member(1, {two_row_blocks}, cat_map(0, 4), kOneStorage)},
                               {});
  ASSERT_TRUE(other_rows.ok());
  EXPECT_TRUE(other_rows->jobs.empty());
  // A participant missing the item: skipped.
  absl::StatusOr<MappedConcatJobPlan> missing = build_mapped_concat_jobs(
      {member(0, {cat(0)}, cat_map(0), kOneStorage), member(1, {}, cat_map(0), kOneStorage)}, {});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->jobs.empty());
}

TEST(MappedConcatJobsTest, RowStartsThatDifferByPartOfABlockAreSkipped) {
  // Blocks of two rows: a period concatenation of "p" (2 rows) and "q" (1 row).
  auto item = [](int64_t p_row) {
    TypedWorkItem w;
    w.kind = TypedWorkKind::kConcat;
    w.dst_name = "rows";
    w.dst_spec = tensor("rows", {6, 16}, 1, 0);
    WorkFragment p;
    p.source_spec = tensor("p", {8, 16}, 1, 0);
    p.source_range = sel({{0, p_row, p_row + 2}});
    p.repeat_count = 2;
    p.dst_byte_offset = 0;
    p.dst_period_bytes = 48;
    p.block_bytes = 32;
    WorkFragment q;
    q.source_spec = tensor("q", {4, 16}, 1, 128);
    q.source_range = sel({{0, 0, 1}});
    q.repeat_count = 2;
    q.dst_byte_offset = 32;
    q.dst_period_bytes = 48;
    q.block_bytes = 16;
    w.fragments = {p, q};
    return w;
  };
  auto map_for = [](int64_t p_row) {
    std::vector<uint64_t> mapping(96);
    for (uint64_t i = 0; i < 2; ++i) {
      for (uint64_t k = 0; k < 32; ++k) mapping[i * 48 + k] = (p_row + 2 * i) * 16 + k;
      for (uint64_t k = 0; k < 16; ++k) mapping[i * 48 + 32 + k] = 128 + i * 16 + k;
    }
    return testing::map_of(mapping);
  };
  for (const auto& [row, planned] : {std::pair{2, true}, std::pair{1, false}}) {
    SCOPED_TRACE(row);
    absl::StatusOr<MappedConcatJobPlan> plan =
        build_mapped_concat_jobs({member(0, {item(0)}, map_for(0), kOneStorage),
                                  member(1, {item(row)}, map_for(row), kOneStorage)},
                                 {});
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->jobs.size(), planned ? 1u : 0u);
  }
}

// Row `row` of source "e" ([rows, 4096], 2-byte elements) into row `row` of "out" ([8, 4096]),
// columns [0, 4096) on `column_dim`.
TypedWorkItem expert_row(int64_t row, int32_t column_dim = 1,
                         std::vector<int64_t> dst_shape = {8, 4096}) {
  TypedWorkItem w;
  w.kind = TypedWorkKind::kRowSliceToBlock;
  w.copy_shape = CopyShape::kUnclassified;
  w.dst_name = "out";
  w.dst_spec = tensor("out", dst_shape, 2, 0);
  WorkFragment f;
  f.source_spec = tensor("e", {64, 4096}, 2, 0);
  f.source_range = sel({{0, row, row + 1}});
  f.destination_range = sel({{0, row, row + 1}, {column_dim, 0, 4096}});
  w.fragments = {f};
  return w;
}

loader::ByteRangeMap identity_map(uint64_t n) {
  std::vector<uint64_t> mapping(n);
  for (uint64_t i = 0; i < n; ++i) mapping[i] = i;
  return testing::map_of(mapping);
}

TEST(MappedExpertJobsTest, RowsOfOneSourceBecomeOneJobInRowOrder) {
  std::vector<TypedWorkItem> items;
  for (int64_t row : {3, 1, 2, 0, 7, 5, 6, 4}) items.push_back(expert_row(row));
  const loader::ByteRangeMap map = identity_map(8 * 8192);
  absl::StatusOr<MappedConcatJobPlan> plan = build_mapped_concat_jobs(
      {member(0, items, map, kOneStorage), member(1, items, map, kOneStorage)}, {});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->jobs.size(), 1u);
  EXPECT_EQ(plan->jobs[0].name, "out::e::expert_dim0_concat");
  EXPECT_EQ(plan->jobs[0].fragments[0].prefix_count, 8u);
  EXPECT_EQ(plan->jobs[0].fragments[0].src_block_bytes, 8192u);
  EXPECT_EQ(plan->jobs[0].fragments[0].dst_block_stride_bytes, 8192u);
  EXPECT_EQ(plan->handled_root_dst_bytes, 65536u);

  std::vector<TypedWorkItem> gap = {expert_row(0), expert_row(1), expert_row(3)};
  plan = build_mapped_concat_jobs({member(0, gap, map, kOneStorage)}, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->jobs.empty());

  std::vector<TypedWorkItem> dim2;
  for (int64_t row = 0; row < 2; ++row) dim2.push_back(expert_row(row, 2, {8, 1, 4096}));
  plan = build_mapped_concat_jobs({member(0, dim2, map, kOneStorage)}, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->jobs.empty());

  // Rows that the map does send, but placed outside the destination tensor: columns past the
  // row's end (into the next row), and rows past the tensor's last (into the next tensor).
  std::vector<TypedWorkItem> past_the_row;
  for (int64_t row = 0; row < 7; ++row) {
    past_the_row.push_back(expert_row(row));
    past_the_row.back().fragments[0].destination_range = sel({{0, row, row + 1}, {1, 4096, 8192}});
  }
  std::vector<uint64_t> shifted(8 * 8192);
  for (uint64_t i = 0; i < shifted.size(); ++i) shifted[i] = i < 8192 ? 900000 + i : i - 8192;
  plan = build_mapped_concat_jobs(
      {member(0, past_the_row, testing::map_of(shifted), kOneStorage)}, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->jobs.empty());
  std::vector<TypedWorkItem> past_the_tensor;
  for (int64_t row = 0; row < 8; ++row) past_the_tensor.push_back(expert_row(row, 1, {4, 4096}));
  plan = build_mapped_concat_jobs({member(0, past_the_tensor, map, kOneStorage)}, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->jobs.empty());

  std::vector<TypedWorkItem> zero_dim = {expert_row(0, 1, {8, 4, 0, 16})};
  zero_dim[0].fragments[0].destination_range = sel({{0, 0, 1}, {1, 0, 4}});
  EXPECT_EQ(build_mapped_concat_jobs({member(0, zero_dim, map, kOneStorage)}, {}).status(),
            absl::InvalidArgumentError("tensor shape must be positive"));
}

TEST(ConcatGeometryTest, RowBytesAndBlockSpans) {
  EXPECT_EQ(*contiguous_dim0_slice_bytes({4, 3, 2}, 2, 1, 3), 24u);
  EXPECT_EQ(*contiguous_dim0_slice_bytes({7}, 2, 2, 5), 6u);
  EXPECT_EQ(*contiguous_dim0_slice_bytes({}, 4, 0, 9), 4u);
  EXPECT_TRUE(absl::IsInvalidArgument(contiguous_dim0_slice_bytes({7}, 2, 3, 3).status()));
  // Past 64 bits it is an error, never a wrapped size.
  EXPECT_TRUE(absl::IsOutOfRange(
      contiguous_dim0_slice_bytes({2, int64_t{1} << 40, int64_t{1} << 30}, 2, 0, 2).status()));

  MappedTargetParticipant p;
  p.layout = {{0, 100, 0x1000}, {100, 50, 0x9000}};
  absl::StatusOr<std::vector<std::vector<ConcatBlockSpan>>> spans =
      concat_block_target_spans(p, 90, 20, 40, 1);
  ASSERT_TRUE(spans.ok());
  ASSERT_EQ((*spans)[0].size(), 2u);
  EXPECT_EQ((*spans)[0][0].device_ptr, 0x1000u + 90);
  EXPECT_EQ((*spans)[0][1].block_offset, 10u);
  EXPECT_EQ((*spans)[0][1].device_ptr, 0x9000u);
  EXPECT_TRUE(concat_block_target_spans(p, 130, 20, 0, 1).ok());  // ends at the last storage's end
  EXPECT_EQ(
      concat_block_target_spans(p, 131, 20, 0, 1).status(),
      absl::FailedPreconditionError("concat block target span extends beyond storage coverage"));
  EXPECT_TRUE(concat_block_target_spans(p, 0, 20, 40, 0)->empty());
}

}  // namespace
}  // namespace marrowgate::store::replica

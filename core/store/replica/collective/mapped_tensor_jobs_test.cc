/*
 * Checks which tensors the planner turns into jobs and how it orders work items. The helpers pair
 * typed work items with a hand-written lane map, so a test can make the two agree or differ in one
 * detail. A tensor that qualifies must show up in the jobs, the covered ranges and the byte
 * counts; one that does not must leave an OK status, no job and an empty covered list.
 */
#include "core/store/replica/collective/mapped_tensor_jobs.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;
using materialization::view::TypedWorkItem;
using testing::part;
using testing::whole;
using testing::work_of;

// Mapped bytes [dst, dst + length) filled from source byte src; a pad ignores src.
struct Run {
  uint64_t dst, length, src;
  bool pad = false;
};

// Segments are kept as given, neither sorted nor merged, so a test controls exactly what the
// planner sees.
loader::ByteRangeMap map_of(std::vector<Run> runs) {
  loader::ByteRangeMap map;
  map.num_sources = 1;
  for (const Run& r : runs) {
    ByteRangeSegment s;
    s.kind = r.pad ? ByteRangeSegmentKind::kPad : ByteRangeSegmentKind::kSource;
    s.dst_offset = r.dst;
    s.length = r.length;
    s.src_offset = r.pad ? 0 : r.src;
    map.segments.push_back(s);
    map.total_bytes = std::max(map.total_bytes, r.dst + r.length);
  }
  return map;
}

// The rank serves as device id too. The default layout is one storage of 1 MiB at 0x100000, so
// mapped byte 0 has that address in each member that passes no layout of its own.
MappedTargetParticipant member(int32_t rank, std::vector<TypedWorkItem> items,
                               loader::ByteRangeMap map,
                               std::vector<TargetLayoutEntry> layout = {{0, 1 << 20, 0x100000}}) {
  MappedTargetParticipant p;
  p.artifact_id = "art";
  p.rank = rank;
  p.device_id = rank;
  p.work = work_of(std::move(items));
  p.byte_range_map = std::move(map);
  p.layout = std::move(layout);
  return p;
}

// Rows 512..1023 of a 1024x4 tensor at source byte 1000, into mapped bytes [0, 2048).
TypedWorkItem rows_item() { return part("w", 1000, {1024, 4}, 1, 0, 512, 1024, 0); }
// The 512 rows of 4 bytes before the slice put its start at source 3048.
loader::ByteRangeMap rows_map() { return map_of({{0, 2048, 1000 + 512 * 4}}); }

TEST(MappedTensorJobsTest, ATensorEveryMemberAsksAlikeBecomesOneJob) {
  absl::StatusOr<MappedTensorJobPlan> plan = plan_mapped_tensor_jobs(
      {member(0, {rows_item()}, rows_map()), member(1, {rows_item()}, rows_map())});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->jobs.size(), 1u);
  const MappedTensorJob& job = plan->jobs[0];
  EXPECT_EQ(job.job.kind, TensorJobKind::kDim0);
  for (const ParticipantSlice& s : job.job.slices) {
    EXPECT_EQ(s.axis_start, 512u);
    EXPECT_EQ(s.axis_count, 512u);
    EXPECT_EQ(s.dst_offset, 0u);
  }
  EXPECT_EQ(job.destinations[1].device_ptr, 0x100000u);
  EXPECT_EQ(job.destinations[1].device_id, 1);
  EXPECT_EQ(plan->covered[1], (std::vector<ByteInterval>{{0, 2048}}));
  // The whole tensor, 1024 * 4 bytes, counts once although two members receive it; the root's
  // slice is 512 * 4.
  EXPECT_EQ(plan->tensor_job_source_bytes, 4096u);
  EXPECT_EQ(plan->tensor_job_root_dst_bytes, 2048u);
}

// Whatever is not planned stays with the byte-range pass; planning itself never fails for it.
TEST(MappedTensorJobsTest, TensorsThatDoNotQualifyStayWithTheByteRangePass) {
  TypedWorkItem other_rows = part("w", 1000, {1024, 4}, 1, 0, 0, 512, 0);
  TypedWorkItem cube = part("q", 0, {4, 4, 4}, 1, 1, 0, 2, 0);
  // The partition is forced to dim1, which the planner accepts only for two-dimensional tensors.
  cube.copy_shape = materialization::view::CopyShape::kDim1Slice2d;
  struct Case {
    const char* name;
    std::vector<MappedTargetParticipant> members;
  };
  // The hole is a pad over mapped [1000, 1048) with the right source bytes on both sides, as 3048
  // + 1048 = 4096. The two storages touch in device memory, 0x100000 + 1024 = 0x100400, and still
  // count as two. With two runs every mapped byte is filled, but the second half comes from 9000
  // where the rows lie at 3048 + 1024 = 4072.
  const Case cases[] = {
      {"different_shards", {member(0, {rows_item()}, rows_map()), member(1, {other_rows},
                                                                          map_of({{0, 2048, 1000}}))}},
      {"missing_in_one_member", {member(0, {rows_item()}, rows_map()), member(1, {}, rows_map())}},
      {"hole_in_the_map",
       {member(0, {rows_item()}, map_of({{0, 1000, 3048}, {1000, 48, 0, true}, {1048, 1000, 4096}}))}},
      {"straddles_two_storages",
       {member(0, {rows_item()}, rows_map(), {{0, 1024, 0x100000}, {1024, 4096, 0x100400}})}},
      {"whole_tensor_partition", {member(0, {whole("a", 0, {16}, 1, 0)}, map_of({{0, 16, 0}}))}},
      {"dim1_of_a_3d_tensor", {member(0, {cube}, map_of({{0, 32, 0}}))}},
      // The map sends the destination to other source bytes than the rows the job reads.
      {"map_reads_other_bytes", {member(0, {rows_item()}, map_of({{0, 2048, 1000 + 512 * 4 + 4}}))}},
      {"map_reads_two_runs",
       {member(0, {rows_item()}, map_of({{0, 1024, 3048}, {1024, 1024, 9000}}))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<MappedTensorJobPlan> plan = plan_mapped_tensor_jobs(c.members);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_TRUE(plan->jobs.empty());
    EXPECT_TRUE(plan->covered[0].empty());
  }
  EXPECT_TRUE(plan_mapped_tensor_jobs({})->jobs.empty());
}

TEST(MappedTensorJobsTest, ColumnBandsNeedOneMappedRunPerRowAndTouchingRangesMerge) {
  // Columns 1..2 of a 3x4 tensor of 2-byte elements at source 0: rows of 8 bytes, a band of 4
  // bytes at byte 2 of each row, packed into mapped bytes [0, 12).
  TypedWorkItem band = part("c", 0, {3, 4}, 2, 1, 1, 3, 0);
  const loader::ByteRangeMap per_row = map_of({{0, 4, 2}, {4, 4, 10}, {8, 4, 18}});
  // Rows 0..1 of a 2x2 byte tensor right after it, at mapped [12, 16).
  TypedWorkItem tail = part("t", 100, {4, 2}, 1, 0, 0, 2, 12);
  loader::ByteRangeMap both = per_row;
  both.segments.push_back(ByteRangeSegment{ByteRangeSegmentKind::kSource, 12, 4, 100, 0});
  // The segment was appended without map_of, so the total has to be raised by hand.
  both.total_bytes = 16;
  absl::StatusOr<MappedTensorJobPlan> plan = plan_mapped_tensor_jobs({member(0, {band, tail}, both)});
  ASSERT_TRUE(plan.ok()) << plan.status();
  // The band comes first because its source offset 0 is below the tail's 100.
  ASSERT_EQ(plan->jobs.size(), 2u);
  EXPECT_EQ(plan->jobs[0].job.kind, TensorJobKind::kDim1);
  // [0, 12) from the band and [12, 16) from the tail touch, so they come back as one range.
  EXPECT_EQ(plan->covered[0], (std::vector<ByteInterval>{{0, 16}}));

  // One row mapped elsewhere: the band is not planned.
  loader::ByteRangeMap wrong = per_row;
  // Row 1 of the band lies at source 10; 12 is one element further. The destination is still fully
  // mapped, so only the comparison of source bytes can refuse it.
  wrong.segments[1].src_offset = 12;
  plan = plan_mapped_tensor_jobs({member(0, {band}, wrong)});
  EXPECT_TRUE(plan->jobs.empty());
}

// Work items go in order of their first source's offset, then destination name, then source
// name; items without a source go last.
TEST(MappedTensorJobsTest, WorkItemsOrderBySourceOffsetThenNames) {
  // Without an offset the item gets no fragment, and src is dropped.
  auto item = [](const std::string& dst, std::optional<uint64_t> offset, const std::string& src) {
    TypedWorkItem i;
    i.dst_name = dst;
    if (offset.has_value()) {
      materialization::view::WorkFragment f;
      f.source_spec.logical_offset = *offset;
      f.source_spec.name = src;
      i.fragments.push_back(f);
    }
    return i;
  };
  const TypedWorkItem sourceless = item("a", std::nullopt, "");
  const TypedWorkItem b_at_100 = item("b", 100, "s");
  const TypedWorkItem a_at_100_from_y = item("a", 100, "y");
  const TypedWorkItem a_at_100_from_x = item("a", 100, "x");
  const TypedWorkItem z_at_50 = item("z", 50, "s");
  std::vector<const TypedWorkItem*> items = {&sourceless, &b_at_100, &a_at_100_from_y,
                                             &a_at_100_from_x, &z_at_50};
  // z goes first on offset 50 alone. At offset 100 name a precedes b, and the two items named a
  // are decided by source x before y. sourceless goes last although its name is a.
  std::sort(items.begin(), items.end(), typed_work_item_before);
  EXPECT_EQ(items, (std::vector<const TypedWorkItem*>{&z_at_50, &a_at_100_from_x, &a_at_100_from_y,
                                                      &b_at_100, &sourceless}));
  // std::sort requires that an item does not precede itself.
  EXPECT_FALSE(typed_work_item_before(&b_at_100, &b_at_100));
}

}  // namespace
}  // namespace marrowgate::store::replica

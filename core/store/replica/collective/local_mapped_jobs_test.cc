// The jobs and tasks of a load into one GPU's mapped target: the tasks each job and concat
// fragment is cut into, the admission that refuses a job before any byte moves (rows outside the
// tensor, a destination that leaves its storage, rows longer than a chunk), sizes that leave 64
// bits, and which copy items become partial jobs.
#include "core/store/replica/collective/local_mapped_jobs.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/memory/testing/log_capture.h"
#include "core/store/replica/collective/testing/mapped_fixtures.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using materialization::view::BindingOpKind;
using testing::sel;
using testing::tensor;
using Task = LocalMappedTensorTask;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDst = 0x7f0000000000;

// A job of one slice on device 0 whose destination tensor starts at kDst.
MappedTensorJob job_of(TensorJobKind kind, std::vector<uint64_t> shape, uint64_t element_size,
                       ParticipantSlice slice) {
  MappedTensorJob j;
  j.job.name = "t";
  j.job.source_offset = 4096;
  j.job.shape = shape;
  j.job.element_size = element_size;
  uint64_t bytes = element_size;
  for (uint64_t d : shape) bytes *= d;
  j.job.bytes = bytes;
  j.job.kind = kind;
  slice.kind = slice.kind == TensorJobKind::kRect2d ? slice.kind : kind;
  j.job.slices = {slice};
  CollectiveParticipant d;
  d.device_id = 0;
  d.device_ptr = kDst;
  j.destinations = {d};
  return j;
}

ParticipantSlice slice(uint64_t dst_bytes, uint64_t axis_start = 0, uint64_t axis_count = 0) {
  ParticipantSlice s;
  s.dst_bytes = dst_bytes;
  s.axis_start = axis_start;
  s.axis_count = axis_count;
  return s;
}

ParticipantSlice rect(uint64_t row_begin, uint64_t rows, uint64_t col_begin, uint64_t cols,
                      uint64_t bytes) {
  ParticipantSlice s;
  s.kind = TensorJobKind::kRect2d;
  s.dst_bytes = bytes;
  s.row_begin = row_begin;
  s.row_count = rows;
  s.column_begin = col_begin;
  s.column_count = cols;
  return s;
}

const std::vector<TargetLayoutEntry> kStorage = {{0, 64 * kMiB, kDst}};

TEST(LocalMappedTensorTasksTest, JobsAreCutIntoChunkSizedTasks) {
  // A replicated 10 MiB tensor, 4 MiB chunks: 4, 4 and 2 MiB advancing together.
  absl::StatusOr<LocalMappedTensorTaskPlan> plan = build_local_mapped_tensor_tasks(
      {job_of(TensorJobKind::kReplicated, {10 * kMiB}, 1, slice(10 * kMiB))}, 0, 4 * kMiB);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->tasks.size(), 3u);
  EXPECT_EQ(plan->tasks[1].source_offset, 4096 + 4 * kMiB);
  EXPECT_EQ(plan->tasks[1].dst_ptr, kDst + 4 * kMiB);
  EXPECT_EQ(plan->tasks[2].read_bytes, 2 * kMiB);
  EXPECT_EQ(plan->replicated_jobs, 1u);

  // Columns [1024, 2048) of a [1024, 4096] 4-byte tensor, 1 MiB chunks: 16 tasks of 64 rows.
  plan = build_local_mapped_tensor_tasks(
      {job_of(TensorJobKind::kDim1, {1024, 4096}, 4, slice(1024 * 4096, 1024, 1024))}, 0, kMiB);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->tasks.size(), 16u);
  const Task& t = plan->tasks[1];
  EXPECT_EQ(t.kind, Task::Kind::kRect2d);
  EXPECT_EQ(t.rows, 64u);
  EXPECT_EQ(t.read_bytes, kMiB);
  EXPECT_EQ(t.src_col_offset_bytes, 4096u);
  EXPECT_EQ(t.src_pitch_bytes, 16384u);
  EXPECT_EQ(t.dst_pitch_bytes, 4096u);
  EXPECT_EQ(t.destination_bytes, 256 * 1024u);
  EXPECT_EQ(t.dst_ptr, kDst + 64 * 4096);

  // Rows [2, 5) of a one-dimensional tensor: the element size per row.
  plan = build_local_mapped_tensor_tasks({job_of(TensorJobKind::kDim0, {7}, 8, slice(24, 2, 3))}, 0,
                                         kMiB);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->tasks.size(), 1u);
  EXPECT_EQ(plan->tasks[0].source_offset, 4096u + 16);

  // A destination pitch of the slice's own is used.
  ParticipantSlice pitched = rect(1, 2, 3, 4, 2 * 4 * 2);
  pitched.dst_pitch = 100;
  plan =
      build_local_mapped_tensor_tasks({job_of(TensorJobKind::kRect2d, {4, 8}, 2, pitched)}, 0, 64);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(plan->tasks[0].dst_pitch_bytes, 100u);
  EXPECT_EQ(plan->tasks[0].source_offset, 4096u + 16 + 0);
  EXPECT_EQ(plan->tasks[0].src_col_offset_bytes, 6u);
}

TEST(LocalMappedTensorTasksTest, AdmissionRefusesJobsBeforeAnyByteMoves) {
  MappedTensorJob other_device = job_of(TensorJobKind::kReplicated, {16}, 1, slice(16));
  other_device.destinations[0].device_id = 1;
  struct Case {
    const char* name;
    MappedTensorJob job;
    uint64_t chunk;
    std::vector<TargetLayoutEntry> layout;
    absl::Status want;
  };
  const Case cases[] = {
      {"fits", job_of(TensorJobKind::kDim0, {8, 4}, 2, slice(24, 5, 3)), 64, kStorage, {}},
      {"dim0_rows_past_the_tensor", job_of(TensorJobKind::kDim0, {8, 4}, 2, slice(24, 6, 3)), 64,
       kStorage,
       absl::InvalidArgumentError("local mapped dim0 tensor job has invalid dim0 geometry")},
      {"dim0_bytes_other_than_its_rows", job_of(TensorJobKind::kDim0, {8, 4}, 2, slice(32, 5, 3)),
       64, kStorage,
       absl::InvalidArgumentError("local mapped dim0 tensor job has invalid dim0 geometry")},
      {"destination_leaving_its_storage",
       job_of(TensorJobKind::kReplicated, {128}, 1, slice(128)),
       64,
       {{0, 100, kDst}},
       absl::InvalidArgumentError(
           "local mapped tensor job destination leaves its target storage: t")},
      {"band_leaving_its_storage",
       job_of(TensorJobKind::kDim1, {4, 8}, 1,
              [] {
                ParticipantSlice s = slice(8, 2, 2);
                s.dst_pitch = 40;
                return s;
              }()),
       64,
       {{0, 100, kDst}},
       absl::InvalidArgumentError(
           "local mapped tensor job destination leaves its target storage: t")},
      {"rect2d_byte_count_mismatch", job_of(TensorJobKind::kRect2d, {4, 8}, 2, rect(0, 2, 0, 2, 9)),
       64, kStorage,
       absl::InvalidArgumentError("local mapped rect2d tensor job destination byte size mismatch")},
      {"rect2d_row_longer_than_a_chunk",
       job_of(TensorJobKind::kRect2d, {4, 64}, 2, rect(0, 2, 0, 2, 8)), 64, kStorage,
       absl::FailedPreconditionError("local mapped rect2d tensor row exceeds pinned buffer size")},
      {"dim1_row_longer_than_a_chunk", job_of(TensorJobKind::kDim1, {4, 64}, 2, slice(16, 0, 2)),
       64, kStorage,
       absl::FailedPreconditionError("local mapped dim1 tensor row exceeds pinned buffer size")},
      {"another_device", other_device, 64, kStorage,
       absl::InvalidArgumentError(
           "local mapped replicated tensor job destination does not match target device")},
      {"replicated_past_its_source", job_of(TensorJobKind::kReplicated, {16}, 1, slice(17)), 64,
       kStorage,
       absl::InvalidArgumentError(
           "local mapped replicated tensor job destination exceeds source tensor bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admit_local_mapped_tensor_jobs({c.job}, 0, c.chunk, c.layout), c.want);
  }
}

TEST(LocalMappedTensorTasksTest, SizesBeyond64BitsAreOutOfRange) {
  MappedTensorJob far = job_of(TensorJobKind::kReplicated, {64}, 1, slice(64));
  far.destinations[0].device_ptr = UINT64_MAX - 8;
  far.job.slices[0].dst_offset = 16;
  EXPECT_TRUE(absl::IsOutOfRange(build_local_mapped_tensor_tasks({far}, 0, 64).status()));
  MappedTensorJob rows = job_of(TensorJobKind::kDim0, {8, 4}, 2, slice(8, UINT64_MAX / 4, 1));
  EXPECT_TRUE(absl::IsOutOfRange(build_local_mapped_tensor_tasks({rows}, 0, 64).status()));
}

MappedConcatJob concat_job(int64_t row_begin, int64_t row_end, uint64_t prefix, uint64_t block,
                           uint64_t stride, uint64_t direct) {
  MappedConcatJob job;
  job.ranks.resize(1);
  ConcatFragment f;
  f.source.source_offset = 0;
  f.source.shape = {1 << 20, 1 << 14};
  f.source.element_size = 1;
  f.rank_src_start = {row_begin};
  f.rank_src_end = {row_end};
  f.prefix_count = prefix;
  f.src_block_bytes = f.dst_block_bytes = block;
  f.dst_block_stride_bytes = stride;
  f.rank_dst_offset = {1000};
  f.rank_dst_ptr = {direct};
  job.fragments = {f};
  return job;
}

TEST(LocalMappedConcatTasksTest, FragmentsAreCutIntoChunkSizedTasks) {
  // One 10 MiB block, 4 MiB chunks: three contiguous tasks, none strided.
  absl::StatusOr<LocalMappedConcatTaskPlan> plan = build_local_mapped_concat_tasks(
      {concat_job(0, 640, 1, 10 * kMiB, 10 * kMiB, kDst)}, 4 * kMiB);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->tasks.size(), 3u);
  EXPECT_EQ(plan->tasks[2].block_bytes, 2 * kMiB);
  EXPECT_EQ(plan->tasks[2].direct_dst_ptr, kDst + 8 * kMiB);
  EXPECT_EQ(plan->strided_tasks, 0u);
  // Rows [0, 64) as four 1 MiB blocks 4 MiB apart, 3 MiB chunks: blocks 0-2, then block 3.
  plan = build_local_mapped_concat_tasks({concat_job(0, 64, 4, kMiB, 4 * kMiB, 0)}, 3 * kMiB);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->tasks.size(), 2u);
  EXPECT_EQ(plan->tasks[0].block_count, 3u);
  EXPECT_EQ(plan->tasks[1].source_offset, 3 * kMiB);
  EXPECT_EQ(plan->tasks[1].destination_offset, 1000 + 12 * kMiB);
  EXPECT_EQ(plan->strided_tasks, 1u);
  EXPECT_EQ(plan->layout_tasks, 2u);
  // Rows stay rows: a fragment starting at row 16 with 16 rows per block starts 16 rows in.
  plan = build_local_mapped_concat_tasks({concat_job(16, 80, 4, kMiB, 4 * kMiB, 0)}, 3 * kMiB);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->tasks[0].source_offset, kMiB);
}

TEST(LocalMappedConcatTasksTest, AdmissionRefusesFragmentsBeforeAnyByteMoves) {
  MappedConcatJob two = concat_job(0, 64, 4, kMiB, 4 * kMiB, 0);
  two.ranks.resize(2);
  MappedConcatJob past = concat_job(0, 64, 4, kMiB, 4 * kMiB, 0);
  past.fragments[0].source.shape = {32, 1 << 15};
  struct Case {
    const char* name;
    MappedConcatJob job;
    absl::Status want;
  };
  const Case cases[] = {
      {"fits", concat_job(0, 64, 4, kMiB, 4 * kMiB, 0), {}},
      {"two_destinations", two,
       absl::InvalidArgumentError(
           "local mapped concat admission requires exactly one destination")},
      {"stride_below_a_block", concat_job(0, 64, 4, kMiB, kMiB - 1, 0),
       absl::InvalidArgumentError(
           "local mapped concat destination block stride is smaller than block bytes")},
      {"rows_past_the_tensor", past,
       absl::InvalidArgumentError("local mapped concat fragment has invalid source range")},
      {"block_larger_than_a_chunk", concat_job(0, 64, 4, 8 * kMiB, 8 * kMiB, 0),
       absl::FailedPreconditionError(
           "local mapped multi-range concat block exceeds pinned buffer size")},
      {"rows_not_whole_blocks", concat_job(0, 63, 4, kMiB, 4 * kMiB, 0),
       absl::InvalidArgumentError(
           "local mapped multi-range concat source rows are not divisible by prefix count")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admit_local_mapped_concat_jobs({c.job}, 4 * kMiB), c.want);
  }
}

// Partial jobs: copy items of a [6, 8] 2-byte source "s" (at 0) into parts of a [6, 8] "d" of
// the mapped space (at 0).
class LocalPartialJobsTest : public ::testing::Test {
 protected:
  MappedTargetParticipant participant(std::vector<testing::Destination> dsts) {
    MappedTargetParticipant p;
    p.rank = 0;
    p.device_id = 0;
    p.work = testing::compile_work(dsts);
    const std::vector<uint64_t> mapping = testing::naive_mapping(96, dsts);
    std::vector<uint64_t> full = mapping;
    for (uint64_t i = 0; i < full.size(); ++i) {
      if (full[i] == testing::kUnmapped) full[i] = 100000 + i;  // mapped, but from elsewhere
    }
    p.byte_range_map = testing::map_of(full);
    p.layout = {{0, 96, kDst}};
    return p;
  }
  const materialization::view::TensorSpec s_ = tensor("s", {6, 8}, 2, 0);
  const materialization::view::TensorSpec d_ = tensor("d", {6, 8}, 2, 0);
};

TEST_F(LocalPartialJobsTest, CopyItemsBecomeJobsOfTheirShape) {
  absl::StatusOr<LocalPartialTensorJobPlan> plan = build_local_partial_tensor_jobs(
      participant(
          {{d_,
            BindingOpKind::kSliceCopy,
            {testing::Placement{s_, sel({{0, 1, 3}, {1, 2, 6}}), sel({{0, 0, 2}, {1, 0, 4}})}}},
           {d_,
            BindingOpKind::kSliceCopy,
            {testing::Placement{s_, sel({{0, 3, 6}}), sel({{0, 3, 6}})}}}}),
      {});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->jobs.size(), 2u);
  EXPECT_EQ(plan->jobs[0].job.slices[0].kind, TensorJobKind::kRect2d);
  EXPECT_EQ(plan->jobs[1].job.slices[0].kind, TensorJobKind::kDim0);
  EXPECT_EQ(plan->jobs[1].job.slices[0].dst_offset, 48u);
  EXPECT_EQ(plan->handled_source_bytes, 16u + 48);
}

// Columns 2..5 of every row: a dim1 job whose slice starts two elements into the destination rows
// and steps a whole destination row.
TEST_F(LocalPartialJobsTest, AColumnBandBecomesADim1Job) {
  common::memory::testing::LogCapture log;
  absl::StatusOr<LocalPartialTensorJobPlan> plan = build_local_partial_tensor_jobs(
      participant({{d_,
                    BindingOpKind::kSliceCopy,
                    {testing::Placement{s_, sel({{1, 2, 6}}), sel({{1, 2, 6}})}}}}),
      {});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->jobs.size(), 1u);
  const ParticipantSlice& slice = plan->jobs[0].job.slices[0];
  EXPECT_EQ(slice.kind, TensorJobKind::kDim1);
  EXPECT_EQ(slice.dst_offset, 4u);
  EXPECT_EQ(slice.dst_pitch, 16u);
  EXPECT_EQ(slice.axis_start, 2u);
  EXPECT_EQ(slice.axis_count, 4u);
  EXPECT_EQ(slice.dst_bytes, 48u);
  EXPECT_EQ(plan->handled_source_bytes, 48u);
  EXPECT_EQ(log.count(" accepted_dim0=0 accepted_dim1=1 accepted_rect2d=0 accepted_bytes=48 "), 1)
      << log.text();
}

TEST_F(LocalPartialJobsTest, ItemsNoJobExpressesOrThatMeetHandledBytesAreLeftOver) {
  const testing::Destination rows{
      d_, BindingOpKind::kSliceCopy, {testing::Placement{s_, sel({{0, 3, 6}}), sel({{0, 3, 6}})}}};
  const testing::Destination whole{
      d_, BindingOpKind::kExactCopy, {testing::Placement{s_, sel(), sel()}}};
  const testing::Destination block{
      d_,
      BindingOpKind::kSliceCopy,
      {testing::Placement{s_, sel({{0, 1, 3}, {1, 2, 6}}), sel({{0, 0, 2}, {1, 0, 4}})}}};
  struct Case {
    const char* name;
    testing::Destination item;
    std::vector<ByteInterval> handled;
    std::function<void(MappedTargetParticipant&)> change;
    size_t jobs;
  };
  const Case cases[] = {
      {"taken", rows, {}, [](auto&) {}, 1},
      {"already_handled", rows, {{40, 100}}, [](auto&) {}, 0},
      {"partly_handled", rows, {{60, 70}}, [](auto&) {}, 0},
      {"outside_the_lane_map",
       rows,
       {},
       [](auto& p) { p.byte_range_map.segments.back().kind = loader::ByteRangeSegmentKind::kPad; },
       0},
      {"crossing_two_storages",
       rows,
       {},
       [](auto& p) {
         p.layout = {{0, 50, kDst}, {50, 46, kDst + 4096}};
       },
       0},
      {"whole_tensor", whole, {}, [](auto&) {}, 1},
      {"whole_tensor_of_another_dtype",
       whole,
       {},
       [](auto& p) { p.work.items[0].fragments[0].source_spec.dtype = "torch.float16"; },
       0},
      // Rows longer than a chunk still make a job: the load's admission refuses it.
      {"block", block, {}, [](auto&) {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappedTargetParticipant p = participant({c.item});
    c.change(p);
    absl::StatusOr<LocalPartialTensorJobPlan> plan =
        build_local_partial_tensor_jobs(p, c.handled);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_EQ(plan->jobs.size(), c.jobs);
  }
}

}  // namespace
}  // namespace marrowgate::store::replica

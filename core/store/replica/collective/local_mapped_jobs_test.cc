// The jobs and tasks of a load into one GPU's mapped target: the tasks each job and concat
// fragment is cut into, the admission that refuses a job before any byte moves (rows outside the
// tensor, a destination that leaves its storage, rows longer than a chunk), sizes that leave 64
// bits, and which copy items become partial jobs.
#include "core/store/replica/collective/local_mapped_jobs.h"

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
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

// The constant is 64 bits wide, so products such as 64 * kMiB or 1024-row tensor sizes are formed
// in uint64_t, not in int.
constexpr uint64_t kMiB = 1 << 20;
// Only a number here: expected addresses are sums on top of it, and nothing in these tests reads
// or writes memory there. Being far from zero, it cannot be mistaken for an unset pointer.
constexpr uint64_t kDst = 0x7f0000000000;

// A job of one slice on device 0 whose destination tensor starts at kDst.
MappedTensorJob job_of(TensorJobKind kind, std::vector<uint64_t> shape, uint64_t element_size,
                       ParticipantSlice slice) {
  // The tensor starts at source byte 4096 instead of 0, so an expected source offset shows whether
  // the tensor's own start was added. The tensor's byte count is the product of shape and element
  // size: {1024, 4096} with 4-byte elements gives 16 MiB.
  MappedTensorJob j;
  j.job.name = "t";
  j.job.source_offset = 4096;
  j.job.shape = shape;
  j.job.element_size = element_size;
  uint64_t bytes = element_size;
  for (uint64_t d : shape) bytes *= d;
  j.job.bytes = bytes;
  j.job.kind = kind;
  // The slice takes the job's kind unless it is already a rect2d slice, which keeps its own. A
  // case that needs a job and slice of differing kinds must therefore change the slice after this
  // call.
  slice.kind = slice.kind == TensorJobKind::kRect2d ? slice.kind : kind;
  // Exactly one slice and one destination, which both admission and task building require. Cases
  // that break this rule add or clear entries afterwards.
  j.job.slices = {slice};
  CollectiveParticipant d;
  d.device_id = 0;
  d.device_ptr = kDst;
  j.destinations = {d};
  return j;
}

// The axis arguments are the first row and row count for a dim0 job, or the first column and
// column count for a dim1 job. Replicated slices leave them 0. The destination offset and pitch
// keep their defaults unless a case sets them.
ParticipantSlice slice(uint64_t dst_bytes, uint64_t axis_start = 0, uint64_t axis_count = 0) {
  ParticipantSlice s;
  s.dst_bytes = dst_bytes;
  s.axis_start = axis_start;
  s.axis_count = axis_count;
  return s;
}

// The byte count is passed on its own and not derived from rows and columns, so that a case can
// make the two disagree: rect(0, 2, 0, 2, 9) with 2-byte elements selects 8 bytes but claims 9.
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

// One storage of 64 MiB that begins at mapped offset 0 and at address kDst. It is large enough
// that a case using it fails for its geometry or its chunk and not for lack of room, except where
// the address itself wraps.
const std::vector<TargetLayoutEntry> kStorage = {{0, 64 * kMiB, kDst}};

// Covers each way of cutting: plain byte runs for replicated and dim0 jobs, and runs of whole
// source rows for dim1 and rect2d jobs, where the bytes read exceed the bytes written.
TEST(LocalMappedTensorTasksTest, JobsAreCutIntoChunkSizedTasks) {
  // A replicated 10 MiB tensor, 4 MiB chunks: 4, 4 and 2 MiB advancing together.
  absl::StatusOr<LocalMappedTensorTaskPlan> plan = build_local_mapped_tensor_tasks(
      {job_of(TensorJobKind::kReplicated, {10 * kMiB}, 1, slice(10 * kMiB))}, 0, 4 * kMiB);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->tasks.size(), 3u);
  // Source and destination advance by the same 4 MiB, each from its own base: 4096 in the artifact
  // and kDst in the GPU. The last task takes what is left, 10 - 2 x 4 = 2 MiB.
  EXPECT_EQ(plan->tasks[1].source_offset, 4096 + 4 * kMiB);
  EXPECT_EQ(plan->tasks[1].dst_ptr, kDst + 4 * kMiB);
  EXPECT_EQ(plan->tasks[2].read_bytes, 2 * kMiB);
  EXPECT_EQ(plan->replicated_jobs, 1u);

  // Columns [1024, 2048) of a [1024, 4096] 4-byte tensor, 1 MiB chunks: 16 tasks of 64 rows.
  plan = build_local_mapped_tensor_tasks(
      {job_of(TensorJobKind::kDim1, {1024, 4096}, 4, slice(1024 * 4096, 1024, 1024))}, 0, kMiB);
  // A source row is 4096 x 4 = 16384 bytes, so a 1 MiB chunk holds 64 of them and 1024 rows need
  // 16 tasks.
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->tasks.size(), 16u);
  const Task& t = plan->tasks[1];
  EXPECT_EQ(t.kind, Task::Kind::kRect2d);
  EXPECT_EQ(t.rows, 64u);
  // Whole rows are read although only a quarter of each is wanted: 64 x 16384 bytes come in and 64
  // x 4096 = 256 KiB go out. The column offset, 1024 x 4 = 4096, is applied inside the chunk and
  // is not part of the source offset.
  EXPECT_EQ(t.read_bytes, kMiB);
  EXPECT_EQ(t.src_col_offset_bytes, 4096u);
  EXPECT_EQ(t.src_pitch_bytes, 16384u);
  // With no pitch set on the slice, the destination rows are packed, so the pitch is the selected
  // width of 1024 x 4 bytes. The second task thus starts 64 x 4096 bytes into the destination.
  EXPECT_EQ(t.dst_pitch_bytes, 4096u);
  EXPECT_EQ(t.destination_bytes, 256 * 1024u);
  EXPECT_EQ(t.dst_ptr, kDst + 64 * 4096);

  // Rows [2, 5) of a one-dimensional tensor: the element size per row.
  plan = build_local_mapped_tensor_tasks({job_of(TensorJobKind::kDim0, {7}, 8, slice(24, 2, 3))}, 0,
                                         kMiB);
  // Row 2 of 8-byte rows begins 16 bytes into the tensor, and the 24 selected bytes fit one chunk.
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->tasks.size(), 1u);
  EXPECT_EQ(plan->tasks[0].source_offset, 4096u + 16);

  // A destination pitch of the slice's own is used.
  ParticipantSlice pitched = rect(1, 2, 3, 4, 2 * 4 * 2);
  // The selected width is 4 x 2 = 8 bytes, so a pitch of 100 leaves a gap after each destination
  // row. A build that assumed packed rows would report 8 here.
  pitched.dst_pitch = 100;
  plan =
      build_local_mapped_tensor_tasks({job_of(TensorJobKind::kRect2d, {4, 8}, 2, pitched)}, 0, 64);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(plan->tasks[0].dst_pitch_bytes, 100u);
  // Row 1 of 16-byte rows gives the 16. Column 3 of 2-byte elements appears only as the 6-byte
  // column offset, because the chunk starts at a row boundary.
  EXPECT_EQ(plan->tasks[0].source_offset, 4096u + 16 + 0);
  EXPECT_EQ(plan->tasks[0].src_col_offset_bytes, 6u);
}

// Each case departs from an admissible job in one respect, and the full status is compared, so
// both the code and the wording of a refusal are fixed here.
TEST(LocalMappedTensorTasksTest, AdmissionRefusesJobsBeforeAnyByteMoves) {
  // The jobs are admitted for device 0, so naming device 1 is enough for a refusal; the address
  // itself stays within the storage.
  MappedTensorJob other_device = job_of(TensorJobKind::kReplicated, {16}, 1, slice(16));
  other_device.destinations[0].device_id = 1;
  struct Case {
    const char* name;
    MappedTensorJob job;
    uint64_t chunk;
    std::vector<TargetLayoutEntry> layout;
    absl::Status want;
  };
  // Worked limits: rows [5, 8) of an 8-row tensor fit, while [6, 9) do not, and three 8-byte rows
  // make 24 bytes, not 32. The row-length cases select only 4 bytes per row, yet are refused
  // because the whole source row, 64 x 2 = 128 bytes, must fit the 64-byte chunk.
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
                // The band writes only 8 bytes, but its four 2-byte rows lie 40 bytes apart, so
                // the last one ends at 3 x 40 + 2 = 122, beyond the 100-byte storage. The check
                // has to use the span from first to last byte and not the byte count.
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
      {"rect2d_columns_past_the_tensor",
       job_of(TensorJobKind::kRect2d, {4, 8}, 2, rect(0, 2, 7, 2, 8)), 64, kStorage,
       absl::InvalidArgumentError("local mapped rect2d tensor job has invalid source geometry")},
      // Columns whose bytes pass 64 bits are columns past the tensor: its geometry says so first.
      {"rect2d_columns_past_64_bits",
       job_of(TensorJobKind::kRect2d, {4, 8}, 2, rect(0, 2, 0, UINT64_MAX / 2 + 1, 8)), 64,
       kStorage,
       absl::InvalidArgumentError("local mapped rect2d tensor job has invalid source geometry")},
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
    // A default `want` is an OK status, so the same comparison serves the admitted case and the
    // refused ones.
    EXPECT_EQ(admit_local_mapped_tensor_jobs({c.job}, 0, c.chunk, c.layout), c.want);
  }
}

// Separates the two stages: admission checks the destination address for overflow, while task
// building checks the source arithmetic and leaves the destination sum to wrap.
TEST(LocalMappedTensorTasksTest, SizesBeyond64BitsAreOutOfRange) {
  // A destination that wraps is refused by admission; task building adds destination addresses
  // as they come, so the wrapped job still yields its (wrapped) task there.
  MappedTensorJob far = job_of(TensorJobKind::kReplicated, {64}, 1, slice(64));
  // UINT64_MAX - 8 plus the slice's offset of 16 is 2^64 + 7, which wraps to address 7, the value
  // expected of the task below.
  far.destinations[0].device_ptr = UINT64_MAX - 8;
  far.job.slices[0].dst_offset = 16;
  EXPECT_EQ(admit_local_mapped_tensor_jobs({far}, 0, 64, kStorage),
            absl::OutOfRangeError("local mapped tensor job destination overflows uint64_t: t"));
  absl::StatusOr<LocalMappedTensorTaskPlan> plan = build_local_mapped_tensor_tasks({far}, 0, 64);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(plan->tasks[0].dst_ptr, 7u);
  // The first row is UINT64_MAX / 4 = 2^62 - 1 and a row is 4 x 2 = 8 bytes, so the product is
  // 2^65 - 8, past 64 bits. Task building reports this overflow before it gets to compare the row
  // with the tensor's 8 rows.
  MappedTensorJob rows = job_of(TensorJobKind::kDim0, {8, 4}, 2, slice(8, UINT64_MAX / 4, 1));
  EXPECT_EQ(build_local_mapped_tensor_tasks({rows}, 0, 64).status(),
            absl::OutOfRangeError("local mapped dim0 tensor source begin overflows uint64_t"));
  // The last row of a tensor of 2^62 rows of 8 bytes starts past 64 bits.
  constexpr uint64_t kRows = uint64_t{1} << 62;
  // Row 2^62 - 1 is inside the tensor, so the geometry holds and the failure arises only when the
  // row is turned into a byte offset. The slice itself is a single row of 8 bytes.
  MappedTensorJob last =
      job_of(TensorJobKind::kRect2d, {kRows, 8}, 1, rect(kRows - 1, 1, 0, 8, 8));
  EXPECT_EQ(build_local_mapped_tensor_tasks({last}, 0, 64).status(),
            absl::OutOfRangeError(
                "local mapped rect2d tensor task source row offset overflows uint64_t"));
}

// Runs admission and task building over two separate tables, because they refuse some of the same
// jobs with other messages or codes. A row longer than the chunk is FailedPrecondition from
// admission but ResourceExhausted from the build.
TEST(LocalMappedTensorTasksTest, RefusalsOfAdmissionAndTaskBuilding) {
  // Takes the job by value, so every case changes its own copy and the const base jobs below stay
  // valid for the next one.
  auto with = [](MappedTensorJob j, const std::function<void(MappedTensorJob&)>& change) {
    change(j);
    return j;
  };
  // The four base jobs fit a 64-byte chunk and kStorage as they stand: 16 plain bytes, three
  // 8-byte rows, two 1-byte columns of four rows, and a 2 x 2 block of 2-byte elements. A refusal
  // in a case thus comes from its one change.
  const MappedTensorJob replicated = job_of(TensorJobKind::kReplicated, {16}, 1, slice(16));
  const MappedTensorJob dim0 = job_of(TensorJobKind::kDim0, {8, 4}, 2, slice(24, 5, 3));
  const MappedTensorJob dim1 = job_of(TensorJobKind::kDim1, {4, 8}, 1, slice(8, 2, 2));
  const MappedTensorJob block = job_of(TensorJobKind::kRect2d, {4, 8}, 2, rect(0, 2, 0, 2, 8));
  auto two_destinations = [](MappedTensorJob& j) { j.destinations.push_back(j.destinations[0]); };
  auto no_slice = [](MappedTensorJob& j) { j.job.slices.clear(); };
  auto empty_slice = [](MappedTensorJob& j) { j.job.slices[0].dst_bytes = 0; };
  // There is no layout field: every admission case uses kStorage, and task building takes no
  // layout at all.
  struct Case {
    const char* name;
    MappedTensorJob job;
    uint64_t chunk;
    absl::Status want;
  };
  // A chunk size of 0 is refused for dim0, dim1 and rect2d jobs, but a replicated job is admitted
  // with it. That job is stopped by task building, as the second table shows.
  const Case admission[] = {
      {"no_slice", with(replicated, no_slice), 64,
       absl::InvalidArgumentError("local mapped tensor admission requires one slice")},
      {"two_destinations", with(replicated, two_destinations), 64,
       absl::InvalidArgumentError(
           "local mapped replicated tensor job requires one destination and one slice")},
      {"zero_element_size", with(replicated, [](auto& j) { j.job.element_size = 0; }), 64,
       absl::InvalidArgumentError("local mapped replicated tensor job has zero element size")},
      {"empty_slice", with(dim0, empty_slice), 64,
       absl::InvalidArgumentError(
           "local mapped dim0 tensor job has invalid or empty destination slice")},
      {"dim0_without_a_chunk", dim0, 0,
       absl::InvalidArgumentError(
           "local mapped dim0 tensor executor requires a non-empty host buffer")},
      {"dim1_without_a_chunk", dim1, 0,
       absl::InvalidArgumentError(
           "local mapped dim1 tensor executor requires a non-empty host buffer")},
      {"rect2d_without_a_chunk", block, 0,
       absl::InvalidArgumentError(
           "local mapped rect2d tensor executor requires a non-empty host buffer")},
      {"dim1_of_a_3d_source", job_of(TensorJobKind::kDim1, {4, 8, 2}, 1, slice(8, 2, 2)), 64,
       absl::InvalidArgumentError(
           "local mapped dim1 tensor job requires a non-empty 2D source tensor")},
      {"replicated_without_a_chunk", replicated, 0, {}},
  };
  for (const Case& c : admission) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admit_local_mapped_tensor_jobs({c.job}, 0, c.chunk, kStorage), c.want);
  }
  // The kind is changed after job_of, which would otherwise have set the slice to the job's kind.
  // Task building refuses a dim1 job whose slice is of another kind.
  MappedTensorJob dim1_of_dim0_slice = dim1;
  dim1_of_dim0_slice.job.slices[0].kind = TensorJobKind::kDim0;
  // The job says rect2d but its slice is still replicated, and the slice's kind decides, so this
  // is not handled as a rect2d job. It fits none of the named kinds and, being empty, ends in the
  // general empty-slice refusal.
  MappedTensorJob other_kind = with(replicated, [](auto& j) {
    j.job.kind = TensorJobKind::kRect2d;
    j.job.slices[0].dst_bytes = 0;
  });
  // Some numbers behind the cases: 2^63 columns of 2 bytes make 2^64 bytes, one past the range; a
  // pitch of 1 is below the block's 4-byte width; 9 destination bytes do not divide among 4 rows;
  // and dim1's 8-byte source row does not fit a 4-byte chunk.
  const Case building[] = {
      {"two_destinations", with(replicated, two_destinations), 64,
       absl::InvalidArgumentError(
           "local mapped tensor job requires one destination and one slice")},
      {"another_device", with(replicated, [](auto& j) { j.destinations[0].device_id = 3; }), 64,
       absl::InvalidArgumentError(
           "local mapped tensor job destination does not match target device")},
      {"empty_rect2d_slice", with(block, empty_slice), 64,
       absl::InvalidArgumentError(
           "local mapped rect2d tensor job requires a non-empty rect2d slice")},
      {"rect2d_of_a_1d_source", job_of(TensorJobKind::kRect2d, {8}, 2, rect(0, 1, 0, 2, 4)), 64,
       absl::InvalidArgumentError("local mapped rect2d tensor job requires a 2D source tensor")},
      {"rect2d_row_longer_than_a_chunk", block, 8,
       absl::ResourceExhaustedError("local mapped rect2d tensor row exceeds pinned buffer size")},
      {"rect2d_columns_past_the_tensor",
       job_of(TensorJobKind::kRect2d, {4, 8}, 2, rect(0, 2, 7, 2, 8)), 64,
       absl::InvalidArgumentError("local mapped rect2d tensor job has invalid source geometry")},
      // Task building forms the selected bytes before it checks the geometry.
      {"rect2d_columns_past_64_bits",
       job_of(TensorJobKind::kRect2d, {4, 8}, 2, rect(0, 2, 0, UINT64_MAX / 2 + 1, 8)), 64,
       absl::OutOfRangeError("local mapped rect2d tensor selected bytes overflows uint64_t")},
      {"rect2d_pitch_below_its_width",
       with(block, [](auto& j) { j.job.slices[0].dst_pitch = 1; }), 64,
       absl::InvalidArgumentError(
           "local mapped rect2d tensor task has invalid source or destination pitch")},
      {"dim1_of_a_dim0_slice", dim1_of_dim0_slice, 64,
       absl::InvalidArgumentError("local mapped dim1 tensor job requires a non-empty dim1 slice")},
      {"dim1_of_a_3d_source", job_of(TensorJobKind::kDim1, {4, 8, 2}, 1, slice(8, 2, 2)), 64,
       absl::UnimplementedError("local mapped dim1 tensor job requires a 2D source tensor")},
      {"dim1_rows_not_whole", job_of(TensorJobKind::kDim1, {4, 8}, 1, slice(9, 2, 2)), 64,
       absl::InvalidArgumentError("local mapped dim1 tensor job has invalid row geometry")},
      {"dim1_row_longer_than_a_chunk", dim1, 4,
       absl::ResourceExhaustedError("local mapped dim1 tensor row exceeds pinned buffer size")},
      {"empty_dim0_slice", with(dim0, empty_slice), 64,
       absl::InvalidArgumentError("local mapped dim0 tensor job requires a non-empty dim0 slice")},
      {"dim0_without_a_chunk", dim0, 0,
       absl::InvalidArgumentError("local mapped tensor executor requires a non-empty host buffer")},
      {"empty_full_slice", with(replicated, empty_slice), 64,
       absl::InvalidArgumentError(
           "local mapped replicated tensor job requires a non-empty full slice")},
      {"replicated_without_a_chunk", replicated, 0,
       absl::InvalidArgumentError("local mapped tensor executor requires a non-empty host buffer")},
      {"other_kind_of_empty_slice", other_kind, 64,
       absl::InvalidArgumentError("local mapped tensor job has empty destination slice")},
      {"destination_wrapping_to_null",
       with(replicated,
            [](auto& j) {
              // UINT64_MAX - 15 plus an offset of 16 is exactly 2^64, so the address wraps to 0.
              // Unlike the wrap to 7 in the previous test, this is refused, since a zero
              // destination counts as none.
              j.destinations[0].device_ptr = UINT64_MAX - 15;
              j.job.slices[0].dst_offset = 16;
            }),
       64,
       absl::InvalidArgumentError("local mapped tensor task has an empty source or destination")},
  };
  for (const Case& c : building) {
    SCOPED_TRACE(c.name);
    // Called without admission first, so these refusals come from the builder's own checks. The
    // layout plays no part in them.
    EXPECT_EQ(build_local_mapped_tensor_tasks({c.job}, 0, c.chunk).status(), c.want);
  }
}

// Tasks are ordered by source offset alone. Where offsets tie, the order of the jobs decides, so
// the result does not depend on the sort or on the destination addresses.
TEST(LocalMappedTensorTasksTest, NoJobsNoTasksAndEqualSourceOffsetsKeepTheirOrder) {
  absl::StatusOr<LocalMappedTensorTaskPlan> plan = build_local_mapped_tensor_tasks({}, 0, 64);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->tasks.empty());
  // The counters are unsigned, so one comparison of their sum with 0 stands for a check of each.
  EXPECT_EQ(plan->task_count + plan->read_bytes + plan->dst_bytes + plan->replicated_jobs +
                plan->dim0_jobs + plan->dim1_jobs + plan->rect2d_jobs,
            0u);
  // Three copies of one source into three destinations, listed out of address order.
  std::vector<MappedTensorJob> jobs;
  // Each 16-byte job fits one chunk and reads from source byte 4096, which makes all three tasks
  // equal under the sort. The order 2, 0, 1 is neither ascending nor descending, so sorting by
  // address or reversing the list would be noticed.
  for (uint64_t at : {2, 0, 1}) {
    jobs.push_back(job_of(TensorJobKind::kReplicated, {16}, 1, slice(16)));
    jobs.back().destinations[0].device_ptr = kDst + at * 4096;
  }
  plan = build_local_mapped_tensor_tasks(jobs, 0, 64);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->tasks.size(), 3u);
  EXPECT_EQ(plan->tasks[0].dst_ptr, kDst + 2 * 4096);
  EXPECT_EQ(plan->tasks[1].dst_ptr, kDst);
  EXPECT_EQ(plan->tasks[2].dst_ptr, kDst + 4096);
}

// Builds a job with one participant and one fragment. A `prefix` of 1 means one run of rows that
// may be cut anywhere; a larger one means that many equal blocks, which are kept whole.
MappedConcatJob concat_job(int64_t row_begin, int64_t row_end, uint64_t prefix, uint64_t block,
                           uint64_t stride, uint64_t direct) {
  MappedConcatJob job;
  job.ranks.resize(1);
  ConcatFragment f;
  f.source.source_offset = 0;
  // With 2^20 rows, the row ranges used here stay inside the tensor. A case that wants rows past
  // the end must shrink the shape.
  f.source.shape = {1 << 20, 1 << 14};
  f.source.element_size = 1;
  f.rank_src_start = {row_begin};
  f.rank_src_end = {row_end};
  f.prefix_count = prefix;
  // Source and destination blocks are given the same size because multi-range fragments require
  // it. A case that tests a mismatch changes one of them afterwards.
  f.src_block_bytes = f.dst_block_bytes = block;
  f.dst_block_stride_bytes = stride;
  // The per-rank lists have one entry to match the single participant. The destination offset of
  // 1000 is not 0, so expected offsets show that it was added, and a `direct` of 0 sends the
  // fragment through the target layout.
  f.rank_dst_offset = {1000};
  f.rank_dst_ptr = {direct};
  job.fragments = {f};
  return job;
}

// A fragment of rows [row_begin, row_end) of a tensor of `row_bytes`-byte rows at byte `source`,
// in `prefix` blocks `stride` bytes apart from destination offset `dst` (and address `direct`).
MappedConcatJob rows_job(uint64_t source, uint64_t row_bytes, int64_t row_begin, int64_t row_end,
                         uint64_t prefix, uint64_t stride, uint64_t dst, uint64_t direct) {
  // The block size follows from the rows: [10, 70) in 4 blocks is 15 rows each, and 15 x 37 = 555
  // bytes. The division is integral, so the prefix count has to divide the row count for the block
  // to match its rows.
  MappedConcatJob job =
      concat_job(row_begin, row_end, prefix,
                 static_cast<uint64_t>(row_end - row_begin) / prefix * row_bytes, stride, direct);
  // Replaces the fixed placement of concat_job, so that the tensor's start, its row length and the
  // destination offset all enter the expected values as unrelated numbers.
  job.fragments[0].source.source_offset = source;
  job.fragments[0].source.shape = {1 << 20, row_bytes};
  job.fragments[0].rank_dst_offset = {dst};
  return job;
}

// Every task of a fragment, each field: a task that reads its chunk from anywhere but its own
// place in the source writes other bytes into the target. The source offsets and chunk sizes are
// of no alignment, so that no offset coincides with another by a multiple of the chunk.
TEST(LocalMappedConcatTasksTest, FragmentsAreCutIntoChunkSizedTasks) {
  using T = LocalMappedConcatTask;
  // `strided` and `direct` are task counts. The number of layout tasks needs no field, since each
  // task is either direct or goes through the layout.
  struct Case {
    const char* name;
    MappedConcatJob job;
    uint64_t chunk;
    std::vector<T> tasks;  // {source, destination, block, count, stride, direct}
    uint64_t strided, direct;
  };
  // Unaligned single block: row 3 starts at 1001 + 3 x 37 = 1112, and 10989 bytes split into 4096,
  // 4096 and 2797. Unaligned blocks: row 10 starts at 1001 + 370 = 1371, and a 1700-byte chunk
  // holds three blocks of 555, so the next task reads from 1371 + 1665 = 3036 but writes at 333 +
  // 3 x 601 = 2136. Blocks are packed in the source and spread out in the destination.
  const Case cases[] = {
      // One 10 MiB block, 4 MiB chunks: three contiguous tasks advancing together.
      {"one_block_of_three_chunks",
       concat_job(0, 640, 1, 10 * kMiB, 10 * kMiB, kDst),
       4 * kMiB,
       {{0, 1000, 4 * kMiB, 1, 4 * kMiB, kDst},
        {4 * kMiB, 1000 + 4 * kMiB, 4 * kMiB, 1, 4 * kMiB, kDst + 4 * kMiB},
        {8 * kMiB, 1000 + 8 * kMiB, 2 * kMiB, 1, 2 * kMiB, kDst + 8 * kMiB}},
       0,
       3},
      // Rows [3, 300) of 37-byte rows of a tensor at byte 1001: 10989 bytes from byte 1112.
      {"unaligned_rows_of_one_block",
       rows_job(1001, 37, 3, 300, 1, 10989, 777, kDst + 5),
       4096,
       {{1112, 777, 4096, 1, 4096, kDst + 5},
        {5208, 4873, 4096, 1, 4096, kDst + 4101},
        {9304, 8969, 2797, 1, 2797, kDst + 8197}},
       0,
       3},
      {"unaligned_rows_of_one_block_through_the_layout",
       rows_job(1001, 37, 3, 300, 1, 10989, 777, 0),
       5000,
       {{1112, 777, 5000, 1, 5000, 0},
        {6112, 5777, 5000, 1, 5000, 0},
        {11112, 10777, 989, 1, 989, 0}},
       0,
       0},
      // Rows [0, 64) as four 1 MiB blocks 4 MiB apart, 3 MiB chunks: blocks 0-2, then block 3.
      {"blocks_three_to_a_chunk",
       concat_job(0, 64, 4, kMiB, 4 * kMiB, 0),
       3 * kMiB,
       {{0, 1000, kMiB, 3, 4 * kMiB, 0}, {3 * kMiB, 1000 + 12 * kMiB, kMiB, 1, 4 * kMiB, 0}},
       1,
       0},
      // Rows stay rows: a fragment starting at row 16 with 16 rows per block starts 16 rows in.
      {"blocks_from_row_16",
       concat_job(16, 80, 4, kMiB, 4 * kMiB, 0),
       3 * kMiB,
       {{kMiB, 1000, kMiB, 3, 4 * kMiB, 0}, {4 * kMiB, 1000 + 12 * kMiB, kMiB, 1, 4 * kMiB, 0}},
       1,
       0},
      // Rows [10, 70) of 37-byte rows at byte 1001 in four blocks of 15 rows (555 bytes) 601
      // bytes apart, three blocks to a chunk of 1700 bytes.
      {"unaligned_blocks",
       rows_job(1001, 37, 10, 70, 4, 601, 333, kDst + 3),
       1700,
       {{1371, 333, 555, 3, 601, kDst + 3}, {3036, 2136, 555, 1, 601, kDst + 1806}},
       1,
       2},
  };
  // The task struct declares no equality, so its fields are copied to tuples that compare all six
  // values at once. A field added to the struct must be added here too, or a wrong value in it
  // would go unnoticed.
  const auto fields = [](const std::vector<T>& tasks) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> out;
    for (const T& t : tasks) {
      out.emplace_back(t.source_offset, t.destination_offset, t.block_bytes, t.block_count,
                       t.dst_block_stride_bytes, t.direct_dst_ptr);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<LocalMappedConcatTaskPlan> plan =
        build_local_mapped_concat_tasks({c.job}, c.chunk);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_EQ(fields(plan->tasks), fields(c.tasks));
    // A task counts as strided only when it holds several blocks. Four blocks cut three and one
    // give one strided task, although the lone last block still carries the 4 MiB stride.
    EXPECT_EQ(plan->strided_tasks, c.strided);
    EXPECT_EQ(plan->direct_tasks, c.direct);
    EXPECT_EQ(plan->layout_tasks, c.tasks.size() - c.direct);
  }
}

// The cases use a 4 MiB chunk and a fragment of four 1 MiB blocks 4 MiB apart, which is admitted,
// and each refused case breaks one requirement of it.
TEST(LocalMappedConcatTasksTest, AdmissionRefusesFragmentsBeforeAnyByteMoves) {
  MappedConcatJob two = concat_job(0, 64, 4, kMiB, 4 * kMiB, 0);
  // Two participants are refused even though the fragment's per-rank lists still have a single
  // entry: the participant count is checked before the fragment is looked at.
  two.ranks.resize(2);
  MappedConcatJob past = concat_job(0, 64, 4, kMiB, 4 * kMiB, 0);
  // The fragment ends at row 64 while the tensor now has 32 rows.
  past.fragments[0].source.shape = {32, 1 << 15};
  struct Case {
    const char* name;
    MappedConcatJob job;
    absl::Status want;
  };
  // A stride of 1 MiB - 1 would make each block overwrite the last byte of the one before it. An 8
  // MiB block cannot fit the 4 MiB chunk, and blocks of a multi-range fragment are not split. 63
  // rows leave 3 over when divided among 4 blocks.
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

// Each case goes through both stages and lists both results, since each stage must refuse the job
// by itself. Their wording often differs, and missing destination offsets differ in code alone:
// InvalidArgument from admission, FailedPrecondition from the build.
TEST(LocalMappedConcatTasksTest, RefusalsOfAdmissionAndTaskBuildingInOrder) {
  auto with = [](MappedConcatJob j, const std::function<void(ConcatFragment&)>& change) {
    change(j.fragments[0]);
    return j;
  };
  // The two valid bases: `multi` has four blocks of 16 rows, `single` has one block of 64 rows.
  // They take different paths, as the multi-range and single-range messages show.
  const MappedConcatJob multi = concat_job(0, 64, 4, kMiB, 4 * kMiB, 0);
  const MappedConcatJob single = concat_job(0, 64, 1, kMiB, kMiB, 0);
  // With no fragments there is nothing to cut, yet the job is still refused, so the participant
  // count is checked for each job and not for each fragment.
  MappedConcatJob two_without_fragments = multi;
  two_without_fragments.ranks.resize(2);
  two_without_fragments.fragments.clear();
  auto no_offsets = [](ConcatFragment& f) { f.rank_dst_offset.clear(); };
  auto no_ends = [](ConcatFragment& f) { f.rank_src_end.clear(); };
  auto no_prefix = [](ConcatFragment& f) { f.prefix_count = 0; };
  // The 8 extra bytes cannot be shared among the 16 rows of a block, so the bytes per row would
  // not be a whole number. Both sizes change together so that the matching-block check still
  // passes and this later one is reached.
  auto odd_blocks = [](ConcatFragment& f) { f.src_block_bytes = f.dst_block_bytes = kMiB + 8; };
  auto smaller_source_block = [](ConcatFragment& f) { f.src_block_bytes = kMiB / 2; };
  struct Case {
    const char* name;
    MappedConcatJob job;
    uint64_t chunk;
    absl::Status admitted, built;
  };
  // The empty range [5, 5) counts as an invalid source range and not as a fragment with nothing to
  // do. Three rows cannot share a 1 MiB block evenly, which a single-range fragment refuses just
  // as a multi-range one does.
  const Case cases[] = {
      {"two_destinations_without_fragments", two_without_fragments, 4 * kMiB,
       absl::InvalidArgumentError(
           "local mapped concat admission requires exactly one destination"),
       absl::InvalidArgumentError(
           "local mapped concat task build requires exactly one destination")},
      {"no_chunk", single, 0,
       absl::InvalidArgumentError("local mapped concat executor requires a non-empty host buffer"),
       absl::InvalidArgumentError(
           "local mapped concat executor requires a non-empty host buffer")},
      {"no_destination_offsets", with(multi, no_offsets), 4 * kMiB,
       absl::InvalidArgumentError("local mapped concat requires destination logical offsets"),
       absl::FailedPreconditionError("local mapped concat requires destination logical offsets")},
      {"start_without_end", with(multi, no_ends), 4 * kMiB,
       absl::InvalidArgumentError("local mapped concat has mismatched source rank ranges"),
       absl::InvalidArgumentError("local mapped concat has mismatched source rank ranges")},
      {"empty_row_range", concat_job(5, 5, 1, kMiB, kMiB, 0), 4 * kMiB,
       absl::InvalidArgumentError("local mapped concat fragment has invalid source range"),
       absl::InvalidArgumentError("local mapped concat fragment has invalid source range")},
      {"zero_prefix_count", with(multi, no_prefix), 4 * kMiB,
       absl::InvalidArgumentError("local mapped multi-range concat has zero prefix count"),
       absl::InvalidArgumentError(
           "local mapped multi-range concat has invalid source block geometry")},
      {"single_range_rows_not_whole", concat_job(0, 3, 1, kMiB, kMiB, 0), 4 * kMiB,
       absl::InvalidArgumentError(
           "local mapped single-range concat has invalid dim0 source block"),
       absl::InvalidArgumentError(
           "local mapped single-range concat has invalid dim0 source block")},
      {"source_block_other_than_destination", with(multi, smaller_source_block), 4 * kMiB,
       absl::InvalidArgumentError(
           "local mapped multi-range concat requires matching source and destination blocks"),
       absl::InvalidArgumentError(
           "local mapped multi-range concat source/destination block mismatch")},
      {"rows_not_whole_blocks", concat_job(0, 63, 4, kMiB, 4 * kMiB, 0), 4 * kMiB,
       absl::InvalidArgumentError(
           "local mapped multi-range concat source rows are not divisible by prefix count"),
       absl::InvalidArgumentError(
           "local mapped multi-range concat has invalid source block geometry")},
      {"block_not_whole_rows", with(multi, odd_blocks), 4 * kMiB,
       absl::InvalidArgumentError(
           "local mapped multi-range concat has invalid per-block source geometry"),
       absl::InvalidArgumentError(
           "local mapped multi-range concat has invalid per-row source block size")},
      {"block_larger_than_a_chunk", multi, kMiB / 2,
       absl::FailedPreconditionError(
           "local mapped multi-range concat block exceeds pinned buffer size"),
       absl::FailedPreconditionError(
           "local mapped multi-range concat block exceeds pinned buffer size")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admit_local_mapped_concat_jobs({c.job}, c.chunk), c.admitted);
    // The build is called even when admission has refused the job, which shows that it does not
    // rely on admission for these checks.
    EXPECT_EQ(build_local_mapped_concat_tasks({c.job}, c.chunk).status(), c.built);
  }
}

// A fragment with an empty source block is skipped and not refused, by admission and by task
// building alike.
TEST(LocalMappedConcatTasksTest, EmptyBlocksAndEmptyListsYieldNoTasks) {
  MappedConcatJob empty = concat_job(0, 64, 4, kMiB, 4 * kMiB, 0);
  // Only the source block is emptied; the destination block keeps its 1 MiB. The missing offsets
  // would be an error in a fragment with bytes, so an OK result shows that the skip comes before
  // the offset check.
  empty.fragments[0].src_block_bytes = 0;
  empty.fragments[0].rank_dst_offset.clear();  // not looked at
  EXPECT_TRUE(admit_local_mapped_concat_jobs({empty}, 4 * kMiB).ok());
  // A list holding one empty fragment and a list with no jobs must give the same plan: no tasks
  // and all counters 0.
  for (const std::vector<MappedConcatJob>& jobs : {std::vector<MappedConcatJob>{empty},
                                                   std::vector<MappedConcatJob>{}}) {
    absl::StatusOr<LocalMappedConcatTaskPlan> plan = build_local_mapped_concat_tasks(jobs, kMiB);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_TRUE(plan->tasks.empty());
    EXPECT_EQ(plan->read_bytes + plan->direct_bytes + plan->layout_bytes + plan->strided_bytes +
                  plan->direct_tasks + plan->layout_tasks + plan->strided_tasks,
              0u);
  }
}

// Calls the append step directly, as the fragments in the other tests do not reach such sizes.
TEST(LocalMappedConcatTasksTest, ATaskOfMoreThan64BitsOfBytesIsOutOfRange) {
  LocalMappedConcatTaskPlan plan;
  LocalMappedConcatTask task;
  // 2^33 x 2^33 = 2^66 does not fit 64 bits. A wrapped product would be 0, and the task would then
  // be dropped as empty instead of being reported.
  task.block_bytes = uint64_t{1} << 33;
  task.block_count = uint64_t{1} << 33;
  EXPECT_EQ(append_local_mapped_concat_task(task, plan),
            absl::OutOfRangeError("local mapped concat task byte count overflow"));
  // The size is checked before the plan is touched, so a failed append leaves the tasks and
  // counters as they were.
  EXPECT_TRUE(plan.tasks.empty());
  EXPECT_EQ(plan.read_bytes, 0u);
  // Now the product really is 0: the call succeeds and adds no task, although a block is still
  // 2^33 bytes.
  task.block_count = 0;
  EXPECT_TRUE(append_local_mapped_concat_task(task, plan).ok());
  EXPECT_TRUE(plan.tasks.empty());
}

// Partial jobs: copy items of a [6, 8] 2-byte source "s" (at 0) into parts of a [6, 8] "d" of
// the mapped space (at 0).
class LocalPartialJobsTest : public ::testing::Test {
 protected:
  // Builds a participant whose work and lane map agree: the map sends each destination byte of the
  // given items to the source byte the item copies, which a job must match to be accepted.
  MappedTargetParticipant participant(std::vector<testing::Destination> dsts) {
    MappedTargetParticipant p;
    p.rank = 0;
    p.device_id = 0;
    p.work = testing::compile_work(dsts);
    // 96 is the size of the whole destination, 6 x 8 elements of 2 bytes, with one mapping entry
    // per byte.
    const std::vector<uint64_t> mapping = testing::naive_mapping(96, dsts);
    std::vector<uint64_t> full = mapping;
    for (uint64_t i = 0; i < full.size(); ++i) {
      // Bytes that no item writes are mapped too, but to sources far beyond the 96 bytes of "s". A
      // job that wrote outside its item's selection would find a source that does not match the
      // byte it reads.
      if (full[i] == testing::kUnmapped) full[i] = 100000 + i;  // mapped, but from elsewhere
    }
    p.byte_range_map = testing::map_of(full);
    // One storage holds the entire destination, so an item crosses a storage boundary only when a
    // case replaces this layout.
    p.layout = {{0, 96, kDst}};
    return p;
  }
  // Rows are 16 bytes in both tensors, so row r starts at byte 16 x r on either side.
  const materialization::view::TensorSpec s_ = tensor("s", {6, 8}, 2, 0);
  const materialization::view::TensorSpec d_ = tensor("d", {6, 8}, 2, 0);
};

// The first item copies rows 1-2, columns 2-5 to rows 0-1, columns 0-3, which is 2 x 4 x 2 = 16
// bytes. It covers part of both axes and so needs a rect2d job; the second takes whole rows and
// needs only dim0. They share no destination byte, so accepting the first does not block the
// second.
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
  // Rows 3-5 start at 3 x 16 = 48 bytes. The offset is carried by the slice, while the destination
  // address stays that of the tensor's first byte.
  EXPECT_EQ(plan->jobs[1].job.slices[0].dst_offset, 48u);
  EXPECT_EQ(plan->handled_source_bytes, 16u + 48);
}

// Columns 2..5 of every row: a dim1 job whose slice starts two elements into the destination rows
// and steps a whole destination row.
TEST_F(LocalPartialJobsTest, AColumnBandBecomesADim1Job) {
  // The capture has to exist before the call, because the summary line is written during it.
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
  // Two 2-byte elements make the offset of 4. The pitch is the full destination row, 8 x 2 = 16
  // bytes, and not the band's width of 8; a packed pitch would write the second row into the
  // first.
  EXPECT_EQ(slice.dst_offset, 4u);
  EXPECT_EQ(slice.dst_pitch, 16u);
  EXPECT_EQ(slice.axis_start, 2u);
  EXPECT_EQ(slice.axis_count, 4u);
  EXPECT_EQ(slice.dst_bytes, 48u);
  // Six rows of 4 x 2 bytes make 48. The count covers the selected bytes and not the 96 bytes of
  // the whole rows that a dim1 read takes in.
  EXPECT_EQ(plan->handled_source_bytes, 48u);
  EXPECT_EQ(log.count(" accepted_dim0=0 accepted_dim1=1 accepted_rect2d=0 accepted_bytes=48 "), 1)
      << log.text();
}

// A skipped item is not an error: the call succeeds without a job for it, and the summary line
// records the reason and the bytes. Each case has one item and checks which counter it went to.
TEST_F(LocalPartialJobsTest, ItemsNoJobExpressesOrThatMeetHandledBytesAreLeftOver) {
  using materialization::view::AxisRange;
  using materialization::view::CopyShape;
  // Writes destination bytes 48 to 95, which is the range that the handled intervals, the lane map
  // and the storage split in the cases are measured against.
  const testing::Destination rows{
      d_, BindingOpKind::kSliceCopy, {testing::Placement{s_, sel({{0, 3, 6}}), sel({{0, 3, 6}})}}};
  const testing::Destination whole{
      d_, BindingOpKind::kExactCopy, {testing::Placement{s_, sel(), sel()}}};
  const testing::Destination block{
      d_,
      BindingOpKind::kSliceCopy,
      {testing::Placement{s_, sel({{0, 1, 3}, {1, 2, 6}}), sel({{0, 0, 2}, {1, 0, 4}})}}};
  // Removes the work item's shape class, so the builder cannot choose a replicated, dim0 or dim1
  // job from it. The rect2d form, which needs only two dimensions, remains.
  auto unclassified = [](MappedTargetParticipant& p) {
    p.work.items[0].copy_shape = CopyShape::kUnclassified;
  };
  // Counters after " considered=1": accepted per builder and bytes, then lane, already,
  // overlap and unsupported with their bytes.
  struct Case {
    const char* name;
    testing::Destination item;
    std::vector<ByteInterval> handled;
    std::function<void(MappedTargetParticipant&)> change;
    size_t jobs;
    // Matched as part of the summary line, so a case may list only the counters that matter to it.
    const char* counters;
  };
  // Handled bytes that cover the item's whole destination count as already done, while those that
  // cover just a part count as an overlap. Both leave the item without a job, and in both all 48
  // bytes are counted, not only the ones that meet.
  const Case cases[] = {
      {"taken", rows, {}, [](auto&) {}, 1,
       "accepted_replicated=0 accepted_dim0=1 accepted_dim1=0 accepted_rect2d=0 "
       "accepted_bytes=48 skipped_lane=0 skipped_lane_bytes=0 skipped_already=0 "
       "skipped_already_bytes=0 skipped_overlap=0 skipped_overlap_bytes=0 skipped_unsupported=0 "
       "skipped_unsupported_bytes=0"},
      {"already_handled", rows, {{40, 100}}, [](auto&) {}, 0,
       "accepted_bytes=0 skipped_lane=0 skipped_lane_bytes=0 skipped_already=1 "
       "skipped_already_bytes=48 skipped_overlap=0 skipped_overlap_bytes=0 skipped_unsupported=0 "},
      {"partly_handled", rows, {{60, 70}}, [](auto&) {}, 0,
       "accepted_bytes=0 skipped_lane=0 skipped_lane_bytes=0 skipped_already=0 "
       "skipped_already_bytes=0 skipped_overlap=1 skipped_overlap_bytes=48 skipped_unsupported=0 "},
      {"outside_the_lane_map",
       rows,
       {},
       [](auto& p) { p.byte_range_map.segments.back().kind = loader::ByteRangeSegmentKind::kPad; },
       0,
       "accepted_bytes=0 skipped_lane=1 skipped_lane_bytes=48 skipped_already=0 "
       "skipped_already_bytes=0 skipped_overlap=0 skipped_overlap_bytes=0 skipped_unsupported=0 "},
      {"crossing_two_storages",
       rows,
       {},
       [](auto& p) {
         // The first storage ends at byte 50, inside the item's 48 to 95. The two are adjacent in
         // the mapped space but not in memory, so no single destination address can serve the job.
         p.layout = {{0, 50, kDst}, {50, 46, kDst + 4096}};
       },
       0, "skipped_overlap_bytes=0 skipped_unsupported=1 skipped_unsupported_bytes=48"},
      {"whole_tensor", whole, {}, [](auto&) {}, 1, "accepted_replicated=1 accepted_dim0=0 "},
      {"whole_tensor_of_another_dtype",
       whole,
       {},
       [](auto& p) { p.work.items[0].fragments[0].source_spec.dtype = "torch.float16"; },
       0, "skipped_unsupported=1 skipped_unsupported_bytes=96"},
      // Rows longer than a chunk still make a job: the load's admission refuses it.
      {"block", block, {}, [](auto&) {}, 1, "accepted_rect2d=1 accepted_bytes=16 "},
      {"no_partition_over_2d", rows, {}, unclassified, 1,
       "accepted_dim0=0 accepted_dim1=0 accepted_rect2d=1 accepted_bytes=48 "},
      {"no_partition_over_1d",
       rows,
       {},
       [&](auto& p) {
         unclassified(p);
         // Both specs become one-dimensional so that they still agree with each other. The range
         // [3, 6) now selects three elements instead of three rows, which is why 6 bytes are
         // counted and not 48. With a single dimension the rect2d form is not available either.
         for (auto* spec :
              {&p.work.items[0].dst_spec, &p.work.items[0].fragments[0].source_spec}) {
           spec->shape = {48};
           spec->stride = {1};
         }
       },
       0, "accepted_bytes=0 skipped_lane=0 skipped_lane_bytes=0 skipped_already=0 "
          "skipped_already_bytes=0 skipped_overlap=0 skipped_overlap_bytes=0 "
          "skipped_unsupported=1 skipped_unsupported_bytes=6"},
      {"rect2d_range_on_dim_2",
       rows,
       {},
       [&](auto& p) {
         unclassified(p);
         // Only the source range gets the axis that a 2D tensor lacks. The destination can still
         // be measured, so the item is skipped with its 48 bytes; the same kind of axis in the
         // destination range fails the call, as the next test shows.
         p.work.items[0].fragments[0].source_range.axes.push_back(AxisRange{2, 0, 1});
       },
       0, "skipped_unsupported=1 skipped_unsupported_bytes=48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since `change` alters the work, the lane map or the layout in
    // place.
    MappedTargetParticipant p = participant({c.item});
    c.change(p);
    common::memory::testing::LogCapture log;
    absl::StatusOr<LocalPartialTensorJobPlan> plan =
        build_local_partial_tensor_jobs(p, c.handled);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_EQ(plan->jobs.size(), c.jobs);
    // Exactly one summary line with one item considered, whether or not the item became a job.
    EXPECT_EQ(log.count(std::string("local_mapped_partial_tensor_job_summary considered=1 ")), 1)
        << log.text();
    EXPECT_EQ(log.count(c.counters), 1) << log.text();
  }
}

// A destination selection that cannot be measured ends the whole call, with no plan and no
// summary line.
TEST_F(LocalPartialJobsTest, AnUnmeasurableDestinationEndsTheCall) {
  MappedTargetParticipant p = participant(
      {{d_,
        BindingOpKind::kSliceCopy,
        {testing::Placement{s_, sel({{0, 3, 6}}), sel({{0, 3, 6}})}}}});
  // The destination is 2D, so axis 5 does not exist and the item's byte spans cannot be formed.
  // Without them the builder can neither compare the item with the handled bytes nor count it as
  // skipped.
  p.work.items[0].fragments[0].destination_range.axes.push_back(
      materialization::view::AxisRange{5, 0, 1});
  common::memory::testing::LogCapture log;
  EXPECT_FALSE(build_local_partial_tensor_jobs(p, {}).ok());
  // The summary is written only once all items have been gone through, so a call that fails
  // partway logs none.
  EXPECT_EQ(log.count("local_mapped_partial_tensor_job_summary"), 0);
}

}  // namespace
}  // namespace marrowgate::store::replica

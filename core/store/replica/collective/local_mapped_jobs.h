#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/concat_jobs.h"
#include "core/store/replica/collective/mapped_segments.h"
#include "core/store/replica/collective/mapped_tensor_jobs.h"

// The jobs of a load into one GPU's mapped target and the copy tasks made of them: the partial
// tensor jobs (copies of part of a source tensor into part of a destination tensor that the base
// planner leaves out), the admission of every tensor and concat job before any byte moves, and
// the tasks, each of which reads at most one pinned chunk. A job here has one slice and one
// destination (the participant's device and the address of its destination tensor's first byte);
// its slice kind kRect2d makes it a rect2d job whatever its job kind says. Pure; any thread.
namespace marrowgate::store::replica {

// a x b, a + b; OutOfRange "<context> overflows uint64_t" past 64 bits.
absl::StatusOr<uint64_t> checked_mul_u64(uint64_t a, uint64_t b, std::string_view context);
absl::StatusOr<uint64_t> checked_add_u64(uint64_t a, uint64_t b, std::string_view context);

struct LocalPartialTensorJobPlan {
  std::vector<MappedTensorJob> jobs;         // in work item order
  std::vector<ByteInterval> handled_ranges;  // the jobs' destination ranges, merged
  uint64_t handled_source_bytes = 0;
  uint64_t handled_root_dst_bytes = 0;
};

// Copy items (kind kCopy, one fragment) whose destination lies in the participant's lane map and
// touches no `handled` byte become replicated, dim0, dim1 or rect2d jobs, item by item (an
// accepted item's bytes count as handled for the next). An item is left to the byte-range pass
// when no job expresses it, when its rows or columns leave its tensors, when its destination
// leaves one target storage, or when the lane map does not send every byte the job writes to exactly the byte it reads. Errors:
// those of the destination's byte spans, and OutOfRange where a job's geometry leaves 64 bits.
// Logs "local_mapped_partial_tensor_job_summary".
absl::StatusOr<LocalPartialTensorJobPlan> build_local_partial_tensor_jobs(
    const MappedTargetParticipant& participant, const std::vector<ByteInterval>& handled);

// Every job, in order, before any byte moves; the first failure is returned. InvalidArgument for
// a job without exactly one slice and destination, a destination on another device, an empty or
// mismatched slice, a zero element size, rows or columns outside the tensor, a destination byte
// count that does not match its geometry, a destination that leaves the target storage (of
// `layout`) holding its first byte; FailedPrecondition for a dim1 or rect2d source row longer
// than `chunk_bytes`.
absl::Status admit_local_mapped_tensor_jobs(const std::vector<MappedTensorJob>& jobs,
                                            int32_t device, uint64_t chunk_bytes,
                                            const std::vector<TargetLayoutEntry>& layout);

// One copy of at most one pinned chunk of source bytes into the GPU.
struct LocalMappedTensorTask {
  enum class Kind : uint8_t { kContiguous = 0, kRect2d = 1 };
  Kind kind = Kind::kContiguous;
  uint64_t source_offset = 0;  // in the artifact's byte space
  uint64_t read_bytes = 0;
  uint64_t dst_ptr = 0;
  uint64_t destination_bytes = 0;
  // Rect2d: `rows` rows of destination_bytes / rows bytes, each at src_col_offset_bytes of a
  // src_pitch_bytes row of the chunk, dst_pitch_bytes apart in the destination.
  uint64_t src_col_offset_bytes = 0;
  uint64_t src_pitch_bytes = 0;
  uint64_t dst_pitch_bytes = 0;
  uint64_t rows = 0;
};

struct LocalMappedTensorTaskPlan {
  std::vector<LocalMappedTensorTask> tasks;  // by source offset, build order kept among equals
  uint64_t replicated_jobs = 0;
  uint64_t dim0_jobs = 0;
  uint64_t dim1_jobs = 0;
  uint64_t rect2d_jobs = 0;
  uint64_t task_count = 0;
  uint64_t read_bytes = 0;
  uint64_t dst_bytes = 0;
};

// The tasks of admitted jobs: dim0 and replicated slices cut into chunks, dim1 bands and rect2d
// blocks into runs of whole source rows that fit a chunk. The first failure is returned and no
// tasks (the messages of the admission's checks; OutOfRange where a size or address leaves 64
// bits; ResourceExhausted for a source row longer than the chunk).
absl::StatusOr<LocalMappedTensorTaskPlan> build_local_mapped_tensor_tasks(
    const std::vector<MappedTensorJob>& jobs, int32_t device, uint64_t chunk_bytes);

// Every fragment of every job, in order, before any byte moves; InvalidArgument for a job with
// other than one participant, an unusable geometry, rows outside the source tensor;
// FailedPrecondition for a block of several rows per block longer than `chunk_bytes`.
absl::Status admit_local_mapped_concat_jobs(const std::vector<MappedConcatJob>& jobs,
                                            uint64_t chunk_bytes);

// block_count source blocks, contiguous in the source, to destination blocks
// dst_block_stride_bytes apart from mapped offset destination_offset: straight to direct_dst_ptr
// when it is set, else through the target layout.
struct LocalMappedConcatTask {
  uint64_t source_offset = 0;
  uint64_t destination_offset = 0;
  uint64_t block_bytes = 0;
  uint64_t block_count = 0;
  uint64_t dst_block_stride_bytes = 0;
  uint64_t direct_dst_ptr = 0;
};

struct LocalMappedConcatTaskPlan {
  std::vector<LocalMappedConcatTask> tasks;  // by source offset, destination offset, bytes
  uint64_t read_bytes = 0;
  uint64_t direct_bytes = 0;
  uint64_t layout_bytes = 0;
  uint64_t strided_bytes = 0;
  uint64_t direct_tasks = 0;
  uint64_t layout_tasks = 0;
  uint64_t strided_tasks = 0;
};

// Adds `task` and its bytes to the plan's counters; a task of no bytes is dropped. OutOfRange
// "local mapped concat task byte count overflow" when block_bytes x block_count leaves 64 bits.
absl::Status append_local_mapped_concat_task(const LocalMappedConcatTask& task,
                                             LocalMappedConcatTaskPlan& plan);

absl::StatusOr<LocalMappedConcatTaskPlan> build_local_mapped_concat_tasks(
    const std::vector<MappedConcatJob>& jobs, uint64_t chunk_bytes);

}  // namespace marrowgate::store::replica

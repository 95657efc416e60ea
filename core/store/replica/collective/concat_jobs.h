#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/mapped_segments.h"

// Concat jobs of loads into mapped targets: a destination tensor made of runs of source rows
// placed side by side (a concatenation work item), or of single source rows placed row by row
// (expert rows), moved block run by block run instead of byte range by byte range. Planning only:
// no file, device or NCCL call. A candidate that does not fit is skipped and its bytes stay with
// the byte-range pass; the participant's byte range map is the authority, so a candidate is kept
// only where the map sends every byte its blocks write to exactly the source bytes it reads,
// inside its source tensor. Pure; any thread.
namespace marrowgate::store::replica {

// One piece of a destination block that lies in one target storage.
struct ConcatBlockSpan {
  uint64_t block_offset = 0;  // inside its block
  uint64_t length = 0;
  uint64_t device_ptr = 0;
};

// One source fragment of a concat job: per participant, `prefix_count` blocks of K consecutive
// rows of the source tensor (K = (rank_src_end - rank_src_start) / prefix_count, the same for
// every participant), block j from row rank_src_start + j * K, written to mapped offset
// rank_dst_offset + j * dst_block_stride_bytes, dst_block_bytes (= src_block_bytes) long.
struct ConcatFragment {
  // The source tensor (name, source_offset, bytes, shape, stride, dtype, storage_offset,
  // element_size); its kind and slices are not used.
  CollectiveTensorJob source;
  int64_t src_start = 0;  // the first participant's rows of one block; 0 in expert jobs
  int64_t src_end = 0;
  std::vector<int64_t> rank_src_start;  // per participant: its first row
  std::vector<int64_t> rank_src_end;    // per participant: one past its last row
  uint64_t prefix_count = 0;            // blocks
  uint64_t src_block_bytes = 0;
  uint64_t dst_block_offset_bytes = 0;
  uint64_t dst_block_stride_bytes = 0;
  uint64_t dst_block_bytes = 0;
  std::vector<uint64_t> rank_dst_offset;  // per participant: mapped offset of block 0
  // Per participant: the device address of block 0 when the whole block run lies in one target
  // storage, else 0 and its blocks' pieces per storage in rank_block_spans (one list per block).
  std::vector<uint64_t> rank_dst_ptr;
  std::vector<std::vector<std::vector<ConcatBlockSpan>>> rank_block_spans;
};

struct MappedConcatJob {
  std::string name;
  uint64_t dst_offset = 0;      // the destination tensor on the first participant; 0 for expert
  uint64_t dst_size_bytes = 0;  // jobs
  uint64_t prefix_count = 0;
  std::vector<CollectiveParticipant> ranks;  // per participant: rank and device_id
  std::vector<ConcatFragment> fragments;
  // Per participant: the mapped ranges the job's blocks write, merged.
  std::vector<std::vector<ByteInterval>> ranges;
  // What the job adds to the plan's handled_source_bytes and handled_root_dst_bytes, so that a
  // load running only some jobs counts those the same way.
  uint64_t source_bytes = 0;
  uint64_t root_dst_bytes = 0;  // a concatenation job: its whole destination tensor
};

struct MappedConcatJobPlan {
  std::vector<MappedConcatJob> jobs;  // concat jobs in candidate order, then expert jobs
  // Per participant: the mapped ranges the jobs write, merged.
  std::vector<std::vector<ByteInterval>> handled_ranges;
  uint64_t handled_source_bytes = 0;
  uint64_t handled_root_dst_bytes = 0;
};

// Both passes over the participants (in rank order): concatenation items of the first
// participant (every participant matched by destination name, its fragments alike but for their
// rows), then groups of expert rows. Besides the geometry checks, a candidate is skipped when a
// block leaves its destination tensor, when its rows leave the source tensor, when the map does
// not send a block to exactly its source rows, when its geometry leaves 64 bits, and (several
// participants) when the participants' first rows differ by other than whole blocks. Logs the
// skips and a summary line per pass. The only error: InvalidArgument "tensor shape must be
// positive" (an expert group's destination with a dimension of 0 past the second).
absl::StatusOr<MappedConcatJobPlan> build_mapped_concat_jobs(
    const std::vector<MappedTargetParticipant>& participants,
    const MaterializationStrategySettings& settings);

// Bytes of rows [start, end) of a tensor: (end - start) x element_size x shape[1] x ...; the
// element size alone for an empty shape. InvalidArgument "contiguous_dim0_slice_bytes requires
// end > start"; OutOfRange "contiguous_dim0_slice_bytes overflows" beyond 64 bits.
absl::StatusOr<uint64_t> contiguous_dim0_slice_bytes(const std::vector<int64_t>& shape,
                                                     uint64_t element_size, int64_t start,
                                                     int64_t end);

// Each of `block_count` blocks (block b at base_offset + b x block_stride, block_bytes long) cut
// into its pieces per target storage. FailedPrecondition "concat block target span extends
// beyond storage coverage" / "concat block target span has uncovered gap"; OutOfRange when a
// position leaves 64 bits.
absl::StatusOr<std::vector<std::vector<ConcatBlockSpan>>> concat_block_target_spans(
    const MappedTargetParticipant& participant, uint64_t base_offset, uint64_t block_bytes,
    uint64_t block_stride, uint64_t block_count);

}  // namespace marrowgate::store::replica

#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/replica/collective/collective_records.h"

// Per-tensor jobs from the participants' typed work, and the checks that keep every load from
// writing a byte the work did not ask for. Pure functions; any thread.
namespace marrowgate::store::replica {

// One job per tensor of participant 0's work, in source order (then by name), with one slice per
// participant in participant order. Refuses, before any byte moves:
//   Unimplemented (a shape no collective or local batched path takes; the caller falls back):
//     an item with covered bytes that makes no job (another kind than a copy, several fragments, a
//     second item of one name, a tensor of a participant that participant 0 lacks), a destination
//     that is not one byte span, a replicated item not covering its whole tensor, a dim0 item whose
//     bytes are not its rows, partitions or sources that differ between participants, an
//     unclassified copy ("unknown tensor work partition for <name>");
//   FailedPrecondition "collective disk load requires the same tensor work set: <name>" when a
//     participant lacks a tensor of participant 0;
//   InvalidArgument naming the tensor: a dim0 or dim1 item without exactly one source axis on its
//     dimension, rows or a column band outside the tensor, a destination outside the participant's
//     allocation (when it has one). Byte positions beyond 64 bits are OutOfRange.
// No partial list is returned.
absl::StatusOr<std::vector<CollectiveTensorJob>> build_collective_tensor_jobs(
    const std::vector<CollectiveParticipant>& participants);

// Where a one-fragment copy item writes in its destination byte space: {offset, covered_bytes}.
// Unimplemented when its destination range is not one byte span (or differs from covered_bytes).
absl::StatusOr<std::pair<uint64_t, uint64_t>> item_destination_span(
    const materialization::view::TypedWorkItem& item);

// The source tensor of a job: name, source_offset and bytes (the spec's logical offset and
// length), shape, stride, dtype, storage_offset and element_size; kind replicated and no slices.
// InvalidArgument "negative dimension in <name>".
absl::StatusOr<CollectiveTensorJob> tensor_job_source(
    const materialization::view::TensorSpec& spec);

// source_offset + storage_offset x element_size. OutOfRange "source storage_offset byte conversion
// overflows" / "source base offset overflows".
absl::StatusOr<uint64_t> tensor_source_offset(const CollectiveTensorJob& job);

// Bytes of a dim0 row: element_size times the dimensions after the first (element_size below
// rank 2). Saturates at UINT64_MAX (the job checks refuse such tensors).
uint64_t dim0_row_bytes(const CollectiveTensorJob& job);

// The bytes reading every participant's share separately would read: replicated, slices x bytes;
// dim0, the sum of dst_bytes; dim1, the non-empty slices (at least 1) x bytes.
uint64_t tensor_independent_read_bytes(const CollectiveTensorJob& job);

// The storages back to back from offset 0, in the given order. InvalidArgument "mapped collective
// target storage length must be non-zero", "mapped collective target storage base address must be
// non-null", "mapped collective target total_size mismatch" (a non-zero total_size other than the
// sum); OutOfRange "mapped collective target layout length overflow".
absl::StatusOr<std::vector<TargetLayoutEntry>> build_mapped_target_layout(
    const TargetStorageLayout& target);

}  // namespace marrowgate::store::replica

#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/replica/collective/collective_records.h"

// Which tensors of a load into mapped targets move as whole tensor jobs (read once, delivered to
// every participant by the collective tensor jobs) and which mapped bytes those jobs cover, so
// that the load's byte-range pass leaves them out. Pure; any thread.
namespace marrowgate::store::replica {

// One planned tensor: the job as participant 0 names it (every slice's dst_offset 0) and one
// destination per participant, of which rank, device_id and device_ptr (the address of the
// tensor's bytes in that participant's target) are set.
struct MappedTensorJob {
  CollectiveTensorJob job;
  std::vector<CollectiveParticipant> destinations;
};

using ByteInterval = std::pair<uint64_t, uint64_t>;  // [first, second)

struct MappedTensorJobPlan {
  std::vector<MappedTensorJob> jobs;  // in candidate order
  // Per participant: the mapped ranges the jobs write, sorted, touching ranges merged.
  std::vector<std::vector<ByteInterval>> covered;
  uint64_t tensor_job_source_bytes = 0;
  uint64_t tensor_job_root_dst_bytes = 0;
};

// A tensor is planned only when every participant asks for it alike (same partition, target
// tensor and fragment), its destination lies in one target storage, and the participant's byte
// range map sends exactly that destination to exactly the source bytes the job reads (one run, or
// one run per row of a column band). Any other tensor is left to the byte-range pass; planning
// fails on no tensor. Partitions: copy_shape 2 a dim0 job, 3 a dim1 job, above 3 a replicated
// job, 0 and 1 none. No participants: an empty plan.
absl::StatusOr<MappedTensorJobPlan> plan_mapped_tensor_jobs(
    const std::vector<MappedTargetParticipant>& participants);

// Sorts by start and merges ranges that overlap or touch, in place.
void merge_byte_ranges(std::vector<ByteInterval>& ranges);

}  // namespace marrowgate::store::replica

#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/mapped_segments.h"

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
  std::vector<ByteInterval> ranges;  // per participant: the mapped range the job writes
};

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

// The planners' order of work items: by the source offset of the first fragment (items without
// fragments last), then by destination name, then by the first fragment's source name (the
// destination name without fragments); names compare as byte strings. A strict weak order.
bool typed_work_item_before(const materialization::view::TypedWorkItem* a,
                            const materialization::view::TypedWorkItem* b);

}  // namespace marrowgate::store::replica

#pragma once

#include <cstdint>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/collective/collective_records.h"

// The owner-file planner of the collective disk load: which participant reads which tensor (all
// tensors of one safetensors file with one owner, unless that leaves the owners too unbalanced,
// then tensor by tensor to the least loaded owner), cut into batches under a byte budget. Pure;
// any thread.
namespace marrowgate::store::replica {

struct OwnerFilePlacement {
  uint64_t tensor_index = 0;
  uint64_t file_index = 0;  // position of the tensor's file among the files sorted by start
  int32_t owner_rank = 0;
  uint64_t source_begin = 0;  // tensor_source_offset
  uint64_t source_bytes = 0;
  uint64_t peer_bytes = 0;     // dst_bytes of every other participant
  uint64_t staging_bytes = 0;  // min(bytes, dim1 unit) for dim1, min(bytes, batch limit) else
};

struct OwnerFileBatch {
  int32_t owner_rank = 0;
  uint64_t source_bytes = 0;
  uint64_t staging_bytes = 0;
  uint64_t peer_bytes = 0;
  uint64_t first_source_offset = UINT64_MAX;
  std::vector<uint64_t> tensor_indices;  // in the owner's read order
};

struct OwnerFilePlan {
  std::vector<OwnerFilePlacement> placements;  // one per job, in job order
  std::vector<OwnerFileBatch> batches;         // in execution order
  std::vector<uint64_t> owner_bytes;           // per owner rank
  uint64_t unique_source_bytes = 0;
  uint64_t peer_transfer_bytes = 0;
  uint64_t dedup_saving_bytes = 0;
  double owner_skew_ratio = 1.0;
  bool segment_split = false;
};

// Errors: InvalidArgument "owner collective planning requires safetensors segments" (jobs but no
// files) and "owner collective planning requires world_size > 1"; OutOfRange for source positions
// beyond 64 bits and "offset not mapped to a safetensors file"; Unimplemented "owner collective
// does not support multi-file tensor source spans: <name>". No jobs: an empty plan.
absl::StatusOr<OwnerFilePlan> plan_owner_file_batches(
    const std::vector<CollectiveTensorJob>& jobs,
    const std::vector<loader::SafetensorsFileEntry>& segments, int32_t world_size,
    const MaterializationStrategySettings& settings, uint64_t default_batch_bytes);

// Largest entry over the mean; 1.0 for no entries or a zero sum.
double compute_owner_skew_ratio(const std::vector<uint64_t>& owner_bytes);

}  // namespace marrowgate::store::replica

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/collective/collective_records.h"

// The collective disk load: one artifact's safetensors files into the GPU buffers of every
// participant of a complete group, each tensor read once and delivered over one NCCL clique of the
// participants' devices. With the owner-file strategy the tensors are read in per-owner batches
// (the owner of a batch stages it on its GPU); every tensor no batch covers is read by
// participant 0.
namespace marrowgate::store::replica {

// The chunk limits of the owner-file pass: an owner's staging buffer (the batch bytes setting, the
// chunk size when 0, at most the chunk size) and the row chunks of its dim1 jobs (the dim1 staging
// setting, the former when 0, at most the former); both at least 1.
struct OwnerPassLimits {
  uint64_t workspace_bytes = 0;
  uint64_t dim1_bytes = 0;
};
OwnerPassLimits owner_pass_limits(const MaterializationStrategySettings& settings, uint64_t chunk);

// Runs on the leader's thread and holds the clique's mutex for the whole run, so runs over one
// device list take turns. `participants` are sorted by rank (participant i is clique member i).
// Refused before the first job: InvalidArgument "collective disk load participants are empty",
// InvalidArgument "collective disk load requires a pinned pool";
// the clique's and the root staging's errors; job building's and owner-file planning's errors;
// FailedPrecondition "collective disk load requires non-empty safetensors segments";
// RESOURCE_EXHAUSTED "failed to allocate pinned buffer for collective disk load" (two chunks are
// asked for, then one). Then the destination bytes no tensor covers are zeroed in every buffer,
// and the first failing step ends the run (destinations may be partly written; the caller fails
// every load of the group). Every resource is released on every path; the clique stays cached.
absl::StatusOr<CollectiveDiskLoadStats> execute_collective_disk_load(
    const std::vector<CollectiveParticipant>& participants,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MaterializationStrategySettings& settings);

}  // namespace marrowgate::store::replica

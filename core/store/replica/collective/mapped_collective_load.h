#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/store/replica/collective/collective_records.h"

// The load of one safetensors artifact into the mapped targets of every GPU of a collective
// group: participant 0 (the root) reads every byte from disk once; tensors and concatenations
// that qualify move as whole jobs, every other mapped byte through a chunk pipeline (read ahead
// into one of two pinned buffers, copied to the root's GPU, then device copies for the root's own
// pieces and NCCL send/receive pairs for the others'). The lane maps are the authority: a job
// runs only where every participant's map sends what it writes to exactly what it reads, and the
// bytes of every job that does not run (a switch off, a shape the executors cannot stage) go
// through the chunk pipeline instead.
namespace marrowgate::store::replica {

// Runs on the group leader's thread and holds the clique's mutex throughout. `participants` are
// sorted by rank; participant i is clique member i. Errors: InvalidArgument "mapped collective
// load participants are empty", "... requires a pinned pool", "... requires safetensors
// segments"; ResourceExhausted "failed to allocate pinned buffer for mapped collective load" /
// "failed to allocate second pinned buffer for mapped collective load"; those of the clique, the
// GPU backend, the planners, the jobs, the segment builder, the reads and NCCL. Every resource is
// released on every path, after the work queued on it has finished; bytes already delivered stay.
absl::StatusOr<CollectiveDiskLoadStats> execute_mapped_collective_load(
    const std::vector<MappedTargetParticipant>& participants,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options);

}  // namespace marrowgate::store::replica

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_types.h"
#include "core/cuda/nccl_api.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/nccl_clique.h"

// The three jobs that move one tensor from disk to every participant of a collective load, the
// owner reading each byte once: broadcast whole, dim0 rows, dim1 column bands. Each works chunk by
// chunk and synchronously: read a chunk into the one pinned host buffer, copy it to the owner's
// staging buffer, fan it out inside one NCCL group, wait for every clique stream, then reuse both
// buffers for the next chunk. The first failing step ends a job (an open NCCL group is closed
// first, so the thread's next job finds none open; every stream the job queued on is waited for);
// chunks delivered stay delivered. Jobs run on the thread that holds the clique's mutex.
namespace marrowgate::store::replica {

// Where one job stages its chunks: the pinned host buffer, the owner's device staging buffer, its
// host-to-device stream and the event recorded after each copy. chunk_limit never exceeds either
// buffer.
struct OwnerStaging {
  void* pinned = nullptr;
  uint64_t pinned_bytes = 0;
  uint64_t device_staging = 0;
  uint64_t device_staging_bytes = 0;
  cuda::cudaStream_t h2d_stream = nullptr;
  cuda::cudaEvent_t ready_event = nullptr;
  int32_t owner = 0;         // participant (and clique member) index
  uint64_t chunk_limit = 0;  // bytes per chunk (dim1: the staging size of its row chunks)
};

// The dim1 pack buffers of an owner (one slot per participant) and their stream, on the owner's
// device; they grow to the largest need and are reused across jobs.
struct Dim1PackState {
  std::vector<std::unique_ptr<common::memory::GpuDeviceMemory>> pack_buffers;
  uint64_t pack_capacity = 0;
  cuda::cudaStream_t pack_stream = nullptr;
  int32_t device = -1;
};

// One owner's resources kept across the batches of an owner-file pass.
struct OwnerRankWorkspace {
  std::unique_ptr<common::memory::GpuDeviceMemory> staging;
  uint64_t staging_bytes = 0;
  cuda::cudaStream_t h2d_stream = nullptr;
  cuda::cudaEvent_t ready_event = nullptr;
  int32_t device = -1;
  Dim1PackState pack;
};

// Every participant's destination gets the whole tensor.
absl::Status execute_replicated_collective_tensor(
    const CollectiveTensorJob& job, const std::vector<CollectiveParticipant>& participants,
    loader::SeekableSource& source, NcclClique& clique, const OwnerStaging& staging);

// Each participant gets its run of rows; *peer_bytes (when given) grows by what went over NCCL.
absl::Status execute_dim0_collective_tensor(
    const CollectiveTensorJob& job, const std::vector<CollectiveParticipant>& participants,
    loader::SeekableSource& source, NcclClique& clique, const OwnerStaging& staging,
    uint64_t* peer_bytes = nullptr);

// Each participant gets its band of columns of a 2-D tensor, packed on the owner and sent dense.
// `pack` (or a state of the call's own when null) holds the pack buffers. Refused before any byte
// moves: UNIMPLEMENTED "dim1 collective tensor must be 2D"; INVALID_ARGUMENT "dim1 collective
// tensor has zero row_bytes"; FAILED_PRECONDITION when a row does not fit the chunk limit or a
// slice's bytes are not whole rows of its band (check_collective_dim1_job).
absl::Status execute_dim1_collective_tensor(
    const CollectiveTensorJob& job, const std::vector<CollectiveParticipant>& participants,
    loader::SeekableSource& source, NcclClique& clique, const OwnerStaging& staging,
    Dim1PackState* pack, uint64_t* peer_bytes = nullptr);

// The dim1 shape checks above, for a load to make before its first job.
absl::Status check_collective_dim1_job(const CollectiveTensorJob& job, uint64_t chunk_limit);

// Frees a pack state's buffers and destroys its stream on its device (failures logged).
void release_dim1_pack_state(Dim1PackState& pack);

// `count` empty workspaces (device -1).
std::vector<OwnerRankWorkspace> make_owner_rank_workspaces(size_t count);

// For every workspace on a device: its event, H2D stream and pack stream destroyed on that device,
// then its buffers freed. A failing step logs a WARNING and the teardown goes on. Never fails.
void destroy_owner_rank_workspaces(std::vector<OwnerRankWorkspace>& workspaces);

// Exactly n bytes at `offset`: the source's error, or OUT_OF_RANGE "short read: got=<got>
// want=<n> offset=<offset>".
absl::Status read_exact_at(loader::SeekableSource& source, uint64_t offset, void* buffer,
                           uint64_t n);

// Waits for every member's stream, member by member; the first error is returned.
absl::Status synchronize_clique_streams(const NcclClique& clique);

// OK for success; else INTERNAL "<operation>: <NCCL error text>".
absl::Status nccl_status(const cuda::NcclApi& api, cuda::ncclResult_t result,
                         const char* operation);

}  // namespace marrowgate::store::replica

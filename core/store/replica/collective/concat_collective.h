#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_types.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/collective/collective_tensor_transfer.h"
#include "core/store/replica/collective/concat_jobs.h"
#include "core/store/replica/collective/nccl_clique.h"

// The concat jobs of a mapped collective load: the root reads each fragment's source rows once,
// a chunk of whole blocks at a time, through its pinned buffer and device staging buffer; its own
// blocks are copied on its clique stream, every other rank's by a peer copy into a receive buffer
// of its own and a pitched copy from there. Chunks follow one another without a full
// synchronisation: done events recorded after each rank's copies hold the next chunk's
// host-to-device copy back, and the host waits for that copy before it refills the pinned buffer.
// A fragment of one block per rank runs as a dim0 tensor job. One thread runs a job and issues
// every GPU's work; a job returns only once all of it has completed.
namespace marrowgate::store::replica {

// What the concat jobs of one load keep between chunks, fragments and jobs: per rank a receive
// buffer (grown, never shrunk) and a done event on the rank's device. Used by the load's thread
// only. Destruction waits for every done event (no copy may still write a buffer it frees), then
// destroys the events (a failure logs a WARNING) and frees the buffers; it never fails.
struct ConcatRemoteWorkspace {
  ConcatRemoteWorkspace() = default;
  ConcatRemoteWorkspace(const ConcatRemoteWorkspace&) = delete;
  ConcatRemoteWorkspace& operator=(const ConcatRemoteWorkspace&) = delete;
  ~ConcatRemoteWorkspace();

  std::vector<std::unique_ptr<common::memory::GpuDeviceMemory>> buffers;
  std::vector<cuda::cudaEvent_t> done_events;
  std::vector<int32_t> event_devices;  // -1: no event
  std::vector<bool> event_recorded;    // recorded since made: something to wait for
  uint64_t peak_buffer_bytes = 0;
  int32_t root_device = -1;
};

// Whether `peer_device` may copy to and from `source_device` directly (true for one device). The
// answer is computed once per ordered pair and process, enabling peer access both ways when the
// pair can have it; a failing query counts as no.
bool ensure_peer_access(int32_t source_device, int32_t peer_device);

// Forgets every answer of ensure_peer_access, for tests.
void reset_peer_access_cache();

// Makes rank `rank`'s receive buffer at least `bytes` long on its device (the job's entry for the
// rank names it); the root and a request of 0 bytes change nothing. A buffer is replaced only
// after the rank's done event: copies that still write it have finished.
absl::Status ensure_remote_workspace_buffer(ConcatRemoteWorkspace& workspace,
                                            const MappedConcatJob& job, size_t rank,
                                            uint64_t bytes);

// Makes sure rank `rank`'s done event exists on `device` (an event of another device is destroyed
// and made anew).
absl::Status prepare_done_event(ConcatRemoteWorkspace& workspace, size_t rank, int32_t device);

// One concat job on every rank of `clique` (rank r = clique member r; rank 0 the root), with the
// root's pinned buffer and staging of `staging` (its chunk limit bounds every read; its stream
// and event are the root's). Errors: InvalidArgument "concat fragment has empty global source
// range", "concat fragment rows are not whole blocks"; FailedPrecondition "concat block exceeds
// the staging chunk", "concat lowered tensor job requires direct destination pointers";
// InvalidArgument "concat lowered tensor job has empty rank slice"; Unimplemented "concat strided
// fallback without peer-copy is unsupported"; those of the source, the GPU backend and the dim0
// tensor job. A failure leaves the workspace to the load's teardown; copies already issued may
// still run, which the caller waits for before freeing the staging.
absl::Status execute_concat_dim0_job(const MappedConcatJob& job, loader::SeekableSource& source,
                                     NcclClique& clique, const OwnerStaging& staging,
                                     const MaterializationStrategySettings& settings,
                                     ConcatRemoteWorkspace& workspace, uint64_t* peer_bytes);

}  // namespace marrowgate::store::replica

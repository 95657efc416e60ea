#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/executor.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/cuda/cuda_types.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/local_mapped_jobs.h"

// Streaming the tasks of a load into one GPU's mapped target through pinned chunks: producers on
// a blocking executor read the tasks' source bytes into free chunks of a streaming pinned buffer,
// the calling thread copies each ready chunk into GPU memory (finishing the copy before the chunk
// goes back) and returns it. The first failure wins and stops further reads and copies; the
// consumer still drains every chunk, and the call returns only once every producer has exited,
// so no producer outlives the run and every chunk is back in the pool. Destinations already
// written stay written.
namespace marrowgate::store::replica {

// Where and how a streaming run reads.
struct LocalMappedStreaming {
  loader::SeekableSource* source = nullptr;  // read concurrently with read_at; borrowed
  std::shared_ptr<common::memory::PinnedBufferPool> pool;
  std::chrono::milliseconds pool_wait{0};
  uint64_t chunk_bytes = 0;              // one pinned chunk; the tasks' limit
  uint32_t streaming_buffer_chunks = 0;  // chunks and producers; 0 counts as 1
  // Runs the producers; empty: the blocking executor of whole_source_runtime().
  common::Executor::KeepAlive executor;
};

struct LocalMappedTensorStreamingSummary {
  uint64_t replicated_jobs = 0;
  uint64_t dim0_jobs = 0;
  uint64_t dim1_jobs = 0;
  uint64_t rect2d_jobs = 0;
  uint64_t tasks = 0;
  uint64_t read_bytes = 0;
  uint64_t dst_bytes = 0;
  double exec_sec = 0;
};

struct LocalMappedConcatStreamingSummary {
  uint64_t tasks = 0;
  uint64_t direct_tasks = 0;
  uint64_t layout_tasks = 0;
  uint64_t strided_tasks = 0;
  uint64_t read_bytes = 0;
  uint64_t direct_bytes = 0;
  uint64_t layout_bytes = 0;
  uint64_t strided_bytes = 0;
  double exec_sec = 0;
};

struct LocalMappedSourceOrderedStreamingSummary {
  LocalMappedTensorStreamingSummary tensor;  // exec_sec: seconds of tensor copies
  LocalMappedConcatStreamingSummary concat;  // exec_sec: seconds of concat copies
  uint64_t tasks = 0;
  double exec_sec = 0;
  double tensor_copy_sec = 0;
  double concat_copy_sec = 0;
};

// The tensor jobs' tasks (build_local_mapped_tensor_tasks), streamed. No jobs: an all-zero
// summary without touching pool, device or source. Errors before the producers start:
// InvalidArgument "local mapped tensor streaming requires a pinned pool", task building's, the
// buffer's, the device's; afterwards the first recorded one (the source's, OutOfRange "short read
// in local mapped tensor streaming: got=<n> want=<n>", the buffer's, a copy's).
absl::StatusOr<LocalMappedTensorStreamingSummary> run_local_mapped_tensor_streaming(
    const std::vector<MappedTensorJob>& jobs, int32_t device, const std::string& artifact_id,
    const LocalMappedStreaming& streaming);

// The concat jobs' tasks (build_local_mapped_concat_tasks), streamed into the participant's target
// (the sink's storages). Messages as above with "concat" for "tensor".
absl::StatusOr<LocalMappedConcatStreamingSummary> run_local_mapped_concat_streaming(
    const MappedTargetParticipant& participant, const std::vector<MappedConcatJob>& jobs,
    loader::TargetLayoutGpuSink& sink, const LocalMappedStreaming& streaming);

// Both task lists in one run, in source order (tensor before concat at one offset), so that the
// producers read the file front to back once. Messages as above with "source-ordered".
absl::StatusOr<LocalMappedSourceOrderedStreamingSummary> run_local_mapped_source_ordered_streaming(
    const MappedTargetParticipant& participant, const LocalMappedTensorTaskPlan& tensor,
    const LocalMappedConcatTaskPlan& concat, loader::TargetLayoutGpuSink& sink,
    const LocalMappedStreaming& streaming);

// One staged tensor task into GPU memory on `stream`: a linear or a pitched host-to-device copy,
// then the stream synchronised. InvalidArgument "local mapped tensor task copy got a null host
// buffer", "local mapped rect2d tensor task has invalid row geometry"; Internal "unknown local
// mapped tensor task kind"; the backend's.
absl::Status copy_local_mapped_tensor_task(const LocalMappedTensorTask& task, const void* host,
                                           cuda::cudaStream_t stream);

// One staged concat task: straight to its direct address (one linear or pitched copy, then the
// stream synchronised) or through the target layout sink, one write per storage a range crosses,
// every write awaited before the call returns, on failure too.
absl::Status copy_local_mapped_concat_task(const MappedTargetParticipant& participant,
                                           const LocalMappedConcatTask& task, const void* host,
                                           loader::TargetLayoutGpuSink& sink,
                                           cuda::cudaStream_t stream);

}  // namespace marrowgate::store::replica

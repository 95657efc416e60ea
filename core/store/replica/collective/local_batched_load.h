#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/local_batched_plan.h"

// The local batched disk load: one GPU buffer filled from the artifact's safetensors files in one
// pass. Every distinct source range is read once, straight to its destination offset (a remapped
// source under an ordinary pump, through pinned chunks and host-to-device copies); ranges read
// twice are copied on the device; column bands of 2-D tensors go through a device pack buffer and
// a 2-D copy; destination bytes no tensor covers (alignment gaps) are zeroed. Work the pass does
// not take is declined before any byte moves, with a logged reason.
namespace marrowgate::store::replica {

// Built by the replica load controller.
struct LocalBatchedLoadRequest {
  loading::ReplicaKey key;  // its artifact id names the load in logs
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
  MaterializationStrategySettings settings;  // enable_local_batched_disk_load is read
  uint64_t device_ptr = 0;                   // base of the destination
  int32_t device_id = -1;
  // The destination allocation; every write is bounded by it and it is kept alive for the load.
  std::shared_ptr<common::memory::GpuDeviceMemory> gpu_allocation;
  // Asked before every read of the files (empty: never cancelled); its failure ends the load.
  std::function<absl::Status()> cancel_check;
};

// handled: the load ran and `status` is its outcome. Not handled: declined (status OK) with
// `reason`: "strategy_disabled", "missing_prerequisites" (no disk context, pool, allocation or
// work; device address 0; negative device), "unsupported_tensor_jobs", the plan's reason
// ("no_supported_tensor_jobs"), "unsupported_dim1_executor". Every decline but the last comes
// before any byte of the destination is written; the dim1 one comes after the direct pass.
struct LocalBatchedLoadResult {
  bool handled = false;
  absl::Status status;
  std::string reason;
};

// Runs on the caller's thread and returns when the bytes are on the GPU or the load failed; its
// pumps run on whole_source_runtime(). Releases everything it made (source, buffers, streams,
// pack buffer) on every path.
LocalBatchedLoadResult load_local_batched_direct(
    const LocalBatchedLoadRequest& request, std::shared_ptr<common::memory::PinnedBufferPool> pool,
    std::chrono::milliseconds pinned_wait);

// Device copies of the plan's repeats: each from `from_dst_offset` to `to_dst_offset` of the
// destination, on a stream of their own, synchronised before the call returns. A copy outside
// [0, limit) of the destination is InvalidArgument before any is queued. No copies: no GPU call.
absl::Status run_direct_dedup_copies(const std::vector<DedupCopy>& copies, uint64_t device_ptr,
                                     int32_t device_id, uint64_t limit);

// Loads the column bands: per pass, as many whole rows of the source tensor as fit a pack buffer
// of `pack_bytes` (1 GiB; tests pass less) pumped into it, then one 2-D copy of the band into the
// destination. Each job is checked as it comes: Unimplemented for one check_local_dim1_job refuses
// or whose row exceeds the pack buffer (earlier jobs stay written). No jobs: nothing is allocated.
absl::Status load_local_batched_dim1(const std::vector<CollectiveTensorJob>& jobs,
                                     loader::SeekableSource& source,
                                     std::shared_ptr<common::memory::PinnedBufferPool> pool,
                                     std::chrono::milliseconds pinned_wait, uint64_t device_ptr,
                                     int32_t device_id, uint64_t pack_bytes = kMaxDim1PackBytes);

// The process-wide runtime "mw-whole-src" whose CPU executor runs the pumps of the local batched
// loads: one CPU thread (so a pass's four pump ranges are read one after the other) and eight
// blocking threads. Created on first use; lives until exit.
common::AsyncRuntime& whole_source_runtime();

// Logs WARNING "LOCAL_BATCHED_DISK_LOAD_FALLBACK artifact_id=<id> reason=<reason>" (with
// " status=<status>" when one is given) and answers not handled with that reason.
LocalBatchedLoadResult local_batched_fallback(const std::string& artifact_id,
                                              const std::string& reason,
                                              const std::optional<absl::Status>& status);

}  // namespace marrowgate::store::replica

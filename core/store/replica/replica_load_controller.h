#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/future.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_types.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/execution_strategy_plan.h"
#include "core/store/replica/memory_export_registry.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/tensor_registrar.h"
#include "core/store/replica/transfer_service.h"
#include "core/store/replica/unified_memory_authority.h"

namespace marrowgate::store::replica {

// State of one memory location of a replica.
enum class MemoryState : uint8_t {
  kUninitialized = 0,
  kUnallocated = 1,
  kAllocated = 2,
  kLoading = 3,
  kLoaded = 4,
  kFailed = 5,
};

// "UNINITIALIZED" ... "FAILED"; "UNKNOWN" for any other value.
const char* to_string(MemoryState state);

// Owns one replica's memory at its two locations, host (CPU) and GPU, and the state of each:
// its own memory authority (the host region, reserved at creation, and one GPU allocation), a
// CUDA stream on the replica's GPU, a transfer service and an export registry. Loads run as tasks
// on the runtime's blocking executor, one per GPU at a time (the per-GPU load gate); copies
// between the locations likewise; state queries never wait for a load.
//
// The host location becoming LOADED seals its memfd against writes (the bytes are final; see
// UnifiedMemoryAuthority::seal_cpu_region); a later load into it fills a fresh file.
//
// Thread-safety: any thread. mutex_ guards both location records and is never held while bytes
// move, a load or copy waits, the authority allocates GPU memory or the stream synchronises. Lock
// order: a replica's mutex, then mutex_, then the export registry's, then the authority's.
//
// Lifetime: owned by std::shared_ptr (create()); loads and copies in flight hold a reference.
// Destruction withdraws exports, destroys the stream and releases the replica's memory.
//
// The object, and each location's record in it, starts on a 128-byte boundary: loads of the two
// locations update their records from different threads without sharing a cache line.
class alignas(128) ReplicaLoadController
    : public std::enable_shared_from_this<ReplicaLoadController> {
 public:
  struct Options {
    std::string artifact_id;
    DeviceKey device;  // kCpu, or kGpu with an ordinal
    std::shared_ptr<common::memory::PinnedBufferPool> pinned_pool;
    std::shared_ptr<common::AsyncRuntime> runtime;  // required
    uint64_t uma_chunk_bytes = 0;                   // 0: 256 MiB
    TransferSettings transfer;
    uint64_t staging_chunk_count = 0;  // raised to at least 1
    uint64_t artifact_size = 0;        // required
    std::optional<std::string> view_id;
    std::optional<MemoryTierSettings> memory_tiers;
    bool cpu_shared_memory = false;  // back the host region with a sealed memfd
    std::shared_ptr<HostMemfdReserve> host_reserve;  // prefaulted memfd to take; may be null
    // Set: a host region that fits it is a region of this arena (UnifiedMemoryAuthority::create).
    std::shared_ptr<PackedHostArena> packed_host_arena;
  };

  struct GpuAllocationView {
    void* base = nullptr;
    std::shared_ptr<common::memory::GpuDeviceMemory> memory;
  };
  // The host region held for a reader (hashing, checks): every chunk pinned and the mapping kept
  // until `pin` goes, so that no release, retire or eviction frees a page under the reader.
  struct HeldHostBytes {
    const uint8_t* base = nullptr;
    uint64_t bytes = 0;
    std::shared_ptr<const void> pin;
  };

  // Reserves the host region: its failure is returned (InvalidArgument for a size of 0 or a
  // missing runtime). A GPU replica whose stream cannot be made is still created, without one.
  static absl::StatusOr<std::shared_ptr<ReplicaLoadController>> create(Options options);

  ReplicaLoadController(const ReplicaLoadController&) = delete;
  ReplicaLoadController& operator=(const ReplicaLoadController&) = delete;
  ~ReplicaLoadController();

  const loading::ReplicaKey& replica_key() const { return replica_key_; }
  uint64_t artifact_size() const { return artifact_size_; }
  const std::shared_ptr<UnifiedMemoryAuthority>& memory_authority() const { return authority_; }

  // Memory states and allocation.
  absl::Status allocate_memory(common::memory::MemoryLocation location);
  // Refused while the location is LOADING or while any of its chunks is exported.
  absl::Status release_memory(common::memory::MemoryLocation location);
  MemoryState get_state(common::memory::MemoryLocation location) const;
  absl::Status set_state(common::memory::MemoryLocation location, MemoryState state);
  std::vector<void*> get_pointer(common::memory::MemoryLocation location) const;
  std::shared_ptr<common::memory::GpuDeviceMemory> gpu_device_memory() const;
  absl::StatusOr<GpuAllocationView> gpu_allocation_view() const;
  // The host region, held (see HeldHostBytes). With `loaded_only` only while the host copy is
  // allocated or loaded (what get_pointer gives), else as soon as the region exists (a load
  // filling it). FailedPrecondition otherwise, NotFound without a record.
  absl::StatusOr<HeldHostBytes> hold_host_bytes(bool loaded_only) const;
  absl::StatusOr<cuda::cudaIpcMemHandle_t> gpu_memory() const;
  // The process's stable-tier budget for the authority (replacing an earlier one).
  void attach_memory_tier_budget(std::shared_ptr<MemoryTierBudget> budget);

  // Exports a LOADED location's chunks for remote reads (or a filled ALLOCATED one, see
  // ExportGate). A location already exported answers with the kept record.
  absl::StatusOr<ChunkExportRecord> enable_remote_memory_access(
      common::memory::MemoryLocation location, const std::vector<uint32_t>& chunks,
      ITensorRegistrar& registrar, ExportGate gate = ExportGate::kLoaded);
  // OK when nothing is exported.
  absl::Status disable_remote_memory_access(common::memory::MemoryLocation location,
                                            ITensorRegistrar& registrar);

  // Takes a location out of service (its bytes are not to be trusted): withdraws its export
  // through the registrar that made it, then records the location FAILED with `reason`.
  void retire(common::memory::MemoryLocation location, std::string reason);

  // One state byte per chunk (ChunkState values, 5 where unreadable); empty without a record.
  std::vector<uint8_t> chunk_states(common::memory::MemoryLocation location,
                                    std::optional<int32_t> device = std::nullopt) const;

  // Waiting, completion and copies.
  absl::Status wait_for_state(common::memory::MemoryLocation location, MemoryState target,
                              absl::Duration timeout);
  // Callers blocked in wait_for_state on `location` at this moment.
  int state_waiters(common::memory::MemoryLocation location) const;
  // The status of the state change: a failed operation finalizes with OK.
  absl::Status finalize_load_state(common::memory::MemoryLocation location, absl::Status outcome);
  // Copies the LOADED source location into the ALLOCATED destination in the background; the
  // future carries the copy's outcome (a failed copy is never OK).
  common::Future<common::Unit> copy_async(common::memory::MemoryLocation source,
                                          common::memory::MemoryLocation destination);
  // copy_async that tells a refusal apart: the error when the copy could not start (the source
  // not LOADED, the destination not ALLOCATED, both checked under mutex_ in the step that makes
  // the destination LOADING; no stream or GPU allocation), and then no state changed; otherwise
  // the copy's future, whose failures leave the destination FAILED.
  absl::StatusOr<common::Future<common::Unit>> try_copy_async(
      common::memory::MemoryLocation source, common::memory::MemoryLocation destination);
  // Ends a load that stopped before any byte moved: an ALLOCATED location becomes FAILED with
  // `message`, which wakes its waiters; a location in any other state is left alone.
  void fail_unstarted_load(common::memory::MemoryLocation location, std::string message);
  // Copies another controller's LOADED GPU bytes into this ALLOCATED GPU location (same device:
  // one device copy; across devices a peer copy, else staged through pinned chunks).
  absl::Status copy_from(ReplicaLoadController& source, cuda::cudaStream_t stream = nullptr);

  // Fills `target` from `source` (taken over) through the load gate and an executor; the future
  // carries the outcome. `chunk_indices` restricts the load (copied into the task).
  common::Future<common::Unit> ensure_loaded_async(
      std::unique_ptr<loader::SeekableSource> source, common::memory::MemoryLocation target,
      int concurrency, std::function<absl::Status()> post_load_transform = {},
      std::optional<std::vector<uint32_t>> chunk_indices = std::nullopt,
      std::optional<ExecutionStrategyPlan> plan = std::nullopt,
      std::optional<CollectiveLoadInputs> collective = std::nullopt,
      std::optional<LocalBatchedLoadInputs> local_batched = std::nullopt);

 private:
  struct alignas(128) LocationState {
    MemoryState state = MemoryState::kUninitialized;
    absl::CondVar state_cv;
    bool exported = false;
    bool exporting = false;  // an export is registering this location's chunks
    std::shared_ptr<common::memory::GpuDeviceMemory> memory;  // GPU only
    cuda::cudaStream_t stream = nullptr;                      // GPU only
    bool stream_initialized = false;                          // GPU only
    ChunkExportRecord export_record;
    ITensorRegistrar* registrar = nullptr;  // what made export_record
    std::string failure_message;
    // FAILED because the daemon's shutdown cancelled its load; cleared with the message.
    bool failed_by_cancel = false;
    // FAILED because its bytes were taken out of service (retire: they failed their check);
    // cleared with the message.
    bool failed_by_retire = false;
    uint64_t load_epoch = 0;
    int waiters = 0;  // blocked in wait_for_state
  };
  struct CopyContext {
    std::shared_ptr<common::memory::GpuDeviceMemory> gpu_memory;
    uint64_t size = 0;
    int32_t device = -1;
  };
  struct LoadTask;

  explicit ReplicaLoadController(Options options);

  std::string prefix_() const;
  LocationState* location_locked_(common::memory::MemoryLocation location)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  const LocationState* location_locked_(common::memory::MemoryLocation location) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Status set_state_locked_(common::memory::MemoryLocation location, MemoryState state)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Status ensure_gpu_stream_initialized_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Reserves the host region unless it exists (check and reservation are one step).
  absl::Status allocate_uma_replica_() ABSL_LOCKS_EXCLUDED(mutex_);
  absl::Status allocate_cpu_memory_();
  absl::Status allocate_gpu_memory_();
  void* base_pointer_locked_(common::memory::MemoryLocation location) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void release_gpu_memory_object_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // `cancelled`: the failure is the daemon's cancellation of the load (load_cancelled()).
  void record_failure_and_fail_(common::memory::MemoryLocation location, std::string message,
                                bool cancelled = false);
  absl::Status capture_copy_context_(common::memory::MemoryLocation source,
                                     common::memory::MemoryLocation destination,
                                     CopyContext* context, bool* needs_host_region);
  absl::Status on_async_copy_finished_(common::memory::MemoryLocation destination,
                                       absl::Status outcome);
  PostGpuLoadPolicy post_gpu_load_policy_() const;
  // After a successful GPU load or copy: the policy call, then the host location's demotion.
  void apply_post_gpu_load_policy_();
  absl::Status run_load_task_(LoadTask& task);
  // The steps of run_load_task_.
  struct LoadDestination;
  struct ExecutorRun;
  // A GPU load's destination; a missing allocation or handle fails the location.
  absl::StatusOr<LoadDestination> load_destination_(common::memory::MemoryLocation target);
  // The executor the task asks for (the plan's choice logged with its candidates).
  std::string requested_executor_(const LoadTask& task) const;
  // Runs the collective or local batched executor the task carries; neither: the generic runs.
  ExecutorRun run_batched_executor_(const LoadTask& task, const LoadDestination& destination);
  void log_execution_commit_(const LoadTask& task, const std::string& requested,
                             const std::string& actual, const std::string& fallback_reason) const;
  absl::Status copy_from_staged_(int32_t src_device, const void* src, int32_t dst_device, void* dst,
                                 uint64_t size);

  const loading::ReplicaKey replica_key_;
  const uint64_t artifact_size_;
  const std::optional<MemoryTierSettings> memory_tiers_;
  const std::shared_ptr<common::AsyncRuntime> runtime_;
  const std::shared_ptr<common::memory::PinnedBufferPool> pinned_pool_;
  const TransferSettings transfer_options_;
  const uint64_t staging_chunk_count_;
  const uint64_t uma_chunk_bytes_;
  const std::shared_ptr<UnifiedMemoryAuthority> authority_;
  const std::shared_ptr<TransferService> transfer_service_;
  const std::shared_ptr<MemoryExportRegistry> export_registry_;

  absl::Mutex export_mu_ ABSL_ACQUIRED_BEFORE(mutex_);  // one export or unexport at a time
  mutable absl::Mutex mutex_;  // before the export registry's and the authority's
  LocationState cpu_ ABSL_GUARDED_BY(mutex_);
  LocationState gpu_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace marrowgate::store::replica

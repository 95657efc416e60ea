#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/future.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/ready_signal.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/records/device_key.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "core/store/materialization/dataplane/view/variant_identity.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/execution_strategy_plan.h"
#include "core/store/replica/load_cancellation.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/tensor_registrar.h"

namespace marrowgate::store::replica {

// Peer daemons as a replica's source. The peer loader is made by whoever holds the communicator
// (make_loader); `bytes_in_final_layout` says the peer delivers the replica's final byte layout.
struct PeerSource {
  std::string address;
  uint16_t port = 0;
  bool bytes_in_final_layout = false;
  std::function<absl::StatusOr<std::unique_ptr<IArtifactLoader>>()> make_loader;
};

struct ReplicaConfig {
  std::variant<DiskLoader::Options, PeerSource, InlineBufferSource> source;
  std::string replica_id;  // the artifact id of the replica's key; not empty
  DeviceKey::Kind device_type = DeviceKey::Kind::kCpu;  // CPU or GPU
  int32_t local_device_id = -1;                         // -1 for CPU
  std::shared_ptr<common::memory::PinnedBufferPool> pinned_pool;
  std::shared_ptr<common::AsyncRuntime> async_runtime;  // required
  uint64_t uma_chunk_bytes = 0;
  std::optional<uint64_t> expected_size_bytes;
  TransferSettings transfer_options;
  uint64_t staging_chunk_count = 0;
  bool remote_bytes_in_final_layout = false;
  std::optional<std::string> view_id;
  std::optional<CollectiveLoadGroup> collective_group;
  std::optional<loading::VariantIdentity> variant;
  std::optional<materialization::view::CompactViewPlan> view_plan;
  std::optional<std::string> canonical_index_json;
  std::optional<std::string> source_index_json;
  StoreEngineOptions::ByteMappingConfig byte_mapping;
  MaterializationStrategySettings strategy;
  std::optional<ExecutionStrategyPlan> execution_strategy_plan;
  bool skip_view_transform = false;
  std::optional<MemoryTierSettings> memory_tiers;
  bool cpu_shared_memory = false;
  std::shared_ptr<HostMemfdReserve> host_reserve;  // the engine's prefaulted memfd; may be null
  // Set: a small host region is a region of this arena, with no file or mapping of its own (the
  // engine's arena, for the requests that ask for it: MaterializeHints::pack_host_region).
  std::shared_ptr<PackedHostArena> packed_host_arena;
  // Made by an ingestion whose verification has not passed yet (see Replica::verification_pending).
  bool verification_pending = false;
};

// Largest offset + size over the canonical index's entries (arrays of two or more items whose
// first two are non-negative integers); nullopt when the text does not parse (within the document
// bounds and the budget all parses share), is not an object, holds an entry of another form or
// every extent ends at 0.
std::optional<uint64_t> canonical_extent(const std::string& canonical_index_json);

// One copy of an artifact, or of one view of it, on one device (host or one GPU): its loader, its
// load controller (which owns the memory of both locations and their states) and one ready signal
// per location that callers of a load wait on.
//
// Thread-safety: any thread. mutex_ guards the two signal slots and the decision to start a load
// (of concurrent callers for one location exactly one starts it, the others join its signal); it
// is taken before the controller's mutex and is never held while a load runs, a copy waits or
// bytes are hashed. Futures complete on the runtime's serial executor.
class Replica {
 public:
  using StatusSignal = common::ReadySignal<absl::Status>;

  static absl::StatusOr<std::unique_ptr<Replica>> create(ReplicaConfig config);

  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;
  ~Replica() = default;

  const loading::ReplicaKey& key() const { return key_; }
  absl::StatusOr<uint64_t> artifact_size() const;
  ReplicaLoadController* load_controller() const { return load_controller_.get(); }
  // The runtime whose executors load this replica.
  const std::shared_ptr<common::AsyncRuntime>& async_runtime() const { return runtime_; }
  // The cached view plan the replica was made with (its bytes are that view), if any.
  const std::optional<materialization::view::CompactViewPlan>& view_plan() const {
    return view_plan_;
  }

  // Whether the replica's own source can fill a location again; false for a replica made over an
  // inline buffer without bytes, which only explicit loads and copies fill.
  bool reloadable() const { return reloadable_; }
  // Whether the replica's own loads leave its view plan's transform out.
  bool skip_view_transform() const { return skip_view_transform_; }
  // Whether its view plan rearranges the gathered bytes (a transpose): the replica then holds
  // them either transformed or, with skip_view_transform, as gathered.
  bool view_plan_transforms() const;

  // The canonical tensor index the replica was created with; fixed at creation.
  const std::optional<std::string>& canonical_index_json() const { return canonical_index_json_; }
  MemoryState get_memory_state(common::memory::MemoryLocation location) const;
  std::vector<void*> get_pointer(common::memory::MemoryLocation location) const;
  std::shared_ptr<StatusSignal> ready_signal(common::memory::MemoryLocation location) const;
  absl::Status mark_loaded(common::memory::MemoryLocation location);
  void signal_ready(common::memory::MemoryLocation location, absl::Status status);

  // Makes the bytes present at `location` (GPU or CPU): answers at once when loaded, joins a load
  // in progress, resets a failed location and loads again. The future's status is the outcome.
  // A host load from disk whose source writes the region directly reads with `host_readers`
  // readers where that is more than its `concurrency` streams (loading::host_load_readers).
  common::Future<common::Unit> ensure_loaded_async(common::memory::MemoryLocation location,
                                                   int concurrency,
                                                   std::optional<int> unused = std::nullopt,
                                                   uint32_t host_readers = 0);
  absl::Status release_memory(common::memory::MemoryLocation location);
  absl::Status wait_until_loaded(common::memory::MemoryLocation location, absl::Duration timeout);

  // True while the bytes of a newly ingested replica await their verification: reuse, copies and
  // promotion must not take such a replica, and nothing may free the memory being hashed. The
  // ingestion clears the mark once the bytes passed (pass_verification); a replica that failed is
  // retired instead.
  bool verification_pending() const { return verification_pending_.load(); }
  // Clearing the mark (the bytes passed) also ends the verification under way; setting it starts
  // none (only creation and begin_verification_attempt do).
  void set_verification_pending(bool pending);
  // The ingestion's verdict that the bytes passed: clears the mark, unless the replica left
  // service (retired or cleared) while they were being verified: then Aborted "replica ... was
  // retired while its bytes were being verified", and it stays pending for good.
  absl::Status pass_verification();
  // The replica left the registry while its bytes were pending: the attempt under way ends (its
  // waiters wake) and no attempt of it can pass any more. Nothing when nothing is pending.
  void cancel_verification();
  bool verification_cancelled() const;
  // A replica made pending starts with its creator verifying it. An ingestion that gives its
  // attempt up without the bytes having passed (a failed load or check) ends it; one that takes a
  // pending replica over after that begins a new one (not after a cancel).
  void begin_verification_attempt();
  void end_verification_attempt();
  // Waits while an ingestion verifies the bytes: OK once they passed (at once when nothing is
  // pending), FailedPrecondition "replica verification ended without passing" when the attempt
  // ended otherwise, DeadlineExceeded "replica verification still pending" after `timeout`.
  absl::Status wait_verification(absl::Duration timeout) const;
  // Tests: waits (at most `timeout`) until a caller is blocked in wait_verification.
  bool await_verification_waiter_for_testing(absl::Duration timeout) const;
  // Tests: runs between the choice of the other location as a load's source and the start of
  // the copy from it, with no lock held (an empty function removes it).
  void set_copy_start_hook_for_testing(std::function<void()> hook);

  // Whether the bytes now loaded at `location` were checked against their digest by the load that
  // put them there. The ingestion that checked them sets the mark; releasing the location,
  // starting a new load or copy into it, marking it loaded by another road and retiring the
  // replica clear it, and it holds only while the location stays loaded.
  void mark_bytes_verified(common::memory::MemoryLocation location);
  void clear_bytes_verified(common::memory::MemoryLocation location);
  bool bytes_verified(common::memory::MemoryLocation location) const;
  // Whether bytes of this replica ever passed such a check (set with the first mark, never
  // cleared): the artifact has a digest to check against, so a location that its own source
  // fills again must be checked again before anyone is given it.
  bool bytes_ever_verified() const { return bytes_ever_verified_.load(); }
  // An ingestion that takes this registered replica over to fill a location again: the bytes it
  // loads await its check as a new replica's do, and it is the one verifying them. Nothing when
  // a verification is pending already or the replica left service; true when this call set it.
  bool begin_reverification();
  // The artifact directory of the replica's own disk source; empty for other sources.
  const std::string& disk_artifact_dir() const { return disk_artifact_dir_; }

  // Called with [offset, offset + length) of the host region once those bytes hold their loaded
  // value, on the loading threads, while a host load from the loader runs; not called for loads
  // that rewrite the region afterwards (view transforms) nor for bytes staged through pinned
  // chunks. Lets a caller hash the bytes while the rest are still being read. `copy`, when not
  // null, holds the same bytes during the call (the staging buffer they were written from; such
  // a range is reported again, without copy, once its whole write has ended). Takes effect for
  // loads started after the call; an empty function removes it.
  using HostWriteObserver =
      std::function<void(uint64_t offset, uint64_t length, const uint8_t* copy)>;
  // Optional early word of such a copy: `prestaged` before its bytes go to the region (the copy
  // stays valid and unchanged until the observer has been called for the same range, or, when
  // the write fails, until `unstaged` of the range returns), so that hashing can run beside the
  // write.
  struct HostPrewriteObserver {
    std::function<void(uint64_t offset, uint64_t length, const uint8_t* copy)> prestaged;
    std::function<void(uint64_t offset, uint64_t length)> unstaged;
  };
  void set_host_write_observer(HostWriteObserver observer, HostPrewriteObserver prewrite = {});

  // Loads from this replica's own source stop at their next read once `cancellation` is raised
  // (the daemon shuts down), failing with load_cancelled(); one started afterwards fails at once.
  // Set before the first load.
  void set_load_cancellation(std::shared_ptr<LoadCancellation> cancellation);

  // GPU to GPU only.
  absl::Status copy_from(Replica& source);
  absl::StatusOr<loader::verification::VerificationInfo> generate_verification_info(
      common::memory::MemoryLocation location);
  absl::Status verify(common::memory::MemoryLocation location,
                      const loader::verification::VerificationInfo& expected);
  absl::StatusOr<ChunkExportRecord> enable_remote_memory_access(
      common::memory::MemoryLocation location, ITensorRegistrar& registrar,
      ExportGate gate = ExportGate::kLoaded);
  absl::Status disable_remote_memory_access(common::memory::MemoryLocation location,
                                            ITensorRegistrar& registrar);

 private:
  Replica() = default;

  std::string prefix_() const;
  std::shared_ptr<StatusSignal>* slot_locked_(common::memory::MemoryLocation location)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::StatusOr<common::memory::MemoryLocation> find_best_source_locked_(
      common::memory::MemoryLocation target) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // What fills `target` without the other location's bytes: the loader (DISK or REMOTE), or CPU
  // for the GPU of an inline buffer.
  absl::StatusOr<common::memory::MemoryLocation> own_source_(
      common::memory::MemoryLocation target) const;
  // Completes `signal` with `status`; a signal that already holds a value keeps it (logged).
  void complete_(const std::shared_ptr<StatusSignal>& signal, absl::Status status) const;
  // The loader road: byte stream preparation and the controller's load.
  common::Future<common::Unit> load_from_loader_(common::memory::MemoryLocation target,
                                                 common::memory::MemoryLocation source_kind,
                                                 int concurrency, uint32_t host_readers,
                                                 const std::shared_ptr<StatusSignal>& signal);
  // The steps of load_from_loader_.
  // The inputs of the batched executor the execution strategy plan selects, if any.
  struct BatchedExecutorInputs {
    std::optional<CollectiveLoadInputs> collective;
    std::optional<LocalBatchedLoadInputs> local_batched;
    // The plan's line ("using execution_strategy_plan ..."), logged once the source is open; empty
    // when the load has no plan to follow.
    std::string plan_line;
  };
  // The loader's source (load_cancelled() once `cancellation` is raised). On failure the
  // target's memory is released and its slot cleared while it still holds `signal`.
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_loader_source_(
      common::memory::MemoryLocation target, const std::shared_ptr<StatusSignal>& signal,
      const std::shared_ptr<LoadCancellation>& cancellation);
  // For a GPU load from disk under an execution strategy plan (logged); none otherwise. The
  // inputs hold the model's files (the disk loader's context) until the load ends.
  BatchedExecutorInputs batched_inputs_(common::memory::MemoryLocation target,
                                        common::memory::MemoryLocation source_kind) const;
  // The disk loader's context of the artifact directory, handed over (the loader keeps none);
  // null for another loader or when the directory cannot be scanned again.
  std::shared_ptr<loader::DiskArtifactContext> loader_disk_context_() const;
  // The byte mapping of a load; a host-resident source relaxes the strided thresholds.
  StoreEngineOptions::ByteMappingConfig load_byte_mapping_(bool host_resident) const;
  // Replaces `source` with its bytes in the canonical layout, the view's selection folded in
  // when there is a non-identity view (then `view_folded`).
  absl::Status canonicalize_source_(std::unique_ptr<loader::SeekableSource>& source,
                                    const StoreEngineOptions::ByteMappingConfig& config,
                                    bool host_resident, bool& view_folded) const;
  // What the view's transform does once `target` is loaded; empty when it has none to run.
  std::function<absl::Status()> view_transform_(common::memory::MemoryLocation target) const;
  // Wraps `source` to report its writes to the host write observer, when one is set.
  void observe_host_writes_(std::unique_ptr<loader::SeekableSource>& source);

  loading::ReplicaKey key_;
  mutable absl::Mutex mutex_;
  std::unique_ptr<IArtifactLoader> loader_;
  std::shared_ptr<ReplicaLoadController> load_controller_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  common::memory::MemoryLocation source_kind_ = common::memory::MemoryLocation::kNone;
  std::string disk_artifact_dir_;
  bool reloadable_ = true;
  bool remote_bytes_in_final_layout_ = false;
  std::optional<materialization::view::CompactViewPlan> view_plan_;
  std::optional<std::string> canonical_index_json_;
  std::optional<std::string> source_index_json_;
  std::optional<CollectiveLoadGroup> collective_group_;
  std::optional<loading::VariantIdentity> variant_;
  bool skip_view_transform_ = false;
  StoreEngineOptions::ByteMappingConfig byte_mapping_;
  MaterializationStrategySettings strategy_;
  std::optional<ExecutionStrategyPlan> execution_strategy_plan_;
  std::shared_ptr<StatusSignal> cpu_ready_ ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<StatusSignal> gpu_ready_ ABSL_GUARDED_BY(mutex_);
  HostWriteObserver host_write_observer_ ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<LoadCancellation> load_cancellation_ ABSL_GUARDED_BY(mutex_);
  HostPrewriteObserver host_prewrite_observer_ ABSL_GUARDED_BY(mutex_);
  std::function<void()> copy_start_hook_ ABSL_GUARDED_BY(mutex_);
  std::atomic<bool> verification_pending_{false};
  std::atomic<bool> cpu_bytes_verified_{false};
  std::atomic<bool> gpu_bytes_verified_{false};
  std::atomic<bool> bytes_ever_verified_{false};
  // A leaf lock (nothing is taken under it), held for flag changes and waits only.
  mutable absl::Mutex verification_mu_;
  bool verifying_ ABSL_GUARDED_BY(verification_mu_) = false;  // an attempt is under way
  bool verification_cancelled_ ABSL_GUARDED_BY(verification_mu_) = false;
  mutable int verification_waiters_ ABSL_GUARDED_BY(verification_mu_) = 0;
};

}  // namespace marrowgate::store::replica

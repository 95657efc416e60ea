#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/records/store_policy.h"
#include "core/store/replica/memory_export_registry.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/ingestion/ingestion_forward.h"

namespace marrowgate::common::v1 {
class ArtifactDescriptor;
}  // namespace marrowgate::common::v1

namespace marrowgate::store::components {
class CommunicationManager;
class DeviceManager;
struct KeyMappingRecord;
struct KeyMappingSwapResult;
struct MemoryTierLease;
struct ViewMetadataRecord;
}  // namespace marrowgate::store::components

namespace marrowgate::store::runtime {
struct P2pTransferStats;
struct PublishedReplicaRecord;
class ReplicaPromotionManager;
class ReplicaRuntime;
struct ReplicaStatusRecord;
class RuntimeContext;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store::loading {
enum class MaterializeMode : uint8_t;
struct DiskSource;
struct MaterializeHints;
struct ReplicaHandle;
}  // namespace marrowgate::store::loading

namespace marrowgate::store::runtime::metadata {
struct ArtifactRegistration;
class MetadataGateway;
struct RegistrationBeginResult;
struct RegistrationCommitResult;
struct StableDramCpuMemory;
}  // namespace marrowgate::store::runtime::metadata

namespace marrowgate::store {

class MemoryTierLeaseBinder;
class RuntimeEnv;

// What `StoreEngine::inspect_replica_backing` found behind a registered replica.
struct ReplicaBackingInfo {
  loading::ReplicaKey key;
  uint64_t size_bytes = 0;
  // GPU for a GPU key, CPU otherwise.
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kCpu;
  // Host keys: the authority holds the replica's host region (a memfd, an anonymous mapping or a
  // region of the packed arena).
  bool cpu_region_allocated = false;
  bool gpu_memory_allocated = false;  // GPU keys: the load controller holds GPU memory
  uint8_t export_state = 0;           // 0: remote export is not active
  uint64_t export_generation = 0;
  bool has_remote_memory_keys = false;
};

// The data pointer of a loaded replica of an artifact.
struct LoadedReplicaPointer {
  void* base = nullptr;  // never null
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kCpu;
  int32_t device_id = -1;  // -1 for a host replica
};

// A loaded replica's bytes held for a reader: while `hold` lives the replica object stays, a host
// replica's chunks stay pinned (a retire, release or eviction frees no page under the reader) and
// a GPU replica's allocation stays referenced.
struct HeldReplicaBytes {
  LoadedReplicaPointer pointer;
  uint64_t size = 0;  // the artifact's bytes from `pointer.base`
  std::shared_ptr<const void> hold;
};

// The daemon's one store facade. The process entry builds exactly one (held by a shared pointer)
// after the communication manager, the global store client and the asynchronous runtime, which
// it passes in through the options. The engine builds and starts the runtime context, then the
// replica runtime, the promotion manager, the metadata gateway and the ingestion runtime; a
// context that cannot start stops the process. Destruction clears every replica's memory, shuts the
// context down once and destroys the components in reverse order.
//
// Thread-safety: construction and destruction on one thread; every other call from any thread.
// The engine holds no lock and starts no thread of its own; its components serialise what they
// need. Operations that read several components read them one after the other and may see a
// state that changes in between; a replica they found stays alive while they use it.
//
// Almost every operation forwards to the component that does the work and returns its status
// unchanged. A replica whose bytes are still being verified is never handed out as a loaded
// pointer.
class StoreEngine {
 public:
  explicit StoreEngine(StoreEngineOptions options);
  StoreEngine(const StoreEngine&) = delete;
  StoreEngine& operator=(const StoreEngine&) = delete;
  ~StoreEngine();

  const StoreEngineOptions& options() const { return options_; }
  const std::filesystem::path& storage_path() const { return storage_path_; }
  // The option, or 256 MiB when it is 0.
  uint64_t artifact_chunk_bytes() const { return load_.artifact_chunk_bytes; }

  // The runtime context's device table, reached through the replica runtime.
  components::DeviceManager& device_manager() const;
  runtime::ingestion::IngestionRuntime& ingestion_runtime() const { return *ingestion_runtime_; }
  // Materializes a replica of the hints' artifact on `target` through the ingestion runtime.
  absl::StatusOr<loading::ReplicaHandle> materialize_replica(
      const DeviceKey& target, loading::MaterializeMode mode,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);
  // Registers the handle's replica (as `view_id` when given) with the global store.
  absl::Status record_view_residency(const loading::ReplicaHandle& handle,
                                     std::optional<std::string> view_id, const std::string& detail);
  // Runs an artifact lowering plan through the materialization facade.
  absl::StatusOr<runtime::ingestion::ArtifactLoweringResult> execute_artifact_lowering_plan(
      runtime::ingestion::ArtifactLoweringPlan plan);
  // Writes an artifact, or a view of it, into caller GPU storages, through the materialization
  // facade.
  absl::StatusOr<runtime::ingestion::TargetMaterializationResult> materialize_into_target(
      const DeviceKey& target_device, const runtime::ingestion::TargetStorageSet& storages,
      std::string_view canonical_index_json, uint64_t index_generation,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);
  // Writes a resolved mapped plan (its strategy plan attached) into the caller's GPU storages,
  // through the materialization facade.
  absl::StatusOr<runtime::ingestion::TargetMaterializationResult> materialize_mapped_into_target(
      const DeviceKey& target_device,
      const runtime::ingestion::ResolvedMappedExecutionPlan& resolved_plan,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);
  // Writes caller-opened sources through a byte range map into caller storages (GPU or host) or
  // into new replicas, through the materialization facade.
  absl::StatusOr<runtime::ingestion::TargetMaterializationResult>
  materialize_mapped_sources_into_target(
      const DeviceKey& target_device, const runtime::ingestion::TargetStorageSet& storages,
      std::vector<std::shared_ptr<loader::SeekableSource>> sources,
      const loader::ByteRangeMap& map, const loading::MaterializeHints& hints,
      uint8_t source_kind);
  // Builds view `view_id` of `target_artifact_id` on a GPU from the pieces of `assembly_id`.
  absl::StatusOr<loading::ReplicaHandle> materialize_view_from_assembly(
      std::string_view assembly_id, std::string_view target_artifact_id, std::string_view view_id,
      std::string_view view_spec_json, const DeviceKey& target_device, bool skip_view_transform,
      const std::vector<std::string>* piece_view_ids = nullptr);
  // Seals an assembly into its content-addressed artifact through the materialization facade.
  absl::StatusOr<runtime::ingestion::SealAssemblyOutcome> seal_assembly(
      std::string_view assembly_id, bool publish_canonical,
      std::function<void(uint64_t, uint64_t)> progress = {},
      const std::vector<std::string>* view_ids = nullptr);
  // Seals an assembly from a readiness cut the caller fixed, through the materialization facade.
  absl::StatusOr<runtime::ingestion::SealAssemblyOutcome> seal_assembly_from_cut(
      std::string_view assembly_id, const runtime::ingestion::AssemblySealCut& cut,
      bool publish_canonical, std::function<void(uint64_t, uint64_t)> progress = {});
  absl::StatusOr<runtime::ingestion::MappedReplicaIngestResult>
  ingest_mapped_sources_into_replicas(
      std::vector<runtime::ingestion::MappedReplicaTarget> targets,
      std::vector<std::shared_ptr<loader::SeekableSource>> sources,
      const loader::ByteRangeMap& map, const loading::MaterializeHints& hints,
      uint8_t source_kind);
  // The components themselves, for the engine's operations and tests.
  runtime::RuntimeContext* runtime_context() const;
  runtime::ReplicaRuntime& replica_runtime() const { return *replica_runtime_; }
  runtime::metadata::MetadataGateway& metadata_gateway() const { return *metadata_gateway_; }

  // Stores this worker's identity in the runtime context.
  void set_registration_identity(std::string worker_id, std::string node_id,
                                 std::string node_address, int32_t grpc_port, int32_t p2p_port);
  // Releases the memory of every registered replica: 0, or -1 when a release failed. Returns once
  // the runtime's subscribers have seen every replica leave, so that nothing they keep of a
  // cleared replica outlives the call.
  int32_t clear_mem();
  // Ends every running load at its next read, and every later one at once (shutdown).
  void cancel_loads();

  // Components and runtime information.

  // Never null (a started context always has one; a missing one stops the process).
  std::shared_ptr<components::CommunicationManager> communication_manager() const;
  std::optional<MemoryTiersConfig> memory_tiers() const;
  // Absent when the context has no memory tier budget.
  std::optional<MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() const;
  uint64_t memory_pool_available_bytes() const;
  runtime::P2pTransferStats p2p_transfer_stats() const;
  // Null when runtime events are disabled; the subscription ends when the handle is destroyed.
  std::unique_ptr<runtime::RuntimeContextEvents::Subscription> subscribe_runtime_events(
      absl::AnyInvocable<void(const runtime::RuntimeEvent&)> callback) const;
  // NotFound "GPU device <n> not found" for an unknown ordinal.
  absl::StatusOr<uint64_t> get_gpu_total_memory(int32_t device) const;
  absl::StatusOr<uint64_t> get_gpu_free_memory(int32_t device) const;

  // Replica queries.

  std::vector<runtime::ReplicaStatusRecord> list_replicas() const;
  absl::StatusOr<uint64_t> get_replica_size(const loading::ReplicaKey& key) const;
  // The MemoryState byte at GPU (`gpu`) or CPU; 0 for an unregistered key.
  uint8_t get_replica_memory_state(const loading::ReplicaKey& key, bool gpu) const;
  // The device address of the replica's first GPU chunk.
  absl::StatusOr<uint64_t> get_replica_gpu_memory(const loading::ReplicaKey& key) const;
  std::vector<DeviceKey> find_resident_locations(std::string_view artifact_id,
                                                 const std::optional<std::string>& view_id) const;
  // -1 when resident on no GPU; InvalidArgument when resident on several.
  absl::StatusOr<int32_t> resolve_artifact_gpu_device(
      std::string_view artifact_id, const std::optional<std::string>& view_id) const;
  std::vector<loading::ReplicaKey> list_device_replicas(const DeviceKey& device) const;
  std::vector<runtime::PublishedReplicaRecord> list_published_replicas() const;
  uint8_t get_replica_publish_state(const loading::ReplicaKey& key) const;
  void set_replica_publish_state(const loading::ReplicaKey& key, uint8_t state);
  std::optional<std::string> get_global_replica_id(const loading::ReplicaKey& key) const;
  void set_global_replica_id(const loading::ReplicaKey& key, std::string id);
  std::vector<uint8_t> get_gpu_chunk_states(std::string_view artifact_id, int32_t device) const;
  // The registry's or the size's error for a key that is not registered.
  absl::StatusOr<ReplicaBackingInfo> inspect_replica_backing(const loading::ReplicaKey& key) const;
  // A loaded host replica first, then a loaded GPU replica, of the artifact itself (views'
  // replicas never answer); a replica still being verified counts as not loaded. NotFound "replica
  // for artifact <id> not found" when the artifact has no replica, otherwise the last failure met.
  absl::StatusOr<LoadedReplicaPointer> get_loaded_replica_pointer(
      std::string_view artifact_id) const;
  // The same choice, with the bytes held for as long as the caller keeps the result (long reads:
  // a part write to shared disk). The same errors.
  absl::StatusOr<HeldReplicaBytes> hold_loaded_replica(std::string_view artifact_id) const;
  // That one replica's bytes, held: the registry's error when it is not registered, else the
  // failures above.
  absl::StatusOr<HeldReplicaBytes> hold_loaded_replica(const loading::ReplicaKey& key) const;
  // The first local replica's canonical index, else the global store's; NotFound "local
  // canonical index not found" when neither has one and the global store refuses (for example
  // because it is not connected).
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) const;

  // Replica control.

  absl::Status unload_replica(const loading::ReplicaKey& key);
  // 0 unloaded, 1 not registered, -1 any other failure.
  int32_t try_unload_replica(const loading::ReplicaKey& key);
  absl::Status retire_replica(const loading::ReplicaKey& key);
  // What the registration made readable (the record of the live registration when the location
  // is exported already); FailedPrecondition "Communication not enabled" without a communicator,
  // NotFound "Replica not found" for a key that is not registered.
  absl::StatusOr<replica::ChunkExportRecord> enable_remote_replica_access(
      const loading::ReplicaKey& key, common::memory::MemoryLocation location);
  absl::Status disable_remote_replica_access(const loading::ReplicaKey& key,
                                             common::memory::MemoryLocation location);
  // The authority's answer with the pin of a host export; whoever hands the memory to a client
  // keeps that pin as long as the client holds it.
  absl::StatusOr<replica::UnifiedMemoryAuthority::ExportResult> set_chunks_exported(
      const loading::ReplicaKey& key, common::memory::MemoryLocation location,
      absl::Span<const uint32_t> chunks, bool exported);
  absl::StatusOr<replica::StableLease> acquire_stable_lease(const loading::ReplicaKey& key,
                                                            absl::Span<const uint32_t> chunks);
  absl::Status release_stable_lease(const replica::StableLease& lease);
  // NotFound "Replica not found" for a key that is not registered.
  absl::StatusOr<std::unique_ptr<IArtifactLoader>> make_local_replica_loader(
      const loading::ReplicaKey& key, common::memory::MemoryLocation location) const;
  // Called after every change of an export registration the promotion manager makes.
  void set_promotion_listener(std::function<void()> listener);
  absl::StatusOr<components::MemoryTierLease> bind_memory_tier_lease(
      components::MemoryTierLease lease);
  absl::StatusOr<components::MemoryTierLease> release_memory_tier_lease(
      components::MemoryTierLease lease);
  runtime::ReplicaPromotionManager& promotion_manager() const { return *promotion_manager_; }

  // Stable DRAM tier. FailedPrecondition for a key that is not on the CPU (checked first) and
  // when the context has no stable DRAM cache manager.
  absl::StatusOr<components::StableDramCacheManager::AdmissionResult> admit_stable_cache(
      const loading::ReplicaKey& key, const StableRequirement& requirement);
  absl::Status update_stable_cache_policy(
      const loading::ReplicaKey& key, const StableRequirement& requirement,
      std::optional<components::StableDramCacheManager::Clock::time_point> expires_at);
  // Nothing without a stable DRAM cache manager.
  void set_stable_cache_eviction_filter(components::StableDramCacheManager::EvictionFilter filter);

  // Registration of client memory, through the metadata gateway and its registration backend.
  absl::StatusOr<runtime::metadata::RegistrationBeginResult> begin_registration(
      const runtime::metadata::ArtifactRegistration& request);
  absl::StatusOr<runtime::metadata::StableDramCpuMemory> get_registration_cpu_memory(
      std::string_view registration_id);
  absl::StatusOr<void*> get_registration_gpu_pointer(std::string_view registration_id);
  absl::Status ingest_registration_chunk(std::string_view registration_id, uint64_t offset,
                                         const void* data, uint64_t length);
  absl::Status ingest_registration_view_chunk(std::string_view registration_id,
                                              uint64_t view_offset, const void* data,
                                              uint64_t length);
  absl::Status record_registration_written_range(std::string_view registration_id, uint64_t offset,
                                                 uint64_t length);
  absl::StatusOr<runtime::metadata::RegistrationCommitResult> commit_registration(
      std::string_view registration_id);
  absl::Status abort_registration(std::string_view registration_id);
  absl::Status keep_alive_registration(std::string_view registration_id, uint64_t ttl_ms);
  // Ends every pending registration whose time to live has run out, giving back its memory.
  void reclaim_expired_registrations();
  absl::StatusOr<uint64_t> get_registration_view_bytes(std::string_view registration_id);

  // Global store metadata: FailedPrecondition "GlobalStoreClient not connected" without a
  // connected client (no call made); the client's answer otherwise.
  absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id);
  absl::StatusOr<components::ViewMetadataRecord> get_view_metadata(std::string_view artifact_id,
                                                                   std::string_view view_id);
  absl::StatusOr<components::KeyMappingRecord> resolve_key_mapping(std::string_view key);
  absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                  absl::Duration ttl);
  absl::StatusOr<components::KeyMappingSwapResult> swap_key_mapping(
      std::string_view key, std::string_view new_artifact_id,
      std::optional<std::string_view> expected_artifact_id,
      std::optional<uint64_t> expected_generation);
  absl::Status unregister_replica_by_worker(std::string_view artifact_id, uint32_t device_id);

  // Compact view plans over a canonical tensor index (no engine state).
  static absl::StatusOr<materialization::view::CompactViewPlan> compile_view_plan_compact(
      std::string_view canonical_index_json, const materialization::view::ViewOpsByTensor& ops);
  static absl::StatusOr<materialization::view::CompactViewPlan>
  compile_view_plan_compact_for_subset(std::string_view canonical_index_json,
                                       const materialization::view::ViewOpsByTensor& ops,
                                       const std::vector<std::string>& subset);

 private:
  // Declaration order is construction order; destruction runs the other way.
  StoreEngineOptions options_;
  std::filesystem::path storage_path_;
  uint64_t memory_pool_size_ = 0;
  LoadSettings load_;  // the options' settings resolved
  uint64_t tx_slice_bytes_ = 0;
  std::unique_ptr<RuntimeEnv> runtime_env_;
  std::unique_ptr<runtime::ReplicaRuntime> replica_runtime_;
  std::unique_ptr<runtime::ReplicaPromotionManager> promotion_manager_;
  std::unique_ptr<runtime::metadata::MetadataGateway> metadata_gateway_;
  std::unique_ptr<runtime::ingestion::IngestionRuntime> ingestion_runtime_;
  std::unique_ptr<MemoryTierLeaseBinder> lease_binder_;  // keeps the hold of each bound lease
};

}  // namespace marrowgate::store

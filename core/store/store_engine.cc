/*
 * Wires the engine's components around one started runtime context and takes them down again. The
 * constructor hands each component raw pointers to those built before it, so the engine's unique
 * pointers must outlive every use of them. Loading, lowering, sealing and mapped ingestion calls
 * go straight to the ingestion runtime, which got the replica runtime and the metadata gateway at
 * construction. Clearing and cancelling go to the replica runtime instead, and the worker identity
 * goes to the context through its environment.
 */
#include "core/store/store_engine.h"

#include <utility>

#include "absl/status/status.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/pinned_memory_authority.h"
#include "core/store/memory_tier_lease_binding.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/ingestion_runtime.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime_env.h"
#include "glog/logging.h"

namespace marrowgate::store {

// The parameter is moved from first, so the later initialisers read the member options_ and not
// the emptied parameter. This relies on options_ being declared before them. Chunk size and I/O
// threads are taken from the resolved settings: a chunk option of 0 reaches the gateway below as
// 256 MiB, not as 0.
StoreEngine::StoreEngine(StoreEngineOptions options)
    : options_(std::move(options)),
      storage_path_(options_.storage_path),
      memory_pool_size_(options_.memory_pool_size),
      load_(resolved_load_settings(options_)),
      tx_slice_bytes_(options_.tx_slice_bytes) {
  // Passes a copy, because the engine goes on reading its own options_ and lends out its address
  // below.
  runtime_env_ = std::make_unique<RuntimeEnv>(options_);

  LOG(INFO) << "Initializing StoreEngine with unified Options constructor";
  LOG(INFO) << "Storage path: "
            << (storage_path_.empty()
                    ? std::string("<empty - artifact_identifier will be full path>")
                    : storage_path_.string());
  // The shift rounds down to whole GiB: a pool of 1.5 GiB is logged as 1GB and one of 512 MiB as
  // 0GB. The slice size below is cut to whole MiB in the same way.
  LOG(INFO) << "Memory pool size: " << (memory_pool_size_ >> 30) << "GB";
  LOG(INFO) << "I/O threads: " << load_.io_threads
            << ", tx_slice_bytes: " << (tx_slice_bytes_ >> 20) << "MB";
  LOG(INFO) << "CPU shared memory enabled: "
            << (options_.cpu_shared_memory_enabled ? "true" : "false");

  // The context has to be running before any component receives it. A constructor has no status to
  // return, so a failed start ends the process here and no half-built engine is ever seen.
  const absl::Status init_status = runtime_env_->start();
  CHECK(init_status.ok()) << "Failed to initialize RuntimeEnv: " << init_status;
  runtime::RuntimeContext* context = runtime_env_->context();

  // The context stays owned by the environment; this component and the next ones only borrow the
  // pointer, which is why the environment is destroyed last.
  replica_runtime_ = std::make_unique<runtime::ReplicaRuntime>(context);
  // Subscribes to the ingestion results itself when the context has an event hub.
  promotion_manager_ =
      std::make_unique<runtime::ReplicaPromotionManager>(context, replica_runtime_.get());

  // Needs the promotion manager as well as the replica runtime, so it can't be built earlier than
  // this.
  metadata_gateway_ =
      std::make_unique<runtime::metadata::MetadataGateway>(runtime::metadata::MetadataGateway::Dep{
          .runtime_context = context,
          .replica_runtime = replica_runtime_.get(),
          .promotion_manager = promotion_manager_.get(),
          .chunk_size_bytes = load_.artifact_chunk_bytes,
          .pinned_allocation_timeout_ms = load_.pinned_allocation_timeout_ms,
          .max_concurrency = options_.promotion.max_concurrency,
      });

  // The config carries the address of options_, not a copy. That address stays valid because the
  // engine can be neither copied nor moved and this component is reset in the destructor body,
  // before the members go.
  ingestion_runtime_ = std::make_unique<runtime::ingestion::IngestionRuntime>(
      runtime::ingestion::IngestionRuntime::Config{
          .runtime_context = context,
          .replica_runtime = replica_runtime_.get(),
          .metadata_gateway = metadata_gateway_.get(),
          .storage_path = storage_path_,
          .load = load_,
          .options = &options_,
      });
  lease_binder_ = std::make_unique<MemoryTierLeaseBinder>(replica_runtime_.get(), load_.io_threads);

  // Gives the metrics a first reading of the pool and of the pinned classes once everything is
  // built. Both sources are optional, and a null one is skipped.
  if (auto pool = context->memory_pool()) context->metrics()->update_memory_pool(*pool);
  if (context->options().pinned_memory != nullptr) {
    context->metrics()->update_pinned_classes(*context->options().pinned_memory);
  }
}

StoreEngine::~StoreEngine() {
  LOG(INFO) << "Shutting down StoreEngine";
  // Replica memory is released while the context is still running, ahead of the stop below.
  // Whatever the call returns is ignored, so a failed release doesn't hold up the rest of the
  // shutdown.
  if (replica_runtime_ != nullptr) {
    replica_runtime_->clear_mem(runtime::ReplicaRuntime::ClearCause::kShutdown);
  }
  // Stopping shuts the context down but doesn't free it, so the raw context pointers held by the
  // components stay valid while they are destroyed below.
  if (runtime_env_ != nullptr) runtime_env_->stop();
  // From here each component goes before the ones it points to: the gateway before the promotion
  // manager, and that before the replica runtime. The last reset stops the environment a second
  // time, which does nothing because its started flag is already cleared.
  lease_binder_.reset();
  ingestion_runtime_.reset();
  metadata_gateway_.reset();
  promotion_manager_.reset();  // cancels its subscription, waits for promotions under way
  replica_runtime_.reset();
  runtime_env_.reset();
}

components::DeviceManager& StoreEngine::device_manager() const {
  return replica_runtime_->device_manager();
}

// The pointer is borrowed and is good only as long as the engine lives.
runtime::RuntimeContext* StoreEngine::runtime_context() const { return runtime_env_->context(); }

absl::StatusOr<loading::ReplicaHandle> StoreEngine::materialize_replica(
    const DeviceKey& target, loading::MaterializeMode mode, const loading::MaterializeHints& hints,
    std::optional<loading::DiskSource> disk_source) {
  return ingestion_runtime_->materialize_replica(target, mode, hints, std::move(disk_source));
}

absl::Status StoreEngine::record_view_residency(const loading::ReplicaHandle& handle,
                                                std::optional<std::string> view_id,
                                                const std::string& detail) {
  return ingestion_runtime_->record_view_residency(handle, std::move(view_id), detail);
}

absl::StatusOr<runtime::ingestion::ArtifactLoweringResult>
StoreEngine::execute_artifact_lowering_plan(runtime::ingestion::ArtifactLoweringPlan plan) {
  return ingestion_runtime_->execute_artifact_lowering_plan(std::move(plan));
}

// The index JSON is a view and the storages and hints are references, so the caller keeps them
// alive until the call returns; only the disk source is handed over.
absl::StatusOr<runtime::ingestion::TargetMaterializationResult>
StoreEngine::materialize_into_target(const DeviceKey& target_device,
                                     const runtime::ingestion::TargetStorageSet& storages,
                                     std::string_view canonical_index_json,
                                     uint64_t index_generation,
                                     const loading::MaterializeHints& hints,
                                     std::optional<loading::DiskSource> disk_source) {
  return ingestion_runtime_->materialize_into_target(target_device, storages,
                                                     canonical_index_json, index_generation,
                                                     hints, std::move(disk_source));
}

absl::StatusOr<runtime::ingestion::TargetMaterializationResult>
StoreEngine::materialize_mapped_into_target(
    const DeviceKey& target_device,
    const runtime::ingestion::ResolvedMappedExecutionPlan& resolved_plan,
    const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source) {
  return ingestion_runtime_->materialize_mapped_into_target(target_device, resolved_plan, hints,
                                                            std::move(disk_source));
}

// Moving the vector passes on the caller's shared references to the sources, while the map is only
// borrowed.
absl::StatusOr<runtime::ingestion::TargetMaterializationResult>
StoreEngine::materialize_mapped_sources_into_target(
    const DeviceKey& target_device, const runtime::ingestion::TargetStorageSet& storages,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, const loader::ByteRangeMap& map,
    const loading::MaterializeHints& hints, uint8_t source_kind) {
  return ingestion_runtime_->materialize_mapped_sources_into_target(
      target_device, storages, std::move(sources), map, hints, source_kind);
}

// A null piece_view_ids, the default, is passed on as null and not turned into an empty list.
absl::StatusOr<loading::ReplicaHandle> StoreEngine::materialize_view_from_assembly(
    std::string_view assembly_id, std::string_view target_artifact_id, std::string_view view_id,
    std::string_view view_spec_json, const DeviceKey& target_device, bool skip_view_transform,
    const std::vector<std::string>* piece_view_ids) {
  return ingestion_runtime_->materialize_view_from_assembly(assembly_id, target_artifact_id,
                                                            view_id, view_spec_json,
                                                            target_device, skip_view_transform,
                                                            piece_view_ids);
}

// An empty progress callback, the default, is forwarded as it is. Calling an empty std::function
// throws, so the receiver has to test it before use.
absl::StatusOr<runtime::ingestion::SealAssemblyOutcome> StoreEngine::seal_assembly(
    std::string_view assembly_id, bool publish_canonical,
    std::function<void(uint64_t, uint64_t)> progress, const std::vector<std::string>* view_ids) {
  return ingestion_runtime_->seal_assembly(assembly_id, publish_canonical, std::move(progress),
                                           view_ids);
}

absl::StatusOr<runtime::ingestion::SealAssemblyOutcome> StoreEngine::seal_assembly_from_cut(
    std::string_view assembly_id, const runtime::ingestion::AssemblySealCut& cut,
    bool publish_canonical, std::function<void(uint64_t, uint64_t)> progress) {
  return ingestion_runtime_->seal_assembly_from_cut(assembly_id, cut, publish_canonical,
                                                    std::move(progress));
}

absl::StatusOr<runtime::ingestion::MappedReplicaIngestResult>
StoreEngine::ingest_mapped_sources_into_replicas(
    std::vector<runtime::ingestion::MappedReplicaTarget> targets,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, const loader::ByteRangeMap& map,
    const loading::MaterializeHints& hints, uint8_t source_kind) {
  return ingestion_runtime_->ingest_mapped_sources_into_replicas(
      std::move(targets), std::move(sources), map, hints, source_kind);
}

// The strings are taken by value and moved all the way into the context, so they are not copied
// again here. The null test makes the call do nothing when there is no environment.
void StoreEngine::set_registration_identity(std::string worker_id, std::string node_id,
                                            std::string node_address, int32_t grpc_port,
                                            int32_t p2p_port) {
  if (runtime_env_ == nullptr) return;
  runtime::RegistrationIdentity identity;
  identity.worker_id = std::move(worker_id);
  identity.node_id = std::move(node_id);
  identity.node_address = std::move(node_address);
  identity.grpc_port = grpc_port;
  identity.p2p_port = p2p_port;
  runtime_env_->set_registration_identity(std::move(identity));
}

// The wait comes after the clear because it is there for the events the clear raises; waiting
// first would miss them. The result is kept across the wait, so a -1 is still returned, and only
// after subscribers have caught up.
int32_t StoreEngine::clear_mem() {
  const int32_t result = replica_runtime_->clear_mem();
  runtime_context()->wait_for_runtime_events();
  return result;
}

// Unlike clear_mem, this doesn't wait for runtime events before it returns.
void StoreEngine::cancel_loads() { replica_runtime_->cancel_loads(); }

}  // namespace marrowgate::store

/*
 * Builds one materialization facade from the engine's components and forwards materialization and
 * sealing calls to it. The constructor checks the required pointers, copies the settings into the
 * facade's config and, when a pipeline factory is given, wraps it in a facade hook. The forwarders
 * add no checks and return the facade's status or result as it comes, so a change in behaviour
 * belongs in the facade. Owning arguments taken by value are moved on; the others are borrowed for
 * the length of the call.
 */
#include "core/store/runtime/ingestion/ingestion_runtime.h"

#include <utility>

#include "absl/status/status.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime::ingestion {

IngestionRuntime::IngestionRuntime(Config config) : config_(std::move(config)) {
  // These checks come before the facade is built, so a null pointer ends the process with a
  // message. The facade tests the same pointers again, but for the first three it terminates
  // without a message.
  CHECK(config_.runtime_context != nullptr) << "RuntimeContext is required";
  CHECK(config_.replica_runtime != nullptr) << "ReplicaRuntime is required";
  CHECK(config_.metadata_gateway != nullptr) << "MetadataGateway is required";
  CHECK(config_.options != nullptr) << "StoreEngineOptions must not be null";
  // The settings are copied, not moved, because config() goes on handing out config_ afterwards.
  MaterializationFacade::Config facade{
      .runtime_context = config_.runtime_context,
      .replica_runtime = config_.replica_runtime,
      .metadata_gateway = config_.metadata_gateway,
      .storage_path = config_.storage_path,
      .load = config_.load,
      .options = config_.options,
  };
  // Without a factory the hooks stay unset and the facade builds its default pipeline.
  if (std::shared_ptr<IngestionPipelineFactory> factory = config_.pipeline_factory) {
    facade.hooks = std::make_shared<MaterializationFacade::Hooks>();
    // The lambda holds its own shared reference to the factory. It drops the pipeline config it is
    // handed, so a pipeline made this way gets neither those settings nor the strategy callback
    // unless the factory supplies them itself. The facade calls it once, in its constructor, and
    // ends the process if it returns null.
    facade.hooks->make_pipeline = [factory](MaterializationFacade::IngestionPipeline::Config) {
      return (*factory)();
    };
  }
  facade_ = std::make_unique<MaterializationFacade>(std::move(facade));
}

// Defined here because the header only declares MaterializationFacade, and deleting it through the
// unique_ptr needs the complete type.
IngestionRuntime::~IngestionRuntime() { facade_.reset(); }

absl::StatusOr<loading::ReplicaHandle> IngestionRuntime::materialize_replica(
    const DeviceKey& target, loading::MaterializeMode mode, const loading::MaterializeHints& hints,
    std::optional<loading::DiskSource> disk_source) {
  return facade_->materialize_replica(target, mode, hints, std::move(disk_source));
}

absl::Status IngestionRuntime::record_view_residency(const loading::ReplicaHandle& handle,
                                                     std::optional<std::string> view_id,
                                                     const std::string& detail) {
  return facade_->record_view_residency(handle, std::move(view_id), detail);
}

absl::StatusOr<ArtifactLoweringResult> IngestionRuntime::execute_artifact_lowering_plan(
    ArtifactLoweringPlan plan) {
  // The plan is given away with the call, so a caller that wants to try again needs a new one.
  return facade_->execute_artifact_lowering_plan(std::move(plan));
}

absl::StatusOr<TargetMaterializationResult> IngestionRuntime::materialize_into_target(
    const DeviceKey& target_device, const TargetStorageSet& storages,
    std::string_view canonical_index_json, uint64_t index_generation,
    const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source) {
  return facade_->materialize_into_target(target_device, storages, canonical_index_json,
                                          index_generation, hints, std::move(disk_source));
}

absl::StatusOr<TargetMaterializationResult> IngestionRuntime::materialize_mapped_into_target(
    const DeviceKey& target_device, const ResolvedMappedExecutionPlan& resolved_plan,
    const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source) {
  return facade_->materialize_mapped_into_target(target_device, resolved_plan, hints,
                                                 std::move(disk_source));
}

absl::StatusOr<TargetMaterializationResult>
IngestionRuntime::materialize_mapped_sources_into_target(
    const DeviceKey& target_device, const TargetStorageSet& storages,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, const loader::ByteRangeMap& map,
    const loading::MaterializeHints& hints, uint8_t source_kind) {
  // Only the vector is moved; the sources are shared pointers, so a caller may keep references of
  // its own.
  return facade_->materialize_mapped_sources_into_target(target_device, storages,
                                                         std::move(sources), map, hints,
                                                         source_kind);
}

absl::StatusOr<MappedReplicaIngestResult> IngestionRuntime::ingest_mapped_sources_into_replicas(
    std::vector<MappedReplicaTarget> targets,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, const loader::ByteRangeMap& map,
    const loading::MaterializeHints& hints, uint8_t source_kind) {
  return facade_->ingest_mapped_sources_into_replicas(std::move(targets), std::move(sources), map,
                                                      hints, source_kind);
}

absl::StatusOr<loading::ReplicaHandle> IngestionRuntime::materialize_view_from_assembly(
    std::string_view assembly_id, std::string_view target_artifact_id, std::string_view view_id,
    std::string_view view_spec_json, const DeviceKey& target_device, bool skip_view_transform,
    const std::vector<std::string>* piece_view_ids) {
  // The views and the piece_view_ids pointer are passed on as they are, so what they point to must
  // stay alive until the call returns.
  return facade_->materialize_view_from_assembly(assembly_id, target_artifact_id, view_id,
                                                 view_spec_json, target_device,
                                                 skip_view_transform, piece_view_ids);
}

absl::StatusOr<SealAssemblyOutcome> IngestionRuntime::seal_assembly_from_cut(
    std::string_view assembly_id, const AssemblySealCut& cut, bool publish_canonical,
    std::function<void(uint64_t, uint64_t)> progress) {
  return facade_->seal_assembly_from_cut(assembly_id, cut, publish_canonical,
                                         std::move(progress));
}

absl::StatusOr<SealAssemblyOutcome> IngestionRuntime::seal_assembly(
    std::string_view assembly_id, bool publish_canonical,
    std::function<void(uint64_t, uint64_t)> progress, const std::vector<std::string>* view_ids) {
  return facade_->seal_assembly(assembly_id, publish_canonical, std::move(progress), view_ids);
}

}  // namespace marrowgate::store::runtime::ingestion

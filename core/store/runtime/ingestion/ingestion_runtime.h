#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/runtime/ingestion/ingestion_forward.h"
#include "core/store/runtime/ingestion/materialize_request.h"

namespace marrowgate::store::runtime::ingestion {

// Makes the ingestion pipeline a materialization facade runs on.
using IngestionPipelineFactory =
    std::function<std::unique_ptr<materialization::runtime::pipeline::IngestionPipeline>()>;

// The store engine's owner of the materialization machinery: it checks the engine components the
// machinery needs, builds the one materialization facade from them and passes the engine's
// materialization calls on to it, returning the facade's results unchanged. Materializations into
// caller targets by canonical index or resolved mapped plan and cut-driven seals are not built
// yet.
//
// Thread-safety: no lock and no thread of its own; forwarders run on the caller's thread,
// concurrently from any number of threads. The pointers of the config are not owned and outlive
// the ingestion runtime (the store engine destroys it before them); the facade lives exactly as
// long as the ingestion runtime.
class IngestionRuntime {
 public:
  struct Config {
    RuntimeContext* runtime_context = nullptr;              // required
    ReplicaRuntime* replica_runtime = nullptr;              // required
    metadata::MetadataGateway* metadata_gateway = nullptr;  // required
    std::filesystem::path storage_path;
    LoadSettings load;  // chunk size never 0 from the engine
    const StoreEngineOptions* options = nullptr;                 // required; the engine's own copy
    std::shared_ptr<IngestionPipelineFactory> pipeline_factory;  // empty: the default pipeline
  };

  // Terminates the process when a required pointer is null (the first missing one is named).
  explicit IngestionRuntime(Config config);
  IngestionRuntime(const IngestionRuntime&) = delete;
  IngestionRuntime& operator=(const IngestionRuntime&) = delete;
  ~IngestionRuntime();

  absl::StatusOr<loading::ReplicaHandle> materialize_replica(
      const DeviceKey& target, loading::MaterializeMode mode,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);
  // Registers the handle's replica (or `view_id` of it) with the global store.
  absl::Status record_view_residency(const loading::ReplicaHandle& handle,
                                     std::optional<std::string> view_id, const std::string& detail);
  // Runs the plan (moved in: it owns its source loader).
  absl::StatusOr<ArtifactLoweringResult> execute_artifact_lowering_plan(ArtifactLoweringPlan plan);
  // Writes an artifact (or its view) into caller GPU storages.
  absl::StatusOr<TargetMaterializationResult> materialize_into_target(
      const DeviceKey& target_device, const TargetStorageSet& storages,
      std::string_view canonical_index_json, uint64_t index_generation,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);
  // Writes a resolved mapped plan into the caller's GPU storages.
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_into_target(
      const DeviceKey& target_device, const ResolvedMappedExecutionPlan& resolved_plan,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);
  // Writes caller-opened sources through a byte range map into caller storages or new replicas.
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_sources_into_target(
      const DeviceKey& target_device, const TargetStorageSet& storages,
      std::vector<std::shared_ptr<loader::SeekableSource>> sources,
      const loader::ByteRangeMap& map, const loading::MaterializeHints& hints,
      uint8_t source_kind);
  absl::StatusOr<MappedReplicaIngestResult> ingest_mapped_sources_into_replicas(
      std::vector<MappedReplicaTarget> targets,
      std::vector<std::shared_ptr<loader::SeekableSource>> sources,
      const loader::ByteRangeMap& map, const loading::MaterializeHints& hints,
      uint8_t source_kind);

  // Builds a view replica of `target_artifact_id` on a GPU from the pieces of `assembly_id`.
  absl::StatusOr<loading::ReplicaHandle> materialize_view_from_assembly(
      std::string_view assembly_id, std::string_view target_artifact_id, std::string_view view_id,
      std::string_view view_spec_json, const DeviceKey& target_device, bool skip_view_transform,
      const std::vector<std::string>* piece_view_ids);

  // Seals an assembly into its content-addressed artifact.
  absl::StatusOr<SealAssemblyOutcome> seal_assembly_from_cut(std::string_view assembly_id,
                                                             const AssemblySealCut& cut,
                                                             bool publish_canonical,
                                                             std::function<void(uint64_t, uint64_t)> progress);
  absl::StatusOr<SealAssemblyOutcome> seal_assembly(
      std::string_view assembly_id, bool publish_canonical,
      std::function<void(uint64_t, uint64_t)> progress, const std::vector<std::string>* view_ids);

  const Config& config() const { return config_; }
  MaterializationFacade& facade() const { return *facade_; }

 private:
  Config config_;
  std::unique_ptr<MaterializationFacade> facade_;
};

}  // namespace marrowgate::store::runtime::ingestion

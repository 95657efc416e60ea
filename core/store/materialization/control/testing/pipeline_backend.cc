#include "core/store/materialization/control/testing/pipeline_backend.h"

#include <utility>

#include "core/store/components/communication_manager.h"
#include "core/store/materialization/runtime/pipeline/ingestion_pipeline.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/store_engine.h"

namespace marrowgate::store::materialization::control::testing {

PipelineMaterializationBackend::PipelineMaterializationBackend(StoreEngine& engine)
    : engine_(engine) {
  runtime::pipeline::IngestionPipeline::Config config;
  config.storage_path = engine.storage_path();
  config.load = {.artifact_chunk_bytes = engine.artifact_chunk_bytes(),
                 .pinned_allocation_timeout_ms = 0,
                 .io_threads = engine.options().io_threads};
  config.options = &engine.options();
  config.runtime_context = engine.runtime_context();
  config.replica_runtime = &engine.replica_runtime();
  pipeline_ = std::make_unique<runtime::pipeline::IngestionPipeline>(std::move(config));
}

PipelineMaterializationBackend::~PipelineMaterializationBackend() = default;

absl::StatusOr<loading::ReplicaHandle> PipelineMaterializationBackend::ingest_from_disk(
    const std::string& artifact_id, const loading::DiskSource& source,
    const loading::MemoryTarget& target, const loading::MaterializeHints& hints) {
  loading::DiskSource disk = source;
  disk.content_addressed = store::artifact_id::is_mi2(artifact_id);
  return pipeline_->ingest_from_disk_internal(artifact_id, disk, target, hints, false, nullptr,
                                              nullptr, "");
}

absl::StatusOr<loading::ReplicaHandle> PipelineMaterializationBackend::ingest_from_p2p(
    const std::string& artifact_id, const loading::P2PLoadOptions& options,
    const loading::MemoryTarget& target, const loading::MaterializeHints& hints) {
  return pipeline_->ingest_from_p2p_internal(artifact_id, options, target, hints, false, nullptr,
                                             nullptr, "");
}

void PipelineMaterializationBackend::populate_transfer_context(loading::P2PLoadOptions& options) {
  std::shared_ptr<components::CommunicationManager> manager =
      engine_.runtime_context()->communication_manager();
  if (manager == nullptr || !manager->initialized() || manager->engine() == nullptr) return;
  options.engine = manager->engine();
  options.communicator = manager->communicator();
}

absl::Status PipelineMaterializationBackend::record_view_residency(
    const loading::ReplicaHandle& handle, std::optional<std::string>, const std::string&) {
  return engine_.metadata_gateway().register_replica(handle.key, "", "");
}

}  // namespace marrowgate::store::materialization::control::testing

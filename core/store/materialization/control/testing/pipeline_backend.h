#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/store/materialization/control/materialization_backend.h"

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::store::materialization::runtime::pipeline {
class IngestionPipeline;
}  // namespace marrowgate::store::materialization::runtime::pipeline

namespace marrowgate::store::materialization::control::testing {

// A MaterializationBackend over one store engine for tests of source selection with live
// engines: both ingestions run an ingestion pipeline over the engine's replica runtime (without
// publication), peer loads use the engine's communication manager, and a loaded replica is
// published through the engine's metadata gateway. The engine must outlive the backend.
class PipelineMaterializationBackend final : public MaterializationBackend {
 public:
  explicit PipelineMaterializationBackend(StoreEngine& engine);
  ~PipelineMaterializationBackend() override;

  absl::StatusOr<loading::ReplicaHandle> ingest_from_disk(
      const std::string& artifact_id, const loading::DiskSource& source,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints) override;
  absl::StatusOr<loading::ReplicaHandle> ingest_from_p2p(
      const std::string& artifact_id, const loading::P2PLoadOptions& options,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints) override;
  void populate_transfer_context(loading::P2PLoadOptions& options) override;
  absl::Status record_view_residency(const loading::ReplicaHandle& handle,
                                     std::optional<std::string> view_id,
                                     const std::string& detail) override;

 private:
  StoreEngine& engine_;
  std::unique_ptr<runtime::pipeline::IngestionPipeline> pipeline_;
};

}  // namespace marrowgate::store::materialization::control::testing

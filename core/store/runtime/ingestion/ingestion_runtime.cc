#include "core/store/runtime/ingestion/ingestion_runtime.h"

#include <utility>

#include "absl/status/status.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime::ingestion {

IngestionRuntime::IngestionRuntime(Config config) : config_(std::move(config)) {
  CHECK(config_.runtime_context != nullptr) << "RuntimeContext is required";
  CHECK(config_.replica_runtime != nullptr) << "ReplicaRuntime is required";
  CHECK(config_.metadata_gateway != nullptr) << "MetadataGateway is required";
  CHECK(config_.options != nullptr) << "StoreEngineOptions must not be null";
}

IngestionRuntime::~IngestionRuntime() = default;

absl::StatusOr<loading::ReplicaHandle> IngestionRuntime::materialize_replica(
    const DeviceKey& /*target*/, loading::MaterializeMode /*mode*/,
    const loading::MaterializeHints& /*hints*/,
    std::optional<loading::DiskSource> /*disk_source*/) {
  return absl::UnimplementedError(
      "IngestionRuntime::materialize_replica: the materialization facade is not built");
}

absl::Status IngestionRuntime::record_view_residency(const loading::ReplicaHandle& /*handle*/,
                                                     std::optional<std::string> /*view_id*/,
                                                     const std::string& /*detail*/) {
  return absl::UnimplementedError(
      "IngestionRuntime::record_view_residency: the materialization facade is not built");
}

}  // namespace marrowgate::store::runtime::ingestion

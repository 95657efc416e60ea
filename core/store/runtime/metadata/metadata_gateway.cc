#include "core/store/runtime/metadata/metadata_gateway.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/common/memory/memory_location.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/runtime_context.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime::metadata {
namespace {

absl::Status backend_missing() {
  return absl::FailedPreconditionError("registration backend is not initialized");
}

MetadataGateway::ReplicaFactory default_replica_factory() {
  return [](const replica::ReplicaConfig& config)
             -> absl::StatusOr<std::shared_ptr<replica::Replica>> {
    MG_ASSIGN_OR_RETURN(std::unique_ptr<replica::Replica> created,
                        replica::Replica::create(config));
    return std::shared_ptr<replica::Replica>(std::move(created));
  };
}

}  // namespace

MetadataGateway::MetadataGateway(Dep dep)
    : runtime_context_(dep.runtime_context),
      replica_runtime_(dep.replica_runtime),
      promotion_manager_(dep.promotion_manager),
      event_publisher_(runtime_context_ != nullptr ? runtime_context_->event_publisher()
                                                   : RuntimeContextEvents::Publisher()),
      chunk_size_bytes_(dep.chunk_size_bytes),
      pinned_allocation_timeout_ms_(dep.pinned_allocation_timeout_ms),
      max_concurrency_(std::max<uint32_t>(1, dep.max_concurrency)),
      replica_factory_(dep.replica_factory ? std::move(dep.replica_factory)
                                           : default_replica_factory()) {
  CHECK(runtime_context_ != nullptr) << "MetadataGateway needs a runtime context";
  CHECK(replica_runtime_ != nullptr) << "MetadataGateway needs a replica runtime";
}

MetadataGateway::~MetadataGateway() = default;

absl::Status MetadataGateway::abort_registration(std::string_view /*registration_id*/) {
  return backend_missing();
}

absl::Status MetadataGateway::keep_alive_registration(std::string_view /*registration_id*/,
                                                      uint64_t /*ttl_ms*/) {
  return backend_missing();
}

absl::StatusOr<uint64_t> MetadataGateway::view_bytes_received(
    std::string_view /*registration_id*/) {
  return backend_missing();
}

absl::StatusOr<std::shared_ptr<components::IGlobalStoreClient>>
MetadataGateway::connected_global_store_client() const {
  std::shared_ptr<components::IGlobalStoreClient> client = runtime_context_->global_store_client();
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  return client;
}

bool MetadataGateway::global_store_connected() const {
  return connected_global_store_client().ok();
}

std::string MetadataGateway::worker_id_or_local() const {
  std::string id = runtime_context_->registration_identity().worker_id;
  return id.empty() ? std::string("local") : id;
}

absl::Status MetadataGateway::unregister_replica_by_worker(std::string_view artifact_id,
                                                           uint32_t device_id) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->unregister_replica_by_worker(artifact_id, worker_id_or_local(),
                                              common::memory::MemoryLocation::kGpu, device_id);
}

absl::StatusOr<std::string> MetadataGateway::get_artifact_index_by_id(
    std::string_view artifact_id) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->get_artifact_index_by_id(artifact_id);
}

absl::StatusOr<components::ViewMetadataRecord> MetadataGateway::get_view_metadata(
    std::string_view artifact_id, std::string_view view_id) {
  MG_ASSIGN_OR_RETURN(auto client, connected_global_store_client());
  return client->get_view_metadata(artifact_id, view_id);
}

}  // namespace marrowgate::store::runtime::metadata

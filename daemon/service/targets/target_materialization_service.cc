#include "daemon/service/targets/target_materialization_service.h"

#include <utility>

#include "daemon/service/rpc/rpc_context.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {
namespace {

// The publish service's members that this service's own fields decide.
TargetPublishService::Dep publish_dep(const TargetMaterializationService::Dep& dep) {
  TargetPublishService::Dep d = dep.publish;
  d.worker_identity = dep.worker_identity;
  d.shutting_down = dep.shutting_down;
  d.global_store = dep.global_store;
  d.after_register_hook = dep.publication_callback;
  d.progressive_coverage_enabled = dep.progressive_enabled;
  d.progressive_coverage_requires_verification = dep.progressive_requires_verification;
  d.daemon_id = dep.daemon_id;
  d.daemon_session_id = dep.daemon_session_id;
  if (d.gpu_uuid_registry == nullptr) d.gpu_uuid_registry = dep.target_storage.gpu_uuid_registry;
  return d;
}

grpc::Status shutting_down_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
}

}  // namespace

TargetMaterializationService::TargetMaterializationService(Dep dep)
    : dep_(std::move(dep)),
      publish_(std::make_unique<TargetPublishService>(publish_dep(dep_))) {}

TargetMaterializationService::~TargetMaterializationService() = default;

grpc::Status TargetMaterializationService::publish_target_replica(
    RpcContext& context, const daemon::v2::PublishTargetReplicaRequest& request,
    daemon::v2::PublishTargetReplicaResponse& response) const {
  if (shutting_down_()) return shutting_down_status();
  return publish_->publish_target_replica(context, request, response);
}

grpc::Status TargetMaterializationService::start_publish_target_replica(
    RpcContext& context, const daemon::v2::PublishTargetReplicaRequest& request,
    daemon::v2::StartPublishTargetReplicaResponse& response) const {
  if (shutting_down_()) return shutting_down_status();
  return publish_->start_publish_target_replica(context, request, response);
}

absl::Status TargetMaterializationService::retire_published_replica(
    std::string_view publication_id, std::string_view reason, bool release_lease) const {
  return publish_->retire_target_publication(publication_id, reason, release_lease);
}

absl::StatusOr<TargetPublicationRegistry::Record>
TargetMaterializationService::remember_target_publication(
    TargetPublicationRegistry::Record record) const {
  return publish_->remember_target_publication(std::move(record));
}

absl::Status TargetMaterializationService::publish_operation_status(
    const operation::v1::OperationRef& ref, absl::Time now) const {
  return publish_->validate_publish_operation(ref, now);
}

absl::StatusOr<std::optional<daemon::v2::OwnerStageReply>>
TargetMaterializationService::route_target_publication_stage(
    const daemon::v2::RoutedAuthorityRequest& request, absl::Time now) const {
  return publish_->route_authority_stage(request, now);
}

}  // namespace marrowgate::daemon

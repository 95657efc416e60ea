#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/state/core/worker_identity.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Admission of the caller-target calls: everything decided before the caller's memory is bound.
namespace marrowgate::daemon {
namespace {

namespace cr = controller_realization;
namespace tr = target_realization;

// Counts the refusal and answers it in the daemon API's status form.
grpc::Status refuse(std::string_view reason, const absl::Status& status) {
  tr::record_target_error(reason);
  return to_grpc_status(status);
}

grpc::Status refuse(std::string_view reason, grpc::StatusCode code, std::string message) {
  tr::record_target_error(reason);
  return grpc::Status(code, std::move(message));
}

absl::StatusOr<cr::ControllerRealizationPlan> plan_for(
    const v2::MaterializeIntoTargetRequest& request, const tr::PreparedTargetRealization& r) {
  return cr::plan_materialize_into_target(request, r.policy, r.group_plan,
                                          r.begin_context ? &*r.begin_context : nullptr,
                                          r.artifact_id);
}

absl::StatusOr<cr::ControllerRealizationPlan> plan_for(
    const v2::MaterializeIntoMappedTargetRequest& request, const tr::PreparedTargetRealization& r) {
  return cr::plan_materialize_into_mapped_target(request, r.policy, r.group_plan,
                                                 r.begin_context ? &*r.begin_context : nullptr,
                                                 r.artifact_id);
}

}  // namespace

grpc::Status TargetMaterializationService::prepare_target_realization(
    const grpc::ServerContext* call, std::string_view peer,
    const v2::MaterializeIntoTargetRequest& request, tr::PreparedTargetRealization& out) const {
  return prepare_(call, peer, "MaterializeIntoTarget", request, out);
}

grpc::Status TargetMaterializationService::prepare_target_realization(
    const grpc::ServerContext* call, std::string_view peer,
    const v2::MaterializeIntoMappedTargetRequest& request,
    tr::PreparedTargetRealization& out) const {
  return prepare_(call, peer, "MaterializeIntoMappedTarget", request, out);
}

template <typename Request>
grpc::Status TargetMaterializationService::prepare_(const grpc::ServerContext* call,
                                                    std::string_view peer,
                                                    std::string_view controller,
                                                    const Request& request,
                                                    tr::PreparedTargetRealization& out) const {
  const std::string name(controller);
  const v2::GroupRealizationOptions* group =
      request.has_group_realization() ? &request.group_realization() : nullptr;
  const std::string operation_id = request.has_operation_id() ? request.operation_id() : "";
  absl::StatusOr<cr::GroupRealizationPlan> group_plan =
      cr::plan_group_realization(operation_id, group);
  if (!group_plan.ok()) return refuse("group_realization_invalid", group_plan.status());
  out.group_plan = *std::move(group_plan);
  if (absl::Status s = cr::check_staged_publish_requirement(group, false); !s.ok()) {
    return refuse("group_realization_staging_unsupported", s);
  }
  absl::StatusOr<cr::ResolvedSourcePolicy> policy = cr::resolve_source_policy(
      request.has_source_policy() ? &request.source_policy() : nullptr, out.group_plan.topology,
      std::nullopt, /*caller_flag=*/1, v2::TRANSFORM_PLACEMENT_UNSPECIFIED);
  if (!policy.ok()) return refuse("policy_invalid", policy.status());
  out.policy = *std::move(policy);

  if (!materialization_target_storage::is_local_peer(absl::string_view(peer.data(), peer.size()))) {
    return refuse("non_loopback_peer", grpc::StatusCode::PERMISSION_DENIED,
                  absl::StrCat(name, " is local-only (loopback/UDS)"));
  }
  const bool group_enabled = group != nullptr && group->enabled();
  if (!group_enabled && !request.has_selection()) {
    return refuse("missing_artifact_id", grpc::StatusCode::INVALID_ARGUMENT,
                  absl::StrCat("selection is required for ", name));
  }
  if (request.has_selection()) out.selection = request.selection();

  std::string daemon_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->kernel_identity() : "";
  if (daemon_id.empty()) daemon_id = dep_.daemon_id;
  const std::string worker_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->worker_id() : "";
  absl::StatusOr<std::optional<cr::GroupRealizationBeginContext>> begun =
      cr::begin_or_join_group_realization(dep_.global_store.get(), group, daemon_id,
                                          cr::store_call_options(call), dep_.daemon_session_id,
                                          worker_id);
  if (!begun.ok()) return refuse("group_realization_begin_failed", begun.status());
  out.begin_context = *std::move(begun);
  if (out.begin_context.has_value()) {
    out.selection = out.begin_context->frozen_selection;
    cr::make_group_transport_request_id(*out.begin_context, out.group_plan);
  }
  if (out.selection.artifact_id().empty()) {
    return refuse("missing_artifact_id", grpc::StatusCode::INVALID_ARGUMENT,
                  absl::StrCat("selection.artifact_id is required for ", name));
  }

  // The locality check above admitted the caller, so a local import's path may be offered.
  if (dep_.disk_sources != nullptr) {
    absl::StatusOr<RequestDiskResolution> resolved = dep_.disk_sources->resolve(
        out.selection.artifact_id(), out.policy.allow_disk, /*requester_is_local=*/true);
    if (!resolved.ok()) return refuse("binding_error", resolved.status());
    out.resolution = *std::move(resolved);
  } else {
    out.resolution.artifact_id = out.selection.artifact_id();
    out.resolution.global_store_connected =
        dep_.global_store != nullptr && dep_.global_store->is_connected();
  }
  out.artifact_id = out.resolution.artifact_id;
  out.disk_path = out.resolution.disk_path;
  out.index_authority = materialization_index_source::canonical_index_authority_for(
      out.resolution.global_store_connected, out.resolution.source_entry_present);

  if (!request.has_target_layout()) {
    return refuse("layout_missing", grpc::StatusCode::INVALID_ARGUMENT,
                  "target_layout is required");
  }
  if (request.device_uuid().empty()) {
    return refuse("device_uuid_missing", grpc::StatusCode::INVALID_ARGUMENT,
                  "device_uuid is required");
  }
  if (request.pid() < 1) {
    return refuse("owner_pid_missing", grpc::StatusCode::INVALID_ARGUMENT,
                  absl::StrCat("pid is required for ", name));
  }
  absl::StatusOr<cr::ControllerRealizationPlan> plan = plan_for(request, out);
  if (!plan.ok()) return refuse("realization_plan_invalid", plan.status());
  out.plan = *std::move(plan);
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

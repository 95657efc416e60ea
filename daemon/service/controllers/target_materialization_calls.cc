#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "daemon/service/controllers/controller_realization_plan.h"
#include "daemon/service/controllers/models/target_layout_model.h"
#include "daemon/service/controllers/target_materialization_service.h"
#include "daemon/service/grpc_status.h"
#include "daemon/service/rpc_context.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// MaterializeIntoTarget and MaterializeIntoMappedTarget up to the write: every refusal the two
// calls make before bytes move. The write itself (target plans, the engine's write into the
// bound storages, verification) is not served yet: an admitted call answers UNIMPLEMENTED with a
// message, after releasing what it bound.
namespace marrowgate::daemon {
namespace {

namespace cr = controller_realization;
namespace tr = target_realization;
using grpc::StatusCode;

grpc::Status refuse(std::string_view reason, StatusCode code, std::string message) {
  tr::record_target_error(reason);
  return grpc::Status(code, std::move(message));
}

grpc::Status refuse(std::string_view reason, const absl::Status& status) {
  tr::record_target_error(reason);
  return to_grpc_status(status);
}

// A passed deadline is refused before anything is bound: the write's budget would be 0, which
// downstream reads as no limit.
bool deadline_passed(const grpc::ServerContext* call) {
  return call != nullptr &&
         tr::remaining_call_budget_ms(call->deadline(), absl::Now()) == 0;
}

// Both calls write straight into the caller's own allocation; a plan that says otherwise is
// refused (not counted), an admitted one annotates the call's span.
grpc::Status admit_caller_target_plan(RpcContext& context, const cr::ControllerRealizationPlan& plan,
                                      const char* controller) {
  absl::Status s = cr::require_export_kind(plan, "registered_region_direct_write", controller);
  if (s.ok()) s = cr::require_resource_authority(plan, "caller_allocation", controller);
  if (!s.ok()) return to_grpc_status(s);
  cr::annotate_span(context, plan);
  return grpc::Status::OK;
}

grpc::Status write_not_served(const char* controller) {
  return grpc::Status(StatusCode::UNIMPLEMENTED,
                      absl::StrCat(controller, " cannot write into caller targets yet"));
}

}  // namespace

grpc::Status TargetMaterializationService::materialize_into_target(
    RpcContext& context, const v2::MaterializeIntoTargetRequest& request,
    v2::MaterializeIntoTargetResponse& /*response*/) const {
  constexpr char kController[] = "MaterializeIntoTarget";
  const grpc::ServerContext* call = context.server_context();
  if (shutting_down_()) {
    return refuse("unavailable", StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  if (deadline_passed(call)) {
    return refuse("deadline_exceeded", StatusCode::DEADLINE_EXCEEDED,
                  "MaterializeIntoTarget request deadline already exceeded");
  }
  const bool group_enabled = request.has_group_realization() && request.group_realization().enabled();
  if (!group_enabled &&
      (!request.has_selection() || request.selection().artifact_id().empty())) {
    return refuse("missing_artifact_id", StatusCode::INVALID_ARGUMENT,
                  "selection.artifact_id is required for MaterializeIntoTarget");
  }
  if (!request.has_target_layout()) {
    return refuse("layout_missing", StatusCode::INVALID_ARGUMENT, "target_layout is required");
  }
  if (request.device_uuid().empty()) {
    return refuse("device_uuid_missing", StatusCode::INVALID_ARGUMENT, "device_uuid is required");
  }
  const v2::TargetLayout& layout = request.target_layout();
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED) {
    return refuse("layout_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported");
  }
  if (layout.index_kind() > v2::TargetLayout::INDEX_KIND_VIEW) {
    return refuse("index_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Unsupported index_kind for MaterializeIntoTarget");
  }
  if (layout.tensor_spec_kind() > v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return refuse("tensor_spec_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Unsupported tensor_spec_kind for MaterializeIntoTarget");
  }
  if (layout.storages().empty()) {
    return refuse("storage_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout must include at least one storage entry");
  }
  const std::string peer = call != nullptr ? call->peer() : "";
  absl::StatusOr<materialization_target_storage::RequestTargetStorage> target =
      materialization_target_storage::prepare_request_target_storage(
          dep_.target_storage, peer, kController, layout, request.pid(), request.device_uuid());
  if (!target.ok()) return refuse("target_access_invalid", target.status());
  if (target->device.kind != store::DeviceKey::Kind::kGpu) {
    return refuse("target_kind_unsupported", StatusCode::INVALID_ARGUMENT,
                  "HOST_SHARED target_layout is not supported for MaterializeIntoTarget");
  }
  absl::StatusOr<std::vector<TargetTensorSpec>> tensors = normalize_target_layout_tensors(layout);
  if (!tensors.ok()) return refuse("offsets_missing", tensors.status());
  if (tensors->empty()) {
    return refuse("offsets_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout offsets are required");
  }
  tr::PreparedTargetRealization realization;
  if (grpc::Status s = prepare_target_realization(call, peer, request, realization); !s.ok()) {
    return s;
  }
  if (grpc::Status s = admit_caller_target_plan(context, realization.plan, kController); !s.ok()) {
    return s;
  }
  return write_not_served(kController);
}

grpc::Status TargetMaterializationService::materialize_into_mapped_target(
    RpcContext& context, const v2::MaterializeIntoMappedTargetRequest& request,
    v2::MaterializeIntoTargetResponse& /*response*/) const {
  constexpr char kController[] = "MaterializeIntoMappedTarget";
  const grpc::ServerContext* call = context.server_context();
  if (shutting_down_()) {
    return refuse("unavailable", StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  if (deadline_passed(call)) {
    return refuse("deadline_exceeded", StatusCode::DEADLINE_EXCEEDED,
                  "MaterializeIntoMappedTarget request deadline already exceeded");
  }
  const std::string peer = call != nullptr ? call->peer() : "";
  tr::PreparedTargetRealization realization;
  if (grpc::Status s = prepare_target_realization(call, peer, request, realization); !s.ok()) {
    return s;
  }
  if (grpc::Status s = admit_caller_target_plan(context, realization.plan, kController); !s.ok()) {
    return s;
  }

  if (!request.has_copy_plan() || request.copy_plan().entries().empty()) {
    return refuse("mapping_missing", StatusCode::INVALID_ARGUMENT,
                  "copy_plan is required for mapped binding");
  }
  if (request.copy_plan().version() != 1) {
    return refuse("mapping_version", StatusCode::INVALID_ARGUMENT,
                  "unsupported copy_plan version");
  }
  const v2::TargetLayout& layout = request.target_layout();
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED) {
    return refuse("layout_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported");
  }
  if (layout.tensor_spec_kind() != v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return refuse("tensor_spec_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Mapped binding requires TENSOR_SPEC_KIND_OFFSETS");
  }
  if (layout.storages().empty()) {
    return refuse("storage_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout must include at least one storage entry");
  }
  // A host-shared target is accepted by this call.
  absl::StatusOr<materialization_target_storage::RequestTargetStorage> target =
      materialization_target_storage::prepare_request_target_storage(
          dep_.target_storage, peer, kController, layout, request.pid(), request.device_uuid());
  if (!target.ok()) return refuse("target_access_invalid", target.status());
  absl::StatusOr<std::vector<TargetTensorSpec>> tensors = normalize_target_layout_tensors(layout);
  if (!tensors.ok()) return refuse("offsets_missing", tensors.status());
  if (tensors->empty()) {
    return refuse("offsets_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout offsets are required");
  }
  return write_not_served(kController);
}

}  // namespace marrowgate::daemon

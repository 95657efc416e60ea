#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The realization plan builders of the daemon API's realizing calls, one per call, each ending in
// finalize_plan. The caller has validated its group realization options, resolved its source
// policy, joined the group realization when asked (begin_context, nullable) and resolved the
// artifact id. Pure functions; a failure is returned before any plan exists.
namespace marrowgate::daemon::controller_realization {

// MaterializeIntoTarget: "caller_tensors" written straight into the caller's regions.
// InvalidArgument "<field> is required for controller realization plan" for a missing
// target_layout, an empty device_uuid or a pid that is not positive; Internal when the layout
// cannot be serialized.
absl::StatusOr<ControllerRealizationPlan> plan_materialize_into_target(
    const daemon::v2::MaterializeIntoTargetRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context, std::string_view resolved_artifact_id);

// MaterializeIntoMappedTarget: the same as "binding_adopted" with the "binding" projection.
absl::StatusOr<ControllerRealizationPlan> plan_materialize_into_mapped_target(
    const daemon::v2::MaterializeIntoMappedTargetRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context, std::string_view resolved_artifact_id);

// MaterializeReplica: a daemon replica exported as a memfd (host_export) or CUDA IPC lease, or
// retained without a lease (no_lease). InvalidArgument for an empty resolved artifact id and for
// no_lease with wait_for_completion.
absl::StatusOr<ControllerRealizationPlan> plan_materialize_replica(
    const daemon::v2::MaterializeReplicaRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context,
    const common::v1::ArtifactSelection& selection, std::string_view resolved_artifact_id,
    bool host_export, bool no_lease);

// The binding calls. Each refuses its first missing field with InvalidArgument "<field> is required
// for controller realization plan" before anything else.
//
// CreateBinding: a daemon-owned binding ("binding_owned", exported as a CUDA IPC lease) or one over
// client memory ("binding_adopted", or "binding" for any other ownership value, exported as a
// publication token or nothing). Requires ownership, target_layout, device_uuid and a pid >= 1.
absl::StatusOr<ControllerRealizationPlan> plan_create_binding(
    const daemon::v2::CreateBindingRequest& request);

// CreateOwnedBinding, over the source the owned binding service resolved; staged when the
// request's enabled group options require a staged publish. Requires resolved_artifact_id,
// target_layout, device_uuid and a pid >= 1.
absl::StatusOr<ControllerRealizationPlan> plan_create_owned_binding(
    const daemon::v2::CreateOwnedBindingRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context,
    const common::v1::ArtifactSelection& selection, std::string_view resolved_artifact_id);

// What a RefillOwnedBinding plan is made of: the request, the source the owned binding service
// resolved for it, and the binding's stored layout, device and owner. Referenced, not owned.
struct RefillOwnedBindingPlanInput {
  const daemon::v2::RefillOwnedBindingRequest& request;
  const ResolvedSourcePolicy& resolved_source_policy;
  const GroupRealizationPlan& group_plan;
  const GroupRealizationBeginContext* begin_context = nullptr;
  const common::v1::ArtifactSelection& selection;
  std::string_view resolved_artifact_id;
  const daemon::v2::TargetLayout& target_layout;
  std::string_view device_uuid;
  int32_t owner_pid = 0;
  bool mapped = false;  // a mapped binding or one refilled by a realization plan
  daemon::v2::CollectivePolicy resolved_collective_policy =
      daemon::v2::COLLECTIVE_POLICY_UNSPECIFIED;
  bool execution_only = false;  // refilled by a realization plan: the allocation is kept
};

// RefillOwnedBinding over the binding's stored layout, device and owner: an execution-only refill
// keeps the binding's allocation (export "none"); otherwise the current value is replaced. The
// collective policy counts only with a collective load group. Requires binding_id,
// resolved_artifact_id, device_uuid and an owner_pid >= 1.
absl::StatusOr<ControllerRealizationPlan> plan_refill_owned_binding(
    const RefillOwnedBindingPlanInput& input);

// PrefetchServingBinding: one retained binding reserved for a serving target, or a set of them.
// Requires a target; a single target its device_uuid and member id, a set some members.
absl::StatusOr<ControllerRealizationPlan> plan_prefetch_serving_binding(
    const daemon::v2::PrefetchServingBindingRequest& request);

// AcquireBindingValue: a runtime attachment to a retained binding value, exported as a CUDA IPC
// lease. Requires a caller_pid >= 1.
absl::StatusOr<ControllerRealizationPlan> plan_acquire_binding_value(
    const daemon::v2::AcquireBindingValueRequest& request);

// The assembly calls: attempts and seals over an assembly workspace, the three long-running ones
// under an operation lease. Required fields are refused as "assembly <field> is required for
// controller realization plan" (SealAssembly and StartSealAssembly: "assembly_id is required ...").
absl::StatusOr<ControllerRealizationPlan> plan_start_assembly_attempt(
    const daemon::v2::StartAssemblyAttemptRequest& request,
    const daemon::v2::AssemblyAttemptIntent& intent, std::string_view attempt_id,
    std::string_view workspace_assembly_id, std::string_view operation_id);
absl::StatusOr<ControllerRealizationPlan> plan_seal_assembly_attempt(
    const daemon::v2::SealAssemblyAttemptRequest& request,
    const daemon::v2::AssemblyAttemptRecord& record, std::string_view operation_id);
absl::StatusOr<ControllerRealizationPlan> plan_seal_assembly(
    const daemon::v2::SealAssemblyRequest& request);
absl::StatusOr<ControllerRealizationPlan> plan_start_seal_assembly(
    const daemon::v2::StartSealAssemblyRequest& request, std::string_view operation_id);

// framed_list_digest("daemon-assembly-attempt-layout", layout id, intent digest, requirement
// count in decimal, carrier form).
std::string assembly_attempt_layout_digest(const daemon::v2::AssemblyAttemptIntent& intent);
// framed_list_digest("daemon-assembly-seal-layout", assembly id, layout id).
std::string assembly_seal_layout_digest(std::string_view assembly_id, std::string_view layout_id);

// PublishTargetReplica and StartPublishTargetReplica: the client's own memory published in place
// as a daemon replica, from the verified token's scope and normalized byte space. Refuses an empty
// token and a scope without publication_id, selection artifact_id, device_uuid or an owner pid
// (the request's when it is >= 1, else the scope's) as "publication <field> is required ...".
absl::StatusOr<ControllerRealizationPlan> plan_publish_target_replica(
    const daemon::v2::PublishTargetReplicaRequest& request,
    const common::v1::BindingCurrentValuePublicationScope& scope,
    const common::v1::ByteSpaceRef& byte_space);

}  // namespace marrowgate::daemon::controller_realization

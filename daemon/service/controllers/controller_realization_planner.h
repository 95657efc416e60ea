#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "daemon/service/controllers/controller_realization_plan.h"
#include "daemon/service/controllers/group_realization.h"
#include "daemon/service/controllers/source_policy.h"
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

}  // namespace marrowgate::daemon::controller_realization

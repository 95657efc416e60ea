/*
 * Builds the realization plans for three daemon calls: two that write into the caller's memory and
 * one that exports or retains a daemon replica. The two caller-target entry points share one
 * template and differ only in two string literals, while the replica call branches on its wait,
 * host-export and no-lease flags. Each path checks its inputs first, then fills the target, source
 * selection and lifecycle sections, derives the resource envelope, and hands the plan to
 * finalize_plan. The group helpers read the request's options and the joined context separately,
 * because either may be present without the other.
 */
#include "daemon/service/materialization/realization/controller_realization_planner.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "daemon/service/materialization/realization/controller_realization_planner_internal.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

using internal::required;
using internal::set_envelope;

// The group facts every materialization builder reads the same way.
struct GroupFacts {
  // Borrowed from the request, so a GroupFacts must not outlive the request it was built from.
  const v2::GroupRealizationOptions& options;
  const GroupRealizationBeginContext* begin;  // null: not joined
  bool enabled() const { return options.enabled(); }
  bool joined() const { return begin != nullptr; }
};

// When neither enabled nor joined, the target's group fields keep their defaults. The flag exists
// because the replica call counts an undeclared total of 0 as one part, while the caller-target
// calls record the 0 as it is.
void fill_group_target(const GroupFacts& g, bool zero_parts_count_as_one,
                       ControllerRealizationPlan::Target& target) {
  if (g.enabled()) {
    target.total_parts = g.options.group().total_parts();
    if (zero_parts_count_as_one && target.total_parts == 0) target.total_parts = 1;
    target.group_id = g.options.group().group_id();
  }
  // The part id fixed by the join wins over the requested one: with options naming part 2 and a
  // joined context holding part 3, the target gets 3. The group id and total above still come from
  // the options.
  if (g.joined()) {
    target.part_id = g.begin->part_id;
  } else if (g.enabled()) {
    target.part_id = g.options.group().part_id();
  }
}

// Writes into the plan's section directly, so on an error return that section is already partly
// filled and the caller has to drop the plan.
absl::Status fill_source_selection(const GroupFacts& g,
                                   const ResolvedSourcePolicy& resolved_source_policy,
                                   const GroupRealizationPlan& group_plan,
                                   const common::v1::ArtifactSelection& selection,
                                   ControllerRealizationPlan::SourceSelection& out) {
  out.source_selection_mode = internal::source_selection_mode(g.begin);
  // Transport follows the group plan's membership, whereas the selection mode above follows the
  // joined context, so the two are decided independently.
  out.source_transport =
      group_plan.membership.has_value() ? "group_realization_transport" : "single_request";
  out.collective_policy = resolved_source_policy.collective_load_group.has_value()
                              ? v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST
                              : v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
  // The request's declared locality, an unspecified one as auto (the resolved policy's 0).
  out.source_locality = resolved_source_policy.source_locality == 1 ? v2::SOURCE_LOCALITY_HOST_LOCAL
                        : resolved_source_policy.source_locality == 2
                            ? v2::SOURCE_LOCALITY_SHARED_SOURCE
                            : v2::SOURCE_LOCALITY_AUTO;
  out.readiness_steps = member_readiness_steps(&g.options);
  // The joined version set takes precedence. An explicit one from the options is used when nothing
  // was joined or the joined id is empty; if that is empty too, the field is left untouched.
  if (g.joined() && !g.begin->version_set.version_set_id().empty()) {
    out.version_set_id = g.begin->version_set.version_set_id();
  } else if (g.enabled() && g.options.version().has_explicit_version_set() &&
             !g.options.version().explicit_version_set().version_set_id().empty()) {
    out.version_set_id = g.options.version().explicit_version_set().version_set_id();
  }
  if (g.joined() && !g.begin->transaction_id.empty()) {
    out.transaction_id = g.begin->transaction_id;
  }
  // Options that are not enabled are passed as null, unlike the readiness steps above, which
  // receive their address either way.
  MG_ASSIGN_OR_RETURN(
      out.source_selection_digest,
      source_selection_digest(g.enabled() ? &g.options : nullptr, g.begin, selection));
  return absl::OkStatus();
}

// The two caller-target calls differ only in their target kind and projection.
template <typename Request>
absl::StatusOr<ControllerRealizationPlan> plan_caller_target(
    const Request& request, const ResolvedSourcePolicy& resolved_source_policy,
    const GroupRealizationPlan& group_plan, const GroupRealizationBeginContext* begin_context,
    std::string_view resolved_artifact_id, const char* target_kind, const char* projection) {
  if (!request.has_target_layout()) return required("target_layout");
  if (request.device_uuid().empty()) return required("device_uuid");
  // Must precede fill_layout_target, which casts the pid to uint32_t: -1 would otherwise be
  // recorded as 4294967295.
  if (request.pid() <= 0) return required("pid");
  // Computed before the plan is created, so a layout that fails to digest returns with nothing
  // built.
  MG_ASSIGN_OR_RETURN(std::string layout_digest, target_layout_digest(request.target_layout()));

  const GroupFacts g{request.group_realization(), begin_context};
  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  internal::fill_layout_target(request, target_kind, resolved_artifact_id, std::move(layout_digest),
                               target);
  fill_group_target(g, /*zero_parts_count_as_one=*/false, target);
  if (request.has_operation_id() && !request.operation_id().empty()) {
    target.operation_id = request.operation_id();
  }
  MG_RETURN_IF_ERROR(fill_source_selection(g, resolved_source_policy, group_plan,
                                           request.selection(), plan.source_selection));

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = target_kind;
  lifecycle.export_lifetime_kind = "request_scoped";
  lifecycle.enforcement = "strict";
  lifecycle.mutability = "caller_mutable";
  // Has to be set before set_envelope, which reads the release policy out of the plan's lifecycle.
  lifecycle.release_policy = {"release_external_target_storage_lease"};
  // A staged-publish requirement in options that are not enabled is ignored. The one result drives
  // both lifecycle fields below, keeping them in agreement.
  const bool staged = g.enabled() && g.options.require_staged_publish();
  lifecycle.staged_publish_required = staged ? 1 : 0;
  lifecycle.stage_before_publish = staged;
  // Here the holder is bound by having joined a group; the replica call binds it by the lease
  // instead.
  lifecycle.holder_bound = g.joined() ? 1 : 0;

  set_envelope(plan, "caller_region", "registered_region_direct_write", projection, "caller_pid");
  return finalize_plan(std::move(plan));
}

}  // namespace

absl::StatusOr<ControllerRealizationPlan> plan_materialize_into_target(
    const v2::MaterializeIntoTargetRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context, std::string_view resolved_artifact_id) {
  return plan_caller_target(request, resolved_source_policy, group_plan, begin_context,
                            resolved_artifact_id, "caller_tensors", "completion");
}

absl::StatusOr<ControllerRealizationPlan> plan_materialize_into_mapped_target(
    const v2::MaterializeIntoMappedTargetRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context, std::string_view resolved_artifact_id) {
  return plan_caller_target(request, resolved_source_policy, group_plan, begin_context,
                            resolved_artifact_id, "binding_adopted", "binding");
}

absl::StatusOr<ControllerRealizationPlan> plan_materialize_replica(
    const v2::MaterializeReplicaRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context,
    const common::v1::ArtifactSelection& selection, std::string_view resolved_artifact_id,
    bool host_export, bool no_lease) {
  const bool wait = request.wait_for_completion();
  if (resolved_artifact_id.empty()) return required("resolved_artifact_id");
  // Past this check no_lease implies not waiting, which leaves three cases: waiting with a lease,
  // not waiting with a lease, and no lease. The branches below rely on that, for instance when
  // they test no_lease before wait.
  if (no_lease && wait) {
    return absl::InvalidArgumentError(
        "lease_mode=NO_LEASE cannot export a tensor_dict realization");
  }

  std::vector<std::string> release_policy;
  if (no_lease) {
    release_policy = {"retain_daemon_replica", "release_operation_ticket"};
  } else if (!wait) {
    release_policy = {"release_retained_replica_handle", "release_replica_session"};
  } else {
    release_policy = {"release_handle_lease", "release_pid_ref", "release_replica_session"};
  }
  const char* target_kind = wait ? "tensor_dict" : "retained_replica";

  const GroupFacts g{request.group_realization(), begin_context};
  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  target.target_kind = target_kind;
  target.resolved_artifact_id = std::string(resolved_artifact_id);
  // A selection without a logical layout hash gets a digest derived from the artifact, view,
  // selection hash, device and size, so a change in one of these inputs changes what is hashed.
  // Otherwise the selection's own hash is used in hex: bytes 0x0A 0xFF become "0aff".
  if (selection.logical_layout_hash().empty()) {
    target.target_layout_digest =
        framed_list_digest("daemon-replica-target-layout",
                           {std::string(resolved_artifact_id), selection.view_id(),
                            common::to_lower_hex(selection.selection_hash()), request.device_uuid(),
                            absl::StrCat(static_cast<int>(request.target_device_type())),
                            absl::StrCat(request.size_bytes())});
  } else {
    target.target_layout_digest = common::to_lower_hex(selection.logical_layout_hash());
  }
  // Host export ignores the request's device UUID; otherwise an empty UUID falls back to the
  // generic "GPU".
  if (host_export) {
    target.device = "CPU";
  } else {
    target.device = request.device_uuid().empty() ? "GPU" : request.device_uuid();
  }
  // A pid that is not positive names no process.
  target.pid = no_lease || request.pid() <= 0 ? 0 : static_cast<uint32_t>(request.pid());
  fill_group_target(g, /*zero_parts_count_as_one=*/true, target);
  MG_RETURN_IF_ERROR(fill_source_selection(g, resolved_source_policy, group_plan, selection,
                                           plan.source_selection));

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = target_kind;
  lifecycle.export_lifetime_kind = no_lease ? "daemon_retained" : "handle_lease";
  lifecycle.enforcement = "strict";
  // Both conditions are needed for the private copy: a host export that does not wait is still
  // borrowed_read_only.
  lifecycle.mutability = wait && host_export ? "read_mostly_private_copy" : "borrowed_read_only";
  // The local list is moved from here, so set_envelope below takes the policy from the lifecycle.
  lifecycle.release_policy = std::move(release_policy);
  lifecycle.staged_publish_required = 0;
  lifecycle.stage_before_publish = false;
  lifecycle.holder_bound = no_lease ? 0 : 1;

  // Without a lease the export kind is "none" even for a host export, and the owner is the daemon
  // session, matching the pid of 0 recorded in the target. With a lease, host_export picks between
  // memfd and CUDA IPC, and the caller's pid is the owner.
  set_envelope(plan, wait ? "daemon_replica" : "daemon_retained_replica",
               no_lease ? "none" : (host_export ? "cpu_memfd_lease" : "cuda_ipc_lease"),
               wait ? "tensor_dict" : "operation_ticket",
               no_lease ? "daemon_session" : "caller_pid");
  return finalize_plan(std::move(plan));
}

}  // namespace marrowgate::daemon::controller_realization

// The realization plans of the binding calls (CreateBinding, CreateOwnedBinding,
// RefillOwnedBinding, PrefetchServingBinding, AcquireBindingValue) and of target publication.
// Each builder checks its required fields first, in a fixed order, then fills the target, source
// selection and lifecycle sections and the resource envelope, and ends in finalize_plan.

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/materialization/realization/controller_realization_planner_internal.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace op = ::marrowgate::operation::v1;
using internal::required;
using internal::set_envelope;

// The group options an owned binding call reads: present and enabled, else none.
const v2::GroupRealizationOptions* enabled_options(bool present,
                                                   const v2::GroupRealizationOptions& options) {
  // The pointer refers into the caller's request and is valid only as long as that message.
  // Callers may pass the accessor's result without testing presence first, since protobuf returns
  // a default instance for an unset message. A null result then stands for "no group" in the rest
  // of the builder.
  return present && options.enabled() ? &options : nullptr;
}

// total_parts, group_id, part_id and operation_id of the owned binding calls.
template <typename Request>
void fill_owned_group_target(const Request& request, const v2::GroupRealizationOptions* g,
                             const GroupRealizationBeginContext* begin,
                             ControllerRealizationPlan::Target& target) {
  // The group's part count is copied as given; without a group the target is one part. The part id
  // prefers the begin context: with "p1" there and "p2" in the options, the target gets "p1". The
  // group id has no such second source and comes from the options alone. Empty strings leave the
  // target fields at their defaults.
  target.total_parts = g != nullptr ? g->group().total_parts() : 1;
  if (g != nullptr && !g->group().group_id().empty()) target.group_id = g->group().group_id();
  if (begin != nullptr && !begin->part_id.empty()) {
    target.part_id = begin->part_id;
  } else if (g != nullptr && !g->group().part_id().empty()) {
    target.part_id = g->group().part_id();
  }
  if (request.has_operation_id() && !request.operation_id().empty()) {
    target.operation_id = request.operation_id();
  }
}

// The source selection section of the owned binding calls; `collective_policy` is what a
// collective load group gives.
absl::Status fill_owned_source_selection(const v2::GroupRealizationOptions* g,
                                         const ResolvedSourcePolicy& resolved_source_policy,
                                         const GroupRealizationPlan& group_plan,
                                         const GroupRealizationBeginContext* begin,
                                         const common::v1::ArtifactSelection& selection,
                                         uint32_t collective_policy,
                                         ControllerRealizationPlan::SourceSelection& out) {
  // Three inputs decide three things separately: the begin context gives the mode, the group
  // plan's membership gives the transport, and the collective load group of the resolved policy
  // gives the collective policy. None of them is derived from another here.
  out.source_selection_mode = internal::source_selection_mode(begin);
  out.source_transport =
      group_plan.membership.has_value() ? "group_realization_transport" : "single_request";
  // Without a collective load group the caller's collective_policy is ignored and collective
  // loading is disabled. The braces turn the enum constant into uint32_t so that both arms of the
  // conditional have one type.
  out.collective_policy = resolved_source_policy.collective_load_group.has_value()
                              ? collective_policy
                              : uint32_t{v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE};
  out.readiness_steps = member_readiness_steps(g);
  // Only the joined transaction names the version set: the options' version is not a fallback.
  if (begin != nullptr && !begin->version_set.version_set_id().empty()) {
    out.version_set_id = begin->version_set.version_set_id();
  }
  if (begin != nullptr && !begin->transaction_id.empty())
    out.transaction_id = begin->transaction_id;
  // The digest is the only step that can fail. When it does, the section is already partly filled,
  // so callers have to return the error and drop the plan, as both do through MG_RETURN_IF_ERROR.
  MG_ASSIGN_OR_RETURN(out.source_selection_digest, source_selection_digest(g, begin, selection));
  return absl::OkStatus();
}

// The layout hash of one serving binding target: its resolved layout's hash, else the framed
// digest of its layout bytes, else empty.
std::string member_layout_hash(const op::ServingBindingTarget& target) {
  // A target without a resolved layout reads as the default message, whose fields are empty, and
  // so ends at the empty result instead of an error. The hash wins even when layout bytes are also
  // present.
  const op::ServingBindingResolvedLayout& layout = target.resolved_layout();
  if (!layout.target_layout_hash().empty()) return layout.target_layout_hash();
  if (!layout.target_layout().empty()) {
    return framed_digest("daemon-serving-target-layout", layout.target_layout());
  }
  return "";
}

}  // namespace

// Everything comes from the request. Ownership and the presence of an initial selection are the
// two choices that shape the plan, and both are reduced to flags that the later sections share.
absl::StatusOr<ControllerRealizationPlan> plan_create_binding(
    const v2::CreateBindingRequest& request) {
  if (request.ownership() == v2::BINDING_OWNERSHIP_UNSPECIFIED) {
    return required("binding ownership");
  }
  if (!request.has_target_layout()) return required("target_layout");
  if (request.device_uuid().empty()) return required("device_uuid");
  if (request.pid() < 1) return required("pid");
  // Comes after the cheap field checks and before the plan is built. A failure to digest the
  // layout is passed straight to the caller.
  MG_ASSIGN_OR_RETURN(std::string layout_digest, target_layout_digest(request.target_layout()));

  const bool daemon_owned = request.ownership() == v2::BINDING_OWNERSHIP_DAEMON;
  const bool has_initial = request.has_initial_selection();
  std::vector<std::string> release;
  // Daemon ownership is tested first, so a daemon-owned binding has the same release steps with or
  // without an initial value. For other bindings the initial value adds retire_publication_token
  // after close_binding.
  if (daemon_owned) {
    release = {"release_handle_lease", "close_binding"};
  } else if (has_initial) {
    release = {"close_binding", "retire_publication_token"};
  } else {
    release = {"close_binding"};
  }
  // Used again as the lifecycle capability, so the two names agree. The plain "binding" covers an
  // ownership value that is neither daemon nor client; the unspecified value has already been
  // refused. The pointer refers to string literals and needs no owner.
  const char* target_kind = daemon_owned ? "binding_owned"
                            : request.ownership() == v2::BINDING_OWNERSHIP_CLIENT
                                ? "binding_adopted"
                                : "binding";

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  std::string resolved;
  // The source artifact id counts only together with an initial selection; otherwise resolved
  // stays empty. Presence decides, not content: a source_artifact_id that is set wins over the
  // selection's artifact id even if it is an empty string.
  if (has_initial) {
    resolved = request.has_source_artifact_id() ? request.source_artifact_id()
                                                : request.initial_selection().artifact_id();
  }
  // layout_digest is moved away here and must not be read further down.
  internal::fill_layout_target(request, target_kind, resolved, std::move(layout_digest), target);

  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  source.source_selection_mode = has_initial ? "single_selection" : "none";
  source.source_transport = has_initial ? "binding_initial_value" : "binding_allocation";
  source.collective_policy = v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
  // The two null arguments stand for no group options and no begin context, as a plain binding has
  // neither. Without an initial selection nothing was selected, and the digest keeps its default.
  if (has_initial) {
    MG_ASSIGN_OR_RETURN(source.source_selection_digest,
                        source_selection_digest(nullptr, nullptr, request.initial_selection()));
  }

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = target_kind;
  lifecycle.export_lifetime_kind = daemon_owned ? "handle_lease" : "binding_registry";
  lifecycle.mutability = daemon_owned ? "binding_controlled_mutable" : "caller_region_borrowed";
  lifecycle.release_policy = std::move(release);
  // A daemon-owned binding counts one holder, in line with its handle lease; a binding in the
  // caller's region counts none.
  lifecycle.holder_bound = daemon_owned ? 1 : 0;

  set_envelope(plan, daemon_owned ? "daemon_binding" : "caller_region",
               daemon_owned ? "cuda_ipc_lease" : "publication_token_or_none", "binding",
               "caller_pid");
  return finalize_plan(std::move(plan));
}

// Source policy, group plan, begin context and artifact id are resolved by the caller; this
// builder only combines them with the request. begin_context may be null, which means no group
// transaction was joined and shows up below as a holder_bound of 0.
absl::StatusOr<ControllerRealizationPlan> plan_create_owned_binding(
    const v2::CreateOwnedBindingRequest& request,
    const ResolvedSourcePolicy& resolved_source_policy, const GroupRealizationPlan& group_plan,
    const GroupRealizationBeginContext* begin_context,
    const common::v1::ArtifactSelection& selection, std::string_view resolved_artifact_id) {
  if (resolved_artifact_id.empty()) return required("resolved_artifact_id");
  if (!request.has_target_layout()) return required("target_layout");
  if (request.device_uuid().empty()) return required("device_uuid");
  if (request.pid() < 1) return required("pid");
  MG_ASSIGN_OR_RETURN(std::string layout_digest, target_layout_digest(request.target_layout()));

  // Disabled options become null, so a require_staged_publish flag inside them has no effect in
  // this call. PrefetchServingBinding treats that same flag differently, so the two must not be
  // merged without care.
  const v2::GroupRealizationOptions* g =
      enabled_options(request.has_group_realization(), request.group_realization());
  // One flag drives the third release step, staged_publish_required, stage_before_publish and the
  // envelope's export kind; these have to change together.
  const bool staged = g != nullptr && g->require_staged_publish();

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  internal::fill_layout_target(request, "binding_owned", resolved_artifact_id,
                               std::move(layout_digest), target);
  fill_owned_group_target(request, g, begin_context, target);
  // An owned create has a fixed answer for a collective load group, COLLECTIVE_FIRST, whereas a
  // refill hands in a policy resolved beforehand.
  MG_RETURN_IF_ERROR(
      fill_owned_source_selection(g, resolved_source_policy, group_plan, begin_context, selection,
                                  v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, plan.source_selection));

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "binding_owned";
  lifecycle.export_lifetime_kind = "handle_lease";
  lifecycle.mutability = "binding_controlled_read_only";
  lifecycle.release_policy = {"release_handle_lease", "close_binding",
                              staged ? "release_group_staged_acquire" : "retire_publication_token"};
  lifecycle.staged_publish_required = staged ? 1 : 0;
  // Follows the begin context, not the staged flag: a group member that joined a transaction
  // without staged publish still counts one holder.
  lifecycle.holder_bound = begin_context != nullptr ? 1 : 0;
  lifecycle.stage_before_publish = staged;

  set_envelope(plan, "daemon_binding", "cuda_ipc_lease", staged ? "staged_binding" : "binding",
               "caller_pid");
  return finalize_plan(std::move(plan));
}

// A refill works on a binding that is named by id, so the layout, device and owner pid come from
// the input struct instead of the request. That is why the target fields are filled one by one
// here and not through fill_layout_target.
absl::StatusOr<ControllerRealizationPlan> plan_refill_owned_binding(
    const RefillOwnedBindingPlanInput& input) {
  const v2::RefillOwnedBindingRequest& request = input.request;
  if (request.binding_id().empty()) return required("binding_id");
  if (input.resolved_artifact_id.empty()) return required("resolved_artifact_id");
  if (input.device_uuid.empty()) return required("device_uuid");
  // Refusing anything below 1 also keeps a negative pid from turning into a large number in the
  // unsigned cast below.
  if (input.owner_pid < 1) return required("owner_pid");
  MG_ASSIGN_OR_RETURN(std::string layout_digest, target_layout_digest(input.target_layout));

  const v2::GroupRealizationOptions* g =
      enabled_options(request.has_group_realization(), request.group_realization());

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  target.target_kind = "binding_owned_refill";
  target.resolved_artifact_id = std::string(input.resolved_artifact_id);
  target.target_layout_digest = std::move(layout_digest);
  target.device = std::string(input.device_uuid);
  target.pid = static_cast<uint32_t>(input.owner_pid);
  target.storage_count = static_cast<uint32_t>(input.target_layout.storages_size());
  target.offset_count = static_cast<uint32_t>(input.target_layout.offsets_size());
  // Fills the parts, group and operation fields by the same rules as an owned create, so a change
  // to the helper affects both calls.
  fill_owned_group_target(request, g, input.begin_context, target);
  MG_RETURN_IF_ERROR(fill_owned_source_selection(
      g, input.resolved_source_policy, input.group_plan, input.begin_context, input.selection,
      input.resolved_collective_policy, plan.source_selection));

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "binding_owned";
  lifecycle.export_lifetime_kind = "binding_current_value";
  // execution_only decides the mutability, the release steps and the envelope's lease kind. An
  // execution-only refill keeps the allocation and leaves the value mutable, so it has no
  // publication token to retire and its lease kind is "none".
  lifecycle.mutability =
      input.execution_only ? "binding_controlled_mutable" : "binding_controlled_read_only";
  if (input.execution_only) {
    lifecycle.release_policy = {"preserve_binding_allocation", "mark_mutable_epoch"};
  } else {
    lifecycle.release_policy = {"replace_binding_current_value", "retire_publication_token"};
  }
  lifecycle.holder_bound = input.begin_context != nullptr ? 1 : 0;
  // Staging needs enabled group options, while the holder bound above depends on the begin
  // context; either can hold without the other.
  lifecycle.stage_before_publish = g != nullptr && g->require_staged_publish();

  // The two flags act on different arguments, giving four combinations: mapped picks only the
  // export kind, execution_only only the lease kind.
  set_envelope(plan, "daemon_binding", input.execution_only ? "none" : "publication_token_or_none",
               input.mapped ? "binding_mapped_refill" : "binding_refill", "binding_registry");
  return finalize_plan(std::move(plan));
}

// Handles two shapes of request, one binding target or a set of them. The single target is tested
// first, and each shape fills its own target kind, collective policy and release step before the
// shared tail completes the plan.
absl::StatusOr<ControllerRealizationPlan> plan_prefetch_serving_binding(
    const v2::PrefetchServingBindingRequest& request) {
  const bool single = request.has_serving_binding_target();
  if (!single && !request.has_serving_binding_set_target()) {
    return required("prefetch serving binding target");
  }
  // A single target must name its device and member, because both are copied into the plan's
  // target. For a set only an empty member list is refused here; the members' fields go into the
  // layout digest as they are.
  if (single) {
    const op::ServingBindingTarget& t = request.serving_binding_target();
    if (!t.has_device_uuid() || t.device_uuid().empty()) {
      return required("serving_binding_target.device_uuid");
    }
    if (!t.has_member() || t.member().member_id().empty()) {
      return required("serving_binding_target.member");
    }
  } else if (request.serving_binding_set_target().members().empty()) {
    return required("serving_binding_set_target.members");
  }

  // Staged publish is read from the options whenever the request carries them, enabled or not;
  // the transport and the version set only when they are enabled.
  const v2::GroupRealizationOptions* options =
      request.has_group_realization() ? &request.group_realization() : nullptr;
  const bool enabled = options != nullptr && options->enabled();
  const bool staged = options != nullptr && options->require_staged_publish();
  const bool checkpoint =
      request.source().source_kind() == op::SERVING_BINDING_SOURCE_KIND_CHECKPOINT_ARTIFACT;

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  target.resolved_artifact_id = request.source_selection().artifact_id();
  // No process is named by this call, and the value is retained by the daemon, so the pid is 0
  // where the other binding plans carry a real one.
  target.pid = 0;
  if (request.has_operation_id() && !request.operation_id().empty()) {
    target.operation_id = request.operation_id();
  }
  // Counts the bindings this request covers, not the size of the group. A single target stays at 1
  // even when its member_count is 4, which gives total_parts 4 but holder_bound 1.
  uint32_t members = 1;
  if (single) {
    const op::ServingBindingTarget& t = request.serving_binding_target();
    target.target_kind = "retained_binding";
    target.target_layout_digest = member_layout_hash(t);
    target.device = t.device_uuid();
    // A member count of 0 is read as unset and becomes one part.
    target.total_parts = t.member().member_count() == 0 ? 1 : t.member().member_count();
    if (t.member().has_group_id() && !t.member().group_id().empty()) {
      target.group_id = t.member().group_id();
    }
    target.part_id = t.member().member_id();
    source.source_selection_mode = "same_selection";
    // Collective loading needs both a group of two or more and a checkpoint source. A member_count
    // of 4 with a checkpoint gives COLLECTIVE_FIRST; the same count with another source kind, or a
    // checkpoint with a count of 1, gives DISABLE_COLLECTIVE.
    source.collective_policy = t.member().member_count() >= 2 && checkpoint
                                   ? v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST
                                   : v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
    lifecycle.lifecycle_capability = "retained_binding";
    lifecycle.release_policy = {"release_binding_reservation"};
  } else {
    const op::ServingBindingSetTarget& set = request.serving_binding_set_target();
    members = static_cast<uint32_t>(set.members_size());
    // Flattens the set into one list: runtime and group id, then four entries for each member in
    // request order. Three members give 2 + 4 * 3 = 14 entries. Empty values are pushed too, so
    // each member keeps its four positions. The order is part of the digest's input, so the same
    // members listed differently are not the same list.
    std::vector<std::string> fields = {set.runtime(), set.group_id()};
    fields.reserve(2 + 4 * set.members().size());
    for (const op::ServingBindingTarget& m : set.members()) {
      fields.push_back(m.member().member_id());
      fields.push_back(m.device_uuid());
      fields.push_back(member_layout_hash(m));
      fields.push_back(m.resolved_layout().spec_digest());
    }
    target.target_kind = "target_set";
    target.target_layout_digest = framed_list_digest("daemon-serving-target-set-layout", fields);
    target.device = "target_set";
    target.total_parts = members;
    if (!set.group_id().empty()) target.group_id = set.group_id();
    // Only a serving artifact set lets the parts differ in what they select; with any other source
    // kind all members share the request's one selection.
    source.source_selection_mode =
        request.source().source_kind() == op::SERVING_BINDING_SOURCE_KIND_SERVING_ARTIFACT_SET
            ? "per_part_selection"
            : "same_selection";
    // An empty set was refused above, so "not 1" means two or more here, the same threshold as for
    // a single target.
    source.collective_policy = members != 1 && checkpoint
                                   ? v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST
                                   : v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
    lifecycle.lifecycle_capability = "target_set";
    lifecycle.release_policy = {"release_binding_reservations"};
  }
  // Has to follow the branches, since each of them assigns the whole release list and would wipe
  // out a step added earlier.
  if (staged) lifecycle.release_policy.push_back("release_group_staged_acquire");

  source.source_transport = enabled ? "group_realization_transport" : "same_daemon_session";
  // Gets the options as sent, even when they are not enabled, unlike the owned binding calls,
  // which pass null in that case.
  source.readiness_steps = member_readiness_steps(options);
  // enabled is true only when options is non-null, so testing it first is what permits the
  // dereferences after it.
  if (enabled && options->version().has_explicit_version_set() &&
      !options->version().explicit_version_set().version_set_id().empty()) {
    source.version_set_id = options->version().explicit_version_set().version_set_id();
  }
  // A digest supplied with the source is taken over verbatim and nothing is computed. Otherwise it
  // is derived from the options and the selection; the null argument says that no transaction has
  // been joined.
  if (!request.source().artifact_selection_digest().empty()) {
    source.source_selection_digest = request.source().artifact_selection_digest();
  } else {
    MG_ASSIGN_OR_RETURN(source.source_selection_digest,
                        source_selection_digest(options, nullptr, request.source_selection()));
  }

  lifecycle.export_lifetime_kind = "daemon_retained";
  lifecycle.mutability = "binding_controlled_read_only";
  // Counts bindings that must be staged: a staged set of three gives 3, a staged single target 1,
  // and anything not staged 0.
  lifecycle.staged_publish_required = staged ? (single ? 1 : members) : 0;
  lifecycle.holder_bound = members;
  lifecycle.stage_before_publish = staged;

  // The set form uses names of its own for all four envelope arguments, so consumers can tell a
  // set of reservations from one reservation.
  if (single) {
    set_envelope(plan, "daemon_retained_binding", "binding_reservation", "prefetch_handoff",
                 "binding_reservation_capability");
  } else {
    set_envelope(plan, "daemon_retained_binding_set", "binding_reservation_set", "target_set",
                 "binding_reservation_capability_set");
  }
  return finalize_plan(std::move(plan));
}

// The caller pid is the only mandatory field. The rest is gathered from up to three places, the
// acquire reference, the reservation capability and the expected member, and a field that none of
// them provides is left empty or at its default.
absl::StatusOr<ControllerRealizationPlan> plan_acquire_binding_value(
    const v2::AcquireBindingValueRequest& request) {
  if (!request.has_caller_pid() || request.caller_pid() < 1) return required("caller_pid");

  const op::BindingReservationCapability& capability = request.reservation_capability();
  const bool cap_member = capability.has_member();
  const bool expected = request.has_expected_member();
  const bool acquire = request.has_group_realization_acquire();
  // Bound even when the request has no acquire reference; protobuf then yields a default instance.
  // Reads that affect the plan are guarded by the acquire flag.
  const v2::GroupRealizationAcquireRef& gra = request.group_realization_acquire();

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  target.target_kind = "runtime_attachment";
  // The prefix records which kind of reference named the value: binding id "b7" becomes
  // "binding:b7", a local ref "r2" becomes "local_serving_ref:r2". The binding id wins if both are
  // present, and with neither the plan still gets a non-empty id.
  if (!request.binding_value_ref().binding_id().empty()) {
    target.resolved_artifact_id =
        absl::StrCat("binding:", request.binding_value_ref().binding_id());
  } else if (request.has_local_serving_ref() && !request.local_serving_ref().empty()) {
    target.resolved_artifact_id = absl::StrCat("local_serving_ref:", request.local_serving_ref());
  } else {
    target.resolved_artifact_id = "binding:unknown";
  }
  target.target_layout_digest = request.expected_target_layout_hash();
  target.device = !request.expected_device_uuid().empty() ? request.expected_device_uuid()
                                                          : capability.device_uuid();
  target.pid = static_cast<uint32_t>(request.caller_pid());
  // A nonzero count in the capability wins over the expected member. Capability 4 with expected 2
  // gives 4; capability 0 with expected 3 gives 3; an expected count of 0 gives 1. If neither
  // branch applies, total_parts keeps its default.
  if (cap_member && capability.member().member_count() != 0) {
    target.total_parts = capability.member().member_count();
  } else if (expected) {
    const uint32_t count = request.expected_member().member_count();
    target.total_parts = count == 0 ? 1 : count;
  }
  if (cap_member && !capability.member().group_id().empty()) {
    target.group_id = capability.member().group_id();
  } else if (expected && !request.expected_member().group_id().empty()) {
    target.group_id = request.expected_member().group_id();
  }
  // The part named by the acquire reference comes first, then the capability's member, then the
  // expected member. Each test includes non-emptiness, so an empty id falls through to the next
  // source instead of ending the search.
  if (acquire && !gra.part_id().empty()) {
    target.part_id = gra.part_id();
  } else if (cap_member && !capability.member().member_id().empty()) {
    target.part_id = capability.member().member_id();
  } else if (expected && !request.expected_member().member_id().empty()) {
    target.part_id = request.expected_member().member_id();
  }

  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  source.source_selection_mode = acquire ? "per_part_selection" : "retained_selection";
  source.source_transport = acquire ? "group_realization_acquire" : "retained_binding_acquire";
  source.collective_policy = v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
  // The barrier step is added after group_acquire and only when the caller asked to wait for the
  // publish. Version set and transaction are known only through the acquire reference, so a plain
  // retained acquire leaves them unset.
  if (acquire) {
    source.readiness_steps.push_back("group_acquire");
    if (gra.wait_for_publish()) source.readiness_steps.push_back("publish_barrier");
    if (!gra.version_set_id().empty()) source.version_set_id = gra.version_set_id();
    if (!gra.transaction_id().empty()) source.transaction_id = gra.transaction_id();
  }
  if (!capability.scope_digest().empty())
    source.source_selection_digest = capability.scope_digest();

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "retained_acquire";
  lifecycle.export_lifetime_kind = "runtime_attachment";
  lifecycle.mutability = "runtime_adapter_owned";
  lifecycle.release_policy = {"release_handle_lease", "release_attachment_ref"};
  // Any group acquire counts as 1 here, whether or not it waits; stage_before_publish below also
  // requires wait_for_publish. An acquire that does not wait therefore gives 1 and false.
  lifecycle.staged_publish_required = acquire ? 1 : 0;
  lifecycle.holder_bound = 1;
  lifecycle.stage_before_publish = acquire && gra.wait_for_publish();

  set_envelope(plan, "daemon_retained_binding", "cuda_ipc_lease", "runtime_attachment",
               "caller_pid");
  return finalize_plan(std::move(plan));
}

// The token is checked only for presence; what is published is described by the scope and byte
// space passed beside the request. The request adds the group options and may override the owner
// pid and operation id.
absl::StatusOr<ControllerRealizationPlan> plan_publish_target_replica(
    const v2::PublishTargetReplicaRequest& request,
    const common::v1::BindingCurrentValuePublicationScope& scope,
    const common::v1::ByteSpaceRef& byte_space) {
  if (request.binding_current_value_publication_token().empty()) {
    return required("binding_current_value_publication_token");
  }
  if (scope.publication_id().empty()) return required("publication_id");
  if (scope.selection().artifact_id().empty()) return required("publication selection artifact_id");
  if (scope.device_uuid().empty()) return required("publication device_uuid");
  // A request pid below 1 is passed over, not refused: request 0 with scope 41 gives 41. Only when
  // the scope has no usable pid either does the check below fail, which also keeps negative values
  // out of the unsigned cast.
  const int32_t owner_pid =
      request.has_owner_pid() && request.owner_pid() >= 1 ? request.owner_pid() : scope.owner_pid();
  if (owner_pid < 1) return required("publication owner_pid");

  const v2::GroupRealizationOptions* g =
      enabled_options(request.has_group_realization(), request.group_realization());

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  target.target_kind = "publication";
  target.resolved_artifact_id = scope.selection().artifact_id();
  // A known layout hash is written as lowercase hex. The fallback digests what identifies this
  // publication, including its id, binding value and seal generation, so two publications of one
  // layout differ in their input there, while with a hash they share the digest.
  if (!scope.target_layout_hash().empty()) {
    target.target_layout_digest = common::to_lower_hex(scope.target_layout_hash());
  } else {
    target.target_layout_digest = framed_list_digest(
        "daemon-publication-target-layout",
        {scope.publication_id(), scope.selection().artifact_id(), byte_space_text(byte_space),
         scope.device_uuid(), scope.binding_id(), scope.binding_layout_id(),
         scope.binding_value_id(), absl::StrCat(scope.seal_generation())});
  }
  target.device = scope.device_uuid();
  target.pid = static_cast<uint32_t>(owner_pid);
  target.total_parts = g != nullptr ? g->group().total_parts() : 1;
  if (g != nullptr && !g->group().group_id().empty()) target.group_id = g->group().group_id();
  if (g != nullptr && !g->group().part_id().empty()) target.part_id = g->group().part_id();
  // The request's operation id takes precedence over the one in the scope; if both are empty the
  // target names no operation.
  if (request.has_operation_id() && !request.operation_id().empty()) {
    target.operation_id = request.operation_id();
  } else if (!scope.operation_id().empty()) {
    target.operation_id = scope.operation_id();
  }

  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  // Being in an enabled group decides both the mode and the transport. The null begin context in
  // the digest below reflects that this call has none to offer.
  source.source_selection_mode = g != nullptr ? "same_selection" : "single_selection";
  source.source_transport =
      g != nullptr ? "publication_group_realization" : "publication_lifecycle";
  source.collective_policy = v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
  source.readiness_steps = member_readiness_steps(g);
  MG_ASSIGN_OR_RETURN(source.source_selection_digest,
                      source_selection_digest(g, nullptr, scope.selection()));

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "publication";
  lifecycle.export_lifetime_kind = "publication_lease";
  lifecycle.mutability = "published_read_only";
  lifecycle.release_policy = {"retire_published_replica", "release_publication_lease",
                              "release_lifecycle_use_guard"};
  // Depends on the group's staged publish option, whereas stage_before_publish is true for every
  // publication. An ungrouped publish therefore has 0 here and is still staged before it is
  // published.
  lifecycle.staged_publish_required = g != nullptr && g->require_staged_publish() ? 1 : 0;
  lifecycle.holder_bound = 1;
  lifecycle.stage_before_publish = true;

  set_envelope(plan, "daemon_published_replica", "publication_lease", "published_replica",
               "runtime_publication");
  return finalize_plan(std::move(plan));
}

}  // namespace marrowgate::daemon::controller_realization

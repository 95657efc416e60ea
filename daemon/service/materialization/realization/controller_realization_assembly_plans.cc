// The realization plans of the assembly calls: StartAssemblyAttempt, SealAssemblyAttempt,
// SealAssembly and StartSealAssembly, and the two layout digests that name what they assemble.

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/materialization/realization/controller_realization_planner_internal.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using internal::required;
using internal::set_envelope;

// The explicit count when set, else the number of inline requirements; kept to 32 bits.
uint32_t requirement_count(const v2::AssemblyAttemptIntent& intent) {
  // A count of zero is read as unset, so an intent with count 0 and three inline requirements
  // gives 3. A nonzero count wins without a look at the inline list: count 5 with two inline
  // entries gives 5.
  const v2::AssemblyRequirementSetRef& requirements = intent.requirements();
  if (requirements.requirement_count() != 0) {
    return static_cast<uint32_t>(requirements.requirement_count());
  }
  return static_cast<uint32_t>(requirements.inline_requirements_size());
}

// What the three operation-backed builders share: the target device and the operation-lease
// envelope over the release policy already set.
void fill_operation_backed(ControllerRealizationPlan& plan) {
  // Callers must have filled lifecycle.release_policy before this runs and must call finalize_plan
  // after it, since both the device and the envelope belong to the finished plan.
  plan.target.device = "assembly";
  set_envelope(plan, "assembly_workspace", "operation_lease", "operation_ref",
               "daemon_coordinator");
}

}  // namespace

// Both the start plan and the seal plan of an attempt take their target_layout_digest from here,
// so equal intents give equal digests in the two calls. The effective count goes in as decimal
// text: an explicit count of 3 and three inline requirements contribute the same "3". Adding,
// dropping or reordering a field changes the digest for both calls at once.
std::string assembly_attempt_layout_digest(const v2::AssemblyAttemptIntent& intent) {
  return framed_list_digest("daemon-assembly-attempt-layout",
                            {intent.layout_id(), intent.attempt_intent_digest(),
                             absl::StrCat(requirement_count(intent)),
                             intent.requirements().carrier_form()});
}

// An empty layout_id is accepted and takes its place in the list. SealAssembly passes one every
// time, so it gets the same digest as a StartSealAssembly for the same assembly that names no
// layout.
std::string assembly_seal_layout_digest(std::string_view assembly_id, std::string_view layout_id) {
  return framed_list_digest("daemon-assembly-seal-layout",
                            {std::string(assembly_id), std::string(layout_id)});
}

// The ids arrive as arguments and the requirements come from the intent; the request itself is
// read only for the presence of a representation publish spec. The checks run before any plan
// exists, so with several fields missing the caller hears about the first one in this order.
absl::StatusOr<ControllerRealizationPlan> plan_start_assembly_attempt(
    const v2::StartAssemblyAttemptRequest& request, const v2::AssemblyAttemptIntent& intent,
    std::string_view attempt_id, std::string_view workspace_assembly_id,
    std::string_view operation_id) {
  if (intent.layout_id().empty()) return required("assembly attempt layout_id");
  if (attempt_id.empty()) return required("assembly attempt_id");
  if (workspace_assembly_id.empty()) return required("assembly workspace_assembly_id");
  if (operation_id.empty()) return required("assembly operation_id");
  // Computed once because four later values depend on it: offset_count, total_parts,
  // staged_publish_required and the choice of readiness steps. Zero is not refused here and simply
  // flows through.
  const uint32_t count = requirement_count(intent);
  const bool representation = request.has_representation_publish_spec();

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  // The same flag sets stage_before_publish below, so the target kind and the staging decision
  // agree.
  target.target_kind =
      representation ? "representation_publish_assembly_attempt" : "assembly_attempt";
  target.resolved_artifact_id = std::string(workspace_assembly_id);
  target.target_layout_digest = assembly_attempt_layout_digest(intent);
  target.offset_count = count;
  target.total_parts = count;
  target.group_id = std::string(attempt_id);
  target.operation_id = std::string(operation_id);

  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  source.source_selection_mode = "assembly_requirements";
  source.source_transport = "assembly_attempt_coordinator";
  source.readiness_steps = {"requirement_registration"};
  // The extra step sits between registration and the coordinator, which is why the list is built
  // in pieces. A count of 1 gives requirement_registration, operation_coordinator; a count of 2
  // gives requirement_registration, multi_requirement_readiness, operation_coordinator.
  if (count >= 2) source.readiness_steps.push_back("multi_requirement_readiness");
  source.readiness_steps.push_back("operation_coordinator");
  source.transaction_id = std::string(attempt_id);
  // Without an intent digest the field keeps its default. The layout digest above differs in this
  // respect: it takes the intent digest as it is, empty or not.
  if (!intent.attempt_intent_digest().empty()) {
    source.source_selection_digest = intent.attempt_intent_digest();
  }

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "assembly_attempt";
  lifecycle.export_lifetime_kind = "operation_lease";
  lifecycle.mutability = "workspace_mutable_until_seal";
  lifecycle.release_policy = {"release_operation_lease", "stop_coordinator_keepalive",
                              "close_assembly_attempt"};
  // This holds the number of requirements, not a yes or no: four requirements give 4, with or
  // without a representation spec. Only stage_before_publish depends on the spec.
  lifecycle.staged_publish_required = count;
  lifecycle.holder_bound = 1;
  lifecycle.stage_before_publish = representation;

  // Runs after the release policy is assigned, because the envelope is set over that policy.
  fill_operation_backed(plan);
  return finalize_plan(std::move(plan));
}

// Only the attempt id is taken from the request; the workspace id and the intent come from the
// attempt's record. Reading the recorded intent is what keeps count and layout digest equal to
// those of the start plan, provided the record holds the same intent.
absl::StatusOr<ControllerRealizationPlan> plan_seal_assembly_attempt(
    const v2::SealAssemblyAttemptRequest& request, const v2::AssemblyAttemptRecord& record,
    std::string_view operation_id) {
  if (request.attempt_id().empty()) return required("assembly attempt_id");
  if (record.workspace_assembly_id().empty()) return required("assembly workspace_assembly_id");
  if (operation_id.empty()) return required("assembly operation_id");
  const v2::AssemblyAttemptIntent& intent = record.intent();
  const uint32_t count = requirement_count(intent);
  // The closeout kind decides two things below, the transport and the last readiness step, so a
  // new kind has to be considered in both places.
  const v2::AssemblyCloseoutKind closeout = intent.closeout_contract().kind();

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  target.target_kind = "assembly_attempt_seal";
  target.resolved_artifact_id = record.workspace_assembly_id();
  target.target_layout_digest = assembly_attempt_layout_digest(intent);
  target.offset_count = count;
  target.total_parts = count;
  target.group_id = request.attempt_id();
  target.operation_id = std::string(operation_id);

  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  source.source_selection_mode = "assembly_requirements";
  switch (closeout) {
    case v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY:
      source.source_transport = "source_publish_closeout";
      break;
    case v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH:
      source.source_transport = "representation_publish_closeout";
      break;
    case v2::ASSEMBLY_CLOSEOUT_KIND_ROLLOUT_GATED_PUBLISH:
      source.source_transport = "rollout_gated_publish_closeout";
      break;
    // Takes in the unspecified kind and any value without a case of its own, so the transport is
    // filled for every closeout.
    default:
      source.source_transport = "assembly_closeout";
  }
  // The last step has only two forms. A rollout gated closeout therefore has its own transport
  // name but shares the source_publish_closeout step with the source publish and default cases.
  source.readiness_steps = {"readiness_cut", "seal_cut",
                            closeout == v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH
                                ? "representation_publish_closeout"
                                : "source_publish_closeout"};
  source.transaction_id = request.attempt_id();
  if (!intent.attempt_intent_digest().empty()) {
    source.source_selection_digest = intent.attempt_intent_digest();
  }

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "assembly_seal";
  lifecycle.export_lifetime_kind = "operation_lease";
  lifecycle.mutability = "sealed_artifact_immutable";
  lifecycle.release_policy = {"release_operation_lease", "finalize_slot_occupancies",
                              "publish_workspace_seal_binding"};
  lifecycle.holder_bound = 1;
  lifecycle.stage_before_publish = true;

  fill_operation_backed(plan);
  return finalize_plan(std::move(plan));
}

// The one builder here without an operation: it takes no operation id, its export lifetime ends
// with the request, and it sets the device and envelope itself instead of calling
// fill_operation_backed, which would declare an operation lease.
absl::StatusOr<ControllerRealizationPlan> plan_seal_assembly(
    const v2::SealAssemblyRequest& request) {
  if (request.assembly_id().empty()) return required("assembly_id");

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  target.target_kind = "assembly_seal";
  target.resolved_artifact_id = request.assembly_id();
  target.target_layout_digest = assembly_seal_layout_digest(request.assembly_id(), "");
  target.device = "assembly";

  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  source.source_selection_mode = "assembly_workspace";
  // publish_canonical also decides stage_before_publish, so a seal_only plan is never staged.
  source.source_transport = request.publish_canonical() ? "seal_and_publish_canonical" : "seal_only";
  source.readiness_steps = {"seal_cut"};

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "assembly_seal";
  lifecycle.export_lifetime_kind = "request_scoped";
  lifecycle.mutability = "sealed_artifact_immutable";
  lifecycle.release_policy = {"commit_sealed_artifact"};
  lifecycle.stage_before_publish = request.publish_canonical();

  // With no lease to hold, the envelope says "none" where the operation-backed plans say
  // "operation_lease". It still has to follow the release policy assignment.
  set_envelope(plan, "assembly_workspace", "none", "artifact_descriptor", "daemon_request");
  return finalize_plan(std::move(plan));
}

// Only the assembly id and operation id are mandatory. A missing layout_id is a valid request and
// selects the layout_binding_lookup transport.
absl::StatusOr<ControllerRealizationPlan> plan_start_seal_assembly(
    const v2::StartSealAssemblyRequest& request, std::string_view operation_id) {
  if (request.assembly_id().empty()) return required("assembly_id");
  if (operation_id.empty()) return required("assembly operation_id");

  ControllerRealizationPlan plan;
  ControllerRealizationPlan::Target& target = plan.target;
  target.target_kind = "assembly_seal";
  target.resolved_artifact_id = request.assembly_id();
  // The digest covers the layout id as requested, not one found by lookup. A request naming layout
  // "L" and one leaving it empty are thus digested from different inputs, even if the lookup were
  // to arrive at "L".
  target.target_layout_digest =
      assembly_seal_layout_digest(request.assembly_id(), request.layout_id());
  target.operation_id = std::string(operation_id);

  ControllerRealizationPlan::SourceSelection& source = plan.source_selection;
  source.source_selection_mode = "assembly_workspace";
  source.source_transport = request.layout_id().empty() ? "layout_binding_lookup" : "explicit_layout";
  source.readiness_steps = {"operation_coordinator", "seal_cut", "post_seal_policy"};

  ControllerRealizationPlan::Lifecycle& lifecycle = plan.lifecycle;
  lifecycle.lifecycle_capability = "assembly_seal";
  lifecycle.export_lifetime_kind = "operation_lease";
  lifecycle.mutability = "sealed_artifact_immutable";
  lifecycle.release_policy = {"release_operation_lease", "attach_layout_to_artifact",
                              "apply_post_seal_policy"};
  lifecycle.holder_bound = 1;
  lifecycle.stage_before_publish = true;

  // Supplies the device as well as the envelope; this builder does not set target.device on its
  // own.
  fill_operation_backed(plan);
  return finalize_plan(std::move(plan));
}

}  // namespace marrowgate::daemon::controller_realization

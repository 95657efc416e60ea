// The assembly RPCs. StartAssemblyAttempt checks and normalizes the attempt, binds a fresh
// workspace to its layout, stores the attempt row, takes the coordinator operation's lease, marks
// the operation PENDING and keeps the lease alive. The two asynchronous seals take the
// operation's lease, stop this daemon's coordinator keepalive of it, admit one worker per
// operation id (the seal tracker) and hand it to the CPU executor. SealAssembly seals in place.
//
// Each check answers in the order the calls document; nothing done before a failure is undone.

#include "daemon/service/assembly/assembly_operation_service.h"

#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/os_random.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/assembly/assembly_operation_internal.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/models/assembly_contract.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/worker_identity.h"
#include "glog/logging.h"
#include "google/protobuf/util/time_util.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::daemon {

namespace op = ::marrowgate::operation::v1;
namespace pub = ::marrowgate::publication::v1;
using assembly_operation::kAttemptKind;
using assembly_operation::kSealAssemblyKind;

namespace {

constexpr std::string_view kOperationLeaseExport = "operation_lease";
constexpr std::string_view kOperationLeaseAuthority = "OperationLeaseRegistry";

grpc::Status refuse(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

grpc::Status shutting_down_refusal() {
  return refuse(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
}

grpc::Status not_connected_refusal() {
  return refuse(grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected");
}

google::protobuf::Timestamp to_timestamp(absl::Time t) {
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(absl::ToUnixNanos(t));
}

op::OperationRef make_attempt_operation_ref(std::string_view operation_id,
                                            const v2::AssemblyAttemptRecord& record) {
  op::OperationRef ref;
  ref.set_operation_id(std::string(operation_id));
  ref.set_kind(std::string(kAttemptKind));
  ref.set_target_artifact_id(record.workspace_assembly_id());
  ref.set_authority_scope_kind(std::string(kAttemptKind));
  ref.set_authority_scope_id(record.attempt_id());
  ref.set_attachment_kind(std::string(kAttemptKind));
  ref.set_recovery_class("cluster_durable");
  if (!record.intent().attempt_intent_digest().empty()) {
    ref.set_fencing_digest(record.intent().attempt_intent_digest());
  }
  return ref;
}

google::protobuf::Any pack_operation_continuation(const op::OperationRef& ref) {
  op::OperationContinuationMetadata metadata;
  *metadata.mutable_ref() = ref;
  google::protobuf::Any any;
  any.PackFrom(metadata);
  return any;
}

op::AcquireOperationLeaseRequest lease_request(std::string_view operation_id, std::string_view kind,
                                               std::string_view target, std::string owner) {
  op::AcquireOperationLeaseRequest request;
  request.set_operation_id(std::string(operation_id));
  request.set_kind(std::string(kind));
  request.set_target_artifact_id(std::string(target));
  request.set_owner_id(std::move(owner));
  request.set_ttl_ms(0);
  return request;
}

// The three planner checks every long-running assembly call makes.
absl::Status admit_plan(
    RpcContext& context,
    const absl::StatusOr<controller_realization::ControllerRealizationPlan>& plan,
    std::string_view controller, bool needs_lease) {
  if (!plan.ok()) return plan.status();
  controller_realization::annotate_span(context, *plan);
  if (!needs_lease) return absl::OkStatus();
  MG_RETURN_IF_ERROR(
      controller_realization::require_export_kind(*plan, kOperationLeaseExport, controller));
  return controller_realization::require_resource_authority(*plan, kOperationLeaseAuthority,
                                                            controller);
}

// ---- Conversion of a representation publish spec into the attempt's own terms.

v2::AssemblyRequirementSetRef convert_requirement_set(const pub::AssemblyRequirementSetRef& in) {
  v2::AssemblyRequirementSetRef out;
  if (!in.requirements_digest().empty()) out.set_requirements_digest(in.requirements_digest());
  if (!in.carrier_form().empty()) out.set_carrier_form(in.carrier_form());
  out.set_requirement_count(in.requirement_count());
  for (const pub::AssemblyRequirement& r : in.inline_requirements()) {
    v2::AssemblyRequirement* converted = out.add_inline_requirements();
    converted->set_slot_id(r.slot_id());
    converted->set_coverage_contract(r.coverage_contract());
    v2::AssemblyTargetRef* target = converted->mutable_target();
    switch (static_cast<int>(r.target().kind())) {
      case 1:
        target->set_kind(v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
        if (!r.target().structural_view_id().empty()) {
          target->set_structural_view_id(r.target().structural_view_id());
        }
        break;
      case 2:
        target->set_kind(v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT);
        break;
      default:
        target->set_kind(v2::ASSEMBLY_TARGET_KIND_UNSPECIFIED);
        break;
    }
  }
  return out;
}

v2::AssemblyReadinessPolicy convert_readiness_policy(const pub::AssemblyReadinessPolicy& in) {
  v2::AssemblyReadinessPolicy out;
  const int mode = static_cast<int>(in.contributor_liveness_mode());
  if (mode == 1 || mode == 2) {
    out.set_contributor_liveness_mode(static_cast<v2::AssemblyContributorLivenessMode>(mode));
  }
  return out;
}

v2::AssemblyCloseoutContract closeout_contract_from_publish_spec(
    const pub::RepresentationPublishSpec& spec) {
  v2::AssemblyCloseoutContract out;
  out.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
  if (!spec.source_version_key().empty()) out.set_source_version_key(spec.source_version_key());
  if (!spec.serving_version_key().empty()) out.set_serving_version_key(spec.serving_version_key());
  const pub::RepresentationPublishContract& in = spec.representation_publish_contract();
  if (!in.serving_manifest_ref().empty()) out.set_serving_manifest_ref(in.serving_manifest_ref());
  v2::RepresentationPublishContract* contract = out.mutable_representation_publish_contract();
  if (in.has_subject()) *contract->mutable_subject() = in.subject();
  if (!in.serving_manifest_ref().empty()) {
    contract->set_serving_manifest_ref(in.serving_manifest_ref());
  }
  if (!in.representation_contract_hash().empty()) {
    contract->set_representation_contract_hash(in.representation_contract_hash());
  }
  if (!in.serving_build_digest().empty()) {
    contract->set_serving_build_digest(in.serving_build_digest());
  }
  if (!in.serving_build_digest_version().empty()) {
    contract->set_serving_build_digest_version(in.serving_build_digest_version());
  }
  return out;
}

bool binding_value_subject(const pub::RepresentationPublishSpec& spec) {
  return spec.representation_publish_contract().has_subject() &&
         spec.representation_publish_contract().subject().ref_case() ==
             pub::ServingPublicationSubject::kBindingValue;
}

grpc::Status admit_publish_spec(const pub::RepresentationPublishSpec& spec) {
  const std::string& manifest_bytes = spec.serving_manifest_bytes();
  if (!spec.has_admission_facts()) {
    if (manifest_bytes.empty()) return grpc::Status::OK;
    absl::StatusOr<ServingArtifactManifest> manifest =
        parse_serving_artifact_manifest(manifest_bytes);
    if (!manifest.ok()) return to_grpc_status(manifest.status());
    if (manifest->builder_mode == "binding_finalize") {
      return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                    "binding_finalize representation_publish requires admission_facts");
    }
    return grpc::Status::OK;
  }
  const pub::ServingAdmissionFacts& facts = spec.admission_facts();
  if (manifest_bytes.empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "representation_publish admission_facts require serving_manifest_bytes");
  }
  absl::StatusOr<ServingArtifactManifest> manifest =
      parse_serving_artifact_manifest(manifest_bytes);
  if (!manifest.ok()) return to_grpc_status(manifest.status());
  if (facts.finalize_class() == pub::FINALIZE_CLASS_UNSPECIFIED) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "representation_publish admission_facts require finalize_class");
  }
  if (facts.support_level() == pub::SERVING_SUPPORT_LEVEL_UNSPECIFIED) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "representation_publish admission_facts require support_level");
  }
  if (facts.finalize_class() == pub::FINALIZE_CLASS_UNKNOWN_BLOCKED) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "representation_publish admission_facts do not admit "
                  "finalize_class=unknown_blocked");
  }
  if (facts.support_level() != pub::SERVING_SUPPORT_LEVEL_RUNTIME_BIND_SWAP_READY &&
      facts.support_level() != pub::SERVING_SUPPORT_LEVEL_BUILDER_PUBLICATION_READY) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "representation_publish admission_facts require support_level to admit "
                  "builder publication");
  }
  if (facts.support_level() == pub::SERVING_SUPPORT_LEVEL_BUILDER_PUBLICATION_READY &&
      !spec.serving_version_key().empty()) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "representation_publish admission_facts require "
                  "support_level=runtime_bind_swap_ready for serving_version_key activation");
  }
  const bool changing = facts.finalize_class() == pub::FINALIZE_CLASS_REPRESENTATION_CHANGING;
  if (manifest->builder_mode == "pure_transform" && changing) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "representation_publish admission_facts do not allow "
                  "finalize_class=representation_changing with builder_mode=pure_transform");
  }
  if (manifest->builder_mode != "binding_finalize") return grpc::Status::OK;
  if (!changing) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "representation_publish admission_facts require "
                  "finalize_class=representation_changing with builder_mode=binding_finalize");
  }
  if (!facts.same_binding_fast_path_validated()) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "binding_finalize representation_publish requires "
                  "same_binding_fast_path_validated=true");
  }
  if (!binding_value_subject(spec)) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "binding_finalize representation_publish requires binding_value_ref subject");
  }
  return grpc::Status::OK;
}

// The common launch of both asynchronous seals, on the outcome of the lease request.
grpc::Status launch_seal(const AssemblyOperationService::Shared& s, RpcContext& context,
                         const absl::StatusOr<op::AcquireOperationLeaseResponse>& acquired,
                         const std::string& operation_id,
                         const std::function<bool(std::string, uint64_t)>& launch) {
  if (!acquired.ok()) {
    // The operation exists under another lease: the caller follows it by the reference.
    if (acquired.status().code() == absl::StatusCode::kAlreadyExists) {
      context.mark_ok();
      return grpc::Status::OK;
    }
    return to_grpc_status(acquired.status());
  }
  if (!acquired->acquired()) {
    context.mark_ok();
    return grpc::Status::OK;
  }
  {
    absl::MutexLock lock(&s.coordinator_tracker->mu);
    auto it = s.coordinator_tracker->stop_flags.find(operation_id);
    if (it != s.coordinator_tracker->stop_flags.end()) {
      it->second->store(true);
      s.coordinator_tracker->stop_flags.erase(it);
    }
  }
  bool admitted = false;
  {
    absl::MutexLock lock(&s.seal_tracker->mu);
    admitted = s.seal_tracker->operation_ids.insert(operation_id).second;
  }
  if (admitted && !launch(acquired->lease().lease_token(), acquired->lease().lease_generation())) {
    return shutting_down_refusal();
  }
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace

// ---- Shared state.

assembly_operation::Scheduling AssemblyOperationService::Shared::scheduling() const {
  return assembly_operation::Scheduling{dep.runtime, dep.executor, dep.timekeeper, dep.clock};
}

absl::Time AssemblyOperationService::Shared::now() const {
  return dep.clock ? dep.clock() : absl::Now();
}

bool AssemblyOperationService::Shared::shutting_down() const {
  return dep.shutting_down != nullptr && dep.shutting_down->load();
}

bool AssemblyOperationService::Shared::store_connected() const {
  return dep.global_store != nullptr && dep.global_store->is_connected();
}

std::string AssemblyOperationService::Shared::lease_owner_id() const {
  if (dep.identity != nullptr) {
    std::string id = dep.identity->kernel_identity();
    if (!id.empty()) return id;
    id = dep.identity->worker_id();
    if (!id.empty()) return id;
  }
  return "unknown";
}

AssemblyOperationService::AssemblyOperationService(Dep dep) : shared_(std::make_shared<Shared>()) {
  shared_->seal_store = dep.seal_store != nullptr
                            ? dep.seal_store
                            : assembly_operation::make_engine_seal_store(dep.store_engine, dep.replica_store);
  shared_->dep = std::move(dep);
  shared_->seal_tracker = std::make_shared<SealOperationTracker>();
  shared_->coordinator_tracker = std::make_shared<CoordinatorKeepaliveTracker>();
}

AssemblyOperationService::~AssemblyOperationService() = default;

// ---- StartAssemblyAttempt.

grpc::Status AssemblyOperationService::start_assembly_attempt(
    RpcContext& context, const v2::StartAssemblyAttemptRequest& request,
    v2::StartAssemblyAttemptResponse& response) const {
  const Shared& s = *shared_;
  const bool from_spec = request.has_representation_publish_spec();
  if (from_spec && (!request.layout_id().empty() || request.has_requirements() ||
                    request.has_readiness_policy() || request.has_closeout_contract())) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "representation_publish_spec is mutually exclusive with layout_id, "
                  "requirements, readiness_policy, and closeout_contract");
  }
  const pub::RepresentationPublishSpec& spec = request.representation_publish_spec();
  const std::string layout_id = from_spec ? spec.layout_id() : request.layout_id();
  context.span().set_attribute("mw.layout.id", layout_id);
  if (layout_id.empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "layout_id is required");
  }
  if (from_spec) {
    if (grpc::Status admitted = admit_publish_spec(spec); !admitted.ok()) return admitted;
  }
  if (s.shutting_down()) return shutting_down_refusal();
  if (!s.store_connected()) return not_connected_refusal();
  store::components::IGlobalStoreClient& store = *s.dep.global_store;

  const v2::AssemblyRequirementSetRef requirements =
      from_spec ? convert_requirement_set(spec.requirements()) : request.requirements();
  if (requirements.inline_requirements().empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                  "requirements are required; daemon no longer derives attempt requirements "
                  "from layout expected_view_ids");
  }
  if (absl::Status layout = store.get_layout_spec(layout_id).status(); !layout.ok()) {
    return to_grpc_status(layout);
  }
  const v2::AssemblyRequirementSetRef snapped =
      assembly_contract::snap_requirement_set(requirements);
  if (absl::Status valid = assembly_contract::validate_requirement_set(snapped); !valid.ok()) {
    return to_grpc_status(valid);
  }
  const v2::AssemblyReadinessPolicy policy = assembly_contract::normalize_readiness_policy(
      from_spec ? convert_readiness_policy(spec.readiness_policy()) : request.readiness_policy());
  v2::AssemblyCloseoutContract closeout;
  if (from_spec) {
    closeout = closeout_contract_from_publish_spec(spec);
  } else if (request.has_closeout_contract()) {
    closeout = request.closeout_contract();
  } else {
    closeout.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY);
  }
  if (absl::Status valid = assembly_contract::validate_closeout_contract(closeout); !valid.ok()) {
    return to_grpc_status(valid);
  }
  v2::AssemblyAttemptIntent intent;
  intent.set_layout_id(layout_id);
  *intent.mutable_requirements() = snapped;
  *intent.mutable_readiness_policy() = policy;
  *intent.mutable_closeout_contract() = assembly_contract::normalize_closeout_contract(closeout);
  intent = assembly_contract::normalize_attempt_intent(intent);

  // Attempt and workspace ids name global store rows that other daemons write into, so they
  // are drawn from the OS random source, never a clock or a seeded generator: 8 fresh bytes
  // each, the 16 hex digits peers expect of these ids.
  absl::StatusOr<std::string> attempt_suffix = common::random_hex(8);
  if (!attempt_suffix.ok()) return to_grpc_status(attempt_suffix.status());
  absl::StatusOr<std::string> workspace_suffix = common::random_hex(8);
  if (!workspace_suffix.ok()) return to_grpc_status(workspace_suffix.status());
  const std::string attempt_id = absl::StrCat("cgid:assembly-attempt-", *attempt_suffix);
  const std::string workspace_id = absl::StrCat("cgid:assembly-workspace-", *workspace_suffix);

  if (absl::Status bound =
          store.update_assembly_layout_binding(workspace_id, layout_id, 0).status();
      !bound.ok()) {
    return to_grpc_status(bound);
  }
  v2::AssemblyAttemptRecord record;
  record.set_attempt_id(attempt_id);
  record.set_workspace_assembly_id(workspace_id);
  *record.mutable_intent() = intent;
  absl::StatusOr<std::string> operation_id = rules::assembly_attempt_operation_id(attempt_id);
  if (!operation_id.ok()) return to_grpc_status(operation_id.status());
  store::components::AssemblyAttemptEntry row;
  row.attempt_id = attempt_id;
  row.workspace_assembly_id = workspace_id;
  row.layout_id = layout_id;
  row.attempt_intent_digest = intent.attempt_intent_digest();
  row.coordinator_operation_id = *operation_id;
  if (!record.SerializeToString(&row.attempt_record_proto)) {
    return refuse(grpc::StatusCode::INTERNAL, "failed to serialize assembly attempt record");
  }
  if (absl::Status stored = store.upsert_assembly_attempt(row).status(); !stored.ok()) {
    return to_grpc_status(stored);
  }
  const op::OperationRef ref = make_attempt_operation_ref(*operation_id, record);
  if (absl::Status admitted =
          admit_plan(context,
                     controller_realization::plan_start_assembly_attempt(
                         request, intent, attempt_id, workspace_id, *operation_id),
                     "StartAssemblyAttempt", /*needs_lease=*/true);
      !admitted.ok()) {
    return to_grpc_status(admitted);
  }
  absl::StatusOr<op::AcquireOperationLeaseResponse> acquired = store.acquire_operation_lease(
      lease_request(*operation_id, kAttemptKind, workspace_id, s.lease_owner_id()));
  if (!acquired.ok()) return to_grpc_status(acquired.status());
  if (!acquired->acquired()) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                  "assembly attempt coordinator is already owned by another daemon");
  }
  const std::string& lease_token = acquired->lease().lease_token();
  op::UpdateOperationRequest pending;
  pending.set_operation_id(*operation_id);
  pending.set_lease_generation(acquired->lease().lease_generation());
  pending.mutable_status()->set_state(op::OPERATION_STATE_PENDING);
  pending.mutable_status()->set_message("assembly attempt open");
  pending.mutable_status()->set_progress(0.0);
  *pending.mutable_status()->mutable_as_of() = to_timestamp(s.now());
  *pending.mutable_snapshot() = pack_operation_continuation(ref);
  if (absl::Status updated = store.update_operation(pending); !updated.ok()) {
    op::ReleaseOperationLeaseRequest release;
    release.set_lease_token(lease_token);
    if (absl::Status released = store.release_operation_lease(release).status(); !released.ok()) {
      LOG(WARNING) << "release_operation_lease failed after StartAssemblyAttempt update failure "
                      "for op="
                   << *operation_id << ": " << released;
    }
    return to_grpc_status(updated);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    absl::MutexLock lock(&s.coordinator_tracker->mu);
    s.coordinator_tracker->stop_flags.insert_or_assign(*operation_id, stop);
  }
  assembly_operation::start_coordinator_keepalive(s.scheduling(), s.coordinator_tracker,
                                                  s.dep.global_store, std::move(stop),
                                                  *operation_id, lease_token);

  v2::AssemblyAttemptRef* attempt = response.mutable_attempt();
  attempt->set_attempt_id(attempt_id);
  attempt->set_workspace_assembly_id(workspace_id);
  attempt->set_layout_id(layout_id);
  attempt->set_attempt_intent_digest(intent.attempt_intent_digest());
  *attempt->mutable_coordinator_operation() = ref;
  attempt->set_coordinator_generation(acquired->lease().lease_generation());
  context.mark_ok();
  return grpc::Status::OK;
}

// ---- The seals.

grpc::Status AssemblyOperationService::seal_assembly_attempt(
    RpcContext& context, const v2::SealAssemblyAttemptRequest& request,
    v2::SealAssemblyAttemptResponse& response) const {
  const Shared& s = *shared_;
  if (request.attempt_id().empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "attempt_id is required");
  }
  if (s.shutting_down()) return shutting_down_refusal();
  if (!s.store_connected()) return not_connected_refusal();
  store::components::IGlobalStoreClient& store = *s.dep.global_store;
  absl::StatusOr<store::components::AssemblyAttemptEntry> row =
      store.get_assembly_attempt(request.attempt_id());
  if (!row.ok()) return to_grpc_status(row.status());
  v2::AssemblyAttemptRecord record;
  if (!record.ParseFromString(row->attempt_record_proto)) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "assembly attempt record is malformed");
  }
  if (record.attempt_id() != request.attempt_id()) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "assembly attempt changed");
  }
  absl::StatusOr<std::string> operation_id =
      rules::assembly_attempt_operation_id(request.attempt_id());
  if (!operation_id.ok()) return to_grpc_status(operation_id.status());
  const op::OperationRef ref = make_attempt_operation_ref(*operation_id, record);
  *response.mutable_operation() = ref;
  if (absl::Status admitted = admit_plan(
          context,
          controller_realization::plan_seal_assembly_attempt(request, record, *operation_id),
          "SealAssemblyAttempt", /*needs_lease=*/true);
      !admitted.ok()) {
    return to_grpc_status(admitted);
  }
  const absl::StatusOr<op::AcquireOperationLeaseResponse> acquired =
      store.acquire_operation_lease(lease_request(
          *operation_id, kAttemptKind, record.workspace_assembly_id(), s.lease_owner_id()));
  return launch_seal(
      s, context, acquired, *operation_id, [&](std::string lease_token, uint64_t lease_generation) {
        assembly_operation::AttemptSealTask task;
        task.operation_id = *operation_id;
        task.record = record;
        task.lease_token = std::move(lease_token);
        task.lease_generation = lease_generation;
        task.snapshot = pack_operation_continuation(ref);
        return assembly_operation::launch_attempt_seal_worker(shared_, std::move(task));
      });
}

grpc::Status AssemblyOperationService::start_seal_assembly(
    RpcContext& context, const v2::StartSealAssemblyRequest& request,
    v2::StartSealAssemblyResponse& response) const {
  const Shared& s = *shared_;
  context.span().set_attribute("mw.artifact.id", request.assembly_id());
  if (request.assembly_id().empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "assembly_id is required");
  }
  if (s.shutting_down()) return shutting_down_refusal();
  if (!s.store_connected()) return not_connected_refusal();
  absl::StatusOr<std::string> operation_id =
      rules::seal_assembly_operation_id(request.assembly_id());
  if (!operation_id.ok()) return to_grpc_status(operation_id.status());
  op::OperationRef ref;
  ref.set_operation_id(*operation_id);
  ref.set_kind(std::string(kSealAssemblyKind));
  ref.set_target_artifact_id(request.assembly_id());
  *response.mutable_operation() = ref;
  if (absl::Status admitted = admit_plan(
          context, controller_realization::plan_start_seal_assembly(request, *operation_id),
          "StartSealAssembly", /*needs_lease=*/true);
      !admitted.ok()) {
    return to_grpc_status(admitted);
  }
  const absl::StatusOr<op::AcquireOperationLeaseResponse> acquired =
      s.dep.global_store->acquire_operation_lease(lease_request(
          *operation_id, kSealAssemblyKind, request.assembly_id(), s.lease_owner_id()));
  return launch_seal(
      s, context, acquired, *operation_id, [&](std::string lease_token, uint64_t lease_generation) {
        assembly_operation::SealAssemblyTask task;
        task.operation_id = *operation_id;
        task.assembly_id = request.assembly_id();
        task.layout_id = request.layout_id();
        task.lease_token = std::move(lease_token);
        task.lease_generation = lease_generation;
        task.snapshot = pack_operation_continuation(ref);
        return assembly_operation::launch_seal_assembly_worker(shared_, std::move(task));
      });
}

grpc::Status AssemblyOperationService::seal_assembly(RpcContext& context,
                                                     const v2::SealAssemblyRequest& request,
                                                     v2::SealAssemblyResponse& response) const {
  const Shared& s = *shared_;
  context.span().set_attribute("mw.artifact.id", request.assembly_id());
  if (request.assembly_id().empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "assembly_id is required");
  }
  if (s.shutting_down()) return shutting_down_refusal();
  if (absl::Status admitted =
          admit_plan(context, controller_realization::plan_seal_assembly(request), "SealAssembly",
                     /*needs_lease=*/false);
      !admitted.ok()) {
    return to_grpc_status(admitted);
  }
  assembly_operation::IAssemblySealStore* seal_store = s.seal_store.get();
  if (seal_store == nullptr) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "store engine unavailable");
  }
  absl::StatusOr<assembly_operation::SealedAssembly> sealed =
      seal_store->seal_assembly(request.assembly_id(), request.publish_canonical(), {});
  if (!sealed.ok()) return to_grpc_status(sealed.status());
  response.set_sealed_artifact_id(sealed->sealed_artifact_id);
  response.set_already_sealed(sealed->already_sealed);
  *response.mutable_artifact_descriptor() = assembly_operation::sealed_descriptor(*sealed);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

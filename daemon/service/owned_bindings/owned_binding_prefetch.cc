// PrefetchServingBinding: a daemon-owned binding built ahead of time for a serving member (or
// each member of a set), retained until a runtime acquires it. The binding is created on the
// daemon's own behalf (its pid owns the create's lease, which is given back at the end), then
// turned into a retained serving binding with its reservation capability. The reply is an
// operation that has already finished. A failure once the binding exists retires it again.

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/rules/operation_rules.h"
#include "marrowgate/rules/serving_binding.h"

namespace marrowgate::daemon {
namespace {

namespace cr = controller_realization;
namespace ob = owned_binding;
namespace op = operation::v1;

grpc::Status fail(grpc::StatusCode code, std::string_view message) {
  return grpc::Status(code, std::string(message));
}

// Runs twice for a served member: validate_serving_target uses it for the check alone, and
// admit_serving_member for the layout the binding is created with.
absl::StatusOr<v2::TargetLayout> parse_serving_target_layout(const std::string& bytes) {
  // Protobuf sizes are signed 32-bit integers. 1ull << 31 is 2147483648, one more than the largest
  // of them, so such input is refused by size before the parser sees it.
  if (bytes.size() >= (1ull << 31)) {
    return absl::InvalidArgumentError("serving target resolved_layout.target_layout is too large");
  }
  v2::TargetLayout layout;
  if (!layout.ParseFromString(bytes)) {
    return absl::InvalidArgumentError(
        "serving target resolved_layout.target_layout must be a TargetLayout proto");
  }
  // Zero bytes parse without error into an empty message, so a successful parse does not yet prove
  // that there is a layout to allocate.
  if (layout.storages().empty() || layout.offsets().empty()) {
    return absl::InvalidArgumentError("serving target TargetLayout requires storages and offsets");
  }
  return layout;
}

// The error code tells two cases apart: INVALID_ARGUMENT for a basic field the caller left out or
// bytes that are no usable layout, FAILED_PRECONDITION for a layout that is unresolved, incomplete
// or resolved for something else.
absl::Status validate_serving_target(const op::ServingBindingTarget& target) {
  if (target.runtime().empty()) {
    return absl::InvalidArgumentError("serving target runtime is required");
  }
  if (target.device_uuid().empty()) {
    return absl::InvalidArgumentError("serving target device_uuid is required");
  }
  if (target.serving_build_digest().empty()) {
    return absl::InvalidArgumentError("serving target serving_build_digest is required");
  }
  if (!target.has_member() || target.member().member_id().empty()) {
    return absl::InvalidArgumentError("serving target member is required");
  }
  if (!target.has_resolved_layout()) {
    return absl::FailedPreconditionError(
        "serving target resolved_layout is required before allocation");
  }
  const op::ServingBindingResolvedLayout& resolved = target.resolved_layout();
  if (resolved.binding_layout_id().empty() || resolved.target_layout_hash().empty() ||
      resolved.tensor_schema_hash().empty()) {
    return absl::FailedPreconditionError("serving target resolved_layout is incomplete");
  }
  if (resolved.target_layout().empty() || resolved.target_index_bytes().empty()) {
    return absl::FailedPreconditionError(
        "serving target layout/index bytes are required before allocation");
  }
  // The parsed layout is dropped here; only its status counts. Parsing this early lets a set be
  // refused for a bad layout before a binding exists for one of its members.
  absl::StatusOr<v2::TargetLayout> layout = parse_serving_target_layout(resolved.target_layout());
  if (!layout.ok()) return layout.status();
  const op::ServingBindingMemberRef& a = resolved.member();
  const op::ServingBindingMemberRef& b = target.member();
  // The layout must have been resolved for this very member. One resolved for index 0 of 2 is
  // refused for index 1 of 2, even when the member ids agree.
  if (a.member_id() != b.member_id() || a.member_index() != b.member_index() ||
      a.member_count() != b.member_count() || a.group_id() != b.group_id()) {
    return absl::FailedPreconditionError("serving target resolved_layout member mismatch");
  }
  // Only equality is checked, so a target and a layout that both leave the digest empty pass.
  if (resolved.topology().schema_topology_digest() != target.topology().schema_topology_digest()) {
    return absl::FailedPreconditionError("serving target resolved_layout topology mismatch");
  }
  return absl::OkStatus();
}

// The target's shape: a set is refused as a whole when any member is malformed. What a member
// can be served from (source, readiness, reuse mode, copy plan) is checked when it is served, so
// in a set it fails that member alone.
absl::Status validate_prefetch_target(const v2::PrefetchServingBindingRequest& request) {
  if (request.has_serving_binding_target()) {
    MG_RETURN_IF_ERROR(validate_serving_target(request.serving_binding_target()));
  } else if (request.has_serving_binding_set_target()) {
    // An empty set would go through the loop below without a single check, so it is refused by
    // itself.
    if (request.serving_binding_set_target().members().empty()) {
      return absl::InvalidArgumentError("serving binding set target requires members");
    }
    for (const op::ServingBindingTarget& member : request.serving_binding_set_target().members()) {
      // The macro returns at the first malformed member, so the error describes that one and later
      // members go unchecked.
      MG_RETURN_IF_ERROR(validate_serving_target(member));
    }
  } else {
    return absl::InvalidArgumentError("serving prefetch target is required");
  }
  return absl::OkStatus();
}

// Takes a plain integer because the record's state may hold a value this switch does not list;
// such a value reads as local_only, as does the state retain_serving_binding sets.
std::string verification_state_name(int32_t state) {
  switch (state) {
    case v2::BINDING_VALUE_VERIFICATION_STATE_PENDING:
      return "pending";
    case v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED:
      return "verified";
    case v2::BINDING_VALUE_VERIFICATION_STATE_FAILED:
      return "failed";
    default:
      return "local_only";
  }
}

// The result of one served member, from the record just made a retained serving binding.
void fill_prefetch_result(const BindingRegistry::Record& r,
                          const v2::CreateOwnedBindingResponse& created,
                          const v2::BindingValue& value, uint64_t reservation,
                          const std::string& capability, uint64_t expires_ms,
                          op::PrefetchServingBindingResult& result)
    ABSL_SHARED_LOCKS_REQUIRED(r.mu) {
  // Most of the answer is read from the record, so the record's fields must have their final
  // values before this runs. retain_serving_binding calls it last, still under the lock it took to
  // write them.
  result.set_local_serving_ref(r.local_serving_ref);
  publication::v1::BindingValueRef* ref = result.mutable_binding_value_ref();
  ref->set_binding_id(created.binding_id());
  ref->set_binding_layout_id(r.binding_layout_id);
  ref->set_binding_value_id(value.binding_value_id());
  ref->set_seal_generation(value.seal_generation());
  result.set_daemon_id(r.daemon_id);
  result.set_daemon_session_id(r.daemon_session_id);
  result.set_device_uuid(r.device_uuid);
  *result.mutable_member() = r.member;
  result.set_reservation_bytes(reservation);
  result.set_readiness(op::SERVING_BINDING_READINESS_LOCAL_READY);
  result.set_verification_state(verification_state_name(r.verification_state));
  result.set_expires_at_ms(expires_ms);
  result.set_staged_value(created.created_staged_value());
  // A value that was not staged has no group transaction to name, and the group fields then stay
  // unset. A reader should look at staged_value before using them.
  if (created.created_staged_value()) {
    const v2::GroupRealizationAcquireRef& group = created.group_realization_acquire();
    result.set_group_realization_transaction_id(group.transaction_id());
    result.set_group_realization_version_set_id(group.version_set_id());
    result.set_group_realization_part_id(group.part_id());
    result.set_group_realization_staging_token(group.staging_token());
    result.set_group_realization_wait_for_publish(group.wait_for_publish());
    result.set_group_realization_wait_timeout_ms(group.wait_timeout_ms());
  }
  // The capability repeats the ids, member, bytes and expiry from the same sources as the result
  // around it, so the two cannot disagree. A field changed in one has to be changed in the other.
  op::BindingReservationCapability* cap = result.mutable_reservation_capability();
  cap->set_capability_id(capability);
  *cap->mutable_binding_value_ref() = *ref;
  cap->set_daemon_id(r.daemon_id);
  cap->set_daemon_session_id(r.daemon_session_id);
  cap->set_device_uuid(r.device_uuid);
  *cap->mutable_member() = r.member;
  cap->set_reservation_bytes(reservation);
  // The digest ties the capability to the layout hash, the schema hash and the serving build
  // together; a change in one of them gives another scope.
  cap->set_scope_digest(rules::binding_scope_digest(r.target_layout_hash, r.tensor_schema_hash,
                                                    r.serving_build_digest));
  cap->set_expires_at_ms(expires_ms);
}

// Whether this daemon can serve the member as asked, and the layout its binding takes (the
// member passed validate_serving_target already).
absl::StatusOr<v2::TargetLayout> admit_serving_member(
    const v2::PrefetchServingBindingRequest& request) {
  // All checks here come before create_owned_binding is called, so a refusal leaves nothing to
  // undo.
  if (!request.has_source_selection() || request.source_selection().artifact_id().empty()) {
    return absl::InvalidArgumentError("source_selection.artifact_id is required");
  }
  // Only published readiness is refused. Any other requested value is accepted, and the result
  // still reports local readiness.
  if (request.requested_readiness() == op::SERVING_BINDING_READINESS_PUBLISHED_READY) {
    return absl::UnimplementedError("serving_published_ready promotion is not implemented");
  }
  const op::ServingBindingResolvedLayout& resolved =
      request.serving_binding_target().resolved_layout();
  const int mode = resolved.source_reuse().mode();
  if (mode == op::SERVING_BINDING_SOURCE_REUSE_MODE_SERVING_TRANSFORM_REQUIRED) {
    return absl::FailedPreconditionError("serving transform required before allocation");
  }
  // Two modes are served. An unset or unknown mode ends here too, so a new mode stays refused
  // until it is added to this condition.
  if (mode != op::SERVING_BINDING_SOURCE_REUSE_MODE_CHECKPOINT_TO_SERVING &&
      mode != op::SERVING_BINDING_SOURCE_REUSE_MODE_SERVING_DIRECT_MEMBER_COPY) {
    return absl::FailedPreconditionError("serving source reuse mode is unsupported");
  }
  MG_ASSIGN_OR_RETURN(v2::TargetLayout layout,
                      parse_serving_target_layout(resolved.target_layout()));
  // A copy plan that is present but has no bytes counts as no plan and is let through.
  if (resolved.has_copy_plan_bytes() && !resolved.copy_plan_bytes().empty()) {
    return absl::UnimplementedError("serving binding mapped copy plans are not implemented");
  }
  return layout;
}

// The owned binding a member is served from, created on the daemon's own behalf.
v2::CreateOwnedBindingRequest serving_member_create_request(
    const v2::PrefetchServingBindingRequest& request, const v2::TargetLayout& layout) {
  const op::ServingBindingTarget& target = request.serving_binding_target();
  const op::ServingBindingResolvedLayout& resolved = target.resolved_layout();
  v2::CreateOwnedBindingRequest create;
  *create.mutable_source_selection() = request.source_selection();
  *create.mutable_target_layout() = layout;
  create.set_target_index_bytes(resolved.target_index_bytes());
  // The daemon names itself as the client process, so the lease made by the create belongs to the
  // daemon until prefetch_serving_member_ gives it back.
  create.set_pid(static_cast<int32_t>(getpid()));
  create.set_device_uuid(target.device_uuid());
  create.set_binding_layout_id(resolved.binding_layout_id());
  // An id that is present but empty is not passed on; the create then sees the field as unset.
  if (request.has_operation_id() && !request.operation_id().empty()) {
    create.set_operation_id(request.operation_id());
  }
  if (request.has_group_realization()) {
    *create.mutable_group_realization() = request.group_realization();
  }
  return create;
}

// What a served member reserves, and until when it waits to be acquired.
struct ServingReservation {
  // Unix milliseconds, the form sent to the client. The next field is the same instant as a time
  // value, for the record's deadlines.
  uint64_t expires_ms = 0;
  absl::Time expires_at;
  uint64_t bytes = 0;
  std::string capability_id;
  absl::Duration idle_ttl;  // held after its last release
};

ServingReservation serving_reservation(const v2::PrefetchServingBindingRequest& request,
                                       const ServingPrefetchOptions& options,
                                       const v2::TargetLayout& layout,
                                       const std::string& binding_id,
                                       const std::string& binding_value_id) {
  ServingReservation out;
  // A negative default is raised to 0 before the cast. Cast directly, -1 would become
  // 18446744073709551615 milliseconds, a reservation that practically never ends.
  out.expires_ms = rules::reservation_expires_at_ms(
      request.retention_policy(),
      static_cast<uint64_t>(std::max<int64_t>(options.default_expire_if_unacquired_ms, 0)),
      absl::ToUnixMillis(absl::Now()));
  // The cap comes before the cast because a larger unsigned value would turn negative, giving a
  // time before 1970 and so a binding that has expired at birth. With the cap it becomes a very
  // distant expiry instead.
  out.expires_at = absl::FromUnixMillis(static_cast<int64_t>(
      std::min<uint64_t>(out.expires_ms, std::numeric_limits<int64_t>::max())));
  out.bytes = ob::target_layout_reservation_bytes(layout);
  // Derived from the binding and its value together, so another value of the same binding has its
  // own capability input.
  out.capability_id = rules::binding_capability_id(binding_id, binding_value_id);
  // A negative setting counts as zero: no extra holding time after the last release.
  out.idle_ttl =
      absl::Milliseconds(std::max<int64_t>(options.default_idle_ttl_after_last_release_ms, 0));
  return out;
}

// Who serves the member: this daemon's ids.
struct ServingDaemon {
  // These are references, so the strings must outlive the object. The one caller builds it in the
  // call itself from ids the service holds; do not store it.
  const std::string& daemon_id;
  const std::string& daemon_session_id;
};

// Makes the created binding's record a retained serving binding of the member and answers its
// result; nullopt when the staged value the create made is gone from the record.
std::optional<op::PrefetchServingBindingResult> retain_serving_binding(
    BindingRegistry::Record& r, const v2::PrefetchServingBindingRequest& request,
    const v2::CreateOwnedBindingResponse& created, const v2::BindingValue& value,
    const ServingReservation& reservation, ServingDaemon daemon) {
  const op::ServingBindingTarget& target = request.serving_binding_target();
  const op::ServingBindingResolvedLayout& resolved = target.resolved_layout();
  // Held to the end of the function, so another thread that takes the same lock sees either the
  // record as created or the complete serving binding, never a mixture of both.
  absl::MutexLock lock(&r.mu);
  r.ownership = v2::BINDING_OWNERSHIP_DAEMON;
  // A serving prefetch keeps its retention through a close and an owner's exit: only the
  // retention sweep or a retire ends it.
  r.kind = BindingRegistry::kKindServingPrefetch;
  r.retained = true;
  r.owner_pid = 0;  // no client process owns it
  r.creator_pid = static_cast<int32_t>(getpid());
  r.state = v2::BINDING_STATE_READY_LOCAL;
  r.daemon_id = daemon.daemon_id;
  r.daemon_session_id = daemon.daemon_session_id;
  r.member = target.member();
  r.serving_build_digest = target.serving_build_digest();
  r.target_layout_hash = resolved.target_layout_hash();
  r.tensor_schema_hash = resolved.tensor_schema_hash();
  r.reservation_capability_id = reservation.capability_id;
  // Reservation and unacquired deadline start as the same instant. They are separate fields, so a
  // change to the waiting time has to reach both.
  r.reservation_expires_at = reservation.expires_at;
  r.unacquired_deadline = reservation.expires_at;
  // No runtime has attached yet: the create's attachment was the daemon's own, and kept as the
  // first one it would exempt the binding from the unacquired rule, holding its memory forever.
  r.first_attached_at = absl::InfinitePast();
  // Neither the idle rule nor the materialization timeout applies until the binding is acquired
  // and released again.
  r.idle_deadline = absl::InfiniteFuture();
  r.idle_ttl = reservation.idle_ttl;
  r.materialization_deadline = absl::InfiniteFuture();
  r.verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY;
  // A source reference given with the target wins; otherwise the artifact the binding was loaded
  // from stands in for it.
  r.source_artifact_ref = target.source().has_source_artifact_ref()
                              ? target.source().source_artifact_ref()
                              : request.source_selection().artifact_id();
  r.local_serving_ref =
      rules::binding_local_serving_ref(created.binding_id(), value.binding_value_id());
  r.serving_artifact_id.clear();
  if (created.created_staged_value()) {
    // The staged value is what a runtime acquires until the group publishes: it carries the
    // same scope and expiry as the binding.
    auto staged = r.staged_values.find(value.binding_value_id());
    // The record has already been rewritten at this point and is not restored. The caller must
    // treat nullopt as a failure and run the cleanup, which retires the whole binding.
    if (staged == r.staged_values.end()) return std::nullopt;
    staged->second.target_layout_hash = r.target_layout_hash;
    staged->second.tensor_schema_hash = r.tensor_schema_hash;
    staged->second.expires_at = reservation.expires_at;
    staged->second.verification_state = r.verification_state;
  }
  op::PrefetchServingBindingResult result;
  // Called with the lock still held, as the function requires, and after the last write to the
  // record.
  fill_prefetch_result(r, created, value, reservation.bytes, reservation.capability_id,
                       reservation.expires_ms, result);
  return result;
}

// The finished operation of a served member.
void answer_served_member(const v2::PrefetchServingBindingRequest& request,
                          const std::string& binding_id,
                          const op::PrefetchServingBindingResult& result,
                          v2::PrefetchServingBindingResponse& response) {
  op::OperationRef* ref = response.mutable_operation_ref();
  // An operation id supplied by the caller is passed along when present, and the binding id is
  // given in either case, so a request without an id can still be named by its binding.
  ref->set_operation_id(rules::prefetch_serving_binding_operation_id(
      request.has_operation_id() ? std::optional<std::string_view>(request.operation_id())
                                 : std::nullopt,
      binding_id));
  ref->set_kind("prefetch_serving_binding");
  ref->set_target_artifact_id(request.source_selection().artifact_id());
  ref->set_authority_scope_kind("daemon_retained_binding");
  ref->set_authority_scope_id(binding_id);
  ref->set_attachment_kind("serving_binding_value");
  ref->set_recovery_class("daemon_retained_local");
  op::OperationStatus* status = response.mutable_status();
  status->set_state(op::OPERATION_STATE_SUCCESS);
  status->set_message("serving binding is local-ready");
  status->set_progress(1.0);
  // The payload is packed with its own message type. A single member carries
  // PrefetchServingBindingResult here, while a set carries PrefetchServingBindingSetResult, so a
  // client must check the type or the operation kind before unpacking.
  status->mutable_result()->PackFrom(result);
}

}  // namespace

// Undoes a create in three steps: drop the staged value, give back the daemon's lease, retire the
// binding. It returns nothing; failures are only logged, so the caller's own error remains the one
// the client sees.
void cleanup_serving_prefetch(BindingRegistry& bindings, HandleLeaseRegistry* leases,
                              const v2::CreateOwnedBindingResponse& created,
                              std::string_view reason) {
  const std::string& id = created.binding_id();
  // Without a binding id there is nothing to find in the registry, so the remaining steps are
  // skipped.
  if (id.empty()) return;
  bool retire = true;
  const std::string& staged_id = created.staged_value().binding_value_id();
  if (created.created_staged_value() && !staged_id.empty()) {
    absl::Status aborted = bindings.abort_staged_value(id, staged_id, reason);
    // Not found means the staged value is already gone, which is what the step is after, so it
    // goes on to retire without a warning.
    if (!aborted.ok() && !absl::IsNotFound(aborted)) {
      LOG(WARNING) << "failed to remove staged serving binding value during cleanup reason="
                   << reason << " binding_id=" << id << " binding_value_id=" << staged_id << ": "
                   << aborted;
      // Still attached: its acquirer keeps it.
      retire = !absl::IsFailedPrecondition(aborted);
    }
  }
  const std::string& token = created.mem_handle().lease_token();
  // Runs even when the binding is to be kept: the lease is the daemon's own and has no part in
  // what an acquirer holds.
  if (leases != nullptr && !token.empty()) {
    absl::Status released = leases->release(token);
    if (!released.ok() && !absl::IsNotFound(released)) {
      LOG(WARNING) << "failed to release serving prefetch bootstrap lease during cleanup reason="
                   << reason << " binding_id=" << id << ": " << released;
    }
  }
  if (!retire) return;
  absl::Status retired = bindings.retire(id, reason);
  // Another path may have retired the binding first. That is an expected outcome, so it is logged
  // only at verbose level.
  if (absl::IsNotFound(retired)) {
    VLOG(1) << "serving prefetch cleanup could not find binding_id=" << id << " reason=" << reason;
  } else if (!retired.ok()) {
    LOG(WARNING) << "failed to retire serving prefetch binding during cleanup reason=" << reason
                 << " binding_id=" << id << ": " << retired;
  }
}

grpc::Status OwnedBindingService::prefetch_serving_binding(
    RpcContext& context, const v2::PrefetchServingBindingRequest& request,
    v2::PrefetchServingBindingResponse& response) {
  grpc::ServerContext* call = context.server_context();
  // Local callers only, as the other calls that change this host's memory: a prefetch creates a
  // binding and loads device memory here, and a caller on another host could fill this host's
  // GPUs with bindings nobody on it asked for.
  if (!materialization_target_storage::is_local_peer(call != nullptr ? call->peer() : "")) {
    return fail(grpc::StatusCode::PERMISSION_DENIED,
                "PrefetchServingBinding is local-only (loopback/UDS)");
  }
  return prefetch_serving_target_(context, request, response);
}

// The whole call on one request: target validation, planning and its checks, then the single
// target or the set's fan-out (each member again through here, as a single target).
grpc::Status OwnedBindingService::prefetch_serving_target_(
    RpcContext& context, const v2::PrefetchServingBindingRequest& request,
    v2::PrefetchServingBindingResponse& response) {
  // Runs before planning, so the planner and the fan-out below can rely on one well-formed target
  // or a non-empty set.
  absl::Status valid = validate_prefetch_target(request);
  if (!valid.ok()) return to_grpc_status(valid);
  absl::StatusOr<cr::ControllerRealizationPlan> plan = cr::plan_prefetch_serving_binding(request);
  if (!plan.ok()) return to_grpc_status(plan.status());
  cr::annotate_span(context, *plan);
  const bool set = request.has_serving_binding_set_target();
  // The checks form a chain in which each runs only if the one before passed, so the status
  // returned is that of the first refusal. The expected export kind differs between a set and a
  // single target.
  absl::Status admitted = cr::require_export_kind(
      *plan, set ? "binding_reservation_set" : "binding_reservation", "PrefetchServingBinding");
  if (admitted.ok()) {
    admitted = cr::require_resource_authority(*plan, "BindingRegistry", "PrefetchServingBinding");
  }
  if (admitted.ok()) {
    admitted =
        cr::require_resource_authority(*plan, "SessionLifecycleManager", "PrefetchServingBinding");
  }
  if (!admitted.ok()) return to_grpc_status(admitted);
  // The recursion ends here: the requests built below carry a single target, so a set goes exactly
  // one level deep.
  if (!set) return prefetch_serving_member_(context, request, response);

  // The set: every member in order, whatever happened to the ones before.
  const op::ServingBindingSetTarget& target = request.serving_binding_set_target();
  op::PrefetchServingBindingSetResult result;
  result.set_runtime(target.runtime());
  *result.mutable_topology() = target.topology();
  result.set_group_id(target.group_id());
  result.set_readiness(op::SERVING_BINDING_READINESS_LOCAL_READY);
  // This view points into the request's own string, so it may be used only while the request
  // lives, which covers this whole call.
  const std::optional<std::string_view> requested_id =
      request.has_operation_id() ? std::optional<std::string_view>(request.operation_id())
                                 : std::nullopt;
  for (const op::ServingBindingTarget& member : target.members()) {
    // A fresh request for each member keeps the fields of one from leaking into the next. A field
    // added to the set request reaches the members only if it is copied here.
    v2::PrefetchServingBindingRequest one;
    *one.mutable_source_selection() = request.source_selection();
    *one.mutable_source() = request.source();
    one.set_requested_readiness(request.requested_readiness());
    *one.mutable_retention_policy() = request.retention_policy();
    *one.mutable_serving_binding_target() = member;
    // An empty operation id is treated as absent. Otherwise the member's id is formed from the
    // set's id and the member id, so members do not all run under one operation.
    std::optional<std::string> member_id = rules::serving_binding_set_member_operation_id(
        request.operation_id().empty() ? std::nullopt : requested_id, member.member().member_id());
    if (member_id.has_value()) one.set_operation_id(*member_id);
    if (request.has_group_realization()) {
      *one.mutable_group_realization() = request.group_realization();
      // The copied group names one part for the whole set; each member must replace it with its
      // own id, or all of them would stage as the same part.
      one.mutable_group_realization()->mutable_group()->set_part_id(member.member().member_id());
    }
    v2::PrefetchServingBindingResponse out;
    // The status is recorded, not returned, so one member's failure does not keep the later ones
    // from being tried.
    grpc::Status status = prefetch_serving_target_(context, one, out);
    // The cast works because gRPC and Abseil number the canonical codes alike: 9 is
    // FAILED_PRECONDITION in both.
    rules::record_serving_set_member(
        member,
        absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message()),
        out.status(), &result);
  }
  // When this returns true, the members that did succeed are retired as well. Their daemon leases
  // were already given back when they were served, so only the bindings remain to be removed.
  if (rules::finish_serving_set_result(&result)) {
    for (const op::PrefetchServingBindingResult& done : result.members()) {
      absl::Status retired =
          dep_.bindings->retire(done.binding_value_ref().binding_id(), "partitioned_set_failure");
      // A failed retire is logged and the loop goes on, so one stubborn sibling does not keep the
      // others in memory.
      if (!retired.ok()) {
        LOG(WARNING) << "failed to retire partitioned serving sibling binding_id="
                     << done.binding_value_ref().binding_id() << ": " << retired;
      }
    }
  }
  // One failure is enough: with four members of which three were served, the operation is reported
  // as failed.
  const bool failed = !result.member_failures().empty();
  op::OperationRef* ref = response.mutable_operation_ref();
  ref->set_operation_id(rules::prefetch_serving_binding_set_operation_id(requested_id));
  ref->set_kind("prefetch_serving_binding_set");
  ref->set_target_artifact_id(request.source_selection().artifact_id());
  ref->set_authority_scope_kind("daemon_retained_binding_set");
  ref->set_authority_scope_id(target.group_id());
  ref->set_attachment_kind("serving_binding_value_set");
  ref->set_recovery_class("daemon_retained_local");
  op::OperationStatus* status = response.mutable_status();
  status->set_state(failed ? op::OPERATION_STATE_FAILED : op::OPERATION_STATE_SUCCESS);
  status->set_message(failed ? "serving binding set materialization failed"
                             : "serving binding set is local-ready");
  status->set_progress(1.0);
  status->mutable_result()->PackFrom(result);
  // The call itself succeeds even when the set failed. Clients must read the operation's state and
  // the member failures in the packed result, not just the gRPC status.
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::prefetch_serving_member_(
    RpcContext& context, const v2::PrefetchServingBindingRequest& request,
    v2::PrefetchServingBindingResponse& response) {
  grpc::ServerContext* call = context.server_context();
  absl::StatusOr<v2::TargetLayout> layout = admit_serving_member(request);
  if (!layout.ok()) return to_grpc_status(layout.status());
  v2::CreateOwnedBindingResponse created;
  // The response goes into a local message, because its lease token, staged value and ids are
  // needed later for the retention and for a cleanup.
  grpc::Status made =
      create_owned_binding(context, serving_member_create_request(request, *layout), created);
  if (!made.ok()) return made;
  // Captures created by reference and reads it when called, so it is useful only once the create
  // has filled it in.
  auto cleanup = [&](std::string_view reason) {
    cleanup_serving_prefetch(*dep_.bindings, dep_.handle_leases, created, reason);
  };
  auto cancelled = [&] {
    cleanup("prefetch_serving_caller_cancelled");
    return fail(grpc::StatusCode::CANCELLED, "PrefetchServingBinding request was cancelled");
  };
  // The create may have taken long, so the caller may have gone in the meantime. Checking here
  // avoids retaining a binding for a request that nobody waits for.
  if (call != nullptr && call->IsCancelled()) return cancelled();
  absl::StatusOr<BindingRegistry::RecordHandle> found = dep_.bindings->find(created.binding_id());
  if (!found.ok()) {
    cleanup("prefetch_serving_missing_record");
    return to_grpc_status(found.status());
  }
  // A reference into created, which must stay unchanged from here on. The staged value goes first,
  // since that is the one a runtime acquires before the group publishes.
  const v2::BindingValue& value =
      created.created_staged_value() ? created.staged_value() : created.current_value();
  if (value.binding_value_id().empty()) {
    cleanup("prefetch_serving_empty_value");
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "serving prefetch produced no binding value");
  }

  // Uses the same parsed layout the binding was created with, so the reserved bytes describe what
  // was asked of the create.
  const ServingReservation reservation =
      serving_reservation(request, dep_.serving_prefetch, *layout,
                          created.binding_id(), value.binding_value_id());
  const std::optional<op::PrefetchServingBindingResult> result = retain_serving_binding(
      **found, request, created, value, reservation, {dep_.daemon_id, dep_.daemon_session_id});
  // The only way to get nullopt is a staged value that has left the record between the create and
  // the lock.
  if (!result.has_value()) {
    cleanup("prefetch_serving_missing_staged");
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "staged serving binding value missing from registry");
  }
  // Second look, after the record was retained and before the lease is given back. From here on a
  // cancellation is no longer noticed, and the binding waits for its reservation to expire.
  if (call != nullptr && call->IsCancelled()) return cancelled();
  // The create's own lease (the daemon's pid): the retained binding lives on without it.
  const std::string& bootstrap = created.mem_handle().lease_token();
  if (dep_.handle_leases != nullptr && !bootstrap.empty()) {
    absl::Status released = dep_.handle_leases->release(bootstrap);
    if (!released.ok()) return to_grpc_status(released);
  }
  // The response is written only at the end, so the error returns above leave it untouched.
  answer_served_member(request, created.binding_id(), *result, response);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

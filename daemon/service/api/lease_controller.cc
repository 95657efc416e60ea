/*
 * Turns placement lease and retention handle calls into steps on shared daemon objects and maps
 * their errors to gRPC statuses. Creating a lease checks the request, names the caller to charge,
 * makes the lease, then adds a token, a revoking finalizer and a lifecycle capability, undoing the
 * lease if a later step fails. Renew and release first resolve the token to a lease id, then touch
 * lease, token and capability in that order. The lease id ties the three together, and whether
 * keys are configured decides the form of new tokens. Retention calls pass one gate and go
 * straight to the registry.
 */
#include "daemon/service/api/lease_controller.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/sessions/placement_lease_token_table.h"
#include "daemon/state/sessions/retention_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "grpcpp/server_context.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using marrowgate::common::v1::CAPABILITY_AUDIENCE_PLACEMENT_LEASE;

// Create registers the capability under this id, and renew and release find it again by building
// the same text, so all three must go through here. Lease 7 gives "placement:7".
std::string capability_id_of(uint64_t lease_id) { return absl::StrCat("placement:", lease_id); }

grpc::Status invalid(const char* message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

// Only builds the answer; the caller compares with a strict "greater than", so an id of exactly
// 1024 bytes is taken and one of 1025 is refused.
grpc::Status too_long(const char* field) {
  return grpc::Status(
      grpc::StatusCode::INVALID_ARGUMENT,
      absl::StrCat(field, " is longer than ", LeaseController::kMaxIdBytes, " bytes"));
}

void set_timestamp(absl::Time at, google::protobuf::Timestamp* out) {
  // One nanosecond count is split in two: 1700000000.25 s is 1700000000250000000 ns, giving
  // seconds 1700000000 and nanos 250000000. The remainder stays below a billion, so the cast to 32
  // bits loses nothing.
  const int64_t nanos = absl::ToUnixNanos(at);
  out->set_seconds(nanos / 1000000000);
  out->set_nanos(static_cast<int32_t>(nanos % 1000000000));
}

// The retention calls answer every refusal the client must act on as FAILED_PRECONDITION.
grpc::Status retention_failure(const absl::Status& status) {
  // Four codes fold into one, so the client can tell these refusals apart only by the message,
  // which is passed on unchanged. Other codes keep the general mapping.
  switch (status.code()) {
    case absl::StatusCode::kInvalidArgument:
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kNotFound:
    case absl::StatusCode::kPermissionDenied:
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(status.message()));
    default:
      return to_grpc_status(status);
  }
}

void fill_handle(const RetentionRegistry::HandleInfo& info, v2::RetentionHandle* handle) {
  handle->set_handle_id(info.handle_id);
  handle->set_expires_at_ms(info.expires_at_ms);
  handle->set_capability_token(info.capability_token);
  handle->set_charged_bytes(info.charged_bytes);
  if (!info.diagnostics.empty()) handle->set_diagnostics(info.diagnostics);
}

}  // namespace

// The null test must come first because the keys are dereferenced after it. A null pointer and a
// key set reported as not configured mean the same to callers: new leases get local tokens.
bool LeaseController::keys_configured_() const {
  return keys_ != nullptr && capability_token::keys_configured(*keys_);
}

// Needs configured keys, since keys_ is dereferenced unchecked: create calls this only when
// keys_configured_() held, renew only for a token that was itself verified with the keys. The
// signed scope carries nothing but the lease id, so such a token needs no table entry to be
// resolved later.
absl::StatusOr<std::string> LeaseController::issue_token_(uint64_t lease_id,
                                                          int64_t expires_at_ms) const {
  marrowgate::common::v1::PlacementLeaseScope scope;
  scope.set_lease_id(lease_id);
  MG_ASSIGN_OR_RETURN(std::string scope_bytes, capability_token::serialize_deterministic(scope));
  return capability_token::issue(*keys_, daemon_id_, CAPABILITY_AUDIENCE_PLACEMENT_LEASE,
                                 static_cast<uint64_t>(expires_at_ms), scope_bytes);
}

grpc::Status LeaseController::create_placement_lease(RpcContext& context,
                                                     const v2::CreatePlacementLeaseRequest& request,
                                                     v2::CreatePlacementLeaseResponse& response) const {
  return create_placement_lease_(context, request, response, nullptr);
}

grpc::Status LeaseController::create_placement_lease(RpcContext& context,
                                                     const v2::CreatePlacementLeaseRequest& request,
                                                     v2::CreatePlacementLeaseResponse& response,
                                                     const ShareOwner& caller) const {
  // The pointer is used only during the call and the owner is copied, so `caller` need not outlive
  // it.
  return create_placement_lease_(context, request, response, &caller);
}

grpc::Status LeaseController::create_placement_lease_(
    RpcContext& context, const v2::CreatePlacementLeaseRequest& request,
    v2::CreatePlacementLeaseResponse& response, const ShareOwner* caller) const {
  if (request.artifact_id().empty()) return invalid("artifact_id is required");
  // Every lease keeps its ids (in its record, its replica key's counts and its capability),
  // for an artifact the daemon does not know too: unbounded, a few calls would hold gigabytes.
  if (request.artifact_id().size() > kMaxIdBytes) return too_long("artifact_id");
  // An empty view_id passes, as it means the lease names the artifact without a view.
  if (request.view_id().size() > kMaxIdBytes) return too_long("view_id");
  // Without a store the count is 0 and even device 0 is refused. With two GPUs, 0 and 1 pass while
  // -1 and 2 do not. The check has to precede the GPU registry lookup below, which takes the index
  // as given.
  const int device_count = store_ != nullptr ? store_->gpu_count() : 0;
  if (request.device_id() < 0 || request.device_id() >= device_count) {
    return invalid("invalid device_id");
  }
  store::loading::ReplicaKey key;
  key.artifact_id = request.artifact_id();
  // An empty view_id leaves the key's view unset instead of storing an empty string, so the key
  // says "no view".
  if (!request.view_id().empty()) key.view_id = request.view_id();
  key.device = store::replica::GpuUuidRegistry::instance().gpu_location(request.device_id());
  // A missing ttl_ms and an explicit 0 both become zero, which the lease manager receives as "no
  // deadline".
  const absl::Duration ttl =
      request.has_ttl_ms() ? absl::Milliseconds(request.ttl_ms()) : absl::ZeroDuration();
  // Tokens and capabilities need an end even when the lease has no deadline: ttl_ms 1000 gives one
  // second for both durations, while no TTL gives 2592000 s, or 30 days, here and leaves `ttl` at
  // zero.
  const absl::Duration effective_ttl = ttl > absl::ZeroDuration() ? ttl : absl::Seconds(2592000);

  // A caller passed in is taken as it stands and the peer is not looked at. Otherwise the peer is
  // identified only after the request checks, so a malformed request does not use up the user's
  // allowance of caller checks.
  absl::StatusOr<ShareOwner> identified =
      caller != nullptr
          ? *caller
          : materialization_target_storage::identify_caller(context.server_context()->peer());
  if (!identified.ok()) return to_grpc_status(identified.status());
  const ShareOwner charged = *std::move(identified);
  // The token expires at `expires_at`; a lease without a TTL ends then too.
  const absl::Time expires_at = clock_() + effective_ttl;
  // The lease comes first because the token, the finalizer and the capability all carry its id.
  // Once it exists, a failure must leave through `fail`, or the lease would stay behind, charged
  // to a caller that never got its token.
  auto lease = leases_->create_charged_placement_lease(key, ttl, expires_at, charged);
  if (!lease.ok()) return to_grpc_status(lease.status());
  const uint64_t lease_id = *lease;
  const std::string capability_id = capability_id_of(lease_id);
  const bool with_keys = keys_configured_();

  std::string token;
  // Rollback gives back the lease only: a minted local token stays in the table until it expires
  // or is erased (it then names a lease that no longer exists).
  auto fail = [&](const absl::Status& status) {
    leases_->release_lease(lease_id);
    return to_grpc_status(status);
  };
  {
    // The signed token is given the absolute end in milliseconds, the local table the plain `ttl`,
    // zero included. Only the local token takes a table entry, charged to the same owner as the
    // lease.
    auto minted = with_keys ? issue_token_(lease_id, absl::ToUnixMillis(expires_at))
                            : tokens_->mint(lease_id, ttl, charged);
    if (!minted.ok()) return fail(minted.status());
    token = *std::move(minted);
  }
  // The finalizer runs long after this call has returned, so it holds the kernel pointer and the
  // id by value and nothing from this frame. It is attached before the capability is registered:
  // in the other order, a lease ending in between would leave a capability that nobody revokes.
  const absl::Status finalizer = leases_->add_finalizer(
      lease_id, [kernel = kernel_, capability_id] { return kernel->revoke_capability(capability_id); });
  if (!finalizer.ok()) return fail(finalizer);

  const absl::Time now = clock_();
  LifecycleKernel::CapabilityRecord record;
  // An absent view leaves an empty field between two bars, so the later fields keep their places.
  // Leases on the same replica share this text, and the generation, set to the lease id, tells
  // them apart.
  const std::string subject_id = absl::StrCat(
      "placement:", key.artifact_id, "|", key.view_id.value_or(""), "|",
      static_cast<int>(key.device.kind), "|", key.device.device_id, "|", key.replica);
  record.subject.subject_id = subject_id;
  record.subject.generation = lease_id;
  record.subject.kind = 3;
  record.subject.issued_at = now;
  record.subject.last_used_at = now;
  record.subject.artifact_id = request.artifact_id();
  record.subject.label = subject_id;
  record.subject.flags = 1;
  record.address.route_principal_kind = routed_authority::RoutePrincipalKind::kIssuerDaemon;
  record.address.route_principal_id = daemon_id_;
  record.address.family = routed_authority::RouteFamily::kPlacement;
  record.address.binding_space = routed_authority::BindingSpace::kPlacementLease;
  record.address.subject_generation = lease_id;
  record.capability_id = capability_id;
  record.lease_id = lease_id;
  // Counted from `now`, read after the lease was made, so the capability ends slightly later than
  // the `expires_at` given to the token.
  record.capability_expires_at = now + effective_ttl;
  record.constraints.artifact_id = request.artifact_id();
  // A signed token can be traced to its lease by the id inside it, so the record is bound to the
  // lease id, such as "7". A local token says nothing by itself, so the token text becomes both
  // binding key and binding id, and renew must present that same text.
  if (with_keys) {
    record.address.binding_key_kind = routed_authority::BindingKeyKind::kLeaseId;
    record.address.binding_key = absl::StrCat(lease_id);
    record.front_door_kind = routed_authority::FrontDoorKind::kPlacementLeaseEnvelope;
    record.binding_mode = routed_authority::BindingMode::kAddressDerived;
    record.attributes.binding_mode_explicit = false;
  } else {
    record.address.binding_key_kind = routed_authority::BindingKeyKind::kOpaqueLocalToken;
    record.address.binding_key = token;
    record.address.binding_id = token;
    record.front_door_kind = routed_authority::FrontDoorKind::kPlacementLeaseLocalToken;
    record.binding_mode = routed_authority::BindingMode::kBindingRecord;
    record.constraints.local_only = true;
    // Only a local token has a credential expiry in the record; renew moves it together with the
    // capability's expiry under the same condition.
    record.credential_expires_at = record.capability_expires_at;
    record.binding_id = token;
    record.attributes.binding_mode_explicit = true;
  }
  const auto registered = kernel_->register_capability(record);
  if (!registered.ok()) return fail(registered.status());

  // The response is filled only after the last step that can fail, so a refused create hands out
  // no lease id or token.
  response.set_lease_id(lease_id);
  response.set_lease_token(token);
  // A missing expires_at is how the client learns that the lease has no deadline of its own.
  if (ttl > absl::ZeroDuration()) set_timestamp(clock_() + ttl, response.mutable_expires_at());
  context.mark_ok();
  return grpc::Status::OK;
}

absl::StatusOr<LeaseController::ResolvedPlacementLease>
LeaseController::resolve_placement_lease_token(std::string_view token, bool enforce_expiry) const {
  // Both the keys and the token's shape decide the path. With keys configured, a token that is not
  // well formed still goes to the local table, but a well-formed one that fails verification is
  // refused without trying the table.
  if (keys_configured_() && capability_token::is_well_formed(token)) {
    // Besides the signature this checks the audience and the daemon id. `enforce_expiry` matters
    // only on this path: the table lookup takes no such flag and refuses an expired local token
    // for release as well.
    MG_ASSIGN_OR_RETURN(auto envelope,
                        capability_token::verify(*keys_, token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE,
                                                 enforce_expiry, daemon_id_, clock_()));
    marrowgate::common::v1::PlacementLeaseScope scope;
    if (!scope.ParseFromString(envelope.scope())) {
      return absl::InvalidArgumentError("invalid placement lease scope");
    }
    // A valid signature does not prove that a lease is named: a retention handle's scope parses
    // here too and leaves lease_id at its default of 0. Zero therefore means "none".
    if (scope.lease_id() == 0) {
      return absl::InvalidArgumentError("placement lease scope missing lease_id");
    }
    // The lease may already have ended; resolving does not check that, and callers learn it from
    // the lease manager.
    return ResolvedPlacementLease{scope.lease_id(), true};
  }
  MG_ASSIGN_OR_RETURN(uint64_t lease_id, tokens_->lookup(token));
  return ResolvedPlacementLease{lease_id, false};
}

grpc::Status LeaseController::renew_placement_lease(RpcContext& context,
                                                    const v2::RenewPlacementLeaseRequest& request,
                                                    v2::RenewPlacementLeaseResponse& response) const {
  if (request.lease_token().empty()) return invalid("lease_token is required");
  // Unlike create, renew has no default length, so 0 is refused and not read as "no deadline".
  if (request.ttl_ms() == 0) return invalid("ttl_ms is required");
  auto resolved = resolve_placement_lease_token(request.lease_token(), true);
  if (!resolved.ok()) return to_grpc_status(resolved.status());
  const absl::Duration ttl = absl::Milliseconds(request.ttl_ms());
  // A lease without a TTL follows its tokens: a local token is renewed in place, so the lease
  // ends with it; a new capability token leaves the earlier ones valid until their own expiry.
  const absl::Time token_expires_at = clock_() + ttl;
  // Take a lease without a TTL renewed with ttl_ms 1000: with a local token it now ends after one
  // second, with a signed one it lives on until the first token's 30 days are over. Renewing the
  // lease before the tokens means an ended lease is refused here and no new token is issued for
  // it.
  const absl::Status renewed = leases_->renew_placement_lease(
      resolved->lease_id, ttl, token_expires_at, !resolved->from_capability_token);
  if (!renewed.ok()) return to_grpc_status(renewed);
  if (resolved->from_capability_token) {
    // Uses the same instant that the lease manager was given, so the new token and the lease agree
    // on when it ends.
    auto token = issue_token_(resolved->lease_id, absl::ToUnixMillis(token_expires_at));
    if (!token.ok()) return to_grpc_status(token.status());
    response.set_lease_token(*token);
  } else {
    // The table moves the expiry of the existing entry, so the client gets back the token it sent.
    const absl::Status kept = tokens_->renew(request.lease_token(), ttl);
    if (!kept.ok()) return to_grpc_status(kept);
    response.set_lease_token(request.lease_token());
  }
  response.set_lease_id(resolved->lease_id);
  set_timestamp(clock_() + ttl, response.mutable_expires_at());
  LifecycleKernel::RenewRequest renew;
  renew.capability_id = capability_id_of(resolved->lease_id);
  renew.capability_expires_at = clock_() + ttl;
  // Mirrors create: only a local token was recorded with a credential expiry and a binding id, so
  // only then are they sent.
  if (!resolved->from_capability_token) {
    renew.credential_expires_at = clock_() + ttl;
    renew.binding_id = request.lease_token();
  }
  const auto capability = kernel_->renew_capability(renew);
  if (!capability.ok()) return to_grpc_status(capability.status());
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status LeaseController::release_placement_lease(
    RpcContext& context, const v2::ReleasePlacementLeaseRequest& request,
    v2::ReleasePlacementLeaseResponse& response) const {
  if (request.lease_token().empty()) return invalid("lease_token is required");
  // Expiry is not enforced for signed tokens, so a client that comes late can still give its lease
  // back.
  auto resolved = resolve_placement_lease_token(request.lease_token(), false);
  if (!resolved.ok()) return to_grpc_status(resolved.status());
  // False when the lease had already ended; the call goes on all the same, because a repeated
  // release with a signed token is answered OK with `released` false.
  const bool ended = leases_->try_release_lease(resolved->lease_id);
  // The lease's finalizer may have revoked this capability a moment ago, so revoking has to accept
  // an id that is already gone.
  const absl::Status revoked = kernel_->revoke_capability(capability_id_of(resolved->lease_id));
  // Returning here skips the erase below, so a local token stays in the table and the client can
  // try the release again with it.
  if (!revoked.ok()) return to_grpc_status(revoked);
  // A signed token names its lease until it expires, also once the lease has ended: whether this
  // call ended it is the answer. A local token goes with the release, so it answers whether it
  // was still held.
  response.set_released(resolved->from_capability_token ? ended
                                                        : tokens_->erase(request.lease_token()));
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status LeaseController::retention_gate_() const {
  // Shutdown is tested first, so a closing daemon answers UNAVAILABLE even when retention is
  // disabled. A null flag counts as running.
  if (shutting_down_ != nullptr && shutting_down_->load()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  // The three retention calls use retention_ without a check of their own, so each must pass this
  // gate first.
  if (retention_ == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "retention handles are disabled");
  }
  return grpc::Status::OK;
}

grpc::Status LeaseController::acquire_retention_handle(
    RpcContext& context, const v2::AcquireRetentionHandleRequest& request,
    v2::AcquireRetentionHandleResponse& response) const {
  if (grpc::Status gate = retention_gate_(); !gate.ok()) return gate;
  // A null policy tells the registry that the client sent none, which differs from a policy with
  // default values.
  auto info = retention_->acquire(request.selection(),
                                  request.has_policy() ? &request.policy() : nullptr,
                                  request.ttl_ms());
  if (!info.ok()) return retention_failure(info.status());
  fill_handle(*info, response.mutable_handle());
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status LeaseController::renew_retention_handle(
    RpcContext& context, const v2::RenewRetentionHandleRequest& request,
    v2::RenewRetentionHandleResponse& response) const {
  if (grpc::Status gate = retention_gate_(); !gate.ok()) return gate;
  // The extension goes to the registry unchecked; it refuses 0 as an invalid argument, which the
  // client sees as FAILED_PRECONDITION.
  auto info = retention_->renew(request.handle_token(), request.extend_ttl_ms());
  if (!info.ok()) return retention_failure(info.status());
  fill_handle(*info, response.mutable_handle());
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status LeaseController::release_retention_handle(
    RpcContext& context, const v2::ReleaseRetentionHandleRequest& request,
    v2::ReleaseRetentionHandleResponse& response) const {
  if (grpc::Status gate = retention_gate_(); !gate.ok()) return gate;
  auto released = retention_->release(request.handle_token());
  if (!released.ok()) return retention_failure(released.status());
  // The registry's answer is passed on as it is: a `released` of false is still a successful call,
  // unlike the refusals mapped above.
  response.set_released(*released);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

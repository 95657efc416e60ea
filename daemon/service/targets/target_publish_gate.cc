// The publish workflow gate: the routed-authority path "gate_continue_then_adopt", answered by
// this daemon in two roles. Stage "workflow_gate" (this daemon as workflow owner) checks the token
// and the publication's state, then attaches the caller to a running publish, replays a finished
// one, or admits and continues to stage "issuer_validate" with a claim "publish_workflow_gate" =
// "admit". Stage "issuer_validate" (this daemon as issuer) checks the same token, requires that
// claim and checks the state again.
//
// The claim carries an authenticator: HMAC-SHA256 under a key of this run over the claim's fields
// and the digest of the token it admitted. Both stages run on this daemon and peers only relay
// the claim, so no peer can mint an admission, move one to another token or keep one past its
// expiry. Unauthenticated, the claim is caller input: anyone could present "admit" straight to
// the issuer stage and skip the owner's look for a publish already running or ended.

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/targets/target_publish_service.h"
#include "daemon/service/targets/target_publish_service_internal.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/rules/routed_paths.h"
#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::daemon {

namespace ra = routed_authority;
namespace op = ::marrowgate::operation::v1;
using target_publication::Currentness;

namespace {

// Links the two stages: the workflow stage puts an authenticator on the claims of this kind, and
// the issuer stage looks for a claim of this kind. A claim spelled differently would leave without
// an authenticator and be refused as missing.
constexpr char kPublishGateClaim[] = "publish_workflow_gate";

// Leaves the fencing context unset; make_publication_attachment_ref adds it afterwards when the
// owner has one.
v2::AuthorityRef authority(v2::RoutedAuthorityKind kind, const std::string& id) {
  v2::AuthorityRef ref;
  ref.set_authority_kind(kind);
  ref.set_authority_id(id);
  return ref;
}

// Keeps whole nanoseconds, which same_credential needs because it compares expiries for exact
// equality. An unset timestamp reads as the Unix epoch, so presence has to be tested separately.
absl::Time time_of(const google::protobuf::Timestamp& ts) {
  return absl::FromUnixSeconds(ts.seconds()) + absl::Nanoseconds(ts.nanos());
}

// The fields a gate claim's authenticator covers, framed, with the admitted token's digest.
std::string claim_authenticated_text(const v2::ForwardedClaim& claim, std::string_view token) {
  // The digest ties the claim to one token: the same fields presented with another token give
  // another text, and so another authenticator.
  const std::vector<uint8_t> digest = common::sha256(token.data(), token.size());
  std::string text;
  // Both stages build this text, so the fields and their order are a format: a change makes claims
  // already handed out fail. The authenticator is left out because it is computed from this text.
  // An expiry of 1700000000 s and 5 ns becomes "1700000000.5"; that is not a decimal number, but
  // the dot keeps the two parts apart.
  for (const std::string& field :
       {std::string("marrowgate.publish_workflow_gate.claim.v1"), claim.claim_kind(),
        claim.claim_payload(), absl::StrCat(claim.minted_by_authority_ref().authority_kind()),
        claim.minted_by_authority_ref().authority_id(),
        absl::StrCat(claim.audience_authority_ref().authority_kind()),
        claim.audience_authority_ref().authority_id(), claim.bound_root_request_id(),
        claim.bound_path_family(), claim.bound_edge(),
        absl::StrCat(claim.claim_expires_at().seconds(), ".", claim.claim_expires_at().nanos()),
        std::string(digest.begin(), digest.end())}) {
    // Framing keeps the boundaries between fields, so "ab" then "c" cannot produce the same text
    // as "a" then "bc".
    controller_realization::append_framed(text, field);
  }
  return text;
}

// Minting and checking both come through here, so two tags agree only when the key, the covered
// fields and the token agree. An error is passed on by both callers: the workflow stage then sends
// no continuation and the issuer stage admits nothing.
absl::StatusOr<std::string> claim_authenticator(const std::string& key,
                                                const v2::ForwardedClaim& claim,
                                                std::string_view token) {
  // A key anyone could compute would let a peer mint its own admissions.
  if (key.empty()) {
    return absl::FailedPreconditionError("publish workflow gate claims cannot be authenticated");
  }
  return capability_token::hmac_sha256(key, claim_authenticated_text(claim, token));
}

// The request's credential (as admission read it) against the one refreshed from the record.
bool same_credential(const v2::PortableParsedCredential& wire,
                     const ra::PortableParsedCredential& native) {
  // The wire form spells its kinds as text and the native form as enums, so each side is tested
  // against its own fixed value instead of being converted. Supporting another kind means changing
  // both halves of the expression. A wire credential without an expiry is a mismatch, not an
  // expiry at the epoch.
  const v2::PortableBindingAddress& a = wire.address();
  const v2::PortableConstraintClaims& c = wire.portable_constraint_claims();
  const ra::PortableConstraintClaims& n = native.portable_constraint_claims;
  // Publication credentials are always issuer-daemon, publish, publication, publication_id,
  // address-derived credentials of a binding current value publication token.
  return native.address.route_principal_kind == ra::RoutePrincipalKind::kIssuerDaemon &&
         native.address.family == ra::RouteFamily::kPublish &&
         native.address.binding_space == ra::BindingSpace::kPublication &&
         native.address.binding_key_kind == ra::BindingKeyKind::kPublicationId &&
         !native.address.fencing_context.has_value() && !native.address.binding_id.has_value() &&
         native.front_door_kind == ra::FrontDoorKind::kBindingCurrentValuePublicationToken &&
         native.binding_mode == ra::BindingMode::kAddressDerived &&
         a.route_principal_kind() == "issuer_daemon" &&
         a.route_principal_id() == native.address.route_principal_id &&
         a.family() == "publish" && a.binding_space() == "publication" &&
         a.binding_key_kind() == "publication_id" &&
         a.binding_key() == native.address.binding_key &&
         a.subject_generation() == native.address.subject_generation && !a.has_binding_id() &&
         wire.front_door_kind() == "binding_current_value_publication_token" &&
         wire.binding_mode() == "address_derived" && wire.has_credential_expires_at() &&
         time_of(wire.credential_expires_at()) == native.credential_expires_at &&
         c.artifact_id() == n.artifact_id && c.digest_alg() == n.digest_alg &&
         c.digest_hex() == n.digest_hex && c.direction() == n.direction &&
         c.operation_id() == n.operation_id && c.holder_scope() == n.holder_scope &&
         c.local_only() == n.local_only;
}

// Runs last on each reply, once the answering authority, attachment and authenticators are in
// place, so a badly shaped reply turns into an error status instead of being sent.
absl::Status checked(v2::OwnerStageReply& reply) {
  return wire::check_owner_stage_reply_shape(reply);
}

}  // namespace

namespace target_publication {

// The operation id is derived from the publication id alone, so repeated calls for one publication
// name the same operation; this is how the gate finds a publish that is already running or ended.
// Defaults are filled in on a copy, which leaves the caller's record unchanged and makes the owner
// safe to dereference below.
op::OperationRef make_publish_operation_ref(const Record& record) {
  Record r = record;
  ensure_publication_defaults(r);
  op::OperationRef ref;
  ref.set_operation_id(rules::publish_target_operation_id(r.publication_id));
  ref.set_kind("publish_target_replica");
  ref.set_target_artifact_id(r.selection.artifact_id());
  ref.set_authority_scope_kind("workflow_owner");
  ref.set_authority_scope_id(r.publication_id);
  ref.set_attachment_kind("target_publication");
  ref.set_recovery_class("ephemeral_process_local");
  if (r.owner->fencing.has_value()) {
    const ra::RoutedFencingContext& f = *r.owner->fencing;
    // This is readable text, not a hash, and it uses the native kind number. Native kind 1,
    // principal "p" and epoch 4 give "1:p:4", while the attachment reference carries the same kind
    // as 2.
    ref.set_fencing_digest(absl::StrCat(static_cast<int>(f.principal_kind), ":", f.principal_id,
                                        ":", f.epoch));
  }
  return ref;
}

// The authority here is the publication's lifecycle owner, not this daemon's identity. With the
// default owner, the authority id and the attachment id are both the publication id.
v2::AuthorityAttachmentRef make_publication_attachment_ref(const Record& record) {
  Record r = record;
  ensure_publication_defaults(r);
  v2::AuthorityAttachmentRef ref;
  *ref.mutable_authority_ref() = authority(v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER, r.owner->owner_id);
  ref.set_attachment_kind("target_publication");
  ref.set_attachment_id(r.publication_id);
  if (r.owner->fencing.has_value()) {
    // One fencing value is built and copied to both the authority and the attachment, so the two
    // cannot disagree. An owner without fencing leaves both unset.
    v2::RoutedFencingContext fencing;
    // The wire kinds are the native ones plus one (0 is unspecified).
    fencing.set_principal_kind(static_cast<v2::RoutedFencingPrincipalKind>(
        static_cast<int>(r.owner->fencing->principal_kind) + 1));
    fencing.set_principal_id(r.owner->fencing->principal_id);
    fencing.set_epoch(r.owner->fencing->epoch);
    *ref.mutable_authority_ref()->mutable_fencing_context() = fencing;
    *ref.mutable_fencing_context() = fencing;
  }
  return ref;
}

// Turns the end of an unsuccessful operation into an error status, and never returns OK. A
// recorded error takes precedence over the state: a cancelled operation that carries an error
// reports that error's code, and Cancelled is used only when there is none.
absl::Status operation_status_to_status(const op::OperationStatus& status) {
  if (!status.has_error()) {
    return status.state() == op::OPERATION_STATE_CANCELLED
               ? absl::CancelledError(status.message())
               : absl::UnknownError(status.message());
  }
  const std::string& text = status.error().status_code();
  const std::string lower = absl::AsciiStrToLower(text);
  // Accepts a code name written wholly in lower case or wholly in upper case: "not_found" and
  // "NOT_FOUND" are both looked up as "not_found". A mixed form such as "Not_Found" is not looked
  // up and ends as Unknown.
  const bool one_case = text == lower || text == absl::AsciiStrToUpper(text);
  std::optional<absl::StatusCode> code =
      one_case ? wire::status_code_from_snake_name(lower) : std::nullopt;
  // An OK code inside an error must not pass through: absl::Status drops the message of an OK
  // status, and the failed operation would be replayed as a success.
  if (!code.has_value() || *code == absl::StatusCode::kOk) code = absl::StatusCode::kUnknown;
  return absl::Status(*code, status.error().message());
}

}  // namespace target_publication

// There are three kinds of result. An empty optional means the path or stage is not handled here,
// an error status means the request itself was refused, and a reply carries the outcome, which may
// also be a refusal based on the publication's state.
absl::StatusOr<std::optional<v2::OwnerStageReply>> TargetPublishService::route_authority_stage(
    const v2::RoutedAuthorityRequest& request, absl::Time now) {
  const bool gate = request.stage_ref() == wire::kStageWorkflowGate;
  if (request.path_family() != wire::kPathGateContinueThenAdopt ||
      (!gate && request.stage_ref() != wire::kStageIssuerValidate)) {
    return std::optional<v2::OwnerStageReply>();
  }
  const Dep& dep = shared_->dep;
  const std::string self = shared_->kernel_identity();
  // Both roles have the same id and differ only in authority kind. The claim check relies on that
  // difference to tell the minting side from the audience.
  const v2::AuthorityRef workflow = authority(v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER, self);
  const v2::AuthorityRef issuer = authority(v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON, self);

  MG_ASSIGN_OR_RETURN(const std::string token,
                      wire::target_publication_stage_evidence(request, self));
  if (!request.forwardable_evidence().has_raw_credential_bytes()) {
    return absl::FailedPreconditionError(
        "target_publication workflow route currently supports only raw_credential issuer "
        "evidence; canonical projection is not supported");
  }
  MG_ASSIGN_OR_RETURN(
      const VerifiedPublicationToken verified,
      target_publication::verify_publication_token(dep.capability_keys, token, now, self, {}));
  // The claim is checked after the token, whose digest it is bound to, and before the registry is
  // read, so a caller without a valid claim gets an error and learns nothing about the
  // publication's state.
  if (!gate) {
    MG_RETURN_IF_ERROR(check_gate_claim_(request, workflow, issuer, token, now));
  }

  // Outcomes that depend on the publication's state go out as a terminal reply with a status name
  // and a reason, rather than as an error of this call.
  auto terminal = [&](absl::string_view status, absl::string_view reason, absl::string_view message)
      -> absl::StatusOr<std::optional<v2::OwnerStageReply>> {
    v2::OwnerStageReply reply = wire::publication_terminal_reply(request, status, reason, message);
    MG_RETURN_IF_ERROR(checked(reply));
    return std::optional<v2::OwnerStageReply>(std::move(reply));
  };

  // The id comes from the verified token, not from unverified request fields. An unpublished
  // record is still found at the exact instant of its expiry and is gone one nanosecond later; a
  // published one is found however old it is, so a finished publish can still be answered.
  std::optional<Record> found =
      shared_->registry->find_active(verified.scope.publication_id(), now, /*check_expiry=*/true);
  if (!found.has_value()) {
    return terminal("unavailable", "publish_workflow_state_missing",
                    "target_publication workflow state unavailable");
  }
  Record record = *std::move(found);
  target_publication::ensure_publication_defaults(record);
  // Works on a copy, because the refresh changes the credential to match the stored record. The
  // request must agree with that refreshed form, not merely with what the token said when it was
  // minted.
  ra::PortableParsedCredential credential = verified.credential;
  target_publication::refresh_portable_credential(record, credential);
  if (!same_credential(request.portable_credential(), credential)) {
    return absl::FailedPreconditionError(
        gate ? "target_publication portable credential mismatches workflow-owner state"
             : "target_publication portable credential mismatches issuer-validated state");
  }
  if (absl::Status s = target_publication::check_token_scope_against_record(
          record, verified.scope, verified.byte_space);
      !s.ok()) {
    return terminal("failed_precondition", s.message(), s.message());
  }
  if (absl::Status s = target_publication::check_binding_for_publication(
          dep.binding_registry, record.publication_id, verified.scope);
      !s.ok()) {
    return terminal("failed_precondition", s.message(), s.message());
  }
  // Only kCurrent goes on. The switch has no default, so a new enumerator without its own case
  // would fall out of it and be treated as current.
  switch (target_publication::classify_publication_currentness(*shared_->registry, record, now)
              .first) {
    case Currentness::kStale:
      return terminal("failed_precondition", "publish_stale_current",
                      "publish currentness rejected");
    case Currentness::kMissing:
      return terminal("unavailable", "publish_workflow_state_missing",
                      "target_publication workflow state unavailable");
    case Currentness::kOwnerLost:
      return terminal("unavailable", "publish_owner_lost", "publish owner lost");
    case Currentness::kCurrent:
      break;
  }
  // The issuer stage ends here without looking up the operation, since the claim checked above
  // shows that the workflow stage has already passed that point for this token.
  if (!gate) {
    return terminal("ok", "publish_workflow_gate_admitted", "publish issuer validation admitted");
  }

  // The publish may already run or have ended: attach to it or replay its end.
  const op::OperationRef ref = target_publication::make_publish_operation_ref(record);
  // Without a connected store the lookup is skipped and the request goes on to the admission
  // below.
  if (dep.global_store != nullptr && dep.global_store->is_connected()) {
    op::GetOperationRequest get;
    get.set_operation_id(ref.operation_id());
    *get.mutable_ref() = ref;
    absl::StatusOr<op::GetOperationResponse> found_op = dep.global_store->get_operation(get);
    // NotFound means no such operation is recorded, so the publish can be admitted. Other failures
    // are returned, because they leave open whether a publish is already running.
    if (!found_op.ok() && !absl::IsNotFound(found_op.status())) return found_op.status();
    if (found_op.ok()) {
      const op::OperationStatus& status = found_op->status();
      switch (status.state()) {
        case op::OPERATION_STATE_PENDING:
        case op::OPERATION_STATE_RUNNING:
        case op::OPERATION_STATE_DEGRADED: {
          // A degraded operation counts as still running. The caller receives the attachment to
          // follow; no issuer is set in the facts, and no claim is authenticated on this branch.
          wire::WorkflowGateFacts facts;
          facts.state = wire::PublishWorkflowState::kRunning;
          facts.publication_id = record.publication_id;
          v2::OwnerStageReply reply = wire::workflow_gate_reply(request, facts);
          *reply.mutable_answered_by() = workflow;
          *reply.mutable_attachment_ref() =
              target_publication::make_publication_attachment_ref(record);
          MG_RETURN_IF_ERROR(checked(reply));
          return std::optional<v2::OwnerStageReply>(std::move(reply));
        }
        case op::OPERATION_STATE_SUCCESS:
          // The status is "ok" here just as for an issuer admission; the reason
          // "publish_replay_terminal" is what tells a caller that the publish has already
          // finished.
          return terminal("ok", "publish_replay_terminal",
                          "publish workflow reused terminal operation");
        case op::OPERATION_STATE_FAILED:
        case op::OPERATION_STATE_CANCELLED: {
          // The converted status is never OK, so a failed or cancelled publish cannot be replayed
          // as a success.
          const absl::Status ended = target_publication::operation_status_to_status(status);
          return terminal(common::av(rules::status_code_name(ended.code())),
                          "publish_replay_terminal",
                          ended.message());
        }
        default:
          break;
      }
    }
  }

  wire::WorkflowGateFacts facts;
  facts.state = wire::PublishWorkflowState::kNone;
  facts.publication_id = record.publication_id;
  facts.issuer = issuer;
  // same_credential has already required this expiry to be present and equal to the refreshed one,
  // so it cannot be an unset timestamp read as the epoch.
  facts.credential_expires_at = time_of(request.portable_credential().credential_expires_at());
  v2::OwnerStageReply reply = wire::workflow_gate_reply(request, facts);
  *reply.mutable_answered_by() = workflow;
  // The authenticator goes on after the reply is built because it covers the claim's final fields;
  // changing a covered field after this loop would make the issuer stage refuse the claim. Claims
  // of other kinds are left as they are.
  for (v2::ForwardedClaim& claim : *reply.mutable_continuation()->mutable_forwarded_claims()) {
    if (claim.claim_kind() != kPublishGateClaim) continue;
    MG_ASSIGN_OR_RETURN(std::string tag, claim_authenticator(shared_->gate_claim_key, claim, token));
    claim.set_claim_authenticator(std::move(tag));
  }
  MG_RETURN_IF_ERROR(checked(reply));
  return std::optional<v2::OwnerStageReply>(std::move(reply));
}

absl::Status TargetPublishService::check_gate_claim_(const v2::RoutedAuthorityRequest& request,
                                                     const v2::AuthorityRef& minted_by,
                                                     const v2::AuthorityRef& audience,
                                                     std::string_view token,
                                                     absl::Time now) const {
  // Only the first claim of this kind counts. If it fails a check the request is refused, even
  // when a later claim of the same kind would pass.
  const v2::ForwardedClaim* claim = nullptr;
  for (const v2::ForwardedClaim& c : request.forwarded_claims()) {
    if (c.claim_kind() == kPublishGateClaim) {
      claim = &c;
      break;
    }
  }
  auto refuse = [](absl::string_view what) {
    return absl::FailedPreconditionError(absl::StrCat("publish workflow gate claim ", what));
  };
  if (claim == nullptr) return refuse("is required");
  if (claim->provenance() != v2::ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED) {
    return refuse("provenance is not authority_authenticated");
  }
  if (claim->claim_payload() != "admit") return refuse("payload is invalid");
  if (!wire::same_authority(claim->minted_by_authority_ref(), minted_by)) {
    return refuse("minting authority mismatch");
  }
  if (!wire::same_authority(claim->audience_authority_ref(), audience)) {
    return refuse("audience mismatch");
  }
  // Ties the admission to the root request it was given for, so a claim obtained under one request
  // cannot be used under another.
  if (claim->bound_root_request_id() != request.request_metadata().root_request_id()) {
    return refuse("root_request_id mismatch");
  }
  // Presence is tested as well as the value, because an unset field reads as an empty string and
  // looks the same in the authenticated text.
  if (!claim->has_bound_path_family() || claim->bound_path_family() != request.path_family()) {
    return refuse("path_family mismatch");
  }
  if (!claim->has_bound_edge() || claim->bound_edge() != wire::kEdgeWorkflowToIssuer) {
    return refuse("edge mismatch");
  }
  // The tag is recomputed from the claim as presented and the token of this request, so altering a
  // covered field or swapping the token changes it. A claim minted before a restart fails too, as
  // the key belongs to one run. The comparison takes constant time so that its duration does not
  // show how much of a guessed tag was right.
  MG_ASSIGN_OR_RETURN(const std::string expected,
                      claim_authenticator(shared_->gate_claim_key, *claim, token));
  if (!claim->has_claim_authenticator() ||
      !capability_token::constant_time_equals(claim->claim_authenticator(), expected)) {
    return refuse("authenticator mismatch");
  }
  // The expiry is exclusive, unlike that of a registry record: a claim expiring at second 100
  // passes one nanosecond earlier and is refused at exactly 100. By this point the authenticator
  // has shown that the expiry is the one that was minted.
  if (!claim->has_claim_expires_at() || now >= time_of(claim->claim_expires_at())) {
    return refuse("expired");
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon

/*
 * Builds and checks the protobuf messages of two routed paths, as functions of their arguments
 * with no shared state. For a payload_ref, payload_ref_issuer_authority turns the credential's
 * address into an issuer, build_payload_ref_issuer_request addresses a request to it, and
 * payload_ref_issuer_evidence takes the token out on the receiving side. For a target publication,
 * target_publication_stage_evidence does the same at either stage, and workflow_gate_reply turns
 * the operation's state into an attach, terminal or continue reply. Checks fail with
 * FailedPrecondition; the builders return no status.
 */
#include "marrowgate/daemon/v2/rules/routed_paths.h"

#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"

namespace marrowgate::daemon::wire {
namespace {

// absl::ToUnixSeconds rounds toward the past, so for ordinary finite times the remainder is never
// negative and nanos stays within 0 to 999999999. Half a second before the epoch becomes seconds
// -1 and nanos 500000000.
google::protobuf::Timestamp to_timestamp(absl::Time t) {
  google::protobuf::Timestamp ts;
  const int64_t seconds = absl::ToUnixSeconds(t);
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<int32_t>((t - absl::FromUnixSeconds(seconds)) / absl::Nanoseconds(1)));
  return ts;
}

bool raw_evidence(const v2::RoutedAuthorityRequest& request) {
  return read_evidence_kind(request.forwardable_evidence().evidence_kind()) ==
         v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL;
}

// Leaves bound_edge unset; workflow_gate_reply adds it for the envelope that travels over an edge.
// A null expires_at leaves the field absent, and a non-null one is copied, so the caller's
// timestamp need not outlive the call.
v2::DelegationEnvelope envelope(const v2::AuthorityRef& audience, absl::string_view root,
                                absl::string_view path, v2::RoutedDelegationPayloadKind kind,
                                v2::RoutedDelegationClass delegation_class,
                                const google::protobuf::Timestamp* expires_at) {
  v2::DelegationEnvelope env;
  *env.mutable_audience_authority_ref() = audience;
  env.set_bound_root_request_id(std::string(root));
  env.set_bound_path_family(std::string(path));
  env.set_payload_kind(kind);
  env.set_delegation_class(delegation_class);
  if (expires_at != nullptr) *env.mutable_expires_at() = *expires_at;
  return env;
}

}  // namespace

// The principal is checked before the binding mode, so a credential wrong in both reports the
// principal. An empty id is refused too, because the result would name no daemon.
absl::StatusOr<v2::AuthorityRef> payload_ref_issuer_authority(
    const v2::PortableParsedCredential& credential) {
  if (credential.address().route_principal_kind() != "issuer_daemon" ||
      credential.address().route_principal_id().empty()) {
    return precondition("payload_ref issuer authority must derive from issuer route_principal");
  }
  if (credential.binding_mode() != "address_derived") {
    return precondition("payload_ref portable credential requires self-describing carriage");
  }
  v2::AuthorityRef issuer;
  issuer.set_authority_kind(v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
  issuer.set_authority_id(credential.address().route_principal_id());
  return issuer;
}

// Copies its arguments without checking them against each other. The path family and root request
// id go into the request and into both envelopes, so code that changes one of them afterwards has
// to change the envelopes too if the bindings are to match.
v2::RoutedAuthorityRequest build_payload_ref_issuer_request(
    const v2::AuthorityRef& issuer, const v2::PortableParsedCredential& credential,
    absl::string_view token, const v2::DaemonHopAuthContext& hop,
    absl::string_view root_request_id) {
  v2::RoutedAuthorityRequest request;
  *request.mutable_authority_ref() = issuer;
  request.set_path_family(std::string(kPathImmediateLowering));
  request.set_stage_ref(std::string(kStageIssuerValidate));
  *request.mutable_portable_credential() = credential;
  // The daemon always writes the claims, with empty fields where it has none.
  request.mutable_portable_credential()->mutable_portable_constraint_claims();
  v2::ForwardableCredentialEvidence* evidence = request.mutable_forwardable_evidence();
  evidence->set_evidence_kind(v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL);
  evidence->set_raw_credential_bytes(std::string(token));
  *request.mutable_hop_auth_context() = hop;
  request.mutable_request_metadata()->set_root_request_id(std::string(root_request_id));
  // An unset credential_expires_at would read as the default Timestamp, the epoch, and give
  // envelopes that expired in 1970. The null pointer keeps the field absent instead.
  const google::protobuf::Timestamp* expires =
      credential.has_credential_expires_at() ? &credential.credential_expires_at() : nullptr;
  *request.mutable_portable_credential_envelope() =
      envelope(issuer, root_request_id, kPathImmediateLowering,
               v2::ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL,
               v2::ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE, expires);
  *request.mutable_forwardable_evidence_envelope() =
      envelope(issuer, root_request_id, kPathImmediateLowering,
               v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDABLE_EVIDENCE,
               v2::ROUTED_DELEGATION_CLASS_OWNER_SCOPED_SENSITIVE, expires);
  return request;
}

absl::StatusOr<std::string> payload_ref_issuer_evidence(const v2::RoutedAuthorityRequest& request) {
  if (!request.has_forwardable_evidence()) {
    return precondition("payload_ref issuer route requires forwardable_evidence");
  }
  if (!raw_evidence(request)) {
    return precondition(
        "payload_ref issuer route currently supports only raw_credential issuer evidence; "
        "canonical projection is not supported");
  }
  return request.forwardable_evidence().raw_credential_bytes();
}

absl::StatusOr<std::string> target_publication_stage_evidence(
    const v2::RoutedAuthorityRequest& request, absl::string_view own_daemon_id) {
  // Each stage_ref other than workflow_gate is held to the issuer's rule. A request that names
  // owner-1 as workflow owner passes this check at the gate, but at issuer_validate owner-1 itself
  // would refuse it, since the wanted kind is then ISSUER_DAEMON.
  const bool gate = request.stage_ref() == kStageWorkflowGate;
  const v2::AuthorityRef& authority = request.authority_ref();
  const v2::RoutedAuthorityKind want =
      gate ? v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER : v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON;
  // A wrong id, a fencing context and a wrong kind share one message. They are tested before the
  // evidence, so a daemon that is not the one addressed never gets as far as the token.
  if (authority.authority_id() != own_daemon_id || authority.has_fencing_context() ||
      read_authority_kind(authority.authority_kind()) != want) {
    return precondition(gate ? "target_publication workflow authority mismatch"
                             : "target_publication issuer authority mismatch");
  }
  if (!request.has_forwardable_evidence()) {
    return precondition(gate ? "target_publication workflow route requires forwardable_evidence"
                             : "target_publication issuer route requires forwardable_evidence");
  }
  if (!raw_evidence(request)) {
    return precondition(
        "target_publication workflow route currently supports only raw_credential issuer "
        "evidence; canonical projection is not supported");
  }
  return request.forwardable_evidence().raw_credential_bytes();
}

// Only the exact string "ok" counts as success; an empty code or "OK" gives SEMANTIC_REJECT. Path
// and stage are echoed from the request so that the reply can be matched to it.
v2::OwnerStageReply publication_terminal_reply(const v2::RoutedAuthorityRequest& request,
                                               absl::string_view status_code,
                                               absl::string_view family_payload,
                                               absl::string_view diagnostics) {
  v2::OwnerStageReply reply;
  *reply.mutable_answered_by() = request.authority_ref();
  reply.set_path_family(request.path_family());
  reply.set_stage_ref(request.stage_ref());
  reply.set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL);
  v2::TerminalProjection* terminal = reply.mutable_terminal_projection();
  terminal->set_projection_kind(status_code == "ok"
                                    ? v2::ROUTED_TERMINAL_PROJECTION_KIND_SEMANTIC_SUCCESS
                                    : v2::ROUTED_TERMINAL_PROJECTION_KIND_SEMANTIC_REJECT);
  terminal->set_status_code(std::string(status_code));
  terminal->set_family_payload(std::string(family_payload));
  reply.set_diagnostics(std::string(diagnostics));
  return reply;
}

v2::OwnerStageReply workflow_gate_reply(const v2::RoutedAuthorityRequest& request,
                                        const WorkflowGateFacts& facts) {
  // Each named state but kNone returns from inside the switch, and whatever leaves it is answered
  // as admitted. A new enumerator without a case would therefore go on to the issuer, so give it
  // one.
  switch (facts.state) {
    case PublishWorkflowState::kPending:
    case PublishWorkflowState::kRunning:
    case PublishWorkflowState::kDegraded: {
      v2::OwnerStageReply reply;
      *reply.mutable_answered_by() = request.authority_ref();
      reply.set_path_family(request.path_family());
      reply.set_stage_ref(request.stage_ref());
      reply.set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING);
      v2::AuthorityAttachmentRef* attachment = reply.mutable_attachment_ref();
      *attachment->mutable_authority_ref() = request.authority_ref();
      attachment->set_attachment_kind("target_publication");
      attachment->set_attachment_id(facts.publication_id);
      reply.set_diagnostics("publish workflow operation already exists");
      return reply;
    }
    case PublishWorkflowState::kSucceeded:
      return publication_terminal_reply(request, "ok", "publish_replay_terminal",
                                        "publish workflow reused terminal operation");
    // The operation's error code becomes the status code and so decides the projection:
    // "failed_precondition" gives SEMANTIC_REJECT. It must not be "ok", which would report a
    // failed operation as a success.
    case PublishWorkflowState::kFailed:
    case PublishWorkflowState::kCancelled:
      return publication_terminal_reply(request, facts.error_code, "publish_replay_terminal",
                                        facts.error_message);
    case PublishWorkflowState::kNone:
      break;
  }
  v2::OwnerStageReply reply;
  *reply.mutable_answered_by() = request.authority_ref();
  reply.set_path_family(request.path_family());
  reply.set_stage_ref(request.stage_ref());
  reply.set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY);
  reply.set_diagnostics("publish workflow gate admitted");
  v2::AuthorityContinuation* continuation = reply.mutable_continuation();
  *continuation->mutable_next_authority_ref() = facts.issuer;
  continuation->set_edge_ref(std::string(kEdgeWorkflowToIssuer));
  continuation->set_continuation_reason("publish_workflow_gate_admitted");
  // The claim and its envelope share this root request id and expiry, as well as the issuer as
  // audience, the path and the edge. Changing one side alone leaves them bound to different
  // things. A credential that expires at Unix second 2000 gives both an expiry of 2000.
  const std::string root = request.request_metadata().root_request_id();
  const google::protobuf::Timestamp expires = to_timestamp(facts.credential_expires_at);
  v2::ForwardedClaim* claim = continuation->add_forwarded_claims();
  claim->set_claim_kind("publish_workflow_gate");
  claim->set_provenance(v2::ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED);
  claim->set_claim_payload("admit");
  *claim->mutable_minted_by_authority_ref() = request.authority_ref();
  *claim->mutable_audience_authority_ref() = facts.issuer;
  claim->set_bound_root_request_id(root);
  claim->set_bound_path_family(std::string(kPathGateContinueThenAdopt));
  claim->set_bound_edge(std::string(kEdgeWorkflowToIssuer));
  *claim->mutable_claim_expires_at() = expires;
  v2::DelegationEnvelope* env = continuation->mutable_forwarded_claims_envelope();
  *env = envelope(facts.issuer, root, kPathGateContinueThenAdopt,
                  v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM,
                  v2::ROUTED_DELEGATION_CLASS_OWNER_SCOPED_SENSITIVE, &expires);
  env->set_bound_edge(std::string(kEdgeWorkflowToIssuer));
  return reply;
}

}  // namespace marrowgate::daemon::wire

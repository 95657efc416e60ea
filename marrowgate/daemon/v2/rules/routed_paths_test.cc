/*
 * Runs both routed paths without a daemon: requests made by the path rules go through
 * issuer_admits, which strings the admission rules together, and then through the evidence
 * functions. The first test covers the payload_ref request and its refusals; the second covers the
 * gate's replies, then carries the continuation's claims to the issuer. The fixtures depend on
 * each other: the credential names issuer-1, the receiver issuer_admits assumes, and expires at
 * second 2000, after kPathsNow.
 */
#include "marrowgate/daemon/v2/rules/routed_paths.h"

#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

const absl::Time kPathsNow = absl::FromUnixSeconds(1000);
const TransportPeer kPathsLoopback{"ipv4:127.0.0.1:4000", false, "", {}, /*local=*/true};

// The defaults are what payload_ref_issuer_authority accepts, and only the principal kind varies.
// It is pasted between quotes without escaping, so pass a plain word.
v2::PortableParsedCredential credential(const char* principal_kind = "issuer_daemon") {
  return parse_text<v2::PortableParsedCredential>(
      absl::StrCat(R"(address { route_principal_kind: ")", principal_kind,
                   R"(" route_principal_id: "issuer-1" family: "serve" binding_space: "payload"
         binding_key_kind: "payload_id" binding_key: "p1" }
         front_door_kind: "payload_ref" binding_mode: "address_derived"
         credential_expires_at { seconds: 2000 })"));
}

// The issuer's rules, one after another, for a request that reached "issuer-1" over the loopback
// at `now`: the request read, the hop report, the issuer as the authority, the disclosure.
absl::StatusOr<v2::RoutedAuthorityRequest> issuer_admits(const v2::RoutedAuthorityRequest& request,
                                                         absl::Time now) {
  absl::StatusOr<v2::RoutedAuthorityRequest> read = read_routed_request(request);
  if (!read.ok()) return read.status();
  // Each later check runs only while s is ok, so the first refusal is the one returned and the
  // tests can compare its exact message.
  absl::Status s = check_hop_report(read->hop_auth_context(), derive_hop_class(kPathsLoopback));
  if (s.ok()) s = check_receiver_binding(read->authority_ref(), "issuer-1");
  if (s.ok()) {
    // authority_bound can be true because check_receiver_binding has just succeeded; the guard
    // above keeps that order.
    s = check_disclosure(*read,
                         stage_policy(read->path_family(), read->stage_ref(), request_edge(*read)),
                         /*authority_bound=*/true, now);
  }
  if (!s.ok()) return s;
  return read;
}

v2::DaemonHopAuthContext trusted_hop() {
  v2::DaemonHopAuthContext hop;
  hop.set_auth_class(v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL);
  return hop;
}

TEST(PayloadRefIssuerPathTest, BuiltRequestPassesTheIssuersAdmission) {
  auto issuer = payload_ref_issuer_authority(credential());
  ASSERT_TRUE(issuer.ok()) << issuer.status();
  EXPECT_EQ(issuer->authority_kind(), v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);

  // The credential's expiry of 2000 lands in both envelopes. At kPathsNow, 1000, the request is
  // admitted; further down, at exactly 2000, it is refused, so the instant of expiry already
  // counts as expired.
  const v2::RoutedAuthorityRequest request = build_payload_ref_issuer_request(
      *issuer, credential(), "token-bytes", trusted_hop(), "payload-ref:p1");
  auto admitted = issuer_admits(request, kPathsNow);
  ASSERT_TRUE(admitted.ok()) << admitted.status();
  EXPECT_EQ(stage_handler(request.path_family(), request.stage_ref()),
            StageHandler::kPayloadTransport);
  EXPECT_EQ(*payload_ref_issuer_evidence(*admitted), "token-bytes");
  // After the credential expires, its envelopes do too.
  EXPECT_EQ(issuer_admits(request, absl::FromUnixSeconds(2000)).status().message(),
            "delegation envelope expired");

  EXPECT_EQ(payload_ref_issuer_authority(credential("workflow_owner")).status().message(),
            "payload_ref issuer authority must derive from issuer route_principal");
  // The principal stays valid, so the call gets past the first check and fails on the binding
  // mode.
  v2::PortableParsedCredential record = credential();
  record.set_binding_mode("binding_record");
  EXPECT_EQ(payload_ref_issuer_authority(record).status().message(),
            "payload_ref portable credential requires self-describing carriage");
  // The token bytes stay in place and only the kind changes, so the refusal comes from the kind
  // and not from missing evidence.
  v2::RoutedAuthorityRequest projected = request;
  projected.mutable_forwardable_evidence()->set_evidence_kind(
      v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_ISSUER_VERIFIABLE_PROJECTION);
  EXPECT_EQ(payload_ref_issuer_evidence(projected).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST(TargetPublicationPathTest, WorkflowGateRepliesByOperationState) {
  v2::RoutedAuthorityRequest gate = build_payload_ref_issuer_request(
      parse_text<v2::AuthorityRef>(
          R"(authority_kind: ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER authority_id: "owner-1")"),
      credential(), "pub-token", trusted_hop(), "publish:1");
  // Turns the issuer request into a gate request. The envelopes stay bound to immediate_lowering,
  // which has no effect here because target_publication_stage_evidence reads no envelope.
  gate.set_path_family("gate_continue_then_adopt");
  gate.set_stage_ref("workflow_gate");
  EXPECT_EQ(*target_publication_stage_evidence(gate, "owner-1"), "pub-token");
  EXPECT_EQ(target_publication_stage_evidence(gate, "owner-2").status().message(),
            "target_publication workflow authority mismatch");

  WorkflowGateFacts facts;
  facts.publication_id = "pub-7";
  facts.issuer = parse_text<v2::AuthorityRef>(
      R"(authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: "issuer-1")");
  facts.credential_expires_at = absl::FromUnixSeconds(2000);

  struct Case {
    PublishWorkflowState state;
    v2::RoutedOwnerStageReplyKind kind;
  };
  const Case cases[] = {
      {PublishWorkflowState::kRunning, v2::ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING},
      {PublishWorkflowState::kSucceeded, v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL},
      {PublishWorkflowState::kFailed, v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL},
      {PublishWorkflowState::kNone, v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    facts.state = c.state;
    facts.error_code = "failed_precondition";
    const v2::OwnerStageReply reply = workflow_gate_reply(gate, facts);
    EXPECT_EQ(reply.reply_kind(), c.kind);
    EXPECT_TRUE(read_owner_stage_reply(reply).ok()) << read_owner_stage_reply(reply);
    EXPECT_TRUE(check_reply_echo(gate, reply).ok());
    EXPECT_TRUE(check_continuation(gate, reply, kPathsNow).ok())
        << check_continuation(gate, reply, kPathsNow);
  }
  // The loop sees kSucceeded and kFailed both as TERMINAL; the projection kind is what tells them
  // apart.
  facts.state = PublishWorkflowState::kFailed;
  EXPECT_EQ(workflow_gate_reply(gate, facts).terminal_projection().projection_kind(),
            v2::ROUTED_TERMINAL_PROJECTION_KIND_SEMANTIC_REJECT);

  // The continuation's claims, carried to the issuer over the edge, pass the issuer's admission.
  facts.state = PublishWorkflowState::kNone;
  // Has to be a copy: continuation() returns a reference into the temporary reply, which is gone
  // after this statement.
  const v2::AuthorityContinuation continuation = workflow_gate_reply(gate, facts).continuation();
  // Repeats the gate request's root request id, publish:1, to which the claim is bound. The
  // builder already sets the issuer_validate stage, so only the path is replaced.
  v2::RoutedAuthorityRequest next = build_payload_ref_issuer_request(
      facts.issuer, credential(), "pub-token", trusted_hop(), "publish:1");
  next.set_path_family("gate_continue_then_adopt");
  *next.mutable_forwarded_claims() = continuation.forwarded_claims();
  *next.mutable_forwarded_claims_envelope() = continuation.forwarded_claims_envelope();
  // Both envelopes were built for immediate_lowering and carry no edge, so they are bound anew.
  // The claims envelope needs no change, as workflow_gate_reply set its path and edge.
  for (v2::DelegationEnvelope* env : {next.mutable_portable_credential_envelope(),
                                      next.mutable_forwardable_evidence_envelope()}) {
    env->set_bound_path_family("gate_continue_then_adopt");
    env->set_bound_edge("workflow_to_issuer");
  }
  auto admitted = issuer_admits(next, kPathsNow);
  ASSERT_TRUE(admitted.ok()) << admitted.status();
  EXPECT_EQ(*target_publication_stage_evidence(*admitted, "issuer-1"), "pub-token");
}

}  // namespace
}  // namespace marrowgate::daemon::wire

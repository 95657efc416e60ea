/*
 * Feeds sound and broken messages to the routed authority rules and pins which status each one
 * earns, down to the exact error text, so rewording an error or swapping two checks fails here.
 * The table-driven tests build or copy one message per case, change it where needed, run a single
 * function and compare the result. A reply is followed on both sides: the shape check and the
 * write on the answering side, then the reading, the echo check and the continuation check on the
 * requester. The tests share a fixed clock and message builders but no mutable state, so they may
 * run in any order.
 */
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"

#include <functional>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/capability_document.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

// The clock handed to the time-dependent checks. Bounds in the envelope cases are placed around
// it: 1001 s is one second ahead, and 1000 s plus 1 ns is the nearest later instant a timestamp
// can express.
const absl::Time kNow = absl::FromUnixSeconds(1000);

// A request to issuer "issuer-1" that passes admission for (immediate_lowering, issuer_validate)
// over a loopback hop.
v2::RoutedAuthorityRequest valid_request() { return testing::issuer_validate_request(); }

// Builds a claim minted by "owner" for the audience "issuer-1", the same authority the
// continuation below names as next. The provenance is pasted in without quotes, so it must be an
// enum value name and not free text.
v2::ForwardedClaim claim(const char* provenance) {
  return parse_text<v2::ForwardedClaim>(absl::StrCat(
      R"(claim_kind: "publish_workflow_gate" claim_payload: "admit" provenance: )", provenance,
      R"( minted_by_authority_ref { authority_id: "owner" } audience_authority_ref { authority_id: "issuer-1" })"));
}

// Contrasts two policies for unknown values. Enum numbers that are not listed fall back to a
// default without an error, while string labels have to match a listed spelling exactly or the
// credential is refused.
TEST(RoutedRecordReadingTest, LenientEnumsAndClosedLabels) {
  // Zero is the unset value and 9 is an unlisted number; neither is reported, both come back as an
  // internal authority.
  for (int kind : {0, 9}) {
    v2::AuthorityRef ref;
    ref.set_authority_kind(static_cast<v2::RoutedAuthorityKind>(kind));
    // The argument is held with a raw number, so the fallback has to happen inside the reader; the
    // cast in the line above changes nothing.
    EXPECT_EQ(read_authority_ref(ref).authority_kind(),
              v2::ROUTED_AUTHORITY_KIND_INTERNAL_AUTHORITY);
  }
  EXPECT_EQ(read_claim_provenance(0), v2::ROUTED_FORWARDED_CLAIM_PROVENANCE_INGRESS_LOCAL);
  // An unlisted hop class drops to the class that derive_hop_class gives a remote, unauthenticated
  // peer, so a number this build does not know cannot raise the trust of a hop.
  EXPECT_EQ(read_hop_auth_class(7), v2::ROUTED_DAEMON_HOP_AUTH_CLASS_LEGACY_UNAUTHENTICATED);

  // One change to a sound credential and the message it must cause. An empty error stands for
  // success, because an OK status has an empty message.
  struct Case {
    const char* name;
    std::function<void(v2::PortableParsedCredential&)> mutate;
    const char* error;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no_address", [](auto& c) { c.clear_address(); }, "portable_credential.address is required"},
      {"family_case", [](auto& c) { c.mutable_address()->set_family("Serve"); },
       "unsupported family label"},
      {"empty_space", [](auto& c) { c.mutable_address()->clear_binding_space(); },
       "unsupported binding_space label"},
      {"principal_before_family",
       [](auto& c) {
         // Two labels are broken at once to expose the order of the checks: the principal kind is
         // reported, so it is judged before the family. With the order reversed the message would
         // name the family label.
         c.mutable_address()->set_family("x");
         c.mutable_address()->set_route_principal_kind("x");
       },
       "unsupported route_principal_kind label"},
      {"key_kind", [](auto& c) { c.mutable_address()->set_binding_key_kind("Model"); },
       "unsupported binding_key_kind label"},
      {"front_door", [](auto& c) { c.set_front_door_kind("side_door"); },
       "unsupported front_door_kind label"},
      {"mode", [](auto& c) { c.set_binding_mode("record"); }, "unsupported binding_mode label"},
      {"no_expiry", [](auto& c) { c.clear_credential_expires_at(); },
       "portable_credential.credential_expires_at is required"},
      {"nanos", [](auto& c) { c.mutable_credential_expires_at()->set_nanos(1000000000); },
       "timestamp nanos is out of range"},
      {"empty_key_passes_reading", [](auto& c) { c.mutable_address()->clear_binding_key(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy, so a field cleared by one case cannot reach the next.
    v2::PortableParsedCredential credential = valid_request().portable_credential();
    c.mutate(credential);
    EXPECT_EQ(std::string(read_portable_credential(credential).status().message()), c.error);
  }
  // Reads the unchanged credential again, this time to look at the returned value and not just the
  // status.
  auto read = read_portable_credential(valid_request().portable_credential());
  ASSERT_TRUE(read.ok());
  // Presence and content are separate: the claims message is there although its artifact_id is
  // empty, and reading must keep it and not drop it as blank.
  EXPECT_TRUE(read->has_portable_constraint_claims());
  EXPECT_EQ(read->portable_constraint_claims().artifact_id(), "");
  // The claims are copied as they came, a direction of neither "get" nor "put" too.
  v2::PortableParsedCredential sideways = valid_request().portable_credential();
  sideways.mutable_portable_constraint_claims()->set_direction("sideways");
  read = read_portable_credential(sideways);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->portable_constraint_claims().direction(), "sideways");
}

// Judges an envelope against what the receiver expects and against the clock. It covers the
// payload kind, the edge scope and both time bounds, including how a malformed timestamp differs
// in status code from one that is merely too early.
TEST(DelegationEnvelopeTest, TimestampsKindsAndEdges) {
  // The base sets no time bounds, no edge and no path family. As the expectation does name a path
  // family and the "unbounded" case passes, an envelope without a bound path family is accepted.
  const v2::DelegationEnvelope base = parse_text<v2::DelegationEnvelope>(R"(
    audience_authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: "issuer-1" }
    bound_root_request_id: "root" payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_UNSPECIFIED)");
  // Audience and root id are made to agree with the base, so that a case fails only on what it
  // changes. The payload kind keeps its default, which the unspecified kind of the base satisfies.
  EnvelopeExpectation expected;
  expected.audience = base.audience_authority_ref();
  expected.root_request_id = "root";
  expected.path_family = "immediate_lowering";
  // The change may touch either side, since a mismatch can come from the envelope or from the
  // expectation. The code is compared as well: malformed input gives InvalidArgument, a sound
  // envelope that does not fit gives FailedPrecondition.
  struct Case {
    const char* name;
    std::function<void(v2::DelegationEnvelope&, EnvelopeExpectation&)> mutate;
    absl::StatusCode code;
    const char* error;
  };
  const Case cases[] = {
      // Neither bound: the envelope never expires; unspecified reads as a portable credential.
      {"unbounded", [](auto&, auto&) {}, absl::StatusCode::kOk, ""},
      {"unspecified_kind_as_evidence",
       [](auto&, auto& x) {
         // The envelope's unspecified kind is read as a portable credential, so expecting evidence
         // is a mismatch; unspecified does not act as a wildcard.
         x.payload_kind = v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDABLE_EVIDENCE;
       },
       absl::StatusCode::kFailedPrecondition, "delegation envelope payload_kind mismatch"},
      {"declared_edge_unscoped_envelope", [](auto&, auto& x) { x.declared_edge = "e"; },
       absl::StatusCode::kFailedPrecondition, "delegation envelope edge scope mismatch"},
      {"not_before_nanos_billion",
       [](auto& e, auto&) { e.mutable_not_before()->set_nanos(1000000000); },
       absl::StatusCode::kInvalidArgument, "delegation timestamp nanos is out of range"},
      {"expires_at_nanos_negative",
       [](auto& e, auto&) {
         // The seconds lie well past kNow, so the envelope is not expired and the negative nanos
         // are the sole reason left to refuse it.
         e.mutable_expires_at()->set_seconds(5000);
         e.mutable_expires_at()->set_nanos(-1);
       },
       absl::StatusCode::kInvalidArgument, "delegation timestamp nanos is out of range"},
      // Each bound is read when it is judged: a later bound is not looked at once one fails.
      {"not_yet_valid_before_a_bad_expiry",
       [](auto& e, auto&) {
         // With not_before at 1001 against a clock of 1000, the first bound fails. The expiry
         // carries 1000000000 nanos, one above the valid maximum of 999999999, and would give
         // InvalidArgument if it were read first.
         e.mutable_not_before()->set_seconds(1001);
         e.mutable_expires_at()->set_nanos(1000000000);
       },
       absl::StatusCode::kFailedPrecondition, "delegation envelope is not yet valid"},
      {"expires_a_nanosecond_later",
       [](auto& e, auto&) {
         // The expiry is 1000.000000001 s against a clock of 1000 s, so the envelope still holds.
         // A comparison in whole seconds would see the two as equal.
         e.mutable_expires_at()->set_seconds(1000);
         e.mutable_expires_at()->set_nanos(1);
       },
       absl::StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::DelegationEnvelope envelope = base;
    EnvelopeExpectation expectation = expected;
    c.mutate(envelope, expectation);
    // The rule gets the clock as an argument, which lets these cases sit one second or one
    // nanosecond from a bound without depending on the real time.
    const absl::Status s = check_delegation_envelope(envelope, expectation, kNow);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.message(), c.error);
  }
}

// The request's own fields are read before its authority is looked at: a missing credential is
// refused first, and a credential with an unlisted family before an empty authority id.
TEST(RoutedRecordReadingTest, ARequestIsRefusedInReadingOrder) {
  // Every case here must fail, so the status code is fixed in the loop and only the message
  // varies.
  struct Case {
    const char* name;
    std::function<void(v2::RoutedAuthorityRequest&)> mutate;
    const char* error;
  };
  const Case cases[] = {
      {"no_authority_ref", [](auto& r) { r.clear_authority_ref(); },
       "routed_request.authority_ref is required"},
      {"no_credential", [](auto& r) { r.clear_portable_credential(); },
       "routed_request.portable_credential is required"},
      {"unlisted_family_before_empty_authority",
       [](auto& r) {
         // The authority_ref itself stays present with just its id emptied. A missing message and
         // an empty id are separate checks with separate messages, and only the first comes before
         // the credential is read.
         r.mutable_authority_ref()->clear_authority_id();
         r.mutable_portable_credential()->mutable_address()->set_family("unlisted");
       },
       "unsupported family label"},
      {"empty_authority_id", [](auto& r) { r.mutable_authority_ref()->clear_authority_id(); },
       "routed_request.authority_ref.authority_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::RoutedAuthorityRequest request = valid_request();
    c.mutate(request);
    const absl::Status status = read_routed_request(request).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.error);
  }
}

// Shows where an undeclared path and stage pair is stopped. The reading and the disclosure check
// both let it through; the refusal comes from the handler lookup, so a caller must not take a
// passed disclosure check as proof that the stage exists.
TEST(RoutedAdmissionTest, UndeclaredStagePassesDisclosureThenHasNoHandler) {
  v2::RoutedAuthorityRequest request = valid_request();
  // The stage name is known elsewhere: the continuation test uses "workflow_gate" under the path
  // "gate_continue_then_adopt". Under "immediate_lowering" it is not declared, so the pair decides
  // and not the stage alone.
  request.set_stage_ref("workflow_gate");
  // The evidence and its envelope are removed together, leaving no evidence for the disclosure
  // check to weigh. The credential's envelope then loses its path scope as well.
  request.clear_forwardable_evidence();
  request.clear_forwardable_evidence_envelope();
  request.mutable_portable_credential_envelope()->clear_bound_path_family();
  const absl::StatusOr<v2::RoutedAuthorityRequest> read = read_routed_request(request);
  ASSERT_TRUE(read.ok()) << read.status();
  // The policy is looked up with the path and stage of the read request, the same copy that the
  // disclosure check receives, so the two cannot disagree.
  const StagePolicy policy = stage_policy(read->path_family(), read->stage_ref(), std::nullopt);
  EXPECT_FALSE(policy.declared);
  EXPECT_TRUE(check_disclosure(*read, policy, /*authority_bound=*/true, kNow).ok());
  EXPECT_EQ(stage_handler(request.path_family(), request.stage_ref()), StageHandler::kNone);
  // The error joins path and stage with a slash, which makes the refused pair visible in the
  // message.
  EXPECT_EQ(undeclared_stage_error(request.path_family(), request.stage_ref()).message(),
            "undeclared routed authority path/stage: immediate_lowering/workflow_gate");
  // The same stage name under another path reaches a different handler, so the lookup needs both
  // parts of the key.
  EXPECT_EQ(stage_handler("gate_continue_then_adopt", "issuer_validate"),
            StageHandler::kTargetPublication);
}

// The class of a hop follows from what the transport knows: an authenticated peer gives mutual
// auth, a local one without authentication a trusted channel, and the remaining cases the legacy
// class. What the sender reports plays no part until check_hop_report compares the two.
TEST(HopClassTest, DerivedFromTheTransport) {
  constexpr auto kLegacy = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_LEGACY_UNAUTHENTICATED;
  constexpr auto kTrusted = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL;
  constexpr auto kMutual = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH;
  // Copied into a string so that ids can be appended with +. An identity that begins with this
  // prefix names an authority, and the text after it is the authority id.
  const std::string in_domain = std::string(kAuthorityTrustDomainPrefix);
  // The peer is filled by position: address, whether it was authenticated, the property its
  // identities came from, the identities, and whether it is local. Rows that stop early leave the
  // local flag at its default, and "remote" shows that the default earns no trust.
  struct Case {
    const char* name;
    TransportPeer peer;
    v2::RoutedDaemonHopAuthClass auth_class;
    // The first identity for an authenticated peer, otherwise the address. An address that is
    // empty becomes "unknown", and so does an authenticated peer without identities fall back to
    // its address.
    std::string principal;
    // Property name and first identity joined by a colon, such as "san:daemon-b". It is absent
    // when the peer was not authenticated or came without identities.
    std::optional<std::string> authenticated_identity;
    // Absent and empty differ here: {} means that no identity carried the prefix, while "" in
    // "bare_prefix" means that one did and nothing followed it.
    std::optional<std::string> presented;  // the id of the presented authority
  };
  // The principal and the presented authority are picked separately. In "first_authority_only" the
  // principal is "daemon-b", the first identity, while the authority is "gstore", the first one
  // with the prefix; "other" is ignored. In "other_domain_skipped" two identities fail the prefix
  // test, one for its domain and one for its path, and the third gives "late".
  const Case cases[] = {
      {"loopback", {"ipv4:127.0.0.1:1", false, "", {}, true}, kTrusted, "ipv4:127.0.0.1:1", {}, {}},
      {"unix", {"unix:/s", false, "", {}, true}, kTrusted, "unix:/s", {}, {}},
      // Locality is the caller's decision: a loopback text alone earns no trust.
      {"loopback_text_not_local",
       {"ipv4:127.0.0.1:1", false, "", {}, false},
       kLegacy,
       "ipv4:127.0.0.1:1",
       {},
       {}},
      // A transport that cannot name its peer gets no trust (is_local_peer says so).
      {"empty", {"", false, "", {}, false}, kLegacy, "unknown", {}, {}},
      {"unknown", {"unknown", false, "", {}, false}, kLegacy, "unknown", {}, {}},
      {"remote", {"ipv4:10.0.0.2:1", false, "", {}}, kLegacy, "ipv4:10.0.0.2:1", {}, {}},
      {"unauthenticated_identities_ignored",
       {"ipv4:10.0.0.2:1", false, "x509_subject_alternative_name", {in_domain + "gstore"}},
       kLegacy,
       "ipv4:10.0.0.2:1",
       {},
       {}},
      {"mutual",
       {"ipv4:10.0.0.2:1", true, "x509_common_name", {"daemon-b"}},
       kMutual,
       "daemon-b",
       "x509_common_name:daemon-b",
       {}},
      {"mutual_without_identities",
       {"ipv4:10.0.0.2:1", true, "", {}},
       kMutual,
       "ipv4:10.0.0.2:1",
       {},
       {}},
      {"first_authority_only",
       {"ipv4:10.0.0.2:1", true, "san", {"daemon-b", in_domain + "gstore", in_domain + "other"}},
       kMutual,
       "daemon-b",
       "san:daemon-b",
       "gstore"},
      {"other_domain_skipped",
       {"ipv4:10.0.0.2:1",
        true,
        "san",
        {"spiffe://elsewhere/authority/gstore", "spiffe://marrowgate.internal/workload/x",
         in_domain + "late"}},
       kMutual,
       "spiffe://elsewhere/authority/gstore",
       "san:spiffe://elsewhere/authority/gstore",
       "late"},
      {"bare_prefix",
       {"ipv4:10.0.0.2:1", true, "san", {in_domain}},
       kMutual,
       in_domain,
       "san:" + in_domain,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DerivedHop hop = derive_hop_class(c.peer);
    EXPECT_EQ(hop.auth_class, c.auth_class);
    EXPECT_EQ(hop.principal, c.principal);
    EXPECT_EQ(hop.authenticated_identity, c.authenticated_identity);
    // The address is kept exactly as the transport gave it: in the "empty" case it stays ""
    // although the principal reads "unknown".
    EXPECT_EQ(hop.transport_peer, c.peer.peer);
    // Stops the test on a mismatch, because the checks below dereference the presented authority.
    ASSERT_EQ(hop.presented_authority.has_value(), c.presented.has_value());
    if (c.presented.has_value()) {
      EXPECT_EQ(hop.presented_authority->authority_id(), *c.presented);
      // The authority is built from the identity text alone, which holds nothing but an id, so the
      // kind is the fixed default and no fencing context is filled in.
      EXPECT_EQ(hop.presented_authority->authority_kind(),
                v2::ROUTED_AUTHORITY_KIND_INTERNAL_AUTHORITY);
      EXPECT_FALSE(hop.presented_authority->has_fencing_context());
    }
  }
  // Pinned as a plain number, so a change in the mapping from class to attribute shows up here.
  EXPECT_EQ(hop_class_attribute(kMutual), 2);

  // An empty peer may not vouch for a trusted channel.
  v2::RoutedAuthorityRequest request = valid_request();
  // The request reports the trusted channel of a loopback hop, while an empty peer derives to the
  // legacy class. The report claims more than the transport shows and is refused.
  EXPECT_EQ(
      check_hop_report(request.hop_auth_context(), derive_hop_class({"", false, "", {}})).message(),
      "sender-reported hop auth exceeds transport-derived peer auth");
}

// Each reply kind has one payload of its own, and the rules refuse both its absence and the
// presence of a foreign one. Only presence counts at this step: an empty attachment_ref or a
// capability of "{}" is enough, and the content is left to the requester's reading.
TEST(OwnerStageReplyTest, ShapeRules) {
  // Fills the three fields that the shape rules require of a judged reply, so that the cases built
  // on it reach the payload rules.
  const std::string head =
      R"(answered_by { authority_id: "issuer-1" } path_family: "p" stage_ref: "s" )";
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  };
  // A missing payload and a surplus one have different messages: terminal without its projection
  // "requires" it, terminal with a continuation beside it "must carry only" it. The retry_later
  // kind is looser, since an attachment_ref is accepted there but not demanded.
  const Case cases[] = {
      {"no_answerer",
       R"(path_family: "p" stage_ref: "s" reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER)",
       "owner_stage_reply.answered_by.authority_id is required"},
      {"no_path_family",
       R"(answered_by { authority_id: "a" } stage_ref: "s" reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER)",
       "owner_stage_reply.path_family is required"},
      {"no_stage",
       R"(answered_by { authority_id: "a" } path_family: "p" reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER)",
       "owner_stage_reply.stage_ref is required"},
      {"continue_missing",
       head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY",
       "continue_with_authority requires continuation"},
      {"attach_with_capability",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING attachment_ref { } resolved_source_capability: "{}")",
       "attach_existing must carry only attachment_ref"},
      {"terminal_with_continuation",
       head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL terminal_projection { } "
              "continuation { }",
       "terminal must carry only terminal_projection"},
      {"ready_empty", head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING",
       "ready_for_lowering requires resolved_source_capability"},
      {"ready_with_terminal",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING resolved_source_capability: "{}" terminal_projection { })",
       "ready_for_lowering must not carry continuation, attachment_ref, or terminal_projection"},
      {"retry_with_attachment",
       head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER attachment_ref { }", ""},
      {"retry_with_continuation",
       head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER continuation { }",
       "retry_later must not carry resolved_source_capability, continuation, or "
       "terminal_projection"},
      {"attach_missing", head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING",
       "attach_existing requires attachment_ref"},
      {"continue_with_extra",
       head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY continuation { } "
              "attachment_ref { }",
       "continue_with_authority must carry only continuation"},
      {"terminal_missing", head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL",
       "terminal requires terminal_projection"},
      // No kind of the five: not judged, whatever it carries (the requester refuses it).
      {"unspecified", head + R"(resolved_source_capability: "{}" continuation { })", ""},
  };
  // The replies are written as protobuf text, in which naming an empty submessage such as
  // "continuation { }" marks it as present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        std::string(
            check_owner_stage_reply_shape(parse_text<v2::OwnerStageReply>(c.reply)).message()),
        c.error);
  }
}

// Reading a reply runs in stages: the submessages are read first, then the shape is judged, and
// the capability text is parsed last. A reply with several problems is therefore refused for the
// earliest stage. Unlike the shape check alone, reading refuses a kind that is not listed.
TEST(OwnerStageReplyTest, ReadingOnTheRequester) {
  // The values "p" and "s" match no request, and reading does not mind: comparing them with what
  // was sent is the work of check_reply_echo.
  const std::string head =
      R"(answered_by { authority_id: "issuer-1" } path_family: "p" stage_ref: "s" )";
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  };
  // The order shows in pairs. "continuation_read_before_the_shape" has a forbidden capability and
  // an envelope without an audience, and the envelope is reported. The text "{x" is a json error
  // under ready_for_lowering, but under retry_later the shape error comes first. The bad hex
  // values fail in two ways: "abc" and "0" have an odd number of digits, "zz" and "g1" hold
  // characters that are not hex digits.
  const Case cases[] = {
      {"no_answered_by", R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER)",
       "owner_stage_reply.answered_by is required"},
      {"unlisted_kind", head + "reply_kind: 9", "owner_stage_reply.reply_kind is unspecified"},
      {"continuation_without_next",
       head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY continuation { }",
       "continuation.next_authority_ref is required"},
      {"continuation_claim_without_minter",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY
                 continuation { next_authority_ref { authority_id: "n" }
                   forwarded_claims { audience_authority_ref { authority_id: "n" } } })",
       "forwarded_claim.minted_by_authority_ref is required"},
      {"continuation_envelope_without_audience",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY
                 continuation { next_authority_ref { authority_id: "n" }
                   forwarded_claims { minted_by_authority_ref { authority_id: "m" }
                                      audience_authority_ref { authority_id: "n" } }
                   forwarded_claims_envelope { } })",
       "delegation_envelope.audience_authority_ref is required"},
      {"continuation_claim_bad_expiry",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY
                 continuation { next_authority_ref { authority_id: "n" }
                   forwarded_claims { minted_by_authority_ref { authority_id: "m" }
                                      audience_authority_ref { authority_id: "n" }
                                      claim_expires_at { nanos: 1000000000 } } })",
       "timestamp nanos is out of range"},
      {"continuation_read_before_the_shape",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY
                 resolved_source_capability: "{}"
                 continuation { next_authority_ref { authority_id: "n" }
                   forwarded_claims_envelope { } })",
       "delegation_envelope.audience_authority_ref is required"},
      {"continuation_ok",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY
                 continuation { next_authority_ref { authority_id: "n" }
                   forwarded_claims { minted_by_authority_ref { authority_id: "m" }
                                      audience_authority_ref { authority_id: "n" } }
                   forwarded_claims_envelope { audience_authority_ref { authority_id: "n" } } })",
       ""},
      {"retry_later_with_attachment",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER
                 attachment_ref { authority_ref { authority_id: "a" } })",
       ""},
      {"terminal_kind_unspecified",
       head + "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL terminal_projection { }",
       "terminal_projection.projection_kind is unspecified"},
      {"capability_not_json",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING resolved_source_capability: "{x")",
       "owner-stage resolved_source_capability payload is not valid json"},
      {"capability_bad_hex",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING resolved_source_capability: "{\"payload_ref_hex\":\"abc\"}")",
       "owner-stage resolved_source_capability payload_ref is not valid hex"},
      {"attachment_without_authority",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING attachment_ref { })",
       "attachment_ref.authority_ref is required"},
      {"capability_bad_layout_hash",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING resolved_source_capability: "{\"logical_layout_hash_hex\":\"zz\"}")",
       "owner-stage resolved_source_capability logical_layout_hash is not valid hex"},
      {"capability_bad_digest",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING resolved_source_capability: "{\"digest_hex\":\"0\"}")",
       "owner-stage resolved_source_capability digest_hex is not valid hex"},
      {"capability_bad_id",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING resolved_source_capability: "{\"capability_id_hex\":\"g1\"}")",
       "owner-stage resolved_source_capability capability_id is not valid hex"},
      {"capability_ok",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING resolved_source_capability: "{\"size_bytes\":3}")",
       ""},
      // Fields that each read soundly still make a reply of the wrong shape, and the shape is
      // judged before the carried capability is parsed.
      {"answerer_without_id",
       R"(answered_by { } path_family: "p" stage_ref: "s" reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER)",
       "owner_stage_reply.answered_by.authority_id is required"},
      {"no_stage",
       R"(answered_by { authority_id: "issuer-1" } path_family: "p" reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER)",
       "owner_stage_reply.stage_ref is required"},
      {"ready_with_a_sound_terminal",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING
                 resolved_source_capability: "{\"size_bytes\":3}"
                 terminal_projection { projection_kind: ROUTED_TERMINAL_PROJECTION_KIND_SEMANTIC_SUCCESS })",
       "ready_for_lowering must not carry continuation, attachment_ref, or terminal_projection"},
      {"attach_with_a_sound_continuation",
       head + R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING
                 attachment_ref { authority_ref { authority_id: "a" } }
                 continuation { next_authority_ref { authority_id: "n" } })",
       "attach_existing must carry only attachment_ref"},
      {"shape_before_the_capability",
       head +
           R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER resolved_source_capability: "{x")",
       "retry_later must not carry resolved_source_capability, continuation, or "
       "terminal_projection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader gives back a status only, so the caller goes on working with the reply it already
    // holds.
    EXPECT_EQ(
        std::string(read_owner_stage_reply(parse_text<v2::OwnerStageReply>(c.reply)).message()),
        c.error);
  }
}

// Covers what a requester checks after the reading: that the reply answers the request it sent,
// and that a continuation follows an edge declared for that request's path and stage.
TEST(OwnerStageReplyTest, AdmissionOnTheRequester) {
  const v2::RoutedAuthorityRequest sent = valid_request();
  auto reply = parse_text<v2::OwnerStageReply>(
      R"(answered_by { authority_id: "issuer-1" } path_family: "immediate_lowering" stage_ref: "issuer_validate")");
  // The reply has no kind yet and still passes, so the echo check looks at the answerer, path and
  // stage and leaves the kind to the other rules.
  EXPECT_TRUE(check_reply_echo(sent, reply).ok());
  reply.set_stage_ref("workflow_gate");
  EXPECT_EQ(check_reply_echo(sent, reply).message(), "owner_stage_reply stage_ref mismatch");
  reply.clear_answered_by();
  // The stage_ref is still the wrong one and the answerer is now gone too; what is pinned is that
  // such a reply counts as DataLoss, not as a caller's mistake.
  EXPECT_EQ(check_reply_echo(sent, reply).code(), absl::StatusCode::kDataLoss);

  // A continuation is declared only from the workflow gate.
  auto continuation = parse_text<v2::OwnerStageReply>(
      R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY
         continuation { next_authority_ref { authority_id: "issuer-1" } edge_ref: "workflow_to_issuer" })");
  // The request sent is for immediate_lowering/issuer_validate, which has no edge
  // "workflow_to_issuer", so the continuation is refused although it is well formed.
  EXPECT_EQ(check_continuation(sent, continuation, kNow).message(),
            "continuation edge is not declared for this stage");
  // Only the path and stage change. The same continuation then passes, which shows that the
  // request decides which edges are open and not the reply.
  v2::RoutedAuthorityRequest gate = sent;
  gate.set_path_family("gate_continue_then_adopt");
  gate.set_stage_ref("workflow_gate");
  // No claims are forwarded yet, so no envelope is asked for.
  EXPECT_TRUE(check_continuation(gate, continuation, kNow).ok());
  *continuation.mutable_continuation()->add_forwarded_claims() =
      claim("ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED");
  // One forwarded claim is enough to make the envelope mandatory, since the envelope is what ties
  // claims to an audience, a root request and an edge.
  EXPECT_EQ(check_continuation(gate, continuation, kNow).message(),
            "continuation forwarded_claims delegation envelope is required");
  *continuation.mutable_continuation()
       ->mutable_forwarded_claims_envelope() = parse_text<v2::DelegationEnvelope>(
      R"(audience_authority_ref { authority_id: "issuer-1" } bound_root_request_id: "payload-ref:p1"
         payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM bound_edge: "workflow_to_issuer")");
  // The envelope fits the continuation: its audience is the next authority, its bound_edge equals
  // the edge_ref and its kind is the forwarded claim. It sets no time bounds, so the clock cannot
  // refuse it.
  EXPECT_TRUE(check_continuation(gate, continuation, kNow).ok());
}

// Maps statuses to batch item statuses and back. The way out loses detail, as Unauthenticated and
// PermissionDenied both become FAILED_PRECONDITION, so a round trip need not return the code it
// began with.
TEST(RouteStageStatusTest, BothDirections) {
  EXPECT_EQ(route_stage_status_for(absl::UnauthenticatedError("u")),
            v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(route_stage_status_for(absl::PermissionDeniedError("p")),
            v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(route_stage_status_for(absl::NotFoundError("n")), v2::BATCH_ITEM_STATUS_MISS);
  // A status that was never set comes back as Internal and keeps its message, so an unfilled field
  // is not mistaken for success.
  const absl::Status unspecified = status_from_route_stage(v2::BATCH_ITEM_STATUS_UNSPECIFIED, "m");
  EXPECT_EQ(unspecified.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(unspecified.message(), "m");

  auto terminal = parse_text<v2::OwnerStageReply>(
      R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL
         terminal_projection { projection_kind: ROUTED_TERMINAL_PROJECTION_KIND_SEMANTIC_REJECT status_code: "not_found" })");
  // The label in status_code chooses the code, here "not_found" to NotFound, while the message
  // stays the general one for terminal replies.
  const absl::Status s = payload_ref_issuer_reply_error(terminal);
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(s.message(),
            "payload_ref issuer replied terminal; immediate lowering is not available");
  // A reject that carries "ok" must still be an error. Taking the label at its word would turn a
  // refusal into success, so it becomes PermissionDenied.
  terminal.mutable_terminal_projection()->set_status_code("ok");
  EXPECT_EQ(payload_ref_issuer_reply_error(terminal).code(), absl::StatusCode::kPermissionDenied);
}

// Turns an issuer's reply into the error that ends immediate lowering; among the listed kinds only
// ready_for_lowering gives OK. The function goes by the kind and does not repeat the shape check:
// "ready" passes here without a capability, so that check has to be run separately.
TEST(PayloadRefIssuerReplyTest, EveryNonLoweringKindEndsWithItsOwnError) {
  struct Case {
    const char* name;
    const char* reply;
    absl::StatusCode code;
    const char* message;
  };
  // An attachment with content is named in the message as kind and id, "lease:l-1". A status
  // snapshot is Unavailable, like retry_later, as neither is a final refusal. The upper-case
  // "NOT_FOUND" is not taken for NotFound and ends as FailedPrecondition. A terminal reply without
  // its projection is DataLoss, and the number 42 is handled like an unset kind.
  const Case cases[] = {
      {"ready", "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING",
       absl::StatusCode::kOk, ""},
      {"continue", "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY",
       absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer route must not continue_with_authority to a third authority"},
      {"retry_later", "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER",
       absl::StatusCode::kUnavailable,
       "payload_ref issuer replied retry_later; immediate lowering is not available"},
      {"attach_with_ref",
       R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING
          attachment_ref { attachment_kind: "lease" attachment_id: "l-1" })",
       absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer replied attach_existing via lease:l-1"},
      {"attach_without_ref", "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING",
       absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer replied attach_existing; immediate lowering is not available"},
      {"terminal_without_projection", "reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL",
       absl::StatusCode::kDataLoss,
       "payload_ref issuer terminal reply omitted terminal_projection"},
      {"terminal_status_snapshot",
       R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL
          terminal_projection { projection_kind: ROUTED_TERMINAL_PROJECTION_KIND_STATUS_SNAPSHOT })",
       absl::StatusCode::kUnavailable,
       "payload_ref issuer replied terminal; immediate lowering is not available"},
      {"terminal_family_defined_unknown_code",
       R"(reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL
          terminal_projection { projection_kind: ROUTED_TERMINAL_PROJECTION_KIND_FAMILY_DEFINED
                                status_code: "NOT_FOUND" })",
       absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer replied terminal; immediate lowering is not available"},
      {"unspecified", "", absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer reply kind is unsupported"},
      {"unlisted", "reply_kind: 42", absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer reply kind is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s = payload_ref_issuer_reply_error(parse_text<v2::OwnerStageReply>(c.reply));
    EXPECT_EQ(s.code(), c.code) << s;
    EXPECT_EQ(s.message(), c.message);
  }
}

// Writing a reply to the response judges its shape first and touches the output only on success,
// so a refused reply leaves no half-filled message behind.
TEST(RouteStageResponseTest, AReplyGoesOutOnlyInItsShape) {
  EXPECT_EQ(require_routed_request(v2::RouteAuthorityStageRequest()).message(),
            "routed_request is required");
  v2::OwnerStageReply out;
  // A marker that reveals any write, including a plain clear, made before the refusal.
  out.set_diagnostics("untouched");
  auto ready = parse_text<v2::OwnerStageReply>(
      R"(answered_by { authority_id: "issuer-1" } path_family: "immediate_lowering" stage_ref: "issuer_validate"
         reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING)");
  // No capability: refused by the shape rules, and nothing is written.
  EXPECT_EQ(owner_stage_reply_to_proto(ready, &out).message(),
            "ready_for_lowering requires resolved_source_capability");
  EXPECT_EQ(out.diagnostics(), "untouched");

  // The capability travels as json text in which payload_ref is written as hex, so "tok" goes out
  // as 746f6b and is decoded again by the token check below.
  ResolvedSourceCapability capability;
  capability.payload_ref = "tok";
  ready.set_resolved_source_capability(write_resolved_source_capability(capability));
  ASSERT_TRUE(owner_stage_reply_to_proto(ready, &out).ok());
  // Comparing the whole serialized message also shows that the old diagnostics marker is gone: the
  // output is replaced, not merged into.
  EXPECT_EQ(out.SerializeAsString(), ready.SerializeAsString());
  EXPECT_TRUE(check_issuer_capability_token(out.resolved_source_capability(), "tok").ok());
  // The token inside the capability has to equal the one that was asked about; otherwise a
  // well-formed reply about another payload would be accepted.
  EXPECT_EQ(check_issuer_capability_token(out.resolved_source_capability(), "other").message(),
            "payload_ref issuer reply payload_ref mismatch");

  // A kind that is none of the five is not judged and goes out as unspecified, whatever it
  // carries.
  for (int kind : {0, 7}) {
    SCOPED_TRACE(kind);
    // Copied from the ready reply, so that it carries a capability under a kind that is not one of
    // the five.
    v2::OwnerStageReply odd = ready;
    odd.set_reply_kind(static_cast<v2::RoutedOwnerStageReplyKind>(kind));
    ASSERT_TRUE(owner_stage_reply_to_proto(odd, &out).ok());
    // The number 7 is not passed on but flattened to unspecified, which the requester's reading
    // then refuses by name.
    EXPECT_EQ(out.reply_kind(), v2::ROUTED_OWNER_STAGE_REPLY_KIND_UNSPECIFIED);
    EXPECT_EQ(out.resolved_source_capability(), ready.resolved_source_capability());
  }
}

// Covers the json form of a capability: a full round trip, the defaults for absent members,
// tolerance for upper-case hex, and the refusals. A wrong type is an error that names the field,
// never a silent conversion.
TEST(CapabilityDocumentTest, RoundTripDefaultsAndTypeChecks) {
  ResolvedSourceCapability c;
  c.artifact_id = "cgid:byte_artifact~a~b~c~d~e";
  c.digest = std::string("\x01\xab", 2);
  c.payload_ref = "tok";
  // The largest unsigned 64-bit value, 2^64 - 1. A parser that went through a double would round
  // it to 2^64 and break the round trip.
  c.size_bytes = 18446744073709551615ull;
  c.expires_at_ms = 1700000000123;
  c.local = true;
  const std::string text = write_resolved_source_capability(c);
  // None of the values contains a space, so one found here would come from the formatting; the
  // writer must stay compact.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The bytes 0x01 and 0xab give "01ab": two lower-case digits per byte, with the leading zero
  // kept.
  EXPECT_NE(text.find(R"("digest_hex":"01ab")"), std::string::npos);
  auto parsed = parse_resolved_source_capability(text);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  // Compares the whole struct, so the members that were never set must survive the trip too.
  EXPECT_EQ(*parsed, c);

  auto defaults = parse_resolved_source_capability("{}");
  ASSERT_TRUE(defaults.ok());
  // Absent kinds default to 1 and not to zero, so an empty object is a complete document and
  // serves as the smallest valid capability in the reply tests.
  EXPECT_EQ(defaults->subject_kind, 1);
  EXPECT_EQ(defaults->owner_kind, 1);
  EXPECT_FALSE(defaults->local);

  // Hex members from another writer may use upper-case digits.
  auto upper = parse_resolved_source_capability(
      R"({"digest_hex":"01AB","capability_id_hex":"aBcD","payload_ref_hex":"FF00"})");
  ASSERT_TRUE(upper.ok()) << upper.status();
  EXPECT_EQ(upper->digest, std::string("\x01\xab", 2));
  EXPECT_EQ(upper->capability_id, "\xab\xcd");
  // The length is given because the second byte is zero; a plain literal would end there and leave
  // a string of one byte.
  EXPECT_EQ(upper->payload_ref, std::string("\xff\x00", 2));

  struct Case {
    std::string text;
    const char* error;
  };
  // "[]" is well-formed json but not an object, and shares the message for broken json. A mode of
  // 4294967296 is 2^32, one above the 32-bit maximum, and must be refused, not wrapped to 0. The
  // last case puts a raw 0xff byte inside a string, which is not valid UTF-8.
  const Case cases[] = {
      {"[]", "owner-stage resolved_source_capability payload is not valid json"},
      // A reply from elsewhere, held to the document bounds before it is parsed.
      {R"({"artifact_id":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "owner-stage resolved_source_capability payload nests containers deeper than 64 levels"},
      {R"({"size_bytes":-1})",
       "owner-stage resolved_source_capability field size_bytes has the wrong type"},
      {R"({"expires_at_ms":-5})",
       "owner-stage resolved_source_capability field expires_at_ms has the wrong type"},
      {R"({"local":"yes"})",
       "owner-stage resolved_source_capability field local has the wrong type"},
      {R"({"mode":4294967296})",
       "owner-stage resolved_source_capability field mode has the wrong type"},
      {R"({"artifact_id":7})",
       "owner-stage resolved_source_capability field artifact_id has the wrong type"},
      {R"({"selection_hash_hex":"zz"})",
       "owner-stage resolved_source_capability selection_hash is not valid hex"},
      {"{\"owner_id\":\"\xff\"}",
       "owner-stage resolved_source_capability payload is not valid json"},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the expected error identifies the one that failed.
    SCOPED_TRACE(c.error);
    EXPECT_EQ(parse_resolved_source_capability(c.text).status().message(), c.error);
  }
}

}  // namespace
}  // namespace marrowgate::daemon::wire

/*
 * Exercises both ends of routed stage admission, partly on made-up snapshots and partly over real
 * loopback gRPC connections with certificates made for the run. IssuerServer hosts a receiving
 * daemon that admits what it is sent, call_stage plays the requester, and both sides' snapshots
 * feed the derivation, binding and reply tables. The remaining tables call the functions directly.
 * Most cases start from one valid request or reply and change little, so the expected message
 * names the rule that refused. Time is pinned to kNow in nearly all of them, which makes the exact
 * edges of validity windows testable.
 */
#include "daemon/service/payload_transport/routed_authority_admission.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "daemon/app/server_startup.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/service/testing/test_pki.h"
#include "grpcpp/client_context.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

namespace ra = routed_authority;
using materialization_target_storage::make_peer_channel_credentials;
using materialization_target_storage::make_peer_daemon_channel;
using materialization_target_storage::PeerTlsOptions;
using testing::TestCertificate;
using testing::TestPki;

constexpr char kIssuer[] = "issuer-1";
// Expiry and start times in the cases are written against this: expires_at 1000 is already over,
// not_before 1000 has just begun, 1001 is still ahead and 2000 is a valid expiry.
const absl::Time kNow = absl::FromUnixSeconds(1000);
// The prefix of an authority identity; the certificates append an id such as issuer-1 to it to
// form a URI name.
const std::string kDomain(wire::kAuthorityTrustDomainPrefix);

using wire::testing::parse_text;

// The issuer's request of the wire rules' tests without a hop report: admitted at kNow.
v2::RoutedAuthorityRequest issuer_request() {
  v2::RoutedAuthorityRequest request = wire::testing::issuer_validate_request();
  // With no report check_sender_hop_auth returns OK at once, so the same request can be sent over
  // plaintext, TLS or mutual TLS and fail for other reasons only.
  request.clear_hop_auth_context();
  return request;
}

// Echoes the authority, path family and stage of the request, which are what reply admission
// compares first. Retry-later carries no continuation, so an unchanged reply depends on route and
// channel alone. The tables break one echoed field at a time.
v2::OwnerStageReply retry_reply(const v2::RoutedAuthorityRequest& request) {
  v2::OwnerStageReply reply;
  *reply.mutable_answered_by() = request.authority_ref();
  reply.set_path_family(request.path_family());
  reply.set_stage_ref(request.stage_ref());
  reply.set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER);
  return reply;
}

// A forwarded claim from "owner" to "issuer-1" of the given provenance (text form).
v2::ForwardedClaim forwarded_claim(const char* provenance) {
  // The authority kinds are left out on both references and so read as internal authority. The
  // provenance is pasted in as an enum name, which lets a case pick it with a plain string.
  return parse_text<v2::ForwardedClaim>(absl::StrCat(
      R"(claim_kind: "publish_workflow_gate" claim_payload: "admit" provenance: )", provenance,
      R"( minted_by_authority_ref { authority_id: "owner" } audience_authority_ref { authority_id: "issuer-1" })"));
}

// Gives every envelope of the request the edge and adds a claim with its envelope.
void reach_over_edge(v2::RoutedAuthorityRequest& r, const char* path, const char* stage,
                     const char* provenance) {
  r.set_path_family(path);
  r.set_stage_ref(stage);
  *r.add_forwarded_claims() = forwarded_claim(provenance);
  *r.mutable_forwarded_claims_envelope() = r.portable_credential_envelope();
  // The claims envelope starts as a copy of the credential's, so audience, root request and
  // validity already fit. The payload kind must change, or the envelope would be refused as a kind
  // mismatch.
  r.mutable_forwarded_claims_envelope()->set_payload_kind(
      v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM);
  // The three envelopes need the same path and edge. The policy is looked up with the edge of the
  // claims envelope, and an envelope scoped differently would fail on its scope before the rule a
  // case is after.
  for (v2::DelegationEnvelope* env :
       {r.mutable_portable_credential_envelope(), r.mutable_forwardable_evidence_envelope(),
        r.mutable_forwarded_claims_envelope()}) {
    env->set_bound_path_family(path);
    env->set_bound_edge("workflow_to_issuer");
  }
}

// The receiving daemon "issuer-1": RouteAuthorityStage snapshots its call, admits the request at
// kNow and answers with the admission's refusal, or with a retry-later reply naming the
// requested authority. Records every snapshot and every admitted stage.
class IssuerService final : public v2::StoreDaemonService::Service {
 public:
  grpc::Status RouteAuthorityStage(grpc::ServerContext* context,
                                   const v2::RouteAuthorityStageRequest* request,
                                   v2::RouteAuthorityStageResponse* response) override {
    // Taken inside the handler while the call is alive; the snapshot owns its strings and can be
    // stored after the call ends.
    const ra::TransportPeerSnapshot snapshot = snapshot_server_transport_peer(*context);
    absl::StatusOr<AdmittedRoutedStage> admitted =
        admit_routed_stage(request->routed_request(), snapshot, kIssuer, kNow);
    // Admission touches no shared data, so the lock covers just the recording and the reply. gRPC
    // runs handlers on its own threads while the test thread reads the vectors.
    absl::MutexLock lock(&mu_);
    // Recorded before the outcome is looked at, so a refused call also shows how its requester
    // appeared. The transport peer check further down learns its address this way.
    snapshots_.push_back(snapshot);
    if (!admitted.ok()) {
      // A refusal travels inside the response and the call itself still ends with OK. Tests can
      // thus tell a refused request from a broken connection.
      response->set_status(route_admission_item_status(admitted.status()));
      response->set_message(std::string(admitted.status().message()));
      return grpc::Status::OK;
    }
    // Copied, because the admitted request is read again below for the reply.
    admitted_.push_back(*admitted);
    response->set_status(v2::BATCH_ITEM_STATUS_OK);
    *response->mutable_owner_stage_reply() = retry_reply(admitted->request);
    return grpc::Status::OK;
  }

  ra::TransportPeerSnapshot last_snapshot() const {
    absl::MutexLock lock(&mu_);
    // Before the first call this is an empty snapshot rather than undefined behaviour from back()
    // on an empty vector.
    return snapshots_.empty() ? ra::TransportPeerSnapshot{} : snapshots_.back();
  }
  std::vector<AdmittedRoutedStage> admitted() const {
    absl::MutexLock lock(&mu_);
    // Returns a copy made under the lock, so the caller can go through it while later calls
    // append.
    return admitted_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable absl::Mutex mu_;
  std::vector<ra::TransportPeerSnapshot> snapshots_ ABSL_GUARDED_BY(mu_);
  std::vector<AdmittedRoutedStage> admitted_ ABSL_GUARDED_BY(mu_);
};

// One issuer on 127.0.0.1 (port chosen by the system) with the daemon's server credentials.
class IssuerServer {
 public:
  // Without TLS material the server speaks plaintext; with it, the material decides whether
  // requesters must show a certificate.
  explicit IssuerServer(const std::optional<TlsMaterial>& tls) {
    grpc::ServerBuilder builder;
    // Port 0 asks the system for a free port, so tests can run side by side. The chosen number
    // reaches port_ when the server starts, and port_ must stay valid until then.
    builder.AddListeningPort("127.0.0.1:0", server_credentials(tls), &port_);
    builder.RegisterService(&service_);
    // Yields null when the server can't start, for instance when the port can't be bound;
    // started() turns that into a check for the tests.
    server_ = builder.BuildAndStart();
  }
  ~IssuerServer() {
    // Ends the serving before any member is destroyed, so no handler is left running on the
    // service.
    if (server_ != nullptr) server_->Shutdown();
  }

  bool started() const { return server_ != nullptr && port_ != 0; }
  std::string address() const { return absl::StrCat("127.0.0.1:", port_); }
  IssuerService& service() { return service_; }

 private:
  // Declared before the server because members are destroyed in reverse: the server has to go
  // first, as it holds a bare pointer to the service.
  IssuerService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// What a requester sees of one RouteAuthorityStage call, taken after it completed.
struct StageCall {
  // Tells whether the call went through at all; the admission's verdict is the status inside the
  // response.
  grpc::Status status;
  v2::RouteAuthorityStageResponse response;
  ra::TransportPeerSnapshot snapshot;
};

// Sends one request over a channel of its own and returns both the answer and how the issuer
// looked from this side. The channel is built with the same helper the daemon uses for its peers.
StageCall call_stage(const std::string& address,
                     std::shared_ptr<grpc::ChannelCredentials> credentials,
                     const v2::RoutedAuthorityRequest& request) {
  std::unique_ptr<v2::StoreDaemonService::Stub> stub =
      v2::StoreDaemonService::NewStub(make_peer_daemon_channel(address, std::move(credentials)));
  grpc::ClientContext context;
  // A guard against hanging, not a measurement.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  v2::RouteAuthorityStageRequest wrapped;
  *wrapped.mutable_routed_request() = request;
  StageCall call;
  call.status = stub->RouteAuthorityStage(&context, wrapped, &call.response);
  // Has to follow the blocking call: the client context learns its peer and authentication from
  // the connection the call ran on. It also has to happen before the context goes out of scope.
  call.snapshot = snapshot_client_transport_peer(context);
  return call;
}

// The certificates of the tests, made once per program: an issuer whose first identity is its
// daemon id, issuers presenting SPIFFE authority identities (in the trust domain, two of them, one
// of another domain), and a requester "daemon-b" that also presents the authority "workflow-1".
struct Certificates {
  // Declared ahead of the certificates, since members are initialised in order and the constructor
  // issues from it.
  TestPki pki;
  TestCertificate issuer, spiffe_issuer, two_authorities, foreign_domain, requester;

  explicit Certificates(const std::string& dir) : pki(dir) {
    issuer = pki.issue("issuer", "DNS:issuer-1,IP:127.0.0.1");
    spiffe_issuer = pki.issue("spiffe_issuer", "URI:" + kDomain + "issuer-1,IP:127.0.0.1");
    // The requested authority issuer-1 is deliberately second here: the first identity in the
    // trust domain decides, so this certificate presents "other".
    two_authorities = pki.issue(
        "two_authorities", "URI:" + kDomain + "other,URI:" + kDomain + "issuer-1,IP:127.0.0.1");
    // Same authority path and id as a valid identity, but under another trust domain, so the
    // domain check alone tells them apart.
    foreign_domain = pki.issue("foreign_domain",
                               "URI:spiffe://elsewhere.example/authority/issuer-1,"
                               "IP:127.0.0.1");
    // Used as a client certificate only, so it needs no address entry. Its two names show that the
    // principal and the presented authority can differ: daemon-b and workflow-1.
    requester = pki.issue("requester", "DNS:daemon-b,URI:" + kDomain + "workflow-1");
  }

  // The CA is handed over when client certificates are to be demanded. Otherwise the server proves
  // itself but its requester stays unauthenticated, as in the one-sided TLS case.
  TlsMaterial server(const TestCertificate& cert, bool require_client) const {
    return TlsMaterial{cert.cert_pem, cert.key_pem, require_client ? pki.ca_pem() : ""};
  }
  std::shared_ptr<grpc::ChannelCredentials> client(bool present_certificate) const {
    // The CA is set in either case, so the issuer's certificate is always verified; the
    // requester's own certificate and key are added on demand.
    PeerTlsOptions tls{true, "", "", pki.ca_pem()};
    if (present_certificate) {
      tls.cert_chain_pem = requester.cert_pem;
      tls.private_key_pem = requester.key_pem;
    }
    absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> made =
        make_peer_channel_credentials(tls);
    EXPECT_TRUE(made.ok()) << made.status();
    // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
    // above and null is handed back.
    return made.ok() ? *made : nullptr;
  }
};

const Certificates& certificates() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // costly key generation isn't repeated for each test. The object is never deleted and therefore
  // usable until the program ends.
  static const Certificates* made = [] {
    // Bazel sets this variable to a private directory per test; a run by hand falls back to /tmp.
    const char* tmp = std::getenv("TEST_TMPDIR");
    return new Certificates(absl::StrCat(tmp != nullptr ? tmp : "/tmp", "/routed_pki"));
  }();
  return *made;
}

// Builds a native reference. With an epoch it gets an operation fencing context; without one the
// context is absent, which compares unequal to an epoch of 0.
ra::AuthorityRef authority(ra::AuthorityKind kind, const std::string& id,
                           std::optional<uint64_t> epoch = std::nullopt) {
  ra::AuthorityRef ref{kind, id, std::nullopt};
  if (epoch.has_value()) {
    ref.fencing_context =
        ra::RoutedFencingContext{ra::FencingPrincipalKind::kOperation, "op", *epoch};
  }
  return ref;
}

class RoutedAdmissionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing certificate shows up
  // once here and not as a row of odd TLS errors.
  void SetUp() override { ASSERT_TRUE(certificates().pki.ok()) << "openssl failed"; }
};

// The receiving side's steps in order, each failure its own, over a plaintext loopback hop at
// kNow; the trace says how far admission got (what the call's span shows).
TEST(ReceivingAdmissionTest, ChecksInOrderAndTracesHowFarTheyGot) {
  // The order follows the steps of admit_routed_stage, and the checks below compare with > and >=,
  // so a new step has to be inserted at its place.
  enum Reached { kConversion, kHop, kBinding, kDisclosure, kAdmitted };
  struct Case {
    const char* name;
    // Takes the request by reference and breaks it in place; generic lambdas keep the table rows
    // short.
    std::function<void(v2::RoutedAuthorityRequest&)> mutate;
    absl::StatusCode code;
    const char* error;
  };
  // The base request is valid and brings a hop report of its own. A case with two defects checks
  // which of them is found first.
  const Case cases[] = {
      {"valid", [](auto&) {}, absl::StatusCode::kOk, ""},
      {"no_authority", [](auto& r) { r.clear_authority_ref(); }, absl::StatusCode::kInvalidArgument,
       "routed_request.authority_ref is required"},
      {"empty_key",
       [](auto& r) { r.mutable_portable_credential()->mutable_address()->clear_binding_key(); },
       absl::StatusCode::kInvalidArgument,
       "routed_request.portable_credential.address.binding_key is required"},
      {"hop_overclaim",
       [](auto& r) {
         // The peer used below is an unauthenticated loopback address, class 1, so a report of
         // mutual auth, class 2, claims more than the channel shows.
         r.mutable_hop_auth_context()->set_auth_class(
             v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH);
       },
       absl::StatusCode::kFailedPrecondition,
       "sender-reported hop auth exceeds transport-derived peer auth"},
      {"hop_peer_id_without_mutual_auth",
       [](auto& r) { r.mutable_hop_auth_context()->set_authenticated_peer_daemon_id("x"); },
       absl::StatusCode::kFailedPrecondition,
       "sender-reported authenticated_peer_daemon_id does not match transport"},
      {"hop_transport_peer",
       [](auto& r) { r.mutable_hop_auth_context()->set_transport_peer("ipv4:127.0.0.2:1"); },
       absl::StatusCode::kFailedPrecondition,
       "sender-reported transport_peer does not match transport"},
      {"other_daemon", [](auto& r) { r.mutable_authority_ref()->set_authority_id("issuer-2"); },
       absl::StatusCode::kUnauthenticated,
       "requested authority does not match the receiving daemon"},
      {"no_portable_envelope", [](auto& r) { r.clear_portable_credential_envelope(); },
       absl::StatusCode::kFailedPrecondition,
       "portable_credential delegation envelope is required"},
      {"evidence_without_envelope", [](auto& r) { r.clear_forwardable_evidence_envelope(); },
       absl::StatusCode::kFailedPrecondition,
       "forwardable_evidence delegation envelope is required"},
      {"envelope_without_evidence", [](auto& r) { r.clear_forwardable_evidence(); },
       absl::StatusCode::kFailedPrecondition,
       "forwardable_evidence delegation envelope present without evidence payload"},
      {"evidence_envelope_kind_zero",
       [](auto& r) { r.mutable_forwardable_evidence_envelope()->clear_payload_kind(); },
       absl::StatusCode::kFailedPrecondition, "delegation envelope payload_kind mismatch"},
      {"audience_fencing_differs",
       [](auto& r) {
         // Creates an empty fencing context and sets nothing in it. Presence alone makes the
         // audience a different authority from the requested one.
         r.mutable_portable_credential_envelope()
             ->mutable_audience_authority_ref()
             ->mutable_fencing_context();
       },
       absl::StatusCode::kPermissionDenied,
       "delegation envelope audience does not match requested authority"},
      {"root_differs", [](auto& r) { r.mutable_request_metadata()->set_root_request_id("other"); },
       absl::StatusCode::kFailedPrecondition, "delegation envelope root_request_id mismatch"},
      {"path_differs",
       [](auto& r) { r.mutable_portable_credential_envelope()->set_bound_path_family("x"); },
       absl::StatusCode::kFailedPrecondition, "delegation envelope path_family mismatch"},
      {"edge_without_claims",
       [](auto& r) { r.mutable_portable_credential_envelope()->set_bound_edge("e"); },
       absl::StatusCode::kFailedPrecondition,
       "delegation envelope unexpectedly scoped to an undeclared edge"},
      {"expires_now",
       [](auto& r) {
         // Equal to kNow: the expiry second itself is already outside the window.
         r.mutable_portable_credential_envelope()->mutable_expires_at()->set_seconds(1000);
       },
       absl::StatusCode::kFailedPrecondition, "delegation envelope expired"},
      {"not_before_now",
       [](auto& r) {
         // Equal to kNow: the first second of the window is inside it, so together with the expiry
         // case the window is closed at the start and open at the end.
         r.mutable_portable_credential_envelope()->mutable_not_before()->set_seconds(1000);
       },
       absl::StatusCode::kOk, ""},
      {"not_before_later",
       [](auto& r) {
         // One second past kNow, the nearest value that is refused.
         r.mutable_portable_credential_envelope()->mutable_not_before()->set_seconds(1001);
       },
       absl::StatusCode::kFailedPrecondition, "delegation envelope is not yet valid"},
      {"claims_on_immediate_lowering",
       [](auto& r) {
         // The provenance is one this stage accepts, so the refusal can come only from claims not
         // being among its payload kinds.
         reach_over_edge(r, "immediate_lowering", "issuer_validate",
                         "ROUTED_FORWARDED_CLAIM_PROVENANCE_INGRESS_LOCAL");
       },
       absl::StatusCode::kFailedPrecondition,
       "stage disclosure policy forbids forwarded claims on this edge"},
      {"evidence_on_gate_edge",
       [](auto& r) {
         // Over this edge the gate takes claims but no evidence, and the base request still
         // carries evidence. The provenance fits, which leaves the evidence as the sole reason.
         reach_over_edge(r, "gate_continue_then_adopt", "workflow_gate",
                         "ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED");
       },
       absl::StatusCode::kFailedPrecondition,
       "stage disclosure policy forbids forwarding evidence on this edge"},
      {"ingress_claim_at_issuer",
       [](auto& r) {
         // This stage takes all three payload kinds over the edge but accepts
         // authority-authenticated claims only, so the provenance is what fails.
         reach_over_edge(r, "gate_continue_then_adopt", "issuer_validate",
                         "ROUTED_FORWARDED_CLAIM_PROVENANCE_INGRESS_LOCAL");
       },
       absl::StatusCode::kFailedPrecondition,
       "forwarded claim provenance is not allowed by stage disclosure policy"},
      {"authority_claim_at_issuer",
       [](auto& r) {
         // The same request with the accepted provenance passes, which shows that the previous
         // refusal hung on that one value.
         reach_over_edge(r, "gate_continue_then_adopt", "issuer_validate",
                         "ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED");
       },
       absl::StatusCode::kOk, ""},
      // The request is read in message order, its metadata last, before any text is required.
      {"second_claim_without_audience_before_a_bad_envelope",
       [](auto& r) {
         *r.add_forwarded_claims() =
             forwarded_claim("ROUTED_FORWARDED_CLAIM_PROVENANCE_UNSPECIFIED");
         *r.add_forwarded_claims() =
             forwarded_claim("ROUTED_FORWARDED_CLAIM_PROVENANCE_UNSPECIFIED");
         // Two defects: this claim lacks its audience and the envelope after it has nanos of -1.
         // Claims are read before their envelope, so the missing audience is reported.
         r.mutable_forwarded_claims(1)->clear_audience_authority_ref();
         r.mutable_forwarded_claims_envelope()->mutable_not_before()->set_nanos(-1);
       },
       absl::StatusCode::kInvalidArgument, "forwarded_claim.audience_authority_ref is required"},
      {"claims_envelope_without_audience",
       [](auto& r) { r.mutable_forwarded_claims_envelope()->set_bound_edge("e"); },
       absl::StatusCode::kInvalidArgument,
       "delegation_envelope.audience_authority_ref is required"},
      {"deadline_nanos_negative",
       [](auto& r) { r.mutable_request_metadata()->mutable_deadline()->set_nanos(-1); },
       absl::StatusCode::kInvalidArgument, "timestamp nanos is out of range"},
      {"deadline_nanos_billion_before_an_empty_stage",
       [](auto& r) {
         // The empty stage would be refused as well, but the timestamp is read first. Its value is
         // one above the highest allowed, 999999999.
         r.clear_stage_ref();
         r.mutable_request_metadata()->mutable_deadline()->set_nanos(1000000000);
       },
       absl::StatusCode::kInvalidArgument, "timestamp nanos is out of range"},
      {"deadline_nanos_highest",
       [](auto& r) { r.mutable_request_metadata()->mutable_deadline()->set_nanos(999999999); },
       absl::StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so one mutation can't leak into the next.
    v2::RoutedAuthorityRequest request = wire::testing::issuer_validate_request();
    c.mutate(request);
    RoutedStageTrace trace;
    // The braces build a snapshot with a loopback URI and no authentication, which derives as a
    // deployment trusted channel without a server being started.
    const absl::StatusOr<AdmittedRoutedStage> admitted = admit_routed_stage(
        request, {"ipv4:127.0.0.1:4000", false, "", {}}, std::string(kIssuer), kNow, &trace);
    // Code and message are both compared because several rules share a code and would otherwise
    // pass for one another.
    EXPECT_EQ(admitted.status().code(), c.code);
    EXPECT_EQ(admitted.status().message(), c.error);
    // Where it stopped: a conversion failure leaves the trace empty, later ones fill it up to
    // the step that refused.
    const absl::string_view error = c.error;
    // Works out the step from the expected refusal. In this table invalid argument comes from
    // conversion alone, the "sender-reported" texts from the hop check and unauthenticated from
    // the binding; what remains, permission denied included, is disclosure.
    const Reached reached = admitted.ok()                                  ? kAdmitted
                            : c.code == absl::StatusCode::kInvalidArgument ? kConversion
                            : absl::StartsWith(error, "sender-reported")   ? kHop
                            : c.code == absl::StatusCode::kUnauthenticated ? kBinding
                                                                           : kDisclosure;
    EXPECT_EQ(trace.converted, reached > kConversion);
    // Peer class and continuity are recorded together right after conversion, so they are present
    // even when the hop check refuses.
    EXPECT_EQ(trace.peer_auth_class.has_value(), reached > kConversion);
    EXPECT_EQ(trace.continuity.has_value(), reached > kConversion);
    // Empty unless the binding refused; refusals of the other steps must not end up in this field.
    EXPECT_EQ(trace.binding_failure.value_or(""), reached == kBinding ? c.error : "");
    // Present from the disclosure step on, so an admitted request has it as well, set to false.
    EXPECT_EQ(trace.disclosure_blocked.has_value(), reached >= kDisclosure);
    EXPECT_EQ(trace.disclosure_blocked.value_or(false), reached == kDisclosure);
  }

  // Without a receiving identity (no payload transport broker), a request that passed the hop
  // check goes no further.
  RoutedStageTrace trace;
  // The request is valid and its hop report passes, so the missing receiver id is the first thing
  // that stops it.
  const absl::StatusOr<AdmittedRoutedStage> unbound =
      admit_routed_stage(wire::testing::issuer_validate_request(),
                         {"ipv4:127.0.0.1:4000", false, "", {}}, std::nullopt, kNow, &trace);
  EXPECT_EQ(unbound.status(),
            absl::FailedPreconditionError("payload transport broker unavailable"));
  // The policy had been looked up, but neither binding nor disclosure was tried, so their fields
  // stay unset.
  EXPECT_TRUE(trace.continuity.has_value());
  EXPECT_FALSE(trace.binding_failure.has_value() || trace.disclosure_blocked.has_value());
}

TEST_F(RoutedAdmissionTest, SnapshotsAndDerivedPeersOnBothEnds) {
  const Certificates& certs = certificates();
  struct Case {
    const char* name;
    std::optional<TlsMaterial> tls;
    bool client_certificate;
    // The issuer's view of the requester.
    ra::PeerAuthClass server_class;
    // Left empty where no identity is proved; the expected principal is then the peer URI, whose
    // port isn't known in advance.
    std::string server_principal;  // empty: the peer URI
    std::optional<std::string> server_authority;
    // The requester's view of the issuer.
    ra::PeerAuthClass client_class;
    std::string client_principal;  // empty: the peer URI
  };
  // In plaintext both ends see a local, unauthenticated peer. One-sided TLS is asymmetric: the
  // requester has verified the issuer and sees mutual auth, while the issuer sees just a loopback
  // address. With certificates on both sides each end sees the other's identity.
  const Case cases[] = {
      {"plaintext", std::nullopt, false, ra::PeerAuthClass::kDeploymentTrustedChannel, "",
       std::nullopt, ra::PeerAuthClass::kDeploymentTrustedChannel, ""},
      {"tls", certs.server(certs.issuer, false), false,
       ra::PeerAuthClass::kDeploymentTrustedChannel, "", std::nullopt,
       ra::PeerAuthClass::kDaemonMutualAuth, "issuer-1"},
      {"mutual_tls", certs.server(certs.issuer, true), true, ra::PeerAuthClass::kDaemonMutualAuth,
       "daemon-b", "workflow-1", ra::PeerAuthClass::kDaemonMutualAuth, "issuer-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps its record to a single call, which the count of admitted
    // stages below depends on.
    IssuerServer server(c.tls);
    ASSERT_TRUE(server.started());
    const StageCall call = call_stage(
        server.address(),
        c.tls.has_value() ? certs.client(c.client_certificate) : grpc::InsecureChannelCredentials(),
        issuer_request());
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    EXPECT_EQ(call.response.status(), v2::BATCH_ITEM_STATUS_OK) << call.response.message();

    const ra::TransportPeerSnapshot seen = server.service().last_snapshot();
    // The requester's port is picked by the system, so no more than the address can be compared.
    EXPECT_TRUE(absl::StartsWith(seen.peer, "ipv4:127.0.0.1:")) << seen.peer;
    // The issuer's side is authenticated exactly when the requester showed a certificate; TLS on
    // its own doesn't do it.
    EXPECT_EQ(seen.is_peer_authenticated, c.client_certificate);
    const ra::TransportDerivedPeer requester = derive_transport_peer(seen);
    EXPECT_EQ(requester.peer_auth_class, c.server_class);
    // Both enumerations use the same numbers, so comparing as integers checks that the kind
    // follows the class.
    EXPECT_EQ(static_cast<int>(requester.transport_kind), static_cast<int>(c.server_class));
    EXPECT_EQ(requester.principal, c.server_principal.empty() ? seen.peer : c.server_principal);
    EXPECT_EQ(requester.transport_peer, seen.peer);
    if (c.server_authority.has_value()) {
      // Fatal, because the next check dereferences the optional.
      ASSERT_TRUE(requester.authority_ref.has_value());
      // A URI identity names an id but no kind or epoch, so the result is an internal authority
      // without fencing.
      EXPECT_EQ(*requester.authority_ref,
                authority(ra::AuthorityKind::kInternalAuthority, *c.server_authority));
      // The property name prefixes the principal; the DNS name is the principal here although the
      // certificate also presents an authority.
      EXPECT_EQ(requester.authenticated_identity, seen.peer_identity_property_name + ":daemon-b");
    } else {
      EXPECT_FALSE(requester.authority_ref.has_value());
    }

    // From this side the whole URI is known, since the peer is the address that was dialled.
    EXPECT_EQ(call.snapshot.peer, "ipv4:" + server.address());
    const ra::TransportDerivedPeer issuer = derive_transport_peer(call.snapshot);
    EXPECT_EQ(issuer.peer_auth_class, c.client_class);
    EXPECT_EQ(issuer.principal,
              c.client_principal.empty() ? call.snapshot.peer : c.client_principal);
    if (c.tls.has_value()) {
      // gRPC takes the identities from the subject alternative names, so the DNS entry of the
      // certificate comes out first.
      EXPECT_EQ(call.snapshot.peer_identity_property_name, "x509_subject_alternative_name");
      ASSERT_FALSE(call.snapshot.peer_identities.empty());
      EXPECT_EQ(call.snapshot.peer_identities.front(), "issuer-1");
    }

    // Admitted over every channel, bound to the receiving daemon with the requester recorded.
    const std::vector<AdmittedRoutedStage> admitted = server.service().admitted();
    // Fatal, because the checks below index the first element.
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].binding.binding_kind, std::string(ra::kReceiverLocalAuthorityBinding));
    // The binding names what the request asked for, this daemon, and not the requester.
    EXPECT_EQ(admitted[0].binding.authority, authority(ra::AuthorityKind::kIssuerDaemon, kIssuer));
    // The requester is kept in the binding with the class its channel earned, whatever that was.
    EXPECT_EQ(admitted[0].binding.peer.peer_auth_class, c.server_class);
    EXPECT_EQ(admitted[0].binding.bound_at, kNow);
  }
}

TEST_F(RoutedAdmissionTest, ReceivingDaemonRefusesHostileRequestsAndBindsNothing) {
  const Certificates& certs = certificates();
  // Two servers stay up for the whole table: one shows requesters as loopback peers, the other as
  // daemon-b.
  IssuerServer plain(std::nullopt);
  IssuerServer mutual(certs.server(certs.issuer, true));
  ASSERT_TRUE(plain.started() && mutual.started());
  struct Case {
    const char* name;
    bool over_mutual_tls;
    std::function<void(v2::RoutedAuthorityRequest&)> mutate;
    const char* error;  // empty: admitted
  };
  // The base request has no report, so the accessor creates one and the case fills a single field.
  // What it leaves unset makes no claim.
  auto hop = [](v2::RoutedAuthorityRequest& r) { return r.mutable_hop_auth_context(); };
  // Several reports come in pairs, once over each kind of channel: the same words are a false
  // claim over plaintext and true over mutual TLS.
  const Case cases[] = {
      {"no_hop_report", false, [](auto&) {}, ""},
      {"mutual_auth_claimed_over_plaintext", false,
       [&](auto& r) {
         // Plaintext loopback derives class 1 and the report says 2, so it is refused.
         hop(r)->set_auth_class(v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH);
       },
       "sender-reported hop auth exceeds transport-derived peer auth"},
      {"mutual_auth_reported_over_mutual_tls", true,
       [&](auto& r) {
         // The report equals the derived class, 2, which is allowed; only a stronger claim is
         // refused.
         hop(r)->set_auth_class(v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH);
       },
       ""},
      {"trusted_channel_reported_over_loopback", false,
       [&](auto& r) {
         // The loopback peer really has this class, so the report is accepted without a
         // certificate.
         hop(r)->set_auth_class(v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL);
       },
       ""},
      {"peer_daemon_id_over_plaintext", false,
       [&](auto& r) { hop(r)->set_authenticated_peer_daemon_id("daemon-b"); },
       "sender-reported authenticated_peer_daemon_id does not match transport"},
      {"peer_daemon_id_over_mutual_tls", true,
       [&](auto& r) { hop(r)->set_authenticated_peer_daemon_id("daemon-b"); }, ""},
      {"other_peer_daemon_id", true,
       [&](auto& r) { hop(r)->set_authenticated_peer_daemon_id("daemon-c"); },
       "sender-reported authenticated_peer_daemon_id does not match transport"},
      {"transport_peer_not_ours", false,
       [&](auto& r) { hop(r)->set_transport_peer("ipv4:127.0.0.1:1"); },
       "sender-reported transport_peer does not match transport"},
      {"another_daemon", true,
       [](auto& r) { r.mutable_authority_ref()->set_authority_id("issuer-2"); },
       "requested authority does not match the receiving daemon"},
      {"envelope_for_another_audience", true,
       [](auto& r) {
         // The audience is the requester itself, so the evidence was not scoped to the daemon
         // being asked, although the channel and the other envelope are in order.
         r.mutable_forwardable_evidence_envelope()
             ->mutable_audience_authority_ref()
             ->set_authority_id("daemon-b");
       },
       "delegation envelope audience does not match requested authority"},
      {"envelope_expired", true,
       [](auto& r) {
         // The server admits at kNow, 1000, so this expiry has just been reached; the requester's
         // real clock plays no part.
         r.mutable_portable_credential_envelope()->mutable_expires_at()->set_seconds(1000);
       },
       "delegation envelope expired"},
  };
  // Running count of what should have been bound so far on both servers.
  size_t admitted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssuerServer& server = c.over_mutual_tls ? mutual : plain;
    v2::RoutedAuthorityRequest request = issuer_request();
    c.mutate(request);
    const StageCall call = call_stage(
        server.address(),
        c.over_mutual_tls ? certs.client(true) : grpc::InsecureChannelCredentials(), request);
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    // The service sets no message when it admits, so the same comparison covers both outcomes.
    EXPECT_EQ(call.response.message(), c.error);
    const bool refused = *c.error != '\0';
    // Every refusal here is a failed precondition of the item, unauthenticated and
    // permission-denied ones included; nothing is bound for it.
    EXPECT_EQ(call.response.status(),
              refused ? v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION : v2::BATCH_ITEM_STATUS_OK);
    // A reply comes with admitted requests only; a refused requester learns the status and message
    // and nothing more.
    EXPECT_EQ(call.response.has_owner_stage_reply(), !refused);
    if (!refused) ++admitted;
    // Both servers are summed after every call, so a refusal that still recorded a stage is caught
    // at the case that caused it.
    EXPECT_EQ(plain.service().admitted().size() + mutual.service().admitted().size(), admitted);
  }

  // The requester may name its own transport peer exactly as the receiver sees it.
  const ra::TransportPeerSnapshot seen = plain.service().last_snapshot();
  v2::RoutedAuthorityRequest request = issuer_request();
  // Still names the connection of an earlier call, so the first attempt below may be refused; its
  // answer isn't checked.
  request.mutable_hop_auth_context()->set_transport_peer(seen.peer);
  // One channel serves both attempts, because the peer text contains the requester's port and
  // another connection would get another port.
  std::shared_ptr<grpc::Channel> channel =
      make_peer_daemon_channel(plain.address(), grpc::InsecureChannelCredentials());
  auto stub = v2::StoreDaemonService::NewStub(channel);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first call learns the connection's own peer text, the second presents it.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::RouteAuthorityStageRequest wrapped;
    *wrapped.mutable_routed_request() = request;
    v2::RouteAuthorityStageResponse response;
    // Checks just that the call went through, as a refusal is also delivered over a successful
    // call.
    ASSERT_TRUE(stub->RouteAuthorityStage(&context, wrapped, &response).ok());
    if (attempt == 1) {
      EXPECT_EQ(response.status(), v2::BATCH_ITEM_STATUS_OK) << response.message();
    }
    // The service records refused calls too, so the first attempt gives the right peer text
    // whether or not it was admitted.
    request.mutable_hop_auth_context()->set_transport_peer(plain.service().last_snapshot().peer);
  }
}

// Derived peers of real calls: the requester's view of issuers with each certificate, and the
// issuer's view of a loopback requester and of the mutually authenticated "daemon-b".
struct Peers {
  ra::TransportDerivedPeer issuer, spiffe_issuer, two_authorities, foreign_domain;
  ra::TransportDerivedPeer loopback, requester;
  std::string plain_address;  // of the plaintext issuer the loopback peer answered from
};

// Derives peers from completed TLS handshakes rather than hand-filled structs, so the tables also
// depend on how gRPC lists the names of a certificate.
Peers real_peers() {
  const Certificates& certs = certificates();
  Peers peers;
  // Starts an issuer with the given certificate, makes one call and keeps how it looked to the
  // requester. The server is gone when the lambda returns; the derived peer owns its data and
  // stays usable.
  auto client_view = [&](const TestCertificate& cert) {
    IssuerServer server(certs.server(cert, false));
    EXPECT_TRUE(server.started());
    // The requester shows no certificate: its view of the issuer depends on the issuer's
    // certificate alone.
    const StageCall call = call_stage(server.address(), certs.client(false), issuer_request());
    EXPECT_TRUE(call.status.ok()) << call.status.error_message();
    return derive_transport_peer(call.snapshot);
  };
  peers.issuer = client_view(certs.issuer);
  peers.spiffe_issuer = client_view(certs.spiffe_issuer);
  peers.two_authorities = client_view(certs.two_authorities);
  peers.foreign_domain = client_view(certs.foreign_domain);
  // The view in the other direction needs a server that demands client certificates; without that
  // daemon-b would appear as an unauthenticated loopback address.
  IssuerServer mutual(certs.server(certs.issuer, true));
  EXPECT_TRUE(call_stage(mutual.address(), certs.client(true), issuer_request()).status.ok());
  peers.requester = derive_transport_peer(mutual.service().last_snapshot());
  return peers;
}

TEST_F(RoutedAdmissionTest, PeerBindingTable) {
  const Peers peers = real_peers();
  IssuerServer plain(std::nullopt);
  const StageCall plain_call =
      call_stage(plain.address(), grpc::InsecureChannelCredentials(), issuer_request());
  const ra::TransportDerivedPeer loopback = derive_transport_peer(plain_call.snapshot);
  // The refusals for trusted channels in the table mean something only when the peer really has
  // this class.
  ASSERT_EQ(loopback.peer_auth_class, ra::PeerAuthClass::kDeploymentTrustedChannel);

  using K = ra::AuthorityKind;
  using C = ra::ContinuityClass;
  // Two references with one id and different kinds: a daemon kind is proved by the peer's
  // principal, an internal authority by the authority identity the peer presents.
  const ra::AuthorityRef issuer_daemon = authority(K::kIssuerDaemon, kIssuer);
  const ra::AuthorityRef internal = authority(K::kInternalAuthority, kIssuer);
  struct Case {
    const char* name;
    ra::TransportDerivedPeer peer;
    ra::AuthorityRef requested;
    // The authority the route was found for; without it the case runs with no route.
    std::optional<ra::AuthorityRef> located;
    C continuity;
    absl::StatusCode code;
    // On failure the exact message.
    const char* text;  // the binding kind on success
  };
  // The spiffe_issuer rows show the role of continuity: the same peer and the same requested
  // authority are refused on a direct stage and bound on a successor or replicated one. The
  // trusted channel row asks for exactly the peer's principal, so what is refused there is the
  // class and not the name.
  const Case cases[] = {
      {"principal_is_the_authority", peers.issuer, issuer_daemon, issuer_daemon, C::kDirect,
       absl::StatusCode::kOk, "direct_peer_binding"},
      {"shard_home_binds_directly", peers.issuer, authority(K::kShardHomeDaemon, kIssuer),
       std::nullopt, C::kDirect, absl::StatusCode::kOk, "direct_peer_binding"},
      // The route is judged before the peer is looked at.
      {"route_fencing_epoch_differs", loopback, authority(K::kIssuerDaemon, kIssuer, 1),
       authority(K::kIssuerDaemon, kIssuer, 2), C::kDirect, absl::StatusCode::kInvalidArgument,
       "locator result authority_ref does not match requested authority_ref"},
      {"trusted_channel_is_not_mutual_auth", loopback,
       authority(K::kIssuerDaemon, loopback.principal), std::nullopt, C::kDirect,
       absl::StatusCode::kUnauthenticated,
       "authority binding requires daemon_mutual_auth transport"},
      {"workflow_owner_cannot_bind_to_a_peer", peers.issuer, authority(K::kWorkflowOwner, kIssuer),
       std::nullopt, C::kDirect, absl::StatusCode::kFailedPrecondition,
       "requested authority does not support direct peer binding"},
      {"presented_authority_on_a_direct_stage", peers.spiffe_issuer, internal, std::nullopt,
       C::kDirect, absl::StatusCode::kUnauthenticated,
       "authenticated peer does not match requested authority"},
      {"presented_successor", peers.spiffe_issuer, internal, internal,
       C::kPresentedAuthoritySuccessor, absl::StatusCode::kOk,
       "presented_authority_successor_binding"},
      {"replicated_authority", peers.spiffe_issuer, internal, std::nullopt, C::kReplicatedAuthority,
       absl::StatusCode::kOk, "replicated_authority_binding"},
      // A SPIFFE authority never carries a fencing context.
      {"presented_without_the_fencing", peers.spiffe_issuer,
       authority(K::kInternalAuthority, kIssuer, 1), std::nullopt, C::kReplicatedAuthority,
       absl::StatusCode::kUnauthenticated, "authenticated peer does not match requested authority"},
      // Hostile: the second SPIFFE identity names the requested authority behind another.
      {"second_authority_identity_ignored", peers.two_authorities, internal, std::nullopt,
       C::kPresentedAuthoritySuccessor, absl::StatusCode::kUnauthenticated,
       "authenticated peer does not match requested authority"},
      {"authority_outside_the_trust_domain", peers.foreign_domain, internal, std::nullopt,
       C::kReplicatedAuthority, absl::StatusCode::kUnauthenticated,
       "authenticated peer does not match requested authority"},
      {"requester_presents_its_authority", peers.requester,
       authority(K::kInternalAuthority, "workflow-1"), std::nullopt,
       C::kPresentedAuthoritySuccessor, absl::StatusCode::kOk,
       "presented_authority_successor_binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ra::IssuerRoute> route;
    // Daemon id and address are fillers, because binding reads no more of a route than its
    // authority.
    if (c.located.has_value()) route = ra::IssuerRoute{*c.located, kIssuer, "127.0.0.1:1"};
    const absl::StatusOr<ra::AuthorityBinding> bound =
        bind_peer_authority(c.requested, c.peer, route, c.continuity, kNow);
    // Fatal, because what follows reads either the binding or the refusal and would take the wrong
    // branch after a surprise.
    ASSERT_EQ(bound.status().code(), c.code) << bound.status();
    if (!bound.ok()) {
      EXPECT_EQ(bound.status().message(), c.text);
      continue;
    }
    // Shows which proof was accepted, so a successor bound through the replicated rule would not
    // go unnoticed.
    EXPECT_EQ(bound->binding_kind, std::string(c.text));
    EXPECT_EQ(bound->authority, c.requested);
    EXPECT_EQ(bound->peer.transport_peer, c.peer.transport_peer);
    EXPECT_EQ(bound->bound_at, kNow);
  }

  // Receiver-local binding: any kind naming this daemon, whatever the channel.
  const ra::TransportDerivedPeer remote =
      derive_transport_peer({"ipv4:10.0.0.7:4000", false, "", {}});
  // The weakest class there is, so a successful binding below can't have come from the channel.
  ASSERT_EQ(remote.peer_auth_class, ra::PeerAuthClass::kLegacyUnauthenticated);
  // A catalog owner under this daemon's id: the id has to match, the kind is taken as it comes.
  v2::AuthorityRef catalog;
  catalog.set_authority_kind(v2::ROUTED_AUTHORITY_KIND_CATALOG_OWNER);
  catalog.set_authority_id(kIssuer);
  struct Local {
    C continuity;
    ra::AuthorityBindingContinuity bound;
  };
  // Walks the three continuities because their numbers differ between the enumerations: replicated
  // has to turn from 2 into 1, and a plain cast would mix it up with successor.
  for (const Local& l :
       {Local{C::kDirect, ra::AuthorityBindingContinuity::kDirect},
        Local{C::kReplicatedAuthority, ra::AuthorityBindingContinuity::kReplicated},
        Local{C::kPresentedAuthoritySuccessor,
              ra::AuthorityBindingContinuity::kPresentedSuccessor}}) {
    const absl::StatusOr<ra::AuthorityBinding> bound =
        bind_receiver_local_authority(catalog, kIssuer, remote, l.continuity, kNow);
    ASSERT_TRUE(bound.ok()) << bound.status();
    EXPECT_EQ(static_cast<int>(bound->continuity), static_cast<int>(l.bound));
    EXPECT_EQ(bound->authority.kind, K::kCatalogOwner);
    EXPECT_EQ(bound->binding_kind, std::string(ra::kReceiverLocalAuthorityBinding));
  }
  v2::AuthorityRef nameless;
  // Both ids are empty and thus equal, yet that must not count as a match, or a daemon without an
  // id would accept a request that names nobody.
  EXPECT_EQ(bind_receiver_local_authority(nameless, "", remote, C::kDirect).status().message(),
            "requested authority does not match the receiving daemon");
}

TEST_F(RoutedAdmissionTest, OwnerReplyAdmissionTable) {
  const Peers peers = real_peers();
  IssuerServer plain(std::nullopt);
  const StageCall plain_call =
      call_stage(plain.address(), grpc::InsecureChannelCredentials(), issuer_request());
  ASSERT_TRUE(plain_call.status.ok());
  // This peer's address is the plaintext server's own, so it equals the endpoint in `route` and
  // the direct loopback case can pass.
  const ra::TransportDerivedPeer loopback = derive_transport_peer(plain_call.snapshot);
  // Supplies a different, real endpoint on the same host, so that cases using it differ in the
  // port alone.
  IssuerServer other(std::nullopt);  // a second loopback port

  using K = ra::AuthorityKind;
  using C = ra::ContinuityClass;
  const v2::RoutedAuthorityRequest sent = issuer_request();
  const ra::AuthorityRef issuer = authority(K::kIssuerDaemon, kIssuer);
  // Daemon id and endpoint are those of the server that answered; the other routes each change one
  // thing about it.
  const ra::IssuerRoute route{issuer, kIssuer, plain.address()};
  ra::IssuerRoute moved = route;
  moved.endpoint_address = other.address();
  // Id and address stay the same, so the continuity check passes and the mismatch surfaces when
  // the authority is bound.
  const ra::IssuerRoute other_authority{authority(K::kIssuerDaemon, "issuer-2"), kIssuer,
                                        plain.address()};

  // A presented authority is always an internal one, so the successor and replicated cases must
  // also ask for that kind.
  v2::RoutedAuthorityRequest internal_sent = sent;
  internal_sent.mutable_authority_ref()->set_authority_kind(
      v2::ROUTED_AUTHORITY_KIND_INTERNAL_AUTHORITY);
  // The address leads nowhere and needn't: with a mutually authenticated peer the endpoint isn't
  // compared with the reply's address.
  const ra::IssuerRoute internal_route{authority(K::kInternalAuthority, kIssuer), kIssuer,
                                       "127.0.0.1:1"};

  struct Case {
    const char* name;
    const v2::RoutedAuthorityRequest* request;
    std::function<void(v2::OwnerStageReply&)> mutate;
    ra::TransportDerivedPeer peer;
    // The route before sending and the route after the reply. Equal values mean that nothing
    // moved; an empty `current` means that the issuer can no longer be found.
    std::optional<ra::IssuerRoute> at_send, current;
    C continuity;
    absl::StatusCode code;
    const char* error;
  };
  auto same = [](v2::OwnerStageReply&) {};
  // The first rows keep the reply intact and vary peer and routes; the later ones keep a good
  // mutual TLS peer and spoil the reply. The moved successor passes with two different addresses,
  // which on a direct stage would be lost continuity.
  const Case cases[] = {
      {"plaintext_loopback_from_the_route_endpoint", &sent, same, loopback, route, route,
       C::kDirect, absl::StatusCode::kOk, ""},
      {"loopback_reply_from_another_port", &sent, same, loopback, moved, moved, C::kDirect,
       absl::StatusCode::kUnauthenticated,
       "reply peer identity does not satisfy authority binding"},
      {"unauthenticated_remote_reply", &sent, same,
       derive_transport_peer({"ipv4:10.0.0.9:4000", false, "", {}}), route, route, C::kDirect,
       absl::StatusCode::kUnauthenticated,
       "reply peer identity does not satisfy authority binding"},
      {"plaintext_on_a_successor_stage", &sent, same, loopback, route, route,
       C::kPresentedAuthoritySuccessor, absl::StatusCode::kUnauthenticated,
       "reply peer identity does not satisfy authority binding"},
      {"address_changed_mid_call", &sent, same, loopback, route, moved, C::kDirect,
       absl::StatusCode::kUnavailable, "issuer continuity lost during reply admission"},
      {"route_lost", &sent, same, loopback, route, std::nullopt, C::kDirect,
       absl::StatusCode::kUnavailable, "issuer route unavailable during reply admission"},
      {"no_route_at_send", &sent, same, loopback, std::nullopt, route, C::kDirect,
       absl::StatusCode::kOk, ""},
      {"mutual_tls_issuer", &sent, same, peers.issuer, route, route, C::kDirect,
       absl::StatusCode::kOk, ""},
      {"route_names_another_authority", &sent, same, peers.issuer, other_authority, other_authority,
       C::kDirect, absl::StatusCode::kInvalidArgument,
       "locator result authority_ref does not match requested authority_ref"},
      {"moved_successor_skips_continuity", &internal_sent, same, peers.spiffe_issuer,
       internal_route, ra::IssuerRoute{internal_route.authority, kIssuer, "127.0.0.1:2"},
       C::kPresentedAuthoritySuccessor, absl::StatusCode::kOk, ""},
      {"second_authority_identity", &internal_sent, same, peers.two_authorities, internal_route,
       internal_route, C::kPresentedAuthoritySuccessor, absl::StatusCode::kUnauthenticated,
       "authenticated peer does not match requested authority"},
      {"authority_of_another_domain", &internal_sent, same, peers.foreign_domain, internal_route,
       internal_route, C::kReplicatedAuthority, absl::StatusCode::kUnauthenticated,
       "authenticated peer does not match requested authority"},
      {"reply_names_another_authority", &sent,
       [](auto& r) { r.mutable_answered_by()->set_authority_id("issuer-2"); }, peers.issuer, route,
       route, C::kDirect, absl::StatusCode::kFailedPrecondition,
       "owner_stage_reply answered_by mismatch"},
      {"answered_by_other_kind_and_fencing", &sent,
       [](auto& r) {
         // The echo compares the id alone, so another kind and an extra fencing context in
         // answered_by are tolerated.
         r.mutable_answered_by()->set_authority_kind(v2::ROUTED_AUTHORITY_KIND_CATALOG_OWNER);
         r.mutable_answered_by()->mutable_fencing_context()->set_epoch(9);
       },
       peers.issuer, route, route, C::kDirect, absl::StatusCode::kOk, ""},
      {"no_answered_by", &sent, [](auto& r) { r.clear_answered_by(); }, peers.issuer, route, route,
       C::kDirect, absl::StatusCode::kDataLoss,
       "owner_stage_reply.answered_by is required for reply admission"},
      {"other_path_family", &sent, [](auto& r) { r.set_path_family("gate_continue_then_adopt"); },
       peers.issuer, route, route, C::kDirect, absl::StatusCode::kFailedPrecondition,
       "owner_stage_reply path_family mismatch"},
      {"other_stage", &sent, [](auto& r) { r.set_stage_ref("workflow_gate"); }, peers.issuer, route,
       route, C::kDirect, absl::StatusCode::kFailedPrecondition,
       "owner_stage_reply stage_ref mismatch"},
      {"continuation_on_immediate_lowering", &sent,
       [](auto& r) {
         // The continuation is given an edge and a next authority, so it isn't refused as
         // incomplete. What stops it is that immediate lowering declares no edge.
         r.set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY);
         r.mutable_continuation()->set_edge_ref("workflow_to_issuer");
         *r.mutable_continuation()->mutable_next_authority_ref() = r.answered_by();
       },
       peers.issuer, route, route, C::kDirect, absl::StatusCode::kFailedPrecondition,
       "continuation edge is not declared for this stage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the case's own request, since the reply has to echo the authority of whichever of
    // the two was sent.
    v2::OwnerStageReply reply = retry_reply(*c.request);
    c.mutate(reply);
    const absl::Status s = admit_owner_stage_reply(*c.request, reply, c.peer, c.at_send, c.current,
                                                   c.continuity, kNow);
    EXPECT_EQ(s.code(), c.code) << s;
    EXPECT_EQ(s.message(), c.error);
  }

  // The kinds that carry no continuation are admitted on identity alone.
  for (v2::RoutedOwnerStageReplyKind kind : {v2::ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING,
                                             v2::ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER,
                                             v2::ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING,
                                             v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL}) {
    // Each kind is tried with a mutually authenticated peer and an unchanged route, so nothing but
    // the reply kind could cause a refusal.
    v2::OwnerStageReply reply = retry_reply(sent);
    reply.set_reply_kind(kind);
    EXPECT_TRUE(
        admit_owner_stage_reply(sent, reply, peers.issuer, route, route, C::kDirect, kNow).ok());
  }
}

TEST(AuthorityContinuationTest, DeclaredEdgeAndScopedClaims) {
  v2::RoutedAuthorityRequest gate = issuer_request();
  // Path family and stage together select the one place in these tables from which a continuation
  // is declared.
  gate.set_path_family("gate_continue_then_adopt");
  gate.set_stage_ref("workflow_gate");
  // A complete continuation: the envelope's audience is the next authority issuer-9 and not the
  // current one, its root request and path match the request, it is scoped to the edge, and it
  // expires at 2000, after kNow.
  const v2::OwnerStageReply admitted = parse_text<v2::OwnerStageReply>(R"(
    reply_kind: ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY
    continuation {
      next_authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: "issuer-9" }
      edge_ref: "workflow_to_issuer"
      forwarded_claims { claim_kind: "publish_workflow_gate" claim_payload: "admit"
                         provenance: ROUTED_FORWARDED_CLAIM_PROVENANCE_RELAY_AUTHENTICATED }
      forwarded_claims_envelope {
        audience_authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: "issuer-9" }
        bound_root_request_id: "payload-ref:p1" bound_path_family: "gate_continue_then_adopt"
        bound_edge: "workflow_to_issuer" payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM
        expires_at { seconds: 2000 } } })");
  constexpr char kEdge[] = "workflow_to_issuer";
  // Shortens the cases that change the envelope. Cases using it capture by reference, which is
  // fine as they run inside this test.
  auto envelope = [](v2::OwnerStageReply& r) {
    return r.mutable_continuation()->mutable_forwarded_claims_envelope();
  };
  struct Case {
    const char* name;
    const char* path_family;
    const char* edge;
    std::function<void(v2::OwnerStageReply&)> mutate;
    absl::StatusCode code;
    const char* error;
  };
  // Parts missing from a continue reply are data loss, while parts that contradict each other or
  // the stage are failed preconditions. The claims and their envelope have to appear together, so
  // each is removed once.
  const Case cases[] = {
      // Neither provenance nor delegation class is judged here.
      {"declared", "gate_continue_then_adopt", kEdge, [](auto&) {}, absl::StatusCode::kOk, ""},
      {"undeclared_path", "immediate_lowering", kEdge, [](auto&) {},
       absl::StatusCode::kFailedPrecondition, "continuation edge is not declared for this stage"},
      {"no_edge", "gate_continue_then_adopt", "", [](auto&) {},
       absl::StatusCode::kFailedPrecondition, "continuation edge is not declared for this stage"},
      {"omitted", "gate_continue_then_adopt", kEdge, [](auto& r) { r.clear_continuation(); },
       absl::StatusCode::kDataLoss, "continue_with_authority reply omitted continuation"},
      {"no_next_authority", "gate_continue_then_adopt", kEdge,
       [](auto& r) { r.mutable_continuation()->clear_next_authority_ref(); },
       absl::StatusCode::kDataLoss, "continuation.next_authority_ref is required"},
      {"edge_ref_differs", "gate_continue_then_adopt", kEdge,
       [](auto& r) { r.mutable_continuation()->set_edge_ref("elsewhere"); },
       absl::StatusCode::kFailedPrecondition, "continuation.edge_ref mismatch"},
      {"envelope_without_claims", "gate_continue_then_adopt", kEdge,
       [](auto& r) { r.mutable_continuation()->clear_forwarded_claims(); },
       absl::StatusCode::kFailedPrecondition,
       "continuation forwarded_claims delegation envelope present without claims"},
      {"claims_without_envelope", "gate_continue_then_adopt", kEdge,
       [](auto& r) { r.mutable_continuation()->clear_forwarded_claims_envelope(); },
       absl::StatusCode::kFailedPrecondition,
       "continuation forwarded_claims delegation envelope is required"},
      {"envelope_for_the_current_authority", "gate_continue_then_adopt", kEdge,
       [&](auto& r) { envelope(r)->mutable_audience_authority_ref()->set_authority_id(kIssuer); },
       absl::StatusCode::kPermissionDenied,
       "delegation envelope audience does not match requested authority"},
      {"nanos_out_of_range", "gate_continue_then_adopt", kEdge,
       [&](auto& r) { envelope(r)->mutable_expires_at()->set_nanos(1000000000); },
       absl::StatusCode::kInvalidArgument, "delegation timestamp nanos is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::RoutedAuthorityRequest request = gate;
    // Changes the request alone; the reply keeps describing the gate path. The undeclared path is
    // therefore found before the envelope's path is compared.
    request.set_path_family(c.path_family);
    v2::OwnerStageReply reply = admitted;
    c.mutate(reply);
    // The edge is an argument of its own here, which is how a case can make it disagree with the
    // edge_ref in the reply.
    const absl::Status s = admit_authority_continuation(request, reply, c.edge, kNow);
    EXPECT_EQ(s.code(), c.code) << s;
    EXPECT_EQ(s.message(), c.error);
  }
}

TEST(StageDisclosureTest, PolicyTable) {
  using K = ra::DelegationPayloadKind;
  using P = ra::ClaimProvenance;
  struct Case {
    const char* path;
    const char* stage;
    std::optional<std::string> edge;
    // Whether the table has a row for the stage and edge, or the default applies.
    bool declared;
    std::vector<K> kinds;
    ra::DisclosureClass disclosure;
    P provenance;
    ra::ContinuityClass continuity;
  };
  const std::string kEdge = "workflow_to_issuer";
  // Immediate lowering takes its row whatever the edge, here "any". At the gate the edge chooses:
  // without one, evidence may go and claims may not; over workflow_to_issuer it is the reverse,
  // with a stronger disclosure class and successor continuity. The default allows the portable
  // credential and nothing else.
  const Case cases[] = {
      {"immediate_lowering",
       "issuer_validate",
       "any",
       true,
       {K::kPortableCredential, K::kForwardableEvidence},
       ra::DisclosureClass::kOwnerScopedSensitive,
       P::kIngressLocal,
       ra::ContinuityClass::kDirect},
      {"gate_continue_then_adopt",
       "workflow_gate",
       std::nullopt,
       true,
       {K::kPortableCredential, K::kForwardableEvidence},
       ra::DisclosureClass::kOwnerScopedSensitive,
       P::kIngressLocal,
       ra::ContinuityClass::kDirect},
      {"gate_continue_then_adopt",
       "workflow_gate",
       kEdge,
       true,
       {K::kPortableCredential, K::kForwardedClaim},
       ra::DisclosureClass::kIssuerSecret,
       P::kAuthorityAuthenticated,
       ra::ContinuityClass::kPresentedAuthoritySuccessor},
      {"gate_continue_then_adopt",
       "issuer_validate",
       kEdge,
       true,
       {K::kPortableCredential, K::kForwardableEvidence, K::kForwardedClaim},
       ra::DisclosureClass::kOwnerScopedSensitive,
       P::kAuthorityAuthenticated,
       ra::ContinuityClass::kDirect},
      // Another edge on a declared stage falls to the default, which keeps that edge.
      {"gate_continue_then_adopt",
       "workflow_gate",
       "side_edge",
       false,
       {K::kPortableCredential},
       ra::DisclosureClass::kBootstrapSafe,
       P::kIngressLocal,
       ra::ContinuityClass::kDirect},
      {"immediate_lowering",
       "workflow_gate",
       std::nullopt,
       false,
       {K::kPortableCredential},
       ra::DisclosureClass::kBootstrapSafe,
       P::kIngressLocal,
       ra::ContinuityClass::kDirect},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; "-" stands for no edge.
    SCOPED_TRACE(absl::StrCat(c.path, "/", c.stage, "/", c.edge.value_or("-")));
    const ra::StageDisclosurePolicy policy =
        resolve_stage_disclosure_policy(c.path, c.stage, c.edge);
    // The names asked for come back unchanged even when the default applies, so a policy always
    // tells which stage it was made for.
    EXPECT_EQ(policy.path_family, c.path);
    EXPECT_EQ(policy.stage_ref, c.stage);
    EXPECT_EQ(policy.declared_edge, c.edge);
    EXPECT_EQ(policy.declared, c.declared);
    // Compares the order as well as the contents.
    EXPECT_EQ(policy.allowed_payload_kinds, c.kinds);
    EXPECT_EQ(policy.disclosure_class, c.disclosure);
    // Exactly one provenance is accepted in each of these rows.
    EXPECT_EQ(policy.allowed_claim_provenances, std::vector<P>{c.provenance});
    EXPECT_EQ(policy.continuity, c.continuity);
  }
}

// The request of issuer_request() moved to `path`/`stage`, every envelope scoped to `edge` (or
// to none), with one claim of `provenance` and its envelope when `provenance` is given.
v2::RoutedAuthorityRequest staged_request(const char* path, const char* stage,
                                          std::optional<std::string> edge, const char* provenance) {
  v2::RoutedAuthorityRequest r = issuer_request();
  r.set_path_family(path);
  r.set_stage_ref(stage);
  // A null provenance means no claim; a pointer is used so that table rows can say so with
  // nullptr.
  if (provenance != nullptr) {
    *r.add_forwarded_claims() = parse_text<v2::ForwardedClaim>(
        absl::StrCat("claim_kind: \"c\" provenance: ", provenance,
                     " minted_by_authority_ref { authority_id: \"owner\" }"
                     " audience_authority_ref { authority_id: \"issuer-1\" }"));
    *r.mutable_forwarded_claims_envelope() = r.portable_credential_envelope();
    // The copied envelope still says portable credential, which would be refused as a kind
    // mismatch for claims.
    r.mutable_forwarded_claims_envelope()->set_payload_kind(
        v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM);
  }
  // Taking the mutable claims envelope creates it even when there are no claims, which keeps the
  // loop uniform.
  for (v2::DelegationEnvelope* env :
       {r.mutable_portable_credential_envelope(), r.mutable_forwardable_evidence_envelope(),
        r.mutable_forwarded_claims_envelope()}) {
    env->set_bound_path_family(path);
    if (edge.has_value()) env->set_bound_edge(*edge);
  }
  // Removes the envelope that the loop created; left in place it would be an envelope without
  // claims to go with it.
  if (provenance == nullptr) r.clear_forwarded_claims_envelope();
  return r;
}

TEST(StageDisclosureTest, AdmissionTable) {
  // Default-constructed on purpose: disclosure asks whether there is a binding and doesn't read
  // it.
  const ra::AuthorityBinding binding;
  constexpr char kAuthority[] = "ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED";
  constexpr char kRelay[] = "ROUTED_FORWARDED_CLAIM_PROVENANCE_RELAY_AUTHENTICATED";
  const std::string kEdge = "workflow_to_issuer";
  // The gate's edge row forbids evidence, and payload and envelope have to go together, since
  // either one alone is refused.
  auto without_evidence = [](v2::RoutedAuthorityRequest& r) {
    r.clear_forwardable_evidence();
    r.clear_forwardable_evidence_envelope();
  };
  struct Case {
    const char* name;
    v2::RoutedAuthorityRequest request;
    std::function<void(v2::RoutedAuthorityRequest&)> mutate;
    // Whether the disclosure is judged with a binding or without one.
    bool bound;
    const char* error;
  };
  // Stages of owner-scoped sensitivity need a binding whatever is sent; the default policy needs
  // none until an envelope is sensitive itself.
  const Case cases[] = {
      {"declared_stage", staged_request("immediate_lowering", "issuer_validate", {}, nullptr),
       [](auto&) {}, true, ""},
      {"sensitive_stage_unbound",
       staged_request("immediate_lowering", "issuer_validate", {}, nullptr), [](auto&) {}, false,
       "stage requires authority binding before disclosure"},
      {"no_portable_envelope_on_undeclared_stage",
       staged_request("immediate_lowering", "other_stage", {}, nullptr),
       [](auto& r) { r.clear_portable_credential_envelope(); }, false,
       "portable_credential delegation envelope is required"},
      {"undeclared_stage_portable_credential_only",
       staged_request("immediate_lowering", "other_stage", {}, nullptr), without_evidence, false,
       ""},
      // A sensitive envelope needs a binding even where the stage does not.
      {"sensitive_envelope_unbound",
       staged_request("immediate_lowering", "other_stage", {}, nullptr),
       [](auto& r) {
         // Lowers the evidence envelope, so that the credential's is the one sensitive envelope
         // and the refusal must come from it.
         r.mutable_forwardable_evidence_envelope()->set_delegation_class(
             v2::ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE);
         r.mutable_portable_credential_envelope()->set_delegation_class(
             v2::ROUTED_DELEGATION_CLASS_ISSUER_SECRET);
       },
       false, "sensitive delegated disclosure requires authority binding"},
      {"undeclared_stage_refuses_evidence",
       staged_request("immediate_lowering", "other_stage", {}, nullptr),
       [](auto& r) {
         // Keeps the binding rule out of the way: with no sensitive evidence envelope, the
         // policy's refusal of evidence is what shows.
         r.mutable_forwardable_evidence_envelope()->set_delegation_class(
             v2::ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE);
       },
       false, "stage disclosure policy forbids forwarding evidence on this edge"},
      {"gate_claims_without_edge",
       staged_request("gate_continue_then_adopt", "workflow_gate", {}, kAuthority), [](auto&) {},
       true, "stage disclosure policy forbids forwarded claims on this edge"},
      {"gate_claims_over_the_edge",
       staged_request("gate_continue_then_adopt", "workflow_gate", kEdge, kAuthority),
       without_evidence, true, ""},
      {"gate_portable_envelope_unscoped",
       staged_request("gate_continue_then_adopt", "workflow_gate", kEdge, kAuthority),
       [&](auto& r) {
         without_evidence(r);
         // Only the credential's envelope loses its edge. The policy is still looked up with the
         // edge of the claims envelope, so the two scopes disagree.
         r.mutable_portable_credential_envelope()->clear_bound_edge();
       },
       true, "delegation envelope edge scope mismatch"},
      {"issuer_refuses_relay_claims",
       staged_request("gate_continue_then_adopt", "issuer_validate", kEdge, kRelay), [](auto&) {},
       true, "forwarded claim provenance is not allowed by stage disclosure policy"},
      // Envelope failures come before the policy's own rules, in payload order.
      {"failing_portable_envelope_first",
       staged_request("immediate_lowering", "issuer_validate", {}, kRelay),
       [](auto& r) { r.mutable_portable_credential_envelope()->set_bound_root_request_id("x"); },
       true, "delegation envelope root_request_id mismatch"},
      {"evidence_envelope_without_evidence_before_claims",
       staged_request("immediate_lowering", "issuer_validate", {}, kRelay),
       [](auto& r) { r.clear_forwardable_evidence(); }, true,
       "forwardable_evidence delegation envelope present without evidence payload"},
      {"nanos_out_of_range", staged_request("immediate_lowering", "issuer_validate", {}, nullptr),
       [](auto& r) {
         // Admission is called directly here, without the conversion that would refuse other bad
         // timestamps, so the disclosure check's own range rule and text appear.
         r.mutable_portable_credential_envelope()->mutable_not_before()->set_nanos(-1);
       },
       true, "delegation timestamp nanos is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the case changes a copy.
    v2::RoutedAuthorityRequest request = c.request;
    c.mutate(request);
    // Uses the edge from the request's claims envelope, as the receiving side does. A request
    // without claims, or with an unscoped claims envelope, is therefore judged without an edge.
    const ra::StageDisclosurePolicy policy =
        resolve_stage_disclosure_policy(request, wire::request_edge(request));
    std::optional<ra::AuthorityBinding> given;
    if (c.bound) given = binding;
    // An OK status has an empty message, so an empty expectation means admitted.
    EXPECT_EQ(admit_stage_disclosure(request, policy, given, kNow).message(), c.error);
  }
}

TEST(AuthorityRefTest, EqualityConversionAndItemStatus) {
  // Takes kinds as plain integers because the cases need numbers that the enumeration doesn't
  // list. The principal kind takes effect only together with an epoch, which is what creates the
  // fencing context.
  auto wire_ref = [](int kind, const char* id, std::optional<uint64_t> epoch, int principal = 0) {
    v2::AuthorityRef ref;
    ref.set_authority_kind(static_cast<v2::RoutedAuthorityKind>(kind));
    ref.set_authority_id(id);
    if (epoch.has_value()) {
      ref.mutable_fencing_context()->set_principal_kind(
          static_cast<v2::RoutedFencingPrincipalKind>(principal));
      ref.mutable_fencing_context()->set_epoch(*epoch);
    }
    return ref;
  };
  struct Case {
    const char* name;
    v2::AuthorityRef a, b;
    bool equal;
  };
  // Kinds 0 and 42 both equal 6, and principal kind 99 equals 6 likewise. The last row sets epoch
  // 0 against no fencing context: the values look alike, but the presence differs.
  const Case cases[] = {
      {"same", wire_ref(5, "x", 1), wire_ref(5, "x", 1), true},
      {"unspecified_reads_as_internal", wire_ref(0, "x", {}), wire_ref(6, "x", {}), true},
      {"unlisted_reads_as_internal", wire_ref(42, "x", 1, 99), wire_ref(6, "x", 1, 6), true},
      {"kind", wire_ref(5, "x", {}), wire_ref(2, "x", {}), false},
      {"id", wire_ref(5, "x", {}), wire_ref(5, "y", {}), false},
      {"epoch", wire_ref(5, "x", 1), wire_ref(5, "x", 2), false},
      {"fencing_on_one_side", wire_ref(5, "x", 0), wire_ref(5, "x", {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ra::AuthorityRef a = authority_ref_from_proto(c.a);
    EXPECT_EQ(a == authority_ref_from_proto(c.b), c.equal);
    // The wire rules have a comparison of their own, and it has to agree with comparing the
    // converted references, or the two sides of a rule could disagree about one authority.
    EXPECT_EQ(wire::same_authority(c.a, c.b), c.equal);
    // A reference once read into native form survives the trip out and back unchanged, even if its
    // original wire kind was unlisted.
    EXPECT_EQ(authority_ref_from_proto(authority_ref_to_proto(a)), a);
  }
  // The low end of the shift by one: wire 1 is native 0.
  EXPECT_EQ(authority_ref_from_proto(wire_ref(1, "c", {})).kind, ra::AuthorityKind::kCatalogOwner);
  {
    // A kind byte past the listed kinds goes to the wire as unspecified (0), not as 7 or 8.
    ra::AuthorityRef odd;
    // One past the last listed kind, the nearest value that has to go out as unspecified.
    odd.kind = static_cast<ra::AuthorityKind>(6);
    odd.fencing_context =
        ra::RoutedFencingContext{static_cast<ra::FencingPrincipalKind>(200), "p", 3};
    const v2::AuthorityRef wire_odd = authority_ref_to_proto(odd);
    EXPECT_EQ(static_cast<int>(wire_odd.authority_kind()), 0);
    EXPECT_EQ(static_cast<int>(wire_odd.fencing_context().principal_kind()), 0);
    ra::AuthorityRef last;
    last.kind = ra::AuthorityKind::kInternalAuthority;
    // The high end of the listed range: native 5 goes out as 6, so the limit in the conversion
    // isn't one too low.
    EXPECT_EQ(static_cast<int>(authority_ref_to_proto(last).authority_kind()), 6);
  }

  struct Item {
    absl::Status status;
    v2::BatchItemStatus item;
  };
  // Four codes keep a status of their own. Permission denied, unauthenticated and data loss all
  // become a failed precondition, and so does 99, a code absl doesn't list.
  const Item items[] = {
      {absl::InvalidArgumentError("m"), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT},
      {absl::NotFoundError("m"), v2::BATCH_ITEM_STATUS_MISS},
      {absl::InternalError("m"), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR},
      {absl::UnavailableError("m"), v2::BATCH_ITEM_STATUS_UNAVAILABLE},
      {absl::PermissionDeniedError("m"), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION},
      {absl::UnauthenticatedError("m"), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION},
      {absl::DataLossError("m"), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION},
      {absl::Status(static_cast<absl::StatusCode>(99), "m"),
       v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION},
  };
  for (const Item& i : items) {
    SCOPED_TRACE(i.status.ToString());
    EXPECT_EQ(route_admission_item_status(i.status), i.item);
  }
}

}  // namespace
}  // namespace marrowgate::daemon

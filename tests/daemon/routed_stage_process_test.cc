// RouteAuthorityStage on a running daemon of a deployment with a capability key: a client sends
// the target publication's issuer stage itself, with a publication token the deployment's key
// signed, with and without a "publish_workflow_gate" claim it made up. The assembled daemon hosts
// no owner of the target publication stages, so the stage is admitted by the daemon's transport
// and answered as undeclared, whatever claim it carries; the daemon serves on. Of two daemons,
// only the one a stage names gets as far as its owners, on both paths.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/rules/routed_paths.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;
using daemon::wire::testing::parse_text;

constexpr char kSecret[] = "routed-stage-process-key-0123456789";
constexpr char kDaemonId[] = "gate-node";

// The issuer stage of the gate path, addressed to this daemon.
v2::RoutedAuthorityRequest issuer_stage(const std::string& token, int64_t expires, bool claims) {
  return publication_route_stage("issuer_validate", kDaemonId, "pub-1", token, expires, claims);
}

// A publication token of "pub-1" that `issuer` signed with the deployment's key, and when it
// expires.
std::pair<std::string, int64_t> publication_token(const std::string& issuer) {
  common::v1::BindingCurrentValuePublicationScope scope;
  scope.set_publication_id("pub-1");
  scope.mutable_selection()->set_artifact_id("artifact-1");
  const absl::Time later = absl::Now() + absl::Hours(1);
  return {signed_capability_token(kSecret, issuer,
                                  common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION,
                                  scope, later),
          absl::ToUnixSeconds(later)};
}

// RouteAuthorityStage of `routed` through `stub`; the call itself must succeed.
v2::RouteAuthorityStageResponse route_stage(v2::StoreDaemonService::Stub& stub,
                                            const v2::RoutedAuthorityRequest& routed) {
  v2::RouteAuthorityStageRequest request;
  *request.mutable_routed_request() = routed;
  v2::RouteAuthorityStageResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  const grpc::Status status = stub.RouteAuthorityStage(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

// A gate claim as the workflow gate of this daemon would mint it for the stage, but made by the
// client: its authenticator is bytes of the client's choosing.
v2::ForwardedClaim hand_made_claim(int64_t expires) {
  v2::ForwardedClaim claim = parse_text<v2::ForwardedClaim>(absl::StrCat(
      "claim_kind: \"publish_workflow_gate\"",
      " provenance: ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED",
      " claim_payload: \"admit\"",
      " minted_by_authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER",
      " authority_id: \"", kDaemonId, "\" }",
      " audience_authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON",
      " authority_id: \"", kDaemonId, "\" }",
      " bound_root_request_id: \"root-1\" bound_path_family: \"gate_continue_then_adopt\"",
      " bound_edge: \"workflow_to_issuer\" claim_expires_at { seconds: ", expires, " }"));
  claim.set_claim_authenticator(std::string(32, 'x'));
  return claim;
}

TEST(RoutedStageProcessTest, AHandMadeGateClaimAdmitsNothingAtTheIssuerStage) {
  TestDaemon::Setup setup;
  setup.name = "routed-stage";
  setup.capability_secret = kSecret;
  setup.daemon_id = kDaemonId;
  auto started = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(started.ok()) << started.status();
  std::unique_ptr<TestDaemon> daemon = *std::move(started);
  auto stub = v2::StoreDaemonService::NewStub(daemon->channel());

  const auto [token, expires] = publication_token(kDaemonId);

  auto route = [&](const v2::RoutedAuthorityRequest& routed) {
    v2::RouteAuthorityStageResponse response = route_stage(*stub, routed);
    EXPECT_FALSE(response.has_owner_stage_reply()) << response.DebugString();
    return response;
  };

  // Without a claim, with the hand-made one and with one stripped of its authenticator, the
  // stage is admitted and no owner here answers it: a made-up claim admits nothing.
  const std::string undeclared =
      "undeclared routed authority path/stage: gate_continue_then_adopt/issuer_validate";
  v2::RouteAuthorityStageResponse answered = route(issuer_stage(token, expires, false));
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(answered.message(), undeclared);

  v2::RoutedAuthorityRequest forged = issuer_stage(token, expires, true);
  *forged.add_forwarded_claims() = hand_made_claim(expires);
  answered = route(forged);
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(answered.message(), undeclared);

  v2::RoutedAuthorityRequest unsigned_claim = forged;
  unsigned_claim.mutable_forwarded_claims(0)->clear_claim_authenticator();
  answered = route(unsigned_claim);
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(answered.message(), undeclared);

  // The daemon serves on, and logged no error.
  grpc::ClientContext context;
  v2::GetServerConfigResponse config;
  EXPECT_TRUE(stub->GetServerConfig(&context, {}, &config).ok());
  EXPECT_EQ(daemon->process().errors().size(), 0u) << daemon->process().all();
  stub.reset();
  EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
}

// Two daemon processes of one deployment (one capability key), A and B. A stage of either path
// (the gate path of a publication token, the immediate lowering of a payload reference) names
// the daemon that issued the credential: that daemon answers it, and the other, which could
// verify the credential as well, refuses it before any owner is asked. (A daemon reading another
// one's payload reference sends the stage itself: PayloadRefsBetweenDaemonsTest.)
class RoutedStageDaemonsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = start_daemon(kIssuer);
    ASSERT_NE(a_, nullptr);
    b_ = start_daemon("daemon-b");
    ASSERT_NE(b_, nullptr);
    a_stub_ = v2::StoreDaemonService::NewStub(a_->channel());
    b_stub_ = v2::StoreDaemonService::NewStub(b_->channel());
  }
  void TearDown() override {
    a_stub_.reset();
    b_stub_.reset();
    for (TestDaemon* d : {b_.get(), a_.get()}) {
      if (d != nullptr) {
        EXPECT_EQ(d->stop(), 0) << d->process().all();
      }
    }
  }

  static constexpr char kIssuer[] = "daemon-a";

  static std::unique_ptr<TestDaemon> start_daemon(const std::string& id) {
    TestDaemon::Setup setup;
    setup.name = absl::StrCat("routed_stage_", id);
    setup.capability_secret = kSecret;
    setup.daemon_id = id;
    auto started = TestDaemon::start(std::move(setup));
    EXPECT_TRUE(started.ok()) << started.status();
    return started.ok() ? *std::move(started) : nullptr;
  }

  std::unique_ptr<TestDaemon> a_, b_;
  std::unique_ptr<v2::StoreDaemonService::Stub> a_stub_, b_stub_;
};

TEST_F(RoutedStageDaemonsProcessTest, TheGatePathIsAdmittedByTheTokensIssuerOnly) {
  const auto [token, expires] = publication_token(kIssuer);
  const v2::RoutedAuthorityRequest gate = publication_route_stage("workflow_gate", kIssuer, "pub-1", token, expires, false);
  // B is not the authority the stage names.
  v2::RouteAuthorityStageResponse refused = route_stage(*b_stub_, gate);
  EXPECT_EQ(refused.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(refused.message(), "requested authority does not match the receiving daemon");
  EXPECT_FALSE(refused.has_owner_stage_reply());
  // A, the workflow owner, admits it; no owner there answers the gate path.
  v2::RouteAuthorityStageResponse answered = route_stage(*a_stub_, gate);
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(answered.message(),
            "undeclared routed authority path/stage: gate_continue_then_adopt/workflow_gate");
  EXPECT_FALSE(answered.has_owner_stage_reply());
  // The issuer stage goes the same way.
  refused = route_stage(*b_stub_, publication_route_stage("issuer_validate", kIssuer, "pub-1", token, expires, false));
  EXPECT_EQ(refused.message(), "requested authority does not match the receiving daemon");
  answered = route_stage(*a_stub_, publication_route_stage("issuer_validate", kIssuer, "pub-1", token, expires, false));
  EXPECT_EQ(answered.message(),
            "undeclared routed authority path/stage: gate_continue_then_adopt/issuer_validate");
}

TEST_F(RoutedStageDaemonsProcessTest, APayloadReferenceIsValidatedByItsIssuerOnly) {
  // A reference A signed, as a peer holding it sends it to its issuer, for a payload A does not
  // hold.
  common::v1::PayloadRefScope scope;
  scope.set_payload_id(std::string(32, 'a'));
  scope.set_artifact_id("artifact-1");
  scope.set_payload_size(10);
  scope.set_digest_alg("sha256");
  scope.set_digest_hex("ab");
  scope.set_direction(common::v1::PAYLOAD_REF_DIRECTION_GET);
  const absl::Time later = absl::Now() + absl::Hours(1);
  const std::string token = signed_capability_token(
      kSecret, kIssuer, common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF, scope, later);
  const auto credential = parse_text<v2::PortableParsedCredential>(absl::StrCat(
      "address { route_principal_kind: \"issuer_daemon\" route_principal_id: \"", kIssuer,
      "\" family: \"serve\" binding_space: \"payload\" binding_key_kind: \"payload_id\"",
      " binding_key: \"", scope.payload_id(), "\" subject_generation: 1 }",
      " front_door_kind: \"payload_ref\" binding_mode: \"address_derived\"",
      " credential_expires_at { seconds: ", absl::ToUnixSeconds(later), " }"));
  absl::StatusOr<v2::AuthorityRef> issuer = daemon::wire::payload_ref_issuer_authority(credential);
  ASSERT_TRUE(issuer.ok()) << issuer.status();
  v2::DaemonHopAuthContext hop;
  hop.set_auth_class(v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL);
  const v2::RoutedAuthorityRequest stage = daemon::wire::build_payload_ref_issuer_request(
      *issuer, credential, token, hop, absl::StrCat("payload-ref:", scope.payload_id()));

  v2::RouteAuthorityStageResponse refused = route_stage(*b_stub_, stage);
  EXPECT_EQ(refused.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(refused.message(), "requested authority does not match the receiving daemon");
  const v2::RouteAuthorityStageResponse answered = route_stage(*a_stub_, stage);
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_MISS) << answered.DebugString();
  EXPECT_EQ(answered.message(), "payload_ref is no longer valid");
  EXPECT_FALSE(answered.has_owner_stage_reply());
}

}  // namespace
}  // namespace marrowgate::testing

// RouteAuthorityStage on a running daemon of a deployment with a capability key: a client sends
// the target publication's issuer stage itself, with a publication token the deployment's key
// signed, and a "publish_workflow_gate" claim it made up instead of the one the workflow gate
// mints. The stage is admitted by the daemon's transport and refused by the claim's check; the
// daemon serves on.
#include <chrono>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/capability_token.pb.h"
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

// The issuer stage of the gate path for publication "pub-1", addressed to this daemon, with the
// raw `token` as evidence and every envelope bound to the stage, all expiring at `expires`; with
// `claims`, the claims' envelope too, and every envelope scoped to the workflow-to-issuer edge.
v2::RoutedAuthorityRequest issuer_stage(const std::string& token, int64_t expires, bool claims) {
  const std::string issuer = absl::StrCat(
      "{ authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: \"", kDaemonId, "\" }");
  const std::string bound = absl::StrCat(
      "audience_authority_ref ", issuer,
      " bound_root_request_id: \"root-1\" bound_path_family: \"gate_continue_then_adopt\"",
      claims ? " bound_edge: \"workflow_to_issuer\"" : "", " expires_at { seconds: ", expires,
      " }");
  v2::RoutedAuthorityRequest request = parse_text<v2::RoutedAuthorityRequest>(absl::StrCat(
      "authority_ref ", issuer,
      " path_family: \"gate_continue_then_adopt\" stage_ref: \"issuer_validate\"",
      " portable_credential { address { route_principal_kind: \"issuer_daemon\"",
      " route_principal_id: \"", kDaemonId, "\" family: \"publish\" binding_space: \"publication\"",
      " binding_key_kind: \"publication_id\" binding_key: \"pub-1\" subject_generation: 1 }",
      " front_door_kind: \"binding_current_value_publication_token\"",
      " binding_mode: \"address_derived\" credential_expires_at { seconds: ", expires, " } }",
      " forwardable_evidence { evidence_kind: ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL }",
      " request_metadata { root_request_id: \"root-1\" }",
      " portable_credential_envelope { ", bound,
      " payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL",
      " delegation_class: ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE }",
      " forwardable_evidence_envelope { ", bound,
      " payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDABLE_EVIDENCE",
      " delegation_class: ROUTED_DELEGATION_CLASS_OWNER_SCOPED_SENSITIVE }"));
  if (claims) {
    *request.mutable_forwarded_claims_envelope() = request.forwardable_evidence_envelope();
    request.mutable_forwarded_claims_envelope()->set_payload_kind(
        v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM);
  }
  request.mutable_forwardable_evidence()->set_raw_credential_bytes(token);
  return request;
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

TEST(RoutedStageProcessTest, AHandMadeGateClaimIsRefusedAtTheIssuerStage) {
  TestDaemon::Setup setup;
  setup.name = "routed-stage";
  setup.capability_secret = kSecret;
  setup.daemon_id = kDaemonId;
  auto started = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(started.ok()) << started.status();
  std::unique_ptr<TestDaemon> daemon = *std::move(started);
  auto stub = v2::StoreDaemonService::NewStub(daemon->channel());

  common::v1::BindingCurrentValuePublicationScope scope;
  scope.set_publication_id("pub-1");
  scope.mutable_selection()->set_artifact_id("artifact-1");
  const absl::Time later = absl::Now() + absl::Hours(1);
  const std::string token = signed_capability_token(
      kSecret, kDaemonId, common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION, scope,
      later);
  const int64_t expires = absl::ToUnixSeconds(later);

  auto route = [&](const v2::RoutedAuthorityRequest& routed) {
    v2::RouteAuthorityStageRequest request;
    *request.mutable_routed_request() = routed;
    v2::RouteAuthorityStageResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = stub->RouteAuthorityStage(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(response.has_owner_stage_reply()) << response.DebugString();
    return response;
  };

  // Without a claim the stage is admitted and answered that it needs the gate's claim; with the
  // hand-made one, that the claim is not the gate's.
  v2::RouteAuthorityStageResponse answered = route(issuer_stage(token, expires, false));
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(answered.message(), "publish workflow gate claim is required");

  v2::RoutedAuthorityRequest forged = issuer_stage(token, expires, true);
  *forged.add_forwarded_claims() = hand_made_claim(expires);
  answered = route(forged);
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(answered.message(), "publish workflow gate claim authenticator mismatch");

  v2::RoutedAuthorityRequest unsigned_claim = forged;
  unsigned_claim.mutable_forwarded_claims(0)->clear_claim_authenticator();
  answered = route(unsigned_claim);
  EXPECT_EQ(answered.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(answered.message(), "publish workflow gate claim authenticator mismatch");

  // The daemon serves on, and logged no error.
  grpc::ClientContext context;
  v2::GetServerConfigResponse config;
  EXPECT_TRUE(stub->GetServerConfig(&context, {}, &config).ok());
  EXPECT_EQ(daemon->process().errors().size(), 0u) << daemon->process().all();
  stub.reset();
  EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
}

}  // namespace
}  // namespace marrowgate::testing

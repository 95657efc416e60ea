// Retention handles on a running daemon: a host replica kept in the stable DRAM tier by a handle
// its client acquired, renewed and released (or let expire), against a second model that needs
// the same room. The tier holds one of the two models: while the handle (its policy a MUST of the
// local stable tier) lives, the second model cannot take the first's bytes; once the handle is
// gone, it can.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;
using daemon::testing::local_handle_request;

class RetentionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDaemon::Setup setup;
    setup.name = "retention";
    // Room in the stable tier for one of the two models, not both.
    setup.section_lines["engine"] = "  memory_tiers: {stable_bytes: 1MB}\n";
    // Expired leases are processed every 100 ms.
    setup.section_lines["lifecycle"] = "  sessions_sweep_interval: 100ms\n";
    setup.section_lines["retention_handles"] = "  enabled: true\n";
    setup.section_lines["capability_tokens"] = absl::StrCat(
        "  active: {version: 1, secret: ", absl::Base64Escape("retention-test-key-0123456789abcdef"),
        "}\n");
    auto started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    kept_ = import(write_safetensors_model(daemon_->storage_root() / "kept",
                                           3 * TestDaemon::kChunkBytes + 1000, 7));
    other_ = import(write_safetensors_model(daemon_->storage_root() / "other",
                                            3 * TestDaemon::kChunkBytes + 1000, 8));
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    stub_.reset();
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  std::string import(const SafetensorsModel& model) {
    return import_artifact(*stub_, model.dir.string());
  }
  grpc::Status materialize_host(const std::string& id, const std::string& uuid,
                                v2::MaterializeReplicaResponse* response) {
    return materialize(*stub_, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, uuid), response);
  }
  // Loads `id` into host memory and lets the client's hold go (lease and ticket): the replica
  // stays loaded with nothing of the client's holding it.
  common::v1::ArtifactSelection load_and_let_go(const std::string& id, const std::string& uuid) {
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = materialize_host(id, uuid, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(
        local_handle_request(daemon_->local_handle_socket(), {2, response.mem_handle().lease_token()})
            .status,
        0);
    grpc::ClientContext context;
    v2::ReleaseReplicaRequest release;
    release.mutable_ticket()->set_replica_uuid(uuid);
    v2::ReleaseReplicaResponse released;
    EXPECT_TRUE(stub_->ReleaseReplica(&context, release, &released).ok());
    return response.resolved_selection();
  }
  // A handle of `ttl_ms` whose policy is a MUST of the local stable tier, pinned (the one
  // retention a MUST takes): nothing takes its bytes while it lives.
  grpc::Status acquire(const common::v1::ArtifactSelection& selection, uint64_t ttl_ms,
                       v2::RetentionHandle* handle) {
    grpc::ClientContext context;
    v2::AcquireRetentionHandleRequest request;
    *request.mutable_selection() = selection;
    v2::TierSpec* must = request.mutable_policy()->add_must();
    must->set_tier(v2::POLICY_TIER_STABLE_DRAM);
    must->set_scope(v2::POLICY_SCOPE_LOCAL);
    must->set_retention_policy(v2::RETENTION_POLICY_PINNED);
    request.set_ttl_ms(ttl_ms);
    v2::AcquireRetentionHandleResponse response;
    const grpc::Status status = stub_->AcquireRetentionHandle(&context, request, &response);
    *handle = response.handle();
    return status;
  }
  grpc::Status renew(const std::string& token, uint64_t ttl_ms, v2::RetentionHandle* handle) {
    grpc::ClientContext context;
    v2::RenewRetentionHandleRequest request;
    request.set_handle_token(token);
    request.set_extend_ttl_ms(ttl_ms);
    v2::RenewRetentionHandleResponse response;
    const grpc::Status status = stub_->RenewRetentionHandle(&context, request, &response);
    *handle = response.handle();
    return status;
  }
  bool release(const std::string& token) {
    grpc::ClientContext context;
    v2::ReleaseRetentionHandleRequest request;
    request.set_handle_token(token);
    v2::ReleaseRetentionHandleResponse response;
    const grpc::Status status = stub_->ReleaseRetentionHandle(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.released();
  }
  // Whether the host memory of `id` is loaded, as the daemon's status lists it.
  bool host_loaded(const std::string& id) {
    grpc::ClientContext context;
    v2::GetDetailedStatusResponse status;
    EXPECT_TRUE(stub_->GetDetailedStatus(&context, v2::GetDetailedStatusRequest(), &status).ok());
    for (const v2::ReplicaInfo& replica : status.cpu_replicas()) {
      if (replica.artifact_id() == id) return true;
    }
    return false;
  }
  // The other model asks for the room the kept one holds.
  grpc::Status crowd(const std::string& uuid) {
    v2::MaterializeReplicaResponse response;
    return materialize_host(other_, uuid, &response);
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::string kept_, other_;
};

TEST_F(RetentionProcessTest, AHandleKeepsItsReplicaResidentUntilReleased) {
  ASSERT_FALSE(kept_.empty());
  const common::v1::ArtifactSelection selection = load_and_let_go(kept_, "kept-1");
  ASSERT_FALSE(selection.selection_hash().empty()) << selection.DebugString();

  v2::RetentionHandle handle;
  const grpc::Status acquired =
      acquire(selection, 60000, &handle);
  ASSERT_TRUE(acquired.ok()) << acquired.error_message() << daemon_->process().all();
  EXPECT_EQ(handle.handle_id().size(), 64u);
  EXPECT_GT(handle.charged_bytes(), 0u);
  EXPECT_TRUE(handle.diagnostics().empty()) << handle.diagnostics();
  const uint64_t now_ms = static_cast<uint64_t>(absl::ToUnixMillis(absl::Now()));
  EXPECT_GT(handle.expires_at_ms(), now_ms);
  EXPECT_LE(handle.expires_at_ms(), now_ms + 60000);

  // The retained bytes are not given up for the other model.
  const grpc::Status refused = crowd("other-1");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_TRUE(host_loaded(kept_));

  // Renewed: a new token and expiry, the same charge; the handle still holds the bytes.
  v2::RetentionHandle renewed;
  const grpc::Status renew_status = renew(handle.capability_token(), 120000, &renewed);
  ASSERT_TRUE(renew_status.ok()) << renew_status.error_message();
  EXPECT_EQ(renewed.handle_id(), handle.handle_id());
  EXPECT_NE(renewed.capability_token(), handle.capability_token());
  EXPECT_GE(renewed.expires_at_ms(), handle.expires_at_ms());
  EXPECT_EQ(renewed.charged_bytes(), handle.charged_bytes());
  EXPECT_FALSE(crowd("other-2").ok());
  EXPECT_TRUE(host_loaded(kept_));

  // Released once: the tier may take the bytes back, and the other model gets them.
  EXPECT_TRUE(release(renewed.capability_token()));
  EXPECT_FALSE(release(renewed.capability_token()));
  const grpc::Status served = crowd("other-3");
  EXPECT_TRUE(served.ok()) << served.error_message() << daemon_->process().all();
  EXPECT_FALSE(host_loaded(kept_));
  EXPECT_TRUE(host_loaded(other_));
}

TEST_F(RetentionProcessTest, AHandleNotRenewedExpiresAndLetsItsBytesGo) {
  ASSERT_FALSE(kept_.empty());
  const common::v1::ArtifactSelection selection = load_and_let_go(kept_, "kept-1");
  v2::RetentionHandle handle;
  const grpc::Status acquired = acquire(selection, 1500, &handle);
  ASSERT_TRUE(acquired.ok()) << acquired.error_message() << daemon_->process().all();
  EXPECT_FALSE(crowd("other-1").ok());

  // Its lease reaches its deadline: the handle is gone (renewing it is refused) and the other
  // model takes the room.
  ASSERT_TRUE(daemon_->process().read_until(
      "retention.handle_expired handle_id=" + handle.handle_id(), absl::Seconds(30)))
      << daemon_->process().all();
  v2::RetentionHandle after;
  const grpc::Status late = renew(handle.capability_token(), 60000, &after);
  EXPECT_EQ(late.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << late.error_message();
  EXPECT_FALSE(release(handle.capability_token()));
  const grpc::Status served = crowd("other-2");
  EXPECT_TRUE(served.ok()) << served.error_message() << daemon_->process().all();
  EXPECT_FALSE(host_loaded(kept_));
}

}  // namespace
}  // namespace marrowgate::testing

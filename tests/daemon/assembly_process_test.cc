// The assembly calls of one daemon process over gRPC, with the scripted global store answering
// the layout, attempt and operation-lease calls from tables.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/rules/operation_rules.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace assembly_process_test {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace gs = ::marrowgate::global_store::v1;
namespace op = ::marrowgate::operation::v1;
using marrowgate::testing::RecordedCall;
using marrowgate::testing::ScriptedAnswer;
using marrowgate::testing::ScriptedServer;
using marrowgate::testing::TestDaemon;

constexpr char kLeaseToken[] = "scripted-lease-1";

class AssemblyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    serve_assembly_tables();
    TestDaemon::Setup setup;
    setup.name = "assembly";
    setup.section_lines["high_availability"] = absl::StrCat(
        "  enabled: true\n  heartbeat_interval: 1s\n  global_store_endpoints: [{host: 127.0.0.1, "
        "port: ",
        store_->address().substr(store_->address().rfind(':') + 1), "}]\n");
    auto daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
  }
  void TearDown() override {
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }

  // The store's answers: one layout, bindings and attempts kept as written, every operation lease
  // granted with one token.
  void serve_assembly_tables() {
    gs::ReconcileWorkerStateResponse noop;
    noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
    store_->answer_always("ReconcileWorkerState", ScriptedAnswer::ok(noop));
    store_->set_handler("GetLayoutSpec", [](const RecordedCall& call) {
      const auto& request = call.request_as<gs::GetLayoutSpecRequest>();
      gs::GetLayoutSpecResponse response;
      if (request.layout_id() != "layout-1") {
        response.set_status(gs::STATUS_NOT_FOUND);
        return ScriptedAnswer::ok(response);
      }
      response.set_status(gs::STATUS_OK);
      response.mutable_record()->set_layout_id("layout-1");
      response.mutable_record()->mutable_layout()->set_index_multihash("bindex");
      return ScriptedAnswer::ok(response);
    });
    store_->set_handler("UpdateAssemblyLayoutBinding", [](const RecordedCall& call) {
      const auto& request = call.request_as<gs::UpdateAssemblyLayoutBindingRequest>();
      gs::UpdateAssemblyLayoutBindingResponse response;
      response.set_status(gs::STATUS_OK);
      response.mutable_binding()->set_assembly_id(request.assembly_id());
      response.mutable_binding()->set_layout_id(request.layout_id());
      response.mutable_binding()->set_binding_version(1);
      return ScriptedAnswer::ok(response);
    });
    store_->set_handler("UpsertAssemblyAttempt", [this](const RecordedCall& call) {
      const auto& request = call.request_as<gs::UpsertAssemblyAttemptRequest>();
      absl::MutexLock lock(&mu_);
      attempts_[request.attempt().attempt_id()] = request.attempt();
      gs::UpsertAssemblyAttemptResponse response;
      response.set_status(gs::STATUS_OK);
      *response.mutable_attempt() = request.attempt();
      return ScriptedAnswer::ok(response);
    });
    store_->set_handler("GetAssemblyAttempt", [this](const RecordedCall& call) {
      const auto& request = call.request_as<gs::GetAssemblyAttemptRequest>();
      absl::MutexLock lock(&mu_);
      gs::GetAssemblyAttemptResponse response;
      auto it = attempts_.find(request.attempt_id());
      response.set_status(it == attempts_.end() ? gs::STATUS_NOT_FOUND : gs::STATUS_OK);
      if (it != attempts_.end()) *response.mutable_attempt() = it->second;
      return ScriptedAnswer::ok(response);
    });
    store_->set_handler("AcquireOperationLease", [](const RecordedCall& call) {
      const auto& request = call.request_as<op::AcquireOperationLeaseRequest>();
      op::AcquireOperationLeaseResponse response;
      response.set_acquired(true);
      response.mutable_lease()->set_operation_id(request.operation_id());
      response.mutable_lease()->set_lease_token(kLeaseToken);
      response.mutable_lease()->set_owner_id(request.owner_id());
      response.mutable_lease()->set_lease_generation(3);
      return ScriptedAnswer::ok(response);
    });
    store_->answer_always("UpdateOperation", ScriptedAnswer::ok(op::UpdateOperationResponse()));
    store_->answer_always("KeepaliveOperationLease",
                          ScriptedAnswer::ok(op::KeepaliveOperationLeaseResponse()));
    op::ReleaseOperationLeaseResponse released;
    released.set_released(true);
    store_->answer_always("ReleaseOperationLease", ScriptedAnswer::ok(released));
  }

  static v2::StartAssemblyAttemptRequest attempt_request() {
    v2::StartAssemblyAttemptRequest request;
    request.set_layout_id("layout-1");
    v2::AssemblyRequirement* r = request.mutable_requirements()->add_inline_requirements();
    r->set_slot_id("a");
    r->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
    r->mutable_target()->set_structural_view_id("a");
    r->set_coverage_contract("pp_structural_view");
    return request;
  }

  // The updates of one operation in the order the store got them.
  std::vector<op::UpdateOperationRequest> updates(const std::string& operation_id) const {
    std::vector<op::UpdateOperationRequest> out;
    for (const RecordedCall& call : store_->calls("UpdateOperation")) {
      const auto& update = call.request_as<op::UpdateOperationRequest>();
      if (update.operation_id() == operation_id) out.push_back(update);
    }
    return out;
  }
  bool wait_for_state(const std::string& operation_id, op::OperationState state) const {
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    size_t seen = 0;
    while (absl::Now() < deadline) {
      for (const op::UpdateOperationRequest& update : updates(operation_id)) {
        if (update.status().state() == state) return true;
      }
      seen = store_->calls("UpdateOperation").size();
      store_->wait_for_calls("UpdateOperation", seen + 1, absl::Seconds(1));
    }
    return false;
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  absl::Mutex mu_;
  std::map<std::string, gs::AssemblyAttempt> attempts_ ABSL_GUARDED_BY(mu_);
};

TEST_F(AssemblyProcessTest, AnAttemptStaysPendingUnderItsRenewedLeaseUntilASealTakesIt) {
  // Bad requests get their texts and the daemon serves on.
  struct Case {
    const char* name;
    std::function<void(v2::StartAssemblyAttemptRequest&)> edit;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no_layout", [](auto& r) { r.clear_layout_id(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "layout_id is required"},
      {"unknown_coverage",
       [](auto& r) {
         r.mutable_requirements()->mutable_inline_requirements(0)->set_coverage_contract(
             "PP_STRUCTURAL_VIEW");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "unknown coverage_contract: PP_STRUCTURAL_VIEW"},
      {"unknown_layout", [](auto& r) { r.set_layout_id("layout-2"); }, grpc::StatusCode::NOT_FOUND,
       "layout spec not found for layout-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::StartAssemblyAttemptRequest request = attempt_request();
    c.edit(request);
    v2::StartAssemblyAttemptResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartAssemblyAttempt(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  ASSERT_TRUE(daemon_->serving());

  v2::StartAssemblyAttemptResponse started;
  {
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartAssemblyAttempt(&context, attempt_request(), &started);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  }
  const v2::AssemblyAttemptRef& attempt = started.attempt();
  EXPECT_TRUE(absl::StartsWith(attempt.attempt_id(), "cgid:assembly-attempt-"));
  EXPECT_EQ(attempt.layout_id(), "layout-1");
  EXPECT_EQ(attempt.coordinator_generation(), 3u);
  const std::string operation_id = attempt.coordinator_operation().operation_id();
  EXPECT_EQ(operation_id, *marrowgate::rules::assembly_attempt_operation_id(attempt.attempt_id()));
  const std::vector<op::UpdateOperationRequest> pending = updates(operation_id);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].status().state(), op::OPERATION_STATE_PENDING);
  EXPECT_EQ(pending[0].status().message(), "assembly attempt open");
  EXPECT_EQ(pending[0].lease_generation(), 3u);

  // The coordinator lease is renewed 5 s later, with the lease's token and a ttl of 0.
  ASSERT_TRUE(store_->wait_for_calls("KeepaliveOperationLease", 1, absl::Seconds(30)));
  const auto& keepalive =
      store_->calls("KeepaliveOperationLease")[0].request_as<op::KeepaliveOperationLeaseRequest>();
  EXPECT_EQ(keepalive.lease_token(), kLeaseToken);
  EXPECT_EQ(keepalive.ttl_ms(), 0u);
  // The token never reaches the log.
  EXPECT_EQ(daemon_->process().count(kLeaseToken), 0);

  // The seal takes the same operation over and ends it: the store has no layout binding for the
  // workspace, so the readiness cut fails before anything is sealed.
  v2::SealAssemblyAttemptRequest seal;
  seal.set_attempt_id(attempt.attempt_id());
  v2::SealAssemblyAttemptResponse sealed;
  {
    grpc::ClientContext context;
    const grpc::Status status = stub_->SealAssemblyAttempt(&context, seal, &sealed);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(sealed.operation().operation_id(), operation_id);
  ASSERT_TRUE(wait_for_state(operation_id, op::OPERATION_STATE_FAILED)) << daemon_->process().all();
  const std::vector<op::UpdateOperationRequest> seen = updates(operation_id);
  EXPECT_EQ(seen[1].status().state(), op::OPERATION_STATE_RUNNING);
  EXPECT_EQ(seen[1].status().message(), "sealing");
  EXPECT_EQ(seen.back().status().message(), "seal failed");
  ASSERT_TRUE(store_->wait_for_calls("ReleaseOperationLease", 1, absl::Seconds(30)));
  EXPECT_TRUE(daemon_->serving());
}

TEST_F(AssemblyProcessTest, StartSealAssemblyAnswersOneOperationAndReportsItsEnd) {
  v2::StartSealAssemblyRequest request;
  request.set_assembly_id("cgid:assembly-workspace-none");
  request.set_layout_id("layout-1");
  std::string operation_id;
  for (int i = 0; i < 2; ++i) {
    v2::StartSealAssemblyResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartSealAssembly(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    if (i == 0) operation_id = response.operation().operation_id();
    EXPECT_EQ(response.operation().operation_id(), operation_id);
    EXPECT_EQ(response.operation().kind(), "seal_assembly");
  }
  EXPECT_EQ(operation_id,
            *marrowgate::rules::seal_assembly_operation_id("cgid:assembly-workspace-none"));
  // Nothing was assembled under that id: the seal fails, and the operation says why.
  ASSERT_TRUE(wait_for_state(operation_id, op::OPERATION_STATE_FAILED)) << daemon_->process().all();
  const op::UpdateOperationRequest failed = updates(operation_id).back();
  EXPECT_EQ(failed.status().message(), "seal failed");
  EXPECT_FALSE(failed.status().error().status_code().empty());

  v2::StartSealAssemblyRequest empty;
  v2::StartSealAssemblyResponse response;
  grpc::ClientContext context;
  const grpc::Status refused = stub_->StartSealAssembly(&context, empty, &response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "assembly_id is required");
}

}  // namespace
}  // namespace assembly_process_test

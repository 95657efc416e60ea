// A plan sent to the daemon's gateway ingress, as an orchestrator sends one: its worker steps
// load a model into host memory, pin and unpin a placement, and the terminal result says how
// each step ended. In a cluster (a scripted global store), a plan naming an instance goes whole
// to that instance's node agent, and a wait for an operation without a timeout ends when the
// daemon stops.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/node_agent/v1/node_agent.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/rules/artifact_set.h"
#include "marrowgate/rules/plan_rules.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {
namespace {

namespace gs = marrowgate::global_store::v1;
namespace op = marrowgate::operation::v1;
namespace v2 = marrowgate::daemon::v2;
namespace na = marrowgate::node_agent::v1;
namespace pl = marrowgate::plan::v1;

constexpr char kDaemonId[] = "plan-node";

pl::PlanStep* worker_step(pl::PlanSpec& plan, std::string id, std::string depends_on = "") {
  pl::PlanStep* step = plan.add_steps();
  step->set_step_id(std::move(id));
  step->mutable_target()->set_target_type(pl::TARGET_TYPE_WORKER);
  step->mutable_target()->set_target_id(kDaemonId);
  if (!depends_on.empty()) step->add_depends_on(std::move(depends_on));
  return step;
}

TEST(PlanProcessTest, AWorkerPlanLoadsPinsAndUnpinsOnThisDaemon) {
  TestDaemon::Setup setup;
  setup.name = "plans";
  setup.section_lines = {{"capability_directory", "  gateway_ingress_enabled: true\n"}};
  setup.edit = [](std::string text) { return text + "daemon_id: " + kDaemonId + "\n"; };
  auto started = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(started.ok()) << started.status();
  std::unique_ptr<TestDaemon> daemon = *std::move(started);
  auto stub = v2::StoreDaemonService::NewStub(daemon->channel());

  const std::string id = import_artifact(
      *stub, write_safetensors_model(daemon->storage_root() / "model", 3 * TestDaemon::kChunkBytes,
                                     5)
                 .dir.string());
  ASSERT_FALSE(id.empty());

  // A lease the plan's unpin step releases by its token.
  std::string token;
  {
    grpc::ClientContext context;
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id(id);
    request.set_device_id(0);
    request.set_ttl_ms(60000);
    v2::CreatePlacementLeaseResponse lease;
    grpc::Status status = stub->CreatePlacementLease(&context, request, &lease);
    ASSERT_TRUE(status.ok()) << status.error_message();
    token = lease.lease_token();
  }

  pl::PlanSpec plan;
  plan.mutable_context()->set_idempotency_key("warm-up-1");
  const common::v1::ArtifactSelection selection =
      whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "unused").selection();
  pl::PlanStep* prefetch = worker_step(plan, "load");
  *prefetch->mutable_action()->mutable_prefetch()->mutable_selection() = selection;
  prefetch->mutable_action()->mutable_prefetch()->set_device_id(-1);
  pl::PlanStep* pin = worker_step(plan, "pin", "load");
  pin->mutable_action()->mutable_pin_device_residency()->mutable_selection()->set_artifact_id(id);
  pin->mutable_action()->mutable_pin_device_residency()->set_device_id(0);
  pin->mutable_action()->mutable_pin_device_residency()->set_ttl_ms(uint64_t{1} << 40);
  worker_step(plan, "unpin", "pin")
      ->mutable_action()
      ->mutable_unpin_device_residency()
      ->set_capability_token(token);

  v2::ExecutePlanRequest request;
  *request.mutable_plan() = plan;
  request.set_execution_class(v2::PLAN_EXECUTION_CLASS_TERMINAL_ONLY);
  v2::ExecutePlanResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  grpc::Status status = stub->ExecutePlan(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon->process().all();
  na::ExecutePlanResponse terminal;
  ASSERT_TRUE(terminal.ParseFromString(response.terminal_result()));
  ASSERT_EQ(terminal.steps_size(), 3);
  EXPECT_EQ(terminal.steps(0).status().message(), "prefetch issued");
  EXPECT_EQ(terminal.steps(1).status().message(), "placement pin created");
  EXPECT_EQ(terminal.steps(2).status().message(), "placement pin released");
  EXPECT_TRUE(response.ok()) << terminal.DebugString();

  // A pin whose ttl_ms is 0 is a placement lease of the default lifetime, ended with its token.
  {
    pl::PlanSpec forever;
    pl::PinDeviceResidencyAction* action =
        worker_step(forever, "pin")->mutable_action()->mutable_pin_device_residency();
    action->mutable_selection()->set_artifact_id(id);
    action->set_device_id(0);
    action->set_ttl_ms(0);
    v2::ExecutePlanRequest pin_request;
    *pin_request.mutable_plan() = forever;
    pin_request.set_execution_class(v2::PLAN_EXECUTION_CLASS_TERMINAL_ONLY);
    v2::ExecutePlanResponse pin_response;
    grpc::ClientContext pin_context;
    ASSERT_TRUE(stub->ExecutePlan(&pin_context, pin_request, &pin_response).ok());
    na::ExecutePlanResponse pinned;
    ASSERT_TRUE(pinned.ParseFromString(pin_response.terminal_result()));
    ASSERT_EQ(pinned.steps_size(), 1);
    EXPECT_EQ(pinned.steps(0).status().message(), "placement pin created");
  }

  // The prefetch loaded the model under the id the idempotency key gives, so a second plan with
  // the same key names the same replica.
  const std::string replica_uuid = rules::make_ingress_operation_id(
      plan.context(), "prefetch", kDaemonId, selection, -1, std::nullopt, "unused");
  EXPECT_EQ(replica_uuid.size(), 64u);
  EXPECT_EQ(wait_verification(*stub, replica_uuid).status(), v2::VERIFICATION_STATUS_PASSED);

  // A set of the model and an artifact this daemon does not know: the model's load reaches the
  // floor, the other fails, and the step is DEGRADED with the failure's outcome.
  {
    pl::PlanSpec sets;
    pl::PrefetchSetAction* action =
        worker_step(sets, "set")->mutable_action()->mutable_prefetch_set();
    action->set_device_id(-1);
    pl::ArtifactSetRef* ref = action->mutable_artifact_set();
    ref->set_carrier_form("inline");
    // A set item names its selection's identity hashes: those the daemon resolves the model's.
    v2::MaterializeReplicaRequest load = whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "set");
    load.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
    v2::MaterializeReplicaResponse loaded;
    ASSERT_TRUE(materialize(*stub, load, &loaded).ok());
    const common::v1::ArtifactSelection& item = loaded.resolved_selection();
    ASSERT_FALSE(item.selection_hash().empty());
    *ref->add_inline_items() = item;
    common::v1::ArtifactSelection unknown = item;
    unknown.set_artifact_id(id + "0");
    *ref->add_inline_items() = unknown;
    absl::StatusOr<rules::CanonicalArtifactSet> canonical =
        rules::canonicalize_artifact_set_items(ref->inline_items());
    ASSERT_TRUE(canonical.ok()) << canonical.status();
    absl::StatusOr<std::string> digest = rules::compute_artifact_set_digest(*canonical);
    ASSERT_TRUE(digest.ok()) << digest.status();
    ref->set_set_digest_hex(*digest);
    ref->set_item_count(2);
    v2::ExecutePlanRequest set_request;
    *set_request.mutable_plan() = sets;
    set_request.set_execution_class(v2::PLAN_EXECUTION_CLASS_TERMINAL_ONLY);
    v2::ExecutePlanResponse set_response;
    grpc::ClientContext set_context;
    set_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    status = stub->ExecutePlan(&set_context, set_request, &set_response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    na::ExecutePlanResponse set_terminal;
    ASSERT_TRUE(set_terminal.ParseFromString(set_response.terminal_result()));
    ASSERT_EQ(set_terminal.steps_size(), 1);
    const na::OperationStatus& step = set_terminal.steps(0).status();
    EXPECT_EQ(step.state(), na::OPERATION_STATE_DEGRADED) << set_terminal.DebugString();
    EXPECT_EQ(step.message(),
              "prefetch_set guarantees local_replica_ready only: 1/2 items reached that floor");
    ASSERT_EQ(set_terminal.steps(0).artifact_set_result().outcomes_size(), 2);
    for (const na::ArtifactSetItemResult& item :
         set_terminal.steps(0).artifact_set_result().outcomes()) {
      SCOPED_TRACE(item.artifact_id());
      if (item.artifact_id() == id) {
        EXPECT_EQ(item.status().state(), na::OPERATION_STATE_SUCCESS);
        EXPECT_EQ(item.status().message(), "local_replica_ready");
      } else {
        EXPECT_EQ(item.status().state(), na::OPERATION_STATE_FAILED);
        EXPECT_TRUE(absl::StartsWith(item.status().message(), "prefetch_set failed: "))
            << item.status().message();
        // The step carries the item's own code, whichever it is.
        EXPECT_EQ(step.error().status_code(), item.status().error().status_code());
        EXPECT_EQ(step.error().retryable(), item.status().error().retryable());
      }
    }
    EXPECT_FALSE(set_response.ok());
  }

  // The unpinned lease is gone: renewing it answers NOT_FOUND, whichever form its token has (the
  // daemon signs its tokens with its own key: a signed token still names the lease once it has
  // gone, and a second release of it answers not released).
  {
    grpc::ClientContext again;
    v2::RenewPlacementLeaseRequest renew;
    renew.set_lease_token(token);
    renew.set_ttl_ms(60000);
    v2::RenewPlacementLeaseResponse renewed;
    grpc::Status second = stub->RenewPlacementLease(&again, renew, &renewed);
    EXPECT_EQ(second.error_code(), grpc::StatusCode::NOT_FOUND) << second.error_message();
  }
  stub.reset();
  EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
}

// The canonical index GetArtifactIndexById answers for `id`, or its failure.
grpc::Status artifact_index(v2::StoreDaemonService::Stub& stub, const std::string& id,
                            std::string* index) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  v2::GetArtifactIndexByIdRequest request;
  request.set_artifact_id(id);
  v2::GetArtifactIndexByIdResponse response;
  const grpc::Status status = stub.GetArtifactIndexById(&context, request, &response);
  *index = response.tensor_index_data();
  return status;
}

// DeregisterArtifact as a client calls it once done with a model: its loaded replicas go, and
// so does its import entry (without a global store nothing else knows its index, and a load of
// it finds no source), until the model is imported again.
TEST(DeregisterProcessTest, ALoadedModelIsRemovedFromTheDaemon) {
  auto started = TestDaemon::start({.name = "deregister"});
  ASSERT_TRUE(started.ok()) << started.status();
  std::unique_ptr<TestDaemon> daemon = *std::move(started);
  auto stub = v2::StoreDaemonService::NewStub(daemon->channel());
  const std::string model_dir =
      write_safetensors_model(daemon->storage_root() / "model", TestDaemon::kChunkBytes, 3)
          .dir.string();
  const std::string id = import_artifact(*stub, model_dir);
  ASSERT_FALSE(id.empty());
  // Loaded without a lease: no client holds its memory, so the daemon may free it.
  v2::MaterializeReplicaRequest load = whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "host");
  load.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
  v2::MaterializeReplicaResponse loaded;
  grpc::Status status = materialize(*stub, load, &loaded);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(loaded_replica_count(*stub, id), 1);
  std::string index;
  status = artifact_index(*stub, id, &index);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_FALSE(index.empty());
  grpc::ClientContext context;
  v2::DeregisterArtifactRequest request;
  request.set_artifact_id(id);
  v2::DeregisterArtifactResponse response;
  status = stub->DeregisterArtifact(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.removed());
  EXPECT_EQ(response.message(),
            "no active lease found; proceeding with stateless retire; "
            "shared disk purge skipped: Global Store client unavailable");
  EXPECT_EQ(loaded_replica_count(*stub, id), 0) << daemon->process().all();

  // The import entry is gone: the index is known nowhere, and a load finds no source.
  std::string gone;
  status = artifact_index(*stub, id, &gone);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_EQ(status.error_message(), "local canonical index not found");
  v2::MaterializeReplicaResponse reloaded;
  status = materialize(*stub, load, &reloaded);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_EQ(loaded_replica_count(*stub, id), 0);

  // Imported again, the model is known and loads as before.
  EXPECT_EQ(import_artifact(*stub, model_dir), id);
  status = artifact_index(*stub, id, &gone);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(gone, index);
  status = materialize(*stub, load, &reloaded);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(loaded_replica_count(*stub, id), 1);
  stub.reset();
  EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
}

// A daemon with gateway ingress registered with a scripted global store that knows one instance,
// "i1", whose node agent the test serves on 127.0.0.1.
class ClusterPlanProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    serve_peer_road(*store_);
    auto agent = ScriptedServer::start_node_agent();
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = *std::move(agent);
    gs::ListActiveInstancesResponse instances;
    gs::ListActiveInstancesResponse::InstanceInfo* instance = instances.add_instances();
    instance->set_instance_id("i1");
    instance->set_daemon_id(kDaemonId);
    instance->set_execution_endpoint(agent_->address());
    instance->set_execution_host_kind("node_agent_grpc");
    store_->answer_always("ListActiveInstances", ScriptedAnswer::ok(instances));

    TestDaemon::Setup setup;
    setup.name = absl::StrCat("cluster-plans-",
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setup.global_store_address = store_->address();
    setup.section_lines = {{"capability_directory", "  gateway_ingress_enabled: true\n"}};
    setup.daemon_id = kDaemonId;
    auto started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
  }
  void TearDown() override {
    stub_.reset();
    if (daemon_ != nullptr && !daemon_->process().exited()) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }

  std::unique_ptr<ScriptedServer> store_, agent_;
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

TEST_F(ClusterPlanProcessTest, AnInstancePlanGoesWholeToItsNodeAgent) {
  na::ExecutePlanResponse agent_reply;
  agent_reply.set_request_id("agent-request");
  agent_reply.set_ok(true);
  agent_reply.add_steps()->set_step_id("restart");
  agent_->script("ExecutePlan", ScriptedAnswer::ok(agent_reply));

  pl::PlanSpec plan;
  plan.mutable_context()->set_request_id("orchestrator-request");
  pl::PlanStep* restart = plan.add_steps();
  restart->set_step_id("restart");
  restart->mutable_target()->set_target_type(pl::TARGET_TYPE_INSTANCE);
  restart->mutable_target()->set_target_id("i1");
  worker_step(plan, "warm", "restart")
      ->mutable_action()
      ->mutable_prefetch()
      ->mutable_selection()
      ->set_artifact_id("not-loaded-here");
  v2::ExecutePlanRequest request;
  *request.mutable_plan() = plan;
  request.set_execution_class(v2::PLAN_EXECUTION_CLASS_TERMINAL_ONLY);
  v2::ExecutePlanResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  const grpc::Status status = stub_->ExecutePlan(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.request_id(), "agent-request");
  na::ExecutePlanResponse terminal;
  ASSERT_TRUE(terminal.ParseFromString(response.terminal_result()));
  ASSERT_EQ(terminal.steps_size(), 1);
  EXPECT_EQ(terminal.steps(0).step_id(), "restart");

  // The agent got the whole plan, the worker step too, which this daemon did not run.
  const std::vector<RecordedCall> calls = agent_->calls("ExecutePlan");
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0].request_as<na::ExecutePlanRequest>();
  ASSERT_EQ(sent.plan().steps_size(), 2);
  EXPECT_EQ(sent.plan().steps(1).step_id(), "warm");
  grpc::ClientContext list_context;
  v2::GetLoadedReplicasResponse loaded;
  ASSERT_TRUE(stub_->GetLoadedReplicas(&list_context, {}, &loaded).ok());
  EXPECT_EQ(loaded.replicas_size(), 0);
}

TEST_F(ClusterPlanProcessTest, AWaitWithoutATimeoutEndsWhenTheDaemonStops) {
  op::GetOperationResponse running;
  running.mutable_ref()->set_operation_id("op-1");
  running.mutable_status()->set_state(op::OPERATION_STATE_RUNNING);
  store_->answer_always("WorkflowOrchestrationService/GetOperation", ScriptedAnswer::ok(running));

  grpc::Status ended;
  v2::WaitOperationResponse waited;
  std::thread waiter([&] {
    v2::WaitOperationRequest wait;
    wait.set_operation_id("op-1");
    wait.set_timeout_ms(0);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    ended = stub_->WaitOperation(&context, wait, &waited);
  });
  // Polled at least twice: the wait is under way, not answered from its first look.
  EXPECT_TRUE(store_->wait_for_calls("WorkflowOrchestrationService/GetOperation", 2,
                                     absl::Seconds(30)));
  daemon_->process().signal(SIGTERM);
  waiter.join();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE) << ended.error_message();
  EXPECT_EQ(ended.error_message(), "daemon is shutting down");
  EXPECT_EQ(daemon_->process().wait_exit(absl::Seconds(30)), 0) << daemon_->process().all();
}

}  // namespace
}  // namespace marrowgate::testing

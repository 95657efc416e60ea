// ExecutePlan as a caller meets it: the daemon built by make_serving_parts, served on loopback,
// with a scripted global store (the instance directory) and a scripted node agent.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/global_store_client.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/service_wiring.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/service/rpc/testing/fake_service_store.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/core/startup_coordinator.h"
#include "daemon/state/sessions/placement_lease_token_table.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/node_agent/v1/node_agent.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/rules/artifact_set.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::daemon {
namespace {

namespace na = node_agent::v1;
namespace pl = plan::v1;
using marrowgate::testing::ScriptedAnswer;
using marrowgate::testing::ScriptedServer;

// How often `counter` was added to for the API method `method` (the process-wide recording
// provider, installed before the first call makes its instruments).
int rpc_count(const std::string& counter, const std::string& method) {
  int n = 0;
  for (const auto& m : common::otel::testing::process_recording_meter_provider()->measurements(
           counter)) {
    if (common::otel::testing::attribute_string(m.attributes, "rpc.method") == method) ++n;
  }
  return n;
}

// `service` served on a port of 127.0.0.1 the server picks, with a stub that calls it.
struct LoopbackServer {
  std::unique_ptr<grpc::Server> server;  // null: it did not start
  std::unique_ptr<v2::StoreDaemonService::Stub> stub;
};
LoopbackServer serve_on_loopback(grpc::Service* service) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  LoopbackServer out;
  out.server = builder.BuildAndStart();
  if (out.server != nullptr) {
    out.stub = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
        absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials()));
  }
  return out;
}

class ExecutePlanTest : public ::testing::Test {
 protected:
  // Starts the daemon "d1"; with `cluster`, a scripted global store lists instance "i1" on
  // daemon "d9" behind a scripted node agent.
  void start(bool ingress, bool cluster = false, std::string host_kind = "node_agent_grpc") {
    std::shared_ptr<store::components::IGlobalStoreClient> client;
    if (cluster) {
      auto agent = ScriptedServer::start_node_agent();
      ASSERT_TRUE(agent.ok()) << agent.status();
      agent_ = *std::move(agent);
      auto store = ScriptedServer::start_global_store();
      ASSERT_TRUE(store.ok()) << store.status();
      store_server_ = *std::move(store);
      global_store::v1::ListActiveInstancesResponse instances;
      auto* info = instances.add_instances();
      info->set_instance_id("i1");
      info->set_daemon_id("d9");
      info->set_execution_endpoint(agent_->address());
      info->set_execution_host_kind(host_kind);
      store_server_->answer_always("ListActiveInstances", ScriptedAnswer::ok(instances));
      auto connected = std::make_shared<store::components::GlobalStoreClient>(
          store::components::GlobalStoreClient::Options{.global_store_addr =
                                                            store_server_->address()});
      ASSERT_TRUE(connected->connect().ok());
      client = connected;
    }
    DaemonOptions options;
    options.daemon_id = "d1";
    options.cpu_shared_memory_enabled = false;
    options.gateway_ingress_enabled = ingress;
    options.storage_path = storage_path_;
    absl::StatusOr<KernelParts> parts =
        make_serving_parts(nullptr, &store_, options, nullptr, client,
                           std::make_shared<StartupCoordinator>(), EngineSizes{1 << 20, 4096, 512});
    ASSERT_TRUE(parts.ok()) << parts.status();
    parts_ = *std::move(parts);
    kernel_ = static_cast<DaemonKernel*>(parts_.kernel.get());
    kernel_->start();
    LoopbackServer served = serve_on_loopback(parts_.service.get());
    ASSERT_NE(served.server, nullptr);
    server_ = std::move(served.server);
    stub_ = std::move(served.stub);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (kernel_ != nullptr) {
      kernel_->begin_shutdown();
      kernel_->stop();
    }
  }

  grpc::Status execute(const pl::PlanSpec& plan, v2::ExecutePlanResponse* out,
                       bool dry_run = false) {
    v2::ExecutePlanRequest request;
    *request.mutable_plan() = plan;
    request.set_execution_class(v2::PLAN_EXECUTION_CLASS_TERMINAL_ONLY);
    request.set_dry_run(dry_run);
    grpc::ClientContext client;
    return stub_->ExecutePlan(&client, request, out);
  }
  // Runs a plan that must be accepted and returns its decoded terminal result.
  na::ExecutePlanResponse run(const pl::PlanSpec& plan, bool dry_run = false) {
    v2::ExecutePlanResponse out;
    grpc::Status status = execute(plan, &out, dry_run);
    EXPECT_TRUE(status.ok()) << status.error_message();
    na::ExecutePlanResponse terminal;
    EXPECT_TRUE(terminal.ParseFromString(out.terminal_result()));
    EXPECT_EQ(out.ok(), terminal.ok());
    EXPECT_EQ(out.request_id(), terminal.request_id());
    return terminal;
  }

  static pl::PlanStep* add_step(pl::PlanSpec& plan, std::string id, pl::TargetType type,
                                std::string target, std::vector<std::string> depends_on = {}) {
    pl::PlanStep* step = plan.add_steps();
    step->set_step_id(std::move(id));
    step->mutable_target()->set_target_type(type);
    step->mutable_target()->set_target_id(std::move(target));
    for (std::string& d : depends_on) step->add_depends_on(std::move(d));
    return step;
  }
  // A selection of `artifact` with both identity hashes.
  static common::v1::ArtifactSelection selection(std::string artifact) {
    common::v1::ArtifactSelection out;
    out.set_artifact_id(std::move(artifact));
    out.set_logical_layout_hash("layout");
    out.set_selection_hash("whole");
    return out;
  }
  // Makes `step` a prefetch of the inline set of `items` on `device`, with its digest and count.
  static void inline_set(pl::PlanStep* step, int32_t device,
                         const std::vector<common::v1::ArtifactSelection>& items) {
    pl::PrefetchSetAction* action = step->mutable_action()->mutable_prefetch_set();
    action->set_device_id(device);
    pl::ArtifactSetRef* set = action->mutable_artifact_set();
    set->set_carrier_form("inline");
    for (const common::v1::ArtifactSelection& item : items) *set->add_inline_items() = item;
    absl::StatusOr<marrowgate::rules::CanonicalArtifactSet> canonical =
        marrowgate::rules::canonicalize_artifact_set_items(set->inline_items());
    ASSERT_TRUE(canonical.ok()) << canonical.status();
    absl::StatusOr<std::string> digest = marrowgate::rules::compute_artifact_set_digest(*canonical);
    ASSERT_TRUE(digest.ok()) << digest.status();
    set->set_set_digest_hex(*digest);
    set->set_item_count(canonical->size());
  }
  static pl::PlanStep* worker_prefetch(pl::PlanSpec& plan, std::string id, int32_t device,
                                       std::vector<std::string> depends_on = {}) {
    pl::PlanStep* step =
        add_step(plan, std::move(id), pl::TARGET_TYPE_WORKER, "d1", std::move(depends_on));
    step->mutable_action()->mutable_prefetch()->set_device_id(device);
    step->mutable_action()->mutable_prefetch()->mutable_selection()->set_artifact_id("a1");
    return step;
  }

  testing::FakeServiceStore store_;
  std::filesystem::path storage_path_;  // empty: none configured
  KernelParts parts_;
  DaemonKernel* kernel_ = nullptr;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::unique_ptr<ScriptedServer> agent_;
  std::unique_ptr<ScriptedServer> store_server_;
};

TEST_F(ExecutePlanTest, WithoutGatewayIngressEveryPlanIsRefused) {
  start(/*ingress=*/false);
  v2::ExecutePlanResponse out;
  grpc::Status off = execute({}, &out);
  EXPECT_EQ(off.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(off.error_message(), "gateway ingress is not enabled on this daemon");
}

TEST_F(ExecutePlanTest, AdmissionAndPlanRejectionsEndTheCallWithoutATerminalResult) {
  start(/*ingress=*/true);
  v2::ExecutePlanResponse out;
  v2::ExecutePlanRequest unspecified;
  grpc::ClientContext client;
  grpc::Status cls = stub_->ExecutePlan(&client, unspecified, &out);
  EXPECT_EQ(cls.error_message(), "daemon ingress currently supports terminal_only execution only");

  struct Case {
    const char* name;
    pl::PlanSpec plan;
    grpc::StatusCode code;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Case c{"duplicate before unknown dependency", {}, grpc::StatusCode::INVALID_ARGUMENT,
           "Duplicate step id: s"};
    add_step(c.plan, "s", pl::TARGET_TYPE_WORKER, "d1", {"nowhere"});
    add_step(c.plan, "s", pl::TARGET_TYPE_WORKER, "d1");
    cases.push_back(c);
  }
  {
    Case c{"unknown dependency", {}, grpc::StatusCode::INVALID_ARGUMENT,
           "Unknown dependency step id: nowhere"};
    add_step(c.plan, "s", pl::TARGET_TYPE_WORKER, "d1", {"nowhere"});
    cases.push_back(c);
  }
  {
    Case c{"self cycle", {}, grpc::StatusCode::FAILED_PRECONDITION,
           "Plan has no runnable steps (cycle detected)"};
    add_step(c.plan, "s", pl::TARGET_TYPE_WORKER, "d1", {"s"});
    cases.push_back(c);
  }
  {
    Case c{"instance without id", {}, grpc::StatusCode::FAILED_PRECONDITION,
           "instance target_id is required"};
    add_step(c.plan, "s", pl::TARGET_TYPE_INSTANCE, "");
    cases.push_back(c);
  }
  {
    Case c{"two instances", {}, grpc::StatusCode::FAILED_PRECONDITION,
           "daemon ingress currently supports at most one routed instance target per request"};
    add_step(c.plan, "s", pl::TARGET_TYPE_INSTANCE, "i1");
    add_step(c.plan, "t", pl::TARGET_TYPE_INSTANCE, "i2");
    cases.push_back(c);
  }
  {  // steps a worker would run, one past the bound; the daemon runs none of them
    Case c{"one step past the bound",
           {},
           grpc::StatusCode::INVALID_ARGUMENT,
           "Plan has 1025 steps; at most 1024 steps are accepted"};
    for (int i = 0; i <= 1024; ++i) worker_prefetch(c.plan, absl::StrCat("s", i), -1);
    cases.push_back(c);
  }
  // A plan for an instance is the instance's to judge: its graph and its size go unread to
  // routing, whose directory here has no global store to refresh from.
  const std::string no_directory = "Global Store client unavailable for instance directory refresh";
  {
    Case c{"routed duplicate", {}, grpc::StatusCode::UNAVAILABLE, no_directory};
    add_step(c.plan, "s", pl::TARGET_TYPE_INSTANCE, "i1");
    add_step(c.plan, "s", pl::TARGET_TYPE_INSTANCE, "i1");
    cases.push_back(c);
  }
  {
    Case c{"routed unknown dependency", {}, grpc::StatusCode::UNAVAILABLE, no_directory};
    add_step(c.plan, "s", pl::TARGET_TYPE_INSTANCE, "i1", {"nowhere"});
    cases.push_back(c);
  }
  {
    Case c{"routed cycle", {}, grpc::StatusCode::UNAVAILABLE, no_directory};
    add_step(c.plan, "s", pl::TARGET_TYPE_INSTANCE, "i1", {"t"});
    add_step(c.plan, "t", pl::TARGET_TYPE_INSTANCE, "i1", {"s"});
    cases.push_back(c);
  }
  {
    Case c{"routed past the bound", {}, grpc::StatusCode::UNAVAILABLE, no_directory};
    for (int i = 0; i <= 1024; ++i) {
      add_step(c.plan, absl::StrCat("s", i), pl::TARGET_TYPE_INSTANCE, "i1");
    }
    cases.push_back(c);
  }
  {
    Case c{"routed without a global store", {}, grpc::StatusCode::UNAVAILABLE, no_directory};
    add_step(c.plan, "s", pl::TARGET_TYPE_INSTANCE, "i1");
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::ExecutePlanResponse response;
    grpc::Status status = execute(c.plan, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_TRUE(response.terminal_result().empty());
  }
}

TEST_F(ExecutePlanTest, StepsRunInDependencyOrderAndAFailureSkipsEveryLaterStep) {
  start(/*ingress=*/true);
  {  // an empty plan: ok, and the terminal result is the request id alone
    pl::PlanSpec empty;
    empty.mutable_context()->set_request_id("r-empty");
    na::ExecutePlanResponse terminal = run(empty);
    EXPECT_TRUE(terminal.ok());
    EXPECT_EQ(terminal.request_id(), "r-empty");
    EXPECT_EQ(terminal.steps_size(), 0);
    v2::ExecutePlanResponse out;
    ASSERT_TRUE(execute({}, &out).ok());
    EXPECT_TRUE(absl::StartsWith(out.request_id(), "req-")) << out.request_id();
  }
  {  // B listed first but depending on A (twice); dry run: no controller is called
    pl::PlanSpec plan;
    worker_prefetch(plan, "B", -1, {"A", "A"});
    worker_prefetch(plan, "A", -1);
    na::ExecutePlanResponse terminal = run(plan, /*dry_run=*/true);
    ASSERT_EQ(terminal.steps_size(), 2);
    EXPECT_EQ(terminal.steps(0).step_id(), "A");
    EXPECT_EQ(terminal.steps(1).step_id(), "B");
    EXPECT_EQ(terminal.steps(1).action(), "prefetch");
    EXPECT_EQ(terminal.steps(1).status().message(), "dry-run");
    EXPECT_FALSE(terminal.steps(1).status().has_error());
    EXPECT_TRUE(terminal.ok());
  }
  {  // a first failure: every later step, dependent or not, is skipped
    pl::PlanSpec plan;
    add_step(plan, "other", pl::TARGET_TYPE_WORKER, "d2");
    worker_prefetch(plan, "independent", -1);
    add_step(plan, "cycle-a", pl::TARGET_TYPE_WORKER, "d1", {"cycle-b"});
    add_step(plan, "cycle-b", pl::TARGET_TYPE_WORKER, "d1", {"cycle-a"});
    na::ExecutePlanResponse terminal = run(plan, /*dry_run=*/true);
    EXPECT_FALSE(terminal.ok());
    ASSERT_EQ(terminal.steps_size(), 4);
    EXPECT_EQ(terminal.steps(0).status().message(), "worker target does not match this agent");
    EXPECT_EQ(terminal.steps(0).status().error().status_code(), "FAILED_PRECONDITION");
    EXPECT_FALSE(terminal.steps(0).status().error().retryable());
    for (int i = 1; i < 4; ++i) {
      const na::OperationStatus& skipped = terminal.steps(i).status();
      EXPECT_EQ(skipped.state(), na::OPERATION_STATE_CANCELLED);
      EXPECT_EQ(skipped.message(), "skipped due to prior failure");
      EXPECT_EQ(skipped.error().status_code(), "CANCELLED");
      EXPECT_TRUE(skipped.error().retryable());
    }
    EXPECT_EQ(terminal.steps(1).step_id(), "independent");
    EXPECT_EQ(terminal.steps(3).step_id(), "cycle-b");
  }
}

TEST_F(ExecutePlanTest, EachStepsRefusalIsItsOwnOutcome) {
  start(/*ingress=*/true);
  struct Case {
    const char* name;
    std::function<void(pl::PlanSpec&)> build;
    std::string message;
    std::string code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"cluster target", [](pl::PlanSpec& p) { add_step(p, "s", pl::TARGET_TYPE_CLUSTER, "c"); },
       "cluster targets are not executable via daemon ingress", "FAILED_PRECONDITION", false},
      {"no target", [](pl::PlanSpec& p) { p.add_steps()->set_step_id("s"); }, "unknown target type",
       "INVALID_ARGUMENT", false},
      {"unknown action",
       [](pl::PlanSpec& p) {
         add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1")->mutable_action()->mutable_publish();
       },
       "unknown action", "INVALID_ARGUMENT", false},
      {"unregistered device", [](pl::PlanSpec& p) { worker_prefetch(p, "s", -2); },
       "prefetch failed: Device ordinal -2 not found in daemon device map", "FAILED_PRECONDITION",
       false},
      {"budget spent",
       [](pl::PlanSpec& p) {
         p.mutable_context()->set_deadline_ms(0);
         worker_prefetch(p, "s", -1);
       },
       "CallContext deadline exceeded", "DEADLINE_EXCEEDED", true},
      // Without a ttl_ms, or with 0, the pin is a placement lease of the default lifetime: the
      // step asks the lease controller for one, which judges the rest of the request (here a
      // device this daemon does not have).
      {"pin without ttl",
       [](pl::PlanSpec& p) {
         auto* pin = add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1")
                         ->mutable_action()
                         ->mutable_pin_device_residency();
         pin->set_device_id(9);
         pin->mutable_selection()->set_artifact_id("a1");
       },
       "pin failed: invalid device_id", "INVALID_ARGUMENT", false},
      {"pin with a ttl of 0",
       [](pl::PlanSpec& p) {
         auto* pin = add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1")
                         ->mutable_action()
                         ->mutable_pin_device_residency();
         pin->set_device_id(9);
         pin->set_ttl_ms(0);
         pin->mutable_selection()->set_artifact_id("a1");
       },
       "pin failed: invalid device_id", "INVALID_ARGUMENT", false},
      // Refused by the controller the step calls, not by the step itself.
      {"prefetch the controller refuses", [](pl::PlanSpec& p) { worker_prefetch(p, "s", -1); },
       "prefetch failed: replica materialization is not available", "UNIMPLEMENTED", false},
      {"pin on a device that does not exist",
       [](pl::PlanSpec& p) {
         auto* pin = add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1")
                         ->mutable_action()
                         ->mutable_pin_device_residency();
         pin->set_device_id(9);
         pin->set_ttl_ms(60000);
         pin->mutable_selection()->set_artifact_id("a1");
       },
       "pin failed: invalid device_id", "INVALID_ARGUMENT", false},
      {"set digest in upper case",
       [](pl::PlanSpec& p) {
         auto* set = add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1")
                         ->mutable_action()
                         ->mutable_prefetch_set();
         set->set_device_id(-1);
         set->mutable_artifact_set()->set_set_digest_hex("AB");
         set->mutable_artifact_set()->set_carrier_form("inline");
       },
       "prefetch_set failed: ArtifactSetRef.set_digest_hex must be non-empty lowercase hex",
       "INVALID_ARGUMENT", false},
      {"set on an unregistered device",
       [](pl::PlanSpec& p) { inline_set(add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1"), -2, {}); },
       "prefetch_set failed: Device ordinal -2 not found in daemon device map",
       "FAILED_PRECONDITION", false},
      {"unpin without token",
       [](pl::PlanSpec& p) {
         add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1")
             ->mutable_action()
             ->mutable_unpin_device_residency();
       },
       "unpin failed: lease_token is required", "INVALID_ARGUMENT", false},
      {"unpin of an unknown token",
       [](pl::PlanSpec& p) {
         add_step(p, "s", pl::TARGET_TYPE_WORKER, "d1")
             ->mutable_action()
             ->mutable_unpin_device_residency()
             ->set_capability_token("no-such-token");
       },
       "unpin failed: lease_token not found", "NOT_FOUND", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pl::PlanSpec plan;
    c.build(plan);
    na::ExecutePlanResponse terminal = run(plan);
    ASSERT_EQ(terminal.steps_size(), 1);
    const na::OperationStatus& status = terminal.steps(0).status();
    EXPECT_EQ(status.state(), na::OPERATION_STATE_FAILED);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(status.error().status_code(), c.code);
    EXPECT_EQ(status.error().retryable(), c.retryable);
    EXPECT_GT(status.as_of().seconds(), 0);
    EXPECT_FALSE(terminal.ok());
  }

  // An empty inline set is a success that says how many items reached the floor.
  pl::PlanSpec plan;
  auto* set =
      add_step(plan, "s", pl::TARGET_TYPE_WORKER, "d1")->mutable_action()->mutable_prefetch_set();
  set->set_device_id(-1);
  set->mutable_artifact_set()->set_carrier_form("inline");
  const std::string header = "marrowgate.artifact_set.v1\n";
  const std::vector<uint8_t> digest = common::sha256(header.data(), header.size());
  set->mutable_artifact_set()->set_set_digest_hex(common::to_lower_hex(digest.data(), digest.size()));
  na::ExecutePlanResponse terminal = run(plan);
  ASSERT_EQ(terminal.steps_size(), 1);
  EXPECT_EQ(terminal.steps(0).status().state(), na::OPERATION_STATE_SUCCESS);
  EXPECT_EQ(terminal.steps(0).status().message(),
            "prefetch_set guarantees local_replica_ready only: 0/0 items reached that floor");
  EXPECT_EQ(terminal.steps(0).artifact_set_result().set_digest_hex(),
            set->artifact_set().set_digest_hex());
  EXPECT_TRUE(terminal.ok());
}

// An unpin step releases the lease its token names. The token can be gone by the time the
// release comes to erase it (a second release of the same token took it meanwhile): the lease is
// ended, but this step did not release the pin, and it says so. The lease's own finalizer stands
// in for that second release here, erasing the token between the lookup and the erase.
TEST_F(ExecutePlanTest, AnUnpinThatDidNotReleaseThePinFailsWithoutARetry) {
  start(/*ingress=*/true);
  SessionLifecycleManager& leases = *kernel_->session_lifecycle();
  PlacementLeaseTokenTable& tokens = *kernel_->placement_tokens();
  struct Case {
    const char* name;
    bool taken_meanwhile;
    na::OperationState state;
    std::string message;
    std::string code;  // empty: no error
  };
  const Case cases[] = {
      {"released", false, na::OPERATION_STATE_SUCCESS, "placement pin released", ""},
      {"token taken meanwhile", true, na::OPERATION_STATE_FAILED, "placement pin release failed",
       "FAILED_PRECONDITION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<std::string>();
    std::vector<SessionLifecycleManager::Finalizer> finalizers;
    if (c.taken_meanwhile) {
      finalizers.push_back([&tokens, token] {
        tokens.erase(*token);
        return absl::OkStatus();
      });
    }
    absl::StatusOr<uint64_t> lease =
        leases.create_operation_lease(absl::Minutes(5), std::move(finalizers));
    ASSERT_TRUE(lease.ok()) << lease.status();
    absl::StatusOr<std::string> minted =
        tokens.mint(*lease, absl::Minutes(5), ShareOwner::daemon());
    ASSERT_TRUE(minted.ok()) << minted.status();
    *token = *minted;

    pl::PlanSpec plan;
    add_step(plan, "s", pl::TARGET_TYPE_WORKER, "d1")
        ->mutable_action()
        ->mutable_unpin_device_residency()
        ->set_capability_token(*token);
    na::ExecutePlanResponse terminal = run(plan);
    ASSERT_EQ(terminal.steps_size(), 1);
    const na::OperationStatus& status = terminal.steps(0).status();
    EXPECT_EQ(status.state(), c.state);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(status.has_error(), !c.code.empty());
    if (!c.code.empty()) {
      EXPECT_EQ(status.error().message(), c.message);
      EXPECT_EQ(status.error().status_code(), c.code);
      EXPECT_FALSE(status.error().retryable());
    }
    EXPECT_FALSE(tokens.lookup(*token).ok());      // the token is gone either way
    EXPECT_FALSE(leases.renew_lease(*lease, absl::Minutes(1)).ok());  // and so is the lease
  }
}

// Every canonical item is tried in identity order under its own context, and the step sums
// them up: with the budget spent each item fails on its own and the step is FAILED with the first
// failure's code; without a store engine every load fails UNIMPLEMENTED and the step takes that
// code too, not retryable.
TEST_F(ExecutePlanTest, ASetPrefetchTriesEveryItemAndSumsThemUp) {
  start(/*ingress=*/true);
  const std::vector<common::v1::ArtifactSelection> items = {selection("mi2:b"), selection("mi2:a")};
  for (const bool spent : {true, false}) {
    SCOPED_TRACE(spent ? "budget spent" : "no store engine");
    pl::PlanSpec plan;
    if (spent) plan.mutable_context()->set_deadline_ms(0);
    inline_set(add_step(plan, "s", pl::TARGET_TYPE_WORKER, "d1"), -1, items);
    const int contexts_before = rpc_count("mw_rpc_requests_total", "ExecutePlanPrefetchSet");
    na::ExecutePlanResponse terminal = run(plan);
    ASSERT_EQ(terminal.steps_size(), 1);
    const na::StepResult& step = terminal.steps(0);
    EXPECT_EQ(step.status().state(), na::OPERATION_STATE_FAILED);
    EXPECT_EQ(step.status().message(),
              "prefetch_set guarantees local_replica_ready only: 0/2 items reached that floor");
    ASSERT_EQ(step.artifact_set_result().outcomes_size(), 2);
    EXPECT_EQ(step.artifact_set_result().outcomes(0).artifact_id(), "mi2:a");
    EXPECT_EQ(step.artifact_set_result().outcomes(1).item_identity().artifact_id(), "mi2:b");
    const na::OperationStatus& first = step.artifact_set_result().outcomes(0).status();
    EXPECT_EQ(step.status().error().retryable(), first.error().retryable());
    if (spent) {
      EXPECT_EQ(step.status().error().status_code(), "DEADLINE_EXCEEDED");
      EXPECT_TRUE(step.status().error().retryable());
      for (const na::ArtifactSetItemResult& outcome : step.artifact_set_result().outcomes()) {
        EXPECT_EQ(outcome.status().message(), "CallContext deadline exceeded");
      }
    } else {
      EXPECT_TRUE(absl::StartsWith(first.message(), "prefetch_set failed: ")) << first.message();
      EXPECT_EQ(first.error().status_code(), "UNIMPLEMENTED");
      EXPECT_EQ(step.status().error().status_code(), "UNIMPLEMENTED");
      EXPECT_FALSE(step.status().error().retryable());
    }
    EXPECT_EQ(rpc_count("mw_rpc_requests_total", "ExecutePlanPrefetchSet"),
              contexts_before + (spent ? 0 : 2));
  }
}

TEST_F(ExecutePlanTest, AnInstancePlanGoesWholeToItsNodeAgent) {
  start(/*ingress=*/true, /*cluster=*/true);
  na::ExecutePlanResponse agent_reply;
  agent_reply.set_request_id("agent-req");
  agent_reply.set_ok(true);
  agent_reply.add_steps()->set_step_id("s");
  agent_->script("ExecutePlan", ScriptedAnswer::ok(agent_reply));

  pl::PlanSpec plan;
  plan.mutable_context()->set_request_id("mine");
  add_step(plan, "s", pl::TARGET_TYPE_INSTANCE, "i1");
  add_step(plan, "t", pl::TARGET_TYPE_INSTANCE, "i1");  // the same instance twice is one route
  add_step(plan, "w", pl::TARGET_TYPE_WORKER, "d9");
  v2::ExecutePlanResponse out;
  ASSERT_TRUE(execute(plan, &out, /*dry_run=*/true).ok());
  EXPECT_EQ(out.request_id(), "agent-req");  // the agent's, not the daemon's
  EXPECT_TRUE(out.ok());
  na::ExecutePlanResponse terminal;
  ASSERT_TRUE(terminal.ParseFromString(out.terminal_result()));
  EXPECT_EQ(terminal.steps(0).step_id(), "s");
  auto calls = agent_->calls("ExecutePlan");
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0].request_as<na::ExecutePlanRequest>();
  EXPECT_TRUE(sent.dry_run());
  EXPECT_EQ(sent.plan().steps_size(), 3);

  // Refusals before any connection: a worker step of another daemon, a spent budget; and the
  // agent's own failure comes back unchanged.
  pl::PlanSpec stray = plan;
  stray.mutable_steps(2)->mutable_target()->set_target_id("d1");
  grpc::Status refused = execute(stray, &out);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(),
            "worker targets in an instance-routed plan must match the resolved instance daemon");
  pl::PlanSpec late = plan;
  late.mutable_context()->set_deadline_ms(0);
  grpc::Status spent = execute(late, &out);
  EXPECT_EQ(spent.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(spent.error_message(), "CallContext deadline exceeded");
  EXPECT_EQ(agent_->calls("ExecutePlan").size(), 1u);
  // A plan whose graph this daemon would refuse goes to the agent as it is.
  pl::PlanSpec broken;
  add_step(broken, "s", pl::TARGET_TYPE_INSTANCE, "i1", {"nowhere"});
  add_step(broken, "s", pl::TARGET_TYPE_INSTANCE, "i1", {"s"});
  agent_->script("ExecutePlan", ScriptedAnswer::ok(agent_reply));
  ASSERT_TRUE(execute(broken, &out).ok());
  calls = agent_->calls("ExecutePlan");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].request_as<na::ExecutePlanRequest>().plan().steps(1).depends_on(0), "s");
  agent_->script("ExecutePlan", ScriptedAnswer::error(grpc::StatusCode::ABORTED, "agent busy"));
  grpc::Status failed = execute(plan, &out);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(failed.error_message(), "agent busy");

  pl::PlanSpec unknown;
  add_step(unknown, "s", pl::TARGET_TYPE_INSTANCE, "nobody");
  grpc::Status missing = execute(unknown, &out);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "instance execution endpoint not found");
}

TEST_F(ExecutePlanTest, AnInstanceOfAnotherHostKindIsNotForwarded) {
  start(/*ingress=*/true, /*cluster=*/true, "ssh");
  pl::PlanSpec plan;
  add_step(plan, "s", pl::TARGET_TYPE_INSTANCE, "i1");
  v2::ExecutePlanResponse out;
  grpc::Status status = execute(plan, &out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "instance execution host kind is unsupported");
  EXPECT_TRUE(agent_->calls("ExecutePlan").empty());
}

// The layout and operation calls share the fixture: they need only the global store.
using OperationCallsTest = ExecutePlanTest;

TEST_F(OperationCallsTest, WithoutAGlobalStoreOnlyTheRequestsOwnChecksComeFirst) {
  start(/*ingress=*/false);
  grpc::ClientContext c1, c2, c3, c4, c5;
  v2::ListArtifactLayoutsRequest list;
  v2::ListArtifactLayoutsResponse layouts;
  EXPECT_EQ(stub_->ListArtifactLayouts(&c1, list, &layouts).error_message(),
            "artifact_id is required");
  list.set_artifact_id("a");
  EXPECT_EQ(stub_->ListArtifactLayouts(&c2, list, &layouts).error_message(),
            "GlobalStoreClient not connected");
  v2::EnsureCanonicalLayoutResponse ensured;
  grpc::Status ensure = stub_->EnsureCanonicalLayout(&c3, {}, &ensured);
  EXPECT_EQ(ensure.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(ensure.error_message(), "GlobalStoreClient not connected");
  operation::v1::GetOperationResponse op;
  EXPECT_EQ(stub_->GetOperation(&c4, {}, &op).error_message(), "operation_id is required");
  v2::WaitOperationRequest wait;
  wait.set_operation_id("op");
  v2::WaitOperationResponse waited;
  EXPECT_EQ(stub_->WaitOperation(&c5, wait, &waited).error_message(),
            "GlobalStoreClient not connected");
}

TEST_F(OperationCallsTest, LayoutsAreReadAndRegisteredInTheGlobalStore) {
  const int ensure_calls = rpc_count("mw_rpc_requests_total", "EnsureCanonicalLayout");
  const int ensure_errors = rpc_count("mw_rpc_errors_total", "EnsureCanonicalLayout");
  const int list_errors = rpc_count("mw_rpc_errors_total", "ListArtifactLayouts");
  start(/*ingress=*/false, /*cluster=*/true);
  namespace gs = global_store::v1;
  gs::PutLayoutSpecResponse put;
  put.set_status(gs::STATUS_OK);
  put.set_layout_id("layout-7");
  store_server_->answer_always("PutLayoutSpec", ScriptedAnswer::ok(put));
  {
    // Neither the request nor its layout names the index: refused before the store is asked.
    v2::EnsureCanonicalLayoutRequest unnamed;
    unnamed.mutable_layout()->set_layout_schema_version(2);
    v2::EnsureCanonicalLayoutResponse none;
    grpc::ClientContext c0;
    const grpc::Status refused = stub_->EnsureCanonicalLayout(&c0, unnamed, &none);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), "index_multihash is required");
    EXPECT_TRUE(store_server_->calls("PutLayoutSpec").empty());
  }
  v2::EnsureCanonicalLayoutRequest request;
  request.set_index_multihash("mh");
  request.set_attach_to_artifact(true);  // but no artifact: refused once the layout is stored
  v2::EnsureCanonicalLayoutResponse response;
  grpc::ClientContext c1;
  grpc::Status refused = stub_->EnsureCanonicalLayout(&c1, request, &response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "artifact_id is required when attach_to_artifact=true");
  auto stored = store_server_->calls("PutLayoutSpec");
  ASSERT_EQ(stored.size(), 1u);
  const auto& spec = stored[0].request_as<gs::PutLayoutSpecRequest>().layout();
  EXPECT_EQ(spec.layout_schema_version(), 1u);
  EXPECT_EQ(spec.index_multihash(), "mh");

  gs::AttachLayoutToArtifactResponse attached;
  attached.set_status(gs::STATUS_OK);
  store_server_->script("AttachLayoutToArtifact", ScriptedAnswer::ok(attached));
  request.set_artifact_id("mi2:a");
  grpc::ClientContext c2;
  ASSERT_TRUE(stub_->EnsureCanonicalLayout(&c2, request, &response).ok());
  EXPECT_EQ(response.layout_id(), "layout-7");
  EXPECT_EQ(store_server_->calls("AttachLayoutToArtifact")
                .at(0)
                .request_as<gs::AttachLayoutToArtifactRequest>()
                .layout_id(),
            "layout-7");

  gs::ListArtifactLayoutsResponse listed;
  listed.set_status(gs::STATUS_OK);
  listed.add_layout_ids("layout-7");
  listed.add_layout_ids("layout-2");
  store_server_->script("ListArtifactLayouts", ScriptedAnswer::ok(listed));
  v2::ListArtifactLayoutsRequest list;
  list.set_artifact_id("mi2:a");
  v2::ListArtifactLayoutsResponse layouts;
  grpc::ClientContext c3;
  ASSERT_TRUE(stub_->ListArtifactLayouts(&c3, list, &layouts).ok());
  EXPECT_EQ(std::vector<std::string>(layouts.layout_ids().begin(), layouts.layout_ids().end()),
            (std::vector<std::string>{"layout-7", "layout-2"}));
  // Only the refusals count as errors.
  EXPECT_EQ(rpc_count("mw_rpc_requests_total", "EnsureCanonicalLayout"), ensure_calls + 3);
  EXPECT_EQ(rpc_count("mw_rpc_errors_total", "EnsureCanonicalLayout"), ensure_errors + 2);
  EXPECT_EQ(rpc_count("mw_rpc_errors_total", "ListArtifactLayouts"), list_errors);
}

TEST_F(OperationCallsTest, OperationsAreReadWaitedForAndAWaitEndsWithTheDaemon) {
  const int wait_calls = rpc_count("mw_rpc_requests_total", "WaitOperation");
  const int get_errors = rpc_count("mw_rpc_errors_total", "GetOperation");
  const int wait_errors = rpc_count("mw_rpc_errors_total", "WaitOperation");
  start(/*ingress=*/false, /*cluster=*/true);
  constexpr char kGet[] = "WorkflowOrchestrationService/GetOperation";
  operation::v1::GetOperationResponse running;
  running.mutable_ref()->set_operation_id("op-1");
  running.mutable_status()->set_state(operation::v1::OPERATION_STATE_RUNNING);
  operation::v1::GetOperationResponse done = running;
  done.mutable_status()->set_state(operation::v1::OPERATION_STATE_SUCCESS);

  // The caller's ref fills what the store left empty.
  store_server_->script(kGet, ScriptedAnswer::ok(running));
  operation::v1::GetOperationRequest get;
  get.set_operation_id("op-1");
  get.mutable_ref()->set_operation_id("ignored");
  get.mutable_ref()->set_kind("seal_assembly");
  operation::v1::GetOperationResponse got;
  grpc::ClientContext c1;
  ASSERT_TRUE(stub_->GetOperation(&c1, get, &got).ok());
  EXPECT_EQ(got.ref().operation_id(), "op-1");
  EXPECT_EQ(got.ref().kind(), "seal_assembly");

  // Running, degraded, then done: a degraded operation is not at its end yet, so the wait polls
  // on and answers the terminal state.
  operation::v1::GetOperationResponse degraded = running;
  degraded.mutable_status()->set_state(operation::v1::OPERATION_STATE_DEGRADED);
  store_server_->script(kGet, ScriptedAnswer::ok(running));
  store_server_->script(kGet, ScriptedAnswer::ok(degraded));
  store_server_->script(kGet, ScriptedAnswer::ok(done));
  v2::WaitOperationRequest wait;
  wait.set_operation_id("op-1");
  v2::WaitOperationResponse waited;
  const size_t polled = store_server_->calls(kGet).size();
  grpc::ClientContext c2;
  ASSERT_TRUE(stub_->WaitOperation(&c2, wait, &waited).ok());
  EXPECT_EQ(waited.operation().status().state(), operation::v1::OPERATION_STATE_SUCCESS);
  EXPECT_EQ(store_server_->calls(kGet).size(), polled + 3);

  // A short timeout answers the state it found, terminal or not.
  store_server_->answer_always(kGet, ScriptedAnswer::ok(running));
  wait.set_timeout_ms(1);
  grpc::ClientContext c3;
  ASSERT_TRUE(stub_->WaitOperation(&c3, wait, &waited).ok());
  EXPECT_EQ(waited.operation().status().state(), operation::v1::OPERATION_STATE_RUNNING);
  // Answers with OK are no errors, the terminal one and the one at the deadline alike.
  EXPECT_EQ(rpc_count("mw_rpc_requests_total", "WaitOperation"), wait_calls + 2);
  EXPECT_EQ(rpc_count("mw_rpc_errors_total", "GetOperation"), get_errors);
  EXPECT_EQ(rpc_count("mw_rpc_errors_total", "WaitOperation"), wait_errors);

  // The handler of the fetched kind decides: a publish operation without its scope is refused.
  operation::v1::GetOperationResponse unscoped = running;
  unscoped.mutable_ref()->set_kind("publish_target_replica");
  unscoped.mutable_ref()->set_authority_scope_kind("workflow_owner");
  store_server_->script(kGet, ScriptedAnswer::ok(unscoped));
  grpc::ClientContext c5;
  const grpc::Status refused = stub_->GetOperation(&c5, get, &got);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "publish operation authority_scope_id is required");

  // A wait without a timeout whose caller gave up ends, and polls the store no more.
  wait.set_timeout_ms(0);
  {
    const int cancelled_before = rpc_count("mw_rpc_errors_total", "WaitOperation");
    const size_t asked = store_server_->calls(kGet).size();
    grpc::ClientContext c7;
    grpc::Status given_up;
    std::thread waiter([&] { given_up = stub_->WaitOperation(&c7, wait, &waited); });
    ASSERT_TRUE(store_server_->wait_for_calls(kGet, asked + 1, absl::Seconds(30)));
    c7.TryCancel();
    waiter.join();
    EXPECT_EQ(given_up.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(common::testing::eventually([&] {
      return rpc_count("mw_rpc_errors_total", "WaitOperation") == cancelled_before + 1;
    }));
  }

  // A wait without a timeout ends when the daemon begins to stop.
  const size_t before = store_server_->calls(kGet).size();
  grpc::Status ended;
  std::thread waiter([&] {
    grpc::ClientContext c4;
    ended = stub_->WaitOperation(&c4, wait, &waited);
  });
  ASSERT_TRUE(store_server_->wait_for_calls(kGet, before + 1, absl::Seconds(30)));
  kernel_->begin_shutdown();
  waiter.join();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ended.error_message(), "daemon is shutting down");
  // A fetch once the daemon stops does not reach the store.
  const size_t fetched = store_server_->calls(kGet).size();
  grpc::ClientContext c6;
  const grpc::Status down = stub_->GetOperation(&c6, get, &got);
  EXPECT_EQ(down.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(down.error_message(), "daemon is shutting down");
  EXPECT_EQ(store_server_->calls(kGet).size(), fetched);
}

TEST(OperationPollIntervalTest, GrowsByAFifthUpToHalfASecond) {
  absl::Duration interval = kOperationPollFirst;
  std::vector<absl::Duration> seen;
  for (int i = 0; i < 4; ++i) {
    interval = next_operation_poll_interval(interval);
    seen.push_back(interval);
  }
  EXPECT_EQ(seen, (std::vector<absl::Duration>{absl::Milliseconds(60), absl::Milliseconds(72),
                                               absl::Microseconds(86400),
                                               absl::Microseconds(103680)}));
  EXPECT_EQ(next_operation_poll_interval(absl::Milliseconds(450)), kOperationPollCap);
  EXPECT_EQ(next_operation_poll_interval(kOperationPollCap), kOperationPollCap);
}

// DeregisterArtifact shares the fixture: a daemon without leases, a fake store listing loaded
// replicas, and (for the purge) a scripted global store and a storage path.
class DeregisterArtifactTest : public ExecutePlanTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TEST_TMPDIR");
    root_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
            absl::StrCat("deregister_", getpid(), "_",
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    storage_path_ = root_;  // a test clears it for a daemon without a storage path
  }
  void TearDown() override {
    ExecutePlanTest::TearDown();
    std::filesystem::remove_all(root_);
  }
  static IServiceStore::ReplicaStatusRecord loaded(std::string artifact, int gpu,
                                                   std::optional<std::string> view = {}) {
    IServiceStore::ReplicaStatusRecord r;
    r.key.artifact_id = std::move(artifact);
    r.key.view_id = std::move(view);
    r.key.device.kind = gpu >= 0 ? store::DeviceKey::Kind::kGpu : store::DeviceKey::Kind::kCpu;
    r.key.device.device_id = gpu;
    r.artifact_id = r.key.artifact_id;
    return r;
  }
  grpc::Status deregister(const v2::DeregisterArtifactRequest& request,
                          v2::DeregisterArtifactResponse* response) {
    grpc::ClientContext client;
    return stub_->DeregisterArtifact(&client, request, response);
  }
  void touch(const std::string& relative) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "bytes";
  }
  // The global store's listing of one managed copy of artifact "a" at `path` in this cluster.
  static global_store::v1::ListArtifactDiskLocationsResponse one_copy(const std::string& path) {
    namespace gs = global_store::v1;
    gs::ListArtifactDiskLocationsResponse listed;
    listed.set_status(gs::STATUS_OK);
    gs::ArtifactDiskLocation* location = listed.add_locations();
    location->set_artifact_id("a");
    location->set_cluster_id("scripted-cluster");
    location->set_relative_path(path);
    location->set_kind(gs::DISK_LOCATION_KIND_MANAGED);
    return listed;
  }
  // The global store lists `listed` once and takes every tombstone.
  void serve_listing(const global_store::v1::ListArtifactDiskLocationsResponse& listed) {
    store_server_->script("ListArtifactDiskLocations", ScriptedAnswer::ok(listed));
    global_store::v1::UpsertArtifactDiskLocationResponse upserted;
    upserted.set_status(global_store::v1::STATUS_OK);
    store_server_->answer_always("UpsertArtifactDiskLocation", ScriptedAnswer::ok(upserted));
  }
  std::filesystem::path root_;
};

TEST_F(DeregisterArtifactTest, WithoutALeaseTheReplicasGoAndTheNotesSayWhatWasSkipped) {
  store_.set_replicas({loaded("a", 2), loaded("a", 5), loaded("a", -1), loaded("a", 0, "v"),
                       loaded("b", 2)});
  start(/*ingress=*/false);
  v2::DeregisterArtifactRequest request;
  v2::DeregisterArtifactResponse response;
  EXPECT_EQ(deregister(request, &response).error_message(), "artifact_id is required");
  request.set_artifact_id("a");
  request.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(deregister(request, &response).error_message(), "byte_space VIEW requires id");
  request.mutable_byte_space()->set_kind(static_cast<common::v1::ByteSpaceKind>(7));
  EXPECT_EQ(deregister(request, &response).error_message(), "unsupported byte_space kind");

  request.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  request.mutable_byte_space()->set_id("ignored");
  ASSERT_TRUE(deregister(request, &response).ok());
  EXPECT_TRUE(response.drained());
  EXPECT_TRUE(response.removed());
  EXPECT_EQ(response.message(),
            "no active lease found; proceeding with stateless retire; "
            "shared disk purge skipped: Global Store client unavailable");
  // Both loaded GPUs are withdrawn from the global store; every canonical replica is retired.
  std::vector<std::pair<std::string, uint32_t>> unregistered = store_.unregistered();
  std::sort(unregistered.begin(), unregistered.end());
  EXPECT_EQ(unregistered, (std::vector<std::pair<std::string, uint32_t>>{{"a", 2}, {"a", 5}}));
  EXPECT_EQ(store_.retired().size(), 3u);
  std::vector<IServiceStore::ReplicaStatusRecord> left = store_.list_replicas();
  ASSERT_EQ(left.size(), 2u);  // the view's replica and the other artifact's
  EXPECT_EQ(left[0].key.view_id, "v");
  EXPECT_EQ(left[1].artifact_id, "b");

  // A view: its replica goes, nothing is withdrawn or purged.
  request.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  request.mutable_byte_space()->set_id("v");
  v2::DeregisterArtifactResponse view;
  ASSERT_TRUE(deregister(request, &view).ok());
  EXPECT_EQ(view.message(), "no active lease found; proceeding with stateless retire");
  EXPECT_EQ(store_.unregistered().size(), 2u);
  EXPECT_EQ(store_.list_replicas().size(), 1u);

  // A negative device_id names the CPU: no GPU is withdrawn, and b's GPU replica stays.
  v2::DeregisterArtifactRequest cpu;
  cpu.set_artifact_id("b");
  cpu.set_device_id(-1);
  v2::DeregisterArtifactResponse on_cpu;
  ASSERT_TRUE(deregister(cpu, &on_cpu).ok());
  EXPECT_EQ(store_.unregistered().size(), 2u);
  EXPECT_EQ(store_.list_replicas().size(), 1u);
}

// A store call that fails on one device is a note; the others are still made and the call
// answers OK. NotFound is no failure: there was nothing to withdraw or retire.
TEST_F(DeregisterArtifactTest, AFailedWithdrawalOrRetireIsANoteAndTheRestGoOn) {
  store_.set_replicas({loaded("a", 2), loaded("a", 5), loaded("a", 7)});
  store_.set_unregister_failure(2, absl::UnavailableError("store down"));
  store_.set_unregister_failure(5, absl::NotFoundError("not registered"));
  store_.set_retire_failure(2, absl::InternalError("engine busy"));
  store_.set_retire_failure(5, absl::NotFoundError("already gone"));
  start(/*ingress=*/false);
  v2::DeregisterArtifactRequest request;
  request.set_artifact_id("a");
  v2::DeregisterArtifactResponse response;
  ASSERT_TRUE(deregister(request, &response).ok());
  EXPECT_TRUE(response.removed());
  EXPECT_EQ(response.message(),
            "no active lease found; proceeding with stateless retire; "
            "Global Store deregister failed: store down; "
            "local retire failed for device_id=2: engine busy; "
            "shared disk purge skipped: Global Store client unavailable");
  EXPECT_EQ(store_.unregistered().size(), 3u);
  EXPECT_EQ(store_.retired().size(), 3u);
  std::vector<IServiceStore::ReplicaStatusRecord> left = store_.list_replicas();
  ASSERT_EQ(left.size(), 2u);  // the replicas whose retire failed
  EXPECT_EQ(left[0].key.device.device_id, 2);
  EXPECT_EQ(left[1].key.device.device_id, 5);
}

TEST_F(DeregisterArtifactTest, ThePurgeDeletesOnlyPlainPathsBelowTheClustersObjects) {
  start(/*ingress=*/false, /*cluster=*/true);
  namespace gs = global_store::v1;
  const std::string objects = "clusters/scripted-cluster/objects/";
  touch(objects + "a/part-0");             // the artifact's copy
  touch(objects + "other/part-0");         // another artifact of the cluster
  touch("clusters/other-cluster/objects/a/part-0");
  touch("outside/secret");
  std::filesystem::create_directory_symlink(storage_path_ / "outside",
                                            storage_path_ / (objects + "linked"));
  gs::ListArtifactDiskLocationsResponse listed;
  listed.set_status(gs::STATUS_OK);
  auto add = [&](std::string cluster, std::string path, gs::DiskLocationKind kind) {
    gs::ArtifactDiskLocation* l = listed.add_locations();
    l->set_artifact_id("a");
    l->set_cluster_id(std::move(cluster));
    l->set_relative_path(std::move(path));
    l->set_kind(kind);
  };
  add("scripted-cluster", objects + "a", gs::DISK_LOCATION_KIND_MANAGED);
  add("scripted-cluster", objects + ".", gs::DISK_LOCATION_KIND_MANAGED);
  add("scripted-cluster", objects + "a/../../../../outside", gs::DISK_LOCATION_KIND_MANAGED);
  add("scripted-cluster", objects + "linked", gs::DISK_LOCATION_KIND_MANAGED);
  add("scripted-cluster", objects + "other", gs::DISK_LOCATION_KIND_IMPORTED);
  add("other-cluster", "clusters/other-cluster/objects/a", gs::DISK_LOCATION_KIND_MANAGED);
  add("scripted-cluster", "clusters/scripted-cluster/objects", gs::DISK_LOCATION_KIND_MANAGED);
  add("scripted-cluster", "/" + objects + "a", gs::DISK_LOCATION_KIND_MANAGED);
  serve_listing(listed);

  v2::DeregisterArtifactRequest request;
  request.set_artifact_id("a");
  v2::DeregisterArtifactResponse response;
  ASSERT_TRUE(deregister(request, &response).ok());
  // The four candidates are tombstoned; "objects/." and the climb are refused, the link removed
  // as a link.
  std::vector<std::string> tombstoned;
  for (const auto& call : store_server_->calls("UpsertArtifactDiskLocation")) {
    const auto& r = call.request_as<gs::UpsertArtifactDiskLocationRequest>();
    EXPECT_TRUE(r.is_deleted());
    tombstoned.push_back(r.relative_path());
  }
  EXPECT_EQ(tombstoned, (std::vector<std::string>{objects + "a", objects + ".",
                                                  objects + "a/../../../../outside",
                                                  objects + "linked"}));
  EXPECT_FALSE(std::filesystem::exists(storage_path_ / objects / "a"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(storage_path_ / objects /
                                                                       "linked")));
  EXPECT_TRUE(std::filesystem::exists(storage_path_ / objects / "other" / "part-0"));
  EXPECT_TRUE(std::filesystem::exists(storage_path_ / "clusters/other-cluster/objects/a/part-0"));
  EXPECT_TRUE(std::filesystem::exists(storage_path_ / "outside" / "secret"));
  EXPECT_EQ(response.message(),
            absl::StrCat("no active lease found; proceeding with stateless retire; "
                         "shared disk purge path rejected: ",
                         objects, ".: component '.' is not a plain name; "
                         "shared disk purge path rejected: ",
                         objects, "a/../../../../outside: component '..' is not a plain name"));

  // Kept: nothing is listed, tombstoned or deleted.
  request.set_keep_shared_disk_copy(true);
  ASSERT_TRUE(deregister(request, &response).ok());
  EXPECT_EQ(store_server_->calls("ListArtifactDiskLocations").size(), 1u);
}

// Each step of the purge that cannot go on says so in a note and the call still answers OK: no
// cluster id, no disk locations, a refused tombstone (the copy is still deleted).
TEST_F(DeregisterArtifactTest, APurgeThatCannotGoOnSaysWhereItStopped) {
  start(/*ingress=*/false, /*cluster=*/true);
  namespace gs = global_store::v1;
  const std::string copy = "clusters/scripted-cluster/objects/a";
  const global_store::v1::ListArtifactDiskLocationsResponse listed = one_copy(copy);
  gs::GetServerInfoResponse no_cluster;
  no_cluster.set_status(gs::STATUS_OK);
  gs::GetServerInfoResponse refused_info;
  refused_info.set_status(gs::STATUS_ERROR);
  gs::ListArtifactDiskLocationsResponse refused_list;
  refused_list.set_status(gs::STATUS_ERROR);
  gs::UpsertArtifactDiskLocationResponse refused_upsert;
  refused_upsert.set_status(gs::STATUS_ERROR);
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string note;
    bool copy_deleted;
  };
  const std::vector<Case> cases = {
      {"server info refused",
       [&] { store_server_->script("GetServerInfo", ScriptedAnswer::ok(refused_info)); },
       "shared disk purge skipped: cluster_id unavailable", false},
      {"no cluster id",
       [&] { store_server_->script("GetServerInfo", ScriptedAnswer::ok(no_cluster)); },
       "shared disk purge skipped: cluster_id unavailable", false},
      {"locations refused",
       [&] {
         store_server_->script("ListArtifactDiskLocations", ScriptedAnswer::ok(refused_list));
       },
       "shared disk purge skipped: disk locations unavailable", false},
      {"tombstone refused",
       [&] {
         store_server_->script("ListArtifactDiskLocations", ScriptedAnswer::ok(listed));
         store_server_->script("UpsertArtifactDiskLocation", ScriptedAnswer::ok(refused_upsert));
       },
       "shared disk tombstone failed: artifact disk location upsert failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch(copy + "/part-0");
    c.script();
    v2::DeregisterArtifactRequest request;
    request.set_artifact_id("a");
    v2::DeregisterArtifactResponse response;
    ASSERT_TRUE(deregister(request, &response).ok());
    EXPECT_EQ(response.message(),
              "no active lease found; proceeding with stateless retire; " + c.note);
    EXPECT_EQ(std::filesystem::exists(root_ / copy), !c.copy_deleted);
  }
}

// Without a storage path every candidate is still tombstoned, and nothing is deleted.
TEST_F(DeregisterArtifactTest, WithoutAStoragePathThePurgeOnlyTombstones) {
  storage_path_.clear();
  start(/*ingress=*/false, /*cluster=*/true);
  namespace gs = global_store::v1;
  const std::string copy = "clusters/scripted-cluster/objects/a";
  touch(copy + "/part-0");
  const global_store::v1::ListArtifactDiskLocationsResponse listed = one_copy(copy);
  serve_listing(listed);
  v2::DeregisterArtifactRequest request;
  request.set_artifact_id("a");
  v2::DeregisterArtifactResponse response;
  ASSERT_TRUE(deregister(request, &response).ok());
  EXPECT_EQ(response.message(),
            "no active lease found; proceeding with stateless retire; "
            "shared disk purge skipped: storage_path missing");
  ASSERT_EQ(store_server_->calls("UpsertArtifactDiskLocation").size(), 1u);
  EXPECT_EQ(store_server_->calls("UpsertArtifactDiskLocation")[0]
                .request_as<gs::UpsertArtifactDiskLocationRequest>()
                .relative_path(),
            copy);
  EXPECT_TRUE(std::filesystem::exists(root_ / copy / "part-0"));
}

// A removal the system refuses (here the storage root is gone) is a note per candidate; the
// purge goes on to the next one.
TEST_F(DeregisterArtifactTest, ARemovalTheSystemRefusesIsANotePerCandidate) {
  storage_path_ = root_ / "gone";
  start(/*ingress=*/false, /*cluster=*/true);
  namespace gs = global_store::v1;
  gs::ListArtifactDiskLocationsResponse listed = one_copy("clusters/scripted-cluster/objects/a");
  *listed.add_locations() = listed.locations(0);
  // The second as the store keeps it, relative to the cluster's object root.
  listed.mutable_locations(1)->set_relative_path("a2");
  serve_listing(listed);
  v2::DeregisterArtifactRequest request;
  request.set_artifact_id("a");
  v2::DeregisterArtifactResponse response;
  ASSERT_TRUE(deregister(request, &response).ok());
  const std::string failed = absl::StrCat("shared disk purge failed: Failed to open ",
                                          storage_path_.string(), ": No such file or directory");
  EXPECT_EQ(response.message(), absl::StrCat("no active lease found; proceeding with stateless "
                                             "retire; ",
                                             failed, "; ", failed));
  EXPECT_EQ(store_server_->calls("UpsertArtifactDiskLocation").size(), 2u);
}

// A lease held in place by a client (pid 77), its storages in the given regions.
void hold_lease(LipManager& lips, const std::string& registration, const std::string& artifact,
                int32_t device, std::vector<std::string> regions = {}, std::string view = "",
                int64_t expires_at_ns = 0) {
  LipLease lease;
  lease.expires_at_ns = expires_at_ns;
  lease.registration_id = registration;
  lease.artifact_id = artifact;
  lease.device_id = device;
  lease.owner_pid = 77;
  for (std::string& region : regions) {
    RegisterStorageMeta storage;
    storage.region_id = std::move(region);
    lease.storages.push_back(std::move(storage));
  }
  ASSERT_TRUE(lips.register_lease(registration, LipLeaseKey{artifact, view, device}, lease).ok());
}

TEST_F(DeregisterArtifactTest, ALeaseIsCheckedQuiescedAndRevokedBeforeAnythingGoes) {
  start(/*ingress=*/false);
  LipManager& lips = *kernel_->lip_manager();
  hold_lease(lips, "reg-a", "a", 0, {"region:1", "region:1", "region:2", ""});
  hold_lease(lips, "reg-b0", "b", 0);
  hold_lease(lips, "reg-b1", "b", 1);

  v2::DeregisterArtifactRequest request;
  request.set_artifact_id("a");
  request.set_owner_pid(78);
  request.set_extend_ttl_ms(60000);
  v2::DeregisterArtifactResponse response;
  grpc::Status stranger = deregister(request, &response);
  EXPECT_EQ(stranger.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(stranger.error_message(), "owner_pid mismatch for active lease");
  EXPECT_FALSE(lips.is_quiesced(LipLeaseKey{"a", "", 0}));
  EXPECT_EQ(lips.find_lease(LipLeaseKey{"a", "", 0})->ttl_ms, 0u);  // not extended either

  // A drain with no time left ends the call; the lease stays, quiesced, with the time to live
  // the call extended it to before quiescing it.
  request.set_owner_pid(77);
  request.set_wait_for_drain(true);
  request.set_drain_timeout_ms(0);
  grpc::Status late = deregister(request, &response);
  EXPECT_EQ(late.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(late.error_message(), "drain timed out; artifact remains quiesced");
  EXPECT_TRUE(lips.is_quiesced(LipLeaseKey{"a", "", 0}));
  std::optional<LipLease> extended = lips.find_lease(LipLeaseKey{"a", "", 0});
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(extended->ttl_ms, 60000u);
  EXPECT_GT(extended->expires_at_ns, 0);
  EXPECT_TRUE(store_.unregistered().empty());

  request.set_drain_timeout_ms(5000);  // nothing is exported: drained at once
  ASSERT_TRUE(deregister(request, &response).ok());
  EXPECT_TRUE(response.drained());
  EXPECT_FALSE(response.has_message() && absl::StrContains(response.message(), "no active lease"));
  std::vector<std::string> regions(response.released_region_ids().begin(),
                                   response.released_region_ids().end());
  std::sort(regions.begin(), regions.end());
  EXPECT_EQ(regions, (std::vector<std::string>{"region:1", "region:2"}));
  EXPECT_FALSE(lips.find_lease(LipLeaseKey{"a", "", 0}).has_value());
  EXPECT_EQ(store_.unregistered(), (std::vector<std::pair<std::string, uint32_t>>{{"a", 0}}));

  v2::DeregisterArtifactRequest two;
  two.set_artifact_id("b");
  grpc::Status ambiguous = deregister(two, &response);
  EXPECT_EQ(ambiguous.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(ambiguous.error_message(), "device_id required to disambiguate replicas");

  // The extension is the retired lease's own, never whichever lease of "b" the table yields
  // first: the lease on the other GPU keeps its time to live.
  two.set_device_id(1);
  two.set_extend_ttl_ms(60000);
  ASSERT_TRUE(deregister(two, &response).ok());
  EXPECT_FALSE(lips.find_lease(LipLeaseKey{"b", "", 1}).has_value());
  ASSERT_TRUE(lips.find_lease(LipLeaseKey{"b", "", 0}).has_value());
  EXPECT_EQ(lips.find_lease(LipLeaseKey{"b", "", 0})->ttl_ms, 0u);
}

// A lease whose replica the global store knows needs the store to be retired.
TEST_F(DeregisterArtifactTest, WithoutAGlobalStoreAPublishedLeaseStays) {
  start(/*ingress=*/false);
  LipManager& lips = *kernel_->lip_manager();
  hold_lease(lips, "reg-a", "a", 0);
  lips.remember_registration_id("reg-a", "replica-1");
  v2::DeregisterArtifactRequest request;
  request.set_artifact_id("a");
  v2::DeregisterArtifactResponse response;
  grpc::Status status = deregister(request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Global Store client unavailable");
  EXPECT_TRUE(lips.is_quiesced(LipLeaseKey{"a", "", 0}));
  EXPECT_TRUE(lips.find_lease(LipLeaseKey{"a", "", 0}).has_value());
  EXPECT_TRUE(store_.unregistered().empty());
}

// A daemon with the scripted global store, and a lease "reg-a" on artifact "a" (GPU 0) that the
// store knows as replica "replica-1"; MarkReplicaUnavailable answers with the given status.
class PublishedLeaseRetireTest : public DeregisterArtifactTest {
 protected:
  LipManager& start_with_published_lease(global_store::v1::Status mark_status) {
    start(/*ingress=*/false, /*cluster=*/true);
    LipManager& lips = *kernel_->lip_manager();
    hold_lease(lips, "reg-a", "a", 0);
    lips.remember_registration_id("reg-a", "replica-1");
    global_store::v1::MarkReplicaUnavailableResponse marked;
    marked.set_status(mark_status);
    store_server_->answer_always("MarkReplicaUnavailable", ScriptedAnswer::ok(marked));
    return lips;
  }

  // A deregistration of "a" that waits for its drain, the store holding the wait ten minutes
  // before it answers drained.
  v2::DeregisterArtifactRequest held_drain_deregistration() {
    global_store::v1::WaitReplicaDrainResponse drained;
    drained.set_status(global_store::v1::STATUS_OK);
    drained.set_drained(true);
    store_server_->script("WaitReplicaDrain", ScriptedAnswer::ok(drained, absl::Minutes(10)));
    v2::DeregisterArtifactRequest request;
    request.set_artifact_id("a");
    request.set_wait_for_drain(true);
    request.set_drain_timeout_ms(600000);
    return request;
  }
};
namespace gs = global_store::v1;

// The store is told the replica goes (a replica it no longer knows is passed over) and asked once
// to wait for its drain with the time left; "not drained" ends the call at once, the lease left
// quiesced, and a later call that drains retires it.
TEST_F(PublishedLeaseRetireTest, OneDrainWaitOfTheStoreDecidesTheRetirement) {
  LipManager& lips = start_with_published_lease(gs::STATUS_NOT_FOUND);
  gs::WaitReplicaDrainResponse busy;
  busy.set_status(gs::STATUS_TIMED_OUT);
  busy.set_current_requests(2);
  store_server_->answer_always("WaitReplicaDrain", ScriptedAnswer::ok(busy));

  v2::DeregisterArtifactRequest request;
  request.set_artifact_id("a");
  request.set_wait_for_drain(true);
  request.set_drain_timeout_ms(3000);
  request.set_operation_id("op-7");
  request.set_keep_shared_disk_copy(true);
  v2::DeregisterArtifactResponse response;
  grpc::Status late = deregister(request, &response);
  EXPECT_EQ(late.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(late.error_message(), "drain timed out; artifact remains quiesced");
  const auto marks = store_server_->calls("MarkReplicaUnavailable");
  ASSERT_EQ(marks.size(), 1u);
  const auto& mark = marks[0].request_as<gs::MarkReplicaUnavailableRequest>();
  EXPECT_EQ(mark.replica_id(), "replica-1");
  EXPECT_EQ(mark.reason(), "retire");
  EXPECT_EQ(mark.operation_id(), "op-7");
  const auto waits = store_server_->calls("WaitReplicaDrain");
  ASSERT_EQ(waits.size(), 1u);
  const auto& wait = waits[0].request_as<gs::WaitReplicaDrainRequest>();
  EXPECT_EQ(wait.replica_id(), "replica-1");
  EXPECT_GT(wait.timeout_ms(), 0u);
  EXPECT_LE(wait.timeout_ms(), 3000u);
  EXPECT_EQ(wait.operation_id(), "op-7");
  EXPECT_TRUE(lips.is_quiesced(LipLeaseKey{"a", "", 0}));
  EXPECT_TRUE(lips.find_lease(LipLeaseKey{"a", "", 0}).has_value());
  EXPECT_TRUE(store_.unregistered().empty());

  gs::WaitReplicaDrainResponse drained;
  drained.set_status(gs::STATUS_OK);
  drained.set_drained(true);
  store_server_->script("WaitReplicaDrain", ScriptedAnswer::ok(drained));
  ASSERT_TRUE(deregister(request, &response).ok());
  EXPECT_TRUE(response.drained());
  EXPECT_FALSE(lips.find_lease(LipLeaseKey{"a", "", 0}).has_value());
  EXPECT_EQ(store_server_->calls("WaitReplicaDrain").size(), 2u);
}

// A daemon that begins to stop ends a drain wait the store is still holding, at once.
TEST_F(PublishedLeaseRetireTest, ShutdownEndsADrainWaitInFlight) {
  LipManager& lips = start_with_published_lease(gs::STATUS_OK);
  const v2::DeregisterArtifactRequest request = held_drain_deregistration();
  v2::DeregisterArtifactResponse response;
  grpc::Status status;
  std::thread caller([&] { status = deregister(request, &response); });
  ASSERT_TRUE(store_server_->wait_for_calls("WaitReplicaDrain", 1, absl::Seconds(30)));
  kernel_->begin_shutdown();
  EXPECT_TRUE(store_server_->wait_for_cancelled("WaitReplicaDrain", 1, absl::Seconds(30)));
  caller.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "daemon is shutting down");
  EXPECT_TRUE(lips.find_lease(LipLeaseKey{"a", "", 0}).has_value());
}

// A caller that gives up ends the drain wait the store is still holding: the server thread does
// not sit out the caller's timeout.
TEST_F(PublishedLeaseRetireTest, ACallerThatGivesUpEndsTheDrainWaitInFlight) {
  LipManager& lips = start_with_published_lease(gs::STATUS_OK);
  const v2::DeregisterArtifactRequest request = held_drain_deregistration();
  v2::DeregisterArtifactResponse response;
  grpc::ClientContext client;
  grpc::Status status;
  std::thread caller([&] { status = stub_->DeregisterArtifact(&client, request, &response); });
  ASSERT_TRUE(store_server_->wait_for_calls("WaitReplicaDrain", 1, absl::Seconds(30)));
  client.TryCancel();
  EXPECT_TRUE(store_server_->wait_for_cancelled("WaitReplicaDrain", 1, absl::Seconds(30)));
  caller.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(lips.find_lease(LipLeaseKey{"a", "", 0}).has_value());
}

// Once the daemon begins to stop, both retirement calls answer at their entry, before the gate
// and before anything is retired or withdrawn.
TEST_F(DeregisterArtifactTest, RetirementCallsAfterTheShutdownBeganAnswerUnavailableAtOnce) {
  store_.set_replicas({loaded("a", 2), loaded("a", -1)});
  start(/*ingress=*/false);
  LipManager& lips = *kernel_->lip_manager();
  hold_lease(lips, "pub-1", "a", 1);
  kernel_->begin_shutdown();

  v2::DeregisterArtifactRequest deregistration;
  deregistration.set_artifact_id("a");
  v2::DeregisterArtifactResponse deregistered;
  const grpc::Status first = deregister(deregistration, &deregistered);
  v2::RetirePublishedReplicaRequest retirement;
  retirement.set_lease_id("pub-1");
  retirement.set_artifact_id("a");
  v2::RetirePublishedReplicaResponse retired;
  grpc::ClientContext client;
  const grpc::Status second = stub_->RetirePublishedReplica(&client, retirement, &retired);
  for (const grpc::Status& status : {first, second}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "daemon is shutting down");
  }
  EXPECT_TRUE(store_.retired().empty());
  EXPECT_TRUE(lips.find_lease(LipLeaseKey{"a", "", 1}).has_value());
}

TEST_F(DeregisterArtifactTest, APublishedReplicaIsRetiredByItsLeaseIdOrItsDevice) {
  start(/*ingress=*/false);
  LipManager& lips = *kernel_->lip_manager();
  hold_lease(lips, "pub-1", "a", 1);
  hold_lease(lips, "pub-view", "a", 2, {}, "v");
  hold_lease(lips, "pub-lapsed", "e", 0, {}, "", /*expires_at_ns=*/1);
  auto retire = [&](const v2::RetirePublishedReplicaRequest& request,
                    v2::RetirePublishedReplicaResponse* response) {
    grpc::ClientContext client;
    return stub_->RetirePublishedReplica(&client, request, response);
  };
  struct Refusal {
    const char* name;
    std::optional<std::string> lease_id;
    std::string artifact;
    std::optional<int32_t> device;
    grpc::StatusCode code;
    std::string message;
    std::string view = "";  // empty: the canonical byte space
  };
  const Refusal refusals[] = {
      {"no artifact",
       "pub-1",
       "",
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "artifact_id is required"},
      {"unknown lease id", "pub-9", "a", {}, grpc::StatusCode::NOT_FOUND, "lease_id not found"},
      {"another artifact",
       "pub-1",
       "b",
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "lease_id does not match artifact_id"},
      {"lease lapsed",
       "pub-lapsed",
       "e",
       {},
       grpc::StatusCode::NOT_FOUND,
       "no active lease for lease_id"},
      {"another view",
       "pub-view",
       "a",
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "lease_id does not match byte_space",
       "w"},
      {"another device", "pub-1", "a", 0, grpc::StatusCode::INVALID_ARGUMENT,
       "lease_id does not match device_id"},
      {"no lease of the artifact",
       "",
       "c",
       {},
       grpc::StatusCode::NOT_FOUND,
       "no active lease for artifact"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    v2::RetirePublishedReplicaRequest request;
    if (r.lease_id.has_value()) request.set_lease_id(*r.lease_id);
    request.set_artifact_id(r.artifact);
    if (r.device.has_value()) request.set_device_id(*r.device);
    if (!r.view.empty()) {
      request.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
      request.mutable_byte_space()->set_id(r.view);
    }
    v2::RetirePublishedReplicaResponse response;
    grpc::Status status = retire(request, &response);
    EXPECT_EQ(status.error_code(), r.code);
    EXPECT_EQ(status.error_message(), r.message);
  }
  EXPECT_TRUE(lips.find_lease(LipLeaseKey{"a", "", 1}).has_value());

  // An empty lease id looks the lease up by artifact; the publication itself is already gone
  // (no publication record), which the retirement passes over.
  v2::RetirePublishedReplicaRequest request;
  request.set_lease_id("");
  request.set_artifact_id("a");
  request.set_operation_id("");
  v2::RetirePublishedReplicaResponse response;
  grpc::Status status = retire(request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.removed());
  EXPECT_TRUE(response.drained());
  EXPECT_FALSE(lips.find_lease(LipLeaseKey{"a", "", 1}).has_value());

  // A request that names no view does not compare the lease's: its lease id retires the view's
  // replica.
  v2::RetirePublishedReplicaRequest by_id;
  by_id.set_lease_id("pub-view");
  by_id.set_artifact_id("a");
  status = retire(by_id, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(lips.find_lease(LipLeaseKey{"a", "v", 2}).has_value());
}

// After the lease, the publication the lease was registered for is retired through the
// materialization controller, under the caller's operation id or "retire_published_replica" when
// it names none; a publication already gone (NOT_FOUND) is no failure, any other answer is the
// call's. The servicer here is one of the test's own over the kernel's leases, whose controller
// records what it is handed.
TEST_F(DeregisterArtifactTest, APublicationIsRetiredUnderTheOperationIdAfterItsLease) {
  start(/*ingress=*/false);
  LipManager& lips = *kernel_->lip_manager();
  struct Retired {
    std::string publication_id;
    std::string reason;
    bool release_lease = false;
  };
  std::vector<Retired> retired;
  absl::Status answer;
  MaterializationController controller({});
  controller.set_publication_retirer_for_testing(
      [&](std::string_view publication_id, std::string_view reason, bool release_lease) {
        retired.push_back({std::string(publication_id), std::string(reason), release_lease});
        return answer;
      });
  StoreDaemonServiceImpl::Deps deps;
  deps.materialization_controller = &controller;
  deps.lip_manager = &lips;
  StoreDaemonServiceImpl servicer(std::move(deps), {});
  LoopbackServer served = serve_on_loopback(&servicer);
  ASSERT_NE(served.server, nullptr);
  v2::StoreDaemonService::Stub* stub = served.stub.get();

  struct Case {
    const char* name;
    std::optional<std::string> operation_id;
    absl::Status answer;
    std::string reason;  // what the controller is handed
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no operation id", std::nullopt, absl::OkStatus(), "retire_published_replica",
       grpc::StatusCode::OK, ""},
      {"empty operation id", "", absl::OkStatus(), "retire_published_replica",
       grpc::StatusCode::OK, ""},
      {"the caller's operation id", "op-7", absl::OkStatus(), "op-7", grpc::StatusCode::OK, ""},
      {"publication already gone", "op-8", absl::NotFoundError("publication is not active"),
       "op-8", grpc::StatusCode::OK, ""},
      {"retirement fails", "op-9", absl::FailedPreconditionError("publication record is busy"),
       "op-9", grpc::StatusCode::FAILED_PRECONDITION, "publication record is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retired.clear();
    answer = c.answer;
    hold_lease(lips, "pub-1", "a", 1);
    v2::RetirePublishedReplicaRequest request;
    request.set_lease_id("pub-1");
    request.set_artifact_id("a");
    if (c.operation_id.has_value()) request.set_operation_id(*c.operation_id);
    v2::RetirePublishedReplicaResponse response;
    grpc::ClientContext client;
    grpc::Status status = stub->RetirePublishedReplica(&client, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(response.removed(), status.ok());
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].publication_id, "pub-1");
    EXPECT_EQ(retired[0].reason, c.reason);
    EXPECT_TRUE(retired[0].release_lease);
    // The lease is revoked before the publication is retired, whatever that answers.
    EXPECT_FALSE(lips.find_lease(LipLeaseKey{"a", "", 1}).has_value());
  }
  served.server->Shutdown();
}

// RouteAuthorityStage through the servicer: admission by this daemon's own transport first, then
// the stage's owner; every outcome but a missing request is an answer, not a gRPC error.
using RouteAuthorityStageTest = ExecutePlanTest;

TEST_F(RouteAuthorityStageTest, OnlyAMissingRequestIsAnErrorAndEveryRefusalIsAnAnswer) {
  start(/*ingress=*/false);
  auto route = [&](const v2::RouteAuthorityStageRequest& request,
                   v2::RouteAuthorityStageResponse* response) {
    grpc::ClientContext client;
    return stub_->RouteAuthorityStage(&client, request, response);
  };
  v2::RouteAuthorityStageResponse response;
  grpc::Status missing = route({}, &response);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error_message(), "routed_request is required");

  // A well-formed stage of the payload_ref issuer path, its credential valid for an hour and
  // the authority named by `authority_id`.
  auto stage = [](const std::string& authority_id) {
    v2::RouteAuthorityStageRequest request;
    *request.mutable_routed_request() = wire::testing::issuer_validate_request(
        authority_id, absl::ToUnixSeconds(absl::Now()) + 3600);
    return request;
  };
  ASSERT_TRUE(route(stage("someone-else"), &response).ok());
  EXPECT_EQ(response.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(response.message(), "requested authority does not match the receiving daemon");
  EXPECT_FALSE(response.has_owner_stage_reply());

  // This daemon is the authority, and its broker answers the stage (a daemon without capability
  // keys lowers no payload ref).
  ASSERT_TRUE(route(stage("d1"), &response).ok());
  EXPECT_EQ(response.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(response.message(), "capability tokens are required for payload_ref transport");
  EXPECT_FALSE(response.has_owner_stage_reply());
}

}  // namespace
}  // namespace marrowgate::daemon

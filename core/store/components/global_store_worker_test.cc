// Worker registration, heartbeat, unregistration, the directories and server information, and
// the pure helpers the client builds them with.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_support.h"
#include "core/store/components/testing/scripted_store_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using ::marrowgate::testing::RecordedCall;
using ::marrowgate::testing::ScriptedAnswer;
using ::marrowgate::testing::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests here script an answer on server_, make the call through client_, then check both the
// returned value and the request the server recorded. gtest builds a new fixture object for each
// TEST_F, and the tests count on that: they index recorded calls from 0 and compare totals with
// the calls made in their own body.
class WorkerCallsTest : public testing::ScriptedStoreTest {
 protected:
  // Takes only the arguments whose checks or wire fields the tests vary; the rest are fixed in the
  // body. Leaving out the last two gives a plain first registration with no previous worker.
  absl::StatusOr<WorkerRegistration> register_worker(std::string_view address, uint32_t grpc,
                                                     uint32_t p2p, std::string_view daemon,
                                                     bool recovery = false,
                                                     std::string_view previous = "") {
    // The pool sizes 1000 and 600 and the flags 0x5 are asserted again in the recorded request,
    // and node-1 in a later replica registration, so a change here must be carried there too.
    return client_->register_worker({.node_id = "node-1",
                                     .node_address = address,
                                     .grpc_port = grpc,
                                     .p2p_port = p2p,
                                     .mem_pool_total_size = 1000,
                                     .mem_pool_available_size = 600,
                                     .is_recovery_registration = recovery,
                                     .previous_worker_id = previous,
                                     .daemon_id = daemon,
                                     .capability_flags = 0x5});
  }
};

// Needs no fixture, as these helpers are free functions that work without a client or server.
TEST(GlobalStoreHelpersTest, AddressesRequestIdsServicesAndConflicts) {
  struct Address {
    const char* text;
    bool unroutable;
  };
  for (const Address& a : std::vector<Address>{{"", true},
                                               {"*", true},
                                               {"0.0.0.0", true},
                                               {"localhost", true},
                                               {"ip6-localhost", true},
                                               {"::", true},
                                               {"::1", true},
                                               {"[::1]", true},
                                               {"[::]", true},
                                               {"127.0.0.1", true},
                                               {"[127.0.0.1]", true},
                                               {"0:0:0:0:0:0:0:1", true},
                                               {"127.0.0.2", false},
                                               {"LOCALHOST", false},
                                               {"my-host", false},
                                               {"10.1.2.3", false}}) {
    // Streaming the text names the failing row, since EXPECT lets the loop carry on to the others.
    EXPECT_EQ(is_unroutable_address(a.text), a.unroutable) << a.text;
  }

  // The id is the operation, a colon and the 64-bit FNV-1a hash of the key in hex. An empty key
  // leaves the hash at its starting value, cbf29ce484222325, and is still a valid input. These
  // exact strings pin the hash, so the same operation and key give the same id in every process.
  EXPECT_EQ(make_client_request_id("op", ""), "op:cbf29ce484222325");
  EXPECT_EQ(make_client_request_id("op", "a"), "op:af63dc4c8601ec8c");

  EXPECT_STREQ(global_store_service_for_rpc("GetLayoutSpec"),
               "marrowgate.global_store.v1.AssemblyViewService");
  EXPECT_STREQ(global_store_service_for_rpc("ResolveKeyMapping"),
               "marrowgate.global_store.v1.ArtifactCatalogService");
  EXPECT_STREQ(global_store_service_for_rpc("GetServerInfo"),
               "marrowgate.global_store.v1.ClusterAdminService");
  EXPECT_STREQ(global_store_service_for_rpc("PlanPlacement"),
               "marrowgate.global_store.v1.WorkflowOrchestrationService");
  EXPECT_STREQ(global_store_service_for_rpc("PublishMemoryTierStatus"),
               "marrowgate.memory_tier.v1.MemoryTierService");
  // The name may be a display label, not just a wire method: the heartbeat reports itself with the
  // "(enhanced)" suffix and must still resolve. The lowercase name below ends at the same service,
  // which shows that lookup is case-sensitive and that an unmatched name gets a fallback instead
  // of a null.
  EXPECT_STREQ(global_store_service_for_rpc("WorkerHeartbeat(enhanced)"),
               "marrowgate.global_store.v1.ClusterRuntimeService");
  EXPECT_STREQ(global_store_service_for_rpc("getlayoutspec"),
               "marrowgate.global_store.v1.ClusterRuntimeService");

  // The phrase may sit anywhere in the text, here between "ERROR: " and " on row". The bare
  // lowercase word at the end of this group is not enough, so an ordinary message that mentions a
  // conflict is not taken for a transaction conflict.
  EXPECT_TRUE(is_transaction_conflict("ERROR: Write-Write Conflict on row"));
  EXPECT_TRUE(is_transaction_conflict("TransactionContext Error: Conflict"));
  EXPECT_TRUE(is_transaction_conflict("Conflict on tuple deletion"));
  EXPECT_FALSE(is_transaction_conflict(""));
  EXPECT_FALSE(is_transaction_conflict("conflict"));

  // absl compares code and message together, so each line also proves that the text passes through
  // unchanged.
  EXPECT_EQ(global_store_status_from_grpc(grpc::StatusCode::NOT_FOUND, "m", false),
            absl::NotFoundError("m"));
  EXPECT_EQ(global_store_status_from_grpc(grpc::StatusCode::UNAUTHENTICATED, "m", false),
            absl::UnauthenticatedError("m"));
  // The last argument is what turns UNAVAILABLE into Aborted here; the other cases pass false and
  // keep their own code.
  EXPECT_EQ(global_store_status_from_grpc(grpc::StatusCode::UNAVAILABLE, "m", true),
            absl::AbortedError("m"));
  // 17 is one past UNAUTHENTICATED (16), the highest code gRPC defines, so it stands for any value
  // outside the enum.
  EXPECT_EQ(global_store_status_from_grpc(static_cast<grpc::StatusCode>(17), "m", false),
            absl::UnknownError("m"));
}

TEST_F(WorkerCallsTest, RegisterWorkerChecksArgumentsInOrderBeforeAnyCall) {
  struct Case {
    const char* name;
    std::string address;
    uint32_t grpc, p2p;
    std::string daemon;
    std::string want;  // message prefix; empty for success
  };
  // Each failing row mends the fault reported by the row before it. The first has all four
  // arguments wrong and must name only daemon_id; the second supplies d1 and is stopped by the
  // address, then come the gRPC port and the p2p port. Reordering the checks in the client would
  // change which message a row gets.
  const Case cases[] = {
      {"daemon_first", "::1", 0, 0, "", "register_worker requires a non-empty daemon_id"},
      {"bracketed_loopback", "[::1]", 0, 0, "d1", "Invalid node_address '[::1]'."},
      {"grpc_port", "10.0.0.5", 0, 0, "d1", "register_worker requires a non-zero grpc_port"},
      {"p2p_port", "10.0.0.5", 7000, 0, "d1", "register_worker requires a non-zero p2p_port"},
      {"other_loopback_form", "127.0.0.2", 7000, 7001, "d1", ""},
      {"capital_host_name", "LOCALHOST", 7000, 7001, "d1", ""},
      {"host_name", "my-host", 7000, 7001, "d1", ""},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No answer is scripted for the rows that succeed, so they depend on the fixture's default
    // reply being one the client accepts, including a non-zero state version.
    const auto result = register_worker(c.address, c.grpc, c.p2p, c.daemon);
    if (c.want.empty()) {
      EXPECT_TRUE(result.ok()) << result.status();
      ++sent;
    } else {
      EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(std::string(result.status().message()), StartsWith(c.want));
    }
    // Checked after every row, so a rejected argument that still reached the server would show up
    // at once as one call too many.
    EXPECT_EQ(server_->calls("RegisterWorker").size(), sent);
  }
}

// Covers three of the pairings of flag and id: an id without recovery is dropped, recovery without
// an id is still sent as a recovery, and only both together put old-w on the wire.
TEST_F(WorkerCallsTest, RegisterWorkerSendsThePreviousIdOnlyForARecovery) {
  ASSERT_TRUE(register_worker("10.0.0.5", 7000, 7001, "d1", false, "old-w").ok());
  ASSERT_TRUE(register_worker("10.0.0.5", 7000, 7001, "d1", true, "").ok());
  ASSERT_TRUE(register_worker("10.0.0.5", 7000, 7001, "d1", true, "old-w").ok());
  const auto calls = server_->calls("RegisterWorker");
  ASSERT_EQ(calls.size(), 3u);
  const auto& plain = calls[0].request_as<gs::RegisterWorkerRequest>();
  EXPECT_FALSE(plain.is_recovery_registration());
  EXPECT_EQ(plain.previous_worker_id(), "");
  EXPECT_EQ(plain.capability_flags(), 0x5u);
  EXPECT_EQ(plain.mem_pool_total_size(), 1000u);
  EXPECT_EQ(plain.mem_pool_available_size(), 600u);
  EXPECT_TRUE(calls[1].request_as<gs::RegisterWorkerRequest>().is_recovery_registration());
  EXPECT_EQ(calls[1].request_as<gs::RegisterWorkerRequest>().previous_worker_id(), "");
  EXPECT_EQ(calls[2].request_as<gs::RegisterWorkerRequest>().previous_worker_id(), "old-w");
}

TEST_F(WorkerCallsTest, RegisterWorkerReadsTheAnswerAndRecordsOnlyAnAcceptedIdentity) {
  // Varies just the three fields that decide acceptance. The worker id, interval and sync flag
  // stay the same, so a refused answer looks complete apart from the field under test.
  auto answer = [](gs::Status status, uint64_t version, uint64_t generation) {
    gs::RegisterWorkerResponse response;
    response.set_status(status);
    response.set_worker_id("w-9");
    response.set_expected_state_version(version);
    response.set_reconcile_generation(generation);
    response.set_heartbeat_interval_ms(2500);
    response.set_state_sync_required(true);
    return ScriptedAnswer::ok(response);
  };
  // A generation of 0 in the answer is read as 1, while the state version 7 is passed on as it
  // came.
  server_->script("RegisterWorker", answer(gs::STATUS_OK, 7, 0));
  const auto accepted = register_worker("10.0.0.7", 7100, 7101, "d1");
  ASSERT_TRUE(accepted.ok()) << accepted.status();
  EXPECT_EQ(accepted->worker_id, "w-9");
  EXPECT_EQ(accepted->reconcile_generation, 1u);
  EXPECT_EQ(accepted->expected_state_version, 7u);
  EXPECT_TRUE(accepted->state_sync_required);
  EXPECT_EQ(accepted->heartbeat_interval_ms, 2500u);

  // STATUS_OK alone is not acceptance: with an expected state version of 0 the registration fails,
  // even though the generation is a usable 3.
  server_->script("RegisterWorker", answer(gs::STATUS_OK, 0, 3));
  const auto no_version = register_worker("10.0.0.6", 8000, 8001, "d1");
  EXPECT_EQ(no_version.status().code(), absl::StatusCode::kFailedPrecondition);

  server_->script("RegisterWorker", answer(gs::STATUS_ERROR, 7, 3));
  const auto refused = register_worker("10.0.0.6", 8000, 8001, "d1");
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInternal);
  const std::vector<std::string> lines = absl::StrSplit(refused.status().message(), '\n');
  // Must be an ASSERT, because the lines below index the vector up to 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "RegisterWorker failed: STATUS_ERROR (5). This usually means the Global Store rejected "
            "the registration.");
  EXPECT_THAT(lines[1], HasSubstr("10.0.0.6:8000"));
  EXPECT_THAT(lines[2], HasSubstr("10.0.0.6:8000"));

  // Only the accepted registration reached the identity that replica registration describes.
  const auto replica = client_->register_replica("a1", "w-9", DeviceKey{}, {}, 64, 1, {});
  ASSERT_TRUE(replica.ok()) << replica.status();
  const auto& info = server_->calls("RegisterReplica")[0].request_as<gs::RegisterReplicaRequest>();
  EXPECT_EQ(info.mem_info().node_id(), "node-1");
  EXPECT_EQ(info.mem_info().node_address(), "10.0.0.7");
  EXPECT_EQ(info.mem_info().node_port(), 7101u);
}

// The RPC itself succeeds in every row; the outcome is decided by the status field inside the
// response.
TEST_F(WorkerCallsTest, HeartbeatMapsTheAnswerStatus) {
  struct Case {
    // Held as an int so that 9, which the enum does not name, can sit in the same table and be
    // cast when the response is built.
    int status;
    absl::StatusCode want;
    std::string text;
  };
  // A request for state sync is a success, so callers must read the response to notice it. Not
  // found, timed out and too many requests keep codes of their own, and the remaining failures
  // collapse into Internal. The number in brackets is what still identifies a status without a
  // name, as in "<unknown> (9)".
  const Case cases[] = {
      {gs::STATUS_OK, absl::StatusCode::kOk, ""},
      {gs::STATUS_STATE_SYNC_REQUIRED, absl::StatusCode::kOk, ""},
      {gs::STATUS_NOT_FOUND, absl::StatusCode::kNotFound, "STATUS_NOT_FOUND (1)"},
      {gs::STATUS_TIMED_OUT, absl::StatusCode::kDeadlineExceeded, "STATUS_TIMED_OUT (2)"},
      {gs::STATUS_TOO_MANY_REQUESTS, absl::StatusCode::kResourceExhausted,
       "STATUS_TOO_MANY_REQUESTS (3)"},
      {gs::STATUS_UNSPECIFIED, absl::StatusCode::kInternal, "STATUS_UNSPECIFIED (0)"},
      {gs::STATUS_ERROR, absl::StatusCode::kInternal, "STATUS_ERROR (5)"},
      {9, absl::StatusCode::kInternal, "<unknown> (9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    gs::WorkerHeartbeatResponse response;
    response.set_status(static_cast<gs::Status>(c.status));
    response.add_obsolete_replicas("r-old");
    server_->script("WorkerHeartbeat", ScriptedAnswer::ok(response));
    const std::vector<std::string> artifact_ids = {"a1", "a2"};
    const auto result =
        client_->worker_heartbeat({.worker_id = "w-1",
                                   .mem_pool_available_size = 10,
                                   .accepting_new_requests = true,
                                   .state_version = 4,
                                   .state_checksum = "abc",
                                   .registered_artifact_ids = artifact_ids,
                                   .last_successful_sync = 99,
                                   .global_store_status = gs::CONNECTION_STATUS_CONNECTED},
                                  {});
    EXPECT_EQ(result.status().code(), c.want);
    if (result.ok()) {
      EXPECT_THAT(result->obsolete_replicas(), ElementsAre("r-old"));
    } else {
      // Error text carries the "(enhanced)" label although the method scripted and recorded on the
      // server is plain WorkerHeartbeat.
      EXPECT_EQ(result.status().message(),
                absl::StrCat("WorkerHeartbeat(enhanced) failed: ", c.text));
    }
  }
  const auto& request =
      server_->calls("WorkerHeartbeat")[0].request_as<gs::WorkerHeartbeatRequest>();
  // The two optional fields differ when the caller leaves them out: daemon_id is absent from the
  // request, whereas capability_flags is always marked present.
  EXPECT_FALSE(request.has_daemon_id());
  EXPECT_TRUE(request.has_capability_flags());
  EXPECT_THAT(request.registered_artifact_ids(), ElementsAre("a1", "a2"));
  EXPECT_EQ(request.state_checksum(), "abc");

  GlobalStoreRpcOptions no_budget;
  // A zero timeout means the budget is already spent, not that there is no limit. The call ends
  // with its own message instead of the "failed:" form used for answer statuses.
  no_budget.timeout = absl::ZeroDuration();
  EXPECT_EQ(client_
                ->worker_heartbeat({.worker_id = "w-1",
                                    .accepting_new_requests = true,
                                    .global_store_status = gs::CONNECTION_STATUS_CONNECTED,
                                    .daemon_id = "d1",
                                    .capability_flags = 1},
                                   no_budget)
                .status()
                .message(),
            "RPC WorkerHeartbeat(enhanced) timeout budget exhausted");
}

// Not found is forgiven only as a status inside a delivered response, where the worker being gone
// is the wanted result. The same code as a gRPC error is returned to the caller as NotFound.
TEST_F(WorkerCallsTest, UnregisterWorkerTakesNotFoundAsSuccessAndKeepsItsRequestId) {
  auto answer = [](gs::Status status) {
    gs::UnregisterWorkerResponse response;
    response.set_status(status);
    return ScriptedAnswer::ok(response);
  };
  server_->script("UnregisterWorker", answer(gs::STATUS_NOT_FOUND));
  EXPECT_TRUE(client_->unregister_worker("w-17", false).ok());
  server_->script("UnregisterWorker", answer(gs::STATUS_TIMED_OUT));
  // Unlike the heartbeat, a timed-out status becomes Internal here, not DeadlineExceeded.
  EXPECT_EQ(client_->unregister_worker("w-17", false, std::nullopt),
            absl::InternalError("UnregisterWorker failed: STATUS_TIMED_OUT (2)"));
  server_->script("UnregisterWorker", ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND, "gone"));
  EXPECT_EQ(client_->unregister_worker("w-17", false).code(), absl::StatusCode::kNotFound);
  // A standing answer is used because two calls follow.
  server_->answer_always("UnregisterWorker", answer(gs::STATUS_OK));
  // An empty request id counts as none given, just like nullopt or leaving the argument out, so an
  // id is derived for it.
  EXPECT_TRUE(client_->unregister_worker("w-17", true, "").ok());
  EXPECT_TRUE(client_->unregister_worker("w-17", true, "given-id").ok());

  std::vector<std::string> ids;
  for (const RecordedCall& call : server_->calls("UnregisterWorker")) {
    ids.push_back(call.request_as<gs::UnregisterWorkerRequest>().client_request_id());
  }
  // The derived id hashes the worker and the mode, where false means forced and true graceful.
  // Repeating the same unregistration thus repeats the same id, while changing the mode gives a
  // new one. The list below has five entries because the call that met a gRPC error was recorded
  // as well.
  const std::string forced = make_client_request_id("unregister_worker", "w-17|forced");
  const std::string graceful = make_client_request_id("unregister_worker", "w-17|graceful");
  EXPECT_THAT(ids, ElementsAre(forced, forced, forced, graceful, "given-id"));
}

TEST_F(WorkerCallsTest, DirectoriesAreCopiedInAnswerOrder) {
  gs::ListActiveWorkersResponse workers;
  auto* first = workers.add_workers();
  first->set_daemon_id("d1");
  first->set_worker_id("w1");
  first->set_node_address("10.0.0.1");
  first->set_grpc_port(7000);
  first->set_capability_flags(3);
  // This worker has no daemon id, which sets up the check that empty ids are left out of the id
  // list.
  workers.add_workers()->set_worker_id("w2");
  server_->answer_always("ListActiveWorkers", ScriptedAnswer::ok(workers));
  // Capability filtering is left to the server: 4 is required, yet the first worker, with flags 3,
  // shares no bit with it and is still returned because the answer contained it.
  const auto records = client_->list_active_workers(true, 4, {});
  ASSERT_TRUE(records.ok()) << records.status();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].node_address, "10.0.0.1");
  EXPECT_EQ((*records)[0].grpc_port, 7000u);
  EXPECT_EQ((*records)[0].capability_flags, 3u);
  const auto ids = client_->list_active_worker_ids(true);
  ASSERT_TRUE(ids.ok());
  // Each worker gives its daemon id, then its worker id, skipping an empty one. Two workers
  // therefore yield three ids: d1 and w1 from the first, w2 from the second.
  EXPECT_THAT(*ids, ElementsAre("d1", "w1", "w2"));
  const auto calls = server_->calls("ListActiveWorkers");
  EXPECT_EQ(calls[0].request_as<gs::ListActiveWorkersRequest>().required_capability_flags(), 4u);
  // The id listing takes no capability argument and asks with 0, which keeps it from inheriting
  // the 4 of the previous call.
  EXPECT_EQ(calls[1].request_as<gs::ListActiveWorkersRequest>().required_capability_flags(), 0u);
  EXPECT_TRUE(calls[1].request_as<gs::ListActiveWorkersRequest>().include_unavailable());

  gs::ListActiveInstancesResponse instances;
  auto* instance = instances.add_instances();
  instance->set_instance_id("i1");
  instance->set_execution_endpoint("10.0.0.1:9000");
  instance->set_capability_flags(8);
  server_->script("ListActiveInstances", ScriptedAnswer::ok(instances));
  const auto listed = client_->list_active_instances(false, 0, {});
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].execution_endpoint, "10.0.0.1:9000");
  EXPECT_EQ((*listed)[0].capability_flags, 8u);
}

TEST_F(WorkerCallsTest, ServerInfoGivesTheClusterIdOnlyFromAnAcceptedAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string cluster_id;
    absl::StatusOr<std::string> want;
  };
  // The failing statuses still carry c-42, so a client that read the id before checking the status
  // would return it and fail these rows. An accepted answer with an empty id is an error too,
  // NotFound, so callers never get an empty string as a success.
  const Case cases[] = {
      {"ok", gs::STATUS_OK, "c-42", std::string("c-42")},
      {"ok_empty", gs::STATUS_OK, "", absl::NotFoundError("cluster_id unavailable")},
      {"error", gs::STATUS_ERROR, "c-42", absl::InternalError("GetServerInfo failed")},
      {"unset", gs::STATUS_UNSPECIFIED, "c-42", absl::InternalError("GetServerInfo failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::GetServerInfoResponse response;
    response.set_status(static_cast<gs::Status>(c.status));
    response.set_cluster_id(c.cluster_id);
    response.set_version("9.9");
    server_->script("GetServerInfo", ScriptedAnswer::ok(response));
    // StatusOr equality covers both outcomes: the values when both sides are ok, otherwise code
    // and message.
    EXPECT_EQ(client_->get_server_info(), c.want);
  }
  // The client never connected; every call was made anyway.
  EXPECT_EQ(server_->calls("GetServerInfo").size(), 4u);
}

}  // namespace
}  // namespace marrowgate::store::components

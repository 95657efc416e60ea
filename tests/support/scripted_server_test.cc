/*
 * Drives the scripted server through real gRPC stubs over a local channel, so both the client's
 * view (status, response) and the server's record of the calls are tested. Each test begins with
 * start(), which creates the server, the channel and the two stubs the later steps share. After
 * that a test scripts answers or works the stateful tables, makes calls, and reads the effect back
 * through further RPCs or the server's own accessors. The steps within a test build on each other:
 * queue entries are consumed, generations grow and the injected clock moves forward, so their
 * order matters.
 */
#include "tests/support/scripted_server.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.grpc.pb.h"
#include "marrowgate/memory_tier/v1/memory_tier.grpc.pb.h"
#include "tests/support/deadline_check.h"

namespace marrowgate::testing {
namespace {

namespace gs = ::marrowgate::global_store::v1;
namespace mt = ::marrowgate::memory_tier::v1;

// Holds one server per test and the client side that talks to it. Members are destroyed in reverse
// order of declaration, so the stubs and the channel go before the server they point to; keep
// server_ first.
class ScriptedServerTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failed start ends
  // here and leaves the members unset.
  void start(ScriptedServer::Options options) {
    auto server = ScriptedServer::start_global_store(std::move(options));
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    // The address is known only now: with the default port 0 the server picks a free port while
    // starting.
    channel_ = grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials());
    runtime_ = gs::ClusterRuntimeService::NewStub(channel_);
    catalog_ = gs::ArtifactCatalogService::NewStub(channel_);
  }

  // Makes a new ClientContext for each call, since gRPC does not allow a context to be used for a
  // second RPC.
  grpc::Status register_worker(const gs::RegisterWorkerRequest& request,
                               gs::RegisterWorkerResponse* response) {
    grpc::ClientContext context;
    return runtime_->RegisterWorker(&context, request, response);
  }

  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gs::ClusterRuntimeService::Stub> runtime_;
  std::unique_ptr<gs::ArtifactCatalogService::Stub> catalog_;
};

// Walks one method through its sources of answers. The queue holds 3 + 1 + 1 = 5 entries, so the
// sixth call is the first one the worker table answers.
TEST_F(ScriptedServerTest, AnswersTheScriptThenTheStatefulTableThenUnimplemented) {
  start({.stateful = true});
  gs::RegisterWorkerResponse scripted;
  // STATUS_ERROR inside an OK call marks this answer as the scripted one, because the worker table
  // answers the same request with STATUS_OK.
  scripted.set_status(gs::STATUS_ERROR);
  server_->script("RegisterWorker",
                  ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "store restarting"), 3);
  // The three spellings of the method name must land in one queue; the expected order of the steps
  // below holds only if they do.
  server_->script("ClusterRuntimeService/RegisterWorker", ScriptedAnswer::ok(scripted));
  server_->script("/marrowgate.global_store.v1.ClusterRuntimeService/RegisterWorker",
                  ScriptedAnswer::ok(gs::HealthCheckResponse()));

  // Expected outcome of one call. STATUS_UNSPECIFIED goes with the failed calls, where the
  // response keeps its default value.
  struct Step {
    grpc::StatusCode code;
    gs::Status status;
  };
  const Step steps[] = {
      {grpc::StatusCode::UNAVAILABLE, gs::STATUS_UNSPECIFIED},
      {grpc::StatusCode::UNAVAILABLE, gs::STATUS_UNSPECIFIED},
      {grpc::StatusCode::UNAVAILABLE, gs::STATUS_UNSPECIFIED},
      {grpc::StatusCode::OK, gs::STATUS_ERROR},
      {grpc::StatusCode::INTERNAL, gs::STATUS_UNSPECIFIED},  // wrong response type scripted
      {grpc::StatusCode::OK, gs::STATUS_OK},                 // the worker table from here on
  };
  gs::RegisterWorkerRequest request;
  request.set_daemon_id("d1");
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // Declared inside the loop so that a status left from an earlier step cannot satisfy the check
    // of a failed call.
    gs::RegisterWorkerResponse response;
    grpc::Status status = register_worker(request, &response);
    EXPECT_EQ(status.error_code(), steps[i].code) << status.error_message();
    EXPECT_EQ(response.status(), steps[i].status);
    if (i == 0) {
      EXPECT_EQ(status.error_message(), "store restarting");
    }
    // Only the table's answer carries STATUS_OK; a worker id and a non-zero state version show
    // that a registration really took place.
    if (steps[i].status == gs::STATUS_OK) {
      EXPECT_FALSE(response.worker_id().empty());
      EXPECT_NE(response.expected_state_version(), 0u);
    }
  }
  // Calls that failed count too: the three UNAVAILABLE and the INTERNAL one are among the six
  // recorded.
  EXPECT_EQ(server_->calls("RegisterWorker").size(), std::size(steps));

  // A sticky answer outlives the queue; a method nobody scripted is UNIMPLEMENTED.
  server_->answer_always("GetArtifactBinding",
                         ScriptedAnswer::error(grpc::StatusCode::DEADLINE_EXCEEDED));
  // Two rounds are needed to tell a sticky answer from a queued one, which the first call would
  // have used up.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext context;
    gs::GetArtifactBindingResponse response;
    EXPECT_EQ(catalog_->GetArtifactBinding(&context, {}, &response).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  grpc::ClientContext context;
  gs::GetArtifactIndexResponse index;
  EXPECT_EQ(catalog_->GetArtifactIndex(&context, {}, &index).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// Checks the recorded side of a call. The stateful tables are off, so GetShardHomeLease, which the
// lease table would otherwise answer, has no source left and ends as UNIMPLEMENTED.
TEST_F(ScriptedServerTest, RecordsRequestMetadataDeadlineAndServesTheMemoryTier) {
  start({.stateful = false});
  mt::ListOutstandingLeasesResponse leases;
  leases.add_leases()->set_lease_id("l1");
  server_->script("ListOutstandingLeases", ScriptedAnswer::ok(leases));

  // The memory tier has its own stub on the same channel, which shows that one port serves both
  // packages.
  auto tier = mt::MemoryTierService::NewStub(channel_);
  grpc::ClientContext context;
  // gRPC metadata keys must be lower case.
  context.AddMetadata("x-marrowgate-cluster-token", "secret");
  context.AddMetadata("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // gRPC sends a deadline as a remaining timeout, and the server turns it back into a point in
  // time by its own clock. The recorded value can therefore differ slightly from the one set here,
  // so the check gets the times before and after the call instead of an exact value.
  const absl::Time before = absl::Now();
  context.set_deadline(absl::ToChronoTime(before + absl::Minutes(5)));
  mt::ListOutstandingLeasesRequest request;
  request.set_node_id("n1");
  request.add_states(mt::LEASE_STATE_PENDING);
  mt::ListOutstandingLeasesResponse response;
  ASSERT_TRUE(tier->ListOutstandingLeases(&context, request, &response).ok());
  const absl::Time after = absl::Now();
  EXPECT_EQ(response.leases(0).lease_id(), "l1");

  // A context without metadata or deadline gives the contrast for the second record: no token
  // header and InfiniteFuture.
  grpc::ClientContext plain;
  gs::GetShardHomeLeaseResponse route;
  EXPECT_EQ(runtime_->GetShardHomeLease(&plain, {}, &route).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // No method name asks for the calls of all methods, in arrival order. The unimplemented call is
  // recorded like the answered one.
  const std::vector<RecordedCall> calls = server_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/marrowgate.memory_tier.v1.MemoryTierService/ListOutstandingLeases");
  EXPECT_EQ(calls[0].header("x-marrowgate-cluster-token"), "secret");
  EXPECT_EQ(calls[0].header("traceparent"),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(calls[0].request_as<mt::ListOutstandingLeasesRequest>().node_id(), "n1");
  EXPECT_TRUE(deadline_within(calls[0].deadline, absl::Minutes(5), before, after));
  EXPECT_LE(calls[0].arrival, calls[1].arrival);
  EXPECT_EQ(calls[1].method, "/marrowgate.global_store.v1.ClusterRuntimeService/GetShardHomeLease");
  EXPECT_FALSE(calls[1].has_header("x-marrowgate-cluster-token"));
  EXPECT_EQ(calls[1].deadline, absl::InfiniteFuture());
}

// Covers the two ways a waiting answer is cut short. The delay is one hour, so a join that returns
// promptly means the wait was ended and did not run out.
TEST_F(ScriptedServerTest, DelayedAnswerEndsOnCancellationAndOnStop) {
  start({.stateful = false});
  gs::WaitReplicaDrainResponse drained;
  drained.set_status(gs::STATUS_OK);
  server_->script("WaitReplicaDrain", ScriptedAnswer::ok(drained, absl::Hours(1)));

  // The context lives outside the thread because the main thread cancels through it. The status is
  // read only after join(), which makes the thread's write visible without a lock.
  grpc::ClientContext context;
  grpc::Status status;
  absl::Notification finished;
  std::thread caller([&] {
    gs::WaitReplicaDrainResponse response;
    status = runtime_->WaitReplicaDrain(&context, {}, &response);
    finished.Notify();
  });
  // The call must have reached the server before it is cancelled; otherwise the cancellation could
  // end it on the client alone and leave nothing to record.
  ASSERT_TRUE(server_->wait_for_calls("WaitReplicaDrain", 1, absl::Seconds(30)));
  EXPECT_FALSE(finished.HasBeenNotified());
  context.TryCancel();
  caller.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The client gets CANCELLED without waiting for the server to notice, so the record may be
  // marked later than join() returns.
  ASSERT_TRUE(server_->wait_for_cancelled("WaitReplicaDrain", 1, absl::Seconds(30)));
  EXPECT_TRUE(server_->calls("WaitReplicaDrain")[0].cancelled);

  // A delayed call still waiting when the server stops ends at once.
  server_->script("WaitReplicaDrain", ScriptedAnswer::ok(drained, absl::Hours(1)));
  grpc::ClientContext pending;
  // Writing to the same status variable is fine here, as the first thread has already been joined.
  std::thread second([&] {
    gs::WaitReplicaDrainResponse response;
    status = runtime_->WaitReplicaDrain(&pending, {}, &response);
  });
  // The count covers the whole life of the server, so the second call is awaited as 2. Waiting
  // here also ensures that the stop below meets a call in progress.
  ASSERT_TRUE(server_->wait_for_calls("WaitReplicaDrain", 2, absl::Seconds(30)));
  // Stopping comes before the join: the second caller is blocked on the delayed answer and returns
  // only once the server ends the call. It sees UNAVAILABLE, not CANCELLED, as the client did not
  // cancel.
  server_.reset();
  second.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Follows one worker from registration to removal, then checks the other stateful answers that
// need little setup: health, server info and replica registration.
TEST_F(ScriptedServerTest, WorkerTableFollowsRegistrationHeartbeatAndRemoval) {
  start({.cluster_token = "tok", .cluster_id = "c1"});
  gs::RegisterWorkerRequest request;
  request.set_daemon_id("d1");
  request.set_node_address("10.0.0.1");
  request.set_grpc_port(7000);
  // 0x22 sets the bits 0x20 and 0x02, which the capability filters below test one at a time and in
  // a mix.
  request.set_capability_flags(0x22);
  gs::RegisterWorkerResponse registered;
  ASSERT_TRUE(register_worker(request, &registered).ok());
  const std::string worker_id = registered.worker_id();
  EXPECT_EQ(registered.reconcile_generation(), 1u);

  // Returns how many active workers have the required flags. The helpers use EXPECT because ASSERT
  // cannot be used in a lambda that returns a value.
  auto list = [&](uint64_t required) {
    grpc::ClientContext context;
    gs::ListActiveWorkersRequest list_request;
    list_request.set_required_capability_flags(required);
    gs::ListActiveWorkersResponse response;
    EXPECT_TRUE(runtime_->ListActiveWorkers(&context, list_request, &response).ok());
    return response.workers_size();
  };
  EXPECT_EQ(list(0x20), 1);
  EXPECT_EQ(list(0x2), 1);
  // All required bits must be present: 0x30 & 0x22 is 0x20, which is not 0x30, so one shared bit
  // is not enough.
  EXPECT_EQ(list(0x30), 0);

  auto heartbeat = [&](const std::string& id) {
    grpc::ClientContext context;
    gs::WorkerHeartbeatRequest beat;
    beat.set_worker_id(id);
    beat.set_accepting_new_requests(true);
    gs::WorkerHeartbeatResponse response;
    EXPECT_TRUE(runtime_->WorkerHeartbeat(&context, beat, &response).ok());
    return response.status();
  };
  auto unregister = [&](const std::string& id) {
    grpc::ClientContext context;
    gs::UnregisterWorkerRequest gone;
    gone.set_worker_id(id);
    gs::UnregisterWorkerResponse response;
    EXPECT_TRUE(runtime_->UnregisterWorker(&context, gone, &response).ok());
    return response.status();
  };
  // An unknown worker is reported in the response status while the RPC itself stays OK, which is
  // why the helpers expect ok() even for the NOT_FOUND cases.
  EXPECT_EQ(heartbeat(worker_id), gs::STATUS_OK);
  EXPECT_EQ(unregister(worker_id), gs::STATUS_OK);
  EXPECT_EQ(unregister(worker_id), gs::STATUS_NOT_FOUND);
  EXPECT_EQ(heartbeat(worker_id), gs::STATUS_NOT_FOUND);
  // A required mask of 0 filters nobody out, so a count of 0 means that the worker is gone from
  // the list.
  EXPECT_EQ(list(0), 0);

  auto admin = gs::ClusterAdminService::NewStub(channel_);
  grpc::ClientContext health_context;
  gs::HealthCheckResponse health;
  ASSERT_TRUE(admin->HealthCheck(&health_context, {}, &health).ok());
  // The token and the cluster id come straight from the options given to start().
  EXPECT_EQ(health.cluster_token(), "tok");
  grpc::ClientContext info_context;
  gs::GetServerInfoResponse info;
  ASSERT_TRUE(admin->GetServerInfo(&info_context, {}, &info).ok());
  EXPECT_EQ(info.status(), gs::STATUS_OK);
  EXPECT_EQ(info.cluster_id(), "c1");

  // A repeated registration request id names the same replica.
  auto register_replica = [&](const std::string& request_id) {
    grpc::ClientContext context;
    gs::RegisterReplicaRequest replica;
    replica.set_artifact_id("a");
    replica.set_client_request_id(request_id);
    gs::RegisterReplicaResponse response;
    EXPECT_TRUE(runtime_->RegisterReplica(&context, replica, &response).ok());
    return response.replica_id();
  };
  const std::string first = register_replica("register_replica:1");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(register_replica("register_replica:1"), first);
  EXPECT_NE(register_replica("register_replica:2"), first);
}

// Runs a series of swaps on one key, then resolves and revokes it. The cases share the mapping and
// depend on their order.
TEST_F(ScriptedServerTest, KeyMappingSwapComparesArtifactAndGeneration) {
  start({});
  server_->put_key_mapping("k", "a1", 3);
  // One swap and the mapping it must leave behind. The generation is optional so that a case can
  // leave the condition out or set it to zero.
  struct Case {
    const char* name;
    const char* expected_artifact;
    std::optional<uint64_t> expected_generation;
    gs::Status status;
    const char* artifact_after;
    uint64_t generation_after;
  };
  // The refused swaps leave a1 at generation 3. The matching one writes b and moves 3 to 4; the
  // last writes b again and still moves 4 to 5, so the generation counts successful swaps, not
  // changes of the artifact.
  const Case cases[] = {
      {"wrong_artifact", "a0", std::nullopt, gs::STATUS_ERROR, "a1", 3},
      {"wrong_generation", "", 2, gs::STATUS_ERROR, "a1", 3},
      {"present_zero_is_a_condition", "", 0, gs::STATUS_ERROR, "a1", 3},
      {"both_match", "a1", 3, gs::STATUS_OK, "b", 4},
      {"unconditional", "", std::nullopt, gs::STATUS_OK, "b", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    gs::SwapKeyMappingRequest swap;
    swap.set_key("k");
    swap.set_new_artifact_id("b");
    swap.set_expected_artifact_id(c.expected_artifact);
    // The field is set only when the case has a value. Setting 0 for an absent value would turn
    // the unconditional swap into one that expects generation 0 and is refused.
    if (c.expected_generation.has_value()) swap.set_expected_generation(*c.expected_generation);
    gs::SwapKeyMappingResponse response;
    // A refused swap is still an OK call. Its response carries STATUS_ERROR and the current
    // mapping, so a client learns what it lost against.
    ASSERT_TRUE(catalog_->SwapKeyMapping(&context, swap, &response).ok());
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(response.artifact_id(), c.artifact_after);
    EXPECT_EQ(response.generation(), c.generation_after);
  }

  auto resolve = [&](const std::string& key) {
    grpc::ClientContext context;
    gs::ResolveKeyMappingRequest request;
    request.set_key(key);
    gs::ResolveKeyMappingResponse response;
    EXPECT_TRUE(catalog_->ResolveKeyMapping(&context, request, &response).ok());
    return response;
  };
  EXPECT_EQ(resolve("k").artifact_id(), "b");
  EXPECT_EQ(resolve("missing").status(), gs::STATUS_NOT_FOUND);
  grpc::ClientContext revoke_context;
  gs::RevokeKeyMappingRequest revoke;
  revoke.set_key("k");
  gs::RevokeKeyMappingResponse revoked;
  ASSERT_TRUE(catalog_->RevokeKeyMapping(&revoke_context, revoke, &revoked).ok());
  EXPECT_EQ(revoked.status(), gs::STATUS_OK);
  EXPECT_EQ(resolve("k").status(), gs::STATUS_NOT_FOUND);
  // Revoking removes the entry from the table, rather than keeping it with a mark.
  EXPECT_TRUE(server_->key_mappings().empty());
}

// The lease table as a global store keeps it, on an injected clock: grants, refusals,
// generations and fresh tokens, keepalives (matching, mismatched, refused by the test), lapses,
// release and routes.
TEST_F(ScriptedServerTest, KeepsShardHomeLeasesWithGenerationsAndTokens) {
  // The server reads the time on its own threads while the test moves it, hence the mutex.
  struct Clock {
    absl::Mutex mu;
    absl::Time now = absl::FromUnixSeconds(1'700'000'000);
  };
  // Shared ownership is needed because the server keeps the clock function and is destroyed with
  // the fixture, after the locals of this test body are gone.
  auto clock = std::make_shared<Clock>();
  auto advance = [clock](absl::Duration by) {
    absl::MutexLock lock(&clock->mu);
    clock->now += by;
  };
  start({.clock = [clock] {
    absl::MutexLock lock(&clock->mu);
    return clock->now;
  }});
  // Asks for a lease of 1000 ms; the expiry times checked below follow from this and the injected
  // clock.
  auto acquire = [&](uint64_t shard, const std::string& holder) {
    grpc::ClientContext context;
    gs::AcquireShardHomeLeaseRequest request;
    request.set_shard_id(shard);
    request.set_holder_daemon_id(holder);
    request.set_ttl_ms(1000);
    gs::AcquireShardHomeLeaseResponse response;
    EXPECT_TRUE(runtime_->AcquireShardHomeLease(&context, request, &response).ok());
    return response;
  };
  // Takes (shard, generation, token) items and returns the outcomes, which are matched to the
  // items by position.
  auto batch_keepalive = [&](std::vector<std::tuple<uint64_t, uint64_t, std::string>> items) {
    grpc::ClientContext context;
    gs::BatchKeepaliveShardHomeLeasesRequest request;
    request.set_ttl_ms(1000);
    for (const auto& [shard, generation, token] : items) {
      gs::ShardHomeLeaseKeepalive* item = request.add_leases();
      item->set_shard_id(shard);
      item->set_lease_generation(generation);
      item->set_lease_token(token);
    }
    gs::BatchKeepaliveShardHomeLeasesResponse response;
    EXPECT_TRUE(runtime_->BatchKeepaliveShardHomeLeases(&context, request, &response).ok());
    return response;
  };
  // The auto return type yields a copy of the lease, so the result outlives the local response it
  // is taken from.
  auto route = [&](uint64_t shard) {
    grpc::ClientContext context;
    gs::GetShardHomeLeaseRequest request;
    request.set_shard_id(shard);
    gs::GetShardHomeLeaseResponse response;
    EXPECT_TRUE(runtime_->GetShardHomeLease(&context, request, &response).ok());
    return response.lease();
  };

  const gs::AcquireShardHomeLeaseResponse first = acquire(3, "B");
  ASSERT_TRUE(first.acquired());
  const std::string token = first.lease().lease_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(first.lease().lease_generation(), 1u);
  EXPECT_EQ(first.lease().holder_daemon_id(), "B");
  // The clock starts at 1'700'000'000 s and the TTL is 1000 ms, so the lease ends one second
  // later.
  EXPECT_EQ(first.lease().expires_at().seconds(), 1'700'000'001);

  // Another daemon is refused and sees the lease without its token; the holder renews its own.
  const gs::AcquireShardHomeLeaseResponse other = acquire(3, "A");
  EXPECT_FALSE(other.acquired());
  EXPECT_EQ(other.lease().holder_daemon_id(), "B");
  EXPECT_EQ(other.lease().lease_generation(), 1u);
  EXPECT_TRUE(other.lease().lease_token().empty());
  advance(absl::Milliseconds(500));
  const gs::AcquireShardHomeLeaseResponse again = acquire(3, "B");
  EXPECT_TRUE(again.acquired());
  EXPECT_EQ(again.lease().lease_token(), token);
  EXPECT_EQ(again.lease().lease_generation(), 1u);
  // Renewed half a second after the start, the lease now ends at 1.5 s: the TTL counts from the
  // renewal, not from the old expiry.
  EXPECT_EQ(again.lease().expires_at().nanos(), 500'000'000);

  // Four items: a full match, a wrong generation, an unknown token, and the right token sent for
  // shard 4. The last gets the same message as an unknown token, since a token counts only for its
  // own shard. The bad items do not spoil the good one.
  gs::BatchKeepaliveShardHomeLeasesResponse kept =
      batch_keepalive({{3, 1, token}, {3, 2, token}, {3, 1, "bogus"}, {4, 1, token}});
  ASSERT_EQ(kept.outcomes_size(), 4);
  EXPECT_TRUE(kept.outcomes(0).ok());
  EXPECT_EQ(kept.outcomes(0).lease().lease_token(), token);
  EXPECT_EQ(kept.outcomes(1).message(), "lease generation mismatch");
  EXPECT_EQ(kept.outcomes(2).message(), "unknown or expired lease token");
  EXPECT_EQ(kept.outcomes(3).message(), "unknown or expired lease token");
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(kept.outcomes(i).ok()) << i;

  // A refusal the test asks for takes one keepalive; the lease lapses at its time.
  server_->refuse_shard_lease_keepalives(3);
  EXPECT_FALSE(batch_keepalive({{3, 1, token}}).outcomes(0).ok());
  EXPECT_TRUE(batch_keepalive({{3, 1, token}}).outcomes(0).ok());
  // The single keepalive names no shard, only a token, yet it uses up the refusal set for shard 3,
  // because the token leads to that shard.
  server_->refuse_shard_lease_keepalives(3);
  {
    grpc::ClientContext context;
    gs::KeepaliveShardHomeLeaseRequest request;
    request.set_lease_token(token);
    request.set_ttl_ms(1000);
    gs::KeepaliveShardHomeLeaseResponse response;
    EXPECT_EQ(runtime_->KeepaliveShardHomeLease(&context, request, &response).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  // The refusal has not ended the lease: B is still the holder until the expiry time.
  EXPECT_EQ(route(3).holder_daemon_id(), "B");
  // Moves the clock from 0.5 s to 1.5 s, exactly the expiry set by the last renewal. A lease is
  // thus already lapsed at its expiry time, not only after it.
  advance(absl::Milliseconds(1000));
  EXPECT_TRUE(route(3).holder_daemon_id().empty());
  // The empty route shows generation 0, but the table still remembers 1, as the next grant below
  // is 2.
  EXPECT_EQ(route(3).lease_generation(), 0u);
  EXPECT_FALSE(batch_keepalive({{3, 1, token}}).outcomes(0).ok());

  // A lapsed lease goes to its old holder or a new one under the next generation, a new token.
  const gs::AcquireShardHomeLeaseResponse back = acquire(3, "B");
  EXPECT_TRUE(back.acquired());
  EXPECT_EQ(back.lease().lease_generation(), 2u);
  EXPECT_NE(back.lease().lease_token(), token);
  // Ends the lease without moving the clock; B's new lease would otherwise have a full second left
  // and A would be refused.
  server_->lapse_shard_lease(3);
  const gs::AcquireShardHomeLeaseResponse taken = acquire(3, "A");
  EXPECT_TRUE(taken.acquired());
  EXPECT_EQ(taken.lease().lease_generation(), 3u);
  {
    grpc::ClientContext context;
    gs::KeepaliveShardHomeLeaseRequest request;
    request.set_lease_token(taken.lease().lease_token());
    request.set_ttl_ms(2000);
    gs::KeepaliveShardHomeLeaseResponse response;
    ASSERT_TRUE(runtime_->KeepaliveShardHomeLease(&context, request, &response).ok());
    EXPECT_EQ(response.lease().holder_daemon_id(), "A");
  }

  // Release frees the shard (a stale token releases nothing); the next grant is generation 4.
  auto release = [&](const std::string& lease_token) {
    grpc::ClientContext context;
    gs::ReleaseShardHomeLeaseRequest request;
    request.set_lease_token(lease_token);
    gs::ReleaseShardHomeLeaseResponse response;
    EXPECT_TRUE(runtime_->ReleaseShardHomeLease(&context, request, &response).ok());
    return response.released();
  };
  // This token belongs to generation 2, which A's grant has replaced, so releasing it must not
  // free the shard A holds.
  EXPECT_FALSE(release(back.lease().lease_token()));
  EXPECT_TRUE(release(taken.lease().lease_token()));
  EXPECT_TRUE(route(3).holder_daemon_id().empty());
  // The generation survives a release, so a holder from before can be told from the new one.
  EXPECT_EQ(acquire(3, "B").lease().lease_generation(), 4u);

  grpc::ClientContext context;
  gs::BatchGetShardHomeLeasesRequest request;
  request.add_shard_ids(3);
  // Shard 9 was never leased. It still gets an entry in the answer, in the order asked, with its
  // shard id and no holder.
  request.add_shard_ids(9);
  gs::BatchGetShardHomeLeasesResponse routes;
  ASSERT_TRUE(runtime_->BatchGetShardHomeLeases(&context, request, &routes).ok());
  ASSERT_EQ(routes.leases_size(), 2);
  EXPECT_EQ(routes.leases(0).holder_daemon_id(), "B");
  EXPECT_EQ(routes.leases(0).lease_generation(), 4u);
  EXPECT_EQ(routes.leases(1).shard_id(), 9u);
  EXPECT_TRUE(routes.leases(1).holder_daemon_id().empty());
  const auto leases = server_->shard_leases();
  // Only a grant creates a table entry: the keepalive for shard 4 and the route lookup for shard 9
  // left none behind.
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases.at(3).holder_daemon_id, "B");
}

}  // namespace
}  // namespace marrowgate::testing

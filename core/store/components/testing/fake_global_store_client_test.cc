#include "core/store/components/testing/fake_global_store_client.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::store::components::testing {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using common::memory::MemoryLocation;
using ::testing::ElementsAre;

absl::StatusOr<gs::WorkerHeartbeatResponse> beat(FakeGlobalStoreClient& client,
                                                 std::string_view worker_id) {
  return client.worker_heartbeat(worker_id, 0, true, 1, "", {}, 0, gs::CONNECTION_STATUS_CONNECTED,
                                 {}, "d1", 0);
}

TEST(FakeGlobalStoreClientTest, WorkersLiveFromRegistrationToUnregistration) {
  FakeGlobalStoreClient client;
  const auto registration =
      client.register_worker("n1", "10.0.0.5", 7000, 7001, 0, 0, false, "", "d1", 0);
  ASSERT_TRUE(registration.ok());
  EXPECT_TRUE(beat(client, registration->worker_id).ok());
  EXPECT_THAT(*client.list_active_worker_ids(false), ElementsAre("d1", registration->worker_id));
  ASSERT_TRUE(client.unregister_worker(registration->worker_id, true).ok());
  EXPECT_EQ(beat(client, registration->worker_id).status().code(), absl::StatusCode::kNotFound);

  client.fail_next(absl::UnavailableError("store down"));
  EXPECT_EQ(client.get_server_info().status(), absl::UnavailableError("store down"));
  EXPECT_EQ(*client.get_server_info(), "fake-cluster");  // the failure was used up
  EXPECT_THAT(
      client.calls(),
      ElementsAre("register_worker", "worker_heartbeat", "list_active_workers", "unregister_worker",
                  "worker_heartbeat", "get_server_info", "get_server_info"));
}

TEST(FakeGlobalStoreClientTest, TransportsNameARegisteredAvailableReplica) {
  FakeGlobalStoreClient client;
  const auto worker =
      client.register_worker("n1", "10.0.0.5", 7000, 7001, 0, 0, false, "", "d1", 0);
  const auto replica =
      client.register_replica("a1", worker->worker_id, {DeviceKey::Kind::kGpu, 2, ""},
                              MemoryLocation::kGpu, 64, 1, std::nullopt);
  ASSERT_TRUE(replica.ok());
  const auto transport =
      client.request_replica_transport("a1", "", "", 0, {}, 0, std::nullopt, "", "");
  ASSERT_TRUE(transport.ok()) << transport.status();
  EXPECT_EQ(transport->source.replica_id, *replica);
  EXPECT_EQ(transport->source.node_address, "10.0.0.5");
  EXPECT_EQ(transport->source.location_key, "n1/dev/gpu/2");
  EXPECT_TRUE(client
                  .complete_replica_transport(transport->transport_id,
                                              TransportCompletionOutcome::kSuccess, "")
                  .ok());

  EXPECT_TRUE(*client.mark_replica_unavailable("a1", *replica, std::nullopt, std::nullopt));
  EXPECT_EQ(client.request_replica_transport("a1", "", "", 0, {}, 0, std::nullopt, "", "")
                .status()
                .code(),
            absl::StatusCode::kNotFound);
  client.set_connected(false);
  EXPECT_EQ(client.wait_replica_drain(*replica, 0, std::nullopt).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST(FakeGlobalStoreClientTest, MemoryTierLeasesMoveThroughTheirStates) {
  FakeGlobalStoreClient client;
  MemoryTierLease wanted;
  wanted.node_id = "n1";
  wanted.artifact_id = "a1";
  wanted.chunk_ids = {0, 1};
  const auto granted = client.request_memory_tier_lease(wanted);
  ASSERT_TRUE(granted.ok());
  EXPECT_EQ(granted->state, MemoryTierLeaseState::kPending);
  MemoryTierLease revoking = wanted;
  revoking.lease_id = "service-1";
  revoking.state = MemoryTierLeaseState::kRevoking;
  client.add_memory_tier_lease(revoking);
  EXPECT_EQ(client.list_outstanding_leases("n1")->size(), 2u);

  MemoryTierLeaseAck ack{granted->lease_id, "n1", MemoryTierLeaseAckAction::kAcquired, "a1"};
  EXPECT_EQ(client.acknowledge_memory_tier_lease(ack)->state, MemoryTierLeaseState::kActive);
  ack.lease_id = "service-1";
  ack.action = MemoryTierLeaseAckAction::kReleased;
  ASSERT_TRUE(client.acknowledge_memory_tier_lease(ack).ok());
  const auto outstanding = client.list_outstanding_leases("n1");
  ASSERT_EQ(outstanding->size(), 1u);
  EXPECT_EQ((*outstanding)[0].lease_id, granted->lease_id);
  EXPECT_NE((*outstanding)[0].ack_epoch_ns, 0u);
  ack.artifact_id.clear();
  EXPECT_EQ(client.acknowledge_memory_tier_lease(ack).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client.revoke_memory_tier_lease("none").status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(client.memory_tier_acks().size(), 2u);
}

}  // namespace
}  // namespace marrowgate::store::components::testing

/*
 * Exercises the combined in-memory client through its public calls, one group of store records at
 * a time. Each test builds its own client, so ids, generations and the call record start afresh.
 * State carries over within a test: later expectations rely on earlier registrations, leases or
 * writes, so the order of statements matters. Tests about expiry and timestamps install a clock
 * that reads a local variable, and move time by changing that variable instead of sleeping.
 * Refusals are checked beside successes, often to show that a refused call left the stored record
 * as it was.
 */
#include "core/store/components/testing/fake_global_store_client.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"

namespace marrowgate::store::components::testing {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using common::memory::MemoryLocation;
using ::testing::ElementsAre;

// Sends a heartbeat whose fields are fixed except for the worker id, so that a differing status
// between two calls comes from whether the client knows that id. The status is handed back
// unchecked because one caller expects NOT_FOUND.
absl::StatusOr<gs::WorkerHeartbeatResponse> beat(FakeGlobalStoreClient& client,
                                                 std::string_view worker_id) {
  return client.worker_heartbeat({.worker_id = worker_id,
                                  .accepting_new_requests = true,
                                  .state_version = 1,
                                  .global_store_status = gs::CONNECTION_STATUS_CONNECTED,
                                  .daemon_id = "d1"},
                                 {});
}

// The five service fakes in one client share one connection, one record of calls, one pending
// failure and one id counter; a service fake used alone keeps its own.
TEST(FakeGlobalStoreClientTest, ServicesShareOneCoreInTheClientAndKeepTheirOwnAlone) {
  FakeGlobalStoreClient client;
  IKeyMappingClient& key_mappings = client;
  IAssemblyViewClient& views = client;
  // The failure is set on the whole client but met through the key mapping interface, which shows
  // that the pending failure belongs to the shared core. It serves one call only: the same upsert
  // succeeds when repeated.
  client.fail_next(absl::UnavailableError("store down"));
  EXPECT_EQ(key_mappings.upsert_key_mapping("k", "a1", absl::ZeroDuration()),
            absl::UnavailableError("store down"));
  ASSERT_TRUE(key_mappings.upsert_key_mapping("k", "a1", absl::ZeroDuration()).ok());
  const auto layout = client.put_layout_spec(layout::v1::LayoutSpec(), "", "{}");
  EXPECT_EQ(layout.status().code(), absl::StatusCode::kInvalidArgument);  // shared argument check
  // Set through the client and read through the view interface. From here on, list_views and
  // get_artifact_binding are refused with FAILED_PRECONDITION, although they belong to different
  // services.
  client.set_connected(false);
  EXPECT_FALSE(views.is_connected());
  EXPECT_EQ(views.list_views("a1").status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  EXPECT_EQ(client.get_artifact_binding("a1").status().code(),
            absl::StatusCode::kFailedPrecondition);
  // Calls are recorded whether or not they succeed: the list holds the upsert that met the pending
  // failure, the layout refused for its arguments and the two calls made while disconnected. The
  // is_connected query leaves no entry.
  EXPECT_THAT(client.calls(), ElementsAre("upsert_key_mapping", "upsert_key_mapping",
                                          "put_layout_spec", "list_views", "get_artifact_binding"));
  // No call sets the connection back before these two requests, yet both must be granted, since
  // their results are dereferenced without a check. None of the earlier calls took an id, so the
  // worker gets number 1 and the lease number 2.
  const auto worker = client.register_worker({.node_id = "n1", .daemon_id = "d1"});
  const auto lease = client.request_memory_tier_lease(MemoryTierLease{});
  EXPECT_EQ(worker->worker_id, "worker-1");
  EXPECT_EQ(lease->lease_id, "mt-lease-2");  // one counter across the services

  // A second fake with a core of its own: it is connected while the client above is not, does not
  // know key "k" although the client stored it, and records only its own call.
  FakeKeyMappingClient alone;
  EXPECT_TRUE(alone.is_connected());
  EXPECT_EQ(alone.resolve_key_mapping("k").status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(alone.calls(), ElementsAre("resolve_key_mapping"));
}

TEST(FakeGlobalStoreClientTest, WorkersLiveFromRegistrationToUnregistration) {
  FakeGlobalStoreClient client;
  const auto registration = client.register_worker({.node_id = "n1",
                                                    .node_address = "10.0.0.5",
                                                    .grpc_port = 7000,
                                                    .p2p_port = 7001,
                                                    .daemon_id = "d1"});
  ASSERT_TRUE(registration.ok());
  EXPECT_TRUE(beat(client, registration->worker_id).ok());
  // One registered worker yields two entries, its daemon id and then its worker id. The call
  // appears in the record below as list_active_workers, not under its own name.
  EXPECT_THAT(*client.list_active_worker_ids(false), ElementsAre("d1", registration->worker_id));
  // Unregistering forgets the id, so the heartbeat that was accepted above now gets NOT_FOUND.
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
  const auto worker = client.register_worker({.node_id = "n1",
                                              .node_address = "10.0.0.5",
                                              .grpc_port = 7000,
                                              .p2p_port = 7001,
                                              .daemon_id = "d1"});
  // The registration names the worker only by id. The address and node id that the transport
  // reports further down therefore come from the worker's record: node "n1" with GPU 2 gives the
  // location key "n1/dev/gpu/2".
  const auto replica =
      client.register_replica("a1", worker->worker_id, {DeviceKey::Kind::kGpu, 2, ""},
                              MemoryLocation::kGpu, 64, 1, std::nullopt);
  ASSERT_TRUE(replica.ok());
  const auto transport = client.request_replica_transport({.artifact_id = "a1"});
  ASSERT_TRUE(transport.ok()) << transport.status();
  EXPECT_EQ(transport->source.replica_id, *replica);
  EXPECT_EQ(transport->source.node_address, "10.0.0.5");
  EXPECT_EQ(transport->source.location_key, "n1/dev/gpu/2");
  EXPECT_TRUE(client
                  .complete_replica_transport(transport->transport_id,
                                              TransportCompletionOutcome::kSuccess, "")
                  .ok());

  // This is the only replica of "a1", so marking it unavailable leaves no source to choose and the
  // next request ends in NOT_FOUND, though the replica was never unregistered.
  EXPECT_TRUE(*client.mark_replica_unavailable("a1", *replica, std::nullopt, std::nullopt));
  EXPECT_EQ(client.request_replica_transport({.artifact_id = "a1"}).status().code(),
            absl::StatusCode::kNotFound);
  // Disconnecting comes last because it would turn the NOT_FOUND expected above into a connection
  // failure.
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
  // Copies the wanted lease so that node and artifact match, then places it directly under a
  // chosen id and state, without a request. The listing for "n1" counts both the pending lease and
  // the revoking one.
  MemoryTierLease revoking = wanted;
  revoking.lease_id = "service-1";
  revoking.state = MemoryTierLeaseState::kRevoking;
  client.add_memory_tier_lease(revoking);
  EXPECT_EQ(client.list_outstanding_leases("n1")->size(), 2u);

  // The acknowledgement is reused for the whole test with single fields changed. Acquired moves
  // the pending lease to active; released, sent for "service-1", takes the revoking lease off the
  // outstanding list.
  MemoryTierLeaseAck ack{granted->lease_id, "n1", MemoryTierLeaseAckAction::kAcquired, "a1"};
  EXPECT_EQ(client.acknowledge_memory_tier_lease(ack)->state, MemoryTierLeaseState::kActive);
  ack.lease_id = "service-1";
  ack.action = MemoryTierLeaseAckAction::kReleased;
  ASSERT_TRUE(client.acknowledge_memory_tier_lease(ack).ok());
  const auto outstanding = client.list_outstanding_leases("n1");
  ASSERT_EQ(outstanding->size(), 1u);
  EXPECT_EQ((*outstanding)[0].lease_id, granted->lease_id);
  // The remaining lease was stamped when its acquisition was acknowledged, so the epoch is no
  // longer zero.
  EXPECT_NE((*outstanding)[0].ack_epoch_ns, 0u);
  ack.artifact_id.clear();
  EXPECT_EQ(client.acknowledge_memory_tier_lease(ack).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client.revoke_memory_tier_lease("none").status().code(), absl::StatusCode::kNotFound);
  // Three acknowledgements were sent, but the one without an artifact id was refused before being
  // recorded, which leaves two.
  EXPECT_EQ(client.memory_tier_acks().size(), 2u);
}

TEST(FakeGlobalStoreClientTest, KeyMappingsSwapUnderCompareAndSwap) {
  FakeGlobalStoreClient client;
  EXPECT_EQ(client.resolve_key_mapping("k").status(), absl::NotFoundError("key not found"));
  ASSERT_TRUE(client.upsert_key_mapping("k", "a1", absl::ZeroDuration()).ok());
  EXPECT_EQ(client.resolve_key_mapping("k")->generation, 1u);
  // The arguments are the key, the new artifact, the expected artifact and the expected
  // generation. A mismatch is a normal answer, not an error status: "a9" is expected but "a1" is
  // stored, so the result is false with the current "a1" at generation 1.
  EXPECT_EQ(*client.swap_key_mapping("k", "a2", "a9", std::nullopt),
            (KeyMappingSwapResult{false, "a1", 1}));
  // Both expectations hold, artifact "a1" and generation 1, so the swap takes place and raises the
  // generation to 2.
  EXPECT_EQ(*client.swap_key_mapping("k", "a2", "a1", 1), (KeyMappingSwapResult{true, "a2", 2}));
  EXPECT_FALSE(client.swap_key_mapping("absent", "a3", std::nullopt, 4)->ok);
  EXPECT_TRUE(client.revoke_key_mapping("k").ok());
  EXPECT_EQ(client.revoke_key_mapping("k"), absl::NotFoundError("key not found"));
}

TEST(FakeGlobalStoreClientTest, CarriersRecordTheirRequestsAndAnswerAsSet) {
  FakeGlobalStoreClient client;
  gs::GetGroupRealizationRequest request;
  request.set_transaction_id("tx-1");
  // With no reply set, the call still succeeds and answers STATUS_OK.
  const auto plain = client.get_group_realization(request, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status(), gs::STATUS_OK);
  gs::GetGroupRealizationResponse published;
  published.set_status(gs::STATUS_OK);
  published.set_state(gs::GROUP_REALIZATION_STATE_PUBLISHED);
  client.set_reply("get_group_realization", published);
  EXPECT_EQ(client.get_group_realization(request, {})->state(),
            gs::GROUP_REALIZATION_STATE_PUBLISHED);
  // Requests are kept under the operation's name and read back as the type given here. Both calls
  // are found, the one before set_reply and the one after it.
  const auto requests = client.requests<gs::GetGroupRealizationRequest>("get_group_realization");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].transaction_id(), "tx-1");
  // Setting the reply reports nothing; the mismatch shows only when the operation is called, as an
  // INTERNAL status.
  client.set_reply("find_progressive_source", published);  // the wrong type is refused
  EXPECT_EQ(client.find_progressive_source({}, {}).status().code(), absl::StatusCode::kInternal);
  client.set_connected(false);
  EXPECT_EQ(client.report_progressive_coverage({}, {}).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
}

TEST(FakeGlobalStoreClientTest, CatalogTablesHoldMetadataViewsAndDiskLocations) {
  FakeGlobalStoreClient client;
  absl::Time now = absl::FromUnixSeconds(100);
  // The lambda captures the local by reference, so each later change of now is seen by the client
  // at once. The variable must outlive the client's use of the clock.
  client.set_clock([&] { return now; });
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id("mi2:x");
  EXPECT_EQ(client.upsert_artifact_metadata(descriptor, "").code(),
            absl::StatusCode::kInvalidArgument);
  ASSERT_TRUE(client.upsert_artifact_metadata(descriptor, "{}").ok());
  EXPECT_EQ(*client.get_artifact_index_by_id("mi2:x"), "{}");
  EXPECT_EQ(client.get_artifact_descriptor("mi2:y").status(),
            absl::NotFoundError("Artifact not found: mi2:y"));

  ArtifactViewStateUpdate update;
  update.artifact_id = "mi2:x";
  update.view_id = "v1";
  update.view_spec_json = "{}";
  update.view_size_bytes = 8;
  update.mark_verified = true;
  ASSERT_TRUE(client.update_artifact_view_state(update).ok());
  EXPECT_EQ(*client.get_view_metadata("mi2:x", "v1"), (ViewMetadataRecord{"{}", 8, std::nullopt}));
  // The verification time is taken from the client's clock when mark_verified is set, here 100
  // seconds.
  EXPECT_EQ(client.views("mi2:x")[0].verified_at, now);
  update.view_id.clear();
  EXPECT_EQ(client.update_artifact_view_state(update).code(), absl::StatusCode::kInvalidArgument);

  ASSERT_TRUE(
      client
          .upsert_artifact_disk_location("mi2:x", "c1", "p", gs::DISK_LOCATION_KIND_MANAGED, false)
          .ok());
  // The second upsert names the same location with its last argument true, which marks the entry
  // deleted instead of removing it. The entry keeps its creation time of 100, gains a deletion
  // time of 105, and is listed only when deleted entries are asked for.
  now += absl::Seconds(5);
  ASSERT_TRUE(
      client.upsert_artifact_disk_location("mi2:x", "c1", "p", gs::DISK_LOCATION_KIND_MANAGED, true)
          .ok());
  EXPECT_TRUE(client.list_artifact_disk_locations("mi2:x", false)->empty());
  const auto all = client.list_artifact_disk_locations("mi2:x", true);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].created_at, absl::FromUnixSeconds(100));
  EXPECT_EQ((*all)[0].deleted_at, absl::FromUnixSeconds(105));

  const auto plan =
      client.plan_placement("mi2:x", gs::PLACEMENT_POLICY_REPLICATED, {{"s0"}, {"s1"}}, "n0");
  ASSERT_EQ(plan->placements.size(), 2u);
  // The last argument of the plan, "n0", becomes the target node, for the second shard group as
  // well.
  EXPECT_EQ(plan->placements[1].targets[0].node_id, "n0");
  ASSERT_TRUE(client.report_persistence_status({"t1", "mi2:x", plan->plan_id}).ok());
  EXPECT_EQ(client.persistence_reports()[0].plan_id, plan->plan_id);
}

TEST(FakeGlobalStoreClientTest, ShardHomeLeasesHaveOneLiveHolder) {
  FakeGlobalStoreClient client;
  absl::Time now = absl::FromUnixSeconds(100);
  client.set_clock([&] { return now; });
  const auto first = client.acquire_shard_home_lease(7, "d1", 1000, {});
  ASSERT_TRUE(first->acquired);
  // The refused caller learns who holds the shard but gets a blank token, so it can't renew or
  // release the lease of "d1".
  const auto other = client.acquire_shard_home_lease(7, "d2", 1000, {});
  EXPECT_FALSE(other->acquired);
  EXPECT_EQ(other->lease.holder_daemon_id, "d1");
  EXPECT_EQ(other->lease.lease_token, "");
  // Each item gets its own outcome, so a stale token fails alone without failing the batch. The
  // valid one is renewed for 5000 ms from second 100, which moves its end to 105.
  const auto outcomes = client.batch_keepalive_shard_home_leases(
      {{7, 1, first->lease.lease_token}, {7, 1, "stale"}}, 5000, {});
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_TRUE((*outcomes)[0].ok);
  EXPECT_FALSE((*outcomes)[1].ok);
  // Second 106 is past the renewed end of 105, so "d2" can take the shard, and the change of
  // holder raises the generation from 1 to 2.
  now += absl::Seconds(6);  // the renewed lease runs out
  const auto taken = client.acquire_shard_home_lease(7, "d2", 1000, {});
  ASSERT_TRUE(taken->acquired);
  EXPECT_EQ(taken->lease.lease_generation, 2u);
  EXPECT_EQ(client.get_shard_home_lease(7, {})->holder_daemon_id, "d2");
  // A shard without a lease is left out of the batch answer instead of producing an error or an
  // empty record.
  EXPECT_TRUE(client.batch_get_shard_home_leases({3}, {})->empty());
  // The first holder's token went stale at the takeover. Releasing it answers false and leaves the
  // lease of "d2" in place, as the next release shows.
  EXPECT_FALSE(*client.release_shard_home_lease(first->lease.lease_token, {}));
  EXPECT_TRUE(*client.release_shard_home_lease(taken->lease.lease_token, {}));
}

TEST(FakeGlobalStoreClientTest, AssemblyRecordsKeepVersionsTimesAndFences) {
  FakeGlobalStoreClient client;
  absl::Time now = absl::FromUnixSeconds(100);
  client.set_clock([&] { return now; });
  // The last argument is the version the caller believes is stored. Zero fits a binding not yet
  // written and gives version 1; a second write that still says zero is refused and "l1" stays.
  EXPECT_EQ(client.update_assembly_layout_binding("as1", "l1", 0)->binding_version(), 1u);
  EXPECT_EQ(
      client.update_assembly_layout_binding("as1", "l2", 0).status(),
      absl::FailedPreconditionError("UpdateAssemblyLayoutBinding failed: status=STATUS_ERROR"));
  EXPECT_EQ(client.get_assembly_layout_binding("as1")->layout_id(), "l1");

  ASSERT_TRUE(client.upsert_assembly_attempt({"at1", "ws1", "l1"}).ok());
  now += absl::Seconds(1);
  // The same attempt id replaces the layout but keeps the creation time, so only the update time
  // moves to 101. The lookup by workspace then finds the new layout.
  const auto again = client.upsert_assembly_attempt({"at1", "ws1", "l2"});
  EXPECT_EQ(again->created_at, absl::FromUnixSeconds(100));
  EXPECT_EQ(again->updated_at, absl::FromUnixSeconds(101));
  EXPECT_EQ(client.get_assembly_attempt_by_workspace("ws1")->layout_id, "l2");
  EXPECT_EQ(client.get_assembly_readiness_cut("at1").status(),
            absl::NotFoundError("assembly readiness cut not found for at1"));

  AssemblySlotOccupancyRecord occupancy{"at1", "s1"};
  occupancy.lease_id = "lease-1";
  occupancy.lease_generation = 2;
  occupancy.state = "accepted";
  EXPECT_EQ(client.upsert_assembly_slot_occupancy(occupancy).status().code(),
            absl::StatusCode::kInvalidArgument);  // accepted without an expiry
  occupancy.lease_expires_at = now + absl::Seconds(30);
  ASSERT_TRUE(client.upsert_assembly_slot_occupancy(occupancy).ok());
  // The update is fenced by the lease: "lease-9" does not match the stored "lease-1", so the state
  // stays accepted. The next call names the right lease, its generation 2 and the accepted state
  // as the required current one, and goes through.
  EXPECT_EQ(client
                .update_assembly_slot_occupancy_state("at1", "s1", "released", "lease-9", {}, {},
                                                      {"accepted"})
                .status()
                .code(),
            absl::StatusCode::kInternal);
  EXPECT_EQ(client
                .update_assembly_slot_occupancy_state("at1", "s1", "released", "lease-1", 2, {},
                                                      {"accepted"})
                ->state,
            "released");
  EXPECT_TRUE(client.list_assembly_slot_occupancies("at1", {}, {}, {}, {"accepted"})->empty());
  // With an empty list of states the released record is found again; releasing a slot changes its
  // state and does not delete it.
  EXPECT_EQ(client.list_assembly_slot_occupancies("at1", "", {}, {}, {})->size(), 1u);
}

TEST(FakeGlobalStoreClientTest, LayoutsOperationsAndBindings) {
  FakeGlobalStoreClient client;
  absl::Time now = absl::FromUnixSeconds(100);
  client.set_clock([&] { return now; });
  layout::v1::LayoutSpec spec;
  spec.set_index_multihash("bidx");
  const auto id = client.put_layout_spec(spec, "", "");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*client.put_layout_spec(spec, "", ""), *id);  // an equal spec keeps its id
  EXPECT_EQ(client.attach_layout_to_artifact("M1", "nope").code(), absl::StatusCode::kNotFound);
  ASSERT_TRUE(client.attach_layout_to_artifact("M1", *id).ok());
  // Attaching the same layout again succeeds but adds no second entry to the artifact's list.
  ASSERT_TRUE(client.attach_layout_to_artifact("M1", *id).ok());
  EXPECT_THAT(*client.list_artifact_layouts("M1"), ElementsAre(*id));
  EXPECT_EQ(client.get_layout_spec(*id)->layout().index_multihash(), "bidx");

  operation::v1::AcquireOperationLeaseRequest acquire;
  acquire.set_operation_id("op1");
  acquire.set_owner_id("d1");
  acquire.set_ttl_ms(1000);
  const auto held = client.acquire_operation_lease(acquire);
  ASSERT_TRUE(held->acquired());
  // The request is reused with only the owner changed, and it is used once more after the expiry,
  // so "d2" is also the one who takes over then.
  acquire.set_owner_id("d2");
  const auto refused = client.acquire_operation_lease(acquire);
  EXPECT_FALSE(refused->acquired());
  EXPECT_EQ(refused->lease().lease_token(), "");
  operation::v1::UpdateOperationRequest update;
  update.set_operation_id("op1");
  // Updates prove their right by the lease generation, not by the token or the owner.
  update.set_lease_generation(held->lease().lease_generation());
  update.mutable_status()->set_state(operation::v1::OPERATION_STATE_RUNNING);
  ASSERT_TRUE(client.update_operation(update).ok());
  operation::v1::GetOperationRequest get;
  get.set_operation_id("op1");
  EXPECT_EQ(client.get_operation(get)->status().state(), operation::v1::OPERATION_STATE_RUNNING);
  // The lease was taken at 100 for 1000 ms, so at 102 it has ended. The update is refused although
  // its generation is still the latest and nobody else has taken the operation yet.
  now += absl::Seconds(2);  // the lease runs out
  EXPECT_EQ(client.update_operation(update).code(), absl::StatusCode::kFailedPrecondition);
  const auto taken = client.acquire_operation_lease(acquire);
  ASSERT_TRUE(taken->acquired());
  EXPECT_EQ(taken->lease().lease_generation(), held->lease().lease_generation() + 1);
  // While the new lease lives, an update carrying the old generation is still refused; the
  // current generation is taken.
  EXPECT_EQ(client.update_operation(update).code(), absl::StatusCode::kFailedPrecondition);
  update.set_lease_generation(taken->lease().lease_generation());
  update.mutable_status()->set_state(operation::v1::OPERATION_STATE_SUCCESS);
  ASSERT_TRUE(client.update_operation(update).ok());
  EXPECT_EQ(client.get_operation(get)->status().state(), operation::v1::OPERATION_STATE_SUCCESS);
  operation::v1::ReleaseOperationLeaseRequest release;
  // The first holder's token no longer matches after the takeover, which yields a false answer
  // rather than an error; the current token then releases the lease.
  release.set_lease_token(held->lease().lease_token());
  EXPECT_FALSE(client.release_operation_lease(release)->released());
  release.set_lease_token(taken->lease().lease_token());
  EXPECT_TRUE(client.release_operation_lease(release)->released());

  const auto first = client.upsert_artifact_binding({"cgid:a", "mi2:1"});
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->binding.created_at, now);
  // The first binding wins: a second target for "cgid:a" is not stored, and the answer carries the
  // existing "mi2:1" with created set to false.
  const auto second = client.upsert_artifact_binding({"cgid:a", "mi2:2"});
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->binding.to_artifact_id, "mi2:1");
  EXPECT_EQ(client.get_artifact_binding("cgid:b").status(),
            absl::NotFoundError("artifact binding not found for cgid:b"));
}

}  // namespace
}  // namespace marrowgate::store::components::testing

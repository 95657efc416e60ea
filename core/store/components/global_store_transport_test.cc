// Replica and view transports, artifact information, chunk locations and states, and worker
// state reconciliation.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_support.h"
#include "core/store/components/testing/scripted_store_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/deadline_check.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace gs = ::marrowgate::global_store::v1;
namespace cv1 = ::marrowgate::common::v1;
using common::memory::MemoryLocation;
using ::marrowgate::testing::deadline_within;
using ::marrowgate::testing::RecordedCall;
using ::marrowgate::testing::ScriptedAnswer;
using ::marrowgate::testing::ScriptedServer;
using ::testing::ElementsAre;

// The requesting device of the transport calls below; it has to show up in the request as a GPU
// with index 1.
const DeviceKey kGpu1{DeviceKey::Kind::kGpu, 1, ""};

// Gives the transport tests one fixed artifact, source and device, so that each test varies only
// the view, the wait limit or the request id. A test scripts the answer first, then makes the
// call, then reads the recorded request back.
class TransportCallsTest : public testing::ScriptedStoreTest {
 protected:
  // The call itself succeeds at the gRPC level. A refusal by the store travels in the status field
  // of the response.
  void answer_transport(gs::RequestReplicaTransportResponse response) {
    server_->script("RequestReplicaTransport", ScriptedAnswer::ok(response));
  }

  // Names no requesting worker, so the request's requester_worker_id must stay empty; view() below
  // sets one for contrast.
  absl::StatusOr<ReplicaTransportAssignment> canonical(uint32_t timeout_ms = 0,
                                                       std::string_view request_id = "") {
    return client_->request_replica_transport({.artifact_id = "a1",
                                               .source_node_id = "node-1",
                                               .source_address = "10.0.0.5",
                                               .source_port = 7001,
                                               .device = kGpu1,
                                               .timeout_ms = timeout_ms,
                                               .request_id = request_id});
  }
  // Sets neither a wait limit nor a request id, so the client has to make the id and the error
  // texts show timeout_ms=0.
  absl::StatusOr<ReplicaTransportAssignment> view(std::string_view view_id) {
    return client_->request_view_transport(view_id, {.artifact_id = "a1",
                                                     .source_node_id = "node-1",
                                                     .source_address = "10.0.0.5",
                                                     .source_port = 7001,
                                                     .device = kGpu1,
                                                     .requester_worker_id = "w1"});
  }

  // The returned reference points into transports_, which each call replaces. Copy the request if
  // it is needed after the next sent(). An index beyond the recorded calls throws through at().
  const gs::RequestReplicaTransportRequest& sent(size_t index) {
    transports_ = server_->calls("RequestReplicaTransport");
    return transports_.at(index).request_as<gs::RequestReplicaTransportRequest>();
  }

  std::vector<RecordedCall> transports_;
};

// A grant that leaves the route kind and the view metadata unset, so the client has to infer both
// from the source. With a view id the source counts as holding that view; without one it is
// canonical.
gs::RequestReplicaTransportResponse granted(std::string view_id = "") {
  gs::RequestReplicaTransportResponse response;
  response.set_status(gs::STATUS_OK);
  response.set_transport_id("t-1");
  response.set_source_grpc_port(9100);
  cv1::MemoryInfo* source = response.mutable_remote_memory_info();
  source->set_node_id("peer");
  source->set_memory_size(2048);
  source->set_memory_type(cv1::MEMORY_TYPE_GPU);
  source->set_device_id(2);
  if (!view_id.empty()) {
    source->mutable_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
    source->mutable_byte_space()->set_id(std::move(view_id));
  }
  return response;
}

// Makes four requests: 0, 2 and 3 get an id from the client, 1 brings its own, and 3 is the view
// request. The indices passed to sent() follow this order.
TEST_F(TransportCallsTest, RequestsCarryAStableShapeAndMadeRequestIds) {
  answer_transport(granted());
  // The two clock readings bracket the call, so the deadline check can allow for the time the call
  // itself took.
  const absl::Time before = absl::Now();
  const auto assignment = canonical(2500);
  const absl::Time after = absl::Now();
  ASSERT_TRUE(assignment.ok()) << assignment.status();
  EXPECT_EQ(assignment->transport_id, "t-1");
  // The port comes from source_grpc_port of the response, not from the memory info, whose
  // conversion leaves it at 0.
  EXPECT_EQ(assignment->source.grpc_port, 9100u);
  EXPECT_EQ(assignment->source.location_key, "peer/dev/gpu/2");
  EXPECT_EQ(assignment->route_kind, gs::TRANSPORT_ROUTE_KIND_CANONICAL);
  EXPECT_FALSE(assignment->view.has_value());
  // Copied, not bound by reference, because later sent() calls replace the vector it lives in.
  const gs::RequestReplicaTransportRequest first = sent(0);
  // 2500 ms has to arrive split as 2 s and 500,000,000 ns.
  EXPECT_EQ(first.wait_timeout_dur().seconds(), 2);
  EXPECT_EQ(first.wait_timeout_dur().nanos(), 500000000);
  EXPECT_EQ(first.requested_byte_space().kind(), cv1::BYTE_SPACE_KIND_CANONICAL);
  EXPECT_EQ(first.local_memory_info().memory_type(), cv1::MEMORY_TYPE_GPU);
  EXPECT_EQ(first.local_memory_info().device_id(), 1u);
  EXPECT_EQ(first.local_memory_info().memory_size(), 0u);
  EXPECT_FALSE(first.has_scheduling_group());
  EXPECT_EQ(first.requester_worker_id(), "");
  // The wait limit plus one second.
  EXPECT_TRUE(deadline_within(transports_[0].deadline, absl::Milliseconds(3500), before, after));

  answer_transport(granted());
  ASSERT_TRUE(canonical(0, "given-id").ok());
  EXPECT_EQ(sent(1).request_id(), "given-id");
  // A limit of zero is still sent as a present duration. The seconds alone could not show this,
  // since an absent field also reads as 0.
  EXPECT_TRUE(sent(1).has_wait_timeout_dur());
  EXPECT_EQ(sent(1).wait_timeout_dur().seconds(), 0);

  answer_transport(granted());
  ASSERT_TRUE(canonical().ok());
  answer_transport(granted("v1"));
  ASSERT_TRUE(view("v1").ok());
  // Made ids: kind, wall-clock nanoseconds, and a sequence that a given id does not consume.
  std::vector<uint64_t> sequence;
  // Request 1 is skipped because "given-id" has none of the four parts.
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
    const std::vector<std::string> parts = absl::StrSplit(sent(i).request_id(), ':');
    ASSERT_EQ(parts.size(), 4u) << sent(i).request_id();
    EXPECT_EQ(parts[0], "transport");
    EXPECT_EQ(parts[1], i == 3 ? "view" : "canonical");
    uint64_t number = 0;
    ASSERT_TRUE(absl::SimpleAtoi(parts[3], &number));
    sequence.push_back(number);
  }
  // The counter belongs to the process and other tests may have advanced it, so the numbers are
  // compared with the first one and not with 1. Index 1 of `sequence` is request 2: had the given
  // id used up a number, the difference would be 2. The view request continues the same count, as
  // the kinds do not have counters of their own.
  EXPECT_EQ(sequence[1], sequence[0] + 1);
  EXPECT_EQ(sequence[2], sequence[0] + 2);
  EXPECT_EQ(sent(3).requested_byte_space().kind(), cv1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(sent(3).requested_byte_space().id(), "v1");
  // Only the requested byte space names the view; the requester's own memory is still described as
  // canonical.
  EXPECT_EQ(sent(3).local_memory_info().byte_space().kind(), cv1::BYTE_SPACE_KIND_CANONICAL);
  EXPECT_EQ(sent(3).requester_worker_id(), "w1");

  // An empty view id is refused before anything is sent, which the unchanged count of four calls
  // confirms.
  EXPECT_EQ(view("").status(),
            absl::InvalidArgumentError("view_id must be non-empty for view transport"));
  EXPECT_EQ(server_->calls("RequestReplicaTransport").size(), 4u);
}

// Callers may match on these texts, so they are compared whole. Not-found and timed-out replies
// get a status code of their own, while the other two become INTERNAL with the status name and
// number. The value 9 lies outside the enumeration and has to appear as "<unknown>" with its
// number kept.
TEST_F(TransportCallsTest, RefusedTransportsMapToFixedTexts) {
  struct Case {
    int status;
    bool view;
    absl::Status want;
  };
  const Case cases[] = {
      {gs::STATUS_NOT_FOUND, false, absl::NotFoundError("No available replicas for replica: a1")},
      {gs::STATUS_NOT_FOUND, true,
       absl::NotFoundError("No available replicas for view transport: a1 view_id=v1")},
      {gs::STATUS_TIMED_OUT, false,
       absl::DeadlineExceededError("RequestReplicaTransport timed out while waiting for source "
                                   "assignment: artifact=a1 source=node-1 timeout_ms=0")},
      {gs::STATUS_TIMED_OUT, true,
       absl::DeadlineExceededError("RequestReplicaTransport(view) timed out while waiting for "
                                   "source assignment: artifact=a1 view_id=v1 source=node-1 "
                                   "timeout_ms=0")},
      {gs::STATUS_ERROR, false,
       absl::InternalError("RequestReplicaTransport failed: STATUS_ERROR (5)")},
      {9, true, absl::InternalError("RequestReplicaTransport(view) failed: <unknown> (9)")},
  };
  for (const Case& c : cases) {
    // The cases have no name, so the expected message identifies the failing one.
    SCOPED_TRACE(c.want.message());
    gs::RequestReplicaTransportResponse response;
    response.set_status(static_cast<gs::Status>(c.status));
    answer_transport(response);
    EXPECT_EQ((c.view ? view("v1") : canonical()).status(), c.want);
  }
}

// Checks the order of precedence: what the reply states comes first, and the source decides only
// where the reply is silent, and then only for the view that was asked for.
TEST(TransportResolutionTest, RouteAndViewFollowTheReplyThenTheSource) {
  RemoteMemoryInfo view_source;
  view_source.view_id = "v1";
  // Differs from the size of 5 put into the metadata below, so the result shows which side it was
  // taken from.
  view_source.memory_size = 77;
  const RemoteMemoryInfo canonical_source;
  EXPECT_EQ(resolve_transport_route_kind(0, canonical_source, std::nullopt),
            gs::TRANSPORT_ROUTE_KIND_CANONICAL);
  EXPECT_EQ(resolve_transport_route_kind(0, view_source, "v1"),
            gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW);
  // The source does hold a view, but not the requested one, so it cannot count as resident.
  EXPECT_EQ(resolve_transport_route_kind(0, view_source, "v2"), gs::TRANSPORT_ROUTE_KIND_CANONICAL);
  // Source and request agree on "v1", which alone would give RESIDENT_VIEW; the kind stated in the
  // reply overrides that.
  EXPECT_EQ(resolve_transport_route_kind(3, view_source, "v1"),
            gs::TRANSPORT_ROUTE_KIND_DERIVED_VIEW_FROM_CANONICAL);
  // A kind outside the enumeration is passed on with its number and not folded into a known one.
  EXPECT_EQ(static_cast<int>(resolve_transport_route_kind(42, canonical_source, std::nullopt)), 42);

  gs::RequestReplicaTransportResponse reply;
  // The source holds a view, but none was requested and the reply names none.
  EXPECT_FALSE(resolve_view_transport_info(reply, view_source, std::nullopt).has_value());
  // Metadata without a view id counts as absent: the source decides, with its size.
  reply.mutable_view_transport_metadata()->set_view_size_bytes(5);
  const auto from_source = resolve_view_transport_info(reply, view_source, "v1");
  ASSERT_TRUE(from_source.has_value());
  EXPECT_EQ(from_source->view_size_bytes, 77u);
  EXPECT_FALSE(from_source->view_data_hash.has_value());
  // Once the id is set, the same metadata counts and its size of 5, written earlier, replaces the
  // source's 77. The hash is set to an empty string, so it is present on the wire and still has to
  // be reported as absent.
  reply.mutable_view_transport_metadata()->set_view_id("v3");
  reply.mutable_view_transport_metadata()->set_view_data_hash("");
  // Neither the source nor the request names a view here, so the metadata alone has to be enough.
  const auto from_reply = resolve_view_transport_info(reply, canonical_source, std::nullopt);
  ASSERT_TRUE(from_reply.has_value());
  EXPECT_EQ(from_reply->view_id, "v3");
  EXPECT_EQ(from_reply->view_size_bytes, 5u);
  EXPECT_FALSE(from_reply->view_data_hash.has_value());
}

// The device id is 4 in all rows, so the CPU and disk keys ending in 0 show that the index is
// dropped for them. An unspecified memory type is treated as disk.
TEST(TransportResolutionTest, RemoteMemoryInfoConversion) {
  struct Case {
    cv1::MemoryType type;
    MemoryLocation want;
    const char* key;
  };
  for (const Case& c :
       std::vector<Case>{{cv1::MEMORY_TYPE_GPU, MemoryLocation::kGpu, "n/dev/gpu/4"},
                         {cv1::MEMORY_TYPE_RAM, MemoryLocation::kCpu, "n/dev/cpu/0"},
                         {cv1::MEMORY_TYPE_DISK, MemoryLocation::kDisk, "n/dev/cpu/0"},
                         {cv1::MEMORY_TYPE_UNSPECIFIED, MemoryLocation::kDisk, "n/dev/cpu/0"}}) {
    cv1::MemoryInfo info;
    info.set_node_id("n");
    info.set_memory_type(c.type);
    info.set_device_id(4);
    const RemoteMemoryInfo out = remote_memory_info_from_proto(info);
    EXPECT_EQ(out.memory_location, c.want) << c.key;
    EXPECT_EQ(out.location_key, c.key);
  }
  // Sets no node id and no memory type, and gives the byte space a kind but no id, to check that
  // the partly filled message still converts.
  cv1::MemoryInfo full;
  full.set_replica_id("r1");
  full.mutable_transport()->add_remote_memory_keys("k");
  full.mutable_transport()->add_buffer_sizes(9);
  full.mutable_transport()->set_verification_json("{}");
  full.mutable_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
  const RemoteMemoryInfo out = remote_memory_info_from_proto(full);
  EXPECT_EQ(out.location_key, "");  // no node id
  EXPECT_THAT(out.remote_memory_keys, ElementsAre("k"));
  EXPECT_THAT(out.buffer_sizes, ElementsAre(9));
  EXPECT_EQ(out.verification_json, "{}");
  EXPECT_FALSE(out.view_id.has_value());  // a view byte space without an id
  EXPECT_EQ(out.grpc_port, 0u);
  // The edge cases of the key function itself: an empty base wins over a GPU location, and a
  // negative index becomes 0.
  EXPECT_EQ(device_scoped_key("", MemoryLocation::kGpu, 3), "");
  EXPECT_EQ(device_scoped_key("b", MemoryLocation::kGpu, -1), "b/dev/gpu/0");
}

// An outcome has to be chosen by the caller. Leaving it unspecified fails in the client, and the
// empty call list shows that nothing reached the store.
TEST_F(TransportCallsTest, CompletionNeedsAnOutcomeAndReportsRefusalsByNumber) {
  EXPECT_EQ(
      client_->complete_replica_transport("t-1", TransportCompletionOutcome::kUnspecified, ""),
      absl::InvalidArgumentError(
          "complete_replica_transport requires explicit completion outcome"));
  EXPECT_TRUE(server_->calls("CompleteReplicaTransport").empty());
  gs::CompleteReplicaTransportResponse response;
  response.set_status(gs::STATUS_OK);
  server_->script("CompleteReplicaTransport", ScriptedAnswer::ok(response));
  EXPECT_TRUE(
      client_->complete_replica_transport("t-1", TransportCompletionOutcome::kCancelled, "").ok());
  // A refused completion is INTERNAL with the bare number, even for NOT_FOUND (1), unlike the
  // transport request, which maps that status to its own code. The empty transport id is passed on
  // to the store and not rejected first.
  response.set_status(gs::STATUS_NOT_FOUND);
  server_->script("CompleteReplicaTransport", ScriptedAnswer::ok(response));
  EXPECT_EQ(
      client_->complete_replica_transport("", TransportCompletionOutcome::kFailed, "peer lost"),
      absl::InternalError("CompleteReplicaTransport failed with status: 1"));
  // Only calls that were sent are recorded, so index 0 is the cancelled completion and index 1 the
  // failed one; the unspecified one has no entry.
  const auto calls = server_->calls("CompleteReplicaTransport");
  const auto& cancelled = calls[0].request_as<gs::CompleteReplicaTransportRequest>();
  EXPECT_EQ(cancelled.outcome(), gs::TRANSPORT_COMPLETION_OUTCOME_CANCELLED);
  EXPECT_EQ(cancelled.outcome_detail(), "");
  EXPECT_EQ(calls[1].request_as<gs::CompleteReplicaTransportRequest>().outcome_detail(),
            "peer lost");
}

TEST_F(TransportCallsTest, ArtifactInfoAndChunkLocationsMapTheirAnswers) {
  gs::GetArtifactInfoByIdResponse info;
  info.set_status(gs::STATUS_OK);
  info.add_replicas()->set_replica_id("r1");
  info.add_replicas()->set_replica_id("r2");
  server_->script("GetArtifactInfoById", ScriptedAnswer::ok(info));
  // No view at all asks for the canonical bytes. The refused calls below pass an empty view name
  // instead, which is a different request.
  const auto replicas = client_->get_artifact_info_by_id("a1", std::nullopt);
  ASSERT_TRUE(replicas.ok()) << replicas.status();
  ASSERT_EQ(replicas->size(), 2u);
  EXPECT_EQ((*replicas)[1].replica_id, "r2");
  struct Case {
    int status;
    absl::Status want;
  };
  // Only NOT_FOUND has its own code and text. A timeout reported in the reply is INTERNAL here,
  // not DEADLINE_EXCEEDED as for a transport request.
  for (const Case& c :
       std::vector<Case>{{gs::STATUS_NOT_FOUND, absl::NotFoundError("Artifact not found: a1")},
                         {gs::STATUS_TIMED_OUT,
                          absl::InternalError("GetArtifactInfoById failed: STATUS_TIMED_OUT (2)")},
                         {9, absl::InternalError("GetArtifactInfoById failed: <unknown> (9)")}}) {
    gs::GetArtifactInfoByIdResponse refused;
    refused.set_status(static_cast<gs::Status>(c.status));
    server_->script("GetArtifactInfoById", ScriptedAnswer::ok(refused));
    EXPECT_EQ(client_->get_artifact_info_by_id("a1", "").status(), c.want);
  }
  const auto asked = server_->calls("GetArtifactInfoById");
  const auto& canonical_ask = asked[0].request_as<gs::GetArtifactInfoByIdRequest>();
  EXPECT_EQ(canonical_ask.requested_byte_space().kind(), cv1::BYTE_SPACE_KIND_CANONICAL);
  // An empty but present view name still asks for a view and is not turned into a canonical
  // request.
  const auto& empty_view = asked[1].request_as<gs::GetArtifactInfoByIdRequest>();
  EXPECT_EQ(empty_view.requested_byte_space().kind(), cv1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(empty_view.requested_byte_space().id(), "");

  gs::QueryChunkLocationsResponse locations;
  locations.set_status(gs::STATUS_OK);
  // One known state, the unspecified one and a number outside the enumeration. HOT reads as 0, and
  // the other two both fall back to 5.
  for (int state : {int{gs::CHUNK_STATE_HOT}, int{gs::CHUNK_STATE_UNSPECIFIED}, 9}) {
    gs::ChunkLocation* location = locations.add_locations();
    location->set_chunk_idx(7);
    location->set_state(static_cast<gs::ChunkState>(state));
  }
  server_->script("QueryChunkLocations", ScriptedAnswer::ok(locations));
  // Repeated indices are sent as given, in order and without merging. The three results mirror the
  // three locations of the reply, which all carry index 7, so they are not matched against the
  // indices asked for.
  const auto found = client_->query_chunk_locations("a1", {7, 7, 3});
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].state, 0);
  EXPECT_EQ((*found)[1].state, 5);
  EXPECT_EQ((*found)[2].state, 5);
  EXPECT_THAT(server_->calls("QueryChunkLocations")[0]
                  .request_as<gs::QueryChunkLocationsRequest>()
                  .chunk_indices(),
              ElementsAre(7, 7, 3));
  // The response still holds its three locations, yet the status decides and they are not
  // returned. The error comes from the scripted reply, so an empty index list is sent to the
  // store, unlike an empty batch of state updates.
  locations.set_status(gs::STATUS_ERROR);
  server_->script("QueryChunkLocations", ScriptedAnswer::ok(locations));
  EXPECT_EQ(client_->query_chunk_locations("a1", {}).status(),
            absl::InternalError("QueryChunkLocations failed with status: 5"));
}

// An empty batch succeeds without a call, so it needs no scripted answer.
TEST_F(TransportCallsTest, ChunkStatesAreMappedAndAnEmptyBatchSendsNothing) {
  EXPECT_TRUE(client_->batch_update_chunk_states("w1", "n1", {}).ok());
  EXPECT_TRUE(server_->calls("BatchUpdateChunkStates").empty());

  // All codes from 0 to 5 and one beyond them. Codes 1, 4 and 9 have to arrive as COLD, and the
  // updates keep their order.
  const uint8_t codes[] = {0, 1, 2, 3, 4, 5, 9};
  std::vector<ChunkStateUpdateRecord> updates;
  for (uint8_t code : codes) updates.push_back({"a1", code, code, "uuid", 2});
  gs::BatchUpdateChunkStatesResponse response;
  response.set_status(gs::STATUS_OK);
  server_->script("BatchUpdateChunkStates", ScriptedAnswer::ok(response));
  ASSERT_TRUE(client_->batch_update_chunk_states("w1", "n1", updates).ok());
  const auto& request =
      server_->calls("BatchUpdateChunkStates")[0].request_as<gs::BatchUpdateChunkStatesRequest>();
  std::vector<int> states;
  for (const auto& update : request.updates()) states.push_back(update.state());
  EXPECT_THAT(states,
              ElementsAre(gs::CHUNK_STATE_HOT, gs::CHUNK_STATE_COLD, gs::CHUNK_STATE_LOCKED_TX,
                          gs::CHUNK_STATE_COPIED_GPU, gs::CHUNK_STATE_COLD, gs::CHUNK_STATE_EVICTED,
                          gs::CHUNK_STATE_COLD));
  EXPECT_EQ(request.worker_id(), "w1");
  EXPECT_EQ(request.updates(0).replica(), 2u);

  // This status has no special treatment: it becomes INTERNAL like other refusals, with its name
  // and number in the text.
  response.set_status(gs::STATUS_TOO_MANY_REQUESTS);
  server_->script("BatchUpdateChunkStates", ScriptedAnswer::ok(response));
  EXPECT_EQ(client_->batch_update_chunk_states("w1", "n1", updates),
            absl::InternalError("BatchUpdateChunkStates failed: STATUS_TOO_MANY_REQUESTS (3)"));
}

// The client judges only the result kind. Delay, version, state changes and expected replicas have
// to come through as the store sent them.
TEST_F(TransportCallsTest, ReconcileSendsTheInventoryAndPassesTheVerdictThrough) {
  std::vector<cv1::ReplicaInfo> inventory(2);
  inventory[0].mutable_ref()->set_replica_id("r1");
  inventory[1].mutable_ref()->set_replica_id("r2");
  struct Case {
    int kind;
    gs::ReconcileResultKind want;
  };
  // Numbers outside the enumeration become UNSPECIFIED, unlike the route kind of a transport,
  // which keeps an unknown number.
  for (const Case& c : std::vector<Case>{
           {gs::RECONCILE_RESULT_KIND_RETRY_LATER, gs::RECONCILE_RESULT_KIND_RETRY_LATER},
           {0, gs::RECONCILE_RESULT_KIND_UNSPECIFIED},
           {-1, gs::RECONCILE_RESULT_KIND_UNSPECIFIED},
           {7, gs::RECONCILE_RESULT_KIND_UNSPECIFIED}}) {
    SCOPED_TRACE(c.kind);
    gs::ReconcileWorkerStateResponse response;
    response.set_result_kind(static_cast<gs::ReconcileResultKind>(c.kind));
    response.set_retry_after_ms(1500);
    response.set_new_state_version(12);
    response.add_state_changes()->set_reason("first");
    response.add_state_changes()->set_reason("second");
    response.add_expected_replicas()->mutable_ref()->set_replica_id("r9");
    server_->script("ReconcileWorkerState", ScriptedAnswer::ok(response));
    // The flag selects a full snapshot and is false only for the case with kind 0, the second one,
    // which is why calls[1] is checked as the delta. The pair {7, 8} is the generation followed by
    // the request sequence.
    const auto result =
        client_->reconcile_worker_state("w1", "d1", inventory, c.kind != 0, {7, 8}, {});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->result_kind, c.want);
    EXPECT_EQ(result->retry_after_ms, 1500u);
    EXPECT_EQ(result->new_state_version, 12u);
    ASSERT_EQ(result->state_changes.size(), 2u);
    // Checks the second entry, so a result that lost or reordered the changes would fail.
    EXPECT_EQ(result->state_changes[1].reason(), "second");
    ASSERT_EQ(result->expected_replicas.size(), 1u);
  }
  const auto calls = server_->calls("ReconcileWorkerState");
  const auto& snapshot = calls[0].request_as<gs::ReconcileWorkerStateRequest>();
  EXPECT_EQ(snapshot.request_kind(), gs::RECONCILE_REQUEST_KIND_SNAPSHOT);
  EXPECT_EQ(snapshot.generation(), 7u);
  EXPECT_EQ(snapshot.request_seq(), 8u);
  EXPECT_EQ(snapshot.inventory_size(), 2);
  EXPECT_EQ(calls[1].request_as<gs::ReconcileWorkerStateRequest>().request_kind(),
            gs::RECONCILE_REQUEST_KIND_DELTA);

  // Here the gRPC call itself fails. The code is translated and the message kept unchanged, with
  // no prefix naming the method.
  server_->script("ReconcileWorkerState",
                  ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND, "unknown worker"));
  EXPECT_EQ(client_->reconcile_worker_state("w1", "d1", {}, true, {1, 1}, {}).status(),
            absl::NotFoundError("unknown worker"));
  // Four table cases and this failure make five calls, so the failed one was not repeated.
  EXPECT_EQ(server_->calls("ReconcileWorkerState").size(), 5u);
}

}  // namespace
}  // namespace marrowgate::store::components

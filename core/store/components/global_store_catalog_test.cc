// Key mappings, group realizations, artifact metadata, disk locations, placement plans and
// persistence reports of the global store client, against the scripted store on 127.0.0.1.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/testing/dead_address.h"
#include "core/store/components/testing/scripted_store_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace gs = ::marrowgate::global_store::v1;
namespace cv1 = ::marrowgate::common::v1;
using ::marrowgate::testing::RecordedCall;
using ::marrowgate::testing::ScriptedAnswer;
using ::testing::ElementsAre;

// Drives the global store client against a scripted store and checks what the client makes of a
// reply and, where it matters, what it put into the request. A test sets up an answer under an
// RPC's name, calls the client, and then reads the recorded requests back by that same name. For
// key mappings a test can instead seed the store with put_key_mapping and let it judge swaps and
// revokes itself. Client, server and call record are shared by all steps of a test, so an answer
// must be in place before its call, and request indexes and call counts depend on the calls made
// earlier.
class CatalogCallsTest : public testing::ScriptedStoreTest {};

// ---------------------------------------------------------------------------------------------
// Key mappings.

TEST_F(CatalogCallsTest, ResolveTellsAMissingKeyFromOtherRefusals) {
  // Each field gets a value of its own, so that two fields mixed up in the conversion would show
  // in the comparison with the whole record.
  gs::ResolveKeyMappingResponse full;
  full.set_artifact_id("a1");
  full.set_replica_uuid("u1");
  full.set_daemon_address("10.0.0.9:50051");
  full.set_generation(7);
  full.set_cache_ttl_seconds(30);
  answer("ResolveKeyMapping", gs::STATUS_OK, full);
  const auto record = client_->resolve_key_mapping("k");
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ(*record, (KeyMappingRecord{"a1", "u1", "10.0.0.9:50051", 7, 30}));

  struct Case {
    int status;
    absl::Status want;
  };
  // NOT_FOUND alone becomes a NotFoundError. Other refusals are internal errors carrying the raw
  // number, so STATUS_ERROR reads as 5. STATUS_UNSPECIFIED, which a reply holds when its status
  // was never set, reads as 0 and must not pass for success.
  const Case cases[] = {
      {gs::STATUS_NOT_FOUND, absl::NotFoundError("key not found")},
      {gs::STATUS_ERROR,
       absl::InternalError("ResolveKeyMapping failed with global-store status=5")},
      {gs::STATUS_UNSPECIFIED,
       absl::InternalError("ResolveKeyMapping failed with global-store status=0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    answer<gs::ResolveKeyMappingResponse>("ResolveKeyMapping", c.status);
    EXPECT_EQ(client_->resolve_key_mapping("k").status(), c.want);
  }
  EXPECT_EQ(sent<gs::ResolveKeyMappingRequest>("ResolveKeyMapping").key(), "k");
}

TEST_F(CatalogCallsTest, ResolveHonoursTheHandlersOptions) {
  // A standing answer rather than a single one: a retry would meet the same error and show up as a
  // second call in the count below.
  server_->answer_always("ResolveKeyMapping",
                         ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "down"));
  GlobalStoreRpcOptions handler;
  handler.max_retries = 0;
  handler.timeout = absl::Seconds(5);
  handler.is_cancelled = [] { return false; };
  EXPECT_EQ(client_->resolve_key_mapping("k", handler).status(), absl::UnavailableError("down"));
  const std::vector<RecordedCall> calls = server_->calls("ResolveKeyMapping");
  ASSERT_EQ(calls.size(), 1u);
  // The cancellation check leaves the attempt the handler's whole budget (gRPC rounds the sent
  // timeout up).
  EXPECT_GT(calls[0].deadline - calls[0].arrival, absl::Seconds(4));
  // The budget is 5 s. The 100 ms above it leave room for the rounding, and the lower bound allows
  // up to a second to pass between the start of the call and its arrival.
  EXPECT_LE(calls[0].deadline - calls[0].arrival, absl::Milliseconds(5100));

  // A zero budget is spent before anything is sent, so the call fails locally and the count stays
  // at the one call made above. The key is empty as well, yet the error is about the budget: the
  // client raises no complaint about the key ahead of it.
  handler.timeout = absl::ZeroDuration();
  EXPECT_EQ(client_->resolve_key_mapping("", handler).status(),
            absl::DeadlineExceededError("RPC ResolveKeyMapping timeout budget exhausted"));
  EXPECT_EQ(server_->calls("ResolveKeyMapping").size(), 1u);
}

TEST_F(CatalogCallsTest, UpsertSendsWholeSecondsOfAPositiveTimeToLive) {
  struct Case {
    const char* name;
    absl::Duration ttl;
    bool want_ttl;
    int64_t want_seconds;
  };
  // A ttl is sent only for a duration above zero, and it is cut down to whole seconds: 90700 ms
  // goes out as 90, and 500 ms as a ttl that is present but holds 0 seconds. Presence is checked
  // apart from the value because an absent ttl also reads as 0 seconds.
  const Case cases[] = {
      {"zero", absl::ZeroDuration(), false, 0},
      {"negative", absl::Seconds(-3), false, 0},
      {"fraction_dropped", absl::Milliseconds(90700), true, 90},
      {"under_a_second", absl::Milliseconds(500), true, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->upsert_key_mapping("k", "a1", c.ttl).ok());
    // Index i picks the request of this round, since calls are recorded in order for the whole
    // test. An UpsertKeyMapping call added ahead of the loop would shift every index.
    const auto request = sent<gs::UpsertKeyMappingRequest>("UpsertKeyMapping", i);
    EXPECT_EQ(request.key(), "k");
    EXPECT_EQ(request.artifact_id(), "a1");
    EXPECT_EQ(request.has_ttl(), c.want_ttl);
    EXPECT_EQ(request.ttl().seconds(), c.want_seconds);
    EXPECT_EQ(request.ttl().nanos(), 0);
    // The call takes no replica or daemon address, so both fields must stay empty rather than be
    // filled with something the client knows.
    EXPECT_EQ(request.replica_uuid(), "");
    EXPECT_EQ(request.daemon_address(), "");
  }
  // The reply gives a reason, but the expected error names only the status. A caller learns that
  // the mapping was refused, not that a2 holds it.
  gs::UpsertKeyMappingResponse refused;
  refused.set_conflict_reason("held by a2");
  answer("UpsertKeyMapping", gs::STATUS_ERROR, refused);
  EXPECT_EQ(client_->upsert_key_mapping("k", "a1", absl::ZeroDuration()),
            absl::AlreadyExistsError("key mapping conflict or error: status=STATUS_ERROR"));
  // A store-side refusal comes back with the server's message untouched.
  server_->script("UpsertKeyMapping",
                  ScriptedAnswer::error(grpc::StatusCode::FAILED_PRECONDITION,
                                        "artifact/index not ready for key mapping upsert"));
  EXPECT_EQ(client_->upsert_key_mapping("k", "a1", absl::ZeroDuration()),
            absl::FailedPreconditionError("artifact/index not ready for key mapping upsert"));
}

TEST_F(CatalogCallsTest, SwapSendsItsExpectationsAndReportsALostSwapAsAnAnswer) {
  // The key starts at a1 with generation 4. The first swap expects a9, so the store refuses it,
  // and the client returns an OK result with ok=false and the current holder, a1 at 4. The second
  // expects a1 at 4, wins, and moves the key to a2 at generation 5.
  server_->put_key_mapping("k", "a1", 4);
  const auto lost = client_->swap_key_mapping("k", "a2", "a9", std::nullopt);
  ASSERT_TRUE(lost.ok()) << lost.status();
  EXPECT_EQ(*lost, (KeyMappingSwapResult{false, "a1", 4}));

  const auto won = client_->swap_key_mapping("k", "a2", "a1", 4);
  ASSERT_TRUE(won.ok()) << won.status();
  EXPECT_EQ(*won, (KeyMappingSwapResult{true, "a2", 5}));

  // A given generation of 0 is sent; no expectations send only the key and the new id.
  EXPECT_FALSE(client_->swap_key_mapping("k", "a3", std::nullopt, 0)->ok);
  // Nothing was stored under this key, so a swap without expectations can also create a mapping.
  ASSERT_TRUE(client_->swap_key_mapping("fresh", "a4", std::nullopt, std::nullopt)->ok);
  // Indexes count from 0, so 2 and 3 are the third and fourth swaps of this test. Presence has to
  // be checked too: an unset generation also reads as 0, and only has_expected_generation tells
  // "expect generation 0" from "expect nothing".
  const auto with_zero = sent<gs::SwapKeyMappingRequest>("SwapKeyMapping", 2);
  EXPECT_TRUE(with_zero.has_expected_generation());
  EXPECT_EQ(with_zero.expected_generation(), 0u);
  const auto bare = sent<gs::SwapKeyMappingRequest>("SwapKeyMapping", 3);
  EXPECT_FALSE(bare.has_expected_generation());
  EXPECT_EQ(bare.expected_artifact_id(), "");
  EXPECT_EQ(bare.operation_id(), "");
  EXPECT_EQ(bare.new_artifact_id(), "a4");
}

TEST_F(CatalogCallsTest, ASwapIsWonOnlyByAnOkAnswer) {
  // The store applies the first attempt but answers after the attempt's deadline; the retry then
  // finds the key already holding the new artifact and refuses the now stale expectation. The
  // refusal is reported as it came, with what the key now holds, even though it names our own
  // new artifact.
  GlobalStoreClient client({.global_store_addr = server_->address(),
                            .rpc_timeout = absl::Seconds(1),
                            .retry_backoff = absl::Milliseconds(1)},
                           clock_);
  server_->put_key_mapping("k", "a1", 4);
  gs::SwapKeyMappingResponse applied;
  applied.set_status(gs::STATUS_OK);
  applied.set_artifact_id("a2");
  applied.set_generation(5);
  // The 30 s delay is far beyond this client's rpc_timeout of 1 s, so the winning reply cannot
  // arrive in time. The first attempt ends at its deadline and the client tries again.
  server_->script("SwapKeyMapping", ScriptedAnswer::ok(applied, absl::Seconds(30)));
  // Puts in place what the applied first attempt would have left behind. The retry still expects
  // a1 at generation 4 but meets a2 at 5, so the store refuses it.
  server_->put_key_mapping("k", "a2", 5);
  const auto result = client.swap_key_mapping("k", "a2", "a1", 4);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(*result, (KeyMappingSwapResult{false, "a2", 5}));
  const std::vector<RecordedCall> calls = server_->calls("SwapKeyMapping");
  ASSERT_EQ(calls.size(), 2u);
  // Equal bytes show that the retry repeats the old expectations. If the client refreshed them
  // between attempts, it could overwrite a change it was never asked to accept.
  EXPECT_EQ(calls[0].request->SerializeAsString(), calls[1].request->SerializeAsString());

  // Every status but STATUS_OK is a lost swap carrying the answer's artifact and generation.
  for (const gs::Status status : {gs::STATUS_UNSPECIFIED, gs::STATUS_NOT_FOUND, gs::STATUS_ERROR}) {
    SCOPED_TRACE(static_cast<int>(status));
    gs::SwapKeyMappingResponse refused;
    // The artifact a7 is also the one the swap below asks for. A client that judged by the
    // artifact now held, and not by the status, would report a win here.
    refused.set_artifact_id("a7");
    refused.set_generation(9);
    answer("SwapKeyMapping", status, refused);
    const auto lost = client_->swap_key_mapping("k", "a7", "a1", 4);
    ASSERT_TRUE(lost.ok()) << lost.status();
    EXPECT_EQ(*lost, (KeyMappingSwapResult{false, "a7", 9}));
  }
}

TEST_F(CatalogCallsTest, RevokeReportsEveryRefusalAsNotFound) {
  server_->put_key_mapping("k", "a1", 1);
  EXPECT_TRUE(client_->revoke_key_mapping("k").ok());
  // The first revoke removed the seeded mapping, so this one gets the plain text. The refusals
  // below share the NotFound code and differ only in the status name added to the message, so
  // callers cannot tell them apart by code.
  EXPECT_EQ(client_->revoke_key_mapping("k"), absl::NotFoundError("key not found"));
  const struct {
    gs::Status status;
    const char* want;
  } refusals[] = {
      {gs::STATUS_ERROR, "key not found: status=STATUS_ERROR"},
      {gs::STATUS_UNSPECIFIED, "key not found: status=STATUS_UNSPECIFIED"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.want);
    answer<gs::RevokeKeyMappingResponse>("RevokeKeyMapping", r.status);
    EXPECT_EQ(client_->revoke_key_mapping("k"), absl::NotFoundError(r.want));
  }
}

// ---------------------------------------------------------------------------------------------
// Group realizations.

TEST_F(CatalogCallsTest, GroupRealizationsCarryTheirMessagesUnchanged) {
  // The group calls do not work on a client that has no connection: they fail with
  // FailedPrecondition, as the next test shows. Hence the explicit connect before the first of
  // them.
  ASSERT_TRUE(client_->connect().ok());
  gs::BeginOrJoinGroupRealizationRequest begin;
  begin.mutable_version()->mutable_key_reference()->set_key("k");
  begin.mutable_context()->set_group_id("g1");
  begin.mutable_context()->add_required_part_ids("p1");
  begin.set_deadline_unix_nanos(123);
  begin.set_daemon_id("d1");
  gs::BeginOrJoinGroupRealizationResponse joined;
  joined.set_status(gs::STATUS_NOT_FOUND);  // a refusal is still the store's answer
  joined.set_transaction_id("tx-1");
  joined.set_state(gs::GROUP_REALIZATION_STATE_ABORTED);
  server_->script("BeginOrJoinGroupRealization", ScriptedAnswer::ok(joined));
  const auto result = client_->begin_or_join_group_realization(begin, {});
  ASSERT_TRUE(result.ok()) << result.status();
  // Comparing serialized bytes covers every field set above at once, nested ones included, so a
  // dropped or altered field cannot go unnoticed. The same is done for the request.
  EXPECT_EQ(result->SerializeAsString(), joined.SerializeAsString());
  EXPECT_EQ(server_->calls("BeginOrJoinGroupRealization")[0].request->SerializeAsString(),
            begin.SerializeAsString());

  // An empty request goes out as it is; each of the seven reaches its own method.
  server_->answer_always("RegisterGroupVersionSet",
                         ScriptedAnswer::ok(gs::RegisterGroupVersionSetResponse()));
  server_->answer_always("ReportGroupRealizationPrepared",
                         ScriptedAnswer::ok(gs::ReportGroupRealizationPreparedResponse()));
  server_->answer_always("PublishGroupRealization",
                         ScriptedAnswer::ok(gs::PublishGroupRealizationResponse()));
  server_->answer_always("WaitGroupRealizationPublished",
                         ScriptedAnswer::ok(gs::WaitGroupRealizationPublishedResponse()));
  server_->answer_always("AbortGroupRealization",
                         ScriptedAnswer::ok(gs::AbortGroupRealizationResponse()));
  server_->answer_always("GetGroupRealization",
                         ScriptedAnswer::ok(gs::GetGroupRealizationResponse()));
  EXPECT_TRUE(client_->register_group_version_set({}, {}).ok());
  EXPECT_TRUE(client_->report_group_realization_prepared({}, {}).ok());
  EXPECT_TRUE(client_->publish_group_realization({}, {}).ok());
  EXPECT_TRUE(client_->wait_group_realization_published({}, {}).ok());
  EXPECT_TRUE(client_->abort_group_realization({}, {}).ok());
  EXPECT_TRUE(client_->get_group_realization({}, {}).ok());
  for (const char* method :
       {"RegisterGroupVersionSet", "ReportGroupRealizationPrepared", "PublishGroupRealization",
        "WaitGroupRealizationPublished", "AbortGroupRealization", "GetGroupRealization"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(server_->calls(method).size(), 1u);
    // Zero bytes mean that the client adds nothing of its own, such as a default deadline or
    // daemon id. Together with the count of one per method, this also shows that no two calls end
    // up at the same RPC.
    EXPECT_EQ(server_->calls(method)[0].request->ByteSizeLong(), 0u);
  }
}

TEST_F(CatalogCallsTest, GroupRealizationsNeedALiveStoreAndFollowTheCallOptions) {
  const testing::DeadAddress dead;
  GlobalStoreClient unreachable({.global_store_addr = dead.address()});
  GlobalStoreRpcOptions spent;
  spent.timeout = absl::ZeroDuration();
  // The connection is checked ahead of the budget. On a connected client these spent options give
  // DeadlineExceeded, as they do further down, but here the missing connection is what gets
  // reported.
  EXPECT_EQ(unreachable.get_group_realization({}, spent).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  EXPECT_EQ(unreachable.publish_group_realization({}, {}).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));

  ASSERT_TRUE(client_->connect().ok());
  EXPECT_EQ(client_->get_group_realization({}, spent).status(),
            absl::DeadlineExceededError("RPC GetGroupRealization timeout budget exhausted"));
  // The retention sweep's options: one second, no retry.
  server_->answer_always("GetGroupRealization",
                         ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  GlobalStoreRpcOptions sweep;
  sweep.timeout = absl::Seconds(1);
  sweep.max_retries = 0;
  EXPECT_EQ(client_->get_group_realization({}, sweep).status(), absl::UnavailableError("busy"));
  // The call with the spent budget never reached the store, so the single recorded call is the
  // sweep's one attempt.
  EXPECT_EQ(server_->calls("GetGroupRealization").size(), 1u);

  // A wait has no deadline of its own: the call budget cuts a store that holds it longer.
  gs::WaitGroupRealizationPublishedRequest wait;
  wait.set_transaction_id("tx-1");
  // The largest value the field can hold, so the request itself sets no practical limit. That
  // leaves the 300 ms budget to end the call long before the reply that is due after 30 s.
  wait.set_deadline_unix_nanos(UINT64_MAX);
  server_->script(
      "WaitGroupRealizationPublished",
      ScriptedAnswer::ok(gs::WaitGroupRealizationPublishedResponse(), absl::Seconds(30)));
  GlobalStoreRpcOptions short_wait;
  short_wait.timeout = absl::Milliseconds(300);
  short_wait.max_retries = 0;
  EXPECT_EQ(client_->wait_group_realization_published(wait, short_wait).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  // Giving up must also reach the store as a cancellation, or a held wait would stay open there
  // after its caller has gone. The cancellation arrives some time after the client returns, so the
  // test waits for it; the 30 s are only an upper limit.
  EXPECT_TRUE(server_->wait_for_cancelled("WaitGroupRealizationPublished", 1, absl::Seconds(30)));
}

// ---------------------------------------------------------------------------------------------
// Artifact metadata.

TEST_F(CatalogCallsTest, MetadataUpsertChecksItsArgumentsBeforeSending) {
  cv1::ArtifactDescriptor descriptor;
  // The id is checked first. With both arguments missing the error names descriptor.artifact_id,
  // and once the id is set, the same empty index data becomes the complaint.
  EXPECT_EQ(client_->upsert_artifact_metadata(descriptor, ""),
            absl::InvalidArgumentError("upsert_artifact_metadata requires descriptor.artifact_id"));
  descriptor.set_artifact_id("mi2:x");
  EXPECT_EQ(client_->upsert_artifact_metadata(descriptor, ""),
            absl::InvalidArgumentError("upsert_artifact_metadata requires canonical_index_data"));
  EXPECT_TRUE(server_->calls("UpsertArtifactMetadata").empty());

  // The size plays no part in the argument checks. It is set so that the byte comparison below
  // would expose a descriptor rebuilt from its id alone.
  descriptor.set_total_size(99);
  answer<gs::UpsertArtifactMetadataResponse>("UpsertArtifactMetadata", gs::STATUS_OK);
  ASSERT_TRUE(client_->upsert_artifact_metadata(descriptor, "{\"t\":[]}").ok());
  const auto request = sent<gs::UpsertArtifactMetadataRequest>("UpsertArtifactMetadata");
  EXPECT_EQ(request.artifact_descriptor().SerializeAsString(), descriptor.SerializeAsString());
  EXPECT_EQ(request.canonical_index_data(), "{\"t\":[]}");
  answer<gs::UpsertArtifactMetadataResponse>("UpsertArtifactMetadata", gs::STATUS_ERROR);
  EXPECT_EQ(client_->upsert_artifact_metadata(descriptor, "{}"),
            absl::InternalError("artifact metadata upsert failed"));
}

TEST_F(CatalogCallsTest, DescriptorLookupMapsItsReplyStatus) {
  EXPECT_EQ(client_->get_artifact_descriptor("").status(),
            absl::InvalidArgumentError("get_artifact_descriptor requires artifact_id"));
  gs::GetArtifactInfoByIdResponse with;
  with.mutable_artifact_descriptor()->set_artifact_id("mi2:x");
  answer("GetArtifactInfoById", gs::STATUS_OK, with);
  EXPECT_EQ(client_->get_artifact_descriptor("mi2:x")->artifact_id(), "mi2:x");
  answer<gs::GetArtifactInfoByIdResponse>("GetArtifactInfoById", gs::STATUS_OK);
  const auto empty = client_->get_artifact_descriptor("mi2:x");
  ASSERT_TRUE(empty.ok()) << empty.status();
  EXPECT_EQ(empty->ByteSizeLong(), 0u);  // no descriptor reads as the empty one
  answer<gs::GetArtifactInfoByIdResponse>("GetArtifactInfoById", gs::STATUS_NOT_FOUND);
  EXPECT_EQ(client_->get_artifact_descriptor("mi2:x").status(),
            absl::NotFoundError("Artifact not found: mi2:x"));
  // A status other than OK and NOT_FOUND becomes an internal error with both name and number, here
  // 2. Despite its name, STATUS_TIMED_OUT is not turned into a DeadlineExceeded error, so code
  // that reacts to deadlines will not see it.
  answer<gs::GetArtifactInfoByIdResponse>("GetArtifactInfoById", gs::STATUS_TIMED_OUT);
  EXPECT_EQ(client_->get_artifact_descriptor("mi2:x").status(),
            absl::InternalError("GetArtifactInfoById failed: STATUS_TIMED_OUT (2)"));
  const auto request = sent<gs::GetArtifactInfoByIdRequest>("GetArtifactInfoById");
  // get_view_metadata goes through this same RPC, and these fields are what set the two lookups
  // apart: this one asks for the canonical byte space and no view metadata. The replica flag is
  // left unset, which is not the same as sending false.
  EXPECT_EQ(request.requested_byte_space().kind(), cv1::BYTE_SPACE_KIND_CANONICAL);
  EXPECT_FALSE(request.include_view_meta());
  EXPECT_FALSE(request.has_include_replicas());
}

TEST_F(CatalogCallsTest, CanonicalIndexRequiresSchemaV3) {
  struct Case {
    const char* name;
    int status;
    std::string schema, data;
    // Holds either the index text or the error, so one comparison in the loop serves both the good
    // row and the failing ones.
    absl::StatusOr<std::string> want;
  };
  // Each failing row spoils one thing in a reply that is otherwise good, so the error can have no
  // other cause. The schema must be exactly v3, with no case folding and no trimming, and a wrong
  // value is quoted as it came. A refused status and empty index bytes give the same
  // NotFoundError.
  const Case cases[] = {
      {"ok", gs::STATUS_OK, "v3", "{}", std::string("{}")},
      {"refused", gs::STATUS_ERROR, "v3", "{}", absl::NotFoundError("artifact index not found")},
      {"no_schema", gs::STATUS_OK, "", "{}",
       absl::FailedPreconditionError("Global Store returned canonical index without "
                                     "schema_version; schema_version='v3' is required")},
      {"capitals", gs::STATUS_OK, "V3", "{}",
       absl::FailedPreconditionError(
           "Unsupported canonical index schema_version='V3'; expected 'v3'")},
      {"leading_blank", gs::STATUS_OK, " v3", "{}",
       absl::FailedPreconditionError(
           "Unsupported canonical index schema_version=' v3'; expected 'v3'")},
      {"no_bytes", gs::STATUS_OK, "v3", "", absl::NotFoundError("artifact index not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::GetArtifactIndexByIdResponse response;
    response.set_schema_version(c.schema);
    response.set_tensor_index_data(c.data);
    answer("GetArtifactIndexById", c.status, response);
    // The client does not reject an empty id here, unlike get_artifact_descriptor. It goes to the
    // store as it is, which the check after the loop confirms.
    EXPECT_EQ(client_->get_artifact_index_by_id(""), c.want);
  }
  EXPECT_EQ(sent<gs::GetArtifactIndexByIdRequest>("GetArtifactIndexById").artifact_id(), "");
}

TEST_F(CatalogCallsTest, ViewMetadataNeedsAViewSpec) {
  // One empty argument is enough for the refusal, although the message names both.
  EXPECT_EQ(client_->get_view_metadata("a1", "").status(),
            absl::InvalidArgumentError("get_view_metadata requires artifact_id and view_id"));
  // With meta false, spec and hash are ignored and view_meta stays absent. The client has to tell
  // that from a view_meta that is present with an empty spec, as the two give different messages.
  auto reply = [](std::string spec, std::string hash, bool meta) {
    gs::GetArtifactInfoByIdResponse response;
    if (meta) {
      response.mutable_view_meta()->set_view_spec_json(std::move(spec));
      response.mutable_view_meta()->set_view_data_hash(std::move(hash));
    }
    return response;
  };
  struct Case {
    const char* name;
    int status;
    gs::GetArtifactInfoByIdResponse response;
    absl::StatusOr<ViewMetadataRecord> want;
  };
  // An empty hash becomes nullopt, not an empty string. The not_found row carries a usable spec
  // and still fails, so the status decides before the contents count. Status 9 has no name and is
  // printed as <unknown>, with the number kept beside it.
  const Case cases[] = {
      {"full", gs::STATUS_OK, reply("{\"v\":1}", "h1", true),
       ViewMetadataRecord{"{\"v\":1}", 0, "h1"}},
      {"no_hash", gs::STATUS_OK, reply("{}", "", true), ViewMetadataRecord{"{}", 0, std::nullopt}},
      {"no_meta", gs::STATUS_OK, reply("", "", false),
       absl::NotFoundError("View metadata missing for artifact_id=a1 view_id=v1")},
      {"no_spec", gs::STATUS_OK, reply("", "h", true),
       absl::NotFoundError("view_spec_json missing for artifact_id=a1 view_id=v1")},
      {"not_found", gs::STATUS_NOT_FOUND, reply("{}", "", true),
       absl::NotFoundError("View metadata not found for artifact_id=a1 view_id=v1")},
      {"unknown", 9, reply("{}", "", true),
       absl::InternalError("GetArtifactInfoById failed: <unknown> (9)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GetArtifactInfoById", c.status, c.response);
    EXPECT_EQ(client_->get_view_metadata("a1", "v1"), c.want);
  }
  const auto request = sent<gs::GetArtifactInfoByIdRequest>("GetArtifactInfoById");
  EXPECT_EQ(request.requested_byte_space().kind(), cv1::BYTE_SPACE_KIND_VIEW);
  // The view id travels as the id of the byte space, so the request names the view and the kind of
  // space together.
  EXPECT_EQ(request.requested_byte_space().id(), "v1");
  EXPECT_TRUE(request.include_view_meta());
}

// ---------------------------------------------------------------------------------------------
// Disk locations.

TEST_F(CatalogCallsTest, DiskLocationsComeBackInOrderWithTheirTimes) {
  gs::ListArtifactDiskLocationsResponse listed;
  gs::ArtifactDiskLocation* first = listed.add_locations();
  first->set_artifact_id("a1");
  first->set_cluster_id("c1");
  first->set_relative_path("ab/a1");
  first->set_kind(gs::DISK_LOCATION_KIND_MANAGED);
  first->mutable_created_at()->set_seconds(0);  // present but zero: no time
  // Nanoseconds alone are enough to make a time. Only a timestamp whose two parts are both zero
  // reads as no time, so created_at and deleted_at come back as nullopt while this one becomes the
  // epoch plus 5 ns.
  first->mutable_updated_at()->set_nanos(5);
  first->mutable_deleted_at();  // present, both parts zero
  gs::ArtifactDiskLocation* second = listed.add_locations();
  second->set_artifact_id("a1");
  // A bare number cast to the enum. It must come back as the same 7, since the client carries the
  // kind along without checking it.
  second->set_kind(static_cast<gs::DiskLocationKind>(7));
  second->set_is_deleted(true);
  second->mutable_deleted_at()->set_seconds(20);
  answer("ListArtifactDiskLocations", gs::STATUS_OK, listed);
  const auto locations = client_->list_artifact_disk_locations("a1", true);
  ASSERT_TRUE(locations.ok()) << locations.status();
  ASSERT_EQ(locations->size(), 2u);
  EXPECT_EQ((*locations)[0],
            (ArtifactDiskLocationRecord{"a1", "c1", "ab/a1", gs::DISK_LOCATION_KIND_MANAGED, false,
                                        std::nullopt, absl::UnixEpoch() + absl::Nanoseconds(5),
                                        std::nullopt}));
  EXPECT_EQ(static_cast<int>((*locations)[1].kind), 7);
  EXPECT_EQ((*locations)[1].deleted_at, absl::UnixEpoch() + absl::Seconds(20));
  EXPECT_TRUE(
      sent<gs::ListArtifactDiskLocationsRequest>("ListArtifactDiskLocations").include_deleted());

  // An OK answer without locations is an empty list and not an error. Both refusals below are
  // reported as NotFoundError, so STATUS_ERROR cannot be told from a real miss here.
  answer<gs::ListArtifactDiskLocationsResponse>("ListArtifactDiskLocations", gs::STATUS_OK);
  EXPECT_TRUE(client_->list_artifact_disk_locations("a1", false)->empty());
  for (int status : {int{gs::STATUS_NOT_FOUND}, int{gs::STATUS_ERROR}}) {
    answer<gs::ListArtifactDiskLocationsResponse>("ListArtifactDiskLocations", status);
    EXPECT_EQ(client_->list_artifact_disk_locations("a1", false).status(),
              absl::NotFoundError("artifact disk locations not found"));
  }
}

TEST_F(CatalogCallsTest, DiskLocationUpsertSendsItsArgumentsUnchanged) {
  answer<gs::UpsertArtifactDiskLocationResponse>("UpsertArtifactDiskLocation", gs::STATUS_OK);
  // The artifact id and the path are both empty, and the call still goes out. Unlike the metadata
  // upsert, this one leaves such checks to the store.
  ASSERT_TRUE(
      client_->upsert_artifact_disk_location("", "c1", "", gs::DISK_LOCATION_KIND_MANAGED, true)
          .ok());
  const auto request = sent<gs::UpsertArtifactDiskLocationRequest>("UpsertArtifactDiskLocation");
  EXPECT_EQ(request.cluster_id(), "c1");
  EXPECT_EQ(request.kind(), gs::DISK_LOCATION_KIND_MANAGED);
  EXPECT_TRUE(request.is_deleted());
  // NOT_FOUND becomes an internal error here, whereas the list call above maps the same status to
  // NotFoundError.
  answer<gs::UpsertArtifactDiskLocationResponse>("UpsertArtifactDiskLocation",
                                                 gs::STATUS_NOT_FOUND);
  EXPECT_EQ(client_->upsert_artifact_disk_location("a1", "c1", "p", gs::DISK_LOCATION_KIND_MANAGED,
                                                   false),
            absl::InternalError("artifact disk location upsert failed"));
}

// ---------------------------------------------------------------------------------------------
// Placement plans and persistence reports.

TEST_F(CatalogCallsTest, PlansComeBackAsTheStoreOrderedThem) {
  gs::PlanPlacementResponse plan;
  plan.set_plan_id("plan-1");
  plan.set_effective_policy(gs::PLACEMENT_POLICY_REPLICATED);
  plan.set_degraded(true);
  plan.set_degraded_reason("one node short");
  // Two placements for the same shard s0, one on each node. They must come back as two entries in
  // this order; merging them by shard id would lose n2 at index 1.
  for (const char* node : {"n1", "n2"}) {
    gs::ShardPlacement* placement = plan.add_placements();
    placement->mutable_shard()->set_shard_id("s0");
    placement->mutable_shard()->add_chunk_ids(3);
    gs::PlacementTarget* target = placement->add_targets();
    target->set_node_id(node);
    target->set_target_state(gs::PLACEMENT_TARGET_STATE_COPYING);
  }
  // Without a shard message the record gets a default PlacementShardRecord, and the placement is
  // kept together with its target instead of being skipped.
  plan.add_placements()->add_targets()->set_node_id("n3");  // no shard
  server_->script("PlanPlacement", ScriptedAnswer::ok(plan));
  // The request names chunks 3 and 4 while the plan above names only 3, so a record filled from
  // the request instead of the reply would be noticed.
  PlacementShardRecord shard{"s0", 0, 64, "d", 0, 64, {3, 4}};
  const auto record =
      client_->plan_placement("a1", static_cast<gs::PlacementPolicy>(7), {shard}, "n0");
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ(record->plan_id, "plan-1");
  EXPECT_TRUE(record->degraded);
  ASSERT_EQ(record->placements.size(), 3u);
  EXPECT_EQ(record->placements[1].targets[0].node_id, "n2");
  EXPECT_EQ(record->placements[1].targets[0].target_state, gs::PLACEMENT_TARGET_STATE_COPYING);
  EXPECT_THAT(record->placements[0].shard.chunk_ids, ElementsAre(3));
  EXPECT_EQ(record->placements[2].shard, PlacementShardRecord());
  EXPECT_EQ(record->placements[2].targets[0].node_id, "n3");

  const auto request = sent<gs::PlanPlacementRequest>("PlanPlacement");
  EXPECT_EQ(static_cast<int>(request.placement_policy()), 7);  // not clamped
  EXPECT_EQ(request.source_node_id(), "n0");
  ASSERT_EQ(request.shards_size(), 1);
  EXPECT_EQ(request.shards(0).size_bytes(), 64u);
  EXPECT_THAT(request.shards(0).chunk_ids(), ElementsAre(3, 4));

  // A copy of the good plan with only its id cleared, so nothing but the missing plan_id can cause
  // the error.
  gs::PlanPlacementResponse nameless = plan;
  nameless.clear_plan_id();
  server_->script("PlanPlacement", ScriptedAnswer::ok(nameless));
  EXPECT_EQ(client_->plan_placement("a1", gs::PLACEMENT_POLICY_LOCAL_ONLY, {}, "n0").status(),
            absl::InternalError("PlanPlacement returned empty plan_id"));
  // A plan needs an id but no placements. An OK result is therefore no proof that there is any
  // target, and callers have to look at degraded and at the list themselves.
  gs::PlanPlacementResponse bare;
  bare.set_plan_id("plan-2");
  bare.set_degraded(true);
  server_->script("PlanPlacement", ScriptedAnswer::ok(bare));
  const auto degraded = client_->plan_placement("a1", gs::PLACEMENT_POLICY_SHARDED, {}, "n0");
  ASSERT_TRUE(degraded.ok()) << degraded.status();
  EXPECT_TRUE(degraded->placements.empty());
}

TEST_F(CatalogCallsTest, ReportsLeaveEmptyTextsOffTheWireAndNameRefusals) {
  PersistenceStatusReport report;
  report.task_id = "t1";
  report.state = gs::PERSISTENCE_STATE_RUNNING;
  report.progress = 0.5;
  PersistenceShardStatusRecord shard;
  shard.shard_id = "s0";
  // This target leaves lease id and reason empty and the next one fills both, so a single report
  // covers the skipped and the sent case.
  shard.targets.push_back({"n1", "", gs::PLACEMENT_TARGET_STATE_PENDING, ""});
  shard.targets.push_back({"n2", "l2", gs::PLACEMENT_TARGET_STATE_FAILED, "disk full"});
  report.shard_statuses.push_back(shard);
  answer<gs::ReportPersistenceStatusResponse>("ReportPersistenceStatus", gs::STATUS_OK);
  ASSERT_TRUE(client_->report_persistence_status(report).ok());
  // The expected message is built without touching the empty texts. For a field that tracks
  // presence, setting an empty text would still add bytes, and the comparison below would fail.
  gs::ReportPersistenceStatusRequest want;
  want.set_task_id("t1");
  want.set_state(gs::PERSISTENCE_STATE_RUNNING);
  want.set_progress(0.5);
  gs::PersistenceShardStatus* wire_shard = want.add_shard_statuses();
  wire_shard->set_shard_id("s0");
  wire_shard->add_targets()->set_node_id("n1");
  wire_shard->mutable_targets(0)->set_target_state(gs::PLACEMENT_TARGET_STATE_PENDING);
  gs::PlacementTarget* failed = wire_shard->add_targets();
  failed->set_node_id("n2");
  failed->set_lease_id("l2");
  failed->set_target_state(gs::PLACEMENT_TARGET_STATE_FAILED);
  failed->set_degraded_reason("disk full");
  EXPECT_EQ(server_->calls("ReportPersistenceStatus")[0].request->SerializeAsString(),
            want.SerializeAsString());

  struct Case {
    int status;
    const char* name;
  };
  // The values 9 and -1 have no status name, so the message ends in <unknown>. The number itself
  // is not added, unlike in the GetArtifactInfoById error, so the two cannot be told apart from
  // the text.
  for (const Case& c : {Case{gs::STATUS_NOT_FOUND, "STATUS_NOT_FOUND"}, Case{9, "<unknown>"},
                        Case{-1, "<unknown>"}}) {
    answer<gs::ReportPersistenceStatusResponse>("ReportPersistenceStatus", c.status);
    EXPECT_EQ(client_->report_persistence_status(report),
              absl::InternalError(absl::StrCat("ReportPersistenceStatus failed: status=", c.name)));
  }
}

}  // namespace
}  // namespace marrowgate::store::components

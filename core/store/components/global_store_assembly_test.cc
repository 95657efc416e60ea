// View listing, assembly layout bindings, attempts, readiness cuts, slot occupancies, layout
// specs, proof commitments, operation leases and artifact bindings of the global store client,
// against the scripted store on 127.0.0.1.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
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
namespace op = ::marrowgate::operation::v1;
using ::marrowgate::testing::RecordedCall;
using ::marrowgate::testing::ScriptedAnswer;
using ::testing::ElementsAre;

// Expected times are written as offsets from this point. A reply stamped with 3 seconds and 5
// nanos is therefore expected as kEpoch plus 3 seconds plus 5 nanoseconds.
const absl::Time kEpoch = absl::UnixEpoch();

// Connects client_ before the test body runs, so these tests get past the client's connection
// check and reach its argument, request and reply handling. The one test that needs an unconnected
// client uses plain TEST and builds its own.
class AssemblyCallsTest : public testing::ScriptedStoreTest {
 protected:
  // The base SetUp has to run first because client_ is used straight after it. A failed connect is
  // a fatal failure here, and gtest then skips the test body, so a connection problem is not
  // reported as dozens of wrong statuses.
  void SetUp() override {
    ScriptedStoreTest::SetUp();
    ASSERT_TRUE(client_->connect().ok());
  }
};

// Copies both numbers as given, without normalising or range checks. Tests rely on that to put
// unusual values in a reply, such as a stamp of 0 and 0, or 5 seconds with nanos of -1.
google::protobuf::Timestamp stamp(int64_t seconds, int32_t nanos) {
  google::protobuf::Timestamp out;
  out.set_seconds(seconds);
  out.set_nanos(nanos);
  return out;
}

// The empty strings and default requests would earn an InvalidArgument error from a connected
// client. Getting the connection error instead shows that the connection check comes first. A new
// client call belongs in this table as well.
TEST(AssemblyGuardTest, EveryGuardedCallFailsFirstOnAStoreThatIsNotThere) {
  const testing::DeadAddress dead;
  // connect() is never called on this client, so the expected error comes from the client's own
  // state and not from a failed attempt to reach the address.
  GlobalStoreClient client({.global_store_addr = dead.address()});
  // Every argument is bad too: the connection is checked before anything else.
  const std::vector<std::pair<const char*, std::function<absl::Status()>>> calls = {
      {"list_views", [&] { return client.list_views("").status(); }},
      {"update_artifact_view_state", [&] { return client.update_artifact_view_state({}); }},
      {"get_assembly_layout_binding",
       [&] { return client.get_assembly_layout_binding("").status(); }},
      {"update_assembly_layout_binding",
       [&] { return client.update_assembly_layout_binding("", "", 0).status(); }},
      {"get_assembly_attempt", [&] { return client.get_assembly_attempt("").status(); }},
      {"get_assembly_attempt_by_workspace",
       [&] { return client.get_assembly_attempt_by_workspace("").status(); }},
      {"upsert_assembly_attempt", [&] { return client.upsert_assembly_attempt({}).status(); }},
      {"get_assembly_readiness_cut",
       [&] { return client.get_assembly_readiness_cut("").status(); }},
      {"upsert_assembly_readiness_cut",
       [&] { return client.upsert_assembly_readiness_cut({}).status(); }},
      {"get_assembly_slot_occupancy",
       [&] { return client.get_assembly_slot_occupancy("", "").status(); }},
      {"upsert_assembly_slot_occupancy",
       [&] { return client.upsert_assembly_slot_occupancy({}).status(); }},
      {"list_assembly_slot_occupancies",
       [&] { return client.list_assembly_slot_occupancies({}, {}, {}, {}, {}).status(); }},
      {"update_assembly_slot_occupancy_state",
       [&] {
         return client.update_assembly_slot_occupancy_state("", "", "", {}, {}, {}, {}).status();
       }},
      {"get_layout_spec", [&] { return client.get_layout_spec("").status(); }},
      {"put_layout_spec", [&] { return client.put_layout_spec({}, "", "").status(); }},
      {"attach_layout_to_artifact", [&] { return client.attach_layout_to_artifact("", ""); }},
      {"list_artifact_layouts", [&] { return client.list_artifact_layouts("").status(); }},
      {"write_tensor_proof_commitments",
       [&] { return client.write_tensor_proof_commitments({}).status(); }},
      {"check_proof_commitments_match",
       [&] { return client.check_proof_commitments_match({}).status(); }},
      {"acquire_operation_lease", [&] { return client.acquire_operation_lease({}).status(); }},
      {"keepalive_operation_lease", [&] { return client.keepalive_operation_lease({}).status(); }},
      {"release_operation_lease", [&] { return client.release_operation_lease({}).status(); }},
      {"get_operation", [&] { return client.get_operation({}).status(); }},
      {"update_operation", [&] { return client.update_operation({}); }},
      {"get_artifact_binding", [&] { return client.get_artifact_binding("").status(); }},
      {"upsert_artifact_binding", [&] { return client.upsert_artifact_binding({}).status(); }},
  };
  // The table holds lambdas, not finished statuses, so a call runs only here, under a trace with
  // its name. The lambdas capture the client by reference, which works because both live until the
  // test ends.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), absl::FailedPreconditionError("GlobalStoreClient not connected"));
  }
}

// Pins the order of the client's checks: arguments first, then the time budget, then sending. With
// a zero budget a well-formed call ends in DeadlineExceeded, so an InvalidArgument result can only
// come from a check made before the budget is looked at.
TEST_F(AssemblyCallsTest, ArgumentChecksComeBeforeTheBudgetAndSendNothing) {
  // A second client on the same scripted server, with no time for any call. connect() must still
  // succeed with it, otherwise the cases below would stop at the connection check.
  GlobalStoreClient spent(
      {.global_store_addr = server_->address(), .rpc_timeout = absl::ZeroDuration()}, clock_);
  ASSERT_TRUE(spent.connect().ok());
  // Accepted but without an expiry, which is what the lease_expires_at case needs. The keyless
  // copy lacks the expiry too, yet its expected message names the ids, so the id check has to come
  // before the expiry check.
  AssemblySlotOccupancyRecord accepted{"a1", "s1"};
  accepted.state = "accepted";
  AssemblySlotOccupancyRecord keyless = accepted;
  keyless.attempt_id.clear();
  // The copies are taken at different stages, so where each one stands matters. unversioned is
  // copied before the version is set, the other two after it. None of them has tensor names, so
  // the expected messages also fix the order: ids, then version, then tensor names.
  gs::CheckProofCommitmentsMatchRequest check;
  check.set_assembly_id("as1");
  check.set_mi2_id("mi2:x");
  gs::CheckProofCommitmentsMatchRequest unversioned = check;
  check.set_proof_schema_version("v1");
  gs::CheckProofCommitmentsMatchRequest no_assembly = check;
  no_assembly.clear_assembly_id();
  gs::CheckProofCommitmentsMatchRequest no_mi2 = check;
  no_mi2.clear_mi2_id();
  // The two write requests are mirror images. This one has a version and no mi2_id, the next has
  // an mi2_id and no version, so each can trigger only its own message.
  gs::WriteTensorProofCommitmentsRequest no_mi2_write;
  no_mi2_write.set_proof_schema_version("v1");
  gs::WriteTensorProofCommitmentsRequest write;
  write.set_mi2_id("mi2:x");
  // Unlike the lambda table of the guard test, these calls run while the vector is being built.
  // The loop below only compares stored statuses, and its trace shows the expected message.
  const std::vector<std::pair<absl::Status, std::string>> cases = {
      {spent.list_views("").status(), "list_views requires artifact_id"},
      {spent.update_artifact_view_state({}), "update_artifact_view_state requires artifact_id"},
      {spent.get_assembly_layout_binding("").status(),
       "get_assembly_layout_binding requires assembly_id"},
      {spent.update_assembly_layout_binding("as1", "", 0).status(),
       "update_assembly_layout_binding requires assembly_id and layout_id"},
      {spent.get_assembly_attempt("").status(), "get_assembly_attempt requires attempt_id"},
      {spent.get_assembly_attempt_by_workspace("").status(),
       "get_assembly_attempt_by_workspace requires workspace_assembly_id"},
      {spent.upsert_assembly_attempt({"at1"}).status(),
       "upsert_assembly_attempt requires attempt_id and workspace_assembly_id"},
      {spent.get_assembly_readiness_cut("").status(),
       "get_assembly_readiness_cut requires attempt_id"},
      {spent.upsert_assembly_readiness_cut({}).status(),
       "upsert_assembly_readiness_cut requires attempt_id"},
      {spent.get_assembly_slot_occupancy("a1", "").status(),
       "get_assembly_slot_occupancy requires attempt_id and slot_id"},
      {spent.upsert_assembly_slot_occupancy(keyless).status(),
       "upsert_assembly_slot_occupancy requires attempt_id and slot_id"},
      {spent.upsert_assembly_slot_occupancy(accepted).status(),
       "accepted slot occupancies require lease_expires_at"},
      {spent.update_assembly_slot_occupancy_state("a1", "s1", "", {}, {}, {}, {}).status(),
       "update_assembly_slot_occupancy_state requires attempt_id, slot_id, and state"},
      {spent.get_layout_spec("").status(), "get_layout_spec requires layout_id"},
      {spent.put_layout_spec({}, "idx", "{}").status(),
       "put_layout_spec requires layout.index_multihash"},
      {spent.attach_layout_to_artifact("mi2:x", ""),
       "attach_layout_to_artifact requires mi2_id and layout_id"},
      {spent.list_artifact_layouts("").status(), "list_artifact_layouts requires mi2_id"},
      {spent.write_tensor_proof_commitments(no_mi2_write).status(),
       "write_tensor_proof_commitments requires mi2_id"},
      {spent.write_tensor_proof_commitments(write).status(),
       "write_tensor_proof_commitments requires proof_schema_version"},
      {spent.check_proof_commitments_match(no_assembly).status(),
       "check_proof_commitments_match requires assembly_id and mi2_id"},
      {spent.check_proof_commitments_match(no_mi2).status(),
       "check_proof_commitments_match requires assembly_id and mi2_id"},
      {spent.check_proof_commitments_match(unversioned).status(),
       "check_proof_commitments_match requires proof_schema_version"},
      {spent.check_proof_commitments_match(check).status(),
       "check_proof_commitments_match requires tensor_names"},
      {spent.get_artifact_binding("").status(), "get_artifact_binding requires artifact_id"},
      {spent.upsert_artifact_binding({"cgid:a", ""}).status(),
       "upsert_artifact_binding requires from/to artifact ids"},
  };
  for (const auto& [status, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(status, absl::InvalidArgumentError(message));
  }
  // With good arguments the spent budget decides, still before sending anything.
  EXPECT_EQ(spent.get_assembly_attempt("at1").status(),
            absl::DeadlineExceededError("RPC GetAssemblyAttempt timeout budget exhausted"));
  // server_ also records what connect() sends, for the fixture's client as well as for this one,
  // so health checks are left out of the count. The suffix is compared because the recorded method
  // is a longer path ending in the method name.
  size_t sent_calls = 0;
  for (const RecordedCall& call : server_->calls()) {
    if (!absl::EndsWith(call.method, "/HealthCheck")) ++sent_calls;
  }
  EXPECT_EQ(sent_calls, 0u);
}

// ---------------------------------------------------------------------------------------------
// Views.

gs::ListViewsResponse page(std::vector<std::string> ids, std::optional<std::string> next) {
  gs::ListViewsResponse response;
  response.set_status(gs::STATUS_OK);
  // ids was taken by value, so its strings can be moved out without touching the caller's vector.
  // The refused-page test passes a named vector and depends on that copy.
  for (std::string& id : ids) response.add_views()->set_view_id(std::move(id));
  // Keeps two kinds of last page apart. With nullopt the reply has no page_info at all, with an
  // empty string it has page_info holding an empty token. The client has to stop on both.
  if (next.has_value()) response.mutable_page_info()->set_next_page_token(*next);
  return response;
}

// The token of one reply has to become the page_token of the next request, and the views of both
// pages have to arrive in one list in the order they were served: v1, then v2 and v3.
TEST_F(AssemblyCallsTest, ViewsAreReadPageByPageUntilATokenlessPage) {
  gs::ListViewsResponse first = page({"v1"}, "t1");
  gs::ViewInfo* full = first.mutable_views(0);
  full->set_view_spec_json("{}");
  full->set_view_size(64);
  full->set_view_data_hash("h");
  *full->mutable_verified_at() = stamp(3, 5);
  // Only the covered count is set and total_bytes stays 0. That is why the expected record has 0
  // followed by 5, and it shows that a total of 0 does not make the client drop the coverage.
  full->mutable_canonical_coverage()->set_covered_bytes(5);
  gs::Range* range = full->add_canonical_ranges();
  range->set_off(8);
  range->set_len(16);
  // The empty token ends the listing after this page. Its first view also gets an all-zero
  // verified_at, which has to read the same as no time at all.
  gs::ListViewsResponse second = page({"v2", "v3"}, "");
  *second.mutable_views(0)->mutable_verified_at() = stamp(0, 0);
  server_->script("ListViews", ScriptedAnswer::ok(first));
  server_->script("ListViews", ScriptedAnswer::ok(second));
  const auto views = client_->list_views("a1");
  ASSERT_TRUE(views.ok()) << views.status();
  ASSERT_EQ(views->size(), 3u);
  // Compares the whole record, so a field that is lost or swapped on the way shows up here. The
  // time is stamp(3, 5) converted with its nanoseconds, and the range keeps offset 8 and length
  // 16.
  EXPECT_EQ(
      (*views)[0],
      (ArtifactViewRecord{
          "v1", "{}", 64, "h", kEpoch + absl::Seconds(3) + absl::Nanoseconds(5), 0, 5, {{8, 16}}}));
  EXPECT_EQ((*views)[1], ArtifactViewRecord{"v2"});  // zero time, no hash, no coverage
  // Two requests for two pages: after the empty token the client must not ask again.
  const auto calls = server_->calls("ListViews");
  ASSERT_EQ(calls.size(), 2u);
  const auto& first_ask = calls[0].request_as<gs::ListViewsRequest>();
  EXPECT_EQ(first_ask.pagination().page_size(), 200u);
  // The first request leaves the token unset instead of sending an empty one. The distinction
  // needs field presence, so comparing the value with an empty string would not catch a change.
  EXPECT_FALSE(first_ask.pagination().has_page_token());
  EXPECT_EQ(calls[1].request_as<gs::ListViewsRequest>().pagination().page_token(), "t1");

  // A page without page info ends the listing too; an empty artifact lists nothing.
  gs::ListViewsResponse bare = page({}, std::nullopt);
  // No views and no page_info is still a good reply. The result is an empty list, not an error
  // such as NotFound.
  server_->script("ListViews", ScriptedAnswer::ok(bare));
  EXPECT_TRUE(client_->list_views("a1")->empty());
}

// A listing gives the full list or an error, never a part. In each case the first page is good and
// the refusal comes with the second, so views already read have to be discarded.
TEST_F(AssemblyCallsTest, AListingFailsWholeOnAnyRefusedPage) {
  struct Case {
    const char* name;
    int status;
    absl::Status want;
  };
  // NOT_FOUND is the one refusal here with its own code and a text naming the artifact. The others
  // become Internal with the status name, and a number without a name, such as 9, prints as
  // <unknown>.
  const Case cases[] = {
      {"not_found", gs::STATUS_NOT_FOUND,
       absl::NotFoundError("views not found for artifact_id=a1")},
      {"too_many", gs::STATUS_TOO_MANY_REQUESTS,
       absl::InternalError("ListViews failed: status=STATUS_TOO_MANY_REQUESTS")},
      {"unknown", 9, absl::InternalError("ListViews failed: status=<unknown>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full page, since 200 is the page size the client asks for. Together with the token t1 it
    // makes the client go on to the second, refused page.
    std::vector<std::string> ids(200, "v");
    server_->script("ListViews", ScriptedAnswer::ok(page(ids, "t1")));
    answer<gs::ListViewsResponse>("ListViews", c.status);
    EXPECT_EQ(client_->list_views("a1").status(), c.want);
  }
}

TEST_F(AssemblyCallsTest, AStoreThatRepeatsAPageTokenEndsTheListing) {
  // t1, t2, then t1 again for ever: without the check the listing would never end.
  int served = 0;
  // The replies carry t1, t2 and t1 again. When the third arrives, the token just used was t2, so
  // comparing only with the previous token would miss the loop. The client has to remember the
  // earlier ones too.
  server_->set_handler("ListViews", [&served](const RecordedCall&) {
    ++served;
    return ScriptedAnswer::ok(page({absl::StrCat("v", served)}, served == 2 ? "t2" : "t1"));
  });
  EXPECT_EQ(client_->list_views("a1").status(),
            absl::InternalError("ListViews repeated page token 't1' for artifact_id=a1"));
  // The repeat is noticed on the third reply, before a fourth request is sent. The three views
  // already received are not returned.
  EXPECT_EQ(server_->calls("ListViews").size(), 3u);
}

// Covers which parts of an update need a view id, what ends up in the request, and how a retry and
// a refusal behave. The recorded calls add up over the whole test, so the indexes further down
// depend on the order of the updates.
TEST_F(AssemblyCallsTest, ViewStateUpdatesSendOnlyTheirPayloadAndOneVerificationTime) {
  // Leaf writes are not tied to a view, so this update is valid with an artifact id alone. It is
  // used again at the end as a well-formed request for the refusal cases.
  ArtifactViewStateUpdate leaves_only;
  leaves_only.artifact_id = "a1";
  leaves_only.leaf_writes.emplace_back().set_leaf_idx(3);
  // The hash is set, though to an empty string. Being set is what makes it view payload, so the
  // update is refused for lacking a view id. Testing for a non-empty hash instead would let it
  // through.
  ArtifactViewStateUpdate empty_hash;
  empty_hash.artifact_id = "a1";
  empty_hash.view_data_hash = "";
  ArtifactViewStateUpdate digest_only;
  digest_only.artifact_id = "a1";
  digest_only.proof_digests.emplace_back().set_tensor_name("w");
  // Breaks both rules at once, as it has proof digests and a view size but no view id. The
  // expected text is the one about the payload, so that check has to run before the one about
  // digests.
  ArtifactViewStateUpdate payload_and_digest = digest_only;
  payload_and_digest.view_size_bytes = 1;
  EXPECT_EQ(client_->update_artifact_view_state(empty_hash),
            absl::InvalidArgumentError("update_artifact_view_state view payload requires view_id"));
  EXPECT_EQ(client_->update_artifact_view_state(payload_and_digest),
            absl::InvalidArgumentError("update_artifact_view_state view payload requires view_id"));
  EXPECT_EQ(client_->update_artifact_view_state(digest_only),
            absl::InvalidArgumentError("update_artifact_view_state proof digests require view_id"));
  // The three refusals above are made by the client itself, so the store must not have seen any
  // request yet. The call indexes used later start from this zero.
  EXPECT_TRUE(server_->calls("UpdateArtifactViewState").empty());

  answer<gs::UpdateArtifactViewStateResponse>("UpdateArtifactViewState", gs::STATUS_OK);
  ASSERT_TRUE(client_->update_artifact_view_state(leaves_only).ok());
  const auto leaves = sent<gs::UpdateArtifactViewStateRequest>("UpdateArtifactViewState");
  // With no view data the view message is left out entirely. An empty view in its place would be a
  // different request, namely the bare view tested below.
  EXPECT_FALSE(leaves.has_view());
  ASSERT_EQ(leaves.leaf_writes_size(), 1);
  EXPECT_EQ(leaves.leaf_writes(0).leaf_idx(), 3u);

  // A verified view whose first attempt fails is sent again with the same verification time.
  ArtifactViewStateUpdate verified;
  verified.artifact_id = "a1";
  verified.view_id = "v1";
  verified.mark_verified = true;
  verified.canonical_covered_bytes = 5;
  // The UNAVAILABLE answer is used up by the first attempt and the OK queued after it serves the
  // second. The caller sees only the success.
  server_->script("UpdateArtifactViewState",
                  ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "blip"));
  answer<gs::UpdateArtifactViewStateResponse>("UpdateArtifactViewState", gs::STATUS_OK);
  ASSERT_TRUE(client_->update_artifact_view_state(verified).ok());
  const auto calls = server_->calls("UpdateArtifactViewState");
  // One call for the leaf writes and two for the verified view, so indexes 1 and 2 are the failed
  // attempt and its repeat.
  ASSERT_EQ(calls.size(), 3u);
  // Compares the complete requests, verified_at included. The request therefore has to be settled
  // before the first attempt and reused as it is, not rebuilt for the repeat.
  EXPECT_EQ(calls[1].request->SerializeAsString(), calls[2].request->SerializeAsString());
  const auto& view = calls[2].request_as<gs::UpdateArtifactViewStateRequest>().view();
  EXPECT_TRUE(view.has_verified_at());
  EXPECT_EQ(view.canonical_coverage().total_bytes(), 0u);  // sent with both counts
  EXPECT_EQ(view.canonical_coverage().covered_bytes(), 5u);
  EXPECT_EQ(view.view_spec_json(), "");

  // A view id and nothing else: a bare view, with no coverage (both counts 0) and no time.
  ArtifactViewStateUpdate bare;
  bare.artifact_id = "a1";
  bare.view_id = "v2";
  answer<gs::UpdateArtifactViewStateResponse>("UpdateArtifactViewState", gs::STATUS_OK);
  ASSERT_TRUE(client_->update_artifact_view_state(bare).ok());
  // Index 3 is the fourth update of this test, after the leaf writes at 0 and the two attempts for
  // the verified view at 1 and 2. An update added earlier would shift it.
  const auto bare_sent = sent<gs::UpdateArtifactViewStateRequest>("UpdateArtifactViewState", 3);
  ASSERT_TRUE(bare_sent.has_view());
  EXPECT_EQ(bare_sent.view().view_id(), "v2");
  EXPECT_EQ(bare_sent.view().view_spec_json(), "");
  EXPECT_EQ(bare_sent.view().view_size(), 0u);
  EXPECT_EQ(bare_sent.view().view_data_hash(), "");
  // Coverage is left out when neither count is given, while the verified view above, with only a
  // covered count of 5, sends the message with a total of 0. Presence has to be checked here,
  // because reading the counts gives 0 either way.
  EXPECT_FALSE(bare_sent.view().has_canonical_coverage());
  EXPECT_FALSE(bare_sent.view().has_verified_at());
  EXPECT_EQ(bare_sent.view().canonical_ranges_size(), 0);

  // Every refusal of the store, a missing artifact included, is a failure of the update.
  const struct {
    int status;
    const char* want;
  } refusals[] = {
      {gs::STATUS_NOT_FOUND, "UpdateArtifactViewState failed: status=STATUS_NOT_FOUND"},
      {9, "UpdateArtifactViewState failed: status=<unknown>"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.status);
    answer<gs::UpdateArtifactViewStateResponse>("UpdateArtifactViewState", refusal.status);
    EXPECT_EQ(client_->update_artifact_view_state(leaves_only), absl::InternalError(refusal.want));
  }
}

// ---------------------------------------------------------------------------------------------
// Layout bindings, attempts and readiness cuts.

TEST_F(AssemblyCallsTest, LayoutBindingsMapRefusalsPerOperation) {
  // The binding is present but its layout_id was never set. The client checks that the reply has a
  // binding, not that the binding is filled in, so this counts as success.
  gs::GetAssemblyLayoutBindingResponse with;
  with.mutable_binding()->set_assembly_id("as1");  // an empty layout id is returned unchanged
  with.mutable_binding()->set_binding_version(3);
  answer("GetAssemblyLayoutBinding", gs::STATUS_OK, with);
  const auto binding = client_->get_assembly_layout_binding("as1");
  ASSERT_TRUE(binding.ok()) << binding.status();
  EXPECT_EQ(binding->binding_version(), 3u);
  EXPECT_EQ(binding->layout_id(), "");

  // One reply status is tried on both calls because they translate it differently. An ordinary
  // refusal is Internal for the read but FailedPrecondition for the update, and even the two
  // NotFound texts differ.
  struct Case {
    const char* name;
    int status;
    bool has_binding;
    absl::Status get, update;
  };
  // The two rows with other refusals carry a binding and must fail all the same: the status
  // decides before the binding is looked at. Only with STATUS_OK does a missing binding become the
  // error.
  const Case cases[] = {
      {"ok_without_binding", gs::STATUS_OK, false,
       absl::InternalError("GetAssemblyLayoutBinding returned empty binding"),
       absl::InternalError("UpdateAssemblyLayoutBinding returned empty binding")},
      {"not_found", gs::STATUS_NOT_FOUND, false,
       absl::NotFoundError("assembly layout binding not found for as1"),
       absl::NotFoundError("layout binding update target not found for as1")},
      {"error", gs::STATUS_ERROR, true,
       absl::InternalError("GetAssemblyLayoutBinding failed: status=STATUS_ERROR"),
       absl::FailedPreconditionError("UpdateAssemblyLayoutBinding failed: status=STATUS_ERROR")},
      {"timed_out", gs::STATUS_TIMED_OUT, true,
       absl::InternalError("GetAssemblyLayoutBinding failed: status=STATUS_TIMED_OUT"),
       absl::FailedPreconditionError(
           "UpdateAssemblyLayoutBinding failed: status=STATUS_TIMED_OUT")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::GetAssemblyLayoutBindingResponse get;
    gs::UpdateAssemblyLayoutBindingResponse update;
    // Calling the mutable accessor is enough to make the field present, with its contents at their
    // defaults. That separates an empty binding from no binding.
    if (c.has_binding) {
      get.mutable_binding();
      update.mutable_binding();
    }
    answer("GetAssemblyLayoutBinding", c.status, get);
    answer("UpdateAssemblyLayoutBinding", c.status, update);
    EXPECT_EQ(client_->get_assembly_layout_binding("as1").status(), c.get);
    // An expected version of 0 is an ordinary argument and is not rejected as missing. Only the
    // two ids are required.
    EXPECT_EQ(client_->update_assembly_layout_binding("as1", "l1", 0).status(), c.update);
  }
  // One read before the table and four inside it make five. A repeat after the TIMED_OUT reply
  // would raise the count: a refusal inside a delivered reply is final, while a failed transport
  // such as UNAVAILABLE is tried again.
  EXPECT_EQ(server_->calls("GetAssemblyLayoutBinding").size(), 5u);  // judged once, never retried
  const auto update = sent<gs::UpdateAssemblyLayoutBindingRequest>("UpdateAssemblyLayoutBinding");
  EXPECT_EQ(update.layout_id(), "l1");
  EXPECT_EQ(update.expected_binding_version(), 0u);
}

// The store owns the creation and update times. Those in the caller's record are dropped from the
// request, and the returned record is built from the reply alone, even where the two disagree.
TEST_F(AssemblyCallsTest, AttemptsAndCutsSendNoTimesAndReadTheStores) {
  // Both times are set on purpose, so that their absence from the request proves they were left
  // out. The record bytes start with a NUL and need the explicit length 2, as a plain C string
  // would end there and give an empty value.
  AssemblyAttemptEntry attempt{"at1",
                               "ws1",
                               "l1",
                               "digest",
                               "op1",
                               std::string("\0\1", 2),
                               kEpoch + absl::Seconds(9),
                               kEpoch + absl::Seconds(9)};
  gs::UpsertAssemblyAttemptResponse stored;
  gs::AssemblyAttempt* reply = stored.mutable_attempt();
  reply->set_attempt_id("at1");
  reply->set_workspace_assembly_id("ws-other");  // compared by nobody
  *reply->mutable_created_at() = stamp(0, 0);
  *reply->mutable_updated_at() = stamp(5, -1);
  answer("UpsertAssemblyAttempt", gs::STATUS_OK, stored);
  const auto upserted = client_->upsert_assembly_attempt(attempt);
  ASSERT_TRUE(upserted.ok()) << upserted.status();
  // Nothing of the request leaks into the result: l1, digest and op1 are gone because the reply
  // lacks them. The zero created_at reads as no time, and 5 seconds with nanos of -1 becomes
  // 4.999999999 seconds.
  EXPECT_EQ(*upserted, (AssemblyAttemptEntry{"at1", "ws-other", "", "", "", "", std::nullopt,
                                             kEpoch + absl::Seconds(5) - absl::Nanoseconds(1)}));
  const auto sent_attempt = sent<gs::UpsertAssemblyAttemptRequest>("UpsertAssemblyAttempt");
  EXPECT_FALSE(sent_attempt.attempt().has_created_at());
  EXPECT_FALSE(sent_attempt.attempt().has_updated_at());
  EXPECT_EQ(sent_attempt.attempt().attempt_record_proto(), std::string("\0\1", 2));
  EXPECT_EQ(sent_attempt.attempt().coordinator_operation_id(), "op1");

  // created_at is one second here and one nanosecond in the reply, so the result shows which of
  // the two was used.
  AssemblyReadinessCutEntry cut{"at1", "cut-bytes", kEpoch + absl::Seconds(1), std::nullopt};
  gs::UpsertAssemblyReadinessCutResponse cut_reply;
  cut_reply.mutable_readiness_cut()->set_attempt_id("at1");
  *cut_reply.mutable_readiness_cut()->mutable_created_at() = stamp(0, 1);
  answer("UpsertAssemblyReadinessCut", gs::STATUS_OK, cut_reply);
  // Only a stamp with both parts zero means no time. One nanosecond after the epoch is a real time
  // and must survive. The cut bytes are empty because the reply has none, although the request
  // carried some.
  EXPECT_EQ(*client_->upsert_assembly_readiness_cut(cut),
            (AssemblyReadinessCutEntry{"at1", "", kEpoch + absl::Nanoseconds(1), std::nullopt}));
  const auto sent_cut = sent<gs::UpsertAssemblyReadinessCutRequest>("UpsertAssemblyReadinessCut");
  EXPECT_EQ(sent_cut.readiness_cut().readiness_cut_proto(), "cut-bytes");
  EXPECT_FALSE(sent_cut.readiness_cut().has_created_at());

  // The two reads fill the two alternatives of the request's key.
  gs::GetAssemblyAttemptResponse found;
  found.mutable_attempt()->set_attempt_id("at1");
  // Queued twice, once for each of the two reads below, since both go through the same store
  // method.
  answer("GetAssemblyAttempt", gs::STATUS_OK, found);
  answer("GetAssemblyAttempt", gs::STATUS_OK, found);
  ASSERT_TRUE(client_->get_assembly_attempt("at1").ok());
  ASSERT_TRUE(client_->get_assembly_attempt_by_workspace("ws1").ok());
  // The key is a oneof, so setting one alternative clears the other. key_case tells which one was
  // sent even where the value alone would not.
  EXPECT_EQ(sent<gs::GetAssemblyAttemptRequest>("GetAssemblyAttempt", 0).key_case(),
            gs::GetAssemblyAttemptRequest::kAttemptId);
  EXPECT_EQ(sent<gs::GetAssemblyAttemptRequest>("GetAssemblyAttempt", 1).workspace_assembly_id(),
            "ws1");
}

// Both reads of an attempt and the read of a cut turn NOT_FOUND into NotFound, while the upserts
// report the same status as Internal. The texts are compared in full, so rewording one in the
// client breaks this test.
TEST_F(AssemblyCallsTest, AttemptAndCutRepliesMapToFixedTexts) {
  // by_id and by_workspace are two ways into one store method. Their expectations differ only for
  // NOT_FOUND, where the text names the key the caller used: a1, or workspace w1.
  struct Case {
    const char* name;
    int status;
    bool has_record;
    absl::Status by_id, by_workspace, attempt_upsert, cut_get, cut_upsert;
  };
  // In the rows that fail by status the reply does carry a record, which must be ignored. The -1
  // row shows that a negative number without a status name is handled like any other unknown one,
  // and is not taken for success.
  const Case cases[] = {
      {"empty", gs::STATUS_OK, false,
       absl::InternalError("GetAssemblyAttempt returned empty attempt"),
       absl::InternalError("GetAssemblyAttempt returned empty attempt"),
       absl::InternalError("UpsertAssemblyAttempt returned empty attempt"),
       absl::InternalError("GetAssemblyReadinessCut returned empty readiness_cut"),
       absl::InternalError("UpsertAssemblyReadinessCut returned empty readiness_cut")},
      {"not_found", gs::STATUS_NOT_FOUND, true,
       absl::NotFoundError("assembly attempt not found for a1"),
       absl::NotFoundError("assembly attempt not found for workspace w1"),
       absl::InternalError("UpsertAssemblyAttempt failed: status=STATUS_NOT_FOUND"),
       absl::NotFoundError("assembly readiness cut not found for a1"),
       absl::InternalError("UpsertAssemblyReadinessCut failed: status=STATUS_NOT_FOUND")},
      {"sync", gs::STATUS_STATE_SYNC_REQUIRED, true,
       absl::InternalError("GetAssemblyAttempt failed: status=STATUS_STATE_SYNC_REQUIRED"),
       absl::InternalError("GetAssemblyAttempt failed: status=STATUS_STATE_SYNC_REQUIRED"),
       absl::InternalError("UpsertAssemblyAttempt failed: status=STATUS_STATE_SYNC_REQUIRED"),
       absl::InternalError("GetAssemblyReadinessCut failed: status=STATUS_STATE_SYNC_REQUIRED"),
       absl::InternalError("UpsertAssemblyReadinessCut failed: status=STATUS_STATE_SYNC_REQUIRED")},
      {"negative", -1, true, absl::InternalError("GetAssemblyAttempt failed: status=<unknown>"),
       absl::InternalError("GetAssemblyAttempt failed: status=<unknown>"),
       absl::InternalError("UpsertAssemblyAttempt failed: status=<unknown>"),
       absl::InternalError("GetAssemblyReadinessCut failed: status=<unknown>"),
       absl::InternalError("UpsertAssemblyReadinessCut failed: status=<unknown>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::GetAssemblyAttemptResponse get;
    gs::UpsertAssemblyAttemptResponse upsert;
    gs::GetAssemblyReadinessCutResponse cut_get;
    gs::UpsertAssemblyReadinessCutResponse cut_upsert;
    if (c.has_record) {
      get.mutable_attempt();
      upsert.mutable_attempt();
      cut_get.mutable_readiness_cut();
      cut_upsert.mutable_readiness_cut();
    }
    // Two answers for GetAssemblyAttempt, one for the read by id and one for the read by
    // workspace. With a single one the second read would have no answer of its own for this case.
    answer("GetAssemblyAttempt", c.status, get);
    answer("GetAssemblyAttempt", c.status, get);
    answer("UpsertAssemblyAttempt", c.status, upsert);
    answer("GetAssemblyReadinessCut", c.status, cut_get);
    answer("UpsertAssemblyReadinessCut", c.status, cut_upsert);
    EXPECT_EQ(client_->get_assembly_attempt("a1").status(), c.by_id);
    EXPECT_EQ(client_->get_assembly_attempt_by_workspace("w1").status(), c.by_workspace);
    // Only the required ids are filled in, which is just enough to pass the argument checks and
    // reach the reply handling under test.
    EXPECT_EQ(client_->upsert_assembly_attempt({"a1", "w1"}).status(), c.attempt_upsert);
    EXPECT_EQ(client_->get_assembly_readiness_cut("a1").status(), c.cut_get);
    EXPECT_EQ(client_->upsert_assembly_readiness_cut({"a1"}).status(), c.cut_upsert);
  }
}

// ---------------------------------------------------------------------------------------------
// Slot occupancies.

TEST_F(AssemblyCallsTest, OccupanciesCarryTheirLeaseExpiryAndNoStoreTimes) {
  // The caller's expiry is sent, since it belongs to the lease, but created_at and updated_at are
  // not. They are set here only to show that they are dropped.
  AssemblySlotOccupancyRecord occupancy{"a1", "s1"};
  occupancy.binding_id = "b1";
  occupancy.lease_generation = 2;
  occupancy.state = "accepted";
  // Half a second before the epoch tests the conversion of negative times. Timestamp nanos count
  // forward from the second, so -0.5 s has to be sent as -1 seconds plus 500000000 nanos, not as 0
  // seconds with negative nanos.
  occupancy.lease_expires_at = kEpoch - absl::Milliseconds(500);
  occupancy.created_at = kEpoch + absl::Seconds(1);
  occupancy.updated_at = kEpoch + absl::Seconds(2);
  gs::UpsertAssemblySlotOccupancyResponse stored;
  gs::AssemblySlotOccupancy* reply = stored.mutable_occupancy();
  reply->set_attempt_id("a1");
  reply->set_slot_id("s1");
  // Set explicitly to an empty string, while the expected record never touches the field. The two
  // must compare equal, so an empty id from the store reads as none.
  reply->set_structural_view_id("");
  *reply->mutable_lease_expires_at() = stamp(1, 500000000);
  *reply->mutable_created_at() = stamp(0, 0);
  reply->set_state("accepted");
  answer("UpsertAssemblySlotOccupancy", gs::STATUS_OK, stored);
  const auto upserted = client_->upsert_assembly_slot_occupancy(occupancy);
  ASSERT_TRUE(upserted.ok()) << upserted.status();
  // binding_id and the generation 2 are missing on purpose: the reply does not have them, and the
  // client must not fill them in from the request. The expiry of 1 second and 500000000 nanos
  // reads as 1500 ms, and the zero created_at as no time.
  AssemblySlotOccupancyRecord want{"a1", "s1"};
  want.lease_expires_at = kEpoch + absl::Milliseconds(1500);
  want.state = "accepted";
  EXPECT_EQ(*upserted, want);
  const auto request = sent<gs::UpsertAssemblySlotOccupancyRequest>("UpsertAssemblySlotOccupancy");
  EXPECT_EQ(request.occupancy().lease_expires_at().seconds(), -1);
  EXPECT_EQ(request.occupancy().lease_expires_at().nanos(), 500000000);
  EXPECT_FALSE(request.occupancy().has_created_at());
  EXPECT_FALSE(request.occupancy().has_updated_at());
  EXPECT_EQ(request.occupancy().binding_id(), "b1");

  // Only the exact text "accepted" needs an expiry.
  for (const char* state : {"Accepted", "released"}) {
    SCOPED_TRACE(state);
    // No expiry is set, and the upsert must still go out. The comparison is case-sensitive, so a
    // capitalised Accepted is not covered by the rule.
    AssemblySlotOccupancyRecord other{"a1", "s1"};
    other.state = state;
    answer("UpsertAssemblySlotOccupancy", gs::STATUS_OK, stored);
    EXPECT_TRUE(client_->upsert_assembly_slot_occupancy(other).ok());
  }
  // The accepted record and the two other states make three, so neither of the two was stopped by
  // the client.
  EXPECT_EQ(server_->calls("UpsertAssemblySlotOccupancy").size(), 3u);
}

// Optional arguments and state lists are passed on as the caller gave them: the client does not
// remove duplicates or empty entries, and it does not sort what comes back.
TEST_F(AssemblyCallsTest, StateUpdatesAndListsSendOnlyWhatIsGiven) {
  gs::UpdateAssemblySlotOccupancyStateResponse updated;
  updated.mutable_occupancy()->set_state("released");
  updated.mutable_occupancy()->set_structural_view_id("sv1");
  answer("UpdateAssemblySlotOccupancyState", gs::STATUS_OK, updated);
  // The generation is given as 0, which is a value and not the same as leaving the argument out.
  // The repeated state is deliberate too, and both entries must reach the store.
  const auto record = client_->update_assembly_slot_occupancy_state(
      "a1", "s1", "released", "lease-1", 0, kEpoch + absl::Seconds(30), {"accepted", "accepted"});
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ(record->structural_view_id, "sv1");
  const auto update =
      sent<gs::UpdateAssemblySlotOccupancyStateRequest>("UpdateAssemblySlotOccupancyState");
  EXPECT_EQ(update.expected_lease_id(), "lease-1");
  EXPECT_EQ(update.expected_lease_generation(), 0u);
  EXPECT_THAT(update.current_states(), ElementsAre("accepted", "accepted"));
  EXPECT_EQ(update.lease_expires_at().seconds(), 30);

  gs::ListAssemblySlotOccupanciesResponse listed;
  // Out of order on purpose. The first record returned has to be s3; a client that sorted by slot
  // would put s1 there.
  for (const char* slot : {"s3", "s1", "s2"}) listed.add_occupancies()->set_slot_id(slot);
  answer("ListAssemblySlotOccupancies", gs::STATUS_OK, listed);
  // The states hold an empty string next to a real one. It is sent like any other entry, so the
  // store receives two states and not one.
  const auto occupancies = client_->list_assembly_slot_occupancies("a1", std::nullopt, "",
                                                                   std::nullopt, {"accepted", ""});
  ASSERT_TRUE(occupancies.ok()) << occupancies.status();
  ASSERT_EQ(occupancies->size(), 3u);
  EXPECT_EQ((*occupancies)[0].slot_id, "s3");
  const auto list = sent<gs::ListAssemblySlotOccupanciesRequest>("ListAssemblySlotOccupancies");
  EXPECT_EQ(list.attempt_id(), "a1");
  EXPECT_THAT(list.states(), ElementsAre("accepted", ""));
  answer<gs::ListAssemblySlotOccupanciesResponse>("ListAssemblySlotOccupancies", gs::STATUS_OK);
  // A listing with no filter at all is allowed, and a good reply without occupancies gives an
  // empty list, not an error.
  EXPECT_TRUE(client_->list_assembly_slot_occupancies({}, {}, {}, {}, {})->empty());
}

// The read and the state update name the slot as a1/s1 in their NotFound text. The upsert and the
// listing have no such case and report the same status as Internal.
TEST_F(AssemblyCallsTest, OccupancyRepliesMapToFixedTexts) {
  struct Case {
    const char* name;
    int status;
    bool has_occupancy;
    // The listing is the odd one out for an OK reply with nothing in it. A missing occupancy is an
    // error for the three calls that return one record, while an empty list is a valid result.
    absl::Status get, upsert, list, update;
  };
  const Case cases[] = {
      {"empty", gs::STATUS_OK, false,
       absl::InternalError("GetAssemblySlotOccupancy returned empty occupancy"),
       absl::InternalError("UpsertAssemblySlotOccupancy returned empty occupancy"),
       absl::OkStatus(),
       absl::InternalError("UpdateAssemblySlotOccupancyState returned empty occupancy")},
      {"not_found", gs::STATUS_NOT_FOUND, true,
       absl::NotFoundError("assembly slot occupancy not found for a1/s1"),
       absl::InternalError("UpsertAssemblySlotOccupancy failed: status=STATUS_NOT_FOUND"),
       absl::InternalError("ListAssemblySlotOccupancies failed: status=STATUS_NOT_FOUND"),
       absl::NotFoundError("assembly slot occupancy not found for a1/s1")},
      {"unknown", 9, true, absl::InternalError("GetAssemblySlotOccupancy failed: status=<unknown>"),
       absl::InternalError("UpsertAssemblySlotOccupancy failed: status=<unknown>"),
       absl::InternalError("ListAssemblySlotOccupancies failed: status=<unknown>"),
       absl::InternalError("UpdateAssemblySlotOccupancyState failed: status=<unknown>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::GetAssemblySlotOccupancyResponse get;
    gs::UpsertAssemblySlotOccupancyResponse upsert;
    gs::UpdateAssemblySlotOccupancyStateResponse update;
    if (c.has_occupancy) {
      get.mutable_occupancy();
      upsert.mutable_occupancy();
      update.mutable_occupancy();
    }
    answer("GetAssemblySlotOccupancy", c.status, get);
    answer("UpsertAssemblySlotOccupancy", c.status, upsert);
    answer<gs::ListAssemblySlotOccupanciesResponse>("ListAssemblySlotOccupancies", c.status);
    answer("UpdateAssemblySlotOccupancyState", c.status, update);
    EXPECT_EQ(client_->get_assembly_slot_occupancy("a1", "s1").status(), c.get);
    // The state is empty here, so the rule that accepted occupancies need an expiry does not apply
    // and the request reaches the store.
    EXPECT_EQ(client_->upsert_assembly_slot_occupancy({"a1", "s1"}).status(), c.upsert);
    EXPECT_EQ(client_->list_assembly_slot_occupancies("a1", {}, {}, {}, {}).status(), c.list);
    EXPECT_EQ(
        client_->update_assembly_slot_occupancy_state("a1", "s1", "x", {}, {}, {}, {}).status(),
        c.update);
  }
}

// ---------------------------------------------------------------------------------------------
// Layout specs and artifact layouts.

TEST_F(AssemblyCallsTest, LayoutSpecsGoWholeAndComeBackAsRecords) {
  // index_multihash is the only part of the spec the client is known to insist on in these tests.
  // The view id and the tensor entry are there to show that the rest travels unchanged.
  layout::v1::LayoutSpec spec;
  spec.set_index_multihash("bidx");
  spec.add_expected_view_ids("v1");
  (*spec.mutable_tensors())["w"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  gs::PutLayoutSpecResponse put;
  put.set_layout_id("L1");
  answer("PutLayoutSpec", gs::STATUS_OK, put);
  // The two text arguments may be empty and are then sent empty. Only the spec's index_multihash
  // is checked before sending.
  EXPECT_EQ(client_->put_layout_spec(spec, "", ""), absl::StatusOr<std::string>("L1"));
  const auto request = sent<gs::PutLayoutSpecRequest>("PutLayoutSpec");
  // Comparing serialized bytes works because the tensors map has a single entry. Protobuf does not
  // fix the order of map entries, so with several of them equal specs could serialize differently.
  EXPECT_EQ(request.layout().SerializeAsString(), spec.SerializeAsString());
  EXPECT_EQ(request.canonical_index_data(), "");
  EXPECT_EQ(request.layout_json(), "");
  // STATUS_OK alone is not enough for this call, since its whole result is the layout id. Without
  // one it has to fail instead of returning an empty string.
  answer<gs::PutLayoutSpecResponse>("PutLayoutSpec", gs::STATUS_OK);
  EXPECT_EQ(client_->put_layout_spec(spec, "idx", "{}").status(),
            absl::InternalError("PutLayoutSpec returned empty layout_id"));
  // This reply still carries the id L1, which must not be returned: the status is judged first.
  // NOT_FOUND has no special meaning for a put and becomes Internal.
  answer("PutLayoutSpec", gs::STATUS_NOT_FOUND, put);
  EXPECT_EQ(client_->put_layout_spec(spec, "idx", "{}").status(),
            absl::InternalError("PutLayoutSpec failed: status=STATUS_NOT_FOUND"));
  EXPECT_EQ(sent<gs::PutLayoutSpecRequest>("PutLayoutSpec", 1).layout_json(), "{}");

  gs::GetLayoutSpecResponse got;
  got.mutable_record();  // present, every field at its default: a record
  answer("GetLayoutSpec", gs::STATUS_OK, got);
  EXPECT_TRUE(client_->get_layout_spec("L1").ok());
  struct Case {
    int status;
    bool has_record;
    absl::Status want;
  };
  // The refused replies have a record and the accepted one has none, so neither check can stand in
  // for the other. STATUS_UNSPECIFIED counts as a refusal, not as success.
  for (const Case& c :
       {Case{gs::STATUS_OK, false, absl::InternalError("GetLayoutSpec returned empty record")},
        Case{gs::STATUS_NOT_FOUND, true, absl::NotFoundError("layout spec not found for L1")},
        Case{gs::STATUS_UNSPECIFIED, true,
             absl::InternalError("GetLayoutSpec failed: status=STATUS_UNSPECIFIED")}}) {
    gs::GetLayoutSpecResponse response;
    if (c.has_record) response.mutable_record();
    answer("GetLayoutSpec", c.status, response);
    EXPECT_EQ(client_->get_layout_spec("L1").status(), c.want);
  }
}

// Attaching returns no data, so the reply status is the whole result. Its NotFound text names both
// ids and does not say which of them was missing.
TEST_F(AssemblyCallsTest, ArtifactLayoutsAttachAndListInTheStoresOrder) {
  answer<gs::AttachLayoutToArtifactResponse>("AttachLayoutToArtifact", gs::STATUS_OK);
  EXPECT_TRUE(client_->attach_layout_to_artifact("M1", "L1").ok());
  answer<gs::AttachLayoutToArtifactResponse>("AttachLayoutToArtifact", gs::STATUS_NOT_FOUND);
  EXPECT_EQ(client_->attach_layout_to_artifact("M1", "L1"),
            absl::NotFoundError("AttachLayoutToArtifact not found: mi2_id=M1 layout_id=L1"));
  answer<gs::AttachLayoutToArtifactResponse>("AttachLayoutToArtifact", 9);
  EXPECT_EQ(client_->attach_layout_to_artifact("M1", "L1"),
            absl::InternalError("AttachLayoutToArtifact failed: status=<unknown>"));

  gs::ListArtifactLayoutsResponse listed;
  // The repeated L2 and the unsorted order must come through as they are. A client that collected
  // the ids in a set would fail here.
  for (const char* id : {"L2", "L1", "L2"}) listed.add_layout_ids(id);
  answer("ListArtifactLayouts", gs::STATUS_OK, listed);
  EXPECT_THAT(*client_->list_artifact_layouts("M1"), ElementsAre("L2", "L1", "L2"));
  answer<gs::ListArtifactLayoutsResponse>("ListArtifactLayouts", gs::STATUS_NOT_FOUND);
  EXPECT_EQ(client_->list_artifact_layouts("M1").status(),
            absl::NotFoundError("artifact layouts not found for M1"));
}

// ---------------------------------------------------------------------------------------------
// Proof commitments and operation leases: carriers.

TEST_F(AssemblyCallsTest, ProofCarriersJudgeOnlyTheReplyStatus) {
  // Has the two fields the client checks and no commitments. An empty write is left to the store
  // to judge, and an inserted count of 0 is still success.
  gs::WriteTensorProofCommitmentsRequest write;
  write.set_mi2_id("mi2:x");
  write.set_proof_schema_version("v1");
  gs::WriteTensorProofCommitmentsResponse inserted;
  inserted.set_inserted(0);
  answer("WriteTensorProofCommitments", gs::STATUS_OK, inserted);
  EXPECT_TRUE(client_->write_tensor_proof_commitments(write).ok());  // no commitments at all
  // The two proof calls part ways on NOT_FOUND: a write reports it as Internal with the status
  // name, while the check below reports NotFound with a fixed text that has no ids.
  answer<gs::WriteTensorProofCommitmentsResponse>("WriteTensorProofCommitments",
                                                  gs::STATUS_NOT_FOUND);
  EXPECT_EQ(client_->write_tensor_proof_commitments(write).status(),
            absl::InternalError("WriteTensorProofCommitments failed: status=STATUS_NOT_FOUND"));

  gs::CheckProofCommitmentsMatchRequest check;
  check.set_assembly_id("as1");
  check.set_mi2_id("mi2:x");
  check.set_proof_schema_version("v1");
  check.add_tensor_names("w");
  // A mismatch is a successful answer. The call returns OK and the result is in match(), so a
  // caller who looks only at the status would take differing commitments for equal ones.
  gs::CheckProofCommitmentsMatchResponse mismatch;
  mismatch.set_match(false);
  answer("CheckProofCommitmentsMatch", gs::STATUS_OK, mismatch);
  const auto matched = client_->check_proof_commitments_match(check);
  ASSERT_TRUE(matched.ok()) << matched.status();
  EXPECT_FALSE(matched->match());
  answer<gs::CheckProofCommitmentsMatchResponse>("CheckProofCommitmentsMatch",
                                                 gs::STATUS_NOT_FOUND);
  EXPECT_EQ(client_->check_proof_commitments_match(check).status(),
            absl::NotFoundError("CheckProofCommitmentsMatch not found"));
  answer<gs::CheckProofCommitmentsMatchResponse>("CheckProofCommitmentsMatch", gs::STATUS_ERROR);
  EXPECT_EQ(client_->check_proof_commitments_match(check).status(),
            absl::InternalError("CheckProofCommitmentsMatch failed: status=STATUS_ERROR"));
  // Index 0 is the check that found the mismatch. The request has to arrive byte for byte as the
  // caller built it, with nothing added or normalised on the way.
  EXPECT_EQ(server_->calls("CheckProofCommitmentsMatch")[0].request->SerializeAsString(),
            check.SerializeAsString());
}

// For these calls the client neither checks the request nor turns a refusal in the reply into an
// error. Empty requests are sent as they are, and callers have to read acquired() or released()
// themselves.
TEST_F(AssemblyCallsTest, OperationCarriersReturnRefusalsAsAnswers) {
  // acquired is left at its default of false while the lease names another owner. The caller gets
  // OK together with that lease and can see who holds it.
  op::AcquireOperationLeaseResponse not_acquired;
  not_acquired.mutable_lease()->set_owner_id("other");
  server_->script("AcquireOperationLease", ScriptedAnswer::ok(not_acquired));
  const auto acquired = client_->acquire_operation_lease({});
  ASSERT_TRUE(acquired.ok()) << acquired.status();
  EXPECT_FALSE(acquired->acquired());
  EXPECT_EQ(acquired->lease().owner_id(), "other");
  server_->script("ReleaseOperationLease", ScriptedAnswer::ok(op::ReleaseOperationLeaseResponse()));
  EXPECT_FALSE(client_->release_operation_lease({})->released());
  server_->script("UpdateOperation", ScriptedAnswer::ok(op::UpdateOperationResponse()));
  // This call returns a bare status, so a default reply counts as success and nothing in it
  // reaches the caller.
  EXPECT_TRUE(client_->update_operation({}).ok());
  server_->script("GetOperation", ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND, "no op"));
  // Here NOT_FOUND is an error of the call itself, not a status inside a reply, and it is passed
  // on with the server's own text. The single recorded call shows that this code is not retried,
  // in contrast to UNAVAILABLE below.
  EXPECT_EQ(client_->get_operation({}).status(), absl::NotFoundError("no op"));
  EXPECT_EQ(server_->calls("GetOperation").size(), 1u);

  // A keepalive the store keeps failing is sent retry limit plus one times, unchanged.
  op::KeepaliveOperationLeaseRequest keepalive;
  keepalive.set_lease_token("tok");
  keepalive.set_ttl_ms(5000);
  // Answers without limit, unlike a scripted answer that serves one call, so it is the client that
  // ends the attempts and not the script running out.
  server_->answer_always("KeepaliveOperationLease",
                         ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(client_->keepalive_operation_lease(keepalive).status(), absl::UnavailableError("down"));
  const auto calls = server_->calls("KeepaliveOperationLease");
  // One first attempt plus three retries. The caller then gets the last transport error unchanged,
  // with its code and text.
  ASSERT_EQ(calls.size(), 4u);
  for (const RecordedCall& call : calls) {
    EXPECT_EQ(call.request->SerializeAsString(), keepalive.SerializeAsString());
  }
}

// ---------------------------------------------------------------------------------------------
// Artifact bindings.

TEST_F(AssemblyCallsTest, BindingsConvertTheirCreationTime) {
  // created is what the store sends and want is what the record should hold. Both are optional,
  // because a missing time is a case of its own on either side.
  struct Case {
    const char* name;
    std::optional<google::protobuf::Timestamp> created;
    std::optional<absl::Time> want;
  };
  // An absent stamp and an all-zero stamp both read as no time, so the epoch itself never appears
  // as a creation time. Five seconds is converted normally.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"zero", stamp(0, 0), std::nullopt},
      {"five_seconds", stamp(5, 0), kEpoch + absl::Seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::GetArtifactBindingResponse response;
    response.mutable_binding()->set_from_artifact_id("cgid:a");
    // The kind is set by number to show that it is carried over as it is. Mapping values to a
    // default kind in the client would lose the 7 checked below.
    response.mutable_binding()->set_kind(static_cast<gs::ArtifactBindingKind>(7));
    // Guarded because calling mutable_created_at makes the field present. Without the condition
    // the absent case would turn into the zero case.
    if (c.created.has_value()) *response.mutable_binding()->mutable_created_at() = *c.created;
    answer("GetArtifactBinding", gs::STATUS_OK, response);
    const auto binding = client_->get_artifact_binding("cgid:a");
    ASSERT_TRUE(binding.ok()) << binding.status();
    EXPECT_EQ(binding->created_at, c.want);
    EXPECT_EQ(static_cast<int>(binding->kind), 7);
  }
  // An OK reply without a binding is an error, not an empty record, so a caller that gets a record
  // knows the store sent one.
  answer<gs::GetArtifactBindingResponse>("GetArtifactBinding", gs::STATUS_OK);
  EXPECT_EQ(client_->get_artifact_binding("cgid:a").status(),
            absl::InternalError("GetArtifactBinding returned empty binding"));
  answer<gs::GetArtifactBindingResponse>("GetArtifactBinding", gs::STATUS_NOT_FOUND);
  EXPECT_EQ(client_->get_artifact_binding("cgid:a").status(),
            absl::NotFoundError("artifact binding not found for cgid:a"));
}

// An upsert does not always store what it was given. When the store keeps an older binding, the
// call still succeeds and returns that one, so callers have to read the returned target instead of
// assuming their own.
TEST_F(AssemblyCallsTest, BindingUpsertsReturnTheStoresBinding) {
  // Asks for the target mi2:new, while the reply below keeps mi2:old. The creation time is set
  // only to show that it is not sent.
  ArtifactBindingRecord binding{"cgid:a", "mi2:new", gs::ARTIFACT_BINDING_KIND_SEAL,
                                kEpoch + absl::Seconds(1)};
  gs::UpsertArtifactBindingResponse kept;
  kept.mutable_binding()->set_from_artifact_id("cgid:a");
  kept.mutable_binding()->set_to_artifact_id("mi2:old");
  kept.set_created(false);
  answer("UpsertArtifactBinding", gs::STATUS_OK, kept);
  // The target and the created flag come from the reply. The expected record leaves the kind at
  // its default, because the reply did not set it and the client must not copy the requested one.
  EXPECT_EQ(*client_->upsert_artifact_binding(binding),
            (ArtifactBindingUpsertResult{{"cgid:a", "mi2:old"}, false}));
  const auto request = sent<gs::UpsertArtifactBindingRequest>("UpsertArtifactBinding");
  EXPECT_EQ(request.binding().to_artifact_id(), "mi2:new");
  EXPECT_EQ(request.binding().kind(), gs::ARTIFACT_BINDING_KIND_SEAL);
  EXPECT_FALSE(request.binding().has_created_at());

  // The flag claims success but there is no binding to return, so the call fails. created is never
  // accepted in place of the binding.
  gs::UpsertArtifactBindingResponse created_without_binding;
  created_without_binding.set_created(true);
  answer("UpsertArtifactBinding", gs::STATUS_OK, created_without_binding);
  EXPECT_EQ(client_->upsert_artifact_binding(binding).status(),
            absl::InternalError("UpsertArtifactBinding returned empty binding"));
  // Reuses the complete reply from above with a refusing status. The binding in it is ignored, and
  // an upsert reports NOT_FOUND as Internal while get_artifact_binding reports it as NotFound.
  answer("UpsertArtifactBinding", gs::STATUS_NOT_FOUND, kept);
  EXPECT_EQ(client_->upsert_artifact_binding(binding).status(),
            absl::InternalError("UpsertArtifactBinding failed: status=STATUS_NOT_FOUND"));
}

}  // namespace
}  // namespace marrowgate::store::components

#include "daemon/service/materialization/realization/group_realization.h"

#include <string>
#include <vector>

#include "core/store/components/testing/fake_global_store_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace gs = ::marrowgate::global_store::v1;
using store::components::GlobalStoreRpcOptions;
using store::components::testing::FakeGlobalStoreClient;
using ::testing::ElementsAre;

constexpr char kBegin[] = "begin_or_join_group_realization";
constexpr char kPrepared[] = "report_group_realization_prepared";

v2::GroupRealizationOptions valid_options(const std::string& part_id = "p1") {
  v2::GroupRealizationOptions options;
  options.set_enabled(true);
  options.set_deadline_unix_nanos(99);
  v2::KeyVersionReference* key = options.mutable_version()->mutable_key_reference();
  key->set_key("model");
  key->set_namespace_("ns");
  key->set_expected_generation(4);
  v2::SemanticGroupContext* group = options.mutable_group();
  group->set_group_kind("shards");
  group->set_group_id("llama");
  group->set_epoch(3);
  group->set_total_parts(2);
  group->set_part_id(part_id);
  group->add_required_part_ids("p0");
  group->add_required_part_ids("p1");
  return options;
}

// A join answer for `part_id` in transaction "txn-1".
gs::BeginOrJoinGroupRealizationResponse joined(const std::string& part_id = "p1") {
  gs::BeginOrJoinGroupRealizationResponse r;
  r.set_status(gs::STATUS_OK);
  r.set_transaction_id("txn-1");
  r.mutable_version_set()->set_version_set_id("vs-1");
  r.mutable_version_set()->set_manifest_hash("mh");
  r.mutable_version_set()->set_manifest_generation(5);
  r.set_realization_kind(gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION);
  r.set_key_generation(11);
  gs::GroupVersionSetPart* part = r.mutable_part();
  part->set_part_id(part_id);
  part->mutable_selection()->set_artifact_id("mi2:part-" + part_id);
  part->set_selection_hash(std::string("\x01\xab", 2));
  part->mutable_requested_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  part->mutable_requested_byte_space()->set_id("view-1");
  return r;
}

TEST(PlanGroupRealizationTest, MembershipOnlyForEnabledValidOptions) {
  absl::StatusOr<GroupRealizationPlan> none = plan_group_realization("op-1", nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->transport_request_id, "op-1");
  EXPECT_FALSE(none->membership.has_value());

  // Disabled options are not validated at all.
  v2::GroupRealizationOptions disabled;
  disabled.mutable_group()->set_total_parts(0);
  absl::StatusOr<GroupRealizationPlan> off = plan_group_realization("", &disabled);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->membership.has_value());
  EXPECT_TRUE(check_staged_publish_requirement(&disabled, false).ok());

  const v2::GroupRealizationOptions options = valid_options();
  absl::StatusOr<GroupRealizationPlan> on = plan_group_realization("op-1", &options);
  ASSERT_TRUE(on.ok()) << on.status();
  EXPECT_EQ(on->membership,
            (GroupMembership{"shards:llama", "group_realization_transport", 2, "p1", 3}));
  EXPECT_EQ(on->topology, ExecutionTopology{});
}

TEST(ValidateGroupRealizationOptionsTest, FirstBrokenRuleWins) {
  struct Case {
    const char* name;
    void (*mutate)(v2::GroupRealizationOptions&);
    const char* message;
  };
  const Case cases[] = {
      {"no_version", [](v2::GroupRealizationOptions& o) { o.clear_version(); },
       "group_realization.version is required when group realization is enabled"},
      {"empty_version",
       [](v2::GroupRealizationOptions& o) { o.mutable_version()->clear_key_reference(); },
       "group_realization.version value is required"},
      {"empty_key",
       [](v2::GroupRealizationOptions& o) {
         o.mutable_version()->mutable_key_reference()->clear_key();
       },
       "group_realization.version.key_reference.key is required"},
      {"no_group", [](v2::GroupRealizationOptions& o) { o.clear_group(); },
       "group_realization.group is required when group realization is enabled"},
      {"zero_parts", [](v2::GroupRealizationOptions& o) { o.mutable_group()->set_total_parts(0); },
       "group_realization.group.total_parts must be > 0"},
      {"empty_entry_before_duplicates",
       [](v2::GroupRealizationOptions& o) { o.mutable_group()->set_required_part_ids(1, ""); },
       "group_realization.group.required_part_ids entries must be non-empty"},
      {"duplicates",
       [](v2::GroupRealizationOptions& o) { o.mutable_group()->set_required_part_ids(0, "p1"); },
       "group_realization.group.required_part_ids must be unique"},
      {"part_not_listed",
       [](v2::GroupRealizationOptions& o) { o.mutable_group()->set_part_id("c"); },
       "group_realization.group.part_id must be present in required_part_ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::GroupRealizationOptions options = valid_options();
    c.mutate(options);
    absl::StatusOr<GroupRealizationPlan> plan = plan_group_realization("", &options);
    EXPECT_EQ(plan.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(plan.status().message(), c.message);
  }
}

TEST(CheckStagedPublishTest, OnlyUnstagedPathsRefuse) {
  v2::GroupRealizationOptions options = valid_options();
  options.set_require_staged_publish(true);
  const absl::Status refused = check_staged_publish_requirement(&options, false);
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.message(),
            "group_realization.require_staged_publish requires a staged resource path");
  EXPECT_TRUE(check_staged_publish_requirement(&options, true).ok());
  EXPECT_TRUE(check_staged_publish_requirement(nullptr, false).ok());
}

class BeginOrJoinTest : public ::testing::Test {
 public:
  absl::StatusOr<std::optional<GroupRealizationBeginContext>> begin(
      const v2::GroupRealizationOptions& options) {
    return begin_or_join_group_realization(&store_, &options, "daemon-1", rpc_, "session-1",
                                           "worker-1");
  }
  FakeGlobalStoreClient store_;
  GlobalStoreRpcOptions rpc_;
};

TEST_F(BeginOrJoinTest, SendsTheGroupAndKeepsTheFrozenPart) {
  store_.set_reply(kBegin, joined());
  absl::StatusOr<std::optional<GroupRealizationBeginContext>> context = begin(valid_options());
  ASSERT_TRUE(context.ok()) << context.status();
  ASSERT_TRUE(context->has_value());
  const GroupRealizationBeginContext& c = **context;
  EXPECT_EQ(c.transaction_id, "txn-1");
  EXPECT_EQ(c.version_set.version_set_id(), "vs-1");
  EXPECT_EQ(c.realization_kind, 2u);
  EXPECT_EQ(c.part_id, "p1");
  EXPECT_EQ(c.frozen_selection.artifact_id(), "mi2:part-p1");
  EXPECT_EQ(c.requested_byte_space.id(), "view-1");
  EXPECT_EQ(c.selection_hash, std::string("\x01\xab", 2));
  EXPECT_EQ(c.key_generation, 11u);

  const std::vector<gs::BeginOrJoinGroupRealizationRequest> sent =
      store_.requests<gs::BeginOrJoinGroupRealizationRequest>(kBegin);
  ASSERT_EQ(sent.size(), 1u);
  const gs::BeginOrJoinGroupRealizationRequest& r = sent[0];
  EXPECT_EQ(r.version().key_reference().key(), "model");
  EXPECT_EQ(r.version().key_reference().namespace_(), "ns");
  EXPECT_EQ(r.version().key_reference().expected_generation(), 4u);
  EXPECT_EQ(r.context().group_kind(), "shards");
  EXPECT_EQ(r.context().group_id(), "llama");
  EXPECT_EQ(r.context().epoch(), 3u);
  EXPECT_EQ(r.context().total_parts(), 2u);
  EXPECT_EQ(r.context().part_id(), "p1");
  EXPECT_THAT(r.context().required_part_ids(), ElementsAre("p0", "p1"));
  EXPECT_EQ(r.deadline_unix_nanos(), 99u);
  EXPECT_EQ(r.daemon_id(), "daemon-1");
  EXPECT_EQ(r.daemon_session_id(), "session-1");
  EXPECT_EQ(r.worker_id(), "worker-1");
  EXPECT_TRUE(r.transaction_fingerprint().empty());
}

TEST_F(BeginOrJoinTest, RefusesBeforeCallingAndRefusesBadAnswers) {
  // Not enabled: no context and no call.
  v2::GroupRealizationOptions disabled = valid_options();
  disabled.set_enabled(false);
  absl::StatusOr<std::optional<GroupRealizationBeginContext>> none = begin(disabled);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const v2::GroupRealizationOptions options = valid_options();
  EXPECT_EQ(
      begin_or_join_group_realization(nullptr, &options, "d", rpc_, "s", "w").status().message(),
      "GlobalStoreClient is required for group_realization");
  EXPECT_EQ(
      begin_or_join_group_realization(&store_, &options, "", rpc_, "s", "w").status().message(),
      "daemon_id is required for group_realization");
  EXPECT_EQ(
      begin_or_join_group_realization(&store_, &options, "d", rpc_, "", "w").status().message(),
      "daemon_session_id is required for group_realization");
  store_.set_connected(false);
  const absl::Status unconnected = begin(options).status();
  EXPECT_EQ(unconnected.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(unconnected.message(), "GlobalStoreClient is required for group_realization");
  store_.set_connected(true);
  EXPECT_TRUE(store_.requests<gs::BeginOrJoinGroupRealizationRequest>(kBegin).empty());

  struct Case {
    const char* name;
    void (*mutate)(gs::BeginOrJoinGroupRealizationResponse&);
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"store_status",
       [](gs::BeginOrJoinGroupRealizationResponse& r) {
         r.set_status(gs::STATUS_TOO_MANY_REQUESTS);
       },
       absl::StatusCode::kResourceExhausted,
       "BeginOrJoinGroupRealization failed: STATUS_TOO_MANY_REQUESTS"},
      {"no_transaction",
       [](gs::BeginOrJoinGroupRealizationResponse& r) { r.clear_transaction_id(); },
       absl::StatusCode::kFailedPrecondition,
       "BeginOrJoinGroupRealization returned an empty transaction_id"},
      {"no_part", [](gs::BeginOrJoinGroupRealizationResponse& r) { r.clear_part(); },
       absl::StatusCode::kFailedPrecondition, "BeginOrJoinGroupRealization returned no part"},
      // The transaction exists, but the store handed out another member's part.
      {"other_part",
       [](gs::BeginOrJoinGroupRealizationResponse& r) { r.mutable_part()->set_part_id("p0"); },
       absl::StatusCode::kFailedPrecondition,
       "BeginOrJoinGroupRealization returned a different part_id"},
      {"no_selection",
       [](gs::BeginOrJoinGroupRealizationResponse& r) { r.mutable_part()->clear_selection(); },
       absl::StatusCode::kFailedPrecondition,
       "BeginOrJoinGroupRealization returned no frozen part selection"},
      {"selection_without_artifact",
       [](gs::BeginOrJoinGroupRealizationResponse& r) {
         r.mutable_part()->mutable_selection()->clear_artifact_id();
       },
       absl::StatusCode::kFailedPrecondition,
       "BeginOrJoinGroupRealization returned no frozen part selection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::BeginOrJoinGroupRealizationResponse response = joined();
    c.mutate(response);
    store_.set_reply(kBegin, response);
    const absl::Status status = begin(options).status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
  // A failed call passes its status through.
  store_.fail_next(absl::DeadlineExceededError("slow"));
  EXPECT_EQ(begin(options).status(), absl::DeadlineExceededError("slow"));
}

TEST(MapGlobalStoreStatusTest, EveryValue) {
  struct Case {
    int32_t value;
    absl::StatusCode code;
    const char* name;
  };
  const Case cases[] = {
      {gs::STATUS_OK, absl::StatusCode::kOk, ""},
      {gs::STATUS_NOT_FOUND, absl::StatusCode::kNotFound, "STATUS_NOT_FOUND"},
      {gs::STATUS_TIMED_OUT, absl::StatusCode::kDeadlineExceeded, "STATUS_TIMED_OUT"},
      {gs::STATUS_TOO_MANY_REQUESTS, absl::StatusCode::kResourceExhausted,
       "STATUS_TOO_MANY_REQUESTS"},
      {gs::STATUS_STATE_SYNC_REQUIRED, absl::StatusCode::kFailedPrecondition,
       "STATUS_STATE_SYNC_REQUIRED"},
      {gs::STATUS_ERROR, absl::StatusCode::kInternal, "STATUS_ERROR"},
      {gs::STATUS_UNSPECIFIED, absl::StatusCode::kInternal, "STATUS_UNSPECIFIED"},
      {42, absl::StatusCode::kInternal, "STATUS_UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const absl::Status s = map_global_store_status(c.value, "Rpc");
    EXPECT_EQ(s.code(), c.code);
    if (!s.ok()) {
      EXPECT_EQ(s.message(), std::string("Rpc failed: ") + c.name);
    }
  }
}

TEST(TransportRequestIdTest, StableForAMemberAndDistinctAcrossParts) {
  const auto grt = [](const std::string& part_id, const std::string& operation_id) {
    const v2::GroupRealizationOptions options = valid_options(part_id);
    GroupRealizationPlan plan = *plan_group_realization(operation_id, &options);
    GroupRealizationBeginContext begin;
    begin.transaction_id = "txn-1";
    begin.version_set.set_version_set_id("vs-1");
    begin.part_id = part_id;
    begin.frozen_selection.set_artifact_id("mi2:a");
    make_group_transport_request_id(begin, plan);
    return plan;
  };
  const GroupRealizationPlan a = grt("p1", "op-1");
  EXPECT_EQ(a.transport_request_id.size(), 68u);
  EXPECT_EQ(a.transport_request_id.substr(0, 4), "grt:");
  EXPECT_EQ(grt("p1", "op-1").transport_request_id, a.transport_request_id);  // a retry
  EXPECT_NE(grt("p0", "op-1").transport_request_id, a.transport_request_id);
  EXPECT_NE(grt("p1", "op-2").transport_request_id, a.transport_request_id);
  EXPECT_NE(grt("p1", "").transport_request_id, a.transport_request_id);
  EXPECT_EQ(a.membership->group_key,
            "txn:txn-1|vs:vs-1|artifact:mi2:a|part:p1|byte_space:none|view:canonical"
            "|selection_hash:");
  EXPECT_EQ(a.membership->source_transport, "group_realization_transport");

  // Without a membership nothing changes.
  GroupRealizationPlan single = *plan_group_realization("op-1", nullptr);
  make_group_transport_request_id(GroupRealizationBeginContext{}, single);
  EXPECT_EQ(single.transport_request_id, "op-1");
}

TEST(TransportRequestIdTest, IsTheFramedDigestOfTheMember) {
  const v2::GroupRealizationOptions options = valid_options();
  GroupRealizationPlan plan = *plan_group_realization("op-1", &options);
  GroupRealizationBeginContext begin;
  begin.transaction_id = "t";
  begin.part_id = "p1";
  make_group_transport_request_id(begin, plan);
  // sha256 of the twelve framed fields, computed independently.
  EXPECT_EQ(plan.transport_request_id,
            "grt:b8d1cbb1fa2cb4a561d7855b4133f1940b525120f4e541c4ebc7710b11f180b3");
}

TEST(IdentityTextTest, ByteSpaceAndView) {
  common::v1::ByteSpaceRef space;
  EXPECT_EQ(byte_space_text(space), "none");
  space.set_id("x");
  EXPECT_EQ(byte_space_text(space), "0:x");
  space.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(byte_space_text(space), "2:x");

  common::v1::ArtifactSelection s;
  EXPECT_EQ(view_identity_text(s), "canonical");
  s.mutable_view_spec();
  EXPECT_EQ(view_identity_text(s), "spec:");  // present but empty
  s.mutable_view_spec()->mutable_tensors()->insert({"w", {}});
  EXPECT_EQ(view_identity_text(s), "spec:0a050a01771200");
  s.set_view_subset_hash("abc");
  EXPECT_EQ(view_identity_text(s), "subset:abc");
  s.set_view_id("v1");
  EXPECT_EQ(view_identity_text(s), "v1");
}

class PreparedReportTest : public BeginOrJoinTest {
 public:
  PreparedReportTest() { reset(); }
  void reset() {
    options_ = valid_options();
    begin_ = GroupRealizationBeginContext{};
    staged_ = StagedValueReport{};
    identity_ = DaemonIdentity{"daemon-1", "session-1", "worker-1"};
    store_.set_connected(true);
    begin_.transaction_id = "txn-1";
    begin_.part_id = "p1";
    staged_.binding_id = "b";
    staged_.binding_value_id = "bv";
    staged_.staging_token = "tok";
    staged_.staging_epoch = 2;
    staged_.expected_previous_seal_generation = 9;
    staged_.child_transport_request_id = "grt:x";
  }
  absl::StatusOr<std::optional<gs::ReportGroupRealizationPreparedResponse>> report() {
    return report_group_realization_prepared(&store_, &options_, &begin_, staged_, rpc_, identity_);
  }
  v2::GroupRealizationOptions options_;
  GroupRealizationBeginContext begin_;
  StagedValueReport staged_;
  DaemonIdentity identity_;
};

TEST_F(PreparedReportTest, SendsTheStagedValue) {
  absl::StatusOr<std::optional<gs::ReportGroupRealizationPreparedResponse>> response = report();
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_TRUE(response->has_value());
  const std::vector<gs::ReportGroupRealizationPreparedRequest> sent =
      store_.requests<gs::ReportGroupRealizationPreparedRequest>(kPrepared);
  ASSERT_EQ(sent.size(), 1u);
  const gs::ReportGroupRealizationPreparedRequest& r = sent[0];
  EXPECT_EQ(r.transaction_id(), "txn-1");
  EXPECT_EQ(r.part_id(), "p1");
  EXPECT_EQ(r.staged_value().daemon_id(), "daemon-1");
  EXPECT_EQ(r.staged_value().daemon_session_id(), "session-1");
  EXPECT_EQ(r.staged_value().binding_id(), "b");
  EXPECT_EQ(r.staged_value().binding_value_id(), "bv");
  EXPECT_EQ(r.staged_value().staging_token(), "tok");
  EXPECT_EQ(r.staged_value().staging_epoch(), 2u);
  EXPECT_EQ(r.expected_previous_seal_generation(), 9u);
  EXPECT_TRUE(r.prepared_value_hash().empty());
  EXPECT_EQ(r.worker_id(), "worker-1");
  EXPECT_EQ(r.child_transport_request_id(), "grt:x");
}

TEST_F(PreparedReportTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(PreparedReportTest&);
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no_transaction", [](PreparedReportTest& t) { t.begin_.transaction_id.clear(); },
       absl::StatusCode::kFailedPrecondition,
       "group_realization begin context is required before prepared report"},
      {"no_token", [](PreparedReportTest& t) { t.staged_.staging_token.clear(); },
       absl::StatusCode::kInvalidArgument,
       "group_realization prepared report requires staged binding value identity"},
      // Refused before the client's connection is looked at.
      {"epoch_zero_unconnected",
       [](PreparedReportTest& t) {
         t.staged_.staging_epoch = 0;
         t.store_.set_connected(false);
       },
       absl::StatusCode::kInvalidArgument,
       "group_realization prepared report requires staging_epoch"},
      {"no_part", [](PreparedReportTest& t) { t.begin_.part_id.clear(); },
       absl::StatusCode::kFailedPrecondition,
       "group_realization begin context part_id is required"},
      {"unconnected", [](PreparedReportTest& t) { t.store_.set_connected(false); },
       absl::StatusCode::kUnavailable,
       "GlobalStoreClient is required for group_realization prepared report"},
      {"no_session", [](PreparedReportTest& t) { t.identity_.daemon_session_id.clear(); },
       absl::StatusCode::kFailedPrecondition,
       "daemon_session_id is required for group_realization prepared report"},
      {"store_status",
       [](PreparedReportTest& t) {
         gs::ReportGroupRealizationPreparedResponse r;
         r.set_status(gs::STATUS_STATE_SYNC_REQUIRED);
         t.store_.set_reply(kPrepared, r);
       },
       absl::StatusCode::kFailedPrecondition,
       "ReportGroupRealizationPrepared failed: STATUS_STATE_SYNC_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.mutate(*this);
    const absl::Status status = report().status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
  reset();
  options_.set_enabled(false);
  absl::StatusOr<std::optional<gs::ReportGroupRealizationPreparedResponse>> off = report();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
}

}  // namespace
}  // namespace marrowgate::daemon::controller_realization

/*
 * Checks how resolved request data is written into store hints, reported as execution diagnostics,
 * and turned into view operations and view ids. The hint tests start from one fully filled record,
 * so a field that is kept, replaced or cleared can be told apart from one that was empty all
 * along. The diagnostics and client transform tests walk tables of cases, and the view tests build
 * protobuf specs and pass them through parsing, writing back and id computation. No state is
 * shared between tests beyond a constant tensor index.
 */
#include "daemon/service/materialization/realization/request_hints.h"

#include <optional>
#include <string>

#include "core/store/runtime/metadata/view_id.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace view = ::marrowgate::store::materialization::view;
using store::loading::MaterializeHints;
using store::materialization::MaterializationExecutionSummary;

// One tensor whose numbers agree with each other: shape 4 by 8 is 32 elements, two bytes each for
// float16, which gives the 64 bytes, and the strides 8 and 1 are row-major.
constexpr char kHintsIndex[] = R"({"w": [0, 64, [4, 8], [8, 1], "torch.float16", 0]})";

// Gives the fields under test something to lose. The preference for disk and the disallowed P2P
// are the opposite of what the policy test later applies, so its expectations hold only if those
// fields are really overwritten. Each call returns a fresh record, which also lets a test compare
// against the untouched values.
MaterializeHints filled_hints() {
  MaterializeHints hints;
  hints.transport_request_id = "op-1";
  hints.group_membership =
      GroupMembership{"shards:llama", "group_realization_transport", 2, "p0", 3};
  hints.collective_load_group = CollectiveLoadGroupRef{"g", 4, 1};
  hints.source_locality = 2;
  hints.source_sharing_domain = "nfs";
  hints.source_preference = store::loading::SourcePreference::kPreferDisk;
  hints.allow_p2p = false;
  return hints;
}

TEST(RequestHintsTest, GroupTransportReplacesOnlyWhatThePlanHolds) {
  apply_group_transport_to_hints(GroupRealizationPlan{}, nullptr);  // null hints: nothing

  // A plan without a transport id or a membership must leave both earlier values in place. This
  // differs from the source policy below, where an absent value clears the hint.
  MaterializeHints hints = filled_hints();
  apply_group_transport_to_hints(GroupRealizationPlan{}, &hints);
  EXPECT_EQ(hints.transport_request_id, "op-1");
  EXPECT_EQ(hints.group_membership, filled_hints().group_membership);

  GroupRealizationPlan plan;
  plan.transport_request_id = "grt:abc";
  plan.membership = GroupMembership{"tx-9", "group_realization_transport", 2, "p1", 5};
  // The same hints are used again, so the values replaced here are the ones that survived the
  // empty plan.
  apply_group_transport_to_hints(plan, &hints);
  EXPECT_EQ(hints.transport_request_id, "grt:abc");
  EXPECT_EQ(hints.group_membership, plan.membership);
}

TEST(RequestHintsTest, SourcePolicyCopiesTopologyAndClearsWhatItLacks) {
  apply_source_policy_to_hints(ResolvedSourcePolicy{}, nullptr);

  MaterializeHints hints = filled_hints();
  ResolvedSourcePolicy policy;
  policy.preference = v2::SOURCE_PREFERENCE_PREFER_P2P;
  policy.allow_disk = false;
  // The source name and the transform placement are set to show that a policy carrying them is
  // accepted; the expectations below cover only the source and topology fields.
  policy.source_name = "not copied";
  policy.transform_placement = v2::TRANSFORM_PLACEMENT_CLIENT;
  apply_source_policy_to_hints(policy, &hints);
  EXPECT_EQ(hints.source_preference, store::loading::SourcePreference::kPreferP2P);
  // The policy never sets this flag, so true is its default, written over the false from the
  // filled hints.
  EXPECT_TRUE(hints.allow_p2p);
  EXPECT_FALSE(hints.allow_disk);
  // The policy is a full replacement for the topology: an absent group or sharing domain resets
  // the hint, and locality drops from 2 to 0. If old values stayed, a request could load under a
  // group it did not name.
  EXPECT_FALSE(hints.collective_load_group.has_value());
  EXPECT_EQ(hints.source_locality, 0);
  EXPECT_FALSE(hints.source_sharing_domain.has_value());
  EXPECT_EQ(hints.transport_request_id, "op-1");  // not the policy's field

  // The second application starts from cleared fields, which shows that the copy also works from
  // empty to set and not just from set to empty.
  policy.collective_load_group = CollectiveLoadGroupRef{"g2", 2, 0};
  policy.source_locality = 1;
  policy.source_sharing_domain = "rack";
  apply_source_policy_to_hints(policy, &hints);
  EXPECT_EQ(hints.collective_load_group, policy.collective_load_group);
  EXPECT_EQ(hints.source_locality, 1);
  EXPECT_EQ(hints.source_sharing_domain, "rack");
}

// Collective loading counts as requested only when the policy is collective capable and the
// topology holds a group. The failure class further needs a summary saying that collective loading
// was not used: first_group_unused has all three and gets NOT_ELIGIBLE, while
// first_group_no_summary has no outcome to judge and stays UNSPECIFIED.
TEST(RequestHintsTest, ExecutionDiagnosticsByPolicyTopologyAndSummary) {
  ExecutionTopology with_group;
  with_group.collective_load_group = CollectiveLoadGroupRef{"g", 2, 0};
  MaterializationExecutionSummary unused;
  unused.collective_used = false;
  unused.fallback_bytes = 7;
  unused.collective_skip_reason = "collective_group_missing";
  unused.dominant_executor = "generic_byte_range";
  // The copy differs from the other summary in one flag and keeps the skip reason and the fallback
  // bytes. The case that uses it therefore shows that the failure class follows the flag, not the
  // presence of a skip reason.
  MaterializationExecutionSummary used = unused;
  used.collective_used = true;

  struct Case {
    const char* name;
    int32_t policy;
    bool group;
    // Points at the summaries declared above, or is null when there is no execution result to
    // report.
    const MaterializationExecutionSummary* summary;
    bool want_requested;
    bool want_failure_class;
  };
  const Case cases[] = {
      {"first_group_no_summary", v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, true, nullptr, true,
       false},
      {"first_group_unused", v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, true, &unused, true, true},
      {"require_group_used", v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE, true, &used, true, false},
      {"disabled_group_unused", v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, true, &unused, false,
       false},
      {"first_no_group_unused", v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, false, &unused, false,
       false},
  };
  // The hash figures are a separate input, so they are expected unchanged in every case, including
  // the one without a summary.
  IdentityHashSummary hash;
  hash.hash_rounds = 2;
  hash.hash_bytes = 4096;
  hash.hash_backend = v2::HASH_BACKEND_NONE;
  hash.hash_identity_forming = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const v2::ExecutionDiagnostics d = make_execution_diagnostics(
        c.summary, c.policy, c.group ? with_group : ExecutionTopology{}, hash);
    EXPECT_EQ(d.collective_requested(), c.want_requested);
    EXPECT_EQ(d.collective_acknowledged(), c.want_requested);
    // The policy is echoed as it was passed, even in first_no_group_unused, where the missing
    // group makes the requested flag false.
    EXPECT_EQ(d.collective_policy(), c.policy);
    EXPECT_EQ(d.collective_failure_class(), c.want_failure_class
                                                ? v2::COLLECTIVE_FAILURE_CLASS_NOT_ELIGIBLE
                                                : v2::COLLECTIVE_FAILURE_CLASS_UNSPECIFIED);
    EXPECT_EQ(d.hash_rounds(), 2u);
    EXPECT_EQ(d.hash_bytes(), 4096u);
    EXPECT_EQ(d.hash_backend(), v2::HASH_BACKEND_NONE);
    EXPECT_TRUE(d.hash_identity_forming());
    if (c.summary != nullptr) {
      EXPECT_EQ(d.collective_used(), c.summary->collective_used);
      EXPECT_EQ(d.fallback_bytes(), 7u);
      EXPECT_EQ(d.collective_skip_reason(), "collective_group_missing");
      EXPECT_EQ(d.dominant_executor(), "generic_byte_range");
    } else {
      EXPECT_TRUE(d.dominant_executor().empty());
    }
  }
}

// Gives each name the same two operations, in this order: a narrow, then a transpose. The
// transpose sets only dim1, so dim0 keeps the protobuf default of 0 and the pair parses as (0, 1).
// The negative start is deliberate input: parsing is expected to keep -2 and not turn it into a
// position counted from the front.
common::v1::ViewSpec spec_of(const std::vector<std::string>& names) {
  common::v1::ViewSpec spec;
  for (const std::string& name : names) {
    common::v1::TensorViewOps& ops = (*spec.mutable_tensors())[name];
    common::v1::Op* narrow = ops.add_ops();
    narrow->mutable_narrow()->set_dim(0);
    narrow->mutable_narrow()->set_start(-2);
    narrow->mutable_narrow()->set_length(3);
    ops.add_ops()->mutable_transpose()->set_dim1(1);
  }
  return spec;
}

// Protobuf maps promise no iteration order, so neither the parsed operations nor the id may depend
// on the order in which tensors were inserted. Otherwise two equal requests could get different
// view ids.
TEST(ViewOpsTest, RoundTripAndViewIdIgnoreMapOrder) {
  const common::v1::ViewSpec ab = spec_of({"a", "b"});
  const common::v1::ViewSpec ba = spec_of({"b", "a"});
  absl::StatusOr<view::ViewOpsByTensor> ops = parse_view_ops(ab);
  ASSERT_TRUE(ops.ok()) << ops.status();
  EXPECT_EQ(*parse_view_ops(ba), *ops);
  EXPECT_EQ((*ops)["a"][0], view::make_narrow_op(0, -2, 3));
  EXPECT_EQ((*ops)["a"][1], view::make_transpose_op(0, 1));

  absl::StatusOr<view::ViewOpsByTensor> back = parse_view_ops(view_ops_to_view_spec(*ops));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *ops);
  const common::v1::ViewSpec written = view_ops_to_view_spec(*ops);
  // An operation holds one kind at a time, so a written narrow must not also report a transpose.
  EXPECT_FALSE(written.tensors().at("a").ops(0).has_transpose());

  absl::StatusOr<std::string> id_ab = compute_view_id(ab, kHintsIndex);
  ASSERT_TRUE(id_ab.ok()) << id_ab.status();
  EXPECT_EQ(*compute_view_id(ba, kHintsIndex), *id_ab);
  // Going through the protobuf spec and going through parsed operations must give one id, since
  // callers may hold either form.
  EXPECT_EQ(*id_ab, *view::compute_view_id_from_ops(*ops, kHintsIndex));
  // This index describes the same 64 bytes as a flat run of 32 elements. Only the shape and
  // strides differ, yet the id must change, because the same operations mean something else on
  // another layout.
  EXPECT_NE(*compute_view_id(ab, R"({"w": [0, 64, [32], [1], "torch.float16", 0]})"), *id_ab);
}

// Separates a tensor listed without operations, which is valid and gets an id, from a spec that
// lists no tensors, which is refused.
TEST(ViewOpsTest, EmptyListsSpecsAndOpsWithoutKind) {
  common::v1::ViewSpec one_empty;
  (*one_empty.mutable_tensors())["w"];
  absl::StatusOr<view::ViewOpsByTensor> ops = parse_view_ops(one_empty);
  ASSERT_TRUE(ops.ok());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_TRUE(ops->at("w").empty());
  EXPECT_TRUE(compute_view_id(one_empty, kHintsIndex).ok());
  EXPECT_EQ(compute_view_id(common::v1::ViewSpec{}, kHintsIndex).status().message(),
            "view spec must be non-empty for view_id computation");
  EXPECT_EQ(compute_view_id(one_empty, "").status().message(),
            "Missing tensor index data or key for multihash computation");

  common::v1::ViewSpec no_kind;
  (*no_kind.mutable_tensors())["w"].add_ops();
  // The parsing error comes out of the id computation with its message unchanged.
  EXPECT_EQ(compute_view_id(no_kind, kHintsIndex).status().message(), "view op kind not set");
}

// An explicit placement decides alone: SERVER gives false even with a transpose, and CLIENT gives
// true even without operations. Any other placement, including the undefined 9, is decided by the
// operations, where narrows alone stay off the client and a transpose moves the work there.
TEST(ViewOpsTest, ClientTransformByPlacementAndOps) {
  const std::optional<view::ViewOpsByTensor> none;
  const std::optional<view::ViewOpsByTensor> narrows =
      view::ViewOpsByTensor{{"w", {view::make_narrow_op(0, 0, 2)}}};
  // The transpose sits under the second tensor, behind one that has only a narrow, so an answer
  // taken from the first tensor alone would be wrong.
  const std::optional<view::ViewOpsByTensor> transpose = view::ViewOpsByTensor{
      {"a", {view::make_narrow_op(0, 0, 2)}}, {"b", {view::make_transpose_op(0, 1)}}};
  struct Case {
    const char* name;
    int32_t placement;
    // Operations can be missing in two ways, a null pointer or an empty optional, and both must
    // give false when the placement is unspecified.
    const std::optional<view::ViewOpsByTensor>* ops;
    bool want;
  };
  const Case cases[] = {
      {"server_transpose", v2::TRANSFORM_PLACEMENT_SERVER, &transpose, false},
      {"client_none", v2::TRANSFORM_PLACEMENT_CLIENT, &none, true},
      {"unspecified_null", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, nullptr, false},
      {"unspecified_none", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, &none, false},
      {"unspecified_narrows", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, &narrows, false},
      {"unspecified_transpose", v2::TRANSFORM_PLACEMENT_UNSPECIFIED, &transpose, true},
      {"unknown_transpose", 9, &transpose, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_client_transform(c.placement, c.ops), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::daemon::controller_realization

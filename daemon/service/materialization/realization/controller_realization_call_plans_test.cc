// The realization plans of the binding, assembly and publication calls.

#include <functional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/hex.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace op = ::marrowgate::operation::v1;
namespace gs = ::marrowgate::global_store::v1;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;
using Built = absl::StatusOr<ControllerRealizationPlan>;

// Fills in the layout, device and pid that every caller needs, so a test has only to break the
// field it is about. Ownership is a parameter because the plan's target kind, backing and release
// policy depend on it.
v2::CreateBindingRequest create_binding(v2::BindingOwnership ownership) {
  v2::CreateBindingRequest r;
  r.set_ownership(ownership);
  r.mutable_target_layout()->add_storages()->set_storage_id("s0");
  r.set_device_uuid("GPU-1");
  r.set_pid(42);
  return r;
}

// Complete except for the artifact id, which plan_create_owned_binding takes as a separate
// argument. A test can therefore leave that id empty without touching the request.
v2::CreateOwnedBindingRequest owned_binding() {
  v2::CreateOwnedBindingRequest r;
  r.mutable_target_layout()->add_storages()->set_storage_id("s0");
  r.set_device_uuid("GPU-1");
  r.set_pid(42);
  return r;
}

common::v1::ArtifactSelection selection_of(const char* artifact) {
  common::v1::ArtifactSelection s;
  s.set_artifact_id(artifact);
  return s;
}

// A refill of "mi2:a" into `layout` on GPU-0 for owner pid 7, without a group.
RefillOwnedBindingPlanInput refill_input(const v2::RefillOwnedBindingRequest& request,
                                         const ResolvedSourcePolicy& policy,
                                         const v2::TargetLayout& layout) {
  // Static, so that both outlive the returned input whether its fields copy them or refer to them.
  // The request, policy and layout belong to the caller, who has to keep them alive as long as the
  // input for the same reason.
  static const GroupRealizationPlan kNoGroup;
  static const common::v1::ArtifactSelection kSelection = selection_of("mi2:a");
  return {.request = request,
          .resolved_source_policy = policy,
          .group_plan = kNoGroup,
          .selection = kSelection,
          .resolved_artifact_id = "mi2:a",
          .target_layout = layout,
          .device_uuid = "GPU-0",
          .owner_pid = 7};
}

// Carries only the token. Owner pid and operation id stay unset, which lets PublicationPlan show
// that the pid then comes from the scope.
v2::PublishTargetReplicaRequest publish_request() {
  v2::PublishTargetReplicaRequest r;
  r.set_binding_current_value_publication_token("token");
  return r;
}

// Leaves the target layout hash unset, so the layout digest is built from a framed list of the
// values below. Setting a hash on a copy switches the plan to that hash instead.
common::v1::BindingCurrentValuePublicationScope publication_scope() {
  common::v1::BindingCurrentValuePublicationScope s;
  s.set_publication_id("pub-1");
  s.mutable_selection()->set_artifact_id("mi2:a");
  s.set_device_uuid("GPU-0");
  s.set_owner_pid(4321);
  s.set_binding_id("b");
  s.set_binding_layout_id("l");
  s.set_binding_value_id("v");
  s.set_seal_generation(3);
  return s;
}

// Runs each planner on input that lacks a required field and expects an error naming it. Several
// inputs lack two fields at once; those rows fix the order of the checks, since just the first
// missing field may be reported.
TEST(CallPlansTest, TheFirstMissingFieldEndsEveryBuild) {
  const ResolvedSourcePolicy policy;
  const GroupRealizationPlan group;
  const common::v1::ArtifactSelection sel = selection_of("mi2:a");
  // Lacks both ownership and pid. The row expects "binding ownership", so ownership has to be
  // checked before the pid.
  v2::CreateBindingRequest no_ownership = create_binding(v2::BINDING_OWNERSHIP_UNSPECIFIED);
  no_ownership.set_pid(0);
  v2::CreateBindingRequest no_pid = create_binding(v2::BINDING_OWNERSHIP_CLIENT);
  // A negative pid has to be refused like a missing one, with the same "pid is required" message.
  no_pid.set_pid(-3);
  v2::CreateOwnedBindingRequest owned_no_layout = owned_binding();
  // Used by two rows. With an empty artifact id the error names resolved_artifact_id, and with
  // "mi2:a" the check moves on and names target_layout.
  owned_no_layout.clear_target_layout();
  v2::PrefetchServingBindingRequest no_target;
  v2::PrefetchServingBindingRequest no_uuid;
  // Writing the member id also creates the target and its member, so the device uuid is the field
  // left missing.
  no_uuid.mutable_serving_binding_target()->mutable_member()->set_member_id("m");
  v2::PrefetchServingBindingRequest no_member;
  no_member.mutable_serving_binding_target()->set_device_uuid("GPU-0");
  v2::PrefetchServingBindingRequest no_members;
  // Calling the accessor is enough to mark the set target as present, with no members in it. This
  // differs from no_target, where neither kind of target is present, and so yields a different
  // error.
  no_members.mutable_serving_binding_set_target();
  v2::AcquireBindingValueRequest no_caller;
  no_caller.set_expected_device_uuid("GPU-0");
  // Passed together with an empty attempt id, workspace id and operation id. The expected error
  // still names layout_id, which puts the layout check ahead of those.
  v2::AssemblyAttemptIntent no_layout_intent;
  v2::AssemblyAttemptIntent intent;
  intent.set_layout_id("layout");
  v2::StartSealAssemblyRequest seal;
  v2::PublishTargetReplicaRequest no_token;
  // The scope pid is zeroed here and the request pid in zero_owner below. With neither source
  // giving a pid, the error has to name the publication owner pid.
  common::v1::BindingCurrentValuePublicationScope no_owner = publication_scope();
  no_owner.set_owner_pid(0);
  v2::PublishTargetReplicaRequest zero_owner = publish_request();
  zero_owner.set_owner_pid(0);
  // Serves two rows. Paired with a request that has no token, the token is reported first; paired
  // with a complete request, the publication id is reported.
  common::v1::BindingCurrentValuePublicationScope no_publication = publication_scope();
  no_publication.clear_publication_id();
  const common::v1::ByteSpaceRef space;
  const v2::RefillOwnedBindingRequest no_binding_id;
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id("b");
  // The refill rows pass this empty layout too, yet expect errors about binding_id and owner_pid,
  // so those two are reported ahead of anything about the layout.
  const v2::TargetLayout no_layout;

  // The planners take different arguments, so each row wraps its call in a function that returns
  // the common result type. The field text is the start of the expected message; the rest of the
  // message is the same for all rows.
  struct Case {
    const char* name;
    std::function<Built()> build;
    std::string field;
  };
  // The lambdas capture the locals above by reference. That holds because they are called in the
  // loop below, while those locals are still alive.
  const Case cases[] = {
      {"create_ownership_before_pid", [&] { return plan_create_binding(no_ownership); },
       "binding ownership"},
      {"create_negative_pid", [&] { return plan_create_binding(no_pid); }, "pid"},
      {"owned_artifact_first",
       [&] { return plan_create_owned_binding(owned_no_layout, policy, group, nullptr, sel, ""); },
       "resolved_artifact_id"},
      {"owned_layout",
       [&] {
         // The same request as in the row before, now with an artifact id, so the build gets past
         // the first check and stops at the layout.
         return plan_create_owned_binding(owned_no_layout, policy, group, nullptr, sel, "mi2:a");
       },
       "target_layout"},
      {"refill_binding_id",
       [&] { return plan_refill_owned_binding(refill_input(no_binding_id, policy, no_layout)); },
       "binding_id"},
      {"refill_owner_pid",
       [&] {
         // Starts from an input whose pid is 7 and whose request has binding id "b", then resets
         // the pid. This way the binding id check passes and the pid check is the one reached.
         RefillOwnedBindingPlanInput input = refill_input(refill, policy, no_layout);
         input.owner_pid = 0;
         return plan_refill_owned_binding(input);
       },
       "owner_pid"},
      {"prefetch_target", [&] { return plan_prefetch_serving_binding(no_target); },
       "prefetch serving binding target"},
      {"prefetch_uuid", [&] { return plan_prefetch_serving_binding(no_uuid); },
       "serving_binding_target.device_uuid"},
      {"prefetch_member", [&] { return plan_prefetch_serving_binding(no_member); },
       "serving_binding_target.member"},
      {"prefetch_members", [&] { return plan_prefetch_serving_binding(no_members); },
       "serving_binding_set_target.members"},
      {"acquire_caller_pid", [&] { return plan_acquire_binding_value(no_caller); }, "caller_pid"},
      {"attempt_layout_before_attempt",
       [&] { return plan_start_assembly_attempt({}, no_layout_intent, "", "", ""); },
       "assembly attempt layout_id"},
      {"attempt_operation",
       [&] { return plan_start_assembly_attempt({}, intent, "att", "ws", ""); },
       "assembly operation_id"},
      {"seal_attempt_workspace",
       [&] {
         // The attempt id is present, while the empty record passed beside it gives no workspace
         // assembly id.
         v2::SealAssemblyAttemptRequest r;
         r.set_attempt_id("att");
         return plan_seal_assembly_attempt(r, {}, "op");
       },
       "assembly workspace_assembly_id"},
      {"seal_assembly_id", [&] { return plan_seal_assembly({}); }, "assembly_id"},
      {"start_seal_assembly_id_first", [&] { return plan_start_seal_assembly(seal, ""); },
       "assembly_id"},
      {"start_seal_operation",
       [&] {
         // The assembly id is filled in here, so the empty operation id is what stops the build.
         // In the row before both are empty and the assembly id is named.
         v2::StartSealAssemblyRequest r;
         r.set_assembly_id("asm");
         return plan_start_seal_assembly(r, "");
       },
       "assembly operation_id"},
      {"publish_token_first",
       [&] { return plan_publish_target_replica(no_token, no_publication, space); },
       "binding_current_value_publication_token"},
      {"publish_publication_id",
       [&] { return plan_publish_target_replica(publish_request(), no_publication, space); },
       "publication_id"},
      {"publish_both_owner_pids_zero",
       [&] { return plan_publish_target_replica(zero_owner, no_owner, space); },
       "publication owner_pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = c.build();
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The whole message is
    // compared: field "pid" must give exactly "pid is required for controller realization plan".
    EXPECT_EQ(built.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(built.status().message(),
              absl::StrCat(c.field, " is required for controller realization plan"));
  }
}

// Checks how ownership alone decides the target kind, backing, export and authorities, and what an
// initial selection adds. The row with the cast value 3 is neither daemon nor client: it is
// accepted, gets the plain "binding" kind and otherwise matches the bare client row.
TEST(CallPlansTest, CreateBindingByOwnership) {
  struct Case {
    const char* name;
    v2::BindingOwnership ownership;
    // Whether the request carries an initial selection. It drives the expected mode, transport,
    // artifact id and digest in the loop, so these need no columns of their own.
    bool initial;
    const char* target_kind;
    Strings release;
    const char* backing;
    const char* export_kind;
    const char* lifetime;
    const char* mutability;
    Strings authorities;
  };
  // clang-format off
  const Case cases[] = {
      {"daemon", v2::BINDING_OWNERSHIP_DAEMON, false, "binding_owned",
       {"release_handle_lease", "close_binding"}, "daemon_binding", "cuda_ipc_lease",
       "handle_lease", "binding_controlled_mutable",
       {"BodyBackingManager", "BindingRegistry", "HandleLeaseRegistry", "SessionLifecycleManager",
        "LifecycleKernel"}},
      {"client_bare", v2::BINDING_OWNERSHIP_CLIENT, false, "binding_adopted", {"close_binding"},
       "caller_region", "publication_token_or_none", "binding_registry", "caller_region_borrowed",
       {"caller_allocation", "BindingRegistry"}},
      {"client_with_initial", v2::BINDING_OWNERSHIP_CLIENT, true, "binding_adopted",
       {"close_binding", "retire_publication_token"}, "caller_region", "publication_token_or_none",
       "binding_registry", "caller_region_borrowed", {"caller_allocation", "BindingRegistry"}},
      {"other_value", static_cast<v2::BindingOwnership>(3), false, "binding", {"close_binding"},
       "caller_region", "publication_token_or_none", "binding_registry", "caller_region_borrowed",
       {"caller_allocation", "BindingRegistry"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::CreateBindingRequest r = create_binding(c.ownership);
    // Set for every row on purpose: the rows without an initial selection show that the id is then
    // ignored.
    r.set_source_artifact_id("src");
    // Assigned only when wanted, since merely calling the mutable accessor would make the
    // selection present.
    if (c.initial) *r.mutable_initial_selection() = selection_of("mi2:init");
    const Built p = plan_create_binding(r);
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(p->target.target_kind, c.target_kind);
    // For these plans the capability repeats the target kind. That is not a general rule: a refill
    // has target kind "binding_owned_refill" with capability "binding_owned".
    EXPECT_EQ(p->lifecycle.lifecycle_capability, c.target_kind);
    // source_artifact_id counts only with an initial selection.
    EXPECT_EQ(p->target.resolved_artifact_id, c.initial ? "src" : "");
    EXPECT_EQ(p->source_selection.source_selection_mode, c.initial ? "single_selection" : "none");
    EXPECT_EQ(p->source_selection.source_transport,
              c.initial ? "binding_initial_value" : "binding_allocation");
    // source_selection_digest() gives no value for a selection without an artifact id, so a
    // missing digest means nothing was selected, not that hashing failed.
    EXPECT_EQ(p->source_selection.source_selection_digest.has_value(), c.initial);
    EXPECT_EQ(p->lifecycle.release_policy, c.release);
    EXPECT_EQ(p->resource_envelope.backing, c.backing);
    EXPECT_EQ(p->resource_envelope.export_kind, c.export_kind);
    EXPECT_EQ(p->lifecycle.export_lifetime_kind, c.lifetime);
    EXPECT_EQ(p->lifecycle.mutability, c.mutability);
    // The comparison includes order, so these lists also fix the sequence in which
    // make_resource_envelope appends the names. For the daemon row the handle export brings in the
    // last three.
    EXPECT_EQ(p->resource_envelope.authorities, c.authorities);
    EXPECT_EQ(p->target.storage_count, 1u);
  }
}

// Builds the same request twice, first with group options filled in but disabled, then enabled
// with a begin context and a collective load group, to show which parts of the plan change.
TEST(CallPlansTest, OwnedBindingsReadGroupOptionsOnlyWhenEnabled) {
  ResolvedSourcePolicy policy;
  GroupRealizationPlan group;
  const common::v1::ArtifactSelection sel = selection_of("mi2:a");

  v2::CreateOwnedBindingRequest off = owned_binding();
  // The staged flag and the group id are set while enabled stays false, so the first plan must
  // show no trace of either.
  off.mutable_group_realization()->set_require_staged_publish(true);
  off.mutable_group_realization()->mutable_group()->set_group_id("g");
  Built p = plan_create_owned_binding(off, policy, group, nullptr, sel, "mi2:a");
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->target.total_parts, 1u);
  EXPECT_FALSE(p->target.group_id.has_value());
  // Without a staged group the policy ends by retiring the publication token. With one, the
  // release of the staged acquire takes that last place.
  EXPECT_EQ(p->lifecycle.release_policy.back(), "retire_publication_token");
  EXPECT_EQ(p->resource_envelope.projection, "binding");
  EXPECT_EQ(p->lifecycle.staged_publish_required, 0u);

  // The copy keeps the staged flag and group id "g" from the disabled request, so enabling is what
  // brings them into effect.
  v2::CreateOwnedBindingRequest on = off;
  on.mutable_group_realization()->set_enabled(true);
  on.mutable_group_realization()->mutable_group()->set_total_parts(2);
  on.mutable_group_realization()->mutable_group()->set_part_id("from-options");
  GroupRealizationBeginContext begin;
  begin.realization_kind = gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION;
  begin.transaction_id = "tx";
  // A default-constructed reference is enough: it is the presence of the group that matters for
  // the collective policy expected below.
  policy.collective_load_group = CollectiveLoadGroupRef{};
  p = plan_create_owned_binding(on, policy, group, &begin, sel, "mi2:a");
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->source_selection.source_selection_mode, "per_part_selection");
  EXPECT_THAT(p->lifecycle.release_policy,
              ElementsAre("release_handle_lease", "close_binding", "release_group_staged_acquire"));
  EXPECT_EQ(p->resource_envelope.projection, "staged_binding");
  // Stays 1 although the group has 2 parts, so it does not follow the group size.
  EXPECT_EQ(p->lifecycle.staged_publish_required, 1u);
  EXPECT_EQ(p->lifecycle.holder_bound, 1u);
  EXPECT_TRUE(p->lifecycle.stage_before_publish);
  EXPECT_EQ(p->target.part_id, "from-options");  // the begin context's part id is empty
  EXPECT_EQ(p->target.group_id, "g");
  EXPECT_EQ(p->source_selection.transaction_id, "tx");
  // No version set id was put into the begin context, and the plan shows this as an absent value
  // rather than as an empty string.
  EXPECT_FALSE(p->source_selection.version_set_id.has_value());
  EXPECT_EQ(p->source_selection.collective_policy, v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST);
  // All four steps of member_readiness_steps appear: 2 total parts exceed 1, the options are
  // enabled, and the staged flag adds the last two.
  EXPECT_THAT(p->source_selection.readiness_steps,
              ElementsAre("member_readiness", "group_acquire", "staged_values", "publish_barrier"));
}

// Covers two independent choices: whether a refill replaces the binding's current value or only
// its contents for execution, and whether the requested collective policy takes effect.
TEST(CallPlansTest, RefillByExecutionOnlyAndCollectiveGroup) {
  v2::RefillOwnedBindingRequest r;
  r.set_binding_id("b");
  v2::TargetLayout layout;
  // An empty storage entry will do, because the plan is expected to count entries and gives 1.
  layout.add_storages();
  ResolvedSourcePolicy no_group;
  ResolvedSourcePolicy with_group;
  with_group.collective_load_group = CollectiveLoadGroupRef{};

  for (const bool execution_only : {true, false}) {
    SCOPED_TRACE(execution_only);
    RefillOwnedBindingPlanInput input = refill_input(r, no_group, layout);
    input.mapped = true;
    // Asks for a collective load while the source policy has no group, so the request must have no
    // effect. The grouped input after the loop sets the same policy with a group present and
    // expects it to be kept.
    input.resolved_collective_policy = v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE;
    input.execution_only = execution_only;
    const Built p = plan_refill_owned_binding(input);
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(p->target.target_kind, "binding_owned_refill");
    EXPECT_EQ(p->lifecycle.lifecycle_capability, "binding_owned");
    // An execution-only refill keeps the allocation and marks a new mutable epoch. It exports
    // nothing, so it has no publication token to retire.
    const Strings release =
        execution_only ? Strings{"preserve_binding_allocation", "mark_mutable_epoch"}
                       : Strings{"replace_binding_current_value", "retire_publication_token"};
    EXPECT_EQ(p->lifecycle.release_policy, release);
    EXPECT_EQ(p->resource_envelope.export_kind,
              execution_only ? "none" : "publication_token_or_none");
    EXPECT_EQ(p->lifecycle.mutability,
              execution_only ? "binding_controlled_mutable" : "binding_controlled_read_only");
    // The projection follows the mapped flag; the grouped input below leaves that flag alone and
    // expects "binding_refill".
    EXPECT_EQ(p->resource_envelope.projection, "binding_mapped_refill");
    EXPECT_EQ(p->resource_envelope.owner, "binding_registry");
    // Without a collective load group the resolved policy does not count.
    EXPECT_EQ(p->source_selection.collective_policy, v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE);
    EXPECT_EQ(p->target.pid, 7u);
    EXPECT_EQ(p->target.storage_count, 1u);
  }
  RefillOwnedBindingPlanInput grouped = refill_input(r, with_group, layout);
  grouped.resolved_collective_policy = v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE;
  const Built collective = plan_refill_owned_binding(grouped);
  ASSERT_TRUE(collective.ok()) << collective.status();
  EXPECT_EQ(collective->source_selection.collective_policy,
            v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE);
  EXPECT_EQ(collective->resource_envelope.projection, "binding_refill");
}

// The count is the group size the member itself declares. Passing 0 stands for a member that
// declares none.
op::ServingBindingTarget serving_target(const char* member, uint32_t count) {
  op::ServingBindingTarget t;
  t.set_device_uuid("GPU-0");
  t.mutable_member()->set_member_id(member);
  t.mutable_member()->set_member_count(count);
  return t;
}

// Compares a prefetch of one target with that of a set. For one target the number of parts comes
// from the member's declared count, for a set from the number of entries.
TEST(CallPlansTest, PrefetchOfATargetAndOfASet) {
  v2::PrefetchServingBindingRequest single;
  *single.mutable_serving_binding_target() = serving_target("m0", 0);
  single.mutable_source()->set_source_kind(op::SERVING_BINDING_SOURCE_KIND_CHECKPOINT_ARTIFACT);
  single.mutable_group_realization()->set_require_staged_publish(true);  // not enabled
  Built p = plan_prefetch_serving_binding(single);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->target.target_kind, "retained_binding");
  // The member declares a count of 0, which must be raised to 1 so that a plan has at least one
  // part.
  EXPECT_EQ(p->target.total_parts, 1u);
  EXPECT_EQ(p->target.part_id, "m0");
  EXPECT_EQ(p->target.target_layout_digest, "");  // neither a layout hash nor layout bytes
  EXPECT_EQ(p->source_selection.collective_policy, v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE);
  // The staged flag takes effect here although the group options are not enabled, unlike for owned
  // bindings, where disabled options are ignored.
  EXPECT_THAT(p->lifecycle.release_policy,
              ElementsAre("release_binding_reservation", "release_group_staged_acquire"));
  EXPECT_TRUE(p->lifecycle.stage_before_publish);
  EXPECT_EQ(p->source_selection.source_transport, "same_daemon_session");
  // compute_manager_linkage gives this text for an export kind that contains
  // "binding_reservation", so the assertion also covers the export kind indirectly.
  EXPECT_EQ(p->resource_envelope.managers.session_lifecycle,
            "SessionLifecycleManager:retained_binding_reservation");

  struct Case {
    const char* name;
    int members;
    op::ServingBindingSourceKind kind;
    bool staged;
    uint32_t collective;
    const char* mode;
    uint32_t staged_required;
  };
  // The first two rows differ only in member count, and going from 1 to 2 turns the collective
  // policy on. The artifact set row turns it off again and selects per part; the last row shows
  // the staged count following the 3 members.
  const Case cases[] = {
      {"one_checkpoint_member", 1, op::SERVING_BINDING_SOURCE_KIND_CHECKPOINT_ARTIFACT, false,
       v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, "same_selection", 0},
      {"two_checkpoint_members", 2, op::SERVING_BINDING_SOURCE_KIND_CHECKPOINT_ARTIFACT, false,
       v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, "same_selection", 0},
      {"artifact_set", 2, op::SERVING_BINDING_SOURCE_KIND_SERVING_ARTIFACT_SET, false,
       v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, "per_part_selection", 0},
      {"three_staged", 3, op::SERVING_BINDING_SOURCE_KIND_SERVING_ARTIFACT, true,
       v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, "same_selection", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PrefetchServingBindingRequest r;
    // Every entry declares a member count of 2 whatever the size of the set. The expected totals
    // of 1, 2 and 3 thus prove that the entries are counted, not the declared value.
    for (int i = 0; i < c.members; ++i) {
      *r.mutable_serving_binding_set_target()->add_members() = serving_target("m", 2);
    }
    r.mutable_source()->set_source_kind(c.kind);
    if (c.staged) r.mutable_group_realization()->set_require_staged_publish(true);
    p = plan_prefetch_serving_binding(r);
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(p->target.target_kind, "target_set");
    // The literal "target_set" stands in the device field even though each member names GPU-0.
    EXPECT_EQ(p->target.device, "target_set");
    EXPECT_EQ(p->target.total_parts, static_cast<uint32_t>(c.members));
    EXPECT_EQ(p->source_selection.collective_policy, c.collective);
    EXPECT_EQ(p->source_selection.source_selection_mode, c.mode);
    EXPECT_EQ(p->lifecycle.staged_publish_required, c.staged_required);
    EXPECT_EQ(p->lifecycle.holder_bound, static_cast<uint32_t>(c.members));
    // A SHA-256 digest has 32 bytes, hence 64 hex digits. The single target above has an empty
    // digest instead, having neither a hash nor layout bytes.
    EXPECT_EQ(p->target.target_layout_digest.size(), 64u);
  }
}

// Begins with just the caller pid to show the fallbacks, then adds a serving ref, an expected
// member and a group acquire to the same request.
TEST(CallPlansTest, AcquireNamesItsBindingAndItsGroupAcquire) {
  v2::AcquireBindingValueRequest r;
  r.set_caller_pid(9);
  Built p = plan_acquire_binding_value(r);
  ASSERT_TRUE(p.ok()) << p.status();
  // A request that names no binding is still planned, with a placeholder in place of the artifact
  // id.
  EXPECT_EQ(p->target.resolved_artifact_id, "binding:unknown");
  EXPECT_EQ(p->source_selection.source_selection_mode, "retained_selection");
  EXPECT_TRUE(p->source_selection.readiness_steps.empty());
  EXPECT_EQ(p->target.total_parts, 1u);

  r.set_local_serving_ref("ref-1");
  // A declared count of 0 must again become 1 total part.
  r.mutable_expected_member()->set_member_count(0);
  r.mutable_expected_member()->set_member_id("expected");
  // Both an expected member id and a group part id are present now, and the group's "p2" is the
  // one the plan must use.
  r.mutable_group_realization_acquire()->set_part_id("p2");
  r.mutable_group_realization_acquire()->set_transaction_id("tx");
  p = plan_acquire_binding_value(r);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->target.resolved_artifact_id, "local_serving_ref:ref-1");
  EXPECT_EQ(p->target.part_id, "p2");
  EXPECT_EQ(p->target.total_parts, 1u);
  EXPECT_THAT(p->source_selection.readiness_steps, ElementsAre("group_acquire"));
  EXPECT_EQ(p->lifecycle.staged_publish_required, 1u);
  // An acquire consumes a value that was staged elsewhere: one staged publish is required, yet
  // this call does not stage anything itself.
  EXPECT_FALSE(p->lifecycle.stage_before_publish);
  EXPECT_EQ(p->source_selection.transaction_id, "tx");
  EXPECT_EQ(p->resource_envelope.export_kind, "cuda_ipc_lease");
  // validate_plan accepts a handle export such as this lease only with the lifetime
  // "runtime_attachment" or "handle_lease". Owned bindings use the latter.
  EXPECT_EQ(p->lifecycle.export_lifetime_kind, "runtime_attachment");
}

// Follows an assembly from starting an attempt through sealing it to sealing the assembly. The
// variable p is reused throughout, and its value after the seal loop is needed for the comparisons
// at the end.
TEST(CallPlansTest, AssemblyAttemptsAndSeals) {
  v2::StartAssemblyAttemptRequest start;
  // The call marks the spec as present though it stays empty, which is enough for the
  // representation publish target kind.
  start.mutable_representation_publish_spec();
  v2::AssemblyAttemptIntent intent;
  intent.set_layout_id("layout");
  for (int i = 0; i < 3; ++i) intent.mutable_requirements()->add_inline_requirements();
  Built p = plan_start_assembly_attempt(start, intent, "att", "ws", "op");
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->target.target_kind, "representation_publish_assembly_attempt");
  EXPECT_EQ(p->lifecycle.lifecycle_capability, "assembly_attempt");
  EXPECT_TRUE(p->lifecycle.stage_before_publish);
  EXPECT_EQ(p->target.offset_count, 3u);
  EXPECT_EQ(p->target.total_parts, 3u);
  EXPECT_EQ(p->lifecycle.staged_publish_required, 3u);
  // The step for several requirements appears with 3 of them and is absent for the intent without
  // any, further down.
  EXPECT_THAT(p->source_selection.readiness_steps,
              ElementsAre("requirement_registration", "multi_requirement_readiness",
                          "operation_coordinator"));
  // Rebuilds the digest by hand, with the requirement count as the decimal text "3". Empty entries
  // must stay in the list, since each is framed with its own length and dropping one would change
  // the hash.
  EXPECT_EQ(p->target.target_layout_digest,
            framed_list_digest("daemon-assembly-attempt-layout", {"layout", "", "3", ""}));
  EXPECT_THAT(
      p->resource_envelope.authorities,
      ElementsAre("assembly_registry", "OperationLeaseRegistry", "SessionLifecycleManager"));
  EXPECT_EQ(p->resource_envelope.managers.session_lifecycle,
            "SessionLifecycleManager:operation_lease");
  // The attempt's target kind has no row in the commit table, so the execution commit keeps its
  // default.
  EXPECT_EQ(p->resource_envelope.managers.execution_commit, "none");

  v2::AssemblyAttemptIntent bare;
  bare.set_layout_id("layout");
  p = plan_start_assembly_attempt({}, bare, "att", "ws", "op");
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->target.total_parts, 0u);
  EXPECT_THAT(p->source_selection.readiness_steps,
              ElementsAre("requirement_registration", "operation_coordinator"));

  v2::SealAssemblyAttemptRequest seal_attempt;
  seal_attempt.set_attempt_id("att");
  v2::AssemblyAttemptRecord record;
  record.set_workspace_assembly_id("ws");
  // The closeout kind on the recorded intent, not anything in the seal request, selects the
  // transport and the closeout step expected below.
  record.mutable_intent()->mutable_closeout_contract()->set_kind(
      v2::ASSEMBLY_CLOSEOUT_KIND_ROLLOUT_GATED_PUBLISH);
  p = plan_seal_assembly_attempt(seal_attempt, record, "op");
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->source_selection.source_transport, "rollout_gated_publish_closeout");
  EXPECT_THAT(p->source_selection.readiness_steps,
              ElementsAre("readiness_cut", "seal_cut", "source_publish_closeout"));

  v2::SealAssemblyRequest seal;
  seal.set_assembly_id("asm");
  // The order matters to the code after the loop: p is left holding the plan with canonical
  // publishing on.
  for (const bool publish : {false, true}) {
    SCOPED_TRACE(publish);
    seal.set_publish_canonical(publish);
    p = plan_seal_assembly(seal);
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(p->source_selection.source_transport,
              publish ? "seal_and_publish_canonical" : "seal_only");
    EXPECT_EQ(p->lifecycle.stage_before_publish, publish);
    EXPECT_EQ(p->resource_envelope.export_kind, "none");
    EXPECT_EQ(p->lifecycle.export_lifetime_kind, "request_scoped");
    // No operation lease is exported by a direct seal, so OperationLeaseRegistry is absent, in
    // contrast to the attempt above.
    EXPECT_THAT(p->resource_envelope.authorities,
                ElementsAre("assembly_registry", "SessionLifecycleManager"));
    EXPECT_EQ(p->resource_envelope.managers.session_lifecycle,
              "SessionLifecycleManager:retained_backing");
  }
  v2::StartSealAssemblyRequest start_seal;
  start_seal.set_assembly_id("asm");
  // Built before the layout id is set below, so the two plans come from the same request without
  // and with an explicit layout.
  const Built same = plan_start_seal_assembly(start_seal, "op");
  start_seal.set_layout_id("layout-2");
  const Built other = plan_start_seal_assembly(start_seal, "op");
  ASSERT_TRUE(same.ok() && other.ok());
  // Here p is the last plan of the seal loop, also for "asm" and without a layout. Direct and
  // started seals must agree on the digest, and naming "layout-2" must change it.
  EXPECT_EQ(same->target.target_layout_digest, p->target.target_layout_digest);
  EXPECT_NE(other->target.target_layout_digest, p->target.target_layout_digest);
  EXPECT_EQ(same->source_selection.source_transport, "layout_binding_lookup");
  EXPECT_EQ(other->source_selection.source_transport, "explicit_layout");
}

TEST(CallPlansTest, PublicationPlan) {
  common::v1::ByteSpaceRef none;
  const common::v1::BindingCurrentValuePublicationScope scope = publication_scope();
  Built p = plan_publish_target_replica(publish_request(), scope, none);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->target.pid, 4321u);
  // The scope has no layout hash, so its identifying values are hashed in this fixed order. The
  // seal generation goes in as the decimal text "3".
  EXPECT_EQ(p->target.target_layout_digest,
            framed_list_digest("daemon-publication-target-layout",
                               {"pub-1", "mi2:a", "none", "GPU-0", "b", "l", "v", "3"}));
  EXPECT_EQ(p->source_selection.source_selection_mode, "single_selection");
  EXPECT_EQ(p->source_selection.source_transport, "publication_lifecycle");
  EXPECT_THAT(p->lifecycle.release_policy,
              ElementsAre("retire_published_replica", "release_publication_lease",
                          "release_lifecycle_use_guard"));
  const ControllerRealizationPlan::ResourceEnvelope& e = p->resource_envelope;
  EXPECT_EQ(e.sharing, "remote_shareable");
  EXPECT_EQ(e.retention, "retained");
  EXPECT_EQ(e.stable_cache_preference, "prefer_stable");
  // BindingRegistry is missing, so none of the envelope's backing, export, projection and owner
  // strings may contain "binding".
  EXPECT_THAT(e.authorities,
              ElementsAre("BodyBackingManager", "LifecycleKernel", "SessionLifecycleManager"));
  EXPECT_EQ(e.managers.body_backing,
            "BodyBackingManager:daemon_published_replica:retained:remote_shareable");
  EXPECT_EQ(e.managers.session_lifecycle, "SessionLifecycleManager:retained_backing");
  EXPECT_EQ(e.managers.lifecycle_kernel, "LifecycleKernel:publication_capability");
  EXPECT_EQ(e.managers.execution_commit, "none");
  // Runs the same guards a controller would call on an admitted plan, so a renamed export kind or
  // authority fails here too.
  EXPECT_TRUE(require_export_kind(*p, "publication_lease", "PublishTargetReplica").ok());
  EXPECT_TRUE(require_resource_authority(*p, "LifecycleKernel", "PublishTargetReplica").ok());

  common::v1::BindingCurrentValuePublicationScope next = scope;
  // Going from generation 3 to 4 with all else equal must change the digest, so that a resealed
  // value is not taken for the earlier one.
  next.set_seal_generation(4);
  const Built moved = plan_publish_target_replica(publish_request(), next, none);
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(moved->target.target_layout_digest, p->target.target_layout_digest);
  // The explicit length makes a string of exactly two raw bytes. The plan writes them as hex,
  // "0aff", without hashing them again.
  next.set_target_layout_hash(std::string("\x0a\xff", 2));
  const Built hashed = plan_publish_target_replica(publish_request(), next, none);
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed->target.target_layout_digest, "0aff");

  v2::PublishTargetReplicaRequest r = publish_request();
  r.set_owner_pid(7);
  // Sets the id explicitly to an empty string, which must be treated like an unset one.
  r.set_operation_id("");
  common::v1::BindingCurrentValuePublicationScope with_op = scope;
  with_op.set_operation_id("scope-op");
  r.mutable_group_realization()->set_enabled(true);
  r.mutable_group_realization()->set_require_staged_publish(true);
  r.mutable_group_realization()->mutable_group()->set_total_parts(2);
  p = plan_publish_target_replica(r, with_op, none);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->target.pid, 7u);
  EXPECT_EQ(p->target.operation_id, "scope-op");  // an empty request id falls back
  EXPECT_EQ(p->source_selection.source_selection_mode, "same_selection");
  EXPECT_EQ(p->source_selection.source_transport, "publication_group_realization");
  // One staged publish for this call, while total_parts reports the 2 parts of the group.
  EXPECT_EQ(p->lifecycle.staged_publish_required, 1u);
  EXPECT_EQ(p->target.total_parts, 2u);
  EXPECT_THAT(p->source_selection.readiness_steps,
              ElementsAre("member_readiness", "group_acquire", "staged_values", "publish_barrier"));
  // Only the switch is turned off; the staged flag and the 2 total parts remain in the request and
  // must now be ignored.
  r.mutable_group_realization()->set_enabled(false);
  p = plan_publish_target_replica(r, with_op, none);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->source_selection.source_selection_mode, "single_selection");
  EXPECT_EQ(p->lifecycle.staged_publish_required, 0u);
  EXPECT_EQ(p->target.total_parts, 1u);
}

}  // namespace
}  // namespace marrowgate::daemon::controller_realization

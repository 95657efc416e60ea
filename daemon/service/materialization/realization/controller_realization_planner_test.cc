/*
 * Checks the controller realization plans built for three kinds of request: writing into a
 * caller's target, writing into a mapped target, and producing a replica. Requests are built in
 * memory, handed to the planner and the returned plan is compared field by field, with no server
 * or store involved. Policy, group plan and begin context are separate arguments, so a test can
 * vary one while the others stay default or null. The group tests first run the group realization
 * helpers, because the planner reads what those leave in the group plan and the begin context.
 */
#include "daemon/service/materialization/realization/controller_realization_planner.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace gs = ::marrowgate::global_store::v1;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Strings = std::vector<std::string>;

// Builds a request that passes the required-field checks. It is a template because the two target
// request types are unrelated messages that share these setters. The two storages and one offset
// are what the storage_count and offset_count assertions count, and pid 42 and GPU-1 are matched
// literally, so a change here must be carried into those expectations.
template <typename Request>
Request target_request() {
  Request r;
  r.mutable_selection()->set_artifact_id("mi2:a");
  r.mutable_target_layout()->add_storages()->set_storage_id("s0");
  r.mutable_target_layout()->add_storages()->set_storage_id("s1");
  r.mutable_target_layout()->add_offsets()->set_name("w");
  r.set_device_uuid("GPU-1");
  r.set_pid(42);
  return r;
}

// The plan carries the source locality the request's execution topology declares (resolved on
// the policy's scale: 0 auto, 1 host-local, 2 shared source).
TEST(PlanMaterializeIntoTargetTest, TheDeclaredSourceLocalityIsThePlans) {
  // The left number is what the policy holds and the right one is the wire enum the plan must
  // carry. Both directions are checked: 1 goes in, the plan stores SOURCE_LOCALITY_HOST_LOCAL, and
  // planner_source_locality turns that back into 1. A mapping changed on one side alone fails
  // here.
  const std::pair<uint32_t, v2::SourceLocality> cases[] = {
      {0, v2::SOURCE_LOCALITY_AUTO},
      {1, v2::SOURCE_LOCALITY_HOST_LOCAL},
      {2, v2::SOURCE_LOCALITY_SHARED_SOURCE},
  };
  for (const auto& [resolved, declared] : cases) {
    SCOPED_TRACE(resolved);
    ResolvedSourcePolicy policy;
    policy.source_locality = resolved;
    absl::StatusOr<ControllerRealizationPlan> mapped = plan_materialize_into_mapped_target(
        target_request<v2::MaterializeIntoMappedTargetRequest>(), policy, {}, nullptr, "mi2:a");
    ASSERT_TRUE(mapped.ok()) << mapped.status();
    EXPECT_EQ(mapped->source_selection.source_locality, static_cast<uint32_t>(declared));
    EXPECT_EQ(planner_source_locality(mapped->source_selection.source_locality), resolved);
  }
}

// The two target calls get the same inputs, so what differs in the rows below is due to the call
// itself: target kind, projection, authorities and the commit text. Everything asserted with a
// literal inside the loop has to hold for both.
TEST(PlanMaterializeIntoTargetTest, BothTargetCalls) {
  ResolvedSourcePolicy policy;
  GroupRealizationPlan group;
  absl::StatusOr<ControllerRealizationPlan> into = plan_materialize_into_target(
      target_request<v2::MaterializeIntoTargetRequest>(), policy, group, nullptr, "mi2:a");
  absl::StatusOr<ControllerRealizationPlan> mapped = plan_materialize_into_mapped_target(
      target_request<v2::MaterializeIntoMappedTargetRequest>(), policy, group, nullptr, "mi2:a");
  // These must stop the test on failure, because the rows below dereference both results and an
  // error result has no plan to refer to.
  ASSERT_TRUE(into.ok()) << into.status();
  ASSERT_TRUE(mapped.ok()) << mapped.status();

  struct Row {
    // A reference, not a copy: it stays valid because into and mapped are locals that outlive the
    // rows.
    const ControllerRealizationPlan& plan;
    const char* target_kind;
    const char* projection;
    Strings authorities;
    const char* commit;
  };
  const Row rows[] = {
      {*into,
       "caller_tensors",
       "completion",
       {"caller_allocation"},
       "ExecutionCommitReport:direct_write:single_executor"},
      {*mapped,
       "binding_adopted",
       "binding",
       {"caller_allocation", "BindingRegistry"},
       "ExecutionCommitReport:mapped_target:single_executor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target_kind);
    const ControllerRealizationPlan& p = row.plan;
    EXPECT_EQ(p.target.target_kind, row.target_kind);
    EXPECT_EQ(p.target.resolved_artifact_id, "mi2:a");
    // 64 characters is a 32-byte digest written as hex. The test checks the length here and, after
    // the loop, that both calls agree on the value.
    EXPECT_EQ(p.target.target_layout_digest.size(), 64u);
    EXPECT_EQ(p.target.device, "GPU-1");
    EXPECT_EQ(p.target.pid, 42u);
    EXPECT_EQ(p.target.storage_count, 2u);
    EXPECT_EQ(p.target.offset_count, 1u);
    // No group realization: one part, no group facts, no readiness, nothing held.
    EXPECT_EQ(p.target.total_parts, 1u);
    EXPECT_FALSE(p.target.group_id.has_value());
    EXPECT_FALSE(p.target.part_id.has_value());
    EXPECT_FALSE(p.target.operation_id.has_value());
    EXPECT_EQ(p.source_selection.source_selection_mode, "single_selection");
    EXPECT_EQ(p.source_selection.source_transport, "single_request");
    // The default policy names no collective load group, which is what disables collective
    // loading. JoinedPerPartGroup sets one and gets COLLECTIVE_FIRST instead.
    EXPECT_EQ(p.source_selection.collective_policy, v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE);
    EXPECT_EQ(p.source_selection.source_locality, v2::SOURCE_LOCALITY_AUTO);  // none declared
    EXPECT_TRUE(p.source_selection.readiness_steps.empty());
    EXPECT_FALSE(p.source_selection.version_set_id.has_value());
    EXPECT_FALSE(p.source_selection.transaction_id.has_value());
    // The digest is present even without a group: it then covers the plain selection, while the
    // version set and transaction stay unset.
    EXPECT_TRUE(p.source_selection.source_selection_digest.has_value());
    EXPECT_EQ(p.lifecycle.lifecycle_capability, row.target_kind);
    EXPECT_EQ(p.lifecycle.export_lifetime_kind, "request_scoped");
    EXPECT_EQ(p.lifecycle.mutability, "caller_mutable");
    EXPECT_THAT(p.lifecycle.release_policy, ElementsAre("release_external_target_storage_lease"));
    // Nothing holds this realization, since no group transaction was joined. The same call with a
    // begin context reports 1.
    EXPECT_EQ(p.lifecycle.holder_bound, 0u);
    EXPECT_EQ(p.lifecycle.staged_publish_required, 0u);
    const ControllerRealizationPlan::ResourceEnvelope& e = p.resource_envelope;
    EXPECT_EQ(e.backing, "caller_region");
    EXPECT_EQ(e.export_kind, "registered_region_direct_write");
    EXPECT_EQ(e.projection, row.projection);
    EXPECT_EQ(e.owner, "caller_pid");
    EXPECT_EQ(e.sharing, "private_local");
    EXPECT_THAT(e.authorities, ElementsAreArray(row.authorities));
    // Managers is compared whole, in the order body backing, handle lease, session lifecycle,
    // lifecycle kernel, execution commit. The first four are "none" because the bytes land in the
    // caller's own region, so just the commit entry depends on the row.
    EXPECT_EQ(e.managers,
              (ControllerRealizationPlan::Managers{"none", "none", "none", "none", row.commit}));
    // The guards must accept the plan that the planner itself produced; if an export kind or
    // authority is renamed in one place and not the other, these two checks fail.
    EXPECT_TRUE(
        require_export_kind(p, "registered_region_direct_write", "MaterializeIntoTarget").ok());
    EXPECT_TRUE(require_resource_authority(p, "caller_allocation", "MaterializeIntoTarget").ok());
  }
  // The two calls digest the same layout alike.
  EXPECT_EQ(into->target.target_layout_digest, mapped->target.target_layout_digest);
}

// Each case breaks an otherwise valid request and expects InvalidArgument with the exact message,
// so the wording is part of what is tested.
TEST(PlanMaterializeIntoTargetTest, RequiredFieldsInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; one that
    // captured a variable would not convert.
    void (*mutate)(v2::MaterializeIntoTargetRequest&);
    const char* message;
  };
  // The first case removes the layout and the pid together and expects the layout message, which
  // pins the layout check ahead of the pid check. The pid field is signed while the plan's pid is
  // compared as unsigned, so both 0 and -5 have to be refused and not converted: -5 would become
  // 4294967291 in 32 bits.
  const Case cases[] = {
      {"no_layout_and_no_pid",
       [](v2::MaterializeIntoTargetRequest& r) {
         r.clear_target_layout();
         r.set_pid(0);
       },
       "target_layout is required for controller realization plan"},
      {"no_device", [](v2::MaterializeIntoTargetRequest& r) { r.clear_device_uuid(); },
       "device_uuid is required for controller realization plan"},
      {"pid_zero", [](v2::MaterializeIntoTargetRequest& r) { r.set_pid(0); },
       "pid is required for controller realization plan"},
      {"pid_negative", [](v2::MaterializeIntoTargetRequest& r) { r.set_pid(-5); },
       "pid is required for controller realization plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeIntoTargetRequest request = target_request<v2::MaterializeIntoTargetRequest>();
    c.mutate(request);
    absl::StatusOr<ControllerRealizationPlan> plan =
        plan_materialize_into_target(request, {}, {}, nullptr, "mi2:a");
    EXPECT_EQ(plan.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(plan.status().message(), c.message);
  }
}

// Enabled options for part p1 of a three-part group. total_parts matches the number of required
// ids and p1 is one of them; keep these in step when editing. The options also have to pass
// validation, since JoinedPerPartGroup dereferences the result of plan_group_realization without
// checking it.
v2::GroupRealizationOptions group_options() {
  v2::GroupRealizationOptions o;
  o.set_enabled(true);
  o.mutable_version()->mutable_explicit_version_set()->set_version_set_id("vs-request");
  v2::SemanticGroupContext* g = o.mutable_group();
  g->set_group_kind("k");
  g->set_group_id("gid");
  g->set_total_parts(3);
  g->set_part_id("p1");
  for (const char* id : {"p0", "p1", "p2"}) g->add_required_part_ids(id);
  return o;
}

// Follows one request through planning, joining and child id creation, then plans it with and
// without the begin context. The begin context is filled by hand in place of a store reply.
TEST(PlanMaterializeIntoTargetTest, JoinedPerPartGroup) {
  v2::MaterializeIntoTargetRequest request = target_request<v2::MaterializeIntoTargetRequest>();
  *request.mutable_group_realization() = group_options();
  request.set_operation_id("op-9");
  // At this point the group plan has "op-9" as its transport request id and a membership built
  // from the request's group, with part p1.
  GroupRealizationPlan group = *plan_group_realization("op-9", &request.group_realization());
  GroupRealizationBeginContext begin;
  // The joined values differ from the request's on purpose of comparison: vs-joined against
  // vs-request, p1-frozen against p1, mi2:frozen against mi2:a. Each assertion can therefore tell
  // which side the planner read.
  begin.transaction_id = "txn";
  begin.version_set.set_version_set_id("vs-joined");
  begin.realization_kind = gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION;
  begin.part_id = "p1-frozen";
  begin.frozen_selection.set_artifact_id("mi2:frozen");
  // Rewrites the group plan in place, so it has to run before planning and after the begin context
  // is filled; from here the membership's part id is p1-frozen.
  make_group_transport_request_id(begin, group);
  ResolvedSourcePolicy policy;
  // A collective load group in the policy is what turns the plan to COLLECTIVE_FIRST and the
  // commit text to collective_capable.
  policy.collective_load_group = CollectiveLoadGroupRef{"g", 2, 0};

  absl::StatusOr<ControllerRealizationPlan> plan =
      plan_materialize_into_target(request, policy, group, &begin, "mi2:frozen");
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(plan->target.total_parts, 3u);
  EXPECT_EQ(plan->target.group_id, "gid");
  EXPECT_EQ(plan->target.part_id, "p1-frozen");
  EXPECT_EQ(plan->target.operation_id, "op-9");
  EXPECT_EQ(plan->source_selection.source_selection_mode, "per_part_selection");
  EXPECT_EQ(plan->source_selection.source_transport, "group_realization_transport");
  EXPECT_EQ(plan->source_selection.collective_policy, v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST);
  EXPECT_THAT(plan->source_selection.readiness_steps,
              ElementsAre("member_readiness", "group_acquire"));
  EXPECT_EQ(plan->source_selection.version_set_id, "vs-joined");
  EXPECT_EQ(plan->source_selection.transaction_id, "txn");
  // Joining binds a holder to the transaction; the unjoined plan further down expects 0.
  EXPECT_EQ(plan->lifecycle.holder_bound, 1u);
  EXPECT_EQ(plan->resource_envelope.managers.execution_commit,
            "ExecutionCommitReport:direct_write:collective_capable");
  // The digest binds the frozen part selection, not the request's.
  EXPECT_EQ(
      plan->source_selection.source_selection_digest,
      **source_selection_digest(&request.group_realization(), &begin, begin.frozen_selection));
  // The request's own selection with no begin context must digest differently, otherwise two
  // realizations of different frozen parts could not be told apart by digest.
  EXPECT_NE(plan->source_selection.source_selection_digest,
            **source_selection_digest(&request.group_realization(), nullptr, request.selection()));

  // Enabled but not joined: the request's own version set and part, no transaction.
  absl::StatusOr<ControllerRealizationPlan> planned =
      plan_materialize_into_target(request, policy, group, nullptr, "mi2:a");
  ASSERT_TRUE(planned.ok());
  EXPECT_EQ(planned->source_selection.source_selection_mode, "single_selection");
  // The group plan still carries p1-frozen from the earlier rewrite, yet the expected part is p1.
  // Without a begin context the part id therefore has to come from the request and not from the
  // membership.
  EXPECT_EQ(planned->target.part_id, "p1");
  EXPECT_EQ(planned->source_selection.version_set_id, "vs-request");
  EXPECT_FALSE(planned->source_selection.transaction_id.has_value());
  EXPECT_EQ(planned->lifecycle.holder_bound, 0u);

  // Same-selection and unknown kinds.
  begin.realization_kind = gs::GROUP_REALIZATION_KIND_SAME_SELECTION;
  EXPECT_EQ(plan_materialize_into_target(request, policy, group, &begin, "x")
                ->source_selection.source_selection_mode,
            "same_selection");
  // realization_kind is stored as a plain number, so a value outside the known kinds can arrive. 9
  // must yield the generic "group_selection" and not an error.
  begin.realization_kind = 9;
  EXPECT_EQ(plan_materialize_into_target(request, policy, group, &begin, "x")
                ->source_selection.source_selection_mode,
            "group_selection");
}

// The group plan argument is left empty and the begin context null, so the staged publish flag and
// the readiness steps have to come from the request's own options. The two staging steps follow
// the usual two, and ElementsAre fixes that order.
TEST(PlanMaterializeIntoTargetTest, StagedPublishIsCarried) {
  v2::MaterializeIntoMappedTargetRequest request =
      target_request<v2::MaterializeIntoMappedTargetRequest>();
  *request.mutable_group_realization() = group_options();
  request.mutable_group_realization()->set_require_staged_publish(true);
  absl::StatusOr<ControllerRealizationPlan> plan =
      plan_materialize_into_mapped_target(request, {}, {}, nullptr, "mi2:a");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->lifecycle.staged_publish_required, 1u);
  EXPECT_TRUE(plan->lifecycle.stage_before_publish);
  EXPECT_THAT(plan->source_selection.readiness_steps,
              ElementsAre("member_readiness", "group_acquire", "staged_values", "publish_barrier"));
}

// Covers the replica exports selected by three flags. Waiting gives a tensor_dict and not waiting
// gives a retained replica; host or GPU picks the memfd or the CUDA IPC lease; no_lease leaves the
// replica with the daemon and exports no handle.
TEST(PlanMaterializeReplicaTest, EveryExportRow) {
  struct Case {
    // The rows are filled by position, and many neighbouring members are strings, so two swapped
    // values would still compile. Keep the member order and the rows in step.
    const char* name;
    // wait goes into the request, while host and no_lease are passed to the planner as arguments
    // of their own.
    bool wait, host, no_lease;
    const char* target_kind;
    const char* device;
    uint32_t pid;
    const char* lifetime;
    const char* mutability;
    Strings release;
    const char* backing;
    const char* export_kind;
    const char* projection;
    const char* owner;
    const char* memory_domain;
    Strings authorities;
    ControllerRealizationPlan::Managers managers;
  };
  // Shared by the three rows that export a handle. The no_lease row lists just the body backing
  // and session managers, as it has no lease to register.
  const Strings kHandleAuthorities = {"BodyBackingManager", "HandleLeaseRegistry",
                                      "SessionLifecycleManager", "LifecycleKernel"};
  const char* kCommit = "ExecutionCommitReport:replica_materialization:single_executor";
  // Three results are easy to miss. The private copy mutability needs both host and wait:
  // host_retained is borrowed_read_only. Host rows report device "CPU" although the request names
  // GPU-1. The no_lease row expects pid 0 although the request carries 42, because its owner is
  // the daemon session and not a caller process.
  const Case cases[] = {
      {"host_wait",
       true,
       true,
       false,
       "tensor_dict",
       "CPU",
       42,
       "handle_lease",
       "read_mostly_private_copy",
       {"release_handle_lease", "release_pid_ref", "release_replica_session"},
       "daemon_replica",
       "cpu_memfd_lease",
       "tensor_dict",
       "caller_pid",
       "cpu",
       kHandleAuthorities,
       {"BodyBackingManager:daemon_replica:ephemeral:local_read_mostly",
        "HandleLeaseRegistry:cpu_memfd_lease",
        "SessionLifecycleManager:cpu_memfd_lease:pid_use_lease",
        "LifecycleKernel:handle_lease_capability", kCommit}},
      {"gpu_wait",
       true,
       false,
       false,
       "tensor_dict",
       "GPU-1",
       42,
       "handle_lease",
       "borrowed_read_only",
       {"release_handle_lease", "release_pid_ref", "release_replica_session"},
       "daemon_replica",
       "cuda_ipc_lease",
       "tensor_dict",
       "caller_pid",
       "gpu",
       kHandleAuthorities,
       {"BodyBackingManager:daemon_replica:ephemeral:local_read_mostly",
        "HandleLeaseRegistry:cuda_ipc_lease",
        "SessionLifecycleManager:cuda_ipc_lease:pid_use_lease",
        "LifecycleKernel:handle_lease_capability", kCommit}},
      {"host_retained",
       false,
       true,
       false,
       "retained_replica",
       "CPU",
       42,
       "handle_lease",
       "borrowed_read_only",
       {"release_retained_replica_handle", "release_replica_session"},
       "daemon_retained_replica",
       "cpu_memfd_lease",
       "operation_ticket",
       "caller_pid",
       "cpu",
       kHandleAuthorities,
       {"BodyBackingManager:daemon_retained_replica:retained:local_read_mostly",
        "HandleLeaseRegistry:cpu_memfd_lease",
        "SessionLifecycleManager:cpu_memfd_lease:pid_use_lease",
        "LifecycleKernel:handle_lease_capability", kCommit}},
      {"no_lease",
       false,
       false,
       true,
       "retained_replica",
       "GPU-1",
       0,
       "daemon_retained",
       "borrowed_read_only",
       {"retain_daemon_replica", "release_operation_ticket"},
       "daemon_retained_replica",
       "none",
       "operation_ticket",
       "daemon_session",
       "cpu",
       {"BodyBackingManager", "SessionLifecycleManager"},
       {"BodyBackingManager:daemon_retained_replica:retained:private_local", "none",
        "SessionLifecycleManager:daemon_session_retention", "none", kCommit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::MaterializeReplicaRequest request;
    request.set_device_uuid("GPU-1");
    request.set_pid(42);
    request.set_wait_for_completion(c.wait);
    common::v1::ArtifactSelection selection;
    selection.set_artifact_id("mi2:a");
    // The selection is an argument separate from the request, and the resolved artifact id is
    // given again as text.
    absl::StatusOr<ControllerRealizationPlan> plan =
        plan_materialize_replica(request, {}, {}, nullptr, selection, "mi2:a", c.host, c.no_lease);
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_EQ(plan->target.target_kind, c.target_kind);
    EXPECT_EQ(plan->target.device, c.device);
    EXPECT_EQ(plan->target.pid, c.pid);
    // A replica request brings no caller layout, so there are no storages to count.
    EXPECT_EQ(plan->target.storage_count, 0u);
    EXPECT_FALSE(plan->target.operation_id.has_value());
    EXPECT_EQ(plan->lifecycle.lifecycle_capability, c.target_kind);
    EXPECT_EQ(plan->lifecycle.export_lifetime_kind, c.lifetime);
    EXPECT_EQ(plan->lifecycle.mutability, c.mutability);
    EXPECT_THAT(plan->lifecycle.release_policy, ElementsAreArray(c.release));
    // A handle lease counts as a bound holder even without a group, unlike the target calls, where
    // a joined transaction is what makes this 1.
    EXPECT_EQ(plan->lifecycle.holder_bound, c.no_lease ? 0u : 1u);
    const ControllerRealizationPlan::ResourceEnvelope& e = plan->resource_envelope;
    EXPECT_EQ(e.backing, c.backing);
    EXPECT_EQ(e.export_kind, c.export_kind);
    EXPECT_EQ(e.projection, c.projection);
    EXPECT_EQ(e.owner, c.owner);
    EXPECT_EQ(e.memory_domain, c.memory_domain);
    EXPECT_THAT(e.authorities, ElementsAreArray(c.authorities));
    // Compared one by one, so a failure names the manager that differs.
    EXPECT_EQ(e.managers.body_backing, c.managers.body_backing);
    EXPECT_EQ(e.managers.handle_lease, c.managers.handle_lease);
    EXPECT_EQ(e.managers.session_lifecycle, c.managers.session_lifecycle);
    EXPECT_EQ(e.managers.lifecycle_kernel, c.managers.lifecycle_kernel);
    EXPECT_EQ(e.managers.execution_commit, c.managers.execution_commit);
    // The guard must also accept the no_lease plan, which has no handle authorities but exports no
    // handle either.
    EXPECT_TRUE(require_handle_export_authorities(*plan, "MaterializeReplica").ok());
  }
}

TEST(PlanMaterializeReplicaTest, RefusalsDevicesAndDigests) {
  v2::MaterializeReplicaRequest request;
  request.set_wait_for_completion(true);
  common::v1::ArtifactSelection selection;
  selection.set_artifact_id("mi2:a");
  // The artifact id is checked first.
  EXPECT_EQ(plan_materialize_replica(request, {}, {}, nullptr, selection, "", false, true)
                .status()
                .message(),
            "resolved_artifact_id is required for controller realization plan");
  // Waiting asks for a tensor_dict, which needs a handle the caller can open, so it cannot be
  // combined with no lease. The same no_lease flag is accepted in EveryExportRow, where wait is
  // false.
  EXPECT_EQ(plan_materialize_replica(request, {}, {}, nullptr, selection, "mi2:a", false, true)
                .status()
                .message(),
            "lease_mode=NO_LEASE cannot export a tensor_dict realization");

  // A GPU request without a device UUID; a host request whatever its UUID.
  EXPECT_EQ(plan_materialize_replica(request, {}, {}, nullptr, selection, "mi2:a", false, false)
                ->target.device,
            "GPU");
  // The host flag wins over the UUID: with GPU-7 set, the device is still "CPU".
  request.set_device_uuid("GPU-7");
  EXPECT_EQ(plan_materialize_replica(request, {}, {}, nullptr, selection, "mi2:a", true, false)
                ->target.device,
            "CPU");

  // Without a logical layout hash, the six-field digest (independently computed for these
  // values), which moves with size_bytes and target_device_type.
  request.set_device_uuid("GPU-1");
  request.set_target_device_type(static_cast<v2::DeviceType>(2));
  request.set_size_bytes(4096);
  // The lambda returns by value, so the digest string is copied out before the temporary plan is
  // destroyed. It dereferences the result unchecked and is therefore for requests known to plan
  // successfully.
  const auto digest = [&](const v2::MaterializeReplicaRequest& r,
                          const common::v1::ArtifactSelection& s) {
    return plan_materialize_replica(r, {}, {}, nullptr, s, "mi2:a", false, false)
        ->target.target_layout_digest;
  };
  // The literal belongs to exactly these inputs, including GPU-1, device type 2 and 4096 bytes.
  // Changing a field, the field order or the encoding changes the digest, so a failure here means
  // that digests no longer match ones computed earlier.
  EXPECT_EQ(digest(request, selection),
            "4d4cf6cd34cecb172ceaf884879cf36291f1827beb72fe7be619f9e153587a03");
  // One byte more, 4097 against 4096, is enough to change the digest.
  v2::MaterializeReplicaRequest bigger = request;
  bigger.set_size_bytes(4097);
  EXPECT_NE(digest(bigger, selection), digest(request, selection));
  v2::MaterializeReplicaRequest other_type = request;
  other_type.set_target_device_type(static_cast<v2::DeviceType>(1));
  EXPECT_NE(digest(other_type, selection), digest(request, selection));
  // With one, its hex.
  selection.set_logical_layout_hash(std::string("\x0f\xa0", 2));
  // A supplied layout hash replaces the computed digest and is not hashed again: the two bytes 0f
  // a0 come out as four characters, with the leading zero kept.
  EXPECT_EQ(digest(request, selection), "0fa0");

  // A group of zero parts counts as one here.
  v2::GroupRealizationOptions* options = request.mutable_group_realization();
  // Enabled with a group id but with total_parts left at its default of 0. The plan must report at
  // least one part, the same count as a request with no group.
  options->set_enabled(true);
  options->mutable_group()->set_group_id("g");
  EXPECT_EQ(plan_materialize_replica(request, {}, {}, nullptr, selection, "mi2:a", false, false)
                ->target.total_parts,
            1u);
}

}  // namespace
}  // namespace marrowgate::daemon::controller_realization

/*
 * Pins the observable behaviour of the plan helpers: derived envelope fields, manager linkage,
 * validation order, digests, readiness steps, span attributes and admission checks. The envelope
 * and validation tests are tables whose rows build a plan, alter it or derive from it, and compare
 * exact strings, so renaming a classification, authority or error message breaks them. A plan gets
 * its envelope first and its manager linkage second, because the linkage is computed from the
 * envelope; finalize_plan does the second step and validates. The digest tests mix fixed hashes
 * with equal and unequal pairs that show which inputs count. No state is shared between tests, and
 * valid_plan hands out a fresh plan on each call.
 */
#include "daemon/service/materialization/realization/controller_realization_plan.h"

#include <string>
#include <utility>
#include <vector>

#include "core/common/otel/trace.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Strings = std::vector<std::string>;

// Runs each row through make_resource_envelope and then compute_manager_linkage. The target kind
// and collective policy reach only the second call, so they can change manager names but not
// classifications or authorities.
TEST(ResourceEnvelopeTest, DerivesClassificationsAuthoritiesAndManagers) {
  // Rows are filled by position, so a new field has to be added at the same place in each of them.
  // The members up to collective_policy are inputs; those after it are expected results.
  struct Case {
    const char* name;
    const char* backing;
    const char* export_kind;
    const char* projection;
    const char* owner;
    const char* target_kind;
    // Shows up in the suffix of the execution commit name where there is one: rows with 1 or 2
    // expect "collective_capable", rows with 3 expect "single_executor".
    uint32_t collective_policy;
    const char* memory_domain;
    const char* retention;
    const char* stable_cache;
    const char* sharing;
    // Compared in order. The publication row expects LifecycleKernel before
    // SessionLifecycleManager, while the memfd row expects them the other way round, so sorting
    // the derived list would break the table.
    Strings authorities;
    // Initialized in declaration order: body backing, handle lease, session lifecycle, lifecycle
    // kernel, execution commit.
    ControllerRealizationPlan::Managers managers;
  };
  // Neighbouring rows isolate single inputs. The first two differ only in collective policy, which
  // changes just the commit suffix. To the envelope builder, mapped_target differs from
  // caller_target only in its projection, "binding" instead of "completion", and that alone adds
  // the BindingRegistry authority.
  const Case cases[] = {
      {"caller_target",
       "caller_region",
       "registered_region_direct_write",
       "completion",
       "caller_pid",
       "caller_tensors",
       3,
       "cpu",
       "ephemeral",
       "none",
       "private_local",
       {"caller_allocation"},
       {"none", "none", "none", "none", "ExecutionCommitReport:direct_write:single_executor"}},
      {"caller_target_collective",
       "caller_region",
       "registered_region_direct_write",
       "completion",
       "caller_pid",
       "caller_tensors",
       2,
       "cpu",
       "ephemeral",
       "none",
       "private_local",
       {"caller_allocation"},
       {"none", "none", "none", "none", "ExecutionCommitReport:direct_write:collective_capable"}},
      {"mapped_target",
       "caller_region",
       "registered_region_direct_write",
       "binding",
       "caller_pid",
       "binding_adopted",
       1,
       "cpu",
       "ephemeral",
       "none",
       "private_local",
       {"caller_allocation", "BindingRegistry"},
       {"none", "none", "none", "none", "ExecutionCommitReport:mapped_target:collective_capable"}},
      // No second SessionLifecycleManager from the retained backing.
      {"retained_memfd",
       "daemon_retained_replica",
       "cpu_memfd_lease",
       "operation_ticket",
       "caller_pid",
       "retained_replica",
       3,
       "cpu",
       "retained",
       "prefer_stable",
       "local_read_mostly",
       {"BodyBackingManager", "HandleLeaseRegistry", "SessionLifecycleManager", "LifecycleKernel"},
       {"BodyBackingManager:daemon_retained_replica:retained:local_read_mostly",
        "HandleLeaseRegistry:cpu_memfd_lease",
        "SessionLifecycleManager:cpu_memfd_lease:pid_use_lease",
        "LifecycleKernel:handle_lease_capability",
        "ExecutionCommitReport:replica_materialization:single_executor"}},
      // The owner rule comes before the backing rule.
      {"retained_no_lease",
       "daemon_retained_replica",
       "none",
       "operation_ticket",
       "daemon_session",
       "retained_replica",
       3,
       "cpu",
       "retained",
       "prefer_stable",
       "private_local",
       {"BodyBackingManager", "SessionLifecycleManager"},
       {"BodyBackingManager:daemon_retained_replica:retained:private_local", "none",
        "SessionLifecycleManager:daemon_session_retention", "none",
        "ExecutionCommitReport:replica_materialization:single_executor"}},
      {"gpu_replica",
       "daemon_replica",
       "cuda_ipc_lease",
       "tensor_dict",
       "caller_pid",
       "tensor_dict",
       3,
       "gpu",
       "ephemeral",
       "none",
       "local_read_mostly",
       {"BodyBackingManager", "HandleLeaseRegistry", "SessionLifecycleManager", "LifecycleKernel"},
       {"BodyBackingManager:daemon_replica:ephemeral:local_read_mostly",
        "HandleLeaseRegistry:cuda_ipc_lease",
        "SessionLifecycleManager:cuda_ipc_lease:pid_use_lease",
        "LifecycleKernel:handle_lease_capability",
        "ExecutionCommitReport:replica_materialization:single_executor"}},
      // "binding_reservation" anywhere in the export kind.
      {"reservation_set",
       "daemon_retained_binding_set",
       "binding_reservation_set",
       "target_set",
       "binding_reservation_capability_set",
       "target_set",
       3,
       "cpu",
       "retained",
       "prefer_stable",
       "local_read_mostly",
       {"BodyBackingManager", "BindingRegistry", "SessionLifecycleManager"},
       {"BodyBackingManager:daemon_retained_binding_set:retained:local_read_mostly", "none",
        "SessionLifecycleManager:retained_binding_reservation", "none",
        "ExecutionCommitReport:retained_binding_materialization:single_executor"}},
      {"publication",
       "daemon_published_replica",
       "publication_lease",
       "published_replica",
       "runtime_publication",
       "publication",
       3,
       "cpu",
       "retained",
       "prefer_stable",
       "remote_shareable",
       {"BodyBackingManager", "LifecycleKernel", "SessionLifecycleManager"},
       {"BodyBackingManager:daemon_published_replica:retained:remote_shareable", "none",
        "SessionLifecycleManager:retained_backing", "LifecycleKernel:publication_capability",
        "none"}},
      {"assembly",
       "assembly_workspace",
       "operation_lease",
       "operation_ref",
       "daemon_coordinator",
       "assembly_seal",
       3,
       "cpu",
       "retained",
       "none",
       "private_local",
       {"assembly_registry", "OperationLeaseRegistry", "SessionLifecycleManager"},
       {"none", "none", "SessionLifecycleManager:operation_lease", "none", "none"}},
      // A backing sharing only part of the retained prefix is not retained.
      {"almost_retained",
       "daemon_retain",
       "none",
       "x",
       "caller_pid",
       "other",
       3,
       "cpu",
       "ephemeral",
       "none",
       "private_local",
       {"BodyBackingManager"},
       {"BodyBackingManager:daemon_retain:ephemeral:private_local", "none", "none", "none",
        "none"}},
  };
  for (const Case& c : cases) {
    // The expectations below don't stop at a failure, so the trace is what ties a mismatch to its
    // row.
    SCOPED_TRACE(c.name);
    ControllerRealizationPlan plan;
    // Both fields must be set before compute_manager_linkage, which reads them from the plan; the
    // envelope builder never sees them.
    plan.target.target_kind = c.target_kind;
    plan.source_selection.collective_policy = c.collective_policy;
    plan.resource_envelope =
        make_resource_envelope(c.backing, c.export_kind, c.projection, c.owner, {"step"});
    // A reference into the plan, so the check on managers further down also sees the plan's own
    // copy, not a snapshot.
    const ControllerRealizationPlan::ResourceEnvelope& e = plan.resource_envelope;
    EXPECT_EQ(e.memory_domain, c.memory_domain);
    EXPECT_EQ(e.retention, c.retention);
    EXPECT_EQ(e.stable_cache_preference, c.stable_cache);
    EXPECT_EQ(e.sharing, c.sharing);
    EXPECT_THAT(e.authorities, ElementsAreArray(c.authorities));
    EXPECT_THAT(e.release_policy, ElementsAre("step"));
    EXPECT_EQ(e.managers, ControllerRealizationPlan::Managers{});  // "none" until finalized
    // Returns the names without storing them in the plan; storing is left to finalize_plan.
    // Comparing field by field makes a failure show the two differing strings.
    const ControllerRealizationPlan::Managers m = compute_manager_linkage(plan);
    EXPECT_EQ(m.body_backing, c.managers.body_backing);
    EXPECT_EQ(m.handle_lease, c.managers.handle_lease);
    EXPECT_EQ(m.session_lifecycle, c.managers.session_lifecycle);
    EXPECT_EQ(m.lifecycle_kernel, c.managers.lifecycle_kernel);
    EXPECT_EQ(m.execution_commit, c.managers.execution_commit);
  }
}

// A plan that passes every invariant: a caller-target plan.
ControllerRealizationPlan valid_plan() {
  // Managers are still "none" on return, whereas a caller_tensors plan links to an execution
  // commit name. A caller therefore has to store compute_manager_linkage's result, or go through
  // finalize_plan, before validation can succeed. The export lifetime keeps its default,
  // "request_scoped", which is accepted for a direct write but not for a handle lease.
  ControllerRealizationPlan plan;
  plan.target.target_kind = "caller_tensors";
  plan.lifecycle.lifecycle_capability = "caller_tensors";
  // The same list is given to the envelope below, since validation compares the two element by
  // element.
  plan.lifecycle.release_policy = {"a", "b"};
  plan.resource_envelope = make_resource_envelope("caller_region", "registered_region_direct_write",
                                                  "completion", "caller_pid", {"a", "b"});
  return plan;
}

// A plan no planner touched reads its source as shared; on the collective planner's scale auto
// and shared source keep their meaning and every other value is host-local.
TEST(SourceLocalityTest, DefaultsToSharedSourceAndMapsOntoThePlannersScale) {
  EXPECT_EQ(ControllerRealizationPlan{}.source_selection.source_locality,
            static_cast<uint32_t>(v2::SOURCE_LOCALITY_SHARED_SOURCE));
  EXPECT_EQ(planner_source_locality(v2::SOURCE_LOCALITY_AUTO), 0u);
  EXPECT_EQ(planner_source_locality(v2::SOURCE_LOCALITY_SHARED_SOURCE), 2u);
  EXPECT_EQ(planner_source_locality(v2::SOURCE_LOCALITY_HOST_LOCAL), 1u);
  // Unspecified falls into the host-local group and not into auto, so a request for auto has to be
  // explicit.
  EXPECT_EQ(planner_source_locality(v2::SOURCE_LOCALITY_UNSPECIFIED), 1u);
}

// Each row breaks a plan that was valid a moment before and expects the exact message. Where a row
// breaks more than one invariant, the message also fixes the order of the checks.
TEST(ValidatePlanTest, ReportsTheFirstViolatedInvariant) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a row that needs
    // captured state would need another type here.
    void (*mutate)(ControllerRealizationPlan&);
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](ControllerRealizationPlan&) {}, nullptr},
      {"no_target_kind_and_no_owner",
       [](ControllerRealizationPlan& p) {
         // The owner is cleared as well, so there is a second defect to report; the expected text
         // pins that the target kind is checked first.
         p.target.target_kind.clear();
         p.resource_envelope.owner.clear();
       },
       "controller realization plan requires target_kind"},
      {"no_capability",
       [](ControllerRealizationPlan& p) { p.lifecycle.lifecycle_capability.clear(); },
       "controller realization plan requires lifecycle capability"},
      {"no_lifetime",
       [](ControllerRealizationPlan& p) { p.lifecycle.export_lifetime_kind.clear(); },
       "controller realization plan requires export_lifetime_kind"},
      {"no_projection",
       [](ControllerRealizationPlan& p) { p.resource_envelope.projection.clear(); },
       "controller realization plan requires resource envelope identity fields"},
      {"no_authorities",
       [](ControllerRealizationPlan& p) { p.resource_envelope.authorities.clear(); },
       "controller realization plan requires resource authorities"},
      {"release_order",
       [](ControllerRealizationPlan& p) {
         // Holds the same steps as the lifecycle's {"a", "b"} but reversed. Release steps run in
         // list order, so equality as a set isn't enough.
         p.resource_envelope.release_policy = {"b", "a"};
       },
       "resource envelope release_policy must match lifecycle release_policy"},
      {"release_length",
       [](ControllerRealizationPlan& p) { p.resource_envelope.release_policy = {"a"}; },
       "resource envelope release_policy must match lifecycle release_policy"},
      {"ipc_request_scoped",
       [](ControllerRealizationPlan& p) {
         // The lifetime stays "request_scoped", which a CUDA IPC lease may not have. Rebuilding
         // the envelope also resets the managers to "none", so the linkage is stale too; the
         // expected message shows that the lifetime check runs before the linkage check. Passing
         // the lifecycle's own release policy keeps that earlier invariant intact.
         p.resource_envelope = make_resource_envelope("daemon_replica", "cuda_ipc_lease", "x",
                                                      "caller_pid", p.lifecycle.release_policy);
       },
       "process-visible controller exports require token-backed lifetime"},
      {"stale_managers",
       [](ControllerRealizationPlan& p) { p.resource_envelope.managers.handle_lease = "x"; },
       "controller realization plan resource manager linkage must match resource envelope "
       "authorities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plan for each row keeps one row's mutation from leaking into the next.
    ControllerRealizationPlan plan = valid_plan();
    // Has to come before the mutation. Computed afterwards, it would overwrite the wrong name that
    // stale_managers plants, and that row would validate.
    plan.resource_envelope.managers = compute_manager_linkage(plan);
    c.mutate(plan);
    const absl::Status status = validate_plan(plan);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), c.message);
    }
  }
}

// Counterpart of the ipc_request_scoped row: the same envelope is admitted once the lifetime is
// one of these two kinds.
TEST(FinalizePlanTest, StoresTheLinkageAndAdmitsTokenBackedHandleExports) {
  for (const char* lifetime : {"handle_lease", "runtime_attachment"}) {
    SCOPED_TRACE(lifetime);
    ControllerRealizationPlan plan = valid_plan();
    plan.lifecycle.export_lifetime_kind = lifetime;
    // The new envelope starts with all managers "none", so a handle lease name found after
    // finalize_plan must have been stored by it.
    plan.resource_envelope = make_resource_envelope("daemon_replica", "cuda_ipc_lease", "x",
                                                    "caller_pid", plan.lifecycle.release_policy);
    absl::StatusOr<ControllerRealizationPlan> done = finalize_plan(std::move(plan));
    // Must stop the test on failure, because reading the plan through a StatusOr that holds an
    // error is fatal.
    ASSERT_TRUE(done.ok()) << done.status();
    EXPECT_EQ(done->resource_envelope.managers.handle_lease, "HandleLeaseRegistry:cuda_ipc_lease");
  }
}

// Literal hashes catch a change of framing that altered both sides of a relative comparison alike.
// For domain "d" and payload "abc" the hash input is 8 + 1 + 8 + 3 = 20 bytes: length 1, "d",
// length 3, "abc".
TEST(FramedDigestTest, FixedVectors) {
  // sha256(be64(len) + domain + be64(len) + payload), checked against an independent computation.
  EXPECT_EQ(framed_digest("d", "abc"),
            "5119e899a612fc811ff32be01f3a22f6eeae618414c6120629482a8b2d9ef0a2");
  EXPECT_EQ(framed_digest("daemon-target-layout", ""),
            "49acfa5bcb8d52d0c71915a1d472f7f79b90820b5b0c83a4dbf7b369c348fdbb");
  // The empty list frames an empty payload: framed(domain) then eight zero bytes.
  EXPECT_EQ(framed_list_digest("daemon-replica-target-layout", {}),
            "acfee67aaff7301d69e8d9b98eb95ba5d10e71b5e72164b4e9dd6ad3f3c47d7d");
  // Framing no fields leaves the payload empty, so both calls hash the same bytes. A list with one
  // empty string is different: its payload is eight zero bytes.
  EXPECT_EQ(framed_list_digest("daemon-replica-target-layout", {}),
            framed_digest("daemon-replica-target-layout", ""));
  // Empty fields still add their eight length bytes, so they hold their position. Here the payload
  // is 6 * 8 length bytes plus 5 + 0 + 0 + 5 + 1 + 4 characters, 63 bytes in all, which is then
  // framed once more behind the domain.
  EXPECT_EQ(
      framed_list_digest("daemon-replica-target-layout", {"mi2:a", "", "", "GPU-1", "2", "4096"}),
      "4d4cf6cd34cecb172ceaf884879cf36291f1827beb72fe7be619f9e153587a03");
  // Framing keeps field boundaries: ["ab", "c"] and ["a", "bc"] differ.
  EXPECT_NE(framed_list_digest("d", {"ab", "c"}), framed_list_digest("d", {"a", "bc"}));

  std::string buffer;
  append_framed(buffer, "xy");
  // The explicit size, 8 length bytes plus 2 characters, is required: without it the string would
  // end at the first zero byte of the literal.
  EXPECT_EQ(buffer, std::string("\0\0\0\0\0\0\0\2xy", 10));
}

TEST(TargetLayoutDigestTest, CoversTheLayout) {
  v2::TargetLayout layout;
  absl::StatusOr<std::string> empty = target_layout_digest(layout);
  ASSERT_TRUE(empty.ok());
  // A protobuf message with no field set serializes to zero bytes, so its digest equals that of an
  // empty payload under the same domain.
  EXPECT_EQ(*empty, framed_digest("daemon-target-layout", ""));
  layout.add_storages()->set_storage_id("s0");
  absl::StatusOr<std::string> one = target_layout_digest(layout);
  ASSERT_TRUE(one.ok());
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(one->size(), 64u);
  EXPECT_NE(*one, *empty);
}

// Builds equal selections whose view spec maps are filled in opposite order. Protobuf doesn't
// guarantee the order in which map entries are serialized, so a digest over plain serialized bytes
// could differ between the two.
common::v1::ArtifactSelection selection_with_view_spec(bool reversed) {
  common::v1::ArtifactSelection s;
  s.set_artifact_id("mi2:a");
  auto* tensors = s.mutable_view_spec()->mutable_tensors();
  const std::vector<std::string> names =
      reversed ? std::vector<std::string>{"z", "m", "a"} : std::vector<std::string>{"a", "m", "z"};
  for (const std::string& name : names)
    (*tensors)[name].add_ops()->mutable_transpose()->set_dim1(1);
  return s;
}

// Starts from a plain digest and changes one input at a time. The begin context is altered step by
// step and reused, so the order of the blocks matters.
TEST(SourceSelectionDigestTest, BindsTheRightSelectionAndGeneration) {
  common::v1::ArtifactSelection request;
  request.set_artifact_id("mi2:request");
  // Default state: its frozen selection has no artifact id yet, which is why the request's
  // selection is still the bound one at first.
  GroupRealizationBeginContext begin;

  // No artifact id: no digest.
  absl::StatusOr<std::optional<std::string>> none =
      source_selection_digest(nullptr, nullptr, common::v1::ArtifactSelection());
  ASSERT_TRUE(none.ok());
  // Absence is an OK status with an empty optional, distinct from an error.
  EXPECT_FALSE(none->has_value());

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed digest is
  // recorded and comes back as an empty string, so the later comparisons can run without
  // dereferencing a missing value.
  const auto digest = [&](const v2::GroupRealizationOptions* options,
                          const GroupRealizationBeginContext* context,
                          const common::v1::ArtifactSelection& selection) {
    absl::StatusOr<std::optional<std::string>> d =
        source_selection_digest(options, context, selection);
    EXPECT_TRUE(d.ok() && d->has_value());
    return d.ok() && d->has_value() ? **d : std::string();
  };
  const std::string plain = digest(nullptr, nullptr, request);
  EXPECT_EQ(plain.size(), 64u);
  // A begin context without a frozen selection binds the request's selection.
  EXPECT_EQ(digest(nullptr, &begin, request), plain);
  // The frozen part selection replaces the request's.
  begin.frozen_selection.set_artifact_id("mi2:frozen");
  // Carries the frozen id as if it had been requested directly. Equal digests show that only the
  // bound selection counts: the replaced request id leaves no trace, and a context with default
  // generation and hash adds nothing.
  common::v1::ArtifactSelection frozen_as_request;
  frozen_as_request.set_artifact_id("mi2:frozen");
  EXPECT_EQ(digest(nullptr, &begin, request), digest(nullptr, nullptr, frozen_as_request));
  EXPECT_NE(digest(nullptr, &begin, request), plain);
  // The begin context's key generation and selection hash count.
  const std::string frozen = digest(nullptr, &begin, request);
  begin.key_generation = 7;
  EXPECT_NE(digest(nullptr, &begin, request), frozen);
  // Back to its default, so the next difference can come only from the selection hash.
  begin.key_generation = 0;
  begin.selection_hash = "h";
  EXPECT_NE(digest(nullptr, &begin, request), frozen);

  // Without a begin context, an enabled key reference's expected generation counts.
  v2::GroupRealizationOptions options;
  options.set_enabled(true);
  options.mutable_version()->mutable_key_reference()->set_expected_generation(7);
  EXPECT_NE(digest(&options, nullptr, request), plain);
  // The expected generation of 7 is still set; disabling the options alone makes it stop counting.
  options.set_enabled(false);
  EXPECT_EQ(digest(&options, nullptr, request), plain);

  // Source classes differ by id prefix.
  common::v1::ArtifactSelection mounted;
  mounted.set_artifact_id("msa1:x");
  common::v1::ArtifactSelection byte_artifact;
  byte_artifact.set_artifact_id("cgid:x");
  EXPECT_NE(digest(nullptr, nullptr, mounted), digest(nullptr, nullptr, byte_artifact));

  // A view spec's map order never changes the digest.
  EXPECT_EQ(digest(nullptr, nullptr, selection_with_view_spec(false)),
            digest(nullptr, nullptr, selection_with_view_spec(true)));
}

// Sets the group size and staged publish first and enables the options last, to show that neither
// has an effect until then.
TEST(MemberReadinessStepsTest, FollowsTheGroup) {
  v2::GroupRealizationOptions options;
  EXPECT_TRUE(member_readiness_steps(nullptr).empty());
  options.mutable_group()->set_total_parts(3);
  options.set_require_staged_publish(true);
  EXPECT_TRUE(member_readiness_steps(&options).empty());  // not enabled
  options.set_enabled(true);
  EXPECT_THAT(member_readiness_steps(&options),
              ElementsAre("member_readiness", "group_acquire", "staged_values", "publish_barrier"));
  // One part drops "member_readiness", and without staged publish the last two steps go as well.
  // "group_acquire" remains, since it depends only on the options being enabled.
  options.mutable_group()->set_total_parts(1);
  options.set_require_staged_publish(false);
  EXPECT_THAT(member_readiness_steps(&options), ElementsAre("group_acquire"));
}

// Test double that keeps attributes in the order they arrive and ignores the rest of the span
// interface.
class RecordingSpan final : public common::otel::ISpan {
 public:
  void set_attribute(std::string_view key, common::otel::AttributeValue value) override {
    // std::get throws when the value holds another type, so an attribute that isn't a string can't
    // pass unnoticed.
    attributes.emplace_back(std::string(key), std::get<std::string>(value));
  }
  void add_event(std::string_view, const common::otel::Attributes&) override {}
  void set_status(common::otel::StatusCode, std::string_view) override {}
  void end() override {}
  common::otel::SpanContext context() const override { return {}; }
  // Reports true so that a writer which skips spans that aren't recording would still reach
  // set_attribute.
  bool is_recording() const override { return true; }
  // A vector and not a map, so that order and repeated keys stay visible to the test.
  std::vector<std::pair<std::string, std::string>> attributes;
};

TEST(AnnotateSpanTest, WritesTheTwelveAttributesInOrder) {
  // Finalizing first fills in the execution commit name; on the bare plan that attribute would
  // read "none" like the other managers.
  absl::StatusOr<ControllerRealizationPlan> plan = finalize_plan(valid_plan());
  ASSERT_TRUE(plan.ok());
  RecordingSpan span;
  annotate_span(span, *plan);
  using P = std::pair<std::string, std::string>;
  // Matches count and order as well as content, so an additional attribute fails here too.
  EXPECT_THAT(span.attributes,
              ElementsAre(P{"mw.realization.target_kind", "caller_tensors"},
                          P{"mw.realization.source_selection_mode", "single_selection"},
                          P{"mw.realization.lifecycle_capability", "caller_tensors"},
                          P{"mw.realization.resource_backing", "caller_region"},
                          P{"mw.realization.resource_export", "registered_region_direct_write"},
                          P{"mw.realization.resource_projection", "completion"},
                          P{"mw.realization.resource_owner", "caller_pid"},
                          P{"mw.realization.manager.body_backing", "none"},
                          P{"mw.realization.manager.handle_lease", "none"},
                          P{"mw.realization.manager.session_lifecycle", "none"},
                          P{"mw.realization.manager.lifecycle_kernel", "none"},
                          P{"mw.realization.manager.execution_commit",
                            "ExecutionCommitReport:direct_write:single_executor"}));
}

TEST(RequireTest, ExportKindAndAuthorities) {
  // Not finalized: the checks below look at the export kind and the authorities, which the
  // envelope builder has already set.
  ControllerRealizationPlan plan = valid_plan();
  EXPECT_TRUE(
      require_export_kind(plan, "registered_region_direct_write", "MaterializeIntoTarget").ok());
  absl::Status wrong = require_export_kind(plan, "cuda_ipc_lease", "CreateOwnedBinding");
  EXPECT_EQ(wrong.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(wrong.message(),
            "CreateOwnedBinding expected controller export_kind=cuda_ipc_lease but admitted "
            "export_kind=registered_region_direct_write");

  EXPECT_TRUE(require_resource_authority(plan, "caller_allocation", "MaterializeIntoTarget").ok());
  // Differs from the authority the plan holds only in its capital C, which pins an exact,
  // case-sensitive match.
  absl::Status missing = require_resource_authority(plan, "Caller_allocation", "X");
  EXPECT_EQ(missing.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(missing.message(), "X requires controller resource authority Caller_allocation");

  // Exports other than the two handle leases pass without a look at the authorities.
  plan.resource_envelope.authorities.clear();
  EXPECT_TRUE(require_handle_export_authorities(plan, "MaterializeReplica").ok());
  // Edited in place, because make_resource_envelope would derive all three required authorities
  // for this export and leave none missing.
  plan.resource_envelope.export_kind = "cpu_memfd_lease";
  // Leaves out the middle one of the three. HandleLeaseRegistry is found, and the check then stops
  // at SessionLifecycleManager, the name expected in the message.
  plan.resource_envelope.authorities = {"HandleLeaseRegistry", "LifecycleKernel"};
  absl::Status handle = require_handle_export_authorities(plan, "MaterializeReplica");
  EXPECT_EQ(handle.message(),
            "MaterializeReplica requires controller resource authority SessionLifecycleManager");
}

}  // namespace
}  // namespace marrowgate::daemon::controller_realization

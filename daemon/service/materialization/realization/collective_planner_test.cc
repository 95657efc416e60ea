/*
 * Pins the planner's observable results: the kind, the reason buckets, the admission flags and the
 * exact text behind the plan hash. Tests start from one set of inputs that passes every collective
 * check, then change a few fields, so a different result can be traced to that change. The table
 * covers one rule or boundary per row, while separate tests handle hashing, saturation and the
 * policy mapping. Expected hashes are computed from literal text, so a change in the order or
 * format of the hashed values fails here.
 */
#include "daemon/service/materialization/realization/collective_planner.h"

#include <string>
#include <vector>

#include "core/common/artifact_hash_cpu.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using store::MaterializationStrategySettings;
using store::loader::ByteRangeMap;
using store::materialization::SourceBoundTypedWorkItem;

constexpr uint16_t kDiskSafetensors = kPlannerFlagDiskSource | kPlannerFlagSafetensors;

// One segment carries the whole length; for 0 bytes the map has no segment, which the planner sums
// to zero coverage.
ByteRangeMap lanes_of(uint64_t bytes) {
  ByteRangeMap map{bytes, 1, {}};
  if (bytes > 0) map.segments.push_back({{}, 0, bytes, 0, 0});
  return map;
}

// Inputs that admit one 100-byte candidate as a pure collective: world size 4, a shared
// source, both lane maps covering 100 bytes, batch 64 and a dedup threshold of 300.
struct Inputs {
  // Item values are kind, overlap class and bytes, so this is a kind 0 copy of class 1 with 100
  // bytes.
  std::optional<SourceBoundTypedWork> work = SourceBoundTypedWork{{{0, 1, 100}}, {}};
  std::optional<SourceBoundLaneMaps> lanes = SourceBoundLaneMaps{lanes_of(100), lanes_of(100)};
  CollectiveMode mode = CollectiveMode::kFirst;
  // The lambda is called on the spot, which lets a member initializer change a few fields and
  // leave the rest at their defaults.
  MaterializationStrategySettings settings = [] {
    MaterializationStrategySettings s;
    s.enable_owner_file_collective = true;
    s.owner_file_collective_batch_bytes = 64;
    s.owner_file_collective_min_dedup_saving_bytes = 300;
    return s;
  }();
  ExecutionTopology topology = [] {
    ExecutionTopology t;
    t.collective_load_group = CollectiveLoadGroupRef{"g", 4, 0};
    t.source_locality = 2;
    return t;
  }();
  uint16_t flags = kDiskSafetensors;

  // Calls the planner with the current fields each time, so a test may edit the inputs and plan
  // again.
  SourceBoundStrategyPlan plan() const {
    absl::StatusOr<SourceBoundStrategyPlan> p =
        plan_collective_execution(work, lanes, mode, settings, topology, flags);
    EXPECT_TRUE(p.ok());
    return *p;
  }
};

TEST(CollectivePlannerTest, PlanHashOfThePureCollectiveExample) {
  Inputs in;
  in.mode = CollectiveMode::kRequire;  // only a required collective is planned as pure
  const SourceBoundStrategyPlan plan = in.plan();
  EXPECT_EQ(plan.kind, SourceBoundExecutionKind::kPureCollective);
  EXPECT_TRUE(plan.reject_reasons.empty());
  EXPECT_EQ(plan.executor_plan, "pure_collective");
  EXPECT_TRUE(plan.diagnostics.collective_admitted);
  EXPECT_TRUE(plan.diagnostics.pure_collective);
  EXPECT_EQ(plan.diagnostics.planner_version, "source_bound_collective_first.v4");
  EXPECT_EQ(plan.diagnostics.planned_collective_admitted_bytes, 100u);
  EXPECT_EQ(plan.diagnostics.estimated_collective_dedup_saving_bytes, 300u);
  EXPECT_EQ(plan.diagnostics.estimated_collective_batch_bytes, 64u);
  // After the kind come candidate 100, admitted 100, local 0, non-admitted 0, generic 0, lowered
  // 100, candidate 100 again, batch 64 and saving 300, then the admitted and pure flags. There are
  // no buckets, so the text ends there.
  const std::string input = "pure_collective\n100\n100\n0\n0\n0\n100\n100\n64\n300\n1\n1";
  EXPECT_EQ(plan.diagnostics.plan_hash,
            common::encode_multihash(common::sha256(input.data(), input.size())));
  // Planning the same inputs twice must give equal plans, hash included.
  EXPECT_EQ(in.plan(), plan);
  EXPECT_TRUE(plan.collective_only);

  // The same inputs under COLLECTIVE_FIRST run the collective first, with the same admission.
  const SourceBoundStrategyPlan first = Inputs{}.plan();
  EXPECT_EQ(first.kind, SourceBoundExecutionKind::kCollectiveFirstMixed);
  // Purity describes the work and not the kind, so it holds here although the plan is collective
  // first.
  EXPECT_TRUE(first.diagnostics.pure_collective);
}

// The overlap reason is recorded first, while the work is being summed, yet it comes last in the
// hashed text. Recording order must not influence the hash.
TEST(CollectivePlannerTest, BucketsEnterTheHashInNameOrder) {
  Inputs in;
  in.mode = CollectiveMode::kDisabled;
  in.work->items.push_back({1, 0, 10});  // non-admitted typed work
  // The need is 100 + 10 = 110, so the default 100-byte fallback map would turn this plan into a
  // reject.
  in.lanes->executor_fallback_map = lanes_of(110);
  const SourceBoundStrategyPlan plan = in.plan();
  EXPECT_EQ(plan.kind, SourceBoundExecutionKind::kGenericOnly);
  // The 10 non-admitted bytes still call for the mapped executor, but the 100 candidate bytes keep
  // it from being the sole kind, hence the suffix.
  EXPECT_EQ(plan.executor_plan, "generic_only;local_mapped_typed");
  const std::string input =
      "generic_only\n100\n0\n0\n10\n0\n100\n100\n64\n300\n0\n0"
      "\ncollective_policy_disabled=100\ntyped_work_not_collective_admitted=10"
      "\ntyped_work_without_source_overlap=10";
  EXPECT_EQ(plan.diagnostics.plan_hash,
            common::encode_multihash(common::sha256(input.data(), input.size())));
}

TEST(CollectivePlannerTest, DecisionsAndReasonsByInput) {
  // Each row edits fresh default inputs. The buckets are compared as a whole, so an extra reason
  // fails a row just as a missing one does.
  struct Case {
    const char* name;
    void (*edit)(Inputs&);
    SourceBoundExecutionKind want_kind;
    RejectReasonBuckets want_buckets;
    bool want_admitted;
  };
  using K = SourceBoundExecutionKind;
  const Case cases[] = {
      {"no_typed_work_first",
       [](Inputs& in) {
         // Nothing is needed and nothing is covered, so the coverage test passes at 0 against 0
         // and the plan falls through to generic.
         in.work.reset();
         in.lanes.reset();
       },
       K::kGenericOnly,
       {},
       false},
      {"no_typed_work_require",
       [](Inputs& in) {
         // Without candidates the plan cannot be pure. The reject comes with no bucket, as there
         // are no bytes to charge to a reason.
         in.work.reset();
         in.lanes.reset();
         in.mode = CollectiveMode::kRequire;
       },
       K::kReject,
       {},
       false},
      {"disabled_with_candidates",
       [](Inputs& in) {
         in.mode = CollectiveMode::kDisabled;
         in.work->items = {{0, 1, 1 << 20}};
         // The compatibility map stays at 100 bytes without effect, because its coverage is tested
         // only for admitted work.
         in.lanes->executor_fallback_map = lanes_of(1 << 20);
       },
       K::kGenericOnly,
       {{"collective_policy_disabled", 1 << 20}},
       false},
      {"disabled_without_candidates",
       [](Inputs& in) {
         in.mode = CollectiveMode::kDisabled;
         // The policy refusal applies to 0 candidate bytes and so leaves no bucket. Allowing the
         // residual removes the other reason, which would otherwise hold 8 bytes.
         in.work->items = {{2, 0, 8}};
         in.settings.owner_file_collective_allow_mixed_residual = true;
       },
       K::kGenericOnly,
       {},
       false},
      {"strategy_disabled",
       [](Inputs& in) { in.settings.enable_owner_file_collective = false; },
       K::kGenericOnly,
       {{"collective_strategy_disabled", 100}},
       false},
      {"no_disk",
       [](Inputs& in) { in.flags = kPlannerFlagSafetensors; },
       K::kGenericOnly,
       {{"disk_source_unavailable", 100}},
       false},
      {"not_safetensors",
       [](Inputs& in) { in.flags = kPlannerFlagDiskSource; },
       K::kGenericOnly,
       {{"non_safetensors_source", 100}},
       false},
      {"world_size_1",
       [](Inputs& in) { in.topology.collective_load_group->world_size = 1; },
       K::kGenericOnly,
       {{"collective_group_missing", 100}},
       false},
      {"world_size_0",
       [](Inputs& in) { in.topology.collective_load_group->world_size = 0; },
       K::kGenericOnly,
       {{"collective_group_missing", 100}},
       false},
      {"host_local_shared_fs_only",
       [](Inputs& in) { in.topology.source_locality = 1; },
       K::kGenericOnly,
       {{"source_locality_host_local", 100}},
       false},
      {"host_local_without_shared_fs_only",
       [](Inputs& in) {
         in.topology.source_locality = 1;
         // Dropping the shared-filesystem demand removes the reason but not the refusal: a
         // host-local source is still not admitted, and the buckets stay empty.
         in.settings.owner_file_collective_shared_fs_only = false;
       },
       K::kGenericOnly,
       {},
       false},
      {"shared_unproven",
       [](Inputs& in) { in.topology.source_locality = 0; },
       K::kGenericOnly,
       {{"shared_source_unproven", 100}},
       false},
      {"sharing_domain_proves_shared",
       [](Inputs& in) {
         in.topology.source_locality = 0;
         // The presence of a domain proves sharing even though locality 0 does not.
         in.topology.source_sharing_domain = "nfs";
       },
       K::kCollectiveFirstMixed,
       {},
       true},
      {"dedup_one_below_threshold",
       [](Inputs& in) { in.settings.owner_file_collective_min_dedup_saving_bytes = 301; },
       K::kGenericOnly,
       {{"collective_source_overlap_below_threshold", 100}},
       false},
      {"only_local_typed",
       [](Inputs& in) {
         // Fill is 4 + 4 and map is 8. None of it counts towards the need, so a fallback map of
         // zero bytes is enough.
         in.work->items = {{3, 0, 4}, {4, 0, 4}, {5, 0, 8}};
         in.lanes->executor_fallback_map = lanes_of(0);
       },
       K::kLocalTypedOnly,
       {},
       false},
      {"local_mapped_typed",
       [](Inputs& in) {
         in.settings.enable_owner_file_collective = false;
         // Covers both ways into the non-admitted sum: a kind 0 copy of the wrong overlap class
         // and a kind 6 item. The 100 bytes appear under two reasons, and the disabled strategy
         // leaves no bucket because there are no candidates.
         in.work->items = {{0, 0, 50}, {6, 3, 50}};
       },
       K::kLocalMappedTyped,
       {{"typed_work_not_collective_admitted", 100}, {"typed_work_without_source_overlap", 100}},
       false},
      {"generic_preference_no_local_mapped",
       [](Inputs& in) {
         in.settings.enable_owner_file_collective = false;
         // Same work as the row before. The preference means the mapped executor is not needed, so
         // the plan turns generic and no reason about that executor is added.
         in.settings.executor_preference =
             MaterializationStrategySettings::ExecutorPreference::kGenericByteRange;
         in.work->items = {{0, 0, 50}, {6, 3, 50}};
       },
       K::kGenericOnly,
       {{"typed_work_not_collective_admitted", 100}, {"typed_work_without_source_overlap", 100}},
       false},
      {"local_mapped_unusable",
       [](Inputs& in) {
         in.settings.enable_tensor_aware_mapped_executor = false;
         // The 20 bytes of kind 1 are charged to three reasons at once, while the 100 candidate
         // bytes still run collective first. The need is 100 + 20, which the raised fallback map
         // matches exactly.
         in.work->items = {{0, 1, 100}, {1, 0, 20}};
         in.lanes->executor_fallback_map = lanes_of(120);
       },
       K::kCollectiveFirstMixed,
       {{"local_mapped_typed_executor_unavailable", 20},
        {"typed_work_not_collective_admitted", 20},
        {"typed_work_without_source_overlap", 20}},
       true},
      {"lane_coverage_unproven",
       [](Inputs& in) { in.lanes->collective_compatibility_map = lanes_of(60); },
       K::kGenericOnly,
       {{"collective_lane_coverage_unproven", 40}},
       true},
      {"lane_coverage_unproven_require",
       [](Inputs& in) {
         // The same shortfall is fatal here, since a required collective may not fall back to
         // generic.
         in.mode = CollectiveMode::kRequire;
         in.lanes->collective_compatibility_map = lanes_of(60);
       },
       K::kReject,
       {{"collective_lane_coverage_unproven", 40}},
       true},
      {"fallback_short",
       [](Inputs& in) { in.lanes->executor_fallback_map = lanes_of(30); },
       K::kReject,
       {{"generic_backend_coverage_unproven", 70}},
       true},
      {"generic_residual_refused",
       [](Inputs& in) {
         // The 10 residual bytes do not undo the admission; they block the mixed plan, so
         // everything goes generic.
         in.work->items.push_back({2, 0, 10});
         in.lanes->executor_fallback_map = lanes_of(110);
       },
       K::kGenericOnly,
       {{"mixed_generic_residual_policy_disabled", 10}},
       true},
      {"generic_residual_allowed",
       [](Inputs& in) {
         in.work->items.push_back({2, 0, 10});
         in.lanes->executor_fallback_map = lanes_of(110);
         in.settings.owner_file_collective_allow_mixed_residual = true;
       },
       K::kCollectiveFirstMixed,
       {},
       true},
      {"unknown_kinds_ignored",
       [](Inputs& in) {
         in.mode = CollectiveMode::kRequire;
         // If the 1000 bytes were counted, the plan would be neither pure nor covered by the
         // 100-byte fallback map.
         in.work->items.push_back({7, 1, 1000});
       },
       K::kPureCollective,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no edit carries over to the next.
    Inputs in;
    c.edit(in);
    const SourceBoundStrategyPlan plan = in.plan();
    EXPECT_EQ(plan.kind, c.want_kind);
    EXPECT_EQ(plan.diagnostics.execution_plan_kind,
              store::materialization::source_bound_execution_kind_name(c.want_kind));
    EXPECT_EQ(plan.reject_reasons, c.want_buckets);
    EXPECT_EQ(plan.diagnostics.planner_reject_reason_buckets, c.want_buckets);
    EXPECT_EQ(plan.diagnostics.collective_admitted, c.want_admitted);
    EXPECT_EQ(plan.collective_only, in.mode == CollectiveMode::kRequire);
  }
}

TEST(CollectivePlannerTest, DedupSaturatesAndLocalMappedFlag) {
  Inputs in;
  // 2^63 * (3 - 1) is 2^64, one more than the type holds, so the saving stops at the maximum.
  in.work->items = {{0, 1, uint64_t{1} << 63}};
  in.topology.collective_load_group->world_size = 3;
  const SourceBoundStrategyPlan big = in.plan();
  EXPECT_EQ(big.diagnostics.estimated_collective_dedup_saving_bytes, UINT64_MAX);

  Inputs lmt;
  // With the strategy off and one kind 1 item there are no candidates and no residual, which
  // leaves the mapped executor as the kind itself and its name without a suffix.
  lmt.settings.enable_owner_file_collective = false;
  lmt.work->items = {{1, 0, 100}};
  const SourceBoundStrategyPlan plan = lmt.plan();
  EXPECT_EQ(plan.kind, SourceBoundExecutionKind::kLocalMappedTyped);
  EXPECT_EQ(plan.executor_plan, "local_mapped_typed");
  EXPECT_TRUE(plan.requires_local_mapped_typed);
  EXPECT_EQ(plan.non_admitted_typed_bytes, 100u);

  lmt.lanes->executor_fallback_map = lanes_of(10);  // a reject never asks for the executor
  EXPECT_FALSE(lmt.plan().requires_local_mapped_typed);
}

TEST(CollectivePlannerTest, HugeSumsNeverWrapIntoCoverage) {
  Inputs in;
  in.settings.enable_owner_file_collective = false;
  // A wrapped sum of 1 would fit the 100-byte fallback map and let the plan through. Saturation
  // keeps the need above the coverage, so the plan is rejected.
  in.work->items = {{1, 0, UINT64_MAX}, {1, 0, 2}};  // a wrapped sum would be 1
  in.lanes->executor_fallback_map = lanes_of(100);
  const SourceBoundStrategyPlan plan = in.plan();
  EXPECT_EQ(plan.kind, SourceBoundExecutionKind::kReject);
  EXPECT_EQ(plan.non_admitted_typed_bytes, UINT64_MAX);
}

TEST(CollectivePlannerTest, ModeFromPolicy) {
  EXPECT_EQ(collective_mode_from_policy(v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE),
            CollectiveMode::kRequire);
  EXPECT_EQ(collective_mode_from_policy(v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE),
            CollectiveMode::kDisabled);
  EXPECT_EQ(collective_mode_from_policy(v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST),
            CollectiveMode::kFirst);
  // An unset policy behaves like collective first, so a request that names no policy may still use
  // the collective lane.
  EXPECT_EQ(collective_mode_from_policy(v2::COLLECTIVE_POLICY_UNSPECIFIED), CollectiveMode::kFirst);
}

}  // namespace
}  // namespace marrowgate::daemon::controller_realization

/*
 * Checks which executor the planner picks for a disk load, the reason text it gives, and the byte
 * figures and log lines that go with them. Each planning problem is a Problem value: gpu_problem()
 * builds a loadable one, the test edits it, and plan() turns it into seams and calls
 * plan_replica_strategy. The seams read the Problem by reference, so edits must be made before
 * plan() is called, and one Problem can be edited and planned again. The representation work is
 * always handed in, while the disk context comes from a small safetensors file on disk. The local
 * dry run is a canned result unless a test asks for the built-in one.
 */
#include "core/store/runtime/ingestion/facade/strategy_planner.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using materialization::view::CopyShape;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using replica::ExecutorKind;
using Settings = MaterializationStrategySettings;

// Size of the artifact, of the request and of the default copy item alike. Keeping them equal lets
// a case step over a limit with kSize + 1 or kSize - 1.
constexpr uint64_t kSize = 1000;

// Sets only the kind, the shape and the byte count, which is what the planner's own figures need.
// It adds no fragments, so the tests of the built-in dry run build their items with whole() and
// part() instead.
TypedWorkItem copy_item(uint64_t bytes, CopyShape shape = CopyShape::kUnsliced) {
  TypedWorkItem item;
  item.kind = TypedWorkKind::kCopy;
  item.copy_shape = shape;
  item.covered_bytes = bytes;
  return item;
}

// Keeps typed_bytes equal to the sum of the items' covered bytes; the planner reports that sum as
// committed_bytes.
TypedRepresentationWork work_of(std::vector<TypedWorkItem> items) {
  TypedRepresentationWork work;
  work.items = std::move(items);
  for (const TypedWorkItem& item : work.items) work.typed_bytes += item.covered_bytes;
  return work;
}

// One planning problem; every case edits it from a GPU load of a safetensors artifact with a
// source layout and a shared disk context, a representation work of one full-tensor copy, and
// the default settings (local batched on, collective off).
struct Problem {
  // Local batched loading is switched on here, so a case that wants it off must clear the flag
  // itself.
  Problem() { settings.enable_local_batched_disk_load = true; }
  StrategyPlannerInputs inputs;
  Settings settings;
  // When false, the disk context seam returns an error, which the planner must turn into a reason
  // rather than a failure.
  bool disk_context = true;
  // Holds a status as well as a value, so a case can make the compilation fail. The error's
  // message then becomes the local candidate's reason, as with "tensor sets differ".
  absl::StatusOr<TypedRepresentationWork> work = work_of({copy_item(kSize)});
  // The local dry run the planner is given: by default one that is unavailable, so that the
  // cases below see the planner's own reasons; real_summary takes the built-in one instead.
  absl::StatusOr<LocalBatchedSummary> summary = absl::UnimplementedError("no local dry run");
  bool real_summary = false;
};

// A collective that passes every test but the one a case breaks.
void collective_ready(Problem& p) {
  // The shared source (locality 2) counts as well as the group: with the default shared-fs-only
  // setting, localities 0 and 1 are both refused. With a world size of 2 and one full copy of 1000
  // bytes the dedup saving is (2 - 1) * 1000 = 1000, the figure the threshold cases are built
  // around.
  p.settings.enable_owner_file_collective = true;
  p.settings.owner_file_collective_min_dedup_saving_bytes = 0;
  p.inputs.collective_load_group = replica::CollectiveLoadGroup{"g", 2, 0};
  p.inputs.source_locality = 2;
}

// Requested bytes stay at kSize, so a larger unique value describes a load that reads more than it
// delivers. With unique = 1001 the candidate is still eligible, but auto no longer picks it.
LocalBatchedSummary eligible_summary(uint64_t unique = kSize) {
  return LocalBatchedSummary{true, "eligible", kSize, unique, 10, 0};
}

// Owns the artifact directory and the one route by which the tests reach the planner.
class StrategyPlannerTest : public ::testing::Test {
 protected:
  // The disk context seam opens this directory for real, so the file must exist before any plan.
  // Its single F32 tensor has 250 elements of 4 bytes, which makes the 1000 bytes of kSize.
  void SetUp() override {
    dir_ = loader::testing::make_test_dir("strategy_planner");
    loader::testing::write_safetensors(dir_ / "model.safetensors", {{"w", "F32", {250}, kSize}});
  }

  // Overwrites the artifact id and directory in p, so whatever a test puts there is lost. The
  // lambdas hold p by reference, which is sound because the seams live only as long as this call.
  replica::ExecutionStrategyPlan plan(Problem& p) {
    p.inputs.artifact_id = "cgid:planner";
    p.inputs.artifact_dir = dir_;
    StrategyPlannerSeams seams;
    seams.disk_context = [&p](const std::filesystem::path& dir)
        -> absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> {
      if (!p.disk_context) return absl::UnavailableError("no context");
      return loader::DiskArtifactContext::get_or_create(dir);
    };
    // Ignores both index strings and the variant, which is why "{}" will do for an index in these
    // tests. It returns a copy of p.work, so planning does not use up the Problem's work.
    seams.compile_work = [&p](const std::string&, const std::string&,
                              const std::optional<loading::VariantIdentity>&) { return p.work; };
    // An empty member makes the planner take its default, so leaving summarize_local unset is what
    // selects the built-in dry run.
    if (!p.real_summary) {
      seams.summarize_local = [&p](const TypedRepresentationWork&, const Settings&) {
        return p.summary;
      };
    }
    // The chunk size of 64 is larger than gpu_problem's slice of 32, so the batch estimate shows
    // which of the two was taken.
    return plan_replica_strategy(p.inputs, p.settings, /*artifact_chunk_bytes=*/64, seams);
  }

  // Meets the planner's own conditions for a local load. What still keeps that candidate from
  // being eligible is the default summary, which is an error.
  Problem gpu_problem() {
    Problem p;
    p.inputs.target_is_gpu = true;
    p.inputs.source_is_safetensors = true;
    p.inputs.source_layout_available = true;
    p.inputs.source_index_json = "{}";
    p.inputs.canonical_index_json = "{}";
    p.inputs.canonical_total_size = kSize;
    p.inputs.tx_slice_bytes = 32;
    return p;
  }

  std::filesystem::path dir_;
};

// Each row breaks or changes one thing and states the whole outcome. Under the auto preference a
// generic choice is explained as "auto_generic:" followed by the local reason, a comma and the
// collective reason, so both rejections can be read from one string.
TEST_F(StrategyPlannerTest, ChoosesAnExecutorAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(Problem&)> edit;
    ExecutorKind want_executor;
    std::string want_reason;
    // The exact text "eligible" stands for an eligible candidate here and in want_collective. Any
    // other text, "ok" included, means it was turned down.
    std::string want_local;
    std::string want_collective;
  };
  const Case cases[] = {
      {"host target", [](Problem& p) { p.inputs.target_is_gpu = false; },
       ExecutorKind::kGenericByteRange, "auto_generic:target_not_gpu,target_not_gpu",
       "target_not_gpu", "target_not_gpu"},
      {"both strategies off", [](Problem& p) { p.settings.enable_local_batched_disk_load = false; },
       ExecutorKind::kGenericByteRange, "auto_generic:strategy_disabled,strategy_disabled",
       "strategy_disabled", "strategy_disabled"},
      // Without the local dry run the local candidate keeps the work reason: never eligible.
      {"no local summary", [](Problem&) {}, ExecutorKind::kGenericByteRange,
       "auto_generic:ok,strategy_disabled", "ok", "strategy_disabled"},
      {"not safetensors", [](Problem& p) { p.inputs.source_is_safetensors = false; },
       ExecutorKind::kGenericByteRange, "auto_generic:non_safetensors_source,strategy_disabled",
       "non_safetensors_source", "strategy_disabled"},
      {"no shared disk context",
       [](Problem& p) {
         p.disk_context = false;
         // The collective is enabled but has no group, and that is the reason it reports even
         // though the disk context is missing too.
         p.settings.enable_owner_file_collective = true;
       },
       ExecutorKind::kGenericByteRange,
       "auto_generic:shared_disk_context_unavailable,collective_group_missing",
       "shared_disk_context_unavailable", "collective_group_missing"},
      {"world size 1 without a disk context",
       [](Problem& p) {
         collective_ready(p);
         p.disk_context = false;
         // A group of one counts as no group. The reason also shows that the group is checked
         // before the disk context, which is missing here as well.
         p.inputs.collective_load_group->world_size = 1;
       },
       ExecutorKind::kGenericByteRange,
       "auto_generic:shared_disk_context_unavailable,collective_group_missing",
       "shared_disk_context_unavailable", "collective_group_missing"},
      {"fill items",
       [](Problem& p) {
         // The collective is otherwise ready, so its rejection can only come from the fill item. A
         // single one rules out both strategies, although the copy beside it covers the whole
         // artifact.
         collective_ready(p);
         TypedWorkItem fill;
         fill.kind = TypedWorkKind::kConstFill;
         p.work = work_of({copy_item(kSize), fill});
       },
       ExecutorKind::kGenericByteRange,
       "auto_generic:fill_items_require_generic_fallback,fill_items_require_generic_fallback",
       "fill_items_require_generic_fallback", "fill_items_require_generic_fallback"},
      {"residual bytes",
       [](Problem& p) {
         TypedRepresentationWork work = work_of({copy_item(kSize)});
         // The copy item already covers every byte, yet one residual segment is enough to rule out
         // the local candidate.
         work.residual_fallback_map.segments.push_back(
             {loader::ByteRangeSegmentKind::kSource, 0, 8, 0, 0});
         p.work = work;
       },
       ExecutorKind::kGenericByteRange,
       "auto_generic:residual_fallback_requires_generic_executor,strategy_disabled",
       "residual_fallback_requires_generic_executor", "strategy_disabled"},
      {"server transform",
       [](Problem& p) {
         p.inputs.resolved_variant = StrategyPlannerInputs::ResolvedVariant{"{}", 500, true};
         // The identity is present so that the transform is what stops the load. Without it the
         // case would not be told apart from the next one, where the identity is what is missing.
         p.inputs.variant_identity = loading::VariantIdentity{};
       },
       ExecutorKind::kGenericByteRange,
       "auto_generic:server_transform_requires_generic_executor,strategy_disabled",
       "server_transform_requires_generic_executor", "strategy_disabled"},
      {"variant without identity",
       [](Problem& p) {
         p.inputs.resolved_variant = StrategyPlannerInputs::ResolvedVariant{"{}", 500, false};
       },
       ExecutorKind::kGenericByteRange,
       "auto_generic:missing_variant_or_source_layout,strategy_disabled",
       "missing_variant_or_source_layout", "strategy_disabled"},
      {"work compile fails",
       [](Problem& p) { p.work = absl::FailedPreconditionError("tensor sets differ"); },
       ExecutorKind::kGenericByteRange, "auto_generic:tensor sets differ,strategy_disabled",
       "tensor sets differ", "strategy_disabled"},
      {"empty work", [](Problem& p) { p.work = work_of({}); }, ExecutorKind::kGenericByteRange,
       "auto_generic:representation_work_plan_empty,strategy_disabled",
       "representation_work_plan_empty", "strategy_disabled"},
      {"skew ratio below 1",
       [](Problem& p) {
         collective_ready(p);
         // The diagnostic line shows a skew of 1 for the candidates, so a limit of 0.5 cannot be
         // met.
         p.settings.owner_file_collective_max_owner_skew_ratio = 0.5;
       },
       ExecutorKind::kGenericByteRange, "auto_generic:ok,owner_skew_threshold_exceeded", "ok",
       "owner_skew_threshold_exceeded"},
      {"host-local source",
       [](Problem& p) {
         collective_ready(p);
         p.inputs.source_locality = 1;
       },
       ExecutorKind::kGenericByteRange, "auto_generic:ok,source_locality_host_local", "ok",
       "source_locality_host_local"},
      {"unproven shared source",
       [](Problem& p) {
         collective_ready(p);
         // Locality 0 claims nothing about the source, and it gets a reason of its own, apart from
         // the one for a source known to be host local.
         p.inputs.source_locality = 0;
       },
       ExecutorKind::kGenericByteRange, "auto_generic:ok,shared_source_unproven", "ok",
       "shared_source_unproven"},
      {"peak over budget",
       [](Problem& p) {
         collective_ready(p);
         // The collective's peak is counted as the full request of 1000 bytes, so a budget of 999
         // is one byte short.
         p.settings.owner_file_collective_peak_bytes_budget = kSize - 1;
       },
       ExecutorKind::kGenericByteRange, "auto_generic:ok,peak_budget_exceeded", "ok",
       "peak_budget_exceeded"},
      {"collective on a proven shared source", [](Problem& p) { collective_ready(p); },
       ExecutorKind::kOwnerFileCollective, "auto_prefers_owner_file_collective_shared_source", "ok",
       "eligible"},
      {"dedup saving exactly at its threshold",
       [](Problem& p) {
         collective_ready(p);
         // The saving of 1000 equals the threshold and passes; only a saving below it is refused.
         // The case with kSize + 1 further down covers the other side.
         p.settings.owner_file_collective_min_dedup_saving_bytes = kSize;
       },
       ExecutorKind::kOwnerFileCollective, "auto_prefers_owner_file_collective_shared_source", "ok",
       "eligible"},
      // Without shared-fs-only an unproven (even host-local) source may run the collective, but
      // auto asks the local candidate first.
      {"collective on an unproven source after the local rejection",
       [](Problem& p) {
         // The summary is left unavailable, so the local candidate is not eligible and auto moves
         // on to the collective.
         collective_ready(p);
         p.settings.owner_file_collective_shared_fs_only = false;
         p.inputs.source_locality = 1;
       },
       ExecutorKind::kOwnerFileCollective, "auto_collective_after_local_rejection", "ok",
       "eligible"},
      {"usable local before a collective on an unproven source",
       [](Problem& p) {
         collective_ready(p);
         p.settings.owner_file_collective_shared_fs_only = false;
         p.inputs.source_locality = 0;
         // The same kind of setup as the case above, but with a usable local load, which now wins.
         // The collective stays eligible and is merely not chosen.
         p.summary = eligible_summary();
       },
       ExecutorKind::kTensorBatchedLocal, "auto_prefers_local_batched", "eligible", "eligible"},
      {"local batched", [](Problem& p) { p.summary = eligible_summary(); },
       ExecutorKind::kTensorBatchedLocal, "auto_prefers_local_batched", "eligible",
       "strategy_disabled"},
      {"amplified local, no group",
       [](Problem& p) {
         p.settings.enable_owner_file_collective = true;
         // 1001 unique bytes against 1000 requested: the candidate stays eligible, but auto
         // prefers the generic copy because the local load would read more than was asked for.
         p.summary = eligible_summary(kSize + 1);
       },
       ExecutorKind::kGenericByteRange,
       "auto_generic:local_source_amplification_exceeds_generic,collective_group_missing",
       "eligible", "collective_group_missing"},
      {"preferred collective falls back to local",
       [](Problem& p) {
         collective_ready(p);
         // The saving of 1000 is one byte below the threshold, so the preferred collective is
         // refused. The selection reason must carry both the cause and the fallback taken.
         p.settings.owner_file_collective_min_dedup_saving_bytes = kSize + 1;
         p.settings.executor_preference = Settings::ExecutorPreference::kOwnerFileCollective;
         p.summary = eligible_summary();
       },
       ExecutorKind::kTensorBatchedLocal,
       "owner_file_collective_unavailable:dedup_saving_below_threshold;fallback=local", "eligible",
       "dedup_saving_below_threshold"},
      {"preferred tensor-aware local unavailable",
       [](Problem& p) {
         // A preference for an executor that cannot run is not an error: the plan goes to the
         // generic one, and the reason quotes the local candidate's "ok".
         p.settings.executor_preference = Settings::ExecutorPreference::kTensorAwareLocal;
       },
       ExecutorKind::kGenericByteRange, "tensor_aware_local_unavailable:ok", "ok",
       "strategy_disabled"},
      {"preferred generic",
       [](Problem& p) {
         p.summary = eligible_summary();
         // The preference wins over an eligible local candidate, whose own reason is still
         // reported.
         p.settings.executor_preference = Settings::ExecutorPreference::kGenericByteRange;
       },
       ExecutorKind::kGenericByteRange, "executor_preference_generic", "eligible",
       "strategy_disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Problem for each row keeps one case's edits from reaching the next.
    Problem p = gpu_problem();
    c.edit(p);
    const replica::ExecutionStrategyPlan plan = this->plan(p);
    EXPECT_EQ(plan.executor, c.want_executor);
    EXPECT_EQ(plan.selection_reason, c.want_reason);
    // The candidates are read by position: 0 is generic, 1 local batched and 2 collective. A wrong
    // count must stop the test here, before the indexing below.
    ASSERT_EQ(plan.candidates.size(), 3u);
    EXPECT_EQ(plan.candidates[0].reason, "exact_generic_fallback");
    EXPECT_TRUE(plan.candidates[0].eligible);
    EXPECT_EQ(plan.candidates[1].reason, c.want_local);
    EXPECT_EQ(plan.candidates[1].eligible, c.want_local == "eligible");
    EXPECT_EQ(plan.candidates[2].reason, c.want_collective);
    // The group follows the collective's eligibility, not the choice, so it is also set when an
    // eligible collective loses to the local load.
    EXPECT_EQ(plan.collective_group.has_value(), c.want_collective == "eligible");
    EXPECT_TRUE(plan.planned);
  }
}

// The ingestion's own view: a transforming one needs the generic executor unless the client
// takes the transform on itself, and then the local candidate may load it.
TEST_F(StrategyPlannerTest, AViewWhoseClientTransformsItNeedsNoServerTransform) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    // The inputs come from a context instead of being filled in by hand, so this test also covers
    // strategy_inputs_from_context.
    materialization::runtime::pipeline::IngestionContext ctx;
    ctx.artifact_id = "cgid:planner";
    ctx.is_gpu_target = true;
    ctx.disk_source.has_safetensors = true;
    ctx.disk_source.source_index_json = "{}";
    ctx.canonical_index_json = "{}";
    ctx.total_size_bytes = kSize;
    ctx.view_plan.emplace();
    ctx.view_plan->index_json = "{}";
    ctx.view_plan->total_bytes = kSize;
    ctx.view_plan->transform.enabled = true;
    ctx.view_plan->transform.tensors.emplace_back();
    loading::VariantIdentity variant;
    variant.canonical_artifact_id = "cgid:planner";
    variant.view_id = "wt";
    // The client's promise to transform the view itself travels in the variant identity of the
    // hints, and must come out as skip_view_transform in the planner inputs.
    variant.skip_view_transform = skip;
    ctx.hints.variant = std::move(variant);

    Problem p = gpu_problem();
    // Replaces everything gpu_problem put into the inputs; only its settings and its work remain.
    // The slice size is therefore set again afterwards.
    p.inputs = strategy_inputs_from_context(ctx);
    p.inputs.tx_slice_bytes = 32;
    // With a usable summary, the server transform is the only thing left that can keep the local
    // candidate out.
    p.summary = eligible_summary();
    EXPECT_EQ(p.inputs.skip_view_transform, skip);
    const replica::ExecutionStrategyPlan plan = this->plan(p);
    EXPECT_EQ(plan.server_transform_required, !skip);
    if (skip) {
      EXPECT_EQ(plan.executor, ExecutorKind::kTensorBatchedLocal);
      EXPECT_EQ(plan.selection_reason, "auto_prefers_local_batched");
    } else {
      EXPECT_EQ(plan.executor, ExecutorKind::kGenericByteRange);
      EXPECT_EQ(plan.candidates[1].reason, "server_transform_requires_generic_executor");
    }
  }
}

TEST_F(StrategyPlannerTest, FiguresAndDedupSaving) {
  Problem p = gpu_problem();
  collective_ready(p);
  p.inputs.collective_load_group->world_size = 3;
  // Only full-tensor copies count towards the dedup saving.
  p.work = work_of({copy_item(100), copy_item(40, CopyShape::kDim0Slice), copy_item(0)});
  replica::ExecutionStrategyPlan plan = this->plan(p);
  // The request is the canonical size of 1000, not the sum of the items, which is 100 + 40 + 0 =
  // 140 and appears as committed_bytes.
  EXPECT_EQ(plan.requested_bytes, kSize);
  EXPECT_EQ(plan.committed_bytes, 140u);
  EXPECT_TRUE(plan.representation_work_ok);
  EXPECT_TRUE(plan.coordinator_available);
  // (3 - 1) * 100 = 200: every rank but one is spared the full-tensor copy. The 40 sliced bytes
  // add nothing.
  EXPECT_EQ(plan.candidates[2].dedup_bytes, 200u);
  EXPECT_EQ(plan.candidates[2].peak_bytes, kSize);
  EXPECT_EQ(plan.candidates[2].batch_bytes, p.settings.owner_file_collective_batch_bytes);
  // The batch estimate: the larger of the pinned slice and the chunk size, at most the request.
  EXPECT_EQ(plan.candidates[1].batch_bytes, 64u);
  EXPECT_EQ(plan.candidates[1].peak_bytes, 64u);

  // A saving past 64 bits saturates.
  p.inputs.collective_load_group->world_size = std::numeric_limits<uint32_t>::max();
  // Each item is 2^63 - 1 bytes, so their sum of 2^64 - 2 still fits in typed_bytes. It is the
  // multiplication by the world size less one that overflows.
  p.work = work_of({copy_item(std::numeric_limits<uint64_t>::max() / 2),
                    copy_item(std::numeric_limits<uint64_t>::max() / 2)});
  plan = this->plan(p);
  EXPECT_EQ(plan.candidates[2].dedup_bytes, std::numeric_limits<uint64_t>::max());

  // A host target reads no disk context and no work.
  Problem host = gpu_problem();
  host.inputs.target_is_gpu = false;
  host.disk_context = false;
  plan = this->plan(host);
  EXPECT_EQ(plan.disk_context, nullptr);
  // The seam had work to give, so an empty typed_work shows that the plan took none for a host
  // target.
  EXPECT_FALSE(plan.typed_work.has_value());
  EXPECT_EQ(plan.candidates[1].peak_bytes, 0u);
  EXPECT_EQ(plan.candidates[2].batch_bytes, 0u);
}

// The built-in dry run is the collective loading's: work it can load makes auto pick the local
// batched executor; work with an item it cannot express keeps the generic road, so such a load
// never fails for its shape.
TEST_F(StrategyPlannerTest, TheBuiltInSummaryPicksLocalBatchedOnlyForWorkItCanLoad) {
  using replica::testing::part;
  using replica::testing::whole;
  TypedWorkItem concat = whole("k", 0, {8}, 1, 1000);
  // Only the kind differs from an ordinary whole tensor, so the kind alone is what the dry run
  // refuses.
  concat.kind = TypedWorkKind::kConcat;
  TypedWorkItem cube_band = part("q", 0, {2, 5, 5}, 4, 1, 0, 2, 0);
  struct Case {
    const char* name;
    std::vector<TypedWorkItem> items;
    ExecutorKind want_executor;
    std::string want_local;
  };
  const Case cases[] = {
      {"whole tensor", {whole("w", 0, {250}, 4, 0)}, ExecutorKind::kTensorBatchedLocal, "eligible"},
      {"concat item", {whole("w", 0, {248}, 4, 0), concat}, ExecutorKind::kGenericByteRange,
       "unsupported_tensor_jobs"},
      {"band of a 3-D tensor", {cube_band}, ExecutorKind::kGenericByteRange,
       "unsupported_dim1_executor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = gpu_problem();
    // Both "eligible" and the refusal texts below now come from the dry run itself, which the
    // local candidate passes on as its reason.
    p.real_summary = true;
    p.work = work_of(c.items);
    const replica::ExecutionStrategyPlan plan = this->plan(p);
    EXPECT_EQ(plan.executor, c.want_executor);
    EXPECT_EQ(plan.candidates[1].reason, c.want_local);
  }
  // The summary in the planner's terms: a tensor read twice is one read and one device copy.
  TypedWorkItem again = whole("w2", 0, {125}, 4, 500);
  // Pointing the second item at the source "w" makes two targets share one source tensor. Each is
  // 125 * 4 = 500 bytes, so 1000 are requested, 500 are unique and 500 are saved.
  again.fragments[0].source_spec.name = "w";
  // Calls the dry run directly, as the plan does not show the summary's unique and dedup figures
  // separately from the planner's own.
  absl::StatusOr<LocalBatchedSummary> s = summarize_local_batched_load(
      work_of({whole("w", 0, {125}, 4, 0), again}), Problem().settings);
  // Stops the test on an error, since the lines below read the value.
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_TRUE(s->eligible);
  EXPECT_EQ(s->requested_bytes, 1000u);
  EXPECT_EQ(s->unique_bytes, 500u);
  EXPECT_EQ(s->dedup_bytes, 500u);
  EXPECT_EQ(s->peak_bytes, 0u);  // no dim1 job
}

// The missing local dry run is said only at verbose diagnostics, and the plan line only when
// diagnostics are on; an unavailable summary never makes the local candidate eligible.
TEST_F(StrategyPlannerTest, DiagnosticLinesFollowTheVerbosity) {
  struct Case {
    const char* name;
    Settings::DiagnosticsVerbosity verbosity;
    int want_summary_lines;
    int want_plan_lines;
  };
  const Case cases[] = {
      {"off", Settings::DiagnosticsVerbosity::kOff, 0, 0},
      {"basic", Settings::DiagnosticsVerbosity::kBasic, 0, 1},
      {"verbose", Settings::DiagnosticsVerbosity::kVerbose, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = gpu_problem();
    p.settings.diagnostics_verbosity = c.verbosity;
    // Created before the plan so that it catches the planner's lines, and anew for each case so
    // that the counts start from nothing.
    common::memory::testing::LogCapture log;
    const replica::ExecutionStrategyPlan plan = this->plan(p);
    EXPECT_EQ(log.count("materialize_replica local_batched summary unavailable artifact_id="
                        "cgid:planner status=UNIMPLEMENTED"),
              c.want_summary_lines)
        << log.text();
    EXPECT_EQ(log.count("materialize_replica strategy_plan artifact_id=cgid:planner "
                        "executor=GenericByteRangeExecutor selection_reason="
                        "auto_generic:ok,strategy_disabled"),
              c.want_plan_lines)
        << log.text();
    // Pins the full format of the candidate list, with the final newline showing that the
    // collective comes last. Figures are printed for rejected candidates too: the local batch is
    // the 64-byte chunk, and the disabled collective still shows the request as its peak and its
    // configured batch of 512 * 1024 * 1024 = 536870912 bytes.
    EXPECT_EQ(log.count(" candidates=GenericByteRangeExecutor:eligible=1:reason="
                        "exact_generic_fallback:requested=1000:unique=1000:peak=0:batch=0:dedup=0:"
                        "skew=1 | TensorBatchedLocalExecutor:eligible=0:reason=ok:requested=1000:"
                        "unique=1000:peak=64:batch=64:dedup=0:skew=1 | OwnerFileCollectiveExecutor:"
                        "eligible=0:reason=strategy_disabled:requested=1000:unique=1000:peak=1000:"
                        "batch=536870912:dedup=0:skew=1\n"),
              c.want_plan_lines)
        << log.text();
    // Checked at every verbosity, because the level may change what is logged but not what is
    // decided.
    EXPECT_FALSE(plan.candidates[1].eligible);
    EXPECT_EQ(plan.candidates[1].reason, "ok");
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion

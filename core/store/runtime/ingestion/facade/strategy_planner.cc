/*
 * Turns the inputs of one replica load into an execution plan that names one of three executors
 * and the reason for it. For a GPU target, planning acquires the disk context, compiles typed work
 * and judges whether it can run typed, writing its findings into the plan that later steps read,
 * so the order of these steps matters. Each typed candidate ends with a reason string and becomes
 * eligible exactly when that string equals kEligible; the strings therefore steer the choice as
 * well as the log. The generic copy is eligible for every load, so a planning step that fails
 * leaves a reason and a less specialised executor, not an error.
 */
#include "core/store/runtime/ingestion/facade/strategy_planner.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/store/materialization/dataplane/view/index_backed_representation_work.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"
#include "core/store/replica/collective/local_batched_plan.h"
#include "core/store/runtime/context/runtime_context.h"
#include "glog/logging.h"
#include "marrowgate/common/v1/common.pb.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using materialization::view::CopyShape;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using replica::ExecutorCandidate;
using replica::ExecutorKind;
using Settings = MaterializationStrategySettings;

// plan_replica_strategy compares reasons with this text. The reason of a local dry run is passed
// through unchanged, so a summary has to use the same word for its candidate to be accepted.
constexpr char kEligible[] = "eligible";

// Pad segments are left out because they read no source bytes: a fallback map of pad alone gives 0
// and does not keep the work from running typed.
uint64_t residual_bytes_of(const TypedRepresentationWork& work) {
  uint64_t total = 0;
  for (const loader::ByteRangeSegment& s : work.residual_fallback_map.segments) {
    if (s.kind == loader::ByteRangeSegmentKind::kSource) total += s.length;
  }
  return total;
}

// Compares b with the room left above a, so a sum that would wrap is never formed.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The test for a != 0 guards the division; with a of 0 the product is simply 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// Used for the log alone. In planning, 2 proves a shared source and 1 blocks the collective under
// the shared-only setting; other values, 0 included, print as "auto".
const char* locality_name(uint8_t locality) {
  switch (locality) {
    case 1:
      return "host_local";
    case 2:
      return "shared_source";
    default:
      return "auto";
  }
}

std::string render_candidate(const ExecutorCandidate& c) {
  return absl::StrCat(replica::executor_name(c.executor), ":eligible=", c.eligible ? 1 : 0,
                      ":reason=", c.reason, ":requested=", c.requested_bytes,
                      ":unique=", c.unique_bytes, ":peak=", c.peak_bytes, ":batch=", c.batch_bytes,
                      ":dedup=", c.dedup_bytes, ":skew=", absl::StrFormat("%g", c.skew));
}

// The default when no compile_work seam is set. It keeps only the typed work of the built result.
absl::StatusOr<TypedRepresentationWork> compile_index_backed_work(
    const std::string& source_index_json, const std::string& target_index_json,
    const std::optional<loading::VariantIdentity>& variant) {
  common::v1::ByteSpaceRef canonical;
  canonical.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  // &variant points at the optional itself, so the pointer is not null even when no variant is
  // set.
  absl::StatusOr<materialization::view::IndexBackedRepresentationWork> built =
      materialization::view::build_index_backed_representation_work(
          source_index_json, target_index_json, &variant, canonical, "ephemeral_into_target");
  if (!built.ok()) return built.status();
  return std::move(built->work);
}

}  // namespace

// Flattens the ingestion context into the inputs planning works from, so plan_replica_strategy
// itself needs no context and can be called with inputs built by hand.
StrategyPlannerInputs strategy_inputs_from_context(
    const materialization::runtime::pipeline::IngestionContext& ctx) {
  StrategyPlannerInputs in;
  in.artifact_id = ctx.artifact_id;
  const loading::MaterializeHints& hints = ctx.hints;
  if (hints.collective_load_group.has_value()) {
    in.collective_load_group = replica::CollectiveLoadGroup{hints.collective_load_group->group_id,
                                                            hints.collective_load_group->world_size,
                                                            hints.collective_load_group->rank};
  }
  in.source_locality = hints.source_locality;
  in.source_sharing_domain = hints.source_sharing_domain;
  in.variant_identity = hints.variant;
  in.skip_view_transform = hints.skips_view_transform();
  in.target_is_gpu = ctx.is_gpu_target;
  in.source_is_safetensors = ctx.disk_source.has_safetensors;
  // The disk source's index takes precedence over the hint's whenever it is present. The choice
  // looks at presence, not content: a present but empty index is not replaced by the hint, and the
  // layout then counts as unavailable.
  const std::optional<std::string>& source_index = ctx.disk_source.source_index_json.has_value()
                                                       ? ctx.disk_source.source_index_json
                                                       : hints.source_index_json;
  in.source_layout_available = source_index.has_value() && !source_index->empty();
  in.source_index_json = source_index.value_or("");
  in.canonical_index_json = ctx.canonical_index_json;
  in.canonical_total_size = ctx.total_size_bytes;
  // An identity view leaves resolved_variant unset, so the load is planned against the canonical
  // index and size. A transform counts as needed only if it is enabled and lists at least one
  // tensor.
  if (ctx.view_plan.has_value() && !ctx.view_plan->is_identity) {
    in.resolved_variant = StrategyPlannerInputs::ResolvedVariant{
        ctx.view_plan->index_json, ctx.view_plan->total_bytes,
        ctx.view_plan->transform.enabled && !ctx.view_plan->transform.tensors.empty()};
  }
  in.request_size = ctx.disk_source.caller_source.expected_size_bytes;
  in.artifact_dir = ctx.disk_source.resolved_dir;
  // Without options the slice size keeps its default; it only feeds the batch estimate of the
  // local candidate.
  if (ctx.options != nullptr) in.tx_slice_bytes = ctx.options->tx_slice_bytes;
  return in;
}

// The default local dry run: it forwards to the replica function of the same name and lifts the
// nested counters into the flat summary used here. An error is passed on, and the planner then
// goes on without a summary.
absl::StatusOr<LocalBatchedSummary> summarize_local_batched_load(
    const TypedRepresentationWork& work, const Settings& settings) {
  absl::StatusOr<replica::LocalBatchedSummary> s =
      replica::summarize_local_batched_load(work, settings);
  if (!s.ok()) return s.status();
  return LocalBatchedSummary{s->eligible,
                             std::move(s->reason),
                             s->counters.requested_source_bytes,
                             s->counters.unique_source_bytes,
                             s->counters.peak_temporary_bytes,
                             s->counters.dedup_saving_bytes};
}

// One matching item is enough to keep the whole work from running typed. Byte range map items
// count here alongside the two fill kinds; an empty item list gives false.
bool has_fill_work_items(const TypedRepresentationWork& work) {
  return std::any_of(work.items.begin(), work.items.end(), [](const TypedWorkItem& item) {
    return item.kind == TypedWorkKind::kScalarFromSource ||
           item.kind == TypedWorkKind::kConstFill || item.kind == TypedWorkKind::kByteRangeMap;
  });
}

namespace {

// A candidate sized as the generic copy: the requested bytes read once, without batches, peak or
// dedup.
ExecutorCandidate candidate_of(ExecutorKind executor, bool eligible, std::string reason,
                               uint64_t requested) {
  // The values are matched to fields by position, and skew comes before dedup_bytes, so a change
  // in the field order of ExecutorCandidate has to be followed here.
  return ExecutorCandidate{executor,
                           eligible,
                           std::move(reason),
                           /*requested_bytes=*/requested,
                           /*unique_bytes=*/requested,
                           /*peak_bytes=*/0,
                           /*batch_bytes=*/0,
                           /*skew=*/1.0,
                           /*dedup_bytes=*/0};
}

// The bytes a load asks for: the resolved view's, else the canonical artifact's, else the
// request's.
uint64_t requested_bytes_of(const StrategyPlannerInputs& in) {
  // A resolved variant wins even if its size is 0. A canonical size of 0, by contrast, counts as
  // unknown and falls through to the request, and with no request size the result is 0.
  if (in.resolved_variant.has_value()) return in.resolved_variant->total_size;
  if (in.canonical_total_size != 0) return in.canonical_total_size;
  return in.request_size.value_or(0);
}

// A plan that has chosen nothing yet: the generic executor, what the inputs say of the group, the
// source and the target, and the collective settings.
replica::ExecutionStrategyPlan base_plan(const StrategyPlannerInputs& in, const Settings& settings,
                                         uint64_t requested) {
  replica::ExecutionStrategyPlan plan;
  plan.executor = ExecutorKind::kGenericByteRange;
  // This is the group the caller asked for. plan.collective_group is a separate field, set only
  // once the collective candidate has passed its checks.
  plan.collective_load_group = in.collective_load_group;
  plan.source_locality = in.source_locality;
  plan.source_sharing_domain = in.source_sharing_domain;
  plan.planned = true;
  plan.target_is_gpu = in.target_is_gpu;
  plan.source_layout_available = in.source_layout_available;
  plan.allow_mixed_execution = settings.allow_mixed_execution;
  // Matched by position, like the candidates: several neighbours are plain numbers, so two swapped
  // values could still compile.
  plan.collective_settings =
      replica::CollectiveSettings{settings.owner_file_collective_peak_bytes_budget,
                                  settings.owner_file_collective_batch_bytes,
                                  settings.owner_file_collective_dim1_staging_bytes,
                                  settings.owner_file_collective_max_inflight_batches,
                                  settings.owner_file_collective_shared_fs_only,
                                  settings.owner_file_collective_max_owner_skew_ratio,
                                  settings.owner_file_collective_min_dedup_saving_bytes,
                                  settings.owner_file_collective_group_assemble_timeout_ms,
                                  settings.owner_file_collective_allow_mixed_residual,
                                  settings.owner_file_collective_planner_cache_entries};
  plan.requested_bytes = requested;
  return plan;
}

// What the steps of one planning call read: its inputs, settings and seams, and two facts derived
// from them once.
struct PlanningCall {
  // The members are references, so a PlanningCall must not outlive the arguments of
  // plan_replica_strategy, which keeps it as a local.
  const StrategyPlannerInputs& in;
  const Settings& settings;
  uint64_t artifact_chunk_bytes = 0;
  const StrategyPlannerSeams& seams;
  bool verbose = false;
  // The source is known to be shared between the ranks (by locality or a sharing domain).
  bool proven_shared = false;
};

// The two typed candidates of a load and the dry run of the local one, when there was one.
struct TypedCandidates {
  ExecutorCandidate local;
  ExecutorCandidate collective;
  std::optional<LocalBatchedSummary> summary;
};

// Candidates that are not eligible, because the target is not a GPU, sized as the generic copy.
TypedCandidates untyped_candidates(uint64_t requested) {
  // Also the starting point for a GPU load: there the two sizing functions overwrite both reasons
  // on every branch, so "target_not_gpu" remains for other targets only.
  return {candidate_of(ExecutorKind::kTensorBatchedLocal, false, "target_not_gpu", requested),
          candidate_of(ExecutorKind::kOwnerFileCollective, false, "target_not_gpu", requested),
          std::nullopt};
}

// Compiles the typed work from the source layout and the target index into the plan, with its
// committed and residual bytes: "ok", or why there is none.
std::string compile_typed_work(const StrategyPlannerInputs& in, const StrategyPlannerSeams& seams,
                               bool verbose, replica::ExecutionStrategyPlan& plan) {
  // The canonical index is required even for a resolved variant, whose own index becomes the
  // target below. With a resolved variant the same reason covers a missing layout, canonical index
  // or variant identity.
  if (!in.source_layout_available || !in.canonical_index_json.has_value() ||
      (in.resolved_variant.has_value() && !in.variant_identity.has_value())) {
    return in.resolved_variant.has_value() ? "missing_variant_or_source_layout"
                                           : "missing_source_layout";
  }
  const std::string& target_json =
      in.resolved_variant.has_value() ? in.resolved_variant->index_json : *in.canonical_index_json;
  if (target_json.empty()) return "missing_target_index_json";
  absl::StatusOr<TypedRepresentationWork> work =
      seams.compile_work
          ? seams.compile_work(in.source_index_json, target_json, in.variant_identity)
          : compile_index_backed_work(in.source_index_json, target_json, in.variant_identity);
  if (!work.ok()) {
    if (verbose) {
      LOG(INFO) << "materialize_replica representation_work unavailable"
                << " artifact_id=" << in.artifact_id << " status=" << work.status();
    }
    // The compiler's message becomes the reason text and can reach the local and collective
    // candidates through the verdict.
    return std::string(work.status().message());
  }
  // Returning here leaves plan.typed_work unset, so work without items cannot run typed, and its
  // fallback map is not counted as residual bytes.
  if (work->items.empty()) return "representation_work_plan_empty";
  // Both sizes are read before the work is moved into the plan; after the move they would come
  // from a moved-from object.
  plan.committed_bytes = work->typed_bytes;
  plan.residual_bytes = residual_bytes_of(*work);
  plan.typed_work = *std::move(work);
  plan.representation_work_ok = true;
  return "ok";
}

// Whether the plan's typed work can run typed, and the reason a typed executor reports: fill
// items, residual fallback bytes and a server transform need the generic executor.
struct TypedWorkVerdict {
  // When runs_typed is true the reason is "ok", which is not kEligible: the verdict alone makes no
  // candidate eligible.
  std::string reason;
  bool runs_typed = false;
};
// Fill items are looked at first, then residual bytes, then the server transform, and the first
// one found gives the reason. A required transform also replaces a compile failure: with
// "missing_source_layout" passed in, the result is "server_transform_requires_generic_executor".
TypedWorkVerdict typed_work_verdict(const replica::ExecutionStrategyPlan& plan,
                                    std::string work_reason) {
  bool has_fill = false;
  bool has_residual = false;
  if (plan.typed_work.has_value()) {
    if (has_fill_work_items(*plan.typed_work)) {
      work_reason = "fill_items_require_generic_fallback";
      has_fill = true;
    } else if (plan.residual_bytes != 0) {
      work_reason = "residual_fallback_requires_generic_executor";
      has_residual = true;
    }
  }
  if (!has_fill && !has_residual && plan.server_transform_required) {
    work_reason = "server_transform_requires_generic_executor";
  }
  // Typed work must exist as well: when compilation failed, both flags are false simply because
  // there was nothing to inspect.
  const bool runs_typed =
      plan.typed_work.has_value() && !has_fill && !has_residual && !plan.server_transform_required;
  return {std::move(work_reason), runs_typed};
}

// Sizes the tensor-batched local candidate (by a dry run of typed work that runs typed) and says
// why it is not eligible, or "eligible" (then `candidates.summary` holds the dry run).
void plan_local_candidate(const PlanningCall& call, const replica::ExecutionStrategyPlan& plan,
                          const TypedWorkVerdict& verdict, TypedCandidates& candidates) {
  const StrategyPlannerInputs& in = call.in;
  const Settings& settings = call.settings;
  const StrategyPlannerSeams& seams = call.seams;
  const uint64_t artifact_chunk_bytes = call.artifact_chunk_bytes;
  const bool verbose = call.verbose;
  ExecutorCandidate& local = candidates.local;
  std::optional<LocalBatchedSummary>& summary = candidates.summary;
  const uint64_t requested = plan.requested_bytes;
  // The larger of slice and chunk, but no more than the request: a slice of 8, a chunk of 32 and a
  // request of 20 give 20.
  const uint64_t batch_estimate =
      std::min(std::max(in.tx_slice_bytes, artifact_chunk_bytes), requested);
  // A failed dry run does not end planning. The summary stays empty and the sizes below fall back
  // to the estimate.
  if (verdict.runs_typed) {
    absl::StatusOr<LocalBatchedSummary> summarized =
        seams.summarize_local ? seams.summarize_local(*plan.typed_work, settings)
                              : summarize_local_batched_load(*plan.typed_work, settings);
    if (summarized.ok()) {
      summary = *std::move(summarized);
    } else if (verbose) {
      LOG(INFO) << "materialize_replica local_batched summary unavailable"
                << " artifact_id=" << in.artifact_id << " status=" << summarized.status();
    }
  }
  if (summary.has_value()) {
    // A count of 0 from the dry run is replaced by the requested size. The peak is never set below
    // one batch: a summary peak of 10 with an estimate of 20 gives 20.
    local.requested_bytes = summary->requested_bytes != 0 ? summary->requested_bytes : requested;
    local.unique_bytes = summary->unique_bytes != 0 ? summary->unique_bytes : requested;
    local.peak_bytes = std::max(summary->peak_bytes, batch_estimate);
    local.dedup_bytes = summary->dedup_bytes;
  } else {
    local.peak_bytes = batch_estimate;
  }
  local.batch_bytes = batch_estimate;

  // The first check that fails names the reason and hides later ones. Sizes are already filled in
  // by now, so a refused candidate still shows them in the log.
  if (!settings.enable_local_batched_disk_load) {
    local.reason = "strategy_disabled";
  } else if (!in.source_is_safetensors) {
    local.reason = "non_safetensors_source";
  } else if (plan.disk_context == nullptr) {
    local.reason = "shared_disk_context_unavailable";
  } else if (!verdict.runs_typed) {
    local.reason = verdict.reason;
  } else {
    // With a summary, the dry run's own reason decides. Without one, the verdict's reason here is
    // "ok", which differs from kEligible, so a failed dry run leaves the candidate ineligible.
    local.reason = summary.has_value() ? summary->reason : verdict.reason;
  }
}

// The bytes a collective load saves over every rank reading alone: the unsliced copies, once per
// other rank of the group (saturating).
uint64_t collective_dedup_bytes(const StrategyPlannerInputs& in,
                                const replica::ExecutionStrategyPlan& plan) {
  // For a group of 4 with unsliced copies of 100 and 50 bytes this gives 3 * 100 + 3 * 50 = 450.
  // Without a group of at least two, or without typed work, it stays 0.
  uint64_t dedup = 0;
  if (in.collective_load_group.has_value() && in.collective_load_group->world_size >= 2 &&
      plan.typed_work.has_value()) {
    // The check for a world size of at least 2 keeps this subtraction from wrapping.
    const uint64_t copies = in.collective_load_group->world_size - 1;
    for (const TypedWorkItem& item : plan.typed_work->items) {
      if (item.kind != TypedWorkKind::kCopy || item.copy_shape != CopyShape::kUnsliced ||
          item.covered_bytes == 0) {
        continue;
      }
      dedup = saturating_add(dedup, saturating_mul(copies, item.covered_bytes));
    }
  }
  return dedup;
}

// Sizes the owner-file collective candidate and says why it is not eligible, or "eligible" (then
// the plan takes the group).
void plan_collective_candidate(const PlanningCall& call, const TypedWorkVerdict& verdict,
                               replica::ExecutionStrategyPlan& plan,
                               ExecutorCandidate& collective) {
  const StrategyPlannerInputs& in = call.in;
  const Settings& settings = call.settings;
  const bool proven_shared = call.proven_shared;
  const uint64_t requested = plan.requested_bytes;
  const uint64_t dedup = collective_dedup_bytes(in, plan);
  // The whole request is taken as the peak, and that figure is what the peak budget is compared
  // with below.
  collective.peak_bytes = requested;
  collective.batch_bytes = settings.owner_file_collective_batch_bytes;
  collective.dedup_bytes = dedup;

  if (!settings.enable_owner_file_collective) {
    collective.reason = "strategy_disabled";
  } else if (!in.source_is_safetensors) {
    collective.reason = "non_safetensors_source";
  } else if (!in.collective_load_group.has_value() || in.collective_load_group->world_size < 2) {
    collective.reason = "collective_group_missing";
  } else if (plan.disk_context == nullptr) {
    collective.reason = "shared_disk_context_unavailable";
  } else {
    // A budget of 0 means no limit.
    const uint64_t budget = settings.owner_file_collective_peak_bytes_budget;
    const bool peak_ok = budget == 0 || requested <= budget;
    const double skew_ratio = settings.owner_file_collective_max_owner_skew_ratio;
    // Only a ratio strictly between 0 and 1 fails: 0.5 is refused, while 0 or a negative value
    // turns the check off. The bound of 1.0 equals the skew that candidate_of gives each
    // candidate.
    const bool skew_ok = skew_ratio >= 1.0 || skew_ratio <= 0;
    const bool shared_only = settings.owner_file_collective_shared_fs_only;
    // Locality 1 is tested separately because a sharing domain alone already sets proven_shared;
    // under the shared-only setting a host-local source is refused even with a domain.
    const bool unproven = shared_only && (!proven_shared || in.source_locality == 1);
    const bool dedup_ok = dedup >= settings.owner_file_collective_min_dedup_saving_bytes;
    // All five conditions must hold. The branches after it test them again in a fixed order to
    // name one reason, and the last is reached only when the typed work is the sole obstacle.
    if (verdict.runs_typed && peak_ok && skew_ok && !unproven && dedup_ok) {
      collective.reason = kEligible;
      // This follows from eligibility, not from selection: the plan keeps the group even if
      // choose_executor then picks another executor.
      plan.collective_group = in.collective_load_group;
    } else if (shared_only && in.source_locality == 1) {
      collective.reason = "source_locality_host_local";
    } else if (shared_only && !proven_shared) {
      collective.reason = "shared_source_unproven";
    } else if (!peak_ok) {
      collective.reason = "peak_budget_exceeded";
    } else if (!skew_ok) {
      collective.reason = "owner_skew_threshold_exceeded";
    } else if (!dedup_ok) {
      collective.reason = "dedup_saving_below_threshold";
    } else {
      collective.reason = verdict.reason;
    }
  }
}

// For a GPU target: the shared disk context, whether a server transform must run and the typed
// work (into the plan), and the two typed candidates.
TypedCandidates plan_gpu_candidates(const PlanningCall& call,
                                    replica::ExecutionStrategyPlan& plan) {
  const StrategyPlannerInputs& in = call.in;
  const StrategyPlannerSeams& seams = call.seams;
  // Failing to get a context is not fatal. plan.disk_context stays null, which both typed
  // candidates check before they look at the typed work.
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
      seams.disk_context ? seams.disk_context(in.artifact_dir)
                         : loader::DiskArtifactContext::get_or_create(in.artifact_dir);
  if (context.ok()) {
    plan.disk_context = *std::move(context);
    // An OK result may still hold a null pointer, so the pointer is tested as well as the status.
    plan.coordinator_available = plan.disk_context != nullptr;
  } else if (call.verbose) {
    LOG(WARNING) << "materialize_replica strategy planning could not acquire shared disk context"
                 << " artifact_id=" << in.artifact_id << " status=" << context.status();
  }
  // The hint to skip the view transform counts only together with a variant identity; without one,
  // a needed transform stays required.
  const bool skip_transform = in.variant_identity.has_value() && in.skip_view_transform;
  // Must be set before typed_work_verdict runs, since that reads it from the plan.
  plan.server_transform_required =
      in.resolved_variant.has_value() && in.resolved_variant->needs_transform && !skip_transform;
  // compile_typed_work fills the plan while the arguments are evaluated. typed_work_verdict takes
  // the plan by reference and so sees the compiled work in either evaluation order; a plan passed
  // by value could be copied before the work is in it.
  const TypedWorkVerdict verdict =
      typed_work_verdict(plan, compile_typed_work(in, seams, call.verbose, plan));
  TypedCandidates candidates = untyped_candidates(plan.requested_bytes);
  plan_local_candidate(call, plan, verdict, candidates);
  plan_collective_candidate(call, verdict, plan, candidates.collective);
  return candidates;
}

// Picks the executor as the settings prefer among the eligible candidates, with the reason.
void choose_executor(const Settings& settings, const ExecutorCandidate& local,
                     const ExecutorCandidate& collective, bool proven_shared, bool amplified,
                     replica::ExecutionStrategyPlan& plan) {
  // Amplification matters to AUTO alone. If a request of 100 bytes has a dry run with 120 unique
  // bytes, AUTO passes the local executor over, while the two explicit preferences that can lead
  // to it still take it.
  const bool local_usable = local.eligible && !amplified;
  auto choose = [&plan](ExecutorKind executor, std::string reason) {
    plan.executor = executor;
    plan.selection_reason = std::move(reason);
  };
  switch (settings.executor_preference) {
    case Settings::ExecutorPreference::kGenericByteRange:
      choose(ExecutorKind::kGenericByteRange, "executor_preference_generic");
      break;
    case Settings::ExecutorPreference::kTensorAwareLocal:
      if (local.eligible) {
        choose(ExecutorKind::kTensorBatchedLocal, "executor_preference_tensor_aware_local");
      } else {
        choose(ExecutorKind::kGenericByteRange,
               absl::StrCat("tensor_aware_local_unavailable:", local.reason));
      }
      break;
    case Settings::ExecutorPreference::kOwnerFileCollective:
      // This preference falls back in two steps, to the local executor and then to the generic
      // one, and the reason keeps why the collective was refused.
      if (collective.eligible) {
        choose(ExecutorKind::kOwnerFileCollective, "executor_preference_owner_file_collective");
      } else if (local.eligible) {
        choose(ExecutorKind::kTensorBatchedLocal,
               absl::StrCat("owner_file_collective_unavailable:", collective.reason,
                            ";fallback=local"));
      } else {
        choose(ExecutorKind::kGenericByteRange,
               absl::StrCat("owner_file_collective_unavailable:", collective.reason));
      }
      break;
    case Settings::ExecutorPreference::kAuto:
    default:
      // AUTO tries a collective on a proven shared source, then a local load without
      // amplification, then a collective without that proof, then the generic copy. The third case
      // arises only with the shared-only setting off, since otherwise an unproven source is not
      // eligible.
      if (collective.eligible && proven_shared) {
        choose(ExecutorKind::kOwnerFileCollective,
               "auto_prefers_owner_file_collective_shared_source");
      } else if (local_usable) {
        choose(ExecutorKind::kTensorBatchedLocal, "auto_prefers_local_batched");
      } else if (collective.eligible) {
        choose(ExecutorKind::kOwnerFileCollective, "auto_collective_after_local_rejection");
      } else {
        // Both refusals are joined, as in "auto_generic:target_not_gpu,target_not_gpu". An
        // amplified local candidate has the reason "eligible", which would explain nothing here,
        // so another text replaces it.
        choose(ExecutorKind::kGenericByteRange,
               absl::StrCat("auto_generic:",
                            amplified ? "local_source_amplification_exceeds_generic" : local.reason,
                            ",", collective.reason));
      }
      break;
  }
}

void log_strategy_plan(const StrategyPlannerInputs& in,
                       const replica::ExecutionStrategyPlan& plan) {
  // The candidates are joined with " | " so that the whole plan stays on one log line.
  std::string candidates;
  for (size_t i = 0; i < plan.candidates.size(); ++i) {
    absl::StrAppend(&candidates, i > 0 ? " | " : "", render_candidate(plan.candidates[i]));
  }
  LOG(INFO) << "materialize_replica strategy_plan artifact_id=" << in.artifact_id
            << " executor=" << replica::executor_name(plan.executor)
            << " selection_reason=" << plan.selection_reason
            << " requested_bytes=" << plan.requested_bytes
            << " committed_bytes=" << plan.committed_bytes
            << " residual_bytes=" << plan.residual_bytes
            << " source_layout_available=" << (plan.source_layout_available ? 1 : 0)
            << " coordinator_available=" << (plan.coordinator_available ? 1 : 0)
            << " source_locality=" << locality_name(plan.source_locality)
            << " collective_group=" << (plan.collective_load_group.has_value() ? 1 : 0)
            << " candidates=" << candidates;
}

}  // namespace

// Returns a plan for every input and has no error path: what goes wrong on the way shows up in
// candidate reasons and, at verbose level, in the log.
replica::ExecutionStrategyPlan plan_replica_strategy(const StrategyPlannerInputs& in,
                                                     const Settings& settings,
                                                     uint64_t artifact_chunk_bytes,
                                                     const StrategyPlannerSeams& seams) {
  // Verbose adds messages about failed steps; the plan line at the end is logged at each level
  // except off.
  const bool verbose = settings.diagnostics_verbosity == Settings::DiagnosticsVerbosity::kVerbose;
  const uint64_t requested = requested_bytes_of(in);
  replica::ExecutionStrategyPlan plan = base_plan(in, settings, requested);
  // Either sign is enough: locality 2, or a sharing domain whatever the locality says.
  const bool proven_shared = in.source_locality == 2 || in.source_sharing_domain.has_value();
  const PlanningCall call{.in = in,
                          .settings = settings,
                          .artifact_chunk_bytes = artifact_chunk_bytes,
                          .seams = seams,
                          .verbose = verbose,
                          .proven_shared = proven_shared};
  TypedCandidates typed =
      in.target_is_gpu ? plan_gpu_candidates(call, plan) : untyped_candidates(requested);
  // References, so that the eligibility set below lands in the same candidates that the
  // amplification test and choose_executor read.
  ExecutorCandidate& local = typed.local;
  ExecutorCandidate& collective = typed.collective;

  const ExecutorCandidate generic =
      candidate_of(ExecutorKind::kGenericByteRange, true, "exact_generic_fallback", requested);
  // Eligibility is derived here, in one place, from the final reasons. It must come before the
  // next lines: plan.candidates receives copies, and choose_executor reads the flags.
  local.eligible = local.reason == kEligible;
  collective.eligible = collective.reason == kEligible;
  plan.candidates = {generic, local, collective};

  // A local batched load that would read more than the generic copy is not used by AUTO.
  const bool amplified = local.eligible && typed.summary.has_value() && typed.summary->eligible &&
                         requested < local.unique_bytes;
  // Runs after the candidates are complete and replaces the generic default and the selection
  // reason in the plan, both of which the log line then prints.
  choose_executor(settings, local, collective, proven_shared, amplified, plan);
  if (settings.diagnostics_verbosity != Settings::DiagnosticsVerbosity::kOff) {
    log_strategy_plan(in, plan);
  }
  return plan;
}

}  // namespace marrowgate::store::runtime::ingestion

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/sources/source_window_scheduler.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/facade/fill_work.h"
#include "core/store/runtime/ingestion/facade/mapped_maps.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/target_source_loaders.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/policy_rules.h"

// Writes of a resolved mapped plan into GPU storages the caller owns. Order of a call: every check
// (the plan, the hints against it, the strategy plan, the storages, the typed work map, the
// index), then one source (local canonical replica, disk, a granted peer), then the plan's maps
// made to address that source and split into lanes, then the lanes in their fixed order, each
// ending in the fills and a commit record. No byte moves before the last check; once one may
// have, a failure is DataLoss, and the call waits for every copy it submitted before it returns.
namespace marrowgate::store::runtime::ingestion {

using loader::ByteRangeMap;
using materialization::SourceBoundExecutionKind;
using materialization::SourceBoundStrategyPlan;
using materialization::view::CompactViewPlan;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;

struct MaterializationFacade::MappedExecutionContext {
  loading::MaterializeHints hints;  // edited: artifact id and variant from the plan
  std::optional<CompactViewPlan> view_plan;
  std::string_view canonical_index_json;
  uint64_t index_generation = 0;
  uint64_t canonical_size = 0;
  const SourceBoundStrategyPlan* strategy = nullptr;
  const TypedRepresentationWork* work = nullptr;
  ByteRangeMap typed_map;  // the fills' destination bytes
  uint64_t fill_bytes = 0;
  uint64_t residual_bytes = 0;
  TargetStorageSet storages;
  uint64_t total_size = 0;
  bool collective_kind = false;
  bool has_fill_work = false;
  bool requires_local_mapped = false;
  const DeviceKey* target_device = nullptr;
};

namespace {

constexpr char kMappedOp[] = "materialize_mapped_into_target";
using Preference = MaterializationStrategySettings::ExecutorPreference;

absl::Status invalid(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat(kMappedOp, " ", what));
}
absl::Status precondition(absl::string_view what) {
  return absl::FailedPreconditionError(absl::StrCat(kMappedOp, " ", what));
}
absl::Status data_loss(absl::string_view step, const absl::Status& failure) {
  return absl::DataLossError(absl::StrCat(kMappedOp, " ", step, ": ", failure.message()));
}

double seconds_since(absl::Time start) { return absl::ToDoubleSeconds(absl::Now() - start); }

bool is_data_lane(TypedWorkKind kind) { return !fill_work::is_fill(kind); }

std::string render_buckets(const materialization::RejectReasonBuckets& buckets) {
  std::vector<std::string> parts;
  for (const auto& [reason, count] : buckets) parts.push_back(absl::StrCat(reason, "=", count));
  return absl::StrCat("{", absl::StrJoin(parts, ","), "}");
}

// The target sink of every lane; its copies are waited for on every return (close waits first),
// also where a lane releases it without the coverage check.
class LaneSink {
 public:
  LaneSink(const TargetStorageSet& storages, int32_t device_id) {
    loader::TargetLayoutGpuSink::Config config;
    for (const TargetStorageBinding& storage : storages.storages) {
      config.storages.push_back(
          {reinterpret_cast<void*>(static_cast<uintptr_t>(storage.base_ptr)), storage.length});
    }
    config.device_id = device_id;
    config.inflight_limit_enabled = true;
    config.max_inflight_bytes = 536870912;
    config.max_inflight_copies = 2;
    sink_ = std::make_unique<loader::TargetLayoutGpuSink>(std::move(config));
  }
  LaneSink(const LaneSink&) = delete;
  LaneSink& operator=(const LaneSink&) = delete;
  ~LaneSink() {
    if (!closed_) (void)sink_->close();
  }
  loader::TargetLayoutGpuSink& operator*() { return *sink_; }
  absl::Status close() {
    closed_ = true;
    return sink_->close();
  }

 private:
  std::unique_ptr<loader::TargetLayoutGpuSink> sink_;
  bool closed_ = false;
};

// Whether a lane map's data bytes are all accounted for by a tensor-aware load: what it wrote plus
// what it hands back. Neither lane closes a sink, so a job it skipped silently would otherwise
// leave target bytes unwritten behind a success.
absl::Status check_accounted(absl::string_view lane, uint64_t handled, uint64_t residual,
                             uint64_t lane_bytes) {
  const bool wraps = residual > std::numeric_limits<uint64_t>::max() - handled;
  if (!wraps && handled + residual == lane_bytes) return absl::OkStatus();
  return absl::DataLossError(
      absl::StrCat(kMappedOp, " ", lane, " left lane bytes unaccounted: handled_bytes=", handled,
                   " residual_bytes=", residual, " lane_bytes=", lane_bytes));
}

// The fields a resolved plan must carry.
absl::Status check_resolved_plan(const ResolvedMappedExecutionPlan& plan) {
  if (plan.artifact_id.empty()) return invalid("requires resolved_plan.artifact_id");
  if (plan.canonical_index_json.empty()) {
    return invalid("requires resolved_plan.canonical_index_json");
  }
  if (!plan.representation_transform_contract.has_value()) {
    return invalid("requires resolved_plan.representation_transform_contract");
  }
  if (!plan.representation_work_plan.has_value()) {
    return invalid("requires resolved_plan.representation_work_plan");
  }
  return absl::OkStatus();
}

// Takes the plan's artifact id and variant into the hints, which may name them only as the plan
// does.
absl::Status adopt_plan_identity(const ResolvedMappedExecutionPlan& plan,
                                 loading::MaterializeHints& hints) {
  if (hints.artifact_id.empty()) {
    hints.artifact_id = plan.artifact_id;
  } else if (hints.artifact_id != plan.artifact_id) {
    return invalid("hints.artifact_id does not match resolved_plan");
  }
  if (plan.variant.has_value()) {
    if (hints.variant.has_value()) {
      if (hints.variant->canonical_artifact_id != plan.variant->canonical_artifact_id) {
        return invalid("hints.variant canonical_artifact_id does not match resolved_plan");
      }
      if (hints.variant->view_id.value_or("") != plan.variant->view_id.value_or("")) {
        return invalid("hints.variant view_id does not match resolved_plan");
      }
    }
    hints.variant = plan.variant;
  } else if (hints.variant.has_value()) {
    return invalid("requires resolved_plan.variant when hints.variant is provided");
  }
  return absl::OkStatus();
}

bool is_collective_kind(SourceBoundExecutionKind kind) {
  return kind == SourceBoundExecutionKind::kPureCollective ||
         kind == SourceBoundExecutionKind::kCollectiveFirstMixed;
}

// What an accepted strategy plan must carry for the lanes it admits: the executor fallback map
// for source-bound data lanes and, for a collective lane, its compatibility map, the hints' group
// and a disk source.
absl::Status check_strategy_lanes(const SourceBoundStrategyPlan& strategy,
                                  const TypedRepresentationWork& work,
                                  const loading::MaterializeHints& hints, bool disk_present) {
  if (strategy.kind == SourceBoundExecutionKind::kReject) {
    return precondition(
        absl::StrCat("source_bound_strategy_plan rejected request before execution setup "
                     "(planner_reject_reason_buckets=",
                     render_buckets(strategy.diagnostics.planner_reject_reason_buckets), ")"));
  }
  const bool any_data_lane =
      std::any_of(work.items.begin(), work.items.end(),
                  [](const TypedWorkItem& i) { return is_data_lane(i.kind); });
  const bool needs_fallback_map =
      strategy.kind == SourceBoundExecutionKind::kLocalTypedOnly ? any_data_lane : true;
  if (needs_fallback_map && strategy.executor_fallback_map.segments.empty()) {
    return precondition(
        "explicit source_bound_strategy_plan is missing executor fallback map for source-bound "
        "data lanes");
  }
  if (!is_collective_kind(strategy.kind)) return absl::OkStatus();
  if (strategy.collective_compatibility_map.segments.empty()) {
    return precondition(
        "explicit source_bound_strategy_plan is missing collective compatibility map for "
        "collective-admitted source-bound lanes");
  }
  if (!hints.collective_load_group.has_value()) {
    return precondition(
        "explicit source_bound_strategy_plan selected a collective lane but "
        "collective_load_group is missing");
  }
  if (!disk_present) {
    return precondition(
        "explicit source_bound_strategy_plan selected a collective lane but no disk source was "
        "provided");
  }
  return absl::OkStatus();
}

// The target's size: the plan's total, which must be the storages' (0 stands for theirs), and
// the executor fallback map must fit in it.
absl::StatusOr<uint64_t> mapped_target_size(const ResolvedMappedExecutionPlan& plan,
                                            const SourceBoundStrategyPlan& strategy) {
  absl::StatusOr<uint64_t> summed = sum_target_storage_lengths(plan.storages, kMappedOp);
  if (!summed.ok()) return summed.status();
  const uint64_t sum = *summed;
  uint64_t total = plan.total_size;
  if (total == 0) {
    total = sum;
    if (total == 0) return invalid("requires total_size > 0");
  } else if (total != sum) {
    return invalid("total_size does not match storage lengths");
  }
  if (strategy.executor_fallback_map.total_bytes > total) {
    return invalid("mapping total_bytes exceeds target size");
  }
  return total;
}

// A plan of fills alone: no byte needs a source. The storage lengths were checked before.
absl::StatusOr<TargetMaterializationResult> write_fills_only(const TypedRepresentationWork& work,
                                                             const TargetStorageSet& storages,
                                                             int32_t device_id, uint64_t fill_bytes,
                                                             uint64_t residual_bytes,
                                                             uint64_t chunk_bytes) {
  LaneSink sink(storages, device_id);
  if (absl::Status s = fill_work::execute_fill_work(work.items, *sink, nullptr, chunk_bytes);
      !s.ok()) {
    return data_loss("fill execution failed", s);
  }
  if (work.typed_bytes >= storages.total_size) {
    if (absl::Status s = sink.close(); !s.ok()) return data_loss("fill sink close failed", s);
  }
  TargetMaterializationResult result;
  result.source_kind = 0;
  result.total_bytes = storages.total_size;
  result.committed_bytes = fill_bytes;
  result.residual_bytes = residual_bytes;
  result.actual_local_typed_bytes = fill_bytes;
  result.dominant_executor = "BindingRealizationPlanExecutor";
  result.execution_plan_kind = "binding_realization_plan";
  return result;
}

// Where a mapped write may read: a local canonical replica only when no lane is bound to the
// disk, the disk alone for a plan that requires the local mapped lane, no peer for a collective
// lane, and a probed view transport before the canonical route.
TargetSourceChoice mapped_source_choice(const loading::MaterializeHints& hints,
                                        const DeviceKey& target_device,
                                        const std::optional<loading::DiskSource>& disk_source,
                                        uint64_t canonical_size, bool requires_local_mapped,
                                        bool collective_kind,
                                        const MaterializationStrategySettings& settings) {
  TargetSourceChoice choice;
  choice.op = kMappedOp;
  choice.hints = &hints;
  choice.target_device = &target_device;
  choice.disk_source = &disk_source;
  choice.try_local =
      !requires_local_mapped && !collective_kind &&
      (!hints.source_index_json.has_value() || settings.prefer_local_canonical_for_mapped);
  choice.canonical_size = canonical_size;
  choice.on_local_selected = [&hints, &settings] {
    LOG(INFO) << "materialize_mapped_into_target selecting local canonical source artifact_id="
              << hints.artifact_id
              << " source_index_json_present=" << (hints.source_index_json.has_value() ? 1 : 0)
              << " local_override=" << (settings.prefer_local_canonical_for_mapped ? 1 : 0);
  };
  if (requires_local_mapped) {
    choice.without_disk = precondition(
        "source_bound_strategy_plan requires local mapped typed execution but disk execution is "
        "unavailable");
  } else if (collective_kind) {
    choice.without_disk = precondition(
        "explicit source_bound_strategy_plan selected a collective lane but disk execution is "
        "unavailable");
  }
  choice.disk_only = requires_local_mapped;
  choice.peers_allowed = !collective_kind;
  choice.peers_need_communication = true;
  if (hints.variant.has_value() && hints.variant->view_id.has_value() &&
      !hints.variant->view_id->empty()) {
    choice.view_id = hints.variant->view_id;
  }
  return choice;
}

}  // namespace

absl::StatusOr<TargetMaterializationResult> MaterializationFacade::materialize_mapped_into_target(
    const DeviceKey& target_device, const ResolvedMappedExecutionPlan& plan,
    const loading::MaterializeHints& hints_in, std::optional<loading::DiskSource> disk_source) {
  MG_RETURN_IF_ERROR(check_resolved_plan(plan));
  MappedExecutionContext context;
  loading::MaterializeHints& hints = context.hints;
  hints = hints_in;
  MG_RETURN_IF_ERROR(adopt_plan_identity(plan, hints));
  if (!plan.source_bound_strategy_plan.has_value()) {
    return precondition("requires explicit source_bound_strategy_plan");
  }
  const SourceBoundStrategyPlan& strategy = *plan.source_bound_strategy_plan;
  const TypedRepresentationWork& work = *plan.representation_work_plan;
  MG_RETURN_IF_ERROR(check_strategy_lanes(strategy, work, hints, disk_source.has_value()));
  context.collective_kind = is_collective_kind(strategy.kind);
  for (const TypedWorkItem& item : work.items) {
    if (!fill_work::is_fill(item.kind)) continue;
    context.has_fill_work = true;
    context.fill_bytes += item.covered_bytes;
  }
  context.residual_bytes = mapped_maps::segment_bytes(work.residual_fallback_map);
  context.requires_local_mapped = strategy.kind == SourceBoundExecutionKind::kLocalMappedTyped ||
                                  strategy.requires_local_mapped_typed;

  if (target_device.kind != DeviceKey::Kind::kGpu) return invalid("requires GPU target device");
  MG_ASSIGN_OR_RETURN(const uint64_t total, mapped_target_size(plan, strategy));
  MG_ASSIGN_OR_RETURN(ByteRangeMap typed_map,
                      fill_work::build_local_typed_work_map(work.items, total));
  MG_ASSIGN_OR_RETURN(const uint64_t canonical_size,
                      canonical_index_total_size(plan.canonical_index_json));
  if (hints.variant.has_value() && hints.variant->cached_plan.has_value() &&
      needs_server_transform(*hints.variant->cached_plan)) {
    return invalid("does not support view transforms");
  }

  context.storages.storages = plan.storages;
  context.storages.total_size = total;
  context.total_size = total;
  context.typed_map = std::move(typed_map);
  context.strategy = &strategy;
  context.work = &work;
  context.target_device = &target_device;
  context.canonical_index_json = plan.canonical_index_json;
  context.index_generation = plan.index_generation;
  context.canonical_size = canonical_size;
  if (hints.variant.has_value()) context.view_plan = hints.variant->cached_plan;

  const bool any_scalar = std::any_of(
      work.items.begin(), work.items.end(),
      [](const TypedWorkItem& i) { return i.kind == TypedWorkKind::kScalarFromSource; });
  if (strategy.executor_fallback_map.segments.empty() && context.has_fill_work && !any_scalar) {
    return write_fills_only(work, context.storages, target_device.device_id, context.fill_bytes,
                            context.residual_bytes, config_.artifact_chunk_bytes);
  }
  return write_from_chosen_source_(
      mapped_source_choice(hints, target_device, disk_source, canonical_size,
                           context.requires_local_mapped, context.collective_kind,
                           config_.options->materialization_strategy),
      [&](IArtifactLoader& loader, uint8_t source_kind, bool source_byte_space) {
        return execute_mapped_target_(context, loader, source_kind, source_byte_space);
      });
}

absl::StatusOr<TargetMaterializationResult> MaterializationFacade::execute_mapped_target_(
    const MappedExecutionContext& context, IArtifactLoader& loader, uint8_t source_kind,
    bool source_byte_space) {
  const loading::MaterializeHints& hints = context.hints;
  const SourceBoundStrategyPlan& strategy = *context.strategy;
  const StoreEngineOptions& options = *config_.options;
  const MaterializationStrategySettings& settings = options.materialization_strategy;
  const StoreEngineOptions::ByteMappingConfig& byte_mapping = options.byte_mapping;
  const int32_t device_id = context.target_device->device_id;

  // Setup: nothing below writes a byte until the lanes run.
  const absl::Time t0 = absl::Now();
  if (absl::Status s = loader.initialize(); !s.ok()) return s;
  const absl::Time t1 = absl::Now();
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> opened = loader.open_source();
  if (!opened.ok()) return opened.status();
  const absl::Time t2 = absl::Now();
  const double init_sec = absl::ToDoubleSeconds(t1 - t0);
  const double open_sec = absl::ToDoubleSeconds(t2 - t1);
  std::shared_ptr<loader::SeekableSource> source(*std::move(opened));

  const bool identity_addressing = source_byte_space && hints.variant.has_value() &&
                                   hints.variant->view_id.has_value() &&
                                   !context.view_plan.has_value();
  const bool use_source_layout =
      source_kind == kFromDisk && !source_byte_space && hints.source_index_json.has_value();
  double source_layout_map_sec = 0;
  std::shared_ptr<const ByteRangeMap> layout;
  if (use_source_layout) {
    const absl::Time step = absl::Now();
    absl::StatusOr<std::shared_ptr<const ByteRangeMap>> cached = canonical_byte_range_map(
        context.canonical_index_json, hints.source_index_json, context.index_generation,
        context.canonical_size, /*use_source_index=*/true);
    if (!cached.ok()) return cached.status();
    layout = *std::move(cached);
    source_layout_map_sec = seconds_since(step);
  }

  absl::Time step = absl::Now();
  ByteRangeMap effective_draft = strategy.executor_fallback_map;
  if (!context.typed_map.segments.empty()) {
    absl::StatusOr<ByteRangeMap> merged =
        mapped_maps::merge_byte_range_maps(strategy.executor_fallback_map, context.typed_map);
    if (!merged.ok()) return merged.status();
    effective_draft = *std::move(merged);
  }
  auto finalize = [&](const ByteRangeMap& map) {
    return mapped_maps::finalize_runtime_source_map(map, identity_addressing, context.view_plan,
                                                    source_byte_space, use_source_layout,
                                                    layout.get());
  };
  absl::StatusOr<ByteRangeMap> effective = finalize(effective_draft);
  if (!effective.ok()) return effective.status();
  absl::StatusOr<ByteRangeMap> data =
      mapped_maps::filter_segments_by_kind(*effective, loader::ByteRangeSegmentKind::kSource);
  if (!data.ok()) return data.status();
  absl::StatusOr<ByteRangeMap> pad =
      mapped_maps::filter_segments_by_kind(*effective, loader::ByteRangeSegmentKind::kPad);
  if (!pad.ok()) return pad.status();
  absl::StatusOr<ByteRangeMap> collective_all = finalize(strategy.collective_compatibility_map);
  if (!collective_all.ok()) return collective_all.status();
  absl::StatusOr<ByteRangeMap> collective =
      mapped_maps::filter_segments_by_kind(*collective_all, loader::ByteRangeSegmentKind::kSource);
  if (!collective.ok()) return collective.status();
  absl::StatusOr<ByteRangeMap> generic =
      mapped_maps::subtract_collective_data_map(*data, *collective);
  if (!generic.ok()) return generic.status();
  const double derive_sec = seconds_since(step);

  step = absl::Now();
  absl::StatusOr<ByteRangeMap> extra_pad =
      mapped_maps::subtract_destination_map(*pad, context.typed_map);
  if (!extra_pad.ok()) return extra_pad.status();
  const uint64_t local_typed_bytes = mapped_maps::segment_bytes(*extra_pad) + context.fill_bytes;
  const double additional_pad_sec = seconds_since(step);

  step = absl::Now();
  std::vector<std::shared_ptr<loader::SeekableSource>> sources{source};
  const uint32_t required = std::max(effective->num_sources, collective->num_sources);
  if (required > sources.size()) {
    return absl::FailedPreconditionError(absl::StrCat(
        kMappedOp, " resolved ", sources.size(), " source(s) but execution maps require ", required,
        "; composite source resolution is not wired for source_kind=", source_kind,
        " source_byte_space=", source_byte_space ? 1 : 0));
  }
  const double source_wrap_sec = seconds_since(step);

  step = absl::Now();
  const bool crosses = segments_cross_storage_boundaries(*effective, context.storages);
  bool source_ordered = false;
  if (use_source_layout && byte_mapping.disk_source_ordered_read) {
    source_ordered = settings.allow_source_ordered_for_mapped && !crosses;
    if (crosses) {
      LOG(INFO) << "materialize_mapped_into_target disabling source-ordered fast path because "
                   "byte-range segments cross target storage boundaries map_segments="
                << effective->segments.size()
                << " target_storages=" << context.storages.storages.size();
    }
  }
  const double boundary_check_sec = seconds_since(step);

  const bool collective_eligible =
      source_kind == kFromDisk && hints.collective_load_group.has_value() &&
      settings.enable_tensor_aware_mapped_executor &&
      settings.executor_preference != Preference::kGenericByteRange &&
      settings.executor_preference != Preference::kTensorAwareLocal && context.collective_kind;
  const uint64_t slice = config_.runtime_context->options().tx_slice_bytes;
  if (slice == 0 || config_.artifact_chunk_bytes == 0) {
    return absl::FailedPreconditionError("tx_slice_bytes or artifact_chunk_bytes is zero");
  }
  const std::chrono::milliseconds pinned_wait(pinned_wait_ms_(hints));

  step = absl::Now();
  std::vector<loader::ByteRange> target_ranges;
  uint64_t at = 0;
  for (const TargetStorageBinding& storage : context.storages.storages) {
    if (storage.length == 0) return invalid("requires non-empty storage length");
    target_ranges.push_back({at, storage.length});
    at += storage.length;
  }
  if (at != context.total_size) return invalid("storage ranges do not span total_size");
  const double target_layout_setup_sec = seconds_since(step);

  std::string skip_reason =
      collective_eligible ? "" : mapped_maps::planner_skip_reason(strategy.diagnostics);
  const bool local_mapped_available =
      settings.enable_tensor_aware_mapped_executor && settings.allow_mixed_execution;
  bool local_mapped_selected = false;
  if (!local_mapped_available) {
    if (context.requires_local_mapped) {
      return precondition(
          "source_bound_strategy_plan requires local mapped typed execution but the tensor-aware "
          "mapped executor is unavailable");
    }
  } else {
    local_mapped_selected = context.requires_local_mapped ||
                            settings.executor_preference == Preference::kTensorAwareLocal;
  }
  const uint64_t allowance = mapped_maps::planned_residual_allowance(strategy.diagnostics);
  const double total_setup_sec = seconds_since(t0);
  LOG(INFO) << "mw_profile materialize_mapped_into_target source_setup artifact_id="
            << hints.artifact_id << " target_device=" << device_id
            << " source_kind=" << static_cast<int>(source_kind)
            << " source_byte_space=" << (source_byte_space ? 1 : 0)
            << " total_size=" << context.total_size
            << " effective_map_bytes=" << effective->total_bytes
            << " effective_data_bytes=" << data->total_bytes
            << " collective_data_bytes=" << collective->total_bytes
            << " generic_data_bytes=" << generic->total_bytes
            << " effective_local_typed_bytes=" << local_typed_bytes
            << " source_bound_plan_uses_local_mapped=" << (context.requires_local_mapped ? 1 : 0)
            << " local_mapped_selected=" << (local_mapped_selected ? 1 : 0)
            << " collective_eligible=" << (collective_eligible ? 1 : 0) << " init_sec=" << init_sec
            << " open_sec=" << open_sec << " plan_source_built=0 map_build_sec=0"
            << " source_layout_map_sec=" << source_layout_map_sec
            << " derive_effective_maps_sec=" << derive_sec
            << " additional_pad_sec=" << additional_pad_sec
            << " source_wrap_sec=" << source_wrap_sec
            << " boundary_check_sec=" << boundary_check_sec
            << " target_layout_setup_sec=" << target_layout_setup_sec
            << " setup_after_open_sec=" << seconds_since(t2)
            << " total_setup_sec=" << total_setup_sec;

  // The lanes. Everything below may write target bytes.
  const uint64_t effective_data_bytes = mapped_maps::segment_bytes(*data);
  TargetMaterializationResult result;
  result.source_kind = source_kind;
  result.total_bytes = context.total_size;
  result.residual_bytes = context.residual_bytes;
  const std::string& label = strategy.executor_plan;

  replica::MappedLoadOptions lane_options;
  lane_options.reserved_bytes = std::min(context.total_size, slice);
  lane_options.streaming_buffer_chunks = config_.runtime_context->options().streaming_buffer_chunks;
  lane_options.disk_source_merge_max_gap_bytes = byte_mapping.disk_source_merge_max_gap_bytes;
  lane_options.disk_source_merge_max_amplification =
      byte_mapping.disk_source_merge_max_amplification;
  lane_options.settings = settings;
  auto local_request = [&](std::shared_ptr<loader::DiskArtifactContext> disk_context,
                           const ByteRangeMap& map) {
    replica::LocalMappedTargetRequest request;
    request.artifact_id = hints.artifact_id;
    request.disk_context = std::move(disk_context);
    request.work = *context.work;
    request.byte_range_map = map;
    request.target.storages = context.storages.storages;
    request.target.total_size = context.total_size;
    request.settings = settings;
    request.device_id = device_id;
    return request;
  };
  auto run_local = [&](const replica::LocalMappedTargetRequest& request) {
    return hooks_ != nullptr && hooks_->local_mapped_executor_hook
               ? hooks_->local_mapped_executor_hook(request, config_.runtime_context->memory_pool(),
                                                    pinned_wait, lane_options)
               : replica::try_local_mapped_target_load(
                     request, config_.runtime_context->memory_pool(), pinned_wait, lane_options);
  };
  // The fills: the plan's fill items, then zeros over the pad bytes no fill writes.
  auto run_local_typed_work = [&](loader::PositionedSink& sink) -> absl::Status {
    if (context.has_fill_work) {
      if (absl::Status s = fill_work::execute_fill_work(context.work->items, sink, source.get(),
                                                        config_.artifact_chunk_bytes);
          !s.ok()) {
        return s;
      }
    }
    if (!extra_pad->segments.empty()) {
      TypedWorkItem zeros;
      zeros.kind = TypedWorkKind::kByteRangeMap;
      zeros.byte_range_map = *extra_pad;
      zeros.covered_bytes = mapped_maps::segment_bytes(*extra_pad);
      return fill_work::execute_fill_work({zeros}, sink, nullptr, config_.artifact_chunk_bytes);
    }
    return absl::OkStatus();
  };
  // Residual copies and fills after a tensor-aware lane, on a sink released without the coverage
  // check (the lane wrote the rest).
  auto run_continuation = [&](const ByteRangeMap& residual, uint64_t residual_sum,
                              absl::string_view residual_step) -> absl::Status {
    if (residual_sum == 0 && local_typed_bytes == 0) return absl::OkStatus();
    LaneSink sink(context.storages, device_id);
    if (residual_sum != 0) {
      if (absl::Status s = fill_work::execute_sparse_generic_map(*source, residual, *sink, slice);
          !s.ok()) {
        return data_loss(residual_step, s);
      }
    }
    if (local_typed_bytes != 0) {
      if (absl::Status s = run_local_typed_work(*sink); !s.ok()) {
        return data_loss("local typed execution failed", s);
      }
    }
    return absl::OkStatus();
  };

  DiskLoader* disk = dynamic_cast<DiskLoader*>(&loader);
  if (collective_eligible) {
    absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> disk_context =
        disk != nullptr ? disk->shared_context()
                        : absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>>(nullptr);
    if (disk == nullptr) {
      skip_reason = "disk_loader_unavailable";
    } else if (!disk_context.ok()) {
      LOG(WARNING) << "materialize_mapped_into_target collective path unavailable: "
                      "shared_context error="
                   << disk_context.status();
      skip_reason = "disk_shared_context_unavailable";
    } else {
      const absl::Time lane_start = absl::Now();
      replica::MappedCollectiveTargetRequest request;
      request.artifact_id = hints.artifact_id;
      request.group_id = hints.collective_load_group->group_id;
      request.world_size = hints.collective_load_group->world_size;
      request.rank = hints.collective_load_group->rank;
      request.disk_context = *disk_context;
      request.work = *context.work;
      request.byte_range_map = *collective;
      request.target.storages = context.storages.storages;
      request.target.total_size = context.total_size;
      request.device_id = device_id;
      replica::CollectiveGroupLoadResult ran =
          hooks_ != nullptr && hooks_->collective_executor_hook
              ? hooks_->collective_executor_hook(request, config_.runtime_context->memory_pool(),
                                                 pinned_wait, lane_options)
              : replica::join_collective_mapped_target_group(
                    request, config_.runtime_context->memory_pool(), pinned_wait, lane_options);
      const double collective_sec = seconds_since(lane_start);
      LOG(INFO) << "mw_profile materialize_mapped_into_target collective_call artifact_id="
                << hints.artifact_id << " target_device=" << device_id
                << " handled=" << (ran.handled ? 1 : 0)
                << " status_ok=" << (ran.status.ok() ? 1 : 0)
                << " unique_source_bytes=" << ran.stats.unique_source_bytes
                << " peer_transfer_bytes=" << ran.stats.peer_transfer_bytes
                << " batch_count=" << ran.stats.batch_count << " skip_reason=" << ran.reason
                << " sec=" << collective_sec;
      if (!ran.handled) {
        const std::string reason =
            ran.reason.empty() ? std::string("collective_executor_unhandled") : ran.reason;
        return absl::FailedPreconditionError(absl::StrCat(
            "collective lane selected by explicit source-bound strategy plan but collective "
            "executor returned handled=false: ",
            reason));
      }
      if (!ran.status.ok()) return data_loss("collective execution failed", ran.status);

      // The collective wrote its map; what remains is the generic data map. Every failure from
      // here on follows written bytes.
      ByteRangeMap residual = *generic;
      uint64_t residual_sum = mapped_maps::segment_bytes(*generic);
      uint64_t local_mapped_bytes = 0;
      double local_mapped_sec = 0;
      if (!generic->segments.empty() && local_mapped_selected) {
        const absl::Time call_start = absl::Now();
        replica::LocalMappedTargetResult local = run_local(local_request(*disk_context, *generic));
        local_mapped_sec = seconds_since(call_start);
        const uint64_t left = mapped_maps::segment_bytes(local.residual_map);
        LOG(INFO) << "mw_profile materialize_mapped_into_target local_mapped_continuation_call "
                     "artifact_id="
                  << hints.artifact_id << " target_device=" << device_id
                  << " handled=" << (local.handled ? 1 : 0)
                  << " status_ok=" << (local.status.ok() ? 1 : 0)
                  << " handled_bytes=" << local.handled_dst_bytes << " residual_bytes=" << left
                  << " skip_reason=" << local.reason << " sec=" << local_mapped_sec;
        if (!local.handled) {
          return absl::DataLossError(absl::StrCat(
              kMappedOp,
              " selected local mapped continuation but admission returned handled=false: ",
              local.reason.empty() ? std::string("unavailable") : local.reason));
        }
        if (!local.status.ok()) {
          return data_loss("local mapped continuation failed", local.status);
        }
        if (absl::Status s = check_accounted("local mapped continuation", local.handled_dst_bytes,
                                             left, residual_sum);
            !s.ok()) {
          return s;
        }
        if (left > allowance) {
          return absl::DataLossError(absl::StrCat(
              kMappedOp,
              " local mapped continuation produced unplanned generic residual bytes: actual=", left,
              " planned=", allowance));
        }
        if (left != 0 && !settings.allow_mixed_execution) {
          return absl::DataLossError(absl::StrCat(
              kMappedOp,
              " local mapped continuation produced generic residual but mixed execution is "
              "disabled"));
        }
        local_mapped_bytes = local.handled_dst_bytes;
        residual = std::move(local.residual_map);
        residual_sum = left;
      }
      const absl::Time continuation_start = absl::Now();
      if (absl::Status s =
              run_continuation(residual, residual_sum, "residual generic execution failed");
          !s.ok()) {
        return s;
      }
      const double continuation_sec =
          residual_sum == 0 && local_typed_bytes == 0 ? 0 : seconds_since(continuation_start);
      const uint64_t collective_bytes = mapped_maps::segment_bytes(*collective);
      result.committed_bytes =
          mapped_maps::segment_bytes(*generic) + local_typed_bytes + collective_bytes;
      result.fallback_bytes = residual_sum;
      result.actual_collective_committed_bytes = collective_bytes;
      result.actual_local_typed_bytes = local_typed_bytes + local_mapped_bytes;
      result.actual_generic_backend_bytes = residual_sum;
      result.collective_unique_source_bytes = ran.stats.unique_source_bytes;
      result.collective_peer_transfer_bytes = ran.stats.peer_transfer_bytes;
      result.collective_peak_temporary_bytes = ran.stats.peak_temporary_bytes;
      result.collective_batch_count = ran.stats.batch_count;
      result.collective_dedup_saving_bytes = ran.stats.dedup_saving_bytes;
      result.collective_handled = true;
      if (local_mapped_bytes == 0) {
        result.dominant_executor = "OwnerFileCollectiveExecutor";
      } else {
        result.dominant_executor =
            residual_sum != 0
                ? "OwnerFileCollectiveExecutor+TensorMappedLocalExecutor+GenericByteRangeExecutor"
                : "OwnerFileCollectiveExecutor+TensorMappedLocalExecutor";
      }
      const std::string base = label.empty() ? std::string("collective_first_mixed") : label;
      result.execution_plan_kind =
          local_mapped_bytes != 0 ? absl::StrCat(base, ";local_mapped_tensor_aware") : base;
      LOG(INFO) << "materialize_mapped_into_target execution_commit source_kind="
                << static_cast<int>(result.source_kind)
                << " committed_bytes=" << result.committed_bytes
                << " actual_collective_committed_bytes=" << collective_bytes
                << " actual_local_typed_bytes=" << result.actual_local_typed_bytes
                << " actual_generic_backend_bytes=" << residual_sum
                << " fallback_bytes=" << residual_sum << " collective_handled=1"
                << " dominant_executor=" << result.dominant_executor;
      LOG(INFO) << "mw_profile materialize_mapped_into_target collective_path timings artifact_id="
                << hints.artifact_id << " target_device=" << device_id
                << " setup_sec=" << total_setup_sec << " collective_sec=" << collective_sec
                << " local_mapped_sec=" << local_mapped_sec
                << " continuation_sec=" << continuation_sec << " total_sec=" << seconds_since(t0)
                << " committed_bytes=" << result.committed_bytes
                << " collective_bytes=" << collective_bytes
                << " local_mapped_bytes=" << local_mapped_bytes
                << " generic_backend_bytes=" << residual_sum
                << " effective_local_typed_bytes=" << local_typed_bytes;
      return result;
    }
  }

  if (hints.collective_requested || strategy.collective_only) {
    std::string message =
        "collective requested but the selected source could not be handled without generic "
        "fallback";
    if (!skip_reason.empty()) absl::StrAppend(&message, ": ", skip_reason);
    return absl::FailedPreconditionError(message);
  }

  if (source_kind == kFromDisk && local_mapped_selected && !context.collective_kind &&
      data->total_bytes != 0) {
    if (disk == nullptr) {
      return precondition("selected local mapped execution but disk loader is unavailable");
    }
    absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> disk_context =
        disk->shared_context();
    if (!disk_context.ok()) {
      return precondition(
          absl::StrCat("selected local mapped execution but disk shared context is unavailable: ",
                       disk_context.status().message()));
    }
    const absl::Time call_start = absl::Now();
    replica::LocalMappedTargetResult local = run_local(local_request(*disk_context, *data));
    const double local_mapped_sec = seconds_since(call_start);
    const uint64_t left = mapped_maps::segment_bytes(local.residual_map);
    LOG(INFO) << "mw_profile materialize_mapped_into_target local_mapped_call artifact_id="
              << hints.artifact_id << " target_device=" << device_id
              << " handled=" << (local.handled ? 1 : 0)
              << " status_ok=" << (local.status.ok() ? 1 : 0)
              << " status_code=" << static_cast<int>(local.status.code())
              << " status_message=" << local.status.message()
              << " handled_bytes=" << local.handled_dst_bytes << " residual_bytes=" << left
              << " skip_reason=" << local.reason << " sec=" << local_mapped_sec;
    if (!local.handled) {
      return precondition(
          absl::StrCat("selected local mapped execution but admission returned handled=false: ",
                       local.reason.empty() ? std::string("unavailable") : local.reason));
    }
    // A handled load may have written part of the target before it failed.
    if (!local.status.ok()) return data_loss("local mapped execution failed", local.status);
    if (absl::Status s = check_accounted("local mapped execution", local.handled_dst_bytes, left,
                                         effective_data_bytes);
        !s.ok()) {
      return s;
    }
    // The residual checks come after the load wrote: their refusal is DataLoss once it wrote.
    auto after_write = [&](std::string message) {
      return local.handled_dst_bytes != 0 ? absl::DataLossError(message)
                                          : absl::FailedPreconditionError(message);
    };
    if (left > allowance) {
      return after_write(absl::StrCat(
          kMappedOp, " local mapped execution produced unplanned generic residual bytes: actual=",
          left, " planned=", allowance));
    }
    if (left != 0 && !settings.allow_mixed_execution) {
      return after_write(
          absl::StrCat(kMappedOp,
                       " local mapped execution produced generic residual but mixed execution is "
                       "disabled"));
    }
    const absl::Time continuation_start = absl::Now();
    if (absl::Status s = run_continuation(local.residual_map, left,
                                          "local mapped residual generic execution failed");
        !s.ok()) {
      return s;
    }
    const double continuation_sec =
        left == 0 && local_typed_bytes == 0 ? 0 : seconds_since(continuation_start);
    result.source_kind = kFromDisk;
    result.committed_bytes = local_typed_bytes + local.handled_dst_bytes + left;
    result.fallback_bytes = left;
    result.actual_local_typed_bytes = local_typed_bytes + local.handled_dst_bytes;
    result.actual_generic_backend_bytes = left;
    result.collective_unique_source_bytes = local.stats.unique_source_bytes;
    result.collective_peer_transfer_bytes = local.stats.peer_transfer_bytes;
    result.collective_peak_temporary_bytes = local.stats.peak_temporary_bytes;
    result.collective_batch_count = local.stats.batch_count;
    result.collective_dedup_saving_bytes = local.stats.dedup_saving_bytes;
    result.collective_skip_reason = skip_reason;
    result.dominant_executor = left != 0 ? "TensorMappedLocalExecutor+GenericByteRangeExecutor"
                                         : "TensorMappedLocalExecutor";
    result.execution_plan_kind = label.empty() ? std::string("local_mapped_tensor_aware")
                                               : absl::StrCat(label, ";local_mapped_tensor_aware");
    LOG(INFO) << "materialize_mapped_into_target execution_commit source_kind="
              << static_cast<int>(result.source_kind)
              << " committed_bytes=" << result.committed_bytes
              << " actual_local_typed_bytes=" << result.actual_local_typed_bytes
              << " collective_handled=0 collective_skip_reason=" << skip_reason
              << " dominant_executor=" << result.dominant_executor;
    LOG(INFO) << "mw_profile materialize_mapped_into_target local_path timings artifact_id="
              << hints.artifact_id << " target_device=" << device_id
              << " setup_sec=" << total_setup_sec << " local_mapped_sec=" << local_mapped_sec
              << " continuation_sec=" << continuation_sec << " total_sec=" << seconds_since(t0)
              << " committed_bytes=" << result.committed_bytes
              << " local_mapped_bytes=" << local.handled_dst_bytes
              << " generic_backend_bytes=" << left
              << " effective_local_typed_bytes=" << local_typed_bytes;
    return result;
  }

  // The generic lane: the whole effective map, then the fills, then the coverage check.
  LaneSink sink(context.storages, device_id);
  int32_t concurrency = std::max<int32_t>(config_.io_threads, 1);
  if (hints.load_streams != 0 && hints.load_streams < static_cast<uint32_t>(concurrency)) {
    concurrency = static_cast<int32_t>(hints.load_streams);
  }
  auto failure_line = [&](const char* what, const absl::Status& status) {
    LOG(ERROR) << "materialize_mapped_into_target " << what
               << " source_kind=" << static_cast<int>(source_kind)
               << " source_byte_space=" << (source_byte_space ? 1 : 0)
               << " map_total_bytes=" << effective->total_bytes
               << " map_segments=" << effective->segments.size()
               << " target_storages=" << context.storages.storages.size() << " status=" << status;
  };
  bool direct_write_supported = false;
  double map_build_sec = 0;
  if (effective->total_bytes != 0 && !effective->segments.empty()) {
    if (source_ordered) {
      const loader::SourceWindowScheduler::Options window =
          loader::SourceWindowScheduler::make_options(
              byte_mapping, std::min({hints.chunk_bytes, slice, kWindowCapBytes}), kMappedOp);
      absl::Status ran = loader::SourceWindowScheduler::run(
          window, *effective, sources.data(), sources.size(), *sink,
          config_.runtime_context->memory_pool(), pinned_wait, /*use_pinned_staging=*/true);
      if (!ran.ok()) {
        failure_line("source-ordered execution failed", ran);
        return data_loss("source-ordered execution failed", ran);
      }
    } else {
      const absl::Time build_start = absl::Now();
      absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> program =
          loader::ByteRangeProgram::get_or_compile(
              loader::ByteRangeProgramKey(byte_mapping, kMappedOp), *effective);
      if (!program.ok()) return program.status();
      loader::ByteRangeMappedSource::Options source_options;
      source_options.path = kMappedOp;
      source_options.enable_direct_write = byte_mapping.enable_direct_write_at;
      absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> mapped =
          loader::ByteRangeMappedSource::Create(*effective, *std::move(program), sources,
                                                std::move(source_options));
      if (!mapped.ok()) return mapped.status();
      if (*mapped == nullptr)
        return absl::InternalError(absl::StrCat(kMappedOp, " failed to build mapped source"));
      direct_write_supported = (*mapped)->supports_direct_write();
      map_build_sec = seconds_since(build_start);
      const uint64_t chunks = std::min<uint64_t>(
          std::max<uint64_t>(1, config_.runtime_context->options().streaming_buffer_chunks),
          effective->total_bytes / slice + (effective->total_bytes % slice != 0 ? 1 : 0));
      auto buffer = std::make_shared<common::memory::StreamingPinnedBuffer>(
          chunks, slice, config_.runtime_context->memory_pool());
      if (absl::Status ready = buffer->initialize(
              pinned_wait, streaming_request_context(hints, device_id, chunks, slice));
          !ready.ok()) {
        return ready;
      }
      loader::StreamingBufferAdapter adapter(buffer);
      // The producers block on reads and free chunks: on the CPU executor they could take every
      // thread the copies' completions need to hand the chunks back, and the pump would wait
      // forever.
      common::Executor::KeepAlive executor =
          config_.runtime_context->async_runtime()->blocking_executor();
      loader::PumpStats stats;
      absl::Status pumped = loader::pump_ranges(
          **mapped, *sink, adapter, target_ranges.data(), target_ranges.size(), concurrency,
          executor, &stats, settings.direct_write_batch_bytes, settings.direct_write_batch_ops);
      if (!pumped.ok()) {
        failure_line("pump failed", pumped);
        return data_loss("pump failed", pumped);
      }
    }
  }
  if (local_typed_bytes != 0) {
    if (absl::Status s = run_local_typed_work(*sink); !s.ok()) {
      return data_loss("local typed execution failed", s);
    }
  }
  const absl::Time close_start = absl::Now();
  const double exec_sec = absl::ToDoubleSeconds(close_start - t2);
  if (absl::Status s = sink.close(); !s.ok()) {
    failure_line("sink close failed", s);
    return data_loss("sink close failed", s);
  }
  const double close_sec = seconds_since(close_start);
  LOG(INFO) << "materialize_mapped_into_target source execution source_kind="
            << static_cast<int>(source_kind) << " source_byte_space=" << (source_byte_space ? 1 : 0)
            << " source_ordered=" << (source_ordered ? 1 : 0)
            << " use_source_layout=" << (use_source_layout ? 1 : 0)
            << " direct_write_supported=" << (direct_write_supported ? 1 : 0)
            << " map_total_bytes=" << effective->total_bytes
            << " map_segments=" << effective->segments.size()
            << " target_storages=" << context.storages.storages.size()
            << " concurrency=" << concurrency << " init_sec=" << init_sec
            << " open_sec=" << open_sec << " map_build_sec=" << map_build_sec
            << " exec_sec=" << exec_sec << " close_sec=" << close_sec
            << " total_sec=" << seconds_since(t0);
  result.committed_bytes = effective_data_bytes + local_typed_bytes;
  result.fallback_bytes = effective_data_bytes;
  result.actual_local_typed_bytes = local_typed_bytes;
  result.actual_generic_backend_bytes = effective_data_bytes;
  result.collective_skip_reason = skip_reason;
  result.direct_write_supported = !source_ordered && direct_write_supported;
  result.source_ordered = source_ordered;
  result.dominant_executor =
      source_ordered ? "SourceOrderedMappedTargetExecutor" : "MappedTargetStreamingExecutor";
  result.execution_plan_kind = !label.empty() ? label
                                              : (source_ordered ? "source_ordered_mapped_target"
                                                                : "mapped_target_streaming");
  LOG(INFO) << "materialize_mapped_into_target execution_commit source_kind="
            << static_cast<int>(result.source_kind) << " committed_bytes=" << result.committed_bytes
            << " fallback_bytes=" << result.fallback_bytes
            << " actual_local_typed_bytes=" << result.actual_local_typed_bytes
            << " actual_generic_backend_bytes=" << result.actual_generic_backend_bytes
            << " collective_handled=0 collective_skip_reason=" << skip_reason
            << " direct_write_supported=" << (result.direct_write_supported ? 1 : 0)
            << " source_ordered=" << (source_ordered ? 1 : 0)
            << " dominant_executor=" << result.dominant_executor;
  return result;
}

}  // namespace marrowgate::store::runtime::ingestion

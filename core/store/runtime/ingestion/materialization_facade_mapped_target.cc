/*
 * Plans and runs one mapped write into GPU memory, spreading the bytes over collective,
 * tensor-aware local, generic and fill work. The entry method merges plan and hints into a
 * MappedExecutionContext, handles plans made of fills alone by itself, and otherwise hands a
 * callback to the source selection. That callback creates a MappedTargetCall, which keeps the
 * state for one source: its setup methods fill in the maps and flags in a fixed order, each
 * relying on earlier ones, and the lane methods then read them and complete a shared result.
 * LaneSink ties the GPU copies to a scope, so a lane that returns early still waits for them.
 */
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
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/source_window_scheduler.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/facade/fill_work.h"
#include "core/store/runtime/ingestion/facade/mapped_maps.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/target_source_loaders.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

// Writes of a resolved mapped plan into GPU storages the caller owns. Order of a call: every check
// (the plan, the hints against it, the strategy plan, the storages, the typed work map, the
// index), then one source (local canonical replica, disk, a granted peer), then the plan's maps
// made to address that source and split into lanes, then the lanes in their fixed order, each
// ending in the fills and a commit record. No byte moves before the last check. What was written
// before a failure stays (nothing is rolled back); a failed copy is DataLoss, a tensor-aware
// executor's failure keeps its own code, and the call waits for every copy it submitted before
// it returns.
namespace marrowgate::store::runtime::ingestion {

using loader::ByteRangeMap;
using materialization::SourceBoundExecutionKind;
using materialization::SourceBoundStrategyPlan;
using materialization::view::CompactViewPlan;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;

// What the checks settled, independent of the source that is chosen later. It borrows from the
// caller's plan and target device through pointers and a string view, so it must not outlive the
// call that fills it in. The lanes see it as const.
struct MaterializationFacade::MappedExecutionContext {
  loading::MaterializeHints hints;  // edited: artifact id and variant from the plan
  // Copied from the variant after the plan's identity has been adopted, so it is the plan's view
  // if the plan has a variant.
  std::optional<CompactViewPlan> view_plan;
  // A view into the resolved plan's text, not a copy.
  std::string_view canonical_index_json;
  uint64_t index_generation = 0;
  uint64_t canonical_size = 0;
  const SourceBoundStrategyPlan* strategy = nullptr;
  const TypedRepresentationWork* work = nullptr;
  ByteRangeMap typed_map;  // the fills' destination bytes
  // The sum of covered_bytes over the fill items only; data items do not count.
  uint64_t fill_bytes = 0;
  // Only reported in the result. The choice of lanes and the residual allowance do not read it.
  uint64_t residual_bytes = 0;
  // A copy of the plan's storages with total_size resolved, since the plan may leave that at 0.
  TargetStorageSet storages;
  uint64_t total_size = 0;
  bool collective_kind = false;
  bool has_fill_work = false;
  // Set by the strategy's kind or by its separate flag; either one is enough to tie the write to
  // the disk and the tensor-aware lane.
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
// For failures after which target bytes may already have changed. The message of the cause is kept
// and its code is replaced by DataLoss.
absl::Status data_loss(absl::string_view step, const absl::Status& failure) {
  return absl::DataLossError(absl::StrCat(kMappedOp, " ", step, ": ", failure.message()));
}

// Profile times come from the steady clock: a wall-clock step during a write would skew or
// negate its durations.
using SteadyTime = std::chrono::steady_clock::time_point;
SteadyTime steady_now() { return std::chrono::steady_clock::now(); }
double seconds_between(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}
double seconds_since(SteadyTime start) { return seconds_between(start, steady_now()); }

// Whatever is not a fill counts as data, so a new kind of work needs a source map unless fill_work
// recognises it as a fill.
bool is_data_lane(TypedWorkKind kind) { return !fill_work::is_fill(kind); }

// Two buckets render as {a=2,b=1}, and an empty set as {}.
std::string render_buckets(const materialization::RejectReasonBuckets& buckets) {
  std::vector<std::string> parts;
  for (const auto& [reason, count] : buckets) parts.push_back(absl::StrCat(reason, "=", count));
  return absl::StrCat("{", absl::StrJoin(parts, ","), "}");
}

// The target sink of every lane. Its copies are waited for on every return (close waits first),
// also where a lane releases it without the coverage check, whose result is then dropped: a call
// that returned with copies still in flight would have them write storages the caller may
// already have freed or handed on, and report bytes that have not landed.
class LaneSink {
 public:
  LaneSink(const TargetStorageSet& storages, int32_t device_id)
      : sink_(std::make_unique<loader::TargetLayoutGpuSink>(
            target_sink_config(gpu_storage_spans(storages.storages), device_id))) {}
  // Deleting the copies also leaves the class without moves, so exactly one object is responsible
  // for closing the sink.
  LaneSink(const LaneSink&) = delete;
  LaneSink& operator=(const LaneSink&) = delete;
  // Covers the early returns and the lanes that write only part of the target. The status is
  // dropped on purpose here; the wait for the copies is what counts.
  ~LaneSink() {
    if (!closed_) (void)sink_->close();
  }
  loader::TargetLayoutGpuSink& operator*() { return *sink_; }
  absl::Status close() {
    // Set before closing, so a close that fails is not tried a second time by the destructor.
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
  // Detects a sum that would wrap, because a wrapped sum could equal lane_bytes by chance. Without
  // a wrap, 70 handled and 30 residual account for a lane of 100, while 70 and 20 leave 10 bytes
  // open and become DataLoss.
  const bool wraps = residual > std::numeric_limits<uint64_t>::max() - handled;
  if (!wraps && handled + residual == lane_bytes) return absl::OkStatus();
  return absl::DataLossError(
      absl::StrCat(kMappedOp, " ", lane, " left lane bytes unaccounted: handled_bytes=", handled,
                   " residual_bytes=", residual, " lane_bytes=", lane_bytes));
}

// The refusals of a tensor-aware load's outcome, in order: admission refused, a failed load (its
// own code), lane bytes unaccounted for, a residual the planner did not allow and one mixed
// execution may not finish.
absl::Status check_local_mapped_outcome(absl::string_view lane,
                                        const replica::LocalMappedTargetResult& local,
                                        uint64_t left, uint64_t lane_bytes, uint64_t allowance,
                                        bool allow_mixed_execution) {
  // Looked at before the status, as a load that was not admitted is a refusal and not a failed
  // write.
  if (!local.handled) {
    return precondition(
        absl::StrCat("selected ", lane, " but admission returned handled=false: ",
                     local.reason.empty() ? std::string("unavailable") : local.reason));
  }
  if (!local.status.ok()) {
    return absl::Status(local.status.code(), absl::StrCat(kMappedOp, " ", lane,
                                                          " failed: ", local.status.message()));
  }
  // The byte count is settled before the allowance is applied, so the residual compared below is
  // known to complete the lane.
  MG_RETURN_IF_ERROR(check_accounted(lane, local.handled_dst_bytes, left, lane_bytes));
  // The allowance is inclusive: with 4096 planned, 4096 residual bytes pass and 4097 are refused.
  if (left > allowance) {
    return precondition(absl::StrCat(lane, " produced unplanned generic residual bytes: actual=",
                                     left, " planned=", allowance));
  }
  // Without a residual no second executor is needed, so a load that wrote everything passes even
  // when mixed execution is off.
  if (left != 0 && !allow_mixed_execution) {
    return precondition(
        absl::StrCat(lane, " produced generic residual but mixed execution is disabled"));
  }
  return absl::OkStatus();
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
  // The entry method dereferences the work plan without another test, so this check has to run
  // first.
  if (!plan.representation_work_plan.has_value()) {
    return invalid("requires resolved_plan.representation_work_plan");
  }
  return absl::OkStatus();
}

// Takes the plan's artifact id and variant into the hints, which may name them only as the plan
// does.
absl::Status adopt_plan_identity(const ResolvedMappedExecutionPlan& plan,
                                 loading::MaterializeHints& hints) {
  // An empty id is filled in from the plan, a different one is refused, so later steps can take
  // the id from the hints alone.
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
      // A missing view id and an empty one count as equal, so a hint without a view matches a plan
      // whose view id is "".
      if (hints.variant->view_id.value_or("") != plan.variant->view_id.value_or("")) {
        return invalid("hints.variant view_id does not match resolved_plan");
      }
    }
    // Replaces the whole variant and not just the compared fields, so a cached plan the caller put
    // in the hints gives way to the plan's own.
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
  // Comes first because a rejected strategy need not carry any of the maps asked for below; the
  // planner's reasons go into the message.
  if (strategy.kind == SourceBoundExecutionKind::kReject) {
    return precondition(
        absl::StrCat("source_bound_strategy_plan rejected request before execution setup "
                     "(planner_reject_reason_buckets=",
                     render_buckets(strategy.diagnostics.planner_reject_reason_buckets), ")"));
  }
  const bool any_data_lane =
      std::any_of(work.items.begin(), work.items.end(),
                  [](const TypedWorkItem& i) { return is_data_lane(i.kind); });
  // A strategy of local typed work alone may leave the map out if no item is data. Every other
  // kind must bring it, even when its items are all fills.
  const bool needs_fallback_map =
      strategy.kind == SourceBoundExecutionKind::kLocalTypedOnly ? any_data_lane : true;
  if (needs_fallback_map && strategy.executor_fallback_map.segments.empty()) {
    return precondition(
        "explicit source_bound_strategy_plan is missing executor fallback map for source-bound "
        "data lanes");
  }
  // The remaining requirements concern the collective lane alone: its map, the group to load with
  // and a disk source to read from.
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
  // Zero stands for the sum of the storages. Storages of 100 and 50 bytes give 150 for a plan
  // total of 0 or 150, while 149 is refused, and so is a target with no bytes at all.
  if (total == 0) {
    total = sum;
    if (total == 0) return invalid("requires total_size > 0");
  } else if (total != sum) {
    return invalid("total_size does not match storage lengths");
  }
  // The map may be shorter than the target, as fills can write the rest, but not longer: against
  // 150 bytes, 120 and 150 pass and 151 does not.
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
  // The null source is allowed because the caller comes here only when no work item takes a scalar
  // from a source.
  if (absl::Status s = fill_work::execute_fill_work(work.items, *sink, nullptr, chunk_bytes);
      !s.ok()) {
    return data_loss("fill execution failed", s);
  }
  // Closing with the check makes sense only when typed work spans the target. For a target of 100
  // bytes with 60 typed, the sink is left to its destructor, which waits for the copies and drops
  // the coverage result.
  if (work.typed_bytes >= storages.total_size) {
    if (absl::Status s = sink.close(); !s.ok()) return data_loss("fill sink close failed", s);
  }
  TargetMaterializationResult result;
  result.source_kind = 0;
  result.total_bytes = storages.total_size;
  // Counts what the fills wrote, which may be less than total_bytes when the plan leaves part of
  // the target alone.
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
  // The choice keeps pointers to the hints, the device and the disk source, so all three must live
  // until the source has been chosen and written from.
  choice.hints = &hints;
  choice.target_device = &target_device;
  choice.disk_source = &disk_source;
  // Disk-bound and collective plans never try a local replica. Otherwise the presence of a source
  // index rules it out, unless the setting asks for local sources anyway.
  choice.try_local =
      !requires_local_mapped && !collective_kind &&
      (!hints.source_index_json.has_value() || settings.prefer_local_canonical_for_mapped);
  choice.canonical_size = canonical_size;
  // Captures by reference, so it must not be run after the hints or the settings are gone.
  choice.on_local_selected = [&hints, &settings] {
    LOG(INFO) << "materialize_mapped_into_target selecting local canonical source artifact_id="
              << hints.artifact_id
              << " source_index_json_present=" << (hints.source_index_json.has_value() ? 1 : 0)
              << " local_override=" << (settings.prefer_local_canonical_for_mapped ? 1 : 0);
  };
  // When a plan is both, the requirement for the local mapped lane decides the message; the
  // collective text is used only without it.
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
  // An engaged but empty view id is treated as no view and is not passed on.
  if (hints.variant.has_value() && hints.variant->view_id.has_value() &&
      !hints.variant->view_id->empty()) {
    choice.view_id = hints.variant->view_id;
  }
  return choice;
}

}  // namespace

// Entry point for a resolved plan. It runs every check that needs no open source, records the
// outcome in the context, and then either writes a plan of fills by itself or lets the source
// selection call back with an open loader. The caller's hints are left unchanged.
absl::StatusOr<TargetMaterializationResult> MaterializationFacade::materialize_mapped_into_target(
    const DeviceKey& target_device, const ResolvedMappedExecutionPlan& plan,
    const loading::MaterializeHints& hints_in, std::optional<loading::DiskSource> disk_source) {
  MG_RETURN_IF_ERROR(check_resolved_plan(plan));
  MappedExecutionContext context;
  loading::MaterializeHints& hints = context.hints;
  // Works on a copy inside the context, as adopting the plan's identity edits it. The lanes read
  // this same object later.
  hints = hints_in;
  MG_RETURN_IF_ERROR(adopt_plan_identity(plan, hints));
  // Tested before the references below are taken, since both the strategy and the work plan are
  // dereferenced from then on.
  if (!plan.source_bound_strategy_plan.has_value()) {
    return precondition("requires explicit source_bound_strategy_plan");
  }
  const SourceBoundStrategyPlan& strategy = *plan.source_bound_strategy_plan;
  const TypedRepresentationWork& work = *plan.representation_work_plan;
  // Passes only whether there is a disk source; the source itself is opened later by the
  // selection.
  MG_RETURN_IF_ERROR(check_strategy_lanes(strategy, work, hints, disk_source.has_value()));
  context.collective_kind = is_collective_kind(strategy.kind);
  for (const TypedWorkItem& item : work.items) {
    if (!fill_work::is_fill(item.kind)) continue;
    context.has_fill_work = true;
    // The total later enters the committed bytes, so data items are skipped above to avoid
    // counting them twice.
    context.fill_bytes += item.covered_bytes;
  }
  context.residual_bytes = mapped_maps::segment_bytes(work.residual_fallback_map);
  context.requires_local_mapped = strategy.kind == SourceBoundExecutionKind::kLocalMappedTyped ||
                                  strategy.requires_local_mapped_typed;

  // The lanes here write through a GPU sink alone, so a host target cannot be served.
  if (target_device.kind != DeviceKey::Kind::kGpu) return invalid("requires GPU target device");
  MG_ASSIGN_OR_RETURN(const uint64_t total, mapped_target_size(plan, strategy));
  // Needs the resolved size, not the plan's own total_size, which may be 0.
  MG_ASSIGN_OR_RETURN(ByteRangeMap typed_map,
                      fill_work::build_local_typed_work_map(work.items, total));
  MG_ASSIGN_OR_RETURN(const uint64_t canonical_size,
                      canonical_index_total_size(plan.canonical_index_json));
  // Runs after the identity was adopted, so it judges the plan's view where the plan has a
  // variant. A cached view that needs no server transform is let through and used to address the
  // source.
  if (hints.variant.has_value() && hints.variant->cached_plan.has_value() &&
      needs_server_transform(*hints.variant->cached_plan)) {
    return invalid("does not support view transforms");
  }

  context.storages.storages = plan.storages;
  context.storages.total_size = total;
  context.total_size = total;
  context.typed_map = std::move(typed_map);
  // This and the work pointer refer into the caller's plan, which is held by reference for the
  // whole call.
  context.strategy = &strategy;
  context.work = &work;
  context.target_device = &target_device;
  context.canonical_index_json = plan.canonical_index_json;
  context.index_generation = plan.index_generation;
  context.canonical_size = canonical_size;
  if (hints.variant.has_value()) context.view_plan = hints.variant->cached_plan;

  // A scalar taken from the source has to be read, so a plan with one such item needs a source
  // even if nothing else does.
  const bool any_scalar = std::any_of(
      work.items.begin(), work.items.end(),
      [](const TypedWorkItem& i) { return i.kind == TypedWorkKind::kScalarFromSource; });
  // All three conditions are needed: no mapped data, at least one fill, and no fill that reads.
  // Such a plan never opens a source.
  if (strategy.executor_fallback_map.segments.empty() && context.has_fill_work && !any_scalar) {
    return write_fills_only(work, context.storages, target_device.device_id, context.fill_bytes,
                            context.residual_bytes, config_.load.artifact_chunk_bytes);
  }
  return write_from_chosen_source_(
      mapped_source_choice(hints, target_device, disk_source, canonical_size,
                           context.requires_local_mapped, context.collective_kind,
                           config_.options->materialization_strategy),
      [&](IArtifactLoader& loader, uint8_t source_kind, bool source_byte_space) {
        return execute_mapped_target_(context, loader, source_kind, source_byte_space);
      });
}

// One run of execute_mapped_target_ over one source. Setup (open_source .. choose_lanes) writes
// no byte; every lane after it may, and waits for the copies it submitted on every return.
struct MaterializationFacade::MappedTargetCall {
  // How long each step of the setup took, for its profile line.
  struct SetupTimes {
    // Start of the setup and total times in the profile lines.
    SteadyTime start;   // before the loader was initialised
    // The generic lane measures its execution time from here, so that figure also includes the
    // setup steps after the open.
    SteadyTime opened;  // once the source was open
    double init_sec = 0;
    double open_sec = 0;
    double source_layout_map_sec = 0;
    double derive_sec = 0;
    double additional_pad_sec = 0;
    double source_wrap_sec = 0;
    double boundary_check_sec = 0;
    double target_layout_setup_sec = 0;
    double total_setup_sec = 0;
  };

  // Binds references and evaluates nothing but the strategy and device pointers, so both must be
  // set in the context before this object is made.
  MappedTargetCall(MaterializationFacade& facade, const MappedExecutionContext& context,
                   uint8_t source_kind, bool source_byte_space)
      : facade(facade),
        context(context),
        hints(context.hints),
        strategy(*context.strategy),
        settings(facade.config_.options->materialization_strategy),
        byte_mapping(facade.config_.options->byte_mapping),
        source_kind(source_kind),
        source_byte_space(source_byte_space),
        device_id(context.target_device->device_id) {}

  // The setup steps, listed in the order they must run. The source count check needs the derived
  // maps, the source-order decision needs use_source_layout and the effective map, and
  // choose_lanes needs the collective_eligible flag that check_slices sets.
  absl::Status open_source(IArtifactLoader& loader);
  absl::Status derive_maps();
  absl::Status check_source_count();
  void decide_source_ordered();
  absl::Status check_slices();
  absl::Status lay_out_target();
  absl::Status choose_lanes();
  void log_setup() const;

  // The collective lane; nullopt when it did not run (`skip_reason` says why) and the write goes
  // on with the other lanes.
  std::optional<absl::StatusOr<TargetMaterializationResult>> run_collective_lane(DiskLoader* disk);
  // Called only after the group load succeeded, so it can count the collective map's bytes as
  // written.
  absl::StatusOr<TargetMaterializationResult> finish_collective_lane(
      const replica::CollectiveGroupLoadResult& ran, double collective_sec,
      const std::shared_ptr<loader::DiskArtifactContext>& disk_context);
  // What is left of the generic map after the collective lane, and what the tensor-aware load of
  // it wrote, in how long; without that load the whole generic map is left.
  struct LocalContinuation {
    // Bytes still to be copied by the generic executor, with residual_sum as their count.
    ByteRangeMap residual;
    uint64_t residual_sum = 0;
    // Destination bytes the tensor-aware load reported as written; 0 also means that load did not
    // run, and the executor label depends on it.
    uint64_t local_mapped_bytes = 0;
    double local_mapped_sec = 0;
  };
  // The tensor-aware load of what the collective lane left (the generic map).
  absl::StatusOr<LocalContinuation> continue_collective_locally(
      const std::shared_ptr<loader::DiskArtifactContext>& disk_context);
  absl::StatusOr<TargetMaterializationResult> run_local_mapped_lane(DiskLoader* disk);
  absl::StatusOr<TargetMaterializationResult> run_generic_lane();
  // The generic lane's copy of the effective map, source-ordered or pumped.
  absl::Status write_effective_map(LaneSink& sink, int32_t concurrency,
                                   bool& direct_write_supported, double& map_build_sec);

  // The map decides what the load covers: the whole data map in the local lane, the generic map
  // after a collective.
  replica::LocalMappedTargetRequest local_mapped_request(
      std::shared_ptr<loader::DiskArtifactContext> disk_context, const ByteRangeMap& map) const;
  replica::LocalMappedTargetResult run_local_mapped(
      const replica::LocalMappedTargetRequest& request) const;
  // The fills: the plan's fill items, then zeros over the pad bytes no fill writes.
  absl::Status write_local_typed_work(loader::PositionedSink& sink) const;
  // Residual copies and fills after a tensor-aware lane, on a sink released without the coverage
  // check (the lane wrote the rest).
  absl::Status write_residual_and_fills(const ByteRangeMap& residual, uint64_t residual_sum,
                                        absl::string_view residual_step) const;
  void log_generic_failure(const char* what, const absl::Status& status) const;

  MaterializationFacade& facade;
  // Shared and read-only; whatever depends on the chosen source is kept in the fields below
  // instead.
  const MappedExecutionContext& context;
  const loading::MaterializeHints& hints;
  const SourceBoundStrategyPlan& strategy;
  const MaterializationStrategySettings& settings;
  const StoreEngineOptions::ByteMappingConfig& byte_mapping;
  const uint8_t source_kind;
  const bool source_byte_space;
  const int32_t device_id;

  SetupTimes times;
  // Shared by the mapped source, the residual copies and the scalar fills, so it stays open for
  // the whole call.
  std::shared_ptr<loader::SeekableSource> source;
  std::vector<std::shared_ptr<loader::SeekableSource>> sources;  // `source` alone

  // The maps, addressing the opened source.
  bool use_source_layout = false;  // disk bytes laid out by the source index
  // How the maps relate, with numbers: take 80 source bytes and 20 pad bytes here, of which the
  // fills write 10. Then `data` has 80 bytes and extra_pad 10, and local_typed_bytes is 10 + 10 =
  // 20. If the collective lane takes 50 of the data bytes, `generic` keeps 30.
  ByteRangeMap effective;          // the fallback map merged with the typed map
  ByteRangeMap data;               // its source segments
  ByteRangeMap collective;         // the collective lane's source segments
  ByteRangeMap generic;            // the data bytes the collective lane does not write
  ByteRangeMap extra_pad;          // pad bytes no fill writes
  uint64_t local_typed_bytes = 0;  // extra pad and fill bytes

  // The lane choice.
  bool source_ordered = false;
  // Permits an attempt at the collective lane; that lane can still be skipped when there is no
  // disk context.
  bool collective_eligible = false;
  bool local_mapped_selected = false;
  std::string skip_reason;  // why the collective lane did not run
  uint64_t allowance = 0;   // residual bytes the planner allowed a tensor-aware lane
  uint64_t slice = 0;
  std::chrono::milliseconds pinned_wait{0};
  // Offsets in the target's byte space, in storage order; the generic pump works through these.
  std::vector<loader::ByteRange> target_ranges;  // one per storage
  replica::MappedLoadOptions lane_options;
  // Filled in stages: the common fields before the lanes start, the rest by the one lane that
  // completes the write.
  TargetMaterializationResult result;
};

absl::StatusOr<TargetMaterializationResult> MaterializationFacade::execute_mapped_target_(
    const MappedExecutionContext& context, IArtifactLoader& loader, uint8_t source_kind,
    bool source_byte_space) {
  // A fresh object for each source, so no map or flag derived for one source can leak into a write
  // from another.
  MappedTargetCall call(*this, context, source_kind, source_byte_space);
  // Setup: nothing here writes a byte.
  MG_RETURN_IF_ERROR(call.open_source(loader));
  // The setup order matters: each call reads what earlier ones stored. All of them come before the
  // lanes, so a refusal here leaves the target as it was.
  MG_RETURN_IF_ERROR(call.derive_maps());
  MG_RETURN_IF_ERROR(call.check_source_count());
  call.decide_source_ordered();
  MG_RETURN_IF_ERROR(call.check_slices());
  MG_RETURN_IF_ERROR(call.lay_out_target());
  MG_RETURN_IF_ERROR(call.choose_lanes());
  call.log_setup();

  // The lanes. Everything below may write target bytes.
  call.result.source_kind = source_kind;
  call.result.total_bytes = context.total_size;
  call.result.residual_bytes = context.residual_bytes;
  // Set only now because it needs the slice size that check_slices has stored.
  call.lane_options = mapped_load_options_(context.total_size, call.slice);
  // Null when the loader is not a disk loader. The lanes that need a disk deal with the null
  // themselves.
  DiskLoader* disk = dynamic_cast<DiskLoader*>(&loader);
  if (call.collective_eligible) {
    std::optional<absl::StatusOr<TargetMaterializationResult>> collective =
        call.run_collective_lane(disk);
    // An empty optional means nothing was run and another lane may take over. Anything else,
    // including an error, ends the call here, so no lane writes over a collective that has
    // started.
    if (collective.has_value()) return *std::move(collective);
  }
  // Reached only when the collective lane did not run. A caller or plan that insists on it gets a
  // refusal, before any target byte is written, rather than a slower route it did not ask for.
  if (context.hints.collective_requested || context.strategy->collective_only) {
    std::string message =
        "collective requested but the selected source could not be handled without generic "
        "fallback";
    if (!call.skip_reason.empty()) absl::StrAppend(&message, ": ", call.skip_reason);
    return absl::FailedPreconditionError(message);
  }
  // The tensor-aware lane needs a disk source and some data to load. A plan of a collective kind
  // does not come here after its lane was skipped; it goes to the generic lane.
  if (source_kind == kFromDisk && call.local_mapped_selected && !context.collective_kind &&
      call.data.total_bytes != 0) {
    return call.run_local_mapped_lane(disk);
  }
  // The generic lane copies the whole effective map, so it is complete by itself and needs no
  // share from the lanes that were skipped.
  return call.run_generic_lane();
}

absl::Status MaterializationFacade::MappedTargetCall::open_source(IArtifactLoader& loader) {
  times.start = steady_now();
  // The loader has to be initialised before it can open its source. Both failures keep their own
  // status, as nothing has been written.
  if (absl::Status s = loader.initialize(); !s.ok()) return s;
  const SteadyTime initialized = steady_now();
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> opened = loader.open_source();
  if (!opened.ok()) return opened.status();
  times.opened = steady_now();
  times.init_sec = seconds_between(times.start, initialized);
  times.open_sec = seconds_between(initialized, times.opened);
  source = std::shared_ptr<loader::SeekableSource>(*std::move(opened));
  // The list form is what the mapped source and the window scheduler take; it always has this
  // single entry.
  sources = {source};
  return absl::OkStatus();
}

// The plan's maps made to address the opened source, and split by lane: the data the source
// supplies, the pad the fills zero, the collective lane's share and the generic rest.
absl::Status MaterializationFacade::MappedTargetCall::derive_maps() {
  // Holds when the source already speaks its own byte space for a named view and no view plan is
  // at hand to translate offsets with.
  const bool identity_addressing = source_byte_space && hints.variant.has_value() &&
                                   hints.variant->view_id.has_value() &&
                                   !context.view_plan.has_value();
  // The source index describes how the bytes lie on disk, so it is used only for a disk source
  // that is not already addressed in source bytes.
  use_source_layout =
      source_kind == kFromDisk && !source_byte_space && hints.source_index_json.has_value();
  // Stays null when no layout is used. The finalize lambda passes it as a raw pointer, so this
  // owner must stay in scope until both maps are done.
  std::shared_ptr<const ByteRangeMap> layout;
  if (use_source_layout) {
    const SteadyTime step = steady_now();
    MG_ASSIGN_OR_RETURN(layout, facade.canonical_byte_range_map(
                                    context.canonical_index_json, hints.source_index_json,
                                    context.index_generation, context.canonical_size,
                                    /*use_source_index=*/true));
    times.source_layout_map_sec = seconds_since(step);
  }

  SteadyTime step = steady_now();
  // Starts as a copy of the fallback map and is replaced by the merge if there are typed bytes.
  // The merged map therefore includes the destinations of the fills.
  ByteRangeMap effective_draft = strategy.executor_fallback_map;
  if (!context.typed_map.segments.empty()) {
    MG_ASSIGN_OR_RETURN(effective_draft, mapped_maps::merge_byte_range_maps(
                                             strategy.executor_fallback_map, context.typed_map));
  }
  // Both the effective and the collective map go through this with the same settings. Their
  // segments would not be comparable otherwise, and the subtraction below depends on that.
  auto finalize = [&](const ByteRangeMap& map) {
    return mapped_maps::finalize_runtime_source_map(map, identity_addressing, context.view_plan,
                                                    source_byte_space, use_source_layout,
                                                    layout.get());
  };
  MG_ASSIGN_OR_RETURN(effective, finalize(effective_draft));
  MG_ASSIGN_OR_RETURN(
      data, mapped_maps::filter_segments_by_kind(effective, loader::ByteRangeSegmentKind::kSource));
  MG_ASSIGN_OR_RETURN(const ByteRangeMap pad, mapped_maps::filter_segments_by_kind(
                                                  effective, loader::ByteRangeSegmentKind::kPad));
  MG_ASSIGN_OR_RETURN(const ByteRangeMap collective_all,
                      finalize(strategy.collective_compatibility_map));
  MG_ASSIGN_OR_RETURN(collective, mapped_maps::filter_segments_by_kind(
                                      collective_all, loader::ByteRangeSegmentKind::kSource));
  // Keeps the collective share from being copied twice: with data [0,100) and a collective map of
  // [0,60), the generic map is [60,100).
  MG_ASSIGN_OR_RETURN(generic, mapped_maps::subtract_collective_data_map(data, collective));
  times.derive_sec = seconds_since(step);

  step = steady_now();
  // Removes by destination the pad bytes a fill will write anyway, so the zeros written later
  // cannot overwrite a fill's value.
  MG_ASSIGN_OR_RETURN(extra_pad, mapped_maps::subtract_destination_map(pad, context.typed_map));
  // The two parts do not overlap, so the sum is the number of bytes the fill step writes: 10 of
  // extra pad and 10 of fills give 20.
  local_typed_bytes = mapped_maps::segment_bytes(extra_pad) + context.fill_bytes;
  times.additional_pad_sec = seconds_since(step);
  return absl::OkStatus();
}

// The maps may name only the one source this write opened.
absl::Status MaterializationFacade::MappedTargetCall::check_source_count() {
  const SteadyTime step = steady_now();
  // Both maps are checked, as either may be the one a lane runs. With the single opened source, a
  // map that needs two is refused here instead of failing in the middle of a copy.
  const uint32_t required = std::max(effective.num_sources, collective.num_sources);
  if (required > sources.size()) {
    return absl::FailedPreconditionError(absl::StrCat(
        kMappedOp, " resolved ", sources.size(), " source(s) but execution maps require ", required,
        "; composite source resolution is not wired for source_kind=", source_kind,
        " source_byte_space=", source_byte_space ? 1 : 0));
  }
  times.source_wrap_sec = seconds_since(step);
  return absl::OkStatus();
}

// A disk read in source order, when allowed and no segment crosses a storage.
void MaterializationFacade::MappedTargetCall::decide_source_ordered() {
  const SteadyTime step = steady_now();
  const bool crosses = segments_cross_storage_boundaries(effective, context.storages);
  // Without a source layout, or with the setting off, source_ordered keeps its default of false
  // and nothing is logged.
  if (use_source_layout && byte_mapping.disk_source_ordered_read) {
    // A crossing segment would need one read spread over two storages, so such a map goes to the
    // pump, whose ranges follow the storages.
    source_ordered = settings.allow_source_ordered_for_mapped && !crosses;
    if (crosses) {
      LOG(INFO) << "materialize_mapped_into_target disabling source-ordered fast path because "
                   "byte-range segments cross target storage boundaries map_segments="
                << effective.segments.size()
                << " target_storages=" << context.storages.storages.size();
    }
  }
  times.boundary_check_sec = seconds_since(step);
}

// Whether the collective lane may run, and the slices and pinned wait every lane moves bytes with.
absl::Status MaterializationFacade::MappedTargetCall::check_slices() {
  // All of these must hold. A preference for the generic or the local tensor-aware executor turns
  // the collective lane off even when the plan is of a collective kind.
  collective_eligible = source_kind == kFromDisk && hints.collective_load_group.has_value() &&
                        settings.enable_tensor_aware_mapped_executor &&
                        settings.executor_preference != Preference::kGenericByteRange &&
                        settings.executor_preference != Preference::kTensorAwareLocal &&
                        context.collective_kind;
  slice = facade.config_.runtime_context->options().tx_slice_bytes;
  // Must precede the lanes: the generic lane divides by the slice size when it sizes its ring.
  if (slice == 0 || facade.config_.load.artifact_chunk_bytes == 0) {
    return absl::FailedPreconditionError("tx_slice_bytes or artifact_chunk_bytes is zero");
  }
  pinned_wait = std::chrono::milliseconds(facade.pinned_wait_ms_(hints));
  return absl::OkStatus();
}

// The target's byte ranges, one per storage, which must span its size.
absl::Status MaterializationFacade::MappedTargetCall::lay_out_target() {
  const SteadyTime step = steady_now();
  uint64_t at = 0;
  for (const TargetStorageBinding& storage : context.storages.storages) {
    // Refused here because an empty storage would add an empty range to the pump's list.
    if (storage.length == 0) return invalid("requires non-empty storage length");
    // Storages of 100 and 50 bytes give the ranges {0,100} and {100,50}.
    target_ranges.push_back({at, storage.length});
    at += storage.length;
  }
  if (at != context.total_size) return invalid("storage ranges do not span total_size");
  times.target_layout_setup_sec = seconds_since(step);
  return absl::OkStatus();
}

// Whether the tensor-aware local lane runs: when the plan requires it (refused when that executor
// is unavailable) or the settings prefer it.
absl::Status MaterializationFacade::MappedTargetCall::choose_lanes() {
  // Starts with the planner's reason when the lane is ruled out. If it is eligible the text stays
  // empty, and the disk context lookup can still fill it in.
  skip_reason = collective_eligible ? "" : mapped_maps::planner_skip_reason(strategy.diagnostics);
  // Mixed execution is part of the condition because the tensor-aware load may hand back a
  // residual that only the generic copy can finish.
  const bool local_mapped_available =
      settings.enable_tensor_aware_mapped_executor && settings.allow_mixed_execution;
  if (!local_mapped_available) {
    // A required lane that is unavailable ends the call. A lane that was merely preferred is
    // dropped without an error, and the generic lane does the work.
    if (context.requires_local_mapped) {
      return precondition(
          "source_bound_strategy_plan requires local mapped typed execution but the tensor-aware "
          "mapped executor is unavailable");
    }
  } else {
    local_mapped_selected = context.requires_local_mapped ||
                            settings.executor_preference == Preference::kTensorAwareLocal;
  }
  // Upper limit for the residual of a tensor-aware load, taken from the planner's diagnostics;
  // anything beyond it is refused after the load.
  allowance = mapped_maps::planned_residual_allowance(strategy.diagnostics);
  times.total_setup_sec = seconds_since(times.start);
  return absl::OkStatus();
}

// Has to run after choose_lanes, whose flags and total time it prints. The setup_after_open_sec
// figure is taken while the line is being written, so it ends slightly later than total_setup_sec.
void MaterializationFacade::MappedTargetCall::log_setup() const {
  LOG(INFO) << "mw_profile materialize_mapped_into_target source_setup artifact_id="
            << hints.artifact_id << " target_device=" << device_id
            << " source_kind=" << static_cast<int>(source_kind)
            << " source_byte_space=" << (source_byte_space ? 1 : 0)
            << " total_size=" << context.total_size
            << " effective_map_bytes=" << effective.total_bytes
            << " effective_data_bytes=" << data.total_bytes
            << " collective_data_bytes=" << collective.total_bytes
            << " generic_data_bytes=" << generic.total_bytes
            << " effective_local_typed_bytes=" << local_typed_bytes
            << " source_bound_plan_uses_local_mapped=" << (context.requires_local_mapped ? 1 : 0)
            << " local_mapped_selected=" << (local_mapped_selected ? 1 : 0)
            << " collective_eligible=" << (collective_eligible ? 1 : 0)
            << " init_sec=" << times.init_sec << " open_sec=" << times.open_sec
            << " plan_source_built=0 map_build_sec=0"
            << " source_layout_map_sec=" << times.source_layout_map_sec
            << " derive_effective_maps_sec=" << times.derive_sec
            << " additional_pad_sec=" << times.additional_pad_sec
            << " source_wrap_sec=" << times.source_wrap_sec
            << " boundary_check_sec=" << times.boundary_check_sec
            << " target_layout_setup_sec=" << times.target_layout_setup_sec
            << " setup_after_open_sec=" << seconds_since(times.opened)
            << " total_setup_sec=" << times.total_setup_sec;
}

replica::LocalMappedTargetRequest MaterializationFacade::MappedTargetCall::local_mapped_request(
    std::shared_ptr<loader::DiskArtifactContext> disk_context, const ByteRangeMap& map) const {
  replica::LocalMappedTargetRequest request;
  request.artifact_id = hints.artifact_id;
  request.disk_context = std::move(disk_context);
  // The work and the map are copied into the request, so the load does not depend on the lifetime
  // of this object's maps.
  request.work = *context.work;
  request.byte_range_map = map;
  request.target.storages = context.storages.storages;
  request.target.total_size = context.total_size;
  request.settings = settings;
  request.device_id = device_id;
  return request;
}

replica::LocalMappedTargetResult MaterializationFacade::MappedTargetCall::run_local_mapped(
    const replica::LocalMappedTargetRequest& request) const {
  // A hook, when installed, takes the executor's place and gets the same arguments. The caller
  // applies the same outcome checks to its result, so a hook must account for its bytes too.
  const std::shared_ptr<Hooks>& hooks = facade.hooks_;
  RuntimeContext& runtime = *facade.config_.runtime_context;
  return hooks != nullptr && hooks->local_mapped_executor_hook
             ? hooks->local_mapped_executor_hook(request, runtime.memory_pool(), pinned_wait,
                                                 lane_options)
             : replica::try_local_mapped_target_load(request, runtime.memory_pool(), pinned_wait,
                                                     lane_options);
}

absl::Status MaterializationFacade::MappedTargetCall::write_local_typed_work(
    loader::PositionedSink& sink) const {
  const uint64_t chunk_bytes = facade.config_.load.artifact_chunk_bytes;
  if (context.has_fill_work) {
    // The source is passed along for items that read a scalar from it.
    if (absl::Status s =
            fill_work::execute_fill_work(context.work->items, sink, source.get(), chunk_bytes);
        !s.ok()) {
      return s;
    }
  }
  // Pad bytes that no item covers are wrapped in a work item of their own and go through the same
  // fill code. This one reads nothing, hence the null source.
  if (!extra_pad.segments.empty()) {
    TypedWorkItem zeros;
    zeros.kind = TypedWorkKind::kByteRangeMap;
    zeros.byte_range_map = extra_pad;
    zeros.covered_bytes = mapped_maps::segment_bytes(extra_pad);
    return fill_work::execute_fill_work({zeros}, sink, nullptr, chunk_bytes);
  }
  return absl::OkStatus();
}

absl::Status MaterializationFacade::MappedTargetCall::write_residual_and_fills(
    const ByteRangeMap& residual, uint64_t residual_sum, absl::string_view residual_step) const {
  // Avoids setting up a GPU sink when the tensor-aware or collective load has already written
  // everything.
  if (residual_sum == 0 && local_typed_bytes == 0) return absl::OkStatus();
  // This sink sees only part of the target, so close() is not called on it: coverage would come up
  // short. Its destructor waits for the copies on the normal path and on both error paths.
  LaneSink sink(context.storages, device_id);
  if (residual_sum != 0) {
    // Copies just the listed segments, in slices, so bytes that the earlier load wrote are not
    // written again.
    if (absl::Status s = fill_work::execute_sparse_generic_map(*source, residual, *sink, slice);
        !s.ok()) {
      return data_loss(residual_step, s);
    }
  }
  if (local_typed_bytes != 0) {
    if (absl::Status s = write_local_typed_work(*sink); !s.ok()) {
      return data_loss("local typed execution failed", s);
    }
  }
  return absl::OkStatus();
}

std::optional<absl::StatusOr<TargetMaterializationResult>>
MaterializationFacade::MappedTargetCall::run_collective_lane(DiskLoader* disk) {
  std::optional<std::shared_ptr<loader::DiskArtifactContext>> disk_context =
      collective_disk_context(disk, kMappedOp, skip_reason);
  // The one way out of this method that lets another lane take over; nothing has been written, and
  // skip_reason has been handed to the lookup to explain why.
  if (!disk_context.has_value()) return std::nullopt;
  const SteadyTime lane_start = steady_now();
  // The request carries the collective map alone; the generic rest is left for the continuation.
  const replica::MappedCollectiveTargetRequest request =
      collective_target_request(hints, *disk_context, *context.work, collective,
                                context.storages.storages, context.total_size, device_id);
  const replica::CollectiveGroupLoadResult ran =
      facade.join_collective_group_(request, pinned_wait, lane_options);
  const double collective_sec = seconds_since(lane_start);
  LOG(INFO) << "mw_profile materialize_mapped_into_target collective_call artifact_id="
            << hints.artifact_id << " target_device=" << device_id
            << " handled=" << (ran.handled ? 1 : 0) << " status_ok=" << (ran.status.ok() ? 1 : 0)
            << " unique_source_bytes=" << ran.stats.unique_source_bytes
            << " peer_transfer_bytes=" << ran.stats.peer_transfer_bytes
            << " batch_count=" << ran.stats.batch_count << " skip_reason=" << ran.reason
            << " sec=" << collective_sec;
  // Unlike a missing disk context, this ends the call: the plan chose this lane explicitly, so a
  // declined load does not quietly turn into a generic copy.
  if (!ran.handled) {
    const std::string reason =
        ran.reason.empty() ? std::string("collective_executor_unhandled") : ran.reason;
    return absl::FailedPreconditionError(absl::StrCat(
        "collective lane selected by explicit source-bound strategy plan but collective "
        "executor returned handled=false: ",
        reason));
  }
  if (!ran.status.ok()) return data_loss("collective execution failed", ran.status);
  return finish_collective_lane(ran, collective_sec, *disk_context);
}

// The collective wrote its map; what remains is the generic data map, loaded tensor-aware when
// selected, and the fills. Every failure from here on follows written bytes.
absl::StatusOr<TargetMaterializationResult>
MaterializationFacade::MappedTargetCall::finish_collective_lane(
    const replica::CollectiveGroupLoadResult& ran, double collective_sec,
    const std::shared_ptr<loader::DiskArtifactContext>& disk_context) {
  // Assumes at first that no tensor-aware load follows: the whole generic map is residual and both
  // local figures stay 0.
  LocalContinuation rest{.residual = generic, .residual_sum = mapped_maps::segment_bytes(generic)};
  if (!generic.segments.empty() && local_mapped_selected) {
    // Replaces the whole starting value. With 40 generic bytes, of which the load writes 30 and
    // hands back 10, residual_sum becomes 10 and local_mapped_bytes 30.
    MG_ASSIGN_OR_RETURN(rest, continue_collective_locally(disk_context));
  }
  const ByteRangeMap& residual = rest.residual;
  const uint64_t residual_sum = rest.residual_sum;
  const uint64_t local_mapped_bytes = rest.local_mapped_bytes;
  const double local_mapped_sec = rest.local_mapped_sec;
  const SteadyTime continuation_start = steady_now();
  MG_RETURN_IF_ERROR(
      write_residual_and_fills(residual, residual_sum, "residual generic execution failed"));
  // Reported as exactly 0 when there was nothing to continue with, instead of the time of an empty
  // call.
  const double continuation_sec =
      residual_sum == 0 && local_typed_bytes == 0 ? 0 : seconds_since(continuation_start);
  const uint64_t collective_bytes = mapped_maps::segment_bytes(collective);
  // The generic map counts in full, because the tensor-aware part and the residual together make
  // it up. With 60 collective, 40 generic and 20 typed bytes, 120 are committed.
  result.committed_bytes =
      mapped_maps::segment_bytes(generic) + local_typed_bytes + collective_bytes;
  result.fallback_bytes = residual_sum;
  result.actual_collective_committed_bytes = collective_bytes;
  // Together with the other two counters this adds up to the committed bytes: in the same example
  // 20 + 30 = 50 here, 60 collective and 10 generic make 120.
  result.actual_local_typed_bytes = local_typed_bytes + local_mapped_bytes;
  result.actual_generic_backend_bytes = residual_sum;
  record_collective_stats(ran.stats, result);
  result.collective_handled = true;
  // The test is on bytes written, so the tensor-aware executor is named only if it did some work,
  // and the generic one only beside it.
  if (local_mapped_bytes == 0) {
    result.dominant_executor = "OwnerFileCollectiveExecutor";
  } else {
    result.dominant_executor =
        residual_sum != 0
            ? "OwnerFileCollectiveExecutor+TensorMappedLocalExecutor+GenericByteRangeExecutor"
            : "OwnerFileCollectiveExecutor+TensorMappedLocalExecutor";
  }
  // The planner's label is preferred, with a fixed name when it is empty. The suffix is added only
  // when the tensor-aware load wrote something: "x" becomes "x;local_mapped_tensor_aware".
  const std::string& label = strategy.executor_plan;
  const std::string base = label.empty() ? std::string("collective_first_mixed") : label;
  result.execution_plan_kind =
      local_mapped_bytes != 0 ? absl::StrCat(base, ";local_mapped_tensor_aware") : base;
  LOG(INFO) << "materialize_mapped_into_target execution_commit source_kind="
            << static_cast<int>(result.source_kind) << " committed_bytes=" << result.committed_bytes
            << " actual_collective_committed_bytes=" << collective_bytes
            << " actual_local_typed_bytes=" << result.actual_local_typed_bytes
            << " actual_generic_backend_bytes=" << residual_sum
            << " fallback_bytes=" << residual_sum << " collective_handled=1"
            << " dominant_executor=" << result.dominant_executor;
  LOG(INFO) << "mw_profile materialize_mapped_into_target collective_path timings artifact_id="
            << hints.artifact_id << " target_device=" << device_id
            << " setup_sec=" << times.total_setup_sec << " collective_sec=" << collective_sec
            << " local_mapped_sec=" << local_mapped_sec << " continuation_sec=" << continuation_sec
            << " total_sec=" << seconds_since(times.start)
            << " committed_bytes=" << result.committed_bytes
            << " collective_bytes=" << collective_bytes
            << " local_mapped_bytes=" << local_mapped_bytes
            << " generic_backend_bytes=" << residual_sum
            << " effective_local_typed_bytes=" << local_typed_bytes;
  return result;
}

absl::StatusOr<MaterializationFacade::MappedTargetCall::LocalContinuation>
MaterializationFacade::MappedTargetCall::continue_collective_locally(
    const std::shared_ptr<loader::DiskArtifactContext>& disk_context) {
  const SteadyTime call_start = steady_now();
  replica::LocalMappedTargetResult local =
      run_local_mapped(local_mapped_request(disk_context, generic));
  const double local_mapped_sec = seconds_since(call_start);
  // Summed before the residual map is moved into the return value further down.
  const uint64_t left = mapped_maps::segment_bytes(local.residual_map);
  // Logged before the outcome is judged, so a load that is refused or failed still leaves its
  // figures in the log.
  LOG(INFO) << "mw_profile materialize_mapped_into_target local_mapped_continuation_call "
               "artifact_id="
            << hints.artifact_id << " target_device=" << device_id
            << " handled=" << (local.handled ? 1 : 0)
            << " status_ok=" << (local.status.ok() ? 1 : 0)
            << " handled_bytes=" << local.handled_dst_bytes << " residual_bytes=" << left
            << " skip_reason=" << local.reason << " sec=" << local_mapped_sec;
  // The lane size given here is the generic map's and not the whole data map's, since the
  // collective's share was never part of this request.
  MG_RETURN_IF_ERROR(check_local_mapped_outcome("local mapped continuation", local, left,
                                                mapped_maps::segment_bytes(generic), allowance,
                                                settings.allow_mixed_execution));
  // Reached only when written and residual bytes add up to the generic map, which is what the
  // caller's totals rely on.
  return LocalContinuation{.residual = std::move(local.residual_map),
                           .residual_sum = left,
                           .local_mapped_bytes = local.handled_dst_bytes,
                           .local_mapped_sec = local_mapped_sec};
}

absl::StatusOr<TargetMaterializationResult>
MaterializationFacade::MappedTargetCall::run_local_mapped_lane(DiskLoader* disk) {
  // This and the next refusal come before any write, so they are preconditions and not data loss.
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
  const SteadyTime call_start = steady_now();
  // Asks for the whole data map: no collective has run on this path, so none of it is written yet.
  replica::LocalMappedTargetResult local =
      run_local_mapped(local_mapped_request(*disk_context, data));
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
  // Past this point the load has succeeded and its residual is within the allowance, so only the
  // leftovers and the fills are still to do.
  MG_RETURN_IF_ERROR(check_local_mapped_outcome(
      "local mapped execution", local, left, mapped_maps::segment_bytes(data), allowance,
      settings.allow_mixed_execution));
  const SteadyTime continuation_start = steady_now();
  // The residual goes first and the fills second, both on one sink that waits for its copies
  // before this call returns.
  MG_RETURN_IF_ERROR(write_residual_and_fills(local.residual_map, left,
                                              "local mapped residual generic execution failed"));
  const double continuation_sec =
      left == 0 && local_typed_bytes == 0 ? 0 : seconds_since(continuation_start);
  result.source_kind = kFromDisk;
  // With 20 typed bytes and a data map of 80, of which 70 were loaded and 10 left over, this gives
  // 20 + 70 + 10 = 100.
  result.committed_bytes = local_typed_bytes + local.handled_dst_bytes + left;
  result.fallback_bytes = left;
  result.actual_local_typed_bytes = local_typed_bytes + local.handled_dst_bytes;
  result.actual_generic_backend_bytes = left;
  record_collective_stats(local.stats, result);
  // Tells the caller why the collective lane was not used, whether the planner or this write ruled
  // it out.
  result.collective_skip_reason = skip_reason;
  // The generic executor is named only if it had residual bytes to copy; fills do not change the
  // label.
  result.dominant_executor = left != 0 ? "TensorMappedLocalExecutor+GenericByteRangeExecutor"
                                       : "TensorMappedLocalExecutor";
  const std::string& label = strategy.executor_plan;
  result.execution_plan_kind = label.empty() ? std::string("local_mapped_tensor_aware")
                                             : absl::StrCat(label, ";local_mapped_tensor_aware");
  LOG(INFO) << "materialize_mapped_into_target execution_commit source_kind="
            << static_cast<int>(result.source_kind) << " committed_bytes=" << result.committed_bytes
            << " actual_local_typed_bytes=" << result.actual_local_typed_bytes
            << " collective_handled=0 collective_skip_reason=" << skip_reason
            << " dominant_executor=" << result.dominant_executor;
  LOG(INFO) << "mw_profile materialize_mapped_into_target local_path timings artifact_id="
            << hints.artifact_id << " target_device=" << device_id
            << " setup_sec=" << times.total_setup_sec << " local_mapped_sec=" << local_mapped_sec
            << " continuation_sec=" << continuation_sec
            << " total_sec=" << seconds_since(times.start)
            << " committed_bytes=" << result.committed_bytes
            << " local_mapped_bytes=" << local.handled_dst_bytes
            << " generic_backend_bytes=" << left
            << " effective_local_typed_bytes=" << local_typed_bytes;
  return result;
}

// Puts the shape of the map and the target into the log, because the DataLoss status that follows
// carries only the step and the cause's message.
void MaterializationFacade::MappedTargetCall::log_generic_failure(
    const char* what, const absl::Status& status) const {
  LOG(ERROR) << "materialize_mapped_into_target " << what
             << " source_kind=" << static_cast<int>(source_kind)
             << " source_byte_space=" << (source_byte_space ? 1 : 0)
             << " map_total_bytes=" << effective.total_bytes
             << " map_segments=" << effective.segments.size()
             << " target_storages=" << context.storages.storages.size() << " status=" << status;
}

// The generic lane: the whole effective map, then the fills, then the coverage check.
absl::StatusOr<TargetMaterializationResult>
MaterializationFacade::MappedTargetCall::run_generic_lane() {
  // Lives for the whole lane, so each early return below waits for the copies already submitted.
  LaneSink sink(context.storages, device_id);
  const int32_t concurrency = load_concurrency(facade.config_.load.io_threads, hints);
  bool direct_write_supported = false;
  double map_build_sec = 0;
  // With nothing to copy no mapped source or staging ring is built, and the lane goes straight to
  // the fills.
  if (effective.total_bytes != 0 && !effective.segments.empty()) {
    MG_RETURN_IF_ERROR(
        write_effective_map(sink, concurrency, direct_write_supported, map_build_sec));
  }
  // Comes after the copy on purpose: the effective map also contains the fills' destinations, so a
  // copy that ran later could overwrite the filled values.
  if (local_typed_bytes != 0) {
    if (absl::Status s = write_local_typed_work(*sink); !s.ok()) {
      return data_loss("local typed execution failed", s);
    }
  }
  const SteadyTime close_start = steady_now();
  // Taken before the close, so the time spent waiting for outstanding copies shows up in close_sec
  // instead.
  const double exec_sec = seconds_between(times.opened, close_start);
  // This lane wrote the target through one sink, so it closes it explicitly and treats an
  // incomplete target as a failure.
  if (absl::Status s = sink.close(); !s.ok()) {
    log_generic_failure("sink close failed", s);
    return data_loss("sink close failed", s);
  }
  const double close_sec = seconds_since(close_start);
  LOG(INFO) << "materialize_mapped_into_target source execution source_kind="
            << static_cast<int>(source_kind) << " source_byte_space=" << (source_byte_space ? 1 : 0)
            << " source_ordered=" << (source_ordered ? 1 : 0)
            << " use_source_layout=" << (use_source_layout ? 1 : 0)
            << " direct_write_supported=" << (direct_write_supported ? 1 : 0)
            << " map_total_bytes=" << effective.total_bytes
            << " map_segments=" << effective.segments.size()
            << " target_storages=" << context.storages.storages.size()
            << " concurrency=" << concurrency << " init_sec=" << times.init_sec
            << " open_sec=" << times.open_sec << " map_build_sec=" << map_build_sec
            << " exec_sec=" << exec_sec << " close_sec=" << close_sec
            << " total_sec=" << seconds_since(times.start);
  // Only source segments count as fallback; the pad and fill bytes are added separately as local
  // typed bytes.
  const uint64_t effective_data_bytes = mapped_maps::segment_bytes(data);
  result.committed_bytes = effective_data_bytes + local_typed_bytes;
  result.fallback_bytes = effective_data_bytes;
  result.actual_local_typed_bytes = local_typed_bytes;
  result.actual_generic_backend_bytes = effective_data_bytes;
  result.collective_skip_reason = skip_reason;
  // The source-ordered route never goes through a mapped source, so it reports no direct write
  // support.
  result.direct_write_supported = !source_ordered && direct_write_supported;
  result.source_ordered = source_ordered;
  result.dominant_executor =
      source_ordered ? "SourceOrderedMappedTargetExecutor" : "MappedTargetStreamingExecutor";
  const std::string& label = strategy.executor_plan;
  // A label from the planner wins, also over the source-ordered name; the fixed names appear only
  // when the label is empty.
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

absl::Status MaterializationFacade::MappedTargetCall::write_effective_map(
    LaneSink& sink, int32_t concurrency, bool& direct_write_supported, double& map_build_sec) {
  RuntimeContext& runtime = *facade.config_.runtime_context;
  if (source_ordered) {
    // The smallest of the three limits sets the window's chunk size: a slice of 4 MiB under a
    // larger hint and a larger cap gives 4 MiB.
    const loader::SourceWindowScheduler::Options window =
        loader::SourceWindowScheduler::make_options(
            byte_mapping, std::min({hints.chunk_bytes, slice, kWindowCapBytes}), kMappedOp);
    // Works on the effective map directly; no mapped source is built, which is why
    // direct_write_supported and map_build_sec keep the caller's initial values here.
    absl::Status ran = loader::SourceWindowScheduler::run(
        window, effective, sources.data(), sources.size(), *sink, runtime.memory_pool(),
        pinned_wait, /*use_pinned_staging=*/true);
    if (!ran.ok()) {
      log_generic_failure("source-ordered execution failed", ran);
      return data_loss("source-ordered execution failed", ran);
    }
    return absl::OkStatus();
  }
  const SteadyTime build_start = steady_now();
  absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> mapped =
      make_mapped_source(effective, sources, byte_mapping, kMappedOp);
  // Returned with its own code, as no byte has been written by this lane yet.
  if (!mapped.ok()) return mapped.status();
  // A success that carries no source is caught here, before the dereference just below.
  if (*mapped == nullptr) {
    return absl::InternalError(absl::StrCat(kMappedOp, " failed to build mapped source"));
  }
  // Recorded before the pump, so the caller's log and result can report what the source offered.
  direct_write_supported = (*mapped)->supports_direct_write();
  map_build_sec = seconds_since(build_start);
  // The number of slices is rounded up and then capped by the setting, which counts as at least 1.
  // For 10 bytes in slices of 4, 3 are needed: a setting of 2 gives 2, and a setting of 8 gives 3.
  const uint64_t chunks = std::min<uint64_t>(
      std::max<uint64_t>(1, runtime.options().streaming_buffer_chunks),
      effective.total_bytes / slice + (effective.total_bytes % slice != 0 ? 1 : 0));
  auto buffer =
      std::make_shared<common::memory::StreamingPinnedBuffer>(chunks, slice, runtime.memory_pool());
  // Ring memory is obtained before the first copy, so failing to get it is not data loss and keeps
  // its own code.
  if (absl::Status ready = buffer->initialize(
          pinned_wait, streaming_request_context(hints, device_id, chunks, slice));
      !ready.ok()) {
    return ready;
  }
  loader::StreamingBufferAdapter adapter(buffer);
  // The copies hand their chunks back from their own completions, not through an executor, so
  // the producers may take every CPU thread while they wait for one.
  common::Executor::KeepAlive executor = runtime.async_runtime()->cpu_executor();
  // The ranges follow the storages, so the pump is not asked for a range that spans two of them.
  // No pump statistics are collected on this route.
  absl::Status pumped = loader::pump_ranges(
      **mapped, *sink, adapter, target_ranges.data(), target_ranges.size(), concurrency, executor,
      /*stats=*/nullptr, settings.direct_write_batch_bytes, settings.direct_write_batch_ops);
  if (!pumped.ok()) {
    log_generic_failure("pump failed", pumped);
    return data_loss("pump failed", pumped);
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::runtime::ingestion

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/materialization/dataplane/view/variant_identity.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "core/store/runtime/ingestion/mapped_target_plan.h"
#include "daemon/service/materialization/realization/representation_transform_builder.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "daemon/service/targets/materialization_target_plan_utils.h"

namespace marrowgate::daemon::v2 {
class BindingRealizationPlan;
class MaterializeIntoMappedTargetRequest;
class TargetLayout;
}  // namespace marrowgate::daemon::v2

// The mapped target plans: a MaterializeIntoMappedTarget request (or a binding that realizes
// through a copy plan) names destination tensors, each dense row-major at byte 0 of its own
// storage, and a copy plan that fills them from the selected view (or the canonical artifact).
// The checks that the layout and the destination list agree, the view the selection names
// reduced to narrows, and the lowering of the copy plan into the target byte space. Failures
// with a reason code report it through the optional recorder as ("error", reason, 0). Reentrant.
namespace marrowgate::daemon::materialization_target_plan {

// The failure classes of the mapped checks; the no-failure value is the last of each.
enum class TargetLayoutErrorKind : uint8_t {
  kTensorNameMissing = 0,
  kTensorNameDuplicate = 1,
  kLayoutMismatch = 2,
  kTensorNameMismatch = 3,
  kStorageIdMissing = 4,
  kStorageIdMismatch = 5,
  kStorageLengthMismatch = 6,
  kOffsetMismatch = 7,
  kNone = 8,
};
enum class ViewSelectionErrorKind : uint8_t {
  kViewMetaMissing = 0,
  kViewParseFailed = 1,
  kViewSpecInvalid = 2,
  kNone = 3,
};
enum class ViewNarrowErrorKind : uint8_t { kViewTranspose = 0, kViewNarrow = 1, kNone = 2 };

// The reason code of each class value ("transfer_error" for the no-failure values).
std::string_view mapped_layout_error_code(TargetLayoutErrorKind kind);
std::string_view view_selection_error_code(ViewSelectionErrorKind kind);
std::string_view view_narrow_error_code(ViewNarrowErrorKind kind);

struct MappedTargetLayout {
  representation_transform::MappedTensors dst_tensors;
  representation_transform::BaseOffsets dst_base_offsets;  // first byte in the target byte space
  uint64_t total_bytes = 0;                                // the storages' lengths summed
};

// The layout's offsets and the request's dst_tensors must describe the same dense row-major
// tensors, each at byte 0 of its own storage, and the copy plan must name as many destinations.
absl::StatusOr<MappedTargetLayout> validate_mapped_target_layout(
    const v2::MaterializeIntoMappedTargetRequest& request,
    const std::vector<TargetTensorSpec>& target_tensors, TargetLayoutErrorKind* kind = nullptr);

struct MappedViewSelection {
  std::optional<store::materialization::view::ViewOpsByTensor> view_ops;
  std::optional<std::string> view_id;
};

// The selection's view ops: inline, else those of the stored view its view_id names. A view the
// lookup does not know (NotFound, Unimplemented) gives the view id without ops.
absl::StatusOr<MappedViewSelection> resolve_mapped_view_selection(
    const v2::MaterializeIntoMappedTargetRequest& request, std::string_view artifact_id,
    const ViewMetadataLookup& view_metadata, ViewSelectionErrorKind* kind = nullptr);

// At most one narrow per tensor, no transposes.
absl::StatusOr<representation_transform::ViewNarrows> collect_mapped_view_narrows(
    const std::optional<store::materialization::view::ViewOpsByTensor>& view_ops,
    ViewNarrowErrorKind* kind = nullptr);

// The tensor index of a mapped target: each destination tensor at its base offset, in name
// order.
absl::StatusOr<std::string> build_mapped_target_index(const MappedTargetLayout& layout);

// {VIEW, id} for a non-empty resolved view id, else {CANONICAL}.
common::v1::ByteSpaceRef plan_byte_space(const std::optional<std::string>& view_id);

struct ResolvedMappedTargetPlan {
  std::optional<store::materialization::view::ViewOpsByTensor> view_ops;
  std::optional<store::materialization::view::CompactViewPlan> view_plan;
  common::v1::ArtifactSelection selection;  // resolved
  representation_transform::RepresentationCopyPlan lowering;
  std::string canonical_index_json;
  std::string target_index_json;
  std::vector<RegisterStorageMeta> storages;
  std::vector<LeaseSegMeta> storage_spans;
  uint64_t target_total_size = 0;
};

// The view step of the mapped planners, over the plan's view_ops and canonical index: the compact
// view plan compiled into `plan`; an identity view refused when a view id was named, a computed
// id that differs from the named one refused. The resolved view id (none: the canonical byte
// space) and the spec of the ops go to `out`.
struct MappedViewResolution {
  std::optional<std::string> view_id;
  std::optional<common::v1::ViewSpec> view_spec;
};
grpc::Status resolve_mapped_view_plan(const std::optional<std::string>& named_view_id,
                                      const OutcomeRecorder& recorder,
                                      ResolvedMappedTargetPlan& plan, MappedViewResolution& out);

// Checks a mapped request end to end and lowers its copy plan over the selected index into the
// target byte space.
grpc::Status resolve_mapped_target_plan(const ViewMetadataLookup& view_metadata,
                                        const v2::MaterializeIntoMappedTargetRequest& request,
                                        std::string_view artifact_id,
                                        const std::vector<TargetTensorSpec>& target_tensors,
                                        std::string canonical_index_json,
                                        const OutcomeRecorder& recorder,
                                        ResolvedMappedTargetPlan& plan);

// What an owned binding's realization plan is resolved from: the selection's artifact with its
// canonical index, the realization entries, and the client's target index (canonical index JSON
// of the binding's destinations, placed by `target_tensors` in `target_layout`'s storages).
// Referenced, except the canonical index, which moves into the plan.
struct BindingRealizationPlanInput {
  const ViewMetadataLookup& view_metadata;
  const common::v1::ArtifactSelection& selection;
  const v2::BindingRealizationPlan& realization_plan;
  std::string_view artifact_id;
  const v2::TargetLayout& target_layout;
  std::string_view target_index_json;
  const std::vector<TargetTensorSpec>& target_tensors;
  std::string canonical_index_json;
  OutcomeRecorder recorder;  // may be empty
};

// An owned binding's realization plan: the same checks of the layout and of the selection's view
// as a mapped request, the realization entries lowered into the target byte space. The plan's
// selection stays empty (the selection's identity is checked, not kept). Logs one "mw_profile
// binding_realization_plan timings" line.
grpc::Status resolve_binding_realization_plan(BindingRealizationPlanInput request,
                                              ResolvedMappedTargetPlan& plan);

// ---- The executable plan of a mapped target. ----

// The executors' byte-range maps (target byte space) and the lowering's counters after
// total_bytes_copied: candidate_dst_count, collective_candidates .. the rejected byte counts.
struct ExecutorMaps {
  std::optional<store::loader::ByteRangeMap> generic_map;
  std::optional<store::loader::ByteRangeMap> collective_map;
  std::array<uint64_t, 11> lowering_stats{};
};

struct ResolvedMappedExecutionPlan {
  std::string artifact_id;
  uint64_t canonical_index_generation = 0;
  std::optional<store::loading::VariantIdentity> variant;
  std::string canonical_index_json;
  store::runtime::ingestion::TargetStorageSet target_storage;
  std::optional<store::materialization::view::RepresentationContract> representation_work;
  std::optional<store::materialization::view::TypedRepresentationWork> typed_work;
  std::optional<ExecutorMaps> executors;
};

// The copy segments of `map` by destination offset (pad segments dropped); InvalidArgument
// "filtered byte range map contains overlapping segments" when two overlap.
absl::StatusOr<store::loader::ByteRangeMap> filter_byte_range_map(
    const store::loader::ByteRangeMap& map);
// Half-open ranges sorted and merged (touching ranges join); empty ones dropped.
std::vector<std::pair<uint64_t, uint64_t>> coalesce_ranges(
    std::vector<std::pair<uint64_t, uint64_t>> ranges);
// The parts of the (filtered) map's copy segments inside the coalesced ranges, their source
// offsets shifted alike.
absl::StatusOr<store::loader::ByteRangeMap> intersect_byte_range_map(
    const store::loader::ByteRangeMap& map,
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

// The generic executor's map with the typed work's `residual` merged in by destination offset
// (`generic` alone when the residual is empty), none when neither has a segment; InvalidArgument
// "merged byte range map contains overlapping segments" when two overlap.
absl::StatusOr<std::optional<store::loader::ByteRangeMap>> merge_residual_map(
    store::loader::ByteRangeMap generic, const store::loader::ByteRangeMap& residual);

// The typed work (re-based onto `source_index_json`, the index of the bytes as the source holds
// them, when given; the collective-side map's pad bytes added as one zero-fill item) and the
// collective and generic executor maps of a mapped target plan. Logs one "mw_profile
// resolved_mapped_execution_plan timings" line.
absl::StatusOr<ResolvedMappedExecutionPlan> resolve_mapped_execution_plan(
    std::string_view artifact_id, uint64_t canonical_index_generation,
    const store::runtime::ingestion::TargetStorageSet& target_storage,
    const ResolvedMappedTargetPlan& plan,
    const std::optional<store::loading::VariantIdentity>& variant,
    const std::optional<std::string>& source_index_json);

// The variant a mapped plan reads: the view its selection names (by id, ops or compiled plan)
// of `artifact_id`, marked as transformed by the client when `client_transforms`; none for the
// canonical byte space.
std::optional<store::loading::VariantIdentity> mapped_plan_variant(
    std::string_view artifact_id, const ResolvedMappedTargetPlan& plan,
    bool client_transforms = false);
// Whether the plan's view transforms tensors, which a mapped write cannot do.
bool mapped_plan_transforms(const ResolvedMappedTargetPlan& plan);

// What the collective planner weighs besides the executable plan.
struct MappedStrategyInputs {
  store::MaterializationStrategySettings settings;  // the engine's
  uint32_t collective_policy = 0;
  controller_realization::ExecutionTopology topology;
  uint16_t planner_flags = 0;  // controller_realization::kPlannerFlag*
};
struct MappedEngineTimings {
  double build_resolved_plan_sec = 0;
  double strategy_plan_sec = 0;
};

// What the engine's mapped write takes: the executable form of `plan` for `storages` with the
// collective strategy planned over it. Everything in it but `storages` is in target byte space,
// so a copy re-bound to other storages of the same layout writes them alike.
absl::StatusOr<store::runtime::ingestion::ResolvedMappedExecutionPlan> build_mapped_engine_plan(
    std::string_view artifact_id, uint64_t canonical_index_generation,
    const store::runtime::ingestion::TargetStorageSet& storages,
    const ResolvedMappedTargetPlan& plan,
    const std::optional<store::loading::VariantIdentity>& variant,
    const std::optional<std::string>& source_index_json, const MappedStrategyInputs& strategy,
    MappedEngineTimings* timings = nullptr);

}  // namespace marrowgate::daemon::materialization_target_plan

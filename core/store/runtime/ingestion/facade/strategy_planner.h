#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/materialization/dataplane/view/variant_identity.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/execution_strategy_plan.h"

namespace marrowgate::store::materialization::runtime::pipeline {
struct IngestionContext;
}  // namespace marrowgate::store::materialization::runtime::pipeline

// The replica strategy planner: for a disk load into a GPU, which executor the replica uses
// (owner-file collective, tensor-batched local, or its own generic byte-range copy) and why. It
// never fails: every obstacle becomes a reason text and the generic executor stays eligible.
// Pure apart from the shared disk context cache and its diagnostic lines; any thread.
namespace marrowgate::store::runtime::ingestion {

// What the planner reads of one ingestion.
struct StrategyPlannerInputs {
  struct ResolvedVariant {
    std::string index_json;
    uint64_t total_size = 0;
    bool needs_transform = false;
  };

  std::string artifact_id;
  std::optional<replica::CollectiveLoadGroup> collective_load_group;
  uint8_t source_locality = 0;  // 0 auto, 1 host local, 2 shared source
  std::optional<std::string> source_sharing_domain;
  std::optional<loading::VariantIdentity> variant_identity;  // the hints'
  bool skip_view_transform = false;
  bool target_is_gpu = false;
  bool source_is_safetensors = false;
  bool source_layout_available = false;
  std::string source_index_json;
  std::optional<std::string> canonical_index_json;
  uint64_t canonical_total_size = 0;
  std::optional<ResolvedVariant> resolved_variant;
  std::optional<uint64_t> request_size;
  std::filesystem::path artifact_dir;
  uint64_t tx_slice_bytes = 0;
};

// An ingestion's planner inputs: its hints, its disk source and what the stages learned.
StrategyPlannerInputs strategy_inputs_from_context(
    const materialization::runtime::pipeline::IngestionContext& ctx);

// A dry run of a tensor-batched local load.
struct LocalBatchedSummary {
  bool eligible = false;
  std::string reason;
  uint64_t requested_bytes = 0;
  uint64_t unique_bytes = 0;
  uint64_t peak_bytes = 0;
  uint64_t dedup_bytes = 0;
};

// The collective disk loading's dry run of a local batched load (replica::
// summarize_local_batched_load) in the planner's terms: requested_bytes, unique_bytes, peak_bytes
// and dedup_bytes are its requested, unique, peak temporary and dedup saving bytes.
absl::StatusOr<LocalBatchedSummary> summarize_local_batched_load(
    const materialization::view::TypedRepresentationWork& work,
    const MaterializationStrategySettings& settings);

// Whether the work writes any fill item (scalar from source, constant fill, byte range map).
bool has_fill_work_items(const materialization::view::TypedRepresentationWork& work);

// Where the planner gets what it does not compute; empty members take the defaults (the shared
// disk context cache, the index-backed representation work, summarize_local_batched_load).
struct StrategyPlannerSeams {
  std::function<absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>>(
      const std::filesystem::path&)>
      disk_context;
  std::function<absl::StatusOr<materialization::view::TypedRepresentationWork>(
      const std::string& source_index_json, const std::string& target_index_json,
      const std::optional<loading::VariantIdentity>& variant)>
      compile_work;
  std::function<absl::StatusOr<LocalBatchedSummary>(
      const materialization::view::TypedRepresentationWork&,
      const MaterializationStrategySettings&)>
      summarize_local;
};

replica::ExecutionStrategyPlan plan_replica_strategy(
    const StrategyPlannerInputs& inputs, const MaterializationStrategySettings& settings,
    uint64_t artifact_chunk_bytes, const StrategyPlannerSeams& seams = {});

}  // namespace marrowgate::store::runtime::ingestion

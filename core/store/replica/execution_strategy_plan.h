#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/records/store_engine_options.h"

// The executor choice that the materialization facade makes for a replica load, and the inputs
// of the two file executors, as the replica and its load controller read them.
namespace marrowgate::store::replica {

enum class ExecutorKind : uint8_t {
  kGenericByteRange = 0,
  kTensorBatchedLocal = 1,
  kOwnerFileCollective = 2,
};

// "GenericByteRangeExecutor", "TensorBatchedLocalExecutor", "OwnerFileCollectiveExecutor"; any
// other value is the generic executor.
const char* executor_name(ExecutorKind kind);

struct ExecutorCandidate {
  ExecutorKind executor = ExecutorKind::kGenericByteRange;
  bool eligible = false;
  std::string reason;
  uint64_t requested_bytes = 0;
  uint64_t unique_bytes = 0;
  uint64_t peak_bytes = 0;
  uint64_t batch_bytes = 0;
  double skew = 1.0;
  uint64_t dedup_bytes = 0;
};

// The owner-file collective settings a plan was made with.
struct CollectiveSettings {
  uint64_t peak_bytes_budget = 0;
  uint64_t batch_bytes = 0;
  uint64_t dim1_staging_bytes = 0;
  uint32_t max_inflight_batches = 0;
  bool shared_fs_only = false;
  double max_owner_skew_ratio = 0;
  uint64_t min_dedup_saving_bytes = 0;
  int64_t group_assemble_timeout_ms = 0;
  bool allow_mixed_residual = false;
  uint32_t planner_cache_entries = 0;
};

struct CollectiveLoadGroup {
  std::string group_id;
  uint32_t world_size = 0;
  uint32_t rank = 0;
};

struct ExecutionStrategyPlan {
  ExecutorKind executor = ExecutorKind::kGenericByteRange;
  std::string selection_reason;
  std::optional<CollectiveLoadGroup> collective_load_group;  // the request's, as given
  uint8_t source_locality = 0;  // 0 auto, 1 host local, 2 shared source
  std::optional<std::string> source_sharing_domain;
  bool planned = false;
  bool target_is_gpu = false;
  bool source_layout_available = false;
  bool coordinator_available = false;   // a shared disk context was obtained
  bool representation_work_ok = false;  // typed_work was compiled and is not empty
  bool server_transform_required = false;
  bool allow_mixed_execution = false;
  uint64_t requested_bytes = 0;  // 0: the whole artifact
  uint64_t committed_bytes = 0;
  uint64_t residual_bytes = 0;
  CollectiveSettings collective_settings;
  std::vector<ExecutorCandidate> candidates;
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  std::optional<materialization::view::TypedRepresentationWork> typed_work;
  // The group the collective executor runs with; set only when the collective was eligible.
  std::optional<CollectiveLoadGroup> collective_group;
};

struct CollectiveLoadInputs {
  CollectiveLoadGroup group;
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
  MaterializationStrategySettings settings;
};

struct LocalBatchedLoadInputs {
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
  MaterializationStrategySettings settings;
  // Asked before every read of the files; its failure ends the load (the daemon cancelled it).
  std::function<absl::Status()> cancel_check;
};

}  // namespace marrowgate::store::replica

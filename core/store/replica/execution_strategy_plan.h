#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/store_engine_options.h"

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
};

struct CollectiveLoadGroup {
  std::string group_id;
  uint32_t world_size = 0;
  uint32_t rank = 0;
};

struct ExecutionStrategyPlan {
  ExecutorKind executor = ExecutorKind::kGenericByteRange;
  std::string selection_reason;
  uint64_t requested_bytes = 0;  // 0: the whole artifact
  uint64_t residual_bytes = 0;
  std::vector<ExecutorCandidate> candidates;
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  std::optional<materialization::view::TypedRepresentationWork> typed_work;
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
};

}  // namespace marrowgate::store::replica

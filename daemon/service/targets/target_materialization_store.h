#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/store/records/device_key.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "core/store/runtime/ingestion/mapped_target_plan.h"

namespace marrowgate::daemon {

// What the caller-target calls need of the store engine beyond the replica requests: the writes
// into storages a client owns. The engine implements it (through the application's adapter);
// tests use a fake. Thread-safe.
class ITargetWriteStore {
 public:
  virtual ~ITargetWriteStore() = default;

  // The artifact `hints.artifact_id` (or the view its hints carry) written into `storages` on the
  // GPU `device`, in target byte order, from a local replica, a peer or `disk_source`. Failures
  // after bytes may have reached the storages are DataLoss.
  virtual absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult>
  materialize_into_target(const store::DeviceKey& device,
                          const store::runtime::ingestion::TargetStorageSet& storages,
                          std::string_view canonical_index_json, uint64_t index_generation,
                          const store::loading::MaterializeHints& hints,
                          std::optional<store::loading::DiskSource> disk_source) = 0;
  // A resolved mapped plan, its strategy plan attached, written into its GPU storages on
  // `device`. Failures after bytes may have reached the storages are DataLoss.
  virtual absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult>
  materialize_mapped_into_target(const store::DeviceKey& device,
                                 const store::runtime::ingestion::ResolvedMappedExecutionPlan& plan,
                                 const store::loading::MaterializeHints& hints,
                                 std::optional<store::loading::DiskSource> disk_source) = 0;
  // The engine's materialization strategy settings (the collective planner's input).
  virtual store::MaterializationStrategySettings strategy_settings() = 0;
};

}  // namespace marrowgate::daemon

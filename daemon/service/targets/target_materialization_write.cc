#include <optional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "daemon/service/materialization/replica_request_disk_sources.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/service/targets/target_materialization_store.h"
#include "daemon/service/targets/target_materialization_write_progressive.h"
#include "daemon/state/core/source_registry.h"

// The write road of MaterializeIntoTarget below the call: what the daemon knows of the artifact's
// directory, and the one write of the planned bytes through the store engine.
namespace marrowgate::daemon {

namespace tr = target_realization;

absl::StatusOr<std::optional<tr::TargetDiskSource>>
TargetMaterializationService::resolve_target_disk_source(
    const tr::PreparedTargetRealization& realization) const {
  if (realization.disk_path.has_value()) {
    if (dep_.disk_sources == nullptr) {
      return absl::FailedPreconditionError("disk sources are not available");
    }
    absl::StatusOr<RequestDiskDescription> described =
        dep_.disk_sources->describe(*realization.disk_path, /*verify_checksums=*/false);
    if (!described.ok()) return described.status();
    tr::TargetDiskSource disk;
    disk.disk_path = *realization.disk_path;
    disk.record = described->record;
    disk.safetensors = described->safetensors;
    disk.tensor_aware = described->tensor_aware;
    return disk;
  }
  // No path (disk reads not allowed): the entry's word on the directory. Its indexes stay out of
  // the write, whose bytes then come in canonical order from elsewhere.
  if (dep_.source_registry == nullptr) return std::nullopt;
  const std::optional<SourceRegistryEntry> entry =
      dep_.source_registry->find(realization.artifact_id);
  if (!entry.has_value() ||
      (entry->kind != kSourceLocalImport && entry->kind != kSourceMountedSource)) {
    return std::nullopt;
  }
  tr::TargetDiskSource disk;
  disk.safetensors = source_entry_disk_record(*entry).has_safetensors.value_or(false);
  disk.tensor_aware = entry->tensor_aware;
  return disk;
}

absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult>
TargetMaterializationService::execute_target_write(const tr::TargetWrite& write) const {
  if (dep_.target_writes == nullptr) {
    return absl::FailedPreconditionError("store engine is not available");
  }
  progressive_target::ProgressiveDeps progressive;
  progressive.client = dep_.global_store.get();
  progressive.writes = dynamic_cast<progressive_target::IProgressiveSourceWrites*>(dep_.target_writes);
  progressive.enabled = dep_.progressive_enabled;
  progressive.now = dep_.now;
  progressive_target::ProgressiveWrite prefix;
  static_cast<progressive_target::ProgressiveFacts&>(prefix) = write.progressive;
  prefix.artifact_id = write.artifact_id;
  if (progressive_target::progressive_write_applies(progressive, prefix)) {
    prefix.device = write.device;
    prefix.storages = write.storages;
    prefix.hints = write.hints;
    absl::StatusOr<std::optional<store::runtime::ingestion::TargetMaterializationResult>> filled =
        progressive_target::run_progressive_target_write(progressive, prefix);
    if (!filled.ok()) return filled.status();
    if (filled->has_value()) return **std::move(filled);
    // No progressive source before any byte was written: the ordinary write.
  }
  return dep_.target_writes->materialize_into_target(write.device, write.storages,
                                                     write.canonical_index_json, write.generation,
                                                     write.hints, write.disk_source);
}

}  // namespace marrowgate::daemon

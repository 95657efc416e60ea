/*
 * Turns a caller's request into a ResolvedMaterializeRequest, or refuses it at the first failed
 * check. The inputs are copied in first, then the artifact id is chosen and validated, the target
 * device is normalised, and the location and destination key are derived from those results. The
 * shorter overload only supplies the process's GPU registry; the longer one does the work.
 */
#include "core/store/runtime/ingestion/materialize_request.h"

#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/store/components/device_manager.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/metadata/artifact_id.h"

namespace marrowgate::store::runtime::ingestion {

absl::StatusOr<ResolvedMaterializeRequest> resolve_materialize_request(
    const DeviceKey& target_device, loading::MaterializeMode mode,
    const loading::MaterializeHints& hints, const components::DeviceManager& device_manager,
    std::optional<loading::DiskSource> disk_source) {
  return resolve_materialize_request(target_device, mode, hints, device_manager,
                                     std::move(disk_source),
                                     replica::GpuUuidRegistry::instance());
}

absl::StatusOr<ResolvedMaterializeRequest> resolve_materialize_request(
    const DeviceKey& target_device, loading::MaterializeMode mode,
    const loading::MaterializeHints& hints, const components::DeviceManager& device_manager,
    std::optional<loading::DiskSource> disk_source, const replica::GpuUuidRegistry& registry) {
  // The hints are kept exactly as given. With an empty hints id and variant id "mi2:a",
  // request.hints.artifact_id stays empty while canonical_artifact_id holds "mi2:a", so read the
  // id from the latter.
  ResolvedMaterializeRequest request;
  request.mode = mode;
  request.hints = hints;
  request.disk_source = std::move(disk_source);

  if (hints.variant.has_value()) {
    const loading::VariantIdentity& variant = *hints.variant;
    if (variant.canonical_artifact_id.empty()) {
      return absl::InvalidArgumentError(
          "VariantIdentity must provide canonical_artifact_id when present");
    }
    // An empty hints id counts as agreement, otherwise a request identified by its variant alone
    // would be refused. "mi2:a" beside "mi2:b" is a conflict.
    if (!hints.artifact_id.empty() && hints.artifact_id != variant.canonical_artifact_id) {
      return absl::InvalidArgumentError(
          "MaterializeHints.artifact_id must match VariantIdentity.canonical_artifact_id");
    }
    // Checked here so that the error names the variant's field; the later check would blame
    // MaterializeHints.artifact_id for the same string.
    if (auto valid = artifact_id::validate_artifact_id(variant.canonical_artifact_id);
        !valid.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "VariantIdentity.canonical_artifact_id must be a valid mi2: or cgid: identifier: ",
          valid.status().message()));
    }
    request.canonical_artifact_id = variant.canonical_artifact_id;
    request.requested_view_id = variant.view_id;
  } else {
    request.canonical_artifact_id = hints.artifact_id;
  }
  // Reached with an empty id only when there is no variant, since the variant branch has already
  // refused one.
  if (request.canonical_artifact_id.empty()) {
    return absl::InvalidArgumentError(
        "MaterializeHints must provide artifact_id or VariantIdentity.canonical_artifact_id");
  }
  if (auto valid = artifact_id::validate_artifact_id(request.canonical_artifact_id);
      !valid.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("MaterializeHints.artifact_id must be a valid mi2: or cgid: identifier: ",
                     valid.status().message()));
  }

  DeviceKey device = target_device;
  switch (device.kind) {
    case DeviceKey::Kind::kCpu:
      // Any index or UUID given for the CPU is dropped, so {kCpu, 3, "stale"} and {kCpu, -1, ""}
      // lead to the same destination key.
      device.device_id = -1;
      device.uuid.clear();
      break;
    case DeviceKey::Kind::kGpu:
      // A negative index is acceptable only beside a UUID, from which the registry can still find
      // the ordinal.
      if (device.uuid.empty() && device.device_id < 0) {
        return absl::InvalidArgumentError(
            absl::StrCat("Invalid GPU device ordinal: ", device.device_id));
      }
      device = registry.resolve(device);
      // The range check must follow the registry lookup, which can change the index. With two
      // devices, 0 and 1 pass and 2 is refused; an unknown UUID given with -1 is still -1 here and
      // is refused too.
      if (device.device_id < 0 || device.device_id >= device_manager.device_count()) {
        return absl::InvalidArgumentError(
            absl::StrCat("Invalid GPU device ordinal: ", device.device_id));
      }
      break;
    default:
      return absl::InvalidArgumentError("Unsupported target device type for materialize_replica()");
  }

  request.target_device = device;
  request.target_location = device.kind == DeviceKey::Kind::kGpu
                                ? common::memory::MemoryLocation::kGpu
                                : common::memory::MemoryLocation::kCpu;
  // Built from the normalised device, not from target_device, so a GPU named by index and the same
  // GPU named by its registered UUID share one key.
  request.dst_key = loading::ReplicaKey{request.canonical_artifact_id, request.requested_view_id,
                                        device, /*replica=*/0};
  return request;
}

}  // namespace marrowgate::store::runtime::ingestion

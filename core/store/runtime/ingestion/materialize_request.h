#pragma once

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"

// A replica request as the materialization service takes it, once resolved. The value types that
// carry it from the request services through the store engine, and its result back, are in
// runtime/context (materialize_hints.h, materialize_types.h).
namespace marrowgate::store {
namespace components {
class DeviceManager;
}
namespace replica {
class GpuUuidRegistry;
}
}  // namespace marrowgate::store

namespace marrowgate::store::runtime::ingestion {

// A request that passed `resolve_materialize_request`: identifiers valid, target device
// normalised (CPU {CPU, -1, ""}, GPU completed through the GPU UUID registry and inside the
// host's device count).
struct ResolvedMaterializeRequest {
  loading::MaterializeMode mode = loading::MaterializeMode::kAuto;
  DeviceKey target_device;
  loading::ReplicaKey dst_key;  // {canonical id, requested view, target device, replica 0}
  loading::MaterializeHints hints;
  std::optional<std::string> requested_view_id;  // the variant's view; absent without a variant
  std::string canonical_artifact_id;             // the variant's id, else the hints' artifact_id
  std::optional<loading::DiskSource> disk_source;
  common::memory::MemoryLocation target_location = common::memory::MemoryLocation::kCpu;
};

// Validates a replica request and builds its destination key. Every refusal is InvalidArgument
// naming what is wrong, checked in this order: the variant's identifier (present, agreeing with
// the hints, valid), the canonical identifier (present, valid), the device kind (CPU or GPU), the
// GPU ordinal (not negative without a UUID; inside [0, device count) once completed through
// `registry`). The mode is not checked here: the service refuses an unknown one.
absl::StatusOr<ResolvedMaterializeRequest> resolve_materialize_request(
    const DeviceKey& target_device, loading::MaterializeMode mode,
    const loading::MaterializeHints& hints, const components::DeviceManager& device_manager,
    std::optional<loading::DiskSource> disk_source);
absl::StatusOr<ResolvedMaterializeRequest> resolve_materialize_request(
    const DeviceKey& target_device, loading::MaterializeMode mode,
    const loading::MaterializeHints& hints, const components::DeviceManager& device_manager,
    std::optional<loading::DiskSource> disk_source, const replica::GpuUuidRegistry& registry);

}  // namespace marrowgate::store::runtime::ingestion

/*
 * Translates between GPU ordinals and UUIDs, and turns configured or requested placements into
 * device keys. Two hash maps, one for each direction, are written together under one mutex, and
 * lookups copy what they find before letting it go. The free functions keep no state: they choose
 * by device kind and leave GPU keys to the registry. Lookups treat an unregistered ordinal or UUID
 * as normal and return a key for it; check_managed_gpu_uuid is what turns an unknown UUID into an
 * error.
 */
#include "core/store/replica/gpu_uuid_registry.h"

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace marrowgate::store::replica {
namespace {

// CPU and GPU have no case because the caller, replica_device_from_config, handles both before it
// needs a name; here they would come out as UNKNOWN.
const char* device_type_name(DeviceKey::Kind kind) {
  switch (kind) {
    case DeviceKey::Kind::kRemote:
      return "REMOTE";
    case DeviceKey::Kind::kDisk:
      return "DISK";
    case DeviceKey::Kind::kNone:
      return "NONE";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

GpuUuidRegistry& GpuUuidRegistry::instance() {
  // A function-local static is initialised once even when threads race to the first call, and the
  // leaked object stays usable while other statics are destroyed at exit.
  static GpuUuidRegistry* const registry = new GpuUuidRegistry();
  return *registry;
}

void GpuUuidRegistry::register_device(int32_t ordinal, std::string uuid) {
  absl::MutexLock lock(&mu_);
  // Must come before the move below, which leaves uuid unspecified. Storing an empty UUID here
  // would make manages("") true.
  if (!uuid.empty()) by_uuid_[uuid] = ordinal;
  by_ordinal_[ordinal] = std::move(uuid);
}

DeviceKey GpuUuidRegistry::gpu_location(int32_t ordinal) const {
  DeviceKey key{DeviceKey::Kind::kGpu, ordinal, ""};
  absl::MutexLock lock(&mu_);
  if (auto it = by_ordinal_.find(ordinal); it != by_ordinal_.end()) key.uuid = it->second;
  return key;
}

DeviceKey GpuUuidRegistry::resolve(const DeviceKey& device) const {
  if (device.kind != DeviceKey::Kind::kGpu) return device;
  DeviceKey key = device;
  absl::MutexLock lock(&mu_);
  if (device.uuid.empty()) {
    if (auto it = by_ordinal_.find(device.device_id); it != by_ordinal_.end()) {
      key.uuid = it->second;
    }
  } else if (auto it = by_uuid_.find(device.uuid); it != by_uuid_.end()) {
    key.device_id = it->second;
  }
  return key;
}

bool GpuUuidRegistry::manages(std::string_view uuid) const {
  absl::MutexLock lock(&mu_);
  return by_uuid_.contains(std::string(uuid));
}

absl::Status check_managed_gpu_uuid(const GpuUuidRegistry& registry, std::string_view field,
                                    std::string_view uuid) {
  if (uuid.empty() || registry.manages(uuid)) return absl::OkStatus();
  // The value is the caller's: escaped and cut, so that it cannot break or flood a log line.
  constexpr size_t kShown = 128;
  // Cutting before escaping keeps an escape sequence from being split. The limit therefore counts
  // input bytes: 128 unprintable ones can become 512 characters.
  std::string shown =
      absl::CHexEscape(absl::string_view(uuid.data(), std::min(uuid.size(), kShown)));
  if (uuid.size() > kShown) shown += "...";
  return absl::InvalidArgumentError(absl::StrCat(absl::string_view(field.data(), field.size()),
                                                 " names no GPU of this daemon: ", shown));
}

absl::StatusOr<DeviceKey> replica_device_from_config(DeviceKey::Kind device_type,
                                                     int32_t local_device_id,
                                                     const GpuUuidRegistry& registry) {
  switch (device_type) {
    case DeviceKey::Kind::kCpu:
      if (local_device_id >= 0) {
        return absl::InvalidArgumentError(
            "ReplicaConfig placement is inconsistent: device_type=CPU requires "
            "local_device_id=-1; use device_type=GPU for GPU replicas");
      }
      return DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
    case DeviceKey::Kind::kGpu:
      if (local_device_id < 0) {
        return absl::InvalidArgumentError(
            "ReplicaConfig placement is inconsistent: device_type=GPU requires local_device_id "
            ">= 0");
      }
      // Registration is not required: an unknown ordinal 2 still succeeds, as {GPU, 2, ""}.
      return registry.gpu_location(local_device_id);
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("ReplicaConfig device_type=", device_type_name(device_type),
                       " is not supported for local Replica creation"));
  }
}

DeviceKey canonical_device(const DeviceKey& device, const GpuUuidRegistry& registry) {
  switch (device.kind) {
    case DeviceKey::Kind::kCpu:
      return DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
    case DeviceKey::Kind::kGpu:
      return registry.resolve(device);
    default:
      return device;
  }
}

DeviceKey memory_location_from_request(const GpuUuidRegistry& registry, DeviceKey::Kind device_type,
                                       std::string_view device_uuid,
                                       std::optional<int32_t> device_ordinal) {
  if (!device_uuid.empty()) {
    // The 0 is what resolve leaves in place for an unknown UUID, and device_ordinal is not
    // consulted: "X" with ordinal 3 gives {GPU, 0, "X"}.
    return registry.resolve(DeviceKey{DeviceKey::Kind::kGpu, 0, std::string(device_uuid)});
  }
  switch (device_type) {
    case DeviceKey::Kind::kCpu:
      return DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
    case DeviceKey::Kind::kGpu:
      if (device_ordinal.has_value() && *device_ordinal >= 0) {
        return registry.gpu_location(*device_ordinal);
      }
      return registry.gpu_location(0);
    default:
      return registry.gpu_location(0);
  }
}

}  // namespace marrowgate::store::replica

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/device_key.h"

namespace marrowgate::store::replica {

// The process-wide table between GPU ordinals and GPU UUIDs, so that a device key made from an
// ordinal carries the UUID and one made from a UUID carries the ordinal. The device manager fills
// it at start-up; everything else reads it. Thread-safe: one mutex, a leaf in every lock order.
// `instance()` is created on first use and never destroyed; tests may build their own.
class GpuUuidRegistry {
 public:
  GpuUuidRegistry() = default;
  GpuUuidRegistry(const GpuUuidRegistry&) = delete;
  GpuUuidRegistry& operator=(const GpuUuidRegistry&) = delete;

  static GpuUuidRegistry& instance();

  // Records ordinal -> uuid (replacing an earlier UUID of the ordinal) and, for a non-empty uuid,
  // uuid -> ordinal. A UUID registered earlier for the same ordinal still resolves to it.
  void register_device(int32_t ordinal, std::string uuid);

  // {GPU, ordinal, the UUID registered for it or empty}. Never fails.
  DeviceKey gpu_location(int32_t ordinal) const;

  // Completes a GPU key: with a UUID, the ordinal registered for that UUID (the UUID wins over the
  // key's ordinal); without one, the UUID registered for its ordinal. Unregistered values and
  // keys of other kinds come back unchanged.
  DeviceKey resolve(const DeviceKey& device) const;

  // Whether `uuid` was registered for a GPU of this process.
  bool manages(std::string_view uuid) const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<int32_t, std::string> by_ordinal_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, int32_t> by_uuid_ ABSL_GUARDED_BY(mu_);
};

// The device of a replica to be created, from its configured device type and local device id:
// CPU needs id -1 (any negative id is taken as the host) and gives {CPU, -1, ""}; GPU needs an id
// of 0 or more and gives the registry's GPU key for it; every other type is InvalidArgument.
absl::StatusOr<DeviceKey> replica_device_from_config(
    DeviceKey::Kind device_type, int32_t local_device_id,
    const GpuUuidRegistry& registry = GpuUuidRegistry::instance());

// The form in which device keys are used as table keys: every CPU key becomes {CPU, -1, ""}, a
// GPU key is completed through the registry, other kinds are returned unchanged.
DeviceKey canonical_device(const DeviceKey& device,
                           const GpuUuidRegistry& registry = GpuUuidRegistry::instance());

// OK when `uuid` is empty or names a GPU registered in `registry`; otherwise InvalidArgument
// naming `field` and the value ("<field> names no GPU of this daemon: <uuid>"). Requests check
// their UUID with it before anything is allocated: the resolvers below fall back to GPU 0 for a
// UUID they do not know, and a load answered there would tell its client that its bytes sit on
// a device that does not exist.
absl::Status check_managed_gpu_uuid(const GpuUuidRegistry& registry, std::string_view field,
                                    std::string_view uuid);

// The device a request names by device type, GPU UUID text and an optional ordinal. A non-empty
// UUID names a GPU whatever the type: the registry's ordinal for it, ordinal 0 when it is not
// registered. Without a UUID, CPU is {CPU, -1, ""}, GPU is the registry's key for the ordinal
// when it is present and not negative, else for ordinal 0, and every other type is the registry's
// key for GPU 0. Never fails: callers check the kind and ordinal they need.
DeviceKey memory_location_from_request(const GpuUuidRegistry& registry, DeviceKey::Kind device_type,
                                       std::string_view device_uuid,
                                       std::optional<int32_t> device_ordinal = std::nullopt);

}  // namespace marrowgate::store::replica

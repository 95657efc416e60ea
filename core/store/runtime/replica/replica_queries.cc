// Read-only questions about registered replicas and GPUs. Every registry lookup refreshes the
// entries it returns (their last access), which moves them back in the eviction order; results are
// snapshots that may be stale as soon as they are returned.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_types.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using replica::MemoryState;

// Tells whether memory is held, not whether its bytes are complete: a replica that is allocated or
// still loading counts. Callers that need readable bytes compare with `kLoaded` themselves.
bool resident(MemoryState state) {
  return state == MemoryState::kAllocated || state == MemoryState::kLoading ||
         state == MemoryState::kLoaded;
}

// Applies the same three conditions as `registrar_()` in the replica runtime. The local shared
// pointer keeps the manager alive between the checks.
bool communication_usable(const RuntimeContext& context) {
  std::shared_ptr<components::CommunicationManager> manager = context.communication_manager();
  return manager != nullptr && manager->initialized() && manager->communicator() != nullptr;
}

// The UUID of the GPU that owns the replica's first GPU chunk; empty on any failure.
std::string owning_gpu_uuid(const replica::Replica& r, const components::DeviceManager& devices) {
  std::vector<void*> pointers = r.load_controller()->get_pointer(MemoryLocation::kGpu);
  if (pointers.empty() || pointers[0] == nullptr) return "";
  cuda::cudaPointerAttributes attributes{};
  // The device number is used only when the call succeeds and CUDA reports device memory; for
  // another kind of pointer it would not name an owning GPU.
  if (!cuda::pointer_get_attributes(pointers[0], &attributes).ok() ||
      attributes.type != cuda::cudaMemoryTypeDevice) {
    return "";
  }
  absl::StatusOr<const components::DeviceManager::DeviceInfo*> info =
      devices.get_device_info(attributes.device);
  return info.ok() ? (*info)->uuid : "";
}

}  // namespace

std::vector<ReplicaStatusRecord> ReplicaRuntime::list_replicas() {
  ReplicaInstanceRegistry& registry = replica_registry();
  // Read once before the loop, so the records of one listing agree on whether communication was
  // available.
  const bool usable = communication_usable(*context_);
  const auto now = std::chrono::system_clock::now();
  std::vector<ReplicaStatusRecord> out;
  for (const ReplicaKey& key : registry.list_by_last_access()) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    // The key list is a snapshot, so a replica can be unregistered before its lookup; it is then
    // left out and the listing goes on.
    if (!found.ok()) continue;
    const replica::Replica& r = **found;
    // Each state is read once and reused, so the location and `remote_readable` of a record cannot
    // contradict each other when a load finishes meanwhile.
    const MemoryState cpu = r.get_memory_state(MemoryLocation::kCpu);
    const MemoryState gpu = r.get_memory_state(MemoryLocation::kGpu);
    ReplicaStatusRecord record;
    record.key = key;
    record.artifact_id = key.artifact_id;
    absl::StatusOr<uint64_t> size = r.artifact_size();
    // An unknown size is reported as 0 and does not drop the record, so 0 does not prove that the
    // artifact is empty.
    record.size_bytes = size.ok() ? *size : 0;
    record.cpu_location = resident(cpu) ? MemoryLocation::kCpu : MemoryLocation::kNone;
    record.gpu_location = resident(gpu) ? MemoryLocation::kGpu : MemoryLocation::kNone;
    if (key.device.kind == DeviceKey::Kind::kGpu && resident(gpu)) {
      record.gpu_device_id = key.device.device_id;
      // The UUID in the key is preferred; only a key without one costs a CUDA pointer query, which
      // may still yield an empty string.
      record.gpu_uuid = !key.device.uuid.empty() ? key.device.uuid
                                                  : owning_gpu_uuid(r, device_manager());
    }
    // Stricter than residency: with the host copy in `kLoading` and no GPU copy, the record shows
    // a host location but is not remotely readable. One loaded copy, on either side, is enough.
    record.remote_readable =
        usable && (cpu == MemoryState::kLoaded || gpu == MemoryState::kLoaded);
    record.loaded_at = now;
    record.updated_at = now;
    out.push_back(std::move(record));
  }
  return out;
}

// Lists a replica only for the location its key names, unlike `list_replicas`, which reports host
// and GPU memory side by side. A GPU key whose host copy alone is resident is therefore left out.
std::vector<PublishedReplicaRecord> ReplicaRuntime::list_published_replicas() {
  ReplicaInstanceRegistry& registry = replica_registry();
  const bool usable = communication_usable(*context_);
  std::vector<PublishedReplicaRecord> out;
  for (const ReplicaKey& key : registry.list_by_last_access()) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    if (!found.ok()) continue;
    const bool gpu_key = key.device.kind == DeviceKey::Kind::kGpu;
    if (gpu_key && key.device.device_id < 0) continue;
    const MemoryLocation location = gpu_key ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    const MemoryState state = (*found)->get_memory_state(location);
    // A key whose publish state was never set reads as 0 and so fails the test below.
    const uint8_t publish_state = get_replica_publish_state(key);
    if (!resident(state) || (publish_state != 1 && publish_state != 2)) continue;
    // This is a copy made under the table's lock, so moving its fields out below leaves the stored
    // registration intact. A published replica without a registration is still listed, with the
    // default export fields. Publish state and registration have separate locks, so the two may
    // come from slightly different moments.
    ExportRegistration registration = get_export_registration(key);
    PublishedReplicaRecord record;
    record.key = key;
    // Looks the replica up a second time, so one unregistered since the first lookup gets size 0
    // here.
    record.size_bytes = replica_size_or_zero_(key);
    record.location = location;
    record.remote_readable = usable && state == MemoryState::kLoaded;
    record.publish_state = publish_state;
    record.remote_memory_keys = std::move(registration.remote_memory_keys);
    record.buffer_sizes = std::move(registration.buffer_sizes);
    record.export_state = registration.state;
    record.export_generation = registration.generation;
    record.text = std::move(registration.text);
    out.push_back(std::move(record));
  }
  return out;
}

// Without a pool the answer is 0, the same as for an exhausted one.
uint64_t ReplicaRuntime::memory_pool_available_bytes() const {
  std::shared_ptr<common::memory::PinnedBufferPool> pool = context_->memory_pool();
  return pool != nullptr ? pool->free_bytes() : 0;
}

absl::StatusOr<uint64_t> ReplicaRuntime::get_replica_size(const ReplicaKey& key) {
  // Keys from callers are brought to canonical form before the lookup; the listing methods skip
  // this because their keys come from the registry itself.
  absl::StatusOr<std::shared_ptr<replica::Replica>> found =
      replica_registry().find(canonical_replica_key(key));
  if (!found.ok()) return absl::NotFoundError("Replica not found");
  return (*found)->artifact_size();
}

uint8_t ReplicaRuntime::get_replica_memory_state(const ReplicaKey& key, bool gpu) {
  absl::StatusOr<std::shared_ptr<replica::Replica>> found =
      replica_registry().find(canonical_replica_key(key));
  // An unknown key gives the same value as a registered replica in `kUninitialized`, so callers
  // cannot tell the two apart from this result.
  if (!found.ok()) return static_cast<uint8_t>(MemoryState::kUninitialized);
  return static_cast<uint8_t>(
      (*found)->get_memory_state(gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu));
}

// The device kind is checked before the registry is asked, so a host key yields an
// invalid-argument error whether or not it is registered.
absl::StatusOr<void*> ReplicaRuntime::get_replica_gpu_memory(const ReplicaKey& key) {
  if (key.device.kind != DeviceKey::Kind::kGpu) {
    return absl::InvalidArgumentError("ReplicaKey does not reference a GPU device");
  }
  absl::StatusOr<std::shared_ptr<replica::Replica>> found =
      replica_registry().find(canonical_replica_key(key));
  if (!found.ok()) return absl::NotFoundError("Replica not found");
  std::vector<void*> pointers = (*found)->load_controller()->get_pointer(MemoryLocation::kGpu);
  if (pointers.empty() || pointers[0] == nullptr) {
    return absl::FailedPreconditionError("GPU memory not available");
  }
  // This is the address of the first chunk alone. The local shared pointer ends with the call, so
  // holding the address does not keep the replica or its memory alive.
  return pointers[0];
}

std::vector<DeviceKey> ReplicaRuntime::find_resident_devices(
    std::string_view artifact_id, const std::optional<std::string>& view_id) {
  ReplicaInstanceRegistry& registry = replica_registry();
  std::vector<DeviceKey> out;
  // Several views of an artifact can sit on one device. Two resident replicas with the same GPU
  // key give one entry, placed where the first was met.
  absl::flat_hash_set<DeviceKey> seen;
  for (const ReplicaKey& key : registry.find_by_artifact(artifact_id)) {
    // Filtering comes before the lookup, so replicas of other views do not have their last access
    // refreshed by this question.
    if (!passes_view_filter(key, view_id)) continue;
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    if (!found.ok()) continue;
    // Only memory of the kind the key names counts: a GPU key that is resident on the host alone
    // adds no device.
    std::optional<DeviceKey> device;
    if (key.device.kind == DeviceKey::Kind::kGpu &&
        resident((*found)->get_memory_state(MemoryLocation::kGpu))) {
      device = DeviceKey{DeviceKey::Kind::kGpu, key.device.device_id, key.device.uuid};
    } else if (key.device.kind == DeviceKey::Kind::kCpu &&
               resident((*found)->get_memory_state(MemoryLocation::kCpu))) {
      device = DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
    }
    if (device.has_value() && seen.insert(*device).second) out.push_back(*device);
  }
  return out;
}

// Returns the single GPU holding the artifact, or -1 when none does. Records on devices 0 and 0
// give 0, while 0 and 1 give the ambiguity error. Because it goes through `list_replicas`, it
// looks up all registered replicas, not just those of this artifact.
absl::StatusOr<int32_t> ReplicaRuntime::resolve_artifact_gpu_device(
    std::string_view artifact_id, const std::optional<std::string>& view_id) {
  std::optional<int32_t> answer;
  for (const ReplicaStatusRecord& record : list_replicas()) {
    if (record.artifact_id != artifact_id || !passes_view_filter(record.key, view_id) ||
        record.gpu_location != MemoryLocation::kGpu) {
      continue;
    }
    if (!answer.has_value()) {
      answer = record.gpu_device_id;
    } else if (*answer != record.gpu_device_id) {
      return absl::InvalidArgumentError(
          "ambiguous artifact residency across multiple GPUs; device_id required");
    }
  }
  return answer.value_or(-1);
}

std::vector<ReplicaKey> ReplicaRuntime::list_resident_keys_on_device(const DeviceKey& device_in) {
  // The device index is searched with the canonical form, so differently written forms of the same
  // device lead to the same replicas.
  const DeviceKey device = replica::canonical_device(device_in);
  std::optional<MemoryLocation> location;
  if (device.kind == DeviceKey::Kind::kCpu) location = MemoryLocation::kCpu;
  if (device.kind == DeviceKey::Kind::kGpu) location = MemoryLocation::kGpu;
  std::vector<ReplicaKey> out;
  // A device that is neither host nor GPU has no memory location to test, so the result is empty
  // without touching the registry.
  if (!location.has_value()) return out;
  ReplicaInstanceRegistry& registry = replica_registry();
  for (const ReplicaKey& key : registry.find_by_device(device)) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    if (found.ok() && resident((*found)->get_memory_state(*location))) out.push_back(key);
  }
  return out;
}

std::vector<uint8_t> ReplicaRuntime::get_gpu_chunk_states(std::string_view artifact_id,
                                                          int32_t device) {
  ReplicaInstanceRegistry& registry = replica_registry();
  // The first key of the artifact on this device decides the answer, and later matches are not
  // consulted. An empty result also covers a device without a replica and one unregistered before
  // its lookup.
  for (const ReplicaKey& key : registry.find_by_artifact(artifact_id)) {
    if (key.device.kind != DeviceKey::Kind::kGpu || key.device.device_id != device) continue;
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    if (!found.ok()) return {};
    return (*found)->load_controller()->chunk_states(MemoryLocation::kGpu, device);
  }
  return {};
}

absl::StatusOr<uint64_t> ReplicaRuntime::get_gpu_total_memory(int32_t device) const {
  absl::StatusOr<const components::DeviceManager::DeviceInfo*> info =
      device_manager().get_device_info(device);
  // The device manager's own error is passed on, so an unknown device is not reported as a size of
  // 0.
  if (!info.ok()) return info.status();
  return (*info)->total_memory_bytes;
}

absl::StatusOr<uint64_t> ReplicaRuntime::get_gpu_free_memory(int32_t device) {
  return device_manager().query_free_memory(device);
}

}  // namespace marrowgate::store::runtime

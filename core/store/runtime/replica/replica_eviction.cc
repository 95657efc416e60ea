#include "core/store/runtime/replica/replica_eviction.h"

#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/store/components/device_manager.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica_key.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"

// Both eviction paths share one loop: try the candidates in order, and after each release that
// succeeded ask whether enough has been freed. Skipped candidates (the victim's non-OK answers)
// only steer the loop; they are neither returned nor logged. No path ever withdraws an export or a
// lease to make room: memory a peer, a client or a writer still uses is refused by the load
// controller (exported chunks) or by the checks of the victim, and the candidate is skipped.
namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using replica::MemoryState;

struct EvictionSteps {
  std::function<std::vector<ReplicaKey>()> candidates;
  std::function<absl::Status(const ReplicaKey&)> victim;
  std::function<void()> after_eviction;
  std::function<void(const ReplicaKey&)> evicted;
  std::function<bool()> enough;
};

absl::Status evict_until_enough(const EvictionSteps& steps) {
  for (const ReplicaKey& key : steps.candidates()) {
    if (!steps.victim(key).ok()) continue;
    steps.after_eviction();
    steps.evicted(key);
    if (steps.enough()) return absl::OkStatus();
  }
  return absl::ResourceExhaustedError("Could not free enough memory");
}

// Whether any chunk of the replica's host region is pinned (an export, a client's memfd lease, a
// direct write) or, with `count_leases`, held by a stable lease.
bool host_memory_held(const replica::Replica& r, bool count_leases) {
  const replica::ReplicaLoadController* controller = r.load_controller();
  if (controller == nullptr || controller->memory_authority() == nullptr) return false;
  for (const replica::ChunkSnapshot& chunk :
       controller->memory_authority()->chunk_snapshot(controller->replica_key())) {
    if (chunk.pin_count != 0 || chunk.cpu_exported) return true;
    if (count_leases && chunk.stable_lease_count != 0) return true;
  }
  return false;
}

}  // namespace

absl::Status free_gpu_memory_by_eviction(ReplicaInstanceRegistry& registry,
                                         components::DeviceManager& device_manager,
                                         StoreMetrics& metrics, int32_t device, uint64_t bytes) {
  absl::StatusOr<uint64_t> baseline = device_manager.query_free_memory(device);
  if (!baseline.ok()) return baseline.status();
  EvictionSteps steps;
  steps.candidates = [&registry] { return registry.list_by_last_access(); };
  steps.victim = [&registry, device](const ReplicaKey& key) -> absl::Status {
    if (key.device.kind != DeviceKey::Kind::kGpu || key.device.device_id != device) {
      return absl::FailedPreconditionError("not target device");
    }
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    if (!found.ok()) return found.status();
    if ((*found)->get_memory_state(MemoryLocation::kGpu) != MemoryState::kLoaded) {
      return absl::FailedPreconditionError("not loaded");
    }
    if ((*found)->verification_pending()) return absl::FailedPreconditionError("being verified");
    // Refused by the load controller while any GPU chunk is exported or marked for a client.
    return (*found)->release_memory(MemoryLocation::kGpu);
  };
  steps.after_eviction = [&metrics] { metrics.record_gpu_eviction(); };
  steps.evicted = [](const ReplicaKey&) {};
  steps.enough = [&device_manager, device, before = *baseline, bytes] {
    absl::StatusOr<uint64_t> now = device_manager.query_free_memory(device);
    if (!now.ok()) return false;
    const uint64_t freed = *now > before ? *now - before : 0;  // below the baseline: nothing
    return freed >= bytes;
  };
  return evict_until_enough(steps);
}

absl::Status ReplicaRuntime::free_pinned_pool_by_eviction(uint64_t bytes) {
  const components::StableDramCacheManager::Clock::time_point now =
      components::StableDramCacheManager::Clock::now();
  const std::shared_ptr<components::StableDramCacheManager> cache = context_->stable_cache();
  const std::shared_ptr<common::memory::PinnedBufferPool> pool = context_->memory_pool();
  ReplicaInstanceRegistry& registry = replica_registry();
  EvictionSteps steps;
  steps.candidates = [&registry] { return registry.list_by_last_access(); };
  steps.victim = [&registry, &cache, now](const ReplicaKey& key) -> absl::Status {
    if (cache != nullptr && !cache->can_release_cpu_memory(key, now)) {
      return absl::FailedPreconditionError("stable cache policy prevents eviction");
    }
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    if (!found.ok()) return found.status();
    if ((*found)->verification_pending()) return absl::FailedPreconditionError("being verified");
    // The stable cache judges the host replicas it may hold (pins, leases beyond its own, the
    // promise made); for every other replica nothing pinned or leased is released here either.
    const bool cache_judged = cache != nullptr && key.device.kind == DeviceKey::Kind::kCpu;
    if (!cache_judged && host_memory_held(**found, /*count_leases=*/true)) {
      return absl::FailedPreconditionError("host memory in use");
    }
    // The device kind is not examined: a GPU replica's host copy goes as well.
    return release_held_memory(**found, MemoryLocation::kCpu);
  };
  steps.after_eviction = [this] { metrics().record_gpu_eviction(); };
  steps.evicted = [this, &cache](const ReplicaKey& key) {
    if (cache != nullptr) cache->evict_entry(key, nullptr, "pinned_pool_eviction");
    publish_replica_event_(RuntimeEventKind::kReplicaRemoved, key, replica_size_or_zero_(key));
  };
  steps.enough = [&pool, bytes] { return (pool != nullptr ? pool->free_bytes() : 0) >= bytes; };
  return evict_until_enough(steps);
}

}  // namespace marrowgate::store::runtime

#include "core/store/runtime/replica/replica_eviction.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "core/common/descriptor_budget.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/store/components/device_manager.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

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

// Whatever of a replica's host memory is allocated, held or not.
uint64_t host_bytes(const replica::Replica& r) {
  const MemoryState state = r.get_memory_state(MemoryLocation::kCpu);
  if (state != MemoryState::kAllocated && state != MemoryState::kLoading &&
      state != MemoryState::kLoaded) {
    return 0;
  }
  absl::StatusOr<uint64_t> size = r.artifact_size();
  return size.ok() ? *size : 0;
}

// The pinned-pool eviction's rules for releasing a host copy to make room: the stable cache judges
// the host replicas it may hold; nothing pinned, exported or leased is released for any other
// either, nor what is loading or being verified.
bool host_memory_releasable(const ReplicaKey& key, const replica::Replica& r,
                            components::StableDramCacheManager* cache,
                            components::StableDramCacheManager::Clock::time_point now) {
  if (r.get_memory_state(MemoryLocation::kCpu) != MemoryState::kLoaded ||
      r.verification_pending()) {
    return false;
  }
  if (cache != nullptr && !cache->can_release_cpu_memory(key, now)) return false;
  const bool cache_judged = cache != nullptr && key.device.kind == DeviceKey::Kind::kCpu;
  return cache_judged || !host_memory_held(r, /*count_leases=*/true);
}

// Whether the replica's host region is a memory file of its own (one descriptor).
bool holds_memory_file(const replica::Replica& r) {
  const replica::ReplicaLoadController* controller = r.load_controller();
  if (controller == nullptr || controller->memory_authority() == nullptr) return false;
  const replica::UnifiedMemoryAuthority& uma = *controller->memory_authority();
  absl::StatusOr<replica::CpuMemfdRegion> region =
      uma.get_cpu_memfd_region(controller->replica_key());
  return region.ok() && region->memfd >= 0 && !uma.cpu_region_packed(controller->replica_key());
}

}  // namespace

bool ReplicaRuntime::release_idle_host_memory_(const ReplicaKey& key,
                                               const std::shared_ptr<replica::Replica>& r,
                                               uint64_t size, const char* reason,
                                               const std::string& why) {
  if (!release_held_memory(*r, MemoryLocation::kCpu).ok()) return false;
  if (const std::shared_ptr<components::StableDramCacheManager> cache = context_->stable_cache()) {
    cache->evict_entry(key, r, reason);
  }
  publish_replica_event_(RuntimeEventKind::kReplicaRemoved, key, size);
  LOG(INFO) << "Released the host memory of replica artifact_id=" << key.artifact_id
            << " size_bytes=" << size << " to keep " << why;
  return true;
}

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
    // Released under the verification, the hasher would read freed memory and the replica pass
    // with a digest of whatever it then held.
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
    // As on the GPU: memory being hashed is not freed under the hasher.
    if ((*found)->verification_pending()) return absl::FailedPreconditionError("being verified");
    // The stable cache judges the host replicas it may hold (pins, leases beyond its own, the
    // promise made); for every other replica nothing pinned or leased is released here either:
    // a read, a hash or a peer transfer would go on in freed memory, and a stable lease's holder
    // would lose the bytes it was promised.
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

absl::Status ReplicaRuntime::keep_host_memory_within_stable_tier(
    uint64_t incoming_bytes, const replica::Replica* incoming) {
  const std::shared_ptr<MemoryTierBudget> budget = context_->memory_tier_budget();
  const uint64_t tier = budget != nullptr ? budget->snapshot().stable_total_bytes : 0;
  if (tier == 0) return absl::OkStatus();
  const components::StableDramCacheManager::Clock::time_point now =
      components::StableDramCacheManager::Clock::now();
  const std::shared_ptr<components::StableDramCacheManager> cache = context_->stable_cache();
  using Listed = std::pair<ReplicaKey, std::shared_ptr<replica::Replica>>;
  const std::vector<Listed> replicas = replica_registry().list_replicas_by_last_access();
  uint64_t resident = 0;
  uint64_t held = 0;
  std::vector<const Listed*> victims;  // least recently used first
  for (const Listed& listed : replicas) {
    const replica::Replica& r = *listed.second;
    if (&r == incoming) continue;
    const uint64_t bytes = host_bytes(r);
    if (bytes == 0) continue;
    resident += bytes;
    if (host_memory_releasable(listed.first, r, cache.get(), now)) {
      victims.push_back(&listed);
    } else {
      held += bytes;
    }
  }
  const auto fits = [tier, incoming_bytes](uint64_t taken) {
    return taken <= tier && incoming_bytes <= tier - taken;
  };
  if (fits(resident)) return absl::OkStatus();
  // Releasing idle replicas for a load that would not fit even then only costs their next load.
  if (!fits(held)) {
    return absl::ResourceExhaustedError(
        absl::StrCat("host replicas that are held take ", held, " of the ", tier,
                     " bytes of the stable tier; ", incoming_bytes, " more do not fit"));
  }
  const std::string why =
      absl::StrCat("host replicas within engine.memory_tiers.stable_bytes=", tier);
  for (const Listed* listed : victims) {
    const auto& [key, r] = *listed;
    const uint64_t size = host_bytes(*r);
    if (!release_idle_host_memory_(key, r, size, "stable_tier_eviction", why)) continue;
    resident -= std::min(resident, size);
    if (fits(resident)) return absl::OkStatus();
  }
  return absl::ResourceExhaustedError(
      absl::StrCat("host replicas take ", resident, " of the ", tier,
                   " bytes of the stable tier; ", incoming_bytes, " more do not fit"));
}

absl::Status ReplicaRuntime::keep_host_descriptors_within_budget(const replica::Replica& incoming) {
  const replica::ReplicaLoadController* controller = incoming.load_controller();
  const replica::UnifiedMemoryAuthority* uma =
      controller != nullptr ? controller->memory_authority().get() : nullptr;
  if (uma == nullptr) return absl::OkStatus();
  const bool needs_file = !holds_memory_file(incoming) &&
                          uma->region_is_memory_file(incoming.artifact_size().value_or(0));
  const bool exported = uma->memfd_backed();
  return make_descriptor_room_((needs_file ? 1 : 0) + (exported ? 1 : 0), &incoming);
}

absl::Status ReplicaRuntime::make_descriptor_room_(uint64_t descriptors,
                                                   const replica::Replica* incoming) {
  if (release_idle_memory_files_(descriptors, incoming)) return absl::OkStatus();
  return common::DescriptorBudget::process().charge("host replica", descriptors).status();
}

bool ReplicaRuntime::release_idle_memory_files_(uint64_t descriptors,
                                                const replica::Replica* incoming) {
  common::DescriptorBudget& budget = common::DescriptorBudget::process();
  if (budget.available() >= descriptors) return true;
  // The descriptors of held replicas lived outside every bound: enough held loads took the whole
  // descriptor table. An idle replica gives its memory file back here, as the pinned-pool
  // eviction gives its memory back, so that a load finds room while anything is idle.
  const components::StableDramCacheManager::Clock::time_point now =
      components::StableDramCacheManager::Clock::now();
  const std::shared_ptr<components::StableDramCacheManager> cache = context_->stable_cache();
  const std::string why = absl::StrCat("the descriptors held for clients within RLIMIT_NOFILE ",
                                       budget.limit(), " less its reserve of ", budget.reserve());
  for (const auto& [key, r] : replica_registry().list_replicas_by_last_access()) {
    if (r.get() == incoming || !holds_memory_file(*r) ||
        !host_memory_releasable(key, *r, cache.get(), now)) {
      continue;
    }
    if (!release_idle_host_memory_(key, r, host_bytes(*r), "descriptor_budget_eviction", why)) {
      continue;
    }
    if (budget.available() >= descriptors) return true;
  }
  return false;
}

}  // namespace marrowgate::store::runtime

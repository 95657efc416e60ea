/*
 * Brings replica keys to the one form the runtime compares, and does the small computations its
 * operations share. The functions keep no state of their own: they work from their arguments, and
 * the device form comes from the replica module. Releasing memory is the only call here that acts
 * on a replica.
 */
#include "core/store/runtime/replica/replica_keys.h"

#include <algorithm>
#include <vector>

#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"

namespace marrowgate::store::runtime {

loading::ReplicaKey canonical_replica_key(const loading::ReplicaKey& key) {
  loading::ReplicaKey out = key;
  out.device = replica::canonical_device(key.device);
  return out;
}

bool passes_view_filter(const loading::ReplicaKey& key, const std::optional<std::string>& view_id) {
  // An absent view id compares unequal to a present one, so a canonical replica never matches a
  // named view.
  if (view_id.has_value() && !view_id->empty()) return key.view_id == view_id;
  return !key.view_id.has_value() || key.view_id->empty();
}

uint64_t stable_lease_bytes(const replica::AllocationLayout& layout,
                            absl::Span<const uint32_t> chunks) {
  const uint64_t size = layout.size_bytes;
  const uint64_t chunk = layout.chunk_bytes;
  if (size == 0 || chunk == 0) return 0;
  std::vector<uint32_t> sorted(chunks.begin(), chunks.end());
  // Sorting puts repeated indices side by side, which `std::unique` needs to drop them all.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  uint64_t total = 0;
  for (uint32_t index : sorted) {
    // A start that would overflow lies past any region.
    if (index != 0 && chunk > UINT64_MAX / index) continue;
    const uint64_t start = chunk * index;
    if (start >= size) continue;
    // The skips above keep `size - start` from wrapping. Distinct chunks do not overlap, so the
    // total never exceeds `size`.
    total += std::min(chunk, size - start);
  }
  return total;
}

absl::Status release_held_memory(replica::Replica& replica,
                                 common::memory::MemoryLocation location) {
  const replica::MemoryState state = replica.get_memory_state(location);
  if (state == replica::MemoryState::kUninitialized ||
      state == replica::MemoryState::kUnallocated) {
    return absl::NotFoundError("nothing to release");
  }
  return replica.release_memory(location);
}

const char* location_name(common::memory::MemoryLocation location) {
  return location == common::memory::MemoryLocation::kGpu ? "GPU" : "CPU";
}

}  // namespace marrowgate::store::runtime

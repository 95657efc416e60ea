#include "core/store/memory_tier_lease_binding.h"

#include <algorithm>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace marrowgate::store {

absl::StatusOr<std::vector<uint32_t>> resolve_lease_chunk_indices(
    const components::MemoryTierLease& lease, uint64_t region_bytes, uint64_t chunk_bytes) {
  if (chunk_bytes == 0) {
    return absl::FailedPreconditionError(
        "artifact_chunk_bytes must be non-zero for memory tier lease binding");
  }
  // No overflow: ceil without adding chunk_bytes - 1 to the size.
  const uint64_t available = region_bytes / chunk_bytes + (region_bytes % chunk_bytes != 0);
  if (available == 0) {
    return absl::FailedPreconditionError("artifact has no CPU chunks available for stable lease");
  }
  std::vector<uint32_t> indices;
  if (lease.chunk_ids.empty()) {
    const uint32_t start = lease.chunk_range.start;
    if (start >= available) {
      return absl::OutOfRangeError(
          absl::StrFormat("chunk_start=%u is outside available chunks=%llu", start,
                          static_cast<unsigned long long>(available)));
    }
    const uint64_t rest = available - start;
    const uint64_t count =
        lease.chunk_range.count == 0 ? rest : std::min<uint64_t>(lease.chunk_range.count, rest);
    indices.reserve(count);
    for (uint64_t i = 0; i < count; ++i) indices.push_back(static_cast<uint32_t>(start + i));
  } else {
    indices = lease.chunk_ids;
  }
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  for (const uint32_t index : indices) {
    if (index >= available) {
      return absl::OutOfRangeError(
          absl::StrFormat("chunk index %u exceeds available chunks=%llu", index,
                          static_cast<unsigned long long>(available)));
    }
  }
  return indices;
}

}  // namespace marrowgate::store

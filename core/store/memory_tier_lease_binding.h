#pragma once

#include <cstdint>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/components/global_store_client_interface.h"

namespace marrowgate::store {

// The chunks of a replica's host region that a memory-tier lease names, ascending and without
// duplicates: its `chunk_ids` when it lists any (the range is then ignored), else `chunk_range`
// (a count of 0 means every chunk from the start; the count is cut at the region's end).
// `region_bytes` and `chunk_bytes` are the region's layout. FailedPrecondition for a chunk size of
// 0 or an empty region; OutOfRange for a range start or a listed chunk past the region's chunks.
absl::StatusOr<std::vector<uint32_t>> resolve_lease_chunk_indices(
    const components::MemoryTierLease& lease, uint64_t region_bytes, uint64_t chunk_bytes);

}  // namespace marrowgate::store

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/unified_memory_authority.h"

// Key forms and small computations shared by the replica runtime's operations.
namespace marrowgate::store::replica {
class Replica;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {

// The key with its device in the form the registry and every table of the runtime use: a CPU
// device becomes {CPU, -1, ""} whatever id and UUID it carried, a GPU device is completed through
// the process's GPU UUID registry, other kinds stay. Artifact, view and replica number stay.
loading::ReplicaKey canonical_replica_key(const loading::ReplicaKey& key);

// The view filter of the artifact-wide queries: a present, non-empty `view_id` selects the keys of
// that view only; an absent or empty one selects the canonical replicas (no view id, or an empty
// one).
bool passes_view_filter(const loading::ReplicaKey& key, const std::optional<std::string>& view_id);

// Bytes that a stable lease on `chunks` holds in a region of `layout.size_bytes` cut into chunks
// of `layout.chunk_bytes`: each distinct chunk counts once, the last one only up to the region's
// end, chunks starting at or past the end count nothing. 0 when either size is 0.
uint64_t stable_lease_bytes(const replica::AllocationLayout& layout,
                            absl::Span<const uint32_t> chunks);

// Releases the replica's memory at `location` (GPU or CPU). NotFound "nothing to release" when the
// location holds no memory (never allocated, or released already), so that callers can tell a
// release that freed something from one that did not; otherwise the load controller's answer.
absl::Status release_held_memory(replica::Replica& replica,
                                 common::memory::MemoryLocation location);

// "GPU" or "CPU" (the location of every other value prints as "CPU").
const char* location_name(common::memory::MemoryLocation location);

}  // namespace marrowgate::store::runtime

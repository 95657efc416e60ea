#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/replica/unified_memory_authority.h"

namespace marrowgate::store {

// The chunks of a replica's host region that a memory-tier lease names, ascending and without
// duplicates: its `chunk_ids` when it lists any (the range is then ignored), else `chunk_range`
// (a count of 0 means every chunk from the start; the count is cut at the region's end).
// `region_bytes` and `chunk_bytes` are the region's layout. FailedPrecondition for a chunk size of
// 0 or an empty region; OutOfRange for a range start or a listed chunk past the region's chunks.
absl::StatusOr<std::vector<uint32_t>> resolve_lease_chunk_indices(
    const components::MemoryTierLease& lease, uint64_t region_bytes, uint64_t chunk_bytes);

namespace runtime {
class ReplicaRuntime;
}

// The node-local half of the memory-tier service's stable leases: binding a lease holds the
// named chunks of the artifact's CPU replica in the stable tier (loading the replica into host
// memory first when it is not loaded), releasing it drops that hold. Each lease id keeps the one
// hold its bind took: binding the same id again changes nothing, and a release drops only that
// hold, never one of the stable DRAM cache, an export, a client lease or another memory-tier
// lease on the same chunks. Judged by the chunks' hold counts instead, a bind over chunks that
// another holder keeps would take no hold of its own, and the release of either would drop the
// only hold while the other still counts on it: chunks promised to stay in the stable tier could
// then be evicted while the service is told they are held. A hold lasts only as long as the host
// region it was taken on: once the replica is retired (or its host memory released), a bind of the
// id takes a new hold on the replica there is then, and a release has nothing left to drop. The
// returned lease carries the chunk ids, their byte count and the replica's chunk-state version;
// every other field passes through.
//
// A host load a bind starts reads as every host load from disk does: with the readers the
// engine's I/O threads (`io_threads`, server.num_threads) allow, its streams within the default
// cap on a request's streams.
//
// Thread-safety: any thread. Calls for one lease id run one at a time; no lock is held while the
// registry, the replica runtime or a load is called. The replica runtime must outlive the binder.
class MemoryTierLeaseBinder {
 public:
  MemoryTierLeaseBinder(runtime::ReplicaRuntime* replica_runtime, int32_t io_threads);
  MemoryTierLeaseBinder(const MemoryTierLeaseBinder&) = delete;
  MemoryTierLeaseBinder& operator=(const MemoryTierLeaseBinder&) = delete;
  ~MemoryTierLeaseBinder();

  // InvalidArgument without an artifact id; NotFound "CPU replica for artifact <id> not found";
  // the chunk-range refusals; a failed host load (an exception it carries becomes Internal); the
  // replica runtime's acquisition failure.
  absl::StatusOr<components::MemoryTierLease> bind(components::MemoryTierLease lease);
  // The same refusals before anything is released; the release's failure.
  absl::StatusOr<components::MemoryTierLease> release(components::MemoryTierLease lease);

 private:
  struct Located;
  class IdMark;

  absl::StatusOr<Located> locate_(const components::MemoryTierLease& lease, const char* verb);

  runtime::ReplicaRuntime* const replica_runtime_;
  const int32_t io_threads_;
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, replica::StableLease> held_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<std::string> busy_ ABSL_GUARDED_BY(mu_);  // lease ids being bound or released
};

}  // namespace marrowgate::store

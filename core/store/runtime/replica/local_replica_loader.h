#pragma once

#include <memory>

#include "absl/status/statusor.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::store::replica {
class Replica;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {

class ReplicaInstanceRegistry;

// A replica's memory at one location (GPU: the device allocation; any other location: the host
// region) together with what keeps it: the allocation's owner, or a read pin of the whole host
// region that keeps it mapped and resident even past a release. Dropping `hold` lets go.
struct HeldReplicaMemory {
  const void* base = nullptr;
  uint64_t bytes = 0;  // bytes readable from base
  std::shared_ptr<const void> hold;
};

// FailedPrecondition when the location holds no memory (not allocated, released, no controller).
// The location's state is not looked at.
absl::StatusOr<HeldReplicaMemory> hold_replica_memory(const replica::Replica& replica,
                                                      common::memory::MemoryLocation location);

// An artifact loader over a registered replica's memory at one location (GPU reads device memory;
// any other location reads host memory), for materializations that take an already loaded replica
// as their byte source. Copies nothing: its sources read the replica's memory in place.
//
// Each source holds the memory it reads (the GPU allocation, or a pin of the whole host region),
// so a release or eviction of the replica while it is read frees nothing under it; dropping the
// source lets go. The loader holds the replica object, not its memory. No lock; every failure is
// FailedPrecondition naming what is missing.
//
// Made for `key` through the registry: its NotFound ("Replica not found") when the key is not
// registered; the replica's size error otherwise. The size is taken once, here.
absl::StatusOr<std::unique_ptr<IArtifactLoader>> make_local_replica_loader(
    ReplicaInstanceRegistry& registry, const loading::ReplicaKey& key,
    common::memory::MemoryLocation location);

}  // namespace marrowgate::store::runtime

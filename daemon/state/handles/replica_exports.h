#pragma once

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

// What exporting a replica's memory to a local client needs of the store engine: pinning the
// chunks of a host replica, marking chunks exported, and the replica's size and chunk size. The
// stable lease and the export pin are the engine's values; the caller only keeps and returns
// them. Implementations are thread-safe.
class IReplicaExports {
 public:
  using StableLease = std::shared_ptr<void>;
  using ExportPin = std::shared_ptr<void>;
  virtual ~IReplicaExports() = default;

  // Pins the chunks of the replica's host memory so they stay resident while exported.
  virtual absl::StatusOr<StableLease> acquire_replica_stable_lease(
      const store::loading::ReplicaKey& key, absl::Span<const uint32_t> chunks) = 0;
  virtual absl::Status release_replica_stable_lease(StableLease lease) = 0;
  // Marks (or clears) the chunks at `location` (kGpu or kCpu) exported. The pin of a marking (the
  // pinned host pages, or the GPU allocation) keeps the memory a client maps: it is kept as long
  // as the export lives.
  virtual absl::StatusOr<ExportPin> set_replica_exported(const store::loading::ReplicaKey& key,
                                                         common::memory::MemoryLocation location,
                                                         absl::Span<const uint32_t> chunks,
                                                         bool exported) = 0;
  // NotFound "Replica not found" when no replica of the key is registered.
  virtual absl::StatusOr<uint64_t> get_replica_size(const store::loading::ReplicaKey& key) = 0;
  // Never 0.
  virtual uint64_t artifact_chunk_bytes() const = 0;
};

}  // namespace marrowgate::daemon

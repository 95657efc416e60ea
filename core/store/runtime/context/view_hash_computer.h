#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/memory/memory_location.h"
#include "core/store/records/store_engine_options.h"

namespace marrowgate::store::verification {
class IReplicaViewMemory;
}  // namespace marrowgate::store::verification

namespace marrowgate::store::runtime {

// Computes the data multihash of views held in loaded replicas, for the materialization facade and
// the metadata gateway. The multihash always uses the canonical 4 MiB leaves, so a view's hash is
// the same whatever chunk size the store runs with.
class ViewHashComputer {
 public:
  static constexpr uint64_t kDefaultChunkBytes = 4194304;

  struct Options {
    uint64_t chunk_bytes = 0;  // 0 means kDefaultChunkBytes
    StoreEngineOptions::ByteMappingConfig byte_mapping;
  };

  explicit ViewHashComputer(Options options);

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Multihash of the first `view_size` bytes of the replica's memory at `location` (GPU needs the
// ordinal); no value when it cannot be computed (the reason is logged).
std::optional<std::string> hash_replica_view(const ViewHashComputer& computer,
                                             const verification::IReplicaViewMemory& replica,
                                             common::memory::MemoryLocation location,
                                             uint64_t view_size, std::optional<int32_t> device);

}  // namespace marrowgate::store::runtime

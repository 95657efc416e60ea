/*
 * Keeps the view-hash options and passes view hashing on to the verification layer; the hash call
 * reads nothing from the computer, so its chunk size cannot change the result.
 */
#include "core/store/runtime/context/view_hash_computer.h"

#include <utility>

#include "core/store/materialization/dataplane/verification/content_hash.h"

namespace marrowgate::store::runtime {

ViewHashComputer::ViewHashComputer(Options options) : options_(std::move(options)) {
  // Zero is replaced here, so options() never reports a chunk size of 0.
  if (options_.chunk_bytes == 0) options_.chunk_bytes = kDefaultChunkBytes;
}

std::optional<std::string> hash_replica_view(const ViewHashComputer& /*computer*/,
                                             const verification::IReplicaViewMemory& replica,
                                             common::memory::MemoryLocation location,
                                             uint64_t view_size, std::optional<int32_t> device) {
  return verification::hash_replica_view(replica, static_cast<uint8_t>(location), view_size,
                                         device);
}

}  // namespace marrowgate::store::runtime

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The canonical data multihash of bytes in a seekable source, host or GPU memory: SHA-256 of
// every leaf (4 MiB for artifact identity), folded into a binary tree, written as multihash
// text. Equal bytes give equal text whatever holds them and however reads happen to be chunked.
// Reentrant; each call uses its own leaf buffer.
namespace marrowgate::store::verification {

inline constexpr uint64_t kHashLeafChunkBytes = 4194304;
inline constexpr uint8_t kMemoryLocationGpu = 2;
inline constexpr uint8_t kMemoryLocationCpu = 3;

struct MemoryView {
  uint8_t location_kind = 0;  // kMemoryLocationGpu or kMemoryLocationCpu
  const void* data = nullptr;
  uint64_t size = 0;
  std::optional<int32_t> device;
};

struct TreeHashResult {
  std::string multihash;
  std::vector<std::vector<uint8_t>> leaf_digests;
};

using HashProgressFn = std::function<void(uint64_t leaves_done, uint64_t leaves_total)>;

absl::StatusOr<std::string> compute_data_multihash_from_source(loader::SeekableSource& source,
                                                               uint64_t total_size,
                                                               uint64_t leaf_chunk_bytes,
                                                               HashProgressFn progress = nullptr);
absl::StatusOr<std::string> compute_data_multihash_from_cpu_memory(const void* data, uint64_t size,
                                                                   uint64_t leaf_chunk_bytes,
                                                                   HashProgressFn progress = {});
absl::StatusOr<std::string> compute_data_multihash_from_gpu_memory(const void* device_ptr,
                                                                   uint64_t size, int32_t device,
                                                                   uint64_t leaf_chunk_bytes);
// Always 4 MiB leaves.
absl::StatusOr<std::string> compute_data_multihash(const MemoryView& view);
// Leaf digests with the text. A short read never makes a short leaf: every leaf but the last is
// exactly `leaf_chunk_bytes`, whatever sizes the source's reads return.
absl::StatusOr<TreeHashResult> compute_tree_hash(loader::SeekableSource& source,
                                                 uint64_t total_size, uint64_t leaf_chunk_bytes);
// Digests of the whole leaves at `indices` (a leaf that does not lie wholly inside the view is
// skipped), in the order given.
absl::StatusOr<std::vector<std::vector<uint8_t>>> compute_canonical_leaf_digests(
    const MemoryView& view, const std::vector<uint64_t>& indices, uint64_t leaf_chunk_bytes);

// What hashing a loaded replica's view needs of the replica; the replica layer implements it.
class IReplicaViewMemory {
 public:
  struct GpuAllocationView {
    const void* base = nullptr;
    std::shared_ptr<const void> owner;  // keeps the allocation alive while held
  };
  struct HostView {
    const void* base = nullptr;         // null: no loaded host memory
    std::shared_ptr<const void> owner;  // keeps the bytes (mapping and pages) while held
  };
  virtual ~IReplicaViewMemory() = default;
  // The replica's loaded host memory, held for the reader.
  virtual HostView host_view() const = 0;
  virtual absl::StatusOr<GpuAllocationView> gpu_allocation_view() const = 0;
};

// Multihash of the first `view_size` bytes of a replica's memory; no value when it cannot be
// computed (logged).
std::optional<std::string> hash_replica_view(const IReplicaViewMemory& replica,
                                             uint8_t location_kind, uint64_t view_size,
                                             std::optional<int32_t> device);

}  // namespace marrowgate::store::verification

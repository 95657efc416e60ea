#include "core/store/materialization/dataplane/verification/content_hash.h"

#include <memory>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/gpu/artifact_hash_gpu.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "glog/logging.h"

namespace marrowgate::store::verification {
namespace {

absl::Status check_sizes(uint64_t total, uint64_t leaf) {
  if (total == 0) return absl::InvalidArgumentError("total_size must be > 0");
  if (leaf == 0) return absl::InvalidArgumentError("leaf_chunk_bytes must be > 0");
  return absl::OkStatus();
}

absl::StatusOr<std::string> root_text(const std::vector<std::vector<uint8_t>>& digests) {
  std::string text = common::encode_multihash(common::tree_hash(digests));
  if (text.empty()) return absl::InternalError("Failed to generate multihash");
  return text;
}

}  // namespace

absl::StatusOr<std::string> compute_data_multihash_from_source(loader::SeekableSource& source,
                                                               uint64_t total, uint64_t leaf,
                                                               HashProgressFn progress) {
  MG_RETURN_IF_ERROR(check_sizes(total, leaf));
  const uint64_t leaves = total / leaf + (total % leaf != 0);
  std::vector<std::vector<uint8_t>> digests;
  digests.reserve(leaves);
  // Bytes already in memory (a file mapping, padding) are hashed where they lie; the buffer
  // takes only what the source must read, and only what a read filled is hashed (so it is not
  // cleared first).
  const uint64_t buffer_bytes = std::min(leaf, total);
  const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(buffer_bytes);
  for (uint64_t offset = 0; offset < total;) {
    const uint64_t want = std::min(total - offset, leaf);
    common::Sha256Stream digest;
    MG_ASSIGN_OR_RETURN(uint64_t got,
                        source.read_runs_at(offset, want, buffer.get(), buffer_bytes,
                                            [&digest](const uint8_t* bytes, uint64_t n) {
                                              digest.update(bytes, n);
                                            }));
    if (got != want) return absl::DataLossError("short read while hashing source");
    digests.push_back(digest.finish());
    offset += want;
    if (progress) progress(digests.size(), leaves);
  }
  return root_text(digests);
}

absl::StatusOr<TreeHashResult> compute_tree_hash(loader::SeekableSource& source, uint64_t total,
                                                 uint64_t leaf) {
  MG_RETURN_IF_ERROR(check_sizes(total, leaf));
  TreeHashResult result;
  result.leaf_digests.reserve(total / leaf + 1);
  // Every leaf is hashed only once reads have filled it whole: the buffer is not cleared first.
  const std::unique_ptr<uint8_t[]> buffer =
      std::make_unique_for_overwrite<uint8_t[]>(std::min(leaf, total));
  for (uint64_t offset = 0; offset < total;) {
    const uint64_t want = std::min(total - offset, leaf);
    // A short read fills the rest of the same leaf with further reads, so that leaf i always
    // covers bytes [i * leaf, (i + 1) * leaf): a leaf cut at a short read would make the digests
    // depend on how the source delivers its bytes, and leaf digests recorded this way would not
    // match the canonical leaves other code checks the same bytes against.
    uint64_t filled = 0;
    while (filled < want) {
      MG_ASSIGN_OR_RETURN(uint64_t got,
                          source.read_at(offset + filled, buffer.get() + filled, want - filled));
      if (got == 0) return absl::DataLossError("short read while computing tree hash");
      filled += got;
    }
    result.leaf_digests.push_back(common::sha256(buffer.get(), want));
    offset += want;
  }
  MG_ASSIGN_OR_RETURN(result.multihash, root_text(result.leaf_digests));
  return result;
}

absl::StatusOr<std::string> compute_data_multihash_from_cpu_memory(const void* data, uint64_t size,
                                                                   uint64_t leaf,
                                                                   HashProgressFn progress) {
  if (data == nullptr) return absl::InvalidArgumentError("CPU pointer is null");
  loader::CpuMemorySource source(data, size);
  return compute_data_multihash_from_source(source, size, leaf, std::move(progress));
}

absl::StatusOr<std::string> compute_data_multihash_from_gpu_memory(const void* device_ptr,
                                                                   uint64_t size, int32_t device,
                                                                   uint64_t leaf) {
  if (device_ptr == nullptr) return absl::InvalidArgumentError("GPU pointer is null");
  // The device hasher may pick another leaf size for small buffers; then the leaves are hashed
  // through host copies so that the text stays the one the host computes.
  if (size > 0 && leaf > 0 && common::effective_leaf_chunk_bytes(size, leaf) == leaf) {
    return common::compute_gpu_buffer_multihash(device_ptr, size, device, leaf);
  }
  loader::GpuMemorySource source(device_ptr, device, size);
  return compute_data_multihash_from_source(source, size, leaf);
}

absl::StatusOr<std::string> compute_data_multihash(const MemoryView& view) {
  if (view.data == nullptr || view.size == 0) {
    return absl::NotFoundError("Memory region unavailable for hashing");
  }
  if (view.location_kind == kMemoryLocationCpu) {
    auto text = compute_data_multihash_from_cpu_memory(view.data, view.size, kHashLeafChunkBytes);
    if (!text.ok()) {
      LOG(WARNING) << "compute_data_multihash_from_cpu_memory failed: " << text.status();
    }
    return text;
  }
  if (view.location_kind == kMemoryLocationGpu) {
    if (!view.device.has_value()) return absl::NotFoundError("GPU hashing requirements not met");
    auto text = compute_data_multihash_from_gpu_memory(view.data, view.size, *view.device,
                                                       kHashLeafChunkBytes);
    if (!text.ok()) {
      LOG(WARNING) << "compute_data_multihash_from_gpu_memory failed: " << text.status();
    }
    return text;
  }
  return absl::NotFoundError("CPU hashing requirements not met");
}

absl::StatusOr<std::vector<std::vector<uint8_t>>> compute_canonical_leaf_digests(
    const MemoryView& view, const std::vector<uint64_t>& indices, uint64_t leaf) {
  std::vector<std::vector<uint8_t>> out;
  if (indices.empty()) return out;
  if (leaf == 0) return absl::InvalidArgumentError("chunk_bytes must be > 0");
  auto inside = [&](uint64_t i) {  // leaf i lies wholly inside the view (no overflow)
    return i < view.size / leaf;
  };
  if (view.location_kind == kMemoryLocationCpu) {
    if (view.data == nullptr) {
      return absl::FailedPreconditionError("CPU pointer unavailable for canonical leaf digests");
    }
    for (uint64_t i : indices) {
      if (!inside(i)) continue;
      out.push_back(common::sha256(static_cast<const uint8_t*>(view.data) + leaf * i, leaf));
    }
    return out;
  }
  if (view.location_kind == kMemoryLocationGpu) {
    if (!view.device.has_value()) {
      return absl::FailedPreconditionError("GPU device id unavailable for canonical leaf digests");
    }
    if (view.data == nullptr) {
      return absl::FailedPreconditionError("GPU pointer unavailable for canonical leaf digests");
    }
    std::vector<uint8_t> buffer(leaf);
    // The caller's device comes back with the guard: its later GPU work stays on its own device.
    std::optional<cuda::DeviceGuard> on_device;
    for (uint64_t i : indices) {
      if (!inside(i)) continue;
      if (!on_device.has_value()) {
        on_device.emplace(*view.device);
        MG_RETURN_IF_ERROR(on_device->status());
      }
      MG_RETURN_IF_ERROR(cuda::memcpy(buffer.data(),
                                      static_cast<const uint8_t*>(view.data) + leaf * i, leaf,
                                      cuda::cudaMemcpyDeviceToHost));
      MG_RETURN_IF_ERROR(cuda::device_synchronize());
      out.push_back(common::sha256(buffer.data(), leaf));
    }
    return out;
  }
  return absl::InvalidArgumentError("Unsupported memory location for canonical leaf digests");
}

std::optional<std::string> hash_replica_view(const IReplicaViewMemory& replica,
                                             uint8_t location_kind, uint64_t view_size,
                                             std::optional<int32_t> device) {
  if (view_size == 0) return std::nullopt;
  MemoryView view{location_kind, nullptr, view_size, device};
  std::shared_ptr<const void> owner;  // held until hashing ends
  if (location_kind == kMemoryLocationGpu) {
    if (!device.has_value()) return std::nullopt;
    auto alloc = replica.gpu_allocation_view();
    if (!alloc.ok() || alloc->base == nullptr) {
      VLOG(1) << "hash_replica_view: GPU allocation view unavailable";
      return std::nullopt;
    }
    owner = alloc->owner;
    view.data = alloc->base;
  } else {
    IReplicaViewMemory::HostView host = replica.host_view();
    if (host.base == nullptr) {
      VLOG(1) << "hash_replica_view: CPU memory unavailable for view hash";
      return std::nullopt;
    }
    owner = std::move(host.owner);
    view.data = host.base;
  }
  auto text = compute_data_multihash(view);
  if (!text.ok()) {
    LOG(WARNING) << "compute_data_multihash (view) failed: " << text.status();
    return std::nullopt;
  }
  return *text;
}

}  // namespace marrowgate::store::verification

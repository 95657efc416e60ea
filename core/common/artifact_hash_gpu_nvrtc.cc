// The kernel path of GPU hashing: NVRTC compilation, the per-context kernel cache and the launch.
#include "core/common/artifact_hash_gpu.h"
#include "core/common/artifact_hash_gpu_internal.h"
#include "core/cuda/cuda_backend.h"

namespace marrowgate::common::gpu_hash_internal {

absl::StatusOr<std::vector<uint8_t>> compute_gpu_tree_hash(const void* device_ptr, size_t size,
                                                           uint64_t leaf, int device) {
  // The backend check comes first, so under the fake backend a zero `leaf` is answered
  // Unimplemented too, not InvalidArgument.
  if (cuda::is_fake_backend()) {
    return absl::UnimplementedError("NVRTC hashing unavailable when FakeCuda backend is active");
  }
  // Zero is refused on its own, so a bad argument stays distinct from an unavailable path: 0 gives
  // InvalidArgument, 4096 gives Unimplemented.
  if (leaf == 0) return absl::InvalidArgumentError("chunk_size_bytes must be > 0");
  return absl::UnimplementedError("GPU kernel hashing needs the CUDA driver entry points");
}

absl::Status compile_kernel_for_current_device(int device) {
  return absl::UnimplementedError("GPU kernel hashing needs the CUDA driver entry points");
}

}  // namespace marrowgate::common::gpu_hash_internal

#pragma once

// Pieces of the GPU hashing module that its tests reach directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace marrowgate::common::gpu_hash_internal {

// The kernel path: leaf digests on the device, folded on the host. Unimplemented under the
// simulated backend.
absl::StatusOr<std::vector<uint8_t>> compute_gpu_tree_hash(const void* device_ptr, size_t size,
                                                           uint64_t leaf, int device);

// Compiles the leaf kernel text to PTX for compute capability major.minor with NVRTC.
absl::StatusOr<std::string> compile_sha256_ptx(int major, int minor);

// Finds or compiles the kernel for the calling thread's current context on `device`.
absl::Status compile_kernel_for_current_device(int device);

// The ERROR line written when the driver refuses the compiled PTX as too new: the fixed
// explanation, then the NVRTC version and the driver's (cudaDriverGetVersion) where known, and
// advice when both are.
struct NvrtcVersion {
  int major = 0;
  int minor = 0;
};
std::string unsupported_ptx_hint(std::optional<NvrtcVersion> nvrtc, std::optional<int> driver);
// A cudaDriverGetVersion value as text: 13000 is "13.0", 12081 "12.8.1", below 1 "unknown".
std::string driver_version_text(int version);

// Runs `prewarm` for devices 0 to count-1 on a temporary pool of up to one thread per device;
// the first failing device decides the result.
absl::Status prewarm_devices_in_parallel(int count, absl::Status (*prewarm)(int device));

}  // namespace marrowgate::common::gpu_hash_internal

#pragma once

// Pieces of the GPU hashing module that its tests reach directly.

#include <cstddef>
#include <cstdint>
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

// Runs `prewarm` for devices 0 to count-1 on a temporary pool of up to one thread per device;
// the first failing device decides the result.
absl::Status prewarm_devices_in_parallel(int count, absl::Status (*prewarm)(int device));

}  // namespace marrowgate::common::gpu_hash_internal

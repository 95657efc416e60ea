#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace marrowgate::common {

// Data multihash of a buffer in GPU memory: SHA-256 of every leaf (computed on the device by a
// kernel compiled at run time with NVRTC, one thread per leaf), folded on the host into the tree
// root and written as multihash text. Under the simulated GPU backend the leaves are copied to
// the host one at a time instead. Selects `device` on the calling thread and leaves it selected.
// Errors: InvalidArgument for bad arguments, Internal for CUDA and NVRTC failures (kernel-path
// failures prefixed "GPU hashing unavailable; CPU fallback disabled: ").
absl::StatusOr<std::string> compute_gpu_buffer_multihash(const void* device_ptr, size_t size,
                                                         int device, size_t leaf_chunk_bytes);

// Compiles and caches the kernel for `device`'s current context; restores the caller's device.
absl::Status prewarm_gpu_hash_kernel(int device);
// Prewarms every visible GPU; the first failing device (in device order) decides the result.
absl::Status prewarm_gpu_hash_kernels();

// The leaf size the GPU entry uses for `total_bytes` when `requested` is asked for: the default
// request (4 MiB) adapts to aim at 4,096 or more leaves (4, 2 or 1 MiB, else 512 KiB); any other
// request is clamped to [64, 64 MiB] and rounded down to a multiple of 64.
uint64_t effective_leaf_chunk_bytes(uint64_t total_bytes, uint64_t requested);

// The SHA-256 leaf kernel as the text NVRTC compiles.
const char* sha256_leaf_kernel_source();

}  // namespace marrowgate::common

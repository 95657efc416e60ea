#pragma once

// What GPU hashing asks of the GPU: the cuda:: facade calls it makes, the driver entry table and
// the NVRTC entry points. The process uses one that forwards to cuda:: and its loaders. A test
// installs its own to answer as a driver and a compiler would (a stale module, a failed launch, a
// copy that does not come back), so that the kernel path runs on a machine that has neither.

#include <cstddef>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/cuda/cuda_driver_api.h"
#include "core/cuda/cuda_types.h"
#include "core/cuda/nvrtc_library.h"

namespace marrowgate::common::gpu_hash_internal {

// Thread-safe wherever the calls it stands for are.
class GpuHashPlatform {
 public:
  virtual ~GpuHashPlatform() = default;

  // The cuda:: facade calls of the same names.
  virtual bool is_fake_backend() = 0;
  virtual absl::Status set_device(int device) = 0;
  virtual absl::Status get_device(int* device) = 0;
  virtual absl::Status get_device_count(int* count) = 0;
  virtual absl::Status get_device_properties(int device, cuda::cudaDeviceProp* prop) = 0;
  virtual absl::Status malloc(void** ptr, size_t bytes) = 0;
  virtual absl::Status free(void* ptr) = 0;
  virtual absl::Status memcpy(void* dst, const void* src, size_t bytes,
                              cuda::cudaMemcpyKind kind) = 0;
  virtual absl::Status memcpy_async(void* dst, const void* src, size_t bytes,
                                    cuda::cudaMemcpyKind kind, cuda::cudaStream_t stream) = 0;
  virtual absl::Status stream_create_with_flags(cuda::cudaStream_t* stream, unsigned flags) = 0;
  virtual absl::Status stream_destroy(cuda::cudaStream_t stream) = 0;
  virtual absl::Status stream_synchronize(cuda::cudaStream_t stream) = 0;
  virtual absl::Status device_synchronize() = 0;
  // cudaDriverGetVersion, for diagnostics.
  virtual absl::StatusOr<int> runtime_driver_version() = 0;

  // The driver entry table: the status of its load, and the table once that is OK.
  virtual absl::Status driver_loaded() = 0;
  virtual const cuda::DriverApi& driver() = 0;

  // The NVRTC entry points, each resolved on request (a failure when NVRTC or the function is
  // missing).
  virtual absl::StatusOr<cuda::NvrtcVersionFn> nvrtc_version() = 0;
  virtual absl::StatusOr<cuda::NvrtcCreateProgramFn> nvrtc_create_program() = 0;
  virtual absl::StatusOr<cuda::NvrtcDestroyProgramFn> nvrtc_destroy_program() = 0;
  virtual absl::StatusOr<cuda::NvrtcCompileProgramFn> nvrtc_compile_program() = 0;
  virtual absl::StatusOr<cuda::NvrtcGetPtxSizeFn> nvrtc_get_ptx_size() = 0;
  virtual absl::StatusOr<cuda::NvrtcGetPtxFn> nvrtc_get_ptx() = 0;
  virtual absl::StatusOr<cuda::NvrtcGetProgramLogSizeFn> nvrtc_get_program_log_size() = 0;
  virtual absl::StatusOr<cuda::NvrtcGetProgramLogFn> nvrtc_get_program_log() = 0;
  virtual absl::StatusOr<cuda::NvrtcGetErrorStringFn> nvrtc_get_error_string() = 0;
};

// The platform in use: the forwarding one unless a test installed another.
GpuHashPlatform& platform();

// Makes `replacement` the platform of every later call; nullptr restores the forwarding one. For
// tests, called while no hash or prewarm runs; `replacement` must outlive its use, including the
// kernels it loaded that stay cached.
void install_platform_for_testing(GpuHashPlatform* replacement);

}  // namespace marrowgate::common::gpu_hash_internal

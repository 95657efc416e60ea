#include "core/common/gpu/gpu_hash_platform.h"

#include <atomic>

#include "core/cuda/cuda_backend.h"

namespace marrowgate::common::gpu_hash_internal {
namespace {

class ForwardingPlatform final : public GpuHashPlatform {
 public:
  bool is_fake_backend() override { return cuda::is_fake_backend(); }
  absl::Status set_device(int device) override { return cuda::set_device(device); }
  absl::Status get_device(int* device) override { return cuda::get_device(device); }
  absl::Status get_device_count(int* count) override { return cuda::get_device_count(count); }
  absl::Status get_device_properties(int device, cuda::cudaDeviceProp* prop) override {
    return cuda::get_device_properties(device, prop);
  }
  absl::Status malloc(void** ptr, size_t bytes) override { return cuda::malloc(ptr, bytes); }
  absl::Status free(void* ptr) override { return cuda::free(ptr); }
  absl::Status memcpy(void* dst, const void* src, size_t bytes,
                      cuda::cudaMemcpyKind kind) override {
    return cuda::memcpy(dst, src, bytes, kind);
  }
  absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cuda::cudaMemcpyKind kind,
                            cuda::cudaStream_t stream) override {
    return cuda::memcpy_async(dst, src, bytes, kind, stream);
  }
  absl::Status stream_create_with_flags(cuda::cudaStream_t* stream, unsigned flags) override {
    return cuda::stream_create_with_flags(stream, flags);
  }
  absl::Status stream_destroy(cuda::cudaStream_t stream) override {
    return cuda::stream_destroy(stream);
  }
  absl::Status stream_synchronize(cuda::cudaStream_t stream) override {
    return cuda::stream_synchronize(stream);
  }
  absl::Status device_synchronize() override { return cuda::device_synchronize(); }
  absl::StatusOr<int> runtime_driver_version() override { return cuda::runtime_driver_version(); }

  absl::Status driver_loaded() override { return cuda::ensure_loaded(); }
  const cuda::DriverApi& driver() override { return cuda::driver_api_table(); }

  absl::StatusOr<cuda::NvrtcVersionFn> nvrtc_version() override {
    return cuda::nvrtc_library().nvrtc_version_fn();
  }
  absl::StatusOr<cuda::NvrtcCreateProgramFn> nvrtc_create_program() override {
    return cuda::nvrtc_library().create_program_fn();
  }
  absl::StatusOr<cuda::NvrtcDestroyProgramFn> nvrtc_destroy_program() override {
    return cuda::nvrtc_library().destroy_program_fn();
  }
  absl::StatusOr<cuda::NvrtcCompileProgramFn> nvrtc_compile_program() override {
    return cuda::nvrtc_library().compile_program_fn();
  }
  absl::StatusOr<cuda::NvrtcGetPtxSizeFn> nvrtc_get_ptx_size() override {
    return cuda::nvrtc_library().get_ptx_size_fn();
  }
  absl::StatusOr<cuda::NvrtcGetPtxFn> nvrtc_get_ptx() override {
    return cuda::nvrtc_library().get_ptx_fn();
  }
  absl::StatusOr<cuda::NvrtcGetProgramLogSizeFn> nvrtc_get_program_log_size() override {
    return cuda::nvrtc_library().get_program_log_size_fn();
  }
  absl::StatusOr<cuda::NvrtcGetProgramLogFn> nvrtc_get_program_log() override {
    return cuda::nvrtc_library().get_program_log_fn();
  }
  absl::StatusOr<cuda::NvrtcGetErrorStringFn> nvrtc_get_error_string() override {
    return cuda::nvrtc_library().get_error_string_fn();
  }
};

ForwardingPlatform& forwarding_platform() {
  static ForwardingPlatform* forwarding = new ForwardingPlatform();  // lives until process exit
  return *forwarding;
}

std::atomic<GpuHashPlatform*> g_installed{nullptr};

}  // namespace

GpuHashPlatform& platform() {
  GpuHashPlatform* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : forwarding_platform();
}

void install_platform_for_testing(GpuHashPlatform* replacement) {
  g_installed.store(replacement, std::memory_order_release);
}

}  // namespace marrowgate::common::gpu_hash_internal

// The kernel path of GPU hashing: NVRTC compilation, the per-context kernel cache and the launch.
//
// Kernels are cached by (CUDA context, device, compute capability). The cache lock is held only
// to find, insert or erase; two threads may compile one key at once and the first insert wins.
// A launch that finds its module invalid (invalid handle or context) refreshes the entry once.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/gpu/artifact_hash_gpu.h"
#include "core/common/gpu/artifact_hash_gpu_internal.h"
#include "core/common/gpu/gpu_hash_platform.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/cuda/cuda_driver_api.h"
#include "core/cuda/nvrtc_library.h"
#include "glog/logging.h"

namespace marrowgate::common::gpu_hash_internal {

// The thousands give the major version, the next two digits the minor and the last digit an
// optional patch: 12040 gives 12, then 40 / 10 = 4, and no patch, so "12.4".
std::string driver_version_text(int version) {
  if (version < 1) return "unknown";
  std::string text = absl::StrCat(version / 1000, ".", (version % 1000) / 10);
  if (version % 10 != 0) absl::StrAppend(&text, ".", version % 10);
  return text;
}

// With NVRTC 13.0 and driver value 12040 the line goes on with "NVRTC version 13.0. Driver reports
// version 12.4." and the advice to update to a release that supports CUDA 13.0. An unknown version
// leaves out its own sentence and the advice.
std::string unsupported_ptx_hint(std::optional<NvrtcVersion> nvrtc, std::optional<int> driver) {
  std::string line =
      "NVRTC generated PTX that the loaded NVIDIA driver rejected (unsupported PTX version). This "
      "usually means the NVRTC toolkit is newer than the installed driver.";
  if (nvrtc.has_value())
    absl::StrAppend(&line, " NVRTC version ", nvrtc->major, ".", nvrtc->minor, ".");
  if (driver.has_value()) {
    absl::StrAppend(&line, " Driver reports version ", driver_version_text(*driver), ".");
    if (nvrtc.has_value()) {
      absl::StrAppend(&line, " Update the driver to a release that supports CUDA ", nvrtc->major,
                      ".", nvrtc->minor, " or align NVRTC with the installed driver.");
    }
  }
  return line;
}

namespace {

using cuda::CUcontext;
using cuda::CUfunction;
using cuda::CUmodule;
using cuda::CUresult;
using cuda::nvrtcProgram;
using cuda::nvrtcResult;

// cuModuleGetFunction looks the kernel up by this exact string, so it must match the symbol in the
// compiled kernel text.
constexpr char kKernelName[] = "marrowgate_sha256_leaf_kernel";
// These two launch results trigger the single refresh in compute_gpu_tree_hash; other results go
// straight to check_cu_result.
constexpr CUresult kInvalidContext = 201;
constexpr CUresult kInvalidHandle = 400;
constexpr unsigned kThreadsPerBlock = 512;

// The driver call has already been made when this runs, since its result is an argument. Code that
// calls through driver() therefore has to check driver_loaded() beforehand; the check here covers
// the use of driver() for translating the result.
absl::Status check_cu_result(CUresult result, std::string_view call) {
  absl::Status loaded = platform().driver_loaded();
  if (!loaded.ok()) {
    return absl::InternalError(
        absl::StrCat(common::av(call), " - CUDA driver unavailable: ", loaded.message()));
  }
  return cuda::status_from_cu_result(platform().driver(), result, call);
}

// Falls back to the bare number when the lookup function is unavailable, so the caller's original
// error is still reported.
std::string nvrtc_error_text(nvrtcResult code) {
  absl::StatusOr<cuda::NvrtcGetErrorStringFn> fn = platform().nvrtc_get_error_string();
  if (!fn.ok()) return absl::StrCat("NVRTC error ", code);
  const char* text = (*fn)(code);
  return text != nullptr ? text : "NVRTC error (null)";
}

// The log is only diagnostic, so a failure to fetch it gives an empty string instead of an error.
std::string nvrtc_program_log(nvrtcProgram program) {
  auto size_fn = platform().nvrtc_get_program_log_size();
  auto log_fn = platform().nvrtc_get_program_log();
  if (!size_fn.ok() || !log_fn.ok()) return "";
  size_t size = 0;
  // The reported size counts the terminating NUL, so a size of 1 is an empty log.
  if ((*size_fn)(program, &size) != 0 || size < 2) return "";
  std::string log(size, '\0');
  if ((*log_fn)(program, log.data()) != 0) return "";
  while (!log.empty() && (log.back() == '\n' || log.back() == '\0')) log.pop_back();
  return log;
}

std::string format_nvrtc_options(const std::vector<std::string>& options) {
  return absl::StrJoin(options, ", ", [](std::string* out, const std::string& option) {
    absl::StrAppend(out, "'", option, "'");
  });
}

// Recognises the case by the error name in the message, so it depends on status_from_cu_result
// putting that name there. It only logs; the caller still returns its own status.
void log_unsupported_ptx_hint(const absl::Status& status) {
  if (!absl::StrContains(status.message(), "CUDA_ERROR_UNSUPPORTED_PTX_VERSION")) return;
  std::optional<NvrtcVersion> nvrtc;
  absl::StatusOr<cuda::NvrtcVersionFn> version = platform().nvrtc_version();
  int major = 0, minor = 0;
  if (version.ok() && (*version)(&major, &minor) == 0) nvrtc = NvrtcVersion{major, minor};
  std::optional<int> driver;
  if (absl::StatusOr<int> reported = platform().runtime_driver_version(); reported.ok()) {
    driver = *reported;
  }
  LOG(ERROR) << unsupported_ptx_hint(nvrtc, driver);
}

// Owns a loaded module and unloads it when the last shared_ptr goes. The function handle belongs
// to the module and must not be used after that.
struct NvrtcSha256Kernel {
  CUmodule module = nullptr;
  CUfunction function = nullptr;
  ~NvrtcSha256Kernel() {
    if (module != nullptr && platform().driver_loaded().ok()) {
      (void)platform().driver().cuModuleUnload(module);
    }
  }
};

// A module is usable only in the context it was loaded into, hence the context in the key. It is
// compared as a handle, so an entry can remain after its context has gone; the refresh in
// compute_gpu_tree_hash deals with such an entry.
struct NvrtcKernelKey {
  CUcontext context = nullptr;
  int device = -1;
  int major = 0;
  int minor = 0;
  friend bool operator==(const NvrtcKernelKey& a, const NvrtcKernelKey& b) {
    return a.context == b.context && a.device == b.device && a.major == b.major &&
           a.minor == b.minor;
  }
  template <typename H>
  friend H AbslHashValue(H h, const NvrtcKernelKey& k) {
    return H::combine(std::move(h), k.context, k.device, k.major, k.minor);
  }
};

// Hands out shared ownership, so erasing an entry does not unload a module that another thread is
// still launching.
class NvrtcKernelCache {
 public:
  std::shared_ptr<NvrtcSha256Kernel> find(const NvrtcKernelKey& key) {
    absl::MutexLock lock(&mu_);
    auto it = kernels_.find(key);
    return it == kernels_.end() ? nullptr : it->second;
  }
  // The entry that ends up in the cache: `kernel`, or one another thread inserted first.
  std::shared_ptr<NvrtcSha256Kernel> insert_if_absent(const NvrtcKernelKey& key,
                                                      std::shared_ptr<NvrtcSha256Kernel> kernel) {
    absl::MutexLock lock(&mu_);
    // When the key is already present, try_emplace leaves its argument unmoved. The losing module
    // is then unloaded with the parameter, after the lock has been released.
    return kernels_.try_emplace(key, std::move(kernel)).first->second;
  }
  void erase(const NvrtcKernelKey& key) {
    // Locals are destroyed in reverse order, so this must stay declared before the lock.
    std::shared_ptr<NvrtcSha256Kernel> dropped;  // unloaded outside the lock
    absl::MutexLock lock(&mu_);
    auto it = kernels_.find(key);
    if (it == kernels_.end()) return;
    dropped = std::move(it->second);
    kernels_.erase(it);
  }

 private:
  absl::Mutex mu_;
  absl::flat_hash_map<NvrtcKernelKey, std::shared_ptr<NvrtcSha256Kernel>> kernels_
      ABSL_GUARDED_BY(mu_);
};

// The cache is never destroyed, so no cached module is unloaded by static destructors at exit.
NvrtcKernelCache& kernel_cache() {
  static NvrtcKernelCache* cache = new NvrtcKernelCache();  // lives until process exit
  return *cache;
}

// Reads the calling thread's current context and does not select the device itself, so the caller
// must have done that on this thread. Otherwise the key could pair this device number with another
// device's context.
absl::StatusOr<NvrtcKernelKey> resolve_device_context(int device) {
  if (device < 0) return absl::InvalidArgumentError("device_id must be >= 0");
  cuda::cudaDeviceProp prop{};
  MG_RETURN_IF_ERROR(platform().get_device_properties(device, &prop));
  MG_RETURN_IF_ERROR(platform().driver_loaded());
  CUcontext context = nullptr;
  MG_RETURN_IF_ERROR(
      check_cu_result(platform().driver().cuCtxGetCurrent(&context), "cuCtxGetCurrent"));
  if (context == nullptr) {
    return absl::FailedPreconditionError("CUDA context is null after set_device");
  }
  return NvrtcKernelKey{context, device, prop.major, prop.minor};
}

// Compiles and loads without holding the cache lock. Only a kernel whose module loaded and whose
// function was found is inserted, so a failure is not cached and the next call tries again.
absl::StatusOr<std::shared_ptr<NvrtcSha256Kernel>> get_or_compile_kernel(
    NvrtcKernelCache& cache, const NvrtcKernelKey& key) {
  if (auto cached = cache.find(key)) return cached;
  MG_ASSIGN_OR_RETURN(std::string ptx, compile_sha256_ptx(key.major, key.minor));
  MG_RETURN_IF_ERROR(platform().driver_loaded());
  const cuda::DriverApi& driver = platform().driver();
  auto kernel = std::make_shared<NvrtcSha256Kernel>();
  absl::Status loaded =
      check_cu_result(driver.cuModuleLoadData(&kernel->module, ptx.data()), "cuModuleLoadData");
  if (!loaded.ok()) {
    // A failed load leaves nothing to unload, so the handle is cleared before the destructor looks
    // at it.
    kernel->module = nullptr;
    log_unsupported_ptx_hint(loaded);
    return loaded;
  }
  absl::Status found =
      check_cu_result(driver.cuModuleGetFunction(&kernel->function, kernel->module, kKernelName),
                      "cuModuleGetFunction");
  if (!found.ok()) {
    log_unsupported_ptx_hint(found);
    return found;  // the module is unloaded with `kernel`
  }
  // Callers must use the returned kernel, which may be the one another thread inserted during the
  // compilation.
  return cache.insert_if_absent(key, std::move(kernel));
}

}  // namespace

// Looks up every NVRTC entry point before creating the program, so a missing one returns with
// nothing to clean up. The returned string is meant to be passed on as NUL-terminated text through
// data().
absl::StatusOr<std::string> compile_sha256_ptx(int major, int minor) {
  MG_ASSIGN_OR_RETURN(cuda::NvrtcCreateProgramFn create, platform().nvrtc_create_program());
  MG_ASSIGN_OR_RETURN(cuda::NvrtcDestroyProgramFn destroy, platform().nvrtc_destroy_program());
  MG_ASSIGN_OR_RETURN(cuda::NvrtcCompileProgramFn compile, platform().nvrtc_compile_program());
  MG_ASSIGN_OR_RETURN(cuda::NvrtcGetPtxSizeFn get_ptx_size, platform().nvrtc_get_ptx_size());
  MG_ASSIGN_OR_RETURN(cuda::NvrtcGetPtxFn get_ptx, platform().nvrtc_get_ptx());

  nvrtcProgram program = nullptr;
  nvrtcResult result =
      create(&program, sha256_leaf_kernel_source(), "marrowgate_sha256.cu", 0, nullptr, nullptr);
  if (result != 0) {
    return absl::InternalError(
        absl::StrCat("nvrtcCreateProgram failed: ", nvrtc_error_text(result)));
  }
  absl::Cleanup destroy_program = [&] { (void)destroy(&program); };

  // The capability digits are joined without a dot: major 8 and minor 6 give
  // "--gpu-architecture=compute_86".
  const std::vector<std::string> options = {
      "--std=c++17", absl::StrCat("--gpu-architecture=compute_", major, minor)};
  // These pointers refer to the strings in options, which must stay alive and unchanged until
  // compile returns.
  std::vector<const char*> option_ptrs;
  for (const auto& option : options) option_ptrs.push_back(option.c_str());
  result = compile(program, static_cast<int>(option_ptrs.size()), option_ptrs.data());
  // Fetched before the result is checked, because a failed compilation needs the log in its error;
  // on success it may still hold warnings.
  const std::string log = nvrtc_program_log(program);
  if (!log.empty()) VLOG(1) << "NVRTC SHA256 kernel log:\n" << log;
  if (result != 0) {
    return absl::InternalError(absl::StrCat(
        "nvrtcCompileProgram failed: ", nvrtc_error_text(result),
        " (options: ", format_nvrtc_options(options), ")",
        log.empty() ? "; NVRTC log empty or unavailable" : absl::StrCat("; NVRTC log:\n", log)));
  }
  // NVRTC counts the terminating NUL in this size, so ptx.size() is one more than the length of
  // the text.
  size_t ptx_size = 0;
  result = get_ptx_size(program, &ptx_size);
  if (result != 0) {
    return absl::InternalError(absl::StrCat("nvrtcGetPTXSize failed: ", nvrtc_error_text(result)));
  }
  std::string ptx(ptx_size, '\0');
  result = get_ptx(program, ptx.data());
  if (result != 0) {
    return absl::InternalError(absl::StrCat("nvrtcGetPTX failed: ", nvrtc_error_text(result)));
  }
  return ptx;
}

// The kernel itself is discarded; the useful effect is the cache entry that a later
// compute_gpu_tree_hash in the same context finds.
absl::Status compile_kernel_for_current_device(int device) {
  MG_ASSIGN_OR_RETURN(NvrtcKernelKey key, resolve_device_context(device));
  return get_or_compile_kernel(kernel_cache(), key).status();
}

// Expects `device` to be selected on the calling thread already, as compute_gpu_buffer_multihash
// does. The kernel is obtained before any device memory is allocated, so a compilation failure
// leaves nothing to release.
absl::StatusOr<std::vector<uint8_t>> compute_gpu_tree_hash(const void* device_ptr, size_t size,
                                                           uint64_t leaf, int device) {
  if (platform().is_fake_backend()) {
    return absl::UnimplementedError("NVRTC hashing unavailable when FakeCuda backend is active");
  }
  if (leaf == 0) return absl::InvalidArgumentError("chunk_size_bytes must be > 0");
  MG_ASSIGN_OR_RETURN(NvrtcKernelKey key, resolve_device_context(device));
  // Holding this reference keeps the module loaded until the function returns, even if another
  // thread erases the cache entry.
  MG_ASSIGN_OR_RETURN(std::shared_ptr<NvrtcSha256Kernel> kernel,
                      get_or_compile_kernel(kernel_cache(), key));
  cuda::cudaDeviceProp prop{};
  MG_RETURN_IF_ERROR(platform().get_device_properties(device, &prop));
  MG_RETURN_IF_ERROR(platform().driver_loaded());

  if (size == 0) return absl::InvalidArgumentError("No leaves to hash");
  // Rounds up so that a short tail gets its own leaf: 10 MiB at 4 MiB per leaf makes 3.
  const uint64_t leaves = (static_cast<uint64_t>(size) + leaf - 1) / leaf;
  // The count is passed to the kernel as 32 bits. A 1 TiB buffer with 256-byte leaves has exactly
  // 2^32 leaves and is refused.
  if (leaves >= (uint64_t{1} << 32)) {
    return absl::InvalidArgumentError("Leaf count exceeds supported range");
  }
  uint32_t leaf_count = static_cast<uint32_t>(leaves);

  void* digests_device = nullptr;
  // A SHA-256 digest takes 32 bytes; the count is widened first so that the product is not
  // computed in 32 bits.
  MG_RETURN_IF_ERROR(platform().malloc(&digests_device, size_t{leaf_count} * 32));
  absl::Cleanup free_digests = [&] {
    absl::Status freed = platform().free(digests_device);
    if (!freed.ok()) LOG(ERROR) << "cuda::free failed while releasing buffer: " << freed.ToString();
  };
  cuda::cudaStream_t stream = nullptr;
  absl::Status created = platform().stream_create_with_flags(&stream, /*non-blocking=*/1);
  if (!created.ok()) {
    VLOG(1) << "Failed to create CUDA stream for hashing, falling back to default stream: "
            << created.ToString();
    // Null selects the default stream for the launch, the blocking copy below and no stream to
    // destroy.
    stream = nullptr;
  }
  // Declared after the digest array, so the stream goes first.
  absl::Cleanup destroy_stream = [&] {
    if (stream == nullptr) return;
    absl::Status destroyed = platform().stream_destroy(stream);
    if (!destroyed.ok()) LOG(ERROR) << "cuda::stream_destroy failed: " << destroyed.ToString();
  };

  // Caps the launch at 8 blocks per multiprocessor: 80 multiprocessors allow 640 blocks, or
  // 327,680 threads.
  const unsigned max_grid = prop.multiProcessorCount == 0 ? 1u : 8u * prop.multiProcessorCount;
  const uint32_t rounded = leaf_count + (kThreadsPerBlock - 1);  // wraps near 2^32
  // There is at least one leaf, so a sum below 512 means it wrapped, and dividing it would give a
  // grid of 0 blocks. Normally this rounds up: 5,000 leaves give 5,511 / 512 = 10 blocks, subject
  // to the cap.
  const unsigned grid =
      rounded < kThreadsPerBlock ? 1u : std::min<unsigned>(max_grid, rounded / kThreadsPerBlock);
  const void* data = device_ptr;
  uint64_t leaf_bytes = leaf;
  uint64_t total_bytes = size;
  // Holds the address of each argument, so order and types must match the kernel's parameters, and
  // the variables must stay alive for a second launch.
  void* params[] = {&data, &leaf_bytes, &total_bytes, &digests_device, &leaf_count};
  const cuda::DriverApi& driver = platform().driver();
  auto launch = [&](const NvrtcSha256Kernel& k) {
    return driver.cuLaunchKernel(k.function, grid, 1, 1, kThreadsPerBlock, 1, 1, 0, stream, params,
                                 nullptr);
  };
  CUresult launched = launch(*kernel);
  if (launched == kInvalidHandle || launched == kInvalidContext) {
    LOG(WARNING) << "NVRTC kernel launch returned invalid handle/context; refreshing cache for "
                    "device="
                 << device;
    // Erasing comes first, or get_or_compile_kernel would return the same stale entry. The key is
    // reused, and a second failure is returned as an error.
    kernel_cache().erase(key);
    MG_ASSIGN_OR_RETURN(kernel, get_or_compile_kernel(kernel_cache(), key));
    launched = launch(*kernel);
  }
  // Success means only that the kernel was queued; an error during its run can surface at the
  // synchronisation below.
  MG_RETURN_IF_ERROR(check_cu_result(launched, "cuLaunchKernel(marrowgate_sha256_leaf_kernel)"));

  std::vector<uint8_t> host(size_t{leaf_count} * 32, 0);
  if (stream != nullptr) {
    // Queued on the kernel's own stream, so it starts after the digests are written. The host
    // array may be read only once the stream has been synchronised.
    MG_RETURN_IF_ERROR(platform().memcpy_async(host.data(), digests_device, host.size(),
                                               cuda::cudaMemcpyDeviceToHost, stream));
    MG_RETURN_IF_ERROR(platform().stream_synchronize(stream));
  } else {
    MG_RETURN_IF_ERROR(
        platform().memcpy(host.data(), digests_device, host.size(), cuda::cudaMemcpyDeviceToHost));
    MG_RETURN_IF_ERROR(platform().device_synchronize());
  }
  std::vector<std::vector<uint8_t>> digests(leaf_count);
  // Digest i occupies bytes 32 * i up to 32 * i + 32, so leaf 2 is bytes 64 to 95. Leaf order must
  // be kept, as the root is folded from this sequence.
  for (uint32_t i = 0; i < leaf_count; ++i) {
    digests[i].assign(host.begin() + 32 * size_t{i}, host.begin() + 32 * size_t{i + 1});
  }
  return compute_tree_hash(digests);
}

}  // namespace marrowgate::common::gpu_hash_internal

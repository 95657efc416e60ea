#pragma once

// NVRTC, the run-time CUDA compiler, opened with dlopen on first use (the daemon does not link
// it). Its functions are looked up one by one on first request and cached. Declared without the
// NVRTC headers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::cuda {

// Move-only owner of a dlopen handle; closes it on destruction. A moved-from library is empty.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // dlopen(name, RTLD_NOW). Errors: UNAVAILABLE "Failed to load <name>: <loader error>".
  static absl::StatusOr<DynamicLibrary> open(std::string_view name);
  // Errors: FAILED_PRECONDITION for an empty library; UNAVAILABLE when the symbol is missing.
  absl::StatusOr<void*> symbol(std::string_view name) const;

  const std::string& name() const { return name_; }

 private:
  DynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_ = nullptr;
  std::string name_;
};

struct NvrtcProgram_st;
using nvrtcResult = int;  // 0 is NVRTC_SUCCESS
using nvrtcProgram = NvrtcProgram_st*;

using NvrtcVersionFn = nvrtcResult (*)(int* major, int* minor);
using NvrtcCreateProgramFn = nvrtcResult (*)(nvrtcProgram* program, const char* source,
                                             const char* name, int num_headers,
                                             const char* const* headers,
                                             const char* const* include_names);
using NvrtcCompileProgramFn = nvrtcResult (*)(nvrtcProgram program, int num_options,
                                              const char* const* options);
using NvrtcGetPtxSizeFn = nvrtcResult (*)(nvrtcProgram program, size_t* size);
using NvrtcGetPtxFn = nvrtcResult (*)(nvrtcProgram program, char* ptx);
using NvrtcGetProgramLogSizeFn = nvrtcResult (*)(nvrtcProgram program, size_t* size);
using NvrtcGetProgramLogFn = nvrtcResult (*)(nvrtcProgram program, char* log);
using NvrtcDestroyProgramFn = nvrtcResult (*)(nvrtcProgram* program);
using NvrtcGetErrorStringFn = const char* (*)(nvrtcResult result);

// The process-wide NVRTC loader. The load runs once: the first of "libnvrtc.so.13",
// "libnvrtc.so.12" and "libnvrtc.so" that opens is kept open for the life of the process; when
// none opens, every resolver returns the same UNAVAILABLE status. Thread-safe; NVRTC functions
// are called by the callers, outside this class's lock. Logs nothing.
class NvrtcLibrary {
 public:
  static NvrtcLibrary& instance();

  // A loader trying these names in order (instance() uses the three above).
  explicit NvrtcLibrary(std::vector<std::string> candidates);
  NvrtcLibrary(const NvrtcLibrary&) = delete;
  NvrtcLibrary& operator=(const NvrtcLibrary&) = delete;

  absl::Status load_status();

  absl::StatusOr<NvrtcVersionFn> nvrtc_version_fn();
  absl::StatusOr<NvrtcCreateProgramFn> create_program_fn();
  absl::StatusOr<NvrtcCompileProgramFn> compile_program_fn();
  absl::StatusOr<NvrtcGetPtxSizeFn> get_ptx_size_fn();
  absl::StatusOr<NvrtcGetPtxFn> get_ptx_fn();
  absl::StatusOr<NvrtcGetProgramLogSizeFn> get_program_log_size_fn();
  absl::StatusOr<NvrtcGetProgramLogFn> get_program_log_fn();
  absl::StatusOr<NvrtcDestroyProgramFn> destroy_program_fn();
  absl::StatusOr<NvrtcGetErrorStringFn> get_error_string_fn();

 private:
  void load_();
  absl::StatusOr<void*> resolve_(const char* name, void** slot);

  template <typename Fn>
  absl::StatusOr<Fn> resolve_as_(const char* name, void** slot) {
    absl::StatusOr<void*> entry = resolve_(name, slot);
    if (!entry.ok()) return entry.status();
    return reinterpret_cast<Fn>(*entry);
  }

  const std::vector<std::string> candidates_;
  absl::once_flag load_once_;
  absl::Mutex mu_;
  absl::Status load_status_ ABSL_GUARDED_BY(mu_);
  std::optional<DynamicLibrary> library_ ABSL_GUARDED_BY(mu_);
  void* version_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* create_program_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* compile_program_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* get_ptx_size_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* get_ptx_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* get_program_log_size_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* get_program_log_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* destroy_program_ ABSL_GUARDED_BY(mu_) = nullptr;
  void* get_error_string_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// The process-wide loader (NvrtcLibrary::instance()).
inline NvrtcLibrary& nvrtc_library() { return NvrtcLibrary::instance(); }

}  // namespace marrowgate::cuda

/*
 * Opens shared libraries with dlopen and hands out typed NVRTC function pointers. Each public
 * resolver goes through resolve_as_ to resolve_, which first makes sure the one-time load has run,
 * then looks the symbol up under mu_ and stores it in that function's slot. The load tries the
 * candidates in order and records either the open library or one status covering all the failures.
 * Returned pointers stay usable only while the NvrtcLibrary that owns the handle exists.
 */
#include "core/cuda/nvrtc_library.h"

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace marrowgate::cuda {

// Nulling the source's handle leaves exactly one object to close it.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this check a self-move would close the handle and then keep it.
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

absl::StatusOr<DynamicLibrary> DynamicLibrary::open(std::string_view name) {
  const std::string n(name);
  // dlerror returns the pending error and clears it, so this drops a stale message that would
  // otherwise be blamed on the dlopen below. The string copy supplies the terminating NUL that a
  // string_view need not have.
  dlerror();
  void* handle = dlopen(n.c_str(), RTLD_NOW);
  const char* error = dlerror();
  if (error != nullptr || handle == nullptr) {
    if (handle != nullptr) dlclose(handle);
    return absl::UnavailableError(
        absl::StrCat("Failed to load ", n, ": ", error != nullptr ? error : "dlopen failed"));
  }
  return DynamicLibrary(handle, n);
}

absl::StatusOr<void*> DynamicLibrary::symbol(std::string_view name) const {
  if (handle_ == nullptr) return absl::FailedPreconditionError("dynamic library handle is null");
  const std::string n(name);
  dlerror();
  void* address = dlsym(handle_, n.c_str());
  const char* error = dlerror();
  // A null address counts as missing even without a loader error, which lets resolve_ use null to
  // mean "not cached yet".
  if (error != nullptr || address == nullptr) {
    return absl::UnavailableError(absl::StrCat("Failed to resolve symbol ", n, ": ",
                                               error != nullptr ? error : "symbol not found"));
  }
  return address;
}

NvrtcLibrary& NvrtcLibrary::instance() {
  // Never deleted, so resolved pointers stay valid even while other static objects are destroyed
  // at exit.
  static NvrtcLibrary* const library =
      new NvrtcLibrary({"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"});
  return *library;
}

NvrtcLibrary::NvrtcLibrary(std::vector<std::string> candidates)
    : candidates_(std::move(candidates)) {}

// Runs dlopen without holding mu_ and locks only to publish the outcome. Failures are joined with
// "; ", so three bad names give two separators.
void NvrtcLibrary::load_() {
  std::string failures;
  for (const std::string& name : candidates_) {
    absl::StatusOr<DynamicLibrary> opened = DynamicLibrary::open(name);
    if (opened.ok()) {
      absl::MutexLock lock(&mu_);
      library_ = *std::move(opened);
      load_status_ = absl::OkStatus();
      return;
    }
    if (!failures.empty()) failures += "; ";
    failures += std::string(opened.status().message());
  }
  absl::MutexLock lock(&mu_);
  load_status_ = absl::UnavailableError(absl::StrCat(
      "Failed to load NVRTC library (tried ", absl::StrJoin(candidates_, ", "), "): ", failures));
}

// Concurrent first callers wait in call_once until the load is finished. A failure is final for
// this object: a library installed later is not picked up.
absl::Status NvrtcLibrary::load_status() {
  absl::call_once(load_once_, [this] { load_(); });
  absl::MutexLock lock(&mu_);
  return load_status_;
}

absl::StatusOr<void*> NvrtcLibrary::resolve_(const char* name, void** slot) {
  // Must come before the lock, because load_status takes mu_ itself and absl::Mutex is not
  // reentrant.
  absl::Status loaded = load_status();
  if (!loaded.ok()) return loaded;
  absl::MutexLock lock(&mu_);
  if (*slot != nullptr) return *slot;
  if (!library_.has_value()) return absl::FailedPreconditionError("NVRTC library not loaded");
  absl::StatusOr<void*> address = library_->symbol(name);
  // Only a success is cached; a missing symbol leaves the slot null and is looked up again on the
  // next request.
  if (address.ok()) *slot = *address;
  return address;
}

// In each resolver the type, symbol name and slot must belong together: the cast from void* is
// unchecked, and a shared slot would return another function's address.
absl::StatusOr<NvrtcVersionFn> NvrtcLibrary::nvrtc_version_fn() {
  return resolve_as_<NvrtcVersionFn>("nvrtcVersion", &version_);
}
absl::StatusOr<NvrtcCreateProgramFn> NvrtcLibrary::create_program_fn() {
  return resolve_as_<NvrtcCreateProgramFn>("nvrtcCreateProgram", &create_program_);
}
absl::StatusOr<NvrtcCompileProgramFn> NvrtcLibrary::compile_program_fn() {
  return resolve_as_<NvrtcCompileProgramFn>("nvrtcCompileProgram", &compile_program_);
}
absl::StatusOr<NvrtcGetPtxSizeFn> NvrtcLibrary::get_ptx_size_fn() {
  return resolve_as_<NvrtcGetPtxSizeFn>("nvrtcGetPTXSize", &get_ptx_size_);
}
absl::StatusOr<NvrtcGetPtxFn> NvrtcLibrary::get_ptx_fn() {
  return resolve_as_<NvrtcGetPtxFn>("nvrtcGetPTX", &get_ptx_);
}
absl::StatusOr<NvrtcGetProgramLogSizeFn> NvrtcLibrary::get_program_log_size_fn() {
  return resolve_as_<NvrtcGetProgramLogSizeFn>("nvrtcGetProgramLogSize", &get_program_log_size_);
}
absl::StatusOr<NvrtcGetProgramLogFn> NvrtcLibrary::get_program_log_fn() {
  return resolve_as_<NvrtcGetProgramLogFn>("nvrtcGetProgramLog", &get_program_log_);
}
absl::StatusOr<NvrtcDestroyProgramFn> NvrtcLibrary::destroy_program_fn() {
  return resolve_as_<NvrtcDestroyProgramFn>("nvrtcDestroyProgram", &destroy_program_);
}
absl::StatusOr<NvrtcGetErrorStringFn> NvrtcLibrary::get_error_string_fn() {
  return resolve_as_<NvrtcGetErrorStringFn>("nvrtcGetErrorString", &get_error_string_);
}

}  // namespace marrowgate::cuda

/*
 * Picks the process's GPU backend from an environment variable and forwards the free functions of
 * the namespace to it. Each status-returning facade call goes through selected(), which fills a
 * backend pointer and a status shared by the whole process; a null pointer means the status holds
 * the reason. A failed choice is therefore reported by every such call instead of being retried.
 * The two functions that return no status go through selected_or_die() instead, and the driver
 * version query bypasses the selection altogether.
 */
#include "core/cuda/cuda_backend.h"

#include <cstdlib>
#include <string>

#include "absl/base/call_once.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/cuda/cuda_backend_fake.h"
#include "glog/logging.h"

#if MG_HAVE_CUDA_RUNTIME
#include "core/cuda/cuda_backend_real.h"
#endif

// The selection runs once, under a once-only guard, at the first facade call; afterwards the
// backend pointer and the status are only read, so a facade call is one guard check, one load
// and one virtual call.

namespace marrowgate::cuda {
namespace {

// Used for the lookup and the invalid-value error; the banner and the restriction error spell the
// name out, so a rename has to touch those too.
constexpr char kBackendVariable[] = "MARROWGATE_CUDA_BACKEND";

absl::once_flag g_select_once;
// Written only inside select_backend(). It stays null after a failed selection, which is how the
// readers below detect one.
CudaBackend* g_backend = nullptr;
absl::Status* g_select_status = nullptr;  // set once by the selection, never destroyed

// Presence is what counts, not content: a variable set to an empty string is present.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// Names the state of each variable so that a refusal explains itself. With only TEST_TMPDIR set it
// gives "Detected test env: yes (TEST_SRCDIR=unset, TEST_TMPDIR=set, PYTEST_CURRENT_TEST=unset)".
// The yes/no condition must match test_environment_present(), or the text would contradict the
// decision.
std::string test_env_description() {
  const bool srcdir = env_present("TEST_SRCDIR");
  const bool tmpdir = env_present("TEST_TMPDIR");
  const bool pytest = env_present("PYTEST_CURRENT_TEST");
  auto set = [](bool present) { return present ? "set" : "unset"; };
  return absl::StrCat("Detected test env: ", (srcdir || tmpdir || pytest) ? "yes" : "no",
                      " (TEST_SRCDIR=", set(srcdir), ", TEST_TMPDIR=", set(tmpdir),
                      ", PYTEST_CURRENT_TEST=", set(pytest), ")");
}

// Writes the status only in a build without the CUDA runtime; otherwise the caller's status keeps
// its initial OK.
CudaBackend* construct_real_backend(absl::Status* status) {
#if MG_HAVE_CUDA_RUNTIME
  return real_cuda_backend();
#else
  *status = absl::FailedPreconditionError(
      "the real CUDA backend is not part of this build (no CUDA toolkit was found at build time)");
  return nullptr;
#endif
}

// Runs under the once guard. Each refused value leaves g_backend null and puts an error in the
// status, the pairing that get_backend() and the forwarding macro rely on.
void select_backend() {
  auto* status = new absl::Status();
  const char* raw = std::getenv(kBackendVariable);
  // A null pointer must not reach the std::string constructor, so an unset variable becomes an
  // empty string and takes the same branch as an empty one.
  const std::string value = raw == nullptr ? "" : raw;
  // The comparison is exact and case-sensitive: "Fake" or "real " falls through to the
  // InvalidArgument branch.
  if (value.empty() || value == "real") {
    g_backend = construct_real_backend(status);
  } else if (value == "fake") {
    const std::string description = test_env_description();
    if (test_environment_present()) {
      // An operator must see that nothing here touches a GPU: one ERROR message, once a process.
      LOG(ERROR) << "==================== MARROWGATE FAKE CUDA ENABLED ====================\n"
                 << "This mode is TEST ONLY. GPU operations are simulated and may be incorrect\n"
                 << "for performance, concurrency, and driver/IPC semantics.\n"
                 << "MARROWGATE_CUDA_BACKEND=fake\n"
                 << description << "\n"
                 << std::string(70, '=');
      // Allocated and never deleted, so the backend pointer stays valid for calls made while
      // static objects are destroyed at exit.
      static FakeCudaBackend* const fake = new FakeCudaBackend();
      g_backend = fake;
    } else {
      *status = absl::FailedPreconditionError(absl::StrCat(
          "MARROWGATE_CUDA_BACKEND=fake is restricted to test environments. ", description));
    }
  } else {
    *status = absl::InvalidArgumentError(absl::StrCat("Invalid value for ", kBackendVariable, ": ",
                                                      value, " (expected 'real' or 'fake')"));
  }
  // Reached from every branch, so the status pointer is non-null once the guard has completed, and
  // the readers dereference it without a check.
  g_select_status = status;
}

// The selected backend, or null when the selection failed.
inline CudaBackend* selected() {
  // Threads that arrive during the first selection wait here until it has finished; call_once also
  // makes its writes visible to them, so the plain globals need no atomics.
  absl::call_once(g_select_once, select_backend);
  return g_backend;
}

// LOG(FATAL) ends the process, so the dereference below is reached only with a backend.
CudaBackend& selected_or_die() {
  CudaBackend* backend = selected();
  if (backend == nullptr) {
    LOG(FATAL) << "Check failed: backend_or.status() is OK (" << *g_select_status << ")";
  }
  return *backend;
}

}  // namespace

// Reads the environment at each call, whereas the backend is chosen once: a later change of these
// variables can alter this answer but not the selection.
bool test_environment_present() {
  return env_present("TEST_SRCDIR") || env_present("TEST_TMPDIR") ||
         env_present("PYTEST_CURRENT_TEST");
}

absl::StatusOr<CudaBackend*> get_backend() {
  CudaBackend* backend = selected();
  // StatusOr must not be built from an OK status, so a null backend has to come with an error.
  if (backend == nullptr) return *g_select_status;
  return backend;
}

// Expands to a declaration, an early return and a final return whose semicolon the user supplies,
// so it must be the whole body of a function returning absl::Status, with no parameter named
// backend. Commas in the argument are harmless because they sit inside the call's own parentheses.
#define MG_CUDA_FORWARD(call)                      \
  CudaBackend* backend = selected();               \
  if (backend == nullptr) return *g_select_status; \
  return backend->call

absl::Status set_device(int device_id) { MG_CUDA_FORWARD(set_device(device_id)); }
absl::Status get_device(int* device_id) { MG_CUDA_FORWARD(get_device(device_id)); }
absl::Status malloc(void** ptr, size_t bytes) { MG_CUDA_FORWARD(malloc(ptr, bytes)); }
absl::Status free(void* ptr) { MG_CUDA_FORWARD(free(ptr)); }
absl::Status memcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  MG_CUDA_FORWARD(memcpy(dst, src, bytes, kind));
}
absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                          cudaStream_t stream) {
  MG_CUDA_FORWARD(memcpy_async(dst, src, bytes, kind, stream));
}
absl::Status memset(void* ptr, int value, size_t bytes) {
  MG_CUDA_FORWARD(memset(ptr, value, bytes));
}
absl::Status host_register(void* ptr, size_t size, unsigned int flags) {
  MG_CUDA_FORWARD(host_register(ptr, size, flags));
}
absl::Status host_unregister(void* ptr) { MG_CUDA_FORWARD(host_unregister(ptr)); }
absl::Status get_device_count(int* count) { MG_CUDA_FORWARD(get_device_count(count)); }
absl::Status mem_get_info(size_t* free_bytes, size_t* total_bytes, int device_id) {
  MG_CUDA_FORWARD(mem_get_info(free_bytes, total_bytes, device_id));
}
absl::Status get_device_properties(int device_id, void* prop) {
  MG_CUDA_FORWARD(get_device_properties(device_id, prop));
}
absl::Status pointer_get_attributes(const void* ptr, cudaPointerAttributes* attrs) {
  MG_CUDA_FORWARD(pointer_get_attributes(ptr, attrs));
}
absl::Status get_ipc_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr) {
  MG_CUDA_FORWARD(get_ipc_mem_handle(handle, dev_ptr));
}
absl::Status open_ipc_mem_handle(void** dev_ptr, unsigned int flags, cudaIpcMemHandle_t handle) {
  MG_CUDA_FORWARD(open_ipc_mem_handle(dev_ptr, flags, handle));
}
absl::Status close_ipc_mem_handle(void* dev_ptr) { MG_CUDA_FORWARD(close_ipc_mem_handle(dev_ptr)); }
absl::Status stream_create(cudaStream_t* stream) { MG_CUDA_FORWARD(stream_create(stream)); }
absl::Status stream_create_with_flags(cudaStream_t* stream, unsigned int flags) {
  MG_CUDA_FORWARD(stream_create_with_flags(stream, flags));
}
absl::Status stream_create_with_priority(cudaStream_t* stream, unsigned int flags, int priority) {
  MG_CUDA_FORWARD(stream_create_with_priority(stream, flags, priority));
}
absl::Status stream_destroy(cudaStream_t stream) { MG_CUDA_FORWARD(stream_destroy(stream)); }
absl::Status stream_synchronize(cudaStream_t stream) {
  MG_CUDA_FORWARD(stream_synchronize(stream));
}
absl::Status stream_wait_event(cudaStream_t stream, cudaEvent_t event) {
  MG_CUDA_FORWARD(stream_wait_event(stream, event));
}
absl::Status launch_host_func(cudaStream_t stream, cudaHostFn_t func, void* user_data) {
  MG_CUDA_FORWARD(launch_host_func(stream, func, user_data));
}
absl::Status event_create_with_flags(cudaEvent_t* event, unsigned int flags) {
  MG_CUDA_FORWARD(event_create_with_flags(event, flags));
}
absl::Status event_destroy(cudaEvent_t event) { MG_CUDA_FORWARD(event_destroy(event)); }
absl::Status event_record(cudaEvent_t event, cudaStream_t stream) {
  MG_CUDA_FORWARD(event_record(event, stream));
}
absl::Status device_synchronize() { MG_CUDA_FORWARD(device_synchronize()); }
// A failed selection comes back here as well, so an error need not stem from an earlier GPU
// operation.
absl::Status get_last_error() { MG_CUDA_FORWARD(get_last_error()); }
absl::Status device_can_access_peer(int* can_access, int device, int peer_device) {
  MG_CUDA_FORWARD(device_can_access_peer(can_access, device, peer_device));
}
absl::Status enable_peer_access(int device, int peer_device) {
  MG_CUDA_FORWARD(enable_peer_access(device, peer_device));
}
absl::Status memcpy_peer_async(void* dst, int dst_device, const void* src, int src_device,
                               size_t bytes, cudaStream_t stream) {
  MG_CUDA_FORWARD(memcpy_peer_async(dst, dst_device, src, src_device, bytes, stream));
}
absl::Status memcpy_2d_async(void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                             size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream,
                             std::string_view context) {
  MG_CUDA_FORWARD(
      memcpy_2d_async(dst, dst_pitch, src, src_pitch, width, height, kind, stream, context));
}
absl::Status stream_add_callback(cudaStream_t stream, cudaStreamCallback_t callback,
                                 void* user_data, unsigned int flags) {
  MG_CUDA_FORWARD(stream_add_callback(stream, callback, user_data, flags));
}
absl::Status cu_mem_get_address_range(CUdeviceptr* base, size_t* range_bytes, CUdeviceptr ptr) {
  MG_CUDA_FORWARD(cu_mem_get_address_range(base, range_bytes, ptr));
}
absl::Status event_synchronize(cudaEvent_t event) { MG_CUDA_FORWARD(event_synchronize(event)); }

#undef MG_CUDA_FORWARD

// Asking counts as a first use: it runs the selection and fixes the backend for the process.
bool is_fake_backend() { return selected_or_die().is_fake(); }

void set_record_ipc_device(bool enabled) { selected_or_die().set_record_ipc_device(enabled); }

// Does not call selected(), so it neither triggers the selection nor fails because of one.
absl::StatusOr<int> runtime_driver_version() {
#if MG_HAVE_CUDA_RUNTIME
  return real_driver_version();
#else
  return absl::UnimplementedError("no CUDA runtime in this build");
#endif
}

}  // namespace marrowgate::cuda

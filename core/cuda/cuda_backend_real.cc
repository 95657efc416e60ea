/*
 * Implements the CUDA backend interface on the real runtime and driver, turning their result codes
 * into absl statuses. Most methods forward one runtime call through check(), which converts and
 * logs a failure, while others convert through status_from_cuda_error without logging. The cu_*
 * methods go through the lazily loaded driver table instead. IPC exports are noted in a registry
 * shared by the export, open, close and free methods, so that a handle opened in its own process
 * can be recognised. Many runtime calls act on the calling thread's current device, so set_device
 * has to come before allocations and similar work.
 */
#include "core/cuda/cuda_backend_real.h"

#include <cuda_runtime_api.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/cuda/cuda_driver_api.h"
#include "core/cuda/cuda_ipc_export.h"
#include "glog/logging.h"

// Every runtime failure becomes INTERNAL "<call> - <error name>: <description>"; the calls marked
// logged below also write that status once at ERROR. The same-process IPC fallback flag is a
// plain boolean set once at start-up.

namespace marrowgate::cuda {
namespace {

// Switches on three behaviours: ipc_get_mem_handle_string records its exports, both open methods
// may answer with the exporting pointer, and ipc_close_mem_handle accepts such a pointer. It is
// read without synchronisation, so it has to be settled before other threads use the backend.
bool g_record_ipc_device = false;

// Goes both to the log and into the returned status in open_ipc_mem_handle, so the two texts stay
// identical.
constexpr char kSameProcessOpen[] =
    "cudaIpcOpenMemHandle called on a handle exported in the same process; this is invalid. "
    "Use the original device pointer within the exporting process, or a non-IPC path.";

// Passes the status through unchanged, so it can wrap a return expression. Wrapping a status that
// was already logged would write it twice.
absl::Status logged(absl::Status status) {
  if (!status.ok()) LOG(ERROR) << status;
  return status;
}

// The context should spell out the runtime call, since it becomes the start of the error message.
// Methods where a failure may be expected or recoverable call status_from_cuda_error directly and
// stay silent.
absl::Status check(cudaError_t err, std::string_view context) {
  return logged(status_from_cuda_error(err, context));
}

::cudaIpcMemHandle_t to_runtime(const cudaIpcMemHandle_t& handle) {
  ::cudaIpcMemHandle_t out;
  // Inside this namespace the unqualified name is the project's own struct and the :: name is the
  // runtime's. They are unrelated types to the compiler, so the bytes are copied across, and this
  // assertion stops the build if the sizes ever differ. from_runtime relies on the same check.
  static_assert(sizeof(out.reserved) == sizeof(handle.reserved));
  std::memcpy(out.reserved, handle.reserved, sizeof(out.reserved));
  return out;
}

cudaIpcMemHandle_t from_runtime(const ::cudaIpcMemHandle_t& handle) {
  cudaIpcMemHandle_t out;
  std::memcpy(out.reserved, handle.reserved, sizeof(out.reserved));
  return out;
}

// Files the export under its hex text, the same encoding open_ipc_mem_handle uses for its lookup;
// changing one without the other would make same-process opens go unnoticed. The pid stored here
// is the counterpart of the one the open methods pass to with_record_of.
void record_export(const cudaIpcMemHandle_t& handle, const void* pointer) {
  ipc_export_registry().record(
      encode_ipc_handle_hex(handle), pointer,
      [] {
        // The device noted is the calling thread's current one, not one looked up from the
        // pointer. same_process_fallback later hands it to check_ipc_fallback beside the device
        // the runtime reports for the pointer.
        int current_device = -1;
        const cudaError_t err = cudaGetDevice(&current_device);
        if (err != cudaSuccess) {
          // This callable returns a plain int and has no way to report a status, so a failure to
          // read the device ends the process.
          LOG(FATAL) << "Check failed: get_device(&current_device) is OK ("
                     << status_from_cuda_error(err, "cudaGetDevice(device_id)") << ")";
        }
        return current_device;
      },
      getpid());
}

// Answers an open of a handle this process exported with the exporting pointer itself. Runs
// under the registry's mutex (IpcExportRegistry::with_record_of).
absl::Status same_process_fallback(const IpcExportRecord& record, void** dev_ptr) {
  int cur = -1;
  const cudaError_t err = cudaGetDevice(&cur);
  if (err != cudaSuccess) {
    LOG(FATAL) << "Check failed: get_device(&cur_dev) is OK ("
               << status_from_cuda_error(err, "cudaGetDevice(device_id)") << ")";
  }
  // The registry keeps the address as an integer, so it is turned back into a pointer here.
  void* pointer = reinterpret_cast<void*>(record.device_pointer);
  ::cudaPointerAttributes attrs;
  // A failed attribute query is not returned as an error; it is passed on as attrs_ok being false.
  // Zeroing first means attrs.device has a defined value, 0, even then, and check_ipc_fallback
  // must consult attrs_ok before trusting it.
  std::memset(&attrs, 0, sizeof(attrs));
  const bool attrs_ok = cudaPointerGetAttributes(&attrs, pointer) == cudaSuccess;
  // A refusal returns here, before *dev_ptr is assigned, so the caller never receives a pointer
  // that failed the check.
  MG_RETURN_IF_ERROR(check_ipc_fallback(cur, attrs_ok, attrs.device, record.device));
  *dev_ptr = pointer;
  return absl::OkStatus();
}

}  // namespace

// Takes a plain int and casts it to the runtime's enum. For a failed allocation the result reads
// "cudaMalloc(ptr, bytes) - cudaErrorMemoryAllocation: out of memory". A null name or description
// is written as empty text, leaving the separators in place. Success returns before any string is
// built.
absl::Status status_from_cuda_error(int error, std::string_view context) {
  if (error == cudaSuccess) return absl::OkStatus();
  const auto err = static_cast<cudaError_t>(error);
  const char* name = cudaGetErrorName(err);
  const char* description = cudaGetErrorString(err);
  return absl::InternalError(absl::StrCat(common::av(context), " - ", name == nullptr ? "" : name,
                                          ": ", description == nullptr ? "" : description));
}

CudaBackend* real_cuda_backend() {
  // Built on first use, with initialisation that is thread-safe by the language rules, and never
  // deleted, so the pointer stays valid even while other static objects are being destroyed at
  // exit.
  static RealCudaBackend* const backend = new RealCudaBackend();
  return backend;
}

// Changes the current device of the calling thread alone; other threads keep theirs.
absl::Status RealCudaBackend::set_device(int device_id) {
  return check(cudaSetDevice(device_id), "cudaSetDevice(device_id)");
}

absl::Status RealCudaBackend::get_device(int* device_id) {
  return check(cudaGetDevice(device_id), "cudaGetDevice(device_id)");
}

// Allocates on the calling thread's current device. Release the memory with free, which also drops
// its export record; host memory from malloc_host goes to free_host instead.
absl::Status RealCudaBackend::malloc(void** ptr, size_t bytes) {
  return check(cudaMalloc(ptr, bytes), "cudaMalloc(ptr, bytes)");
}

absl::Status RealCudaBackend::malloc_host(void** ptr, size_t bytes) {
  return check(cudaMallocHost(ptr, bytes), "cudaMallocHost(ptr, bytes)");
}

absl::Status RealCudaBackend::free(void* ptr) {
  if (ptr == nullptr) return absl::OkStatus();
  // The record goes before the memory does. Once cudaFree returns, another thread may be given the
  // same address, and forgetting afterwards could erase that new allocation's export or leave a
  // stale record visible for a moment.
  ipc_export_registry().forget(ptr);
  return check(cudaFree(ptr), "cudaFree(ptr)");
}

absl::Status RealCudaBackend::free_host(void* ptr) {
  if (ptr == nullptr) return absl::OkStatus();
  return check(cudaFreeHost(ptr), "cudaFreeHost(ptr)");
}

// The project's own kind enum is cast to the runtime's by number, so its enumerators must keep the
// runtime's values. The asynchronous variants below depend on this too.
absl::Status RealCudaBackend::memcpy(void* dst, const void* src, size_t bytes,
                                     cudaMemcpyKind kind) {
  return check(cudaMemcpy(dst, src, bytes, static_cast<::cudaMemcpyKind>(kind)),
               "cudaMemcpy(dst, src, bytes, kind)");
}

// Success means the copy was queued, not finished. Both buffers have to stay valid until the
// stream has passed this point, for example until stream_synchronize returns.
absl::Status RealCudaBackend::memcpy_async(void* dst, const void* src, size_t bytes,
                                           cudaMemcpyKind kind, cudaStream_t stream) {
  return check(cudaMemcpyAsync(dst, src, bytes, static_cast<::cudaMemcpyKind>(kind), stream),
               "cudaMemcpyAsync(dst, src, bytes, kind, stream)");
}

// Pitches and width are in bytes and height is in rows. A caller may pass its own context to name
// the operation in the error text; an empty one selects the literal below, which has static
// storage, so the view stays valid.
absl::Status RealCudaBackend::memcpy_2d_async(void* dst, size_t dst_pitch, const void* src,
                                              size_t src_pitch, size_t width, size_t height,
                                              cudaMemcpyKind kind, cudaStream_t stream,
                                              std::string_view context) {
  return check(
      cudaMemcpy2DAsync(dst, dst_pitch, src, src_pitch, width, height,
                        static_cast<::cudaMemcpyKind>(kind), stream),
      context.empty()
          ? "cudaMemcpy2DAsync(dst, dst_pitch, src, src_pitch, width, height, kind, stream)"
          : context);
}

// The value is applied byte by byte: with value 1 and 4 bytes, a 32-bit integer there becomes
// 0x01010101, not 1.
absl::Status RealCudaBackend::memset(void* ptr, int value, size_t bytes) {
  return check(cudaMemset(ptr, value, bytes), "cudaMemset(ptr, value, bytes)");
}

absl::Status RealCudaBackend::memset_async(void* ptr, int value, size_t bytes,
                                           cudaStream_t stream) {
  return check(cudaMemsetAsync(ptr, value, bytes, stream),
               "cudaMemsetAsync(ptr, value, bytes, stream)");
}

absl::Status RealCudaBackend::host_register(void* ptr, size_t size, unsigned int flags) {
  return check(cudaHostRegister(ptr, size, flags), "cudaHostRegister(ptr, size, flags)");
}

// Expects the same base pointer that was given to host_register, not an address inside the range.
absl::Status RealCudaBackend::host_unregister(void* ptr) {
  return check(cudaHostUnregister(ptr), "cudaHostUnregister(ptr)");
}

absl::Status RealCudaBackend::get_device_count(int* count) {
  return check(cudaGetDeviceCount(count), "cudaGetDeviceCount(count)");
}

// cudaMemGetInfo has no device argument and reports on the current device, so the method switches
// to device_id for the query. With device 0 current and device_id 2, it selects 2, reads the
// figures, then selects 0 again. The final status is that of switching back, so an error there is
// reported even though both figures have been written.
absl::Status RealCudaBackend::mem_get_info(size_t* free_bytes, size_t* total_bytes, int device_id) {
  int current_device = -1;
  MG_RETURN_IF_ERROR(check(cudaGetDevice(&current_device), "cudaGetDevice(&current_device)"));
  MG_RETURN_IF_ERROR(check(cudaSetDevice(device_id), "cudaSetDevice(device_id)"));
  MG_RETURN_IF_ERROR(
      check(cudaMemGetInfo(free_bytes, total_bytes), "cudaMemGetInfo(free_bytes, total_bytes)"));
  return check(cudaSetDevice(current_device), "cudaSetDevice(current_device)");
}

absl::StatusOr<std::string> RealCudaBackend::get_device_name(int device_id) {
  ::cudaDeviceProp prop;
  MG_RETURN_IF_ERROR(check(cudaGetDeviceProperties(&prop, device_id),
                           "cudaGetDeviceProperties(&prop, device_id)"));
  // The length is bounded by the array, so a name filling the whole field without a terminator is
  // still read within it.
  return std::string(prop.name, strnlen(prop.name, sizeof(prop.name)));
}

// The caller's record is ours (cuda_types.h), so the runtime's record is read into a local and
// the fields the daemon uses are copied over.
absl::Status RealCudaBackend::get_device_properties(int device_id, void* prop) {
  // The void pointer must refer to the project's cudaDeviceProp, not the runtime's struct of the
  // same name, because it is cast to the former below. The runtime query comes before any write,
  // so a failure leaves the caller's record untouched.
  if (prop == nullptr) return absl::InvalidArgumentError("prop is null");
  ::cudaDeviceProp runtime;
  MG_RETURN_IF_ERROR(check(cudaGetDeviceProperties(&runtime, device_id),
                           "cudaGetDeviceProperties(static_cast<cudaDeviceProp*>(prop), "
                           "device_id)"));
  auto* out = static_cast<cudaDeviceProp*>(prop);
  // Fields that are not copied below read as zero rather than as whatever the caller's memory
  // held. A field added to the project's struct stays zero until a copy is added here.
  std::memset(out, 0, sizeof(*out));
  static_assert(sizeof(out->name) == sizeof(runtime.name));
  std::memcpy(out->name, runtime.name, sizeof(out->name));
  // The copy takes the full array, so the last byte is forced to zero to make the name a proper C
  // string whatever the runtime wrote.
  out->name[sizeof(out->name) - 1] = '\0';
  static_assert(sizeof(out->uuid.bytes) == sizeof(runtime.uuid.bytes));
  std::memcpy(out->uuid.bytes, runtime.uuid.bytes, sizeof(out->uuid.bytes));
  out->totalGlobalMem = runtime.totalGlobalMem;
  out->major = runtime.major;
  out->minor = runtime.minor;
  out->multiProcessorCount = runtime.multiProcessorCount;
  out->pciBusID = runtime.pciBusID;
  out->pciDeviceID = runtime.pciDeviceID;
  out->pciDomainID = runtime.pciDomainID;
  return absl::OkStatus();
}

// Either output may be null when the caller does not need it. Nothing is written if the query
// fails.
absl::Status RealCudaBackend::pointer_get_info(const void* ptr, int* device,
                                               void** device_pointer) {
  ::cudaPointerAttributes attrs;
  MG_RETURN_IF_ERROR(
      check(cudaPointerGetAttributes(&attrs, ptr), "cudaPointerGetAttributes(&attrs, ptr)"));
  if (device != nullptr) *device = attrs.device;
  if (device_pointer != nullptr) *device_pointer = attrs.devicePointer;
  return absl::OkStatus();
}

absl::Status RealCudaBackend::pointer_get_attributes(const void* ptr,
                                                     cudaPointerAttributes* attrs) {
  // The result is read into the runtime's struct and copied field by field, since the two layouts
  // need not match. The memory type is cast by number, so the project's enum must use the
  // runtime's values.
  if (attrs == nullptr) return absl::InvalidArgumentError("attrs is null");
  ::cudaPointerAttributes runtime;
  MG_RETURN_IF_ERROR(check(cudaPointerGetAttributes(&runtime, const_cast<void*>(ptr)),
                           "cudaPointerGetAttributes(attrs, const_cast<void*>(ptr))"));
  attrs->type = static_cast<cudaMemoryType>(runtime.type);
  attrs->device = runtime.device;
  attrs->devicePointer = runtime.devicePointer;
  attrs->hostPointer = runtime.hostPointer;
  return absl::OkStatus();
}

absl::Status RealCudaBackend::ipc_get_mem_handle_string(const void* ptr, std::string* handle) {
  ::cudaIpcMemHandle_t cuda_handle;
  MG_RETURN_IF_ERROR(check(cudaIpcGetMemHandle(&cuda_handle, const_cast<void*>(ptr)),
                           "cudaIpcGetMemHandle(&cuda_handle, const_cast<void*>(ptr))"));
  // Converted once so that the text returned to the caller and the key stored by record_export
  // come from the same bytes.
  const cudaIpcMemHandle_t ours = from_runtime(cuda_handle);
  *handle = encode_ipc_handle_hex(ours);
  // Without the flag the handle is still returned, but no record is made.
  if (g_record_ipc_device) record_export(ours, ptr);
  return absl::OkStatus();
}

// Tries the runtime first and consults the registry after a failure, the opposite order to
// open_ipc_mem_handle. Failures are returned without being logged.
absl::Status RealCudaBackend::ipc_open_mem_handle_string(const std::string& handle,
                                                         void** dev_ptr) {
  cudaIpcMemHandle_t decoded;
  // Malformed text is rejected here, before the runtime or the registry is involved.
  MG_RETURN_IF_ERROR(decode_ipc_handle_hex(handle, &decoded));
  const cudaError_t err =
      cudaIpcOpenMemHandle(dev_ptr, to_runtime(decoded), cudaIpcMemLazyEnablePeerAccess);
  if (err == cudaSuccess) return absl::OkStatus();
  if (g_record_ipc_device) {
    // An empty optional means no record matched this handle and process, and the runtime's error
    // is then reported. When a record does match, the callback's status is final, including a
    // refusal from check_ipc_fallback, which replaces the original error.
    std::optional<absl::Status> fallback = ipc_export_registry().with_record_of(
        handle, getpid(), [dev_ptr](const IpcExportRecord& record) {
          return same_process_fallback(record, dev_ptr);
        });
    if (fallback.has_value()) return *fallback;
  }
  return status_from_cuda_error(err, "cudaIpcOpenMemHandle");
}

absl::Status RealCudaBackend::ipc_close_mem_handle(void* dev_ptr) {
  const cudaError_t err = cudaIpcCloseMemHandle(dev_ptr);
  if (err == cudaSuccess) return absl::OkStatus();
  // The runtime refuses to close a pointer it did not open, which is what the fallback hands out.
  // Such a pointer is still listed as exported, so the refusal counts as success and the
  // exporter's allocation stays alive until it is freed.
  if (g_record_ipc_device && ipc_export_registry().is_exported(dev_ptr)) {
    return absl::OkStatus();  // a fallback pointer: nothing was opened
  }
  return status_from_cuda_error(err, "cudaIpcCloseMemHandle");
}

absl::Status RealCudaBackend::get_ipc_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr) {
  if (handle == nullptr) return absl::InvalidArgumentError("handle is null");
  ::cudaIpcMemHandle_t runtime;
  MG_RETURN_IF_ERROR(
      check(cudaIpcGetMemHandle(&runtime, dev_ptr), "cudaIpcGetMemHandle(handle, dev_ptr)"));
  *handle = from_runtime(runtime);
  // Recorded whatever the flag says, unlike in ipc_get_mem_handle_string, because
  // open_ipc_mem_handle needs the record to reject same-process opens when the fallback is off.
  record_export(*handle, dev_ptr);
  return absl::OkStatus();
}

absl::Status RealCudaBackend::open_ipc_mem_handle(void** dev_ptr, unsigned int flags,
                                                  cudaIpcMemHandle_t handle) {
  const std::string text = encode_ipc_handle_hex(handle);
  // The registry is asked before the runtime, so a handle with a matching record never reaches
  // cudaIpcOpenMemHandle. With the flag set the caller gets the original pointer if the check
  // passes; without it, FailedPrecondition.
  std::optional<absl::Status> same_process = ipc_export_registry().with_record_of(
      text, getpid(), [dev_ptr](const IpcExportRecord& record) {
        if (g_record_ipc_device) return same_process_fallback(record, dev_ptr);
        LOG(ERROR) << kSameProcessOpen;
        return absl::FailedPreconditionError(kSameProcessOpen);
      });
  if (same_process.has_value()) return *same_process;
  MG_RETURN_IF_ERROR(check(cudaIpcOpenMemHandle(dev_ptr, to_runtime(handle), flags),
                           "cudaIpcOpenMemHandle(dev_ptr, handle, flags)"));
  VLOG(1) << "open_ipc_mem_handle: handle=0x" << text << " ptr=" << *dev_ptr << " flags=" << flags;
  return absl::OkStatus();
}

absl::Status RealCudaBackend::close_ipc_mem_handle(void* dev_ptr) {
  const cudaError_t err = cudaIpcCloseMemHandle(dev_ptr);
  if (err == cudaSuccess) return absl::OkStatus();
  // The runtime remembers the last failure per host thread. Reading it resets it, so a later
  // get_last_error does not blame an unrelated call.
  cudaGetLastError();  // the failed close must not linger in the runtime's error state
  return status_from_cuda_error(err, "cudaIpcCloseMemHandle");
}

absl::Status RealCudaBackend::stream_create(cudaStream_t* stream) {
  return check(cudaStreamCreate(stream), "cudaStreamCreate(stream)");
}

absl::Status RealCudaBackend::stream_create_with_flags(cudaStream_t* stream, unsigned int flags) {
  return check(cudaStreamCreateWithFlags(stream, flags),
               "cudaStreamCreateWithFlags(stream, flags)");
}

absl::Status RealCudaBackend::stream_create_with_priority(cudaStream_t* stream, unsigned int flags,
                                                          int priority) {
  return check(cudaStreamCreateWithPriority(stream, flags, priority),
               "cudaStreamCreateWithPriority(stream, flags, priority)");
}

// The runtime accepts this while work is still queued and releases the stream once that work
// finishes, so it does not replace stream_synchronize.
absl::Status RealCudaBackend::stream_destroy(cudaStream_t stream) {
  return check(cudaStreamDestroy(stream), "cudaStreamDestroy(stream)");
}

absl::Status RealCudaBackend::stream_synchronize(cudaStream_t stream) {
  return check(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)");
}

// Makes later work on the stream wait for the event without blocking the calling thread. The 0 is
// the flags argument.
absl::Status RealCudaBackend::stream_wait_event(cudaStream_t stream, cudaEvent_t event) {
  return check(cudaStreamWaitEvent(stream, event, 0), "cudaStreamWaitEvent(stream, event, 0)");
}

absl::Status RealCudaBackend::stream_add_callback(cudaStream_t stream,
                                                  cudaStreamCallback_t callback, void* user_data,
                                                  unsigned int flags) {
  // Our callback type differs from the runtime's only in naming the status an int.
  return check(cudaStreamAddCallback(stream, reinterpret_cast<::cudaStreamCallback_t>(callback),
                                     user_data, flags),
               "cudaStreamAddCallback(stream, callback, user_data, flags)");
}

// The function runs on a runtime thread once earlier work in the stream is done, so user_data must
// live until then. It must not make CUDA calls itself. No cast is needed here, in contrast to
// stream_add_callback.
absl::Status RealCudaBackend::launch_host_func(cudaStream_t stream, cudaHostFn_t func,
                                               void* user_data) {
  return check(cudaLaunchHostFunc(stream, func, user_data),
               "cudaLaunchHostFunc(stream, func, user_data)");
}

absl::Status RealCudaBackend::event_create(cudaEvent_t* event) {
  return check(cudaEventCreate(event), "cudaEventCreate(event)");
}

absl::Status RealCudaBackend::event_create_with_flags(cudaEvent_t* event, unsigned int flags) {
  return check(cudaEventCreateWithFlags(event, flags), "cudaEventCreateWithFlags(event, flags)");
}

absl::Status RealCudaBackend::event_destroy(cudaEvent_t event) {
  return check(cudaEventDestroy(event), "cudaEventDestroy(event)");
}

absl::Status RealCudaBackend::event_record(cudaEvent_t event, cudaStream_t stream) {
  return check(cudaEventRecord(event, stream), "cudaEventRecord(event, stream)");
}

// "Not ready" is an answer rather than a failure: cudaErrorNotReady gives OK with *ready false,
// and cudaSuccess gives OK with *ready true. For other errors *ready is left as it was, so callers
// must look at the status first.
absl::Status RealCudaBackend::event_query(cudaEvent_t event, bool* ready) {
  if (ready == nullptr) return absl::InvalidArgumentError("ready pointer is null");
  const cudaError_t err = cudaEventQuery(event);
  if (err == cudaSuccess || err == cudaErrorNotReady) {
    *ready = err == cudaSuccess;
    return absl::OkStatus();
  }
  return status_from_cuda_error(err, "cudaEventQuery");
}

absl::Status RealCudaBackend::event_synchronize(cudaEvent_t event) {
  return check(cudaEventSynchronize(event), "cudaEventSynchronize(event)");
}

// The result is in milliseconds. Both events must have been recorded and completed; a "not ready"
// result here becomes a logged INTERNAL error, unlike in event_query.
absl::Status RealCudaBackend::event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t end) {
  return check(cudaEventElapsedTime(ms, start, end), "cudaEventElapsedTime(ms, start, end)");
}

absl::Status RealCudaBackend::device_synchronize() {
  return check(cudaDeviceSynchronize(), "cudaDeviceSynchronize()");
}

// Reading the error also resets it, so a second call in a row normally returns OK.
// peek_at_last_error reports the same state without resetting it.
absl::Status RealCudaBackend::get_last_error() {
  return check(cudaGetLastError(), "cudaGetLastError()");
}

absl::Status RealCudaBackend::peek_at_last_error() {
  return check(cudaPeekAtLastError(), "cudaPeekAtLastError()");
}

// Returns the runtime's encoded integer as is, leaving the split into major and minor to the
// caller. A failure is not logged.
absl::StatusOr<int> real_driver_version() {
  int version = 0;
  const cudaError_t err = cudaDriverGetVersion(&version);
  if (err != cudaSuccess) return status_from_cuda_error(err, "cudaDriverGetVersion(version)");
  return version;
}

bool RealCudaBackend::is_fake() { return false; }

// A failing count query, as on a machine without a driver, reads as "not available" and is neither
// logged nor returned as an error.
bool RealCudaBackend::is_available() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

void RealCudaBackend::set_record_ipc_device(bool enabled) { g_record_ipc_device = enabled; }

// OK means the question was answered, not that access is possible: an unsupported pair gives OK
// with *can_access 0. The local variable keeps the caller's value unchanged on failure.
absl::Status RealCudaBackend::device_can_access_peer(int* can_access, int device, int peer_device) {
  if (can_access == nullptr) return absl::InvalidArgumentError("can_access pointer is null");
  int local = 0;
  MG_RETURN_IF_ERROR(status_from_cuda_error(cudaDeviceCanAccessPeer(&local, device, peer_device),
                                            "cudaDeviceCanAccessPeer"));
  *can_access = local;
  return absl::OkStatus();
}

// The grant is one-way: device gains access to memory on peer_device. Access in both directions
// takes a second call with the arguments swapped. The runtime applies it to the current device,
// hence the switch first, and the thread stays on device afterwards.
absl::Status RealCudaBackend::enable_peer_access(int device, int peer_device) {
  MG_RETURN_IF_ERROR(check(cudaSetDevice(device), "cudaSetDevice(current_device)"));
  const cudaError_t err = cudaDeviceEnablePeerAccess(peer_device, 0);
  if (err == cudaSuccess) return absl::OkStatus();
  // Asking again for an existing grant counts as success, so the method can be repeated for the
  // same pair. The remembered error is reset so that it does not surface in a later
  // get_last_error.
  if (err == cudaErrorPeerAccessAlreadyEnabled) {
    const cudaError_t cleared = cudaGetLastError();
    if (cleared != cudaSuccess) {
      LOG(ERROR) << "cudaGetLastError after peer-access-already-enabled: "
                 << static_cast<int>(cleared);
    }
    return absl::OkStatus();
  }
  return status_from_cuda_error(err, "cudaDeviceEnablePeerAccess");
}

// The calling thread is left on dst_device. Failure to select it is logged, while a failure of the
// copy is returned without logging.
absl::Status RealCudaBackend::memcpy_peer_async(void* dst, int dst_device, const void* src,
                                                int src_device, size_t bytes, cudaStream_t stream) {
  MG_RETURN_IF_ERROR(check(cudaSetDevice(dst_device), "cudaSetDevice(dst_device)"));
  return status_from_cuda_error(
      cudaMemcpyPeerAsync(dst, dst_device, src, src_device, bytes, stream), "cudaMemcpyPeerAsync");
}

// The cu_* operations: argument checks, then the driver table (its load error as is), then the
// entry point, whose result names the driver function. None of them logs.
#define MG_CU_CALL(fn, ...)                                          \
  do {                                                               \
    MG_RETURN_IF_ERROR(ensure_loaded());                             \
    const DriverApi& table = driver_api_table();                     \
    return status_from_cu_result(table, table.fn(__VA_ARGS__), #fn); \
  } while (false)

// The macro returns from the enclosing method on every path, so it has to be the last statement
// and argument checks go before it. Here it loads the driver, calls the table's cuInit and names
// "cuInit" in an error.
absl::Status RealCudaBackend::cu_init(unsigned int flags) { MG_CU_CALL(cuInit, flags); }

absl::Status RealCudaBackend::cu_device_get(CUdevice* device, int ordinal) {
  if (device == nullptr) return absl::InvalidArgumentError("device pointer is null");
  MG_CU_CALL(cuDeviceGet, device, ordinal);
}

absl::Status RealCudaBackend::cu_device_get_attribute(int* value, CUdevice_attribute attribute,
                                                      CUdevice device) {
  if (value == nullptr) return absl::InvalidArgumentError("value pointer is null");
  MG_CU_CALL(cuDeviceGetAttribute, value, attribute, device);
}

absl::Status RealCudaBackend::cu_mem_get_allocation_granularity(
    size_t* granularity, const CUmemAllocationProp* prop, CUmemAllocationGranularity_flags option) {
  if (granularity == nullptr) return absl::InvalidArgumentError("granularity pointer is null");
  if (prop == nullptr) return absl::InvalidArgumentError("prop pointer is null");
  MG_CU_CALL(cuMemGetAllocationGranularity, granularity, prop, option);
}

absl::Status RealCudaBackend::cu_mem_get_address_range(CUdeviceptr* base, size_t* range_bytes,
                                                       CUdeviceptr ptr) {
  if (base == nullptr || range_bytes == nullptr || ptr == 0) {
    return absl::InvalidArgumentError("base/range_bytes/ptr must be non-null");
  }
  // Written out instead of using the macro, because the macro returns straight after the driver
  // call and *base still has to be assigned. The base goes through a local, so it changes on
  // success alone, whereas range_bytes is handed to the driver directly.
  MG_RETURN_IF_ERROR(ensure_loaded());
  const DriverApi& table = driver_api_table();
  CUdeviceptr local = 0;
  MG_RETURN_IF_ERROR(status_from_cu_result(
      table, table.cuMemGetAddressRange(&local, range_bytes, ptr), "cuMemGetAddressRange"));
  *base = local;
  return absl::OkStatus();
}

// First step of building a mapping by hand: reserve an address range, create physical memory with
// cu_mem_create, join them with cu_mem_map, then grant access with cu_mem_set_access. The range
// cannot be used before that last step. Teardown uses cu_mem_unmap, cu_mem_release and
// cu_mem_address_free.
absl::Status RealCudaBackend::cu_mem_address_reserve(CUdeviceptr* ptr, size_t size,
                                                     size_t alignment, CUdeviceptr addr,
                                                     unsigned long long flags) {
  if (ptr == nullptr) return absl::InvalidArgumentError("ptr is null");
  MG_CU_CALL(cuMemAddressReserve, ptr, size, alignment, addr, flags);
}

absl::Status RealCudaBackend::cu_mem_create(CUmemGenericAllocationHandle* handle, size_t size,
                                            const CUmemAllocationProp* prop,
                                            unsigned long long flags) {
  if (handle == nullptr) return absl::InvalidArgumentError("handle is null");
  if (prop == nullptr) return absl::InvalidArgumentError("prop is null");
  MG_CU_CALL(cuMemCreate, handle, size, prop, flags);
}

absl::Status RealCudaBackend::cu_mem_map(CUdeviceptr ptr, size_t size, size_t offset,
                                         CUmemGenericAllocationHandle handle,
                                         unsigned long long flags) {
  MG_CU_CALL(cuMemMap, ptr, size, offset, handle, flags);
}

absl::Status RealCudaBackend::cu_mem_set_access(CUdeviceptr ptr, size_t size,
                                                const CUmemAccessDesc* desc, size_t count) {
  // A null list with a count of 0 is consistent and goes on to the driver, which decides the
  // outcome; a null list with a count of 2 would make it read two missing entries.
  if (desc == nullptr && count != 0) {
    return absl::InvalidArgumentError("desc is null but count is non-zero");
  }
  MG_CU_CALL(cuMemSetAccess, ptr, size, desc, count);
}

absl::Status RealCudaBackend::cu_mem_unmap(CUdeviceptr ptr, size_t size) {
  MG_CU_CALL(cuMemUnmap, ptr, size);
}

// Drops the handle, but the physical memory stays until its mappings are gone too, so this may be
// called while the range is still mapped.
absl::Status RealCudaBackend::cu_mem_release(CUmemGenericAllocationHandle handle) {
  MG_CU_CALL(cuMemRelease, handle);
}

absl::Status RealCudaBackend::cu_mem_address_free(CUdeviceptr ptr, size_t size) {
  MG_CU_CALL(cuMemAddressFree, ptr, size);
}

absl::Status RealCudaBackend::cu_mem_get_handle_for_address_range(void* handle, CUdeviceptr dptr,
                                                                  size_t size,
                                                                  CUmemRangeHandleType handle_type,
                                                                  unsigned long long flags) {
  // The output is untyped because what the driver writes there depends on handle_type, so the
  // caller must supply storage that suits the requested type.
  if (handle == nullptr) return absl::InvalidArgumentError("handle is null");
  if (dptr == 0 || size == 0) return absl::InvalidArgumentError("dptr/size invalid");
  MG_CU_CALL(cuMemGetHandleForAddressRange, handle, dptr, size, handle_type, flags);
}

#undef MG_CU_CALL

}  // namespace marrowgate::cuda

#pragma once

// The process-wide GPU backend and its facade.
//
// All GPU work goes through one `CudaBackend`, chosen once per process from the environment
// variable MARROWGATE_CUDA_BACKEND at the first call of any function below: unset, empty or
// "real" selects the CUDA runtime; "fake" selects the simulated backend, which only a test
// environment (TEST_SRCDIR, TEST_TMPDIR or PYTEST_CURRENT_TEST present) may use. A failed
// selection stays in force: every facade call then returns its error.
//
// Callers never hold the backend: they call the free functions of this namespace, which forward
// to it. The success path of a facade call takes no lock and allocates nothing.

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda {

// One implementation of every GPU operation of the daemon. Both implementations keep their state
// process-wide; the object itself has no data members. Thread-safe.
class CudaBackend {
 public:
  virtual ~CudaBackend() = default;

  virtual absl::Status set_device(int device_id) = 0;
  virtual absl::Status get_device(int* device_id) = 0;
  virtual absl::Status malloc(void** ptr, size_t bytes) = 0;
  virtual absl::Status malloc_host(void** ptr, size_t bytes) = 0;
  virtual absl::Status free(void* ptr) = 0;
  virtual absl::Status free_host(void* ptr) = 0;
  virtual absl::Status memcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) = 0;
  virtual absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                                    cudaStream_t stream) = 0;
  virtual absl::Status memset(void* ptr, int value, size_t bytes) = 0;
  virtual absl::Status memset_async(void* ptr, int value, size_t bytes, cudaStream_t stream) = 0;
  virtual absl::Status host_register(void* ptr, size_t size, unsigned int flags) = 0;
  virtual absl::Status host_unregister(void* ptr) = 0;
  virtual absl::Status get_device_count(int* count) = 0;
  virtual absl::Status mem_get_info(size_t* free_bytes, size_t* total_bytes, int device_id) = 0;
  virtual absl::StatusOr<std::string> get_device_name(int device_id) = 0;
  // prop points to a `cudaDeviceProp` of cuda_types.h.
  virtual absl::Status get_device_properties(int device_id, void* prop) = 0;
  virtual absl::Status pointer_get_info(const void* ptr, int* device, void** device_pointer) = 0;
  virtual absl::Status pointer_get_attributes(const void* ptr, cudaPointerAttributes* attrs) = 0;
  virtual absl::Status cu_mem_get_address_range(CUdeviceptr* base, size_t* range_bytes,
                                                CUdeviceptr ptr) = 0;
  virtual absl::Status ipc_get_mem_handle_string(const void* ptr, std::string* handle) = 0;
  virtual absl::Status ipc_open_mem_handle_string(const std::string& handle, void** dev_ptr) = 0;
  virtual absl::Status ipc_close_mem_handle(void* dev_ptr) = 0;
  virtual absl::Status get_ipc_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr) = 0;
  virtual absl::Status open_ipc_mem_handle(void** dev_ptr, unsigned int flags,
                                           cudaIpcMemHandle_t handle) = 0;
  virtual absl::Status close_ipc_mem_handle(void* dev_ptr) = 0;
  virtual absl::Status stream_create(cudaStream_t* stream) = 0;
  virtual absl::Status stream_create_with_flags(cudaStream_t* stream, unsigned int flags) = 0;
  virtual absl::Status stream_create_with_priority(cudaStream_t* stream, unsigned int flags,
                                                   int priority) = 0;
  virtual absl::Status stream_destroy(cudaStream_t stream) = 0;
  virtual absl::Status stream_synchronize(cudaStream_t stream) = 0;
  virtual absl::Status stream_wait_event(cudaStream_t stream, cudaEvent_t event) = 0;
  virtual absl::Status stream_add_callback(cudaStream_t stream, cudaStreamCallback_t callback,
                                           void* user_data, unsigned int flags) = 0;
  virtual absl::Status launch_host_func(cudaStream_t stream, cudaHostFn_t func,
                                        void* user_data) = 0;
  virtual absl::Status event_create(cudaEvent_t* event) = 0;
  virtual absl::Status event_create_with_flags(cudaEvent_t* event, unsigned int flags) = 0;
  virtual absl::Status event_destroy(cudaEvent_t event) = 0;
  virtual absl::Status event_record(cudaEvent_t event, cudaStream_t stream) = 0;
  virtual absl::Status event_query(cudaEvent_t event, bool* ready) = 0;
  virtual absl::Status event_synchronize(cudaEvent_t event) = 0;
  virtual absl::Status event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t end) = 0;
  virtual absl::Status device_synchronize() = 0;
  virtual absl::Status get_last_error() = 0;
  virtual absl::Status peek_at_last_error() = 0;
  virtual bool is_fake() = 0;
  virtual bool is_available() = 0;
  virtual void set_record_ipc_device(bool enabled) = 0;
  virtual absl::Status device_can_access_peer(int* can_access, int device, int peer_device) = 0;
  virtual absl::Status enable_peer_access(int device, int peer_device) = 0;
  virtual absl::Status memcpy_peer_async(void* dst, int dst_device, const void* src, int src_device,
                                         size_t bytes, cudaStream_t stream) = 0;
  virtual absl::Status cu_init(unsigned int flags) = 0;
  virtual absl::Status cu_device_get(CUdevice* device, int ordinal) = 0;
  virtual absl::Status cu_device_get_attribute(int* value, CUdevice_attribute attribute,
                                               CUdevice device) = 0;
  virtual absl::Status cu_mem_get_allocation_granularity(
      size_t* granularity, const CUmemAllocationProp* prop,
      CUmemAllocationGranularity_flags option) = 0;
  virtual absl::Status cu_mem_address_reserve(CUdeviceptr* ptr, size_t size, size_t alignment,
                                              CUdeviceptr addr, unsigned long long flags) = 0;
  virtual absl::Status cu_mem_create(CUmemGenericAllocationHandle* handle, size_t size,
                                     const CUmemAllocationProp* prop, unsigned long long flags) = 0;
  virtual absl::Status cu_mem_map(CUdeviceptr ptr, size_t size, size_t offset,
                                  CUmemGenericAllocationHandle handle,
                                  unsigned long long flags) = 0;
  virtual absl::Status cu_mem_set_access(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc,
                                         size_t count) = 0;
  virtual absl::Status cu_mem_unmap(CUdeviceptr ptr, size_t size) = 0;
  virtual absl::Status cu_mem_release(CUmemGenericAllocationHandle handle) = 0;
  virtual absl::Status cu_mem_address_free(CUdeviceptr ptr, size_t size) = 0;
  virtual absl::Status cu_mem_get_handle_for_address_range(void* handle, CUdeviceptr dptr,
                                                           size_t size,
                                                           CUmemRangeHandleType handle_type,
                                                           unsigned long long flags) = 0;

  // Beyond the fixed table, after its last slot so that every other operation keeps its place.
  // The pitched copies of the collective and mapped loads go through the backend rather than to
  // the CUDA runtime directly: the runtime would be handed the simulated backend's stream handles
  // (a crash), and a build without the runtime would have no pitched copy at all.
  //
  // Copies `height` rows of `width` bytes, rows `src_pitch` bytes apart in the source and
  // `dst_pitch` bytes apart in the destination, in stream order. A pitch below the width is
  // refused (InvalidArgument) when more than one row is copied. `context` is the call site's
  // text for the runtime's refusal ("<context> - <error name>: <description>"); empty: the
  // call's generic text.
  virtual absl::Status memcpy_2d_async(void* dst, size_t dst_pitch, const void* src,
                                       size_t src_pitch, size_t width, size_t height,
                                       cudaMemcpyKind kind, cudaStream_t stream,
                                       std::string_view context) = 0;
};

// The override declarations of every operation, for the implementations' class bodies.
#define MG_CUDA_BACKEND_OVERRIDES                                                                  \
  absl::Status set_device(int device_id) override;                                                 \
  absl::Status get_device(int* device_id) override;                                                \
  absl::Status malloc(void** ptr, size_t bytes) override;                                          \
  absl::Status malloc_host(void** ptr, size_t bytes) override;                                     \
  absl::Status free(void* ptr) override;                                                           \
  absl::Status free_host(void* ptr) override;                                                      \
  absl::Status memcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) override;     \
  absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,         \
                            cudaStream_t stream) override;                                         \
  absl::Status memset(void* ptr, int value, size_t bytes) override;                                \
  absl::Status memset_async(void* ptr, int value, size_t bytes, cudaStream_t stream) override;     \
  absl::Status host_register(void* ptr, size_t size, unsigned int flags) override;                 \
  absl::Status host_unregister(void* ptr) override;                                                \
  absl::Status get_device_count(int* count) override;                                              \
  absl::Status mem_get_info(size_t* free_bytes, size_t* total_bytes, int device_id) override;      \
  absl::StatusOr<std::string> get_device_name(int device_id) override;                             \
  absl::Status get_device_properties(int device_id, void* prop) override;                          \
  absl::Status pointer_get_info(const void* ptr, int* device, void** device_pointer) override;     \
  absl::Status pointer_get_attributes(const void* ptr, cudaPointerAttributes* attrs) override;     \
  absl::Status cu_mem_get_address_range(CUdeviceptr* base, size_t* range_bytes, CUdeviceptr ptr)   \
      override;                                                                                    \
  absl::Status ipc_get_mem_handle_string(const void* ptr, std::string* handle) override;           \
  absl::Status ipc_open_mem_handle_string(const std::string& handle, void** dev_ptr) override;     \
  absl::Status ipc_close_mem_handle(void* dev_ptr) override;                                       \
  absl::Status get_ipc_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr) override;             \
  absl::Status open_ipc_mem_handle(void** dev_ptr, unsigned int flags, cudaIpcMemHandle_t handle)  \
      override;                                                                                    \
  absl::Status close_ipc_mem_handle(void* dev_ptr) override;                                       \
  absl::Status stream_create(cudaStream_t* stream) override;                                       \
  absl::Status stream_create_with_flags(cudaStream_t* stream, unsigned int flags) override;        \
  absl::Status stream_create_with_priority(cudaStream_t* stream, unsigned int flags, int priority) \
      override;                                                                                    \
  absl::Status stream_destroy(cudaStream_t stream) override;                                       \
  absl::Status stream_synchronize(cudaStream_t stream) override;                                   \
  absl::Status stream_wait_event(cudaStream_t stream, cudaEvent_t event) override;                 \
  absl::Status stream_add_callback(cudaStream_t stream, cudaStreamCallback_t callback,             \
                                   void* user_data, unsigned int flags) override;                  \
  absl::Status launch_host_func(cudaStream_t stream, cudaHostFn_t func, void* user_data) override; \
  absl::Status event_create(cudaEvent_t* event) override;                                          \
  absl::Status event_create_with_flags(cudaEvent_t* event, unsigned int flags) override;           \
  absl::Status event_destroy(cudaEvent_t event) override;                                          \
  absl::Status event_record(cudaEvent_t event, cudaStream_t stream) override;                      \
  absl::Status event_query(cudaEvent_t event, bool* ready) override;                               \
  absl::Status event_synchronize(cudaEvent_t event) override;                                      \
  absl::Status event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t end) override;         \
  absl::Status device_synchronize() override;                                                      \
  absl::Status get_last_error() override;                                                          \
  absl::Status peek_at_last_error() override;                                                      \
  bool is_fake() override;                                                                         \
  bool is_available() override;                                                                    \
  void set_record_ipc_device(bool enabled) override;                                               \
  absl::Status device_can_access_peer(int* can_access, int device, int peer_device) override;      \
  absl::Status enable_peer_access(int device, int peer_device) override;                           \
  absl::Status memcpy_peer_async(void* dst, int dst_device, const void* src, int src_device,       \
                                 size_t bytes, cudaStream_t stream) override;                      \
  absl::Status cu_init(unsigned int flags) override;                                               \
  absl::Status cu_device_get(CUdevice* device, int ordinal) override;                              \
  absl::Status cu_device_get_attribute(int* value, CUdevice_attribute attribute, CUdevice device)  \
      override;                                                                                    \
  absl::Status cu_mem_get_allocation_granularity(                                                  \
      size_t* granularity, const CUmemAllocationProp* prop,                                        \
      CUmemAllocationGranularity_flags option) override;                                           \
  absl::Status cu_mem_address_reserve(CUdeviceptr* ptr, size_t size, size_t alignment,             \
                                      CUdeviceptr addr, unsigned long long flags) override;        \
  absl::Status cu_mem_create(CUmemGenericAllocationHandle* handle, size_t size,                    \
                             const CUmemAllocationProp* prop, unsigned long long flags) override;  \
  absl::Status cu_mem_map(CUdeviceptr ptr, size_t size, size_t offset,                             \
                          CUmemGenericAllocationHandle handle, unsigned long long flags) override; \
  absl::Status cu_mem_set_access(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc,        \
                                 size_t count) override;                                           \
  absl::Status cu_mem_unmap(CUdeviceptr ptr, size_t size) override;                                \
  absl::Status cu_mem_release(CUmemGenericAllocationHandle handle) override;                       \
  absl::Status cu_mem_address_free(CUdeviceptr ptr, size_t size) override;                         \
  absl::Status cu_mem_get_handle_for_address_range(void* handle, CUdeviceptr dptr, size_t size,    \
                                                   CUmemRangeHandleType handle_type,               \
                                                   unsigned long long flags) override;             \
  absl::Status memcpy_2d_async(void* dst, size_t dst_pitch, const void* src, size_t src_pitch,     \
                               size_t width, size_t height, cudaMemcpyKind kind,                   \
                               cudaStream_t stream, std::string_view context) override;

// Runs the selection on first use, then returns the selected backend or the selection's error.
absl::StatusOr<CudaBackend*> get_backend();

// Whether this process runs in a test environment, the one the simulated backend requires: one of
// TEST_SRCDIR, TEST_TMPDIR or PYTEST_CURRENT_TEST is set.
bool test_environment_present();

// The facade: each forwards to the slot of the same name, or returns the selection error.
absl::Status set_device(int device_id);
absl::Status get_device(int* device_id);
absl::Status malloc(void** ptr, size_t bytes);
absl::Status free(void* ptr);
absl::Status memcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                          cudaStream_t stream);
absl::Status memset(void* ptr, int value, size_t bytes);
absl::Status host_register(void* ptr, size_t size, unsigned int flags);
absl::Status host_unregister(void* ptr);
absl::Status get_device_count(int* count);
absl::Status mem_get_info(size_t* free_bytes, size_t* total_bytes, int device_id);
absl::Status get_device_properties(int device_id, void* prop);
absl::Status pointer_get_attributes(const void* ptr, cudaPointerAttributes* attrs);
absl::Status get_ipc_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr);
absl::Status open_ipc_mem_handle(void** dev_ptr, unsigned int flags, cudaIpcMemHandle_t handle);
absl::Status close_ipc_mem_handle(void* dev_ptr);
absl::Status stream_create(cudaStream_t* stream);
absl::Status stream_create_with_flags(cudaStream_t* stream, unsigned int flags);
absl::Status stream_create_with_priority(cudaStream_t* stream, unsigned int flags, int priority);
absl::Status stream_destroy(cudaStream_t stream);
absl::Status stream_synchronize(cudaStream_t stream);
absl::Status stream_wait_event(cudaStream_t stream, cudaEvent_t event);
absl::Status launch_host_func(cudaStream_t stream, cudaHostFn_t func, void* user_data);
absl::Status event_create_with_flags(cudaEvent_t* event, unsigned int flags);
absl::Status event_destroy(cudaEvent_t event);
absl::Status event_record(cudaEvent_t event, cudaStream_t stream);
absl::Status device_synchronize();
absl::Status get_last_error();
absl::Status device_can_access_peer(int* can_access, int device, int peer_device);
absl::Status enable_peer_access(int device, int peer_device);
absl::Status memcpy_peer_async(void* dst, int dst_device, const void* src, int src_device,
                               size_t bytes, cudaStream_t stream);

// Four facade functions beyond the fixed table, each for a fault it mends; nothing reaches the
// backend but through the facade.
//
// The pitched copy (see CudaBackend::memcpy_2d_async). `context`: the call site's text for a
// refusal.
absl::Status memcpy_2d_async(void* dst, size_t dst_pitch, const void* src, size_t src_pitch,
                             size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream,
                             std::string_view context = {});
// A copy's completion armed as a stream callback, which hands the stream's error to the
// completion: a host function (launch_host_func) is told nothing, so a copy that failed on the
// device would complete as a success.
absl::Status stream_add_callback(cudaStream_t stream, cudaStreamCallback_t callback,
                                 void* user_data, unsigned int flags);
// The address range the driver knows for a pointer, also one opened from a client's IPC handle:
// what bounds the size a client declares for its memory, so that no write runs past the end of
// the client's allocation.
absl::Status cu_mem_get_address_range(CUdeviceptr* base, size_t* range_bytes, CUdeviceptr ptr);
// The wait for one recorded event: a buffer is freed or reused only once the copies recorded
// before the event stopped using it (a copy would write freed memory, or read bytes already
// replaced).
absl::Status event_synchronize(cudaEvent_t event);

// These two cannot report a failed selection: they end the process instead.
bool is_fake_backend();
void set_record_ipc_device(bool enabled);

// The CUDA version the installed driver supports (cudaDriverGetVersion: 13000 for 13.0, 0 when
// no driver is installed), asked of the runtime directly whatever backend is selected; used in
// diagnostics only. Unimplemented in a build without the CUDA runtime.
absl::StatusOr<int> runtime_driver_version();

// Other names of the raw IPC handle functions.
inline absl::Status ipc_get_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr) {
  return get_ipc_mem_handle(handle, dev_ptr);
}
inline absl::Status ipc_open_mem_handle(void** dev_ptr, unsigned int flags,
                                        cudaIpcMemHandle_t handle) {
  return open_ipc_mem_handle(dev_ptr, flags, handle);
}
inline absl::Status ipc_close_mem_handle_checked(void* dev_ptr) {
  return close_ipc_mem_handle(dev_ptr);
}

}  // namespace marrowgate::cuda

#pragma once

// The simulated GPU backend: four devices of 2 GiB whose memory is POSIX shared memory mapped
// into the process, streams that are worker threads running queued host tasks in order, events
// completed by those tasks, and the driver's virtual-memory calls emulated with reserved and
// shared mappings. Device pointers are ordinary host addresses, so host code may read and write
// them and a raw IPC handle exported here opens in any process on the host.
//
// Only test environments select it (see cuda_backend.h). All state is process-wide and lives
// until the process exits; the object has no fields. Thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda {

class FakeCudaBackend final : public CudaBackend {
 public:
  static constexpr int kDeviceCount = 4;
  static constexpr size_t kDeviceMemoryBytes = size_t{2} << 30;
  static constexpr size_t kVmmGranularity = 65536;

  ~FakeCudaBackend() override = default;

  absl::Status set_device(int device_id) override;
  absl::Status get_device(int* device_id) override;
  absl::Status malloc(void** ptr, size_t bytes) override;
  absl::Status malloc_host(void** ptr, size_t bytes) override;
  absl::Status free(void* ptr) override;
  absl::Status free_host(void* ptr) override;
  absl::Status memcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) override;
  absl::Status memcpy_async(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream) override;
  absl::Status memset(void* ptr, int value, size_t bytes) override;
  absl::Status memset_async(void* ptr, int value, size_t bytes, cudaStream_t stream) override;
  absl::Status host_register(void* ptr, size_t size, unsigned int flags) override;
  absl::Status host_unregister(void* ptr) override;
  absl::Status get_device_count(int* count) override;
  absl::Status mem_get_info(size_t* free_bytes, size_t* total_bytes, int device_id) override;
  absl::StatusOr<std::string> get_device_name(int device_id) override;
  absl::Status get_device_properties(int device_id, void* prop) override;
  absl::Status pointer_get_info(const void* ptr, int* device, void** device_pointer) override;
  absl::Status pointer_get_attributes(const void* ptr, cudaPointerAttributes* attrs) override;
  absl::Status cu_mem_get_address_range(CUdeviceptr* base, size_t* range_bytes,
                                        CUdeviceptr ptr) override;
  absl::Status ipc_get_mem_handle_string(const void* ptr, std::string* handle) override;
  absl::Status ipc_open_mem_handle_string(const std::string& handle, void** dev_ptr) override;
  absl::Status ipc_close_mem_handle(void* dev_ptr) override;
  absl::Status get_ipc_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr) override;
  absl::Status open_ipc_mem_handle(void** dev_ptr, unsigned int flags,
                                   cudaIpcMemHandle_t handle) override;
  absl::Status close_ipc_mem_handle(void* dev_ptr) override;
  absl::Status stream_create(cudaStream_t* stream) override;
  absl::Status stream_create_with_flags(cudaStream_t* stream, unsigned int flags) override;
  absl::Status stream_create_with_priority(cudaStream_t* stream, unsigned int flags,
                                           int priority) override;
  absl::Status stream_destroy(cudaStream_t stream) override;
  absl::Status stream_synchronize(cudaStream_t stream) override;
  absl::Status stream_wait_event(cudaStream_t stream, cudaEvent_t event) override;
  absl::Status stream_add_callback(cudaStream_t stream, cudaStreamCallback_t callback,
                                   void* user_data, unsigned int flags) override;
  absl::Status launch_host_func(cudaStream_t stream, cudaHostFn_t func, void* user_data) override;
  absl::Status event_create(cudaEvent_t* event) override;
  absl::Status event_create_with_flags(cudaEvent_t* event, unsigned int flags) override;
  absl::Status event_destroy(cudaEvent_t event) override;
  absl::Status event_record(cudaEvent_t event, cudaStream_t stream) override;
  absl::Status event_query(cudaEvent_t event, bool* ready) override;
  absl::Status event_synchronize(cudaEvent_t event) override;
  absl::Status event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t end) override;
  absl::Status device_synchronize() override;
  absl::Status get_last_error() override;
  absl::Status peek_at_last_error() override;
  bool is_fake() override;
  bool is_available() override;
  void set_record_ipc_device(bool enabled) override;
  absl::Status device_can_access_peer(int* can_access, int device, int peer_device) override;
  absl::Status enable_peer_access(int device, int peer_device) override;
  absl::Status memcpy_peer_async(void* dst, int dst_device, const void* src, int src_device,
                                 size_t bytes, cudaStream_t stream) override;
  absl::Status cu_init(unsigned int flags) override;
  absl::Status cu_device_get(CUdevice* device, int ordinal) override;
  absl::Status cu_device_get_attribute(int* value, CUdevice_attribute attribute,
                                       CUdevice device) override;
  absl::Status cu_mem_get_allocation_granularity(size_t* granularity,
                                                 const CUmemAllocationProp* prop,
                                                 CUmemAllocationGranularity_flags option) override;
  absl::Status cu_mem_address_reserve(CUdeviceptr* ptr, size_t size, size_t alignment,
                                      CUdeviceptr addr, unsigned long long flags) override;
  absl::Status cu_mem_create(CUmemGenericAllocationHandle* handle, size_t size,
                             const CUmemAllocationProp* prop, unsigned long long flags) override;
  absl::Status cu_mem_map(CUdeviceptr ptr, size_t size, size_t offset,
                          CUmemGenericAllocationHandle handle, unsigned long long flags) override;
  absl::Status cu_mem_set_access(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc,
                                 size_t count) override;
  absl::Status cu_mem_unmap(CUdeviceptr ptr, size_t size) override;
  absl::Status cu_mem_release(CUmemGenericAllocationHandle handle) override;
  absl::Status cu_mem_address_free(CUdeviceptr ptr, size_t size) override;
  absl::Status cu_mem_get_handle_for_address_range(void* handle, CUdeviceptr dptr, size_t size,
                                                   CUmemRangeHandleType handle_type,
                                                   unsigned long long flags) override;
};

// True when name has the form of the simulated backend's shared-memory objects: "/mwfake_"
// followed by 24 lower-case hexadecimal digits.
bool is_fake_shm_name(std::string_view name);

}  // namespace marrowgate::cuda

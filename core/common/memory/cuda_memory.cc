/*
 * Obtains one block of GPU memory and gives it back through the cuda:: calls. The state member
 * decides how release works: a direct allocation is freed, an IPC mapping is closed. Both ways end
 * in the same reset, after which allocate may be called again.
 */
#include "core/common/memory/cuda_memory.h"

#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

namespace marrowgate::common::memory {

GpuDeviceMemory::~GpuDeviceMemory() { release_resources(); }

absl::Status GpuDeviceMemory::allocate(uint64_t bytes, int32_t device) {
  // Taking a second block here would overwrite the only pointer to the first.
  if (state != State::kUninitialized) {
    LOG(ERROR) << "GpuDeviceMemory::allocate called on an already initialized object (state="
               << static_cast<int>(state) << ").";
    return absl::FailedPreconditionError("GpuDeviceMemory already initialized");
  }
  if (bytes == 0) {
    LOG(ERROR) << "GpuDeviceMemory::allocate called with size 0.";
    return absl::InvalidArgumentError("Size must be > 0");
  }
  absl::Status s = cuda::set_device(device);
  if (!s.ok()) return s;
  void* ptr = nullptr;
  s = cuda::malloc(&ptr, bytes);
  if (!s.ok()) return s;
  // Members are written only from here on, after the last step that can fail the call, so an early
  // return leaves the object empty.
  device_ptr = ptr;
  s = cuda::ipc_get_mem_handle(&ipc_handle, device_ptr);
  if (!s.ok()) {
    LOG(WARNING) << "GpuDeviceMemory::allocate - get_ipc_mem_handle failed (continuing without "
                    "IPC handle): "
                 << s;
    // Drops whatever the failed export may have written, so an all-zero handle means there is
    // none.
    ipc_handle = {};
  }
  size = bytes;
  device_id = device;
  state = State::kDirectAllocation;
  VLOG(1) << "GpuDeviceMemory: Directly allocated " << size << " bytes on device " << device_id
          << " at address " << device_ptr;
  return absl::OkStatus();
}

void GpuDeviceMemory::release_resources() {
  if (device_ptr == nullptr && state == State::kUninitialized) return;
  if (state == State::kIpcMapping && device_ptr != nullptr) {
    LOG(INFO) << "GpuDeviceMemory: Closing CUDA IPC memory handle for ptr " << device_ptr << " ("
              << size << " bytes)";
    // A failed switch is logged and the close is still tried, as giving up would leave the mapping
    // open.
    absl::Status s = cuda::set_device(device_id);
    if (!s.ok()) {
      LOG(ERROR) << "GpuDeviceMemory::release_resources - set_device(" << device_id
                 << ") failed before ipc close: " << s;
    }
    absl::Status closed = ipc_mapping.close();
    if (!closed.ok()) LOG(WARNING) << "IpcMapping: close_ipc_mem_handle failed: " << closed;
  } else if (state == State::kDirectAllocation && device_ptr != nullptr) {
    VLOG(2) << "GpuDeviceMemory: Freeing directly allocated memory (" << size
            << " bytes) on device " << device_id << " at address " << device_ptr;
    absl::Status s = cuda::set_device(device_id);
    if (!s.ok()) {
      LOG(ERROR) << "GpuDeviceMemory::release_resources - set_device(" << device_id
                 << ") failed before free: " << s;
    }
    s = cuda::free(device_ptr);
    if (!s.ok()) {
      LOG(ERROR) << "GpuDeviceMemory::release_resources - free failed for address " << device_ptr
                 << ": " << s;
    }
  }
  // The reset runs even when the close or free failed, so a second call returns at the top instead
  // of releasing the same address twice.
  device_ptr = nullptr;
  size = 0;
  device_id = -1;
  ipc_handle = {};
  state = State::kUninitialized;
}

}  // namespace marrowgate::common::memory

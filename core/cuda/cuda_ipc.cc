/*
 * Handles CUDA IPC memory handles as plain bytes and owns the mappings opened from them. Opening
 * notes the current device next to the mapped pointer, and closing goes back to that device for
 * the unmap. The move operations, the destructor and close() share one rule: a null pointer means
 * there is nothing to close.
 */
#include "core/cuda/cuda_ipc.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

namespace marrowgate::cuda {

bool ipc_handle_is_set(const cudaIpcMemHandle_t& handle) {
  for (char b : handle.reserved) {
    if (b != 0) return true;
  }
  return false;
}

cudaIpcMemHandle_t copy_ipc_handle(const cudaIpcMemHandle_t& handle) {
  cudaIpcMemHandle_t copy;
  std::memcpy(copy.reserved, handle.reserved, sizeof(copy.reserved));
  return copy;
}

std::string_view ipc_handle_bytes(const cudaIpcMemHandle_t& handle) {
  // The length is given explicitly because a handle may contain zero bytes. The view borrows the
  // caller's handle and must not outlive it; the same holds for the range below.
  return std::string_view(handle.reserved, sizeof(handle.reserved));
}

std::pair<const unsigned char*, const unsigned char*> ipc_handle_byte_range(
    const cudaIpcMemHandle_t& handle) {
  const auto* begin = reinterpret_cast<const unsigned char*>(handle.reserved);
  return {begin, begin + sizeof(handle.reserved)};
}

// Resetting the source to null and -1 makes its destructor a no-op, so the mapping is closed once.
IpcMapping::IpcMapping(IpcMapping&& other) noexcept
    : pointer_(std::exchange(other.pointer_, nullptr)), device_(std::exchange(other.device_, -1)) {}

IpcMapping& IpcMapping::operator=(IpcMapping&& other) noexcept {
  // Without this test a self-move would close the mapping it is meant to keep.
  if (this != &other) {
    // The old mapping has to go before its pointer is overwritten, as nothing else remembers it.
    close_logging_failure_();
    pointer_ = std::exchange(other.pointer_, nullptr);
    device_ = std::exchange(other.device_, -1);
  }
  return *this;
}

IpcMapping::~IpcMapping() { close_logging_failure_(); }

// For the destructor and move assignment, which have no way to return a status; the failure is
// only logged.
void IpcMapping::close_logging_failure_() {
  absl::Status status = close();
  if (!status.ok()) LOG(WARNING) << "IpcMapping: close_ipc_mem_handle failed: " << status;
}

absl::StatusOr<IpcMapping> IpcMapping::open(std::string_view handle_bytes, unsigned int flags) {
  cudaIpcMemHandle_t handle;
  if (handle_bytes.size() != sizeof(handle.reserved)) {
    return absl::InvalidArgumentError("invalid CUDA IPC handle size");
  }
  std::memcpy(handle.reserved, handle_bytes.data(), sizeof(handle.reserved));
  return open(handle, flags);
}

absl::StatusOr<IpcMapping> IpcMapping::open(cudaIpcMemHandle_t handle, unsigned int flags) {
  int device = -1;
  // Read before the open, so a failure here leaves no mapping behind that would need closing.
  MG_RETURN_IF_ERROR(get_device(&device));
  void* pointer = nullptr;
  MG_RETURN_IF_ERROR(open_ipc_mem_handle(&pointer, flags, handle));
  if (pointer == nullptr) return absl::InternalError("cudaIpcOpenMemHandle returned nullptr");
  return IpcMapping(pointer, device);
}

absl::StatusOr<uint64_t> IpcMapping::bytes_to_end() const {
  if (pointer_ == nullptr) return absl::FailedPreconditionError("IPC mapping is empty");
  const auto at = static_cast<CUdeviceptr>(reinterpret_cast<uintptr_t>(pointer_));
  CUdeviceptr base = 0;
  size_t range = 0;
  MG_RETURN_IF_ERROR(cu_mem_get_address_range(&base, &range, at));
  // Testing at < base first keeps the unsigned subtraction from wrapping. With base 4096, range
  // 1024 and at 4352 the offset is 256, and 768 bytes remain. A pointer exactly at the end passes
  // and yields 0.
  if (at < base || at - base > range) {
    return absl::InternalError("address range of an IPC mapping does not hold its pointer");
  }
  return static_cast<uint64_t>(range - (at - base));
}

absl::Status IpcMapping::close() {
  if (pointer_ == nullptr) return absl::OkStatus();
  // The members are cleared before the runtime is called, so a failed close is not tried again by
  // the destructor.
  void* pointer = std::exchange(pointer_, nullptr);
  const int device = std::exchange(device_, -1);
  if (device < 0) return close_ipc_mem_handle(pointer);
  DeviceGuard guard(device);
  absl::Status closed = close_ipc_mem_handle(pointer);  // attempted even when the switch failed
  // The close error takes precedence; a device switch error is reported only when the close itself
  // succeeded.
  if (!closed.ok()) return closed;
  return guard.status();
}

}  // namespace marrowgate::cuda

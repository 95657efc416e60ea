#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda {

// Value operations on a 64-byte CUDA IPC memory handle; the all-zero handle means "no handle".
bool ipc_handle_is_set(const cudaIpcMemHandle_t& handle);
cudaIpcMemHandle_t copy_ipc_handle(const cudaIpcMemHandle_t& handle);
// The 64 raw bytes, as message bytes fields carry them.
std::string_view ipc_handle_bytes(const cudaIpcMemHandle_t& handle);
std::pair<const unsigned char*, const unsigned char*> ipc_handle_byte_range(
    const cudaIpcMemHandle_t& handle);

// Owner of one opened CUDA IPC mapping: the device pointer through which this process sees memory
// that another process exported. Destruction closes the mapping on the device that was current
// when it was opened. Move-only: a moved-from mapping is empty and closes nothing. One owner, no
// lock; only close() changes the calling thread's device, and only while it runs.
class IpcMapping {
 public:
  IpcMapping() = default;
  IpcMapping(IpcMapping&& other) noexcept;
  IpcMapping& operator=(IpcMapping&& other) noexcept;
  IpcMapping(const IpcMapping&) = delete;
  IpcMapping& operator=(const IpcMapping&) = delete;
  ~IpcMapping();

  // Maps the handle on the calling thread's current device. flags go to the runtime's IPC open
  // (1: enable peer access lazily). Errors: INVALID_ARGUMENT for handle bytes not 64 long; the
  // backend's status when the device cannot be read or the handle is refused.
  static absl::StatusOr<IpcMapping> open(std::string_view handle_bytes, unsigned int flags);
  static absl::StatusOr<IpcMapping> open(cudaIpcMemHandle_t handle, unsigned int flags);

  void* get() const { return pointer_; }

  // Bytes of the exported allocation from get() to its end, as the driver knows the address
  // range of the pointer (the exporter's allocation size, not what it claims). Call it with the
  // mapping's device current. Errors: FailedPrecondition for an empty mapping; the backend's
  // status when the range cannot be read.
  absl::StatusOr<uint64_t> bytes_to_end() const;

  // Closes the mapping; the mapping is empty afterwards even when this fails. A second call does
  // nothing.
  absl::Status close();

 private:
  IpcMapping(void* pointer, int device) : pointer_(pointer), device_(device) {}
  void close_logging_failure_();

  void* pointer_ = nullptr;
  int device_ = -1;
};

}  // namespace marrowgate::cuda

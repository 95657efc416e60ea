#pragma once

#include <cstdint>

#include "absl/status/status.h"
#include "core/cuda/cuda_ipc.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::common::memory {

// Owner of one block of GPU device memory: allocated here (with an exported IPC handle), or
// another process's memory opened through an IPC mapping. Holders read the members directly;
// destruction gives the block back. Not copied or moved; held by unique_ptr or shared_ptr. No
// lock: allocate runs before the object is shared. allocate and release leave the calling
// thread's current device changed.
class GpuDeviceMemory {
 public:
  enum class State : uint8_t { kUninitialized = 0, kDirectAllocation = 1, kIpcMapping = 2 };

  GpuDeviceMemory() = default;
  GpuDeviceMemory(const GpuDeviceMemory&) = delete;
  GpuDeviceMemory& operator=(const GpuDeviceMemory&) = delete;
  ~GpuDeviceMemory();

  // FAILED_PRECONDITION "GpuDeviceMemory already initialized"; INVALID_ARGUMENT "Size must be >
  // 0"; the backend's status when the device switch or allocation fails (the object stays
  // empty). An IPC export failure is only logged.
  absl::Status allocate(uint64_t size, int32_t device_id);
  // Never fails; problems are logged. Safe on an empty object and twice.
  void release_resources();

  void* device_ptr = nullptr;
  uint64_t size = 0;
  int32_t device_id = -1;
  cuda::cudaIpcMemHandle_t ipc_handle{};
  cuda::IpcMapping ipc_mapping;
  State state = State::kUninitialized;
};

}  // namespace marrowgate::common::memory

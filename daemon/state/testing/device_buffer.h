#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"
#include "core/cuda/device_guard.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::testing {

// Device memory on the simulated GPU holding a known pattern, exported through a CUDA IPC handle
// as a client would hand it over.
struct DeviceBuffer {
  DeviceBuffer(uint64_t size, uint8_t seed, int device = 0) : bytes(size) {
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    cuda::DeviceGuard guard(device);
    EXPECT_TRUE(guard.status().ok());
    EXPECT_TRUE(cuda::malloc(&ptr, size).ok());
    EXPECT_TRUE(cuda::memcpy(ptr, bytes.data(), size, cuda::cudaMemcpyHostToDevice).ok());
    cuda::cudaIpcMemHandle_t h;
    EXPECT_TRUE(cuda::get_ipc_mem_handle(&h, ptr).ok());
    handle = std::string(cuda::ipc_handle_bytes(h));
  }
  ~DeviceBuffer() { EXPECT_TRUE(cuda::free(ptr).ok()); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  std::string text() const { return std::string(bytes.begin(), bytes.end()); }

  std::vector<uint8_t> bytes;
  void* ptr = nullptr;
  std::string handle;
};

}  // namespace marrowgate::daemon::testing

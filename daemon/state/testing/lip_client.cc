// A client process that leases its own GPU memory to the daemon, for process-level tests on the
// simulated GPU.
//
//   lip_client SIZE:SEED:DEVICE...
//
// For each argument allocates SIZE bytes on DEVICE, fills them with the pattern of
// testing::DeviceBuffer (byte i = (i * 131 + SEED) >> 3) and writes "handle<n>=<hex of the CUDA
// IPC handle>"; then "ready". Holds the memory until standard input closes (or the process is
// killed), then frees it and exits 0.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "core/common/hex.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"

namespace cuda = marrowgate::cuda;

int main(int argc, char** argv) {
  std::vector<void*> buffers;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> parts = absl::StrSplit(argv[i], ':');
    uint64_t size = 0;
    int seed = 0;
    int device = 0;
    if (parts.size() != 3 || !absl::SimpleAtoi(parts[0], &size) ||
        !absl::SimpleAtoi(parts[1], &seed) || !absl::SimpleAtoi(parts[2], &device) || size == 0) {
      std::cerr << "usage: lip_client SIZE:SEED:DEVICE...\n";
      return 2;
    }
    std::vector<uint8_t> bytes(size);
    for (uint64_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>((k * 131 + seed) >> 3);
    void* ptr = nullptr;
    cuda::cudaIpcMemHandle_t handle;
    if (!cuda::set_device(device).ok() || !cuda::malloc(&ptr, size).ok() ||
        !cuda::memcpy(ptr, bytes.data(), size, cuda::cudaMemcpyHostToDevice).ok() ||
        !cuda::get_ipc_mem_handle(&handle, ptr).ok()) {
      std::cerr << "device allocation failed\n";
      return 1;
    }
    buffers.push_back(ptr);
    std::cout << "handle" << (i - 1) << "="
              << marrowgate::common::to_lower_hex(cuda::ipc_handle_bytes(handle))
              << "\n";
  }
  std::cout << "ready" << std::endl;
  std::string rest;
  while (std::getline(std::cin, rest)) {
  }
  for (void* ptr : buffers) (void)cuda::free(ptr);
  return 0;
}

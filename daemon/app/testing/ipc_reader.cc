// A serving process that reads a daemon GPU replica through its CUDA IPC handle, for process-level
// tests on the simulated GPU.
//
//   ipc_reader DEVICE SIZE HANDLE_HEX [WRITE_HEX]
//
// Opens the 64-byte handle on DEVICE, first writes WRITE_HEX's bytes at its start when given (a
// client filling memory the daemon handed it), copies SIZE bytes to the host and writes
// "bytes=<hex>", then "ready"; on a failure "error=<status>", then "ready". Exits 0 either way.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "core/common/hex.h"
#include "core/cuda/cuda_backend.h"

namespace cuda = marrowgate::cuda;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: ipc_reader DEVICE SIZE HANDLE_HEX [WRITE_HEX]\n";
    return 2;
  }
  const int device = std::atoi(argv[1]);
  const size_t size = std::strtoull(argv[2], nullptr, 10);
  const std::string bytes = absl::HexStringToBytes(argv[3]);
  cuda::cudaIpcMemHandle_t handle{};
  if (bytes.size() != sizeof(handle.reserved)) {
    std::cout << "error=handle of " << bytes.size() << " bytes\nready" << std::endl;
    return 0;
  }
  std::memcpy(handle.reserved, bytes.data(), bytes.size());
  void* ptr = nullptr;
  absl::Status status = cuda::set_device(device);
  if (status.ok()) status = cuda::ipc_open_mem_handle(&ptr, 1, handle);
  if (status.ok() && argc == 5) {
    const std::string write = absl::HexStringToBytes(argv[4]);
    status = cuda::memcpy(ptr, write.data(), write.size(), cuda::cudaMemcpyHostToDevice);
  }
  std::vector<char> host(size);
  if (status.ok()) status = cuda::memcpy(host.data(), ptr, size, cuda::cudaMemcpyDeviceToHost);
  if (!status.ok()) {
    std::cout << "error=" << status << "\nready" << std::endl;
    return 0;
  }
  std::cout << "bytes=" << marrowgate::common::to_lower_hex(host.data(), host.size()) << "\nready"
            << std::endl;
  (void)cuda::ipc_close_mem_handle_checked(ptr);
  return 0;
}

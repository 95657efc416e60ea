// A second process for IPC tests of the simulated backend.
//
// Usage: fake_ipc_peer HANDLE_HEX EXPECTED REPLY
// Opens the raw IPC handle (128 hex digits), checks that the mapped memory starts with EXPECTED,
// writes REPLY over its start and closes the mapping. Exit status 0 on success; otherwise the
// failure is written to standard error.

#include <cstdio>
#include <cstring>
#include <string>

#include "absl/strings/escaping.h"
#include "core/cuda/cuda_backend_fake.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fake_ipc_peer HANDLE_HEX EXPECTED REPLY\n");
    return 2;
  }
  const std::string bytes = absl::HexStringToBytes(argv[1]);
  marrowgate::cuda::cudaIpcMemHandle_t handle;
  if (bytes.size() != sizeof(handle.reserved)) {
    std::fprintf(stderr, "handle must be %zu bytes\n", sizeof(handle.reserved));
    return 2;
  }
  std::memcpy(handle.reserved, bytes.data(), bytes.size());
  marrowgate::cuda::FakeCudaBackend backend;
  void* ptr = nullptr;
  absl::Status status = backend.open_ipc_mem_handle(&ptr, 1, handle);
  if (!status.ok()) {
    std::fprintf(stderr, "open failed: %s\n", status.ToString().c_str());
    return 1;
  }
  const size_t expected = std::strlen(argv[2]);
  if (std::memcmp(ptr, argv[2], expected) != 0) {
    std::fprintf(stderr, "mapped memory does not start with %s\n", argv[2]);
    return 1;
  }
  std::memcpy(ptr, argv[3], std::strlen(argv[3]));
  status = backend.close_ipc_mem_handle(ptr);
  if (!status.ok()) {
    std::fprintf(stderr, "close failed: %s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}

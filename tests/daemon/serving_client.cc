// A serving process for the process-level tests: it maps replicas the daemon exported to it and
// holds them until its standard input closes (or it is killed).
//
//   serving_client SOCKET
//
// One command per line on standard input:
//   memfd TOKEN_HEX OFFSET SIZE RANGES      trade the token for the memfd on the local handle
//                                           socket and map SIZE bytes of it at OFFSET, read-only
//   ipc DEVICE HANDLE_HEX SIZE RANGES       open the CUDA IPC handle on DEVICE and copy its first
//                                           SIZE bytes to the host
// RANGES is "OFFSET+LENGTH[,OFFSET+LENGTH...]" within the mapped bytes. Each command answers with
// "reply=<byte>|none" (memfd only), then "digests=<sha256 hex>[,...]" of the ranges or
// "error=<text>", then "ready". Everything mapped stays mapped until standard input closes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/cuda/cuda_backend.h"
#include "daemon/state/testing/local_handle_client.h"

namespace {

namespace cuda = marrowgate::cuda;
using marrowgate::common::to_lower_hex;

struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
};

bool parse_ranges(const std::string& text, uint64_t size, std::vector<Range>* out) {
  for (absl::string_view part : absl::StrSplit(text, ',')) {
    std::vector<absl::string_view> pair = absl::StrSplit(part, '+');
    Range range;
    if (pair.size() != 2 || !absl::SimpleAtoi(pair[0], &range.offset) ||
        !absl::SimpleAtoi(pair[1], &range.length) || range.offset > size ||
        range.length > size - range.offset) {
      return false;
    }
    out->push_back(range);
  }
  return !out->empty();
}

void print_digests(const char* base, const std::vector<Range>& ranges) {
  std::cout << "digests=";
  for (size_t i = 0; i < ranges.size(); ++i) {
    marrowgate::common::Sha256Stream digest;
    digest.update(base + ranges[i].offset, ranges[i].length);
    const std::vector<uint8_t> bytes = digest.finish();
    std::cout << (i == 0 ? "" : ",") << to_lower_hex(bytes.data(), bytes.size());
  }
  std::cout << "\n";
}

// What the process holds; given back when standard input closes.
struct Holdings {
  std::vector<std::pair<void*, size_t>> mappings;
  std::vector<int> fds;
  std::vector<void*> ipc_pointers;
  ~Holdings() {
    for (auto [address, size] : mappings) munmap(address, size);
    for (int fd : fds) close(fd);
    for (void* ptr : ipc_pointers) (void)cuda::ipc_close_mem_handle_checked(ptr);
  }
};

void map_memfd(const std::string& socket, std::istringstream& args, Holdings& held) {
  std::string token_hex, ranges_text;
  uint64_t offset = 0, size = 0;
  args >> token_hex >> offset >> size >> ranges_text;
  std::vector<Range> ranges;
  if (!parse_ranges(ranges_text, size, &ranges)) {
    std::cout << "error=bad ranges\n";
    return;
  }
  marrowgate::daemon::testing::LocalHandleRequest request;
  request.opcode = 1;
  request.token = marrowgate::daemon::testing::from_hex(token_hex);
  const marrowgate::daemon::testing::LocalHandleReply reply =
      marrowgate::daemon::testing::local_handle_request(socket, request);
  std::cout << "reply=" << (reply.status < 0 ? std::string("none") : std::to_string(reply.status))
            << "\n";
  if (reply.fd < 0) {
    std::cout << "error=no descriptor\n";
    return;
  }
  held.fds.push_back(reply.fd);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, reply.fd, static_cast<off_t>(offset));
  if (mapping == MAP_FAILED) {
    std::cout << "error=mmap: " << std::strerror(errno) << "\n";
    return;
  }
  held.mappings.emplace_back(mapping, size);
  print_digests(static_cast<const char*>(mapping), ranges);
}

void open_ipc(std::istringstream& args, Holdings& held) {
  int device = 0;
  std::string handle_hex, ranges_text;
  uint64_t size = 0;
  args >> device >> handle_hex >> size >> ranges_text;
  std::vector<Range> ranges;
  cuda::cudaIpcMemHandle_t handle{};
  const std::string bytes = absl::HexStringToBytes(handle_hex);
  if (!parse_ranges(ranges_text, size, &ranges) || bytes.size() != sizeof(handle.reserved)) {
    std::cout << "error=bad arguments\n";
    return;
  }
  std::memcpy(handle.reserved, bytes.data(), bytes.size());
  void* ptr = nullptr;
  absl::Status status = cuda::set_device(device);
  if (status.ok()) status = cuda::ipc_open_mem_handle(&ptr, 1, handle);
  if (status.ok()) held.ipc_pointers.push_back(ptr);
  std::vector<char> host(size);
  if (status.ok()) status = cuda::memcpy(host.data(), ptr, size, cuda::cudaMemcpyDeviceToHost);
  if (!status.ok()) {
    std::cout << "error=" << status << "\n";
    return;
  }
  print_digests(host.data(), ranges);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: serving_client SOCKET\n";
    return 2;
  }
  const std::string socket = argv[1];
  Holdings held;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream args(line);
    std::string command;
    args >> command;
    if (command == "memfd") {
      map_memfd(socket, args, held);
    } else if (command == "ipc") {
      open_ipc(args, held);
    } else {
      std::cout << "error=unknown command\n";
    }
    std::cout << "ready" << std::endl;
  }
  return 0;
}

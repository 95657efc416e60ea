// A client of the local handle socket for process-level tests: one request as a serving process
// sends it, the reply on standard output, and optionally the received descriptor mapped and
// held until standard input closes (or the process is killed).
//
//   local_handle_client SOCKET OPCODE TOKEN [--map OFFSET SIZE] [--hold] [--silent]
//   local_handle_client SOCKET OPCODE TOKEN --greedy COUNT
//   local_handle_client SOCKET OPCODE TOKEN --flood COUNT
//
// TOKEN is hexadecimal, or "-" to read it (one hexadecimal line) from standard input. Output:
// "reply=<byte>|none", "fd=yes|no", with --map "rmap=ok|fail", "bytes=<hex of up to 64 bytes>",
// "write=ok|fail", "ftruncate=ok|fail", "wmap=ok|fail"; then "ready". --silent connects and sends
// nothing. --greedy holds COUNT connections that send nothing, reopening each one the daemon
// drops, until standard input closes (see hold_connections_greedily); --flood does the same with
// connections that each send the OPCODE byte and nothing more: requests begun and never finished.
// TOKEN is not used by either.
#include "daemon/state/testing/local_handle_client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/common/hex.h"

using marrowgate::common::to_lower_hex;
using marrowgate::daemon::testing::from_hex;
using marrowgate::daemon::testing::local_handle_request;
using marrowgate::daemon::testing::LocalHandleReply;
using marrowgate::daemon::testing::LocalHandleRequest;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: local_handle_client SOCKET OPCODE TOKEN [--map OFFSET SIZE] [--hold]\n";
    return 2;
  }
  LocalHandleRequest request;
  request.opcode = static_cast<uint8_t>(std::atoi(argv[2]));
  std::string token_hex = argv[3];
  bool hold = false, map = false;
  off_t offset = 0;
  size_t size = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--greedy" || arg == "--flood") && i + 1 < argc) {
      const std::string first_bytes =
          arg == "--flood" ? std::string(1, static_cast<char>(request.opcode)) : std::string();
      marrowgate::daemon::testing::hold_connections_greedily(argv[1], std::atoi(argv[i + 1]),
                                                             first_bytes);
      return 0;
    }
    if (arg == "--hold") hold = true;
    if (arg == "--silent") request.silent = true;
    if (arg == "--map" && i + 2 < argc) {
      map = true;
      offset = std::atoll(argv[++i]);
      size = std::strtoull(argv[++i], nullptr, 10);
    }
  }
  if (token_hex == "-") std::getline(std::cin, token_hex);
  request.token = from_hex(token_hex);

  const LocalHandleReply reply = local_handle_request(argv[1], request);
  std::cout << "reply=" << (reply.status < 0 ? std::string("none") : std::to_string(reply.status))
            << "\nfd=" << (reply.fd >= 0 ? "yes" : "no") << std::endl;
  if (map && reply.fd >= 0) {
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, reply.fd, offset);
    std::cout << "rmap=" << (mapping == MAP_FAILED ? "fail" : "ok") << "\n";
    if (mapping != MAP_FAILED) {
      std::cout << "bytes="
                << to_lower_hex(std::string(static_cast<char*>(mapping), size < 64 ? size : 64))
                << "\n";
    }
    char byte = 'x';
    std::cout << "write=" << (pwrite(reply.fd, &byte, 1, offset) == 1 ? "ok" : "fail") << "\n";
    std::cout << "ftruncate=" << (ftruncate(reply.fd, 1) == 0 ? "ok" : "fail") << "\n";
    void* writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, reply.fd, offset);
    std::cout << "wmap=" << (writable == MAP_FAILED ? "fail" : "ok") << "\n";
  }
  std::cout << "ready" << std::endl;
  if (hold) {
    std::string rest;
    while (std::getline(std::cin, rest)) {
    }
  }
  return 0;
}

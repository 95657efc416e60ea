#include "core/common/peer_process.h"

// A TCP connection on this host has two sockets in the tables: the client's, bound to the client
// endpoint and connected to the server's, and the server's, the other way round. The client's
// socket that a call came from is found from the server's side: the socket of this process
// connected to `client`, then the socket bound to `client` and connected to that one's local
// endpoint (the whole four-tuple, since a local port may serve connections to several peers).
// Its inode is then looked for among the claimed process's descriptors.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"

namespace marrowgate::common {
namespace {

// One row of a socket table.
struct TcpSocket {
  TcpEndpoint local;
  TcpEndpoint remote;
  uint64_t inode = 0;  // 0: no process holds it any more
};

template <typename T>
bool parse_hex(std::string_view text, T* out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// An endpoint as the tables write it: the address as the 32-bit words of its bytes in memory,
// each in hexadecimal, then ':' and the port in hexadecimal.
bool parse_table_endpoint(std::string_view text, TcpEndpoint* out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || !parse_hex(text.substr(colon + 1), &out->port)) {
    return false;
  }
  const std::string_view address = text.substr(0, colon);
  if (address.size() != 8 && address.size() != 32) return false;
  const size_t offset = address.size() == 8 ? 12 : 0;
  if (address.size() == 8) {  // IPv4: as ::ffff:a.b.c.d
    out->address.fill(0);
    out->address[10] = 0xff;
    out->address[11] = 0xff;
  }
  for (size_t word = 0; word * 8 < address.size(); ++word) {
    uint32_t value = 0;
    if (!parse_hex(address.substr(word * 8, 8), &value)) return false;
    std::memcpy(out->address.data() + offset + word * 4, &value, sizeof(value));
  }
  return true;
}

// The fields of a line, separated by runs of spaces.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// The rows of /proc/net/tcp and /proc/net/tcp6 (a missing table, with IPv6 off, has none).
absl::StatusOr<std::vector<TcpSocket>> read_socket_tables() {
  std::vector<TcpSocket> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    if (!table.is_open()) {
      if (errno == ENOENT) continue;
      return errno_status(errno, absl::StrCat("cannot read ", path));
    }
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      const std::vector<std::string_view> fields = split_fields(line);
      TcpSocket socket;
      if (fields.size() < 10 || !parse_table_endpoint(fields[1], &socket.local) ||
          !parse_table_endpoint(fields[2], &socket.remote) ||
          std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), socket.inode).ec !=
              std::errc()) {
        continue;
      }
      out.push_back(socket);
    }
  }
  return out;
}

// Visits the socket inodes of the descriptors of `pid` ("self" for this process) until `visit`
// answers true; whether it did. A process that cannot be inspected has none.
template <typename Visit>
bool any_socket_inode_of(const std::string& pid, Visit visit) {
  DIR* dir = opendir(absl::StrCat("/proc/", pid, "/fd").c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char link[64];
  while (!found) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof(link) - 1);
    if (n <= 0) continue;
    const std::string_view target(link, static_cast<size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (target.size() <= kPrefix.size() + 1 || target.substr(0, kPrefix.size()) != kPrefix ||
        target.back() != ']') {
      continue;
    }
    uint64_t inode = 0;
    const std::string_view digits =
        target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc()) {
      continue;
    }
    found = visit(inode);
  }
  closedir(dir);
  return found;
}

}  // namespace

std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  TcpEndpoint out;
  const std::string_view port = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string v6(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, v6.c_str(), out.address.data()) != 1) return std::nullopt;
    return out;
  }
  const std::string v4(host);
  in_addr address{};
  if (inet_pton(AF_INET, v4.c_str(), &address) != 1) return std::nullopt;
  out.address[10] = 0xff;
  out.address[11] = 0xff;
  std::memcpy(out.address.data() + 12, &address, sizeof(address));
  return out;
}

absl::StatusOr<bool> process_holds_tcp_client(const TcpEndpoint& client, pid_t pid) {
  if (pid <= 0) return false;
  absl::StatusOr<std::vector<TcpSocket>> sockets = read_socket_tables();
  if (!sockets.ok()) return sockets.status();
  // The server sides: sockets connected to `client` that this process holds.
  absl::flat_hash_set<uint64_t> connected_to_client;
  for (const TcpSocket& s : *sockets) {
    if (s.remote == client && s.inode != 0) connected_to_client.insert(s.inode);
  }
  if (connected_to_client.empty()) return false;
  absl::flat_hash_set<uint64_t> ours;
  any_socket_inode_of("self", [&](uint64_t inode) {
    if (connected_to_client.contains(inode)) ours.insert(inode);
    return ours.size() == connected_to_client.size();
  });
  std::vector<TcpEndpoint> server_ends;
  for (const TcpSocket& s : *sockets) {
    if (ours.contains(s.inode)) server_ends.push_back(s.local);
  }
  // The client ends of those connections.
  absl::flat_hash_set<uint64_t> clients;
  for (const TcpSocket& s : *sockets) {
    if (s.local != client || s.inode == 0) continue;
    for (const TcpEndpoint& server : server_ends) {
      if (s.remote == server) clients.insert(s.inode);
    }
  }
  if (clients.empty()) return false;
  return any_socket_inode_of(std::to_string(pid),
                             [&](uint64_t inode) { return clients.contains(inode); });
}

absl::StatusOr<bool> unix_peer_is(int fd, pid_t pid) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return errno_status(errno, "getsockopt(SO_PEERCRED) failed");
  }
  return pid > 0 && peer.pid == pid;
}

}  // namespace marrowgate::common

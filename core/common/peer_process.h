#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"

// Which process is at the other end of a connection, as the kernel says it: for a Unix socket
// its peer credentials (SO_PEERCRED); for a TCP connection on this host the socket tables
// (/proc/net/tcp and /proc/net/tcp6), which give each socket's inode, and the descriptor tables
// (/proc/<pid>/fd), which say which process holds a socket of that inode. A pid that a client
// declares is checked against these, never taken on its word.
namespace marrowgate::common {

// A TCP endpoint: an IPv6 address (an IPv4 address as ::ffff:a.b.c.d) and a port.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// "a.b.c.d:port" or "[IPv6 address]:port" (as a gRPC peer names its address); nullopt for any
// other text.
std::optional<TcpEndpoint> parse_tcp_endpoint(std::string_view text);

// Whether process `pid` holds the client end of the TCP connection that a socket of this process
// has with `client` (the client end's address and port): a socket of that connection's inode is
// among /proc/<pid>/fd. A process that cannot be inspected (gone, or not this user's) holds
// nothing. Errors: the kernel's socket tables cannot be read.
absl::StatusOr<bool> process_holds_tcp_client(const TcpEndpoint& client, pid_t pid);

// Whether the peer of the connected Unix socket `fd` is process `pid` (SO_PEERCRED). Errors:
// the credentials cannot be read.
absl::StatusOr<bool> unix_peer_is(int fd, pid_t pid);

}  // namespace marrowgate::common

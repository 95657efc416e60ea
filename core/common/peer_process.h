#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"

// Which process is at the other end of a connection, as the kernel says it: for a Unix socket
// its peer credentials (SO_PEERCRED); for a TCP connection on this host the kernel's socket
// diagnostics (sock_diag netlink), asked for the sockets of that one connection by their
// endpoints, and the claimed process's descriptor table (/proc/<pid>/fd), which says whether it
// holds the connection's client end, or, with no pid claimed, every descriptor table of /proc
// until one holds it. A pid that a client declares is checked against these, never taken on its
// word.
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

// Whether process `pid` holds the client end of an established TCP connection from `client`
// (the client end's address and port) to a listening socket of this process. False when no such
// connection exists, or `pid` is no process. What it costs does not grow with this process's
// descriptors: the connection is looked up by its endpoints (the listening sockets this process
// was found to hold are remembered, each checked again at every use), and the descriptor under
// which `pid` was found to hold a client end is remembered and read first, so a connection's
// later checks read one link. Nor does it grow with `pid`'s descriptors for a new connection
// where a socket lands (at the lowest free number): the descriptor numbers `pid` held client
// ends under (the latest 8), each with 4 neighbours on either side, and the 32 below the top of
// its table are looked at first; only then is its table walked, at most 65,536 descriptors of it
// (about a third of a second).
// Errors, for a check that could not run (never a "no"): ResourceExhausted when it lacks a
// descriptor or memory (this process's descriptor table is full); FailedPrecondition when asking
// again will not help: `pid`'s descriptor table or its links unreadable (another user's process,
// which this one may not inspect without CAP_SYS_PTRACE) or hidden from this process (a /proc
// mounted with hidepid), or the walk's bound reached without finding the connection; Unavailable
// when the kernel will not answer it otherwise (socket diagnostics refused or missing).
absl::StatusOr<bool> process_holds_tcp_client(const TcpEndpoint& client, pid_t pid);

// The process that holds the client end of an established TCP connection from `client` to a
// listening socket of this process, when no pid is claimed: nullopt when there is no such
// connection or no process of this host holds its client end (it went to another host's process
// through a tunnel, is held in another pid namespace, or lies in flight on a Unix socket). Where
// several hold it (a fork shares its parent's descriptors), one of them: the one found before
// while it still holds it, else the first met. The connection is looked up as for
// process_holds_tcp_client; the holder that a search found is remembered with its descriptor and
// checked first, by that one link, so the calls on one connection pay for one search. So is a
// search that named nobody, or that could not (past its bound, or a table it could not read):
// the connection's later calls have the same answer with no search, until the connection closes
// (a new connection from the same port is searched for again). A search looks near the
// descriptor numbers of the 8 processes that held client ends lately, then reads the descriptor
// tables of /proc, the processes of the socket's user first (a socket is most often held by its
// maker, so another user's descriptors do not delay it), and is bounded: at most 65,536
// processes listed and 262,144 processes and descriptors looked at (each a readlink or an
// opendir, about a second in all at the worst), past which it is a lookup that cannot run.
// Errors, for a lookup that could not run (never a "nobody"): as process_holds_tcp_client's, and
// Unavailable when the bound is reached, or when a descriptor table that may be the holder's
// could not be read (another user's process, which this one may not inspect).
absl::StatusOr<std::optional<pid_t>> tcp_client_holder(const TcpEndpoint& client);

// What the checks and searches of this process have read so far: descriptor tables opened,
// descriptor links read (of the processes checked or searched), and listings of /proc. Counts
// only grow; a test compares them before and after a call.
struct PeerProcessReads {
  uint64_t tables = 0;
  uint64_t links = 0;
  uint64_t process_lists = 0;
};
PeerProcessReads peer_process_reads();

// For tests of the bound without tens of thousands of descriptors: sets how many descriptors a
// check looks at in a claimed process's table (0: the default, 65,536) and answers the bound it
// replaced. Every check of this process from then on is bounded so.
size_t set_table_step_bound_for_testing(size_t descriptors);

// Whether the peer of the connected Unix socket `fd` is process `pid` (SO_PEERCRED). Errors:
// the credentials cannot be read.
absl::StatusOr<bool> unix_peer_is(int fd, pid_t pid);

}  // namespace marrowgate::common

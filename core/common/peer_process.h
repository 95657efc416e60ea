#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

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
// connection exists, or `pid` is no process. The connection is looked up by its endpoints (the
// listening sockets this process was found to hold are remembered, each checked again at every
// use), and the descriptor under which `pid` was found to hold a client end is remembered and
// read first, so a connection's later checks read one link. For a new connection, the descriptor
// numbers `pid` held client ends under (the latest 8), each with 4 neighbours on either side, and
// the 32 below the top of its table are read first (a socket lands at the lowest free number);
// only then is its table walked, at most 65,536 descriptors of it.
// What the checks read is charged to the user the connection's client socket belongs to, as the
// kernel's socket diagnostics say it: each check reads 64 descriptors at no charge (about what
// the call itself costs, and all that a look where connections land takes), and what it reads
// past them comes out of its user's allowance of 4,096 descriptor reads a second (up to 65,536
// at once, a whole walk of the largest table a check walks). A walk starts only once the
// allowance holds the reads it will take (its table's size), so that a caller asking again is
// served as soon as its user's allowance has refilled, and none can make the checks cost more
// than its allowance, whatever descriptor it puts its socket under.
// Errors, for a check that could not run (never a "no"): ResourceExhausted when it lacks a
// descriptor or memory (this process's descriptor table is full), or when the user's allowance
// lacks the reads it needs ("the caller checks of uid=<uid> are past their bound of 4096
// descriptor reads a second (65536 at once)"; caller_check_allowance_spent says which);
// FailedPrecondition when asking again will not help: `pid`'s descriptor table or its links
// unreadable (another user's process, which this one may not inspect without CAP_SYS_PTRACE),
// or hidden from this process (a /proc mounted with hidepid), or the walk's bound reached
// without finding the connection; Unavailable when the kernel will not answer it otherwise
// (socket diagnostics refused or missing).
absl::StatusOr<bool> process_holds_tcp_client(const TcpEndpoint& client, pid_t pid);

// The process that holds the client end of an established TCP connection from `client` to a
// listening socket of this process, when no pid is claimed: nullopt when there is no such
// connection or no process of this host holds its client end (it went to another host's process
// through a tunnel, is held in another pid namespace, hidden by hidepid, or lies in flight on a
// Unix socket). Where several hold it (a fork shares its parent's descriptors), one of them: the
// one found before while it still holds it, else the first met. The connection is looked up as
// for process_holds_tcp_client; the holder that a search found is remembered with its
// descriptor and checked first, by that one link, so the calls on one connection pay for one
// search. So is a search that named nobody, or that could not (past its bound, or a table it
// could not read): the connection's later calls have the same answer with no search, until the
// connection closes (a new connection from the same port is searched for again). A search looks
// near the descriptor numbers of the 16 processes that held client ends lately, a few numbers of
// each in turn, then walks their tables whole, the latest first (a process that called lately
// pays for its own table and those of the few that called after it, not for every process of its
// user), then the tables of the
// socket's user's other processes, the smallest first, then every other table of /proc. It is
// bounded (at most 65,536 processes listed and 262,144 processes and descriptors looked at) and
// charged as process_holds_tcp_client's checks are: each table is walked once the allowance holds
// its size; a search refused part-way remembers the tables it walked, and the same connection's
// next one goes on from there.
// Errors, for a lookup that could not run (never a "nobody"): as process_holds_tcp_client's, and
// Unavailable when the bound is reached, or when a descriptor table that may be the holder's
// could not be read (another user's process, which this one may not inspect).
absl::StatusOr<std::optional<pid_t>> tcp_client_holder(const TcpEndpoint& client);

// Whether `status` (from process_holds_tcp_client or tcp_client_holder) refuses a check because
// its user's allowance lacked the reads: a caller that asks again later is checked.
bool caller_check_allowance_spent(const absl::Status& status);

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

// For tests of the users' allowances: what each user's checks may read past their free reads
// (reads a second, and at most at once) and the clock that refills it (only differences of its
// readings count). Every user's allowance starts full again; answers the settings replaced.
struct CallerCheckAllowance {
  uint64_t per_second = 0;
  uint64_t burst = 0;
  std::function<absl::Time()> clock;
};
CallerCheckAllowance set_caller_check_allowance_for_testing(CallerCheckAllowance allowance);

// Whether the peer of the connected Unix socket `fd` is process `pid` (SO_PEERCRED). Errors:
// the credentials cannot be read.
absl::StatusOr<bool> unix_peer_is(int fd, pid_t pid);

}  // namespace marrowgate::common

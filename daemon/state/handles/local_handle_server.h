#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace marrowgate::daemon {

class HandleLeaseRegistry;
class RegionRegistry;

// The reply byte of the local handle socket.
enum class LocalHandleStatus : uint8_t {
  kOk = 0,
  kNotFound = 1,
  kFailedPrecondition = 2,
  kPermissionDenied = 3,
  kError = 4,
};

// OK 0, NotFound 1, FailedPrecondition 2, PermissionDenied 3, every other code 4.
LocalHandleStatus reply_code_for(const absl::Status& status);

// The daemon's local handle plane: a Unix stream socket on which processes of the daemon's own
// user trade a token for a descriptor (gRPC cannot carry descriptors). One request per
// connection, one reply byte:
//
//   client -> daemon: opcode (1 byte), token length (u32, host order, 1..1024), token bytes
//   daemon -> client: status byte; for opcodes 1 and 3 on success, one descriptor as SCM_RIGHTS
//                     of the same sendmsg
//
// Opcode 1 fetches the read-only memfd of a CPU export lease (the receiving process becomes a
// holder of the export); a host replica's memfd goes out only once it is sealed against writes
// (its load has ended; until then the answer is 2, and the client fetches again after
// ConfirmReplica). 2 releases a token (a handle lease, else a region attachment of the
// calling process), 3 attaches the memfd of a daemon-managed shared host region. Who the caller
// is comes from the kernel (SO_PEERCRED): a peer of another uid gets byte 3 before anything is
// read, and nothing in a request names a uid or a pid.
//
// Connections are served side by side by one thread polling non-blocking sockets, so no client
// holds up another: each request has one deadline (`request_timeout` from its accept) for all of
// its bytes, after which it is answered 4 (or closed unanswered when not even its opcode came)
// and dropped. A request is served as soon as its last byte is in.
//
// At most `max_connections` connections are open at once. While every one of them is taken, new
// connections wait in the listening socket's backlog (the kernel's bound, SOMAXCONN, is the
// queue's), nothing refused, and are accepted in the order they arrived as connections go. A
// connection that has sent nothing for `idle_grace` since its accept (one that merely holds a
// slot) is closed unanswered to make room for the next waiting one; a connection whose request
// has begun keeps its slot until it is answered or its deadline passes. So clients that hold
// slots, from one process or many, only lengthen the queue: every request that is sent at once
// is served in its turn.
//
// Thread-safe: start and stop run on the owner's thread; the registries lock themselves.
class LocalHandleServer {
 public:
  struct Options {
    std::string socket_path;
    bool cpu_shared_memory_enabled = true;  // false: opcodes 1 and 3 are refused
    absl::Duration request_timeout = absl::Milliseconds(200);
    size_t max_connections = 64;  // open at once (a descriptor each)
    // How long a connection that has sent nothing keeps its slot when others wait for one.
    absl::Duration idle_grace = absl::Milliseconds(10);
  };

  // Either registry may be null: its opcodes are then refused.
  LocalHandleServer(Options options, RegionRegistry* regions, HandleLeaseRegistry* handle_leases);
  ~LocalHandleServer();
  LocalHandleServer(const LocalHandleServer&) = delete;
  LocalHandleServer& operator=(const LocalHandleServer&) = delete;

  // Checks the socket's directory (owned by the daemon's uid, not world-writable without the
  // sticky bit), replaces a stale socket of the daemon's uid, binds (mode 0600) and listens.
  // A socket that a live process still accepts on is never replaced: FailedPrecondition
  // "local handle socket is served by a live process: <path>". OK when already running.
  absl::Status start();
  // Stops accepting, drops the open connections unanswered, joins the thread and removes the
  // socket file when it is still the one this server bound; idempotent.
  void stop();

  const std::string& socket_path() const { return options_.socket_path; }

 private:
  struct Connection;

  absl::Status open_listen_socket_();
  void serve_loop_();
  // Accepts what the listening socket has, refusing other users; with every slot taken, only as
  // many as idle connections can be closed for. False when accepting must pause (out of
  // descriptors).
  bool accept_ready_(int listen_fd, std::vector<std::unique_ptr<Connection>>& open);
  // With every slot taken: frees the slot of the oldest connection that has sent nothing for
  // `idle_grace` (served first if its request came meanwhile). False when none has.
  bool free_idle_slot_(std::vector<std::unique_ptr<Connection>>& open);
  // Reads what has arrived; true once the connection is done with (answered, refused or gone).
  bool advance_(Connection& connection);
  absl::Status serve_request_(int fd, const ucred& peer, uint8_t opcode, const std::string& token);

  const Options options_;
  RegionRegistry* const regions_;
  HandleLeaseRegistry* const handle_leases_;
  std::atomic<bool> running_{false};
  std::atomic<int> listen_fd_{-1};
  // The bound socket file (device, inode), so that stop() never removes another's socket.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::thread thread_;
};

}  // namespace marrowgate::daemon

#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "absl/status/status.h"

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
// connection, one reply byte, connections served one at a time on the server's own thread:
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
// read, and nothing in a request names a uid or a pid. Every blocking read or write on a
// connection waits at most 200 ms.
//
// Thread-safe: start and stop run on the owner's thread; the registries lock themselves.
class LocalHandleServer {
 public:
  struct Options {
    std::string socket_path;
    bool cpu_shared_memory_enabled = true;  // false: opcodes 1 and 3 are refused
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
  // Stops accepting, joins the thread and removes the socket file when it is still the one this
  // server bound; idempotent.
  void stop();

  const std::string& socket_path() const { return options_.socket_path; }

 private:
  absl::Status open_listen_socket_();
  void accept_loop_();
  absl::Status handle_connection_(int fd);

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

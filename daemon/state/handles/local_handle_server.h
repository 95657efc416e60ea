#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/descriptor_budget.h"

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

// Who holds the slots of the local handle socket and who waits for one, by process (the pid that
// SO_PEERCRED names). Pure bookkeeping over connection ids and the times it is given; the server
// does the I/O.
//
// - Fair share: `slots` divided by the processes that hold or wait for a slot (at least 1). A
//   process alone may take every slot.
// - Seating: a free slot goes to the first waiting connection of a process below its share, in
//   turn order: the process given a slot least recently first (one that comes while it has
//   nothing here counts as never given one), then the one whose head connection came first. So
//   processes take turns rather than the one with the oldest connections taking every freed
//   slot. When every waiting process is at its share, free slots still go out (fewest held
//   first). Each process's connections go in the order they arrived.
// - Making room, with every slot taken, for the connection seating would pick: from a process
//   below its share, a slot of the process furthest above its own (a connection that has sent
//   nothing first, oldest first, else its newest begun request); otherwise a connection that has
//   sent nothing for `idle_grace`, oldest first, of the same process or of one holding more
//   slots. A begun request within its process's share keeps its slot.
// - Waiting: at most `waiting_per_process` connections of a process and `waiting` in all. Past
//   the first, the newcomer is refused. Past the second, a place is taken for it from the process
//   with the most connections here (held and waiting), when that is more than the newcomer's
//   process has: its newest waiting connection, or when none of it waits, a held one as
//   room_for_waiting would take it (the slot goes to the next in turn, so the waiting may pass
//   its bound by one until seat()). Among processes with as many, one holding a slot gives way
//   before one that only waits, and of those the one given a slot least recently. Otherwise the
//   newcomer is refused. So a process with nothing here always finds a place, however many
//   processes wait: every slot is held by one with a connection or more, and a connection that
//   waits alone for its process is never refused for one that has as much.
//
// Thread-compatible.
class LocalHandleSlots {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;
  struct Limits {
    size_t slots = 64;                // connections read at once (0 counts as 1)
    size_t waiting = 256;             // connections waiting for a slot, in all
    size_t waiting_per_process = 64;  // of them, of one process
    Clock::duration idle_grace = std::chrono::milliseconds(10);
  };

  explicit LocalHandleSlots(Limits limits);

  // Connection `id` of `pid`, accepted at `now`, waits for a slot. Answers the connection that is
  // refused for it (it, or another process's waiting or held one), if any: it is forgotten.
  std::optional<Id> wait(Id id, pid_t pid, Clock::time_point now);
  // Gives a free slot to the waiting connection next in turn and answers it; none when no slot is
  // free or nothing waits.
  std::optional<Id> seat(Clock::time_point now);
  // With every slot taken, the held connection to close for the one seat() would pick next;
  // none when nothing waits or no slot may be taken for it. It stays counted until leave().
  std::optional<Id> room_for_waiting(Clock::time_point now) const;
  // The connection's first bytes came: it is no longer idle.
  void begun(Id id);
  // The connection is done with (answered, closed or refused): its slot or place is free.
  void leave(Id id);

  size_t fair_share() const;
  size_t held(pid_t pid) const;
  size_t waiting(pid_t pid) const;
  // The next time after `now` at which an idle held connection will have been idle for
  // `idle_grace` (room_for_waiting may then answer it); max() when none will.
  Clock::time_point next_grace_end(Clock::time_point now) const;

 private:
  struct Entry {
    pid_t pid = 0;
    Clock::time_point arrived;
    Clock::time_point seated_at;
    bool seated = false;
    bool begun = false;
  };
  struct Process {
    size_t held = 0;
    std::deque<Id> waiting;  // in arrival order
    Clock::time_point last_seated = Clock::time_point::min();
  };

  // The process whose head connection seat() would give a slot to; null when nothing waits.
  const std::pair<const pid_t, Process>* next_in_turn_() const;
  // A held connection of `pid`: one that has sent nothing, oldest first, else the newest one.
  Id slot_to_take_(pid_t pid) const;
  void forget_(Id id);

  const Limits limits_;
  absl::flat_hash_map<Id, Entry> entries_;
  absl::flat_hash_map<pid_t, Process> processes_;  // those holding or waiting for a slot
  size_t seated_ = 0;
  size_t waiting_ = 0;
};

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
// holds up another: each request has one deadline (`request_timeout` from the moment it takes a
// slot) for all of its bytes, after which it is answered 4 (or closed unanswered when not even its
// opcode came) and dropped. A request is served as soon as its last byte is in.
//
// Connections are accepted as they come and their process taken from SO_PEERCRED; at most
// `max_connections` of them are read at once (their slots), shared among the processes as
// LocalHandleSlots says: while other processes want slots, no process keeps more than its fair
// share of them, begun requests included, the rest of its connections waiting in a bounded queue
// of its own. So neither the slots nor the listen backlog are anyone's to fill: a process that
// floods the socket, with silent connections or with requests it never finishes, lengthens only
// its own queue, and another process's request is served in its turn. A connection refused for
// the waiting bounds is answered 4 before anything is read; one whose slot is taken for another
// process is answered 4 when its request had begun, else closed unanswered.
//
// Every connection it holds is a descriptor that no bound of the descriptor budget counts, so the
// socket keeps within half of the budget's reserve (the rest is for the daemon's own descriptors,
// gRPC connections and the files of imports and loads): start() lowers the slots and the waiting
// bounds to fit when the options ask for more, and logs what it serves with.
//
// Thread-safe: start and stop run on the owner's thread; the registries lock themselves.
class LocalHandleServer {
 public:
  struct Options {
    std::string socket_path;
    bool cpu_shared_memory_enabled = true;  // false: opcodes 1 and 3 are refused
    absl::Duration request_timeout = absl::Milliseconds(200);
    size_t max_connections = 64;  // read at once (the slots)
    // How long a connection that has sent nothing keeps its slot when others wait for one.
    absl::Duration idle_grace = absl::Milliseconds(10);
    // Accepted connections waiting for a slot: in all, and of one process. A descriptor each, so
    // that the socket holds at most max_connections + max_waiting of them.
    size_t max_waiting = 256;
    size_t max_waiting_per_process = 64;
    // Whose reserve the socket's descriptors keep within; null: the process's budget.
    const common::DescriptorBudget* descriptors = nullptr;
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
  // The serving thread's own: the slots' bookkeeping, the connections holding them and those
  // waiting.
  struct Connections;

  absl::Status open_listen_socket_();
  void serve_loop_();
  // Answers 4 (once its opcode came) and drops each held request whose deadline has passed.
  void expire_(Connections& all);
  // Accepts what the listening socket has, refusing other users and what the waiting bounds
  // refuse, and seats what it can. False when accepting must pause (out of descriptors).
  bool accept_ready_(int listen_fd, Connections& all);
  // Gives waiting connections the free slots and those taken for them, reading each at once.
  void seat_waiting_(Connections& all);
  // Reads what has arrived; true once the connection is done with (answered, refused or gone).
  bool advance_(Connection& connection);
  // advance_, keeping the slots told: begun once bytes came, left once done. True when done.
  bool read_(Connections& all, Connection& connection);
  absl::Status serve_request_(int fd, const ucred& peer, uint8_t opcode, const std::string& token);

  const Options options_;
  // The options' bounds as fitted to the descriptor reserve; set by start() before the thread
  // that reads them begins.
  LocalHandleSlots::Limits limits_;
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

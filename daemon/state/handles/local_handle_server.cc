#include "daemon/state/handles/local_handle_server.h"

// One thread polls the listening socket and every open connection. A connection: peer
// credentials from the kernel and the uid check at accept, before any byte is read; then opcode,
// length and token, read as they arrive (never waiting for one client's bytes while another's
// are in), until its deadline; one reply; closed. Descriptors sent belong to the registries; the
// server never closes them.
//
// Every connection is accepted as it comes (SO_PEERCRED and the uid check first) and waits in
// its process's queue until LocalHandleSlots gives it a slot; only connections holding slots are
// polled and read. A pass: expire held requests past their deadline, seat waiting connections
// (taking slots from processes above their share for those below it), poll, read, accept.
//
// This departs from serving one connection at a time from a short backlog: with slots that any
// connection could take in the order the kernel queued it, one process that connected thousands
// of times and sent each connection's opcode byte held every slot until each deadline and filled
// the backlog behind them, and another process's memfd fetch waited there (tens of seconds) for
// its turn. Slots shared by process and queues bounded by process leave it no such power.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/handles/region_registry.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxTokenLength = 1024;
constexpr size_t kHeaderBytes = 1 + sizeof(uint32_t);  // opcode, token length
// The longest poll, so that stop() is seen promptly.
constexpr int kPollTimeoutMs = 100;

enum Opcode : uint8_t { kFetchMemfd = 1, kRelease = 2, kAttachRegion = 3 };

Clock::duration idle_grace(const LocalHandleServer::Options& options) {
  return absl::ToChronoNanoseconds(std::max(options.idle_grace, absl::ZeroDuration()));
}

// The options' bounds, lowered so that the slots and the waiting places together take at most half
// of `reserve` descriptors: half of that for slots, the rest for waiting, a quarter of the waiting
// places for one process (the defaults' proportions). The defaults (64 + 256) fit a reserve of
// 640 or more, so from RLIMIT_NOFILE 5120 up. A departure from a fixed connection bound: with 64
// slots and 320 descriptors in all, a flood of the socket alone took more than the 256
// descriptors RLIMIT_NOFILE 1024 keeps back, and while clients held their share of the rest, the
// daemon had none left to accept a gRPC connection or open another client's import with.
LocalHandleSlots::Limits limits_within(const LocalHandleServer::Options& options,
                                       uint64_t reserve) {
  const uint64_t share = reserve / 2;
  LocalHandleSlots::Limits limits;
  limits.slots = static_cast<size_t>(
      std::min<uint64_t>(std::max<size_t>(options.max_connections, 1),
                         std::max<uint64_t>(share / 2, 1)));
  limits.waiting = static_cast<size_t>(
      std::min<uint64_t>(options.max_waiting, share > limits.slots ? share - limits.slots : 0));
  limits.waiting_per_process = static_cast<size_t>(std::min<uint64_t>(
      options.max_waiting_per_process, std::max<uint64_t>(limits.waiting / 4, 1)));
  limits.idle_grace = idle_grace(options);
  return limits;
}

// Whether no descriptor of the memfd can write it any more.
bool sealed_against_writes(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0;
}

// The connection's sockets are non-blocking and a reply is a byte into an empty send buffer: a
// full buffer (EAGAIN) fails the reply rather than waiting.
absl::Status write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return absl::UnavailableError("send buffer full");
      }
      return common::errno_status(errno, "write failed");
    }
    done += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

// The reply byte; its own failure is not reported (the operation's status is what counts).
void reply(int fd, LocalHandleStatus status) {
  const uint8_t byte = static_cast<uint8_t>(status);
  absl::Status written = write_all(fd, &byte, 1);
  (void)written;
}

void reply(int fd, const absl::Status& status) { reply(fd, reply_code_for(status)); }

// Every connection that ends in an error says so once, whatever step it failed at.
void log_connection_failure(const absl::Status& status) {
  VLOG(2) << "LocalHandleServer: connection handling failed: " << status;
}

// The reply to a request cut short: an error byte once some of it came, nothing before.
void cut_short(int fd, size_t bytes_read, const absl::Status& status) {
  if (bytes_read > 0) reply(fd, status);
  log_connection_failure(status);
}

// Status byte 0 with one descriptor in the same message.
absl::Status send_fd(int socket, int fd) {
  char data = 0;
  iovec iov{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof(control));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  const ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
  if (n < 0) return common::errno_status(errno, "sendmsg failed");
  if (n != 1) return absl::InternalError("sendmsg short write");
  return absl::OkStatus();
}

absl::Status check_socket_parent_dir(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) {
    return absl::InvalidArgumentError("socket path must include a parent directory");
  }
  struct stat st {};
  if (stat(parent.c_str(), &st) != 0) {
    return common::errno_status(errno, absl::StrCat("stat failed for ", parent));
  }
  if (!S_ISDIR(st.st_mode)) {
    return absl::InvalidArgumentError(absl::StrCat("socket parent is not a directory: ", parent));
  }
  if (st.st_uid != geteuid()) {
    return absl::PermissionDeniedError(
        absl::StrCat("socket parent dir not owned by daemon uid: ", parent));
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return absl::PermissionDeniedError(
        absl::StrCat("socket parent dir is world-writable without sticky bit: ", parent));
  }
  return absl::OkStatus();
}

// Whether a process listens on the Unix socket at `path`: a connection is taken, or would be
// once the backlog drains. Non-blocking, so a full backlog cannot stall the start.
bool socket_accepts(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = 0;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  const bool accepts = rc == 0 || errno == EAGAIN;
  close(fd);
  return accepts;
}

absl::Status remove_stale_socket(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return absl::OkStatus();
    return common::errno_status(errno, absl::StrCat("lstat failed for ", path));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return absl::FailedPreconditionError(absl::StrCat("existing path is not a socket: ", path));
  }
  if (st.st_uid != geteuid()) {
    return absl::PermissionDeniedError(
        absl::StrCat("existing socket not owned by daemon uid: ", path));
  }
  // Only a socket nobody accepts on is stale (its daemon was killed); a live one belongs to a
  // daemon that still serves its clients through it. Unlinked, that daemon's clients could no
  // longer reach it and would hand its tokens to a daemon that never issued them.
  if (socket_accepts(path)) {
    return absl::FailedPreconditionError(
        absl::StrCat("local handle socket is served by a live process: ", path));
  }
  if (unlink(path.c_str()) != 0) {
    return common::errno_status(errno, absl::StrCat("unlink failed for ", path));
  }
  return absl::OkStatus();
}

}  // namespace

LocalHandleStatus reply_code_for(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kOk:
      return LocalHandleStatus::kOk;
    case absl::StatusCode::kNotFound:
      return LocalHandleStatus::kNotFound;
    case absl::StatusCode::kPermissionDenied:
      return LocalHandleStatus::kPermissionDenied;
    case absl::StatusCode::kFailedPrecondition:
      return LocalHandleStatus::kFailedPrecondition;
    default:
      return LocalHandleStatus::kError;
  }
}

LocalHandleServer::LocalHandleServer(Options options, RegionRegistry* regions,
                                     HandleLeaseRegistry* handle_leases)
    : options_(std::move(options)), regions_(regions), handle_leases_(handle_leases) {}

LocalHandleServer::~LocalHandleServer() { stop(); }

absl::Status LocalHandleServer::start() {
  if (options_.socket_path.empty()) return absl::InvalidArgumentError("socket_path is required");
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return absl::OkStatus();
  if (absl::Status opened = open_listen_socket_(); !opened.ok()) {
    running_.store(false);
    return opened;
  }
  const common::DescriptorBudget& budget = options_.descriptors != nullptr
                                               ? *options_.descriptors
                                               : common::DescriptorBudget::process();
  limits_ = limits_within(options_, budget.reserve());
  thread_ = std::thread([this] { serve_loop_(); });
  LOG(INFO) << "Local handle server listening on " << options_.socket_path << ": "
            << limits_.slots << " slots, " << limits_.waiting << " waiting places ("
            << limits_.waiting_per_process << " per process)";
  return absl::OkStatus();
}

absl::Status LocalHandleServer::open_listen_socket_() {
  const std::string& path = options_.socket_path;
  if (absl::Status s = check_socket_parent_dir(path); !s.ok()) return s;
  if (absl::Status s = remove_stale_socket(path); !s.ok()) return s;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::errno_status(errno, "socket(AF_UNIX) failed");
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    close(fd);
    return absl::InvalidArgumentError("socket path too long for sockaddr_un");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int e = errno;
    close(fd);
    return common::errno_status(e, absl::StrCat("bind failed for ", path));
  }
  if (chmod(path.c_str(), 0600) != 0) {
    const int e = errno;
    close(fd);
    return common::errno_status(e, absl::StrCat("chmod(0600) failed for ", path));
  }
  struct stat bound {};
  if (lstat(path.c_str(), &bound) == 0) {
    socket_dev_ = bound.st_dev;
    socket_ino_ = bound.st_ino;
  }
  // The serving loop accepts connections as they come, so the backlog holds only what arrives
  // between two of its passes; it is as long as the kernel allows all the same, because a connect
  // to a full backlog fails (non-blocking) or races every other connect for each freed place
  // (blocking), and a crowd reconnecting in a loop would fill a short one.
  if (listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    close(fd);
    return common::errno_status(e, "listen failed");
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  listen_fd_.store(fd);
  return absl::OkStatus();
}

void LocalHandleServer::stop() {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return;
  // The loop sees the cleared flag within one poll; the listening socket is closed only after
  // it has left, so its number cannot be reused under a poll or accept.
  if (thread_.joinable()) thread_.join();
  const int fd = listen_fd_.exchange(-1);
  if (fd >= 0) close(fd);
  struct stat st {};
  if (lstat(options_.socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    unlink(options_.socket_path.c_str());
  }
}

namespace {

LocalHandleSlots::Limits at_least_one_slot(LocalHandleSlots::Limits limits) {
  limits.slots = std::max<size_t>(limits.slots, 1);
  return limits;
}

}  // namespace

LocalHandleSlots::LocalHandleSlots(Limits limits) : limits_(at_least_one_slot(limits)) {}

size_t LocalHandleSlots::fair_share() const {
  return std::max<size_t>(1, limits_.slots / std::max<size_t>(processes_.size(), 1));
}

size_t LocalHandleSlots::held(pid_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? 0 : it->second.held;
}

size_t LocalHandleSlots::waiting(pid_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? 0 : it->second.waiting.size();
}

std::optional<LocalHandleSlots::Id> LocalHandleSlots::wait(Id id, pid_t pid,
                                                           Clock::time_point now) {
  if (waiting(pid) >= limits_.waiting_per_process) return id;
  std::optional<Id> refused;
  if (waiting_ >= limits_.waiting) {
    // The place comes from the process with the most here, when that is more than the
    // newcomer's has. By the waiting connections alone, a crowd of processes with one connection
    // each took turns refusing one another's newest, and another process's fetch, waiting alone,
    // was refused for the next of them to reconnect.
    const size_t own = held(pid) + waiting(pid);
    auto here = [](const Process& p) { return p.held + p.waiting.size(); };
    auto gives_way_before = [&](const std::pair<const pid_t, Process>& a,
                                const std::pair<const pid_t, Process>& b) {
      if (here(a.second) != here(b.second)) return here(a.second) > here(b.second);
      if ((a.second.held > 0) != (b.second.held > 0)) return a.second.held > 0;
      if (a.second.last_seated != b.second.last_seated) {
        return a.second.last_seated < b.second.last_seated;
      }
      return a.first < b.first;
    };
    const std::pair<const pid_t, Process>* most = nullptr;
    for (const auto& entry : processes_) {
      if (most == nullptr || gives_way_before(entry, *most)) most = &entry;
    }
    if (most == nullptr || here(most->second) <= own) return id;
    refused = most->second.waiting.empty() ? slot_to_take_(most->first)
                                           : most->second.waiting.back();
    forget_(*refused);
  }
  entries_[id] = Entry{pid, now, {}, false, false};
  processes_[pid].waiting.push_back(id);
  ++waiting_;
  return refused;
}

const std::pair<const pid_t, LocalHandleSlots::Process>* LocalHandleSlots::next_in_turn_() const {
  const size_t share = fair_share();
  const std::pair<const pid_t, Process>* best = nullptr;
  // Below its share first, in turn; then, at or above it, fewest held first. A process's turn:
  // the time it was last given a slot (never, for one that has just come), then its head's
  // arrival.
  auto rank = [&](const Process& p) {
    const bool at_share = p.held >= share;
    return std::make_tuple(at_share, at_share ? p.held : 0, p.last_seated,
                           entries_.at(p.waiting.front()).arrived);
  };
  auto before = [&](const std::pair<const pid_t, Process>& a,
                    const std::pair<const pid_t, Process>& b) {
    const auto ra = rank(a.second), rb = rank(b.second);
    return ra < rb || (ra == rb && a.first < b.first);
  };
  for (const auto& entry : processes_) {
    if (entry.second.waiting.empty()) continue;
    if (best == nullptr || before(entry, *best)) best = &entry;
  }
  return best;
}

std::optional<LocalHandleSlots::Id> LocalHandleSlots::seat(Clock::time_point now) {
  if (seated_ >= limits_.slots) return std::nullopt;
  const auto* next = next_in_turn_();
  if (next == nullptr) return std::nullopt;
  Process& process = processes_.at(next->first);
  const Id id = process.waiting.front();
  process.waiting.pop_front();
  ++process.held;
  process.last_seated = now;
  --waiting_;
  ++seated_;
  Entry& entry = entries_.at(id);
  entry.seated = true;
  entry.seated_at = now;
  return id;
}

LocalHandleSlots::Id LocalHandleSlots::slot_to_take_(pid_t pid) const {
  // By the time each took its slot (ids break ties: they follow the order of arrival).
  std::optional<std::pair<Clock::time_point, Id>> idle, newest;
  for (const auto& [id, e] : entries_) {
    if (!e.seated || e.pid != pid) continue;
    const std::pair<Clock::time_point, Id> at{e.seated_at, id};
    if (!e.begun && (!idle || at < *idle)) idle = at;
    if (!newest || at > *newest) newest = at;
  }
  return idle ? idle->second : newest->second;  // the process holds a slot: newest is set
}

std::optional<LocalHandleSlots::Id> LocalHandleSlots::room_for_waiting(
    Clock::time_point now) const {
  if (seated_ < limits_.slots) return std::nullopt;
  const auto* next = next_in_turn_();
  if (next == nullptr) return std::nullopt;
  const pid_t pid = next->first;
  const size_t own = next->second.held;
  const size_t share = fair_share();
  if (own < share) {
    const std::pair<const pid_t, Process>* furthest = nullptr;
    for (const auto& entry : processes_) {
      if (entry.second.held <= share) continue;
      // Ties: the one given a slot last.
      if (furthest == nullptr ||
          std::tie(entry.second.held, entry.second.last_seated) >
              std::tie(furthest->second.held, furthest->second.last_seated)) {
        furthest = &entry;
      }
    }
    if (furthest != nullptr) return slot_to_take_(furthest->first);
  }
  std::optional<std::pair<Clock::time_point, Id>> oldest;
  for (const auto& [id, e] : entries_) {
    if (!e.seated || e.begun || now - e.seated_at < limits_.idle_grace) continue;
    if (e.pid != pid && held(e.pid) <= own) continue;
    const std::pair<Clock::time_point, Id> at{e.seated_at, id};
    if (!oldest || at < *oldest) oldest = at;
  }
  if (!oldest) return std::nullopt;
  return oldest->second;
}

LocalHandleSlots::Clock::time_point LocalHandleSlots::next_grace_end(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, e] : entries_) {
    if (!e.seated || e.begun) continue;
    const Clock::time_point end = e.seated_at + limits_.idle_grace;
    if (end > now) next = std::min(next, end);
  }
  return next;
}

void LocalHandleSlots::begun(Id id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.begun = true;
}

void LocalHandleSlots::leave(Id id) {
  if (entries_.contains(id)) forget_(id);
}

void LocalHandleSlots::forget_(Id id) {
  auto it = entries_.find(id);
  const Entry entry = it->second;
  entries_.erase(it);
  auto process = processes_.find(entry.pid);
  if (entry.seated) {
    --process->second.held;
    --seated_;
  } else {
    std::deque<Id>& queue = process->second.waiting;
    queue.erase(std::find(queue.begin(), queue.end(), id));
    --waiting_;
  }
  if (process->second.held == 0 && process->second.waiting.empty()) processes_.erase(process);
}

struct LocalHandleServer::Connection {
  Connection(int f, LocalHandleSlots::Id i) : fd(f), id(i) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(fd); }

  const int fd;
  const LocalHandleSlots::Id id;
  ucred peer{};
  Clock::time_point deadline;  // set when it takes a slot
  uint8_t header[kHeaderBytes] = {};
  size_t header_bytes = 0;  // of header, received
  std::string token;        // sized once the header is in
  size_t token_bytes = 0;   // of token, received
};

struct LocalHandleServer::Connections {
  explicit Connections(const LocalHandleSlots::Limits& limits) : slots(limits) {}

  // The held connection `id`, or end().
  std::vector<std::unique_ptr<Connection>>::iterator find_held(LocalHandleSlots::Id id) {
    return std::find_if(held.begin(), held.end(),
                        [id](const std::unique_ptr<Connection>& c) { return c->id == id; });
  }

  LocalHandleSlots slots;
  std::vector<std::unique_ptr<Connection>> held;  // in the order they took their slots
  absl::flat_hash_map<LocalHandleSlots::Id, std::unique_ptr<Connection>> waiting;
  LocalHandleSlots::Id next_id = 1;
};

void LocalHandleServer::serve_loop_() {
  Connections all(limits_);
  std::vector<pollfd> polled;
  Clock::time_point accept_paused_until;
  while (running_.load()) {
    const int listen_fd = listen_fd_.load();
    if (listen_fd < 0) break;
    expire_(all);
    seat_waiting_(all);
    // The poll wakes at the next deadline, and when a connection waits, at the next grace end
    // (an idle one may then be closed for it).
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + std::chrono::milliseconds(kPollTimeoutMs);
    for (const auto& c : all.held) wake = std::min(wake, c->deadline);
    if (!all.waiting.empty()) wake = std::min(wake, all.slots.next_grace_end(now));
    const int timeout_ms = static_cast<int>(
        std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0));
    polled.clear();
    // Accepting goes on whatever the slots hold, so that the backlog stays short: waiting is
    // bounded by process here, where the kernel's queue would let one process fill it.
    const bool accepting = now >= accept_paused_until;
    if (accepting) polled.push_back({listen_fd, POLLIN, 0});
    for (const auto& c : all.held) polled.push_back({c->fd, POLLIN, 0});
    const int ready = poll(polled.data(), polled.size(), timeout_ms);
    if (ready <= 0) continue;
    // The held connections first (polled in this order), then new ones.
    const size_t first = accepting ? 1 : 0;
    std::vector<Connection*> readable;
    for (size_t i = 0; i < all.held.size(); ++i) {
      if (polled[first + i].revents != 0) readable.push_back(all.held[i].get());
    }
    for (Connection* c : readable) {
      if (!read_(all, *c)) continue;
      all.held.erase(all.find_held(c->id));
    }
    if (accepting && (polled[0].revents & POLLIN) != 0 && !accept_ready_(listen_fd, all)) {
      accept_paused_until = Clock::now() + std::chrono::milliseconds(kPollTimeoutMs);
    }
  }
  // Whatever is still open is dropped unanswered as the connections close.
}

bool LocalHandleServer::read_(Connections& all, Connection& c) {
  const bool done = advance_(c);
  if (done) {
    all.slots.leave(c.id);
  } else if (c.header_bytes > 0) {
    all.slots.begun(c.id);
  }
  return done;
}

void LocalHandleServer::expire_(Connections& all) {
  const Clock::time_point now = Clock::now();
  std::erase_if(all.held, [&](const std::unique_ptr<Connection>& c) {
    if (c->deadline > now) return false;
    cut_short(c->fd, c->header_bytes,
                    absl::DeadlineExceededError(absl::StrCat(
                        "read timed out (pid ", c->peer.pid, ", after ",
                        c->header_bytes + c->token_bytes, " bytes)")));
    all.slots.leave(c->id);
    return true;
  });
}

void LocalHandleServer::seat_waiting_(Connections& all) {
  // Each round seats a waiting connection, ends a held one, or finds an idle one begun, so the
  // rounds come to an end.
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (std::optional<LocalHandleSlots::Id> id = all.slots.seat(now)) {
      auto it = all.waiting.find(*id);
      std::unique_ptr<Connection> c = std::move(it->second);
      all.waiting.erase(it);
      c->deadline = now + absl::ToChronoMilliseconds(
                              absl::Ceil(options_.request_timeout, absl::Milliseconds(1)));
      // One that waited has usually sent its whole request already.
      if (!read_(all, *c)) all.held.push_back(std::move(c));
      continue;
    }
    const std::optional<LocalHandleSlots::Id> taken = all.slots.room_for_waiting(now);
    if (!taken) return;
    auto it = all.find_held(*taken);
    Connection& c = **it;
    const bool was_begun = c.header_bytes > 0;
    // Its request may have come since the poll: then it is read (and perhaps served) first.
    if (!read_(all, c)) {
      if (!was_begun && c.header_bytes > 0) continue;  // no longer idle: asked again
      LOG_EVERY_T(WARNING, 10) << "LocalHandleServer: closed a connection of pid " << c.peer.pid
                               << (was_begun ? " whose request had begun" : " that sent nothing")
                               << " for a waiting one; pid " << c.peer.pid << " held "
                               << all.slots.held(c.peer.pid) << " of " << limits_.slots
                               << " slots (fair share " << all.slots.fair_share() << ")";
      if (was_begun) reply(c.fd, LocalHandleStatus::kError);
      all.slots.leave(c.id);
    }
    all.held.erase(it);
  }
}

bool LocalHandleServer::accept_ready_(int listen_fd, Connections& all) {
  // Bounded per pass, so that clients that reconnect as fast as they are let go cannot keep the
  // loop from reading the requests of the connections it holds.
  const size_t per_pass = limits_.slots;
  for (size_t accepted = 0; accepted < per_pass; ++accepted) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // Out of descriptors or memory: the pending connection stays queued; poll would report it
      // again at once, so accepting pauses for a moment.
      LOG_EVERY_N(WARNING, 100) << "LocalHandleServer: accept failed: " << std::strerror(errno);
      return false;
    }
    auto connection = std::make_unique<Connection>(fd, all.next_id++);
    socklen_t length = sizeof(connection->peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &connection->peer, &length) != 0) {
      log_connection_failure(common::errno_status(errno, "getsockopt(SO_PEERCRED) failed"));
      continue;
    }
    if (connection->peer.uid != geteuid()) {
      reply(fd, LocalHandleStatus::kPermissionDenied);
      log_connection_failure(absl::PermissionDeniedError("peer uid mismatch"));
      continue;
    }
    const std::optional<LocalHandleSlots::Id> refused =
        all.slots.wait(connection->id, connection->peer.pid, Clock::now());
    if (refused && *refused != connection->id && !all.waiting.contains(*refused)) {
      // A held connection gave its slot up: as one taken for a waiting connection, read first
      // (its request may have come since the poll, and is then served), else answered 4 when
      // its request had begun and closed unanswered when not.
      auto it = all.find_held(*refused);
      Connection& held = **it;
      if (!advance_(held)) {
        LOG_EVERY_T(WARNING, 10) << "LocalHandleServer: closed a held connection of pid "
                                 << held.peer.pid << " for one of pid " << connection->peer.pid
                                 << ", which had fewer here, with every waiting place taken (at "
                                    "most "
                                 << limits_.waiting << ")";
        if (held.header_bytes > 0) reply(held.fd, LocalHandleStatus::kError);
      }
      all.held.erase(it);
    } else if (refused) {
      std::unique_ptr<Connection> gone;
      if (*refused == connection->id) {
        gone = std::move(connection);
      } else {
        auto it = all.waiting.find(*refused);
        gone = std::move(it->second);
        all.waiting.erase(it);
      }
      LOG_EVERY_T(WARNING, 10) << "LocalHandleServer: refused a connection of pid "
                               << gone->peer.pid << ", which has "
                               << all.slots.waiting(gone->peer.pid)
                               << " more waiting for a slot (at most "
                               << limits_.waiting_per_process << " of a process and "
                               << limits_.waiting << " in all)";
      reply(gone->fd, LocalHandleStatus::kError);
    }
    if (connection) all.waiting.emplace(connection->id, std::move(connection));
    seat_waiting_(all);
  }
  return true;
}

bool LocalHandleServer::advance_(Connection& c) {
  // The next bytes go to the header until it is whole, then to the token.
  for (;;) {
    char* into = nullptr;
    size_t want = 0;
    if (c.header_bytes < kHeaderBytes) {
      into = reinterpret_cast<char*>(c.header) + c.header_bytes;
      want = kHeaderBytes - c.header_bytes;
    } else {
      into = c.token.data() + c.token_bytes;
      want = c.token.size() - c.token_bytes;
    }
    const ssize_t n = read(c.fd, into, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      cut_short(c.fd, c.header_bytes, common::errno_status(errno, "read failed"));
      return true;
    }
    if (n == 0) {  // the peer closed before its request was whole
      cut_short(c.fd, c.header_bytes, absl::UnavailableError("peer closed connection"));
      return true;
    }
    if (c.header_bytes < kHeaderBytes) {
      c.header_bytes += static_cast<size_t>(n);
      if (c.header_bytes < kHeaderBytes) continue;
      uint32_t token_length = 0;
      std::memcpy(&token_length, c.header + 1, sizeof(token_length));
      if (token_length == 0 || token_length > kMaxTokenLength) {
        cut_short(c.fd, c.header_bytes,
                        absl::InvalidArgumentError("invalid lease_token length"));
        return true;
      }
      c.token.assign(token_length, '\0');
      continue;
    }
    c.token_bytes += static_cast<size_t>(n);
    if (c.token_bytes < c.token.size()) continue;
    absl::Status served = serve_request_(c.fd, c.peer, c.header[0], c.token);
    if (!served.ok()) log_connection_failure(served);
    return true;
  }
}

absl::Status LocalHandleServer::serve_request_(int fd, const ucred& peer, uint8_t opcode,
                                               const std::string& token) {
  switch (opcode) {
    case kFetchMemfd: {
      if (!options_.cpu_shared_memory_enabled) {
        reply(fd, LocalHandleStatus::kFailedPrecondition);
        return absl::FailedPreconditionError("cpu shared memory is disabled");
      }
      if (handle_leases_ == nullptr) {
        reply(fd, LocalHandleStatus::kFailedPrecondition);
        return absl::FailedPreconditionError("handle lease registry is unavailable");
      }
      absl::StatusOr<routed_authority::PortableParsedCredential> credential =
          handle_leases_->export_credential(token,
                                            routed_authority::FrontDoorKind::kLocalCpuMemfdExport);
      if (!credential.ok()) {
        reply(fd, credential.status());
        return credential.status();
      }
      LifecycleKernel* kernel = handle_leases_->lifecycle_kernel();
      if (kernel == nullptr) {
        reply(fd, LocalHandleStatus::kFailedPrecondition);
        return absl::FailedPreconditionError("lifecycle kernel is unavailable");
      }
      absl::StatusOr<LifecycleKernel::ValidatedCredential> validated =
          kernel->validate_credential(*credential);
      if (!validated.ok()) {
        reply(fd, validated.status());
        return validated.status();
      }
      auto release_guard = [&] {
        absl::Status released = kernel->release_use_guard(validated->use_guard_id);
        if (!released.ok()) {
          LOG(WARNING) << "LocalHandleServer: failed to release export use guard: " << released;
        }
      };
      absl::StatusOr<HandleLeaseRegistry::CpuMemfdDescriptor> memfd =
          handle_leases_->lookup_cpu_memfd(token);
      if (!memfd.ok()) {
        release_guard();
        reply(fd, memfd.status());
        return memfd.status();
      }
      if (memfd->fd < 0) {
        release_guard();
        reply(fd, LocalHandleStatus::kError);
        return absl::InternalError("memfd is invalid");
      }
      // Any descriptor of the file can be reopened through /proc for writing: only the seal keeps
      // a reader from changing bytes others read, so a replica's memfd goes out once its load
      // sealed it. Only a publisher's own memfd goes out unsealed, for it to fill.
      if (!memfd->writable && !sealed_against_writes(memfd->fd)) {
        release_guard();
        reply(fd, LocalHandleStatus::kFailedPrecondition);
        return absl::FailedPreconditionError(
            "replica memfd is not sealed yet; fetch again once ConfirmReplica answers");
      }
      // The receiving process, as the kernel names it, holds the export from here on, so that
      // the export cannot end under a process that maps it.
      absl::StatusOr<bool> held = handle_leases_->add_receiver(token, peer.pid);
      if (!held.ok()) {
        release_guard();
        reply(fd, held.status());
        return held.status();
      }
      absl::Status sent = send_fd(fd, memfd->fd);
      release_guard();
      if (!sent.ok() && *held) handle_leases_->drop_receiver(token, peer.pid);
      return sent;
    }
    case kRelease: {
      absl::Status result = absl::NotFoundError("token not found");
      if (handle_leases_ != nullptr) result = handle_leases_->release(token);
      if (result.code() == absl::StatusCode::kNotFound && regions_ != nullptr) {
        result = regions_->release_host_shared_attachment(token, peer.pid);
      }
      reply(fd, result);
      return result;
    }
    case kAttachRegion: {
      if (!options_.cpu_shared_memory_enabled) {
        reply(fd, LocalHandleStatus::kFailedPrecondition);
        return absl::FailedPreconditionError("cpu shared memory is disabled");
      }
      if (regions_ == nullptr) {
        reply(fd, LocalHandleStatus::kFailedPrecondition);
        return absl::FailedPreconditionError("region registry is unavailable");
      }
      absl::StatusOr<RegionRegistry::HostSharedAttachment> attachment =
          regions_->attach_host_shared(token, peer.pid);
      if (!attachment.ok()) {
        reply(fd, attachment.status());
        return attachment.status();
      }
      if (attachment->fd < 0) {
        absl::Status released = regions_->release_host_shared_attachment(token, peer.pid);
        if (!released.ok()) {
          LOG(WARNING) << "LocalHandleServer: failed to release region attachment after invalid "
                          "fd: "
                       << released;
        }
        reply(fd, LocalHandleStatus::kError);
        return absl::InternalError("region memfd is invalid");
      }
      absl::Status sent = send_fd(fd, attachment->fd);
      if (!sent.ok()) {
        absl::Status released = regions_->release_host_shared_attachment(token, peer.pid);
        if (!released.ok()) {
          LOG(WARNING) << "LocalHandleServer: failed to release region attachment after send "
                          "failure: "
                       << released;
        }
      }
      return sent;
    }
    default:
      reply(fd, LocalHandleStatus::kError);
      return absl::InvalidArgumentError("unknown opcode");
  }
}

}  // namespace marrowgate::daemon

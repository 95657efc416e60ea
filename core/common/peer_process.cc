#include "core/common/peer_process.h"

// A TCP connection on this host has two sockets: the client's, bound to the client endpoint and
// connected to the server endpoint, and the server's, accepted from a listening socket that
// serves that endpoint. The caller's connection is the one from the client endpoint to an
// endpoint that a listening socket of this process serves (a local port may serve connections
// to several peers, so the whole pair of endpoints names it). Its client end's inode is then
// looked for among the claimed process's descriptors.
//
// The socket diagnostics answer a lookup by both endpoints from the kernel's hash of
// connections, in microseconds; a lookup by one port walks the kernel's whole table (most of a
// millisecond). So the listening sockets found to be this process's are remembered, and a
// connection to one of them is looked up by its endpoints; only a connection to a listener not
// met before is found by its port. Whether a listening socket is this process's is whether its
// inode is among this process's descriptors: looked for once, then remembered with the
// descriptor and checked again by fstat at every use (a descriptor closed or reused names
// another inode). The claimed process's descriptor table is met the same way: the descriptor
// under which it held a client end before is read first, by its link alone. Nothing remembered
// is taken on trust; it only says where to ask first.
//
// A claimed process's descriptor table has no index by inode either, and a process may hold tens
// of thousands of descriptors. A socket the process made lands at the lowest free number of its
// table, so a client that makes a connection per call most often holds the new one under the
// number the last one had (closed first) or next to it, and one that made its connection after
// filling its table holds it at the top, or just below it when it makes several at once. So
// the numbers under which the process held client ends before, each with its neighbours, and
// the numbers just below the top of its table (as many descriptors as it holds) are looked at
// first, by their links alone; only then is the table walked in the order the kernel lists it,
// and that walk is bounded. A link that names the connection's client end is the kernel's word
// whichever way it was found; a "no" is only ever the end of a whole walk.
//
// Naming the holder of a client end without a claimed pid has no kernel index to ask: the
// processes that held client ends lately are looked at first, near their numbers, then their
// tables and every other descriptor table of /proc are walked until one holds the inode, under a
// bound of steps. The holder found is remembered (inode -> pid and descriptor) and checked first
// the next time; a connection whose search found nobody (its client is in another pid namespace,
// say) is remembered by its socket's cookie, which the kernel never gives another socket, so
// that its later calls search no more while a new connection, even from the same port, is
// searched for.
//
// Nothing bounds where a caller puts its socket, so no order of looking bounds what a walk
// costs: a caller that frees a descriptor deep in its table before it connects makes every
// check a walk. What bounds it is that each user (the one a connection's client socket belongs
// to, which the socket diagnostics give at no cost) pays for its checks' walks from an
// allowance of reads that refills with time; a few reads a check, enough for where connections
// land, are free. A walk starts only once the allowance holds all of it, so that a walk begun is
// never wasted and a caller asking again is checked as soon as the allowance has refilled; a
// search refused part-way remembers the tables it walked for the same connection's next one.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/errno_status.h"
#include "core/common/status_macros.h"
#include "core/common/unique_fd.h"

namespace marrowgate::common {
namespace {

// Bounds of what is remembered; a full table starts again empty (the oldest listener goes).
constexpr size_t kMaxListeners = 16;
constexpr size_t kMaxForeignListeners = 256;
constexpr size_t kMaxHeldEnds = 4096;
constexpr size_t kMaxHintedProcesses = 4096;
// The descriptor numbers remembered of one process (its latest client ends), how far from each
// of them a look goes first, and how many of the processes that held client ends lately a search
// looks at so before it walks /proc.
constexpr size_t kMaxHints = 8;
constexpr int kNearDistance = 4;
// How far below the top of a table a look goes first (see near_numbers), and the most a look
// near where client ends land reads.
constexpr int kTopBand = 32;
constexpr size_t kNearReads = kMaxHints * (2 * kNearDistance + 1) + kTopBand + 1 + kNearDistance;
constexpr size_t kMaxRecentHolders = 16;
// The connections whose searches, refused for their user's allowance, are remembered half-done,
// and the most tables one remembers walked.
constexpr size_t kMaxResumedSearches = 256;
constexpr size_t kMaxResumedTables = 4096;
// Bounds of a search for the process holding a client end: the processes listed, and the
// processes and descriptors looked at together (each a readlink or an opendir of a few
// microseconds, so a search ends within about a second, however many descriptors the host has).
constexpr size_t kMaxListedProcesses = 65536;
constexpr size_t kMaxSearchSteps = size_t{1} << 18;
// The bound of a check of one claimed process: the descriptors looked at in its table (each a
// readlink of about 5 microseconds, a third of a second in all at the worst).
constexpr size_t kMaxTableSteps = 65536;
std::atomic<size_t> table_step_bound{kMaxTableSteps};
// What the checks may read for each user, the user a connection's client socket belongs to (so
// that no caller, wherever it puts its socket, makes them cost more): a check's first kFreeReads
// (about what the call itself costs, and all that reading where connections land takes) at no
// charge, the rest from an allowance of kAllowancePerSecond reads a second (about 2% of a core),
// up to kAllowanceBurst at once (a whole walk of the largest table a check walks).
constexpr size_t kFreeReads = 64;
constexpr uint64_t kAllowancePerSecond = 4096;
constexpr uint64_t kAllowanceBurst = kMaxTableSteps;

// What the checks and searches have read, for peer_process_reads.
std::atomic<uint64_t> tables_read{0};
std::atomic<uint64_t> links_read{0};
std::atomic<uint64_t> process_lists_read{0};

bool is_v4(const TcpEndpoint& endpoint) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped.begin(), kMapped.end(), endpoint.address.begin());
}

// 0.0.0.0 or ::.
bool is_wildcard(const TcpEndpoint& endpoint) {
  return std::all_of(endpoint.address.begin() + (is_v4(endpoint) ? 12 : 0),
                     endpoint.address.end(), [](uint8_t byte) { return byte == 0; });
}

// Whether a socket listening on `listening` accepts connections to `server`: its own address,
// or any of its family's for a wildcard one (:: takes IPv4 connections too, as mapped ones).
bool serves(const TcpEndpoint& listening, const TcpEndpoint& server) {
  if (listening.port != server.port) return false;
  if (listening.address == server.address) return true;
  return is_wildcard(listening) && (!is_v4(listening) || is_v4(server));
}

// A check that could not run: ResourceExhausted for a lack of descriptors or memory,
// Unavailable for whatever else the kernel refused it. Never PermissionDenied or NotFound,
// which would read as a "no".
absl::Status cannot_check(int error, absl::string_view what) {
  absl::Status status = errno_status(error, what);
  if (status.code() == absl::StatusCode::kResourceExhausted) return status;
  return absl::UnavailableError(status.message());
}

// A descriptor table (or its links) that could not be read: for a process this one may not
// inspect, FailedPrecondition, as asking again changes nothing until this one runs with the right
// to (as that process's user, or with CAP_SYS_PTRACE); else as cannot_check.
absl::Status cannot_read(int error, absl::string_view what) {
  if (error != EACCES && error != EPERM) return cannot_check(error, what);
  return absl::FailedPreconditionError(absl::StrCat(
      errno_status(error, what).message(),
      " (the kernel shows a process's descriptors to its own user or to CAP_SYS_PTRACE, unless a "
      "security module forbids it)"));
}

// One socket as the diagnostics describe it.
struct DiagSocket {
  TcpEndpoint local;
  TcpEndpoint remote;
  uint8_t state = 0;
  uint64_t inode = 0;  // 0: no process holds it any more
  uint32_t uid = 0;    // the user the socket belongs to (its maker's)
  uint64_t cookie = 0;  // the kernel's number for the socket, never given to another one
};

void put_endpoint(const TcpEndpoint& endpoint, __be16* port, __be32 (&address)[4]) {
  *port = htons(endpoint.port);
  if (is_v4(endpoint)) {
    std::memcpy(&address[0], endpoint.address.data() + 12, 4);
  } else {
    std::memcpy(address, endpoint.address.data(), 16);
  }
}

TcpEndpoint get_endpoint(uint8_t family, __be16 port, const __be32 (&address)[4]) {
  TcpEndpoint out;
  out.port = ntohs(port);
  if (family == AF_INET) {
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, &address[0], 4);
  } else {
    std::memcpy(out.address.data(), address, 16);
  }
  return out;
}

// A netlink socket of the socket diagnostics, for TCP sockets. Move-only.
class SocketDiagnostics {
 public:
  static absl::StatusOr<SocketDiagnostics> open() {
    UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return cannot_check(errno, "socket(AF_NETLINK, NETLINK_SOCK_DIAG) failed");
    // The kernel answers at once; a wait past this is a check that cannot run.
    const timeval bound{.tv_sec = 5, .tv_usec = 0};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)) != 0) {
      return cannot_check(errno, "setsockopt(SO_RCVTIMEO) failed on the sock_diag socket");
    }
    return SocketDiagnostics(std::move(fd));
  }

  // The socket whose local end is `local` and remote end `remote`, when there is one.
  absl::StatusOr<std::optional<DiagSocket>> find(const TcpEndpoint& local,
                                                 const TcpEndpoint& remote) {
    if (is_v4(local) != is_v4(remote)) return std::nullopt;
    inet_diag_req_v2 request = request_(is_v4(local) ? AF_INET : AF_INET6, ~0u);
    put_endpoint(local, &request.id.idiag_sport, request.id.idiag_src);
    put_endpoint(remote, &request.id.idiag_dport, request.id.idiag_dst);
    std::vector<DiagSocket> found;
    MG_RETURN_IF_ERROR(ask_(request, /*dump=*/false, &found));
    // Without such a connection the kernel answers with a socket listening on `local`.
    if (found.empty() || found[0].local != local || found[0].remote != remote) {
      return std::nullopt;
    }
    return found[0];
  }

  // The sockets of `family` bound to local port `port` in one of `states` (one bit per TCP
  // state).
  absl::StatusOr<std::vector<DiagSocket>> list(uint8_t family, uint32_t states, uint16_t port) {
    inet_diag_req_v2 request = request_(family, states);
    request.id.idiag_sport = htons(port);
    std::vector<DiagSocket> found;
    MG_RETURN_IF_ERROR(ask_(request, /*dump=*/true, &found));
    return found;
  }

 private:
  explicit SocketDiagnostics(UniqueFd fd) : fd_(std::move(fd)) {}

  static inet_diag_req_v2 request_(uint8_t family, uint32_t states) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
  }

  // Sends `request` and reads its answers into `out` (one at most unless `dump`); an exact
  // lookup's "no such socket" is no answer.
  absl::Status ask_(const inet_diag_req_v2& request, bool dump, std::vector<DiagSocket>* out) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = ++sequence_;
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(fd_.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return cannot_check(errno, "sock_diag request failed");

    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
      ssize_t received;
      do {
        received = recv(fd_.get(), buffer, sizeof(buffer), MSG_TRUNC);  // the whole length
      } while (received < 0 && errno == EINTR);
      if (received < 0) return cannot_check(errno, "sock_diag answer failed");
      if (received == 0) return absl::UnavailableError("sock_diag answer ended early");
      const size_t length = static_cast<size_t>(received);
      if (length > sizeof(buffer)) {
        return absl::UnavailableError(
            absl::StrCat("sock_diag answer of ", length, " bytes did not fit ", sizeof(buffer)));
      }
      for (size_t at = 0; at + sizeof(nlmsghdr) <= length;) {
        nlmsghdr* header = reinterpret_cast<nlmsghdr*>(buffer + at);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - at) break;
        at += NLMSG_ALIGN(header->nlmsg_len);
        if (header->nlmsg_seq != sequence_) continue;  // what an earlier request left behind
        if (header->nlmsg_type == NLMSG_DONE) return absl::OkStatus();
        if (header->nlmsg_type == NLMSG_ERROR) {
          if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            return absl::UnavailableError("sock_diag answered a truncated error");
          }
          const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
          if (error == 0 || (!dump && error == ENOENT)) return absl::OkStatus();
          return cannot_check(error, "sock_diag refused a lookup");
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        out->push_back(DiagSocket{
            get_endpoint(socket->idiag_family, socket->id.idiag_sport, socket->id.idiag_src),
            get_endpoint(socket->idiag_family, socket->id.idiag_dport, socket->id.idiag_dst),
            socket->idiag_state, socket->idiag_inode, socket->idiag_uid,
            uint64_t{socket->id.idiag_cookie[1]} << 32 | socket->id.idiag_cookie[0]});
        if (!dump) return absl::OkStatus();
      }
    }
  }

  UniqueFd fd_;
  uint32_t sequence_ = 0;
};

// A listening socket of this process: an endpoint it serves (its own, or an address a
// connection to its wildcard one was made to), its inode and this process's descriptor of it.
struct Listener {
  TcpEndpoint endpoint;
  uint64_t inode = 0;
  int fd = -1;
};

// Whether this process still holds `listener` under its descriptor.
bool still_held(const Listener& listener) {
  struct stat st {};
  return fstat(listener.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == listener.inode;
}

// What the checks found before, for every check of this process.
struct Remembered {
  absl::Mutex mu;
  std::vector<Listener> listeners ABSL_GUARDED_BY(mu);  // oldest first
  // Inodes of listening sockets this process does not hold.
  absl::flat_hash_set<uint64_t> foreign ABSL_GUARDED_BY(mu);
  // (pid, client end inode) -> the pid's descriptor of it.
  absl::flat_hash_map<std::pair<pid_t, uint64_t>, int> held ABSL_GUARDED_BY(mu);
  // Client end inode -> the process a search found holding it, and its descriptor of it.
  absl::flat_hash_map<uint64_t, std::pair<pid_t, int>> holders ABSL_GUARDED_BY(mu);
  // pid -> the descriptors under which it was found holding client ends, the latest first.
  absl::flat_hash_map<pid_t, std::vector<int>> hints ABSL_GUARDED_BY(mu);
  // The processes a search found holding client ends, the latest first.
  std::vector<pid_t> recent_holders ABSL_GUARDED_BY(mu);
  // Client end cookie -> what a search for its holder answered that named nobody: OK for no
  // process of this host, else why the search could not say.
  absl::flat_hash_map<uint64_t, absl::Status> misses ABSL_GUARDED_BY(mu);
  // Client end cookie -> the tables its searches walked before their user's allowance ran out
  // (sorted).
  absl::flat_hash_map<uint64_t, std::vector<pid_t>> walked ABSL_GUARDED_BY(mu);
};

Remembered& remembered() {
  static Remembered* const r = new Remembered();
  return *r;
}

void remember_listener(const Listener& listener) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  std::erase_if(r.listeners, [&](const Listener& l) { return l.endpoint == listener.endpoint; });
  if (r.listeners.size() >= kMaxListeners) r.listeners.erase(r.listeners.begin());
  r.listeners.push_back(listener);
}

std::vector<Listener> remembered_listeners() {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  return r.listeners;
}

void forget_listener(const Listener& listener) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  std::erase_if(r.listeners, [&](const Listener& l) {
    return l.endpoint == listener.endpoint && l.inode == listener.inode && l.fd == listener.fd;
  });
}

// The socket inode a descriptor link ("socket:[N]") names; 0 for any other link.
uint64_t socket_inode_of_link(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix ||
      link.back() != ']') {
    return 0;
  }
  const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  uint64_t inode = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  return error == std::errc() && end == digits.data() + digits.size() ? inode : 0;
}

// The number an entry of /proc or of a /proc/<pid>/fd directory names (a pid, a descriptor); -1
// for any other name ("." and "..", and the entries of /proc that are no process).
int number_of_entry(const char* name) {
  int fd = -1;
  const std::string_view text(name);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  return error == std::errc() && end == text.data() + text.size() ? fd : -1;
}

// This process's descriptor of the socket of `inode`, if it holds one.
absl::StatusOr<std::optional<int>> own_descriptor_of(uint64_t inode) {
  for (const Listener& l : remembered_listeners()) {
    if (l.inode == inode && still_held(l)) return l.fd;
  }
  {
    Remembered& r = remembered();
    absl::MutexLock lock(&r.mu);
    if (r.foreign.contains(inode)) return std::nullopt;
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return cannot_check(errno, "cannot read /proc/self/fd");
  // By each descriptor's link, which names a socket without asking the file's file system (an
  // fstat of a file on a stalled FUSE mount would wait for it).
  std::optional<int> found;
  char link[64];
  while (const dirent* entry = readdir(dir)) {
    const int fd = number_of_entry(entry->d_name);
    if (fd < 0 || fd == dirfd(dir)) continue;
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof(link) - 1);
    if (n > 0 && socket_inode_of_link(std::string_view(link, static_cast<size_t>(n))) == inode) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  if (!found.has_value()) {
    Remembered& r = remembered();
    absl::MutexLock lock(&r.mu);
    if (r.foreign.size() >= kMaxForeignListeners) r.foreign.clear();
    r.foreign.insert(inode);
  }
  return found;
}

// Whether a listening socket of this process serves `server`; one found is remembered.
absl::StatusOr<bool> served_here(SocketDiagnostics& diagnostics, const TcpEndpoint& server) {
  for (const uint8_t family : {AF_INET, AF_INET6}) {
    if (family == AF_INET && !is_v4(server)) continue;
    MG_ASSIGN_OR_RETURN(std::vector<DiagSocket> listeners,
                        diagnostics.list(family, 1u << TCP_LISTEN, server.port));
    for (const DiagSocket& listening : listeners) {
      if (listening.inode == 0 || !serves(listening.local, server)) continue;
      MG_ASSIGN_OR_RETURN(std::optional<int> fd, own_descriptor_of(listening.inode));
      if (!fd.has_value()) continue;
      remember_listener({listening.local, listening.inode, *fd});
      if (server != listening.local) remember_listener({server, listening.inode, *fd});
      return true;
    }
  }
  return false;
}

// A client end: the user its socket belongs to and the socket's cookie.
struct ClientEnd {
  uint32_t uid = 0;
  uint64_t cookie = 0;
};
// Client ends by their inode.
using ClientEnds = absl::flat_hash_map<uint64_t, ClientEnd>;

// The client ends of the connections from `client` to the listeners remembered.
absl::StatusOr<ClientEnds> client_ends_to_remembered(SocketDiagnostics& diagnostics,
                                                     const TcpEndpoint& client) {
  ClientEnds out;
  for (const Listener& listener : remembered_listeners()) {
    if (!still_held(listener)) {
      forget_listener(listener);
      continue;
    }
    TcpEndpoint server = listener.endpoint;
    if (is_wildcard(server)) server.address = client.address;  // reached on the client's address
    if (!serves(listener.endpoint, server)) continue;
    MG_ASSIGN_OR_RETURN(std::optional<DiagSocket> end, diagnostics.find(client, server));
    if (end.has_value() && end->state == TCP_ESTABLISHED && end->inode != 0) {
      out.emplace(end->inode, ClientEnd{end->uid, end->cookie});
    }
  }
  return out;
}

// The client ends of the connections from `client` to any listener of this process, found by
// the client's port.
absl::StatusOr<ClientEnds> client_ends_by_port(SocketDiagnostics& diagnostics,
                                               const TcpEndpoint& client) {
  ClientEnds out;
  for (const uint8_t family : {AF_INET, AF_INET6}) {
    MG_ASSIGN_OR_RETURN(std::vector<DiagSocket> bound,
                        diagnostics.list(family, 1u << TCP_ESTABLISHED, client.port));
    for (const DiagSocket& end : bound) {
      if (end.local != client || end.inode == 0) continue;
      MG_ASSIGN_OR_RETURN(bool ours, served_here(diagnostics, end.remote));
      if (ours) out.emplace(end.inode, ClientEnd{end.uid, end.cookie});
    }
  }
  return out;
}

// The client ends of the established connections from `client` to a listening socket of this
// process: those to the listeners remembered, else those found by the client's port.
absl::StatusOr<ClientEnds> client_ends_of(const TcpEndpoint& client) {
  MG_ASSIGN_OR_RETURN(SocketDiagnostics diagnostics, SocketDiagnostics::open());
  MG_ASSIGN_OR_RETURN(ClientEnds ends, client_ends_to_remembered(diagnostics, client));
  if (!ends.empty()) return ends;
  return client_ends_by_port(diagnostics, client);
}

// Whether the descriptor `fd` of `pid` is the socket of `inode`.
bool link_names(pid_t pid, int fd, uint64_t inode) {
  char link[64];
  const std::string path = absl::StrCat("/proc/", pid, "/fd/", fd);
  links_read.fetch_add(1, std::memory_order_relaxed);
  const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
  return n > 0 && socket_inode_of_link(std::string_view(link, static_cast<size_t>(n))) == inode;
}

// The descriptor numbers `pid` was found holding client ends under, the latest first.
std::vector<int> hints_of(pid_t pid) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  auto it = r.hints.find(pid);
  return it == r.hints.end() ? std::vector<int>() : it->second;
}

// Remembers that `pid` holds the client end of `inode` under `fd`.
void remember_held(pid_t pid, uint64_t inode, int fd) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  if (r.held.size() >= kMaxHeldEnds) r.held.clear();
  r.held[{pid, inode}] = fd;
  if (r.hints.size() >= kMaxHintedProcesses && !r.hints.contains(pid)) r.hints.clear();
  std::vector<int>& hints = r.hints[pid];
  std::erase(hints, fd);
  hints.insert(hints.begin(), fd);
  if (hints.size() > kMaxHints) hints.resize(kMaxHints);
}

// What each user's checks may read past the free reads of each check: a level of reads that
// refills at `per_second` up to `burst`, one per user (the user a connection's client socket
// belongs to). A user met for the first time starts full; so does one whose level is full, which
// is forgotten when the table of users fills.
class Allowances {
 public:
  Allowances()
      : settings_{
            .per_second = kAllowancePerSecond, .burst = kAllowanceBurst, .clock = steady_now} {}

  // Takes `reads` from `uid`'s level when it holds them; false, taking nothing, otherwise.
  bool draw(uint32_t uid, uint64_t reads) {
    absl::MutexLock lock(&mu_);
    Level& level = level_(uid);
    if (level.reads < static_cast<double>(reads)) return false;
    level.reads -= static_cast<double>(reads);
    return true;
  }

  // Gives back `reads` drawn and not used.
  void give_back(uint32_t uid, uint64_t reads) {
    absl::MutexLock lock(&mu_);
    Level& level = level_(uid);
    level.reads =
        std::min(level.reads + static_cast<double>(reads), static_cast<double>(settings_.burst));
  }

  // The most a level holds, and so the most one draw can take.
  uint64_t burst() const {
    absl::MutexLock lock(&mu_);
    return settings_.burst;
  }

  // The refusal of a check whose user's level lacked the reads it needs.
  absl::Status spent(uint32_t uid) const {
    CallerCheckAllowance settings;
    {
      absl::MutexLock lock(&mu_);
      settings = settings_;
    }
    absl::Status status = absl::ResourceExhaustedError(absl::StrCat(
        "the caller checks of uid=", uid, " are past their bound of ", settings.per_second,
        " descriptor reads a second (", settings.burst, " at once)"));
    status.SetPayload(kSpentPayload, absl::Cord());
    return status;
  }

  CallerCheckAllowance replace(CallerCheckAllowance settings) {
    absl::MutexLock lock(&mu_);
    levels_.clear();
    return std::exchange(settings_, std::move(settings));
  }

  static constexpr absl::string_view kSpentPayload = "marrowgate/caller-check-allowance-spent";

 private:
  struct Level {
    double reads = 0;
    absl::Time at;
  };

  static absl::Time steady_now() {
    return absl::UnixEpoch() +
           absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch());
  }

  // `uid`'s level, refilled to now.
  Level& level_(uint32_t uid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const absl::Time now = settings_.clock();
    const auto per_second = static_cast<double>(settings_.per_second);
    const auto burst = static_cast<double>(settings_.burst);
    auto it = levels_.find(uid);
    if (it == levels_.end()) {
      if (levels_.size() >= kMaxUsers) {
        absl::erase_if(levels_, [&](const auto& entry) {
          return refilled(entry.second, now, per_second, burst) >= burst;
        });
        if (levels_.size() >= kMaxUsers) levels_.clear();
      }
      it = levels_.emplace(uid, Level{.reads = burst, .at = now}).first;
    }
    Level& level = it->second;
    level.reads = refilled(level, now, per_second, burst);
    level.at = std::max(level.at, now);  // a clock that went back refills nothing
    return level;
  }

  static double refilled(const Level& level, absl::Time now, double per_second, double burst) {
    const double seconds = std::max(0.0, absl::ToDoubleSeconds(now - level.at));
    return std::min(level.reads + seconds * per_second, burst);
  }

  static constexpr size_t kMaxUsers = 4096;

  mutable absl::Mutex mu_;
  CallerCheckAllowance settings_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint32_t, Level> levels_ ABSL_GUARDED_BY(mu_);
};

Allowances& allowances() {
  static Allowances* const a = new Allowances();
  return *a;
}

// The reads one check or search may make: at most `bound`, the first kFreeReads at no charge,
// the rest drawn from the allowance of the user `uid` before the part of the work that needs
// them starts (ensure), or `draw_by` at a time as they are taken; what was drawn and not taken
// goes back when it ends. Not thread-safe: one check's.
class Steps {
 public:
  Steps(uint32_t uid, size_t bound)
      : uid_(uid), bound_(bound), left_(std::min(kFreeReads, bound)) {}
  ~Steps() {
    if (drawn_ > 0) allowances().give_back(uid_, std::min(left_, drawn_));
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // Makes sure that `reads` more (at most what the bound leaves, and what one draw can take) can
  // be taken; false when the allowance lacks them.
  bool ensure(size_t reads) {
    reads = std::min(reads, bound_ - taken_);
    if (left_ >= reads) return true;
    const size_t more = std::min<uint64_t>(reads - left_, allowances().burst());
    if (more == 0 || !allowances().draw(uid_, more)) {
      spent_ = true;
      return false;
    }
    drawn_ += more;
    left_ += more;
    return true;
  }

  // Takes one read; false at the bound, or when no more could be drawn (spent()).
  bool take() {
    if (taken_ >= bound_ || (left_ == 0 && !ensure(draw_by_))) return false;
    --left_;
    ++taken_;
    return true;
  }

  // How many reads to draw at once when the drawn ones run out.
  void draw_by(size_t reads) { draw_by_ = std::max<size_t>(reads, 1); }
  bool spent() const { return spent_; }
  size_t bound() const { return bound_; }
  size_t taken() const { return taken_; }
  uint32_t uid() const { return uid_; }

 private:
  const uint32_t uid_;
  const size_t bound_;
  size_t left_;  // reads that can be taken without a draw
  size_t drawn_ = 0;
  size_t taken_ = 0;
  size_t draw_by_ = 256;
  bool spent_ = false;
};

// The user whose allowance pays for the checks of `ends`: the one their client sockets belong
// to (the lowest, should they differ).
uint32_t payer_of(const ClientEnds& ends) {
  uint32_t uid = std::numeric_limits<uint32_t>::max();
  for (const auto& [inode, end] : ends) uid = std::min(uid, end.uid);
  return uid;
}

// Whether this kernel gives a descriptor table's size (its count of descriptors; kernels before
// 6.2 give 0).
bool kernel_counts_descriptors() {
  static const bool counts = [] {
    struct stat st {};
    return stat("/proc/self/fd", &st) == 0 && st.st_size > 0;
  }();
  return counts;
}

// What a walk of a table of `count` descriptors may read, within `bound`: its descriptors and
// room for those it gains meanwhile; all of the bound where the kernel does not count them.
size_t walk_reads(size_t count, size_t bound) {
  if (!kernel_counts_descriptors()) return bound;
  return std::min(bound, count + count / 8 + 16);
}

// The descriptor numbers a look reads first in a table of `count` descriptors (0: unknown), in
// order: near the numbers under which its process held client ends lately (`hints`, the latest
// first), nearest first, then from the top of the table down. The table's size is the count of
// its descriptors. A new socket took the lowest free number, never above the count then: in a
// table without gaps the top, or below it by the connections made alongside and closed since
// (above it when descriptors below closed since).
std::vector<int> near_numbers(const std::vector<int>& hints, size_t count) {
  std::vector<int> out;
  const auto add = [&](int fd) {
    if (fd >= 0 && std::find(out.begin(), out.end(), fd) == out.end()) out.push_back(fd);
  };
  for (int distance = 0; distance <= kNearDistance; ++distance) {
    for (const int hint : hints) {
      add(hint - distance);
      add(hint + distance);
    }
  }
  if (count > 0 && count <= static_cast<size_t>(std::numeric_limits<int>::max() - kNearDistance)) {
    const int top = static_cast<int>(count) - 1;
    for (int fd = top; fd >= top - kTopBand; --fd) add(fd);
    for (int fd = top + 1; fd <= top + kNearDistance; ++fd) add(fd);
  }
  return out;
}

// One look into the descriptor table of process `pid` for a socket of `ends`: the table opened
// once, then read descriptor by descriptor (each read one of `steps`), near where a client end is
// expected first (look_near, or read one number at a time) and then, if need be, walked whole in
// the order the kernel lists it. The look ends where it finds a client end, where the table
// cannot be opened or listed, at the first link the kernel will not show (it shows all of a
// table's links to this process or none), or where its steps end.
class TableLook {
 public:
  struct Outcome {
    std::optional<std::pair<uint64_t, int>> found;  // the client end's inode and descriptor
    bool gone = false;          // the table is missing because no process has the pid
    int table_error = 0;        // the errno of a table that could not be opened or listed
    int hidden_links = 0;       // the errno of a descriptor whose link the kernel would not show
    bool out_of_steps = false;  // the bound of the steps reached
    bool spent = false;         // the user's allowance lacked the reads
  };

  // `limit`: the most the look reads (past it, out of steps), besides the bound of `steps`.
  TableLook(pid_t pid, const ClientEnds& ends, Steps& steps,
            size_t limit = std::numeric_limits<size_t>::max())
      : ends_(ends), steps_(steps), limit_(limit) {
    const std::string path = absl::StrCat("/proc/", pid, "/fd");
    tables_read.fetch_add(1, std::memory_order_relaxed);
    table_ = UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    table_fd_ = table_.get();
    if (!table_.valid()) {
      out_.table_error = errno;
      // No table for a pid no process has. One hidden from this process (a /proc mounted with
      // hidepid) is a table that cannot be read.
      out_.gone = out_.table_error == ENOENT && kill(pid, 0) != 0 && errno == ESRCH;
      ended_ = true;
      return;
    }
    struct stat st {};
    if (fstat(table_.get(), &st) == 0 && st.st_size > 0) count_ = static_cast<size_t>(st.st_size);
    near_ = near_numbers(hints_of(pid), count_);
  }

  bool ended() const { return ended_; }
  const Outcome& outcome() const { return out_; }
  // The descriptors the table holds, as the kernel counts them (0 too where it does not).
  size_t count() const { return count_; }
  // What look_near reads, in its order.
  const std::vector<int>& near() const { return near_; }

  // Reads descriptor `fd`, unless the look has ended; true when it has (at `fd` or before).
  bool read(int fd) {
    if (ended_) return true;
    if (read_.size() >= limit_ || !steps_.take()) {
      out_.out_of_steps = !steps_.spent();
      out_.spent = steps_.spent();
      return ended_ = true;
    }
    read_.push_back(fd);
    char name[16];
    const auto [end, error] = std::to_chars(name, name + sizeof(name) - 1, fd);
    *end = '\0';
    char link[64];
    links_read.fetch_add(1, std::memory_order_relaxed);
    const ssize_t n = readlinkat(table_fd_, name, link, sizeof(link) - 1);
    if (n < 0 && (errno == EACCES || errno == EPERM)) {
      out_.hidden_links = errno;
      return ended_ = true;
    }
    if (n <= 0) return false;  // no such descriptor (any more)
    const uint64_t inode = socket_inode_of_link(std::string_view(link, static_cast<size_t>(n)));
    if (inode == 0 || !ends_.contains(inode)) return false;
    out_.found.emplace(inode, fd);
    return ended_ = true;
  }

  void look_near() {
    for (const int fd : near_) {
      if (read(fd)) return;
    }
  }

  // Reads every descriptor of the table not read yet, once the allowance holds what that takes.
  void walk() {
    if (ended_) return;
    const size_t reads = walk_reads(count_, steps_.bound());
    if (!steps_.ensure(std::min(reads, limit_ - std::min(limit_, read_.size())))) {
      out_.spent = true;
      ended_ = true;
      return;
    }
    DIR* dir = fdopendir(table_.get());
    if (dir == nullptr) {
      out_.table_error = errno;
      ended_ = true;
      return;
    }
    table_.release();  // the listing's now: read() goes on through table_fd_
    std::vector<int> done = read_;
    std::sort(done.begin(), done.end());
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const int fd = number_of_entry(entry->d_name);
      if (fd >= 0 && !std::binary_search(done.begin(), done.end(), fd) && read(fd)) break;
      errno = 0;
    }
    // A listing the kernel cut short (an error of readdir) is no whole walk.
    if (!ended_ && errno != 0) out_.table_error = errno;
    ended_ = true;
    closedir(dir);
  }

 private:
  const ClientEnds& ends_;
  Steps& steps_;
  const size_t limit_;
  UniqueFd table_;     // until a walk hands it to its listing
  int table_fd_ = -1;  // the table's descriptor, for as long as the look lasts
  size_t count_ = 0;
  std::vector<int> near_;
  std::vector<int> read_;  // the numbers read so far
  Outcome out_;
  bool ended_ = false;
};

// A table that could not be read: for one this process may not inspect, or that /proc hides from
// it, FailedPrecondition, as asking again changes nothing until this one runs with the right to
// see it; else as cannot_check.
absl::Status unreadable_table(const TableLook::Outcome& look, const std::string& path) {
  if (look.table_error != ENOENT) {
    return cannot_read(look.table_error, absl::StrCat("cannot read ", path));
  }
  // ENOENT of a process that lives: its /proc entry is hidden from this process.
  return absl::FailedPreconditionError(absl::StrCat(
      errno_status(ENOENT, absl::StrCat("cannot read ", path)).message(),
      " (the process runs, yet this /proc hides it: a /proc mounted with hidepid shows a process "
      "to its own user or to CAP_SYS_PTRACE only)"));
}

// Whether `pid` holds a socket of one of `ends`; the descriptor it was found under is
// remembered.
absl::StatusOr<bool> holds_any(pid_t pid, const ClientEnds& ends) {
  std::vector<std::pair<uint64_t, int>> known;
  {
    Remembered& r = remembered();
    absl::MutexLock lock(&r.mu);
    for (const auto& [inode, end] : ends) {
      auto it = r.held.find({pid, inode});
      if (it != r.held.end()) known.emplace_back(inode, it->second);
    }
  }
  for (const auto& [inode, fd] : known) {
    if (link_names(pid, fd, inode)) return true;
  }
  const size_t bound = table_step_bound.load(std::memory_order_relaxed);
  Steps steps(payer_of(ends), bound);
  TableLook look(pid, ends, steps);
  look.look_near();
  look.walk();
  const TableLook::Outcome& out = look.outcome();
  if (out.found.has_value()) {
    remember_held(pid, out.found->first, out.found->second);
    return true;
  }
  if (out.gone) return false;  // a pid no process has: a plain "no"
  const std::string path = absl::StrCat("/proc/", pid, "/fd");
  if (out.table_error != 0) return unreadable_table(out, path);
  // A table listed but whose links are hidden (this process in a user namespace below the
  // claimed one's, or without the right to inspect it) could not be checked: taken as a "no", a
  // caller that is who it says was called a forgery.
  if (out.hidden_links != 0) {
    return cannot_read(out.hidden_links, absl::StrCat("cannot read the links of ", path));
  }
  if (out.spent) return allowances().spent(steps.uid());
  // Past the bound the table may still hold it: no "no" either. The caller can be checked once
  // it holds fewer descriptors, or its connection near where one was found before.
  if (out.out_of_steps) {
    return absl::FailedPreconditionError(
        absl::StrCat("looked at ", bound, " descriptors of ", path,
                     " without finding the connection; a caller holding fewer can be checked"));
  }
  return false;
}
// The process a search found holding one of `ends` before, while it holds it still.
std::optional<pid_t> remembered_holder(const ClientEnds& ends) {
  std::vector<std::pair<uint64_t, std::pair<pid_t, int>>> known;
  {
    Remembered& r = remembered();
    absl::MutexLock lock(&r.mu);
    for (const auto& [inode, end] : ends) {
      auto it = r.holders.find(inode);
      if (it != r.holders.end()) known.emplace_back(inode, it->second);
    }
  }
  for (const auto& [inode, holder] : known) {
    if (link_names(holder.first, holder.second, inode)) return holder.first;
  }
  return std::nullopt;
}

// What a search for the holder of `ends` answered before, when it named nobody: the same
// connections (every end's cookie remembered) have the same answer.
std::optional<absl::Status> remembered_miss(const ClientEnds& ends) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  std::optional<absl::Status> out;
  for (const auto& [inode, end] : ends) {
    auto it = r.misses.find(end.cookie);
    if (it == r.misses.end()) return std::nullopt;
    if (!out.has_value() || out->ok()) out = it->second;
  }
  return out;
}

void remember_miss(const ClientEnds& ends, const absl::Status& answer) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  for (const auto& [inode, end] : ends) {
    // A kernel that gives no cookie (0, or diag's "none") names no one socket by it.
    if (end.cookie == 0 || end.cookie == ~uint64_t{0}) continue;
    if (r.misses.size() >= kMaxHeldEnds) r.misses.clear();
    r.misses[end.cookie] = answer;
  }
}

void remember_holder(pid_t pid, uint64_t inode, int fd) {
  remember_held(pid, inode, fd);
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  if (r.holders.size() >= kMaxHeldEnds) r.holders.clear();
  r.holders[inode] = {pid, fd};
  std::erase(r.recent_holders, pid);
  r.recent_holders.insert(r.recent_holders.begin(), pid);
  if (r.recent_holders.size() > kMaxRecentHolders) r.recent_holders.resize(kMaxRecentHolders);
}

// A process of /proc that a search may walk the table of, and the descriptors it holds (0: the
// kernel does not say).
struct Candidate {
  pid_t pid = 0;
  size_t count = 0;
  bool owner = false;  // its entry belongs to a user that one of the ends belongs to
};

// The processes of /proc, with the owner and the size of each one's table (each read for one of
// `steps`).
absl::StatusOr<std::vector<Candidate>> list_processes(const ClientEnds& ends, Steps& steps) {
  process_lists_read.fetch_add(1, std::memory_order_relaxed);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return cannot_check(errno, "cannot read /proc");
  absl::Cleanup close_proc = [proc] { closedir(proc); };
  std::vector<Candidate> out;
  while (const dirent* entry = readdir(proc)) {
    const int pid = number_of_entry(entry->d_name);
    if (pid <= 0) continue;
    if (out.size() >= kMaxListedProcesses) {
      return absl::UnavailableError(
          absl::StrCat("more than ", kMaxListedProcesses, " processes to search in /proc"));
    }
    if (!steps.take()) {
      if (steps.spent()) return allowances().spent(steps.uid());
      return absl::UnavailableError(absl::StrCat(
          "looked at ", kMaxSearchSteps, " processes and descriptors without finding the holder"));
    }
    // The table's owner is its process's, as the entry's is (root for one that is not dumpable).
    struct stat st {};
    const std::string table = absl::StrCat(entry->d_name, "/fd");
    if (fstatat(dirfd(proc), table.c_str(), &st, 0) != 0) continue;  // gone meanwhile
    const Candidate candidate{.pid = pid,
                              .count = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0,
                              .owner = std::any_of(ends.begin(), ends.end(), [&](const auto& end) {
                                return end.second.uid == st.st_uid;
                              })};
    out.push_back(candidate);
  }
  return out;
}

// The tables that the searches for `ends` refused for their user's allowance walked whole
// without finding them (by the cookies of the ends): a search of the same connection asked again
// walks none of them again, so that a caller asking again is found however its calls fall.
std::vector<pid_t> walked_before(const ClientEnds& ends) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  std::vector<pid_t> out;
  for (const auto& [inode, end] : ends) {
    auto it = r.walked.find(end.cookie);
    if (it != r.walked.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Remembers `walked` for the ends' next search (an empty list forgets).
void remember_walked(const ClientEnds& ends, const std::vector<pid_t>& walked) {
  Remembered& r = remembered();
  absl::MutexLock lock(&r.mu);
  for (const auto& [inode, end] : ends) {
    if (walked.empty()) {
      r.walked.erase(end.cookie);
      continue;
    }
    if (end.cookie == 0 || end.cookie == ~uint64_t{0} || walked.size() > kMaxResumedTables) {
      continue;
    }
    if (r.walked.size() >= kMaxResumedSearches && !r.walked.contains(end.cookie)) r.walked.clear();
    r.walked[end.cookie] = walked;
  }
}

// A process holding one of `ends`, searched for near the numbers of the processes that held
// client ends lately, a few numbers of each in turn (so that one found near a number it used
// costs a few reads, however deep the others hold their sockets), then in the whole descriptor
// tables of those processes, the latest first (a process that called lately pays for its own
// table and those of the few that called after it, not for every process of its user), then of
// the processes of the socket's user, the
// smallest table first (a socket is most often held by the process that made it, so another
// user's descriptors do not delay finding it; a process whose entry belongs to root, one that is
// not dumpable, or to another user, one the socket was passed to, comes later), then every other.
// Each table is walked once the allowance of the socket's user holds what it holds (a walk begun
// runs to its end); where it does not, the search is refused and the tables walked are
// remembered for the connection's next search. The one found is remembered.
absl::StatusOr<std::optional<pid_t>> search_holder(const ClientEnds& ends) {
  Steps steps(payer_of(ends), kMaxSearchSteps);
  const auto out_of_steps = [] {
    return absl::UnavailableError(absl::StrCat(
        "looked at ", kMaxSearchSteps, " processes and descriptors without finding the holder"));
  };
  const auto found = [&](pid_t pid, const TableLook& look) {
    remember_holder(pid, look.outcome().found->first, look.outcome().found->second);
    return pid;
  };

  std::vector<pid_t> recent;
  {
    Remembered& r = remembered();
    absl::MutexLock lock(&r.mu);
    recent = r.recent_holders;
  }
  // Each table opened as its turn first comes, so that a caller found at the first number of
  // its own opens no table after its own.
  std::vector<std::unique_ptr<TableLook>> near(recent.size());
  // Past the free reads, the rest of this part is drawn at once: a caller found near a number
  // of its own is not refused, nor one that needs this whole part refused half-way.
  steps.draw_by(recent.size() * (1 + kNearReads));
  for (size_t rank = 0; !steps.spent(); ++rank) {
    bool more = false;
    for (size_t i = 0; i < recent.size(); ++i) {
      if (rank == 0) {
        if (!steps.take()) break;  // the table's own
        near[i] = std::make_unique<TableLook>(recent[i], ends, steps);
      }
      TableLook* look = near[i].get();
      if (look == nullptr || rank >= look->near().size() || look->ended()) continue;
      more = true;
      if (look->read(look->near()[rank]) && look->outcome().found.has_value()) {
        return found(recent[i], *look);
      }
    }
    if (!more) break;
  }
  near.clear();
  if (steps.spent()) return allowances().spent(steps.uid());

  steps.draw_by(256);
  MG_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, list_processes(ends, steps));
  const auto rank_of = [&](const Candidate& c) {
    const auto it = std::find(recent.begin(), recent.end(), c.pid);
    const size_t part = it != recent.end() ? static_cast<size_t>(it - recent.begin())
                                           : recent.size() + (c.owner ? 0 : 1);
    return std::make_pair(part, c.count);
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) { return rank_of(a) < rank_of(b); });
  std::vector<pid_t> walked = walked_before(ends);
  const size_t walked_before_count = walked.size();
  const auto spent = [&] {
    remember_walked(ends, walked);
    return allowances().spent(steps.uid());
  };
  int unreadable = 0;  // the errno of a table, or of a link, that could not be read, if any
  for (const Candidate& c : candidates) {
    if (std::binary_search(walked.begin(), walked.begin() + walked_before_count, c.pid)) continue;
    if (!steps.take()) {  // the table's own
      return steps.spent() ? spent() : out_of_steps();
    }
    // No walk reads more than the allowance holds at once: it could never be whole.
    TableLook look(c.pid, ends, steps, allowances().burst());
    look.walk();
    const TableLook::Outcome& out = look.outcome();
    if (out.found.has_value()) {
      remember_walked(ends, {});
      return found(c.pid, look);
    }
    if (out.spent) return spent();
    if (out.out_of_steps) return out_of_steps();
    walked.push_back(c.pid);
    // ENOENT: the process is going (a table of a pid that has none is no lookup that failed).
    if (out.table_error != 0 && out.table_error != ENOENT) unreadable = out.table_error;
    if (out.hidden_links != 0) unreadable = out.hidden_links;
  }
  remember_walked(ends, {});
  // A table that could not be read may be the holder's: no answer, never a "nobody".
  if (unreadable != 0) {
    return cannot_check(unreadable, "cannot read every descriptor table in /proc");
  }
  return std::nullopt;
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
  MG_ASSIGN_OR_RETURN(ClientEnds ends, client_ends_of(client));
  if (ends.empty()) return false;
  return holds_any(pid, ends);
}

absl::StatusOr<std::optional<pid_t>> tcp_client_holder(const TcpEndpoint& client) {
  MG_ASSIGN_OR_RETURN(ClientEnds ends, client_ends_of(client));
  if (ends.empty()) return std::nullopt;
  if (std::optional<pid_t> known = remembered_holder(ends)) return known;
  if (std::optional<absl::Status> missed = remembered_miss(ends)) {
    if (!missed->ok()) return *missed;
    return std::nullopt;
  }
  absl::StatusOr<std::optional<pid_t>> found = search_holder(ends);
  // A search that ran to its end (its bound included) answers the same for this connection the
  // next time; one short of a descriptor or of memory may not.
  if (found.ok() ? !found->has_value()
                 : found.status().code() != absl::StatusCode::kResourceExhausted) {
    remember_miss(ends, found.status());
  }
  return found;
}

PeerProcessReads peer_process_reads() {
  return PeerProcessReads{.tables = tables_read.load(std::memory_order_relaxed),
                          .links = links_read.load(std::memory_order_relaxed),
                          .process_lists = process_lists_read.load(std::memory_order_relaxed)};
}

bool caller_check_allowance_spent(const absl::Status& status) {
  return status.code() == absl::StatusCode::kResourceExhausted &&
         status.GetPayload(Allowances::kSpentPayload).has_value();
}

CallerCheckAllowance set_caller_check_allowance_for_testing(CallerCheckAllowance allowance) {
  return allowances().replace(std::move(allowance));
}

size_t set_table_step_bound_for_testing(size_t descriptors) {
  return table_step_bound.exchange(descriptors == 0 ? kMaxTableSteps : descriptors,
                                   std::memory_order_relaxed);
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

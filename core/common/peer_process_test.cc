// Real connections between this process and forked children: loopback TCP (IPv4, and IPv6 where
// the host has it) and Unix sockets. A child blocks on a pipe until the test is done with it.
#include "core/common/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/filled_descriptor_table.h"
#include "core/common/testing/forked_child.h"
#include "core/common/testing/unprivileged_files.h"
#include "core/common/unique_fd.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

// A forked child (testing::ForkedChild) whose start the test requires.
class Child : public testing::ForkedChild {
 public:
  explicit Child(const std::function<void()>& in_child = [] {}) : ForkedChild(in_child) {
    EXPECT_TRUE(ready());
  }
};

// A listening loopback socket of `family` on a port the kernel picks; invalid when the host has
// no such loopback.
UniqueFd listen_loopback(int family, sockaddr_storage* bound) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd.get(), 8) != 0) {
    return UniqueFd();
  }
  length = sizeof(*bound);
  EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(bound), &length), 0);
  return fd;
}

UniqueFd connect_to(const sockaddr_storage& server) {
  UniqueFd fd(socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const socklen_t length = server.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), length), 0);
  return fd;
}

// The endpoint a connected socket is bound to, as the server's peer address names it.
TcpEndpoint local_endpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  std::string host;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
    host = text;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
    host = std::string("[") + text + "]";
  }
  const std::optional<TcpEndpoint> endpoint = parse_tcp_endpoint(host + ":" + std::to_string(port));
  EXPECT_TRUE(endpoint.has_value());
  return endpoint.value_or(TcpEndpoint{});
}

// A loopback connection of this process: its listener, the client end and the accepted end.
struct LoopbackConnection {
  LoopbackConnection() {
    listener = listen_loopback(AF_INET, &server);
    EXPECT_TRUE(listener.valid());
    client = connect_to(server);
    accepted = UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted.valid());
    endpoint = local_endpoint(client.get());
  }
  sockaddr_storage server{};
  UniqueFd listener, client, accepted;
  TcpEndpoint endpoint;
};

// What the reason of a check says of a table that this process may not read.
constexpr char kUninspectable[] =
    " (the kernel shows a process's descriptors to its own user or to CAP_SYS_PTRACE, unless a "
    "security module forbids it)";

bool holds(const TcpEndpoint& client, pid_t pid) {
  absl::StatusOr<bool> held = process_holds_tcp_client(client, pid);
  EXPECT_TRUE(held.ok()) << held.status();
  return held.value_or(false);
}

// The endpoint an IPv4 socket address names.
TcpEndpoint endpoint_of(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return parse_tcp_endpoint(absl::StrCat(text, ":", ntohs(address.sin_port)))
      .value_or(TcpEndpoint{});
}

// Sends `fd` over a new Unix socket pair that nobody reads: while the pair is open the socket is
// in flight, held by no process. Closing the pair closes it.
void send_in_flight(int fd, UniqueFd* sender, UniqueFd* receiver) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  *sender = UniqueFd(pair[0]);
  *receiver = UniqueFd(pair[1]);
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ASSERT_EQ(sendmsg(sender->get(), &message, 0), 1);
}

// Makes the close of socket `fd` reset its connection, so that its port leaves no TIME_WAIT
// behind and a new connection may take the same endpoints at once.
void reset_on_close(int fd) {
  const linger reset{.l_onoff = 1, .l_linger = 0};
  EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
}

// A port of 127.0.0.1 free now and outside the range the kernel picks ports from for
// connections, so that no other connection takes it between a test's freeing and taking it
// again; 0 (any port) where the range leaves no room below it.
uint16_t unpicked_port() {
  int low = 32768;
  int high = 60999;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(range);
  }
  constexpr int kFirst = 10000;
  if (low <= kFirst) return 0;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto port = static_cast<uint16_t>(kFirst + random() % (low - kFirst));
    UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return port;
    }
  }
  return 0;
}

// A connection to `server` from the client endpoint `from` (its port taken again, or any for
// port 0); invalid when the port cannot be had within the wait.
UniqueFd connect_from(const TcpEndpoint& from, const sockaddr_in& server) {
  UniqueFd out;
  testing::eventually([&] {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in bound = server;
    std::memcpy(&bound.sin_addr, from.address.data() + 12, 4);
    bound.sin_port = htons(from.port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0 ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
      return false;
    }
    out = std::move(fd);
    return true;
  });
  return out;
}

// What a call read of descriptor tables (PeerProcessReads): the counts after it less those
// before.
template <typename Call>
PeerProcessReads reads_of(Call call) {
  const PeerProcessReads before = peer_process_reads();
  call();
  const PeerProcessReads after = peer_process_reads();
  return PeerProcessReads{.tables = after.tables - before.tables,
                          .links = after.links - before.links,
                          .process_lists = after.process_lists - before.process_lists};
}

// A forked child whose descriptor table is full from 0 up to `held` descriptors (every free
// number below taken), as a client's with many files open, and which makes loopback connections
// to `server` on command: each a fresh socket, at the lowest free number as any socket lands.
// ok() says whether it got so far (false too where the descriptor limit leaves no room). Each
// command answers a descriptor number of the child's, -1 when it failed.
class CrowdedChild {
 public:
  CrowdedChild(const sockaddr_in& server, int held) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(pair[0]);
      serve_(pair[1], server, held);
      _exit(0);
    }
    close(pair[1]);
    control_ = UniqueFd(pair[0]);
    if (pid_ > 0) ok_ = command_(kFill, 0, 0) == held - 1;
  }
  ~CrowdedChild() {
    control_.reset();  // the child ends when its control socket does
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  CrowdedChild(const CrowdedChild&) = delete;
  CrowdedChild& operator=(const CrowdedChild&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // A new connection to the server from port `port` of 127.0.0.1 (0: any), under the descriptor
  // answered.
  int connect(uint16_t port) { return command_(kConnect, port, 0); }
  // Moves descriptor `fd` to number `to` (closing what was there); answers `to`.
  int move(int fd, int to) { return command_(kMove, fd, to); }
  // Closes `fd`, resetting its connection (reset_on_close); answers `fd`.
  int reset(int fd) { return command_(kReset, fd, 0); }
  // Runs as user and group `id` from here on (its sockets are that user's); answers 0.
  int become(int id) { return command_(kBecome, id, 0); }

 private:
  enum Op : int { kFill, kConnect, kMove, kReset, kBecome };
  struct Command {
    int op, a, b;
  };

  int command_(int op, int a, int b) {
    const Command command{op, a, b};
    int answer = -1;
    if (send(control_.get(), &command, sizeof(command), MSG_NOSIGNAL) != sizeof(command) ||
        recv(control_.get(), &answer, sizeof(answer), 0) != sizeof(answer)) {
      return -1;
    }
    return answer;
  }

  // In the child: system calls only (the test's threads are not in it).
  static void serve_(int control, const sockaddr_in& server, int held) {
    Command command{};
    while (recv(control, &command, sizeof(command), 0) == sizeof(command)) {
      int answer = -1;
      switch (command.op) {
        case kFill: {
          const rlimit room{static_cast<rlim_t>(held) + 64, static_cast<rlim_t>(held) + 64};
          rlimit limit{};
          if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < room.rlim_cur) break;
          if (limit.rlim_cur < room.rlim_cur) {
            limit.rlim_cur = room.rlim_cur;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) break;
          }
          const int null = open("/dev/null", O_RDONLY);
          int fd = null;
          while (fd >= 0 && fd < held - 1) fd = dup(null);
          answer = fd;
          break;
        }
        case kConnect: {
          answer = socket(AF_INET, SOCK_STREAM, 0);
          const int on = 1;
          sockaddr_in from = server;
          from.sin_port = htons(static_cast<uint16_t>(command.a));
          if (answer >= 0 &&
              (setsockopt(answer, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
               bind(answer, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
               ::connect(answer, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) !=
                   0)) {
            answer = -1;
          }
          break;
        }
        case kMove:
          if (dup2(command.a, command.b) == command.b && close(command.a) == 0) answer = command.b;
          break;
        case kReset: {
          const linger reset{.l_onoff = 1, .l_linger = 0};
          setsockopt(command.a, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          if (close(command.a) == 0) answer = command.a;
          break;
        }
        case kBecome:
          if (setresgid(command.a, command.a, command.a) == 0 &&
              setresuid(command.a, command.a, command.a) == 0) {
            answer = 0;
          }
          break;
      }
      if (send(control, &answer, sizeof(answer), MSG_NOSIGNAL) != sizeof(answer)) return;
    }
  }

  pid_t pid_ = -1;
  UniqueFd control_;
  bool ok_ = false;
};

TEST(PeerProcessTest, ALoopbackTcpClientIsTheProcessHoldingItsSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    sockaddr_storage server{};
    UniqueFd listener = listen_loopback(family, &server);
    if (!listener.valid()) continue;  // no IPv6 loopback here
    Child stranger;
    UniqueFd client = connect_to(server);
    UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    const TcpEndpoint endpoint = local_endpoint(client.get());
    EXPECT_TRUE(holds(endpoint, getpid()));
    EXPECT_FALSE(holds(endpoint, stranger.pid()));  // a process holding no end of it
    EXPECT_FALSE(holds(endpoint, 0));
    {
      // A process the socket was handed to (here by fork) holds it too.
      Child heir;
      EXPECT_TRUE(holds(endpoint, heir.pid()));
    }
    // An endpoint no connection of this process has.
    TcpEndpoint elsewhere = endpoint;
    elsewhere.port = endpoint.port == 1 ? 2 : 1;
    EXPECT_FALSE(holds(elsewhere, getpid()));
    // Once the client's socket is gone nobody holds it.
    client.reset();
    EXPECT_FALSE(holds(endpoint, getpid()));
  }
}

// The connection must be one whose other end this process holds: a client of a server in
// another process is nobody's caller here, though this process holds the client's socket.
TEST(PeerProcessTest, AConnectionToAnotherProcessNamesNoCallerHere) {
  sockaddr_storage server{};
  UniqueFd listener = listen_loopback(AF_INET, &server);
  ASSERT_TRUE(listener.valid());
  const int listening = listener.get();
  UniqueFd client = connect_to(server);  // queued until the child accepts it
  Child acceptor([listening] { accept4(listening, nullptr, nullptr, 0); });
  listener.reset();  // the accepted socket is the child's alone
  EXPECT_FALSE(holds(local_endpoint(client.get()), getpid()));
}

// What an earlier check found only says where to look first. A process that gave its copy of a
// client end away (the number it held it under now names another socket) holds it no more,
// while the process it went to does. A listening socket this process closed serves its port no
// more: a connection to another process's listener on that port is nobody's here, even where
// this process's descriptor numbers are reused.
TEST(PeerProcessTest, WhatAnEarlierCheckFoundIsCheckedAgain) {
  sockaddr_storage server{};
  {
    LoopbackConnection connection;
    ASSERT_FALSE(HasFailure());
    server = connection.server;
    Child heir;
    EXPECT_TRUE(holds(connection.endpoint, getpid()));
    UniqueFd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int given_up = connection.client.get();
    ASSERT_EQ(dup3(other.get(), given_up, O_CLOEXEC), given_up);
    EXPECT_FALSE(holds(connection.endpoint, getpid()));
    EXPECT_TRUE(holds(connection.endpoint, heir.pid()));
  }
  Child rival([&server] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bind(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(sockaddr_in));
    listen(fd, 4);
  });
  std::vector<UniqueFd> reusing;  // the numbers this process's closed sockets had
  for (int i = 0; i < 4; ++i) reusing.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd client = connect_to(server);
  EXPECT_FALSE(holds(local_endpoint(client.get()), getpid()));
}

// A check of a process whose table is full does not walk it for each new connection: one made
// at the top of the table or just below it, or where (or beside where) the last one was found,
// is found by a few links, and the same connection again by one, with no table opened. Past the
// bound of a walk the check cannot run and says so; a process that does not hold the connection is
// a "no" only after a whole walk, and one that held a connection whose port another now uses holds
// nothing of it. In order: each case goes on from the one before.
TEST(PeerProcessTest, ACheckOfAFullTableLooksWhereConnectionsLandAndIsBounded) {
  constexpr int kHeld = 3000;
  constexpr int kMoved = 1500;  // a number far from the top and from any found before
  sockaddr_storage storage{};
  UniqueFd listener = listen_loopback(AF_INET, &storage);
  ASSERT_TRUE(listener.valid());
  const sockaddr_in server = reinterpret_cast<const sockaddr_in&>(storage);
  CrowdedChild child(server, kHeld);
  if (!child.ok()) GTEST_SKIP() << "no room for " << kHeld << " descriptors in a child here";
  ASSERT_TRUE(holds(LoopbackConnection().endpoint, getpid()));  // the listener is known here

  int fd = -1;           // the child's latest connection
  TcpEndpoint endpoint;  // its client end
  std::vector<UniqueFd> accepted;
  UniqueFd own;  // this process's connection from a port the child had
  // A new connection of the child's, moved to `to` when not negative.
  const auto connect = [&](int to) {
    fd = child.connect(unpicked_port());
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    accepted.emplace_back(
        accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.back().valid());
    endpoint = endpoint_of(from);
    if (to >= 0) fd = child.move(fd, to);
    ASSERT_GE(fd, 0);
  };
  const pid_t holder = child.pid();
  const std::string table = absl::StrCat("/proc/", holder, "/fd");

  struct Case {
    const char* name;
    std::function<void()> before;
    pid_t pid;
    absl::StatusOr<bool> want;
    uint64_t max_links;
    uint64_t tables;
    size_t bound = 0;  // 0: the default
  };
  const Case cases[] = {
      {"a first connection, at the top of the table", [&] { connect(-1); }, holder, true, 1, 1},
      {"the same connection again", [] {}, holder, true, 1, 0},
      {"a fresh connection where the last was",
       [&] {
         ASSERT_EQ(child.reset(fd), fd);
         connect(-1);
       },
       holder, true, 1, 1},
      {"a fresh connection beside the last, still open", [&] { connect(-1); }, holder, true, 3, 1},
      {"a fresh connection below the top, where one of those made alongside was",
       [&] {
         std::vector<int> alongside;
         for (int i = 0; i < 12; ++i) {
           ASSERT_NO_FATAL_FAILURE(connect(-1));
           alongside.push_back(fd);
         }
         ASSERT_EQ(child.reset(alongside[4]), alongside[4]);
         connect(-1);
         ASSERT_EQ(fd, alongside[4]);
       },
       holder, true, 24, 1},
      {"a connection past the bound", [&] { connect(kMoved); }, holder,
       absl::FailedPreconditionError(
           absl::StrCat("looked at 1000 descriptors of ", table,
                        " without finding the connection; a caller holding fewer can be checked")),
       1000, 1, /*bound=*/1000},
      {"the same connection within the default bound", [] {}, holder, true, kMoved + 100, 1},
      {"a fresh connection beside that one", [&] { connect(kMoved + 1); }, holder, true, 6, 1},
      {"a process that does not hold it", [] {}, getpid(), false, 200, 1},
      {"its port, reset and taken by this process: not the child's",
       [&] {
         const TcpEndpoint from = endpoint;
         ASSERT_EQ(child.reset(fd), fd);
         own = connect_from(from, server);
         ASSERT_TRUE(own.valid());
         accepted.emplace_back(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
       },
       holder, false, kHeld + 200, 1},
      {"but this process's", [] {}, getpid(), true, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.before());
    const size_t saved = set_table_step_bound_for_testing(c.bound);
    absl::StatusOr<bool> held;
    const PeerProcessReads reads =
        reads_of([&] { held = process_holds_tcp_client(endpoint, c.pid); });
    set_table_step_bound_for_testing(saved);
    EXPECT_EQ(held.status(), c.want.status());
    if (held.ok() && c.want.ok()) {
      EXPECT_EQ(*held, *c.want);
    }
    EXPECT_LE(reads.links, c.max_links);
    EXPECT_EQ(reads.tables, c.tables);
  }
}

// Runs `body` in a forked process that is pid 1 of a new pid and mount namespace, made with the
// first of `unshare_flags` that the kernel grants, with a /proc of its own mounted with
// `proc_options`, and answers the status it exits with (what `body` answers): 2 when no
// namespace or mount could be had, 5 when the process failed otherwise.
int in_own_proc(std::initializer_list<int> unshare_flags, const char* proc_options,
                const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (std::none_of(unshare_flags.begin(), unshare_flags.end(),
                     [](int flags) { return unshare(flags) == 0; })) {
      _exit(2);
    }
    const pid_t inside = fork();
    if (inside == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, proc_options) != 0) {
        _exit(2);
      }
      _exit(body());
    }
    int status = 0;
    if (inside < 0 || waitpid(inside, &status, 0) != inside || !WIFEXITED(status)) _exit(5);
    _exit(WEXITSTATUS(status));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 5;
  return WEXITSTATUS(status);
}

// The users' allowances of checks for one test, refilled by a clock the test moves; the defaults
// again after it.
class TestAllowance {
 public:
  TestAllowance(uint64_t per_second, uint64_t burst)
      : saved_(set_caller_check_allowance_for_testing(
            {.per_second = per_second, .burst = burst, .clock = [this] { return now_; }})) {}
  ~TestAllowance() { set_caller_check_allowance_for_testing(std::move(saved_)); }
  TestAllowance(const TestAllowance&) = delete;
  TestAllowance& operator=(const TestAllowance&) = delete;

  void advance(absl::Duration by) { now_ += by; }
  // The refusal of a check of this process's user past the allowance.
  std::string spent_text(uint64_t per_second, uint64_t burst) const {
    return absl::StrCat("the caller checks of uid=", geteuid(), " are past their bound of ",
                        per_second, " descriptor reads a second (", burst, " at once)");
  }

 private:
  absl::Time now_ = absl::UnixEpoch();
  CallerCheckAllowance saved_;
};

// A listening loopback socket of this process and the connections CrowdedChild processes make
// to it (their accepted ends kept open).
class CrowdedServer {
 public:
  CrowdedServer() {
    sockaddr_storage storage{};
    listener_ = listen_loopback(AF_INET, &storage);
    address_ = reinterpret_cast<const sockaddr_in&>(storage);
  }
  bool ok() const { return listener_.valid(); }
  const sockaddr_in& address() const { return address_; }

  // A new connection of `child`, moved to descriptor `to` when not negative: its client end.
  TcpEndpoint connect(CrowdedChild& child, int to) {
    const int fd = child.connect(0);
    EXPECT_GE(fd, 0);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    accepted_.emplace_back(
        accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted_.back().valid());
    if (to >= 0) {
      EXPECT_EQ(child.move(fd, to), to);
    }
    return endpoint_of(from);
  }

 private:
  UniqueFd listener_;
  sockaddr_in address_{};
  std::vector<UniqueFd> accepted_;
};

// Whether `status` is the refusal of a check past its user's allowance, with `text`.
void expect_spent(const absl::Status& status, const std::string& text) {
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(status.message(), text);
  EXPECT_TRUE(caller_check_allowance_spent(status));
}

// What a check reads past a few descriptors is charged to the user its connection's socket
// belongs to, and a walk begins only once that user's allowance holds what it will read: a
// connection deep in a full table is found while the allowance lasts, then another is refused,
// having read no more than the free reads, until the allowance has refilled; a connection met
// before and one where connections land cost nothing of it. Another user's checks draw on their
// own allowance. In order: each case goes on from the one before.
TEST(PeerProcessTest, WhatACheckReadsPastAFewIsChargedToItsUser) {
  constexpr int kHeld = 3000;
  constexpr uint64_t kPerSecond = 1000;
  constexpr uint64_t kBurst = 4000;  // one walk of the child's table, not two
  constexpr uint64_t kFree = 64;     // the reads of each check at no charge
  CrowdedServer server;
  ASSERT_TRUE(server.ok());
  CrowdedChild child(server.address(), kHeld);
  if (!child.ok()) GTEST_SKIP() << "no room for " << kHeld << " descriptors in a child here";
  TestAllowance allowance(kPerSecond, kBurst);
  const std::string spent = allowance.spent_text(kPerSecond, kBurst);

  TcpEndpoint deep, deeper, top, deepest;
  struct Case {
    const char* name;
    std::function<void()> before;
    const TcpEndpoint* endpoint;
    absl::StatusOr<bool> want;
    uint64_t max_links;
  };
  const Case cases[] = {
      {"deep in the table, the allowance full", [&] { deep = server.connect(child, 1000); }, &deep,
       true, 1000 + kFree},
      {"deeper, its walk more than the allowance has left",
       [&] { deeper = server.connect(child, 2000); }, &deeper, absl::ResourceExhaustedError(spent),
       kFree},
      {"the first one again, its descriptor remembered", [] {}, &deep, true, 1},
      {"a fresh one at the top of the table", [&] { top = server.connect(child, -1); }, &top, true,
       kFree},
      {"the deeper one, the allowance refilled", [&] { allowance.advance(absl::Seconds(4)); },
       &deeper, true, 2000 + kFree},
      {"another deep one, past the allowance again", [&] { deepest = server.connect(child, 500); },
       &deepest, absl::ResourceExhaustedError(spent), kFree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.before());
    absl::StatusOr<bool> held;
    const PeerProcessReads reads =
        reads_of([&] { held = process_holds_tcp_client(*c.endpoint, child.pid()); });
    if (c.want.ok()) {
      ASSERT_TRUE(held.ok()) << held.status();
      EXPECT_EQ(*held, *c.want);
    } else {
      expect_spent(held.status(), std::string(c.want.status().message()));
    }
    EXPECT_LE(reads.links, c.max_links);
  }

  if (geteuid() != 0) GTEST_SKIP() << "another user's connection needs root here";
  CrowdedChild other(server.address(), kHeld);
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other.become(65534), 0);
  const TcpEndpoint others = server.connect(other, 1000);
  const absl::StatusOr<bool> held = process_holds_tcp_client(others, other.pid());
  ASSERT_TRUE(held.ok()) << held.status();
  EXPECT_TRUE(*held);
}

// A holder search walks first the whole tables of the processes found holding client ends
// lately, the latest first: a caller found before pays for its own table when its next
// connection lies deep in it, not for those of its user's processes listed before it.
TEST(PeerProcessTest, AHolderSearchWalksTheTableOfALateCallerFirst) {
  constexpr int kHeld = 3000;
  TestAllowance allowance(1 << 20, 1 << 20);
  CrowdedServer server;
  ASSERT_TRUE(server.ok());
  CrowdedChild before(server.address(), kHeld);  // listed before the caller (a lower pid)
  CrowdedChild caller(server.address(), kHeld);
  if (!before.ok() || !caller.ok()) {
    GTEST_SKIP() << "no room for " << kHeld << " descriptors in a child here";
  }
  const TcpEndpoint first = server.connect(caller, -1);
  const absl::StatusOr<std::optional<pid_t>> found = tcp_client_holder(first);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->value_or(0), caller.pid());

  const TcpEndpoint deep = server.connect(caller, 1500);
  absl::StatusOr<std::optional<pid_t>> named;
  const PeerProcessReads reads = reads_of([&] { named = tcp_client_holder(deep); });
  ASSERT_TRUE(named.ok()) << named.status();
  EXPECT_EQ(named->value_or(0), caller.pid());
  EXPECT_LT(reads.links, uint64_t{kHeld});  // the caller's table to 1500, and where ends land
}

// A search refused for its user's allowance goes on from the tables it walked when the same
// connection asks again: a caller whose table comes after more than one allowance's worth of
// others is found within a few refusals, each naming the bound.
TEST(PeerProcessTest, AHolderSearchRefusedPartWayGoesOnWhereItStopped) {
  constexpr int kHeld = 3000;
  CrowdedServer server;
  ASSERT_TRUE(server.ok());
  CrowdedChild late(server.address(), kHeld);  // a caller before: its table is walked first
  CrowdedChild caller(server.address(), kHeld);
  if (!late.ok() || !caller.ok()) {
    GTEST_SKIP() << "no room for " << kHeld << " descriptors in a child here";
  }
  {
    TestAllowance generous(1 << 20, 1 << 20);
    const absl::StatusOr<std::optional<pid_t>> found = tcp_client_holder(server.connect(late, -1));
    ASSERT_TRUE(found.ok()) << found.status();
    ASSERT_EQ(found->value_or(0), late.pid());
  }
  // Room for listing /proc (two reads a process) and one walk of a child's table, not two.
  uint64_t processes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    processes += std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]));
  }
  const uint64_t burst = 2 * processes + 4500;
  TestAllowance allowance(1, burst);
  const TcpEndpoint deep = server.connect(caller, 1500);
  int refused = 0;
  std::optional<pid_t> named;
  for (int call = 0; call < 100 && !named.has_value(); ++call) {
    allowance.advance(absl::Hours(2));  // full again
    const absl::StatusOr<std::optional<pid_t>> found = tcp_client_holder(deep);
    if (found.ok()) {
      named = found->value_or(0);
      break;
    }
    expect_spent(found.status(), allowance.spent_text(1, burst));
    ++refused;
  }
  EXPECT_EQ(named.value_or(0), caller.pid());
  EXPECT_GE(refused, 1);
}

// Under a /proc mounted with hidepid, a claimed process whose entry this one cannot see is a
// check that cannot run and that asking again will not help (FailedPrecondition, as for a table
// this one may not read), never one to retry: here a process that is not dumpable, which
// hidepid=4 hides from one without CAP_SYS_PTRACE over it (this test's, in a user namespace of
// its own).
TEST(PeerProcessTest, ATableThatProcHidesCannotBeChecked) {
  const int status = in_own_proc({CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS}, "hidepid=4", [] {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(server);
    int hold[2];
    if (bind(listener, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length) != 0 ||
        pipe2(hold, O_CLOEXEC) != 0) {
      return 5;
    }
    const pid_t hidden = fork();
    if (hidden == 0) {
      close(hold[1]);
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      if (prctl(PR_SET_DUMPABLE, 0) != 0 ||
          connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        _exit(1);
      }
      char byte;
      (void)!read(hold[0], &byte, 1);  // returns once the check is done
      _exit(0);
    }
    close(hold[0]);
    sockaddr_in from{};
    length = sizeof(from);
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    const absl::StatusOr<bool> held = process_holds_tcp_client(endpoint_of(from), hidden);
    close(hold[1]);
    waitpid(hidden, nullptr, 0);
    if (accepted < 0) return 5;
    if (held.ok()) return 3;
    const bool said =
        held.status().code() == absl::StatusCode::kFailedPrecondition &&
        held.status().message() ==
            absl::StrCat("cannot read /proc/", hidden,
                         "/fd: No such file or directory (the process runs, yet this /proc "
                         "hides it: a /proc mounted with hidepid shows a process to its own "
                         "user or to CAP_SYS_PTRACE only)");
    return said ? 0 : 4;
  });
  if (status == 2) {
    GTEST_SKIP() << "no user namespace here with a /proc of its own mounted with hidepid=4";
  }
  EXPECT_EQ(status, 0) << "3: answered, 4: another error or text, 5: set-up failed";
}

// A connection whose holder no search found (in flight on a Unix socket, as a connection held in
// another pid namespace is to this one's /proc) is searched for once: its later lookups answer
// the same with no table read. Once it is closed, a new connection from its very port is
// another: searched for, and its holder named.
TEST(PeerProcessTest, AConnectionNobodyHereHoldsIsSearchedForOnce) {
  sockaddr_storage storage{};
  UniqueFd listener = listen_loopback(AF_INET, &storage);
  ASSERT_TRUE(listener.valid());
  const sockaddr_in server = reinterpret_cast<const sockaddr_in&>(storage);
  sockaddr_in from = server;
  from.sin_port = htons(unpicked_port());
  UniqueFd client = connect_from(endpoint_of(from), server);
  ASSERT_TRUE(client.valid());
  UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  const TcpEndpoint endpoint = local_endpoint(client.get());
  reset_on_close(client.get());
  UniqueFd sender, receiver;
  send_in_flight(client.get(), &sender, &receiver);
  ASSERT_FALSE(HasFailure());
  client.reset();

  // Nobody; or, where a table is hidden from this process (another user's, or pid 1 of a user
  // namespace above this one), no answer, remembered alike.
  absl::StatusOr<std::optional<pid_t>> first;
  struct Case {
    const char* name;
    std::function<void()> before;
    bool searched;
    std::optional<pid_t> named;
  };
  const Case cases[] = {
      {"in flight", [] {}, true, std::nullopt},
      {"in flight, again", [] {}, false, std::nullopt},
      {"and again", [] {}, false, std::nullopt},
      {"a new connection from its port, held here",
       [&] {
         sender.reset();
         receiver.reset();  // the socket in flight goes, its connection reset
         client = connect_from(endpoint, server);
         ASSERT_TRUE(client.valid());
         accepted = UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
         ASSERT_EQ(local_endpoint(client.get()), endpoint);
       },
       true, getpid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.before());
    absl::StatusOr<std::optional<pid_t>> named;
    const PeerProcessReads reads = reads_of([&] { named = tcp_client_holder(endpoint); });
    if (c.named.has_value()) {
      ASSERT_TRUE(named.ok()) << named.status();
      EXPECT_EQ(named->value_or(0), *c.named);
    } else if (c.searched) {
      first = named;
      if (!named.ok()) {
        EXPECT_EQ(named.status(),
                  absl::UnavailableError("cannot read every descriptor table in /proc: "
                                         "Permission denied"));
      } else {
        EXPECT_FALSE(named->has_value());
      }
    } else {
      EXPECT_EQ(named.status(), first.status());
      if (named.ok() && first.ok()) {
        EXPECT_EQ(*named, *first);
      }
    }
    if (c.searched) {
      EXPECT_GT(reads.tables, 0u);
    } else {
      EXPECT_EQ(reads.tables, 0u);
      EXPECT_EQ(reads.process_lists, 0u);
    }
  }
}

// A caller in another pid namespace, as a daemon in a container of its own meets one: its
// connection's holder is no process of this /proc, and the search that found nobody is not run
// again for the same connection.
TEST(PeerProcessTest, ACallerInAnotherPidNamespaceIsSearchedForOnce) {
  const LoopbackConnection connection;
  ASSERT_FALSE(HasFailure());
  const int client = connection.client.get();
  const int status = in_own_proc(
      {CLONE_NEWPID | CLONE_NEWNS, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS}, nullptr, [&] {
        close(client);  // its copy from the fork: the test's process alone holds the client end
        for (int call = 0; call < 2; ++call) {
          absl::StatusOr<std::optional<pid_t>> named;
          const PeerProcessReads reads =
              reads_of([&] { named = tcp_client_holder(connection.endpoint); });
          if (!named.ok() || named->has_value()) return 3;
          if (call == 1 && (reads.tables != 0 || reads.process_lists != 0)) return 4;
        }
        return 0;
      });
  if (status == 2) GTEST_SKIP() << "no pid namespace with a /proc of its own here";
  EXPECT_EQ(status, 0)
      << "3: not nobody, or no answer; 4: searched again; 5: the namespace's process failed";
}

// A check that cannot run is an error, never a "no": without a descriptor for the socket
// diagnostics ResourceExhausted, with the claimed process's descriptor table out of reach
// FailedPrecondition (asking again will not help), each with the reason.
TEST(PeerProcessTest, ACheckThatCannotRunIsAnErrorNeverANo) {
  const LoopbackConnection connection;
  ASSERT_FALSE(HasFailure());
  const TcpEndpoint& endpoint = connection.endpoint;
  {
    testing::FilledDescriptorTable filled;
    ASSERT_TRUE(filled.full());
    const absl::StatusOr<bool> held = process_holds_tcp_client(endpoint, getpid());
    EXPECT_EQ(held.status().code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(held.status().message(),
              "socket(AF_NETLINK, NETLINK_SOCK_DIAG) failed: Too many open files");
  }
  EXPECT_TRUE(holds(endpoint, getpid()));

  testing::UninspectableProcess stranger;
  if (stranger.pid() == 0) GTEST_SKIP() << "no process here that this one may not inspect";
  const absl::StatusOr<bool> held = process_holds_tcp_client(endpoint, stranger.pid());
  EXPECT_EQ(held.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(held.status().message(), absl::StrCat("cannot read /proc/", stranger.pid(),
                                                  "/fd: Permission denied", kUninspectable));
}

// From a user namespace below the claimed process's, its descriptor table lists but the links
// of its descriptors stay hidden: a check that cannot run, never a "no" (the claimed process
// does hold the client end), and one that asking again will not help.
TEST(PeerProcessTest, ATableWhoseLinksAreHiddenCannotBeChecked) {
  const LoopbackConnection connection;
  ASSERT_FALSE(HasFailure());
  const pid_t holder = getpid();
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWUSER) != 0) _exit(2);
    const absl::StatusOr<bool> held = process_holds_tcp_client(connection.endpoint, holder);
    if (held.ok()) _exit(*held ? 3 : 4);
    const bool said =
        held.status().code() == absl::StatusCode::kFailedPrecondition &&
        held.status().message() == absl::StrCat("cannot read the links of /proc/", holder,
                                                "/fd: Permission denied", kUninspectable);
    _exit(said ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: held, 4: not held, 5: another error or text";
}

// The holder of a client end is found with no pid claimed: a child holding a connection of its
// own, this process holding one, and the process a client end went to once the one named before
// gave its copy away. Nobody is named for an endpoint without a connection, for a connection to
// another process's listener, or for a client end that no process holds (in flight on a Unix
// socket, its sender's copy closed).
TEST(PeerProcessTest, TheHolderOfAClientEndIsNamedWithNoPidClaimed) {
  sockaddr_storage server{};
  UniqueFd listener = listen_loopback(AF_INET, &server);
  ASSERT_TRUE(listener.valid());
  const testing::LoopbackClientChild caller(listener.get());
  ASSERT_FALSE(caller.peer().empty());
  const std::optional<TcpEndpoint> child_end = parse_tcp_endpoint(caller.peer().substr(5));
  ASSERT_TRUE(child_end.has_value());
  for (int call = 0; call < 2; ++call) {  // the second finds the holder remembered
    SCOPED_TRACE(call);
    const absl::StatusOr<std::optional<pid_t>> named = tcp_client_holder(*child_end);
    ASSERT_TRUE(named.ok()) << named.status();
    EXPECT_EQ(named->value_or(0), caller.pid());
  }

  {
    LoopbackConnection own;
    ASSERT_FALSE(HasFailure());
    const absl::StatusOr<std::optional<pid_t>> named = tcp_client_holder(own.endpoint);
    ASSERT_TRUE(named.ok()) << named.status();
    EXPECT_EQ(named->value_or(0), getpid());
    Child heir;  // holds a copy of the client end from here on
    UniqueFd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(dup3(other.get(), own.client.get(), O_CLOEXEC), own.client.get());
    const absl::StatusOr<std::optional<pid_t>> moved = tcp_client_holder(own.endpoint);
    ASSERT_TRUE(moved.ok()) << moved.status();
    EXPECT_EQ(moved->value_or(0), heir.pid());
  }

  const auto expect_nobody = [](const TcpEndpoint& endpoint) {
    const absl::StatusOr<std::optional<pid_t>> named = tcp_client_holder(endpoint);
    // A table whose links stay hidden (another user's process without root, pid 1 of a user
    // namespace above this one) might have held it: then no answer, and never a name.
    if (!named.ok()) {
      EXPECT_EQ(named.status().code(), absl::StatusCode::kUnavailable);
      EXPECT_EQ(named.status().message(),
                "cannot read every descriptor table in /proc: Permission denied");
      return;
    }
    EXPECT_EQ(named->value_or(0), 0);
  };
  {
    SCOPED_TRACE("no connection");
    TcpEndpoint elsewhere = *child_end;
    elsewhere.port = child_end->port == 1 ? 2 : 1;
    expect_nobody(elsewhere);
  }
  {
    SCOPED_TRACE("another process's listener");
    sockaddr_storage foreign{};
    UniqueFd foreign_listener = listen_loopback(AF_INET, &foreign);
    ASSERT_TRUE(foreign_listener.valid());
    const int listening = foreign_listener.get();
    UniqueFd client = connect_to(foreign);
    Child acceptor([listening] { accept4(listening, nullptr, nullptr, 0); });
    foreign_listener.reset();
    expect_nobody(local_endpoint(client.get()));
  }
  {
    SCOPED_TRACE("in flight");
    LoopbackConnection connection;
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(tcp_client_holder(connection.endpoint).ok());  // named, and so remembered, first
    UniqueFd sender, receiver;
    send_in_flight(connection.client.get(), &sender, &receiver);
    ASSERT_FALSE(HasFailure());
    connection.client.reset();
    expect_nobody(connection.endpoint);
  }
}

TEST(PeerProcessTest, AUnixPeerIsTheProcessItsCredentialsName) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  Child stranger;
  EXPECT_EQ(unix_peer_is(a.get(), getpid()).value_or(false), true);
  EXPECT_EQ(unix_peer_is(a.get(), stranger.pid()).value_or(true), false);
  EXPECT_EQ(unix_peer_is(a.get(), 0).value_or(true), false);

  // A connection a child made: its credentials name the child.
  char dir[] = "/tmp/mg-peer-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(dir) + "/s";
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  Child caller([&address] {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  });
  UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(unix_peer_is(accepted.get(), caller.pid()).value_or(false), true);
  EXPECT_EQ(unix_peer_is(accepted.get(), getpid()).value_or(true), false);
  EXPECT_FALSE(unix_peer_is(-1, getpid()).ok());
  unlink(path.c_str());
  rmdir(dir);
}

TEST(PeerProcessTest, ParsesTheEndpointsAPeerNames) {
  const std::optional<TcpEndpoint> v4 = parse_tcp_endpoint("127.0.0.1:5000");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->port, 5000);
  // An IPv4 address and its IPv6 mapped form are one endpoint.
  EXPECT_EQ(parse_tcp_endpoint("[::ffff:127.0.0.1]:5000"), v4);
  const std::optional<TcpEndpoint> v6 = parse_tcp_endpoint("[::1]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->address[15], 1);
  EXPECT_NE(v6, parse_tcp_endpoint("127.0.0.1:80"));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "host:1", "[::1]", "::1:80",
                          "[::1:80", "127.0.0.1:8x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_tcp_endpoint(bad).has_value());
  }
}

}  // namespace
}  // namespace marrowgate::common

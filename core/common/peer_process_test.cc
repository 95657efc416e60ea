// Real connections between this process and forked children: loopback TCP (IPv4, and IPv6 where
// the host has it) and Unix sockets. A child blocks on a pipe until the test is done with it.
#include "core/common/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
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

bool holds(const TcpEndpoint& client, pid_t pid) {
  absl::StatusOr<bool> held = process_holds_tcp_client(client, pid);
  EXPECT_TRUE(held.ok()) << held.status();
  return held.value_or(false);
}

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

// A check that cannot run is an error, never a "no": without a descriptor for the socket
// diagnostics ResourceExhausted, with the claimed process's descriptor table out of reach
// Unavailable, each with the reason.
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
  EXPECT_EQ(held.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(held.status().message(),
            absl::StrCat("cannot read /proc/", stranger.pid(), "/fd: Permission denied"));
}

// From a user namespace below the claimed process's, its descriptor table lists but the links
// of its descriptors stay hidden: a check that cannot run, never a "no" (the claimed process
// does hold the client end).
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
        held.status().code() == absl::StatusCode::kUnavailable &&
        absl::StartsWith(held.status().message(), absl::StrCat("cannot read the links of /proc/",
                                                               holder, "/fd: Permission denied"));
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
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd sender(pair[0]), receiver(pair[1]);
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
    const int sent = connection.client.get();
    std::memcpy(CMSG_DATA(header), &sent, sizeof(int));
    ASSERT_EQ(sendmsg(sender.get(), &message, 0), 1);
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

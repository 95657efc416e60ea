#include "daemon/service/rpc/peer_locality.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/peer_process.h"
#include "core/common/process_owner.h"
#include "core/common/testing/filled_descriptor_table.h"
#include "core/common/testing/forked_child.h"
#include "core/common/testing/unprivileged_files.h"
#include "core/common/unique_fd.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::materialization_target_storage {
namespace {

TEST(IsLocalPeerTest, OnlyPositivelyLocalTransportsAreLocal) {
  struct Case {
    const char* peer;
    bool local;
  };
  const Case cases[] = {
      // A peer the transport cannot name is never local.
      {"", false},
      {"unknown", false},
      {"unknow", false},
      {"unix:/run/marrowgate.sock", true},
      {"unix:", true},
      {"unix", false},
      {"unix-abstract:x", false},
      {"inproc:", true},
      {"inproc:channel-1", true},
      {"ipv4:127.0.0.1:5000", true},
      {"ipv4:127.8.9.1:1", true},
      {"ipv4:127.", true},
      {"ipv4:127:5000", false},
      {"ipv4:", false},
      {"ipv4:10.0.0.1:5000", false},
      {"ipv4:1270.0.0.1:5000", false},
      {"ipv6:[::1]:5000", true},
      {"ipv6:::1:5000", true},
      {"ipv6:[::1]", false},
      {"ipv6:::1", false},
      {"ipv6:[fe80::1]:5000", false},
      // As gRPC writes them: the brackets percent-encoded, in either letter case.
      {"ipv6:%5B::1%5D:40128", true},
      {"ipv6:%5b::1%5d:40128", true},
      {"ipv6:%5B::1%5D", false},
      {"ipv6:%5Bfe80::1%5D:5000", false},
      {"ipv6:%5B::1%5:5000", false},
      {"dns:localhost:5000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(is_local_peer(c.peer), c.local);
  }
}

TEST(PeerAddressEqualsTest, ComparesTheAddressPartOnly) {
  struct Case {
    const char* peer;
    const char* address;
    bool equal;
  };
  const Case cases[] = {
      {"ipv4:127.0.0.1:5000", "127.0.0.1:5000", true},
      {"ipv4:127.0.0.1:5000", "127.0.0.1:5001", false},
      {"ipv4:127.0.0.1:5000", "localhost:5000", false},
      {"ipv6:[::1]:5000", "[::1]:5000", true},
      {"ipv6:::1:5000", "::1:5000", false},  // no brackets: no address part
      {"ipv6:%5B::1%5D:5000", "[::1]:5000", true},
      {"ipv6:%5B::1%5D:5000", "%5B::1%5D:5000", false},
      {"unix:/s", "/s", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(peer_address_equals(c.peer, c.address), c.equal);
  }
}

TEST(ClassifyLoopbackAddressTest, ReadsDaemonAddressesUnlessASettingDecides) {
  using Class = LoopbackAddressClass;
  struct Case {
    const char* address;
    std::optional<bool> setting;
    Class want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", std::nullopt, Class::kLoopback},
      {"127.", std::nullopt, Class::kLoopback},
      {"127", std::nullopt, Class::kNotLoopback},
      {"localhost:7000", std::nullopt, Class::kLoopback},
      {"localhost:", std::nullopt, Class::kLoopback},
      {"localhost", std::nullopt, Class::kNotLoopback},
      {"localhostile:1", std::nullopt, Class::kNotLoopback},
      {"[::1]:0", std::nullopt, Class::kLoopback},
      {"[::1]", std::nullopt, Class::kNotLoopback},
      {"::1:5000", std::nullopt, Class::kNotLoopback},
      {"10.0.0.7:5000", std::nullopt, Class::kNotLoopback},
      {"", std::nullopt, Class::kNotLoopback},
      // The caller's setting decides, whatever its value and the address.
      {"127.0.0.1:5000", false, Class::kSettingPresent},
      {"10.0.0.7:5000", true, Class::kSettingPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(classify_loopback_address(c.address, c.setting), c.want);
  }
}

TEST(RequireLocalPeerTest, NamesTheMethodInTheRefusal) {
  EXPECT_TRUE(require_local_peer("unix:/s", "BatchGetIntoRegion").ok());
  const absl::Status refused = require_local_peer("ipv4:10.1.1.1:9", "BatchGetIntoRegion");
  EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.message(), "BatchGetIntoRegion is local-only (loopback/UDS)");
}

// A loopback connection of this process, and the gRPC peer its server end names.
struct LoopbackConnection {
  LoopbackConnection() {
    listener = common::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    EXPECT_EQ(listen(listener.get(), 1), 0);
    socklen_t length = sizeof(server);
    EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server), &length), 0);
    client = common::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    accepted = common::UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted.valid());
    sockaddr_in bound{};
    length = sizeof(bound);
    EXPECT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    port = ntohs(bound.sin_port);
    peer = absl::StrCat("ipv4:127.0.0.1:", port);
  }
  common::UniqueFd listener, client, accepted;
  uint16_t port = 0;
  std::string peer;
};

// A declared pid against a real loopback connection of this process (as gRPC names its peer:
// the client's address and port) and against peers that cannot be verified.
TEST(VerifyCallerPidTest, OnlyTheProcessHoldingTheCallersConnectionIsTheCaller) {
  const LoopbackConnection connection;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string& peer = connection.peer;

  struct Case {
    std::string peer;
    int64_t pid;
    bool verified;
  };
  const int64_t self = getpid();
  const Case cases[] = {
      {peer, self, true},
      {peer, getppid(), false},  // a live process that holds no end of it
      {peer, 0, false},
      {peer, -self, false},
      {peer, int64_t{1} << 40, false},
      {peer, (int64_t{1} << 32) + self, false},  // its low 32 bits are this process's pid
      {absl::StrCat("ipv4:127.0.0.1:", connection.port ^ 1), self, false},
      {"inproc:channel", self, true},
      {"inproc:channel", getppid(), false},
      {"unix:/run/marrowgate.sock", self, false},
      {"ipv4:10.0.0.1:5000", self, false},
      {"", self, false},
      {"unknown", self, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.peer, " pid ", c.pid));
    const absl::Status status = verify_caller_pid(c.peer, c.pid, "owner_pid");
    if (c.verified) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(status.message(), absl::StrCat("owner_pid=", c.pid, " is not the calling process"));
  }
}

// A check that cannot run says nothing of the caller: with no descriptor left the true caller is
// answered RESOURCE_EXHAUSTED, and for a process whose table reaches past the check's bound or
// that this one may not inspect FAILED_PRECONDITION (asking again will not help), each naming
// the field, the pid and the reason; with room again the same caller is verified.
TEST(VerifyCallerPidTest, ACheckThatCannotRunNeverCallsTheCallerForged) {
  const LoopbackConnection connection;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int64_t self = getpid();
  {
    common::testing::FilledDescriptorTable filled;
    ASSERT_TRUE(filled.full());
    const absl::Status status = verify_caller_pid(connection.peer, self, "owner_pid");
    EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(status.message(),
              absl::StrCat("cannot verify owner_pid=", self,
                           " is the calling process: socket(AF_NETLINK, NETLINK_SOCK_DIAG) "
                           "failed: Too many open files"));
  }
  EXPECT_TRUE(verify_caller_pid(connection.peer, self, "caller_pid").ok());
  {
    // A claimed process whose table reaches past the check's bound: asking again would walk the
    // same table.
    const common::testing::ForkedChild holder;  // of this user, holding no end of it
    ASSERT_TRUE(holder.ready());
    const size_t saved = common::set_table_step_bound_for_testing(2);
    const absl::Status status = verify_caller_pid(connection.peer, holder.pid(), "owner_pid");
    common::set_table_step_bound_for_testing(saved);
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(
        status.message(),
        absl::StrCat("cannot verify owner_pid=", holder.pid(),
                     " is the calling process: looked at 2 descriptors of /proc/", holder.pid(),
                     "/fd without finding the connection; a caller holding fewer can be "
                     "checked"));
  }

  common::testing::UninspectableProcess other;
  if (other.pid() == 0) GTEST_SKIP() << "no process here that this one may not inspect";
  const absl::Status status = verify_caller_pid(connection.peer, other.pid(), "caller_pid");
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            absl::StrCat("cannot verify caller_pid=", other.pid(),
                         " is the calling process: cannot read /proc/", other.pid(),
                         "/fd: Permission denied (the kernel shows a process's descriptors to its "
                         "own user or to CAP_SYS_PTRACE, unless a security module forbids it)"));
}

// The caller identify_caller names, for a lookup that is not refused.
ShareOwner identified(absl::string_view peer) {
  absl::StatusOr<ShareOwner> owner = identify_caller(peer);
  EXPECT_TRUE(owner.ok()) << owner.status();
  return owner.value_or(ShareOwner::daemon());
}

// A caller is named by what the kernel says of its connection, never by the call: on loopback
// the process holding the client end (another process's, this one's), off this host its host
// (whatever the port), an in-process channel the daemon; every peer that names no one the
// kernel can find is the one bucket of callers that cannot be identified, and so is a loopback
// caller whose lookup cannot run (no descriptor left).
TEST(IdentifyCallerTest, ACallerIsWhoTheKernelSaysHoldsItsConnection) {
  const LoopbackConnection first;  // its listener takes the child's connection
  ASSERT_FALSE(::testing::Test::HasFailure());
  const common::testing::LoopbackClientChild child(first.listener.get());
  ASSERT_FALSE(child.peer().empty());
  const LoopbackConnection own;  // made after the fork: this process's alone
  ASSERT_FALSE(::testing::Test::HasFailure());

  struct Case {
    std::string peer;
    ShareOwner want;
  };
  const Case cases[] = {
      {child.peer(), common::current_owner(child.pid())},
      {own.peer, common::current_owner(getpid())},
      // No connection from these: the port on the other loopback family, another port.
      {absl::StrCat("ipv6:%5B::1%5D:", own.port), ShareOwner::unidentified()},
      {absl::StrCat("ipv4:127.0.0.1:", own.port ^ 1), ShareOwner::unidentified()},
      {"ipv4:10.1.2.3:5000", ShareOwner::remote_host("10.1.2.3")},
      {"ipv4:10.1.2.3:5001", ShareOwner::remote_host("10.1.2.3")},
      {"ipv6:%5Bfe80::1%5D:5000", ShareOwner::remote_host("fe80::1")},
      {"ipv6:[2001:db8::7]:1", ShareOwner::remote_host("2001:db8::7")},
      {"inproc:channel-1", ShareOwner::daemon()},
      {"unix:/run/marrowgate.sock", ShareOwner::unidentified()},
      {"unix:", ShareOwner::unidentified()},
      {"", ShareOwner::unidentified()},
      {"unknown", ShareOwner::unidentified()},
      {"ipv4:10.1.2.3", ShareOwner::unidentified()},
      {"dns:example.com:5000", ShareOwner::unidentified()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(share_owner_text(identified(c.peer)), share_owner_text(c.want));
    EXPECT_TRUE(identified(c.peer) == c.want);  // the start time too
  }
  {
    common::testing::FilledDescriptorTable filled;
    ASSERT_TRUE(filled.full());
    EXPECT_TRUE(identified(own.peer) == ShareOwner::unidentified());
  }
  EXPECT_TRUE(identified(own.peer) == common::current_owner(getpid()));
}

// A caller whose check reads past a few descriptors while its user's allowance of checks is
// spent is refused RESOURCE_EXHAUSTED naming the bound, by both checks: never called a forgery,
// nor charged to the callers that cannot be identified. Once the allowance has refilled, the
// same caller on the same connection is verified and identified.
TEST(CallerCheckAllowanceTest, ACallerPastItsUsersAllowanceIsRefusedUntilItRefills) {
  const LoopbackConnection first;  // its listener takes the child's connection
  ASSERT_FALSE(::testing::Test::HasFailure());
  sockaddr_in server{};
  socklen_t length = sizeof(server);
  ASSERT_EQ(getsockname(first.listener.get(), reinterpret_cast<sockaddr*>(&server), &length), 0);
  // A caller holding its connection deep in a table of 300 descriptors, where no look of the
  // few free reads goes.
  const common::testing::ForkedChild child([&server] {
    const int null = open("/dev/null", O_RDONLY);
    for (int i = 0; i < 300; ++i) (void)!dup(null);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0) {
      dup2(fd, 250);
    }
    close(fd);
  });
  ASSERT_TRUE(child.ready());
  sockaddr_in from{};
  length = sizeof(from);
  const common::UniqueFd accepted(
      accept4(first.listener.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  const std::string peer = absl::StrCat("ipv4:127.0.0.1:", ntohs(from.sin_port));

  common::CallerCheckAllowance saved = common::set_caller_check_allowance_for_testing(
      {.per_second = 1, .burst = 64, .clock = [] { return absl::UnixEpoch(); }});
  const std::string bound = absl::StrCat("the caller checks of uid=", geteuid(),
                                         " are past their bound of 1 descriptor reads a second "
                                         "(64 at once)");
  const absl::Status verified = verify_caller_pid(peer, child.pid(), "owner_pid");
  const absl::StatusOr<ShareOwner> identity = identify_caller(peer);
  common::set_caller_check_allowance_for_testing(std::move(saved));
  EXPECT_EQ(verified.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(verified.message(), absl::StrCat("cannot verify owner_pid=", child.pid(),
                                             " is the calling process: ", bound));
  EXPECT_EQ(identity.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(identity.status().message(),
            absl::StrCat("cannot identify the caller at ", peer, ": ", bound));

  EXPECT_TRUE(verify_caller_pid(peer, child.pid(), "owner_pid").ok());
  EXPECT_TRUE(identified(peer) == common::current_owner(child.pid()));
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_storage

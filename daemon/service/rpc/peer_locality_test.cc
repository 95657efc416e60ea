#include "daemon/service/rpc/peer_locality.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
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

// A declared pid against a real loopback connection of this process (as gRPC names its peer:
// the client's address and port) and against peers that cannot be verified.
TEST(VerifyCallerPidTest, OnlyTheProcessHoldingTheCallersConnectionIsTheCaller) {
  common::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  socklen_t length = sizeof(server);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server), &length), 0);
  common::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
  common::UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  sockaddr_in bound{};
  length = sizeof(bound);
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string peer = absl::StrCat("ipv4:127.0.0.1:", ntohs(bound.sin_port));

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
      {absl::StrCat("ipv4:127.0.0.1:", ntohs(bound.sin_port) ^ 1), self, false},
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

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_storage

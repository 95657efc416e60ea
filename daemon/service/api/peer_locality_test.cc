/*
 * Pins how peer strings and daemon addresses are read when deciding whether the other side is on
 * this host. is_local_peer judges the transport's peer string, scheme included, and
 * require_local_peer turns that question into a status, while classify_loopback_address takes an
 * address without a scheme. The tables set accepted forms beside near misses, since too loose a
 * match would count a remote peer as local.
 */
#include "daemon/service/api/peer_locality.h"

#include <optional>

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
    // Names the row in a failure, as the expectation line is the same for all rows.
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
  // The host must be followed by its separator: "localhost:" counts, "localhost" and
  // "localhostile:1" do not. Unbracketed "::1:5000" is not loopback here, though is_local_peer
  // accepts it after "ipv6:".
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
  // The method name passed in opens the message, so the caller can see which call was refused.
  const absl::Status refused = require_local_peer("ipv4:10.1.1.1:9", "BatchGetIntoRegion");
  EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.message(), "BatchGetIntoRegion is local-only (loopback/UDS)");
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_storage

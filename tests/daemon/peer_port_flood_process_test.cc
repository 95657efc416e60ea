// A daemon whose peer port is flooded by one local process: 1,100 connections, more than the
// daemon keeps accepted at once, each sending nothing, one byte, a message header and part of
// its payload, or one whole request whose answer it reads before it goes quiet or keeps the next
// request begun, and reopened as soon as the daemon closes it. While the flood goes on a peer
// connects again and again, asks for a tensor the daemon does not have and must be answered
// (READ_FAILED) each time: the flood's connections, unfinished, idle or holding a message begun,
// do not keep it out. The floods of whole requests are held before each try until the daemon has
// answered each connection of them that it keeps (see below).
#include <cstdint>
#include <iostream>
#include <vector>

#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/engine_message.h"
#include "gtest/gtest.h"
#include "tests/daemon/peer_port_flood.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::peer_port_flood {
namespace {

constexpr int kFloodConnections = 1100;
constexpr int kPeerAttempts = 40;

TEST(PeerPortFloodProcessTest, AFloodOfUnfinishedOrIdleConnectionsNeverKeepsAPeerOut) {
  ASSERT_TRUE(descriptors_for(kFloodConnections + 256)) << "RLIMIT_NOFILE too low for the flood";
  auto daemon = TestDaemon::start({.name = "peer-port-flood"});
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const uint16_t port = (*daemon)->p2p_port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(peer_kept(port)) << "a peer is not answered even without a flood";

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // what each flood connection sends
    // The flood is held before each try until each connection of it that the daemon keeps has
    // had its answer, and let go after it.
    bool held_until_answered;
  };
  const std::vector<uint8_t> request = read_request_bytes();
  const size_t header_and_part = sizeof(communicator::engine::EngineMessageHeader) + 3;
  const Case cases[] = {
      {"connections that send nothing", {}, false},
      {"connections that send one byte", {request.begin(), request.begin() + 1}, false},
      {"connections that send a header and part of its payload",
       {request.begin(), request.begin() + header_and_part},
       false},
      // Each of these is a peer as prompt as the one measured, from the same address: while the
      // flood's requests wait for the daemon's event loop, every place of the address's share
      // can be at work, and a newcomer then is refused, the peer as any other, as often as the
      // flood comes back faster than the loop answers (bench/compare_peer_port_flood.sh). Held
      // until answered, the flood leaves the share full of connections that are idle: those
      // must never keep the peer out.
      {"connections that send a whole request, read its answer and go quiet", request, true},
      // A message begun is no work: held until answered, the share is full of connections that
      // each keep their next request begun, and the peer must take the place of one of them.
      {"connections that send a whole request, read its answer and keep the next one begun",
       read_request_then_begun_bytes(header_and_part), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flood flood(port, kFloodConnections, c.bytes);
    ASSERT_TRUE(flood.wait_until_on()) << "the flood never filled the daemon's bound";
    int kept = 0;
    for (int i = 0; i < kPeerAttempts; ++i) {
      if (c.held_until_answered) {
        // Let go, the flood comes back at once; the daemon lets one of it go again only with
        // the share full.
        const int64_t drops = flood.drops();
        flood.release();
        ASSERT_TRUE(
            common::testing::eventually([&] { return flood.drops() > drops; }, absl::Seconds(60)));
        ASSERT_TRUE(flood.hold_until_answered(absl::Seconds(60)))
            << "the flood's requests were not all answered";
      }
      kept += peer_kept(port) ? 1 : 0;
    }
    std::cout << "peer kept " << kept << " of " << kPeerAttempts << " times under "
              << kFloodConnections << " reconnecting " << c.name << " (" << flood.drops()
              << " of them closed by the daemon)" << std::endl;
    EXPECT_EQ(kept, kPeerAttempts);
  }
  EXPECT_TRUE((*daemon)->serving());
  EXPECT_EQ((*daemon)->stop(), 0) << (*daemon)->process().all();
}

}  // namespace
}  // namespace marrowgate::testing::peer_port_flood

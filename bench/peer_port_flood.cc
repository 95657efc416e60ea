// A prompt peer on a daemon's peer port, alone and under a flood from its own address: this
// process holds CONNECTIONS connections that each send one whole READ_REQUEST, read the answer
// and go quiet (MODE quiet) or keep the next request begun, its header and part of its payload
// (MODE begun), and reopens each one the daemon displaces or refuses at once, so that the flood
// comes back as fast as the daemon lets it go. Its requests wait for the daemon's event loop
// beside the peer's, and while every place of the address's share is at work a newcomer is
// refused, the peer as any other: how often is what this measures. The peer makes TRIES tries
// one after another (connect, send its request at once, wait for the READ_FAILED, close), each
// waiting at most 10 s to connect and as long again for its answer, first with nobody else there
// and then under the flood. Prints "peer_port_flood connections=C mode=M tries=N served_alone=N
// alone_p50_ms=... alone_p99_ms=... served=N flood_p50_ms=... flood_p99_ms=... flood_max_ms=...
// drops=D", the times over the tries that were answered and D the flood's connections the daemon
// closed or refused meanwhile. The daemon has its defaults (the harness's configuration).
//
// usage: peer_port_flood [CONNECTIONS] [TRIES] [MODE]   (defaults 1100, 200 and quiet)
#include "tests/daemon/peer_port_flood.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/daemon_harness.h"

namespace {

using namespace marrowgate::testing;
using Clock = std::chrono::steady_clock;

struct Tries {
  int served = 0;
  std::vector<double> ms;  // of the answered ones, sorted
  double at(double q) const {
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  }
};

Tries tries(uint16_t port, int n) {
  Tries out;
  for (int i = 0; i < n; ++i) {
    const Clock::time_point start = Clock::now();
    if (!peer_port_flood::peer_kept(port)) continue;
    ++out.served;
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1100;
  const int n = argc > 2 ? std::atoi(argv[2]) : 200;
  const char* mode = argc > 3 ? argv[3] : "quiet";
  if (std::strcmp(mode, "quiet") != 0 && std::strcmp(mode, "begun") != 0) {
    std::fprintf(stderr, "MODE is quiet or begun, not %s\n", mode);
    return 1;
  }
  if (!descriptors_for(static_cast<uint64_t>(connections) + 256)) {
    std::fprintf(stderr, "RLIMIT_NOFILE too low for %d connections\n", connections);
    return 1;
  }
  auto daemon = TestDaemon::start({.name = "bench_peer_port_flood"});
  if (!daemon.ok()) {
    std::fprintf(stderr, "%s\n", daemon.status().ToString().c_str());
    return 1;
  }
  const uint16_t port = (*daemon)->p2p_port();
  const Tries alone = tries(port, n);
  Tries crowd;
  int64_t drops = 0;
  {
    const size_t begun = std::strcmp(mode, "begun") == 0
                             ? sizeof(marrowgate::communicator::engine::EngineMessageHeader) + 3
                             : 0;
    peer_port_flood::Flood flood(port, connections,
                                 peer_port_flood::read_request_then_begun_bytes(begun));
    if (!flood.wait_until_on()) {
      std::fprintf(stderr, "the flood never filled the daemon's bound\n");
      return 1;
    }
    const int64_t before = flood.drops();
    crowd = tries(port, n);
    drops = flood.drops() - before;
  }
  const int status = (*daemon)->stop();
  std::printf(
      "peer_port_flood connections=%d mode=%s tries=%d served_alone=%d alone_p50_ms=%.3f "
      "alone_p99_ms=%.3f served=%d flood_p50_ms=%.3f flood_p99_ms=%.3f flood_max_ms=%.3f "
      "drops=%lld\n",
      connections, mode, n, alone.served, alone.at(0.5), alone.at(0.99), crowd.served,
      crowd.at(0.5), crowd.at(0.99), crowd.ms.empty() ? 0 : crowd.ms.back(),
      static_cast<long long>(drops));
  return status == 0 ? 0 : 1;
}

// Memfd fetches on the local handle socket, alone and under a crowd: PROCESSES other processes
// (this program again, started in its crowd mode) each hold CONNECTIONS connections and reopen
// each one the daemon drops, the way clients that reconnect from many threads meet the socket.
// The connections send nothing (MODE idle) or the opcode byte and nothing more (MODE begun: a
// flood of requests begun and never finished). One client then makes FETCHES fetches of a
// sealed memfd one after another, each waiting at most TIMEOUT_MS to connect and as long again
// for its reply, as it does with nobody else there first. Prints "local_handle_crowd
// processes=P connections=C mode=M fetches=F served_alone=N alone_p50_ms=... alone_p99_ms=...
// served=N crowd_p50_ms=... crowd_p99_ms=... crowd_max_ms=...". The server has its defaults.
//
// usage: local_handle_crowd [PROCESSES] [CONNECTIONS] [FETCHES] [MODE] [TIMEOUT_MS]
//        (defaults 256, 2, 100, idle and 60000)
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/handles/local_handle_server.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/testing/fake_replica_exports.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/testing/local_handle_client.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;
using Clock = std::chrono::steady_clock;

// A crowd member: this program in its crowd mode, its standard input and output pipes to us.
struct Member {
  pid_t pid = -1;
  int to = -1;    // its standard input: closing it ends the member
  int from = -1;  // its standard output: "ready" once the daemon let one of its connections go
};

Member start_member(const std::string& self, const std::string& socket, int connections,
                    const std::string& mode) {
  int in[2], out[2];
  PCHECK(pipe2(in, O_CLOEXEC) == 0);
  PCHECK(pipe2(out, O_CLOEXEC) == 0);
  const std::string count = std::to_string(connections);
  Member m;
  m.pid = fork();
  PCHECK(m.pid >= 0);
  if (m.pid == 0) {  // only async-signal-safe calls until exec
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(self.c_str(), self.c_str(), "--crowd-member", socket.c_str(), count.c_str(), mode.c_str(),
          nullptr);
    _exit(4);
  }
  close(in[0]);
  close(out[1]);
  m.to = in[1];
  m.from = out[0];
  return m;
}

// Waits (at most 60 s) for the member's "ready" line; false when it never came.
bool wait_ready(const Member& m) {
  std::string text;
  while (text.find("ready\n") == std::string::npos) {
    pollfd p{m.from, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return false;
    char buf[256];
    const ssize_t n = read(m.from, buf, sizeof(buf));
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct Fetches {
  int served = 0;
  std::vector<double> ms;  // each fetch's latency, sorted
  double at(double fraction) const {
    if (ms.empty()) return 0;
    return ms[std::min(ms.size() - 1, static_cast<size_t>(fraction * ms.size()))];
  }
};

Fetches fetch(const std::string& socket, const std::string& token, int count, int timeout_ms) {
  Fetches out;
  for (int i = 0; i < count; ++i) {
    daemon::testing::LocalHandleRequest request{1, token};
    request.timeout_ms = timeout_ms;
    const Clock::time_point start = Clock::now();
    const daemon::testing::LocalHandleReply reply =
        daemon::testing::local_handle_request(socket, request);
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (reply.status == 0 && reply.fd >= 0) ++out.served;
    if (reply.fd >= 0) close(reply.fd);
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--crowd-member") == 0) {
    const bool begun = std::strcmp(argv[4], "begun") == 0;
    daemon::testing::hold_connections_greedily(argv[2], std::atoi(argv[3]),
                                               begun ? std::string(1, '\1') : std::string());
    return 0;
  }
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 2;  // the server warns of the connections it closes
  google::InitGoogleLogging(argv[0]);
  const int processes = argc > 1 ? std::atoi(argv[1]) : 256;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 2;
  const int fetches = argc > 3 ? std::atoi(argv[3]) : 100;
  const std::string mode = argc > 4 ? argv[4] : "idle";
  const int timeout_ms = argc > 5 ? std::atoi(argv[5]) : 60000;
  CHECK(processes >= 0 && connections > 0 && fetches > 0 && timeout_ms > 0 &&
        (mode == "idle" || mode == "begun"))
      << "usage: local_handle_crowd [PROCESSES] [CONNECTIONS] [FETCHES] [idle|begun] [TIMEOUT_MS]";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/mg-handle-crowd-XXXXXX";
  PCHECK(mkdtemp(dir.data()) != nullptr);
  const std::string socket = dir + "/local_handle.sock";

  daemon::testing::FakeReplicaExports exports;
  daemon::testing::FakeUseLeases use_leases;
  daemon::LifecycleKernel kernel{"bench-daemon"};
  daemon::RegionRegistry regions{daemon::RegionRegistry::Options()};
  daemon::HandleLeaseRegistry leases{&exports, &use_leases, &kernel, {}};
  const int replica = memfd_create("replica", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  PCHECK(replica >= 0 && ftruncate(replica, 4096) == 0);
  PCHECK(fcntl(replica, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) == 0);
  store::loading::ReplicaKey key;
  key.artifact_id = "mi2:bench";
  key.device = store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""};
  absl::StatusOr<std::string> token =
      leases.mint_cpu_memfd_lease(key, getpid(), {replica, 4096, 0}, std::vector<uint32_t>{0});
  CHECK(token.ok()) << token.status();
  daemon::LocalHandleServer server({socket, true}, &regions, &leases);
  CHECK(server.start().ok());

  const Fetches alone = fetch(socket, *token, fetches, timeout_ms);
  std::vector<Member> crowd;
  for (int i = 0; i < processes; ++i) {
    crowd.push_back(start_member(self, socket, connections, mode));
  }
  for (const Member& m : crowd) CHECK(wait_ready(m)) << "a crowd member never got in";
  const Fetches crowded = fetch(socket, *token, fetches, timeout_ms);
  for (const Member& m : crowd) {
    close(m.to);
    close(m.from);
  }
  for (const Member& m : crowd) waitpid(m.pid, nullptr, 0);
  server.stop();
  close(replica);
  std::filesystem::remove_all(dir);

  std::printf(
      "local_handle_crowd processes=%d connections=%d mode=%s fetches=%d served_alone=%d "
      "alone_p50_ms=%.3f alone_p99_ms=%.3f served=%d crowd_p50_ms=%.3f crowd_p99_ms=%.3f "
      "crowd_max_ms=%.3f\n",
      processes, connections, mode.c_str(), fetches, alone.served, alone.at(0.5), alone.at(0.99),
      crowded.served, crowded.at(0.5), crowded.at(0.99),
      crowded.ms.empty() ? 0.0 : crowded.ms.back());
  return crowded.served == fetches ? 0 : 1;
}

// The daemon executable as a process: it starts from a configuration file, serves until SIGINT
// or SIGTERM, shuts down once and exits 0; bad configurations end the start with exit status 2
// and one ERROR line that says why; a communication engine that cannot start ends it with 5.
// With high availability it registers with a scripted global store.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "core/common/testing/address_sanitizer.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fd_census.h"
#include "daemon/state/testing/local_handle_client.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
namespace mgt = marrowgate::daemon::testing;
using marrowgate::daemon::testing::local_handle_request;
using marrowgate::daemon::testing::LocalHandleRequest;
using marrowgate::testing::DaemonProcess;

// A start that reaches the listening line with the simulated backend on this machine.
constexpr char kGoodConfig[] = R"yaml(
server:
  listen: {host: 127.0.0.1, port: 0}
  num_threads: 2
engine:
  artifact_chunk_bytes: 8MB
  streaming_buffer_chunks: 2
communicator:
  transport: {tcp_conn_count: 2}
pinned_memory:
  classes:
    - {name: engine, slice_bytes: 4MB, pool_bytes: 8MB}
    - {name: comm_gpu, slice_bytes: 64KB, pool_bytes: 768KB}
    - {name: comm_cpu, slice_bytes: 64KB, pool_bytes: 256KB}
)yaml";

// A TCP socket on 127.0.0.1 at a port the system chose; listening when asked.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listening) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd); }
  bool connect_to(uint16_t to) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(to);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  int fd;
  uint16_t port = 0;
};

class DaemonProcessTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) { return marrowgate::testing::fresh_test_dir(name); }
  // The good configuration listening on a port the system chooses, advertising 10.0.0.5, with
  // a P2P listener the engine binds.
  static std::string advertised_config() {
    return absl::StrReplaceAll(
        kGoodConfig,
        {{"listen: {host: 127.0.0.1, port: 0}",
          "listen: {host: 127.0.0.1, port: 0}\n  advertise: {host: 10.0.0.5}"},
         {"num_threads: 2", "num_threads: 2\n  p2p_listen: {host: 127.0.0.1, port: 0}"}});
  }
  // A scripted global store whose reconciles all answer NOOP.
  static absl::StatusOr<std::unique_ptr<marrowgate::testing::ScriptedServer>> start_noop_store(
      marrowgate::testing::ScriptedServer::Options options = {}) {
    auto store = marrowgate::testing::ScriptedServer::start_global_store(std::move(options));
    if (store.ok()) {
      marrowgate::global_store::v1::ReconcileWorkerStateResponse noop;
      noop.set_result_kind(marrowgate::global_store::v1::RECONCILE_RESULT_KIND_NOOP);
      (*store)->answer_always("ReconcileWorkerState",
                              marrowgate::testing::ScriptedAnswer::ok(noop));
    }
    return store;
  }
  // The section that turns high availability on with one global store endpoint at `port`;
  // `extra` goes into the section as it stands.
  static std::string high_availability_config(const std::string& port,
                                              const std::string& extra = "") {
    return absl::StrCat("high_availability:\n  enabled: true\n", extra,
                        "  global_store_endpoints: [{host: 127.0.0.1, port: ", port, "}]\n");
  }
  // The port of a "host:port" address.
  static std::string port_of(const std::string& address) {
    return address.substr(address.rfind(':') + 1);
  }
  std::string write_config(const fs::path& d, const std::string& text) {
    const fs::path p = d / "daemon.yaml";
    std::ofstream(p) << text;
    return "--config=" + p.string();
  }
};

TEST_F(DaemonProcessTest, ServesUntilSigtermAndExitsZero) {
  const fs::path d = dir("sigterm");
  DaemonProcess daemon(d / "home", {write_config(d, kGoodConfig)});
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on 127.0.0.1:0")) << daemon.all();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  EXPECT_EQ(daemon.count("Received signal 15, initiating shutdown..."), 1);
  EXPECT_EQ(daemon.count("Auto-selected daemon_id=daemon-"), 1);
  EXPECT_TRUE(daemon.errors().empty()) << daemon.all();

  // A second start with the same runtime root keeps the identity.
  DaemonProcess again(d / "home", {write_config(d, kGoodConfig)});
  ASSERT_TRUE(again.read_until("marrowgate-daemon listening on")) << again.all();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
  std::ifstream id_file;
  for (const auto& e : fs::recursive_directory_iterator(d / "home")) {
    if (e.path().filename() == "daemon_id") id_file.open(e.path());
  }
  std::string id;
  id_file >> id;
  EXPECT_EQ(again.count("Auto-selected daemon_id=" + id), 1) << again.all();
}

// A daemon that dies of a bad access says so: the signal and the stack of the thread it hit go to
// its log, and it still dies of the signal (the sanitizers' builds keep their own reports).
TEST_F(DaemonProcessTest, ACrashWritesItsSignalAndStackBeforeTheProcessDies) {
  if (marrowgate::common::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reports crashes itself";
  const fs::path d = dir("crash");
  DaemonProcess daemon(d / "home", {write_config(d, kGoodConfig)});
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on 127.0.0.1:0")) << daemon.all();
  daemon.signal(SIGBUS);
  EXPECT_EQ(daemon.wait_exit(), -1) << daemon.all();  // ended by the signal, not an exit
  EXPECT_EQ(daemon.count("*** SIGBUS (@"), 1) << daemon.all();
  EXPECT_GE(daemon.count("@ "), 1) << daemon.all();  // a frame of the stack
}

// Whether process `pid` waits in a write to its standard error.
bool writing_to_stderr(pid_t pid) {
  std::ifstream in(absl::StrCat("/proc/", pid, "/syscall"));
  std::string number, fd;
  in >> number >> fd;
  return (number == std::to_string(SYS_write) || number == std::to_string(SYS_writev)) &&
         fd == "0x2";
}

// A SIGTERM during start-up is no crash. One that comes before SIGINT and SIGTERM are blocked
// ends the daemon as SIGTERM ends any process, with no crash report: the crash handler is
// installed only once the two signals are the signal thread's. The daemon is held there by its
// standard error, a pipe the test has filled: its first log line (the daemon id, a step before
// the signals are blocked) waits in write(2) until the pipe is read. One that comes once they
// are blocked waits for the signal thread: the start goes on, and the daemon shuts down and
// exits 0.
TEST_F(DaemonProcessTest, ASigtermDuringStartUpIsNoCrash) {
  const fs::path d = dir("sigterm_at_start");
  std::string config = write_config(d, kGoodConfig);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe fills fastest; any size does
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(512, '.');
  while (write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);  // the daemon's writes wait for room
  // Everything the child needs is built before fork (the test process has other threads).
  std::vector<std::string> env_text = {"MARROWGATE_HOME=" + (d / "home").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!absl::StartsWith(*e, "MARROWGATE_HOME=") &&
        !absl::StartsWith(*e, "MARROWGATE_INSTANCE=")) {
      env_text.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(marrowgate::testing::daemon_binary()), config.data(),
                             nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  ASSERT_GT(pid, 0);
  const bool held = marrowgate::common::testing::eventually([&] { return writing_to_stderr(pid); },
                                                            absl::Seconds(30));
  kill(pid, SIGTERM);
  // What the daemon writes from here on, until it has gone (bounded: a daemon still there after
  // a minute is killed).
  std::string out;
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  for (char buf[4096];;) {
    pollfd readable{fds[0], POLLIN, 0};
    if (absl::Now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string said = absl::StrReplaceAll(out, {{filler, ""}});
  ASSERT_TRUE(held) << "the daemon never waited on its standard error: " << said;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << said;
  EXPECT_FALSE(absl::StrContains(said, "SIGTERM")) << said;
  EXPECT_FALSE(absl::StrContains(said, "*** ")) << said;

  DaemonProcess daemon(d / "home", {write_config(d, kGoodConfig)});
  ASSERT_TRUE(daemon.read_until("Config: ")) << daemon.all();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  EXPECT_EQ(daemon.count("Received signal 15, initiating shutdown..."), 1) << daemon.all();
  EXPECT_EQ(daemon.count("SIGTERM"), 0) << daemon.all();
  EXPECT_TRUE(daemon.errors().empty()) << daemon.all();
}

// The environment of a running process, one "NAME=value" entry each.
std::vector<std::string> environment_of(pid_t pid) {
  std::ifstream in(absl::StrCat("/proc/", pid, "/environ"), std::ios::binary);
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

// The logging variables of the shell that runs the suite stay out of the daemon under test (a
// GLOG_v=2 there added VLOG lines to the logs the process tests count); one a test passes on
// purpose is kept.
TEST_F(DaemonProcessTest, TheSuitesLoggingVariablesStayOutOfTheDaemon) {
  const std::vector<std::pair<const char*, const char*>> inherited = {
      {"GLOG_v", "2"},           {"GLOG_minloglevel", "2"},   {"GLOG_logtostderr", "0"},
      {"GLOG_vmodule", "*=3"},   {"GRPC_VERBOSITY", "DEBUG"}, {"GRPC_TRACE", "all"},
      {"GOOGLE_LOG_DIR", "/tmp"}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : inherited) {
    const char* before = std::getenv(name);
    saved.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
    setenv(name, value, 1);
  }
  setenv("MARROWGATE_SUITE_MARKER", "kept", 1);  // an ordinary variable is inherited as before
  const fs::path d = dir("logging_env");
  DaemonProcess daemon(d / "home", {write_config(d, kGoodConfig)}, {{"GLOG_vmodule", "none=1"}});
  for (const auto& [name, value] : saved) {
    value.has_value() ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  unsetenv("MARROWGATE_SUITE_MARKER");
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on 127.0.0.1:0")) << daemon.all();

  const std::vector<std::string> env = environment_of(daemon.pid());
  EXPECT_NE(std::find(env.begin(), env.end(), "MARROWGATE_SUITE_MARKER=kept"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "GLOG_vmodule=none=1"), env.end());
  for (const std::string& entry : env) {
    if (entry == "GLOG_vmodule=none=1") continue;
    EXPECT_FALSE(absl::StartsWith(entry, "GLOG_") || absl::StartsWith(entry, "GRPC_VERBOSITY=") ||
                 absl::StartsWith(entry, "GRPC_TRACE=") ||
                 absl::StartsWith(entry, "GOOGLE_LOG_DIR="))
        << entry;
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
}

// One lane per connection is run as two, by the sizing checks and the communicator alike.
TEST_F(DaemonProcessTest, AOneLaneTransportRunsAsTwo) {
  const fs::path d = dir("one_lane");
  DaemonProcess daemon(
      d / "home",
      {write_config(
          d, absl::StrReplaceAll(kGoodConfig, {{"tcp_conn_count: 2", "tcp_conn_count: 1"}}))});
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on")) << daemon.all();
  EXPECT_EQ(daemon.count("buffers_per_flow=4, tcp_conn_count=2]"), 1) << daemon.all();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  EXPECT_TRUE(daemon.errors().empty()) << daemon.all();
}

TEST_F(DaemonProcessTest, ServesTheLocalHandleSocketToItsOwnUserUntilShutdown) {
  // A short path: the socket address holds at most 107 bytes.
  char short_dir[] = "/tmp/mg-dpt-XXXXXX";
  ASSERT_NE(mkdtemp(short_dir), nullptr);
  const std::string socket_dir = std::string(short_dir) + "/lh";
  const std::string socket_path = socket_dir + "/local_handle.sock";
  const fs::path d = dir("local_handle");
  DaemonProcess daemon(d / "home",
                       {write_config(d, std::string(kGoodConfig) + "lifecycle:\n  handle_leases: " +
                                            "{local_handle_socket_path: " + socket_path + "}\n")});
  ASSERT_TRUE(daemon.read_until("Local handle server listening on " + socket_path)) << daemon.all();
  // The gRPC server starts after the socket; count the daemon's sockets once both listen.
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on 127.0.0.1:0")) << daemon.all();
  EXPECT_EQ(daemon.count("] Daemon application assembled: daemon kernel, daemon API, "), 1)
      << "the kernel is built: " << daemon.all();
  const std::string daemon_pid = std::to_string(daemon.pid());
  const int sockets_before = mgt::open_fds_linking_to("socket:", daemon_pid);
  ASSERT_GT(sockets_before, 0);

  // Tokens of nothing: NotFound, from the kernel's registries.
  EXPECT_EQ(local_handle_request(socket_path, {1, std::string(32, 'x')}).status, 1);
  EXPECT_EQ(local_handle_request(socket_path, {2, "unknown-token"}).status, 1);
  EXPECT_EQ(local_handle_request(socket_path, {3, "region-attach:unknown"}).status, 1);

  // Clients that die in the middle of a request leave no connection behind.
  for (int i = 0; i < 3; ++i) {
    mgt::ClientProcess client({socket_path, "1", "", "--silent", "--hold"});
    client.kill_and_reap();
  }
  LocalHandleRequest truncated{1, "abcd"};
  truncated.header_only = true;  // the token never comes
  EXPECT_EQ(local_handle_request(socket_path, truncated).status, 4);
  const absl::Time give_up = absl::Now() + absl::Seconds(10);
  while (mgt::open_fds_linking_to("socket:", daemon_pid) != sockets_before &&
         absl::Now() < give_up) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  EXPECT_EQ(mgt::open_fds_linking_to("socket:", daemon_pid), sockets_before);

  if (const std::string why = mgt::other_uid_skip_reason(); why.empty()) {
    // Let another user reach the socket at all: the uid check is the daemon's own defence.
    ASSERT_EQ(chmod(short_dir, 0711), 0);
    ASSERT_EQ(chmod(socket_dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);
    mgt::ClientProcess stranger({socket_path, "2", "", "--silent"}, /*uid=*/65534);
    EXPECT_EQ(stranger.read_report()["reply"], "3");
  } else {
    std::cerr << "the other-uid client check is skipped: " << why << "\n";
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_TRUE(daemon.errors().empty()) << daemon.all();
  fs::remove_all(short_dir);
}

// High availability against a scripted global store: the P2P port the engine bound satisfies
// the rule even when none is set; the worker registers under the advertised host, heartbeats,
// runs its bootstrap state sync, and unregisters once, gracefully, on SIGTERM.
TEST_F(DaemonProcessTest, HighAvailabilityRegistersHeartbeatsAndUnregistersOnce) {
  namespace gs = marrowgate::global_store::v1;
  auto store = start_noop_store({.cluster_token = "ha-token"});
  ASSERT_TRUE(store.ok()) << store.status();
  const fs::path d = dir("ha");
  const std::string config = advertised_config();
  DaemonProcess daemon(
      d / "home",
      {write_config(d, absl::StrCat(config,
                                    high_availability_config(port_of((*store)->address()),
                                                             "  heartbeat_interval: 100ms\n"),
                                    "meta: {cluster_token: ha-token}\n"
                                    "daemon_id: \"  node-a \"\n"))});
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on")) << daemon.all();
  ASSERT_TRUE((*store)->wait_for_calls("RegisterWorker", 1, absl::Seconds(30))) << daemon.all();
  const std::vector<uint16_t> listening = marrowgate::testing::listening_tcp_ports(daemon.pid());
  EXPECT_TRUE((*store)->wait_for_calls("WorkerHeartbeat", 2, absl::Seconds(30)));
  EXPECT_TRUE((*store)->wait_for_calls("ReconcileWorkerState", 1, absl::Seconds(30)));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();

  const auto registrations = (*store)->calls("RegisterWorker");
  ASSERT_EQ(registrations.size(), 1u) << daemon.all();
  const auto& registered = registrations[0].request_as<gs::RegisterWorkerRequest>();
  EXPECT_EQ(registered.node_address(), "10.0.0.5");
  // The configuration says port 0 for both: the worker is registered under the ports its gRPC
  // server and its engine got.
  EXPECT_NE(registered.grpc_port(), 0u);
  EXPECT_NE(registered.p2p_port(), 0u);
  EXPECT_NE(registered.grpc_port(), registered.p2p_port());
  EXPECT_EQ(listening,
            (std::vector<uint16_t>{
                static_cast<uint16_t>(std::min(registered.grpc_port(), registered.p2p_port())),
                static_cast<uint16_t>(std::max(registered.grpc_port(), registered.p2p_port()))}))
      << daemon.all();
  EXPECT_EQ(registered.daemon_id(), "node-a");  // the configured id, trimmed
  EXPECT_FALSE(registered.is_recovery_registration());
  EXPECT_EQ(registrations[0].header("x-marrowgate-cluster-token"), "ha-token");
  const auto unregistrations = (*store)->calls("UnregisterWorker");
  ASSERT_EQ(unregistrations.size(), 1u) << daemon.all();
  const auto& unregistered = unregistrations[0].request_as<gs::UnregisterWorkerRequest>();
  EXPECT_EQ(unregistered.worker_id(), "worker-1");
  EXPECT_TRUE(unregistered.is_graceful_shutdown());
  EXPECT_EQ(daemon.count("Using configured daemon_id=node-a\n"), 1) << daemon.all();
  EXPECT_TRUE(daemon.errors().empty()) << daemon.all();
}

// A global store that stops answering after the registration cannot hold the shutdown past its
// grace: the loops' calls are cancelled and the unregistration has a budget of its own.
TEST_F(DaemonProcessTest, HighAvailabilityWithAStalledStoreStillExitsZeroOnSigterm) {
  namespace gs = marrowgate::global_store::v1;
  auto store = start_noop_store();
  ASSERT_TRUE(store.ok()) << store.status();
  const fs::path d = dir("ha-stalled");
  const std::string config = advertised_config();
  DaemonProcess daemon(
      d / "home", {write_config(d, absl::StrCat(config, high_availability_config(
                                                            port_of((*store)->address()),
                                                            "  heartbeat_interval: 100ms\n")))});
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on")) << daemon.all();
  ASSERT_TRUE((*store)->wait_for_calls("WorkerHeartbeat", 1, absl::Seconds(30))) << daemon.all();
  // From here on no call is answered within any budget the daemon uses.
  const auto stalled = [](const google::protobuf::Message& response) {
    return marrowgate::testing::ScriptedAnswer::ok(response, absl::Minutes(10));
  };
  (*store)->answer_always("WorkerHeartbeat", stalled(gs::WorkerHeartbeatResponse()));
  gs::ReconcileWorkerStateResponse noop;
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  (*store)->answer_always("ReconcileWorkerState", stalled(noop));
  (*store)->answer_always("UnregisterWorker", stalled(gs::UnregisterWorkerResponse()));
  const size_t heartbeats = (*store)->calls("WorkerHeartbeat").size();
  ASSERT_TRUE((*store)->wait_for_calls("WorkerHeartbeat", heartbeats + 1, absl::Seconds(30)));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  EXPECT_GE((*store)->calls("UnregisterWorker").size(), 1u) << daemon.all();
  EXPECT_EQ(daemon.count("GlobalStore unregister_worker failed: "), 1) << daemon.all();
}

// A global store that refuses connections at start ends the start with exit 2.
TEST_F(DaemonProcessTest, HighAvailabilityWithAnUnreachableStoreStopsTheStartWithExitTwo) {
  const LoopbackSocket refusing(false);  // bound, not listening: connections are refused
  const fs::path d = dir("ha-unreachable");
  const std::string config = absl::StrReplaceAll(
      kGoodConfig,
      {{"num_threads: 2", "num_threads: 2\n  p2p_listen: {host: 127.0.0.1, port: 0}"}});
  DaemonProcess daemon(
      d / "home",
      {write_config(d,
                    absl::StrCat(config, high_availability_config(absl::StrCat(refusing.port))))});
  EXPECT_EQ(daemon.wait_exit(), 2) << daemon.all();
  const std::vector<std::string> errors = daemon.errors();
  ASSERT_EQ(errors.size(), 1u) << daemon.all();
  EXPECT_TRUE(absl::StrContains(errors[0], "Failed to start daemon app: UNAVAILABLE: "))
      << errors[0];
}

TEST_F(DaemonProcessTest, StartsTheCommunicationEngineOnTheP2pAddress) {
  const fs::path d = dir("p2p");
  const std::string config = absl::StrReplaceAll(
      kGoodConfig,
      {{"num_threads: 2", "num_threads: 2\n  p2p_listen: {host: 127.0.0.1, port: 0}"}});
  DaemonProcess daemon(d / "home", {write_config(d, config)});
  ASSERT_TRUE(daemon.read_until("Communication engine (config+pools) initialized on 127.0.0.1:"))
      << daemon.all();
  const std::string line = daemon.last_line();
  constexpr absl::string_view kOn = "initialized on 127.0.0.1:";
  const size_t on = absl::string_view(line).find(kOn);
  ASSERT_NE(on, absl::string_view::npos) << line;
  int p2p_port = 0;
  ASSERT_TRUE(absl::SimpleAtoi(absl::string_view(line).substr(on + kOn.size()), &p2p_port)) << line;
  EXPECT_NE(p2p_port, 0);
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on")) << daemon.all();
  // Held open until the daemon has gone: a peer that hangs up is logged as an error.
  const LoopbackSocket peer(/*listening=*/false);
  EXPECT_TRUE(peer.connect_to(static_cast<uint16_t>(p2p_port)));
  EXPECT_EQ(daemon.count("not built yet"), 0) << daemon.all();
  // Exactly one store engine, built over that communication engine and torn down at exit.
  EXPECT_EQ(daemon.count("Initializing StoreEngine with unified Options constructor\n"), 1)
      << daemon.all();
  EXPECT_EQ(daemon.count("RuntimeContext: communication manager listening"), 0) << daemon.all();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  EXPECT_EQ(daemon.count("Shutting down StoreEngine\n"), 1) << daemon.all();
  EXPECT_TRUE(daemon.errors().empty()) << daemon.all();
}

// With no host configured anywhere the engine stays on the loopback (the gRPC server then has no
// address to listen on; only the engine's line matters here).
// The empty host is handed on as configured: the engine has no address to listen on, and the
// start stops there.
TEST_F(DaemonProcessTest, WithoutAnyHostTheEngineHasNoAddressAndTheStartStops) {
  const fs::path d = dir("p2p_no_host");
  DaemonProcess daemon(
      d / "home",
      {write_config(
          d, absl::StrReplaceAll(kGoodConfig, {{"{host: 127.0.0.1, port: 0}", "{port: 0}"}}))});
  EXPECT_EQ(daemon.wait_exit(), 5) << daemon.all();
  EXPECT_EQ(daemon.count("] Failed to initialize communication engine: failed to open server :0"),
            1)
      << daemon.all();
  EXPECT_EQ(daemon.count("initialized on"), 0) << daemon.all();
}

TEST_F(DaemonProcessTest, ATakenP2pPortStopsTheStartWithExitFive) {
  const LoopbackSocket taken(/*listening=*/true);
  const fs::path d = dir("p2p_taken");
  const std::string config = absl::StrReplaceAll(
      kGoodConfig,
      {{"num_threads: 2", absl::StrCat("num_threads: 2\n  p2p_listen: {port: ", taken.port, "}")}});
  DaemonProcess daemon(d / "home", {write_config(d, config)});
  EXPECT_EQ(daemon.wait_exit(), 5) << daemon.all();
  // The listen host stands in for the P2P host; the line carries the message without its code.
  EXPECT_EQ(daemon.count(absl::StrCat("] Failed to initialize communication engine: failed to open "
                                      "server 127.0.0.1:",
                                      taken.port, ": Address already in use\n")),
            1)
      << daemon.all();
  EXPECT_EQ(daemon.count("listening on"), 0);
}

// A port that another socket holds, as the gRPC listen port or the peer port: the start ends with
// the status of a start-up failure and the daemon's last ERROR line says why. The peer port's line
// names the address, on its own; the gRPC server's failure is the application's own text, after
// the gRPC library's report of the address.
TEST_F(DaemonProcessTest, APortInUseEndsTheStartWithItsOwnLine) {
  struct Case {
    const char* name;
    const char* section;  // "listen" or "p2p_listen" takes the port
    int exit_status;
    std::string says;  // how the last ERROR line ends; the port follows when names_address
    bool names_address;
  };
  const Case cases[] = {
      {"grpc", "listen", 2, "] Failed to start daemon app: INTERNAL: Failed to start gRPC server\n",
       false},
      {"p2p", "p2p_listen", 5,
       "] Failed to initialize communication engine: failed to open server 127.0.0.1:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopbackSocket taken(/*listening=*/true);
    const fs::path d = dir(absl::StrCat("port_in_use_", c.name));
    const std::string port = absl::StrCat("port: ", taken.port);
    const std::string config =
        absl::StrReplaceAll(advertised_config(),
                            {{absl::StrCat("\n  ", c.section, ": {host: 127.0.0.1, port: 0}"),
                              absl::StrCat("\n  ", c.section, ": {host: 127.0.0.1, ", port, "}")}});
    ASSERT_TRUE(absl::StrContains(config, port)) << config;
    DaemonProcess daemon(d / "home", {write_config(d, config)});
    EXPECT_EQ(daemon.wait_exit(), c.exit_status) << daemon.all();
    const std::vector<std::string> errors = daemon.errors();
    ASSERT_FALSE(errors.empty()) << daemon.all();
    const std::string says =
        c.names_address ? absl::StrCat(c.says, taken.port, ": Address already in use\n") : c.says;
    EXPECT_TRUE(absl::EndsWith(errors.back(), says)) << errors.back();
    if (c.names_address) {
      for (const std::string& line : errors) {
        EXPECT_TRUE(absl::StrContains(line, "Address already in use\n")) << line;
        EXPECT_FALSE(absl::StrContains(line, "{")) << line;
      }
    }
    EXPECT_EQ(daemon.count("marrowgate-daemon listening on"), 0) << daemon.all();
  }
}

// MARROWGATE_CUDA_BACKEND set by hand outside a test harness: neither "fake" (the simulated GPU
// stays out of production) nor a value that selects no backend starts the daemon; each stops the
// start with exit 6 and one ERROR line naming why, not a fatal check's stack trace.
TEST_F(DaemonProcessTest, ABackendThatCannotBeSelectedStopsTheStartInOneLine) {
  const DaemonProcess::Env outside_tests = {{"TEST_TMPDIR", DaemonProcess::kUnset},
                                            {"TEST_SRCDIR", DaemonProcess::kUnset},
                                            {"PYTEST_CURRENT_TEST", DaemonProcess::kUnset}};
  struct Case {
    const char* name;
    const char* backend;
    std::string status;
  };
  const Case cases[] = {
      {"fake_outside_tests", "fake",
       "FAILED_PRECONDITION: MARROWGATE_CUDA_BACKEND=fake is restricted to test environments. "
       "Detected test env: no (TEST_SRCDIR=unset, TEST_TMPDIR=unset, PYTEST_CURRENT_TEST=unset)"},
      {"bogus", "bogus",
       "INVALID_ARGUMENT: Invalid value for MARROWGATE_CUDA_BACKEND: bogus (expected 'real' or "
       "'fake')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir(c.name);
    DaemonProcess::Env env = outside_tests;
    env.emplace_back("MARROWGATE_CUDA_BACKEND", c.backend);
    DaemonProcess daemon(d / "home", {write_config(d, kGoodConfig)}, env);
    // Its own status: neither the runtime-directory 1 nor the configuration 2.
    EXPECT_EQ(daemon.wait_exit(), 6) << daemon.all();
    const std::vector<std::string> errors = daemon.errors();
    ASSERT_EQ(errors.size(), 1u) << daemon.all();
    EXPECT_TRUE(absl::StrContains(
        errors[0], absl::StrCat("] Check failed: backend_or.status() is OK (", c.status, ")\n")))
        << errors[0];
    EXPECT_EQ(daemon.count("MARROWGATE FAKE CUDA ENABLED"), 0) << daemon.all();
    EXPECT_EQ(daemon.count("stack trace"), 0) << daemon.all();
    EXPECT_EQ(daemon.count("marrowgate-daemon listening on"), 0) << daemon.all();
  }
}

TEST_F(DaemonProcessTest, SecondSignalDoesNotStartASecondShutdown) {
  const fs::path d = dir("two_signals");
  DaemonProcess daemon(d / "home", {write_config(d, kGoodConfig)});
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on")) << daemon.all();
  daemon.signal(SIGINT);
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  EXPECT_EQ(daemon.count("Received signal 2, initiating shutdown..."), 1) << daemon.all();
}

// What an operator reads at start: one line per component at INFO, the simulated GPU once as the
// ERROR banner that says it is for tests only, no other warning or error (nothing for what is off
// by choice: telemetry, high availability), and the configuration once, whatever the verbosity.
// While it lives, this process's soft RLIMIT_MEMLOCK (and so that of the daemons it starts) is
// `soft` bytes; the hard limit stays.
class MemlockSoftLimit {
 public:
  explicit MemlockSoftLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_MEMLOCK, &lowered), 0);
  }
  ~MemlockSoftLimit() { setrlimit(RLIMIT_MEMLOCK, &saved_); }

 private:
  rlimit saved_{};
};

// A start says one line per component and warns of nothing that the run proves false: telemetry
// is off by choice (its own INFO line says so), and the memory-lock limit (64 KiB here, below the
// 9 MiB of pinned classes) does not bind the simulated backend, which registers its pools
// without locking pages.
TEST_F(DaemonProcessTest, StartUpSaysOneLinePerComponentAndTheConfigurationOnce) {
  const MemlockSoftLimit memlock(64 * 1024);
  struct Case {
    const char* name;
    std::string extra;  // appended to the configuration
    int config_lines;   // "Config: " dumps
  };
  const Case cases[] = {
      {"default", "", 1},
      {"verbose", "observability:\n  logging: {level: info, vlog_level: 1}\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir(absl::StrCat("startup_", c.name));
    DaemonProcess daemon(d / "home", {write_config(d, std::string(kGoodConfig) + c.extra)});
    ASSERT_TRUE(daemon.read_until("Deferred daemon startup tasks completed")) << daemon.all();
    const std::string out = daemon.all();
    int lines = 0, warnings = 0, errors = 0;
    for (absl::string_view line : absl::StrSplit(out, '\n', absl::SkipEmpty())) {
      // Log records only: the configuration dump goes on over lines of its own.
      if (line.size() < 2 || !absl::ascii_isdigit(line[1])) continue;
      ++lines;
      if (absl::StartsWith(line, "W")) {
        ++warnings;
        ADD_FAILURE() << line;
      }
      if (absl::StartsWith(line, "E")) {
        ++errors;
        EXPECT_TRUE(absl::StrContains(
            line, "] ==================== MARROWGATE FAKE CUDA ENABLED ===================="))
            << line;
      }
    }
    EXPECT_EQ(warnings, 0) << out;
    EXPECT_EQ(daemon.count("] OpenTelemetry disabled via config"), 1) << out;
    EXPECT_EQ(errors, 1) << out;
    EXPECT_EQ(daemon.count("This mode is TEST ONLY. GPU operations are simulated"), 1) << out;
    EXPECT_EQ(daemon.count("] Config: "), c.config_lines) << out;
    EXPECT_EQ(daemon.count("] Daemon API controllers: status, leases, replica status, persistence, "
                           "materialization (disk imports), registration, key mappings, "
                           "byte-artifact homes and requester calls"),
              1)
        << out;
    EXPECT_EQ(daemon.count("] Global store: none (high availability off)"), 1) << out;
    if (std::string(c.name) == "default") {
      // The banner's message takes 7 of them, the store engine's start-up lines five.
      EXPECT_LE(lines, 41) << out;
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  }
}

// A second daemon started beside a running one (a second `make run`) is refused before it can
// touch what the first one serves: the same runtime root is locked, the same local handle socket
// is live, the same port is taken. The first daemon keeps serving its clients throughout, and a
// daemon killed with SIGKILL leaves nothing that blocks the next start on its runtime root.
TEST_F(DaemonProcessTest, ASecondDaemonBesideARunningOneIsRefusedAndTheFirstServesOn) {
  auto first = marrowgate::testing::TestDaemon::start({.name = "first_of_two"});
  ASSERT_TRUE(first.ok()) << first.status();
  marrowgate::testing::TestDaemon& a = **first;
  const fs::path home = a.dir() / "home";
  // The first one's configuration with its port named, so that a second one asks for it too.
  const std::string same = absl::StrReplaceAll(
      a.config_text(), {{"port: 0}\n  p2p", absl::StrCat("port: ", a.port(), "}\n  p2p")}});
  ASSERT_NE(same, a.config_text());
  const fs::path other_socket_dir = dir("second_socket");
  struct Case {
    const char* name;
    fs::path home;
    std::string config;
    std::string error;  // the one ERROR line's words
  };
  const Case cases[] = {
      {"same runtime root", home, same,
       absl::StrCat("another marrowgate-daemon (pid ", a.process().pid(), ") holds ")},
      {"same socket", dir("second_home_a") / "home", same,
       "local handle socket is served by a live process: " + a.local_handle_socket()},
      {"same port", dir("second_home_b") / "home",
       absl::StrReplaceAll(
           same, {{a.local_handle_socket(), (other_socket_dir / "handles.sock").string()}}),
       absl::StrCat("127.0.0.1:", a.port())},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config_dir = dir(absl::StrCat("second_config_", n++));
    DaemonProcess second(c.home, {write_config(config_dir, c.config)},
                         {{"MARROWGATE_CUDA_BACKEND", "fake"}});
    EXPECT_EQ(second.wait_exit(), 2) << second.all();
    const std::vector<std::string> errors = second.errors();
    ASSERT_FALSE(errors.empty()) << second.all();
    EXPECT_TRUE(absl::StrContains(errors[0], c.error)) << second.all();
    EXPECT_TRUE(a.serving()) << a.process().all();
    EXPECT_EQ(local_handle_request(a.local_handle_socket(), {2, "unknown-token"}).status, 1);
  }

  // Killed, the first leaves its lock to the kernel and a stale socket that the next start on
  // its runtime root replaces.
  a.process().signal(SIGKILL);
  a.process().wait_exit();
  ASSERT_TRUE(fs::exists(a.local_handle_socket()));
  DaemonProcess again(home, {"--config=" + (a.dir() / "daemon.yaml").string()},
                      {{"MARROWGATE_CUDA_BACKEND", "fake"}});
  ASSERT_TRUE(again.read_until("marrowgate-daemon listening on")) << again.all();
  EXPECT_EQ(local_handle_request(a.local_handle_socket(), {2, "unknown-token"}).status, 1);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.all();
}

// Two daemons of the same runtime root with ids of their own both serve, each from its own
// directory; the shared id file holds the id of the one that started last.
TEST_F(DaemonProcessTest, DaemonsOfTwoConfiguredIdsShareOneRuntimeRoot) {
  auto first = marrowgate::testing::TestDaemon::start({.name = "node_a", .daemon_id = "node-a"});
  ASSERT_TRUE(first.ok()) << first.status();
  marrowgate::testing::TestDaemon& a = **first;
  const fs::path home = a.dir() / "home";
  const fs::path socket_dir = dir("node_b_socket");
  const std::string config = absl::StrReplaceAll(
      a.config_text(),
      {{a.local_handle_socket(), (socket_dir / "handles.sock").string()}, {"node-a", "node-b"}});
  ASSERT_TRUE(absl::StrContains(config, "node-b"));
  DaemonProcess b(home, {write_config(dir("node_b_config"), config)},
                  {{"MARROWGATE_CUDA_BACKEND", "fake"}});
  ASSERT_TRUE(b.read_until("marrowgate-daemon listening on")) << b.all();
  EXPECT_EQ(b.count("Using configured daemon_id=node-b"), 1) << b.all();
  EXPECT_TRUE(a.serving()) << a.process().all();
  EXPECT_EQ(local_handle_request(a.local_handle_socket(), {2, "unknown-token"}).status, 1);
  EXPECT_EQ(local_handle_request((socket_dir / "handles.sock").string(), {2, "unknown-token"}).status,
            1);
  std::string id;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.path().filename() == "daemon_id") std::ifstream(e.path()) >> id;
  }
  EXPECT_EQ(id, "node-b");
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait_exit(), 0) << b.all();
  EXPECT_TRUE(a.serving()) << a.process().all();
}

// Where the runtime tree cannot be had the start stops with the status its table gives: no
// runtime root at all leaves no daemon id (2); a daemon directory that cannot be made leaves no
// import root (1).
TEST_F(DaemonProcessTest, AnUnusableRuntimeTreeStopsTheStartWithItsExitStatus) {
  const fs::path d = dir("no_home");
  // An empty MARROWGATE_HOME counts as unset.
  DaemonProcess homeless(fs::path(), {write_config(d, kGoodConfig)},
                         {{"HOME", DaemonProcess::kUnset}});
  EXPECT_EQ(homeless.wait_exit(), 2) << homeless.all();
  ASSERT_EQ(homeless.errors().size(), 1u) << homeless.all();
  EXPECT_TRUE(absl::StrContains(homeless.errors()[0],
                                "] Failed to resolve daemon_id: INVALID_ARGUMENT: HOME is not set; "
                                "cannot resolve MarrowGate runtime root"))
      << homeless.all();

  // A start that stops at its storage path has made the tree; then "daemons" is a plain file.
  const fs::path t = dir("no_daemon_dir");
  const std::string config =
      absl::StrCat(kGoodConfig, "lifecycle:\n  handle_leases: {local_handle_socket_path: ",
                   (t / "handles.sock").string(), "}\n");
  const std::string missing_storage = absl::StrReplaceAll(
      config, {{"num_threads: 2", "num_threads: 2\n  storage_path: " + (t / "nope").string()}});
  DaemonProcess first(t / "home", {write_config(t, missing_storage)});
  ASSERT_EQ(first.wait_exit(), 2) << first.all();
  fs::path runtime;
  for (const auto& e : fs::recursive_directory_iterator(t / "home")) {
    if (e.path().filename() == "daemon_id") runtime = e.path().parent_path();
  }
  ASSERT_FALSE(runtime.empty()) << first.all();
  std::ofstream(runtime / "daemons") << "not a directory";
  DaemonProcess daemon(t / "home", {write_config(t, config)});
  EXPECT_EQ(daemon.wait_exit(), 1) << daemon.all();
  ASSERT_EQ(daemon.errors().size(), 1u) << daemon.all();
  EXPECT_TRUE(absl::StrContains(daemon.errors()[0],
                                "] Failed to resolve daemon runtime dir for import root: "))
      << daemon.all();
  EXPECT_EQ(daemon.count("listening on"), 0);
}

// A daemon that refuses to start after it listens (a loopback address to advertise to its global
// store) ends the harness's start with its own error and its exit, not with a guess at its ports
// or a wait for it to become READY.
TEST_F(DaemonProcessTest, AStartTheDaemonRefusesAfterListeningNamesItsErrorAndExit) {
  auto store = start_noop_store();
  ASSERT_TRUE(store.ok()) << store.status();
  marrowgate::testing::TestDaemon::Setup setup;
  setup.name = "refused_after_listening";
  setup.global_store_address = (*store)->address();
  setup.section_lines["server"] = "  advertise: {host: 127.0.0.1}\n";
  auto started = marrowgate::testing::TestDaemon::start(std::move(setup));
  ASSERT_FALSE(started.ok());
  const std::string message(started.status().message());
  EXPECT_TRUE(absl::StrContains(message, "exited with status 2; its errors:\nE")) << message;
  EXPECT_TRUE(absl::StrContains(
      message,
      "Failed to start daemon app: INVALID_ARGUMENT: Global Store registration requires "
      "advertise_host to be routable when configured"))
      << message;
}

// The global store is reached only with high availability on, and then at the first endpoint:
// endpoints configured with it off give no client, and of two endpoints the second is never
// called.
TEST_F(DaemonProcessTest, TheGlobalStoreIsTheFirstEndpointAndOnlyWithHighAvailability) {
  auto store = start_noop_store();
  ASSERT_TRUE(store.ok()) << store.status();
  auto unused = start_noop_store();
  ASSERT_TRUE(unused.ok()) << unused.status();
  const std::string endpoints = absl::StrCat(
      "  global_store_endpoints: [{host: 127.0.0.1, port: ", port_of((*store)->address()),
      "}, {host: 127.0.0.1, port: ", port_of((*unused)->address()), "}]\n");
  {
    const fs::path d = dir("ha_off_with_endpoints");
    DaemonProcess daemon(
        d / "home",
        {write_config(d, absl::StrCat(advertised_config(), "high_availability:\n  enabled: false\n",
                                      endpoints))});
    ASSERT_TRUE(daemon.read_until("Deferred daemon startup tasks completed")) << daemon.all();
    EXPECT_EQ(daemon.count("] Global store: none (high availability off)"), 1) << daemon.all();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
    EXPECT_TRUE((*store)->calls().empty());
  }
  {
    const fs::path d = dir("ha_two_endpoints");
    DaemonProcess daemon(
        d / "home",
        {write_config(d, absl::StrCat(advertised_config(), "high_availability:\n  enabled: true\n",
                                      endpoints))});
    ASSERT_TRUE((*store)->wait_for_calls("RegisterWorker", 1, absl::Seconds(30))) << daemon.all();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
    EXPECT_TRUE((*unused)->calls().empty());
  }
}

// A storage path given through a symbolic link reaches the store engine resolved, the link and
// its ".." taken out.
TEST_F(DaemonProcessTest, AStoragePathThroughALinkIsHandedOnResolved) {
  const fs::path d = dir("storage_link");
  fs::create_directories(d / "real" / "models");
  fs::create_directory_symlink(d / "real", d / "link");
  const fs::path real = fs::canonical(d / "real" / "models");
  DaemonProcess daemon(
      d / "home",
      {write_config(d, absl::StrReplaceAll(kGoodConfig,
                                           {{"num_threads: 2",
                                             "num_threads: 2\n  storage_path: " +
                                                 (d / "link" / "models" / ".." / "models").string()}}))});
  ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on")) << daemon.all();
  EXPECT_EQ(daemon.count("] Storage path: " + real.string() + "\n"), 1) << daemon.all();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
}

// A host whose sealable memory files cannot be sized stops a start that shares CPU memory, once
// the local handle socket path has been chosen and checked, with exit status 2 and one line; a
// start that shares none is not held by it. The file-size limit (below the probe's 4 KiB, above
// everything the start writes to disk first) makes the kernel refuse to grow any memfd.
TEST_F(DaemonProcessTest, UnusableSealableMemoryFilesStopOnlyAStartThatSharesCpuMemory) {
  constexpr uint64_t kFileSizeLimit = 2048;
  {
    const fs::path d = dir("memfd_refused");
    DaemonProcess daemon(d / "home", {write_config(d, kGoodConfig)}, {}, {}, 0, kFileSizeLimit);
    EXPECT_EQ(daemon.wait_exit(), 2) << daemon.all();
    const std::vector<std::string> errors = daemon.errors();
    ASSERT_EQ(errors.size(), 1u) << daemon.all();
    EXPECT_TRUE(absl::StrContains(errors[0],
                                  "] INVALID_ARGUMENT: CPU shared memory enabled but memfd probe "
                                  "failed: OUT_OF_RANGE: ftruncate probe failed: File too large"))
        << errors[0];
    // The socket path was selected before the probe ran.
    ASSERT_TRUE(
        daemon.read_until("] Auto-selected lifecycle.handle_leases.local_handle_socket_path="))
        << daemon.all();
    EXPECT_TRUE(daemon.read_until("] INVALID_ARGUMENT: CPU shared memory enabled but memfd probe"))
        << daemon.all();
    EXPECT_EQ(daemon.count("listening on"), 0);
  }
  {
    const fs::path d = dir("memfd_unused");
    DaemonProcess daemon(
        d / "home",
        {write_config(
            d, absl::StrReplaceAll(kGoodConfig, {{"streaming_buffer_chunks: 2",
                                                  "streaming_buffer_chunks: 2\n"
                                                  "  cpu_shared_memory: {enabled: false}"}}))},
        {}, {}, 0, kFileSizeLimit);
    ASSERT_TRUE(daemon.read_until("marrowgate-daemon listening on")) << daemon.all();
    EXPECT_EQ(daemon.count("memfd probe failed"), 0) << daemon.all();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.all();
  }
}

TEST_F(DaemonProcessTest, BadConfigurationsStopTheStartWithExitTwo) {
  const fs::path d = dir("bad");
  const fs::path regular_file = d / "plain_file";
  std::ofstream(regular_file) << "x";
  auto with = [](const std::string& from, const std::string& to) {
    return absl::StrReplaceAll(kGoodConfig, {{from, to}});
  };
  struct Case {
    const char* name;
    std::string config;  // empty: no --config flag at all
    std::string first_words;
    DaemonProcess::Env env = {};
    uint64_t host_memory_bytes = 0;  // 0: the host's own memory; else a view that reports this
  };
  const Case cases[] = {
      {"no_flag", "", "Missing required --config=/path/to/store_daemon_config.{yaml,json}"},
      {"unknown_key", with("num_threads: 2", "num_threads: 2\n  colour: blue"),
       "Failed to load config: INVALID_ARGUMENT:"},
      {"unsafe_daemon_id", std::string(kGoodConfig) + "daemon_id: ../../elsewhere\n",
       "Failed to resolve daemon_id: INVALID_ARGUMENT: daemon_id is not a valid path component"},
      {"storage_path_is_a_file",
       with("num_threads: 2", "num_threads: 2\n  storage_path: " + regular_file.string()),
       "INVALID_ARGUMENT: server.storage_path must be a directory: " + regular_file.string()},
      {"storage_path_missing",
       with("num_threads: 2", "num_threads: 2\n  storage_path: " + (d / "nope").string()),
       "INVALID_ARGUMENT: server.storage_path does not exist: "},
      {"no_pinned_memory", std::string(kGoodConfig, std::string(kGoodConfig).find("pinned_memory")),
       "INVALID_ARGUMENT: pinned_memory is required (no legacy pinned pool fields exist)"},
      {"missing_class", with("    - {name: comm_cpu, slice_bytes: 64KB, pool_bytes: 256KB}\n", ""),
       "INVALID_ARGUMENT: pinned_memory must define required classes: engine, comm_gpu, comm_cpu"},
      {"chunk_not_slice_multiple", with("artifact_chunk_bytes: 8MB", "artifact_chunk_bytes: 6MB"),
       "INVALID_ARGUMENT: engine.artifact_chunk_bytes must be a multiple of"},
      {"engine_too_small", with("streaming_buffer_chunks: 2", "streaming_buffer_chunks: 3"),
       "INVALID_ARGUMENT: pinned_memory.classes[name=engine] cannot cover GPU concurrency: "},
      {"comm_gpu_too_small", with("pool_bytes: 768KB", "pool_bytes: 704KB"),
       "INVALID_ARGUMENT: pinned_memory.classes[name=comm_gpu] too small: capacity_slices=11"},
      {"bare_socket_name",
       std::string(kGoodConfig) +
           "lifecycle:\n  handle_leases: {local_handle_socket_path: x.sock}\n",
       "INVALID_ARGUMENT: local handle socket path is invalid: INVALID_ARGUMENT: "
       "local_handle_socket_path must include a parent directory: x.sock"},
      {"trusted_root_missing",
       std::string(kGoodConfig) +
           "public_disk_source:\n  trusted_root_policies:\n    - {root_path: " +
           (d / "gone").string() + "}\n",
       "INVALID_ARGUMENT: public_disk_source.trusted_root_policies.root_path invalid ("},
      {"unix_listen_host",
       with("listen: {host: 127.0.0.1, port: 0}", "listen: {host: \"unix:/tmp/mg.sock\", port: 0}"),
       "Failed to load config: INVALID_ARGUMENT: server.listen.host must be an IP address or a "
       "host name (the daemon API listens on TCP only), got \"unix:/tmp/mg.sock\""},
      {"too_many_lanes", with("tcp_conn_count: 2", "tcp_conn_count: 65"),
       "Failed to load config: INVALID_ARGUMENT: communicator.transport.tcp_conn_count must be "
       "at most 64, got 65"},
      {"tls_key_missing",
       with("num_threads: 2", "num_threads: 2\n  grpc:\n    tls: {enabled: true, cert_file: " +
                                  regular_file.string() + ", key_file: " + (d / "k").string() +
                                  "}"),
       "INVALID_ARGUMENT: server.grpc.tls.key_file cannot be read: "},
      {"unusable_session_name",
       kGoodConfig,
       "INVALID_ARGUMENT: lifecycle.handle_leases.local_handle_socket_path is empty and "
       "auto-discovery failed: ",
       {{"MARROWGATE_INSTANCE", "../../x"}}},
      // 32 MiB free against 9 MiB of pinned classes and the 64 MiB stable tier.
      {"host_memory_short",
       kGoodConfig,
       "RESOURCE_EXHAUSTED: startup memory preflight failed: RESOURCE_EXHAUSTED: Insufficient "
       "startup memory: available=33554432B (0.03GiB) total_required=",
       {},
       uint64_t{32} << 20},
      // 120 MiB free holds the pinned classes and the stable tier (80 MiB with their headroom),
      // but not a 64 MiB prefaulted host reserve beside them.
      {"host_reserve_short",
       with("streaming_buffer_chunks: 2",
            "streaming_buffer_chunks: 2\n  cpu_shared_memory: {enabled: true, prefault_bytes: 64MB}"),
       "RESOURCE_EXHAUSTED: startup memory preflight failed: RESOURCE_EXHAUSTED: Insufficient "
       "startup memory: available=125829120B (0.12GiB) total_required=",
       {},
       uint64_t{120} << 20},
  };
  const bool memory_views = marrowgate::testing::host_memory_view_supported();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host_memory_bytes != 0 && !memory_views) continue;  // no user namespaces here
    const fs::path case_dir = dir(absl::StrCat("bad_", c.name));
    std::vector<std::string> args;
    if (!c.config.empty()) args.push_back(write_config(case_dir, c.config));
    fs::path meminfo;
    if (c.host_memory_bytes != 0) {
      meminfo = case_dir / "meminfo";
      std::ofstream(meminfo) << marrowgate::testing::meminfo_reporting(c.host_memory_bytes);
    }
    DaemonProcess daemon(case_dir / "home", args, c.env, meminfo);
    EXPECT_EQ(daemon.wait_exit(), 2) << daemon.all();
    const std::vector<std::string> errors = daemon.errors();
    ASSERT_EQ(errors.size(), 1u) << daemon.all();
    EXPECT_TRUE(absl::StrContains(errors[0], "] " + c.first_words)) << errors[0];
    EXPECT_EQ(daemon.count("listening on"), 0);
  }
  // An empty flag counts as missing, and nothing is created on disk.
  const fs::path empty_dir = dir("empty_flag");
  DaemonProcess empty(empty_dir / "home", {"--config="});
  EXPECT_EQ(empty.wait_exit(), 2);
  EXPECT_EQ(empty.count("Missing required --config"), 1);
  EXPECT_FALSE(fs::exists(empty_dir / "home"));
}

}  // namespace

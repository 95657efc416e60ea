// The local handle socket served for real: client processes (the local_handle_client helper,
// started with fork and exec) connect, trade tokens for descriptors and map them; a killed
// client is reaped and found by the process monitor, whose exit callback does what the daemon
// kernel's does, after which nothing of it may be left. Waits are bounded and nothing depends
// on timing except the server's own 200 ms request deadline, which is only waited for.
#include "daemon/state/handles/local_handle_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "core/common/descriptor_budget.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fake_replica_exports.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/testing/fd_census.h"
#include "daemon/state/testing/local_handle_client.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::to_lower_hex;
using common::otel::testing::RecordingMeterProvider;
using store::DeviceKey;
using store::loading::ReplicaKey;
using testing::ClientProcess;
using testing::FakeReplicaExports;
using testing::FakeUseLeases;
using testing::local_handle_request;
using testing::LocalHandleReply;
using testing::LocalHandleRequest;
using testing::other_uid_skip_reason;

// Which pids the exit callback has handled.
class HandledExits {
 public:
  void record(int pid) {
    absl::MutexLock lock(&mu_);
    pids_.push_back(pid);
    changed_.SignalAll();
  }
  bool wait_for(int pid) {
    absl::MutexLock lock(&mu_);
    const absl::Time give_up = absl::Now() + absl::Seconds(60);
    while (std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) {
      if (changed_.WaitWithDeadline(&mu_, give_up)) return false;
    }
    return true;
  }

 private:
  absl::Mutex mu_;
  absl::CondVar changed_;
  std::vector<int> pids_ ABSL_GUARDED_BY(mu_);
};

ReplicaKey host_key() {
  ReplicaKey key;
  key.artifact_id = "mi2:test-artifact";
  key.device = DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
  return key;
}

class LocalHandleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/mg-lhs-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    socket_path_ = dir_ + "/local_handle.sock";
    leases_.set_pid_monitor(&monitor_);
    regions_.set_release_listener({});
    monitor_.start();
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (replica_ >= 0) close(replica_);
    monitor_.stop();
    std::filesystem::remove_all(dir_);
  }
  void start_server(bool cpu_shared_memory = true) {
    start_server(LocalHandleServer::Options{socket_path_, cpu_shared_memory});
  }
  void start_server(LocalHandleServer::Options options) {
    server_ = std::make_unique<LocalHandleServer>(std::move(options), &regions_, &handle_leases_);
    ASSERT_TRUE(server_->start().ok());
  }
  // A sealed replica memfd of one page and a token of this process for it.
  std::string sealed_memfd_token() {
    replica_ = memfd_create("replica", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(ftruncate(replica_, 4096), 0);
    EXPECT_EQ(fcntl(replica_, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
    absl::StatusOr<std::string> token = handle_leases_.mint_cpu_memfd_lease(
        host_key(), getpid(), {replica_, 4096, 0}, std::vector<uint32_t>{0});
    EXPECT_TRUE(token.ok()) << token.status();
    return token.value_or("");
  }
  LocalHandleReply request(LocalHandleRequest r) { return local_handle_request(socket_path_, r); }
  // Of `count` fetches of `token`'s memfd by this process, one after another and each waiting at
  // most 30 s, how many were answered with it.
  int fetches_served(const std::string& token, int count) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
      LocalHandleRequest fetch{1, token};
      fetch.timeout_ms = 30000;
      LocalHandleReply reply = request(fetch);
      if (reply.status == 0 && reply.fd >= 0) ++served;
      if (reply.fd >= 0) close(reply.fd);
    }
    return served;
  }

  // What the daemon kernel's exit callback does, in its order.
  void on_exit(const common::ProcessOwner& owner) {
    leases_.end_owner(owner);
    refs_.remove_owners([&owner](const common::ProcessOwner& held) { return held == owner; });
    regions_.release_regions_of(owner);
    handle_leases_.release_for(owner);
    exits_.record(owner.pid);
  }

  const std::shared_ptr<RecordingMeterProvider> meters_ =
      common::otel::testing::process_recording_meter_provider();
  std::string dir_;
  std::string socket_path_;
  HandledExits exits_;
  PidMonitor monitor_{[this](const common::ProcessOwner& owner) { on_exit(owner); }, 50};
  FakeUseLeases leases_;
  FakeReplicaExports exports_;
  RefTracker refs_;
  LifecycleKernel kernel_{"daemon-a"};
  RegionRegistry regions_{RegionRegistry::Options()};
  HandleLeaseRegistry handle_leases_{&exports_, &leases_, &kernel_, {}};
  std::unique_ptr<LocalHandleServer> server_;
  int replica_ = -1;
};

// A connection whose bytes the test sends itself, at its own pace.
class RawClient {
 public:
  explicit RawClient(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ =
        fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
    if (received_fd_ >= 0) close(received_fd_);
  }

  bool connected() const { return connected_; }
  // The request's first bytes: opcode and the token's length.
  static std::string header(uint8_t opcode, uint32_t length) {
    std::string bytes(1, static_cast<char>(opcode));
    bytes.append(reinterpret_cast<const char*>(&length), sizeof(length));
    return bytes;
  }
  // False once the daemon has closed its end.
  bool send_bytes(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether a reply or the end of the connection is there to read, waiting at most `wait_ms`.
  bool answered(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1;
  }
  // The reply byte, -1 when the daemon closed without one; a descriptor sent with it is kept.
  int reply() {
    const LocalHandleReply got = testing::read_local_handle_reply(fd_);
    if (got.fd >= 0) received_fd_ = got.fd;
    return got.status;
  }
  int received_fd() const { return received_fd_; }

 private:
  const int fd_;
  bool connected_ = false;
  int received_fd_ = -1;
};

TEST_F(LocalHandleServerTest, AClientTradesItsTokenForAReadOnlyMemfdAndLeavesNothingWhenKilled) {
  // A host replica's memfd: 8 KiB, the export is its second page.
  const int replica = memfd_create("replica", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(replica, 8192), 0);
  std::string pattern;
  for (int i = 0; i < 64; ++i) pattern.push_back(static_cast<char>(i * 7 + 3));
  ASSERT_EQ(pwrite(replica, pattern.data(), pattern.size(), 4096), 64);
  ASSERT_EQ(fcntl(replica, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);  // as a finished load leaves it
  const int memfds_before = testing::open_fds_linking_to("/memfd:");
  start_server();

  ClientProcess client({socket_path_, "1", "-", "--map", "4096", "4096", "--hold"});
  const ReplicaKey key = host_key();
  absl::StatusOr<std::string> token = handle_leases_.mint_cpu_memfd_lease(
      key, client.pid(), {replica, 4096, 4096}, std::vector<uint32_t>{0});
  ASSERT_TRUE(token.ok()) << token.status();
  refs_.add_ref(key, client.pid());  // as the service that handed out the handle does
  client.send_line(to_lower_hex(*token));
  std::map<std::string, std::string> report = client.read_report();
  EXPECT_EQ(report["reply"], "0");
  EXPECT_EQ(report["fd"], "yes");
  EXPECT_EQ(report["rmap"], "ok");
  EXPECT_EQ(report["bytes"], to_lower_hex(pattern));
  EXPECT_EQ(report["write"], "fail");
  EXPECT_EQ(report["ftruncate"], "fail");
  EXPECT_EQ(report["wmap"], "fail");
  EXPECT_EQ(leases_.leases_of(client.pid()), 2u);  // its export lease and its receiver hold
  EXPECT_TRUE(monitor_.watching(client.pid()));

  // The same token can be fetched again while the lease lives; that process's hold ends with it.
  {
    ClientProcess second({socket_path_, "1", to_lower_hex(*token)});
    EXPECT_EQ(second.read_report()["reply"], "0");
    second.close_stdin();
    second.reap();
    ASSERT_TRUE(exits_.wait_for(second.pid()));
    EXPECT_EQ(leases_.leases_of(second.pid()), 0u);
  }

  client.kill_and_reap();
  ASSERT_TRUE(exits_.wait_for(client.pid()));
  EXPECT_EQ(handle_leases_.lease_count(HandleLeaseRegistry::Kind::kCpuMemfd), 0u);
  EXPECT_EQ(leases_.live_leases(), 0u);
  EXPECT_TRUE(refs_.keys().empty());
  EXPECT_EQ(handle_leases_.cpu_export_count(), 0u);
  auto gauge = meters_->collect("mw_handle_cpu_exports_active_gauge");
  ASSERT_FALSE(gauge.empty());
  EXPECT_EQ(gauge.back().value, 0.0);
  EXPECT_EQ(kernel_.capability_count(), 0u);
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
  EXPECT_FALSE(monitor_.watching(client.pid()));
  EXPECT_TRUE(exports_.exported(key, common::memory::MemoryLocation::kCpu).empty());
  EXPECT_EQ(exports_.stable_leases(), 0);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:"), memfds_before);
  close(replica);
}

TEST_F(LocalHandleServerTest, RequestsAndTheirReplies) {
  common::memory::testing::LogCapture log(/*verbosity=*/2);
  start_server();
  const int replica = memfd_create("replica", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(replica, 4096), 0);
  ASSERT_EQ(fcntl(replica, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
  absl::StatusOr<std::string> cpu = handle_leases_.mint_cpu_memfd_lease(
      host_key(), getpid(), {replica, 4096, 0}, std::vector<uint32_t>{0});
  ASSERT_TRUE(cpu.ok());
  // A replica whose load has not sealed it yet, and a publisher's own memfd, which it fills.
  const int loading = memfd_create("loading", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(loading, 4096), 0);
  ReplicaKey loading_key = host_key();
  loading_key.artifact_id = "mi2:still-loading";
  absl::StatusOr<std::string> unsealed = handle_leases_.mint_cpu_memfd_lease(
      loading_key, getpid(), {loading, 4096, 0}, std::vector<uint32_t>{0});
  ASSERT_TRUE(unsealed.ok());
  ReplicaKey pending_key = host_key();
  pending_key.artifact_id = "pending-registration";
  absl::StatusOr<std::string> publisher = handle_leases_.mint_cpu_memfd_lease(
      pending_key, getpid(), {loading, 4096, 0, /*writable=*/true}, std::vector<uint32_t>{0});
  ASSERT_TRUE(publisher.ok());
  ReplicaKey gpu = host_key();
  gpu.device = DeviceKey{DeviceKey::Kind::kGpu, 0, "GPU-0"};
  exports_.set_size(gpu, 100);
  absl::StatusOr<std::string> ipc = handle_leases_.mint_cuda_ipc_lease(gpu, getpid());
  ASSERT_TRUE(ipc.ok());

  struct Case {
    const char* name;
    LocalHandleRequest request;
    int want;
    std::string failure;  // the status its connection is logged with; empty when served
  };
  const Case cases[] = {
      {"unknown token", {1, "no-such-token"}, 1, "NOT_FOUND: lease_token not found"},
      {"release unknown", {2, "no-such-token"}, 1, "NOT_FOUND: "},
      {"cuda ipc token for a memfd", {1, *ipc}, 2,
       "FAILED_PRECONDITION: lease_token is not a CPU memfd export token"},
      {"unknown opcode", {7, "x"}, 4, "INVALID_ARGUMENT: unknown opcode"},
      {"length 0", {2, "x", 0}, 4, "INVALID_ARGUMENT: invalid lease_token length"},
      {"length 1025", {2, std::string(1025, 'a'), 1025}, 4,
       "INVALID_ARGUMENT: invalid lease_token length"},
      {"length 1024", {2, std::string(1024, 'a')}, 1, "NOT_FOUND: "},
      {"opcode then close", {2, "x", -1, /*opcode_only=*/true}, 4,
       "UNAVAILABLE: peer closed connection"},
      {"header then close", {2, "x", -1, false, /*header_only=*/true}, 4,
       "UNAVAILABLE: peer closed connection"},
      {"nothing sent", {2, "", -1, false, false, /*silent=*/true}, -1,
       "DEADLINE_EXCEEDED: read timed out"},
      {"an unsealed replica memfd", {1, *unsealed}, 2, "FAILED_PRECONDITION: "},
      {"a publisher's unsealed memfd", {1, *publisher}, 0, ""},
      {"the memfd", {1, *cpu}, 0, ""},
      {"the memfd again", {1, *cpu}, 0, ""},
      {"release it", {2, *cpu}, 0, ""},
      {"then it is gone", {1, *cpu}, 1, "NOT_FOUND: "},
  };
  constexpr absl::string_view kFailed = "LocalHandleServer: connection handling failed: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int failed_before = log.count(kFailed);
    const int this_failure_before = log.count(absl::StrCat(kFailed, c.failure));
    LocalHandleReply reply = request(c.request);
    ASSERT_TRUE(reply.connected);
    EXPECT_EQ(reply.status, c.want);
    EXPECT_EQ(reply.fd >= 0, c.want == 0 && c.request.opcode != 2);
    if (reply.status >= 0) {
      EXPECT_TRUE(reply.closed_after);
    }
    if (reply.fd >= 0) close(reply.fd);
    // Logged once the connection is closed, which the client may see first.
    if (!c.failure.empty()) {
      EXPECT_TRUE(common::testing::eventually(
          [&] { return log.count(absl::StrCat(kFailed, c.failure)) > this_failure_before; }))
          << log.text();
    }
    EXPECT_EQ(log.count(kFailed), failed_before + (c.failure.empty() ? 0 : 1)) << log.text();
  }
  EXPECT_EQ(request({2, *unsealed}).status, 0);
  EXPECT_EQ(request({2, *publisher}).status, 0);
  EXPECT_EQ(handle_leases_.cpu_export_count(), 0u);
  close(loading);
  close(replica);
}

// A client that sends nothing and one that trickles its token a byte at a time, connected first,
// hold up no other client: its fetch is answered while they are still sending, and each of them
// is let go at its request's deadline, however steadily its bytes come.
TEST_F(LocalHandleServerTest, StalledAndTricklingClientsHoldUpNoOtherClient) {
  common::memory::testing::LogCapture log(/*verbosity=*/2);
  start_server();
  const std::string token = sealed_memfd_token();
  RawClient stalled(socket_path_);
  RawClient trickling(socket_path_);
  ASSERT_TRUE(stalled.connected() && trickling.connected());
  ASSERT_TRUE(trickling.send_bytes(RawClient::header(2, 1024) + "t"));
  uint32_t trickled = 1;  // of its 1024 token bytes
  // Paced by the normal client's answer: a byte every 20 ms until it comes. A server that served
  // one connection at a time would serve nobody else until all 1024 had come.
  RawClient normal(socket_path_);
  ASSERT_TRUE(normal.connected());
  ASSERT_TRUE(normal.send_bytes(RawClient::header(1, static_cast<uint32_t>(token.size())) + token));
  while (!normal.answered(20) && trickled < 1024) {
    if (trickling.send_bytes("t")) ++trickled;
  }
  EXPECT_LT(trickled, 1024u);
  EXPECT_EQ(normal.reply(), 0);
  EXPECT_GE(normal.received_fd(), 0);
  // The trickle goes on until the daemon gives up on it: at its deadline, long before its last
  // byte, with an error.
  while (!trickling.answered(20) && trickled < 1024) {
    if (trickling.send_bytes("t")) ++trickled;
  }
  EXPECT_LT(trickled, 1024u);
  EXPECT_EQ(trickling.reply(), 4);
  // The silent one is closed unanswered.
  EXPECT_TRUE(stalled.answered(30000));
  EXPECT_EQ(stalled.reply(), -1);
  log.wait_for("connection handling failed: DEADLINE_EXCEEDED: read timed out (pid ");
}

// Past the bound on open connections clients wait for a slot rather than being refused: the
// slots hold requests under way of one process, which are never taken from it for its own; once
// one of them is answered, the waiting ones are served in their turn. Stopping drops the open
// ones.
TEST_F(LocalHandleServerTest, ConnectionsPastTheBoundWaitForASlot) {
  LocalHandleServer::Options options{socket_path_, true};
  options.max_connections = 2;
  options.request_timeout = absl::Minutes(10);  // the open ones stay open for the test's length
  start_server(options);
  RawClient first(socket_path_);
  RawClient second(socket_path_);
  ASSERT_TRUE(first.connected() && second.connected());
  // Each has begun its request: neither is idle, so neither gives its slot away.
  ASSERT_TRUE(first.send_bytes(RawClient::header(2, 1)));
  ASSERT_TRUE(second.send_bytes(RawClient::header(2, 1)));
  // Two wait, both with their whole requests sent. One slot freed serves both, in turn (a server
  // that refused past the bound would answer at least the second 4, whenever it saw them).
  RawClient waiting(socket_path_);
  RawClient behind(socket_path_);
  ASSERT_TRUE(waiting.connected() && behind.connected());
  ASSERT_TRUE(waiting.send_bytes(RawClient::header(2, 1) + "w"));
  ASSERT_TRUE(behind.send_bytes(RawClient::header(2, 1) + "b"));
  ASSERT_TRUE(first.send_bytes("x"));
  ASSERT_TRUE(first.answered(30000));
  EXPECT_EQ(first.reply(), 1);
  for (RawClient* client : {&waiting, &behind}) {
    ASSERT_TRUE(client->answered(30000));
    EXPECT_EQ(client->reply(), 1);
  }
  // The other slot holder was left alone: its request is still served.
  ASSERT_TRUE(second.send_bytes("y"));
  ASSERT_TRUE(second.answered(30000));
  EXPECT_EQ(second.reply(), 1);

  RawClient open(socket_path_);
  ASSERT_TRUE(open.send_bytes(RawClient::header(2, 1)));
  auto served = [&] { return request({2, "no-such-token"}).status == 1; };
  EXPECT_TRUE(common::testing::eventually(served, absl::Seconds(30)));
  server_->stop();
  EXPECT_TRUE(open.answered(30000));
  EXPECT_EQ(open.reply(), -1);
}

// Connections that send nothing give their slots, oldest first, to clients waiting for one; they
// are closed unanswered. Without waiting clients they keep them until their deadline.
TEST_F(LocalHandleServerTest, IdleConnectionsMakeRoomForWaitingOnesOldestFirst) {
  LocalHandleServer::Options options{socket_path_, true};
  options.max_connections = 2;
  options.request_timeout = absl::Minutes(10);
  start_server(options);
  RawClient oldest(socket_path_);
  ASSERT_TRUE(oldest.connected());
  // The server has taken it once a request after it is served.
  EXPECT_EQ(request({2, "no-such-token"}).status, 1);
  RawClient younger(socket_path_);
  ASSERT_TRUE(younger.connected());
  EXPECT_EQ(request({2, "no-such-token"}).status, 1);  // by the oldest's slot
  ASSERT_TRUE(oldest.answered(30000));
  EXPECT_EQ(oldest.reply(), -1);
  EXPECT_TRUE(younger.send_bytes(RawClient::header(2, 1) + "y"));
  ASSERT_TRUE(younger.answered(30000));
  EXPECT_EQ(younger.reply(), 1);
}

// One process that takes every slot it can get and reopens each connection the daemon drops (the
// helper in --greedy mode: a process of its own, as SO_PEERCRED names it) leaves another process
// served: each of this process's fetches is answered with its memfd, within a bounded wait. The
// same with requests begun and never finished (--flood), which no idle rule frees.
TEST_F(LocalHandleServerTest, AProcessHoldingEverySlotCannotStarveAnother) {
  LocalHandleServer::Options options{socket_path_, true};
  options.request_timeout = absl::Minutes(10);  // no greedy connection ends by its deadline
  start_server(options);
  const std::string token = sealed_memfd_token();
  for (const char* mode : {"--greedy", "--flood"}) {
    SCOPED_TRACE(mode);
    ClientProcess greedy({socket_path_, "1", "00", mode, "256"});
    // The daemon let one of its connections go: the rest hold slots or wait.
    ASSERT_EQ(greedy.read_report()["dropped"], "yes");
    EXPECT_EQ(fetches_served(token, 20), 20);
  }
}

// A crowd: 256 processes, each holding two connections that send nothing and reopening each one
// the daemon drops, four times the slots' worth of them. Another process's 100 fetches are all
// answered with the memfd.
TEST_F(LocalHandleServerTest, ACrowdOfReconnectingProcessesLeavesAnotherEveryFetch) {
  start_server();  // the defaults: 64 slots, 200 ms per request
  const std::string token = sealed_memfd_token();
  std::vector<std::unique_ptr<ClientProcess>> crowd;
  for (int i = 0; i < 256; ++i) {
    crowd.push_back(std::make_unique<ClientProcess>(
        std::vector<std::string>{socket_path_, "2", "00", "--greedy", "2"}));
  }
  // Every one of them is in: the daemon has let one of its connections go, and it reconnected.
  for (auto& process : crowd) ASSERT_EQ(process->read_report()["dropped"], "yes");
  EXPECT_EQ(fetches_served(token, 100), 100);
}

// Two slots, room for two of a process to wait: this process's fifth connection is answered 4
// before it sends anything, and the four before it are left alone. When another process comes,
// the newest begun request holding a slot gives it up (answered 4) and that process is served;
// the other three are then served in their turn.
TEST_F(LocalHandleServerTest, AProcessPastItsQueueIsRefusedAndAboveItsShareGivesWay) {
  LocalHandleServer::Options options{socket_path_, true};
  options.max_connections = 2;
  options.max_waiting_per_process = 2;
  options.request_timeout = absl::Minutes(10);
  start_server(options);
  std::vector<std::unique_ptr<RawClient>> begun;  // two hold the slots, two wait
  for (int i = 0; i < 4; ++i) {
    begun.push_back(std::make_unique<RawClient>(socket_path_));
    ASSERT_TRUE(begun.back()->connected());
    ASSERT_TRUE(begun.back()->send_bytes(RawClient::header(2, 1)));
  }
  RawClient past(socket_path_);
  ASSERT_TRUE(past.connected());
  ASSERT_TRUE(past.answered(30000));
  EXPECT_EQ(past.reply(), 4);
  for (auto& client : begun) EXPECT_FALSE(client->answered(0));

  ClientProcess other({socket_path_, "2", "00"});
  EXPECT_EQ(other.read_report()["reply"], "1");
  ASSERT_TRUE(begun[1]->answered(30000));
  EXPECT_EQ(begun[1]->reply(), 4);
  for (int i : {0, 2, 3}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(begun[i]->send_bytes("x"));
    ASSERT_TRUE(begun[i]->answered(30000));
    EXPECT_EQ(begun[i]->reply(), 1);
  }
}

// The socket's descriptors keep within half of the descriptor reserve, whatever the options ask:
// with 64 kept back, 16 slots and 16 waiting places, 4 of them for one process. Eight processes
// that flood it with 16 begun requests each (128 connections) leave the server holding no more
// than those 32, and this process is still served.
TEST_F(LocalHandleServerTest, ItsConnectionsStayWithinHalfTheDescriptorReserve) {
  common::memory::testing::LogCapture log;
  const common::DescriptorBudget budget(/*limit=*/1024, /*reserve=*/64);
  LocalHandleServer::Options options{socket_path_, true};
  options.request_timeout = absl::Minutes(10);  // no flood connection ends by its deadline
  options.descriptors = &budget;
  const int sockets_before = testing::open_fds_linking_to("socket:");
  start_server(options);
  EXPECT_EQ(log.count(absl::StrCat("Local handle server listening on ", socket_path_,
                                   ": 16 slots, 16 waiting places (4 per process)")),
            1);
  const std::string token = sealed_memfd_token();
  std::vector<std::unique_ptr<ClientProcess>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<ClientProcess>(
        std::vector<std::string>{socket_path_, "1", "00", "--flood", "16"}));
  }
  for (auto& process : flood) ASSERT_EQ(process->read_report()["dropped"], "yes");
  // The listening socket, the slots, the waiting places, and a few that the flood's reconnects
  // move through while the table is read (each refused one is closed as soon as it is answered).
  constexpr int kInPassing = 4;
  EXPECT_LE(testing::open_fds_linking_to("socket:"), sockets_before + 1 + 16 + 16 + kInPassing);
  EXPECT_EQ(fetches_served(token, 5), 5);
}

TEST_F(LocalHandleServerTest, SharedRegionsAreAttachedOnlyByTheirOwner) {
  start_server();
  RegionRegistry::RegionSpec spec;
  spec.kind = RegionRegistry::RegionKind::kHostShared;
  spec.owner_pid = getpid();
  spec.size_bytes = 4096;
  spec.daemon_managed = true;
  const RegionRegistry::RegionDescription region = *regions_.register_region(spec);

  LocalHandleReply attached = request({3, region.attach_token});
  ASSERT_EQ(attached.status, 0);
  ASSERT_GE(attached.fd, 0);
  // A slab is writable by its owner but keeps its size.
  void* mapping = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, attached.fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  static_cast<char*>(mapping)[0] = 'z';
  munmap(mapping, 4096);
  EXPECT_NE(ftruncate(attached.fd, 1), 0);
  close(attached.fd);

  // Another process of the same user holds the token but not the region.
  for (const char* opcode : {"3", "2"}) {
    SCOPED_TRACE(opcode);
    ClientProcess other({socket_path_, opcode, to_lower_hex(region.attach_token)});
    EXPECT_EQ(other.read_report()["reply"], "3");
  }
  EXPECT_EQ(request({2, region.attach_token}).status, 0);  // the owner releases its attachment
  EXPECT_EQ(request({2, region.attach_token}).status, 2);  // nothing attached any more

  ASSERT_TRUE(regions_.mark_poisoned(region.region_id).ok());
  EXPECT_EQ(request({3, region.attach_token}).status, 2);
}

TEST_F(LocalHandleServerTest, WithCpuSharedMemoryOffMemfdAndRegionOpcodesAreRefused) {
  start_server(/*cpu_shared_memory=*/false);
  EXPECT_EQ(request({1, "token"}).status, 2);
  EXPECT_EQ(request({3, "token"}).status, 2);
  EXPECT_EQ(request({2, "token"}).status, 1);
}

TEST_F(LocalHandleServerTest, AnotherUsersClientGetsPermissionDeniedBeforeAnythingIsRead) {
  if (const std::string why = other_uid_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  start_server();
  // Let the other user reach the socket at all; the uid check is the daemon's own defence.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_path_.c_str(), 0666), 0);
  common::memory::testing::LogCapture log(/*verbosity=*/2);
  // It sends nothing: a reply can only come before anything was read.
  ClientProcess stranger({socket_path_, "2", "", "--silent"}, /*uid=*/65534);
  std::map<std::string, std::string> report = stranger.read_report();
  EXPECT_EQ(report["reply"], "3");
  log.wait_for("LocalHandleServer: connection handling failed: PERMISSION_DENIED: peer uid mismatch");
}

struct StartCase {
  const char* name;
  std::function<std::string(const std::string& dir)> arrange;  // returns the socket path
  absl::StatusCode code;
  std::string message_part;
};

TEST_F(LocalHandleServerTest, StartChecksThePathAndItsDirectory) {
  const StartCase cases[] = {
      {"too long", [](const std::string& d) { return d + "/" + std::string(120, 's'); },
       absl::StatusCode::kInvalidArgument, "socket path too long for sockaddr_un"},
      {"world-writable dir",
       [](const std::string& d) {
         mkdir((d + "/open").c_str(), 0777);
         chmod((d + "/open").c_str(), 0777);
         return d + "/open/s.sock";
       },
       absl::StatusCode::kPermissionDenied, "socket parent dir is world-writable without sticky"},
      {"sticky dir",
       [](const std::string& d) {
         mkdir((d + "/sticky").c_str(), 0777);
         chmod((d + "/sticky").c_str(), 01777);
         return d + "/sticky/s.sock";
       },
       absl::StatusCode::kOk, ""},
      {"regular file",
       [](const std::string& d) {
         close(open((d + "/file").c_str(), O_CREAT | O_WRONLY, 0600));
         return d + "/file";
       },
       absl::StatusCode::kFailedPrecondition, "existing path is not a socket: "},
      {"stale socket",
       [](const std::string& d) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strcpy(a.sun_path, (d + "/stale.sock").c_str());
         bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
         close(fd);
         return d + "/stale.sock";
       },
       absl::StatusCode::kOk, ""},
      {"no parent", [](const std::string&) { return std::string("bare.sock"); },
       absl::StatusCode::kInvalidArgument, "socket path must include a parent directory"},
      {"empty", [](const std::string&) { return std::string(); },
       absl::StatusCode::kInvalidArgument, "socket_path is required"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.arrange(dir_);
    LocalHandleServer server({path, true}, &regions_, &handle_leases_);
    absl::Status started = server.start();
    EXPECT_EQ(started.code(), c.code) << started;
    EXPECT_TRUE(absl::StrContains(started.message(), c.message_part)) << started;
    if (started.ok()) {
      EXPECT_TRUE(server.start().ok());               // running: nothing changes
      EXPECT_EQ(request({2, "x"}).connected, false);  // the fixture's path is not served
      EXPECT_EQ(local_handle_request(path, {2, "x"}).status, 1);
      server.stop();
      server.stop();
      struct stat st {};
      EXPECT_NE(lstat(path.c_str(), &st), 0);  // the socket file is gone
      EXPECT_FALSE(local_handle_request(path, {2, "x"}).connected);
    }
  }
}

// A Unix socket listening at `path` until destroyed.
struct ListeningUnixSocket {
  explicit ListeningUnixSocket(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
  }
  ~ListeningUnixSocket() { close(fd); }
  int fd;
};

TEST_F(LocalHandleServerTest, ASocketAnotherProcessServesIsNeverTakenOverOrRemoved) {
  start_server();
  // A second server on the same path (a second daemon with the same configuration) is refused
  // and leaves the first one's socket alone, also when it is stopped.
  LocalHandleServer second({socket_path_, true}, &regions_, &handle_leases_);
  absl::Status started = second.start();
  EXPECT_EQ(started.code(), absl::StatusCode::kFailedPrecondition) << started;
  EXPECT_EQ(started.message(), "local handle socket is served by a live process: " + socket_path_);
  second.stop();
  EXPECT_EQ(request({2, "x"}).status, 1);  // still served by the first

  // A socket file put in the first one's place is not the first one's to remove.
  ASSERT_EQ(unlink(socket_path_.c_str()), 0);
  ListeningUnixSocket other(socket_path_);
  server_->stop();
  struct stat st {};
  EXPECT_EQ(lstat(socket_path_.c_str(), &st), 0);
}

using SlotId = LocalHandleSlots::Id;
using SlotTime = LocalHandleSlots::Clock::time_point;
constexpr pid_t kA = 100, kB = 200, kC = 300, kD = 400, kE = 500;

SlotTime at_ms(int ms) { return SlotTime() + std::chrono::milliseconds(ms); }

// A process alone takes every slot, its begun requests included; each process that comes takes a
// slot from it, its newest request first, until it is down to its share. Past that the newcomers
// wait for a slot to free, and the next one freed goes to the process that has had none, before
// the older connections of one holding its share; with nobody below its share waiting, a free
// slot still goes out.
TEST(LocalHandleSlotsTest, ProcessesThatComeTakeSlotsFromOneAboveItsShare) {
  LocalHandleSlots slots({.slots = 4});
  for (SlotId id = 1; id <= 6; ++id) EXPECT_EQ(slots.wait(id, kA, at_ms(id)), std::nullopt);
  for (SlotId id = 1; id <= 4; ++id) {
    EXPECT_EQ(slots.seat(at_ms(10)), id);
    slots.begun(id);
  }
  EXPECT_EQ(slots.seat(at_ms(10)), std::nullopt);
  EXPECT_EQ(slots.fair_share(), 4u);
  EXPECT_EQ(slots.room_for_waiting(at_ms(1000)), std::nullopt);  // its own begun ones stay

  struct Step {
    pid_t pid;
    SlotId id;
    size_t share;
    std::optional<SlotId> taken;  // the slot room_for_waiting takes for it
  };
  const Step steps[] = {{kB, 7, 2, 4}, {kC, 8, 1, 3}, {kD, 9, 1, 2}, {kE, 10, 1, std::nullopt}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    EXPECT_EQ(slots.wait(step.id, step.pid, at_ms(20)), std::nullopt);
    EXPECT_EQ(slots.fair_share(), step.share);
    EXPECT_EQ(slots.seat(at_ms(20)), std::nullopt);
    EXPECT_EQ(slots.room_for_waiting(at_ms(20)), step.taken);
    if (!step.taken) continue;
    slots.leave(*step.taken);
    EXPECT_EQ(slots.seat(at_ms(20)), step.id);
    slots.begun(step.id);
  }
  EXPECT_EQ(slots.held(kA), 1u);
  EXPECT_EQ(slots.waiting(kA), 2u);

  slots.leave(7);  // B is answered: E goes before A's connections 5 and 6
  EXPECT_EQ(slots.seat(at_ms(30)), 10u);
  slots.leave(8);  // C is answered: A, at its share, still gets the free slot
  EXPECT_EQ(slots.seat(at_ms(31)), 5u);
  EXPECT_EQ(slots.seat(at_ms(31)), std::nullopt);
}

// Among processes below their share, the one given a slot least recently goes first, whatever
// the age of its connections; among those that have had none, the one whose connection came
// first.
TEST(LocalHandleSlotsTest, FreedSlotsGoInTurnByProcess) {
  LocalHandleSlots slots({.slots = 2});
  ASSERT_EQ(slots.wait(1, kA, at_ms(1)), std::nullopt);
  ASSERT_EQ(slots.seat(at_ms(1)), 1u);
  ASSERT_EQ(slots.wait(2, kB, at_ms(2)), std::nullopt);
  ASSERT_EQ(slots.seat(at_ms(2)), 2u);
  for (auto [id, pid, ms] :
       {std::tuple<SlotId, pid_t, int>{3, kA, 3}, {4, kB, 4}, {5, kD, 6}, {6, kC, 5}}) {
    ASSERT_EQ(slots.wait(id, pid, at_ms(ms)), std::nullopt);
  }
  const std::pair<SlotId, SlotId> freed_then_seated[] = {{1, 6}, {2, 5}, {6, 3}, {5, 4}};
  int ms = 10;
  for (auto [freed, seated] : freed_then_seated) {
    SCOPED_TRACE(freed);
    slots.leave(freed);
    EXPECT_EQ(slots.seat(at_ms(++ms)), seated);
  }
}

// Which held connection room_for_waiting closes for a waiting one (1 ms apart from 0, each
// process's idle grace 10 ms): one that sent nothing gives way to its own process's waiting
// connection, or to one of a process holding fewer slots, once its grace has passed; a process
// above its share gives way to one below it at once, idle connections first, then its newest
// begun one; a begun request within its share keeps its slot.
TEST(LocalHandleSlotsTest, RoomForAWaitingConnection) {
  struct Case {
    const char* name;
    std::vector<std::pair<pid_t, bool>> held;  // in the order they took their slots: pid, begun
    pid_t waits;
    int now_ms;
    int want;  // the index in `held` of the connection to close; -1: none
  };
  const Case cases[] = {
      {"own idle past grace, oldest first", {{kA, false}, {kA, false}}, kA, 20, 0},
      {"own idle within grace", {{kA, false}, {kA, false}}, kA, 5, -1},
      {"own begun requests", {{kA, true}, {kA, true}}, kA, 20, -1},
      {"idle of one holding more", {{kA, false}, {kA, false}, {kB, true}}, kB, 20, 0},
      {"idle of one holding no more", {{kA, false}, {kB, true}}, kB, 20, -1},
      {"above share: idle first, in grace", {{kA, true}, {kA, false}, {kA, true}}, kB, 3, 1},
      {"above its share: else newest begun", {{kA, true}, {kA, true}, {kB, true}}, kC, 3, 1},
      {"nobody above its share: idle past grace", {{kA, true}, {kB, false}}, kC, 20, 1},
      {"nobody above its share: begun ones stay", {{kA, true}, {kB, true}}, kC, 20, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHandleSlots slots({.slots = c.held.size()});
    for (size_t i = 0; i < c.held.size(); ++i) {
      const SlotId id = i + 1;
      ASSERT_EQ(slots.wait(id, c.held[i].first, at_ms(static_cast<int>(i))), std::nullopt);
      ASSERT_EQ(slots.seat(at_ms(static_cast<int>(i))), id);
      if (c.held[i].second) slots.begun(id);
    }
    ASSERT_EQ(slots.wait(100, c.waits, at_ms(c.now_ms)), std::nullopt);
    EXPECT_EQ(slots.seat(at_ms(c.now_ms)), std::nullopt);
    const std::optional<SlotId> want =
        c.want < 0 ? std::nullopt : std::optional<SlotId>(static_cast<SlotId>(c.want) + 1);
    EXPECT_EQ(slots.room_for_waiting(at_ms(c.now_ms)), want);
  }
  // Within its grace, the poll is told when the first idle one's grace ends.
  LocalHandleSlots slots({.slots = 1});
  ASSERT_EQ(slots.wait(1, kA, at_ms(0)), std::nullopt);
  ASSERT_EQ(slots.seat(at_ms(0)), 1u);
  EXPECT_EQ(slots.next_grace_end(at_ms(5)), at_ms(10));
  EXPECT_EQ(slots.next_grace_end(at_ms(10)), SlotTime::max());
}

// Past a process's own bound its newcomer is refused; past the bound of all, the newest waiting
// connection of the process that waits with the most, unless that is the newcomer's own.
TEST(LocalHandleSlotsTest, WaitingIsBoundedByProcessAndInAll) {
  LocalHandleSlots slots({.slots = 1, .waiting = 4, .waiting_per_process = 3});
  ASSERT_EQ(slots.wait(99, kE, at_ms(0)), std::nullopt);
  ASSERT_EQ(slots.seat(at_ms(0)), 99u);
  struct Step {
    pid_t pid;
    SlotId id;
    std::optional<SlotId> refused;
  };
  const Step steps[] = {{kA, 1, std::nullopt},
                        {kA, 2, std::nullopt},
                        {kA, 3, std::nullopt},
                        {kA, 4, 4},             // A's own three wait
                        {kB, 5, std::nullopt},  // the fourth place of all
                        {kC, 6, 3},             // A waits with 3, C with none
                        {kB, 7, 2},             // A waits with 2, B with 1
                        {kB, 8, 8},             // B waits with the most (2)
                        {kC, 9, 7}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    EXPECT_EQ(slots.wait(step.id, step.pid, at_ms(static_cast<int>(step.id))), step.refused);
  }
  EXPECT_EQ(slots.waiting(kA), 1u);
  EXPECT_EQ(slots.waiting(kB), 1u);
  EXPECT_EQ(slots.waiting(kC), 2u);
  slots.leave(99);
  EXPECT_EQ(slots.seat(at_ms(20)), 1u);  // the oldest of those left, by arrival
}

// With every place taken by processes of one connection each, a newcomer of a process with
// nothing here takes a slot: of those with as many connections, one that holds a slot gives way
// before one that waits, the one given its slot least recently first. The freed slot goes to the
// next in turn, so a connection that waits alone for its process (V) moves up with each newcomer
// and is never refused for one; a newcomer of a process with as many as every other is refused.
TEST(LocalHandleSlotsTest, ANewcomerWithNothingHereTakesAPlaceFromAProcessWithMore) {
  constexpr pid_t kV = 600;
  LocalHandleSlots slots({.slots = 2, .waiting = 2, .waiting_per_process = 2});
  for (auto [id, pid] : {std::pair<SlotId, pid_t>{1, kA}, {2, kB}}) {
    ASSERT_EQ(slots.wait(id, pid, at_ms(static_cast<int>(id))), std::nullopt);
    ASSERT_EQ(slots.seat(at_ms(static_cast<int>(id))), id);
    slots.begun(id);
  }
  ASSERT_EQ(slots.wait(3, kC, at_ms(3)), std::nullopt);
  ASSERT_EQ(slots.wait(4, kD, at_ms(4)), std::nullopt);
  struct Step {
    pid_t pid;
    SlotId id;
    std::optional<SlotId> refused;
    std::optional<SlotId> seated;  // then, in the slot freed
  };
  const Step steps[] = {
      {kV, 10, 1, 3},  // A's begun request, seated first; C waited longest
      {kE, 11, 2, 4},  // B's
      {kB, 12, 3, 10},  // B has nothing here again: C's slot, and V is seated
      {kD, 13, 13, std::nullopt},  // D holds one, as much as any other
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    const SlotTime now = at_ms(static_cast<int>(step.id));
    EXPECT_EQ(slots.wait(step.id, step.pid, now), step.refused);
    EXPECT_EQ(slots.seat(now), step.seated);
  }
  EXPECT_EQ(slots.held(kV), 1u);
  EXPECT_EQ(slots.waiting(kE) + slots.waiting(kB), 2u);
}

TEST(ReplyCodeTest, MapsStatusCodes) {
  EXPECT_EQ(reply_code_for(absl::OkStatus()), LocalHandleStatus::kOk);
  EXPECT_EQ(reply_code_for(absl::NotFoundError("")), LocalHandleStatus::kNotFound);
  EXPECT_EQ(reply_code_for(absl::FailedPreconditionError("")),
            LocalHandleStatus::kFailedPrecondition);
  EXPECT_EQ(reply_code_for(absl::PermissionDeniedError("")), LocalHandleStatus::kPermissionDenied);
  for (absl::Status other :
       {absl::InvalidArgumentError(""), absl::InternalError(""), absl::DeadlineExceededError(""),
        absl::UnavailableError(""), absl::ResourceExhaustedError("")}) {
    EXPECT_EQ(reply_code_for(other), LocalHandleStatus::kError);
  }
}

}  // namespace
}  // namespace marrowgate::daemon

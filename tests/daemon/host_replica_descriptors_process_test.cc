// A client that loads and holds host replicas (models above 64 KiB, each a memory file of its own
// and the read-only copy its export keeps) at RLIMIT_NOFILE 1024: its loads stop at its share of
// the descriptors held for clients (a quarter) with RESOURCE_EXHAUSTED naming the share, the files
// of its models are not kept open, and another process is still served, also while processes
// flood the local handle socket: an import, a fetch on the local handle socket, host loads, a
// RegisterRegion. A replica its client let go gives its room in the share back. Replicas let go
// stay cached with their memory files until the descriptors are needed: then a load, or another
// process's region, has idle ones give theirs back. A client whose loads each name another live
// process makes the daemon watch no more of them by process descriptor than its share, and the
// rest by probing.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fd_census.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::host_replica_descriptors {
namespace {

namespace fs = std::filesystem;
namespace v2 = marrowgate::daemon::v2;
using daemon::testing::ClientProcess;
using daemon::testing::local_handle_request;
using daemon::testing::open_fds_linking_to;

// A client on a connection of its own.
std::unique_ptr<v2::StoreDaemonService::Stub> fresh_client(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return v2::StoreDaemonService::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

// Above the 64 KiB a region is packed to: each replica a memory file of its own.
constexpr uint64_t kTensorBytes = 100 * 1024;

// Another client process: a serving_client holding on, and a stub over a connection it shares
// (so that calls may name its pid as the caller's).
struct Other {
  std::unique_ptr<ClientProcess> process;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub;
  int32_t pid = 0;
};
Other start_other(TestDaemon& daemon) {
  Other other;
  other.stub = stub_shared_with_child(daemon.port(), [&] {
    other.process = std::make_unique<ClientProcess>(
        std::string(MG_SERVING_CLIENT), std::vector<std::string>{daemon.local_handle_socket()});
  });
  if (other.process != nullptr) other.pid = other.process->pid();
  return other;
}

// A host replica this process holds: its ticket and the token of its memfd.
struct Held {
  std::string artifact_id, uuid, token;
};

// A process that only waits: it holds none of this one's descriptors but `keep` (when not -1),
// runs as `uid` when given (this process must be root then), and ends when killed or when this
// process does.
class IdleChild {
 public:
  explicit IdleChild(int keep = -1, std::optional<uid_t> uid = std::nullopt) : pid_(fork()) {
    if (pid_ == 0) {  // only async-signal-safe calls
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (keep > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(keep) - 1, 0U);
      syscall(SYS_close_range, keep >= 3 ? static_cast<unsigned>(keep) + 1 : 3U, ~0U, 0U);
      if (uid.has_value() && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(1);
      for (;;) pause();
    }
    // The daemon reads a caller's user from /proc when it first sees it: a call made before the
    // child has dropped to its user would be charged to this process's user.
    if (pid_ > 0 && uid.has_value()) {
      EXPECT_TRUE(common::testing::eventually([&] { return effective_uid() == *uid; }))
          << "child " << pid_ << " never ran as uid " << *uid;
    }
  }
  IdleChild(const IdleChild&) = delete;
  IdleChild& operator=(const IdleChild&) = delete;
  ~IdleChild() { end(); }
  pid_t pid() const { return pid_; }
  // The effective uid of /proc/<pid>/status, or nullopt while it cannot be read.
  std::optional<uid_t> effective_uid() const {
    std::ifstream status(absl::StrCat("/proc/", pid_, "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (!absl::StartsWith(line, "Uid:")) continue;
      const std::vector<std::string> ids = absl::StrSplit(line, '\t', absl::SkipEmpty());
      uint32_t effective = 0;
      if (ids.size() >= 3 && absl::SimpleAtoi(ids[2], &effective)) return effective;
    }
    return std::nullopt;
  }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

class HostReplicaDescriptorsProcessTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kLimit = 1024;

  void SetUp() override {
    TestDaemon::Setup setup{.name = "host-replica-descriptors", .descriptor_limit = kLimit};
    // A process the daemon probes rather than watches by descriptor is seen to exit soon.
    setup.section_lines["lifecycle"] = "  proc_check_interval: 200ms\n";
    auto started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = fresh_client(daemon_->address());
  }

  // A new model under the storage root (a size of its own makes its bytes its own), imported.
  std::string import_model(v2::StoreDaemonService::Stub& stub, const std::string& name) {
    const SafetensorsModel model =
        write_safetensors_model(daemon_->storage_root() / name, kTensorBytes + models_++);
    return import_artifact(stub, model.dir.string());
  }
  // MaterializeReplica of `id` into host memory for this process (or the one `pid` names, over
  // `stub` when given), held (its token kept).
  grpc::Status load(const std::string& id, const std::string& uuid, Held* held, pid_t pid = 0,
                    v2::StoreDaemonService::Stub* stub = nullptr) {
    v2::MaterializeReplicaRequest request = whole_artifact_request(id, v2::DEVICE_TYPE_CPU, uuid);
    if (pid > 0) request.set_pid(pid);
    v2::MaterializeReplicaResponse response;
    const grpc::Status status =
        materialize(stub != nullptr ? *stub : *stub_, request, &response);
    if (status.ok()) *held = {id, uuid, response.mem_handle().lease_token()};
    return status;
  }
  // Lets go of `held` as its client does: the token given back, the ticket released.
  void let_go(const Held& held) {
    EXPECT_EQ(local_handle_request(daemon_->local_handle_socket(), {2, held.token}).status, 0);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::ReleaseReplicaRequest request;
    request.mutable_ticket()->set_replica_uuid(held.uuid);
    v2::ReleaseReplicaResponse response;
    EXPECT_TRUE(stub_->ReleaseReplica(&context, request, &response).ok());
  }
  grpc::Status register_region(v2::StoreDaemonService::Stub& stub, bool vram) {
    v2::RegisterRegionResponse response;
    return register_small_region(stub, getpid(), vram, &response);
  }
  int memory_files() const {
    return open_fds_linking_to("/memfd:marrowgate_uma", std::to_string(daemon_->process().pid()));
  }
  int files_under_storage() const {
    return open_fds_linking_to(daemon_->storage_root().string(),
                               std::to_string(daemon_->process().pid()));
  }
  int process_descriptors() const {
    return open_fds_linking_to("anon_inode:[pidfd]", std::to_string(daemon_->process().pid()));
  }
  // Whether the daemon's process descriptors settle at `want` (within a bounded wait): reading
  // who a pid is opens one and closes it at once, which a count taken meanwhile sees.
  bool process_descriptors_settle_at(int want) const {
    return common::testing::eventually([&] { return process_descriptors() == want; });
  }
  // Imports a model for each load and loads it, held, until a load is refused (at most `most`);
  // `pid_of` names the process of load i (0: this one), the loads going over `stub` when given.
  // Answers the refusal.
  grpc::Status load_until_refused(int most, std::vector<Held>& held,
                                  const std::function<pid_t(int)>& pid_of,
                                  v2::StoreDaemonService::Stub* stub = nullptr) {
    grpc::Status refused;
    for (int i = 0; i < most && refused.ok(); ++i) {
      const uint64_t n = loads_++;  // a model and a replica of its own for every load
      const std::string id = import_model(*stub_, absl::StrCat("m", n));
      EXPECT_FALSE(id.empty()) << "import " << n;
      if (id.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "import failed");
      Held h;
      refused = load(id, absl::StrCat("held-", n), &h, pid_of(i), stub);
      if (refused.ok()) held.push_back(h);
    }
    return refused;
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  uint64_t models_ = 0;
  uint64_t loads_ = 0;
};

TEST_F(HostReplicaDescriptorsProcessTest, HeldLoadsStopAtTheProcesssShareAndOthersAreServed) {
  DaemonProcess& process = daemon_->process();
  // 1024 less the 256 kept back: 768 for clients, a quarter of them (192) for each process. The
  // daemon watches this process, which its loads name, by a process descriptor, and each held
  // host replica counts two in its share: its memory file and its export's copy.
  ASSERT_EQ(process.count("Descriptor limit (RLIMIT_NOFILE) 1024: descriptors held for clients "
                          "stop 256 short of it"),
            1);
  std::vector<Held> held;
  const grpc::Status refused = load_until_refused(500, held, [](int) { return 0; });
  EXPECT_EQ(held.size(), 96u);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_EQ(refused.error_message(),
            absl::StrCat("CPU memfd export: descriptor share reached for owner_pid=", getpid(),
                         ": 192 descriptors per owner, a quarter of the 768 that clients may "
                         "hold"));
  EXPECT_EQ(memory_files(), 2 * static_cast<int>(held.size()));
  EXPECT_TRUE(process_descriptors_settle_at(1)) << process_descriptors();
  EXPECT_EQ(files_under_storage(), 0);  // the models' directories and files are all closed

  // Another process is served, while eight processes flood the local handle socket with
  // requests they never finish (the socket's connections stay within its part of the reserve):
  // an import, a fetch on the local handle socket, its host loads, held, and its regions, with a
  // descriptor and without.
  {
    std::vector<std::unique_ptr<ClientProcess>> flood;
    for (int i = 0; i < 8; ++i) {
      flood.push_back(std::make_unique<ClientProcess>(std::vector<std::string>{
          daemon_->local_handle_socket(), "1", "00", "--flood", "64"}));
    }
    for (auto& flooding : flood) ASSERT_EQ(flooding->read_report()["dropped"], "yes");
    const Other other = start_other(*daemon_);
    ASSERT_NE(other.stub, nullptr);
    EXPECT_FALSE(import_model(*other.stub, "other").empty());
    daemon::testing::LocalHandleRequest fetch{1, held[0].token};
    fetch.timeout_ms = 5000;
    const auto fetched = local_handle_request(daemon_->local_handle_socket(), fetch);
    EXPECT_EQ(fetched.status, 0);
    EXPECT_GE(fetched.fd, 0);
    if (fetched.fd >= 0) close(fetched.fd);
    for (int i = 0; i < 8; ++i) {
      Held loaded;
      const grpc::Status status = load(import_model(*other.stub, absl::StrCat("other-", i)),
                                       absl::StrCat("other-", i), &loaded, other.pid,
                                       other.stub.get());
      EXPECT_TRUE(status.ok()) << i << ": " << status.error_message();
    }
    for (const bool vram : {true, false, false}) {
      v2::RegisterRegionResponse response;
      const grpc::Status region = register_small_region(*other.stub, other.pid, vram, &response);
      EXPECT_TRUE(region.ok()) << vram << ": " << region.error_message();
    }
  }

  // Two replicas let go: their export copies close at once and their room in the share comes
  // back, so that this process's next two loads are held.
  const int files_held = memory_files();
  let_go(held[0]);
  let_go(held[1]);
  EXPECT_TRUE(common::testing::eventually([&] { return memory_files() == files_held - 2; },
                                          absl::Seconds(30)))
      << memory_files();
  for (const char* name : {"next-1", "next-2"}) {
    SCOPED_TRACE(name);
    Held loaded;
    const grpc::Status again = load(import_model(*stub_, name), name, &loaded);
    ASSERT_TRUE(again.ok()) << again.error_message();
  }
  EXPECT_TRUE(daemon_->serving());

  // An orderly shutdown: its clear counts each replica once, as released, kept for a client that
  // maps it, empty or failed, and its last line says that the daemon stopped.
  EXPECT_EQ(daemon_->stop(), 0);
  const std::string log = process.all();
  const size_t clear = log.rfind("clear_mem replicas=");
  ASSERT_NE(clear, std::string::npos) << log;
  unsigned long replicas = 0, released = 0, bytes = 0, kept = 0, empty = 0, failed = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + clear,
                        "clear_mem replicas=%lu released=%lu released_bytes=%lu kept=%lu "
                        "empty=%lu failed=%lu",
                        &replicas, &released, &bytes, &kept, &empty, &failed),
            6)
      << log.substr(clear, 200);
  EXPECT_EQ(replicas, released + kept + empty + failed) << log.substr(clear, 200);
  EXPECT_GE(replicas, held.size());
  EXPECT_EQ(failed, 0u);
  const std::vector<std::string> lines = absl::StrSplit(log, '\n', absl::SkipEmpty());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(absl::StrContains(lines.back(), "] marrowgate-daemon stopped: exit_status=0"))
      << lines.back();
  EXPECT_EQ(process.count("during shutdown"), 0) << log;
  EXPECT_TRUE(process.errors().empty()) << log;
}

// Replicas loaded and let go stay cached, idle, each with its memory file, until the descriptors
// held for clients are at their bound (RLIMIT_NOFILE 512: 256 for clients); a load then makes room
// by giving idle memory files back, least recently used first. Another process's RegisterRegion of
// a daemon-managed region, which needs a descriptor too, makes room the same way rather than
// being refused while nothing but idle replicas holds the descriptors.
TEST(HostReplicaIdleDescriptorsProcessTest, IdleReplicasGiveRoomToAnotherProcesssRegion) {
  TestDaemon::Setup setup{.name = "idle-replica-descriptors", .descriptor_limit = 512};
  auto started = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(started.ok()) << started.status();
  TestDaemon& daemon = **started;
  DaemonProcess& process = daemon.process();
  auto stub = fresh_client(daemon.address());
  const std::string room = "to keep the descriptors held for clients within RLIMIT_NOFILE 512";
  int loads = 0;
  std::string first_id;
  for (; loads < 400 && process.count(room) == 0; ++loads) {
    const SafetensorsModel model = write_safetensors_model(
        daemon.storage_root() / absl::StrCat("m", loads),
        kTensorBytes + loads);
    const std::string id = import_artifact(*stub, model.dir.string());
    ASSERT_FALSE(id.empty()) << loads;
    if (loads == 0) first_id = id;
    const std::string uuid = absl::StrCat("idle-", loads);
    v2::MaterializeReplicaResponse response;
    const grpc::Status loaded =
        materialize(*stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, uuid), &response);
    ASSERT_TRUE(loaded.ok()) << loads << ": " << loaded.error_message();
    EXPECT_EQ(local_handle_request(daemon.local_handle_socket(),
                                   {2, response.mem_handle().lease_token()})
                  .status,
              0);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::ReleaseReplicaRequest release;
    release.mutable_ticket()->set_replica_uuid(uuid);
    v2::ReleaseReplicaResponse released;
    ASSERT_TRUE(stub->ReleaseReplica(&context, release, &released).ok()) << loads;
  }
  ASSERT_GE(process.count(room), 1) << loads << " loads";

  // The first replica gave its memory file back and stays registered: loaded again, it makes room
  // the same way instead of being refused at the bound.
  const int made_room = process.count(room);
  v2::MaterializeReplicaResponse again;
  const grpc::Status reloaded =
      materialize(*stub, whole_artifact_request(first_id, v2::DEVICE_TYPE_CPU, "idle-again"),
                  &again);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error_message() << process.all();
  EXPECT_GT(process.count(room), made_room) << process.all();
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::ReleaseReplicaRequest release;
    release.mutable_ticket()->set_replica_uuid("idle-again");
    v2::ReleaseReplicaResponse released;
    ASSERT_TRUE(stub->ReleaseReplica(&context, release, &released).ok());
  }

  const Other other = start_other(daemon);
  ASSERT_NE(other.stub, nullptr);
  for (int i = 0; i < 2; ++i) {
    v2::RegisterRegionResponse response;
    const grpc::Status region =
        register_small_region(*other.stub, other.pid, /*vram=*/false, &response);
    EXPECT_TRUE(region.ok()) << i << ": " << region.error_message();
  }
  // Each made room as a load does (the budget was full of idle replicas, as the load that made
  // room last left it).
  EXPECT_TRUE(common::testing::eventually([&] { return process.count(room) >= 3; },
                                          absl::Seconds(30)))
      << process.all();
  EXPECT_TRUE(daemon.serving());
  EXPECT_TRUE(process.errors().empty()) << process.all();
}

// Each held load names another live process, one that shares the connection the loads come on
// (so that each is the caller's, as the kernel says it). The daemon watches the first 192 (a
// quarter of the 768 for clients) by a process descriptor, charged with the replicas' to the same
// bound, and probes the others: 192 loads take three descriptors, 96 more two, and the next is
// refused by the bound. Another client's import and fetch are served; a process of either kind
// that exits ends its hold (its replica's export copy closes).
TEST_F(HostReplicaDescriptorsProcessTest, ProcessesThatLoadsNameAreWatchedWithinTheBound) {
  DaemonProcess& process = daemon_->process();
  int connection = -1;
  const auto shared = stub_shared_with_child(
      daemon_->port(), [] {}, &connection);
  ASSERT_NE(shared, nullptr);
  std::vector<std::unique_ptr<IdleChild>> children;
  std::vector<Held> held;
  const grpc::Status refused = load_until_refused(
      500, held,
      [&](int) {
        children.push_back(std::make_unique<IdleChild>(connection));
        return children.back()->pid();
      },
      shared.get());
  EXPECT_EQ(held.size(), 288u);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_EQ(refused.error_message(),
            "host replica: descriptor reserve reached: 768 descriptors held for clients, the "
            "last 256 of RLIMIT_NOFILE 1024 kept for connections, loads and files");
  EXPECT_TRUE(process_descriptors_settle_at(192)) << process_descriptors();
  EXPECT_EQ(process.count("PidMonitor: pid=" + std::to_string(children[192]->pid()) +
                          " is probed with kill(pid, 0) every 200 ms, without a process "
                          "descriptor: 192 process descriptors held, a quarter of the 768 "
                          "descriptors held for clients"),
            1)
      << process.all();

  auto other = fresh_client(daemon_->address());
  EXPECT_FALSE(import_model(*other, "other").empty());
  const auto fetched = local_handle_request(daemon_->local_handle_socket(), {1, held[0].token});
  EXPECT_EQ(fetched.status, 0);
  EXPECT_GE(fetched.fd, 0);
  if (fetched.fd >= 0) close(fetched.fd);

  for (const size_t watched_by : {size_t{1}, size_t{200}}) {  // by descriptor, by probe
    SCOPED_TRACE(watched_by);
    const int files = memory_files();
    children[watched_by]->end();
    EXPECT_TRUE(common::testing::eventually([&] { return memory_files() == files - 1; },
                                            absl::Seconds(30)))
        << memory_files();
  }
  EXPECT_TRUE(process_descriptors_settle_at(191)) << process_descriptors();
  EXPECT_TRUE(daemon_->serving());
  EXPECT_TRUE(process.errors().empty()) << process.all();
}

// Four processes of one user, each holding host loads named for it to its share, fill the 768
// descriptors held for clients as one user always could (the daemon watches each by a process
// descriptor held with them), and the user's next process is refused as before. A process of
// another user (run as root: uid 65534) still registers regions and holds loads, in the 64 of
// the reserve left to other users, until its own descriptors would pass them; the crowding
// user's next process gets none of them.
TEST_F(HostReplicaDescriptorsProcessTest, AnotherUsersProcessFindsThePartOfTheReserveLeftToIt) {
  int connection = -1;
  const auto shared = stub_shared_with_child(
      daemon_->port(), [] {}, &connection);
  ASSERT_NE(shared, nullptr);
  const std::string reached = "host replica: descriptor reserve reached: ";
  const std::string kept =
      " descriptors held for clients, the last 256 of RLIMIT_NOFILE 1024 kept for connections, "
      "loads and files";
  std::vector<std::unique_ptr<IdleChild>> sleepers;
  std::vector<Held> held;
  // Loads each process held, and the refusal that ended them.
  const auto fill = [&](std::optional<uid_t> uid, int most) {
    sleepers.push_back(std::make_unique<IdleChild>(connection, uid));
    const pid_t pid = sleepers.back()->pid();
    const size_t before = held.size();
    const grpc::Status refused = load_until_refused(
        most, held, [pid](int) { return pid; }, shared.get());
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << pid;
    return std::pair<size_t, std::string>(held.size() - before, refused.error_message());
  };
  std::vector<size_t> loads;
  std::vector<std::string> refusals;
  for (int i = 0; i < 5; ++i) {
    auto [count, refusal] = fill(std::nullopt, 200);
    loads.push_back(count);
    refusals.push_back(std::move(refusal));
  }
  // Three at their shares (the 97th load's export is refused), the fourth at the bound with the
  // four process descriptors, the fifth refused at once.
  EXPECT_EQ(loads, (std::vector<size_t>{96, 96, 96, 94, 0}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(refusals[i], absl::StrCat("CPU memfd export: descriptor share reached for owner_pid=",
                                        sleepers[i]->pid(),
                                        ": 192 descriptors per owner, a quarter of the 768 that "
                                        "clients may hold"));
  }
  EXPECT_EQ(refusals[3], reached + "768" + kept);
  EXPECT_EQ(refusals[4], reached + "768" + kept);
  // The fifth found no room: it is probed. (Reading who a pid is may hold one a moment.)
  EXPECT_TRUE(common::testing::eventually([&] { return process_descriptors() == 4; }))
      << process_descriptors();
  if (geteuid() != 0) GTEST_SKIP() << "a process of another user needs root to start";

  constexpr uid_t kNobody = 65534;
  sleepers.push_back(std::make_unique<IdleChild>(connection, kNobody));
  const pid_t other = sleepers.back()->pid();
  for (const bool vram : {false, false, true}) {
    v2::RegisterRegionResponse response;
    const grpc::Status region = register_small_region(*shared, other, vram, &response);
    EXPECT_TRUE(region.ok()) << vram << ": " << region.error_message();
  }
  // Two slabs and 31 loads of two descriptors: its 64.
  const auto [other_loads, other_refusal] = fill(kNobody, 100);
  EXPECT_EQ(other_loads, 31u);
  EXPECT_EQ(other_refusal, reached + "832" + kept +
                               ", and another user's reserve of 64 of them, for a user holding "
                               "at most 64 in all, is not for uid=65534, which would hold 66");
  const auto [crowding_loads, crowding_refusal] = fill(std::nullopt, 10);
  EXPECT_EQ(crowding_loads, 0u);
  EXPECT_EQ(crowding_refusal, reached + "832" + kept);

  // Another client is served still, and a process that exits ends its holds (its exports'
  // copies close; the replicas stay cached).
  auto another = fresh_client(daemon_->address());
  EXPECT_FALSE(import_model(*another, "another").empty());
  const int files = memory_files();
  sleepers[0]->end();
  EXPECT_TRUE(
      common::testing::eventually([&] { return memory_files() == files - 96; }, absl::Seconds(30)))
      << memory_files();
  EXPECT_TRUE(daemon_->serving());
  EXPECT_TRUE(daemon_->process().errors().empty()) << daemon_->process().all();
}

}  // namespace
}  // namespace marrowgate::testing::host_replica_descriptors

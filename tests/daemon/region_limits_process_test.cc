// A daemon that clients flood with region registrations, or whose descriptor table fills with
// client connections, at a lowered RLIMIT_NOFILE: each registration past a bound is refused with
// the bound's name, logged once for the flood, nothing registered is lost, an owner's regions go
// with its process, and a new client (a fresh connection) is served and loads a model afterwards.
// RegisterRegion from an address that is not loopback, or for a process that is not the caller's,
// is refused. The owners besides this process are serving_client processes that share a
// connection with it (stub_shared_with_child), so that the regions registered on it are theirs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/non_loopback_address.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fd_census.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::region_limits {
namespace {

namespace v2 = marrowgate::daemon::v2;
using common::testing::eventually;

// A client on a connection of its own: a channel that shares no connection with any other.
std::unique_ptr<v2::StoreDaemonService::Stub> fresh_client(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return v2::StoreDaemonService::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

// Whether `stub` gets GetServerConfig answered READY within `timeout`.
bool served(v2::StoreDaemonService::Stub& stub, absl::Duration timeout = absl::Seconds(30)) {
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  context.set_deadline(absl::ToChronoTime(absl::Now() + timeout));
  v2::GetServerConfigResponse config;
  const grpc::Status status = stub.GetServerConfig(&context, {}, &config);
  return status.ok() && config.startup_phase() == v2::DAEMON_STARTUP_PHASE_READY;
}

// A model written under the daemon's storage root, imported and loaded into host memory for this
// process (or the one `pid` names).
void load_a_model(TestDaemon& daemon, v2::StoreDaemonService::Stub& stub, const std::string& name,
                  int32_t pid = 0) {
  const SafetensorsModel model = write_safetensors_model(daemon.storage_root() / name);
  const std::string id = import_artifact(stub, model.dir.string());
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaRequest request = whole_artifact_request(id, v2::DEVICE_TYPE_CPU, name);
  if (pid > 0) request.set_pid(pid);
  v2::MaterializeReplicaResponse loaded;
  const grpc::Status status = materialize(stub, request, &loaded);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(loaded.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED) << loaded.DebugString();
}

struct Registered {
  std::string region_id;
  int32_t owner_pid = 0;
};

class RegionLimitsProcessTest : public ::testing::Test {
 protected:
  // Registers a region of `owner_pid` (a daemon-managed HOST_SHARED one, or VRAM with a handle),
  // by default one that lasts as long as its owner.
  grpc::Status register_region(v2::StoreDaemonService::Stub& stub, int32_t owner_pid, bool vram,
                               uint32_t ttl_ms = 0) {
    v2::RegisterRegionResponse response;
    const grpc::Status status =
        register_small_region(stub, owner_pid, vram, &response, absl::Seconds(30), ttl_ms);
    if (status.ok()) registered_.push_back({response.region().region_id(), owner_pid});
    return status;
  }

  // `calls` registrations of `owner_pid`; how many were registered, and the refusals' one text.
  struct Flood {
    int registered = 0;
    std::vector<std::string> refusals;  // distinct texts, in order
  };
  Flood flood(v2::StoreDaemonService::Stub& stub, int32_t owner_pid, bool vram, int calls,
              uint32_t ttl_ms = 0) {
    Flood out;
    for (int i = 0; i < calls; ++i) {
      const grpc::Status status = register_region(stub, owner_pid, vram, ttl_ms);
      if (status.ok()) {
        ++out.registered;
        continue;
      }
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
      if (out.refusals.empty() || out.refusals.back() != status.error_message()) {
        out.refusals.push_back(status.error_message());
      }
    }
    return out;
  }

  // A process of its own that owns regions: a serving_client holding on, and a stub over a
  // connection it shares.
  struct Owner {
    std::unique_ptr<daemon::testing::ClientProcess> process;
    std::unique_ptr<v2::StoreDaemonService::Stub> stub;
    int32_t pid = 0;
  };
  static Owner start_owner(TestDaemon& daemon) {
    Owner owner;
    owner.stub = stub_shared_with_child(daemon.port(), [&] {
      owner.process = std::make_unique<daemon::testing::ClientProcess>(
          std::string(MG_SERVING_CLIENT), std::vector<std::string>{daemon.local_handle_socket()});
    });
    if (owner.process != nullptr) owner.pid = owner.process->pid();
    return owner;
  }

  std::vector<Registered> registered_;
};

// The flood, at RLIMIT_NOFILE 512 (256 kept back, so clients may hold 256 descriptors and one
// owner's slabs 64): this process past its share of descriptors, then past its own bound of
// regions; three more owners fill the descriptors, a fourth finds none left and fills the
// registry's capacity with regions that hold none, with a fifth. The daemon watches each owner's
// process through a process descriptor, which is held for clients too: this process and the
// first two owners hold 65 of the 256 each, and the third finds room for 60 slabs. Once an owner
// exits its regions go, and others register again. Then a new client is served, an owner loads a
// model (this process's share is full), and every region of a live owner is still there to
// unregister.
TEST_F(RegionLimitsProcessTest, AFloodOfRegistrationsMeetsEachBoundAndTheDaemonServesOn) {
  TestDaemon::Setup setup{.name = "region-flood"};
  setup.section_lines["lifecycle"] =
      "  regions: {max_regions: 400, max_regions_per_owner: 100}\n";
  setup.descriptor_limit = 512;
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  DaemonProcess& process = (*daemon)->process();
  EXPECT_EQ(process.count("Descriptor limit (RLIMIT_NOFILE) 512: descriptors held for clients "
                          "stop 256 short of it"),
            1);
  auto stub = fresh_client((*daemon)->address());
  const int32_t me = getpid();

  const Flood slabs = flood(*stub, me, /*vram=*/false, 150);
  EXPECT_EQ(slabs.registered, 64);
  EXPECT_EQ(slabs.refusals, std::vector<std::string>({absl::StrCat(
                                "HOST_SHARED region: descriptor share reached for owner_pid=", me,
                                ": 64 descriptors per owner, a quarter of the 256 that clients "
                                "may hold")}));
  const Flood own_bound = flood(*stub, me, /*vram=*/true, 100);
  EXPECT_EQ(own_bound.registered, 36);
  EXPECT_EQ(
      own_bound.refusals,
      std::vector<std::string>({absl::StrCat("region registry capacity reached for owner_pid=", me,
                                             ": 100 regions per owner "
                                             "(lifecycle.regions.max_regions_per_owner)")}));

  std::vector<Owner> owners;
  for (int i = 0; i < 5; ++i) {
    owners.push_back(start_owner(**daemon));
    ASSERT_NE(owners.back().stub, nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flood(*owners[i].stub, owners[i].pid, /*vram=*/false, 64).registered,
              i < 2 ? 64 : 60);
  }
  // The fourth owner's process descriptor finds no room either: the daemon probes that pid
  // instead, and the registrations still count its descriptors at 256.
  const Flood out_of_descriptors = flood(*owners[3].stub, owners[3].pid, /*vram=*/false, 10);
  EXPECT_EQ(out_of_descriptors.registered, 0);
  EXPECT_EQ(out_of_descriptors.refusals,
            std::vector<std::string>({"HOST_SHARED region: descriptor reserve reached: 256 "
                                      "descriptors held for clients, the last 256 of "
                                      "RLIMIT_NOFILE 512 kept for connections, loads and files"}));
  EXPECT_EQ(flood(*owners[3].stub, owners[3].pid, /*vram=*/true, 100).registered, 100);
  const Flood full = flood(*owners[4].stub, owners[4].pid, /*vram=*/true, 100);
  EXPECT_EQ(full.registered, 12);  // 400 less 64 + 36, 64 + 64 + 60 and 100
  EXPECT_EQ(full.refusals, std::vector<std::string>({"region registry capacity reached (400 "
                                                     "regions, lifecycle.regions.max_regions)"}));

  // The first owner exits: its 64 slabs go, and with them their regions and descriptors, so that
  // the last owner finds room for one.
  const int32_t gone = owners[0].pid;
  owners[0].process->kill_and_reap();
  ASSERT_TRUE(
      eventually([&] { return register_region(*owners[4].stub, owners[4].pid, false).ok(); },
                 absl::Seconds(30)))
      << process.all();
  std::erase_if(registered_, [&](const Registered& r) { return r.owner_pid == gone; });

  // A new client is served; the host load is another process's, this one's share being full
  // (the export of a replica counts in it with the slabs).
  auto newcomer = fresh_client((*daemon)->address());
  ASSERT_TRUE(served(*newcomer));
  load_a_model(**daemon, *owners[4].stub, "after-flood", owners[4].pid);

  ASSERT_EQ(registered_.size(), 400u - 64u + 1u);
  for (const Registered& r : registered_) {
    v2::UnregisterRegionRequest request;
    request.set_region_id(r.region_id);
    request.set_owner_pid(r.owner_pid);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::UnregisterRegionResponse response;
    const grpc::Status status = newcomer->UnregisterRegion(&context, request, &response);
    ASSERT_TRUE(status.ok()) << r.region_id << ": " << status.error_message();
  }
  // Room again, for a region this process maps.
  EXPECT_NE(MappedHostRegion::create(*newcomer, (*daemon)->local_handle_socket(), 4096), nullptr);

  EXPECT_TRUE(process.errors().empty()) << process.all();

  // Each run of refusals is one log line, naming its bound (counted once the output has ended).
  EXPECT_EQ((*daemon)->stop(), 0);
  EXPECT_EQ(process.count(absl::StrCat("RegisterRegion refused: HOST_SHARED region: descriptor "
                                       "share reached for owner_pid=",
                                       me, ": 64 descriptors per owner")),
            1);
  EXPECT_EQ(process.count(absl::StrCat("RegisterRegion refused: region registry capacity reached "
                                       "for owner_pid=",
                                       me, ": 100 regions per owner")),
            1);
  EXPECT_EQ(process.count("HOST_SHARED region: descriptor reserve reached"), 1);
  EXPECT_EQ(process.count("RegisterRegion refused: region registry capacity reached (400 "
                          "regions, lifecycle.regions.max_regions)"),
            1);
}

// Regions with a time to live end with their owner too. Owners that fill the registry with them
// (processes of their own, each sharing a connection with this one as short-lived children
// holding their parent's socket do) and then exit leave room for another client at once, not
// when their 600 s run out. How long after their exit the other client was served is recorded
// as the property served_after_exit_ms.
TEST_F(RegionLimitsProcessTest, RegionsWithATtlEndWithTheirOwner) {
  TestDaemon::Setup setup{.name = "region-ttl-owners"};
  setup.section_lines["lifecycle"] = "  regions: {max_regions: 128, max_regions_per_owner: 16}\n";
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  constexpr uint32_t kTtlMs = 600000;
  std::vector<Owner> owners;
  for (int i = 0; i < 8; ++i) {
    owners.push_back(start_owner(**daemon));
    ASSERT_NE(owners.back().stub, nullptr);
    EXPECT_EQ(flood(*owners.back().stub, owners.back().pid, /*vram=*/true, 16, kTtlMs).registered,
              16);
  }
  auto other = fresh_client((*daemon)->address());
  const grpc::Status full = register_region(*other, getpid(), /*vram=*/true, kTtlMs);
  EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(),
            "region registry capacity reached (128 regions, lifecycle.regions.max_regions)");

  for (Owner& owner : owners) owner.process->kill_and_reap();
  const absl::Time exited = absl::Now();
  ASSERT_TRUE(eventually([&] { return register_region(*other, getpid(), true, kTtlMs).ok(); },
                         absl::Seconds(60)))
      << (*daemon)->process().all();
  RecordProperty("served_after_exit_ms",
                 static_cast<int>(absl::ToInt64Milliseconds(absl::Now() - exited)));
}

// The daemon's own figures bound a region (its simulated GPUs: four of 2 GiB): a GPU it does not
// have, more than a GPU's memory or the host's is refused INVALID_ARGUMENT naming the field and
// value, and nothing is registered.
TEST_F(RegionLimitsProcessTest, ARegionNothingHereCanBackIsRefused) {
  TestDaemon::Setup setup{.name = "region-backing"};
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  auto stub = fresh_client((*daemon)->address());
  auto registration = [&](v2::RegionMemoryKind kind, int32_t device, uint64_t size) {
    v2::RegisterRegionRequest request;
    request.set_memory_kind(kind);
    request.set_owner_pid(getpid());
    request.set_device_id(device);
    request.set_size_bytes(size);
    if (kind == v2::REGION_MEMORY_KIND_VRAM) {
      request.set_cuda_ipc_handle(std::string(64, '\x01'));
    } else {
      request.mutable_host_shared()->set_daemon_managed(true);
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::RegisterRegionResponse response;
    return stub->RegisterRegion(&context, request, &response);
  };
  constexpr uint64_t kGpu = uint64_t{2} << 30;
  struct Case {
    v2::RegionMemoryKind kind;
    int32_t device;
    uint64_t size;
    std::string message;  // its start
  };
  const Case cases[] = {
      {v2::REGION_MEMORY_KIND_VRAM, 4, 4096, "device_id=4: no such GPU on this host"},
      {v2::REGION_MEMORY_KIND_VRAM, 3, kGpu + 1,
       "size_bytes=2147483649 exceeds the memory of GPU 3 (2147483648 bytes)"},
      {v2::REGION_MEMORY_KIND_HOST_SHARED, -1, uint64_t{1} << 62,
       "size_bytes=4611686018427387904 exceeds this host's memory ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const grpc::Status refused = registration(c.kind, c.device, c.size);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(absl::StartsWith(refused.error_message(), c.message)) << refused.error_message();
  }
  EXPECT_TRUE(registration(v2::REGION_MEMORY_KIND_VRAM, 3, kGpu).ok());
}

// A registration for a process other than the caller's is refused, naming owner_pid, and
// registers nothing; for the same process on a connection that process holds, it is its own.
TEST_F(RegionLimitsProcessTest, ARegionForAnotherProcessIsRefused) {
  TestDaemon::Setup setup{.name = "region-owner"};
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  auto stub = fresh_client((*daemon)->address());
  Owner other = start_owner(**daemon);
  ASSERT_NE(other.stub, nullptr);
  for (const int32_t pid : {other.pid, 1}) {
    // A process the daemon (of this test's user) may not inspect cannot be checked: refused,
    // though not as a forgery.
    const grpc::Status want = caller_refusal("owner_pid", pid);
    for (const bool vram : {false, true}) {
      SCOPED_TRACE(absl::StrCat("pid ", pid, vram ? " vram" : " shared"));
      const grpc::Status refused = register_region(*stub, pid, vram);
      EXPECT_EQ(refused.error_code(), want.error_code());
      EXPECT_EQ(refused.error_message(), want.error_message());
    }
  }
  EXPECT_TRUE(registered_.empty());
  EXPECT_TRUE(register_region(*other.stub, other.pid, /*vram=*/false).ok());
  EXPECT_TRUE(register_region(*stub, getpid(), /*vram=*/false).ok());
  EXPECT_EQ(registered_.size(), 2u);
}

TEST_F(RegionLimitsProcessTest, RegisterRegionFromANonLoopbackAddressIsRefused) {
  const std::optional<std::string> address = common::testing::non_loopback_address();
  if (!address) GTEST_SKIP() << "no non-loopback address on this host";
  TestDaemon::Setup setup{.name = "region-remote"};
  setup.edit = [](std::string config) {
    return absl::StrReplaceAll(config, {{"listen: {host: 127.0.0.1,", "listen: {host: 0.0.0.0,"}});
  };
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  auto remote = fresh_client(absl::StrCat(*address, ":", (*daemon)->port()));
  const grpc::Status refused = register_region(*remote, getpid(), /*vram=*/false);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "RegisterRegion is local-only (loopback/UDS)");
  auto local = fresh_client((*daemon)->address());
  EXPECT_TRUE(register_region(*local, getpid(), /*vram=*/false).ok());
  EXPECT_EQ(registered_.size(), 1u);
}

// A TCP connection to 127.0.0.1:`port` that says nothing (its connect may still be under way);
// -1 when it cannot be made.
int idle_connection(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Fills the descriptor table of `daemon` (RLIMIT_NOFILE 256) with more idle connections than it
// has descriptors, until its accepts fail; false with a test failure when they do not.
bool fill_with_idle_connections(TestDaemon& daemon, std::vector<int>* idle) {
  for (int i = 0; i < 400; ++i) {
    const int fd = idle_connection(daemon.port());
    if (fd < 0) {
      ADD_FAILURE() << "connection " << i << ": " << std::strerror(errno);
      return false;
    }
    idle->push_back(fd);
  }
  const bool full = daemon.process().read_until("Too many open files", absl::Seconds(30));
  EXPECT_TRUE(full) << daemon.process().all();
  return full;
}

// Closes `idle` and waits until the daemon has closed its ends too (its sockets back to
// `sockets_before`); false with a test failure when it does not.
bool close_idle_connections(TestDaemon& daemon, std::vector<int>* idle, int sockets_before) {
  for (int fd : *idle) close(fd);
  idle->clear();
  const std::string pid = std::to_string(daemon.process().pid());
  const bool closed = eventually(
      [&] { return daemon::testing::open_fds_linking_to("socket:", pid) <= sockets_before; },
      absl::Seconds(30));
  EXPECT_TRUE(closed);
  return closed;
}

// Client connections fill the daemon's descriptor table (RLIMIT_NOFILE 256) until its accepts
// fail; once they close, a new client is served and loads a model.
TEST_F(RegionLimitsProcessTest, ADescriptorTableFilledByConnectionsAndFreedAcceptsAgain) {
  TestDaemon::Setup setup{.name = "accept-after-emfile"};
  setup.descriptor_limit = 256;
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  DaemonProcess& process = (*daemon)->process();
  const std::string pid = std::to_string(process.pid());
  const int sockets_before = daemon::testing::open_fds_linking_to("socket:", pid);

  // More connections than descriptors: the daemon accepts until its table is full.
  std::vector<int> idle;
  ASSERT_TRUE(fill_with_idle_connections(**daemon, &idle));
  // The daemon closes its ends as it reads their end (a load meanwhile would find too few
  // descriptors and say so).
  ASSERT_TRUE(close_idle_connections(**daemon, &idle, sockets_before));

  auto newcomer = fresh_client((*daemon)->address());
  ASSERT_TRUE(served(*newcomer)) << process.all();
  load_a_model(**daemon, *newcomer, "after-emfile");
  // Each run of failed accepts is one WARNING, ended by one INFO line at the next accept (how
  // many runs there are depends on how the daemon's closes and the test's connects interleave).
  EXPECT_EQ((*daemon)->stop(), 0);
  const int runs = process.count("gRPC accept: Too many open files on port");
  EXPECT_GE(runs, 1);
  EXPECT_EQ(process.count("gRPC accept: accepting connections again on port"), runs);
  EXPECT_EQ(process.count("Failed accept4"), 0);
}

// With the daemon's descriptor table full (RLIMIT_NOFILE 256, filled by idle connections), the
// caller checks of RegisterRegion (owner_pid) and AcquireBindingValue (caller_pid) cannot run:
// the true caller is answered RESOURCE_EXHAUSTED with the reason, never PERMISSION_DENIED as if
// it had claimed another's pid, and once the connections close it registers.
TEST_F(RegionLimitsProcessTest, ACallerCheckThatCannotRunIsNoRefusalAsForged) {
  if (daemon_checks_dynamic_types()) {
    // The requests below run the daemon's own handlers with no descriptor free.
    GTEST_SKIP() << "UBSan's vptr check needs a free descriptor in the daemon";
  }
  TestDaemon::Setup setup{.name = "caller-check-emfile"};
  setup.descriptor_limit = 256;
  setup.section_lines["serving_prefetch"] =
      "  enabled: true\n  same_daemon_acquire_enabled: true\n";
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  DaemonProcess& process = (*daemon)->process();
  const std::string pid = std::to_string(process.pid());
  auto stub = fresh_client((*daemon)->address());
  ASSERT_TRUE(served(*stub));
  const int sockets_before = daemon::testing::open_fds_linking_to("socket:", pid);

  std::vector<int> idle;
  ASSERT_TRUE(fill_with_idle_connections(**daemon, &idle));
  const std::string me = std::to_string(getpid());
  const grpc::Status region = register_region(*stub, getpid(), /*vram=*/true);
  EXPECT_EQ(region.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << region.error_message();
  // The reason names the step that found no descriptor (the first that needed one).
  EXPECT_TRUE(absl::StartsWith(region.error_message(),
                               absl::StrCat("cannot verify owner_pid=", me,
                                            " is the calling process: ")))
      << region.error_message();
  EXPECT_TRUE(absl::EndsWith(region.error_message(), ": Too many open files"))
      << region.error_message();
  {
    v2::AcquireBindingValueRequest request;
    request.set_caller_pid(getpid());
    request.set_local_serving_ref("serving-ref");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v2::AcquireBindingValueResponse response;
    const grpc::Status acquire = stub->AcquireBindingValue(&context, request, &response);
    EXPECT_EQ(acquire.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << acquire.error_message();
    EXPECT_TRUE(absl::StartsWith(acquire.error_message(),
                                 absl::StrCat("cannot verify caller_pid=", me,
                                              " is the calling process: ")))
        << acquire.error_message();
  }
  EXPECT_TRUE(registered_.empty());

  ASSERT_TRUE(close_idle_connections(**daemon, &idle, sockets_before));
  const grpc::Status again = register_region(*stub, getpid(), /*vram=*/true);
  EXPECT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(registered_.size(), 1u);
}

}  // namespace
}  // namespace marrowgate::testing::region_limits

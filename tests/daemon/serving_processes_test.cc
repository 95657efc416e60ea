// Serving processes beside the daemon executable: a second process opens the CUDA IPC handle of a
// GPU replica and reads its bytes, and the process monitor ends every lease of a client that is
// killed (SIGKILL) while it maps replicas, so that the replicas unload and nothing of the client
// stays behind in the daemon.
//
// The clients are serving_client processes. The daemon knows a client by the pid its requests
// name (the test sends them on the client's behalf, as a client's own gRPC call over TCP would
// look) and by the peer credentials of its connections to the local handle socket, over which the
// client itself fetches the memfd. The GPU is the simulated backend: its device memory is shared
// memory, and an IPC handle exported by the daemon opens in any process of the host.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fd_census.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;
using common::to_lower_hex;
using common::testing::eventually;
using daemon::testing::ClientProcess;
using daemon::testing::open_fds_linking_to;

// Longer than any process monitor period the tests configure, so a late wake-up under load is
// still inside it.
constexpr absl::Duration kReleaseBound = absl::Seconds(20);

// Every call is bounded: a daemon that stalls fails the test rather than hanging it.
constexpr absl::Duration kServingCallTimeout = absl::Seconds(30);

class ServingProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clients open IPC handles of the daemon's simulated GPU.
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    TestDaemon::Setup setup;
    setup.name = absl::StrCat("serving-",
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setup.section_lines["lifecycle"] = "  proc_check_interval: 200ms\n";
    absl::StatusOr<std::unique_ptr<TestDaemon>> daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    clients_ = std::make_unique<ClientStubs>(daemon_->port());
    model_ = write_safetensors_model(daemon_->storage_root() / "model");

    artifact_id_ = import_artifact(*stub_, model_.dir.string(), kServingCallTimeout);
    ASSERT_FALSE(artifact_id_.empty());
  }
  void TearDown() override {
    // An idle connection of ours would hold the daemon's shutdown until our channel notices the
    // server going away (gRPC's backup poll, seconds): close it first.
    stub_.reset();
    if (clients_ != nullptr) clients_->clear();
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }

  // A serving process, and a connection it shares (stub_shared_with_child) over which the calls
  // that name its pid go, so that its pid is the caller's.
  std::unique_ptr<ClientProcess> client() {
    return clients_->spawn(MG_SERVING_CLIENT, {daemon_->local_handle_socket()});
  }

  grpc::Status try_materialize(v2::DeviceType type, const std::string& uuid, int pid,
                               v2::MaterializeReplicaResponse* response) {
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(artifact_id_);
    request.set_target_device_type(type);
    request.set_replica_uuid(uuid);
    request.set_pid(pid);
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    return clients_->of(pid, *stub_).MaterializeReplica(&context, request, response);
  }
  v2::MaterializeReplicaResponse materialize(v2::DeviceType type, const std::string& uuid,
                                             int pid) {
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = try_materialize(type, uuid, pid, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
    EXPECT_EQ(response.payloads_size(), static_cast<int>(model_.tensors.size()));
    // As a serving process does before it reads: wait until the replica is ready.
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::ConfirmReplicaRequest confirm;
    confirm.set_replica_uuid(uuid);
    v2::ConfirmReplicaResponse confirmed;
    const grpc::Status ready = stub_->ConfirmReplica(&context, confirm, &confirmed);
    EXPECT_TRUE(ready.ok()) << ready.error_message();
    EXPECT_EQ(confirmed.code(), 0);
    return response;
  }

  // The reply's tensors as "OFFSET+LENGTH,..." and the SHA-256 digests of the file's bytes of the
  // same tensors, in the reply's order.
  struct Check {
    std::string ranges;
    std::string digests;
    uint64_t extent = 0;  // the end of the last tensor in the replica
  };
  Check check_of(const v2::MaterializeReplicaResponse& response) {
    std::vector<std::string> ranges, digests;
    Check check;
    for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
      ranges.push_back(absl::StrCat(p.buffer_offset(), "+", p.byte_length()));
      const std::string& bytes = model_.tensors.at(p.name()).bytes;
      EXPECT_EQ(bytes.size(), p.byte_length()) << p.name();
      const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
      digests.push_back(to_lower_hex(digest.data(), digest.size()));
      check.extent = std::max(check.extent, p.buffer_offset() + p.byte_length());
    }
    check.ranges = absl::StrJoin(ranges, ",");
    check.digests = absl::StrJoin(digests, ",");
    return check;
  }

  // The client maps the host replica through the handle socket; the digests it found.
  std::map<std::string, std::string> map_memfd(ClientProcess& client,
                                               const v2::MaterializeReplicaResponse& response) {
    const v2::CpuMemfdHandle& memfd = response.mem_handle().cpu_memfd();
    client.send_line(absl::StrCat("memfd ", to_lower_hex(response.mem_handle().lease_token()), " ",
                                  memfd.offset_bytes(), " ", memfd.size_bytes(), " ",
                                  check_of(response).ranges));
    return client.read_report();
  }
  std::map<std::string, std::string> open_ipc(ClientProcess& client, int device,
                                              const v2::MaterializeReplicaResponse& response) {
    const Check check = check_of(response);
    client.send_line(absl::StrCat("ipc ", device, " ",
                                  to_lower_hex(response.mem_handle().cuda_ipc_handle()), " ",
                                  check.extent, " ", check.ranges));
    return client.read_report();
  }

  // The daemon's replicas of the artifact by device id (-1: host), with their holder pids.
  std::map<int, std::vector<int>> holders() {
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::GetLoadedReplicasRequest request;
    request.set_artifact_id_filter(artifact_id_);
    v2::GetLoadedReplicasResponse response;
    EXPECT_TRUE(stub_->GetLoadedReplicas(&context, request, &response).ok());
    std::map<int, std::vector<int>> out;
    for (const v2::LoadedReplicaInfo& info : response.replicas()) {
      std::vector<int>& pids = out[info.device_id()];
      pids.insert(pids.end(), info.pids().begin(), info.pids().end());
    }
    return out;
  }
  // Replicas holding memory: {host, GPU}.
  std::pair<int, int> resident() {
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::GetDetailedStatusResponse response;
    EXPECT_TRUE(stub_->GetDetailedStatus(&context, v2::GetDetailedStatusRequest(), &response).ok());
    int gpu = 0;
    for (const v2::GpuDeviceInfo& device : response.gpu_devices()) {
      gpu += device.loaded_replicas_size();
    }
    return {response.cpu_replicas_size(), gpu};
  }
  grpc::Status unload(const std::string& uuid, int pid = 0) {
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::UnloadReplicaRequest request;
    request.set_replica_uuid(uuid);
    if (pid > 0) request.set_pid(pid);
    v2::UnloadReplicaResponse response;
    return clients_->of(pid, *stub_).UnloadReplica(&context, request, &response);
  }
  v2::VerificationStatus verification(const std::string& uuid) {
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid(uuid);
    request.set_timeout_ms(10000);
    v2::WaitReplicaVerificationResponse response;
    EXPECT_TRUE(stub_->WaitReplicaVerification(&context, request, &response).ok());
    return response.status();
  }
  // The reply byte of a fetch of `token`'s memfd by this process.
  int fetch_reply(const std::string& token) {
    daemon::testing::LocalHandleRequest request;
    request.opcode = 1;
    request.token = token;
    daemon::testing::LocalHandleReply reply =
        daemon::testing::local_handle_request(daemon_->local_handle_socket(), request);
    if (reply.fd >= 0) close(reply.fd);
    return reply.status;
  }
  // A token of a client whose exit the daemon has shown: a fetch by this process is answered
  // not found (1).
  void expect_refused(const std::string& token) {
    EXPECT_EQ(fetch_reply(token), 1) << "the token of a dead client was still served";
  }
  int daemon_fds(const char* prefix) {
    return open_fds_linking_to(prefix, std::to_string(daemon_->process().pid()));
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::unique_ptr<ClientStubs> clients_;  // the serving processes' own connections
  SafetensorsModel model_;
  std::string artifact_id_;
};

TEST_F(ServingProcessesTest, AGpuReplicaIsReadByAnotherProcessThroughItsIpcHandle) {
  std::unique_ptr<ClientProcess> reader = client();
  const v2::MaterializeReplicaResponse response =
      materialize(v2::DEVICE_TYPE_GPU, "gpu-1", reader->pid());
  ASSERT_EQ(response.mem_handle().cuda_ipc_handle().size(), 64u);
  EXPECT_FALSE(response.mem_handle().lease_token().empty());

  // The listing names the device and the reader as the replica's holder.
  std::map<int, std::vector<int>> held = holders();
  int device = -1;
  for (const auto& [id, pids] : held) {
    if (id >= 0) device = id;
  }
  ASSERT_GE(device, 0);
  EXPECT_EQ(held[device], std::vector<int>{reader->pid()});

  std::map<std::string, std::string> report = open_ipc(*reader, device, response);
  EXPECT_EQ(report["error"], "");
  EXPECT_EQ(report["digests"], check_of(response).digests);
  EXPECT_EQ(verification("gpu-1"), v2::VERIFICATION_STATUS_PASSED);

  // Once the reader has closed the handle and exited, its hold ends with it, and the GPU memory
  // is given back to an unload. (An exited process is no caller: the unload names none.)
  reader->close_stdin();
  reader->reap();
  EXPECT_TRUE(eventually([&] {
    return unload("gpu-1").ok() && resident() == std::pair<int, int>{0, 0};
  }));
}

TEST_F(ServingProcessesTest, AKilledClientsLeasesEndAndItsReplicasUnload) {
  const int pidfds_before = daemon_fds("anon_inode:[pidfd]");
  std::vector<int> memfds_after_round;
  // Two rounds on the same daemon: a client killed in the second round leaves what one of the
  // first left, so nothing grows with every client that dies.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(absl::StrCat("round ", round));
    const std::string suffix = absl::StrCat("-", round);
    std::unique_ptr<ClientProcess> killed = client();
    std::unique_ptr<ClientProcess> survivor = client();
    // The GPU replica first: a GPU replica asked for again while a host replica of the same
    // artifact finishes its load can stall the call (an engine fault this test is not about).
    const v2::MaterializeReplicaResponse gpu =
        materialize(v2::DEVICE_TYPE_GPU, "gpu-killed" + suffix, killed->pid());
    const v2::MaterializeReplicaResponse host =
        materialize(v2::DEVICE_TYPE_CPU, "host-killed" + suffix, killed->pid());
    const v2::MaterializeReplicaResponse shared =
        materialize(v2::DEVICE_TYPE_CPU, "host-survivor" + suffix, survivor->pid());
    int device = -1;
    for (const auto& [id, pids] : holders()) {
      if (id >= 0) device = id;
    }
    ASSERT_GE(device, 0);
    for (auto [what, report, expected] :
         {std::tuple{"killed host", map_memfd(*killed, host), check_of(host)},
          std::tuple{"killed gpu", open_ipc(*killed, device, gpu), check_of(gpu)},
          std::tuple{"survivor host", map_memfd(*survivor, shared), check_of(shared)}}) {
      SCOPED_TRACE(what);
      EXPECT_EQ(report["error"], "");
      EXPECT_EQ(report["digests"], expected.digests);
    }

    // Held by live clients, the replicas stay whatever UnloadReplica is asked.
    EXPECT_TRUE(unload("host-killed" + suffix).ok());
    EXPECT_TRUE(unload("gpu-killed" + suffix).ok());
    EXPECT_EQ(resident(), (std::pair<int, int>{1, 1}));

    killed->kill_and_reap();
    // Its GPU replica had no other holder: it is unloaded as its last lease ends. The host
    // replica stays for the survivor, who alone holds it now.
    EXPECT_TRUE(eventually(
        [&] {
          std::map<int, std::vector<int>> held = holders();
          return resident() == std::pair<int, int>{1, 0} &&
                 held[-1] == std::vector<int>{survivor->pid()} && held[device].empty();
        },
        kReleaseBound));
    // Its tokens were withdrawn before any of its leases ended, so once the listing shows the
    // exit they are refused. (Asked again and again instead, a fetch that got there first would
    // make this process a holder of the export for good.)
    expect_refused(host.mem_handle().lease_token());
    expect_refused(gpu.mem_handle().lease_token());
    // The survivor's lease is untouched: its token still trades for the memfd.
    EXPECT_EQ(map_memfd(*survivor, shared)["digests"], check_of(shared).digests);

    survivor->kill_and_reap();
    EXPECT_TRUE(eventually(
        [&] {
          return holders()[-1].empty() && unload("host-survivor" + suffix).ok() &&
                 resident() == std::pair<int, int>{0, 0};
        },
        kReleaseBound));
    expect_refused(shared.mem_handle().lease_token());
    // No process descriptor of a dead client stays watched (a holder's pass may watch a pid
    // that has just exited once more, briefly).
    EXPECT_TRUE(eventually([&] { return daemon_fds("anon_inode:[pidfd]") == pidfds_before; },
                           kReleaseBound));
    // The second round leaves no more memfds open than the first (a replica's memfd is closed
    // by the release that follows its last lease, which may come a moment after the listing).
    if (memfds_after_round.empty()) {
      memfds_after_round.push_back(daemon_fds("/memfd:"));
    } else {
      EXPECT_TRUE(eventually([&] { return daemon_fds("/memfd:") <= memfds_after_round[0]; },
                             kReleaseBound))
          << daemon_fds("/memfd:") << " memfds open, " << memfds_after_round[0]
          << " after the first round";
    }
  }
  EXPECT_TRUE(daemon_->serving());
}

// ClearMem takes every replica out of the registry, also one a client still maps; the memory
// stays whole for that client (the token trades for the memfd again and the IPC handle opens
// again, with the files' bytes) and goes once the client has let go. A replica a client maps,
// host or GPU, is no failure of ClearMem: it answers OK and names the replica it left.
TEST_F(ServingProcessesTest, AClearMemLeavesAClientsReplicaToItUntilItLetsGo) {
  const int memfds_before = daemon_fds("/memfd:marrowgate_uma");
  const auto clear_mem = [&] {
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::ClearMemResponse cleared;
    return stub_->ClearMem(&context, v2::ClearMemRequest(), &cleared);
  };

  std::unique_ptr<ClientProcess> host_reader = client();
  const v2::MaterializeReplicaResponse host =
      materialize(v2::DEVICE_TYPE_CPU, "host-held", host_reader->pid());
  EXPECT_EQ(map_memfd(*host_reader, host)["digests"], check_of(host).digests);
  const std::string left =
      "clear_mem left 1 replica(s) to the local clients that still map them, their memory going "
      "when the last of them lets go: ";
  const grpc::Status host_cleared = clear_mem();
  EXPECT_TRUE(host_cleared.ok()) << host_cleared.error_message();
  EXPECT_TRUE(daemon_->process().read_until(left)) << daemon_->process().all();
  EXPECT_TRUE(holders().empty());
  EXPECT_EQ(map_memfd(*host_reader, host)["digests"], check_of(host).digests);
  host_reader->close_stdin();
  host_reader->reap();
  EXPECT_TRUE(eventually([&] { return daemon_fds("/memfd:marrowgate_uma") <= memfds_before; },
                         kReleaseBound))
      << daemon_fds("/memfd:marrowgate_uma") << " replica memfds open, " << memfds_before
      << " before";

  std::unique_ptr<ClientProcess> gpu_reader = client();
  const v2::MaterializeReplicaResponse gpu =
      materialize(v2::DEVICE_TYPE_GPU, "gpu-held", gpu_reader->pid());
  int device = -1;
  for (const auto& [id, pids] : holders()) {
    if (id >= 0) device = id;
  }
  ASSERT_GE(device, 0);
  EXPECT_EQ(open_ipc(*gpu_reader, device, gpu)["digests"], check_of(gpu).digests);
  const grpc::Status gpu_cleared = clear_mem();
  EXPECT_TRUE(gpu_cleared.ok()) << gpu_cleared.error_message();
  EXPECT_TRUE(daemon_->process().read_until(left)) << daemon_->process().all();
  EXPECT_TRUE(holders().empty());
  EXPECT_EQ(open_ipc(*gpu_reader, device, gpu)["digests"], check_of(gpu).digests);
  gpu_reader->close_stdin();
  gpu_reader->reap();
  // Once the client is gone, the memory its handle named goes.
  EXPECT_TRUE(eventually(
      [&] {
        std::unique_ptr<ClientProcess> late = client();
        const bool refused = !open_ipc(*late, device, gpu)["error"].empty();
        late->close_stdin();
        late->reap();
        return refused;
      },
      kReleaseBound));

  EXPECT_EQ(daemon_->process().count("Failed to release memory for"), 0)
      << daemon_->process().all();
  EXPECT_TRUE(daemon_->serving());
}

// A GPU replica is unloaded as the last process that holds it exits (a normal exit, not a kill)
// or gives its lease token back: its device memory goes back, the replica stays known, and the
// next process's request loads it again. A placement lease on the artifact and device keeps it
// loaded past its holders, so that the next process is served at once without a load; its
// release unloads it.
TEST_F(ServingProcessesTest, AGpuReplicaUnloadsWithItsLastHolderUnlessAPlacementLeaseKeepsIt) {
  DaemonProcess& log = daemon_->process();
  constexpr char kLoad[] = "): async load start;";
  constexpr char kUnload[] = "SessionLifecycle: attempting daemon replica unload key=";
  // The next line with `needle`, waited for: the daemon's log is read on a thread of its own.
  const auto logs = [&](const char* needle) { return log.read_until(needle, kReleaseBound); };
  const auto served = [&](const char* uuid) {
    std::unique_ptr<ClientProcess> holder = client();
    materialize(v2::DEVICE_TYPE_GPU, uuid, holder->pid());
    return holder;
  };
  const auto exits = [&](std::unique_ptr<ClientProcess> holder) {
    const int pid = holder->pid();
    holder->close_stdin();
    holder->reap();
    // The daemon has seen the exit once the listing no longer names the process.
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& [device, pids] : holders()) {
            if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return false;
          }
          return true;
        },
        kReleaseBound));
  };
  const auto unloaded = [&] {
    EXPECT_TRUE(logs(kUnload)) << log.all();
    EXPECT_TRUE(absl::StrContains(log.last_line(), " uses=0 pins=0 gpu_state=LOADED"))
        << log.last_line();
    EXPECT_TRUE(eventually([&] { return resident() == std::pair<int, int>{0, 0}; }, kReleaseBound));
  };

  std::unique_ptr<ClientProcess> first = served("first");
  EXPECT_TRUE(logs(kLoad));
  exits(std::move(first));
  unloaded();

  // Loaded again, for this process as the holder, which lets go through the handle socket.
  const v2::MaterializeReplicaResponse own = materialize(v2::DEVICE_TYPE_GPU, "own", getpid());
  EXPECT_TRUE(logs(kLoad)) << "the unloaded replica was not loaded again";
  daemon::testing::LocalHandleRequest give_back;
  give_back.opcode = 2;
  give_back.token = own.mem_handle().lease_token();
  EXPECT_EQ(daemon::testing::local_handle_request(daemon_->local_handle_socket(), give_back).status,
            0);
  unloaded();

  std::unique_ptr<ClientProcess> second = served("second");
  EXPECT_TRUE(logs(kLoad)) << "the unloaded replica was not loaded again";
  int device = -1;
  for (const auto& [id, pids] : holders()) {
    if (id >= 0) device = id;
  }
  ASSERT_GE(device, 0);
  v2::CreatePlacementLeaseResponse lease;
  {
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::CreatePlacementLeaseRequest request;
    request.set_artifact_id(artifact_id_);
    request.set_device_id(device);
    request.set_ttl_ms(600000);
    const grpc::Status status = stub_->CreatePlacementLease(&context, request, &lease);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  exits(std::move(second));
  EXPECT_EQ(resident(), (std::pair<int, int>{0, 1}));
  exits(served("third"));
  EXPECT_EQ(resident(), (std::pair<int, int>{0, 1}));

  {
    grpc::ClientContext context;
    set_deadline_after(context, kServingCallTimeout);
    v2::ReleasePlacementLeaseRequest request;
    request.set_lease_token(lease.lease_token());
    v2::ReleasePlacementLeaseResponse released;
    const grpc::Status status = stub_->ReleasePlacementLease(&context, request, &released);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(released.released());
  }
  unloaded();
  // Read up to the lease's unload: while the lease held it, the replica was neither unloaded nor
  // loaded again (the third client was served by the loaded replica).
  EXPECT_EQ(log.count(kLoad), 3) << log.all();
  EXPECT_EQ(log.count(kUnload), 3);
  EXPECT_TRUE(daemon_->serving());
}

TEST_F(ServingProcessesTest, LeasesOfAProcessThatExitedBeforeItsRequestsAreReleased) {
  // A client that dies while its requests are on the way: the daemon watches the pid only once
  // the leases exist, and must still find it gone.
  const int pidfds_before = daemon_fds("anon_inode:[pidfd]");
  std::unique_ptr<ClientProcess> gone = client();
  gone->kill_and_reap();
  for (auto [type, uuid] : {std::pair{v2::DEVICE_TYPE_GPU, "gpu-gone"},
                            std::pair{v2::DEVICE_TYPE_CPU, "host-gone"}}) {
    // Refused, since an exited process is no caller (its connection gone with it); or, were it
    // found before it went, served, or refused when the monitor ended the lease before its
    // handle was registered.
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = try_materialize(type, uuid, gone->pid(), &response);
    if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
      EXPECT_EQ(status.error_message(),
                absl::StrCat("pid=", gone->pid(), " is not the calling process"));
    } else if (!status.ok()) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED) << status.error_message();
      EXPECT_EQ(status.error_message(), "lease retired before token registration");
    }
  }
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [device, pids] : holders()) {
          if (!pids.empty()) return false;
        }
        return unload("host-gone").ok() && resident() == std::pair<int, int>{0, 0};
      },
      kReleaseBound));
  EXPECT_TRUE(eventually([&] { return daemon_fds("anon_inode:[pidfd]") == pidfds_before; },
                         kReleaseBound));
}

}  // namespace
}  // namespace marrowgate::testing

// GPU loads from safetensors files through the daemon executable: two clients ask for one model
// on GPUs 0 and 1 in one collective group, and a serving process reads each replica through its
// CUDA IPC handle; a member whose group never forms falls back to the generic load; with the
// default configuration one GPU load takes the local batched path. Once a load has ended, the
// daemon keeps none of the model's files open, though its replica stays. The GPUs are the simulated
// backend (its memory is shared memory, so a handle opens in any process of the host) and NCCL is
// the simulated one over them.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/fd_census.h"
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
using daemon::testing::ClientProcess;

class CollectiveProcessesTest : public ::testing::Test {
 protected:
  // A daemon whose configuration `strategy` names (empty: the default one), the model imported.
  void start(const std::string& strategy) {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    TestDaemon::Setup setup;
    setup.name = absl::StrCat("collective-",
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (!strategy.empty()) {
      setup.section_lines["engine"] = absl::StrCat("  materialization_strategy: ", strategy, "\n");
    }
    absl::StatusOr<std::unique_ptr<TestDaemon>> daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    clients_ = std::make_unique<ClientStubs>(daemon_->port());
    model_ = write_safetensors_model(daemon_->storage_root() / "model");
    artifact_id_ = import_artifact(*stub_, model_.dir.string(), absl::Minutes(1));
    ASSERT_FALSE(artifact_id_.empty());

    // The daemon names every GPU it found, with its UUID, as it starts.
    const std::string log = daemon_->process().all();
    gpu_uuids_ = gpu_uuids_from_log(log);
    ASSERT_GE(gpu_uuids_.size(), 3u) << log;
  }
  void TearDown() override {
    stub_.reset();
    if (clients_ != nullptr) clients_->clear();
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }

  // MaterializeReplica on `device`, in `group` (world 2) when it is not empty, then ConfirmReplica.
  v2::MaterializeReplicaResponse materialize(const std::string& uuid, int device, int pid,
                                             const std::string& group = "", uint32_t rank = 0) {
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(artifact_id_);
    request.set_target_device_type(v2::DEVICE_TYPE_GPU);
    request.set_device_uuid(gpu_uuids_.at(device));
    request.set_replica_uuid(uuid);
    request.set_pid(pid);
    if (!group.empty()) {
      v2::CollectiveLoadGroup* g = request.mutable_collective_load_group();
      g->set_group_id(group);
      g->set_world_size(2);
      g->set_rank(rank);
    }
    v2::MaterializeReplicaResponse response;
    grpc::ClientContext context;
    set_deadline_after(context, absl::Minutes(1));
    const grpc::Status status =
        clients_->of(pid, *stub_).MaterializeReplica(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    grpc::ClientContext confirm_context;
    set_deadline_after(confirm_context, absl::Minutes(1));
    v2::ConfirmReplicaRequest confirm;
    confirm.set_replica_uuid(uuid);
    v2::ConfirmReplicaResponse confirmed;
    const grpc::Status ready = stub_->ConfirmReplica(&confirm_context, confirm, &confirmed);
    EXPECT_TRUE(ready.ok()) << ready.error_message();
    EXPECT_EQ(confirmed.code(), 0) << confirmed.DebugString();
    return response;
  }

  // What a serving process finds through the replica's IPC handle: the SHA-256 of every tensor's
  // bytes, next to the digests of the file's bytes of the same tensors.
  void expect_file_bytes(ClientProcess& reader, int device,
                         const v2::MaterializeReplicaResponse& response) {
    ASSERT_EQ(response.mem_handle().cuda_ipc_handle().size(), 64u);
    std::vector<std::string> ranges, digests;
    uint64_t extent = 0;
    for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
      ranges.push_back(absl::StrCat(p.buffer_offset(), "+", p.byte_length()));
      const std::string& bytes = model_.tensors.at(p.name()).bytes;
      const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
      digests.push_back(to_lower_hex(digest.data(), digest.size()));
      extent = std::max(extent, p.buffer_offset() + p.byte_length());
    }
    EXPECT_EQ(ranges.size(), model_.tensors.size());
    reader.send_line(absl::StrCat("ipc ", device, " ",
                                  to_lower_hex(response.mem_handle().cuda_ipc_handle()), " ", extent,
                                  " ", absl::StrJoin(ranges, ",")));
    std::map<std::string, std::string> report = reader.read_report();
    EXPECT_EQ(report["error"], "");
    EXPECT_EQ(report["digests"], absl::StrJoin(digests, ","));
  }

  // Whether the daemon comes to hold no descriptor of a file or directory under its storage root.
  bool no_model_file_open() {
    const std::string pid = std::to_string(daemon_->process().pid());
    const std::string root = daemon_->storage_root().string();
    return common::testing::eventually(
        [&] { return daemon::testing::open_fds_linking_to(root, pid) == 0; }, absl::Seconds(30));
  }

  // A serving process; the loads that name it go over a connection it shares.
  std::unique_ptr<ClientProcess> reader() {
    return clients_->spawn(MG_SERVING_CLIENT, {daemon_->local_handle_socket()});
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::unique_ptr<ClientStubs> clients_;  // the serving processes' own connections
  SafetensorsModel model_;
  std::string artifact_id_;
  std::map<int, std::string> gpu_uuids_;
};

// The collective switched on for a shared source of any locality, with a saving of a byte enough.
constexpr char kCollective[] =
    "{enable_owner_file_collective: true, owner_file_collective_shared_fs_only: false, "
    "owner_file_collective_min_dedup_saving_bytes: 1, "
    "owner_file_collective_group_assemble_timeout: 3s, "
    "executor_preference: MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_OWNER_FILE_COLLECTIVE}";

TEST_F(CollectiveProcessesTest, TwoClientsLoadOneModelIntoTwoGpusTogether) {
  start(kCollective);
  std::unique_ptr<ClientProcess> client = reader();
  v2::MaterializeReplicaResponse responses[2];
  std::thread second([&] { responses[1] = materialize("gpu-b", 1, client->pid(), "pair", 1); });
  responses[0] = materialize("gpu-a", 0, client->pid(), "pair", 0);
  second.join();
  expect_file_bytes(*client, 0, responses[0]);
  expect_file_bytes(*client, 1, responses[1]);
  DaemonProcess& log = daemon_->process();
  EXPECT_TRUE(log.read_until("collective_disk_load finished group_id=pair status=OK")) << log.all();
  for (int member = 0; member < 2; ++member) {
    EXPECT_TRUE(log.read_until("requested_executor=OwnerFileCollectiveExecutor "
                               "actual_executor=OwnerFileCollectiveExecutor"))
        << log.all();
  }

  // A member whose partner never comes falls back to the generic load, byte-exact; the disk
  // group names no reason of its own, so the load's default stands.
  const v2::MaterializeReplicaResponse lone = materialize("gpu-c", 2, client->pid(), "lone", 0);
  expect_file_bytes(*client, 2, lone);
  EXPECT_TRUE(log.read_until("actual_executor=GenericByteRangeExecutor")) << log.all();
  EXPECT_NE(log.last_line().find(";runtime_fallback=collective_not_handled"), std::string::npos)
      << log.last_line();
  EXPECT_TRUE(no_model_file_open());
  client->close_stdin();
  client->reap();
}

TEST_F(CollectiveProcessesTest, WithTheDefaultConfigurationAGpuLoadsByTheLocalBatchedPath) {
  start("");
  std::unique_ptr<ClientProcess> client = reader();
  const v2::MaterializeReplicaResponse response = materialize("gpu-local", 1, client->pid());
  expect_file_bytes(*client, 1, response);
  DaemonProcess& log = daemon_->process();
  EXPECT_TRUE(log.read_until("requested_executor=TensorBatchedLocalExecutor "
                             "actual_executor=TensorBatchedLocalExecutor"))
      << log.all();
  EXPECT_EQ(log.count("local_batched_disk_load timings: artifact_id="), 1) << log.all();
  EXPECT_TRUE(no_model_file_open());
  client->close_stdin();
  client->reap();
}

}  // namespace
}  // namespace marrowgate::testing

// A GPU replica copied from the host replica of the same artifact on one daemon: its bytes all
// came from memory that passed its check through a copy that completed, so it is verified as its
// source was; and a GPU replica whose copy cannot be made is not kept.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;

class GpuCopyProcessTest : public ::testing::Test {
 protected:
  // `device_bytes`: the simulated GPUs' memory (0: the backend's default).
  void start(uint64_t device_bytes = 0) {
    TestDaemon::Setup setup;
    setup.name = "gpu-copy";
    if (device_bytes != 0) {
      setup.env.emplace_back("MARROWGATE_FAKE_CUDA_DEVICE_BYTES", absl::StrCat(device_bytes));
    }
    auto started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    stub_.reset();
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  std::string import(const std::string& name, uint64_t large_tensor_bytes, uint32_t seed) {
    return import_artifact(
        *stub_, write_safetensors_model(daemon_->storage_root() / name, large_tensor_bytes, seed)
                    .dir.string());
  }
  grpc::Status materialize(const std::string& id, v2::DeviceType type, const std::string& uuid,
                           v2::MaterializeReplicaResponse* response) {
    return testing::materialize(*stub_, whole_artifact_request(id, type, uuid), response);
  }
  v2::WaitReplicaVerificationResponse verification(const std::string& uuid) {
    return wait_verification(*stub_, uuid);
  }
  // Releases the GPU replica `uuid` of `id` and unloads the artifact's GPU replica, this
  // client's use ending with it.
  void release_and_unload_gpu(const std::string& id, const std::string& uuid) {
    grpc::ClientContext context;
    v2::ReleaseReplicaRequest release;
    release.mutable_ticket()->set_replica_uuid(uuid);
    v2::ReleaseReplicaResponse released;
    ASSERT_TRUE(stub_->ReleaseReplica(&context, release, &released).ok());
    grpc::ClientContext unload_context;
    v2::UnloadReplicaRequest unload;
    unload.set_disk_path(id);
    unload.set_target_device_type(v2::DEVICE_TYPE_GPU);
    unload.set_pid(getpid());
    v2::UnloadReplicaResponse unloaded;
    ASSERT_TRUE(stub_->UnloadReplica(&unload_context, unload, &unloaded).ok());
    ASSERT_EQ(unloaded.code(), 0);
  }
  // The replicas of `id` the daemon keeps registered (with their memory or without).
  int registered(const std::string& id) {
    grpc::ClientContext context;
    v2::GetLoadedReplicasResponse loaded;
    EXPECT_TRUE(stub_->GetLoadedReplicas(&context, v2::GetLoadedReplicasRequest(), &loaded).ok());
    int count = 0;
    for (const v2::LoadedReplicaInfo& replica : loaded.replicas()) {
      count += replica.artifact_id() == id ? 1 : 0;
    }
    return count;
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

TEST_F(GpuCopyProcessTest, AGpuReplicaCopiedFromAVerifiedHostReplicaIsVerified) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = import("model", 3 * TestDaemon::kChunkBytes + 1000, 7);
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse host;
  grpc::Status status = materialize(id, v2::DEVICE_TYPE_CPU, "host", &host);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(verification("host").status(), v2::VERIFICATION_STATUS_PASSED);

  DaemonProcess& log = daemon_->process();
  const int loads = log.count("): async load start;");
  const int requests = log.count("] materialize_replica.request ");
  v2::MaterializeReplicaResponse gpu;
  status = materialize(id, v2::DEVICE_TYPE_GPU, "gpu", &gpu);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(gpu.source(), v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA);
  // A copy, not a load: the log has its request and the device allocation, no step of a load.
  EXPECT_TRUE(log.read_until("UMA GPU allocation successful (device=")) << log.all();
  EXPECT_EQ(log.count("] materialize_replica.request "), requests + 1);
  EXPECT_EQ(log.count("): async load start;"), loads) << log.all();
  const v2::WaitReplicaVerificationResponse verified = verification("gpu");
  EXPECT_EQ(verified.status(), v2::VERIFICATION_STATUS_PASSED) << verified.err_msg();
  EXPECT_EQ(registered(id), 2);  // the host replica and its GPU copy
}

// A GPU replica loaded from disk and unloaded stays registered without its memory; once the
// artifact's host replica is loaded, the next GPU load copies from that, as it does when no GPU
// replica was ever made, and reads no disk.
TEST_F(GpuCopyProcessTest, AnUnloadedGpuReplicaIsRefilledFromTheLoadedHostReplica) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = import("model", 3 * TestDaemon::kChunkBytes + 1000, 7);
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse response;
  grpc::Status status = materialize(id, v2::DEVICE_TYPE_GPU, "gpu-1", &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  EXPECT_EQ(verification("gpu-1").status(), v2::VERIFICATION_STATUS_PASSED);
  ASSERT_NO_FATAL_FAILURE(release_and_unload_gpu(id, "gpu-1"));
  status = materialize(id, v2::DEVICE_TYPE_CPU, "host", &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(verification("host").status(), v2::VERIFICATION_STATUS_PASSED);

  DaemonProcess& log = daemon_->process();
  const int loads = log.count("): async load start;");
  status = materialize(id, v2::DEVICE_TYPE_GPU, "gpu-2", &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << log.all();
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA) << log.all();
  EXPECT_EQ(log.count("): async load start;"), loads) << log.all();
  const v2::WaitReplicaVerificationResponse verified = verification("gpu-2");
  EXPECT_EQ(verified.status(), v2::VERIFICATION_STATUS_PASSED) << verified.err_msg();
  EXPECT_EQ(registered(id), 2);  // the host replica and the refilled GPU replica
}

// A GPU replica that stays registered without its memory (unloaded) is filled again by a copy
// from the host replica; when that copy cannot be made (the device is full), the replica does not
// stay behind as a GPU replica nobody can read.
TEST_F(GpuCopyProcessTest, AGpuReplicaWhoseCopyFailsIsRetired) {
  // Devices of 4 MiB: room for the small model, or for the large one, not for both.
  ASSERT_NO_FATAL_FAILURE(start(4 << 20));
  const std::string small = import("small", 3 * TestDaemon::kChunkBytes + 1000, 7);
  ASSERT_FALSE(small.empty());
  v2::MaterializeReplicaResponse response;
  ASSERT_TRUE(materialize(small, v2::DEVICE_TYPE_CPU, "host", &response).ok());
  grpc::Status status = materialize(small, v2::DEVICE_TYPE_GPU, "gpu-1", &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_NO_FATAL_FAILURE(release_and_unload_gpu(small, "gpu-1"));
  ASSERT_EQ(registered(small), 2);  // the GPU replica stays registered without its memory

  // A model that leaves less room on the device than the small one needs takes it (and is held
  // by this client).
  const std::string large = import("large", (4 << 20) - 400 * 1024, 8);
  ASSERT_FALSE(large.empty());
  status = materialize(large, v2::DEVICE_TYPE_GPU, "large-gpu", &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();

  status = materialize(small, v2::DEVICE_TYPE_GPU, "gpu-2", &response);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(registered(small), 1) << daemon_->process().all();  // the host replica only
  EXPECT_EQ(verification("gpu-2").status(), v2::VERIFICATION_STATUS_FAILED);
  EXPECT_TRUE(daemon_->serving());
}

}  // namespace
}  // namespace marrowgate::testing

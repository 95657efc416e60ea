// The serving road of one daemon, driven as a user's process drives it: marrowgate-daemon runs
// as a child process; a safetensors directory beneath its storage root is imported over the
// streamed call, materialized into host memory, fetched as a memfd from the local handle socket,
// mapped and compared byte by byte with the files, verified and released; bad requests get a
// clear status and leave the daemon serving.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/support/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace fs = std::filesystem;
namespace v2 = marrowgate::daemon::v2;
using daemon::testing::local_handle_request;

class ServingRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto started = TestDaemon::start({.name = "road-" + name});
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    model_ = write_safetensors_model(daemon_->storage_root() / "model");
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    stub_.reset();
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  struct Import {
    grpc::Status status;
    std::vector<v2::ImportArtifactFromPathStreamEvent> events;
    const v2::ImportArtifactFromPathStreamEvent& last() const { return events.back(); }
  };
  Import import_stream(const std::string& path) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::ImportArtifactFromPathRequest request;
    request.set_path(path);
    auto reader = stub_->ImportArtifactFromPathStream(&context, request);
    Import out;
    v2::ImportArtifactFromPathStreamEvent event;
    while (reader->Read(&event)) out.events.push_back(event);
    out.status = reader->Finish();
    return out;
  }
  // The model's id, imported over the stream.
  std::string import_model() {
    Import imported = import_stream(model_.dir.string());
    EXPECT_TRUE(imported.status.ok()) << imported.status.error_message();
    if (imported.events.empty()) return "";
    return imported.last().result().artifact_id();
  }

  v2::MaterializeReplicaRequest host_request(const std::string& artifact_id,
                                             const std::string& uuid) {
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(artifact_id);
    request.set_target_device_type(v2::DEVICE_TYPE_CPU);
    request.set_replica_uuid(uuid);
    request.set_pid(getpid());
    return request;
  }
  grpc::Status materialize(const v2::MaterializeReplicaRequest& request,
                           v2::MaterializeReplicaResponse* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return stub_->MaterializeReplica(&context, request, response);
  }
  v2::WaitReplicaVerificationResponse verification(const std::string& uuid) {
    grpc::ClientContext context;
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid(uuid);
    request.set_timeout_ms(20000);
    v2::WaitReplicaVerificationResponse response;
    const grpc::Status status = stub_->WaitReplicaVerification(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  v2::GetLoadedReplicasResponse loaded_replicas() {
    grpc::ClientContext context;
    v2::GetLoadedReplicasResponse loaded;
    const grpc::Status status =
        stub_->GetLoadedReplicas(&context, v2::GetLoadedReplicasRequest(), &loaded);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return loaded;
  }
  v2::GetDetailedStatusResponse detailed_status() {
    grpc::ClientContext context;
    v2::GetDetailedStatusResponse status_reply;
    const grpc::Status status =
        stub_->GetDetailedStatus(&context, v2::GetDetailedStatusRequest(), &status_reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status_reply;
  }

  // ReleaseReplica's `released`.
  bool release_ticket(const std::string& uuid) {
    grpc::ClientContext context;
    v2::ReleaseReplicaRequest request;
    request.mutable_ticket()->set_replica_uuid(uuid);
    v2::ReleaseReplicaResponse response;
    const grpc::Status status = stub_->ReleaseReplica(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.released();
  }
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  SafetensorsModel model_;
};

// The streamed import reports the hashing growing to the model's size and ends with an "mi2:"
// id; the same import again comes from the cache; the daemon lists nothing loaded until asked.
TEST_F(ServingRoadTest, ImportStreamsProgressThenTheIdAndRepeatsFromTheCache) {
  const Import first = import_stream(model_.dir.string());
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  ASSERT_GE(first.events.size(), 3u);
  // The events with counts count toward one total, growing to it (phase markers carry none).
  uint64_t processed = 0, total = 0;
  for (size_t i = 0; i < first.events.size(); ++i) {
    const v2::ImportArtifactFromPathStreamEvent& e = first.events[i];
    SCOPED_TRACE(e.ShortDebugString());
    EXPECT_EQ(e.seq(), i + 1);
    EXPECT_FALSE(e.error());
    if (e.total_bytes() == 0) continue;
    if (total == 0) total = e.total_bytes();
    EXPECT_EQ(e.total_bytes(), total);
    EXPECT_GE(e.processed_bytes(), processed);
    processed = e.processed_bytes();
  }
  EXPECT_GE(total, model_.total_bytes);  // the canonical layout, alignment gaps included
  EXPECT_EQ(processed, total);
  EXPECT_TRUE(first.last().done());
  EXPECT_EQ(first.last().phase(), v2::IMPORT_ARTIFACT_PHASE_DONE);
  const std::string id = first.last().result().artifact_id();
  EXPECT_TRUE(absl::StartsWith(id, "mi2:")) << id;
  EXPECT_EQ(first.last().result().import_state(), v2::IMPORT_ARTIFACT_STATE_READY);
  EXPECT_FALSE(first.last().result().canonical_index_bytes().empty());

  const Import again = import_stream(model_.dir.string());
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  ASSERT_EQ(again.events.size(), 3u);
  EXPECT_EQ(again.events[0].message(), "served from daemon cache");
  EXPECT_EQ(again.last().result().artifact_id(), id);

  EXPECT_EQ(loaded_replicas().replicas_size(), 0);
  EXPECT_EQ(detailed_status().total_replicas_loaded(), 0);
}

}  // namespace
}  // namespace marrowgate::testing

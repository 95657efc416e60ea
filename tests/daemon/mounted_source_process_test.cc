// Mounted sources on a running daemon, call by call: ResolvePublicDiskSource describes a model
// directory beneath the trusted root under a session "msa1:" id that a host materialize serves,
// and PromoteMountedSourceArtifact imports it under its content id, which the source's next
// description names as its descriptor hint. Paths outside the root, ids of no session and
// malformed ids are refused with the codes a client acts on.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace fs = std::filesystem;
namespace v2 = marrowgate::daemon::v2;

class MountedSourceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestDaemon::start({.name = "mounted"});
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

  grpc::Status resolve(const std::string& path, v2::ResolvePublicDiskSourceResponse* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::ResolvePublicDiskSourceRequest request;
    request.set_path(path);
    request.set_verify_checksums(true);
    return stub_->ResolvePublicDiskSource(&context, request, response);
  }
  grpc::Status promote(const std::string& id, v2::PromoteMountedSourceArtifactResponse* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::PromoteMountedSourceArtifactRequest request;
    request.set_artifact_id(id);
    request.set_verify_checksums(true);
    return stub_->PromoteMountedSourceArtifact(&context, request, response);
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  SafetensorsModel model_;
};

TEST_F(MountedSourceProcessTest, AResolvedSourceIsServedThenPromotedUnderItsContentId) {
  v2::ResolvePublicDiskSourceResponse resolved;
  grpc::Status status = resolve(model_.dir.string(), &resolved);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  const v2::PublicDiskSourceHandle& source = resolved.source();
  ASSERT_TRUE(absl::StartsWith(source.artifact_id(), "msa1:")) << source.DebugString();
  EXPECT_EQ(fs::path(source.path()), fs::canonical(model_.dir));
  EXPECT_FALSE(source.canonical_index_bytes().empty());
  EXPECT_EQ(source.format_kind(), v2::DISK_SOURCE_FORMAT_KIND_SAFETENSORS) << source.DebugString();
  EXPECT_TRUE(source.verify_checksums());
  EXPECT_FALSE(source.policy_id().empty());
  EXPECT_TRUE(source.trusted_content_artifact_id().empty());
  // Resolved again without a change: the same id.
  v2::ResolvePublicDiskSourceResponse again;
  ASSERT_TRUE(resolve(model_.dir.string(), &again).ok());
  EXPECT_EQ(again.source().artifact_id(), source.artifact_id());

  // The session id serves a host replica with the files' bytes.
  v2::MaterializeReplicaResponse host;
  status = materialize(*stub_, whole_artifact_request(source.artifact_id(), v2::DEVICE_TYPE_CPU,
                                                      "mounted-host"),
                       &host);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(host.source(), v2::MATERIALIZATION_SOURCE_DISK);
  EXPECT_EQ(host.payloads_size(), static_cast<int>(model_.tensors.size()));

  // Promoted: the content id an import of the directory gives, its index, the source named.
  v2::PromoteMountedSourceArtifactResponse promoted;
  status = promote(source.artifact_id(), &promoted);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(absl::StartsWith(promoted.artifact_id(), "mi2:")) << promoted.DebugString();
  EXPECT_EQ(promoted.source_artifact_id(), source.artifact_id());
  EXPECT_EQ(promoted.import_state(), v2::IMPORT_ARTIFACT_STATE_READY);
  EXPECT_FALSE(promoted.canonical_index_bytes().empty());
  EXPECT_EQ(import_artifact(*stub_, model_.dir.string()), promoted.artifact_id());
  // The source's next description names the promoted id as its descriptor hint.
  v2::ResolvePublicDiskSourceResponse after;
  ASSERT_TRUE(resolve(model_.dir.string(), &after).ok());
  EXPECT_EQ(after.source().artifact_id(), source.artifact_id());
  EXPECT_EQ(after.source().trusted_content_artifact_id(), promoted.artifact_id());
  EXPECT_TRUE(daemon_->process().errors().empty()) << daemon_->process().all();
}

// A source that changed on disk after it was described is not promoted, and its session id is
// not served any more.
TEST_F(MountedSourceProcessTest, ASourceChangedAfterItsDescriptionIsNotPromoted) {
  v2::ResolvePublicDiskSourceResponse resolved;
  ASSERT_TRUE(resolve(model_.dir.string(), &resolved).ok());
  const std::string id = resolved.source().artifact_id();
  {
    std::ofstream grow(model_.dir / "model-00002-of-00002.safetensors",
                       std::ios::binary | std::ios::app);
    grow << "appended";
  }
  v2::PromoteMountedSourceArtifactResponse promoted;
  const grpc::Status status = promote(id, &promoted);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
  EXPECT_TRUE(absl::StartsWith(status.error_message(), "SOURCE_MUTATED")) << status.error_message();
  EXPECT_TRUE(promoted.artifact_id().empty());
  v2::MaterializeReplicaResponse host;
  EXPECT_FALSE(
      materialize(*stub_, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "changed"), &host).ok());
}

TEST_F(MountedSourceProcessTest, RefusalsNameWhatIsWrong) {
  const fs::path outside = fresh_test_dir("mounted-outside");
  write_safetensors_model(outside / "model");
  struct ResolveCase {
    const char* name;
    std::string path;
    grpc::StatusCode code;
  };
  const ResolveCase resolves[] = {
      {"outside_the_root", (outside / "model").string(), grpc::StatusCode::PERMISSION_DENIED},
      {"missing", (daemon_->storage_root() / "absent").string(), grpc::StatusCode::NOT_FOUND},
      {"escaping_by_dots", (daemon_->storage_root() / "model" / ".." / ".." / "x").string(),
       grpc::StatusCode::PERMISSION_DENIED},
  };
  for (const ResolveCase& c : resolves) {
    SCOPED_TRACE(c.name);
    v2::ResolvePublicDiskSourceResponse response;
    const grpc::Status status = resolve(c.path, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_FALSE(response.has_source());
  }
  struct PromoteCase {
    const char* name;
    std::string id;
    grpc::StatusCode code;
    std::string message;
  };
  const PromoteCase promotes[] = {
      {"empty", "", grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is required"},
      {"not_mounted", "mi2:abc:def", grpc::StatusCode::INVALID_ARGUMENT,
       "artifact_id must be an msa1 mounted-source artifact id"},
      // (Resolution failures are answered as import failures: not a source this session knows.)
      {"of_no_session", "msa1:unknown", grpc::StatusCode::INVALID_ARGUMENT,
       "mounted-source artifact_id is not valid in this daemon session; re-resolve the source "
       "path"},
  };
  for (const PromoteCase& c : promotes) {
    SCOPED_TRACE(c.name);
    v2::PromoteMountedSourceArtifactResponse response;
    const grpc::Status status = promote(c.id, &response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(response.artifact_id().empty());
  }
  EXPECT_TRUE(daemon_->serving());
}

}  // namespace
}  // namespace marrowgate::testing

// Persistence on a running daemon against a scripted global store: a model imported and loaded
// into host memory is copied to the shared disk under a "must" policy; the directory it leaves
// reads back through the disk loader with the artifact id's data multihash; the store got the
// disk location and the terminal report; and after a SIGKILL the restarted daemon answers for
// the task from its task log.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/testing/eventually.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {
namespace {

namespace fs = std::filesystem;
namespace gs = marrowgate::global_store::v1;
namespace v2 = marrowgate::daemon::v2;
using common::testing::eventually;

v2::QueryPersistenceStatusResponse query(v2::StoreDaemonService::Stub& stub,
                                         const std::string& task_id) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v2::QueryPersistenceStatusRequest request;
  request.set_task_id(task_id);
  v2::QueryPersistenceStatusResponse response;
  const grpc::Status status = stub.QueryPersistenceStatus(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

TEST(PersistenceProcessTest, AHostReplicaBecomesADirectoryOnTheSharedDiskThatOutlivesAKill) {
  auto store = ScriptedServer::start_global_store();
  ASSERT_TRUE(store.ok()) << store.status();
  serve_peer_road(**store);  // reconciles, metadata of the import
  gs::UpsertArtifactDiskLocationResponse upserted;
  upserted.set_status(gs::STATUS_OK);
  (*store)->answer_always("UpsertArtifactDiskLocation", ScriptedAnswer::ok(upserted));
  gs::ReportPersistenceStatusResponse reported;
  reported.set_status(gs::STATUS_OK);
  (*store)->answer_always("ReportPersistenceStatus", ScriptedAnswer::ok(reported));

  TestDaemon::Setup setup;
  setup.name = "persistence";
  const std::string address = (*store)->address();
  setup.section_lines["high_availability"] =
      absl::StrCat("  enabled: true\n  global_store_endpoints: [{host: 127.0.0.1, port: ",
                   address.substr(address.rfind(':') + 1), "}]\n");
  auto daemon = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
  const SafetensorsModel model = write_safetensors_model((*daemon)->storage_root() / "model");
  const std::string id = import_artifact(*stub, model.dir.string());
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse loaded;
  ASSERT_TRUE(
      materialize(*stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "persist-host"), &loaded)
          .ok());

  v2::StartPersistenceRequest start;
  start.set_artifact_id(id);
  start.mutable_policy()->add_must()->set_tier(v2::POLICY_TIER_SHARED_DISK);
  v2::StartPersistenceResponse started;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = stub->StartPersistence(&context, start, &started);
    ASSERT_TRUE(status.ok()) << status.error_message() << (*daemon)->process().all();
  }
  ASSERT_FALSE(started.task_id().empty());
  v2::QueryPersistenceStatusResponse done;
  ASSERT_TRUE(eventually(
      [&] {
        done = query(*stub, started.task_id());
        return done.state() == v2::PERSISTENCE_STATE_SUCCESS ||
               done.state() == v2::PERSISTENCE_STATE_FAILED;
      },
      absl::Seconds(60)));
  ASSERT_EQ(done.state(), v2::PERSISTENCE_STATE_SUCCESS) << done.last_error();
  EXPECT_EQ(done.progress(), 1.0);

  // The store was told where the copy lies, and how the task ended.
  const std::vector<RecordedCall> locations = (*store)->calls("UpsertArtifactDiskLocation");
  ASSERT_EQ(locations.size(), 1u);
  const auto& location = locations[0].request_as<gs::UpsertArtifactDiskLocationRequest>();
  EXPECT_EQ(location.artifact_id(), id);
  EXPECT_EQ(location.cluster_id(), "scripted-cluster");
  ASSERT_TRUE((*store)->wait_for_calls("ReportPersistenceStatus", 1, absl::Seconds(30)));
  ASSERT_TRUE(eventually([&] {
    const std::vector<RecordedCall> reports = (*store)->calls("ReportPersistenceStatus");
    const auto& last = reports.back().request_as<gs::ReportPersistenceStatusRequest>();
    return last.task_id() == started.task_id() && last.state() == gs::PERSISTENCE_STATE_SUCCESS;
  }));

  // The directory reads back through the disk loader, its bytes those the id names.
  store::DiskLoader::Options options;
  options.artifact_dir = ((*daemon)->storage_root() / location.relative_path()).string();
  options.require_artifact_descriptor = true;
  store::DiskLoader loader(options);
  ASSERT_TRUE(loader.initialize().ok());
  absl::StatusOr<uint64_t> size = loader.size_bytes();
  ASSERT_TRUE(size.ok()) << size.status();
  absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> source = loader.open_source();
  ASSERT_TRUE(source.ok()) << source.status();
  std::string bytes(*size, '\0');
  absl::StatusOr<uint64_t> read = (*source)->read_at(0, bytes.data(), bytes.size());
  ASSERT_TRUE(read.ok()) << read.status();
  ASSERT_EQ(*read, *size);
  absl::StatusOr<std::string> data_multihash =
      common::compute_data_multihash(bytes.data(), bytes.size());
  ASSERT_TRUE(data_multihash.ok()) << data_multihash.status();
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_EQ(parts.size(), 3u) << id;
  EXPECT_EQ(*data_multihash, parts[2]);

  // Killed and started again, the daemon answers for the task as it ended.
  stub.reset();
  ASSERT_TRUE((*daemon)->restart_after_kill().ok());
  stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
  const v2::QueryPersistenceStatusResponse replayed = query(*stub, started.task_id());
  EXPECT_EQ(replayed.state(), v2::PERSISTENCE_STATE_SUCCESS);
  EXPECT_EQ(replayed.artifact_id(), id);
  EXPECT_EQ(replayed.progress(), 1.0);
  stub.reset();
  EXPECT_EQ((*daemon)->stop(), 0) << (*daemon)->process().all();
}

}  // namespace
}  // namespace marrowgate::testing

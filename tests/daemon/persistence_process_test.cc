// Persistence on a running daemon against a scripted global store: a model imported and loaded
// into host memory is copied to the shared disk under a "must" policy; the directory it leaves
// reads back through the disk loader with the artifact id's data multihash; the store got the
// disk location and the terminal report; and after a SIGKILL the restarted daemon answers for
// the task from its task log. A second test kills the daemon at varied points of its tasks, 20
// times, and checks after each restart that no acknowledged task was lost. A third deregisters a
// persisted model: its replicas, its registration and its copy on the shared disk go.
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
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

// A scripted store that takes what persistence tells it, and a daemon with high availability on
// that store.
struct PersistenceCluster {
  std::unique_ptr<ScriptedServer> store;
  std::unique_ptr<TestDaemon> daemon;
};

PersistenceCluster start_cluster(const std::string& name) {
  PersistenceCluster cluster;
  auto store = ScriptedServer::start_global_store();
  EXPECT_TRUE(store.ok()) << store.status();
  if (!store.ok()) return cluster;
  cluster.store = *std::move(store);
  serve_peer_road(*cluster.store);  // reconciles, metadata of the import
  gs::UpsertArtifactDiskLocationResponse upserted;
  upserted.set_status(gs::STATUS_OK);
  cluster.store->answer_always("UpsertArtifactDiskLocation", ScriptedAnswer::ok(upserted));
  gs::ReportPersistenceStatusResponse reported;
  reported.set_status(gs::STATUS_OK);
  cluster.store->answer_always("ReportPersistenceStatus", ScriptedAnswer::ok(reported));

  TestDaemon::Setup setup;
  setup.name = name;
  setup.global_store_address = cluster.store->address();
  auto daemon = TestDaemon::start(std::move(setup));
  EXPECT_TRUE(daemon.ok()) << daemon.status();
  if (daemon.ok()) cluster.daemon = *std::move(daemon);
  return cluster;
}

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

// The task's status once it ended (SUCCESS or FAILED), waiting up to a minute for it; the last
// status seen, with a failure, when it did not end.
v2::QueryPersistenceStatusResponse wait_until_ended(v2::StoreDaemonService::Stub& stub,
                                                    const std::string& task_id) {
  v2::QueryPersistenceStatusResponse done;
  EXPECT_TRUE(eventually(
      [&] {
        done = query(stub, task_id);
        return done.state() == v2::PERSISTENCE_STATE_SUCCESS ||
               done.state() == v2::PERSISTENCE_STATE_FAILED;
      },
      absl::Seconds(60)))
      << task_id << " did not end";
  return done;
}

std::string start_persistence(v2::StoreDaemonService::Stub& stub, const std::string& id) {
  v2::StartPersistenceRequest start;
  start.set_artifact_id(id);
  start.mutable_policy()->add_must()->set_tier(v2::POLICY_TIER_SHARED_DISK);
  v2::StartPersistenceResponse started;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  const grpc::Status status = stub.StartPersistence(&context, start, &started);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return status.ok() ? started.task_id() : std::string();
}

// The directory reads back through the disk loader, its bytes those the id's data multihash names.
void expect_copy_verifies(const fs::path& artifact_dir, const std::string& id) {
  store::DiskLoader::Options options;
  options.artifact_dir = artifact_dir.string();
  options.require_artifact_descriptor = true;
  store::DiskLoader loader(options);
  ASSERT_TRUE(loader.initialize().ok()) << artifact_dir;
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
}

TEST(PersistenceProcessTest, AHostReplicaBecomesADirectoryOnTheSharedDiskThatOutlivesAKill) {
  MG_SKIP_WITHOUT_ROUTABLE_HOST();
  PersistenceCluster cluster = start_cluster("persistence");
  ASSERT_NE(cluster.daemon, nullptr);
  std::unique_ptr<ScriptedServer>& store = cluster.store;
  std::unique_ptr<TestDaemon>& daemon = cluster.daemon;
  auto stub = v2::StoreDaemonService::NewStub(daemon->channel());
  const SafetensorsModel model = write_safetensors_model(daemon->storage_root() / "model");
  const std::string id = import_artifact(*stub, model.dir.string());
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse loaded;
  ASSERT_TRUE(
      materialize(*stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "persist-host"), &loaded)
          .ok());

  const std::string task_id = start_persistence(*stub, id);
  ASSERT_FALSE(task_id.empty()) << daemon->process().all();
  const v2::QueryPersistenceStatusResponse done = wait_until_ended(*stub, task_id);
  ASSERT_EQ(done.state(), v2::PERSISTENCE_STATE_SUCCESS) << done.last_error();
  EXPECT_EQ(done.progress(), 1.0);

  // The task log lies in this daemon's own private runtime directory (not at one fixed name that
  // another daemon of the host would replay too).
  std::vector<fs::path> logs;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(daemon->dir())) {
    if (entry.path().filename() == "marrowgate_persistence.log") logs.push_back(entry.path());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].parent_path().parent_path().filename(), "daemons") << logs[0];
  EXPECT_EQ(fs::status(logs[0].parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The store was told where the copy lies, and how the task ended.
  const std::vector<RecordedCall> locations = store->calls("UpsertArtifactDiskLocation");
  ASSERT_EQ(locations.size(), 1u);
  const auto& location = locations[0].request_as<gs::UpsertArtifactDiskLocationRequest>();
  EXPECT_EQ(location.artifact_id(), id);
  EXPECT_EQ(location.cluster_id(), "scripted-cluster");
  ASSERT_TRUE(store->wait_for_calls("ReportPersistenceStatus", 1, absl::Seconds(30)));
  ASSERT_TRUE(eventually([&] {
    const std::vector<RecordedCall> reports = store->calls("ReportPersistenceStatus");
    const auto& last = reports.back().request_as<gs::ReportPersistenceStatusRequest>();
    return last.task_id() == task_id && last.state() == gs::PERSISTENCE_STATE_SUCCESS;
  }));

  // The directory reads back through the disk loader, its bytes those the id names.
  // Relative to the cluster's object root.
  expect_copy_verifies(
      daemon->storage_root() / "clusters/scripted-cluster/objects" / location.relative_path(), id);

  // Killed and started again, the daemon answers for the task as it ended.
  stub.reset();
  ASSERT_TRUE(daemon->restart_after_kill().ok());
  stub = v2::StoreDaemonService::NewStub(daemon->channel());
  const v2::QueryPersistenceStatusResponse replayed = query(*stub, task_id);
  EXPECT_EQ(replayed.state(), v2::PERSISTENCE_STATE_SUCCESS);
  EXPECT_EQ(replayed.artifact_id(), id);
  EXPECT_EQ(replayed.progress(), 1.0);
  stub.reset();
  EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
}

// Twenty kills at points picked from a seeded generator (printed on failure): right after a task
// is acknowledged, once it runs, once it ended, or after a second task was acknowledged. After
// each restart in the same directory every acknowledged task is still known, none that had
// succeeded is anything else, and the last copy on the shared disk verifies.
TEST(PersistenceProcessTest, NoAcknowledgedTaskIsLostAcrossTwentyKills) {
  MG_SKIP_WITHOUT_ROUTABLE_HOST();
  PersistenceCluster cluster = start_cluster("persistence-kills");
  ASSERT_NE(cluster.daemon, nullptr);
  std::unique_ptr<TestDaemon>& daemon = cluster.daemon;
  auto stub = v2::StoreDaemonService::NewStub(daemon->channel());
  const SafetensorsModel model = write_safetensors_model(daemon->storage_root() / "model");
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(absl::StrCat("seed ", seed));
  std::mt19937 random(seed);

  std::vector<std::string> acknowledged;
  std::set<std::string> succeeded;
  std::string id;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(absl::StrCat("round ", round));
    // Memory does not outlive a kill: import and load again before each task.
    id = import_artifact(*stub, model.dir.string());
    ASSERT_FALSE(id.empty()) << daemon->process().all();
    v2::MaterializeReplicaResponse loaded;
    ASSERT_TRUE(materialize(*stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "kills-host"),
                            &loaded)
                    .ok());
    const std::string task_id = start_persistence(*stub, id);
    ASSERT_FALSE(task_id.empty()) << daemon->process().all();
    acknowledged.push_back(task_id);
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0:  // at once
        break;
      case 1:  // once it left PENDING
        ASSERT_TRUE(eventually(
            [&] { return query(*stub, task_id).state() != v2::PERSISTENCE_STATE_PENDING; },
            absl::Seconds(60)));
        break;
      case 2:  // once it ended
        if (wait_until_ended(*stub, task_id).state() == v2::PERSISTENCE_STATE_SUCCESS) {
          succeeded.insert(task_id);
        }
        break;
      default: {  // after another task was acknowledged
        const std::string second = start_persistence(*stub, id);
        ASSERT_FALSE(second.empty()) << daemon->process().all();
        acknowledged.push_back(second);
        break;
      }
    }
    stub.reset();
    ASSERT_TRUE(daemon->restart_after_kill().ok());
    stub = v2::StoreDaemonService::NewStub(daemon->channel());
    for (const std::string& task : acknowledged) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      v2::QueryPersistenceStatusRequest request;
      request.set_task_id(task);
      v2::QueryPersistenceStatusResponse response;
      const grpc::Status status = stub->QueryPersistenceStatus(&context, request, &response);
      ASSERT_TRUE(status.ok()) << task << " lost: " << status.error_message();
      EXPECT_EQ(response.artifact_id(), id);
      if (succeeded.contains(task)) {
        EXPECT_EQ(response.state(), v2::PERSISTENCE_STATE_SUCCESS) << task;
      }
    }
  }

  // The last round's task runs to its end on the restarted daemon (or has), and its copy
  // verifies.
  id = import_artifact(*stub, model.dir.string());
  v2::MaterializeReplicaResponse loaded;
  ASSERT_TRUE(
      materialize(*stub, whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "kills-host"), &loaded)
          .ok());
  const std::string task_id = start_persistence(*stub, id);
  ASSERT_FALSE(task_id.empty());
  const v2::QueryPersistenceStatusResponse done = wait_until_ended(*stub, task_id);
  ASSERT_EQ(done.state(), v2::PERSISTENCE_STATE_SUCCESS) << done.last_error();
  const std::vector<RecordedCall> locations = cluster.store->calls("UpsertArtifactDiskLocation");
  ASSERT_FALSE(locations.empty());
  expect_copy_verifies(
      daemon->storage_root() / "clusters/scripted-cluster/objects" /
          locations.back().request_as<gs::UpsertArtifactDiskLocationRequest>().relative_path(),
      id);
  stub.reset();
  EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
}

// DeregisterArtifact of a model persisted in the cluster: its host and GPU replicas go, the GPU
// replica is unregistered in the store, the managed copy on the shared disk is tombstoned and
// removed, and a recorded location that names the whole objects directory is tombstoned but
// refused: the cluster's other objects stay.
TEST(PersistenceProcessTest, ADeregisteredArtifactLeavesNoReplicaOrCopyBehind) {
  MG_SKIP_WITHOUT_ROUTABLE_HOST();
  PersistenceCluster cluster = start_cluster("persistence-deregister");
  ASSERT_NE(cluster.daemon, nullptr);
  std::unique_ptr<ScriptedServer>& store = cluster.store;
  std::unique_ptr<TestDaemon>& daemon = cluster.daemon;
  gs::UnregisterReplicaByWorkerResponse unregistered;
  unregistered.set_status(gs::STATUS_OK);
  store->answer_always("UnregisterReplicaByWorker", ScriptedAnswer::ok(unregistered));
  auto stub = v2::StoreDaemonService::NewStub(daemon->channel());
  const SafetensorsModel model = write_safetensors_model(daemon->storage_root() / "model");
  const std::string id = import_artifact(*stub, model.dir.string());
  ASSERT_FALSE(id.empty());
  // Loaded without leases: no client holds the memory, so the daemon may free it.
  v2::MaterializeReplicaRequest host = whole_artifact_request(id, v2::DEVICE_TYPE_CPU, "host");
  host.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
  v2::MaterializeReplicaRequest gpu = whole_artifact_request(id, v2::DEVICE_TYPE_GPU, "gpu");
  gpu.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
  gpu.set_device_uuid(gpu_uuids_from_log(daemon->process().all()).at(0));
  for (const v2::MaterializeReplicaRequest* request : {&host, &gpu}) {
    v2::MaterializeReplicaResponse loaded;
    const grpc::Status status = materialize(*stub, *request, &loaded);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(wait_verification(*stub, request->replica_uuid()).status(),
              v2::VERIFICATION_STATUS_PASSED);
  }
  const std::string task_id = start_persistence(*stub, id);
  ASSERT_FALSE(task_id.empty()) << daemon->process().all();
  ASSERT_EQ(wait_until_ended(*stub, task_id).state(), v2::PERSISTENCE_STATE_SUCCESS);
  const std::vector<RecordedCall> written = store->calls("UpsertArtifactDiskLocation");
  ASSERT_EQ(written.size(), 1u);
  const std::string copy =
      written[0].request_as<gs::UpsertArtifactDiskLocationRequest>().relative_path();
  const fs::path copy_dir = daemon->storage_root() / "clusters/scripted-cluster/objects" / copy;
  ASSERT_TRUE(fs::exists(copy_dir)) << copy;
  const fs::path neighbour =
      daemon->storage_root() / "clusters" / "scripted-cluster" / "objects" / "other" / "keep";
  fs::create_directories(neighbour.parent_path());
  { std::ofstream(neighbour) << "another object"; }

  gs::ListArtifactDiskLocationsResponse listed;
  listed.set_status(gs::STATUS_OK);
  for (const std::string& path : {copy, std::string("clusters/scripted-cluster/objects/.")}) {
    gs::ArtifactDiskLocation* location = listed.add_locations();
    location->set_artifact_id(id);
    location->set_cluster_id("scripted-cluster");
    location->set_relative_path(path);
    location->set_kind(gs::DISK_LOCATION_KIND_MANAGED);
  }
  store->answer_always("ListArtifactDiskLocations", ScriptedAnswer::ok(listed));

  ASSERT_EQ(loaded_replica_count(*stub, id), 2);

  v2::DeregisterArtifactRequest request;
  request.set_artifact_id(id);
  v2::DeregisterArtifactResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  const grpc::Status status = stub->DeregisterArtifact(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.removed());
  EXPECT_TRUE(absl::StrContains(response.message(), "shared disk purge path rejected: "))
      << response.message();

  // No replica is left, the GPU one is unregistered, both locations are tombstoned, the copy is
  // gone from the disk and the neighbouring object is not.
  EXPECT_EQ(loaded_replica_count(*stub, id), 0);
  const std::vector<RecordedCall> unregistrations = store->calls("UnregisterReplicaByWorker");
  ASSERT_EQ(unregistrations.size(), 1u);
  EXPECT_EQ(unregistrations[0].request_as<gs::UnregisterReplicaByWorkerRequest>().artifact_id(),
            id);
  std::vector<std::string> tombstoned;
  for (const RecordedCall& call : store->calls("UpsertArtifactDiskLocation")) {
    const auto& upsert = call.request_as<gs::UpsertArtifactDiskLocationRequest>();
    if (upsert.is_deleted()) tombstoned.push_back(upsert.relative_path());
  }
  EXPECT_EQ(tombstoned,
            (std::vector<std::string>{copy, "clusters/scripted-cluster/objects/."}));
  EXPECT_FALSE(fs::exists(copy_dir));
  EXPECT_TRUE(fs::exists(neighbour));

  stub.reset();
  EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
}

}  // namespace
}  // namespace marrowgate::testing

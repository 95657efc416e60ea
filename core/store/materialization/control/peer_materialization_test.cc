// Two store engines on 127.0.0.1 sharing one fake global store: A loads an artifact into a
// simulated GPU and publishes it; B's AUTO request is served from A's memory over the peer lanes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/disk_artifact_source.h"
#include "core/store/materialization/control/orchestrator.h"
#include "core/store/materialization/control/testing/pipeline_backend.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/testing/unaligned_model.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::control {
namespace {

namespace fs = std::filesystem;
using common::memory::MemoryLocation;
using components::TransportCompletionOutcome;
using components::testing::FakeGlobalStoreClient;
using loader::testing::make_test_dir;
using loader::testing::write_safetensors;
using loading::ReplicaHandle;

constexpr uint64_t kChunk = 16 * common::memory::testing::kTestSlice;
const DeviceKey kGpu0{DeviceKey::Kind::kGpu, 0, ""};

// The "mi2:" id of an artifact directory: its index multihash and its data multihash.
std::string mi2_id_of(const fs::path& dir) {
  absl::StatusOr<loader::ArtifactTensorIndex> index = loader::read_tensor_index(dir);
  EXPECT_TRUE(index.ok()) << index.status();
  absl::StatusOr<std::string> data = loader::open_disk_artifact_source(dir.string());
  EXPECT_TRUE(data.ok()) << data.status();
  if (!index.ok() || !data.ok()) return "";
  return absl::StrCat("mi2:", index->index_multihash, ":", *data);
}

// One daemon's store: an engine with a loopback peer listener and the shared global store,
// registered there as a worker of its own node.
struct Daemon {
  Daemon(const std::string& name, std::shared_ptr<FakeGlobalStoreClient> store) {
    root = make_test_dir(name);
    runtime = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{4, 4, name});
    StoreEngineOptions options;
    options.memory_pool = common::memory::testing::make_test_pool(256);
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = kChunk;
    options.async_runtime = runtime;
    options.p2p_host = "127.0.0.1";
    options.storage_path = root.string();
    options.io_threads = 2;
    options.global_store_client = store;
    engine = std::make_shared<StoreEngine>(options);
    backend = std::make_unique<testing::PipelineMaterializationBackend>(*engine);
    const uint16_t port = engine->runtime_context()->communication_manager()->port();
    const std::string node_id = "node-" + name;
    absl::StatusOr<components::WorkerRegistration> worker = store->register_worker(
        {.node_id = node_id, .node_address = "127.0.0.1", .p2p_port = port, .daemon_id = name});
    EXPECT_TRUE(worker.ok()) << worker.status();
    if (worker.ok()) worker_id = worker->worker_id;
    engine->set_registration_identity(worker_id, "node-" + name, "127.0.0.1", 0, port);
    context.backend = backend.get();
    context.global_store = store;
    context.identity = engine->runtime_context()->registration_identity();
  }
  ~Daemon() {
    backend.reset();
    engine.reset();
    EXPECT_TRUE(runtime->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // The bytes the replica of `handle` holds on its GPU, once loaded.
  std::string gpu_bytes(const ReplicaHandle& handle) {
    return loaded_bytes(handle, MemoryLocation::kGpu);
  }
  // The bytes the replica of `handle` holds at `location`, once loaded.
  std::string loaded_bytes(const ReplicaHandle& handle, MemoryLocation location) {
    EXPECT_NE(handle.ready, nullptr);
    if (handle.ready == nullptr) return "";
    std::optional<absl::Status> done = handle.ready->wait_for(absl::Seconds(30));
    EXPECT_TRUE(done.has_value() && done->ok()) << (done ? done->ToString() : "pending");
    std::shared_ptr<replica::Replica> r = find(handle.key);
    if (r == nullptr) return "";
    std::vector<void*> p = r->get_pointer(location);
    EXPECT_FALSE(p.empty());
    if (p.empty()) return "";
    return std::string(static_cast<const char*>(p[0]), *r->artifact_size());  // simulated GPU
  }
  std::shared_ptr<replica::Replica> find(const loading::ReplicaKey& key) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> r =
        engine->replica_runtime().replica_registry().find(key);
    return r.ok() ? *r : nullptr;
  }

  fs::path root;
  std::shared_ptr<common::AsyncRuntime> runtime;
  std::shared_ptr<StoreEngine> engine;
  std::unique_ptr<testing::PipelineMaterializationBackend> backend;
  std::string worker_id;
  MaterializationOrchestrationContext context;
};

class PeerMaterializationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(a_.root / "model");
    data_ = write_safetensors(a_.root / "model/model.safetensors",
                              {{"a", "U8", {3 * kChunk}, 3 * kChunk}, {"b", "U8", {901}, 901}});
    id_ = mi2_id_of(a_.root / "model");
    ASSERT_FALSE(id_.empty());
    fs::create_directories(b_.root / "model");
    fs::copy_file(a_.root / "model/model.safetensors", b_.root / "model/model.safetensors");
  }

  // A loads the artifact into its GPU 0 and publishes it (exported for remote reads).
  void load_and_publish_on_a() { load_and_publish_on_a(a_.root / "model", data_); }
  // The same for the artifact `id_` in `dir`, whose bytes are `bytes`.
  void load_and_publish_on_a(const fs::path& dir, const std::string& bytes) {
    loading::MaterializeHints hints;
    hints.artifact_id = id_;
    absl::StatusOr<ReplicaHandle> loaded = a_.backend->ingest_from_disk(
        id_, loading::DiskSource{dir}, loading::MemoryTarget::for_device(kGpu0), hints);
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    ASSERT_EQ(a_.gpu_bytes(*loaded), bytes);
    a_key_ = loaded->key;
    ASSERT_TRUE(a_.engine->metadata_gateway().register_replica(a_key_, "", "").ok());
    const auto replicas = store_->replicas();
    ASSERT_EQ(replicas.size(), 1u);
    ASSERT_FALSE(replicas[0].remote_memory_keys.empty());
    ASSERT_EQ(replicas[0].remote_memory_keys.size(), replicas[0].buffer_sizes.size());
  }

  absl::StatusOr<ReplicaHandle> fetch_on_b(std::optional<loading::DiskSource> disk,
                                           const DeviceKey& target = kGpu0) {
    loading::MaterializeHints hints;
    hints.artifact_id = id_;
    hints.request_budget_ms = 60000;
    return orchestrate_materialization(b_.context, id_, target, hints, disk);
  }

  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  Daemon a_{"peer-a", store_};
  Daemon b_{"peer-b", store_};
  std::string data_;
  std::string id_;
  loading::ReplicaKey a_key_;
};

TEST_F(PeerMaterializationTest, AutoIsServedFromThePeerThenADamagedSourceFallsBackToDisk) {
  load_and_publish_on_a();

  absl::StatusOr<ReplicaHandle> fetched = fetch_on_b(std::nullopt);
  ASSERT_TRUE(fetched.ok()) << fetched.status();
  EXPECT_EQ(fetched->source, 2);
  EXPECT_TRUE(b_.gpu_bytes(*fetched) == data_);  // byte-exact
  auto completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].outcome, TransportCompletionOutcome::kSuccess);
  auto replicas = store_->replicas();
  ASSERT_EQ(replicas.size(), 2u);  // B's replica is published too
  EXPECT_EQ(replicas[1].worker_id, b_.worker_id);
  EXPECT_EQ(replicas[1].artifact_id, id_);
  ASSERT_EQ(b_.engine->replica_runtime().clear_mem(), 0);

  // One byte of A's exported memory changes: B's check against the id fails and B keeps nothing.
  std::shared_ptr<replica::Replica> source = a_.find(a_key_);
  ASSERT_NE(source, nullptr);
  std::vector<void*> memory = source->get_pointer(MemoryLocation::kGpu);
  ASSERT_FALSE(memory.empty());
  static_cast<char*>(memory[0])[kChunk + 17] ^= 0x20;
  absl::StatusOr<ReplicaHandle> damaged = fetch_on_b(std::nullopt);
  EXPECT_EQ(damaged.status().code(), absl::StatusCode::kDataLoss) << damaged.status();
  EXPECT_TRUE(b_.engine->replica_runtime().list_replicas().empty());
  completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[1].outcome, TransportCompletionOutcome::kFailed);
  EXPECT_EQ(completed[1].detail, damaged.status().ToString());

  // With a disk source B loads its own copy instead.
  absl::StatusOr<ReplicaHandle> from_disk = fetch_on_b(loading::DiskSource{b_.root / "model"});
  ASSERT_TRUE(from_disk.ok()) << from_disk.status();
  EXPECT_EQ(from_disk->source, 1);
  EXPECT_TRUE(b_.gpu_bytes(*from_disk) == data_);
  completed = store_->completed_transports();
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[2].outcome, TransportCompletionOutcome::kFailed);
}

// B's host replica is a memory file filled from staging buffers whose leaves are hashed while
// they are written: the bytes are exact, and a byte changed at A still fails B's check.
TEST_F(PeerMaterializationTest, AHostReplicaFromThePeerIsExactAndADamagedSourceFails) {
  load_and_publish_on_a();
  const DeviceKey host{};
  absl::StatusOr<ReplicaHandle> fetched = fetch_on_b(std::nullopt, host);
  ASSERT_TRUE(fetched.ok()) << fetched.status();
  EXPECT_EQ(fetched->source, 2);
  EXPECT_TRUE(b_.loaded_bytes(*fetched, MemoryLocation::kCpu) == data_);
  ASSERT_EQ(b_.engine->replica_runtime().clear_mem(), 0);

  std::shared_ptr<replica::Replica> source = a_.find(a_key_);
  ASSERT_NE(source, nullptr);
  std::vector<void*> memory = source->get_pointer(MemoryLocation::kGpu);
  ASSERT_FALSE(memory.empty());
  static_cast<char*>(memory[0])[2 * kChunk + 5] ^= 0x01;
  absl::StatusOr<ReplicaHandle> damaged = fetch_on_b(std::nullopt, host);
  EXPECT_EQ(damaged.status().code(), absl::StatusCode::kDataLoss) << damaged.status();
  EXPECT_TRUE(b_.engine->replica_runtime().list_replicas().empty());
}

// A model of several chunks whose tensors lie at odd offsets of its two files, held by A in its
// canonical layout: B's GPU and host replicas read from A's memory hold that layout byte for byte
// (as the fixture computes it, not as B's check of the id would accept it).
TEST_F(PeerMaterializationTest, AnUnalignedModelFromThePeerIsTheCanonicalLayoutOnAGpuAndTheHost) {
  const fs::path dir = a_.root / "unaligned";
  fs::create_directories(dir);
  const loader::testing::UnalignedModel model = loader::testing::write_unaligned_model(dir, kChunk);
  id_ = mi2_id_of(dir);
  ASSERT_FALSE(id_.empty());
  ASSERT_NO_FATAL_FAILURE(load_and_publish_on_a(dir, model.canonical));
  for (const DeviceKey& target : {kGpu0, DeviceKey{}}) {
    SCOPED_TRACE(target.device_id);
    absl::StatusOr<ReplicaHandle> fetched = fetch_on_b(std::nullopt, target);
    ASSERT_TRUE(fetched.ok()) << fetched.status();
    EXPECT_EQ(fetched->source, 2);
    EXPECT_EQ(
        loader::testing::first_difference(
            b_.loaded_bytes(*fetched, target.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu
                                                                           : MemoryLocation::kCpu),
            model.canonical),
        "none");
  }
}

}  // namespace
}  // namespace marrowgate::store::materialization::control

// The persistence manager as the kernel wires it over a live store engine: the stable DRAM cache's
// eviction filter asks it, the worker identity gives it its node label.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "core/store/store_engine.h"
#include "daemon/app/store_engine_adapter.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using store::StableOverflow;
using store::StableRequirement;
using store::StableRetention;
using store::loading::ReplicaKey;

constexpr uint64_t kWiringSlice = common::memory::testing::kTestSlice;
// Serves as both the artifact chunk size and the size of each test replica, so the cache budget
// below can be counted in replicas.
constexpr uint64_t kWiringChunk = 16 * kWiringSlice;

// SetUp builds the engine and its seams but no kernel. Each test calls make_kernel itself, because
// a task that the kernel is to restore must be in the log before that.
class PersistenceWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::loader::testing::make_test_dir("persistence-wiring");
    fs::create_directories(dir_ / "storage");
    runtime_ =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 2, "wiring"});
    store::StoreEngineOptions options;
    options.memory_pool = common::memory::testing::make_test_pool(64);
    options.tx_slice_bytes = kWiringSlice;
    options.artifact_chunk_bytes = kWiringChunk;
    options.async_runtime = runtime_;
    options.storage_path = (dir_ / "storage").string();
    options.global_store_client = client_;
    store::MemoryTiersConfig tiers;
    // Each replica takes one chunk, so a third admission finds the tier full and has to evict
    // something or fail.
    tiers.stable_bytes = 2 * kWiringChunk;  // room for two replicas
    tiers.preemptible_low_watermark_ratio = 0.5;
    options.memory_tiers = tiers;
    engine_ = std::make_shared<store::StoreEngine>(std::move(options));
    seams_ = make_store_engine_seams(engine_);
  }
  void TearDown() override {
    // Taken down from the user to the used: the kernel holds the seams' store, and the seams were
    // made over the engine. The runtime is drained last, when none of them can give it new work
    // through the fixture.
    kernel_.reset();
    seams_ = {};
    engine_.reset();
    EXPECT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  void make_kernel() {
    DaemonOptions options;
    options.storage_path = dir_ / "storage";
    // The same file that write_durable_task fills; the two paths must stay equal or the kernel
    // starts without the durable task.
    options.persistence_log_path = dir_ / "run" / "persistence.log";
    kernel_ = std::make_unique<DaemonKernel>(seams_.kernel_store, runtime_, options, client_);
  }

  // A loaded host replica of `id`, one chunk of bytes.
  ReplicaKey add_host_replica(const std::string& id) {
    const store::DeviceKey cpu{store::DeviceKey::Kind::kCpu, -1, ""};
    store::loading::MemoryTarget location = store::loading::MemoryTarget::for_device(cpu);
    location.device_id = -1;
    // The fill byte is the length of the id, for example 11 for mi2:durable; the eviction test
    // looks at keys and not at content.
    auto bytes = std::make_shared<std::string>(kWiringChunk, static_cast<char>(id.size()));
    std::vector<store::runtime::ingestion::MappedReplicaTarget> targets = {
        {id, id, cpu, location, bytes->size()}};
    // The source is given only a raw pointer into the string, so its deleter captures the shared
    // string and keeps the bytes alive as long as the source.
    std::vector<std::shared_ptr<store::loader::SeekableSource>> sources = {
        std::shared_ptr<store::loader::SeekableSource>(
            new store::loader::CpuMemorySource(bytes->data(), bytes->size()),
            [bytes](store::loader::SeekableSource* source) { delete source; })};
    // A single segment takes the whole replica from the one source, starting at offset 0 on both
    // sides.
    store::loader::ByteRangeMap map{
        bytes->size(), 1, {{store::loader::ByteRangeSegmentKind::kSource, 0, bytes->size(), 0, 0}}};
    store::loading::MaterializeHints hints;
    hints.artifact_id = id;
    auto made = engine_->ingest_mapped_sources_into_replicas(std::move(targets), std::move(sources),
                                                             map, hints, 0);
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() && !made->handles.empty() ? made->handles.front().key : ReplicaKey{};
  }

  // Asks for a place under the spill policy. An error status and a plain refusal stay distinct in
  // the result; the setup steps fold both into false with value_or.
  absl::StatusOr<bool> admit_spilling(const ReplicaKey& key) {
    StableRequirement requirement;
    requirement.retention = StableRetention::kBestEffort;
    requirement.overflow = StableOverflow::kSpill;
    absl::StatusOr<store::components::StableDramCacheManager::AdmissionResult> admitted =
        engine_->admit_stable_cache(key, requirement);
    if (!admitted.ok()) return admitted.status();
    return admitted->admitted;
  }
  bool cached(const ReplicaKey& key) {
    return engine_->runtime_context()->stable_cache()->entry(key).has_value();
  }

  // A restored task that put every shard of `artifact` on the shared disk.
  void write_durable_task(const std::string& artifact) {
    // The task is finished at every level: the task succeeded, its location is registered, and its
    // one shard has a complete target on the shared disk. Together these describe an artifact that
    // can be read back after eviction.
    PersistenceTaskState t;
    t.task_id = "persist-0000000000000001";
    t.artifact_id = artifact;
    t.state = persistence_state::kSuccess;
    t.persist_to_shared_disk = true;
    t.disk_location_registered = true;
    PersistenceShardState shard;
    PersistenceTargetState disk;
    disk.node_id = "local";
    disk.is_shared_disk = true;
    disk.state = target_state::kComplete;
    shard.targets.push_back(disk);
    t.shards.push_back(shard);
    fs::create_directories(dir_ / "run");
    // Written in the manager's own log format, and before make_kernel, since the kernel gets its
    // restored tasks from this file.
    store::loader::testing::write_file(dir_ / "run" / "persistence.log", task_log_line(t));
  }

  fs::path dir_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> client_ =
      std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  std::shared_ptr<store::StoreEngine> engine_;
  StoreEngineSeams seams_;
  std::unique_ptr<DaemonKernel> kernel_;
};

TEST_F(PersistenceWiringTest, SpillPressureDropsTheDurableArtifactAndKeepsTheOther) {
  write_durable_task("mi2:durable");
  make_kernel();
  const ReplicaKey durable = add_host_replica("mi2:durable");
  const ReplicaKey kept = add_host_replica("mi2:kept");
  // These two admissions fill the budget of two chunks without any eviction, so the third one
  // below is the first to meet pressure.
  ASSERT_TRUE(admit_spilling(durable).value_or(false));
  ASSERT_TRUE(admit_spilling(kept).value_or(false));

  const ReplicaKey incoming = add_host_replica("mi2:incoming");
  // One chunk must leave to let this one in, and the filter allows only the artifact whose task
  // was restored from the log.
  absl::StatusOr<bool> admitted = admit_spilling(incoming);
  ASSERT_TRUE(admitted.ok()) << admitted.status();
  EXPECT_TRUE(*admitted);
  EXPECT_FALSE(cached(durable));  // safe on the shared disk: it may go
  EXPECT_TRUE(cached(kept));      // not durable: it stays
  EXPECT_TRUE(cached(incoming));

  // Without the kernel there is no filter, and under spill nothing may leave.
  kernel_.reset();
  // The tier again holds two replicas, so this admission needs an eviction that nothing can now
  // approve; it fails and leaves both entries in place.
  const ReplicaKey late = add_host_replica("mi2:late");
  absl::StatusOr<bool> refused = admit_spilling(late);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(cached(kept) && cached(incoming));
}

TEST_F(PersistenceWiringTest, WorkerRegistrationGivesTheManagerItsNodeLabel) {
  make_kernel();
  PersistenceManager& manager = *kernel_->persistence_manager();
  // The stub describes any id as a 16-byte source, so the test can start a task for an artifact
  // the engine does not hold.
  manager.set_source_resolver([](const std::string& id) -> absl::StatusOr<PersistenceSource> {
    return PersistenceSource{id, id, 16, std::nullopt};
  });
  absl::StatusOr<PersistenceTaskState> before = manager.start("a", {}, "");
  ASSERT_TRUE(before.ok());
  // Until a worker registration is recorded, the target carries the placeholder label.
  EXPECT_EQ(before->shards[0].targets[0].node_id, "local");
  // The manager is not told directly: it has to pick up the new label from the identity, and the
  // second start shows that it does so without being rebuilt.
  kernel_->worker_identity()->record_registration("worker-1", "node-9");
  absl::StatusOr<PersistenceTaskState> after = manager.start("a", {}, "");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->shards[0].targets[0].node_id, "node-9");
  // make_kernel sets no concurrency, so this is the value that reaches the manager from the
  // default options.
  EXPECT_EQ(manager.max_concurrency(), 4u);
}

}  // namespace
}  // namespace marrowgate::daemon

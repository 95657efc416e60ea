#include "core/store/store_engine.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/memory_location.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/ingestion/ingestion_runtime.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/runtime_env.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

using runtime::testing::DiskReplicas;

// Keeps the text of every log line written while it is installed.
class LogLines : public google::LogSink {
 public:
  LogLines() { google::AddLogSink(this); }
  ~LogLines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(message, length);
  }
  bool contains(const std::string& line) {
    absl::MutexLock lock(&mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// Options for an engine over the fixture's pool and runtime: a loopback peer listener, the
// simulated GPUs and no global store.
StoreEngineOptions engine_options(const DiskReplicas& disk) {
  StoreEngineOptions options;
  options.memory_pool = disk.pool();
  options.tx_slice_bytes = common::memory::testing::kTestSlice;
  options.artifact_chunk_bytes = DiskReplicas::kChunk;
  options.async_runtime = disk.runtime();
  options.p2p_host = "127.0.0.1";
  return options;
}

class StoreEngineTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(disk_.drain().ok()); }
  DiskReplicas disk_{"store-engine"};
};

TEST_F(StoreEngineTest, BuildsStartedComponentsWithSubstitutedChunkSize) {
  StoreEngineOptions options = engine_options(disk_);
  options.artifact_chunk_bytes = 0;
  options.promotion.max_concurrency = 0;
  options.memory_pool_size = (uint64_t{3} << 30) + 7;
  LogLines log;
  auto engine = std::make_shared<StoreEngine>(options);

  EXPECT_TRUE(log.contains("Initializing StoreEngine with unified Options constructor"));
  EXPECT_TRUE(log.contains("Storage path: <empty - artifact_identifier will be full path>"));
  EXPECT_TRUE(log.contains("Memory pool size: 3GB"));
  EXPECT_TRUE(log.contains("I/O threads: 10, tx_slice_bytes: 0MB"));
  EXPECT_TRUE(log.contains("CPU shared memory enabled: true"));

  ASSERT_NE(engine->runtime_context(), nullptr);
  EXPECT_TRUE(engine->runtime_context()->started());
  EXPECT_EQ(engine->runtime_context()->global_store_client(), nullptr);
  EXPECT_GT(engine->device_manager().device_count(), 0);  // the simulated GPUs

  // 0 means 256 MiB for the engine and what it hands on; every copy of the options keeps 0.
  constexpr uint64_t k256MiB = uint64_t{256} << 20;
  EXPECT_EQ(engine->artifact_chunk_bytes(), k256MiB);
  EXPECT_EQ(engine->options().artifact_chunk_bytes, 0u);
  EXPECT_EQ(engine->runtime_context()->options().artifact_chunk_bytes, 0u);
  EXPECT_EQ(engine->runtime_context()->artifact_chunk_bytes(), k256MiB);
  EXPECT_EQ(engine->metadata_gateway().chunk_size_bytes(), k256MiB);
  EXPECT_EQ(engine->metadata_gateway().max_concurrency(), 1u);
  EXPECT_EQ(engine->metadata_gateway().pinned_allocation_timeout_ms(), 30000u);
  const auto& config = engine->ingestion_runtime().config();
  EXPECT_EQ(config.artifact_chunk_bytes, k256MiB);
  EXPECT_EQ(config.options, &engine->options());
  EXPECT_EQ(config.io_threads, 10);
  EXPECT_EQ(config.pipeline_factory, nullptr);
}

TEST_F(StoreEngineTest, ShellsAnswerWhatIsMissing) {
  auto engine = std::make_shared<StoreEngine>(engine_options(disk_));
  auto& gateway = engine->metadata_gateway();

  // No registration backend yet.
  EXPECT_EQ(gateway.abort_registration("r1").message(), "registration backend is not initialized");
  EXPECT_EQ(gateway.keep_alive_registration("r1", 1000).code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(gateway.view_bytes_received("r1").status().message(),
            "registration backend is not initialized");

  // No global store: refused before any call.
  const absl::Status missing = absl::FailedPreconditionError("GlobalStoreClient not connected");
  EXPECT_FALSE(gateway.global_store_connected());
  EXPECT_EQ(gateway.unregister_replica_by_worker("mi2:x", 0), missing);
  EXPECT_EQ(gateway.get_artifact_index_by_id("mi2:x").status(), missing);
  EXPECT_EQ(gateway.get_view_metadata("mi2:x", "v").status(), missing);

  EXPECT_EQ(gateway.worker_id_or_local(), "local");
  engine->set_registration_identity("worker-7", "node-1", "10.0.0.1", 5000, 5001);
  EXPECT_EQ(gateway.worker_id_or_local(), "worker-7");
  EXPECT_EQ(engine->runtime_context()->registration_identity().p2p_port, 5001);

  auto handle = engine->ingestion_runtime().materialize_replica(
      DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, loading::MaterializeMode::kLoadOnly, {},
      loading::DiskSource{disk_.dir()});
  EXPECT_EQ(handle.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_NE(handle.status().message().find("IngestionRuntime"), std::string::npos);
}

TEST_F(StoreEngineTest, TeardownClearsReplicasBeforeShuttingTheContextDown) {
  auto engine = std::make_shared<StoreEngine>(engine_options(disk_));
  runtime::RuntimeContext* context = engine->runtime_context();
  std::vector<std::shared_ptr<replica::Replica>> replicas = {disk_.loaded("mi2:host", -1),
                                                             disk_.loaded("mi2:gpu", 0)};
  for (const auto& r : replicas) {
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(context->replica_registry()->register_instance(r->key(), r).ok());
  }
  absl::Mutex mu;
  std::vector<loading::ReplicaKey> removed;
  auto subscription = context->subscribe_runtime_events([&](const runtime::RuntimeEvent& e) {
    if (e.kind != runtime::RuntimeEventKind::kReplicaRemoved) return;
    absl::MutexLock lock(&mu);
    removed.push_back(std::get<runtime::ReplicaEvent>(e.payload).key);
  });
  ASSERT_NE(subscription, nullptr);

  // The context's shutdown empties the registry: removals are seen only when the replicas were
  // cleared first, and the shutdown delivers what was published before it.
  engine.reset();
  absl::MutexLock lock(&mu);
  ASSERT_EQ(removed.size(), 2u);
  for (const auto& r : replicas) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), r->key()), removed.end());
    EXPECT_NE(r->get_memory_state(r->key().device.kind == DeviceKey::Kind::kGpu
                                  ? common::memory::MemoryLocation::kGpu
                                  : common::memory::MemoryLocation::kCpu),
              replica::MemoryState::kLoaded);
  }
}

TEST_F(StoreEngineTest, RuntimeEnvStartsOnceAndStopsOnlyAfterAStart) {
  {
    RuntimeEnv never_started(engine_options(disk_));
    never_started.stop();
    EXPECT_FALSE(never_started.context()->started());
  }
  RuntimeEnv env(engine_options(disk_));
  ASSERT_TRUE(env.start().ok());
  ASSERT_TRUE(env.start().ok());
  EXPECT_TRUE(env.context()->started());
  env.stop();
  EXPECT_FALSE(env.context()->started());
  env.stop();  // nothing left to stop

  StoreEngineOptions broken = engine_options(disk_);
  broken.tx_slice_bytes = 2 * common::memory::testing::kTestSlice;
  RuntimeEnv refused(broken);
  EXPECT_EQ(refused.start().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(refused.start().code(), absl::StatusCode::kInvalidArgument);  // retried, not latched
  EXPECT_FALSE(refused.context()->started());
}

TEST_F(StoreEngineTest, AContextThatCannotStartStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StoreEngineOptions broken = engine_options(disk_);
  broken.tx_slice_bytes = 2 * common::memory::testing::kTestSlice;
  EXPECT_DEATH(StoreEngine{broken},
               "init_status.ok\\(\\).*Failed to initialize RuntimeEnv: INVALID_ARGUMENT");
}

}  // namespace
}  // namespace marrowgate::store

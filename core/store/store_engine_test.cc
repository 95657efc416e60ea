#include "core/store/store_engine.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/ingestion/ingestion_runtime.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/runtime_env.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using runtime::testing::DiskReplicas;

const DeviceKey kCpu{DeviceKey::Kind::kCpu, -1, ""};
const DeviceKey kGpu0{DeviceKey::Kind::kGpu, 0, ""};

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

// Every replica removal announced on a context's bus, each taken `delay` after its delivery began.
class Removals {
 public:
  explicit Removals(runtime::RuntimeContext* context, absl::Duration delay = absl::ZeroDuration())
      : subscription_(
            context->subscribe_runtime_events([this, delay](const runtime::RuntimeEvent& e) {
              if (e.kind != runtime::RuntimeEventKind::kReplicaRemoved) return;
              absl::SleepFor(delay);
              absl::MutexLock lock(&mu_);
              events_.push_back(std::get<runtime::ReplicaEvent>(e.payload));
            })) {
    EXPECT_NE(subscription_, nullptr);
  }
  std::vector<runtime::ReplicaEvent> events() {
    absl::MutexLock lock(&mu_);
    return events_;
  }
  std::vector<ReplicaKey> keys() {
    std::vector<ReplicaKey> out;
    for (const runtime::ReplicaEvent& event : events()) out.push_back(event.key);
    return out;
  }

 private:
  absl::Mutex mu_;
  std::vector<runtime::ReplicaEvent> events_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<runtime::RuntimeContextEvents::Subscription> subscription_;
};

class StoreEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    engine_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  StoreEngine& start(StoreEngineOptions options) {
    engine_ = std::make_shared<StoreEngine>(std::move(options));
    return *engine_;
  }

  // Registers `r` under its own key in the engine's registry.
  ReplicaKey add(const std::shared_ptr<replica::Replica>& r) {
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return ReplicaKey{};
    EXPECT_TRUE(
        engine_->runtime_context()->replica_registry()->register_instance(r->key(), r).ok());
    return r->key();
  }

  // A host and a GPU replica of the disk fixture, loaded and registered in `context`; fewer when
  // one could not be.
  std::vector<std::shared_ptr<replica::Replica>> register_two_replicas(
      runtime::RuntimeContext* context) {
    std::vector<std::shared_ptr<replica::Replica>> out;
    for (auto r : {disk_.loaded("mi2:host", -1), disk_.loaded("mi2:gpu", 0)}) {
      EXPECT_NE(r, nullptr);
      if (r == nullptr || !context->replica_registry()->register_instance(r->key(), r).ok()) {
        continue;
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  static std::shared_ptr<replica::Replica> create(replica::ReplicaConfig config) {
    auto made = replica::Replica::create(std::move(config));
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() ? std::shared_ptr<replica::Replica>(std::move(*made)) : nullptr;
  }

  // A host replica of the fixture created with a canonical index, not loaded.
  std::shared_ptr<replica::Replica> with_index(const std::string& id, std::string index) {
    replica::ReplicaConfig config = disk_.config(id);
    config.canonical_index_json = std::move(index);
    return create(std::move(config));
  }

  // A host replica in a shared memfd region, loaded.
  std::shared_ptr<replica::Replica> shared_host(const std::string& id) {
    replica::ReplicaConfig config = disk_.config(id);
    config.cpu_shared_memory = true;
    std::shared_ptr<replica::Replica> r = create(std::move(config));
    if (r == nullptr) return nullptr;
    absl::Status s =
        std::move(r->ensure_loaded_async(MemoryLocation::kCpu, 1)).get(absl::Seconds(30)).status();
    EXPECT_TRUE(s.ok()) << s;
    return r;
  }

  DiskReplicas disk_{"store-engine"};
  std::shared_ptr<StoreEngine> engine_;
};

TEST_F(StoreEngineTest, BuildsStartedComponentsWithSubstitutedChunkSize) {
  StoreEngineOptions options = engine_options(disk_);
  options.artifact_chunk_bytes = 0;
  options.promotion.max_concurrency = 0;
  options.memory_pool_size = (uint64_t{3} << 30) + 7;
  // The five start-up lines are informational, written without any verbosity.
  const int saved_v = FLAGS_v;
  FLAGS_v = 0;
  LogLines log;
  auto engine = std::make_shared<StoreEngine>(options);
  FLAGS_v = saved_v;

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
  EXPECT_EQ(config.load.artifact_chunk_bytes, k256MiB);
  EXPECT_EQ(config.options, &engine->options());
  EXPECT_EQ(config.load.io_threads, 10);
  EXPECT_EQ(config.pipeline_factory, nullptr);
}

TEST_F(StoreEngineTest, ShellsAnswerWhatIsMissing) {
  auto engine = std::make_shared<StoreEngine>(engine_options(disk_));
  auto& gateway = engine->metadata_gateway();

  // The registration backend answers for registrations it does not hold.
  EXPECT_EQ(gateway.abort_registration("r1").message(), "registration_id not found");
  EXPECT_EQ(gateway.keep_alive_registration("r1", 1000).code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(gateway.view_bytes_received("r1").status().message(), "registration_id not found");

  // No global store: refused before any call.
  const absl::Status missing = absl::FailedPreconditionError("GlobalStoreClient not connected");
  EXPECT_FALSE(gateway.global_store_connected());
  EXPECT_EQ(gateway.unregister_replica_by_worker("mi2:x", 0), missing);
  EXPECT_EQ(gateway.get_artifact_index_by_id("mi2:x").status(), missing);
  EXPECT_EQ(gateway.get_view_metadata("mi2:x", "v").status(), missing);
  EXPECT_EQ(engine->get_artifact_descriptor("mi2:x").status(), missing);

  EXPECT_EQ(gateway.worker_id_or_local(), "local");
  engine->set_registration_identity("worker-7", "node-1", "10.0.0.1", 5000, 5001);
  EXPECT_EQ(gateway.worker_id_or_local(), "worker-7");
  EXPECT_EQ(engine->runtime_context()->registration_identity().p2p_port, 5001);

  auto handle = engine->ingestion_runtime().materialize_replica(
      DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, loading::MaterializeMode::kLoadOnly, {},
      loading::DiskSource{disk_.dir()});
  // The facade answers: the hints name no artifact.
  EXPECT_EQ(handle.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_NE(handle.status().message().find("MaterializeHints must provide artifact_id"),
            std::string::npos);
}

TEST_F(StoreEngineTest, TeardownClearsReplicasBeforeShuttingTheContextDown) {
  auto engine = std::make_shared<StoreEngine>(engine_options(disk_));
  const std::vector<std::shared_ptr<replica::Replica>> replicas =
      register_two_replicas(engine->runtime_context());
  ASSERT_EQ(replicas.size(), 2u);
  Removals removals(engine->runtime_context());

  // The context's shutdown empties the registry: removals are seen only when the replicas were
  // cleared first, and the shutdown delivers what was published before it.
  engine.reset();
  const std::vector<ReplicaKey> removed = removals.keys();
  ASSERT_EQ(removed.size(), 2u);
  for (const auto& r : replicas) {
    EXPECT_NE(std::find(removed.begin(), removed.end(), r->key()), removed.end());
    EXPECT_NE(r->get_memory_state(r->key().device.kind == DeviceKey::Kind::kGpu
                                      ? common::memory::MemoryLocation::kGpu
                                      : common::memory::MemoryLocation::kCpu),
              replica::MemoryState::kLoaded);
  }
}

// ClearMem answers once every subscriber has seen each replica leave for good, so nothing a
// subscriber keeps of a cleared replica outlives the call (a put right after it sees none).
TEST_F(StoreEngineTest, ClearMemReturnsOnceEveryClearedReplicaWasAnnounced) {
  auto engine = std::make_shared<StoreEngine>(engine_options(disk_));
  ASSERT_EQ(register_two_replicas(engine->runtime_context()).size(), 2u);
  // A slow subscriber: a clear_mem that did not wait for it would return before it has run.
  Removals removals(engine->runtime_context(), absl::Milliseconds(100));

  EXPECT_EQ(engine->clear_mem(), 0);
  const std::vector<runtime::ReplicaEvent> removed = removals.events();
  ASSERT_EQ(removed.size(), 2u);
  for (const runtime::ReplicaEvent& event : removed) EXPECT_TRUE(event.cleared);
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

TEST_F(StoreEngineTest, LoadedPointerPrefersAVerifiedHostReplica) {
  StoreEngine& engine = start(engine_options(disk_));
  add(disk_.loaded("mi2:both", -1));
  const ReplicaKey both_gpu = add(disk_.loaded("mi2:both", 0));
  add(disk_.make("mi2:gpu-wins", -1));  // only allocated on the host
  add(disk_.loaded("mi2:gpu-wins", 0));
  auto pending = disk_.loaded("mi2:pending", -1);
  pending->set_verification_pending(true);
  add(pending);
  add(disk_.loaded("mi2:pending", 1));
  add(disk_.make("mi2:nothing-loaded", -1));
  // A view's replicas sit under the artifact's id with bytes of the same size: never the answer.
  add(disk_.loaded("mi2:view-only", -1, "view-1"));
  add(disk_.loaded("mi2:view-and-gpu", -1, "view-1"));
  add(disk_.loaded("mi2:view-and-gpu", 0));

  struct Case {
    const char* artifact;
    absl::StatusCode code;
    MemoryLocation location;
    int32_t device;
    const char* message;
  };
  const Case cases[] = {
      {"mi2:both", absl::StatusCode::kOk, MemoryLocation::kCpu, -1, ""},
      {"mi2:gpu-wins", absl::StatusCode::kOk, MemoryLocation::kGpu, 0, ""},
      {"mi2:pending", absl::StatusCode::kOk, MemoryLocation::kGpu, 1, ""},
      {"mi2:nothing-loaded", absl::StatusCode::kFailedPrecondition, MemoryLocation::kCpu, -1,
       "CPU replica is not loaded"},
      {"mi2:absent", absl::StatusCode::kNotFound, MemoryLocation::kCpu, -1,
       "replica for artifact mi2:absent not found"},
      {"mi2:view-only", absl::StatusCode::kNotFound, MemoryLocation::kCpu, -1,
       "replica for artifact mi2:view-only not found"},
      {"mi2:view-and-gpu", absl::StatusCode::kOk, MemoryLocation::kGpu, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artifact);
    absl::StatusOr<LoadedReplicaPointer> pointer = engine.get_loaded_replica_pointer(c.artifact);
    ASSERT_EQ(pointer.status().code(), c.code) << pointer.status();
    if (!pointer.ok()) {
      EXPECT_EQ(pointer.status().message(), c.message);
      continue;
    }
    EXPECT_NE(pointer->base, nullptr);
    EXPECT_EQ(pointer->location, c.location);
    EXPECT_EQ(pointer->device_id, c.device);
  }
  absl::StatusOr<uint64_t> gpu = engine.get_replica_gpu_memory(both_gpu);
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  EXPECT_NE(*gpu, 0u);
}

// Held by its key, a replica answers for itself: the GPU copy of an artifact also on the host,
// and no other copy in place of one that is not loaded or not there.
TEST_F(StoreEngineTest, AReplicaHeldByItsKeyIsThatReplica) {
  StoreEngine& engine = start(engine_options(disk_));
  add(disk_.loaded("mi2:both", -1));
  const ReplicaKey both_gpu = add(disk_.loaded("mi2:both", 0));
  auto pending = disk_.loaded("mi2:pending", 1);
  pending->set_verification_pending(true);
  const ReplicaKey pending_gpu = add(pending);
  add(disk_.loaded("mi2:pending", -1));
  ReplicaKey absent = both_gpu;
  absent.device.device_id = 1;
  struct Case {
    const char* name;
    ReplicaKey key;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"gpu_copy_of_a_host_artifact", both_gpu, absl::StatusCode::kOk, ""},
      {"gpu_copy_being_verified", pending_gpu, absl::StatusCode::kFailedPrecondition,
       "GPU replica is not loaded"},
      {"not_registered", absent, absl::StatusCode::kNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<HeldReplicaBytes> held = engine.hold_loaded_replica(c.key);
    ASSERT_EQ(held.status().code(), c.code) << held.status();
    if (!held.ok()) {
      if (c.message != nullptr) {
        EXPECT_EQ(held.status().message(), c.message);
      }
      continue;
    }
    EXPECT_EQ(held->pointer.location, MemoryLocation::kGpu);
    EXPECT_EQ(held->pointer.device_id, c.key.device.device_id);
    EXPECT_NE(held->hold, nullptr);
  }
}

// A long reader (a part write to shared disk) holds what it reads: a retire meanwhile leaves the
// held host bytes as loaded and pinned, and they go with the hold.
TEST_F(StoreEngineTest, AHeldReplicaKeepsItsBytesThroughARetire) {
  StoreEngine& engine = start(engine_options(disk_));
  std::shared_ptr<replica::Replica> r = disk_.loaded("mi2:held", -1);
  const ReplicaKey key = add(r);
  absl::StatusOr<HeldReplicaBytes> held = engine.hold_loaded_replica("mi2:held");
  ASSERT_TRUE(held.ok()) << held.status();
  ASSERT_EQ(held->pointer.location, MemoryLocation::kCpu);
  const std::string loaded(static_cast<const char*>(held->pointer.base), held->size);
  EXPECT_NE(loaded.find_first_not_of('\0'), std::string::npos);
  ASSERT_TRUE(engine.retire_replica(key).ok());
  r.reset();
  EXPECT_EQ(std::string(static_cast<const char*>(held->pointer.base), held->size), loaded)
      << "bytes freed under the reader";
  std::shared_ptr<replica::UnifiedMemoryAuthority> memory;
  {
    absl::StatusOr<std::shared_ptr<replica::Replica>> still =
        engine.runtime_context()->replica_registry()->find(key);
    if (still.ok()) memory = (*still)->load_controller()->memory_authority();
  }
  if (memory != nullptr) {
    for (const replica::ChunkSnapshot& chunk : memory->chunk_snapshot(key)) {
      EXPECT_GT(chunk.pin_count, 0) << chunk.index;
    }
  }
  held->hold.reset();
}

TEST_F(StoreEngineTest, CanonicalIndexComesFromTheFirstLocalReplicaThenTheGlobalStore) {
  auto client = std::make_shared<components::testing::FakeGlobalStoreClient>();
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id("mi2:global");
  client->put_artifact_metadata(descriptor, R"({"w":[0,8]})");
  StoreEngineOptions options = engine_options(disk_);
  options.global_store_client = client;
  StoreEngine& engine = start(options);
  add(with_index("mi2:local", R"({"local":[0,4]})"));
  add(with_index("mi2:global", ""));  // an empty index counts as none
  add(with_index("mi2:nowhere", ""));

  EXPECT_EQ(engine.get_canonical_index_json("mi2:local").value_or(""), R"({"local":[0,4]})");
  EXPECT_EQ(engine.get_canonical_index_json("mi2:global").value_or(""), R"({"w":[0,8]})");
  // The global store's own refusal other than FailedPrecondition comes back as it is.
  EXPECT_EQ(engine.get_canonical_index_json("mi2:nowhere").status().code(),
            absl::StatusCode::kNotFound);
  EXPECT_NE(engine.get_canonical_index_json("mi2:nowhere").status().message(),
            "local canonical index not found");
  absl::StatusOr<common::v1::ArtifactDescriptor> found =
      engine.get_artifact_descriptor("mi2:global");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->artifact_id(), "mi2:global");

  client->set_connected(false);
  EXPECT_EQ(engine.get_canonical_index_json("mi2:local").value_or(""), R"({"local":[0,4]})");
  EXPECT_EQ(engine.get_canonical_index_json("mi2:global").status(),
            absl::NotFoundError("local canonical index not found"));
  const absl::Status missing = absl::FailedPreconditionError("GlobalStoreClient not connected");
  EXPECT_EQ(engine.get_artifact_descriptor("mi2:global").status(), missing);
  EXPECT_EQ(engine.resolve_key_mapping("k").status(), missing);
  EXPECT_EQ(engine.upsert_key_mapping("k", "mi2:global", absl::Seconds(1)), missing);
  EXPECT_EQ(engine.swap_key_mapping("k", "mi2:global", std::nullopt, std::nullopt).status(),
            missing);
}

TEST_F(StoreEngineTest, AdmissionAndBackingChecksRunInOrder) {
  StoreEngine& engine = start(engine_options(disk_));
  const ReplicaKey host = add(shared_host("mi2:host"));
  const ReplicaKey gpu = add(disk_.loaded("mi2:gpu", 0));
  const ReplicaKey absent{"mi2:absent", std::nullopt, kCpu, 0};
  ASSERT_NE(engine.runtime_context()->stable_cache(), nullptr);

  // The key's device is checked before anything is looked up, then the registry, then the cache.
  struct Case {
    const char* name;
    ReplicaKey key;
    absl::Status want;
  };
  const Case cases[] = {
      {"gpu", gpu, absl::FailedPreconditionError("stable cache admission requires CPU ReplicaKey")},
      {"gpu_absent", ReplicaKey{"mi2:absent", std::nullopt, kGpu0, 0},
       absl::FailedPreconditionError("stable cache admission requires CPU ReplicaKey")},
      {"absent", absent, absl::NotFoundError("Replica not found")},
      {"host", host, absl::OkStatus()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<components::StableDramCacheManager::AdmissionResult> admitted =
        engine.admit_stable_cache(c.key, {});
    EXPECT_EQ(admitted.status(), c.want);
    if (admitted.ok()) {
      EXPECT_NE(admitted->admitted, admitted->skipped);
    }
  }
  EXPECT_EQ(engine.update_stable_cache_policy(gpu, {}, std::nullopt),
            absl::FailedPreconditionError("stable cache policy update requires CPU ReplicaKey"));

  absl::StatusOr<ReplicaBackingInfo> host_info = engine.inspect_replica_backing(host);
  ASSERT_TRUE(host_info.ok()) << host_info.status();
  EXPECT_EQ(host_info->location, MemoryLocation::kCpu);
  EXPECT_TRUE(host_info->cpu_region_allocated);
  EXPECT_FALSE(host_info->gpu_memory_allocated);
  EXPECT_EQ(host_info->size_bytes, DiskReplicas::kArtifactBytes - 128);  // the tensor bytes
  EXPECT_EQ(host_info->export_state, 0);

  runtime::ExportRegistration registration;
  registration.state = 2;
  registration.generation = 7;
  registration.remote_memory_keys = {"k"};
  registration.buffer_sizes = {8};
  engine.replica_runtime().record_export_registration(gpu, registration);
  // A GPU key named by another id form reaches the same replica.
  absl::StatusOr<ReplicaBackingInfo> gpu_info = engine.inspect_replica_backing(gpu);
  ASSERT_TRUE(gpu_info.ok()) << gpu_info.status();
  EXPECT_EQ(gpu_info->location, MemoryLocation::kGpu);
  EXPECT_TRUE(gpu_info->gpu_memory_allocated);
  EXPECT_FALSE(gpu_info->cpu_region_allocated);
  EXPECT_EQ(gpu_info->export_state, 2);
  EXPECT_EQ(gpu_info->export_generation, 7u);
  EXPECT_TRUE(gpu_info->has_remote_memory_keys);

  EXPECT_EQ(engine.inspect_replica_backing(absent).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(engine.try_unload_replica(absent), 1);
  EXPECT_EQ(engine.make_local_replica_loader(absent, MemoryLocation::kCpu).status(),
            absl::NotFoundError("Replica not found"));
}

TEST_F(StoreEngineTest, HoldsThePromotionManagerOnTheIngestionResults) {
  StoreEngineOptions options = engine_options(disk_);
  options.promotion.policy = 2;  // on materialize
  StoreEngine& engine = start(options);
  ASSERT_NE(engine.runtime_context()->communication_manager(), nullptr);
  EXPECT_EQ(engine.communication_manager(), engine.runtime_context()->communication_manager());
  const ReplicaKey key = add(disk_.loaded("mi2:promoted", -1));
  absl::Notification changed;
  engine.set_promotion_listener([&] {
    if (!changed.HasBeenNotified()) changed.Notify();
  });

  // A finished ingestion published on the context's hub reaches the engine's manager.
  runtime::IngestionResultEvent event;
  event.status = absl::OkStatus();
  event.replica_key = key;
  event.export_policy = 2;
  engine.runtime_context()->ingestion_event_hub()->publish_ingestion_result(event);
  ASSERT_TRUE(changed.WaitForNotificationWithTimeout(absl::Seconds(30)));
  runtime::ExportRegistration exported = engine.replica_runtime().get_export_registration(key);
  EXPECT_EQ(exported.state, 1);
  EXPECT_EQ(exported.generation, 1u);
  absl::StatusOr<ReplicaBackingInfo> info = engine.inspect_replica_backing(key);
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->export_state, 1);
  EXPECT_TRUE(info->has_remote_memory_keys);

  ASSERT_TRUE(engine.promotion_manager().mark_replica_draining(key).ok());
  EXPECT_EQ(engine.replica_runtime().get_export_registration(key).state, 2);
  EXPECT_TRUE(engine.promotion_manager().finalize_replica_demotion(key).ok());
  EXPECT_EQ(engine.replica_runtime().get_export_registration(key).state, 0);
}

TEST_F(StoreEngineTest, RegistrationCallsReachTheBackend) {
  StoreEngine& engine = start(engine_options(disk_));
  const absl::Status unknown = absl::NotFoundError("registration_id not found");
  const uint8_t byte = 0;
  EXPECT_EQ(engine.get_registration_cpu_memory("r1").status().code(), unknown.code());
  EXPECT_EQ(engine.get_registration_gpu_pointer("r1").status().code(), unknown.code());
  EXPECT_EQ(engine.ingest_registration_chunk("r1", 0, &byte, 1).code(), unknown.code());
  EXPECT_EQ(engine.ingest_registration_view_chunk("r1", 0, &byte, 1).code(), unknown.code());
  EXPECT_EQ(engine.record_registration_written_range("r1", 0, 1).code(), unknown.code());
  EXPECT_EQ(engine.commit_registration("r1").status().code(), unknown.code());
  EXPECT_EQ(engine.abort_registration("r1"), unknown);
  EXPECT_TRUE(engine.keep_alive_registration("r1", 0).ok());  // 0 changes nothing
  EXPECT_EQ(engine.keep_alive_registration("r1", 1000), unknown);
}

}  // namespace
}  // namespace marrowgate::store

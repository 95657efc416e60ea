#include "core/store/runtime/replica/replica_runtime.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/descriptor_budget.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/replica/replica_eviction.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using common::testing::eventually;
using loading::ReplicaKey;
using replica::MemoryState;
using replica::Replica;
using replica::ReplicaLoadController;
using testing::DiskReplicas;

const DeviceKey kCpu{DeviceKey::Kind::kCpu, -1, ""};

ReplicaKey cpu_key(const std::string& id, std::optional<std::string> view = std::nullopt) {
  return ReplicaKey{id, std::move(view), kCpu, 0};
}

// A started runtime context over the fixture's pool and runtime (no global store, a loopback
// communicator), a replica runtime on it, and a record of the replica events it publishes.
class ReplicaRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::optional<MemoryTiersConfig> tiers = std::nullopt, uint64_t prefault_bytes = 0) {
    StoreEngineOptions options;
    options.cpu_shared_memory_prefault_bytes = prefault_bytes;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    options.p2p_host = "127.0.0.1";
    options.memory_tiers = tiers;
    RuntimeContext::Seams seams;
    seams.host_capacity = [] { return absl::StatusOr<uint64_t>(uint64_t{64} << 30); };
    context_ = std::make_unique<RuntimeContext>(std::move(options), std::move(seams));
    ASSERT_TRUE(context_->start().ok());
    subscription_ = context_->subscribe_runtime_events([this](const RuntimeEvent& e) {
      if (e.kind > RuntimeEventKind::kRemoteAccessChanged) return;
      absl::MutexLock lock(&mu_);
      events_.push_back(e);
    });
    runtime_ = std::make_unique<ReplicaRuntime>(context_.get());
  }

  void TearDown() override {
    if (runtime_ != nullptr) {
      EXPECT_EQ(runtime_->clear_mem(), 0);
    }
    runtime_.reset();
    subscription_.reset();
    context_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  ReplicaInstanceRegistry& registry() { return *context_->replica_registry(); }

  // A host replica's configuration over `bytes` as an inline buffer.
  replica::ReplicaConfig inline_config(const std::string& id,
                                       const std::shared_ptr<std::string>& bytes) {
    replica::ReplicaConfig config = disk_.config(id);
    config.source = InlineBufferSource{
        std::shared_ptr<const uint8_t>(bytes, reinterpret_cast<const uint8_t*>(bytes->data())),
        bytes->size()};
    return config;
  }

  // Events seen so far (replica loaded, removed, remote access), after delivery.
  std::vector<RuntimeEvent> all_events() {
    context_->wait_for_runtime_events();
    absl::MutexLock lock(&mu_);
    return events_;
  }
  // The replica events only (loaded, removed): every withdrawal of remote access that succeeds
  // is announced, also where nothing was exported, so an unload or a retire over a usable
  // communicator announces one per location besides.
  std::vector<RuntimeEvent> events() {
    std::vector<RuntimeEvent> out;
    for (RuntimeEvent& e : all_events()) {
      if (e.kind != RuntimeEventKind::kRemoteAccessChanged) out.push_back(std::move(e));
    }
    return out;
  }
  // The remote access events only, as (location, enabled).
  std::vector<std::pair<MemoryLocation, bool>> access_events() {
    std::vector<std::pair<MemoryLocation, bool>> out;
    for (const RuntimeEvent& e : all_events()) {
      if (const auto* a = std::get_if<RemoteAccessEvent>(&e.payload)) {
        out.emplace_back(a->location, a->enabled);
      }
    }
    return out;
  }
  void clear_events() {
    context_->wait_for_runtime_events();
    absl::MutexLock lock(&mu_);
    events_.clear();
  }

  std::shared_ptr<Replica> add(const std::string& id, int32_t device = -1, bool load = true,
                               std::optional<std::string> view = std::nullopt) {
    auto r = load ? disk_.loaded(id, device, view) : disk_.make(id, device, view);
    if (r == nullptr) return nullptr;
    if (auto budget = context_->memory_tier_budget()) {
      r->load_controller()->attach_memory_tier_budget(budget);
    }
    EXPECT_TRUE(registry().register_instance(r->key(), r).ok());
    return r;
  }

  DiskReplicas disk_{"replica-runtime"};
  std::unique_ptr<RuntimeContext> context_;
  std::unique_ptr<RuntimeContextEvents::Subscription> subscription_;
  std::unique_ptr<ReplicaRuntime> runtime_;
  absl::Mutex mu_;
  std::vector<RuntimeEvent> events_ ABSL_GUARDED_BY(mu_);
};

const ReplicaEvent* replica_event(const RuntimeEvent& e) {
  return std::get_if<ReplicaEvent>(&e.payload);
}

// ---------------------------------------------------------------------------------------------
// Creation, tables and load phases.

TEST_F(ReplicaRuntimeTest, CreateReplicaRefusesInconsistentPlacement) {
  struct Case {
    const char* name;
    DeviceKey::Kind kind;
    int32_t id;
  };
  const Case cases[] = {{"cpu_with_ordinal", DeviceKey::Kind::kCpu, 0},
                        {"gpu_without_ordinal", DeviceKey::Kind::kGpu, -1},
                        {"remote", DeviceKey::Kind::kRemote, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replica::ReplicaConfig config = disk_.config("a");
    config.device_type = c.kind;
    config.local_device_id = c.id;
    EXPECT_EQ(runtime_->create_replica("a", config), nullptr);
  }
  EXPECT_TRUE(registry().list_by_last_access().empty());
}

TEST_F(ReplicaRuntimeTest, CreateReplicaRegistersOnceAndFillsSettings) {
  replica::ReplicaConfig config = disk_.config("a", 0);
  config.byte_mapping.disk_source_prefetch_depth = 99;
  config.memory_tiers = MemoryTiersConfig{.stable_bytes = 7};
  auto first = runtime_->create_replica("a", config);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(config.byte_mapping.disk_source_prefetch_depth,
            StoreEngineOptions::ByteMappingConfig{}.disk_source_prefetch_depth);
  EXPECT_EQ(config.memory_tiers->stable_bytes, 7u);  // the configuration's own settings stay
  // Registered under the GPU key by ordinal; found again under the same key, nothing created.
  auto found = registry().find(first->key());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, first);
  replica::ReplicaConfig again = disk_.config("a", 0);
  again.byte_mapping.disk_source_prefetch_depth = 99;
  EXPECT_EQ(runtime_->create_replica("a", again), first);
  EXPECT_NE(again.byte_mapping.disk_source_prefetch_depth, 99u);
  EXPECT_EQ(registry().list_by_last_access().size(), 1u);
}

TEST_F(ReplicaRuntimeTest, CreateReplicaHydratesAnInlineHostBuffer) {
  auto bytes = std::make_shared<std::string>(5000, 'q');
  replica::ReplicaConfig config = inline_config("inline", bytes);
  auto r = runtime_->create_replica("inline", config);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_TRUE(registry().find(cpu_key("inline")).ok());
}

// An inline buffer without bytes to copy is registered unloaded; a replica that cannot be made
// is an ERROR with its reason, whatever the reason's code, and one whose inline bytes cannot be
// loaded is an ERROR as well: neither is registered.
TEST_F(ReplicaRuntimeTest, CreateReplicaHydratesOnlyWhatItHasAndLogsEveryFailure) {
  replica::ReplicaConfig no_data = disk_.config("no_data");
  no_data.source = InlineBufferSource{nullptr, 4096};
  auto r = runtime_->create_replica("no_data", no_data);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_TRUE(registry().find(cpu_key("no_data")).ok());

  struct Case {
    const char* name;
    std::function<void(replica::ReplicaConfig&)> source;
    absl::Status want;
  };
  auto failing_peer = [](absl::Status failure) {
    return [failure](replica::ReplicaConfig& c) {
      replica::PeerSource peer;
      peer.make_loader = [failure]() -> absl::StatusOr<std::unique_ptr<IArtifactLoader>> {
        return failure;
      };
      c.source = std::move(peer);
    };
  };
  const Case cases[] = {
      // The inline loader has no size to report for an empty buffer.
      {"empty_inline",
       [](replica::ReplicaConfig& c) { c.source = InlineBufferSource{nullptr, 0}; },
       absl::FailedPreconditionError("InlineBufferSource size_bytes is 0")},
      {"exhausted", failing_peer(absl::ResourceExhaustedError("no room for the loader")),
       absl::ResourceExhaustedError("no room for the loader")},
      {"unavailable", failing_peer(absl::UnavailableError("peer gone")),
       absl::UnavailableError("peer gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replica::ReplicaConfig config = disk_.config(c.name);
    c.source(config);
    common::memory::testing::LogCapture log;
    absl::Status failure;
    EXPECT_EQ(runtime_->create_replica(c.name, config, &failure), nullptr);
    EXPECT_EQ(failure, c.want);
    EXPECT_EQ(log.count(absl::StrCat("Failed to create replica: ", c.want.message())), 1);
    EXPECT_FALSE(registry().find(cpu_key(c.name)).ok());
  }

  // Loads cancelled (as at shutdown): the inline load fails at once.
  runtime_->cancel_loads();
  auto bytes = std::make_shared<std::string>(5000, 'q');
  replica::ReplicaConfig config = inline_config("cancelled", bytes);
  common::memory::testing::LogCapture log;
  EXPECT_EQ(runtime_->create_replica("cancelled", config), nullptr);
  EXPECT_EQ(log.count("Failed to hydrate inline CPU replica cancelled: "), 1);
  EXPECT_FALSE(registry().find(cpu_key("cancelled")).ok());
}

class HostReserveRuntimeTest : public ReplicaRuntimeTest {
 protected:
  void SetUp() override { start(std::nullopt, /*prefault_bytes=*/1 << 20); }
};

TEST_F(HostReserveRuntimeTest, HostReplicasAreMadeFromThePrefaultedReserve) {
  const std::shared_ptr<replica::HostMemfdReserve> reserve = context_->host_reserve();
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(reserve->bytes(), 1u << 20);
  auto bytes = std::make_shared<std::string>(5000, 'q');
  replica::ReplicaConfig config = inline_config("inline", bytes);
  auto r = runtime_->create_replica("inline", config);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(reserve->taken(), 1u);
  absl::StatusOr<replica::CpuMemfdRegion> region =
      r->load_controller()->memory_authority()->get_cpu_memfd_region(r->key());
  ASSERT_TRUE(region.ok()) << region.status();
  std::string seen(bytes->size(), '\0');
  ASSERT_EQ(pread(region->memfd, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  EXPECT_EQ(seen, *bytes);
}

// A GPU copy target (filled only by copies from a host replica) whose memory was released: an
// ingestion of its key from disk could never load it, so it gets a new replica; one that still
// holds its bytes is handed out as before.
TEST_F(ReplicaRuntimeTest, ACopyTargetThatLostItsBytesGivesWayToAReplicaWithASource) {
  for (const bool holds_bytes : {false, true}) {
    SCOPED_TRACE(holds_bytes ? "holds its bytes" : "released");
    replica::ReplicaConfig copy_config = disk_.config("a", 0);
    copy_config.source = InlineBufferSource{nullptr, DiskReplicas::kArtifactBytes};
    auto made = Replica::create(copy_config);
    ASSERT_TRUE(made.ok()) << made.status();
    std::shared_ptr<Replica> target(std::move(*made));
    if (holds_bytes) {
      ASSERT_TRUE(target->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
      ASSERT_TRUE(target->mark_loaded(MemoryLocation::kGpu).ok());
      target->signal_ready(MemoryLocation::kGpu, absl::OkStatus());
    }
    ASSERT_TRUE(registry().register_instance(target->key(), target).ok());

    replica::ReplicaConfig disk_config = disk_.config("a", 0);
    std::shared_ptr<Replica> handed = runtime_->create_replica("a", disk_config);
    ASSERT_NE(handed, nullptr);
    absl::StatusOr<std::shared_ptr<Replica>> registered = registry().find(target->key());
    ASSERT_TRUE(registered.ok());
    EXPECT_EQ(*registered, handed);
    if (holds_bytes) {
      EXPECT_EQ(handed, target);
    } else {
      EXPECT_NE(handed, target);
      EXPECT_TRUE(handed->reloadable());
      EXPECT_TRUE(std::move(handed->ensure_loaded_async(MemoryLocation::kGpu, 1))
                      .get(absl::Seconds(30))
                      .ok());
    }
    EXPECT_EQ(runtime_->clear_mem(), 0);
  }
}

TEST_F(ReplicaRuntimeTest, TablesUseCanonicalKeys) {
  const ReplicaKey cpu7{"a", std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, 7, "x"}, 0};
  runtime_->set_replica_publish_state(cpu7, 2);
  EXPECT_EQ(runtime_->get_replica_publish_state(cpu_key("a")), 2);
  EXPECT_EQ(runtime_->get_replica_publish_state(cpu_key("b")), 0);

  runtime_->set_global_replica_id(cpu_key("a"), "gid-1");
  runtime_->set_global_replica_id(cpu7, "");  // an empty id leaves the old one
  EXPECT_EQ(runtime_->get_global_replica_id(cpu7), "gid-1");
  runtime_->clear_global_replica_id(cpu7);
  EXPECT_EQ(runtime_->get_global_replica_id(cpu_key("a")), std::nullopt);

  EXPECT_EQ(runtime_->get_export_registration(cpu_key("a")).generation, 0u);
  runtime_->record_export_registration(cpu7, ExportRegistration{3, 9, {"k"}, {10}, "t"});
  ExportRegistration got = runtime_->get_export_registration(cpu_key("a"));
  EXPECT_EQ(got.generation, 9u);
  EXPECT_EQ(got.remote_memory_keys, std::vector<std::string>{"k"});
  runtime_->clear_export_registration(cpu_key("a"));
  EXPECT_TRUE(runtime_->get_export_registration(cpu7).remote_memory_keys.empty());
}

TEST_F(ReplicaRuntimeTest, IngestionResultsSetPublishStateAndAnnounceLoads) {
  auto r = add("a");
  IngestionEventHub* hub = context_->ingestion_event_hub();
  ASSERT_NE(hub, nullptr);
  IngestionResultEvent failed;
  failed.status = absl::UnavailableError("peer gone");
  failed.replica_key = cpu_key("a");
  failed.publish = 1;
  hub->publish_ingestion_result(failed);
  IngestionResultEvent keyless;
  hub->publish_ingestion_result(keyless);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(runtime_->get_replica_publish_state(cpu_key("a")), 0);

  IngestionResultEvent loaded;
  loaded.replica_key = cpu_key("a");
  loaded.publish = 1;
  hub->publish_ingestion_result(loaded);
  std::vector<RuntimeEvent> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, RuntimeEventKind::kReplicaLoaded);
  EXPECT_EQ(replica_event(seen[0])->size_bytes, r->artifact_size().value_or(0));
  EXPECT_EQ(runtime_->get_replica_publish_state(cpu_key("a")), 1);
}

// Each ingestion result records its load under the labels of its source, device and outcome,
// and a peer load its transfer; a failed one records the phase "error" and 0 bytes moved.
TEST_F(ReplicaRuntimeTest, IngestionResultsRecordTheirLoadAndPeerTransfer) {
  const std::shared_ptr<common::otel::testing::RecordingMeterProvider> provider =
      common::otel::testing::process_recording_meter_provider();
  provider->clear();
  struct Case {
    const char* name;
    uint8_t source_kind;
    std::optional<int32_t> target_gpu;
    absl::Status status;
    std::optional<std::string> view_id;
    const char* source;
    const char* device;
    const char* phase;
  };
  const Case cases[] = {
      {"peer_to_gpu", IngestionResultEvent::kSourcePeers, 0, absl::OkStatus(), std::nullopt,
       "remote", "gpu", "finalize"},
      {"peer_failed", IngestionResultEvent::kSourcePeers, std::nullopt,
       absl::UnavailableError("peer gone"), std::nullopt, "remote", "cpu", "error"},
      {"memory_view", IngestionResultEvent::kSourceHostMemory, std::nullopt, absl::OkStatus(),
       "v1", "memory", "cpu", "finalize"},
      {"disk_failed", 0, 1, absl::DataLossError("short read"), std::nullopt, "disk", "gpu",
       "error"},
  };
  IngestionEventHub* hub = context_->ingestion_event_hub();
  ASSERT_NE(hub, nullptr);
  for (const Case& c : cases) {
    IngestionResultEvent e;
    e.source_kind = c.source_kind;
    e.target_gpu = c.target_gpu;
    e.status = c.status;
    e.view_id = c.view_id;
    e.size_bytes = 4096;
    e.elapsed_seconds = 0.25;
    hub->publish_ingestion_result(e);
  }
  context_->wait_for_runtime_events();
  const auto loads = provider->measurements("mw_artifact_load_seconds");
  ASSERT_EQ(loads.size(), std::size(cases));
  for (size_t i = 0; i < loads.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    using common::otel::testing::attribute_string;
    EXPECT_EQ(loads[i].value, 0.25);
    EXPECT_EQ(attribute_string(loads[i].attributes, "source"), c.source);
    EXPECT_EQ(attribute_string(loads[i].attributes, "device"), c.device);
    EXPECT_EQ(attribute_string(loads[i].attributes, "phase"), c.phase);
    EXPECT_EQ(attribute_string(loads[i].attributes, "view_scope"),
              c.view_id.has_value() ? "view" : "canonical");
  }
  const P2pTransferStats peers = context_->metrics()->p2p_transfer_stats();
  EXPECT_EQ(peers.attempts, 2u);
  EXPECT_EQ(peers.bytes, 4096u);  // the failed load moved nothing
  EXPECT_EQ(peers.failures, 1u);
}

// ---------------------------------------------------------------------------------------------
// Unload, retire, clear.

// Unloads a GPU replica whose load is in progress; the load ends in `end` only once the unload
// waits for it. The unload's answer.
absl::Status unload_during_load(ReplicaRuntime& runtime, Replica& r, MemoryState end) {
  ReplicaLoadController* controller = r.load_controller();
  EXPECT_TRUE(controller->allocate_memory(MemoryLocation::kGpu).ok());
  EXPECT_TRUE(controller->set_state(MemoryLocation::kGpu, MemoryState::kLoading).ok());
  absl::Status s;
  std::thread unload([&] { s = runtime.unload_replica(r.key()); });
  EXPECT_TRUE(eventually([&] { return controller->state_waiters(MemoryLocation::kGpu) == 1; }));
  EXPECT_TRUE(controller->set_state(MemoryLocation::kGpu, end).ok());
  unload.join();
  return s;
}

TEST_F(ReplicaRuntimeTest, UnloadWaitsForALoadInProgress) {
  auto r = add("a", 0, /*load=*/false);
  absl::Status s = unload_during_load(*runtime_, *r, MemoryState::kLoaded);
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(r->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
  std::vector<RuntimeEvent> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, RuntimeEventKind::kReplicaRemoved);
  EXPECT_TRUE(registry().find(r->key()).ok());  // still registered
}

TEST_F(ReplicaRuntimeTest, UnloadOfALoadThatFailsMeanwhileReleasesAgain) {
  auto r = add("a", 0, /*load=*/false);
  absl::Status s = unload_during_load(*runtime_, *r, MemoryState::kFailed);
  EXPECT_TRUE(s.ok()) << s;  // the second release's answer
  EXPECT_EQ(r->load_controller()->get_pointer(MemoryLocation::kGpu).size(), 0u);
}

TEST_F(ReplicaRuntimeTest, UnloadOfNothingAllocatedOrUnregistered) {
  auto r = add("a", -1, /*load=*/false);
  const absl::Time start = absl::Now();
  EXPECT_TRUE(runtime_->unload_replica(cpu_key("a")).ok());
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(250));
  EXPECT_TRUE(events().empty());
  absl::Status missing = runtime_->unload_replica(cpu_key("nope"));
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.message(),
            "ReplicaRuntime::unload_replica: artifact=nope device=-1 not found in registry: "
            "NOT_FOUND: Replica not found");
  EXPECT_EQ(runtime_->try_unload_replica(cpu_key("nope")), 1);
}

// An export to peers is withdrawn before the memory goes (one access event, then the removal);
// memory a client holds is never released.
TEST_F(ReplicaRuntimeTest, UnloadWithdrawsPeerExportsButNotClientMarks) {
  auto r = add("a");
  ASSERT_TRUE(runtime_->enable_remote_replica_access(cpu_key("a"), MemoryLocation::kCpu).ok());
  clear_events();
  ASSERT_TRUE(runtime_->unload_replica(cpu_key("a")).ok());
  std::vector<RuntimeEvent> seen = all_events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, RuntimeEventKind::kRemoteAccessChanged);
  EXPECT_FALSE(std::get<RemoteAccessEvent>(seen[0].payload).enabled);
  EXPECT_EQ(seen[1].kind, RuntimeEventKind::kReplicaRemoved);

  auto b = add("b");
  const uint32_t chunks[] = {0, 1};
  auto lease = runtime_->set_replica_exported(cpu_key("b"), MemoryLocation::kCpu, chunks, true);
  ASSERT_TRUE(lease.ok()) << lease.status();
  EXPECT_NE(lease->pin, nullptr);  // the client's hold on the memory
  absl::Status refused = runtime_->unload_replica(cpu_key("b"));
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(b->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  ASSERT_TRUE(runtime_->set_replica_exported(cpu_key("b"), MemoryLocation::kCpu, chunks, false).ok());
}

TEST_F(ReplicaRuntimeTest, RetireForgetsBookkeepingAndPublishesOnlyWhenSomethingWasFreed) {
  auto a = add("a");
  auto idle = add("idle", -1, /*load=*/false);
  runtime_->set_replica_publish_state(cpu_key("a"), 1);
  runtime_->set_global_replica_id(cpu_key("a"), "gid");
  EXPECT_TRUE(runtime_->retire_replica(cpu_key("a")).ok());
  EXPECT_FALSE(registry().find(cpu_key("a")).ok());
  EXPECT_EQ(a->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_EQ(runtime_->get_replica_publish_state(cpu_key("a")), 0);
  EXPECT_EQ(runtime_->get_global_replica_id(cpu_key("a")), std::nullopt);
  EXPECT_EQ(events().size(), 1u);

  EXPECT_TRUE(runtime_->retire_replica(cpu_key("idle")).ok());
  EXPECT_EQ(events().size(), 1u);  // nothing was held, nothing announced
  EXPECT_EQ(runtime_->retire_replica(cpu_key("idle")).code(), absl::StatusCode::kNotFound);
}

TEST_F(ReplicaRuntimeTest, ClearMemHandlesAReplicaUnderTwoKeysOnce) {
  auto r = add("a");
  const ReplicaKey alias = cpu_key("a", "alias");
  ASSERT_TRUE(registry().register_instance(alias, r).ok());
  runtime_->set_replica_publish_state(alias, 1);
  runtime_->set_replica_publish_state(cpu_key("a"), 2);
  EXPECT_EQ(runtime_->clear_mem(), 0);
  EXPECT_TRUE(registry().list_by_last_access().empty());
  EXPECT_EQ(runtime_->get_replica_publish_state(alias), 0);
  EXPECT_EQ(runtime_->get_replica_publish_state(cpu_key("a")), 0);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(runtime_->clear_mem(), 0);  // empty registry
}

// Host memory a local client still maps is not released at retire or clear. At retire the
// refusal is the retirement's failure (the first one is returned); clear leaves it to the client
// and answers 0: nothing failed, the replica is counted kept and named. Either way the entry and
// its bookkeeping go and nothing is announced as removed. The memory stays for the client until
// the replica's last holder lets go.
TEST_F(ReplicaRuntimeTest, ReleasesRefusedAtRetireFailItWhileClearLeavesThemToTheirClients) {
  auto a = add("a");
  auto b = add("b");
  const uint32_t chunk0[] = {0};
  auto mark_a = runtime_->set_replica_exported(cpu_key("a"), MemoryLocation::kCpu, chunk0, true);
  auto mark_b = runtime_->set_replica_exported(cpu_key("b"), MemoryLocation::kCpu, chunk0, true);
  ASSERT_TRUE(mark_a.ok() && mark_b.ok());
  runtime_->set_replica_publish_state(cpu_key("a"), 1);
  common::memory::testing::LogCapture log;
  EXPECT_EQ(runtime_->retire_replica(cpu_key("a")).code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_FALSE(registry().find(cpu_key("a")).ok());
  EXPECT_EQ(runtime_->get_replica_publish_state(cpu_key("a")), 0);
  EXPECT_EQ(a->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_EQ(log.count("Failed to release CPU memory for "), 1);
  EXPECT_EQ(runtime_->clear_mem(), 0);
  EXPECT_EQ(log.count("clear_mem replicas=1 released=0 released_bytes=0 kept=1 empty=0 failed=0"),
            1)
      << log.text();
  EXPECT_EQ(log.count("clear_mem left 1 replica(s) to the local clients that still map them, "
                      "their memory going when the last of them lets go: "),
            1)
      << log.text();
  EXPECT_EQ(log.count(cpu_key("b").to_string()), 1) << log.text();
  EXPECT_EQ(log.count("Failed to release"), 1) << log.text();  // the retirement's only
  EXPECT_TRUE(registry().list_by_last_access().empty());
  EXPECT_EQ(b->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_TRUE(events().empty());

  // The client lets go, then the last holder of the replica: its memory goes.
  const std::shared_ptr<replica::UnifiedMemoryAuthority> authority =
      a->load_controller()->memory_authority();
  ASSERT_TRUE(authority->has_allocation(cpu_key("a")));
  mark_a = absl::CancelledError("let go");
  a.reset();
  EXPECT_FALSE(authority->has_allocation(cpu_key("a")));
}

// Every replica is counted once, so that the counts add up: released, kept for a client, empty
// (nothing allocated), failed (a GPU load still running refuses its release). A failure makes
// clear answer -1 with one ERROR line, which speaks of a shutdown only when there is one.
TEST_F(ReplicaRuntimeTest, ClearCountsEachReplicaOnceAndNamesAShutdownOnlyInOne) {
  struct Case {
    const char* name;
    ReplicaRuntime::ClearCause cause;
    const char* error;
  };
  const Case cases[] = {
      {"request", ReplicaRuntime::ClearCause::kRequest,
       "Failed to release memory for 1 replica(s)\n"},
      {"shutdown", ReplicaRuntime::ClearCause::kShutdown,
       "Failed to release memory for 1 replica(s) during shutdown\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto idle = add(absl::StrCat(c.name, "-idle"));
    auto held = add(absl::StrCat(c.name, "-held"));
    auto empty = add(absl::StrCat(c.name, "-empty"), -1, /*load=*/false);
    auto loading = add(absl::StrCat(c.name, "-loading"), 0, /*load=*/false);
    const uint32_t chunk0[] = {0};
    auto mark = runtime_->set_replica_exported(held->key(), MemoryLocation::kCpu, chunk0, true);
    ASSERT_TRUE(mark.ok());
    ReplicaLoadController* controller = loading->load_controller();
    ASSERT_TRUE(controller->allocate_memory(MemoryLocation::kGpu).ok());
    ASSERT_TRUE(controller->set_state(MemoryLocation::kGpu, MemoryState::kLoading).ok());
    common::memory::testing::LogCapture log;
    EXPECT_EQ(runtime_->clear_mem(c.cause), -1);
    EXPECT_EQ(log.count("clear_mem replicas=4 released=1 released_bytes="), 1) << log.text();
    EXPECT_EQ(log.count(" kept=1 empty=1 failed=1\n"), 1) << log.text();
    EXPECT_EQ(log.count(c.error), 1) << log.text();
    EXPECT_EQ(log.count("during shutdown"),
              c.cause == ReplicaRuntime::ClearCause::kShutdown ? 1 : 0);
    EXPECT_EQ(idle->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
    EXPECT_EQ(held->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    ASSERT_TRUE(controller->set_state(MemoryLocation::kGpu, MemoryState::kFailed).ok());
  }
}

// A load still running when the unload's wait for it ends: the wait's code and text, the
// location left loading, nothing announced.
TEST_F(ReplicaRuntimeTest, UnloadOfALoadThatOutlastsTheWaitFails) {
  auto r = add("a", 0, /*load=*/false);
  ReplicaLoadController* controller = r->load_controller();
  ASSERT_TRUE(controller->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(controller->set_state(MemoryLocation::kGpu, MemoryState::kLoading).ok());
  runtime_->set_unload_wait_for_testing(absl::Milliseconds(20));
  const absl::Status s = runtime_->unload_replica(r->key());
  EXPECT_EQ(s.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(absl::StartsWith(s.message(),
                               "ReplicaRuntime::unload_replica: wait_until_loaded failed for "
                               "artifact=a device=0 location=GPU state=LOADING "
                               "status=DEADLINE_EXCEEDED: "))
      << s;
  EXPECT_EQ(r->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoading);
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(controller->set_state(MemoryLocation::kGpu, MemoryState::kFailed).ok());
}

TEST_F(ReplicaRuntimeTest, RemoteAccessNeedsARegisteredReplica) {
  EXPECT_EQ(runtime_->enable_remote_replica_access(cpu_key("x"), MemoryLocation::kCpu)
                .status()
                .message(),
            "Replica not found");
  auto r = add("a");
  ASSERT_TRUE(runtime_->enable_remote_replica_access(cpu_key("a"), MemoryLocation::kCpu).ok());
  ASSERT_TRUE(runtime_->disable_remote_replica_access(cpu_key("a"), MemoryLocation::kCpu).ok());
  // Nothing exported any more: the withdrawal still succeeds, and each success is announced.
  ASSERT_TRUE(runtime_->disable_remote_replica_access(cpu_key("a"), MemoryLocation::kCpu).ok());
  using Access = std::pair<MemoryLocation, bool>;
  EXPECT_EQ(access_events(), (std::vector<Access>{{MemoryLocation::kCpu, true},
                                                  {MemoryLocation::kCpu, false},
                                                  {MemoryLocation::kCpu, false}}));
}

// Every withdrawal that succeeds on the way out is announced, whether or not peers were reading:
// an unload at its key's location, a retire at both locations, host first.
TEST_F(ReplicaRuntimeTest, UnloadAndRetireAnnounceEachWithdrawalOfRemoteAccess) {
  using Access = std::pair<MemoryLocation, bool>;
  auto a = add("a", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(runtime_->unload_replica(a->key()).ok());
  EXPECT_EQ(access_events(), (std::vector<Access>{{MemoryLocation::kGpu, false}}));
  clear_events();
  add("b");
  ASSERT_TRUE(runtime_->retire_replica(cpu_key("b")).ok());
  EXPECT_EQ(access_events(), (std::vector<Access>{{MemoryLocation::kCpu, false},
                                                  {MemoryLocation::kGpu, false}}));
}

TEST_F(ReplicaRuntimeTest, RemoteAccessWithoutCommunicationIsRefusedBeforeTheLookup) {
  // A context that was never started has a communication manager that holds no communicator.
  StoreEngineOptions options;
  options.memory_pool = disk_.pool();
  options.tx_slice_bytes = common::memory::testing::kTestSlice;
  options.artifact_chunk_bytes = DiskReplicas::kChunk;
  options.async_runtime = disk_.runtime();
  RuntimeContext quiet(std::move(options));
  ReplicaRuntime runtime(&quiet);
  // The key is not registered either: the communication test comes first.
  absl::Status enabled =
      runtime.enable_remote_replica_access(cpu_key("unregistered"), MemoryLocation::kCpu).status();
  EXPECT_EQ(enabled.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(enabled.message(), "Communication not enabled");
  absl::Status disabled =
      runtime.disable_remote_replica_access(cpu_key("unregistered"), MemoryLocation::kGpu);
  EXPECT_EQ(disabled.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(disabled.message(), "Communication not enabled");
}

// ---------------------------------------------------------------------------------------------
// Queries.

TEST_F(ReplicaRuntimeTest, ResidencyQueries) {
  auto g0 = add("a", 0);
  auto v0 = add("a", 0, true, "v");
  auto c1 = add("a", -1);
  EXPECT_EQ(runtime_->find_resident_devices("a", std::nullopt).size(), 2u);  // GPU 0 and CPU
  std::vector<DeviceKey> view = runtime_->find_resident_devices("a", std::string("v"));
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].device_id, 0);
  EXPECT_EQ(runtime_->resolve_artifact_gpu_device("a", std::nullopt).value_or(-9), 0);
  EXPECT_EQ(runtime_->resolve_artifact_gpu_device("zzz", std::nullopt).value_or(-9), -1);
  auto g1 = add("a", 1, /*load=*/false);
  ASSERT_TRUE(g1->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());  // ALLOCATED
  EXPECT_EQ(runtime_->resolve_artifact_gpu_device("a", std::nullopt).status().message(),
            "ambiguous artifact residency across multiple GPUs; device_id required");

  EXPECT_EQ(runtime_->list_resident_keys_on_device(DeviceKey{DeviceKey::Kind::kGpu, 0, ""}).size(),
            2u);
  EXPECT_TRUE(
      runtime_->list_resident_keys_on_device(DeviceKey{DeviceKey::Kind::kRemote, 0, ""}).empty());
  EXPECT_EQ(runtime_->get_replica_memory_state(cpu_key("nope"), true), 0);
  EXPECT_EQ(runtime_->get_replica_gpu_memory(cpu_key("a")).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(runtime_->get_replica_gpu_memory(g0->key()).ok());
  EXPECT_EQ(runtime_->get_gpu_chunk_states("a", 0).size(), 3u);
  EXPECT_EQ(runtime_->list_replicas().size(), 4u);
  runtime_->set_replica_publish_state(g0->key(), 2);
  std::vector<PublishedReplicaRecord> published = runtime_->list_published_replicas();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].remote_readable);
}

// ---------------------------------------------------------------------------------------------
// Pinned-pool eviction.

// Host memory that a peer (export), a client (lease mark with its pin) or a writer (direct-write
// pin) still uses is never freed; the free replica is, with its removal event.
TEST_F(ReplicaRuntimeTest, PinnedPoolEvictionSkipsHeldHostMemory) {
  auto exported = add("exported");
  ASSERT_TRUE(runtime_->enable_remote_replica_access(cpu_key("exported"), MemoryLocation::kCpu).ok());
  auto leased = add("leased");
  const uint32_t chunk0[] = {0};
  auto lease = runtime_->set_replica_exported(cpu_key("leased"), MemoryLocation::kCpu, chunk0, true);
  ASSERT_TRUE(lease.ok());
  auto written = add("written");
  const loader::ByteRange range{0, 100};
  auto grant = written->load_controller()->memory_authority()->prepare_direct_write(
      written->key(), &range, 1);
  ASSERT_TRUE(grant.ok()) << grant.status();
  clear_events();

  EXPECT_EQ(runtime_->free_pinned_pool_by_eviction(0).code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(events().empty());
  for (const auto& r : {exported, leased, written}) {
    EXPECT_EQ(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  }

  auto free_one = add("free");
  EXPECT_TRUE(runtime_->free_pinned_pool_by_eviction(0).ok());
  EXPECT_EQ(free_one->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  std::vector<RuntimeEvent> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(replica_event(seen[0])->key.artifact_id, "free");
  ASSERT_TRUE(runtime_->set_replica_exported(cpu_key("leased"), MemoryLocation::kCpu, chunk0, false).ok());
}

// The stable cache decides for the host replicas it holds: a pinned entry stays, a best-effort one
// is released and its entry goes with the reason of this path.
TEST_F(ReplicaRuntimeTest, PinnedPoolEvictionFollowsTheStableCache) {
  auto cache = context_->stable_cache();
  ASSERT_NE(cache, nullptr);
  auto pinned = add("pinned");
  StableRequirement keep;
  keep.retention = StableRetention::kPinned;
  ASSERT_TRUE(cache->admit({cpu_key("pinned"), pinned, 1, keep}).ok());
  auto best_effort = add("best-effort");
  ASSERT_TRUE(cache->admit({cpu_key("best-effort"), best_effort, 1, {}}).ok());
  ASSERT_TRUE(cache->entry(cpu_key("best-effort")).has_value());
  EXPECT_TRUE(runtime_->free_pinned_pool_by_eviction(0).ok());
  EXPECT_EQ(pinned->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_EQ(best_effort->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_FALSE(cache->entry(cpu_key("best-effort")).has_value());
  EXPECT_TRUE(cache->entry(cpu_key("pinned")).has_value());
  EXPECT_EQ(runtime_->free_pinned_pool_by_eviction(0).code(), absl::StatusCode::kResourceExhausted);
}

// ---------------------------------------------------------------------------------------------
// Export marks and stable leases.

TEST_F(ReplicaRuntimeTest, MarksAndLeasesResolveThroughTheAuthorityKey) {
  // The view replica's memory is held under its own key while it is registered under another.
  auto r = disk_.loaded("a", -1, std::string("v"));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(registry().register_instance(cpu_key("a"), r).ok());
  const uint32_t chunks[] = {1};
  auto via_registry = runtime_->acquire_stable_lease(cpu_key("a"), chunks);
  ASSERT_TRUE(via_registry.ok()) << via_registry.status();
  EXPECT_EQ(via_registry->key, cpu_key("a", "v"));
  // Not registered, but held by the authority of a replica on the same device.
  auto via_device = runtime_->acquire_stable_lease(cpu_key("a", "v"), chunks);
  ASSERT_TRUE(via_device.ok()) << via_device.status();
  replica::StableLease named_by_registry = *via_device;
  named_by_registry.key = cpu_key("a");
  EXPECT_TRUE(runtime_->release_stable_lease(named_by_registry).ok());
  EXPECT_TRUE(runtime_->release_stable_lease(*via_registry).ok());
  EXPECT_EQ(runtime_->acquire_stable_lease(cpu_key("b"), chunks).status().message(),
            "Replica not found");
}

class StableTierRuntimeTest : public ReplicaRuntimeTest {
 protected:
  void SetUp() override {
    // Room for one replica's worth of stable leases.
    start(MemoryTiersConfig{.stable_bytes = DiskReplicas::kArtifactBytes,
                            .preemptible_low_watermark_ratio = 0.5});
  }
};

// A full tier: the stable cache gives up a best-effort entry and the second attempt succeeds.
TEST_F(StableTierRuntimeTest, ExhaustedTierPreemptsTheStableCacheOnce) {
  auto cached = add("cached");
  auto cache = context_->stable_cache();
  ASSERT_NE(cache, nullptr);
  auto admitted = cache->admit({cpu_key("cached"), cached, DiskReplicas::kArtifactBytes, {}});
  ASSERT_TRUE(admitted.ok() && admitted->admitted);
  auto wanted = add("wanted");
  const uint32_t chunks[] = {0};
  auto lease = runtime_->acquire_stable_lease(cpu_key("wanted"), chunks);
  ASSERT_TRUE(lease.ok()) << lease.status();
  EXPECT_FALSE(cache->entry(cpu_key("cached")).has_value());
  ASSERT_TRUE(runtime_->release_stable_lease(*lease).ok());

  // Nothing left to preempt (the holder is a plain lease): the first failure comes back.
  const uint32_t all[] = {0, 1, 2};
  auto held = runtime_->acquire_stable_lease(cpu_key("cached"), all);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(runtime_->acquire_stable_lease(cpu_key("wanted"), chunks).status().code(),
            absl::StatusCode::kResourceExhausted);
  ASSERT_TRUE(runtime_->release_stable_lease(*held).ok());
}

// ---------------------------------------------------------------------------------------------
// Host replicas within the stable tier.

class HostTierRuntimeTest : public ReplicaRuntimeTest {
 protected:
  static constexpr uint64_t kA = DiskReplicas::kArtifactBytes;
  void SetUp() override {
    start(MemoryTiersConfig{.stable_bytes = 2 * kA + kA / 2,
                            .preemptible_low_watermark_ratio = 0.5});
  }
};

// A host load that would take the host replicas past the tier releases the least recently used
// replica that nothing holds, instead of the load being refused; the released one stays
// registered and announces its removal. A load that fits releases nothing.
TEST_F(HostTierRuntimeTest, AHostLoadThatDoesNotFitReleasesTheOldestIdleReplica) {
  auto oldest = add("oldest");
  auto newer = add("newer");
  auto incoming = add("incoming", -1, /*load=*/false);
  EXPECT_TRUE(runtime_->keep_host_memory_within_stable_tier(kA / 2, incoming.get()).ok());
  EXPECT_TRUE(events().empty());

  EXPECT_TRUE(runtime_->keep_host_memory_within_stable_tier(kA, incoming.get()).ok());
  EXPECT_EQ(oldest->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_EQ(newer->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_TRUE(registry().find(cpu_key("oldest")).ok());
  std::vector<RuntimeEvent> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, RuntimeEventKind::kReplicaRemoved);
  EXPECT_EQ(replica_event(seen[0])->key.artifact_id, "oldest");
  EXPECT_EQ(replica_event(seen[0])->size_bytes, oldest->artifact_size().value_or(0));

  // Loaded again and looked up, it is the most recent: the next load that needs room takes
  // `newer`.
  ASSERT_TRUE(std::move(oldest->ensure_loaded_async(MemoryLocation::kCpu, 1))
                  .get(absl::Seconds(30))
                  .ok());
  ASSERT_TRUE(registry().find(cpu_key("oldest")).ok());
  EXPECT_TRUE(runtime_->keep_host_memory_within_stable_tier(kA, incoming.get()).ok());
  EXPECT_EQ(newer->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_EQ(oldest->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);

  // A load larger than the tier gains nothing from releasing: nothing is released.
  clear_events();
  EXPECT_EQ(runtime_->keep_host_memory_within_stable_tier(3 * kA, incoming.get()).code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(oldest->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_TRUE(events().empty());
}

// A replica that a client (its stable lease or its memfd lease), a peer's export, a writer, the
// stable cache's pin, a running load or a verification holds is never released, however old: the
// next idle replica goes, and with none left the answer is ResourceExhausted.
TEST_F(HostTierRuntimeTest, HeldHostReplicasAreNeverReleased) {
  const uint32_t all[] = {0, 1, 2};
  struct Case {
    const char* name;
    // Holds `r` (registered as cpu_key("held")); the returned undo lets go.
    std::function<std::function<void()>(ReplicaRuntime&, const std::shared_ptr<Replica>&)> hold;
  };
  const Case cases[] = {
      {"client stable lease",
       [&](ReplicaRuntime& rt, const std::shared_ptr<Replica>&) -> std::function<void()> {
         auto lease = rt.acquire_stable_lease(cpu_key("held"), all);
         EXPECT_TRUE(lease.ok()) << lease.status();
         return [&rt, lease = *lease] { EXPECT_TRUE(rt.release_stable_lease(lease).ok()); };
       }},
      {"client memfd lease",
       [&](ReplicaRuntime& rt, const std::shared_ptr<Replica>&) -> std::function<void()> {
         auto mark = rt.set_replica_exported(cpu_key("held"), MemoryLocation::kCpu, all, true);
         EXPECT_TRUE(mark.ok()) << mark.status();
         auto pin = std::make_shared<decltype(mark->pin)>(std::move(mark->pin));
         return [&rt, &all, pin] {
           pin->reset();
           EXPECT_TRUE(
               rt.set_replica_exported(cpu_key("held"), MemoryLocation::kCpu, all, false).ok());
         };
       }},
      {"peer export",
       [](ReplicaRuntime& rt, const std::shared_ptr<Replica>&) -> std::function<void()> {
         EXPECT_TRUE(rt.enable_remote_replica_access(cpu_key("held"), MemoryLocation::kCpu).ok());
         return [&rt] {
           EXPECT_TRUE(rt.disable_remote_replica_access(cpu_key("held"), MemoryLocation::kCpu).ok());
         };
       }},
      {"direct write",
       [](ReplicaRuntime&, const std::shared_ptr<Replica>& r) -> std::function<void()> {
         const loader::ByteRange range{0, 100};
         auto grant =
             r->load_controller()->memory_authority()->prepare_direct_write(r->key(), &range, 1);
         EXPECT_TRUE(grant.ok()) << grant.status();
         auto keep = std::make_shared<loader::DirectWriteGrant>(*std::move(grant));
         return [keep]() mutable { keep.reset(); };
       }},
      {"stable cache pin",
       [this](ReplicaRuntime&, const std::shared_ptr<Replica>& r) -> std::function<void()> {
         StableRequirement pinned;
         pinned.retention = StableRetention::kPinned;
         auto admitted = context_->stable_cache()->admit({cpu_key("held"), r, kA, pinned});
         EXPECT_TRUE(admitted.ok() && admitted->admitted);
         return [this, r] { context_->stable_cache()->evict_entry(cpu_key("held"), r, "test"); };
       }},
      {"verification",
       [](ReplicaRuntime&, const std::shared_ptr<Replica>& r) -> std::function<void()> {
         r->set_verification_pending(true);
         return [r] { r->set_verification_pending(false); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = add("held");
    auto idle = add("idle");
    auto incoming = add("incoming", -1, /*load=*/false);
    std::function<void()> undo = c.hold(*runtime_, held);
    clear_events();

    // With the held one the idle one leaves no room for 2A either: nothing is released.
    absl::Status refused = runtime_->keep_host_memory_within_stable_tier(2 * kA, incoming.get());
    EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted) << refused;
    EXPECT_EQ(idle->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(runtime_->keep_host_memory_within_stable_tier(kA, incoming.get()).ok());
    EXPECT_EQ(held->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    EXPECT_EQ(idle->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
    std::vector<RuntimeEvent> seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(replica_event(seen[0])->key.artifact_id, "idle");

    undo();
    // Let go, it is an idle replica like any other.
    EXPECT_TRUE(runtime_->keep_host_memory_within_stable_tier(2 * kA, incoming.get()).ok());
    EXPECT_EQ(held->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
    EXPECT_EQ(runtime_->clear_mem(), 0);
    clear_events();
  }
}

// A replica still loading holds the memory it is filling: it counts against the tier and is not
// released.
TEST_F(HostTierRuntimeTest, AReplicaStillLoadingCountsAndStays) {
  auto loading = add("loading", -1, /*load=*/false);
  ReplicaLoadController* controller = loading->load_controller();
  ASSERT_TRUE(controller->allocate_memory(MemoryLocation::kCpu).ok());
  ASSERT_TRUE(controller->set_state(MemoryLocation::kCpu, MemoryState::kLoading).ok());
  auto incoming = add("incoming", -1, /*load=*/false);
  EXPECT_EQ(runtime_->keep_host_memory_within_stable_tier(2 * kA, incoming.get()).code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(loading->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoading);
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(controller->set_state(MemoryLocation::kCpu, MemoryState::kFailed).ok());
}

// ---------------------------------------------------------------------------------------------
// Host replicas within the descriptors held for clients.

class HostDescriptorRuntimeTest : public ReplicaRuntimeTest {
 protected:
  void TearDown() override {
    ReplicaRuntimeTest::TearDown();
    budget_.set_limit(limit_, reserve_);
  }
  // A host replica as the ingestion makes it (a memory file of its own), loaded.
  std::shared_ptr<Replica> add_loaded(const std::string& id) {
    replica::ReplicaConfig config = disk_.config(id);
    std::shared_ptr<Replica> r = runtime_->create_replica(id, config);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return nullptr;
    EXPECT_TRUE(
        std::move(r->ensure_loaded_async(MemoryLocation::kCpu, 1)).get(absl::Seconds(30)).ok());
    return r;
  }
  // Leaves `free` descriptors to charge beyond what is held now.
  void leave_free(uint64_t free) { budget_.set_limit(budget_.held() + free, 0); }

  common::DescriptorBudget& budget_ = common::DescriptorBudget::process();
  const uint64_t limit_ = budget_.limit();
  const uint64_t reserve_ = budget_.reserve();
};

// A replica made or loaded again when too few descriptors are left first releases the host
// memory, and with it the memory file, of the least recently used replicas nothing holds; a held
// one never goes, and with nothing idle left the budget's refusal comes back with the reason.
TEST_F(HostDescriptorRuntimeTest, IdleReplicasGiveTheirMemoryFilesToTheNextLoad) {
  auto held = add_loaded("held");
  auto oldest = add_loaded("oldest");
  auto newer = add_loaded("newer");
  ASSERT_NE(newer, nullptr);
  const uint32_t all[] = {0, 1, 2};
  auto mark = runtime_->set_replica_exported(cpu_key("held"), MemoryLocation::kCpu, all, true);
  ASSERT_TRUE(mark.ok()) << mark.status();
  (void)registry().find(cpu_key("held"));  // the most recently used, and still never released
  leave_free(1);
  clear_events();

  // A new replica needs its memory file and its export's copy: one idle replica makes room.
  auto incoming = add_loaded("incoming");
  ASSERT_NE(incoming, nullptr);
  EXPECT_EQ(oldest->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_EQ(newer->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_EQ(held->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_TRUE(registry().find(cpu_key("oldest")).ok());  // released, still registered
  std::vector<RuntimeEvent> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(replica_event(seen[0])->key.artifact_id, "oldest");

  // Loaded again, the released one takes the next idle replica's file.
  EXPECT_TRUE(runtime_->keep_host_descriptors_within_budget(*oldest).ok());
  EXPECT_EQ(newer->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  ASSERT_TRUE(
      std::move(oldest->ensure_loaded_async(MemoryLocation::kCpu, 1)).get(absl::Seconds(30)).ok());

  // Every other replica held: nothing is released, and the budget's refusal comes back.
  auto incoming_mark =
      runtime_->set_replica_exported(cpu_key("incoming"), MemoryLocation::kCpu, all, true);
  ASSERT_TRUE(incoming_mark.ok()) << incoming_mark.status();
  auto oldest_mark =
      runtime_->set_replica_exported(cpu_key("oldest"), MemoryLocation::kCpu, all, true);
  ASSERT_TRUE(oldest_mark.ok()) << oldest_mark.status();
  clear_events();
  absl::Status refused = runtime_->keep_host_descriptors_within_budget(*newer);
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted) << refused;
  EXPECT_TRUE(absl::StrContains(refused.message(), "host replica: descriptor reserve reached"))
      << refused;
  leave_free(0);
  replica::ReplicaConfig config = disk_.config("refused");
  absl::Status failure;
  EXPECT_EQ(runtime_->create_replica("refused", config, &failure), nullptr);
  EXPECT_EQ(failure.code(), absl::StatusCode::kResourceExhausted) << failure;
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(registry().find(cpu_key("refused")).ok());

  oldest_mark->pin.reset();
  ASSERT_TRUE(
      runtime_->set_replica_exported(cpu_key("oldest"), MemoryLocation::kCpu, all, false).ok());
  mark->pin.reset();
  incoming_mark->pin.reset();
  ASSERT_TRUE(
      runtime_->set_replica_exported(cpu_key("held"), MemoryLocation::kCpu, all, false).ok());
  ASSERT_TRUE(
      runtime_->set_replica_exported(cpu_key("incoming"), MemoryLocation::kCpu, all, false).ok());
}

// A charge made elsewhere in the process (a region's slab) that meets the bound has the runtime
// release idle replicas' memory files as a load does, the least recently used first, a held one
// never; with nothing idle left it is refused at the bound.
TEST_F(HostDescriptorRuntimeTest, AChargeElsewhereAtTheBoundHasIdleReplicasMakeRoom) {
  auto idle = add_loaded("idle");
  auto held = add_loaded("held");
  ASSERT_NE(held, nullptr);
  const uint32_t all[] = {0, 1, 2};
  auto mark = runtime_->set_replica_exported(cpu_key("held"), MemoryLocation::kCpu, all, true);
  ASSERT_TRUE(mark.ok()) << mark.status();
  leave_free(0);
  clear_events();

  absl::StatusOr<common::DescriptorBudget::Charge> slab =
      budget_.charge_making_room(/*owner=*/0, "HOST_SHARED region");
  ASSERT_TRUE(slab.ok()) << slab.status();
  EXPECT_EQ(idle->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_EQ(held->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  std::vector<RuntimeEvent> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(replica_event(seen[0])->key.artifact_id, "idle");

  const absl::Status refused = budget_.charge_making_room(0, "HOST_SHARED region").status();
  EXPECT_TRUE(absl::StrContains(refused.message(), "HOST_SHARED region: descriptor reserve reached"))
      << refused;
  EXPECT_EQ(held->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);

  mark->pin.reset();
  ASSERT_TRUE(
      runtime_->set_replica_exported(cpu_key("held"), MemoryLocation::kCpu, all, false).ok());
}

// ---------------------------------------------------------------------------------------------
// Replicas whose bytes an ingestion is still verifying.

// Neither eviction path frees memory that is being hashed; once verified it may go.
TEST_F(ReplicaRuntimeTest, EvictionSkipsReplicasBeingVerified) {
  auto host = add("verifying-host");
  auto gpu = add("verifying-gpu", 0);
  host->set_verification_pending(true);
  gpu->set_verification_pending(true);
  // GPU replicas also hold no host memory here, so only the host replica is a candidate.
  EXPECT_EQ(runtime_->free_pinned_pool_by_eviction(0).code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(free_gpu_memory_by_eviction(registry(), runtime_->device_manager(), runtime_->metrics(),
                                        0, 0)
                .code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(host->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_EQ(gpu->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);

  host->set_verification_pending(false);
  gpu->set_verification_pending(false);
  EXPECT_TRUE(runtime_->free_pinned_pool_by_eviction(0).ok());
  EXPECT_TRUE(free_gpu_memory_by_eviction(registry(), runtime_->device_manager(),
                                          runtime_->metrics(), 0, 0)
                  .ok());
  EXPECT_EQ(host->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  EXPECT_EQ(gpu->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
}

TEST_F(ReplicaRuntimeTest, UnloadWaitsUntilTheVerificationEnded) {
  for (const bool passed : {true, false}) {
    SCOPED_TRACE(passed ? "passed" : "given up");
    const std::string id = passed ? "verified" : "given-up";
    auto r = add(id);
    r->set_verification_pending(true);
    r->begin_verification_attempt();  // as the ingestion that made it
    absl::Status unloaded = absl::UnknownError("not run");
    std::thread unload([&] { unloaded = runtime_->unload_replica(cpu_key(id)); });
    ASSERT_TRUE(r->await_verification_waiter_for_testing(absl::Seconds(30)));
    EXPECT_EQ(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    if (passed) {
      r->set_verification_pending(false);
    } else {
      r->end_verification_attempt();  // the ingestion gave up: nothing hashes the bytes any more
    }
    unload.join();
    EXPECT_TRUE(unloaded.ok()) << unloaded;
    EXPECT_EQ(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  }
}

// A request that would reuse a replica another ingestion is verifying gets it once verified, and
// a new replica when the verified one was retired after failing.
TEST_F(ReplicaRuntimeTest, ReuseWaitsForTheVerificationOrLoadsAnew) {
  for (const bool passed : {true, false}) {
    SCOPED_TRACE(passed ? "passed" : "failed");
    const std::string id = passed ? "reused" : "replaced";
    auto r = add(id);
    r->set_verification_pending(true);
    r->begin_verification_attempt();  // as the ingestion that made it
    std::shared_ptr<Replica> got;
    bool pending_when_returned = true;
    std::thread request([&] {
      replica::ReplicaConfig config = disk_.config(id);
      got = runtime_->create_replica(id, config);
      pending_when_returned = r->verification_pending() && got == r;
    });
    ASSERT_TRUE(r->await_verification_waiter_for_testing(absl::Seconds(30)));
    if (passed) {
      r->set_verification_pending(false);
    } else {
      ASSERT_TRUE(runtime_->retire_replica(cpu_key(id)).ok());
    }
    request.join();
    ASSERT_NE(got, nullptr);
    EXPECT_FALSE(pending_when_returned);
    EXPECT_EQ(got == r, passed);
    auto registered = registry().find(cpu_key(id));
    ASSERT_TRUE(registered.ok());
    EXPECT_EQ(*registered, got);
  }
}

// A replica taken out of service while its bytes are being verified can no longer pass, whether
// it was retired or cleared; one that passed first is unaffected.
TEST_F(ReplicaRuntimeTest, RetireAndClearCancelAVerificationUnderWay) {
  auto retired = add("retired-while-verifying");
  auto cleared = add("cleared-while-verifying");
  auto verified = add("verified-first");
  for (const auto& r : {retired, cleared, verified}) r->set_verification_pending(true);
  ASSERT_TRUE(verified->pass_verification().ok());
  ASSERT_TRUE(runtime_->retire_replica(cpu_key("retired-while-verifying")).ok());
  EXPECT_EQ(runtime_->clear_mem(), 0);
  for (const auto& r : {retired, cleared}) {
    SCOPED_TRACE(r->key().artifact_id);
    EXPECT_TRUE(r->verification_cancelled());
    absl::Status passed = r->pass_verification();
    EXPECT_EQ(passed.code(), absl::StatusCode::kAborted);
    EXPECT_TRUE(absl::StrContains(passed.message(), "retired while its bytes were being verified"));
    EXPECT_TRUE(r->verification_pending());
    r->begin_verification_attempt();  // a late taker cannot start another attempt
    EXPECT_EQ(r->wait_verification(absl::ZeroDuration()).code(),
              absl::StatusCode::kFailedPrecondition);
  }
  EXPECT_FALSE(verified->verification_cancelled());
  EXPECT_FALSE(verified->verification_pending());
}

}  // namespace
}  // namespace marrowgate::store::runtime

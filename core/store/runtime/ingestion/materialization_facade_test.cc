/*
 * Drives the materialization facade through a live store engine with simulated GPUs and checks
 * which source serves a request, which bytes land on the target and which events and registrations
 * follow. The fixture writes one small model to disk and starts an engine per scenario. Tests then
 * load the canonical artifact, derive views from it and compare replica contents with slices of
 * the bytes that were written. Event and log captures prove the path taken, since two paths can
 * yield equal bytes; event counts are read after waiting for the engine's event bus. Some tests
 * build a second facade over the same engine with hooks that record or replace ingestions. Two
 * table-driven tests at the end cover the helpers that size a view's source and judge whether a
 * registered replica can be reused.
 */
#include "core/store/runtime/ingestion/materialization_facade.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/disk_artifact_source.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/materialization/dataplane/view/view_plan_source.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/facade/testing/replica_fixture.h"
#include "core/store/runtime/ingestion/ingestion_runtime.h"
#include "core/store/runtime/ingestion/testing/live_engine.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

namespace fs = std::filesystem;
using common::memory::MemoryLocation;
using common::memory::testing::LogCapture;
using loader::testing::make_test_dir;
using loader::testing::write_safetensors;
using loading::DiskSource;
using loading::MaterializeHints;
using loading::MaterializeMode;
using loading::ReplicaHandle;
using loading::ReplicaKey;
using materialization::view::make_transpose_op;
using testing::gpu;
using testing::kCpu;
using testing::kLiveEngineChunk;

// 904 is 113 * 8. Tensor a fills the first two chunks, so b covers [2 * chunk, 2 * chunk + 904)
// and w the 96 bytes after it, for 2 * chunk + 1000 bytes in total. The slices the tests cut from
// data_ rely on this layout; changing a size or the tensor order moves them.
constexpr int64_t kB = 904;  // tensor b; keeps w at an 8-byte aligned offset

// What the engine's event bus delivered: kinds in order, with the ingestion events' payloads.
class EventLog {
 public:
  // The subscription is taken in the constructor, so a log sees only what is delivered from then
  // on. Tests that load a canonical replica first wait for its events before they create a log;
  // otherwise that load's result could be counted with the one under test.
  explicit EventLog(const StoreEngine& engine)
      : subscription_(engine.subscribe_runtime_events([this](const RuntimeEvent& event) {
          absl::MutexLock lock(&mu_);
          // Events with other payloads are dropped, so an empty kinds() means that no ingestion
          // event arrived, not that the bus was silent.
          if (const auto* started = std::get_if<IngestionStartedEvent>(&event.payload)) {
            started_.push_back(*started);
            kinds_.push_back(event.kind);
          } else if (const auto* result = std::get_if<IngestionResultEvent>(&event.payload)) {
            results_.push_back(*result);
            kinds_.push_back(event.kind);
          }
        })) {}

  // The accessors copy under the lock, so a test can keep and index the result while deliveries go
  // on. Two accessor calls are two separate snapshots; wait for the runtime events first when
  // their sizes have to agree.
  std::vector<RuntimeEventKind> kinds() const {
    absl::MutexLock lock(&mu_);
    return kinds_;
  }
  std::vector<IngestionStartedEvent> started() const {
    absl::MutexLock lock(&mu_);
    return started_;
  }
  std::vector<IngestionResultEvent> results() const {
    absl::MutexLock lock(&mu_);
    return results_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<RuntimeEventKind> kinds_ ABSL_GUARDED_BY(mu_);
  std::vector<IngestionStartedEvent> started_ ABSL_GUARDED_BY(mu_);
  std::vector<IngestionResultEvent> results_ ABSL_GUARDED_BY(mu_);
  // Declared last on purpose to be kept: it is constructed after the mutex and the vectors that
  // the callback writes to, and destroyed before them. Moving it up would let a callback touch
  // members that do not exist yet or are already gone.
  std::unique_ptr<RuntimeContextEvents::Subscription> subscription_;
};

// A live store engine over the simulated GPUs and a safetensors directory of three tensors:
// "a" (two chunks), "b" (904 bytes) and "w" (float32 4 x 6).
class MaterializationFacadeTest : public ::testing::Test {
 protected:
  // Prepares the runtime and the model directory but no engine. Each test calls start_engine
  // itself, after it has set the client, credentials or promotion policy it needs.
  void SetUp() override {
    runtime_ =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{4, 4, "facade-test"});
    dir_ = root_ / "model";
    fs::create_directories(dir_);
    // data_ keeps the tensor bytes in the order a, b, w. It is the reference for the whole file: a
    // canonical replica must equal it, and an untransformed view must equal a slice of it.
    data_ = write_safetensors(dir_ / "model.safetensors",
                              {{"a", "U8", {2 * kLiveEngineChunk}, 2 * kLiveEngineChunk},
                               {"b", "U8", {kB}, kB},
                               {"w", "F32", {4, 6}, 96}});
  }
  void TearDown() override {
    // The fixture drops its engine before it drains the runtime, so that engine adds no new work
    // while the drain waits. Tests that already reset engine_ leave a null pointer here, and
    // resetting that again does nothing. A drain that takes more than 30 seconds fails the test.
    engine_.reset();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // Reads peer_credentials_ and promotion_policy_ at the time of the call, so setting them later
  // has no effect on the running engine. A second call replaces engine_, and with it the registry
  // the helpers look at; references from an earlier call must not be used after that. With no
  // client the engine runs without a global store.
  StoreEngine& start_engine(std::shared_ptr<components::IGlobalStoreClient> client = nullptr) {
    StoreEngineOptions options = testing::live_engine_options(runtime_);
    options.storage_path = root_.string();
    options.global_store_client = std::move(client);
    options.peer_channel_credentials = peer_credentials_;
    options.promotion.policy = promotion_policy_;
    engine_ = std::make_shared<StoreEngine>(options);
    return *engine_;
  }

  // A second facade over the engine's components, with hooks.
  std::unique_ptr<MaterializationFacade> facade_with(
      std::shared_ptr<MaterializationFacade::Hooks> hooks) {
    // Needs a started engine, since the configuration is taken from *engine_. The second facade
    // shares the engine's components, which is why an EventLog on the engine sees its ingestions
    // and registry() shows its replicas.
    return std::make_unique<MaterializationFacade>(
        testing::facade_config(*engine_, std::move(hooks), root_));
  }

  absl::StatusOr<ReplicaHandle> materialize(const DeviceKey& target, MaterializeMode mode,
                                            const std::string& id,
                                            std::optional<DiskSource> source = std::nullopt,
                                            MaterializeHints hints = {}) {
    // A request names its artifact in one of two ways. Without a variant, id goes into the hints;
    // with one, the variant's canonical_artifact_id carries it and id is left unused, so callers
    // that build their own variant must fill that field.
    if (!hints.variant.has_value()) hints.artifact_id = id;
    return engine_->materialize_replica(target, mode, hints, std::move(source));
  }
  // A view request: the variant carries the view's compiled plan.
  absl::StatusOr<ReplicaHandle> materialize_view(const DeviceKey& target, const std::string& id,
                                                 const std::string& view_id,
                                                 const materialization::view::CompactViewPlan& plan,
                                                 std::optional<DiskSource> source = std::nullopt,
                                                 bool need_view_data_hash = false,
                                                 bool skip_view_transform = false) {
    // Goes through kAuto, so where the view comes from depends on what is resident, on the disk
    // source and on the global store client. The defaults leave out the disk source and the data
    // hash and let the store do the transform, so that a test spells out just what it varies.
    MaterializeHints hints;
    hints.need_view_data_hash = need_view_data_hash;
    loading::VariantIdentity variant;
    variant.canonical_artifact_id = id;
    variant.view_id = view_id;
    variant.cached_plan = plan;
    variant.skip_view_transform = skip_view_transform;
    hints.variant = std::move(variant);
    return materialize(target, MaterializeMode::kAuto, id, std::move(source), std::move(hints));
  }
  DiskSource disk() const { return DiskSource{dir_}; }
  // Reads the index from dir_ anew on each call. A failure is recorded as a non-fatal expectation
  // and gives an empty string, because a helper that returns a value cannot use the ASSERT macros.
  std::string canonical_index() const {
    absl::StatusOr<loader::ArtifactTensorIndex> index = loader::read_tensor_index(dir_);
    EXPECT_TRUE(index.ok()) << index.status();
    return index.ok() ? index->canonical_index_json : "";
  }
  // Compiles a view of the named tensors, with optional per-tensor operations, against the
  // canonical index. The plan's byte ranges therefore refer to offsets in data_. A compile error
  // fails the test and yields a default plan, so the caller carries on with an empty view.
  materialization::view::CompactViewPlan subset_plan(
      const std::vector<std::string>& tensors, materialization::view::ViewOpsByTensor ops = {}) {
    absl::StatusOr<materialization::view::CompactViewPlan> plan =
        materialization::view::compile_view_plan_compact_for_subset(canonical_index(), ops,
                                                                    tensors);
    EXPECT_TRUE(plan.ok()) << plan.status();
    return plan.ok() ? *plan : materialization::view::CompactViewPlan{};
  }

  ReplicaInstanceRegistry& registry() { return engine_->replica_runtime().replica_registry(); }
  // Looks the replica up in the registry rather than in the handle, so comparing two results tells
  // whether two requests ended at the same registered object. A missing key fails the test and
  // gives null, which callers check before they dereference it where they hold on to the replica.
  std::shared_ptr<replica::Replica> replica_of(const ReplicaKey& key) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry().find(key);
    EXPECT_TRUE(found.ok()) << found.status();
    return found.ok() ? *found : nullptr;
  }
  // The bytes a handle's replica holds at its target, once its load finished.
  std::string bytes_of(const ReplicaHandle& handle) {
    return testing::loaded_replica_bytes(registry(), handle);
  }
  // The view's bytes as the view source reads them from the canonical bytes.
  std::string view_source_bytes(const materialization::view::CompactViewPlan& plan) {
    // Computes the expected view independently of any replica: the plan's selection is read over
    // data_ in memory. It uses the engine's byte mapping options, so an engine must be running.
    // The selection gathers bytes but applies no transform, so the result is the gathered layout.
    auto base = std::make_unique<loader::CpuMemorySource>(data_.data(), data_.size());
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> view = loader::make_view_plan_source(
        std::move(base), plan.selection, engine_->options().byte_mapping);
    EXPECT_TRUE(view.ok()) << view.status();
    if (!view.ok()) return "";
    std::string out(plan.total_bytes, '\0');
    absl::StatusOr<uint64_t> read = (*view)->read_at(0, out.data(), out.size());
    // A short read counts as a failure too: the view source has to deliver exactly
    // plan.total_bytes from offset 0.
    EXPECT_TRUE(read.ok() && *read == out.size());
    return out;
  }

  fs::path root_ = make_test_dir("facade-storage");
  fs::path dir_;
  std::string data_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<grpc::ChannelCredentials> peer_credentials_;  // of the next start_engine
  uint8_t promotion_policy_ = 1;                                // of the next start_engine: never
  std::shared_ptr<StoreEngine> engine_;
};

TEST_F(MaterializationFacadeTest, LoadOnlyFillsHostAndGpuReplicasThroughTheEngine) {
  StoreEngine& engine = start_engine();
  absl::StatusOr<loader::ArtifactTensorIndex> index = loader::read_tensor_index(dir_);
  ASSERT_TRUE(index.ok()) << index.status();
  absl::StatusOr<std::string> data = loader::open_disk_artifact_source(dir_.string());
  ASSERT_TRUE(data.ok()) << data.status();
  // A content-addressed id is "mi2:", the index multihash, ":" and the data multihash. Both parts
  // are computed from the directory itself, and the descriptor written below holds the same two
  // hashes, so id, descriptor and bytes agree.
  const std::string id = absl::StrCat("mi2:", index->index_multihash, ":", *data);
  ASSERT_TRUE(
      verification::write_artifact_descriptor(dir_, index->index_multihash, *data, {}).ok());

  // The optional lets the result outlive the block that confines the first log capture. That
  // capture ends before the more verbose one below begins, so the two do not overlap.
  std::optional<absl::StatusOr<ReplicaHandle>> loaded;
  {
    LogCapture info;  // the request line is informational: no verbosity needed
    loaded = materialize(kCpu, MaterializeMode::kLoadOnly, id, disk());
    EXPECT_TRUE(absl::StrContains(
        info.text(), absl::StrCat("materialize_replica.request artifact_id=", id,
                                  " target_device=-1 mode=2 requested_view_id= has_variant=0 "
                                  "has_cached_plan=0 has_disk_source=1")))
        << info.text();
  }
  absl::StatusOr<ReplicaHandle>& host = *loaded;
  ASSERT_TRUE(host.ok()) << host.status();
  // Raised verbosity is needed for the planner line counted further down. Since this capture
  // starts after the host load, it sees the GPU load alone.
  LogCapture log(1);
  absl::StatusOr<ReplicaHandle> device =
      materialize(gpu(1), MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(device.ok()) << device.status();
  EXPECT_EQ(host->source, 1);
  EXPECT_EQ(device->source, 1);
  EXPECT_TRUE(bytes_of(*host) == data_);
  EXPECT_TRUE(bytes_of(*device) == data_);
  EXPECT_TRUE(host->cpu_memfd_region.has_value());
  // The two targets expose their memory differently: the host handle carries a memfd region, the
  // GPU handle a non-zero device pointer.
  EXPECT_NE(device->gpu_ptr, 0u);
  EXPECT_TRUE(absl::StrContains(
      log.text(), absl::StrCat("materialize_replica.request artifact_id=", id,
                               " target_device=1 mode=2 requested_view_id= has_variant=0 "
                               "has_cached_plan=0 has_disk_source=1")));
  // The GPU load asked the facade's planner for its executor.
  EXPECT_EQ(log.count("materialize_replica strategy_plan"), 1);

  // A request the builder refuses is answered without the request line.
  const int lines = log.count("materialize_replica.request");
  // This request names GPU 99 and also lacks an artifact id. The test pins the status code and the
  // absence of the log line, not which of the two is reported.
  absl::StatusOr<ReplicaHandle> refused =
      engine.materialize_replica(gpu(99), MaterializeMode::kLoadOnly, MaterializeHints{}, disk());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(log.count("materialize_replica.request"), lines);
}

TEST_F(MaterializationFacadeTest, AutoWithoutAConnectedGlobalStoreGoesStraightToDisk) {
  struct Case {
    const char* name;
    bool client;  // a disconnected fake client, else none
    bool allow_disk;
    bool disk_source;
    absl::Status want;
  };
  // One refusal covers three different situations: disk disallowed with no client, disk disallowed
  // with a disconnected client, and no disk source at all. A missing client and a disconnected one
  // are meant to look the same to the caller.
  const absl::Status not_connected =
      absl::FailedPreconditionError("GlobalStoreClient not connected");
  const Case cases[] = {
      {"no_client_disk", false, true, true, absl::OkStatus()},
      {"disconnected_disk", true, true, true, absl::OkStatus()},
      {"no_client_disk_disallowed", false, false, true, not_connected},
      {"disconnected_disk_disallowed", true, false, true, not_connected},
      {"no_client_no_source", false, true, false, not_connected},
  };
  // Each case gets its own engine, and engine_ is reset at the end of the round. All rounds use
  // the id "cgid:model", so a replica left from an earlier case could otherwise answer a later one
  // and hide a wrong refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<components::testing::FakeGlobalStoreClient> client;
    if (c.client) {
      client = std::make_shared<components::testing::FakeGlobalStoreClient>();
      client->set_connected(false);
    }
    start_engine(client);
    EventLog events(*engine_);
    MaterializeHints hints;
    hints.allow_disk = c.allow_disk;
    absl::StatusOr<ReplicaHandle> handle =
        materialize(kCpu, MaterializeMode::kAuto, "cgid:model",
                    c.disk_source ? std::optional<DiskSource>(disk()) : std::nullopt, hints);
    EXPECT_EQ(handle.status(), c.want);
    // Wait before looking at the log. Without it, the successful cases could read zero results too
    // early, and the refused cases could pass merely because an event had not arrived yet.
    engine_->runtime_context()->wait_for_runtime_events();
    if (c.want.ok()) {
      EXPECT_EQ(handle->source, 1);
      EXPECT_TRUE(bytes_of(*handle) == data_);
      // One ingestion, not published: the callback's disk fallback never publishes.
      ASSERT_EQ(events.results().size(), 1u);
      EXPECT_EQ(events.results()[0].publish, 0);
      EXPECT_TRUE(events.results()[0].publish_context_key.empty());
    } else {
      // A refused request must leave no trace: no start or result event and no registry entry
      // under its id.
      EXPECT_TRUE(events.kinds().empty());
      EXPECT_TRUE(registry().find_by_artifact("cgid:model").empty());
    }
    if (client != nullptr) {
      EXPECT_TRUE(client->replicas().empty());
    }
    engine_.reset();
  }

  // The fallback checks an "mi2:" directory's descriptor as a LOAD_ONLY request does: one that
  // names another artifact (whose digest these bytes match) is not served under the asked id.
  absl::StatusOr<loader::ArtifactTensorIndex> index = loader::read_tensor_index(dir_);
  ASSERT_TRUE(index.ok()) << index.status();
  absl::StatusOr<std::string> data = loader::open_disk_artifact_source(dir_.string());
  ASSERT_TRUE(data.ok()) << data.status();
  // Written after the loop, so the cases above loaded their "cgid:" id from a directory without a
  // descriptor.
  ASSERT_TRUE(
      verification::write_artifact_descriptor(dir_, index->index_multihash, *data, {}).ok());
  start_engine();
  // The index part of the asked id is the real one and just the data part differs. The descriptor
  // therefore matches the bytes on disk but not the request, and the refusal has to come from
  // comparing ids.
  const std::string asked = absl::StrCat("mi2:", index->index_multihash, ":bother");
  EXPECT_EQ(materialize(kCpu, MaterializeMode::kAuto, asked, disk()).status(),
            absl::FailedPreconditionError(absl::StrCat(
                "Descriptor artifact_id mismatch: expected ", asked, " got mi2:",
                index->index_multihash, ":", *data)));
  EXPECT_TRUE(registry().find_by_artifact(asked).empty());
}

TEST_F(MaterializationFacadeTest, AutoWithAConnectedGlobalStoreSelectsASourceFirst) {
  auto client = std::make_shared<components::testing::FakeGlobalStoreClient>();
  start_engine(client);
  // No peer holds the artifact: source selection asks, then loads from disk and publishes.
  absl::StatusOr<ReplicaHandle> loaded =
      materialize(kCpu, MaterializeMode::kAuto, "cgid:model", disk());
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_EQ(loaded->source, 1);
  EXPECT_TRUE(bytes_of(*loaded) == data_);
  // The bytes and source of this load are the same as for the direct disk fallback. The recorded
  // transport request is what shows that the global store was asked first.
  const std::vector<std::string> calls = client->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "request_replica_transport"), calls.end());
  // The publication is checked after the events have been handled; the fallback without a
  // connected store, by contrast, reports publish 0.
  engine_->runtime_context()->wait_for_runtime_events();
  ASSERT_EQ(client->replicas().size(), 1u);
  EXPECT_EQ(client->replicas()[0].artifact_id, "cgid:model");

  // Without disk the selection's failure is the answer, and nothing is loaded.
  MaterializeHints no_disk;
  // The disk source is still passed with the request, which shows that allow_disk overrides its
  // presence. The new id keeps the replica loaded above from answering.
  no_disk.allow_disk = false;
  absl::StatusOr<ReplicaHandle> refused =
      materialize(kCpu, MaterializeMode::kAuto, "cgid:other", disk(), no_disk);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(registry().find_by_artifact("cgid:other").empty());
}

// The engine's peer channel credentials are the ones source selection calls peer daemons with:
// a resident view grant from a plaintext source daemon opens its fetch lifecycle over an
// insecure channel, and never over one with TLS credentials.
TEST_F(MaterializationFacadeTest, PeerCallsUseTheEnginesPeerChannelCredentials) {
  // A single scripted daemon serves both cases, so its call list grows over the test. That is why
  // fetch calls are counted as a difference from the start of each case.
  absl::StatusOr<std::unique_ptr<::marrowgate::testing::ScriptedServer>> daemon =
      ::marrowgate::testing::ScriptedServer::start_store_daemon();
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  uint32_t daemon_port = 0;
  // Takes the text after the last colon as the port. Searching from the end also copes with hosts
  // that contain colons: "[::1]:4000" gives 4000.
  ASSERT_TRUE(absl::SimpleAtoi((*daemon)->address().substr((*daemon)->address().rfind(':') + 1),
                               &daemon_port));
  const materialization::view::CompactViewPlan plan = subset_plan({"b"});
  components::ReplicaTransportAssignment grant;
  grant.transport_id = "transport-v";
  grant.source.node_id = "node-a";
  grant.source.node_address = "127.0.0.1";
  grant.source.node_port = 1;  // nobody serves the lanes: the load itself fails
  grant.source.grpc_port = daemon_port;
  // The granted memory, its one buffer and the view info all say 904 bytes, the size of tensor b,
  // which is the whole of the requested view. The grant is thus consistent with the plan, and the
  // difference between the cases is left to the credentials.
  grant.source.memory_size = kB;
  grant.source.memory_location = MemoryLocation::kCpu;
  grant.source.remote_memory_keys = {"k0"};
  grant.source.buffer_sizes = {kB};
  grant.route_kind = global_store::v1::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW;
  grant.view = components::ViewTransportInfo{"b-only", kB, std::nullopt};

  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    size_t fetch_calls;
  };
  // Both loads fail, so the status cannot tell the cases apart. Without credentials the daemon
  // sees one BeginReplicaFetch and the log has no complaint; with TLS credentials the plaintext
  // daemon sees no call and the log has one line about the missing lifecycle.
  const Case cases[] = {
      {"no credentials: insecure", nullptr, 1},
      {"tls credentials", grpc::SslCredentials(grpc::SslCredentialsOptions()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<components::testing::FakeGlobalStoreClient>();
    client->push_transport_answer(grant);
    // Has to be set before start_engine, which copies it into the options.
    peer_credentials_ = c.credentials;
    start_engine(client);
    const size_t before = (*daemon)->calls("BeginReplicaFetch").size();
    LogCapture log(1);
    EXPECT_FALSE(materialize_view(kCpu, "cgid:model", "b-only", plan).ok());
    EXPECT_EQ((*daemon)->calls("BeginReplicaFetch").size() - before, c.fetch_calls);
    EXPECT_EQ(log.count("source-side fetch lifecycle unavailable"), c.fetch_calls == 0 ? 1 : 0)
        << log.text();
    engine_.reset();
  }
}

TEST_F(MaterializationFacadeTest, ViewsAreBuiltFromALoadedCanonicalReplicaReusedAndRebuilt) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  const materialization::view::CompactViewPlan plan = subset_plan({"b"});
  // An identity plan would select the whole artifact and would not exercise the view build, so the
  // setup is checked first.
  ASSERT_FALSE(plan.is_identity);
  const std::string want = view_source_bytes(plan);
  // Ties the two ways to state the expected bytes together: what the plan gathers must be tensor
  // b, the 904 bytes that follow the two chunks of a.
  ASSERT_EQ(want, data_.substr(2 * kLiveEngineChunk, kB));

  engine_->runtime_context()->wait_for_runtime_events();  // the canonical load's events
  LogCapture log(1);
  EventLog events(*engine_);
  // No disk source and no global store: only the local canonical replica can serve.
  absl::StatusOr<ReplicaHandle> built = materialize_view(kCpu, "cgid:model", "b-only", plan);
  ASSERT_TRUE(built.ok()) << built.status();
  // Loads from disk in these tests report source 1. A different value here shows that the view
  // came from the resident canonical replica.
  EXPECT_EQ(built->source, 3);
  EXPECT_EQ(built->key.view_id, "b-only");
  EXPECT_EQ(built->view_index_text, plan.index_json);
  EXPECT_TRUE(built->cpu_memfd_region.has_value());
  EXPECT_TRUE(bytes_of(*built) == want);
  EXPECT_EQ(
      log.count("materialize_view.local_canonical_loaded artifact_id=cgid:model view_id=b-only"),
      1);
  // Holding the shared pointer keeps the replica alive through the steps below. An equal pointer
  // later therefore means the same object, not a new one that happens to sit at a reused address.
  const std::shared_ptr<replica::Replica> view = replica_of(built->key);
  ASSERT_NE(view, nullptr);

  absl::StatusOr<ReplicaHandle> reused = materialize_view(kCpu, "cgid:model", "b-only", plan);
  ASSERT_TRUE(reused.ok()) << reused.status();
  EXPECT_EQ(replica_of(reused->key), view);
  EXPECT_TRUE(bytes_of(*reused) == want);

  // Bytes another ingestion is still checking are neither served nor rebuilt under it by the
  // local view path; with no disk source and no global store nothing else serves the request.
  view->set_verification_pending(true);
  // The refusal names the global store because the local path's own reason is not final: the
  // request moves on, finds no other source and ends there. The local reason appears in the log,
  // which is checked next.
  EXPECT_EQ(materialize_view(kCpu, "cgid:model", "b-only", plan).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  EXPECT_EQ(log.count("reason=NOT_FOUND: view replica awaits verification"), 1) << log.text();
  // Cleared before the next step, as a replica still awaiting verification would be refused again
  // instead of rebuilt.
  view->set_verification_pending(false);

  // A view replica that lost its memory cannot reload itself: it is rebuilt in place.
  ASSERT_TRUE(view->release_memory(MemoryLocation::kCpu).ok());
  absl::StatusOr<ReplicaHandle> rebuilt = materialize_view(kCpu, "cgid:model", "b-only", plan);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.status();
  // The rebuild fills the registered object instead of replacing it, so handles and pointers given
  // out earlier keep referring to the current replica.
  EXPECT_EQ(replica_of(rebuilt->key), view);
  EXPECT_TRUE(bytes_of(*rebuilt) == want);
  EXPECT_EQ(log.count("materialize_view.local_canonical_rebuild"), 1);

  // One result event, for the view made here; the view's publish state then stops repeats.
  engine_->runtime_context()->wait_for_runtime_events();
  const std::vector<IngestionResultEvent> results = events.results();
  // Four requests were made since the log started: a build, a reuse, a refusal and a rebuild. The
  // single event belongs to the build.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(absl::StartsWith(results[0].request_id, "local_view_"));
  EXPECT_EQ(results[0].replica_key, built->key);
  EXPECT_EQ(results[0].view_id, "b-only");
  EXPECT_EQ(results[0].size_bytes, plan.total_bytes);
  EXPECT_EQ(results[0].publish, 1);
  EXPECT_FALSE(results[0].publish_context_key.empty());
  // A view built locally sends a result with no start before it, unlike the facade's disk and peer
  // ingestions, which announce both.
  EXPECT_TRUE(events.started().empty());
}

// The smallest view there is, one byte at an odd offset of "b", is built from the canonical
// replica like any other; only a view of no bytes at all is refused.
TEST_F(MaterializationFacadeTest, AOneByteViewIsBuiltFromTheCanonicalReplica) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  // Narrows dimension 0 of b to one element from index 5. With b starting at 2 * chunk, the view
  // is the single byte at 2 * chunk + 5, the slice compared below.
  const materialization::view::CompactViewPlan plan =
      subset_plan({"b"}, {{"b", {materialization::view::make_narrow_op(0, 5, 1)}}});
  ASSERT_EQ(plan.total_bytes, 1u);
  absl::StatusOr<ReplicaHandle> built = materialize_view(kCpu, "cgid:model", "b-byte-5", plan);
  ASSERT_TRUE(built.ok()) << built.status();
  EXPECT_EQ(bytes_of(*built), data_.substr(2 * kLiveEngineChunk + 5, 1));
}

TEST_F(MaterializationFacadeTest, ConcurrentRequestsForOneViewShareOneReplica) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  const materialization::view::CompactViewPlan plan = subset_plan({"b"});
  LogCapture log(1);
  constexpr int kRequests = 4;
  // Each slot is filled up front because a request that never ran must read as a failure. Every
  // thread writes its own slot and all are joined before the first read, so the vector needs no
  // lock.
  std::vector<absl::StatusOr<ReplicaHandle>> handles(kRequests, absl::UnknownError("not run"));
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      // The canonical replica is on the host and the target is GPU 1, so the requests race to
      // build a view that does not exist yet.
      threads.emplace_back(
          [&, i] { handles[i] = materialize_view(gpu(1), "cgid:model", "b", plan); });
    }
    for (std::thread& t : threads) t.join();
  }
  ASSERT_TRUE(handles[0].ok()) << handles[0].status();
  const std::shared_ptr<replica::Replica> registered = replica_of(handles[0]->key);
  ASSERT_NE(registered, nullptr);
  for (const absl::StatusOr<ReplicaHandle>& handle : handles) {
    ASSERT_TRUE(handle.ok()) << handle.status();
    // Comparing registry objects, and not just bytes, rules out four equal but separate replicas.
    EXPECT_EQ(replica_of(handle->key), registered);
    EXPECT_TRUE(bytes_of(*handle) == data_.substr(2 * kLiveEngineChunk, kB));
  }
  // Whichever requests raced, one replica was registered.
  EXPECT_EQ(log.count("materialize_view.local_canonical_loaded"), 1);
}

TEST_F(MaterializationFacadeTest, ASuppressedViewIsServedWithoutAResultEvent) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  engine_->runtime_context()->wait_for_runtime_events();  // the canonical load's events
  EventLog events(*engine_);
  MaterializeHints hints;
  hints.publication_suppressed = true;
  // The variant is filled in by hand because materialize_view has no parameter for suppression.
  // With the variant set, materialize leaves hints.artifact_id alone.
  hints.variant = loading::VariantIdentity{"cgid:model", "b-only"};
  hints.variant->cached_plan = subset_plan({"b"});
  absl::StatusOr<ReplicaHandle> handle =
      materialize(kCpu, MaterializeMode::kAuto, "cgid:model", std::nullopt, hints);
  ASSERT_TRUE(handle.ok()) << handle.status();
  EXPECT_TRUE(bytes_of(*handle) == data_.substr(2 * kLiveEngineChunk, kB));
  engine_->runtime_context()->wait_for_runtime_events();
  // Suppression removes the event altogether. A disk ingestion differs: when suppressed it still
  // announces its result, with publish 0.
  EXPECT_TRUE(events.kinds().empty());
}

TEST_F(MaterializationFacadeTest, ATransposedViewIsTransformedBeforeItIsServed) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  const materialization::view::CompactViewPlan plan =
      subset_plan({"w"}, {{"w", {make_transpose_op(0, 1)}}});
  // If the plan had no transform, gathered and transposed bytes would be equal in purpose and the
  // checks below would prove nothing.
  ASSERT_TRUE(plan.transform.enabled);
  // w is float32 4 x 6 at the end of the data; its transpose is 6 x 4.
  const std::string w = data_.substr(2 * kLiveEngineChunk + kB, 96);
  std::string want(96, '\0');
  // Element (i, j) of the 4 x 6 source is number i * 6 + j; in the 6 x 4 result it is number j * 4
  // + i. For i = 1, j = 2, element 8 (byte 32) moves to element 9 (byte 36). Elements are copied
  // as 4 raw bytes, so no float conversion can alter them.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 6; ++j) std::memcpy(&want[(j * 4 + i) * 4], &w[(i * 6 + j) * 4], 4);
  }
  absl::StatusOr<std::string> want_hash = common::compute_data_multihash(want.data(), want.size());
  ASSERT_TRUE(want_hash.ok()) << want_hash.status();
  // The host comes first, so the GPU round runs with a host view of the same id already resident.
  // Bytes and hash must come out the same on both devices.
  for (const DeviceKey& target : {kCpu, gpu(1)}) {
    SCOPED_TRACE(target.device_id);
    absl::StatusOr<ReplicaHandle> handle = materialize_view(
        target, "cgid:model", "wt", plan, std::nullopt, /*need_view_data_hash=*/true);
    ASSERT_TRUE(handle.ok()) << handle.status();
    EXPECT_TRUE(bytes_of(*handle) == want);
    // The hash the client is handed is of the bytes it reads: the transposed ones.
    EXPECT_EQ(handle->view_data_hash, *want_hash);
    EXPECT_EQ(handle->view_index_text, plan.index_json);
  }
  // Not asked for, no hash.
  absl::StatusOr<ReplicaHandle> reused = materialize_view(kCpu, "cgid:model", "wt", plan);
  ASSERT_TRUE(reused.ok()) << reused.status();
  // This request meets the view whose hash was asked for above, yet gets none: the hash is
  // returned per request and not because it is known.
  EXPECT_EQ(reused->view_data_hash, std::nullopt);

  // A client that transforms the view itself is handed the gathered bytes, by a replica whose
  // own loads leave the transform out too. The GPU first: a host view already there would be
  // copied onto it instead.
  for (const DeviceKey& target : {gpu(2), kCpu}) {
    SCOPED_TRACE(target.device_id);
    absl::StatusOr<ReplicaHandle> gathered =
        materialize_view(target, "cgid:model", "wt-client", plan, std::nullopt,
                         /*need_view_data_hash=*/false, /*skip_view_transform=*/true);
    ASSERT_TRUE(gathered.ok()) << gathered.status();
    EXPECT_TRUE(bytes_of(*gathered) == w);
    std::shared_ptr<replica::Replica> held = replica_of(gathered->key);
    ASSERT_NE(held, nullptr);
    // The bytes alone would not show how a later reload behaves. The replica has to remember the
    // placement, or loading it again could apply the transpose.
    EXPECT_TRUE(held->skip_view_transform());
  }
}

// A transposing view has one key per device whoever transforms it, but two byte layouts: a
// replica loaded for one placement is never handed to a request for the other, nor copied into
// its GPU replica. What it holds stays as it was, and its own placement is still served.
TEST_F(MaterializationFacadeTest, AViewLoadedForOnePlacementIsNotServedToTheOther) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  // The transpose makes the two placements differ in bytes. With a plan that only selects, both
  // layouts would be equal and serving the wrong one would go unnoticed.
  const materialization::view::CompactViewPlan plan =
      subset_plan({"w"}, {{"w", {make_transpose_op(0, 1)}}});
  const std::string gathered = data_.substr(2 * kLiveEngineChunk + kB, 96);
  std::string transposed(96, '\0');
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 6; ++j) {
      std::memcpy(&transposed[(j * 4 + i) * 4], &gathered[(i * 6 + j) * 4], 4);
    }
  }
  struct Case {
    const char* name;  // also the view id: each case starts from no view replica
    DeviceKey first;
    bool first_skips;     // the first request's client transforms the view itself
    DeviceKey second;     // asked for with the other placement
    const char* refusal;  // empty: the second request is served
  };
  // The four refused cases ask for both placements on the same device, where one key exists for
  // the view. The last two ask on GPU 2 after a host load, which is a different key, so the
  // request can be served, but from the canonical bytes and not from the host view.
  const Case cases[] = {
      {"cpu_server_then_client", kCpu, false, kCpu,
       "view cpu_server_then_client is held here with server transform placement; a request with "
       "client transform placement cannot be served from it until it is unloaded"},
      {"cpu_client_then_server", kCpu, true, kCpu,
       "view cpu_client_then_server is held here with client transform placement; a request with "
       "server transform placement cannot be served from it until it is unloaded"},
      {"gpu_server_then_client", gpu(1), false, gpu(1),
       "view gpu_server_then_client is held here with server transform placement; a request with "
       "client transform placement cannot be served from it until it is unloaded"},
      {"gpu_client_then_server", gpu(1), true, gpu(1),
       "view gpu_client_then_server is held here with client transform placement; a request with "
       "server transform placement cannot be served from it until it is unloaded"},
      // A host view of the other placement is no source for the GPU's own.
      {"cpu_server_then_gpu_client", kCpu, false, gpu(2), ""},
      {"cpu_client_then_gpu_server", kCpu, true, gpu(2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Example: in cpu_server_then_client the first request lets the store transform, so it holds
    // transposed bytes, and the second expects gathered ones. A skipping first request swaps the
    // two.
    const std::string& first_bytes = c.first_skips ? gathered : transposed;
    const std::string& second_bytes = c.first_skips ? transposed : gathered;
    absl::StatusOr<ReplicaHandle> first =
        materialize_view(c.first, "cgid:model", c.name, plan, std::nullopt, false, c.first_skips);
    ASSERT_TRUE(first.ok()) << first.status();
    ASSERT_TRUE(bytes_of(*first) == first_bytes);

    absl::StatusOr<ReplicaHandle> second =
        materialize_view(c.second, "cgid:model", c.name, plan, std::nullopt, false, !c.first_skips);
    if (*c.refusal != '\0') {
      // FailedPrecondition and not NotFound: the view exists and stays in use, so it must not be
      // rebuilt in the other layout under those who hold it. The message says what clears the
      // state, namely unloading it.
      EXPECT_EQ(second.status().code(), absl::StatusCode::kFailedPrecondition) << second.status();
      EXPECT_EQ(std::string(second.status().message()), c.refusal);
    } else {
      ASSERT_TRUE(second.ok()) << second.status();
      EXPECT_TRUE(bytes_of(*second) == second_bytes);
      EXPECT_EQ(replica_of(second->key)->skip_view_transform(), !c.first_skips);
    }
    // The first handle is read again after the second request, which shows that neither the
    // refusal nor the load on the other device changed its bytes.
    EXPECT_TRUE(bytes_of(*first) == first_bytes);
    absl::StatusOr<ReplicaHandle> again =
        materialize_view(c.first, "cgid:model", c.name, plan, std::nullopt, false, c.first_skips);
    ASSERT_TRUE(again.ok()) << again.status();
    // The original placement must be answered by the replica that was there before, not by a fresh
    // one.
    EXPECT_EQ(replica_of(again->key), replica_of(first->key));
    EXPECT_TRUE(bytes_of(*again) == first_bytes);
  }
}

// A view whose transform fails is never registered nor announced: the next request builds it anew.
TEST_F(MaterializationFacadeTest, AViewThatFailsItsTransformLeavesNothingBehind) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  engine_->runtime_context()->wait_for_runtime_events();  // the canonical load's events
  const materialization::view::CompactViewPlan plan =
      subset_plan({"w"}, {{"w", {make_transpose_op(0, 1)}}});
  ASSERT_EQ(plan.transform.tensors.size(), 1u);
  materialization::view::CompactViewPlan broken = plan;
  // Just the transform's dtype is spoiled, while the selection and index of the plan stay valid.
  // The request thus gets as far as the transform and fails there, after bytes have been gathered.
  broken.transform.tensors[0].dtype = "torch.bogus";
  EventLog events(*engine_);
  for (const DeviceKey& target : {kCpu, gpu(1)}) {
    SCOPED_TRACE(target.device_id);
    absl::StatusOr<ReplicaHandle> failed = materialize_view(target, "cgid:model", "wt", broken);
    EXPECT_EQ(failed.status().code(), absl::StatusCode::kDataLoss) << failed.status();
    EXPECT_TRUE(absl::StartsWith(failed.status().message(), "assembly view transform failed: "))
        << failed.status();
  }
  // The canonical replica is registered under the same artifact id and must still be there, so the
  // scan checks that no key has a view id instead of expecting an empty list.
  for (const ReplicaKey& key : registry().find_by_artifact("cgid:model")) {
    EXPECT_FALSE(key.view_id.has_value()) << key;
  }
  engine_->runtime_context()->wait_for_runtime_events();
  EXPECT_TRUE(events.kinds().empty());

  // Uses the view id of the failed attempts with the intact plan. Anything those had left
  // registered under "wt" could be reused here or block the build.
  absl::StatusOr<ReplicaHandle> built = materialize_view(kCpu, "cgid:model", "wt", plan);
  ASSERT_TRUE(built.ok()) << built.status();
  EXPECT_EQ(built->key.view_id, "wt");
}

TEST_F(MaterializationFacadeTest, TheLocalViewReadsTheBestPlacedCanonicalReplica) {
  start_engine();
  ASSERT_TRUE(materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  // With canonical copies on the host and on GPU 0, each request below has a real choice between
  // two loaded sources.
  ASSERT_TRUE(materialize(gpu(0), MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  const materialization::view::CompactViewPlan plan = subset_plan({"b"});
  struct Case {
    const char* name;
    DeviceKey target;
    const char* source;  // the canonical replica read
  };
  // The preference is the target's own device first, then the host. GPU 1 holds no canonical copy
  // and so reads from the host, not from GPU 0.
  const Case cases[] = {
      {"gpu_target_on_the_canonical_gpu", gpu(0), "device=GPU:0"},
      {"gpu_target_elsewhere_prefers_host", gpu(1), "device=CPU"},
      {"host_target_prefers_host", kCpu, "device=CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(1);
    // The case name serves as the view id, so each round builds a new view. A repeated id would be
    // answered by reuse and would log no source.
    absl::StatusOr<ReplicaHandle> handle = materialize_view(c.target, "cgid:model", c.name, plan);
    ASSERT_TRUE(handle.ok()) << handle.status();
    EXPECT_TRUE(bytes_of(*handle) == data_.substr(2 * kLiveEngineChunk, kB));
    const std::string text = log.text();
    const size_t at = text.find("materialize_view.local_canonical_loaded");
    ASSERT_NE(at, std::string::npos);
    // Cuts out the one log line that reports the load. Searching the whole capture could find
    // "device=CPU" in an unrelated line. If no newline follows, the cut runs to the end of the
    // text.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(absl::StrContains(line, c.source)) << line;
  }
}

TEST_F(MaterializationFacadeTest, AViewWithoutALocalSourceFallsBackOrSaysWhy) {
  start_engine();
  const materialization::view::CompactViewPlan plan = subset_plan({"b"});
  // Nothing loaded, no disk source: the local path's NotFound leads to the final refusal, and
  // the line that hands the request on says why.
  {
    // Captured at default verbosity, which shows that the reason for passing the request on is
    // logged without extra verbosity.
    LogCapture info;
    EXPECT_EQ(materialize_view(kCpu, "cgid:model", "b-only", plan).status(),
              absl::FailedPreconditionError("GlobalStoreClient not connected"));
    EXPECT_EQ(info.count("materialize_view.local_canonical_unavailable artifact_id=cgid:model "
                         "view_id=b-only reason=NOT_FOUND: no loaded canonical source for local "
                         "view materialization: artifact_id=cgid:model, view_id=b-only, "
                         "canonical_candidates=0"),
              1)
        << info.text();
  }
  // An empty view id is refused outright, disk source or not.
  EXPECT_EQ(materialize_view(kCpu, "cgid:model", "", plan, disk()).status(),
            absl::InvalidArgumentError("requested view_id must be non-empty"));
  // With a disk source the view is loaded from disk.
  LogCapture log(1);
  // The view is still not resident and no canonical replica is loaded, so the disk source decides
  // the outcome this time. The view's own bytes are loaded, not the whole artifact first: the
  // result reports source 1 and holds just tensor b.
  absl::StatusOr<ReplicaHandle> loaded =
      materialize_view(kCpu, "cgid:model", "b-only", plan, disk());
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_EQ(loaded->source, 1);
  EXPECT_TRUE(bytes_of(*loaded) == data_.substr(2 * kLiveEngineChunk, kB));
  EXPECT_EQ(log.count("materialize_view.disk_fallback artifact_id=cgid:model view_id=b-only"), 1);
}

// A canonical replica that ends before the view's last source byte is passed over for the next
// one, however well placed; with none left that is loaded, the refusal counts what it saw.
TEST_F(MaterializationFacadeTest, ACanonicalReplicaTooShortForTheViewIsSkippedForTheNext) {
  start_engine();
  // The host replica of the id holds tensor a alone; GPU 0 holds the whole artifact.
  const fs::path short_dir = root_ / "short";
  fs::create_directories(short_dir);
  const std::string short_data = write_safetensors(
      short_dir / "model.safetensors", {{"a", "U8", {2 * kLiveEngineChunk}, 2 * kLiveEngineChunk}});
  ASSERT_TRUE(materialize(gpu(0), MaterializeMode::kLoadOnly, "cgid:model", disk()).ok());
  absl::StatusOr<ReplicaHandle> host =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", DiskSource{short_dir});
  ASSERT_TRUE(host.ok()) << host.status();
  ASSERT_TRUE(bytes_of(*host) == short_data);
  // w is the artifact's last tensor: the view reads up to its end.
  const materialization::view::CompactViewPlan plan = subset_plan({"w"});
  // The view of w reads up to 2 * chunk + 1000, while the short replica ends at 2 * chunk. The
  // assertion below makes sure that the host copy really is 1000 bytes too short.
  absl::StatusOr<uint64_t> required = required_local_source_bytes(plan.selection.map);
  ASSERT_TRUE(required.ok()) << required.status();
  ASSERT_GT(*required, short_data.size());

  LogCapture log(1);
  absl::StatusOr<ReplicaHandle> view = materialize_view(kCpu, "cgid:model", "w-only", plan);
  ASSERT_TRUE(view.ok()) << view.status();
  EXPECT_TRUE(bytes_of(*view) == data_.substr(2 * kLiveEngineChunk + kB, 96));
  // The host copy is the preferred source for a host target, so it is looked at first. The skip
  // line with both sizes proves that it was rejected for its length and not simply overlooked.
  EXPECT_EQ(log.count(absl::StrCat(
                "materialize_view.local_canonical_skip artifact_id=cgid:model view_id=w-only "
                "candidate=",
                host->key.to_string(), " required_source_bytes=", *required,
                " candidate_source_bytes=", short_data.size())),
            1)
      << log.text();
  const std::string text = log.text();
  const size_t at = text.find("materialize_view.local_canonical_loaded");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_TRUE(absl::StrContains(line, "device=GPU:0")) << line;

  // The whole artifact no longer loaded on GPU 0, only the short replica is left.
  for (const ReplicaKey& key : registry().find_by_artifact("cgid:model")) {
    // The list also contains the "w-only" view made above, so views are filtered out and just the
    // canonical GPU replica loses its memory. It stays registered, though unloaded.
    if (!key.view_id.has_value() && key.device.kind == DeviceKey::Kind::kGpu) {
      ASSERT_TRUE(replica_of(key)->release_memory(MemoryLocation::kGpu).ok());
    }
  }
  LogCapture info;
  // A new view id is needed, as "w-only" is still resident on the host and would be reused without
  // looking for a source.
  EXPECT_EQ(materialize_view(kCpu, "cgid:model", "w-again", plan).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  // The count of 2 covers the short host replica and the unloaded GPU one: canonical replicas
  // count even if they cannot serve, while the "w-only" view does not.
  EXPECT_EQ(info.count("reason=NOT_FOUND: no loaded canonical source for local view "
                       "materialization: artifact_id=cgid:model, view_id=w-again, "
                       "canonical_candidates=2"),
            1)
      << info.text();
}

// Hooks that record what the facade tells them and may replace the ingestion.
struct Recorded {
  absl::Mutex mu;
  std::vector<IngestionRequestRecord> requests ABSL_GUARDED_BY(mu);
  std::vector<IngestionResultEvent> results ABSL_GUARDED_BY(mu);
  std::vector<std::vector<std::string>> registrations ABSL_GUARDED_BY(mu);
  // Empty lets the real ingestion run. A handle or an error in it is returned in place of the
  // ingestion, and it stays in force until a test changes it.
  std::optional<absl::StatusOr<ReplicaHandle>> override_with ABSL_GUARDED_BY(mu);
};

// The hooks capture the shared pointer by value, so the record lives as long as any hook that may
// write to it, whichever of the two the test lets go first.
std::shared_ptr<MaterializationFacade::Hooks> recording_hooks(const std::shared_ptr<Recorded>& r) {
  auto hooks = std::make_shared<MaterializationFacade::Hooks>();
  hooks->on_ingestion_request = [r](const IngestionRequestRecord& record) {
    absl::MutexLock lock(&r->mu);
    r->requests.push_back(record);
  };
  hooks->on_ingestion_result = [r](const IngestionResultEvent& event) {
    absl::MutexLock lock(&r->mu);
    r->results.push_back(event);
  };
  hooks->override_ingestion = [r]() {
    absl::MutexLock lock(&r->mu);
    return r->override_with;
  };
  // Stores one row per call, in the order artifact id, view id or an empty string, override id,
  // publish context. Returning OK ends the registration here, so tests can register keys for which
  // no replica exists.
  hooks->register_replica = [r](const ReplicaKey& key, const std::string& override_id,
                                const std::string& context) {
    absl::MutexLock lock(&r->mu);
    r->registrations.push_back({key.artifact_id, key.view_id.value_or(""), override_id, context});
    return absl::OkStatus();
  };
  return hooks;
}

TEST_F(MaterializationFacadeTest, EveryIngestionAnnouncesOneStartAndOneResult) {
  start_engine();
  auto recorded = std::make_shared<Recorded>();
  std::unique_ptr<MaterializationFacade> facade = facade_with(recording_hooks(recorded));
  EventLog events(*engine_);
  const loading::MemoryTarget host;  // CPU

  // A publishing load, a failed load, an override with a handle and one with an error.
  absl::StatusOr<ReplicaHandle> loaded = facade->ingest_from_disk("cgid:model", disk(), host, {});
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  // The directory does not exist, which makes the load fail after its start has been announced.
  const absl::StatusOr<ReplicaHandle> missing =
      facade->ingest_from_disk("cgid:other", DiskSource{root_ / "absent"}, host, {});
  ASSERT_FALSE(missing.ok());
  ReplicaHandle substitute;
  // An artifact id no load uses, so that an entry for it in the registry could come only from the
  // override being treated as a real load.
  substitute.key = ReplicaKey{"cgid:substitute", std::nullopt, kCpu, 0};
  {
    absl::MutexLock lock(&recorded->mu);
    recorded->override_with = substitute;
  }
  MaterializeHints quiet;
  quiet.publication_suppressed = true;
  absl::StatusOr<ReplicaHandle> overridden =
      facade->ingest_from_disk("cgid:model", disk(), host, quiet);
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden->key, substitute.key);
  {
    absl::MutexLock lock(&recorded->mu);
    recorded->override_with = absl::StatusOr<ReplicaHandle>(absl::AbortedError("overridden"));
  }
  EXPECT_EQ(facade->ingest_from_disk("cgid:model", disk(), host, {}).status(),
            absl::AbortedError("overridden"));
  // The override never ran the pipeline: nothing was made for its artifact.
  EXPECT_TRUE(registry().find_by_artifact("cgid:substitute").empty());

  engine_->runtime_context()->wait_for_runtime_events();
  const std::vector<RuntimeEventKind> kinds = events.kinds();
  using K = RuntimeEventKind;
  // Four requests give four start and result pairs, in order. The overridden ones take part as
  // well: the hook replaces the work but not the announcements around it.
  EXPECT_EQ(kinds,
            (std::vector<K>{K::kIngestionStarted, K::kIngestionSucceeded, K::kIngestionStarted,
                            K::kIngestionFailed, K::kIngestionStarted, K::kIngestionSucceeded,
                            K::kIngestionStarted, K::kIngestionFailed}));
  const std::vector<IngestionStartedEvent> started = events.started();
  const std::vector<IngestionResultEvent> results = events.results();
  ASSERT_EQ(started.size(), 4u);
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(absl::StartsWith(started[i].ingestion_id, "disk_"));
    // The number at the end of the id is a sequence that belongs to the facade, so this new
    // facade's ids end in _1 to _4. A failed or overridden ingestion uses up a number like any
    // other.
    EXPECT_TRUE(absl::EndsWith(started[i].ingestion_id, absl::StrCat("_", i + 1)));
    // The result's request id is the start's ingestion id. This is how a listener pairs the two
    // events.
    EXPECT_EQ(results[i].request_id, started[i].ingestion_id);
    EXPECT_EQ(results[i].materialize_mode, 2);
    EXPECT_EQ(started[i].materialize_mode, 2);
    EXPECT_FALSE(started[i].copied_from_replica);
    EXPECT_EQ(results[i].publish_context_key, started[i].publish_context_key);
  }
  // The publishing load names its replica and a fresh publish context.
  EXPECT_EQ(results[0].replica_key, loaded->key);
  EXPECT_EQ(results[0].publish, 1);
  EXPECT_TRUE(absl::StartsWith(started[0].publish_context_key, "pubctx_local_"));
  // The failed load still carries the facade's artifact and target.
  EXPECT_EQ(results[1].artifact_id, "cgid:other");
  EXPECT_EQ(results[1].location, MemoryLocation::kCpu);
  EXPECT_EQ(results[1].status, missing.status());
  EXPECT_FALSE(results[1].replica_key.has_value());
  // The suppressed override publishes nothing and carries the handle's key.
  EXPECT_EQ(results[2].replica_key, substitute.key);
  EXPECT_EQ(results[2].publish, 0);
  EXPECT_TRUE(results[2].publication_suppressed);
  // With nothing to publish, no context is created. A context key on a suppressed ingestion would
  // suggest a publication that does not follow.
  EXPECT_TRUE(started[2].publish_context_key.empty());
  EXPECT_EQ(results[3].status, absl::AbortedError("overridden"));

  // The hooks get the same story as the bus: one request and one result for each of the four
  // ingestions, with matching ids and statuses.
  absl::MutexLock lock(&recorded->mu);
  ASSERT_EQ(recorded->requests.size(), 4u);
  ASSERT_EQ(recorded->results.size(), 4u);
  EXPECT_EQ(recorded->requests[0].ingestion_id, started[0].ingestion_id);
  EXPECT_TRUE(recorded->requests[0].publish);
  EXPECT_FALSE(recorded->requests[2].publish);
  EXPECT_EQ(recorded->results[1].status, missing.status());
}

// A directory of raw partitions without a descriptor: only an "mi2:" id needs one to prove its
// bytes, whatever the caller says of the source.
TEST_F(MaterializationFacadeTest, TheIdAloneDecidesWhetherADiskLoadNeedsADescriptor) {
  start_engine();
  std::unique_ptr<MaterializationFacade> facade = facade_with(nullptr);
  const fs::path raw = root_ / "raw";
  fs::create_directories(raw);
  loader::testing::write_file(raw / "tensor.data_0", loader::testing::pattern_bytes(6000));
  // The index describes one uint8 tensor over the 6000 bytes written above. The directory is
  // loadable as it stands and lacks just a descriptor.
  loader::testing::write_file(raw / "tensor_index.json",
                              R"({"a":[0,6000,[6000],[1],"torch.uint8",0]})");
  struct Case {
    const char* id;
    bool caller_says;  // the caller's content_addressed
    const char* refusal;  // empty: loads
  };
  // In both cases the caller's flag contradicts the id. The "mi2:" load is refused though the
  // caller says the source is not content addressed, and the "cgid:" load goes through though the
  // caller says it is.
  const Case cases[] = {
      {"mi2:bindex:bdata", false, "ARTIFACT_DESCRIPTOR_REQUIRED: missing artifact_descriptor.json"},
      {"cgid:raw", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    DiskSource source{raw};
    source.content_addressed = c.caller_says;
    const absl::StatusOr<ReplicaHandle> loaded =
        facade->ingest_from_disk(c.id, source, loading::MemoryTarget{}, {});
    if (*c.refusal == '\0') {
      EXPECT_TRUE(loaded.ok()) << loaded.status();
    } else {
      // An unexpected success fails here as well, since an OK status has an empty message that
      // cannot start with the refusal.
      EXPECT_TRUE(absl::StartsWith(loaded.status().message(), c.refusal)) << loaded.status();
    }
  }
}

TEST_F(MaterializationFacadeTest, RegistrationsOfOneReplicaShareOnePublishContext) {
  start_engine();
  auto recorded = std::make_shared<Recorded>();
  std::unique_ptr<MaterializationFacade> facade = facade_with(recording_hooks(recorded));
  EventLog events(*engine_);
  const ReplicaKey given{"cgid:a", std::nullopt, kCpu, 0};
  const ReplicaKey fresh{"cgid:b", std::nullopt, kCpu, 0};

  // The first call names a context, and the second, with an empty one, must get "ctx-1" back. The
  // key "cgid:b" is registered without any, so its first call creates a context and its second has
  // to repeat it. An override id does not separate registrations of one key.
  ASSERT_TRUE(facade->register_replica(given, "", "ctx-1").ok());
  ASSERT_TRUE(facade->register_replica(given, "mi2:x", "").ok());
  ASSERT_TRUE(facade->register_replica(fresh, "", "").ok());
  ASSERT_TRUE(facade->register_replica(fresh, "", "").ok());
  // A publishing ingestion of a key replaces what registrations remembered for it.
  absl::StatusOr<ReplicaHandle> loaded =
      facade->ingest_from_disk("cgid:model", disk(), loading::MemoryTarget{}, {});
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  // Plants a context for the loaded key that the ingestion on the next line must displace. The
  // registration after that leaves the context empty, so it reveals which one is remembered.
  ASSERT_TRUE(facade->register_replica(loaded->key, "", "ctx-old").ok());
  ASSERT_TRUE(facade->ingest_from_disk("cgid:model", disk(), loading::MemoryTarget{}, {}).ok());
  ASSERT_TRUE(facade->register_replica(loaded->key, "", "").ok());
  // A view residency registers the handle's replica as that view.
  ASSERT_TRUE(facade->record_view_residency(*loaded, "v1", "detail").ok());

  engine_->runtime_context()->wait_for_runtime_events();
  const std::vector<IngestionStartedEvent> started = events.started();
  ASSERT_EQ(started.size(), 2u);
  std::vector<std::vector<std::string>> r;
  {
    absl::MutexLock lock(&recorded->mu);
    r = recorded->registrations;  // a copy: the analysis cannot follow a reference to it
  }
  // Seven rows: six direct calls and one from the view residency. The two ingestions add none, as
  // they do not go through this hook, so the indices below follow the direct calls.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0], (std::vector<std::string>{"cgid:a", "", "", "ctx-1"}));
  EXPECT_EQ(r[1], (std::vector<std::string>{"cgid:a", "", "mi2:x", "ctx-1"}));
  EXPECT_TRUE(absl::StartsWith(r[2][3], "pubctx_local_"));
  EXPECT_EQ(r[3][3], r[2][3]);
  // Row 5 is the registration after the second ingestion, so it must carry that ingestion's
  // context and not the planted "ctx-old".
  EXPECT_EQ(r[5][3], started[1].publish_context_key);
  EXPECT_NE(r[5][3], "ctx-old");
  EXPECT_EQ(r[6][0], "cgid:model");
  // The view "v1" does not exist; the residency succeeds here because the hook accepts any
  // registration.
  EXPECT_EQ(r[6][1], "v1");
}

TEST_F(MaterializationFacadeTest, APublishingIngestionReachesTheGlobalStoreWithItsContext) {
  auto client = std::make_shared<components::testing::FakeGlobalStoreClient>();
  start_engine(client);
  EventLog events(*engine_);
  // Uses the engine's own facade, without hooks, so the result event takes the real way to the
  // global store client.
  absl::StatusOr<ReplicaHandle> loaded = engine_->ingestion_runtime().facade().ingest_from_disk(
      "cgid:model", disk(), loading::MemoryTarget{}, {});
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  engine_->runtime_context()->wait_for_runtime_events();
  ASSERT_EQ(events.started().size(), 1u);
  const std::vector<components::testing::FakeGlobalStoreClient::Replica> replicas =
      client->replicas();
  ASSERT_EQ(replicas.size(), 1u);
  EXPECT_EQ(replicas[0].artifact_id, "cgid:model");
  // The store sees the publish context as the client request id, the same key the start event
  // announced. That links a registration to the ingestion that caused it.
  EXPECT_EQ(replicas[0].client_request_id, events.started()[0].publish_context_key);
  EXPECT_EQ(engine_->get_replica_publish_state(loaded->key), 2);
}

TEST_F(MaterializationFacadeTest, AHostReplicaIsExportedForPeersWhenItsRequestAsks) {
  // Has to precede start_engine, which copies the policy into the engine's options; the fixture's
  // default would promote nothing.
  promotion_policy_ = 2;  // on materialize
  start_engine();
  absl::Mutex mu;
  int promotions = 0;
  engine_->set_promotion_listener([&] {
    absl::MutexLock lock(&mu);
    ++promotions;
  });
  EventLog events(*engine_);
  struct Case {
    const char* artifact_id;
    uint8_t export_policy;  // of the request, as the daemon API numbers it
    bool exported;
  };
  // NEVER first: once the later loads are exported, its promotion would have run too.
  const Case cases[] = {
      {"cgid:never", 1, false},
      {"cgid:auto", 2, true},
      {"cgid:force", 3, true},
  };
  std::vector<ReplicaKey> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artifact_id);
    MaterializeHints hints;
    hints.export_policy = c.export_policy;
    absl::StatusOr<ReplicaHandle> loaded = engine_->ingestion_runtime().facade().ingest_from_disk(
        c.artifact_id, disk(), loading::MemoryTarget{}, hints);
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    // The loads run one after the other, so keys, cases and result events share one index in the
    // checks below.
    keys.push_back(loaded->key);
  }
  {
    absl::MutexLock lock(&mu);
    // Promotion happens after a load has returned, so the test waits on the listener's count.
    // AwaitWithTimeout releases the mutex while it waits, which lets the listener increment. The
    // unary plus turns the lambda into the plain function pointer that absl::Condition takes here.
    ASSERT_TRUE(mu.AwaitWithTimeout(absl::Condition(
                                        +[](int* n) { return *n == 2; }, &promotions),
                                    absl::Seconds(30)));
  }
  engine_->runtime_context()->wait_for_runtime_events();
  const std::vector<IngestionResultEvent> results = events.results();
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].artifact_id);
    EXPECT_EQ(results[i].export_policy, cases[i].export_policy);
    const ExportRegistration exported = engine_->replica_runtime().get_export_registration(keys[i]);
    EXPECT_EQ(exported.state, cases[i].exported ? 1 : 0);
    EXPECT_EQ(exported.remote_memory_keys.empty(), !cases[i].exported);
    // A replica that was not exported has no keys or sizes to compare.
    if (!cases[i].exported) continue;
    uint64_t total = 0;
    for (const uint64_t size : exported.buffer_sizes) total += size;
    // The exported buffers together cover the whole artifact, and each has its own remote key. A
    // peer needs both lists at equal length to pair a key with a size.
    EXPECT_EQ(total, data_.size());
    EXPECT_EQ(exported.buffer_sizes.size(), exported.remote_memory_keys.size());
  }
}

TEST_F(MaterializationFacadeTest, TheEngineForwardsResidencyAndLoweringPlans) {
  auto client = std::make_shared<components::testing::FakeGlobalStoreClient>();
  start_engine(client);
  MaterializeHints quiet;
  quiet.publication_suppressed = true;
  absl::StatusOr<ReplicaHandle> loaded =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk(), quiet);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  engine_->runtime_context()->wait_for_runtime_events();
  // The suppressed load must not have registered anything, or the count of 1 below would not prove
  // that the residency call did it.
  ASSERT_TRUE(client->replicas().empty());

  // The handle's replica is registered; a view this daemon does not hold is not.
  ASSERT_TRUE(engine_->record_view_residency(*loaded, std::nullopt, "test").ok());
  ASSERT_EQ(client->replicas().size(), 1u);
  EXPECT_EQ(client->replicas()[0].artifact_id, "cgid:model");
  // Without hooks the view has to be held here: "v1" was never built, so the call answers NotFound
  // and the store's list stays at one entry.
  EXPECT_EQ(engine_->record_view_residency(*loaded, "v1", "test").code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(client->replicas().size(), 1u);

  // A lowering plan reaches the facade, which checks it first.
  EXPECT_EQ(engine_->execute_artifact_lowering_plan(ArtifactLoweringPlan{}).status(),
            absl::InvalidArgumentError("ArtifactLoweringPlan requires logical_artifact_id"));
}

TEST_F(MaterializationFacadeTest, TransferContextComesFromTheCommunicationManager) {
  start_engine();
  MaterializationFacade& facade = engine_->ingestion_runtime().facade();
  loading::P2PLoadOptions options;
  facade.populate_transfer_context(options);
  // Compared by identity: the options must receive the communication manager's own engine and
  // communicator, not separate ones.
  EXPECT_EQ(options.engine, engine_->communication_manager()->engine());
  EXPECT_EQ(options.communicator, engine_->communication_manager()->communicator());
}

// Peer ingestions are copies (mode 1) numbered by the same sequence as the disk ones, and a peer
// load that fails before the pipeline filled its event still reports the facade's fields.
TEST_F(MaterializationFacadeTest, PeerIngestionsAreAnnouncedAsCopies) {
  start_engine();
  auto recorded = std::make_shared<Recorded>();
  std::unique_ptr<MaterializationFacade> facade = facade_with(recording_hooks(recorded));
  EventLog events(*engine_);
  const loading::MemoryTarget device{MemoryLocation::kGpu, 1, ""};
  const absl::StatusOr<ReplicaHandle> failed =
      facade->ingest_from_p2p("cgid:peer", loading::P2PLoadOptions{}, device, {});
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(facade->ingest_from_disk("cgid:model", disk(), loading::MemoryTarget{}, {}).ok());

  engine_->runtime_context()->wait_for_runtime_events();
  const std::vector<IngestionStartedEvent> started = events.started();
  const std::vector<IngestionResultEvent> results = events.results();
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(absl::StartsWith(started[0].ingestion_id, "p2p_"));
  EXPECT_TRUE(absl::EndsWith(started[0].ingestion_id, "_1"));
  EXPECT_TRUE(absl::StartsWith(started[1].ingestion_id, "disk_"));
  // The number 2 shows that the sequence goes on across kinds: the disk ingestion follows the
  // failed peer one, and just the prefix differs.
  EXPECT_TRUE(absl::EndsWith(started[1].ingestion_id, "_2"));
  EXPECT_TRUE(started[0].copied_from_replica);
  EXPECT_EQ(started[0].materialize_mode, 1);
  EXPECT_EQ(started[0].target.device_id, 1);
  EXPECT_TRUE(absl::StartsWith(started[0].publish_context_key, "pubctx_local_"));

  EXPECT_EQ(results[0].request_id, started[0].ingestion_id);
  EXPECT_EQ(results[0].status, failed.status());
  EXPECT_EQ(results[0].source_kind, IngestionResultEvent::kSourcePeers);
  EXPECT_EQ(results[0].materialize_mode, 1);
  EXPECT_EQ(results[0].artifact_id, "cgid:peer");
  EXPECT_EQ(results[0].location, MemoryLocation::kGpu);
  EXPECT_EQ(results[0].target_gpu, 1);
  // publish states what the ingestion was meant to do, not that it succeeded: the load failed, yet
  // the event keeps publish 1 and its context key.
  EXPECT_EQ(results[0].publish, 1);
  EXPECT_EQ(results[0].publish_context_key, started[0].publish_context_key);
  EXPECT_FALSE(results[0].replica_key.has_value());
  EXPECT_EQ(results[1].source_kind, 0);

  absl::MutexLock lock(&recorded->mu);
  ASSERT_EQ(recorded->requests.size(), 2u);
  EXPECT_TRUE(recorded->requests[0].copied_from_replica);
  EXPECT_EQ(recorded->requests[0].mode, MaterializeMode::kCopyOnly);
  EXPECT_EQ(recorded->requests[1].mode, MaterializeMode::kLoadOnly);
}

TEST_F(MaterializationFacadeTest, AFactoryHookThatMakesNothingStopsTheProcess) {
  // The threadsafe style runs the binary again for each death statement instead of continuing in a
  // plain fork. The engine has running threads, and a forked child would hold just the calling
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start_engine();
  auto no_pipeline = std::make_shared<MaterializationFacade::Hooks>();
  no_pipeline->make_pipeline = [](MaterializationFacade::IngestionPipeline::Config) {
    return std::unique_ptr<MaterializationFacade::IngestionPipeline>();
  };
  // The facade is built inside the statement, so its constructor aborts in the child process while
  // this test carries on in the parent.
  EXPECT_DEATH(facade_with(no_pipeline), "Ingestion pipeline factory returned null");
  // The pipeline factory is left unset here, so construction gets past the pipeline and the
  // missing service is what stops it.
  auto no_service = std::make_shared<MaterializationFacade::Hooks>();
  no_service->make_materialization_service = [](MaterializationDeps) {
    return std::unique_ptr<MaterializationService>();
  };
  EXPECT_DEATH(facade_with(no_service), "Materialization service factory returned null");
}

TEST(RequiredLocalSourceBytesTest, IsTheLargestSourceEndOfTheCopySegments) {
  using loader::ByteRangeSegmentKind;
  struct Case {
    const char* name;
    std::vector<loader::ByteRangeSegment> segments;  // {kind, dst, length, src, source}
    absl::StatusCode want_code;
    uint64_t want_bytes;
    const char* want_message;
  };
  // The first case gives max(100 + 10, 0 + 5) = 110, so the later segment must not lower the
  // result. The second gives 0: the pad's source fields (900, source 3) are ignored, and a copy of
  // length 0 at 500 reads nothing. In the last, UINT64_MAX + 2 would wrap to 1 and make any
  // replica look long enough, so it has to be an error.
  const Case cases[] = {
      {"largest end, not the last segment",
       {{ByteRangeSegmentKind::kSource, 0, 10, 100, 0},
        {ByteRangeSegmentKind::kSource, 10, 5, 0, 0}},
       absl::StatusCode::kOk,
       110,
       ""},
      {"pads and empty copies read nothing",
       {{ByteRangeSegmentKind::kPad, 0, 64, 900, 3},
        {ByteRangeSegmentKind::kSource, 64, 0, 500, 0}},
       absl::StatusCode::kOk,
       0,
       ""},
      {"a second source",
       {{ByteRangeSegmentKind::kSource, 0, 4, 0, 0}, {ByteRangeSegmentKind::kSource, 4, 4, 0, 1}},
       absl::StatusCode::kFailedPrecondition,
       0,
       "local view map references unexpected source_index=1"},
      {"an end past 64 bits",
       {{ByteRangeSegmentKind::kSource, 0, 2, UINT64_MAX, 0}},
       absl::StatusCode::kOutOfRange,
       0,
       "local view map source range overflows uint64_t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loader::ByteRangeMap map;
    // Stays at 1 in all cases, also in the one whose segment refers to source index 1.
    map.num_sources = 1;
    map.segments = c.segments;
    absl::StatusOr<uint64_t> required = required_local_source_bytes(map);
    ASSERT_EQ(required.status().code(), c.want_code) << required.status();
    if (required.ok()) {
      EXPECT_EQ(*required, c.want_bytes);
    } else {
      EXPECT_EQ(required.status().message(), c.want_message);
    }
  }
}

// Which registered view replicas are handed out as they are, and which are rebuilt (NotFound).
class ReuseCheckTest : public testing::ReplicaFixture {
 protected:
  ReuseCheckTest() : ReplicaFixture(std::string(4096, 'r'), "cgid:reuse") {}
};

TEST_F(ReuseCheckTest, ServesLoadedOrLoadingReplicasAndRebuildsTheRest) {
  struct Case {
    const char* name;
    DeviceKey device;
    bool load;
    bool allocate;                        // memory allocated, no load
    std::optional<absl::Status> outcome;  // what the ready signal holds
    absl::Status want;
  };
  // With memory allocated and no signal, a host replica counts as still loading and is served. A
  // load that ended in FailedPrecondition or NotFound becomes NotFound with its message kept,
  // which asks for a rebuild. DataLoss is passed on unchanged, so lost data is reported and not
  // covered up by rebuilding. A GPU replica in the "still loading" state is rebuilt, since it has
  // no loaded host copy behind it.
  const Case cases[] = {
      {"loaded", testing::host_device(), true, false, std::nullopt, absl::OkStatus()},
      {"still loading", testing::host_device(), false, true, std::nullopt, absl::OkStatus()},
      {"never loaded", testing::host_device(), false, false, std::nullopt,
       absl::NotFoundError("reuse replica holds no memory; rebuilding")},
      {"load refused for a precondition", testing::host_device(), false, true,
       absl::FailedPreconditionError("source gone"), absl::NotFoundError("source gone")},
      {"load found nothing", testing::host_device(), false, true, absl::NotFoundError("no bytes"),
       absl::NotFoundError("no bytes")},
      {"load lost data", testing::host_device(), false, true, absl::DataLossError("torn"),
       absl::DataLossError("torn")},
      {"gpu allocated without a loaded host copy", testing::gpu_device(0), false, true,
       std::nullopt, absl::NotFoundError("reuse replica has no loaded CPU source; rebuilding")},
  };
  uint32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryLocation at =
        c.device.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    // The running number gives each replica a key of its own; the artifact id and view id are the
    // same throughout, so the cases would otherwise share keys on the host.
    std::shared_ptr<replica::Replica> r =
        add(c.device, c.load, ReplicaKey{"cgid:reuse", "v", c.device, number++});
    ASSERT_NE(r, nullptr);
    if (c.allocate) {
      ASSERT_TRUE(r->load_controller()->allocate_memory(at).ok());
    }
    // Leaving the signal alone is a case in itself: it is how a load that has not finished looks
    // to the check.
    if (c.outcome.has_value()) r->signal_ready(at, *c.outcome);
    EXPECT_EQ(check_reuse_replica_ready(*r, at), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion

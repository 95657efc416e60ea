/*
 * Drives IngestionPipeline through its public calls and checks the handle, the replica states, the
 * result event and the trace spans that come out. One fixture supplies its own replica services,
 * which record what is created and retired; the others run over a started RuntimeContext and
 * ReplicaRuntime and look at what stays registered. Artifacts are small safetensors files written
 * below a test directory, while peer bytes come from a string in memory. Pipelines hold raw
 * pointers to the fixture's options, context and replica runtime, so setup builds those first and
 * teardown drops the pipeline before the context and replica runtime it points to.
 */
#include "core/store/materialization/runtime/pipeline/ingestion_pipeline.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/testing/recording_span_processor.h"
#include "core/common/otel/trace.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/trace/trace_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::runtime::pipeline {
namespace {

namespace fs = std::filesystem;
using common::memory::MemoryLocation;
using loader::testing::load_mismatch_in;
using loader::testing::make_test_dir;
using loader::testing::write_file;
using loader::testing::write_safetensors;
using IngestionResultEvent = ::marrowgate::store::runtime::IngestionResultEvent;

// Load chunk size shared by the fixtures. Artifact sizes are written as multiples of it, so that a
// load covers more than one chunk.
constexpr uint64_t kLoadChunk = 4 * common::memory::testing::kTestSlice;

// Pipeline with neither a runtime context nor a replica runtime: the two service lambdas are all
// it has. This lets a test see each replica the pipeline asked for and each one it gave up, but a
// path that needs the context, such as a GPU or peer ingestion, can only fail here.
class IngestionPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{4, 4, "pipeline-test"});
    pool_ = common::memory::testing::make_test_pool(32);
    options_.artifact_chunk_bytes = kLoadChunk;
    IngestionPipeline::Config config;
    config.storage_path = root_;
    config.load = {
        .artifact_chunk_bytes = kLoadChunk, .pinned_allocation_timeout_ms = 0, .io_threads = 4};
    config.options = &options_;
    // The lambda completes the config made by the allocation stage with the fixture's pool and
    // runtime, which the pipeline has no other way to reach here. It reads both members at call
    // time through the captured fixture.
    config.replica_services.create_replica =
        [this](const std::string&,
               replica::ReplicaConfig c) -> absl::StatusOr<std::shared_ptr<replica::Replica>> {
      c.pinned_pool = pool_;
      c.async_runtime = runtime_;
      // The host memory has to be shared for the handle to carry the cpu_memfd_region that the
      // first test asserts.
      c.cpu_shared_memory = true;
      absl::StatusOr<std::unique_ptr<replica::Replica>> r = replica::Replica::create(c);
      if (!r.ok()) return r.status();
      std::shared_ptr<replica::Replica> shared(std::move(*r));
      // This extra reference keeps the replica alive after the call, even when the pipeline
      // retires it, so tests can still read its state.
      created_.push_back(shared);
      return shared;
    };
    // Retiring is only recorded: nothing is unregistered or released, and the replica keeps the
    // verification flag it had when the pipeline gave it up.
    config.replica_services.retire_replica = [this](const std::shared_ptr<replica::Replica>& r) {
      retired_.push_back(r);
    };
    pipeline_ = std::make_unique<IngestionPipeline>(std::move(config));
    dir_ = root_ / "model";
    fs::create_directories(dir_);
    // The payload is 3 * kLoadChunk + 700 bytes, so it does not end on a chunk boundary. The
    // returned bytes are kept to compare with what the load put in memory.
    data_ =
        write_safetensors(dir_ / "model.safetensors",
                          {{"a", "U8", {3 * kLoadChunk}, 3 * kLoadChunk}, {"b", "U8", {700}, 700}});
  }
  // The replicas hold the runtime and the pool, so both lists are emptied before the runtime is
  // asked to finish its work. The drain gets 30 seconds, after which the test fails rather than
  // hangs.
  void TearDown() override {
    created_.clear();
    retired_.clear();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // Ingests the fixture's artifact with publishing on. The request id is a by-value parameter
  // whose address is passed on, so the pipeline may move from it without touching the caller's
  // string. A null event is allowed and means that no outcome is reported.
  absl::StatusOr<loading::ReplicaHandle> ingest(IngestionResultEvent* event,
                                                std::string request_id = "",
                                                loading::MemoryTarget target = {}) {
    loading::DiskSource source;
    // Relative to the config's storage_path, so it resolves to dir_.
    source.path = "model";
    source.content_addressed = false;
    return pipeline_->ingest_from_disk_internal("cgid:model", source, target, {}, true, event,
                                                &request_id, "ctx-key");
  }

  fs::path root_ = make_test_dir("storage");
  fs::path dir_;
  std::string data_;
  // The pipeline's config points at this member, so it must outlive pipeline_. Being declared
  // earlier, it is destroyed later.
  StoreEngineOptions options_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::unique_ptr<IngestionPipeline> pipeline_;
  std::vector<std::shared_ptr<replica::Replica>> created_;
  std::vector<std::shared_ptr<replica::Replica>> retired_;
};

TEST_F(IngestionPipelineTest, DiskIngestionYieldsAVerifiedHandleAndItsResultEvent) {
  // Sets a trace id on this thread before the call, so that the check after it can tell whether
  // the pipeline put back what it found.
  common::trace::ScopedTraceRequestId outer("outer-request");
  IngestionResultEvent event;
  absl::StatusOr<loading::ReplicaHandle> handle = ingest(&event);
  ASSERT_TRUE(handle.ok()) << handle.status();
  EXPECT_EQ(common::trace::current_trace_request_id(), "outer-request");  // scopes restored
  // This numbering is not that of the context's source_kind, where run_metadata_stage takes 0 for
  // a disk source.
  EXPECT_EQ(handle->source, 1);
  EXPECT_EQ(handle->key.artifact_id, "cgid:model");
  ASSERT_TRUE(handle->cpu_memfd_region.has_value());
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_FALSE(created_[0]->verification_pending());
  // Ingestion leaves a descriptor beside the artifact. A later load of the same directory is
  // checked against it, which the flipped-byte test depends on.
  EXPECT_TRUE(fs::exists(dir_ / "artifact_descriptor.json"));
  std::vector<void*> p = created_[0]->load_controller()->get_pointer(MemoryLocation::kCpu);
  ASSERT_FALSE(p.empty());
  // Reads the whole payload from the first pointer, so it also requires the host copy to be
  // contiguous across chunk boundaries.
  EXPECT_TRUE(std::string(static_cast<const char*>(p[0]), data_.size()) == data_);

  EXPECT_TRUE(event.status.ok());
  EXPECT_TRUE(absl::StartsWith(event.request_id, "disk_"));
  EXPECT_TRUE(
      std::all_of(event.request_id.begin() + 5, event.request_id.end(), absl::ascii_isdigit));
  // The prefix "disk_" has five characters, so the digit check starts at offset 5.
  EXPECT_EQ(event.replica_key, handle->key);
  EXPECT_EQ(event.size_bytes, *created_[0]->artifact_size());
  EXPECT_EQ(event.publish, 1);
  EXPECT_EQ(event.publish_context_key, "ctx-key");
  EXPECT_EQ(event.location, MemoryLocation::kCpu);
}

TEST_F(IngestionPipelineTest, AFlippedByteIsRetiredBeforeTheCallReturns) {
  ASSERT_TRUE(ingest(nullptr).ok());  // writes the descriptor
  std::string file = loader::testing::read_file(dir_ / "model.safetensors");
  // The end of a safetensors file is tensor data, not header, so the file still parses and keeps
  // its size. XOR with 1 is certain to change the byte, which leaves the content check as the one
  // that can refuse it.
  file[file.size() - 1] ^= 1;
  write_file(dir_ / "model.safetensors", file);
  IngestionResultEvent event;
  absl::StatusOr<loading::ReplicaHandle> handle = ingest(&event, "given-id");
  EXPECT_EQ(handle.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(handle.status().message(), load_mismatch_in(dir_));
  // One replica comes from the clean first load and one from the changed file. Only the second may
  // appear among the retired ones.
  ASSERT_EQ(created_.size(), 2u);
  ASSERT_EQ(retired_.size(), 1u);
  EXPECT_EQ(retired_[0], created_[1]);
  EXPECT_TRUE(created_[1]->verification_pending());  // never marked as passed
  EXPECT_EQ(event.request_id, "given-id");
  EXPECT_EQ(event.status.code(), absl::StatusCode::kDataLoss);
  // A failed ingestion reports its status and request id but no key, so a reader of the event
  // cannot mistake it for a usable replica.
  EXPECT_FALSE(event.replica_key.has_value());
}

// Three failures at different depths: in source preparation, in the target check ahead of the
// stages, and in the first peer stage. None may create a replica, and only the target check leaves
// the event alone.
TEST_F(IngestionPipelineTest, EarlyFailuresStopBeforeAllocation) {
  // A descriptor of another schema fails source preparation: no replica, an event with the error.
  write_file(dir_ / "artifact_descriptor.json", R"({"schema_version":"v2"})");
  IngestionResultEvent event;
  std::string id = "req-1";
  absl::StatusOr<loading::ReplicaHandle> handle = pipeline_->ingest_from_disk_internal(
      "cgid:model", loading::DiskSource{"model"}, {}, {}, true, &event, &id, "");
  EXPECT_EQ(handle.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(id.empty());  // moved from
  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(event.status, handle.status());
  EXPECT_EQ(event.request_id, "req-1");

  // A GPU target needs the device manager, checked before any stage: no event is written.
  IngestionResultEvent untouched;
  // A marker value: if the pipeline wrote an event for this call, the id would no longer be this
  // one.
  untouched.request_id = "unchanged";
  loading::MemoryTarget gpu;
  gpu.location = MemoryLocation::kGpu;
  gpu.device_id = 3;
  EXPECT_FALSE(ingest(&untouched, "", gpu).ok());
  EXPECT_EQ(untouched.request_id, "unchanged");

  // A peer ingestion without a communication manager fails in its first stage.
  IngestionResultEvent peer_event;
  // With a null request id the pipeline makes up its own, which the "p2p_" prefix below confirms.
  absl::StatusOr<loading::ReplicaHandle> peer = pipeline_->ingest_from_p2p_internal(
      "mi2:a:b", loading::P2PLoadOptions{}, {}, {}, false, &peer_event, nullptr, "");
  EXPECT_EQ(peer.status().message(), "Communication not enabled");
  EXPECT_TRUE(absl::StartsWith(peer_event.request_id, "p2p_"));
  EXPECT_EQ(peer_event.source_kind, IngestionResultEvent::kSourcePeers);
  EXPECT_EQ(peer_event.publish, 0);
  EXPECT_TRUE(created_.empty());
}

// The pipeline over a started runtime context and its replica runtime (no global store, a
// loopback communicator), taking its replica services from the runtime.
class LiveRuntimeIngestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{4, 4, "pipeline-live"});
    pool_ = common::memory::testing::make_test_pool(32);
    StoreEngineOptions options;
    options.memory_pool = pool_;
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = kLoadChunk;
    options.async_runtime = runtime_;
    options.p2p_host = "127.0.0.1";
    // Still without a value here unless a derived fixture's constructor has set it.
    options.memory_tiers = tiers_;
    ::marrowgate::store::runtime::RuntimeContext::Seams seams;
    // Reports a fixed host capacity of 64 GiB (64 << 30 bytes), so the context's memory decisions
    // do not vary with the machine that runs the test.
    seams.host_capacity = [] { return absl::StatusOr<uint64_t>(uint64_t{64} << 30); };
    context_ =
        std::make_unique<::marrowgate::store::runtime::RuntimeContext>(options, std::move(seams));
    // A failed assertion returns from SetUp at once and leaves replicas_ null, which is why
    // TearDown tests that pointer before using it.
    ASSERT_TRUE(context_->start().ok());
    replicas_ = std::make_unique<::marrowgate::store::runtime::ReplicaRuntime>(context_.get());
    // Must come before live_config(), which hands out the address of the member and not of the
    // local, since the local ends with this function.
    options_ = options;
    pipeline_ = std::make_unique<IngestionPipeline>(live_config());
    fs::create_directories(root_ / "model");
    write_safetensors(root_ / "model/model.safetensors",
                      {{"a", "U8", {2 * kLoadChunk}, 2 * kLoadChunk}});
  }
  // Takes things down in the reverse order of their dependencies: the pipeline points to the
  // replica runtime and the context, and the replica runtime points to the context. Replicas are
  // cleared while their runtime still exists, and the async runtime is drained last.
  void TearDown() override {
    pipeline_.reset();
    if (replicas_ != nullptr) {
      EXPECT_EQ(replicas_->clear_mem(), 0);
    }
    replicas_.reset();
    context_.reset();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }
  // A pipeline over the fixture's runtime, which creates replicas unless the caller says how.
  IngestionPipeline::Config live_config() {
    // The replica_services stay unset, so the pipeline takes them from replica_runtime. A caller
    // may replace one before building its pipeline, as the peer fixture does.
    IngestionPipeline::Config config;
    config.storage_path = root_;
    config.load = {
        .artifact_chunk_bytes = kLoadChunk, .pinned_allocation_timeout_ms = 0, .io_threads = 2};
    config.options = &options_;
    config.runtime_context = context_.get();
    config.replica_runtime = replicas_.get();
    return config;
  }
  // The name serves both as the directory below root_ and as the tail of the artifact id, so
  // different names give different replica keys. Neither an event nor a request id is asked for.
  absl::StatusOr<loading::ReplicaHandle> ingest(loading::MemoryTarget target = {},
                                                 const std::string& name = "model") {
    loading::DiskSource source;
    source.path = name;
    source.content_addressed = false;
    return pipeline_->ingest_from_disk_internal("cgid:" + name, source, target, {}, true, nullptr,
                                                nullptr, "");
  }

  std::optional<MemoryTiersConfig> tiers_;  // of the runtime context, set before SetUp
  fs::path root_ = make_test_dir("storage-live");
  StoreEngineOptions options_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::unique_ptr<::marrowgate::store::runtime::RuntimeContext> context_;
  std::unique_ptr<::marrowgate::store::runtime::ReplicaRuntime> replicas_;
  std::unique_ptr<IngestionPipeline> pipeline_;
};

TEST_F(LiveRuntimeIngestionTest, AFailedVerificationLeavesNoReplicaListedAndTheNextLoadsAgain) {
  ASSERT_TRUE(ingest().ok());
  EXPECT_EQ(replicas_->list_replicas().size(), 1u);
  // Clears the replica of the first load, so that the next request has to read the changed file
  // instead of finding verified bytes in memory.
  ASSERT_EQ(replicas_->clear_mem(), 0);
  const fs::path file = root_ / "model/model.safetensors";
  std::string bytes = loader::testing::read_file(file);
  bytes[bytes.size() - 5] ^= 2;
  write_file(file, bytes);
  absl::StatusOr<loading::ReplicaHandle> failed = ingest();
  EXPECT_EQ(failed.status().message(), load_mismatch_in(root_ / "model"));
  // Here retirement goes through the real replica runtime, so it must also take the replica out of
  // the registry. Were it still listed, the retry below could meet the refused bytes.
  EXPECT_TRUE(replicas_->list_replicas().empty());
  bytes[bytes.size() - 5] ^= 2;  // restored: the next request loads again and passes
  write_file(file, bytes);
  EXPECT_TRUE(ingest().ok());
  EXPECT_EQ(replicas_->list_replicas().size(), 1u);
}

// A stable tier that holds one artifact and a half: a host load that would take the host
// replicas past it first releases the host memory of the least recently used idle one, which stays
// registered; without that each host load would add to host memory without bound.
class HostTierIngestionTest : public LiveRuntimeIngestionTest {
 protected:
  // The tiers are set in the constructor because gtest runs it before SetUp, where the runtime
  // context takes its options. Each artifact fills two chunks and the tier holds three, so one
  // host load fits and a second would need 2 + 2 = 4.
  HostTierIngestionTest() {
    tiers_ = MemoryTiersConfig{.stable_bytes = 3 * kLoadChunk,
                               .preemptible_low_watermark_ratio = 0.5};
  }
};

TEST_F(HostTierIngestionTest, AHostLoadPastTheStableTierReleasesTheOldestIdleReplica) {
  fs::create_directories(root_ / "second");
  write_safetensors(root_ / "second/model.safetensors",
                    {{"b", "U8", {2 * kLoadChunk}, 2 * kLoadChunk}});
  absl::StatusOr<loading::ReplicaHandle> first = ingest();
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<loading::ReplicaHandle> second = ingest({}, "second");
  ASSERT_TRUE(second.ok()) << second.status();
  // Dereferencing the lookups relies on both keys still being registered: the older replica loses
  // its host memory, not its entry.
  std::shared_ptr<replica::Replica> oldest = *replicas_->replica_registry().find(first->key);
  std::shared_ptr<replica::Replica> newest = *replicas_->replica_registry().find(second->key);
  EXPECT_EQ(oldest->get_memory_state(MemoryLocation::kCpu), replica::MemoryState::kUnallocated);
  EXPECT_EQ(newest->get_memory_state(MemoryLocation::kCpu), replica::MemoryState::kLoaded);
}

// A load the shutdown cancelled leaves no replica registered: the next lookup of the key would
// find its partial bytes.
TEST_F(LiveRuntimeIngestionTest, ALoadTheShutdownCancelledLeavesNoReplicaListed) {
  // Cancelling before the request begins avoids a race with a running load, and it shows that the
  // cancellation also holds for loads that start later.
  replicas_->cancel_loads();
  absl::StatusOr<loading::ReplicaHandle> cancelled = ingest();
  EXPECT_TRUE(replica::is_load_cancelled(cancelled.status())) << cancelled.status();
  EXPECT_TRUE(replicas_->list_replicas().empty());
}

TEST_F(LiveRuntimeIngestionTest, GpuOrdinalsAreCheckedAgainstTheDevices) {
  loading::MemoryTarget gpu;
  gpu.location = MemoryLocation::kGpu;
  gpu.device_id = 99;
  absl::StatusOr<loading::ReplicaHandle> handle = ingest(gpu);
  EXPECT_EQ(handle.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(handle.status().message(), "Invalid GPU device ordinal: 99 ("));
  // The ordinal is still 99, yet the error now speaks of the UUID: a given UUID is looked up first
  // and an unknown one does not fall back to the ordinal.
  gpu.uuid = "GPU-no-such-device";
  EXPECT_EQ(ingest(gpu).status().message(), "No GPU found with UUID: GPU-no-such-device");
}

TEST_F(LiveRuntimeIngestionTest, AKnownUuidReplacesTheGivenOrdinal) {
  // Needs a machine, or a device manager, with at least two GPUs; otherwise the assertion below
  // ends the test.
  absl::StatusOr<const components::DeviceManager::DeviceInfo*> second =
      context_->device_manager()->get_device_info(1);
  ASSERT_TRUE(second.ok()) << second.status();
  loading::MemoryTarget gpu;
  gpu.location = MemoryLocation::kGpu;
  // Deliberately differs from the ordinal of the chosen UUID, so a key with device 1 can only have
  // come from the UUID.
  gpu.device_id = 0;
  gpu.uuid = (*second)->uuid;
  absl::StatusOr<loading::ReplicaHandle> handle = ingest(gpu);
  ASSERT_TRUE(handle.ok()) << handle.status();
  EXPECT_EQ(handle->key.device.device_id, 1);
}

// The value of `key` among a recorded span's attributes or an event's.
std::optional<common::otel::AttributeValue> attribute(const common::otel::Attributes& attributes,
                                                      const std::string& key) {
  // The search runs to the end, so the last of several equal keys wins. No value means the key is
  // absent, which tests use to check that an attribute was not set.
  std::optional<common::otel::AttributeValue> found;
  for (const auto& [k, v] : attributes) {
    if (k == key) found = v;
  }
  return found;
}

// Peer ingestion over a recording tracer provider; the peer's bytes come from memory, so the
// pipeline's own stages and spans run as they would with a real peer.
class PeerIngestionSpanTest : public LiveRuntimeIngestionTest {
 protected:
  void SetUp() override {
    LiveRuntimeIngestionTest::SetUp();
    auto processor = std::make_unique<common::otel::testing::RecordingSpanProcessor>();
    // The raw pointer is taken before ownership moves into the provider. It is good only while
    // that provider lives, so spans_ is not to be read once TearDown has replaced the provider.
    spans_ = processor.get();
    common::otel::set_tracer_provider(std::make_shared<common::otel::SdkTracerProvider>(
        std::move(processor), std::make_unique<common::otel::AlwaysOnSampler>()));
    IngestionPipeline::Config config = live_config();
    config.replica_services.create_replica =
        [this](const std::string& id,
               replica::ReplicaConfig c) -> absl::StatusOr<std::shared_ptr<replica::Replica>> {
      // Read at each call through the captured fixture, so a test can set the status after the
      // pipeline is built and make the allocation stage fail with it.
      if (!create_status_.ok()) return create_status_;
      // The aliasing shared_ptr points at the characters but shares ownership of the string, so
      // the bytes live as long as any replica that loads from them. The real runtime then creates
      // and registers the replica as usual.
      c.source = InlineBufferSource{
          std::shared_ptr<const uint8_t>(peer_bytes_,
                                         reinterpret_cast<const uint8_t*>(peer_bytes_->data())),
          peer_bytes_->size()};
      c.expected_size_bytes = peer_bytes_->size();
      return replicas_->create_replica(id, c);
    };
    peer_pipeline_ = std::make_unique<IngestionPipeline>(std::move(config));
  }
  void TearDown() override {
    // This pipeline also points into the base fixture's runtime, so it goes before the base
    // teardown destroys that.
    peer_pipeline_.reset();
    common::otel::set_tracer_provider(nullptr);
    LiveRuntimeIngestionTest::TearDown();
  }

  // The pipeline is a parameter so that the same request can also be sent to one that has no
  // communication. The address and port are there to be found again in the span's attributes.
  absl::StatusOr<loading::ReplicaHandle> ingest_from_peer(IngestionPipeline& pipeline,
                                                          loading::MaterializeHints hints = {}) {
    loading::P2PLoadOptions source;
    source.source_address = "127.0.0.1";
    source.source_port = 4242;
    source.size_bytes = peer_bytes_->size();
    return pipeline.ingest_from_p2p_internal("cgid:peer", source, {}, hints, false, nullptr,
                                             nullptr, "");
  }

  // The one "StoreEngine/P2PIngest" span recorded since the last call.
  common::otel::SpanData peer_span() {
    // The processor returns all spans of this name so far, so seen_ remembers how many were
    // already accounted for. On a second call seen_ is 1 and exactly 2 must be recorded. With none
    // recorded, an empty span is returned instead of reading past an empty vector.
    std::vector<common::otel::SpanData> named = spans_->spans_named("StoreEngine/P2PIngest");
    EXPECT_EQ(named.size(), seen_ + 1);
    seen_ = named.size();
    return named.empty() ? common::otel::SpanData() : named.back();
  }

  // One full chunk and 300 bytes more, so the peer load also ends in a partial chunk.
  std::shared_ptr<const std::string> peer_bytes_ =
      std::make_shared<const std::string>(kLoadChunk + 300, 'q');
  absl::Status create_status_;
  common::otel::testing::RecordingSpanProcessor* spans_ = nullptr;
  std::unique_ptr<IngestionPipeline> peer_pipeline_;
  size_t seen_ = 0;
};

TEST_F(PeerIngestionSpanTest, ASuccessfulIngestionCarriesThePeerAndItsBytes) {
  absl::StatusOr<loading::ReplicaHandle> handle = ingest_from_peer(*peer_pipeline_);
  ASSERT_TRUE(handle.ok()) << handle.status();
  const common::otel::SpanData span = peer_span();
  EXPECT_EQ(span.scope_name, "marrowgate.store");
  using Value = common::otel::AttributeValue;
  EXPECT_EQ(attribute(span.attributes, "component"), Value(std::string("StoreEngine")));
  EXPECT_EQ(attribute(span.attributes, "mw.source.address"), Value(std::string("127.0.0.1")));
  // Attribute values compare by type as well as by number, so the port has to be given as a 64-bit
  // signed integer.
  EXPECT_EQ(attribute(span.attributes, "mw.p2p.port"), Value(int64_t{4242}));
  EXPECT_EQ(attribute(span.attributes, "mw.size.bytes"),
            Value(static_cast<int64_t>(peer_bytes_->size())));
  EXPECT_EQ(attribute(span.attributes, "mw.location"), Value(std::string("cpu")));
  EXPECT_FALSE(attribute(span.attributes, "mw.view.id").has_value());
  EXPECT_FALSE(attribute(span.attributes, "error").has_value());
  // Exactly one event: a successful ingestion must not record an error event next to its
  // completion.
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "p2p_ingest_complete");
  EXPECT_EQ(attribute(span.events[0].attributes, "bytes"),
            Value(static_cast<int64_t>(peer_bytes_->size())));
  // The call and each stage have spans of their own on the core tracer.
  for (const char* name : {"ingest_from_p2p_internal", "P2PSourcePrepare", "MetadataStage",
                           "AllocationStage", "VerificationStage", "HandleStage"}) {
    SCOPED_TRACE(name);
    std::vector<common::otel::SpanData> stage = spans_->spans_named(name);
    // Each stage must run exactly once for the one call, and under the core scope, unlike the peer
    // span checked above.
    ASSERT_EQ(stage.size(), 1u);
    EXPECT_EQ(stage[0].scope_name, "marrowgate.core");
    EXPECT_EQ(attribute(stage[0].attributes, "mw.artifact.id"), Value(std::string("cgid:peer")));
  }
}

TEST_F(PeerIngestionSpanTest, FailuresMarkTheSpanWithOneErrorEvent) {
  using Value = common::otel::AttributeValue;
  // A stage after the source preparation fails: the peer's attributes are there.
  create_status_ = absl::ResourceExhaustedError("no room for the replica");
  loading::MaterializeHints hints;
  hints.variant = loading::VariantIdentity{};
  hints.variant->view_id = "v1";
  // Giving the index here lets take_hints fill the canonical index, so peer_metadata returns
  // before it needs a global store client, which this fixture lacks. With no view operations or
  // cached plan, plan_view has nothing to do either, and the request gets as far as replica
  // creation.
  hints.variant->canonical_index_json = R"({"a":[0,8,"U8",[8]]})";
  EXPECT_EQ(ingest_from_peer(*peer_pipeline_, hints).status(), create_status_);
  common::otel::SpanData span = peer_span();
  EXPECT_EQ(attribute(span.attributes, "error"), Value(true));
  EXPECT_EQ(attribute(span.attributes, "mw.view.id"), Value(std::string("v1")));
  EXPECT_EQ(attribute(span.attributes, "mw.source.address"), Value(std::string("127.0.0.1")));
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "p2p_ingest_error");
  EXPECT_EQ(attribute(span.events[0].attributes, "message"),
            Value(std::string("no room for the replica")));

  // The source preparation fails (no communication): none of the peer's attributes.
  IngestionPipeline::Config alone;
  // No runtime context is set, so there is no communicator and the peer request ends in source
  // preparation.
  alone.storage_path = root_;
  alone.options = &options_;
  IngestionPipeline without_communication(std::move(alone));
  EXPECT_EQ(ingest_from_peer(without_communication, hints).status().message(),
            "Communication not enabled");
  span = peer_span();
  EXPECT_EQ(attribute(span.attributes, "error"), Value(true));
  // The hints still carry view id "v1", so its absence shows that these attributes are set only
  // after source preparation has succeeded.
  for (const char* key :
       {"mw.view.id", "mw.source.address", "mw.p2p.port", "mw.size.bytes", "mw.location"}) {
    EXPECT_FALSE(attribute(span.attributes, key).has_value()) << key;
  }
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "p2p_ingest_error");
  EXPECT_EQ(attribute(span.events[0].attributes, "message"),
            Value(std::string("Communication not enabled")));
}

TEST(LoadParallelismTest, IoThreadsCappedByLoadStreams) {
  struct Case {
    int32_t io_threads;
    uint32_t load_streams;
    uint32_t want;
  };
  // Zero and negative thread counts are raised to 1, and zero streams means no cap. For example, 8
  // threads with 2 streams give 2, while 8 with 12 stay at 8, because the cap never raises the
  // count.
  const Case cases[] = {{0, 0, 1}, {-3, 0, 1}, {8, 0, 8}, {8, 2, 2},
                        {8, 4, 4}, {8, 12, 8}, {0, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.io_threads << "/" << c.load_streams);
    EXPECT_EQ(load_parallelism(c.io_threads, c.load_streams), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store::materialization::runtime::pipeline

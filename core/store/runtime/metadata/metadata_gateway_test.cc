/*
 * Exercises the metadata gateway at two depths: against a fake global store client that records
 * its calls, and against a scripted server reached through the real client. The first fixture can
 * rebuild context, replica runtime, promotion manager and gateway in the middle of a test, while
 * the fake client, the disk replicas and the settable clocks carry over. Tests load replicas or
 * register memory, call the gateway, then compare what the store received with the publish state,
 * export records and events kept locally. Anything delivered by the event dispatcher is waited for
 * before it is read, and the gateway is released before the objects it points to.
 */
#include "core/store/runtime/metadata/metadata_gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/trace/trace_manager.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::runtime::metadata {
namespace {

using common::memory::MemoryLocation;
using components::testing::FakeGlobalStoreClient;
using loading::ReplicaKey;
using testing::DiskReplicas;

constexpr char kMi2[] = "mi2:bafyindex:bafydata";

// A started runtime context (loopback communicator) over a fake global store client, with a
// replica runtime, an optional promotion manager and the gateway under test.
class MetadataGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Called by SetUp and again by tests that need other settings or an empty gateway. The old
  // objects go in reverse order of construction, because the gateway holds plain pointers to the
  // three others.
  void start(bool with_promotion = false, uint32_t max_concurrency = 0) {
    gateway_.reset();
    promotion_.reset();
    runtime_.reset();
    context_.reset();
    StoreEngineOptions options;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    options.p2p_host = "127.0.0.1";
    options.global_store_client = client_;
    options.registration_steady_now_ns = [this] { return steady_ns_.load(); };
    RuntimeContext::Seams seams;
    // Reports 64 GiB of host memory whatever the machine has, so the outcome does not depend on
    // where the test runs.
    seams.host_capacity = [] { return absl::StatusOr<uint64_t>(uint64_t{64} << 30); };
    context_ = std::make_unique<RuntimeContext>(std::move(options), std::move(seams));
    ASSERT_TRUE(context_->start().ok());
    runtime_ = std::make_unique<ReplicaRuntime>(context_.get());
    if (with_promotion) {
      promotion_ = std::make_unique<ReplicaPromotionManager>(context_.get(), runtime_.get());
    }
    MetadataGateway::Dep dep;
    dep.runtime_context = context_.get();
    dep.replica_runtime = runtime_.get();
    // Null unless a promotion manager was asked for; the gateway accepts that, and the export
    // tests run both ways.
    dep.promotion_manager = promotion_.get();
    dep.max_concurrency = max_concurrency;
    // Reads `now_` at each call, so a test ages publish contexts by assigning to it instead of
    // sleeping.
    dep.clock = [this] { return now_; };
    gateway_ = std::make_unique<MetadataGateway>(std::move(dep));
  }

  void TearDown() override {
    gateway_.reset();
    promotion_.reset();
    // A failed assertion in `start()` returns before the runtime is made, and gtest still runs
    // TearDown, hence the null check.
    if (runtime_ != nullptr) {
      EXPECT_EQ(runtime_->clear_mem(), 0);
    }
    runtime_.reset();
    context_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  // A loaded replica registered in the context's registry (device -1: host).
  ReplicaKey add(const std::string& id, int32_t device = -1,
                 std::optional<std::string> view_id = std::nullopt) {
    auto r = disk_.loaded(id, device, std::move(view_id));
    // EXPECT rather than ASSERT, since gtest's fatal assertions can be used only in functions
    // returning void.
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(context_->replica_registry()->register_instance(r->key(), r).ok());
    return r->key();
  }

  // The client's calls, without the identity the context hands it at start.
  std::vector<std::string> store_calls() const {
    std::vector<std::string> calls = client_->calls();
    std::erase(calls, "set_registration_identity");
    return calls;
  }

  // Declared first and so destroyed last: the context built by `start()` uses its pool and
  // asynchronous runtime.
  DiskReplicas disk_{"metadata-gateway"};
  // One fake serves every `start()` of a test, so its recorded replicas pile up over restarts.
  // Tests that publish after restarting therefore look at the last replica.
  std::shared_ptr<FakeGlobalStoreClient> client_ = std::make_shared<FakeGlobalStoreClient>();
  absl::Time now_ = absl::FromUnixSeconds(1'700'000'000);
  // The registrations' steady clock, in nanoseconds.
  std::atomic<int64_t> steady_ns_{int64_t{1} << 40};
  std::unique_ptr<RuntimeContext> context_;
  std::unique_ptr<ReplicaRuntime> runtime_;
  std::unique_ptr<ReplicaPromotionManager> promotion_;
  std::unique_ptr<MetadataGateway> gateway_;
};

TEST_F(MetadataGatewayTest, PublishContextsPublishOnceRetryFailuresAndRefuseOtherKeys) {
  const ReplicaKey key = add("art-a");
  // First use publishes; the same id again only marks the replica published.
  ASSERT_TRUE(gateway_->register_replica(key, "", "ctx-1").ok());
  // Lowers the state the first publication set, so that the 2 seen below can only come from the
  // repeated call, which sends nothing to the store.
  runtime_->set_replica_publish_state(key, 1);
  ASSERT_TRUE(gateway_->register_replica(key, "", "ctx-1").ok());
  EXPECT_EQ(client_->replicas().size(), 1u);
  EXPECT_EQ(runtime_->get_replica_publish_state(key), 2);
  // The context id travels to the store as the client request id.
  EXPECT_EQ(client_->replicas()[0].client_request_id, "ctx-1");

  // Any field of the key that differs makes the id a reuse.
  struct Case {
    const char* name;
    ReplicaKey other;
  };
  // Each copy differs from `key` in one field, which shows that the whole key is compared and not
  // just the artifact id.
  ReplicaKey other_replica = key, other_view = key, other_uuid = key;
  other_replica.replica = 1;
  other_view.view_id = "v1";
  other_uuid.device.uuid = "GPU-other";
  const Case cases[] = {
      {"replica_number", other_replica}, {"view_id", other_view}, {"device_uuid", other_uuid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these keys is registered, so an answer other than NotFound also shows that the
    // context is checked before the replica is looked up.
    absl::Status s = gateway_->register_replica(c.other, "", "ctx-1");
    EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(s.message(), "publish_context_id reused for a different replica key");
  }

  // A failed attempt is retried by the next call with its id.
  client_->fail_next(absl::UnavailableError("store down"));
  EXPECT_EQ(gateway_->register_replica(key, "", "ctx-2").code(), absl::StatusCode::kUnavailable);
  ASSERT_TRUE(gateway_->register_replica(key, "", "ctx-2").ok());
  // One replica from ctx-1 and one from the retry of ctx-2; the failed attempt recorded nothing.
  EXPECT_EQ(client_->replicas().size(), 2u);

  // Without an id every call publishes and the table is untouched.
  const size_t contexts = gateway_->publish_context_count();
  ASSERT_TRUE(gateway_->register_replica(key, "", "").ok());
  ASSERT_TRUE(gateway_->register_replica(key, "", "").ok());
  // Two more on top of the earlier two, although replica and key are the same: without an id
  // nothing marks the calls as repeats.
  EXPECT_EQ(client_->replicas().size(), 4u);
  EXPECT_EQ(gateway_->publish_context_count(), contexts);
}

TEST_F(MetadataGatewayTest, TheTablePrunesPastItsLimitOldestFirst) {
  // Publications fail fast while disconnected and still leave their context behind.
  client_->set_connected(false);
  // No replica is loaded under this key. The calls below stop at the connection check, so none is
  // needed and 1025 of them stay cheap.
  const ReplicaKey key{"art-p", std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};
  ReplicaKey other = key;
  other.replica = 9;
  const std::string reused = "publish_context_id reused for a different replica key";
  struct Case {
    const char* name;
    int aged;  // the first `aged` contexts are older than the time to live at the end
    size_t want_left;
  };
  // Pruning starts when the 1025th context goes in. With none aged, all lie within about a second
  // of each other, so just the oldest goes and 1024 stay. With ten aged, those were stamped at t0
  // and the clock now reads t0 + 602.024 s, past the 600 s limit, so 1025 - 10 = 1015 stay and
  // nothing more has to go.
  const Case cases[] = {{"all_young_oldest_goes", 0, 1024}, {"aged_ones_expire", 10, 1015}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case, so that the count starts from an empty table.
    start();
    client_->set_connected(false);
    const absl::Time t0 = now_;
    for (int i = 0; i < 1025; ++i) {
      // The aged contexts share the time t0; the others get distinct times one millisecond apart,
      // which makes the oldest of them unambiguous.
      now_ = i < c.aged ? t0 : t0 + absl::Seconds(601) + absl::Milliseconds(i);
      const std::string id = absl::StrCat(c.name, "-", i);
      EXPECT_EQ(gateway_->register_replica(key, "", id).message(),
                "GlobalStoreClient not connected");
    }
    EXPECT_EQ(gateway_->publish_context_count(), c.want_left);
    // The oldest context is gone (another key may take its id); the next one is still held.
    const int held = c.aged == 0 ? 1 : c.aged;
    // The held id has to be probed before the dropped one. A refused reuse adds no entry, but the
    // probe of id 0 does: in the first case it brings the table back to 1025 and would push out
    // context 1, the very one checked here.
    EXPECT_EQ(gateway_->register_replica(other, "", absl::StrCat(c.name, "-", held)).message(),
              reused);
    EXPECT_NE(gateway_->register_replica(other, "", absl::StrCat(c.name, "-0")).message(), reused);
  }
  EXPECT_TRUE(store_calls().empty());
}

TEST_F(MetadataGatewayTest, HostReplicasAndViewsTakeThePlainRegistration) {
  start(/*with_promotion=*/false, /*max_concurrency=*/0);
  const ReplicaKey host = add("art-cpu");
  const ReplicaKey view = add("art-view", -1, "view-1");
  ASSERT_TRUE(gateway_->register_replica(host, "", "").ok());
  ASSERT_TRUE(gateway_->register_replica(view, kMi2, "").ok());
  const auto replicas = client_->replicas();
  ASSERT_EQ(replicas.size(), 2u);
  EXPECT_EQ(replicas[0].artifact_id, "art-cpu");
  EXPECT_EQ(replicas[0].location, MemoryLocation::kCpu);
  EXPECT_EQ(replicas[0].worker_id, "local");
  // The gateway was given 0, which it reads as 1.
  EXPECT_EQ(replicas[0].max_concurrency, 1u);
  EXPECT_EQ(replicas[0].memory_size, DiskReplicas::kArtifactBytes - 128);
  // A view is published under the override, its residency under its own artifact id.
  EXPECT_EQ(replicas[1].artifact_id, kMi2);
  EXPECT_EQ(replicas[1].view_id, "view-1");
  const auto updates = client_->view_updates();
  // One update for two publications: the host replica has no view, so it sends none.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].artifact_id, "art-view");
  EXPECT_EQ(updates[0].view_id, "view-1");
  // The id the store gave the replica is kept in the replica runtime, where it can be looked up by
  // key.
  EXPECT_EQ(runtime_->get_global_replica_id(host), replicas[0].replica_id);
  EXPECT_EQ(runtime_->get_replica_publish_state(view), 2);
  // The first entry belongs to the host replica and the other three to the view: its replica is
  // registered before its residency and its view state are reported.
  EXPECT_EQ(store_calls(),
            (std::vector<std::string>{"register_replica", "register_replica",
                                      "record_view_residency", "update_artifact_view_state"}));
}

TEST_F(MetadataGatewayTest, RefusesBadOverridesAndUnknownReplicas) {
  const ReplicaKey host = add("art-o");
  struct Case {
    const char* name;
    ReplicaKey key;
    std::string override_id;
    absl::StatusCode code;
  };
  // Shares the host replica's device and number, so the artifact id alone makes it unknown.
  const ReplicaKey unknown{"nope", std::nullopt, host.device, 0};
  // An override is judged by its prefix, with case mattering: a bare "mi2:" passes although
  // nothing follows it, while "mi2" without the colon and "MI2:" are refused.
  const Case cases[] = {
      {"prefix_alone", host, "mi2:", absl::StatusCode::kOk},
      {"too_short", host, "mi2", absl::StatusCode::kInvalidArgument},
      {"upper_case", host, "MI2:abc:def", absl::StatusCode::kInvalidArgument},
      {"client_id", host, "cgid:abc", absl::StatusCode::kInvalidArgument},
      {"unknown_replica", unknown, "", absl::StatusCode::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = gateway_->register_replica(c.key, c.override_id, "");
    EXPECT_EQ(s.code(), c.code) << s;
    if (c.code == absl::StatusCode::kInvalidArgument) {
      EXPECT_EQ(s.message(), "artifact_id_override must be a canonical mi2: identifier");
    }
  }
  // The one accepted override published; the three refusals and the unknown replica did not reach
  // the store.
  EXPECT_EQ(client_->replicas().size(), 1u);
}

TEST_F(MetadataGatewayTest, GpuReplicasAreExportedAndPublishedWithTheirMemory) {
  // The export takes a different route with a promotion manager than without one, and what is
  // published has to satisfy the same checks either way.
  for (bool with_promotion : {false, true}) {
    SCOPED_TRACE(with_promotion ? "promotion_manager" : "direct_record");
    start(with_promotion);
    const ReplicaKey gpu = add("art-gpu", 0);
    ASSERT_TRUE(gateway_->register_replica(gpu, kMi2, "ctx-gpu").ok());
    const auto replicas = client_->replicas();
    ASSERT_FALSE(replicas.empty());
    const auto& published = replicas.back();
    EXPECT_EQ(published.artifact_id, kMi2);
    EXPECT_EQ(published.location, MemoryLocation::kGpu);
    const ExportRegistration record = runtime_->get_export_registration(gpu);
    EXPECT_NE(record.state, 0);
    EXPECT_FALSE(record.remote_memory_keys.empty());
    // Keys, sizes and generation must equal the replica runtime's record: peers read through what
    // the store hands out, so the two must describe the same export.
    EXPECT_EQ(published.remote_memory_keys, record.remote_memory_keys);
    EXPECT_EQ(published.buffer_sizes, record.buffer_sizes);
    EXPECT_EQ(published.export_generation, record.generation);
    ASSERT_TRUE(published.descriptor.has_value());
    // Both hashes come out of the override "mi2:bafyindex:bafydata", split at its colons; the
    // replica's own id, "art-gpu", holds neither.
    EXPECT_EQ(published.descriptor->index_multihash(), "bafyindex");
    EXPECT_EQ(published.descriptor->data_multihash(), "bafydata");
    EXPECT_EQ(published.descriptor->total_size(), published.memory_size);
    EXPECT_EQ(runtime_->get_replica_publish_state(gpu), 2);
    // GPU replicas go through the call that carries memory information, not the plain
    // `register_replica`.
    EXPECT_EQ(client_->calls().back(), "register_memory_replica");
    // The next pass replaces this runtime in `start()`, and TearDown clears just the last one, so
    // each pass clears its own.
    EXPECT_EQ(runtime_->clear_mem(), 0);
  }
}

TEST_F(MetadataGatewayTest, AnExportRecordIsReusedOnlyWhenItsKeysAndSizesPair) {
  const ReplicaKey gpu = add("art-rec", 0);
  struct Case {
    const char* name;
    ExportRegistration record;
    bool reused;
  };
  // A record is reused when its state is not 0 and it has as many sizes as keys. The second case
  // has two keys but one size; the third pairs one key with one size but has state 0. Each of the
  // two fails one condition.
  const Case cases[] = {
      {"usable", {1, 7, {"key-a", "key-b"}, {10, 20}, "{}"}, true},
      {"sizes_missing", {1, 7, {"key-a", "key-b"}, {10}, ""}, false},
      {"not_present", {0, 7, {"key-a"}, {10}, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites whatever the previous case left, including a record made by a fresh export, so
    // the cases do not depend on their order.
    runtime_->record_export_registration(gpu, c.record);
    // No context id: each case has to publish again for the same replica, and an id already used
    // with success would end the call early.
    ASSERT_TRUE(gateway_->register_replica(gpu, "", "").ok());
    const auto published = client_->replicas().back();
    if (c.reused) {
      EXPECT_EQ(published.remote_memory_keys, c.record.remote_memory_keys);
      EXPECT_EQ(published.export_generation, 7u);
    } else {
      // Exported again: the record the store receives pairs every key with a size.
      EXPECT_NE(published.remote_memory_keys, c.record.remote_memory_keys);
      EXPECT_EQ(published.remote_memory_keys.size(), published.buffer_sizes.size());
    }
  }
}

TEST_F(MetadataGatewayTest, AGpuReplicaThatCannotBeExportedIsPublishedPlainly) {
  const ReplicaKey gpu = add("art-unloaded", 0);
  // Unloading frees the replica's memory but keeps it registered, so the lookup succeeds and the
  // export is what fails.
  ASSERT_TRUE(runtime_->unload_replica(gpu).ok());
  common::memory::testing::LogCapture log;
  ASSERT_TRUE(gateway_->register_replica(gpu, "", "").ok());
  ASSERT_EQ(client_->replicas().size(), 1u);
  EXPECT_EQ(client_->replicas()[0].location, MemoryLocation::kGpu);
  // The export failure does not fail the call. The gateway falls back to the plain registration,
  // which still names the GPU but carries no remote keys, and logs the reason once.
  EXPECT_EQ(client_->calls().back(), "register_replica");
  EXPECT_EQ(log.count("enable_remote_replica_access failed for "), 1);
}

TEST_F(MetadataGatewayTest, IngestionResultsArePublishedOnlyWhenTheyAskAndSucceeded) {
  const ReplicaKey key = add("art-ing");
  struct Case {
    const char* name;
    absl::Status status;
    bool with_key;
    uint8_t publish;
    bool connected;
    bool published;
  };
  // Each of the first four cases breaks one condition for publishing: a good status, a replica
  // key, the publish request and a connected store. The last meets all four.
  const Case cases[] = {
      {"failed", absl::InternalError("load failed"), true, 1, true, false},
      {"no_key", absl::OkStatus(), false, 1, true, false},
      {"not_asked", absl::OkStatus(), true, 0, true, false},
      {"disconnected", absl::OkStatus(), true, 1, false, false},
      {"published", absl::OkStatus(), true, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->set_connected(c.connected);
    const size_t before = client_->replicas().size();
    IngestionResultEvent event;
    event.artifact_id = key.artifact_id;
    event.status = c.status;
    if (c.with_key) event.replica_key = key;
    event.publish = c.publish;
    // A separate context for each case, so that no case can be skipped as a repeat of an earlier
    // one.
    event.publish_context_key = absl::StrCat("ctx-", c.name);
    common::memory::testing::LogCapture log;
    // Sent through the hub rather than by calling the handler, so the gateway's own subscription
    // is tested too. Delivery happens on the dispatcher thread, hence the wait before the count is
    // read.
    context_->ingestion_event_hub()->publish_ingestion_result(event);
    context_->wait_for_runtime_events();
    EXPECT_EQ(client_->replicas().size(), before + (c.published ? 1 : 0));
    // Skipping an ingestion result is normal and must not log either.
    EXPECT_EQ(log.count("HandleIngestionResult"), 0);
  }
  EXPECT_EQ(runtime_->get_replica_publish_state(key), 2);
  // A failing publication is only logged.
  client_->fail_next(absl::UnavailableError("store down"));
  common::memory::testing::LogCapture log;
  // Leaves the context id unset, so this repeat publication of `key` really reaches the store and
  // meets the failure armed above.
  IngestionResultEvent event;
  event.artifact_id = key.artifact_id;
  event.replica_key = key;
  event.publish = 1;
  context_->ingestion_event_hub()->publish_ingestion_result(event);
  context_->wait_for_runtime_events();
  EXPECT_EQ(log.count("HandleIngestionResult: register_replica failed for artifact=art-ing: "), 1);
}

TEST_F(MetadataGatewayTest, DisconnectedStoreMeansNoCallFromAnyForwarderOrThePublisher) {
  client_->set_connected(false);
  // The trace ids belong to the calling thread. They are set here so that the check further down
  // can show that refused calls leave them as they were.
  common::trace::set_current_trace_request_id("req-7");
  common::trace::set_current_trace_artifact_id("art-7");
  // Every call that depends on the store is tried once. The last one publishes a replica that is
  // really loaded, so its refusal comes from the connection and not from a failed lookup.
  const std::vector<absl::Status> answers = {
      gateway_->unregister_replica_by_worker("a", 0),
      gateway_->resolve_key_mapping("k").status(),
      gateway_->get_artifact_index_by_id("a").status(),
      gateway_->get_view_metadata("a", "v").status(),
      gateway_->upsert_key_mapping("k", "a", absl::Seconds(1)),
      gateway_->swap_key_mapping("k", "a", std::nullopt, std::nullopt).status(),
      gateway_->registration_publisher()->publish_registration(RegistrationPublication{}),
      gateway_->registration_publisher()->update_view_state(components::ArtifactViewStateUpdate{}),
      gateway_->register_replica(add("art-d"), "", ""),
  };
  for (const absl::Status& s : answers) {
    EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(s.message(), "GlobalStoreClient not connected");
  }
  EXPECT_TRUE(store_calls().empty());
  EXPECT_EQ(common::trace::current_trace_request_id(), "req-7");
  EXPECT_EQ(common::trace::current_trace_artifact_id(), "art-7");
  // Connected, the forwarders reach the store.
  client_->set_connected(true);
  // The same gateway works again once the client reports itself connected: the connection is
  // checked at each call, not remembered.
  ASSERT_TRUE(gateway_->upsert_key_mapping("k", "a", absl::Seconds(60)).ok());
  auto mapping = gateway_->resolve_key_mapping("k");
  ASSERT_TRUE(mapping.ok()) << mapping.status();
  EXPECT_EQ(mapping->artifact_id, "a");
}

TEST_F(MetadataGatewayTest, RegistrationCallsReachTheBackend) {
  // These answers come from the registration backend, which works without the global store, as the
  // empty call list below confirms.
  EXPECT_EQ(gateway_->abort_registration("r").message(), "registration_id not found");
  EXPECT_EQ(gateway_->keep_alive_registration("r", 5).code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(gateway_->view_bytes_received("r").status().code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(store_calls().empty());

  // A keep-alive hands the backend the lifetime its caller asked for: a registration renewed for
  // a minute is still there 59 seconds on and gone past the minute, beside one left at its 10 ms.
  auto begin = [&] {
    ArtifactRegistration request;
    request.registration_key = "mem_reg:1:1";
    request.tensor_index_data = R"({"w":[0,32,[32],[1],"torch.uint8",0]})";
    request.total_size_bytes = 32;
    // Short enough that a registration nobody renews is long expired after the jumps of the steady
    // clock below.
    request.ttl_ms = 10;
    absl::StatusOr<RegistrationBeginResult> begun = gateway_->begin_registration(request);
    EXPECT_TRUE(begun.ok()) << begun.status();
    return begun.ok() ? begun->registration_id : std::string();
  };
  const std::string renewed = begin();
  const std::string left = begin();
  const std::string late = begin();
  ASSERT_TRUE(gateway_->keep_alive_registration(renewed, 60'000).ok());
  ASSERT_TRUE(gateway_->keep_alive_registration(late, 60'000).ok());
  // At 59 s the registration left at 10 ms has expired, while the two renewed for 60 s have not.
  // The commit below gets DeadlineExceeded rather than NotFound, so a caller can tell an expired
  // registration from an unknown one.
  steady_ns_ += int64_t{59} * 1'000'000'000;
  EXPECT_EQ(gateway_->commit_registration(left).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(gateway_->commit_registration(renewed).ok());
  // 59 s + 2 s = 61 s since the renewal, past its 60 s, so the second renewed registration is gone
  // as well.
  steady_ns_ += int64_t{2} * 1'000'000'000;
  EXPECT_EQ(gateway_->commit_registration(late).status().code(),
            absl::StatusCode::kDeadlineExceeded);
}

// A committed registration is exported for remote reads before it is marked loaded, and its
// publication carries the export's keys, with and without a promotion manager.
// A gateway over a context whose pinned pool could not be made (here: a zero pool size) is a
// configuration that cannot register anything: it ends the process at construction.
TEST(MetadataGatewayDeathTest, AContextWithoutAPinnedPoolEndsTheProcess) {
  // Makes gtest run the test binary again for the child instead of only forking, because a fork
  // copies just the calling thread and locks held by other threads would stay locked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Context and runtime are built inside the statement, so they exist in the child alone and the
  // parent has nothing to clean up. The message is matched to make sure the process ends for this
  // reason and not another.
  EXPECT_DEATH(
      {
        StoreEngineOptions options;
        options.memory_pool_size = 0;
        options.p2p_host = "127.0.0.1";
        RuntimeContext context(std::move(options), RuntimeContext::Seams{});
        ReplicaRuntime runtime(&context);
        MetadataGateway gateway(
            MetadataGateway::Dep{.runtime_context = &context, .replica_runtime = &runtime});
      },
      "MetadataGateway needs a pinned buffer pool");
}

TEST_F(MetadataGatewayTest, ACommittedRegistrationIsExportedThenPublishedThenLoaded) {
  for (bool with_promotion : {false, true}) {
    SCOPED_TRACE(with_promotion ? "promotion_manager" : "direct_record");
    start(with_promotion);
    ArtifactRegistration request;
    request.registration_key = "mem_reg:1:1";
    request.tensor_index_data = R"({"w":[0,32,[32],[1],"torch.uint8",0]})";
    request.total_size_bytes = 32;
    auto begun = gateway_->begin_registration(request);
    ASSERT_TRUE(begun.ok()) << begun.status();
    auto pointer = gateway_->get_registration_gpu_pointer(begun->registration_id);
    ASSERT_TRUE(pointer.ok()) << pointer.status();
    // A different fill in each pass: the fake store outlives the restart, and the same bytes would
    // name the same artifact again.
    const std::string bytes(32, with_promotion ? 'p' : 'd');
    ASSERT_TRUE(cuda::memcpy(*pointer, bytes.data(), 32, cuda::cudaMemcpyHostToDevice).ok());
    auto committed = gateway_->commit_registration(begun->registration_id);
    ASSERT_TRUE(committed.ok()) << committed.status();
    // The counterpart of an engine without a global store, where the commit also succeeds but
    // reports `published` as false.
    EXPECT_TRUE(committed->published);
    const auto replicas = client_->replicas();
    ASSERT_FALSE(replicas.empty());
    EXPECT_EQ(replicas.back().artifact_id, committed->artifact_id);
    EXPECT_FALSE(replicas.back().remote_memory_keys.empty());
    // The verification info names the bytes by key points and samples; nothing reads them whole
    // a second time for segment or full hashes.
    auto info = loader::verification::parse_verification_metadata(replicas.back().verification_json);
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ(info->artifact_size, 32u);
    EXPECT_EQ(info->full_hash, 0u);
    EXPECT_EQ(info->segment_hashes, (std::array<uint64_t, 8>{}));
    // The replica is looked up under the key the commit returned, which is the one later calls
    // have to use, not the registration id.
    auto replica = context_->replica_registry()->find(committed->final_key);
    ASSERT_TRUE(replica.ok()) << replica.status();
    EXPECT_EQ((*replica)->get_memory_state(MemoryLocation::kGpu), replica::MemoryState::kLoaded);
    EXPECT_EQ(runtime_->get_replica_publish_state(committed->final_key), 2);
    EXPECT_EQ(runtime_->clear_mem(), 0);
  }
}

// A commit whose publication fails after the replica was exported (and, for stable DRAM, admitted
// to the stable cache) withdraws the export and the cache entry before it drops the key: left
// behind, peers would read memory the rollback releases. The registration stays pending.
TEST_F(MetadataGatewayTest, ACommitWhosePublicationFailsWithdrawsItsExportAndItsCacheEntry) {
  struct Case {
    const char* name;
    bool stable_dram;
    bool with_promotion;
  };
  const Case cases[] = {
      {"gpu_direct", false, false},
      {"gpu_promotion_manager", false, true},
      {"stable_dram", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.with_promotion);
    absl::Mutex mu;
    std::vector<RemoteAccessEvent> access;
    // The callback writes into `mu` and `access` by reference. The subscription is declared after
    // both, so an assertion that returns early still releases it before they are destroyed.
    auto subscription = context_->subscribe_runtime_events([&](const RuntimeEvent& e) {
      if (const auto* a = std::get_if<RemoteAccessEvent>(&e.payload)) {
        absl::MutexLock lock(&mu);
        access.push_back(*a);
      }
    });
    // Held by the hook, which the cache keeps past this iteration.
    auto evicted = std::make_shared<std::vector<ReplicaKey>>();
    context_->stable_cache()->set_before_lease_release_hook_for_testing(
        [evicted](const ReplicaKey& key) { evicted->push_back(key); });

    ArtifactRegistration request;
    request.registration_key = "mem_reg:1:1";
    request.tensor_index_data = R"({"w":[0,32,[32],[1],"torch.uint8",0]})";
    request.total_size_bytes = 32;
    request.stable_dram = c.stable_dram;
    if (c.stable_dram) request.stable_tier_spec = StableRequirement{};
    auto begun = gateway_->begin_registration(request);
    ASSERT_TRUE(begun.ok()) << begun.status();
    const std::string id = begun->registration_id;
    const std::string bytes(32, 'r');
    if (c.stable_dram) {
      auto memory = gateway_->get_stable_dram_cpu_memory(id);
      ASSERT_TRUE(memory.ok()) << memory.status();
      // Reopening the memfd through /proc gives the test a descriptor of its own, as a client
      // process would have; closing it leaves the region's descriptor usable.
      const int fd = open(absl::StrCat("/proc/self/fd/", memory->region.memfd).c_str(),
                          O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const ssize_t wrote =
          pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(memory->region.offset_bytes));
      // Closed before the write is checked, so a failed assertion does not leak the descriptor.
      close(fd);
      ASSERT_EQ(wrote, 32);
      // The bytes are already in place, so this reports bytes 0 to 32 as written and copies
      // nothing, unlike `ingest_chunk`, which takes a data pointer.
      ASSERT_TRUE(gateway_->ingest_written_range(id, 0, 32).ok());
    } else {
      auto pointer = gateway_->get_registration_gpu_pointer(id);
      ASSERT_TRUE(pointer.ok()) << pointer.status();
      ASSERT_TRUE(cuda::memcpy(*pointer, bytes.data(), 32, cuda::cudaMemcpyHostToDevice).ok());
    }
    // The failure is tied to the operation by name, so other client calls made during the commit
    // cannot use it up and the export is done before the error strikes.
    client_->fail_operation("register_memory_replica", absl::UnavailableError("store down"));
    auto committed = gateway_->commit_registration(id);
    EXPECT_EQ(committed.status(), absl::UnavailableError("store down"));
    // Both access events must have been delivered before the subscription ends, or the withdrawal
    // could be missing from the list.
    context_->wait_for_runtime_events();
    subscription.reset();

    // Exported once under the final key, then withdrawn under it.
    const MemoryLocation location = c.stable_dram ? MemoryLocation::kCpu : MemoryLocation::kGpu;
    absl::MutexLock lock(&mu);
    ASSERT_EQ(access.size(), 2u);
    // A failed commit returns no result, so the final key is taken from the first event.
    const ReplicaKey final_key = access[0].key;
    EXPECT_TRUE(access[0].enabled);
    EXPECT_FALSE(access[1].enabled);
    EXPECT_EQ(access[1].key, final_key);
    EXPECT_EQ(access[0].location, location);
    EXPECT_EQ(access[1].location, location);
    EXPECT_EQ(runtime_->get_export_registration(final_key).state, 0);
    EXPECT_FALSE(context_->replica_registry()->find(final_key).ok());
    if (c.stable_dram) {
      // The stable cache drops its entry once and under the same key. The entry is gone and no
      // bytes stay accounted, so the failed commit leaves no room taken in the cache.
      EXPECT_EQ(*evicted, std::vector<ReplicaKey>{final_key});
      EXPECT_FALSE(context_->stable_cache()->entry(final_key).has_value());
      EXPECT_EQ(context_->stable_cache()->bytes_used(), 0u);
    } else {
      EXPECT_TRUE(evicted->empty());
    }
    // Still pending, its memory released: only an abort is left to it.
    EXPECT_TRUE(gateway_->abort_registration(id).ok());
  }
}

// A commit sets the publish state of every key of its artifact on the committed device (its
// views too, and also when the artifact was there already), by whether the store is reachable.
TEST_F(MetadataGatewayTest, ACommitSetsThePublishStateOfItsArtifactsKeysOnItsDevice) {
  ArtifactRegistration request;
  request.registration_key = "mem_reg:1:1";
  request.tensor_index_data = R"({"w":[0,32,[32],[1],"torch.uint8",0]})";
  request.total_size_bytes = 32;
  // Commits the same 32 bytes again and again: after the first, the artifact exists.
  auto commit = [&]() -> absl::StatusOr<RegistrationCommitResult> {
    auto begun = gateway_->begin_registration(request);
    if (!begun.ok()) return begun.status();
    auto pointer = gateway_->get_registration_gpu_pointer(begun->registration_id);
    if (!pointer.ok()) return pointer.status();
    const std::string bytes(32, 'k');
    if (absl::Status s = cuda::memcpy(*pointer, bytes.data(), 32, cuda::cudaMemcpyHostToDevice);
        !s.ok()) {
      return s;
    }
    return gateway_->commit_registration(begun->registration_id);
  };
  auto first = commit();
  ASSERT_TRUE(first.ok()) << first.status();
  // This first commit has to create the artifact, so that the later ones take the path where it
  // exists already.
  ASSERT_FALSE(first->existed);
  const std::string id = first->artifact_id;
  const DeviceKey here = first->location;
  ASSERT_EQ(here.kind, DeviceKey::Kind::kGpu);

  struct Case {
    const char* name;
    ReplicaKey key;
    bool on_device;
  };
  // Beside the committed key and a view on the same device, the cases vary what must match: GPU
  // index, UUID, device kind and artifact id. The UUID case keeps the index unchanged, so
  // comparing the index alone would wrongly mark it.
  const Case cases[] = {
      {"committed", first->final_key, true},
      {"view_on_device", ReplicaKey{id, "v1", here, 0}, true},
      {"other_gpu", ReplicaKey{id, std::nullopt, DeviceKey{here.kind, here.device_id + 1, ""}, 0},
       false},
      {"other_uuid",
       ReplicaKey{id, std::nullopt, DeviceKey{here.kind, here.device_id, here.uuid + "-other"}, 0},
       false},
      {"host", ReplicaKey{id, std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0}, false},
      {"other_artifact", ReplicaKey{"cgid:other", std::nullopt, here, 0}, false},
  };
  for (const Case& c : cases) {
    if (c.key == first->final_key) continue;
    // What the replica contains does not matter here, because the publish state is set by matching
    // the registered key.
    ASSERT_TRUE(context_->replica_registry()->register_instance(c.key, disk_.loaded("filler")).ok())
        << c.name;
  }
  // Disconnected comes first, so the matching keys go from 1 to 2 and the second pass also shows
  // that a later commit replaces an earlier state. Keys that do not match stay at 0 in both
  // passes.
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    client_->set_connected(connected);
    auto again = commit();
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_TRUE(again->existed);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(runtime_->get_replica_publish_state(c.key), c.on_device ? (connected ? 2 : 1) : 0);
    }
  }
}

// The publisher against a scripted global store, through the real client.
class RegistrationPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = marrowgate::testing::ScriptedServer::start_global_store();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    StoreEngineOptions options;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    options.p2p_host = "127.0.0.1";
    // An address instead of a ready client makes the context build the real one, so these tests
    // see the messages as they arrive at the server.
    options.global_store_address = server_->address();
    RuntimeContext::Seams seams;
    seams.host_capacity = [] { return absl::StatusOr<uint64_t>(uint64_t{64} << 30); };
    context_ = std::make_unique<RuntimeContext>(std::move(options), std::move(seams));
    ASSERT_TRUE(context_->start().ok());
    ASSERT_NE(context_->global_store_client(), nullptr);
    // A routable address to advertise on any host, one with only loopback too; nothing here
    // connects to it (a documentation address).
    context_->set_registration_identity(RegistrationIdentity{
        .node_id = "node-1", .node_address = "192.0.2.10", .grpc_port = 7000, .p2p_port = 7001});
    runtime_ = std::make_unique<ReplicaRuntime>(context_.get());
    gateway_ = std::make_unique<MetadataGateway>(
        MetadataGateway::Dep{.runtime_context = context_.get(), .replica_runtime = runtime_.get()});
  }
  // The server is not released here: it outlives the context, whose client talks to it.
  void TearDown() override {
    gateway_.reset();
    runtime_.reset();
    context_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  DiskReplicas disk_{"registration-publisher"};
  std::unique_ptr<marrowgate::testing::ScriptedServer> server_;
  std::unique_ptr<RuntimeContext> context_;
  std::unique_ptr<ReplicaRuntime> runtime_;
  std::unique_ptr<MetadataGateway> gateway_;
};

TEST_F(RegistrationPublisherTest, SendsADescriptorOnlyWithAMultihashAndTheIdKindItNames) {
  struct Case {
    const char* name;
    std::string index_multihash, data_multihash;
    int32_t id_kind;
    bool descriptor;
    common::v1::ArtifactIdKind want_kind;
  };
  // One hash, either of them, is enough for a descriptor; with neither, the id kind is ignored and
  // none is sent. Of the kinds tried, 2 becomes CGID, while 0, 1 and 7 become MI2.
  const Case cases[] = {
      {"no_multihash", "", "", 2, false, common::v1::ARTIFACT_ID_KIND_UNSPECIFIED},
      {"data_only", "", "bafydata", 1, true, common::v1::ARTIFACT_ID_KIND_MI2},
      {"both_cgid", "bafyindex", "bafydata", 2, true, common::v1::ARTIFACT_ID_KIND_CGID},
      {"kind_0", "bafyindex", "", 0, true, common::v1::ARTIFACT_ID_KIND_MI2},
      {"kind_7", "bafyindex", "", 7, true, common::v1::ARTIFACT_ID_KIND_MI2},
  };
  common::trace::set_current_trace_request_id("req-p");
  common::trace::set_current_trace_artifact_id("art-p");
  // The server keeps the requests of all cases, so the running index picks the one this case sent.
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationPublication publication;
    publication.artifact_id = absl::StrCat("cgid:", c.name);
    publication.device = DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
    publication.total_size_bytes = 4096;
    publication.remote_memory_keys = {"key-0"};
    publication.buffer_sizes = {4096};
    publication.index_multihash = c.index_multihash;
    publication.data_multihash = c.data_multihash;
    publication.id_kind = c.id_kind;
    const absl::Status published =
        gateway_->registration_publisher()->publish_registration(publication);
    ASSERT_TRUE(published.ok()) << published;
    const auto request = server_->calls("RegisterReplica")
                             .at(index++)
                             .request_as<global_store::v1::RegisterReplicaRequest>();
    EXPECT_EQ(request.artifact_id(), publication.artifact_id);
    EXPECT_EQ(request.worker_id(), "local");
    EXPECT_EQ(request.max_concurrency(), 1u);
    EXPECT_EQ(request.has_artifact_descriptor(), c.descriptor);
    if (c.descriptor) {
      const auto& d = request.artifact_descriptor();
      EXPECT_EQ(d.index_multihash(), c.index_multihash);
      EXPECT_EQ(d.data_multihash(), c.data_multihash);
      EXPECT_EQ(d.id_kind(), c.want_kind);
      EXPECT_EQ(d.total_size(), 4096u);
      EXPECT_EQ(d.schema_version(), "v3");
    }
    // The publication sets no generation, and 1 is what goes out.
    EXPECT_EQ(request.mem_info().transport().export_generation(), 1u);
    // Publishing leaves the caller's trace ids in place on success too, not just when the call is
    // refused for want of a connection.
    EXPECT_EQ(common::trace::current_trace_request_id(), "req-p");
    EXPECT_EQ(common::trace::current_trace_artifact_id(), "art-p");
  }
}

TEST_F(RegistrationPublisherTest, ASecondCallWithAContextInFlightReturnsAtOnce) {
  auto replica = disk_.loaded("art-flight");
  ASSERT_NE(replica, nullptr);
  ASSERT_TRUE(context_->replica_registry()->register_instance(replica->key(), replica).ok());
  global_store::v1::RegisterReplicaResponse answer;
  answer.set_status(global_store::v1::STATUS_OK);
  answer.set_replica_id("replica-slow");
  // Holding the answer back for 3 s keeps the first publication in flight while the second call is
  // made.
  server_->script("RegisterReplica",
                  marrowgate::testing::ScriptedAnswer::ok(answer, absl::Seconds(3)));
  const int verbosity = FLAGS_v;
  // The in-flight notice counted below is a verbose message; the old level is put back once the
  // thread has been joined.
  FLAGS_v = 1;
  common::memory::testing::LogCapture log;
  absl::Status first;
  std::thread publisher(
      [&] { first = gateway_->register_replica(replica->key(), "", "ctx-flight"); });
  // Once the server has seen the request, the first call has already entered its context, so the
  // second cannot overtake it and become the publisher itself.
  ASSERT_TRUE(server_->wait_for_calls("RegisterReplica", 1, absl::Seconds(30)));
  // The first publication is still waiting for its answer.
  EXPECT_TRUE(gateway_->register_replica(replica->key(), "", "ctx-flight").ok());
  // `first` is written by the thread, so it may be read only after the join.
  publisher.join();
  FLAGS_v = verbosity;
  EXPECT_EQ(log.count("Publish context ctx-flight already in flight for artifact=art-flight"), 1);
  EXPECT_TRUE(first.ok()) << first;
  EXPECT_EQ(server_->calls("RegisterReplica").size(), 1u);
  // The id comes from the delayed answer, which shows that the first call completed normally
  // despite the second.
  EXPECT_EQ(runtime_->get_global_replica_id(replica->key()), "replica-slow");
  // This fixture's TearDown does not clear the runtime's replicas, so the test that registered one
  // does it.
  EXPECT_EQ(runtime_->clear_mem(), 0);
}

}  // namespace
}  // namespace marrowgate::store::runtime::metadata

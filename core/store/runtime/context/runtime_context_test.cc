/*
 * Exercises the size rules, the shared disk spill check and the life cycle of a `RuntimeContext`
 * from construction through start to shutdown. The context tests build on one small configuration
 * and change just the option under test, while seams replace the GPU calls or the host capacity
 * where a real machine would give varying answers. Construction already yields usable events,
 * registry and pool; start adds devices, the listener and the stable cache, and shutdown takes
 * services down again. Events are delivered on another thread, so a test publishes, waits for the
 * events to drain, and then looks at the effect.
 */
#include "core/store/runtime/context/runtime_context.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/testing/dead_address.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "gtest/gtest.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::runtime {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
// The 64-bit base matters: the host size of `64 * kGiB` used below is 2^36 and would not fit in 32
// bits.
constexpr uint64_t kGiB = 1ull << 30;

// A small engine pinned pool, an ephemeral loopback listener and no global store.
StoreEngineOptions small_options() {
  StoreEngineOptions options;
  // The sizes have to agree with each other or `start()` refuses them: the 4 MiB pool holds four 1
  // MiB slices, and the 4 MiB artifact chunk is a whole number (4) of those slices. A test that
  // changes one of them must keep this relation unless it wants the start to fail.
  options.memory_pool_size = 4 * kMiB;
  options.tx_slice_bytes = 1 * kMiB;
  options.artifact_chunk_bytes = 4 * kMiB;
  options.io_threads = 1;
  options.p2p_host = "127.0.0.1";
  return options;
}

TEST(SizeRulesTest, FirstBrokenRuleIsReported) {
  const MemoryTiersConfig tiers{.stable_bytes = 8 * kGiB, .preemptible_low_watermark_ratio = 0.4};
  // Each helper copies the valid `tiers` and spoils one field, so a tier case can fail on that
  // field alone.
  auto with_ratio = [&](double ratio) {
    MemoryTiersConfig t = tiers;
    t.preemptible_low_watermark_ratio = ratio;
    return t;
  };
  auto with_stable = [&](uint64_t stable) {
    MemoryTiersConfig t = tiers;
    t.stable_bytes = stable;
    return t;
  };
  struct Case {
    const char* name;
    // `host_capacity` is left unset in the table; the loop below fills it in for each case.
    SizeRuleInputs in;
    std::string message;  // empty: passes
  };
  // With 32 MiB slices this chunk is exactly 8 slices, so the multiple rule accepts it.
  const uint64_t default_chunk = 256 * kMiB;
  // A failing case keeps the rules checked before its own satisfied, so the expected message also
  // pins the order. For example, 256-byte slices break both alignment rules and must report
  // DIRECT_IO, while 512 passes that one and stops at the page size. For the capacity cases the
  // host has 64 GiB: 60 pinned leaves 4, less than the 8 GiB stable tier; 70 pinned must give 0
  // and not a wrapped unsigned difference; 56 pinned leaves exactly 8, which is still accepted.
  const Case cases[] = {
      {"no pool", {.slice_bytes = 0}, "Pinned buffer pool slice size must be non-zero"},
      {"tx differs",
       {.slice_bytes = 8192, .tx_slice_bytes = 4096, .artifact_chunk_bytes = 8192},
       "Pinned buffer pool slice_bytes must match options.tx_slice_bytes"},
      {"tx 0 skips rule 2",
       {.slice_bytes = 8192, .tx_slice_bytes = 0, .artifact_chunk_bytes = default_chunk},
       ""},
      {"default chunk with 32 MiB slices",
       {.slice_bytes = 32 * kMiB,
        .tx_slice_bytes = 32 * kMiB,
        .artifact_chunk_bytes = default_chunk},
       ""},
      {"chunk not a multiple",
       {.slice_bytes = 8192, .artifact_chunk_bytes = 12288},
       "artifact_chunk_bytes must be a multiple of pinned slice_bytes"},
      {"slice 256",
       {.slice_bytes = 256, .artifact_chunk_bytes = 1024},
       "Pinned buffer block size must be aligned to DIRECT_IO"},
      {"slice 512",
       {.slice_bytes = 512, .artifact_chunk_bytes = 1024},
       "Pinned buffer block size must be aligned to page size"},
      {"slice 8192", {.slice_bytes = 8192, .artifact_chunk_bytes = 8192}, ""},
      {"stable 0",
       {.slice_bytes = 4096, .artifact_chunk_bytes = 4096, .memory_tiers = with_stable(0)},
       "engine.memory_tiers.stable_bytes must be greater than 0 when configured"},
      {"ratio 0",
       {.slice_bytes = 4096, .artifact_chunk_bytes = 4096, .memory_tiers = with_ratio(0.0)},
       "engine.memory_tiers.preemptible_low_watermark_ratio must be between 0 and 1"},
      {"ratio 1",
       {.slice_bytes = 4096, .artifact_chunk_bytes = 4096, .memory_tiers = with_ratio(1.0)},
       "engine.memory_tiers.preemptible_low_watermark_ratio must be between 0 and 1"},
      {"stable over capacity",
       {.slice_bytes = 4096,
        .artifact_chunk_bytes = 4096,
        .memory_tiers = tiers,
        .pinned_bytes = 60 * kGiB},
       "engine.memory_tiers.stable_bytes=8589934592 exceeds UMA capacity 4294967296 bytes "
       "(host=68719476736 pinned_pool=64424509440)"},
      {"pinned over host",
       {.slice_bytes = 4096,
        .artifact_chunk_bytes = 4096,
        .memory_tiers = tiers,
        .pinned_bytes = 70 * kGiB},
       "engine.memory_tiers.stable_bytes=8589934592 exceeds UMA capacity 0 bytes "
       "(host=68719476736 pinned_pool=75161927680)"},
      {"stable equal to capacity",
       {.slice_bytes = 4096,
        .artifact_chunk_bytes = 4096,
        .memory_tiers = tiers,
        .pinned_bytes = 56 * kGiB},
       ""},
  };
  // Taken by value because the table is const and the loop sets `host_capacity` on its own copy.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.in.host_capacity = [] { return absl::StatusOr<uint64_t>(64 * kGiB); };
    const absl::Status status = check_size_rules(c.in);
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      // Broken rules share one status code, so only the exact message tells which rule fired.
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), c.message);
    }
  }
}

TEST(SizeRulesTest, HostCapacityFailureIsReturned) {
  // One stable byte and a ratio of 0.5 pass the rules on the tiers themselves, so the check gets
  // as far as asking for the host capacity. The error must come back unchanged, with its own code,
  // and not be turned into an invalid argument.
  SizeRuleInputs in{
      .slice_bytes = 4096,
      .artifact_chunk_bytes = 4096,
      .memory_tiers = MemoryTiersConfig{.stable_bytes = 1, .preemptible_low_watermark_ratio = 0.5}};
  in.host_capacity = [] { return absl::StatusOr<uint64_t>(absl::UnavailableError("no meminfo")); };
  EXPECT_EQ(check_size_rules(in), absl::UnavailableError("no meminfo"));
}

TEST(SpillCheckTest, NeedsPathAndConnectedClient) {
  auto client = std::make_shared<components::testing::FakeGlobalStoreClient>();
  // The check takes a weak pointer, so it has to cope with a client that is disconnected, already
  // destroyed or was never set. All three give the same error below.
  std::weak_ptr<components::IGlobalStoreClient> weak = client;
  // The client is connected at this point, so the empty path alone causes the error.
  EXPECT_EQ(check_shared_disk_spill("", weak),
            absl::FailedPreconditionError("storage_path is required for shared disk spill"));
  EXPECT_TRUE(check_shared_disk_spill("/models", weak).ok());
  client->set_connected(false);
  const absl::Status unavailable =
      absl::FailedPreconditionError("global store unavailable for shared disk spill");
  EXPECT_EQ(check_shared_disk_spill("/models", weak), unavailable);
  // Drops the only strong reference, so `weak` is expired from here on.
  client.reset();
  EXPECT_EQ(check_shared_disk_spill("/models", weak), unavailable);
  EXPECT_EQ(check_shared_disk_spill("/models", {}), unavailable);
}

TEST(RuntimeContextTest, ConstructionBuildsTheAlwaysPresentServices) {
  StoreEngineOptions options = small_options();
  // Zero selects the default chunk size, expected below as 256 MiB; the pool's chunk size still
  // follows `tx_slice_bytes`.
  options.artifact_chunk_bytes = 0;
  RuntimeContext context(options);
  EXPECT_EQ(context.artifact_chunk_bytes(), 256 * kMiB);
  ASSERT_NE(context.memory_pool(), nullptr);
  EXPECT_EQ(context.memory_pool()->chunk_size(), 1 * kMiB);
  EXPECT_NE(context.device_manager(), nullptr);
  EXPECT_NE(context.replica_registry(), nullptr);
  EXPECT_NE(context.metrics(), nullptr);
  EXPECT_NE(context.ingestion_event_hub(), nullptr);
  EXPECT_NE(context.view_hash_computer(), nullptr);
  EXPECT_NE(context.async_runtime(), nullptr);
  ASSERT_NE(context.communication_manager(), nullptr);
  // The communication manager exists from construction but does not listen until `start()`, so a
  // non-null pointer does not mean that a port is bound.
  EXPECT_FALSE(context.communication_manager()->initialized());
  EXPECT_EQ(context.stable_cache(), nullptr);
  EXPECT_EQ(context.global_store_client(), nullptr);
  EXPECT_EQ(context.memory_tier_budget(), nullptr);
  EXPECT_TRUE(static_cast<bool>(context.event_publisher()));
  EXPECT_FALSE(context.started());
}

TEST(RuntimeContextTest, EventsFlowBeforeStart) {
  RuntimeContext context(small_options());
  std::vector<RuntimeEventKind> seen;
  // The subscription has to stay alive for the callback to be called, since destroying it removes
  // the subscriber. It is declared after `seen`, so it is destroyed first and the callback is gone
  // before the vector it writes to.
  auto subscription =
      context.subscribe_runtime_events([&](const RuntimeEvent& e) { seen.push_back(e.kind); });
  ASSERT_NE(subscription, nullptr);
  context.event_publisher().publish(RuntimeEvent{.kind = RuntimeEventKind::kReplicaRemoved});
  // The callback runs on the dispatcher's thread. Without this wait the comparison could run
  // before the delivery and would race with the `push_back`.
  context.wait_for_runtime_events();
  EXPECT_EQ(seen, std::vector<RuntimeEventKind>{RuntimeEventKind::kReplicaRemoved});
}

TEST(RuntimeContextTest, PublishContextKeysShareOneSequence) {
  RuntimeContext context(small_options());
  // A key reads `pubctx_<worker>_<nanos>_<sequence>`. Splitting on the underscore gives four parts
  // only while the worker id has none itself, as with `local` and `w7`.
  auto parts = [](const std::string& key) {
    return std::vector<std::string>(absl::StrSplit(key, '_'));
  };
  const std::vector<std::string> first = parts(context.make_publish_context_key());
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], "pubctx");
  EXPECT_EQ(first[1], "local");
  int64_t nanos = 0;
  EXPECT_TRUE(absl::SimpleAtoi(first[2], &nanos));
  EXPECT_GT(nanos, 0);
  EXPECT_EQ(first[3], "1");

  // Changing the identity replaces the worker part but must not restart the sequence: the next key
  // ends in 2, not 1.
  context.set_registration_identity(RegistrationIdentity{.worker_id = "w7"});
  const std::vector<std::string> second = parts(context.make_publish_context_key());
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1], "w7");
  EXPECT_EQ(second[3], "2");
}

TEST(RuntimeContextTest, StartWithoutGlobalStoreAndShutdownAreIdempotent) {
  RuntimeContext context(small_options());
  ASSERT_TRUE(context.start().ok());
  EXPECT_TRUE(context.started());
  EXPECT_EQ(context.global_store_client(), nullptr);
  EXPECT_NE(context.stable_cache(), nullptr);
  // The default device manager is used here, so this test, like the others that expect `start()`
  // to succeed, needs a GPU backend that reports at least one device.
  EXPECT_GT(context.device_manager()->device_count(), 0);
  ASSERT_TRUE(context.communication_manager()->initialized());
  // The options do not ask for a particular port; `start()` writes the port that was actually
  // bound back into the context's options, where callers can read it.
  EXPECT_NE(context.options().p2p_port, 0);
  EXPECT_EQ(context.options().p2p_port, context.communication_manager()->port());

  // Holding a reference keeps the first cache alive, so a cache rebuilt by the second `start()`
  // could not reuse its address and pass the comparison by chance.
  const auto cache = context.stable_cache();
  EXPECT_TRUE(context.start().ok());
  EXPECT_EQ(context.stable_cache(), cache);

  context.shutdown();
  EXPECT_FALSE(context.started());
  EXPECT_EQ(context.stable_cache(), nullptr);
  EXPECT_EQ(context.communication_manager(), nullptr);
  // The second call finds the context already stopped and has to return without touching the
  // services that are now null.
  context.shutdown();
}

TEST(RuntimeContextTest, HostReserveIsMadeAtStartForSharedMemoryOnly) {
  struct Case {
    const char* name;
    bool shared_memory;
    uint64_t prefault_bytes;
    bool reserve;
  };
  // The reserve needs both conditions: shared memory switched on and a non-zero prefault size. The
  // second and third cases each remove one of them.
  const Case cases[] = {{"prefaulted", true, 2 * kMiB, true},
                        {"off_by_default", true, 0, false},
                        {"anonymous_regions", false, 2 * kMiB, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEngineOptions options = small_options();
    options.cpu_shared_memory_enabled = c.shared_memory;
    options.cpu_shared_memory_prefault_bytes = c.prefault_bytes;
    RuntimeContext context(options);
    // Construction must not take the host memory yet; the reserve belongs to the time between
    // start and shutdown.
    EXPECT_EQ(context.host_reserve(), nullptr);
    ASSERT_TRUE(context.start().ok());
    ASSERT_EQ(context.host_reserve() != nullptr, c.reserve);
    if (c.reserve) {
      EXPECT_EQ(context.host_reserve()->bytes(), c.prefault_bytes);
      EXPECT_TRUE(context.host_reserve()->ready());  // filled before start returned
    }
    context.shutdown();
    EXPECT_EQ(context.host_reserve(), nullptr);
  }
}

TEST(RuntimeContextTest, EmptyHostListensOnEveryInterface) {
  StoreEngineOptions options = small_options();
  options.p2p_host.clear();
  // Installed before the start so that the listening message is captured. The expected text stops
  // at the colon because the port is chosen at run time.
  common::memory::testing::LogCapture log;
  RuntimeContext context(options);
  ASSERT_TRUE(context.start().ok());
  EXPECT_EQ(log.count("RuntimeContext: communication manager listening on 0.0.0.0:"), 1);
  EXPECT_NE(context.communication_manager()->port(), 0);
}

TEST(RuntimeContextTest, BrokenSizeRuleStopsTheStartBeforeAnyService) {
  StoreEngineOptions options = small_options();
  // 1.5 MiB is one and a half of the 1 MiB slices, so the multiple rule rejects it. The
  // constructor still accepts the value; it is `start()` that reports it.
  options.artifact_chunk_bytes = 3 * kMiB / 2;
  RuntimeContext context(options);
  EXPECT_EQ(context.start(), absl::InvalidArgumentError(
                                 "artifact_chunk_bytes must be a multiple of pinned slice_bytes"));
  EXPECT_FALSE(context.started());
  // An uninitialized listener and a device count of 0 show that the rules are checked before
  // either service is brought up, so a refused start leaves nothing to undo.
  EXPECT_FALSE(context.communication_manager()->initialized());
  EXPECT_EQ(context.device_manager()->device_count(), 0);
  EXPECT_EQ(context.stable_cache(), nullptr);
}

TEST(RuntimeContextTest, HostWithoutGpusFailsTheStart) {
  components::DeviceManager::GpuCalls calls =
      components::DeviceManager::GpuCalls::process_backend();
  // Only the device count is replaced; the other calls stay those of the process backend. This
  // must happen before `calls` is moved into the device manager.
  calls.get_device_count = [](int* count) {
    *count = 0;
    return absl::OkStatus();
  };
  RuntimeContext::Seams seams;
  seams.device_manager = std::make_unique<components::DeviceManager>(std::move(calls));
  RuntimeContext context(small_options(), std::move(seams));
  const absl::Status status = context.start();
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "No GPUs found");
  EXPECT_FALSE(context.started());
  EXPECT_EQ(context.stable_cache(), nullptr);
  context.shutdown();  // not started: nothing to take down
  // Shutdown resets the communication manager only for a context that had started; after a failed
  // start it is still there.
  EXPECT_NE(context.communication_manager(), nullptr);
}

TEST(RuntimeContextTest, SuppliedClientIsAdoptedWithoutConnecting) {
  auto client = std::make_shared<components::testing::FakeGlobalStoreClient>();
  StoreEngineOptions options = small_options();
  options.global_store_client = client;
  options.global_store_address = "127.0.0.1:1";  // ignored when a client is supplied
  RuntimeContext context(options);
  // Set before the start, this identity must have reached the supplied client by the time
  // `start()` returns. A later change, as with `node-b` below, is passed on to the client without
  // another start.
  context.set_registration_identity(RegistrationIdentity{.worker_id = "w1",
                                                         .node_id = "node-a",
                                                         .node_address = "10.0.0.9",
                                                         .grpc_port = 7000,
                                                         .p2p_port = 7001});
  ASSERT_TRUE(context.start().ok());
  EXPECT_EQ(context.global_store_client(), client);
  for (const std::string& call : client->calls()) EXPECT_NE(call, "connect");
  EXPECT_EQ(client->identity().node_id, "node-a");
  EXPECT_EQ(client->identity().node_address, "10.0.0.9");
  EXPECT_EQ(client->identity().grpc_port, 7000u);
  EXPECT_EQ(client->identity().p2p_port, 7001u);

  context.set_registration_identity(RegistrationIdentity{.node_id = "node-b"});
  EXPECT_EQ(client->identity().node_id, "node-b");
}

// Requests that read the global store client while the shutdown drops it get the client or
// none, never a torn pointer: a reader's copy stays usable after the shutdown. The context holds
// the only reference of a client it connected, so a copy racing the reset touches a freed client
// (what the sanitizers see); the test bounds every wait on what the readers observed.
TEST(RuntimeContextTest, ReadersRacingTheShutdownGetTheClientOrNone) {
  auto server = marrowgate::testing::ScriptedServer::start_global_store();
  ASSERT_TRUE(server.ok()) << server.status();
  StoreEngineOptions options = small_options();
  options.global_store_address = (*server)->address();
  RuntimeContext context(options);
  ASSERT_TRUE(context.start().ok());
  // Kept weak so that the test itself does not extend the client's life; a strong copy here would
  // make the final `expired()` check fail.
  const std::weak_ptr<components::IGlobalStoreClient> adopted = context.global_store_client();
  ASSERT_FALSE(adopted.expired());

  constexpr int kReaders = 4;
  std::atomic<int> reading{0};
  std::atomic<int> saw_none{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      bool counted = false;
      while (true) {
        // One reader also sets the identity, so the shutdown races with a path on which the
        // context itself uses the client, not just with the getter.
        if (i == 0) context.set_registration_identity(RegistrationIdentity{.node_id = "node-a"});
        const std::shared_ptr<components::IGlobalStoreClient> held = context.global_store_client();
        // A null client is the readers' only way out of the loop, so they end once the shutdown
        // has dropped it.
        if (held == nullptr) break;
        // While `held` keeps the client alive, `lock()` yields that same pointer; any other value
        // means the copy was not a proper one.
        if (held != adopted.lock()) torn.store(true);
        held->is_connected();  // usable while held
        // `exchange` returns the old value, so each reader adds to `reading` once, after its first
        // full use of the client, however often it loops.
        if (!std::exchange(counted, true)) reading.fetch_add(1);
      }
      saw_none.fetch_add(1);
    });
  }
  // Every reader is at work before the shutdown drops the client.
  const bool all_reading = common::testing::eventually([&] { return reading.load() == kReaders; });
  // Runs even if the readers were not all seen at work, because they leave their loops only after
  // it. The assertion on `all_reading` waits until after the joins: returning earlier would
  // destroy joinable threads and terminate the process.
  context.shutdown();
  for (std::thread& reader : readers) reader.join();
  ASSERT_TRUE(all_reading);
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(saw_none.load(), kReaders);
  EXPECT_EQ(context.global_store_client(), nullptr);
  EXPECT_TRUE(adopted.expired()) << "the context or a reader still holds the client";
}

TEST(RuntimeContextTest, UnreachableGlobalStoreLeavesNoClient) {
  auto server = marrowgate::testing::ScriptedServer::start_global_store();
  ASSERT_TRUE(server.ok()) << server.status();
  (*server)->script("HealthCheck", marrowgate::testing::ScriptedAnswer::error(
                                       grpc::StatusCode::UNAVAILABLE, "no"));
  const components::testing::DeadAddress dead;
  struct Case {
    const char* name;
    std::string address;
  };
  // Two ways to fail: a server that answers the health check with an error, and an address where
  // nothing accepts the connection. In both, `start()` still succeeds and the context runs without
  // a client.
  const Case cases[] = {{"store refuses", (*server)->address()},
                        {"connection refused", dead.address()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEngineOptions options = small_options();
    options.global_store_address = c.address;
    // A new capture for each case keeps the count at one failure message per start.
    common::memory::testing::LogCapture log;
    RuntimeContext context(options);
    ASSERT_TRUE(context.start().ok());
    EXPECT_EQ(context.global_store_client(), nullptr);
    EXPECT_EQ(log.count("RuntimeContext: GlobalStoreClient init failed: "), 1);
  }
  // Only the first case reaches the server, so a single call also shows that a refused health
  // check is not retried during the start.
  EXPECT_EQ((*server)->calls("HealthCheck").size(), 1u);
}

TEST(RuntimeContextTest, ReachableGlobalStoreIsConnectedAndAdopted) {
  auto server = marrowgate::testing::ScriptedServer::start_global_store();
  ASSERT_TRUE(server.ok()) << server.status();
  StoreEngineOptions options = small_options();
  options.global_store_address = (*server)->address();
  common::memory::testing::LogCapture log;
  RuntimeContext context(options);
  ASSERT_TRUE(context.start().ok());
  ASSERT_NE(context.global_store_client(), nullptr);
  EXPECT_EQ(log.count("RuntimeContext: connected to Global Store at " + (*server)->address()), 1);
}

TEST(RuntimeContextTest, RemovedReplicaLeavesTheStableCacheAndShutdownReleasesTheRegistry) {
  StoreEngineOptions options = small_options();
  // The 64 MiB tier fits easily in the 1 GiB host reported by the seam below, so the result does
  // not depend on the memory of the machine running the test.
  options.memory_tiers =
      MemoryTiersConfig{.stable_bytes = 64 * kMiB, .preemptible_low_watermark_ratio = 0.5};
  RuntimeContext::Seams seams;
  seams.host_capacity = [] { return absl::StatusOr<uint64_t>(kGiB); };
  RuntimeContext context(options, std::move(seams));
  ASSERT_TRUE(context.start().ok());
  ASSERT_NE(context.memory_tier_budget(), nullptr);
  EXPECT_EQ(context.memory_tier_budget()->snapshot().stable_total_bytes, 64 * kMiB);

  // A loaded host replica of two chunks, registered in the context and admitted to the tier.
  auto runtime = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{1, 1, "context-test-replica"});
  const uint64_t size = 2 * common::memory::testing::kTestSlice;
  auto bytes = std::make_shared<std::string>(size, 'x');
  replica::ReplicaConfig config;
  // The aliasing `shared_ptr` points at the characters but shares ownership of the string, so the
  // buffer lives as long as the source that refers to it.
  config.source = InlineBufferSource{
      std::shared_ptr<const uint8_t>(bytes, reinterpret_cast<const uint8_t*>(bytes->data())),
      bytes->size()};
  config.replica_id = "a";
  config.pinned_pool = common::memory::testing::make_test_pool(4);
  config.async_runtime = runtime;
  config.uma_chunk_bytes = common::memory::testing::kTestSlice;
  config.staging_chunk_count = 1;
  auto made = replica::Replica::create(std::move(config));
  ASSERT_TRUE(made.ok()) << made.status();
  // Moves the replica out of `made`, which leaves `r` as the test's own strong reference. The
  // expiry check at the end relies on no other being kept here.
  std::shared_ptr<replica::Replica> r(std::move(*made));
  r->load_controller()->attach_memory_tier_budget(context.memory_tier_budget());
  const loading::ReplicaKey key{"a", std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};
  ASSERT_TRUE(context.replica_registry()->register_instance(key, r).ok());
  const auto cache = context.stable_cache();
  StableRequirement best_effort;
  auto admitted = cache->admit({key, r, size, best_effort});
  ASSERT_TRUE(admitted.ok()) << admitted.status();
  ASSERT_TRUE(cache->entry(key).has_value());

  // Nothing removes the entry from the cache directly; the event alone must make the context drop
  // it and give the bytes back to the budget.
  context.event_publisher().publish(
      RuntimeEvent{.kind = RuntimeEventKind::kReplicaRemoved, .payload = ReplicaEvent{key, size}});
  context.wait_for_runtime_events();
  EXPECT_FALSE(cache->entry(key).has_value());
  EXPECT_EQ(cache->bytes_used(), 0u);
  EXPECT_EQ(context.memory_tier_budget()->snapshot().stable_used_bytes, 0u);

  // With the cache entry gone and `r` reset, the registration is what can still hold the replica.
  // The weak pointer therefore expires only if the shutdown releases it, even though the test
  // still holds `cache`.
  const std::weak_ptr<replica::Replica> weak = r;
  r.reset();
  context.shutdown();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(context.replica_registry()->find(key).status().code(), absl::StatusCode::kNotFound);
  // The test owns this runtime, so the context's shutdown does not drain it. The 30-second
  // deadline turns work that never finishes into a failure instead of a hang.
  ASSERT_TRUE(runtime->drain(absl::Now() + absl::Seconds(30)).ok());
}

}  // namespace
}  // namespace marrowgate::store::runtime

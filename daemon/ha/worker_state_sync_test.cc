#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/ha/testing/fake_lifecycle_engine.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace gs = ::marrowgate::global_store::v1;
namespace cv1 = ::marrowgate::common::v1;
using store::components::ReconcileWorkerStateResult;
using store::components::testing::FakeGlobalStoreClient;
using store::loading::ReplicaKey;
using testing::FakeLifecycleEngine;

// The manager's instruments are made once per process, so the recorder is installed first.
const std::shared_ptr<common::otel::testing::RecordingMeterProvider> recorder =
    common::otel::testing::process_recording_meter_provider();

ReplicaKey sync_key(std::string artifact_id, int32_t gpu = -1,
               std::optional<std::string> view_id = std::nullopt) {
  ReplicaKey out;
  out.artifact_id = std::move(artifact_id);
  out.view_id = std::move(view_id);
  if (gpu >= 0) out.device = store::DeviceKey{store::DeviceKey::Kind::kGpu, gpu, ""};
  return out;
}

using common::testing::eventually;

struct SyncHarness {
  explicit SyncHarness(std::function<void(WorkerLifecycleManager::Options&)> adjust = {},
                       uint64_t cpu_threads = 2)
      : runtime(common::AsyncRuntime::Options{cpu_threads, 2, "ha-test"}) {
    identity.set_kernel_identity("daemon-a");
    WorkerLifecycleManager::Options options;
    options.listen_addr = "10.0.0.5:50051";
    options.p2p_port = 7000;
    options.heartbeat_interval_ms = 20;
    options.global_store_client = client;
    options.default_sync_wait_ms = 3000;
    options.backoff_divisor = 100;
    options.drain_poll_ms = 5;
    if (adjust) adjust(options);
    WorkerLifecyclePorts ports;
    ports.identity = &identity;
    ports.replica_usage = &usage;
    ports.runtime = &runtime;
    manager = std::make_unique<WorkerLifecycleManager>(engine, std::move(ports), std::move(options));
  }
  ~SyncHarness() { manager->stop(); }

  std::shared_ptr<FakeGlobalStoreClient> client = std::make_shared<FakeGlobalStoreClient>();
  std::shared_ptr<FakeLifecycleEngine> engine = std::make_shared<FakeLifecycleEngine>();
  WorkerIdentity identity;
  testing::FakeReplicaUsage usage;
  common::AsyncRuntime runtime;
  std::unique_ptr<WorkerLifecycleManager> manager;
};

ReconcileWorkerStateResult answer(gs::ReconcileResultKind kind) {
  ReconcileWorkerStateResult result;
  result.result_kind = kind;
  return result;
}

gs::StateChange change(gs::StateChange::ChangeType type, const std::string& artifact_id,
                       cv1::MemoryType memory_type, uint32_t device = 0,
                       const std::string& view_id = "") {
  gs::StateChange out;
  out.set_type(type);
  out.mutable_replica_info()->mutable_ref()->set_artifact_id(artifact_id);
  out.mutable_replica_info()->mutable_ref()->set_replica_id("replica-" + artifact_id);
  cv1::MemoryInfo* memory = out.mutable_replica_info()->mutable_memory_info();
  memory->set_memory_type(memory_type);
  memory->set_device_id(device);
  if (!view_id.empty()) {
    memory->mutable_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
    memory->mutable_byte_space()->set_id(view_id);
  }
  return out;
}

TEST(StateSyncHelpersTest, FailureClassesBackoffsAndBudgets) {
  struct Case {
    absl::Status status;
    ReconcileFailureClass expected;
  };
  const Case cases[] = {
      {absl::AbortedError("x"), ReconcileFailureClass::kConflict},
      {absl::InternalError("ERROR: Write-WRITE Conflict"), ReconcileFailureClass::kConflict},
      {absl::UnavailableError("down"), ReconcileFailureClass::kConnectivity},
      {absl::CancelledError("x"), ReconcileFailureClass::kConnectivity},
      {absl::UnknownError("failed to connect to all addresses"),
       ReconcileFailureClass::kConnectivity},
      {absl::InternalError("Connection refused"), ReconcileFailureClass::kConnectivity},
      {absl::NotFoundError("worker not found"), ReconcileFailureClass::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_reconcile_failure(c.status), c.expected) << c.status;
  }
  std::vector<int64_t> outage;
  for (uint32_t n = 1; n <= 8; ++n) {
    outage.push_back(reconcile_retry_backoff_ms(ReconcileFailureClass::kConnectivity, n));
  }
  EXPECT_EQ(outage, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(reconcile_retry_backoff_ms(ReconcileFailureClass::kConflict, 1), 100);
  EXPECT_EQ(reconcile_retry_backoff_ms(ReconcileFailureClass::kConflict, 99), 3000);
  EXPECT_EQ(reconcile_retry_backoff_ms(ReconcileFailureClass::kOther, 0), 200);
  EXPECT_EQ(reconcile_retry_backoff_ms(ReconcileFailureClass::kOther, 9), 10000);

  WorkerLifecycleManager::Options options;
  EXPECT_EQ(WorkerLifecycleManager::sync_wait_budget_ms(options), 10000);
  options.state_sync_rpc_timeout_ms = 2000;
  EXPECT_EQ(WorkerLifecycleManager::sync_wait_budget_ms(options), 12000);
  options.state_sync_rpc_timeout_ms = 500;
  options.state_sync_rpc_max_retries = 2;
  EXPECT_EQ(WorkerLifecycleManager::sync_wait_budget_ms(options), 3000);
}

// Start runs a bootstrap pass; the pass sends the whole inventory under the registration's
// generation and moves the request cursor; the barrier then waits for a pass of its own.
TEST(StateSyncTest, BootstrapPassAndBarrier) {
  SyncHarness h([](auto& o) {
    o.state_sync_rpc_timeout_ms = 700;
    o.state_sync_rpc_max_retries = 1;
    o.replica_max_concurrency = 0;
  });
  h.engine->put(sync_key("cpu-a"));
  h.engine->put(sync_key("gpu-b", 1, "view"), {.size = 8, .memory_state = 3, .publish_state = 2});
  h.engine->put(sync_key("hidden", 0), {.publish_state = 3});
  ASSERT_TRUE(h.manager->start().ok());
  EXPECT_GE(h.manager->completed_reconcile_passes(), 1u);
  const auto calls = h.client->reconcile_calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].worker_id, h.manager->worker_id());
  EXPECT_EQ(calls[0].sequence, std::make_pair(uint64_t{1}, uint64_t{1}));
  EXPECT_EQ(calls[0].timeout, absl::Milliseconds(700));
  EXPECT_EQ(calls[0].max_retries, 1);
  ASSERT_EQ(calls[0].inventory.size(), 2u);
  const cv1::ReplicaInfo& cpu = calls[0].inventory[0];
  EXPECT_EQ(cpu.ref().artifact_id(), "cpu-a");
  EXPECT_TRUE(cpu.ref().replica_id().empty());
  EXPECT_EQ(cpu.memory_info().memory_type(), cv1::MEMORY_TYPE_RAM);
  EXPECT_EQ(cpu.memory_info().node_address(), "10.0.0.5");
  EXPECT_EQ(cpu.memory_info().node_port(), 7000u);
  EXPECT_EQ(cpu.memory_info().byte_space().kind(), cv1::BYTE_SPACE_KIND_CANONICAL);
  EXPECT_TRUE(cpu.memory_info().has_transport());
  EXPECT_EQ(cpu.stats().max_concurrency(), 1u);
  EXPECT_TRUE(cpu.stats().is_available());
  const cv1::ReplicaInfo& gpu = calls[0].inventory[1];
  EXPECT_EQ(gpu.memory_info().memory_type(), cv1::MEMORY_TYPE_GPU);
  EXPECT_EQ(gpu.memory_info().device_id(), 1u);
  EXPECT_EQ(gpu.memory_info().byte_space().kind(), cv1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(gpu.memory_info().byte_space().id(), "view");
  EXPECT_FALSE(gpu.stats().is_available());  // still loading
  EXPECT_EQ(h.manager->reconcile_request_cursor(), 1u);
  // An accepted APPLIED pass confirms what it sent.
  EXPECT_TRUE(
      eventually([&] { return h.engine->get_replica_publish_state(sync_key("cpu-a")) == 2; }));

  const size_t before = h.client->reconcile_calls().size();
  ASSERT_TRUE(h.manager->wait_for_state_sync().ok());
  EXPECT_GT(h.client->reconcile_calls().size(), before);
}

// Requests made while a pass is in its call are served by one more pass; both barriers pass.
TEST(StateSyncTest, RequestsCoalesceIntoOnePass) {
  SyncHarness h;
  ASSERT_TRUE(h.manager->start().ok());
  const size_t passes = h.client->reconcile_calls().size();
  h.client->set_stalled(true);
  h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return h.client->reconcile_calls().size() == passes + 1; }));
  const uint64_t coalesced = h.manager->coalesced_reconcile_requests();
  absl::Status first, second;
  std::thread a([&] { first = h.manager->wait_for_state_sync_barrier(); });
  std::thread b([&] { second = h.manager->wait_for_state_sync_barrier(); });
  ASSERT_TRUE(eventually([&] { return h.manager->reconcile_requests() >= 4; }));
  h.client->set_stalled(false);
  a.join();
  b.join();
  EXPECT_TRUE(first.ok()) << first;
  EXPECT_TRUE(second.ok()) << second;
  EXPECT_EQ(h.manager->coalesced_reconcile_requests(), coalesced + 1);
  EXPECT_EQ(h.client->reconcile_calls().size(), passes + 2);
}

// Connectivity failures back off and enter outage mode once; the next success leaves it.
// RETRY_LATER neither counts nor moves the cursor; a terminal answer is not retried.
TEST(StateSyncTest, FailuresRetryLaterAndTerminalAnswers) {
  SyncHarness h([](auto& o) { o.default_sync_wait_ms = 300; });
  const double failures_before = recorder->counter_sum("mw_daemon_ha_sync_failure_total");
  const size_t outages_before = recorder->measurements("mw_daemon_ha_outage_mode_active").size();
  const size_t latencies_before =
      recorder->measurements("mw_daemon_ha_reconnect_latency_ms").size();
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t cursor = h.manager->reconcile_request_cursor();
  for (int i = 0; i < 3; ++i) h.client->push_reconcile_answer(absl::UnavailableError("down"));
  h.client->push_reconcile_answer(answer(gs::RECONCILE_RESULT_KIND_RETRY_LATER));
  const uint64_t passes = h.manager->completed_reconcile_passes();
  h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return h.manager->outage_mode(); }));
  ASSERT_TRUE(eventually([&] { return h.manager->completed_reconcile_passes() > passes; }));
  EXPECT_FALSE(h.manager->outage_mode());
  EXPECT_EQ(h.manager->state_sync_failures(), 3u);
  EXPECT_GE(h.manager->last_reconnect_latency_ms(), 0);
  // Three failures and the retry-later answer sent the same cursor + 1; the success moved it.
  const auto calls = h.client->reconcile_calls();
  for (size_t i = calls.size() - 5; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].sequence.second, cursor + 1) << i;
  }
  EXPECT_EQ(h.manager->reconcile_request_cursor(), cursor + 1);
  EXPECT_EQ(recorder->counter_sum("mw_daemon_ha_sync_failure_total") - failures_before, 3);
  const auto outage = recorder->measurements("mw_daemon_ha_outage_mode_active");
  ASSERT_EQ(outage.size(), outages_before + 2);  // entered once, left once
  EXPECT_EQ(outage[outages_before].value, 1);
  EXPECT_EQ(outage[outages_before + 1].value, -1);
  EXPECT_EQ(recorder->measurements("mw_daemon_ha_reconnect_latency_ms").size(),
            latencies_before + 1);
  EXPECT_GT(recorder->counter_sum("mw_daemon_ha_heartbeat_success_total"), 0);

  h.client->push_reconcile_answer(answer(gs::RECONCILE_RESULT_KIND_FATAL));
  const size_t sent = h.client->reconcile_calls().size();
  absl::Status barrier = h.manager->wait_for_state_sync_barrier();
  EXPECT_EQ(barrier.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(barrier.message(), "state sync barrier timed out");
  EXPECT_EQ(h.client->reconcile_calls().size(), sent + 1);
  EXPECT_EQ(h.manager->state_sync_failures(), 4u);
}

// IGNORED_STALE is an accepted pass that changes nothing here: the request is acknowledged (the
// barrier returns and the cursor moves) while the answer's state changes are not applied.
TEST(StateSyncTest, AnIgnoredStalePassIsAcknowledgedAndAppliesNothing) {
  SyncHarness h;
  const ReplicaKey gpu = sync_key("a", 1);
  h.engine->put(gpu);
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t cursor = h.manager->reconcile_request_cursor();
  const uint64_t passes = h.manager->completed_reconcile_passes();
  ReconcileWorkerStateResult stale = answer(gs::RECONCILE_RESULT_KIND_IGNORED_STALE);
  stale.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA, "a", cv1::MEMORY_TYPE_GPU, 1));
  h.client->push_reconcile_answer(stale);
  EXPECT_TRUE(h.manager->wait_for_state_sync_barrier().ok());
  EXPECT_EQ(h.manager->reconcile_request_cursor(), cursor + 1);
  EXPECT_GT(h.manager->completed_reconcile_passes(), passes);
  EXPECT_EQ(h.manager->missing_snapshots(gpu), 0u);
  EXPECT_FALSE(h.engine->get_global_replica_id(gpu).has_value());
  EXPECT_EQ(h.manager->state_sync_failures(), 0u);
}

// A start whose first pass never completes still succeeds once the bootstrap wait is over, with
// the loops running: a store that fails every pass, and one that registered the worker without
// an id (no pass is sent for an unnamed worker, and nothing is acknowledged).
TEST(StateSyncTest, AStartWhoseFirstPassNeverCompletesSucceedsAfterTheWait) {
  struct Case {
    const char* name;
    bool fail_passes;
    bool unnamed_worker;
  };
  for (const Case& c : {Case{"every_pass_fails", true, false}, Case{"no_worker_id", false, true}}) {
    SCOPED_TRACE(c.name);
    SyncHarness h([](auto& o) { o.default_sync_wait_ms = 100; });
    if (c.fail_passes) {
      h.client->fail_operation("reconcile_worker_state", absl::UnavailableError("down"), 1 << 20);
    }
    if (c.unnamed_worker) {
      h.client->set_registration_answer(
          store::components::WorkerRegistration{.worker_id = "", .expected_state_version = 1});
    }
    ASSERT_TRUE(h.manager->start().ok());
    EXPECT_EQ(h.manager->completed_reconcile_passes(), 0u);
    EXPECT_EQ(h.manager->reconcile_request_cursor(), 0u);
    EXPECT_EQ(h.client->reconcile_calls().empty(), c.unnamed_worker);
    const size_t heartbeats = h.client->heartbeat_calls().size();
    EXPECT_TRUE(eventually([&] { return h.client->heartbeat_calls().size() > heartbeats; }));
  }
}

// The registration's generation names the passes; an answer of generation 0 counts as 1.
TEST(StateSyncTest, TheRegistrationsGenerationNamesThePasses) {
  for (const uint64_t generation : {uint64_t{0}, uint64_t{1}, uint64_t{7}}) {
    SCOPED_TRACE(generation);
    SyncHarness h;
    h.client->set_registration_answer(store::components::WorkerRegistration{
        .worker_id = "worker-9", .reconcile_generation = generation, .expected_state_version = 1});
    ASSERT_TRUE(h.manager->start().ok());
    const uint64_t want = generation == 0 ? 1 : generation;
    EXPECT_EQ(h.manager->reconcile_generation(), want);
    const auto calls = h.client->reconcile_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].sequence.first, want);
  }
}

// A re-registration whose bootstrap pass times out reports so and keeps the identity the store
// answered, whether a new id or the same one; either way the last successful sync starts over.
TEST(StateSyncTest, AReregistrationWhoseBootstrapTimesOutKeepsTheAnsweredIdentity) {
  for (const bool same_id : {false, true}) {
    SCOPED_TRACE(same_id ? "same_id" : "new_id");
    SyncHarness h([](auto& o) { o.default_sync_wait_ms = 100; });
    ASSERT_TRUE(h.manager->start().ok());
    const std::string first_id = h.manager->worker_id();
    ASSERT_TRUE(eventually([&] {
      const auto beats = h.client->heartbeat_calls();
      return !beats.empty() && beats.back().last_successful_sync > 0;
    }));
    if (same_id) {
      h.client->set_registration_answer(store::components::WorkerRegistration{
          .worker_id = first_id, .reconcile_generation = 3, .expected_state_version = 1});
    }
    h.client->fail_operation("reconcile_worker_state", absl::UnavailableError("down"), 1 << 20);
    const absl::Status status = h.manager->reregister_worker(/*is_recovery=*/true);
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(status.message(), "reconcile bootstrap timed out after worker re-registration");
    const auto registrations = h.client->registration_calls();
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[1].previous_worker_id, first_id);
    const std::string id = h.manager->worker_id();
    EXPECT_EQ(id == first_id, same_id);
    EXPECT_FALSE(id.empty());
    if (same_id) {
      EXPECT_EQ(h.manager->reconcile_generation(), 3u);
    }
    const size_t beats = h.client->heartbeat_calls().size();
    // The second heartbeat from now began after the re-registration had ended.
    ASSERT_TRUE(eventually([&] { return h.client->heartbeat_calls().size() > beats + 1; }));
    const auto after = h.client->heartbeat_calls().back();
    EXPECT_EQ(after.worker_id, id);
    EXPECT_EQ(after.last_successful_sync, 0);
  }
}

// Transport metadata that does not add up is sent as presence only, without keys.
TEST(StateSyncTest, TransportMetadataChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<uint64_t> sizes;
    uint8_t export_state;
    cv1::ReplicaTransportMetadata::ExportState sent;
    int sent_keys;
  };
  const Case cases[] = {
      {"consistent", {"k1", "k2"}, {96, 4}, 1, cv1::ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE, 2},
      {"draining", {"k1"}, {100}, 2, cv1::ReplicaTransportMetadata::EXPORT_STATE_DRAINING, 1},
      {"lengths differ", {"k1", "k2"}, {50, 25, 25}, 1,
       cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY, 0},
      {"zero size", {"k1", "k2"}, {0, 100}, 1,
       cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY, 0},
      {"wrong sum", {"k1"}, {99}, 1, cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY, 0},
      {"not exported", {"k1"}, {100}, 0, cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    WorkerLifecyclePorts ports;
    InventoryRecord record;
    record.key = sync_key("lease", 0);
    record.size = 100;
    record.location_kind = 2;
    record.publish_state = 2;
    record.remote_memory_keys = c.keys;
    record.buffer_sizes = c.sizes;
    record.export_state = c.export_state;
    record.export_generation = 9;
    record.verification_json = "{}";
    class OneRecordEngine final : public IWorkerLifecycleEngine {
     public:
      explicit OneRecordEngine(InventoryRecord r) : record_(std::move(r)) {}
      uint64_t memory_pool_total_bytes() override { return 1; }
      uint64_t memory_pool_available_bytes() override { return 1; }
      void set_registration_identity(std::string, std::string, std::string, uint32_t,
                                     uint32_t) override {}
      std::vector<InventoryRecord> list_inventory_replicas() override { return {record_}; }

     private:
      InventoryRecord record_;
    };
    WorkerLifecycleManager::Options options;
    options.listen_addr = "10.0.0.5:50051";
    options.p2p_port = 7000;
    options.heartbeat_interval_ms = 20;
    options.global_store_client = h.client;
    ports.identity = &h.identity;
    WorkerLifecycleManager manager(std::make_shared<OneRecordEngine>(record), ports, options);
    ASSERT_TRUE(manager.start().ok());
    manager.stop();
    ASSERT_FALSE(h.client->reconcile_calls().empty());
    const cv1::ReplicaTransportMetadata sent =
        h.client->reconcile_calls()[0].inventory.at(0).memory_info().transport();
    EXPECT_EQ(sent.export_state(), c.sent);
    EXPECT_EQ(sent.export_generation(), 9u);
    EXPECT_EQ(sent.remote_memory_keys_size(), c.sent_keys);
    EXPECT_EQ(sent.buffer_sizes_size(), c.sent_keys);
    EXPECT_EQ(sent.verification_json(), "{}");
  }
}

// A removal retires only when reported in two passes in a row, and only the replicas of its
// view and device; updates follow availability on GPU replicas; additions are prefetched.
TEST(ReconcileTest, StateChanges) {
  SyncHarness h;
  const ReplicaKey gpu0 = sync_key("a", 0);
  const ReplicaKey gpu1 = sync_key("a", 1);
  const ReplicaKey view0 = sync_key("a", 0, "v");
  const ReplicaKey cpu = sync_key("a");
  for (const ReplicaKey& k : {gpu0, gpu1, view0, cpu}) h.engine->put(k);
  ReconcileWorkerStateResult remove = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
  remove.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA, "a", cv1::MEMORY_TYPE_GPU, 1));
  remove.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA, "a", cv1::MEMORY_TYPE_DISK));

  h.manager->reconcile_worker_state({}, remove);
  EXPECT_EQ(h.manager->missing_snapshots(gpu1), 1u);
  EXPECT_EQ(h.manager->missing_snapshots(gpu0), 0u);
  EXPECT_EQ(h.engine->get_global_replica_id(gpu1), "replica-a");
  EXPECT_TRUE(h.manager->retire_queue().empty());
  h.manager->reconcile_worker_state({}, answer(gs::RECONCILE_RESULT_KIND_APPLIED));
  EXPECT_EQ(h.manager->missing_snapshots(gpu1), 0u);  // not reported again: forgotten

  h.manager->reconcile_worker_state({}, remove);
  h.manager->reconcile_worker_state({}, remove);
  EXPECT_EQ(h.manager->retire_queue(), std::vector<ReplicaKey>{gpu1});
  EXPECT_EQ(h.engine->get_replica_publish_state(gpu1), 3);
  h.manager->reconcile_worker_state({}, remove);
  EXPECT_EQ(h.manager->retire_queue().size(), 1u);

  ReconcileWorkerStateResult view_removal = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
  view_removal.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA, "a", cv1::MEMORY_TYPE_GPU, 0, "v"));
  h.manager->reconcile_worker_state({}, view_removal);
  EXPECT_EQ(h.manager->missing_snapshots(view0), 1u);
  EXPECT_EQ(h.manager->missing_snapshots(gpu0), 0u);

  // Updates: GPU replicas follow is_available, every time; the CPU replica is left alone.
  h.engine->put(gpu0, {.remote_access = true});
  ReconcileWorkerStateResult update = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
  update.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_UPDATE_REPLICA, "a", cv1::MEMORY_TYPE_GPU, 0));
  h.manager->reconcile_worker_state({}, update);
  EXPECT_FALSE(h.engine->replica(gpu0)->remote_access);
  update.state_changes[0].mutable_replica_info()->mutable_stats()->set_is_available(true);
  h.manager->reconcile_worker_state({}, update);
  EXPECT_TRUE(h.engine->replica(gpu0)->remote_access);
  EXPECT_TRUE(h.engine->replica(view0)->remote_access);
  EXPECT_FALSE(h.engine->replica(cpu)->remote_access);

  // Additions: RAM and GPU targets are prefetched, DISK is not.
  ReconcileWorkerStateResult add = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
  add.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_ADD_REPLICA, "n", cv1::MEMORY_TYPE_GPU, 3, "v"));
  add.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_ADD_REPLICA, "n", cv1::MEMORY_TYPE_RAM));
  add.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_ADD_REPLICA, "n", cv1::MEMORY_TYPE_DISK));
  h.manager->reconcile_worker_state({}, add);
  ASSERT_TRUE(eventually([&] { return h.engine->prefetches().size() == 2; }));
  std::vector<std::string> prefetches = h.engine->prefetches();
  std::sort(prefetches.begin(), prefetches.end());
  EXPECT_EQ(prefetches, (std::vector<std::string>{"n/v@DeviceKey{GPU:3:}", "n@DeviceKey{CPU:-1:}"}));
}

// A failed switch of remote access is counted per replica and changes nothing; the next update
// of the artifact tries again, and succeeds once the engine lets it.
TEST(ReconcileTest, AFailedAvailabilitySwitchIsCountedAndTriedAgainAtTheNextUpdate) {
  struct Case {
    const char* name;
    bool available;  // what the update asks for; the replicas start the other way
    const char* line;
  };
  const Case cases[] = {{"enable", true, "enable_remote_replica_access failed: key="},
                        {"disable", false, "disable_remote_replica_access failed: key="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    const ReplicaKey gpu0 = sync_key("a", 0);
    const ReplicaKey gpu1 = sync_key("a", 1, "v");
    for (const ReplicaKey& k : {gpu0, gpu1}) h.engine->put(k, {.remote_access = !c.available});
    h.engine->set_remote_access_status(absl::InternalError("registration table full"));
    ReconcileWorkerStateResult update = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
    update.state_changes.push_back(
        change(gs::StateChange::CHANGE_TYPE_UPDATE_REPLICA, "a", cv1::MEMORY_TYPE_GPU, 0));
    update.state_changes[0].mutable_replica_info()->mutable_stats()->set_is_available(
        c.available);
    const double failed = recorder->counter_sum("mw_remote_access_toggle_failed_total");
    common::memory::testing::LogCapture log;
    h.manager->reconcile_worker_state({}, update);
    h.manager->reconcile_worker_state({}, update);
    EXPECT_EQ(recorder->counter_sum("mw_remote_access_toggle_failed_total") - failed, 4);
    std::ostringstream key_text;
    key_text << gpu0;
    EXPECT_EQ(log.count(c.line + key_text.str() + ": INTERNAL: registration table full"), 2)
        << log.text();
    for (const ReplicaKey& k : {gpu0, gpu1}) {
      EXPECT_EQ(h.engine->replica(k)->remote_access, !c.available);
    }
    h.engine->set_remote_access_status(absl::OkStatus());
    h.manager->reconcile_worker_state({}, update);
    EXPECT_EQ(recorder->counter_sum("mw_remote_access_toggle_failed_total") - failed, 4);
    for (const ReplicaKey& k : {gpu0, gpu1}) {
      EXPECT_EQ(h.engine->replica(k)->remote_access, c.available);
    }
  }
}

// Additions of a GPU and a RAM replica, whose loads (as the store engine's do) need a task on
// the runtime's CPU executor, complete on a runtime of one CPU thread (the daemon's without
// server.num_threads): no prefetch holds that thread while it waits for its load.
TEST(ReconcileTest, PrefetchesLeaveTheCpuThreadTheirLoadsNeed) {
  SyncHarness h({}, /*cpu_threads=*/1);
  std::atomic<int> loaded{0};
  h.engine->set_materialize_load([&h, &loaded] {
    auto produced = std::make_shared<absl::Notification>();
    h.runtime.cpu_executor()->add([produced] { produced->Notify(); });
    if (!produced->WaitForNotificationWithTimeout(absl::Seconds(20))) {
      return absl::DeadlineExceededError("the load's CPU task never ran");
    }
    ++loaded;
    return absl::OkStatus();
  });
  ReconcileWorkerStateResult add = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
  add.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_ADD_REPLICA, "g", cv1::MEMORY_TYPE_GPU, 1));
  add.state_changes.push_back(
      change(gs::StateChange::CHANGE_TYPE_ADD_REPLICA, "h", cv1::MEMORY_TYPE_RAM));
  h.manager->reconcile_worker_state({}, add);
  EXPECT_TRUE(eventually([&] { return loaded.load() == 2; }, absl::Seconds(60)))
      << "loads completed: " << loaded.load();
  EXPECT_EQ(h.engine->prefetches().size(), 2u);
}

// Stop drops the queued prefetches and returns only once the running one has ended; none starts
// after it.
TEST(ReconcileTest, StopEndsThePrefetchLane) {
  SyncHarness h;
  std::atomic<int> begun{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended_before_stop{false};
  absl::Notification release;
  h.engine->set_materialize_load([&] {
    ++begun;
    (void)release.WaitForNotificationWithTimeout(absl::Seconds(30));
    ended_before_stop = !stopped.load();
    return absl::OkStatus();
  });
  ReconcileWorkerStateResult add = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
  for (const char* artifact : {"p", "q"}) {
    add.state_changes.push_back(
        change(gs::StateChange::CHANGE_TYPE_ADD_REPLICA, artifact, cv1::MEMORY_TYPE_RAM));
  }
  h.manager->reconcile_worker_state({}, add);
  ASSERT_TRUE(eventually([&] { return begun.load() == 1; }));
  std::thread stopper([&] {
    h.manager->stop();
    stopped = true;
  });
  EXPECT_TRUE(h.manager->wait_for_stop(30000));
  release.Notify();
  stopper.join();
  EXPECT_TRUE(ended_before_stop.load());
  h.manager->reconcile_worker_state({}, add);
  EXPECT_EQ(begun.load(), 1);
  EXPECT_EQ(h.engine->prefetches(), std::vector<std::string>{"p@DeviceKey{CPU:-1:}"});
}

// Two empty rebases in a row retire every resident replica; one does not.
TEST(ReconcileTest, RebaseRetiresAfterTwoPasses) {
  SyncHarness h;
  const ReplicaKey cpu = sync_key("a");
  const ReplicaKey gpu = sync_key("b", 0);
  const ReplicaKey kept = sync_key("c", 2);
  for (const ReplicaKey& k : {cpu, gpu, kept}) h.engine->put(k);
  std::vector<cv1::ReplicaInfo> expected(1);
  expected[0].mutable_ref()->set_artifact_id("c");
  expected[0].mutable_memory_info()->set_memory_type(cv1::MEMORY_TYPE_GPU);
  expected[0].mutable_memory_info()->set_device_id(2);
  h.manager->apply_full_state(expected);
  EXPECT_TRUE(h.manager->retire_queue().empty());
  h.manager->apply_full_state(expected);
  std::vector<ReplicaKey> queued = h.manager->retire_queue();
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), kept), 0);
  EXPECT_EQ(h.manager->missing_snapshots(kept), 0u);
}

// End to end: a replica reported removed in two passes is demoted and unloaded when idle; a
// pinned one waits for its pin; an unload that fails keeps the replica queued.
TEST(RetireTest, RemovedReplicaIsUnloadedWhenIdle) {
  SyncHarness h;
  const ReplicaKey idle = sync_key("idle", 0);
  const ReplicaKey pinned = sync_key("pinned", 0);
  h.engine->put(idle, {.publish_state = 2});
  h.engine->put(pinned, {.publish_state = 2});
  h.usage.set(pinned, {.pins = 1});
  ASSERT_TRUE(h.manager->start().ok());
  ReconcileWorkerStateResult remove = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
  for (const char* artifact : {"idle", "pinned"}) {
    remove.state_changes.push_back(
        change(gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA, artifact, cv1::MEMORY_TYPE_GPU, 0));
  }
  h.client->push_reconcile_answer(remove);
  h.client->push_reconcile_answer(remove);
  ASSERT_TRUE(h.manager->wait_for_state_sync().ok());
  ASSERT_TRUE(h.manager->wait_for_state_sync().ok());
  ASSERT_TRUE(eventually([&] { return !h.engine->has(idle); }));
  EXPECT_TRUE(h.engine->has(pinned));
  EXPECT_EQ(h.engine->get_replica_publish_state(pinned), 3);
  // Later turns look at the pinned replica again and hold it.
  const uint64_t looked = h.usage.reads(pinned);
  ASSERT_TRUE(eventually([&] { return h.usage.reads(pinned) >= looked + 3; }));
  EXPECT_TRUE(h.engine->has(pinned));
  h.usage.set(pinned, {});
  h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return !h.engine->has(pinned); }));
  EXPECT_TRUE(eventually([&] { return h.manager->retire_queue().empty(); }));
  EXPECT_EQ(h.manager->missing_snapshots(idle), 0u);

  // An unload failing with -1 leaves the replica loaded: it stays queued and is tried again.
  const ReplicaKey stuck = sync_key("stuck");
  h.engine->put(stuck, {.publish_state = 2});
  h.engine->set_unload_rc(-1);
  h.manager->queue_retire({stuck, stuck}, "test");
  ASSERT_TRUE(eventually([&] {
    const auto calls = h.engine->calls();
    return std::count(calls.begin(), calls.end(), "unload " + stuck.to_string()) >= 2;
  }));
  EXPECT_EQ(h.manager->retire_queue(), std::vector<ReplicaKey>{stuck});
  h.engine->set_unload_rc(0);
  EXPECT_TRUE(eventually([&] { return h.manager->retire_queue().empty(); }));
}

// An unload that finds no replica, or that throws, leaves the queue only once the replica's
// memory is gone; while it is still allocated the unload is logged and tried again next turn,
// and what was thrown is named in the line. Finished entries take their missing count along.
TEST(RetireTest, AnUnloadThatFindsNothingOrThrowsIsRetriedWhileTheMemoryIsAllocated) {
  struct Case {
    const char* name;
    int32_t rc;
    uint8_t memory_state;
    std::function<void()> thrower;
    // Logged before and after the key at each turn that keeps the entry; empty: the first
    // unload finishes the entry.
    const char* line;
    const char* tail;
  };
  const auto device_lost = [] { throw std::runtime_error("device lost"); };
  const Case cases[] = {
      {"not_found_unallocated", 1, 1, {}, "", ""},
      {"not_found_allocated", 1, 2, {}, "Retire unload failed rc=1 for ", ""},
      {"throws_unallocated", 0, 1, device_lost, "", ""},
      {"throws_loaded", 0, 4, device_lost, "Retire unload threw exception for ", ": device lost"},
      {"throws_a_non_exception", 0, 4, [] { throw 7; },
       "Retire unload threw unknown exception for ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;  // not started: the test turns the queue itself
    const ReplicaKey k = sync_key("x");
    h.engine->put(k, {.publish_state = 2});
    ReconcileWorkerStateResult remove = answer(gs::RECONCILE_RESULT_KIND_APPLIED);
    remove.state_changes.push_back(
        change(gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA, "x", cv1::MEMORY_TYPE_RAM));
    h.manager->reconcile_worker_state({}, remove);
    ASSERT_EQ(h.manager->missing_snapshots(k), 1u);
    h.engine->put(k, {.memory_state = c.memory_state, .publish_state = 2});
    h.engine->set_unload_rc(c.rc);
    h.engine->set_unload_thrower(c.thrower);

    common::memory::testing::LogCapture log;
    h.manager->queue_retire({k}, "test");
    h.manager->process_retire_queue();  // demotion started and done at once (no promotion)
    h.manager->process_retire_queue();  // first unload
    h.manager->process_retire_queue();  // a second one only when the first kept the entry
    const auto calls = h.engine->calls();
    const auto unloads = std::count(calls.begin(), calls.end(), "unload " + k.to_string());
    std::ostringstream key_text;
    key_text << k;
    if (*c.line == '\0') {
      EXPECT_EQ(unloads, 1);
      EXPECT_TRUE(h.manager->retire_queue().empty());
      EXPECT_EQ(h.manager->missing_snapshots(k), 0u);
    } else {
      EXPECT_EQ(unloads, 2);
      EXPECT_EQ(h.manager->retire_queue(), std::vector<ReplicaKey>{k});
      EXPECT_EQ(h.manager->missing_snapshots(k), 1u);
      EXPECT_EQ(log.count(c.line + key_text.str() + c.tail), 2) << log.text();
    }
    EXPECT_EQ(log.count("broken promise"), 0);
  }
}

// With a promotion manager the demotion marks the replica draining, requests a pass and
// finalises before the unload; with a drain timeout it also waits for local users.
TEST(RetireTest, DemotionDrainsBeforeTheUnload) {
  SyncHarness h;
  h.engine->set_promotion_manager(true, /*drain_timeout_ms=*/2000);
  const ReplicaKey k = sync_key("d", 0);
  h.engine->put(k, {.publish_state = 2});
  h.usage.set(k, {.uses = 1});
  ASSERT_TRUE(h.manager->start().ok());
  h.manager->queue_retire({k}, "test");
  ASSERT_TRUE(eventually([&] {
    const auto calls = h.engine->calls();
    return std::count(calls.begin(), calls.end(), "mark_draining " + k.to_string()) == 1;
  }));
  const uint64_t looked = h.usage.reads(k);
  ASSERT_TRUE(eventually([&] { return h.usage.reads(k) >= looked + 3; }));  // the drain polls
  EXPECT_TRUE(h.engine->has(k));  // the local drain waits for the use lease
  h.usage.set(k, {});
  ASSERT_TRUE(eventually([&] { return !h.engine->has(k); }));
  const auto calls = h.engine->calls();
  const auto finalize = std::find(calls.begin(), calls.end(), "finalize " + k.to_string());
  const auto unload = std::find(calls.begin(), calls.end(), "unload " + k.to_string());
  ASSERT_NE(finalize, calls.end());
  EXPECT_LT(finalize, unload);
  const auto names = h.client->calls();
  EXPECT_EQ(std::count(names.begin(), names.end(), "wait_replica_drain"), 0);  // no replica id
}

// Without a drain timeout the demotion waits for nothing: it marks the replica draining (going
// on when that fails), asks for a pass and finalises at once, even with a replica id and a user
// still holding the replica; the retire queue then holds the replica until it is idle.
TEST(RetireTest, ADemotionWithoutADrainTimeoutFinalisesAtOnce) {
  struct Case {
    const char* name;
    absl::Status marked;
  };
  const Case cases[] = {{"marked", absl::OkStatus()},
                        {"mark_fails", absl::UnavailableError("promotion table busy")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.engine->set_promotion_manager(true, /*drain_timeout_ms=*/0);
    h.engine->set_mark_draining_status(c.marked);
    const ReplicaKey k = sync_key("d", 0);
    h.engine->put(k, {.publish_state = 2, .global_replica_id = "replica-d"});
    h.usage.set(k, {.uses = 1});
    ASSERT_TRUE(h.manager->start().ok());
    const uint64_t requests = h.manager->reconcile_requests();
    common::memory::testing::LogCapture log;
    h.manager->queue_retire({k}, "test");
    log.wait_for("Retire blocked for ");  // demotion done; the queue holds the busy replica
    const auto calls = h.engine->calls();
    const auto mark = std::find(calls.begin(), calls.end(), "mark_draining " + k.to_string());
    const auto finalize = std::find(calls.begin(), calls.end(), "finalize " + k.to_string());
    ASSERT_NE(mark, calls.end());
    ASSERT_NE(finalize, calls.end());
    EXPECT_LT(mark, finalize);
    EXPECT_GT(h.manager->reconcile_requests(), requests);
    EXPECT_TRUE(h.client->drain_waits().empty());
    EXPECT_EQ(log.count("state sync barrier timed out"), 0);
    EXPECT_EQ(log.count("local drain timeout"), 0);  // no local drain, not even one probe's worth
    EXPECT_EQ(log.count("retire_queue: mark_replica_draining failed for "), c.marked.ok() ? 0 : 1);
    EXPECT_TRUE(h.engine->has(k));
    h.usage.set(k, {});
    EXPECT_TRUE(eventually([&] { return !h.engine->has(k); }));
  }
}

// With a replica id the demotion asks the store once for the time left, under the retire
// queue's label; whatever the store answers (drained, a failure, still busy at the timeout) the
// demotion goes on to finalise and the replica is unloaded.
TEST(RetireTest, TheStoresDrainIsAskedOnceAndAnyAnswerFinalises) {
  struct Case {
    const char* name;
    int64_t drain_timeout_ms;
    bool pending;
    absl::Status failure;
  };
  const Case cases[] = {
      {"drained", 5000, false, absl::OkStatus()},
      {"failed", 5000, false, absl::UnavailableError("store restarting")},
      {"still_busy", 200, true, absl::OkStatus()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.engine->set_promotion_manager(true, c.drain_timeout_ms);
    const ReplicaKey k = sync_key("d", 0);
    h.engine->put(k, {.publish_state = 2, .global_replica_id = "replica-d"});
    ASSERT_TRUE(h.manager->start().ok());
    h.client->set_drain_pending(c.pending);
    if (!c.failure.ok()) h.client->fail_operation("wait_replica_drain", c.failure);
    h.manager->queue_retire({k}, "test");
    ASSERT_TRUE(eventually([&] { return !h.engine->has(k); }));
    const auto waits = h.client->drain_waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].replica_id, "replica-d");
    EXPECT_EQ(waits[0].operation_id, "retire_queue");
    EXPECT_GT(waits[0].timeout_ms, 0u);
    EXPECT_LE(waits[0].timeout_ms, static_cast<uint32_t>(c.drain_timeout_ms));
    const auto calls = h.engine->calls();
    const auto finalize = std::find(calls.begin(), calls.end(), "finalize " + k.to_string());
    ASSERT_NE(finalize, calls.end());
    EXPECT_LT(finalize, std::find(calls.begin(), calls.end(), "unload " + k.to_string()));
  }
}

// A demotion's drain is timed on the wait clock: a replica that stays in use ends its local
// drain when that clock passes the drain timeout, however little the wall clock has moved, and
// is then finalised.
TEST(RetireTest, TheDrainTimeoutIsMeasuredOnTheWaitClock) {
  common::memory::testing::ManualWaitClock clock;
  SyncHarness h([&](auto& o) { o.wait_clock = &clock; });
  h.engine->set_promotion_manager(true, /*drain_timeout_ms=*/60000);
  const ReplicaKey k = sync_key("d", 0);
  h.engine->put(k, {.publish_state = 2});
  h.usage.set(k, {.uses = 1});
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t probed = h.usage.reads(k);
  common::memory::testing::LogCapture log;
  h.manager->queue_retire({k}, "test");  // hidden from later inventories: probes are the drain's
  ASSERT_TRUE(eventually([&] { return h.usage.reads(k) > probed; }));
  const auto finalized = [&] {
    const auto calls = h.engine->calls();
    return std::count(calls.begin(), calls.end(), "finalize " + k.to_string()) == 1;
  };
  EXPECT_FALSE(finalized());
  ASSERT_TRUE(eventually([&] {
    clock.advance(absl::Seconds(20));
    return finalized();
  }));
  EXPECT_EQ(log.count("retire_queue: local drain timeout for "), 1) << log.text();
  EXPECT_TRUE(h.engine->has(k));  // still in use: the queue holds it
}

using store::components::MemoryTierLease;
using store::components::MemoryTierLeaseAckAction;
using store::components::MemoryTierLeaseKind;
using store::components::MemoryTierLeaseState;

MemoryTierLease tier_lease(std::string lease_id, std::string artifact_id, std::string node_id,
                           MemoryTierLeaseState state) {
  MemoryTierLease lease;
  lease.lease_id = std::move(lease_id);
  lease.artifact_id = std::move(artifact_id);
  lease.node_id = std::move(node_id);
  lease.state = state;
  return lease;
}

// Leases bound or released at start, each acknowledged once with what the engine bound; the
// ones that need no action, or that the engine refuses, are not acknowledged. Later slots
// publish the tier status and bind again without a second acknowledgement.
TEST(MemoryTierTest, LeasesAreBoundReleasedAndAcknowledgedAndTheStatusPublished) {
  SyncHarness h;
  store::MemoryTiersConfig tiers{.enable_preemptible = true,
                                 .stable_bytes = 1 << 20,
                                 .preemptible_limit_bytes = 1 << 19,
                                 .preemptible_low_watermark_ratio = 0.25};
  h.engine->set_memory_tiers(tiers, store::MemoryTierBudgetSnapshot{1 << 20, 4096, 1 << 19, 512,
                                                                    1.5, 900});
  h.engine->refuse_leases_of("missing");
  const std::string node = h.manager->node_id();
  h.client->add_memory_tier_lease(
      tier_lease("l-pending", "a", node, MemoryTierLeaseState::kPending));
  MemoryTierLease acked = tier_lease("l-acked", "a", node, MemoryTierLeaseState::kActive);
  acked.ack_epoch_ns = 5;
  h.client->add_memory_tier_lease(acked);
  MemoryTierLease revoking = tier_lease("l-revoking", "b", node, MemoryTierLeaseState::kRevoking);
  revoking.request_id = "r-1";
  revoking.chunk_range = {4, 2};
  revoking.chunk_ids = {4, 5};
  h.client->add_memory_tier_lease(revoking);
  MemoryTierLease preemptible = tier_lease("l-pre", "a", node, MemoryTierLeaseState::kPending);
  preemptible.kind = MemoryTierLeaseKind::kPreemptible;
  h.client->add_memory_tier_lease(preemptible);
  h.client->add_memory_tier_lease(tier_lease("l-noart", "", node, MemoryTierLeaseState::kPending));
  h.client->add_memory_tier_lease(
      tier_lease("l-refused", "missing", node, MemoryTierLeaseState::kPending));
  ASSERT_TRUE(h.manager->start().ok());

  const auto acks = h.client->memory_tier_acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].lease_id, "l-pending");
  EXPECT_EQ(acks[0].action, MemoryTierLeaseAckAction::kAcquired);
  EXPECT_EQ(acks[0].node_id, node);
  EXPECT_EQ(acks[0].request_id, "daemon-ack-l-pending");
  EXPECT_EQ(acks[0].chunk_ids, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(acks[0].chunk_range, (store::components::MemoryTierChunkRange{0, 3}));
  EXPECT_EQ(acks[0].ledger_version, 7u);
  EXPECT_EQ(acks[0].bytes, 3072u);
  EXPECT_GT(acks[0].ack_epoch_ns, 0u);
  EXPECT_EQ(acks[1].lease_id, "l-revoking");
  EXPECT_EQ(acks[1].action, MemoryTierLeaseAckAction::kReleased);
  EXPECT_EQ(acks[1].request_id, "r-1");
  EXPECT_EQ(acks[1].chunk_range, (store::components::MemoryTierChunkRange{4, 2}));
  EXPECT_EQ(acks[1].ack_epoch_ns, acks[0].ack_epoch_ns);  // one epoch per pass
  auto engine_calls = [&] {
    std::vector<std::string> out;
    for (const std::string& call : h.engine->calls()) {
      if (call.find("_lease:") != std::string::npos) out.push_back(call);
    }
    return out;
  };
  // The start's own pass comes first (later slots may already have followed it).
  std::vector<std::string> first = engine_calls();
  first.resize(std::min<size_t>(first.size(), 4));
  EXPECT_EQ(first, (std::vector<std::string>{"acquire_lease:l-pending", "acquire_lease:l-acked",
                                             "release_lease:l-revoking",
                                             "acquire_lease:l-refused"}));

  ASSERT_TRUE(eventually([&] { return !h.client->memory_tier_statuses().empty(); }));
  const store::components::MemoryTierStatus status = h.client->memory_tier_statuses().front();
  EXPECT_EQ(status.node_id, node);
  EXPECT_EQ(status.worker_id, h.manager->worker_id());
  EXPECT_EQ(status.stable_total_bytes, 1u << 20);
  EXPECT_EQ(status.stable_used_bytes, 4096u);
  EXPECT_EQ(status.preemptible_total_bytes, 1u << 19);
  EXPECT_EQ(status.preemptible_marked_bytes, 512u);
  EXPECT_DOUBLE_EQ(status.faults_per_sec, 1.5);
  EXPECT_EQ(status.rehydrate_p99_ns, 900u);
  EXPECT_TRUE(status.enable_preemptible);
  EXPECT_EQ(status.memory_tier_config_json,
            "{\"enable_preemptible_memory\":true,\"stable_bytes\":1048576,"
            "\"preemptible_limit_bytes\":524288,\"preemptible_low_watermark_ratio\":0.250}");
  EXPECT_GT(status.epoch_ns, 0u);

  // The next slot binds the now acknowledged lease again but does not acknowledge it twice.
  ASSERT_TRUE(eventually([&] {
    const auto calls = engine_calls();
    return std::count(calls.begin(), calls.end(), "acquire_lease:l-pending") >= 2;
  }));
  EXPECT_EQ(h.client->memory_tier_acks().size(), 2u);
}

// Each step's failure is left to the next slot: a failed listing touches nothing, a refused
// release is not acknowledged, and a failed acknowledgement is not retried within its pass; the
// next slot, which still receives the lease, handles it again from the start. Expired leases,
// also one that was just released, are left alone.
TEST(MemoryTierTest, FailedStepsAreLeftToTheNextSlot) {
  common::memory::testing::ManualWaitClock clock;
  SyncHarness h([&](auto& o) {
    o.wait_clock = &clock;  // a slot only when the test moves the clock
    o.heartbeat_interval_ms = 1000;
  });
  store::MemoryTiersConfig tiers;
  tiers.stable_bytes = 1 << 20;
  h.engine->set_memory_tiers(tiers, std::nullopt);
  h.engine->refuse_leases_of("missing");
  const std::string node = h.manager->node_id();
  h.client->add_memory_tier_lease(tier_lease("l-bind", "a", node, MemoryTierLeaseState::kPending));
  h.client->add_memory_tier_lease(
      tier_lease("l-stuck", "missing", node, MemoryTierLeaseState::kRevoking));
  h.client->add_memory_tier_lease(tier_lease("l-free", "b", node, MemoryTierLeaseState::kRevoking));
  h.client->add_memory_tier_lease(tier_lease("l-gone", "c", node, MemoryTierLeaseState::kExpired));
  h.client->set_lists_expired_leases(true);
  h.client->fail_operation("list_outstanding_leases", absl::UnavailableError("store down"));
  const auto lease_calls = [&] {
    std::vector<std::string> out;
    for (const std::string& call : h.engine->calls()) {
      if (call.find("_lease:") != std::string::npos) out.push_back(call);
    }
    return out;
  };
  const auto ack_attempts = [&] {
    const auto calls = h.client->calls();
    return std::count(calls.begin(), calls.end(), "acknowledge_memory_tier_lease");
  };
  const auto next_slot = [&] {
    const uint64_t slots = h.manager->publication_slots();
    clock.advance(absl::Milliseconds(1000));
    return eventually([&] { return h.manager->publication_slots() > slots; });
  };
  ASSERT_TRUE(h.manager->start().ok());
  EXPECT_TRUE(lease_calls().empty());  // the start's listing failed
  EXPECT_EQ(ack_attempts(), 0);

  h.client->fail_operation("acknowledge_memory_tier_lease", absl::UnavailableError("store down"),
                           /*times=*/2);
  ASSERT_TRUE(next_slot());
  const std::vector<std::string> one_pass = {"acquire_lease:l-bind", "release_lease:l-stuck",
                                             "release_lease:l-free"};
  EXPECT_EQ(lease_calls(), one_pass);
  EXPECT_EQ(ack_attempts(), 2);  // one each for the bound and the released lease
  EXPECT_TRUE(h.client->memory_tier_acks().empty());

  ASSERT_TRUE(next_slot());
  std::vector<std::string> want = one_pass;
  want.insert(want.end(), one_pass.begin(), one_pass.end());
  EXPECT_EQ(lease_calls(), want);
  const auto acks = h.client->memory_tier_acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].lease_id, "l-bind");
  EXPECT_EQ(acks[0].action, MemoryTierLeaseAckAction::kAcquired);
  EXPECT_EQ(acks[1].lease_id, "l-free");
  EXPECT_EQ(acks[1].action, MemoryTierLeaseAckAction::kReleased);

  // l-free is expired now and l-bind acknowledged: it is bound again, nothing is acknowledged.
  ASSERT_TRUE(next_slot());
  want.insert(want.end(), {"acquire_lease:l-bind", "release_lease:l-stuck"});
  EXPECT_EQ(lease_calls(), want);
  EXPECT_EQ(ack_attempts(), 4);
}

// Without memory tiers no lease is listed and no status is sent.
TEST(MemoryTierTest, NothingWithoutMemoryTiers) {
  SyncHarness h;
  h.client->add_memory_tier_lease(
      tier_lease("l-1", "a", h.manager->node_id(), MemoryTierLeaseState::kPending));
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.manager->publication_slots() >= 5; }));
  const auto calls = h.client->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list_outstanding_leases"), 0);
  EXPECT_TRUE(h.client->memory_tier_statuses().empty());
  EXPECT_TRUE(h.client->memory_tier_acks().empty());
}

}  // namespace
}  // namespace marrowgate::daemon

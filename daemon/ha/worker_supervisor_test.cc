#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/ha/replica_usage_port.h"
#include "daemon/ha/testing/fake_lifecycle_engine.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/peers/transport_lock_table.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

using store::components::ChunkStateUpdateRecord;
using store::components::testing::FakeGlobalStoreClient;
using store::loading::ReplicaKey;
using testing::FakeLifecycleEngine;

ReplicaKey supervisor_key(std::string artifact_id, int32_t gpu = -1) {
  ReplicaKey out;
  out.artifact_id = std::move(artifact_id);
  if (gpu >= 0) out.device = store::DeviceKey{store::DeviceKey::Kind::kGpu, gpu, "uuid-" + std::to_string(gpu)};
  return out;
}

using common::testing::eventually;

struct SupervisorHarness {
  explicit SupervisorHarness(std::function<void(WorkerLifecycleManager::Options&)> adjust = {}) {
    identity.set_kernel_identity("daemon-a");
    WorkerLifecycleManager::Options options;
    options.listen_addr = "10.0.0.5:50051";
    options.p2p_port = 7000;
    options.heartbeat_interval_ms = 20;
    options.periodic_sync_interval_ms = 0;
    options.global_store_client = client;
    options.default_sync_wait_ms = 2000;
    options.backoff_divisor = 100;
    options.supervisor_interval_ms = 10;
    options.stall_grace_ms = 30;
    if (adjust) adjust(options);
    WorkerLifecyclePorts ports;
    ports.identity = &identity;
    ports.runtime = &runtime;
    manager = std::make_unique<WorkerLifecycleManager>(engine, std::move(ports), std::move(options));
  }
  ~SupervisorHarness() {
    engine->hold_inventory(false);
    engine->hold_chunk_states(false);
    manager->stop();
  }
  size_t count(const std::string& call) {
    const auto calls = client->calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  std::shared_ptr<FakeGlobalStoreClient> client = std::make_shared<FakeGlobalStoreClient>();
  std::shared_ptr<FakeLifecycleEngine> engine = std::make_shared<FakeLifecycleEngine>();
  WorkerIdentity identity;
  common::AsyncRuntime runtime{common::AsyncRuntime::Options{2, 2, "ha-test"}};
  std::unique_ptr<WorkerLifecycleManager> manager;
};

TEST(ReplicaUsagePortTest, ReadsReferencesLeasesAndLiveLocks) {
  RefTracker refs;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  TransportLockTable locks(/*ttl_seconds=*/10, [&] { return now; });
  ReplicaUsagePort port(&refs, nullptr, &locks);
  const ReplicaKey gpu = supervisor_key("a", 0);
  EXPECT_TRUE(port.usage(gpu).idle());
  refs.add_ref(gpu, 100);
  refs.add_ref(gpu, 101);
  ASSERT_TRUE(locks.insert("token", gpu).ok());
  ReplicaUsage usage = port.usage(gpu);
  EXPECT_EQ(usage.refs, 2u);
  EXPECT_EQ(port.refs(gpu), 2u);
  EXPECT_TRUE(usage.transport_lock);
  EXPECT_FALSE(port.usage(supervisor_key("a")).transport_lock);  // another key
  now += std::chrono::seconds(11);
  EXPECT_FALSE(port.usage(gpu).transport_lock);  // expired locks do not hold the replica
}

// A heartbeat blocked in its call is replaced after its stall threshold; the blocked thread
// is joined only at stop, which cancels its call.
TEST(SupervisorTest, StalledHeartbeatIsReplaced) {
  SupervisorHarness h([](auto& o) { o.heartbeat_rpc_timeout_ms = 10; });
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() >= 1; }));
  h.client->set_stalled(true);
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_restarts() >= 1; }));
  h.client->set_stalled(false);
  const uint64_t successes = h.manager->heartbeat_successes();
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() > successes + 2; }));
  h.manager->stop();
  EXPECT_EQ(h.count("unregister_worker"), 1u);
}

// A pass that overruns its budget (here in a slow engine listing) is cancelled and a new loop
// with the current epoch resumes synchronisation.
TEST(SupervisorTest, OverBudgetPassIsCancelledAndSyncResumes) {
  SupervisorHarness h([](auto& o) {
    o.state_sync_rpc_timeout_ms = 10;
    o.state_sync_rpc_max_retries = 0;  // budget 20 ms
  });
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t epoch = h.manager->state_sync_epoch();
  const uint64_t restarts = h.manager->state_sync_restarts();
  h.engine->set_inventory_delay(absl::Milliseconds(200));
  h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return h.manager->state_sync_restarts() > restarts; }));
  EXPECT_GT(h.manager->state_sync_epoch(), epoch);
  h.engine->set_inventory_delay(absl::ZeroDuration());
  const uint64_t passes = h.manager->completed_reconcile_passes();
  // A request taken by a pass that is cancelled is gone, so ask until one is served.
  ASSERT_TRUE(eventually([&] {
    h.manager->request_reconcile();
    return h.manager->completed_reconcile_passes() > passes;
  }));
}

// The request of a pass the supervisor cancels is not lost: it is served again at once by the
// loop that replaces the cancelled one, so whoever waits for it is answered without asking again.
TEST(SupervisorTest, ACancelledPassesRequestIsServedByTheReplacement) {
  SupervisorHarness h([](auto& o) {
    o.state_sync_rpc_timeout_ms = 10;
    o.state_sync_rpc_max_retries = 0;  // budget 20 ms
  });
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t restarts = h.manager->state_sync_restarts();
  h.engine->set_inventory_delay(absl::Milliseconds(200));
  const uint64_t seq = h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return h.manager->state_sync_restarts() > restarts; }));
  h.engine->set_inventory_delay(absl::ZeroDuration());
  EXPECT_TRUE(h.manager->wait_for_reconcile_ack(seq, /*timeout_ms=*/10000));
}

// A retry that waits out a back-off longer than the pass budget is not cancelled: the budget
// counts from the end of the back-off, so the retried request is served.
TEST(SupervisorTest, BackoffLongerThanTheBudgetIsNotCancelled) {
  SupervisorHarness h([](auto& o) {
    o.state_sync_rpc_timeout_ms = 100;
    o.state_sync_rpc_max_retries = 0;  // budget 200 ms
    o.backoff_divisor = 1;             // 500 ms after a connectivity failure
  });
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t restarts = h.manager->state_sync_restarts();
  const uint64_t passes = h.manager->completed_reconcile_passes();
  h.client->push_reconcile_answer(absl::UnavailableError("store restarting"));
  h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return h.manager->completed_reconcile_passes() > passes; }));
  EXPECT_EQ(h.manager->state_sync_restarts(), restarts);
}

// Without a state-sync timeout no pass is cancelled, however long it runs: a pass held in the
// engine far past the fixed sync wait goes on through many supervisor checks and then completes.
TEST(SupervisorTest, WithoutAStateSyncTimeoutALongPassIsNotCancelled) {
  SupervisorHarness h([](auto& o) {
    o.heartbeat_interval_ms = 600000;  // one heartbeat, so only the pass lists the inventory
    o.default_sync_wait_ms = 1;
  });
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() >= 1; }));
  const uint64_t epoch = h.manager->state_sync_epoch();
  const uint64_t restarts = h.manager->state_sync_restarts();
  const uint64_t passes = h.manager->completed_reconcile_passes();
  h.engine->hold_inventory(true);
  h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return h.engine->held_calls() == 1; }));
  const uint64_t checks = h.manager->supervisor_passes();
  ASSERT_TRUE(eventually([&] { return h.manager->supervisor_passes() >= checks + 10; }));
  EXPECT_EQ(h.manager->state_sync_epoch(), epoch);
  EXPECT_EQ(h.manager->state_sync_restarts(), restarts);
  h.engine->hold_inventory(false);
  ASSERT_TRUE(eventually([&] { return h.manager->completed_reconcile_passes() > passes; }));
  EXPECT_EQ(h.manager->state_sync_epoch(), epoch);
  EXPECT_EQ(h.manager->state_sync_restarts(), restarts);
}

// With a store that never answers, stop still ends promptly: loop calls are cancelled and the
// unregistration is bounded by its budget.
TEST(SupervisorTest, StopEndsAgainstASilentStore) {
  SupervisorHarness h([](auto& o) {
    o.unregister_timeout_ms = 200;
    o.periodic_sync_interval_ms = 20;
  });
  ASSERT_TRUE(h.manager->start().ok());
  h.client->set_stalled(true);
  h.manager->request_reconcile();
  ASSERT_TRUE(eventually([&] { return h.client->stalled_calls() >= 2; }));
  const absl::Time started = absl::Now();
  h.manager->stop();
  EXPECT_LT(absl::Now() - started, absl::Seconds(5));
  EXPECT_EQ(h.client->unregister_attempts(), 1);
  EXPECT_EQ(h.count("unregister_worker"), 0u);  // it never answered
  h.manager->stop();
  EXPECT_EQ(h.client->unregister_attempts(), 1);
}

// A demotion waiting at a store that keeps its drain open does not hold stop for the drain
// timeout: the one wait, asked for the whole time left, is cancelled in flight, and the cancelled
// wait is neither a failure nor a timeout in the log.
TEST(SupervisorTest, StopIsNotHeldByALongDrainWait) {
  common::memory::testing::LogCapture log;
  SupervisorHarness h;
  h.engine->set_promotion_manager(true, /*drain_timeout_ms=*/60000);
  const ReplicaKey k = supervisor_key("d", 0);
  h.engine->put(k, {.publish_state = 2, .global_replica_id = "replica-d"});
  ASSERT_TRUE(h.manager->start().ok());
  h.client->set_drain_pending(true);
  h.manager->queue_retire({k}, "test");
  ASSERT_TRUE(eventually([&] { return h.client->drain_waits().size() >= 1; }));
  const absl::Time started = absl::Now();
  h.manager->stop();
  EXPECT_LT(absl::Now() - started, absl::Seconds(5));
  const auto waits = h.client->drain_waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GT(waits[0].timeout_ms, 50000u);
  EXPECT_LE(waits[0].timeout_ms, 60000u);
  EXPECT_EQ(log.count("WaitReplicaDrain failed"), 0) << log.text();
  EXPECT_EQ(log.count("WaitReplicaDrain timed out"), 0) << log.text();
}

// Stop racing supervisor restarts (a supervisor pass every millisecond, loops replaced as they
// stall) joins every thread it started: the test ends instead of aborting on a joinable thread.
// Stop lands after a different number of restarts (a stalled store) or heartbeats each round.
TEST(SupervisorTest, StopRacingRestarts) {
  for (int round = 0; round < 20; ++round) {
    SupervisorHarness h([](auto& o) {
      o.supervisor_interval_ms = 1;
      o.heartbeat_interval_ms = 1;
      o.heartbeat_rpc_timeout_ms = 1;
      o.stall_grace_ms = 0;
      o.periodic_sync_interval_ms = 1;
      o.state_sync_rpc_timeout_ms = 1;
      o.state_sync_rpc_max_retries = 0;
      o.default_sync_wait_ms = 1;
      o.unregister_timeout_ms = 20;
    });
    ASSERT_TRUE(h.manager->start().ok());
    const uint64_t k = round % 5;
    if (round % 2 == 1) {
      h.client->set_stalled(true);
      ASSERT_TRUE(eventually([&] {
        return h.manager->heartbeat_restarts() + h.manager->state_sync_restarts() +
                   h.manager->chunk_sync_restarts() >=
               k;
      }));
    } else {
      ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() >= k; }));
    }
    h.manager->stop();
  }
}

// Chunk states: a changed replica sends all its chunks, an unchanged one nothing; a failed batch
// is sent again; a replica that leaves and comes back is sent again; host replicas never.
TEST(ChunkSyncTest, SendsChangedStatesAndResendsFailedOnes) {
  SupervisorHarness h([](auto& o) {
    o.periodic_sync_interval_ms = 10;
    o.heartbeat_interval_ms = 600000;  // one heartbeat: the injected failure hits a batch
  });
  const ReplicaKey gpu = supervisor_key("a", 0);
  h.engine->put(gpu);
  h.engine->put(supervisor_key("host"));
  h.engine->set_chunk_states("host", -1, {0, 0});
  std::vector<uint8_t> states(10, 0);
  h.engine->set_chunk_states("a", 0, states);
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.client->chunk_updates().size() == 10; }));
  const std::vector<ChunkStateUpdateRecord> first = h.client->chunk_updates();
  EXPECT_EQ(first[3].artifact_id, "a");
  EXPECT_EQ(first[3].chunk_idx, 3u);
  EXPECT_EQ(first[3].device_uuid, "uuid-0");
  uint64_t passes = h.manager->chunk_sync_passes();
  ASSERT_TRUE(eventually([&] { return h.manager->chunk_sync_passes() >= passes + 3; }));
  EXPECT_EQ(h.client->chunk_updates().size(), 10u);  // nothing changed

  states[4] = 5;
  h.client->fail_next(absl::UnavailableError("store down"));
  h.engine->set_chunk_states("a", 0, states);
  ASSERT_TRUE(eventually([&] { return h.client->chunk_updates().size() == 20; }));
  EXPECT_EQ(h.client->chunk_updates()[14].state, 5);

  h.engine->put(gpu, {.memory_state = 1});  // not resident: leaves the list
  passes = h.manager->chunk_sync_passes();
  ASSERT_TRUE(eventually([&] { return h.manager->chunk_sync_passes() >= passes + 2; }));
  h.engine->put(gpu);
  ASSERT_TRUE(eventually([&] { return h.client->chunk_updates().size() == 30; }));
}

// With periodic_sync_interval_ms 0 no chunk-state loop runs and the supervisor starts none.
TEST(ChunkSyncTest, NoLoopWithoutAnInterval) {
  SupervisorHarness h;  // periodic_sync_interval_ms 0
  h.engine->put(supervisor_key("a", 0));
  h.engine->set_chunk_states("a", 0, {0, 1});
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t checks = h.manager->supervisor_passes();
  ASSERT_TRUE(eventually([&] { return h.manager->supervisor_passes() >= checks + 5; }));
  EXPECT_EQ(h.manager->chunk_sync_restarts(), 0u);
  EXPECT_EQ(h.manager->chunk_sync_passes(), 0u);
  EXPECT_EQ(h.count("batch_update_chunk_states"), 0u);
}

// Host replicas and GPU replicas that are not resident are never sent: with no resident GPU
// replica the store is not called at all.
TEST(ChunkSyncTest, NoCallWithoutAResidentGpuReplica) {
  SupervisorHarness h([](auto& o) { o.periodic_sync_interval_ms = 10; });
  h.engine->put(supervisor_key("host"));
  h.engine->set_chunk_states("host", -1, {0, 0});
  h.engine->put(supervisor_key("cold", 1), {.memory_state = 1});
  h.engine->set_chunk_states("cold", 1, {0});
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.manager->chunk_sync_passes() >= 3; }));
  EXPECT_EQ(h.count("batch_update_chunk_states"), 0u);
}

// A pass too large for one call goes in several, in order, and stops at the first refused one;
// a replica whose batches were not all taken is sent whole on the next pass.
TEST(ChunkSyncTest, ALargePassIsSplitAndResentAfterARefusedBatch) {
  SupervisorHarness h([](auto& o) {
    o.periodic_sync_interval_ms = 100;  // a slow pass of these large records is not a stall
    o.heartbeat_interval_ms = 600000;
  });
  const std::string big(256 << 10, 'x');  // 11 records of this id fill a 3 MiB batch
  h.engine->put(supervisor_key(big, 0));
  h.engine->set_chunk_states(big, 0, std::vector<uint8_t>(30, 2));  // batches of 11, 11, 8
  h.client->fail_operation("batch_update_chunk_states", absl::UnavailableError("store down"));
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.client->chunk_updates().size() >= 30; }));
  const uint64_t passes = h.manager->chunk_sync_passes();
  ASSERT_TRUE(eventually([&] { return h.manager->chunk_sync_passes() >= passes + 3; }));
  // The refused first batch, then the whole replica in three.
  EXPECT_EQ(h.count("batch_update_chunk_states"), 4u);
  EXPECT_EQ(h.manager->chunk_sync_restarts(), 0u);
  const std::vector<ChunkStateUpdateRecord> sent = h.client->chunk_updates();
  ASSERT_EQ(sent.size(), 30u);
  for (uint32_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].chunk_idx, i);
}

// A chunk-state loop stuck in the engine for more than three intervals is replaced, and the
// states flow again once the engine answers.
TEST(ChunkSyncTest, AStalledLoopIsReplaced) {
  SupervisorHarness h([](auto& o) { o.periodic_sync_interval_ms = 10; });
  h.engine->put(supervisor_key("a", 0));
  h.engine->set_chunk_states("a", 0, {0, 1});
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.client->chunk_updates().size() == 2; }));
  common::memory::testing::LogCapture log;
  h.engine->hold_chunk_states(true);
  ASSERT_TRUE(eventually([&] { return h.manager->chunk_sync_restarts() >= 1; }));
  EXPECT_GE(log.count("chunk_sync_loop appears stalled; restarting"), 1);
  h.engine->set_chunk_states("a", 0, {5, 1});
  h.engine->hold_chunk_states(false);
  ASSERT_TRUE(eventually([&] { return h.client->chunk_updates().size() >= 4; }));
  EXPECT_EQ(h.client->chunk_updates()[2].state, 5);
}

// Published replicas that load or leave ask for a pass; a removed one is also finalised. Stop
// unsubscribes and withdraws remote access of the GPU replicas that peers could read.
TEST(RuntimeEventTest, EventsAskForPassesAndStopWithdrawsAccess) {
  SupervisorHarness h;
  h.engine->set_promotion_manager(true);
  const ReplicaKey published = supervisor_key("p", 0);
  const ReplicaKey unpublished = supervisor_key("u", 0);
  h.engine->put(published, {.publish_state = 2, .remote_access = true});
  h.engine->put(unpublished, {.publish_state = 0});
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(h.engine->subscribed());
  const uint64_t requests = h.manager->reconcile_requests();
  h.engine->emit(1, unpublished);
  h.engine->emit(2, published);
  h.engine->emit(0, std::nullopt);
  EXPECT_EQ(h.manager->reconcile_requests(), requests);
  h.engine->emit(0, published);
  EXPECT_EQ(h.manager->reconcile_requests(), requests + 1);
  h.engine->emit(1, published);
  EXPECT_EQ(h.manager->reconcile_requests(), requests + 2);
  ASSERT_TRUE(eventually([&] {
    const auto calls = h.engine->calls();
    return std::count(calls.begin(), calls.end(), "finalize " + published.to_string()) == 1;
  }));
  h.manager->stop();
  EXPECT_FALSE(h.engine->subscribed());
  EXPECT_FALSE(h.engine->replica(published)->remote_access);
}

// Once the runtime shuts down, a removed published replica still asks for a pass, but no
// finalisation is started for it.
TEST(RuntimeEventTest, ARemovalWhileTheRuntimeShutsDownOnlyAsksForAPass) {
  SupervisorHarness h;
  h.engine->set_promotion_manager(true);
  const ReplicaKey published = supervisor_key("p", 0);
  h.engine->put(published, {.publish_state = 2});
  ASSERT_TRUE(h.manager->start().ok());
  const uint64_t requests = h.manager->reconcile_requests();
  h.runtime.begin_shutdown();
  h.engine->emit(1, published);
  EXPECT_EQ(h.manager->reconcile_requests(), requests + 1);
  h.manager->stop();  // waits for every task the manager started
  const auto calls = h.engine->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finalize " + published.to_string()), 0);
}

}  // namespace
}  // namespace marrowgate::daemon

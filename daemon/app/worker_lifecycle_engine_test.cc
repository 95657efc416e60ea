// The worker lifecycle manager over the real store engine on the simulated GPUs: registration
// and recovery against a scripted global store reached by the real client, retirement and
// chunk-state sync of the engine's own replicas.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "daemon/app/testing/engine_seams_fixture.h"
#include "daemon/app/worker_lifecycle_wiring.h"
#include "daemon/ha/testing/fake_lifecycle_engine.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::daemon {
namespace {

namespace gs = ::marrowgate::global_store::v1;
namespace cv1 = ::marrowgate::common::v1;
using common::testing::eventually;
using marrowgate::testing::ScriptedAnswer;
using marrowgate::testing::ScriptedServer;
using store::components::ReconcileWorkerStateResult;
using store::components::testing::FakeGlobalStoreClient;
using store::loading::ReplicaKey;

// A scripted global store whose reconciles answer NOOP.
std::unique_ptr<ScriptedServer> noop_store(ScriptedServer::Options options = {}) {
  auto store = ScriptedServer::start_global_store(std::move(options));
  EXPECT_TRUE(store.ok()) << store.status();
  if (!store.ok()) return nullptr;
  gs::ReconcileWorkerStateResponse noop;
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  (*store)->answer_always("ReconcileWorkerState", ScriptedAnswer::ok(noop));
  return std::move(*store);
}

int port_of(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

std::shared_ptr<store::components::GlobalStoreClient> real_client(const std::string& address) {
  store::components::GlobalStoreClient::Options o;
  o.global_store_addr = address;
  o.connect_timeout = absl::Seconds(5);
  o.rpc_timeout = absl::Seconds(2);
  o.max_retries = 1;
  o.retry_backoff = absl::Milliseconds(10);
  return std::make_shared<store::components::GlobalStoreClient>(std::move(o));
}

WorkerLifecycleManager::Options fast_options(
    std::shared_ptr<store::components::IGlobalStoreClient> client) {
  WorkerLifecycleManager::Options o;
  o.listen_addr = "127.0.0.1:50051";
  o.advertise_host = "10.0.0.5";
  o.p2p_port = 7000;
  o.heartbeat_interval_ms = 50;
  o.periodic_sync_interval_ms = 0;
  o.heartbeat_rpc_max_retries = 0;
  o.global_store_client = std::move(client);
  o.default_sync_wait_ms = 3000;
  o.backoff_divisor = 100;
  o.drain_poll_ms = 5;
  return o;
}

class WorkerLifecycleEngineTest : public testing::EngineSeamsTest {
 protected:
  WorkerLifecycleEngineTest() : EngineSeamsTest("worker-lifecycle-engine") {
    identity_.set_kernel_identity("daemon-a");
  }

  // A loaded replica registered in the engine under its own key, reported to the global store.
  ReplicaKey add_published(const std::string& artifact_id, int32_t device) {
    const ReplicaKey key = add_loaded(artifact_id, device);
    engine_->set_replica_publish_state(key, 1);
    return key;
  }

  bool gpu_loaded(const ReplicaKey& key) const {
    return engine_->get_replica_memory_state(key, /*gpu=*/true) == 4;
  }

  // A manager over the engine with the fake client, the test's use counts and the runtime.
  std::unique_ptr<WorkerLifecycleManager> manager(
      std::shared_ptr<FakeGlobalStoreClient> client,
      void (*adjust)(WorkerLifecycleManager::Options&) = nullptr) {
    WorkerLifecycleManager::Options o = fast_options(client);
    if (adjust != nullptr) adjust(o);
    WorkerLifecyclePorts ports;
    ports.identity = &identity_;
    ports.replica_usage = &usage_;
    ports.runtime = disk_.runtime().get();
    return std::make_unique<WorkerLifecycleManager>(seams_.worker_lifecycle_engine, ports,
                                                    std::move(o));
  }

  WorkerIdentity identity_;
  testing::FakeReplicaUsage usage_;
};

// A store restarted empty at the same address answers the next heartbeat "not found": the
// worker registers again as a recovery naming its old id, and the new id reaches the engine, the
// worker identity and the directory's own entry, all owned by the kernel.
TEST_F(WorkerLifecycleEngineTest, StoreRestartedEmptyGetsARecoveryRegistration) {
  std::unique_ptr<ScriptedServer> store = noop_store();
  ASSERT_NE(store, nullptr);
  const int port = port_of(store->address());
  auto client = real_client(store->address());
  DaemonOptions daemon_options;
  daemon_options.daemon_id = "daemon-a";
  DaemonKernel kernel(seams_.kernel_store, disk_.runtime(), daemon_options, client);
  std::unique_ptr<IWorkerLifecycle> lifecycle =
      make_worker_lifecycle(kernel, seams_.worker_lifecycle_engine, fast_options(client));
  ASSERT_TRUE(lifecycle->start(/*grpc_port=*/0).ok());  // the configured port stands
  EXPECT_EQ(kernel.worker_identity()->worker_id(), "worker-1");
  ASSERT_TRUE(store->wait_for_calls("WorkerHeartbeat", 2, absl::Seconds(10)));

  store.reset();
  store = noop_store({.port = port, .first_worker = 7});
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->wait_for_calls("RegisterWorker", 1, absl::Seconds(20)));
  const auto& again =
      store->calls("RegisterWorker")[0].request_as<gs::RegisterWorkerRequest>();
  EXPECT_TRUE(again.is_recovery_registration());
  EXPECT_EQ(again.previous_worker_id(), "worker-1");
  EXPECT_EQ(again.daemon_id(), "daemon-a");
  EXPECT_EQ(again.node_address(), "10.0.0.5");
  EXPECT_EQ(again.grpc_port(), 50051u);
  EXPECT_EQ(again.p2p_port(), 7000u);

  // The first heartbeat under the new id follows the adoption of the id everywhere.
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : store->calls("WorkerHeartbeat")) {
      if (call.request_as<gs::WorkerHeartbeatRequest>().worker_id() == "worker-7") return true;
    }
    return false;
  }));
  EXPECT_EQ(kernel.worker_identity()->worker_id(), "worker-7");
  EXPECT_EQ(engine_->runtime_context()->registration_identity().worker_id, "worker-7");
  EXPECT_EQ(engine_->runtime_context()->registration_identity().node_address, "10.0.0.5");
  auto self = kernel.worker_directory()->resolve_daemon_entry_summary("daemon-a", absl::Now(),
                                                                      absl::Seconds(1));
  ASSERT_TRUE(self.ok()) << self.status();
  EXPECT_EQ(self->worker_id, "worker-7");
  EXPECT_EQ(self->daemon_address, "10.0.0.5:50051");

  lifecycle->stop();
  const auto unregistered = store->calls("UnregisterWorker");
  ASSERT_EQ(unregistered.size(), 1u);
  EXPECT_EQ(unregistered[0].request_as<gs::UnregisterWorkerRequest>().worker_id(), "worker-7");
}

// How the real client reports a failed heartbeat decides whether the worker registers again:
// only the identity class (not found, or a message saying so) does.
TEST_F(WorkerLifecycleEngineTest, HeartbeatFailuresThroughTheRealClient) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    bool registers_again;
  };
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, "", true},
      {grpc::StatusCode::ABORTED, "", false},
      {grpc::StatusCode::UNKNOWN, "Write-Write conflict", false},
      {grpc::StatusCode::UNAVAILABLE, "worker not found", true},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(static_cast<int>(c.code), " ", c.message));
    std::unique_ptr<ScriptedServer> store = noop_store();
    ASSERT_NE(store, nullptr);
    store->answer_always("WorkerHeartbeat", ScriptedAnswer::error(c.code, c.message));
    auto client = real_client(store->address());
    WorkerIdentity identity;
    identity.set_kernel_identity("daemon-a");
    WorkerLifecyclePorts ports;
    ports.identity = &identity;
    WorkerLifecycleManager manager(seams_.worker_lifecycle_engine, ports, fast_options(client));
    const absl::Status started = manager.start();
    ASSERT_TRUE(started.ok()) << started;
    // A re-registration follows the failed heartbeat before the next one is sent.
    ASSERT_TRUE(store->wait_for_calls("WorkerHeartbeat", 3, absl::Seconds(20)));
    const auto registrations = store->calls("RegisterWorker");
    if (c.registers_again) {
      ASSERT_GE(registrations.size(), 2u);
      const auto& again = registrations[1].request_as<gs::RegisterWorkerRequest>();
      EXPECT_TRUE(again.is_recovery_registration());
      EXPECT_EQ(again.previous_worker_id(), "worker-1");
    } else {
      EXPECT_EQ(registrations.size(), 1u);
    }
    manager.stop();
  }
}

ReconcileWorkerStateResult removal_of(const std::vector<std::string>& artifact_ids) {
  ReconcileWorkerStateResult result;
  result.result_kind = gs::RECONCILE_RESULT_KIND_APPLIED;
  for (const std::string& artifact_id : artifact_ids) {
    gs::StateChange change;
    change.set_type(gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA);
    change.mutable_replica_info()->mutable_ref()->set_artifact_id(artifact_id);
    change.mutable_replica_info()->mutable_memory_info()->set_memory_type(cv1::MEMORY_TYPE_GPU);
    change.mutable_replica_info()->mutable_memory_info()->set_device_id(0);
    result.state_changes.push_back(std::move(change));
  }
  return result;
}

ReconcileWorkerStateResult empty_rebase() {
  ReconcileWorkerStateResult result;
  result.result_kind = gs::RECONCILE_RESULT_KIND_REBASE_REQUIRED;
  return result;
}

// Retirement of the engine's own GPU replicas: reported removed in two passes in a row, a replica
// is queued once, demoted and unloaded when idle; a pinned one is reported blocked once and waits
// for its pin. Two empty rebases in a row retire a replica, one does not.
TEST_F(WorkerLifecycleEngineTest, RetiresTheEnginesReplicas) {
  const ReplicaKey idle = add_published("mi2:idle", 0);
  const ReplicaKey pinned = add_published("mi2:pinned", 0);
  usage_.set(pinned, {.pins = 1});
  common::memory::testing::LogCapture logs;
  auto client = std::make_shared<FakeGlobalStoreClient>();
  std::unique_ptr<WorkerLifecycleManager> m = manager(client);
  ASSERT_TRUE(m->start().ok());

  // Answers are taken by consecutive passes, so nothing comes between the two reports.
  client->push_reconcile_answer(removal_of({"mi2:idle", "mi2:pinned"}));
  client->push_reconcile_answer(removal_of({"mi2:idle", "mi2:pinned"}));
  ASSERT_TRUE(m->wait_for_state_sync().ok());
  ASSERT_TRUE(m->wait_for_state_sync().ok());
  ASSERT_TRUE(eventually([&] { return !gpu_loaded(idle); }));
  EXPECT_TRUE(gpu_loaded(pinned));
  EXPECT_EQ(engine_->get_replica_publish_state(pinned), 3);
  EXPECT_TRUE(eventually([&] { return m->retire_queue() == std::vector<ReplicaKey>{pinned}; }));
  // Later turns look at the pinned replica again and hold it.
  const uint64_t looked = usage_.reads(pinned);
  ASSERT_TRUE(eventually([&] { return usage_.reads(pinned) >= looked + 3; }));
  EXPECT_TRUE(gpu_loaded(pinned));
  EXPECT_EQ(logs.count("Retire blocked for ReplicaKey{artifact_id=mi2:pinned"), 1);
  usage_.set(pinned, {});
  m->request_reconcile();
  ASSERT_TRUE(eventually([&] { return !gpu_loaded(pinned); }));
  EXPECT_TRUE(eventually([&] { return m->retire_queue().empty(); }));

  // One empty rebase, followed by a pass that lists the replica again, retires nothing.
  const ReplicaKey kept = add_published("mi2:kept", 0);
  client->push_reconcile_answer(empty_rebase());
  ASSERT_TRUE(m->wait_for_state_sync().ok());
  ASSERT_TRUE(m->wait_for_state_sync().ok());
  EXPECT_NE(engine_->get_replica_publish_state(kept), 3);
  EXPECT_TRUE(gpu_loaded(kept));
  client->push_reconcile_answer(empty_rebase());
  client->push_reconcile_answer(empty_rebase());
  ASSERT_TRUE(m->wait_for_state_sync().ok());
  ASSERT_TRUE(m->wait_for_state_sync().ok());
  EXPECT_TRUE(eventually([&] { return !gpu_loaded(kept); }));
  m->stop();
}

// Chunk states of the engine's GPU replicas are sent once per change: a replica's states go out
// when it appears, and not again while they stay the same.
TEST_F(WorkerLifecycleEngineTest, ChunkStatesOfGpuReplicasAreSentOncePerChange) {
  const ReplicaKey first = add_published("mi2:first", 0);
  auto client = std::make_shared<FakeGlobalStoreClient>();
  std::unique_ptr<WorkerLifecycleManager> m =
      manager(client, [](WorkerLifecycleManager::Options& o) { o.periodic_sync_interval_ms = 10; });
  ASSERT_TRUE(m->start().ok());
  const std::vector<uint8_t> states = engine_->get_gpu_chunk_states("mi2:first", 0);
  ASSERT_EQ(states.size(), 3u);
  ASSERT_TRUE(eventually([&] { return client->chunk_updates().size() == 3; }));
  const auto updates = client->chunk_updates();
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i].artifact_id, "mi2:first");
    EXPECT_EQ(updates[i].chunk_idx, i);
    EXPECT_EQ(updates[i].state, states[i]);
    EXPECT_EQ(updates[i].device_uuid, first.device.uuid);
  }
  const uint64_t passes = m->chunk_sync_passes();  // several passes without a change
  ASSERT_TRUE(eventually([&] { return m->chunk_sync_passes() >= passes + 3; }));
  EXPECT_EQ(client->chunk_updates().size(), 3u);

  add_published("mi2:second", 0);
  ASSERT_TRUE(eventually([&] { return client->chunk_updates().size() == 6; }));
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(client->chunk_updates()[i].artifact_id, "mi2:second");
  m->stop();
}

// The engine's promotion manager asks the manager for a pass after each change it makes, from
// the manager's construction on; the manager takes its callback away when it goes.
TEST_F(WorkerLifecycleEngineTest, PromotionChangesAskForAPass) {
  const ReplicaKey exported = add_published("mi2:exported", 0);
  store::runtime::ReplicaPromotionManager& promotion = engine_->promotion_manager();
  const store::runtime::ReplicaPromotionManager::RemoteRegistration registration{
      {"mi2:exported_key"}, {4096}};
  std::unique_ptr<WorkerLifecycleManager> m = manager(std::make_shared<FakeGlobalStoreClient>());
  ASSERT_TRUE(promotion.record_remote_registration(exported, registration, std::nullopt).ok());
  EXPECT_EQ(m->reconcile_requests(), 1u);
  promotion.finalize_replica_demotion(exported).IgnoreError();  // nothing to withdraw here
  EXPECT_EQ(m->reconcile_requests(), 2u);
  m.reset();
  EXPECT_TRUE(promotion.record_remote_registration(exported, registration, std::nullopt).ok());
}

}  // namespace
}  // namespace marrowgate::daemon

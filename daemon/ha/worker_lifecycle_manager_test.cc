#include "daemon/ha/worker_lifecycle_manager.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::daemon {
namespace {

using store::components::testing::FakeGlobalStoreClient;
namespace gs = ::marrowgate::global_store::v1;

class RecordingEngine final : public IWorkerLifecycleEngine {
 public:
  struct Identity {
    std::string worker_id, node_id, node_address;
    uint32_t grpc_port = 0, p2p_port = 0;
  };
  uint64_t memory_pool_total_bytes() override { return 1 << 20; }
  uint64_t memory_pool_available_bytes() override { return 1 << 19; }
  void set_registration_identity(std::string worker_id, std::string node_id,
                                 std::string node_address, uint32_t grpc_port,
                                 uint32_t p2p_port) override {
    absl::MutexLock lock(&mu_);
    identities_.push_back({worker_id, node_id, node_address, grpc_port, p2p_port});
  }
  std::vector<Identity> identities() {
    absl::MutexLock lock(&mu_);
    return identities_;
  }
  std::vector<InventoryRecord> list_inventory_replicas() override {
    absl::MutexLock lock(&mu_);
    return inventory_;
  }
  void set_inventory(std::vector<InventoryRecord> inventory) {
    absl::MutexLock lock(&mu_);
    inventory_ = std::move(inventory);
  }

 private:
  absl::Mutex mu_;
  std::vector<Identity> identities_ ABSL_GUARDED_BY(mu_);
  std::vector<InventoryRecord> inventory_ ABSL_GUARDED_BY(mu_);
};

InventoryRecord record(std::string artifact_id, int32_t gpu, bool remote_readable = true,
                       std::optional<std::string> view_id = std::nullopt) {
  InventoryRecord out;
  out.key.artifact_id = std::move(artifact_id);
  out.key.view_id = std::move(view_id);
  if (gpu == -2) {
    out.location_kind = 3;  // host memory
  } else {
    out.key.device = store::DeviceKey{store::DeviceKey::Kind::kGpu, gpu, ""};
    out.location_kind = 2;
  }
  out.size = 4096;
  out.remote_readable = remote_readable;
  out.publish_state = 1;
  return out;
}
constexpr int32_t kHost = -2;

using common::testing::eventually;

struct Harness {
  explicit Harness(std::function<void(WorkerLifecycleManager::Options&)> adjust = {}) {
    identity.set_kernel_identity("daemon-a");
    WorkerLifecycleManager::Options options;
    options.listen_addr = "10.0.0.5:50051";
    options.p2p_port = 7000;
    options.heartbeat_interval_ms = 20;
    options.capability_flags = 6;
    options.global_store_client = client;
    if (adjust) adjust(options);
    options.gpu_registry = &gpus;
    WorkerLifecyclePorts ports;
    ports.identity = &identity;
    ports.routable_leases = [this] {
      absl::MutexLock lock(&leases_mu);
      return leases;
    };
    ports.worker_directory = &directory;
    ports.shutdown_flag = &shutting_down;
    manager = std::make_unique<WorkerLifecycleManager>(engine, std::move(ports), std::move(options));
  }
  size_t heartbeats() { return client->heartbeat_calls().size(); }

  std::shared_ptr<FakeGlobalStoreClient> client = std::make_shared<FakeGlobalStoreClient>();
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  WorkerIdentity identity;
  std::atomic<bool> shutting_down{false};
  store::replica::GpuUuidRegistry gpus;
  absl::Mutex leases_mu;
  std::vector<RoutableLease> leases ABSL_GUARDED_BY(leases_mu);
  WorkerDirectoryCache directory{client};
  std::unique_ptr<WorkerLifecycleManager> manager;
};

TEST(WorkerLifecycleHelpersTest, LoopbackAndPorts) {
  for (const char* host : {"", "*", "0.0.0.0", "localhost", "ip6-localhost", "::", "[::1]", "::1",
                           "[127.0.0.1]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_loopback_or_unspecified_host(host)) << host;
  }
  for (const char* host : {"127.0.0.2", "10.1.2.3", "LOCALHOST", "[::2]", "host"}) {
    EXPECT_FALSE(is_loopback_or_unspecified_host(host)) << host;
  }
  EXPECT_EQ(parse_port_suffix("0.0.0.0:50051"), 50051);
  EXPECT_EQ(parse_port_suffix("[::1]:9"), 9);
  EXPECT_EQ(parse_port_suffix("hostonly"), 0);
  EXPECT_EQ(parse_port_suffix("host:x1"), 0);
  struct Split {
    const char* address;
    const char* host;
    uint16_t port;
  };
  for (const Split& c :
       {Split{"[fe80::1]:80", "fe80::1", 80}, Split{"host:1", "host", 1},
        Split{"10.0.0.5:65535", "10.0.0.5", 65535}, Split{"a:b:7000", "a:b", 7000}}) {
    SCOPED_TRACE(c.address);
    const auto split = split_host_port(c.address);
    ASSERT_TRUE(split.ok()) << split.status();
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
  for (const char* bad : {"host", "host:", ":80", "host:0", "host:65536", "[::1]80", "h:8x"}) {
    EXPECT_FALSE(split_host_port(bad).ok()) << bad;
  }
}

TEST(WorkerLifecycleHelpersTest, AdvertiseAddress) {
  WorkerLifecycleManager::Options options;
  options.advertise_host = "10.1.2.3";
  auto explicit_host = WorkerLifecycleManager::resolve_advertise_address(options);
  ASSERT_TRUE(explicit_host.ok());
  EXPECT_EQ(explicit_host->first, "10.1.2.3");
  EXPECT_EQ(advertise_source_name(explicit_host->second), "explicit");
  for (const char* loopback : {"[::1]", "localhost"}) {
    options.advertise_host = loopback;
    auto refused = WorkerLifecycleManager::resolve_advertise_address(options);
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument) << loopback;
    EXPECT_NE(refused.status().message().find("advertise_host to be routable"), std::string::npos);
  }
  options.advertise_host.clear();
  options.listen_addr = "10.9.8.7:50051";
  auto listen = WorkerLifecycleManager::resolve_advertise_address(options);
  ASSERT_TRUE(listen.ok());
  EXPECT_EQ(listen->first, "10.9.8.7");
  EXPECT_EQ(advertise_source_name(listen->second), "listen");
  // A bracketed IPv6 listen host is advertised without its brackets.
  options.listen_addr = "[fe80::1]:50051";
  auto bracketed = WorkerLifecycleManager::resolve_advertise_address(options);
  ASSERT_TRUE(bracketed.ok());
  EXPECT_EQ(bracketed->first, "fe80::1");
  EXPECT_EQ(advertise_source_name(bracketed->second), "listen");
}

// Without a routable listen host the address comes from the route towards the store, then from
// the first interface, else registration is refused. The route is asked only for a store address
// with a routable host and a port.
TEST(WorkerLifecycleHelpersTest, AdvertiseAddressFallsBackToTheRouteThenTheInterface) {
  struct Case {
    const char* name;
    std::string listen_addr, global_store_addr;
    std::string route, interface;  // what the two lookups answer
    std::string asked_route;       // "host:port" the route was asked for; empty: not asked
    std::string address;
    const char* source;  // nullptr: refused
  };
  const Case cases[] = {
      {"route", "0.0.0.0:50051", "10.1.0.9:7400", "10.2.0.5", "10.3.0.1", "10.1.0.9:7400",
       "10.2.0.5", "route"},
      {"bracketed_store_host", "0.0.0.0:50051", "[fd00::9]:7400", "10.2.0.5", "10.3.0.1",
       "fd00::9:7400", "10.2.0.5", "route"},
      {"route_leaves_from_loopback", "0.0.0.0:50051", "10.1.0.9:7400", "127.0.0.1", "10.3.0.1",
       "10.1.0.9:7400", "10.3.0.1", "default"},
      {"no_route", ":50051", "10.1.0.9:7400", "", "10.3.0.1", "10.1.0.9:7400", "10.3.0.1",
       "default"},
      {"bracketed_loopback_listen", "[::1]:50051", "127.0.0.1:7400", "10.2.0.5", "10.3.0.1", "",
       "10.3.0.1", "default"},
      {"store_port_zero", "0.0.0.0:50051", "10.1.0.9:0", "10.2.0.5", "10.3.0.1", "", "10.3.0.1",
       "default"},
      {"nothing_routable", "0.0.0.0:50051", "10.1.0.9:7400", "", "", "10.1.0.9:7400", "", nullptr},
      {"interface_is_loopback", "localhost:50051", "", "", "127.0.0.1", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    WorkerLifecycleManager::Options options;
    options.listen_addr = c.listen_addr;
    options.global_store_addr = c.global_store_addr;
    options.route_address = [&](const std::string& host, uint16_t port) {
      asked.push_back(host + ":" + std::to_string(port));
      return c.route;
    };
    options.interface_address = [&] { return c.interface; };
    auto resolved = WorkerLifecycleManager::resolve_advertise_address(options);
    EXPECT_EQ(asked, c.asked_route.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.asked_route});
    if (c.source == nullptr) {
      EXPECT_EQ(resolved.status(),
                absl::InvalidArgumentError(
                    "Global Store registration requires a routable advertise_host. Provide "
                    "--advertise_host with a non-loopback address or configure listen_addr "
                    "accordingly."));
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    EXPECT_EQ(resolved->first, c.address);
    EXPECT_EQ(advertise_source_name(resolved->second), c.source);
  }
  // The real route lookup: a datagram socket connected to loopback leaves from loopback.
  EXPECT_EQ(route_local_address("127.0.0.1", 9), "127.0.0.1");
}

TEST(WorkerLifecycleHelpersTest, FailureClassesAndBackoffs) {
  struct Case {
    absl::Status status;
    HeartbeatFailureClass expected;
  };
  const Case cases[] = {
      {absl::NotFoundError("gone"), HeartbeatFailureClass::kIdentity},
      {absl::FailedPreconditionError("x"), HeartbeatFailureClass::kIdentity},
      {absl::AbortedError("x"), HeartbeatFailureClass::kConflict},
      {absl::UnknownError("Write-Write Conflict"), HeartbeatFailureClass::kConflict},
      {absl::NotFoundError("could not serialization access"), HeartbeatFailureClass::kConflict},
      {absl::UnavailableError("worker not found"), HeartbeatFailureClass::kIdentity},
      {absl::InternalError("STATUS_NOT_FOUND (1)"), HeartbeatFailureClass::kIdentity},
      {absl::UnavailableError("down"), HeartbeatFailureClass::kConnectivity},
      {absl::DeadlineExceededError("slow"), HeartbeatFailureClass::kConnectivity},
      {absl::ResourceExhaustedError("full"), HeartbeatFailureClass::kConnectivity},
      {absl::InternalError("boom"), HeartbeatFailureClass::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_heartbeat_failure(c.status), c.expected) << c.status;
  }
  EXPECT_EQ(heartbeat_backoff_ms(50, 0), 100);
  EXPECT_EQ(heartbeat_backoff_ms(5000, 3), 5000);
  std::vector<int64_t> backoffs;
  for (int n = 0; n < 7; ++n) backoffs.push_back(heartbeat_backoff_ms(200, n));
  EXPECT_EQ(backoffs, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 5000, 5000}));
  std::vector<int64_t> delays;
  for (int n = 0; n < 8; ++n) delays.push_back(reregister_delay_ms(n));
  EXPECT_EQ(delays, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 6400, 10000, 10000}));
  EXPECT_EQ(reregister_delay_ms(100), 10000);
}

TEST(WorkerLifecycleManagerTest, StartRegistersAndPublishesIdentity) {
  Harness h;
  ASSERT_TRUE(h.manager->start().ok());
  const auto calls = h.client->registration_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].node_address, "10.0.0.5");
  EXPECT_EQ(calls[0].grpc_port, 50051u);
  EXPECT_EQ(calls[0].p2p_port, 7000u);
  EXPECT_EQ(calls[0].mem_pool_total_size, 1u << 20);
  EXPECT_FALSE(calls[0].is_recovery_registration);
  EXPECT_EQ(calls[0].daemon_id, "daemon-a");
  const std::string worker_id = h.manager->worker_id();
  EXPECT_FALSE(worker_id.empty());
  EXPECT_EQ(h.identity.worker_id(), worker_id);
  EXPECT_EQ(h.identity.node_id(), h.manager->node_id());
  ASSERT_EQ(h.engine->identities().size(), 1u);
  EXPECT_EQ(h.engine->identities()[0].worker_id, worker_id);
  EXPECT_EQ(h.engine->identities()[0].node_address, "10.0.0.5");
  EXPECT_NE(h.manager->local_state_version(), 0u);  // the bootstrap pass's version
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() >= 2; }));
  h.manager->stop();
  h.manager->stop();
  const auto names = h.client->calls();
  EXPECT_EQ(std::count(names.begin(), names.end(), "unregister_worker"), 1);
  EXPECT_TRUE(h.client->workers().empty());
  EXPECT_TRUE(h.manager->worker_id().empty());
}

// A listen address of port 0 registers the port the server bound; a configured port stands.
TEST(WorkerLifecycleManagerTest, PortZeroRegistersThePortTheServerBound) {
  struct Case {
    const char* name;
    std::string listen_addr;
    uint16_t bound;
    uint32_t registered;  // 0: refused before registering
  };
  const Case cases[] = {
      {"bound_port", "10.0.0.5:0", 50123, 50123},
      {"configured_port_stands", "10.0.0.5:50051", 50051, 50051},
      {"nothing_bound", "10.0.0.5:0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([&](auto& o) { o.listen_addr = c.listen_addr; });
    const absl::Status started = h.manager->start(c.bound);
    const auto calls = h.client->registration_calls();
    if (c.registered == 0) {
      EXPECT_EQ(started.code(), absl::StatusCode::kInvalidArgument) << started;
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_TRUE(started.ok()) << started;
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].grpc_port, c.registered);
    }
    h.manager->stop();
  }
}

TEST(WorkerLifecycleManagerTest, StartRefusalsComeBeforeRegistration) {
  struct Case {
    const char* name;
    std::function<void(WorkerLifecycleManager::Options&)> adjust;
    std::string message;
  };
  const Case cases[] = {
      {"no port", [](auto& o) { o.listen_addr = "10.0.0.5"; }, "listen_addr"},
      {"port too big", [](auto& o) { o.listen_addr = "10.0.0.5:70000"; }, "listen_addr"},
      {"no p2p", [](auto& o) { o.p2p_port = 0; }, "p2p_port"},
      {"loopback", [](auto& o) { o.advertise_host = "127.0.0.1"; }, "routable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.adjust);
    absl::Status started = h.manager->start();
    EXPECT_EQ(started.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(started.message().find(c.message), std::string::npos) << started;
    EXPECT_TRUE(h.client->registration_calls().empty());
    h.manager->stop();
    EXPECT_TRUE(h.client->heartbeat_calls().empty());
    const auto names = h.client->calls();
    EXPECT_EQ(std::count(names.begin(), names.end(), "unregister_worker"), 0);
  }
  Harness refused;
  refused.client->fail_next(absl::UnavailableError("store down"));
  EXPECT_EQ(refused.manager->start().code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(refused.client->registration_calls().empty());
}

// A negative retry count is not refused: the calls get it as it stands, and the client counts it
// unsigned, retrying within the call's time budget.
TEST(WorkerLifecycleManagerTest, NegativeRetryCountsReachTheCalls) {
  Harness h([](auto& o) {
    o.heartbeat_rpc_max_retries = -1;
    o.state_sync_rpc_max_retries = -2;
  });
  ASSERT_TRUE(h.manager->start().ok());
  EXPECT_EQ(h.client->registration_calls().size(), 1u);
  ASSERT_TRUE(
      eventually([&] { return h.heartbeats() >= 1 && !h.client->reconcile_calls().empty(); }));
  EXPECT_EQ(h.client->heartbeat_calls()[0].max_retries, -1);
  EXPECT_EQ(h.client->reconcile_calls()[0].max_retries, -2);
}

// Without a worker id (here cleared by the unregistration at stop) a re-registration is a plain
// one: no recovery flag, no previous id and no identity-change warning.
TEST(WorkerLifecycleManagerTest, ReregistrationWithoutAWorkerIdIsAPlainRegistration) {
  Harness h;
  ASSERT_TRUE(h.manager->start().ok());
  h.manager->stop();
  ASSERT_TRUE(h.manager->worker_id().empty());
  common::memory::testing::LogCapture log;
  ASSERT_TRUE(h.manager->reregister_worker(/*is_recovery=*/true).ok());
  const auto calls = h.client->registration_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].is_recovery_registration);
  EXPECT_EQ(calls[1].previous_worker_id, "");
  EXPECT_EQ(calls[1].grpc_port, 50051u);
  EXPECT_FALSE(h.manager->worker_id().empty());
  EXPECT_EQ(h.identity.worker_id(), h.manager->worker_id());
  EXPECT_EQ(log.count("Worker identity changed after recovery"), 0);
}

// One failed heartbeat of each kind: only identity-class failures register the worker again.
TEST(WorkerLifecycleManagerTest, HeartbeatFailureTable) {
  struct Case {
    absl::Status status;
    bool reregisters;
  };
  const Case cases[] = {
      {absl::NotFoundError("WorkerHeartbeat failed: STATUS_NOT_FOUND"), true},
      {absl::AbortedError("retry"), false},
      {absl::UnknownError("ERROR: Write-Write conflict"), false},
      {absl::UnavailableError("worker not found"), true},
      {absl::DeadlineExceededError("slow"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    Harness h;
    ASSERT_TRUE(h.manager->start().ok());
    const std::string first_id = h.manager->worker_id();
    ASSERT_TRUE(eventually([&] { return h.heartbeats() >= 1; }));
    h.client->fail_next(c.status);
    ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_failures() >= 1; }));
    const uint64_t successes = h.manager->heartbeat_successes();
    ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() > successes; }));
    const auto registrations = h.client->registration_calls();
    ASSERT_EQ(registrations.size(), c.reregisters ? 2u : 1u);
    if (c.reregisters) {
      EXPECT_TRUE(registrations[1].is_recovery_registration);
      EXPECT_EQ(registrations[1].previous_worker_id, first_id);
      EXPECT_NE(h.manager->worker_id(), first_id);
    } else {
      EXPECT_EQ(h.manager->worker_id(), first_id);
    }
    EXPECT_EQ(h.manager->heartbeat_failures(), 1u);
  }
}

// The store forgets the worker: heartbeats fail NOT_FOUND until a recovery registration naming
// the old id succeeds, and the new id reaches the identity, the engine and later heartbeats.
TEST(WorkerLifecycleManagerTest, LostWorkerRegistersAgain) {
  Harness h;
  ASSERT_TRUE(h.manager->start().ok());
  const std::string old_id = h.manager->worker_id();
  ASSERT_TRUE(h.client->unregister_worker(old_id, true).ok());
  ASSERT_TRUE(eventually([&] { return h.client->registration_calls().size() >= 2; }));
  ASSERT_TRUE(eventually([&] {
    const auto beats = h.client->heartbeat_calls();
    return !beats.empty() && beats.back().worker_id != old_id &&
           h.manager->heartbeat_successes() >= 2;
  }));
  const std::string new_id = h.manager->worker_id();
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(h.client->registration_calls()[1].previous_worker_id, old_id);
  EXPECT_EQ(h.identity.worker_id(), new_id);
  EXPECT_EQ(h.engine->identities().back().worker_id, new_id);
  ASSERT_EQ(h.client->workers().size(), 1u);
  EXPECT_EQ(h.client->workers()[0].worker_id, new_id);
}

// A worker listening on port 0 registers the port the server bound, and registers it again after
// the store lost it; the engine's identity and the directory's own entry keep it too.
TEST(WorkerLifecycleManagerTest, ARecoveryRegistrationKeepsTheBoundPort) {
  Harness h([](auto& o) { o.listen_addr = "10.0.0.5:0"; });
  ASSERT_TRUE(h.manager->start(/*grpc_port=*/43123).ok());
  const std::string old_id = h.manager->worker_id();
  ASSERT_TRUE(h.client->unregister_worker(old_id, true).ok());
  // The directory's own entry is seeded last.
  const auto self = [&] {
    return h.directory.resolve_daemon_entry_summary("daemon-a", absl::Now(), absl::Seconds(60));
  };
  ASSERT_TRUE(eventually([&] { return self().ok() && self()->worker_id != old_id; }));
  const auto registrations = h.client->registration_calls();
  ASSERT_GE(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].grpc_port, 43123u);
  EXPECT_TRUE(registrations[1].is_recovery_registration);
  EXPECT_EQ(registrations[1].grpc_port, 43123u);
  EXPECT_EQ(h.engine->identities().back().grpc_port, 43123u);
  const auto entry = self();
  ASSERT_TRUE(entry.ok()) << entry.status();
  EXPECT_EQ(entry->grpc_port, 43123u);
  EXPECT_EQ(entry->daemon_address, "10.0.0.5:43123");
}

// A store that needs 1.5 s for each answer still takes every heartbeat and reconcile within the
// calls' own timeouts, with no retry to hide a failed attempt; stop still ends the loops.
TEST(WorkerLifecycleManagerTest, AStoreSlowerThanASecondStillAnswersHeartbeatsAndReconciles) {
  auto server = ::marrowgate::testing::ScriptedServer::start_global_store();
  ASSERT_TRUE(server.ok()) << server.status();
  const absl::Duration slow = absl::Milliseconds(1500);
  gs::WorkerHeartbeatResponse beat;
  beat.set_status(gs::STATUS_OK);
  (*server)->answer_always("WorkerHeartbeat",
                           ::marrowgate::testing::ScriptedAnswer::ok(beat, slow));
  gs::ReconcileWorkerStateResponse noop;
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  (*server)->answer_always("ReconcileWorkerState",
                           ::marrowgate::testing::ScriptedAnswer::ok(noop, slow));
  auto store = std::make_shared<store::components::GlobalStoreClient>(
      store::components::GlobalStoreClient::Options{.global_store_addr = (*server)->address()});
  Harness h([&](auto& o) {
    o.global_store_client = store;
    o.heartbeat_rpc_timeout_ms = 10000;
    o.heartbeat_rpc_max_retries = 0;
    o.state_sync_rpc_timeout_ms = 10000;
    o.state_sync_rpc_max_retries = 0;
  });
  ASSERT_TRUE(h.manager->start().ok());
  EXPECT_TRUE(eventually(
      [&] {
        return h.manager->heartbeat_successes() >= 1 &&
               h.manager->completed_reconcile_passes() >= 1;
      },
      absl::Seconds(60)));
  EXPECT_EQ(h.manager->heartbeat_failures(), 0u);
  EXPECT_EQ(h.manager->state_sync_failures(), 0u);
  h.manager->stop();
}

// Without a connection the heartbeat does not try to register again.
TEST(WorkerLifecycleManagerTest, DisconnectedStoreIsNotAskedToRegister) {
  Harness h;
  ASSERT_TRUE(h.manager->start().ok());
  h.client->set_connected(false);
  ASSERT_TRUE(h.client->unregister_worker(h.manager->worker_id(), true).ok());
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_failures() >= 3; }));
  EXPECT_EQ(h.client->registration_calls().size(), 1u);
}

// A failed re-registration holds further attempts back by its delay on the injected clock.
TEST(WorkerLifecycleManagerTest, FailedReregistrationCoolsDown) {
  absl::Mutex clock_mu;
  absl::Time now = absl::FromUnixSeconds(1000);
  Harness h([&](auto& o) {
    o.steady_now = [&] {
      absl::MutexLock lock(&clock_mu);
      return now;
    };
  });
  ASSERT_TRUE(h.manager->start().ok());
  h.client->set_registration_error(absl::UnavailableError("store busy"));
  ASSERT_TRUE(h.client->unregister_worker(h.manager->worker_id(), true).ok());
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_failures() >= 3; }));
  EXPECT_EQ(h.client->registration_calls().size(), 2u);  // the clock stood still
  const std::string old_id = h.manager->worker_id();
  EXPECT_FALSE(old_id.empty());  // a failed attempt keeps the old id

  const uint64_t successes = h.manager->heartbeat_successes();
  h.client->set_registration_error(absl::OkStatus());
  {
    absl::MutexLock lock(&clock_mu);
    now += absl::Seconds(1);
  }
  ASSERT_TRUE(eventually([&] { return h.client->registration_calls().size() == 3; }));
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() > successes; }));
  EXPECT_NE(h.manager->worker_id(), old_id);
  EXPECT_EQ(h.client->registration_calls()[2].previous_worker_id, old_id);
}

TEST(WorkerLifecycleManagerTest, HeartbeatRequestAndAnswer) {
  Harness h([](auto& o) {
    o.heartbeat_rpc_timeout_ms = 1500;
    o.heartbeat_rpc_max_retries = 2;
  });
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.manager->heartbeat_successes() >= 2; }));
  // Only the bootstrap pass: version 0 and no demand ask for nothing.
  const uint64_t bootstrap = h.manager->reconcile_requests();
  EXPECT_EQ(bootstrap, 1u);
  auto first = h.client->heartbeat_calls()[0];
  EXPECT_TRUE(first.accepting_new_requests);
  EXPECT_NE(first.state_version, 0u);
  EXPECT_EQ(first.timeout, absl::Milliseconds(1500));
  EXPECT_EQ(first.max_retries, 2);

  gs::WorkerHeartbeatResponse reply;
  reply.set_status(gs::STATUS_OK);
  // Obsolete ids alone, without a demand or a version: their confirmation asks for a pass.
  reply.add_obsolete_replicas("replica-9");
  h.client->set_heartbeat_reply(reply);
  ASSERT_TRUE(eventually([&] { return h.manager->reconcile_requests() > bootstrap; }));

  reply.set_state_sync_required(true);
  h.client->set_heartbeat_reply(reply);
  h.shutting_down.store(true);
  // The demand and the obsolete id's confirmation each ask for a pass; the loop takes the ids.
  const uint64_t demanded = h.manager->reconcile_requests();
  ASSERT_TRUE(eventually([&] { return h.manager->reconcile_requests() >= demanded + 2; }));
  ASSERT_TRUE(eventually([&] { return h.manager->pending_obsolete_replicas().empty(); }));
  ASSERT_TRUE(
      eventually([&] { return !h.client->heartbeat_calls().back().accepting_new_requests; }));

  // A differing expected version also asks for a pass.
  reply.set_state_sync_required(false);
  reply.clear_obsolete_replicas();
  reply.set_expected_state_version(7);
  h.client->set_heartbeat_reply(reply);
  const uint64_t asked = h.manager->reconcile_requests();
  ASSERT_TRUE(eventually([&] { return h.manager->reconcile_requests() > asked + 1; }));
}

TEST(InventoryDigestTest, Examples) {
  const std::vector<InventoryRecord> none;
  EXPECT_EQ(compute_inventory_digest("nodeA", "10.0.0.5", 7000, none), "cbf29ce484222325");
  // FNV-1a of "a::nodeA:10.0.0.5:7000:0:RAM:1;".
  const std::vector<InventoryRecord> one = {record("a", kHost)};
  EXPECT_EQ(compute_inventory_digest("nodeA", "10.0.0.5", 7000, one), "e8a1a9a2cd035702");
  // Records without a usable location add nothing.
  std::vector<InventoryRecord> with_unusable = one;
  with_unusable.push_back(record("b", -1));
  InventoryRecord disk = record("c", kHost);
  disk.location_kind = 1;
  with_unusable.push_back(disk);
  EXPECT_EQ(compute_inventory_digest("nodeA", "10.0.0.5", 7000, with_unusable),
            "e8a1a9a2cd035702");
  // Order does not matter, also for records that differ only in remote readability.
  const std::vector<InventoryRecord> forward = {record("a", 0, true), record("a", 0, false),
                                                record("b", 1, true, "v"), record("a", kHost)};
  const std::vector<InventoryRecord> backward(forward.rbegin(), forward.rend());
  const std::string digest = compute_inventory_digest("n", "10.0.0.5", 7000, forward);
  EXPECT_EQ(compute_inventory_digest("n", "10.0.0.5", 7000, backward), digest);
  EXPECT_NE(compute_inventory_digest("n", "10.0.0.6", 7000, forward), digest);
  EXPECT_NE(compute_inventory_digest("n", "10.0.0.5", 7001, forward), digest);
}

// Routable leases join the engine's records once, as GPU keys carrying the registry's UUID.
TEST(WorkerLifecycleManagerTest, InventoryAddsRoutableLeasesOnce) {
  Harness h;
  h.gpus.register_device(1, "GPU-uuid-1");
  InventoryRecord engine_lease = record("lease-a", 1);
  engine_lease.key.device.uuid = "GPU-uuid-1";
  h.engine->set_inventory({record("x", kHost), engine_lease});
  {
    absl::MutexLock lock(&h.leases_mu);
    h.leases = {{"lease-a", "", 1, 100, {"k"}, {100}},
                {"lease-b", "view", 1, 200, {"k1", "k2"}, {150, 50}},
                {"lease-c", "", 3, 300, {}, {}}};
  }
  const std::vector<InventoryRecord> inventory = h.manager->collect_inventory();
  ASSERT_EQ(inventory.size(), 4u);
  EXPECT_EQ(inventory[0].key.artifact_id, "x");
  EXPECT_EQ(inventory[1].size, 4096u);  // the engine's own record stays
  const InventoryRecord& b = inventory[2];
  EXPECT_EQ(b.key.artifact_id, "lease-b");
  EXPECT_EQ(b.key.view_id, "view");
  EXPECT_EQ(b.key.device.uuid, "GPU-uuid-1");
  EXPECT_EQ(b.location_kind, 2);
  EXPECT_TRUE(b.remote_readable);
  EXPECT_EQ(b.publish_state, 2);
  EXPECT_EQ(b.export_state, 1);
  EXPECT_EQ(b.buffer_sizes, (std::vector<uint64_t>{150, 50}));
  const InventoryRecord& c = inventory[3];
  EXPECT_FALSE(c.key.view_id.has_value());
  EXPECT_EQ(c.key.device.device_id, 3);
  EXPECT_TRUE(c.key.device.uuid.empty());
  EXPECT_FALSE(c.remote_readable);
  EXPECT_EQ(c.export_state, 0);
}

// Heartbeats carry the digest of the inventory and its artifact ids; the digest follows changes.
TEST(WorkerLifecycleManagerTest, HeartbeatSendsInventoryDigest) {
  Harness h;
  h.engine->set_inventory({record("a", kHost), record("a", 0), record("b", 0)});
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.heartbeats() >= 1; }));
  const auto first = h.client->heartbeat_calls()[0];
  EXPECT_EQ(first.state_checksum,
            compute_inventory_digest(h.manager->node_id(), "10.0.0.5", 7000,
                                     h.manager->collect_inventory()));
  std::vector<std::string> ids = first.registered_artifact_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));

  h.engine->set_inventory({});
  ASSERT_TRUE(eventually(
      [&] { return h.client->heartbeat_calls().back().state_checksum == "cbf29ce484222325"; }));
  EXPECT_TRUE(h.client->heartbeat_calls().back().registered_artifact_ids.empty());
}

// Every registration seeds this daemon's own directory entry, which answers without the store.
TEST(WorkerLifecycleManagerTest, RegistrationsSeedTheDirectory) {
  Harness h;
  ASSERT_TRUE(h.manager->start().ok());
  const std::string first_id = h.manager->worker_id();
  h.client->set_connected(false);
  auto own = h.directory.resolve_daemon_entry_summary("daemon-a", absl::Now(), absl::Seconds(1));
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_EQ(own->worker_id, first_id);
  EXPECT_EQ(own->node_id, h.manager->node_id());
  EXPECT_EQ(own->node_address, "10.0.0.5");
  EXPECT_EQ(own->grpc_port, 50051u);
  EXPECT_EQ(own->p2p_port, 7000u);
  EXPECT_EQ(own->capability_flags, 6u);
  EXPECT_TRUE(own->daemon_address.ends_with(":50051")) << own->daemon_address;

  h.client->set_connected(true);
  ASSERT_TRUE(h.client->unregister_worker(first_id, true).ok());
  ASSERT_TRUE(eventually([&] {
    auto entry =
        h.directory.resolve_daemon_entry_summary("daemon-a", absl::Now(), absl::Seconds(1));
    return entry.ok() && entry->worker_id != first_id && entry->worker_id == h.manager->worker_id();
  }));
}

// The pauses and the barrier wait are measured on the manager's wait clock (the monotonic clock
// in production), never on the wall clock: they end when that clock has moved by their length.
TEST(WorkerLifecycleManagerTest, WaitsAreMeasuredOnTheWaitClock) {
  common::memory::testing::ManualWaitClock clock;
  Harness h([&](auto& o) { o.wait_clock = &clock; });
  std::atomic<int> ended{0};
  std::atomic<bool> stopping{true};
  std::thread pause([&] {
    stopping = h.manager->wait_for_stop(1000);
    ended.fetch_add(1);
  });
  ASSERT_TRUE(clock.await_waits(1));
  clock.advance(absl::Milliseconds(999));
  ASSERT_TRUE(clock.await_waits(2));  // woken 1 ms short: it waits again
  EXPECT_EQ(ended.load(), 0);
  clock.advance(absl::Milliseconds(1));
  pause.join();
  EXPECT_FALSE(stopping.load());

  std::atomic<bool> acknowledged{true};
  std::thread barrier([&] {
    acknowledged = h.manager->wait_for_reconcile_ack(/*seq=*/1, /*timeout_ms=*/500);
    ended.fetch_add(1);
  });
  ASSERT_TRUE(clock.await_waits(3));
  EXPECT_EQ(ended.load(), 1);
  clock.advance(absl::Milliseconds(500));
  barrier.join();
  EXPECT_FALSE(acknowledged.load());
}

// A long heartbeat interval: stop wakes the sleeping loop at once and unregisters.
TEST(WorkerLifecycleManagerTest, StopEndsSleepingLoop) {
  Harness h([](auto& o) { o.heartbeat_interval_ms = 600000; });
  ASSERT_TRUE(h.manager->start().ok());
  ASSERT_TRUE(eventually([&] { return h.heartbeats() >= 1; }));
  h.manager->stop();
  EXPECT_EQ(h.heartbeats(), 1u);
  EXPECT_TRUE(h.client->workers().empty());
}

}  // namespace
}  // namespace marrowgate::daemon

/*
 * Drives the promotion manager on top of a real runtime context and replica runtime, with replicas
 * built from disk test data. A test registers a replica, asks for a promotion directly or through
 * an ingestion event, then reads the outcome back from the runtime's export registration and from
 * the number of listener calls. In these tests the registration state reads 1 after a promotion, 2
 * while draining and 0 once withdrawn or never made, while the generation counts recorded
 * registrations. Manager, runtime and context point at each other, so the fixture builds them in
 * one order and takes them down in reverse.
 */
#include "core/store/runtime/replica/replica_promotion.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using testing::DiskReplicas;
using PromotionConfig = StoreEngineOptions::PromotionConfig;

const DeviceKey kHostCpu{DeviceKey::Kind::kCpu, -1, ""};

// Builds a key without registering anything, which is how the tests name a replica that the
// registry does not hold.
ReplicaKey host_key(const std::string& id) { return ReplicaKey{id, std::nullopt, kHostCpu, 0}; }

// A started runtime context (loopback communicator, no global store) with a replica runtime and a
// promotion manager over it; the listener counts its calls.
class ReplicaPromotionTest : public ::testing::Test {
 protected:
  // Gives each test a default configuration; a test that needs another policy calls `start` again,
  // which discards this first set of objects.
  void SetUp() override { start(PromotionConfig{}); }

  // `async` replaces the fixture's asynchronous runtime when given.
  void start(PromotionConfig promotion, bool start_context = true,
             std::shared_ptr<common::AsyncRuntime> async = nullptr) {
    // The manager was given raw pointers to the runtime and the context, and the runtime keeps one
    // to the context. Without these resets the assignments below would destroy the old context
    // while its users still exist.
    manager_.reset();
    runtime_.reset();
    context_.reset();
    StoreEngineOptions options;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = async != nullptr ? std::move(async) : disk_.runtime();
    options.p2p_host = "127.0.0.1";
    options.promotion = promotion;
    RuntimeContext::Seams seams;
    // Fixes the reported host capacity at 64 GiB (64 << 30 = 68,719,476,736 bytes), so the context
    // does not take that figure from the machine running the test.
    seams.host_capacity = [] { return absl::StatusOr<uint64_t>(uint64_t{64} << 30); };
    context_ = std::make_unique<RuntimeContext>(std::move(options), std::move(seams));
    if (start_context) {
      // A fatal assertion returns from this helper alone, which leaves `runtime_` and `manager_`
      // null; `TearDown` therefore tests `runtime_` before it uses it.
      ASSERT_TRUE(context_->start().ok());
    }
    runtime_ = std::make_unique<ReplicaRuntime>(context_.get());
    manager_ = std::make_unique<ReplicaPromotionManager>(context_.get(), runtime_.get());
    {
      // The count restarts with each new manager, so expected listener counts are relative to the
      // latest `start`.
      absl::MutexLock lock(&mu_);
      listener_calls_ = 0;
    }
    // Promotions can run on executor threads or on threads a test starts, so the counter is
    // guarded by a mutex.
    manager_->set_listener([this] {
      absl::MutexLock lock(&mu_);
      ++listener_calls_;
    });
  }

  void TearDown() override {
    manager_.reset();
    // Clearing needs a live runtime over a started context, so it comes after the manager is gone
    // but before the runtime is reset. Tests that pass `start_context=false` skip it.
    if (runtime_ != nullptr && context_->started()) {
      EXPECT_EQ(runtime_->clear_mem(), 0);
    }
    runtime_.reset();
    context_.reset();
    ASSERT_TRUE(disk_.drain().ok());
  }

  // Registers the replica straight in the registry instead of going through `create_replica`, so
  // the runtime has no export registration for the key yet. With `load` false the replica is
  // registered without having been loaded.
  ReplicaKey add(const std::string& id, bool load = true) {
    auto r = load ? disk_.loaded(id) : disk_.make(id);
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(context_->replica_registry()->register_instance(r->key(), r).ok());
    return r->key();
  }

  int listener_calls() {
    absl::MutexLock lock(&mu_);
    return listener_calls_;
  }

  // Declared first and so destroyed last: the context is built on this object's pool and, by
  // default, on its asynchronous runtime.
  DiskReplicas disk_{"replica-promotion"};
  std::unique_ptr<RuntimeContext> context_;
  std::unique_ptr<ReplicaRuntime> runtime_;
  std::unique_ptr<ReplicaPromotionManager> manager_;
  // Members are destroyed in reverse order, so this mutex would go before `manager_`, whose
  // listener locks it. `TearDown` resets the manager explicitly and keeps that from mattering.
  absl::Mutex mu_;
  int listener_calls_ ABSL_GUARDED_BY(mu_) = 0;
};

TEST_F(ReplicaPromotionTest, DecidesByPolicyAndRequest) {
  struct Case {
    const char* name;
    uint8_t policy;
    uint8_t export_policy;
    const char* skip_reason;  // null: promoted
  };
  // Policy 1 wins even over request 3, and request 1 wins over a policy that would promote. Policy
  // 3 turns down request 2 and accepts request 3, while policy 2 also promotes on request 0, where
  // the request states no preference.
  const Case cases[] = {
      {"never_policy", 1, 3, "policy=never"},
      {"never_request", 2, 1, "request=never"},
      {"hotness_auto", 3, 2, "policy=on_hotness requires force"},
      {"hotness_force", 3, 3, nullptr},
      {"materialize_unspecified", 2, 0, nullptr},
      {"on_policy_auto", 4, 2, nullptr},
  };
  const int verbosity = FLAGS_v;
  // The skip message is expected in the captured log, so verbose logging has to be on while the
  // cases run; the previous level is put back afterwards.
  FLAGS_v = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromotionConfig promotion;
    promotion.policy = c.policy;
    // A fresh runtime per case makes the expected generation 1 each time; on a shared one, the
    // second promotion of the same key would record 2.
    start(promotion);
    const ReplicaKey key = add("mi2:decide");
    const common::memory::testing::LogCapture log;
    // A skipped promotion is not an error: the call returns OK in both outcomes, and only the
    // registration, the listener and the log tell them apart.
    ASSERT_TRUE(manager_->promote(key, c.export_policy).ok());
    const ExportRegistration registration = runtime_->get_export_registration(key);
    if (c.skip_reason != nullptr) {
      EXPECT_EQ(registration.state, 0);
      EXPECT_EQ(registration.generation, 0u);
      EXPECT_EQ(listener_calls(), 0);
      EXPECT_EQ(log.count(std::string("Promotion skipped for ") + key.to_string() + ": " +
                          c.skip_reason),
                1);
    } else {
      EXPECT_EQ(registration.state, 1);
      EXPECT_EQ(registration.generation, 1u);
      EXPECT_FALSE(registration.remote_memory_keys.empty());
      EXPECT_EQ(registration.remote_memory_keys.size(), registration.buffer_sizes.size());
      EXPECT_EQ(listener_calls(), 1);
    }
    // `start` does not clear replica memory itself, so each case does it before the next one
    // replaces the runtime.
    EXPECT_EQ(runtime_->clear_mem(), 0);
  }
  FLAGS_v = verbosity;
}

TEST_F(ReplicaPromotionTest, RefusesWithoutCommunicationOrReplicaAndExportsNothingUnverified) {
  PromotionConfig promotion;
  promotion.policy = 2;
  start(promotion, /*start_context=*/false);  // no communication manager
  // The key is absent as well, yet the communication error is the one returned, so that check
  // comes before the registry lookup.
  EXPECT_EQ(manager_->promote(host_key("mi2:absent"), 3),
            absl::FailedPreconditionError("communication disabled"));

  start(promotion);
  EXPECT_EQ(manager_->promote(host_key("mi2:absent"), 3).code(), absl::StatusCode::kNotFound);

  promotion.require_verified = true;
  start(promotion);
  const ReplicaKey unloaded = add("mi2:unloaded", /*load=*/false);
  // Request 3 does not override the verification requirement: a replica without loaded bytes is
  // refused, and the refusal leaves neither a registration nor a listener call.
  EXPECT_FALSE(manager_->promote(unloaded, 3).ok());
  EXPECT_EQ(runtime_->get_export_registration(unloaded).state, 0);
  EXPECT_EQ(listener_calls(), 0);

  const ReplicaKey loaded = add("mi2:verified");
  ASSERT_TRUE(manager_->promote(loaded, 3).ok());
  EXPECT_NE(runtime_->get_export_registration(loaded).text.find("metadata_signature"),
            std::string::npos);
}

// The generation is followed through a whole life: recording gives 1, promotion 2, draining twice
// leaves 2, and withdrawal empties the record but still keeps 2.
TEST_F(ReplicaPromotionTest, RegistrationLifecycleKeepsTheGeneration) {
  PromotionConfig promotion;
  promotion.policy = 2;
  start(promotion);
  const ReplicaKey key = add("mi2:life");

  // Draining a key without registration leaves nothing behind and tells nobody.
  ASSERT_TRUE(manager_->mark_replica_draining(key).ok());
  EXPECT_EQ(runtime_->get_export_registration(key).state, 0);
  EXPECT_EQ(listener_calls(), 0);

  // These keys are invented and match no exported memory, so the promotion below must replace them
  // with the ones its own export yields.
  ASSERT_TRUE(manager_->record_remote_registration(key, {{"k1", "k2"}, {10, 20}}, "text-a").ok());
  EXPECT_EQ(runtime_->get_export_registration(key).generation, 1u);
  ASSERT_TRUE(manager_->promote(key, 2).ok());
  ExportRegistration registration = runtime_->get_export_registration(key);
  EXPECT_EQ(registration.state, 1);
  EXPECT_EQ(registration.generation, 2u);
  EXPECT_NE(registration.remote_memory_keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(registration.text, "text-a");  // no verification text: the old one stays

  ASSERT_TRUE(manager_->mark_replica_draining(key).ok());
  EXPECT_EQ(runtime_->get_export_registration(key).state, 2);
  // Draining again changes nothing but tells the listener once more.
  ASSERT_TRUE(manager_->mark_replica_draining(key).ok());
  EXPECT_EQ(runtime_->get_export_registration(key).state, 2);
  EXPECT_EQ(runtime_->get_export_registration(key).generation, 2u);
  EXPECT_EQ(listener_calls(), 4);
  ASSERT_TRUE(manager_->finalize_replica_demotion(key).ok());
  registration = runtime_->get_export_registration(key);
  EXPECT_EQ(registration.state, 0);
  EXPECT_EQ(registration.generation, 2u);
  EXPECT_TRUE(registration.remote_memory_keys.empty());
  EXPECT_TRUE(registration.buffer_sizes.empty());
  EXPECT_TRUE(registration.text.empty());
  EXPECT_EQ(listener_calls(), 5);  // registration, promotion, draining twice, withdrawal
  // Nothing left to withdraw: no change, no call.
  ASSERT_TRUE(manager_->finalize_replica_demotion(key).ok());
  EXPECT_EQ(listener_calls(), 5);

  // A registration needs at least one memory key and exactly one size per key: no keys at all, or
  // one key with two sizes, is rejected.
  EXPECT_EQ(manager_->record_remote_registration(key, {{}, {}}, std::nullopt),
            absl::InvalidArgumentError("registration missing remote_memory_keys"));
  EXPECT_EQ(manager_->record_remote_registration(key, {{"k"}, {1, 2}}, std::nullopt),
            absl::InvalidArgumentError("registration buffer_sizes mismatch"));
}

// A registration recorded for a key whose replica is gone: the withdrawal fails, and the demotion
// still clears the registration (keeping its generation), tells the listener and returns that
// failure.
TEST_F(ReplicaPromotionTest, ADemotionWhoseWithdrawalFailsStillClearsTheRegistration) {
  const ReplicaKey key = host_key("mi2:never-loaded");
  // Recording does not check that a replica is registered under the key, which lets the test reach
  // a failing withdrawal without loading and unloading anything.
  ASSERT_TRUE(manager_->record_remote_registration(key, {{"k1"}, {10}}, "text-a").ok());
  ASSERT_EQ(listener_calls(), 1);
  common::memory::testing::LogCapture log;
  EXPECT_EQ(manager_->finalize_replica_demotion(key), absl::NotFoundError("Replica not found"));
  EXPECT_EQ(log.count("disable_remote_replica_access failed for "), 1);
  const ExportRegistration registration = runtime_->get_export_registration(key);
  EXPECT_EQ(registration.state, 0);
  EXPECT_EQ(registration.generation, 1u);
  EXPECT_TRUE(registration.remote_memory_keys.empty());
  EXPECT_TRUE(registration.buffer_sizes.empty());
  EXPECT_TRUE(registration.text.empty());
  EXPECT_EQ(listener_calls(), 2);
}

// Six threads promote five times each, so the generation must end at 6 * 5 = 30. If two promotions
// read the same old value before either wrote, the total would come out lower. Promoting a key
// that is already exported still counts.
TEST_F(ReplicaPromotionTest, ConcurrentPromotionsOfOneKeyLoseNoGeneration) {
  PromotionConfig promotion;
  promotion.policy = 2;
  start(promotion);
  const ReplicaKey key = add("mi2:race");
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(manager_->promote(key, 3).ok());
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runtime_->get_export_registration(key).generation, uint64_t{kThreads * kRounds});
}

TEST_F(ReplicaPromotionTest, AWithdrawalNeverFallsBetweenAnExportAndItsRecord) {
  PromotionConfig promotion;
  promotion.policy = 2;
  start(promotion);
  const ReplicaKey key = add("mi2:flip");
  // The shared pointer used here is a temporary, so the reference stays valid because the registry
  // goes on holding the replica through all rounds.
  replica::ReplicaLoadController& controller =
      *(*context_->replica_registry()->find(key))->load_controller();
  // Asks the memory authority directly, which gives a second view of the export that does not
  // depend on the runtime's registration record.
  const auto exported = [&] {
    return controller.memory_authority()->exported_chunk_count(controller.replica_key(),
                                                               MemoryLocation::kCpu) > 0;
  };
  // Either thread may finish last, so no fixed end state can be expected, only agreement between
  // record and memory. A withdrawal slipping in after an export but before its record would leave
  // state 1 over memory that is no longer exported.
  for (int round = 0; round < 20; ++round) {
    std::thread promoter([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(manager_->promote(key, 3).ok());
    });
    std::thread demoter([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(manager_->finalize_replica_demotion(key).ok());
    });
    // Both threads must have ended before the comparison, since a promotion or demotion under way
    // may have changed one side and not yet the other.
    promoter.join();
    demoter.join();
    // The record says exported exactly when the memory is marked exported.
    ASSERT_EQ(runtime_->get_export_registration(key).state == 1, exported())
        << "round " << round;
  }
}

TEST_F(ReplicaPromotionTest, IngestionResultsStartPromotionsUnlessNever) {
  PromotionConfig promotion;
  promotion.policy = 2;
  start(promotion);
  const ReplicaKey never = add("mi2:never");
  const ReplicaKey wanted = add("mi2:wanted");
  absl::Notification promoted;
  // Replaces the counting listener. An `absl::Notification` may be notified once at most, so the
  // test depends on a single promotion reaching the listener.
  manager_->set_listener([&] { promoted.Notify(); });

  IngestionResultEvent event;
  event.status = absl::OkStatus();
  event.replica_key = never;
  event.export_policy = 1;
  manager_->on_ingestion_result(event);
  event.replica_key = wanted;
  event.export_policy = 2;
  event.status = absl::UnavailableError("load failed");
  manager_->on_ingestion_result(event);  // a failed ingestion starts nothing either
  EXPECT_EQ(runtime_->get_export_registration(never).state, 0);

  event.status = absl::OkStatus();
  manager_->on_ingestion_result(event);
  // The promotion may run on another thread. The time limit turns a promotion that never starts
  // into a failure instead of a hang, and the state check after it relies on the registration
  // being recorded before the listener is called.
  ASSERT_TRUE(promoted.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(runtime_->get_export_registration(wanted).state, 1);
  // Checked again after the wanted promotion has run, because a promotion wrongly queued for this
  // key might not have shown up at the first check.
  EXPECT_EQ(runtime_->get_export_registration(never).state, 0);
}

// A promotion that an ingestion result started reports its failure only in a WARNING line: on the
// CPU executor while the runtime runs, at once on the delivering thread once it shuts down.
TEST_F(ReplicaPromotionTest, AFailedIngestionPromotionIsOnlyLogged) {
  PromotionConfig promotion;
  promotion.policy = 2;
  start(promotion);
  IngestionResultEvent event;
  event.status = absl::OkStatus();
  event.replica_key = host_key("mi2:unregistered");
  event.export_policy = 2;
  {
    // The inner scope ends this capture before the second half opens its own.
    const common::memory::testing::LogCapture log;
    manager_->on_ingestion_result(event);
    log.wait_for("ReplicaPromotionManager promote failed for " + event.replica_key->to_string() +
                 ": NOT_FOUND");
    EXPECT_EQ(runtime_->get_export_registration(*event.replica_key).state, 0);
  }

  auto stopping = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{.cpu_threads = 1, .name = "promotion-stopping"});
  // Shutdown begins before the manager receives this runtime, so the executor is already closing
  // when the event arrives.
  stopping->begin_shutdown();
  start(promotion, /*start_context=*/false, stopping);  // no communication either
  const common::memory::testing::LogCapture log;
  manager_->on_ingestion_result(event);
  // No wait: the promotion ran on this thread before the call returned.
  EXPECT_EQ(log.count("ReplicaPromotionManager promote failed for " +
                      event.replica_key->to_string() + ": FAILED_PRECONDITION: " +
                      "communication disabled"),
            1);
  EXPECT_EQ(listener_calls(), 0);
}

TEST_F(ReplicaPromotionTest, BytesStillBeingVerifiedAreNotExported) {
  PromotionConfig promotion;
  promotion.policy = 2;
  start(promotion);
  // The replica is fully loaded, so the pending flag is the sole reason for the refusal below.
  const ReplicaKey key = add("mi2:verifying");
  auto replica = context_->replica_registry()->find(key);
  ASSERT_TRUE(replica.ok());
  (*replica)->set_verification_pending(true);
  EXPECT_EQ(manager_->promote(key, 3),
            absl::FailedPreconditionError("replica verification pending"));
  EXPECT_EQ(runtime_->get_export_registration(key).state, 0);
  EXPECT_EQ(listener_calls(), 0);

  (*replica)->set_verification_pending(false);
  // The same key succeeds once the flag is cleared, so an earlier refusal has no lasting effect on
  // it.
  ASSERT_TRUE(manager_->promote(key, 3).ok());
  EXPECT_EQ(runtime_->get_export_registration(key).state, 1);
}

}  // namespace
}  // namespace marrowgate::store::runtime

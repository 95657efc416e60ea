#include "daemon/service/api/key_mapping_controller.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/testing/eventually.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "core/store/store_engine.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/source_registry.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::components::testing::FakeGlobalStoreClient;
using store::runtime::testing::DiskReplicas;

// A controller over a live engine whose global store is the fake, on an injected steady clock.
class KeyMappingControllerTest : public ::testing::Test {
 protected:
  KeyMappingControllerTest() {
    store::StoreEngineOptions options;
    options.memory_pool = disk_.pool();
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = DiskReplicas::kChunk;
    options.async_runtime = disk_.runtime();
    options.global_store_client = store_;
    engine_ = std::make_shared<store::StoreEngine>(options);
    controller_ = std::make_unique<KeyMappingController>(
        KeyMappingController::Dep{engine_.get(), &shutting_down_, nullptr, store_,
                                  [this] { return now_ns_.load(); }, pause()});
  }
  // Pauses pass on the test's clock, and are recorded.
  std::function<void(absl::Duration)> pause() {
    return [this](absl::Duration d) {
      absl::MutexLock lock(&pauses_mu_);
      pauses_.push_back(d);
      now_ns_ += absl::ToInt64Nanoseconds(d);
    };
  }
  ~KeyMappingControllerTest() override {
    controller_.reset();
    engine_.reset();
    EXPECT_TRUE(disk_.drain().ok());
  }

  grpc::Status publish(const std::string& key, const std::string& id, bool fail_if_exists,
                       v2::PublishReplicaKeyResponse* out) {
    RpcContext rpc("PublishReplicaKey", nullptr, false);
    v2::PublishReplicaKeyRequest r;
    r.set_key(key);
    r.mutable_artifact_descriptor()->set_artifact_id(id);
    r.set_fail_if_exists(fail_if_exists);
    return controller_->PublishReplicaKey(rpc, r, *out);
  }
  v2::ResolveKeyMappingResponse resolve(const std::string& key, grpc::Status* status) {
    RpcContext rpc("ResolveKeyMapping", nullptr, false);
    v2::ResolveKeyMappingRequest r;
    r.set_key(key);
    v2::ResolveKeyMappingResponse out;
    *status = controller_->ResolveKeyMapping(rpc, r, out);
    return out;
  }
  v2::SwapKeyMappingResponse swap(const std::string& key, const std::string& id,
                                  const std::string& expected, grpc::Status* status,
                                  std::optional<uint64_t> expected_generation = std::nullopt) {
    RpcContext rpc("SwapKeyMapping", nullptr, false);
    v2::SwapKeyMappingRequest r;
    r.set_key(key);
    r.set_new_artifact_id(id);
    r.set_expected_artifact_id(expected);
    if (expected_generation.has_value()) r.set_expected_generation(*expected_generation);
    v2::SwapKeyMappingResponse out;
    *status = controller_->SwapKeyMapping(rpc, r, out);
    return out;
  }
  void advance_seconds(int64_t s) { now_ns_ += s * 1000000000; }

  DiskReplicas disk_{"key-mapping"};
  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  std::shared_ptr<store::StoreEngine> engine_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<int64_t> now_ns_{1'000'000'000};
  absl::Mutex pauses_mu_;
  std::vector<absl::Duration> pauses_ ABSL_GUARDED_BY(pauses_mu_);
  std::unique_ptr<KeyMappingController> controller_;
};

TEST_F(KeyMappingControllerTest, RequestChecks) {
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    const char* message;
  };
  v2::PublishReplicaKeyResponse p;
  grpc::Status s;
  const std::vector<Case> cases = {
      {"publish without key", [&] { return publish("", "mi2:a", false, &p); },
       grpc::StatusCode::INVALID_ARGUMENT, "key and artifact_descriptor.artifact_id are required"},
      {"publish msa1", [&] { return publish("k", "msa1:x", false, &p); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "msa1 artifact_id cannot be published into durable key mapping"},
      {"resolve without key", [&] { resolve("", &s); return s; },
       grpc::StatusCode::INVALID_ARGUMENT, "key is required"},
      {"swap without id", [&] { swap("k", "", "", &s); return s; },
       grpc::StatusCode::INVALID_ARGUMENT, "new_artifact_id is required"},
      {"swap msa1", [&] { swap("k", "msa1:x", "", &s); return s; },
       grpc::StatusCode::FAILED_PRECONDITION,
       "msa1 artifact_id cannot be stored in durable key mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status got = c.call();
    EXPECT_EQ(got.error_code(), c.code);
    EXPECT_EQ(got.error_message(), c.message);
  }
  shutting_down_ = true;
  EXPECT_EQ(publish("k", "mi2:a", false, &p).error_code(), grpc::StatusCode::UNAVAILABLE);
  resolve("k", &s);
  EXPECT_EQ(s.error_message(), "daemon is shutting down");
}

TEST_F(KeyMappingControllerTest, CacheRules) {
  grpc::Status s;
  // Own publish: answered from the cache for 30 s with generation 0, even after the store moved.
  v2::PublishReplicaKeyResponse published;
  ASSERT_TRUE(publish("k", "mi2:a", false, &published).ok());
  EXPECT_TRUE(published.ok());
  store_->put_key_mapping("k", "mi2:b", 9, 60);
  v2::ResolveKeyMappingResponse r = resolve("k", &s);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(r.artifact_id(), "mi2:a");
  EXPECT_EQ(r.generation(), 0u);
  EXPECT_EQ(r.cache_ttl_seconds(), 30u);
  advance_seconds(31);
  r = resolve("k", &s);
  EXPECT_EQ(r.artifact_id(), "mi2:b");
  EXPECT_EQ(r.generation(), 9u);

  // The resolution lives for its own TTL; after it the store is asked again.
  store_->put_key_mapping("k", "mi2:old", 5, 60);
  advance_seconds(59);
  EXPECT_EQ(resolve("k", &s).artifact_id(), "mi2:b");
  advance_seconds(2);
  EXPECT_EQ(resolve("k", &s).artifact_id(), "mi2:old");

  // A resolution with TTL 0 is answered but not cached.
  store_->put_key_mapping("z", "mi2:z1", 1, 0);
  EXPECT_EQ(resolve("z", &s).artifact_id(), "mi2:z1");
  store_->put_key_mapping("z", "mi2:z2", 2, 0);
  EXPECT_EQ(resolve("z", &s).artifact_id(), "mi2:z2");

  // A lost swap drops the cached entry; a won swap replaces it, whatever its generation.
  v2::SwapKeyMappingResponse lost = swap("k", "mi2:c", "mi2:wrong", &s);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(lost.ok());
  EXPECT_EQ(lost.artifact_id(), "mi2:old");
  v2::SwapKeyMappingResponse won = swap("k", "mi2:c", "mi2:old", &s);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(won.ok());
  store_->put_key_mapping("k", "mi2:elsewhere", 1, 60);
  EXPECT_EQ(resolve("k", &s).artifact_id(), "mi2:c");

  // A cached resolution of generation 7 outlives this daemon's own publish (generation 0) and a
  // resolution of generation 5; one of generation 9 replaces it.
  store_->put_key_mapping("g", "mi2:g7", 7, 60);
  EXPECT_EQ(resolve("g", &s).artifact_id(), "mi2:g7");
  ASSERT_TRUE(publish("g", "mi2:mine", false, &published).ok());
  EXPECT_TRUE(published.ok());
  r = resolve("g", &s);
  EXPECT_EQ(r.artifact_id(), "mi2:g7");
  EXPECT_EQ(r.generation(), 7u);
  advance_seconds(61);
  store_->put_key_mapping("g", "mi2:g9", 9, 60);
  EXPECT_EQ(resolve("g", &s).generation(), 9u);
}

// What a swap passes to the global store: an expected artifact only when the request names one,
// an expected generation exactly when the request carries one (zero too); the store's answer
// comes back as it gave it.
TEST_F(KeyMappingControllerTest, SwapPassesItsExpectationsAsTheRequestGivesThem) {
  struct Case {
    const char* name;
    const char* expected_artifact_id;
    std::optional<uint64_t> expected_generation;
    bool applied;
  };
  // Each case's key holds mi2:a at generation 4.
  const Case cases[] = {
      {"nothing expected", "", std::nullopt, true},
      {"the artifact alone", "mi2:a", std::nullopt, true},
      {"the generation alone", "", 4, true},
      {"both", "mi2:a", 4, true},
      {"another generation", "mi2:a", 3, false},
      {"generation zero is an expectation", "", 0, false},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = absl::StrCat("swap-", n++);
    store_->put_key_mapping(key, "mi2:a", 4, 60);
    grpc::Status s;
    const v2::SwapKeyMappingResponse out =
        swap(key, "mi2:b", c.expected_artifact_id, &s, c.expected_generation);
    ASSERT_TRUE(s.ok()) << s.error_message();
    const std::vector<FakeGlobalStoreClient::SwapRequest> sent = store_->swap_requests();
    ASSERT_EQ(sent.size(), n);
    std::optional<std::string> expected_artifact_id;
    if (*c.expected_artifact_id != '\0') expected_artifact_id = c.expected_artifact_id;
    EXPECT_EQ(sent.back().key, key);
    EXPECT_EQ(sent.back().new_artifact_id, "mi2:b");
    EXPECT_EQ(sent.back().expected_artifact_id, expected_artifact_id);
    EXPECT_EQ(sent.back().expected_generation, c.expected_generation);
    EXPECT_EQ(out.ok(), c.applied);
    EXPECT_EQ(out.artifact_id(), c.applied ? "mi2:b" : "mi2:a");
    EXPECT_EQ(out.generation(), c.applied ? 5u : 4u);
  }
}

TEST(ResolveKeyMappingTimeoutTest, TheCallsDeadlineBoundsTheStoreCall) {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::time_point(std::chrono::hours(1000));
  struct Case {
    const char* name;
    system_clock::time_point deadline;
    absl::StatusOr<absl::Duration> want;
  };
  const Case cases[] = {
      {"no deadline", system_clock::time_point::max(), absl::Seconds(5)},
      {"300 ms left", now + std::chrono::milliseconds(300), absl::Milliseconds(300)},
      {"0.4 ms left", now + std::chrono::microseconds(400), absl::Milliseconds(1)},
      {"passed", now,
       absl::DeadlineExceededError("ResolveKeyMapping request deadline already exceeded")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_key_mapping_timeout(c.deadline, now), c.want);
  }
}

TEST_F(KeyMappingControllerTest, PublishHonoursFailIfExists) {
  store_->put_key_mapping("k", "mi2:other", 3);
  v2::PublishReplicaKeyResponse out;
  ASSERT_TRUE(publish("k", "mi2:mine", true, &out).ok());
  EXPECT_FALSE(out.ok());
  EXPECT_NE(out.conflict_reason().find("mi2:other"), std::string::npos);
  EXPECT_EQ(store_->key_mappings().at("k").artifact_id, "mi2:other");
  // The same artifact, or a key not mapped yet, publishes.
  ASSERT_TRUE(publish("k2", "mi2:mine", true, &out).ok());
  EXPECT_TRUE(out.ok());
  ASSERT_TRUE(publish("k2", "mi2:mine", true, &out).ok());
  EXPECT_TRUE(out.ok());
  // Without the flag the mapping is replaced.
  ASSERT_TRUE(publish("k", "mi2:mine", false, &out).ok());
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(store_->key_mappings().at("k").artifact_id, "mi2:mine");
}

// Two publishes with fail_if_exists racing for one key: the write is create-only, so exactly
// one wins, the key holds the winner's artifact and the loser is told whose it is.
TEST_F(KeyMappingControllerTest, RacingCreateOnlyPublishesHaveOneWinner) {
  for (int round = 0; round < 64; ++round) {
    const std::string key = "race-" + std::to_string(round);
    const std::string ids[2] = {"mi2:first", "mi2:second"};
    v2::PublishReplicaKeyResponse out[2];
    grpc::Status status[2];
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        status[i] = publish(key, ids[i], true, &out[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(status[0].ok() && status[1].ok()) << status[0].error_message();
    ASSERT_NE(out[0].ok(), out[1].ok()) << "round " << round;
    const int winner = out[0].ok() ? 0 : 1;
    EXPECT_EQ(store_->key_mappings().at(key).artifact_id, ids[winner]);
    EXPECT_NE(out[1 - winner].conflict_reason().find(ids[winner]), std::string::npos);
    // The winner's own resolution is cached with the generation the store gave it.
    grpc::Status resolved;
    const v2::ResolveKeyMappingResponse r = resolve(key, &resolved);
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(r.artifact_id(), ids[winner]);
    EXPECT_EQ(r.generation(), store_->key_mappings().at(key).generation);
  }
}

TEST_F(KeyMappingControllerTest, NotReadyPublishRetriesThenSucceeds) {
  store_->fail_next(absl::FailedPreconditionError(
      "artifact/index not ready for key mapping upsert: mi2:a"));
  v2::PublishReplicaKeyResponse out;
  grpc::Status s = publish("k", "mi2:a", false, &out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(store_->key_mappings().at("k").artifact_id, "mi2:a");
  // An AlreadyExists refusal is a successful call with ok false.
  store_->fail_next(absl::AlreadyExistsError("key mapping conflict or error"));
  ASSERT_TRUE(publish("k", "mi2:b", false, &out).ok());
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.conflict_reason(), "key mapping conflict or error");
}

// An artifact the global store keeps calling not ready, with nothing local to repair it from:
// an attempt every 50 ms until the 2 s have passed, then the last status.
TEST_F(KeyMappingControllerTest, NotReadyPublishRetriesEvery50MsForTwoSeconds) {
  const absl::Status not_ready =
      absl::FailedPreconditionError("artifact/index not ready for key mapping upsert: mi2:a");
  store_->fail_operation("upsert_key_mapping", not_ready, 1000);
  v2::PublishReplicaKeyResponse out;
  grpc::Status s = publish("k", "mi2:a", false, &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  absl::MutexLock lock(&pauses_mu_);
  EXPECT_EQ(pauses_, std::vector<absl::Duration>(39, absl::Milliseconds(50)));
}

// A not-ready refusal of a local import republishes the import's metadata (from the source
// registry, the engine knowing no index) before the next attempt.
TEST_F(KeyMappingControllerTest, NotReadyPublishRepublishesALocalImport) {
  SourceRegistry registry;
  SourceRegistryEntry entry;
  entry.kind = kSourceLocalImport;
  entry.canonical_index_bytes = R"({"tensors":[]})";
  entry.index_multihash = "ih";
  entry.data_multihash = "dh";
  registry.upsert("mi2:ih:dh", entry);
  controller_ = std::make_unique<KeyMappingController>(
      KeyMappingController::Dep{engine_.get(), &shutting_down_, &registry, store_,
                                [this] { return now_ns_.load(); }, pause()});
  store_->fail_next(absl::FailedPreconditionError(
      "artifact/index not ready for key mapping upsert: mi2:ih:dh"));
  v2::PublishReplicaKeyResponse out;
  grpc::Status s = publish("k", "mi2:ih:dh", false, &out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(out.ok());
  absl::StatusOr<common::v1::ArtifactDescriptor> published =
      store_->get_artifact_descriptor("mi2:ih:dh");
  ASSERT_TRUE(published.ok()) << published.status();
  EXPECT_EQ(published->index_multihash(), "ih");
  EXPECT_EQ(published->data_multihash(), "dh");
  EXPECT_EQ(published->schema_version(), "v3");
}

TEST_F(KeyMappingControllerTest, WithoutConnectedStore) {
  store_->set_connected(false);
  grpc::Status s;
  resolve("k", &s);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "GlobalStoreClient not connected");
  v2::PublishReplicaKeyResponse out;
  EXPECT_EQ(publish("k", "mi2:a", false, &out).error_message(), "GlobalStoreClient not connected");
}

// ResolveKeyMapping served over gRPC, so that the controller sees its caller's cancellation. With
// `hold_for_cancel` the call waits, once it has arrived, until its caller has cancelled before the
// controller runs. The controller's own answer (the caller sees only its cancellation) is kept.
class ResolveOverGrpc final : public v2::StoreDaemonService::Service {
 public:
  explicit ResolveOverGrpc(KeyMappingController* controller) : controller_(controller) {}

  grpc::Status ResolveKeyMapping(grpc::ServerContext* context,
                                 const v2::ResolveKeyMappingRequest* request,
                                 v2::ResolveKeyMappingResponse* response) override {
    arrived_.store(true);
    if (hold_for_cancel.load()) {
      common::testing::eventually([context] { return context->IsCancelled(); });
    }
    RpcContext rpc("ResolveKeyMapping", context, false);
    grpc::Status answer = controller_->ResolveKeyMapping(rpc, *request, *response);
    {
      absl::MutexLock lock(&mu_);
      answers_.push_back(answer);
    }
    return answer;
  }
  bool arrived() const { return arrived_.load(); }
  std::vector<grpc::Status> answers() const {
    absl::MutexLock lock(&mu_);
    return answers_;
  }

  std::atomic<bool> hold_for_cancel{false};

 private:
  KeyMappingController* const controller_;
  std::atomic<bool> arrived_{false};
  mutable absl::Mutex mu_;
  std::vector<grpc::Status> answers_ ABSL_GUARDED_BY(mu_);
};

// A resolve whose caller cancels, before the controller runs or while the global store answers,
// ends CANCELLED "request cancelled" and caches nothing: the next resolve asks the store again.
TEST_F(KeyMappingControllerTest, ACancelledResolveAnswersCancelledAndCachesNothing) {
  ResolveOverGrpc service(controller_.get());
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = v2::StoreDaemonService::NewStub(grpc::CreateChannel(
      absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials()));
  store_->put_key_mapping("k", "mi2:a", 3, 60);
  auto store_resolves = [&] {
    const std::vector<std::string> calls = store_->calls();
    return std::count(calls.begin(), calls.end(), "resolve_key_mapping");
  };

  struct Case {
    const char* name;
    bool before_the_controller;  // else while the store answers
    long store_calls;            // the store's resolves once the call has ended
  };
  const Case cases[] = {{"already cancelled", true, 0}, {"cancelled during the answer", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.hold_for_cancel = c.before_the_controller;
    store_->hold_resolves_until_cancelled(!c.before_the_controller);
    const long calls_before = store_resolves();
    const size_t answers_before = service.answers().size();
    grpc::ClientContext client;
    grpc::Status seen;
    std::thread caller([&] {
      v2::ResolveKeyMappingRequest request;
      request.set_key("k");
      v2::ResolveKeyMappingResponse response;
      seen = stub->ResolveKeyMapping(&client, request, &response);
    });
    ASSERT_TRUE(common::testing::eventually([&] {
      return c.before_the_controller ? service.arrived() : store_resolves() > calls_before;
    }));
    client.TryCancel();
    caller.join();
    EXPECT_EQ(seen.error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(common::testing::eventually(
        [&] { return service.answers().size() == answers_before + 1; }));
    const grpc::Status answer = service.answers().back();
    EXPECT_EQ(answer.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(answer.error_message(), "request cancelled");
    EXPECT_EQ(store_resolves(), calls_before + c.store_calls);
  }
  // Nothing was cached: this resolve is the store's.
  store_->hold_resolves_until_cancelled(false);
  const long calls_before = store_resolves();
  grpc::Status s;
  EXPECT_EQ(resolve("k", &s).artifact_id(), "mi2:a");
  EXPECT_EQ(store_resolves(), calls_before + 1);
  server->Shutdown();
}

}  // namespace
}  // namespace marrowgate::daemon

/*
 * Calls the controller's home methods and its policy restore directly, with no gRPC server
 * between, over a live engine and a body store held by the test fixture. A test builds a request
 * under the fence the home holds, sends it, and checks the outcomes by position, then the body
 * store, the engine's replicas and sometimes the log lines. Controllers made in one test share
 * that store, so artifact ids carry tags that keep one pass from joining the bodies of another.
 * The second fixture adds shared-disk copies to the first: its tests put a body, take its replica
 * away, and ask the controller to restore the body or to reconcile its visibility.
 */
#include "daemon/service/byte_artifacts/byte_artifact_controller.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"
#include "daemon/service/byte_artifacts/byte_artifact_clients.h"
#include "daemon/service/byte_artifacts/byte_artifact_home.h"
#include "daemon/service/byte_artifacts/byte_artifact_home_get_install.h"
#include "daemon/service/byte_artifacts/byte_artifact_peer_support.h"
#include "daemon/service/byte_artifacts/byte_artifact_persistence_bridge.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"
#include "daemon/service/byte_artifacts/byte_artifact_route_resolver.h"
#include "daemon/service/byte_artifacts/testing/byte_artifact_test_copies.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using testing::BodyEngine;
using testing::pattern_bytes;
using testing::sha256_hex;
using testing::sized_invariant;
using testing::strict_invariant;

// The prefix is what makes the home take the id as a byte artifact's: the touch test sends
// "mi2:ordinary" without it and gets INVALID_ARGUMENT for that item. Only the last part differs
// between bodies, so two calls with one name give one and the same body.
std::string artifact(const std::string& name) {
  return absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~", name);
}

// The fence a standalone home accepts: shard 0, generation 1, epoch 1, held by "daemon-a". The
// tests look bodies up under BodyScope{0, 1, 1}, which is this same shard and lease, so a change
// here needs the same change there. It is returned by value, so a test can alter one field to make
// a refused fence.
v2::RouteFence fence() {
  v2::RouteFence f;
  f.set_shard_id(0);
  f.set_lease_generation(1);
  f.set_holder_daemon_id("daemon-a");
  f.set_routing_epoch(1);
  return f;
}

// A standalone home ("daemon-a", every shard under generation 1) over a live engine, with a
// payload broker on the engine's communicator; the controller is made per test with its pools.
class ControllerPutTest : public ::testing::Test {
 protected:
  // The broker is made in the body and not as a member initializer because its options take the
  // communication manager of the engine, which must be up by then. It borrows the keys, leases and
  // kernel by pointer; they are declared before it and so outlive it.
  ControllerPutTest() {
    PayloadTransportBroker::Options options;
    options.communication_manager = engine_.engine().communication_manager();
    broker_ = std::make_unique<PayloadTransportBroker>("daemon-a", &keys_, &leases_, &kernel_,
                                                       std::move(options));
    WorkerDirectoryCache::DaemonEntrySummary self;
    self.daemon_id = "daemon-a";
    self.node_id = "node-a";
    self.node_address = "127.0.0.1";
    self.grpc_port = 1;
    // This port is asked of the running engine, because pulls from a communicator source go to the
    // engine's own communicator. The ports and addresses around it are plain constants.
    self.p2p_port = engine_.communicator_port();
    directory_.seed_self(self);
  }

  // The controller borrows pointers to the fixture's members, so it must go before the fixture
  // does; the tests keep it in a local. Two controllers made in one test see the same bodies,
  // since both get store_. A null resolver means the fixture's standalone one, and a null
  // persistence manager means a controller that cannot prove a shared-disk copy.
  std::unique_ptr<ByteArtifactController> make_controller(
      int32_t threads, PersistenceManager* persistence = nullptr,
      uint64_t max_bodies = ByteArtifactRoutingOptions{}.max_bodies,
      ByteArtifactRouteResolver* resolver = nullptr) {
    ByteArtifactController::Dep dep;
    dep.body_store = &store_;
    dep.route_resolver = resolver != nullptr ? resolver : &resolver_;
    dep.payload_broker = broker_.get();
    dep.worker_directory = &directory_;
    dep.store_engine = engine_.get();
    dep.persistence_manager = persistence;
    ByteArtifactController::Options options;
    // With one shard, shard 0 is the home of whatever id a test makes up, and shard 0 is what
    // fence() names. With more, ids would scatter over shards by their text and a fixed fence
    // would not do.
    options.shard_count = 1;
    options.apply_threads = threads;
    options.max_bodies = max_bodies;
    return std::make_unique<ByteArtifactController>(std::move(dep), options);
  }

  // A communicator-source transport of this daemon's broker over `payload`, exported for a put.
  v2::BatchPayloadTransport export_for_put(const v2::BatchPayloadManifest& manifest,
                                           const std::string& payload) {
    // The payload is copied into a shared string that the export holds, because a caller may pass
    // a temporary, as the first test does with its two joined bodies. The export is made for
    // operation "op-1" and "daemon-a" and lapses after a minute, so the request that uses it
    // carries the same operation id.
    absl::StatusOr<PayloadTransportBroker::CommunicatorExport> exported =
        broker_->export_staged_slab_for_pull(manifest, std::make_shared<const std::string>(payload),
                                             common::v1::PAYLOAD_REF_DIRECTION_PUT, "op-1",
                                             absl::Now() + absl::Minutes(1), "daemon-a");
    EXPECT_TRUE(exported.ok()) << exported.status();
    v2::BatchPayloadTransport transport;
    // The slices of a request find their transport by this id, so an item's batch_payload_slice
    // must say "t1" too.
    transport.set_transport_id("t1");
    *transport.mutable_manifest() = manifest;
    // A function that returns a value cannot use ASSERT, so a failed export is recorded above and
    // stepped over here: taking the value of a failed StatusOr would end the whole test program.
    if (exported.ok()) {
      *transport.mutable_communicator_source() =
          broker_->communicator_source_of(*exported, "127.0.0.1");
    }
    return transport;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // broker goes before the leases, keys and kernel it points to, and the store with its body
  // handles goes before the engine whose replicas those handles name.
  BodyEngine engine_;
  ByteArtifactHomeState state_;
  ByteArtifactBodyStore store_{&state_};
  // The null is the place of the global store client. Without one the resolver takes this daemon
  // as home under generation 1; the redirect test passes a client here and so gets leases with
  // real generations.
  ByteArtifactRouteResolver resolver_{&state_, &store_, nullptr, "daemon-a", {}};
  capability_token::CapabilityTokenKeys keys_{{1, "controller-secret"}, {}};
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  LifecycleKernel kernel_{"daemon-a"};
  std::unique_ptr<PayloadTransportBroker> broker_;
  WorkerDirectoryCache directory_{nullptr};
};

// One request of every kind of item, served on the serial road and on the parallel one: the
// same outcomes, and the second time every body put before is joined.
TEST_F(ControllerPutTest, SerialAndParallelStagingAnswerAlike) {
  std::vector<std::vector<std::pair<v2::BatchItemStatus, std::string>>> answers;
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<ByteArtifactController> controller = make_controller(threads);
    // Both passes use the same store_, so the thread count goes into the ids. Without it the first
    // round of the second pass would meet the bodies of the first pass and could not answer
    // "created".
    const std::string tag = absl::StrCat("t", threads, "-");
    const std::string strict = pattern_bytes(3000, 1 + threads);
    const std::string sized = pattern_bytes(2000, 2 + threads);
    const std::string packed_a = pattern_bytes(1500, 3 + threads);
    const std::string packed_b = pattern_bytes(700, 4 + threads);

    v2::BatchPayloadManifest manifest;
    // The two bodies lie end to end: packed-a takes bytes 0 to 1500, its offset left at the
    // default 0, and packed-b takes 1500 to 2200, so the total is 2200. Only the first entry
    // declares a digest, which covers both forms of a manifest entry.
    manifest.set_total_size(packed_a.size() + packed_b.size());
    v2::BatchPayloadEntry* first = manifest.add_entries();
    first->set_artifact_id(artifact(tag + "packed-a"));
    first->set_length(packed_a.size());
    first->set_digest_alg("sha256");
    first->set_digest_hex(sha256_hex(packed_a));
    v2::BatchPayloadEntry* second = manifest.add_entries();
    second->set_artifact_id(artifact(tag + "packed-b"));
    second->set_offset(packed_a.size());
    second->set_length(packed_b.size());

    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = fence();
    request.set_operation_id("op-1");
    *request.add_batch_transports() = export_for_put(manifest, packed_a + packed_b);
    // The item is returned so that the caller can spoil it further, as "two-sources" does by
    // adding a payload ref to an item that already has its bytes inline.
    auto inline_item = [&](const std::string& name, const std::string& bytes,
                           v2::PutIfAbsentInvariant invariant) {
      v2::HomeBatchPutIfAbsentItem* item = request.add_items();
      item->set_artifact_id(artifact(tag + name));
      item->set_inline_payload(bytes);
      *item->mutable_invariant() = std::move(invariant);
      return item;
    };
    // The id is taken from the manifest entry and not tagged again: it already has its tag, and
    // item and entry must name the same artifact.
    auto slice_item = [&](const v2::BatchPayloadEntry& entry, v2::PutIfAbsentInvariant invariant) {
      v2::HomeBatchPutIfAbsentItem* item = request.add_items();
      item->set_artifact_id(entry.artifact_id());
      item->mutable_batch_payload_slice()->set_transport_id("t1");
      item->mutable_batch_payload_slice()->set_offset(entry.offset());
      item->mutable_batch_payload_slice()->set_length(entry.length());
      *item->mutable_invariant() = std::move(invariant);
    };
    // The order of these calls fixes the positions used below: 0 strict, 1 sized, 2 wrong-digest,
    // 3 short, 4 two-sources, 5 no-source, then the two slices as 6 and 7. An item added in
    // between shifts the index lists in the checks and the staged count in the plan line.
    inline_item("strict", strict, strict_invariant("layout", strict));
    inline_item("sized", sized, sized_invariant("layout", sized.size()));
    v2::PutIfAbsentInvariant wrong = strict_invariant("layout", strict);
    // The invariant is first made for the right bytes and then gets the digest of another text, so
    // layout and length still agree and the digest alone is left to refuse the item.
    wrong.set_payload_digest_hex(sha256_hex("other bytes"));
    inline_item("wrong-digest", strict, wrong);
    // Claims 2001 bytes for a body of 2000. An invariant without a digest still binds the length.
    inline_item("short", sized, sized_invariant("layout", sized.size() + 1));
    inline_item("two-sources", sized, sized_invariant("layout", sized.size()))
        ->set_payload_ref("ref");
    inline_item("no-source", "", sized_invariant("layout", 10));
    slice_item(*first, strict_invariant("layout", packed_a));
    slice_item(*second, sized_invariant("layout", packed_b.size()));

    // The same request is sent twice without any change. The name of the round doubles as the
    // message expected of the four good items.
    for (const char* round : {"created", "joined"}) {
      SCOPED_TRACE(round);
      RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
      v2::HomeBatchPutIfAbsentResponse response;
      common::memory::testing::LogCapture log(1);
      // The plan line is one shard's call, so verbose: at the default verbosity none is written.
      const bool created = std::string(round) == "created";
      // The flag is lowered after the capture was made with verbosity 1. The next pass makes a new
      // capture, again with verbosity 1, before it looks for the plan line.
      if (!created) FLAGS_v = 0;
      ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
      if (!created) {
        EXPECT_EQ(log.count("home_batch_put_if_absent_stage_plan"), 0);
      }
      if (created) {
        // The plan line of the call: six items are staged (two are refused first).
        const std::string parallel = threads > 1 ? "true" : "false";
        EXPECT_THAT(log.text(),
                    ::testing::HasSubstr(absl::StrCat(
                        "byte_artifact.home_batch_put_if_absent_stage_plan operation_id=op-1 "
                        "stage_work_items=6 stage_executor_threads=",
                        threads, " parallel_enabled=", parallel, " parallel_active=", parallel)))
            << log.text();
      }
      ASSERT_EQ(response.outcomes_size(), request.items_size());
      std::vector<std::pair<v2::BatchItemStatus, std::string>> answer;
      for (int i = 0; i < response.outcomes_size(); ++i) {
        const v2::BatchItemOutcome& outcome = response.outcomes(i);
        EXPECT_EQ(outcome.artifact_id(), request.items(i).artifact_id());
        answer.emplace_back(outcome.status(), outcome.message());
      }
      // Half of the eight items succeed. Since the plan line counts six staged items, two of the
      // four failing ones are staged and fail there, while the other two are turned away before
      // any staging.
      for (int i : {0, 1, 6, 7}) {
        EXPECT_EQ(answer[i], std::make_pair(v2::BATCH_ITEM_STATUS_OK, std::string(round))) << i;
      }
      for (int i : {2, 3, 4, 5}) {
        EXPECT_EQ(answer[i].first, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT)
            << i << ": " << answer[i].second;
      }
      answers.push_back(std::move(answer));
    }
  }
  // Two thread counts times two rounds, pushed in the order serial created, serial joined,
  // parallel created, parallel joined. So 0 pairs with 2 and 1 with 3. The whole vectors are
  // compared, messages of the refused items included, which holds because no message may depend on
  // the thread count or on the tag.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], answers[2]);
  EXPECT_EQ(answers[1], answers[3]);
}

// The byte-apply pool has max(1, apply_threads) threads, named by its prefix.
TEST_F(ControllerPutTest, TheByteApplyPoolHasAtLeastOneNamedThread) {
  // Pairs of the configured count and the count wanted: 0 and -2 are both raised to 1, while 3 is
  // taken as it is. A pool of no threads would leave its tasks waiting for ever.
  for (const auto& [configured, want] : {std::pair{0, 1}, {-2, 1}, {3, 3}}) {
    SCOPED_TRACE(configured);
    std::unique_ptr<ByteArtifactController> controller = make_controller(configured);
    EXPECT_EQ(controller->apply_threads(), want);
    ASSERT_NE(controller->byte_apply_pool(), nullptr);
    EXPECT_EQ(controller->byte_apply_pool()->num_threads(), static_cast<size_t>(want));
    // The name can be read only on the pool's own thread. Waiting for the notification also orders
    // the write of `name` before the read of it here, so no lock is needed.
    absl::Notification ran;
    std::string name;
    controller->byte_apply_pool()->add([&] {
      name = common::current_thread_name();
      ran.Notify();
    });
    ran.WaitForNotification();
    EXPECT_TRUE(absl::StartsWith(name, "marrowgate-byte-apply")) << name;
  }
}

// A put-shard task holds its byte-apply thread for the whole of its home call: when this daemon's
// own threads are all such tasks (two daemons putting to each other), a HomeBatchPutIfAbsent
// arriving here still stages, in parallel, on the home staging pool. Queued on the busy byte-apply
// pool instead, the staging would wait for threads that wait for it: every such put would hang.
TEST_F(ControllerPutTest, AHomePutStagesWhileEveryByteApplyThreadIsHeld) {
  // Two threads per pool, and two blocking tasks below to fill the byte-apply one. More than one
  // thread is needed for the staging to be parallel at all.
  std::unique_ptr<ByteArtifactController> controller = make_controller(2);
  absl::Notification release;
  absl::BlockingCounter busy(2);
  for (int i = 0; i < 2; ++i) {
    controller->byte_apply_pool()->add([&] {
      busy.DecrementCount();
      release.WaitForNotification();
    });
  }
  // The put may start only when both tasks are running. Sent earlier, it might find a byte-apply
  // thread still free, and the test would pass even with staging on the wrong pool.
  busy.Wait();

  v2::HomeBatchPutIfAbsentRequest request;
  *request.mutable_fence() = fence();
  request.set_operation_id("op-1");
  for (int i = 0; i < 3; ++i) {
    // Sizes 600, 601 and 602 with their own seeds give three different bodies, one more than the
    // staging pool has threads, so the third staging has to wait for a thread of that pool to come
    // free.
    const std::string bytes = pattern_bytes(600 + i, 30 + i);
    v2::HomeBatchPutIfAbsentItem* item = request.add_items();
    item->set_artifact_id(artifact(absl::StrCat("held-", i)));
    item->set_inline_payload(bytes);
    *item->mutable_invariant() = strict_invariant("layout", bytes);
  }
  v2::HomeBatchPutIfAbsentResponse response;
  grpc::Status status;
  absl::Notification done;
  // The put runs on its own thread so that the test can put a bound of 60 seconds on it. It writes
  // status and response by reference; they are read only after the join, which makes the reads
  // ordered.
  std::thread put([&] {
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    status = controller->home_batch_put_if_absent(rpc, request, &response);
    done.Notify();
  });
  const bool finished = done.WaitForNotificationWithTimeout(absl::Seconds(60));
  release.Notify();  // ends a hang, if there is one, so that the test fails instead
  put.join();
  EXPECT_TRUE(finished) << "the home's staging waited for the byte-apply threads";
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.outcomes_size(), 3);
  for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }
}

// A peer's put of a body larger than this daemon's whole stable host tier fails its item before
// anything of it is staged (staged, it would be held outside the tier's budget, memory no bound
// counts); one that fits, in the same call, is created.
TEST_F(ControllerPutTest, AHomePutRefusesABodyTheHostTierCannotHold) {
  // The limit is in whole slices, so the bodies are cut around it: one byte more than the tier,
  // and half of the tier. The second would fit even if other small bodies were there.
  constexpr uint64_t kTier = 4 * testing::kBodySlice;
  // The size of the tier is given when an engine is made, so the fixture's engine cannot serve and
  // the controller is wired by hand to this one. The store and the resolver are still the
  // fixture's.
  BodyEngine engine(testing::BodyEngineOptions{kTier});
  ByteArtifactController::Dep dep;
  dep.body_store = &store_;
  dep.route_resolver = &resolver_;
  dep.payload_broker = broker_.get();
  dep.worker_directory = &directory_;
  dep.store_engine = engine.get();
  ByteArtifactController::Options options;
  options.shard_count = 1;
  ByteArtifactController controller(std::move(dep), options);

  const std::string too_large(kTier + 1, 'l'), fits(kTier / 2, 'f');
  v2::HomeBatchPutIfAbsentRequest request;
  *request.mutable_fence() = fence();
  request.set_operation_id("op-1");
  // The pairs hold pointers to the bodies, so the large strings are not copied into the list. The
  // body that is too large comes first: its refusal must not stop the item after it.
  for (const auto& [name, bytes] : {std::pair{"too-large", &too_large}, {"fits", &fits}}) {
    v2::HomeBatchPutIfAbsentItem* item = request.add_items();
    item->set_artifact_id(artifact(name));
    item->set_inline_payload(*bytes);
    *item->mutable_invariant() = sized_invariant("layout", bytes->size());
  }
  RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
  v2::HomeBatchPutIfAbsentResponse response;
  ASSERT_TRUE(controller.home_batch_put_if_absent(rpc, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 2);
  EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(response.outcomes(0).message(),
            absl::StrCat("body of ", kTier + 1, " bytes exceeds the host tier's capacity of ",
                         kTier, " bytes"));
  EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(response.outcomes(1).message(), "created");
  EXPECT_EQ(engine.replica_keys().size(), 1u);  // only the body that fits was ever staged
}

// The home's touch and exists calls: a zero TTL and a malformed fence fail the call and change
// nothing; a fence this daemon does not hold answers every item; an accepted one answers each
// item, repeats included, and a touch only ever lengthens a finite expiry.
TEST_F(ControllerPutTest, HomeTouchAndExistsCheckTtlAndFenceBeforeAnyItem) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  const std::string bytes = pattern_bytes(64, 30);
  const std::string kept = artifact("kept");
  const std::string timed = artifact("timed");
  const std::string missing = artifact("missing");
  // The scope the home derives from fence(): a lookup under another shard, generation or epoch
  // would not be a lookup of these bodies.
  const BodyScope scope{0, 1, 1};
  for (const auto& [id, ttl] : {std::pair{kept, uint64_t{0}}, std::pair{timed, uint64_t{120000}}}) {
    v2::HomeBatchPutIfAbsentRequest put;
    *put.mutable_fence() = fence();
    put.set_operation_id("op-put");
    // Leaving the field unset is how a put asks for no expiry: `kept` is put that way and is found
    // to expire in the infinite future. `timed` gets 120000 ms, two minutes.
    if (ttl != 0) put.set_ttl_ms(ttl);
    v2::HomeBatchPutIfAbsentItem* item = put.add_items();
    item->set_artifact_id(id);
    item->set_inline_payload(bytes);
    *item->mutable_invariant() = sized_invariant("layout", bytes.size());
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    v2::HomeBatchPutIfAbsentResponse response;
    ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, put, &response).ok());
    ASSERT_EQ(response.outcomes(0).message(), "created");
  }
  // A body that is not found counts as expired in the infinite past, a value no put gives, so a
  // body lost along the way fails the comparisons instead of passing them.
  auto expiry = [&](const std::string& id) {
    std::optional<BodySnapshot> snapshot = store_.lookup(id, scope, absl::Now());
    return snapshot.has_value() ? snapshot->expires_at : absl::InfinitePast();
  };
  const absl::Time put_expiry = expiry(timed);
  // Guards the checks after it. Were the TTL lost in the put, the expiry would be infinite, and
  // "unchanged by a refused touch" would hold without proving a thing.
  ASSERT_LT(put_expiry, absl::InfiniteFuture());
  v2::RouteFence stale = fence();
  // The home holds generation 1, so a well-formed fence of generation 2 names a lease it does not
  // have.
  stale.set_lease_generation(2);

  struct Case {
    const char* name;
    std::optional<v2::RouteFence> fence;
    uint64_t ttl_ms;
    grpc::StatusCode code;
    std::string text;
  };
  // The second row lacks both the TTL and the fence and is answered for the TTL, which shows the
  // order of the two checks. The third has a TTL and so gets as far as the fence, whose unset
  // generation reads as 0. The last is well formed but not held: the call is OK and the refusal is
  // in the items. Its 600000 ms are ten minutes, more than the two that `timed` has, so a touch
  // that slipped through would show.
  const Case refused_calls[] = {
      {"zero_ttl", fence(), 0, grpc::StatusCode::INVALID_ARGUMENT, "ttl_ms must be > 0"},
      {"zero_ttl_before_fence", std::nullopt, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "ttl_ms must be > 0"},
      {"no_fence", std::nullopt, 600000, grpc::StatusCode::INVALID_ARGUMENT,
       "fence.lease_generation must be > 0"},
      {"stale_fence", stale, 600000, grpc::StatusCode::OK, ""},
  };
  for (const Case& c : refused_calls) {
    SCOPED_TRACE(c.name);
    v2::HomeBatchTouchTtlRequest touch;
    // No fence in the case means that the field stays unset in the request, not that an empty
    // fence is sent.
    if (c.fence.has_value()) *touch.mutable_fence() = *c.fence;
    touch.add_artifact_ids(timed);
    touch.add_artifact_ids(kept);
    touch.set_ttl_ms(c.ttl_ms);
    RpcContext rpc("HomeBatchTouchTtl", nullptr, false);
    v2::HomeBatchTouchTtlResponse response;
    const grpc::Status status = controller->home_batch_touch_ttl(rpc, touch, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    // Only a refusal item by item leaves outcomes. When the call itself fails, the response must
    // stay empty, so that a caller does not take a partial answer for a real one.
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_EQ(response.outcomes_size(), 2);
      for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
        EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
        EXPECT_EQ(outcome.message(), "stale shard lease fence");
      }
      EXPECT_FALSE(response.has_redirect());  // a standalone home knows no other
    } else {
      EXPECT_EQ(response.outcomes_size(), 0);
    }
    // Checked after each case, whether the call failed or the items did: no refused touch may move
    // the expiry.
    EXPECT_EQ(expiry(timed), put_expiry);
  }

  v2::HomeBatchTouchTtlRequest touch;
  *touch.mutable_fence() = fence();
  // `timed` comes twice and is answered at both places, since outcomes go by position and not by
  // id. The id that is not a byte artifact's is refused and the absent one is a miss, and neither
  // keeps the others from being served.
  for (const std::string& id : {timed, kept, timed, std::string("mi2:ordinary"), missing}) {
    touch.add_artifact_ids(id);
  }
  touch.set_ttl_ms(600000);
  RpcContext touch_rpc("HomeBatchTouchTtl", nullptr, false);
  v2::HomeBatchTouchTtlResponse touched;
  ASSERT_TRUE(controller->home_batch_touch_ttl(touch_rpc, touch, &touched).ok());
  const std::vector<v2::BatchItemStatus> want = {
      v2::BATCH_ITEM_STATUS_OK, v2::BATCH_ITEM_STATUS_OK, v2::BATCH_ITEM_STATUS_OK,
      v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, v2::BATCH_ITEM_STATUS_MISS};
  ASSERT_EQ(touched.outcomes_size(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(touched.outcomes(i).artifact_id(), touch.artifact_ids(i)) << i;
    EXPECT_EQ(touched.outcomes(i).status(), want[i]) << i;
  }
  // The put gave two minutes and the touch gives ten from its own, later moment, so the expiry
  // moves by at least eight minutes. Asking for more than five leaves room without letting an
  // unchanged expiry pass.
  EXPECT_GT(expiry(timed), put_expiry + absl::Minutes(5));
  // A body without expiry keeps it that way. Setting the TTL blindly would shorten its life to ten
  // minutes.
  EXPECT_EQ(expiry(kept), absl::InfiniteFuture());

  v2::HomeBatchExistsRequest no_fence;
  no_fence.add_artifact_ids(kept);
  v2::HomeBatchExistsResponse unanswered;
  RpcContext refused_rpc("HomeBatchExists", nullptr, false);
  const grpc::Status refused = controller->home_batch_exists(refused_rpc, no_fence, &unanswered);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "fence.lease_generation must be > 0");
  EXPECT_EQ(unanswered.outcomes_size(), 0);
  // A held fence with no items is a valid call: OK and no outcomes. The same request is then
  // filled with ids and sent again.
  v2::HomeBatchExistsRequest exists;
  *exists.mutable_fence() = fence();
  RpcContext empty_rpc("HomeBatchExists", nullptr, false);
  v2::HomeBatchExistsResponse none;
  ASSERT_TRUE(controller->home_batch_exists(empty_rpc, exists, &none).ok());
  EXPECT_EQ(none.outcomes_size(), 0);
  // The repeated id must be answered at its own place, so the answer to three ids has three
  // outcomes: held, missing, held.
  for (const std::string& id : {kept, missing, kept}) exists.add_artifact_ids(id);
  RpcContext exists_rpc("HomeBatchExists", nullptr, false);
  v2::HomeBatchExistsResponse existing;
  ASSERT_TRUE(controller->home_batch_exists(exists_rpc, exists, &existing).ok());
  ASSERT_EQ(existing.outcomes_size(), 3);
  EXPECT_EQ(existing.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(existing.outcomes(1).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(existing.outcomes(2).status(), v2::BATCH_ITEM_STATUS_OK);
}

// A home that holds its shard under a later lease generation than the fence names (the earlier
// lease went to another daemon and ran out) answers touch and exists OK, every item refused as
// stale, with the lease it holds in the redirect, and touches nothing.
TEST_F(ControllerPutTest, AFenceOfAnOlderGenerationIsRedirectedToTheHeldLease) {
  auto client = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  // The fake store's clock reads this variable through the lambda: while it is set, the store
  // lives an hour in the past, and once it is reset, in the present. That ages a lease without any
  // sleeping.
  std::optional<absl::Time> store_now = absl::Now() - absl::Hours(1);
  client->set_clock([&store_now] { return store_now.value_or(absl::Now()); });
  store::components::ActiveWorkerRecord self;
  self.daemon_id = "daemon-a";
  self.capability_flags = uint64_t{1} << 5;
  client->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{self});
  // Taken an hour ago for 1000 ms, so the lease has long run out when the clock returns to the
  // present. It still used up generation 1, and the next holder of shard 0 gets generation 2.
  ASSERT_TRUE(client->acquire_shard_home_lease(0, "daemon-b", 1000, {}).ok());  // generation 1
  store_now.reset();
  ByteArtifactRoutingOptions routing;
  routing.shard_count = 1;
  // Ten minutes, so that the lease this daemon takes does not run out in the middle of the test.
  routing.lease_ttl_ms = 600000;
  // Works on the same state and store as the fixture's resolver but asks the global store for its
  // leases. That is the difference that gives the controller a redirect to offer, where a
  // standalone home has none.
  ByteArtifactRouteResolver leased(&state_, &store_, client, "daemon-a", routing);
  std::unique_ptr<ByteArtifactController> controller =
      make_controller(1, nullptr, ByteArtifactRoutingOptions{}.max_bodies, &leased);

  const std::string id = artifact("touched");
  v2::HomeBatchTouchTtlRequest touch;
  *touch.mutable_fence() = fence();  // generation 1
  // The id is sent twice to see that a refusal, too, gives one outcome per item and not one per
  // artifact.
  touch.add_artifact_ids(id);
  touch.add_artifact_ids(id);
  touch.set_ttl_ms(60000);
  v2::HomeBatchExistsRequest exists;
  *exists.mutable_fence() = fence();
  exists.add_artifact_ids(id);
  exists.add_artifact_ids(id);

  RpcContext touch_rpc("HomeBatchTouchTtl", nullptr, false);
  v2::HomeBatchTouchTtlResponse touched;
  ASSERT_TRUE(controller->home_batch_touch_ttl(touch_rpc, touch, &touched).ok());
  RpcContext exists_rpc("HomeBatchExists", nullptr, false);
  v2::HomeBatchExistsResponse existing;
  ASSERT_TRUE(controller->home_batch_exists(exists_rpc, exists, &existing).ok());
  // The members are references into the two responses, which are declared earlier in the test and
  // outlive the table. They let one loop check both kinds of call, whose response types differ.
  struct Answer {
    const char* name;
    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes;
    bool has_redirect;
    const v2::RouteFence& redirect;
  };
  const Answer answers[] = {
      {"touch", touched.outcomes(), touched.has_redirect(), touched.redirect()},
      {"exists", existing.outcomes(), existing.has_redirect(), existing.redirect()},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    ASSERT_EQ(a.outcomes.size(), 2);
    for (const v2::BatchItemOutcome& outcome : a.outcomes) {
      EXPECT_EQ(outcome.artifact_id(), id);
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
      EXPECT_EQ(outcome.message(), "stale shard lease fence");
    }
    // Must hold before the fields are read: protobuf hands out a default message for an unset
    // field, and the failures below would then speak of zeros instead of a lacking redirect.
    ASSERT_TRUE(a.has_redirect);
    EXPECT_EQ(a.redirect.shard_id(), 0u);
    EXPECT_EQ(a.redirect.lease_generation(), 2u);
    EXPECT_EQ(a.redirect.holder_daemon_id(), "daemon-a");
    EXPECT_EQ(a.redirect.routing_epoch(), 1u);
  }
  // Under the held generation the same touch is served: the id has no body here.
  *touch.mutable_fence() = fence();
  // The generation the redirect named. The touch sent again under it passes the fence and reaches
  // the store, where the id has no body: a miss in place of the refusal, which shows that the
  // generation alone was at fault.
  touch.mutable_fence()->set_lease_generation(2);
  RpcContext served_rpc("HomeBatchTouchTtl", nullptr, false);
  v2::HomeBatchTouchTtlResponse served;
  ASSERT_TRUE(controller->home_batch_touch_ttl(served_rpc, touch, &served).ok());
  ASSERT_EQ(served.outcomes_size(), 2);
  EXPECT_EQ(served.outcomes(0).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_FALSE(served.has_redirect());
}

// A region put that this daemon's own home answers (local-only: every shard under generation 1)
// pre-registers each body it created, and again each it joined, under the put's scope; a body it
// refused is never pre-registered, nor anything with pre-registration off.
TEST_F(ControllerPutTest, RegionPutsToThisDaemonsHomePreRegisterTheirBodies) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    // Wired by hand because make_controller does not set the pre-registration option. The worker
    // directory stays null, which Dep allows.
    ByteArtifactController::Dep dep;
    dep.body_store = &store_;
    dep.route_resolver = &resolver_;
    dep.payload_broker = broker_.get();
    dep.store_engine = engine_.get();
    ByteArtifactController::Options options;
    options.shard_count = 1;
    options.publish_prereg.enabled = enabled;
    ByteArtifactController controller(std::move(dep), options);
    // Holds copies of what the hook was given. The id comes as a view and the handle as a
    // reference, so what the test looks at later has to be taken out during the call.
    struct Pinned {
      std::string artifact_id;
      std::string bytes;
      absl::Time at;
    };
    std::vector<Pinned> pinned;  // the put-shard task runs on the byte-apply pool
    absl::Mutex mu;
    controller.set_publish_prereg(
        [&](std::string_view id, const BodyHandle& handle, absl::Time at) {
          // The hook runs on a pool thread while the test reads the list on its own, so both take
          // the lock.
          absl::MutexLock lock(&mu);
          pinned.push_back({std::string(id), handle.read_all().value_or(""), at});
        });
    ByteArtifactClients clients = make_byte_artifact_clients(controller, nullptr);

    // Both passes put the same bytes into one store, so the tags keep the pass with
    // pre-registration off from joining the bodies of the pass with it on.
    const std::string tag = enabled ? "on-" : "off-";
    const std::string good = pattern_bytes(900, 1), other = pattern_bytes(700, 2);
    v2::BatchPutIfAbsentFromRegionRequest request;
    auto add = [&](const std::string& name, const std::string& bytes,
                   v2::PutIfAbsentInvariant invariant) {
      v2::BatchPutIfAbsentFromRegionItem* item = request.add_items();
      item->mutable_selection()->set_artifact_id(artifact(tag + name));
      item->set_inline_payload(bytes);
      *item->mutable_invariant() = std::move(invariant);
    };
    add("good", good, strict_invariant("layout", good));
    // The third argument replaces the digest the invariant would declare, so this item claims the
    // digest of `good` for the bytes of `other` and is refused, in the second round as in the
    // first.
    add("wrong", other, strict_invariant("layout", other, sha256_hex(good)));
    for (const char* round : {"created", "joined"}) {
      SCOPED_TRACE(round);
      // Taken before the call, so the publication time, which is the call's own time, cannot lie
      // earlier. A time kept from an earlier round would fail the check.
      const absl::Time before = absl::Now();
      RpcContext rpc("BatchPutIfAbsentFromRegion", nullptr, false);
      v2::BatchPutIfAbsentFromRegionResponse response;
      ASSERT_TRUE(
          clients.requester->batch_put_if_absent_from_region(rpc, "unix:", request, &response)
              .ok());
      ASSERT_EQ(response.outcomes_size(), 2);
      EXPECT_EQ(response.outcomes(0).message(), round);
      EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
      absl::MutexLock lock(&mu);
      if (!enabled) {
        EXPECT_TRUE(pinned.empty());
        continue;
      }
      // One entry for two items: the refused body was not handed to the hook. The list is cleared
      // at the end of the round, so the second round must bring an entry of its own for the joined
      // body.
      ASSERT_EQ(pinned.size(), 1u);
      EXPECT_EQ(pinned[0].artifact_id, artifact(tag + "good"));
      EXPECT_EQ(pinned[0].bytes, good);
      EXPECT_GE(pinned[0].at, before);
      pinned.clear();
    }
  }
}

// The requester's homes learn what peers support through the cache the home read shares (one
// answer per peer for both sides), or through one made for them: never through none.
TEST_F(ControllerPutTest, TheClientsAskPeersThroughTheSharedSupportCacheOrTheirOwn) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  // What the probe answers does not matter here. The test compares the pointers, as sharing one
  // cache means being the same object and not merely an equal one.
  auto shared = std::make_shared<PeerTransportSupportCache>(
      2, [](const std::string&, absl::Time) -> std::optional<RequesterTransportSupport> {
        return std::nullopt;
      });
  EXPECT_EQ(make_byte_artifact_clients(*controller, shared).peer_support, shared);
  EXPECT_NE(make_byte_artifact_clients(*controller, nullptr).peer_support, nullptr);
}

// A gRPC chunk transport of this daemon's broker, put from: each slice is taken by the manifest
// entry it names and the fetched payload alone. A manifest claiming more than the payload holds,
// or naming one id twice out of order, costs only the slices that lie past the payload's end.
TEST_F(ControllerPutTest, AChunkTransportSliceIsTakenByItsEntryAndThePayload) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  const std::string body = pattern_bytes(2500, 9);
  v2::BatchPayloadManifest issued;
  issued.set_total_size(body.size());
  v2::BatchPayloadEntry* whole = issued.add_entries();
  whole->set_artifact_id(artifact("chunked"));
  whole->set_length(body.size());
  // One reference is issued, for the true manifest of one entry over 2500 bytes, and the three
  // cases use it in turn. They change the manifest that travels in the request, not what was
  // issued, so the two can disagree. The operation id and the direction are those of the puts
  // below.
  absl::StatusOr<std::string> token = broker_->issue_batch_payload_ref(
      issued, std::make_shared<const std::string>(body), common::v1::PAYLOAD_REF_DIRECTION_PUT,
      "op-1", absl::Now() + absl::Minutes(1), "daemon-a");
  ASSERT_TRUE(token.ok()) << token.status();

  // Describes a manifest entry and, beside it, the outcome expected when that entry is put. An
  // entry that no item puts has its outcome unread, like the second "head" below.
  struct Slice {
    const char* id;
    uint64_t offset, length;
    v2::BatchItemStatus status;
    const char* message;
  };
  struct Case {
    const char* name;
    uint64_t total_size;
    std::vector<Slice> entries;  // the manifest the request carries
    std::vector<int> items;      // the entries put, by position
  };
  // In "claims_more" the payload ends at 2500, so the entry from 2500 to 2600 finds nothing there,
  // while the one from 0 to 2500 is complete. In the last case "tail" is put before "head", so the
  // items do not follow the manifest, and the repeated "head" stands in the manifest without an
  // item of its own.
  const Case cases[] = {
      {"as_issued", 2500, {{"issued", 0, 2500, v2::BATCH_ITEM_STATUS_OK, "created"}}, {0}},
      {"claims_more",
       2600,
       {{"inside", 0, 2500, v2::BATCH_ITEM_STATUS_OK, "created"},
        {"ghost", 2500, 100, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
         "batch transport payload is truncated"}},
       {0, 1}},
      {"names_an_id_twice",
       2500,
       {{"head", 0, 1000, v2::BATCH_ITEM_STATUS_OK, "created"},
        {"tail", 1000, 1500, v2::BATCH_ITEM_STATUS_OK, "created"},
        {"head", 0, 1000, v2::BATCH_ITEM_STATUS_OK, "created"}},
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = fence();
    request.set_operation_id("op-1");
    v2::BatchPayloadTransport* transport = request.add_batch_transports();
    transport->set_transport_id("t1");
    transport->mutable_manifest()->set_total_size(c.total_size);
    for (const Slice& e : c.entries) {
      v2::BatchPayloadEntry* entry = transport->mutable_manifest()->add_entries();
      // The name of the case is part of the id, so that a "created" in one case cannot turn into a
      // "joined" through the bodies of another.
      entry->set_artifact_id(artifact(absl::StrCat(c.name, "-", e.id)));
      entry->set_offset(e.offset);
      entry->set_length(e.length);
    }
    transport->mutable_grpc_chunk_ref()->set_batch_payload_ref(*token);
    transport->mutable_grpc_chunk_ref()->set_protocol_version(1);
    for (int k : c.items) {
      const v2::BatchPayloadEntry& e = transport->manifest().entries(k);
      v2::HomeBatchPutIfAbsentItem* item = request.add_items();
      item->set_artifact_id(e.artifact_id());
      item->mutable_batch_payload_slice()->set_transport_id("t1");
      item->mutable_batch_payload_slice()->set_offset(e.offset());
      item->mutable_batch_payload_slice()->set_length(e.length());
      *item->mutable_invariant() = sized_invariant("layout", e.length());
    }
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    v2::HomeBatchPutIfAbsentResponse response;
    ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(c.items.size()));
    for (int i = 0; i < response.outcomes_size(); ++i) {
      // Goes from the position of the outcome to the entry that was put there: in the last case
      // outcome 0 belongs to entry 1, the tail.
      const Slice& want = c.entries[c.items[i]];
      EXPECT_EQ(std::make_pair(response.outcomes(i).status(), response.outcomes(i).message()),
                std::make_pair(want.status, std::string(want.message)))
          << i;
      // A refused item has no body to read back.
      if (want.status != v2::BATCH_ITEM_STATUS_OK) continue;
      std::optional<ResolvedBacking> live =
          store_.resolve_backing(request.items(i).artifact_id(), BodyScope{0, 1, 1}, absl::Now());
      ASSERT_TRUE(live.has_value()) << i;
      absl::StatusOr<std::string> read = live->handle.read_all();
      ASSERT_TRUE(read.ok()) << read.status();
      // The bytes are compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies,
      // thousands of bytes, when they differ.
      EXPECT_TRUE(*read == body.substr(want.offset, want.length)) << i;
    }
  }
}

// The slices of a remote communicator-source transport, read as its source allows. A source that
// writes directly in batches has its layout-and-size slices staged together by one composite
// stage and its strict ones as direct slices; a transport naming one id twice, or a source that
// writes directly but not in batches, is staged slice by slice; one that cannot write directly is
// mirrored once, whole. A failed composite stage fails its group only. Bodies read back
// byte-exact.
TEST_F(ControllerPutTest, RemoteSlicesAreStagedTogetherOrSliceBySlice) {
  const std::string a = pattern_bytes(3000, 21);
  const std::string b = pattern_bytes(1200, 22);
  const std::string c = pattern_bytes(2100, 23);
  // The bodies lie at 0 to 3000, 3000 to 4200 and 4200 to 6300. Since they have three lengths and
  // three patterns, a slice read from the wrong offset cannot pass for another.
  const std::string packed = a + b + c;
  using Outcome = std::pair<v2::BatchItemStatus, std::string>;
  const Outcome created{v2::BATCH_ITEM_STATUS_OK, "created"};
  struct Case {
    const char* name;
    bool direct;
    bool batched;
    bool twice;  // the second item is the first again
    absl::Status batched_error;
    std::vector<Outcome> want;
    bool composite;  // one batched write carried the first two items
    bool mirrored;   // the source was read once, whole, and never again
  };
  const absl::Status down = absl::UnavailableError("link down");
  // The text is the staging's own prefix followed by the message of the error the source gives.
  // The code changes on the way: the source says unavailable, the item says internal error.
  const Outcome pump_down{v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                          "materialize_mapped_sources_into_target pump failed: link down"};
  // The first two items are sized and the third is strict. So in "batch_fails" the error of the
  // batched write hits the first two, and the third, which goes as a direct slice, is still
  // created. In "same_id_twice" the second item finds the body the first one made and joins it.
  const Case cases[] = {
      {"batched", true, true, false, absl::OkStatus(), {created, created, created}, true, false},
      {"same_id_twice",
       true,
       true,
       true,
       absl::OkStatus(),
       {created, {v2::BATCH_ITEM_STATUS_OK, "joined"}, created},
       false,
       false},
      {"direct_only",
       true,
       false,
       false,
       absl::OkStatus(),
       {created, created, created},
       false,
       false},
      {"not_direct",
       false,
       false,
       false,
       absl::OkStatus(),
       {created, created, created},
       false,
       true},
      {"batch_fails", true, true, false, down, {pump_down, pump_down, created}, true, false},
  };
  for (int32_t threads : {1, 2}) {
    for (const Case& c_ : cases) {
      SCOPED_TRACE(absl::StrCat(c_.name, " threads=", threads));
      std::unique_ptr<ByteArtifactController> controller = make_controller(threads);
      // Each run has a source of its own, because the batch sizes and the number of reads are
      // counted in the source and are checked per run.
      auto source = std::make_shared<store::loader::testing::BytesSource>(packed);
      source->direct = c_.direct;
      source->batched = c_.batched;
      source->batched_error = c_.batched_error;
      controller->set_communicator_source_opener_for_testing(
          [source](const v2::BatchPayloadTransport&) -> absl::StatusOr<OpenedBatchTransport> {
            return OpenedBatchTransport{{}, source, /*remote=*/true};
          });
      const std::string tag = absl::StrCat("remote-", c_.name, "-", threads, "-");
      v2::BatchPayloadManifest manifest;
      manifest.set_total_size(packed.size());
      uint64_t offset = 0;
      for (const auto& [name, bytes] : {std::pair{"a", &a}, {"b", &b}, {"c", &c}}) {
        v2::BatchPayloadEntry* entry = manifest.add_entries();
        entry->set_artifact_id(artifact(tag + name));
        entry->set_offset(offset);
        entry->set_length(bytes->size());
        offset += bytes->size();
      }
      v2::HomeBatchPutIfAbsentRequest request;
      *request.mutable_fence() = fence();
      request.set_operation_id("op-remote");
      v2::BatchPayloadTransport* transport = request.add_batch_transports();
      transport->set_transport_id("t1");
      *transport->mutable_manifest() = manifest;
      // Touching the field is enough to mark the transport as a communicator source. Its content
      // may stay empty, since the opener installed above ignores the transport it is given.
      transport->mutable_communicator_source();
      // With `twice` set, the second item points at entry 0 again and expects the bytes of `a`.
      // The entry for `b` stays in the manifest with no item asking for it.
      const std::string* bodies[] = {&a, c_.twice ? &a : &b, &c};
      const int entries[] = {0, c_.twice ? 0 : 1, 2};
      for (int k = 0; k < 3; ++k) {
        const v2::BatchPayloadEntry& entry = manifest.entries(entries[k]);
        v2::HomeBatchPutIfAbsentItem* item = request.add_items();
        item->set_artifact_id(entry.artifact_id());
        item->mutable_batch_payload_slice()->set_transport_id("t1");
        item->mutable_batch_payload_slice()->set_offset(entry.offset());
        item->mutable_batch_payload_slice()->set_length(entry.length());
        *item->mutable_invariant() = k < 2 ? sized_invariant("layout", bodies[k]->size())
                                           : strict_invariant("layout", *bodies[k]);
      }
      RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
      v2::HomeBatchPutIfAbsentResponse response;
      ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
      ASSERT_EQ(response.outcomes_size(), 3);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::make_pair(response.outcomes(k).status(), response.outcomes(k).message()),
                  c_.want[k])
            << k;
        if (c_.want[k].first != v2::BATCH_ITEM_STATUS_OK) continue;
        std::optional<ResolvedBacking> live =
            store_.resolve_backing(request.items(k).artifact_id(), BodyScope{0, 1, 1}, absl::Now());
        ASSERT_TRUE(live.has_value()) << k;
        absl::StatusOr<std::string> read = live->handle.read_all();
        ASSERT_TRUE(read.ok()) << read.status();
        EXPECT_TRUE(*read == *bodies[k]) << k;
      }
      const std::vector<size_t> batches = source->batch_sizes();
      // A batch of two is the mark of the composite write, which carried the two sized items at
      // once. Batches of another size do not count, so a direct slice written as a batch of one is
      // not taken for it.
      EXPECT_EQ(std::count(batches.begin(), batches.end(), 2u) > 0, c_.composite)
          << absl::StrJoin(batches, ",");
      if (c_.mirrored) {
        // Three items are served from a single positioned read of the source. Reading the source
        // item by item would give more.
        EXPECT_EQ(source->reads.load(), 1);
      }
    }
  }
}

// A composite stage that answers with fewer bodies than its items fails the whole group, and
// the bodies it did answer with are retired: nothing of the group is left behind.
TEST_F(ControllerPutTest, ACompositeStageAnsweringAnotherNumberOfBodiesFailsItsGroup) {
  const std::string a = pattern_bytes(3000, 41);
  const std::string b = pattern_bytes(1200, 42);
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  auto source = std::make_shared<store::loader::testing::BytesSource>(a + b);
  source->direct = true;
  source->batched = true;
  controller->set_communicator_source_opener_for_testing(
      [source](const v2::BatchPayloadTransport&) -> absl::StatusOr<OpenedBatchTransport> {
        return OpenedBatchTransport{{}, source, /*remote=*/true};
      });
  size_t staged_items = 0;
  controller->set_composite_stager_for_testing(
      [&](CompositeBodyStagingRequest& staging) -> absl::StatusOr<CompositeStagingResult> {
        // Noted so that the test can show later that both items came here together. Had they been
        // staged one by one, the failure under test would not have arisen.
        staged_items = staging.items.size();
        absl::StatusOr<CompositeStagingResult> staged =
            controller->body_backing().stage_composite(staging);
        // On a failure there is no list of bodies to shorten.
        if (!staged.ok()) return staged;
        // The real stage has made two bodies and the answer will hold one. The one taken out is
        // retired here, because the controller does not get to see it and cannot clean it up; left
        // alone, it would spoil the check for an empty engine at the end.
        EXPECT_TRUE(staged->bodies.back().handle.retire_backing().ok());
        staged->bodies.pop_back();
        return staged;
      });
  v2::HomeBatchPutIfAbsentRequest request;
  *request.mutable_fence() = fence();
  request.set_operation_id("op-short");
  v2::BatchPayloadTransport* transport = request.add_batch_transports();
  transport->set_transport_id("t1");
  transport->mutable_manifest()->set_total_size(a.size() + b.size());
  transport->mutable_communicator_source();
  // Each turn adds a manifest entry and the item that asks for it with the same offset and length:
  // 0 to 3000, then 3000 to 4200. Both are sized, as the composite stage takes them.
  uint64_t offset = 0;
  for (const auto& [name, bytes] : {std::pair{"short-a", &a}, {"short-b", &b}}) {
    v2::BatchPayloadEntry* entry = transport->mutable_manifest()->add_entries();
    entry->set_artifact_id(artifact(name));
    entry->set_offset(offset);
    entry->set_length(bytes->size());
    v2::HomeBatchPutIfAbsentItem* item = request.add_items();
    item->set_artifact_id(entry->artifact_id());
    item->mutable_batch_payload_slice()->set_transport_id("t1");
    item->mutable_batch_payload_slice()->set_offset(offset);
    item->mutable_batch_payload_slice()->set_length(bytes->size());
    *item->mutable_invariant() = sized_invariant("layout", bytes->size());
    offset += bytes->size();
  }
  RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
  v2::HomeBatchPutIfAbsentResponse response;
  ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
  EXPECT_EQ(staged_items, 2u);
  ASSERT_EQ(response.outcomes_size(), 2);
  for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
    SCOPED_TRACE(outcome.artifact_id());
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(outcome.message(), "composite stage returned unexpected item count");
    EXPECT_FALSE(
        store_.resolve_backing(outcome.artifact_id(), BodyScope{0, 1, 1}, absl::Now()).has_value());
  }
  // The engine belongs to this test alone, so an empty list means that the body the stage did
  // answer with has been retired as well.
  EXPECT_TRUE(engine_.replica_keys().empty());
}

// The line of `text` that begins with `event`, or "" when there is none.
std::string line_of(const std::string& text, absl::string_view event) {
  // The callers end `event` with a space, so that an event whose name merely begins the same way
  // is not taken. The first match wins, and it is copied out because the pieces are views into
  // `text`.
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (absl::StartsWith(line, event)) return std::string(line);
  }
  return "";
}

// The keys of a key=value line, in order, after its event name.
std::vector<std::string> keys_of(absl::string_view line) {
  std::vector<std::string> keys;
  // The event name is dropped because it has no equals sign: "event a=1 b=2" gives a and b. The
  // order is kept, since the caller compares it.
  for (absl::string_view field : absl::StrSplit(line, ' ')) {
    const size_t eq = field.find('=');
    if (eq != absl::string_view::npos) keys.emplace_back(field.substr(0, eq));
  }
  return keys;
}

// A group naming one id twice is not staged together: it falls back to direct remote slices of
// its transport, the apply summary naming the reason, and both items reach the authority. The
// transport, already announced as direct slices by a strict item, is not announced again.
TEST_F(ControllerPutTest, AGroupNamingOneIdTwiceFallsBackToDirectSlices) {
  const std::string a = pattern_bytes(3000, 51);
  const std::string c = pattern_bytes(2100, 53);
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  auto source = std::make_shared<store::loader::testing::BytesSource>(a + c);
  source->direct = true;
  source->batched = true;
  controller->set_communicator_source_opener_for_testing(
      [source](const v2::BatchPayloadTransport&) -> absl::StatusOr<OpenedBatchTransport> {
        return OpenedBatchTransport{{}, source, /*remote=*/true};
      });
  bool composite_called = false;
  controller->set_composite_stager_for_testing(
      [&](CompositeBodyStagingRequest&) -> absl::StatusOr<CompositeStagingResult> {
        // The stager is replaced by one that fails, so a group wrongly sent to it would show
        // twice: in this flag and in the outcomes.
        composite_called = true;
        return absl::InternalError("no composite stage for a group naming one id twice");
      });
  v2::HomeBatchPutIfAbsentRequest request;
  *request.mutable_fence() = fence();
  request.set_operation_id("op-dup");
  v2::BatchPayloadTransport* transport = request.add_batch_transports();
  transport->set_transport_id("t1");
  transport->mutable_manifest()->set_total_size(a.size() + c.size());
  transport->mutable_communicator_source();
  const std::string id_a = artifact("dup-a");
  const std::string id_c = artifact("dup-c");
  for (const auto& [id, offset, bytes] :
       {std::tuple{&id_a, uint64_t{0}, &a}, std::tuple{&id_c, uint64_t{3000}, &c}}) {
    v2::BatchPayloadEntry* entry = transport->mutable_manifest()->add_entries();
    entry->set_artifact_id(*id);
    entry->set_offset(offset);
    entry->set_length(bytes->size());
  }
  auto add_item = [&](const std::string& id, uint64_t offset, const std::string& bytes,
                      bool strict) {
    v2::HomeBatchPutIfAbsentItem* item = request.add_items();
    item->set_artifact_id(id);
    item->mutable_batch_payload_slice()->set_transport_id("t1");
    item->mutable_batch_payload_slice()->set_offset(offset);
    item->mutable_batch_payload_slice()->set_length(bytes.size());
    *item->mutable_invariant() =
        strict ? strict_invariant("layout", bytes) : sized_invariant("layout", bytes.size());
  };
  // The strict item stands between the two sized ones of the same id. The sized ones form the
  // group, and having one id twice it cannot be staged together. The strict one goes as a direct
  // slice in any case, and through it the transport's read mode gets announced.
  add_item(id_a, 0, a, false);
  add_item(id_c, 3000, c, true);
  add_item(id_a, 0, a, false);

  RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
  v2::HomeBatchPutIfAbsentResponse response;
  // The apply summary and the read mode lines are looked for below, so the capture must be open,
  // at verbosity 2, before the put runs.
  common::memory::testing::LogCapture log(2);
  ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
  EXPECT_FALSE(composite_called);
  ASSERT_EQ(response.outcomes_size(), 3);
  const std::pair<v2::BatchItemStatus, std::string> want[] = {{v2::BATCH_ITEM_STATUS_OK, "created"},
                                                              {v2::BATCH_ITEM_STATUS_OK, "created"},
                                                              {v2::BATCH_ITEM_STATUS_OK, "joined"}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(std::make_pair(response.outcomes(k).status(), response.outcomes(k).message()),
              want[k])
        << k;
  }
  for (const auto& [id, bytes] : {std::pair{&id_a, &a}, {&id_c, &c}}) {
    std::optional<ResolvedBacking> live =
        store_.resolve_backing(*id, BodyScope{0, 1, 1}, absl::Now());
    ASSERT_TRUE(live.has_value()) << *id;
    EXPECT_TRUE(*live->handle.read_all() == *bytes) << *id;
  }
  const std::string text = log.text();
  // item_count=2 is the two sized items of the group, while the payload bytes are those of the
  // whole transport, 3000 + 2100 = 5100. The line break at the end of the text ties
  // fallback_reason to the end of the line, so a field added after it fails the count.
  EXPECT_EQ(log.count(absl::StrCat(
                "byte_artifact.home_batch_put_if_absent_transport_apply_summary operation_id=op-dup"
                " transport_id=t1 kind=communicator_source remote=true"
                " read_mode=direct_remote_slice materialize_mode=per_item"
                " stage_mode=source_slice_loader batched_direct_write=false source_count=1"
                " mapping_segments=0 item_count=2 item_bytes=0 transport_payload_bytes=",
                a.size() + c.size(), " mirror_ms=0 fallback_reason=duplicate_key\n")),
            1)
      << text;
  EXPECT_EQ(log.count("byte_artifact.home_batch_put_if_absent_transport_read_mode "), 1) << text;
  const std::string summary = line_of(text, "byte_artifact.home_batch_put_if_absent_summary ");
  // The fields are written with a space on both sides, so that a count of 1 does not match in 12
  // and a key does not match inside a longer one. The loader and the p2p count are 3, for the two
  // items that fell back are staged the same way as the strict one.
  for (const char* field :
       {" remote_direct_slice_transport_count=1 ", " remote_direct_slice_items=2 ",
        " remote_composite_stage_transport_count=0 ", " remote_composite_fallback_count=1 ",
        " remote_composite_fallback_items=2 ", " stage_loader_count=3 ", " stage_p2p_count=3 "}) {
    EXPECT_TRUE(absl::StrContains(summary, field)) << field << " in " << summary;
  }
}

// A put opens each communicator-source transport once, whatever number of its slices it carries:
// the open is logged and counted by where the transport is and what its source writes directly,
// and the summary prints those counts and the mirrors' beside the others, in its fixed order.
TEST_F(ControllerPutTest, EachTransportOpenIsCountedAndLoggedOnce) {
  // The full list of keys in their order. The line's own keys must equal it, so a counter added,
  // dropped or moved in the summary has to be changed here too.
  const std::vector<std::string> summary_keys = absl::StrSplit(
      "operation_id requested_items batch_payload_slice_items inline_payload_items "
      "payload_ref_items communicator_open_count grpc_fetch_count "
      "remote_communicator_source_count remote_communicator_source_direct_write_count "
      "remote_communicator_source_batched_direct_write_count "
      "remote_direct_slice_transport_count remote_direct_slice_items remote_direct_slice_bytes "
      "remote_composite_stage_transport_count remote_composite_stage_items "
      "remote_composite_stage_bytes remote_composite_materialize_calls "
      "remote_composite_batched_direct_write_count remote_composite_fallback_count "
      "remote_composite_fallback_items remote_mirror_count remote_mirror_bytes "
      "remote_full_pack_mirror_items stage_body_count fast_cpu_stage_count stage_loader_count "
      "stage_local_source_count stage_p2p_count stage_local_replica_count stage_body_wall_ms "
      "reuse_attempt_count reuse_hit_count authority_item_count communicator_open_ms "
      "grpc_fetch_ms remote_mirror_ms remote_composite_stage_ms stage_body_ms "
      "fast_cpu_stage_ms reuse_ms authority_apply_ms total_ms",
      ' ');
  struct Case {
    const char* name;
    bool remote, direct, batched;
    const char* open;     // the open line's fields after kind=
    const char* opened;   // the summary's open counts
    const char* mirrors;  // the summary's mirror counts
  };
  // The local source writes directly and in batches, yet its remote counts are 0: those count
  // remote transports alone. The remote rows add one ability at a time, so the counts go 1 0 0,
  // then 1 1 0, then 1 1 1. Only the source that cannot write directly is mirrored, once, with its
  // 3000 bytes and both items.
  const Case cases[] = {
      {"local", false, true, true,
       "remote=0 item_count=2 payload_bytes=3000 source_direct_write_at=1 "
       "source_batched_direct_write_at=1",
       "communicator_open_count=1 grpc_fetch_count=0 remote_communicator_source_count=0 "
       "remote_communicator_source_direct_write_count=0 "
       "remote_communicator_source_batched_direct_write_count=0",
       "remote_mirror_count=0 remote_mirror_bytes=0 remote_full_pack_mirror_items=0"},
      {"mirrored", true, false, false,
       "remote=1 item_count=2 payload_bytes=3000 source_direct_write_at=0 "
       "source_batched_direct_write_at=0",
       "communicator_open_count=1 grpc_fetch_count=0 remote_communicator_source_count=1 "
       "remote_communicator_source_direct_write_count=0 "
       "remote_communicator_source_batched_direct_write_count=0",
       "remote_mirror_count=1 remote_mirror_bytes=3000 remote_full_pack_mirror_items=2"},
      {"direct", true, true, false,
       "remote=1 item_count=2 payload_bytes=3000 source_direct_write_at=1 "
       "source_batched_direct_write_at=0",
       "communicator_open_count=1 grpc_fetch_count=0 remote_communicator_source_count=1 "
       "remote_communicator_source_direct_write_count=1 "
       "remote_communicator_source_batched_direct_write_count=0",
       "remote_mirror_count=0 remote_mirror_bytes=0 remote_full_pack_mirror_items=0"},
      {"batched", true, true, true,
       "remote=1 item_count=2 payload_bytes=3000 source_direct_write_at=1 "
       "source_batched_direct_write_at=1",
       "communicator_open_count=1 grpc_fetch_count=0 remote_communicator_source_count=1 "
       "remote_communicator_source_direct_write_count=1 "
       "remote_communicator_source_batched_direct_write_count=1",
       "remote_mirror_count=0 remote_mirror_bytes=0 remote_full_pack_mirror_items=0"},
  };
  const std::string packed = pattern_bytes(3000, 61);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ByteArtifactController> controller = make_controller(1);
    auto source = std::make_shared<store::loader::testing::BytesSource>(packed);
    source->direct = c.direct;
    source->batched = c.batched;
    int opens = 0;
    controller->set_communicator_source_opener_for_testing(
        [&](const v2::BatchPayloadTransport&) -> absl::StatusOr<OpenedBatchTransport> {
          ++opens;
          // The same source is handed out at each call, so opening twice would not harm the
          // outcomes and would go unnoticed without this counter.
          return OpenedBatchTransport{{}, source, c.remote};
        });
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = fence();
    request.set_operation_id("op-open");
    v2::BatchPayloadTransport* transport = request.add_batch_transports();
    transport->set_transport_id("t1");
    transport->mutable_manifest()->set_total_size(packed.size());
    transport->mutable_communicator_source();
    // Two slices of 1500 bytes, at 0 and at 1500, share the one transport. With a single slice,
    // opening per slice and opening per transport would look the same.
    for (int k = 0; k < 2; ++k) {
      v2::BatchPayloadEntry* entry = transport->mutable_manifest()->add_entries();
      entry->set_artifact_id(artifact(absl::StrCat("open-", c.name, "-", k)));
      entry->set_offset(k * 1500);
      entry->set_length(1500);
      v2::HomeBatchPutIfAbsentItem* item = request.add_items();
      item->set_artifact_id(entry->artifact_id());
      item->mutable_batch_payload_slice()->set_transport_id("t1");
      item->mutable_batch_payload_slice()->set_offset(entry->offset());
      item->mutable_batch_payload_slice()->set_length(1500);
      *item->mutable_invariant() = sized_invariant("layout", 1500);
    }
    common::memory::testing::LogCapture log(/*verbosity=*/2);
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    v2::HomeBatchPutIfAbsentResponse response;
    ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), 2);
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
      EXPECT_EQ(outcome.message(), "created") << outcome.artifact_id();
    }
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(log.count("byte_artifact.home_batch_put_if_absent_transport_open"), 1);
    // The text stops at resolve_ms= because the time after it differs from run to run. The count
    // without fields, just before, makes sure there is no second open line with other values.
    EXPECT_EQ(log.count(absl::StrCat(
                  "byte_artifact.home_batch_put_if_absent_transport_open operation_id=op-open "
                  "transport_id=t1 kind=communicator_source ",
                  c.open, " resolve_ms=")),
              1)
        << log.text();
    const std::string summary =
        line_of(log.text(), "byte_artifact.home_batch_put_if_absent_summary ");
    // Compares the keys and their order but not the values, among which are times.
    EXPECT_EQ(keys_of(summary), summary_keys) << summary;
    EXPECT_TRUE(absl::StrContains(summary, c.opened)) << summary;
    EXPECT_TRUE(absl::StrContains(summary, c.mirrors)) << summary;
  }
}

// Payload refs this daemon issued: a body held here is taken as it is when the item's invariant
// allows (refused when its descriptor does not match), and an inline snapshot is staged through a
// loader over its bytes.
TEST_F(ControllerPutTest, PayloadRefsOfThisHomeAreReusedOrReadThroughALoader) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  const std::string held_bytes = pattern_bytes(900, 40);
  const std::string held = artifact("held");
  {
    // Puts the body that the references will point to. The braces keep these names out of the way
    // of the real request further down.
    v2::HomeBatchPutIfAbsentRequest put;
    *put.mutable_fence() = fence();
    v2::HomeBatchPutIfAbsentItem* item = put.add_items();
    item->set_artifact_id(held);
    item->set_inline_payload(held_bytes);
    *item->mutable_invariant() = sized_invariant("layout", held_bytes.size());
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    v2::HomeBatchPutIfAbsentResponse response;
    ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, put, &response).ok());
    ASSERT_EQ(response.outcomes(0).message(), "created");
  }
  std::optional<ResolvedBacking> backing = store_.resolve_backing(held, {0, 1, 1}, absl::Now());
  ASSERT_TRUE(backing.has_value());
  // A size-only body is hashed before a reference to it is issued, as a home get does.
  BodyDescriptor described = backing->descriptor;
  described.digest_alg = "sha256";
  described.digest_hex = sha256_hex(held_bytes);
  const absl::Time expires = absl::Now() + absl::Minutes(1);
  // The reference carries the id of the new artifact but the handle and the backing of the held
  // body. That is how bytes already in this home get a second name without being copied. Operation
  // "op-ref" is the one the request below names.
  auto body_ref = [&](const std::string& id) {
    absl::StatusOr<std::string> token = broker_->issue_payload_ref(
        id, backing->handle, described, backing->backing_identity,
        backing->backing_instance_generation, common::v1::PAYLOAD_REF_DIRECTION_PUT, "op-ref",
        expires);
    EXPECT_TRUE(token.ok()) << token.status();
    return token.value_or("");
  };
  const std::string snapshot_bytes = pattern_bytes(500, 41);
  // This reference is issued over plain bytes, with no handle and no backing, so there is no body
  // to reuse and its item has to be staged.
  absl::StatusOr<std::string> snapshot = broker_->issue_payload_ref(
      artifact("snapshot"), std::make_shared<const std::string>(snapshot_bytes),
      common::v1::PAYLOAD_REF_DIRECTION_PUT, "op-ref", expires);
  ASSERT_TRUE(snapshot.ok()) << snapshot.status();

  // "longer" refers to the same held body of 900 bytes but claims 901, so the reuse is refused on
  // the descriptor. It is not staged as a way out: the item simply fails.
  const struct {
    std::string id;
    std::string ref;
    v2::PutIfAbsentInvariant invariant;
    v2::BatchItemStatus status;
    std::string message;
  } items[] = {
      {artifact("reused"), body_ref(artifact("reused")),
       sized_invariant("layout", held_bytes.size()), v2::BATCH_ITEM_STATUS_OK, "created"},
      {artifact("longer"), body_ref(artifact("longer")),
       sized_invariant("layout", held_bytes.size() + 1), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
       "descriptor does not match requested invariant for body reuse"},
      {artifact("snapshot"), *snapshot, sized_invariant("layout", snapshot_bytes.size()),
       v2::BATCH_ITEM_STATUS_OK, "created"},
  };
  v2::HomeBatchPutIfAbsentRequest request;
  *request.mutable_fence() = fence();
  request.set_operation_id("op-ref");
  for (const auto& c : items) {
    v2::HomeBatchPutIfAbsentItem* item = request.add_items();
    item->set_artifact_id(c.id);
    item->set_payload_ref(c.ref);
    *item->mutable_invariant() = c.invariant;
  }
  common::memory::testing::LogCapture log(/*verbosity=*/2);
  RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
  v2::HomeBatchPutIfAbsentResponse response;
  ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(items[i].id);
    EXPECT_EQ(response.outcomes(i).status(), items[i].status);
    EXPECT_EQ(response.outcomes(i).message(), items[i].message);
  }
  const std::string summary =
      line_of(log.text(), "byte_artifact.home_batch_put_if_absent_summary ");
  // Two references name a body, so there are two attempts, and the one with the wrong length
  // leaves one hit. The snapshot is the one body staged, and it comes through a loader, hence no
  // fast CPU staging.
  for (const char* counted :
       {" reuse_attempt_count=2 ", " reuse_hit_count=1 ", " stage_body_count=1 ",
        " fast_cpu_stage_count=0 ", " stage_loader_count=1 ", " stage_local_source_count=0 "}) {
    EXPECT_TRUE(absl::StrContains(summary, counted)) << counted << " in " << summary;
  }
  // The reused body is the held one: the same backing, read back as its bytes.
  std::optional<ResolvedBacking> reused =
      store_.resolve_backing(artifact("reused"), {0, 1, 1}, absl::Now());
  ASSERT_TRUE(reused.has_value());
  // The same identity shows that both artifacts stand on one replica. Equal bytes alone would not
  // tell reuse from a copy.
  EXPECT_EQ(reused->backing_identity, backing->backing_identity);
  EXPECT_FALSE(store_.lookup(artifact("longer"), {0, 1, 1}, absl::Now()).has_value());
  EXPECT_TRUE(store_.lookup(artifact("snapshot"), {0, 1, 1}, absl::Now()).has_value());
}

// A put under a fence the home refuses answers every item FAILED_PRECONDITION with the refusal
// (the call itself OK), and a fence that is not one fails the call; neither stages a body.
TEST_F(ControllerPutTest, APutUnderARefusedFenceStagesNothing) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(4);
  v2::RouteFence stale = fence();
  stale.set_lease_generation(2);
  v2::RouteFence foreign = fence();
  foreign.set_holder_daemon_id("daemon-b");
  v2::RouteFence other_epoch = fence();
  other_epoch.set_routing_epoch(2);
  // The first three fences differ from the held one in a single field each, so each message can be
  // traced to the check that gave it. The last case sends no fence at all, whose generation reads
  // as 0.
  const struct {
    const char* name;
    std::optional<v2::RouteFence> fence;
    grpc::StatusCode code;
    std::string text;  // the call's, or every item's
  } cases[] = {
      {"stale", stale, grpc::StatusCode::OK, "stale shard lease fence"},
      {"foreign_holder", foreign, grpc::StatusCode::OK, "fence holder is not this daemon"},
      {"other_epoch", other_epoch, grpc::StatusCode::OK, "fence routing_epoch mismatch"},
      {"none", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT,
       "fence.lease_generation must be > 0"},
  };
  const std::string bytes = pattern_bytes(300, 42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::HomeBatchPutIfAbsentRequest put;
    if (c.fence.has_value()) *put.mutable_fence() = *c.fence;
    for (int k = 0; k < 2; ++k) {
      v2::HomeBatchPutIfAbsentItem* item = put.add_items();
      // The case is part of the id, so a body staged by mistake in one case is blamed on that case
      // and not on the next.
      item->set_artifact_id(artifact(absl::StrCat("fenced-", c.name, "-", k)));
      item->set_inline_payload(bytes);
      *item->mutable_invariant() = sized_invariant("layout", bytes.size());
    }
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    v2::HomeBatchPutIfAbsentResponse response;
    const grpc::Status status = controller->home_batch_put_if_absent(rpc, put, &response);
    EXPECT_EQ(status.error_code(), c.code);
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_EQ(response.outcomes_size(), 2);
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(response.outcomes(k).artifact_id(), put.items(k).artifact_id());
        EXPECT_EQ(response.outcomes(k).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
        EXPECT_EQ(response.outcomes(k).message(), c.text);
      }
      EXPECT_FALSE(response.has_redirect());  // a standalone home knows no other holder
    } else {
      EXPECT_EQ(status.error_message(), c.text);
      EXPECT_EQ(response.outcomes_size(), 0);
    }
    for (int k = 0; k < 2; ++k) {
      // Looked up under the lease the home really holds, where a put let through by mistake would
      // have left its body.
      EXPECT_FALSE(store_.lookup(put.items(k).artifact_id(), {0, 1, 1}, absl::Now()).has_value());
    }
  }
}

// A source of a remote transport that runs `hook` once, before its first positioned read.
class HookedSource final : public store::loader::ForwardingSeekableSource {
 public:
  // The bytes go to a BytesSource, and whatever is not overridden here is passed on to it. No test
  // switches on its direct writing, so a transport over this source is mirrored.
  HookedSource(std::string bytes, std::function<void()> hook)
      : ForwardingSeekableSource(
            std::make_unique<store::loader::testing::BytesSource>(std::move(bytes))),
        hook_(std::move(hook)) {}
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // The hook is taken out before it runs, so it is gone even if it throws, and a second read
    // does not call it again. The read itself goes on only when the hook has returned; the tests
    // use that to let another put win first, or to fail the read.
    if (std::function<void()> hook = std::exchange(hook_, nullptr)) hook();
    return ForwardingSeekableSource::read_at(offset, dst, len);
  }

 private:
  std::function<void()> hook_;
};

// The put of one body `id` as the whole of a remote communicator-source transport "t1", which
// `controller` opens as `source`: remote and unable to write directly, so the transport is
// mirrored, read on the handler's thread.
v2::HomeBatchPutIfAbsentRequest remote_slice_put(ByteArtifactController& controller,
                                                 std::shared_ptr<HookedSource> source,
                                                 const v2::RouteFence& fence, const std::string& id,
                                                 const v2::PutIfAbsentInvariant& invariant) {
  // Besides building the request this replaces the controller's opener, so it has to be called
  // before the put, and the latest call decides what gets opened. The opener holds a share of the
  // source and keeps it alive.
  controller.set_communicator_source_opener_for_testing(
      [source](const v2::BatchPayloadTransport&) -> absl::StatusOr<OpenedBatchTransport> {
        return OpenedBatchTransport{{}, source, /*remote=*/true};
      });
  const uint64_t size = source->total_bytes();
  v2::HomeBatchPutIfAbsentRequest request;
  *request.mutable_fence() = fence;
  v2::BatchPayloadTransport* transport = request.add_batch_transports();
  transport->set_transport_id("t1");
  transport->mutable_manifest()->set_total_size(size);
  v2::BatchPayloadEntry* entry = transport->mutable_manifest()->add_entries();
  entry->set_artifact_id(id);
  // The offsets of entry and item stay at their default 0: the one body fills the transport from
  // its first byte to its last.
  entry->set_length(size);
  transport->mutable_communicator_source();
  v2::HomeBatchPutIfAbsentItem* item = request.add_items();
  item->set_artifact_id(id);
  item->mutable_batch_payload_slice()->set_transport_id("t1");
  item->mutable_batch_payload_slice()->set_length(size);
  *item->mutable_invariant() = invariant;
  return request;
}

// A strict put whose body key an equal put took while its bytes were read: its staging fails
// AlreadyExists, and the precheck, asked again, finds the winner's body and joins it.
TEST_F(ControllerPutTest, AnEqualPutThatTookTheBodyKeyMeanwhileIsJoined) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  const std::string body = pattern_bytes(2600, 31);
  const std::string id = artifact("raced");
  v2::HomeBatchPutIfAbsentItem equal;
  equal.set_artifact_id(id);
  equal.set_inline_payload(body);
  *equal.mutable_invariant() = strict_invariant("layout", body);
  v2::HomeBatchPutIfAbsentResponse winner;
  // The rival put runs inside the first read of the outer one, on the same thread and controller,
  // so the race has the same outcome each time and needs no timing. It carries its bytes inline
  // and so does not read this source. When it returns, the body key is taken and the outer put
  // goes on.
  auto source = std::make_shared<HookedSource>(body, [&] {
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = fence();
    *request.add_items() = equal;
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    EXPECT_TRUE(controller->home_batch_put_if_absent(rpc, request, &winner).ok());
  });
  v2::HomeBatchPutIfAbsentRequest request =
      remote_slice_put(*controller, source, fence(), id, equal.invariant());
  RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
  v2::HomeBatchPutIfAbsentResponse response;
  ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
  ASSERT_EQ(winner.outcomes_size(), 1);
  // Must be checked first: if the inner put had failed, there would be no body for the outer one
  // to join, and the failure would be hard to place.
  EXPECT_EQ(winner.outcomes(0).message(), "created");
  ASSERT_EQ(response.outcomes_size(), 1);
  // Without asking the precheck a second time, the item would answer with the AlreadyExists of its
  // staging, though the body it wanted is there.
  EXPECT_EQ(std::make_pair(response.outcomes(0).status(), response.outcomes(0).message()),
            std::make_pair(v2::BATCH_ITEM_STATUS_OK, std::string("joined")));
  std::optional<ResolvedBacking> live = store_.resolve_backing(id, BodyScope{0, 1, 1}, absl::Now());
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(*live->handle.read_all() == body);
}

// At the body limit the bodies whose TTL passed give their places back first; then the new bodies
// past the bound are refused item by item, INTERNAL_ERROR naming it, and a join, which needs
// no place, is answered as always.
TEST_F(ControllerPutTest, AtTheBodyLimitExpiredBodiesGoFirstAndNewOnesAreRefused) {
  // The last argument is the body limit, 3. Two expired bodies are placed first, so one place is
  // free at the start.
  std::unique_ptr<ByteArtifactController> controller = make_controller(1, nullptr, 3);
  const BodyScope scope{0, 1, 1};
  const std::string bytes = pattern_bytes(100, 1);
  const v2::PutIfAbsentInvariant invariant = sized_invariant("layout", bytes.size());
  for (const char* name : {"old-1", "old-2"}) {
    // Staged through the controller's own backing manager, so that the bodies count against its
    // limit, and then put into the store by hand, because a home call takes the current time and
    // could not date a put an hour back.
    absl::StatusOr<StagedBody> body = controller->body_backing().stage_body_fast_cpu(
        artifact(name), invariant, testing::local_bytes(bytes), 0, "", {}, 0, {});
    ASSERT_TRUE(body.ok()) << body.status();
    // Put an hour ago with a TTL of a second: expired, and still held.
    ASSERT_EQ(store_.put_if_absent(artifact(name), invariant, *body, scope,
                                   absl::Now() - absl::Hours(1), 1000),
              PutIfAbsentResult::kCreated);
  }
  // An expired body keeps its place until something clears it out, so both still count.
  EXPECT_EQ(controller->body_backing().limit().held(), 2u);

  // Sends one request for all the names and gives back status and message by position. Each body
  // has the same bytes, so the ids alone decide between created and joined.
  auto put = [&](const std::vector<std::string>& names) {
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = fence();
    for (const std::string& name : names) {
      v2::HomeBatchPutIfAbsentItem* item = request.add_items();
      item->set_artifact_id(artifact(name));
      item->set_inline_payload(bytes);
      *item->mutable_invariant() = invariant;
    }
    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    v2::HomeBatchPutIfAbsentResponse response;
    EXPECT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
    std::vector<std::pair<v2::BatchItemStatus, std::string>> out;
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
      out.emplace_back(outcome.status(), outcome.message());
    }
    return out;
  };
  const std::pair<v2::BatchItemStatus, std::string> refused{
      v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
      "byte-artifact body limit reached: byte_artifact_routing.max_bodies=3"};
  const std::pair<v2::BatchItemStatus, std::string> created{v2::BATCH_ITEM_STATUS_OK, "created"};
  // Four new bodies against a limit of 3 with two places taken by expired ones. Once these are
  // gone, new-0 to new-2 fill the three places and new-3 finds none. Without the clearing, new-0
  // alone would have got in.
  EXPECT_EQ(put({"new-0", "new-1", "new-2", "new-3"}),
            (std::vector{created, created, created, refused}));
  EXPECT_EQ(engine_.replica_keys().size(), 3u);  // the expired bodies were retired
  // The limit is full now. new-0 is there already and is joined, and new-4 would need a fourth
  // place. The refusal concerns that item alone, so the call still answers both.
  EXPECT_EQ(
      put({"new-0", "new-4"}),
      (std::vector{std::make_pair(v2::BATCH_ITEM_STATUS_OK, std::string("joined")), refused}));
  for (const char* name : {"new-0", "new-1", "new-2"}) {
    std::optional<ResolvedBacking> live =
        store_.resolve_backing(artifact(name), scope, absl::Now());
    ASSERT_TRUE(live.has_value()) << name;
    EXPECT_EQ(*live->handle.read_all(), bytes);
  }
  // Still 3: neither the join nor the refused item took a place or gave one up, and the three
  // bodies were just read back whole.
  EXPECT_EQ(controller->body_backing().limit().held(), 3u);
}

// A slice whose remote source throws while it is read (mirrored on the handler's thread, before
// any staging) fails that item alone, INTERNAL_ERROR with what was thrown, with one staging
// thread as with two; the inline item beside it is created and the call answers. The exception
// used to leave the call: over gRPC the whole put answered UNKNOWN, every item with it.
TEST_F(ControllerPutTest, ASourceThatThrowsFailsOnlyItsItemOnEitherRoad) {
  for (int32_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<ByteArtifactController> controller = make_controller(threads);
    const std::string tag = absl::StrCat("throw-", threads, "-");
    const std::string body = pattern_bytes(2600, 40 + threads);
    const std::string kept = pattern_bytes(1200, 50 + threads);
    // The hook throws before any byte is delivered, so the read does not return a status at all.
    // The exception has to be turned into the item's outcome by the code that reads.
    auto source = std::make_shared<HookedSource>(
        body, [] { throw std::runtime_error("source pages vanished"); });
    const std::string thrown = artifact(tag + "thrown");
    v2::HomeBatchPutIfAbsentRequest request =
        remote_slice_put(*controller, source, fence(), thrown, strict_invariant("layout", body));
    // Goes into the same request, after the failing slice, so that it shows whether the failure
    // stays with its item.
    v2::HomeBatchPutIfAbsentItem* inline_item = request.add_items();
    inline_item->set_artifact_id(artifact(tag + "kept"));
    inline_item->set_inline_payload(kept);
    *inline_item->mutable_invariant() = strict_invariant("layout", kept);

    RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
    v2::HomeBatchPutIfAbsentResponse response;
    ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), 2);
    EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
    // Looks for the thrown text inside the message, which may have words of its own around it.
    EXPECT_THAT(response.outcomes(0).message(), ::testing::HasSubstr("source pages vanished"));
    EXPECT_EQ(std::make_pair(response.outcomes(1).status(), response.outcomes(1).message()),
              std::make_pair(v2::BATCH_ITEM_STATUS_OK, std::string("created")));
    EXPECT_FALSE(store_.resolve_backing(thrown, BodyScope{0, 1, 1}, absl::Now()).has_value());
  }
}

// A communicator-source transport that failed to open is tried again by its next slice; once
// open, it is not opened again in the call.
TEST_F(ControllerPutTest, AFailedOpenIsTriedAgainByTheTransportsNextSlice) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1);
  const std::string packed = pattern_bytes(3 * 1000, 51);
  int opens = 0;
  controller->set_communicator_source_opener_for_testing(
      [&](const v2::BatchPayloadTransport&) -> absl::StatusOr<OpenedBatchTransport> {
        // The first call fails and later ones succeed, so the number of calls tells how often the
        // transport was tried.
        if (++opens == 1) return absl::UnavailableError("producer is away");
        return OpenedBatchTransport{
            {}, std::make_shared<store::loader::testing::BytesSource>(packed), /*remote=*/true};
      });
  v2::HomeBatchPutIfAbsentRequest request;
  *request.mutable_fence() = fence();
  v2::BatchPayloadTransport* transport = request.add_batch_transports();
  transport->set_transport_id("t1");
  transport->mutable_manifest()->set_total_size(packed.size());
  transport->mutable_communicator_source();
  // Three slices of 1000 bytes at 0, 1000 and 2000 of one transport. The first meets the failed
  // open, the second opens the transport again, and the third uses what the second opened.
  for (int k = 0; k < 3; ++k) {
    v2::BatchPayloadEntry* entry = transport->mutable_manifest()->add_entries();
    entry->set_artifact_id(artifact(absl::StrCat("reopened-", k)));
    entry->set_offset(k * 1000);
    entry->set_length(1000);
    v2::HomeBatchPutIfAbsentItem* item = request.add_items();
    item->set_artifact_id(entry->artifact_id());
    item->mutable_batch_payload_slice()->set_transport_id("t1");
    item->mutable_batch_payload_slice()->set_offset(entry->offset());
    item->mutable_batch_payload_slice()->set_length(1000);
    *item->mutable_invariant() = sized_invariant("layout", 1000);
  }
  RpcContext rpc("HomeBatchPutIfAbsent", nullptr, false);
  v2::HomeBatchPutIfAbsentResponse response;
  ASSERT_TRUE(controller->home_batch_put_if_absent(rpc, request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 3);
  // The first item keeps the error of its own attempt: the later success does not reach back to
  // it.
  EXPECT_EQ(std::make_pair(response.outcomes(0).status(), response.outcomes(0).message()),
            std::make_pair(v2::BATCH_ITEM_STATUS_UNAVAILABLE, std::string("producer is away")));
  for (int k : {1, 2}) {
    EXPECT_EQ(response.outcomes(k).message(), "created") << k;
  }
  // One failure and one success. A count of 1 would mean that the failure was remembered for the
  // others, and 3 that the open transport was not reused.
  EXPECT_EQ(opens, 2);
}

// The home's restore of bodies visible by policy only: their shared-disk copies are written by a
// persistence manager over an in-memory store, and each body's replica is gone.
class ControllerRestoreTest : public ControllerPutTest {
 protected:
  // The directory is named after the running test, so tests do not find the copies of one another.
  // The leading colons are needed: inside this namespace a plain `testing` means the daemon's own
  // test helpers, not GoogleTest.
  ControllerRestoreTest()
      : copies_(store::loader::testing::make_test_dir(
            std::string("controller-restore-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name())) {}

  // Puts `bytes` strictly as `id`, retires its replica and makes the entry visible through its
  // shared-disk copy, as a reconcile does: the source a get hands the restore.
  ResolvedSourceCapability visible_by_policy(const std::string& id, const std::string& bytes,
                                             bool strict = true) {
    // A copy of `id` must have been persisted before this is called, as it is looked up here and
    // not made. When a step fails, the source comes back as far as it was filled, so a caller's
    // next check fails rather than crashes.
    ResolvedSourceCapability source;
    std::optional<ResolvedBacking> live = put_body(id, bytes, strict);
    if (!live.has_value()) return source;
    // Retiring frees the replica, and the store is then told by hand, as an eviction would tell
    // it. After these two steps the entry is still there, with its content but no backing, and
    // only the policy reference below makes it visible again.
    EXPECT_TRUE(live->handle.retire_backing().ok());
    store_.invalidate_replica(live->backing_identity.replica_key, scope().now, "runtime_evicted");
    std::optional<PersistedCopy> copy = find_persisted_copy(*copies_.manager(), id);
    EXPECT_TRUE(copy.has_value());
    if (!copy.has_value()) return source;
    // Ties the entry to its copy: where the copy is, which task wrote it and which content it must
    // hold. The content is the entry's own, so a restore has something to check the staged bytes
    // against. It has no end because the body was put without a TTL.
    const PolicyVisibilityRef reference{copy->location_id, kPolicyPathSharedDisk,
                                        live->snapshot.content, copy->task_id,
                                        absl::InfiniteFuture()};
    EXPECT_TRUE(store_.install_policy_visibility(id, scope().scope(), scope().now, reference));
    // Filled in by hand the way a get would hand it on. The refusal test takes this complete
    // source and spoils one field at a time.
    source.selection_identity.artifact_id = id;
    source.content = live->snapshot.content;
    source.serving_capability.capability_id = "cap-" + id;
    source.serving_capability.expires_at = absl::InfiniteFuture();
    source.serving_capability.subject_kind = kSubjectPolicyBackedPath;
    source.serving_capability.policy_visibility_ref = reference;
    source.source_kind = kSourcePolicySharedDisk;
    source.policy_source_ref = reference;
    return source;
  }

  // Puts `bytes` as `id` (created), strictly or by layout and size; its live backing.
  std::optional<ResolvedBacking> put_body(const std::string& id, const std::string& bytes,
                                          bool strict = true,
                                          std::optional<uint64_t> ttl_ms = std::nullopt) {
    const v2::PutIfAbsentInvariant invariant =
        strict ? strict_invariant("L", bytes) : sized_invariant("L", bytes.size());
    // A backing manager of its own over the fixture's engine, so a body can be put without a
    // controller. The put uses the fixed time of scope(), and the lookups of a test have to use it
    // too.
    BodyBackingManager backing(engine_.get());
    absl::StatusOr<StagedBody> body = backing.stage_body_fast_cpu(
        id, invariant, testing::local_bytes(bytes), 0, "", BodyAccessClass::kHomeDefault, 0, {});
    EXPECT_TRUE(body.ok()) << body.status();
    if (!body.ok()) return std::nullopt;
    EXPECT_EQ(store_.put_if_absent(id, invariant, *body, scope().scope(), scope().now, ttl_ms),
              PutIfAbsentResult::kCreated);
    std::optional<ResolvedBacking> live = store_.resolve_backing(id, scope().scope(), scope().now);
    EXPECT_TRUE(live.has_value());
    return live;
  }

  // Copies persisted from now on record the content the body store holds for their body, as the
  // home's persistence sources give it.
  void persist_with_stored_content() {
    // Call it after the body is in the store and before its copy is persisted: the manager asks
    // for the content when it writes the copy, and an id the store does not hold gets no answer.
    // The digest is turned into lowercase hex, since the copy records it as text.
    serve_byte_artifact_bodies(
        *copies_.manager(), [&](const std::string& id) -> std::optional<PersistableBody> {
          const std::optional<BodyPersistenceSource> body = store_.persistence_source(id);
          if (!body.has_value()) return std::nullopt;
          const VerifiedContentDescriptor& c = body->content;
          return PersistableBody{
              id + ".bytes", body->size_bytes,
              PersistedContent{c.layout_kind, c.layout_value, c.logical_size_bytes, c.digest_alg,
                               common::to_lower_hex(c.digest_hex)}};
        });
  }

  // The time is fixed, so expiries can be checked exactly: a TTL of 60000 ms ends at now plus one
  // minute to the tick. Shard, generation and epoch agree with fence(), so bodies put here are
  // also found by the home calls.
  static HomeAuthorityContext scope() {
    return HomeAuthorityContext{0, 1, 1, 1, absl::FromUnixSeconds(1'800'000'000)};
  }

  testing::SharedDiskCopies copies_;
};

// A restore checks the body it stages against the entry's content: a copy whose parts are whole
// but hold another body's bytes (of the same layout and length) fails the item and leaves the
// entry invisible, while an intact copy is restored byte-exact.
TEST_F(ControllerRestoreTest, ACopyHoldingAnotherBodysBytesIsNeverRestored) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1, copies_.manager());
  // The three bodies have one length and differ only in their pattern, so nothing but the bytes
  // themselves tells the swapped copy from a right one.
  const std::string intact_bytes = pattern_bytes(4096, 21);
  const std::string swapped_bytes = pattern_bytes(4096, 22);
  const std::string donor_bytes = pattern_bytes(4096, 23);
  const std::string intact = artifact("intact");
  const std::string swapped = artifact("swapped");
  copies_.persist(intact, intact_bytes);
  const std::filesystem::path swapped_dir = copies_.persist(swapped, swapped_bytes);
  const std::filesystem::path donor_dir = copies_.persist(artifact("donor"), donor_bytes);
  const ResolvedSourceCapability intact_source = visible_by_policy(intact, intact_bytes);
  const ResolvedSourceCapability swapped_source = visible_by_policy(swapped, swapped_bytes);
  ASSERT_FALSE(swapped_dir.empty());
  ASSERT_FALSE(donor_dir.empty());
  // Replaces each part of the swapped copy with the donor's part of the same name. The directory,
  // and with it the place the policy reference names, stays the same.
  for (const auto& file : std::filesystem::directory_iterator(donor_dir)) {
    std::filesystem::copy_file(file.path(), swapped_dir / file.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The spoiled copy is still found, so the refusal below comes from checking the staged body and
  // not from a copy that could not be located.
  ASSERT_TRUE(find_persisted_copy(*copies_.manager(), swapped).has_value());

  absl::StatusOr<ResolvedSourceCapability> restored =
      controller->restore_policy_backed_body(intact_source, scope(), "op-1");
  ASSERT_TRUE(restored.ok()) << restored.status();
  ASSERT_TRUE(restored->local_body.has_value());
  EXPECT_EQ(restored->local_body->body_handle.read_all().value_or(""), intact_bytes);

  // Counted after the good restore, which leaves a replica of its own, so any difference at the
  // end comes from the refused one.
  const size_t replicas = engine_.replica_keys().size();
  absl::StatusOr<ResolvedSourceCapability> refused =
      controller->restore_policy_backed_body(swapped_source, scope(), "op-2");
  // The refusal is data loss, and the entry loses its visibility with it. Left visible, it would
  // send each later get to the same wrong copy.
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kDataLoss) << refused.status();
  EXPECT_FALSE(store_.contains_visible(swapped, scope().scope(), scope().now));
  EXPECT_FALSE(store_.resolve_backing(swapped, scope().scope(), scope().now).has_value());
  EXPECT_EQ(engine_.replica_keys().size(), replicas);
}

// Every refusal of a restore, in the order the restore checks: what it needs of the caller's
// source, a copy that is gone (the entry's policy visibility is cleared), a put that conflicts
// with the entry's claim (the staged body is retired). A body put by layout and size only is
// restored as one.
TEST_F(ControllerRestoreTest, RestoreRefusalsNameTheirReasonAndSizedBodiesRestore) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1, copies_.manager());
  const std::string bytes = pattern_bytes(4096, 41);
  const std::string kept = artifact("kept");
  copies_.persist(kept, bytes);
  const ResolvedSourceCapability source = visible_by_policy(kept, bytes);
  ASSERT_TRUE(source.policy_source_ref.has_value());

  // Each variant is the good source with a single field changed, so the refusal it gets can come
  // from that field alone. The last one keeps the right copy but claims layout "M" where the entry
  // has "L".
  ResolvedSourceCapability unreferenced = source;
  unreferenced.policy_source_ref.reset();
  ResolvedSourceCapability remote_stable = source;
  remote_stable.policy_source_ref->path_kind = 2;
  ResolvedSourceCapability unnamed = source;
  unnamed.content.layout_value.clear();
  ResolvedSourceCapability unlaid = source;
  unlaid.content.layout_kind = 0;
  ResolvedSourceCapability other_layout = source;  // the copy's bytes, another claim
  other_layout.content.layout_value = "M";
  const absl::Status no_proof =
      absl::FailedPreconditionError("policy-backed visibility requires persistence proof");
  const absl::Status unnamed_refusal = absl::FailedPreconditionError(
      "policy-backed visibility requires a named-layout verified content descriptor");
  // A second controller on the same store, with no persistence manager. It gets the unspoiled
  // source, so what it lacks is the manager and nothing else.
  std::unique_ptr<ByteArtifactController> without_persistence = make_controller(1);
  struct Case {
    const char* name;
    const ByteArtifactController* controller;
    const ResolvedSourceCapability* capability;
    absl::Status want;
  };
  // The first rows are turned away before anything is staged. The last one gets through staging
  // and meets the entry's claim when the body is put, so it is the row for which the count of
  // replicas shows that the staged body was retired.
  const Case cases[] = {
      {"no_persistence_manager", without_persistence.get(), &source, no_proof},
      {"no_reference", controller.get(), &unreferenced, no_proof},
      {"remote_stable_path", controller.get(), &remote_stable,
       absl::FailedPreconditionError("unsupported policy-backed path kind")},
      {"no_layout_value", controller.get(), &unnamed, unnamed_refusal},
      {"no_layout_kind", controller.get(), &unlaid, unnamed_refusal},
      {"conflicting_claim", controller.get(), &other_layout,
       absl::FailedPreconditionError(
           "policy-backed restore conflicted with current claim descriptor")},
  };
  const size_t replicas = engine_.replica_keys().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.controller->restore_policy_backed_body(*c.capability, scope(), "op-1").status(),
              c.want);
    EXPECT_EQ(engine_.replica_keys().size(), replicas);  // nothing staged is left behind
    // None of these refusals says anything against the copy, so the entry stays visible and the
    // next case can use it. A copy that is gone or spoiled is another matter, as below.
    EXPECT_TRUE(store_.contains_visible(kept, scope().scope(), scope().now));
  }

  // An entry whose copy is gone: NOT_FOUND, and the entry is visible no more.
  const std::string lost = artifact("lost");
  // This body is put but not persisted, so once its replica is retired there is nothing left to
  // serve it from. The reference taken from `kept` is pointed at a path that does not exist.
  std::optional<ResolvedBacking> live = put_body(lost, bytes);
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(live->handle.retire_backing().ok());
  store_.invalidate_replica(live->backing_identity.replica_key, scope().now, "runtime_evicted");
  ResolvedSourceCapability gone = source;
  gone.selection_identity.artifact_id = lost;
  gone.policy_source_ref->path_id = "shared_disk:none";
  // Makes the entry visible on the strength of a path that is not there, the state left behind
  // when a copy is deleted. The restore is what finds out and clears it.
  ASSERT_TRUE(store_.install_policy_visibility(lost, scope().scope(), scope().now,
                                               *gone.policy_source_ref));
  common::memory::testing::LogCapture log;
  EXPECT_EQ(controller->restore_policy_backed_body(gone, scope(), "op-2").status(),
            absl::NotFoundError("policy-backed shared-disk path is no longer actionable"));
  EXPECT_EQ(log.count("byte_artifact.policy_visibility.cleared reason=policy_path_not_found"), 1);
  EXPECT_FALSE(store_.contains_visible(lost, scope().scope(), scope().now));

  // A body put by layout and size only has no digest: it is restored by layout and size (a
  // strict restore would compute a digest its own claim never names, and fail for ever).
  const std::string sized = artifact("sized");
  const std::string sized_bytes = pattern_bytes(3000, 42);
  copies_.persist(sized, sized_bytes);
  // The argument is built before the restore starts, so the body is put, evicted and made visible
  // by its copy first. With strict off, its content names no digest.
  absl::StatusOr<ResolvedSourceCapability> restored = controller->restore_policy_backed_body(
      visible_by_policy(sized, sized_bytes, /*strict=*/false), scope(), "op-3");
  ASSERT_TRUE(restored.ok()) << restored.status();
  ASSERT_TRUE(restored->local_body.has_value());
  EXPECT_EQ(restored->local_body->body_handle.read_all().value_or(""), sized_bytes);
  // The restored body keeps the weaker mode it was put with. Its bytes are right, yet the
  // descriptor does not claim a digest check that the put did not ask for.
  EXPECT_EQ(restored->local_body->descriptor.verification_mode,
            v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
}

// A staging that fails because the copy cannot make the body (a file of it that the copy check
// finds but the load cannot open, an index of another length or of no known form) ends the
// entry's visibility by policy; an index the load cannot even parse is an internal failure and
// leaves the entry visible. Either way the restore fails with the staging's own error and leaves
// no staged body behind.
TEST_F(ControllerRestoreTest, AStagingFailureClearsVisibilityOnlyWhenTheCopyCannotMakeTheBody) {
  namespace fs = std::filesystem;
  // Makes a function that overwrites the copy's index with the given text. The text is captured by
  // value because the function outlives this call, and the stream closes at the end of its
  // statement, so the file is complete before the restore reads it.
  auto index_of = [](std::string text) {
    return [text](const fs::path& dir) {
      std::ofstream(dir / "tensor_index.json", std::ios::trunc) << text;
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    absl::StatusCode want;
    const char* message;  // part of the staging's own message
    bool cleared;
  };
  // The descriptor is removed before the link is made, because a link cannot be created over an
  // existing name. The second index speaks of 4000 bytes where the body has 4096. "[1]" can be
  // parsed but is no object, and that says the copy is of no use; "not an index" cannot be parsed
  // at all and counts as an internal failure, which leaves the entry visible.
  const Case cases[] = {
      {"descriptor_links_to_nothing",
       [](const fs::path& dir) {
         fs::remove(dir / "artifact_descriptor.json");
         fs::create_symlink(dir / "nowhere", dir / "artifact_descriptor.json");
       },
       absl::StatusCode::kNotFound, "artifact_descriptor.json': No such file or directory", true},
      {"index_of_a_shorter_body", index_of(R"({"payload":[0,4000,[4000],[1],"torch.uint8",0]})"),
       absl::StatusCode::kFailedPrecondition, "exact source size does not match expected size",
       true},
      {"index_not_an_object", index_of("[1]"), absl::StatusCode::kInvalidArgument,
       "tensor_index must be a JSON object", true},
      {"index_not_json", index_of("not an index"), absl::StatusCode::kInternal,
       "Failed to parse tensor_index.json", false},
  };
  std::unique_ptr<ByteArtifactController> controller = make_controller(1, copies_.manager());
  int seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = artifact(c.name);
    // The seed moves on with each case, so the bodies differ in bytes as well as in id.
    const std::string bytes = pattern_bytes(4096, seed++);
    const fs::path dir = copies_.persist(id, bytes);
    ASSERT_FALSE(dir.empty());
    const ResolvedSourceCapability source = visible_by_policy(id, bytes);
    // Spoiled only after the entry was made visible, so the restore is the first to meet the
    // damage.
    c.spoil(dir);
    ASSERT_TRUE(find_persisted_copy(*copies_.manager(), id).has_value());  // still a copy
    const size_t replicas = engine_.replica_keys().size();
    // A new capture for each case, so the count below is of this case's lines and not of the
    // earlier ones.
    common::memory::testing::LogCapture log;
    const absl::Status status =
        controller->restore_policy_backed_body(source, scope(), "op-1").status();
    EXPECT_EQ(status.code(), c.want) << status;
    EXPECT_THAT(std::string(status.message()), ::testing::HasSubstr(c.message));
    EXPECT_EQ(
        log.count("byte_artifact.policy_visibility.cleared reason=policy_materialization_failed"),
        c.cleared ? 1 : 0);
    // The log line and the state of the entry must agree: where the visibility was cleared, the
    // entry can no longer be seen, and where it was not, a later get may try the copy again.
    EXPECT_EQ(store_.contains_visible(id, scope().scope(), scope().now), !c.cleared);
    EXPECT_EQ(engine_.replica_keys().size(), replicas);
  }
}

// A copy that no longer holds the entry's content ends the entry's visibility by policy.
TEST_F(ControllerRestoreTest, AReconcileClearsAPolicyPathWhoseContentDiffers) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1, copies_.manager());
  const std::string id = artifact("changed");
  const std::string bytes = pattern_bytes(4096, 43);
  // The copy records another body's digest, as a copy rewritten meanwhile would.
  serve_byte_artifact_bodies(
      *copies_.manager(), [&](const std::string& asked) -> std::optional<PersistableBody> {
        // The copy will record the right layout and length and a digest of other bytes, so the
        // digest is the one thing that disagrees with the entry. It is set up before persisting,
        // since that is when the manager asks for it.
        if (asked != id) return std::nullopt;
        return PersistableBody{
            id, bytes.size(),
            PersistedContent{1, "L", bytes.size(), "sha256", sha256_hex("other bytes")}};
      });
  ASSERT_FALSE(copies_.persist(id, bytes).empty());
  std::optional<ResolvedBacking> live = put_body(id, bytes);
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(live->handle.retire_backing().ok());
  store_.invalidate_replica(live->backing_identity.replica_key, scope().now, "runtime_evicted");
  std::optional<PersistedCopy> copy = find_persisted_copy(*copies_.manager(), id);
  ASSERT_TRUE(copy.has_value());
  // The entry is made visible by its own content, as if the copy had been right when the reference
  // was made. The reconcile compares that with what the copy records now.
  ASSERT_TRUE(store_.install_policy_visibility(
      id, scope().scope(), scope().now,
      PolicyVisibilityRef{copy->location_id, kPolicyPathSharedDisk, live->snapshot.content,
                          copy->task_id, absl::InfiniteFuture()}));
  common::memory::testing::LogCapture log;
  controller->reconcile_policy_visibility({id}, scope());
  EXPECT_EQ(log.count("byte_artifact.policy_visibility.cleared reason=policy_path_not_actionable"),
            1);
  EXPECT_FALSE(store_.contains_visible(id, scope().scope(), scope().now));
}

// The reconcile leaves a body served by its backing alone, even with no persistence manager to
// prove a copy; an unavailable body whose copy holds its content is visible by that copy again,
// for as long as the entry itself lives.
TEST_F(ControllerRestoreTest, AReconcileKeepsBackedBodiesAndRestoresVisibilityByAMatchingCopy) {
  const std::string backed = artifact("backed");
  ASSERT_TRUE(put_body(backed, pattern_bytes(4096, 44)).has_value());
  common::memory::testing::LogCapture log;
  // No persistence manager is given, so no copy could be proved even if one were looked for. A
  // body with a live backing needs no such proof and must keep its visibility.
  make_controller(1)->reconcile_policy_visibility({backed}, scope());
  EXPECT_EQ(log.count("byte_artifact.policy_visibility.cleared"), 0) << log.text();
  EXPECT_TRUE(store_.resolve_backing(backed, scope().scope(), scope().now).has_value());

  std::unique_ptr<ByteArtifactController> controller = make_controller(1, copies_.manager());
  const std::string evicted = artifact("evicted");
  const std::string bytes = pattern_bytes(4096, 45);
  std::optional<ResolvedBacking> live = put_body(evicted, bytes, true, /*ttl_ms=*/60'000);
  ASSERT_TRUE(live.has_value());
  // Comes after the put and before the persist: the copy then records the content the store holds,
  // which the reconcile has to find equal to the entry's.
  persist_with_stored_content();
  ASSERT_FALSE(copies_.persist(evicted, bytes, evicted + ".bytes").empty());
  ASSERT_TRUE(live->handle.retire_backing().ok());
  store_.invalidate_replica(live->backing_identity.replica_key, scope().now, "runtime_evicted");
  // The entry is invisible at this point, so what makes it visible below can only be the
  // reconcile.
  ASSERT_FALSE(store_.contains_visible(evicted, scope().scope(), scope().now));

  controller->reconcile_policy_visibility({evicted}, scope());
  std::optional<BodySnapshot> snapshot = store_.lookup(evicted, scope().scope(), scope().now);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->visible);
  ASSERT_TRUE(snapshot->policy_visibility.has_value());
  EXPECT_EQ(snapshot->policy_visibility->path_kind, kPolicyPathSharedDisk);
  EXPECT_EQ(snapshot->policy_visibility->content, live->snapshot.content);
  // The body was put with a TTL of 60000 ms, so it ends one minute after scope().now. The
  // reconcile moves neither this nor goes past it: its reference ends at the same moment, where an
  // endless one would outlast the entry.
  EXPECT_EQ(snapshot->expires_at, scope().now + absl::Minutes(1));
  EXPECT_EQ(snapshot->policy_visibility->valid_until, snapshot->expires_at);
}

// The home answers the persistence manager with each body's replica and the content its body
// store holds: the copy written from it records that content, the digest as text.
TEST_F(ControllerRestoreTest, TheHomesCopiesRecordTheContentOfTheirBody) {
  // This home has a body store of its own, separate from the fixture's store_, so the body is put
  // into that one below. The replica itself is staged on the fixture's engine.
  ByteArtifactHome home(nullptr, "home-daemon", ByteArtifactRoutingOptions{});
  home.serve_persistence_sources(copies_.manager());
  const std::string id = artifact("persisted");
  const std::string bytes = pattern_bytes(4096, 46);
  const v2::PutIfAbsentInvariant invariant = strict_invariant("L", bytes);
  BodyBackingManager backing(engine_.get());
  absl::StatusOr<StagedBody> body = backing.stage_body_fast_cpu(
      id, invariant, testing::local_bytes(bytes), 0, "", BodyAccessClass::kHomeDefault, 0, {});
  ASSERT_TRUE(body.ok()) << body.status();
  ASSERT_EQ(home.body_store()->put_if_absent(id, invariant, *body, scope().scope(), scope().now,
                                             std::nullopt),
            PutIfAbsentResult::kCreated);
  // Gives the replica's own name beside the content. The copy is persisted under that name, while
  // the lookup afterwards goes by the body's id.
  const std::optional<BodyPersistenceSource> source = home.body_store()->persistence_source(id);
  ASSERT_TRUE(source.has_value());

  ASSERT_FALSE(copies_.persist(id, bytes, source->artifact_id).empty());
  const std::optional<PersistedCopy> copy = find_persisted_copy(*copies_.manager(), id);
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(copy->content.has_value());
  EXPECT_EQ(copy->content->layout_kind, 1);
  EXPECT_EQ(copy->content->layout_value, "L");
  EXPECT_EQ(copy->content->logical_size_bytes, bytes.size());
  EXPECT_EQ(copy->content->digest_alg, "sha256");
  // Equal to the digest of the bytes as hex text, the form in which a copy's content is compared
  // when an entry is to be made visible by it.
  EXPECT_EQ(copy->content->digest_hex, testing::sha256_hex(bytes));
}

// The body store hears of a replica whose host memory was released from the runtime's events,
// later and on their own thread; until then its entry still names that backing. An exists and a
// get in between do not hand out the dead backing: the body with a shared-disk copy is restored
// from it byte-exact, the one without answers MISS.
TEST_F(ControllerRestoreTest, ABackingWhoseMemoryWasReleasedIsNotHandedOut) {
  std::unique_ptr<ByteArtifactController> controller = make_controller(1, copies_.manager());
  // Until this is installed, home_batch_get answers UNIMPLEMENTED, and the second half of the test
  // needs it.
  install_home_batch_get(*controller);
  const std::string kept = artifact("kept");
  const std::string lost = artifact("lost");
  const std::string kept_bytes = pattern_bytes(4096, 31);
  std::vector<ResolvedBacking> backings;
  // Both bodies are put without a TTL. The puts use the fixed time of scope() and the calls below
  // take their own, so a body with an expiry could come out expired or not depending on the day.
  for (const auto& [id, bytes] : {std::pair{kept, kept_bytes}, {lost, pattern_bytes(4096, 32)}}) {
    std::optional<ResolvedBacking> live = put_body(id, bytes);
    ASSERT_TRUE(live.has_value());
    backings.push_back(*std::move(live));
  }
  persist_with_stored_content();
  // Only `kept` gets a copy. `lost` is otherwise treated the same, so the copy alone makes the
  // difference in the answers.
  ASSERT_FALSE(copies_.persist(kept, kept_bytes, kept + ".bytes").empty());
  for (const ResolvedBacking& live : backings) {
    ASSERT_FALSE(live.handle.memory_released());
    // The engine drops the replica and, unlike in the tests above, nothing tells the store. Its
    // entries go on naming a backing whose memory is gone, which the handle admits through
    // memory_released().
    ASSERT_TRUE(engine_.engine().unload_replica(live.backing_identity.replica_key).ok());
    ASSERT_TRUE(live.handle.memory_released());
  }

  v2::HomeBatchExistsRequest exists;
  *exists.mutable_fence() = fence();
  exists.add_artifact_ids(kept);
  exists.add_artifact_ids(lost);
  v2::HomeBatchExistsResponse existing;
  RpcContext exists_rpc("HomeBatchExists", nullptr, false);
  ASSERT_TRUE(controller->home_batch_exists(exists_rpc, exists, &existing).ok());
  ASSERT_EQ(existing.outcomes_size(), 2);
  // The dead backing is taken off the entry first, and then the copy makes `kept` visible again.
  // `lost` has nothing to stand in for its backing and becomes a miss, not an error.
  EXPECT_EQ(existing.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(existing.outcomes(1).status(), v2::BATCH_ITEM_STATUS_MISS);

  // Asks for the same two bodies after the exists has run, so `kept` is by now visible through its
  // copy and the get has to stage it again before it can send the bytes.
  v2::HomeBatchGetRequest get;
  *get.mutable_fence() = fence();
  get.add_artifact_ids(kept);
  get.add_artifact_ids(lost);
  v2::HomeBatchGetResponse got;
  RpcContext get_rpc("HomeBatchGet", nullptr, false);
  ASSERT_TRUE(controller->home_batch_get(get_rpc, get, &got).ok());
  ASSERT_EQ(got.items_size(), 2);
  EXPECT_EQ(got.items(0).status(), v2::BATCH_ITEM_STATUS_OK) << got.items(0).message();
  // The bytes come back inline and equal to what was put, though the memory that first held them
  // was released.
  EXPECT_TRUE(got.items(0).inline_payload() == kept_bytes);
  EXPECT_EQ(got.items(1).status(), v2::BATCH_ITEM_STATUS_MISS);
}

}  // namespace
}  // namespace marrowgate::daemon

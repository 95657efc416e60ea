// Bad requests on the byte-artifact, payload-reference, assembly and persistence calls of one
// running daemon (a shard home against a scripted global store): each is answered with its status
// and text, as a call or as its item's outcome, and the daemon serves on after the whole table.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/peer_road.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing::bad_requests {
namespace {

namespace v2 = marrowgate::daemon::v2;

const std::string kSecret = "bad-requests-process-key-0123456789";
// Valid shard ids are 0 to 7. The same constant goes into the daemon's configuration and into the
// fences, so fence(kShards) is always the first id out of range.
constexpr uint64_t kShards = 8;

// What a call answered: its status, and the first item's outcome when it has items.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string text;  // the status's message, or the first item's
  v2::BatchItemStatus item = v2::BATCH_ITEM_STATUS_UNSPECIFIED;
};

// A failed call keeps its status message and leaves item UNSPECIFIED. When the call succeeds, the
// text becomes the first outcome's message; with no outcomes it stays empty, so a case that
// expects an item fails visibly. Only the first outcome is read, which is enough because the
// requests here carry one item each.
template <typename Response>
Answer answer_of(const grpc::Status& status, const Response& response) {
  Answer a{status.error_code(), status.error_message()};
  if (status.ok() && response.outcomes_size() > 0) {
    a.item = response.outcomes(0).status();
    a.text = response.outcomes(0).message();
  }
  return a;
}

// The holder is the daemon id that SetUp configures, and generation and epoch are fixed at 1. Only
// the shard differs between the cases that use a fence.
v2::RouteFence fence(uint64_t shard) {
  v2::RouteFence f;
  f.set_shard_id(shard);
  f.set_lease_generation(1);
  f.set_holder_daemon_id("daemon-bad");
  f.set_routing_epoch(1);
  return f;
}

// One daemon that may be a shard home runs against a scripted store. The whole table goes to this
// single process, so a request that damages it shows up in the cases after it or in the final
// checks.
class BadRequestsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    serve_peer_road(*store_);
    // Any layout exists, so that an assembly attempt's own checks are what refuses it.
    store_->set_handler("GetLayoutSpec", [](const RecordedCall& call) {
      global_store::v1::GetLayoutSpecResponse response;
      response.set_status(global_store::v1::STATUS_OK);
      response.mutable_record()->set_layout_id(
          call.request_as<global_store::v1::GetLayoutSpecRequest>().layout_id());
      response.mutable_record()->mutable_layout()->set_index_multihash("bindex");
      return ScriptedAnswer::ok(response);
    });
    TestDaemon::Setup setup;
    setup.name = "bad_requests";
    setup.global_store_address = store_->address();
    setup.capability_secret = kSecret;
    setup.daemon_id = "daemon-bad";
    setup.shard_home_eligible = true;
    // The shard count is set from kShards, so the out-of-range fences stay out of range if the
    // constant changes.
    setup.section_lines["byte_artifact_routing"] = absl::StrCat("  shard_count: ", kShards, "\n");
    auto daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
  }
  void TearDown() override {
    // daemon_ is null when SetUp skipped or failed early, and TearDown still runs then. Otherwise
    // the client stub is dropped before the daemon is asked to stop, and an exit code other than 0
    // prints the daemon's whole output.
    if (daemon_ == nullptr) return;
    stub_.reset();
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

TEST_F(BadRequestsProcessTest, EachIsAnsweredWithItsStatusAndTextAndTheDaemonServesOn) {
  v2::StoreDaemonService::Stub& stub = *stub_;
  const std::string id = "cgid:byte_artifact~ns~eng~model~layout~key";
  const std::string not_an_id = "model-weights-1";

  struct Case {
    const char* name;
    // The lambdas capture the locals of the test by reference, so they may only be called while
    // the test body is running, as the loop below does.
    std::function<Answer()> call;
    grpc::StatusCode code;
    v2::BatchItemStatus item;  // UNSPECIFIED: the call itself fails
    std::string text;
  };
  const Case cases[] = {
      {"batch_exists_not_a_byte_artifact_id",
       [&] {
         v2::BatchExistsRequest r;
         r.add_selections()->set_artifact_id(not_an_id);
         v2::BatchExistsResponse response;
         // response is passed by reference and read inside answer_of, after the call has filled
         // it. The context is a temporary that lives until the end of this whole statement, so it
         // outlasts the blocking call.
         return answer_of(stub.BatchExists(context_with_deadline().get(), r, &response), response);
       },
       grpc::StatusCode::OK, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
       "selection.artifact_id must be a byte artifact CGID"},
      {"batch_touch_ttl_not_a_byte_artifact_id",
       [&] {
         v2::BatchTouchTtlRequest r;
         r.add_artifact_ids(not_an_id);
         r.set_ttl_ms(1000);
         v2::BatchTouchTtlResponse response;
         return answer_of(stub.BatchTouchTtl(context_with_deadline().get(), r, &response),
                          response);
       },
       grpc::StatusCode::OK, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
       "artifact_id must be a byte artifact CGID"},
      // A shard at or past shard_count has no lease anywhere: its fence is refused item by item,
      // like the fence of a shard this home holds no lease for.
      {"home_exists_fence_past_shard_count",
       [&] {
         v2::HomeBatchExistsRequest r;
         *r.mutable_fence() = fence(kShards);
         r.add_artifact_ids(id);
         v2::HomeBatchExistsResponse response;
         return answer_of(stub.HomeBatchExists(context_with_deadline().get(), r, &response),
                          response);
       },
       grpc::StatusCode::OK, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "stale shard lease fence"},
      {"home_get_fence_past_shard_count",
       [&] {
         // 8 + 5 gives shard 13, well past the end, where the neighbouring cases use 8, the first
         // id that is out of range.
         v2::HomeBatchGetRequest r;
         *r.mutable_fence() = fence(kShards + 5);
         r.add_artifact_ids(id);
         v2::HomeBatchGetResponse response;
         const grpc::Status s = stub.HomeBatchGet(context_with_deadline().get(), r, &response);
         Answer a{s.error_code(), s.error_message()};
         // This response names its entries items and not outcomes, so answer_of does not fit and
         // its steps are repeated here with the same rule for empty and failed answers.
         if (s.ok() && response.items_size() > 0) {
           a.item = response.items(0).status();
           a.text = response.items(0).message();
         }
         return a;
       },
       grpc::StatusCode::OK, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "stale shard lease fence"},
      {"home_put_fence_past_shard_count",
       [&] {
         v2::HomeBatchPutIfAbsentRequest r;
         *r.mutable_fence() = fence(kShards);
         v2::HomeBatchPutIfAbsentItem* item = r.add_items();
         item->set_artifact_id(id);
         item->set_inline_payload("bytes");
         v2::HomeBatchPutIfAbsentResponse response;
         return answer_of(stub.HomeBatchPutIfAbsent(context_with_deadline().get(), r, &response),
                          response);
       },
       grpc::StatusCode::OK, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "stale shard lease fence"},
      {"home_touch_fence_past_shard_count",
       [&] {
         // The largest 64-bit value would become a small or negative number if the shard id were
         // narrowed or had 1 added to it before the range check. It must be refused like any other
         // id past the count.
         v2::HomeBatchTouchTtlRequest r;
         *r.mutable_fence() = fence(UINT64_MAX);
         r.add_artifact_ids(id);
         r.set_ttl_ms(1000);
         v2::HomeBatchTouchTtlResponse response;
         return answer_of(stub.HomeBatchTouchTtl(context_with_deadline().get(), r, &response),
                          response);
       },
       grpc::StatusCode::OK, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, "stale shard lease fence"},
      {"assembly_piece_slot_outside_its_view",
       [&] {
         v2::StartAssemblyAttemptRequest r;
         r.set_layout_id("layout-1");
         v2::AssemblyRequirement* req = r.mutable_requirements()->add_inline_requirements();
         // The slot names stage-9 while its target is the view stage-0. Everything else in the
         // request is well formed, so the mismatch is what gets it refused.
         req->set_slot_id("stage-9");
         req->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
         req->mutable_target()->set_structural_view_id("stage-0");
         req->set_coverage_contract("pp_structural_view");
         v2::StartAssemblyAttemptResponse response;
         const grpc::Status s =
             stub.StartAssemblyAttempt(context_with_deadline().get(), r, &response);
         return Answer{s.error_code(), s.error_message()};
       },
       grpc::StatusCode::INVALID_ARGUMENT, v2::BATCH_ITEM_STATUS_UNSPECIFIED,
       "piece requirement slot_id must match structural_view_id"},
      {"start_persistence_of_an_unknown_artifact",
       [&] {
         v2::StartPersistenceRequest r;
         // No case in the table creates an artifact, so there is no replica to persist. The
         // refusal comes back as the status of the call and not as an item's outcome.
         r.set_artifact_id("artifact-nobody-has");
         v2::StartPersistenceResponse response;
         const grpc::Status s = stub.StartPersistence(context_with_deadline().get(), r, &response);
         return Answer{s.error_code(), s.error_message()};
       },
       grpc::StatusCode::FAILED_PRECONDITION, v2::BATCH_ITEM_STATUS_UNSPECIFIED,
       "no stable DRAM replica or active lease for artifact: stable DRAM replica not found for "
       "artifact"},
  };
  // The checks do not stop the loop, so one wrong answer still lets the remaining cases run.
  // SCOPED_TRACE adds the case's name to any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = c.call();
    EXPECT_EQ(a.code, c.code) << a.text;
    EXPECT_EQ(a.item, c.item) << a.text;
    EXPECT_EQ(a.text, c.text);
  }

  // No shard past shard_count was leased or looked up.
  for (const char* method : {"AcquireShardHomeLease", "GetShardHomeLease"}) {
    for (const RecordedCall& call : store_->calls(method)) {
      // The two methods have different request types, so the recorded call must be read as the one
      // that belongs to its method name. Calls for shards 0 to 7 are allowed here, as the home may
      // lease its own shards.
      const uint64_t shard =
          std::string(method) == "AcquireShardHomeLease"
              ? call.request_as<global_store::v1::AcquireShardHomeLeaseRequest>().shard_id()
              : call.request_as<global_store::v1::GetShardHomeLeaseRequest>().shard_id();
      EXPECT_LT(shard, kShards) << method;
    }
  }

  // The daemon serves on, with no error logged.
  EXPECT_TRUE(daemon_->serving());
  // A refused request is the client's mistake, so none of the cases above may leave an error entry
  // in the daemon's log.
  EXPECT_EQ(daemon_->process().errors().size(), 0u) << daemon_->process().all();
}

}  // namespace
}  // namespace marrowgate::testing::bad_requests

// Progressive coverage and shard-home leases of the global store client, against the scripted
// store on 127.0.0.1.

#include <memory>
#include <string>
#include <vector>

#include "core/store/components/global_store_client.h"
#include "core/store/components/testing/dead_address.h"
#include "core/store/components/testing/scripted_store_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using ::marrowgate::testing::ScriptedAnswer;
using ::testing::ElementsAre;

// Inherits `client_`, `server_` and `sent` from the scripted-store fixture. Answers are queued per
// method name and used up in the order they were scripted, so a test that queues two for one
// method decides what the first and the second attempt or call sees.
class CoverageCallsTest : public testing::ScriptedStoreTest {};

// The dead address comes first because it isolates the connection check; the rest runs on a
// connected client, where requests and responses must pass through unaltered and gRPC errors must
// keep their code and message.
TEST_F(CoverageCallsTest, ProgressiveCallsPassMessagesThroughBehindTheConnectionCheck) {
  const testing::DeadAddress dead;
  GlobalStoreClient unreachable({.global_store_addr = dead.address()});
  GlobalStoreRpcOptions cancelled;
  // A callback that is already true and a budget of zero could each end the call on their own.
  // Getting FAILED_PRECONDITION instead shows that the connection check runs before either option
  // is looked at.
  cancelled.is_cancelled = [] { return true; };
  cancelled.timeout = absl::ZeroDuration();
  EXPECT_EQ(unreachable.report_progressive_coverage({}, cancelled).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));
  EXPECT_EQ(unreachable.expire_progressive_state({}, {}).status(),
            absl::FailedPreconditionError("GlobalStoreClient not connected"));

  // The progressive calls are refused until the channel is up, so without this step none of the
  // scripted answers below would be reached.
  ASSERT_TRUE(client_->connect().ok());
  gs::ReportProgressiveCoverageRequest report;
  report.set_coverage_id("progressive:a1");
  report.mutable_identity()->set_artifact_id("a1");
  report.set_total_bytes(4096);
  const std::string before = report.SerializeAsString();
  // A refusal inside the response is not a failed call: the client returns an OK status and leaves
  // `status`, `reason` and `throttled` for the caller to read.
  gs::ReportProgressiveCoverageResponse refused;
  refused.set_status(gs::STATUS_ERROR);
  refused.set_reason("throttled");
  refused.set_throttled(true);
  // UNAVAILABLE is retried under default options, so one client call uses both queued answers and
  // the server records two requests.
  server_->script("ReportProgressiveCoverage",
                  ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "blip"));
  server_->script("ReportProgressiveCoverage", ScriptedAnswer::ok(refused));
  const auto answered = client_->report_progressive_coverage(report, {});
  ASSERT_TRUE(answered.ok()) << answered.status();
  EXPECT_EQ(answered->SerializeAsString(), refused.SerializeAsString());
  // The caller's request must stay unchanged, and the retry must send the same bytes as the first
  // attempt.
  EXPECT_EQ(report.SerializeAsString(), before);
  const auto reports = server_->calls("ReportProgressiveCoverage");
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& call : reports) EXPECT_EQ(call.request->SerializeAsString(), before);

  // NOT_FOUND as a response field still yields an OK result without an assignment. The gRPC
  // NOT_FOUND scripted further down becomes the call's status instead.
  gs::FindProgressiveSourceResponse none;
  none.set_status(gs::STATUS_NOT_FOUND);
  none.set_no_eligible_reason("no verified source");
  server_->script("FindProgressiveSource", ScriptedAnswer::ok(none));
  const auto found = client_->find_progressive_source({}, {});
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_FALSE(found->has_assignment());
  EXPECT_EQ(found->no_eligible_reason(), "no verified source");

  for (const char* method :
       {"CompleteProgressiveAssignment", "RetireProgressiveCoverage", "ExpireProgressiveState"}) {
    server_->script(method, ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND, "gone"));
  }
  EXPECT_EQ(client_->complete_progressive_assignment({}, {}).status(), absl::NotFoundError("gone"));
  EXPECT_EQ(client_->retire_progressive_coverage({}, {}).status(), absl::NotFoundError("gone"));
  EXPECT_EQ(client_->expire_progressive_state({}, {}).status(), absl::NotFoundError("gone"));
}

// Builds a lease in wire form with a fixed holder and generation 3, so that only the shard and the
// token vary between tests.
gs::ShardHomeLease wire_lease(uint64_t shard, std::string token) {
  gs::ShardHomeLease lease;
  lease.set_shard_id(shard);
  lease.set_holder_daemon_id("d1");
  lease.set_lease_token(std::move(token));
  lease.set_lease_generation(3);
  // The expiry is split over both timestamp fields: 10 s plus 500000000 ns is 10.5 s, the 10500 ms
  // expected below. A conversion that dropped the nanos would give 10 s and fail.
  lease.mutable_expires_at()->set_seconds(10);
  lease.mutable_expires_at()->set_nanos(500000000);
  return lease;
}

// The `acquired` flag and the lease are converted independently: neither is derived from the
// other, and odd combinations are not turned into errors.
TEST_F(CoverageCallsTest, ShardHomeAcquisitionsConvertTheAnswerAsItCame) {
  const absl::Time ten_and_a_half = absl::UnixEpoch() + absl::Milliseconds(10500);
  gs::AcquireShardHomeLeaseResponse granted;
  granted.set_acquired(true);
  *granted.mutable_lease() = wire_lease(7, "tok");
  // `acquired` keeps its default of false, yet the lease still reports holder, generation and
  // expiry; only the token is empty.
  gs::AcquireShardHomeLeaseResponse held_elsewhere;
  *held_elsewhere.mutable_lease() = wire_lease(7, "");
  // A grant without a lease comes back as acquired with a default record, so a caller cannot infer
  // a usable token from the flag alone.
  gs::AcquireShardHomeLeaseResponse empty_grant;
  empty_grant.set_acquired(true);
  struct Case {
    const char* name;
    gs::AcquireShardHomeLeaseResponse response;
    absl::StatusOr<AcquireShardHomeLeaseResult> want;
  };
  const Case cases[] = {
      {"granted", granted, AcquireShardHomeLeaseResult{true, {7, "d1", "tok", 3, ten_and_a_half}}},
      {"held_elsewhere", held_elsewhere,
       AcquireShardHomeLeaseResult{false, {7, "d1", "", 3, ten_and_a_half}}},
      {"refused_without_lease", gs::AcquireShardHomeLeaseResponse(),
       AcquireShardHomeLeaseResult{false, ShardHomeLeaseRecord{}}},
      {"grant_without_token", empty_grant,
       AcquireShardHomeLeaseResult{true, ShardHomeLeaseRecord{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script("AcquireShardHomeLease", ScriptedAnswer::ok(c.response));
    EXPECT_EQ(client_->acquire_shard_home_lease(7, "d1", 5000, {}), c.want);
  }
  // The two rows without a lease compare against a default record, so its expiry must equal what
  // an absent timestamp converts to.
  EXPECT_EQ(ShardHomeLeaseRecord{}.expires_at, absl::UnixEpoch());
  // All four cases send the same arguments, so it does not matter which recorded request is
  // inspected.
  const auto request = sent<gs::AcquireShardHomeLeaseRequest>("AcquireShardHomeLease");
  EXPECT_EQ(request.shard_id(), 7u);
  EXPECT_EQ(request.holder_daemon_id(), "d1");
  EXPECT_EQ(request.ttl_ms(), 5000u);
}

// Batch answers are neither sorted nor matched against the request: three leases go out, two
// outcomes return, shard 2 before shard 1, and shard 3 is not filled in.
TEST_F(CoverageCallsTest, ShardHomeBatchesKeepTheirOrderAndCarryRefusalsAsOutcomes) {
  gs::BatchKeepaliveShardHomeLeasesResponse renewed;
  gs::ShardHomeLeaseKeepaliveOutcome* ok = renewed.add_outcomes();
  ok->set_shard_id(2);
  ok->set_ok(true);
  *ok->mutable_lease() = wire_lease(2, "t2");
  // This outcome sets no generation. The record expected below therefore holds 0, although the
  // request carried 3 for shard 1: nothing is copied over from the request.
  gs::ShardHomeLeaseKeepaliveOutcome* refused = renewed.add_outcomes();
  refused->set_shard_id(1);
  refused->set_lease_token("t1");
  refused->set_message("expired");
  server_->script("BatchKeepaliveShardHomeLeases", ScriptedAnswer::ok(renewed));
  const auto outcomes =
      client_->batch_keepalive_shard_home_leases({{1, 3, "t1"}, {2, 3, "t2"}, {3, 1, "t3"}}, 1, {});
  ASSERT_TRUE(outcomes.ok()) << outcomes.status();
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_TRUE((*outcomes)[0].ok);
  EXPECT_EQ((*outcomes)[0].lease.lease_token, "t2");
  EXPECT_EQ((*outcomes)[1],
            (ShardHomeLeaseKeepaliveOutcomeRecord{1, 0, "t1", false, {}, "expired"}));
  const auto batch =
      sent<gs::BatchKeepaliveShardHomeLeasesRequest>("BatchKeepaliveShardHomeLeases");
  ASSERT_EQ(batch.leases_size(), 3);
  EXPECT_EQ(batch.leases(2).lease_token(), "t3");
  EXPECT_EQ(batch.leases(0).lease_generation(), 3u);
  EXPECT_EQ(batch.ttl_ms(), 1u);

  // The request asks for 7, 7, 3 and the answer lists 3, 7. The duplicate is sent as given, and
  // the result keeps the store's order, so callers must look up entries by shard id, not by
  // position.
  gs::BatchGetShardHomeLeasesResponse routes;
  routes.add_leases()->set_shard_id(3);
  routes.add_leases()->set_shard_id(7);
  server_->script("BatchGetShardHomeLeases", ScriptedAnswer::ok(routes));
  const auto found = client_->batch_get_shard_home_leases({7, 7, 3}, {});
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].shard_id, 3u);
  EXPECT_THAT(sent<gs::BatchGetShardHomeLeasesRequest>("BatchGetShardHomeLeases").shard_ids(),
              ElementsAre(7, 7, 3));

  // Empty batches still make one call each, and an empty answer is an empty list.
  server_->script("BatchGetShardHomeLeases",
                  ScriptedAnswer::ok(gs::BatchGetShardHomeLeasesResponse()));
  server_->script("BatchKeepaliveShardHomeLeases",
                  ScriptedAnswer::ok(gs::BatchKeepaliveShardHomeLeasesResponse()));
  EXPECT_TRUE(client_->batch_get_shard_home_leases({}, {})->empty());
  EXPECT_TRUE(client_->batch_keepalive_shard_home_leases({}, 9, {})->empty());
  // Index 1 selects the second recorded keepalive, the empty one; the first belongs to the batch
  // of three. The TTL is sent even when there are no leases.
  EXPECT_EQ(
      sent<gs::BatchKeepaliveShardHomeLeasesRequest>("BatchKeepaliveShardHomeLeases", 1).ttl_ms(),
      9u);
}

TEST_F(CoverageCallsTest, SingleShardHomeCallsReadTheirOneField) {
  // With no field set, the release reads as false inside an OK result, so "nothing released" stays
  // distinct from a failed call.
  gs::ReleaseShardHomeLeaseResponse kept;
  server_->script("ReleaseShardHomeLease", ScriptedAnswer::ok(kept));
  EXPECT_EQ(client_->release_shard_home_lease("t1", {}), absl::StatusOr<bool>(false));
  EXPECT_EQ(sent<gs::ReleaseShardHomeLeaseRequest>("ReleaseShardHomeLease").lease_token(), "t1");

  gs::KeepaliveShardHomeLeaseResponse renewed;
  *renewed.mutable_lease() = wire_lease(4, "t4");
  server_->script("KeepaliveShardHomeLease", ScriptedAnswer::ok(renewed));
  EXPECT_EQ(client_->keepalive_shard_home_lease("t4", 100, {})->lease_generation, 3u);
  // A renewal answered without a lease yields a default record, not an error.
  server_->script("KeepaliveShardHomeLease",
                  ScriptedAnswer::ok(gs::KeepaliveShardHomeLeaseResponse()));
  EXPECT_EQ(*client_->keepalive_shard_home_lease("t4", 100, {}), ShardHomeLeaseRecord{});

  server_->script("GetShardHomeLease", ScriptedAnswer::ok(gs::GetShardHomeLeaseResponse()));
  EXPECT_EQ(*client_->get_shard_home_lease(4, {}), ShardHomeRouteRecord{});
  // No connection check: a not-found answer comes back after its one attempt.
  server_->script("GetShardHomeLease", ScriptedAnswer::error(grpc::StatusCode::NOT_FOUND, "no"));
  EXPECT_EQ(client_->get_shard_home_lease(4, {}).status(), absl::NotFoundError("no"));
  // One call for the empty answer and one for NOT_FOUND make two; a retry of NOT_FOUND would raise
  // the count.
  EXPECT_EQ(server_->calls("GetShardHomeLease").size(), 2u);
}

}  // namespace
}  // namespace marrowgate::store::components

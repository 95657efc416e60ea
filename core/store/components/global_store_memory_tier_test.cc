// The memory-tier calls of the global store client, against the scripted store on 127.0.0.1.

#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/testing/scripted_store_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "marrowgate/memory_tier/v1/memory_tier.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::store::components {
namespace {

namespace mt = ::marrowgate::memory_tier::v1;
using ::marrowgate::common::memory::testing::LogCapture;
using ::marrowgate::testing::ScriptedAnswer;
using ::testing::ElementsAre;

// The tests set up answers on server_, call client_ and then read back the request the server
// recorded. sent<T>(method, n) gives the nth request of that method, counted from 0, so the order
// of the calls in a test decides which index belongs to which check.
class MemoryTierCallsTest : public testing::ScriptedStoreTest {};

// Kind and state come in as plain ints, so a test can put numbers on the wire that have no named
// enumerator, such as 7 and 9 in the enum mapping test. The remaining fields are fixed, and tests
// compare the converted lease against these same values.
mt::MemoryTierLease wire_tier_lease(std::string id, int kind, int state) {
  mt::MemoryTierLease lease;
  lease.set_lease_id(std::move(id));
  lease.set_node_id("node-1");
  lease.set_kind(static_cast<mt::LeaseKind>(kind));
  lease.set_artifact_id("a1");
  // The range and the ids name the same chunks: start 4 with count 2 covers 4 and 5.
  lease.mutable_chunk_range()->set_start(4);
  lease.mutable_chunk_range()->set_count(2);
  lease.add_chunk_ids(4);
  lease.add_chunk_ids(5);
  lease.set_ledger_version(9);
  lease.set_bytes(4096);
  lease.set_workload_id("wl");
  lease.set_state(static_cast<mt::LeaseState>(state));
  lease.set_request_id("req-1");
  // The ledger version and the three times are 9, 11, 12 and 13, all different, so two swapped
  // fields fail a comparison of the whole lease.
  lease.set_ack_epoch_ns(11);
  lease.set_issued_at_ns(12);
  lease.set_expires_at_ns(13);
  return lease;
}

// An epoch of zero is replaced by the time of the call, while a non-zero one goes out unchanged.
TEST_F(MemoryTierCallsTest, StatusIsSentFieldForFieldWithTheCallTimeForAZeroEpoch) {
  server_->answer_always("PublishMemoryTierStatus",
                         ScriptedAnswer::ok(mt::PublishMemoryTierStatusResponse()));
  // The members are initialised by position, so reordering the struct silently shifts the values.
  // The numbers all differ, which makes a swapped pair of fields visible below; the last 0 is the
  // epoch.
  MemoryTierStatus status{"node-1", "w1", 100, 40, 30, 20, 0.25, 7, true, "{\"k\":1}", 0};
  // The two clock readings enclose the first call, and the epoch filled in by the client must lie
  // between them. The bounds are inclusive because the readings can be equal on a coarse clock.
  const int64_t before = absl::ToUnixNanos(absl::Now());
  ASSERT_TRUE(client_->publish_memory_tier_status(status).ok());
  const int64_t after = absl::ToUnixNanos(absl::Now());
  status.epoch_ns = 42;
  ASSERT_TRUE(client_->publish_memory_tier_status(status).ok());

  const auto first = sent<mt::PublishMemoryTierStatusRequest>("PublishMemoryTierStatus", 0);
  EXPECT_EQ(first.status().node_id(), "node-1");
  EXPECT_EQ(first.status().worker_id(), "w1");
  EXPECT_EQ(first.status().stable_total_bytes(), 100u);
  EXPECT_EQ(first.status().stable_used_bytes(), 40u);
  EXPECT_EQ(first.status().preemptible_total_bytes(), 30u);
  EXPECT_EQ(first.status().preemptible_marked_bytes(), 20u);
  // 0.25 is exact in binary floating point, so plain equality holds after the round trip.
  EXPECT_EQ(first.status().faults_per_sec(), 0.25);
  EXPECT_EQ(first.status().rehydrate_p99_ns(), 7u);
  EXPECT_TRUE(first.status().enable_preemptible());
  EXPECT_EQ(first.status().memory_tier_config_json(), "{\"k\":1}");
  EXPECT_GE(first.status().epoch_ns(), static_cast<uint64_t>(before));
  EXPECT_LE(first.status().epoch_ns(), static_cast<uint64_t>(after));
  EXPECT_EQ(
      sent<mt::PublishMemoryTierStatusRequest>("PublishMemoryTierStatus", 1).status().epoch_ns(),
      42u);
}

// The returned lease is the one the store granted, not an echo of the wish, and the request
// carries just the fields the service defines.
TEST_F(MemoryTierCallsTest, LeaseRequestSendsOnlyWhatTheServiceAsksFor) {
  mt::RequestMemoryTierLeaseResponse granted;
  *granted.mutable_lease() = wire_tier_lease("L1", mt::LEASE_KIND_STABLE, mt::LEASE_STATE_PENDING);
  // The count of 2 serves this answer twice, once for each of the two requests in this test.
  server_->script("RequestMemoryTierLease", ScriptedAnswer::ok(granted), 2);

  MemoryTierLease wanted;
  // The lease id, state, ack time and expiry are filled in although the request has no place for
  // them; left empty, they could not show whether the client leaks them.
  wanted.lease_id = "mine";
  wanted.node_id = "node-1";
  wanted.kind = MemoryTierLeaseKind::kPreemptible;
  wanted.artifact_id = "a1";
  // The ids are out of order on purpose: they must be sent as 3, 1 and not sorted.
  wanted.chunk_ids = {3, 1};
  wanted.bytes = 64;
  wanted.workload_id = "wl";
  wanted.request_id = "req-1";
  wanted.state = MemoryTierLeaseState::kActive;
  wanted.ack_epoch_ns = 5;
  wanted.expires_at_ns = 99;
  const auto lease = client_->request_memory_tier_lease(wanted);
  ASSERT_TRUE(lease.ok()) << lease.status();
  // Each of these values differs from the wish: L1 and not mine, chunks 4 and 5 and not 3 and 1,
  // expiry 13 and not 99.
  EXPECT_EQ(lease->lease_id, "L1");
  EXPECT_EQ(lease->chunk_range, (MemoryTierChunkRange{4, 2}));
  EXPECT_THAT(lease->chunk_ids, ElementsAre(4, 5));
  EXPECT_EQ(lease->expires_at_ns, 13u);

  const auto request = sent<mt::RequestMemoryTierLeaseRequest>("RequestMemoryTierLease");
  EXPECT_EQ(request.kind(), mt::LEASE_KIND_PREEMPTIBLE);
  EXPECT_TRUE(request.has_chunk_range());  // also when it is 0 and 0
  EXPECT_EQ(request.chunk_range().count(), 0u);
  EXPECT_THAT(request.chunk_ids(), ElementsAre(3, 1));
  // A zero issue time is sent as zero. Unlike the epoch of a status, it is not replaced by the
  // time of the call.
  EXPECT_EQ(request.issued_at_ns(), 0u);
  EXPECT_EQ(request.request_id(), "req-1");
  // The request has no lease id, state, ack time or expiry at all; the unknown fields would
  // show if the client sent any.
  EXPECT_TRUE(request.GetReflection()->GetUnknownFields(request).empty());

  wanted.kind = MemoryTierLeaseKind::kStable;
  wanted.issued_at_ns = 77;
  ASSERT_TRUE(client_->request_memory_tier_lease(wanted).ok());
  const auto second = sent<mt::RequestMemoryTierLeaseRequest>("RequestMemoryTierLease", 1);
  EXPECT_EQ(second.kind(), mt::LEASE_KIND_STABLE);
  EXPECT_EQ(second.issued_at_ns(), 77u);
}

// A grant needs a lease id. Without one the request fails as an internal error, even though the
// RPC itself succeeded.
TEST_F(MemoryTierCallsTest, AnEmptyAnswerIsNotAGrant) {
  mt::RequestMemoryTierLeaseResponse no_id;
  // Setting one field makes the lease message present, so this answer differs from the one with no
  // lease at all; only the missing id can reject it.
  no_id.mutable_lease()->set_artifact_id("a1");
  server_->script("RequestMemoryTierLease",
                  ScriptedAnswer::ok(mt::RequestMemoryTierLeaseResponse()));
  server_->script("RequestMemoryTierLease", ScriptedAnswer::ok(no_id));
  MemoryTierLease wanted;
  wanted.artifact_id = "a1";
  // Scripted answers are used in order: round 0 gets the answer without a lease, round 1 the lease
  // without an id. The artifact in the error text comes from the request, since the first answer
  // names none.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const absl::Status status = client_->request_memory_tier_lease(wanted).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "RequestMemoryTierLease returned no lease for artifact_id=a1");
  }
  // The other calls take an answer without a lease as the empty lease.
  server_->script("RevokeMemoryTierLease", ScriptedAnswer::ok(mt::RevokeMemoryTierLeaseResponse()));
  const auto revoked = client_->revoke_memory_tier_lease("L1");
  ASSERT_TRUE(revoked.ok()) << revoked.status();
  EXPECT_EQ(*revoked, MemoryTierLease());
}

// Unspecified and unknown numbers do not fail the call: a kind falls back to stable and a state to
// pending.
TEST_F(MemoryTierCallsTest, LeasesReadBackThroughTheEnumMappings) {
  struct Case {
    int kind, state;
    MemoryTierLeaseKind want_kind;
    MemoryTierLeaseState want_state;
  };
  // The rows with 7 and 9 exercise the fallback for numbers without a name: 7 reads as kStable and
  // 9 as kPending, while the other column of the same row still maps normally.
  const Case cases[] = {
      {mt::LEASE_KIND_UNSPECIFIED, mt::LEASE_STATE_UNSPECIFIED, MemoryTierLeaseKind::kStable,
       MemoryTierLeaseState::kPending},
      {mt::LEASE_KIND_STABLE, mt::LEASE_STATE_PENDING, MemoryTierLeaseKind::kStable,
       MemoryTierLeaseState::kPending},
      {mt::LEASE_KIND_PREEMPTIBLE, mt::LEASE_STATE_ACTIVE, MemoryTierLeaseKind::kPreemptible,
       MemoryTierLeaseState::kActive},
      {7, mt::LEASE_STATE_REVOKING, MemoryTierLeaseKind::kStable, MemoryTierLeaseState::kRevoking},
      {mt::LEASE_KIND_STABLE, mt::LEASE_STATE_EXPIRED, MemoryTierLeaseKind::kStable,
       MemoryTierLeaseState::kExpired},
      {mt::LEASE_KIND_STABLE, 9, MemoryTierLeaseKind::kStable, MemoryTierLeaseState::kPending},
  };
  // All cases travel in one answer, so the lease at index i belongs to the case at index i and the
  // client must keep the order.
  mt::ListOutstandingLeasesResponse listed;
  for (const Case& c : cases) *listed.add_leases() = wire_tier_lease("L", c.kind, c.state);
  server_->script("ListOutstandingLeases", ScriptedAnswer::ok(listed));
  const auto leases = client_->list_outstanding_leases("node-1");
  ASSERT_TRUE(leases.ok()) << leases.status();
  // This is an assertion and not an expectation because the loop indexes leases by the case count
  // and would run past a shorter list.
  ASSERT_EQ(leases->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*leases)[i].kind, cases[i].want_kind);
    EXPECT_EQ((*leases)[i].state, cases[i].want_state);
  }
  // One whole-struct comparison covers the fields that the loop leaves out. Row 1 is the stable,
  // pending one, which matches the kind and state written here.
  MemoryTierLease want{"L",  "node-1", MemoryTierLeaseKind::kStable,   "a1",    {4, 2}, {4, 5}, 9,
                       4096, "wl",     MemoryTierLeaseState::kPending, "req-1", 11,     12,     13};
  EXPECT_EQ((*leases)[1], want);

  // Expired leases are never asked for, and an empty answer is an empty list.
  const auto request = sent<mt::ListOutstandingLeasesRequest>("ListOutstandingLeases");
  EXPECT_EQ(request.node_id(), "node-1");
  EXPECT_THAT(request.states(), ElementsAre(mt::LEASE_STATE_PENDING, mt::LEASE_STATE_ACTIVE,
                                            mt::LEASE_STATE_REVOKING));
  server_->script("ListOutstandingLeases", ScriptedAnswer::ok(mt::ListOutstandingLeasesResponse()));
  const auto none = client_->list_outstanding_leases("node-2");
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_TRUE(none->empty());
}

// An acknowledgement without an artifact id is refused inside the client, and the action given by
// the caller reaches the store.
TEST_F(MemoryTierCallsTest, AcknowledgementsNeedAnArtifactAndCarryTheAction) {
  MemoryTierLeaseAck ack;
  ack.lease_id = "L1";
  ack.action = MemoryTierLeaseAckAction::kReleased;
  EXPECT_EQ(
      client_->acknowledge_memory_tier_lease(ack).status(),
      absl::InvalidArgumentError("artifact_id is required for MemoryTierLease acknowledgements"));
  EXPECT_TRUE(server_->calls("AcknowledgeMemoryTierLease").empty());

  mt::AcknowledgeMemoryTierLeaseResponse acked;
  *acked.mutable_lease() = wire_tier_lease("L1", mt::LEASE_KIND_STABLE, mt::LEASE_STATE_ACTIVE);
  server_->answer_always("AcknowledgeMemoryTierLease", ScriptedAnswer::ok(acked));
  ack.artifact_id = "a1";
  ack.chunk_ids = {8};
  const auto lease = client_->acknowledge_memory_tier_lease(ack);
  ASSERT_TRUE(lease.ok()) << lease.status();
  EXPECT_EQ(lease->state, MemoryTierLeaseState::kActive);
  ack.action = MemoryTierLeaseAckAction::kAcquired;
  // The first acknowledgement leaves this at zero and it is sent as zero; only a time given here,
  // 31, goes out.
  ack.ack_epoch_ns = 31;
  ASSERT_TRUE(client_->acknowledge_memory_tier_lease(ack).ok());

  const auto released = sent<mt::AcknowledgeMemoryTierLeaseRequest>("AcknowledgeMemoryTierLease");
  EXPECT_EQ(released.action(), mt::LEASE_ACK_ACTION_RELEASED);
  EXPECT_EQ(released.ack_epoch_ns(), 0u);
  EXPECT_TRUE(released.has_chunk_range());
  EXPECT_THAT(released.chunk_ids(), ElementsAre(8));
  const auto acquired =
      sent<mt::AcknowledgeMemoryTierLeaseRequest>("AcknowledgeMemoryTierLease", 1);
  EXPECT_EQ(acquired.action(), mt::LEASE_ACK_ACTION_ACQUIRED);
  EXPECT_EQ(acquired.ack_epoch_ns(), 31u);
}

// UNAVAILABLE is retried within a single client call, and each attempt repeats the same request.
TEST_F(MemoryTierCallsTest, RevocationSendsNoReasonAndRetriesTransientFailures) {
  // The capture starts before the call so that it holds the lines of the failed attempts.
  LogCapture log;
  mt::RevokeMemoryTierLeaseResponse revoked;
  *revoked.mutable_lease() = wire_tier_lease("L1", mt::LEASE_KIND_STABLE, mt::LEASE_STATE_REVOKING);
  // Three failures come before the success, so the client must make at least four attempts before
  // giving up.
  server_->script("RevokeMemoryTierLease",
                  ScriptedAnswer::error(grpc::StatusCode::UNAVAILABLE, "tier down"), 3);
  server_->script("RevokeMemoryTierLease", ScriptedAnswer::ok(revoked));
  const auto lease = client_->revoke_memory_tier_lease("L1");
  ASSERT_TRUE(lease.ok()) << lease.status();
  EXPECT_EQ(lease->state, MemoryTierLeaseState::kRevoking);
  const auto calls = server_->calls("RevokeMemoryTierLease");
  // The server records attempts, not client calls: three failures and one success make 4.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.request_as<mt::RevokeMemoryTierLeaseRequest>().lease_id(), "L1");
    EXPECT_EQ(call.request_as<mt::RevokeMemoryTierLeaseRequest>().reason(), "");
  }
  // The text stops before the attempt number, so it matches the line of each of the three
  // failures; the successful fourth attempt adds none.
  EXPECT_EQ(log.count("RPC RevokeMemoryTierLease failed (attempt "), 3);
}

}  // namespace
}  // namespace marrowgate::store::components

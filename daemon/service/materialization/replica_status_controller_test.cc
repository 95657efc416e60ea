/*
 * Runs the controller against a real session table, lifecycle manager and sessions service, with
 * hand-made readiness signals standing in for loads. Ticket expiry follows a manual clock and is
 * reached by advancing it. The wait budget follows real time, so the wait test uses a 1 ms timeout
 * and a second thread that finishes the request.
 */
#include "daemon/service/materialization/replica_status_controller.h"

#include <memory>
#include <string>
#include <thread>

#include "core/common/memory/testing/manual_wait_clock.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/sessions_service.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;

// Keys made here differ only in the artifact, so two sessions added with the same artifact share
// one key and one key hash.
ReplicaKey key_of(const std::string& artifact) {
  return ReplicaKey{artifact, std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, 0, ""}, 0};
}

// The members are built in the order they are declared and destroyed in reverse. Each one takes a
// reference or pointer to members above it, so reordering them would hand out objects that do not
// exist yet.
class ReplicaStatusControllerTest : public ::testing::Test {
 protected:
  // A null signal adds a session that reads as finished. The ASSERT leaves only this helper: the
  // test itself goes on with the failure recorded.
  void add(const std::string& uuid, const std::string& artifact,
           std::shared_ptr<ReplicaReadySignal> signal) {
    ASSERT_TRUE(table_.upsert(uuid, key_of(artifact), std::move(signal)).ok());
  }
  // Does not judge the call status, because some callers expect an error; they pass `status` to
  // look at it.
  v2::QueryReplicaStatusResponse query(const std::string& uuid, grpc::Status* status = nullptr) {
    v2::QueryReplicaStatusRequest request;
    request.mutable_ticket()->set_replica_uuid(uuid);
    v2::QueryReplicaStatusResponse response;
    grpc::Status s = controller_.query_replica_status(context_, request, &response);
    if (status != nullptr) *status = s;
    return response;
  }
  // Expects the call itself to succeed, which also holds for an exhausted budget, since that is
  // reported inside the status.
  v2::WaitReplicaStatusResponse wait(const std::string& uuid, uint32_t timeout_ms) {
    v2::WaitReplicaStatusRequest request;
    request.mutable_ticket()->set_replica_uuid(uuid);
    request.set_timeout_ms(timeout_ms);
    v2::WaitReplicaStatusResponse response;
    EXPECT_TRUE(controller_.wait_replica_status(context_, request, &response).ok());
    return response;
  }

  common::memory::testing::ManualWaitClock clock_;
  // Tickets last 60 s on the manual clock, so advancing it by 60 s reaches the expiry exactly.
  ReplicaSessionTable table_{absl::Seconds(60), clock_};
  SessionLifecycleManager lifecycle_{&table_, nullptr, nullptr, nullptr};
  SessionsService sessions_{&table_, nullptr, nullptr, &lifecycle_, absl::Seconds(60)};
  ReplicaStatusController controller_{&sessions_, &lifecycle_};
  grpc::ServerContext server_context_;
  // A server context made outside a call carries no deadline, so timeout_ms is the only budget in
  // these tests.
  RpcContext context_{"QueryReplicaStatus", &server_context_, false};
};

TEST_F(ReplicaStatusControllerTest, QueryReportsTheRequestInsideTheStatus) {
  auto pending = std::make_shared<ReplicaReadySignal>();
  auto exhausted = std::make_shared<ReplicaReadySignal>();
  exhausted->set(absl::ResourceExhaustedError("no room"));
  auto invalid = std::make_shared<ReplicaReadySignal>();
  invalid->set(absl::InvalidArgumentError("bad view"));
  add("done", "a", nullptr);
  add("pending", "a", pending);
  add("exhausted", "b", exhausted);
  add("invalid", "c", invalid);
  // The record names each code as it is, also those the call statuses fold into INTERNAL.
  const absl::Status unmapped[] = {absl::DataLossError("torn"), absl::OutOfRangeError("past end"),
                                   absl::UnknownError("odd"), absl::InternalError("bug")};
  for (const absl::Status& failure : unmapped) {
    auto signal = std::make_shared<ReplicaReadySignal>();
    signal->set(failure);
    // The code's name serves as the uuid: the DataLossError session is found as "DATA_LOSS", and
    // the table below uses that text both as uuid and as expected code.
    add(std::string(absl::StatusCodeToString(failure.code())), "d", signal);
  }
  // An empty code and a false retryable are what protobuf returns for an unset error, so the
  // success and running rows also check that no error values were filled in.
  struct Case {
    const char* uuid;
    v2::ReplicaOperationState state;
    const char* code;
    bool retryable;
  };
  const Case cases[] = {
      {"done", v2::REPLICA_OPERATION_STATE_SUCCESS, "", false},
      {"pending", v2::REPLICA_OPERATION_STATE_RUNNING, "", false},
      {"exhausted", v2::REPLICA_OPERATION_STATE_FAILED, "RESOURCE_EXHAUSTED", true},
      {"invalid", v2::REPLICA_OPERATION_STATE_FAILED, "INVALID_ARGUMENT", false},
      {"DATA_LOSS", v2::REPLICA_OPERATION_STATE_FAILED, "DATA_LOSS", false},
      {"OUT_OF_RANGE", v2::REPLICA_OPERATION_STATE_FAILED, "OUT_OF_RANGE", false},
      {"UNKNOWN", v2::REPLICA_OPERATION_STATE_FAILED, "UNKNOWN", false},
      {"INTERNAL", v2::REPLICA_OPERATION_STATE_FAILED, "INTERNAL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    grpc::Status status;
    v2::QueryReplicaStatusResponse response = query(c.uuid, &status);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(response.ticket().replica_uuid(), c.uuid);
    EXPECT_EQ(response.replica_key_hash().size(), 8u);
    EXPECT_EQ(response.status().state(), c.state);
    EXPECT_TRUE(response.status().has_as_of());
    EXPECT_EQ(response.status().error().status_code(), c.code);
    EXPECT_EQ(response.status().error().retryable(), c.retryable);
  }
  // Same key, same hash; another key, another one.
  EXPECT_EQ(query("done").replica_key_hash(), query("pending").replica_key_hash());
  EXPECT_NE(query("done").replica_key_hash(), query("exhausted").replica_key_hash());

  grpc::Status status;
  // A ticket past its expiry is gone, although nobody released it.
  clock_.advance(absl::Seconds(60));
  query("done", &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  // Setting an empty uuid still creates the ticket, so this reaches the empty-uuid half of the
  // check and not the missing-ticket half.
  query("", &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "ticket.replica_uuid is required");
  query("unknown", &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "replica_uuid not found");
}

TEST_F(ReplicaStatusControllerTest, WaitEndsWithTheRequestOrItsBudget) {
  auto pending = std::make_shared<ReplicaReadySignal>();
  add("pending", "a", pending);
  // The budget is cut to whole milliseconds, so once any time has passed 1 ms reads as 0 and the
  // call answers without sleeping.
  v2::WaitReplicaStatusResponse exhausted = wait("pending", 1);
  EXPECT_EQ(exhausted.status().state(), v2::REPLICA_OPERATION_STATE_DEGRADED);
  EXPECT_EQ(exhausted.status().message(), "replica wait budget exhausted");
  EXPECT_EQ(exhausted.status().error().status_code(), "DEADLINE_EXCEEDED");
  EXPECT_TRUE(exhausted.status().error().retryable());

  // A request that fails with DEADLINE_EXCEEDED while the call waits is DEGRADED with its text.
  std::thread finisher([&] {
    // The signal is set only once the wait is registered. Set earlier, it could be seen by the
    // first poll, which reports FAILED instead of DEGRADED. The 10 s limit makes the thread set
    // the signal in any case, because a wait with timeout 0 would otherwise never return.
    const absl::Time give_up = absl::Now() + absl::Seconds(10);
    while (pending->waiters() == 0 && absl::Now() < give_up) absl::SleepFor(absl::Milliseconds(1));
    pending->set(absl::DeadlineExceededError("load timed out"));
  });
  v2::WaitReplicaStatusResponse waited = wait("pending", 0);
  // Joined before the checks, since destroying a joinable std::thread ends the process.
  finisher.join();
  EXPECT_EQ(waited.status().state(), v2::REPLICA_OPERATION_STATE_DEGRADED);
  EXPECT_EQ(waited.status().message(), "load timed out");
  // Once finished, the same failure reads FAILED, as the query reports it.
  EXPECT_EQ(wait("pending", 0).status().state(), v2::REPLICA_OPERATION_STATE_FAILED);
}

TEST_F(ReplicaStatusControllerTest, ReleaseDropsTheSessionAndItsKeepalive) {
  add("u", "a", nullptr);
  // Gives the lifecycle manager state of its own for "u", so the release has both a session and a
  // keepalive to deal with.
  ASSERT_TRUE(lifecycle_.keepalive_session("u", absl::Seconds(60)).ok());
  v2::ReleaseReplicaRequest request;
  request.mutable_ticket()->set_replica_uuid("u");
  v2::ReleaseReplicaResponse response;
  ASSERT_TRUE(controller_.release_replica(context_, request, &response).ok());
  EXPECT_TRUE(response.released());
  // Releasing twice is no error; only `released` changes.
  ASSERT_TRUE(controller_.release_replica(context_, request, &response).ok());
  EXPECT_FALSE(response.released());
  grpc::Status status;
  query("u", &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  // This request has no ticket at all, the other half of the check that an empty uuid reaches.
  v2::ReleaseReplicaRequest empty;
  EXPECT_EQ(controller_.release_replica(context_, empty, &response).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  // A ticket past its expiry is one the daemon no longer holds, swept or not.
  add("lapsed", "a", nullptr);
  // remove_session goes by the clock: the ticket was never released, yet it counts as not held.
  clock_.advance(absl::Seconds(60));
  request.mutable_ticket()->set_replica_uuid("lapsed");
  ASSERT_TRUE(controller_.release_replica(context_, request, &response).ok());
  EXPECT_FALSE(response.released());
}

}  // namespace
}  // namespace marrowgate::daemon

/*
 * Turns the readiness signal of a ticket's session into a status record for the client. Query and
 * wait share one path: look up the uuid, fill the ticket part of the reply, then let one of the
 * set_ helpers write the state. Query polls the signal once, while wait sleeps on it in slices and
 * works out its remaining budget before each one. Release skips the signal and takes the uuid out
 * of the sessions service and, when there is one, the lifecycle manager.
 */
#include "daemon/service/materialization/replica_status_controller.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/sessions_service.h"
#include "google/protobuf/timestamp.pb.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/rules/materialize_rules.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

// Upper bound of one sleep on the signal. wait_for is given only a duration, so a cancelled call
// is noticed between slices and not during one.
constexpr absl::Duration kWaitSlice = absl::Milliseconds(250);

// ToUnixSeconds rounds down, so the remainder is between 0 and 999999999 as a protobuf Timestamp
// requires. A time of 12.25 s becomes seconds 12 and nanos 250000000.
void set_now(google::protobuf::Timestamp* as_of) {
  const absl::Time now = absl::Now();
  const int64_t seconds = absl::ToUnixSeconds(now);
  as_of->set_seconds(seconds);
  as_of->set_nanos(
      static_cast<int32_t>(absl::ToInt64Nanoseconds(now - absl::FromUnixSeconds(seconds))));
}

// Clears the whole record first, so a message or error written earlier cannot survive into a new
// state. The helpers below must therefore call this before they fill in their own fields.
void set_state(v2::ReplicaOperationStatus* status, v2::ReplicaOperationState state) {
  status->Clear();
  status->set_state(state);
  set_now(status->mutable_as_of());
}

void set_success(v2::ReplicaOperationStatus* status) {
  set_state(status, v2::REPLICA_OPERATION_STATE_SUCCESS);
}

void set_running(v2::ReplicaOperationStatus* status) {
  set_state(status, v2::REPLICA_OPERATION_STATE_RUNNING);
}

void set_failed(v2::ReplicaOperationStatus* status, const absl::Status& failure) {
  set_state(status, v2::REPLICA_OPERATION_STATE_FAILED);
  status->set_message(std::string(failure.message()));
  *status->mutable_error() = wire::replica_operation_error(failure);
}

// Serves two cases of wait_replica_status: a used-up budget, and a request that itself ends with
// DEADLINE_EXCEEDED during the wait. Both tell the client that it may try again.
void set_degraded(v2::ReplicaOperationStatus* status, const std::string& message) {
  set_state(status, v2::REPLICA_OPERATION_STATE_DEGRADED);
  status->set_message(message);
  v2::ReplicaOperationError* error = status->mutable_error();
  error->set_status_code("DEADLINE_EXCEEDED");
  error->set_message(message);
  error->set_retryable(true);
}

void set_finished(v2::ReplicaOperationStatus* status, const absl::Status& result) {
  if (result.ok()) {
    set_success(status);
  } else {
    set_failed(status, result);
  }
}

// The 64-bit hash of the key in little-endian order; comparable only within one process.
std::string key_hash_bytes(const store::loading::ReplicaKey& key) {
  uint64_t hash = absl::Hash<store::loading::ReplicaKey>()(key);
  std::string out(8, '\0');
  // The lowest byte goes out first: a hash of 0x0102 becomes the bytes 02 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<char>(hash & 0xff);
    hash >>= 8;
  }
  return out;
}

grpc::Status missing_ticket() {
  return to_grpc_status(absl::InvalidArgumentError("ticket.replica_uuid is required"));
}

template <typename Response>
void fill_ticket(const std::string& uuid, const ReplicaSessionTable::Entry& session,
                 Response* response) {
  response->mutable_ticket()->Clear();
  response->mutable_ticket()->set_replica_uuid(uuid);
  response->set_replica_key_hash(key_hash_bytes(session.key));
}

// Milliseconds left to the call's gRPC deadline (0 once passed); nothing without one.
std::optional<int64_t> grpc_budget_ms(grpc::ServerContext* server_context) {
  if (server_context == nullptr) return std::nullopt;
  const auto deadline = server_context->deadline();
  // gRPC reports a call without a deadline as the largest time point. Taken as a real deadline it
  // would give a huge budget instead of none.
  if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::system_clock::now());
  // A deadline already passed gives a negative count, which becomes 0. The cast drops fractions,
  // so 0.9 ms left also reads as 0.
  return std::max<int64_t>(0, left.count());
}

}  // namespace

grpc::Status ReplicaStatusController::query_replica_status(
    RpcContext& context, const v2::QueryReplicaStatusRequest& request,
    v2::QueryReplicaStatusResponse* response) const {
  const std::string& uuid = request.ticket().replica_uuid();
  // An unset ticket reads as protobuf's default instance, so the reference taken above is valid
  // before has_ticket() is checked.
  if (!request.has_ticket() || uuid.empty()) return missing_ticket();
  std::optional<ReplicaSessionTable::Entry> session = sessions_->find_session(uuid);
  if (!session.has_value()) {
    return to_grpc_status(absl::NotFoundError("replica_uuid not found"));
  }
  fill_ticket(uuid, *session, response);
  // A session without a signal has nothing left to wait for and counts as a success. Otherwise a
  // zero wait polls without blocking, and an empty result means that the request is still running.
  if (session->ready_signal == nullptr) {
    set_success(response->mutable_status());
  } else if (std::optional<absl::Status> result =
                 session->ready_signal->wait_for(absl::ZeroDuration());
             result.has_value()) {
    set_finished(response->mutable_status(), *result);
  } else {
    set_running(response->mutable_status());
  }
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status ReplicaStatusController::wait_replica_status(
    RpcContext& context, const v2::WaitReplicaStatusRequest& request,
    v2::WaitReplicaStatusResponse* response) const {
  const std::string& uuid = request.ticket().replica_uuid();
  if (!request.has_ticket() || uuid.empty()) return missing_ticket();
  std::optional<ReplicaSessionTable::Entry> session = sessions_->find_session(uuid);
  if (!session.has_value()) {
    return to_grpc_status(absl::NotFoundError("replica_uuid not found"));
  }
  fill_ticket(uuid, *session, response);
  v2::ReplicaOperationStatus* status = response->mutable_status();
  if (session->ready_signal == nullptr) {
    set_success(status);
    context.mark_ok();
    return grpc::Status::OK;
  }
  // Polled before any budget is computed, so a finished request is reported even when the call has
  // no time left.
  if (std::optional<absl::Status> done = session->ready_signal->wait_for(absl::ZeroDuration());
      done.has_value()) {
    set_finished(status, *done);
    context.mark_ok();
    return grpc::Status::OK;
  }
  // Fixed once before the loop, so that repeated slices cannot stretch the timeout. The steady
  // clock keeps changes of the wall clock out of it.
  const std::chrono::steady_clock::time_point local_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms());
  std::optional<absl::Status> result;
  while (!result.has_value()) {
    std::optional<int64_t> budget_ms;
    // A timeout of 0 sets no limit of its own. If the call has no deadline either, the loop ends
    // only with the signal or a cancellation.
    if (request.timeout_ms() != 0) {
      budget_ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           local_deadline - std::chrono::steady_clock::now())
                                           .count());
    }
    // The tighter limit wins: timeout_ms with 1000 ms left and a call deadline 400 ms away give a
    // budget of 400.
    if (std::optional<int64_t> call = grpc_budget_ms(context.server_context()); call.has_value()) {
      budget_ms = budget_ms.has_value() ? std::min(*budget_ms, *call) : *call;
    }
    // Checked ahead of cancellation, so a call that is both out of budget and cancelled gets the
    // DEGRADED answer.
    if (budget_ms.has_value() && *budget_ms < 1) {
      set_degraded(status, "replica wait budget exhausted");
      context.mark_ok();
      return grpc::Status::OK;
    }
    if (context.server_context() != nullptr && context.server_context()->IsCancelled()) {
      return to_grpc_status(absl::CancelledError("request cancelled"));
    }
    // With 1000 ms left the slice is 250 ms, with 90 ms left it is 90, so the last sleep does not
    // aim past the budget.
    const absl::Duration slice =
        budget_ms.has_value() ? std::min(kWaitSlice, absl::Milliseconds(*budget_ms)) : kWaitSlice;
    result = session->ready_signal->wait_for(slice);
  }
  if (result->ok()) {
    set_success(status);
  } else if (absl::IsDeadlineExceeded(*result)) {
    set_degraded(status, std::string(result->message()));
  } else {
    set_failed(status, *result);
  }
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status ReplicaStatusController::release_replica(RpcContext& context,
                                                      const v2::ReleaseReplicaRequest& request,
                                                      v2::ReleaseReplicaResponse* response) const {
  const std::string& uuid = request.ticket().replica_uuid();
  if (!request.has_ticket() || uuid.empty()) return missing_ticket();
  // The lifecycle manager is told whatever remove_session returned, so its state for the uuid is
  // dropped even when the session was already gone.
  const bool released = sessions_->remove_session(uuid);
  if (lifecycle_ != nullptr) lifecycle_->release_session(uuid);
  response->set_released(released);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "absl/status/status.h"
#include "daemon/state/sessions/sessions_service.h"
#include "grpcpp/support/status.h"

namespace marrowgate::store::replica {
class GpuUuidRegistry;
}  // namespace marrowgate::store::replica

namespace marrowgate::daemon {

class IKernelStore;
class RefTracker;
class RpcContext;
class SessionLifecycleManager;

namespace v2 {
class ConfirmReplicaRequest;
class ConfirmReplicaResponse;
class UnloadReplicaRequest;
class UnloadReplicaResponse;
class WaitReplicaVerificationRequest;
class WaitReplicaVerificationResponse;
}  // namespace v2

// Waits for the entry's readiness: OK without a signal; the signal's status (the load's
// outcome, whatever its code) once set; nothing when `timeout_ms` (> 0) passes first, so that a
// load that itself failed with DEADLINE_EXCEEDED is not taken for the wait running out. A
// timeout of 0 or less waits until it is set.
std::optional<absl::Status> wait_for_replica_ready(const ReplicaSessionTable::Entry& entry,
                                                   int64_t timeout_ms);

// The milliseconds a lifecycle wait may take: `cap_ms`, shortened to the whole milliseconds left
// before `deadline` (0 once it has passed, so the wait only looks).
int64_t lifecycle_wait_budget_ms(std::chrono::system_clock::time_point deadline,
                                 std::chrono::system_clock::time_point now, int64_t cap_ms);

// ConfirmReplica, UnloadReplica and WaitReplicaVerification: a client follows the replica it got
// under its replica_uuid. Waits are bounded by 30 s and the call's deadline. A verification
// outcome once recorded (in progress included) is answered at once. Unloading is
// destructive, so the servicer serves UnloadReplica to local callers only; here a replica stays
// loaded while any holder remains, whether or not the request names a pid. Verification is
// PASSED only for a load that checked its bytes against their digest; a replica whose bytes
// nothing checked answers UNSPECIFIED with a message saying so. A verification wait for a
// replica_uuid with neither a pending replica nor a recorded outcome, or with an artifact_id
// that is not its replica's, is NOT_FOUND; one without a replica_uuid INVALID_ARGUMENT.
//
// Stateless; the collaborators lock themselves and outlive the service. Thread-safe.
class ReplicaLifecycleService {
 public:
  struct Deps {
    IKernelStore* store = nullptr;  // null: no store engine (nothing to unload)
    RefTracker* refs = nullptr;
    SessionsService* sessions = nullptr;
    SessionLifecycleManager* lifecycle = nullptr;  // may be null
    // Completes the device of a replica named by its disk path (null: the process-wide one).
    const store::replica::GpuUuidRegistry* gpu_uuids = nullptr;
    int64_t max_wait_ms = 30000;  // the longest wait of a confirm or verification wait
  };

  explicit ReplicaLifecycleService(Deps deps) : deps_(deps) {}

  grpc::Status confirm_replica(RpcContext& context, const v2::ConfirmReplicaRequest& request,
                               v2::ConfirmReplicaResponse& response) const;
  grpc::Status unload_replica(RpcContext& context, const v2::UnloadReplicaRequest& request,
                              v2::UnloadReplicaResponse& response) const;
  grpc::Status wait_replica_verification(RpcContext& context,
                                         const v2::WaitReplicaVerificationRequest& request,
                                         v2::WaitReplicaVerificationResponse& response) const;

 private:
  const Deps deps_;
};

}  // namespace marrowgate::daemon

#pragma once

#include "grpcpp/support/status.h"

namespace marrowgate::daemon {

class RpcContext;
class SessionLifecycleManager;
class SessionsService;

namespace v2 {
class QueryReplicaStatusRequest;
class QueryReplicaStatusResponse;
class WaitReplicaStatusRequest;
class WaitReplicaStatusResponse;
class ReleaseReplicaRequest;
class ReleaseReplicaResponse;
}  // namespace v2

// The bodies of QueryReplicaStatus, WaitReplicaStatus and ReleaseReplica: a client that asked
// for a replica without waiting holds a ticket whose replica_uuid names a session; these calls
// report the state of the request behind it, wait a bounded time for it, or drop the ticket.
// The request's own failure is reported inside the reply's status, never as the call's code.
// Thread-safe; holds no lock (the sessions service and the readiness signals lock themselves).
// A waiting call blocks only its own thread and looks at its budget and at cancellation at least
// every 250 ms.
class ReplicaStatusController {
 public:
  // `lifecycle` may be null.
  ReplicaStatusController(SessionsService* sessions, SessionLifecycleManager* lifecycle)
      : sessions_(sessions), lifecycle_(lifecycle) {}

  // INVALID_ARGUMENT "ticket.replica_uuid is required"; NOT_FOUND "replica_uuid not found".
  grpc::Status query_replica_status(RpcContext& context,
                                    const v2::QueryReplicaStatusRequest& request,
                                    v2::QueryReplicaStatusResponse* response) const;
  // As query; CANCELLED "request cancelled" when the call is cancelled while it waits. A used-up
  // budget (timeout_ms or the call's deadline) answers OK with status DEGRADED "replica wait
  // budget exhausted".
  grpc::Status wait_replica_status(RpcContext& context, const v2::WaitReplicaStatusRequest& request,
                                   v2::WaitReplicaStatusResponse* response) const;
  // INVALID_ARGUMENT "ticket.replica_uuid is required"; otherwise OK with `released` telling
  // whether a session existed.
  grpc::Status release_replica(RpcContext& context, const v2::ReleaseReplicaRequest& request,
                               v2::ReleaseReplicaResponse* response) const;

 private:
  SessionsService* const sessions_;
  SessionLifecycleManager* const lifecycle_;
};

}  // namespace marrowgate::daemon

#pragma once

#include <atomic>

#include "grpcpp/support/status.h"

namespace marrowgate::daemon {

class RpcContext;

namespace v2 {
class StartPersistenceRequest;
class StartPersistenceResponse;
class QueryPersistenceStatusRequest;
class QueryPersistenceStatusResponse;
}  // namespace v2

// The bodies of StartPersistence and QueryPersistenceStatus. They check the request and hand it
// to the persistence manager, which writes artifacts to shared disk in the background. The
// daemon has no persistence manager yet, so after the request checks both answer
// FAILED_PRECONDITION "persistence manager unavailable". Thread-safe; holds no lock.
class PersistenceController {
 public:
  // `shutting_down`: the daemon kernel's shutdown flag, read only; null reads as never set.
  explicit PersistenceController(const std::atomic<bool>* shutting_down)
      : shutting_down_(shutting_down) {}

  // INVALID_ARGUMENT "artifact_id is required"; UNAVAILABLE "daemon is shutting down";
  // FAILED_PRECONDITION "persistence manager unavailable".
  grpc::Status start_persistence(RpcContext& context, const v2::StartPersistenceRequest& request,
                                 v2::StartPersistenceResponse* response) const;
  // INVALID_ARGUMENT "task_id or artifact_id is required"; FAILED_PRECONDITION "persistence
  // manager unavailable".
  grpc::Status query_persistence_status(RpcContext& context,
                                        const v2::QueryPersistenceStatusRequest& request,
                                        v2::QueryPersistenceStatusResponse* response) const;

 private:
  const std::atomic<bool>* const shutting_down_;
};

}  // namespace marrowgate::daemon

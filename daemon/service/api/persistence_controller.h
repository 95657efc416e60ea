#pragma once

#include <atomic>
#include <cstddef>

#include "grpcpp/support/status.h"

namespace marrowgate::daemon {

class PersistenceManager;
class RpcContext;

namespace v2 {
class StartPersistenceRequest;
class StartPersistenceResponse;
class QueryPersistenceStatusRequest;
class QueryPersistenceStatusResponse;
}  // namespace v2

// The bodies of StartPersistence and QueryPersistenceStatus. They check the request, hand it to
// the persistence manager (which copies artifacts to shared disk and other nodes in the
// background) and copy the task's state into the reply. Without a manager both answer
// FAILED_PRECONDITION "persistence manager unavailable" after their request checks. Thread-safe;
// holds no lock.
class PersistenceController {
 public:
  // `shutting_down`: the daemon kernel's shutdown flag, read only; null reads as never set.
  // `manager` may be null.
  explicit PersistenceController(const std::atomic<bool>* shutting_down,
                                 PersistenceManager* manager = nullptr)
      : shutting_down_(shutting_down), manager_(manager) {}

  // The longest key hint a task keeps, as ids are bounded.
  static constexpr size_t kMaxKeyHintBytes = 1024;

  // INVALID_ARGUMENT "artifact_id is required", then "key_hint is longer than 1024 bytes";
  // UNAVAILABLE "daemon is shutting down";
  // FAILED_PRECONDITION "persistence manager unavailable"; the store policy's refusal; the
  // caller check's refusal; the manager's refusal (RESOURCE_EXHAUSTED "unfinished persistence task
  // capacity exceeded ..." for the caller's tasks not yet finished, FAILED_PRECONDITION "no stable
  // DRAM replica or active lease for artifact: ...").
  grpc::Status start_persistence(RpcContext& context, const v2::StartPersistenceRequest& request,
                                 v2::StartPersistenceResponse* response) const;
  // INVALID_ARGUMENT "task_id or artifact_id is required"; FAILED_PRECONDITION "persistence
  // manager unavailable"; NOT_FOUND "persistence task not found".
  grpc::Status query_persistence_status(RpcContext& context,
                                        const v2::QueryPersistenceStatusRequest& request,
                                        v2::QueryPersistenceStatusResponse* response) const;
  // The daemon has no wait form of the status: WaitPersistenceStatus is UNIMPLEMENTED with this
  // text, which says what answers instead.
  static constexpr char kWaitPersistenceStatusUnimplemented[] =
      "WaitPersistenceStatus is not served: the daemon has no wait form of the persistence "
      "status; call QueryPersistenceStatus with the task_id until its state is SUCCESS, "
      "DEGRADED or FAILED";

 private:
  const std::atomic<bool>* const shutting_down_;
  PersistenceManager* const manager_;
};

}  // namespace marrowgate::daemon

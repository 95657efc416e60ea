/*
 * Starts persistence tasks and reports on them for RPC callers, leaving the work to the
 * persistence manager. start_persistence checks the request, settles the store policy and the
 * caller to charge, and hands these to the manager; query_persistence_status looks a task up and
 * copies its state, shard by shard, into the response. The task_id returned by the first call is a
 * key for the second. Errors are built as absl statuses and converted on return, and the context
 * is marked OK on success alone.
 */
#include "daemon/service/api/persistence_controller.h"

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/store/records/store_policy.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

grpc::Status no_manager() {
  return to_grpc_status(absl::FailedPreconditionError("persistence manager unavailable"));
}

// A plain cast with no mapping, so the manager's state numbers must keep the values of
// v2::PersistenceState, for tasks and shards alike.
v2::PersistenceState wire_state(int32_t state) { return static_cast<v2::PersistenceState>(state); }

}  // namespace

grpc::Status PersistenceController::start_persistence(
    RpcContext& context, const v2::StartPersistenceRequest& request,
    v2::StartPersistenceResponse* response) const {
  if (request.artifact_id().empty()) {
    return to_grpc_status(absl::InvalidArgumentError("artifact_id is required"));
  }
  // A task keeps its key hint for good, in memory and in its line of the task log.
  if (request.key_hint().size() > kMaxKeyHintBytes) {
    return to_grpc_status(absl::InvalidArgumentError(
        absl::StrCat("key_hint is longer than ", kMaxKeyHintBytes, " bytes")));
  }
  // A null flag counts as running. query_persistence_status has no such test, so status can still
  // be asked for during shutdown.
  if (shutting_down_ != nullptr && shutting_down_->load()) {
    return to_grpc_status(absl::UnavailableError("daemon is shutting down"));
  }
  if (manager_ == nullptr) return no_manager();
  // Null stands for a request without a policy, so an absent policy and an empty one reach the
  // normalizer as different inputs.
  absl::StatusOr<store::ResolvedStorePolicy> policy =
      store::normalize_store_policy(request.has_policy() ? &request.policy() : nullptr);
  if (!policy.ok()) return to_grpc_status(policy.status());
  // Charged to the caller as the connection names it (its process here, its host elsewhere).
  absl::StatusOr<ShareOwner> caller =
      context.server_context() != nullptr
          ? materialization_target_storage::identify_caller(context.server_context()->peer())
          : ShareOwner::daemon();
  // A caller that cannot be identified is refused before a task is started. Without a server
  // context there is no peer to read, and the daemon itself is charged.
  if (!caller.ok()) return to_grpc_status(caller.status());
  absl::StatusOr<PersistenceTaskState> task =
      manager_->start(request.artifact_id(), *policy, request.key_hint(), *caller);
  if (!task.ok()) return to_grpc_status(task.status());
  response->set_task_id(task->task_id);
  response->set_plan_id(task->plan_id);
  response->set_state(wire_state(task->state));
  response->set_progress(task->progress);
  if (!task->degraded_reason.empty()) response->set_degraded_reason(task->degraded_reason);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status PersistenceController::query_persistence_status(
    RpcContext& context, const v2::QueryPersistenceStatusRequest& request,
    v2::QueryPersistenceStatusResponse* response) const {
  if (request.task_id().empty() && request.artifact_id().empty()) {
    return to_grpc_status(absl::InvalidArgumentError("task_id or artifact_id is required"));
  }
  if (manager_ == nullptr) return no_manager();
  // task_id wins when both ids are given, and artifact_id is then not looked at.
  std::optional<PersistenceTaskState> task =
      !request.task_id().empty() ? manager_->query_task(request.task_id())
                                 : manager_->query_latest_for_artifact(request.artifact_id());
  if (!task.has_value()) {
    return to_grpc_status(absl::NotFoundError("persistence task not found"));
  }
  // After a lookup by artifact this is the id of the task found, which the caller can use in later
  // queries.
  response->set_task_id(!request.task_id().empty() ? request.task_id() : task->task_id);
  response->set_artifact_id(task->artifact_id);
  response->set_plan_id(task->plan_id);
  response->set_state(wire_state(task->state));
  response->set_progress(task->progress);
  if (!task->degraded_reason.empty()) response->set_degraded_reason(task->degraded_reason);
  if (!task->last_error.empty()) response->set_last_error(task->last_error);
  for (const PersistenceShardState& shard : task->shards) {
    v2::PersistenceShardStatus* out = response->add_shards();
    if (!shard.shard_id.empty()) out->set_shard_id(shard.shard_id);
    out->set_shard_idx(shard.shard_idx);
    out->set_state(wire_state(shard.state));
    out->set_progress(shard.progress);
    if (!shard.degraded_reason.empty()) out->set_degraded_reason(shard.degraded_reason);
    if (!shard.last_error.empty()) out->set_last_error(shard.last_error);
    // target_nodes and lease_ids are parallel lists: entry i of both comes from the same target,
    // so code that adds to one must add to the other. Targets n1/l1 and n2/l2 give [n1, n2] and
    // [l1, l2].
    for (const PersistenceTargetState& target : shard.targets) {
      out->add_target_nodes(target.node_id);
      out->add_lease_ids(target.lease_id);
    }
  }
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

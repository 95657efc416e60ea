// StartPublishTargetReplica: the publish as a long-running operation. The front door takes the
// operation's place on this daemon first (the tracker: one run per operation id), then the Global
// Store's operation lease, writes RUNNING with a continuation snapshot and hands the run to the
// CPU executor, which writes SUCCESS or FAILED when the publish ends. Every way out releases what
// was taken so far: the tracker entry, the lifecycle use guard and the operation lease.

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_publish_service.h"
#include "daemon/service/targets/target_publish_service_internal.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/worker_identity.h"
#include "glog/logging.h"
#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::daemon {

namespace op = ::marrowgate::operation::v1;
using target_publication::Currentness;

namespace {

// Five minutes, in milliseconds. A finished or abandoned start gives the lease back through
// OperationLeaseRelease, so the TTL matters when that release never reaches the store, for example
// because the daemon process died.
constexpr uint64_t kOperationLeaseTtlMs = 300000;

// Does nothing without a kernel or a guard id, so exits that hold no guard may call it too. A
// failed release is only logged, since the caller's own result is already settled. The warning is
// printed directly before the status and must bring its own separator.
void release_use_guard(LifecycleKernel* kernel, const std::string& guard_id,
                       absl::string_view warning) {
  if (kernel == nullptr || guard_id.empty()) return;
  const absl::Status released = kernel->release_use_guard(guard_id);
  if (!released.ok()) LOG(WARNING) << warning << released;
}

// Prefers the kernel identity, then the worker id, then a fixed name, so the lease request always
// carries a non-empty owner.
std::string operation_lease_owner_id(const TargetPublishService::Dep& dep) {
  if (dep.worker_identity == nullptr) return "unknown-daemon";
  std::string id = dep.worker_identity->kernel_identity();
  if (id.empty()) id = dep.worker_identity->worker_id();
  return id.empty() ? "unknown-daemon" : id;
}

// Packs the reference, wrapped in its metadata message, into an Any, so the type travels with the
// bytes and a reader can check it before unpacking.
google::protobuf::Any publish_operation_snapshot(const op::OperationRef& ref) {
  op::OperationContinuationMetadata metadata;
  *metadata.mutable_ref() = ref;
  google::protobuf::Any any;
  any.PackFrom(metadata);
  return any;
}

// Releases the operation lease once, however the run or the front door ends.
class OperationLeaseRelease {
 public:
  OperationLeaseRelease(std::shared_ptr<store::components::IGlobalStoreClient> store,
                        std::string lease_token, std::string operation_id)
      : store_(std::move(store)),
        lease_token_(std::move(lease_token)),
        operation_id_(std::move(operation_id)) {}
  // A copy would hold the same token and release it a second time; ownership moves through
  // unique_ptr instead.
  OperationLeaseRelease(const OperationLeaseRelease&) = delete;
  OperationLeaseRelease& operator=(const OperationLeaseRelease&) = delete;
  ~OperationLeaseRelease() {
    if (released_ || store_ == nullptr || lease_token_.empty()) return;
    released_ = true;
    op::ReleaseOperationLeaseRequest request;
    request.set_lease_token(lease_token_);
    // A destructor has no caller to report to, so a failure is logged and the lease is left to run
    // out by its TTL.
    const absl::StatusOr<op::ReleaseOperationLeaseResponse> released =
        store_->release_operation_lease(request);
    if (!released.ok()) {
      LOG(WARNING) << "release_operation_lease failed for op=" << operation_id_ << ": "
                   << released.status();
    }
  }

 private:
  // Shared ownership, because the release may happen on the executor long after the RPC that took
  // the lease has returned.
  const std::shared_ptr<store::components::IGlobalStoreClient> store_;
  const std::string lease_token_;
  const std::string operation_id_;
  bool released_ = false;
};

// At the end of a run: the tracker entry, then the use guard. Also when the executor drops the
// run without running it (after a drain), so nothing stays taken.
class PublishCompletionGuard {
 public:
  PublishCompletionGuard(std::shared_ptr<TargetPublishService::PublishOperationTracker> tracker,
                         std::string operation_id, LifecycleKernel* kernel, std::string guard_id)
      : tracker_(std::move(tracker)),
        operation_id_(std::move(operation_id)),
        kernel_(kernel),
        guard_id_(std::move(guard_id)) {}
  PublishCompletionGuard(const PublishCompletionGuard&) = delete;
  PublishCompletionGuard& operator=(const PublishCompletionGuard&) = delete;
  ~PublishCompletionGuard() {
    // From here on a new start of the same operation id can pass the tracker on this daemon, so
    // this must not happen before the terminal update has been attempted.
    tracker_->erase(operation_id_);
    release_use_guard(kernel_, guard_id_,
                      "publish_target_replica: failed to release lifecycle use guard: ");
  }

 private:
  const std::shared_ptr<TargetPublishService::PublishOperationTracker> tracker_;
  const std::string operation_id_;
  // Borrowed, not owned: the kernel has to outlive the queued run.
  LifecycleKernel* const kernel_;
  const std::string guard_id_;
};

// What one started publish holds while it runs on the executor; destroying it (at the end of the
// run, or unrun) completes it, then releases the operation lease.
struct StartedPublish {
  // Keeps the dependencies, the registry and the tracker alive for the run, even if the service
  // object is destroyed meanwhile.
  std::shared_ptr<TargetPublishService::Shared> shared;
  TargetPublishService::TargetPublicationFrontDoorContext context;
  std::string operation_id;
  // Sent with the terminal update, so that the store can tell this run's write from that of
  // another lease holder.
  uint64_t lease_generation = 0;
  uint32_t ttl_ms = 0;
  // Declared before the completion guard on purpose: members are destroyed in reverse, so the
  // tracker entry and the use guard go first and the operation lease last. Swapping the two fields
  // would swap that order.
  std::unique_ptr<OperationLeaseRelease> lease;
  std::unique_ptr<PublishCompletionGuard> completion;
};

// Turns the publish result into the operation's last state. Success carries the packed response
// and no error; failure carries the status both as message and as structured error, and no result.
op::UpdateOperationRequest terminal_update(const StartedPublish& run,
                                           const absl::StatusOr<v2::PublishTargetReplicaResponse>& r) {
  op::UpdateOperationRequest update;
  update.set_operation_id(run.operation_id);
  update.set_lease_generation(run.lease_generation);
  if (r.ok()) {
    google::protobuf::Any result;
    // The started form has already answered its client, so the lease id and replica id reach it
    // only through this packed response.
    result.PackFrom(*r);
    *update.mutable_status() = target_publication::make_operation_status(
        op::OPERATION_STATE_SUCCESS, "publish_target_replica completed", absl::OkStatus(),
        &result);
  } else {
    *update.mutable_status() = target_publication::make_operation_status(
        op::OPERATION_STATE_FAILED, std::string(r.status().message()), r.status(), nullptr);
  }
  return update;
}

// Takes the run by value, so its guards fire when this function returns, after the terminal update
// was tried. Releasing the lease earlier would let another owner take the operation before its
// outcome is written.
void run_publish_target_replica_operation(StartedPublish run) {
  const TargetPublishService::Dep& dep = run.shared->dep;
  // The context is moved out here; what follows reads only the operation id and the lease
  // generation from the run.
  const absl::StatusOr<v2::PublishTargetReplicaResponse> published =
      target_publication::execute_publish_target_replica(
          dep, run.shared->registry, std::move(run.context), run.operation_id, run.ttl_ms);
  const absl::Status updated = dep.global_store->update_operation(terminal_update(run, published));
  if (!updated.ok()) {
    LOG(WARNING) << "publish_target_replica: failed to update terminal operation state for op="
                 << run.operation_id << ": " << updated;
  }
}

}  // namespace

namespace target_publication {

// The error is written only for a non-OK status and the result only for a non-null pointer, which
// is copied. Whether a failure is retryable follows from its code alone: Unavailable is,
// AlreadyExists is not.
op::OperationStatus make_operation_status(op::OperationState state, std::string message,
                                          const absl::Status& status,
                                          const google::protobuf::Any* result) {
  op::OperationStatus out;
  out.set_state(state);
  out.set_message(std::move(message));
  if (!status.ok()) {
    *out.mutable_error() =
        rules::make_operation_error(status, rules::is_retryable_publication_failure(status.code()));
  }
  if (result != nullptr) *out.mutable_result() = *result;
  return out;
}

}  // namespace target_publication

// An OK answer means that the operation can be followed through the returned reference, not that
// the replica is published. Up to the point where the run is built, each exit has to undo by hand
// the tracker entry and the use guard; the lease object undoes itself.
grpc::Status TargetPublishService::start_publish_target_replica(
    RpcContext& context, const v2::PublishTargetReplicaRequest& request,
    v2::StartPublishTargetReplicaResponse& response) {
  const Dep& dep = shared_->dep;
  AdmittedPublish admitted;
  // On a refusal this still fills in the use guard id if the credential had already been
  // validated, so a failed door can leave a guard to release.
  const grpc::Status door = admit_publish_(context, request, /*started=*/true, admitted);
  // Reads the guard id at the time of the call. With "shutdown" the logged text ends in "after
  // shutdown: ", followed by the status.
  auto release_guard = [&](absl::string_view after) {
    release_use_guard(dep.lifecycle_kernel, admitted.use_guard_id,
                      absl::StrCat("publish_target_replica: failed to release lifecycle use guard "
                                   "after ",
                                   after, ": "));
  };
  if (!door.ok()) {
    switch (admitted.reject) {
      case AdmittedPublish::Reject::kScope:
        release_guard("scope reject");
        break;
      case AdmittedPublish::Reject::kBinding:
        release_guard("binding-current reject");
        break;
      case AdmittedPublish::Reject::kOwnerLoss:
        release_guard("owner-loss reject");
        break;
      case AdmittedPublish::Reject::kStale:
        release_guard("stale-current reject");
        break;
      // The refusal came before a use guard was obtained, so there is nothing to release.
      case AdmittedPublish::Reject::kNone:
        break;
    }
    return door;
  }
  // Built after admission, which may have adopted the request's operation id and reloaded the
  // record. It is put in the response before the exits below, because the duplicate and the
  // already-leased cases answer OK with nothing but this reference.
  const op::OperationRef ref = target_publication::make_publish_operation_ref(admitted.context.record);
  *response.mutable_operation() = ref;

  // The run of this operation on this daemon first: a second start must not take a lease that
  // nobody releases (a new lease generation fences the first run, whose terminal update is then
  // refused, leaving the operation RUNNING for its waiters until the lease lapses), nor write
  // RUNNING over the first run's state.
  if (!shared_->tracker->insert(ref.operation_id())) {
    // Only this call's use guard is released. The tracker entry belongs to the first run, and
    // erasing it would let a third start through while that run is still going.
    release_guard("duplicate local start");
    context.mark_ok();
    return grpc::Status::OK;
  }
  op::AcquireOperationLeaseRequest acquire;
  acquire.set_operation_id(ref.operation_id());
  acquire.set_kind(ref.kind());
  acquire.set_target_artifact_id(ref.target_artifact_id());
  acquire.set_owner_id(operation_lease_owner_id(dep));
  acquire.set_ttl_ms(kOperationLeaseTtlMs);
  const absl::StatusOr<op::AcquireOperationLeaseResponse> acquired =
      dep.global_store->acquire_operation_lease(acquire);
  // Two different outcomes share the tracker cleanup, since this daemon runs nothing in either:
  // the call itself failed, which is an error to the client, or the store answered that the lease
  // was not granted, which is not.
  if (!acquired.ok() || !acquired->acquired()) {
    shared_->tracker->erase(ref.operation_id());
    if (!acquired.ok()) {
      release_guard("acquire failure");
      return to_grpc_status(acquired.status());
    }
    // Another owner runs the operation: the client follows it through the reference.
    release_guard("attach_existing");
    context.mark_ok();
    return grpc::Status::OK;
  }
  // From here the lease is released on return by this object, so the failure exits below do not
  // mention it.
  auto lease = std::make_unique<OperationLeaseRelease>(
      dep.global_store, acquired->lease().lease_token(), ref.operation_id());

  op::UpdateOperationRequest running;
  running.set_operation_id(ref.operation_id());
  // The generation just granted goes with each update of this operation, here and at its end.
  running.set_lease_generation(acquired->lease().lease_generation());
  running.mutable_status()->set_state(op::OPERATION_STATE_RUNNING);
  running.mutable_status()->set_message("publish_target_replica running");
  *running.mutable_snapshot() = publish_operation_snapshot(ref);
  // Nothing has been queued yet, so a refused RUNNING write ends the start with that error rather
  // than running a publish whose waiters could not see it.
  if (absl::Status updated = dep.global_store->update_operation(running); !updated.ok()) {
    shared_->tracker->erase(ref.operation_id());
    release_guard("initial update failure");
    return to_grpc_status(updated);
  }

  // Stays empty without a runtime or once it is shutting down; both cases, like an empty executor
  // from the runtime, take the branch below.
  common::Executor::KeepAlive executor;
  if (dep.runtime != nullptr && !dep.runtime->is_shutting_down()) {
    executor = dep.runtime->cpu_executor();
  }
  if (!executor) {
    // No executor to run on: the operation ends now rather than staying RUNNING for ever.
    const absl::Status shutting = absl::UnavailableError("daemon is shutting down");
    op::UpdateOperationRequest failed;
    failed.set_operation_id(ref.operation_id());
    failed.set_lease_generation(acquired->lease().lease_generation());
    *failed.mutable_status() = target_publication::make_operation_status(
        op::OPERATION_STATE_FAILED, std::string(shutting.message()), shutting, nullptr);
    // The client is told Unavailable whether or not this write succeeds.
    if (absl::Status updated = dep.global_store->update_operation(failed); !updated.ok()) {
      LOG(WARNING) << "publish_target_replica: failed to update terminal operation state for op="
                   << ref.operation_id() << ": " << updated;
    }
    shared_->tracker->erase(ref.operation_id());
    release_guard("shutdown");
    return to_grpc_status(shutting);
  }

  // Ownership passes to the run from here. The code below must not erase the tracker entry or call
  // release_guard again, because the completion guard does both.
  StartedPublish run;
  run.shared = shared_;
  // Moves only the context; the use guard id is a separate field of the admission and is still
  // read below.
  run.context = std::move(admitted.context);
  run.operation_id = ref.operation_id();
  run.lease_generation = acquired->lease().lease_generation();
  // Zero stands for a TTL the client did not give, as in the synchronous form.
  run.ttl_ms = request.has_ttl_ms() ? request.ttl_ms() : 0;
  run.lease = std::move(lease);  // the run releases the lease and the rest itself now
  run.completion = std::make_unique<PublishCompletionGuard>(
      shared_->tracker, ref.operation_id(), dep.lifecycle_kernel, admitted.use_guard_id);
  // The run holds unique_ptrs, so the closure can be moved but not copied, and it is mutable so
  // that the run can be moved out of it. A closure destroyed without being called still releases
  // everything through those members.
  executor->add([run = std::move(run)]() mutable {
    run_publish_target_replica_operation(std::move(run));
  });
  context.mark_ok();
  return grpc::Status::OK;
}

// Checks that a reference still describes a live, current publication on this daemon.
// Contradictions and staleness give FailedPrecondition; a lost owner or record gives Unavailable.
// References of another kind pass unchecked, so OK says nothing about them.
absl::Status TargetPublishService::validate_publish_operation(const op::OperationRef& ref,
                                                              absl::Time now) const {
  if (ref.kind() != "publish_target_replica") return absl::OkStatus();
  auto refuse = [](absl::string_view what) {
    return absl::FailedPreconditionError(absl::StrCat("publish operation ", what));
  };
  if (ref.authority_scope_kind() != "workflow_owner") return refuse("authority_scope_kind mismatch");
  if (ref.authority_scope_id().empty()) return refuse("authority_scope_id is required");
  if (ref.attachment_kind() != "target_publication") return refuse("attachment_kind mismatch");
  if (ref.recovery_class() != "ephemeral_process_local") return refuse("recovery_class mismatch");
  // For a publish the authority scope id is the publication id, which is the registry's key.
  std::optional<Record> record =
      shared_->registry->find_active(ref.authority_scope_id(), now, /*check_expiry=*/true);
  if (!record.has_value()) return absl::UnavailableError("publish workflow owner lost");
  // Completes the local copy before the comparisons below use it.
  target_publication::ensure_publication_defaults(*record);
  // The id is derived again from the record rather than believed: scope "pub-1" goes with
  // "publish-target:pub-1", and a reference that pairs it with another publication's operation is
  // refused.
  if (ref.operation_id() != rules::publish_target_operation_id(record->publication_id)) {
    return refuse("operation_id mismatch");
  }
  // An empty artifact id is accepted as unspecified; only one that is set and differs is refused.
  if (!ref.target_artifact_id().empty() &&
      ref.target_artifact_id() != record->selection.artifact_id()) {
    return refuse("target_artifact_id mismatch");
  }
  // The record was found above, but its owner or its value may have moved on since it was issued.
  // Lost and absent state share one answer here, whereas the front door words them differently.
  switch (target_publication::classify_publication_currentness(*shared_->registry, *record, now)
              .first) {
    case Currentness::kOwnerLost:
    case Currentness::kMissing:
      return absl::UnavailableError("publish workflow owner lost");
    case Currentness::kStale:
      return refuse("attachment is stale");
    case Currentness::kCurrent:
      break;
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon

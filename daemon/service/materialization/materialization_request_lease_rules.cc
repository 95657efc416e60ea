/*
 * Decides whether a request may proceed and which pid its lease binds to, and answers GPU requests
 * from client memory leased on another device. On that second path try_satisfy_lip_fast_path gives
 * LipBridge a callback, which the bridge calls with the copy's key before it writes the IPC
 * handle. The session is therefore bound first and the CUDA IPC lease attached last. State lives
 * in the manager and the tables passed in.
 */
#include "daemon/service/materialization/materialization_request_lease_rules.h"

#include <utility>

#include "core/common/status_macros.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/materialization/materialization_replica_handle_utils.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_request_common {

using store::loading::ReplicaKey;

// The order of the checks decides which error a caller sees: a remote request that waits with
// NO_LEASE gets PermissionDenied, not InvalidArgument.
absl::StatusOr<LeaseContext> resolve_lease_context(const LeaseRequest& request) {
  const absl::string_view peer(request.peer.data(), request.peer.size());
  const bool local = materialization_target_storage::is_local_peer(peer);
  const bool no_lease = request.lease_mode == v2::LEASE_MODE_NO_LEASE;
  if (request.wait_for_completion && !local) {
    return absl::PermissionDeniedError(
        "wait_for_completion materialization is local-only (loopback/UDS)");
  }
  if (request.wait_for_completion && no_lease) {
    return absl::InvalidArgumentError("lease_mode=NO_LEASE requires wait_for_completion=false");
  }
  // The pid a lease is bound to is charged with the lease's export and ends it when it exits: it
  // must be the caller's. Taken on the caller's word, one client could spend another live
  // process's descriptor share, or bind leases to pid 1 or the daemon, which never end.
  if (!request.target_is_cpu) {
    // A remote caller's pid means nothing on this host, so it becomes 0, as it does with NO_LEASE.
    // A 0 passes the check below and binds no process.
    const int32_t pid = local && !no_lease ? request.pid : 0;
    MG_RETURN_IF_ERROR(materialization_target_storage::verify_declared_pid(peer, pid, "pid"));
    return LeaseContext{local, no_lease, pid};
  }
  // Comes before the locality rule, so a remote caller may target the CPU as long as it takes no
  // lease.
  if (no_lease) return LeaseContext{local, true, 0};
  if (!local) {
    return absl::PermissionDeniedError("CPU shared-memory materialization is local-only");
  }
  // Stricter than for a GPU target, where pid 0 is accepted and simply binds nothing.
  if (request.pid <= 0) return absl::InvalidArgumentError("pid is required for CPU handle leases");
  if (!request.cpu_shared_memory_enabled) {
    return absl::FailedPreconditionError("cpu_shared_memory is disabled");
  }
  if (!request.has_handle_leases) {
    return absl::FailedPreconditionError("local handle plane is disabled (no handle leases)");
  }
  MG_RETURN_IF_ERROR(materialization_target_storage::verify_caller_pid(peer, request.pid, "pid"));
  return LeaseContext{true, false, request.pid};
}

bool LipBridge::has_active_lease(std::string_view artifact_id, int32_t device_id) const {
  return manager_ != nullptr && manager_->has_active_lease(artifact_id, device_id);
}

absl::StatusOr<bool> LipBridge::serve_from_lease(
    std::string_view artifact_id, int32_t device_id,
    const std::function<void(const ReplicaKey&)>& on_copy, v2::MemCopyHandle* out) const {
  // Checked before the manager, so a null output is reported even when no lease could be served.
  if (out == nullptr) return absl::InvalidArgumentError("out_handle is null");
  if (manager_ == nullptr) return false;
  std::optional<LipLease> lease = manager_->find_active_lease_for_artifact(artifact_id);
  if (!lease.has_value()) return false;
  // An error and not false: the fast path passes it on, and on_copy has not run, so no session is
  // bound.
  if (lease->device_id == device_id) {
    return absl::FailedPreconditionError(
        "lease_in_place not supported for same device_id consumers");
  }
  absl::StatusOr<std::string> ipc =
      manager_->copy_lease_to_device(device_id, lease->canonical_index_json, lease->total_size,
                                     lease->owner(), lease->segments, lease->storages);
  if (!ipc.ok()) return ipc.status();
  // The key names the consumer's device, not the lease's, because the session and its holder
  // belong to the copy.
  ReplicaKey key{std::string(artifact_id), std::nullopt,
                 store::replica::GpuUuidRegistry::instance().gpu_location(device_id), 0};
  // Must be callable once a lease is served; an empty std::function would throw here.
  on_copy(key);
  out->set_cuda_ipc_handle(*std::move(ipc));
  return true;
}

absl::StatusOr<LipFastPathResult> try_satisfy_lip_fast_path(
    const LipBridge& bridge, SessionsService& sessions, RefTracker& refs,
    HandleLeaseRegistry* leases, SessionLifecycleManager* lifecycle,
    const LipFastPathRequest& request, v2::MemCopyHandle& out_handle,
    const std::function<void()>& on_lease_failure) {
  std::optional<ReplicaKey> copied;
  // Starts as OK, so the check below passes when nothing was copied and the callback never ran.
  absl::Status bind_status;
  auto on_copy = [&](const ReplicaKey& key) {
    copied = key;
    bind_status = materialization_replica_handle::bind_replica_session(
        sessions, refs, key, nullptr, request.replica_uuid, request.pid, request.track_pid_ref,
        /*load_verified=*/false);
  };
  absl::StatusOr<bool> served =
      bridge.serve_from_lease(request.artifact_id, request.device_id, on_copy, &out_handle);
  // serve_from_lease cannot see a failed binding and still returns true, so this status has to be
  // looked at first.
  if (!bind_status.ok()) return bind_status;
  if (!served.ok()) return served.status();
  if (*served && copied.has_value()) {
    materialization_replica_handle::attach_cuda_ipc_lease(
        *copied, request.pid, leases, lifecycle, on_lease_failure, request.log_label, out_handle);
  }
  return LipFastPathResult{*served, copied};
}

}  // namespace marrowgate::daemon::materialization_request_common

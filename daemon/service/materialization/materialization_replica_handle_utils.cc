/*
 * Hands a loaded replica to a client process: it ties the replica to a session and a process
 * reference, then fills the reply with a CUDA IPC or CPU memfd handle and its lease.
 * export_replica_handle drives this, binding first and exporting second. The binding step reports
 * what it newly created, so a failed export takes back that much and no more.
 */
#include "daemon/service/materialization/materialization_replica_handle_utils.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/cuda/cuda_ipc.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/sessions_service.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_replica_handle {

using store::loading::ReplicaKey;

// The session is registered before the reference is added, so an error return leaves no new
// reference behind. binding is written only on success and may be null for a caller that does not
// need to undo.
absl::Status bind_replica_session(SessionsService& sessions, RefTracker& refs,
                                  const ReplicaKey& key,
                                  std::shared_ptr<common::ReadySignal<absl::Status>> ready_signal,
                                  std::string_view replica_uuid, int32_t pid, bool track_pid_ref,
                                  bool load_verified, SessionBinding* binding) {
  SessionBinding made;
  // An empty uuid means that no session is wanted. The reference below can still be added.
  if (!replica_uuid.empty()) {
    absl::Status status =
        sessions.register_replica_session(std::string(replica_uuid), key, std::move(ready_signal),
                                          load_verified, &made.session_created);
    if (!status.ok()) return status;
  }
  if (track_pid_ref && pid > 0) {
    // The holders must be read before add_ref, since afterwards pid would always be among them.
    // With holders {7}, pid 7 gives ref_added false and pid 9 gives true.
    const std::vector<int32_t> holders = refs.holders(key);
    made.ref_added = std::find(holders.begin(), holders.end(), pid) == holders.end();
    refs.add_ref(key, pid);
  }
  if (binding != nullptr) *binding = made;
  return absl::OkStatus();
}

absl::StatusOr<std::vector<uint32_t>> replica_chunk_ids(IKernelStore& store, const ReplicaKey& key,
                                                        uint64_t size_bytes, bool size_known) {
  // size_bytes counts only when size_known is true. Otherwise it is overwritten with the store's
  // figure, so callers may pass 0.
  if (!size_known) {
    absl::StatusOr<uint64_t> size = store.get_replica_size(key);
    if (!size.ok()) return size.status();
    size_bytes = *size;
  }
  return export_chunk_ids(size_bytes, store.artifact_chunk_bytes());
}

// Lease trouble never fails the export: it is logged and reported through the callback, and the
// handle already in out stays there. With pid 0 or below no lease is tried and the callback is not
// run.
void attach_cuda_ipc_lease(const ReplicaKey& key, int32_t pid, HandleLeaseRegistry* leases,
                           SessionLifecycleManager* lifecycle,
                           const std::function<void()>& on_lease_failure,
                           std::string_view log_label, v2::MemCopyHandle& out) {
  // The callback is optional, and calling an empty std::function would throw. It can run twice in
  // one call, when minting fails and the fallback lease fails too.
  auto failed = [&] {
    if (on_lease_failure) on_lease_failure();
  };
  bool minted = false;
  if (leases != nullptr && pid > 0) {
    absl::StatusOr<std::string> token = leases->mint_cuda_ipc_lease(key, pid);
    if (token.ok()) {
      out.set_lease_token(*token);
      minted = true;
    } else {
      LOG(WARNING) << "mint_cuda_ipc_lease failed (" << log_label << "): key=" << key
                   << " pid=" << pid << ": " << token.status();
      failed();
    }
  }
  // The fallback covers both a missing registry and a failed mint. It sets no lease token, so a
  // client may receive a handle without one.
  if (!minted && lifecycle != nullptr && pid > 0) {
    absl::StatusOr<uint64_t> lease = lifecycle->create_use_lease(key, pid, {});
    if (!lease.ok()) {
      LOG(WARNING) << "create_use_lease failed (" << log_label << "): key=" << key
                   << " pid=" << pid << ": " << lease.status();
      failed();
    }
  }
}

namespace {

// out is touched only after the last step that can fail, so an error leaves it unchanged.
absl::Status export_cpu_memfd(IKernelStore& store, HandleLeaseRegistry* leases,
                              const store::loading::ReplicaHandle& handle, int32_t pid,
                              v2::MemCopyHandle& out) {
  if (!handle.cpu_memfd_region.has_value()) {
    return absl::FailedPreconditionError("CPU memfd handle unavailable for replica");
  }
  if (leases == nullptr) {
    return absl::FailedPreconditionError("local handle plane is disabled (no handle leases)");
  }
  const auto& region = *handle.cpu_memfd_region;
  absl::StatusOr<std::vector<uint32_t>> chunks = replica_chunk_ids(store, handle.key, 0, false);
  // The store's own size is preferred. If the store cannot give it, the chunk list is worked out
  // from the mapped region's size instead.
  if (!chunks.ok()) chunks = replica_chunk_ids(store, handle.key, region.size_bytes, true);
  if (!chunks.ok()) return chunks.status();
  // The file descriptor goes to the lease registry only. The reply carries the size, the offset
  // and the token.
  absl::StatusOr<std::string> token = leases->mint_cpu_memfd_lease(
      handle.key, pid,
      {.fd = region.memfd,
       .size_bytes = region.size_bytes,
       .offset_bytes = region.offset_bytes,
       .own_memory_file = region.own_file},
      *chunks);
  if (!token.ok()) return token.status();
  v2::CpuMemfdHandle* memfd = out.mutable_cpu_memfd();
  memfd->set_size_bytes(region.size_bytes);
  memfd->set_offset_bytes(region.offset_bytes);
  out.set_lease_token(*token);
  return absl::OkStatus();
}

}  // namespace

absl::Status export_replica_handle(IKernelStore& store, SessionsService& sessions,
                                   RefTracker& refs, SessionLifecycleManager* lifecycle,
                                   HandleLeaseRegistry* leases,
                                   const store::loading::ReplicaHandle& handle,
                                   const ExportRequest& request, v2::MemCopyHandle& out) {
  SessionBinding binding;
  absl::Status bound =
      bind_replica_session(sessions, refs, handle.key, handle.ready, request.replica_uuid,
                           request.pid, request.track_pid_ref, handle.verified, &binding);
  if (!bound.ok()) return bound;

  // Starts as OK, so kNoExport falls through the branches as a success that binds the session and
  // reference without filling a handle.
  absl::Status status;
  if (request.export_kind == kCudaIpcLease) {
    if (!cuda::ipc_handle_is_set(handle.cuda_ipc_handle)) {
      status = absl::FailedPreconditionError("CUDA IPC handle unavailable for replica");
    } else {
      // The handle is copied as raw bytes with an explicit length, because it may contain zero
      // bytes that would cut a C string short.
      out.set_cuda_ipc_handle(std::string(reinterpret_cast<const char*>(&handle.cuda_ipc_handle),
                                          sizeof(handle.cuda_ipc_handle)));
      attach_cuda_ipc_lease(handle.key, request.pid, leases, lifecycle, request.on_lease_failure,
                            request.log_label, out);
    }
  } else if (request.export_kind == kCpuMemfdLease) {
    status = export_cpu_memfd(store, leases, handle, request.pid, out);
  } else if (request.export_kind != kNoExport) {
    status = absl::InvalidArgumentError("unsupported replica handle export kind");
  }
  // On success the session and the reference stay in place after the call.
  if (status.ok()) return status;

  // Undo only this call's work: another request may share the session or hold the replica.
  // Erasing a session this call did not make, dropping a reference it did not add, or unloading
  // a replica another process holds frees memory that process goes on reading through the
  // handle it was given (freed or another artifact's bytes).
  if (binding.session_created) sessions.remove_session(std::string(request.replica_uuid));
  // Must come before the has_holders check below, or this call's own reference would keep the
  // replica loaded.
  if (binding.ref_added) refs.remove_ref(handle.key, request.pid);
  // A named session that was already there blocks unloading even when no process holds the
  // replica. With no uuid, the holders alone decide.
  const bool session_kept = !request.replica_uuid.empty() && !binding.session_created;
  // The unload result is dropped so that the caller sees why the export failed.
  if (!session_kept && !refs.has_holders(handle.key)) (void)store.try_unload_replica(handle.key);
  return status;
}

}  // namespace marrowgate::daemon::materialization_replica_handle

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/ready_signal.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::store::loading {
struct ReplicaHandle;
}  // namespace marrowgate::store::loading

namespace marrowgate::daemon {

class HandleLeaseRegistry;
class IKernelStore;
class RefTracker;
class SessionLifecycleManager;
class SessionsService;

namespace v2 {
class MemCopyHandle;
}  // namespace v2

// Handing a loaded replica to the client that asked for it: the client's replica_uuid bound to
// the replica in the sessions service (with the client's pid as a holder), then a CUDA IPC
// handle or a CPU memfd lease written into the reply's MemCopyHandle. Stateless; every table
// touched locks itself and none is held across calls.
namespace materialization_replica_handle {

inline constexpr std::string_view kCudaIpcLease = "cuda_ipc_lease";
inline constexpr std::string_view kCpuMemfdLease = "cpu_memfd_lease";
inline constexpr std::string_view kNoExport = "none";

// What a binding did, so that a failed export undoes only that.
struct SessionBinding {
  bool session_created = false;  // this call made the replica_uuid's entry
  bool ref_added = false;        // this call entered the pid as a holder
};

// Registers `replica_uuid` (when not empty) for `key` and, with `track_pid_ref` and a positive
// pid, enters the pid as a holder. `load_verified`: the load checked the bytes against their
// digest (only then can the session's verification pass). Errors: the session table's.
absl::Status bind_replica_session(SessionsService& sessions, RefTracker& refs,
                                  const store::loading::ReplicaKey& key,
                                  std::shared_ptr<common::ReadySignal<absl::Status>> ready_signal,
                                  std::string_view replica_uuid, int32_t pid, bool track_pid_ref,
                                  bool load_verified, SessionBinding* binding = nullptr);

// The chunk ids 0..n-1 covering the replica: its size from the store unless `size_known`.
// FailedPrecondition "artifact_chunk_bytes is zero"; InvalidArgument "replica size is zero" /
// "replica has too many chunks"; the store's size lookup error.
absl::StatusOr<std::vector<uint32_t>> replica_chunk_ids(IKernelStore& store,
                                                        const store::loading::ReplicaKey& key,
                                                        uint64_t size_bytes, bool size_known);

// Mints a CUDA IPC lease for a positive pid (the token goes into `out`), else falls back to a use
// lease of the pid. Failures are logged and reported through `on_lease_failure`, never returned:
// the client keeps the IPC handle without a token. Both collaborators may be null.
void attach_cuda_ipc_lease(const store::loading::ReplicaKey& key, int32_t pid,
                           HandleLeaseRegistry* leases, SessionLifecycleManager* lifecycle,
                           const std::function<void()>& on_lease_failure,
                           std::string_view log_label, v2::MemCopyHandle& out);

struct ExportRequest {
  std::string_view replica_uuid;
  int32_t pid = 0;
  bool track_pid_ref = false;
  std::string_view export_kind;  // kCudaIpcLease, kCpuMemfdLease or kNoExport
  std::string_view log_label;
  std::function<void()> on_lease_failure;  // may be empty
};

// Binds the session, then exports as `export_kind` says. A failure after the binding undoes what
// this call did: the session entry only when this call made it, the pid's holder entry only when
// this call added it, and the replica is unloaded only when no holder is left and no earlier
// session of the same replica_uuid keeps it. Errors:
// FailedPrecondition "CUDA IPC handle unavailable for replica" / "CPU memfd handle unavailable
// for replica" / "local handle plane is disabled (no handle leases)"; InvalidArgument
// "unsupported replica handle export kind"; the binding's, chunk ids' and mint's errors.
absl::Status export_replica_handle(IKernelStore& store, SessionsService& sessions,
                                   RefTracker& refs, SessionLifecycleManager* lifecycle,
                                   HandleLeaseRegistry* leases,
                                   const store::loading::ReplicaHandle& handle,
                                   const ExportRequest& request, v2::MemCopyHandle& out);

}  // namespace materialization_replica_handle
}  // namespace marrowgate::daemon

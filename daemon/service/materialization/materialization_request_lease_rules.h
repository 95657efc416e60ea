#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

class HandleLeaseRegistry;
class LipManager;
class RefTracker;
class SessionLifecycleManager;
class SessionsService;

namespace v2 {
class MemCopyHandle;
}  // namespace v2

// The rules every materialization request passes before bytes move: whether the caller is on
// this host, which process a handle lease binds to and whether the request may wait for
// completion; and the lease-in-place fast path, which answers a GPU request at once with a copy
// of client memory another GPU holds in place. Free functions without state; the tables they use
// lock themselves.
namespace materialization_request_common {

struct LeaseContext {
  bool requester_is_local = false;
  bool no_lease = false;
  // The client process a lease is bound to, the caller as the kernel says it; 0 binds none. The
  // lease token is the client's proof of ownership.
  int32_t lease_pid = 0;
};

// The request fields the rules read.
struct LeaseRequest {
  std::string_view peer;          // the call's gRPC peer
  int32_t lease_mode = 0;         // LeaseMode; anything but NO_LEASE (2) is PID mode
  bool wait_for_completion = false;
  int32_t pid = 0;
  bool target_is_cpu = false;
  bool cpu_shared_memory_enabled = false;
  bool has_handle_leases = false;  // the local handle plane exists
};

// First matching rule wins: PermissionDenied "wait_for_completion materialization is local-only
// (loopback/UDS)"; InvalidArgument "lease_mode=NO_LEASE requires wait_for_completion=false"; a
// GPU target passes (the pid only for a local caller in PID mode); a CPU target with NO_LEASE
// passes without pid; then for a CPU target: PermissionDenied "CPU shared-memory materialization
// is local-only", InvalidArgument "pid is required for CPU handle leases", FailedPrecondition
// "cpu_shared_memory is disabled" / "local handle plane is disabled (no handle leases)". A pid
// that a lease is bound to (a positive one, of a local caller, in PID mode) is last checked as the
// caller's (verify_caller_pid): PermissionDenied "pid=<pid> is not the calling process", or the
// answer of a check that cannot run. A remote caller's pid, and the pid with NO_LEASE, are not
// used and not checked. Locality is is_local_peer's: an empty or "unknown" peer is remote.
absl::StatusOr<LeaseContext> resolve_lease_context(const LeaseRequest& request);

// The request services' handle on the lease-in-place manager.
class LipBridge {
 public:
  explicit LipBridge(LipManager* manager) : manager_(manager) {}

  // An unexpired lease of the artifact on `device_id` (false without a manager).
  bool has_active_lease(std::string_view artifact_id, int32_t device_id) const;

  // Serves `device_id` from a lease of the artifact held on another device: the copy's key goes
  // to `on_copy` (its status is the caller's) and the copy's IPC handle into `out`. Not served
  // (false) when no lease exists. InvalidArgument "out_handle is null"; FailedPrecondition
  // "lease_in_place not supported for same device_id consumers"; the copy's error.
  absl::StatusOr<bool> serve_from_lease(
      std::string_view artifact_id, int32_t device_id,
      const std::function<void(const store::loading::ReplicaKey&)>& on_copy,
      v2::MemCopyHandle* out) const;

 private:
  LipManager* const manager_;
};

struct LipFastPathRequest {
  std::string artifact_id;
  int32_t device_id = 0;
  std::string replica_uuid;  // may be empty
  int32_t pid = 0;
  bool track_pid_ref = false;
  std::string_view log_label;
};

struct LipFastPathResult {
  bool served = false;
  std::optional<store::loading::ReplicaKey> replica_key;
};

// Serves the request from a lease in place when one exists on another GPU: the copy is bound to
// the replica_uuid (never as verified: the copy's bytes were not checked against a digest) and
// gets a CUDA IPC lease for the pid. Lease failures after the copy are reported through
// `on_lease_failure` only. Errors: serve_from_lease's and the session binding's.
absl::StatusOr<LipFastPathResult> try_satisfy_lip_fast_path(
    const LipBridge& bridge, SessionsService& sessions, RefTracker& refs,
    HandleLeaseRegistry* leases, SessionLifecycleManager* lifecycle,
    const LipFastPathRequest& request, v2::MemCopyHandle& out_handle,
    const std::function<void()>& on_lease_failure);

}  // namespace materialization_request_common
}  // namespace marrowgate::daemon

#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "grpcpp/support/status.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class AsyncNoLeaseLane;
class HandleLeaseRegistry;
class IDerivedViewExports;
class IKernelStore;
class IReplicaRequestStore;
class IRequestDiskSources;
class LipManager;
class RefTracker;
class RpcContext;
class SessionLifecycleManager;
class SessionsService;
class WorkerIdentity;

namespace v2 {
class MaterializeReplicaRequest;
class MaterializeReplicaResponse;
}  // namespace v2

namespace materialization_request_common {
struct SharedDiskWaitEnv;
}  // namespace materialization_request_common

// MaterializeReplica: a local client (or the plan-execution gateway) names an artifact, or a view
// or tensor subset of it, and a target device, and receives a loaded replica, a handle on it (a
// CUDA IPC lease for a GPU, a memfd lease for the host, or nothing in no-lease mode) and the
// description of its tensors. One call runs admission (group realization, source policy,
// shutdown, lease rules), the request's disk sources, the selection and view checks, the
// realization plan, the lease-in-place fast path, the store engine's load and the export.
//
// A no-lease request for a view or subset on the host that does not wait returns at once
// (ALLOCATED, no handle); its load runs on threads of the service's own, as many as the runtime's
// CPU pool has, and reports only through the readiness of its replica_uuid. The service's
// destruction waits for the loads accepted.
//
// A load that fails is retried twice: under the assembly's id when a binding replaced a sealed
// assembly's id, the load answered NOT_FOUND and the global store says the assembly's views are
// safe to reuse (post-seal view reuse, when enabled); then, when the request allows disk and asks
// to wait, from the managed shared-disk copy once the global store lists it (within the call's
// deadline). Global store calls made for the request end with the call (its cancellation and
// deadline).
//
// A background load for a derived-view export ("derived-view-export:" replica_uuid) reserves
// about 1.5 times the view's bytes in the derived view export budget first (when the size is
// known) and commits the reservation once loaded, or cancels it.
//
// A loaded serving artifact (one carrying a serving manifest) is handed out only after its
// manifest checks pass against its index and the request's serving_artifact_policy.
//
// Holds no lock and no per-call state; its collaborators lock themselves and outlive it.
class ReplicaMaterializationService {
 public:
  // The longest replica_uuid and selection.artifact_id a request names: the ticket keeps its
  // uuid for the session's life, in the session table and beside it, and the artifact id is
  // looked up, logged and kept with the replica, as tables keep ids (INVALID_ARGUMENT "<field> is
  // longer than 1024 bytes" before anything else).
  static constexpr size_t kMaxIdBytes = 1024;

  struct Deps {
    IReplicaRequestStore* store = nullptr;        // null: every load answers FAILED_PRECONDITION
    IKernelStore* kernel_store = nullptr;         // replica sizes and unload for the export
    IRequestDiskSources* disk_sources = nullptr;  // null: artifact ids are taken as given
    RefTracker* refs = nullptr;
    SessionsService* sessions = nullptr;
    SessionLifecycleManager* session_lifecycle = nullptr;  // may be null
    HandleLeaseRegistry* handle_leases = nullptr;          // null: no local handle plane
    LipManager* lip_manager = nullptr;                     // may be null
    common::AsyncRuntime* async_runtime = nullptr;         // null: no asynchronous mode
    IDerivedViewExports* derived_view_exports = nullptr;   // null: no export budget
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;  // may be empty
    WorkerIdentity* worker_identity = nullptr;                            // may be null
    const std::atomic<bool>* shutting_down = nullptr;
    bool cpu_shared_memory_enabled = false;
    bool progressive_coverage_enabled = false;
    bool progressive_coverage_requires_verification = true;
    std::string daemon_id;
    std::string daemon_session_id;
    // The configured storage path: the root of managed shared-disk copies.
    std::filesystem::path storage_path;
    bool post_seal_view_reuse_enabled = false;
    // Tests: the clock the call's deadline is read against for the request budget; null: the
    // real one.
    std::function<absl::Time()> now;
    // Tests: the clock, sleep and jitter of the shared-disk wait; null: the real ones.
    const materialization_request_common::SharedDiskWaitEnv* shared_disk_wait = nullptr;
  };

  explicit ReplicaMaterializationService(Deps deps);
  ~ReplicaMaterializationService();
  ReplicaMaterializationService(const ReplicaMaterializationService&) = delete;
  ReplicaMaterializationService& operator=(const ReplicaMaterializationService&) = delete;

  grpc::Status materialize_replica(RpcContext& context,
                                   const v2::MaterializeReplicaRequest& request,
                                   v2::MaterializeReplicaResponse& response) const;

 private:
  struct Call;
  // The call's steps in their order; the first refusal ends it.
  grpc::Status run_(Call& call) const;
  grpc::Status admit_(Call& call) const;
  grpc::Status resolve_sources_(Call& call) const;
  grpc::Status plan_selection_(Call& call) const;
  // The steps of plan_selection_, in their order: the selection's own checks, the canonical
  // index planned over, the view's ops (from its spec or its stored metadata), the view plan and
  // view id, the resolved selection, and the call's realization plan.
  grpc::Status check_selection_(Call& call) const;
  grpc::Status resolve_planning_index_(Call& call) const;
  grpc::Status resolve_view_ops_(Call& call) const;
  grpc::Status plan_view_(Call& call) const;
  grpc::Status resolve_selection_(Call& call) const;
  grpc::Status plan_realization_(Call& call) const;
  grpc::Status execute_(Call& call) const;
  // The steps of execute_, in their order: the lease-in-place fast path (the call's answer when it
  // served), the hints, the room in the stable tier, then either the asynchronous no-lease
  // acceptance or the load with its retries, the loaded artifact's checks, the source it came
  // from and its handle (a no-lease session binding, or an export with the coverage report).
  std::optional<grpc::Status> serve_lease_in_place_(Call& call) const;
  grpc::Status build_hints_(Call& call) const;
  grpc::Status check_stable_room_(Call& call) const;
  grpc::Status accept_async_no_lease_(Call& call) const;
  grpc::Status load_(Call& call) const;
  // CANCELLED once the caller is gone (its deadline passed or it cancelled), saying in
  // `outcome` what became of the load; OK while it still waits for the answer.
  grpc::Status abandoned_(Call& call, std::string_view outcome) const;
  // The engine's canonical index of the loaded artifact, once its serving preflight passed.
  absl::StatusOr<std::string> check_loaded_artifact_(const Call& call) const;
  void describe_source_(Call& call) const;
  void fill_view_index_(Call& call, const std::string& engine_index, bool exported) const;
  grpc::Status bind_no_lease_(Call& call) const;
  grpc::Status export_handle_(Call& call, const std::string& engine_index) const;
  void report_coverage_(const Call& call) const;
  grpc::Status finalize_(Call& call) const;
  // After a failed load: waits for the managed shared-disk copy and loads from it (the call's
  // load result is replaced).
  void retry_from_shared_disk_(Call& call) const;

  const Deps deps_;
  // The storage path in its weakly canonical form (its lexical form when that cannot be made).
  const std::filesystem::path canonical_storage_path_;
  const std::shared_ptr<AsyncNoLeaseLane> no_lease_lane_;  // null: no asynchronous mode
};

}  // namespace marrowgate::daemon

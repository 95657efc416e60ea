#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/records/store_engine_options.h"
#include "daemon/service/assembly/assembly_operation_service.h"
#include "daemon/service/materialization/disk_import/disk_artifact_service.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/daemon_options.h"
#include "grpcpp/support/status.h"

namespace marrowgate::operation::v1 {
class GetOperationRequest;
class GetOperationResponse;
class OperationRef;
}  // namespace marrowgate::operation::v1

namespace marrowgate::daemon::capability_token {
struct CapabilityTokenKeys;
}  // namespace marrowgate::daemon::capability_token

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class BindingRegistry;
class HandleLeaseRegistry;
class IDerivedViewExports;
class OwnedBindingService;
class RegistrationController;
class IKernelStore;
class IReplicaRequestStore;
class ITargetWriteStore;
class IRequestDiskSources;
class LifecycleKernel;
class LipManager;
class RefTracker;
class ReplicaLifecycleService;
class ReplicaMaterializationService;
class RpcContext;
class SessionLifecycleManager;
class SessionsService;
class TargetMaterializationService;
class WorkerIdentity;

namespace v2 {
class CreateBindingRequest;
class CreateBindingResponse;
class CreateOwnedBindingRequest;
class CreateOwnedBindingResponse;
class CommitBindingArtifactRequest;
class CommitBindingArtifactResponse;
class BeginBindingUpdateRequest;
class BeginBindingUpdateResponse;
class FreezeBindingCurrentValueRequest;
class FreezeBindingCurrentValueResponse;
class SealBindingRequest;
class SealBindingResponse;
class PromoteBindingCurrentValueRequest;
class PromoteBindingCurrentValueResponse;
class StartPromoteBindingCurrentValueRequest;
class StartPromoteBindingCurrentValueResponse;
class GetBindingPromotionStatusRequest;
class GetBindingPromotionStatusResponse;
class SubmitBindingContributionRequest;
class SubmitBindingContributionResponse;
class RefillOwnedBindingRequest;
class RefillOwnedBindingResponse;
class CloseOwnedBindingRequest;
class CloseOwnedBindingResponse;
class PrefetchServingBindingRequest;
class PrefetchServingBindingResponse;
class AcquireBindingValueRequest;
class AcquireBindingValueResponse;
class SealAssemblyAttemptRequest;
class SealAssemblyAttemptResponse;
class StartAssemblyAttemptRequest;
class StartAssemblyAttemptResponse;
class SealAssemblyRequest;
class SealAssemblyResponse;
class StartSealAssemblyRequest;
class StartSealAssemblyResponse;
class MaterializeReplicaRequest;
class MaterializeReplicaResponse;
class ConfirmReplicaRequest;
class ConfirmReplicaResponse;
class UnloadReplicaRequest;
class UnloadReplicaResponse;
class WaitReplicaVerificationRequest;
class WaitReplicaVerificationResponse;
class ListArtifactLayoutsRequest;
class ListArtifactLayoutsResponse;
class EnsureCanonicalLayoutRequest;
class EnsureCanonicalLayoutResponse;
class WaitOperationRequest;
class WaitOperationResponse;
class ImportArtifactFromPathResponse;
class ResolvePublicDiskSourceRequest;
class ResolvePublicDiskSourceResponse;
class PromoteMountedSourceArtifactRequest;
class PromoteMountedSourceArtifactResponse;
class GetArtifactIndexByIdRequest;
class GetArtifactIndexByIdResponse;
class PublishTargetReplicaRequest;
class MaterializeIntoTargetRequest;
class MaterializeIntoMappedTargetRequest;
class MaterializeIntoTargetResponse;
class PublishTargetReplicaResponse;
class StartPublishTargetReplicaResponse;
class OwnerStageReply;
class RoutedAuthorityRequest;
}  // namespace v2

// Handlers of long-running operations by kind, run when an operation is fetched. Filled at
// construction and read-only afterwards (no lock).
class OperationHandlerRegistry {
 public:
  using Handler =
      std::function<absl::Status(const operation::v1::OperationRef& ref, absl::Time now)>;

  // An empty kind or handler is ignored; a second handler of a kind replaces the first.
  void register_handler(std::string kind, Handler handler);
  // OK when no handler is registered for the ref's kind; otherwise the handler's status.
  absl::Status dispatch(const operation::v1::OperationRef& ref, absl::Time now) const;

 private:
  absl::flat_hash_map<std::string, Handler> handlers_;
};

// WaitOperation polls first after 50 ms, then 1.2 times as long after each poll that finds the
// operation running, never more than 500 ms apart.
inline constexpr absl::Duration kOperationPollFirst = absl::Milliseconds(50);
inline constexpr absl::Duration kOperationPollCap = absl::Milliseconds(500);
absl::Duration next_operation_poll_interval(absl::Duration interval);

// The one object behind the API's materialization, binding, assembly, disk-import, publication,
// layout and operation calls; it forwards each to the request service that owns it. A replica or
// binding service it was built without (a kernel without the registry or store it needs) answers
// its calls UNIMPLEMENTED "... is not available". The controller itself holds the daemon's
// identity for the services: the daemon id ("daemon-local" when none is configured) and a session
// id unique to this process start.
//
// Read-only after construction: any number of handler threads call it without a lock. The
// objects it points to are owned by the kernel and the application and outlive it.
class MaterializationController {
 public:
  // What the controller keeps itself; the services' slices of the daemon join with them.
  struct Dep {
    ServingPrefetchOptions serving_prefetch;
    std::string daemon_id;  // may be empty
    // The kernel's replica tables; without sessions the replica calls are not served.
    IKernelStore* kernel_store = nullptr;  // null: no store engine
    RefTracker* refs = nullptr;
    SessionsService* sessions = nullptr;
    SessionLifecycleManager* session_lifecycle = nullptr;  // may be null
    // MaterializeReplica: without a request store it is not served.
    IReplicaRequestStore* replica_store = nullptr;
    // The caller-target writes; without it (or the request store) they answer
    // FAILED_PRECONDITION.
    ITargetWriteStore* target_writes = nullptr;
    IRequestDiskSources* disk_sources = nullptr;  // null: artifact ids are taken as given
    // The export budget of derived views peers fetch; null: derived-view exports are not kept.
    IDerivedViewExports* derived_view_exports = nullptr;
    HandleLeaseRegistry* handle_leases = nullptr;  // null: no local handle plane
    LipManager* lip_manager = nullptr;
    common::AsyncRuntime* async_runtime = nullptr;
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;
    WorkerIdentity* worker_identity = nullptr;
    const std::atomic<bool>* shutting_down = nullptr;
    bool cpu_shared_memory_enabled = false;
    // The engine's progressive replication group; the services read its two switches (report
    // coverage of what they load, and only of verified bytes).
    store::StoreEngineOptions::ProgressiveReplicationConfig progressive_replication;
    // The persistence manager's retry limit, carried beside the target and binding services'
    // settings; those services read none of it.
    uint32_t persistence_retry_limit = 4;
    bool external_target_verification = false;  // hash bytes written into caller targets
    std::filesystem::path storage_path;  // the root of managed shared-disk copies
    bool post_seal_view_reuse_enabled = false;
    // The disk import calls' service, built once from these and the fields above (global store,
    // shutting-down flag, storage path).
    store::StoreEngine* store_engine = nullptr;  // GetArtifactIndexById only
    SourceRegistry* source_registry = nullptr;
    std::vector<DiskRootPolicy> trusted_root_policies;
    std::filesystem::path import_records_dir;  // empty: imports record nothing
    // The target calls' service (target publication), built once from these and the fields
    // above (global store, worker identity, shutting-down flag, LIP manager, session lifecycle,
    // runtime, progressive coverage); without the lifecycle kernel it publishes nothing.
    materialization_target_storage::TargetStorageDeps target_storage;
    BindingRegistry* binding_registry = nullptr;
    // Binding contributions register their bytes through it; null: contributions are refused.
    const RegistrationController* registration = nullptr;
    LifecycleKernel* lifecycle_kernel = nullptr;
    const capability_token::CapabilityTokenKeys* capability_keys = nullptr;  // null: no tokens
    uint32_t publication_max_concurrency = 1;
    // The assembly calls' service, built from these and the fields above (store engine, runtime,
    // identity, binding registry, global store, lease-in-place, sessions, shutting-down flag).
    PostSealPolicy post_seal;
    std::function<absl::Status()> state_sync_barrier;  // empty without a worker lifecycle
  };

  explicit MaterializationController(Dep dep);
  ~MaterializationController();
  MaterializationController(const MaterializationController&) = delete;
  MaterializationController& operator=(const MaterializationController&) = delete;

  grpc::Status prefetch_serving_binding(RpcContext& context,
                                        const v2::PrefetchServingBindingRequest& request,
                                        v2::PrefetchServingBindingResponse& response) const;
  grpc::Status acquire_binding_value(RpcContext& context,
                                     const v2::AcquireBindingValueRequest& request,
                                     v2::AcquireBindingValueResponse& response) const;
  // The assembly calls, forwarded to the one AssemblyOperationService this controller owns.
  grpc::Status start_assembly_attempt(RpcContext& context,
                                      const v2::StartAssemblyAttemptRequest& request,
                                      v2::StartAssemblyAttemptResponse& response) const;
  grpc::Status seal_assembly_attempt(RpcContext& context,
                                     const v2::SealAssemblyAttemptRequest& request,
                                     v2::SealAssemblyAttemptResponse& response) const;
  grpc::Status seal_assembly(RpcContext& context, const v2::SealAssemblyRequest& request,
                             v2::SealAssemblyResponse& response) const;
  grpc::Status start_seal_assembly(RpcContext& context,
                                   const v2::StartSealAssemblyRequest& request,
                                   v2::StartSealAssemblyResponse& response) const;

  grpc::Status materialize_replica(RpcContext& context,
                                   const v2::MaterializeReplicaRequest& request,
                                   v2::MaterializeReplicaResponse& response) const;
  // The replica lifecycle calls (the servicer serves UnloadReplica to local callers only).
  grpc::Status confirm_replica(RpcContext& context, const v2::ConfirmReplicaRequest& request,
                               v2::ConfirmReplicaResponse& response) const;
  grpc::Status unload_replica(RpcContext& context, const v2::UnloadReplicaRequest& request,
                              v2::UnloadReplicaResponse& response) const;
  grpc::Status wait_replica_verification(RpcContext& context,
                                         const v2::WaitReplicaVerificationRequest& request,
                                         v2::WaitReplicaVerificationResponse& response) const;

  // The disk import calls, forwarded to the one DiskArtifactService this controller owns.
  grpc::Status import_artifact_from_path(RpcContext& context,
                                         const v2::ImportArtifactFromPathRequest& request,
                                         v2::ImportArtifactFromPathResponse& response) const;
  grpc::Status import_artifact_from_path_stream(
      RpcContext& context, const v2::ImportArtifactFromPathRequest& request,
      const DiskArtifactService::EventWriter& write) const;
  grpc::Status read_import_stream_request(grpc::ServerContext* call,
                                          const std::function<bool()>& read) const;
  grpc::Status resolve_public_disk_source(RpcContext& context,
                                          const v2::ResolvePublicDiskSourceRequest& request,
                                          v2::ResolvePublicDiskSourceResponse& response) const;
  grpc::Status promote_mounted_source_artifact(
      RpcContext& context, const v2::PromoteMountedSourceArtifactRequest& request,
      v2::PromoteMountedSourceArtifactResponse& response) const;
  grpc::Status get_artifact_index_by_id(RpcContext& context,
                                        const v2::GetArtifactIndexByIdRequest& request,
                                        v2::GetArtifactIndexByIdResponse& response) const;

  // Layouts and long-running operations, answered from the global store
  // (materialization_controller_operations.cc). A wait checks shutdown and the caller's
  // cancellation after every poll.
  grpc::Status list_artifact_layouts(RpcContext& context,
                                     const v2::ListArtifactLayoutsRequest& request,
                                     v2::ListArtifactLayoutsResponse& response) const;
  grpc::Status ensure_canonical_layout(RpcContext& context,
                                       const v2::EnsureCanonicalLayoutRequest& request,
                                       v2::EnsureCanonicalLayoutResponse& response) const;
  grpc::Status get_operation(RpcContext& context,
                             const operation::v1::GetOperationRequest& request,
                             operation::v1::GetOperationResponse& response) const;
  grpc::Status wait_operation(RpcContext& context, const v2::WaitOperationRequest& request,
                              v2::WaitOperationResponse& response) const;

  // The target publication calls, forwarded to the TargetMaterializationService this controller
  // owns.
  grpc::Status publish_target_replica(RpcContext& context,
                                      const v2::PublishTargetReplicaRequest& request,
                                      v2::PublishTargetReplicaResponse& response) const;
  grpc::Status start_publish_target_replica(RpcContext& context,
                                            const v2::PublishTargetReplicaRequest& request,
                                            v2::StartPublishTargetReplicaResponse& response) const;
  // The caller target calls, forwarded to the same service.
  grpc::Status materialize_into_target(RpcContext& context,
                                       const v2::MaterializeIntoTargetRequest& request,
                                       v2::MaterializeIntoTargetResponse& response) const;
  grpc::Status materialize_into_mapped_target(RpcContext& context,
                                              const v2::MaterializeIntoMappedTargetRequest& request,
                                              v2::MaterializeIntoTargetResponse& response) const;
  // RetirePublishedReplica and binding close: NotFound "publication is not active" when no
  // publication of that id is held.
  absl::Status retire_published_replica(std::string_view publication_id, std::string_view reason,
                                        bool release_lease) const;
  // Lets a test answer retire_published_replica in place of the service, to see what a caller
  // hands it and to return failures the service has no way to produce. Set before the controller
  // serves; never set in the daemon.
  using PublicationRetirer = std::function<absl::Status(
      std::string_view publication_id, std::string_view reason, bool release_lease)>;
  void set_publication_retirer_for_testing(PublicationRetirer retirer) {
    publication_retirer_ = std::move(retirer);
  }
  // RouteAuthorityStage's target publication stages of an admitted request; no reply when the
  // stage is not one of them.
  absl::StatusOr<std::optional<v2::OwnerStageReply>> admit_target_publication_stage(
      const v2::RoutedAuthorityRequest& request, absl::Time now) const;
  TargetMaterializationService* target_materialization() const {
    return target_materialization_.get();
  }

  // The binding calls, forwarded to the owned binding service
  // (materialization_controller_bindings.cc).
  grpc::Status create_binding(RpcContext& context, const v2::CreateBindingRequest& request,
                              v2::CreateBindingResponse& response) const;
  grpc::Status create_owned_binding(RpcContext& context,
                                    const v2::CreateOwnedBindingRequest& request,
                                    v2::CreateOwnedBindingResponse& response) const;
  grpc::Status commit_binding_artifact(RpcContext& context,
                                       const v2::CommitBindingArtifactRequest& request,
                                       v2::CommitBindingArtifactResponse& response) const;
  grpc::Status begin_binding_update(RpcContext& context,
                                    const v2::BeginBindingUpdateRequest& request,
                                    v2::BeginBindingUpdateResponse& response) const;
  grpc::Status freeze_binding_current_value(RpcContext& context,
                                            const v2::FreezeBindingCurrentValueRequest& request,
                                            v2::FreezeBindingCurrentValueResponse& response) const;
  grpc::Status seal_binding(RpcContext& context, const v2::SealBindingRequest& request,
                            v2::SealBindingResponse& response) const;
  grpc::Status promote_binding_current_value(
      RpcContext& context, const v2::PromoteBindingCurrentValueRequest& request,
      v2::PromoteBindingCurrentValueResponse& response) const;
  grpc::Status start_promote_binding_current_value(
      RpcContext& context, const v2::StartPromoteBindingCurrentValueRequest& request,
      v2::StartPromoteBindingCurrentValueResponse& response) const;
  grpc::Status get_binding_promotion_status(RpcContext& context,
                                            const v2::GetBindingPromotionStatusRequest& request,
                                            v2::GetBindingPromotionStatusResponse& response) const;
  grpc::Status submit_binding_contribution(RpcContext& context,
                                           const v2::SubmitBindingContributionRequest& request,
                                           v2::SubmitBindingContributionResponse& response) const;
  grpc::Status refill_owned_binding(RpcContext& context,
                                    const v2::RefillOwnedBindingRequest& request,
                                    v2::RefillOwnedBindingResponse& response) const;
  grpc::Status close_owned_binding(RpcContext& context,
                                   const v2::CloseOwnedBindingRequest& request,
                                   v2::CloseOwnedBindingResponse& response) const;

  const std::string& daemon_id() const { return daemon_id_; }
  const std::string& daemon_session_id() const { return daemon_session_id_; }
  const OperationHandlerRegistry& operation_handlers() const { return operation_handlers_; }
  const ServingPrefetchOptions& serving_prefetch() const { return serving_prefetch_; }

 private:
  // A request for `replica_uuid` that failed leaves its failure as the uuid's verification
  // outcome: the client follows its replica by that uuid, and WaitReplicaVerification must not
  // answer an earlier outcome of the uuid (or none) for a load that failed.
  void record_failed_verification_(const std::string& replica_uuid,
                                   const grpc::Status& status) const;
  bool global_store_connected_() const;
  static std::unique_ptr<TargetMaterializationService> make_target_materialization_(
      const Dep& dep, const std::string& daemon_id, const std::string& daemon_session_id);
  static std::unique_ptr<OwnedBindingService> make_owned_bindings_(
      const Dep& dep, TargetMaterializationService* targets, const std::string& daemon_id,
      const std::string& daemon_session_id);
  bool shutting_down_() const;
  // One fetch of an operation: the caller's ref fills what the store left empty, then the
  // handler of its kind decides.
  grpc::Status fetch_operation_(const operation::v1::GetOperationRequest& request,
                                operation::v1::GetOperationResponse& out) const;

  const ServingPrefetchOptions serving_prefetch_;
  const std::string daemon_id_;
  const std::string daemon_session_id_;
  const std::shared_ptr<store::components::IGlobalStoreClient> global_store_;  // may be empty
  const std::atomic<bool>* const shutting_down_flag_;                          // may be null
  SessionsService* const sessions_;                                            // may be null
  // The services, in the order they are built (and destroyed in reverse).
  const std::unique_ptr<AssemblyOperationService> assembly_operations_;     // never null
  const std::unique_ptr<DiskArtifactService> disk_artifacts_;               // never null
  std::unique_ptr<ReplicaMaterializationService> replica_materialization_;  // null: not served
  std::unique_ptr<ReplicaLifecycleService> replica_lifecycle_;  // null without sessions
  std::unique_ptr<TargetMaterializationService> target_materialization_;  // never null
  std::unique_ptr<OwnedBindingService> owned_bindings_;  // null: bindings not served
  OperationHandlerRegistry operation_handlers_;
  PublicationRetirer publication_retirer_;  // empty outside tests
};

}  // namespace marrowgate::daemon

#pragma once

// The daemon API implementation. Service glue: this header brings in the generated gRPC code,
// so only the service's own sources and the assembly include it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/daemon_options.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::node_agent::v1 {
class ExecutePlanResponse;
class StepResult;
}  // namespace marrowgate::node_agent::v1

namespace marrowgate::daemon {

class ByteArtifactController;
class ByteArtifactRequester;
class IServiceStore;
class HandleLeaseRegistry;
class InstanceDirectoryCache;
class KeyMappingController;
class LeaseController;
class LipManager;
class MaterializationController;
class PersistenceController;
class RegionRegistry;
class RegistrationController;
class ReplicaStatusController;
class SessionLifecycleManager;
class SourceRegistry;
class StartupCoordinator;
class StatusController;
struct TransportDeps;
class WorkerIdentity;

// Answers StoreDaemonService for local clients and peer daemons. Every handler follows one
// pattern: the start-up gate where the call needs the deferred start-up work (a refused call
// opens no context, so it is neither traced nor counted), then a per-call context named after
// the call, then the component that owns the call, whose status is the reply. The bodies that
// decide something themselves (ClearMem, RegisterGroupVersionSet, the feature switches, the
// region calls, plan execution) live here too. A call whose component it was not given (null in
// its dependencies) keeps the generated UNIMPLEMENTED answer.
//
// Calls that destroy state the caller may not own (ClearMem, UnregisterRegion with force,
// UnloadReplica, DeregisterArtifact, RetirePublishedReplica) are served only to local peers.
//
// Immutable after construction and lock-free: every dependency guards itself and outlives the
// servicer (the daemon kernel and the application own them).
class StoreDaemonServiceImpl : public v2::StoreDaemonService::Service {
 public:
  struct Deps {
    IServiceStore* store_engine = nullptr;  // null: no store engine (an empty store)
    MaterializationController* materialization_controller = nullptr;
    TransportDeps* transport_deps = nullptr;
    StatusController* status_controller = nullptr;
    RegionRegistry* region_registry = nullptr;
    HandleLeaseRegistry* handle_leases = nullptr;  // null: ClearMem names no held exports
    std::shared_ptr<store::components::IGlobalStoreClient> global_store_client;  // may be empty
    SessionLifecycleManager* session_lifecycle_manager = nullptr;                // may be null
    PersistenceController* persistence_controller = nullptr;
    ReplicaStatusController* replica_status_controller = nullptr;
    LeaseController* lease_controller = nullptr;
    RegistrationController* registration_controller = nullptr;  // null: UNIMPLEMENTED
    KeyMappingController* key_mapping_controller = nullptr;      // null: UNIMPLEMENTED
    const std::atomic<bool>* shutting_down = nullptr;
    std::shared_ptr<StartupCoordinator> startup_coordinator;  // empty: every call passes
    InstanceDirectoryCache* instance_directory = nullptr;     // null: routed plans UNAVAILABLE
    WorkerIdentity* worker_identity = nullptr;                // null: an empty identity
    LipManager* lip_manager = nullptr;        // null: no lease-in-place leases to retire
    SourceRegistry* source_registry = nullptr;  // null: no disk import entries
    ByteArtifactController* byte_artifact_controller = nullptr;  // null: UNIMPLEMENTED
    ByteArtifactRequester* byte_artifact_requester = nullptr;    // null: UNIMPLEMENTED
  };
  struct Options {
    bool telemetry_enabled = false;
    bool use_cursor_pagination = false;
    // The switches of PrefetchServingBinding and AcquireBindingValue.
    ServingPrefetchOptions serving_prefetch;
    bool gateway_ingress_enabled = false;
    // Its worker_directory_staleness_budget_ms bounds the instance lookup of a routed plan
    // (never below 1 ms).
    ByteArtifactRoutingOptions byte_artifact_routing;
    std::filesystem::path storage_path;           // the root of managed shared-disk copies
  };

  StoreDaemonServiceImpl(Deps deps, Options options);
  ~StoreDaemonServiceImpl() override;

  grpc::Status PrefetchServingBinding(grpc::ServerContext* context,
                                      const v2::PrefetchServingBindingRequest* request,
                                      v2::PrefetchServingBindingResponse* response) override;
  grpc::Status AcquireBindingValue(grpc::ServerContext* context,
                                   const v2::AcquireBindingValueRequest* request,
                                   v2::AcquireBindingValueResponse* response) override;
  // The binding calls, local callers only (store_daemon_service_bindings.cc).
  grpc::Status CreateBinding(grpc::ServerContext* context, const v2::CreateBindingRequest* request,
      v2::CreateBindingResponse* response) override;
  grpc::Status CreateOwnedBinding(grpc::ServerContext* context, const v2::CreateOwnedBindingRequest* request,
      v2::CreateOwnedBindingResponse* response) override;
  grpc::Status CommitBindingArtifact(grpc::ServerContext* context, const v2::CommitBindingArtifactRequest* request,
      v2::CommitBindingArtifactResponse* response) override;
  grpc::Status BeginBindingUpdate(grpc::ServerContext* context, const v2::BeginBindingUpdateRequest* request,
      v2::BeginBindingUpdateResponse* response) override;
  grpc::Status FreezeBindingCurrentValue(grpc::ServerContext* context, const v2::FreezeBindingCurrentValueRequest* request,
      v2::FreezeBindingCurrentValueResponse* response) override;
  grpc::Status SealBinding(grpc::ServerContext* context, const v2::SealBindingRequest* request,
      v2::SealBindingResponse* response) override;
  grpc::Status PromoteBindingCurrentValue(grpc::ServerContext* context, const v2::PromoteBindingCurrentValueRequest* request,
      v2::PromoteBindingCurrentValueResponse* response) override;
  grpc::Status StartPromoteBindingCurrentValue(grpc::ServerContext* context, const v2::StartPromoteBindingCurrentValueRequest* request,
      v2::StartPromoteBindingCurrentValueResponse* response) override;
  grpc::Status GetBindingPromotionStatus(grpc::ServerContext* context, const v2::GetBindingPromotionStatusRequest* request,
      v2::GetBindingPromotionStatusResponse* response) override;
  grpc::Status SubmitBindingContribution(grpc::ServerContext* context, const v2::SubmitBindingContributionRequest* request,
      v2::SubmitBindingContributionResponse* response) override;
  grpc::Status RefillOwnedBinding(grpc::ServerContext* context, const v2::RefillOwnedBindingRequest* request,
      v2::RefillOwnedBindingResponse* response) override;
  grpc::Status CloseOwnedBinding(grpc::ServerContext* context, const v2::CloseOwnedBindingRequest* request,
      v2::CloseOwnedBindingResponse* response) override;
  grpc::Status RegisterGroupVersionSet(grpc::ServerContext* context,
                                       const v2::RegisterGroupVersionSetRequest* request,
                                       v2::RegisterGroupVersionSetResponse* response) override;
  grpc::Status ClearMem(grpc::ServerContext* context, const v2::ClearMemRequest* request,
                        v2::ClearMemResponse* response) override;
  grpc::Status GetServerConfig(grpc::ServerContext* context,
                               const v2::GetServerConfigRequest* request,
                               v2::GetServerConfigResponse* response) override;
  grpc::Status GetWorkerStatus(grpc::ServerContext* context,
                               const v2::GetWorkerStatusRequest* request,
                               v2::GetWorkerStatusResponse* response) override;
  grpc::Status ListDirectoryWorkers(grpc::ServerContext* context,
                                    const v2::ListDirectoryWorkersRequest* request,
                                    v2::ListDirectoryWorkersResponse* response) override;
  grpc::Status ListDirectoryInstances(grpc::ServerContext* context,
                                      const v2::ListDirectoryInstancesRequest* request,
                                      v2::ListDirectoryInstancesResponse* response) override;
  grpc::Status ResolveInstanceExecution(grpc::ServerContext* context,
                                        const v2::ResolveInstanceExecutionRequest* request,
                                        v2::ResolveInstanceExecutionResponse* response) override;
  grpc::Status GetDetailedStatus(grpc::ServerContext* context,
                                 const v2::GetDetailedStatusRequest* request,
                                 v2::GetDetailedStatusResponse* response) override;
  grpc::Status GetLoadedReplicas(grpc::ServerContext* context,
                                 const v2::GetLoadedReplicasRequest* request,
                                 v2::GetLoadedReplicasResponse* response) override;
  grpc::Status LockTransportChunks(grpc::ServerContext* context,
                                   const v2::LockTransportChunksRequest* request,
                                   v2::LockTransportChunksResponse* response) override;
  grpc::Status UnlockTransportChunks(grpc::ServerContext* context,
                                     const v2::UnlockTransportChunksRequest* request,
                                     v2::UnlockTransportChunksResponse* response) override;
  grpc::Status BeginReplicaFetch(grpc::ServerContext* context,
                                 const v2::BeginReplicaFetchRequest* request,
                                 v2::BeginReplicaFetchResponse* response) override;
  grpc::Status EndReplicaFetch(grpc::ServerContext* context,
                               const v2::EndReplicaFetchRequest* request,
                               v2::EndReplicaFetchResponse* response) override;
  grpc::Status RegisterRegion(grpc::ServerContext* context,
                              const v2::RegisterRegionRequest* request,
                              v2::RegisterRegionResponse* response) override;
  grpc::Status UnregisterRegion(grpc::ServerContext* context,
                                const v2::UnregisterRegionRequest* request,
                                v2::UnregisterRegionResponse* response) override;
  grpc::Status ActivateStableLocalBacking(
      grpc::ServerContext* context, const v2::ActivateStableLocalBackingRequest* request,
      v2::ActivateStableLocalBackingResponse* response) override;
  grpc::Status FetchPayloadRefChunk(grpc::ServerContext* context,
                                    const v2::FetchPayloadRefChunkRequest* request,
                                    v2::FetchPayloadRefChunkResponse* response) override;
  grpc::Status FetchBatchPayloadRefChunk(grpc::ServerContext* context,
                                         const v2::FetchBatchPayloadRefChunkRequest* request,
                                         v2::FetchBatchPayloadRefChunkResponse* response) override;
  grpc::Status SealAssemblyAttempt(grpc::ServerContext* context,
                                   const v2::SealAssemblyAttemptRequest* request,
                                   v2::SealAssemblyAttemptResponse* response) override;
  // The other assembly calls (store_daemon_service_assembly_calls.cc).
  grpc::Status StartAssemblyAttempt(grpc::ServerContext* context,
                                    const v2::StartAssemblyAttemptRequest* request,
                                    v2::StartAssemblyAttemptResponse* response) override;
  grpc::Status SealAssembly(grpc::ServerContext* context, const v2::SealAssemblyRequest* request,
                            v2::SealAssemblyResponse* response) override;
  grpc::Status StartSealAssembly(grpc::ServerContext* context,
                                 const v2::StartSealAssemblyRequest* request,
                                 v2::StartSealAssemblyResponse* response) override;
  grpc::Status MaterializeReplica(grpc::ServerContext* context,
                                  const v2::MaterializeReplicaRequest* request,
                                  v2::MaterializeReplicaResponse* response) override;
  grpc::Status MaterializeIntoTarget(grpc::ServerContext* context,
                                    const v2::MaterializeIntoTargetRequest* request,
                                    v2::MaterializeIntoTargetResponse* response) override;
  grpc::Status MaterializeIntoMappedTarget(grpc::ServerContext* context,
                                           const v2::MaterializeIntoMappedTargetRequest* request,
                                           v2::MaterializeIntoTargetResponse* response) override;
  grpc::Status PublishTargetReplica(grpc::ServerContext* context,
                                    const v2::PublishTargetReplicaRequest* request,
                                    v2::PublishTargetReplicaResponse* response) override;
  grpc::Status StartPublishTargetReplica(grpc::ServerContext* context,
                                         const v2::PublishTargetReplicaRequest* request,
                                         v2::StartPublishTargetReplicaResponse* response) override;
  grpc::Status ConfirmReplica(grpc::ServerContext* context,
                              const v2::ConfirmReplicaRequest* request,
                              v2::ConfirmReplicaResponse* response) override;
  grpc::Status UnloadReplica(grpc::ServerContext* context, const v2::UnloadReplicaRequest* request,
                             v2::UnloadReplicaResponse* response) override;
  grpc::Status WaitReplicaVerification(grpc::ServerContext* context,
                                       const v2::WaitReplicaVerificationRequest* request,
                                       v2::WaitReplicaVerificationResponse* response) override;
  grpc::Status QueryReplicaStatus(grpc::ServerContext* context,
                                  const v2::QueryReplicaStatusRequest* request,
                                  v2::QueryReplicaStatusResponse* response) override;
  grpc::Status WaitReplicaStatus(grpc::ServerContext* context,
                                 const v2::WaitReplicaStatusRequest* request,
                                 v2::WaitReplicaStatusResponse* response) override;
  grpc::Status ReleaseReplica(grpc::ServerContext* context,
                              const v2::ReleaseReplicaRequest* request,
                              v2::ReleaseReplicaResponse* response) override;
  grpc::Status CreatePlacementLease(grpc::ServerContext* context,
                                    const v2::CreatePlacementLeaseRequest* request,
                                    v2::CreatePlacementLeaseResponse* response) override;
  grpc::Status RenewPlacementLease(grpc::ServerContext* context,
                                   const v2::RenewPlacementLeaseRequest* request,
                                   v2::RenewPlacementLeaseResponse* response) override;
  grpc::Status ReleasePlacementLease(grpc::ServerContext* context,
                                     const v2::ReleasePlacementLeaseRequest* request,
                                     v2::ReleasePlacementLeaseResponse* response) override;
  grpc::Status AcquireRetentionHandle(grpc::ServerContext* context,
                                      const v2::AcquireRetentionHandleRequest* request,
                                      v2::AcquireRetentionHandleResponse* response) override;
  grpc::Status RenewRetentionHandle(grpc::ServerContext* context,
                                    const v2::RenewRetentionHandleRequest* request,
                                    v2::RenewRetentionHandleResponse* response) override;
  grpc::Status ReleaseRetentionHandle(grpc::ServerContext* context,
                                      const v2::ReleaseRetentionHandleRequest* request,
                                      v2::ReleaseRetentionHandleResponse* response) override;
  grpc::Status StartPersistence(grpc::ServerContext* context,
                                const v2::StartPersistenceRequest* request,
                                v2::StartPersistenceResponse* response) override;
  grpc::Status QueryPersistenceStatus(grpc::ServerContext* context,
                                      const v2::QueryPersistenceStatusRequest* request,
                                      v2::QueryPersistenceStatusResponse* response) override;
  grpc::Status WaitPersistenceStatus(grpc::ServerContext* context,
                                     const v2::WaitPersistenceStatusRequest* request,
                                     v2::WaitPersistenceStatusResponse* response) override;
  grpc::Status BeginRegisterArtifact(grpc::ServerContext* context,
                                     const v2::BeginRegisterArtifactRequest* request,
                                     v2::BeginRegisterArtifactResponse* response) override;
  grpc::Status FeedRegisterArtifactStream(
      grpc::ServerContext* context,
      grpc::ServerReader<v2::FeedRegisterArtifactStreamRequest>* reader,
      v2::FeedRegisterArtifactStreamResponse* response) override;
  grpc::Status KeepAliveRegisterArtifact(grpc::ServerContext* context,
                                         const v2::KeepAliveRegisterArtifactRequest* request,
                                         v2::KeepAliveRegisterArtifactResponse* response) override;
  grpc::Status CommitRegisteredArtifact(grpc::ServerContext* context,
                                        const v2::CommitRegisteredArtifactRequest* request,
                                        v2::CommitRegisteredArtifactResponse* response) override;
  grpc::Status AbortRegisteredArtifact(grpc::ServerContext* context,
                                       const v2::AbortRegisteredArtifactRequest* request,
                                       v2::AbortRegisteredArtifactResponse* response) override;
  grpc::Status RevokeRegisteredArtifact(grpc::ServerContext* context,
                                        const v2::RevokeRegisteredArtifactRequest* request,
                                        v2::RevokeRegisteredArtifactResponse* response) override;
  grpc::Status PublishReplicaKey(grpc::ServerContext* context,
                                 const v2::PublishReplicaKeyRequest* request,
                                 v2::PublishReplicaKeyResponse* response) override;
  grpc::Status ResolveKeyMapping(grpc::ServerContext* context,
                                 const v2::ResolveKeyMappingRequest* request,
                                 v2::ResolveKeyMappingResponse* response) override;
  grpc::Status SwapKeyMapping(grpc::ServerContext* context,
                              const v2::SwapKeyMappingRequest* request,
                              v2::SwapKeyMappingResponse* response) override;
  grpc::Status ImportArtifactFromPath(grpc::ServerContext* context,
                                      const v2::ImportArtifactFromPathRequest* request,
                                      v2::ImportArtifactFromPathResponse* response) override;
  grpc::Status ResolvePublicDiskSource(grpc::ServerContext* context,
                                       const v2::ResolvePublicDiskSourceRequest* request,
                                       v2::ResolvePublicDiskSourceResponse* response) override;
  grpc::Status PromoteMountedSourceArtifact(
      grpc::ServerContext* context, const v2::PromoteMountedSourceArtifactRequest* request,
      v2::PromoteMountedSourceArtifactResponse* response) override;
  grpc::Status GetArtifactIndexById(grpc::ServerContext* context,
                                    const v2::GetArtifactIndexByIdRequest* request,
                                    v2::GetArtifactIndexByIdResponse* response) override;
  grpc::Status ExecutePlan(grpc::ServerContext* context, const v2::ExecutePlanRequest* request,
                           v2::ExecutePlanResponse* response) override;
  grpc::Status DeregisterArtifact(grpc::ServerContext* context,
                                  const v2::DeregisterArtifactRequest* request,
                                  v2::DeregisterArtifactResponse* response) override;
  grpc::Status RouteAuthorityStage(grpc::ServerContext* context,
                                   const v2::RouteAuthorityStageRequest* request,
                                   v2::RouteAuthorityStageResponse* response) override;
  grpc::Status RetirePublishedReplica(grpc::ServerContext* context,
                                      const v2::RetirePublishedReplicaRequest* request,
                                      v2::RetirePublishedReplicaResponse* response) override;
  grpc::Status ListArtifactLayouts(grpc::ServerContext* context,
                                   const v2::ListArtifactLayoutsRequest* request,
                                   v2::ListArtifactLayoutsResponse* response) override;
  grpc::Status EnsureCanonicalLayout(grpc::ServerContext* context,
                                     const v2::EnsureCanonicalLayoutRequest* request,
                                     v2::EnsureCanonicalLayoutResponse* response) override;
  // The requester side of byte artifacts (store_daemon_service_byte_artifacts.cc), never gated.
  grpc::Status BatchExists(grpc::ServerContext* context, const v2::BatchExistsRequest* request,
                           v2::BatchExistsResponse* response) override;
  grpc::Status BatchGetIntoRegion(grpc::ServerContext* context,
                                  const v2::BatchGetIntoRegionRequest* request,
                                  v2::BatchGetIntoRegionResponse* response) override;
  grpc::Status BatchPutIfAbsentFromRegion(grpc::ServerContext* context,
                                          const v2::BatchPutIfAbsentFromRegionRequest* request,
                                          v2::BatchPutIfAbsentFromRegionResponse* response) override;
  grpc::Status BatchTouchTtl(grpc::ServerContext* context, const v2::BatchTouchTtlRequest* request,
                             v2::BatchTouchTtlResponse* response) override;
  // The home side of byte artifacts (store_daemon_service_byte_artifacts.cc), never gated.
  grpc::Status HomeBatchExists(grpc::ServerContext* context,
                               const v2::HomeBatchExistsRequest* request,
                               v2::HomeBatchExistsResponse* response) override;
  grpc::Status HomeBatchGet(grpc::ServerContext* context, const v2::HomeBatchGetRequest* request,
                            v2::HomeBatchGetResponse* response) override;
  grpc::Status HomeBatchPutIfAbsent(grpc::ServerContext* context,
                                    const v2::HomeBatchPutIfAbsentRequest* request,
                                    v2::HomeBatchPutIfAbsentResponse* response) override;
  grpc::Status HomeBatchTouchTtl(grpc::ServerContext* context,
                                 const v2::HomeBatchTouchTtlRequest* request,
                                 v2::HomeBatchTouchTtlResponse* response) override;
  grpc::Status GetOperation(grpc::ServerContext* context,
                            const operation::v1::GetOperationRequest* request,
                            operation::v1::GetOperationResponse* response) override;
  grpc::Status WaitOperation(grpc::ServerContext* context, const v2::WaitOperationRequest* request,
                             v2::WaitOperationResponse* response) override;

 private:
  enum class Gate { kGated, kUngated };

  // ImportArtifactFromPathStream is served as bytes (store_daemon_service_disk.cc): the request
  // read as a message, each event written as the serialization the service made of it, so that
  // the result every stream of one import sends is serialized once and shared. The wire form is
  // the generated handler's: one request, then the events, then the status.
  using ImportStreamer = grpc::ServerSplitStreamer<grpc::ByteBuffer, grpc::ByteBuffer>;
  void serve_import_stream_as_bytes_();
  grpc::Status import_artifact_from_path_stream_(grpc::ServerContext* context,
                                                 ImportStreamer* stream);

  // The start-up gate: OK without a coordinator or once start-up has finished.
  grpc::Status check_startup_gate_() const;
  bool shutting_down_() const {
    return deps_.shutting_down != nullptr && deps_.shutting_down->load();
  }

  // The forwarding pattern: gate (when gated), context, body; the context closes on every way
  // out, an exception included.
  template <typename Body>
  grpc::Status serve_(const char* method, grpc::ServerContext* server_context, Gate gate,
                      Body&& body) const {
    if (gate == Gate::kGated) {
      grpc::Status refused = check_startup_gate_();
      if (!refused.ok()) return refused;
    }
    RpcContext context(method, server_context, options_.telemetry_enabled);
    return body(context);
  }

  // Plan execution (store_daemon_service_plans.cc): the values one ExecutePlan call shares
  // between its steps, the local run, and one step's action.
  struct PlanCall;
  grpc::Status execute_plan_locally_(const PlanCall& call,
                                     node_agent::v1::ExecutePlanResponse& out) const;
  void run_plan_step_(const PlanCall& call, const plan::v1::PlanStep& step,
                      node_agent::v1::StepResult& result) const;
  void execute_plan_prefetch_(const PlanCall& call, const plan::v1::PlanStep& step,
                              node_agent::v1::StepResult& result) const;
  void execute_plan_prefetch_set_(const PlanCall& call, const plan::v1::PlanStep& step,
                                  node_agent::v1::StepResult& result) const;
  void execute_plan_pin_(const PlanCall& call, const plan::v1::PlanStep& step,
                         node_agent::v1::StepResult& result) const;
  // The opening both retirements share (store_daemon_service_retire.cc): span attributes, then
  // UNAVAILABLE while the daemon shuts down, then the start-up gate.
  grpc::Status open_retirement_(RpcContext& rpc, const std::string& artifact_id,
                                const std::string* operation_id) const;
  void execute_plan_unpin_(const PlanCall& call, const plan::v1::PlanStep& step,
                           node_agent::v1::StepResult& result) const;

  const Deps deps_;
  const Options options_;
};

// What a ClearMem answer says it could not free: the replica exports that handle leases still
// hold (their memory stays for the client processes that map them); empty when none is held. The
// answer carries it as the trailing metadata kClearMemNotFreedKey.
std::string clear_mem_summary(size_t cpu_exports, size_t gpu_exports);
inline constexpr char kClearMemNotFreedKey[] = "marrowgate-clear-mem-not-freed";

}  // namespace marrowgate::daemon

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/runtime/ingestion/ingestion_forward.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/service/targets/target_publish_service.h"
#include "daemon/service/targets/target_realization.h"
#include "grpcpp/support/status.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

namespace materialization_target_plan {
struct ResolvedMappedTargetPlan;
struct ResolvedTargetPlan;
}  // namespace materialization_target_plan

class IReplicaRequestStore;
class IRequestDiskSources;
class ITargetWriteStore;
class RpcContext;
class SourceRegistry;
class WorkerIdentity;

// The request service of the calls that write into, or publish, memory a client owns. Here the
// target publication calls (PublishTargetReplica, StartPublishTargetReplica, the retirement of a
// publication, its workflow gate stages and the check of its operations), forwarded to the
// TargetPublishService it owns after its own shutting-down check; the caller target calls join
// it over the same target storage dependencies.
//
// One per daemon, built by the materialization controller and owned by it. Thread-safe: it holds
// no state of its own beyond construction; its members guard themselves.
class TargetMaterializationService {
 public:
  struct Dep {
    const std::atomic<bool>* shutting_down = nullptr;
    WorkerIdentity* worker_identity = nullptr;
    materialization_target_storage::TargetStorageDeps target_storage;
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;  // may be empty
    bool progressive_enabled = false;  // report coverage of published targets
    // Report it only for a value whose bytes were checked against their content address.
    bool progressive_requires_verification = true;
    std::string daemon_id;             // used while the kernel identity is empty
    std::string daemon_session_id;
    IRequestDiskSources* disk_sources = nullptr;  // null: artifact ids are taken as given
    // The local-import and mounted-source entries; null: none is known.
    SourceRegistry* source_registry = nullptr;
    bool external_target_verification = false;    // hash written bytes that have an expected hash
    // Canonical indexes, view metadata and the serving preflight's reads; null: every write
    // answers FAILED_PRECONDITION.
    IReplicaRequestStore* store = nullptr;
    ITargetWriteStore* target_writes = nullptr;  // the engine's writes; null as above
    std::function<absl::Time()> now;  // the clock call deadlines are read by; empty: absl::Now
    // Run after each successful target publication registration; may be empty.
    std::function<absl::Status()> publication_callback;
    // The publish service's own members; the fields above fill its identity, store client,
    // shutting-down flag, coverage switch and callback (and its GPU registry when it has none).
    TargetPublishService::Dep publish;
  };

  explicit TargetMaterializationService(Dep dep);
  ~TargetMaterializationService();
  TargetMaterializationService(const TargetMaterializationService&) = delete;
  TargetMaterializationService& operator=(const TargetMaterializationService&) = delete;

  // UNAVAILABLE "daemon is shutting down" while the flag is set; else the publish service's
  // answer.
  grpc::Status publish_target_replica(RpcContext& context,
                                      const daemon::v2::PublishTargetReplicaRequest& request,
                                      daemon::v2::PublishTargetReplicaResponse& response) const;
  grpc::Status start_publish_target_replica(RpcContext& context,
                                            const daemon::v2::PublishTargetReplicaRequest& request,
                                            daemon::v2::StartPublishTargetReplicaResponse& response)
      const;
  // RetirePublishedReplica (with release_lease) and the owned-binding service; no shutdown check.
  absl::Status retire_published_replica(std::string_view publication_id, std::string_view reason,
                                        bool release_lease) const;
  // The owned-binding service's minted publications.
  absl::StatusOr<TargetPublicationRegistry::Record> remember_target_publication(
      TargetPublicationRegistry::Record record) const;
  // The check of a "publish_target_replica" operation for the operation queries.
  absl::Status publish_operation_status(const operation::v1::OperationRef& ref,
                                        absl::Time now) const;
  // RouteAuthorityStage's target publication stages (an admitted routed request), unchanged.
  absl::StatusOr<std::optional<daemon::v2::OwnerStageReply>> route_target_publication_stage(
      const daemon::v2::RoutedAuthorityRequest& request, absl::Time now) const;

  // MaterializeIntoTarget: admission, the caller's storages bound, the target plan, the engine's
  // write straight into them, the serving preflight and (when an expected hash exists and the
  // switch or a peer source asks for it) verification of the written bytes.
  // MaterializeIntoMappedTarget: admission, the mapped plan and its executable maps, the
  // collective planner's strategy and the engine's mapped write. Every outcome is counted with its
  // reason; after a write that lost data or bytes that fail a check, every region of the target
  // is poisoned. The caller's storages are released before the answer.
  grpc::Status materialize_into_target(RpcContext& context,
                                       const daemon::v2::MaterializeIntoTargetRequest& request,
                                       daemon::v2::MaterializeIntoTargetResponse& response) const;
  // materialize_into_target for a caller whose gRPC peer is `peer` (the call's own peer there).
  grpc::Status write_into_target(RpcContext& context, std::string_view peer,
                                 const daemon::v2::MaterializeIntoTargetRequest& request,
                                 daemon::v2::MaterializeIntoTargetResponse& response) const;
  grpc::Status materialize_into_mapped_target(
      RpcContext& context, const daemon::v2::MaterializeIntoMappedTargetRequest& request,
      daemon::v2::MaterializeIntoTargetResponse& response) const;
  grpc::Status write_into_mapped_target(
      RpcContext& context, std::string_view peer,
      const daemon::v2::MaterializeIntoMappedTargetRequest& request,
      daemon::v2::MaterializeIntoTargetResponse& response) const;

  // Admission shared by the caller-target calls, before any caller memory is bound: group
  // realization, source policy, the caller's locality (`peer`), the selection, disk resolution,
  // layout, device and pid, and the call's realization plan. Each refusal is counted with its
  // reason on "mw_store_materialize_into_target_total"; `call` (may be null) bounds the global
  // store calls of a group realization.
  grpc::Status prepare_target_realization(const grpc::ServerContext* call, std::string_view peer,
                                          const daemon::v2::MaterializeIntoTargetRequest& request,
                                          target_realization::PreparedTargetRealization& out) const;
  grpc::Status prepare_target_realization(
      const grpc::ServerContext* call, std::string_view peer,
      const daemon::v2::MaterializeIntoMappedTargetRequest& request,
      target_realization::PreparedTargetRealization& out) const;

  // The disk source of the realization's disk path (its descriptor and disk metadata read there),
  // else what the artifact's local-import or mounted-source entry says of its directory (format
  // and metadata capability only: a write without a path reads nothing there); none when neither
  // exists. A read failure is returned.
  absl::StatusOr<std::optional<target_realization::TargetDiskSource>> resolve_target_disk_source(
      const target_realization::PreparedTargetRealization& realization) const;

  // One write of the planned bytes into the prepared target through the store engine.
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> execute_target_write(
      const target_realization::TargetWrite& write) const;

  const materialization_target_storage::TargetStorageDeps& target_storage() const {
    return dep_.target_storage;
  }

 private:
  struct BoundCallerTarget;
  struct AdmittedCallerWrite;
  struct MappedWriteHints;

  // UNAVAILABLE while shutting down, DEADLINE_EXCEEDED once the call's deadline has passed;
  // each refusal counted.
  grpc::Status admit_call_(const grpc::ServerContext* call, const char* controller) const;
  // The target layout checked by the plain or the `mapped` write's rules, the caller's storages
  // bound and the tensors the layout places read; each refusal counted.
  grpc::Status bind_caller_target_(std::string_view peer, const char* controller,
                                   const daemon::v2::TargetLayout& layout, int32_t pid,
                                   const std::string& device_uuid, bool mapped,
                                   BoundCallerTarget& out) const;
  // prepare_target_realization, the admission of the call's realization plan and the disk
  // source read; a byte-only directory refuses a selection of part of the artifact.
  template <typename Request>
  grpc::Status admit_caller_write_(RpcContext& context, std::string_view peer,
                                   const Request& request, const char* controller,
                                   AdmittedCallerWrite& out) const;
  // The plain write into the bound target: storages, disk source, hints and progressive facts.
  // `placement` is the request's transform placement: whether the client transforms a view.
  target_realization::TargetWrite plan_target_write_(
      const grpc::ServerContext* call, const AdmittedCallerWrite& admitted,
      const BoundCallerTarget& bound, const materialization_target_plan::ResolvedTargetPlan& plan,
      const daemon::v2::TargetLayout& layout, int32_t placement,
      const std::string& worker_id) const;
  // OK without an expected hash; else the written bytes hashed and compared, the target
  // poisoned when they cannot be hashed or differ.
  grpc::Status check_written_bytes_(const target_realization::TargetWrite& write,
                                    const BoundCallerTarget& bound, uint64_t total_bytes,
                                    const std::optional<std::string>& expected) const;
  // The serving preflight of a plain write's artifact; the target poisoned when it fails.
  grpc::Status check_serving_preflight_(const daemon::v2::MaterializeIntoTargetRequest& request,
                                        const AdmittedCallerWrite& admitted,
                                        const BoundCallerTarget& bound,
                                        const target_realization::TargetWrite& write) const;
  MappedWriteHints mapped_write_hints_(
      const grpc::ServerContext* call, const AdmittedCallerWrite& admitted,
      const materialization_target_plan::ResolvedMappedTargetPlan& plan, int32_t placement,
      const std::string& worker_id) const;
  // The engine's plan of a mapped write: the executable maps over the bound storages, with the
  // collective planner's strategy for them.
  absl::StatusOr<store::runtime::ingestion::ResolvedMappedExecutionPlan> plan_mapped_engine_write_(
      const AdmittedCallerWrite& admitted, const BoundCallerTarget& bound,
      const materialization_target_plan::ResolvedMappedTargetPlan& plan,
      const MappedWriteHints& write, uint64_t generation) const;
  // A failed engine write refused by its reason; a write that lost data poisons the target.
  grpc::Status refuse_failed_write_(
      const materialization_target_storage::RequestTargetStorage& target,
      const absl::Status& status) const;
  std::string worker_id_() const;  // empty without a worker identity
  // The id this daemon reports its replicas and coverage under: the kernel identity, or the
  // configured id while that is empty.
  std::string daemon_id_() const;

  template <typename Request>
  grpc::Status prepare_(const grpc::ServerContext* call, std::string_view peer,
                        std::string_view controller, const Request& request,
                        target_realization::PreparedTargetRealization& out) const;
  // Marks every region the storage references poisoned, results ignored: the bytes there are
  // partial or unverified.
  void poison_regions_(const materialization_target_storage::PreparedTargetStorage& storage) const;
  bool shutting_down_() const { return dep_.shutting_down != nullptr && dep_.shutting_down->load(); }
  absl::Time now_() const { return dep_.now ? dep_.now() : absl::Now(); }

  const Dep dep_;
  const std::unique_ptr<TargetPublishService> publish_;
};

}  // namespace marrowgate::daemon

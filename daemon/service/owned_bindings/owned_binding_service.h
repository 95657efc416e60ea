#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "daemon/service/owned_bindings/owned_binding_contribution.h"
#include "daemon/service/owned_bindings/owned_binding_keepalive.h"
#include "daemon/service/owned_bindings/owned_binding_values.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/daemon_options.h"
#include "grpcpp/support/status.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::store {
class StoreEngine;
struct DeviceKey;
}  // namespace marrowgate::store

namespace marrowgate::store::loading {
struct MaterializeHints;
}  // namespace marrowgate::store::loading

namespace marrowgate::store::runtime::ingestion {
struct ResolvedMappedExecutionPlan;
struct TargetMaterializationResult;
}  // namespace marrowgate::store::runtime::ingestion

namespace marrowgate::store::replica {
class GpuUuidRegistry;
}  // namespace marrowgate::store::replica

namespace marrowgate::daemon {

namespace controller_realization {
struct GroupRealizationBeginContext;
}  // namespace controller_realization

namespace capability_token {
struct CapabilityTokenKeys;
}  // namespace capability_token

class HandleLeaseRegistry;
class IReplicaRequestStore;
class IRequestDiskSources;
class ITargetWriteStore;
class IUseLeases;
class LipManager;
class RegistrationController;
class RpcContext;
class SessionLifecycleManager;
class SourceRegistry;
class TargetMaterializationService;
class WorkerIdentity;

// The binding calls: GPU memory on one device that the daemon keeps for a local client under a
// public binding id, with one current value at a time. Daemon-owned bindings hold a daemon
// allocation the client writes through a CUDA IPC handle; client-owned ones only describe the
// client's memory so that a value in it can be published.
//
// Records live in the binding registry; every field is read and written under the record's own
// mutex, which is never held across slow work (allocation, hashing, the global store, the
// publication service): an operation snapshots, releases, works, then re-checks closed, state,
// value id (and epoch) before it writes. The promotion job mutex is never taken under a record
// mutex.
//
// Thread-safety: any number of handler threads call it. It owns no thread. Everything in the Dep
// belongs to the kernel and the application and outlives the service.
class OwnedBindingService {
 public:
  struct Dep {
    BindingRegistry* bindings = nullptr;
    store::StoreEngine* store_engine = nullptr;  // null: "mi2:" values are not promoted
    const store::replica::GpuUuidRegistry* gpu_uuids = nullptr;  // null: the process's
    SourceRegistry* source_registry = nullptr;                   // may be null
    const std::atomic<bool>* shutting_down = nullptr;            // may be null
    common::AsyncRuntime* async_runtime = nullptr;               // null: no asynchronous promotion
    WorkerIdentity* worker_identity = nullptr;                   // may be null
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;  // may be empty
    SessionLifecycleManager* session_lifecycle = nullptr;                 // may be null
    HandleLeaseRegistry* handle_leases = nullptr;  // null: the local handle plane is disabled
    LipManager* lip_manager = nullptr;             // null: no seal or promotion
    const capability_token::CapabilityTokenKeys* capability_keys = nullptr;  // null: no tokens
    TargetMaterializationService* targets = nullptr;  // null: values are not published
    // Contributions register their bytes through the daemon's own registration controller and
    // hold their slot occupancy by a use lease of the owner (null: the session lifecycle's).
    const RegistrationController* registration = nullptr;  // null: contributions not registered
    IUseLeases* use_leases = nullptr;
    std::filesystem::path storage_path;  // the root of managed shared-disk copies
    // When a contribution's keepalive ticks; none: the runtime's timekeeper every 5 s.
    std::optional<binding_contribution::KeepaliveTiming> keepalive_timing;
    // Filling daemon memory from a source: where the source lies on disk, its index and serving
    // manifest, and the write into the binding's storages (null: CreateOwnedBinding, refills and
    // prefetches are refused).
    IRequestDiskSources* disk_sources = nullptr;
    IReplicaRequestStore* replica_store = nullptr;
    ITargetWriteStore* target_writes = nullptr;
    // A prefetch's unacquired life (default_expire_if_unacquired_ms).
    ServingPrefetchOptions serving_prefetch;
    std::string daemon_id;
    std::string daemon_session_id;
    // Draws the id of each daemon-owned binding a create makes (empty: 16 random bytes as hex);
    // tests make ids collide through it.
    std::function<absl::StatusOr<std::string>()> new_binding_id;
  };

  // What promotion copies from a record before its slow work.
  struct PromotionSnapshot;
  // What a contribution copies from a record; it holds the record until the bytes are copied.
  struct ContributionSnapshot;
  // The source-bound road of create and refill (owned_binding_source_bound.cc): the request, and
  // the plan it settles (owned_binding_source_bound.h).
  static constexpr uint8_t kCallerRefill = 0;
  static constexpr uint8_t kCallerCreate = 1;
  struct SourceBoundRequest {
    bool mapped = false;
    int32_t pid = 0;
    std::string device_uuid;
    int32_t device_index = 0;
    std::optional<common::v1::ArtifactSelection> source_selection;
    const v2::PublicDiskSourceHandle* public_disk_source = nullptr;
    const v2::TargetLayout* target_layout = nullptr;
    std::string target_index_bytes;
    const v2::BindingRealizationPlan* realization_plan = nullptr;
    const v2::CopyPlan* copy_plan = nullptr;
    const std::vector<v2::MappedTensorSpec>* dst_tensors = nullptr;
    const v2::SourcePolicy* source_policy = nullptr;
    const v2::SourceExecutionTopology* execution_topology = nullptr;
    int32_t collective_policy = 0;
    std::optional<std::string> operation_id;
    const v2::GroupRealizationOptions* group_realization = nullptr;
    uint8_t caller_kind = kCallerRefill;
    int32_t placement = 0;
  };
  struct SourceBoundPlan;

  explicit OwnedBindingService(Dep dep);
  ~OwnedBindingService();
  OwnedBindingService(const OwnedBindingService&) = delete;
  OwnedBindingService& operator=(const OwnedBindingService&) = delete;

  grpc::Status create_binding(RpcContext& context, const v2::CreateBindingRequest& request,
                              v2::CreateBindingResponse& response);
  grpc::Status commit_binding_artifact(RpcContext& context,
                                       const v2::CommitBindingArtifactRequest& request,
                                       v2::CommitBindingArtifactResponse& response);
  grpc::Status begin_binding_update(RpcContext& context,
                                    const v2::BeginBindingUpdateRequest& request,
                                    v2::BeginBindingUpdateResponse& response);
  grpc::Status freeze_binding_current_value(RpcContext& context,
                                            const v2::FreezeBindingCurrentValueRequest& request,
                                            v2::FreezeBindingCurrentValueResponse& response);
  grpc::Status seal_binding(RpcContext& context, const v2::SealBindingRequest& request,
                            v2::SealBindingResponse& response);
  grpc::Status promote_binding_current_value(RpcContext& context,
                                             const v2::PromoteBindingCurrentValueRequest& request,
                                             v2::PromoteBindingCurrentValueResponse& response);
  grpc::Status start_promote_binding_current_value(
      RpcContext& context, const v2::StartPromoteBindingCurrentValueRequest& request,
      v2::StartPromoteBindingCurrentValueResponse& response);
  grpc::Status get_binding_promotion_status(RpcContext& context,
                                            const v2::GetBindingPromotionStatusRequest& request,
                                            v2::GetBindingPromotionStatusResponse& response);
  grpc::Status create_owned_binding(RpcContext& context,
                                    const v2::CreateOwnedBindingRequest& request,
                                    v2::CreateOwnedBindingResponse& response);
  grpc::Status submit_binding_contribution(RpcContext& context,
                                           const v2::SubmitBindingContributionRequest& request,
                                           v2::SubmitBindingContributionResponse& response);
  grpc::Status refill_owned_binding(RpcContext& context,
                                    const v2::RefillOwnedBindingRequest& request,
                                    v2::RefillOwnedBindingResponse& response);
  grpc::Status close_owned_binding(RpcContext& context, const v2::CloseOwnedBindingRequest& request,
                                   v2::CloseOwnedBindingResponse& response);
  // A retained binding built ahead of time for a serving member or a set of them
  // (owned_binding_prefetch.cc).
  grpc::Status prefetch_serving_binding(RpcContext& context,
                                        const v2::PrefetchServingBindingRequest& request,
                                        v2::PrefetchServingBindingResponse& response);
  // A local runtime's lease on a binding value (owned_binding_acquire.cc).
  grpc::Status acquire_binding_value(RpcContext& context,
                                     const v2::AcquireBindingValueRequest& request,
                                     v2::AcquireBindingValueResponse& response);

  // Marks the promotion job of the value CANCELED unless it has finished; a running job's result
  // is dropped when it ends. Nothing for an empty id.
  void cancel_binding_promotion_job(std::string_view binding_id, std::string_view binding_value_id,
                                    std::string_view reason);

  // Publishes the record's current value (an artifact-backed value) for the owner's publish call
  // and mints its token; an empty token when no keys are configured. The storage plan's lists are
  // consumed.
  absl::StatusOr<std::string> publish_binding_current_value(
      const BindingRegistry::RecordHandle& record, owned_binding::BindingStoragePlan plan,
      std::string_view operation_id);

  // "binding-promote:" + binding id + ":" + value id.
  static std::string promotion_registration_id(std::string_view binding_id,
                                               std::string_view binding_value_id);

  // FailedPrecondition "binding value has live assembly contributions: a1,a2" while a live
  // daemon still holds an accepted, unexpired slot occupancy of the value; OK without a value,
  // without a connected store.
  absl::Status check_no_live_assembly_contributions(std::string_view binding_id,
                                                    std::string_view binding_value_id) const;

 private:
  struct PromotionJobRecord {
    v2::BindingPromotionStatus status;
  };

  // Promotion (owned_binding_promotion.cc): the synchronous core, its two paths, the job body.
  grpc::Status promote_(const v2::PromoteBindingCurrentValueRequest& request,
                        v2::PromoteBindingCurrentValueResponse& response);
  grpc::Status promote_artifact_value_(const BindingRegistry::RecordHandle& record,
                                       const std::string& value_id, const PromotionSnapshot& snap,
                                       v2::PromoteBindingCurrentValueResponse& response);
  grpc::Status promote_by_commit_(const BindingRegistry::RecordHandle& record,
                                  const std::string& value_id, uint64_t seal_generation,
                                  const PromotionSnapshot& snap,
                                  v2::PromoteBindingCurrentValueResponse& response);
  void run_promotion_job_(const std::string& job_id,
                          const v2::PromoteBindingCurrentValueRequest& request);
  // Takes down the lease-in-place registrations named after a value (its promotion's and its
  // closeout's), so that no replica serves changed bytes under the value's identity.
  void revoke_value_registrations_(const std::string& binding_id, const std::string& value_id,
                                   uint64_t seal_generation);

  // Contributions (owned_binding_contribution_service.cc).
  absl::StatusOr<binding_contribution::ContributionLowering> lower_binding_contribution_(
      grpc::ServerContext* server_context, const ContributionSnapshot& snap,
      const v2::SubmitBindingContributionRequest& request) const;
  grpc::Status register_contribution_internally_(
      grpc::ServerContext* server_context, const ContributionSnapshot& snap,
      const binding_contribution::ContributionLowering& lowering,
      std::optional<std::string>* registered_view_id) const;
  // The bytes registered as an artifact of their own, unless they are the workspace's already.
  grpc::Status register_contribution_bytes_(
      grpc::ServerContext* server_context, const ContributionSnapshot& snap,
      const v2::SubmitBindingContributionRequest& request,
      const binding_contribution::ContributionLowering& lowering,
      std::optional<std::string>* registered_view_id) const;
  IUseLeases* use_leases_() const;
  // Create and refill (owned_binding_source_bound.cc, owned_binding_fill.cc).
  grpc::Status realize_source_bound_(RpcContext& context, const SourceBoundRequest& request,
                                     SourceBoundPlan& plan) const;
  // The steps of the source-bound road that need the service: the group this daemon begins or
  // joins (its frozen selection replaces the request's); the source, resolved to where it lies;
  // what the daemon knows of its directory; its canonical index and the layout's tensors.
  struct SourceBoundCall;
  grpc::Status begin_source_bound_group_(grpc::ServerContext* server, SourceBoundCall& call) const;
  grpc::Status resolve_source_bound_disk_(SourceBoundCall& call) const;
  grpc::Status describe_source_bound_disk_(SourceBoundCall& call) const;
  grpc::Status resolve_source_bound_index_(SourceBoundCall& call) const;
  // The hints of the write into `placed`, and for a mapped plan its executable form (an
  // execution template's copy re-bound to `placed` when one was built for the same realization).
  grpc::Status prepare_source_bound_execution_(
      RpcContext& context, const owned_binding::BindingStoragePlan& placed,
      const SourceBoundPlan& plan, store::loading::MaterializeHints& hints,
      std::optional<store::runtime::ingestion::ResolvedMappedExecutionPlan>* mapped) const;
  grpc::Status prepare_mapped_execution_(
      const owned_binding::BindingStoragePlan& placed, const SourceBoundPlan& plan, absl::Time t0,
      store::loading::MaterializeHints& hints,
      std::optional<store::runtime::ingestion::ResolvedMappedExecutionPlan>* mapped) const;
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> write_source_bound_(
      const store::DeviceKey& device, const owned_binding::BindingStoragePlan& placed,
      const SourceBoundPlan& plan, const store::loading::MaterializeHints& hints,
      const std::optional<store::runtime::ingestion::ResolvedMappedExecutionPlan>& mapped) const;
  absl::Status preflight_source_bound_(const SourceBoundPlan& plan,
                                       const v2::ServingArtifactRuntimePolicy* policy) const;
  // CreateOwnedBinding (owned_binding_fill.cc), in the order of its steps.
  struct OwnedCreateCall;
  // The request's refusals; settles its device and whether it is mapped or staged.
  grpc::Status check_owned_create_request_(OwnedCreateCall& call) const;
  // The source and its target plan, then the controller's plan of the call and its admission.
  grpc::Status plan_owned_create_(RpcContext& context, OwnedCreateCall& call) const;
  // The plan's bytes on the device, exported by IPC handle, with the layout placed in them: a
  // layout larger than the plan's bytes is refused by the placement, naming both sizes.
  grpc::Status allocate_owned_memory_(OwnedCreateCall& call) const;
  // The write, the serving artifact's preflight, the payloads and the layout hash.
  grpc::Status write_owned_create_(RpcContext& context, OwnedCreateCall& call) const;
  // The record under a fresh id (four tries against a collision).
  grpc::Status insert_owned_record_(OwnedCreateCall& call) const;
  absl::StatusOr<std::shared_ptr<BindingRegistry::Record>> make_owned_record_(
      OwnedCreateCall& call, const std::string& binding_id,
      const common::v1::ArtifactSelection& initial) const;
  // The staged value, under a token no one can derive from the ids the reply shows; a failure
  // closes the binding again.
  grpc::Status stage_created_value_(OwnedCreateCall& call) const;
  // A staged value is the group's to publish: reported prepared, no token.
  grpc::Status answer_staged_create_(RpcContext& context, OwnedCreateCall& call,
                                     v2::CreateOwnedBindingResponse& response);
  // The value published under its token.
  grpc::Status answer_published_create_(RpcContext& context, OwnedCreateCall& call,
                                        v2::CreateOwnedBindingResponse& response);
  // RefillOwnedBinding (owned_binding_fill.cc), after the record's snapshot.
  struct RefillCall;
  // The source and its target plan, then the controller's plan of the call and its admission.
  grpc::Status plan_refill_(RpcContext& context, RefillCall& call) const;
  // The layout placed in the binding's memory, the write's hints and executable plan, and the
  // collective admission of that plan.
  grpc::Status prepare_refill_write_(RpcContext& context, RefillCall& call) const;
  // The value's promotion job and registrations end, then the write; a failure once the memory
  // may have been written leaves the binding DIRTY.
  grpc::Status write_refill_(RpcContext& context, RefillCall& call,
                             v2::RefillOwnedBindingResponse& response);
  // A realization plan's bytes are the client's to finish: MUTABLE under a new epoch.
  grpc::Status finish_execution_only_refill_(RpcContext& context, RefillCall& call,
                                             v2::RefillOwnedBindingResponse& response) const;
  // The serving artifact's preflight, the value replaced and published under its token.
  grpc::Status finish_artifact_refill_(RpcContext& context, RefillCall& call,
                                       v2::RefillOwnedBindingResponse& response);
  // The staged value of a group's create, and its prepared report (owned_binding_fill.cc).
  absl::StatusOr<StagedBindingValue> make_staged_value_(
      const std::string& binding_id,
      const controller_realization::GroupRealizationBeginContext& begun,
      const SourceBoundPlan& plan, const v2::CreateOwnedBindingRequest& request,
      std::unique_ptr<common::memory::GpuDeviceMemory> memory,
      const std::array<uint8_t, 64>& ipc_handle,
      const std::vector<v2::TensorPayloadDescriptor>& payloads, const std::string& layout_hash,
      const std::string& daemon_id) const;
  grpc::Status report_staged_value_prepared_(RpcContext& context,
                                             const v2::CreateOwnedBindingRequest& request,
                                             const SourceBoundPlan& plan,
                                             const std::string& binding_id,
                                             const StagedBindingValue& staged,
                                             const std::string& daemon_id) const;
  void fill_create_response_(const std::string& binding_id, const SourceBoundPlan& plan,
                             const v2::CreateOwnedBindingRequest& request,
                             const std::array<uint8_t, 64>& ipc_handle, const std::string& lease,
                             const std::vector<v2::TensorPayloadDescriptor>& payloads,
                             const store::runtime::ingestion::TargetMaterializationResult& written,
                             v2::CreateOwnedBindingResponse& response) const;
  // Prefetch (owned_binding_prefetch.cc).
  grpc::Status prefetch_serving_target_(RpcContext& context,
                                        const v2::PrefetchServingBindingRequest& request,
                                        v2::PrefetchServingBindingResponse& response);
  grpc::Status prefetch_serving_member_(RpcContext& context,
                                        const v2::PrefetchServingBindingRequest& request,
                                        v2::PrefetchServingBindingResponse& response);
  // Whether the group transaction of a staged acquire was published; `terminal` tells an aborted
  // or expired one.
  grpc::Status acquire_group_staged_value_(grpc::ServerContext* call,
                                           const v2::GroupRealizationAcquireRef& ref,
                                           bool* terminal) const;
  // The three roads of an acquire (owned_binding_acquire.cc): a group's staged value once the
  // group published it, a retained binding by its local serving ref, a value by its ref and
  // reservation capability.
  grpc::Status acquire_by_group_ref_(RpcContext& context,
                                     const v2::AcquireBindingValueRequest& request,
                                     v2::AcquireBindingValueResponse& response) const;
  grpc::Status acquire_by_local_serving_ref_(RpcContext& context,
                                             const v2::AcquireBindingValueRequest& request,
                                             v2::AcquireBindingValueResponse& response) const;
  grpc::Status acquire_by_value_ref_(RpcContext& context,
                                     const v2::AcquireBindingValueRequest& request,
                                     v2::AcquireBindingValueResponse& response) const;

  bool shutting_down_() const;
  // The daemon id a new record and a group report carry: the kernel's identity, else the
  // configured id.
  std::string kernel_daemon_id_() const;
  // Allocates `size` bytes of device `device_index` for a daemon-owned binding, exports them by
  // IPC handle (FailedPrecondition `unexported` when that fails) and places `layout` in them.
  static absl::StatusOr<owned_binding::BindingStoragePlan> allocate_bound_memory_(
      const v2::TargetLayout& layout, int32_t device_index, uint64_t size, const char* unexported,
      common::memory::GpuDeviceMemory& memory, std::array<uint8_t, 64>& ipc_handle);
  const store::replica::GpuUuidRegistry& gpu_uuids_() const;
  // The first phase of commit and begin update: the state checks, the live contributions of the
  // value and the cancel of its promotion job. Returns the value id the call replaces.
  absl::StatusOr<std::string> prepare_value_replacement_(
      const BindingRegistry::RecordHandle& record, bool begin, std::string_view reason);
  // Closes a binding whose create failed after insertion; `kind` names it in the warning.
  void close_after_failed_create_(const std::string& binding_id,
                                  std::string_view kind = "binding") const;
  // The owner's cleanup lease of a daemon-owned binding just inserted, charged to the process
  // the record names as its owner: its release, or the owner's exit, gives back the hold the
  // create took. A failure closes the binding and gives the hold back.
  absl::StatusOr<std::string> lease_create_hold_(const BindingRegistry::RecordHandle& record,
                                                 std::string_view kind) const;
  // CreateBinding (owned_binding_service.cc): the record, which takes a daemon-owned binding's
  // memory; and the publication of a value the client names, whose failure closes the binding.
  absl::StatusOr<std::shared_ptr<BindingRegistry::Record>> make_binding_record_(
      const v2::CreateBindingRequest& request, const std::string& binding_id, int32_t device_index,
      std::unique_ptr<common::memory::GpuDeviceMemory>& memory,
      const std::array<uint8_t, 64>& ipc_handle,
      const std::vector<v2::TensorPayloadDescriptor>& payloads) const;
  grpc::Status publish_claimed_value_(const BindingRegistry::RecordHandle& record,
                                      const v2::CreateBindingRequest& request, int32_t device_index,
                                      v2::CreateBindingResponse& response);

  const Dep dep_;
  const std::shared_ptr<binding_contribution::ContributionLeaseKeepaliveTracker> keepalives_ =
      std::make_shared<binding_contribution::ContributionLeaseKeepaliveTracker>();
  // The contribution leases this process holds; finalizers erase theirs, also after the service.
  const std::shared_ptr<binding_contribution::OwnContributionLeases> own_leases_ =
      std::make_shared<binding_contribution::OwnContributionLeases>();
  absl::Mutex jobs_mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<PromotionJobRecord>> jobs_
      ABSL_GUARDED_BY(jobs_mu_);
  // binding_id + ":" + binding_value_id -> job id.
  absl::flat_hash_map<std::string, std::string> job_by_value_ ABSL_GUARDED_BY(jobs_mu_);
};

// Undoes a serving prefetch whose create made the binding `created` names (nothing without a
// binding id), best effort, for `reason`: its staged value is dropped, the create's own handle
// lease released (when `leases` is set) and the binding retired. A staged value that is still
// attached keeps its binding: it is left for its acquirer.
void cleanup_serving_prefetch(BindingRegistry& bindings, HandleLeaseRegistry* leases,
                              const v2::CreateOwnedBindingResponse& created,
                              std::string_view reason);

}  // namespace marrowgate::daemon

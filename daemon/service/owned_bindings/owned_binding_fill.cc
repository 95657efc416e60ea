// CreateOwnedBinding and RefillOwnedBinding: daemon memory filled from a source artifact.
//
// Create: plan the source, allocate the plan's bytes on the device, place the layout in them,
// write, preflight the serving artifact, then insert the record (a new id on a collision), give
// the owner its cleanup lease and mint the value's publication token; a group member's create
// instead stages the value (which then holds the memory) and reports it prepared. A failure after
// the insert closes the binding again. Refill: one writer at a time (the record is marked from the
// snapshot to the return), the value's lease-in-place registrations are taken down before the
// write, and every failure once the memory may have been written leaves the binding DIRTY; a
// refill through a realization plan leaves the value to the client (MUTABLE under a new epoch).

#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/os_random.h"
#include "core/common/process_owner.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/execution_summary.h"
#include "core/store/records/device_key.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/models/payload_descriptors.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/owned_bindings/owned_binding_source_bound.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_materialization_store.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

namespace cr = controller_realization;
namespace ob = owned_binding;
using Record = BindingRegistry::Record;
using RecordHandle = BindingRegistry::RecordHandle;
using MappedExecution = store::runtime::ingestion::ResolvedMappedExecutionPlan;

grpc::Status fail(grpc::StatusCode code, std::string_view message) {
  return grpc::Status(code, std::string(message));
}

// A kind from 1 to 3 is cast straight to the enum member with the same number. Anything else, such
// as 0 or 4, becomes UNSPECIFIED, so an engine value outside that range never reaches the client
// as an unnamed enum number. Extend the upper bound together with the enum.
v2::MaterializationSource reply_source(uint8_t kind) {
  return kind >= 1 && kind <= 3 ? static_cast<v2::MaterializationSource>(kind)
                                : v2::MATERIALIZATION_SOURCE_UNSPECIFIED;
}

template <typename Response>
void set_source(const store::runtime::ingestion::TargetMaterializationResult& written,
                Response& response) {
  // The source kind goes into the reply even when it is unspecified, while the two ids below are
  // set just when the engine named one. A client can therefore tell "no replica or transport
  // chosen" from an id.
  response.set_source(reply_source(written.source_kind));
  if (!written.selected_source_replica_id.empty()) {
    response.set_selected_source_replica_id(written.selected_source_replica_id);
  }
  if (!written.selected_source_transport_id.empty()) {
    response.set_selected_source_transport_id(written.selected_source_transport_id);
  }
}

// The planner's figures of a mapped write, as the refill reports them.
void fill_plan_diagnostics(const store::materialization::SourceBoundPlanDiagnosticsRecord& d,
                           v2::SourceBoundPlanDiagnostics& out) {
  out.set_execution_plan_kind(d.execution_plan_kind);
  out.set_planned_collective_candidate_bytes(d.planned_collective_candidate_bytes);
  out.set_planned_collective_admitted_bytes(d.planned_collective_admitted_bytes);
  out.set_planned_local_typed_bytes(d.planned_local_typed_bytes);
  out.set_planned_non_admitted_typed_bytes(d.planned_non_admitted_typed_bytes);
  out.set_planned_generic_residual_bytes(d.planned_generic_residual_bytes);
  out.set_collective_lowered_bytes(d.collective_lowered_bytes);
  // The buckets are assigned by key, not added up, so filling the same message twice leaves the
  // same figures. A reason that the planner did not record gets no entry, not an entry of zero.
  for (const auto& [reason, bytes] : d.planner_reject_reason_buckets) {
    (*out.mutable_planner_reject_reason_buckets())[reason] = bytes;
  }
  out.set_planner_version(d.planner_version);
  out.set_plan_hash(d.plan_hash);
  out.set_estimated_collective_peak_temporary_bytes(d.estimated_collective_peak_temporary_bytes);
  out.set_estimated_collective_batch_bytes(d.estimated_collective_batch_bytes);
  out.set_estimated_collective_dedup_saving_bytes(d.estimated_collective_dedup_saving_bytes);
}

using SourceBoundRequest = OwnedBindingService::SourceBoundRequest;

// What a fill asks of the source-bound road whether it creates or refills: the memory's owner,
// device and layout, and the request's source policy, operation, group and placement. The caller
// adds the destinations and what only it carries.
template <typename FillRequest>
SourceBoundRequest make_source_bound_request(const FillRequest& request, uint8_t caller_kind,
                                             int32_t pid, const std::string& device_uuid,
                                             const store::DeviceKey& device,
                                             const v2::TargetLayout& layout,
                                             const std::string& index_bytes) {
  // The result borrows: target_layout, source_policy and group_realization point into the caller's
  // layout and request. Both must outlive the planning call that takes this value. An optional
  // field missing from the request leaves the member at its default, which is how the planning
  // step learns that it was absent.
  SourceBoundRequest bound;
  bound.pid = pid;
  bound.device_uuid = device_uuid;
  bound.device_index = device.device_id;
  bound.target_layout = &layout;
  bound.target_index_bytes = index_bytes;
  if (request.has_source_policy()) bound.source_policy = &request.source_policy();
  if (request.has_operation_id()) bound.operation_id = request.operation_id();
  if (request.has_group_realization()) bound.group_realization = &request.group_realization();
  bound.caller_kind = caller_kind;
  bound.placement = request.placement();
  return bound;
}

// What a refill copies from its record before the slow work.
struct RefillSnapshot {
  // The strings, layout, copy plan and destinations are full copies, because planning and writing
  // run without record.mu and the record may change meanwhile. Taking references here would need
  // the lock for the whole write.
  int32_t owner_pid = 0;
  std::string device_uuid;
  bool mapped = false;  // the record's copy plan writes mapped destinations
  v2::TargetLayout layout;
  std::string index_bytes;
  common::v1::ArtifactSelection selection;  // the request's, else the record's initial one
  v2::CopyPlan copy_plan;
  std::vector<v2::MappedTensorSpec> dst;
  // The value that was current when the refill began. It names the promotion job and the
  // registrations to take down before the write, and is compared with the record again before a
  // new value or epoch is installed.
  std::string value_id;
  uint64_t seal_generation = 0;
};

// The refusals of a refill on the record, then its snapshot and the mark of the one writer.
grpc::Status take_refill_snapshot(Record& record, const v2::RefillOwnedBindingRequest& request,
                                  RefillSnapshot& snap) {
  // All refusals and the mark at the end sit under one hold of the lock, so two concurrent refills
  // cannot both pass the check and both set the mark. A refusal returns with refill_in_progress
  // untouched; the caller must arrange to clear the mark only after an OK.
  absl::MutexLock lock(&record.mu);
  if (record.closed) return fail(grpc::StatusCode::FAILED_PRECONDITION, "binding is closed");
  if (record.state == v2::BINDING_STATE_MUTABLE) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "binding is mutable");
  }
  // Two refills of one memory write it at once: the value the later commit installs would name
  // bytes mixed from both sources. The value-changed check at commit time comes too late.
  if (record.refill_in_progress) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "binding refill in progress");
  }
  // A published value may be in use by others under its artifact id, so its memory may not be
  // overwritten. The same test runs again after the write, since publication could happen while
  // the lock is released.
  absl::Status unpublished = ob::check_current_value_not_published(record);
  if (!unpublished.ok()) return to_grpc_status(unpublished);
  // Only memory the record owns can be refilled; a client's binding or a staged value has none.
  if (record.device_allocation == nullptr || record.device_allocation->device_ptr == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "binding allocation is unavailable");
  }
  snap.owner_pid = record.owner_pid;
  snap.device_uuid = record.device_uuid;
  snap.mapped = record.has_copy_plan;
  snap.layout = record.target_layout;
  snap.index_bytes = record.target_index_bytes;
  // A selection in the request replaces the record's as a whole; the two are not merged. Either
  // way the caller then overwrites its artifact id with the one in the request.
  snap.selection =
      request.has_source_selection() ? request.source_selection() : record.source_selection;
  snap.copy_plan = record.copy_plan;
  snap.dst = record.dst_tensors;
  snap.value_id = record.binding_value_id;
  snap.seal_generation = record.seal_generation;
  // Set last, after every refusal and every copy. From here until the caller's cleanup runs, any
  // other refill of this record is turned away above.
  record.refill_in_progress = true;
  return grpc::Status::OK;
}

// The re-check after the write: the value the refill snapshotted is still the current one, and
// still unpublished.
grpc::Status check_value_still_current(const Record& record, const std::string& value_id)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu) {
  // An empty snapshot id means that the record had no current value when the refill began, so
  // there is nothing to compare and just the publication test applies. Otherwise a different id
  // means that someone installed another value during the write, and this call must not replace
  // it.
  if (!value_id.empty() && value_id != record.binding_value_id) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "binding current value changed during refill");
  }
  absl::Status unpublished = ob::check_current_value_not_published(record);
  if (!unpublished.ok()) return to_grpc_status(unpublished);
  return grpc::Status::OK;
}

// Whatever failed once the write began, the memory may hold part of the new bytes.
void mark_record_dirty(Record& record) {
  // Takes record.mu itself, and absl::Mutex is not reentrant, so it must not be called with the
  // lock held. Paths that already hold it call ob::mark_dirty directly.
  absl::MutexLock lock(&record.mu);
  ob::mark_dirty(record);
}

// What the engine reports of a write, in the form the reply's diagnostics take it.
store::materialization::MaterializationExecutionSummary execution_summary_of(
    const store::runtime::ingestion::TargetMaterializationResult& written) {
  store::materialization::MaterializationExecutionSummary summary;
  summary.fallback_bytes = written.fallback_bytes;
  summary.residual_bytes = written.residual_bytes;
  summary.actual_collective_committed_bytes = written.actual_collective_committed_bytes;
  summary.actual_local_typed_bytes = written.actual_local_typed_bytes;
  summary.actual_generic_backend_bytes = written.actual_generic_backend_bytes;
  summary.collective_unique_source_bytes = written.collective_unique_source_bytes;
  summary.collective_peer_transfer_bytes = written.collective_peer_transfer_bytes;
  summary.collective_peak_temporary_bytes = written.collective_peak_temporary_bytes;
  summary.collective_batch_count = written.collective_batch_count;
  summary.collective_dedup_saving_bytes = written.collective_dedup_saving_bytes;
  summary.collective_skip_reason = written.collective_skip_reason;
  // The engine's collective_handled becomes the summary's collective_used. The refill under
  // REQUIRE_COLLECTIVE tests the same engine field, so the diagnostics and that refusal agree.
  summary.collective_used = written.collective_handled;
  summary.direct_write_supported = written.direct_write_supported;
  summary.dominant_executor = written.dominant_executor;
  return summary;
}

// The storages are copied, not moved: the placement is needed once more after the write, when it
// is handed to the publication of the value.
store::runtime::ingestion::TargetStorageSet storage_set(const ob::BindingStoragePlan& placed) {
  store::runtime::ingestion::TargetStorageSet set;
  set.storages = placed.storages;
  set.total_size = placed.total_length;
  return set;
}

}  // namespace

// Create and refill both write through here. A resolved mapped plan, when there is one, decides
// the road and is passed without the storage set; otherwise the whole placed layout is filled
// according to the source's canonical index. The choice follows the resolved plan and not the
// caller's mapped flag, which is why the refill logs mapped and effective_mapped separately.
absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult>
OwnedBindingService::write_source_bound_(const store::DeviceKey& device,
                                         const ob::BindingStoragePlan& placed,
                                         const SourceBoundPlan& plan,
                                         const store::loading::MaterializeHints& hints,
                                         const std::optional<MappedExecution>& mapped) const {
  if (dep_.target_writes == nullptr) {
    return absl::FailedPreconditionError("store engine is not available");
  }
  if (mapped.has_value()) {
    return dep_.target_writes->materialize_mapped_into_target(device, *mapped, hints,
                                                              plan.disk_source);
  }
  // The generation is derived from the same canonical index text that is passed beside it, so the
  // two cannot disagree.
  return dep_.target_writes->materialize_into_target(
      device, storage_set(placed), plan.canonical_index_json,
      canonical_index_generation(plan.canonical_index_json), hints, plan.disk_source);
}

// Both callers run this after the write. What a failure costs differs: a create has inserted no
// record yet and just gives its memory back, while a refill has overwritten a live binding and
// must mark it dirty. The policy is null when the request carries none, and the detailed preflight
// result is dropped in favour of its status.
absl::Status OwnedBindingService::preflight_source_bound_(
    const SourceBoundPlan& plan, const v2::ServingArtifactRuntimePolicy* policy) const {
  return preflight_serving_artifact(
             dep_.replica_store,
             make_serving_artifact_preflight_request(plan.artifact_id, plan.canonical_index_json,
                                                     plan.disk_source, plan.disk_record, policy))
      .status();
}

// Fills what the staged and the published answer share. The state, the publication token and the
// value messages differ between the two and are left to the callers, which call this after their
// last step that can fail.
void OwnedBindingService::fill_create_response_(
    const std::string& binding_id, const SourceBoundPlan& plan,
    const v2::CreateOwnedBindingRequest& request, const std::array<uint8_t, 64>& ipc_handle,
    const std::string& lease, const std::vector<v2::TensorPayloadDescriptor>& payloads,
    const store::runtime::ingestion::TargetMaterializationResult& written,
    v2::CreateOwnedBindingResponse& response) const {
  response.set_binding_id(binding_id);
  response.set_artifact_id(plan.artifact_id);
  // The handle is 64 raw bytes that may contain zeros, so the string is built with an explicit
  // length. Building it as a C string would cut it at the first zero byte.
  response.mutable_mem_handle()->set_cuda_ipc_handle(
      std::string(reinterpret_cast<const char*>(ipc_handle.data()), ipc_handle.size()));
  response.mutable_mem_handle()->set_lease_token(lease);
  response.set_target_index_bytes(request.target_index_bytes());
  for (const v2::TensorPayloadDescriptor& p : payloads) *response.add_payloads() = p;
  *response.mutable_resolved_selection() = plan.selection;
  set_source(written, response);
}

// Takes the memory by value: once called, the caller's pointer is empty, and if drawing random
// bytes fails the memory is freed with the parameter. The expected seal generation is not set
// here, because it has to be read under the record's lock; stage_created_value_ fills it in before
// staging.
absl::StatusOr<StagedBindingValue> OwnedBindingService::make_staged_value_(
    const std::string& binding_id, const cr::GroupRealizationBeginContext& begun,
    const SourceBoundPlan& plan, const v2::CreateOwnedBindingRequest& request,
    std::unique_ptr<common::memory::GpuDeviceMemory> memory,
    const std::array<uint8_t, 64>& ipc_handle,
    const std::vector<v2::TensorPayloadDescriptor>& payloads, const std::string& layout_hash,
    const std::string& daemon_id) const {
  StagedBindingValue value;
  value.transaction_id = begun.transaction_id;
  value.version_set_id = begun.version_set.version_set_id();
  value.part_id = begun.part_id;
  absl::StatusOr<std::string> value_id = common::random_hex(16);
  if (!value_id.ok()) return value_id.status();
  value.binding_value_id = *value_id;
  // Fresh random bytes: whoever learns the binding and value ids cannot present the token.
  absl::StatusOr<std::string> secret = common::random_hex(16);
  if (!secret.ok()) return secret.status();
  value.staging_token = absl::StrCat("stage:", *secret);
  value.staging_epoch = 1;
  value.daemon_id = daemon_id;
  value.daemon_session_id = dep_.daemon_session_id;
  // An absent and an empty operation id are treated alike, and both fall back to a name derived
  // from the binding. For a binding id of "ab12" the value is staged under "create:ab12", so it
  // always carries a non-empty operation id.
  value.operation_id = request.has_operation_id() && !request.operation_id().empty()
                           ? request.operation_id()
                           : absl::StrCat("create:", binding_id);
  // Ownership turns from unique to shared here, so each copy of the staged value refers to the
  // same device memory, which is freed when the last copy goes. That includes the copy the create
  // call keeps until it returns.
  value.allocation = std::shared_ptr<common::memory::GpuDeviceMemory>(std::move(memory));
  value.ipc_handle = ipc_handle;
  value.selection = plan.selection;
  value.source_artifact_id = plan.artifact_id;
  value.canonical_index_json = plan.canonical_index_json;
  // The layout and the target index come from the request, since they describe the destination,
  // while the selection, artifact id and canonical index above come from the plan, since they
  // describe the resolved source.
  value.target_layout = request.target_layout();
  value.target_index_bytes = request.target_index_bytes();
  value.target_layout_hash = layout_hash;
  value.payloads = payloads;
  value.target_total_size = plan.target_total_size;
  value.verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY;
  return value;
}

// Tells the global store that this member's part is ready, naming the value by its id, staging
// token, epoch and expected seal generation. The begin context is dereferenced without a test;
// plan_owned_create_ has already refused a staged create that lacks one.
grpc::Status OwnedBindingService::report_staged_value_prepared_(
    RpcContext& context, const v2::CreateOwnedBindingRequest& request, const SourceBoundPlan& plan,
    const std::string& binding_id, const StagedBindingValue& staged,
    const std::string& daemon_id) const {
  cr::StagedValueReport report;
  report.binding_id = binding_id;
  report.binding_value_id = staged.binding_value_id;
  report.staging_token = staged.staging_token;
  report.staging_epoch = staged.staging_epoch;
  report.expected_previous_seal_generation = staged.expected_seal_generation;
  cr::DaemonIdentity identity;
  identity.daemon_id = daemon_id;
  identity.daemon_session_id = dep_.daemon_session_id;
  // A daemon without a worker identity still reports, with an empty worker id.
  identity.worker_id = dep_.worker_identity != nullptr ? dep_.worker_identity->worker_id() : "";
  absl::StatusOr<std::optional<global_store::v1::ReportGroupRealizationPreparedResponse>> sent =
      cr::report_group_realization_prepared(
          dep_.global_store.get(), &request.group_realization(), &*plan.group_begin_context, report,
          cr::store_call_options(context.server_context()), identity);
  return sent.ok() ? grpc::Status::OK : to_grpc_status(sent.status());
}

// What one CreateOwnedBinding call carries from step to step. The members stand in the order the
// call makes them, so that they are released in the reverse order when it returns.
struct OwnedBindingService::OwnedCreateCall {
  // Keeps a reference to the request, which must outlive the call object; create_owned_binding
  // holds both for its whole duration.
  explicit OwnedCreateCall(const v2::CreateOwnedBindingRequest& r) : request(r) {}

  const v2::CreateOwnedBindingRequest& request;
  bool mapped = false;  // the request names destinations: a copy plan or dst_tensors
  bool staged = false;  // a group member's create: the group publishes the value, not the call
  store::DeviceKey device;
  std::vector<v2::MappedTensorSpec> dst;
  SourceBoundPlan plan;
  // The binding's memory, until the record (or the staged value) takes it.
  std::unique_ptr<common::memory::GpuDeviceMemory> memory;
  std::array<uint8_t, 64> ipc_handle{};
  std::optional<ob::BindingStoragePlan> placed;
  std::optional<store::runtime::ingestion::TargetMaterializationResult> written;
  std::vector<v2::TensorPayloadDescriptor> payloads;
  std::string layout_hash;
  std::string daemon_id;
  // Null until insert_owned_record_ succeeds. The steps after the insert rely on it, as well as on
  // binding_id, being set.
  RecordHandle record;
  std::string binding_id;
  std::optional<StagedBindingValue> staged_value;
  std::string lease;
};

// Refuses what can be refused without planning or touching the device, and fills in mapped, staged
// and device, on which the later steps depend. It must therefore run first.
grpc::Status OwnedBindingService::check_owned_create_request_(OwnedCreateCall& call) const {
  const v2::CreateOwnedBindingRequest& request = call.request;
  if (shutting_down_()) {
    return fail(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  if (!request.has_source_selection()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "source_selection is required");
  }
  if (request.source_selection().artifact_id().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "source_selection.artifact_id is required");
  }
  const v2::TargetLayout& layout = request.target_layout();
  if (layout.storages().empty() || layout.offsets().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "target_layout storages and offsets are required");
  }
  if (request.target_index_bytes().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "target_index_bytes is required");
  }
  if (request.binding_layout_id().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "binding_layout_id is required");
  }
  if (request.pid() <= 0) return fail(grpc::StatusCode::INVALID_ARGUMENT, "pid is required");
  if (dep_.handle_leases == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "local handle plane is disabled (no handle leases)");
  }
  // Entries without destinations are refused, but destinations without entries are accepted and
  // still count as mapped. For example, 0 entries with 2 dst_tensors gives mapped = true with an
  // empty copy plan, while 3 entries with no dst_tensors is an error.
  const bool has_plan_entries = request.copy_plan().entries_size() > 0;
  if (has_plan_entries && request.dst_tensors().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "mapped owner binding requires dst_tensors");
  }
  call.mapped = has_plan_entries || !request.dst_tensors().empty();
  // All three conditions are needed. A group request that is disabled, or that does not require
  // staged publishing, takes the ordinary road, where this call itself makes the value current.
  call.staged = request.has_group_realization() && request.group_realization().enabled() &&
                request.group_realization().require_staged_publish();
  // The uuid is checked before it is turned into a location, so an unknown device is reported as
  // the caller's bad argument with the registry's own message.
  if (absl::Status known = store::replica::check_managed_gpu_uuid(gpu_uuids_(), "device_uuid",
                                                                  request.device_uuid());
      !known.ok()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, std::string(known.message()));
  }
  call.device = store::replica::memory_location_from_request(
      gpu_uuids_(), store::DeviceKey::Kind::kGpu, request.device_uuid());
  // The device id later selects where memory is allocated, so a location that is not a GPU, or one
  // with a negative id, stops here.
  if (call.device.kind != store::DeviceKey::Kind::kGpu || call.device.device_id < 0) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "bind() requires a CUDA device");
  }
  return grpc::Status::OK;
}

// Resolves the source and checks that the resulting plan permits a CUDA IPC handle under a lease.
// This runs before allocation, so a refused plan costs no device memory. It also yields the total
// size that allocation needs.
grpc::Status OwnedBindingService::plan_owned_create_(RpcContext& context,
                                                     OwnedCreateCall& call) const {
  const v2::CreateOwnedBindingRequest& request = call.request;
  // Copied into the call first, because the planning request below points at this vector and a
  // mapped binding's record later takes a copy of it for its refills.
  call.dst.assign(request.dst_tensors().begin(), request.dst_tensors().end());
  SourceBoundRequest bound =
      make_source_bound_request(request, kCallerCreate, request.pid(), request.device_uuid(),
                                call.device, request.target_layout(), request.target_index_bytes());
  bound.mapped = call.mapped;
  bound.source_selection = request.source_selection();
  if (call.mapped) {
    bound.copy_plan = &request.copy_plan();
    bound.dst_tensors = &call.dst;
  }
  // A create passes no collective policy of its own, unlike a refill, which forwards the one in
  // its request.
  bound.collective_policy = v2::COLLECTIVE_POLICY_UNSPECIFIED;
  if (grpc::Status s = realize_source_bound_(context, bound, call.plan); !s.ok()) return s;

  const SourceBoundPlan& plan = call.plan;
  absl::StatusOr<cr::ControllerRealizationPlan> realization = cr::plan_create_owned_binding(
      request, plan.source_policy, plan.group_plan,
      plan.group_begin_context.has_value() ? &*plan.group_begin_context : nullptr, plan.selection,
      plan.artifact_id);
  if (!realization.ok()) return to_grpc_status(realization.status());
  cr::annotate_span(context, *realization);
  absl::Status admitted =
      cr::require_export_kind(*realization, "cuda_ipc_lease", "CreateOwnedBinding");
  // Each check runs just if the one before passed, so the client sees the first refusal and a
  // later success cannot hide it.
  if (admitted.ok()) {
    admitted = cr::require_handle_export_authorities(*realization, "CreateOwnedBinding");
  }
  if (!admitted.ok()) return to_grpc_status(admitted);
  // The later staged steps dereference the begin context directly. Without this test, a group
  // request for which planning produced no context would reach them with an empty optional.
  if (call.staged && !plan.group_begin_context.has_value()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "group realization begin context is required for staged binding");
  }
  return grpc::Status::OK;
}

// Allocates the size computed by the plan, not one taken from the request, so it has to follow
// plan_owned_create_. The helper fills both the memory and the IPC handle and returns the layout
// placed in that memory. On failure the call still owns whatever was allocated and releases it on
// return.
grpc::Status OwnedBindingService::allocate_owned_memory_(OwnedCreateCall& call) const {
  call.memory = std::make_unique<common::memory::GpuDeviceMemory>();
  absl::StatusOr<ob::BindingStoragePlan> placed = allocate_bound_memory_(
      call.request.target_layout(), call.device.device_id, call.plan.target_total_size,
      "failed to export CUDA IPC handle for owner binding", *call.memory, call.ipc_handle);
  if (!placed.ok()) return to_grpc_status(placed.status());
  call.placed = *std::move(placed);
  return grpc::Status::OK;
}

// Writes the bytes, then checks the artifact and builds what the record will need, all before any
// record exists. A failure anywhere here needs no cleanup beyond the release of the call's memory,
// and no other request can find a binding that is half filled.
grpc::Status OwnedBindingService::write_owned_create_(RpcContext& context,
                                                      OwnedCreateCall& call) const {
  const v2::CreateOwnedBindingRequest& request = call.request;
  store::loading::MaterializeHints hints;
  std::optional<MappedExecution> mapped_execution;
  if (grpc::Status s = prepare_source_bound_execution_(context, *call.placed, call.plan, hints,
                                                       &mapped_execution);
      !s.ok()) {
    return s;
  }
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> written =
      write_source_bound_(call.device, *call.placed, call.plan, hints, mapped_execution);
  if (!written.ok()) return to_grpc_status(written.status());
  call.written = *std::move(written);

  absl::Status preflight = preflight_source_bound_(
      call.plan,
      request.has_serving_artifact_policy() ? &request.serving_artifact_policy() : nullptr);
  if (!preflight.ok()) return to_grpc_status(preflight);
  // Descriptors are built from the request's target index, not from the source's canonical index,
  // because the client reads the memory by the destination layout.
  absl::StatusOr<PayloadDescriptorSet> payloads = build_payload_descriptors_from_canonical_index(
      request.target_index_bytes(), {}, request.device_uuid());
  if (!payloads.ok()) return to_grpc_status(payloads.status());
  call.payloads = std::move(payloads->descriptors);
  call.layout_hash = ob::compute_target_layout_hash(request.target_layout());
  return grpc::Status::OK;
}

// Builds a complete record for one candidate id and may run several times in one create.
// Everything it takes from the call is therefore copied, apart from the memory, which
// insert_owned_record_ takes back before it tries again.
absl::StatusOr<std::shared_ptr<Record>> OwnedBindingService::make_owned_record_(
    OwnedCreateCall& call, const std::string& binding_id,
    const common::v1::ArtifactSelection& initial) const {
  const v2::CreateOwnedBindingRequest& request = call.request;
  auto made = std::make_shared<Record>();
  made->binding_id = binding_id;
  // Declared after the record pointer, so on an early return the mutex is unlocked before the
  // record that contains it is destroyed.
  absl::MutexLock lock(&made->mu);
  const absl::Time now = absl::Now();
  made->binding_layout_id = request.binding_layout_id();
  // The caller's pid, verified at the edge: its process is the binding's owner from now on.
  made->set_owner(common::current_owner(request.pid()));
  made->creator_pid = request.pid();
  made->daemon_id = call.daemon_id;
  made->daemon_session_id = dep_.daemon_session_id;
  made->current_value_set_at = now;
  made->first_attached_at = now;
  made->device_index = call.device.device_id;
  made->device_uuid = request.device_uuid();
  made->ownership = v2::BINDING_OWNERSHIP_DAEMON;
  // Means "has mapped destinations" rather than "has entries": it is also true for a create that
  // gave dst_tensors without a copy plan. A refill reads it to decide whether it writes mapped.
  made->has_copy_plan = call.mapped;
  if (call.mapped) {
    // A refill writes the same destinations again.
    made->copy_plan = request.copy_plan();
    made->dst_tensors = call.dst;
  }
  // The create's own hold on the binding. It is later tied to the owner's lease by
  // lease_create_hold_; if staging fails before there is a lease, stage_created_value_ gives it
  // back by hand.
  made->lease_holds = 1;
  // Kept so that a refill can place its layout with the same handle. The memory stays the same
  // across refills, so no new export is needed and the handles clients hold still refer to it.
  made->ipc_handle = call.ipc_handle;
  // The selection a later refill falls back on when its request brings none.
  made->source_selection = initial;
  made->target_layout = request.target_layout();
  made->target_index_bytes = request.target_index_bytes();
  made->target_layout_hash = call.layout_hash;
  made->payloads = call.payloads;
  if (call.staged) {
    // The value is not current until the group publishes it; the staged value holds the memory.
    made->state = v2::BINDING_STATE_READY_LOCAL;
  } else {
    const SourceBoundPlan& plan = call.plan;
    // Installs the plan's artifact as the current value while the record is still private. If this
    // fails, the record is dropped and the create ends with nothing inserted.
    MG_RETURN_IF_ERROR(ob::replace_current_value(*made, plan.artifact_id, plan.selection,
                                                 plan.canonical_index_json));
    // Moved in last: an earlier return leaves the memory with the call, which frees it.
    made->device_allocation = std::move(call.memory);
  }
  return made;
}

// Turns the written memory into a registered binding under a fresh id. After it succeeds, a failed
// create can no longer simply return: the binding is in the registry and later steps have to close
// it.
grpc::Status OwnedBindingService::insert_owned_record_(OwnedCreateCall& call) const {
  common::v1::ArtifactSelection initial = call.request.source_selection();
  // The record keeps the resolved artifact id, which may differ from the one the request named,
  // with the rest of the request's selection unchanged.
  initial.set_artifact_id(call.plan.artifact_id);
  call.daemon_id = kernel_daemon_id_();
  absl::Status inserted = absl::OkStatus();
  // Up to four ids are tried. If the first is taken, attempt 0 gets AlreadyExists, the memory
  // comes back to the call, and attempt 1 builds a new record under a new id. Four collisions in a
  // row return the last AlreadyExists status to the client.
  for (int attempt = 0; attempt < 4; ++attempt) {
    absl::StatusOr<std::string> id =
        dep_.new_binding_id ? dep_.new_binding_id() : common::random_hex(16);
    if (!id.ok()) return to_grpc_status(id.status());
    absl::StatusOr<std::shared_ptr<Record>> made = make_owned_record_(call, *id, initial);
    if (!made.ok()) return to_grpc_status(made.status());
    inserted = dep_.bindings->insert(*made);
    if (inserted.ok()) {
      call.record = *std::move(made);
      call.binding_id = *id;
      return grpc::Status::OK;
    }
    // The rejected record took the memory with it, so it must be moved back; otherwise the next
    // attempt would register a binding with no allocation, and the written bytes would be freed
    // with the old record. A staged create never moved its memory into the record, so there is
    // nothing to recover.
    if (!call.staged) {
      absl::MutexLock lock(&(*made)->mu);
      call.memory = std::move((*made)->device_allocation);
    }
    // Another id can cure just a collision. Any other refusal would repeat itself, so it ends the
    // loop at once.
    if (!absl::IsAlreadyExists(inserted)) break;
  }
  return to_grpc_status(inserted);
}

// Hands the written memory to a staged value attached to the inserted record. Call it once:
// call.memory is empty afterwards, whether or not staging succeeds.
grpc::Status OwnedBindingService::stage_created_value_(OwnedCreateCall& call) const {
  BindingRegistry* bindings = dep_.bindings;
  absl::StatusOr<StagedBindingValue> made = make_staged_value_(
      call.binding_id, *call.plan.group_begin_context, call.plan, call.request,
      std::move(call.memory), call.ipc_handle, call.payloads, call.layout_hash, call.daemon_id);
  absl::Status staged_ok = made.status();
  if (made.ok()) {
    {
      // The value remembers the record's seal generation at staging time, and the prepared report
      // sends the same number to the group. The lock is dropped before stage_value is called.
      absl::MutexLock lock(&call.record->mu);
      made->expected_seal_generation = call.record->seal_generation;
    }
    staged_ok = bindings->stage_value(call.binding_id, *made, absl::Now());
  }
  if (!staged_ok.ok()) {
    // No lease exists at this point, so nothing would give back the create's hold later. Closing
    // the binding and releasing the hold by hand undoes the insert.
    close_after_failed_create_(call.binding_id, "staged owner binding");
    bindings->release_lease_hold(call.binding_id);
    return to_grpc_status(staged_ok);
  }
  call.staged_value = *std::move(made);
  return grpc::Status::OK;
}

// Reports the staged value to the group first and fills the reply after that, so a client does not
// receive a handle for a part the group does not know about.
grpc::Status OwnedBindingService::answer_staged_create_(RpcContext& context, OwnedCreateCall& call,
                                                        v2::CreateOwnedBindingResponse& response) {
  BindingRegistry* bindings = dep_.bindings;
  const std::string& binding_id = call.binding_id;
  grpc::Status reported = report_staged_value_prepared_(
      context, call.request, call.plan, binding_id, *call.staged_value, call.daemon_id);
  // The failure is undone step by step: the staged value, then the lease, then the binding itself.
  // A cleanup step that fails is logged and the others still run, and the client gets the report's
  // own error, not that of the cleanup.
  if (!reported.ok()) {
    absl::Status aborted =
        bindings->abort_staged_value(binding_id, call.staged_value->binding_value_id,
                                     "prepared_report_failed");
    if (!aborted.ok()) {
      LOG(WARNING) << "failed to remove staged binding after prepared report failure: " << aborted;
    }
    absl::Status released = dep_.handle_leases->release(call.lease);
    if (!released.ok()) {
      LOG(WARNING) << "failed to release staged binding bootstrap lease after prepared report "
                      "failure: "
                   << released;
    }
    if (!bindings->close(binding_id)) {
      LOG(WARNING) << "failed to close staged binding after prepared report failure binding_id="
                   << binding_id;
    }
    return reported;
  }
  fill_create_response_(binding_id, call.plan, call.request, call.ipc_handle, call.lease,
                        call.payloads, *call.written, response);
  response.set_state(v2::BINDING_STATE_READY_LOCAL);
  response.set_created_staged_value(true);
  {
    // The binding's layout id is read from the record, hence the lock. The rest of the message
    // comes from the call's own copy of the staged value.
    absl::MutexLock lock(&call.record->mu);
    ob::staged_to_binding_value(binding_id, call.record->binding_layout_id, *call.staged_value,
                                *response.mutable_staged_value());
  }
  ob::fill_group_acquire_ref(*call.staged_value, call.request.group_realization(), absl::Now(),
                             *response.mutable_group_realization_acquire());
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::answer_published_create_(
    RpcContext& context, OwnedCreateCall& call, v2::CreateOwnedBindingResponse& response) {
  // Consumes the placement, which is not used again in this call. The token is minted before the
  // reply is filled, so a failure leaves the response without a handle or lease.
  absl::StatusOr<std::string> token = publish_binding_current_value(
      call.record, *std::move(call.placed), call.request.operation_id());
  if (!token.ok()) {
    // The lease is released before the binding is closed, as in the staged failure. Both run even
    // if the first fails, and the error that reaches the client is the one from the publication.
    absl::Status released = dep_.handle_leases->release(call.lease);
    if (!released.ok()) {
      LOG(WARNING) << "failed to release owner binding bootstrap lease after publication token "
                      "failure: "
                   << released;
    }
    if (!dep_.bindings->close(call.binding_id)) {
      LOG(WARNING) << "owner binding cleanup after publication token failure could not find "
                      "binding_id="
                   << call.binding_id;
    }
    return to_grpc_status(token.status());
  }
  fill_create_response_(call.binding_id, call.plan, call.request, call.ipc_handle, call.lease,
                        call.payloads, *call.written, response);
  // An empty token is a success without a token to hand out. The field is then left unset, so that
  // the client does not take an empty string for a token.
  if (!token->empty()) response.set_binding_current_value_publication_token(*token);
  response.set_state(v2::BINDING_STATE_READY_ARTIFACT);
  {
    // The current value is read back from the record under its lock instead of being rebuilt from
    // the plan, so the reply shows what publication left there.
    absl::MutexLock lock(&call.record->mu);
    ob::to_binding_value(*call.record, *response.mutable_current_value());
  }
  context.mark_ok();
  return grpc::Status::OK;
}

// Plan the source, allocate the plan's bytes, write them, insert the record, then give the owner
// its lease; the value is then either staged for the group or published with a token.
grpc::Status OwnedBindingService::create_owned_binding(RpcContext& context,
                                                       const v2::CreateOwnedBindingRequest& request,
                                                       v2::CreateOwnedBindingResponse& response) {
  OwnedCreateCall call(request);
  // The order is fixed by what each step needs: the plan gives the size to allocate, the
  // allocation gives the addresses to write, and the write must be complete before the insert
  // makes the binding visible.
  if (grpc::Status s = check_owned_create_request_(call); !s.ok()) return s;
  if (grpc::Status s = plan_owned_create_(context, call); !s.ok()) return s;
  if (grpc::Status s = allocate_owned_memory_(call); !s.ok()) return s;
  if (grpc::Status s = write_owned_create_(context, call); !s.ok()) return s;
  if (grpc::Status s = insert_owned_record_(call); !s.ok()) return s;
  // Staging goes before the lease, so its failure path has no lease to undo.
  if (call.staged) {
    if (grpc::Status s = stage_created_value_(call); !s.ok()) return s;
  }
  // The owner's lease: its release, or the owner's exit, gives back the create's hold.
  absl::StatusOr<std::string> lease = lease_create_hold_(call.record, "owner binding");
  if (!lease.ok()) return to_grpc_status(lease.status());
  call.lease = *std::move(lease);
  if (call.staged) return answer_staged_create_(context, call, response);
  return answer_published_create_(context, call, response);
}

// What one RefillOwnedBinding call carries from step to step, after the record's snapshot.
struct OwnedBindingService::RefillCall {
  // Holds references to the request, the record handle and the snapshot, which are locals or
  // arguments of refill_owned_binding and outlive it. The remaining members are filled in by the
  // steps in order.
  RefillCall(const v2::RefillOwnedBindingRequest& r, const RecordHandle& h, RefillSnapshot& s,
             absl::Time start)
      : request(r), record(h), snap(s), t0(start) {}

  // The profile line of a refill that wrote: where its time went, step by step.
  void log_profile(bool execution_only) const {
    // Each figure is the gap between neighbouring marks. With t0 = 0 s, t_plan = 0.20 s and
    // t_layout = 0.21 s, the line shows prepare_plan_sec = 0.20 and storage_layout_sec = 0.01.
    // Call it just after the write: a mark not yet set is the Unix epoch, and its gaps would be
    // meaningless.
    LOG(INFO) << "mw_profile refill_owned_binding timings binding_id=" << request.binding_id()
              << " artifact_id=" << plan.artifact_id << " target_device=" << device.device_id
              << " mapped=" << (snap.mapped ? 1 : 0)
              << " effective_mapped=" << (plan.resolved_mapped_plan.has_value() ? 1 : 0)
              << " realization_plan=" << (has_realization ? 1 : 0)
              << " execution_only_mutable=" << (execution_only ? 1 : 0)
              << " prepare_plan_sec=" << absl::ToDoubleSeconds(t_plan - t0)
              << " storage_layout_sec=" << absl::ToDoubleSeconds(t_layout - t_plan)
              << " prepare_execution_sec=" << absl::ToDoubleSeconds(t_prepare - t_layout)
              << " strict_preflight_sec=" << absl::ToDoubleSeconds(t_admission - t_prepare)
              << " materialize_sec=" << absl::ToDoubleSeconds(t_write - t_admission)
              << " post_materialize_sec=" << absl::ToDoubleSeconds(absl::Now() - t_write)
              << " total_sec=" << absl::ToDoubleSeconds(absl::Now() - t0);
  }

  const v2::RefillOwnedBindingRequest& request;
  const RecordHandle& record;
  RefillSnapshot& snap;
  store::DeviceKey device;
  bool has_realization = false;  // the request carries a binding realization plan
  SourceBoundPlan plan;
  std::optional<ob::BindingStoragePlan> placed;
  store::loading::MaterializeHints hints;
  // The summary pointer below points into this plan, so the plan must not be reset or reassigned
  // while the summary is in use. For the same reason a copy of the whole call object would point
  // back into the original.
  std::optional<MappedExecution> mapped_execution;
  // The planner's figures of a mapped write; null for another write.
  const store::materialization::SourceBoundPlanDiagnosticsRecord* summary = nullptr;
  std::optional<store::runtime::ingestion::TargetMaterializationResult> written;
  // When the call began and when each of its steps ended.
  absl::Time t0;
  absl::Time t_plan;
  absl::Time t_layout;
  absl::Time t_prepare;
  absl::Time t_admission;
  absl::Time t_write;
};

// Resolves the new source against the snapshot's layout and device, then checks that the plan's
// authorities allow a refill. Nothing has been written yet, so a refusal here leaves the current
// value as it was.
grpc::Status OwnedBindingService::plan_refill_(RpcContext& context, RefillCall& call) const {
  const v2::RefillOwnedBindingRequest& request = call.request;
  RefillSnapshot& snap = call.snap;
  call.has_realization = request.realization_plan().entries_size() > 0;
  SourceBoundRequest bound =
      make_source_bound_request(request, kCallerRefill, snap.owner_pid, snap.device_uuid,
                                call.device, snap.layout, snap.index_bytes);
  // A realization plan makes the write mapped even if the binding was created without a copy plan.
  bound.mapped = snap.mapped || call.has_realization;
  // The selection is left out in one case: the request names a public disk source and brings no
  // selection of its own. The snapshot's selection is then the record's old one and would describe
  // the wrong source. A disk source together with an explicit selection passes both.
  if (!(request.has_public_disk_source() && !request.has_source_selection())) {
    bound.source_selection = snap.selection;
  }
  if (request.has_public_disk_source()) bound.public_disk_source = &request.public_disk_source();
  if (call.has_realization) bound.realization_plan = &request.realization_plan();
  // A realization plan in the request takes the place of the record's copy plan for this write, so
  // the two are never passed together. The record's plan itself is not changed.
  if (!call.has_realization && snap.mapped) bound.copy_plan = &snap.copy_plan;
  // The destinations come from the snapshot with either plan, since a refill request does not
  // bring new ones.
  if (bound.mapped) bound.dst_tensors = &snap.dst;
  if (request.has_execution_topology()) bound.execution_topology = &request.execution_topology();
  bound.collective_policy = request.collective_policy();
  if (grpc::Status s = realize_source_bound_(context, bound, call.plan); !s.ok()) return s;

  const SourceBoundPlan& plan = call.plan;
  absl::StatusOr<cr::ControllerRealizationPlan> realization = cr::plan_refill_owned_binding({
      .request = request,
      .resolved_source_policy = plan.source_policy,
      .group_plan = plan.group_plan,
      .begin_context = plan.group_begin_context.has_value() ? &*plan.group_begin_context : nullptr,
      .selection = plan.selection,
      .resolved_artifact_id = plan.artifact_id,
      .target_layout = snap.layout,
      .device_uuid = snap.device_uuid,
      .owner_pid = snap.owner_pid,
      .mapped = bound.mapped,
      .resolved_collective_policy = static_cast<v2::CollectivePolicy>(plan.collective_policy),
      .execution_only = plan.realization_plan_used,
  });
  if (!realization.ok()) return to_grpc_status(realization.status());
  cr::annotate_span(context, *realization);
  // With a realization plan the bytes end as a mutable state that is not published, so the plan
  // must export "none". An ordinary refill publishes its value and must be allowed to hand out a
  // token.
  absl::Status admitted = cr::require_export_kind(
      *realization, plan.realization_plan_used ? "none" : "publication_token_or_none",
      "RefillOwnedBinding");
  if (admitted.ok()) {
    admitted =
        cr::require_resource_authority(*realization, "BodyBackingManager", "RefillOwnedBinding");
  }
  if (admitted.ok()) {
    admitted =
        cr::require_resource_authority(*realization, "BindingRegistry", "RefillOwnedBinding");
  }
  if (!admitted.ok()) return to_grpc_status(admitted);
  call.t_plan = absl::Now();
  return grpc::Status::OK;
}

// Places the layout in the memory the binding already has, resolves the execution and applies the
// collective policy. It is the last step before the write, so a failure in it still leaves the
// bytes unchanged.
grpc::Status OwnedBindingService::prepare_refill_write_(RpcContext& context,
                                                        RefillCall& call) const {
  absl::StatusOr<ob::BindingStoragePlan> placed;
  {
    const RecordHandle& record = call.record;
    // The lock covers the reading of the allocation's address, size and handle. The snapshot does
    // not carry these, so they are taken from the record here.
    absl::MutexLock lock(&record->mu);
    placed = ob::bind_binding_target_storage(
        call.snap.layout, call.device.device_id,
        reinterpret_cast<uint64_t>(record->device_allocation->device_ptr),
        record->device_allocation->size, record->ipc_handle);
  }
  if (!placed.ok()) return to_grpc_status(placed.status());
  call.placed = *std::move(placed);
  call.t_layout = absl::Now();
  if (grpc::Status s = prepare_source_bound_execution_(context, *call.placed, call.plan, call.hints,
                                                       &call.mapped_execution);
      !s.ok()) {
    return s;
  }
  call.t_prepare = absl::Now();
  // Stays null unless the execution is mapped and carries a strategy plan. The admission check
  // below takes the pointer as it is, null included.
  call.summary = call.mapped_execution.has_value() &&
                         call.mapped_execution->source_bound_strategy_plan.has_value()
                     ? &call.mapped_execution->source_bound_strategy_plan->diagnostics
                     : nullptr;
  // Runs before the write on purpose: a collective policy that the plan cannot meet is refused
  // here while the old value still stands, and the record need not be marked dirty.
  if (grpc::Status s =
          ob::check_collective_admission(&context, call.summary, call.plan.collective_policy);
      !s.ok()) {
    return s;
  }
  call.t_admission = absl::Now();
  return grpc::Status::OK;
}

// From this step on the old bytes may be gone. It takes down whatever serves or hashes them,
// writes, and sorts failures by whether the memory may have changed, since that decides between
// leaving the value in place and marking the record dirty.
grpc::Status OwnedBindingService::write_refill_(RpcContext& context, RefillCall& call,
                                                v2::RefillOwnedBindingResponse& response) {
  const SourceBoundPlan& plan = call.plan;
  const std::string& binding_id = call.record->binding_id;
  // The memory is about to change: no replica may go on serving it under the old identity, and
  // no job may hash it for the old value (peers would read the new bytes under the old value's
  // artifact id). Only the engine knows whether it will write, so this goes first for every
  // refill, also one the engine then refuses before writing.
  cancel_binding_promotion_job(binding_id, call.snap.value_id,
                               plan.realization_plan_used
                                   ? "binding refill entered mutable execution-only state"
                                   : "binding refill started");
  revoke_value_registrations_(binding_id, call.snap.value_id, call.snap.seal_generation);
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> written =
      write_source_bound_(call.device, *call.placed, plan, call.hints, call.mapped_execution);
  call.t_write = absl::Now();
  if (!written.ok()) {
    const absl::Status& failed = written.status();
    const std::string message(failed.message());
    // FailedPrecondition alone does not show that nothing was written, since a collective that
    // failed while running must be told apart from one that was never admitted. This flag makes
    // that distinction for both branches below.
    const bool collective_execution = ob::is_collective_execution_failure(failed);
    // A required collective the engine refused before it wrote anything: the value stands.
    if (plan.collective_policy == v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE &&
        absl::IsFailedPrecondition(failed) && !collective_execution) {
      return ob::collective_failure_status(&context, message,
                                           v2::COLLECTIVE_FAILURE_CLASS_NOT_ELIGIBLE);
    }
    // Whatever else failed, the memory may hold part of the new bytes.
    mark_record_dirty(*call.record);
    // The record is already dirty here; this just chooses the form of the error. A collective that
    // broke while running under a policy that allows collectives gets the failure class
    // EXECUTION_FAILED, and anything else goes out as the plain engine status.
    if (collective_execution &&
        cr::is_collective_capable(static_cast<uint32_t>(plan.collective_policy))) {
      return ob::collective_failure_status(&context, message,
                                           v2::COLLECTIVE_FAILURE_CLASS_EXECUTION_FAILED);
    }
    return to_grpc_status(failed);
  }
  call.written = *std::move(written);
  const store::materialization::MaterializationExecutionSummary summary =
      execution_summary_of(*call.written);
  *response.mutable_execution_diagnostics() =
      cr::make_execution_diagnostics(&summary, plan.collective_policy, plan.topology, {});
  // The write itself succeeded, but not by the collective road that the policy demands. The memory
  // already holds new bytes, so unlike the refusal before the write, this one marks the record
  // dirty although it carries the same NOT_ELIGIBLE class.
  if (plan.collective_policy == v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE &&
      response.execution_diagnostics().collective_requested() &&
      !call.written->collective_handled) {
    mark_record_dirty(*call.record);
    return ob::collective_failure_status(
        &context, "collective requested but the source-bound path was not eligible",
        v2::COLLECTIVE_FAILURE_CLASS_NOT_ELIGIBLE);
  }
  return grpc::Status::OK;
}

// Ends a refill made through a realization plan. No artifact becomes current and no token is
// minted: the record turns MUTABLE and the client gets an update epoch for the bytes it now has in
// hand.
grpc::Status OwnedBindingService::finish_execution_only_refill_(
    RpcContext& context, RefillCall& call, v2::RefillOwnedBindingResponse& response) const {
  Record& record = *call.record;
  const std::string& value_id = call.snap.value_id;
  std::string epoch;
  {
    // The closed test, the value test, the new epoch and the change of state share one hold of the
    // lock, so no close or value change can slip in between the tests and the transition.
    absl::MutexLock lock(&record.mu);
    if (record.closed) {
      ob::mark_dirty(record);
      return fail(grpc::StatusCode::FAILED_PRECONDITION, "binding is closed");
    }
    if (grpc::Status s = check_value_still_current(record, value_id); !s.ok()) return s;
    epoch = ob::make_binding_update_epoch(record);
    ob::enter_mutable(record, epoch);
  }
  response.set_artifact_id(call.plan.artifact_id);
  set_source(*call.written, response);
  response.set_state(v2::BINDING_STATE_MUTABLE);
  response.set_update_epoch(epoch);
  // Calling the mutable accessor marks the message as present. Without planner figures the reply
  // carries an empty message; figures filled in earlier by refill_owned_binding stay as they are.
  response.mutable_source_bound_plan_diagnostics();
  call.log_profile(true);
  context.mark_ok();
  return grpc::Status::OK;
}

// Ends an ordinary refill: checks the artifact, makes it the record's current value and publishes
// it. Until the replacement below, the record still names the old value although its memory holds
// the new bytes, which is why a failed preflight marks it dirty.
grpc::Status OwnedBindingService::finish_artifact_refill_(
    RpcContext& context, RefillCall& call, v2::RefillOwnedBindingResponse& response) {
  const v2::RefillOwnedBindingRequest& request = call.request;
  const SourceBoundPlan& plan = call.plan;
  const RecordHandle& record = call.record;
  const std::string& value_id = call.snap.value_id;
  absl::Status preflight = preflight_source_bound_(
      plan, request.has_serving_artifact_policy() ? &request.serving_artifact_policy() : nullptr);
  if (!preflight.ok()) {
    mark_record_dirty(*record);
    return to_grpc_status(preflight);
  }
  {
    // The check and the replacement must stay under the same hold of the lock. Released in
    // between, another value could become current and be overwritten by this one.
    absl::MutexLock lock(&record->mu);
    if (grpc::Status s = check_value_still_current(*record, value_id); !s.ok()) return s;
    absl::Status replaced = ob::replace_current_value(*record, plan.artifact_id, plan.selection,
                                                      plan.canonical_index_json);
    if (!replaced.ok()) {
      ob::mark_dirty(*record);
      return to_grpc_status(replaced);
    }
  }
  // Called after the scope above has released record->mu. The placement is moved out and not
  // needed again in this refill.
  absl::StatusOr<std::string> token =
      publish_binding_current_value(record, *std::move(call.placed), request.operation_id());
  if (!token.ok()) return to_grpc_status(token.status());

  response.set_artifact_id(plan.artifact_id);
  set_source(*call.written, response);
  if (!token->empty()) response.set_binding_current_value_publication_token(*token);
  *response.mutable_resolved_selection() = plan.selection;
  response.set_state(v2::BINDING_STATE_READY_ARTIFACT);
  {
    // Locked anew, because the value sent to the client is the record's state after publication
    // and not the one seen at replacement time.
    absl::MutexLock lock(&record->mu);
    ob::to_binding_value(*record, *response.mutable_current_value());
  }
  response.mutable_source_bound_plan_diagnostics();
  call.log_profile(false);
  context.mark_ok();
  return grpc::Status::OK;
}

// One writer at a time: the record is marked from its snapshot until the call returns. Plan the
// source, place the layout in the binding's memory, write; then the value is either left to the
// client (a realization plan's bytes, MUTABLE under a new epoch) or replaced and published.
grpc::Status OwnedBindingService::refill_owned_binding(RpcContext& context,
                                                       const v2::RefillOwnedBindingRequest& request,
                                                       v2::RefillOwnedBindingResponse& response) {
  const absl::Time t0 = absl::Now();
  if (shutting_down_()) {
    return fail(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  if (request.binding_id().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "binding_id is required");
  }
  // Either source is enough. With a public disk source alone the artifact id may be empty, and the
  // reply then reports the id that planning resolved.
  if (request.artifact_id().empty() && !request.has_public_disk_source()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "artifact_id or public_disk_source is required");
  }
  absl::StatusOr<RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (!found.ok()) return to_grpc_status(found.status());
  // A local copy of the handle, to which both the cleanup and the call object keep references. It
  // is declared before them and so is destroyed after them.
  const RecordHandle record = *found;

  RefillSnapshot snap;
  if (grpc::Status s = take_refill_snapshot(*record, request, snap); !s.ok()) return s;
  // Installed after the snapshot succeeded, never before. A refill turned away because another one
  // is running must not clear that other refill's mark. From here on, each return path, early or
  // late, clears it.
  absl::Cleanup unmark = [&record] {
    absl::MutexLock lock(&record->mu);
    record->refill_in_progress = false;
  };
  // The request's artifact id always wins over the one in the selection. If the record was created
  // from artifact A and the request names B without a selection, the refill reads B with the
  // remaining fields of A's selection.
  snap.selection.set_artifact_id(request.artifact_id());
  // Checked before any planning, against the value in the snapshot: an assembly that still draws
  // on this value would otherwise have its bytes replaced underneath it.
  absl::Status contributions =
      check_no_live_assembly_contributions(record->binding_id, snap.value_id);
  if (!contributions.ok()) return to_grpc_status(contributions);

  RefillCall call(request, record, snap, t0);
  call.device = store::replica::memory_location_from_request(
      gpu_uuids_(), store::DeviceKey::Kind::kGpu, snap.device_uuid);
  if (grpc::Status s = plan_refill_(context, call); !s.ok()) return s;
  if (grpc::Status s = prepare_refill_write_(context, call); !s.ok()) return s;
  if (grpc::Status s = write_refill_(context, call, response); !s.ok()) return s;
  // Copied into the reply after the write has succeeded, so a refill that failed to write reports
  // no planner figures here. The pointer refers into call.mapped_execution, which is still alive.
  if (call.summary != nullptr) {
    fill_plan_diagnostics(*call.summary, *response.mutable_source_bound_plan_diagnostics());
  }
  // The planner's answer decides, not the mere presence of a realization plan in the request. The
  // same flag chose the export kind during planning, so the end state matches what was admitted.
  if (call.plan.realization_plan_used) {
    return finish_execution_only_refill_(context, call, response);
  }
  return finish_artifact_refill_(context, call, response);
}

}  // namespace marrowgate::daemon

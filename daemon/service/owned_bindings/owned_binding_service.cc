/*
 * Runs a binding from creation to close: create_binding inserts a record over GPU memory that the
 * daemon allocates or the client holds, and later calls look it up by id in the shared registry. A
 * local value comes from a cycle, where begin_binding_update hands out an epoch and freeze or seal
 * must bring it back; commit_binding_artifact instead installs a value the client names. Both
 * begin and commit first pass through prepare_value_replacement_. Each record is guarded by its
 * own mutex, the promotion jobs by jobs_mu_. Closing also ends the registrations and the
 * publication that expose the memory.
 */
#include "daemon/service/owned_bindings/owned_binding_service.h"

// Every call below keeps one order: validate the request, check and snapshot the record under its
// mutex, do the slow work without it, then take it again and write only if the record is still
// open, in the expected state and holds the same value id (and epoch). A call that finds the value
// changed refuses and writes nothing.

#include <cstring>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/os_random.h"
#include "core/common/process_owner.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/models/assembly_contract.h"
#include "daemon/service/models/payload_descriptors.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/core/worker_identity.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using Record = BindingRegistry::Record;
using RecordHandle = BindingRegistry::RecordHandle;
constexpr int32_t kIdKindMi2 = 1;  // the lease manager's id kind of "mi2:" identities
namespace ob = owned_binding;

grpc::Status invalid(std::string_view message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(message));
}
grpc::Status precondition(std::string_view message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(message));
}
grpc::Status shutting_down_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
}
grpc::Status ok(RpcContext& context) {
  context.mark_ok();
  return grpc::Status::OK;
}

// One sign of a view is enough: a selection with no view_id but a single tensor name still counts,
// and its value then gets no canonical index from claimed_value_index.
bool selection_names_view(const common::v1::ArtifactSelection& s) {
  return !s.view_id().empty() || s.has_view_spec() || !s.view_subset_hash().empty() ||
         s.tensor_names_size() > 0;
}

// The canonical index a value on the client's word carries: the binding's own index text, when
// the layout is canonical and the selection names no view.
std::string claimed_value_index(const v2::TargetLayout& layout, const std::string& index_bytes,
                                const common::v1::ArtifactSelection& selection) {
  if (layout.index_kind() == v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED &&
      !selection_names_view(selection)) {
    return index_bytes;
  }
  // Empty means that no canonical index is known for the value; publish_claimed_value_ skips
  // publication when the record's value index is empty.
  return std::string();
}

// The checks freeze and seal repeat before and after their slow work. A wrong epoch on a mutable
// binding makes it dirty: its memory holds bytes of some other writer's cycle.
absl::Status check_epoch(Record& record, const std::string& epoch)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu) {
  // Order matters: closed and non-mutable bindings are refused before the epoch is compared, so a
  // late call on a binding that has left the mutable state fails without marking it dirty.
  if (record.closed) return absl::FailedPreconditionError("binding is closed");
  if (record.state != v2::BINDING_STATE_MUTABLE) {
    return absl::FailedPreconditionError("binding is not mutable");
  }
  // With epoch e2 on the record, a call bringing e1 marks the binding dirty and fails; the mark
  // stays although the call itself installs nothing.
  if (record.update_epoch != epoch) {
    ob::mark_dirty(record);
    return absl::FailedPreconditionError("update_epoch mismatch");
  }
  return absl::OkStatus();
}

// What freeze and seal take from the record: the bound memory and its description.
struct BoundMemorySnapshot {
  common::ProcessOwner owner;
  int32_t device_index = -1;
  v2::TargetLayout layout;
  std::string index_bytes;
  std::string initial_artifact_id;
  uint64_t base = 0;
  uint64_t size = 0;
  bool has_allocation = false;
  std::array<uint8_t, 64> ipc_handle{};
};

// Copies under the caller's lock, shared or exclusive, so that placement and hashing can run on
// the copy with the mutex free.
BoundMemorySnapshot snapshot_bound_memory(const Record& record)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu) {
  BoundMemorySnapshot s;
  s.owner = record.owner();
  s.device_index = record.device_index;
  s.layout = record.target_layout;
  s.index_bytes = record.target_index_bytes;
  s.initial_artifact_id = record.source_selection.artifact_id();
  if (record.device_allocation != nullptr && record.device_allocation->device_ptr != nullptr) {
    s.has_allocation = true;
    s.base = reinterpret_cast<uint64_t>(record.device_allocation->device_ptr);
    s.size = record.device_allocation->size;
  }
  s.ipc_handle = record.ipc_handle;
  return s;
}

// The bound memory of a mutable binding as freeze and seal check it: the epoch first, then the
// allocation, the placement and the tensor aliases. The record's mutex is released on return.
struct BoundMemory {
  BoundMemorySnapshot snap;
  ob::BindingStoragePlan plan;
  std::vector<RegisterTensorAliasMeta> aliases;
};

// A wrong epoch can leave the record dirty; the failures after the lock scope concern the copy and
// leave the record as it was. The result speaks for the moment of the snapshot, which is why
// freeze and seal call check_epoch again before they write.
absl::StatusOr<BoundMemory> take_bound_memory(Record& record, const std::string& epoch) {
  BoundMemory out;
  {
    absl::MutexLock lock(&record.mu);
    MG_RETURN_IF_ERROR(check_epoch(record, epoch));
    out.snap = snapshot_bound_memory(record);
  }
  // A client-owned binding made by create_binding carries no allocation, as its memory is not the
  // daemon's, so freeze and seal end here for it.
  if (!out.snap.has_allocation) {
    return absl::FailedPreconditionError("binding allocation is unavailable");
  }
  MG_ASSIGN_OR_RETURN(
      out.plan, ob::bind_binding_target_storage(out.snap.layout, out.snap.device_index,
                                                out.snap.base, out.snap.size, out.snap.ipc_handle));
  MG_ASSIGN_OR_RETURN(out.aliases,
                      ob::build_binding_tensor_alias_metas(out.snap.layout, out.snap.index_bytes));
  return out;
}

// The request's copy plan or destination tensors make the binding a mapped one.
bool is_mapped_request(const v2::CreateBindingRequest& request) {
  // Destination tensors alone suffice, without copy plan entries; the reverse, entries without
  // tensors, is refused by check_create_binding_request.
  return request.copy_plan().entries_size() > 0 || !request.dst_tensors().empty();
}

// The refusals of a CreateBinding request, in the order the call checks them.
grpc::Status check_create_binding_request(const v2::CreateBindingRequest& request) {
  // The first failing test decides the answer, so a request that lacks both ownership and pid
  // hears about ownership. These tests read just the request: nothing is allocated or registered
  // yet.
  if (request.ownership() == v2::BINDING_OWNERSHIP_UNSPECIFIED) {
    return invalid("ownership is required");
  }
  if (request.binding_layout_id().empty()) return invalid("binding_layout_id is required");
  const v2::TargetLayout& layout = request.target_layout();
  if (layout.storages().empty() || layout.offsets().empty()) {
    return invalid("target_layout storages and offsets are required");
  }
  if (request.target_index_bytes().empty()) return invalid("target_index_bytes is required");
  if (request.pid() <= 0) return invalid("pid is required");
  if (request.copy_plan().entries_size() > 0 && request.dst_tensors().empty()) {
    return invalid("mapped binding requires dst_tensors");
  }
  const bool has_initial = request.has_initial_selection();
  // A source id merely qualifies an initial value: make_binding_record_ reads it inside the
  // initial_selection branch, so on its own it would be dropped silently.
  if (!has_initial && request.has_source_artifact_id()) {
    return invalid("source_artifact_id requires initial_selection");
  }
  if (has_initial && request.initial_selection().artifact_id().empty()) {
    return invalid("initial_selection.artifact_id is required when provided");
  }
  // The daemon's memory is allocated later in this same call and nobody has written to it yet, so
  // it cannot hold the bytes such a selection would claim.
  if (has_initial && request.ownership() == v2::BINDING_OWNERSHIP_DAEMON) {
    return invalid("daemon-owned CreateBinding does not accept initial_selection");
  }
  return grpc::Status::OK;
}

// The controller's plan of a CreateBinding call: a CUDA IPC lease or a publication token is the
// only export it may admit, under the handle export authorities.
grpc::Status admit_create_binding(RpcContext& context, const v2::CreateBindingRequest& request) {
  absl::StatusOr<controller_realization::ControllerRealizationPlan> plan =
      controller_realization::plan_create_binding(request);
  if (!plan.ok()) return to_grpc_status(plan.status());
  controller_realization::annotate_span(context, *plan);
  const std::string& export_kind = plan->resource_envelope.export_kind;
  // An allow-list: an export kind the planner adds later is refused until it is named here.
  if (export_kind != "cuda_ipc_lease" && export_kind != "publication_token_or_none") {
    return precondition(
        absl::StrCat("CreateBinding admitted unsupported export_kind=", export_kind));
  }
  absl::Status authorities =
      controller_realization::require_handle_export_authorities(*plan, "CreateBinding");
  if (!authorities.ok()) return to_grpc_status(authorities);
  return grpc::Status::OK;
}

}  // namespace

OwnedBindingService::OwnedBindingService(Dep dep) : dep_(std::move(dep)) {}

OwnedBindingService::~OwnedBindingService() = default;

bool OwnedBindingService::shutting_down_() const {
  return dep_.shutting_down != nullptr && dep_.shutting_down->load();
}

const store::replica::GpuUuidRegistry& OwnedBindingService::gpu_uuids_() const {
  return dep_.gpu_uuids != nullptr ? *dep_.gpu_uuids : store::replica::GpuUuidRegistry::instance();
}

// The kernel identity wins when it is there and not empty; a missing worker identity and an empty
// identity both fall back to the configured daemon_id. This is the id put on new records.
std::string OwnedBindingService::kernel_daemon_id_() const {
  std::string kernel_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->kernel_identity() : "";
  return kernel_id.empty() ? dep_.daemon_id : kernel_id;
}

// Allocates, exports and places the memory, in that order. The caller keeps ownership through
// memory, so after a failed export or placement its object still holds the allocation; unexported
// is the message used when no handle came out. ipc_handle is written once the export is known to
// exist.
absl::StatusOr<ob::BindingStoragePlan> OwnedBindingService::allocate_bound_memory_(
    const v2::TargetLayout& layout, int32_t device_index, uint64_t size, const char* unexported,
    common::memory::GpuDeviceMemory& memory, std::array<uint8_t, 64>& ipc_handle) {
  MG_RETURN_IF_ERROR(memory.allocate(size, device_index));
  if (!cuda::ipc_handle_is_set(memory.ipc_handle)) {
    return absl::FailedPreconditionError(unexported);
  }
  ipc_handle = ob::ipc_handle_array(cuda::copy_ipc_handle(memory.ipc_handle));
  return ob::bind_binding_target_storage(
      layout, device_index, reinterpret_cast<uint64_t>(memory.device_ptr), memory.size, ipc_handle);
}

void OwnedBindingService::close_after_failed_create_(const std::string& binding_id,
                                                     std::string_view kind) const {
  // The create call is already failing with its own status, so a record that cannot be found is
  // logged and not turned into a second error.
  if (!dep_.bindings->close(binding_id)) {
    LOG(WARNING) << kind << " cleanup could not find binding_id=" << binding_id;
  }
}

absl::StatusOr<std::string> OwnedBindingService::lease_create_hold_(const RecordHandle& record,
                                                                    std::string_view kind) const {
  BindingRegistry* bindings = dep_.bindings;
  // A reference into the record, but the lease callback captures it by value and so copies the
  // string: the callback needs no live record. It does keep a raw registry pointer, so the
  // registry has to outlive the leases.
  const std::string& binding_id = record->binding_id;
  common::ProcessOwner owner;
  {
    absl::MutexLock lock(&record->mu);
    owner = record->owner();
  }
  // The lease's end drops the handle hold the record was made with (count 1): dropping an
  // attachment reference instead would leave that hold standing, so the binding and its GPU
  // memory would never be freed after the owner went.
  absl::StatusOr<std::string> lease = dep_.handle_leases->register_cleanup_lease(
      owner, [bindings, binding_id] { bindings->release_lease_hold(binding_id); });
  // No lease exists to drop the hold of count 1, so it is dropped here after the close; otherwise
  // the count would stay at 1 and keep the GPU memory.
  if (!lease.ok()) {
    close_after_failed_create_(binding_id, kind);
    bindings->release_lease_hold(binding_id);
  }
  return lease;
}

// ---- CreateBinding
// -------------------------------------------------------------------------------

absl::StatusOr<RecordHandle> OwnedBindingService::make_binding_record_(
    const v2::CreateBindingRequest& request, const std::string& binding_id, int32_t device_index,
    std::unique_ptr<common::memory::GpuDeviceMemory>& memory,
    const std::array<uint8_t, 64>& ipc_handle,
    const std::vector<v2::TensorPayloadDescriptor>& payloads) const {
  const v2::TargetLayout& layout = request.target_layout();
  const bool mapped = is_mapped_request(request);
  const bool daemon_owned = request.ownership() == v2::BINDING_OWNERSHIP_DAEMON;
  auto record = std::make_shared<Record>();
  record->binding_id = binding_id;
  // The record is not in the registry yet, so nobody contends for the lock. It is declared after
  // record and therefore unlocks first when replace_current_value fails and the last handle goes:
  // a mutex must not be destroyed while held.
  absl::MutexLock lock(&record->mu);
  const absl::Time now = absl::Now();
  record->binding_layout_id = request.binding_layout_id();
  // The caller's pid, verified at the edge: its process is the binding's owner from now on.
  record->set_owner(common::current_owner(request.pid()));
  record->creator_pid = request.pid();
  record->daemon_id = kernel_daemon_id_();
  record->daemon_session_id = dep_.daemon_session_id;
  record->current_value_set_at = now;
  record->first_attached_at = now;
  record->device_index = device_index;
  record->device_uuid = request.device_uuid();
  record->ownership = request.ownership();
  record->has_copy_plan = mapped;
  // Count 1 stands for the owner's lease, which lease_create_hold_ registers after the insert; a
  // client-owned binding gets no such lease and starts at 0.
  record->lease_holds = daemon_owned ? 1 : 0;
  // Ownership of the GPU memory passes to the record here. For a client-owned binding the caller's
  // object stays behind unallocated, device_allocation is not set and the ipc_handle stored next
  // is all zeros.
  if (daemon_owned) record->device_allocation = std::move(memory);
  record->ipc_handle = ipc_handle;
  record->target_layout = layout;
  record->target_index_bytes = request.target_index_bytes();
  record->target_layout_hash = ob::compute_target_layout_hash(layout);
  record->payloads = payloads;
  if (mapped) {
    record->copy_plan = request.copy_plan();
    record->dst_tensors.assign(request.dst_tensors().begin(), request.dst_tensors().end());
  }
  if (request.has_initial_selection()) {
    record->source_selection = request.initial_selection();
    // With source s1 given, the value's source is s1; without it, a selection of artifact a1 names
    // a1 as the source too.
    const std::string source = request.has_source_artifact_id()
                                   ? request.source_artifact_id()
                                   : request.initial_selection().artifact_id();
    MG_RETURN_IF_ERROR(ob::replace_current_value(
        *record, source, request.initial_selection(),
        claimed_value_index(layout, request.target_index_bytes(), request.initial_selection())));
    record->value_claimed = true;
  } else {
    ob::clear_current_value(*record);
  }
  return record;
}

grpc::Status OwnedBindingService::publish_claimed_value_(const RecordHandle& record,
                                                         const v2::CreateBindingRequest& request,
                                                         int32_t device_index,
                                                         v2::CreateBindingResponse& response) {
  // A value without a canonical index is not published, and the create then succeeds without a
  // token. The flag is read in its own short lock scope because publish_binding_current_value
  // locks the same mutex and absl::Mutex is not reentrant.
  bool publish = false;
  {
    absl::MutexLock lock(&record->mu);
    publish = !record->value_index_bytes.empty();
  }
  if (!publish) return grpc::Status::OK;
  absl::StatusOr<ob::BindingStoragePlan> storage =
      ob::bind_client_publication_storage(request.target_layout(), device_index);
  absl::StatusOr<std::string> token =
      storage.ok() ? publish_binding_current_value(record, std::move(*storage), "")
                   : absl::StatusOr<std::string>(storage.status());
  // The record is already in the registry and the client will not learn its id from a failed call,
  // so it is closed here.
  if (!token.ok()) {
    close_after_failed_create_(record->binding_id);
    return to_grpc_status(token.status());
  }
  // An empty token means that no keys are configured: the create still succeeds, with the field
  // left unset.
  if (!token->empty()) response.set_binding_current_value_publication_token(*token);
  return grpc::Status::OK;
}

// Check the request and admit the call, describe its payloads, allocate a daemon-owned binding's
// memory, insert the record, publish a value on the client's word, give a daemon-owned binding's
// owner its lease, and answer with the record's state.
grpc::Status OwnedBindingService::create_binding(RpcContext& context,
                                                 const v2::CreateBindingRequest& request,
                                                 v2::CreateBindingResponse& response) {
  if (shutting_down_()) return shutting_down_status();
  if (grpc::Status s = check_create_binding_request(request); !s.ok()) return s;
  if (absl::Status known = store::replica::check_managed_gpu_uuid(gpu_uuids_(), "device_uuid",
                                                                  request.device_uuid());
      !known.ok()) {
    return to_grpc_status(known);
  }
  const store::DeviceKey device = store::replica::memory_location_from_request(
      gpu_uuids_(), store::DeviceKey::Kind::kGpu, request.device_uuid());
  if (device.kind != store::DeviceKey::Kind::kGpu || device.device_id < 0) {
    return invalid("binding requires a CUDA device");
  }
  if (grpc::Status s = admit_create_binding(context, request); !s.ok()) return s;
  // Done before the allocation, so an index that cannot be described costs no GPU memory. The
  // descriptors go into the record and, for daemon-owned memory, into the response.
  absl::StatusOr<PayloadDescriptorSet> payloads = build_payload_descriptors_from_canonical_index(
      request.target_index_bytes(), {}, request.device_uuid());
  if (!payloads.ok()) return to_grpc_status(payloads.status());

  const v2::TargetLayout& layout = request.target_layout();
  const bool daemon_owned = request.ownership() == v2::BINDING_OWNERSHIP_DAEMON;
  auto memory = std::make_unique<common::memory::GpuDeviceMemory>();
  std::array<uint8_t, 64> ipc_handle{};
  if (daemon_owned) {
    // Without a lease registry nothing would drop the record's hold when the owner goes, so the
    // call is refused before it allocates.
    if (dep_.handle_leases == nullptr) {
      return precondition("local handle plane is disabled (no handle leases)");
    }
    // The allocation covers both every tensor end and every placed storage: a layout whose
    // storages add up past its tensors would otherwise place storages beyond the memory.
    absl::StatusOr<uint64_t> size = ob::binding_allocation_size(layout);
    if (!size.ok()) return to_grpc_status(size.status());
    absl::StatusOr<ob::BindingStoragePlan> placed =
        allocate_bound_memory_(layout, device.device_id, *size,
                               "failed to export CUDA IPC handle for binding", *memory, ipc_handle);
    if (!placed.ok()) return to_grpc_status(placed.status());
  }

  absl::StatusOr<std::string> binding_id = common::random_hex(16);
  if (!binding_id.ok()) return to_grpc_status(binding_id.status());
  absl::StatusOr<RecordHandle> made = make_binding_record_(
      request, *binding_id, device.device_id, memory, ipc_handle, payloads->descriptors);
  if (!made.ok()) return to_grpc_status(made.status());
  const RecordHandle record = *std::move(made);
  // From here on the binding is visible to other calls. The two steps that can still fail,
  // publication and lease, close the record themselves, so this method just passes their status
  // on.
  absl::Status inserted = dep_.bindings->insert(record);
  if (!inserted.ok()) return to_grpc_status(inserted);
  if (!daemon_owned && request.has_initial_selection()) {
    if (grpc::Status s = publish_claimed_value_(record, request, device.device_id, response);
        !s.ok()) {
      return s;
    }
  }

  if (daemon_owned) {
    absl::StatusOr<std::string> lease = lease_create_hold_(record, "binding");
    if (!lease.ok()) return to_grpc_status(lease.status());
    // The handle is binary and may contain zero bytes, so the string is built from pointer and
    // length; all 64 bytes go out.
    response.mutable_mem_handle()->set_cuda_ipc_handle(
        std::string(reinterpret_cast<const char*>(ipc_handle.data()), ipc_handle.size()));
    response.mutable_mem_handle()->set_lease_token(*lease);
    for (const v2::TensorPayloadDescriptor& p : payloads->descriptors) *response.add_payloads() = p;
  }

  response.set_binding_id(*binding_id);
  response.set_target_index_bytes(request.target_index_bytes());
  absl::MutexLock lock(&record->mu);
  response.set_state(static_cast<v2::BindingState>(record->state));
  if (ob::has_current_value(*record)) {
    ob::to_binding_value(*record, *response.mutable_current_value());
  }
  return ok(context);
}

// ---- The update cycle ---------------------------------------------------------------------------

absl::StatusOr<std::string> OwnedBindingService::prepare_value_replacement_(
    const RecordHandle& record, bool begin, std::string_view reason) {
  // Gives back the value id the caller must pass to recheck_value_replaceable: the mutex is free
  // between the two, and the id shows whether the value is still the one cleared for replacement.
  std::string value_id;
  uint64_t seal_generation = 0;
  {
    absl::MutexLock lock(&record->mu);
    MG_RETURN_IF_ERROR(ob::check_value_replaceable(*record, begin));
    value_id = record->binding_value_id;
    seal_generation = record->seal_generation;
  }
  // The refusals come before the steps that are not undone: a value with live contributions keeps
  // its promotion job and registrations. A failing lookup in the global store refuses as well.
  MG_RETURN_IF_ERROR(check_no_live_assembly_contributions(record->binding_id, value_id));
  cancel_binding_promotion_job(record->binding_id, value_id, reason);
  // A promoted value's in-place registration serves this memory under the value's artifact id:
  // left standing, peers would read the bytes the owner writes next under that id.
  revoke_value_registrations_(record->binding_id, value_id, seal_generation);
  return value_id;
}

grpc::Status OwnedBindingService::commit_binding_artifact(
    RpcContext& context, const v2::CommitBindingArtifactRequest& request,
    v2::CommitBindingArtifactResponse& response) {
  if (request.binding_id().empty()) return invalid("binding_id is required");
  if (!request.has_selection() || request.selection().artifact_id().empty()) {
    return invalid("selection.artifact_id is required");
  }
  absl::StatusOr<RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (!found.ok()) return to_grpc_status(found.status());
  const RecordHandle& record = *found;
  absl::StatusOr<std::string> prepared = prepare_value_replacement_(
      record, /*begin=*/false, "binding current value replaced by artifact commit");
  if (!prepared.ok()) return to_grpc_status(prepared.status());
  const std::string& value_id = *prepared;
  v2::TargetLayout layout;
  int32_t device_index = -1;
  bool daemon_owned = false;
  {
    absl::MutexLock lock(&record->mu);
    // If v1 was prepared and another commit installed v2 meanwhile, this refuses and v2 stays; the
    // job and registrations that were ended belonged to v1.
    absl::Status replaceable = ob::recheck_value_replaceable(
        *record, /*begin=*/false, value_id,
        "binding current value changed during artifact commit");
    if (!replaceable.ok()) return to_grpc_status(replaceable);
    const std::string source = request.has_source_artifact_id() ? request.source_artifact_id()
                                                                : request.selection().artifact_id();
    absl::Status replaced = ob::replace_current_value(
        *record, source, request.selection(),
        claimed_value_index(record->target_layout, record->target_index_bytes,
                            request.selection()));
    if (!replaced.ok()) return to_grpc_status(replaced);
    record->value_claimed = true;
    // Copied so the publication can run after this scope: it locks the record's mutex itself and
    // would deadlock if the lock were still held.
    layout = record->target_layout;
    device_index = record->device_index;
    daemon_owned = record->ownership == v2::BINDING_OWNERSHIP_DAEMON;
    // Filled while the lock is held, so state and value in the response belong to the value just
    // installed, not to a later one.
    response.set_state(static_cast<v2::BindingState>(record->state));
    ob::to_binding_value(*record, *response.mutable_current_value());
  }
  // Daemon memory holding bytes the client only names is not published on its word: promotion
  // hashes them first. Its layout names no publishable source, so the publication step could only
  // refuse, and a commit that installed the value would answer as failed: a caller would take the
  // value it now holds for one it does not (and retry, or contribute nothing).
  if (daemon_owned) return ok(context);
  absl::StatusOr<ob::BindingStoragePlan> storage =
      ob::bind_client_publication_storage(layout, device_index);
  if (!storage.ok()) return to_grpc_status(storage.status());
  absl::StatusOr<std::string> token =
      publish_binding_current_value(record, std::move(*storage), "");
  if (!token.ok()) return to_grpc_status(token.status());
  if (!token->empty()) response.set_binding_current_value_publication_token(*token);
  return ok(context);
}

grpc::Status OwnedBindingService::begin_binding_update(RpcContext& context,
                                                       const v2::BeginBindingUpdateRequest& request,
                                                       v2::BeginBindingUpdateResponse& response) {
  if (request.binding_id().empty()) return invalid("binding_id is required");
  absl::StatusOr<RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (!found.ok()) return to_grpc_status(found.status());
  const RecordHandle& record = *found;
  absl::StatusOr<std::string> prepared =
      prepare_value_replacement_(record, /*begin=*/true, "binding update started");
  if (!prepared.ok()) return to_grpc_status(prepared.status());
  const std::string& value_id = *prepared;
  absl::MutexLock lock(&record->mu);
  absl::Status replaceable = ob::recheck_value_replaceable(
      *record, /*begin=*/true, value_id,
      "binding current value changed during update preparation");
  if (!replaceable.ok()) return to_grpc_status(replaceable);
  // Made and installed under one lock hold. The writer has to bring this epoch back to freeze or
  // seal; bringing a different one while the binding is mutable makes it dirty, which keeps two
  // writers' cycles apart.
  const std::string epoch = ob::make_binding_update_epoch(*record);
  ob::enter_mutable(*record, epoch);
  response.set_update_epoch(epoch);
  response.set_state(static_cast<v2::BindingState>(record->state));
  return ok(context);
}

grpc::Status OwnedBindingService::freeze_binding_current_value(
    RpcContext& context, const v2::FreezeBindingCurrentValueRequest& request,
    v2::FreezeBindingCurrentValueResponse& response) {
  if (request.binding_id().empty()) return invalid("binding_id is required");
  if (request.update_epoch().empty()) return invalid("update_epoch is required");
  absl::StatusOr<RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (!found.ok()) return to_grpc_status(found.status());
  const RecordHandle& record = *found;
  // Freeze uses little of the result, just the initial artifact id, but needs the checks: an
  // allocation that is there, a layout that can be placed in it and tensor aliases that can be
  // built.
  absl::StatusOr<BoundMemory> bound = take_bound_memory(*record, request.update_epoch());
  if (!bound.ok()) return to_grpc_status(bound.status());
  // A source_artifact_ref in the request wins; without one, the artifact id of the record's
  // source_selection is used, which is empty if none was set.
  const std::string source_ref = request.source_artifact_ref().empty()
                                     ? bound->snap.initial_artifact_id
                                     : request.source_artifact_ref();
  absl::MutexLock lock(&record->mu);
  // The epoch is checked a second time because the mutex was free during placement. The chain
  // stops at the first failure, and install_local_value comes last, so a refusal by the earlier
  // checks leaves no new value.
  absl::Status checked = check_epoch(*record, request.update_epoch());
  if (checked.ok()) checked = ob::check_current_value_not_published(*record);
  if (checked.ok()) checked = ob::install_local_value(*record);
  if (!checked.ok()) return to_grpc_status(checked);
  // PENDING and an empty artifact id: freeze reads no bytes, so it cannot state the content
  // identity that seal gets by hashing.
  ob::set_local_value_provenance(*record, v2::BINDING_VALUE_VERIFICATION_STATE_PENDING, source_ref,
                                 "");
  response.set_state(static_cast<v2::BindingState>(record->state));
  ob::to_binding_value(*record, *response.mutable_current_value());
  return ok(context);
}

grpc::Status OwnedBindingService::seal_binding(RpcContext& context,
                                               const v2::SealBindingRequest& request,
                                               v2::SealBindingResponse& response) {
  if (request.binding_id().empty()) return invalid("binding_id is required");
  if (request.update_epoch().empty()) return invalid("update_epoch is required");
  absl::StatusOr<RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (!found.ok()) return to_grpc_status(found.status());
  const RecordHandle& record = *found;
  // Tested before take_bound_memory, whose epoch check can mark the binding dirty: a daemon that
  // cannot seal anyway leaves the record as it is.
  if (dep_.lip_manager == nullptr) return precondition("LipManager is unavailable");
  absl::StatusOr<BoundMemory> bound = take_bound_memory(*record, request.update_epoch());
  if (!bound.ok()) return to_grpc_status(bound.status());
  const BoundMemorySnapshot& snap = bound->snap;
  const ob::BindingStoragePlan* storage = &bound->plan;
  const std::vector<RegisterTensorAliasMeta>* aliases = &bound->aliases;
  // The bytes are hashed through the allocation's own device pointer: an IPC handle does not
  // open in the process that exported it on a real GPU.
  LipManager::BuildCommitLeaseOptions options;
  options.direct_gpu_hash = reinterpret_cast<const void*>(snap.base);
  options.require_gpu_identity_hash = true;
  absl::StatusOr<CommitLeaseResult> minted = dep_.lip_manager->build_commit_lease_result({
      .device_id = snap.device_index,
      .owner = snap.owner,
      .total_size = storage->total_length,
      .id_kind = kIdKindMi2,
      .tensor_index_data = snap.index_bytes,
      .segments = storage->segments,
      .storages = storage->registrations,
      .aliases = *aliases,
      .options = options,
  });
  if (!minted.ok()) return to_grpc_status(minted.status());
  // Ties the msa1 id the binding started from to the minted id. Other id kinds are skipped, as is
  // the step itself without a source registry.
  if (dep_.source_registry != nullptr && store::artifact_id::is_msa1(snap.initial_artifact_id)) {
    dep_.source_registry->record_promotion_by_artifact_id(
        snap.initial_artifact_id, minted->artifact_id, kPromotedByOwnedBinding);
  }
  absl::MutexLock lock(&record->mu);
  // Hashing ran with the mutex free, so another call can have closed the binding or changed its
  // epoch; a failed check returns before the minted result is attached to the record.
  absl::Status checked = check_epoch(*record, request.update_epoch());
  if (checked.ok()) checked = ob::check_current_value_not_published(*record);
  if (checked.ok()) checked = ob::install_local_value(*record);
  if (!checked.ok()) return to_grpc_status(checked);
  record->commit_lease_result = *minted;
  // VERIFIED, unlike freeze's PENDING, because the minted id was computed from the bytes in the
  // allocation.
  ob::set_local_value_provenance(*record, v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED,
                                 snap.initial_artifact_id, minted->artifact_id);
  response.set_state(static_cast<v2::BindingState>(record->state));
  ob::to_binding_value(*record, *response.mutable_current_value());
  return ok(context);
}

absl::Status OwnedBindingService::check_no_live_assembly_contributions(
    std::string_view binding_id, std::string_view binding_value_id) const {
  // No ids, no store or no connection count as no contributions, so a binding without a current
  // value or a daemon working alone can still be updated. An error from a connected store is
  // passed on and refuses the replacement.
  if (binding_id.empty() || binding_value_id.empty() || dep_.global_store == nullptr ||
      !dep_.global_store->is_connected()) {
    return absl::OkStatus();
  }
  MG_ASSIGN_OR_RETURN(std::vector<store::components::AssemblySlotOccupancyRecord> occupancies,
                      dep_.global_store->list_assembly_slot_occupancies(
                          std::nullopt, std::nullopt, binding_id, binding_value_id, {"accepted"}));
  if (occupancies.empty()) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(assembly_contract::LiveDaemonSet live,
                      assembly_contract::collect_live_daemon_ids(dep_.global_store));
  const absl::Time now = absl::Now();
  std::vector<std::string> attempts;
  for (const store::components::AssemblySlotOccupancyRecord& o : occupancies) {
    // An accepted occupancy blocks just while it is live at this moment; a stale one does not hold
    // the binding back. With attempts t1 and t2 live, the message ends in t1,t2.
    if (assembly_contract::slot_occupancy_is_live(o, now, &live)) attempts.push_back(o.attempt_id);
  }
  if (attempts.empty()) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat(
      "binding value has live assembly contributions: ", absl::StrJoin(attempts, ",")));
}

// ---- Promotion jobs -----------------------------------------------------------------------------

void OwnedBindingService::cancel_binding_promotion_job(std::string_view binding_id,
                                                       std::string_view binding_value_id,
                                                       std::string_view reason) {
  // An empty value id is a normal case here: prepare_value_replacement_ passes one when the
  // binding has no current value, and there is then no job to look for.
  if (binding_id.empty() || binding_value_id.empty()) return;
  // For binding b1 and value v7 the key is b1:v7; get_binding_promotion_status builds the same
  // form, and the two have to stay alike.
  const std::string key = absl::StrCat(common::av(binding_id), ":", common::av(binding_value_id));
  absl::MutexLock lock(&jobs_mu_);
  auto index = job_by_value_.find(key);
  if (index == job_by_value_.end()) return;
  auto job = jobs_.find(index->second);
  if (job == jobs_.end()) {
    job_by_value_.erase(index);
    return;
  }
  v2::BindingPromotionStatus& status = job->second->status;
  // A finished job keeps its outcome. Otherwise the status turns to canceled and the job stays in
  // the map, so a later status request still finds it, with the reason.
  if (status.state() != v2::BINDING_PROMOTION_JOB_STATE_SUCCEEDED &&
      status.state() != v2::BINDING_PROMOTION_JOB_STATE_FAILED &&
      status.state() != v2::BINDING_PROMOTION_JOB_STATE_CANCELED) {
    status.set_state(v2::BINDING_PROMOTION_JOB_STATE_CANCELED);
    status.set_failure_reason(std::string(reason));
  }
}

grpc::Status OwnedBindingService::get_binding_promotion_status(
    RpcContext& context, const v2::GetBindingPromotionStatusRequest& request,
    v2::GetBindingPromotionStatusResponse& response) {
  absl::MutexLock lock(&jobs_mu_);
  std::string job_id = request.verification_job_id();
  // A verification_job_id decides alone when present; the binding and value ids serve as a
  // fallback, and both are needed. An unmatched pair leaves job_id empty, and that lookup ends in
  // the same NOT_FOUND as an unknown id.
  if (job_id.empty()) {
    if (!request.binding_id().empty() && !request.binding_value_id().empty()) {
      auto index =
          job_by_value_.find(absl::StrCat(request.binding_id(), ":", request.binding_value_id()));
      if (index != job_by_value_.end()) job_id = index->second;
    }
  }
  auto job = jobs_.find(job_id);
  if (job == jobs_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "binding promotion job not found");
  }
  *response.mutable_status() = job->second->status;
  return ok(context);
}

// ---- CloseOwnedBinding
// ---------------------------------------------------------------------------

grpc::Status OwnedBindingService::close_owned_binding(RpcContext& context,
                                                      const v2::CloseOwnedBindingRequest& request,
                                                      v2::CloseOwnedBindingResponse& response) {
  if (request.binding_id().empty()) return invalid("binding_id is required");
  // Read before the close, because the steps after it need them. For an unknown binding they stay
  // empty and 0.
  std::string publication_id;
  std::string value_id;
  uint64_t seal_generation = 0;
  absl::StatusOr<RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (found.ok()) {
    absl::MutexLock lock(&(*found)->mu);
    if ((*found)->publication_marker.has_value()) {
      publication_id = (*found)->publication_marker->publication_id;
    }
    value_id = (*found)->binding_value_id;
    seal_generation = (*found)->seal_generation;
  }
  // An unknown binding is not an error: the call still answers OK, and closed carries what the
  // registry reported.
  response.set_closed(dep_.bindings->close(request.binding_id()));
  // A promoted value's in-place registration and the publication's lease both hand out the
  // memory the record frees once nothing holds it: left standing, peers and clients would read
  // freed (or reused) GPU memory under the value's artifact id. End them with the binding.
  revoke_value_registrations_(request.binding_id(), value_id, seal_generation);
  if (!publication_id.empty() && dep_.targets != nullptr) {
    absl::Status retired = dep_.targets->retire_published_replica(publication_id, "binding_closed",
                                                                  /*release_lease=*/true);
    // By now the binding is closed, so a failed retirement is logged and the answer stays OK; a
    // publication that is already gone is the wanted result and is not logged.
    if (!retired.ok() && !absl::IsNotFound(retired)) {
      LOG(WARNING) << "retire target publication failed for publication_id=" << publication_id
                   << ": " << retired;
    }
  }
  return ok(context);
}

}  // namespace marrowgate::daemon

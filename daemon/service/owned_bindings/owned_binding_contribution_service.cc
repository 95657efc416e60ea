// SubmitBindingContribution: a sealed binding value fills one slot of an assembly attempt.
//
// Order: the request checks, the binding's value (snapshot under its mutex), the attempt and its
// coordinator in the global store, the lowering and the slot, an existing occupancy (same value
// and live: answered as it is), the registration of the bytes, the use lease of the owner, the
// "accepted" occupancy, and its keepalive. No side effect precedes the registration; a failed
// upsert releases the new use lease. The binding record is never written.

#include <cstring>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/records/replica_key.h"
#include "core/store/store_engine.h"
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"
#include "daemon/service/materialization/registration/registration_controller.h"
#include "daemon/service/models/assembly_contract.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/handles/use_leases.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "grpcpp/server_context.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {

struct OwnedBindingService::ContributionSnapshot {
  BindingRegistry::RecordHandle record;  // keeps the binding's memory while its bytes are read
  common::ProcessOwner owner;
  int32_t device_index = -1;
  bool daemon_owned = false;
  binding_contribution::OwnAllocation own;
  common::v1::ArtifactSelection initial_selection;
  common::v1::ArtifactSelection value_selection;
  v2::TargetLayout layout;
  std::string target_index_bytes;
};

namespace {

namespace bc = binding_contribution;
using store::components::AssemblySlotOccupancyRecord;

constexpr char kAccepted[] = "accepted";

grpc::Status precondition(std::string_view message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(message));
}
grpc::Status invalid(std::string_view message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(message));
}

store::loading::ReplicaKey make_contribution_lease_key(std::string_view binding_id,
                                                       std::string_view binding_value_id) {
  store::loading::ReplicaKey key;
  key.artifact_id = absl::StrCat("binding-contribution:", common::av(binding_id), ":",
                                 common::av(binding_value_id));
  key.device.kind = store::DeviceKey::Kind::kCpu;
  key.device.device_id = -1;
  key.replica = 0;
  return key;
}

std::string resolve_contributor_daemon_id(WorkerIdentity* identity) {
  if (identity != nullptr) {
    std::string kernel = identity->kernel_identity();
    if (!kernel.empty()) return kernel;
    std::string worker = identity->worker_id();
    if (!worker.empty()) return worker;
  }
  return "unknown-daemon";
}

void reply_from(const AssemblySlotOccupancyRecord& o, bool already_exists,
                v2::SubmitBindingContributionResponse& response) {
  response.set_accepted(true);
  response.set_already_exists(already_exists);
  response.set_lease_id(o.lease_id);
  response.set_lease_generation(o.lease_generation);
  response.set_state(o.state);
  response.set_slot_id(o.slot_id);
}

bool same_value(const AssemblySlotOccupancyRecord& o,
                const v2::SubmitBindingContributionRequest& request) {
  return o.binding_id == request.binding_id() && o.binding_value_id == request.binding_value_id();
}

// The refusals of a contribution on the record, and the snapshot the rest of the call works on.
absl::Status take_contribution_snapshot(const BindingRegistry::RecordHandle& record,
                                        const std::string& value_id,
                                        OwnedBindingService::ContributionSnapshot& snap);

}  // namespace

IUseLeases* OwnedBindingService::use_leases_() const {
  if (dep_.use_leases != nullptr) return dep_.use_leases;
  return dep_.session_lifecycle;
}

namespace {

absl::Status take_contribution_snapshot(const BindingRegistry::RecordHandle& record,
                                        const std::string& value_id,
                                        OwnedBindingService::ContributionSnapshot& snap) {
  absl::MutexLock lock(&record->mu);
  if (record->closed) return absl::FailedPreconditionError("binding is closed");
  // A refill checks for live contributions once, then rewrites the memory while the value still
  // reads sealed and current: a contribution let in meanwhile would seal bytes being overwritten.
  if (record->refill_in_progress) {
    return absl::FailedPreconditionError("binding refill in progress");
  }
  if (record->state == v2::BINDING_STATE_MUTABLE || record->state == v2::BINDING_STATE_DIRTY) {
    return absl::FailedPreconditionError("binding is not sealed");
  }
  if (record->binding_value_id.empty()) {
    return absl::FailedPreconditionError("binding has no current sealed value");
  }
  if (record->binding_value_id != value_id) {
    return absl::FailedPreconditionError("binding_value_id is no longer current");
  }
  snap.record = record;
  snap.owner = record->owner();
  snap.device_index = record->device_index;
  snap.daemon_owned = record->ownership == v2::BINDING_OWNERSHIP_DAEMON;
  snap.own.ipc_handle = record->ipc_handle;
  if (record->device_allocation != nullptr && record->device_allocation->device_ptr != nullptr) {
    snap.own.device_ptr = static_cast<const uint8_t*>(record->device_allocation->device_ptr);
    snap.own.size = record->device_allocation->size;
  }
  snap.initial_selection = record->source_selection;
  snap.value_selection = record->selection;
  snap.layout = record->target_layout;
  snap.target_index_bytes = record->target_index_bytes;
  return absl::OkStatus();
}

// The request's refusals, before anything is looked up.
grpc::Status check_contribution_request(const v2::SubmitBindingContributionRequest& request) {
  if (request.attempt_id().empty() || request.workspace_assembly_id().empty()) {
    return invalid("attempt_id and workspace_assembly_id are required");
  }
  if (request.binding_id().empty() || request.binding_value_id().empty()) {
    return invalid("binding_id and binding_value_id are required");
  }
  if (request.coverage_plan_hash().empty() || request.coordinator_operation_id().empty() ||
      request.coordinator_generation() == 0) {
    return invalid(
        "coverage_plan_hash, coordinator_operation_id, and coordinator_generation are required");
  }
  if (request.contribution_kind() == v2::BINDING_CONTRIBUTION_KIND_UNSPECIFIED) {
    return invalid("contribution_kind is required");
  }
  return grpc::Status::OK;
}

// The attempt, still of the request's workspace, intent and layout, and its coordinator's
// operation, still of the request's generation, live and open; `record` is the attempt's record.
grpc::Status check_contribution_attempt(store::components::IGlobalStoreClient& store,
                                        const v2::SubmitBindingContributionRequest& request,
                                        v2::AssemblyAttemptRecord& record) {
  absl::StatusOr<store::components::AssemblyAttemptEntry> attempt =
      store.get_assembly_attempt(request.attempt_id());
  if (!attempt.ok()) return to_grpc_status(attempt.status());
  if (!record.ParseFromString(attempt->attempt_record_proto)) {
    return precondition("assembly attempt record is malformed");
  }
  if (record.workspace_assembly_id() != request.workspace_assembly_id()) {
    return precondition("assembly attempt workspace changed");
  }
  if (!request.attempt_intent_digest().empty() &&
      request.attempt_intent_digest() != record.intent().attempt_intent_digest()) {
    return precondition("assembly attempt intent changed");
  }
  absl::StatusOr<global_store::v1::AssemblyLayoutBinding> layout =
      store.get_assembly_layout_binding(request.workspace_assembly_id());
  if (!layout.ok()) return to_grpc_status(layout.status());
  if (layout->layout_id() != record.intent().layout_id()) {
    return precondition("assembly layout binding changed");
  }
  operation::v1::GetOperationRequest op_request;
  op_request.set_operation_id(request.coordinator_operation_id());
  absl::StatusOr<operation::v1::GetOperationResponse> coordinator = store.get_operation(op_request);
  if (!coordinator.ok()) return to_grpc_status(coordinator.status());
  if (coordinator->lease_generation() != request.coordinator_generation()) {
    return precondition("coordinator generation changed");
  }
  if (!assembly_contract::coordinator_lease_is_live(*coordinator, absl::Now())) {
    return precondition("coordinator lease is no longer live");
  }
  if (!assembly_contract::coordinator_operation_is_open(*coordinator)) {
    return precondition("assembly attempt is no longer accepting contributions");
  }
  return grpc::Status::OK;
}

// The slot's occupancy; none while the slot is free.
absl::StatusOr<std::optional<AssemblySlotOccupancyRecord>> read_slot_occupancy(
    store::components::IGlobalStoreClient& store, const std::string& attempt_id,
    const std::string& slot_id) {
  absl::StatusOr<AssemblySlotOccupancyRecord> read =
      store.get_assembly_slot_occupancy(attempt_id, slot_id);
  if (read.ok()) return std::optional<AssemblySlotOccupancyRecord>(*std::move(read));
  if (absl::IsNotFound(read.status())) return std::optional<AssemblySlotOccupancyRecord>();
  return read.status();
}

// The slot's occupancy when it is this very value's and live; none otherwise, also when it cannot
// be read.
std::optional<AssemblySlotOccupancyRecord> read_live_occupancy_of_value(
    store::components::IGlobalStoreClient& store,
    const v2::SubmitBindingContributionRequest& request, const std::string& slot_id, absl::Time now,
    const assembly_contract::LiveDaemonSet& live) {
  absl::StatusOr<AssemblySlotOccupancyRecord> again =
      store.get_assembly_slot_occupancy(request.attempt_id(), slot_id);
  if (again.ok() && same_value(*again, request) &&
      assembly_contract::slot_occupancy_is_live(*again, now, &live)) {
    return *std::move(again);
  }
  return std::nullopt;
}

// The lowering's structural view (none for a canonical-full value) against what the attempt's
// intent requires of the contribution's kind.
absl::Status check_coverage(const v2::AssemblyAttemptRecord& record,
                            const v2::SubmitBindingContributionRequest& request,
                            const bc::ContributionLowering& lowering) {
  const std::string structural =
      lowering.structural_view_id.has_value() ? *lowering.structural_view_id : "";
  return assembly_contract::check_binding_contribution_coverage(
      record.intent().requirements(), request.contribution_kind(), structural);
}

// What an existing occupancy of the slot leaves the call: the same live value is answered as it
// is, a live one of another coordinator keeps the slot, anything else is taken over.
enum class SlotClaim { kTake, kAnswer, kRefuse };
SlotClaim claim_of(const AssemblySlotOccupancyRecord& existing,
                   const v2::SubmitBindingContributionRequest& request, absl::Time now,
                   const assembly_contract::LiveDaemonSet& live) {
  const bool is_live = assembly_contract::slot_occupancy_is_live(existing, now, &live);
  const bool same_coordinator =
      existing.coordinator_operation_id == request.coordinator_operation_id() &&
      existing.coordinator_generation == request.coordinator_generation();
  if (same_value(existing, request) && is_live) return SlotClaim::kAnswer;
  if (is_live && !same_coordinator) return SlotClaim::kRefuse;
  return SlotClaim::kTake;
}

// This daemon's earlier occupancy of the slot, now taken over under `lease_text`: its lease ends,
// and with it its keepalive. One written before a restart names a number this process may have
// given to another lease since: its keepalive died with that process, and its lease is left alone
// (released, it would end another holder's lease and free memory that holder still reads).
void release_taken_over_lease(const bc::OwnContributionLeases& own_leases, IUseLeases& leases,
                              const AssemblySlotOccupancyRecord& existing,
                              const std::string& attempt_id, const std::string& slot_id,
                              const std::string& contributor, const std::string& lease_text) {
  if (existing.contributor_daemon_id != contributor || existing.lease_id == lease_text) return;
  if (std::optional<uint64_t> old_lease = own_leases.find(existing.lease_id, attempt_id, slot_id)) {
    leases.release_lease(*old_lease);
  }
}

constexpr uint64_t kLeaseGeneration = 1;

// The owner's use lease that stands for a contribution: its end marks the occupancy stale.
struct ContributionLease {
  uint64_t id = 0;
  std::string text;       // the id as the occupancy names it
  bc::CancelFlag cancel;  // ends the slot's keepalive
};

absl::StatusOr<ContributionLease> lease_contribution(
    IUseLeases& leases, const std::shared_ptr<store::components::IGlobalStoreClient>& store,
    const std::shared_ptr<bc::OwnContributionLeases>& own_leases,
    const v2::SubmitBindingContributionRequest& request, const std::string& slot_id,
    const common::ProcessOwner& owner) {
  auto holder = std::make_shared<bc::ContributionLeaseHolder>();
  bc::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<IUseLeases::Finalizer> finalizers;
  finalizers.push_back(
      [store, attempt_id = request.attempt_id(), slot_id, holder, cancel, own = own_leases] {
        if (auto lease = holder->get(); lease.has_value()) own->erase(lease->first);
        return bc::finalize_contribution_lease(store, attempt_id, slot_id, *holder, cancel);
      });
  MG_ASSIGN_OR_RETURN(const uint64_t lease_id,
                      leases.create_use_lease(make_contribution_lease_key(
                                                  request.binding_id(), request.binding_value_id()),
                                              owner, std::move(finalizers)));
  ContributionLease lease{lease_id, absl::StrCat(lease_id), std::move(cancel)};
  own_leases->add(lease.text, request.attempt_id(), slot_id);
  holder->set(lease.text, kLeaseGeneration);
  return lease;
}

// The "accepted" occupancy of the slot by the request's value under the lease `lease_text`.
AssemblySlotOccupancyRecord accepted_occupancy(
    const v2::SubmitBindingContributionRequest& request, const std::string& slot_id,
    const bc::ContributionLowering& lowering, const std::optional<std::string>& registered_view_id,
    const std::string& contributor, const std::string& lease_text, absl::Time lease_expires_at) {
  AssemblySlotOccupancyRecord occupancy;
  occupancy.attempt_id = request.attempt_id();
  occupancy.slot_id = slot_id;
  if (lowering.structural_view_id.has_value()) {
    occupancy.structural_view_id =
        registered_view_id.has_value() ? *registered_view_id : *lowering.structural_view_id;
  }
  occupancy.binding_id = request.binding_id();
  occupancy.binding_value_id = request.binding_value_id();
  occupancy.coverage_plan_hash = request.coverage_plan_hash();
  occupancy.contributor_daemon_id = contributor;
  occupancy.coordinator_operation_id = request.coordinator_operation_id();
  occupancy.coordinator_generation = request.coordinator_generation();
  occupancy.lease_id = lease_text;
  occupancy.lease_generation = kLeaseGeneration;
  occupancy.lease_expires_at = lease_expires_at;
  occupancy.state = kAccepted;
  return occupancy;
}

}  // namespace

absl::StatusOr<bc::ContributionLowering> OwnedBindingService::lower_binding_contribution_(
    grpc::ServerContext* server_context, const ContributionSnapshot& snap,
    const v2::SubmitBindingContributionRequest& request) const {
  MG_ASSIGN_OR_RETURN(
      bc::ContributionLowering lowering,
      bc::lower_contribution_storages(snap.layout, snap.device_index, snap.own.ipc_handle,
                                      snap.owner.pid, request.workspace_assembly_id()));
  if (request.contribution_kind() == v2::BINDING_CONTRIBUTION_KIND_CANONICAL_FULL) {
    bc::lower_canonical_full(snap.target_index_bytes, lowering);
    return lowering;
  }
  const common::v1::ArtifactSelection& selection = !snap.value_selection.artifact_id().empty()
                                                       ? snap.value_selection
                                                       : snap.initial_selection;
  if (selection.artifact_id().empty()) {
    return absl::FailedPreconditionError(
        "piece contribution requires artifact-backed binding selection metadata");
  }
  const bool local = materialization_target_storage::is_local_peer(server_context != nullptr ? server_context->peer() : "");
  MG_ASSIGN_OR_RETURN(
      materialization_request_common::MountedSourceResolution resolution,
      materialization_request_common::resolve_mounted_source_request(
          dep_.global_store, dep_.source_registry, dep_.storage_path, selection.artifact_id(),
          /*allow_disk=*/true, local));
  if (resolution.source_entry.has_value() && !resolution.source_entry->tensor_aware) {
    return absl::InvalidArgumentError(
        "piece contribution view planning requires tensor-aware mounted-source metadata");
  }
  namespace index_source = materialization_index_source;
  store::StoreEngine* engine = dep_.store_engine;
  auto engine_index = [engine](std::string_view id) -> absl::StatusOr<std::string> {
    if (engine == nullptr) return absl::FailedPreconditionError("store engine is not available");
    return engine->get_canonical_index_json(id);
  };
  const uint8_t authority = index_source::canonical_index_authority_for(
      resolution.global_store_connected, resolution.source_entry.has_value());
  MG_ASSIGN_OR_RETURN(std::string index_text,
                      index_source::resolve_canonical_index_json(
                          engine_index, resolution.artifact_id, resolution.disk_path,
                          snap.device_index, authority));
  const std::string artifact_id = resolution.artifact_id;
  auto view_spec_of = [engine, &artifact_id](std::string_view view_id)
      -> absl::StatusOr<std::string> {
    if (engine == nullptr) return absl::FailedPreconditionError("store engine is not available");
    MG_ASSIGN_OR_RETURN(store::components::ViewMetadataRecord meta,
                        engine->get_view_metadata(artifact_id, view_id));
    return meta.view_spec_json;
  };
  MG_ASSIGN_OR_RETURN(bc::PieceView piece, bc::plan_piece_view(selection, request.view_id(),
                                                               index_text, view_spec_of));
  bc::lower_piece(index_text, piece, lowering);
  return lowering;
}

grpc::Status OwnedBindingService::register_contribution_internally_(
    grpc::ServerContext* server_context, const ContributionSnapshot& snap,
    const bc::ContributionLowering& lowering,
    std::optional<std::string>* registered_view_id) const {
  // Every collaborator the registration will need, the region registry that maps the
  // contribution's storages among them, before anything is begun: one missing later would leave
  // a registration begun only to be aborted.
  if (dep_.registration == nullptr || dep_.registration->dep().registration_manager == nullptr ||
      dep_.registration->dep().store_engine == nullptr ||
      dep_.registration->dep().region_registry == nullptr || dep_.lip_manager == nullptr ||
      use_leases_() == nullptr) {
    return precondition("binding contribution registration dependencies are unavailable");
  }
  const RegistrationController& registration = *dep_.registration;
  std::string registration_id;
  {
    RpcContext begin_context("BeginRegisterArtifact.InternalBindingContribution", server_context,
                             /*enabled=*/true);
    v2::BeginRegisterArtifactResponse begun;
    // The binding's owner, as the copy plan and the use lease below take it: the pid may name
    // another process by now.
    grpc::Status status =
        registration.begin(begin_context, lowering.begin_request, snap.owner, begun);
    if (!status.ok()) return status;
    registration_id = begun.registration_id();
  }
  auto aborted = [&](grpc::Status failure) {
    (void)bc::abort_internal_registration(registration, server_context, registration_id);
    return failure;
  };
  {
    // The plan closes its mappings and gives back its region references when the bytes moved.
    absl::StatusOr<bc::ContributionCopyPlan> plan =
        bc::build_contribution_copy_plan(lowering.storages, lowering.segments, snap.own,
                                         registration.dep().region_registry, snap.owner);
    if (!plan.ok()) return aborted(to_grpc_status(plan.status()));
    if (lowering.structural_view_id.has_value()) {
      grpc::Status fed = bc::feed_piece_windows(
          plan->entries, lowering.total_bytes, bc::kPieceWindowBytes,
          [&](uint64_t view_offset, std::string data) {
            std::vector<v2::FeedRegisterArtifactStreamRequest> one(1);
            one[0].set_registration_id(registration_id);
            one[0].mutable_view_chunk()->set_view_offset(view_offset);
            one[0].mutable_view_chunk()->set_data(std::move(data));
            return registration.feed_stream(one);
          });
      if (!fed.ok()) return aborted(fed);
    } else {
      absl::StatusOr<void*> buffer =
          registration.dep().store_engine->get_registration_gpu_pointer(registration_id);
      if (!buffer.ok()) return aborted(to_grpc_status(buffer.status()));
      absl::Status copied =
          bc::copy_segments_to_registration_buffer(plan->entries, *buffer, snap.device_index);
      if (!copied.ok()) return aborted(to_grpc_status(copied));
    }
  }
  v2::CommitRegisteredArtifactRequest commit_request;
  commit_request.set_registration_id(registration_id);
  v2::CommitRegisteredArtifactResponse committed;
  grpc::Status status;
  {
    RpcContext commit_context("CommitRegisteredArtifact.InternalBindingContribution",
                              server_context, /*enabled=*/true);
    status = registration.commit(commit_context, commit_request, committed);
  }
  if (!status.ok()) return aborted(status);
  return bc::take_committed_view_id(lowering, committed, registered_view_id);
}

grpc::Status OwnedBindingService::register_contribution_bytes_(
    grpc::ServerContext* server_context, const ContributionSnapshot& snap,
    const v2::SubmitBindingContributionRequest& request, const bc::ContributionLowering& lowering,
    std::optional<std::string>* registered_view_id) const {
  // A canonical-full value of daemon memory is the workspace's own bytes already.
  const bool canonical_full =
      request.contribution_kind() == v2::BINDING_CONTRIBUTION_KIND_CANONICAL_FULL;
  if (canonical_full && snap.daemon_owned) return grpc::Status::OK;
  grpc::Status registered =
      register_contribution_internally_(server_context, snap, lowering, registered_view_id);
  if (!registered.ok()) return registered;
  if (lowering.structural_view_id.has_value() && registered_view_id->has_value() &&
      **registered_view_id != *lowering.structural_view_id) {
    return precondition("piece contribution structural lowering changed during registration");
  }
  return grpc::Status::OK;
}

// Checks the request, snapshots the binding's value, checks the attempt and its coordinator,
// lowers the value onto its slot, answers an existing live occupancy of the same value as it is,
// registers the bytes, then occupies the slot under the owner's use lease and keeps it alive.
grpc::Status OwnedBindingService::submit_binding_contribution(
    RpcContext& context, const v2::SubmitBindingContributionRequest& request,
    v2::SubmitBindingContributionResponse& response) {
  if (grpc::Status s = check_contribution_request(request); !s.ok()) return s;
  if (shutting_down_()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  const std::shared_ptr<store::components::IGlobalStoreClient>& store = dep_.global_store;
  if (store == nullptr || !store->is_connected()) {
    return precondition("GlobalStoreClient not connected");
  }
  IUseLeases* leases = use_leases_();
  if (leases == nullptr) return precondition("session lifecycle is unavailable");

  absl::StatusOr<BindingRegistry::RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (!found.ok()) return to_grpc_status(found.status());
  ContributionSnapshot snap;
  absl::Status taken = take_contribution_snapshot(*found, request.binding_value_id(), snap);
  if (!taken.ok()) return to_grpc_status(taken);
  v2::AssemblyAttemptRecord record;
  if (grpc::Status s = check_contribution_attempt(*store, request, record); !s.ok()) return s;

  absl::StatusOr<bc::ContributionLowering> lowering =
      lower_binding_contribution_(context.server_context(), snap, request);
  if (!lowering.ok()) return to_grpc_status(lowering.status());
  absl::Status covered = check_coverage(record, request, *lowering);
  if (!covered.ok()) return to_grpc_status(covered);
  const std::string slot_id = lowering->slot_id;
  absl::StatusOr<assembly_contract::LiveDaemonSet> live =
      assembly_contract::collect_live_daemon_ids(store);
  if (!live.ok()) return to_grpc_status(live.status());

  const absl::Time now = absl::Now();
  absl::StatusOr<std::optional<AssemblySlotOccupancyRecord>> read =
      read_slot_occupancy(*store, request.attempt_id(), slot_id);
  if (!read.ok()) return to_grpc_status(read.status());
  const std::optional<AssemblySlotOccupancyRecord> existing = *std::move(read);
  switch (existing.has_value() ? claim_of(*existing, request, now, *live) : SlotClaim::kTake) {
    case SlotClaim::kAnswer:
      reply_from(*existing, /*already_exists=*/true, response);
      context.mark_ok();
      return grpc::Status::OK;
    case SlotClaim::kRefuse:
      return precondition("assembly contribution slot is already occupied by a live contributor");
    case SlotClaim::kTake:
      break;
  }

  std::optional<std::string> registered_view_id;
  if (grpc::Status s = register_contribution_bytes_(context.server_context(), snap, request,
                                                    *lowering, &registered_view_id);
      !s.ok()) {
    return s;
  }
  snap.record.reset();  // the bytes are copied: the binding may go

  absl::StatusOr<ContributionLease> lease =
      lease_contribution(*leases, store, own_leases_, request, slot_id, snap.owner);
  if (!lease.ok()) return to_grpc_status(lease.status());
  const bc::KeepaliveTiming timing = dep_.keepalive_timing.has_value()
                                         ? *dep_.keepalive_timing
                                         : bc::runtime_keepalive_timing(dep_.async_runtime);
  const std::string contributor = resolve_contributor_daemon_id(dep_.worker_identity);
  absl::StatusOr<AssemblySlotOccupancyRecord> upserted = store->upsert_assembly_slot_occupancy(
      accepted_occupancy(request, slot_id, *lowering, registered_view_id, contributor, lease->text,
                         timing.clock() + timing.lease_ttl));
  if (!upserted.ok()) {
    // The released lease's finalizer is fenced by its own lease id, which no other occupancy
    // holds; an upsert that did land after all turns stale.
    std::optional<AssemblySlotOccupancyRecord> landed;
    if (absl::IsFailedPrecondition(upserted.status())) {
      landed = read_live_occupancy_of_value(*store, request, slot_id, now, *live);
    }
    leases->release_lease(lease->id);
    if (landed.has_value()) {
      reply_from(*landed, /*already_exists=*/true, response);
      context.mark_ok();
      return grpc::Status::OK;
    }
    return to_grpc_status(upserted.status());
  }
  bc::start_slot_keepalive(
      keepalives_, store, lease->cancel,
      bc::SlotKeepalive{request.attempt_id(), slot_id, lease->text, kLeaseGeneration}, timing);
  if (existing.has_value()) {
    release_taken_over_lease(*own_leases_, *leases, *existing, request.attempt_id(), slot_id,
                             contributor, lease->text);
  }
  reply_from(*upserted, /*already_exists=*/false, response);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

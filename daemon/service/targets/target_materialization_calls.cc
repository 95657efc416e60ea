/*
 * Carries both caller-target calls through a chain of steps, each of which either fills a local
 * result struct or returns the status that ends the call. The plain write binds the caller's
 * storages before it prepares the realization, the mapped write does so after. Both then read the
 * canonical index, resolve a plan, derive the hints, let the engine write and fill the same
 * response type. The state of a call lives in locals of the two write_into_* methods; the members
 * are const and reach shared services through dep_. Some failures after the engine has started
 * also poison the bound regions.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/store/components/assembly_view_client.h"
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"
#include "daemon/service/materialization/realization/collective_planner.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/materialization_mapped_target_plan.h"
#include "daemon/service/targets/materialization_target_plan_utils.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/service/targets/target_materialization_store.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/worker_identity.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/rules/identifiers.h"

// MaterializeIntoTarget and MaterializeIntoMappedTarget from admission to the answer: every
// refusal before bytes move, the target plan (plain, or mapped with its executable maps and the
// collective planner's strategy), the engine's write into the bound storages, and for
// MaterializeIntoTarget the serving preflight and the check of the written bytes.
namespace marrowgate::daemon {
namespace {

namespace cr = controller_realization;
namespace tr = target_realization;
namespace tp = materialization_target_plan;
namespace index_source = materialization_index_source;
using grpc::StatusCode;

// Records the reason and builds the status in one expression, so a call site can return it
// directly. The reason is a short fixed word, while the message may carry details of the call.
// Refusals returned as a bare grpc::Status or through to_grpc_status() alone bypass this
// recording.
grpc::Status refuse(std::string_view reason, StatusCode code, std::string message) {
  tr::record_target_error(reason);
  return grpc::Status(code, std::move(message));
}

// For a failure that already has an absl status: its code and message go through to_grpc_status(),
// and the call site adds only the reason word.
grpc::Status refuse(std::string_view reason, const absl::Status& status) {
  tr::record_target_error(reason);
  return to_grpc_status(status);
}

// A passed deadline is refused before anything is bound: the write's budget would be 0, which
// downstream reads as no limit.
bool deadline_passed(const grpc::ServerContext* call, absl::Time now) {
  // A null call has no deadline to miss and is let through. The test is for exactly 0, so a call
  // with 1 ms left is still admitted.
  return call != nullptr && tr::remaining_call_budget_ms(call->deadline(), now) == 0;
}

// Both calls write straight into the caller's own allocation; a plan that says otherwise is
// refused (not counted), an admitted one annotates the call's span.
grpc::Status admit_caller_target_plan(RpcContext& context, const tr::PreparedTargetRealization& r,
                                      const char* controller) {
  // The resource authority is looked at only when the export kind fits, so the status names the
  // first mismatch. The span attributes are set after both have passed.
  absl::Status s = cr::require_export_kind(r.plan, "registered_region_direct_write", controller);
  if (s.ok()) s = cr::require_resource_authority(r.plan, "caller_allocation", controller);
  if (!s.ok()) return to_grpc_status(s);
  context.span().set_attribute(
      "mw.artifact.id_kind",
      std::string(rules::artifact_id_form_name(rules::classify_artifact_id(r.artifact_id))));
  cr::annotate_span(context, r.plan);
  return grpc::Status::OK;
}

std::string_view metadata_capability(const std::optional<tr::TargetDiskSource>& disk) {
  // Unknown is kept apart from byte_only: with no directory, or one whose capability was not
  // determined, the answer is "unspecified", and byte_only_refuses() lets such a call pass.
  if (!disk.has_value() || !disk->tensor_aware.has_value()) return "unspecified";
  return *disk->tensor_aware ? "tensor_aware" : "byte_only";
}

// A byte-only directory cannot serve a part of the artifact.
bool byte_only_refuses(const std::optional<tr::TargetDiskSource>& disk,
                       const common::v1::ArtifactSelection& selection) {
  return disk.has_value() && disk->tensor_aware.has_value() && !*disk->tensor_aware &&
         tr::selection_requests_subset(selection);
}

// The canonical index of the realization's artifact from `authority`, for a write on
// `device_id`.
absl::StatusOr<std::string> realization_canonical_index(IReplicaRequestStore* store,
                                                        bool engine_writes,
                                                        const tr::PreparedTargetRealization& r,
                                                        int32_t device_id, uint8_t authority) {
  // `engine_writes` is false when the service has no target write engine. Since both callers stop
  // on this error, the steps after it may use the store and dep_.target_writes without testing
  // them for null again.
  if (store == nullptr || !engine_writes) {
    return absl::FailedPreconditionError("store engine is not available");
  }
  std::optional<std::filesystem::path> disk_path;
  if (r.disk_path.has_value()) disk_path = std::filesystem::path(*r.disk_path);
  return index_source::resolve_canonical_index_json(
      [store](std::string_view id) { return store->get_canonical_index_json(id); }, r.artifact_id,
      disk_path, device_id, authority);
}

// The hints every caller-target write starts from: the call's time budget in both budget
// fields, the artifact, the requester, and the group transport and source policy.
store::loading::MaterializeHints write_hints(const grpc::ServerContext* call, absl::Time now,
                                             const tr::PreparedTargetRealization& r,
                                             const std::string& worker_id) {
  store::loading::MaterializeHints hints;
  // A deadline that passed since admission leaves the smallest budget, never 0 (no limit).
  const uint64_t budget_ms = std::max<uint64_t>(
      1, tr::remaining_call_budget_ms(
             call != nullptr ? call->deadline() : std::chrono::system_clock::time_point::max(),
             now));
  // With 1500 ms left, both fields become 1500. Without a server context the deadline is
  // time_point::max(), so the budget is whatever remaining_call_budget_ms() returns for a deadline
  // that far away.
  hints.request_budget_ms = static_cast<int64_t>(budget_ms);
  hints.transport_wait_timeout_ms = static_cast<int64_t>(budget_ms);
  hints.artifact_id = r.artifact_id;
  // An empty id means that the service has no worker identity; the field then keeps its default
  // instead of naming an empty requester.
  if (!worker_id.empty()) hints.requester_worker_id = worker_id;
  // The order matters where both helpers write the same field: the source policy comes second and
  // wins. Both also come after the assignments above, and mapped_write_hints_() may still change
  // the source preference and peer transfer afterwards.
  cr::apply_group_transport_to_hints(r.group_plan, &hints);
  cr::apply_source_policy_to_hints(r.policy, &hints);
  return hints;
}

int32_t reply_source(uint8_t source_kind) {
  // A kind of 2 stays 2 while 4 becomes 0, so fill_reply() casts only numbers from 0 to 3 to the
  // enum, and the recorded result uses the same number as the reply.
  return source_kind >= 1 && source_kind <= 3 ? source_kind : 0;
}

// The reply of a write that succeeded; returns the source it reports (0 for a value outside
// 1..3). `view_index` is set only when the target holds a view's index.
int32_t fill_reply(const std::string& artifact_id,
                   const store::runtime::ingestion::TargetMaterializationResult& outcome,
                   const std::string& canonical_index_json, const std::string* view_index,
                   const common::v1::ArtifactSelection& resolved, uint64_t generation,
                   v2::MaterializeIntoTargetResponse& response) {
  // Called after the engine has succeeded and, for a plain write, after the preflight and the byte
  // check. A refused call therefore does not carry the ALLOCATED status or any of the fields
  // below.
  response.set_artifact_id(artifact_id);
  response.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  const int32_t source = reply_source(outcome.source_kind);
  response.set_source(static_cast<v2::MaterializationSource>(source));
  // Both ids are optional results of the engine; an empty one leaves its field untouched in the
  // response.
  if (!outcome.selected_source_replica_id.empty()) {
    response.set_selected_source_replica_id(outcome.selected_source_replica_id);
  }
  if (!outcome.selected_source_transport_id.empty()) {
    response.set_selected_source_transport_id(outcome.selected_source_transport_id);
  }
  response.set_canonical_index_bytes(canonical_index_json);
  if (view_index != nullptr) response.set_view_index_bytes(*view_index);
  // Either a tensor name or a subset hash is enough to create the subset message; a selection with
  // neither does not create it. With names a and b and no hash, the reply lists both names and
  // leaves subset_hash alone.
  if (!resolved.tensor_names().empty() || !resolved.view_subset_hash().empty()) {
    v2::ViewSubset* subset = response.mutable_view_subset();
    if (!resolved.view_subset_hash().empty()) subset->set_subset_hash(resolved.view_subset_hash());
    for (const std::string& name : resolved.tensor_names()) subset->add_tensor_names(name);
  }
  *response.mutable_resolved_selection() = resolved;
  response.set_generation(generation);
  return source;
}

// The checks of a MaterializeIntoTarget request before its target is bound.
grpc::Status check_plain_target_request(const v2::MaterializeIntoTargetRequest& request) {
  // An enabled group request may leave out the artifact id, because the later steps take the id
  // from the prepared realization and not from the request. Without a group, a missing selection
  // and an empty id are refused alike.
  const bool group_enabled = request.has_group_realization() && request.group_realization().enabled();
  if (!group_enabled &&
      (!request.has_selection() || request.selection().artifact_id().empty())) {
    return refuse("missing_artifact_id", StatusCode::INVALID_ARGUMENT,
                  "selection.artifact_id is required for MaterializeIntoTarget");
  }
  if (!request.has_target_layout()) {
    return refuse("layout_missing", StatusCode::INVALID_ARGUMENT, "target_layout is required");
  }
  if (request.device_uuid().empty()) {
    return refuse("device_uuid_missing", StatusCode::INVALID_ARGUMENT, "device_uuid is required");
  }
  return grpc::Status::OK;
}

// A mapped write's copy plan: present, with entries, of the one version there is.
grpc::Status check_copy_plan(const v2::MaterializeIntoMappedTargetRequest& request) {
  // A missing plan and a plan without entries get the same refusal. The version is looked at only
  // after that, so an empty plan of an unknown version reports mapping_missing.
  if (!request.has_copy_plan() || request.copy_plan().entries().empty()) {
    return refuse("mapping_missing", StatusCode::INVALID_ARGUMENT,
                  "copy_plan is required for mapped binding");
  }
  if (request.copy_plan().version() != 1) {
    return refuse("mapping_version", StatusCode::INVALID_ARGUMENT, "unsupported copy_plan version");
  }
  return grpc::Status::OK;
}

// The layout checks of both calls, in their order. A plain write also takes alias layouts and
// view indexes; a mapped write places its tensors by offsets only.
grpc::Status check_target_layout(const v2::TargetLayout& layout, bool mapped) {
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED) {
    return refuse("layout_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported");
  }
  // An upper bound rather than a list of values: a number above the highest supported kind is
  // refused, including one this build has no name for. Mapped writes skip this test, so their
  // index_kind is not restricted here.
  if (!mapped && layout.index_kind() > v2::TargetLayout::INDEX_KIND_VIEW) {
    return refuse("index_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Unsupported index_kind for MaterializeIntoTarget");
  }
  if (mapped && layout.tensor_spec_kind() != v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return refuse("tensor_spec_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Mapped binding requires TENSOR_SPEC_KIND_OFFSETS");
  }
  if (!mapped && layout.tensor_spec_kind() > v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return refuse("tensor_spec_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Unsupported tensor_spec_kind for MaterializeIntoTarget");
  }
  // A layout without storages stops here, before prepare_request_target_storage() is asked to bind
  // anything.
  if (layout.storages().empty()) {
    return refuse("storage_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout must include at least one storage entry");
  }
  return grpc::Status::OK;
}

// The facts the byte-prefix mode reads of a plain write.
progressive_target::ProgressiveFacts progressive_facts(const tp::ResolvedTargetPlan& plan,
                                                       const v2::TargetLayout& layout,
                                                       const tr::PreparedTargetRealization& r) {
  // Covers only what follows from the plan, the layout and the group. plan_target_write_() adds
  // the time budget, the identities and the cancel callback. Without a begin_context the two group
  // fields keep their defaults.
  progressive_target::ProgressiveFacts progressive;
  progressive.selection_hash = plan.resolved_selection.selection_hash();
  progressive.logical_layout_hash = plan.resolved_selection.logical_layout_hash();
  progressive.index_kind = static_cast<uint32_t>(layout.index_kind());
  progressive.names_tensors = !plan.resolved_selection.tensor_names().empty();
  progressive.has_view_id = plan.view_id.has_value();
  progressive.needs_view_transform = plan.needs_view_transform;
  if (r.begin_context.has_value()) {
    progressive.group_version_set_id = r.begin_context->version_set.version_set_id();
    progressive.group_part_id = r.begin_context->part_id;
  }
  return progressive;
}

// The data multihash of the bytes now in the target's storages, in storage order.
absl::StatusOr<std::string> written_target_hash(const tr::TargetWrite& write,
                                                uint64_t total_bytes) {
  std::vector<index_source::TargetHashRange> ranges;
  // Each range pairs an address with its place in the joined target. Storages of 100 and 50 bytes
  // get offsets 0 and 100, so the order of the bindings affects the hash while their addresses do
  // not. The total handed on is the plan's, not the sum formed here.
  uint64_t offset = 0;
  for (const store::TargetStorageBinding& binding : write.storages.storages) {
    ranges.push_back({binding.base_ptr, offset, binding.length});
    offset += binding.length;
  }
  return index_source::compute_target_layout_data_multihash(std::move(ranges), total_bytes,
                                                            write.device.device_id);
}

// The store engine's view metadata of (artifact, view).
tp::ViewMetadataLookup view_metadata_lookup(IReplicaRequestStore* store) {
  // The lambda holds a raw pointer and does not test it. It must not outlive the store, and both
  // callers create it only after realization_canonical_index() has refused a null store.
  return [store](std::string_view id, std::string_view view) {
    return store->get_view_metadata(id, view);
  };
}

// The data hash the store engine's view metadata records ("" when none).
tr::ViewDataHashLookup view_hash_lookup(IReplicaRequestStore* store) {
  return [store](std::string_view id, std::string_view view) -> absl::StatusOr<std::string> {
    absl::StatusOr<store::components::ViewMetadataRecord> metadata =
        store->get_view_metadata(id, view);
    if (!metadata.ok()) return metadata.status();
    // A record without a hash gives an empty string with an OK status, so "no hash recorded"
    // remains distinct from a lookup that failed.
    return metadata->view_data_hash.value_or("");
  };
}

// What decides whether, and against which hash, a plain write's bytes are checked.
tr::VerificationInputs verification_inputs(const std::string& artifact_id,
                                           const v2::TargetLayout& layout,
                                           const tp::ResolvedTargetPlan& plan) {
  // Only gathers facts; the decision is made elsewhere. write_into_target() uses the same inputs
  // twice: before the transfer with the configured verification setting, and after it for bytes
  // whose source kind is 2. An absent view id or view hash becomes an empty string.
  tr::VerificationInputs verification;
  verification.artifact_id = artifact_id;
  verification.index_kind = layout.index_kind();
  verification.selection_names_tensors = !plan.resolved_selection.tensor_names().empty();
  verification.needs_view_transform = plan.needs_view_transform;
  verification.view_id = plan.view_id.value_or("");
  verification.view_data_hash = plan.view_data_hash.value_or("");
  return verification;
}

using Clock = std::chrono::steady_clock;

// The clock is monotonic, so a change of the system time during a call cannot distort a phase. The
// result keeps fractions: 250 ms is returned as 0.25.
double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// When each step of a mapped write ended, for its timings line.
struct MappedCallTimes {
  // Filled step by step by write_into_mapped_target() and read only once the write has succeeded.
  // A call refused midway leaves the later points at the clock's epoch, which has no effect
  // because no timings line is written for it.
  Clock::time_point start, common_end, disk_end, target_end, offsets_end, canonical_end,
      mapped_plan_end, materialize_start, engine_end;
};

}  // namespace

// A caller's target once bound: the device and storages its layout names and the tensors it
// places there.
struct TargetMaterializationService::BoundCallerTarget {
  // Lives in the frame of the write_into_* method until that returns, so the lease inside is still
  // at hand when a failed write or check has to poison its regions.
  materialization_target_storage::RequestTargetStorage target;
  std::vector<TargetTensorSpec> tensors;
  Clock::time_point bound_at;  // when the storages were bound
};

// A caller-target call admitted: its realization and what the daemon knows of the artifact's
// directory.
struct TargetMaterializationService::AdmittedCallerWrite {
  tr::PreparedTargetRealization realization;
  // Absence has two levels: no directory information at all, or information without a `record`.
  // The code that plans a write tests both before it reads the record's source index.
  std::optional<tr::TargetDiskSource> disk;
  Clock::time_point prepared_at;  // when the realization was prepared
  Clock::time_point disk_read_at;
};

// What a mapped write reads besides its plan: its hints, the disk source of the realization's
// path and the directory's source index.
struct TargetMaterializationService::MappedWriteHints {
  store::loading::MaterializeHints hints;
  std::optional<store::loading::DiskSource> disk_hint;
  // Set only when the directory's record carries such an index. It shapes the hints as well as the
  // engine plan, and its presence is what the completion line prints as source_layout=1.
  std::optional<std::string> source_index;
};

// Marks every region of the lease, not just the part a write may have touched, because the callers
// do not know which bytes are wrong. They call it before they build the refusal, so the regions
// are already marked when the client learns of the failure.
void TargetMaterializationService::poison_regions_(
    const materialization_target_storage::PreparedTargetStorage& storage) const {
  RegionRegistry* registry = dep_.target_storage.region_registry;
  if (registry == nullptr) return;
  for (const std::string& region_id : storage.lease().region_ids()) {
    // Best effort: a region that went away meanwhile has no reader left to protect.
    (void)registry->mark_poisoned(region_id);
  }
}

grpc::Status TargetMaterializationService::admit_call_(const grpc::ServerContext* call,
                                                       const char* controller) const {
  // Shutdown is tested before the deadline: a late call to a stopping daemon gets UNAVAILABLE and
  // not DEADLINE_EXCEEDED. Both tests come before the request's fields are checked, so a malformed
  // request can also end with either of them.
  if (shutting_down_()) {
    return refuse("unavailable", StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  if (deadline_passed(call, now_())) {
    return refuse("deadline_exceeded", StatusCode::DEADLINE_EXCEEDED,
                  absl::StrCat(controller, " request deadline already exceeded"));
  }
  return grpc::Status::OK;
}

grpc::Status TargetMaterializationService::bind_caller_target_(
    std::string_view peer, const char* controller, const v2::TargetLayout& layout, int32_t pid,
    const std::string& device_uuid, bool mapped, BoundCallerTarget& out) const {
  // The layout is judged from the message alone before the caller's storages are bound, so a
  // layout of an unsupported form does not get as far as a lease.
  if (grpc::Status s = check_target_layout(layout, mapped); !s.ok()) return s;
  // A host-shared target is accepted for a mapped write; the engine's mapped write takes GPU
  // targets only.
  absl::StatusOr<materialization_target_storage::RequestTargetStorage> target =
      materialization_target_storage::prepare_request_target_storage(
          dep_.target_storage, absl::string_view(peer.data(), peer.size()), controller, layout, pid,
          device_uuid);
  if (!target.ok()) return refuse("target_access_invalid", target.status());
  // `out` is filled in stages. A refusal further down leaves a bound target in it, which goes away
  // when the calling method returns.
  out.target = *std::move(target);
  out.bound_at = Clock::now();
  // The device kind is known only after binding, which is why this test cannot stand with the
  // other layout checks.
  if (!mapped && out.target.device.kind != store::DeviceKey::Kind::kGpu) {
    return refuse("target_kind_unsupported", StatusCode::INVALID_ARGUMENT,
                  "HOST_SHARED target_layout is not supported for MaterializeIntoTarget");
  }
  // Two cases share the reason offsets_missing: a layout that cannot be normalized, which keeps
  // its own status, and one that normalizes to no tensors at all, which becomes INVALID_ARGUMENT.
  // After this step `tensors` is not empty.
  absl::StatusOr<std::vector<TargetTensorSpec>> tensors = normalize_target_layout_tensors(layout);
  if (!tensors.ok()) return refuse("offsets_missing", tensors.status());
  if (tensors->empty()) {
    return refuse("offsets_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout offsets are required");
  }
  out.tensors = *std::move(tensors);
  return grpc::Status::OK;
}

// A template because the two calls have different request types. `Request` is used only to prepare
// the realization; everything after that works on `out`, so both calls are admitted by the same
// rules. `out` may be partly filled when a refusal is returned.
template <typename Request>
grpc::Status TargetMaterializationService::admit_caller_write_(RpcContext& context,
                                                               std::string_view peer,
                                                               const Request& request,
                                                               const char* controller,
                                                               AdmittedCallerWrite& out) const {
  tr::PreparedTargetRealization& realization = out.realization;
  if (grpc::Status s =
          prepare_target_realization(context.server_context(), peer, request, realization);
      !s.ok()) {
    return s;
  }
  out.prepared_at = Clock::now();
  // The plan's export kind and authority are settled before the disk source is resolved, so a plan
  // of the wrong kind is refused without that step.
  if (grpc::Status s = admit_caller_target_plan(context, realization, controller); !s.ok()) {
    return s;
  }
  absl::StatusOr<std::optional<tr::TargetDiskSource>> disk =
      resolve_target_disk_source(realization);
  if (!disk.ok()) return to_grpc_status(disk.status());
  out.disk = *std::move(disk);
  out.disk_read_at = Clock::now();
  // Set ahead of the byte-only refusal, so the span of a refused call shows the capability that
  // caused it.
  context.span().set_attribute("mw.disk.metadata_capability",
                               std::string(metadata_capability(out.disk)));
  if (byte_only_refuses(out.disk, realization.selection)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT,
                        "selection/view requires tensor-aware mounted-source metadata");
  }
  return grpc::Status::OK;
}

std::string TargetMaterializationService::worker_id_() const {
  // An empty result stands for "no identity" and is passed on as such; write_hints() then names no
  // requester.
  return dep_.worker_identity != nullptr ? dep_.worker_identity->worker_id() : "";
}

std::string TargetMaterializationService::daemon_id_() const {
  // The kernel identity comes first. A missing worker identity and an empty kernel identity both
  // fall back to the daemon id the service was set up with.
  std::string id = dep_.worker_identity != nullptr ? dep_.worker_identity->kernel_identity() : "";
  return id.empty() ? dep_.daemon_id : id;
}

grpc::Status TargetMaterializationService::refuse_failed_write_(
    const materialization_target_storage::RequestTargetStorage& target,
    const absl::Status& status) const {
  // Only DATA_LOSS poisons the regions, so an engine path that leaves damaged bytes behind has to
  // report that code to have them marked. The recorded reason differs as well: transfer_failed for
  // data loss, transfer_error for the other codes. The engine's own status is passed on in both
  // cases.
  if (absl::IsDataLoss(status)) {
    poison_regions_(target.storage);
    return refuse("transfer_failed", status);
  }
  return refuse("transfer_error", status);
}

// Collects what execute_target_write() needs into one value; no bytes move here. Runs after the
// plan is resolved, because the sizes, the index text and the view all come from the plan.
tr::TargetWrite TargetMaterializationService::plan_target_write_(
    const grpc::ServerContext* call, const AdmittedCallerWrite& admitted,
    const BoundCallerTarget& bound, const tp::ResolvedTargetPlan& plan,
    const v2::TargetLayout& layout, int32_t placement, const std::string& worker_id) const {
  const tr::PreparedTargetRealization& realization = admitted.realization;
  const std::string& artifact_id = realization.artifact_id;
  tr::TargetWrite write;
  write.artifact_id = artifact_id;
  write.device = bound.target.device;
  write.storages.storages = bound.target.storage.bindings();
  write.storages.total_size = plan.total_bytes;
  write.canonical_index_json = plan.canonical_index_json;
  // Derived from the canonical index, and later reported in the reply. A mapped write derives its
  // generation with the same function.
  write.generation = canonical_index_generation(plan.canonical_index_json);
  if (realization.disk_path.has_value()) {
    store::loading::DiskSource source;
    source.path = *realization.disk_path;
    // The size expected here is the total of the planned write, not a size read from the
    // directory.
    source.expected_size_bytes = plan.total_bytes;
    source.content_addressed = rules::is_mi2(artifact_id);
    write.disk_source = std::move(source);
  }
  store::loading::MaterializeHints& hints = write.hints;
  // Replaces the whole struct through the reference, so the disk record and the variant have to be
  // set after it.
  hints = write_hints(call, now_(), realization, worker_id);
  if (admitted.disk.has_value() && admitted.disk->record.has_value()) {
    // A directory whose bytes are not in canonical order (safetensors files) is read through
    // its source index.
    hints.resolved_disk = admitted.disk->record;
    hints.source_index_json = admitted.disk->record->source_index_json;
  }
  // Both conditions are needed. A plan may hold a view plan while the target's layout does not use
  // a view index; the engine then gets no variant. write_into_target() tests the same pair before
  // it returns a view index, so the two places have to change together.
  if (plan.view_plan.has_value() &&
      (layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW)) {
    store::loading::VariantIdentity variant;
    variant.canonical_artifact_id = artifact_id;
    variant.view_id = plan.view_id;
    variant.view_ops = plan.view_ops;
    variant.cached_plan = plan.view_plan;
    variant.canonical_index_json = plan.canonical_index_json;
    // The request's placement and the view's operations together decide whether the engine leaves
    // the transform to the client.
    variant.skip_view_transform = cr::resolve_client_transform(placement, &plan.view_ops);
    hints.variant = std::move(variant);
  }

  progressive_target::ProgressiveFacts& progressive = write.progressive;
  // This assignment also replaces the whole struct, so the budget, the identities and the callback
  // can only follow it.
  progressive = progressive_facts(plan, layout, realization);
  // The clamp guards the change from signed to unsigned: a budget of -1 would turn into 2^64 - 1,
  // whereas max(0, -1) gives 0.
  progressive.budget_ms = static_cast<uint64_t>(std::max<int64_t>(0, hints.request_budget_ms));
  progressive.daemon_id = daemon_id_();
  progressive.worker_id = worker_id;
  const std::string node_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->node_id() : "";
  // A worker without a node id, or a service without a worker identity, is labelled with the
  // daemon id set just above, so that field has to be filled first.
  progressive.node_label = node_id.empty() ? progressive.daemon_id : node_id;
  progressive.daemon_session_id = dep_.daemon_session_id;
  // The callback keeps the raw context pointer and may be used only while the call is running;
  // write_into_target() holds the write in a local for that reason. Without a context the callback
  // stays unset.
  if (call != nullptr) progressive.cancelled = [call] { return call->IsCancelled(); };
  return write;
}

grpc::Status TargetMaterializationService::check_written_bytes_(
    const tr::TargetWrite& write, const BoundCallerTarget& bound, uint64_t total_bytes,
    const std::optional<std::string>& expected) const {
  // No expected hash means that no check was asked for or none is possible; the target is then not
  // read at all.
  if (!expected.has_value()) return grpc::Status::OK;
  absl::StatusOr<std::string> written = written_target_hash(write, total_bytes);
  // A hash that cannot be computed leaves the bytes unconfirmed, so the regions are poisoned just
  // as for a mismatch. The codes tell the two apart: INTERNAL when hashing failed, DATA_LOSS when
  // the hashes differ.
  if (!written.ok()) {
    poison_regions_(bound.target.storage);
    return refuse("verification_failed",
                  absl::InternalError(absl::StrCat("external target verification failed: ",
                                                   written.status().message())));
  }
  if (*written != *expected) {
    poison_regions_(bound.target.storage);
    return refuse("verification_failed", StatusCode::DATA_LOSS,
                  "external target verification failed: data hash mismatch");
  }
  return grpc::Status::OK;
}

grpc::Status TargetMaterializationService::check_serving_preflight_(
    const v2::MaterializeIntoTargetRequest& request, const AdmittedCallerWrite& admitted,
    const BoundCallerTarget& bound, const tr::TargetWrite& write) const {
  std::optional<store::loading::ResolvedDiskRecord> disk_record;
  if (admitted.disk.has_value()) disk_record = admitted.disk->record;
  // Index text and disk source are taken from the write itself, so the preflight judges the same
  // artifact that the engine was given. The policy is a pointer into the request, or null when the
  // client sent none.
  absl::StatusOr<ServingArtifactPreflightOutcome> preflight = preflight_serving_artifact(
      dep_.store,
      make_serving_artifact_preflight_request(
          write.artifact_id, std::string(write.canonical_index_json), write.disk_source,
          std::move(disk_record),
          request.has_serving_artifact_policy() ? &request.serving_artifact_policy() : nullptr));
  // The preflight runs after the engine's write, so the artifact it refuses is already in the
  // caller's storages. That is why a failure here poisons the regions instead of just ending the
  // call.
  if (!preflight.ok()) {
    poison_regions_(bound.target.storage);
    return refuse("serving_manifest_invalid", preflight.status());
  }
  return grpc::Status::OK;
}

grpc::Status TargetMaterializationService::materialize_into_target(
    RpcContext& context, const v2::MaterializeIntoTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  // The peer is passed on as a separate argument, so write_into_target() can run without a server
  // context; a null context gives an empty peer here.
  const grpc::ServerContext* call = context.server_context();
  return write_into_target(context, call != nullptr ? call->peer() : "", request, response);
}

grpc::Status TargetMaterializationService::write_into_target(
    RpcContext& context, std::string_view peer, const v2::MaterializeIntoTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  constexpr char kController[] = "MaterializeIntoTarget";
  grpc::ServerContext* call = context.server_context();
  if (grpc::Status s = admit_call_(call, kController); !s.ok()) return s;
  if (grpc::Status s = check_plain_target_request(request); !s.ok()) return s;
  const v2::TargetLayout& layout = request.target_layout();
  // The target is bound before the realization is prepared. A request that is wrong in both
  // respects therefore reports its target problem here, while the mapped call reports the
  // realization problem.
  BoundCallerTarget bound;
  if (grpc::Status s = bind_caller_target_(peer, kController, layout, request.pid(),
                                           request.device_uuid(), /*mapped=*/false, bound);
      !s.ok()) {
    return s;
  }
  const std::string worker_id = worker_id_();
  AdmittedCallerWrite admitted;
  if (grpc::Status s = admit_caller_write_(context, peer, request, kController, admitted);
      !s.ok()) {
    return s;
  }
  const tr::PreparedTargetRealization& realization = admitted.realization;
  const std::string& artifact_id = realization.artifact_id;
  // The selection to plan with is the admitted one, which for a group call need not be what the
  // client sent. It goes into a copy, because `request` is still read as sent for the placement
  // and the serving policy.
  v2::MaterializeIntoTargetRequest working = request;
  *working.mutable_selection() = realization.selection;

  IReplicaRequestStore* store = dep_.store;
  absl::StatusOr<std::string> canonical =
      realization_canonical_index(store, dep_.target_writes != nullptr, realization,
                                  bound.target.device.device_id, realization.index_authority);
  if (!canonical.ok()) return refuse("index_missing", canonical.status());

  // The index text is moved into the plan below, so `canonical` must not be read afterwards; later
  // steps use plan.canonical_index_json. The plan code is handed the result recorder, and its
  // status is returned here without a call to refuse().
  tp::ResolvedTargetPlan plan;
  const tp::ViewMetadataLookup view_metadata = view_metadata_lookup(store);
  if (grpc::Status s = tp::resolve_target_plan(view_metadata, artifact_id, working, layout,
                                               bound.tensors, *std::move(canonical),
                                               tr::record_materialize_into_target_result, plan);
      !s.ok()) {
    return s;
  }

  const tr::VerificationInputs verification = verification_inputs(artifact_id, layout, plan);
  const tr::ViewDataHashLookup view_hash = view_hash_lookup(store);
  // Settled before any byte moves. An empty result means that this write is not checked on account
  // of the setting, though the source that the engine reports may still call for a check below.
  std::optional<std::string> expected =
      tr::decide_target_verification(dep_.external_target_verification, verification, view_hash);

  // The last cancellation test in this method before the engine writes. From then on the callback
  // in the write's progressive facts carries the signal.
  if (call != nullptr && call->IsCancelled()) {
    return refuse("cancelled", StatusCode::CANCELLED, "request cancelled before transfer");
  }

  const tr::TargetWrite write =
      plan_target_write_(call, admitted, bound, plan, layout, request.placement(), worker_id);
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> outcome =
      execute_target_write(write);
  if (!outcome.ok()) return refuse_failed_write_(bound.target, outcome.status());

  // The preflight comes before the byte check, so an artifact that would fail both is reported as
  // serving_manifest_invalid and its bytes are not hashed.
  if (grpc::Status s = check_serving_preflight_(request, admitted, bound, write); !s.ok()) {
    return s;
  }

  // Bytes a peer sent are checked whenever their hash is known, whatever the switch says: a
  // peer that sends wrong bytes would otherwise land them in the caller's memory as good.
  if (!expected.has_value() && outcome->source_kind == 2) {
    // A hash found before the transfer is kept and not looked up again. The lookup here may also
    // find none, in which case check_written_bytes_() returns OK without reading the target.
    expected = tr::expected_target_hash(verification, view_hash);
  }
  if (grpc::Status s = check_written_bytes_(write, bound, plan.total_bytes, expected); !s.ok()) {
    return s;
  }

  const bool view_target =
      plan.view_plan.has_value() && layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW;
  const int32_t source =
      fill_reply(artifact_id, *outcome, plan.canonical_index_json,
                 view_target ? &plan.view_plan->index_json : nullptr, plan.resolved_selection,
                 write.generation, response);
  // Reached once per call, after the last check that can fail, so a write whose bytes were refused
  // is not recorded as "ok". The source number is the one the reply carries.
  tr::record_materialize_into_target_result("ok", "ok", source);
  VLOG(1) << "MaterializeIntoTarget completed artifact_id=" << artifact_id
          << " source=" << v2::MaterializationSource_Name(response.source())
          << " target_bytes=" << plan.total_bytes << " storages=" << layout.storages_size()
          << " executor=" << outcome->dominant_executor;
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status TargetMaterializationService::materialize_into_mapped_target(
    RpcContext& context, const v2::MaterializeIntoMappedTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  const grpc::ServerContext* call = context.server_context();
  return write_into_mapped_target(context, call != nullptr ? call->peer() : "", request, response);
}

TargetMaterializationService::MappedWriteHints TargetMaterializationService::mapped_write_hints_(
    const grpc::ServerContext* call, const AdmittedCallerWrite& admitted,
    const tp::ResolvedMappedTargetPlan& plan, int32_t placement,
    const std::string& worker_id) const {
  const tr::PreparedTargetRealization& realization = admitted.realization;
  const std::string& artifact_id = realization.artifact_id;
  MappedWriteHints out;
  const std::optional<store::loading::ResolvedDiskRecord> disk_record =
      admitted.disk.has_value() ? admitted.disk->record : std::nullopt;
  // Stays empty both when there is no record and when the record has no index.
  out.source_index = disk_record.has_value() ? disk_record->source_index_json : std::nullopt;
  if (realization.disk_path.has_value()) {
    store::loading::DiskSource source;
    source.path = *realization.disk_path;
    // The size is that of the caller's whole target, as the mapped plan computes it, and not the
    // number of bytes its copy entries move.
    source.expected_size_bytes = plan.target_total_size;
    source.content_addressed = rules::is_mi2(artifact_id);
    out.disk_hint = std::move(source);
  }
  store::loading::MaterializeHints& hints = out.hints;
  hints = write_hints(call, now_(), realization, worker_id);
  if (out.disk_hint.has_value() && out.source_index.has_value()) {
    // The bytes are read through the directory's own layout: from the disk only.
    hints.source_preference = store::loading::SourcePreference::kPreferDisk;
    hints.allow_p2p = false;
  }
  if (disk_record.has_value()) {
    hints.resolved_disk = disk_record;
    hints.source_index_json = out.source_index;
  }
  // The same variant is read again from the hints when the engine plan is built, so the plan and
  // the hints handed to the engine describe one view.
  hints.variant = tp::mapped_plan_variant(artifact_id, plan,
                                          cr::resolve_client_transform(placement, &plan.view_ops));
  return out;
}

absl::StatusOr<store::runtime::ingestion::ResolvedMappedExecutionPlan>
TargetMaterializationService::plan_mapped_engine_write_(const AdmittedCallerWrite& admitted,
                                                        const BoundCallerTarget& bound,
                                                        const tp::ResolvedMappedTargetPlan& plan,
                                                        const MappedWriteHints& write,
                                                        uint64_t generation) const {
  const tr::PreparedTargetRealization& realization = admitted.realization;
  store::runtime::ingestion::TargetStorageSet span;
  span.storages = bound.target.storage.bindings();
  span.total_size = plan.target_total_size;
  tp::MappedStrategyInputs strategy;
  // Dereferenced without a null test: realization_canonical_index() has already refused a service
  // without an engine, so this method has to be called after it.
  strategy.settings = dep_.target_writes->strategy_settings();
  // The topology draws on two places: the realization's plan gives the collective policy and the
  // source locality, while its policy gives the load group and the sharing domain.
  strategy.collective_policy = realization.plan.source_selection.collective_policy;
  strategy.topology.collective_load_group = realization.policy.collective_load_group;
  strategy.topology.source_locality =
      cr::planner_source_locality(realization.plan.source_selection.source_locality);
  strategy.topology.source_sharing_domain = realization.policy.source_sharing_domain;
  // The two flags are independent. The first follows from the realization's disk path, the second
  // from what was learned of the directory, so a plan may carry one, both or neither.
  if (write.disk_hint.has_value()) strategy.planner_flags |= cr::kPlannerFlagDiskSource;
  if (admitted.disk.has_value() && admitted.disk->safetensors) {
    strategy.planner_flags |= cr::kPlannerFlagSafetensors;
  }
  return tp::build_mapped_engine_plan(realization.artifact_id, generation, span, plan,
                                      write.hints.variant, write.source_index, strategy);
}

namespace {

void log_mapped_completion(const MappedCallTimes& t,
                           const v2::MaterializeIntoMappedTargetRequest& request,
                           const std::string& artifact_id, bool source_layout,
                           const store::runtime::ingestion::TargetMaterializationResult& outcome,
                           const v2::MaterializeIntoTargetResponse& response,
                           uint64_t target_bytes) {
  // Read once, so both log lines print the same materialize_sec and total_sec.
  const Clock::time_point now = Clock::now();
  const v2::TargetLayout& layout = request.target_layout();
  // The phases overlap and do not add up to total_sec. If common_end is at 10 ms, disk_end at 40
  // ms and target_end at 50 ms, disk_metadata_sec is 0.03 and target_validate_sec is 0.04, because
  // the latter also starts at common_end. Likewise materialize_sec contains engine_sec plus the
  // time spent on the reply.
  LOG(INFO) << "MaterializeIntoMappedTarget controller timings artifact_id=" << artifact_id
            << " copy_entries=" << request.copy_plan().entries_size()
            << " dst_tensors=" << request.dst_tensors_size()
            << " storages=" << layout.storages_size()
            << " common_sec=" << seconds(t.start, t.common_end)
            << " target_validate_sec=" << seconds(t.common_end, t.target_end)
            << " offsets_sec=" << seconds(t.target_end, t.offsets_end)
            << " canonical_sec=" << seconds(t.offsets_end, t.canonical_end)
            << " mapped_plan_sec=" << seconds(t.canonical_end, t.mapped_plan_end)
            << " disk_metadata_sec=" << seconds(t.common_end, t.disk_end)
            << " engine_sec=" << seconds(t.materialize_start, t.engine_end)
            << " materialize_sec=" << seconds(t.materialize_start, now)
            << " total_sec=" << seconds(t.start, now);
  LOG(INFO) << "MaterializeIntoMappedTarget completed artifact_id=" << artifact_id
            << " source_layout=" << (source_layout ? 1 : 0)
            << " collective=" << (outcome.collective_handled ? 1 : 0)
            << " source=" << v2::MaterializationSource_Name(response.source())
            << " target_bytes=" << target_bytes
            << " materialize_sec=" << seconds(t.materialize_start, now)
            << " total_sec=" << seconds(t.start, now);
}

}  // namespace

grpc::Status TargetMaterializationService::write_into_mapped_target(
    RpcContext& context, std::string_view peer,
    const v2::MaterializeIntoMappedTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  constexpr char kController[] = "MaterializeIntoMappedTarget";
  MappedCallTimes times;
  times.start = Clock::now();
  grpc::ServerContext* call = context.server_context();
  // Set before the first check, so the span of a refused call can still be matched to its
  // operation.
  if (context.enabled() && request.has_operation_id()) {
    context.span().set_attribute("mw.operation.id", request.operation_id());
  }
  if (grpc::Status s = admit_call_(call, kController); !s.ok()) return s;
  const std::string worker_id = worker_id_();
  AdmittedCallerWrite admitted;
  // The status is held until both times have been copied. After a failed preparation they still
  // have their default value, which does no harm since the method then returns without logging
  // them.
  grpc::Status admission = admit_caller_write_(context, peer, request, kController, admitted);
  times.common_end = admitted.prepared_at;
  times.disk_end = admitted.disk_read_at;
  if (!admission.ok()) return admission;
  const tr::PreparedTargetRealization& realization = admitted.realization;
  const std::string& artifact_id = realization.artifact_id;
  // The mapped plan is resolved from this copy, which carries the admitted selection. The copy
  // plan check, the layout, the placement and the logged counts keep using `request`.
  v2::MaterializeIntoMappedTargetRequest working = request;
  *working.mutable_selection() = realization.selection;

  // Comes after admission, so a request that has no copy plan and also fails admission reports the
  // admission failure.
  if (grpc::Status s = check_copy_plan(request); !s.ok()) return s;
  const v2::TargetLayout& layout = request.target_layout();
  BoundCallerTarget bound;
  if (grpc::Status s = bind_caller_target_(peer, kController, layout, request.pid(),
                                           request.device_uuid(), /*mapped=*/true, bound);
      !s.ok()) {
    return s;
  }
  times.target_end = bound.bound_at;
  // bound_at was taken inside bind_caller_target_() right after binding, so the span from there to
  // here is mainly the normalizing of the tensors, logged as offsets_sec.
  times.offsets_end = Clock::now();

  IReplicaRequestStore* store = dep_.store;
  absl::StatusOr<std::string> canonical =
      realization_canonical_index(store, dep_.target_writes != nullptr, realization,
                                  bound.target.device.device_id, realization.index_authority);
  if (!canonical.ok()) return refuse("index_missing", canonical.status());
  times.canonical_end = Clock::now();

  tp::ResolvedMappedTargetPlan plan;
  const tp::ViewMetadataLookup view_metadata = view_metadata_lookup(store);
  // Moves the index text into the plan, as the plain call does; `canonical` is not read after
  // this.
  if (grpc::Status s = tp::resolve_mapped_target_plan(
          view_metadata, working, artifact_id, bound.tensors, *std::move(canonical),
          tr::record_materialize_into_target_result, plan);
      !s.ok()) {
    return s;
  }
  times.mapped_plan_end = Clock::now();

  MappedWriteHints write =
      mapped_write_hints_(call, admitted, plan, request.placement(), worker_id);
  // The answer depends on the plan alone, so a placement that leaves the transform to the client
  // does not lift the refusal. Neither this refusal nor a failed engine plan below goes through
  // refuse(), so no reason is recorded here for them.
  if (tp::mapped_plan_transforms(plan)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT,
                        "mapped binding does not support view transforms");
  }
  // Computed once and used for both the engine plan and the reply, so the client is told the
  // generation that the engine worked with.
  const uint64_t generation = canonical_index_generation(plan.canonical_index_json);
  absl::StatusOr<store::runtime::ingestion::ResolvedMappedExecutionPlan> engine_plan =
      plan_mapped_engine_write_(admitted, bound, plan, write, generation);
  if (!engine_plan.ok()) return to_grpc_status(engine_plan.status());

  // Taken after all planning is done, so engine_sec measures the engine call and not the
  // preparation.
  times.materialize_start = Clock::now();
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> outcome =
      dep_.target_writes->materialize_mapped_into_target(bound.target.device, *engine_plan,
                                                         write.hints, write.disk_hint);
  times.engine_end = Clock::now();
  if (!outcome.ok()) {
    // The log line is written before refuse_failed_write_() turns the error into the reply, and
    // keeps the sizes of the request next to the engine's own status.
    LOG(ERROR) << "MaterializeIntoMappedTarget engine failure artifact_id=" << artifact_id
               << " copy_entries=" << request.copy_plan().entries_size()
               << " dst_tensors=" << request.dst_tensors_size()
               << " storages=" << layout.storages_size() << " status=" << outcome.status();
    return refuse_failed_write_(bound.target, outcome.status());
  }

  // The plain call looks at the layout's index_kind, this one at the view plan itself: a view
  // index is returned only when the view changes something. For an identity view the canonical
  // index is returned alone.
  const bool view_target = plan.view_plan.has_value() && !plan.view_plan->is_identity;
  const int32_t source = fill_reply(artifact_id, *outcome, plan.canonical_index_json,
                                    view_target ? &plan.view_plan->index_json : nullptr,
                                    plan.selection, generation, response);
  if (context.enabled()) {
    context.span().set_attribute("mw.mapped.entries",
                                 static_cast<int64_t>(request.copy_plan().entries_size()));
    // This counts the bytes that the copy entries move, whereas target_bytes in the log is the
    // size of the whole target; the two can differ when the entries leave part of the target
    // untouched.
    context.span().set_attribute("mw.mapped.bytes",
                                 static_cast<int64_t>(plan.lowering.total_bytes_copied));
  }
  log_mapped_completion(times, request, artifact_id, write.source_index.has_value(), *outcome,
                        response, plan.target_total_size);
  tr::record_materialize_into_target_result("ok", "ok", source);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

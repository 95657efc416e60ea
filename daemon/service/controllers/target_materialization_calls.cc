/*
 * Writes one artifact straight into memory the caller owns, along two parallel paths that share
 * the helpers at the top. Each path, though not in the same order, settles artifact and selection
 * through prepare_target_realization, finds the disk source, binds the target storages, reads the
 * canonical index, resolves a plan from it, builds hints and runs the write. The write is the
 * dividing line: failures before it leave the target regions unmarked, while some after it mark
 * them poisoned. The response is filled only when nothing can be refused any more.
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
#include "daemon/service/controllers/collective_planner.h"
#include "daemon/service/controllers/controller_realization_plan.h"
#include "daemon/service/controllers/materialization_mapped_target_plan.h"
#include "daemon/service/controllers/materialization_index_source_utils.h"
#include "daemon/service/controllers/materialization_target_plan_utils.h"
#include "daemon/service/controllers/models/target_layout_model.h"
#include "daemon/service/controllers/replica_request_store.h"
#include "daemon/service/controllers/request_hints.h"
#include "daemon/service/controllers/serving_manifest_preflight.h"
#include "daemon/service/controllers/target_materialization_service.h"
#include "daemon/service/controllers/target_materialization_store.h"
#include "daemon/service/grpc_status.h"
#include "daemon/service/rpc_context.h"
#include "daemon/state/worker_identity.h"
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

// Records the reason before building the status, so a refusal made here is also counted. A return
// that builds a grpc::Status directly leaves no reason behind; keep that difference in mind when
// adding an exit.
grpc::Status refuse(std::string_view reason, StatusCode code, std::string message) {
  tr::record_target_error(reason);
  return grpc::Status(code, std::move(message));
}

// Same bookkeeping for an error that already has a code: the absl status keeps its own code and
// message, and only the recorded reason is chosen by the caller.
grpc::Status refuse(std::string_view reason, const absl::Status& status) {
  tr::record_target_error(reason);
  return to_grpc_status(status);
}

// A passed deadline is refused before anything is bound: the write's budget would be 0, which
// downstream reads as no limit.
bool deadline_passed(const grpc::ServerContext* call, absl::Time now) {
  // Without a server context there is no deadline to pass, so a null call is admitted.
  return call != nullptr && tr::remaining_call_budget_ms(call->deadline(), now) == 0;
}

// Both calls write straight into the caller's own allocation; a plan that says otherwise is
// refused (not counted), an admitted one annotates the call's span.
grpc::Status admit_caller_target_plan(RpcContext& context, const tr::PreparedTargetRealization& r,
                                      const char* controller) {
  // The second check runs only if the first passed, so the caller sees the export-kind error when
  // both would fail. The span is annotated after both, which keeps a refused plan's attributes off
  // it.
  absl::Status s = cr::require_export_kind(r.plan, "registered_region_direct_write", controller);
  if (s.ok()) s = cr::require_resource_authority(r.plan, "caller_allocation", controller);
  if (!s.ok()) return to_grpc_status(s);
  context.span().set_attribute(
      "mw.artifact.id_kind",
      std::string(rules::artifact_id_form_name(rules::classify_artifact_id(r.artifact_id))));
  cr::annotate_span(context, r.plan);
  return grpc::Status::OK;
}

// Two different cases share "unspecified": no disk source at all, and a disk source whose
// tensor_aware flag was not determined. Only a flag that is present yields one of the other two
// names.
std::string_view metadata_capability(const std::optional<tr::TargetDiskSource>& disk) {
  if (!disk.has_value() || !disk->tensor_aware.has_value()) return "unspecified";
  return *disk->tensor_aware ? "tensor_aware" : "byte_only";
}

// A byte-only directory cannot serve a part of the artifact.
bool byte_only_refuses(const std::optional<tr::TargetDiskSource>& disk,
                       const common::v1::ArtifactSelection& selection) {
  // An undetermined tensor_aware does not refuse; it takes an explicit false together with a
  // selection that asks for a subset. A whole-artifact selection passes even on a byte-only
  // directory.
  return disk.has_value() && disk->tensor_aware.has_value() && !*disk->tensor_aware &&
         tr::selection_requests_subset(selection);
}

// The disk is the authority on an artifact with a source-registry entry or without a connected
// global store; an artifact that nothing on disk names (no path, no entry) is one this daemon
// loaded or registered, whose index the engine knows, as the replica service reads it.
uint8_t index_authority(const tr::PreparedTargetRealization& r) {
  // All three conditions must hold to move the authority to the engine. An artifact with a source
  // entry but no disk path, for example, stays with the disk, and an authority other than
  // kIndexFromDisk is returned unchanged.
  if (r.index_authority == index_source::kIndexFromDisk && !r.disk_path.has_value() &&
      !r.resolution.source_entry_present) {
    return index_source::kIndexFromStoreEngine;
  }
  return r.index_authority;
}

// The canonical index of the realization's artifact, for a write on `device_id`.
absl::StatusOr<std::string> realization_canonical_index(IReplicaRequestStore* store,
                                                        bool engine_writes,
                                                        const tr::PreparedTargetRealization& r,
                                                        int32_t device_id) {
  // Both callers rely on this refusal: after it they use the store in their view-metadata lambdas,
  // and the mapped path dereferences target_writes, without testing for null again. Moving or
  // dropping the check would expose those uses.
  if (store == nullptr || !engine_writes) {
    return absl::FailedPreconditionError("store engine is not available");
  }
  std::optional<std::filesystem::path> disk_path;
  if (r.disk_path.has_value()) disk_path = std::filesystem::path(*r.disk_path);
  // The store lookup is passed as a callback, and index_authority tells the resolver which source
  // decides. The disk path is optional and stays empty when the realization has none.
  return index_source::resolve_canonical_index_json(
      [store](std::string_view id) { return store->get_canonical_index_json(id); }, r.artifact_id,
      disk_path, device_id, index_authority(r));
}

// The hints every caller-target write starts from: the call's time budget in both budget
// fields, the artifact, the requester, and the group transport and source policy.
store::loading::MaterializeHints write_hints(const grpc::ServerContext* call, absl::Time now,
                                             const tr::PreparedTargetRealization& r,
                                             const std::string& worker_id) {
  // Starts from default hints and layers the group transport and then the source policy on top.
  // Callers make their own overrides after this returns; anything set earlier would be lost, since
  // the result replaces the whole object.
  store::loading::MaterializeHints hints;
  // A deadline that passed since admission leaves the smallest budget, never 0 (no limit).
  const uint64_t budget_ms = std::max<uint64_t>(
      1, tr::remaining_call_budget_ms(
             call != nullptr ? call->deadline() : std::chrono::system_clock::time_point::max(),
             now));
  // Both fields get the same number of milliseconds, so waiting for a transport is bounded by the
  // same budget as the request. With 250 ms left both hold 250; with 0 left the max above makes
  // both 1.
  hints.request_budget_ms = static_cast<int64_t>(budget_ms);
  hints.transport_wait_timeout_ms = static_cast<int64_t>(budget_ms);
  hints.artifact_id = r.artifact_id;
  // An empty worker id means no identity is known, so the field keeps its default instead of
  // naming an empty requester.
  if (!worker_id.empty()) hints.requester_worker_id = worker_id;
  cr::apply_group_transport_to_hints(r.group_plan, &hints);
  cr::apply_source_policy_to_hints(r.policy, &hints);
  return hints;
}

// Narrows the engine's source kind to the values the reply reports: 2 stays 2, while 0 and 7 both
// become 0. This keeps the cast to the protobuf enum in fill_reply within 0 to 3.
int32_t reply_source(uint8_t source_kind) {
  return source_kind >= 1 && source_kind <= 3 ? source_kind : 0;
}

// The reply of a write that succeeded; returns the source it reports (0 for a value outside
// 1..3). `view_index` is set only when the target holds a view's index.
int32_t fill_reply(const std::string& artifact_id,
                   const store::runtime::ingestion::TargetMaterializationResult& outcome,
                   const std::string& canonical_index_json, const std::string* view_index,
                   const common::v1::ArtifactSelection& resolved, uint64_t generation,
                   v2::MaterializeIntoTargetResponse& response) {
  response.set_artifact_id(artifact_id);
  response.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  const int32_t source = reply_source(outcome.source_kind);
  response.set_source(static_cast<v2::MaterializationSource>(source));
  // The replica and transport ids are set only when the engine names them, so an empty id is left
  // out of the reply.
  if (!outcome.selected_source_replica_id.empty()) {
    response.set_selected_source_replica_id(outcome.selected_source_replica_id);
  }
  if (!outcome.selected_source_transport_id.empty()) {
    response.set_selected_source_transport_id(outcome.selected_source_transport_id);
  }
  response.set_canonical_index_bytes(canonical_index_json);
  if (view_index != nullptr) response.set_view_index_bytes(*view_index);
  // Either part alone is enough to create the subset message: a hash without names, or names
  // without a hash. When both are empty the message stays absent, which tells a whole-artifact
  // reply from a partial one.
  if (!resolved.tensor_names().empty() || !resolved.view_subset_hash().empty()) {
    v2::ViewSubset* subset = response.mutable_view_subset();
    if (!resolved.view_subset_hash().empty()) subset->set_subset_hash(resolved.view_subset_hash());
    for (const std::string& name : resolved.tensor_names()) subset->add_tensor_names(name);
  }
  *response.mutable_resolved_selection() = resolved;
  // This is the generation the caller derived from the canonical index, so it belongs to the same
  // index bytes that are set above.
  response.set_generation(generation);
  return source;
}

}  // namespace

// Marks every region in the storage's lease, not just the one that failed, because neither the
// write nor the checks after it report which region holds bad bytes. The storage must still be
// alive here, since the ids are read from its lease. Without a registry there is nothing to mark.
void TargetMaterializationService::poison_regions_(
    const materialization_target_storage::PreparedTargetStorage& storage) const {
  RegionRegistry* registry = dep_.target_storage.region_registry;
  if (registry == nullptr) return;
  for (const std::string& region_id : storage.lease().region_ids()) {
    // Best effort: a region that went away meanwhile has no reader left to protect.
    (void)registry->mark_poisoned(region_id);
  }
}

grpc::Status TargetMaterializationService::materialize_into_target(
    RpcContext& context, const v2::MaterializeIntoTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  const grpc::ServerContext* call = context.server_context();
  // The peer string is a temporary that lives until this full expression ends, so the string_view
  // stays valid for the whole of write_into_target. Storing that view beyond the call would leave
  // it dangling.
  return write_into_target(context, call != nullptr ? call->peer() : "", request, response);
}

// Runs cheap request checks first, then binds the storages, settles the realization, plans, writes
// and verifies. The peer arrives as an argument because both storage binding and realization need
// it. The bound target stays in scope to the end, as the write uses its bindings and
// poison_regions_ its lease.
grpc::Status TargetMaterializationService::write_into_target(
    RpcContext& context, std::string_view peer, const v2::MaterializeIntoTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  constexpr char kController[] = "MaterializeIntoTarget";
  grpc::ServerContext* call = context.server_context();
  if (shutting_down_()) {
    return refuse("unavailable", StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  if (deadline_passed(call, now_())) {
    return refuse("deadline_exceeded", StatusCode::DEADLINE_EXCEEDED,
                  "MaterializeIntoTarget request deadline already exceeded");
  }
  // A group realization may leave the artifact id out of the request, so the selection is required
  // only without an enabled group. Later steps take the id from the prepared realization, never
  // from the request.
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
  // This refers to the caller's request, which is not modified. The working copy made further down
  // changes only the selection, so the layout stays valid for both.
  const v2::TargetLayout& layout = request.target_layout();
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED) {
    return refuse("layout_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported");
  }
  // Both kind checks compare against the highest supported value, so lower kinds pass and are told
  // apart later. A new enum value above these limits is refused until the limit is raised.
  if (layout.index_kind() > v2::TargetLayout::INDEX_KIND_VIEW) {
    return refuse("index_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Unsupported index_kind for MaterializeIntoTarget");
  }
  if (layout.tensor_spec_kind() > v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return refuse("tensor_spec_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Unsupported tensor_spec_kind for MaterializeIntoTarget");
  }
  if (layout.storages().empty()) {
    return refuse("storage_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout must include at least one storage entry");
  }
  // Resolves the layout, the caller's pid and the device uuid into a device and a set of bound
  // storages. The device found here is used from now on, for reading the index, for the write and
  // for hashing.
  absl::StatusOr<materialization_target_storage::RequestTargetStorage> target =
      materialization_target_storage::prepare_request_target_storage(
          dep_.target_storage, absl::string_view(peer.data(), peer.size()), kController, layout,
          request.pid(), request.device_uuid());
  if (!target.ok()) return refuse("target_access_invalid", target.status());
  if (target->device.kind != store::DeviceKey::Kind::kGpu) {
    return refuse("target_kind_unsupported", StatusCode::INVALID_ARGUMENT,
                  "HOST_SHARED target_layout is not supported for MaterializeIntoTarget");
  }
  absl::StatusOr<std::vector<TargetTensorSpec>> tensors = normalize_target_layout_tensors(layout);
  if (!tensors.ok()) return refuse("offsets_missing", tensors.status());
  // An OK result can still be an empty list, and a plan without tensor specs has nothing to place,
  // so it gets the same reason as a failed normalization.
  if (tensors->empty()) {
    return refuse("offsets_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout offsets are required");
  }
  const std::string worker_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->worker_id() : "";
  // Filled in by prepare_target_realization, which settles the artifact, selection, policy and
  // index authority. Its error is returned as it stands.
  tr::PreparedTargetRealization realization;
  if (grpc::Status s = prepare_target_realization(call, peer, request, realization); !s.ok()) {
    return s;
  }
  // Plan resolution must see the settled selection rather than the one the caller sent, which may
  // be missing for a group. Hence the copy of the request with only that field replaced.
  v2::MaterializeIntoTargetRequest working = request;
  *working.mutable_selection() = realization.selection;
  if (grpc::Status s = admit_caller_target_plan(context, realization, kController); !s.ok()) {
    return s;
  }
  const std::string& artifact_id = realization.artifact_id;

  // There are two layers to unwrap: the status says whether the lookup failed, the optional
  // whether there is a disk source at all. Having none is normal and lets the write go on without
  // one.
  absl::StatusOr<std::optional<tr::TargetDiskSource>> disk =
      resolve_target_disk_source(realization);
  if (!disk.ok()) return to_grpc_status(disk.status());
  context.span().set_attribute("mw.disk.metadata_capability",
                               std::string(metadata_capability(*disk)));
  if (byte_only_refuses(*disk, working.selection())) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT,
                        "selection/view requires tensor-aware mounted-source metadata");
  }

  IReplicaRequestStore* store = dep_.store;
  absl::StatusOr<std::string> canonical = realization_canonical_index(
      store, dep_.target_writes != nullptr, realization, target->device.device_id);
  if (!canonical.ok()) return refuse("index_missing", canonical.status());

  tp::ResolvedTargetPlan plan;
  // Captures the raw store pointer, which is known to be non-null here because
  // realization_canonical_index has already refused a null store.
  const tp::ViewMetadataLookup view_metadata = [store](std::string_view id, std::string_view view) {
    return store->get_view_metadata(id, view);
  };
  // The canonical index is moved into the plan, so from here on plan.canonical_index_json is the
  // one to read; the local canonical no longer holds usable text. The recorder is passed along so
  // that plan refusals can be counted too.
  if (grpc::Status s = tp::resolve_target_plan(view_metadata, artifact_id, working, layout,
                                               *tensors, *std::move(canonical),
                                               tr::record_materialize_into_target_result, plan);
      !s.ok()) {
    return s;
  }

  // Computed once, as the verification inputs and the progressive facts must agree on whether the
  // selection names tensors.
  const bool names_tensors = !plan.resolved_selection.tensor_names().empty();
  tr::VerificationInputs verification;
  verification.artifact_id = artifact_id;
  verification.index_kind = layout.index_kind();
  verification.selection_names_tensors = names_tensors;
  verification.needs_view_transform = plan.needs_view_transform;
  verification.view_id = plan.view_id.value_or("");
  verification.view_data_hash = plan.view_data_hash.value_or("");
  // A lookup error is passed on, while a view without a recorded hash yields an empty string. The
  // two cases therefore remain distinct for the verification code.
  const tr::ViewDataHashLookup view_hash = [store](std::string_view id, std::string_view view)
      -> absl::StatusOr<std::string> {
    absl::StatusOr<store::components::ViewMetadataRecord> metadata = store->get_view_metadata(id, view);
    if (!metadata.ok()) return metadata.status();
    return metadata->view_data_hash.value_or("");
  };
  // Decided before the write, from the configured switch and the plan. An empty result is not
  // final: the source kind is known only after the write and can still call for a check.
  std::optional<std::string> expected =
      tr::decide_target_verification(dep_.external_target_verification, verification, view_hash);

  // This is the last exit before target bytes may change, so a cancelled call can leave here
  // without poisoning anything. During the write the same test is available through
  // progressive.cancelled.
  if (call != nullptr && call->IsCancelled()) {
    return refuse("cancelled", StatusCode::CANCELLED, "request cancelled before transfer");
  }

  tr::TargetWrite write;
  write.artifact_id = artifact_id;
  write.device = target->device;
  // The bindings keep the order in which the ranges are hashed after the write. total_size comes
  // from the plan and is also the size given to the disk source and to the hash.
  write.storages.storages = target->storage.bindings();
  write.storages.total_size = plan.total_bytes;
  write.canonical_index_json = plan.canonical_index_json;
  write.generation = canonical_index_generation(plan.canonical_index_json);
  if (realization.disk_path.has_value()) {
    store::loading::DiskSource source;
    source.path = *realization.disk_path;
    source.expected_size_bytes = plan.total_bytes;
    source.content_addressed = rules::is_mi2(artifact_id);
    write.disk_source = std::move(source);
  }
  store::loading::MaterializeHints& hints = write.hints;
  hints = write_hints(call, now_(), realization, worker_id);
  // The record is copied, not moved, because the serving preflight needs it again after the write.
  if (disk->has_value() && (*disk)->record.has_value()) {
    // A directory whose bytes are not in canonical order (safetensors files) is read through
    // its source index.
    hints.resolved_disk = (*disk)->record;
    hints.source_index_json = (*disk)->record->source_index_json;
  }
  // Both conditions matter: a view plan may exist while the target holds the canonical layout, and
  // then no variant is requested. The variant carries the plan already resolved above, together
  // with the index it was resolved against.
  if (plan.view_plan.has_value() &&
      (layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW)) {
    store::loading::VariantIdentity variant;
    variant.canonical_artifact_id = artifact_id;
    variant.view_id = plan.view_id;
    variant.view_ops = plan.view_ops;
    variant.cached_plan = plan.view_plan;
    variant.canonical_index_json = plan.canonical_index_json;
    // The engine's target write transforms on the daemon side whatever the placement says: a
    // target sized for the view cannot take the untransformed bytes.
    hints.variant = std::move(variant);
  }

  // A reference into write, so these assignments are part of what execute_target_write receives.
  // The facts repeat the plan's identity, the group's and this daemon's, next to the budget taken
  // from the finished hints.
  progressive_target::ProgressiveFacts& progressive = write.progressive;
  progressive.selection_hash = plan.resolved_selection.selection_hash();
  progressive.logical_layout_hash = plan.resolved_selection.logical_layout_hash();
  progressive.index_kind = static_cast<uint32_t>(layout.index_kind());
  progressive.names_tensors = names_tensors;
  progressive.has_view_id = plan.view_id.has_value();
  progressive.needs_view_transform = plan.needs_view_transform;
  // Only a realization with a begin context has a version set and part; otherwise both group
  // fields keep their defaults.
  if (realization.begin_context.has_value()) {
    progressive.group_version_set_id = realization.begin_context->version_set.version_set_id();
    progressive.group_part_id = realization.begin_context->part_id;
  }
  // The clamp has to come before the unsigned cast: a value of -1 would otherwise turn into the
  // largest uint64_t instead of 0.
  progressive.budget_ms = static_cast<uint64_t>(std::max<int64_t>(0, hints.request_budget_ms));
  progressive.daemon_id = dep_.daemon_id;
  progressive.worker_id = worker_id;
  const std::string node_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->node_id() : "";
  // Without a worker identity, or with an empty node id, the daemon id serves as the label.
  progressive.node_label = node_id.empty() ? dep_.daemon_id : node_id;
  progressive.daemon_session_id = dep_.daemon_session_id;
  // The lambda keeps the raw call pointer, which is valid while this handler runs. Without a
  // server context the callback stays unset.
  if (call != nullptr) progressive.cancelled = [call] { return call->IsCancelled(); };

  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> outcome =
      execute_target_write(write);
  if (!outcome.ok()) {
    // Only DATA_LOSS poisons the regions; other errors leave them unmarked and are counted under a
    // separate reason. The error's own code and message reach the caller in both cases.
    if (absl::IsDataLoss(outcome.status())) {
      poison_regions_(target->storage);
      return refuse("transfer_failed", outcome.status());
    }
    return refuse("transfer_error", outcome.status());
  }

  std::optional<store::loading::ResolvedDiskRecord> disk_record;
  if (disk->has_value()) disk_record = (*disk)->record;
  // Runs after the write, with the disk source and record that the write was given. The bytes are
  // already in the target by now, so a failure has to poison the regions as well as refuse.
  absl::StatusOr<ServingArtifactPreflightOutcome> preflight =
      preflight_serving_artifact(store, make_serving_artifact_preflight_request(
                                            artifact_id, plan.canonical_index_json,
                                            write.disk_source, std::move(disk_record),
                                            request.has_serving_artifact_policy()
                                                ? &request.serving_artifact_policy()
                                                : nullptr));
  if (!preflight.ok()) {
    poison_regions_(target->storage);
    return refuse("serving_manifest_invalid", preflight.status());
  }

  // Bytes a peer sent are checked whenever their hash is known, whatever the switch says.
  if (!expected.has_value() && outcome->source_kind == 2) {
    // This can still come back empty when no hash is known, and then the block below is skipped
    // and the write is accepted without a hash check.
    expected = tr::expected_target_hash(verification, view_hash);
  }
  if (expected.has_value()) {
    // Lays the storages end to end in binding order to form one logical byte stream. Storages of
    // 100 and 50 bytes get offsets 0 and 100, and the running offset ends at 150. A different
    // order would give a different hash for the same bytes.
    std::vector<index_source::TargetHashRange> ranges;
    uint64_t offset = 0;
    for (const store::TargetStorageBinding& binding : write.storages.storages) {
      ranges.push_back({binding.base_ptr, offset, binding.length});
      offset += binding.length;
    }
    absl::StatusOr<std::string> written = index_source::compute_target_layout_data_multihash(
        std::move(ranges), plan.total_bytes, target->device.device_id);
    // Failing to compute the hash is treated like a mismatch as far as the regions go, because
    // unverified bytes must not pass as good. The codes differ, though: INTERNAL here, DATA_LOSS
    // for a hash that was computed and differs.
    if (!written.ok()) {
      poison_regions_(target->storage);
      return refuse("verification_failed",
                    absl::InternalError(absl::StrCat("external target verification failed: ",
                                                     written.status().message())));
    }
    if (*written != *expected) {
      poison_regions_(target->storage);
      return refuse("verification_failed", StatusCode::DATA_LOSS,
                    "external target verification failed: data hash mismatch");
    }
  }

  // The view index is returned only if the target was laid out by it. With a canonical layout the
  // pointer passed below is null and the field stays unset.
  const bool view_target =
      plan.view_plan.has_value() && layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW;
  const int32_t source =
      fill_reply(artifact_id, *outcome, plan.canonical_index_json,
                 view_target ? &plan.view_plan->index_json : nullptr, plan.resolved_selection,
                 write.generation, response);
  // Success is recorded only after the reply is filled, since fill_reply returns the normalized
  // source that labels the count.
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
  // As in materialize_into_target, the temporary peer string outlives the call it is passed to.
  return write_into_mapped_target(context, call != nullptr ? call->peer() : "", request, response);
}

// Settles the realization and disk source before looking at the mapping and layout, unlike
// write_into_target, so a request with several faults can be refused for a different reason here.
// Storages are bound once the mapping checks pass. The time points between the steps feed the
// timing log at the end.
grpc::Status TargetMaterializationService::write_into_mapped_target(
    RpcContext& context, std::string_view peer,
    const v2::MaterializeIntoMappedTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  using Clock = std::chrono::steady_clock;
  constexpr char kController[] = "MaterializeIntoMappedTarget";
  // Durations come from the steady clock, so a change of wall time cannot distort them. The
  // deadline check uses now_() instead, because a gRPC deadline is a wall-clock time.
  const Clock::time_point start = Clock::now();
  grpc::ServerContext* call = context.server_context();
  if (context.enabled() && request.has_operation_id()) {
    context.span().set_attribute("mw.operation.id", request.operation_id());
  }
  if (shutting_down_()) {
    return refuse("unavailable", StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  if (deadline_passed(call, now_())) {
    return refuse("deadline_exceeded", StatusCode::DEADLINE_EXCEEDED,
                  "MaterializeIntoMappedTarget request deadline already exceeded");
  }
  const std::string worker_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->worker_id() : "";
  tr::PreparedTargetRealization realization;
  if (grpc::Status s = prepare_target_realization(call, peer, request, realization); !s.ok()) {
    return s;
  }
  const Clock::time_point common_end = Clock::now();
  v2::MaterializeIntoMappedTargetRequest working = request;
  *working.mutable_selection() = realization.selection;
  if (grpc::Status s = admit_caller_target_plan(context, realization, kController); !s.ok()) {
    return s;
  }
  const std::string& artifact_id = realization.artifact_id;
  absl::StatusOr<std::optional<tr::TargetDiskSource>> disk =
      resolve_target_disk_source(realization);
  if (!disk.ok()) return to_grpc_status(disk.status());
  const Clock::time_point disk_end = Clock::now();
  context.span().set_attribute("mw.disk.metadata_capability",
                               std::string(metadata_capability(*disk)));
  if (byte_only_refuses(*disk, realization.selection)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT,
                        "selection/view requires tensor-aware mounted-source metadata");
  }

  // An empty copy plan is treated like a missing one: without entries there is no byte to move.
  if (!request.has_copy_plan() || request.copy_plan().entries().empty()) {
    return refuse("mapping_missing", StatusCode::INVALID_ARGUMENT,
                  "copy_plan is required for mapped binding");
  }
  if (request.copy_plan().version() != 1) {
    return refuse("mapping_version", StatusCode::INVALID_ARGUMENT,
                  "unsupported copy_plan version");
  }
  // An absent target_layout reads as protobuf's default message. It has no storages, so the
  // empty-storages check refuses it at the latest.
  const v2::TargetLayout& layout = request.target_layout();
  if (layout.layout_kind() != v2::TargetLayout::LAYOUT_KIND_COALESCED_UNSPECIFIED) {
    return refuse("layout_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Only LAYOUT_KIND_COALESCED_UNSPECIFIED is supported");
  }
  // Stricter than the plain path, which also admits lower kinds: here the layout must state
  // offsets explicitly.
  if (layout.tensor_spec_kind() != v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return refuse("tensor_spec_kind_mismatch", StatusCode::INVALID_ARGUMENT,
                  "Mapped binding requires TENSOR_SPEC_KIND_OFFSETS");
  }
  if (layout.storages().empty()) {
    return refuse("storage_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout must include at least one storage entry");
  }
  // A host-shared target is accepted here; the engine's mapped write takes GPU targets only.
  absl::StatusOr<materialization_target_storage::RequestTargetStorage> target =
      materialization_target_storage::prepare_request_target_storage(
          dep_.target_storage, absl::string_view(peer.data(), peer.size()), kController, layout,
          request.pid(), request.device_uuid());
  if (!target.ok()) return refuse("target_access_invalid", target.status());
  const Clock::time_point target_end = Clock::now();
  absl::StatusOr<std::vector<TargetTensorSpec>> tensors = normalize_target_layout_tensors(layout);
  if (!tensors.ok()) return refuse("offsets_missing", tensors.status());
  if (tensors->empty()) {
    return refuse("offsets_missing", StatusCode::INVALID_ARGUMENT,
                  "target_layout offsets are required");
  }
  const Clock::time_point offsets_end = Clock::now();

  IReplicaRequestStore* store = dep_.store;
  absl::StatusOr<std::string> canonical = realization_canonical_index(
      store, dep_.target_writes != nullptr, realization, target->device.device_id);
  if (!canonical.ok()) return refuse("index_missing", canonical.status());
  const Clock::time_point canonical_end = Clock::now();

  tp::ResolvedMappedTargetPlan plan;
  const tp::ViewMetadataLookup view_metadata = [store](std::string_view id, std::string_view view) {
    return store->get_view_metadata(id, view);
  };
  // Takes the working copy with the settled selection and moves the canonical index into the plan,
  // as the plain path does. Everything later reads the index from the plan.
  if (grpc::Status s = tp::resolve_mapped_target_plan(view_metadata, working, artifact_id,
                                                      *tensors, *std::move(canonical),
                                                      tr::record_materialize_into_target_result,
                                                      plan);
      !s.ok()) {
    return s;
  }
  const Clock::time_point mapped_plan_end = Clock::now();

  const std::optional<store::loading::ResolvedDiskRecord> disk_record =
      disk->has_value() ? (*disk)->record : std::nullopt;
  // Empty in two cases, no disk record and a record without a source index. The source_layout
  // field of the closing log tells only whether an index was there.
  const std::optional<std::string> source_index =
      disk_record.has_value() ? disk_record->source_index_json : std::nullopt;
  std::optional<store::loading::DiskSource> disk_hint;
  if (realization.disk_path.has_value()) {
    store::loading::DiskSource source;
    source.path = *realization.disk_path;
    // The expected size is that of the whole mapped target, the same total the engine plan gets
    // through the storage set.
    source.expected_size_bytes = plan.target_total_size;
    source.content_addressed = rules::is_mi2(artifact_id);
    disk_hint = std::move(source);
  }
  store::loading::MaterializeHints hints = write_hints(call, now_(), realization, worker_id);
  // Must follow write_hints, which applies the request's source policy and would otherwise
  // overwrite both settings. Without a source index the policy's own choice stands.
  if (disk_hint.has_value() && source_index.has_value()) {
    // The bytes are read through the directory's own layout: from the disk only.
    hints.source_preference = v2::SOURCE_PREFERENCE_PREFER_DISK;
    hints.allow_p2p = false;
  }
  if (disk_record.has_value()) {
    hints.resolved_disk = disk_record;
    hints.source_index_json = source_index;
  }
  hints.variant = tp::mapped_plan_variant(artifact_id, plan);
  // Tested on the resolved plan, since the request alone does not show whether a view needs a
  // transform. The exit lies before the engine is called, so no target byte has changed.
  if (tp::mapped_plan_transforms(plan)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT,
                        "mapped binding does not support view transforms");
  }

  store::runtime::ingestion::TargetStorageSet span;
  span.storages = target->storage.bindings();
  span.total_size = plan.target_total_size;
  const uint64_t generation = canonical_index_generation(plan.canonical_index_json);
  tp::MappedStrategyInputs strategy;
  // The pointer needs no test here: realization_canonical_index has already refused a missing
  // target writer.
  strategy.settings = dep_.target_writes->strategy_settings();
  // The collective policy comes from the realization's plan, while the topology fields come from
  // its policy. Together with the flags below they are what the strategy choice is based on.
  strategy.collective_policy = realization.plan.source_selection.collective_policy;
  strategy.topology.collective_load_group = realization.policy.collective_load_group;
  strategy.topology.source_locality = realization.policy.source_locality;
  strategy.topology.source_sharing_domain = realization.policy.source_sharing_domain;
  // Flags are combined with OR, so a safetensors directory with a disk path sets both. The second
  // depends on the resolved disk source, not on the path, and can be set alone.
  if (disk_hint.has_value()) strategy.planner_flags |= cr::kPlannerFlagDiskSource;
  if (disk->has_value() && (*disk)->safetensors) {
    strategy.planner_flags |= cr::kPlannerFlagSafetensors;
  }
  absl::StatusOr<store::runtime::ingestion::ResolvedMappedExecutionPlan> engine_plan =
      tp::build_mapped_engine_plan(artifact_id, generation, span, plan, hints.variant,
                                   source_index, strategy);
  if (!engine_plan.ok()) return to_grpc_status(engine_plan.status());

  // Taken after the engine plan is built, so planning time falls into total_sec but not into
  // engine_sec or materialize_sec.
  const Clock::time_point materialize_start = Clock::now();
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> outcome =
      dep_.target_writes->materialize_mapped_into_target(target->device, *engine_plan, hints,
                                                         disk_hint);
  const Clock::time_point engine_end = Clock::now();
  if (!outcome.ok()) {
    LOG(ERROR) << "MaterializeIntoMappedTarget engine failure artifact_id=" << artifact_id
               << " copy_entries=" << request.copy_plan().entries_size()
               << " dst_tensors=" << request.dst_tensors_size()
               << " storages=" << layout.storages_size() << " status=" << outcome.status();
    // The same rule as in the plain path: only DATA_LOSS poisons the regions in the lease.
    if (absl::IsDataLoss(outcome.status())) {
      poison_regions_(target->storage);
      return refuse("transfer_failed", outcome.status());
    }
    return refuse("transfer_error", outcome.status());
  }

  // An identity view has the canonical layout, so no separate view index is returned for it. This
  // differs from the plain path, which goes by the layout's index kind.
  const bool view_target = plan.view_plan.has_value() && !plan.view_plan->is_identity;
  const int32_t source = fill_reply(artifact_id, *outcome, plan.canonical_index_json,
                                    view_target ? &plan.view_plan->index_json : nullptr,
                                    plan.selection, generation, response);
  if (context.enabled()) {
    context.span().set_attribute("mw.mapped.entries",
                                 static_cast<int64_t>(request.copy_plan().entries_size()));
    context.span().set_attribute("mw.mapped.bytes",
                                 static_cast<int64_t>(plan.lowering.total_bytes_copied));
  }
  const Clock::time_point now = Clock::now();
  // Gives fractional seconds, so 1500 ms is logged as 1.5.
  auto sec = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  // The intervals overlap and do not add up to total_sec. Both target_validate_sec and
  // disk_metadata_sec start at common_end, so the first includes the second, and materialize_sec
  // covers engine_sec plus the filling of the reply.
  LOG(INFO) << "MaterializeIntoMappedTarget controller timings artifact_id=" << artifact_id
            << " copy_entries=" << request.copy_plan().entries_size()
            << " dst_tensors=" << request.dst_tensors_size()
            << " storages=" << layout.storages_size() << " common_sec=" << sec(start, common_end)
            << " target_validate_sec=" << sec(common_end, target_end)
            << " offsets_sec=" << sec(target_end, offsets_end)
            << " canonical_sec=" << sec(offsets_end, canonical_end)
            << " mapped_plan_sec=" << sec(canonical_end, mapped_plan_end)
            << " disk_metadata_sec=" << sec(common_end, disk_end)
            << " engine_sec=" << sec(materialize_start, engine_end)
            << " materialize_sec=" << sec(materialize_start, now) << " total_sec=" << sec(start, now);
  LOG(INFO) << "MaterializeIntoMappedTarget completed artifact_id=" << artifact_id
            << " source_layout=" << (source_index.has_value() ? 1 : 0)
            << " collective=" << (outcome->collective_handled ? 1 : 0)
            << " source=" << v2::MaterializationSource_Name(response.source())
            << " target_bytes=" << plan.target_total_size
            << " materialize_sec=" << sec(materialize_start, now) << " total_sec=" << sec(start, now);
  // Reached only after a successful write and a filled reply; source is the normalized value that
  // fill_reply returned.
  tr::record_materialize_into_target_result("ok", "ok", source);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

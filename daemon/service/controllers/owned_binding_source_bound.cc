// The source-bound road of CreateOwnedBinding and RefillOwnedBinding: which artifact fills the
// binding (its selection, or the group's frozen one), the source policy, the canonical index and
// the target plan that places the selection's bytes in the binding's layout; then the hints of
// the one write into the binding's memory.
//
// This daemon fills bindings through ordinary target plans: a layout that is the byte image of the
// selection (the canonical index, a view or a tensor subset). Mapped copy plans, binding
// realization plans are refused as not available; so is a staged value of a group realization.

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "daemon/service/controllers/controller_realization_plan.h"
#include "daemon/service/controllers/group_realization.h"
#include "daemon/service/controllers/materialization_index_source_utils.h"
#include "daemon/service/controllers/materialization_target_plan_utils.h"
#include "daemon/service/controllers/models/target_layout_model.h"
#include "daemon/service/controllers/owned_binding_source_bound.h"
#include "daemon/service/controllers/owned_binding_service.h"
#include "daemon/service/controllers/peer_locality.h"
#include "daemon/service/controllers/replica_request_store.h"
#include "daemon/service/controllers/request_hints.h"
#include "daemon/service/controllers/source_policy.h"
#include "daemon/service/grpc_status.h"
#include "daemon/service/rpc_context.h"
#include "daemon/state/source_registry.h"
#include "daemon/state/worker_identity.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::daemon {
namespace {

namespace cr = controller_realization;
namespace tp = materialization_target_plan;
namespace index_source = materialization_index_source;

grpc::Status fail(grpc::StatusCode code, std::string_view message) {
  return grpc::Status(code, std::string(message));
}

bool names_part(const common::v1::ArtifactSelection& s) {
  return s.has_view_spec() || !s.view_id().empty() || s.tensor_names_size() > 0 ||
         !s.view_subset_hash().empty();
}

double seconds_since(absl::Time start) { return absl::ToDoubleSeconds(absl::Now() - start); }

// The call's remaining time for the write: 600000 ms without a deadline, 0 once it passed, at
// least 1 ms before, at most 1800000 ms.
int64_t source_bound_timeout_ms(const grpc::ServerContext* call) {
  if (call == nullptr || call->deadline() == std::chrono::system_clock::time_point::max()) {
    return 600000;
  }
  const absl::Duration left = absl::FromChrono(call->deadline()) - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  if (left < absl::Milliseconds(1)) return 1;
  return std::min<int64_t>(absl::ToInt64Milliseconds(left), 1800000);
}

}  // namespace

grpc::Status OwnedBindingService::realize_source_bound_(RpcContext& context,
                                                        const SourceBoundRequest& request,
                                                        SourceBoundPlan& plan) const {
  const absl::Time t0 = absl::Now();
  const bool group_enabled = request.group_realization != nullptr &&
                             request.group_realization->enabled();
  if (request.target_layout == nullptr ||
      (!request.source_selection.has_value() && request.public_disk_source == nullptr &&
       !group_enabled)) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "source-bound materialization request is incomplete");
  }
  if (request.realization_plan != nullptr && request.realization_plan->entries().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "realization_plan.entries must be non-empty");
  }
  if (request.realization_plan != nullptr && request.copy_plan != nullptr) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "realization_plan and copy_plan are mutually exclusive");
  }
  if (request.realization_plan == nullptr && request.mapped &&
      (request.copy_plan == nullptr || request.dst_tensors == nullptr)) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "mapped source-bound materialization request is incomplete");
  }
  // What this daemon cannot plan yet, refused before any call.
  if (request.realization_plan != nullptr) {
    return fail(grpc::StatusCode::UNIMPLEMENTED,
                "binding realization plans are not available on this daemon");
  }
  if (request.mapped) {
    return fail(grpc::StatusCode::UNIMPLEMENTED,
                "mapped owned bindings are not available on this daemon");
  }

  plan = SourceBoundPlan();
  plan.placement = request.placement;
  grpc::ServerContext* call = context.server_context();
  const std::string operation_id = request.operation_id.value_or("");
  absl::StatusOr<cr::GroupRealizationPlan> group =
      cr::plan_group_realization(operation_id, request.group_realization);
  if (!group.ok()) return to_grpc_status(group.status());
  plan.group_plan = *std::move(group);
  absl::Status staged = cr::check_staged_publish_requirement(request.group_realization,
                                                             /*staged_path=*/false);
  if (!staged.ok()) {
    // Staged values of a group are not built: a create that asks for one is told so.
    if (request.caller_kind == kCallerCreate) {
      return fail(grpc::StatusCode::UNIMPLEMENTED,
                  "staged owned bindings are not available on this daemon");
    }
    return to_grpc_status(staged);
  }
  absl::StatusOr<cr::ExecutionTopology> topology =
      cr::resolve_execution_topology(request.execution_topology);
  if (!topology.ok()) return to_grpc_status(topology.status());
  plan.topology = *topology;
  absl::StatusOr<cr::ResolvedSourcePolicy> policy = cr::resolve_source_policy(
      request.source_policy, *topology, std::nullopt, 0, request.placement);
  if (!policy.ok()) return to_grpc_status(policy.status());
  plan.source_policy = *std::move(policy);
  absl::StatusOr<uint32_t> collective =
      cr::resolve_collective_policy(static_cast<uint32_t>(request.collective_policy), *topology);
  if (!collective.ok()) return to_grpc_status(collective.status());
  plan.collective_policy = static_cast<int32_t>(*collective);
  const absl::Time t_policy = absl::Now();

  const bool local =
      materialization_target_storage::is_local_peer(call != nullptr ? call->peer() : "");
  common::v1::ArtifactSelection selection =
      request.source_selection.value_or(common::v1::ArtifactSelection());
  const std::string kernel_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->kernel_identity() : "";
  const std::string daemon_id = kernel_id.empty() ? dep_.daemon_id : kernel_id;
  const std::string worker_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->worker_id() : "";
  absl::StatusOr<std::optional<cr::GroupRealizationBeginContext>> begun =
      cr::begin_or_join_group_realization(dep_.global_store.get(), request.group_realization,
                                          daemon_id, cr::store_call_options(call),
                                          dep_.daemon_session_id, worker_id);
  if (!begun.ok()) return to_grpc_status(begun.status());
  if (begun->has_value()) {
    selection = (*begun)->frozen_selection;
    plan.group_begin_context = **begun;
    cr::make_group_transport_request_id(**begun, plan.group_plan);
  }

  // The source: the selection's artifact, or a local caller's disk source handle, whose claims
  // the daemon never takes on trust.
  const v2::PublicDiskSourceHandle* handle = request.public_disk_source;
  std::string source_id = selection.artifact_id();
  if (handle != nullptr) {
    if (!local) {
      return fail(grpc::StatusCode::PERMISSION_DENIED,
                  "public_disk_source is local-only (loopback/UDS)");
    }
    if (plan.group_begin_context.has_value() && !handle->artifact_id().empty() &&
        handle->artifact_id() != selection.artifact_id()) {
      return fail(grpc::StatusCode::FAILED_PRECONDITION,
                  "public_disk_source.artifact_id conflicts with group frozen selection");
    }
    if (!handle->artifact_id().empty()) source_id = handle->artifact_id();
    if (source_id.empty()) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT, "public_disk_source.artifact_id is required");
    }
  } else if (source_id.empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "source_selection.artifact_id is required");
  }
  if (dep_.disk_sources == nullptr || dep_.replica_store == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "store engine is not available");
  }
  absl::StatusOr<RequestDiskResolution> resolution = dep_.disk_sources->resolve(
      source_id, plan.source_policy.allow_disk, handle != nullptr || local);
  if (!resolution.ok()) return to_grpc_status(resolution.status());
  plan.artifact_id = resolution->artifact_id;
  selection.set_artifact_id(plan.artifact_id);
  const absl::Time t_resolve = absl::Now();
  if (handle != nullptr) {
    std::optional<SourceRegistryEntry> entry;
    if (dep_.source_registry != nullptr) entry = dep_.source_registry->find(plan.artifact_id);
    absl::Status claimed = owned_binding::validate_public_disk_source(
        *handle, plan.artifact_id, resolution->disk_path, entry);
    if (!claimed.ok()) return to_grpc_status(claimed);
  }

  // What the daemon knows of the source's directory.
  std::optional<bool> tensor_aware;
  if (resolution->disk_path.has_value()) {
    absl::StatusOr<RequestDiskDescription> described =
        dep_.disk_sources->describe(*resolution->disk_path, /*verify_checksums=*/false);
    if (!described.ok()) return to_grpc_status(described.status());
    plan.disk_record = described->record;
    tensor_aware = described->tensor_aware;
    store::loading::DiskSource disk;
    disk.path = *resolution->disk_path;
    disk.content_addressed = rules::is_mi2(plan.artifact_id);
    plan.disk_source = std::move(disk);
  } else if (resolution->local_import.has_value()) {
    plan.disk_record = resolution->local_import;
    tensor_aware = resolution->local_import_tensor_aware;
  }
  const absl::Time t_metadata = absl::Now();
  if (tensor_aware.has_value() && !*tensor_aware && names_part(selection)) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "selection/view requires tensor-aware mounted-source metadata");
  }

  IReplicaRequestStore* store = dep_.replica_store;
  std::optional<std::filesystem::path> disk_path;
  if (resolution->disk_path.has_value()) disk_path = std::filesystem::path(*resolution->disk_path);
  const uint8_t authority = index_source::canonical_index_authority_for(
      resolution->global_store_connected, resolution->source_entry_present);
  // A handle's index was checked equal to the daemon's own above.
  absl::StatusOr<std::string> canonical =
      handle != nullptr ? absl::StatusOr<std::string>(handle->canonical_index_bytes())
                        : index_source::resolve_canonical_index_json(
                              [store](std::string_view id) {
                                return store->get_canonical_index_json(id);
                              },
                              plan.artifact_id, disk_path, request.device_index, authority);
  if (!canonical.ok()) return to_grpc_status(canonical.status());
  const absl::Time t_index = absl::Now();
  absl::StatusOr<std::vector<TargetTensorSpec>> tensors =
      normalize_target_layout_tensors(*request.target_layout);
  if (!tensors.ok()) return to_grpc_status(tensors.status());
  const absl::Time t_offsets = absl::Now();

  v2::MaterializeIntoTargetRequest target;
  *target.mutable_selection() = selection;
  *target.mutable_target_layout() = *request.target_layout;
  target.set_pid(request.pid);
  target.set_device_uuid(request.device_uuid);
  if (request.source_policy != nullptr) *target.mutable_source_policy() = *request.source_policy;
  if (!operation_id.empty()) target.set_operation_id(operation_id);
  target.set_placement(static_cast<v2::TransformPlacement>(request.placement));
  const tp::ViewMetadataLookup view_metadata = [store](std::string_view id,
                                                       std::string_view view) {
    return store->get_view_metadata(id, view);
  };
  tp::ResolvedTargetPlan resolved;
  grpc::Status planned =
      tp::resolve_target_plan(view_metadata, plan.artifact_id, target, *request.target_layout,
                              *tensors, *std::move(canonical), {}, resolved);
  if (!planned.ok()) return planned;
  plan.target_total_size = resolved.total_bytes;
  plan.selection = resolved.resolved_selection;
  plan.canonical_index_json = resolved.canonical_index_json;
  plan.resolved_target_plan = std::move(resolved);
  plan.view_layout = request.target_layout->index_kind() == v2::TargetLayout::INDEX_KIND_VIEW;
  if (plan.disk_source.has_value()) plan.disk_source->expected_size_bytes = plan.target_total_size;

  LOG(INFO) << "mw_profile prepare_source_bound_plan timings artifact_id=" << plan.artifact_id
            << " target_device=" << request.device_index << " mapped=0 realization_plan=0"
            << " mapped_direct_byte_space=0 mapped_direct_plan_attempted=0"
            << " source_artifact_mi2=" << (rules::is_mi2(plan.artifact_id) ? 1 : 0)
            << " public_disk_source=" << (handle != nullptr ? 1 : 0)
            << " metadata_fast_public=0 mapped_plan_cache_hit=0"
            << " policy_sec=" << absl::ToDoubleSeconds(t_policy - t0)
            << " resolve_sec=" << absl::ToDoubleSeconds(t_resolve - t_policy)
            << " disk_metadata_sec=" << absl::ToDoubleSeconds(t_metadata - t_resolve)
            << " canonical_index_sec=" << absl::ToDoubleSeconds(t_index - t_metadata)
            << " target_offsets_sec=" << absl::ToDoubleSeconds(t_offsets - t_index)
            << " target_plan_sec=" << seconds_since(t_offsets)
            << " total_sec=" << seconds_since(t0);
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::prepare_source_bound_execution_(
    RpcContext& context, const SourceBoundPlan& plan,
    store::loading::MaterializeHints& hints) const {
  const int64_t timeout = source_bound_timeout_ms(context.server_context());
  hints.request_budget_ms = timeout;
  hints.transport_wait_timeout_ms = timeout;
  hints.artifact_id = plan.artifact_id;
  if (dep_.worker_identity != nullptr) {
    std::string worker = dep_.worker_identity->worker_id();
    if (!worker.empty()) hints.requester_worker_id = std::move(worker);
  }
  cr::apply_group_transport_to_hints(plan.group_plan, &hints);
  cr::apply_source_policy_to_hints(plan.source_policy, &hints);
  if (plan.disk_record.has_value()) {
    // A directory whose bytes are not in canonical order (safetensors files) is read through its
    // source index.
    hints.resolved_disk = plan.disk_record;
    hints.source_index_json = plan.disk_record->source_index_json;
  }
  hints.collective_requested = plan.collective_policy == v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE;
  if (!plan.resolved_target_plan.has_value()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "source-bound materialization plan is missing execution state");
  }
  const tp::ResolvedTargetPlan& target = *plan.resolved_target_plan;
  // The engine transforms on the daemon side whatever the placement says: memory sized for the
  // view cannot take the untransformed bytes.
  if (target.view_plan.has_value() && plan.view_layout) {
    store::loading::VariantIdentity variant;
    variant.canonical_artifact_id = plan.artifact_id;
    variant.view_id = target.view_id;
    variant.view_ops = target.view_ops;
    variant.cached_plan = target.view_plan;
    variant.canonical_index_json = target.canonical_index_json;
    hints.variant = std::move(variant);
  }
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

// The source-bound road of CreateOwnedBinding and RefillOwnedBinding: which artifact fills the
// binding (its selection, or the group's frozen one), the source policy, the canonical index and
// the target plan that places the selection's bytes in the binding's layout; then the hints of
// the one write into the binding's memory.
//
// A binding is filled through an ordinary target plan (its layout is the byte image of the
// selection: the canonical index, a view or a tensor subset), through its copy plan, or through a
// binding realization plan; the last two are lowered onto the binding's destinations and written
// by the engine's mapped write.

#include "daemon/service/owned_bindings/owned_binding_source_bound.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/replica/collective/collective_groups.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/ingestion/facade/fill_work.h"
#include "core/store/runtime/ingestion/facade/mapped_maps.h"
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"
#include "daemon/service/materialization/realization/collective_planner.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/models/target_layout_model.h"
#include "daemon/service/owned_bindings/owned_binding_plan_cache.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/materialization_mapped_target_plan.h"
#include "daemon/service/targets/materialization_target_plan_utils.h"
#include "daemon/service/targets/target_materialization_store.h"
#include "daemon/service/targets/target_realization.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/core/worker_identity.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::daemon {
namespace {

namespace cr = controller_realization;
namespace tp = materialization_target_plan;
namespace index_source = materialization_index_source;

// A binding's memory is written whole, and the engine's mapped write takes a map without gaps:
// the bytes a layout leaves between its tensors (padding, alignment) are no tensor's and no
// fill's, so they become pad segments, which the engine writes as zeros.
absl::Status pad_destination_gaps(store::runtime::ingestion::ResolvedMappedExecutionPlan& plan) {
  using store::loader::ByteRangeMap;
  using store::loader::ByteRangeSegment;
  namespace maps = store::runtime::ingestion::mapped_maps;
  if (!plan.source_bound_strategy_plan.has_value() || !plan.representation_work_plan.has_value()) {
    return absl::OkStatus();
  }
  ByteRangeMap& map = plan.source_bound_strategy_plan->executor_fallback_map;
  if (map.segments.empty() || map.total_bytes == 0) return absl::OkStatus();
  absl::StatusOr<ByteRangeMap> fills =
      store::runtime::ingestion::fill_work::build_local_typed_work_map(
          plan.representation_work_plan->items, std::max(map.total_bytes, plan.total_size));
  if (!fills.ok()) return fills.status();
  absl::StatusOr<ByteRangeMap> covered = maps::merge_byte_range_maps(map, *fills);
  if (!covered.ok()) return covered.status();
  std::vector<ByteRangeSegment> pads;
  uint64_t at = 0;
  for (const ByteRangeSegment& s : covered->segments) {
    if (s.dst_offset > at) {
      pads.push_back({store::loader::ByteRangeSegmentKind::kPad, at, s.dst_offset - at, 0, 0});
    }
    at = std::max(at, s.dst_offset + s.length);
  }
  if (at < map.total_bytes) {
    pads.push_back({store::loader::ByteRangeSegmentKind::kPad, at, map.total_bytes - at, 0, 0});
  }
  if (pads.empty()) return absl::OkStatus();
  map.segments.insert(map.segments.end(), pads.begin(), pads.end());
  std::sort(map.segments.begin(), map.segments.end(),
            [](const ByteRangeSegment& a, const ByteRangeSegment& b) {
              return a.dst_offset < b.dst_offset;
            });
  return absl::OkStatus();
}

grpc::Status fail(grpc::StatusCode code, std::string_view message) {
  return grpc::Status(code, std::string(message));
}

bool names_part(const common::v1::ArtifactSelection& s) {
  return s.has_view_spec() || !s.view_id().empty() || s.tensor_names_size() > 0 ||
         !s.view_subset_hash().empty();
}

// The index multihash of an "mi2:<index>:<data>" id; none for another id.
std::optional<std::string> parse_mi2_index_multihash(std::string_view artifact_id) {
  if (!artifact_id.starts_with("mi2:") || artifact_id.size() <= 4) return std::nullopt;
  const size_t colon = artifact_id.find(':', 4);
  if (colon == std::string_view::npos || colon == 4 || colon + 1 == artifact_id.size()) {
    return std::nullopt;
  }
  return std::string(artifact_id.substr(4, colon - 4));
}

// Whether the binding's target index is the source's own canonical index.
bool binding_target_index_matches_source(std::string_view artifact_id,
                                         std::string_view target_index_bytes) {
  if (target_index_bytes.empty()) return false;
  const std::optional<std::string> index = parse_mi2_index_multihash(artifact_id);
  if (!index.has_value()) return false;
  absl::StatusOr<std::string> mine = common::compute_index_multihash(target_index_bytes, "");
  if (!mine.ok()) {
    LOG(WARNING) << "Failed to compute binding target index multihash for direct refill: "
                 << mine.status();
    return false;
  }
  return *mine == *index;
}

// The binding's layout read as the image of the source: the canonical index itself when the
// target index is the source's and the selection names no part, else the selection's view.
v2::TargetLayout make_direct_target_layout(const v2::TargetLayout& layout,
                                           const common::v1::ArtifactSelection& selection,
                                           bool matches) {
  v2::TargetLayout direct = layout;
  if (matches && !names_part(selection)) return direct;
  direct.set_index_kind(v2::TargetLayout::INDEX_KIND_VIEW);
  direct.set_view_id(selection.view_id());
  return direct;
}

double seconds_since(absl::Time start) { return absl::ToDoubleSeconds(absl::Now() - start); }

// The call's remaining time for the write, as every target write budgets it.
int64_t source_bound_timeout_ms(const grpc::ServerContext* call) {
  return static_cast<int64_t>(target_realization::remaining_call_budget_ms(
      call != nullptr ? call->deadline() : std::chrono::system_clock::time_point::max(),
      absl::Now()));
}

}  // namespace

// What one source-bound realization carries between its steps, and those of its steps that need
// nothing of the service.
struct OwnedBindingService::SourceBoundCall {
  SourceBoundCall(const SourceBoundRequest& r, SourceBoundPlan& p) : request(r), plan(p) {}

  // The refusals of a request that cannot be planned at all.
  grpc::Status check_request() const;
  // The group plan, the execution topology, and the source and collective policies.
  grpc::Status settle_policies();
  // The target plan: a realization or a copy plan lowered onto a mapped binding's destinations,
  // or the ordinary plan (also for a mapped binding whose layout is the source's byte image).
  grpc::Status plan_target();
  // The ordinary target plan: `layout` is the byte image of `working`.
  grpc::Status plan_whole_target(const v2::TargetLayout& layout,
                                 const common::v1::ArtifactSelection& working);
  void try_direct_target();
  grpc::Status plan_realization_target();
  grpc::Status plan_copy_plan_target();
  // The profile line of the realization: what it tried and where its time went.
  void log_profile() const;

  const SourceBoundRequest& request;
  SourceBoundPlan& plan;
  const absl::Time t0 = absl::Now();
  std::string operation_id;
  bool local = false;                       // the caller is on this host
  common::v1::ArtifactSelection selection;  // the request's, or the group's frozen one
  std::optional<RequestDiskResolution> resolution;
  std::optional<SourceRegistryEntry> entry;  // the daemon's own record of the resolved source
  std::string canonical;                  // the source's canonical index
  std::vector<TargetTensorSpec> tensors;  // the target layout's tensors
  tp::ViewMetadataLookup view_metadata;
  // What the target plan found and tried.
  bool source_mi2 = false;
  bool index_matches = false;
  bool direct_attempted = false;
  bool direct = false;
  bool cache_hit = false;
  // When each step ended.
  absl::Time t_policy;
  absl::Time t_resolve_start;  // after the group join, which is no part of the resolution
  absl::Time t_resolve;
  absl::Time t_checked;  // after the handle's claims were checked
  absl::Time t_metadata;
  absl::Time t_index;
  absl::Time t_offsets;
};

grpc::Status OwnedBindingService::SourceBoundCall::check_request() const {
  const bool group_enabled =
      request.group_realization != nullptr && request.group_realization->enabled();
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
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::SourceBoundCall::settle_policies() {
  absl::StatusOr<cr::GroupRealizationPlan> group =
      cr::plan_group_realization(operation_id, request.group_realization);
  if (!group.ok()) return to_grpc_status(group.status());
  plan.group_plan = *std::move(group);
  // Only a create can stage its value for the group to publish.
  absl::Status staged = cr::check_staged_publish_requirement(
      request.group_realization, /*staged_path=*/request.caller_kind == kCallerCreate);
  if (!staged.ok()) return to_grpc_status(staged);
  absl::StatusOr<cr::ExecutionTopology> topology = cr::resolve_execution_topology(
      request.execution_topology, store::replica::collective_joinable_gpus());
  if (!topology.ok()) return to_grpc_status(topology.status());
  plan.topology = *topology;
  absl::StatusOr<cr::ResolvedSourcePolicy> policy =
      cr::resolve_source_policy(request.source_policy, *topology, std::nullopt,
                                /*caller_flag=*/1, v2::TRANSFORM_PLACEMENT_UNSPECIFIED);
  if (!policy.ok()) return to_grpc_status(policy.status());
  plan.source_policy = *std::move(policy);
  absl::StatusOr<uint32_t> collective =
      cr::resolve_collective_policy(static_cast<uint32_t>(request.collective_policy), *topology);
  if (!collective.ok()) return to_grpc_status(collective.status());
  plan.collective_policy = static_cast<int32_t>(*collective);
  t_policy = absl::Now();
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::SourceBoundCall::plan_target() {
  source_mi2 = parse_mi2_index_multihash(plan.artifact_id).has_value();
  if (request.mapped && request.realization_plan == nullptr) try_direct_target();
  if (request.realization_plan != nullptr) return plan_realization_target();
  if (request.mapped && !direct) return plan_copy_plan_target();
  if (!request.mapped) return plan_whole_target(*request.target_layout, selection);
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::SourceBoundCall::plan_whole_target(
    const v2::TargetLayout& layout, const common::v1::ArtifactSelection& working) {
  v2::MaterializeIntoTargetRequest target;
  *target.mutable_selection() = working;
  *target.mutable_target_layout() = layout;
  target.set_pid(request.pid);
  target.set_device_uuid(request.device_uuid);
  if (request.source_policy != nullptr) {
    *target.mutable_source_policy() = *request.source_policy;
  }
  if (!operation_id.empty()) target.set_operation_id(operation_id);
  target.set_placement(static_cast<v2::TransformPlacement>(request.placement));
  tp::ResolvedTargetPlan resolved;
  grpc::Status planned = tp::resolve_target_plan(view_metadata, plan.artifact_id, target, layout,
                                                 tensors, canonical, {}, resolved);
  if (!planned.ok()) return planned;
  plan.target_total_size = resolved.total_bytes;
  plan.selection = resolved.resolved_selection;
  plan.canonical_index_json = resolved.canonical_index_json;
  plan.resolved_target_plan = std::move(resolved);
  plan.view_layout = layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW;
  return grpc::Status::OK;
}

// A mapped binding whose layout happens to be the byte image of an "mi2:" source (or of the view
// its selection names) is written as one plain target.
void OwnedBindingService::SourceBoundCall::try_direct_target() {
  index_matches = binding_target_index_matches_source(plan.artifact_id, request.target_index_bytes);
  if (!source_mi2) return;
  direct_attempted = true;
  const v2::TargetLayout layout =
      make_direct_target_layout(*request.target_layout, selection, index_matches);
  grpc::Status planned = plan_whole_target(layout, selection);
  direct = planned.ok();
  if (direct) return;
  plan.resolved_target_plan.reset();
  LOG(INFO) << "mw_profile prepare_source_bound_plan direct_target_plan_rejected"
            << " artifact_id=" << plan.artifact_id << " target_device=" << request.device_index
            << " status_code=" << static_cast<int>(planned.error_code())
            << " message=" << planned.error_message();
}

// Resolving a realization is costly and the same for every refill from the same source and plan:
// resolved once per identity, outside the cache's lock.
grpc::Status OwnedBindingService::SourceBoundCall::plan_realization_target() {
  const std::string identity = owned_binding::compute_binding_realization_plan_identity(
      plan.artifact_id, selection, *request.realization_plan, *request.target_layout,
      request.target_index_bytes, canonical, request.placement);
  owned_binding::BindingRealizationPlanCache& cache =
      owned_binding::BindingRealizationPlanCache::instance();
  std::optional<tp::ResolvedMappedTargetPlan> cached = cache.find(identity);
  cache_hit = cached.has_value();
  if (!cached.has_value()) {
    tp::ResolvedMappedTargetPlan resolved;
    grpc::Status planned =
        tp::resolve_binding_realization_plan({.view_metadata = view_metadata,
                                              .selection = selection,
                                              .realization_plan = *request.realization_plan,
                                              .artifact_id = plan.artifact_id,
                                              .target_layout = *request.target_layout,
                                              .target_index_json = request.target_index_bytes,
                                              .target_tensors = tensors,
                                              .canonical_index_json = canonical},
                                             resolved);
    if (!planned.ok()) return planned;
    cache.insert(identity, resolved);
    cached = std::move(resolved);
  }
  plan.target_total_size = cached->target_total_size;
  plan.canonical_index_json = cached->canonical_index_json;
  plan.selection.Clear();
  plan.resolved_mapped_plan = *std::move(cached);
  plan.realization_plan_identity = identity;
  plan.plan_cache_hit = cache_hit;
  plan.realization_plan_used = true;
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::SourceBoundCall::plan_copy_plan_target() {
  owned_binding::MappedBindingTarget binding;
  binding.pid = request.pid;
  binding.device_uuid = request.device_uuid;
  binding.selection = selection;
  binding.target_layout = *request.target_layout;
  binding.copy_plan = *request.copy_plan;
  binding.dst_tensors = *request.dst_tensors;
  const v2::MaterializeIntoMappedTargetRequest mapped_request =
      owned_binding::make_mapped_target_request_for_binding(
          binding, plan.artifact_id, request.source_policy, request.placement, operation_id,
          request.operation_id.has_value());
  tp::ResolvedMappedTargetPlan resolved;
  grpc::Status planned = tp::resolve_mapped_target_plan(
      view_metadata, mapped_request, plan.artifact_id, tensors, canonical, {}, resolved);
  if (!planned.ok()) return planned;
  plan.target_total_size = resolved.target_total_size;
  plan.canonical_index_json = resolved.canonical_index_json;
  plan.selection = owned_binding::make_mapped_binding_selection(
      plan.artifact_id, *request.target_layout, request.target_index_bytes);
  plan.resolved_mapped_plan = std::move(resolved);
  return grpc::Status::OK;
}

void OwnedBindingService::SourceBoundCall::log_profile() const {
  // The handle brought the index and the registry already knew the source: nothing was read.
  const v2::PublicDiskSourceHandle* handle = request.public_disk_source;
  const bool metadata_fast_public = handle != nullptr && !handle->canonical_index_bytes().empty() &&
                                    entry.has_value() && entry->kind == kSourceMountedSource;
  LOG(INFO) << "mw_profile prepare_source_bound_plan timings artifact_id=" << plan.artifact_id
            << " target_device=" << request.device_index << " mapped=" << (request.mapped ? 1 : 0)
            << " realization_plan=" << (request.realization_plan != nullptr ? 1 : 0)
            << " mapped_direct_byte_space=" << (direct ? 1 : 0)
            << " mapped_direct_plan_attempted=" << (direct_attempted ? 1 : 0)
            << " source_artifact_mi2=" << (source_mi2 ? 1 : 0)
            << " source_artifact_index_matches_target=" << (index_matches ? 1 : 0)
            << " public_disk_source=" << (request.public_disk_source != nullptr ? 1 : 0)
            << " metadata_fast_public=" << (metadata_fast_public ? 1 : 0)
            << " mapped_plan_cache_hit=" << (cache_hit ? 1 : 0)
            << " policy_sec=" << absl::ToDoubleSeconds(t_policy - t0)
            << " resolve_sec=" << absl::ToDoubleSeconds(t_resolve - t_resolve_start)
            << " disk_metadata_sec=" << absl::ToDoubleSeconds(t_metadata - t_checked)
            << " canonical_index_sec=" << absl::ToDoubleSeconds(t_index - t_metadata)
            << " target_offsets_sec=" << absl::ToDoubleSeconds(t_offsets - t_index)
            << " target_plan_sec=" << seconds_since(t_offsets)
            << " total_sec=" << seconds_since(t0);
}

grpc::Status OwnedBindingService::begin_source_bound_group_(grpc::ServerContext* server,
                                                            SourceBoundCall& call) const {
  const std::string daemon_id = kernel_daemon_id_();
  const std::string worker_id =
      dep_.worker_identity != nullptr ? dep_.worker_identity->worker_id() : "";
  absl::StatusOr<std::optional<cr::GroupRealizationBeginContext>> begun =
      cr::begin_or_join_group_realization(dep_.global_store.get(), call.request.group_realization,
                                          daemon_id, cr::store_call_options(server),
                                          dep_.daemon_session_id, worker_id);
  if (!begun.ok()) return to_grpc_status(begun.status());
  if (begun->has_value()) {
    call.selection = (*begun)->frozen_selection;
    call.plan.group_begin_context = **begun;
    cr::make_group_transport_request_id(**begun, call.plan.group_plan);
  }
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::resolve_source_bound_disk_(SourceBoundCall& call) const {
  call.t_resolve_start = absl::Now();
  SourceBoundPlan& plan = call.plan;
  const v2::PublicDiskSourceHandle* handle = call.request.public_disk_source;
  std::string source_id = call.selection.artifact_id();
  if (handle != nullptr) {
    if (!call.local) {
      return fail(grpc::StatusCode::PERMISSION_DENIED,
                  "public_disk_source is local-only (loopback/UDS)");
    }
    if (plan.group_begin_context.has_value() && !handle->artifact_id().empty() &&
        handle->artifact_id() != call.selection.artifact_id()) {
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
      source_id, plan.source_policy.allow_disk, handle != nullptr || call.local);
  if (!resolution.ok()) return to_grpc_status(resolution.status());
  plan.artifact_id = resolution->artifact_id;
  call.selection.set_artifact_id(plan.artifact_id);
  call.t_resolve = absl::Now();
  if (dep_.source_registry != nullptr) call.entry = dep_.source_registry->find(plan.artifact_id);
  if (handle != nullptr) {
    absl::Status claimed = owned_binding::validate_public_disk_source(
        *handle, plan.artifact_id, resolution->disk_path, call.entry);
    if (!claimed.ok()) return to_grpc_status(claimed);
  }
  call.t_checked = absl::Now();
  call.resolution = *std::move(resolution);
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::describe_source_bound_disk_(SourceBoundCall& call) const {
  SourceBoundPlan& plan = call.plan;
  const RequestDiskResolution& resolution = *call.resolution;
  if (resolution.disk_path.has_value()) {
    store::loading::DiskSource disk;
    disk.path = *resolution.disk_path;
    disk.content_addressed = rules::is_mi2(plan.artifact_id);
    plan.disk_source = std::move(disk);
  }
  IRequestDiskSources* disk_sources = dep_.disk_sources;
  auto describe = [disk_sources](const std::string& path)
      -> absl::StatusOr<owned_binding::SourceDiskMetadata> {
    absl::StatusOr<RequestDiskDescription> described =
        disk_sources->describe(path, /*verify_checksums=*/false);
    if (!described.ok()) return described.status();
    return owned_binding::SourceDiskMetadata{.record = std::move(described->record),
                                             .tensor_aware = described->tensor_aware};
  };
  absl::StatusOr<std::optional<owned_binding::SourceDiskMetadata>> metadata =
      owned_binding::resolve_source_disk_metadata(call.request.public_disk_source, call.entry,
                                                  resolution.disk_path, describe);
  if (!metadata.ok()) return to_grpc_status(metadata.status());
  std::optional<bool> tensor_aware;
  if (metadata->has_value()) {
    plan.disk_record = std::move((*metadata)->record);
    plan.source_format_safetensors = plan.disk_record->has_safetensors.value_or(false);
    tensor_aware = (*metadata)->tensor_aware;
  }
  call.t_metadata = absl::Now();
  if (tensor_aware.has_value() && !*tensor_aware) {
    if (call.request.realization_plan != nullptr) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT,
                  "binding realization requires tensor-aware mounted-source metadata");
    }
    if (names_part(call.selection)) {
      return fail(grpc::StatusCode::INVALID_ARGUMENT,
                  "selection/view requires tensor-aware mounted-source metadata");
    }
  }
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::resolve_source_bound_index_(SourceBoundCall& call) const {
  IReplicaRequestStore* store = dep_.replica_store;
  const RequestDiskResolution& resolution = *call.resolution;
  const v2::PublicDiskSourceHandle* handle = call.request.public_disk_source;
  std::optional<std::filesystem::path> disk_path;
  if (resolution.disk_path.has_value()) disk_path = std::filesystem::path(*resolution.disk_path);
  // The store engine only for a source the store knows and this daemon has no entry for: a local
  // import or a mounted source ("msa1:") is known only from its directory, so taking the store's
  // word for a source with an entry (or with the store gone) would refuse every fill from it.
  const uint8_t authority = index_source::canonical_index_authority_for(
      resolution.global_store_connected, resolution.source_entry_present);
  // A handle's index was checked equal to the daemon's own when the source was resolved.
  absl::StatusOr<std::string> canonical =
      handle != nullptr
          ? absl::StatusOr<std::string>(handle->canonical_index_bytes())
          : index_source::resolve_canonical_index_json(
                [store](std::string_view id) { return store->get_canonical_index_json(id); },
                call.plan.artifact_id, disk_path, call.request.device_index, authority);
  if (!canonical.ok()) return to_grpc_status(canonical.status());
  call.canonical = *std::move(canonical);
  call.t_index = absl::Now();
  absl::StatusOr<std::vector<TargetTensorSpec>> tensors =
      normalize_target_layout_tensors(*call.request.target_layout);
  if (!tensors.ok()) return to_grpc_status(tensors.status());
  call.tensors = *std::move(tensors);
  call.t_offsets = absl::Now();
  call.view_metadata = [store](std::string_view id, std::string_view view) {
    return store->get_view_metadata(id, view);
  };
  return grpc::Status::OK;
}

// Settle the policies and the group, resolve the source and its canonical index, then plan the
// target the binding's memory must hold.
grpc::Status OwnedBindingService::realize_source_bound_(RpcContext& context,
                                                        const SourceBoundRequest& request,
                                                        SourceBoundPlan& plan) const {
  SourceBoundCall call(request, plan);
  if (grpc::Status s = call.check_request(); !s.ok()) return s;
  plan = SourceBoundPlan();
  plan.placement = request.placement;
  grpc::ServerContext* server = context.server_context();
  call.operation_id = request.operation_id.value_or("");
  if (grpc::Status s = call.settle_policies(); !s.ok()) return s;
  call.local =
      materialization_target_storage::is_local_peer(server != nullptr ? server->peer() : "");
  call.selection = request.source_selection.value_or(common::v1::ArtifactSelection());
  if (grpc::Status s = begin_source_bound_group_(server, call); !s.ok()) return s;
  if (grpc::Status s = resolve_source_bound_disk_(call); !s.ok()) return s;
  if (grpc::Status s = describe_source_bound_disk_(call); !s.ok()) return s;
  if (grpc::Status s = resolve_source_bound_index_(call); !s.ok()) return s;
  if (grpc::Status s = call.plan_target(); !s.ok()) return s;
  if (plan.disk_source.has_value()) plan.disk_source->expected_size_bytes = plan.target_total_size;
  call.log_profile();
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::prepare_source_bound_execution_(
    RpcContext& context, const owned_binding::BindingStoragePlan& placed,
    const SourceBoundPlan& plan, store::loading::MaterializeHints& hints,
    std::optional<store::runtime::ingestion::ResolvedMappedExecutionPlan>* mapped) const {
  const absl::Time t0 = absl::Now();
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
  if (plan.disk_source.has_value() && hints.source_index_json.has_value()) {
    // The bytes are read through the directory's own layout: from the disk only.
    hints.source_preference = store::loading::SourcePreference::kPreferDisk;
    hints.allow_p2p = false;
  }
  hints.leading_source_read = 0;
  hints.source_read_mode = 3;
  if (plan.disk_source.has_value()) hints.disk_source_marker = 2;
  hints.collective_requested = plan.collective_policy == v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE;
  if (plan.resolved_mapped_plan.has_value()) {
    return prepare_mapped_execution_(placed, plan, t0, hints, mapped);
  }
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

grpc::Status OwnedBindingService::prepare_mapped_execution_(
    const owned_binding::BindingStoragePlan& placed, const SourceBoundPlan& plan, absl::Time t0,
    store::loading::MaterializeHints& hints,
    std::optional<store::runtime::ingestion::ResolvedMappedExecutionPlan>* mapped) const {
  namespace ob = owned_binding;
  const tp::ResolvedMappedTargetPlan& resolved = *plan.resolved_mapped_plan;
  // A guard no request reaches: a view transform comes only from a transpose, and planning
  // refuses a mapped plan of a transposing view ("mapped binding does not support transpose
  // views") before any execution is prepared.
  if (tp::mapped_plan_transforms(resolved)) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "mapped binding does not support view transforms");
  }
  if (dep_.target_writes == nullptr || mapped == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "store engine is not available");
  }
  const std::optional<std::string> source_index =
      plan.disk_record.has_value() ? plan.disk_record->source_index_json : std::nullopt;
  hints.variant = tp::mapped_plan_variant(plan.artifact_id, resolved);
  const uint64_t generation = canonical_index_generation(plan.canonical_index_json);
  store::runtime::ingestion::TargetStorageSet storages;
  storages.storages = placed.storages;
  storages.total_size = placed.total_length;

  tp::MappedStrategyInputs strategy;
  strategy.settings = dep_.target_writes->strategy_settings();
  strategy.collective_policy = static_cast<uint32_t>(plan.collective_policy);
  strategy.topology.collective_load_group = plan.source_policy.collective_load_group;
  strategy.topology.source_locality = plan.source_policy.source_locality;
  strategy.topology.source_sharing_domain = plan.source_policy.source_sharing_domain;
  if (plan.disk_source.has_value()) strategy.planner_flags |= cr::kPlannerFlagDiskSource;
  if (plan.source_format_safetensors) strategy.planner_flags |= cr::kPlannerFlagSafetensors;

  // A realization's executable plan is the same for every binding of its layout; only the
  // destination addresses differ, and they are this call's.
  std::string key;
  if (plan.realization_plan_identity.has_value()) {
    ob::ExecutionTemplateInputs inputs;
    inputs.realization_plan_identity = *plan.realization_plan_identity;
    inputs.source_index_bytes = source_index.value_or("");
    inputs.collective_policy = plan.collective_policy;
    inputs.disk_source = plan.disk_source.has_value();
    inputs.source_format = plan.source_format_safetensors ? 1 : 0;
    inputs.settings = strategy.settings;
    inputs.topology = strategy.topology;
    key = ob::execution_template_key(inputs);
    std::optional<ob::ExecutionTemplate> hit =
        ob::BindingRealizationPlanCache::instance().find_template(key);
    if (hit.has_value()) {
      hit->artifact_id = plan.artifact_id;
      hit->index_generation = generation;
      hit->variant = hints.variant;
      hit->canonical_index_json = plan.canonical_index_json;
      hit->storages = storages.storages;
      hit->total_size = storages.total_size;
      *mapped = *std::move(hit);
      LOG(INFO) << "mw_profile prepare_source_bound_execution timings artifact_id="
                << plan.artifact_id << " mapped=1 target_total_size=" << placed.total_length
                << " execution_template_cache_hit=1 build_resolved_plan_sec=0 strategy_plan_sec=0"
                << " total_sec=" << seconds_since(t0);
      return grpc::Status::OK;
    }
  }
  tp::MappedEngineTimings timings;
  absl::StatusOr<store::runtime::ingestion::ResolvedMappedExecutionPlan> built =
      tp::build_mapped_engine_plan(plan.artifact_id, generation, storages, resolved, hints.variant,
                                   source_index, strategy, &timings);
  if (!built.ok()) return to_grpc_status(built.status());
  if (absl::Status padded = pad_destination_gaps(*built); !padded.ok()) {
    return to_grpc_status(padded);
  }
  if (!key.empty()) ob::BindingRealizationPlanCache::instance().insert_template(key, *built);
  *mapped = *std::move(built);
  LOG(INFO) << "mw_profile prepare_source_bound_execution timings artifact_id=" << plan.artifact_id
            << " mapped=1 target_total_size=" << placed.total_length
            << " execution_template_cache_hit=0"
            << " build_resolved_plan_sec=" << timings.build_resolved_plan_sec
            << " strategy_plan_sec=" << timings.strategy_plan_sec
            << " total_sec=" << seconds_since(t0);
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

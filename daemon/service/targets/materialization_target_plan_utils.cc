#include "daemon/service/targets/materialization_target_plan_utils.h"

#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/models/selection_checks.h"
#include "daemon/service/rpc/grpc_status.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::materialization_target_plan {
namespace {

namespace rc = materialization_request_common;
namespace view = store::materialization::view;

grpc::Status fail(const OutcomeRecorder& recorder, std::string_view reason,
                  std::string_view message,
                  grpc::StatusCode code = grpc::StatusCode::INVALID_ARGUMENT) {
  if (recorder && !reason.empty()) recorder("error", reason, 0);
  return grpc::Status(code, std::string(message));
}

grpc::Status fail(const OutcomeRecorder& recorder, std::string_view reason,
                  const absl::Status& status) {
  return record_plan_failure(recorder, reason, status);
}

// The checks of one alias against the selected index entry of its name.
grpc::Status check_alias(const v2::TensorAlias& alias, const rc::ParsedCanonicalIndex& index,
                         const OutcomeRecorder& recorder) {
  auto it = index.entries.find(alias.name());
  if (it == index.entries.end()) {
    return fail(recorder, "tensor_name_mismatch", "target_layout alias includes unknown tensor name");
  }
  const rc::CanonicalIndexEntry& entry = it->second;
  if (alias.logical_length() != entry.size) {
    return fail(recorder, "layout_mismatch", "target_layout alias logical_length mismatch");
  }
  if (alias.dtype() != entry.dtype) {
    return fail(recorder, "layout_mismatch", "target_layout alias dtype mismatch");
  }
  if (static_cast<size_t>(alias.shape_size()) != entry.shape.size() ||
      static_cast<size_t>(alias.stride_size()) != entry.stride.size()) {
    return fail(recorder, "layout_mismatch", "target_layout alias shape/stride mismatch");
  }
  for (size_t i = 0; i < entry.shape.size(); ++i) {
    if (alias.shape(static_cast<int>(i)) != entry.shape[i]) {
      return fail(recorder, "layout_mismatch", "target_layout alias shape mismatch");
    }
  }
  for (size_t i = 0; i < entry.stride.size(); ++i) {
    if (alias.stride(static_cast<int>(i)) != entry.stride[i]) {
      return fail(recorder, "layout_mismatch", "target_layout alias stride mismatch");
    }
  }
  return grpc::Status::OK;
}

// What a target plan has settled of the selection while it is resolved.
struct TargetSelection {
  absl::flat_hash_set<std::string> target_names;
  std::vector<std::string> selection_names;  // selection.tensor_names, in their order
  // The view: its ops from the spec, else from the stored view the id names.
  std::optional<view::ViewOpsByTensor> view_ops;
  std::optional<common::v1::ViewSpec> view_spec;
  std::optional<std::string> requested_view_id;
  std::optional<std::string> view_data_hash;
  std::vector<std::string> view_tensor_order;  // a stored view's own tensor order
  bool needs_view_transform = false;
  std::optional<std::string> resolved_view_id;  // computed from the spec for a transform

  bool names_given() const { return !selection_names.empty(); }
  // The names the selection is resolved by: its own, else the layout's for a subset.
  const std::vector<std::string>& subset_names(const ResolvedTargetPlan& plan) const {
    static const std::vector<std::string> kNone;
    return names_given() ? selection_names : plan.is_subset ? plan.target_tensor_names : kNone;
  }
};

// The layout's tensor names: none empty, none twice.
grpc::Status collect_target_names(const std::vector<TargetTensorSpec>& target_tensors,
                                  const OutcomeRecorder& recorder, TargetSelection& sel,
                                  ResolvedTargetPlan& plan) {
  for (const TargetTensorSpec& tensor : target_tensors) {
    if (tensor.name.empty()) {
      return fail(recorder, "tensor_name_missing", "target_layout includes empty tensor name");
    }
    if (!sel.target_names.insert(tensor.name).second) {
      return fail(recorder, "tensor_name_duplicate",
                  "target_layout includes duplicate tensor name");
    }
    plan.target_tensor_names.push_back(tensor.name);
  }
  return grpc::Status::OK;
}

// Tensor names a selection gives: none twice, and exactly the layout's.
grpc::Status check_selection_names(const common::v1::ArtifactSelection& selection,
                                   const OutcomeRecorder& recorder, TargetSelection& sel) {
  if (selection.tensor_names().empty()) return grpc::Status::OK;
  std::string_view code;
  if (grpc::Status s = check_selection_tensor_names(selection, &sel.selection_names, &code);
      !s.ok()) {
    return fail(recorder, code, s.error_message(), s.error_code());
  }
  const absl::flat_hash_set<std::string> selection_set(sel.selection_names.begin(),
                                                       sel.selection_names.end());
  bool matches = sel.selection_names.size() == sel.target_names.size();
  for (const std::string& name : sel.target_names) {
    if (!matches) break;
    matches = selection_set.contains(name);
  }
  if (!matches) {
    return fail(recorder, "tensor_name_mismatch",
                "selection.tensor_names do not match target_layout entries");
  }
  return grpc::Status::OK;
}

// Every layout tensor is in the canonical index; one the layout leaves out makes it a subset.
grpc::Status check_canonical_names(const OutcomeRecorder& recorder, const TargetSelection& sel,
                                   ResolvedTargetPlan& plan) {
  absl::StatusOr<rc::ParsedCanonicalIndex> canonical =
      rc::parse_canonical_index_json(plan.canonical_index_json);
  if (!canonical.ok()) return fail(recorder, "index_parse_failed", canonical.status());
  for (const std::string& name : sel.target_names) {
    if (!canonical->entries.contains(name)) {
      return fail(recorder, "tensor_name_mismatch", "target_layout includes unknown tensor name");
    }
  }
  for (const auto& [name, entry] : canonical->entries) {
    if (!sel.target_names.contains(name)) {
      plan.is_subset = true;
      break;
    }
  }
  return grpc::Status::OK;
}

grpc::Status resolve_view_ops(const ViewMetadataLookup& view_metadata, std::string_view artifact_id,
                              const common::v1::ArtifactSelection& selection,
                              const OutcomeRecorder& recorder, TargetSelection& sel) {
  if (selection.has_view_spec()) {
    absl::StatusOr<view::ViewOpsByTensor> ops = parse_view_ops(selection.view_spec());
    if (!ops.ok()) return to_grpc_status(ops.status());
    sel.view_ops = *std::move(ops);
    sel.view_spec = selection.view_spec();
  }
  if (!selection.view_id().empty()) sel.requested_view_id = selection.view_id();
  if (!sel.requested_view_id.has_value() || sel.view_ops.has_value()) return grpc::Status::OK;
  absl::StatusOr<store::components::ViewMetadataRecord> metadata =
      view_metadata ? view_metadata(artifact_id, *sel.requested_view_id)
                    : absl::StatusOr<store::components::ViewMetadataRecord>(
                          absl::FailedPreconditionError("view metadata is not available"));
  if (!metadata.ok()) return fail(recorder, "view_meta_missing", metadata.status());
  absl::StatusOr<view::ParsedViewSpec> parsed =
      view::parse_view_spec_json(metadata->view_spec_json);
  if (!parsed.ok()) return fail(recorder, "view_parse_failed", parsed.status());
  sel.view_ops = parsed->tensors;
  sel.view_spec = view_ops_to_view_spec(*sel.view_ops);
  sel.view_tensor_order = std::move(parsed->tensor_names);
  sel.view_data_hash = metadata->view_data_hash;
  return grpc::Status::OK;
}

// The view plan of a selection that names, narrows or transforms tensors, or of a VIEW layout.
grpc::Status compile_selected_view(const v2::TargetLayout& layout, const OutcomeRecorder& recorder,
                                   const TargetSelection& sel, ResolvedTargetPlan& plan) {
  if (!(sel.names_given() || plan.is_subset || !sel.view_tensor_order.empty() ||
        layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW || sel.view_ops.has_value())) {
    return grpc::Status::OK;
  }
  const std::vector<std::string>& order = sel.names_given() ? sel.selection_names
                                          : plan.is_subset  ? plan.target_tensor_names
                                                            : sel.view_tensor_order;
  absl::StatusOr<view::CompactViewPlan> compiled = view::compile_view_plan_compact_for_subset(
      plan.canonical_index_json, sel.view_ops.value_or(view::ViewOpsByTensor{}), order);
  if (!compiled.ok()) return fail(recorder, "view_plan_failed", compiled.status());
  plan.view_plan = *std::move(compiled);
  return grpc::Status::OK;
}

// Whether the bytes need a view transform, and the layout's index kind against it: a canonical
// layout takes the whole artifact untransformed only.
grpc::Status decide_view_transform(const v2::TargetLayout& layout, const OutcomeRecorder& recorder,
                                   TargetSelection& sel, const ResolvedTargetPlan& plan) {
  if (sel.requested_view_id.has_value()) {
    sel.needs_view_transform = true;
    if (plan.view_plan.has_value() && plan.view_plan->is_identity &&
        sel.view_tensor_order.empty() && !sel.names_given() && !plan.is_subset) {
      return fail(recorder, "view_identity_mismatch", "view_id requires a non-identity view spec");
    }
  } else {
    sel.needs_view_transform =
        plan.view_plan.has_value() && sel.view_ops.has_value() && !plan.view_plan->is_identity;
  }
  const bool canonical_selection = !(plan.is_subset || sel.names_given() ||
                                     !sel.view_tensor_order.empty() || sel.needs_view_transform);
  if (layout.index_kind() != v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED &&
      canonical_selection) {
    return fail(recorder, "index_kind_mismatch",
                "index_kind VIEW requires view or selection order");
  }
  if (layout.index_kind() == v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED &&
      !canonical_selection) {
    return fail(recorder, "index_kind_mismatch",
                "index_kind CANONICAL cannot be used with view/subset selection");
  }
  return grpc::Status::OK;
}

// A transform's view id, computed from its spec; a requested id must be that one.
grpc::Status resolve_view_id(const OutcomeRecorder& recorder, TargetSelection& sel,
                             const ResolvedTargetPlan& plan) {
  if (!sel.needs_view_transform) return grpc::Status::OK;
  if (!sel.view_spec.has_value()) {
    return fail(recorder, "view_missing", "view spec required for view transforms");
  }
  absl::StatusOr<std::string> computed = compute_view_id(*sel.view_spec, plan.canonical_index_json);
  if (!computed.ok()) return to_grpc_status(computed.status());
  if (sel.requested_view_id.has_value() && *sel.requested_view_id != *computed) {
    return fail(recorder, "view_id_mismatch", "view_id does not match view spec");
  }
  sel.resolved_view_id = *std::move(computed);
  return grpc::Status::OK;
}

// target_layout.view_id names the resolved view of a transforming VIEW layout, else is empty.
grpc::Status check_layout_view_id(const v2::TargetLayout& layout, const OutcomeRecorder& recorder,
                                  const TargetSelection& sel) {
  if (layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW) {
    if (sel.needs_view_transform) {
      if (layout.view_id().empty() ||
          (sel.resolved_view_id.has_value() && layout.view_id() != *sel.resolved_view_id)) {
        return fail(recorder, "view_id_mismatch",
                    "target_layout.view_id must match resolved view_id");
      }
    } else if (!layout.view_id().empty()) {
      return fail(recorder, "view_id_mismatch",
                  "target_layout.view_id must be empty for subset-only layouts");
    }
  } else if (!layout.view_id().empty()) {
    return fail(recorder, "view_id_mismatch",
                "target_layout.view_id not allowed for canonical layout");
  }
  return grpc::Status::OK;
}

// The index the target holds (the view's for a VIEW layout, else the canonical one), parsed
// into `selected`: the layout names exactly its tensors, and its aliases match their entries.
grpc::Status check_selected_index(const v2::TargetLayout& layout, const OutcomeRecorder& recorder,
                                  const TargetSelection& sel, ResolvedTargetPlan& plan,
                                  rc::ParsedCanonicalIndex& selected) {
  if (layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW) {
    if (!plan.view_plan.has_value()) {
      return fail(recorder, "view_plan_missing", "view plan missing for VIEW layout",
                  grpc::StatusCode::FAILED_PRECONDITION);
    }
    plan.selected_index_json = plan.view_plan->index_json;
  } else {
    plan.selected_index_json = plan.canonical_index_json;
  }
  absl::StatusOr<rc::ParsedCanonicalIndex> parsed =
      rc::parse_canonical_index_json(plan.selected_index_json);
  if (!parsed.ok()) return fail(recorder, "index_parse_failed", parsed.status());
  selected = *std::move(parsed);
  plan.total_bytes = selected.total_bytes;
  if (sel.target_names.size() != selected.entries.size()) {
    return fail(recorder, "tensor_name_mismatch",
                "target_layout must include every selected tensor");
  }
  for (const std::string& name : sel.target_names) {
    if (!selected.entries.contains(name)) {
      return fail(recorder, "tensor_name_mismatch", "target_layout includes unknown tensor name");
    }
  }
  if (plan.view_plan.has_value() && plan.view_plan->total_bytes != 0 &&
      plan.view_plan->total_bytes != plan.total_bytes) {
    return fail(recorder, "layout_mismatch", "view plan size does not match selected index");
  }
  if (layout.tensor_spec_kind() == v2::TargetLayout::TENSOR_SPEC_KIND_ALIAS_UNSPECIFIED) {
    for (const v2::TensorAlias& alias : layout.aliases()) {
      if (grpc::Status s = check_alias(alias, selected, recorder); !s.ok()) return s;
    }
  }
  return grpc::Status::OK;
}

// The selection's subset hash checked and the selection resolved as the target holds it.
grpc::Status resolve_selection(std::string_view artifact_id,
                               const common::v1::ArtifactSelection& selection,
                               const v2::TargetLayout& layout, const OutcomeRecorder& recorder,
                               const TargetSelection& sel, ResolvedTargetPlan& plan) {
  const std::vector<std::string>& subset_names = sel.subset_names(plan);
  std::string_view code;
  if (grpc::Status s =
          check_selection_subset_hash(selection, subset_names, &plan.view_subset_hash, &code);
      !s.ok()) {
    return fail(recorder, code.empty() ? "transfer_error" : code, s.error_message(),
                s.error_code());
  }
  SelectionResolutionInput input;
  input.layout_identifier = plan.selected_index_json;
  input.is_view = layout.index_kind() == v2::TargetLayout::INDEX_KIND_VIEW;
  input.tensor_names = subset_names;
  input.view_subset_hash = plan.view_subset_hash;
  input.view_spec =
      sel.needs_view_transform && sel.view_spec.has_value() ? &*sel.view_spec : nullptr;
  input.resolved = &plan.resolved_selection;
  code = {};
  input.error_code = &code;
  if (grpc::Status s = resolve_artifact_selection(artifact_id, sel.resolved_view_id.value_or(""),
                                                  selection, input);
      !s.ok()) {
    return fail(recorder, code.empty() ? "transfer_error" : code, s.error_message(),
                s.error_code());
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status record_plan_failure(const OutcomeRecorder& recorder, std::string_view reason,
                                 const absl::Status& status) {
  if (recorder && !reason.empty()) recorder("error", reason, 0);
  return to_grpc_status(status);
}

grpc::Status build_target_storage_table(const v2::TargetLayout& layout,
                                        const OutcomeRecorder& recorder, TargetStorageTable& table) {
  table = TargetStorageTable{};
  table.storages.reserve(layout.storages_size());
  table.storage_spans.reserve(layout.storages_size());
  uint64_t running = 0;
  for (const v2::StorageEntry& entry : layout.storages()) {
    if (entry.storage_id().empty()) {
      return fail(recorder, "storage_id_missing", "storage_id is required for each storage entry");
    }
    if (entry.storage_length() == 0) {
      return fail(recorder, "storage_length_mismatch", "storage_length must be non-zero");
    }
    if (table.by_id.contains(entry.storage_id())) {
      return fail(recorder, "storage_id_mismatch", "storage_id must be unique in target_layout");
    }
    table.by_id.emplace(entry.storage_id(),
                        StorageExtent{entry.storage_id(), running, entry.storage_length()});
    RegisterStorageMeta meta;
    meta.storage_id = entry.storage_id();
    meta.device_id = entry.device_id();
    if (entry.storage_source_case() == v2::StorageEntry::kCudaIpcHandle) {
      meta.cuda_ipc_handle = entry.cuda_ipc_handle();
    }
    meta.storage_length = entry.storage_length();
    if (entry.storage_source_case() == v2::StorageEntry::kVramRegionId) {
      meta.region_id = entry.vram_region_id();
    }
    meta.mapping_base_offset = entry.mapping_base_offset();
    table.storages.push_back(std::move(meta));
    table.storage_spans.push_back(
        LeaseSegMeta{entry.storage_id(), 0, running, entry.storage_length()});
    if (entry.storage_length() > std::numeric_limits<uint64_t>::max() - running) {
      return fail(recorder, "storage_length_mismatch", "storage_length sum overflow");
    }
    running += entry.storage_length();
  }
  table.total_length = running;
  return grpc::Status::OK;
}

grpc::Status check_storage_span(uint64_t total_length, uint64_t expected_bytes,
                                const OutcomeRecorder& recorder) {
  if (total_length == expected_bytes) return grpc::Status::OK;
  return fail(recorder, "storage_length_mismatch", "storage_length must span logical byte space");
}

grpc::Status check_target_tensor_placement(
    const std::vector<TargetTensorSpec>& tensors, const rc::ParsedCanonicalIndex& index,
    const absl::flat_hash_map<std::string, StorageExtent>& by_id, const OutcomeRecorder& recorder) {
  absl::flat_hash_set<std::string_view> seen;
  for (const TargetTensorSpec& tensor : tensors) {
    if (!seen.insert(tensor.name).second) {
      return fail(recorder, "tensor_name_duplicate", "target_layout includes duplicate tensor name");
    }
    auto entry = index.entries.find(tensor.name);
    if (entry == index.entries.end()) {
      return fail(recorder, "tensor_name_mismatch", "target_layout includes unknown tensor name");
    }
    auto extent = by_id.find(tensor.storage_id);
    if (extent == by_id.end()) {
      return fail(recorder, "storage_id_mismatch", "target_layout references unknown storage_id");
    }
    if (tensor.logical_length != entry->second.size) {
      return fail(recorder, "layout_mismatch", "target_layout logical_length mismatch");
    }
    if (entry->second.offset < extent->second.base_offset) {
      return fail(recorder, "offset_mismatch", "target_layout offset out of storage bounds");
    }
    const uint64_t expected = entry->second.offset - extent->second.base_offset;
    if (tensor.storage_offset != expected) {
      return fail(recorder, "offset_mismatch",
                  absl::StrCat("target_layout storage_offset mismatch for tensor=", tensor.name,
                               " expected=", expected, " actual=", tensor.storage_offset));
    }
    // expected <= length first, so the sum below cannot wrap.
    if (expected > extent->second.length ||
        tensor.logical_length > extent->second.length - expected) {
      return fail(recorder, "offset_mismatch", "target_layout exceeds storage bounds");
    }
  }
  return grpc::Status::OK;
}

grpc::Status resolve_target_plan(const ViewMetadataLookup& view_metadata,
                                 std::string_view artifact_id,
                                 const v2::MaterializeIntoTargetRequest& request,
                                 const v2::TargetLayout& layout,
                                 const std::vector<TargetTensorSpec>& target_tensors,
                                 std::string canonical_index_json, const OutcomeRecorder& recorder,
                                 ResolvedTargetPlan& plan) {
  if (!request.has_selection()) {
    return fail(recorder, "selection_missing", "selection is required");
  }
  const common::v1::ArtifactSelection& selection = request.selection();
  plan = ResolvedTargetPlan{};
  plan.canonical_index_json = std::move(canonical_index_json);

  TargetSelection sel;
  if (grpc::Status s = collect_target_names(target_tensors, recorder, sel, plan); !s.ok()) return s;
  if (grpc::Status s = check_selection_names(selection, recorder, sel); !s.ok()) return s;
  if (grpc::Status s = check_canonical_names(recorder, sel, plan); !s.ok()) return s;
  if (grpc::Status s = resolve_view_ops(view_metadata, artifact_id, selection, recorder, sel);
      !s.ok()) {
    return s;
  }
  if (grpc::Status s = compile_selected_view(layout, recorder, sel, plan); !s.ok()) return s;
  if (grpc::Status s = decide_view_transform(layout, recorder, sel, plan); !s.ok()) return s;
  if (grpc::Status s = resolve_view_id(recorder, sel, plan); !s.ok()) return s;
  if (grpc::Status s = check_layout_view_id(layout, recorder, sel); !s.ok()) return s;

  rc::ParsedCanonicalIndex selected;
  if (grpc::Status s = check_selected_index(layout, recorder, sel, plan, selected); !s.ok()) {
    return s;
  }
  TargetStorageTable table;
  if (grpc::Status s = build_target_storage_table(layout, recorder, table); !s.ok()) return s;
  if (grpc::Status s = check_storage_span(table.total_length, plan.total_bytes, recorder); !s.ok()) {
    return s;
  }
  if (grpc::Status s =
          check_target_tensor_placement(target_tensors, selected, table.by_id, recorder);
      !s.ok()) {
    return s;
  }
  if (grpc::Status s = resolve_selection(artifact_id, selection, layout, recorder, sel, plan);
      !s.ok()) {
    return s;
  }

  plan.view_ops = std::move(sel.view_ops);
  plan.view_data_hash = std::move(sel.view_data_hash);
  plan.view_id = std::move(sel.resolved_view_id);
  plan.needs_view_transform = sel.needs_view_transform;
  plan.storages = std::move(table.storages);
  plan.storage_spans = std::move(table.storage_spans);
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon::materialization_target_plan

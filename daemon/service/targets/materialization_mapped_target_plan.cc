#include "daemon/service/targets/materialization_mapped_target_plan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/models/selection_checks.h"
#include "daemon/service/rpc/grpc_status.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The mapped target plans: a caller's destination tensors, each at byte 0 of its own storage,
// filled by a copy plan from the selected view (or the canonical artifact).
namespace marrowgate::daemon::materialization_target_plan {
namespace {

namespace rc = materialization_request_common;
namespace rt = representation_transform;
namespace view = store::materialization::view;

template <typename Kind>
void set_kind(Kind* out, Kind kind) {
  if (out != nullptr) *out = kind;
}

// Whether `stride` is the dense row-major stride list of `shape`.
bool dense_row_major(const google::protobuf::RepeatedField<int64_t>& shape,
                     const google::protobuf::RepeatedField<int64_t>& stride) {
  if (shape.empty()) return stride.empty();
  if (stride[shape.size() - 1] != 1) return false;
  for (int i = shape.size() - 2; i >= 0; --i) {
    const __int128 expected = static_cast<__int128>(stride[i + 1]) * shape[i + 1];
    if (stride[i] != expected) return false;
  }
  return true;
}

grpc::Status record(const OutcomeRecorder& recorder, std::string_view reason,
                    const absl::Status& status) {
  return record_plan_failure(recorder, reason, status);
}

grpc::Status record(const OutcomeRecorder& recorder, std::string_view reason,
                    std::string_view message) {
  return record_plan_failure(recorder, reason, absl::InvalidArgumentError(std::string(message)));
}

}  // namespace

std::string_view mapped_layout_error_code(TargetLayoutErrorKind kind) {
  switch (kind) {
    case TargetLayoutErrorKind::kTensorNameMissing:
      return "tensor_name_missing";
    case TargetLayoutErrorKind::kTensorNameDuplicate:
      return "tensor_name_duplicate";
    case TargetLayoutErrorKind::kLayoutMismatch:
      return "layout_mismatch";
    case TargetLayoutErrorKind::kTensorNameMismatch:
      return "tensor_name_mismatch";
    case TargetLayoutErrorKind::kStorageIdMissing:
      return "storage_id_missing";
    case TargetLayoutErrorKind::kStorageIdMismatch:
      return "storage_id_mismatch";
    case TargetLayoutErrorKind::kStorageLengthMismatch:
      return "storage_length_mismatch";
    case TargetLayoutErrorKind::kOffsetMismatch:
      return "offset_mismatch";
    case TargetLayoutErrorKind::kNone:
      break;
  }
  return "transfer_error";
}

std::string_view view_selection_error_code(ViewSelectionErrorKind kind) {
  switch (kind) {
    case ViewSelectionErrorKind::kViewMetaMissing:
      return "view_meta_missing";
    case ViewSelectionErrorKind::kViewParseFailed:
      return "view_parse_failed";
    case ViewSelectionErrorKind::kViewSpecInvalid:
      return "view_spec_invalid";
    case ViewSelectionErrorKind::kNone:
      break;
  }
  return "transfer_error";
}

std::string_view view_narrow_error_code(ViewNarrowErrorKind kind) {
  switch (kind) {
    case ViewNarrowErrorKind::kViewTranspose:
      return "view_transpose";
    case ViewNarrowErrorKind::kViewNarrow:
      return "view_narrow";
    case ViewNarrowErrorKind::kNone:
      break;
  }
  return "transfer_error";
}

absl::StatusOr<MappedTargetLayout> validate_mapped_target_layout(
    const v2::MaterializeIntoMappedTargetRequest& request,
    const std::vector<TargetTensorSpec>& target_tensors, TargetLayoutErrorKind* kind) {
  using K = TargetLayoutErrorKind;
  set_kind(kind, K::kNone);
  auto fail = [kind](K k, const char* message) {
    set_kind(kind, k);
    return absl::InvalidArgumentError(message);
  };
  absl::flat_hash_map<std::string, const TargetTensorSpec*> targets;
  for (const TargetTensorSpec& tensor : target_tensors) {
    if (tensor.name.empty()) return fail(K::kTensorNameMissing, "target_layout includes empty tensor name");
    if (!targets.emplace(tensor.name, &tensor).second) {
      return fail(K::kTensorNameDuplicate, "target_layout includes duplicate tensor name");
    }
  }
  MappedTargetLayout layout;
  for (const v2::MappedTensorSpec& spec : request.dst_tensors()) {
    if (spec.name().empty()) return fail(K::kTensorNameMissing, "dst_tensors include empty tensor name");
    if (layout.dst_tensors.contains(spec.name())) {
      return fail(K::kTensorNameDuplicate, "dst_tensors include duplicate tensor name");
    }
    if (spec.shape_size() != spec.stride_size()) {
      return fail(K::kLayoutMismatch, "dst_tensors shape/stride size mismatch");
    }
    absl::StatusOr<uint64_t> element = rc::dtype_element_size(spec.dtype());
    if (!element.ok()) {
      set_kind(kind, K::kLayoutMismatch);
      return element.status();
    }
    if (!dense_row_major(spec.shape(), spec.stride())) {
      return fail(K::kLayoutMismatch, "dst_tensors must be contiguous");
    }
    if (spec.storage_offset() != 0) {
      return fail(K::kLayoutMismatch, "dst_tensors storage_offset must be 0");
    }
    uint64_t count = 1;
    if (!spec.shape().empty()) {
      absl::StatusOr<uint64_t> counted = rc::checked_shape_element_count(
          absl::MakeConstSpan(spec.shape().data(), spec.shape().size()));
      if (!counted.ok()) {
        set_kind(kind, K::kLayoutMismatch);
        return counted.status();
      }
      count = *counted;
    }
    if (count > std::numeric_limits<uint64_t>::max() / *element ||
        count * *element != spec.logical_length()) {
      return fail(K::kLayoutMismatch, "dst_tensors logical_length mismatch");
    }
    rt::MappedTensorEntry entry;
    entry.shape.assign(spec.shape().begin(), spec.shape().end());
    entry.stride.assign(spec.stride().begin(), spec.stride().end());
    entry.dtype = spec.dtype();
    entry.storage_offset = spec.storage_offset();
    entry.logical_length = spec.logical_length();
    entry.element_size = *element;
    layout.dst_tensors.emplace(spec.name(), std::move(entry));
  }
  if (layout.dst_tensors.empty()) return fail(K::kLayoutMismatch, "dst_tensors must be non-empty");
  bool matches = layout.dst_tensors.size() == targets.size();
  for (const auto& [name, entry] : layout.dst_tensors) {
    if (!matches) break;
    matches = targets.contains(name);
  }
  if (!matches) return fail(K::kTensorNameMismatch, "dst_tensors must match target_layout offsets");
  absl::flat_hash_set<std::string_view> destinations;
  for (const v2::CopyPlanEntry& entry : request.copy_plan().entries()) {
    if (entry.dst_name().empty()) return fail(K::kTensorNameMissing, "copy_plan entry missing dst_name");
    destinations.insert(entry.dst_name());
  }
  if (destinations.size() != layout.dst_tensors.size()) {
    return fail(K::kTensorNameMismatch, "copy_plan must cover every dst tensor");
  }

  absl::flat_hash_map<std::string, StorageExtent> storages;
  uint64_t running = 0;
  for (const v2::StorageEntry& entry : request.target_layout().storages()) {
    if (entry.storage_id().empty()) {
      return fail(K::kStorageIdMissing, "storage_id is required for each storage entry");
    }
    if (entry.storage_length() == 0) {
      return fail(K::kStorageLengthMismatch, "storage_length must be non-zero");
    }
    if (!storages.emplace(entry.storage_id(),
                          StorageExtent{entry.storage_id(), running, entry.storage_length()})
             .second) {
      return fail(K::kStorageIdMismatch, "storage_id must be unique in target_layout");
    }
    if (entry.storage_length() > std::numeric_limits<uint64_t>::max() - running) {
      return fail(K::kStorageLengthMismatch, "storage_length sum overflow");
    }
    running += entry.storage_length();
  }
  layout.total_bytes = running;
  for (const TargetTensorSpec& tensor : target_tensors) {
    auto storage = storages.find(tensor.storage_id);
    if (storage == storages.end()) {
      return fail(K::kStorageIdMismatch, "target_layout references unknown storage_id");
    }
    const uint64_t length = storage->second.length;
    if (tensor.storage_offset > length || tensor.logical_length > length - tensor.storage_offset) {
      return fail(K::kOffsetMismatch, "target_layout exceeds storage bounds");
    }
    const rt::MappedTensorEntry& dst = layout.dst_tensors.at(tensor.name);
    if (tensor.logical_length != dst.logical_length) {
      return fail(K::kLayoutMismatch, "target_layout logical_length mismatch");
    }
    if (tensor.storage_offset != dst.storage_offset * dst.element_size) {
      return fail(K::kLayoutMismatch, "target_layout storage_offset mismatch");
    }
    layout.dst_base_offsets[tensor.name] = storage->second.base_offset + tensor.storage_offset;
  }
  return layout;
}

absl::StatusOr<MappedViewSelection> resolve_mapped_view_selection(
    const v2::MaterializeIntoMappedTargetRequest& request, std::string_view artifact_id,
    const ViewMetadataLookup& view_metadata, ViewSelectionErrorKind* kind) {
  using K = ViewSelectionErrorKind;
  set_kind(kind, K::kNone);
  if (!request.has_selection()) return absl::InvalidArgumentError("selection is required");
  const common::v1::ArtifactSelection& selection = request.selection();
  MappedViewSelection out;
  if (selection.has_view_spec()) {
    absl::StatusOr<view::ViewOpsByTensor> ops = parse_view_ops(selection.view_spec());
    if (!ops.ok()) {
      set_kind(kind, K::kViewSpecInvalid);
      return ops.status();
    }
    out.view_ops = *std::move(ops);
  }
  if (!selection.view_id().empty()) out.view_id = selection.view_id();
  if (out.view_id.has_value() && !out.view_ops.has_value()) {
    absl::StatusOr<store::components::ViewMetadataRecord> metadata =
        view_metadata ? view_metadata(artifact_id, *out.view_id)
                      : absl::StatusOr<store::components::ViewMetadataRecord>(
                            absl::UnimplementedError("view metadata is not available"));
    if (metadata.ok()) {
      absl::StatusOr<view::ViewOpsByTensor> ops = view::parse_view_spec_ops(metadata->view_spec_json);
      if (!ops.ok()) {
        set_kind(kind, K::kViewParseFailed);
        return ops.status();
      }
      out.view_ops = *std::move(ops);
    } else if (!absl::IsNotFound(metadata.status()) && !absl::IsUnimplemented(metadata.status())) {
      set_kind(kind, K::kViewMetaMissing);
      return metadata.status();
    }
  }
  return out;
}

absl::StatusOr<rt::ViewNarrows> collect_mapped_view_narrows(
    const std::optional<view::ViewOpsByTensor>& view_ops, ViewNarrowErrorKind* kind) {
  using K = ViewNarrowErrorKind;
  set_kind(kind, K::kNone);
  rt::ViewNarrows narrows;
  if (!view_ops.has_value()) return narrows;
  for (const auto& [name, ops] : *view_ops) {
    for (const view::ViewOp& op : ops) {
      if (op.kind == view::ViewOpKind::kTranspose) {
        set_kind(kind, K::kViewTranspose);
        return absl::InvalidArgumentError("mapped binding does not support transpose views");
      }
      if (narrows.contains(name)) {
        set_kind(kind, K::kViewNarrow);
        return absl::InvalidArgumentError("mapped binding supports one narrow per tensor");
      }
      narrows[name] = rt::ViewNarrow{static_cast<int32_t>(op.dim), op.start,
                                     op.start + static_cast<int64_t>(op.length)};
    }
  }
  return narrows;
}

absl::StatusOr<std::string> build_mapped_target_index(const MappedTargetLayout& layout) {
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, uint64_t> offsets, sizes;
  absl::flat_hash_map<std::string, store::loader::TensorMeta> metas;
  for (const auto& [name, tensor] : layout.dst_tensors) {
    auto base = layout.dst_base_offsets.find(name);
    if (base == layout.dst_base_offsets.end()) {
      return absl::InvalidArgumentError("mapped target layout missing dst base offset");
    }
    names.push_back(name);
    offsets[name] = base->second;
    sizes[name] = tensor.logical_length;
    metas[name] = store::loader::TensorMeta{tensor.shape, tensor.stride, tensor.dtype,
                                            tensor.storage_offset};
  }
  std::sort(names.begin(), names.end());
  return store::loader::serialize_canonical_index(names, offsets, sizes, metas);
}

common::v1::ByteSpaceRef plan_byte_space(const std::optional<std::string>& view_id) {
  common::v1::ByteSpaceRef space;
  if (view_id.has_value() && !view_id->empty()) {
    space.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
    space.set_id(*view_id);
  } else {
    space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  }
  return space;
}

grpc::Status resolve_mapped_view_plan(const std::optional<std::string>& named_view_id,
                                      const OutcomeRecorder& recorder,
                                      ResolvedMappedTargetPlan& plan, MappedViewResolution& out) {
  out = MappedViewResolution{};
  if (!plan.view_ops.has_value()) {
    out.view_id = named_view_id;
    return grpc::Status::OK;
  }
  out.view_spec = view_ops_to_view_spec(*plan.view_ops);
  absl::StatusOr<view::CompactViewPlan> compiled =
      view::compile_view_plan_compact(plan.canonical_index_json, *plan.view_ops);
  if (!compiled.ok()) return record(recorder, "view_plan_failed", compiled.status());
  plan.view_plan = *std::move(compiled);
  if (plan.view_plan->is_identity) {
    if (named_view_id.has_value()) {
      return record(recorder, "view_identity_mismatch",
                    "selection.view_id requires a non-identity view spec");
    }
    return grpc::Status::OK;
  }
  absl::StatusOr<std::string> computed = compute_view_id(*out.view_spec, plan.canonical_index_json);
  if (!computed.ok()) return to_grpc_status(computed.status());
  if (named_view_id.has_value() && *named_view_id != *computed) {
    return record(recorder, "view_id_mismatch",
                  "selection.view_id does not match selection.view_spec");
  }
  out.view_id = *std::move(computed);
  return grpc::Status::OK;
}

grpc::Status resolve_mapped_target_plan(const ViewMetadataLookup& view_metadata,
                                        const v2::MaterializeIntoMappedTargetRequest& request,
                                        std::string_view artifact_id,
                                        const std::vector<TargetTensorSpec>& target_tensors,
                                        std::string canonical_index_json,
                                        const OutcomeRecorder& recorder,
                                        ResolvedMappedTargetPlan& plan) {
  if (!request.has_selection()) return record(recorder, "selection_missing", "selection is required");
  const common::v1::ArtifactSelection& selection = request.selection();
  if (selection.artifact_id().empty()) {
    return record(recorder, "selection_missing", "selection.artifact_id is required");
  }
  plan = ResolvedMappedTargetPlan{};
  plan.canonical_index_json = std::move(canonical_index_json);

  std::vector<std::string> names;
  std::string_view code;
  if (grpc::Status s = check_selection_tensor_names(selection, &names, &code); !s.ok()) {
    return record(recorder, code, s.error_message());
  }
  std::string subset_hash;
  if (grpc::Status s = check_selection_subset_hash(selection, names, &subset_hash, &code); !s.ok()) {
    if (recorder) recorder("error", code.empty() ? "transfer_error" : code, 0);
    return s;
  }

  TargetLayoutErrorKind layout_kind = TargetLayoutErrorKind::kNone;
  absl::StatusOr<MappedTargetLayout> layout =
      validate_mapped_target_layout(request, target_tensors, &layout_kind);
  if (!layout.ok()) return record(recorder, mapped_layout_error_code(layout_kind), layout.status());
  plan.target_total_size = layout->total_bytes;

  ViewSelectionErrorKind view_kind = ViewSelectionErrorKind::kNone;
  absl::StatusOr<MappedViewSelection> views =
      resolve_mapped_view_selection(request, artifact_id, view_metadata, &view_kind);
  if (!views.ok()) return record(recorder, view_selection_error_code(view_kind), views.status());
  plan.view_ops = std::move(views->view_ops);
  ViewNarrowErrorKind narrow_kind = ViewNarrowErrorKind::kNone;
  absl::StatusOr<rt::ViewNarrows> narrows = collect_mapped_view_narrows(plan.view_ops, &narrow_kind);
  if (!narrows.ok()) return record(recorder, view_narrow_error_code(narrow_kind), narrows.status());

  MappedViewResolution resolved_view;
  if (grpc::Status s = resolve_mapped_view_plan(views->view_id, recorder, plan, resolved_view);
      !s.ok()) {
    return s;
  }
  const std::optional<std::string>& resolved_view_id = resolved_view.view_id;
  const std::optional<common::v1::ViewSpec>& view_spec = resolved_view.view_spec;
  const bool view_applies = plan.view_plan.has_value() && !plan.view_plan->is_identity;
  const std::string& selected_index_json =
      view_applies ? plan.view_plan->index_json : plan.canonical_index_json;

  absl::StatusOr<std::string> target_index = build_mapped_target_index(*layout);
  if (!target_index.ok()) return record(recorder, "layout_mismatch", target_index.status());
  plan.target_index_json = *std::move(target_index);

  absl::StatusOr<rc::ParsedCanonicalIndex> canonical =
      rc::parse_canonical_index_json(plan.canonical_index_json);
  if (!canonical.ok()) return record(recorder, "index_parse_failed", canonical.status());
  absl::StatusOr<rc::ParsedCanonicalIndex> selected =
      rc::parse_canonical_index_json(selected_index_json);
  if (!selected.ok()) return record(recorder, "index_parse_failed", selected.status());

  absl::StatusOr<rt::RepresentationCopyPlan> lowering = rt::build_representation_copy_plan(
      request.copy_plan(), selected->entries, canonical->entries, layout->dst_tensors,
      layout->dst_base_offsets, *narrows, plan_byte_space(resolved_view_id),
      "ephemeral_into_target", /*compute_identity_hashes=*/true);
  if (!lowering.ok()) return record(recorder, "mapping_invalid", lowering.status());
  plan.lowering = *std::move(lowering);
  plan.lowering.fallback_map.total_bytes = plan.target_total_size;
  const rt::RepresentationCopyPlan& l = plan.lowering;
  LOG(INFO) << "MaterializeIntoMappedTarget representation-work lowering"
            << " copy_entries=" << request.copy_plan().entries_size()
            << " dst_tensors=" << layout->dst_tensors.size()
            << " collective_candidates=" << l.collective_candidates
            << " collective_bytes=" << l.collective_bytes
            << " concat_candidates=" << l.concat_candidates << " concat_bytes=" << l.concat_bytes
            << " rejected_mixed_src_or_dim=" << l.rejected_mixed_src_or_dim
            << " rejected_mixed_src_or_dim_bytes=" << l.rejected_mixed_src_or_dim_bytes
            << " rejected_non_contiguous=" << l.rejected_non_contiguous
            << " rejected_non_contiguous_bytes=" << l.rejected_non_contiguous_bytes
            << " rejected_unsupported_distribution=" << l.rejected_unsupported_distribution
            << " rejected_unsupported_distribution_bytes="
            << l.rejected_unsupported_distribution_bytes
            << " representation_contract_hash=" << l.contract.representation_contract_hash;

  TargetStorageTable table;
  if (grpc::Status s = build_target_storage_table(request.target_layout(), recorder, table);
      !s.ok()) {
    return s;
  }
  if (grpc::Status s = check_storage_span(table.total_length, plan.target_total_size, recorder);
      !s.ok()) {
    return s;
  }
  SelectionResolutionInput input;
  input.layout_identifier = plan.target_index_json;
  input.is_view = resolved_view_id.has_value();
  input.tensor_names = names;
  input.view_subset_hash = subset_hash;
  input.view_spec = view_applies && view_spec.has_value() ? &*view_spec : nullptr;
  input.resolved = &plan.selection;
  code = {};
  input.error_code = &code;
  if (grpc::Status s = resolve_artifact_selection(artifact_id, resolved_view_id.value_or(""),
                                                  selection, input);
      !s.ok()) {
    if (recorder) recorder("error", code.empty() ? "transfer_error" : code, 0);
    return s;
  }
  plan.storages = std::move(table.storages);
  plan.storage_spans = std::move(table.storage_spans);
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon::materialization_target_plan

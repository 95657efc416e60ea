#include <chrono>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/common/status_macros.h"
#include "core/store/components/assembly_view_client.h"
#include "daemon/service/models/selection_checks.h"
#include "daemon/service/targets/materialization_mapped_target_plan.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The binding realization target plan: an owned binding filled from a source selection by a
// realization plan, its destinations described by the client's own target index over the
// binding's layout. The stages run in order, each timed for one profile line.
namespace marrowgate::daemon::materialization_target_plan {
namespace {

namespace rc = materialization_request_common;
namespace rt = representation_transform;
using Clock = std::chrono::steady_clock;

grpc::Status record(const OutcomeRecorder& recorder, std::string_view reason,
                    std::string_view message) {
  return record_plan_failure(recorder, reason, absl::InvalidArgumentError(std::string(message)));
}

grpc::Status record_code(const OutcomeRecorder& recorder, std::string_view code,
                         grpc::Status status) {
  if (recorder) recorder("error", code.empty() ? "transfer_error" : code, 0);
  return status;
}

// The destinations as the client's target index describes them, placed by the layout's tensor
// records in the storage table's byte space.
absl::StatusOr<MappedTargetLayout> mapped_layout_from_target_index(
    std::string_view target_index_json, const std::vector<TargetTensorSpec>& target_tensors,
    const TargetStorageTable& table) {
  MG_ASSIGN_OR_RETURN(const rc::ParsedCanonicalIndex index,
                      rc::parse_canonical_index_json(target_index_json));
  absl::flat_hash_map<std::string, const TargetTensorSpec*> targets;
  for (const TargetTensorSpec& tensor : target_tensors) targets.emplace(tensor.name, &tensor);
  if (index.entries.size() != targets.size()) {
    return absl::InvalidArgumentError("target_index must match target_layout offsets");
  }
  MappedTargetLayout layout;
  for (const auto& [name, entry] : index.entries) {
    auto target = targets.find(name);
    if (target == targets.end()) {
      return absl::InvalidArgumentError("target_index includes unknown tensor name");
    }
    auto storage = table.by_id.find(target->second->storage_id);
    if (storage == table.by_id.end()) {
      return absl::InvalidArgumentError("target_layout references unknown storage_id");
    }
    MG_ASSIGN_OR_RETURN(const uint64_t element_size, rc::dtype_element_size(entry.dtype));
    rt::MappedTensorEntry dst;
    dst.shape = entry.shape;
    dst.stride = entry.stride;
    dst.dtype = entry.dtype;
    dst.storage_offset = entry.storage_offset;
    dst.logical_length = entry.size;
    dst.element_size = element_size;
    layout.dst_tensors.emplace(name, std::move(dst));
    // Wrapping is harmless here: the placement check refuses any tensor not inside its storage.
    layout.dst_base_offsets[name] = storage->second.base_offset + target->second->storage_offset;
  }
  layout.total_bytes = index.total_bytes;
  return layout;
}

}  // namespace

grpc::Status resolve_binding_realization_plan(
    const ViewMetadataLookup& view_metadata, const common::v1::ArtifactSelection& selection,
    const v2::BindingRealizationPlan& realization_plan, std::string_view artifact_id,
    const v2::TargetLayout& target_layout, std::string_view target_index_json,
    const std::vector<TargetTensorSpec>& target_tensors, std::string canonical_index_json,
    const OutcomeRecorder& recorder, ResolvedMappedTargetPlan& plan) {
  const Clock::time_point start = Clock::now();
  Clock::time_point mark = start;
  // Seconds since the previous stage ended.
  auto stage = [&mark] {
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - mark).count();
    mark = now;
    return seconds;
  };
  if (selection.artifact_id().empty()) {
    return record(recorder, "selection_missing", "selection.artifact_id is required");
  }
  if (realization_plan.entries().empty()) {
    return record(recorder, "mapping_invalid", "realization_plan.entries must be non-empty");
  }
  plan = ResolvedMappedTargetPlan{};
  plan.canonical_index_json = std::move(canonical_index_json);
  plan.target_index_json = std::string(target_index_json);
  stage();

  std::vector<std::string> names;
  std::string_view code;
  if (grpc::Status s = check_selection_tensor_names(selection, &names, &code); !s.ok()) {
    return record_code(recorder, code, std::move(s));
  }
  const double selection_names_sec = stage();
  std::string subset_hash;
  code = {};
  if (grpc::Status s = check_selection_subset_hash(selection, names, &subset_hash, &code);
      !s.ok()) {
    return record_code(recorder, code, std::move(s));
  }
  const double subset_hash_sec = stage();

  TargetStorageTable table;
  if (grpc::Status s = build_target_storage_table(target_layout, recorder, table); !s.ok()) {
    return s;
  }
  const double storage_layout_sec = stage();
  absl::StatusOr<MappedTargetLayout> layout =
      mapped_layout_from_target_index(plan.target_index_json, target_tensors, table);
  if (!layout.ok()) return record_plan_failure(recorder, "layout_mismatch", layout.status());
  const double mapped_layout_sec = stage();

  absl::StatusOr<rc::ParsedCanonicalIndex> target_index =
      rc::parse_canonical_index_json(plan.target_index_json);
  if (!target_index.ok()) return record_plan_failure(recorder, "index_parse_failed", target_index.status());
  plan.target_total_size = target_index->total_bytes;
  const double parse_target_index_sec = stage();
  if (grpc::Status s = check_storage_span(table.total_length, plan.target_total_size, recorder);
      !s.ok()) {
    return s;
  }
  if (grpc::Status s =
          check_target_tensor_placement(target_tensors, *target_index, table.by_id, recorder);
      !s.ok()) {
    return s;
  }
  const double validate_target_layout_sec = stage();

  v2::MaterializeIntoMappedTargetRequest view_request;
  *view_request.mutable_selection() = selection;
  ViewSelectionErrorKind view_kind = ViewSelectionErrorKind::kNone;
  absl::StatusOr<MappedViewSelection> views =
      resolve_mapped_view_selection(view_request, artifact_id, view_metadata, &view_kind);
  if (!views.ok()) return record_plan_failure(recorder, view_selection_error_code(view_kind), views.status());
  plan.view_ops = std::move(views->view_ops);
  const double resolve_view_sec = stage();
  ViewNarrowErrorKind narrow_kind = ViewNarrowErrorKind::kNone;
  absl::StatusOr<rt::ViewNarrows> narrows = collect_mapped_view_narrows(plan.view_ops, &narrow_kind);
  if (!narrows.ok()) return record_plan_failure(recorder, view_narrow_error_code(narrow_kind), narrows.status());
  const double view_narrows_sec = stage();
  MappedViewResolution resolved_view;
  if (grpc::Status s = resolve_mapped_view_plan(views->view_id, recorder, plan, resolved_view);
      !s.ok()) {
    return s;
  }
  const double view_plan_elapsed = stage();
  const double view_plan_sec = plan.view_ops.has_value() ? view_plan_elapsed : 0.0;

  const bool view_applies = plan.view_plan.has_value() && !plan.view_plan->is_identity;
  const std::string& selected_index_json =
      view_applies ? plan.view_plan->index_json : plan.canonical_index_json;
  absl::StatusOr<rc::ParsedCanonicalIndex> canonical =
      rc::parse_canonical_index_json(plan.canonical_index_json);
  if (!canonical.ok()) return record_plan_failure(recorder, "index_parse_failed", canonical.status());
  absl::StatusOr<rc::ParsedCanonicalIndex> selected =
      rc::parse_canonical_index_json(selected_index_json);
  if (!selected.ok()) return record_plan_failure(recorder, "index_parse_failed", selected.status());
  const double parse_source_tables_sec = stage();

  absl::StatusOr<rt::RepresentationCopyPlan> lowering = rt::build_representation_realization_plan(
      realization_plan, selected->entries, canonical->entries, layout->dst_tensors,
      layout->dst_base_offsets, *narrows, plan_byte_space(resolved_view.view_id),
      "local_seal_then_promote", /*compute_identity_hashes=*/false);
  if (!lowering.ok()) return record_plan_failure(recorder, "mapping_invalid", lowering.status());
  plan.lowering = *std::move(lowering);
  const double representation_contract_sec = stage();

  // The selection identity is checked; the binding keeps its own selection.
  common::v1::ArtifactSelection resolved;
  SelectionResolutionInput input;
  input.layout_identifier = selected_index_json;
  input.is_view = resolved_view.view_id.has_value();
  input.tensor_names = names;
  input.view_subset_hash = subset_hash;
  input.view_spec =
      view_applies && resolved_view.view_spec.has_value() ? &*resolved_view.view_spec : nullptr;
  input.resolved = &resolved;
  code = {};
  input.error_code = &code;
  if (grpc::Status s = resolve_artifact_selection(
          artifact_id, resolved_view.view_id.value_or(""), selection, input);
      !s.ok()) {
    return record_code(recorder, code, std::move(s));
  }
  const double selection_identity_sec = stage();

  plan.storages = std::move(table.storages);
  plan.storage_spans = std::move(table.storage_spans);
  LOG(INFO) << "mw_profile binding_realization_plan timings artifact_id=" << artifact_id
            << " entries=" << realization_plan.entries_size()
            << " target_tensors=" << layout->dst_tensors.size()
            << " selected_index_bytes=" << plan.target_index_json.size()
            << " canonical_index_bytes=" << plan.canonical_index_json.size()
            << " selection_names_sec=" << selection_names_sec
            << " subset_hash_sec=" << subset_hash_sec
            << " storage_layout_sec=" << storage_layout_sec
            << " mapped_layout_sec=" << mapped_layout_sec
            << " parse_target_index_sec=" << parse_target_index_sec
            << " validate_target_layout_sec=" << validate_target_layout_sec
            << " resolve_view_sec=" << resolve_view_sec << " view_narrows_sec=" << view_narrows_sec
            << " view_plan_sec=" << view_plan_sec
            << " parse_source_tables_sec=" << parse_source_tables_sec
            << " representation_contract_sec=" << representation_contract_sec
            << " selection_identity_sec=" << selection_identity_sec
            << " collective_segments=" << plan.lowering.collective_map.segments.size()
            << " fallback_segments=" << plan.lowering.fallback_map.segments.size()
            << " tensor_bindings=" << plan.lowering.contract.tensor_bindings.size()
            << " total_sec=" << std::chrono::duration<double>(Clock::now() - start).count();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon::materialization_target_plan

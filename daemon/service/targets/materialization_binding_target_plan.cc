/*
 * Turns a source selection, a target layout and realization entries into a
 * ResolvedMappedTargetPlan, or returns the status of the first stage that refuses. The entry
 * function moves the request into a BindingPlanResolution and calls run() once. Stages pass
 * results on through members: names feed the subset hash, the storage table feeds the tensor
 * placement, and the view decides which index the lowering and the identity check read, so their
 * order is fixed. The plan is filled in place, so it may be used only after an OK status.
 */
#include <chrono>
#include <string>
#include <string_view>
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

// For refusals found here rather than in a helper: the reason goes to the recorder, and the client
// gets the message as an invalid argument.
grpc::Status record(const OutcomeRecorder& recorder, std::string_view reason,
                    std::string_view message) {
  return record_plan_failure(recorder, reason, absl::InvalidArgumentError(std::string(message)));
}

// Used for checks that bring their own gRPC status, which is returned unchanged. The recorder may
// be empty, and a check that names no code is recorded as "transfer_error".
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
  // Holds pointers into target_tensors, so it must not outlive that vector. A repeated name keeps
  // its first tensor and makes the map smaller: three tensors with two names give 2 targets, which
  // an index of 3 entries then fails to match.
  absl::flat_hash_map<std::string, const TargetTensorSpec*> targets;
  for (const TargetTensorSpec& tensor : target_tensors) targets.emplace(tensor.name, &tensor);
  // The loop below starts from the index's names and would never notice a target tensor that the
  // index omits. Comparing the counts catches that case.
  if (index.entries.size() != targets.size()) {
    return absl::InvalidArgumentError("target_index must match target_layout offsets");
  }
  MappedTargetLayout layout;
  for (const auto& [name, entry] : index.entries) {
    auto target = targets.find(name);
    if (target == targets.end()) {
      return absl::InvalidArgumentError("target_index includes unknown tensor name");
    }
    // Finds where the tensor's storage begins in the table's byte space. With a storage base of
    // 4096 and a tensor offset of 256, the tensor's base offset below is 4352.
    auto storage = table.by_id.find(target->second->storage_id);
    if (storage == table.by_id.end()) {
      return absl::InvalidArgumentError("target_layout references unknown storage_id");
    }
    MG_ASSIGN_OR_RETURN(const uint64_t element_size, rc::dtype_element_size(entry.dtype));
    // Shape, stride, type and length come from the client's index. Only the base offset comes from
    // the layout.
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

// The seconds each stage of one resolution took, for its profile line.
struct StageTimings {
  // The zeros stand for stages that have not run.
  double selection_names = 0, subset_hash = 0, storage_layout = 0, mapped_layout = 0,
         parse_target_index = 0, validate_target_layout = 0, resolve_view = 0, view_narrows = 0,
         view_plan = 0, parse_source_tables = 0, representation_contract = 0,
         selection_identity = 0;
};

// One resolution of a binding's realization plan, stage by stage in order: the selection's
// names and subset hash, the client's target index placed in the binding's storages, the
// selection's view, the realization entries lowered into the target byte space, the selection's
// identity. Each stage is timed; the first failure is recorded and ends it. Lives for one call.
class BindingPlanResolution {
 public:
  // The request is taken by value because its fields are moved out or referred to for the rest of
  // the resolution. The plan belongs to the caller and must outlive this object.
  BindingPlanResolution(BindingRealizationPlanInput request, ResolvedMappedTargetPlan& plan)
      : request_(std::move(request)), plan_(plan), start_(Clock::now()), mark_(start_) {}

  grpc::Status run() {
    // This check and the next come before the plan is reset, so a request refused here leaves the
    // caller's plan as it was.
    if (request_.selection.artifact_id().empty()) {
      return record(recorder_, "selection_missing", "selection.artifact_id is required");
    }
    if (request_.realization_plan.entries().empty()) {
      return record(recorder_, "mapping_invalid", "realization_plan.entries must be non-empty");
    }
    // Clears whatever an earlier use left in the plan: the later stages test optional fields such
    // as view_ops and view_plan, and stale ones would be taken for this request's.
    plan_ = ResolvedMappedTargetPlan{};
    // Moved out of the request, so from here on the canonical index has to be read from plan_.
    plan_.canonical_index_json = std::move(request_.canonical_index_json);
    plan_.target_index_json = std::string(request_.target_index_json);
    // The result is dropped on purpose: the call restarts the clock so that the set-up above is
    // not charged to the first stage.
    stage_();
    if (grpc::Status s = check_selection_(); !s.ok()) return s;
    if (grpc::Status s = place_target_(); !s.ok()) return s;
    if (grpc::Status s = resolve_view_(); !s.ok()) return s;
    if (grpc::Status s = lower_(); !s.ok()) return s;
    if (grpc::Status s = check_selection_identity_(); !s.ok()) return s;
    // Moved last because the placement checks read table_, and nothing after this point does.
    plan_.storages = std::move(table_.storages);
    plan_.storage_spans = std::move(table_.storage_spans);
    log_timings_();
    return grpc::Status::OK;
  }

 private:
  // Seconds since the previous stage ended.
  double stage_() {
    // Each call also starts the next stage, so it must be made exactly once per stage. If the mark
    // is at 10.0 s and it is now 10.25 s, the result is 0.25 and the next stage counts from 10.25.
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - mark_).count();
    mark_ = now;
    return seconds;
  }

  grpc::Status check_selection_() {
    std::string_view code;
    if (grpc::Status s = check_selection_tensor_names(request_.selection, &names_, &code);
        !s.ok()) {
      return record_code(recorder_, code, std::move(s));
    }
    timings_.selection_names = stage_();
    // Reset so that a code left by the name check cannot be recorded for a failure of the hash
    // check.
    code = {};
    if (grpc::Status s =
            check_selection_subset_hash(request_.selection, names_, &subset_hash_, &code);
        !s.ok()) {
      return record_code(recorder_, code, std::move(s));
    }
    timings_.subset_hash = stage_();
    return grpc::Status::OK;
  }

  // The storage table of the binding's layout, the destinations the client's target index
  // places in it, and the checks that they lie within its storages.
  grpc::Status place_target_() {
    // Helpers that are handed the recorder get no second record here, and their status is simply
    // returned.
    if (grpc::Status s = build_target_storage_table(request_.target_layout, recorder_, table_);
        !s.ok()) {
      return s;
    }
    timings_.storage_layout = stage_();
    absl::StatusOr<MappedTargetLayout> layout =
        mapped_layout_from_target_index(plan_.target_index_json, request_.target_tensors, table_);
    if (!layout.ok()) return record_plan_failure(recorder_, "layout_mismatch", layout.status());
    layout_ = *std::move(layout);
    timings_.mapped_layout = stage_();

    // The layout built above does not keep the parsed index, while the checks below need its total
    // size and its entries.
    absl::StatusOr<rc::ParsedCanonicalIndex> target_index =
        rc::parse_canonical_index_json(plan_.target_index_json);
    if (!target_index.ok()) {
      return record_plan_failure(recorder_, "index_parse_failed", target_index.status());
    }
    plan_.target_total_size = target_index->total_bytes;
    timings_.parse_target_index = stage_();
    // Compares the totals first: the storages' combined length against the bytes the target index
    // claims.
    if (grpc::Status s =
            check_storage_span(table_.total_length, plan_.target_total_size, recorder_);
        !s.ok()) {
      return s;
    }
    // Must stay ahead of lower_(): the base offsets were added without an overflow check, and a
    // tensor outside its storage has to be refused before copies are planned from them.
    if (grpc::Status s = check_target_tensor_placement(request_.target_tensors, *target_index,
                                                       table_.by_id, recorder_);
        !s.ok()) {
      return s;
    }
    timings_.validate_target_layout = stage_();
    return grpc::Status::OK;
  }

  // The selection's view, its narrows and its view plan.
  grpc::Status resolve_view_() {
    // The shared resolver takes a mapped-target request, so the selection is wrapped in one with
    // no other field set.
    v2::MaterializeIntoMappedTargetRequest view_request;
    *view_request.mutable_selection() = request_.selection;
    ViewSelectionErrorKind view_kind = ViewSelectionErrorKind::kNone;
    absl::StatusOr<MappedViewSelection> views = resolve_mapped_view_selection(
        view_request, request_.artifact_id, request_.view_metadata, &view_kind);
    if (!views.ok()) {
      return record_plan_failure(recorder_, view_selection_error_code(view_kind), views.status());
    }
    // Only view_ops is moved out. views->view_id is still needed further down.
    plan_.view_ops = std::move(views->view_ops);
    timings_.resolve_view = stage_();
    ViewNarrowErrorKind narrow_kind = ViewNarrowErrorKind::kNone;
    absl::StatusOr<rt::ViewNarrows> narrows =
        collect_mapped_view_narrows(plan_.view_ops, &narrow_kind);
    if (!narrows.ok()) {
      return record_plan_failure(recorder_, view_narrow_error_code(narrow_kind), narrows.status());
    }
    narrows_ = *std::move(narrows);
    timings_.view_narrows = stage_();
    // Reads the view operations just stored in plan_, then fills the plan's view plan and view_,
    // on which the remaining stages depend.
    if (grpc::Status s = resolve_mapped_view_plan(views->view_id, recorder_, plan_, view_);
        !s.ok()) {
      return s;
    }
    // The clock is advanced even when there is no view, or this time would be added to parsing the
    // source tables. Without view operations the reported figure is 0.
    const double view_plan_elapsed = stage_();
    timings_.view_plan = plan_.view_ops.has_value() ? view_plan_elapsed : 0.0;
    return grpc::Status::OK;
  }

  // An identity view counts as no view here, since it leaves the canonical index as it is.
  bool view_applies_() const {
    return plan_.view_plan.has_value() && !plan_.view_plan->is_identity;
  }
  // The one place that chooses the index, so the lowering and the identity check cannot disagree
  // on it. The reference points into plan_ and is valid until that string is replaced.
  const std::string& selected_index_json_() const {
    return view_applies_() ? plan_.view_plan->index_json : plan_.canonical_index_json;
  }

  // The realization entries over the selected and canonical tables, lowered into the target
  // byte space.
  grpc::Status lower_() {
    // Both tables are needed because the lowering takes the selected entries and the canonical
    // ones side by side. When no view applies, both are parsed from the same text.
    absl::StatusOr<rc::ParsedCanonicalIndex> canonical =
        rc::parse_canonical_index_json(plan_.canonical_index_json);
    if (!canonical.ok()) {
      return record_plan_failure(recorder_, "index_parse_failed", canonical.status());
    }
    absl::StatusOr<rc::ParsedCanonicalIndex> selected =
        rc::parse_canonical_index_json(selected_index_json_());
    if (!selected.ok()) {
      return record_plan_failure(recorder_, "index_parse_failed", selected.status());
    }
    timings_.parse_source_tables = stage_();
    // Joins what the earlier stages prepared: the destinations and base offsets from the target
    // index, the narrows of the view, and a source byte space chosen by the view id.
    absl::StatusOr<rt::RepresentationCopyPlan> lowering = rt::build_representation_realization_plan(
        request_.realization_plan, selected->entries, canonical->entries, layout_.dst_tensors,
        layout_.dst_base_offsets, narrows_, plan_byte_space(view_.view_id),
        "local_seal_then_promote",
        /*compute_identity_hashes=*/false);
    if (!lowering.ok()) return record_plan_failure(recorder_, "mapping_invalid", lowering.status());
    plan_.lowering = *std::move(lowering);
    timings_.representation_contract = stage_();
    return grpc::Status::OK;
  }

  // The selection identity is checked; the binding keeps its own selection.
  grpc::Status check_selection_identity_() {
    // Receives the resolved selection only because the resolver needs somewhere to put it, and is
    // dropped on return.
    common::v1::ArtifactSelection resolved;
    std::string_view code;
    SelectionResolutionInput input;
    input.layout_identifier = selected_index_json_();
    // Follows the presence of a view id, not view_applies_(): an identity view that has an id is
    // still a view here, although it passes no view_spec below.
    input.is_view = view_.view_id.has_value();
    input.tensor_names = names_;
    input.view_subset_hash = subset_hash_;
    // Points into view_, which outlives the call. Null unless the view changes the index and has a
    // spec.
    input.view_spec = view_applies_() && view_.view_spec.has_value() ? &*view_.view_spec : nullptr;
    input.resolved = &resolved;
    input.error_code = &code;
    if (grpc::Status s = resolve_artifact_selection(
            request_.artifact_id, view_.view_id.value_or(""), request_.selection, input);
        !s.ok()) {
      return record_code(recorder_, code, std::move(s));
    }
    timings_.selection_identity = stage_();
    return grpc::Status::OK;
  }

  // Reached only from the end of run(), so a refused resolution writes no profile line.
  void log_timings_() const {
    const StageTimings& t = timings_;
    // The total is measured from construction and includes the set-up that no stage is charged
    // for, so it can exceed the sum of the stages.
    LOG(INFO) << "mw_profile binding_realization_plan timings artifact_id=" << request_.artifact_id
              << " entries=" << request_.realization_plan.entries_size()
              << " target_tensors=" << layout_.dst_tensors.size()
              << " selected_index_bytes=" << plan_.target_index_json.size()
              << " canonical_index_bytes=" << plan_.canonical_index_json.size()
              << " selection_names_sec=" << t.selection_names
              << " subset_hash_sec=" << t.subset_hash << " storage_layout_sec=" << t.storage_layout
              << " mapped_layout_sec=" << t.mapped_layout
              << " parse_target_index_sec=" << t.parse_target_index
              << " validate_target_layout_sec=" << t.validate_target_layout
              << " resolve_view_sec=" << t.resolve_view << " view_narrows_sec=" << t.view_narrows
              << " view_plan_sec=" << t.view_plan
              << " parse_source_tables_sec=" << t.parse_source_tables
              << " representation_contract_sec=" << t.representation_contract
              << " selection_identity_sec=" << t.selection_identity
              << " collective_segments=" << plan_.lowering.collective_map.segments.size()
              << " fallback_segments=" << plan_.lowering.fallback_map.segments.size()
              << " tensor_bindings=" << plan_.lowering.contract.tensor_bindings.size()
              << " total_sec=" << std::chrono::duration<double>(Clock::now() - start_).count();
  }

  // recorder_ refers into request_, so this object must not be copied or moved: the new object
  // would still refer to the recorder of the old one.
  BindingRealizationPlanInput request_;
  const OutcomeRecorder& recorder_ = request_.recorder;
  ResolvedMappedTargetPlan& plan_;
  // Must stay declared before mark_, which is initialized from it.
  const Clock::time_point start_;
  Clock::time_point mark_;
  StageTimings timings_;
  std::vector<std::string> names_;
  std::string subset_hash_;
  TargetStorageTable table_;
  MappedTargetLayout layout_;
  rt::ViewNarrows narrows_;
  MappedViewResolution view_;
};

}  // namespace

// The resolution object is a temporary that ends with this statement, so what the caller keeps has
// to be in plan by the time run() returns.
grpc::Status resolve_binding_realization_plan(BindingRealizationPlanInput request,
                                              ResolvedMappedTargetPlan& plan) {
  return BindingPlanResolution(std::move(request), plan).run();
}

}  // namespace marrowgate::daemon::materialization_target_plan

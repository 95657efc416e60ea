// The realization builder: a binding realization plan lowered like a copy plan.
//
// Five timed phases: the scan that splits destinations into plain-copy ones and manual ones,
// the lowering of every entry (plain copies into one copy plan, the rest into realization ops),
// the copy plan builder over the plain copies, the manual destinations' coverage, bindings and
// segments, and the final contract normalisation. Every segment and span counts against one
// bound per build (kMaxPlanSegments).

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "daemon/service/materialization/realization/representation_transform_builder.h"
#include "daemon/service/materialization/realization/representation_transform_internal.h"
#include "glog/logging.h"

namespace marrowgate::daemon::representation_transform {
namespace {

namespace view = store::materialization::view;
using daemon::v2::BindingRealizationEntry;
using view::BindingOpKind;
using view::FillRule;
using view::FragmentRole;
using view::SourceFragment;
using view::TensorBinding;

// One entry of a manual destination.
struct RealizationOp {
  const BindingRealizationEntry* entry = nullptr;
  BindingOpKind kind = BindingOpKind::kExactCopy;
  CoordinateSelection source;  // in the stored (possibly narrowed) tensor's coordinates
  CoordinateSelection destination;
};

absl::Status bad_entry(int i, std::string_view text) {
  return absl::InvalidArgumentError(absl::StrCat("realization entry ", i, " ", common::av(text)));
}

std::optional<ViewNarrow> narrow_of(const ViewNarrows& narrows, const std::string& name) {
  const auto it = narrows.find(name);
  if (it == narrows.end()) return std::nullopt;
  return it->second;
}

absl::StatusOr<RealizationOp> lower_realization_copy_entry(int i,
                                                           const BindingRealizationEntry& entry,
                                                           const CanonicalIndexEntry& source_entry,
                                                           const TensorSpec& dst_spec,
                                                           const ViewNarrows& view_narrows) {
  if (entry.source_name().empty()) return bad_entry(i, "copy requires source_name");
  const TensorSpec src_spec = make_source_tensor_spec(entry.source_name(), source_entry);
  if (source_entry.dtype != dst_spec.dtype) {
    return bad_entry(
        i, absl::StrCat("dtype mismatch: ", entry.source_name(), "(", source_entry.dtype, ") -> ",
                        entry.dst_name(), "(", dst_spec.dtype, ")"));
  }
  if (!view::is_row_major_contiguous(source_entry.shape, source_entry.stride)) {
    return bad_entry(i, absl::StrCat("source '", entry.source_name(), "' must be contiguous"));
  }
  if (!view::is_row_major_contiguous(dst_spec.shape, dst_spec.stride)) {
    return bad_entry(i, absl::StrCat("target '", entry.dst_name(), "' must be contiguous"));
  }
  RealizationOp op;
  op.entry = &entry;
  MG_ASSIGN_OR_RETURN(
      op.source, resolve_realization_ranges("realization", i, entry.source_name(), src_spec,
                                            entry.source_ranges(),
                                            narrow_of(view_narrows, entry.source_name()), true));
  MG_ASSIGN_OR_RETURN(op.destination,
                      resolve_realization_ranges("realization", i, entry.dst_name(), dst_spec,
                                                 entry.dst_ranges(), std::nullopt, false));
  if (squeeze_selected_shape(src_spec.shape, op.source.axes) !=
      squeeze_selected_shape(dst_spec.shape, op.destination.axes)) {
    return bad_entry(i, absl::StrCat("shape mismatch for ", entry.dst_name()));
  }
  op.kind = entry.source_ranges().empty() && entry.dst_ranges().empty() ? BindingOpKind::kExactCopy
                                                                        : BindingOpKind::kSliceCopy;
  return op;
}

// Pairs source and destination spans of equal total length into segments.
absl::Status walk_segments(const std::vector<ByteSpan>& src, const std::vector<ByteSpan>& dst,
                           uint64_t budget, std::vector<ByteRangeSegment>& out) {
  size_t si = 0, di = 0;
  uint64_t s_off = 0, s_rem = 0, d_off = 0, d_rem = 0;
  if (!src.empty()) s_off = src[0].offset, s_rem = src[0].length;
  if (!dst.empty()) d_off = dst[0].offset, d_rem = dst[0].length;
  uint64_t made = 0;
  while (si < src.size() && di < dst.size()) {
    const uint64_t length = std::min(s_rem, d_rem);
    if (++made > budget) {
      return absl::InvalidArgumentError(absl::StrCat(
          "realization makes more segments than one plan may hold (", kMaxPlanSegments, ")"));
    }
    out.push_back(
        ByteRangeSegment{store::loader::ByteRangeSegmentKind::kSource, d_off, length, s_off, 0});
    const bool source_done = s_rem <= d_rem;
    s_off += length;
    if (source_done) {
      if (++si < src.size()) s_off = src[si].offset, s_rem = src[si].length;
    } else {
      s_rem -= length;
    }
    d_off += length;
    d_rem -= length;
    if (d_rem == 0 && ++di < dst.size()) d_off = dst[di].offset, d_rem = dst[di].length;
  }
  if (si != src.size() || di != dst.size()) {
    return absl::InternalError("copy coordinate segment construction ended early");
  }
  return absl::OkStatus();
}

uint64_t span_bytes(const std::vector<ByteSpan>& spans) {
  uint64_t total = 0;
  for (const ByteSpan& s : spans) total = internal::sat_add_u64(total, s.length);
  return total;
}

// The op's source selection back in the canonical tensor's coordinates, beside its canonical
// source_spec, as the copy plan builder's bindings carry them.
CoordinateSelection canonical_source_range(const CoordinateSelection& stored,
                                           const std::optional<ViewNarrow>& narrow) {
  CoordinateSelection out = stored;
  if (!narrow.has_value()) return out;
  for (AxisRange& axis : out.axes) {
    if (axis.dim == narrow->dim) {
      axis.start += narrow->start;
      axis.end += narrow->start;
    }
  }
  return out;
}

// What every step of one build reads: the indexes, the destinations and the view's narrows.
struct RealizationInputs {
  const CanonicalIndex& source_index;
  const CanonicalIndex& canonical_index;
  const MappedTensors& dst_tensors;
  const BaseOffsets& dst_base_offsets;
  const ViewNarrows& view_narrows;
};

// The destinations that are realized here: one entry that is not a plain copy makes its whole
// destination manual.
absl::flat_hash_set<std::string> manual_destinations(const daemon::v2::BindingRealizationPlan& plan,
                                                     size_t reserve) {
  absl::flat_hash_set<std::string> manual;
  manual.reserve(reserve);
  for (const BindingRealizationEntry& entry : plan.entries()) {
    const bool plain = entry.op_kind() == daemon::v2::BINDING_REALIZATION_OP_KIND_COPY &&
                       entry.source_ranges_size() <= 1 && entry.dst_ranges_size() <= 1;
    if (!plain) manual.insert(entry.dst_name());
  }
  return manual;
}

// The entries lowered: plain copies into one copy plan, the manual destinations' entries into
// realization ops by destination.
struct LoweredRealization {
  daemon::v2::CopyPlan copy_plan;
  absl::flat_hash_map<std::string, std::vector<RealizationOp>> ops_by_dst;
  size_t manual_entry_count = 0;
};

// The destination an entry names, as a tensor spec at its base offset in the target.
absl::StatusOr<TensorSpec> entry_destination_spec(int i, const BindingRealizationEntry& entry,
                                                  const RealizationInputs& in) {
  if (entry.dst_name().empty()) return bad_entry(i, "missing dst_name");
  const auto dst_it = in.dst_tensors.find(entry.dst_name());
  if (dst_it == in.dst_tensors.end()) {
    return bad_entry(
        i, absl::StrCat("references unknown destination tensor '", entry.dst_name(), "'"));
  }
  const auto base_it = in.dst_base_offsets.find(entry.dst_name());
  if (base_it == in.dst_base_offsets.end()) {
    return bad_entry(i, absl::StrCat("destination tensor '", entry.dst_name(),
                                     "' is missing target layout metadata"));
  }
  return make_dst_tensor_spec(entry.dst_name(), dst_it->second, base_it->second);
}

void append_plain_copy(const BindingRealizationEntry& entry, daemon::v2::CopyPlan& lowered) {
  daemon::v2::CopyPlanEntry* copy = lowered.add_entries();
  copy->set_ckpt_name(entry.source_name());
  copy->set_dst_name(entry.dst_name());
  auto set_range = [](const daemon::v2::BindingRealizationRange& from,
                      daemon::v2::CopyPlanRange* to) {
    to->set_dim(from.dim());
    to->set_start(from.start());
    to->set_end(from.end());
  };
  if (entry.source_ranges_size() == 1)
    set_range(entry.source_ranges(0), copy->mutable_ckpt_range());
  if (entry.dst_ranges_size() == 1) set_range(entry.dst_ranges(0), copy->mutable_dst_range());
}

// The source index entry of the tensor a copy or scalar fill reads.
absl::StatusOr<const CanonicalIndexEntry*> entry_source(int i, const BindingRealizationEntry& entry,
                                                        const CanonicalIndex& source_index) {
  const auto src_it = source_index.find(entry.source_name());
  if (src_it == source_index.end()) {
    return bad_entry(i,
                     absl::StrCat("references unknown source tensor '", entry.source_name(), "'"));
  }
  return &src_it->second;
}

// An op of `kind` over the entry's destination ranges.
absl::StatusOr<RealizationOp> destination_op(int i, const BindingRealizationEntry& entry,
                                             BindingOpKind kind, const TensorSpec& dst_spec) {
  RealizationOp op;
  op.entry = &entry;
  op.kind = kind;
  MG_ASSIGN_OR_RETURN(op.destination,
                      resolve_realization_ranges("realization", i, entry.dst_name(), dst_spec,
                                                 entry.dst_ranges(), std::nullopt, false));
  return op;
}

absl::StatusOr<RealizationOp> lower_scalar_fill_entry(int i, const BindingRealizationEntry& entry,
                                                      const TensorSpec& dst_spec,
                                                      const RealizationInputs& in) {
  if (entry.source_name().empty()) return bad_entry(i, "scalar fill requires source_name");
  MG_ASSIGN_OR_RETURN(const CanonicalIndexEntry* source, entry_source(i, entry, in.source_index));
  MG_ASSIGN_OR_RETURN(RealizationOp op,
                      destination_op(i, entry, BindingOpKind::kScalarFromSource, dst_spec));
  const TensorSpec src_spec = make_source_tensor_spec(entry.source_name(), *source);
  MG_ASSIGN_OR_RETURN(
      op.source, resolve_realization_ranges("realization", i, entry.source_name(), src_spec,
                                            entry.source_ranges(),
                                            narrow_of(in.view_narrows, entry.source_name()), true));
  bool one_element = op.source.axes.size() == src_spec.shape.size();
  for (const AxisRange& axis : op.source.axes) one_element &= axis.end == axis.start + 1;
  if (!one_element) {
    return bad_entry(i, absl::StrCat("source '", entry.source_name(),
                                     "' scalar fill requires one source range per "
                                     "dimension"));
  }
  return op;
}

// One entry of a manual destination as its realization op.
absl::StatusOr<RealizationOp> lower_manual_entry(int i, const BindingRealizationEntry& entry,
                                                 const TensorSpec& dst_spec,
                                                 const RealizationInputs& in) {
  switch (entry.op_kind()) {
    case daemon::v2::BINDING_REALIZATION_OP_KIND_COPY: {
      if (entry.source_name().empty()) return bad_entry(i, "copy requires source_name");
      MG_ASSIGN_OR_RETURN(const CanonicalIndexEntry* source,
                          entry_source(i, entry, in.source_index));
      return lower_realization_copy_entry(i, entry, *source, dst_spec, in.view_narrows);
    }
    case daemon::v2::BINDING_REALIZATION_OP_KIND_CONST_FILL:
      if (entry.fill_value().empty()) return bad_entry(i, "const fill requires fill_value");
      return destination_op(i, entry, BindingOpKind::kConstFill, dst_spec);
    case daemon::v2::BINDING_REALIZATION_OP_KIND_SCALAR_FILL:
      return lower_scalar_fill_entry(i, entry, dst_spec, in);
    default:
      return bad_entry(i, "has unsupported op_kind");
  }
}

absl::StatusOr<LoweredRealization> lower_realization_entries(
    const daemon::v2::BindingRealizationPlan& plan, const absl::flat_hash_set<std::string>& manual,
    size_t reserve, const RealizationInputs& in) {
  LoweredRealization out;
  out.ops_by_dst.reserve(std::min(manual.size(), reserve));
  out.copy_plan.set_version(1);
  for (int i = 0; i < plan.entries_size(); ++i) {
    const BindingRealizationEntry& entry = plan.entries(i);
    MG_ASSIGN_OR_RETURN(const TensorSpec dst_spec, entry_destination_spec(i, entry, in));
    if (entry.op_kind() == daemon::v2::BINDING_REALIZATION_OP_KIND_COPY &&
        !manual.contains(entry.dst_name())) {
      if (entry.source_name().empty()) return bad_entry(i, "copy requires source_name");
      append_plain_copy(entry, out.copy_plan);
      continue;
    }
    MG_ASSIGN_OR_RETURN(RealizationOp op, lower_manual_entry(i, entry, dst_spec, in));
    out.ops_by_dst[entry.dst_name()].push_back(std::move(op));
    ++out.manual_entry_count;
  }
  return out;
}

// The copy plan builder over the plain copies; an empty plan where there are none.
absl::StatusOr<RepresentationCopyPlan> plan_plain_copies(
    const daemon::v2::CopyPlan& lowered, const RealizationInputs& in,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family) {
  if (lowered.entries_size() > 0) {
    return build_representation_copy_plan(lowered, in.source_index, in.canonical_index,
                                          in.dst_tensors, in.dst_base_offsets, in.view_narrows,
                                          source_byte_space, family,
                                          /*compute_identity_hashes=*/false);
  }
  RepresentationCopyPlan result;
  result.collective_map = ByteRangeMap{0, 1, {}};
  result.fallback_map = ByteRangeMap{0, 1, {}};
  result.contract.source_byte_space = source_byte_space;
  result.contract.family = std::string(family);
  return result;
}

// What is left of the one segment and span bound of a build.
struct SegmentBudget {
  uint64_t left = 0;
  void take(uint64_t n) { left -= std::min(n, left); }
};

// The whole byte span of a destination in its own coordinates, once its entries are found to
// tile it exactly: no overlap, no gap, nothing left over.
absl::StatusOr<ByteSpan> check_destination_coverage(const std::string& d, const TensorSpec& s0,
                                                    const std::vector<RealizationOp>& ops,
                                                    SegmentBudget& budget) {
  MG_ASSIGN_OR_RETURN(const std::vector<ByteSpan> whole,
                      coordinate_byte_spans_bounded(s0, {}, false, budget.left));
  if (whole.size() != 1) {
    return absl::InvalidArgumentError(absl::StrCat("realization destination '", d,
                                                   "' must lower to one contiguous coverage span"));
  }
  std::vector<ByteSpan> intervals;
  for (const RealizationOp& op : ops) {
    MG_ASSIGN_OR_RETURN(std::vector<ByteSpan> spans,
                        coordinate_byte_spans_bounded(s0, op.destination, false, budget.left));
    budget.take(spans.size());
    intervals.insert(intervals.end(), spans.begin(), spans.end());
  }
  std::sort(intervals.begin(), intervals.end(), [](const ByteSpan& a, const ByteSpan& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  uint64_t cursor = whole[0].offset;
  for (const ByteSpan& span : intervals) {
    if (span.offset < cursor) {
      return absl::InvalidArgumentError(
          absl::StrCat("realization entries for '", d, "' have overlapping destination ranges"));
    }
    if (span.offset > cursor) {
      return absl::InvalidArgumentError(
          absl::StrCat("realization entries for '", d, "' have gaps in destination coverage"));
    }
    cursor = span.offset + span.length;
  }
  if (cursor != whole[0].offset + whole[0].length) {
    return absl::InvalidArgumentError(
        absl::StrCat("realization entries for '", d, "' do not cover the full destination range"));
  }
  return whole[0];
}

// A manual destination placed in the target: its spec at its base offset and the end of its
// bytes.
struct ManualDestination {
  const std::string& name;
  TensorSpec spec;
  uint64_t base = 0;
  uint64_t end = 0;
};

// The segments of one copy op, each checked inside its stored source tensor and its
// destination, and the copy counted in the plan's totals.
absl::Status segment_copy_op(const ManualDestination& dst, const RealizationOp& op,
                             const RealizationInputs& in, SegmentBudget& budget,
                             std::vector<ByteRangeSegment>& segments,
                             RepresentationCopyPlan& result) {
  const BindingRealizationEntry& entry = *op.entry;
  const CanonicalIndexEntry& stored = in.source_index.at(entry.source_name());
  const TensorSpec src_spec = make_source_tensor_spec(entry.source_name(), stored);
  MG_ASSIGN_OR_RETURN(const std::vector<ByteSpan> src_spans,
                      coordinate_byte_spans_bounded(src_spec, op.source, true, budget.left));
  budget.take(src_spans.size());
  MG_ASSIGN_OR_RETURN(const std::vector<ByteSpan> dst_spans,
                      coordinate_byte_spans_bounded(dst.spec, op.destination, false, budget.left));
  budget.take(dst_spans.size());
  const uint64_t bytes = span_bytes(src_spans);
  if (bytes != span_bytes(dst_spans)) {
    return absl::InvalidArgumentError("copy coordinate byte sizes do not match");
  }
  const size_t first_new = segments.size();
  MG_RETURN_IF_ERROR(walk_segments(src_spans, dst_spans, budget.left, segments));
  budget.take(segments.size() - first_new);
  uint64_t src_end = 0;
  if (!internal::add_u64(stored.offset, stored.size, src_end)) src_end = UINT64_MAX;
  for (size_t k = first_new; k < segments.size(); ++k) {
    MG_RETURN_IF_ERROR(internal::check_segment_inside(
        absl::StrCat("realization entry for '", dst.name, "'"), segments[k].src_offset,
        segments[k].dst_offset, segments[k].length, stored.offset, src_end, dst.base, dst.end));
  }
  if (!internal::add_u64(result.total_bytes_copied, bytes, result.total_bytes_copied)) {
    return absl::InvalidArgumentError("realization copies more than 2^64 bytes");
  }
  ++result.collective_candidates;
  result.collective_bytes = internal::sat_add_u64(result.collective_bytes, bytes);
  return absl::OkStatus();
}

// One op of a manual destination as its tensor binding; a copy's bytes also become segments.
absl::Status bind_realization_op(const ManualDestination& dst, const RealizationOp& op,
                                 const RealizationInputs& in, SegmentBudget& budget,
                                 std::vector<ByteRangeSegment>& segments,
                                 RepresentationCopyPlan& result) {
  const BindingRealizationEntry& entry = *op.entry;
  TensorBinding binding;
  binding.dst_name = dst.name;
  binding.dst_spec = dst.spec;
  binding.op_kind = op.kind;
  if (op.kind == BindingOpKind::kConstFill) {
    binding.fill_rule = FillRule{
        std::vector<uint8_t>(entry.fill_value().begin(), entry.fill_value().end()), op.destination};
    result.contract.tensor_bindings.push_back(std::move(binding));
    return absl::OkStatus();
  }
  const auto canonical = in.canonical_index.find(entry.source_name());
  if (canonical == in.canonical_index.end()) {
    return absl::InvalidArgumentError(
        absl::StrCat("realization entry references unknown canonical source tensor '",
                     entry.source_name(), "'"));
  }
  const std::optional<ViewNarrow> narrow = narrow_of(in.view_narrows, entry.source_name());
  binding.sources.push_back(SourceFragment{
      make_source_tensor_spec(entry.source_name(), canonical->second),
      canonical_source_range(op.source, narrow), op.destination, FragmentRole::kDefault});
  result.contract.tensor_bindings.push_back(std::move(binding));
  if (op.kind != BindingOpKind::kExactCopy && op.kind != BindingOpKind::kSliceCopy) {
    return absl::OkStatus();
  }
  return segment_copy_op(dst, op, in, budget, segments, result);
}

// A manual destination: its coverage checked, then each of its ops bound.
absl::Status realize_manual_destination(
    const std::string& d, const std::vector<RealizationOp>& ops, const RealizationInputs& in,
    SegmentBudget& budget,
    absl::flat_hash_map<std::string, std::vector<ByteRangeSegment>>& segments_by_dst,
    RepresentationCopyPlan& result) {
  const MappedTensorEntry& dst_entry = in.dst_tensors.at(d);
  const TensorSpec s0 = make_dst_tensor_spec(d, dst_entry, 0);
  MG_ASSIGN_OR_RETURN(const ByteSpan whole, check_destination_coverage(d, s0, ops, budget));

  const uint64_t base = in.dst_base_offsets.at(d);
  ManualDestination dst{d, make_dst_tensor_spec(d, dst_entry, base), base};
  if (!internal::add_u64(base, whole.length, dst.end)) {
    return absl::InvalidArgumentError(
        absl::StrCat("realization destination '", d, "' byte span overflows 64 bits"));
  }
  std::vector<ByteRangeSegment>& segments = segments_by_dst[d];
  for (const RealizationOp& op : ops) {
    MG_RETURN_IF_ERROR(bind_realization_op(dst, op, in, budget, segments, result));
  }
  return absl::OkStatus();
}

// The manual destinations realized into `result`, in name order so that the first fault
// reported does not vary; their segments join both executor maps.
absl::Status realize_manual_destinations(
    const absl::flat_hash_map<std::string, std::vector<RealizationOp>>& ops_by_dst,
    const RealizationInputs& in, RepresentationCopyPlan& result) {
  SegmentBudget budget{kMaxPlanSegments -
                       std::min<uint64_t>(result.fallback_map.segments.size(), kMaxPlanSegments)};
  std::vector<const std::string*> manual_names;
  manual_names.reserve(ops_by_dst.size());
  for (const auto& [name, ops] : ops_by_dst) manual_names.push_back(&name);
  std::sort(manual_names.begin(), manual_names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  absl::flat_hash_map<std::string, std::vector<ByteRangeSegment>> segments_by_dst;
  segments_by_dst.reserve(ops_by_dst.size());
  for (const std::string* name : manual_names) {
    MG_RETURN_IF_ERROR(realize_manual_destination(*name, ops_by_dst.at(*name), in, budget,
                                                  segments_by_dst, result));
  }
  const ByteRangeMap manual_map{
      result.fallback_map.total_bytes, 1,
      collect_dst_segments(segments_by_dst, in.dst_base_offsets, nullptr)};
  result.collective_map = merge_byte_range_maps(result.collective_map, manual_map);
  result.fallback_map = merge_byte_range_maps(result.fallback_map, manual_map);
  return absl::OkStatus();
}

}  // namespace

ByteRangeMap merge_byte_range_maps(const ByteRangeMap& first, const ByteRangeMap& second) {
  if (first.segments.empty()) return second;
  if (second.segments.empty()) return first;
  ByteRangeMap out;
  out.total_bytes = std::max(first.total_bytes, second.total_bytes);
  out.num_sources = std::max(first.num_sources, second.num_sources);
  out.segments.reserve(first.segments.size() + second.segments.size());
  size_t a = 0, b = 0;
  while (a < first.segments.size() || b < second.segments.size()) {
    const bool take_second = a == first.segments.size() ||
                             (b < second.segments.size() &&
                              second.segments[b].dst_offset < first.segments[a].dst_offset);
    out.segments.push_back(take_second ? second.segments[b++] : first.segments[a++]);
  }
  return out;
}

absl::StatusOr<RepresentationCopyPlan> build_representation_realization_plan(
    const daemon::v2::BindingRealizationPlan& plan, const CanonicalIndex& source_index,
    const CanonicalIndex& canonical_index, const MappedTensors& dst_tensors,
    const BaseOffsets& dst_base_offsets, const ViewNarrows& view_narrows,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family,
    bool compute_identity_hashes) {
  internal::PhaseClock clock;
  const RealizationInputs in{source_index, canonical_index, dst_tensors, dst_base_offsets,
                             view_narrows};
  const int entries = plan.entries_size();
  const size_t reserve = std::min<size_t>(static_cast<size_t>(entries), kMaxPlanSegments);

  const absl::flat_hash_set<std::string> manual = manual_destinations(plan, reserve);
  const double manual_scan_sec = clock.lap();

  MG_ASSIGN_OR_RETURN(LoweredRealization lowered,
                      lower_realization_entries(plan, manual, reserve, in));
  const double lower_copy_plan_sec = clock.lap();

  MG_ASSIGN_OR_RETURN(RepresentationCopyPlan result,
                      plan_plain_copies(lowered.copy_plan, in, source_byte_space, family));
  const double copy_contract_sec = clock.lap();

  MG_RETURN_IF_ERROR(realize_manual_destinations(lowered.ops_by_dst, in, result));
  const double manual_bindings_sec = clock.lap();

  MG_ASSIGN_OR_RETURN(result.contract, view::normalize_representation_contract(
                                           std::move(result.contract), compute_identity_hashes));
  const double final_normalize_sec = clock.lap();

  LOG(INFO) << "mw_profile representation_realization_plan timings"
            << " total_sec=" << clock.total() << " manual_scan_sec=" << manual_scan_sec
            << " lower_copy_plan_sec=" << lower_copy_plan_sec
            << " copy_contract_sec=" << copy_contract_sec
            << " manual_bindings_sec=" << manual_bindings_sec
            << " final_normalize_sec=" << final_normalize_sec
            << " compute_identity_hashes=" << (compute_identity_hashes ? 1 : 0)
            << " entries=" << entries << " copy_plan_entries=" << lowered.copy_plan.entries_size()
            << " manual_dst_count=" << lowered.ops_by_dst.size()
            << " manual_entry_count=" << lowered.manual_entry_count
            << " tensor_bindings=" << result.contract.tensor_bindings.size()
            << " collective_segments=" << result.collective_map.segments.size()
            << " fallback_segments=" << result.fallback_map.segments.size()
            << " total_bytes_copied=" << result.total_bytes_copied;
  return result;
}

}  // namespace marrowgate::daemon::representation_transform

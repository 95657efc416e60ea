// Range resolution and byte spans of the realization lowering: a realization entry's ranges
// become a coordinate selection, and a selection of a row-major tensor becomes its byte spans.

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "daemon/service/materialization/realization/representation_transform_builder.h"

namespace marrowgate::daemon::representation_transform {
namespace {

using common::av;

// Takes the element product of the dims from first_dim on, so {2, 3, 4} with first_dim 1 counts
// 12. The clamp lets first_dim equal or pass the rank, where subspan would otherwise be given a
// start beyond the end.
absl::StatusOr<uint64_t> inner_element_count(const std::vector<int64_t>& shape, size_t first_dim) {
  return materialization_request_common::checked_shape_element_count(
      absl::MakeConstSpan(shape).subspan(std::min(first_dim, shape.size())));
}

}  // namespace

// Turns request ranges into axes that are in bounds, non-empty, unique per dim and sorted. A dim
// with no range gets no axis, which coordinate_byte_spans_bounded reads as the whole extent.
absl::StatusOr<CoordinateSelection> resolve_realization_ranges(
    std::string_view prefix, int entry_index, std::string_view tensor_name, const TensorSpec& spec,
    const google::protobuf::RepeatedPtrField<daemon::v2::BindingRealizationRange>& ranges,
    const std::optional<ViewNarrow>& narrow, bool is_source) {
  const std::string head = absl::StrCat(av(prefix), " entry ", entry_index);
  CoordinateSelection selection;
  const int64_t rank = static_cast<int64_t>(spec.shape.size());
  if (rank == 0) {
    if (!ranges.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat(head, " scalar tensor '", av(tensor_name), "' does not accept ranges"));
    }
    return selection;
  }
  const std::string tensor = absl::StrCat(head, " tensor '", av(tensor_name), "'");
  bool narrow_met = false;
  // Repeated dims are refused, so at most rank axes can survive however many ranges the request
  // carries.
  selection.axes.reserve(static_cast<size_t>(std::min<int64_t>(ranges.size(), rank)));
  for (const daemon::v2::BindingRealizationRange& range : ranges) {
    if (range.dim() < 0 || range.dim() >= rank) {
      return absl::InvalidArgumentError(
          absl::StrCat(tensor, " dim ", range.dim(), " out of range"));
    }
    for (const AxisRange& seen : selection.axes) {
      if (seen.dim == range.dim()) {
        return absl::InvalidArgumentError(absl::StrCat(tensor, " contains duplicate dims"));
      }
    }
    int64_t start = range.start(), end = range.end();
    // The range and the narrow share the base tensor's coordinates, while spec.shape is the
    // view's. With a narrow of [10, 20) the range [12, 15) becomes [2, 5), and only then can it be
    // held against the shape.
    if (narrow.has_value() && range.dim() == narrow->dim) {
      if (start < narrow->start || end > narrow->end) {
        return absl::InvalidArgumentError(absl::StrCat(head, " source range outside view bounds"));
      }
      // A shift that leaves 64 bits cannot lie inside the tensor: out of bounds below.
      if (__builtin_sub_overflow(start, narrow->start, &start) ||
          __builtin_sub_overflow(end, narrow->start, &end)) {
        // An empty range fails the start >= end test below, so the overflow is reported with the
        // same message as other bad bounds.
        start = end = 0;
      }
      narrow_met = true;
    }
    if (start < 0 || start >= end || end > spec.shape[static_cast<size_t>(range.dim())]) {
      return absl::InvalidArgumentError(absl::StrCat(tensor, " range is out of bounds"));
    }
    selection.axes.push_back(AxisRange{range.dim(), start, end});
  }
  // Without this, a source that leaves out the narrowed dim would silently select the whole view.
  // A destination may leave it out.
  if (is_source && narrow.has_value() && !narrow_met) {
    return absl::InvalidArgumentError(absl::StrCat(head, " source range required for view narrow"));
  }
  // Dims are unique by now, so the result does not depend on the order of the ranges in the
  // request.
  std::sort(selection.axes.begin(), selection.axes.end(),
            [](const AxisRange& a, const AxisRange& b) { return a.dim < b.dim; });
  return selection;
}

// Unit extents go whether or not they were selected: {4, 8, 3} with [1, 2) on dim 0 becomes {1, 8,
// 3} and then {8, 3}. An axis outside the shape is ignored.
std::vector<int64_t> squeeze_selected_shape(const std::vector<int64_t>& shape,
                                            const std::vector<AxisRange>& axes) {
  std::vector<int64_t> extents = shape;
  for (const AxisRange& axis : axes) {
    if (axis.dim >= 0 && static_cast<size_t>(axis.dim) < extents.size()) {
      extents[static_cast<size_t>(axis.dim)] = axis.end - axis.start;
    }
  }
  std::erase(extents, 1);
  return extents;
}

absl::StatusOr<std::vector<ByteSpan>> coordinate_byte_spans(const TensorSpec& spec,
                                                            const CoordinateSelection& selection,
                                                            bool include_storage_offset) {
  return coordinate_byte_spans_bounded(spec, selection, include_storage_offset, kMaxPlanSegments);
}

// Picks a unit and a base offset, answers scalars directly, and otherwise sets a [lo, hi) window
// per dim for the row-major walk. Callers choose the span limit here; coordinate_byte_spans uses
// the plan's.
absl::StatusOr<std::vector<ByteSpan>> coordinate_byte_spans_bounded(
    const TensorSpec& spec, const CoordinateSelection& selection, bool include_storage_offset,
    uint64_t max_spans) {
  if (spec.element_size == 0 && spec.logical_length == 0) {
    return absl::InvalidArgumentError("tensor requires non-zero element_size or logical_length");
  }
  const absl::Status overflow = absl::InvalidArgumentError(
      absl::StrCat("tensor '", spec.name, "' byte span overflows 64 bits"));
  const uint64_t unit = spec.element_size != 0 ? spec.element_size : spec.logical_length;
  uint64_t base = spec.logical_offset;
  // The storage offset counts units, not bytes: 3 units of 4 bytes move the base by 12.
  if (include_storage_offset) {
    uint64_t shift = 0;
    if (__builtin_mul_overflow(unit, spec.storage_offset, &shift) ||
        __builtin_add_overflow(base, shift, &base)) {
      return overflow;
    }
  }
  if (selection.selects_scalar || spec.shape.empty()) {
    // Compares against the room left above base, since base + unit itself could wrap.
    if (unit > UINT64_MAX - base) return overflow;
    return std::vector<ByteSpan>{{base, unit}};
  }
  if (!store::materialization::view::is_row_major_contiguous(spec.shape, spec.stride)) {
    return absl::InvalidArgumentError(
        "multi-axis realization requires row-major contiguous tensors");
  }
  const size_t rank = spec.shape.size();
  store::materialization::view::RowMajorSpanWalk walk{
      .shape = spec.shape,
      .stride = spec.stride,
      .unit = unit,
      .base = base,
      .lo = std::vector<int64_t>(rank, 0),
      .hi = spec.shape,
      .inner_count = &inner_element_count,
      .overflow = overflow,
      .max_spans = max_spans,
      .too_many = absl::InvalidArgumentError(absl::StrCat(
          "tensor '", spec.name, "' selection lowers to more byte spans than one plan may hold (",
          kMaxPlanSegments, ")"))};
  for (const AxisRange& axis : selection.axes) {
    // Resolved selections only; anything else is refused rather than indexed out of range.
    if (axis.dim < 0 || static_cast<size_t>(axis.dim) >= rank || axis.start < 0 ||
        axis.start > axis.end || axis.end > spec.shape[static_cast<size_t>(axis.dim)]) {
      return absl::InvalidArgumentError(
          absl::StrCat("tensor '", spec.name, "' selection is out of bounds"));
    }
    // Dims without an axis keep the full window set above. An axis with start equal to end is
    // accepted here, unlike in resolve_realization_ranges.
    walk.lo[static_cast<size_t>(axis.dim)] = axis.start;
    walk.hi[static_cast<size_t>(axis.dim)] = axis.end;
  }
  std::vector<ByteSpan> spans;
  MG_RETURN_IF_ERROR(store::materialization::view::walk_row_major_spans(walk, spans));
  // A successful result therefore holds at least one span, though a span may have length zero, as
  // for shape {0, 4}.
  if (spans.empty()) return absl::InvalidArgumentError("coordinate produced no byte spans");
  return spans;
}

}  // namespace marrowgate::daemon::representation_transform

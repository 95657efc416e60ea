// The copy plan builder and the pieces the realization builder shares with it.
//
// A build runs four timed phases: per entry checks and segments (build_segments), coverage of
// every named destination along its slice dim (validate_intervals), one contract binding per
// destination with its collective classification and the two segment maps (build_bindings), and
// contract normalisation (normalize). Nothing of a failed build survives.

#include "daemon/service/materialization/realization/representation_transform_builder.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "daemon/service/materialization/realization/representation_transform_internal.h"
#include "glog/logging.h"

namespace marrowgate::daemon::representation_transform {
namespace {

namespace view = store::materialization::view;
using daemon::v2::CopyPlanRange;
using materialization_request_common::checked_shape_element_count;
using materialization_request_common::dtype_element_size;
using view::BindingOpKind;
using view::FragmentRole;
using view::SourceFragment;
using view::TensorBinding;

absl::Status entry_error(size_t i, std::string_view text) {
  return absl::InvalidArgumentError(absl::StrCat("copy_plan entry ", i, " ", common::av(text)));
}

// One plan entry seen from its destination, exactly as the plan gives it.
struct CandidateRecord {
  std::string ckpt_name;
  // Stays -1 when the entry has no range at all, although such an entry is lowered along dim 0.
  int32_t dim = -1;
  // Held in the plan's coordinates, without the shift that a view narrow applies to the segments'
  // source range.
  std::optional<CopyPlanRange> ckpt_range;
  std::optional<CopyPlanRange> dst_range;
};

// A half-open slice of one destination along its slice dim. An entry without a destination range
// is recorded with the full extent filled in.
struct Interval {
  int64_t start = 0, end = 0;
  size_t entry = 0;
};

// Filled entry by entry in the first phase and read by the later ones. The maps are keyed by
// destination name.
struct CopyTables {
  // Grows in plan order across all entries, so its size is also the count held against the plan's
  // segment limit.
  std::vector<ByteRangeSegment> segments;
  absl::flat_hash_map<std::string, std::vector<ByteRangeSegment>> segments_by_dst;
  absl::flat_hash_map<std::string, std::vector<Interval>> interval_groups;
  absl::flat_hash_map<std::string, int32_t> slice_dims;
  absl::flat_hash_map<std::string, std::vector<CandidateRecord>> candidates;
};

// The first entry for a destination fixes its slice dim, because validate_intervals can only line
// up intervals along one axis. An entry without ranges counts as dim 0, so pairing it with a dim 1
// entry for the same destination fails here.
absl::Status record_dst_interval(size_t i, const std::string& dst_name, const CopyPlanRange& range,
                                 CopyTables& tables) {
  auto [it, inserted] = tables.slice_dims.try_emplace(dst_name, range.dim());
  if (!inserted && it->second != range.dim()) {
    return absl::InvalidArgumentError(
        absl::StrCat("copy_plan entry ", i, " mixes slice dims for ", dst_name));
  }
  tables.interval_groups[dst_name].push_back(Interval{range.start(), range.end(), i});
  return absl::OkStatus();
}

// Presence is passed separately because a protobuf getter returns a default message for an unset
// field, which would look like a real range of dim 0 and [0, 0).
std::optional<CopyPlanRange> optional_range(bool present, const CopyPlanRange& range) {
  if (!present) return std::nullopt;
  return range;
}

// The segments of one checked entry, appended to `out`.
struct EntryGeometry {
  uint64_t element_size = 0;            // E, the source's
  uint64_t dst_element_size = 0;        // Ed
  uint64_t src_base = 0;                // P
  // These bounds come from the index entry's offset and size. The storage offset moves src_base
  // but not this window.
  uint64_t src_begin = 0, src_end = 0;  // the source entry's bytes
  uint64_t dst_base = 0;                // B
  uint64_t dst_end = 0;                 // B + the destination tensor's bytes
  // A scalar is stored here as shape {1} with stride {1}, so the code below can index element 0
  // without a special case.
  std::vector<int64_t> src_shape, src_stride, dst_stride;
  int32_t dim = 0;
  // The source slice is [s0, s1), already shifted for a view narrow, and t0 is where it lands. The
  // segment length is taken from the source slice.
  int64_t s0 = 0, s1 = 0, t0 = 0;
};

// A dim 0 slice of a row-major tensor is one run of bytes, so it makes one segment. A dim 1 slice
// is broken at each row and makes one segment per index of axis 0. On an error, segments already
// appended stay in out, so the caller has to give up the whole build.
absl::Status make_entry_segments(size_t i, const EntryGeometry& g, uint64_t made_so_far,
                                 std::vector<ByteRangeSegment>& out) {
  const absl::Status overflow = entry_error(i, "byte offsets overflow 64 bits");
  uint64_t inner = 1;
  // Counts the elements behind one index of the sliced dim: for shape {4, 8, 3} and dim 1 this is
  // 3.
  for (size_t k = static_cast<size_t>(g.dim) + 1; k < g.src_shape.size(); ++k) {
    if (!internal::mul_u64(inner, static_cast<uint64_t>(g.src_shape[k]), inner)) return overflow;
  }
  const uint64_t rows = g.dim == 0 ? 1 : static_cast<uint64_t>(g.src_shape[0]);
  // Checked before the reserve, so an oversized entry is refused without allocating for it. The
  // min keeps the unsigned subtraction from wrapping when the count is already past the limit.
  if (rows > kMaxPlanSegments - std::min(made_so_far, kMaxPlanSegments)) {
    return absl::InvalidArgumentError(absl::StrCat("copy_plan entry ", i, " makes more than ",
                                                   kMaxPlanSegments, " segments in one plan"));
  }
  uint64_t length = 0;
  // Every segment of an entry has the same length. Columns [2, 4) with inner 3 and 2-byte elements
  // give 2 * 2 * 3 = 12 bytes.
  if (!internal::mul_chain({static_cast<uint64_t>(g.s1 - g.s0), g.element_size, inner}, length)) {
    return overflow;
  }
  out.reserve(out.size() + rows);
  for (uint64_t m = 0; m < rows; ++m) {
    uint64_t src_elem = 0, dst_elem = 0, src = 0, dst = 0;
    const uint64_t ss = static_cast<uint64_t>(g.s0), tt = static_cast<uint64_t>(g.t0);
    if (g.dim == 0) {
      if (!internal::mul_u64(ss, static_cast<uint64_t>(g.src_stride[0]), src_elem) ||
          !internal::mul_u64(tt, static_cast<uint64_t>(g.dst_stride[0]), dst_elem)) {
        return overflow;
      }
    } else {
      // Element index is m * stride[0] + start * stride[1] on each side. With strides {8, 1},
      // start 2 and row 1 that is 10, or byte 20 past the base for 2-byte elements.
      uint64_t a = 0, b = 0, c = 0, d = 0;
      if (!internal::mul_u64(m, static_cast<uint64_t>(g.src_stride[0]), a) ||
          !internal::mul_u64(ss, static_cast<uint64_t>(g.src_stride[1]), b) ||
          !internal::add_u64(a, b, src_elem) ||
          !internal::mul_u64(m, static_cast<uint64_t>(g.dst_stride[0]), c) ||
          !internal::mul_u64(tt, static_cast<uint64_t>(g.dst_stride[1]), d) ||
          !internal::add_u64(c, d, dst_elem)) {
        return overflow;
      }
    }
    // Each side is scaled by its own element size before its base is added, since strides count
    // elements.
    if (!internal::mul_u64(src_elem, g.element_size, src) ||
        !internal::add_u64(g.src_base, src, src) ||
        !internal::mul_u64(dst_elem, g.dst_element_size, dst) ||
        !internal::add_u64(g.dst_base, dst, dst)) {
      return overflow;
    }
    // The offsets follow from shapes and strides, while the source window follows from the index
    // entry's stated size. The two can disagree, for instance when a storage offset pushes the
    // last row past the entry's end.
    MG_RETURN_IF_ERROR(internal::check_segment_inside(absl::StrCat("copy_plan entry ", i), src, dst,
                                                      length, g.src_begin, g.src_end, g.dst_base,
                                                      g.dst_end));
    out.push_back(
        ByteRangeSegment{store::loader::ByteRangeSegmentKind::kSource, dst, length, src, 0});
  }
  return absl::OkStatus();
}

// Phase 1 for one entry.
absl::Status lower_copy_entry(size_t i, const daemon::v2::CopyPlanEntry& entry,
                              const CanonicalIndex& source_index, const MappedTensors& dst_tensors,
                              const BaseOffsets& dst_base_offsets, const ViewNarrows& view_narrows,
                              CopyTables& tables, uint64_t& total_bytes_copied) {
  if (entry.ckpt_name().empty()) {
    return absl::InvalidArgumentError("copy_plan entry missing ckpt_name");
  }
  if (entry.dst_name().empty()) {
    return absl::InvalidArgumentError("copy_plan entry missing dst_name");
  }
  const auto src_it = source_index.find(entry.ckpt_name());
  if (src_it == source_index.end()) {
    return absl::InvalidArgumentError("copy_plan references unknown source tensor");
  }
  const auto dst_it = dst_tensors.find(entry.dst_name());
  if (dst_it == dst_tensors.end()) {
    return absl::InvalidArgumentError("copy_plan references unknown destination tensor");
  }
  // The tensor's base lives in a separate map, and without it no destination offset can be formed.
  const auto base_it = dst_base_offsets.find(entry.dst_name());
  if (base_it == dst_base_offsets.end()) {
    return absl::InvalidArgumentError(
        "copy_plan references destination tensor without base offset");
  }
  const CanonicalIndexEntry& src = src_it->second;
  const MappedTensorEntry& dst = dst_it->second;
  // The size comes from the source dtype. Equal dtypes are required next, so no conversion ever
  // happens during the copy.
  MG_ASSIGN_OR_RETURN(const uint64_t element_size, dtype_element_size(src.dtype));
  if (src.dtype != dst.dtype) {
    return entry_error(i, absl::StrCat("dtype mismatch: ", entry.ckpt_name(), "(", src.dtype,
                                       ") -> ", entry.dst_name(), "(", dst.dtype, ")"));
  }
  // make_entry_segments treats everything behind the sliced dim as one run of bytes, which holds
  // only for row-major contiguous tensors. The same goes for the destination below.
  if (!view::is_row_major_contiguous(src.shape, src.stride)) {
    return entry_error(i, absl::StrCat("source '", entry.ckpt_name(), "' must be contiguous"));
  }
  if (!view::is_row_major_contiguous(dst.shape, dst.stride)) {
    return entry_error(i, absl::StrCat("target '", entry.dst_name(), "' must be contiguous"));
  }
  if (src.shape.empty() && entry.has_ckpt_range()) {
    return entry_error(i, "source scalar must use full range");
  }
  if (dst.shape.empty() && entry.has_dst_range()) {
    return entry_error(i, "target scalar must use full range");
  }
  // When one side alone has a range, the other is later filled with its full extent along the same
  // dim.
  if (entry.has_ckpt_range() && entry.has_dst_range() &&
      entry.ckpt_range().dim() != entry.dst_range().dim()) {
    return entry_error(i, absl::StrCat("range dim mismatch (", entry.ckpt_range().dim(), " vs ",
                                       entry.dst_range().dim(), ")"));
  }
  // The destination's dim is taken first, but with both ranges present they are equal by now. An
  // entry without ranges is treated as a dim 0 slice.
  const int32_t d = entry.has_dst_range()    ? entry.dst_range().dim()
                    : entry.has_ckpt_range() ? entry.ckpt_range().dim()
                                             : 0;
  // The cast turns a negative dim into a large unsigned value, so one comparison refuses both -1
  // and 2.
  if (static_cast<uint32_t>(d) > 1) {
    return entry_error(i, absl::StrCat("dim must be 0 or 1 (got ", d, ")"));
  }
  EntryGeometry g;
  // Seen as one element along dim 0, a scalar passes through the same range checks and segment
  // code as a vector.
  g.src_shape = src.shape.empty() ? std::vector<int64_t>{1} : src.shape;
  g.src_stride = src.shape.empty() ? std::vector<int64_t>{1} : src.stride;
  const std::vector<int64_t> dst_shape = dst.shape.empty() ? std::vector<int64_t>{1} : dst.shape;
  g.dst_stride = dst.shape.empty() ? std::vector<int64_t>{1} : dst.stride;

  // Working copies: the narrow shift and the default fill below change them, while the candidate
  // record at the end still needs the entry's own ranges.
  std::optional<CopyPlanRange> src_range =
      optional_range(entry.has_ckpt_range(), entry.ckpt_range());
  std::optional<CopyPlanRange> dst_range = optional_range(entry.has_dst_range(), entry.dst_range());
  // Source ranges of a narrowed tensor are given in base coordinates and moved into the view's:
  // [12, 15) under a narrow of [10, 20) becomes [2, 5). The shift must precede
  // check_copy_plan_range, which compares against the view's shape. A range on the narrowed dim is
  // mandatory.
  if (const auto narrow = view_narrows.find(entry.ckpt_name()); narrow != view_narrows.end()) {
    const ViewNarrow& n = narrow->second;
    if (!src_range.has_value() || src_range->dim() != n.dim) {
      return entry_error(i, "source range required for view narrow");
    }
    int64_t start = 0, end = 0;
    // The bounds are tested first and the subtractions after them, so a shift that overflows is
    // reported as a range outside the view.
    if (src_range->start() < n.start || src_range->end() > n.end ||
        __builtin_sub_overflow(src_range->start(), n.start, &start) ||
        __builtin_sub_overflow(src_range->end(), n.start, &end)) {
      return entry_error(i, "source range outside view bounds");
    }
    src_range->set_start(start);
    src_range->set_end(end);
  }
  // Besides checking, these calls fill in an absent range. Both optionals hold a value afterwards,
  // which the dereferences below rely on.
  MG_RETURN_IF_ERROR(check_copy_plan_range(i, "source", g.src_shape, d, src_range));
  MG_RETURN_IF_ERROR(check_copy_plan_range(i, "target", dst_shape, d, dst_range));
  // Unit extents are ignored, so row [1, 2) of a {4, 8} source fits a destination of shape {8} as
  // well as one of {1, 8}.
  if (squeeze_sliced_shape(g.src_shape, *src_range, d) !=
      squeeze_sliced_shape(dst_shape, *dst_range, d)) {
    return entry_error(i, absl::StrCat("shape mismatch for ", entry.dst_name()));
  }
  MG_ASSIGN_OR_RETURN(const uint64_t src_elements, checked_shape_element_count(g.src_shape));
  MG_ASSIGN_OR_RETURN(const uint64_t dst_elements, checked_shape_element_count(dst_shape));
  // A dim-1 entry makes one segment per source row into the same row of the destination, so
  // both sides need the same rows; shapes that agree only once squeezed ([2, 3] into
  // [1, 2, 3]) would write past the destination.
  if (d == 1 && g.src_shape[0] != dst_shape[0]) {
    return entry_error(i, absl::StrCat("dim 1 copy needs equal extents along axis 0 (",
                                       g.src_shape[0], " vs ", dst_shape[0], ")"));
  }
  // Recorded after the shape checks and with the filled-in range, so validate_intervals sees
  // non-empty, in-bounds intervals only.
  MG_RETURN_IF_ERROR(record_dst_interval(i, entry.dst_name(), *dst_range, tables));

  const absl::Status overflow = entry_error(i, "byte offsets overflow 64 bits");
  g.element_size = element_size;
  g.dst_element_size = dst.element_size;
  g.dim = d;
  g.s0 = src_range->start();
  g.s1 = src_range->end();
  g.t0 = dst_range->start();
  g.dst_base = base_it->second;
  uint64_t shift = 0, src_bytes = 0, dst_bytes = 0;
  // For an entry at offset 100 with size 64, storage offset 3 and 2-byte elements, src_base is 106
  // while src_end stays 164. All products and sums are checked together because each feeds a
  // segment offset or a bound.
  if (!internal::mul_u64(src.storage_offset, element_size, shift) ||
      !internal::add_u64(src.offset, shift, g.src_base) ||
      !internal::add_u64(src.offset, src.size, g.src_end) ||
      !internal::mul_u64(src_elements, element_size, src_bytes) ||
      !internal::mul_u64(dst_elements, dst.element_size, dst_bytes) ||
      !internal::add_u64(g.dst_base, dst_bytes, g.dst_end)) {
    return overflow;
  }
  g.src_begin = src.offset;
  // Marks where this entry's segments start, and doubles as the number the plan has made so far.
  const size_t first_new = tables.segments.size();
  MG_RETURN_IF_ERROR(make_entry_segments(i, g, first_new, tables.segments));
  std::vector<ByteRangeSegment>& dst_segments = tables.segments_by_dst[entry.dst_name()];
  // Only the new tail is walked, so each segment is counted and filed under its destination once.
  for (size_t k = first_new; k < tables.segments.size(); ++k) {
    if (!internal::add_u64(total_bytes_copied, tables.segments[k].length, total_bytes_copied)) {
      return overflow;
    }
    dst_segments.push_back(tables.segments[k]);
  }
  // Unlike d above, this keeps -1 for an entry without ranges instead of falling back to 0.
  const int32_t record_dim = entry.has_dst_range()    ? entry.dst_range().dim()
                             : entry.has_ckpt_range() ? entry.ckpt_range().dim()
                                                      : -1;
  // The unshifted ranges are stored because bindings describe sources through canonical_index,
  // whereas the segments were computed from source_index.
  tables.candidates[entry.dst_name()].push_back(CandidateRecord{
      entry.ckpt_name(), record_dim, optional_range(entry.has_ckpt_range(), entry.ckpt_range()),
      optional_range(entry.has_dst_range(), entry.dst_range())});
  return absl::OkStatus();
}

// Requires the intervals of each named destination to tile its slice dim exactly once. For extent
// 8, [0, 3) and [3, 8) pass, [0, 3) and [4, 8) leave a gap, and [0, 5) and [3, 8) overlap. A
// destination that no entry names is not looked at.
absl::Status validate_intervals(const CopyTables& tables, const MappedTensors& dst_tensors) {
  for (const auto& [name, group] : tables.interval_groups) {
    const MappedTensorEntry& dst = dst_tensors.at(name);
    if (dst.shape.empty()) {
      // A scalar has no axis to divide, so a second entry could only write the same bytes again.
      if (group.size() != 1) {
        return absl::InvalidArgumentError("copy_plan must include one entry for scalar dst");
      }
      continue;
    }
    std::vector<Interval> sorted = group;
    std::sort(sorted.begin(), sorted.end(),
              [](const Interval& a, const Interval& b) { return a.start < b.start; });
    int64_t expected = 0;
    for (const Interval& interval : sorted) {
      // Two intervals with equal starts also land here, because intervals are non-empty and the
      // first has already moved expected past that start.
      if (interval.start < expected) {
        return absl::InvalidArgumentError("copy_plan has overlapping dst ranges");
      }
      if (interval.start > expected) {
        return absl::InvalidArgumentError("copy_plan has gaps in dst ranges");
      }
      expected = interval.end;
    }
    // Present for every group, since record_dst_interval sets the slice dim before it adds an
    // interval. The dim was also checked against this shape when the entry was lowered.
    const int32_t d = tables.slice_dims.at(name);
    if (expected != dst.shape[static_cast<size_t>(d)]) {
      return absl::InvalidArgumentError("copy_plan does not cover full dst range");
    }
  }
  return absl::OkStatus();
}

// An absent range yields no axes, which stands for the whole tensor and keeps it distinct from an
// explicit full range.
CoordinateSelection selection_of(const std::optional<CopyPlanRange>& range) {
  CoordinateSelection selection;
  if (range.has_value()) {
    selection.axes.push_back(AxisRange{range->dim(), range->start(), range->end()});
  }
  return selection;
}

// One source and one destination axis on both fragments, continuing each other.
bool continues(const SourceFragment& last, const SourceFragment& next) {
  // Source [0, 2) into [4, 6) is continued by [2, 5) into [6, 9). Dims need no comparison:
  // lower_copy_entry demands equal dims when both ranges are present, and all entries of a
  // destination share one slice dim.
  return last.source_spec == next.source_spec && last.source_range.axes.size() == 1 &&
         last.destination_range.axes.size() == 1 && next.source_range.axes.size() == 1 &&
         next.destination_range.axes.size() == 1 &&
         last.source_range.axes[0].end == next.source_range.axes[0].start &&
         last.destination_range.axes[0].end == next.destination_range.axes[0].start;
}

// Whether a single fragment is one slice with the same extents on both sides.
bool matches_one_slice(const TensorBinding& binding) {
  // Called after merging, so several entries that continue each other count as one slice here.
  // There is at least one source, because a candidate list exists only once a record was added to
  // it.
  if (binding.sources.size() > 1) return false;
  const SourceFragment& f = binding.sources[0];
  const std::vector<AxisRange>& s = f.source_range.axes;
  const std::vector<AxisRange>& t = f.destination_range.axes;
  // A whole tensor into a whole tensor qualifies without comparing extents, so shapes that differ
  // in unit dims still match.
  if (s.empty() && t.empty()) return true;
  const int64_t d = !s.empty() ? s[0].dim : t[0].dim;
  const std::vector<int64_t>& src_shape = f.source_spec.shape;
  const std::vector<int64_t>& dst_shape = binding.dst_spec.shape;
  // Ranks must be equal here, which is stricter than the squeezed comparison in lower_copy_entry.
  // Row [1, 2) of a {4, 8} source into a {8} destination is a valid copy but does not count as one
  // slice.
  if (d < 0 || d >= static_cast<int64_t>(src_shape.size()) ||
      src_shape.size() != dst_shape.size() || d >= static_cast<int64_t>(dst_shape.size())) {
    return false;
  }
  for (size_t k = 0; k < src_shape.size(); ++k) {
    const bool on_dim = static_cast<int64_t>(k) == d;
    // Only the sliced dim takes its extent from the range. A side without a range uses its full
    // shape.
    const int64_t src_extent = !s.empty() && on_dim ? s[0].end - s[0].start : src_shape[k];
    const int64_t dst_extent = !t.empty() && on_dim ? t[0].end - t[0].start : dst_shape[k];
    if (src_extent != dst_extent) return false;
  }
  return true;
}

// Makes one binding per destination: order its records, choose the kind of operation, turn records
// into fragments, join neighbours, then count it as a candidate or as rejected. Bindings are
// appended in hash map order, which is unspecified. The record lists are sorted in place.
absl::Status build_tensor_bindings(
    absl::flat_hash_map<std::string, std::vector<CandidateRecord>>& candidates,
    const CanonicalIndex& canonical_index, const MappedTensors& dst_tensors,
    const BaseOffsets& dst_base_offsets, RepresentationCopyPlan& result,
    absl::flat_hash_set<std::string>& candidate_set) {
  for (auto& [dst_name, records] : candidates) {
    // Merging below compares only adjacent fragments, so records must follow the destination's
    // order. A missing destination range covers everything and sorts as start 0.
    std::sort(records.begin(), records.end(),
              [](const CandidateRecord& a, const CandidateRecord& b) {
                const int64_t as = a.dst_range.has_value() ? a.dst_range->start() : 0;
                const int64_t bs = b.dst_range.has_value() ? b.dst_range->start() : 0;
                if (as != bs) return as < bs;
                if (a.ckpt_name != b.ckpt_name) return a.ckpt_name < b.ckpt_name;
                return a.dim < b.dim;
              });
    bool one_source = true;
    for (const CandidateRecord& r : records) one_source &= r.ckpt_name == records[0].ckpt_name;
    TensorBinding binding;
    binding.dst_name = dst_name;
    binding.dst_spec =
        make_dst_tensor_spec(dst_name, dst_tensors.at(dst_name), dst_base_offsets.at(dst_name));
    // More than one source name makes a concat, a lone entry without ranges an exact copy, and
    // anything else a slice copy. An explicit range spanning the full extent is therefore still a
    // slice copy.
    if (!one_source) {
      binding.op_kind = BindingOpKind::kConcat;
    } else if (records.size() == 1 && !records[0].ckpt_range.has_value() &&
               !records[0].dst_range.has_value()) {
      binding.op_kind = BindingOpKind::kExactCopy;
    } else {
      binding.op_kind = BindingOpKind::kSliceCopy;
    }
    binding.sources.reserve(records.size());
    for (const CandidateRecord& r : records) {
      // This is a second lookup in a different index from the one used for the segments, so a name
      // accepted in the first phase can still fail here.
      const auto canonical = canonical_index.find(r.ckpt_name);
      if (canonical == canonical_index.end()) {
        return absl::InvalidArgumentError("copy_plan references unknown canonical source tensor");
      }
      binding.sources.push_back(
          SourceFragment{make_source_tensor_spec(r.ckpt_name, canonical->second),
                         selection_of(r.ckpt_range), selection_of(r.dst_range),
                         binding.op_kind == BindingOpKind::kConcat ? FragmentRole::kConcat
                                                                   : FragmentRole::kDefault});
    }
    // Source [0, 2) into [0, 2) and [2, 4) into [2, 4) become a single fragment [0, 4), which can
    // then pass matches_one_slice. Concat fragments are left as they are, even where neighbours
    // share a source.
    if (binding.op_kind != BindingOpKind::kConcat && binding.sources.size() >= 2) {
      std::vector<SourceFragment> merged;
      merged.reserve(binding.sources.size());
      // Fragments are moved out of binding.sources one by one, so the list is replaced as a whole
      // after the loop.
      for (SourceFragment& f : binding.sources) {
        if (!merged.empty() && continues(merged.back(), f)) {
          merged.back().source_range.axes[0].end = f.source_range.axes[0].end;
          merged.back().destination_range.axes[0].end = f.destination_range.axes[0].end;
        } else {
          merged.push_back(std::move(f));
        }
      }
      binding.sources = std::move(merged);
    }
    const uint64_t bytes = binding.dst_spec.logical_length;
    // Each destination adds its full logical length once to the counter pair it falls under. The
    // sum saturates, so these statistics cannot fail a build.
    auto count = [bytes](uint64_t& n, uint64_t& total) {
      ++n;
      total = internal::sat_add_u64(total, bytes);
    };
    if (binding.op_kind == BindingOpKind::kConcat) {
      bool dim0 = true;
      for (const SourceFragment& f : binding.sources) {
        // Both ranges must be explicit and on dim 0. A concat whose entries name only destination
        // ranges has no source axis and is counted as rejected, even if it copies whole sources.
        dim0 &= f.source_range.axes.size() == 1 && f.destination_range.axes.size() == 1 &&
                f.source_range.axes[0].dim == 0 && f.destination_range.axes[0].dim == 0;
      }
      if (dim0) {
        count(result.concat_candidates, result.concat_bytes);
        candidate_set.insert(dst_name);
      } else {
        count(result.rejected_mixed_src_or_dim, result.rejected_mixed_src_or_dim_bytes);
      }
    } else if (matches_one_slice(binding)) {
      count(result.collective_candidates, result.collective_bytes);
      candidate_set.insert(dst_name);
    } else {
      // Rejection only keeps the name out of candidate_set. The binding is still added, and its
      // segments still reach the fallback map.
      count(result.rejected_non_contiguous, result.rejected_non_contiguous_bytes);
    }
    result.contract.tensor_bindings.push_back(std::move(binding));
  }
  return absl::OkStatus();
}

}  // namespace

// Checks one side of an entry along dim, and writes the full extent into range when it is absent.
// After an OK status range therefore has a value.
absl::Status check_copy_plan_range(size_t entry_index, std::string_view kind,
                                   const std::vector<int64_t>& shape, int32_t dim,
                                   std::optional<CopyPlanRange>& range) {
  const std::string head = absl::StrCat("copy_plan entry ", entry_index, " ", common::av(kind));
  if (dim < 0 || static_cast<size_t>(dim) >= shape.size()) {
    return absl::InvalidArgumentError(absl::StrCat(head, " dim ", dim, " out of range"));
  }
  if (!range.has_value()) {
    range.emplace();
    range->set_dim(dim);
    range->set_start(0);
    range->set_end(shape[static_cast<size_t>(dim)]);
    return absl::OkStatus();
  }
  // Refuses empty and reversed ranges, so end - start is positive wherever the range is used
  // afterwards.
  if (range->start() < 0 || range->end() <= range->start()) {
    return absl::InvalidArgumentError(absl::StrCat(head, " range invalid"));
  }
  if (range->end() > shape[static_cast<size_t>(dim)]) {
    return absl::InvalidArgumentError(absl::StrCat(head, " range out of bounds"));
  }
  return absl::OkStatus();
}

// Shape {4, 8} with [1, 2) on dim 0 becomes {1, 8} and then {8}. The dim used is the argument, not
// the one inside range.
std::vector<int64_t> squeeze_sliced_shape(const std::vector<int64_t>& shape,
                                          const CopyPlanRange& range, int32_t dim) {
  std::vector<int64_t> extents = shape;
  if (dim >= 0 && static_cast<size_t>(dim) < extents.size()) {
    extents[static_cast<size_t>(dim)] = range.end() - range.start();
  }
  std::erase(extents, 1);
  return extents;
}

// Fields are given by position, so the order here must follow the declaration of TensorSpec. The
// base offset takes the place of the logical offset.
TensorSpec make_dst_tensor_spec(std::string_view name, const MappedTensorEntry& entry,
                                uint64_t base_offset) {
  return TensorSpec{std::string(name),    entry.shape,       entry.stride,
                    entry.dtype,          base_offset,       entry.logical_length,
                    entry.storage_offset, entry.element_size};
}

// A dtype without a known size yields element_size 0 instead of an error. The span code then falls
// back to the logical length as its unit.
TensorSpec make_source_tensor_spec(std::string_view name, const CanonicalIndexEntry& entry) {
  const absl::StatusOr<uint64_t> element_size = dtype_element_size(entry.dtype);
  return TensorSpec{
      std::string(name), entry.shape, entry.stride,         entry.dtype,
      entry.offset,      entry.size,  entry.storage_offset, element_size.ok() ? *element_size : 0};
}

// Lists the segments destination by destination, ordered by base offset, and within each by
// destination offset. A null filter takes every destination. The order is the same on each run
// although the input is a hash map.
std::vector<ByteRangeSegment> collect_dst_segments(
    const absl::flat_hash_map<std::string, std::vector<ByteRangeSegment>>& segments_by_dst,
    const BaseOffsets& dst_base_offsets, const absl::flat_hash_set<std::string>* filter) {
  // Holds pointers into segments_by_dst to avoid copying names and segments while sorting. They
  // stay valid because the map is not changed during the call.
  struct Dst {
    const std::string* name;
    std::optional<uint64_t> base;
    const std::vector<ByteRangeSegment>* segments;
  };
  std::vector<Dst> dsts;
  size_t total = 0;
  for (const auto& [name, segments] : segments_by_dst) {
    if (segments.empty() || (filter != nullptr && !filter->contains(name))) continue;
    const auto base = dst_base_offsets.find(name);
    dsts.push_back(
        Dst{&name,
            base == dst_base_offsets.end() ? std::nullopt : std::optional<uint64_t>(base->second),
            &segments});
    total += segments.size();
  }
  // Destinations without a base offset go last, ordered by name. Past the first test both sides
  // have a base or neither does, so the dereferences are reached only when both have one.
  std::sort(dsts.begin(), dsts.end(), [](const Dst& a, const Dst& b) {
    if (a.base.has_value() != b.base.has_value()) return a.base.has_value();
    if (a.base != b.base) return *a.base < *b.base;
    return *a.name < *b.name;
  });
  auto before = [](const ByteRangeSegment& a, const ByteRangeSegment& b) {
    return a.dst_offset != b.dst_offset ? a.dst_offset < b.dst_offset : a.src_offset < b.src_offset;
  };
  std::vector<ByteRangeSegment> out;
  out.reserve(total);
  for (const Dst& dst : dsts) {
    // Segments that are already in order are appended directly. Entries listed out of order in the
    // plan need a sorted copy, since the input is const.
    if (std::is_sorted(dst.segments->begin(), dst.segments->end(), before)) {
      out.insert(out.end(), dst.segments->begin(), dst.segments->end());
    } else {
      std::vector<ByteRangeSegment> sorted = *dst.segments;
      std::sort(sorted.begin(), sorted.end(), before);
      out.insert(out.end(), sorted.begin(), sorted.end());
    }
  }
  return out;
}

// Runs the phases in a fixed order, each relying on what the one before has established. Any
// failure returns its status, and the partly filled result and tables go out of scope with it.
absl::StatusOr<RepresentationCopyPlan> build_representation_copy_plan(
    const daemon::v2::CopyPlan& plan, const CanonicalIndex& source_index,
    const CanonicalIndex& canonical_index, const MappedTensors& dst_tensors,
    const BaseOffsets& dst_base_offsets, const ViewNarrows& view_narrows,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family,
    bool compute_identity_hashes) {
  internal::PhaseClock clock;
  RepresentationCopyPlan result;
  CopyTables tables;
  const size_t entries = static_cast<size_t>(plan.entries_size());
  // The entry count comes from the request, so the advance allocation is capped at the segment
  // limit. The containers can still grow past it.
  const size_t reserve = std::min<size_t>(entries, kMaxPlanSegments);
  tables.segments.reserve(reserve);
  tables.segments_by_dst.reserve(reserve);
  tables.candidates.reserve(reserve);
  // Entries are lowered in plan order and the first failing one decides the error. The copied byte
  // total accumulates straight into the result.
  for (size_t i = 0; i < entries; ++i) {
    MG_RETURN_IF_ERROR(lower_copy_entry(i, plan.entries(static_cast<int>(i)), source_index,
                                        dst_tensors, dst_base_offsets, view_narrows, tables,
                                        result.total_bytes_copied));
  }
  const double build_segments_sec = clock.lap();

  // Has to precede the bindings, which assume that the records of a destination neither overlap
  // nor leave gaps once sorted.
  MG_RETURN_IF_ERROR(validate_intervals(tables, dst_tensors));
  const double validate_intervals_sec = clock.lap();

  result.candidate_dst_count = tables.candidates.size();
  RepresentationContract& contract = result.contract;
  contract.source_byte_space = source_byte_space;
  contract.family = std::string(family);
  contract.realization_kind = view::RealizationKind::kEphemeralIntoTarget;
  contract.tensor_bindings.reserve(tables.candidates.size());
  absl::flat_hash_set<std::string> candidate_set;
  candidate_set.reserve(tables.candidates.size());
  // Fills candidate_set along with the contract, so it must run before the collective map below is
  // collected.
  MG_RETURN_IF_ERROR(build_tensor_bindings(tables.candidates, canonical_index, dst_tensors,
                                           dst_base_offsets, result, candidate_set));
  // Covers every destination, including those that also appear in the collective map. The
  // collective map repeats the segments of the candidates and does not take them out of this one.
  result.fallback_map =
      ByteRangeMap{0, 1, collect_dst_segments(tables.segments_by_dst, dst_base_offsets, nullptr)};
  result.collective_map = ByteRangeMap{
      0, 1, collect_dst_segments(tables.segments_by_dst, dst_base_offsets, &candidate_set)};
  const double build_bindings_sec = clock.lap();

  // The contract is moved out and replaced by its normalised form, so the binding count logged
  // below is the one after normalisation.
  MG_ASSIGN_OR_RETURN(result.contract, view::normalize_representation_contract(
                                           std::move(result.contract), compute_identity_hashes));
  const double normalize_sec = clock.lap();

  LOG(INFO) << "mw_profile representation_copy_plan timings"
            << " total_sec=" << clock.total() << " build_segments_sec=" << build_segments_sec
            << " validate_intervals_sec=" << validate_intervals_sec
            << " build_bindings_sec=" << build_bindings_sec << " normalize_sec=" << normalize_sec
            << " compute_identity_hashes=" << (compute_identity_hashes ? 1 : 0)
            << " entries=" << entries << " dst_interval_groups=" << tables.interval_groups.size()
            << " candidate_dst_count=" << result.candidate_dst_count
            << " mapped_segments=" << tables.segments.size()
            << " collective_segments=" << result.collective_map.segments.size()
            << " fallback_segments=" << result.fallback_map.segments.size()
            << " tensor_bindings=" << result.contract.tensor_bindings.size()
            << " total_bytes_copied=" << result.total_bytes_copied;
  return result;
}

}  // namespace marrowgate::daemon::representation_transform

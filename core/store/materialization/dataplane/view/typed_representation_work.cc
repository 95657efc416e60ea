/*
 * Compiles a representation contract into work items in two passes. The first turns each binding
 * into one item: a fill, a concat reduced to repeating blocks where its rows permit, or a copy or
 * scalar with a byte length per fragment. Copies with a single fragment are then sorted by
 * geometry, which can also change their kind. The second pass rereads the finished items to list
 * the destination intervals they write and holds the residual map against that list, so the order
 * of the passes matters. A failure in either pass returns a status and no partial work.
 */
#include "core/store/materialization/dataplane/view/typed_representation_work.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"

namespace marrowgate::store::materialization::view {
namespace {

// Byte counts and destination offsets are checked as they are formed: a wrapped one would
// place a fragment over other bytes of the destination, or let coverage miss an overlap, and a
// wrapped total would have the plans sized by it commit fewer bytes than the work writes.
absl::Status overflow() { return absl::OutOfRangeError("typed work byte count overflows 64 bits"); }

// The builtin reports whether the exact product fits: 2^62 * 4 is 2^64, which would be stored as
// 0, and is refused here.
absl::StatusOr<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return overflow();
  return out;
}

// On overflow the builtin has already stored the wrapped sum in `total`, so the value is
// meaningless after an error. The callers here return at once and drop it.
absl::Status add_to(uint64_t& total, uint64_t value) {
  if (__builtin_add_overflow(total, value, &total)) return overflow();
  return absl::OkStatus();
}

// A selection that is not scalar and has exactly one axis, on `dim` when dim >= 0.
bool single_axis(const CoordinateSelection& s, int32_t dim = -1) {
  // The size test comes before axes[0] is read, so a selection with no axes gives false instead of
  // an out-of-range access.
  return !s.selects_scalar && s.axes.size() == 1 && (dim < 0 || s.axes[0].dim == dim);
}

// Ranges are half-open: [3, 5) has length 2. The result is signed, so a reversed range comes out
// negative.
int64_t axis_length(const AxisRange& a) { return a.end - a.start; }

// Destination elements per dim-0 row: the product of the later dimensions (1 below rank 2).
absl::StatusOr<uint64_t> row_elements(const TensorSpec& dst) {
  if (dst.shape.size() < 2) return uint64_t{1};
  return tensor_element_count(dst.shape, 1);
}

// Both products are checked, since a wrapped first product could make the second look valid. 3
// rows of 2 elements of 4 bytes give 6 elements, then 24 bytes.
absl::StatusOr<uint64_t> rows_to_bytes(uint64_t rows, uint64_t per_row, uint64_t element_size) {
  MG_ASSIGN_OR_RETURN(uint64_t elements, mul(rows, per_row));
  return mul(elements, element_size);
}

// The geometry starts as one repetition with zero offset, period and length. Callers fill in what
// they can work out; copy and scalar fragments get only block_bytes, so their dst_byte_offset
// stays 0 wherever the destination range starts.
WorkFragment work_fragment(const SourceFragment& f) {
  return WorkFragment{f.source_spec, f.source_range, f.destination_range, f.role, 1, 0, 0, 0};
}

// The interleaved concatenation along dim 0: each source tensor contributes a fixed run of rows
// to every period of the destination. Returns no entries when the binding is not of that form.
absl::StatusOr<std::vector<WorkFragment>> concat_block(const TensorBinding& b) {
  // An empty result is an answer, not an error: the caller then makes one entry per fragment.
  // Error statuses come from the checked arithmetic and element counts.
  const std::vector<WorkFragment> none;
  // Row r starts at byte r * per_row * element_size only when the destination is contiguous, and
  // all the geometry below rests on that.
  if (!is_row_major_contiguous(b.dst_spec)) return none;
  MG_ASSIGN_OR_RETURN(const uint64_t per_row, row_elements(b.dst_spec));
  for (const SourceFragment& f : b.sources) {
    if (!single_axis(f.source_range, 0) || !single_axis(f.destination_range, 0) ||
        !is_row_major_contiguous(f.source_spec)) {
      return none;
    }
  }
  // The pointers refer into b.sources, so a group must not outlive the binding. `first` is kept
  // apart because `fragments` gets sorted below. m is the first destination row and rows the
  // height of one block.
  struct Group {
    const SourceFragment* first = nullptr;  // in binding order
    std::vector<const SourceFragment*> fragments;
    int64_t m = 0, rows = 0;
  };
  std::vector<Group> groups;  // in order of first appearance
  absl::flat_hash_map<std::string, size_t> by_name;
  by_name.reserve(b.sources.size());
  for (const SourceFragment& f : b.sources) {
    // The candidate index groups.size() is the slot the new group takes in the next line, so map
    // and vector stay in step. A name seen before keeps its earlier index.
    auto [it, inserted] = by_name.try_emplace(f.source_spec.name, groups.size());
    if (inserted) groups.push_back(Group{&f, {}, 0, 0});
    groups[it->second].fragments.push_back(&f);
  }
  // One source has nothing to interleave with, even if its fragments are evenly spaced.
  if (groups.size() < 2) return none;

  bool periodic = false;
  size_t common_count = 0;
  int64_t common_stride = 0;
  for (Group& g : groups) {
    // A binding may list its fragments in any order. Sorting by destination row lets fragment k be
    // tested as repetition k.
    std::sort(g.fragments.begin(), g.fragments.end(),
              [](const SourceFragment* x, const SourceFragment* y) {
                return x->destination_range.axes[0].start < y->destination_range.axes[0].start;
              });
    const AxisRange& src0 = g.fragments[0]->source_range.axes[0];
    const AxisRange& dst0 = g.fragments[0]->destination_range.axes[0];
    g.m = dst0.start;
    g.rows = axis_length(dst0);
    // A lone fragment has no stride to compare. It keeps a repeat count of 1 and still takes part
    // in the tiling test below.
    if (g.fragments.size() < 2) continue;
    const int64_t src_len = axis_length(src0);
    const int64_t stride = g.fragments[1]->destination_range.axes[0].start - g.m;
    // The first test refuses overlapping blocks, the second a group that starts beyond the first
    // period. Blocks at rows 4 and 6 have stride 2 but m = 4, so they are refused.
    if (g.fragments[1]->destination_range.axes[0].start < dst0.end || g.m >= stride) return none;
    for (size_t k = 0; k < g.fragments.size(); ++k) {
      const AxisRange& s = g.fragments[k]->source_range.axes[0];
      const AxisRange& d = g.fragments[k]->destination_range.axes[0];
      // The 128-bit factor widens the sums below, which could otherwise overflow int64_t,
      // undefined for signed values. With 2-row blocks and stride 4, repetition 3 must read from 6
      // rows past the first source row and land 12 rows past m.
      const __int128 kk = static_cast<__int128>(k);
      if (axis_length(s) != src_len || axis_length(d) != g.rows ||
          s.start != src0.start + kk * src_len || d.start != g.m + kk * stride) {
        return none;
      }
    }
    // The first repeating group sets the count and stride, and later repeating groups must match
    // both, since one period has to serve the whole destination.
    if (!periodic) {
      periodic = true;
      common_count = g.fragments.size();
      common_stride = stride;
    } else if (g.fragments.size() != common_count || stride != common_stride) {
      return none;
    }
  }
  std::vector<Group*> ordered;
  for (Group& g : groups) ordered.push_back(&g);
  std::sort(ordered.begin(), ordered.end(), [](const Group* x, const Group* y) { return x->m < y->m; });
  int64_t total_rows = 0;
  for (const Group* g : ordered) {
    // Taken by start row, the groups must tile the period without gap or overlap. A on row 0 with
    // 1 row and B starting at row 2 fail: the running total is 1, not 2.
    if (g->m != total_rows) return none;
    total_rows += g->rows;
  }
  // The tiles must also fill the stride exactly, or each period would end in unwritten rows.
  if (periodic && total_rows != common_stride) return none;
  const uint64_t period = static_cast<uint64_t>(periodic ? common_stride : total_rows);
  const uint64_t es = b.dst_spec.element_size;
  std::vector<WorkFragment> entries;
  entries.reserve(ordered.size());
  for (const Group* g : ordered) {
    // The ranges come from the fragment listed first in the binding, while the offset below comes
    // from the group's lowest row. The two can name different repetitions.
    WorkFragment w = work_fragment(*g->first);
    w.repeat_count = g->fragments.size();
    // Offsets are relative to the tensor, without its logical_offset. For m = 2, 2 rows per block,
    // a period of 4 rows and 8-byte rows: offset 16, period 32, block 16.
    MG_ASSIGN_OR_RETURN(w.dst_byte_offset, rows_to_bytes(static_cast<uint64_t>(g->m), per_row, es));
    MG_ASSIGN_OR_RETURN(w.dst_period_bytes, rows_to_bytes(period, per_row, es));
    MG_ASSIGN_OR_RETURN(w.block_bytes, rows_to_bytes(static_cast<uint64_t>(g->rows), per_row, es));
    entries.push_back(std::move(w));
  }
  return entries;
}

// Geometry for a concat fragment that stands alone. Its period is its own destination length, and
// its block length is measured on the source selection.
absl::Status concat_row_geometry(const TensorBinding& b, const SourceFragment& f,
                                 WorkFragment& w) {
  w.repeat_count = 1;
  if (!single_axis(f.source_range, 0) || !single_axis(f.destination_range, 0) ||
      !is_row_major_contiguous(f.source_spec) || !is_row_major_contiguous(b.dst_spec)) {
    // Without whole rows of contiguous tensors the geometry stays zero, and this is still success:
    // covered bytes and coverage are taken from the destination range.
    return absl::OkStatus();
  }
  MG_ASSIGN_OR_RETURN(const uint64_t per_row, row_elements(b.dst_spec));
  const AxisRange& d = f.destination_range.axes[0];
  const uint64_t es = b.dst_spec.element_size;
  MG_ASSIGN_OR_RETURN(w.dst_byte_offset, rows_to_bytes(static_cast<uint64_t>(d.start), per_row, es));
  MG_ASSIGN_OR_RETURN(w.dst_period_bytes,
                      rows_to_bytes(static_cast<uint64_t>(axis_length(d)), per_row, es));
  MG_ASSIGN_OR_RETURN(w.block_bytes, selection_byte_length(f.source_spec, f.source_range));
  return absl::OkStatus();
}

// Sets copy_shape, or changes the kind to kRowSliceToBlock. An item that matches no case keeps
// kCopy and kUnclassified, so a missed match is not an error.
void classify_copy(TypedWorkItem& item) {
  if (item.fragments.size() != 1) return;
  const WorkFragment& f = item.fragments[0];
  const bool src_single = single_axis(f.source_range);
  const bool dst_single = single_axis(f.destination_range);
  if (!src_single && !dst_single) {
    item.copy_shape = CopyShape::kUnsliced;
    return;
  }
  const size_t rank = f.source_spec.shape.size();
  bool classified = false;
  if (rank == item.dst_spec.shape.size()) {
    // With one side sliced, that side names the dimension. With both sliced, they must agree on
    // it.
    const int32_t d = src_single ? f.source_range.axes[0].dim : f.destination_range.axes[0].dim;
    bool ok = d >= 0 && static_cast<size_t>(d) < rank &&
              (!src_single || !dst_single || f.source_range.axes[0].dim == f.destination_range.axes[0].dim);
    // Extents are compared after slicing. Rows [1, 3) of {5, 3} into {2, 3} give 2 = 2 and 3 = 3;
    // into {3, 3} they give 2 against 3 and stay unclassified.
    for (size_t i = 0; ok && i < rank; ++i) {
      const int64_t src_extent = src_single && f.source_range.axes[0].dim == static_cast<int32_t>(i)
                                     ? axis_length(f.source_range.axes[0])
                                     : f.source_spec.shape[i];
      const int64_t dst_extent =
          dst_single && f.destination_range.axes[0].dim == static_cast<int32_t>(i)
              ? axis_length(f.destination_range.axes[0])
              : item.dst_spec.shape[i];
      ok = src_extent == dst_extent;
    }
    // Dimension 0 qualifies at any rank, dimension 1 only for matrices: columns [1, 3) of a {2, 3,
    // 2} tensor stay unclassified.
    if (ok && d == 0) {
      item.copy_shape = CopyShape::kDim0Slice;
      classified = true;
    } else if (ok && d == 1 && rank == 2) {
      item.copy_shape = CopyShape::kDim1Slice2d;
      classified = true;
    }
  }
  if (classified) return;
  // Rows of the source placed as a block of the destination's rows and columns.
  if (single_axis(f.source_range, 0) && axis_length(f.source_range.axes[0]) > 0 &&
      !f.destination_range.selects_scalar && f.destination_range.axes.size() == 2) {
    const AxisRange* dim0 = nullptr;
    const AxisRange* other = nullptr;
    // The conditional picks which pointer to assign. If neither axis or both axes lie on dimension
    // 0, one pointer stays null and the item is left as it is.
    for (const AxisRange& a : f.destination_range.axes) (a.dim == 0 ? dim0 : other) = &a;
    if (dim0 != nullptr && other != nullptr &&
        axis_length(*dim0) == axis_length(f.source_range.axes[0]) && axis_length(*other) > 0) {
      item.kind = TypedWorkKind::kRowSliceToBlock;
    }
  }
}

using Interval = std::pair<uint64_t, uint64_t>;

// Appends half-open intervals, unsorted and unmerged. Elements [2, 6) of a float32 tensor at byte
// 64 give [72, 88).
absl::Status add_coverage(const TensorSpec& spec, const CoordinateSelection& selection,
                          std::vector<Interval>& coverage) {
  MG_ASSIGN_OR_RETURN(std::vector<ByteSpan> spans, select_coordinate_byte_spans(spec, selection));
  for (const ByteSpan& s : spans) {
    // An empty interval must not get in: [80, 80) inside a segment [64, 88) would pass the
    // intersection test as an overlap.
    if (s.length > 0) coverage.emplace_back(s.offset, s.offset + s.length);  // spans never wrap
  }
  return absl::OkStatus();
}

}  // namespace

bool work_item_source_equal(const WorkFragment& a, const WorkFragment& b) {
  return a.source_spec == b.source_spec && a.source_range == b.source_range &&
         a.destination_range == b.destination_range && a.role == b.role;
}

bool is_row_major_contiguous(const TensorSpec& tensor) {
  return is_row_major_contiguous(tensor.shape, tensor.stride);
}

absl::StatusOr<uint64_t> selection_byte_length(const TensorSpec& tensor,
                                               const CoordinateSelection& selection) {
  MG_ASSIGN_OR_RETURN(std::vector<ByteSpan> spans, select_coordinate_byte_spans(tensor, selection));
  uint64_t total = 0;
  for (const ByteSpan& s : spans) MG_RETURN_IF_ERROR(add_to(total, s.length));
  return total;
}

// Compares each non-empty segment with the intervals in turn, so the coverage needs no sorting;
// the cost is the product of the two counts.
absl::Status check_map_disjoint_from_coverage(const std::vector<Interval>& coverage,
                                              const loader::ByteRangeMap& map,
                                              std::string_view label) {
  for (const loader::ByteRangeSegment& seg : map.segments) {
    if (seg.length == 0) continue;
    // The end is capped at the largest 64-bit value. A wrapped end would fall below the segment's
    // start and hide an overlap.
    const uint64_t seg_end =
        seg.length > UINT64_MAX - seg.dst_offset ? UINT64_MAX : seg.dst_offset + seg.length;
    for (const Interval& c : coverage) {
      // Both bounds are strict, so ranges that merely touch pass: against [72, 88) a segment
      // starting at 88 is accepted, one starting at 87 is not.
      if (c.second > seg.dst_offset && seg_end > c.first) {
        return absl::FailedPreconditionError(
            absl::StrCat("typed work overlaps ", common::av(label), " coverage"));
      }
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<TypedRepresentationWork> compile_typed_representation_work(
    const RepresentationContract& contract) {
  // Must come first: the code below dereferences fill_rule without testing it.
  MG_RETURN_IF_ERROR(validate_representation_contract(contract));
  TypedRepresentationWork work;
  work.residual_fallback_map = contract.residual_fallback_map;
  const bool residual = !contract.residual_fallback_map.segments.empty();
  work.items.reserve(contract.tensor_bindings.size() + (residual ? 1 : 0));

  for (const TensorBinding& b : contract.tensor_bindings) {
    TypedWorkItem item;
    item.dst_name = b.dst_name;
    item.dst_spec = b.dst_spec;
    if (b.op_kind == BindingOpKind::kConstFill) {
      item.kind = TypedWorkKind::kConstFill;
      item.fill_rule = b.fill_rule;
      MG_ASSIGN_OR_RETURN(item.covered_bytes,
                          selection_byte_length(b.dst_spec, b.fill_rule->destination_range));
      MG_RETURN_IF_ERROR(add_to(work.typed_bytes, item.covered_bytes));
      work.items.push_back(std::move(item));
      continue;
    }
    if (b.op_kind == BindingOpKind::kConcat) {
      item.kind = TypedWorkKind::kConcat;
      MG_ASSIGN_OR_RETURN(item.fragments, concat_block(b));
      if (item.fragments.empty()) {
        item.fragments.reserve(b.sources.size());
        for (const SourceFragment& f : b.sources) {
          WorkFragment w = work_fragment(f);
          MG_RETURN_IF_ERROR(concat_row_geometry(b, f, w));
          item.fragments.push_back(std::move(w));
        }
      }
    } else {
      item.kind = b.op_kind == BindingOpKind::kScalarFromSource ? TypedWorkKind::kScalarFromSource
                                                                 : TypedWorkKind::kCopy;
      item.fragments.reserve(b.sources.size());
      for (const SourceFragment& f : b.sources) {
        WorkFragment w = work_fragment(f);
        // Measured on the destination, unlike the row geometry of a concat fragment, which
        // measures the source selection.
        MG_ASSIGN_OR_RETURN(w.block_bytes, selection_byte_length(b.dst_spec, f.destination_range));
        item.fragments.push_back(std::move(w));
      }
    }
    for (const WorkFragment& w : item.fragments) {
      // A repeated concat entry counts one destination range here, however often it repeats. Two
      // sources with 16-byte blocks repeated four times give 32 covered bytes, though 128 are
      // written.
      MG_ASSIGN_OR_RETURN(uint64_t bytes, selection_byte_length(b.dst_spec, w.destination_range));
      MG_RETURN_IF_ERROR(add_to(item.covered_bytes, bytes));
    }
    MG_RETURN_IF_ERROR(add_to(work.typed_bytes, item.covered_bytes));
    // The kind test keeps scalars and concats out, whose fragments could otherwise match a copy
    // shape.
    if (item.kind == TypedWorkKind::kCopy) classify_copy(item);
    work.items.push_back(std::move(item));
  }

  if (residual) {
    TypedWorkItem item;
    item.kind = TypedWorkKind::kResidualFallback;
    item.byte_range_map = contract.residual_fallback_map;
    for (const loader::ByteRangeSegment& s : contract.residual_fallback_map.segments) {
      // Residual bytes count towards this item but not towards typed_bytes.
      MG_RETURN_IF_ERROR(add_to(item.covered_bytes, s.length));
    }
    work.items.push_back(std::move(item));
  }

  // Every destination byte the typed items write, each repetition of a concat block included:
  // a residual segment over a later repetition would write the same bytes as the block, and the
  // tensor would hold whichever landed last.
  std::vector<Interval> coverage;
  for (const TypedWorkItem& item : work.items) {
    switch (item.kind) {
      case TypedWorkKind::kConstFill:
        MG_RETURN_IF_ERROR(add_coverage(item.dst_spec, item.fill_rule->destination_range, coverage));
        break;
      case TypedWorkKind::kResidualFallback:
        break;
      default:
        for (const WorkFragment& w : item.fragments) {
          // The destination range names a single repetition, so the rest must come from the
          // geometry. For a tensor at 1000 with offset 16, period 32 and block 16, k = 3 gives
          // [1112, 1128).
          if (item.kind == TypedWorkKind::kConcat && w.repeat_count > 1) {
            for (uint64_t k = 0; k < w.repeat_count; ++k) {
              MG_ASSIGN_OR_RETURN(uint64_t shift, mul(k, w.dst_period_bytes));
              uint64_t begin = item.dst_spec.logical_offset;
              MG_RETURN_IF_ERROR(add_to(begin, w.dst_byte_offset));
              MG_RETURN_IF_ERROR(add_to(begin, shift));
              uint64_t end = begin;
              MG_RETURN_IF_ERROR(add_to(end, w.block_bytes));
              if (end > begin) coverage.emplace_back(begin, end);
            }
          } else {
            // With one repetition the range says everything, and it also holds for strided
            // destinations and for fragments whose geometry was left at zero.
            MG_RETURN_IF_ERROR(add_coverage(item.dst_spec, w.destination_range, coverage));
          }
        }
    }
  }
  MG_RETURN_IF_ERROR(
      check_map_disjoint_from_coverage(coverage, work.residual_fallback_map, "residual_fallback_map"));
  return work;
}

}  // namespace marrowgate::store::materialization::view

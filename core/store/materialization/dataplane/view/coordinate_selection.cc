/*
 * Turns coordinate ranges on a tensor into byte spans of its byte space.
 * select_coordinate_byte_spans tries the cheapest answer first: a single element by stride
 * arithmetic, then the whole tensor from its recorded length, and only then a partial box, which
 * needs a row-major layout. For a box it fills lo and hi for each dimension and hands them to
 * walk_row_major_spans, which checks the span count and then recurses through Walk::at.
 * validate_coordinate_selection is a separate step that callers run beforehand; the selection code
 * does not call it and repeats just the checks that keep its indexing in range.
 */
#include "core/store/materialization/dataplane/view/coordinate_selection.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"

namespace marrowgate::store::materialization::view {
namespace {

using int128 = __int128;

// Spans are computed in 128 bits and refused when they leave the 64-bit byte space: a wrapped
// offset would name bytes at the start of the space, and a copy would read or write them.
absl::Status overflow() {
  return absl::OutOfRangeError("coordinate selection byte span overflows 64 bits");
}

// Negative values must be tested too: a negative stride can put a single element's offset below
// zero.
bool fits_u64(int128 v) { return v >= 0 && v <= static_cast<int128>(UINT64_MAX); }

// State of one walk. It refers to the caller's plan and output vector, so it must not outlive the
// call that builds it.
struct Walk {
  const RowMajorSpanWalk& in;
  std::vector<ByteSpan>& spans;
  uint64_t emitted = 0;

  // True while some later dimension is cut, which means the bytes under one index of d are not one
  // solid run and the walk must go deeper.
  bool restricted_after(size_t d) const {
    for (size_t j = d + 1; j < in.lo.size(); ++j) {
      if (in.lo[j] != 0 || in.hi[j] != in.shape[j]) return true;
    }
    return false;
  }

  // `element` is the element offset summed over the indices fixed so far. With shape {2,3,4},
  // strides {12,4,1}, unit 2, base 0 and dimension 1 cut to [1,3), dimension 0 is looped over and
  // dimension 1 ends the descent with a block of 4: the spans are offset 8 length 16, and offset
  // (12+4)*2 = 32 length 16.
  absl::Status at(size_t d, int128 element) {
    if (restricted_after(d)) {
      for (int64_t i = in.lo[d]; i < in.hi[d]; ++i) {
        MG_RETURN_IF_ERROR(at(d + 1, element + static_cast<int128>(i) * in.stride[d]));
      }
      return absl::OkStatus();
    }
    MG_ASSIGN_OR_RETURN(uint64_t block, in.inner_count(in.shape, d + 1));
    const int128 offset =
        (element + static_cast<int128>(in.lo[d]) * in.stride[d]) * in.unit + in.base;
    const int128 length = static_cast<int128>(in.unit) * (in.hi[d] - in.lo[d]) * block;
    // The sum is tested as well, since an offset and a length can each fit while the end of the
    // span does not.
    if (!fits_u64(offset) || !fits_u64(length) || !fits_u64(offset + length)) return in.overflow;
    if (++emitted > in.max_spans) return in.too_many;
    const ByteSpan span{static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
    // The last entry may be one the caller already had in the vector, so a span can also join onto
    // that.
    if (!spans.empty() && spans.back().offset + spans.back().length == span.offset) {
      spans.back().length += span.length;
    } else {
      spans.push_back(span);
    }
    return absl::OkStatus();
  }
};

}  // namespace

// Works from the last dimension outwards: shape {2,3,4} needs strides 1, 4, 12 in that order.
// Dimensions of size 1 get no exemption, and rank 0 with no strides passes.
bool is_row_major_contiguous(const std::vector<int64_t>& shape,
                             const std::vector<int64_t>& stride) {
  if (stride.size() != shape.size()) return false;
  int128 product = 1;
  for (size_t k = shape.size(); k-- > 0;) {
    if (stride[k] != product) return false;
    product *= shape[k];
    // No later stride can equal a product beyond 64 bits (and the product stays in 128).
    if (k > 0 && (product > INT64_MAX || product < INT64_MIN)) return false;
  }
  return true;
}

absl::Status validate_coordinate_selection(const CoordinateSelection& selection,
                                           const TensorSpec& tensor, std::string_view label) {
  auto fail = [&label](const char* suffix) {
    return absl::InvalidArgumentError(absl::StrCat(common::av(label), suffix));
  };
  if (selection.selects_scalar) {
    if (!selection.axes.empty()) return fail(" scalar selection must not carry axes");
    return absl::OkStatus();
  }
  const int64_t rank = static_cast<int64_t>(tensor.shape.size());
  for (size_t k = 0; k < selection.axes.size(); ++k) {
    const AxisRange& axis = selection.axes[k];
    for (size_t j = 0; j < k; ++j) {
      if (selection.axes[j].dim == axis.dim) return fail(" contains duplicate axis");
    }
    // Tested before the dim range so that rank 0 reports its own reason. The bounds test comes
    // last because it indexes shape by dim.
    if (rank == 0) return fail(" range requires tensor rank > 0");
    if (axis.dim < 0 || axis.dim >= rank) return fail(" range dim out of bounds");
    if (axis.start < 0 || axis.start >= axis.end ||
        axis.end > tensor.shape[static_cast<size_t>(axis.dim)]) {
      return fail(" range bounds invalid");
    }
  }
  return absl::OkStatus();
}

bool CoordinateSelection::addresses_single_element(const TensorSpec& tensor) const {
  const size_t rank = tensor.shape.size();
  if (selects_scalar) return rank == 0;
  if (rank == 0) return axes.empty();
  if (axes.size() != rank) return false;
  // With as many axes as dimensions, distinct in-range dims cover every dimension exactly once, so
  // width 1 on each leaves one element.
  for (size_t k = 0; k < axes.size(); ++k) {
    if (axes[k].dim < 0 || static_cast<size_t>(axes[k].dim) >= rank) return false;
    for (size_t j = 0; j < k; ++j) {
      if (axes[j].dim == axes[k].dim) return false;
    }
    // Widened first because the bounds may be unvalidated and end - start could overflow 64 bits.
    if (static_cast<int128>(axes[k].end) - axes[k].start != 1) return false;
  }
  return true;
}

// The loop runs to the end even after a zero or an overflow. A later negative dimension is thus
// still refused, and {2^40, 2^40, 0} counts as 0 although its partial product overflows.
absl::StatusOr<uint64_t> tensor_element_count(const std::vector<int64_t>& shape, size_t first_dim) {
  uint64_t count = 1;
  bool overflowed = false, zero = false;
  for (size_t k = first_dim; k < shape.size(); ++k) {
    if (shape[k] < 0) return absl::InvalidArgumentError("negative tensor dimension is invalid");
    zero |= shape[k] == 0;
    overflowed |= __builtin_mul_overflow(count, static_cast<uint64_t>(shape[k]), &count);
  }
  if (zero) return uint64_t{0};
  if (overflowed) return absl::OutOfRangeError("tensor element count overflow");
  return count;
}

absl::StatusOr<std::vector<ByteSpan>> select_coordinate_byte_spans(
    const TensorSpec& tensor, const CoordinateSelection& selection) {
  const uint64_t unit = tensor.element_size != 0 ? tensor.element_size : tensor.logical_length;
  if (unit == 0) {
    return absl::InvalidArgumentError("tensor requires non-zero element_size or logical_length");
  }
  const size_t rank = tensor.shape.size();
  // Comes before the contiguity check, so one element can be taken from a tensor of any strides.
  // With logical_offset 100, element_size 4, strides {8,1} and starts 2 and 3, the element is 19
  // and the span is offset 176, length 4.
  if (selection.selects_scalar || selection.addresses_single_element(tensor)) {
    int128 element = 0;
    for (const AxisRange& axis : selection.axes) {
      // Indexing the stride vector past its end would read memory that is not the tensor's.
      if (static_cast<size_t>(axis.dim) >= tensor.stride.size()) {
        return absl::InvalidArgumentError("coordinate selection names a dimension without stride");
      }
      element += static_cast<int128>(tensor.stride[static_cast<size_t>(axis.dim)]) * axis.start;
    }
    const int128 offset = static_cast<int128>(tensor.logical_offset) + element * unit;
    if (!fits_u64(offset) || !fits_u64(offset + unit)) return overflow();
    return std::vector<ByteSpan>{{static_cast<uint64_t>(offset), unit}};
  }
  if (rank == 0 || selection.axes.empty()) {
    // Compared by subtraction because the unsigned sum itself could wrap.
    if (tensor.logical_length > UINT64_MAX - tensor.logical_offset) return overflow();
    return std::vector<ByteSpan>{{tensor.logical_offset, tensor.logical_length}};
  }
  if (!is_row_major_contiguous(tensor.shape, tensor.stride)) {
    return absl::InvalidArgumentError(
        "multi-axis coordinates require row-major contiguous tensors");
  }
  // Starts as the whole tensor, and each axis then narrows its own dimension. Shape and stride are
  // held by reference, and max_spans keeps its default, so no span limit applies here.
  RowMajorSpanWalk walk{.shape = tensor.shape,
                        .stride = tensor.stride,
                        .unit = unit,
                        .base = tensor.logical_offset,
                        .lo = std::vector<int64_t>(rank, 0),
                        .hi = tensor.shape,
                        .inner_count = &tensor_element_count,
                        .overflow = overflow()};
  for (const AxisRange& axis : selection.axes) {
    // Only validated selections belong here; refuse the rest rather than index out of range.
    if (axis.dim < 0 || static_cast<size_t>(axis.dim) >= rank || axis.start < 0 ||
        axis.start >= axis.end || axis.end > tensor.shape[static_cast<size_t>(axis.dim)]) {
      return absl::InvalidArgumentError("coordinate selection is not valid for its tensor");
    }
    walk.lo[static_cast<size_t>(axis.dim)] = axis.start;
    walk.hi[static_cast<size_t>(axis.dim)] = axis.end;
  }
  std::vector<ByteSpan> spans;
  MG_RETURN_IF_ERROR(walk_row_major_spans(walk, spans));
  // Reached when a dimension looped over is empty, for example shape {0,4} with dimension 1 cut to
  // [0,2).
  if (spans.empty()) {
    return absl::InvalidArgumentError("coordinate selection produced no byte spans");
  }
  return spans;
}

absl::Status walk_row_major_spans(const RowMajorSpanWalk& walk, std::vector<ByteSpan>& spans) {
  // Walk::at reads lo[0] straight away, so rank 0 has to stop here, leaving `spans` as it was.
  if (walk.shape.empty()) return absl::OkStatus();
  // One span per index combination of the dimensions before the last restricted one: counted
  // first, so that a selection past max_spans allocates nothing.
  size_t last_restricted = 0;
  for (size_t d = 0; d < walk.shape.size(); ++d) {
    if (walk.lo[d] != 0 || walk.hi[d] != walk.shape[d]) last_restricted = d;
  }
  uint64_t count = 1;
  for (size_t d = 0; d < last_restricted; ++d) {
    const uint64_t extent =
        walk.hi[d] > walk.lo[d] ? static_cast<uint64_t>(walk.hi[d] - walk.lo[d]) : 0;
    // Saturates instead of wrapping, so a huge count cannot pass as a small one; a later empty
    // dimension still brings it to 0.
    if (__builtin_mul_overflow(count, extent, &count)) count = UINT64_MAX;
  }
  if (count > walk.max_spans) return walk.too_many;
  return Walk{walk, spans}.at(0, 0);
}

}  // namespace marrowgate::store::materialization::view

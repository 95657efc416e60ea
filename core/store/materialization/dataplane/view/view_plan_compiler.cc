#include "core/store/materialization/dataplane/view/view_plan_compiler.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_dims.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "nlohmann/json.hpp"

// Compilation walks the view's tensors in view order with a byte cursor, appending the selection
// segments of each tensor at the next multiple of 8; the segments are normalised into one map at
// the end. Byte arithmetic runs in 128 bits and is checked before it narrows to 64: a shape,
// span or cursor that wrapped would point segments at other bytes than the tensor's, so it is
// refused OutOfRange instead.
namespace marrowgate::store::materialization::view {
namespace {

using nlohmann::json;
using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;
using int128 = __int128;
using Entry = loader::TensorIndexEntry;
using EntryMap = std::map<std::string, Entry>;

constexpr char kEntryShape[] =
    "canonical index entry must be array [offset,size,shape,stride,dtype,storage_offset]";


absl::Status entry_error(const char* what, const std::string& name) {
  return absl::InvalidArgumentError(absl::StrCat("canonical index entry ", what, name));
}

// Offsets, sizes and storage offsets: whole non-negative numbers within 64 bits
// (loader::read_index_unsigned); negatives, fractions and larger values are refused, never
// wrapped or truncated.
absl::StatusOr<uint64_t> read_unsigned(const json& v, const char* what, const std::string& name) {
  const std::optional<uint64_t> value = loader::read_index_unsigned(v);
  if (!value.has_value()) return entry_error(what, name);
  return *value;
}

// Shape and stride items: an array gives its items, an object its member values in key order,
// null nothing, any other value itself. Every item reads as the signed 64-bit value it stands for
// (loader::read_index_dim: an unsigned one past 2^63 is a negative value written unsigned).
absl::StatusOr<std::vector<int64_t>> read_dims(const json& v, const char* what,
                                               const std::string& name) {
  std::vector<int64_t> out;
  auto take = [&](const json& item) -> absl::Status {
    const std::optional<int64_t> value = loader::read_index_dim(item);
    if (!value.has_value()) return entry_error(what, name);
    out.push_back(*value);
    return absl::OkStatus();
  };
  if (v.is_array() || v.is_object()) {
    for (const json& item : v) MG_RETURN_IF_ERROR(take(item));
  } else if (!v.is_null()) {
    MG_RETURN_IF_ERROR(take(v));
  }
  return out;
}

absl::StatusOr<std::map<std::string, Entry>> parse_index(std::string_view text) {
  if (text.empty()) return absl::InvalidArgumentError("canonical_index_json must not be empty");
  // The index comes from the global store or a caller: it is parsed once, within the document
  // bounds and the budget all parses share, and past the bounds refused unbuilt (a small text of
  // small values took many times its size).
  absl::StatusOr<common::ParsedDocument> document =
      common::parse_json_document(text, "canonical index JSON");
  if (!document.ok()) {
    return common::document_parse_failure(document.status(),
                                          "Failed to parse canonical index JSON: ");
  }
  const json& parsed = document->value();
  if (!parsed.is_object()) {
    return absl::InvalidArgumentError("canonical index JSON must be an object");
  }
  std::map<std::string, Entry> entries;
  for (const auto& [name, v] : parsed.items()) {
    if (!v.is_array() || v.size() < 6) return absl::InvalidArgumentError(kEntryShape);
    Entry e;
    MG_ASSIGN_OR_RETURN(e.offset, read_unsigned(v[0], "offset must be a non-negative integer for tensor ", name));
    MG_ASSIGN_OR_RETURN(e.size, read_unsigned(v[1], "size must be a non-negative integer for tensor ", name));
    // A wrapped end would let a segment of the tensor run past 2^64, onto the first bytes of the
    // byte space.
    if (e.size > UINT64_MAX - e.offset) {
      return entry_error("offset + size exceeds 64 bits for tensor ", name);
    }
    MG_ASSIGN_OR_RETURN(e.shape, read_dims(v[2], "shape must hold integers for tensor ", name));
    MG_ASSIGN_OR_RETURN(e.stride, read_dims(v[3], "stride must hold integers for tensor ", name));
    if (!v[4].is_string()) return entry_error("dtype must be a string for tensor ", name);
    e.dtype = v[4].get<std::string>();
    MG_ASSIGN_OR_RETURN(e.storage_offset,
                        read_unsigned(v[5], "storage_offset must be a non-negative integer for tensor ", name));
    entries.emplace(name, std::move(e));
  }
  return entries;
}

absl::Status named(absl::StatusCode code, const char* message, const std::string& name) {
  return absl::Status(code, absl::StrCat(message, name));
}
absl::Status invalid(const char* message, const std::string& name) {
  return named(absl::StatusCode::kInvalidArgument, message, name);
}

// Row-major contiguous element strides of a shape.
absl::StatusOr<std::vector<int64_t>> contiguous_strides(const std::vector<int64_t>& shape,
                                                        const std::string& name) {
  std::vector<int64_t> out(shape.size());
  int128 product = 1;
  for (size_t k = shape.size(); k-- > 0;) {
    out[k] = static_cast<int64_t>(product);
    product *= shape[k];
    if (product > INT64_MAX || product < INT64_MIN) {
      return named(absl::StatusCode::kOutOfRange, "tensor shape overflows for tensor ", name);
    }
  }
  return out;
}

bool fits_u64(int128 v) { return v >= 0 && v <= static_cast<int128>(UINT64_MAX); }

// The elements of a tensor of shape `s` and element strides `t`, from its first stored element:
// none when an extent is 0, else elements lo to hi (lo <= 0 <= hi; rank 0 is element 0 alone).
struct ElementSpan {
  bool empty = false;
  int128 lo = 0, hi = 0;
  int128 count = 1;  // the number of elements, held at 2^64 when there are more
};

absl::StatusOr<ElementSpan> element_span(const std::vector<int64_t>& s,
                                         const std::vector<int64_t>& t, const std::string& name) {
  if (s.size() != t.size()) return invalid("shape/stride rank mismatch for tensor ", name);
  constexpr int128 kLimit = static_cast<int128>(UINT64_MAX);
  ElementSpan span;
  for (size_t q = 0; q < s.size(); ++q) {
    if (s[q] < 0) return invalid("negative shape dimension for tensor ", name);
    if (s[q] == 0) {
      span.empty = true;
      return span;
    }
    const int128 reach = static_cast<int128>(s[q] - 1) * t[q];
    (t[q] < 0 ? span.lo : span.hi) += reach;
    // No byte span past 64 bits is used: stopping here keeps the sums within 128 bits.
    if (span.hi > kLimit || span.lo < -kLimit) {
      return named(absl::StatusCode::kOutOfRange, "tensor storage span overflows for tensor ",
                   name);
    }
    span.count = std::min(span.count * s[q], kLimit + 1);
  }
  return span;
}

// A transposed tensor is copied into the view as its entry's bytes, and the forward rewrite reads
// its stored elements from those bytes and writes the permuted tensor contiguously over
// count * element_size bytes from the same view offset (the inverse rewrite the other way round).
// The rewrite checks only the bounds of the whole buffer, which holds every tensor. An entry whose
// layout needs more bytes than it holds had it write over the next tensor's bytes or read them as
// this tensor's elements: elements that share bytes (a stride of 0, overlapping strides) make
// count * element_size exceed the entry, and strides or a storage offset can place stored
// elements past its end. Such a view is refused here, where every transform plan is made.
absl::Status check_transposed_bytes(const std::string& name, const Entry& e, uint64_t element_size,
                                    const std::vector<int64_t>& strides) {
  MG_ASSIGN_OR_RETURN(const ElementSpan span, element_span(e.shape, strides, name));
  if (span.empty) return absl::OkStatus();  // no byte is read or written
  const int128 width = element_size;
  const int128 begin = static_cast<int128>(e.storage_offset) + width * span.lo;
  const int128 end = static_cast<int128>(e.storage_offset) + width * (span.hi + 1);
  if (begin < 0 || end > static_cast<int128>(e.size)) {
    return absl::InvalidArgumentError(
        absl::StrCat("stored elements of a transposed tensor (storage offset ", e.storage_offset,
                     ", strides [", absl::StrJoin(strides, ","), "]) lie outside the ", e.size,
                     " bytes of its entry, for tensor ", name));
  }
  if (width * span.count > static_cast<int128>(e.size)) {
    // The view's shape was checked to hold at most 2^63 elements before: the count fits.
    return absl::InvalidArgumentError(
        absl::StrCat("view layout of a transposed tensor (", static_cast<uint64_t>(span.count),
                     " elements of ", element_size, " bytes) takes more than the ", e.size,
                     " bytes of its entry, for tensor ", name));
  }
  return absl::OkStatus();
}

// The view's layout of one tensor and where its bytes come from.
struct TensorView {
  uint64_t view_offset = 0;
  uint64_t byte_length = 0;
  loader::TensorMeta layout;
};

class Compiler {
 public:
  Compiler(const std::map<std::string, Entry>& entries, const ViewOpsByTensor& ops, bool subset)
      : entries_(entries), ops_(ops), subset_(subset) {}

  absl::Status add_tensor(const std::string& name);
  absl::StatusOr<ViewPlan> finish(std::string_view input_text,
                                  const std::vector<std::string>& order);

 private:
  absl::Status append_source(const std::string& name, uint64_t src, uint64_t length);
  absl::Status identity_path(const std::string& name, const Entry& e, uint64_t element_size,
                             const std::vector<int64_t>& strides, TensorView& view);
  absl::Status transpose_path(const std::string& name, const Entry& e, uint64_t element_size,
                              const std::vector<int64_t>& strides, const std::vector<ViewOp>& ops,
                              TensorView& view, bool& took_identity);
  absl::Status narrow_path(const std::string& name, const Entry& e, uint64_t element_size,
                           const std::vector<int64_t>& strides, const ViewOp& op,
                           TensorView& view, bool& took_identity);

  const std::map<std::string, Entry>& entries_;
  const ViewOpsByTensor& ops_;
  const bool subset_;
  uint64_t cursor_ = 0;
  bool identity_ = true;
  std::vector<ByteRangeSegment> segments_;
  TransformPlan forward_;
  absl::flat_hash_map<std::string, TensorView> views_;
};

absl::Status Compiler::append_source(const std::string& name, uint64_t src, uint64_t length) {
  const Entry& e = entries_.at(name);
  // Every byte a tensor contributes lies inside its own stored bytes: a narrow or span the index
  // lets run past them would fill the view with another tensor's bytes.
  if (length > 0 && (src < e.offset || src - e.offset > e.size || length > e.size - (src - e.offset))) {
    return invalid("view segment lies outside the stored bytes of tensor ", name);
  }
  if (length > UINT64_MAX - cursor_) {
    return named(absl::StatusCode::kOutOfRange, "view byte space overflows at tensor ", name);
  }
  segments_.push_back({ByteRangeSegmentKind::kSource, cursor_, length, src, 0});
  cursor_ += length;
  return absl::OkStatus();
}

absl::Status Compiler::identity_path(const std::string& name, const Entry& e,
                                     uint64_t element_size, const std::vector<int64_t>& strides,
                                     TensorView& view) {
  const std::vector<int64_t>& s = e.shape;
  if (!subset_) {
    MG_RETURN_IF_ERROR(append_source(name, e.offset, e.size));
    view.byte_length = e.size;
    view.layout = {s, strides, e.dtype, e.storage_offset};
    return absl::OkStatus();
  }
  // A subset keeps only the bytes the tensor's elements occupy.
  MG_ASSIGN_OR_RETURN(const ElementSpan span, element_span(s, strides, name));
  int128 span_start = e.storage_offset;
  int128 span_length = 0;
  uint64_t view_storage_offset = 0;
  if (!span.empty) {
    span_start =
        static_cast<int128>(e.storage_offset) + static_cast<int128>(element_size) * span.lo;
    if (span_start < 0) return invalid("tensor storage span is out of bounds for tensor ", name);
    span_length = static_cast<int128>(element_size) * (span.hi - span.lo + 1);
    view_storage_offset = static_cast<uint64_t>(-static_cast<int128>(element_size) * span.lo);
  }
  if (!fits_u64(span_start) || !fits_u64(span_length) ||
      !fits_u64(span_start + span_length + e.offset)) {
    return named(absl::StatusCode::kOutOfRange, "tensor storage span overflows for tensor ", name);
  }
  MG_RETURN_IF_ERROR(append_source(name, e.offset + static_cast<uint64_t>(span_start),
                                   static_cast<uint64_t>(span_length)));
  view.byte_length = static_cast<uint64_t>(span_length);
  view.layout = {s, strides, e.dtype, view_storage_offset};
  return absl::OkStatus();
}

absl::Status Compiler::transpose_path(const std::string& name, const Entry& e,
                                      uint64_t element_size, const std::vector<int64_t>& strides,
                                      const std::vector<ViewOp>& ops, TensorView& view,
                                      bool& took_identity) {
  const size_t n = e.shape.size();
  std::vector<int64_t> perm(n);
  for (size_t k = 0; k < n; ++k) perm[k] = static_cast<int64_t>(k);
  for (const ViewOp& op : ops) {
    if (op.dim0 >= n || op.dim1 >= n) {
      return invalid("transpose dims out of range for tensor ", name);
    }
    std::swap(perm[op.dim0], perm[op.dim1]);
  }
  identity_ = false;
  bool is_identity_perm = true;
  for (size_t k = 0; k < n; ++k) is_identity_perm &= perm[k] == static_cast<int64_t>(k);
  if (is_identity_perm) {
    took_identity = true;
    return identity_path(name, e, element_size, strides, view);
  }
  if (e.storage_offset % element_size != 0) {
    return invalid("storage_offset must be element-size aligned for tensor ", name);
  }
  MG_RETURN_IF_ERROR(append_source(name, e.offset, e.size));
  TensorTransform t;
  t.name = name;
  t.dst_offset = view.view_offset;
  t.src_offset = e.offset;
  t.storage_offset = e.storage_offset / element_size;
  t.src_shape = e.shape;
  t.src_stride = strides;
  for (size_t k = 0; k < n; ++k) t.dst_shape.push_back(e.shape[static_cast<size_t>(perm[k])]);
  MG_ASSIGN_OR_RETURN(t.dst_stride, contiguous_strides(t.dst_shape, name));
  MG_RETURN_IF_ERROR(check_transposed_bytes(name, e, element_size, strides));
  t.permutation = perm;
  t.dtype = e.dtype;
  t.element_size = element_size;
  view.byte_length = e.size;
  view.layout = {t.dst_shape, t.dst_stride, e.dtype, 0};
  forward_.tensors.push_back(std::move(t));
  forward_.enabled = true;
  return absl::OkStatus();
}

absl::Status Compiler::narrow_path(const std::string& name, const Entry& e, uint64_t element_size,
                                   const std::vector<int64_t>& t, const ViewOp& op,
                                   TensorView& view, bool& took_identity) {
  const std::vector<int64_t>& s = e.shape;
  const size_t n = s.size();
  const uint64_t length = op.length;
  if (length == 0) return invalid("narrow length must be > 0 for tensor ", name);
  if (op.dim >= n) return invalid("narrow dim out of range for tensor ", name);
  const size_t d = op.dim;
  const int64_t extent = s[d];
  if (extent < 1) return invalid("invalid dimension extent in canonical index for tensor ", name);
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    return absl::InvalidArgumentError("narrow length exceeds supported range");
  }
  const int64_t start = op.start < 0 ? op.start + extent : op.start;
  if (start < 0 || start >= extent) return invalid("narrow start out of range for tensor ", name);
  if (static_cast<int128>(start) + static_cast<int128>(length) > extent) {
    return invalid("narrow length exceeds dimension for tensor ", name);
  }
  if (start == 0 && static_cast<int64_t>(length) == extent) {
    took_identity = true;
    return identity_path(name, e, element_size, t, view);
  }
  identity_ = false;

  int128 inner = 1, outer = 1;
  for (size_t q = d + 1; q < n; ++q) inner = s[q] < 1 ? 0 : inner * s[q];
  for (size_t q = 0; q < d; ++q) outer = s[q] < 1 ? 0 : outer * s[q];
  const int128 chunk = static_cast<int128>(length) * element_size * inner;
  if (!fits_u64(chunk) || outer > static_cast<int128>(UINT64_MAX)) {
    return named(absl::StatusCode::kOutOfRange, "view byte space overflows at tensor ", name);
  }
  if (inner > 0 && outer > 0) {
    // Each chunk is read as consecutive stored bytes, which holds only when the narrowed
    // dimension and those after it are stored row-major contiguous; otherwise the view would
    // hold the bytes of elements it does not select.
    // A single index of the narrowed dimension needs only the later dimensions contiguous.
    int128 expected = 1;
    for (size_t q = n; q-- > d;) {
      if (q == d && length == 1) break;
      if (q < t.size() && t[q] != expected) {
        return named(absl::StatusCode::kUnimplemented,
                     "narrow requires row-major contiguous strides from the narrowed dimension "
                     "on for tensor ",
                     name);
      }
      expected *= s[q];
    }
  }
  const int128 stride_d = d < t.size() ? static_cast<int128>(t[d]) : inner;
  if (chunk == 0) {
    // Empty chunks, as many as the outer extent gives (at least one): they add no byte, so one
    // empty segment stands for them all (it still counts as a segment of the map).
    segments_.push_back({ByteRangeSegmentKind::kSource, cursor_, 0, e.offset, 0});
  }
  // One chunk per outer index, a single one for an outer extent of 1. An empty outer extent
  // gives none: the tensor has no element, and the one chunk of M bytes it would otherwise read
  // lies outside its stored bytes (another tensor's bytes, or none).
  const uint64_t chunks = chunk == 0 ? 0 : static_cast<uint64_t>(outer);
  if (!fits_u64(static_cast<int128>(chunks) * chunk)) {
    return named(absl::StatusCode::kOutOfRange, "view byte space overflows at tensor ", name);
  }
  for (uint64_t k = 0; k < chunks; ++k) {
    int128 element = 0;
    if (chunks > 1) {
      uint64_t rest = k;
      for (size_t q = d; q-- > 0;) {
        if (q >= t.size()) return invalid("stride missing for tensor ", name);
        const uint64_t extent_q = static_cast<uint64_t>(s[q]);
        element += static_cast<int128>(rest % extent_q) * t[q];
        rest /= extent_q;
      }
    }
    const int128 src = static_cast<int128>(e.offset) + e.storage_offset +
                       (element + static_cast<int128>(start) * stride_d) * element_size;
    if (!fits_u64(src)) return invalid("view segment lies outside the stored bytes of tensor ", name);
    MG_RETURN_IF_ERROR(append_source(name, static_cast<uint64_t>(src), static_cast<uint64_t>(chunk)));
  }
  std::vector<int64_t> shape = s;
  shape[d] = static_cast<int64_t>(length);
  MG_ASSIGN_OR_RETURN(std::vector<int64_t> strides, contiguous_strides(shape, name));
  view.byte_length = chunks * static_cast<uint64_t>(chunk);  // every chunk was appended: fits
  view.layout = {std::move(shape), std::move(strides), e.dtype, 0};
  return absl::OkStatus();
}

absl::Status Compiler::add_tensor(const std::string& name) {
  const Entry& e = entries_.at(name);
  if (cursor_ % 8 != 0) {
    const uint64_t pad = 8 - cursor_ % 8;
    if (pad > UINT64_MAX - cursor_) {
      return named(absl::StatusCode::kOutOfRange, "view byte space overflows at tensor ", name);
    }
    segments_.push_back({ByteRangeSegmentKind::kPad, cursor_, pad, 0, 0});
    cursor_ += pad;
  }
  TensorView view;
  view.view_offset = cursor_;
  std::vector<int64_t> strides = e.stride;
  if (strides.empty()) {
    MG_ASSIGN_OR_RETURN(strides, contiguous_strides(e.shape, name));
  }
  const uint64_t element_size = view_dtype_element_size(e.dtype);
  if (element_size == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("unsupported dtype in canonical index: ", e.dtype));
  }
  auto found = ops_.find(name);
  const std::vector<ViewOp> none;
  const std::vector<ViewOp>& ops = found == ops_.end() ? none : found->second;
  bool took_identity = ops.empty();
  if (ops.empty()) {
    MG_RETURN_IF_ERROR(identity_path(name, e, element_size, strides, view));
  } else if (ops.front().kind == ViewOpKind::kNarrow) {
    MG_RETURN_IF_ERROR(narrow_path(name, e, element_size, strides, ops.front(), view, took_identity));
  } else {
    MG_RETURN_IF_ERROR(transpose_path(name, e, element_size, strides, ops, view, took_identity));
  }
  views_[name] = std::move(view);
  return absl::OkStatus();
}

absl::StatusOr<ViewPlan> Compiler::finish(std::string_view input_text,
                                          const std::vector<std::string>& order) {
  ViewPlan plan;
  plan.total_bytes = cursor_;
  MG_ASSIGN_OR_RETURN(plan.selection.map,
                      loader::make_byte_range_map({cursor_, 1, std::move(segments_)}));
  size_t sources = 0;
  bool aligned = true;
  for (const ByteRangeSegment& seg : plan.selection.map.segments) {
    if (seg.kind != ByteRangeSegmentKind::kSource) continue;
    ++sources;
    const bool seg_aligned = seg.src_offset % 8 == 0 && seg.length % 8 == 0;
    aligned &= seg_aligned;
    plan.source_ranges.push_back({seg.src_offset, seg.dst_offset, seg.length, seg_aligned});
  }
  plan.selection.single_range = sources <= 1;
  plan.selection.single_range_aligned = plan.selection.single_range && aligned;
  plan.selection.has_transforms = forward_.enabled;

  // The input index describes the view only when every tensor also sits where it did: an index
  // whose tensors are not packed at 8-byte steps in name order would, passed through, place
  // tensors at view offsets that hold other bytes.
  bool identity = !subset_ && identity_;
  for (const std::string& name : order) {
    identity &= views_.at(name).view_offset == entries_.at(name).offset;
  }
  plan.is_identity = identity;
  if (identity) {
    MG_ASSIGN_OR_RETURN(plan.index_json, loader::rebuild_canonical_index(std::string(input_text)));
  } else {
    absl::flat_hash_map<std::string, uint64_t> offsets, sizes;
    absl::flat_hash_map<std::string, loader::TensorMeta> metas;
    offsets.reserve(order.size());
    sizes.reserve(order.size());
    metas.reserve(order.size());
    for (const std::string& name : order) {
      const TensorView& v = views_.at(name);
      offsets[name] = v.view_offset;
      sizes[name] = v.byte_length;
      metas[name] = v.layout;
    }
    MG_ASSIGN_OR_RETURN(plan.index_json,
                        loader::serialize_canonical_index(order, offsets, sizes, metas));
  }

  plan.inverse_transform.enabled = forward_.enabled;
  for (const TensorTransform& t : forward_.tensors) {
    TensorTransform inv = t;
    inv.dst_offset = t.src_offset;
    for (size_t k = 0; k < t.permutation.size(); ++k) {
      inv.permutation[static_cast<size_t>(t.permutation[k])] = static_cast<int64_t>(k);
    }
    plan.inverse_transform.tensors.push_back(std::move(inv));
  }
  plan.transform = std::move(forward_);
  return plan;
}

absl::Status check_ops(const std::map<std::string, Entry>& entries, const ViewOpsByTensor& ops) {
  for (const auto& [name, list] : ops) {
    if (!entries.contains(name)) {
      return absl::InvalidArgumentError(absl::StrCat("ViewSpec references unknown tensor: ", name));
    }
    bool narrow = false, transpose = false;
    for (const ViewOp& op : list) {
      if (op.kind == ViewOpKind::kTranspose) {
        if (narrow) {
          return absl::InvalidArgumentError(
              "mixing transpose and narrow in the same tensor is not supported");
        }
        if (op.dim0 == op.dim1) return absl::InvalidArgumentError("transpose dims must be different");
        transpose = true;
      } else if (op.kind == ViewOpKind::kNarrow) {
        if (transpose) {
          return absl::InvalidArgumentError(
              "mixing transpose and narrow in the same tensor is not supported");
        }
        if (narrow) {
          return absl::InvalidArgumentError("multiple narrow ops per tensor are not supported");
        }
        narrow = true;
      } else {
        return absl::InvalidArgumentError("unsupported view operation kind");
      }
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<ViewPlan> compile(std::string_view text, const ViewOpsByTensor& ops,
                                 const std::vector<std::string>* subset) {
  if (subset != nullptr && subset->empty()) subset = nullptr;
  MG_ASSIGN_OR_RETURN(EntryMap entries, parse_index(text));
  MG_RETURN_IF_ERROR(check_ops(entries, ops));
  std::vector<std::string> order;
  if (subset != nullptr) {
    absl::flat_hash_set<std::string> seen;
    seen.reserve(subset->size());
    for (const std::string& name : *subset) {
      if (!entries.contains(name)) {
        return absl::InvalidArgumentError(
            absl::StrCat("View subset references unknown tensor: ", name));
      }
      if (seen.insert(name).second) order.push_back(name);
    }
  } else {
    order.reserve(entries.size());
    for (const auto& [name, _] : entries) order.push_back(name);
  }
  Compiler compiler(entries, ops, subset != nullptr);
  for (const std::string& name : order) MG_RETURN_IF_ERROR(compiler.add_tensor(name));
  return compiler.finish(text, order);
}

CompactViewPlan compact(ViewPlan plan) {
  return CompactViewPlan{plan.is_identity, plan.total_bytes, std::move(plan.index_json),
                         std::move(plan.selection), std::move(plan.transform)};
}

}  // namespace

absl::StatusOr<ViewPlan> compile_view_plan(std::string_view canonical_index_json,
                                           const ViewOpsByTensor& ops) {
  return compile(canonical_index_json, ops, nullptr);
}

absl::StatusOr<ViewPlan> compile_view_plan_for_subset(std::string_view canonical_index_json,
                                                      const ViewOpsByTensor& ops,
                                                      const std::vector<std::string>& subset) {
  return compile(canonical_index_json, ops, &subset);
}

absl::StatusOr<CompactViewPlan> compile_view_plan_compact(std::string_view canonical_index_json,
                                                          const ViewOpsByTensor& ops) {
  MG_ASSIGN_OR_RETURN(ViewPlan plan, compile(canonical_index_json, ops, nullptr));
  return compact(std::move(plan));
}

absl::StatusOr<CompactViewPlan> compile_view_plan_compact_for_subset(
    std::string_view canonical_index_json, const ViewOpsByTensor& ops,
    const std::vector<std::string>& subset) {
  MG_ASSIGN_OR_RETURN(ViewPlan plan, compile(canonical_index_json, ops, &subset));
  return compact(std::move(plan));
}

}  // namespace marrowgate::store::materialization::view

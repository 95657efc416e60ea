/*
 * Turns fill work items into byte spans of a destination tensor and writes repeated byte patterns,
 * or chunks copied from a source, to a positioned sink. The span computation is shared: the map
 * builder uses it to describe which bytes the fills will cover, and the executor uses it to write
 * them, so both must keep deriving the same spans. Offsets are worked out in 128-bit integers and
 * checked before being narrowed to 64 bits. Errors stop the work at once, and bytes already
 * written to the sink stay written.
 */
#include "core/store/runtime/ingestion/facade/fill_work.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/store/runtime/ingestion/facade/mapped_maps.h"

namespace marrowgate::store::runtime::ingestion::fill_work {
namespace {

using materialization::view::AxisRange;
using materialization::view::TypedWorkKind;
using int128 = __int128;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

absl::Status out_of_range(const char* what) {
  return absl::OutOfRangeError(absl::StrCat("fill work ", what, " overflows uint64_t"));
}

// A range must name a dimension of the tensor and lie within it: an out-of-bounds range would
// otherwise read or write past the tensor (an end below start wraps into a huge length).
absl::Status check_ranges(const TensorSpec& tensor, const CoordinateSelection& selection,
                          const char* label) {
  const int64_t rank = static_cast<int64_t>(tensor.shape.size());
  for (const AxisRange& r : selection.axes) {
    // The stride list is checked as well as the rank, since element_byte indexes it by this
    // dimension without a check of its own.
    if (r.dim < 0 || r.dim >= rank || static_cast<size_t>(r.dim) >= tensor.stride.size()) {
      return absl::InvalidArgumentError(
          absl::StrCat(label, " range dim out of bounds: dim=", r.dim, " rank=", rank));
    }
    // An empty range, with end equal to start, is accepted and ends up as a span of length zero.
    if (r.start < 0 || r.end < r.start || r.end > tensor.shape[static_cast<size_t>(r.dim)]) {
      return absl::InvalidArgumentError(
          absl::StrCat(label, " range bounds invalid: dim=", r.dim, " start=", r.start,
                       " end=", r.end, " extent=", tensor.shape[static_cast<size_t>(r.dim)]));
    }
  }
  return absl::OkStatus();
}

// base + (sum of stride[dim] * start) * unit, checked.
absl::StatusOr<uint64_t> element_byte(const TensorSpec& tensor,
                                      const CoordinateSelection& selection, uint64_t unit,
                                      uint64_t base) {
  // For strides {4, 1} and starts 2 and 3 this sums to 2 * 4 + 3 = 11 elements; with a unit of 4
  // and a base of 100 the result is byte 144. Dimensions without a range count as starting at 0.
  // Callers run check_ranges first, because the strides are indexed unchecked.
  int128 elements = 0;
  for (const AxisRange& r : selection.axes) {
    elements += static_cast<int128>(tensor.stride[static_cast<size_t>(r.dim)]) * r.start;
  }
  const int128 at = elements * static_cast<int128>(unit) + base;
  // A negative element sum is refused even when the base would bring the byte offset back above
  // zero.
  if (elements < 0 || at < 0 || at > static_cast<int128>(kMax)) return out_of_range("offset");
  return static_cast<uint64_t>(at);
}

// Takes wide integers so that callers can multiply and add before the check. A span that passes
// has an end that fits in 64 bits, so later code may add its offset and length.
absl::StatusOr<ByteSpan> checked_span(int128 offset, int128 length) {
  if (offset < 0 || length < 0 || offset + length > static_cast<int128>(kMax)) {
    return out_of_range("destination span");
  }
  return ByteSpan{static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
}

// The pattern starts afresh at the beginning of each span and does not carry on from where the
// previous one stopped.
absl::Status fill_spans(loader::PositionedSink& sink, const std::vector<ByteSpan>& spans,
                        const std::vector<uint8_t>& pattern, uint64_t chunk_bytes) {
  for (const ByteSpan& span : spans) {
    if (absl::Status s =
            fill_range_with_pattern(sink, span.offset, span.length, pattern, chunk_bytes);
        !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace

// These are the same kinds that build_local_typed_work_map has cases for. A kind added in one
// place only would be written without being mapped, or mapped without being written.
bool is_fill(TypedWorkKind kind) {
  return kind == TypedWorkKind::kScalarFromSource || kind == TypedWorkKind::kConstFill ||
         kind == TypedWorkKind::kByteRangeMap;
}

// Tries the shapes from simplest to hardest: a single element, the whole tensor, a run of rows,
// then a column band of a 2D tensor. Anything else is Unimplemented, so a caller gets an error and
// not a partial fill.
absl::StatusOr<std::vector<ByteSpan>> fill_destination_spans(const TensorSpec& tensor,
                                                             const CoordinateSelection& selection) {
  if (tensor.logical_length == 0 && tensor.element_size == 0) {
    return absl::InvalidArgumentError(
        "destination tensor requires non-zero element_size or logical_length");
  }
  if (absl::Status s = check_ranges(tensor, selection, "fill destination selection"); !s.ok()) {
    return s;
  }
  const uint64_t e = tensor.element_size;
  if (selection.selects_scalar || selection.addresses_single_element(tensor)) {
    // A tensor without an element size is taken as one unit of its logical length; the check at
    // the top has ruled out both being zero.
    const uint64_t unit = e != 0 ? e : tensor.logical_length;
    absl::StatusOr<uint64_t> at = element_byte(tensor, selection, unit, tensor.logical_offset);
    if (!at.ok()) return at.status();
    absl::StatusOr<ByteSpan> span = checked_span(*at, unit);
    if (!span.ok()) return span.status();
    return std::vector<ByteSpan>{*span};
  }
  // No ranges means the whole tensor, described by its logical offset and length alone. Strides
  // play no part, which is why this comes before the contiguity check.
  if (selection.axes.empty()) {
    absl::StatusOr<ByteSpan> span = checked_span(tensor.logical_offset, tensor.logical_length);
    if (!span.ok()) return span.status();
    return std::vector<ByteSpan>{*span};
  }
  if (!materialization::view::is_row_major_contiguous(tensor)) {
    return absl::UnimplementedError("fill work requires row-major contiguous destination tensor");
  }
  if (selection.axes.size() > 1) {
    return absl::UnimplementedError(
        "fill work only supports full, scalar, dim0, or 2D dim1 destinations");
  }
  const AxisRange& r = selection.axes.front();
  // A range of rows is one run. For shape {10, 3, 2}, 4-byte elements and rows 2 to 5 (end
  // excluded), a row has 6 elements or 24 bytes, so the span starts 48 bytes in and is 72 bytes
  // long.
  if (r.dim == 0) {
    int128 row = 1;
    for (size_t k = 1; k < tensor.shape.size(); ++k) {
      row *= tensor.shape[k];
      // Checked after each factor, so the product entering the next multiplication is at most 64
      // bits wide and cannot overflow the 128-bit type.
      if (row > static_cast<int128>(kMax)) return out_of_range("destination span");
    }
    const int128 unit = static_cast<int128>(e) * row;
    absl::StatusOr<ByteSpan> span =
        checked_span(unit * r.start + tensor.logical_offset, unit * (r.end - r.start));
    if (!span.ok()) return span.status();
    return std::vector<ByteSpan>{*span};
  }
  if (r.dim == 1 && tensor.shape.size() == 2) {
    std::vector<ByteSpan> spans;
    // A column band touches each row separately, giving one span per row. For shape {3, 8}, 2-byte
    // elements and columns 1 to 3 (end excluded), the spans are 4 bytes each at 2, 18 and 34. A
    // tensor with no rows gives an empty list.
    for (int64_t i = 0; i < tensor.shape[0]; ++i) {
      absl::StatusOr<ByteSpan> span = checked_span(
          (static_cast<int128>(r.start) + static_cast<int128>(tensor.stride[0]) * i) * e +
              tensor.logical_offset,
          static_cast<int128>(r.end - r.start) * e);
      if (!span.ok()) return span.status();
      spans.push_back(*span);
    }
    return spans;
  }
  return absl::UnimplementedError("fill work only supports dim0 or 2D dim1 destinations");
}

// Gathers the spans of the fill items, sorts them and emits each as a pad segment. The map tells
// where fills land, not what value they write. Two fills may touch but not overlap.
absl::StatusOr<loader::ByteRangeMap> build_local_typed_work_map(
    const std::vector<TypedWorkItem>& items, uint64_t target_size) {
  std::vector<ByteSpan> spans;
  for (const TypedWorkItem& item : items) {
    absl::StatusOr<std::vector<ByteSpan>> these;
    switch (item.kind) {
      case TypedWorkKind::kScalarFromSource:
        if (item.fragments.empty()) {
          return absl::InvalidArgumentError("scalar fill work item requires a source fragment");
        }
        these = fill_destination_spans(item.dst_spec, item.fragments.front().destination_range);
        break;
      case TypedWorkKind::kConstFill:
        if (!item.fill_rule.has_value()) {
          return absl::InvalidArgumentError("const fill work item requires fill_rule");
        }
        these = fill_destination_spans(item.dst_spec, item.fill_rule->destination_range);
        break;
      case TypedWorkKind::kByteRangeMap:
        these = std::vector<ByteSpan>{};
        for (const loader::ByteRangeSegment& s : item.byte_range_map.segments) {
          these->push_back({s.dst_offset, s.length});
        }
        break;
      default:
        // Continues the outer loop, not just the switch, so the status check below does not see
        // the default-constructed result, which holds an error.
        continue;
    }
    if (!these.ok()) return these.status();
    for (const ByteSpan& span : *these) {
      // Empty spans must go before the overlap check: one at offset 5 would count as overlapping a
      // span that covers 0 to 10.
      if (span.length != 0) spans.push_back(span);
    }
  }
  // Once sorted by start, comparing each span with the one before it is enough to find an overlap.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  loader::ByteRangeMap map;
  map.total_bytes = target_size;
  map.num_sources = 1;
  for (size_t i = 0; i < spans.size(); ++i) {
    // A zero-fill segment comes unchecked from the plan: its end must not wrap.
    if (spans[i].length > kMax - spans[i].offset) return out_of_range("destination span");
    // This sum cannot wrap, since the previous round already checked that span's end.
    if (i > 0 && spans[i].offset < spans[i - 1].offset + spans[i - 1].length) {
      return absl::InvalidArgumentError("local typed work map contains overlapping segments");
    }
    map.segments.push_back(
        {loader::ByteRangeSegmentKind::kPad, spans[i].offset, spans[i].length, 0, 0});
  }
  return map;
}

// Writes the items in the order given and skips kinds that are not fills. The source may be null
// as long as no item reads a scalar from it. Overlaps are not looked for here; that check belongs
// to the map builder.
absl::Status execute_fill_work(const std::vector<TypedWorkItem>& items,
                               loader::PositionedSink& sink, loader::SeekableSource* source,
                               uint64_t chunk_bytes) {
  for (const TypedWorkItem& item : items) {
    if (!is_fill(item.kind)) continue;
    if (item.kind == TypedWorkKind::kByteRangeMap) {
      // A single zero byte is pattern enough, as the fill repeats it across a chunk-sized buffer.
      const std::vector<uint8_t> zero(1, 0);
      for (const loader::ByteRangeSegment& s : item.byte_range_map.segments) {
        if (s.length == 0) continue;
        if (absl::Status st =
                fill_range_with_pattern(sink, s.dst_offset, s.length, zero, chunk_bytes);
            !st.ok()) {
          return st;
        }
      }
      continue;
    }
    if (item.kind == TypedWorkKind::kConstFill) {
      if (!item.fill_rule.has_value() || item.fill_rule->constant_value.empty()) {
        return absl::InvalidArgumentError("const fill work item requires a non-empty fill_rule");
      }
      absl::StatusOr<std::vector<ByteSpan>> spans =
          fill_destination_spans(item.dst_spec, item.fill_rule->destination_range);
      if (!spans.ok()) return spans.status();
      if (absl::Status s = fill_spans(sink, *spans, item.fill_rule->constant_value, chunk_bytes);
          !s.ok()) {
        return s;
      }
      continue;
    }
    // A scalar read from the source, repeated.
    if (source == nullptr) {
      return absl::FailedPreconditionError("scalar-from-source work item requires a source");
    }
    // Stricter than the map builder, which needs at least one fragment and looks at the first.
    if (item.fragments.size() != 1) {
      return absl::InvalidArgumentError("scalar-from-source work item requires exactly one source");
    }
    const materialization::view::WorkFragment& fragment = item.fragments.front();
    const TensorSpec& from = fragment.source_spec;
    if (!fragment.source_range.addresses_single_element(from)) {
      return absl::InvalidArgumentError(
          "scalar-from-source work item requires a single source element");
    }
    if (absl::Status s = check_ranges(from, fragment.source_range, "scalar source selection");
        !s.ok()) {
      return s;
    }
    const uint64_t e = from.element_size != 0 ? from.element_size : from.logical_length;
    // The source position adds the storage offset to the logical one, whereas destination spans
    // use the logical offset alone. The sum is checked here because element_byte receives it
    // already narrowed to 64 bits.
    if (from.storage_offset > kMax - from.logical_offset) return out_of_range("source offset");
    absl::StatusOr<uint64_t> at =
        element_byte(from, fragment.source_range, e, from.logical_offset + from.storage_offset);
    if (!at.ok()) return at.status();
    std::vector<uint8_t> value(e);
    absl::StatusOr<uint64_t> got = source->read_at(*at, value.data(), e);
    if (!got.ok()) return got.status();
    // The buffer starts as zeros, so accepting a short read would spread a value with a made-up
    // tail over the destination.
    if (*got < e) return absl::OutOfRangeError("short read while reading scalar source value");
    absl::StatusOr<std::vector<ByteSpan>> spans =
        fill_destination_spans(item.dst_spec, fragment.destination_range);
    if (!spans.ok()) return spans.status();
    // The value's bytes serve as the pattern: a 4-byte value over a 12-byte span is written three
    // times.
    if (absl::Status s = fill_spans(sink, *spans, value, chunk_bytes); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status fill_range_with_pattern(loader::PositionedSink& sink, uint64_t offset, uint64_t length,
                                     const std::vector<uint8_t>& pattern, uint64_t chunk_bytes) {
  if (pattern.empty()) return absl::InvalidArgumentError("fill pattern must not be empty");
  if (length == 0) return absl::OkStatus();
  const uint64_t p = pattern.size();
  // The buffer holds at least one whole pattern, even when chunk_bytes is smaller or 0, so the
  // loop below always advances. With a chunk of 10, a length of 25 and a pattern of 4, it starts
  // at 10 and is cut to 8, giving writes of 8, 8, 8 and 1.
  uint64_t size = std::max<uint64_t>(std::min(chunk_bytes, length), p);
  // Several writes each restart at the buffer's first byte: a whole number of patterns keeps the
  // pattern in phase across them.
  if (size < length) size -= size % p;
  std::vector<uint8_t> buffer(size);
  for (uint64_t i = 0; i < size; ++i) buffer[i] = pattern[i % p];
  uint64_t done = 0;
  while (done < length) {
    // The last write may stop in the middle of a pattern; a length that is not a multiple of the
    // pattern is allowed.
    const uint64_t n = std::min(size, length - done);
    if (absl::Status s = sink.write_at(offset + done, buffer.data(), n); !s.ok()) return s;
    done += n;
  }
  return absl::OkStatus();
}

// Copies each segment from source to sink through one reused buffer, so memory use stays at
// chunk_bytes however long the segments are.
absl::Status execute_sparse_generic_map(loader::SeekableSource& source,
                                        const loader::ByteRangeMap& map,
                                        loader::PositionedSink& sink, uint64_t chunk_bytes) {
  // With a chunk of zero the copy loop would move nothing and never end.
  if (chunk_bytes == 0) {
    return absl::InvalidArgumentError("sparse generic execution requires chunk_bytes > 0");
  }
  absl::StatusOr<std::vector<loader::ByteRangeSegment>> segments =
      mapped_maps::collect_sorted_segments(map, /*require_data_only=*/true);
  if (!segments.ok()) return segments.status();
  std::vector<uint8_t> buffer(chunk_bytes, 0);
  for (const loader::ByteRangeSegment& s : *segments) {
    // Checked once per segment, so that src_offset + done cannot wrap in the loop.
    if (s.src_offset > kMax - s.length) return out_of_range("source range");
    uint64_t done = 0;
    while (done < s.length) {
      const uint64_t n = std::min(chunk_bytes, s.length - done);
      absl::StatusOr<uint64_t> got = source.read_at(s.src_offset + done, buffer.data(), n);
      if (!got.ok()) return got.status();
      // A short read means the source ended inside a segment. Writing the full count would also
      // copy bytes left in the buffer by an earlier chunk.
      if (*got < n) {
        return absl::OutOfRangeError("short read while executing sparse generic backend map");
      }
      if (absl::Status w = sink.write_at(s.dst_offset + done, buffer.data(), n); !w.ok()) return w;
      done += n;
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::runtime::ingestion::fill_work

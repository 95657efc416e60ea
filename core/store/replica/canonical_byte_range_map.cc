/*
 * Turns tensor index JSON into ByteRangeMaps that say which source bytes, or zeros, fill each
 * stretch of an output. Text passes through parse_object and read_extent into offset and size
 * pairs, which become MappedRange entries; fill_byte_range_map sorts and checks them and lays out
 * segments from byte 0 to the total, and make_byte_range_map turns that draft into the returned
 * map. compose_byte_range_maps takes no JSON: it rewrites an outer map's reads of an intermediate
 * space into reads of the inner map's sources. The functions share no mutable state and report
 * failures as statuses.
 */
#include "core/store/replica/canonical_byte_range_map.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

using json = nlohmann::json;

// An index from the store, a peer or a caller: parsed once, within the document bounds (under
// `name`) and the budget all parses share.
absl::StatusOr<common::ParsedDocument> parse_object(std::string_view text, const char* name,
                                                    const char* parse_prefix,
                                                    const char* not_object) {
  absl::StatusOr<common::ParsedDocument> document = common::parse_json_document(text, name);
  if (!document.ok()) return common::document_parse_failure(document.status(), parse_prefix);
  // Callers iterate with it.key(), which nlohmann allows on objects only, so an array such as [1]
  // has to stop here.
  if (!document->value().is_object()) return absl::InvalidArgumentError(not_object);
  return document;
}

// One offset or size item as an unsigned 64-bit value: an integer bit for bit (a negative one as
// its two's complement), a floating value truncated toward zero. A floating value that no 64-bit
// integer holds has no such value (converting it would be undefined), nor has anything else.
std::optional<uint64_t> read_unsigned(const json& item) {
  // Tested first because nlohmann's is_number_integer is also true for unsigned values. A parsed
  // -1 takes the next branch and becomes 2^64 - 1.
  if (item.is_number_unsigned()) return item.get<uint64_t>();
  if (item.is_number_integer()) return static_cast<uint64_t>(item.get<int64_t>());
  if (!item.is_number_float()) return std::nullopt;
  // 10.9 becomes 10. -0.5 becomes -0.0, which is not below zero, so it falls to the second range
  // test and reads as 0.
  const double truncated = std::trunc(item.get<double>());
  // A power of two is exact as a double, while INT64_MAX and UINT64_MAX would round up to 2^63 and
  // 2^64; comparing strictly below the powers keeps both casts defined.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (truncated >= -kTwoTo63 && truncated < 0) {
    return static_cast<uint64_t>(static_cast<int64_t>(truncated));
  }
  if (truncated >= 0 && truncated < 2 * kTwoTo63) return static_cast<uint64_t>(truncated);
  // 1e30 ends here, and so would a NaN, since it fails every comparison above.
  return std::nullopt;
}

// Items 0 and 1 of an entry that is an array of at least two items; nullopt for other shapes.
// An offset + size past 2^64 is kept as given: its range wraps, and the map builders refuse it.
absl::StatusOr<std::optional<TensorExtent>> read_extent(const json& value) {
  // The result has three outcomes: an extent, nullopt for another shape, or an error for an array
  // whose numbers cannot be read. Callers treat nullopt differently: the canonical reader skips
  // the entry, tensor_extents_from_index_json refuses it.
  if (!value.is_array() || value.size() < 2) return std::optional<TensorExtent>();
  const std::optional<uint64_t> offset = read_unsigned(value[0]);
  const std::optional<uint64_t> size = read_unsigned(value[1]);
  if (!offset.has_value() || !size.has_value()) {
    return absl::InvalidArgumentError("index entry offset and size must be 64-bit numbers");
  }
  return std::optional<TensorExtent>(TensorExtent{*offset, *size});
}

ByteRangeSegment data_segment(uint64_t dst, uint64_t length, uint64_t src, uint32_t source) {
  return ByteRangeSegment{ByteRangeSegmentKind::kSource, dst, length, src, source};
}

ByteRangeSegment zero_segment(uint64_t dst, uint64_t length) {
  return ByteRangeSegment{ByteRangeSegmentKind::kPad, dst, length, 0, 0};
}

}  // namespace

// Copies names and extents out of the parsed document, which is released on return. A caller
// reading two indexes in turn therefore holds one JSON tree at a time.
absl::StatusOr<absl::flat_hash_map<std::string, TensorExtent>> tensor_extents_from_index_json(
    std::string_view index_json) {
  if (index_json.empty()) return absl::InvalidArgumentError("index_json must not be empty");
  MG_ASSIGN_OR_RETURN(common::ParsedDocument document,
                      parse_object(index_json, "index JSON",
                                   "Failed to parse index JSON: ", "index JSON must be an object"));
  const json& doc = document.value();
  absl::flat_hash_map<std::string, TensorExtent> table;
  table.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    MG_ASSIGN_OR_RETURN(std::optional<TensorExtent> extent, read_extent(it.value()));
    if (!extent.has_value()) {
      return absl::InvalidArgumentError("index entry must be array [offset,size,...]");
    }
    table.insert_or_assign(it.key(), *extent);
  }
  return table;
}

// Sweeps the sorted ranges once with a cursor at the end of what is already laid out. A range past
// the cursor gets zeros before it, one that reaches back behind it adds just its new tail, and one
// wholly behind it adds nothing. The draft may be partly filled when an error returns.
absl::Status fill_byte_range_map(ByteRangeMap* draft, std::vector<MappedRange>& ranges) {
  if (draft == nullptr) return absl::InvalidArgumentError("byte range map output must not be null");
  std::sort(ranges.begin(), ranges.end(), [](const MappedRange& a, const MappedRange& b) {
    return a.dst_offset != b.dst_offset ? a.dst_offset < b.dst_offset : a.src_offset < b.src_offset;
  });
  const uint64_t total = draft->total_bytes;
  // A range adds at most one zero and one data segment, and the tail at most one more zero
  // segment.
  draft->segments.reserve(draft->segments.size() + 2 * ranges.size() + 1);
  uint64_t cursor = 0;
  bool have_data = false;
  uint64_t delta = 0;  // src - dst of the last data segment, modulo 2^64
  for (const MappedRange& r : ranges) {
    // Skipped before the bounds check, so an empty tensor may have an offset beyond the total.
    if (r.length == 0) continue;
    // The tests run in this order so that no sum or difference wraps: total - dst_offset is taken
    // only once dst_offset is below total. The last one keeps src_offset + length within 64 bits.
    if (r.dst_offset >= total || r.length > total - r.dst_offset ||
        r.length > std::numeric_limits<uint64_t>::max() - r.src_offset) {
      return absl::InvalidArgumentError("byte range map range out of bounds");
    }
    const uint64_t end = r.dst_offset + r.length;
    // The subtraction may wrap when the source lies before the destination; equal wrapped values
    // still mean the same shift, so comparing them is exact.
    const uint64_t range_delta = r.src_offset - r.dst_offset;
    // Sorting puts this start at or after that of the range which set cursor and delta, so the
    // shared bytes all belong to that range and one comparison of shifts covers them.
    if (r.dst_offset < cursor) {
      if (have_data && range_delta != delta) {
        return absl::InvalidArgumentError(
            "overlapping byte ranges map to different source offsets");
      }
      if (end <= cursor) continue;
      // With {0,10,100} then {5,10,105}, both shifts are 100 and the cursor is 10, so the second
      // range adds bytes 10 to 15 from source 105 + (10 - 5) = 110.
      draft->segments.push_back(
          data_segment(cursor, end - cursor, r.src_offset + (cursor - r.dst_offset), 0));
    } else {
      if (r.dst_offset > cursor)
        draft->segments.push_back(zero_segment(cursor, r.dst_offset - cursor));
      draft->segments.push_back(data_segment(r.dst_offset, r.length, r.src_offset, 0));
    }
    cursor = end;
    have_data = true;
    delta = range_delta;
  }
  if (cursor < total) draft->segments.push_back(zero_segment(cursor, total - cursor));
  return absl::OkStatus();
}

absl::StatusOr<ByteRangeMap> byte_range_map_from_canonical_index(std::string_view index_json,
                                                                 uint64_t total_size) {
  if (total_size == 0) return absl::InvalidArgumentError("total_size must be > 0");
  if (index_json.empty()) return absl::InvalidArgumentError("index_json must not be empty");
  MG_ASSIGN_OR_RETURN(
      common::ParsedDocument document,
      parse_object(index_json, "canonical index JSON", "Failed to parse canonical index JSON: ",
                   "canonical index JSON must be an object"));
  const json& doc = document.value();
  std::vector<MappedRange> ranges;
  ranges.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    MG_ASSIGN_OR_RETURN(std::optional<TensorExtent> extent, read_extent(it.value()));
    // An entry of another shape leaves no range, so its absence shows up only as zero fill where
    // no other tensor covers the bytes.
    if (!extent.has_value()) continue;
    // Source and destination offsets are equal, so every shift is 0 and tensors that share bytes
    // cannot conflict in fill_byte_range_map.
    ranges.push_back(MappedRange{extent->offset, extent->size, extent->offset});
  }
  ByteRangeMap draft{total_size, 1, {}};
  MG_RETURN_IF_ERROR(fill_byte_range_map(&draft, ranges));
  return make_byte_range_map(std::move(draft));
}

absl::StatusOr<ByteRangeMap> byte_range_map_from_canonical_and_source_index(
    std::string_view canonical_json, std::string_view source_json, uint64_t total_size) {
  if (total_size == 0) return absl::InvalidArgumentError("total_size must be > 0");
  MG_ASSIGN_OR_RETURN(auto canonical, tensor_extents_from_index_json(canonical_json));
  MG_ASSIGN_OR_RETURN(auto source, tensor_extents_from_index_json(source_json));
  // Names are unique within each table, so equal counts plus the lookup of every canonical name
  // below prove that both hold the same names.
  if (canonical.size() != source.size()) {
    return absl::InvalidArgumentError("canonical and source index tensor counts differ");
  }
  uint64_t source_extent = 0;
  for (const auto& [name, extent] : source) {
    source_extent = std::max(source_extent, extent.offset + extent.size);  // wraps modulo 2^64
  }
  std::vector<MappedRange> ranges;
  ranges.reserve(canonical.size());
  // A separate pass, so name and size mismatches are reported before the zero extent and the
  // source bounds are looked at.
  for (const auto& [name, extent] : canonical) {
    auto it = source.find(name);
    if (it == source.end()) {
      return absl::InvalidArgumentError("canonical/source index tensor name mismatch");
    }
    if (it->second.size != extent.size) {
      return absl::InvalidArgumentError("canonical/source index tensor size mismatch");
    }
  }
  if (source_extent == 0) return absl::InvalidArgumentError("source index total_size is zero");
  for (const auto& [name, extent] : canonical) {
    const TensorExtent& src = source.at(name);
    // Catches a tensor whose own end wrapped: offset 2^64 - 1 with size 3 contributes an end of 2,
    // and if that is the largest end the offset lies far outside it.
    if (src.offset > source_extent || src.size > source_extent - src.offset) {
      return absl::InvalidArgumentError("source index offsets out of bounds");
    }
    // The hash table yields names in no fixed order; the sort in fill_byte_range_map makes the
    // layout independent of it. Two names on the same canonical bytes but different source offsets
    // are refused there.
    ranges.push_back(MappedRange{extent.offset, extent.size, src.offset});
  }
  ByteRangeMap draft{total_size, 1, {}};
  MG_RETURN_IF_ERROR(fill_byte_range_map(&draft, ranges));
  return make_byte_range_map(std::move(draft));
}

absl::StatusOr<ByteRangeMap> compose_byte_range_maps(const ByteRangeMap& outer,
                                                     const ByteRangeMap& inner) {
  // Returns before the inner map is examined, so an empty outer map composes even with an inner
  // map that would be refused.
  if (outer.total_bytes == 0) return ByteRangeMap{};
  if (inner.total_bytes == 0) return absl::InvalidArgumentError("inner map total_bytes is zero");
  MG_ASSIGN_OR_RETURN(ByteRangeMap out_map, make_byte_range_map(outer));
  MG_ASSIGN_OR_RETURN(ByteRangeMap in_map, make_byte_range_map(inner));
  // Start offsets of the inner segments in ascending order, index for index with in_map.segments,
  // for the binary search below.
  std::vector<uint64_t> starts;
  starts.reserve(in_map.segments.size());
  for (const ByteRangeSegment& s : in_map.segments) starts.push_back(s.dst_offset);

  // The result reads from the inner map's sources, so it takes that source count; the outer
  // segments' own source_index is not used.
  ByteRangeMap draft{out_map.total_bytes, in_map.num_sources, {}};
  draft.segments.reserve(out_map.segments.size() + in_map.segments.size());
  const char* beyond = "outer map references canonical offsets beyond inner map total_bytes";
  for (const ByteRangeSegment& seg : out_map.segments) {
    if (seg.length == 0) continue;
    if (seg.kind == ByteRangeSegmentKind::kPad) {
      draft.segments.push_back(zero_segment(seg.dst_offset, seg.length));
      continue;
    }
    // Comparing the length first keeps the subtraction from wrapping, and src_offset + length is
    // never formed, so an offset near 2^64 is refused too.
    if (seg.length > in_map.total_bytes || seg.src_offset > in_map.total_bytes - seg.length) {
      return absl::InvalidArgumentError(beyond);
    }
    uint64_t p = seg.src_offset;
    uint64_t o = seg.dst_offset;
    uint64_t remaining = seg.length;
    // Walks one outer segment across the inner segments it touches. Reading 12 bytes from 4 over
    // inner pieces of 10, 5 and 15 bytes takes 6, then 5, then 1. The coverage check makes each
    // take at least 1, so the loop ends.
    while (remaining > 0) {
      if (in_map.segments.empty()) return absl::InvalidArgumentError("inner map has no segments");
      if (p >= in_map.total_bytes) return absl::InvalidArgumentError(beyond);
      // upper_bound gives the first segment starting after p, so the one before it is the last
      // that starts at or before p and the only candidate to hold it.
      auto after = std::upper_bound(starts.begin(), starts.end(), p);
      size_t index = after == starts.begin() ? 0 : static_cast<size_t>(after - starts.begin()) - 1;
      if (index >= in_map.segments.size()) {
        return absl::InvalidArgumentError("inner map segment lookup out of range");
      }
      const ByteRangeSegment& in = in_map.segments[index];
      if (p < in.dst_offset || p - in.dst_offset >= in.length) {
        return absl::InvalidArgumentError(
            "inner map does not cover canonical range for composition");
      }
      const uint64_t take = std::min(in.length - (p - in.dst_offset), remaining);
      if (in.kind == ByteRangeSegmentKind::kPad) {
        draft.segments.push_back(zero_segment(o, take));
      } else {
        draft.segments.push_back(
            data_segment(o, take, in.src_offset + (p - in.dst_offset), in.source_index));
      }
      p += take;
      o += take;
      remaining -= take;
    }
  }
  return make_byte_range_map(std::move(draft));
}

}  // namespace marrowgate::store::loader

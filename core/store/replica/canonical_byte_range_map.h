#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"

// Byte-range maps built from tensor-index JSON: the canonical layout read from a file laid out
// differently, and a map over the canonical space pushed down onto such a file. Index entries are
// arrays whose items 0 and 1 are the tensor's byte offset and size; both must be non-negative
// integers (negative, fractional and non-number items are InvalidArgument, as the index reader
// refuses them). Every error is InvalidArgument. Pure and thread-safe.
namespace marrowgate::store::loader {

struct TensorExtent {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Output bytes [dst_offset, dst_offset + length) come from source bytes at src_offset.
struct MappedRange {
  uint64_t dst_offset = 0;
  uint64_t length = 0;
  uint64_t src_offset = 0;
};

absl::StatusOr<absl::flat_hash_map<std::string, TensorExtent>> tensor_extents_from_index_json(
    std::string_view index_json);

// Appends data segments for `ranges` (sorted here by dst_offset, then src_offset) to `draft`,
// whose total_bytes is set, with zero fill in every gap. Overlapping ranges must agree on the
// source offset of every byte they share.
absl::Status fill_byte_range_map(ByteRangeMap* draft, std::vector<MappedRange>& ranges);

// Every tensor's bytes from the same offsets of source 0, zeros elsewhere. Entries that are not
// arrays of two or more items are skipped.
absl::StatusOr<ByteRangeMap> byte_range_map_from_canonical_index(std::string_view index_json,
                                                                 uint64_t total_size);

// The canonical byte space of `total_size` bytes read from a source laid out as `source_json`
// says: both indexes must name the same tensors with the same sizes.
absl::StatusOr<ByteRangeMap> byte_range_map_from_canonical_and_source_index(
    std::string_view canonical_json, std::string_view source_json, uint64_t total_size);

// The outer map (whose data segments address the inner map's output space) pushed down onto the
// inner map's sources.
absl::StatusOr<ByteRangeMap> compose_byte_range_maps(const ByteRangeMap& outer,
                                                     const ByteRangeMap& inner);

}  // namespace marrowgate::store::loader

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"

// The request services' model of the canonical tensor index and its vocabulary: the strict index
// parser, the dtype table and the checked element count of a shape. Pure functions over one
// immutable table; safe from any thread.
namespace marrowgate::daemon::materialization_request_common {

// One tensor of a parsed canonical index: [offset, size, shape, stride, dtype, storage_offset].
struct CanonicalIndexEntry {
  uint64_t offset = 0;          // bytes, start of the tensor in the canonical byte space
  uint64_t size = 0;            // bytes
  uint64_t storage_offset = 0;  // elements
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;  // elements
  std::string dtype;            // as written, e.g. "torch.float16"

  friend bool operator==(const CanonicalIndexEntry&, const CanonicalIndexEntry&) = default;
};

// Entries by tensor name; no order.
using CanonicalIndex = absl::flat_hash_map<std::string, CanonicalIndexEntry>;

struct ParsedCanonicalIndex {
  CanonicalIndex entries;
  uint64_t total_bytes = 0;  // largest offset + size; 0 without entries
};

// Parses index text: one strict JSON document whose top-level object maps tensor names to
// six-element arrays (null reads as an empty index). Offsets, sizes and storage offsets are whole
// numbers below 2^64, shape and stride lists of whole signed 64-bit numbers (null reads as empty,
// a single number as a one-element list; an unsigned item past 2^63 is a negative value written
// unsigned and reads as it), dtype is a string: fractional numbers, negative offsets, sizes and
// extents are refused (a stride may be negative), and so are an entry whose offset + size leaves
// 64 bits and a shape whose element count does. The parser checks structure only: dtype names,
// ranks and sizes are the caller's checks.
// The text is parsed once, within the document bounds and the budget all parses share
// (core/common/document_bounds_parse.h).
// Errors (InvalidArgument): "canonical index JSON is empty", "Failed to parse canonical index
// JSON: <parser message>", the bounds' "canonical index JSON nests containers deeper than 64
// levels" and "canonical index JSON would take more than ...", "Invalid canonical index entry"
// for a member that is not a six-element array, and messages naming the entry and field for the
// rest; ResourceExhausted from the budget.
absl::StatusOr<ParsedCanonicalIndex> parse_canonical_index_json(std::string_view text);

// The checks of parse_canonical_index_json, with its errors, without keeping the entries: the
// largest offset + size.
absl::StatusOr<uint64_t> check_canonical_index_json(std::string_view text);

// Bytes per element of a torch dtype name, matched byte for byte from a fixed 17-row table
// ("torch.float16" 2, "torch.float32" 4, the float8 names 1, ...). InvalidArgument
// "unsupported dtype: <name>" for any other name.
absl::StatusOr<uint64_t> dtype_element_size(std::string_view dtype);

// The product of the extents (1 for none). InvalidArgument "shape dims must be positive" for an
// extent <= 0, OutOfRange "shape size overflow" when the product leaves 64 bits; the first
// failing extent decides.
absl::StatusOr<uint64_t> checked_shape_element_count(absl::Span<const int64_t> shape);

}  // namespace marrowgate::daemon::materialization_request_common

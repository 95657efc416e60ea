#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

// A byte-range map describes one output byte space as an ordered tiling of segments, each copied
// from one of `num_sources` sources or filled with zero bytes. Programs, mapped sources and view
// plans all speak it.
namespace marrowgate::store::loader {

enum class ByteRangeSegmentKind : uint8_t {
  kSource = 0,
  kPad = 1,
};

struct ByteRangeSegment {
  ByteRangeSegmentKind kind = ByteRangeSegmentKind::kSource;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
  uint64_t src_offset = 0;    // kSource only
  uint32_t source_index = 0;  // kSource only

  friend bool operator==(const ByteRangeSegment&, const ByteRangeSegment&) = default;
};

// A normalised map (as make_byte_range_map returns it) tiles [0, total_bytes) exactly with
// segments of non-zero length in ascending dst_offset, never holds two neighbours that could be
// merged, names only sources below num_sources, and has no segments exactly when total_bytes is
// 0. Whether a segment lies inside its source is the consumer's check.
struct ByteRangeMap {
  uint64_t total_bytes = 0;
  uint32_t num_sources = 0;
  std::vector<ByteRangeSegment> segments;

  friend bool operator==(const ByteRangeMap&, const ByteRangeMap&) = default;
};

using ByteRangeFingerprint = std::array<uint8_t, 16>;

// Validates a draft and returns it normalised: zero-length segments dropped, the rest sorted by
// dst_offset and merged where they continue each other. Errors (InvalidArgument): no sources for
// a non-empty space, segments in an empty space, a source index out of range, a segment outside
// the space, overlaps, gaps, a tiling that stops short of total_bytes. Pure.
absl::StatusOr<ByteRangeMap> make_byte_range_map(ByteRangeMap draft);

// Content fingerprint of exactly the segments given (pass a normalised map so that equal tilings
// agree): the first 16 bytes of SHA-256 over the "byte_range_map_v1" serialisation.
absl::StatusOr<ByteRangeFingerprint> byte_range_map_fingerprint(const ByteRangeMap& map);

namespace internal {
// The fingerprint serialisation shared with the program's configuration fingerprint: integers
// little-endian, the digest cut to its first 16 bytes.
void append_le(std::string& out, uint64_t value, size_t width);
ByteRangeFingerprint fingerprint_of(const std::string& bytes);
}  // namespace internal

}  // namespace marrowgate::store::loader

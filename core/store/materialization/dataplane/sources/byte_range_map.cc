/*
 * Brings a draft tiling into one canonical form and computes a digest of a tiling. Normalising
 * filters and sorts the segments, merges neighbours and finally looks for gaps, each pass relying
 * on what the one before established. The digest is taken over a fixed-width little-endian
 * serialisation, so it does not depend on the host's byte order. Both entry points first apply the
 * same check of the counts.
 */
#include "core/store/materialization/dataplane/sources/byte_range_map.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"

namespace marrowgate::store::loader {
namespace {

// An empty space passes with any number of sources, zero included.
absl::Status check_counts(const ByteRangeMap& map) {
  if (map.total_bytes > 0 && map.num_sources == 0) {
    return absl::InvalidArgumentError("byte range map num_sources must be > 0");
  }
  if (map.total_bytes == 0 && !map.segments.empty()) {
    return absl::InvalidArgumentError("byte range map total_bytes is zero with non-empty segments");
  }
  return absl::OkStatus();
}

}  // namespace

namespace internal {

// width must be at most 8, the size of the buffer. The value 0x1234 with width 4 gives the bytes
// 34 12 00 00, and higher bytes that do not fit are dropped.
void append_le(std::string& out, uint64_t value, size_t width) {
  char bytes[8];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes, width);
}

ByteRangeFingerprint fingerprint_of(const std::string& bytes) {
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  ByteRangeFingerprint out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

}  // namespace internal

// Works in place on the moved-in draft: a draft that is already normalised is checked in one
// pass and returned without allocating.
absl::StatusOr<ByteRangeMap> make_byte_range_map(ByteRangeMap draft) {
  if (absl::Status s = check_counts(draft); !s.ok()) return s;

  std::vector<ByteRangeSegment>& segs = draft.segments;
  // Never exceeds i, so compacting in place does not overwrite a segment still to be read.
  size_t kept = 0;
  bool sorted = true;
  for (size_t i = 0; i < segs.size(); ++i) {
    ByteRangeSegment seg = segs[i];
    if (seg.length == 0) continue;
    if (seg.kind == ByteRangeSegmentKind::kPad) {
      // Clears fields that have no meaning for a pad, so that equal tilings compare and hash
      // alike. A pad's source_index is therefore never rejected.
      seg.src_offset = 0;
      seg.source_index = 0;
    } else if (seg.source_index >= draft.num_sources) {
      return absl::InvalidArgumentError("byte range map segment source_index out of range");
    }
    if (kept > 0 && seg.dst_offset < segs[kept - 1].dst_offset) sorted = false;
    segs[kept++] = seg;
  }
  segs.resize(kept);
  // Segments with equal dst_offset always fail below as an overlap, so their order is free.
  if (!sorted) {
    std::sort(segs.begin(), segs.end(), [](const ByteRangeSegment& a, const ByteRangeSegment& b) {
      return a.dst_offset < b.dst_offset;
    });
  }

  size_t out = 0;  // segs[0, out) is the output so far
  for (size_t i = 0; i < segs.size(); ++i) {
    const ByteRangeSegment seg = segs[i];
    if (seg.dst_offset >= draft.total_bytes) {
      return absl::InvalidArgumentError("byte range map segment dst_offset out of bounds");
    }
    // Written as a subtraction because dst_offset + length could wrap; the check above keeps it
    // from going below zero.
    if (seg.length > draft.total_bytes - seg.dst_offset) {
      return absl::InvalidArgumentError("byte range map segment length out of bounds");
    }
    if (out == 0) {
      segs[out++] = seg;
      continue;
    }
    ByteRangeSegment& prev = segs[out - 1];
    const uint64_t prev_end = prev.dst_offset + prev.length;  // inside total_bytes: no overflow
    if (seg.dst_offset < prev_end) {
      return absl::InvalidArgumentError("byte range map contains overlapping segments");
    }
    // A segment at 0 of length 4 from source offset 10 and one at 4 of length 6 from offset 14
    // become one of length 10. The UINT64_MAX test stops a source end that wraps from matching a
    // small src_offset.
    const bool continues =
        seg.dst_offset == prev_end && seg.kind == prev.kind &&
        (seg.kind == ByteRangeSegmentKind::kPad ||
         (seg.source_index == prev.source_index && prev.src_offset <= UINT64_MAX - prev.length &&
          seg.src_offset == prev.src_offset + prev.length));
    if (continues) {
      prev.length += seg.length;
    } else {
      segs[out++] = seg;
    }
  }
  segs.resize(out);

  // Starting from 0 also catches a first segment that begins late. Segments {0, 4} and {6, 2} fail
  // because 4 is expected where 6 stands.
  uint64_t expected = 0;
  for (const ByteRangeSegment& seg : segs) {
    if (seg.dst_offset != expected) {
      return absl::InvalidArgumentError("byte range map contains destination gaps");
    }
    expected += seg.length;
  }
  // Gaps before and between segments are already excluded, so only missing bytes at the end are
  // left to find.
  if (expected != draft.total_bytes) {
    return absl::InvalidArgumentError("byte range map does not cover total_bytes");
  }
  return draft;
}

absl::StatusOr<ByteRangeFingerprint> byte_range_map_fingerprint(const ByteRangeMap& map) {
  if (absl::Status s = check_counts(map); !s.ok()) return s;
  // The serialisation is hashed in pieces: a map of many segments never gathers it whole.
  common::Sha256Stream hash;
  std::string bytes;
  bytes.reserve(64 * 1024);
  bytes.append("byte_range_map_v1", 17);
  bytes.push_back('\0');
  internal::append_le(bytes, map.total_bytes, 8);
  internal::append_le(bytes, map.num_sources, 4);
  internal::append_le(bytes, static_cast<uint32_t>(map.segments.size()), 4);  // truncated
  // Each segment takes 4 + 8 + 8 + 4 + 8 = 32 bytes, so the records need no separators. Changing a
  // width or the order changes the fingerprints.
  for (const ByteRangeSegment& seg : map.segments) {
    internal::append_le(bytes, static_cast<uint32_t>(seg.kind), 4);
    internal::append_le(bytes, seg.dst_offset, 8);
    internal::append_le(bytes, seg.length, 8);
    internal::append_le(bytes, seg.source_index, 4);  // index before offset, unlike the record
    internal::append_le(bytes, seg.src_offset, 8);
    // Flushing at 63 KiB leaves room for the next 32-byte record, so the buffer never outgrows the
    // 64 KiB reserved above.
    if (bytes.size() >= 63 * 1024) {
      hash.update(bytes.data(), bytes.size());
      bytes.clear();
    }
  }
  // Hashes the remainder, which for a small map is the whole serialisation.
  hash.update(bytes.data(), bytes.size());
  const std::vector<uint8_t> digest = hash.finish();
  ByteRangeFingerprint out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

}  // namespace marrowgate::store::loader

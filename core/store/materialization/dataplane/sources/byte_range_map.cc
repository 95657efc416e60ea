#include "core/store/materialization/dataplane/sources/byte_range_map.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"

namespace marrowgate::store::loader {
namespace {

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

void append_le(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

ByteRangeFingerprint fingerprint_of(const std::string& bytes) {
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  ByteRangeFingerprint out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

}  // namespace internal

absl::StatusOr<ByteRangeMap> make_byte_range_map(ByteRangeMap draft) {
  if (absl::Status s = check_counts(draft); !s.ok()) return s;

  std::vector<ByteRangeSegment> kept;
  kept.reserve(draft.segments.size());
  for (const ByteRangeSegment& seg : draft.segments) {
    if (seg.length == 0) continue;
    if (seg.kind == ByteRangeSegmentKind::kPad) {
      kept.push_back({ByteRangeSegmentKind::kPad, seg.dst_offset, seg.length, 0, 0});
      continue;
    }
    if (seg.source_index >= draft.num_sources) {
      return absl::InvalidArgumentError("byte range map segment source_index out of range");
    }
    kept.push_back(seg);
  }
  // Segments with equal dst_offset always fail below as an overlap, so their order is free.
  std::sort(kept.begin(), kept.end(), [](const ByteRangeSegment& a, const ByteRangeSegment& b) {
    return a.dst_offset < b.dst_offset;
  });

  std::vector<ByteRangeSegment> out;
  out.reserve(kept.size());
  for (const ByteRangeSegment& seg : kept) {
    if (seg.dst_offset >= draft.total_bytes) {
      return absl::InvalidArgumentError("byte range map segment dst_offset out of bounds");
    }
    if (seg.length > draft.total_bytes - seg.dst_offset) {
      return absl::InvalidArgumentError("byte range map segment length out of bounds");
    }
    if (out.empty()) {
      out.push_back(seg);
      continue;
    }
    ByteRangeSegment& prev = out.back();
    const uint64_t prev_end = prev.dst_offset + prev.length;  // inside total_bytes: no overflow
    if (seg.dst_offset < prev_end) {
      return absl::InvalidArgumentError("byte range map contains overlapping segments");
    }
    const bool continues =
        seg.dst_offset == prev_end && seg.kind == prev.kind &&
        (seg.kind == ByteRangeSegmentKind::kPad ||
         (seg.source_index == prev.source_index && prev.src_offset <= UINT64_MAX - prev.length &&
          seg.src_offset == prev.src_offset + prev.length));
    if (continues) {
      prev.length += seg.length;
    } else {
      out.push_back(seg);
    }
  }

  uint64_t expected = 0;
  for (const ByteRangeSegment& seg : out) {
    if (seg.dst_offset != expected) {
      return absl::InvalidArgumentError("byte range map contains destination gaps");
    }
    expected += seg.length;
  }
  if (expected != draft.total_bytes) {
    return absl::InvalidArgumentError("byte range map does not cover total_bytes");
  }
  return ByteRangeMap{draft.total_bytes, draft.num_sources, std::move(out)};
}

absl::StatusOr<ByteRangeFingerprint> byte_range_map_fingerprint(const ByteRangeMap& map) {
  if (absl::Status s = check_counts(map); !s.ok()) return s;
  std::string bytes;
  bytes.reserve(64 + 48 * map.segments.size());
  bytes.append("byte_range_map_v1", 17);
  bytes.push_back('\0');
  internal::append_le(bytes, map.total_bytes, 8);
  internal::append_le(bytes, map.num_sources, 4);
  internal::append_le(bytes, static_cast<uint32_t>(map.segments.size()), 4);  // truncated
  for (const ByteRangeSegment& seg : map.segments) {
    internal::append_le(bytes, static_cast<uint32_t>(seg.kind), 4);
    internal::append_le(bytes, seg.dst_offset, 8);
    internal::append_le(bytes, seg.length, 8);
    internal::append_le(bytes, seg.source_index, 4);  // index before offset, unlike the record
    internal::append_le(bytes, seg.src_offset, 8);
  }
  return internal::fingerprint_of(bytes);
}

}  // namespace marrowgate::store::loader

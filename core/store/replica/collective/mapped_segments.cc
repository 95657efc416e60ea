/*
 * Byte ranges are treated as half-open [begin, end) intervals, and the bytes that targets still
 * need are turned into source reads and device addresses. Most interval helpers expect ranges that
 * merge_byte_ranges has sorted and fused. build_mapped_collective_segments subtracts what each
 * participant already has and traces the rest back to source offsets, sorted by source.
 * build_read_windows relies on that order to group nearby segments into larger reads. The layout
 * functions translate logical target ranges into device addresses, and append_copy_piece joins
 * adjacent copies.
 */
#include "core/store/replica/collective/mapped_segments.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "absl/status/status.h"

namespace marrowgate::store::replica {
namespace {

using loader::ByteRangeMap;
using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;

// Saturates at UINT64_MAX on overflow, so the end never wraps below the start and comparisons on
// it keep their sense.
uint64_t end_of(const ByteRangeSegment& s) {
  uint64_t end = 0;
  return __builtin_add_overflow(s.dst_offset, s.length, &end) ? UINT64_MAX : end;
}

// The first range of merged `ranges` that ends after `at`.
std::vector<ByteInterval>::const_iterator first_ending_after(
    const std::vector<ByteInterval>& ranges, uint64_t at) {
  // Searching on the ends is valid because merged ranges are disjoint and ascending, so their ends
  // ascend too.
  return std::upper_bound(ranges.begin(), ranges.end(), at,
                          [](uint64_t a, const ByteInterval& r) { return a < r.second; });
}

// [s, e) of every data range outside the covered ranges, in order.
std::vector<ByteInterval> subtract(const std::vector<ByteInterval>& data,
                                   const std::vector<ByteInterval>& covered) {
  // Both inputs must be merged. With data [0,100) and covered [20,30) and [90,120), the result is
  // [0,20) and [30,90).
  std::vector<ByteInterval> out;
  // Shared by all data ranges, so both lists are walked once.
  size_t c = 0;
  for (auto [s, e] : data) {
    while (c < covered.size() && covered[c].second <= s) ++c;
    while (c < covered.size()) {
      const auto [cb, ce] = covered[c];
      if (e <= cb) break;
      if (s < cb) out.emplace_back(s, cb);
      s = std::max(s, ce);
      if (s >= e) break;  // the covered range may reach into the next data range
      ++c;
    }
    if (s < e) out.emplace_back(s, e);
  }
  return out;
}

}  // namespace

// Works in place: `out` never passes the read position, so no unread range is overwritten.
// Touching ranges fuse as well, so [0,10) and [10,20) become [0,20); ranges_cover depends on this.
void merge_byte_ranges(std::vector<ByteInterval>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t out = 0;
  for (const ByteInterval& r : ranges) {
    if (out > 0 && r.first <= ranges[out - 1].second) {
      ranges[out - 1].second = std::max(ranges[out - 1].second, r.second);
    } else {
      ranges[out++] = r;
    }
  }
  ranges.resize(out);
}

std::vector<ByteInterval> data_destination_ranges(const ByteRangeMap& map) {
  std::vector<ByteInterval> out;
  for (const ByteRangeSegment& s : map.segments) {
    if (s.kind == ByteRangeSegmentKind::kSource && s.length != 0) {
      out.emplace_back(s.dst_offset, end_of(s));
    }
  }
  merge_byte_ranges(out);
  return out;
}

// An empty query counts as covered. One range must hold the whole query, which is enough only
// because merged ranges have a gap between them.
bool ranges_cover(const std::vector<ByteInterval>& ranges, uint64_t begin, uint64_t end) {
  if (begin >= end) return true;
  auto it = first_ending_after(ranges, begin);
  return it != ranges.end() && it->first <= begin && end <= it->second;
}

// An empty query meets nothing, and merely touching at an end does not count. Checking one
// candidate suffices, since later ranges start even further on.
bool ranges_meet(const std::vector<ByteInterval>& ranges, uint64_t begin, uint64_t end) {
  if (begin >= end) return false;
  auto it = first_ending_after(ranges, begin);
  return it != ranges.end() && it->first < end;
}

uint64_t range_overlap_bytes(const std::vector<ByteInterval>& a,
                             const std::vector<ByteInterval>& b) {
  uint64_t total = 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint64_t lo = std::max(a[i].first, b[j].first);
    const uint64_t hi = std::min(a[i].second, b[j].second);
    if (hi > lo) total += hi - lo;
    // Drop the range that ends first, as it cannot overlap anything later in the other list. On
    // equal ends the leftover `b` range adds nothing more.
    if (b[j].second >= a[i].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return total;
}

// True only if a single source segment sends all `n` bytes from `src` to `dst`; a run split over
// two adjacent segments fails. The binary search needs `map.segments` in ascending dst_offset
// order.
bool map_sends_run(const ByteRangeMap& map, uint64_t dst, uint64_t src, uint64_t n) {
  const std::vector<ByteRangeSegment>& segs = map.segments;
  auto it =
      std::upper_bound(segs.begin(), segs.end(), dst,
                       [](uint64_t d, const ByteRangeSegment& s) { return d < s.dst_offset; });
  if (it == segs.begin()) return false;
  const ByteRangeSegment& s = *(it - 1);
  const uint64_t in = dst - s.dst_offset;
  uint64_t from = 0;
  // `in < s.length` comes first so that `s.length - in` cannot underflow, and comparing `n` with
  // that remainder avoids an overflowing sum.
  return s.kind == ByteRangeSegmentKind::kSource && s.source_index == 0 && in < s.length &&
         n <= s.length - in && !__builtin_add_overflow(s.src_offset, in, &from) && from == src;
}

// Checks `count` strided runs of `n` bytes. With dst 100, dst_step 64, src 0 and src_step 16, run
// k = 2 must send source 32 to target 228. Any overflow fails the check, and a zero count passes.
bool map_sends_runs(const ByteRangeMap& map, uint64_t dst, uint64_t dst_step, uint64_t src,
                    uint64_t src_step, uint64_t n, uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t d = 0, s = 0, end = 0;
    if (__builtin_mul_overflow(k, dst_step, &d) || __builtin_add_overflow(d, dst, &d) ||
        __builtin_mul_overflow(k, src_step, &s) || __builtin_add_overflow(s, src, &s) ||
        __builtin_add_overflow(s, n, &end) || __builtin_add_overflow(d, n, &end) ||
        !map_sends_run(map, d, s, n)) {
      return false;
    }
  }
  return true;
}

// Any unsupported map or unmatched range fails the whole build, with no partial result. Each
// `covered` entry must be merged; participants beyond its end are treated as having nothing
// covered.
absl::StatusOr<std::vector<MappedCollectiveSegment>> build_mapped_collective_segments(
    const std::vector<MappedTargetParticipant>& participants,
    const std::vector<std::vector<ByteInterval>>& covered) {
  std::vector<MappedCollectiveSegment> out;
  const std::vector<ByteInterval> none;
  for (size_t p = 0; p < participants.size(); ++p) {
    const ByteRangeMap& map = participants[p].byte_range_map;
    if (map.num_sources != 1) {
      return absl::InvalidArgumentError("mapped collective load requires mapping.num_sources == 1");
    }
    // A copy sorted by destination, because the walk below moves forward through lanes and
    // residual ranges together.
    std::vector<ByteRangeSegment> lanes;
    lanes.reserve(map.segments.size());
    for (const ByteRangeSegment& s : map.segments) {
      if (s.kind != ByteRangeSegmentKind::kSource) {
        return absl::InvalidArgumentError(
            "mapped collective load requires data-only collective lane map");
      }
      if (s.source_index != 0) {
        return absl::InvalidArgumentError("mapped collective load requires source_index == 0");
      }
      if (s.length != 0) lanes.push_back(s);
    }
    std::sort(lanes.begin(), lanes.end(), [](const ByteRangeSegment& a, const ByteRangeSegment& b) {
      return std::tie(a.dst_offset, a.src_offset, a.length) <
             std::tie(b.dst_offset, b.src_offset, b.length);
    });
    const std::vector<ByteInterval> residual =
        subtract(data_destination_ranges(map), p < covered.size() ? covered[p] : none);
    size_t lane = 0;
    for (auto [s, e] : residual) {
      while (lane < lanes.size() && end_of(lanes[lane]) <= s) ++lane;
      while (s < e) {
        if (lane >= lanes.size()) {
          return absl::InvalidArgumentError("mapped residual range extends beyond lane map");
        }
        const ByteRangeSegment& l = lanes[lane];
        const uint64_t lane_end = end_of(l);
        if (s < l.dst_offset || s >= lane_end) {
          return absl::InvalidArgumentError("mapped residual range is not covered by lane map");
        }
        // Cut at the lane's end, because the next lane may read from an unrelated source offset. A
        // lane sending source 1000 to target [100,150) turns residual [120,170) into source 1020,
        // target 120, length 30, then continues at 150 in the next lane.
        const uint64_t piece_end = std::min(e, lane_end);
        out.push_back(
            {static_cast<int32_t>(p), l.src_offset + (s - l.dst_offset), s, piece_end - s});
        // A lane that reaches past `e` is kept, since the next residual range may start inside it.
        if (e >= lane_end) ++lane;
        s = piece_end;
      }
    }
  }
  // Source order puts segments that read the same bytes for different participants close together,
  // and the further keys make the order deterministic.
  std::sort(out.begin(), out.end(),
            [](const MappedCollectiveSegment& a, const MappedCollectiveSegment& b) {
              return std::tie(a.source_offset, a.length, a.participant, a.target_offset) <
                     std::tie(b.source_offset, b.length, b.participant, b.target_offset);
            });
  return out;
}

// Needs segments sorted by source_offset, as only the last window is tried. The stored indices
// refer to positions in `segments`, so that vector must not be reordered while the windows are in
// use.
std::vector<ReadWindow> build_read_windows(const std::vector<MappedCollectiveSegment>& segments,
                                           uint64_t max_gap_bytes, uint64_t max_amplification) {
  const uint64_t amplification = std::max<uint64_t>(1, max_amplification);
  std::vector<ReadWindow> windows;
  for (size_t i = 0; i < segments.size(); ++i) {
    const uint64_t b = segments[i].source_offset;
    const uint64_t e = b + segments[i].length;
    if (!windows.empty()) {
      ReadWindow& w = windows.back();
      const uint64_t gap = b < w.end ? 0 : b - w.end;
      if (gap <= max_gap_bytes) {
        // Only bytes beyond the window's end count as useful, so data shared by several
        // participants is counted once.
        const uint64_t added = e > w.end ? e - std::max(w.end, b) : 0;
        const uint64_t useful = w.useful_bytes + added;
        const uint64_t end = std::max(w.end, e);
        // The product is taken in 128 bits because it can exceed 64. For window [0,100) and
        // segment [150,200) with an allowed gap of 64, the span is 200 and the useful bytes 150: a
        // factor of 1 starts a new window, a factor of 2 joins them.
        unsigned __int128 allowed = static_cast<unsigned __int128>(useful) * amplification;
        if (end - w.begin <= allowed) {
          w.end = end;
          w.useful_bytes = useful;
          w.segment_indices.push_back(i);
          continue;
        }
      }
    }
    windows.push_back(ReadWindow{b, e, segments[i].length, {i}});
  }
  return windows;
}

// The participant is not carried over, so segments of different participants can't be told apart
// in the result. Segments keep their input order, which need not ascend by destination.
ByteRangeMap residual_byte_range_map(const std::vector<MappedCollectiveSegment>& residual,
                                     uint64_t total_bytes) {
  ByteRangeMap map;
  map.total_bytes = total_bytes;
  map.num_sources = 1;
  for (const MappedCollectiveSegment& s : residual) {
    if (s.length == 0) continue;
    map.segments.push_back(ByteRangeSegment{ByteRangeSegmentKind::kSource, s.target_offset,
                                            s.length, s.source_offset, 0});
  }
  return map;
}

// Splits the range wherever it crosses layout entries. With [0,100) at 0x1000 and [100,200) at
// 0x9000, offset 80 and length 50 give 20 bytes at 0x1050 and 30 bytes at 0x9000, the second piece
// starting 20 bytes into the request.
absl::StatusOr<std::vector<TargetPiece>> map_target_logical_range(
    const MappedTargetParticipant& participant, uint64_t offset, uint64_t length) {
  std::vector<TargetPiece> pieces;
  if (length == 0) return pieces;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    return absl::OutOfRangeError("mapped collective target logical range overflows");
  }
  for (uint64_t pos = offset; pos < end;) {
    const TargetLayoutEntry* entry = nullptr;
    for (const TargetLayoutEntry& e : participant.layout) {
      // Entries may be in any order, since each step scans from the start and takes the first
      // match. A match holds at least one byte past `pos`, so the loop always advances.
      if (e.offset <= pos && pos - e.offset < e.length) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) {
      return absl::InvalidArgumentError(
          "mapped collective target logical range is outside storage layout");
    }
    if (entry->device_address == 0) {
      return absl::InvalidArgumentError(
          "mapped collective target storage base address must be non-null");
    }
    const uint64_t piece_end = std::min(end, entry->offset + entry->length);
    pieces.push_back(
        {entry->device_address + (pos - entry->offset), piece_end - pos, pos - offset});
    pos = piece_end;
  }
  return pieces;
}

// Unlike map_target_logical_range, this needs the whole range inside one entry. Zero stands for
// overflow, no fitting entry and a null base alike.
uint64_t device_pointer_for(const MappedTargetParticipant& participant, uint64_t offset,
                            uint64_t length) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return 0;
  for (const TargetLayoutEntry& e : participant.layout) {
    if (e.offset <= offset && end - e.offset <= e.length) {
      return e.device_address == 0 ? 0 : e.device_address + (offset - e.offset);
    }
  }
  return 0;
}

// Pieces with a null address or no bytes are dropped silently. A piece extends the last one only
// when both source and destination continue exactly, so the order of calls decides how much is
// joined.
void append_copy_piece(std::vector<CopyPiece>& list, const CopyPiece& piece) {
  if (piece.src == 0 || piece.dst == 0 || piece.bytes == 0) return;
  if (!list.empty()) {
    CopyPiece& last = list.back();
    if (last.bytes != 0 && last.src != 0 && last.dst != 0 && piece.src == last.src + last.bytes &&
        piece.dst == last.dst + last.bytes) {
      last.bytes += piece.bytes;
      return;
    }
  }
  list.push_back(piece);
}

uint64_t max_peer_pieces(const std::vector<std::vector<CopyPiece>>& lists) {
  uint64_t most = 0;
  // Starts at 1, so the list at index 0 is not counted; with fewer than two lists the result is 0.
  for (size_t i = 1; i < lists.size(); ++i) most = std::max<uint64_t>(most, lists[i].size());
  return most;
}

}  // namespace marrowgate::store::replica

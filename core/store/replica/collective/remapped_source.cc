/*
 * Translates offsets of a rearranged byte space into offsets of an inner source, and works out
 * which destination ranges a pump should cover. The segment table is sorted once at construction
 * and then only read, so positioned reads share no changing state; sequential reads add a locked
 * cursor on top of them.
 */
#include "core/store/replica/collective/remapped_source.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace marrowgate::store::replica {
namespace {

std::vector<RemappedSource::Segment> sorted(std::vector<RemappedSource::Segment> segments) {
  std::sort(segments.begin(), segments.end(),
            [](const RemappedSource::Segment& a, const RemappedSource::Segment& b) {
              return a.start < b.start;
            });
  return segments;
}

}  // namespace

// The size comes from the sorted table, so segments_ must be declared before total_. Gaps count
// towards it.
RemappedSource::RemappedSource(loader::SeekableSource* inner, std::vector<Segment> segments)
    : inner_(inner),
      segments_(sorted(std::move(segments))),
      total_(segments_.empty() ? 0 : segments_.back().end) {}

absl::StatusOr<uint64_t> RemappedSource::read(void* dst, uint64_t len) {
  // The lock spans the read, so two sequential callers cannot receive the same bytes.
  absl::MutexLock lock(&cursor_mu_);
  absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
  if (n.ok()) cursor_ += *n;
  return n;
}

absl::StatusOr<uint64_t> RemappedSource::read_at(uint64_t offset, void* dst, uint64_t len) {
  if (len == 0 || offset >= total_) return 0;
  size_t lo = 0, hi = segments_.size();
  // The search needs disjoint segments: an offset below start rules out the later ones, one at or
  // past end the earlier ones.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Segment& s = segments_[mid];
    if (offset < s.start) {
      hi = mid;
    } else if (offset < s.end) {
      // With segment {100, 10, 150}, a read of 100 bytes at 120 becomes 30 bytes at inner offset
      // 30.
      return inner_->read_at(offset - s.start + s.source_offset, dst,
                             std::min(s.end - offset, len));
    } else {
      lo = mid + 1;
    }
  }
  return absl::OutOfRangeError("RemappedSource: offset not mapped");
}

std::vector<loader::ByteRange> split_range_four_ways(uint64_t offset, uint64_t length) {
  std::vector<loader::ByteRange> out;
  uint64_t at = offset;
  for (uint64_t i = 0; i < 4; ++i) {
    // A length of 10 gives 3, 3, 2 and 2.
    const uint64_t n = length / 4 + (i < length % 4 ? 1 : 0);
    if (n == 0) continue;
    out.push_back(loader::ByteRange{at, n});
    at += n;
  }
  return out;
}

std::vector<loader::ByteRange> build_direct_pump_ranges(const std::vector<DirectSegment>& segments) {
  std::vector<loader::ByteRange> ranges;
  for (const DirectSegment& s : segments) {
    if (s.length != 0) ranges.push_back(loader::ByteRange{s.dst_offset, s.length});
  }
  if (ranges.empty()) return ranges;
  std::sort(ranges.begin(), ranges.end(), [](const loader::ByteRange& a, const loader::ByteRange& b) {
    return a.offset < b.offset;
  });
  std::vector<loader::ByteRange> merged;
  uint64_t begin = ranges[0].offset;
  uint64_t end = ranges[0].offset + ranges[0].length;
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Strictly greater, so a range starting right at end joins the run.
    if (ranges[i].offset > end) {
      merged.push_back(loader::ByteRange{begin, end - begin});
      begin = ranges[i].offset;
      end = begin + ranges[i].length;
    } else {
      // A range may lie inside the run: {0, 20} then {5, 5} must keep end at 20.
      end = std::max(end, ranges[i].offset + ranges[i].length);
    }
  }
  // The loop stores a run only when a gap follows it, so the last one is stored here.
  merged.push_back(loader::ByteRange{begin, end - begin});
  if (merged.size() == 1) return split_range_four_ways(merged[0].offset, merged[0].length);
  return merged;
}

}  // namespace marrowgate::store::replica

#pragma once

#include <cstdint>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/replica/collective/collective_records.h"

// A source shown in another order, and the pump ranges of a batched pass: with it, an ordinary
// source-to-sink pump whose reads and writes share offsets moves every byte to its destination.
namespace marrowgate::store::replica {

// Shows `inner`'s bytes through a segment table sorted by start: an offset x of [start, end) reads
// the inner offset x - start + source_offset. A read runs to the end of its segment at most (short
// there; callers continue at the next offset); a read at or past the end, or of 0 bytes, reads
// nothing; an offset between segments is OUT_OF_RANGE "RemappedSource: offset not mapped".
// read_at takes no lock and may run concurrently (as the inner source's read_at must); read keeps
// a cursor under its own mutex. `inner` is not owned and must outlive this source.
class RemappedSource final : public loader::SeekableSource {
 public:
  struct Segment {
    uint64_t start = 0;
    uint64_t source_offset = 0;
    uint64_t end = 0;  // exclusive
  };

  RemappedSource(loader::SeekableSource* inner, std::vector<Segment> segments);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return total_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;

 private:
  loader::SeekableSource* const inner_;
  const std::vector<Segment> segments_;
  const uint64_t total_;
  absl::Mutex cursor_mu_;
  uint64_t cursor_ ABSL_GUARDED_BY(cursor_mu_) = 0;
};

// The destination ranges of the non-empty segments, sorted and merged where they overlap or touch;
// one merged range is split four ways so that four readers share it.
std::vector<loader::ByteRange> build_direct_pump_ranges(const std::vector<DirectSegment>& segments);

// Pieces i = 0..3 of length / 4 (one more for i < length % 4), the empty ones left out.
std::vector<loader::ByteRange> split_range_four_ways(uint64_t offset, uint64_t length);

}  // namespace marrowgate::store::replica

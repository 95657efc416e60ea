#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/replica/collective/collective_records.h"

// The byte ranges of loads into mapped targets: which bytes of a participant's mapped byte space
// its lane map (the participant's byte range map) sends where, what the typed jobs leave over for
// the byte-range pass, how that remainder is read (merged windows over the source) and where its
// bytes land in the target storages. The lane map is the authority on every byte: a job is kept
// only where the map sends the bytes it writes to exactly the bytes it reads (map_sends_run).
// Pure; any thread.
namespace marrowgate::store::replica {

using ByteInterval = std::pair<uint64_t, uint64_t>;  // [first, second)

// Sorts by start and merges ranges that overlap or touch, in place.
void merge_byte_ranges(std::vector<ByteInterval>& ranges);

// [dst_offset, dst_offset + length) of the map's non-empty data segments, merged.
std::vector<ByteInterval> data_destination_ranges(const loader::ByteRangeMap& map);

// Whether merged `ranges` hold every byte of [begin, end) (an empty range always).
bool ranges_cover(const std::vector<ByteInterval>& ranges, uint64_t begin, uint64_t end);

// Whether some range of merged `ranges` holds a byte of [begin, end).
bool ranges_meet(const std::vector<ByteInterval>& ranges, uint64_t begin, uint64_t end);

// Bytes two merged lists have in common; 0 when either is empty.
uint64_t range_overlap_bytes(const std::vector<ByteInterval>& a,
                             const std::vector<ByteInterval>& b);

// Whether the map sends mapped bytes [dst, dst + n) to source bytes [src, src + n) of source 0.
// A normalised map merges every continuing run, so a run is one data segment; a map that is not
// normalised can only make this answer no (the bytes then stay with the byte-range pass).
bool map_sends_run(const loader::ByteRangeMap& map, uint64_t dst, uint64_t src, uint64_t n);

// `count` runs of `n` bytes: run k from mapped byte dst + k * dst_step to source byte
// src + k * src_step. False when a position leaves 64 bits.
bool map_sends_runs(const loader::ByteRangeMap& map, uint64_t dst, uint64_t dst_step, uint64_t src,
                    uint64_t src_step, uint64_t n, uint64_t count);

// One copy of the byte-range pass: source bytes [source_offset, source_offset + length) belong
// at target_offset of participant `participant`'s mapped byte space (its position in the list,
// which is its rank in a group).
struct MappedCollectiveSegment {
  int32_t participant = 0;
  uint64_t source_offset = 0;
  uint64_t target_offset = 0;
  uint64_t length = 0;
};

// Every byte of each participant's lane map outside its `covered` ranges (merged; a participant
// past the end of `covered` has none), as segments sorted by (source_offset, length,
// participant, target_offset). InvalidArgument "mapped collective load requires mapping.
// num_sources == 1", "... requires data-only collective lane map", "... requires source_index ==
// 0", "mapped residual range extends beyond lane map", "mapped residual range is not covered by
// lane map".
absl::StatusOr<std::vector<MappedCollectiveSegment>> build_mapped_collective_segments(
    const std::vector<MappedTargetParticipant>& participants,
    const std::vector<std::vector<ByteInterval>>& covered);

// A run of the source read as a whole for the segments it serves.
struct ReadWindow {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t useful_bytes = 0;              // bytes some segment needs, overlaps counted once
  std::vector<uint64_t> segment_indices;  // ascending positions in the segment list
};

// Segments sorted by source offset joined into windows: a segment joins the last window when the
// hole before it is at most `max_gap_bytes` and the grown window spans at most its useful bytes
// times max(1, max_amplification).
std::vector<ReadWindow> build_read_windows(const std::vector<MappedCollectiveSegment>& segments,
                                           uint64_t max_gap_bytes, uint64_t max_amplification);

// The draft of the map the generic byte-range pass copies: total_bytes, one source, one data
// segment per non-empty residual segment (its target offset, length and source offset).
loader::ByteRangeMap residual_byte_range_map(const std::vector<MappedCollectiveSegment>& residual,
                                             uint64_t total_bytes);

// Where part of a participant's mapped range lands: `length` bytes at device address
// `device_ptr`, `range_offset` bytes into the range.
struct TargetPiece {
  uint64_t device_ptr = 0;
  uint64_t length = 0;
  uint64_t range_offset = 0;
};

// The pieces of mapped bytes [offset, offset + length), one per target storage they cross, in
// range order; empty for length 0. OutOfRange "mapped collective target logical range overflows";
// InvalidArgument "mapped collective target logical range is outside storage layout"; a storage
// without an address (which build_mapped_target_layout refuses) is InvalidArgument "mapped
// collective target storage base address must be non-null".
absl::StatusOr<std::vector<TargetPiece>> map_target_logical_range(
    const MappedTargetParticipant& participant, uint64_t offset, uint64_t length);

// The device address of mapped bytes [offset, offset + length) when one target storage holds them
// all; 0 otherwise (a run across two storages is 0 even where they lie back to back).
uint64_t device_pointer_for(const MappedTargetParticipant& participant, uint64_t offset,
                            uint64_t length);

// A device-to-device copy of one chunk of the byte-range pass.
struct CopyPiece {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint64_t bytes = 0;
};

// Appends `piece` to `list`, or extends the last piece when it continues it at both ends; a piece
// with a zero address or length is dropped.
void append_copy_piece(std::vector<CopyPiece>& list, const CopyPiece& piece);

// The longest list after the first (the root's); 0 for none.
uint64_t max_peer_pieces(const std::vector<std::vector<CopyPiece>>& lists);

}  // namespace marrowgate::store::replica

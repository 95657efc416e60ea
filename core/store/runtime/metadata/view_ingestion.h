#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/view/transform_plan.h"

namespace marrowgate::store::loader {

// One byte range of a view plan as ingestion walks it: the bytes at [view_offset, view_offset +
// length) of the view stream belong at [canonical_offset, canonical_offset + length) of the
// canonical byte space. `ingested` counts the bytes received so far.
struct IngestionRange {
  uint64_t canonical_offset = 0;
  uint64_t view_offset = 0;
  uint64_t length = 0;
  uint64_t ingested = 0;
};

// Receives a view-ordered byte stream in chunks and places every byte in a destination buffer in
// host or GPU memory: at its canonical offset (canonicalizing), or at its view offset
// (keep_view_layout). Chunks must arrive in view order without gaps or overlaps; a chunk may span
// consecutive ranges and several chunks may fill one range. finalize() then turns the tensors of
// the ingestion transform plan back from view into canonical layout in place (canonicalizing
// only).
//
// The destination buffer is `destination_bytes` long; create() refuses ranges whose destination
// leaves it, and the inverse transform checks every tensor's extent against it, so nothing is
// ever written outside the buffer. The ingestion never owns or frees the buffer.
//
// Not thread-safe: the owner orders the calls on one ingestion. write_chunk copies synchronously
// (a host-to-device copy per range touched for GPU destinations) and may change the calling
// thread's current device.
class ViewIngestion {
 public:
  // `ranges` in plan order (`ingested` is ignored and starts at 0). InvalidArgument when a range's
  // end or the sum of the lengths overflows, or a range's destination leaves the buffer.
  static absl::StatusOr<std::unique_ptr<ViewIngestion>> create(
      std::vector<IngestionRange> ranges, materialization::view::TransformPlan transform_plan,
      bool keep_view_layout, uint64_t destination_bytes);

  // `offset` is the view offset of the chunk's first byte; `data` holds `length` bytes in host
  // memory; the destination buffer starts at `base` in `location` (CPU or GPU) on `device_id`.
  // A zero-length chunk succeeds unless the ingestion is finalized. Refusals: FailedPrecondition
  // when finalized; InvalidArgument for a null base, a negative GPU device (except on the
  // simulated backend), an overlap, a gap, bytes past the planned ranges, another location. A
  // chunk that fails part-way keeps the bytes copied into the ranges before the refused byte; the
  // next chunk must continue where they end.
  absl::Status write_chunk(uint64_t offset, const void* data, uint64_t length,
                           common::memory::MemoryLocation location, void* base, int32_t device_id);

  // Once every planned byte is in: canonicalizing ingestions rewrite their transposed tensors.
  // FailedPrecondition when finalized already or bytes are missing. A failed finalize leaves the
  // ingestion unfinalized; the owner may retry.
  absl::Status finalize(common::memory::MemoryLocation location, void* base, int32_t device_id);

  uint64_t ingested_bytes() const { return ingested_bytes_; }
  uint64_t planned_bytes() const { return planned_bytes_; }
  bool finalized() const { return finalized_; }

 private:
  ViewIngestion(std::vector<IngestionRange> ranges,
                materialization::view::TransformPlan transform_plan, bool keep_view_layout,
                uint64_t planned_bytes, uint64_t destination_bytes);

  std::vector<IngestionRange> ranges_;
  const materialization::view::TransformPlan transform_plan_;
  const bool keep_view_layout_;
  const uint64_t planned_bytes_;
  const uint64_t destination_bytes_;
  uint64_t ingested_bytes_ = 0;
  size_t cursor_ = 0;  // first range not yet complete
  bool finalized_ = false;
};

}  // namespace marrowgate::store::loader

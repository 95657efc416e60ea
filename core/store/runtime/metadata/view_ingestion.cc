/*
 * Copies a view-ordered byte stream into a caller's buffer, tracks how much of each range has
 * landed, and at the end undoes the view's tensor transposes in place. The ranges are validated
 * once, at creation, and writing relies on that: it computes destination addresses without
 * checking bounds again. Writing and finalizing share the byte totals and the finalized flag, so a
 * stream with missing bytes is never transformed and a finished ingestion takes no more calls that
 * change it.
 */
#include "core/store/runtime/metadata/view_ingestion.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/view/view_transform.h"

namespace marrowgate::store::loader {
namespace {

using common::memory::MemoryLocation;

// GPU destinations need a device unless the simulated backend's host memory stands for it.
absl::Status select_device(MemoryLocation location, int32_t device_id) {
  if (location != MemoryLocation::kGpu) return absl::OkStatus();
  if (device_id < 0) {
    if (cuda::is_fake_backend()) return absl::OkStatus();
    return absl::InvalidArgumentError("device_id must be >= 0 for GPU ingestion");
  }
  return cuda::set_device(device_id);
}

absl::Status unsupported_location(MemoryLocation location) {
  return absl::InvalidArgumentError(absl::StrCat("unsupported memory location for view ingestion: ",
                                                 common::memory::to_string(location)));
}

// The source is host memory in both cases, hence the fixed host-to-device direction.
absl::Status copy_to(MemoryLocation location, void* dst, const void* src, uint64_t bytes) {
  if (bytes == 0) return absl::OkStatus();
  switch (location) {
    case MemoryLocation::kCpu:
      std::memcpy(dst, src, bytes);
      return absl::OkStatus();
    case MemoryLocation::kGpu:
      return cuda::memcpy(dst, src, bytes, cuda::cudaMemcpyHostToDevice);
    default:
      return unsupported_location(location);
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<ViewIngestion>> ViewIngestion::create(
    std::vector<IngestionRange> ranges, materialization::view::TransformPlan transform_plan,
    bool keep_view_layout, uint64_t destination_bytes) {
  uint64_t planned = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    IngestionRange& r = ranges[i];
    // write_chunk derives the next expected position from this count, so a value left in by the
    // caller would shift the whole range.
    r.ingested = 0;
    // Only the offset that serves as destination is held to the buffer. With 100 bytes, a range at
    // canonical 0, view 1000, length 10 ends at 10 and passes when canonicalizing, but ends at
    // 1010 and is refused when the view layout is kept.
    const uint64_t start = keep_view_layout ? r.view_offset : r.canonical_offset;
    uint64_t end = 0, view_end = 0;
    // view_end is needed only for its overflow check: write_chunk adds to view_offset in both
    // modes, and that sum must not wrap.
    if (__builtin_add_overflow(start, r.length, &end) ||
        __builtin_add_overflow(r.view_offset, r.length, &view_end) ||
        __builtin_add_overflow(planned, r.length, &planned)) {
      return absl::InvalidArgumentError(absl::StrCat("view ingestion range ", i, " overflows"));
    }
    if (end > destination_bytes) {
      return absl::InvalidArgumentError(absl::StrCat("view ingestion range ", i, " ends at byte ",
                                                     end, " past the destination buffer of ",
                                                     destination_bytes, " bytes"));
    }
  }
  // std::make_unique cannot reach the private constructor.
  return std::unique_ptr<ViewIngestion>(new ViewIngestion(
      std::move(ranges), std::move(transform_plan), keep_view_layout, planned, destination_bytes));
}

ViewIngestion::ViewIngestion(std::vector<IngestionRange> ranges,
                             materialization::view::TransformPlan transform_plan,
                             bool keep_view_layout, uint64_t planned_bytes,
                             uint64_t destination_bytes)
    : ranges_(std::move(ranges)),
      transform_plan_(std::move(transform_plan)),
      keep_view_layout_(keep_view_layout),
      planned_bytes_(planned_bytes),
      destination_bytes_(destination_bytes) {}

// Walks the chunk and the ranges in step, each pass copying the smaller of what is left of either.
// With ranges of 100 and 50 bytes, a 150-byte chunk at offset 0 takes two passes, of 100 and 50.
absl::Status ViewIngestion::write_chunk(uint64_t offset, const void* data, uint64_t length,
                                        MemoryLocation location, void* base, int32_t device_id) {
  if (finalized_) return absl::FailedPreconditionError("view ingestion already finalized");
  if (base == nullptr) return absl::InvalidArgumentError("canonical_base_ptr must not be null");
  // Comes before the cursor check so that an empty chunk is still accepted once every range is
  // full.
  if (length == 0) return absl::OkStatus();
  MG_RETURN_IF_ERROR(select_device(location, device_id));
  if (cursor_ >= ranges_.size()) {
    return absl::InvalidArgumentError("ingested bytes exceed planned view size");
  }
  auto past_ranges = [&] {
    return absl::InvalidArgumentError(
        absl::StrCat("view chunk exceeds planned ranges: offset=", offset, " length=", length));
  };
  // Otherwise offset + consumed could wrap in the loop and match a range near the start of the
  // view.
  if (length > UINT64_MAX - offset) return past_ranges();  // the chunk's end has no view offset

  const auto* bytes = static_cast<const uint8_t*>(data);
  auto* destination = static_cast<uint8_t*>(base);
  uint64_t consumed = 0;
  // The cursor moves only when the whole chunk is in. A chunk refused part-way keeps the bytes it
  // copied (counted in their ranges), and the next chunk walks through the ranges they completed.
  size_t c = cursor_;
  while (consumed < length) {
    if (c >= ranges_.size()) return past_ranges();
    IngestionRange& r = ranges_[c];
    // The view position of the next byte this range needs. It is compared anew on each pass, so a
    // chunk spanning two ranges is also checked where they meet.
    const uint64_t expected = r.view_offset + r.ingested;
    const uint64_t pos = offset + consumed;
    if (pos < expected) {
      return absl::InvalidArgumentError(absl::StrCat(
          "view chunk overlaps already ingested data: offset=", pos, " expected=", expected));
    }
    if (pos > expected) {
      return absl::InvalidArgumentError(absl::StrCat(
          "view chunk violates contiguity requirement: offset=", pos, " expected=", expected));
    }
    const uint64_t n = std::min(length - consumed, r.length - r.ingested);
    const uint64_t start = keep_view_layout_ ? r.view_offset : r.canonical_offset;
    MG_RETURN_IF_ERROR(copy_to(location, destination + start + r.ingested, bytes + consumed, n));
    // Counted after the copy, so a failed copy adds nothing to either total.
    r.ingested += n;
    ingested_bytes_ += n;
    consumed += n;
    // A zero-length range is complete at once: n is 0 and the walk moves on without consuming
    // anything.
    if (r.ingested == r.length) ++c;
  }
  cursor_ = c;
  return absl::OkStatus();
}

absl::Status ViewIngestion::finalize(MemoryLocation location, void* base, int32_t device_id) {
  if (finalized_) return absl::FailedPreconditionError("view ingestion already finalized");
  // Goes by the totals and not by the cursor, which lags behind when a refused chunk has filled
  // ranges.
  if (ingested_bytes_ != planned_bytes_) {
    return absl::FailedPreconditionError("view bytes incomplete; cannot finalize");
  }
  // The bytes already lie as wanted, so base and location are not looked at.
  if (keep_view_layout_) {
    finalized_ = true;
    return absl::OkStatus();
  }
  if (base == nullptr) return absl::InvalidArgumentError("canonical_base_ptr must not be null");
  MG_RETURN_IF_ERROR(select_device(location, device_id));
  if (transform_plan_.tensors.empty() || !transform_plan_.enabled) {
    finalized_ = true;
    return absl::OkStatus();
  }
  // Unreachable: finalize's only callers pass GPU (the registration backend) or CPU (the piece
  // proofs and assembly); it stays as a guard against transforming memory of another kind.
  if (location != MemoryLocation::kCpu && location != MemoryLocation::kGpu) {
    return unsupported_location(location);
  }
  MG_RETURN_IF_ERROR(
      execute_inverse_transform(transform_plan_, location, base, destination_bytes_, device_id));
  finalized_ = true;
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loader

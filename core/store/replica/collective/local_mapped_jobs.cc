/*
 * Picks the copy items that can be moved as whole tensor shapes, and cuts tensor and concat jobs
 * into read tasks that fit a host chunk. The partial job builder also reports which destination
 * ranges its jobs cover, so that bytes handled elsewhere are not written twice. Admission must run
 * before task building, with the same chunk size, because tensor task building adds destination
 * addresses without testing them against the target storage. Nothing is kept between calls, and
 * both task lists come out ordered by source offset.
 */
#include "core/store/replica/collective/local_mapped_jobs.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/view/coordinate_selection.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

using materialization::view::AxisRange;
using materialization::view::ByteSpan;
using materialization::view::CoordinateSelection;
using materialization::view::CopyShape;
using materialization::view::is_row_major_contiguous;
using materialization::view::select_coordinate_byte_spans;
using materialization::view::TensorSpec;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using materialization::view::WorkFragment;
using Task = LocalMappedTensorTask;

// Suffixes bring their own leading space, so a label is passed without a trailing one.
absl::Status invalid(std::string_view label, std::string_view suffix) {
  return absl::InvalidArgumentError(absl::StrCat(common::av(label), common::av(suffix)));
}

// ---------------------------------------------------------------------------------------------
// Partial tensor jobs.

// The device address of the destination tensor's first byte, when one target storage holds it.
absl::StatusOr<uint64_t> resolve_destination_device_address(const MappedTargetParticipant& p,
                                                            const TensorSpec& spec) {
  if (spec.logical_length == 0) {
    return absl::InvalidArgumentError("mapped tensor destination has empty logical length");
  }
  // The lookup spans the whole destination tensor, not just the fragment's bytes, because the
  // slice's dst_offset is later added to this address. Zero is read as "not contained" and so
  // cannot serve as a destination.
  const uint64_t address = device_pointer_for(p, spec.logical_offset, spec.logical_length);
  if (address == 0) {
    return absl::InvalidArgumentError(
        "mapped tensor destination is not contained in target storage spans");
  }
  return address;
}

// The selected [start, end) along `axis` of a 2-D tensor; the whole axis when no range names it.
absl::StatusOr<std::pair<int64_t, int64_t>> rect2d_axis_range(const CoordinateSelection& selection,
                                                              const TensorSpec& spec, size_t axis,
                                                              std::string_view label) {
  if (selection.selects_scalar) {
    return invalid(label, " scalar coordinates are unsupported for rect2d copy");
  }
  if (spec.shape.size() != 2) return invalid(label, " rect2d copy requires a 2D tensor");
  std::pair<int64_t, int64_t> out{0, spec.shape[axis]};
  for (const AxisRange& a : selection.axes) {
    // This test has to come before the cast below: a negative dim turned into size_t would become
    // a huge number and be skipped as some other axis instead of being refused.
    if (a.dim > 1 || a.dim < 0) return invalid(label, " rect2d coordinate dim out of bounds");
    if (static_cast<size_t>(a.dim) != axis) continue;
    // An empty range is refused here, so a caller gets either the whole axis or at least one
    // selected row or column.
    if (a.start < 0 || a.start >= a.end || a.end > spec.shape[axis]) {
      return invalid(label, " rect2d coordinate range is invalid");
    }
    out = {a.start, a.end};
  }
  return out;
}

// True for exactly one non-empty range, lying on `dim`. Bounds against the tensor are not tested,
// since the shape is not at hand; build_dim0 and build_dim1 do that themselves.
bool one_axis_on(const CoordinateSelection& s, int32_t dim) {
  return !s.selects_scalar && s.axes.size() == 1 && s.axes[0].dim == dim &&
         s.axes[0].start < s.axes[0].end;
}

// What a builder needs of its item.
struct PartialItem {
  // The references point into the loop of build_local_partial_tensor_jobs, so a PartialItem must
  // not outlive the iteration that made it.
  const TypedWorkItem& item;
  const WorkFragment& fragment;
  // Offsets count from the same origin as dst_spec.logical_offset, which is why builders subtract
  // that value to get an offset inside the tensor.
  const std::vector<ByteSpan>& spans;  // the destination's, non-empty
  uint64_t total = 0;                  // their bytes
  const MappedTargetParticipant& participant;
};

// A job of one slice and one destination: the participant's device at the destination tensor.
absl::StatusOr<MappedTensorJob> start_partial(const PartialItem& in, TensorJobKind kind) {
  MG_ASSIGN_OR_RETURN(const uint64_t address,
                      resolve_destination_device_address(in.participant, in.item.dst_spec));
  MappedTensorJob job;
  // Sets the job's source side; name, kind and destination follow here. No slice is added: the
  // calling builder must push exactly one, because later steps read slices[0] without looking.
  MG_ASSIGN_OR_RETURN(job.job, tensor_job_source(in.fragment.source_spec));
  job.job.name = in.item.dst_name;
  job.job.kind = kind;
  CollectiveParticipant destination;
  destination.rank = in.participant.rank;
  destination.device_id = in.participant.device_id;
  destination.device_ptr = address;
  job.destinations.push_back(std::move(destination));
  return job;
}

// Takes an item whose selected bytes are a single run on both sides. Anything in several runs is
// declined with InvalidArgument, which sends the item on to build_rect2d.
absl::StatusOr<MappedTensorJob> build_replicated(const PartialItem& in) {
  const TensorSpec& src = in.fragment.source_spec;
  const TensorSpec& dst = in.item.dst_spec;
  if (in.spans.size() != 1) {
    return absl::InvalidArgumentError(
        "local partial replicated tensor job requires one contiguous source and destination span");
  }
  if (src.element_size == 0 || src.element_size != dst.element_size || src.dtype != dst.dtype) {
    return absl::InvalidArgumentError(
        "local partial replicated tensor job has incompatible dtypes");
  }
  MG_ASSIGN_OR_RETURN(std::vector<ByteSpan> source,
                      select_coordinate_byte_spans(src, in.fragment.source_range));
  // Equal lengths are what makes one straight copy right. A source selection that breaks into
  // several spans has no single start to read from.
  if (source.size() != 1 || source[0].length != in.spans[0].length) {
    return absl::InvalidArgumentError(
        "local partial replicated tensor job requires matching contiguous byte spans");
  }
  MG_ASSIGN_OR_RETURN(MappedTensorJob job, start_partial(in, TensorJobKind::kReplicated));
  // Narrows the job to the selected run. The storage offset is cleared so that the span's offset
  // alone says where reading starts.
  job.job.source_offset = source[0].offset;
  job.job.bytes = source[0].length;
  job.job.storage_offset = 0;
  // The slice's kind stays at its default, and the replicated branch of the task builder accepts
  // the slice only if that default is kReplicated.
  ParticipantSlice slice;
  // The destination address is that of the tensor's first byte, so the offset must be relative to
  // the tensor: a span at 1064 in a tensor starting at 1000 gives 64.
  slice.dst_offset = in.spans[0].offset - dst.logical_offset;
  slice.dst_bytes = in.spans[0].length;
  job.job.slices.push_back(slice);
  return job;
}

// Takes a run of whole rows. In a row-major tensor without gaps such rows lie back to back, so one
// offset and one length describe them on each side.
absl::StatusOr<MappedTensorJob> build_dim0(const PartialItem& in) {
  const TensorSpec& src = in.fragment.source_spec;
  const TensorSpec& dst = in.item.dst_spec;
  if (in.spans.size() != 1) {
    return absl::InvalidArgumentError(
        "local partial dim0 tensor job requires a single contiguous destination span");
  }
  const CoordinateSelection& s = in.fragment.source_range;
  const CoordinateSelection& d = in.fragment.destination_range;
  // The row counts must agree but the rows need not: source rows [10, 20) may go to destination
  // rows [0, 10). one_axis_on comes first because the rest of the condition reads axes[0].
  if (!one_axis_on(s, 0) || !one_axis_on(d, 0) ||
      s.axes[0].end - s.axes[0].start != d.axes[0].end - d.axes[0].start || src.shape.empty() ||
      dst.shape.empty() || s.axes[0].start < 0 || s.axes[0].end > src.shape[0] ||
      d.axes[0].start < 0 || d.axes[0].end > dst.shape[0]) {
    return absl::InvalidArgumentError(
        "local partial dim0 tensor job requires matching dim0 source/destination axes");
  }
  // With gaps between rows, row number times row size would no longer give a row's place in the
  // tensor.
  if (!is_row_major_contiguous(src) || !is_row_major_contiguous(dst)) {
    return absl::InvalidArgumentError(
        "local partial dim0 tensor job requires contiguous source and destination");
  }
  MG_ASSIGN_OR_RETURN(
      const uint64_t src_bytes,
      contiguous_dim0_slice_bytes(src.shape, src.element_size, s.axes[0].start, s.axes[0].end));
  MG_ASSIGN_OR_RETURN(
      const uint64_t dst_bytes,
      contiguous_dim0_slice_bytes(dst.shape, dst.element_size, d.axes[0].start, d.axes[0].end));
  // Equal row counts do not mean equal rows: ten rows of 4 bytes and ten rows of 8 pass the test
  // above and are caught here.
  if (src_bytes != in.spans[0].length || dst_bytes != in.spans[0].length) {
    return absl::InvalidArgumentError(
        "local partial dim0 tensor job source/destination byte sizes differ");
  }
  MG_ASSIGN_OR_RETURN(MappedTensorJob job, start_partial(in, TensorJobKind::kDim0));
  ParticipantSlice slice;
  slice.dst_offset = in.spans[0].offset - dst.logical_offset;
  slice.dst_bytes = dst_bytes;
  slice.kind = TensorJobKind::kDim0;
  // axis_start names the source row. The destination row needs no field, because it is already
  // contained in dst_offset.
  slice.axis_start = static_cast<uint64_t>(s.axes[0].start);
  slice.axis_count = static_cast<uint64_t>(s.axes[0].end - s.axes[0].start);
  job.job.slices.push_back(slice);
  return job;
}

// Takes a band of columns over all rows, which is one short run per row. For 3 rows of 4-byte
// elements, source columns [2, 5) going to columns [0, 3) of a 3 x 6 destination give 36 bytes,
// offset 0 and a pitch of 24.
absl::StatusOr<MappedTensorJob> build_dim1(const PartialItem& in) {
  const TensorSpec& src = in.fragment.source_spec;
  const TensorSpec& dst = in.item.dst_spec;
  const CoordinateSelection& s = in.fragment.source_range;
  const CoordinateSelection& d = in.fragment.destination_range;
  if (!one_axis_on(s, 1) || !one_axis_on(d, 1) ||
      s.axes[0].end - s.axes[0].start != d.axes[0].end - d.axes[0].start) {
    return absl::InvalidArgumentError(
        "local partial dim1 tensor job requires matching dim1 source/destination axes");
  }
  // All rows are copied, so the row counts must match. Column counts may differ, since source row
  // size and destination pitch are worked out separately.
  if (src.shape.size() != 2 || dst.shape.size() != 2 || src.shape[0] != dst.shape[0]) {
    return absl::InvalidArgumentError(
        "local partial dim1 tensor job requires matching 2D row counts");
  }
  // one_axis_on has only shown that start lies below end. These bounds also keep the casts to
  // unsigned below from turning a negative number into a huge one.
  if (s.axes[0].start < 0 || s.axes[0].end > src.shape[1] || d.axes[0].start < 0 ||
      d.axes[0].end > dst.shape[1] || src.shape[0] < 0) {
    return absl::InvalidArgumentError(
        "local partial dim1 tensor job requires matching dim1 source/destination axes");
  }
  if (!is_row_major_contiguous(src) || !is_row_major_contiguous(dst)) {
    return absl::InvalidArgumentError(
        "local partial dim1 tensor job requires contiguous source and destination");
  }
  const uint64_t e = src.element_size;
  if (e == 0 || e != dst.element_size) {
    return absl::InvalidArgumentError("local partial dim1 tensor job has invalid element sizes");
  }
  const uint64_t rows = static_cast<uint64_t>(src.shape[0]);
  const uint64_t columns = static_cast<uint64_t>(s.axes[0].end - s.axes[0].start);
  // A product past 64 bits is a size no destination span can have: the sizes differ, and the
  // item is left to the byte-range pass like any other mismatch.
  uint64_t bytes = 0;
  // The total over all spans is compared, not the first span, because a band usually covers one
  // span per row.
  if (__builtin_mul_overflow(rows, columns, &bytes) || __builtin_mul_overflow(bytes, e, &bytes) ||
      bytes == 0 || bytes != in.total) {
    return absl::InvalidArgumentError(
        "local partial dim1 tensor job source/destination byte sizes differ");
  }
  MG_ASSIGN_OR_RETURN(MappedTensorJob job, start_partial(in, TensorJobKind::kDim1));
  ParticipantSlice slice;
  // Within 64 bits: a destination row (E x shape[1]) is part of the spans just measured.
  slice.dst_offset = e * static_cast<uint64_t>(d.axes[0].start);
  slice.dst_bytes = bytes;
  // The pitch is a full destination row, not the band's width: rows written at the width would
  // land side by side instead of under each other.
  slice.dst_pitch = e * static_cast<uint64_t>(dst.shape[1]);
  slice.kind = TensorJobKind::kDim1;
  slice.axis_start = static_cast<uint64_t>(s.axes[0].start);
  slice.axis_count = columns;
  job.job.slices.push_back(slice);
  return job;
}

// Takes any block of rows and columns, and is also the second attempt for items that another
// builder declined. An axis without a range counts as fully selected, so whole rows and whole
// columns fit too.
absl::StatusOr<MappedTensorJob> build_rect2d(const PartialItem& in) {
  const TensorSpec& src = in.fragment.source_spec;
  const TensorSpec& dst = in.item.dst_spec;
  if (src.shape.size() != 2 || dst.shape.size() != 2) {
    return absl::InvalidArgumentError(
        "local partial rect2d tensor job requires 2D source and destination tensors");
  }
  // Shapes are signed; once they are known to be positive, the casts to uint64_t below keep their
  // values.
  if (src.shape[0] <= 0 || src.shape[1] <= 0 || dst.shape[0] <= 0 || dst.shape[1] <= 0) {
    return absl::InvalidArgumentError(
        "local partial rect2d tensor job requires positive tensor dimensions");
  }
  if (!is_row_major_contiguous(src) || !is_row_major_contiguous(dst)) {
    return absl::InvalidArgumentError(
        "local partial rect2d tensor job requires contiguous source and destination");
  }
  const uint64_t e = src.element_size;
  if (e == 0 || e != dst.element_size || src.dtype != dst.dtype) {
    return absl::InvalidArgumentError("local partial rect2d tensor job has incompatible dtypes");
  }
  MG_ASSIGN_OR_RETURN(auto src_rows, rect2d_axis_range(in.fragment.source_range, src, 0, "source"));
  MG_ASSIGN_OR_RETURN(auto src_cols, rect2d_axis_range(in.fragment.source_range, src, 1, "source"));
  MG_ASSIGN_OR_RETURN(auto dst_rows,
                      rect2d_axis_range(in.fragment.destination_range, dst, 0, "destination"));
  MG_ASSIGN_OR_RETURN(auto dst_cols,
                      rect2d_axis_range(in.fragment.destination_range, dst, 1, "destination"));
  const int64_t rows = src_rows.second - src_rows.first;
  const int64_t cols = src_cols.second - src_cols.first;
  // Only the extents must match. The block may sit at a different row and column in the
  // destination than in the source.
  if (rows != dst_rows.second - dst_rows.first || cols != dst_cols.second - dst_cols.first ||
      rows <= 0 || cols <= 0) {
    return absl::InvalidArgumentError(
        "local partial rect2d tensor job requires matching source/destination extents");
  }
  MG_ASSIGN_OR_RETURN(const uint64_t elements,
                      checked_mul_u64(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols),
                                      "local partial rect2d selected elements"));
  MG_ASSIGN_OR_RETURN(const uint64_t bytes,
                      checked_mul_u64(elements, e, "local partial rect2d selected bytes"));
  // Compares the block with the bytes of the destination spans, so a block that describes more or
  // fewer bytes than the item selects is declined.
  if (bytes == 0 || bytes != in.total) {
    return absl::InvalidArgumentError(
        "local partial rect2d tensor job source/destination byte sizes differ");
  }
  MG_ASSIGN_OR_RETURN(const uint64_t stride,
                      checked_mul_u64(static_cast<uint64_t>(dst.shape[1]), e,
                                      "local partial rect2d destination row stride"));
  MG_ASSIGN_OR_RETURN(const uint64_t row_offset,
                      checked_mul_u64(static_cast<uint64_t>(dst_rows.first), stride,
                                      "local partial rect2d destination row offset"));
  MG_ASSIGN_OR_RETURN(const uint64_t col_offset,
                      checked_mul_u64(static_cast<uint64_t>(dst_cols.first), e,
                                      "local partial rect2d destination column offset"));
  uint64_t offset = 0;
  // First byte of the block in the destination tensor: for 2-byte elements and 5 columns, the
  // stride is 10, and a block at row 1, column 2 starts at 1 x 10 + 2 x 2 = 14.
  if (__builtin_add_overflow(row_offset, col_offset, &offset)) {
    return absl::OutOfRangeError("local partial rect2d destination offset overflows");
  }
  MG_ASSIGN_OR_RETURN(MappedTensorJob job, start_partial(in, TensorJobKind::kRect2d));
  ParticipantSlice slice;
  slice.dst_offset = offset;
  slice.dst_bytes = bytes;
  slice.dst_pitch = stride;
  slice.kind = TensorJobKind::kRect2d;
  // Rows and columns are those of the source; the destination position is held by dst_offset and
  // dst_pitch alone.
  slice.row_begin = static_cast<uint64_t>(src_rows.first);
  slice.row_count = static_cast<uint64_t>(rows);
  slice.column_begin = static_cast<uint64_t>(src_cols.first);
  slice.column_count = static_cast<uint64_t>(cols);
  job.job.slices.push_back(slice);
  return job;
}

// Whether the participant's lane map sends every byte the job's tasks will write to exactly the
// byte they read (the geometry of build_local_mapped_tensor_tasks), `mapped` being the mapped
// offset of the job's destination tensor.
bool job_follows_map(const MappedTensorJob& job, uint64_t mapped, const loader::ByteRangeMap& map) {
  const CollectiveTensorJob& t = job.job;
  const ParticipantSlice& s = t.slices[0];
  absl::StatusOr<uint64_t> base = tensor_source_offset(t);
  uint64_t d = 0;
  // d is where the slice's first byte lies in the map's destination space. A sum that overflows
  // here or below counts as "does not follow", so the item is passed over rather than failing the
  // plan.
  if (!base.ok() || __builtin_add_overflow(mapped, s.dst_offset, &d)) return false;
  const uint64_t e = t.element_size;
  uint64_t src = 0, row = 0, width = 0, shift = 0;
  switch (s.kind) {
    case TensorJobKind::kReplicated:
      return map_sends_run(map, d, *base, s.dst_bytes);
    case TensorJobKind::kDim0:
      row = dim0_row_bytes(t);
      // The operands must stay in this order: && runs them left to right, and each overflow
      // builtin fills the value that the next operand uses.
      return !__builtin_mul_overflow(s.axis_start, row, &shift) &&
             !__builtin_add_overflow(*base, shift, &src) && map_sends_run(map, d, src, s.dst_bytes);
    case TensorJobKind::kDim1: {
      const uint64_t rows = t.shape[0];
      // The division happens before the return below tests rows, hence its own guard against zero.
      width = rows == 0 ? 0 : s.dst_bytes / rows;
      return rows != 0 && !__builtin_mul_overflow(t.shape[1], e, &row) &&
             !__builtin_mul_overflow(s.axis_start, e, &shift) &&
             !__builtin_add_overflow(*base, shift, &src) &&
             map_sends_runs(map, d, s.dst_pitch != 0 ? s.dst_pitch : width, src, row, width, rows);
    }
    case TensorJobKind::kRect2d: {
      // Offset of the block's first byte in the source tensor: with rows of 16 bytes and 2-byte
      // elements, row 2 and column 1 give 2 x 16 + 1 x 2 = 34.
      uint64_t at = 0;
      return !__builtin_mul_overflow(t.shape[1], e, &row) &&
             !__builtin_mul_overflow(s.column_count, e, &width) &&
             !__builtin_mul_overflow(s.row_begin, row, &at) &&
             !__builtin_mul_overflow(s.column_begin, e, &shift) &&
             !__builtin_add_overflow(at, shift, &at) && !__builtin_add_overflow(*base, at, &src) &&
             map_sends_runs(map, d, s.dst_pitch != 0 ? s.dst_pitch : width, src, row, width,
                            s.row_count);
    }
  }
  // Reached only by a kind outside the four cases, which then counts as not following the map.
  return false;
}

// Tallies for the closing log line; accepted_bytes also becomes the plan's byte totals. An item
// adds to `considered` and then to one outcome. `lane` counts two of them: bytes outside the map's
// data ranges, and bytes that the map takes from elsewhere.
struct PartialCounters {
  uint64_t considered = 0, replicated = 0, dim0 = 0, dim1 = 0, rect2d = 0, accepted_bytes = 0;
  uint64_t lane = 0, lane_bytes = 0, already = 0, already_bytes = 0, overlap = 0, overlap_bytes = 0,
           unsupported = 0, unsupported_bytes = 0;
};

// These two codes mean "this shape does not fit", which lets the caller try rect2d or skip the
// item. Other errors, such as the OutOfRange of checked_mul_u64, end the whole build instead.
bool builder_declined(const absl::Status& s) {
  return absl::IsInvalidArgument(s) || absl::IsUnimplemented(s);
}

// ---------------------------------------------------------------------------------------------
// Admission and tasks.

// The checks every kind shares; the job's source base offset.
absl::StatusOr<uint64_t> check_local_mapped_tensor_job(const MappedTensorJob& job, int32_t device,
                                                       TensorJobKind expected,
                                                       std::string_view label) {
  if (job.destinations.size() != 1 || job.job.slices.size() != 1) {
    return invalid(label, " requires one destination and one slice");
  }
  if (job.destinations[0].device_ptr == 0 || job.destinations[0].device_id != device) {
    return invalid(label, " destination does not match target device");
  }
  const ParticipantSlice& s = job.job.slices[0];
  // Callers that branch on the job's kind pass that kind here, so a slice of a different kind is
  // refused before its fields are read with the wrong meaning.
  if (s.kind != expected || s.dst_bytes == 0) {
    return invalid(label, " has invalid or empty destination slice");
  }
  if (job.job.element_size == 0) return invalid(label, " has zero element size");
  return tensor_source_offset(job.job);
}

absl::StatusOr<uint64_t> require_2d_source_row_bytes(const CollectiveTensorJob& job,
                                                     std::string_view label) {
  // Dim1 admission divides by shape[0] right after this call, so the zero-row test here is also
  // what keeps that division valid.
  if (job.shape.size() != 2 || job.shape[0] == 0 || job.shape[1] == 0 || job.element_size == 0) {
    return invalid(label, " requires a non-empty 2D source tensor");
  }
  return checked_mul_u64(job.shape[1], job.element_size,
                         absl::StrCat(common::av(label), " row bytes"));
}

// The selected bytes of a rect2d slice per row.
absl::StatusOr<uint64_t> rect2d_selected_bytes(const CollectiveTensorJob& t,
                                               const ParticipantSlice& s) {
  return checked_mul_u64(s.column_count, t.element_size,
                         "local mapped rect2d tensor selected bytes");
}

// The block of a rect2d slice against its 2-D source of `row` bytes per row: rows and columns
// inside the tensor, the slice's bytes those of the block, a row no longer than a chunk (else a
// status of `too_long`). The bytes the block selects per row. The geometry comes first: columns
// inside the tensor select no more than its row's bytes, so a block whose selected bytes would
// pass 64 bits is refused for lying past the tensor.
absl::StatusOr<uint64_t> check_rect2d_geometry(const CollectiveTensorJob& t,
                                               const ParticipantSlice& s, uint64_t row,
                                               uint64_t chunk_bytes, absl::StatusCode too_long) {
  // Each begin is compared first, so the subtraction cannot wrap, and no sum of begin and count is
  // formed that could overflow. With 10 rows, a block of 3 from row 8 is refused because 10 - 8 =
  // 2 is less than 3.
  if (row == 0 || t.element_size == 0 || s.row_count == 0 || s.column_count == 0 ||
      s.row_begin > t.shape[0] || t.shape[0] - s.row_begin < s.row_count ||
      s.column_begin > t.shape[1] || t.shape[1] - s.column_begin < s.column_count) {
    return absl::InvalidArgumentError("local mapped rect2d tensor job has invalid source geometry");
  }
  MG_ASSIGN_OR_RETURN(const uint64_t selected, rect2d_selected_bytes(t, s));
  MG_ASSIGN_OR_RETURN(
      const uint64_t bytes,
      checked_mul_u64(s.row_count, selected, "local mapped rect2d tensor destination bytes"));
  if (bytes != s.dst_bytes) {
    return absl::InvalidArgumentError(
        "local mapped rect2d tensor job destination byte size mismatch");
  }
  // Tasks read whole source rows, so a row that does not fit one chunk cannot be read at all,
  // however narrow the selected block is.
  if (row > chunk_bytes) {
    return absl::Status(too_long, "local mapped rect2d tensor row exceeds pinned buffer size");
  }
  return selected;
}

// The bytes from the destination base that a job's tasks write across: rows - 1 pitches and a
// row, or the slice's length for packed kinds.
absl::StatusOr<uint64_t> destination_extent(uint64_t rows, uint64_t pitch, uint64_t width,
                                            std::string_view label) {
  // Zero rows must leave before rows - 1, which would wrap. The gap after the last row does not
  // count: 3 rows of 12 bytes at a pitch of 24 reach 2 x 24 + 12 = 60 bytes, not 72.
  if (rows == 0) return 0;
  MG_ASSIGN_OR_RETURN(uint64_t extent,
                      checked_mul_u64(rows - 1, pitch, absl::StrCat(common::av(label), " extent")));
  return checked_add_u64(extent, width, absl::StrCat(common::av(label), " extent"));
}

// A destination that leaves the target storage holding its first byte would be written past the
// caller's memory: refused before any byte moves.
absl::Status check_destination_storage(const MappedTensorJob& job, uint64_t extent,
                                       const std::vector<TargetLayoutEntry>& layout) {
  uint64_t base = 0, end = 0;
  const ParticipantSlice& s = job.job.slices[0];
  if (__builtin_add_overflow(job.destinations[0].device_ptr, s.dst_offset, &base) ||
      __builtin_add_overflow(base, extent, &end)) {
    return absl::OutOfRangeError(
        absl::StrCat("local mapped tensor job destination overflows uint64_t: ", job.job.name));
  }
  for (const TargetLayoutEntry& e : layout) {
    // Finds the entry that holds the first byte, and that entry alone decides. With an entry at
    // 1000 of length 100, a base of 1040 may extend 60 bytes but not 61. A write running on into a
    // neighbouring entry is refused, even if their addresses touch.
    if (e.device_address <= base && base - e.device_address < e.length) {
      if (end - e.device_address <= e.length) return absl::OkStatus();
      break;
    }
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "local mapped tensor job destination leaves its target storage: ", job.job.name));
}

absl::Status append_local_mapped_tensor_task(const Task& task, std::vector<Task>& tasks) {
  if (task.destination_bytes == 0 || task.read_bytes == 0 || task.dst_ptr == 0) {
    return absl::InvalidArgumentError(
        "local mapped tensor task has an empty source or destination");
  }
  if (task.kind == Task::Kind::kRect2d) {
    if (task.rows == 0 || task.src_pitch_bytes == 0 || task.dst_pitch_bytes == 0) {
      return absl::InvalidArgumentError(
          "local mapped rect2d tensor task has invalid pitch geometry");
    }
    // The task stores no row width; it is destination_bytes / rows, so 48 bytes over 4 rows means
    // 12 each. A remainder would leave that width undefined.
    if (task.destination_bytes % task.rows != 0) {
      return absl::InvalidArgumentError("local mapped rect2d tensor task has fractional row width");
    }
    const uint64_t width = task.destination_bytes / task.rows;
    MG_ASSIGN_OR_RETURN(const uint64_t read,
                        checked_mul_u64(task.rows, task.src_pitch_bytes,
                                        "local mapped rect2d tensor task read bytes"));
    if (read != task.read_bytes) {
      return absl::InvalidArgumentError("local mapped rect2d tensor task read byte size mismatch");
    }
    MG_ASSIGN_OR_RETURN(const uint64_t row_end,
                        checked_add_u64(task.src_col_offset_bytes, width,
                                        "local mapped rect2d tensor task source row end"));
    // The selected bytes must end inside their source row, and a destination pitch below the width
    // would make each row overwrite the end of the one before.
    if (row_end > task.src_pitch_bytes || width > task.dst_pitch_bytes) {
      return absl::InvalidArgumentError(
          "local mapped rect2d tensor task has invalid source or destination pitch");
    }
  } else if (task.read_bytes != task.destination_bytes) {
    return absl::InvalidArgumentError("local mapped contiguous tensor task size mismatch");
  }
  tasks.push_back(task);
  return absl::OkStatus();
}

// Tasks of contiguous bytes: [source, source + length) to dst, chunk by chunk.
absl::Status append_contiguous_tasks(uint64_t source, uint64_t dst, uint64_t length,
                                     uint64_t chunk_bytes, std::string_view context,
                                     std::vector<Task>& tasks) {
  // A length of 10 with chunks of 4 gives tasks of 4, 4 and 2 bytes, and a length of 0 gives none.
  // Callers refuse a chunk size of 0 beforehand; it would produce an empty task, which the append
  // rejects.
  for (uint64_t o = 0; o < length;) {
    const uint64_t n = std::min(chunk_bytes, length - o);
    Task t;
    MG_ASSIGN_OR_RETURN(t.source_offset, checked_add_u64(source, o, context));
    t.read_bytes = n;
    // A plain sum is enough, since admission has shown that the whole destination lies in one
    // target storage.
    t.dst_ptr = dst + o;
    t.destination_bytes = n;
    MG_RETURN_IF_ERROR(append_local_mapped_tensor_task(t, tasks));
    o += n;
  }
  return absl::OkStatus();
}

// Whole source rows to copy: `rows` rows of `row` bytes from row `first_row` of the tensor at
// `source`, `width` bytes of each at `column`, to `dst` with `pitch` between destination rows.
struct RowCopy {
  // Start of the whole tensor, not of the first copied row; append_row_tasks adds the rows before
  // it.
  uint64_t source = 0;
  // Left at 0 by dim1 copies, which take all rows of the tensor.
  uint64_t first_row = 0;
  uint64_t row = 0;
  // In bytes, already multiplied by the element size.
  uint64_t column = 0;
  uint64_t width = 0;
  uint64_t rows = 0;
  uint64_t dst = 0;
  uint64_t pitch = 0;
};

// The tasks of a row copy: runs of whole rows, as many as fit a chunk.
absl::Status append_row_tasks(const RowCopy& copy, uint64_t chunk_bytes, std::string_view label,
                              std::vector<Task>& tasks) {
  const std::string l(common::av(label));
  // Rows of 24 bytes with a chunk of 100 give 4 rows per task, so 10 rows become tasks of 4, 4 and
  // 2. copy.row must not be 0 here; both callers refuse a zero row and a row longer than the
  // chunk.
  const uint64_t per_task = std::max<uint64_t>(1, chunk_bytes / copy.row);
  for (uint64_t r = 0; r < copy.rows; r += per_task) {
    const uint64_t n = std::min(per_task, copy.rows - r);
    Task t;
    t.kind = Task::Kind::kRect2d;
    // Whole rows are read, unselected columns included: 4 rows of 24 bytes read 96 bytes even if
    // only 12 of each row are written.
    MG_ASSIGN_OR_RETURN(t.read_bytes, checked_mul_u64(n, copy.row, l + " task read bytes"));
    MG_ASSIGN_OR_RETURN(const uint64_t at_row,
                        checked_add_u64(copy.first_row, r, l + " task source row"));
    MG_ASSIGN_OR_RETURN(const uint64_t shift,
                        checked_mul_u64(at_row, copy.row, l + " task source row offset"));
    MG_ASSIGN_OR_RETURN(t.source_offset,
                        checked_add_u64(copy.source, shift, l + " task source offset"));
    // The source moves by full source rows counted from first_row, while the destination moves by
    // its own pitch counted from the block's start, so r alone is used here.
    MG_ASSIGN_OR_RETURN(const uint64_t down,
                        checked_mul_u64(r, copy.pitch, l + " task destination offset"));
    t.dst_ptr = copy.dst + down;
    MG_ASSIGN_OR_RETURN(t.destination_bytes,
                        checked_mul_u64(n, copy.width, l + " task destination bytes"));
    t.src_col_offset_bytes = copy.column;
    t.src_pitch_bytes = copy.row;
    t.dst_pitch_bytes = copy.pitch;
    t.rows = n;
    MG_RETURN_IF_ERROR(append_local_mapped_tensor_task(t, tasks));
  }
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Concat tasks.

struct ConcatRows {
  // Half-open source rows. From concat_rows they come back with begin at 0 or above and end
  // greater than begin, so callers may cast the difference to unsigned and divide by it.
  int64_t begin = 0, end = 0;
};

// Ranges given per rank take precedence over the fragment's own range. Index 0 is the right one
// because both callers first require a single rank.
absl::StatusOr<ConcatRows> concat_rows(const ConcatFragment& f, std::string_view mismatched) {
  // Starts without ends cannot form a range, and reading rank_src_end[0] below would go past an
  // empty list.
  if (!f.rank_src_start.empty() && f.rank_src_end.empty()) {
    return absl::InvalidArgumentError(common::av(mismatched));
  }
  ConcatRows rows = f.rank_src_start.empty() ? ConcatRows{f.src_start, f.src_end}
                                             : ConcatRows{f.rank_src_start[0], f.rank_src_end[0]};
  // Rows past the source tensor would read the bytes of whatever follows it in the file: wrong
  // data in the destination.
  if (rows.begin < 0 || rows.begin >= rows.end ||
      (!f.source.shape.empty() && static_cast<uint64_t>(rows.end) > f.source.shape[0])) {
    return absl::InvalidArgumentError("local mapped concat fragment has invalid source range");
  }
  return rows;
}

}  // namespace

// The context becomes part of the error text, so a caller should name the value being computed.
// The result is a status rather than a capped number, because offsets built from it must be exact.
absl::StatusOr<uint64_t> checked_mul_u64(uint64_t a, uint64_t b, std::string_view context) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return absl::OutOfRangeError(absl::StrCat(common::av(context), " overflows uint64_t"));
  }
  return out;
}

absl::StatusOr<uint64_t> checked_add_u64(uint64_t a, uint64_t b, std::string_view context) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return absl::OutOfRangeError(absl::StrCat(common::av(context), " overflows uint64_t"));
  }
  return out;
}

// Each item passes the same tests in order: the map supplies all its bytes, nothing has written
// them yet, a builder can describe it, and the resulting job agrees with the map byte for byte. An
// item that fails one is counted and skipped whole, and its ranges stay out of handled_ranges.
absl::StatusOr<LocalPartialTensorJobPlan> build_local_partial_tensor_jobs(
    const MappedTargetParticipant& participant, const std::vector<ByteInterval>& handled_ranges) {
  const std::vector<ByteInterval> lanes = data_destination_ranges(participant.byte_range_map);
  // A working copy that grows with each accepted job, so two items of the same call cannot both
  // claim the same destination bytes.
  std::vector<ByteInterval> handled = handled_ranges;
  merge_byte_ranges(handled);
  LocalPartialTensorJobPlan plan;
  PartialCounters c;
  for (const TypedWorkItem& w : participant.work.items) {
    // Concat items and copies of several fragments are passed over before counting, so they do not
    // show up in `considered`.
    if (w.kind != TypedWorkKind::kCopy || w.fragments.size() != 1) continue;
    ++c.considered;
    MG_ASSIGN_OR_RETURN(std::vector<ByteSpan> all,
                        select_coordinate_byte_spans(w.dst_spec, w.fragments[0].destination_range));
    std::vector<ByteSpan> spans;
    uint64_t total = 0;
    for (const ByteSpan& s : all) {
      // Dropping empty spans lets the builders rely on the spans they see holding bytes, and keeps
      // an empty range out of the cover and overlap tests.
      if (s.length == 0) continue;
      spans.push_back(s);
      total += s.length;  // spans of one tensor never pass 64 bits
    }
    // Nothing to write counts as already done, with no bytes added.
    if (spans.empty()) {
      ++c.already;
      continue;
    }
    auto every = [&](auto&& pred) {
      return std::all_of(spans.begin(), spans.end(),
                         [&](const ByteSpan& s) { return pred(s.offset, s.offset + s.length); });
    };
    auto any = [&](auto&& pred) {
      return std::any_of(spans.begin(), spans.end(),
                         [&](const ByteSpan& s) { return pred(s.offset, s.offset + s.length); });
    };
    // One span outside the map's data ranges is enough to leave the whole item alone; items are
    // not split.
    if (!every([&](uint64_t b, uint64_t e) { return ranges_cover(lanes, b, e); })) {
      ++c.lane;
      c.lane_bytes += total;
      continue;
    }
    // Full cover must be tested before overlap, since covered spans also meet the handled ranges.
    // With [0, 64) handled, an item at [0, 32) is done already, while one at [32, 96) is only
    // partly done and is skipped as an overlap.
    if (every([&](uint64_t b, uint64_t e) { return ranges_cover(handled, b, e); })) {
      ++c.already;
      c.already_bytes += total;
      continue;
    }
    if (any([&](uint64_t b, uint64_t e) { return ranges_meet(handled, b, e); })) {
      ++c.overlap;
      c.overlap_bytes += total;
      continue;
    }
    const PartialItem in{w, w.fragments[0], spans, total, participant};
    // Starting as Unimplemented makes copy shapes without a case below look declined, which sends
    // them straight to build_rect2d.
    absl::StatusOr<MappedTensorJob> job =
        absl::UnimplementedError("unsupported local partial tensor work item");
    switch (w.copy_shape) {
      case CopyShape::kUnsliced:
        job = build_replicated(in);
        break;
      case CopyShape::kDim0Slice:
        job = build_dim0(in);
        break;
      case CopyShape::kDim1Slice2d:
        job = build_dim1(in);
        break;
      default:
        break;
    }
    // The second attempt replaces the first status, so the log below shows why rect2d declined,
    // not the builder tried before it.
    if (builder_declined(job.status())) job = build_rect2d(in);
    if (builder_declined(job.status())) {
      VLOG(1) << "local mapped partial tensor job skipped dst_name=" << w.dst_name
              << " status=" << job.status();
      ++c.unsupported;
      c.unsupported_bytes += total;
      continue;
    }
    // What remains is neither success nor a decline, so it is returned and the jobs gathered so
    // far are dropped with the plan.
    if (!job.ok()) return job.status();
    // The map is the authority on every byte: a job that would write other bytes than it says
    // (source bytes the map sends elsewhere) would leave wrong data in the target, so its item
    // goes to the byte-range pass instead.
    if (!job_follows_map(*job, w.dst_spec.logical_offset, participant.byte_range_map)) {
      ++c.lane;
      c.lane_bytes += total;
      continue;
    }
    // Counts by the slice's kind and not by copy_shape, because an item of any shape may have
    // ended up as a rect2d job.
    switch (job->job.slices[0].kind) {
      case TensorJobKind::kReplicated:
        ++c.replicated;
        break;
      case TensorJobKind::kDim0:
        ++c.dim0;
        break;
      case TensorJobKind::kDim1:
        ++c.dim1;
        break;
      case TensorJobKind::kRect2d:
        ++c.rect2d;
        break;
    }
    c.accepted_bytes += job->job.slices[0].dst_bytes;
    std::vector<ByteInterval> written;
    for (const ByteSpan& s : spans) written.emplace_back(s.offset, s.offset + s.length);
    merge_byte_ranges(written);
    // Two lists are kept: the plan reports only what this call took over, while `handled` also
    // contains the ranges the caller passed in.
    plan.handled_ranges.insert(plan.handled_ranges.end(), written.begin(), written.end());
    handled.insert(handled.end(), written.begin(), written.end());
    merge_byte_ranges(handled);
    plan.jobs.push_back(*std::move(job));
  }
  merge_byte_ranges(plan.handled_ranges);
  // Both totals are the selected bytes. Unselected columns that a task reads along with its rows
  // appear only in the task plan's read_bytes.
  plan.handled_source_bytes = plan.handled_root_dst_bytes = c.accepted_bytes;
  LOG(INFO) << "local_mapped_partial_tensor_job_summary considered=" << c.considered
            << " accepted_replicated=" << c.replicated << " accepted_dim0=" << c.dim0
            << " accepted_dim1=" << c.dim1 << " accepted_rect2d=" << c.rect2d
            << " accepted_bytes=" << c.accepted_bytes << " skipped_lane=" << c.lane
            << " skipped_lane_bytes=" << c.lane_bytes << " skipped_already=" << c.already
            << " skipped_already_bytes=" << c.already_bytes << " skipped_overlap=" << c.overlap
            << " skipped_overlap_bytes=" << c.overlap_bytes
            << " skipped_unsupported=" << c.unsupported
            << " skipped_unsupported_bytes=" << c.unsupported_bytes;
  return plan;
}

// Checks all jobs without building any task, so a refusal comes before bytes move. Each branch
// works out how far the job writes from its first byte, and the shared storage test at the end of
// the loop uses that extent.
absl::Status admit_local_mapped_tensor_jobs(const std::vector<MappedTensorJob>& jobs,
                                            int32_t device, uint64_t chunk_bytes,
                                            const std::vector<TargetLayoutEntry>& layout) {
  for (const MappedTensorJob& job : jobs) {
    if (job.job.slices.size() != 1) {
      return absl::InvalidArgumentError("local mapped tensor admission requires one slice");
    }
    const CollectiveTensorJob& t = job.job;
    const ParticipantSlice& s = t.slices[0];
    // Right as it stands for replicated and dim0 slices, which are written in one run. The pitched
    // kinds replace it below, since the gaps between their rows count towards the reach.
    uint64_t extent = s.dst_bytes;
    // The slice's kind is asked first, here and in task building, so a rect2d slice is handled as
    // such whatever kind its job carries. The two functions must keep the same order of branches.
    if (s.kind == TensorJobKind::kRect2d) {
      constexpr std::string_view kLabel = "local mapped rect2d tensor job";
      if (chunk_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped rect2d tensor executor requires a non-empty host buffer");
      }
      MG_RETURN_IF_ERROR(
          check_local_mapped_tensor_job(job, device, TensorJobKind::kRect2d, kLabel).status());
      MG_ASSIGN_OR_RETURN(const uint64_t row, require_2d_source_row_bytes(t, kLabel));
      MG_ASSIGN_OR_RETURN(
          const uint64_t selected,
          check_rect2d_geometry(t, s, row, chunk_bytes, absl::StatusCode::kFailedPrecondition));
      MG_ASSIGN_OR_RETURN(extent,
                          destination_extent(s.row_count, s.dst_pitch != 0 ? s.dst_pitch : selected,
                                             selected, kLabel));
    } else if (t.kind == TensorJobKind::kReplicated) {
      constexpr std::string_view kLabel = "local mapped replicated tensor job";
      MG_RETURN_IF_ERROR(
          check_local_mapped_tensor_job(job, device, TensorJobKind::kReplicated, kLabel).status());
      // A job whose bytes are 0 skips this comparison; otherwise a slice longer than the source
      // would read on past the tensor.
      if (t.bytes != 0 && t.bytes < s.dst_bytes) {
        return absl::InvalidArgumentError(
            "local mapped replicated tensor job destination exceeds source tensor bytes");
      }
    } else if (t.kind == TensorJobKind::kDim0) {
      constexpr std::string_view kLabel = "local mapped dim0 tensor job";
      if (chunk_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped dim0 tensor executor requires a non-empty host buffer");
      }
      MG_RETURN_IF_ERROR(
          check_local_mapped_tensor_job(job, device, TensorJobKind::kDim0, kLabel).status());
      // The rows must lie in the tensor and be the slice's bytes: the tasks read `length` bytes
      // from the first row, and rows past the tensor would copy the bytes of whatever lies after
      // it, wrong data in the destination. No planned job reaches it: the mapped tensor planner and
      // the partial job builder keep only rows inside the tensor that are the slice's bytes.
      uint64_t rows_bytes = 0;
      const uint64_t row = dim0_row_bytes(t);
      if (s.axis_count == 0 || t.shape.empty() || s.axis_start > t.shape[0] ||
          s.axis_count > t.shape[0] - s.axis_start ||
          __builtin_mul_overflow(row, s.axis_count, &rows_bytes) || rows_bytes != s.dst_bytes) {
        return absl::InvalidArgumentError("local mapped dim0 tensor job has invalid dim0 geometry");
      }
    } else if (t.kind == TensorJobKind::kDim1) {
      constexpr std::string_view kLabel = "local mapped dim1 tensor job";
      if (chunk_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped dim1 tensor executor requires a non-empty host buffer");
      }
      MG_RETURN_IF_ERROR(
          check_local_mapped_tensor_job(job, device, TensorJobKind::kDim1, kLabel).status());
      MG_ASSIGN_OR_RETURN(const uint64_t row, require_2d_source_row_bytes(t, kLabel));
      // The band must be whole elements inside one source row: a band past the row, or one that
      // cuts elements, would copy bytes of the next row or halves of elements, wrong data. No
      // planned job reaches it: both planners keep only bands of whole elements inside the row.
      const uint64_t width = s.dst_bytes / t.shape[0];
      uint64_t column = 0, band_end = 0;
      // Worked through for 8 rows of 6 elements of 2 bytes and a slice of 48 bytes from column 2:
      // the width is 6, the band runs from byte 4 to 10, and the row has 12, so it passes.
      if (s.dst_bytes % t.shape[0] != 0 || width % t.element_size != 0 ||
          __builtin_mul_overflow(s.axis_start, t.element_size, &column) ||
          __builtin_add_overflow(column, width, &band_end) || band_end > row) {
        return absl::InvalidArgumentError("local mapped dim1 tensor job has invalid row geometry");
      }
      if (row > chunk_bytes) {
        return absl::FailedPreconditionError(
            "local mapped dim1 tensor row exceeds pinned buffer size");
      }
      MG_ASSIGN_OR_RETURN(
          extent,
          destination_extent(t.shape[0], s.dst_pitch != 0 ? s.dst_pitch : width, width, kLabel));
    } else {
      // A kind outside the four has no extent to test, and task building makes no tasks for it
      // either.
      continue;
    }
    MG_RETURN_IF_ERROR(check_destination_storage(job, extent, layout));
  }
  return absl::OkStatus();
}

// Repeats the checks its own arithmetic depends on, but not the storage test, so the jobs must
// have been admitted first. The totals kept beside the tasks separate bytes read from bytes
// written, which differ for dim1 and rect2d.
absl::StatusOr<LocalMappedTensorTaskPlan> build_local_mapped_tensor_tasks(
    const std::vector<MappedTensorJob>& jobs, int32_t device, uint64_t chunk_bytes) {
  LocalMappedTensorTaskPlan plan;
  for (const MappedTensorJob& job : jobs) {
    if (job.destinations.size() != 1 || job.job.slices.size() != 1) {
      return absl::InvalidArgumentError(
          "local mapped tensor job requires one destination and one slice");
    }
    if (job.destinations[0].device_ptr == 0 || job.destinations[0].device_id != device) {
      return absl::InvalidArgumentError(
          "local mapped tensor job destination does not match target device");
    }
    const CollectiveTensorJob& t = job.job;
    const ParticipantSlice& s = t.slices[0];
    // Marks the kinds that yield tasks, so that a source offset is not computed, and cannot fail,
    // for a job that yields none.
    const bool converted = s.kind == TensorJobKind::kRect2d || t.kind == TensorJobKind::kDim1 ||
                           t.kind == TensorJobKind::kDim0 || t.kind == TensorJobKind::kReplicated;
    uint64_t base = 0, dst = 0;
    if (converted) {
      MG_ASSIGN_OR_RETURN(base, tensor_source_offset(t));
      // Plain sums for destination addresses here: admission has refused every destination that
      // leaves its target storage, 64-bit wraps included.
      dst = job.destinations[0].device_ptr + s.dst_offset;
    }
    if (s.kind == TensorJobKind::kRect2d) {
      constexpr std::string_view kLabel = "local mapped rect2d tensor";
      if (s.dst_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped rect2d tensor job requires a non-empty rect2d slice");
      }
      if (t.shape.size() != 2 || t.element_size == 0 || t.shape[0] == 0 || t.shape[1] == 0) {
        return absl::InvalidArgumentError(
            "local mapped rect2d tensor job requires a 2D source tensor");
      }
      MG_ASSIGN_OR_RETURN(
          const uint64_t row,
          checked_mul_u64(t.shape[1], t.element_size, "local mapped rect2d tensor row bytes"));
      // Task building forms the selected bytes before its geometry check, admission after.
      MG_RETURN_IF_ERROR(rect2d_selected_bytes(t, s).status());
      MG_ASSIGN_OR_RETURN(
          const uint64_t selected,
          check_rect2d_geometry(t, s, row, chunk_bytes, absl::StatusCode::kResourceExhausted));
      // Turns the first column into a byte offset inside the source row; the row offset is added
      // later, in append_row_tasks.
      MG_ASSIGN_OR_RETURN(const uint64_t column,
                          checked_mul_u64(t.element_size, s.column_begin,
                                          "local mapped rect2d tensor column offset"));
      MG_RETURN_IF_ERROR(append_row_tasks({.source = base,
                                           .first_row = s.row_begin,
                                           .row = row,
                                           .column = column,
                                           .width = selected,
                                           .rows = s.row_count,
                                           .dst = dst,
                                           .pitch = s.dst_pitch != 0 ? s.dst_pitch : selected},
                                          chunk_bytes, kLabel, plan.tasks));
      // Counts whole source rows: a block of 3 rows from a 16-byte-row tensor reads 48 bytes,
      // though 3 columns of 2 bytes write only 18.
      MG_ASSIGN_OR_RETURN(
          const uint64_t read,
          checked_mul_u64(s.row_count, row, "local mapped rect2d tensor total read bytes"));
      plan.read_bytes += read;
      plan.dst_bytes += s.dst_bytes;
      plan.rect2d_jobs++;
    } else if (t.kind == TensorJobKind::kDim1) {
      constexpr std::string_view kLabel = "local mapped dim1 tensor";
      if (s.kind != TensorJobKind::kDim1 || s.dst_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped dim1 tensor job requires a non-empty dim1 slice");
      }
      if (t.shape.size() != 2) {
        return absl::UnimplementedError("local mapped dim1 tensor job requires a 2D source tensor");
      }
      MG_ASSIGN_OR_RETURN(
          const uint64_t row,
          checked_mul_u64(t.shape[1], t.element_size, "local mapped dim1 tensor row bytes"));
      const uint64_t rows = t.shape[0];
      // rows == 0 has to stand before the remainder, which would otherwise divide by zero.
      if (rows == 0 || row == 0 || s.dst_bytes % rows != 0) {
        return absl::InvalidArgumentError("local mapped dim1 tensor job has invalid row geometry");
      }
      const uint64_t width = s.dst_bytes / rows;
      MG_ASSIGN_OR_RETURN(
          const uint64_t column,
          checked_mul_u64(t.element_size, s.axis_start, "local mapped dim1 tensor column offset"));
      if (row > chunk_bytes) {
        return absl::ResourceExhaustedError(
            "local mapped dim1 tensor row exceeds pinned buffer size");
      }
      // first_row is not set and stays 0, because a dim1 band covers the tensor from its first row
      // to its last.
      MG_RETURN_IF_ERROR(append_row_tasks({.source = base,
                                           .row = row,
                                           .column = column,
                                           .width = width,
                                           .rows = rows,
                                           .dst = dst,
                                           .pitch = s.dst_pitch != 0 ? s.dst_pitch : width},
                                          chunk_bytes, kLabel, plan.tasks));
      MG_ASSIGN_OR_RETURN(const uint64_t read,
                          checked_mul_u64(rows, row, "local mapped dim1 tensor total read bytes"));
      plan.read_bytes += read;
      plan.dst_bytes += s.dst_bytes;
      plan.dim1_jobs++;
    } else if (t.kind == TensorJobKind::kDim0) {
      if (s.kind != TensorJobKind::kDim0 || s.dst_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped dim0 tensor job requires a non-empty dim0 slice");
      }
      if (chunk_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped tensor executor requires a non-empty host buffer");
      }
      // A row is the element size times all dimensions after the first, so a 1-D tensor has rows
      // of one element. For shape {20, 4} of 1-byte elements a row is 4 bytes, and row 10 starts
      // 40 bytes into the tensor.
      uint64_t row = t.element_size;
      for (size_t d = 1; d < t.shape.size(); ++d) {
        MG_ASSIGN_OR_RETURN(
            row, checked_mul_u64(row, t.shape[d], "local mapped dim0 tensor per-row bytes"));
      }
      MG_ASSIGN_OR_RETURN(uint64_t begin, checked_mul_u64(s.axis_start, row,
                                                          "local mapped dim0 tensor source begin"));
      MG_ASSIGN_OR_RETURN(begin,
                          checked_add_u64(base, begin, "local mapped dim0 tensor source begin"));
      MG_RETURN_IF_ERROR(append_contiguous_tasks(begin, dst, s.dst_bytes, chunk_bytes,
                                                 "local mapped dim0 tensor task source offset",
                                                 plan.tasks));
      plan.read_bytes += s.dst_bytes;
      plan.dst_bytes += s.dst_bytes;
      plan.dim0_jobs++;
    } else if (t.kind == TensorJobKind::kReplicated) {
      if (s.kind != TensorJobKind::kReplicated || s.dst_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped replicated tensor job requires a non-empty full slice");
      }
      if (chunk_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped tensor executor requires a non-empty host buffer");
      }
      // Reading starts at the tensor's base: a replicated slice has no row or column start, so a
      // selected run must already be part of the job's source offset, as build_replicated
      // arranges.
      MG_RETURN_IF_ERROR(
          append_contiguous_tasks(base, dst, s.dst_bytes, chunk_bytes,
                                  "local mapped replicated tensor task source offset", plan.tasks));
      plan.read_bytes += s.dst_bytes;
      plan.dst_bytes += s.dst_bytes;
      plan.replicated_jobs++;
    } else if (s.dst_bytes == 0) {
      return absl::InvalidArgumentError("local mapped tensor job has empty destination slice");
    }
  }
  // Orders the reads by their place in the source. Tasks that start at the same offset, such as
  // one tensor sent to two places, keep the order of their jobs, so the same input gives the same
  // list.
  std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                   [](const Task& a, const Task& b) { return a.source_offset < b.source_offset; });
  plan.task_count = plan.tasks.size();
  return plan;
}

// Mirrors the geometry checks of build_local_mapped_concat_tasks, so that bad fragments are
// refused before any task exists. A fragment is prefix_count blocks, taken from consecutive source
// rows and placed a stride apart in the destination.
absl::Status admit_local_mapped_concat_jobs(const std::vector<MappedConcatJob>& jobs,
                                            uint64_t chunk_bytes) {
  for (const MappedConcatJob& job : jobs) {
    if (job.ranks.size() != 1) {
      return absl::InvalidArgumentError(
          "local mapped concat admission requires exactly one destination");
    }
    for (const ConcatFragment& f : job.fragments) {
      if (chunk_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped concat executor requires a non-empty host buffer");
      }
      MG_RETURN_IF_ERROR(tensor_source_offset(f.source).status());
      // A fragment with an empty block on either side is skipped, here and in task building, but
      // only after its source offset has been found valid.
      if (f.src_block_bytes == 0 || f.dst_block_bytes == 0) continue;
      if (f.rank_dst_offset.empty()) {
        return absl::InvalidArgumentError(
            "local mapped concat requires destination logical offsets");
      }
      // With a stride below the block size, each block would overwrite the end of the one before.
      if (f.dst_block_stride_bytes < f.dst_block_bytes) {
        return absl::InvalidArgumentError(
            "local mapped concat destination block stride is smaller than block bytes");
      }
      MG_ASSIGN_OR_RETURN(const ConcatRows rows,
                          concat_rows(f, "local mapped concat has mismatched source rank ranges"));
      const uint64_t l = static_cast<uint64_t>(rows.end - rows.begin);
      if (f.prefix_count == 0) {
        return absl::InvalidArgumentError("local mapped multi-range concat has zero prefix count");
      }
      // A single block is one run that can be cut at any byte, so it may be larger than a chunk.
      // Its size must only divide evenly into rows: 64 bytes over 4 rows make 16 per row.
      if (f.prefix_count == 1) {
        if (f.src_block_bytes % l != 0) {
          return absl::InvalidArgumentError(
              "local mapped single-range concat has invalid dim0 source block");
        }
        continue;
      }
      if (f.src_block_bytes != f.dst_block_bytes) {
        return absl::InvalidArgumentError(
            "local mapped multi-range concat requires matching source and destination blocks");
      }
      // Each block takes the same number of source rows, so 12 rows with a prefix count of 3 give
      // 4 rows per block.
      if (l % f.prefix_count != 0) {
        return absl::InvalidArgumentError(
            "local mapped multi-range concat source rows are not divisible by prefix count");
      }
      // The inner quotient is at least 1: there is at least one row, and the test above has shown
      // that the prefix count divides the rows.
      if (f.src_block_bytes % (l / f.prefix_count) != 0) {
        return absl::InvalidArgumentError(
            "local mapped multi-range concat has invalid per-block source geometry");
      }
      // Blocks of a multi-range fragment are never cut, so each one must fit a chunk whole.
      if (f.src_block_bytes > chunk_bytes) {
        return absl::FailedPreconditionError(
            "local mapped multi-range concat block exceeds pinned buffer size");
      }
    }
  }
  return absl::OkStatus();
}

absl::Status append_local_mapped_concat_task(const LocalMappedConcatTask& t,
                                             LocalMappedConcatTaskPlan& plan) {
  // An empty task is dropped without an error and without touching the counters.
  if (t.block_bytes == 0 || t.block_count == 0) return absl::OkStatus();
  uint64_t bytes = 0;
  // The overflow test comes before any counter changes, and the sort in
  // build_local_mapped_concat_tasks relies on it when it multiplies the same two values again.
  if (__builtin_mul_overflow(t.block_bytes, t.block_count, &bytes)) {
    return absl::OutOfRangeError("local mapped concat task byte count overflow");
  }
  plan.read_bytes += bytes;
  // A non-zero direct pointer names the destination address itself. Without one the task counts as
  // a layout task, placed by its destination_offset.
  if (t.direct_dst_ptr != 0) {
    plan.direct_tasks++;
    plan.direct_bytes += bytes;
  } else {
    plan.layout_tasks++;
    plan.layout_bytes += bytes;
  }
  // Strided means gaps between blocks. A single block has no next one, so its stride plays no
  // part.
  if (t.block_count > 1 && t.block_bytes != t.dst_block_stride_bytes) {
    plan.strided_tasks++;
    plan.strided_bytes += bytes;
  }
  plan.tasks.push_back(t);
  return absl::OkStatus();
}

absl::StatusOr<LocalMappedConcatTaskPlan> build_local_mapped_concat_tasks(
    const std::vector<MappedConcatJob>& jobs, uint64_t chunk_bytes) {
  LocalMappedConcatTaskPlan plan;
  for (const MappedConcatJob& job : jobs) {
    if (job.ranks.size() != 1) {
      return absl::InvalidArgumentError(
          "local mapped concat task build requires exactly one destination");
    }
    for (const ConcatFragment& f : job.fragments) {
      MG_ASSIGN_OR_RETURN(const uint64_t g, tensor_source_offset(f.source));
      if (f.src_block_bytes == 0 || f.dst_block_bytes == 0) continue;
      if (f.rank_dst_offset.empty()) {
        return absl::FailedPreconditionError(
            "local mapped concat requires destination logical offsets");
      }
      const uint64_t d0 = f.rank_dst_offset[0];
      // Zero stands for "no direct address"; the tasks then carry only the logical destination
      // offset.
      const uint64_t x = f.rank_dst_ptr.empty() ? 0 : f.rank_dst_ptr[0];
      MG_ASSIGN_OR_RETURN(const ConcatRows rows,
                          concat_rows(f, "local mapped concat has mismatched source rank ranges"));
      const uint64_t l = static_cast<uint64_t>(rows.end - rows.begin);
      const uint64_t b = static_cast<uint64_t>(rows.begin);
      if (f.prefix_count == 0) {
        return absl::InvalidArgumentError(
            "local mapped multi-range concat has invalid source block geometry");
      }
      // Also here, not only at admission: a single-range fragment cut into chunks of 0 bytes
      // would never end. A guard no load reaches: the load admits its concat jobs with the same
      // chunk size (the pool's) before it builds their tasks.
      if (chunk_bytes == 0) {
        return absl::InvalidArgumentError(
            "local mapped concat executor requires a non-empty host buffer");
      }
      // Every offset is checked: a wrapped source offset would read other bytes, and a wrapped
      // destination or direct pointer would write outside the fragment's blocks. No planned
      // fragment wraps: the concat planner keeps only blocks whose source rows lie inside their
      // tensor and whose run lies inside the destination tensor and one target storage, each end
      // computed without overflow; the checks stay as the task builder's own guards.
      constexpr std::string_view kContext = "local mapped concat task";
      if (f.prefix_count == 1) {
        if (f.src_block_bytes % l != 0) {
          return absl::InvalidArgumentError(
              "local mapped single-range concat has invalid dim0 source block");
        }
        // Bytes per source row, used to find the first selected row: with rows [4, 8) and a block
        // of 64 bytes, v is 16 and reading starts 4 x 16 = 64 bytes past the tensor's base.
        const uint64_t v = f.src_block_bytes / l;
        MG_ASSIGN_OR_RETURN(uint64_t start, checked_mul_u64(b, v, kContext));
        MG_ASSIGN_OR_RETURN(start, checked_add_u64(g, start, kContext));
        // Cuts the run by chunk size alone, without regard to rows: 64 bytes with a chunk of 40
        // become 40 and 24. Source, logical destination and direct pointer all advance by the same
        // o.
        for (uint64_t o = 0; o < f.src_block_bytes;) {
          const uint64_t n = std::min(chunk_bytes, f.src_block_bytes - o);
          LocalMappedConcatTask t;
          MG_ASSIGN_OR_RETURN(t.source_offset, checked_add_u64(start, o, kContext));
          MG_ASSIGN_OR_RETURN(t.destination_offset, checked_add_u64(d0, o, kContext));
          t.block_bytes = n;
          t.block_count = 1;
          // A stride equal to the block keeps these single-block tasks out of the strided
          // counters.
          t.dst_block_stride_bytes = n;
          if (x != 0) {
            MG_ASSIGN_OR_RETURN(t.direct_dst_ptr, checked_add_u64(x, o, kContext));
          }
          MG_RETURN_IF_ERROR(append_local_mapped_concat_task(t, plan));
          o += n;
        }
        continue;
      }
      const uint64_t k = l / f.prefix_count;
      // k is 0 when there are fewer rows than prefixes. It must be refused here, because the next
      // steps divide by k.
      if (l % f.prefix_count != 0 || k == 0) {
        return absl::InvalidArgumentError(
            "local mapped multi-range concat has invalid source block geometry");
      }
      if (f.src_block_bytes % k != 0) {
        return absl::InvalidArgumentError(
            "local mapped multi-range concat has invalid per-row source block size");
      }
      const uint64_t v = f.src_block_bytes / k;
      if (f.src_block_bytes != f.dst_block_bytes) {
        return absl::InvalidArgumentError(
            "local mapped multi-range concat source/destination block mismatch");
      }
      if (f.src_block_bytes > chunk_bytes) {
        return absl::FailedPreconditionError(
            "local mapped multi-range concat block exceeds pinned buffer size");
      }
      // Packs as many whole blocks into a task as a chunk holds: blocks of 64 bytes with a chunk
      // of 200 give 3 per task, so 7 prefixes become tasks of 3, 3 and 1.
      const uint64_t per_task = std::max<uint64_t>(1, chunk_bytes / f.src_block_bytes);
      for (uint64_t w = 0; w < f.prefix_count; w += per_task) {
        const uint64_t n = std::min(per_task, f.prefix_count - w);
        LocalMappedConcatTask t;
        // Block w starts w x k rows after the first. With b = 4, k = 2 and v = 32, block 3 starts
        // at row 10, which is 320 bytes into the tensor. In the destination the same block lies 3
        // strides down.
        MG_ASSIGN_OR_RETURN(uint64_t row, checked_mul_u64(w, k, kContext));
        MG_ASSIGN_OR_RETURN(row, checked_add_u64(b, row, kContext));
        MG_ASSIGN_OR_RETURN(uint64_t at, checked_mul_u64(row, v, kContext));
        MG_ASSIGN_OR_RETURN(t.source_offset, checked_add_u64(g, at, kContext));
        MG_ASSIGN_OR_RETURN(const uint64_t down,
                            checked_mul_u64(w, f.dst_block_stride_bytes, kContext));
        MG_ASSIGN_OR_RETURN(t.destination_offset, checked_add_u64(d0, down, kContext));
        // Source blocks lie back to back, so block_bytes x block_count is one unbroken read; only
        // the destination side has a stride. Using the destination's block size is right because
        // both sizes were found equal above.
        t.block_bytes = f.dst_block_bytes;
        t.block_count = n;
        t.dst_block_stride_bytes = f.dst_block_stride_bytes;
        if (x != 0) {
          MG_ASSIGN_OR_RETURN(t.direct_dst_ptr, checked_add_u64(x, down, kContext));
        }
        MG_RETURN_IF_ERROR(append_local_mapped_concat_task(t, plan));
      }
    }
  }
  // std::sort does not keep the order of equal elements, so destination and length settle ties
  // between tasks reading from the same offset, and the order does not depend on that of the jobs.
  std::sort(plan.tasks.begin(), plan.tasks.end(),
            [](const LocalMappedConcatTask& a, const LocalMappedConcatTask& b) {
              return std::make_tuple(a.source_offset, a.destination_offset,
                                     a.block_bytes * a.block_count) <
                     std::make_tuple(b.source_offset, b.destination_offset,
                                     b.block_bytes * b.block_count);
            });
  return plan;
}

}  // namespace marrowgate::store::replica

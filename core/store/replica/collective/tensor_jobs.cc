/*
 * Turns the copy items of all participants in a collective load into one job per tensor, each with
 * one slice per participant, and does the byte arithmetic on jobs and target storages.
 * build_collective_tensor_jobs indexes each participant's items by destination name, requires the
 * same names everywhere, and sorts the first participant's items by source offset. That
 * participant's item sets a job's source and kind, and every participant's item is then turned
 * into a slice and checked against it. Work that fits no job is refused with an error, not
 * dropped. The functions keep no state, and the item pointers used while building refer to the
 * caller's participants.
 */
#include "core/store/replica/collective/tensor_jobs.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/view/coordinate_selection.h"

namespace marrowgate::store::replica {
namespace {

using materialization::view::ByteSpan;
using materialization::view::CopyShape;
using materialization::view::TensorSpec;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using materialization::view::WorkFragment;

// Doubles as the mark for an overflowed product: dim0_row_bytes returns it and check_slice tests
// for it, while tensor_independent_read_bytes uses it as a ceiling.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

absl::Status overflow(const std::string& name) {
  return absl::OutOfRangeError(absl::StrCat("tensor work byte positions overflow: ", name));
}

// A participant's copy items by name.
using ItemIndex = absl::flat_hash_map<std::string, const TypedWorkItem*>;

// Every item that writes bytes must become part of a job: anything else would leave its bytes
// unwritten while the load answers OK.
absl::StatusOr<ItemIndex> index_items(const CollectiveParticipant& p) {
  ItemIndex index;
  index.reserve(p.work.items.size());
  // The index keeps pointers into this vector, so the participants must not change while it is in
  // use.
  for (const TypedWorkItem& item : p.work.items) {
    // A copy with one fragment is indexed even when it covers no bytes, because each participant
    // needs an item for each job, if only an empty one.
    if (item.kind == TypedWorkKind::kCopy && item.fragments.size() == 1) {
      if (!index.emplace(item.dst_name, &item).second) {
        return absl::UnimplementedError(
            absl::StrCat("tensor work names a tensor twice: ", item.dst_name));
      }
      continue;
    }
    // An item that writes nothing can be passed over without leaving bytes unwritten, whatever its
    // kind or number of fragments.
    if (item.covered_bytes == 0) continue;
    if (item.kind != TypedWorkKind::kCopy) {
      return absl::UnimplementedError(absl::StrCat("tensor work item of kind ",
                                                   static_cast<int>(item.kind),
                                                   " makes no tensor job: ", item.dst_name));
    }
    return absl::UnimplementedError(
        absl::StrCat("tensor work item with ", item.fragments.size(),
                     " fragments makes no tensor job: ", item.dst_name));
  }
  return index;
}

absl::StatusOr<std::vector<uint64_t>> unsigned_dims(const std::vector<int64_t>& dims,
                                                    const std::string& name) {
  std::vector<uint64_t> out;
  out.reserve(dims.size());
  for (int64_t d : dims) {
    // Strides pass through here too, so a negative stride is refused as well. Cast unchecked, -1
    // would become 2^64 - 1.
    if (d < 0) return absl::InvalidArgumentError(absl::StrCat("negative dimension in ", name));
    out.push_back(static_cast<uint64_t>(d));
  }
  return out;
}

// An unclassified shape also lands on kReplicated, but no such job gets out: make_slice refuses
// that shape for the first participant already.
TensorJobKind kind_of(CopyShape shape) {
  switch (shape) {
    case CopyShape::kDim1Slice2d:
      return TensorJobKind::kDim1;
    case CopyShape::kDim0Slice:
      return TensorJobKind::kDim0;
    default:
      return TensorJobKind::kReplicated;
  }
}

absl::Status fill_destination(const TypedWorkItem& item, ParticipantSlice& slice) {
  MG_ASSIGN_OR_RETURN(auto span, item_destination_span(item));
  slice.dst_offset = span.first;
  slice.dst_bytes = span.second;
  return absl::OkStatus();
}

// Builds one participant's slice, with the first participant's item as the reference; for the
// first participant the two are the same item and the comparisons hold trivially. A replicated
// slice has no axis range, so its axis fields keep their initial values.
absl::StatusOr<ParticipantSlice> make_slice(const TypedWorkItem& item, const TypedWorkItem& first,
                                            TensorJobKind kind) {
  const std::string& name = first.dst_name;
  if (item.copy_shape != first.copy_shape) {
    return absl::UnimplementedError(
        absl::StrCat("mixed tensor work partitions are unsupported: ", name));
  }
  // A job records one source tensor for all of its slices, so participants that read different
  // sources under one name cannot share it.
  if (!(item.fragments[0].source_spec == first.fragments[0].source_spec)) {
    return absl::UnimplementedError(
        absl::StrCat("mixed tensor work sources are unsupported: ", name));
  }
  ParticipantSlice slice;
  slice.kind = kind;
  if (item.copy_shape == CopyShape::kDim0Slice || item.copy_shape == CopyShape::kDim1Slice2d) {
    const bool dim0 = item.copy_shape == CopyShape::kDim0Slice;
    const materialization::view::CoordinateSelection& range = item.fragments[0].source_range;
    if (range.axes.empty() && !range.selects_scalar) {
      // A whole source tensor into part of its destination: a shape no job expresses.
      return absl::UnimplementedError(
          absl::StrCat("tensor work copies a whole tensor into part of its destination: ", name));
    }
    // The range must select along exactly one axis, 0 for rows or 1 for columns. An empty range
    // with start equal to end is allowed.
    if (range.selects_scalar || range.axes.size() != 1 || range.axes[0].dim != (dim0 ? 0 : 1) ||
        range.axes[0].start < 0 || range.axes[0].end < range.axes[0].start) {
      return absl::InvalidArgumentError(dim0 ? "dim0 work item missing source axis"
                                             : "dim1 work item missing source axis");
    }
    // The checks above make both casts exact: start is not negative and end is not below it. A
    // range of 4 to 10 gives a start of 4 and a count of 6.
    slice.axis_start = static_cast<uint64_t>(range.axes[0].start);
    slice.axis_count = static_cast<uint64_t>(range.axes[0].end - range.axes[0].start);
  } else if (item.copy_shape == CopyShape::kUnclassified) {
    return absl::UnimplementedError(absl::StrCat("unknown tensor work partition for ", name));
  }
  MG_RETURN_IF_ERROR(fill_destination(item, slice));
  return slice;
}

// The slice's shape against its tensor, and its destination against the participant's memory:
// a replicated slice shorter than its tensor would have the broadcast write the whole tensor past
// its bytes, dim0 bytes that are not its rows a block of other rows, and a destination outside the
// allocation a device write into someone else's memory.
absl::Status check_slice(const CollectiveTensorJob& job, const ParticipantSlice& slice,
                         const CollectiveParticipant& p) {
  switch (job.kind) {
    case TensorJobKind::kReplicated:
      // The broadcast writes the whole tensor at the destination.
      if (slice.dst_bytes != job.bytes) {
        return absl::UnimplementedError(
            absl::StrCat("replicated tensor work does not cover its tensor: ", job.name));
      }
      break;
    case TensorJobKind::kDim0: {
      // Compares the count with what is left after the start, since start + count could wrap
      // around. With 10 rows, a start of 8 and a count of 3 fails because 3 > 2, while a start of
      // 10 with a count of 0 passes.
      if (job.shape.empty() || slice.axis_start > job.shape[0] ||
          slice.axis_count > job.shape[0] - slice.axis_start) {
        return absl::InvalidArgumentError(
            absl::StrCat("dim0 work item rows lie outside tensor ", job.name));
      }
      const uint64_t row = dim0_row_bytes(job);
      uint64_t bytes = 0;
      if (row == kMax || __builtin_mul_overflow(row, slice.axis_count, &bytes)) {
        return overflow(job.name);
      }
      // With shape {10, 4} and 2-byte elements a row is 8 bytes, so 3 rows must have a destination
      // of exactly 24.
      if (bytes != slice.dst_bytes) {
        return absl::UnimplementedError(
            absl::StrCat("dim0 tensor work bytes are not its rows: ", job.name));
      }
      break;
    }
    case TensorJobKind::kDim1:
      if (job.shape.size() == 2 &&
          (slice.axis_start > job.shape[1] || slice.axis_count > job.shape[1] - slice.axis_start)) {
        return absl::InvalidArgumentError(
            absl::StrCat("dim1 work item band lies outside tensor ", job.name));
      }
      break;
    // kind_of never yields this kind; the case keeps the switch complete.
    case TensorJobKind::kRect2d:
      break;
  }
  // Without an allocation there are no bounds to compare with, and an empty slice writes nothing.
  if (p.gpu_allocation == nullptr || slice.dst_bytes == 0) return absl::OkStatus();
  const uint64_t base = reinterpret_cast<uint64_t>(p.gpu_allocation->device_ptr);
  const uint64_t size = p.gpu_allocation->size;
  uint64_t end = 0;
  // The participant's memory may begin inside the allocation, so its distance from the base counts
  // too. With base 1000, device_ptr 1100, dst_offset 200 and 300 bytes the end is 600, which fits
  // a size of 600 but not 599. Testing device_ptr < base first keeps the subtraction from
  // wrapping, and each addition is checked for the same reason.
  if (p.device_ptr < base || __builtin_add_overflow(p.device_ptr - base, slice.dst_offset, &end) ||
      __builtin_add_overflow(end, slice.dst_bytes, &end) || end > size) {
    return absl::InvalidArgumentError(absl::StrCat("tensor ", job.name,
                                                   " destination lies outside the allocation of "
                                                   "rank ",
                                                   p.rank, ": dst_offset=", slice.dst_offset,
                                                   " dst_bytes=", slice.dst_bytes,
                                                   " allocation=", size));
  }
  return absl::OkStatus();
}

}  // namespace

// Returns the offset and length of the bytes an item writes. The item must have at least one
// fragment, which index_items ensures for the items that become slices.
absl::StatusOr<std::pair<uint64_t, uint64_t>> item_destination_span(const TypedWorkItem& item) {
  MG_ASSIGN_OR_RETURN(std::vector<ByteSpan> spans,
                      materialization::view::select_coordinate_byte_spans(
                          item.dst_spec, item.fragments[0].destination_range));
  // A slice holds a single offset and length, so a selection that falls into several spans, such
  // as a column band of a row-major matrix, cannot be expressed. No span at all is accepted, and
  // the offset is then the start of the destination tensor.
  if (spans.size() > 1 || (!spans.empty() && spans[0].length != item.covered_bytes)) {
    return absl::UnimplementedError(
        absl::StrCat("tensor work destination is not one byte span: ", item.dst_name));
  }
  return std::make_pair(spans.empty() ? item.dst_spec.logical_offset : spans[0].offset,
                        item.covered_bytes);
}

// Multiplies the element size by every dimension but the first: shape {10, 4, 3} with 2-byte
// elements gives 24. A one-dimensional tensor gives the element size, and overflow gives kMax.
uint64_t dim0_row_bytes(const CollectiveTensorJob& job) {
  uint64_t row = job.element_size;
  for (size_t d = 1; d < job.shape.size(); ++d) {
    if (__builtin_mul_overflow(row, job.shape[d], &row)) return kMax;
  }
  return row;
}

absl::StatusOr<std::vector<CollectiveTensorJob>> build_collective_tensor_jobs(
    const std::vector<CollectiveParticipant>& participants) {
  std::vector<CollectiveTensorJob> jobs;
  // The code below takes the first participant as its reference, so an empty list must end here.
  if (participants.empty()) return jobs;
  std::vector<ItemIndex> indexes;
  indexes.reserve(participants.size());
  for (const CollectiveParticipant& p : participants) {
    MG_ASSIGN_OR_RETURN(ItemIndex index, index_items(p));
    indexes.push_back(std::move(index));
  }
  // A tensor only a later rank wants would make no job, and that rank would answer OK with its
  // bytes never written.
  for (size_t i = 1; i < participants.size(); ++i) {
    for (const auto& [name, item] : indexes[i]) {
      // This finds names the first participant lacks. The opposite case, a name missing from a
      // later participant, shows up in the job loop when the lookup fails.
      if (!indexes[0].contains(name)) {
        return absl::UnimplementedError(absl::StrCat("tensor work of rank ", participants[i].rank,
                                                     " names a tensor rank ", participants[0].rank,
                                                     " lacks: ", name));
      }
    }
  }

  std::vector<const TypedWorkItem*> candidates;
  candidates.reserve(indexes[0].size());
  for (const TypedWorkItem& item : participants[0].work.items) {
    auto it = indexes[0].find(item.dst_name);
    // A name match is not enough: an item that index_items passed over may share its name with an
    // indexed one. Comparing addresses keeps just the indexed item, so each name yields one job.
    if (it != indexes[0].end() && it->second == &item) candidates.push_back(&item);
  }
  // Jobs follow the order of their bytes in the source. Names are unique among the candidates, so
  // the tie-break leaves a single possible order, independent of the order in which the items were
  // given.
  std::sort(candidates.begin(), candidates.end(),
            [](const TypedWorkItem* a, const TypedWorkItem* b) {
              const uint64_t x = a->fragments[0].source_spec.logical_offset;
              const uint64_t y = b->fragments[0].source_spec.logical_offset;
              return x != y ? x < y : a->dst_name < b->dst_name;
            });

  jobs.reserve(candidates.size());
  for (const TypedWorkItem* first : candidates) {
    const TensorSpec& source = first->fragments[0].source_spec;
    CollectiveTensorJob job;
    job.name = first->dst_name;
    job.source_offset = source.logical_offset;
    // The length of the whole source tensor, not of one participant's part; check_slice compares
    // replicated destinations with it.
    job.bytes = source.logical_length;
    MG_ASSIGN_OR_RETURN(job.shape, unsigned_dims(source.shape, job.name));
    MG_ASSIGN_OR_RETURN(job.stride, unsigned_dims(source.stride, job.name));
    job.dtype = source.dtype;
    job.storage_offset = source.storage_offset;
    job.element_size = source.element_size;
    job.kind = kind_of(first->copy_shape);
    job.slices.reserve(participants.size());
    for (size_t i = 0; i < participants.size(); ++i) {
      auto it = indexes[i].find(job.name);
      if (it == indexes[i].end()) {
        return absl::FailedPreconditionError(
            absl::StrCat("collective disk load requires the same tensor work set: ", job.name));
      }
      // Shape, element size, byte count and kind must be set by now, because check_slice reads
      // them from the job.
      MG_ASSIGN_OR_RETURN(ParticipantSlice slice, make_slice(*it->second, *first, job.kind));
      MG_RETURN_IF_ERROR(check_slice(job, slice, participants[i]));
      // Slices are added in participant order, so slice i belongs to participant i.
      job.slices.push_back(slice);
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Describes the source side of a job only: there are no slices, and the kind keeps its initial
// value.
absl::StatusOr<CollectiveTensorJob> tensor_job_source(const TensorSpec& spec) {
  CollectiveTensorJob job;
  job.name = spec.name;
  job.source_offset = spec.logical_offset;
  job.bytes = spec.logical_length;
  MG_ASSIGN_OR_RETURN(job.shape, unsigned_dims(spec.shape, spec.name));
  MG_ASSIGN_OR_RETURN(job.stride, unsigned_dims(spec.stride, spec.name));
  job.dtype = spec.dtype;
  job.storage_offset = spec.storage_offset;
  job.element_size = spec.element_size;
  return job;
}

// The storage offset counts elements, so it is scaled before it is added: a source offset of 4096
// with a storage offset of 3 and 4-byte elements gives 4108.
absl::StatusOr<uint64_t> tensor_source_offset(const CollectiveTensorJob& job) {
  uint64_t shift = 0;
  if (__builtin_mul_overflow(job.storage_offset, job.element_size, &shift)) {
    return absl::OutOfRangeError("source storage_offset byte conversion overflows");
  }
  uint64_t offset = 0;
  if (__builtin_add_overflow(job.source_offset, shift, &offset)) {
    return absl::OutOfRangeError("source base offset overflows");
  }
  return offset;
}

// Adds up what the slices would read with each participant on its own. For a 100-byte tensor and 4
// slices, a replicated job gives 400 and a dim0 job split evenly gives 100. Overflow stops at
// kMax, since a wrapped sum would make a huge read look small.
uint64_t tensor_independent_read_bytes(const CollectiveTensorJob& job) {
  auto saturating_mul = [](uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kMax : out;
  };
  switch (job.kind) {
    case TensorJobKind::kReplicated:
      return saturating_mul(job.slices.size(), job.bytes);
    case TensorJobKind::kDim0: {
      uint64_t total = 0;
      for (const ParticipantSlice& s : job.slices) {
        if (__builtin_add_overflow(total, s.dst_bytes, &total)) return kMax;
      }
      return total;
    }
    default: {
      const uint64_t non_empty = static_cast<uint64_t>(
          std::count_if(job.slices.begin(), job.slices.end(),
                        [](const ParticipantSlice& s) { return s.dst_bytes != 0; }));
      // Slices of the remaining kinds count the whole tensor each, as long as they are not empty:
      // 3 non-empty slices of 100 bytes give 300. With none, the tensor still counts once.
      return saturating_mul(std::max<uint64_t>(non_empty, 1), job.bytes);
    }
  }
}

// Lays the storages end to end in the order given: lengths 100 and 50 get offsets 0 and 100, for a
// total of 150. No storages give an empty layout.
absl::StatusOr<std::vector<TargetLayoutEntry>> build_mapped_target_layout(
    const TargetStorageLayout& target) {
  std::vector<TargetLayoutEntry> layout;
  layout.reserve(target.storages.size());
  uint64_t offset = 0;
  for (const TargetStorageBinding& s : target.storages) {
    if (s.length == 0) {
      return absl::InvalidArgumentError("mapped collective target storage length must be non-zero");
    }
    // A null base would be written as address 0 plus an offset.
    if (s.base_ptr == 0) {
      return absl::InvalidArgumentError(
          "mapped collective target storage base address must be non-null");
    }
    layout.push_back(TargetLayoutEntry{offset, s.length, s.base_ptr});
    // Advances only after the entry has taken its own start. A wrapped sum would place later
    // storages over earlier ones.
    if (__builtin_add_overflow(offset, s.length, &offset)) {
      return absl::OutOfRangeError("mapped collective target layout length overflow");
    }
  }
  // A total of 0 means that none was stated, so any sum passes; otherwise the storages must add up
  // to it exactly.
  if (target.total_size != 0 && target.total_size != offset) {
    return absl::InvalidArgumentError("mapped collective target total_size mismatch");
  }
  return layout;
}

}  // namespace marrowgate::store::replica

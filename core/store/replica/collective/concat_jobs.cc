#include "core/store/replica/collective/concat_jobs.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

using materialization::view::AxisRange;
using materialization::view::CoordinateSelection;
using materialization::view::CopyShape;
using materialization::view::TensorSpec;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using materialization::view::WorkFragment;
using Verbosity = MaterializationStrategySettings::DiagnosticsVerbosity;

bool mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Whether rows [first, end) of `spec`, `row_bytes` each, lie inside the tensor; *src is the
// source offset of row `first` (from the tensor's base offset `base`). A job whose rows run past
// its tensor would copy the next tensor's bytes into the destination (wrong data).
bool rows_inside(const TensorSpec& spec, uint64_t base, uint64_t row_bytes, int64_t first,
                 int64_t end, uint64_t* src) {
  if (spec.shape.empty() || first < 0 || end <= first || end > spec.shape[0]) return false;
  uint64_t at = 0, last = 0, shift = 0;
  if (!mul(static_cast<uint64_t>(first), row_bytes, at) || !add(base, at, *src) ||
      !mul(static_cast<uint64_t>(end), row_bytes, last) ||
      !mul(spec.storage_offset, spec.element_size, shift) || !add(shift, last, last)) {
    return false;
  }
  // logical_length 0: not recorded, so only the shape bounds the rows.
  return spec.logical_length == 0 || last <= spec.logical_length;
}

// [begin, begin + bytes) of each of `count` blocks `stride` apart, merged.
std::vector<ByteInterval> block_ranges(uint64_t begin, uint64_t bytes, uint64_t stride,
                                       uint64_t count) {
  std::vector<ByteInterval> out;
  if (stride == bytes) {
    out.emplace_back(begin, begin + bytes * count);  // the caller checked the run
    return out;
  }
  out.reserve(count);
  for (uint64_t j = 0; j < count; ++j)
    out.emplace_back(begin + j * stride, begin + j * stride + bytes);
  merge_byte_ranges(out);
  return out;
}

// Where participant r's block run goes: a direct address when one storage holds it, else the
// pieces of every block. The error is the spans' (the candidate is skipped).
absl::Status place_run(const MappedTargetParticipant& p, uint64_t offset, uint64_t block_bytes,
                       uint64_t stride, uint64_t count, uint64_t run, ConcatFragment& f, size_t r) {
  f.rank_dst_ptr[r] = device_pointer_for(p, offset, run);
  if (f.rank_dst_ptr[r] != 0) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(f.rank_block_spans[r],
                      concat_block_target_spans(p, offset, block_bytes, stride, count));
  return absl::OkStatus();
}

void size_for(ConcatFragment& f, size_t n) {
  f.rank_src_start.assign(n, 0);
  f.rank_src_end.assign(n, 0);
  f.rank_dst_offset.assign(n, 0);
  f.rank_dst_ptr.assign(n, 0);
  f.rank_block_spans.assign(n, {});
}

struct PassResult {
  std::vector<MappedConcatJob> jobs;
  std::vector<std::vector<ByteInterval>> ranges;  // per participant
  uint64_t source_bytes = 0;
  uint64_t root_dst_bytes = 0;
};

// Adds an accepted job, which reads `source_bytes` and counts `root_dst_bytes` of the first
// participant's destination, to the pass's result.
void accept(MappedConcatJob job, uint64_t source_bytes, uint64_t root_dst_bytes, PassResult& out) {
  for (size_t r = 0; r < job.ranges.size(); ++r) {
    merge_byte_ranges(job.ranges[r]);
    out.ranges[r].insert(out.ranges[r].end(), job.ranges[r].begin(), job.ranges[r].end());
  }
  out.root_dst_bytes += root_dst_bytes;
  out.source_bytes += source_bytes;
  job.source_bytes = source_bytes;
  job.root_dst_bytes = root_dst_bytes;
  out.jobs.push_back(std::move(job));
}

bool single_dim0_axis(const CoordinateSelection& s) {
  return !s.selects_scalar && s.axes.size() == 1 && s.axes[0].dim == 0;
}

std::string skip_line(const std::string& name, const std::string& reason) {
  return absl::StrCat("mapped_concat_job_skip dst_name=", name, " reason=", reason);
}

// The concatenation pass.
class ConcatPass {
 public:
  ConcatPass(const std::vector<MappedTargetParticipant>& participants,
             const MaterializationStrategySettings& settings)
      : participants_(participants),
        settings_(settings),
        verbose_(settings.diagnostics_verbosity == Verbosity::kVerbose),
        index_(participants.size()),
        data_(participants.size()) {
    for (size_t r = 0; r < participants.size(); ++r) {
      for (const TypedWorkItem& item : participants[r].work.items) {
        if (item.kind == TypedWorkKind::kConcat) index_[r].try_emplace(item.dst_name, &item);
      }
      data_[r] = data_destination_ranges(participants[r].byte_range_map);
    }
  }

  PassResult run() {
    PassResult out;
    out.ranges.resize(participants_.size());
    uint64_t requested = 0;
    for (const TypedWorkItem& w : participants_[0].work.items) {
      if (w.kind != TypedWorkKind::kConcat) continue;
      ++requested;
      std::optional<MappedConcatJob> job = candidate(w);
      if (!job.has_value()) continue;
      uint64_t read = 0;
      for (const ConcatFragment& f : job->fragments) read += f.src_block_bytes * f.prefix_count;
      accept(*std::move(job), read, w.dst_spec.logical_length, out);
    }
    LOG(INFO) << "mapped_concat_job_summary requested=" << requested
              << " accepted=" << out.jobs.size() << " handled_source_bytes=" << out.source_bytes
              << " handled_root_dst_bytes=" << out.root_dst_bytes;
    return out;
  }

 private:
  std::optional<MappedConcatJob> candidate(const TypedWorkItem& w) {
    const size_t n = participants_.size();
    if (w.fragments.empty() || w.dst_spec.logical_length == 0) {
      LOG(INFO) << skip_line(w.dst_name, "empty_hint");
      return std::nullopt;
    }
    const uint64_t p = w.fragments[0].repeat_count;
    if (p == 0 || (p == 1 && !settings_.enable_mapped_single_range_concat_jobs) ||
        (p > 1 && !settings_.enable_mapped_multirange_concat_jobs)) {
      return std::nullopt;
    }
    MappedConcatJob job;
    job.name = w.dst_name;
    job.dst_offset = w.dst_spec.logical_offset;
    job.dst_size_bytes = w.dst_spec.logical_length;
    job.prefix_count = p;
    job.ranks.resize(n);
    job.ranges.resize(n);
    job.fragments.reserve(w.fragments.size());
    std::vector<const TypedWorkItem*> items(n);
    for (size_t r = 0; r < n; ++r) {
      auto it = index_[r].find(w.dst_name);
      if (it == index_[r].end()) {
        if (verbose_) LOG(INFO) << skip_line(w.dst_name, "missing_rank_hint") << " rank=" << r;
        return std::nullopt;
      }
      const TypedWorkItem& wr = *it->second;
      const uint64_t pr = wr.fragments.empty() ? 0 : wr.fragments[0].repeat_count;
      if (wr.fragments.size() != w.fragments.size() ||
          wr.dst_spec.logical_length != w.dst_spec.logical_length || pr != p) {
        if (verbose_) {
          LOG(INFO) << skip_line(w.dst_name, "rank_hint_shape_mismatch") << " rank=" << r
                    << " expected_sources=" << w.fragments.size()
                    << " actual_sources=" << wr.fragments.size()
                    << " expected_dst_size_bytes=" << w.dst_spec.logical_length
                    << " actual_dst_size_bytes=" << wr.dst_spec.logical_length
                    << " expected_prefix_count=" << p << " actual_prefix_count=" << pr;
        }
        return std::nullopt;
      }
      uint64_t end = 0;
      if (!add(wr.dst_spec.logical_offset, wr.dst_spec.logical_length, end) ||
          !ranges_cover(data_[r], wr.dst_spec.logical_offset, end)) {
        return std::nullopt;
      }
      job.ranks[r].rank = participants_[r].rank;
      job.ranks[r].device_id = participants_[r].device_id;
      items[r] = &wr;
    }
    for (size_t i = 0; i < w.fragments.size(); ++i) {
      std::optional<ConcatFragment> f = fragment(w, i, items, job);
      if (!f.has_value()) return std::nullopt;
      job.fragments.push_back(*std::move(f));
    }
    return job;
  }

  // Fragment i of candidate `w` on every participant; its blocks' ranges go into job.ranges.
  std::optional<ConcatFragment> fragment(const TypedWorkItem& w, size_t i,
                                         const std::vector<const TypedWorkItem*>& items,
                                         MappedConcatJob& job) {
    const size_t n = participants_.size();
    const WorkFragment& f = w.fragments[i];
    const std::string& src_name = f.source_spec.name;
    if (!single_dim0_axis(f.source_range) ||
        f.source_range.axes[0].end <= f.source_range.axes[0].start || f.repeat_count == 0 ||
        f.block_bytes == 0) {
      LOG(INFO) << skip_line(w.dst_name, "invalid_source_fragment") << " src_name=" << src_name;
      return std::nullopt;
    }
    const AxisRange& range = f.source_range.axes[0];
    absl::StatusOr<uint64_t> block = contiguous_dim0_slice_bytes(
        f.source_spec.shape, f.source_spec.element_size, range.start, range.end);
    // The executor moves every fragment as the job's P blocks, and a block is whole rows: a
    // fragment of another block count would have too few or too many blocks written (bytes lost
    // or written past the destination), and a tensor without rows has no row bytes to cut.
    if (!block.ok() || f.block_bytes != *block || f.dst_period_bytes < f.block_bytes ||
        f.repeat_count != job.prefix_count || f.source_spec.shape.empty()) {
      if (verbose_) {
        LOG(INFO) << skip_line(w.dst_name, "unsupported_block_geometry") << " src_name=" << src_name
                  << " src_block_bytes=" << (block.ok() ? *block : 0)
                  << " dst_block_bytes=" << f.block_bytes
                  << " dst_block_stride_bytes=" << f.dst_period_bytes;
      }
      return std::nullopt;
    }
    const uint64_t rows = static_cast<uint64_t>(range.end - range.start);  // K rows per block
    const uint64_t row_bytes = *block / rows;
    absl::StatusOr<CollectiveTensorJob> source = tensor_job_source(f.source_spec);
    if (!source.ok()) return std::nullopt;
    absl::StatusOr<uint64_t> base = tensor_source_offset(*source);
    if (!base.ok()) return std::nullopt;
    const uint64_t p = job.prefix_count;
    uint64_t run = 0;
    if (!mul(p - 1, f.dst_period_bytes, run) || !add(run, f.block_bytes, run)) return std::nullopt;

    ConcatFragment out;
    out.source = *std::move(source);
    out.src_start = range.start;
    out.src_end = range.end;
    out.prefix_count = p;
    out.src_block_bytes = *block;
    out.dst_block_offset_bytes = f.dst_byte_offset;
    out.dst_block_stride_bytes = f.dst_period_bytes;
    out.dst_block_bytes = f.block_bytes;
    size_for(out, n);
    for (size_t r = 0; r < n; ++r) {
      const TypedWorkItem& wr = *items[r];
      const WorkFragment& fr = wr.fragments[i];
      const bool same = single_dim0_axis(fr.source_range) && fr.source_spec.name == src_name &&
                        fr.source_spec.shape == f.source_spec.shape &&
                        fr.source_spec.stride == f.source_spec.stride &&
                        fr.source_spec.dtype == f.source_spec.dtype &&
                        fr.source_spec.element_size == f.source_spec.element_size &&
                        fr.dst_byte_offset == f.dst_byte_offset &&
                        fr.dst_period_bytes == f.dst_period_bytes &&
                        fr.block_bytes == f.block_bytes && fr.repeat_count == f.repeat_count &&
                        fr.source_range.axes[0].end > fr.source_range.axes[0].start;
      if (!same) {
        if (verbose_) log_rank_mismatch(w, r, i, f, fr);
        return std::nullopt;
      }
      const AxisRange& rr = fr.source_range.axes[0];
      // The rows of every block of r: K each, as the first participant's (the executor cuts every
      // participant's rows by the first's block size, so other row counts would move the wrong
      // rows); inside the tensor.
      uint64_t end_rows = 0, src = 0;
      if (static_cast<uint64_t>(rr.end - rr.start) != rows || !mul(rows, p, end_rows) ||
          end_rows > static_cast<uint64_t>(INT64_MAX - std::max<int64_t>(rr.start, 0)) ||
          !rows_inside(f.source_spec, *base, row_bytes, rr.start,
                       rr.start + static_cast<int64_t>(end_rows), &src)) {
        return std::nullopt;
      }
      out.rank_src_start[r] = rr.start;
      out.rank_src_end[r] = rr.start + static_cast<int64_t>(end_rows);
      // Every block inside r's destination tensor (a block past it would overwrite the next
      // tensor), and sent by r's map to exactly its rows (the rows the root reads: the first
      // participant's tensor at r's rows); a map that says other bytes would get wrong data.
      uint64_t offset = 0, last = 0;
      if (!add(wr.dst_spec.logical_offset, f.dst_byte_offset, offset) ||
          !add(f.dst_byte_offset, run, last) || last > wr.dst_spec.logical_length ||
          !map_sends_runs(participants_[r].byte_range_map, offset, f.dst_period_bytes, src, *block,
                          *block, p)) {
        return std::nullopt;
      }
      out.rank_dst_offset[r] = offset;
      if (absl::Status s = place_run(participants_[r], offset, f.block_bytes, f.dst_period_bytes, p,
                                     run, out, r);
          !s.ok()) {
        LOG(INFO) << skip_line(w.dst_name, "fragment_target_not_single_storage") << " rank=" << r
                  << " src_name=" << src_name << " status=" << s;
        return std::nullopt;
      }
    }
    // The collective executor cuts the participants' rows into chunks of whole blocks counted
    // from the smallest first row: every participant's first row must sit on a block boundary,
    // else its blocks would be cut across rows of two blocks (wrong data).
    const int64_t first = *std::min_element(out.rank_src_start.begin(), out.rank_src_start.end());
    for (int64_t start : out.rank_src_start) {
      if ((start - first) % static_cast<int64_t>(rows) != 0) return std::nullopt;
    }
    // Only the blocks the job writes count as handled, not the whole destination tensor: where
    // the blocks do not tile it, bytes marked handled but never written would be skipped by the
    // byte-range pass as well (bytes lost).
    for (size_t r = 0; r < n; ++r) {
      std::vector<ByteInterval> blocks =
          block_ranges(out.rank_dst_offset[r], f.block_bytes, f.dst_period_bytes, p);
      job.ranges[r].insert(job.ranges[r].end(), blocks.begin(), blocks.end());
    }
    return out;
  }

  void log_rank_mismatch(const TypedWorkItem& w, size_t r, size_t i, const WorkFragment& f,
                         const WorkFragment& fr) {
    auto bound = [](const CoordinateSelection& s, bool end) -> int64_t {
      return s.axes.size() == 1 ? (end ? s.axes[0].end : s.axes[0].start) : -1;
    };
    LOG(INFO) << skip_line(w.dst_name, "rank_source_mismatch") << " rank=" << r << " src_idx=" << i
              << " src_name=" << f.source_spec.name << " rank_src_name=" << fr.source_spec.name
              << " src_start=" << bound(f.source_range, false)
              << " src_end=" << bound(f.source_range, true)
              << " rank_src_start=" << bound(fr.source_range, false)
              << " rank_src_end=" << bound(fr.source_range, true)
              << " dst_block_offset_bytes=" << f.dst_byte_offset
              << " rank_dst_block_offset_bytes=" << fr.dst_byte_offset
              << " dst_block_stride_bytes=" << f.dst_period_bytes
              << " rank_dst_block_stride_bytes=" << fr.dst_period_bytes
              << " dst_block_bytes=" << f.block_bytes << " rank_dst_block_bytes=" << fr.block_bytes
              << " prefix_count=" << f.repeat_count << " rank_prefix_count=" << fr.repeat_count;
  }

  const std::vector<MappedTargetParticipant>& participants_;
  const MaterializationStrategySettings& settings_;
  const bool verbose_;
  std::vector<absl::flat_hash_map<std::string, const TypedWorkItem*>> index_;
  std::vector<std::vector<ByteInterval>> data_;
};

// One row of a source tensor into one row of a destination tensor, on a fixed column range.
struct ExpertDim0Slice {
  AxisRange source_range;
  AxisRange destination_row_range;
  AxisRange destination_column_range;
};

std::optional<ExpertDim0Slice> match_expert_dim0_slice(const TypedWorkItem& w) {
  if ((w.kind != TypedWorkKind::kCopy && w.kind != TypedWorkKind::kRowSliceToBlock) ||
      w.copy_shape != CopyShape::kUnclassified || w.fragments.size() != 1) {
    return std::nullopt;
  }
  const WorkFragment& f = w.fragments[0];
  if (!single_dim0_axis(f.source_range) ||
      f.source_range.axes[0].end <= f.source_range.axes[0].start ||
      f.destination_range.selects_scalar || f.destination_range.axes.size() != 2) {
    return std::nullopt;
  }
  const AxisRange* row = nullptr;
  const AxisRange* column = nullptr;
  for (const AxisRange& a : f.destination_range.axes) {
    if (a.dim == 0 && row == nullptr) row = &a;
    if (a.dim != 0 && column == nullptr) column = &a;
  }
  const AxisRange& src = f.source_range.axes[0];
  if (row == nullptr || row->end <= row->start || row->end - row->start != src.end - src.start ||
      column == nullptr || column->end <= column->start) {
    return std::nullopt;
  }
  return ExpertDim0Slice{src, *row, *column};
}

struct ExpertGroupKey {
  std::string dst_name;
  std::string source_name;
  int32_t column_dim = 0;
  int64_t column_start = 0;
  int64_t column_end = 0;

  friend bool operator==(const ExpertGroupKey&, const ExpertGroupKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ExpertGroupKey& k) {
    return H::combine(std::move(h), k.dst_name, k.source_name, k.column_dim, k.column_start,
                      k.column_end);
  }
};

// Bytes per element times the product of shape[first..]; no value past 64 bits.
std::optional<uint64_t> row_product(const std::vector<int64_t>& shape, size_t first,
                                    uint64_t element_size) {
  uint64_t out = element_size;
  for (size_t d = first; d < shape.size(); ++d) {
    if (shape[d] < 0 || !mul(out, static_cast<uint64_t>(shape[d]), out)) return std::nullopt;
  }
  return out;
}

// The expert rows pass.
absl::StatusOr<PassResult> expert_pass(const std::vector<MappedTargetParticipant>& participants) {
  using Groups = absl::flat_hash_map<ExpertGroupKey, std::vector<const TypedWorkItem*>>;
  const size_t n = participants.size();
  PassResult out;
  out.ranges.resize(n);
  std::vector<Groups> groups(n);
  std::vector<ExpertGroupKey> keys;
  std::vector<std::vector<ByteInterval>> data(n);
  for (size_t r = 0; r < n; ++r) {
    data[r] = data_destination_ranges(participants[r].byte_range_map);
    for (const TypedWorkItem& w : participants[r].work.items) {
      std::optional<ExpertDim0Slice> slice = match_expert_dim0_slice(w);
      if (!slice.has_value()) continue;
      ExpertGroupKey key{w.dst_name, w.fragments[0].source_spec.name,
                         slice->destination_column_range.dim, slice->destination_column_range.start,
                         slice->destination_column_range.end};
      auto [it, inserted] = groups[r].try_emplace(key);
      if (r == 0 && inserted) keys.push_back(key);
      it->second.push_back(&w);
    }
  }
  for (const ExpertGroupKey& key : keys) {
    const std::vector<const TypedWorkItem*>& g0 = groups[0][key];
    const TypedWorkItem& w0 = *g0[0];
    const TensorSpec& d = w0.dst_spec;
    const TensorSpec& s = w0.fragments[0].source_spec;
    const std::optional<ExpertDim0Slice> slice0 = match_expert_dim0_slice(w0);
    if (d.shape.size() != d.stride.size() || !materialization::view::is_row_major_contiguous(d) ||
        slice0->destination_column_range.dim != 1 ||
        slice0->source_range.end - slice0->source_range.start != 1 ||
        slice0->destination_row_range.end - slice0->destination_row_range.start != 1 ||
        s.shape.size() != s.stride.size() || !materialization::view::is_row_major_contiguous(s) ||
        d.shape.size() < 2) {
      continue;
    }
    for (size_t k = 2; k < d.shape.size(); ++k) {
      if (d.shape[k] <= 0) return absl::InvalidArgumentError("tensor shape must be positive");
    }
    const std::optional<uint64_t> src_row = row_product(s.shape, 1, s.element_size);
    const std::optional<uint64_t> dst_row = row_product(d.shape, 1, d.element_size);
    const std::optional<uint64_t> unit = row_product(d.shape, 2, d.element_size);
    // Columns outside the destination row would write into the next row (wrong data).
    uint64_t columns = 0, column_offset = 0;
    if (!src_row || !dst_row || !unit || *src_row == 0 ||
        !mul(static_cast<uint64_t>(key.column_end - key.column_start), *unit, columns) ||
        columns != *src_row || key.column_start < 0 || key.column_end > d.shape[1] ||
        !mul(static_cast<uint64_t>(key.column_start), *unit, column_offset)) {
      continue;
    }
    absl::StatusOr<CollectiveTensorJob> source = tensor_job_source(s);
    if (!source.ok()) continue;
    absl::StatusOr<uint64_t> base = tensor_source_offset(*source);
    if (!base.ok()) continue;
    const uint64_t count = g0.size();
    uint64_t run = 0;
    if (!mul(count - 1, *dst_row, run) || !add(run, *src_row, run)) continue;

    MappedConcatJob job;
    job.name = absl::StrCat(w0.dst_name, "::", key.source_name, "::expert_dim0_concat");
    job.prefix_count = count;
    job.ranks.resize(n);
    job.ranges.resize(n);
    ConcatFragment f;
    f.source = *std::move(source);
    f.prefix_count = count;
    f.src_block_bytes = *src_row;
    f.dst_block_stride_bytes = *dst_row;
    f.dst_block_bytes = *src_row;
    size_for(f, n);
    bool ok = true;
    for (size_t r = 0; ok && r < n; ++r) {
      auto it = groups[r].find(key);
      ok = it != groups[r].end() && it->second.size() == count;
      if (!ok) break;
      std::vector<const TypedWorkItem*> ordered = it->second;
      std::sort(ordered.begin(), ordered.end(), [](const TypedWorkItem* a, const TypedWorkItem* b) {
        const ExpertDim0Slice x = *match_expert_dim0_slice(*a);
        const ExpertDim0Slice y = *match_expert_dim0_slice(*b);
        return std::tie(x.destination_row_range.start, x.source_range.start) <
               std::tie(y.destination_row_range.start, y.source_range.start);
      });
      const TypedWorkItem& a = *ordered[0];
      const ExpertDim0Slice sa = *match_expert_dim0_slice(a);
      const TensorSpec& ad = a.dst_spec;
      const int64_t row0 = sa.destination_row_range.start;
      const int64_t srow0 = sa.source_range.start;
      // Rows past the destination tensor or the source tensor would write over, or read from,
      // the next tensor (wrong data).
      uint64_t at = 0, dst_base = 0, src = 0;
      ok = ad.shape == d.shape && ad.stride == d.stride && ad.dtype == d.dtype &&
           ad.element_size == d.element_size &&
           materialization::view::is_row_major_contiguous(ad) && row0 >= 0 &&
           row0 + static_cast<int64_t>(count) <= d.shape[0] &&
           mul(static_cast<uint64_t>(row0), *dst_row, at) &&
           add(ad.logical_offset, column_offset, dst_base) && add(dst_base, at, dst_base) &&
           add(dst_base, run, at) &&
           rows_inside(s, *base, *src_row, srow0, srow0 + static_cast<int64_t>(count), &src);
      for (uint64_t j = 0; ok && j < count; ++j) {
        const TypedWorkItem& x = *ordered[j];
        const ExpertDim0Slice sx = *match_expert_dim0_slice(x);
        const int64_t jj = static_cast<int64_t>(j);
        uint64_t t = 0;
        ok = x.fragments[0].source_spec == s && sx.destination_row_range.start == row0 + jj &&
             sx.destination_column_range.dim == 1 &&
             sx.destination_column_range.start == key.column_start &&
             sx.destination_column_range.end == key.column_end &&
             sx.source_range.start == srow0 + jj &&
             mul(static_cast<uint64_t>(sx.destination_row_range.start), *dst_row, t) &&
             add(t, column_offset, t) && add(t, x.dst_spec.logical_offset, t) &&
             t == dst_base + j * *dst_row && ranges_cover(data[r], t, t + *src_row);
        if (ok) job.ranges[r].emplace_back(t, t + *src_row);
      }
      // Every row sent by r's map to exactly the source row the root reads for it: a map that
      // fills the row from other bytes would get wrong data from the job.
      ok = ok &&
           map_sends_runs(participants[r].byte_range_map, dst_base, *dst_row, src, *src_row,
                          *src_row, count) &&
           place_run(participants[r], dst_base, *src_row, *dst_row, count, run, f, r).ok();
      if (!ok) break;
      f.rank_dst_offset[r] = dst_base;
      f.rank_src_start[r] = srow0;
      f.rank_src_end[r] = srow0 + static_cast<int64_t>(count);
      job.ranks[r].rank = participants[r].rank;
      job.ranks[r].device_id = participants[r].device_id;
    }
    if (!ok) continue;
    // The root reads from the smallest first row to the largest end over the participants.
    const int64_t lo = *std::min_element(f.rank_src_start.begin(), f.rank_src_start.end());
    const int64_t hi = *std::max_element(f.rank_src_end.begin(), f.rank_src_end.end());
    const uint64_t read = static_cast<uint64_t>(hi - lo) * f.src_block_bytes;
    const uint64_t root_dst = job.ranges[0].size() * f.src_block_bytes;
    job.fragments.push_back(std::move(f));
    accept(std::move(job), read, root_dst, out);
  }
  LOG(INFO) << "mapped_expert_dim0_concat_job_summary requested=" << keys.size()
            << " accepted=" << out.jobs.size() << " handled_source_bytes=" << out.source_bytes
            << " handled_root_dst_bytes=" << out.root_dst_bytes;
  return out;
}

}  // namespace

absl::StatusOr<uint64_t> contiguous_dim0_slice_bytes(const std::vector<int64_t>& shape,
                                                     uint64_t element_size, int64_t start,
                                                     int64_t end) {
  if (end <= start) {
    return absl::InvalidArgumentError("contiguous_dim0_slice_bytes requires end > start");
  }
  if (shape.empty()) return element_size;
  // A wrapped product is a wrong, small block size: the jobs built on it would move the wrong
  // bytes. An overflow (or a negative dimension) is refused, and the candidate skipped.
  const std::optional<uint64_t> row = row_product(shape, 1, element_size);
  uint64_t out = 0;
  const unsigned __int128 rows = static_cast<unsigned __int128>(static_cast<__int128>(end) - start);
  if (!row.has_value() || rows > UINT64_MAX || !mul(static_cast<uint64_t>(rows), *row, out)) {
    return absl::OutOfRangeError("contiguous_dim0_slice_bytes overflows");
  }
  return out;
}

absl::StatusOr<std::vector<std::vector<ConcatBlockSpan>>> concat_block_target_spans(
    const MappedTargetParticipant& participant, uint64_t base_offset, uint64_t block_bytes,
    uint64_t block_stride, uint64_t block_count) {
  std::vector<std::vector<ConcatBlockSpan>> out(block_count);
  for (uint64_t b = 0; b < block_count; ++b) {
    // A wrapped offset would place the block at a wrong device address (memory corruption).
    // Unreachable from the planner: both passes place a run only once its end (offset plus
    // (count - 1) strides plus one block) was computed without overflow, and every block ends
    // inside it; it stays as the function's own guard.
    uint64_t begin = 0, end = 0;
    if (!mul(b, block_stride, begin) || !add(begin, base_offset, begin) ||
        !add(begin, block_bytes, end)) {
      return absl::OutOfRangeError("concat block target span overflows");
    }
    uint64_t cursor = begin;
    bool complete = false;
    for (const TargetLayoutEntry& e : participant.layout) {
      const uint64_t seg_end = e.offset + e.length;  // build_mapped_target_layout checked it
      if (seg_end <= cursor) continue;
      if (e.offset >= end) break;
      if (e.offset > cursor) {
        return absl::FailedPreconditionError("concat block target span has uncovered gap");
      }
      const uint64_t piece_end = std::min(seg_end, end);
      out[b].push_back(
          {cursor - begin, piece_end - cursor, e.device_address + (cursor - e.offset)});
      cursor = piece_end;
      if (cursor == end) {
        complete = true;
        break;
      }
    }
    if (!complete && cursor != end) {
      return absl::FailedPreconditionError(
          "concat block target span extends beyond storage coverage");
    }
  }
  return out;
}

absl::StatusOr<MappedConcatJobPlan> build_mapped_concat_jobs(
    const std::vector<MappedTargetParticipant>& participants,
    const MaterializationStrategySettings& settings) {
  MappedConcatJobPlan plan;
  if (participants.empty()) return plan;
  PassResult concat = ConcatPass(participants, settings).run();
  MG_ASSIGN_OR_RETURN(PassResult expert, expert_pass(participants));
  plan.jobs = std::move(concat.jobs);
  for (MappedConcatJob& job : expert.jobs) plan.jobs.push_back(std::move(job));
  plan.handled_source_bytes = concat.source_bytes + expert.source_bytes;
  plan.handled_root_dst_bytes = concat.root_dst_bytes + expert.root_dst_bytes;
  plan.handled_ranges = std::move(concat.ranges);
  for (size_t r = 0; r < participants.size(); ++r) {
    plan.handled_ranges[r].insert(plan.handled_ranges[r].end(), expert.ranges[r].begin(),
                                  expert.ranges[r].end());
    merge_byte_ranges(plan.handled_ranges[r]);
  }
  return plan;
}

}  // namespace marrowgate::store::replica

// Direct writes of ByteRangeMappedSource: pad pieces are zeroed through the grant's windows and
// contiguous pieces are forwarded to the underlying sources' own direct writes. The batched form
// lowers the whole request (checking bounds, windows and runs) before it writes anything, so a
// lowering failure leaves the destination untouched.
#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source_internal.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

using internal::steady_now_ns;

// Writes zero bytes into [d, d + n) window by window.
absl::Status zero_windows(const DirectWriteGrant& grant, uint64_t d, uint64_t n) {
  return for_each_window_piece(grant, d, n, [](uint8_t* dst, uint64_t, uint64_t m) {
    std::memset(dst, 0, m);
    return absl::OkStatus();
  });
}

// One unit of a lowered batch. A kPad step uses dst_offset and length; a kSourceGroup step uses
// source_index and ops, and leaves dst_offset and length at 0.
struct DirectWriteStep {
  enum Kind : uint8_t { kPad, kSourceGroup };
  Kind kind = kPad;
  uint32_t source_index = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
  std::vector<DirectWriteOp> ops;
};

// Needs b_ns >= a_ns, since the subtraction is unsigned. 2,500,000 ns gives 2.5.
double ms_between(uint64_t a_ns, uint64_t b_ns) { return static_cast<double>(b_ns - a_ns) / 1e6; }

}  // namespace

// Walks the runs from the one found for src_offset and writes as it goes, so an error in a later
// run leaves the earlier bytes in place. A request reaching past the end is shortened, not
// refused: with 100 bytes in total, 20 bytes from offset 90 return 10, and a start at or beyond
// the end returns 0.
absl::StatusOr<uint64_t> ByteRangeMappedSource::direct_write(uint64_t src_offset,
                                                             uint64_t dst_offset, uint64_t length,
                                                             const DirectWriteGrant& grant) {
  // Tested before the length, so an unsupported program refuses even an empty request.
  if (!direct_write_supported_) {
    counters_.direct_write_fallback_calls.fetch_add(1, std::memory_order_relaxed);
    return absl::UnimplementedError("direct write not supported for byte range program");
  }
  const uint64_t total = program_->total_bytes;
  if (length == 0 || src_offset >= total) return 0;
  counters_.direct_write_calls.fetch_add(1, std::memory_order_relaxed);
  const uint64_t to_write = std::min(length, total - src_offset);
  const std::vector<ByteRangeRun>& runs = program_->runs;
  uint64_t done = 0;
  uint64_t p = src_offset;
  for (size_t i = program_->find_run(src_offset); i < runs.size() && done < to_write; ++i) {
    const ByteRangeRun& run = runs[i];
    // Passes over a run that ends at or before the position, without advancing p or done.
    if (p >= run.dst_end) continue;
    if (p < run.dst_begin) return absl::InternalError("byte range program contains uncovered gaps");
    const uint64_t n = std::min(to_write - done, run.dst_end - p);
    switch (run.kind) {
      case ByteRangeRunKind::kPad:
        if (absl::Status s = zero_windows(grant, dst_offset + done, n); !s.ok()) {
          return s;
        }
        counters_.pad_bytes.fetch_add(n, std::memory_order_relaxed);
        break;
      case ByteRangeRunKind::kContiguous: {
        counters_.base_read_calls.fetch_add(1, std::memory_order_relaxed);
        // Translates the position into the source's own offsets. For a run that begins at 100 and
        // reads from source offset 1000, position 130 becomes 1030.
        absl::StatusOr<uint64_t> w = sources_[run.source_index]->direct_write(
            run.src_offset + (p - run.dst_begin), dst_offset + done, n, grant);
        if (!w.ok()) return w.status();
        // The next run's destination is computed as if n bytes had been written, so a short count
        // cannot be carried on from.
        if (*w != n) {
          return absl::DataLossError("short direct write while executing byte range program");
        }
        counters_.base_read_bytes.fetch_add(n, std::memory_order_relaxed);
        break;
      }
      case ByteRangeRunKind::kStrided:
      default:
        counters_.direct_write_fallback_calls.fetch_add(1, std::memory_order_relaxed);
        return absl::UnimplementedError("direct write not supported for strided runs");
    }
    done += n;
    p += n;
  }
  // These totals move only when the loop ends without error, whereas the pad and base read
  // counters above move run by run. After a failure the two sets need not add up.
  counters_.direct_write_bytes.fetch_add(done, std::memory_order_relaxed);
  counters_.output_bytes.fetch_add(done, std::memory_order_relaxed);
  return done;
}

// Lowers the ops to steps in request order, then executes them. Neighbouring pieces from the same
// source are gathered into one group, even across ops, so that the source can take them in a
// single call. Unlike direct_write, an op that reaches past the end is an error and not a short
// write. A failure during execution can leave earlier steps written.
absl::StatusOr<uint64_t> ByteRangeMappedSource::batched_direct_write(
    const DirectWriteOp* ops, size_t count, const DirectWriteGrant& grant) {
  const uint64_t start = steady_now_ns();
  if (!direct_write_supported_) {
    counters_.direct_write_fallback_calls.fetch_add(1, std::memory_order_relaxed);
    return absl::UnimplementedError("direct write not supported for byte range program");
  }
  if (count == 0) return 0;
  counters_.direct_write_calls.fetch_add(1, std::memory_order_relaxed);
  const uint64_t lowering_start = steady_now_ns();

  uint64_t expected = 0;
  for (size_t k = 0; k < count; ++k) {
    // Compares with the room left, so the sum never wraps. The group totals computed later rely on
    // this bound.
    if (ops[k].length > UINT64_MAX - expected) {
      return absl::InvalidArgumentError("byte range direct-write batch exceeds size_t range");
    }
    expected += ops[k].length;
  }

  const uint64_t total = program_->total_bytes;
  const std::vector<ByteRangeRun>& runs = program_->runs;
  std::vector<DirectWriteStep> steps;
  steps.reserve(count);
  DirectWriteStep group{DirectWriteStep::kSourceGroup, 0, 0, 0, {}};
  bool group_open = false;
  group.ops.reserve(count);
  // Moving the group into steps leaves its contents unspecified, so a fresh one is assigned before
  // more ops are added. With no open group the call adds no step.
  auto close_group = [&] {
    if (group_open && !group.ops.empty()) {
      steps.push_back(std::move(group));
      group = DirectWriteStep{DirectWriteStep::kSourceGroup, 0, 0, 0, {}};
    }
    group_open = false;
  };
  for (size_t k = 0; k < count; ++k) {
    const DirectWriteOp& op = ops[k];
    // Skipped before the bounds checks, so an empty op is accepted whatever its offsets are.
    if (op.length == 0) continue;
    if (op.src_offset >= total) {
      return absl::DataLossError("byte range direct-write op starts beyond EOF");
    }
    // The check above ensures src_offset < total, so the subtraction cannot go below zero.
    if (op.length > total - op.src_offset) {
      return absl::DataLossError("byte range direct-write op extends beyond EOF");
    }
    // Must come before the coverage check, which is handed a range whose end has to fit in 64
    // bits.
    if (op.dst_offset > UINT64_MAX - op.length) {
      return absl::InvalidArgumentError("No direct-write window covers requested range");
    }
    // Covers the whole op at once, while nothing has been written yet.
    if (absl::Status s = check_window_coverage(grant, op.dst_offset, op.length); !s.ok()) {
      return s;
    }
    uint64_t done = 0;
    uint64_t p = op.src_offset;
    size_t i = program_->find_run(op.src_offset);
    while (i < runs.size() && done < op.length) {
      const ByteRangeRun& run = runs[i];
      if (run.dst_end <= p) {
        ++i;
        continue;
      }
      if (p < run.dst_begin) {
        return absl::InternalError("byte range program contains uncovered gaps");
      }
      const uint64_t n = std::min(op.length - done, run.dst_end - p);
      switch (run.kind) {
        case ByteRangeRunKind::kPad:
          // A pad ends the open group to keep the steps in request order. Pieces A, A, pad, A
          // become a group of two, a pad step and a group of one.
          if (group_open && !group.ops.empty()) close_group();
          steps.push_back({DirectWriteStep::kPad, 0, op.dst_offset + done, n, {}});
          break;
        case ByteRangeRunKind::kContiguous:
          // A group holds a single source, because it is executed by one call on that source.
          if (group_open && group.source_index != run.source_index) close_group();
          if (!group_open) {
            group.source_index = run.source_index;
            group_open = true;
          }
          group.ops.push_back({run.src_offset + (p - run.dst_begin), op.dst_offset + done, n});
          break;
        case ByteRangeRunKind::kStrided:
        default:
          counters_.direct_write_fallback_calls.fetch_add(1, std::memory_order_relaxed);
          return absl::UnimplementedError("direct write not supported for strided runs");
      }
      done += n;
      p += n;
      // Moves on only when the run is used up; an op that ends inside a run leaves the loop
      // through done.
      if (p >= run.dst_end) ++i;
    }
    // Reached with a shortfall when the runs end before the op does.
    if (done != op.length) return absl::DataLossError("byte range direct-write batch short write");
  }
  // The last group has no pad or source change after it to close it; without this call its ops
  // would never be executed.
  close_group();
  const uint64_t execute_start = steady_now_ns();

  uint64_t written = 0;
  uint64_t pad_total = 0;
  uint64_t source_groups = 0;
  uint64_t pad_steps = 0;
  for (const DirectWriteStep& step : steps) {
    if (step.kind == DirectWriteStep::kSourceGroup) {
      absl::StatusOr<uint64_t> n = direct_write_grouped_(step.source_index, step.ops, grant);
      if (!n.ok()) return n.status();
      written += *n;
      ++source_groups;
    } else {
      if (absl::Status s = zero_windows(grant, step.dst_offset, step.length);
          !s.ok()) {
        return s;
      }
      counters_.pad_bytes.fetch_add(step.length, std::memory_order_relaxed);
      pad_total += step.length;
      ++pad_steps;
    }
  }
  // Cross-checks the bytes the steps reported against the sum of the requested lengths.
  // Zero-length ops add nothing to either side.
  if (written + pad_total != expected) {
    return absl::InternalError("byte range direct-write batch accounting mismatch");
  }
  counters_.direct_write_bytes.fetch_add(expected, std::memory_order_relaxed);
  counters_.output_bytes.fetch_add(expected, std::memory_order_relaxed);
  const uint64_t end = steady_now_ns();
  VLOG(2) << "byte_range_mapped_source.readv_direct_write_summary ops=" << count
          << " lowered_steps=" << steps.size() << " source_groups=" << source_groups
          << " pad_steps=" << pad_steps << " expected_output_bytes=" << expected
          << " lowering_ms=" << ms_between(lowering_start, execute_start)
          << " execute_ms=" << ms_between(execute_start, end)
          << " total_ms=" << ms_between(start, end);
  return expected;
}

// Offers the group to the source as one batch and otherwise writes it op by op. Both ways return
// the full group length or an error, never a partial count.
absl::StatusOr<uint64_t> ByteRangeMappedSource::direct_write_grouped_(
    uint32_t source_index, const std::vector<DirectWriteOp>& ops, const DirectWriteGrant& grant) {
  if (ops.empty()) return 0;
  if (source_index >= sources_.size()) {
    return absl::InvalidArgumentError("ByteRangeMappedSource source index out of range");
  }
  uint64_t group_expected = 0;
  for (const DirectWriteOp& op : ops) group_expected += op.length;  // bounded by the batch total
  SeekableSource& source = *sources_[source_index];
  if (source.supports_batched_direct_write()) {
    absl::StatusOr<uint64_t> n = source.batched_direct_write(ops.data(), ops.size(), grant);
    if (n.ok()) {
      // A short count is treated as lost data and does not lead to the op-by-op path.
      if (*n != group_expected) {
        return absl::DataLossError(
            "short grouped direct write while executing byte range program");
      }
      // Counts the ops, not the single batched call, so the figure agrees with the op-by-op path.
      counters_.base_read_calls.fetch_add(ops.size(), std::memory_order_relaxed);
      counters_.base_read_bytes.fetch_add(group_expected, std::memory_order_relaxed);
      return group_expected;
    }
    // Only these two codes mean that the source declines the batch, and the whole group is then
    // issued again from its first op. Other errors are final.
    if (n.status().code() != absl::StatusCode::kUnimplemented &&
        n.status().code() != absl::StatusCode::kFailedPrecondition) {
      return n.status();
    }
  }
  // Also counted when the source offers no batched form at all.
  counters_.direct_write_fallback_calls.fetch_add(1, std::memory_order_relaxed);
  return direct_write_each_(source_index, ops, grant);
}

// Stops at the first failed or short op. The counters are updated after the loop, so a group that
// fails midway adds nothing to them, although its earlier ops were written.
absl::StatusOr<uint64_t> ByteRangeMappedSource::direct_write_each_(
    uint32_t source_index, const std::vector<DirectWriteOp>& ops, const DirectWriteGrant& grant) {
  if (source_index >= sources_.size()) {
    return absl::InvalidArgumentError("ByteRangeMappedSource source index out of range");
  }
  SeekableSource& source = *sources_[source_index];
  uint64_t total = 0;
  for (const DirectWriteOp& op : ops) {
    absl::StatusOr<uint64_t> n = source.direct_write(op.src_offset, op.dst_offset, op.length, grant);
    if (!n.ok()) return n.status();
    if (*n != op.length) {
      return absl::DataLossError("short direct-write fallback while executing byte range program");
    }
    total += op.length;
  }
  counters_.base_read_calls.fetch_add(ops.size(), std::memory_order_relaxed);
  counters_.base_read_bytes.fetch_add(total, std::memory_order_relaxed);
  return total;
}

}  // namespace marrowgate::store::loader

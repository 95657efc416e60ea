/*
 * Turns a byte-range map into reads that follow source order and writes that land at destination
 * offsets. Segments lying close together in one source share a window, so a single pass over the
 * window serves several of them and the gap bytes are read but not written. Both execution paths
 * take the same window list and rely on the bounds, overlap and size checks made while it was
 * built, so they do no range checks of their own. One counter object is passed by reference
 * through the fill and read steps, and it reaches the metrics only when the whole run has
 * succeeded.
 */
#include "core/store/materialization/dataplane/runtime/source_window_scheduler.h"

// Order of a run: validate the map, split zero and source segments, sort and check the source
// segments, build and cap the windows, write the zero fills, then read and scatter the windows.
// On the pinned path a slot goes back to the buffer only once every copy reading from it has
// been waited for; whatever way the run leaves, the clean-up guard drains the queued windows and
// resets and releases the buffer so that no slot stays owned.

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

using common::memory::StreamingPinnedBuffer;

// A non-empty, non-pad segment of the map. run() drops zero lengths before creating these, so the
// window code can assume length > 0.
struct SourceSegment {
  uint32_t source_index = 0;
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
};

struct WindowPiece {
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
};

// A contiguous range of one source to be read, with the pieces of it that must reach the sink.
// Pieces are disjoint, in source order and inside the span; bytes between them are gap.
struct SourceWindow {
  uint32_t source_index = 0;
  uint64_t src_offset = 0;
  uint64_t span_bytes = 0;
  // Sum of the piece lengths, without gaps. The amplification limit is computed from this and not
  // from the span, so gaps already accepted do not raise the allowance for new ones.
  uint64_t useful_bytes = 0;
  std::vector<WindowPiece> pieces;
};

// A staging slot together with the copies still reading from it. The slot must not be reused until
// each handle has been waited for.
struct InFlightWindow {
  int slot = -1;
  std::vector<common::CopyHandle> handles;
};

struct RunCounters {
  // Counts windows, not read_at calls: the plain path may read one window in several steps and
  // still adds one.
  uint64_t base_reads = 0;
  uint64_t base_read_bytes = 0;
  // Includes the zero fills, which are also counted in pad_bytes.
  uint64_t output_bytes = 0;
  uint64_t pad_bytes = 0;
};

constexpr char kShortRead[] = "short read while executing source-ordered window";

struct ByteRangeMetrics {
  std::shared_ptr<common::otel::IUInt64Counter> base_read_calls;
  std::shared_ptr<common::otel::IUInt64Counter> base_read_bytes;
  std::shared_ptr<common::otel::IUInt64Counter> output_bytes;
  std::shared_ptr<common::otel::IUInt64Counter> pad_bytes;
  std::shared_ptr<common::otel::IHistogram> amplification;
};

const ByteRangeMetrics& byte_range_metrics() {
  // Created once on first use and deliberately never deleted, so the references handed out stay
  // valid until the process ends.
  static const ByteRangeMetrics* metrics = [] {
    std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return new ByteRangeMetrics{
        meter->create_uint64_counter("mw_byte_range_base_read_calls_total", "", ""),
        meter->create_uint64_counter("mw_byte_range_base_read_bytes_total", "", ""),
        meter->create_uint64_counter("mw_byte_range_output_bytes_total", "", ""),
        meter->create_uint64_counter("mw_byte_range_pad_bytes_total", "", ""),
        meter->create_double_histogram("mw_byte_range_amplification_ratio", "", "")};
  }();
  return *metrics;
}

void record_metrics(const std::string& path, const RunCounters& c) {
  const ByteRangeMetrics& m = byte_range_metrics();
  try {
    const common::otel::Attributes attributes{{"path", path}};
    const std::pair<common::otel::IUInt64Counter*, uint64_t> counts[] = {
        {m.base_read_calls.get(), c.base_reads},
        {m.base_read_bytes.get(), c.base_read_bytes},
        {m.output_bytes.get(), c.output_bytes},
        {m.pad_bytes.get(), c.pad_bytes},
    };
    for (const auto& [counter, value] : counts) {
      if (value != 0) counter->add(value, attributes);
    }
  } catch (const std::exception&) {
    VLOG(2) << "metrics counter mw_byte_range_* unavailable";
  }
  try {
    // Source bytes read per byte written, with fills in the divisor. Reading 4096 bytes to write
    // 1024 gives 4.0; adding 3072 bytes of padding brings the same read down to 1.0. A run without
    // output records 0.0 instead of dividing by zero.
    const double ratio = c.output_bytes == 0 ? 0.0
                                             : static_cast<double>(c.base_read_bytes) /
                                                   static_cast<double>(c.output_bytes);
    m.amplification->record(ratio, {{"path", path}});
  } catch (const std::exception&) {
    VLOG(2) << "metrics histogram mw_byte_range_amplification_ratio unavailable";
  }
}

using Options = SourceWindowScheduler::Options;

// Whether `segment` may join `window`: a small enough gap, merging enabled, and the new span
// within the amplification limit (an overflowing limit refuses the merge).
bool joins(const SourceWindow& window, const SourceSegment& segment, const Options& options) {
  const uint64_t window_end = window.src_offset + window.span_bytes;
  // Unsigned, so it depends on the caller having refused a segment that starts before the window's
  // end; otherwise it would wrap to a huge gap.
  const uint64_t gap = segment.src_offset - window_end;
  if (gap > options.merge_max_gap_bytes || options.merge_max_amplification == 0) return false;
  // For a window covering 0 to 100 with no gaps and a segment of 50 bytes at 150, the new span is
  // 200 and the useful bytes are 150. A factor of 2 allows 300 and merges; a factor of 1 allows
  // 150 and refuses, so with 1 only gapless neighbours join.
  const uint64_t new_span = segment.src_offset + segment.length - window.src_offset;
  uint64_t limit = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(options.merge_max_amplification),
                             window.useful_bytes + segment.length, &limit)) {
    return false;
  }
  return new_span <= limit;
}

SourceWindow open_window(const SourceSegment& s) {
  return SourceWindow{s.source_index,
                      s.src_offset,
                      s.length,
                      s.length,
                      {WindowPiece{s.src_offset, s.dst_offset, s.length}}};
}

// Sorts, checks every segment, then grows windows greedily by comparing each segment with the last
// window. All checks on source ranges finish here, before run() writes anything to the sink.
absl::StatusOr<std::vector<SourceWindow>> build_windows(
    std::vector<SourceSegment> segments, const std::shared_ptr<SeekableSource>* sources,
    size_t source_count, const Options& options) {
  // Grouping by source and then by offset is what lets the loop below look only at the last
  // window, both for merging and for finding overlaps.
  std::sort(segments.begin(), segments.end(), [](const SourceSegment& a, const SourceSegment& b) {
    return a.source_index != b.source_index ? a.source_index < b.source_index
                                            : a.src_offset < b.src_offset;
  });
  for (const SourceSegment& s : segments) {
    if (s.source_index >= source_count) {
      return absl::InvalidArgumentError("source index out of range for source-ordered scheduler");
    }
    // Refused here: a null source would be dereferenced by the size check below. A guard no
    // caller reaches: the facade's only sources are the ones its loaders opened, never null.
    if (sources[s.source_index] == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("source-ordered scheduler source ", s.source_index, " is null"));
    }
    const uint64_t size = sources[s.source_index]->total_bytes();
    // Subtracting instead of adding offset and length avoids overflow. With a size of 100, offset
    // 90 and length 20, 20 exceeds the remaining 10 and is refused. Passing this check also means
    // later offset-plus-length sums cannot wrap.
    if (s.src_offset > size || s.length > size - s.src_offset) {
      return absl::InvalidArgumentError("source-ordered scheduler segment out of bounds");
    }
  }
  std::vector<SourceWindow> windows;
  for (const SourceSegment& s : segments) {
    if (windows.empty() || windows.back().source_index != s.source_index) {
      windows.push_back(open_window(s));
      continue;
    }
    SourceWindow& w = windows.back();
    // A window always ends where its last segment ends, so this compares with the preceding
    // segment. Two segments that use the same source bytes are refused even when their
    // destinations differ.
    if (s.src_offset < w.src_offset + w.span_bytes) {
      return absl::InvalidArgumentError("source-ordered scheduler found overlapping segments");
    }
    if (joins(w, s, options)) {
      w.span_bytes = s.src_offset + s.length - w.src_offset;
      w.useful_bytes += s.length;
      w.pieces.push_back(WindowPiece{s.src_offset, s.dst_offset, s.length});
    } else {
      windows.push_back(open_window(s));
    }
  }
  return windows;
}

// Cuts every window longer than `cap` into consecutive sub-windows of at most `cap` source
// bytes, clipping the pieces to them; sub-windows without piece bytes are dropped.
std::vector<SourceWindow> cap_windows(std::vector<SourceWindow> windows, uint64_t cap) {
  // Zero means no cap. Only the plain path can then run, since the pinned path rejects a zero cap.
  if (cap == 0) return windows;
  std::vector<SourceWindow> out;
  out.reserve(windows.size());
  for (SourceWindow& w : windows) {
    if (w.span_bytes <= cap) {
      out.push_back(std::move(w));
      continue;
    }
    const uint64_t end = w.src_offset + w.span_bytes;
    size_t first_piece = 0;  // pieces are in source order and disjoint
    // With cap 100, a window 0 to 250 holding pieces 0 to 30 and 220 to 250 is cut at 100 and 200.
    // The middle part holds no piece and is dropped, so those 100 bytes are never read. Stepping
    // by the smaller of cap and remainder keeps start from overflowing past end.
    for (uint64_t start = w.src_offset; start < end; start += std::min(cap, end - start)) {
      const uint64_t sub_end = start + std::min(cap, end - start);
      SourceWindow sub{w.source_index, start, sub_end - start, 0, {}};
      for (size_t i = first_piece; i < w.pieces.size(); ++i) {
        const WindowPiece& p = w.pieces[i];
        const uint64_t p_end = p.src_offset + p.length;
        if (p.src_offset >= sub_end) break;
        if (p_end <= start) {
          // This piece ends before the current cut, so no later sub-window can need it. A piece
          // that straddles a cut is not skipped and is visited again for the next sub-window.
          first_piece = i + 1;
          continue;
        }
        const uint64_t from = std::max(p.src_offset, start);
        const uint64_t to = std::min(p_end, sub_end);
        // The destination moves with the clipped start. A piece of 40 bytes from source 80 to
        // destination 1000, cut at 100, becomes 20 bytes to 1000 and 20 bytes to 1020.
        sub.pieces.push_back(WindowPiece{from, p.dst_offset + (from - p.src_offset), to - from});
        sub.useful_bytes += to - from;
      }
      if (!sub.pieces.empty()) out.push_back(std::move(sub));
      if (sub_end == end) break;
    }
  }
  return out;
}

// Writes each fill from one shared block of zeros in repeated steps: with a 1000-byte block, a
// fill of 2500 takes writes of 1000, 1000 and 500.
absl::Status write_zero_fills(const std::vector<ByteRangeSegment>& fills, uint64_t cap,
                              PositionedSink& sink, RunCounters& counters) {
  if (fills.empty()) return absl::OkStatus();
  uint64_t longest = 0;
  for (const ByteRangeSegment& f : fills) longest = std::max(longest, f.length);
  // Bounded by the longest fill so that small fills do not allocate a full block. It must not be
  // zero, or the loop below would not advance; run() passes only fills with a length above zero.
  const uint64_t buffer_bytes = std::min(
      {cap == 0 ? uint64_t{1} << 20 : cap, SourceWindowScheduler::kPlainReadPieceBytes, longest});
  const std::vector<uint8_t> zeros(buffer_bytes, 0);
  for (const ByteRangeSegment& f : fills) {
    for (uint64_t done = 0; done < f.length;) {
      const uint64_t n = std::min(buffer_bytes, f.length - done);
      MG_RETURN_IF_ERROR(sink.write_at(f.dst_offset + done, zeros.data(), n));
      done += n;
      counters.output_bytes += n;
      counters.pad_bytes += n;
    }
  }
  return absl::OkStatus();
}

// Reads each window through one reused buffer, kPlainReadPieceBytes at a time, writing the part
// of each piece that the read covers.
absl::Status run_plain(const std::vector<SourceWindow>& windows,
                       const std::shared_ptr<SeekableSource>* sources, PositionedSink& sink,
                       RunCounters& counters) {
  uint64_t longest = 0;
  for (const SourceWindow& w : windows) longest = std::max(longest, w.span_bytes);
  const uint64_t buffer_bytes = std::min(longest, SourceWindowScheduler::kPlainReadPieceBytes);
  // Left uninitialized because only bytes covered by a full read are ever written out.
  std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(buffer_bytes);
  for (const SourceWindow& w : windows) {
    SeekableSource& source = *sources[w.source_index];
    const uint64_t end = w.src_offset + w.span_bytes;
    size_t piece = 0;
    for (uint64_t at = w.src_offset; at < end;) {
      const uint64_t n = std::min(buffer_bytes, end - at);
      MG_ASSIGN_OR_RETURN(const uint64_t got, source.read_at(at, buffer.get(), n));
      counters.base_read_bytes += got;
      // Nothing from a short read is written, but pieces from earlier reads and the fills are
      // already in the sink.
      if (got < n) return absl::DataLossError(kShortRead);
      const uint64_t read_end = at + n;
      // The piece index survives from one read to the next. With 100-byte reads, a piece from 80
      // to 120 yields 20 bytes, stays current at the break, and yields its other 20 bytes from the
      // second read before the index moves on.
      for (; piece < w.pieces.size(); ++piece) {
        const WindowPiece& p = w.pieces[piece];
        const uint64_t from = std::max(p.src_offset, at);
        const uint64_t to = std::min(p.src_offset + p.length, read_end);
        if (from < to) {
          MG_RETURN_IF_ERROR(sink.write_at(p.dst_offset + (from - p.src_offset),
                                           buffer.get() + (from - at), to - from));
          counters.output_bytes += to - from;
        }
        if (p.src_offset + p.length > read_end) break;  // the rest of it is in the next read
      }
      at = read_end;
    }
    ++counters.base_reads;
  }
  return absl::OkStatus();
}

// Waits for every handle of a queued window, then returns its slot: the slot's error if any,
// else the first failed wait, else OK.
absl::Status retire(StreamingPinnedBuffer& staging, InFlightWindow& window) {
  absl::Status first_wait;
  for (const common::CopyHandle& h : window.handles) {
    // Waiting goes on after a failure, because the remaining copies may still be reading from the
    // slot.
    absl::Status s = h.wait();
    if (first_wait.ok() && !s.ok()) first_wait = std::move(s);
  }
  window.handles.clear();
  MG_RETURN_IF_ERROR(staging.abort_producer_slot(window.slot));
  return first_wait;
}

// Reads each window whole into one pinned slot and copies its pieces from there. A sink with async
// support may have several windows in flight; with any other sink, each window is finished before
// the next read.
absl::Status run_pinned(const Options& options, const std::vector<SourceWindow>& windows,
                        const std::shared_ptr<SeekableSource>* sources, PositionedSink& sink,
                        const std::shared_ptr<common::memory::PinnedBufferPool>& pool,
                        std::chrono::milliseconds timeout, RunCounters& counters) {
  if (pool == nullptr) {
    return absl::FailedPreconditionError(
        "pinned_pool is required for pinned source-ordered scheduling");
  }
  if (options.window_cap_bytes == 0) {
    return absl::FailedPreconditionError(
        "window_cap_bytes must be > 0 for pinned source-ordered scheduling");
  }
  const uint64_t slice_bytes = pool->chunk_size();
  if (slice_bytes == 0) return absl::FailedPreconditionError("pinned_pool slice_bytes is zero");
  // Windows were cut to this cap, so the check guarantees that each one fits in a single slot.
  if (options.window_cap_bytes > slice_bytes) {
    return absl::FailedPreconditionError("window_cap_bytes exceeds pinned_pool slice_bytes");
  }
  AsyncPositionedSink* async_sink = dynamic_cast<AsyncPositionedSink*>(&sink);
  const uint32_t depth = options.prefetch_depth;
  // Depths 0 and 1 both get one slot; in both cases a window is retired as soon as it is queued.
  StreamingPinnedBuffer staging(depth < 2 ? 1 : depth, slice_bytes, pool);
  MG_RETURN_IF_ERROR(staging.initialize(
      timeout, absl::StrCat("path=", options.path, " source_ordered=true prefetch_depth=", depth,
                            " window_cap_bytes=", options.window_cap_bytes)));

  std::deque<InFlightWindow> in_flight;
  bool released = false;
  // Declared after the buffer and the queue, so it is destroyed first and still finds both alive.
  // It can only log failures, as the function's result is already decided when it runs.
  absl::Cleanup drain = [&] {
    if (released) return;
    for (InFlightWindow& w : in_flight) {
      for (const common::CopyHandle& h : w.handles) {
        absl::Status s = h.wait();
        if (!s.ok()) {
          LOG(WARNING) << "SourceWindowScheduler cleanup: async handle wait failed for slot "
                       << w.slot << ": " << s;
        }
      }
      absl::Status s = staging.abort_producer_slot(w.slot);
      if (!s.ok()) {
        LOG(WARNING) << "SourceWindowScheduler cleanup: abort_producer_slot failed for slot "
                     << w.slot << ": " << s;
      }
    }
    absl::Status reset = staging.reset_for_new_production();
    if (!reset.ok()) {
      LOG(WARNING) << "SourceWindowScheduler cleanup: reset_for_new_production failed: " << reset;
    }
    absl::Status release = staging.release();
    if (!release.ok()) LOG(WARNING) << "SourceWindowScheduler cleanup: release failed: " << release;
  };

  for (const SourceWindow& w : windows) {
    // Until it is queued, the slot is unknown to the clean-up guard, so each error return below
    // has to hand it back itself.
    MG_ASSIGN_OR_RETURN(const int slot, staging.get_free_chunk());
    auto* data = static_cast<uint8_t*>(staging.chunk_data(slot));
    if (data == nullptr) {
      staging.abort_producer_slot(slot).IgnoreError();
      return absl::InternalError("StreamingPinnedBuffer returned null buffer");
    }
    absl::StatusOr<uint64_t> got =
        sources[w.source_index]->read_at(w.src_offset, data, w.span_bytes);
    if (!got.ok() || *got < w.span_bytes) {
      staging.abort_producer_slot(slot).IgnoreError();
      return got.ok() ? absl::DataLossError(kShortRead) : got.status();
    }
    ++counters.base_reads;
    counters.base_read_bytes += *got;

    if (async_sink == nullptr) {
      for (const WindowPiece& p : w.pieces) {
        absl::Status s =
            sink.write_at(p.dst_offset, data + (p.src_offset - w.src_offset), p.length);
        if (!s.ok()) {
          staging.abort_producer_slot(slot).IgnoreError();
          return s;
        }
        counters.output_bytes += p.length;
      }
      // This is also the normal way back after success: slots are never passed to a consumer here,
      // so the producer side simply gives them up.
      MG_RETURN_IF_ERROR(staging.abort_producer_slot(slot));
      continue;
    }

    InFlightWindow queued{slot, {}};
    queued.handles.reserve(w.pieces.size());
    for (const WindowPiece& p : w.pieces) {
      absl::StatusOr<common::CopyHandle> h = async_sink->write_at_async(
          p.dst_offset, data + (p.src_offset - w.src_offset), p.length, {});
      if (!h.ok()) {
        // Copies already issued for this window still read from the slot and are not in the queue,
        // so they must finish before it is handed back.
        for (const common::CopyHandle& issued : queued.handles) issued.wait().IgnoreError();
        staging.abort_producer_slot(slot).IgnoreError();
        return h.status();
      }
      queued.handles.push_back(*std::move(h));
      counters.output_bytes += p.length;
    }
    in_flight.push_back(std::move(queued));
    // Retiring at this point keeps a slot free for the next read. With depth 3, queuing the third
    // window retires the first, leaving two busy slots and one free.
    if (in_flight.size() >= depth) {
      InFlightWindow oldest = std::move(in_flight.front());
      // Taken off the queue before retiring, so if that fails the guard does not wait on and
      // return the same slot a second time.
      in_flight.pop_front();
      MG_RETURN_IF_ERROR(retire(staging, oldest));
    }
  }
  while (!in_flight.empty()) {
    InFlightWindow oldest = std::move(in_flight.front());
    in_flight.pop_front();
    MG_RETURN_IF_ERROR(retire(staging, oldest));
  }
  absl::Status release = staging.release();
  if (!release.ok()) {
    LOG(WARNING) << "SourceWindowScheduler: initial StreamingPinnedBuffer release failed: "
                 << release << "; forcing reset_for_new_production() and retrying release";
    // A refused release is retried once after a forced reset, which is acceptable here because the
    // queue is empty and no copy is outstanding. If the retry fails too, released stays false and
    // the guard makes a last attempt.
    MG_RETURN_IF_ERROR(staging.reset_for_new_production());
    MG_RETURN_IF_ERROR(staging.release());
  }
  released = true;
  return absl::OkStatus();
}

}  // namespace

SourceWindowScheduler::Options SourceWindowScheduler::make_options(
    const StoreEngineOptions::ByteMappingConfig& config, uint64_t window_cap_bytes,
    std::string path) {
  Options options;
  options.merge_max_gap_bytes = config.disk_source_merge_max_gap_bytes;
  options.merge_max_amplification = config.disk_source_merge_max_amplification;
  // A configured depth of 0 is raised to 1, so options built here always ask for at least one
  // window.
  options.prefetch_depth = std::max<uint32_t>(config.disk_source_prefetch_depth, 1);
  options.window_cap_bytes = window_cap_bytes;
  options.path = std::move(path);
  return options;
}

absl::Status SourceWindowScheduler::run(
    const Options& options, const ByteRangeMap& draft,
    const std::shared_ptr<SeekableSource>* sources, size_t source_count, PositionedSink& sink,
    const std::shared_ptr<common::memory::PinnedBufferPool>& pinned_pool,
    std::chrono::milliseconds pinned_allocation_timeout, bool use_pinned_staging) {
  MG_ASSIGN_OR_RETURN(const ByteRangeMap map, make_byte_range_map(draft));
  std::vector<ByteRangeSegment> fills;
  std::vector<SourceSegment> segments;
  for (const ByteRangeSegment& s : map.segments) {
    // An empty segment would otherwise open a window with no bytes or count as a fill with nothing
    // to write.
    if (s.length == 0) continue;
    if (s.kind == ByteRangeSegmentKind::kPad) {
      fills.push_back(s);
    } else {
      segments.push_back(SourceSegment{s.source_index, s.src_offset, s.dst_offset, s.length});
    }
  }
  MG_ASSIGN_OR_RETURN(std::vector<SourceWindow> windows,
                      build_windows(std::move(segments), sources, source_count, options));
  // Capping comes after merging, so a merge judged on the whole window may still be split into
  // several reads.
  windows = cap_windows(std::move(windows), options.window_cap_bytes);

  RunCounters counters;
  MG_RETURN_IF_ERROR(write_zero_fills(fills, options.window_cap_bytes, sink, counters));
  if (use_pinned_staging) {
    MG_RETURN_IF_ERROR(run_pinned(options, windows, sources, sink, pinned_pool,
                                  pinned_allocation_timeout, counters));
  } else {
    MG_RETURN_IF_ERROR(run_plain(windows, sources, sink, counters));
  }
  // Reached only on success; a failed run records nothing, although part of its output may already
  // be in the sink.
  record_metrics(options.path, counters);
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loader

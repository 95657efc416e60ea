/*
 * Serves one output byte space described by a map and a compiled program of runs, through
 * positioned, sequential and run-by-run reads. Create validates the inputs and settles once
 * whether direct writes are possible; after that the map, program and source list stay constant.
 * read_at walks the runs in output order, zeroing pads, sending contiguous runs to read_base_ and
 * strided ones to execute_strided_run_, while read_runs_at walks the same runs but hands the bytes
 * to a consumer. These paths share relaxed atomic counters, which the destructor folds into one
 * log summary and one set of metrics.
 */
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/otel/metrics.h"
#include "core/common/thread_diagnostics.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source_internal.h"
#include "glog/logging.h"

// Strided execution lives in byte_range_strided.cc, the direct-write path in
// byte_range_direct_write.cc.
namespace marrowgate::store::loader {
namespace {

using internal::run_kind_name;
using internal::steady_now_ns;
using internal::us_since;

// Filled by position in source_metrics(), so the order of the fields here is part of the contract:
// the counters share one type, and swapping two of them would still compile but publish values
// under the wrong metric names.
struct SourceMetrics {
  std::shared_ptr<common::otel::ICounter> base_read_calls, base_read_bytes, output_bytes,
      pad_bytes, pack_bytes, strided_runs, strided_fallback_runs, cache_hits, cache_misses,
      direct_write_calls, direct_write_bytes, direct_write_fallback_calls;
  std::shared_ptr<common::otel::IHistogram> amplification;
};

// The instruments are created on first use and deliberately not deleted, so a source destroyed
// during static teardown can still report. Creation may throw; the static then stays uninitialised
// and the next call tries again, so callers need a try block, as record_metrics_ has.
const SourceMetrics& source_metrics() {
  static const SourceMetrics* metrics = [] {
    std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    auto counter = [&meter](const char* name) {
      return meter->create_double_counter(name, "", "");
    };
    return new SourceMetrics{
        counter("mw_byte_range_base_read_calls_total"),
        counter("mw_byte_range_base_read_bytes_total"),
        counter("mw_byte_range_output_bytes_total"),
        counter("mw_byte_range_pad_bytes_total"),
        counter("mw_byte_range_pack_bytes_total"),
        counter("mw_byte_range_strided_runs_total"),
        counter("mw_byte_range_strided_fallback_runs_total"),
        counter("mw_byte_range_strided_cache_hits_total"),
        counter("mw_byte_range_strided_cache_misses_total"),
        counter("mw_byte_range_direct_write_calls_total"),
        counter("mw_byte_range_direct_write_bytes_total"),
        counter("mw_byte_range_direct_write_fallback_calls_total"),
        meter->create_double_histogram("mw_byte_range_amplification_ratio", "", "")};
  }();
  return *metrics;
}

}  // namespace

absl::StatusOr<std::unique_ptr<ByteRangeMappedSource>> ByteRangeMappedSource::Create(
    ByteRangeMap map, std::shared_ptr<const ByteRangeProgram> program,
    std::vector<std::shared_ptr<SeekableSource>> sources, Options options) {
  if (program == nullptr) {
    return absl::InvalidArgumentError("ByteRangeMappedSource requires a program");
  }
  // Reads take their lengths from the program while the segment checks below use the map, so the
  // two must describe a space of the same size. Only the totals are compared; the runs themselves
  // are not matched against the segments.
  if (map.total_bytes != program->total_bytes) {
    return absl::InvalidArgumentError("ByteRangeMappedSource map/program total_bytes mismatch");
  }
  if (map.num_sources > sources.size()) {
    return absl::InvalidArgumentError("ByteRangeMappedSource missing sources for map");
  }
  // This must come before the direct-write scan, which dereferences the sources. It covers the
  // whole list, including entries beyond map.num_sources.
  for (const std::shared_ptr<SeekableSource>& source : sources) {
    if (source == nullptr) {
      return absl::InvalidArgumentError("ByteRangeMappedSource requires non-null sources");
    }
  }

  // An empty list means direct writes are supported. Both program-wide reasons can be collected
  // together, giving "option_disabled,strided_runs", but the sources are asked only when neither
  // applies, and the scan stops at the first one that refuses.
  std::vector<std::string> reasons;
  if (!options.enable_direct_write) reasons.push_back("option_disabled");
  if (program->has_strided_runs) reasons.push_back("strided_runs");
  if (reasons.empty()) {
    for (const ByteRangeRun& run : program->runs) {
      if (run.kind != ByteRangeRunKind::kContiguous) continue;
      // A bad index in a run does not fail creation; it only turns direct writes off here. Reads
      // of that run are refused later by the index checks in read_base_ and read_runs_at.
      if (run.source_index >= sources.size()) {
        reasons.push_back("source_index_out_of_range");
        break;
      }
      if (!sources[run.source_index]->supports_direct_write()) {
        reasons.push_back(absl::StrCat("source_", run.source_index, "_no_direct_write"));
        break;
      }
    }
  }
  // Verbose: a put of byte artifacts makes one per body, so at INFO a client could flood the log.
  VLOG(1) << "ByteRangeMappedSource::Create path=" << options.path
          << " total_bytes=" << map.total_bytes << " segments=" << map.segments.size()
          << " runs=" << program->runs.size()
          << " has_strided_runs=" << (program->has_strided_runs ? 1 : 0)
          << " direct_write_supported=" << (reasons.empty() ? 1 : 0)
          << " disable_reasons=" << (reasons.empty() ? "none" : absl::StrJoin(reasons, ","));

  // The constructor is private, so std::make_unique cannot reach it. The map, sources and options
  // are moved from here on, which is why the log line comes earlier and the segment checks below
  // go through `out`.
  std::unique_ptr<ByteRangeMappedSource> out(
      new ByteRangeMappedSource(std::move(map), std::move(program), std::move(sources),
                                std::move(options), reasons.empty()));
  // Pads name no source bytes and are skipped. A failure in this loop destroys the object just
  // built, so its destructor still logs a summary and records metrics for it.
  for (const ByteRangeSegment& seg : out->map_.segments) {
    if (seg.kind != ByteRangeSegmentKind::kSource) continue;
    if (seg.source_index >= out->sources_.size()) {
      return absl::InvalidArgumentError("ByteRangeMappedSource source index out of range");
    }
    const uint64_t size = out->sources_[seg.source_index]->total_bytes();
    // Written without adding offset and length, since that sum could wrap. The subtraction runs
    // only once src_offset <= size is known. With a size of 64, an offset of 57 and a length of 8,
    // the test is 8 > 7 and the map is refused.
    if (seg.src_offset > size || seg.length > size - seg.src_offset) {
      return absl::InvalidArgumentError(
          "ByteRangeMappedSource map references out-of-bounds source bytes");
    }
  }
  return out;
}

ByteRangeMappedSource::ByteRangeMappedSource(ByteRangeMap map,
                                             std::shared_ptr<const ByteRangeProgram> program,
                                             std::vector<std::shared_ptr<SeekableSource>> sources,
                                             Options options, bool direct_write_supported)
    : map_(std::move(map)),
      program_(std::move(program)),
      sources_(std::move(sources)),
      options_(std::move(options)),
      direct_write_supported_(direct_write_supported) {
  // Reads go through program_, because the `program` parameter was moved from in the initialiser
  // list. There is one flag per run of any kind, so a run index can be used directly without a
  // separate numbering of strided runs.
  if (!program_->runs.empty()) {
    strided_fallback_flags_ = std::make_unique<std::atomic<uint8_t>[]>(program_->runs.size());
    for (size_t i = 0; i < program_->runs.size(); ++i) strided_fallback_flags_[i].store(0);
  }
  // Stays null for programs that do not declare strided runs, so a hand-built program with such
  // runs has to set has_strided_runs as well.
  if (program_->has_strided_runs) block_cache_ = std::make_unique<StridedBlockCache>();
}

// Each counter is loaded separately, so during concurrent reads the values may belong to slightly
// different moments, for example base bytes already counted for a read whose output bytes are not.
// The initialiser is positional and must follow the field order of Counters.
ByteRangeMappedSource::Counters ByteRangeMappedSource::counters() const {
  const AtomicCounters& c = counters_;
  return Counters{c.base_read_calls.load(),       c.base_read_bytes.load(),
                  c.output_bytes.load(),          c.pad_bytes.load(),
                  c.pack_bytes.load(),            c.cache_hits.load(),
                  c.cache_misses.load(),          c.strided_fallback_runs.load(),
                  c.direct_write_calls.load(),    c.direct_write_bytes.load(),
                  c.direct_write_fallback_calls.load()};
}

ByteRangeMappedSource::~ByteRangeMappedSource() {
  const Counters c = counters();
  // Strided totals mix two origins: what the compiler of the program counted and what this object
  // met while reading. The program part is reported even by a source that was never read, and
  // again by each source sharing the program.
  const uint64_t strided_runs = program_->strided_candidates;
  const uint64_t strided_fallback_runs = program_->strided_fallbacks + c.strided_fallback_runs;
  // Bytes fetched per byte delivered, with 0 standing for a source that delivered nothing and
  // avoiding a division by zero. Fetching 28679 bytes to deliver 16399 gives about 1.75, the
  // excess being the gaps between strided rows.
  const double amplification =
      c.output_bytes == 0 ? 0.0
                          : static_cast<double>(c.base_read_bytes) / static_cast<double>(c.output_bytes);
  VLOG(1) << "ByteRangeMappedSource summary: output_bytes=" << c.output_bytes
          << " base_read_calls=" << c.base_read_calls << " base_read_bytes=" << c.base_read_bytes
          << " pad_bytes=" << c.pad_bytes << " pack_bytes=" << c.pack_bytes
          << " strided_runs=" << strided_runs << " strided_fallback_runs=" << strided_fallback_runs
          << " cache_hits=" << c.cache_hits << " cache_misses=" << c.cache_misses
          << " amplification=" << amplification << " direct_write_calls=" << c.direct_write_calls
          << " direct_write_bytes=" << c.direct_write_bytes
          << " direct_write_fallback_calls=" << c.direct_write_fallback_calls;
  const uint64_t start = steady_now_ns();
  record_metrics_(c, strided_runs, strided_fallback_runs, amplification);
  const double metrics_sec = static_cast<double>(steady_now_ns() - start) / 1e9;
  // Verbose, as the creation line is: one per byte-artifact body.
  VLOG(1) << "mw_profile ByteRangeMappedSource destructor timings path=" << options_.path
          << " output_bytes=" << c.output_bytes << " base_read_bytes=" << c.base_read_bytes
          << " base_read_calls=" << c.base_read_calls << " metrics_sec=" << metrics_sec;
}

// Runs from the destructor, where an escaping exception would end the process, so instrument
// creation, the counters and the histogram are all called inside try blocks. A failure here costs
// metrics and nothing else.
void ByteRangeMappedSource::record_metrics_(const Counters& c, uint64_t strided_runs,
                                            uint64_t strided_fallback_runs, double amplification) {
  const common::otel::Attributes attrs{{"path", options_.path}};
  // Declared outside the try block so the histogram step can tell the two failures apart: it stays
  // null if the instruments could not be created, but is set if only a counter's add threw, and
  // then the ratio is still recorded.
  const SourceMetrics* m = nullptr;
  try {
    m = &source_metrics();
    const std::pair<common::otel::ICounter*, uint64_t> values[] = {
        {m->base_read_calls.get(), c.base_read_calls},
        {m->base_read_bytes.get(), c.base_read_bytes},
        {m->output_bytes.get(), c.output_bytes},
        {m->pad_bytes.get(), c.pad_bytes},
        {m->pack_bytes.get(), c.pack_bytes},
        {m->strided_runs.get(), strided_runs},
        {m->strided_fallback_runs.get(), strided_fallback_runs},
        {m->cache_hits.get(), c.cache_hits},
        {m->cache_misses.get(), c.cache_misses},
        {m->direct_write_calls.get(), c.direct_write_calls},
        {m->direct_write_bytes.get(), c.direct_write_bytes},
        {m->direct_write_fallback_calls.get(), c.direct_write_fallback_calls},
    };
    for (const auto& [counter, value] : values) {
      // A zero total adds no data point at all, unlike the amplification below, which is recorded
      // even when it is 0.
      if (value != 0) counter->add(static_cast<double>(value), attrs);
    }
  } catch (const std::exception&) {
    VLOG(2) << "metrics counter mw_byte_range_* unavailable";
  }
  if (m == nullptr) return;
  try {
    m->amplification->record(amplification, attrs);
  } catch (const std::exception&) {
    VLOG(2) << "metrics histogram mw_byte_range_amplification_ratio unavailable";
  }
}

uint64_t ByteRangeMappedSource::total_bytes() { return program_->total_bytes; }

// The cursor moves by the count actually delivered and only on success, so after a failed read the
// next call starts again at the same offset. At the end of the space it returns 0 and the cursor
// stays put.
absl::StatusOr<uint64_t> ByteRangeMappedSource::read(void* dst, uint64_t len) {
  absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
  if (n.ok()) cursor_ += *n;
  return n;
}

// Fills dst run by run until the clipped request is met. On failure the bytes placed so far remain
// in dst but are not reported, so the caller must discard the buffer.
absl::StatusOr<uint64_t> ByteRangeMappedSource::read_at(uint64_t offset, void* dst_void,
                                                        uint64_t len) {
  const uint64_t start = steady_now_ns();
  const uint64_t total = program_->total_bytes;
  if (len == 0 || offset >= total) {
    VLOG(2) << "byte_range.read_at trivial offset=" << offset << " bytes=" << len
            << " total_bytes=" << total << " copied=0 duration_us=0";
    return 0;
  }
  uint8_t* dst = static_cast<uint8_t*>(dst_void);
  // Clips without computing offset + len, which could overflow. With total 16399, offset 16389 and
  // len 100 the request becomes 10 bytes.
  const uint64_t to_copy = std::min(len, total - offset);
  const std::vector<ByteRangeRun>& runs = program_->runs;
  size_t i = program_->find_run(offset);
  VLOG(2) << "byte_range.read_at.begin offset=" << offset << " req_bytes=" << len
          << " to_copy=" << to_copy << " run_index=" << i << " total_runs=" << runs.size();

  // Per-call totals, by run kind, for the summary line.
  uint64_t kind_us[3] = {0, 0, 0};
  // Indexed by the numeric run kind, in the order the summary line prints: pad, contiguous,
  // strided.
  uint64_t kind_bytes[3] = {0, 0, 0};
  StridedTotals strided;
  uint64_t copied = 0;
  // Throughout the loop p equals offset + copied; p is the position in the output space and copied
  // the position in dst, and they advance together.
  uint64_t p = offset;
  while (i < runs.size() && copied < to_copy) {
    const ByteRangeRun& run = runs[i];
    const uint64_t iter_start = steady_now_ns();
    // The normal way to leave a run: i is not advanced after a chunk, so the next pass finds p at
    // dst_end and moves on here. It also steps over empty runs.
    if (p >= run.dst_end) {
      VLOG(2) << "byte_range.read_at.skip run_index=" << i << " kind=" << run_kind_name(run.kind)
              << " cursor=" << p << " dst_end=" << run.dst_end;
      ++i;
      continue;
    }
    // No run describes these bytes. Failing is the only honest answer, since zero-filling would
    // pass off a broken program as padding.
    if (p < run.dst_begin) {
      VLOG(2) << "byte_range.read_at.uncovered_gap run_index=" << i << " cursor=" << p
              << " dst_begin=" << run.dst_begin << " duration_us=" << us_since(iter_start);
      return absl::InternalError("byte range program contains uncovered gaps");
    }
    const uint64_t run_offset = p - run.dst_begin;
    // Limited by both the request and the run. A read of 5000 bytes at 8, with a contiguous run
    // over [3, 10) followed by strided rows, takes run_offset 5 and chunk 2 first, then run_offset
    // 0 and chunk 4998.
    const uint64_t chunk = std::min(to_copy - copied, run.dst_end - p);
    VLOG(2) << "byte_range.read_at.run_begin run_index=" << i
            << " kind=" << run_kind_name(run.kind) << " source_index=" << run.source_index
            << " run_offset=" << run_offset << " chunk=" << chunk
            << " dst_begin=" << run.dst_begin << " dst_end=" << run.dst_end;
    absl::StatusOr<uint64_t> n;
    switch (run.kind) {
      case ByteRangeRunKind::kPad:
        std::memset(dst + copied, 0, chunk);
        counters_.pad_bytes.fetch_add(chunk, std::memory_order_relaxed);
        n = chunk;
        break;
      case ByteRangeRunKind::kContiguous:
        n = read_base_(run.source_index, run.src_offset + run_offset, dst + copied, chunk);
        break;
      case ByteRangeRunKind::kStrided:
        // The run index goes along with the run because fallback state and cached blocks are kept
        // per run, not per byte range.
        n = execute_strided_run_(i, run, run_offset, dst + copied, chunk, strided);
        break;
      default:
        n = absl::UnknownError("");
    }
    const uint64_t elapsed = us_since(iter_start);
    // Keeps the array index in bounds for a kind value outside the three known ones; its time is
    // then booked under slot 0.
    const size_t k = static_cast<size_t>(run.kind) < 3 ? static_cast<size_t>(run.kind) : 0;
    kind_us[k] += elapsed;
    if (!n.ok()) {
      VLOG(2) << "byte_range.read_at.run_failed run_index=" << i
              << " kind=" << run_kind_name(run.kind) << " chunk=" << chunk
              << " duration_us=" << elapsed << " status=" << n.status();
      return n.status();
    }
    VLOG(2) << "byte_range.read_at.run_end run_index=" << i << " kind=" << run_kind_name(run.kind)
            << " copied_chunk=" << *n << " duration_us=" << elapsed;
    kind_bytes[k] += *n;
    copied += *n;
    p += *n;
    // Without this stop a run that keeps returning 0 would loop forever at the same p. The check
    // after the loop turns it into an error.
    if (*n == 0) {
      VLOG(2) << "byte_range.read_at.stop_zero_progress run_index=" << i;
      break;
    }
  }
  // Short counts belong to the end of the space only: a run that stops delivering inside it is
  // lost data, not a shorter read. Callers take a short count for the end of the space, so
  // returning it would silently drop the bytes after it.
  if (copied < to_copy) return absl::DataLossError("short read while executing byte range program");
  // Reached only when the whole clipped request was delivered, so failed reads add nothing here
  // even though their base reads and pads have already been counted.
  counters_.output_bytes.fetch_add(copied, std::memory_order_relaxed);
  const uint64_t duration = us_since(start);
  VLOG(2) << "byte_range.read_at.end offset=" << offset << " req_bytes=" << len
          << " to_copy=" << to_copy << " copied=" << copied << " duration_us=" << duration;
  VLOG(2) << "byte_range.read_at.summary offset=" << offset << " req_bytes=" << len
          << " copied=" << copied << " duration_us=" << duration << " pad_us_total=" << kind_us[0]
          << " contiguous_us_total=" << kind_us[1] << " strided_us_total=" << kind_us[2]
          << " strided_pack_us_total=" << strided.pack_us
          << " strided_cache_lookup_us_total=" << strided.cache_lookup_us
          << " strided_block_prepare_us_total=" << strided.block_prepare_us
          << " strided_block_load_us_total=" << strided.block_load_us
          << " strided_row_copy_us_total=" << strided.row_copy_us
          << " pad_bytes_total=" << kind_bytes[0] << " contiguous_bytes_total=" << kind_bytes[1]
          << " strided_bytes_total=" << kind_bytes[2]
          << " strided_pack_bytes_total=" << strided.pack_bytes
          << " strided_row_copy_bytes_total=" << strided.row_copy_bytes;
  return copied;
}

// Hands the range to `consume` in output order, in pieces whose sizes depend on the run kind. An
// error can come after some pieces were consumed, so the consumer's result is valid only if the
// call succeeds.
absl::StatusOr<uint64_t> ByteRangeMappedSource::read_runs_at(uint64_t offset, uint64_t len,
                                                             uint8_t* scratch,
                                                             uint64_t scratch_len,
                                                             RunConsumer consume) {
  static constexpr uint8_t kZeros[65536] = {};
  // Checked before the length, so a missing scratch buffer is refused even for an empty or
  // past-the-end request.
  if (scratch == nullptr || scratch_len == 0) {
    return absl::InvalidArgumentError("read_runs_at needs a scratch buffer");
  }
  const uint64_t total = program_->total_bytes;
  if (len == 0 || offset >= total) return 0;
  const uint64_t want = std::min(len, total - offset);
  const std::vector<ByteRangeRun>& runs = program_->runs;
  // Strided pieces go through read_at, which counts its own output bytes.
  uint64_t through_read_at = 0;
  uint64_t p = offset;
  // Unlike read_at, every pass finishes its share of the run or returns an error, so the index can
  // advance unconditionally.
  for (size_t i = program_->find_run(offset); i < runs.size() && p < offset + want; ++i) {
    const ByteRangeRun& run = runs[i];
    if (p >= run.dst_end) continue;
    if (p < run.dst_begin) return absl::InternalError("byte range program contains uncovered gaps");
    const uint64_t n = std::min(offset + want - p, run.dst_end - p);
    switch (run.kind) {
      case ByteRangeRunKind::kPad:
        // One constant block serves pads of any length: 150000 bytes go out as 65536, 65536 and
        // 18928, and the scratch buffer is not touched.
        for (uint64_t k = 0; k < n; k += sizeof(kZeros)) {
          consume(kZeros, std::min<uint64_t>(n - k, sizeof(kZeros)));
        }
        counters_.pad_bytes.fetch_add(n, std::memory_order_relaxed);
        break;
      case ByteRangeRunKind::kContiguous: {
        if (run.source_index >= sources_.size()) {
          return absl::InvalidArgumentError("ByteRangeMappedSource source index out of range");
        }
        counters_.base_read_calls.fetch_add(1, std::memory_order_relaxed);
        absl::StatusOr<uint64_t> got = sources_[run.source_index]->read_runs_at(
            run.src_offset + (p - run.dst_begin), n, scratch, scratch_len, consume);
        if (!got.ok()) return got.status();
        // The count is compared exactly, and the base bytes are added only after the source
        // delivered the full piece.
        if (*got != n) return absl::DataLossError("short read while executing byte range program");
        counters_.base_read_bytes.fetch_add(n, std::memory_order_relaxed);
        break;
      }
      default:  // strided: gathered by read_at
        // Each piece overwrites scratch, so the consumer must use or copy it before returning. A
        // 16384-byte piece through a 100-byte scratch takes 164 calls, the last with 84 bytes.
        for (uint64_t k = 0; k < n;) {
          absl::StatusOr<uint64_t> got = read_at(p + k, scratch, std::min(n - k, scratch_len));
          if (!got.ok()) return got.status();
          if (*got == 0) {
            return absl::DataLossError("short read while executing byte range program");
          }
          consume(scratch, *got);
          k += *got;
        }
        through_read_at += n;
    }
    p += n;
  }
  if (p < offset + want) {
    return absl::DataLossError("short read while executing byte range program");
  }
  // Subtracting the strided share prevents counting it twice. If 16384 of 16399 bytes came through
  // read_at, this adds the remaining 15.
  counters_.output_bytes.fetch_add(want - through_read_at, std::memory_order_relaxed);
  return want;
}

// All or nothing: it returns exactly len or an error, so its callers do not have to loop. An empty
// request returns before a base read is counted.
absl::StatusOr<uint64_t> ByteRangeMappedSource::read_base_(uint32_t source_index, uint64_t offset,
                                                           void* dst, uint64_t len) {
  const uint64_t start = steady_now_ns();
  if (len == 0) {
    VLOG(2) << "byte_range.read_base bytes=0 source_index=" << source_index
            << " offset=" << offset << " duration_us=0";
    return 0;
  }
  // Needed even after Create, which checks the indices in the map's segments but lets a program
  // run with a bad index through.
  if (source_index >= sources_.size()) {
    VLOG(2) << "byte_range.read_base invalid_source source_index=" << source_index
            << " source_count=" << sources_.size() << " offset=" << offset << " bytes=" << len;
    return absl::InvalidArgumentError("ByteRangeMappedSource source index out of range");
  }
  // Counted before the call, so failed attempts are included, while the bytes below include what a
  // short read did deliver.
  counters_.base_read_calls.fetch_add(1, std::memory_order_relaxed);
  absl::StatusOr<uint64_t> n = sources_[source_index]->read_at(offset, dst, len);
  if (!n.ok()) {
    VLOG(2) << "byte_range.read_base read_failed source_index=" << source_index
            << " offset=" << offset << " bytes=" << len << " duration_us=" << us_since(start)
            << " status=" << n.status();
    return n.status();
  }
  counters_.base_read_bytes.fetch_add(*n, std::memory_order_relaxed);
  if (*n == len) {
    VLOG(2) << "byte_range.read_base ok source_index=" << source_index << " offset=" << offset
            << " bytes=" << len << " duration_us=" << us_since(start)
            << " tid=" << common::thread_id() << " cpu=" << common::current_cpu();
    return *n;
  }
  VLOG(2) << "byte_range.read_base short_read source_index=" << source_index
          << " offset=" << offset << " requested=" << len << " got=" << *n
          << " duration_us=" << us_since(start) << " tid=" << common::thread_id()
          << " cpu=" << common::current_cpu();
  return absl::DataLossError("short read while executing byte range program");
}

}  // namespace marrowgate::store::loader

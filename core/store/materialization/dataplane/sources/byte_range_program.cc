/*
 * Turns a map of byte ranges into a short list of runs and shares the results through one
 * process-wide, least-recently-used cache. ByteRangeProgram::get_or_compile hands the request to
 * the cache, which builds and fingerprints the map, looks it up under the map and config
 * fingerprints, and compiles on a miss. Compilation walks the segments once and emits pad,
 * contiguous or strided runs in segment order. It also records where each run begins, and find_run
 * later searches those offsets.
 */
#include "core/store/materialization/dataplane/sources/byte_range_program.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <list>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

// Cache protocol: the capacity is taken from every request (evicting silently when it shrank);
// lookups and insertions hold the mutex only for bookkeeping. Two threads that miss on one key
// both compile; the later insertion replaces the entry's program and each returns its own.
namespace marrowgate::store::loader {
namespace {

using CacheKey = std::array<uint8_t, 32>;

struct CacheMetrics {
  std::shared_ptr<common::otel::ICounter> hits;
  std::shared_ptr<common::otel::ICounter> misses;
  std::shared_ptr<common::otel::ICounter> evictions;
};

// Never destroyed, as the cache below: a thread still counting at exit would otherwise touch
// destroyed counters.
const CacheMetrics& cache_metrics() {
  // If building the counters throws, the static stays uninitialised and the next call tries again.
  static const CacheMetrics* metrics = [] {
    std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return new CacheMetrics{
        meter->create_double_counter("mw_byte_range_program_cache_hits_total", "", ""),
        meter->create_double_counter("mw_byte_range_program_cache_misses_total", "", ""),
        meter->create_double_counter("mw_byte_range_program_cache_evictions_total", "", "")};
  }();
  return *metrics;
}

enum class CacheEvent { kHit, kMiss, kEviction };

// Runs with the cache mutex held. Standard exceptions stop here, so a metrics failure cannot fail
// a lookup.
void count(CacheEvent event, const std::string& path) {
  try {
    const CacheMetrics& m = cache_metrics();
    common::otel::ICounter* counter = event == CacheEvent::kHit    ? m.hits.get()
                                      : event == CacheEvent::kMiss ? m.misses.get()
                                                                   : m.evictions.get();
    counter->add(1.0, {{"path", path}});
  } catch (const std::exception&) {
    VLOG(2) << "metrics counter mw_byte_range_program_cache_* unavailable";
  }
}

class ProgramCache {
 public:
  // Never destroyed: static destructors run at exit while pool and server threads may still
  // compile and look up programs, and a destroyed mutex and map under them crash the process
  // on its way out. The programs it holds are plain memory, which exit returns anyway.
  static ProgramCache& instance() {
    static ProgramCache* cache = new ProgramCache();
    return *cache;
  }

  absl::StatusOr<std::shared_ptr<const ByteRangeProgram>> get_or_compile(
      const ByteRangeProgramKey& key, ByteRangeMap map);

 private:
  // The three size fields are compared on lookup to catch two maps that share a key. The position
  // iterator points at this key's node in the recency list and lets a hit move it without a
  // search.
  struct Entry {
    CacheKey key;
    std::shared_ptr<const ByteRangeProgram> program;
    uint64_t total_bytes = 0;
    uint32_t num_sources = 0;
    size_t segment_count = 0;
    std::list<CacheKey>::iterator position;
  };

  void evict_to_capacity_(bool count_evictions, const std::string& path)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  // Counts entries, not bytes. The last request to set it decides for the whole process.
  size_t capacity_ ABSL_GUARDED_BY(mu_) = 256;
  std::list<CacheKey> recency_ ABSL_GUARDED_BY(mu_);  // most recently used first
  // Each key here has exactly one node in recency_. Change both under the same lock, or eviction
  // and the stored positions go wrong.
  absl::flat_hash_map<CacheKey, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

void ProgramCache::evict_to_capacity_(bool count_evictions, const std::string& path) {
  while (entries_.size() > capacity_ && !recency_.empty()) {
    // The list node supplies the key, so the map entry goes first and the node after it.
    entries_.erase(recency_.back());
    recency_.pop_back();
    if (count_evictions && !path.empty()) count(CacheEvent::kEviction, path);
  }
}

// On overflow this returns false and leaves the wrapped product in out, so test the result before
// reading out.
bool mul_fits(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Places each segment in exactly one run. Range ends are mostly added unchecked, so the map must
// be one that make_byte_range_map has returned.
ByteRangeProgram compile(const ByteRangeMap& map, const ByteMappingConfig& config) {
  ByteRangeProgram p;
  p.total_bytes = map.total_bytes;
  p.strided_block_max_bytes = config.strided_block_max_bytes;
  const std::vector<ByteRangeSegment>& segs = map.segments;
  const size_t n = segs.size();
  size_t i = 0;
  while (i < n) {
    const ByteRangeSegment& s = segs[i];
    if (s.kind == ByteRangeSegmentKind::kPad) {
      ByteRangeRun run;
      run.kind = ByteRangeRunKind::kPad;
      run.dst_begin = s.dst_offset;
      run.dst_end = s.dst_offset + s.length;
      ++i;
      // Only adjoining pads merge: pads at 0 and 4, each 4 long, give one run from 0 to 8.
      while (i < n && segs[i].kind == ByteRangeSegmentKind::kPad && segs[i].length > 0 &&
             segs[i].dst_offset == run.dst_end) {
        run.dst_end += segs[i].length;
        ++i;
      }
      p.runs.push_back(run);
      continue;
    }

    // Looks for two equally long pieces of one source that adjoin in the destination but leave a
    // gap in the source. The >= test comes before the subtraction so that it cannot wrap. A
    // distance equal to the length means no gap, and the contiguous path below merges that.
    const bool candidate = i + 1 < n && segs[i + 1].kind == ByteRangeSegmentKind::kSource &&
                           segs[i + 1].source_index == s.source_index &&
                           segs[i + 1].length == s.length &&
                           segs[i + 1].dst_offset == s.dst_offset + s.length &&
                           segs[i + 1].src_offset >= s.src_offset &&
                           segs[i + 1].src_offset - s.src_offset > s.length;
    if (candidate) {
      // Counts groups of rows, not rows; strided_fallbacks counts the groups refused below.
      ++p.strided_candidates;
      const uint64_t len = s.length;
      const uint64_t stride = segs[i + 1].src_offset - s.src_offset;
      uint64_t rows = 2;
      // Measures each further row from the first one. With length 4 and stride 16, the third row
      // must lie 8 bytes on in the destination and 32 in the source. The overflow tests precede
      // the sums they protect.
      while (i + rows < n) {
        const ByteRangeSegment& g = segs[i + rows];
        uint64_t dst_step = 0, src_step = 0;
        if (g.kind != ByteRangeSegmentKind::kSource || g.source_index != s.source_index ||
            g.length != len || !mul_fits(rows, len, &dst_step) ||
            !mul_fits(rows, stride, &src_step) || dst_step > UINT64_MAX - s.dst_offset ||
            src_step > UINT64_MAX - s.src_offset || g.dst_offset != s.dst_offset + dst_step ||
            g.src_offset != s.src_offset + src_step) {
          break;
        }
        ++rows;
      }
      uint64_t max_stride = 0;
      // The stride may be at most the amplification times the row length: with 4 and length 4,
      // stride 16 passes and 17 falls back. As the stride exceeds the length, an amplification of
      // 1 accepts nothing.
      const bool accepted = config.enable_strided_execution &&
                            rows >= config.strided_run_min_ranges &&
                            len >= config.strided_min_row_len_bytes &&
                            len <= config.strided_block_max_bytes &&
                            config.strided_max_amplification != 0 &&
                            mul_fits(config.strided_max_amplification, len, &max_stride) &&
                            stride <= max_stride;
      if (accepted) {
        // Whole strides that fit the target, at least one. With a target of 64 and stride 16 this
        // is 4.
        const uint64_t per_target = config.strided_block_target_bytes < stride
                                        ? 1
                                        : config.strided_block_target_bytes / stride;
        // Rows whose span, from the first byte to the end of the last row, stays within the
        // maximum. With maximum 40, length 4 and stride 16 it is 36 / 16 + 1 = 3, spanning 36
        // bytes; a fourth row would need 52. Acceptance ensured len <= maximum, so the subtraction
        // cannot wrap.
        const uint64_t per_max = len == config.strided_block_max_bytes
                                     ? 1
                                     : (config.strided_block_max_bytes - len) / stride + 1;
        ByteRangeRun run;
        run.kind = ByteRangeRunKind::kStrided;
        run.dst_begin = s.dst_offset;
        run.dst_end = s.dst_offset + rows * len;  // inside the map: no overflow
        run.source_index = s.source_index;
        run.src_begin = s.src_offset;
        run.row_len = len;
        run.src_stride = stride;
        run.rows = rows;
        // The smaller limit wins, 3 in the example above. It is not capped by rows and may exceed
        // it.
        run.rows_per_block = std::max<uint64_t>(1, std::min(per_target, per_max));
        p.runs.push_back(run);
        p.has_strided_runs = true;
      } else {
        ++p.strided_fallbacks;
        // Source gaps separate these rows, so each gets its own run.
        for (uint64_t k = 0; k < rows; ++k) {
          const ByteRangeSegment& g = segs[i + k];
          ByteRangeRun run;
          run.kind = ByteRangeRunKind::kContiguous;
          run.dst_begin = g.dst_offset;
          run.dst_end = g.dst_offset + g.length;
          run.source_index = g.source_index;
          run.src_offset = g.src_offset;
          p.runs.push_back(run);
        }
      }
      i += rows;
      continue;
    }

    ByteRangeRun run;
    run.kind = ByteRangeRunKind::kContiguous;
    run.dst_begin = s.dst_offset;
    run.dst_end = s.dst_offset + s.length;
    run.source_index = s.source_index;
    run.src_offset = s.src_offset;
    uint64_t src_cursor = s.src_offset + s.length;
    ++i;
    // Both sides must continue without a gap. Destination 0, source 100, length 8 followed by
    // destination 8, source 108, length 4 becomes one run of 12 bytes.
    while (i < n && segs[i].kind == ByteRangeSegmentKind::kSource &&
           segs[i].source_index == run.source_index && segs[i].dst_offset == run.dst_end &&
           segs[i].src_offset == src_cursor) {
      run.dst_end += segs[i].length;
      src_cursor += segs[i].length;
      ++i;
    }
    p.runs.push_back(run);
  }
  // Index k here belongs to runs[k]; find_run depends on that pairing.
  p.run_offsets.reserve(p.runs.size());
  for (const ByteRangeRun& run : p.runs) p.run_offsets.push_back(run.dst_begin);
  return p;
}

absl::StatusOr<std::shared_ptr<const ByteRangeProgram>> ProgramCache::get_or_compile(
    const ByteRangeProgramKey& key, ByteRangeMap draft) {
  // The fingerprint, the size check and the compile all use this returned map, not the draft. An
  // error here or in the next step returns before the cache is touched.
  MG_ASSIGN_OR_RETURN(ByteRangeMap map, make_byte_range_map(std::move(draft)));
  MG_ASSIGN_OR_RETURN(ByteRangeFingerprint map_fp, byte_range_map_fingerprint(map));
  // The map fills the first half and the config the second, so one map under two configs takes two
  // entries.
  CacheKey cache_key;
  std::memcpy(cache_key.data(), map_fp.data(), 16);
  std::memcpy(cache_key.data() + 16, key.config_fingerprint.data(), 16);

  {
    absl::MutexLock lock(&mu_);
    // Zero becomes one, since otherwise an insertion would evict its own entry at once.
    capacity_ = key.config.program_cache_entries == 0 ? 1 : key.config.program_cache_entries;
    evict_to_capacity_(/*count_evictions=*/false, key.path);
  }
  {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(cache_key);
    if (it == entries_.end()) {
      count(CacheEvent::kMiss, key.path);
    } else if (it->second.total_bytes == map.total_bytes &&
               it->second.num_sources == map.num_sources &&
               it->second.segment_count == map.segments.size()) {
      // Splicing relinks the node without invalidating iterators, so the stored position stays
      // correct.
      recency_.splice(recency_.begin(), recency_, it->second.position);
      count(CacheEvent::kHit, key.path);
      return it->second.program;
    } else {
      LOG(ERROR) << "ByteRangeProgram cache key collision detected; evicting entry";
      // The position lives inside the entry, so the list node must go before the entry does.
      recency_.erase(it->second.position);
      entries_.erase(it);
      count(CacheEvent::kMiss, key.path);
    }
  }

  ByteRangeProgram compiled = compile(map, key.config);
  compiled.map_fingerprint = map_fp;
  compiled.config_fingerprint = key.config_fingerprint;
  std::shared_ptr<const ByteRangeProgram> program =
      std::make_shared<const ByteRangeProgram>(std::move(compiled));

  absl::MutexLock lock(&mu_);
  // The lock was released during compilation, so the earlier lookup result can no longer be used.
  // Callers still holding a replaced program keep it alive through their shared pointer.
  auto it = entries_.find(cache_key);
  if (it != entries_.end()) {
    it->second.program = program;
    it->second.total_bytes = map.total_bytes;
    it->second.num_sources = map.num_sources;
    it->second.segment_count = map.segments.size();
    recency_.splice(recency_.begin(), recency_, it->second.position);
  } else {
    // The node must exist first, because the entry stores recency_.begin() as its position.
    recency_.push_front(cache_key);
    entries_.emplace(cache_key, Entry{cache_key, program, map.total_bytes, map.num_sources,
                                      map.segments.size(), recency_.begin()});
    // Eviction takes from the back and the capacity is at least one, so the new entry at the front
    // survives.
    evict_to_capacity_(/*count_evictions=*/true, key.path);
  }
  return program;
}

}  // namespace

// Covers every config field that compile reads. A new field that affects compilation must be added
// here, or the cache would return programs built under other settings. The cache size is left out
// because it does not change the program.
ByteRangeFingerprint byte_range_config_fingerprint(const ByteMappingConfig& config) {
  std::string bytes;
  bytes.reserve(64);
  bytes.append("byte_range_config_v1", 20);
  bytes.push_back('\0');
  internal::append_le(bytes, config.enable_strided_execution ? 1 : 0, 1);
  internal::append_le(bytes, config.strided_run_min_ranges, 4);
  internal::append_le(bytes, config.strided_min_row_len_bytes, 8);
  internal::append_le(bytes, config.strided_max_amplification, 4);
  internal::append_le(bytes, config.strided_block_target_bytes, 8);
  internal::append_le(bytes, config.strided_block_max_bytes, 8);
  return internal::fingerprint_of(bytes);
}

// The fingerprint is taken from the parameter, so it does not depend on member order. It must keep
// matching config, because lookups see only the fingerprint while compile reads the config.
ByteRangeProgramKey::ByteRangeProgramKey(ByteMappingConfig config_in, std::string path_in)
    : config(config_in),
      config_fingerprint(byte_range_config_fingerprint(config_in)),
      path(std::move(path_in)) {}

absl::StatusOr<std::shared_ptr<const ByteRangeProgram>> ByteRangeProgram::get_or_compile(
    const ByteRangeProgramKey& key, ByteRangeMap map) {
  return ProgramCache::instance().get_or_compile(key, std::move(map));
}

// Finds the last run that begins at or before the offset. With beginnings 0, 12 and 20, offset 19
// gives 1 and offset 25 gives 2. The run's end is not checked, and an empty program also gives 0,
// so callers must check both.
size_t ByteRangeProgram::find_run(uint64_t offset) const {
  auto it = std::upper_bound(run_offsets.begin(), run_offsets.end(), offset);
  return it == run_offsets.begin() ? 0 : static_cast<size_t>(it - run_offsets.begin()) - 1;
}

}  // namespace marrowgate::store::loader

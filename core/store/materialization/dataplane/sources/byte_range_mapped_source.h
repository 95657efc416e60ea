#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// One output byte space assembled from several underlying sources by a compiled byte-range
// program: pad runs read as zeros, contiguous runs as one positioned read of one source, strided
// runs as rows gathered from one source (straight from host memory, through a one-block cache,
// or row by row once a run has fallen back after a failed block allocation). When every run is a
// pad or a contiguous run of a source that can write directly, the source writes straight into
// destination windows too.
//
// read_at, direct_write and batched_direct_write may run concurrently; they share only atomic
// counters, the per-run fallback flags and the block cache. read keeps one cursor for one reader.
// A failed call leaves the bytes already placed; the source stays usable. Destruction logs a
// summary and records the byte-range metrics (attribute "path").
namespace marrowgate::store::loader {

class ByteRangeMappedSource final : public SeekableSource {
 public:
  struct Options {
    std::string path;  // label in log lines and the metric attribute "path"
    bool enable_direct_write = true;
    uint64_t direct_gather_min_row_len_bytes = 4096;
    uint64_t direct_gather_min_bytes = 4ull << 20;
    uint64_t direct_gather_max_rows = 12288;
  };

  // The program must be compiled from `map`; every source must be non-null. Errors
  // (InvalidArgument): no program, totals that differ, fewer sources than the map names, a null
  // source, a segment outside its source.
  static absl::StatusOr<std::unique_ptr<ByteRangeMappedSource>> Create(
      ByteRangeMap map, std::shared_ptr<const ByteRangeProgram> program,
      std::vector<std::shared_ptr<SeekableSource>> sources, Options options);

  ~ByteRangeMappedSource() override;

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override;
  // Fewer bytes than asked only at the end of the space; a source that comes up short inside it
  // is DATA_LOSS.
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;
  // Pad runs are handed as zeros, contiguous runs as their source hands them; strided runs are
  // read into scratch.
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override;
  bool supports_direct_write() const override { return direct_write_supported_; }
  bool supports_batched_direct_write() const override { return direct_write_supported_; }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override;
  // Validates every operation before anything is written, then writes pad pieces and per-source
  // groups of operations (one batched call per group where the source has one).
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override;

  // Counters, for tests and diagnostics.
  struct Counters {
    uint64_t base_read_calls, base_read_bytes, output_bytes, pad_bytes, pack_bytes, cache_hits,
        cache_misses, strided_fallback_runs, direct_write_calls, direct_write_bytes,
        direct_write_fallback_calls;
  };
  Counters counters() const;

  // Test hook: while set, sizing a strided block of `bytes` fails as if the allocation had thrown
  // whenever the hook returns true. Process-wide; pass null to clear.
  using BlockAllocationHook = bool (*)(uint64_t bytes);
  static void set_block_allocation_hook_for_testing(BlockAllocationHook hook);

 private:
  // Rows of one strided run held in memory, gaps between rows included. Written only by the
  // thread holding the only reference; every other holder reads it.
  // Block memory: anonymous pages (huge pages where the kernel allows), never zero-filled by us,
  // kept across resizes to a size it already holds.
  class BlockBytes {
   public:
    BlockBytes() = default;
    BlockBytes(const BlockBytes&) = delete;
    BlockBytes& operator=(const BlockBytes&) = delete;
    ~BlockBytes();
    bool resize(uint64_t size);  // false when the memory cannot be had
    uint8_t* data() { return data_; }
    uint64_t size() const { return size_; }

   private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
  };
  struct StridedBlock {
    uint64_t run_index = 0;
    uint64_t first_row = 0;
    uint64_t rows = 0;
    uint64_t src_offset = 0;
    BlockBytes bytes;  // [src_offset, + (rows - 1) * src_stride + row_len)
  };
  // The most recently loaded block of any strided run of this source. Every reference to a
  // cached block is taken under the mutex, so a block the cache alone holds is held by nobody.
  struct StridedBlockCache {
    // The cached block when it holds `row` of run `run_index`, else null.
    std::shared_ptr<StridedBlock> lookup(size_t run_index, uint64_t row) ABSL_LOCKS_EXCLUDED(mutex);
    // Takes the cached block out when the cache is its only owner (its buffer may then be
    // rewritten), else null.
    std::shared_ptr<StridedBlock> take_unshared() ABSL_LOCKS_EXCLUDED(mutex);
    // Makes `loaded` the cached block, replacing any other.
    void put(std::shared_ptr<StridedBlock> loaded) ABSL_LOCKS_EXCLUDED(mutex);

    absl::Mutex mutex;
    std::shared_ptr<StridedBlock> block ABSL_GUARDED_BY(mutex);
  };
  // Per-call totals of strided execution, microseconds and bytes.
  struct StridedTotals {
    uint64_t pack_us = 0, pack_bytes = 0, cache_lookup_us = 0, block_prepare_us = 0,
             block_load_us = 0, row_copy_us = 0, row_copy_bytes = 0;
  };
  struct AtomicCounters {
    std::atomic<uint64_t> base_read_calls{0}, base_read_bytes{0}, output_bytes{0}, pad_bytes{0},
        pack_bytes{0}, cache_hits{0}, cache_misses{0}, strided_fallback_runs{0},
        direct_write_calls{0}, direct_write_bytes{0}, direct_write_fallback_calls{0};
  };
  struct BlockRequest;

  ByteRangeMappedSource(ByteRangeMap map, std::shared_ptr<const ByteRangeProgram> program,
                        std::vector<std::shared_ptr<SeekableSource>> sources, Options options,
                        bool direct_write_supported);

  absl::StatusOr<uint64_t> read_base_(uint32_t source_index, uint64_t offset, void* dst,
                                      uint64_t len);
  absl::StatusOr<uint64_t> execute_strided_run_(size_t run_index, const ByteRangeRun& run,
                                                uint64_t run_offset, uint8_t* dst, uint64_t len,
                                                StridedTotals& totals);
  absl::StatusOr<uint64_t> direct_gather_(size_t run_index, const ByteRangeRun& run,
                                          uint64_t run_offset, uint8_t* dst, uint64_t len,
                                          const uint8_t* base, StridedTotals& totals);
  absl::StatusOr<uint64_t> read_through_block_cache_(size_t run_index, const ByteRangeRun& run,
                                                     uint64_t run_offset, uint8_t* dst,
                                                     uint64_t len, StridedTotals& totals);
  absl::StatusOr<std::shared_ptr<StridedBlock>> load_block_(size_t run_index,
                                                            const ByteRangeRun& run, uint64_t row,
                                                            BlockRequest& stats);
  absl::StatusOr<uint64_t> copy_strided_rows_(const ByteRangeRun& run, uint64_t run_offset,
                                              uint8_t* dst, uint64_t len);
  absl::StatusOr<uint64_t> direct_write_grouped_(uint32_t source_index,
                                                 const std::vector<DirectWriteOp>& ops,
                                                 const DirectWriteGrant& grant);
  absl::StatusOr<uint64_t> direct_write_each_(uint32_t source_index,
                                              const std::vector<DirectWriteOp>& ops,
                                              const DirectWriteGrant& grant);
  void record_metrics_(const Counters& c, uint64_t strided_runs, uint64_t strided_fallback_runs,
                       double amplification);

  const ByteRangeMap map_;
  const std::shared_ptr<const ByteRangeProgram> program_;
  const std::vector<std::shared_ptr<SeekableSource>> sources_;
  const Options options_;
  const bool direct_write_supported_;
  std::unique_ptr<std::atomic<uint8_t>[]> strided_fallback_flags_;  // one per run
  std::unique_ptr<StridedBlockCache> block_cache_;  // only when the program has strided runs
  AtomicCounters counters_;
  uint64_t cursor_ = 0;  // of read(); one reader at a time
};

}  // namespace marrowgate::store::loader

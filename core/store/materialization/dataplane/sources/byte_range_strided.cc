// Strided runs of ByteRangeMappedSource: direct gather from host memory, the one-block cache and
// the row-copy fallback.
//
// Block cache protocol: the cached block pointer is read and replaced only under the cache mutex,
// which is never held across a read, an allocation or a copy. A block is recycled only when the
// cache holds its only reference (every other reference is taken under the mutex), so a reader
// packing from a block never sees it overwritten. A run whose block cannot be allocated falls
// back to row copies for the rest of the source's life; the flag flips once, by compare-and-set.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "absl/status/status.h"
#include "core/common/thread_diagnostics.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source_internal.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

using internal::steady_now_ns;
using internal::us_since;

// Shared by every source in the process. Null means no hook; a hook that returns true makes a
// block allocation count as failed, which is how the halving and the row-copy fallback can be
// forced.
std::atomic<ByteRangeMappedSource::BlockAllocationHook> g_block_allocation_hook{nullptr};

}  // namespace

// Takes effect at the next allocation attempt on any thread. Passing nullptr removes the hook,
// which otherwise stays in place for sources created later.
void ByteRangeMappedSource::set_block_allocation_hook_for_testing(BlockAllocationHook hook) {
  g_block_allocation_hook.store(hook);
}

// Row numbers start again at 0 in each run, so the run index has to match as well as the row
// range. A block of run 3 with first_row 2048 and 2048 rows serves rows 2048 to 4095 of run 3 and
// nothing else. The returned copy raises the reference count under the mutex, which stops
// take_unshared from handing the block out while the caller packs from it.
std::shared_ptr<ByteRangeMappedSource::StridedBlock>
ByteRangeMappedSource::StridedBlockCache::lookup(size_t run_index, uint64_t row) {
  absl::MutexLock lock(&mutex);
  if (block != nullptr && block->run_index == run_index && block->first_row <= row &&
      row < block->first_row + block->rows) {
    return block;
  }
  return nullptr;
}

// Moves the block out and leaves the cache empty, so the caller may overwrite it without a lock.
// Until a later put, other readers miss and load blocks of their own. Null means that there is
// nothing to recycle or that a reader still holds the block.
std::shared_ptr<ByteRangeMappedSource::StridedBlock>
ByteRangeMappedSource::StridedBlockCache::take_unshared() {
  absl::MutexLock lock(&mutex);
  if (block == nullptr || block.use_count() != 1) return nullptr;
  return std::exchange(block, nullptr);
}

// Replaces whatever is cached. When two readers miss together, both load and the later put wins;
// the replaced block lives on until the reader that holds it lets go.
void ByteRangeMappedSource::StridedBlockCache::put(std::shared_ptr<StridedBlock> loaded) {
  absl::MutexLock lock(&mutex);
  block = std::move(loaded);
}

// Blocks are large (16 MiB by default) and filled by one read straight away, so their memory
// comes from the kernel unzeroed by us and, where allowed, in huge pages: first touch of small
// pages is slow on some hosts.
ByteRangeMappedSource::BlockBytes::~BlockBytes() {
  // Unmaps capacity_ and not size_, because a recycled block may be using less than was mapped.
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

// Mappings grow but do not shrink: with 16 MiB mapped, a request for 8 MiB just sets size_. The
// contents are not carried over when a new mapping is made, so the caller has to fill the block
// again after each resize.
bool ByteRangeMappedSource::BlockBytes::resize(uint64_t size) {
  if (size <= capacity_) {
    size_ = size;
    return true;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The old mapping is released only after the new one exists, so a failure leaves data_, size_
  // and capacity_ as they were.
  if (p == MAP_FAILED) return false;
  ::madvise(p, size, MADV_HUGEPAGE);  // advice only; small pages serve as well
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = static_cast<uint8_t*>(p);
  size_ = capacity_ = size;
  return true;
}

// Per-call block statistics of the run summary line.
struct ByteRangeMappedSource::BlockRequest {
  // One object lives for one read_through_block_cache_ call and sums over all blocks that call
  // loads. prepare_us already contains pick_us and resize_us, so the three must not be added
  // together.
  uint64_t cache_hits = 0, cache_misses = 0, blocks_loaded = 0, blocks_reused = 0,
           blocks_new = 0, block_bytes_total = 0, pick_us = 0, resize_us = 0, prepare_us = 0,
           load_us = 0, pack_us = 0, pack_memcpy_calls = 0, pack_bytes = 0, row_copy_us = 0;
};

// Picks one of three ways to fill dst: row copies once the run has lost its block memory, a direct
// gather from host memory, or the block cache. run_offset counts output bytes from the start of
// the run, not source bytes: with rows of 4096 bytes, offset 5000 is row 1, column 904. The caller
// must keep run_offset + len inside the run.
absl::StatusOr<uint64_t> ByteRangeMappedSource::execute_strided_run_(size_t i,
                                                                     const ByteRangeRun& run,
                                                                     uint64_t run_offset,
                                                                     uint8_t* dst, uint64_t len,
                                                                     StridedTotals& totals) {
  const uint64_t start = steady_now_ns();
  VLOG(2) << "byte_range.strided.begin run_index=" << i << " source_index=" << run.source_index
          << " run_offset=" << run_offset << " bytes=" << len << " row_len=" << run.row_len
          << " stride=" << run.src_stride << " rows=" << run.rows;
  if (len == 0) {
    VLOG(2) << "byte_range.strided.end run_index=" << i << " copied=0 duration_us=0";
    return 0;
  }
  // Comes before the checks below, so copy_strided_rows_ has to validate the source index and row
  // length itself. The acquire load pairs with the compare-and-set that sets the flag in
  // read_through_block_cache_.
  if (strided_fallback_flags_[i].load(std::memory_order_acquire) == 1) {
    const uint64_t copy_start = steady_now_ns();
    absl::StatusOr<uint64_t> n = copy_strided_rows_(run, run_offset, dst, len);
    const uint64_t row_copy_us = us_since(copy_start);
    totals.row_copy_us += row_copy_us;
    if (n.ok()) {
      totals.row_copy_bytes += *n;
      VLOG(2) << "byte_range.strided.end run_index=" << i << " mode=disabled copied=" << *n
              << " row_copy_us=" << row_copy_us << " duration_us=" << us_since(start);
    } else {
      VLOG(2) << "byte_range.strided.end run_index=" << i << " mode=disabled status="
              << n.status() << " row_copy_us=" << row_copy_us
              << " duration_us=" << us_since(start);
    }
    return n;
  }
  // Must stay ahead of the divisions by row_len below.
  if (run.row_len == 0 || run.rows == 0) {
    VLOG(2) << "byte_range.strided.invalid run_index=" << i << " row_len=" << run.row_len
            << " rows=" << run.rows;
    return absl::InternalError("invalid strided run");
  }
  if (run.source_index >= sources_.size()) {
    return absl::InvalidArgumentError("ByteRangeMappedSource source index out of range");
  }
  SeekableSource& source = *sources_[run.source_index];
  const uint64_t first_row = run_offset / run.row_len;
  const uint64_t end = run_offset + len;  // inside the run: no overflow
  // Rounds the end up to a whole row. With rows of 4096, offset 5000 and length 4000, the end is
  // 9000, which lies in the third row; 3 minus first row 1 makes 2 rows touched.
  const uint64_t rows_touched = (end / run.row_len + (end % run.row_len != 0 ? 1 : 0)) - first_row;
  const uint8_t* base = source.host_data();
  const uint64_t first_src = run.src_begin + first_row * run.src_stride + run_offset % run.row_len;
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "byte_range.strided.direct_gather_probe run_index=" << i
            << " source_index=" << run.source_index << " source_type=" << typeid(source).name()
            << " has_cpu_base_ptr=" << (base != nullptr ? 1 : 0) << " row_len=" << run.row_len
            << " stride=" << run.src_stride << " bytes=" << len
            << " rows_touched=" << rows_touched << " tid=" << common::thread_id()
            << " cpu=" << common::current_cpu()
            << " source_base_numa=" << common::numa_node_of(base)
            << " first_src_addr_numa="
            << common::numa_node_of(base != nullptr ? base + first_src : nullptr)
            << " dst_numa=" << common::numa_node_of(dst);
  }
  // The size and row limits apply to this request and not to the run, so one run can be gathered
  // directly for one call and go through the block cache for the next. A null base means the
  // source offers no host memory to copy from.
  if (run.src_stride > run.row_len && run.row_len >= options_.direct_gather_min_row_len_bytes &&
      base != nullptr && len >= options_.direct_gather_min_bytes &&
      rows_touched <= options_.direct_gather_max_rows) {
    return direct_gather_(i, run, run_offset, dst, len, base, totals);
  }
  return read_through_block_cache_(i, run, run_offset, dst, len, totals);
}

absl::StatusOr<uint64_t> ByteRangeMappedSource::direct_gather_(size_t i, const ByteRangeRun& run,
                                                               uint64_t run_offset, uint8_t* dst,
                                                               uint64_t len, const uint8_t* base,
                                                               StridedTotals& totals) {
  const uint64_t start = steady_now_ns();
  SeekableSource& source = *sources_[run.source_index];
  const uint64_t first_row = run_offset / run.row_len;
  uint64_t copied = 0;
  uint64_t copies = 0;
  uint64_t row = first_row;
  uint64_t column = run_offset % run.row_len;
  // Only the first row can start part-way in. With rows of 4096, stride 8192, src_begin 0, offset
  // 5000 and length 4000, the first pass copies 3192 bytes from 8192 + 904 = 9096 and the second
  // copies 808 bytes from 16384.
  while (row < run.rows && copied < len) {
    const uint64_t take = std::min(run.row_len - column, len - copied);
    const uint64_t src = run.src_begin + row * run.src_stride + column;
    const uint64_t source_total = source.total_bytes();
    // memcpy from base has no bounds of its own, so every piece is checked against the source's
    // size first. Testing src before subtracting keeps the subtraction from wrapping, and src +
    // take is not formed because it could overflow. With a total of 10000, a piece of 3192 bytes
    // at 9096 is refused, since 904 bytes are left.
    if (src > source_total || take > source_total - src) {
      VLOG(2) << "byte_range.strided.direct_gather_oob run_index=" << i
              << " source_index=" << run.source_index << " src_offset=" << src
              << " take=" << take << " source_total=" << source_total << " copied=" << copied
              << " duration_us=" << us_since(start);
      return absl::OutOfRangeError("direct gather source range out of bounds");
    }
    std::memcpy(dst + copied, base + src, take);
    ++copies;
    copied += take;
    column = 0;
    ++row;
  }
  const uint64_t elapsed = us_since(start);
  // Gathers share the row-copy totals with copy_strided_rows_, so those figures cover both ways of
  // copying row by row.
  totals.row_copy_us += elapsed;
  totals.row_copy_bytes += copied;
  const uint64_t rows_touched = row - first_row;
  // Reached when the run has no more rows but the request still wants bytes.
  if (copied != len) {
    VLOG(2) << "byte_range.strided.direct_gather_short_copy run_index=" << i
            << " source_index=" << run.source_index << " requested=" << len
            << " copied=" << copied << " rows_touched=" << rows_touched
            << " duration_us=" << elapsed;
    return absl::DataLossError("direct gather short copy");
  }
  // Each memcpy counts as one base read although read_at is not called. These counters are updated
  // only after the whole request has been copied.
  counters_.base_read_calls.fetch_add(copies, std::memory_order_relaxed);
  counters_.base_read_bytes.fetch_add(len, std::memory_order_relaxed);
  if (VLOG_IS_ON(2)) {
    const uint64_t first_src =
        run.src_begin + first_row * run.src_stride + run_offset % run.row_len;
    VLOG(2) << "byte_range.strided.direct_gather run_index=" << i
            << " source_index=" << run.source_index << " forced=0 rows_touched=" << rows_touched
            << " bytes=" << len << " memcpy_calls=" << copies << " duration_us=" << elapsed
            << " tid=" << common::thread_id() << " cpu=" << common::current_cpu()
            << " source_base_numa=" << common::numa_node_of(base)
            << " first_src_addr_numa=" << common::numa_node_of(base + first_src)
            << " dst_numa=" << common::numa_node_of(dst);
  }
  return len;
}

// Returns a filled block that contains `row` and leaves it in the cache. `row` must be below
// run.rows, which the caller checks, or the subtraction from run.rows would wrap.
// ResourceExhausted, returned when not even a single row can be given memory, is the caller's
// signal to change over to row copies.
absl::StatusOr<std::shared_ptr<ByteRangeMappedSource::StridedBlock>>
ByteRangeMappedSource::load_block_(size_t i, const ByteRangeRun& run, uint64_t row,
                                   BlockRequest& stats) {
  // A value of 0 is taken as 1, since the next line divides by it.
  const uint64_t per_block = run.rows_per_block == 0 ? 1 : run.rows_per_block;
  // Blocks start at multiples of per_block, so requests for neighbouring rows find the same block.
  // With 2048 rows per block and a run of 6000 rows, row 5000 gives first_row 4096 and 1904 rows,
  // cut short by the end of the run.
  uint64_t first_row = row - row % per_block;
  uint64_t block_rows = std::min(per_block, run.rows - first_row);
  // Halving keeps the block aligned to its original start but always holding `row`, so a
  // smaller block still makes progress: a halved block that left `row` out would pack nothing,
  // and the next miss would fail the same allocation and load the same block without end.
  auto halve = [&] {
    block_rows /= 2;
    if (block_rows == 0) return;
    // Moves the start on by whole halves until the half that holds `row`. From rows 4096 to 5999
    // with row 5000, the first halving keeps 4096 and 952 rows; the second gives 476 rows starting
    // at 4572.
    first_row += ((row - first_row) / block_rows) * block_rows;
    // Odd sizes leave a remainder: a run of 5 rows halved to 2 puts row 4 in a piece starting at
    // 4, where one row is left.
    block_rows = std::min(block_rows, run.rows - first_row);
  };
  std::shared_ptr<StridedBlock> block;
  uint64_t block_bytes = 0;
  bool reused = false;
  while (true) {
    // Both ways of shrinking, over the limit and failed allocation, end here once a single row has
    // been tried and halved to nothing.
    if (block_rows == 0) {
      return absl::ResourceExhaustedError("unable to allocate strided block buffer");
    }
    const uint64_t attempt_start = steady_now_ns();
    uint64_t gaps = 0;
    // The gap after the last row is not part of the block, so a run whose last row ends the source
    // is not read past its end. Three rows of 4096 at stride 8192 need 2 * 8192 + 4096 = 20480
    // bytes. An overflow becomes UINT64_MAX, which exceeds any smaller limit and leads to halving.
    const bool fits = !__builtin_mul_overflow(block_rows - 1, run.src_stride, &gaps) &&
                      gaps <= UINT64_MAX - run.row_len;
    block_bytes = fits ? gaps + run.row_len : UINT64_MAX;
    if (block_bytes > program_->strided_block_max_bytes) {
      stats.prepare_us += us_since(attempt_start);
      halve();
      continue;
    }
    const uint64_t pick_start = steady_now_ns();
    reused = false;
    // From here the block belongs to this call alone, so its fields and bytes can be written
    // without the mutex. If the read below fails, the block is dropped and not put back, since its
    // old contents no longer match its labels.
    block = block_cache_->take_unshared();
    reused = block != nullptr;
    if (block == nullptr) block = std::make_shared<StridedBlock>();
    stats.pick_us += us_since(pick_start);
    (reused ? stats.blocks_reused : stats.blocks_new) += 1;
    block->run_index = i;
    block->first_row = first_row;
    block->rows = block_rows;
    block->src_offset = run.src_begin + first_row * run.src_stride;
    const uint64_t resize_start = steady_now_ns();
    BlockAllocationHook hook = g_block_allocation_hook.load();
    // The hook is asked first and is given the size, so it can refuse large blocks and let smaller
    // ones through. When it refuses, the mapping is left untouched.
    const bool allocated = (hook == nullptr || !hook(block_bytes)) && block->bytes.resize(block_bytes);
    stats.resize_us += us_since(resize_start);
    stats.prepare_us += us_since(attempt_start);
    if (allocated) break;
    // Releases the block, along with any mapping it was recycled with, before a smaller one is
    // tried.
    block.reset();
    VLOG(2) << "byte_range.strided.block_alloc_retry run_index=" << i
            << " block_first_row=" << first_row << " block_rows=" << block_rows
            << " block_bytes=" << block_bytes;
    halve();
  }

  const uint64_t load_start = steady_now_ns();
  absl::StatusOr<uint64_t> n =
      read_base_(run.source_index, block->src_offset, block->bytes.data(), block_bytes);
  const uint64_t load_ns = steady_now_ns() - load_start;
  stats.load_us += load_ns / 1000;
  if (!n.ok()) {
    VLOG(2) << "byte_range.strided.cache_miss_read_failed run_index=" << i
            << " block_first_row=" << first_row << " block_rows=" << block_rows
            << " block_bytes=" << block_bytes << " duration_us=" << load_ns / 1000
            << " status=" << n.status();
    return n.status();
  }
  VLOG(2) << "byte_range.strided.cache_miss_loaded run_index=" << i
          << " block_first_row=" << first_row << " block_rows=" << block_rows
          << " block_bytes=" << block_bytes << " duration_us=" << load_ns / 1000;
  VLOG(2) << "byte_range.strided.block_summary run_index=" << i
          << " source_index=" << run.source_index << " block_first_row=" << first_row
          << " block_rows=" << block_rows << " block_bytes=" << block_bytes
          << " reused_block=" << (reused ? 1 : 0)
          << " block_pick_us=" << stats.pick_us << " block_resize_us=" << stats.resize_us
          << " block_prepare_us=" << stats.prepare_us << " block_load_us=" << load_ns / 1000
          << " block_load_throughput_mib_s="
          << (load_ns == 0 ? 0.0
                           : (static_cast<double>(block_bytes) / 1048576.0) /
                                 (static_cast<double>(load_ns) / 1e9));
  // Happens only after the read has succeeded, so lookup cannot return a block that is still being
  // filled. The caller keeps a second reference, which prevents recycling while it packs.
  block_cache_->put(block);
  ++stats.blocks_loaded;
  stats.block_bytes_total += block_bytes;
  return block;
}

// Each pass serves one block: look it up, load it on a miss, then pack the wanted rows.
// Throughout, p - run_offset equals len - remaining. With 2048 rows per block, a request for rows
// 2000 to 2100 takes two passes, rows 2000 to 2047 and then the rest from the block starting at
// 2048.
absl::StatusOr<uint64_t> ByteRangeMappedSource::read_through_block_cache_(
    size_t i, const ByteRangeRun& run, uint64_t run_offset, uint8_t* dst, uint64_t len,
    StridedTotals& totals) {
  const uint64_t start = steady_now_ns();
  BlockRequest stats;
  uint64_t p = run_offset;
  uint64_t remaining = len;
  while (true) {
    // Tested before any lookup, so a request that ends exactly at a block's last row does not load
    // the next block.
    if (remaining == 0) {
      const uint64_t total_us = us_since(start);
      VLOG(2) << "byte_range.strided.run_summary run_index=" << i
              << " source_index=" << run.source_index << " requested_bytes=" << len
              << " copied_bytes=" << len << " cache_hits=" << stats.cache_hits
              << " cache_misses=" << stats.cache_misses
              << " blocks_loaded=" << stats.blocks_loaded
              << " blocks_reused=" << stats.blocks_reused << " blocks_new=" << stats.blocks_new
              << " block_bytes_total=" << stats.block_bytes_total
              << " block_pick_us_total=" << stats.pick_us
              << " block_resize_us_total=" << stats.resize_us
              << " block_prepare_us_total=" << stats.prepare_us
              << " block_load_us_total=" << stats.load_us << " pack_us_total=" << stats.pack_us
              << " pack_memcpy_calls=" << stats.pack_memcpy_calls
              << " pack_bytes_total=" << stats.pack_bytes
              << " row_copy_us_total=" << stats.row_copy_us << " total_us=" << total_us;
      VLOG(2) << "byte_range.strided.end run_index=" << i << " copied=" << len
              << " duration_us=" << total_us;
      return len;
    }
    const uint64_t row = p / run.row_len;
    uint64_t column = p % run.row_len;
    // Guards load_block_, which subtracts the block's first row from run.rows.
    if (row >= run.rows) return absl::InternalError("strided run offset out of range");

    const uint64_t lookup_start = steady_now_ns();
    std::shared_ptr<StridedBlock> block = block_cache_->lookup(i, row);
    totals.cache_lookup_us += us_since(lookup_start);
    if (block != nullptr) {
      counters_.cache_hits.fetch_add(1, std::memory_order_relaxed);
      ++stats.cache_hits;
      VLOG(2) << "byte_range.strided.cache_hit run_index=" << i << " row=" << row
              << " block_first_row=" << block->first_row << " block_rows=" << block->rows;
    } else {
      counters_.cache_misses.fetch_add(1, std::memory_order_relaxed);
      ++stats.cache_misses;
      // stats keeps growing over the whole call, so only this load's share is added to the totals.
      const uint64_t prepare_before = stats.prepare_us, load_before = stats.load_us;
      absl::StatusOr<std::shared_ptr<StridedBlock>> loaded = load_block_(i, run, row, stats);
      totals.block_prepare_us += stats.prepare_us - prepare_before;
      totals.block_load_us += stats.load_us - load_before;
      if (!loaded.ok()) {
        // Running out of block memory is the one failure that is worked around; any other status
        // goes back to the caller.
        if (loaded.status().code() != absl::StatusCode::kResourceExhausted) {
          VLOG(2) << "byte_range.strided.block_load_failed run_index=" << i
                  << " local_offset=" << p << " remaining=" << remaining
                  << " status=" << loaded.status();
          return loaded.status();
        }
        uint8_t expected = 0;
        // Several threads can fail on the same run at once. Only the one that changes the flag
        // from 0 to 1 adds to the counter, so it counts runs and not requests.
        if (strided_fallback_flags_[i].compare_exchange_strong(expected, 1,
                                                               std::memory_order_acq_rel)) {
          counters_.strided_fallback_runs.fetch_add(1, std::memory_order_relaxed);
        }
        const uint64_t already = len - remaining;
        const uint64_t copy_start = steady_now_ns();
        // Bytes packed from earlier blocks are kept, and copying resumes at p. If 4096 of 8192
        // bytes are done, the remaining 4096 go to dst + 4096.
        absl::StatusOr<uint64_t> n = copy_strided_rows_(run, p, dst + already, remaining);
        const uint64_t copy_us = us_since(copy_start);
        totals.row_copy_us += copy_us;
        stats.row_copy_us += copy_us;
        if (!n.ok()) {
          VLOG(2) << "byte_range.strided.fallback_failed run_index=" << i
                  << " already_copied=" << already << " remaining=" << remaining
                  << " duration_us=" << copy_us << " status=" << n.status();
          return n.status();
        }
        totals.row_copy_bytes += *n;
        VLOG(2) << "byte_range.strided.fallback_done run_index=" << i
                << " already_copied=" << already << " fallback_copied=" << *n
                << " duration_us=" << copy_us;
        return already + *n;
      }
      block = *std::move(loaded);
    }

    const uint64_t pack_start = steady_now_ns();
    uint64_t packed = 0;
    uint64_t r = row;
    uint8_t* out = dst + (len - remaining);
    // Stops at the end of the block or of the request, whichever comes first. The block contains
    // `row`, so at least one piece is copied on every pass and the outer loop must end.
    while (remaining > 0 && r < block->first_row + block->rows) {
      const uint64_t take = std::min(run.row_len - column, remaining);
      // The block keeps the source's layout, gaps included, so rows are src_stride apart in it
      // while the output is dense. With first_row 2048, row 2050 at stride 8192 begins 16384 bytes
      // into the block.
      std::memcpy(out + packed, block->bytes.data() + (r - block->first_row) * run.src_stride + column,
                  take);
      ++stats.pack_memcpy_calls;
      packed += take;
      remaining -= take;
      p += take;
      column = 0;
      ++r;
    }
    counters_.pack_bytes.fetch_add(packed, std::memory_order_relaxed);
    const uint64_t pack_us = us_since(pack_start);
    stats.pack_us += pack_us;
    stats.pack_bytes += packed;
    totals.pack_us += pack_us;
    totals.pack_bytes += packed;
    VLOG(2) << "byte_range.strided.pack_block run_index=" << i
            << " block_first_row=" << block->first_row << " block_rows=" << block->rows
            << " packed_bytes=" << packed << " duration_us=" << pack_us;
  }
}

// Needs no block memory: it issues one read_at for each row or part of a row, straight into dst.
// It serves both the request that first fails to get a block and later requests that find the flag
// set.
absl::StatusOr<uint64_t> ByteRangeMappedSource::copy_strided_rows_(const ByteRangeRun& run,
                                                                   uint64_t run_offset,
                                                                   uint8_t* dst, uint64_t len) {
  const uint64_t start = steady_now_ns();
  if (len == 0) {
    VLOG(2) << "byte_range.strided.row_copy bytes=0 source_index=" << run.source_index
            << " run_offset=" << run_offset << " duration_us=0";
    return 0;
  }
  if (run.source_index >= sources_.size()) {
    VLOG(2) << "byte_range.strided.row_copy invalid_source source_index=" << run.source_index
            << " source_count=" << sources_.size() << " run_offset=" << run_offset
            << " bytes=" << len;
    return absl::InvalidArgumentError("ByteRangeMappedSource source index out of range");
  }
  if (run.row_len == 0) {
    VLOG(2) << "byte_range.strided.row_copy invalid_row_len source_index=" << run.source_index
            << " run_offset=" << run_offset << " bytes=" << len;
    return absl::InternalError("invalid strided run row length");
  }
  SeekableSource& source = *sources_[run.source_index];
  const uint64_t first_row = run_offset / run.row_len;
  uint64_t row = first_row;
  uint64_t column = run_offset % run.row_len;
  uint64_t copied = 0;
  while (copied < len && row < run.rows) {
    const uint64_t take = std::min(run.row_len - column, len - copied);
    const uint64_t src = run.src_begin + column + row * run.src_stride;
    // Counted before the read, so failed and short reads are included in the calls, while the byte
    // counter below grows only after a complete piece.
    counters_.base_read_calls.fetch_add(1, std::memory_order_relaxed);
    absl::StatusOr<uint64_t> n = source.read_at(src, dst + copied, take);
    if (!n.ok()) {
      VLOG(2) << "byte_range.strided.row_copy read_failed source_index=" << run.source_index
              << " row=" << row << " src_offset=" << src << " bytes=" << take
              << " duration_us=" << us_since(start) << " status=" << n.status();
      return n.status();
    }
    // A short piece is an error because the next row is written right behind it, and accepting it
    // would leave wrong bytes in the output.
    if (*n != take) {
      VLOG(2) << "byte_range.strided.row_copy short_read source_index=" << run.source_index
              << " row=" << row << " src_offset=" << src << " requested=" << take
              << " got=" << *n << " duration_us=" << us_since(start);
      return absl::DataLossError("short read while executing strided row copy");
    }
    counters_.base_read_bytes.fetch_add(take, std::memory_order_relaxed);
    copied += take;
    column = 0;
    ++row;
  }
  VLOG(2) << "byte_range.strided.row_copy done source_index=" << run.source_index
          << " first_row=" << first_row << " bytes=" << copied
          << " rows_touched=" << row - first_row << " duration_us=" << us_since(start);
  // The count falls below len when the run's rows end first, so the result tells how much of dst
  // was filled.
  return copied;
}

}  // namespace marrowgate::store::loader

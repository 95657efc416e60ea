// Slices are indexed 0 .. total_slices - 1 across the slab list; a slab's slices start at
// base + i * chunk_size. The free set is a stack of indices plus a per-slice flag, so taking and
// returning a slice cost O(1) and a pointer is checked arithmetically.
//
// Registration order: page-lock outside the mutex, then publish host_registered under it; a
// failed registration unregisters what it had registered before returning.
#include "core/common/memory/pinned_buffer_pool.h"

#include <linux/mempolicy.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

namespace marrowgate::common::memory {
namespace {

// Slice sizes are multiples of this and slabs start on a 4096-byte boundary, so every slice
// address is a multiple of 512 too.
constexpr size_t kSliceAlignment = 512;
constexpr size_t kSlabAlignment = 4096;
constexpr size_t kPageBytes = 4096;
constexpr absl::Duration kWaitLogInterval = absl::Seconds(5);
// Upper limit on a single wait, so a waiting allocate looks at the clock and the free count again
// even when no signal arrives.
constexpr absl::Duration kWaitRecheck = absl::Seconds(1);

std::string log_prefix(const std::string& name) {
  return name.empty() ? std::string("PinnedBufferPool")
                      : absl::StrCat("PinnedBufferPool[name=", name, "]");
}

absl::string_view context_text(absl::string_view request_context) {
  return request_context.empty() ? absl::string_view("<unspecified>") : request_context;
}

// need - free as the caller-visible count of missing slices, saturated to the int range.
int missing_slices(uint64_t need, uint64_t free) {
  const uint64_t missing = need - free;  // callers guarantee need > free
  return missing > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(missing);
}

// Binds [base, base + size) to one NUMA node; on success optionally touches every page.
void bind_to_numa_node(void* base, size_t size, int32_t numa_node, bool prefault) {
  // Each mask word covers 64 nodes: node 70 needs 70 / 64 + 1 = 2 words and sets bit 70 % 64 = 6
  // of the second.
  const size_t words = static_cast<size_t>(numa_node) / 64 + 1;
  std::vector<unsigned long> mask(words, 0);
  mask[static_cast<size_t>(numa_node) / 64] = 1UL << (static_cast<size_t>(numa_node) % 64);
  const long rc = syscall(SYS_mbind, base, size, MPOL_BIND, mask.data(), 64 * words, 0);
  if (rc != 0) {
    PLOG(WARNING) << "PinnedBufferPool: mbind(MPOL_BIND) failed (numa_node=" << numa_node << ")";
    // Binding is best effort: the slab keeps its default placement, is not prefaulted, and pool
    // creation goes on.
    return;
  }
  if (!prefault) return;
  // The writes go through volatile so that the compiler cannot drop them. They overwrite the
  // memory, which is fine only because no slice has been handed out yet.
  auto* bytes = static_cast<volatile uint8_t*>(base);
  for (size_t off = 0; off < size; off += kPageBytes) bytes[off] = 0;
  bytes[size - 1] = 0;
}

}  // namespace

absl::StatusOr<std::shared_ptr<PinnedBufferPool>> PinnedBufferPool::create(size_t total_size,
                                                                           size_t chunk_size) {
  return create(total_size, chunk_size, Options{});
}

absl::StatusOr<std::shared_ptr<PinnedBufferPool>> PinnedBufferPool::create(size_t total_size,
                                                                           size_t chunk_size,
                                                                           Options options) {
  // LOG(FATAL) ends the process, so zero sizes never come back as a status, and the divisions
  // below can count on a nonzero chunk_size.
  if (chunk_size == 0) LOG(FATAL) << "PinnedBufferPool: chunk_size must be > 0";
  if (total_size == 0) LOG(FATAL) << "PinnedBufferPool: total_size must be > 0";
  const std::string prefix = log_prefix(options.name);

  if (chunk_size % kSliceAlignment != 0) {
    // For example, 1000 becomes (1000 / 512 + 1) * 512 = 1024.
    const size_t rounded = (chunk_size / kSliceAlignment + 1) * kSliceAlignment;
    LOG(WARNING) << prefix << ": chunk_size " << chunk_size << " is not aligned to "
                 << kSliceAlignment << " bytes, rounding up to " << rounded;
    chunk_size = rounded;
  }
  // Rounds up without a sum that could overflow: a total of 10000 with 4096-byte slices gives 2 +
  // 1 = 3 slices, a slab of 12288 bytes.
  const size_t count = total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
  size_t slab_size = 0;
  size_t alloc_size = 0;
  // The builtins return true on wraparound; base then stays null and the request ends in the same
  // error as a failed allocation.
  const bool too_large = __builtin_mul_overflow(count, chunk_size, &slab_size) ||
                         __builtin_add_overflow(slab_size, kSlabAlignment - 1, &alloc_size);
  if (!too_large && slab_size != total_size) {
    LOG(WARNING) << prefix << ": total_size " << total_size
                 << " is not a multiple of aligned chunk_size " << chunk_size
                 << ", actual pool size will be " << slab_size;
  }
  VLOG(1) << "Creating PinnedBufferPool with " << count << " buffers of " << chunk_size << " bytes"
          << " (aligned for DIRECT_IO)";

  // aligned_alloc wants a size that is a multiple of the alignment; the slab itself stays
  // count * chunk_size bytes.
  void* base = nullptr;
  if (!too_large) {
    // alloc_size already includes the extra 4095, so cutting it down to a multiple of 4096 rounds
    // the slab size up: 512 + 4095 = 4607 becomes 4096.
    alloc_size -= alloc_size % kSlabAlignment;
    base = std::aligned_alloc(kSlabAlignment, alloc_size);
  }
  if (base == nullptr) {
    const std::string message =
        absl::StrCat("PinnedBufferPool: aligned_alloc failed for slab size ", slab_size);
    LOG(ERROR) << message;
    return absl::InternalError(message);
  }
  // Has to come before registration: page-locking brings the pages into memory, and the binding
  // steers only pages that are not there yet.
  if (options.numa_node >= 0) {
    bind_to_numa_node(base, slab_size, options.numa_node, options.numa_prefault);
  }
  // A pool created without registration is still returned, but its allocate refuses requests until
  // ensure_host_registered succeeds.
  if (options.register_host) {
    const absl::Status registered = cuda::host_register(base, slab_size, 0);
    if (!registered.ok()) {
      // No pool object owns the slab yet, so it must be freed here.
      std::free(base);
      const std::string message =
          absl::StrCat("PinnedBufferPool: cudaHostRegister failed: ", registered.message());
      LOG(ERROR) << message;
      return absl::InternalError(message);
    }
  }

  std::shared_ptr<PinnedBufferPool> pool(
      new PinnedBufferPool(chunk_size, std::move(options.name), options.clock));
  absl::MutexLock lock(&pool->mu_);
  pool->slabs_.push_back(Slab{Region{base, slab_size}, 0});
  pool->is_free_.assign(count, 1);
  pool->free_.reserve(count);
  // Lowest addresses on top of the stack, so a fresh pool hands out the slab front first.
  for (size_t i = count; i > 0; --i) pool->free_.push_back(i - 1);
  pool->host_registered_ = options.register_host;
  return pool;
}

// The clock is kept as a pointer, so one passed in must outlive the pool; null selects the real
// clock. prefix_ is built from the member name_, since the parameter has been moved from, and so
// name_ must be declared before it.
PinnedBufferPool::PinnedBufferPool(size_t chunk_size, std::string name, const IWaitClock* clock)
    : chunk_size_(chunk_size),
      name_(std::move(name)),
      prefix_(log_prefix(name_)),
      clock_(clock != nullptr ? clock : &IWaitClock::real()) {}

// Does not wait for slices that are still out: every pointer handed out dies with the pool.
PinnedBufferPool::~PinnedBufferPool() {
  std::vector<Slab> slabs;
  bool registered = false;
  {
    absl::MutexLock lock(&mu_);
    slabs = slabs_;
    registered = host_registered_;
    host_registered_ = false;
  }
  if (registered) {
    for (const Slab& slab : slabs) {
      // Must precede the free below, or the runtime would still hold a registration for memory
      // that the allocator can give to someone else.
      const absl::Status status = cuda::host_unregister(slab.region.base);
      if (!status.ok()) {
        LOG(ERROR) << "Failed to unregister CUDA host memory: " << status.message();
      }
    }
  }
  for (const Slab& slab : slabs) std::free(slab.region.base);
}

// Maps an address to its slice index, or to -1 when it lies outside the slabs or not at the start
// of a slice. With a base of 0x10000 and 4096-byte slices, 0x12000 is offset 8192 and so slice 2,
// while 0x12010 gives -1. Takes no lock itself; the caller holds mu_.
int64_t PinnedBufferPool::slice_index_(const void* p) const {
  const auto addr = reinterpret_cast<uintptr_t>(p);
  for (const Slab& slab : slabs_) {
    const auto base = reinterpret_cast<uintptr_t>(slab.region.base);
    if (addr < base || addr - base >= slab.region.length) continue;
    const uintptr_t offset = addr - base;
    if (offset % chunk_size_ != 0) return -1;
    return static_cast<int64_t>(slab.first_slice + offset / chunk_size_);
  }
  return -1;
}

// The inverse of slice_index_, also called with mu_ held. Indices popped from free_ lie within a
// slab, so allocate does not meet the null return.
void* PinnedBufferPool::slice_ptr_(size_t index) const {
  for (const Slab& slab : slabs_) {
    const size_t slices = slab.region.length / chunk_size_;
    if (index >= slab.first_slice && index < slab.first_slice + slices) {
      return static_cast<uint8_t*>(slab.region.base) + (index - slab.first_slice) * chunk_size_;
    }
  }
  return nullptr;
}

// Takes all the slices needed or none. Returns 0 on success, -1 for zero bytes or an unregistered
// pool, and otherwise the positive number of slices that were missing; out is changed only on
// success. A timeout of zero or less means no waiting.
int PinnedBufferPool::allocate(size_t bytes, std::vector<void*>* out,
                               const std::chrono::milliseconds& timeout,
                               absl::string_view request_context) {
  const absl::string_view ctx = context_text(request_context);
  if (bytes == 0) {
    LOG(ERROR) << prefix_ << " allocate: size is zero"
               << " request_context=" << ctx;
    return -1;
  }
  // Computed in 64 bits: a request larger than any pool stays a large positive count.
  const uint64_t need = bytes / chunk_size_ + (bytes % chunk_size_ != 0 ? 1 : 0);
  const bool waits = timeout.count() > 0;
  uint64_t free_after = 0;
  uint64_t total = 0;
  {
    absl::MutexLock lock(&mu_);
    if (!host_registered_) {
      LOG(ERROR) << prefix_ << " allocate rejected before host registration completed"
                 << " request_context=" << ctx;
      return -1;
    }
    // is_free_ holds one flag per slice, taken or not, so its size is the pool's total; only free_
    // shrinks and grows.
    total = is_free_.size();
    if (!waits) {
      if (free_.size() < need) {
        ++budget_exhausted_;
        const uint64_t free = free_.size();
        LOG(ERROR) << prefix_ << " out of memory: request_context=" << ctx
                   << " requested_bytes=" << bytes << " need_slices=" << need
                   << " free_slices=" << free << " total_slices=" << total
                   << " in_use_slices=" << (total - free);
        return missing_slices(need, free);
      }
    } else if (free_.size() < need) {
      ++waiters_;
      const absl::Time start = clock_->now();
      const absl::Time deadline = start + absl::FromChrono(timeout);
      absl::Time next_log = start + kWaitLogInterval;
      absl::Time now = start;
      bool satisfied = false;
      // The success test follows each wait and ends the loop before the deadline is looked at
      // again, so slices that come back just as time runs out still satisfy the request.
      while (!satisfied) {
        if (now >= deadline) break;
        if (now >= next_log) {
          LOG(WARNING) << prefix_ << " allocate still waiting: request_context=" << ctx
                       << " waited_ms=" << absl::ToInt64Milliseconds(now - start)
                       << " requested_bytes=" << bytes << " need_slices=" << need
                       << " free_slices=" << free_.size() << " total_slices=" << total
                       << " in_use_slices=" << (total - free_.size()) << " waiters=" << waiters_;
          next_log = now + kWaitLogInterval;
        }
        // Sleeps for a second or until the deadline, whichever is nearer: with 300 ms left it asks
        // for 300 ms.
        clock_->wait(freed_, mu_, std::min(now + kWaitRecheck, deadline) - now);
        now = clock_->now();
        // Being woken promises nothing, as another caller may have taken the slices first. Waiters
        // are not queued, so a small request can overtake a large one.
        satisfied = free_.size() >= need;
      }
      --waiters_;
      if (!satisfied) {
        ++acquire_timeouts_;
        // A timeout counts in both counters, a refusal without waiting only in this one.
        ++budget_exhausted_;
        const uint64_t free = free_.size();
        LOG(WARNING) << prefix_ << " allocate timed out: request_context=" << ctx
                     << " waited_ms=" << absl::ToInt64Milliseconds(now - start)
                     << " timeout_ms=" << timeout.count() << " requested_bytes=" << bytes
                     << " need_slices=" << need << " free_slices=" << free
                     << " total_slices=" << total << " in_use_slices=" << (total - free);
        return missing_slices(need, free);
      }
    }
    out->clear();
    out->resize(need);
    for (void*& slot : *out) {
      // The slice returned last is handed out first. The stack and the flag change together under
      // mu_; the double-return check in deallocate and the in-use count depend on the two
      // agreeing.
      const size_t index = free_.back();
      free_.pop_back();
      is_free_[index] = 0;
      slot = slice_ptr_(index);
    }
    free_after = free_.size();
  }
  // Logged after the mutex is released, from counts copied while it was held.
  VLOG(1) << "PinnedBufferPool Allocate " << out->size() << " buffers"
          << " free buffers " << free_after << " total buffers " << total
          << " request_context=" << ctx << (waits ? " (with timeout)" : "");
  return 0;
}

int PinnedBufferPool::deallocate(const std::vector<void*>& buffers) {
  // Every valid slice of the batch is freed, those after a bad pointer too: stopping at the first
  // bad one would leave the slices after it held for good, since the caller, told only that the
  // call failed, cannot know which of its slices came back. Waiters are woken whenever a slice
  // did come back, so that none waits up to a second for it.
  bool refused = false;
  {
    absl::MutexLock lock(&mu_);
    size_t freed = 0;
    for (void* p : buffers) {
      const int64_t index = slice_index_(p);
      if (index < 0) {
        LOG(ERROR) << "Buffer not found in pool";
        refused = true;
        continue;
      }
      if (is_free_[static_cast<size_t>(index)] != 0) {
        // Also catches a pointer listed twice in one batch.
        LOG(ERROR) << "Buffer already in free list";
        refused = true;
        continue;
      }
      is_free_[static_cast<size_t>(index)] = 1;
      free_.push_back(static_cast<size_t>(index));
      ++freed;
    }
    // Wakes all waiters because they need different amounts: a single signal could reach one that
    // still lacks slices while another could have gone ahead. An empty batch signals as well,
    // which only costs a recheck.
    if (freed > 0 || !refused) freed_.SignalAll();
  }
  // The valid slices of the batch are already free at this point, so a caller must not pass the
  // same batch again: by then a slice may belong to someone else.
  if (refused) return -1;
  VLOG(1) << "Deallocated " << buffers.size() << " buffers";
  return 0;
}

// Page-locks the slabs of a pool created without registration, which opens it to allocate. Does
// nothing once the pool is registered.
absl::Status PinnedBufferPool::ensure_host_registered() {
  std::vector<Slab> slabs;
  {
    absl::MutexLock lock(&mu_);
    if (host_registered_) return absl::OkStatus();
    // Works on a copy so that mu_ is not held during the registration calls.
    slabs = slabs_;
  }
  for (size_t i = 0; i < slabs.size(); ++i) {
    const absl::Status status =
        cuda::host_register(slabs[i].region.base, slabs[i].region.length, 0);
    if (status.ok()) continue;
    // Undoes slabs 0 to i - 1: if the third slab fails, i is 2 and the first two are unregistered,
    // so that a later call can start over from the first slab.
    for (size_t j = 0; j < i; ++j) {
      const absl::Status undone = cuda::host_unregister(slabs[j].region.base);
      if (!undone.ok()) {
        LOG(ERROR) << "PinnedBufferPool rollback host_unregister failed: " << undone.message();
      }
    }
    return status;
  }
  absl::MutexLock lock(&mu_);
  host_registered_ = true;
  return absl::OkStatus();
}

uint64_t PinnedBufferPool::free_bytes() const {
  absl::MutexLock lock(&mu_);
  // Counts whole free slices at the rounded chunk size, so it can exceed what the requested
  // total_size would suggest.
  return free_.size() * chunk_size_;
}

uint64_t PinnedBufferPool::total_slices() const {
  absl::MutexLock lock(&mu_);
  return is_free_.size();
}

uint64_t PinnedBufferPool::free_slices() const {
  absl::MutexLock lock(&mu_);
  return free_.size();
}

uint64_t PinnedBufferPool::in_use_slices() const {
  absl::MutexLock lock(&mu_);
  // Derived from the two containers rather than counted separately: 8 flags and 3 free indices
  // mean 5 slices in use.
  return is_free_.size() - free_.size();
}

// The number of allocate calls waiting right now; it falls again, unlike the two counters below,
// which only grow.
uint64_t PinnedBufferPool::waiters() const {
  absl::MutexLock lock(&mu_);
  return waiters_;
}

uint64_t PinnedBufferPool::acquire_timeouts() const {
  absl::MutexLock lock(&mu_);
  return acquire_timeouts_;
}

// Includes the timeouts, so it is never below acquire_timeouts when both are read at the same
// moment.
uint64_t PinnedBufferPool::budget_exhausted() const {
  absl::MutexLock lock(&mu_);
  return budget_exhausted_;
}

// Returns copies of the address ranges, not ownership: the memory they name lasts only as long as
// the pool.
std::vector<PinnedBufferPool::Region> PinnedBufferPool::regions() const {
  absl::MutexLock lock(&mu_);
  std::vector<Region> out;
  out.reserve(slabs_.size());
  for (const Slab& slab : slabs_) out.push_back(slab.region);
  return out;
}

// Any address inside a slab matches, not just the start of a slice as in slice_index_, and whether
// the slice is free plays no part.
std::optional<PinnedBufferPool::Region> PinnedBufferPool::find_region(const void* addr) const {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  absl::MutexLock lock(&mu_);
  for (const Slab& slab : slabs_) {
    const auto base = reinterpret_cast<uintptr_t>(slab.region.base);
    // The end is exclusive: with a length of 8192, offset 8191 matches and 8192 does not.
    if (base <= a && a - base < slab.region.length) return slab.region;
  }
  return std::nullopt;
}

}  // namespace marrowgate::common::memory

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "core/common/wait_clock.h"

namespace marrowgate::common::memory {

// The node's supply of page-locked host memory: one slab cut into fixed-size slices (a multiple
// of 512 bytes, so every slice can serve as a direct-I/O buffer). A request for N bytes receives
// ceil(N / chunk_size) separate, not necessarily adjacent slices. The slab is page-locked with
// the GPU runtime at construction or later through ensure_host_registered; until then every
// allocation is refused.
//
// Thread-safe: one mutex guards the slices, the registration flag and the counters; waiting
// allocations block on a condition variable that a free wakes. The GPU runtime is called outside
// the mutex. Held through std::shared_ptr; the pool owns its slab and frees it on destruction
// (slices still held by users are not waited for).
class PinnedBufferPool {
 public:
  struct Options {
    std::string name;            // diagnostic name, shown as "[name=...]" when non-empty
    int32_t numa_node = -1;      // NUMA node to bind the slab to; negative: no binding
    bool numa_prefault = false;  // after a successful binding, touch every page
    bool register_host = true;  // page-lock at construction; false: wait for ensure_host_registered
    const IWaitClock* clock = nullptr;  // time source of allocation waits; null: the real clock
  };

  struct Region {
    void* base = nullptr;
    size_t length = 0;
  };

  // Builds the pool. Zero sizes are a fatal check. A chunk_size that is not a multiple of 512 is
  // rounded up and a total_size that is not a multiple of the slice size is rounded up (both with
  // a warning). Fails with INTERNAL when the slab cannot be allocated or page-locked; no pool is
  // left behind then.
  static absl::StatusOr<std::shared_ptr<PinnedBufferPool>> create(size_t total_size,
                                                                  size_t chunk_size,
                                                                  Options options);
  // Unnamed, unbound, page-locked at once.
  static absl::StatusOr<std::shared_ptr<PinnedBufferPool>> create(size_t total_size,
                                                                  size_t chunk_size);

  PinnedBufferPool(const PinnedBufferPool&) = delete;
  PinnedBufferPool& operator=(const PinnedBufferPool&) = delete;
  ~PinnedBufferPool();

  // Hands out ceil(bytes / chunk_size) slices into *out. Returns 0 on success; -1 for a request
  // of zero bytes or a pool whose host registration has not completed; otherwise the number of
  // slices that were missing (need - free), with *out untouched. A positive timeout waits for
  // other holders to free slices, logging progress every 5 s; a request for more slices than the
  // pool holds is refused at once. request_context appears in the log lines.
  int allocate(size_t bytes, std::vector<void*>* out, const std::chrono::milliseconds& timeout,
               absl::string_view request_context = {});

  // Returns slices to the pool and wakes waiters. Every pointer is checked: foreign pointers and
  // slices that are already free are logged and skipped, every valid slice is freed, and the
  // result is -1 when any pointer was refused, else 0. So after the call none of the pointers is
  // held any more, whatever the result.
  int deallocate(const std::vector<void*>& buffers);

  // Page-locks every slab unless already done. On a failure the slabs registered so far are
  // unregistered again and the failure is returned; the call may be repeated. Must not run twice
  // at once on the same pool.
  absl::Status ensure_host_registered();

  uint64_t free_bytes() const;
  uint64_t total_slices() const;
  uint64_t free_slices() const;
  uint64_t in_use_slices() const;
  uint64_t waiters() const;           // allocate calls now waiting
  uint64_t acquire_timeouts() const;  // allocate calls that gave up at their timeout
  uint64_t budget_exhausted() const;  // allocate calls that failed for lack of slices

  std::vector<Region> regions() const;
  // The slab with base <= addr < base + length, if any. addr must not be null.
  std::optional<Region> find_region(const void* addr) const;

  size_t chunk_size() const { return chunk_size_; }
  const std::string& name() const { return name_; }

 private:
  struct Slab {
    Region region;
    size_t first_slice = 0;  // index of the slab's first slice in the slice tables
  };

  PinnedBufferPool(size_t chunk_size, std::string name, const IWaitClock* clock);

  // Index of the slice that starts at p, or -1 when p is no slice start of this pool.
  int64_t slice_index_(const void* p) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  void* slice_ptr_(size_t index) const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  const size_t chunk_size_;
  const std::string name_;
  const std::string prefix_;  // "PinnedBufferPool" or "PinnedBufferPool[name=...]"
  const IWaitClock* const clock_;

  mutable absl::Mutex mu_;
  absl::CondVar freed_;
  std::vector<Slab> slabs_ ABSL_GUARDED_BY(mu_);
  std::vector<uint8_t> is_free_ ABSL_GUARDED_BY(mu_);  // per slice: 1 when in the free set
  std::vector<size_t> free_ ABSL_GUARDED_BY(mu_);      // indices of the free slices
  bool host_registered_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t waiters_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t acquire_timeouts_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t budget_exhausted_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::common::memory

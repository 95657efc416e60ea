#pragma once

#include <atomic>

namespace marrowgate::common {

// Process-wide record of which host memory-management calls work on this machine, probed once on
// the first instance() call. Any thread may read a flag, or clear one after an operation it
// guards has failed, without a lock (relaxed atomics: no flag is ordered against another).
struct SystemCapabilities {
  std::atomic<bool> mlock_enabled{false};  // mlock works within the current RLIMIT_MEMLOCK
  std::atomic<bool> madv_free{false};      // madvise(MADV_FREE) is accepted
  std::atomic<bool> madv_pageout{false};   // never probed; stays false
  std::atomic<bool> madv_willneed{false};  // madvise(MADV_WILLNEED) is accepted

  // The one record; the first call (from any thread) runs both probes, concurrent first callers
  // wait for them.
  static SystemCapabilities& instance();

  // The probes themselves, for the first instance() call and for tests. probe_mlock maps no page
  // when the RLIMIT_MEMLOCK soft limit is 0.
  static bool probe_mlock();
  static void probe_madvise(SystemCapabilities& caps);
};

}  // namespace marrowgate::common

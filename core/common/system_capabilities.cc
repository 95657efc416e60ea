/*
 * Finds out which memory calls work on this host by trying them on one throwaway anonymous page.
 * instance() runs both probes once, keeps the answers in a shared record and logs them; a probe
 * that cannot get its page reports the call as unavailable.
 */
#include "core/common/system_capabilities.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

#include "glog/logging.h"

namespace marrowgate::common {
namespace {

size_t page_size() {
  // sysconf returns -1 on failure, which must not be converted into a huge size_t.
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

void* map_page(size_t size) {
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

// True when madvise(advice) succeeds on a fresh anonymous page.
bool advice_accepted(int advice) {
  const size_t size = page_size();
  void* page = map_page(size);
  if (page == nullptr) return false;
  const bool ok = madvise(page, size, advice) == 0;
  munmap(page, size);
  return ok;
}

const char* flag_text(const std::atomic<bool>& flag) {
  return flag.load(std::memory_order_relaxed) ? "true" : "false";
}

}  // namespace

bool SystemCapabilities::probe_mlock() {
  bool enabled = false;
  struct rlimit limit = {};
  // Each failure path leaves enabled false: an unreadable limit, a limit of 0, no page, or a
  // refused mlock.
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    PLOG(WARNING) << "getrlimit(RLIMIT_MEMLOCK) failed";
  } else if (limit.rlim_cur != 0) {
    const size_t size = page_size();
    if (void* page = map_page(size); page != nullptr) {
      if (mlock(page, size) == 0) {
        // A failed munlock does not change the answer, and munmap drops the lock together with the
        // page.
        if (munlock(page, size) != 0) PLOG(WARNING) << "munlock probe unlock failed";
        enabled = true;
      }
      munmap(page, size);
    }
  }
  LOG(INFO) << "SystemCapabilities: mlock " << (enabled ? "enabled" : "disabled")
            << "; RLIMIT-based probe";
  return enabled;
}

void SystemCapabilities::probe_madvise(SystemCapabilities& caps) {
  caps.madv_willneed.store(advice_accepted(MADV_WILLNEED), std::memory_order_relaxed);
  caps.madv_free.store(advice_accepted(MADV_FREE), std::memory_order_relaxed);
  caps.madv_pageout.store(false, std::memory_order_relaxed);
  LOG(INFO) << "SystemCapabilities: MADV_WILLNEED=" << flag_text(caps.madv_willneed)
            << ", MADV_FREE=" << flag_text(caps.madv_free)
            << ", MADV_PAGEOUT=" << flag_text(caps.madv_pageout);
}

SystemCapabilities& SystemCapabilities::instance() {
  // A function-local static initialises once and makes concurrent first callers wait.
  static SystemCapabilities* caps = [] {
    // Never deleted, so references from instance() stay valid until the process ends, even in
    // static destructors.
    auto* record = new SystemCapabilities();
    // Relaxed stores are enough here: completing the static's initialisation publishes the results
    // to later callers.
    record->mlock_enabled.store(probe_mlock(), std::memory_order_relaxed);
    probe_madvise(*record);
    return record;
  }();
  return *caps;
}

}  // namespace marrowgate::common

#pragma once

#include <cstdint>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

struct ibv_mr;
struct ibv_pd;

namespace marrowgate::communicator::engine {

// Local write, remote read and relaxed ordering: the access of every staging registration.
inline constexpr int32_t kStagingMrAccess = 1048581;

// Deregisters one memory region through the run-time loaded verbs library: OK for null,
// Internal "Failed to dereg MR" when the library refuses.
absl::Status default_dereg_mr(ibv_mr* mr);

// One memory registration per (protection domain, region start), made on first request and kept
// until the cache is destroyed. Length and access are not part of the key: callers pass whole
// regions (a pinned slab, a VRAM pool) with one set of flags. Thread-safe; registration runs
// outside the mutex so that a slow one does not block lookups of other regions.
class MrCache {
 public:
  struct Hooks {
    // Registers; null means failure. Empty: the verbs library's registration.
    absl::AnyInvocable<ibv_mr*(ibv_pd*, void*, uint64_t, int32_t)> reg_mr;
    // Empty: default_dereg_mr.
    absl::AnyInvocable<absl::Status(ibv_mr*)> dereg_mr;
  };

  explicit MrCache(Hooks hooks = {});
  ~MrCache();
  MrCache(const MrCache&) = delete;
  MrCache& operator=(const MrCache&) = delete;

  // (registration or null, newly registered). A failed registration stores nothing, so the next
  // request tries again. pd and address must not be null.
  std::pair<ibv_mr*, bool> get_or_register(ibv_pd* pd, void* address, uint64_t length,
                                           int32_t access);

 private:
  Hooks hooks_;
  absl::Mutex mu_;
  absl::flat_hash_map<std::pair<ibv_pd*, void*>, ibv_mr*> table_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::engine

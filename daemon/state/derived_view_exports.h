#pragma once

#include <cstdint>

#include "absl/status/status.h"
#include "core/store/replica_key.h"

namespace marrowgate::daemon {

// The export budget of derived views that peers fetch from this daemon (the daemon's derived
// view export manager): the asynchronous no-lease mode reserves the bytes of a derived-view export
// before it loads and commits or cancels the reservation after. Keys name a view. Thread-safe.
class IDerivedViewExports {
 public:
  virtual ~IDerivedViewExports() = default;
  virtual absl::Status reserve(const store::loading::ReplicaKey& key, uint64_t bytes) = 0;
  // Waits for `bytes` of prepare budget; release_prepare_budget gives them back.
  virtual absl::Status acquire_prepare_budget(uint64_t bytes) = 0;
  virtual void release_prepare_budget(uint64_t bytes) = 0;
  virtual absl::Status commit(const store::loading::ReplicaKey& key) = 0;
  virtual absl::Status cancel(const store::loading::ReplicaKey& key) = 0;
  // Takes or refreshes the retention of an export that was not reserved.
  virtual absl::Status retain_or_refresh(const store::loading::ReplicaKey& key) = 0;
};

}  // namespace marrowgate::daemon

#pragma once

#include <cstdint>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

// The export budget of derived views that peers fetch from this daemon (the daemon's derived
// view export manager): the asynchronous no-lease mode reserves the bytes of a derived-view export
// before it loads and commits or cancels the reservation after. Keys name a view. Thread-safe.
class IDerivedViewExports {
 public:
  // Told once whether a preparation may go on: OK once its bytes are counted.
  using PrepareAdmission = absl::AnyInvocable<void(absl::Status)>;

  virtual ~IDerivedViewExports() = default;
  virtual absl::Status reserve(const store::loading::ReplicaKey& key, uint64_t bytes) = 0;
  // Counts `bytes` of prepare budget, then calls `admitted` with OK; release_prepare_budget gives
  // them back. No thread waits for budget meanwhile: a request admitted at once is told on the
  // calling thread, a queued one later on another; DeadlineExceeded when `deadline` passes first.
  virtual void acquire_prepare_budget(uint64_t bytes, absl::Time deadline,
                                      PrepareAdmission admitted) = 0;
  virtual void release_prepare_budget(uint64_t bytes) = 0;
  virtual absl::Status commit(const store::loading::ReplicaKey& key) = 0;
  virtual absl::Status cancel(const store::loading::ReplicaKey& key) = 0;
  // Takes or refreshes the retention of an export that was not reserved.
  virtual absl::Status retain_or_refresh(const store::loading::ReplicaKey& key) = 0;
};

}  // namespace marrowgate::daemon

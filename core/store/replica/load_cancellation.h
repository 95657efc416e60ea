#pragma once

#include <atomic>

#include "absl/status/status.h"

namespace marrowgate::store::replica {

// The failure of a load that the daemon's shutdown cancelled: Unavailable, so a client goes to
// another daemon or comes back later; is_load_cancelled tells it apart.
absl::Status load_cancelled();
bool is_load_cancelled(const absl::Status& status);

// The cancellation of every load the replicas of one runtime run, raised once when the daemon
// shuts down and read by each load at every read. Thread-safe; shared by the runtime and its
// replicas.
class LoadCancellation {
 public:
  // Cannot be undone.
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // OK until cancelled, load_cancelled() from then on. The first load that meets the
  // cancellation says so in the log, once for all loads: a shutdown that finds nothing loading
  // cancels nothing and logs nothing.
  absl::Status check();

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> reported_{false};
};

}  // namespace marrowgate::store::replica

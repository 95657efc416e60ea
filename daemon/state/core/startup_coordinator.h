#pragma once

#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::daemon {

// Readiness of the daemon's start-up: ready, in progress (with a phase text) or failed (with a
// status). check() is the gate of the daemon API: calls are refused while start-up is in progress
// or after it failed. Thread-safe: one mutex serialises every operation. Shared by the process
// entry, the application, the API and the deferred start-up thread.
class StartupCoordinator {
 public:
  enum class Phase { kListening = 0, kReady = 1, kFailed = 2 };

  // Start-up work begins: in progress with `phase_text`, any earlier failure cleared.
  void set_in_progress(std::string phase_text);
  void mark_ready();
  // Keeps the phase text.
  void mark_failed(absl::Status status);

  Phase phase() const;
  // OK when ready; UNAVAILABLE with the phase text (or "daemon startup still in progress") while in
  // progress; the failure (INTERNAL "daemon startup failed" for an OK one) after a failure.
  absl::Status check() const;

 private:
  enum class State { kReady, kInProgress, kFailed };

  mutable absl::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kReady;
  std::string phase_text_ ABSL_GUARDED_BY(mu_);
  absl::Status failure_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon

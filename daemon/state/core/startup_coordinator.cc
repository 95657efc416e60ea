/*
 * Holds one start-up state with its phase text and failure, and translates it into a phase or into
 * a status. A transition overwrites the state without looking at the previous one, so the last
 * call wins and a failed start-up can return to in progress or ready.
 */
#include "daemon/state/core/startup_coordinator.h"

#include <utility>

namespace marrowgate::daemon {

void StartupCoordinator::set_in_progress(std::string phase_text) {
  absl::MutexLock lock(&mu_);
  state_ = State::kInProgress;
  phase_text_ = std::move(phase_text);
  failure_ = absl::OkStatus();
}

void StartupCoordinator::mark_ready() {
  absl::MutexLock lock(&mu_);
  state_ = State::kReady;
  phase_text_.clear();
  failure_ = absl::OkStatus();
}

void StartupCoordinator::mark_failed(absl::Status status) {
  absl::MutexLock lock(&mu_);
  state_ = State::kFailed;
  failure_ = std::move(status);
}

StartupCoordinator::Phase StartupCoordinator::phase() const {
  absl::MutexLock lock(&mu_);
  switch (state_) {
    case State::kReady:
      return Phase::kReady;
    case State::kInProgress:
      return Phase::kListening;
    case State::kFailed:
      return Phase::kFailed;
  }
  // Reached only if state_ holds none of the declared values; that reads as failed, not as ready.
  return Phase::kFailed;
}

absl::Status StartupCoordinator::check() const {
  absl::MutexLock lock(&mu_);
  switch (state_) {
    case State::kReady:
      return absl::OkStatus();
    case State::kInProgress:
      return absl::UnavailableError(phase_text_.empty() ? "daemon startup still in progress"
                                                        : phase_text_);
    case State::kFailed:
      // An OK status given to mark_failed must not open the gate, so an error replaces it.
      return failure_.ok() ? absl::InternalError("daemon startup failed") : failure_;
  }
  return absl::InternalError("unknown daemon startup state");
}

}  // namespace marrowgate::daemon

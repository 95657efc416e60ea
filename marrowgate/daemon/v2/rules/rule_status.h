#pragma once

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace marrowgate::daemon::wire {

// The two answers of the wire rules' .cc files: a request malformed in itself, and a request that
// does not fit the state it names.
inline absl::Status invalid(absl::string_view message) {
  return absl::InvalidArgumentError(message);
}
inline absl::Status precondition(absl::string_view message) {
  return absl::FailedPreconditionError(message);
}

}  // namespace marrowgate::daemon::wire

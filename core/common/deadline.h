#pragma once

#include <chrono>

#include "absl/time/time.h"

namespace marrowgate::common {

// The timeout a deadline derived from `timeout` gets: `timeout` in whole nanoseconds (a fraction
// of a nanosecond dropped); at least one nanosecond, so that a spent budget still yields a
// deadline that is already due rather than none; at most a year, so that an unbounded timeout
// cannot overflow a time point.
absl::Duration deadline_timeout(absl::Duration timeout);

// The system-clock time point `deadline_timeout(timeout)` from now: the deadline form gRPC
// contexts and servers take.
std::chrono::system_clock::time_point system_deadline_after(absl::Duration timeout);

}  // namespace marrowgate::common

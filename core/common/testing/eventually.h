#pragma once

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace marrowgate::common::testing {

// For tests of threads and timers: polls `done` every millisecond until it holds or `bound` has
// passed, then answers whether it held. Always returns; the bound keeps a broken condition from
// hanging the test.
template <typename Done>
bool eventually(Done done, absl::Duration bound = absl::Seconds(10)) {
  const absl::Time deadline = absl::Now() + bound;
  while (!done()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(1));
  }
  return true;
}

}  // namespace marrowgate::common::testing

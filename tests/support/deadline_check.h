#pragma once

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace marrowgate::testing {

// Checks the deadline a test server recorded for a call whose client set it `budget` after a
// clock reading it took between `before` and `after` (the real time just before and just after
// the call). Only what holds on any machine, however loaded, is asserted. The server dates the
// timeout it receives from the call's arrival as its event loop last read the clock, and gRPC
// rounds the timeout it sends up (to 1% or better, plus its millisecond clock): so the recorded
// deadline lies within the client's window [before + budget, after + budget] widened on each
// side by the time the call took (`after - before`, which bounds both the time in flight and how
// stale the server's clock reading can be), and above by that rounding.
inline ::testing::AssertionResult deadline_within(absl::Time recorded, absl::Duration budget,
                                                  absl::Time before, absl::Time after) {
  const absl::Duration clocks = absl::Milliseconds(10);
  const absl::Duration spent = after - before;
  const absl::Time earliest = before + budget - spent - clocks;
  const absl::Time latest = after + budget + spent + budget / 50 + clocks;
  if (recorded >= earliest && recorded <= latest) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "recorded deadline " << absl::FormatTime(recorded) << " outside ["
         << absl::FormatTime(earliest) << ", " << absl::FormatTime(latest) << "] for a budget of "
         << absl::FormatDuration(budget);
}

}  // namespace marrowgate::testing

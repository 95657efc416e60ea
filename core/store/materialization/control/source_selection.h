#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

// The rules by which one AUTO materialization reselects its source: which failures start another
// attempt, how many attempts and how much time a request allows, how long each transport request
// may wait, and the status a request ends with once reselection is spent. Pure functions of
// their arguments and the steady clock; any thread.
namespace marrowgate::store::materialization::control {

using SteadyTime = std::chrono::steady_clock::time_point;

// Unavailable, NotFound, FailedPrecondition and DeadlineExceeded start another attempt; every
// other code ends the peer path at once.
bool is_reselectable_error(const absl::Status& status);

// The attempts a request allows: 64 without a budget (request_budget_ms < 1), else one per 50 ms
// of budget, at least 1, capped at 2147483647.
int32_t source_selection_attempt_budget(int64_t request_budget_ms);

// The steady-clock deadline of a request: none without a positive budget.
std::optional<SteadyTime> source_selection_deadline(int64_t request_budget_ms, SteadyTime now);

// Whether a deadline leaves at least 1 ms after `now` (always true without one).
bool deadline_leaves_time(const std::optional<SteadyTime>& deadline, SteadyTime now);

// Another attempt follows a failure when its code is reselectable, fewer than `attempt_budget`
// attempts failed so far, and the deadline (when there is one) leaves at least 1 ms.
bool should_reselect_source(const absl::Status& last_error, int32_t attempt,
                            const std::optional<SteadyTime>& deadline, int32_t attempt_budget);
bool should_reselect_source(const absl::Status& last_error, int32_t attempt,
                            const std::optional<SteadyTime>& deadline, int32_t attempt_budget,
                            SteadyTime now);

// How a request ends once reselection is spent: DeadlineExceeded "source reselection deadline
// exhausted for artifact_id=<id> attempts=<n>" when the deadline leaves less than 1 ms; else
// NotFound (when the last error was NotFound) or Unavailable "source reselection budget
// exhausted for artifact_id=<id> attempts=<n>".
absl::Status reselection_exhausted_status(std::string_view artifact_id, int32_t attempts,
                                          const std::optional<SteadyTime>& deadline,
                                          const absl::Status& last_error);
absl::Status reselection_exhausted_status(std::string_view artifact_id, int32_t attempts,
                                          const std::optional<SteadyTime>& deadline,
                                          const absl::Status& last_error, SteadyTime now);

// The waits of one transport request: the canonical wait (the request's, 30000 ms when it is
// below 1, cut to the whole milliseconds the deadline leaves, then clamped to 1 .. 4294967295)
// and the view probe's (at most 1000 ms). DeadlineExceeded "transport wait budget exhausted for
// artifact_id=<id>" when the deadline leaves less than 1 ms: then no request is made.
struct TransportWaits {
  uint32_t canonical_wait_timeout_ms = 0;
  uint32_t probe_timeout_ms = 0;
};
absl::StatusOr<TransportWaits> transport_waits(std::string_view artifact_id,
                                               int64_t transport_wait_timeout_ms,
                                               const std::optional<SteadyTime>& deadline,
                                               SteadyTime now);

}  // namespace marrowgate::store::materialization::control

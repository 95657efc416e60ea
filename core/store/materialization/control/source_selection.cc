#include "core/store/materialization/control/source_selection.h"

#include <algorithm>
#include <limits>
#include <string>

#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"

namespace marrowgate::store::materialization::control {
namespace {

constexpr auto kMinimumLeft = std::chrono::nanoseconds(1'000'000);
constexpr int64_t kDefaultTransportWaitMs = 30000;
constexpr int64_t kProbeTimeoutMs = 1000;
constexpr int64_t kBudgetMsPerAttempt = 50;
constexpr int32_t kAttemptsWithoutBudget = 64;

}  // namespace

bool is_reselectable_error(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kUnavailable:
    case absl::StatusCode::kNotFound:
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kDeadlineExceeded:
      return true;
    default:
      return false;
  }
}

int32_t source_selection_attempt_budget(int64_t request_budget_ms) {
  if (request_budget_ms < 1) return kAttemptsWithoutBudget;
  const int64_t attempts = std::max<int64_t>(1, request_budget_ms / kBudgetMsPerAttempt);
  return static_cast<int32_t>(std::min<int64_t>(attempts, std::numeric_limits<int32_t>::max()));
}

std::optional<SteadyTime> source_selection_deadline(int64_t request_budget_ms, SteadyTime now) {
  if (request_budget_ms <= 0) return std::nullopt;
  // A budget beyond what the clock can hold is no deadline in practice; saturate instead of
  // wrapping into the past.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now);
  if (request_budget_ms >= room.count()) return SteadyTime::max();
  return now + std::chrono::milliseconds(request_budget_ms);
}

bool deadline_leaves_time(const std::optional<SteadyTime>& deadline, SteadyTime now) {
  return !deadline.has_value() || (now < *deadline && *deadline - now >= kMinimumLeft);
}

bool should_reselect_source(const absl::Status& last_error, int32_t attempt,
                            const std::optional<SteadyTime>& deadline, int32_t attempt_budget) {
  return should_reselect_source(last_error, attempt, deadline, attempt_budget,
                                std::chrono::steady_clock::now());
}

bool should_reselect_source(const absl::Status& last_error, int32_t attempt,
                            const std::optional<SteadyTime>& deadline, int32_t attempt_budget,
                            SteadyTime now) {
  if (!is_reselectable_error(last_error) || attempt >= attempt_budget) return false;
  return deadline_leaves_time(deadline, now);
}

absl::Status reselection_exhausted_status(std::string_view artifact_id, int32_t attempts,
                                          const std::optional<SteadyTime>& deadline,
                                          const absl::Status& last_error) {
  return reselection_exhausted_status(artifact_id, attempts, deadline, last_error,
                                      std::chrono::steady_clock::now());
}

absl::Status reselection_exhausted_status(std::string_view artifact_id, int32_t attempts,
                                          const std::optional<SteadyTime>& deadline,
                                          const absl::Status& last_error, SteadyTime now) {
  const std::string suffix =
      absl::StrCat("artifact_id=", common::av(artifact_id), " attempts=", attempts);
  if (deadline.has_value() && !deadline_leaves_time(deadline, now)) {
    return absl::DeadlineExceededError(
        absl::StrCat("source reselection deadline exhausted for ", suffix));
  }
  const std::string message = absl::StrCat("source reselection budget exhausted for ", suffix);
  if (absl::IsNotFound(last_error)) return absl::NotFoundError(message);
  return absl::UnavailableError(message);
}

absl::StatusOr<TransportWaits> transport_waits(std::string_view artifact_id,
                                               int64_t transport_wait_timeout_ms,
                                               const std::optional<SteadyTime>& deadline,
                                               SteadyTime now) {
  int64_t wait =
      transport_wait_timeout_ms < 1 ? kDefaultTransportWaitMs : transport_wait_timeout_ms;
  if (deadline.has_value()) {
    if (!deadline_leaves_time(deadline, now)) {
      return absl::DeadlineExceededError(absl::StrCat(
          "transport wait budget exhausted for artifact_id=", common::av(artifact_id)));
    }
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
    wait = std::min(wait, left);
  }
  TransportWaits waits;
  waits.canonical_wait_timeout_ms =
      static_cast<uint32_t>(std::clamp<int64_t>(wait, 1, std::numeric_limits<uint32_t>::max()));
  waits.probe_timeout_ms =
      static_cast<uint32_t>(std::min<int64_t>(waits.canonical_wait_timeout_ms, kProbeTimeoutMs));
  return waits;
}

}  // namespace marrowgate::store::materialization::control

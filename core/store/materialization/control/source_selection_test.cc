#include "core/store/materialization/control/source_selection.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "gtest/gtest.h"

namespace marrowgate::store::materialization::control {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(SourceSelectionTest, RequestBudgetsGiveAttemptsAndDeadlines) {
  struct Case {
    int64_t budget_ms;
    int32_t attempts;
    bool deadline;
  };
  const Case cases[] = {
      {0, 64, false},
      {-5, 64, false},
      {49, 1, true},
      {50, 1, true},
      {100, 2, true},
      {107374182399, 2147483647, true},
      {107374182400, 2147483647, true},
      {INT64_MAX, 2147483647, true},
  };
  const auto now = steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget_ms);
    EXPECT_EQ(source_selection_attempt_budget(c.budget_ms), c.attempts);
    const std::optional<SteadyTime> deadline = source_selection_deadline(c.budget_ms, now);
    EXPECT_EQ(deadline.has_value(), c.deadline);
    if (deadline.has_value()) {
      EXPECT_GT(*deadline, now);  // a huge budget saturates instead of wrapping
    }
  }
  EXPECT_EQ(*source_selection_deadline(100, now), now + milliseconds(100));
}

TEST(SourceSelectionTest, OnlyReselectableFailuresWithinBudgetAndDeadlineReselect) {
  const auto far = std::optional<SteadyTime>(steady_clock::now() + std::chrono::hours(1));
  const auto spent =
      std::optional<SteadyTime>(steady_clock::now() + std::chrono::microseconds(500));
  const auto passed = std::optional<SteadyTime>(steady_clock::now() - milliseconds(1));
  struct Case {
    const char* name;
    absl::Status error;
    int32_t attempt;
    std::optional<SteadyTime> deadline;
    bool reselect;
  };
  const Case cases[] = {
      {"unavailable", absl::UnavailableError("x"), 0, std::nullopt, true},
      {"not_found", absl::NotFoundError("x"), 3, far, true},
      {"failed_precondition", absl::FailedPreconditionError("x"), 0, far, true},
      {"deadline_exceeded", absl::DeadlineExceededError("x"), 0, far, true},
      {"permission_denied", absl::PermissionDeniedError("x"), 0, std::nullopt, false},
      {"data_loss", absl::DataLossError("x"), 0, std::nullopt, false},
      {"cancelled", absl::CancelledError("x"), 0, std::nullopt, false},
      {"budget_spent", absl::UnavailableError("x"), 4, std::nullopt, false},
      {"under_1ms_left", absl::UnavailableError("x"), 0, spent, false},
      {"deadline_passed", absl::UnavailableError("x"), 0, passed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_reselect_source(c.error, c.attempt, c.deadline, /*attempt_budget=*/4),
              c.reselect);
  }
}

TEST(SourceSelectionTest, ExhaustionNamesTheDeadlineOrTheBudget) {
  const auto far = std::optional<SteadyTime>(steady_clock::now() + std::chrono::hours(1));
  const auto passed = std::optional<SteadyTime>(steady_clock::now() - milliseconds(1));
  struct Case {
    const char* name;
    std::optional<SteadyTime> deadline;
    absl::Status last_error;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"deadline", passed, absl::NotFoundError("x"), absl::StatusCode::kDeadlineExceeded,
       "source reselection deadline exhausted for artifact_id=mi2:a:b attempts=3"},
      {"not_found", far, absl::NotFoundError("x"), absl::StatusCode::kNotFound,
       "source reselection budget exhausted for artifact_id=mi2:a:b attempts=3"},
      {"other", std::nullopt, absl::UnavailableError("x"), absl::StatusCode::kUnavailable,
       "source reselection budget exhausted for artifact_id=mi2:a:b attempts=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s = reselection_exhausted_status("mi2:a:b", 3, c.deadline, c.last_error);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.message(), c.message);
  }
}

TEST(SourceSelectionTest, TransportWaitsFollowTheRequestAndTheDeadline) {
  const auto now = steady_clock::now();
  struct Case {
    const char* name;
    int64_t wait_ms;
    std::optional<SteadyTime> deadline;
    uint32_t canonical, probe;
  };
  const Case cases[] = {
      {"default", 0, std::nullopt, 30000, 1000},
      {"short", 300, std::nullopt, 300, 300},
      {"deadline_cuts", 30000, now + milliseconds(2500), 2500, 1000},
      {"deadline_under_wait", 2000, now + std::chrono::microseconds(1500), 1, 1},
      {"huge", INT64_MAX, std::nullopt, 4294967295u, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<TransportWaits> waits = transport_waits("mi2:a:b", c.wait_ms, c.deadline, now);
    ASSERT_TRUE(waits.ok()) << waits.status();
    EXPECT_EQ(waits->canonical_wait_timeout_ms, c.canonical);
    EXPECT_EQ(waits->probe_timeout_ms, c.probe);
  }
  absl::StatusOr<TransportWaits> spent =
      transport_waits("mi2:a:b", 0, now + std::chrono::microseconds(900), now);
  EXPECT_EQ(spent.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(spent.status().message(), "transport wait budget exhausted for artifact_id=mi2:a:b");
}

}  // namespace
}  // namespace marrowgate::store::materialization::control

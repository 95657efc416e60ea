/*
 * Runs scripted calls against the tracker on one thread and checks when its callback fires and
 * with what status. Every case builds a fresh tracker whose lambda records what it receives. One
 * table covers order and count, another the failure text, and a short test the conversion of an OK
 * status.
 */
#include "core/communicator/engine/mtcp_completion_tracker.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

// One scripted step: 'a' add_pending(n), 's' seal, 'o' ok segment, 'e' failed segment,
// 'f' fail_fast(status).
struct Step {
  char op;
  // Read only by the 'a' step.
  int32_t n = 0;
};

TEST(MtcpTransferCompletionTrackerTest, CompletesExactlyOnceWithTheRightStatus) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    absl::StatusCode want;  // kOk or the code of the one callback; fires_at = step index
    // Counted from 0: in all_ok_then_seal the reports at steps 1 to 3 take the count from 3 to 0,
    // and the seal at step 4 fires.
    int fires_at;           // -1: never
    // Compared in both directions, so an unexpected warning fails the case too.
    bool underflow = false;
  };
  const Case cases[] = {
      {"all_ok_then_seal", {{'a', 3}, {'o'}, {'o'}, {'o'}, {'s'}}, absl::StatusCode::kOk, 4},
      {"seal_then_reports_one_failed",
       {{'a', 2}, {'s'}, {'e'}, {'o'}},
       absl::StatusCode::kUnavailable,
       3},
      {"seal_with_nothing_added", {{'s'}}, absl::StatusCode::kOk, 0},
      {"zero_between_windows_needs_seal",
       {{'a', 1}, {'o'}, {'a', 2}, {'o'}, {'o'}, {'s'}},
       absl::StatusCode::kOk,
       5},
      {"fail_fast_wins_over_later_reports",
       {{'a', 2}, {'f'}, {'s'}, {'o'}, {'o'}},
       absl::StatusCode::kAborted,
       1},
      {"report_without_add_underflows", {{'o'}}, absl::StatusCode::kOk, -1, true},
      {"underflow_then_seal_completes", {{'o'}, {'s'}}, absl::StatusCode::kOk, 1, true},
      {"non_positive_adds_change_nothing", {{'a', 0}, {'a', -3}, {'s'}}, absl::StatusCode::kOk, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::memory::testing::LogCapture logs;
    std::vector<absl::Status> calls;
    int fired_at = -1;
    // Lives outside the loop because the lambda reads it by reference to learn which step is
    // running.
    int step_index = 0;
    MtcpTransferCompletionTracker tracker([&](absl::Status status) {
      calls.push_back(status);
      fired_at = step_index;
    });
    for (; step_index < static_cast<int>(c.steps.size()); ++step_index) {
      const Step& step = c.steps[step_index];
      switch (step.op) {
        case 'a':
          tracker.add_pending(step.n);
          break;
        case 's':
          tracker.seal();
          break;
        case 'o':
          tracker.segment_done(true);
          break;
        case 'e':
          tracker.segment_done(false);
          break;
        case 'f':
          tracker.fail_fast(absl::AbortedError("staging stopped"));
          break;
      }
    }
    // The wanted code is not compared for a case that must not fire.
    if (c.fires_at < 0) {
      EXPECT_TRUE(calls.empty());
    } else {
      // One call in total also proves that later completions are dropped: in
      // fail_fast_wins_over_later_reports the count reaches zero after seal at step 4, yet only
      // the call from step 1 is recorded.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].code(), c.want) << calls[0];
      EXPECT_EQ(fired_at, c.fires_at);
    }
    EXPECT_EQ(logs.count("MtcpTransferCompletionTracker pending segment underflow") > 0,
              c.underflow);
  }
}

TEST(MtcpTransferCompletionTrackerTest, FailFastWithOkBecomesInternal) {
  absl::Status got;
  MtcpTransferCompletionTracker tracker([&](absl::Status status) { got = status; });
  tracker.fail_fast(absl::OkStatus());
  // The status starts out OK, so a callback that never ran fails here as well.
  EXPECT_EQ(got, absl::InternalError("MTCP transfer fail_fast requires non-OK status"));
}

// The failure text names the first segment failure that gave a reason, if any did.
TEST(MtcpTransferCompletionTrackerTest, SegmentFailureStatusText) {
  struct Case {
    const char* name;
    // An empty string is a failure reported without a reason.
    std::vector<std::string> reasons;  // of the failed segments, in report order
    const char* want;
  };
  const Case cases[] = {
      {"no_reason", {""}, "MTCP send completed with segment failures"},
      {"first_reason_kept",
       {"", "the peer took too few bytes", "socket error"},
       "MTCP send completed with segment failures: the peer took too few bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status got;
    MtcpTransferCompletionTracker tracker([&](absl::Status status) { got = status; });
    // The extra one is for the successful report below: three reasons add 4 segments, 4 are
    // reported, and seal finds the count at zero.
    tracker.add_pending(static_cast<int32_t>(c.reasons.size()) + 1);
    tracker.segment_done(true);
    for (const std::string& reason : c.reasons) tracker.segment_done(false, reason);
    tracker.seal();
    EXPECT_EQ(got, absl::UnavailableError(c.want));
  }
}

}  // namespace
}  // namespace marrowgate::communicator::engine

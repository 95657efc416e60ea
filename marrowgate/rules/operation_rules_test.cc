/*
 * Checks the operation rules against fixed expectations: derived ids, terminal states, code names,
 * retry verdicts, reference filling and the progress throttle. Tables of cases drive the rules
 * that have many input variants, with SCOPED_TRACE naming the row that failed. The throttle tests
 * differ from the rest in that their calls build on each other, so the order of steps matters
 * there.
 */
#include "marrowgate/rules/operation_rules.h"

#include <limits>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace marrowgate::rules {
namespace {

using operation::v1::OperationRef;

// An error from a hashed id is turned into "" by value_or, so it shows up as a mismatch with the
// expected text instead of ending the test.
TEST(OperationIdTest, DerivesIdsByKind) {
  // Multihash texts computed independently: "b" + base32 of 0x12 0x20 + SHA-256 of the text.
  EXPECT_EQ(assembly_attempt_operation_id("att-1").value_or(""),
            "bciqhpdcecuvaezjkvmdr32j6mou4uzj3nu26biallxu2y65e4m4rz6y");
  EXPECT_EQ(seal_assembly_operation_id("asm-1").value_or(""),
            "bciqe2pp5xgc2yg2gvmco5ezjr4t5nc2wpyrbyriojcummxcbufstihy");
  EXPECT_EQ(publish_target_operation_id("wf-9"), "publish-target:wf-9");

  // One requested id is fed to three functions; the last three fields are their expected results,
  // with an empty optional for a member that gets no id.
  struct Case {
    const char* name;
    std::optional<std::string_view> requested;
    std::string single, set;
    std::optional<std::string> member;
  };
  // The first two rows differ only in their input, which pins down that an empty id behaves like a
  // missing one.
  const Case cases[] = {
      {"absent", std::nullopt, "prefetch-serving-binding:bind-1", "prefetch-serving-binding-set",
       std::nullopt},
      {"empty_is_absent", "", "prefetch-serving-binding:bind-1", "prefetch-serving-binding-set",
       std::nullopt},
      {"given", "op-7", "op-7", "op-7", "op-7:m0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefetch_serving_binding_operation_id(c.requested, "bind-1"), c.single);
    EXPECT_EQ(prefetch_serving_binding_set_operation_id(c.requested), c.set);
    EXPECT_EQ(serving_binding_set_member_operation_id(c.requested, "m0"), c.member);
  }
}

TEST(OperationStateTest, OnlySuccessFailedAndCancelledEndAWait) {
  // Runs past the three terminal numbers on both sides, so a state wrongly added to the rule
  // within 0 to 8 is caught.
  for (int state = 0; state <= 8; ++state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(is_terminal_operation_state(state), state == 3 || state == 4 || state == 5);
  }
}

// The numeric checks include both edges of the table, 0 and 16, and the first number beyond each
// edge.
TEST(OperationErrorTest, NamesCodesAndJudgesRetries) {
  EXPECT_EQ(status_code_name(0), "OK");
  EXPECT_EQ(status_code_name(absl::StatusCode::kFailedPrecondition), "FAILED_PRECONDITION");
  EXPECT_EQ(status_code_name(16), "UNAUTHENTICATED");
  EXPECT_EQ(status_code_name(17), "UNKNOWN");
  EXPECT_EQ(status_code_name(-1), "UNKNOWN");

  struct Case {
    absl::StatusCode code;
    bool assembly, publication;
  };
  // The three middle rows are the ones where the two rules disagree; they would fail if one rule
  // were replaced by the other.
  const Case cases[] = {
      {absl::StatusCode::kUnavailable, true, true},
      {absl::StatusCode::kDeadlineExceeded, true, true},
      {absl::StatusCode::kAborted, true, false},
      {absl::StatusCode::kInternal, true, false},
      {absl::StatusCode::kUnknown, true, false},
      {absl::StatusCode::kInvalidArgument, false, false},
      {absl::StatusCode::kResourceExhausted, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(status_code_name(c.code));
    EXPECT_EQ(is_retryable_assembly_failure(c.code), c.assembly);
    EXPECT_EQ(is_retryable_publication_failure(c.code), c.publication);
  }

  const operation::v1::OperationError error =
      make_operation_error(absl::UnavailableError("store down"), true);
  EXPECT_EQ(error.status_code(), "UNAVAILABLE");
  EXPECT_EQ(error.message(), "store down");
  EXPECT_TRUE(error.retryable());
}

// Covers the combinations of filled and empty: kind and fencing digest come from the caller, the
// artifact id is set on both sides and keeps the stored value, the recovery class is set only in
// the answer, and the scope id is empty on both sides.
TEST(OperationRefTest, FillsOnlyEmptyFieldsFromTheCallersCopy) {
  OperationRef known;
  known.set_operation_id("op");
  known.set_kind("seal_assembly");
  known.set_target_artifact_id("caller-artifact");
  known.set_fencing_digest("fence");
  OperationRef answer;
  answer.set_operation_id("op");
  answer.set_target_artifact_id("stored-artifact");
  answer.set_recovery_class("cluster_durable");
  fill_operation_ref(known, &answer);
  EXPECT_EQ(answer.kind(), "seal_assembly");
  EXPECT_EQ(answer.target_artifact_id(), "stored-artifact");
  EXPECT_EQ(answer.recovery_class(), "cluster_durable");
  EXPECT_EQ(answer.fencing_digest(), "fence");
  EXPECT_EQ(answer.authority_scope_id(), "");
}

TEST(HashingProgressThrottleTest, WritesFirstLastAndOncePerSecond) {
  struct Step {
    uint64_t done;
    int64_t now_ms;
    bool want;
  };
  // The rows form one sequence. The refused count 4 at 11400 still raises the highest count seen,
  // which is why 4 at 12500 is refused although 1500 ms have passed since the write at 11000.
  // Count 5 then passes, since refused calls did not restart the interval.
  const Step steps[] = {
      {1, 10'000, true},                       // first
      {2, 10'500, false},                      // too soon
      {3, 11'000, true},                       // 1000 ms after the last written
      {4, 11'400, false},                      // too soon, but seen
      {2, 12'500, false},                      // not above every count seen
      {4, 12'500, false},                      // equal to the highest seen, not above
      {5, 12'600, true},  {6, 12'700, false},  // too soon
      {10, 12'800, true},                      // the last: done equals total
      {10, 12'900, true},                      // equal to total is written again
  };
  // A single instance is shared by the whole sequence; a fresh one per step would accept each as
  // its first.
  HashingProgressThrottle throttle;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.done);
    EXPECT_EQ(throttle.should_write(step.done, /*total=*/10, step.now_ms), step.want);
  }
}

// Count 2 is an advance and not the total, so only the interval can refuse it. The two extreme
// clock values are chosen because their signed difference does not fit in 64 bits.
TEST(HashingProgressThrottleTest, ClockGoingBackDoesNotCountAsAnInterval) {
  HashingProgressThrottle throttle;
  EXPECT_TRUE(throttle.should_write(1, 10, std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(throttle.should_write(2, 10, std::numeric_limits<int64_t>::min()));
}

}  // namespace
}  // namespace marrowgate::rules

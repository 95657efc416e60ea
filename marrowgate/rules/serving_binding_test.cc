/*
 * Checks the serving binding rules: member equality, complete references, reservation expiry and
 * size, the fixed text forms, and how a set result is filled. The set tests share a fixture that
 * builds targets and successful statuses. They record members one at a time, finish the result,
 * and then read its two lists and the partial flag.
 */
#include "marrowgate/rules/serving_binding.h"

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::rules {
namespace {

using operation::v1::OperationStatus;
using operation::v1::PrefetchServingBindingResult;
using operation::v1::PrefetchServingBindingSetResult;
using operation::v1::ServingBindingMemberRef;
using operation::v1::ServingBindingTarget;

// The constant of the same value in the rules is local to its own source file, so the test defines
// one for itself.
constexpr uint64_t kMaxSignedMs = std::numeric_limits<int64_t>::max();

TEST(ServingMemberTest, GroupAbsentEqualsEmptyButCountMatters) {
  ServingBindingMemberRef base;
  base.set_member_id("m");
  base.set_member_index(1);
  base.set_member_count(4);
  // Each variant is a copy of `base` with one field changed, so a wrong answer points to that
  // field.
  ServingBindingMemberRef empty_group = base;
  empty_group.set_group_id("");
  ServingBindingMemberRef other_count = base;
  other_count.set_member_count(8);
  ServingBindingMemberRef other_group = base;
  other_group.set_group_id("g");
  EXPECT_TRUE(same_serving_member(base, empty_group));
  EXPECT_FALSE(same_serving_member(base, other_count));
  EXPECT_FALSE(same_serving_member(base, other_group));
}

// The first check lacks only the seal generation, which then reads as 0 and makes the reference
// incomplete.
TEST(BindingValueRefTest, CompleteOnlyWithAllFourFields) {
  publication::v1::BindingValueRef ref;
  ref.set_binding_id("b");
  ref.set_binding_layout_id("l");
  ref.set_binding_value_id("v");
  EXPECT_FALSE(is_full_binding_identity(ref));
  ref.set_seal_generation(1);
  EXPECT_TRUE(is_full_binding_identity(ref));
  // Clearing one string after the reference was complete shows that a seal generation does not
  // make up for it.
  ref.clear_binding_layout_id();
  EXPECT_FALSE(is_full_binding_identity(ref));
}

TEST(ReservationTest, ExpirySaturatesInsteadOfOverflowing) {
  struct Case {
    const char* name;
    std::optional<uint64_t> after_ms;
    int64_t now_ms;
    uint64_t want;
  };
  // A value of 0 expires at now and does not fall back to the default. In sum_saturates, the limit
  // less 10 plus 1'000 would pass the limit by 990, so the result is the limit itself.
  const Case cases[] = {
      {"default_when_absent", std::nullopt, 1'000, 1'000 + 60'000},
      {"zero_is_now", 0, 1'000, 1'000},
      {"given", 500, 1'000, 1'500},
      {"near_two_to_64_counts_as_max_signed", std::numeric_limits<uint64_t>::max(), 0,
       kMaxSignedMs},
      {"sum_saturates", kMaxSignedMs - 10, 1'000, kMaxSignedMs},
      {"max_plus_now_saturates", std::numeric_limits<uint64_t>::max(), 1'700'000'000'000,
       kMaxSignedMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    operation::v1::PrefetchRetentionPolicy policy;
    // Leaving the field unset is what selects the default; setting it to 0 would not.
    if (c.after_ms.has_value()) policy.set_expire_if_unacquired_after_ms(*c.after_ms);
    EXPECT_EQ(reservation_expires_at_ms(policy, /*default_ms=*/60'000, c.now_ms), c.want);
  }
}

TEST(ReservationTest, BytesReachTheFurthestTensorEndAndRefuseOverflow) {
  const std::vector<TensorExtent> none;
  // The value_or argument differs from the expected number, so an error cannot pass as the right
  // result.
  EXPECT_EQ(reservation_bytes(none).value_or(1), 0u);
  // The ends are 100, 4112 and 3000. The furthest one belongs to neither the last nor the longest
  // tensor, so picking by position or by length would fail.
  const std::vector<TensorExtent> tensors = {{0, 100}, {4096, 16}, {1000, 2000}};
  EXPECT_EQ(reservation_bytes(tensors).value_or(0), 4112u);
  // The second end would wrap to 0, below the first end of 1, and go unnoticed without the
  // overflow check.
  const std::vector<TensorExtent> overflowing = {{0, 1}, {std::numeric_limits<uint64_t>::max(), 1}};
  EXPECT_EQ(reservation_bytes(overflowing).status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(ReservationTest, FixedForms) {
  EXPECT_EQ(binding_capability_id("b1", "v2"), "capability:b1:v2");
  EXPECT_EQ(binding_local_serving_ref("b1", "v2"), "binding-local:b1:v2");
  EXPECT_EQ(binding_scope_digest("tl", "ts", "bd"), "tl:ts:bd");
}

// Builds the inputs for the set result tests, with ids as the only content, so that each outcome
// can be traced back to its member.
class ServingSetResultTest : public testing::Test {
 protected:
  static ServingBindingTarget member(const std::string& id) {
    ServingBindingTarget target;
    target.mutable_member()->set_member_id(id);
    return target;
  }
  static OperationStatus success(const std::string& binding_id) {
    OperationStatus status;
    status.set_state(operation::v1::OPERATION_STATE_SUCCESS);
    PrefetchServingBindingResult result;
    result.mutable_binding_value_ref()->set_binding_id(binding_id);
    // PackFrom stores the message type along with its bytes, which is what lets the rule tell this
    // result from another type.
    status.mutable_result()->PackFrom(result);
    return status;
  }

  // GoogleTest creates a new fixture object for each test, so every test starts with an empty
  // result.
  PrefetchServingBindingSetResult result_;
};

// A failure in the middle must not stop or shift the others: b0 and b2 end up next to each other
// in `members`, while m1 appears only among the failures.
TEST_F(ServingSetResultTest, MiddleFailureKeepsTheOthersAndIsPartial) {
  record_serving_set_member(member("m0"), absl::OkStatus(), success("b0"), &result_);
  record_serving_set_member(
      member("m1"), absl::FailedPreconditionError("serving source reuse mode is unsupported"),
      OperationStatus(), &result_);
  record_serving_set_member(member("m2"), absl::OkStatus(), success("b2"), &result_);
  EXPECT_TRUE(finish_serving_set_result(&result_));
  // ASSERT ends the test here on a wrong count, before members(1) is read from a list that is too
  // short.
  ASSERT_EQ(result_.members_size(), 2);
  EXPECT_EQ(result_.members(0).binding_value_ref().binding_id(), "b0");
  EXPECT_EQ(result_.members(1).binding_value_ref().binding_id(), "b2");
  ASSERT_EQ(result_.member_failures_size(), 1);
  EXPECT_EQ(result_.member_failures(0).member().member_id(), "m1");
  EXPECT_EQ(result_.member_failures(0).code(), "FAILED_PRECONDITION");
  EXPECT_EQ(result_.member_failures(0).message(), "serving source reuse mode is unsupported");
  EXPECT_EQ(result_.member_failures(0).phase(), "member_materialization");
  EXPECT_TRUE(result_.partial());
}

// Covers the ways a member can fail: the call fails, the operation has not succeeded, the result
// has another type, or there is no result.
TEST_F(ServingSetResultTest, ClassifiesEveryKindOfMemberFailure) {
  OperationStatus running;
  running.set_state(operation::v1::OPERATION_STATE_RUNNING);
  running.set_message("still loading");
  OperationStatus wrong_result;
  wrong_result.set_state(operation::v1::OPERATION_STATE_SUCCESS);
  // The state is SUCCESS but the packed message is of another type, so the failure comes from
  // decoding.
  wrong_result.mutable_result()->PackFrom(ServingBindingMemberRef());
  OperationStatus no_result;
  no_result.set_state(operation::v1::OPERATION_STATE_SUCCESS);
  record_serving_set_member(member("a"), absl::UnavailableError("peer gone"), OperationStatus(),
                            &result_);
  record_serving_set_member(member("b"), absl::OkStatus(), running, &result_);
  record_serving_set_member(member("c"), absl::OkStatus(), wrong_result, &result_);
  record_serving_set_member(member("d"), absl::OkStatus(), no_result, &result_);

  struct Want {
    const char* member;
    const char* code;
    const char* message;
    const char* phase;
  };
  // The rows follow the order of the calls above, since failures are appended and matched by
  // index. Members c and d get the same text, as a wrong result and a missing one are not told
  // apart.
  const Want wants[] = {
      {"a", "UNAVAILABLE", "peer gone", "member_materialization"},
      {"b", "FAILED_PRECONDITION", "still loading", "member_materialization"},
      {"c", "INTERNAL", "member result did not contain PrefetchServingBindingResult",
       "member_result_decode"},
      {"d", "INTERNAL", "member result did not contain PrefetchServingBindingResult",
       "member_result_decode"},
  };
  // The count must match before the loop reads four entries by index.
  ASSERT_EQ(result_.member_failures_size(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].member);
    const auto& failure = result_.member_failures(i);
    EXPECT_EQ(failure.member().member_id(), wants[i].member);
    EXPECT_EQ(failure.code(), wants[i].code);
    EXPECT_EQ(failure.message(), wants[i].message);
    EXPECT_EQ(failure.phase(), wants[i].phase);
  }
  // Every member failed: nothing to retire, not partial.
  EXPECT_TRUE(finish_serving_set_result(&result_));
  EXPECT_EQ(result_.members_size(), 0);
  EXPECT_FALSE(result_.partial());
}

// With no failures the return value and `partial` are both false, so a false `partial` alone does
// not mean that every member failed.
TEST_F(ServingSetResultTest, AllSucceededIsNeitherFailedNorPartial) {
  record_serving_set_member(member("m0"), absl::OkStatus(), success("b0"), &result_);
  EXPECT_FALSE(finish_serving_set_result(&result_));
  EXPECT_FALSE(result_.partial());
  EXPECT_EQ(result_.member_failures_size(), 0);
}

}  // namespace
}  // namespace marrowgate::rules

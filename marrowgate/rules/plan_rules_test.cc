/*
 * Checks the plan rules on small in-memory plans: structure and the step bound, run order, routing
 * to one instance, action names, time budgets, retryable codes and derived operation ids. Tables
 * of cases turn a compact row into a protobuf message, call one rule and compare the code, text or
 * value that comes back. Messages are compared as exact text, so rewording one in the rules fails
 * here. No state is shared between tests, so they can run alone or in any order.
 */
#include "marrowgate/rules/plan_rules.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"

namespace marrowgate::rules {
namespace {

using plan::v1::PlanSpec;
using plan::v1::PlanStep;
using testing::ElementsAre;

// Ids are taken as given, so duplicate, empty and unknown ones reach the rules under test. {"b",
// {"a"}} is step b waiting for a.
struct StepDef {
  std::string id;
  std::vector<std::string> depends_on;
};

// Steps keep the order of the list. That order matters, because a turn's step_index points into it
// and independent steps are expected to run in it.
PlanSpec make_plan(const std::vector<StepDef>& steps) {
  PlanSpec plan;
  for (const StepDef& def : steps) {
    PlanStep* step = plan.add_steps();
    step->set_step_id(def.id);
    // Repeated entries are kept: {"a", "a"} adds two dependencies on the same step, which the
    // double listing case relies on.
    for (const std::string& dep : def.depends_on) step->add_depends_on(dep);
  }
  return plan;
}

// The run as text: "id" for a step run, "-id" for one skipped.
std::vector<std::string> run(const PlanSpec& plan, const std::set<std::string>& failing = {}) {
  // The callback's result tells the runner whether the step succeeded; it is false for an id in
  // `failing`.
  absl::StatusOr<std::vector<PlanStepTurn>> turns = run_plan_steps(
      plan, [&](const PlanStep& step) { return failing.count(step.step_id()) == 0; });
  // ASSERT_TRUE cannot be used in a function that returns a value. After a refusal the test is
  // marked failed, and value_or below supplies an empty list in place of the missing one.
  EXPECT_TRUE(turns.ok()) << turns.status();
  std::vector<std::string> out;
  for (const PlanStepTurn& turn : turns.value_or(std::vector<PlanStepTurn>{})) {
    // A step that ran and failed gets no mark. With a failing, the run reads "a", "-b", "-c".
    out.push_back((turn.skipped ? "-" : "") + plan.steps(turn.step_index).step_id());
  }
  return out;
}

// Rows that break two rules at once fix which one is reported: duplicates win over unknown
// dependencies, and those win over cycles.
TEST(PlanStructureTest, RefusesDuplicatesThenDanglingDependenciesThenCycles) {
  struct Case {
    const char* name;
    std::vector<StepDef> steps;
    absl::StatusCode code;
    const char* message;
  };
  // An empty plan is valid, and "" is an id like any other, so b may depend on it. In the
  // duplicate row, a appears twice and also names the unknown zz, yet only the duplicate is
  // reported. The codes differ as well: bad ids give InvalidArgument, a plan in which nothing can
  // start gives FailedPrecondition.
  const Case cases[] = {
      {"empty_plan", {}, absl::StatusCode::kOk, ""},
      {"empty_id_is_ordinary", {{"", {}}, {"b", {""}}}, absl::StatusCode::kOk, ""},
      {"duplicate_before_dangling",
       {{"a", {"zz"}}, {"a", {}}},
       absl::StatusCode::kInvalidArgument,
       "Duplicate step id: a"},
      {"dangling_before_cycle",
       {{"a", {"a"}}, {"b", {"zz"}}},
       absl::StatusCode::kInvalidArgument,
       "Unknown dependency step id: zz"},
      {"self_dependency_alone",
       {{"a", {"a"}}},
       absl::StatusCode::kFailedPrecondition,
       "Plan has no runnable steps (cycle detected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = validate_plan_structure(make_plan(c.steps));
    EXPECT_EQ(status.code(), c.code);
    // An OK status has an empty message, so this comparison also holds for the accepted rows.
    EXPECT_EQ(status.message(), c.message);
  }
}

// The bound is checked first, over the steps as sent: a plan past it is refused before any
// other rule is looked at.
TEST(PlanStructureTest, AcceptsAtMostTheBoundOfSteps) {
  // The ids s0, s1 and so on are distinct and have no dependencies, which leaves the step count as
  // the only rule such a plan can break.
  auto independent_steps = [](size_t n) {
    std::vector<StepDef> steps;
    for (size_t i = 0; i < n; ++i) steps.push_back({"s" + std::to_string(i), {}});
    return steps;
  };
  // The bound is inclusive: exactly kMaxPlanSteps steps are accepted.
  EXPECT_TRUE(validate_plan_structure(make_plan(independent_steps(kMaxPlanSteps))).ok());
  std::vector<StepDef> over = independent_steps(kMaxPlanSteps + 1);
  over.back().id = "s0";  // a duplicate too: the bound is what is reported
  // Validation and running must refuse the plan with the same code and text, so a caller sees one
  // answer whichever it uses.
  for (const absl::Status& status :
       {validate_plan_structure(make_plan(over)),
        run_plan_steps(make_plan(over), [](const PlanStep&) { return true; }).status()}) {
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    // The numbers are written out: 1024 + 1 = 1025 steps were sent. A change to kMaxPlanSteps
    // needs a change here too.
    EXPECT_EQ(status.message(), "Plan has 1025 steps; at most 1024 steps are accepted");
  }
}

// The expected order is that of a first-in, first-out queue: steps without dependencies enter in
// plan order, and a step released later goes to the end.
TEST(PlanRunOrderTest, TakesReadyStepsInQueueOrder) {
  struct Case {
    const char* name;
    std::vector<StepDef> steps;
    std::set<std::string> failing;
    std::vector<std::string> want;
  };
  // In double_listing, the one run of a must settle both entries of b, or b would never be
  // released. In needs_every_dependency, c is still waiting after a and is released by b. A
  // failure stops the whole run: b does not depend on a, yet it is skipped. Steps caught in a
  // cycle are skipped too, in plan order, as long as some other step could start.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"dependency_listed_first", {{"b", {"a"}}, {"a", {}}}, {}, {"a", "b"}},
      {"independent_in_plan_order", {{"x", {}}, {"y", {}}}, {}, {"x", "y"}},
      // c is released by a only after b, already waiting, has run.
      {"released_step_joins_the_back", {{"a", {}}, {"c", {"a"}}, {"b", {}}}, {}, {"a", "b", "c"}},
      {"double_listing_released_together", {{"a", {}}, {"b", {"a", "a"}}}, {}, {"a", "b"}},
      {"needs_every_dependency", {{"a", {}}, {"c", {"a", "b"}}, {"b", {}}}, {}, {"a", "b", "c"}},
      {"failure_skips_everything_after",
       {{"a", {}}, {"b", {}}, {"c", {"a"}}},
       {"a"},
       {"a", "-b", "-c"}},
      {"self_dependency_beside_runnable", {{"a", {}}, {"s", {"s"}}}, {}, {"a", "-s"}},
      {"cycle_behind_runnable", {{"r", {}}, {"p", {"q"}}, {"q", {"p"}}}, {}, {"r", "-p", "-q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole list also catches a step that is missing or listed twice.
    EXPECT_EQ(run(make_plan(c.steps), c.failing), c.want);
  }
}

// The only step waits for itself, so the refusal must come before the callback is first called.
TEST(PlanRunOrderTest, RefusedPlanRunsNothing) {
  int calls = 0;
  // The lambda counts the call and returns true, so a step that did start would pass as successful
  // but leave `calls` at 1.
  absl::StatusOr<std::vector<PlanStepTurn>> turns =
      run_plan_steps(make_plan({{"a", {"a"}}}), [&](const PlanStep&) { return ++calls > 0; });
  EXPECT_EQ(turns.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(calls, 0);
}

// The first table looks for the instance that a plan is routed to. The second checks the targets
// of such a plan against the daemon that was resolved for it.
TEST(PlanRoutingTest, FindsTheOneRoutedInstance) {
  // Each pair becomes one step with a target but no step id or dependencies, as these rules are
  // tested apart from the structure checks.
  auto plan_with = [](std::vector<std::pair<plan::v1::TargetType, std::string>> targets) {
    PlanSpec plan;
    for (auto& [type, id] : targets) {
      plan::v1::TargetRef* target = plan.add_steps()->mutable_target();
      target->set_target_type(type);
      target->set_target_id(id);
    }
    return plan;
  };
  using plan::v1::TARGET_TYPE_CLUSTER;
  using plan::v1::TARGET_TYPE_INSTANCE;
  using plan::v1::TARGET_TYPE_WORKER;
  struct Case {
    const char* name;
    PlanSpec plan;
    absl::StatusCode code;
    std::string want;
  };
  // Naming the same instance in two steps still counts as one instance. An instance target with an
  // empty id is an error of its own and is not treated as if no instance were present.
  const Case cases[] = {
      {"no_instance", plan_with({{TARGET_TYPE_WORKER, "w"}}), absl::StatusCode::kNotFound,
       "no instance target present"},
      {"same_instance_twice",
       plan_with(
           {{TARGET_TYPE_INSTANCE, "i"}, {TARGET_TYPE_WORKER, "w"}, {TARGET_TYPE_INSTANCE, "i"}}),
       absl::StatusCode::kOk, "i"},
      {"empty_instance_id", plan_with({{TARGET_TYPE_INSTANCE, ""}}),
       absl::StatusCode::kInvalidArgument, "instance target_id is required"},
      {"two_instances", plan_with({{TARGET_TYPE_INSTANCE, "i"}, {TARGET_TYPE_INSTANCE, "j"}}),
       absl::StatusCode::kFailedPrecondition,
       "daemon ingress currently supports at most one routed instance target per request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> got = find_routed_instance_id(c.plan);
    EXPECT_EQ(got.status().code(), c.code);
    // `want` holds the id for an accepted row and the message for a refused one. The value is read
    // only when `got` is OK.
    EXPECT_EQ(got.ok() ? *got : std::string(got.status().message()), c.want);
  }

  // Only the message is compared, so an empty `want` means that the plan is accepted.
  struct TargetsCase {
    const char* name;
    PlanSpec plan;
    const char* want;
  };
  // Every row is checked against the daemon id "d": worker "d" matches it and worker "e" does not.
  // A valid instance target beside it does not excuse a cluster target.
  const TargetsCase targets_cases[] = {
      {"worker_of_instance_daemon",
       plan_with({{TARGET_TYPE_INSTANCE, "i"}, {TARGET_TYPE_WORKER, "d"}}), ""},
      {"worker_elsewhere", plan_with({{TARGET_TYPE_INSTANCE, "i"}, {TARGET_TYPE_WORKER, "e"}}),
       "worker targets in an instance-routed plan must match the resolved instance daemon"},
      {"cluster", plan_with({{TARGET_TYPE_INSTANCE, "i"}, {TARGET_TYPE_CLUSTER, "c"}}),
       "cluster targets are not executable via daemon ingress"},
      {"step_without_target",
       [] {
         // plan_with sets a target on each step, so this plan is built by hand to leave the target
         // unset.
         PlanSpec plan;
         plan.add_steps();
         return plan;
       }(),
       "unknown target type"},
  };
  for (const TargetsCase& c : targets_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_instance_routed_targets(c.plan, "d").message(), c.want);
  }
}

// The row name is also the expected text, so a row cannot drift from the name it checks.
TEST(PlanActionNameTest, NamesTheMemberSet) {
  using plan::v1::PlanAction;
  // With no member of the oneof set, the name falls back to "unknown".
  EXPECT_EQ(plan_action_name(PlanAction()), "unknown");
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer type. Calling a mutable_ accessor is enough
    // to select that member, even with all its fields left at their defaults.
    void (*set)(PlanAction&);
  };
  const Case cases[] = {
      {"prefetch", [](PlanAction& a) { a.mutable_prefetch(); }},
      {"pin_device_residency", [](PlanAction& a) { a.mutable_pin_device_residency(); }},
      {"unpin_device_residency", [](PlanAction& a) { a.mutable_unpin_device_residency(); }},
      {"transform_into", [](PlanAction& a) { a.mutable_transform_into(); }},
      {"transform_register", [](PlanAction& a) { a.mutable_transform_register(); }},
      {"manifest", [](PlanAction& a) { a.mutable_manifest(); }},
      {"publish", [](PlanAction& a) { a.mutable_publish(); }},
      {"hydrate", [](PlanAction& a) { a.mutable_hydrate(); }},
      {"evict_local", [](PlanAction& a) { a.mutable_evict_local(); }},
      {"prefetch_set", [](PlanAction& a) { a.mutable_prefetch_set(); }},
      {"cluster_action", [](PlanAction& a) { a.mutable_cluster_action(); }},
  };
  // Every member of the action's kind has its row.
  EXPECT_EQ(std::size(cases),
            static_cast<size_t>(PlanAction::descriptor()->FindOneofByName("kind")->field_count()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanAction action;
    c.set(action);
    EXPECT_EQ(plan_action_name(action), std::string_view(c.name));
  }
}

// What remains is the deadline less the time since acceptance, and it may go below zero: 50 - (200
// - 100) = -50.
TEST(PlanBudgetTest, CountsFromAcceptanceAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::optional<uint64_t> deadline_ms;
    int64_t start_ms, now_ms;
    std::optional<int64_t> want;
  };
  // An absent deadline gives no value, while a deadline of 0 is a budget already spent. In
  // clock_far_ahead the elapsed time does not fit in int64_t and counts as kMax, so the result is
  // 10 - (2^63 - 1) = -2^63 + 11, or kMin + 11. In clock_far_back the elapsed time is hugely
  // negative and the result stops at kMax.
  const Case cases[] = {
      {"absent", std::nullopt, 0, 5, std::nullopt},
      {"zero_is_spent", 0, 100, 100, 0},
      {"left", 50, 100, 120, 30},
      {"overrun", 50, 100, 200, -50},
      {"huge_budget", std::numeric_limits<uint64_t>::max(), 0, 0, kMax},
      {"clock_far_back", 10, kMax, kMin, kMax},
      {"clock_far_ahead", 10, kMin, kMax, kMin + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan::v1::CallContext context;
    // The field is set only when the row has a value, which keeps "absent" apart from 0.
    if (c.deadline_ms.has_value()) context.set_deadline_ms(*c.deadline_ms);
    EXPECT_EQ(remaining_plan_budget_ms(context, c.start_ms, c.now_ms), c.want);
  }

  // Without governance the given default applies, but the result is never below 1 in these checks,
  // even for a default of 0.
  PlanSpec plan;
  EXPECT_EQ(effective_staleness_budget_ms(plan, 2000), 2000u);
  EXPECT_EQ(effective_staleness_budget_ms(plan, 0), 1u);
  // A budget set to 0 is raised to 1; it does not bring back the default of 2000.
  plan.mutable_governance()->set_staleness_budget_ms(0);
  EXPECT_EQ(effective_staleness_budget_ms(plan, 2000), 1u);
  plan.mutable_governance()->set_staleness_budget_ms(7);
  EXPECT_EQ(effective_staleness_budget_ms(plan, 2000), 7u);
}

TEST(PlanRetryTest, RetriesOnlyTransientCodes) {
  std::vector<absl::StatusCode> retryable;
  // 0 to 16 are the canonical status codes, OK through Unauthenticated. Trying them all makes a
  // newly retryable code show up as an extra element.
  for (int code = 0; code <= 16; ++code) {
    if (is_retryable_step_code(static_cast<absl::StatusCode>(code))) {
      retryable.push_back(static_cast<absl::StatusCode>(code));
    }
  }
  // ElementsAre also checks order, here the ascending numeric order of the loop.
  EXPECT_THAT(retryable,
              ElementsAre(absl::StatusCode::kCancelled, absl::StatusCode::kDeadlineExceeded,
                          absl::StatusCode::kResourceExhausted, absl::StatusCode::kAborted,
                          absl::StatusCode::kUnavailable));
}

TEST(IngressOperationIdTest, DerivesFromIdempotencyKeyOrFallsBack) {
  common::v1::ArtifactSelection selection;
  selection.set_artifact_id("mi2:a:b");
  // The explicit length is needed because the first byte is NUL; without it the string would end
  // up empty.
  selection.set_logical_layout_hash(std::string("\x00\xff", 2));
  selection.set_selection_hash("S");
  plan::v1::CallContext context;
  // Without an idempotency key the id is "ingress-" plus the last argument, and none of the other
  // arguments appear in it.
  EXPECT_EQ(
      make_ingress_operation_id(context, "prefetch", "w", selection, -1, std::nullopt, "req-1-s"),
      "ingress-req-1-s");

  context.set_idempotency_key("k");
  // The expected text is spelled out to fix the labels, their order and the separators, since
  // changing any of them changes every derived id. The layout hash goes in as raw bytes, not as
  // hex.
  const std::string text =
      std::string("k|prefetch_set|target=w|artifact=mi2:a:b|device=-1|logical=") +
      std::string("\x00\xff", 2) + "|selection=S|extra=abc";
  const std::vector<uint8_t> digest = common::sha256(text.data(), text.size());
  const std::string want = common::to_lower_hex(digest.data(), digest.size());
  const std::string got =
      make_ingress_operation_id(context, "prefetch_set", "w", selection, -1, "abc", "unused");
  EXPECT_EQ(got, want);
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(got.size(), 64u);
  // Re-sent steps ask for the same id; another device does not.
  EXPECT_EQ(make_ingress_operation_id(context, "prefetch_set", "w", selection, -1, "abc", "x"),
            got);
  EXPECT_NE(make_ingress_operation_id(context, "prefetch_set", "w", selection, 0, "abc", "x"), got);
  EXPECT_NE(
      make_ingress_operation_id(context, "prefetch_set", "w", selection, -1, std::nullopt, "x"),
      got);
}

}  // namespace
}  // namespace marrowgate::rules

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/plan/v1/plan.pb.h"

// Rules of a plan: its graph structure, the order in which one daemon takes its steps, the
// instance-target routing checks, action names, the plan budget and ingress operation ids.
namespace marrowgate::rules {

// The name of the action member that is set, or "unknown" when none is.
std::string_view plan_action_name(const plan::v1::PlanAction& action);

// The most steps a plan that a daemon runs itself may have. Each step is a call of its own (a
// load, a pin), all answered in one reply: without a bound one request holds the daemon's work
// and its caller without end (100,000 prefetch steps were still unanswered after 120 s).
inline constexpr size_t kMaxPlanSteps = 1024;

// At most kMaxPlanSteps steps (InvalidArgument "Plan has <n> steps; at most 1024 steps are
// accepted"), unique step ids ("Duplicate step id: <id>"), dependencies that name steps ("Unknown
// dependency step id: <id>"), all InvalidArgument and checked in that order over the whole plan;
// then, for a plan with steps, at least one step without dependencies (FailedPrecondition "Plan
// has no runnable steps (cycle detected)"). An empty plan is valid.
absl::Status validate_plan_structure(const plan::v1::PlanSpec& plan);

// One step result slot of a run, in the order the results are written.
struct PlanStepTurn {
  int step_index;  // into plan.steps()
  bool skipped;    // not run: a prior step failed, or the step never became ready
};

// Takes the steps of a valid plan in run order, calling `run_step` for each step that runs; it
// returns true when the step succeeded. Ready steps are taken from the front of a queue that
// starts with the dependency-free steps in plan order; taking a step releases each listing of it in
// later steps' dependencies (a step listed twice needs both releases), and a step whose count
// reaches zero joins the back. After the first step that does not succeed, every later step taken
// is skipped (its dependents still released). Steps that never became ready are skipped at the
// end, in plan order. Errors: those of validate_plan_structure, before any step runs.
absl::StatusOr<std::vector<PlanStepTurn>> run_plan_steps(
    const plan::v1::PlanSpec& plan, absl::FunctionRef<bool(const plan::v1::PlanStep&)> run_step);

// The single instance that the plan's instance targets name. Errors: InvalidArgument "instance
// target_id is required" for an instance target without id; FailedPrecondition "daemon ingress
// currently supports at most one routed instance target per request" for a second, different id;
// NotFound "no instance target present" when the plan has none (it then runs locally).
absl::StatusOr<std::string> find_routed_instance_id(const plan::v1::PlanSpec& plan);

// Before a plan is forwarded to the instance's host: every worker target must name the instance's
// daemon, and no cluster, unspecified or unknown target may remain. FailedPrecondition naming the
// first failing step's rule.
absl::Status validate_instance_routed_targets(const plan::v1::PlanSpec& plan,
                                              std::string_view instance_daemon_id);

// Milliseconds of the plan budget left at `now_ms` for a run accepted at `start_ms`, or nullopt
// when the plan has no budget. Saturates instead of overflowing; a value of 0 or below means the
// budget is spent.
std::optional<int64_t> remaining_plan_budget_ms(const plan::v1::CallContext& context,
                                                int64_t start_ms, int64_t now_ms);

// The age limit of the instance directory snapshot used to route: the governance value when set (0
// counts as 1 ms), else `default_ms` (itself never below 1 ms).
uint64_t effective_staleness_budget_ms(const plan::v1::PlanSpec& plan, uint64_t default_ms);

// True for the step failure codes worth retrying: cancelled, deadline exceeded, resource
// exhausted, aborted and unavailable.
bool is_retryable_step_code(absl::StatusCode code);

// The id under which an ingress action materializes. Without an idempotency key: "ingress-"
// followed by `fallback`. With one: the lower-case hex SHA-256 of the key, "|" action, "|target="
// target id, "|artifact=" artifact id, "|device=" signed decimal device, "|logical=" and
// "|selection=" the raw hash bytes, and "|extra=" `extra` when given.
std::string make_ingress_operation_id(const plan::v1::CallContext& context,
                                      std::string_view action_name, std::string_view target_id,
                                      const common::v1::ArtifactSelection& selection,
                                      int32_t device_id, std::optional<std::string_view> extra,
                                      std::string_view fallback);

}  // namespace marrowgate::rules

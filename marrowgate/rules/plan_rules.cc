/*
 * Checks the structure of a plan, runs its steps in dependency order, and answers questions about
 * its routing, time budget, retries and ingress ids. Validation and running share build_graph, so
 * a plan is refused for the same reasons in both, and the run uses the graph that validation
 * built. The two routing functions complement each other: one finds the single instance named by
 * the plan, the other checks the remaining targets against that instance's daemon. The functions
 * keep no state between calls, and the caller supplies the clock values.
 */
#include "marrowgate/rules/plan_rules.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"

namespace marrowgate::rules {
namespace {

using plan::v1::PlanAction;
using plan::v1::PlanSpec;
using plan::v1::PlanStep;

// Step index by id and, per step, the indexes of the steps that list it (once per listing, in
// plan order). Refuses duplicates and dangling dependencies.
struct PlanGraph {
  // The keys are views into the plan's own step ids, so the plan must outlive the graph and stay
  // unchanged while it is in use.
  std::unordered_map<std::string_view, int> index;
  std::vector<std::vector<int>> dependents;
};

absl::StatusOr<PlanGraph> build_graph(const PlanSpec& plan) {
  // Tested before anything is allocated per step, so an oversized plan costs no graph building.
  if (static_cast<size_t>(plan.steps_size()) > kMaxPlanSteps) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Plan has ", plan.steps_size(), " steps; at most ", kMaxPlanSteps, " steps are accepted"));
  }
  PlanGraph graph;
  for (int i = 0; i < plan.steps_size(); ++i) {
    // emplace reports false and keeps the earlier entry when the id is already there. An empty id
    // is a key like any other, so two steps without ids are duplicates.
    if (!graph.index.emplace(plan.steps(i).step_id(), i).second) {
      return absl::InvalidArgumentError("Duplicate step id: " + plan.steps(i).step_id());
    }
  }
  graph.dependents.resize(plan.steps_size());
  // Needs a second pass because a step may depend on one that comes later in the plan; the index
  // must be complete before names are looked up.
  for (int i = 0; i < plan.steps_size(); ++i) {
    for (const std::string& dependency : plan.steps(i).depends_on()) {
      auto it = graph.index.find(dependency);
      if (it == graph.index.end()) {
        return absl::InvalidArgumentError("Unknown dependency step id: " + dependency);
      }
      // A dependency listed twice is stored twice on purpose: the run counts listings, and each
      // needs its own release.
      graph.dependents[it->second].push_back(i);
    }
  }
  // Catches only plans in which no step can start. With A free and B and C depending on each
  // other, the plan passes here, and the run reports B and C as skipped.
  if (plan.steps_size() > 0 &&
      std::none_of(plan.steps().begin(), plan.steps().end(),
                   [](const PlanStep& step) { return step.depends_on().empty(); })) {
    return absl::FailedPreconditionError("Plan has no runnable steps (cycle detected)");
  }
  return graph;
}

// Overflow needs operands of opposite sign, so the sign of b tells the direction: subtracting a
// negative overflows upwards, subtracting a positive downwards. The maximum minus -1 gives the
// maximum, and the minimum minus 1 gives the minimum.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

}  // namespace

std::string_view plan_action_name(const PlanAction& action) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // action kind.
  switch (action.kind_case()) {
    case PlanAction::kPrefetch:
      return "prefetch";
    case PlanAction::kPinDeviceResidency:
      return "pin_device_residency";
    case PlanAction::kUnpinDeviceResidency:
      return "unpin_device_residency";
    case PlanAction::kTransformInto:
      return "transform_into";
    case PlanAction::kTransformRegister:
      return "transform_register";
    case PlanAction::kManifest:
      return "manifest";
    case PlanAction::kPublish:
      return "publish";
    case PlanAction::kHydrate:
      return "hydrate";
    case PlanAction::kEvictLocal:
      return "evict_local";
    case PlanAction::kPrefetchSet:
      return "prefetch_set";
    case PlanAction::kClusterAction:
      return "cluster_action";
    case PlanAction::KIND_NOT_SET:
      break;
  }
  return "unknown";
}

absl::Status validate_plan_structure(const PlanSpec& plan) { return build_graph(plan).status(); }

absl::StatusOr<std::vector<PlanStepTurn>> run_plan_steps(
    const PlanSpec& plan, absl::FunctionRef<bool(const PlanStep&)> run_step) {
  // Structural errors return here, before the first callback, so a refused plan has had no
  // effects.
  MG_ASSIGN_OR_RETURN(const PlanGraph graph, build_graph(plan));
  const int n = plan.steps_size();
  // Holds how many dependency listings of each step are still unreleased; it counts listings, not
  // distinct steps, to match the graph's entries.
  std::vector<int> outstanding(n);
  std::deque<int> ready;
  for (int i = 0; i < n; ++i) {
    outstanding[i] = plan.steps(i).depends_on_size();
    if (outstanding[i] == 0) ready.push_back(i);
  }
  std::vector<bool> visited(n, false);
  std::vector<PlanStepTurn> turns;
  turns.reserve(n);
  bool failed = false;
  while (!ready.empty()) {
    const int i = ready.front();
    ready.pop_front();
    visited[i] = true;
    // After a failure the queue is still drained, but without callbacks, so the remaining steps
    // get their turns in the same order as in a successful run.
    if (failed) {
      turns.push_back({i, /*skipped=*/true});
    } else {
      turns.push_back({i, /*skipped=*/false});
      // The failure stops later steps whether or not they depend on this one. With A, B depending
      // on A, and C free, the queue is A, C, B; if A fails, C and B are both skipped.
      if (!run_step(plan.steps(i))) failed = true;
    }
    // Runs for skipped steps too, so dependents still reach the queue. A step that lists A twice
    // starts at 2, drops to 0 within this loop and is queued once.
    for (const int dependent : graph.dependents[i]) {
      if (--outstanding[dependent] == 0 && !visited[dependent]) ready.push_back(dependent);
    }
  }
  // What is left lies on a cycle or behind one. Adding it here gives each step of the plan exactly
  // one turn, even when no step failed.
  for (int i = 0; i < n; ++i) {
    if (!visited[i]) turns.push_back({i, /*skipped=*/true});
  }
  return turns;
}

absl::StatusOr<std::string> find_routed_instance_id(const PlanSpec& plan) {
  std::optional<std::string> routed;
  for (const PlanStep& step : plan.steps()) {
    // Steps with other target types are passed over here; they are judged by
    // validate_instance_routed_targets.
    if (step.target().target_type() != plan::v1::TARGET_TYPE_INSTANCE) continue;
    const std::string& id = step.target().target_id();
    if (id.empty()) return absl::InvalidArgumentError("instance target_id is required");
    // Repeating the same id is fine; only a different one is refused. Errors follow plan order, so
    // the first offending step decides which one is returned.
    if (routed.has_value() && *routed != id) {
      return absl::FailedPreconditionError(
          "daemon ingress currently supports at most one routed instance target per request");
    }
    routed = id;
  }
  if (!routed.has_value()) return absl::NotFoundError("no instance target present");
  return *std::move(routed);
}

absl::Status validate_instance_routed_targets(const PlanSpec& plan,
                                              std::string_view instance_daemon_id) {
  for (const PlanStep& step : plan.steps()) {
    switch (step.target().target_type()) {
      case plan::v1::TARGET_TYPE_WORKER:
        if (step.target().target_id() != instance_daemon_id) {
          return absl::FailedPreconditionError(
              "worker targets in an instance-routed plan must match the resolved instance daemon");
        }
        break;
      // The instance id is not compared here; find_routed_instance_id is the function that ensures
      // there is just one.
      case plan::v1::TARGET_TYPE_INSTANCE:
        break;
      case plan::v1::TARGET_TYPE_CLUSTER:
        return absl::FailedPreconditionError(
            "cluster targets are not executable via daemon ingress");
      default:
        return absl::FailedPreconditionError("unknown target type");
    }
  }
  return absl::OkStatus();
}

std::optional<int64_t> remaining_plan_budget_ms(const plan::v1::CallContext& context,
                                                int64_t start_ms, int64_t now_ms) {
  // No deadline and a deadline of 0 differ: the first gives nullopt, the second a budget that is
  // spent at the start.
  if (!context.has_deadline_ms()) return std::nullopt;
  // Clamped before the cast, since an unsigned value above the signed maximum would otherwise turn
  // negative and look spent.
  const int64_t budget = static_cast<int64_t>(
      std::min<uint64_t>(context.deadline_ms(), std::numeric_limits<int64_t>::max()));
  // The deadline is a duration counted from the start, not a point in time. With 5000, start 1000
  // and now 4000, 2000 remain; at 7000 the result is -1000. A clock that went back yields more
  // than the full budget.
  return saturating_sub(budget, saturating_sub(now_ms, start_ms));
}

uint64_t effective_staleness_budget_ms(const PlanSpec& plan, uint64_t default_ms) {
  // A governance value of 0 is still a set value: it becomes 1 and does not fall back to the
  // default.
  if (plan.has_governance() && plan.governance().has_staleness_budget_ms()) {
    return std::max<uint64_t>(1, plan.governance().staleness_budget_ms());
  }
  return std::max<uint64_t>(1, default_ms);
}

// Differs from the operation rules for assembly: cancelled and resource exhausted are retryable
// here, internal and unknown are not.
bool is_retryable_step_code(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kResourceExhausted:
    case absl::StatusCode::kAborted:
    case absl::StatusCode::kUnavailable:
      return true;
    default:
      return false;
  }
}

std::string make_ingress_operation_id(const plan::v1::CallContext& context,
                                      std::string_view action_name, std::string_view target_id,
                                      const common::v1::ArtifactSelection& selection,
                                      int32_t device_id, std::optional<std::string_view> extra,
                                      std::string_view fallback) {
  // Without a key the id depends on the fallback alone, so telling calls apart is then up to the
  // caller.
  if (context.idempotency_key().empty()) return "ingress-" + std::string(fallback);
  // Raw bytes, no escaping: the hashes go in as they are.
  std::string text = context.idempotency_key();
  // Labels, separators and order are all part of the hashed text, so changing one gives repeated
  // requests a new id. A key "k" with action "prefetch", target "w", artifact "a" and device -1
  // starts as "k|prefetch|target=w|artifact=a|device=-1".
  text.append("|").append(action_name);
  text.append("|target=").append(target_id);
  text.append("|artifact=").append(selection.artifact_id());
  text.append("|device=").append(std::to_string(device_id));
  text.append("|logical=").append(selection.logical_layout_hash());
  text.append("|selection=").append(selection.selection_hash());
  // An empty extra still adds its label, so it gives another id than an absent one.
  if (extra.has_value()) text.append("|extra=").append(*extra);
  // The size is passed explicitly, so zero bytes inside the raw hashes are hashed too. The 32-byte
  // digest becomes 64 hex characters.
  const std::vector<uint8_t> digest = common::sha256(text.data(), text.size());
  return common::to_lower_hex(digest.data(), digest.size());
}

}  // namespace marrowgate::rules

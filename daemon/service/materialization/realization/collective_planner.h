#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/store/materialization/source_bound_strategy_plan.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "daemon/service/materialization/realization/source_policy.h"

// The collective planner: from the typed work and lane maps of a resolved mapped plan, the
// request's collective mode and topology and the daemon's strategy settings, it decides which
// executor produces a mapped target's bytes and records, in bytes per reason, why the collective
// path was not taken. A pure function that never fails: every refusal is in the plan (a reject,
// which the materialization refuses before any setup).
namespace marrowgate::daemon::controller_realization {

using store::materialization::CollectiveMode;
using store::materialization::RejectReasonBuckets;
using store::materialization::SourceBoundExecutionKind;
using store::materialization::SourceBoundLaneMaps;
using store::materialization::SourceBoundStrategyPlan;
using store::materialization::SourceBoundTypedWork;

inline constexpr std::string_view kCollectivePlannerVersion = "source_bound_collective_first.v4";

// Bits of the planner's flag word.
inline constexpr uint16_t kPlannerFlagDiskSource = 1u << 0;   // the request carries a disk source
inline constexpr uint16_t kPlannerFlagSafetensors = 1u << 8;  // its disk record says safetensors

// REQUIRE_COLLECTIVE -> kRequire, DISABLE_COLLECTIVE -> kDisabled, any other value -> kFirst.
CollectiveMode collective_mode_from_policy(uint32_t collective_policy);

// Adds `bytes` to the reason's bucket (created at 0); nothing for 0 bytes. Saturates.
void add_reject_reason_bytes(RejectReasonBuckets& buckets, std::string_view reason, uint64_t bytes);

// Always returns a plan. Byte sums saturate at 2^64 - 1 rather than wrap, so a huge plan can
// never look covered by a smaller lane map.
absl::StatusOr<SourceBoundStrategyPlan> plan_collective_execution(
    const std::optional<SourceBoundTypedWork>& typed_work,
    const std::optional<SourceBoundLaneMaps>& lane_maps, CollectiveMode mode,
    const store::MaterializationStrategySettings& settings, const ExecutionTopology& topology,
    uint16_t flags);

}  // namespace marrowgate::daemon::controller_realization

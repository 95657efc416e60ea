/*
 * Sorts typed work into byte sums, tests those sums against policy, source, group and lane
 * coverage, and turns the outcome into one execution kind with its diagnostics. Control runs in a
 * fixed chain: facts are summed first, lane decisions are derived from them, the kind is picked
 * from both, and the hash text is built last. One bucket map is threaded through the first two
 * stages and collects bytes per refusal reason, so it must be complete before the hash text is
 * built from it. All sums use saturating arithmetic, which keeps the coverage comparisons
 * meaningful for huge inputs.
 */
#include "daemon/service/materialization/realization/collective_planner.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::controller_realization {
namespace {

using store::MaterializationStrategySettings;
using store::loader::ByteRangeMap;

// The builtin reports overflow through its return value, so the wrapped sum is dropped in favour
// of the maximum: UINT64_MAX + 2 gives UINT64_MAX, not 1.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Adds up segment lengths alone. An absent map and a map without segments both give 0, so later
// checks treat a lane without a map as covering nothing.
uint64_t lane_bytes(const std::optional<ByteRangeMap>& map) {
  uint64_t total = 0;
  if (!map.has_value()) return 0;
  for (const auto& segment : map->segments) total = sat_add(total, segment.length);
  return total;
}

// Byte sums of the typed work by the class the planner gives each item.
struct Sums {
  uint64_t candidate = 0;     // kind 0 sharing its source with the group
  uint64_t non_admitted = 0;  // other copies, concats and row-slice blocks
  uint64_t generic = 0;       // generic residual
  uint64_t local_fill = 0;    // kinds 3 and 4
  uint64_t local_map = 0;     // kind 5
  uint64_t local() const { return sat_add(local_fill, local_map); }
};

// The typed work's byte sums by class; copies that share no source with the group are recorded
// as rejected in item order.
Sums sum_typed_work(const std::optional<SourceBoundTypedWork>& typed_work,
                    RejectReasonBuckets& buckets) {
  Sums sums;
  if (!typed_work.has_value()) return sums;
  for (const auto& item : typed_work->items) {
    switch (item.kind) {
      case 0:
        // Kind alone does not make a candidate: a kind 0 item of any other overlap class falls
        // through and is counted with kinds 1 and 6.
        if (item.overlap_class == 1) {
          sums.candidate = sat_add(sums.candidate, item.bytes);
          break;
        }
        [[fallthrough]];
      case 1:
      case 6:
        sums.non_admitted = sat_add(sums.non_admitted, item.bytes);
        add_reject_reason_bytes(buckets, "typed_work_without_source_overlap", item.bytes);
        break;
      case 2:
        sums.generic = sat_add(sums.generic, item.bytes);
        break;
      case 3:
      case 4:
        sums.local_fill = sat_add(sums.local_fill, item.bytes);
        break;
      case 5:
        sums.local_map = sat_add(sums.local_map, item.bytes);
        break;
      default:
        // An item skipped here also stays out of the coverage need and the purity test, so it
        // cannot change the chosen kind.
        break;  // kinds this planner does not know take no lane
    }
  }
  return sums;
}

// The bytes a group of `world_size` members saves by reading each shared source once.
uint64_t dedup_saving(const std::optional<SourceBoundTypedWork>& typed_work, uint64_t world_size) {
  uint64_t dedup = 0;
  // The size test has to come before the loop: with a world size of 0, world_size - 1 would wrap
  // to a huge factor.
  if (!typed_work.has_value() || world_size < 2) return dedup;
  for (const auto& item : typed_work->items) {
    if (item.kind == 0 && item.overlap_class == 1 && item.bytes != 0) {
      dedup = sat_add(dedup, sat_mul(item.bytes, world_size - 1));
    }
  }
  return dedup;
}

// What the planner reads of one request: the typed work's sums, the lanes' coverage and the
// source and group it would read with.
struct PlannerFacts {
  Sums sums;
  uint64_t lowered = 0;  // bytes the collective compatibility map covers
  uint64_t cover = 0;    // bytes the executor fallback map covers
  uint64_t dedup = 0;
  bool disk = false;
  bool safetensors = false;
  bool group_ok = false;  // a collective load group of two or more members
  bool shared = false;    // the source is known to be shared by the group
};

PlannerFacts planner_facts(const std::optional<SourceBoundTypedWork>& typed_work,
                           const std::optional<ByteRangeMap>& fallback_map,
                           const std::optional<ByteRangeMap>& compatibility_map,
                           const ExecutionTopology& topology, uint16_t flags,
                           RejectReasonBuckets& buckets) {
  PlannerFacts f;
  // This call also writes to the buckets, before any lane has been decided.
  f.sums = sum_typed_work(typed_work, buckets);
  f.lowered = lane_bytes(compatibility_map);
  f.cover = lane_bytes(fallback_map);
  const bool has_group = topology.collective_load_group.has_value();
  // A missing group reads as size 0, which makes both the saving 0 and group_ok false.
  const uint64_t ws = has_group ? topology.collective_load_group->world_size : 0;
  f.dedup = dedup_saving(typed_work, ws);
  // Either proof is enough: locality 2, or the mere presence of a sharing domain, whose value is
  // not looked at.
  f.shared = topology.source_locality == 2 || topology.source_sharing_domain.has_value();
  f.disk = (flags & kPlannerFlagDiskSource) != 0;
  f.safetensors = (flags & kPlannerFlagSafetensors) != 0;
  f.group_ok = has_group && ws >= 2;
  return f;
}

// Why the collective lane is refused: the first reason that applies, null when none does.
const char* collective_refusal(CollectiveMode mode, const MaterializationStrategySettings& settings,
                               const ExecutionTopology& topology, const PlannerFacts& f) {
  const bool shared_fs_only = settings.owner_file_collective_shared_fs_only;
  if (mode == CollectiveMode::kDisabled) return "collective_policy_disabled";
  if (!settings.enable_owner_file_collective) return "collective_strategy_disabled";
  if (!f.disk) return "disk_source_unavailable";
  if (!f.safetensors) return "non_safetensors_source";
  if (!f.group_ok) return "collective_group_missing";
  if (shared_fs_only && topology.source_locality == 1) return "source_locality_host_local";
  if (shared_fs_only && !f.shared) return "shared_source_unproven";
  // Without candidates the saving is 0 and would miss any positive threshold, so the test is
  // skipped when there is nothing to admit.
  if (f.sums.candidate > 0 && f.dedup < settings.owner_file_collective_min_dedup_saving_bytes) {
    return "collective_source_overlap_below_threshold";
  }
  return nullptr;
}

// Which lanes may run, each refusal recorded with its bytes.
struct LaneDecision {
  bool lmt_needed = false;  // typed work needs the local mapped typed executor
  bool lmt_usable = false;
  bool admitted = false;  // the collective lane takes the candidate bytes
  uint64_t admitted_bytes = 0;
  bool pure = false;  // the collective lane takes all the work
  bool mixed_ok = false;
  uint64_t need = 0;  // bytes the generic backend must be able to cover
  bool lanes_ok = true;
};

// Buckets are filled as the decision is made, but the decision itself rests on the facts and
// settings and never reads the buckets back. A refusal recorded here therefore does not stop the
// later tests from running.
LaneDecision decide_lanes(CollectiveMode mode, const MaterializationStrategySettings& settings,
                          const ExecutionTopology& topology, const PlannerFacts& f,
                          RejectReasonBuckets& buckets) {
  const uint64_t cand = f.sums.candidate, nonadm = f.sums.non_admitted, gen = f.sums.generic;
  const uint64_t local = f.sums.local();
  const bool shared_fs_only = settings.owner_file_collective_shared_fs_only;
  // The reason may be set while there are no candidates; the zero bytes then keep it from creating
  // a bucket.
  if (const char* reason = collective_refusal(mode, settings, topology, f); reason != nullptr) {
    add_reject_reason_bytes(buckets, reason, cand);
  }

  if (nonadm > 0) add_reject_reason_bytes(buckets, "typed_work_not_collective_admitted", nonadm);
  if (gen > 0 && !settings.owner_file_collective_allow_mixed_residual) {
    add_reject_reason_bytes(buckets, "mixed_generic_residual_policy_disabled", gen);
  }
  LaneDecision d;
  // Work the collective lane cannot take goes to the mapped typed executor unless the settings
  // prefer generic byte ranges. Needing it and being able to use it are kept apart so that an
  // unmet need can be reported.
  d.lmt_needed =
      nonadm > 0 && settings.executor_preference !=
                        MaterializationStrategySettings::ExecutorPreference::kGenericByteRange;
  d.lmt_usable = settings.allow_mixed_execution && settings.enable_tensor_aware_mapped_executor &&
                 f.disk && f.safetensors;
  if (d.lmt_needed && !d.lmt_usable) {
    // Source problems are named before the executor's own, so the last reason means that a
    // setting, not the source, ruled it out.
    const char* reason = !f.disk          ? "disk_source_unavailable"
                         : !f.safetensors ? "non_safetensors_source"
                                          : "local_mapped_typed_executor_unavailable";
    add_reject_reason_bytes(buckets, reason, nonadm);
  }

  // Host-local sources are never admitted, whatever shared_fs_only says.
  d.admitted = mode != CollectiveMode::kDisabled && f.disk && f.safetensors && f.group_ok &&
               settings.enable_owner_file_collective && !(shared_fs_only && !f.shared) &&
               topology.source_locality != 1 && cand > 0 &&
               f.dedup >= settings.owner_file_collective_min_dedup_saving_bytes;
  d.admitted_bytes = d.admitted ? cand : 0;
  d.pure = d.admitted && nonadm == 0 && local == 0 && gen == 0;
  // A pure plan has nothing to mix, so it is exempt from allow_mixed_execution; any other admitted
  // plan needs that setting, and a generic residual needs the residual setting as well.
  d.mixed_ok = d.admitted && (gen == 0 || settings.owner_file_collective_allow_mixed_residual) &&
               (d.pure || settings.allow_mixed_execution);

  // Candidates count towards the need even when admitted, so the fallback map must be able to
  // carry them as well. Local fill and map bytes do not count.
  d.need = sat_add(sat_add(nonadm, cand), gen);
  if (d.need > f.cover) {
    // The guard above keeps the unsigned subtraction from wrapping. With 100 bytes needed and 30
    // covered, 70 are recorded.
    add_reject_reason_bytes(buckets, "generic_backend_coverage_unproven", d.need - f.cover);
  }
  if (d.admitted && d.admitted_bytes > f.lowered) {
    add_reject_reason_bytes(buckets, "collective_lane_coverage_unproven",
                            d.admitted_bytes - f.lowered);
    // Only lanes_ok is cleared; admitted stays true, so the diagnostics still show that policy
    // accepted the bytes and that the compatibility map fell short.
    d.lanes_ok = false;
  }
  return d;
}

// The tests run from strictest to most general, and the first match wins. Generic execution is the
// remainder, which is also where a request without typed work ends up when the collective is not
// required.
SourceBoundExecutionKind choose_execution_kind(CollectiveMode mode, const PlannerFacts& f,
                                               const LaneDecision& d) {
  const uint64_t cand = f.sums.candidate, nonadm = f.sums.non_admitted, gen = f.sums.generic;
  if (mode == CollectiveMode::kRequire) {
    // A required collective has no second choice. Purity implies at least one candidate byte, so
    // even empty work is rejected in this mode.
    return d.need <= f.cover && d.pure && d.lanes_ok ? SourceBoundExecutionKind::kPureCollective
                                                     : SourceBoundExecutionKind::kReject;
  }
  if (d.need > f.cover) return SourceBoundExecutionKind::kReject;
  // The need is 0 on this path, so an empty fallback map does not prevent it.
  if (cand == 0 && nonadm == 0 && gen == 0 && f.sums.local() > 0) {
    return SourceBoundExecutionKind::kLocalTypedOnly;
  }
  if (d.lmt_needed && d.lmt_usable && !d.admitted && cand == 0 && gen == 0) {
    return SourceBoundExecutionKind::kLocalMappedTyped;
  }
  // A pure admission outside kRequire also gets this kind, since kPureCollective is returned
  // solely for a required collective.
  if (d.mixed_ok && d.lanes_ok) return SourceBoundExecutionKind::kCollectiveFirstMixed;
  return SourceBoundExecutionKind::kGenericOnly;
}

// The text the plan hash is computed over: the kind, the byte sums, the decision and every
// reject reason.
std::string plan_hash_input(const std::string& kind_name, const PlannerFacts& f,
                            const LaneDecision& d, const MaterializationStrategySettings& settings,
                            const RejectReasonBuckets& buckets) {
  const uint64_t cand = f.sums.candidate;
  std::string hash_input = kind_name;
  for (uint64_t value :
       {cand, d.admitted_bytes, f.sums.local(), f.sums.non_admitted, f.sums.generic, f.lowered,
        cand, settings.owner_file_collective_batch_bytes, f.dedup}) {
    absl::StrAppend(&hash_input, "\n", value);
  }
  absl::StrAppend(&hash_input, "\n", d.admitted ? "1" : "0", "\n", d.pure ? "1" : "0");
  for (const auto& [reason, bytes] : buckets) {
    absl::StrAppend(&hash_input, "\n", reason, "=", bytes);
  }
  return hash_input;
}

}  // namespace

CollectiveMode collective_mode_from_policy(uint32_t collective_policy) {
  switch (collective_policy) {
    case daemon::v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE:
      return CollectiveMode::kRequire;
    case daemon::v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE:
      return CollectiveMode::kDisabled;
    default:
      return CollectiveMode::kFirst;
  }
}

void add_reject_reason_bytes(RejectReasonBuckets& buckets, std::string_view reason,
                             uint64_t bytes) {
  // Returning before the lookup matters, because the lookup would create an empty bucket that then
  // shows up in the reject reasons and the hash text.
  if (bytes == 0) return;
  uint64_t& bucket = buckets[std::string(reason)];
  bucket = sat_add(bucket, bytes);
}

absl::StatusOr<SourceBoundStrategyPlan> plan_collective_execution(
    const std::optional<SourceBoundTypedWork>& typed_work,
    const std::optional<SourceBoundLaneMaps>& lane_maps, CollectiveMode mode,
    const MaterializationStrategySettings& settings, const ExecutionTopology& topology,
    uint16_t flags) {
  SourceBoundStrategyPlan plan;
  plan.mode = mode;
  plan.diagnostics.planner_version = std::string(kCollectivePlannerVersion);
  std::optional<ByteRangeMap> fallback_map, compatibility_map;
  // Without lane maps both optionals stay empty and count as zero coverage, so work with bytes for
  // the fallback lane to cover is rejected.
  if (lane_maps.has_value()) {
    fallback_map = lane_maps->executor_fallback_map;
    compatibility_map = lane_maps->collective_compatibility_map;
  }
  if (compatibility_map.has_value()) plan.collective_compatibility_map = *compatibility_map;
  if (fallback_map.has_value()) plan.executor_fallback_map = *fallback_map;
  if (typed_work.has_value()) plan.typed_work_lanes = typed_work->lanes;

  RejectReasonBuckets buckets;
  // The three stages must run in this order: the first two fill the buckets, and the kind needs
  // the finished lane decision.
  const PlannerFacts facts =
      planner_facts(typed_work, fallback_map, compatibility_map, topology, flags, buckets);
  const LaneDecision lanes = decide_lanes(mode, settings, topology, facts, buckets);
  const SourceBoundExecutionKind kind = choose_execution_kind(mode, facts, lanes);
  const std::string kind_name(store::materialization::source_bound_execution_kind_name(kind));
  const bool lmt = lanes.lmt_needed && lanes.lmt_usable;
  plan.kind = kind;
  plan.executor_plan = kind_name;
  // The suffix marks the mapped executor as a helper beside another kind. When it is the kind
  // itself, the name already says so.
  if (lmt && kind != SourceBoundExecutionKind::kReject &&
      kind != SourceBoundExecutionKind::kLocalMappedTyped) {
    plan.executor_plan += ";local_mapped_typed";
  }
  plan.requires_local_mapped_typed = lmt && kind != SourceBoundExecutionKind::kReject;
  // Follows the request's mode and not the outcome, so a rejected required plan carries it too.
  plan.collective_only = mode == CollectiveMode::kRequire;
  plan.local_typed_bytes = facts.sums.local();
  plan.local_typed_byte_map_bytes = facts.sums.local_map;
  plan.local_typed_fill_bytes = facts.sums.local_fill;
  plan.non_admitted_typed_bytes = facts.sums.non_admitted;

  // The hash text and the plan's own copy of the reasons must both be taken before the buckets are
  // moved into the diagnostics below.
  const std::string hash_input = plan_hash_input(kind_name, facts, lanes, settings, buckets);
  plan.reject_reasons = buckets;
  auto& d = plan.diagnostics;
  d.execution_plan_kind = kind_name;
  d.planned_collective_candidate_bytes = facts.sums.candidate;
  d.planned_collective_admitted_bytes = lanes.admitted_bytes;
  d.planned_local_typed_bytes = facts.sums.local();
  d.planned_non_admitted_typed_bytes = facts.sums.non_admitted;
  d.planned_generic_residual_bytes = facts.sums.generic;
  d.collective_lowered_bytes = facts.lowered;
  d.planner_reject_reason_buckets = std::move(buckets);
  d.plan_hash = common::encode_multihash(common::sha256(hash_input.data(), hash_input.size()));
  d.estimated_collective_peak_temporary_bytes = facts.sums.candidate;
  d.estimated_collective_batch_bytes = settings.owner_file_collective_batch_bytes;
  d.estimated_collective_dedup_saving_bytes = facts.dedup;
  d.collective_admitted = lanes.admitted;
  d.pure_collective = lanes.pure;
  return plan;
}

}  // namespace marrowgate::daemon::controller_realization

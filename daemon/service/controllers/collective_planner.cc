/*
 * Sorts the bytes of typed work into classes, tests them against policy, settings, topology and
 * lane coverage, and picks one execution kind for the whole plan. The item loop fills the sums and
 * the first reject reasons, the gates then decide what the collective lane may take, and the last
 * part copies the same numbers into the plan, its diagnostics and its hash. Reject reasons are
 * collected along the way for reporting and do not themselves choose the kind. Nothing is kept
 * between calls.
 */
#include "daemon/service/controllers/collective_planner.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::controller_realization {
namespace {

using store::MaterializationStrategySettings;
using store::loader::ByteRangeMap;

// Clamps to UINT64_MAX instead of wrapping, so an overflowing total cannot turn into a small
// number that passes a coverage check.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// An absent map counts as 0 covered bytes, just like a map without segments.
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

}  // namespace

// Any other policy value, including one this build does not know, means kFirst: collective work is
// tried but a generic plan is still accepted.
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

// Zero bytes create no bucket, so a reason shows up only when it affected some work. Repeated
// reasons add up: without a disk source, 100 candidate and 50 non-admitted bytes can both land in
// "disk_source_unavailable", giving 150.
void add_reject_reason_bytes(RejectReasonBuckets& buckets, std::string_view reason,
                             uint64_t bytes) {
  if (bytes == 0) return;
  uint64_t& bucket = buckets[std::string(reason)];
  bucket = sat_add(bucket, bytes);
}

// An impossible plan is not an error status: the call returns OK with kind kReject and the reasons
// in the buckets, so callers have to look at the kind.
absl::StatusOr<SourceBoundStrategyPlan> plan_collective_execution(
    const std::optional<SourceBoundTypedWork>& typed_work,
    const std::optional<SourceBoundLaneMaps>& lane_maps, CollectiveMode mode,
    const MaterializationStrategySettings& settings, const ExecutionTopology& topology,
    uint16_t flags) {
  SourceBoundStrategyPlan plan;
  plan.mode = mode;
  plan.diagnostics.planner_version = std::string(kCollectivePlannerVersion);
  // Without lane maps both stay empty and cover becomes 0, so any candidate, non-admitted or
  // generic byte leads to kReject.
  std::optional<ByteRangeMap> fallback_map, compatibility_map;
  if (lane_maps.has_value()) {
    fallback_map = lane_maps->executor_fallback_map;
    compatibility_map = lane_maps->collective_compatibility_map;
  }
  if (compatibility_map.has_value()) plan.collective_compatibility_map = *compatibility_map;
  if (fallback_map.has_value()) plan.executor_fallback_map = *fallback_map;
  if (typed_work.has_value()) plan.typed_work_lanes = typed_work->lanes;

  RejectReasonBuckets buckets;
  Sums sums;
  if (typed_work.has_value()) {
    for (const auto& item : typed_work->items) {
      switch (item.kind) {
        case 0:
          // Only overlap class 1 leaves the switch here. Other copies fall through and are counted
          // as non-admitted, together with kinds 1 and 6.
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
          break;  // kinds this planner does not know take no lane
      }
    }
  }
  const uint64_t cand = sums.candidate, nonadm = sums.non_admitted, gen = sums.generic;
  const uint64_t local = sums.local();
  const uint64_t lowered = lane_bytes(compatibility_map);
  const uint64_t cover = lane_bytes(fallback_map);

  const bool has_group = topology.collective_load_group.has_value();
  const uint64_t ws = has_group ? topology.collective_load_group->world_size : 0;
  uint64_t dedup = 0;
  // The check for at least two members also protects the unsigned ws - 1 below, which would wrap
  // for a world size of 0.
  if (typed_work.has_value() && ws >= 2) {
    for (const auto& item : typed_work->items) {
      if (item.kind == 0 && item.overlap_class == 1 && item.bytes != 0) {
        // One member reads the bytes and the others are spared the read: 100 bytes in a group of 4
        // save 300.
        dedup = sat_add(dedup, sat_mul(item.bytes, ws - 1));
      }
    }
  }
  const bool shared = topology.source_locality == 2 || topology.source_sharing_domain.has_value();
  const bool disk = (flags & kPlannerFlagDiskSource) != 0;
  const bool safetensors = (flags & kPlannerFlagSafetensors) != 0;
  const bool group_ok = has_group && ws >= 2;
  const bool shared_fs_only = settings.owner_file_collective_shared_fs_only;
  const uint64_t min_dedup = settings.owner_file_collective_min_dedup_saving_bytes;

  // Why the collective lane is refused; the first reason that applies is recorded.
  const char* collective_reason = nullptr;
  // The order decides which reason is reported when several hold. With no candidate bytes the
  // chosen reason leaves no bucket.
  if (mode == CollectiveMode::kDisabled) {
    collective_reason = "collective_policy_disabled";
  } else if (!settings.enable_owner_file_collective) {
    collective_reason = "collective_strategy_disabled";
  } else if (!disk) {
    collective_reason = "disk_source_unavailable";
  } else if (!safetensors) {
    collective_reason = "non_safetensors_source";
  } else if (!group_ok) {
    collective_reason = "collective_group_missing";
  } else if (shared_fs_only && topology.source_locality == 1) {
    collective_reason = "source_locality_host_local";
  } else if (shared_fs_only && !shared) {
    collective_reason = "shared_source_unproven";
  } else if (cand > 0 && dedup < min_dedup) {
    collective_reason = "collective_source_overlap_below_threshold";
  }
  if (collective_reason != nullptr) add_reject_reason_bytes(buckets, collective_reason, cand);

  // These bytes were already recorded per item under another reason, so buckets overlap and their
  // sum can exceed the work: 50 non-admitted bytes appear as 50 in both.
  if (nonadm > 0) add_reject_reason_bytes(buckets, "typed_work_not_collective_admitted", nonadm);
  if (gen > 0 && !settings.owner_file_collective_allow_mixed_residual) {
    add_reject_reason_bytes(buckets, "mixed_generic_residual_policy_disabled", gen);
  }
  // Mapped execution is wanted for non-admitted copies unless the settings prefer the generic
  // executor; that preference also keeps the reasons below from being recorded.
  const bool lmt_needed =
      nonadm > 0 && settings.executor_preference !=
                        MaterializationStrategySettings::ExecutorPreference::kGenericByteRange;
  const bool lmt_usable = settings.allow_mixed_execution &&
                          settings.enable_tensor_aware_mapped_executor && disk && safetensors;
  if (lmt_needed && !lmt_usable) {
    const char* reason = !disk          ? "disk_source_unavailable"
                         : !safetensors ? "non_safetensors_source"
                                        : "local_mapped_typed_executor_unavailable";
    add_reject_reason_bytes(buckets, reason, nonadm);
  }

  // Host-local sources are never admitted, whatever shared_fs_only says.
  const bool admitted = mode != CollectiveMode::kDisabled && disk && safetensors && group_ok &&
                        settings.enable_owner_file_collective && !(shared_fs_only && !shared) &&
                        topology.source_locality != 1 && cand > 0 && dedup >= min_dedup;
  // Admission is all or nothing: either every candidate byte is admitted or none is.
  const uint64_t adm = admitted ? cand : 0;
  // Local fills and local maps count against purity too, so one filled byte beside the collective
  // copies makes the plan mixed.
  const bool pure = admitted && nonadm == 0 && local == 0 && gen == 0;
  const bool mixed_ok = admitted &&
                        (gen == 0 || settings.owner_file_collective_allow_mixed_residual) &&
                        (pure || settings.allow_mixed_execution);

  // Candidates need fallback coverage even when the collective lane is admitted, while local work
  // needs none. With 50 non-admitted, 100 candidate and 10 generic bytes, need is 160; a cover of
  // 150 leaves 10 unproven and the plan is rejected.
  const uint64_t need = sat_add(sat_add(nonadm, cand), gen);
  if (need > cover)
    add_reject_reason_bytes(buckets, "generic_backend_coverage_unproven", need - cover);
  bool lanes_ok = true;
  // The compatibility map must hold at least as many bytes as were admitted; otherwise the
  // collective kinds are ruled out, although admitted stays true in the diagnostics.
  if (admitted && adm > lowered) {
    add_reject_reason_bytes(buckets, "collective_lane_coverage_unproven", adm - lowered);
    lanes_ok = false;
  }

  SourceBoundExecutionKind kind;
  // Take 100 candidate bytes, a group of 4, a minimum saving of 200 and both maps covering 100.
  // The saving of 300 admits them and the work is pure, so if the other gates pass, kRequire gives
  // kPureCollective. In kFirst the same input gives kCollectiveFirstMixed, because the pure kind
  // is chosen only under kRequire. kRequire has no fallback: anything short of this is kReject.
  if (mode == CollectiveMode::kRequire) {
    kind = need <= cover && pure && lanes_ok ? SourceBoundExecutionKind::kPureCollective
                                             : SourceBoundExecutionKind::kReject;
  } else if (need > cover) {
    kind = SourceBoundExecutionKind::kReject;
  } else if (cand == 0 && nonadm == 0 && gen == 0 && local > 0) {
    kind = SourceBoundExecutionKind::kLocalTypedOnly;
  } else if (lmt_needed && lmt_usable && !admitted && cand == 0 && gen == 0) {
    kind = SourceBoundExecutionKind::kLocalMappedTyped;
  } else if (mixed_ok && lanes_ok) {
    kind = SourceBoundExecutionKind::kCollectiveFirstMixed;
  } else {
    // Empty work ends here too: with all sums at 0 nothing is admitted and no earlier branch
    // matches.
    kind = SourceBoundExecutionKind::kGenericOnly;
  }
  const std::string kind_name(store::materialization::source_bound_execution_kind_name(kind));
  const bool lmt = lmt_needed && lmt_usable;
  plan.kind = kind;
  plan.executor_plan = kind_name;
  // kLocalMappedTyped already names this lane, so the suffix is added only where mapped work runs
  // beside another kind.
  if (lmt && kind != SourceBoundExecutionKind::kReject &&
      kind != SourceBoundExecutionKind::kLocalMappedTyped) {
    plan.executor_plan += ";local_mapped_typed";
  }
  plan.requires_local_mapped_typed = lmt && kind != SourceBoundExecutionKind::kReject;
  plan.collective_only = mode == CollectiveMode::kRequire;
  plan.local_typed_bytes = local;
  plan.local_typed_byte_map_bytes = sums.local_map;
  plan.local_typed_fill_bytes = sums.local_fill;
  plan.non_admitted_typed_bytes = nonadm;

  // The newline keeps neighbouring values apart, so 1 then 23 does not hash like 12 then 3. The
  // second cand stands for the peak temporary estimate, which has the same value. Mode and planner
  // version are not hashed, so plans that differ only in those share a hash. Changing the order or
  // the set of values changes every plan_hash.
  std::string hash_input = kind_name;
  for (uint64_t value : {cand, adm, local, nonadm, gen, lowered, cand,
                         settings.owner_file_collective_batch_bytes, dedup}) {
    absl::StrAppend(&hash_input, "\n", value);
  }
  absl::StrAppend(&hash_input, "\n", admitted ? "1" : "0", "\n", pure ? "1" : "0");
  for (const auto& [reason, bytes] : buckets) {
    absl::StrAppend(&hash_input, "\n", reason, "=", bytes);
  }

  // Must come before the move into the diagnostics below, which gives up the contents of buckets.
  plan.reject_reasons = buckets;
  auto& d = plan.diagnostics;
  d.execution_plan_kind = kind_name;
  d.planned_collective_candidate_bytes = cand;
  d.planned_collective_admitted_bytes = adm;
  d.planned_local_typed_bytes = local;
  d.planned_non_admitted_typed_bytes = nonadm;
  d.planned_generic_residual_bytes = gen;
  d.collective_lowered_bytes = lowered;
  d.planner_reject_reason_buckets = std::move(buckets);
  d.plan_hash = common::encode_multihash(common::sha256(hash_input.data(), hash_input.size()));
  d.estimated_collective_peak_temporary_bytes = cand;
  d.estimated_collective_batch_bytes = settings.owner_file_collective_batch_bytes;
  d.estimated_collective_dedup_saving_bytes = dedup;
  d.collective_admitted = admitted;
  d.pure_collective = pure;
  return plan;
}

}  // namespace marrowgate::daemon::controller_realization

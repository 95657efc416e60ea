#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/materialization/dataplane/sources/byte_range_map.h"

// The source-bound strategy of one mapped materialization: which executor produces the target's
// bytes (the owner-file collective, the local mapped typed executor or the generic byte-range
// executor), the lane maps each may use, and the planner's account of why. Made once per request
// by the controllers' collective planner and carried unchanged into the materialization, which
// refuses a reject before any setup. Plain copyable values.
namespace marrowgate::store::materialization {

// One typed work item as the planner sees it: its kind (0 to 6; 0 copy, 1 concat, 2 generic
// residual, 3 scalar from source, 4 constant fill, 5 byte-range map, 6 row slice to block), how
// its source overlaps the collective group's (1: shared with the group) and its bytes.
struct SourceBoundTypedWorkItem {
  uint8_t kind = 0;
  uint8_t overlap_class = 0;
  uint64_t bytes = 0;

  friend bool operator==(const SourceBoundTypedWorkItem&,
                         const SourceBoundTypedWorkItem&) = default;
};

// The typed work of a resolved mapped plan: its items and its own lane map, which the planner
// copies unread.
struct SourceBoundTypedWork {
  std::vector<SourceBoundTypedWorkItem> items;
  loader::ByteRangeMap lanes;

  friend bool operator==(const SourceBoundTypedWork&, const SourceBoundTypedWork&) = default;
};

// The lanes a resolved mapped plan proves for each executor: every byte the generic executor can
// produce (executor_fallback_map) and every byte the collective lane can (collective_
// compatibility_map). A lane's byte count is its segment length.
struct SourceBoundLaneMaps {
  std::optional<loader::ByteRangeMap> executor_fallback_map;
  std::optional<loader::ByteRangeMap> collective_compatibility_map;
};

// From the request's collective policy: REQUIRE_COLLECTIVE, DISABLE_COLLECTIVE, else FIRST.
enum class CollectiveMode : uint8_t { kRequire = 0, kFirst = 1, kDisabled = 2 };

enum class SourceBoundExecutionKind : uint8_t {
  kPureCollective = 0,
  kCollectiveFirstMixed = 1,
  kGenericOnly = 2,
  kLocalTypedOnly = 3,
  kReject = 4,
  kLocalMappedTyped = 5,
};

// "pure_collective", "collective_first_mixed", "generic_only", "local_typed_only", "reject",
// "local_mapped_typed"; "generic_only" for a value without a name.
std::string_view source_bound_execution_kind_name(SourceBoundExecutionKind kind);

// Reason word -> bytes, in byte-wise name order.
using RejectReasonBuckets = std::map<std::string, uint64_t>;

// The planner's record of the SourceBoundPlanDiagnostics reply fields, in their order, with the
// two admission flags behind them.
struct SourceBoundPlanDiagnosticsRecord {
  std::string execution_plan_kind;
  uint64_t planned_collective_candidate_bytes = 0;
  uint64_t planned_collective_admitted_bytes = 0;
  uint64_t planned_local_typed_bytes = 0;
  uint64_t planned_non_admitted_typed_bytes = 0;
  uint64_t planned_generic_residual_bytes = 0;
  uint64_t collective_lowered_bytes = 0;
  RejectReasonBuckets planner_reject_reason_buckets;
  std::string planner_version;
  std::string plan_hash;  // multihash text
  uint64_t estimated_collective_peak_temporary_bytes = 0;
  uint64_t estimated_collective_batch_bytes = 0;
  uint64_t estimated_collective_dedup_saving_bytes = 0;
  bool collective_admitted = false;
  bool pure_collective = false;

  friend bool operator==(const SourceBoundPlanDiagnosticsRecord&,
                         const SourceBoundPlanDiagnosticsRecord&) = default;
};

struct SourceBoundStrategyPlan {
  CollectiveMode mode = CollectiveMode::kFirst;
  SourceBoundExecutionKind kind = SourceBoundExecutionKind::kGenericOnly;
  loader::ByteRangeMap collective_compatibility_map;
  loader::ByteRangeMap executor_fallback_map;
  loader::ByteRangeMap typed_work_lanes;
  uint64_t local_typed_bytes = 0;
  uint64_t local_typed_byte_map_bytes = 0;  // of kind 5
  uint64_t local_typed_fill_bytes = 0;      // of kinds 3 and 4
  uint64_t non_admitted_typed_bytes = 0;
  bool requires_local_mapped_typed = false;
  bool collective_only = false;  // the collective policy requires the collective
  std::string executor_plan;     // the kind name, maybe followed by ";local_mapped_typed"
  RejectReasonBuckets reject_reasons;
  SourceBoundPlanDiagnosticsRecord diagnostics;

  friend bool operator==(const SourceBoundStrategyPlan&, const SourceBoundStrategyPlan&) = default;
};

inline std::string_view source_bound_execution_kind_name(SourceBoundExecutionKind kind) {
  switch (kind) {
    case SourceBoundExecutionKind::kPureCollective:
      return "pure_collective";
    case SourceBoundExecutionKind::kCollectiveFirstMixed:
      return "collective_first_mixed";
    case SourceBoundExecutionKind::kLocalTypedOnly:
      return "local_typed_only";
    case SourceBoundExecutionKind::kReject:
      return "reject";
    case SourceBoundExecutionKind::kLocalMappedTyped:
      return "local_mapped_typed";
    case SourceBoundExecutionKind::kGenericOnly:
      break;
  }
  return "generic_only";
}

}  // namespace marrowgate::store::materialization

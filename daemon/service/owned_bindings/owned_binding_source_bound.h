#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/store/runtime/context/materialize_types.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/targets/materialization_mapped_target_plan.h"
#include "daemon/service/targets/materialization_target_plan_utils.h"

namespace marrowgate::daemon {

// What the source-bound road settled: the artifact, the selection and canonical index its plan
// uses, the bytes the binding's memory must hold, the policies, the group, the disk source and
// the target plan.
struct OwnedBindingService::SourceBoundPlan {
  std::string artifact_id;
  common::v1::ArtifactSelection selection;
  std::string canonical_index_json;
  uint64_t target_total_size = 0;
  int32_t placement = 0;
  controller_realization::ExecutionTopology topology;
  controller_realization::ResolvedSourcePolicy source_policy;
  controller_realization::GroupRealizationPlan group_plan;
  int32_t collective_policy = 0;
  std::optional<store::loading::DiskSource> disk_source;
  std::optional<store::loading::ResolvedDiskRecord> disk_record;
  bool source_format_safetensors = false;  // the disk record says safetensors
  // The copy plan or realization lowered onto the binding's destinations (mapped bindings).
  std::optional<materialization_target_plan::ResolvedMappedTargetPlan> resolved_mapped_plan;
  std::optional<std::string> realization_plan_identity;
  bool plan_cache_hit = false;
  // The ordinary plan: the layout is the byte image of the selection (or of a mapped binding's
  // "mi2:" source, written directly).
  std::optional<materialization_target_plan::ResolvedTargetPlan> resolved_target_plan;
  bool view_layout = false;  // the target layout is the view's (INDEX_KIND_VIEW)
  std::optional<controller_realization::GroupRealizationBeginContext> group_begin_context;
  bool realization_plan_used = false;
};

}  // namespace marrowgate::daemon

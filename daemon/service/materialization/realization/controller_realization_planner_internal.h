#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/group_realization.h"

// What the realization plan builders share; for their own sources only.
namespace marrowgate::daemon::controller_realization::internal {

// InvalidArgument "<field> is required for controller realization plan".
inline absl::Status required(std::string_view field) {
  return absl::InvalidArgumentError(absl::StrCat(
      absl::string_view(field.data(), field.size()), " is required for controller realization plan"));
}

// The envelope of the plan's identity strings over its lifecycle's release policy.
inline void set_envelope(ControllerRealizationPlan& plan, std::string backing,
                         std::string export_kind, std::string projection, std::string owner) {
  plan.resource_envelope =
      make_resource_envelope(std::move(backing), std::move(export_kind), std::move(projection),
                             std::move(owner), plan.lifecycle.release_policy);
}

// The target section of a call that names a target layout, a device UUID and a pid.
template <typename Request>
void fill_layout_target(const Request& request, std::string target_kind,
                        std::string_view resolved_artifact_id, std::string layout_digest,
                        ControllerRealizationPlan::Target& target) {
  target.target_kind = std::move(target_kind);
  target.resolved_artifact_id = std::string(resolved_artifact_id);
  target.target_layout_digest = std::move(layout_digest);
  target.device = request.device_uuid();
  target.pid = static_cast<uint32_t>(request.pid());
  target.storage_count = static_cast<uint32_t>(request.target_layout().storages_size());
  target.offset_count = static_cast<uint32_t>(request.target_layout().offsets_size());
}

// How a source selection was fixed: the request's own without a joined group realization, else by
// the kind of the one it joined.
inline const char* source_selection_mode(const GroupRealizationBeginContext* begin) {
  if (begin == nullptr) return "single_selection";
  switch (begin->realization_kind) {
    case global_store::v1::GROUP_REALIZATION_KIND_SAME_SELECTION:
      return "same_selection";
    case global_store::v1::GROUP_REALIZATION_KIND_PER_PART_SELECTION:
      return "per_part_selection";
    default:
      return "group_selection";
  }
}

}  // namespace marrowgate::daemon::controller_realization::internal

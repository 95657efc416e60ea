#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/materialization/dataplane/view/variant_identity.h"
#include "core/store/materialization/source_bound_strategy_plan.h"
#include "core/store/records/target_storage_binding.h"

namespace marrowgate::store::runtime::ingestion {

// A mapped target request as the request services resolved it and the collective planner
// completed it: what MaterializationFacade::materialize_mapped_into_target writes. The storages
// must be bindings the daemon made (registered regions, its own allocations): their base_ptr is
// written as a device address. Plain copyable values.
struct ResolvedMappedExecutionPlan {
  std::string artifact_id;        // the canonical artifact; required
  uint64_t index_generation = 0;  // carried into the source layout map's cache key
  std::optional<loading::VariantIdentity> variant;
  std::string canonical_index_json;            // required
  std::vector<TargetStorageBinding> storages;  // in target byte order
  uint64_t total_size = 0;                     // 0: the sum of the storage lengths
  std::optional<materialization::view::RepresentationContract> representation_transform_contract;
  std::optional<materialization::view::TypedRepresentationWork> representation_work_plan;
  std::optional<materialization::SourceBoundStrategyPlan> source_bound_strategy_plan;
};

}  // namespace marrowgate::store::runtime::ingestion

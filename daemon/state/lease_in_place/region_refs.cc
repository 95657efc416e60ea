/*
 * Turns a table of per-region counts into single releases; an armed RegionRefGuard runs it on
 * destruction.
 */
#include "daemon/state/lease_in_place/region_refs.h"

#include "daemon/state/handles/region_registry.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

void release_region_refs(RegionRegistry* regions, const RegionRefTable& refs) {
  if (regions == nullptr) return;
  for (const auto& [region_id, count] : refs) {
    // Each call drops one reference, so a count of 3 releases three times; zero or less, never.
    for (int32_t i = 0; i < count; ++i) {
      if (absl::Status s = regions->release_ref(region_id); !s.ok()) {
        LOG(WARNING) << "release_region_refs: release failed for region=" << region_id << ": "
                     << s;
      }
    }
  }
}

}  // namespace marrowgate::daemon

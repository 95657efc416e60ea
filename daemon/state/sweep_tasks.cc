#include "daemon/state/sweep_tasks.h"

#include "glog/logging.h"

namespace marrowgate::daemon {

void RegionRegistrySweepTask::run() {
  for (const RegionRegistry::RegionDescription& region : registry_->sweep_expired(clock_())) {
    VLOG(1) << "RegionRegistrySweepTask: expired region id=" << region.region_id
            << " owner_pid=" << region.owner_pid << " device=" << region.device_id;
  }
}

}  // namespace marrowgate::daemon

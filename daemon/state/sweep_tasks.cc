#include "daemon/state/sweep_tasks.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/otel/metrics.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/peers/transport_lock_table.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

void LockTtlTask::run() {
  for (const std::string& token : locks_->list_tokens()) {
    std::optional<TransportLock> taken = locks_->take_if_expired(token);
    if (!taken.has_value()) continue;
    if (taken->key.view_id.has_value()) {
      if (end_view_fetch_) end_view_fetch_(token, "lock_ttl_expired");
    } else if (end_staged_export_) {
      end_staged_export_(token);
    }
    VLOG(1) << "LockTtlTask: expired transport lock cleared for artifact_id="
            << taken->key.artifact_id;
  }
}

void RegionRegistrySweepTask::run() {
  for (const RegionRegistry::RegionDescription& region : registry_->sweep_expired(clock_())) {
    VLOG(1) << "RegionRegistrySweepTask: expired region id=" << region.region_id
            << " owner_pid=" << region.owner_pid << " device=" << region.device_id;
    if (owners_ != nullptr) owners_->release_pid(region.owner);
  }
}

void VerificationTask::run() { tracker_->prune(); }

namespace {

double usage_of(uint64_t total, uint64_t free) {
  const uint64_t used = free >= total ? 0 : total - free;
  return static_cast<double>(used) / static_cast<double>(total);
}

common::otel::ICounter& unload_failed_counter() {
  static const std::shared_ptr<common::otel::ICounter> counter =
      common::otel::get_meter_provider()
          ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "")
          ->create_double_counter("mw_unload_failed_total", "", "");
  return *counter;
}

}  // namespace

void EvictionTask::run() {
  const int gpus = store_->gpu_count();
  for (int device = 0; device < gpus; ++device) {
    absl::StatusOr<uint64_t> total = store_->get_gpu_total_memory(device);
    absl::StatusOr<uint64_t> free = store_->get_gpu_free_memory(device);
    if (!total.ok() || !free.ok() || *total == 0) continue;
    double usage = usage_of(*total, *free);
    if (usage <= threshold_) continue;

    std::vector<IKernelStore::ReplicaListing> candidates;
    for (IKernelStore::ReplicaListing& replica : store_->list_replicas()) {
      if (!replica.gpu_location_set || replica.gpu_device_id != device) continue;
      if (refs_ != nullptr && refs_->has_holders(replica.key)) continue;
      if (lifecycle_ != nullptr &&
          (lifecycle_->use_count(replica.key) != 0 || lifecycle_->pin_count(replica.key) != 0)) {
        continue;
      }
      candidates.push_back(std::move(replica));
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      return a.last_access < b.last_access;
    });
    for (const IKernelStore::ReplicaListing& candidate : candidates) {
      if (usage <= threshold_) break;
      // Through the manager when there is one, so that a lease made meanwhile cannot end up on
      // the removed replica.
      const int rc = lifecycle_ != nullptr ? lifecycle_->evict_if_unheld(candidate.key)
                                           : store_->try_unload_replica(candidate.key);
      if (rc == SessionLifecycleManager::kSkippedHeld) continue;  // a lease took it meanwhile
      if (rc != 0) {
        LOG(WARNING) << "EvictionTask: unload_replica failed rc=" << rc
                     << " artifact_id=" << candidate.key.artifact_id
                     << " device_ord=" << candidate.key.device.device_id;
        unload_failed_counter().add(1.0, {});
      }
      absl::StatusOr<uint64_t> now_free = store_->get_gpu_free_memory(device);
      if (!now_free.ok()) break;
      usage = usage_of(*total, *now_free);
    }
  }
}

}  // namespace marrowgate::daemon

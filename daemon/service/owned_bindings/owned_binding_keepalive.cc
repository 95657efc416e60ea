#include "daemon/service/owned_bindings/owned_binding_keepalive.h"

// One loop per contribution: exactly one tick is pending while it runs, and that pending tick is
// what keeps the loop alive; a loop that schedules nothing more is freed with its last tick.

#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "core/common/executor.h"
#include "core/common/future.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/global_store_client_interface.h"
#include "glog/logging.h"

namespace marrowgate::daemon::binding_contribution {
namespace {

constexpr char kAccepted[] = "accepted";

class KeepaliveLoop : public std::enable_shared_from_this<KeepaliveLoop> {
 public:
  KeepaliveLoop(std::shared_ptr<ContributionLeaseKeepaliveTracker> tracker,
                std::shared_ptr<store::components::IGlobalStoreClient> client, CancelFlag cancel,
                SlotKeepalive slot, KeepaliveTiming timing)
      : tracker_(std::move(tracker)),
        client_(std::move(client)),
        cancel_(std::move(cancel)),
        slot_(std::move(slot)),
        timing_(std::move(timing)) {}

  void reschedule() {
    if (ended_()) return;
    timing_.schedule(timing_.period, [self = shared_from_this()] { self->tick(); });
  }

 private:
  bool ended_() {
    // A runtime that shuts down has its producers skip new work; its timer fires no more ticks. A
    // loop that re-armed itself there would go on renewing, for a daemon that is stopping, slots
    // whose bytes it will no longer serve.
    if (timing_.stopping && timing_.stopping()) cancel_->store(true, std::memory_order_release);
    if (!cancel_->load(std::memory_order_acquire)) return false;
    tracker_->erase_if_holds(slot_.lease_id, cancel_);
    return true;
  }

  void tick() {
    if (ended_()) return;
    if (client_ == nullptr) {  // nothing to renew through: ended, never dereferenced
      cancel_->store(true, std::memory_order_release);
      reschedule();
      return;
    }
    absl::Status renewed =
        client_
            ->update_assembly_slot_occupancy_state(slot_.attempt_id, slot_.slot_id, kAccepted,
                                                   slot_.lease_id, slot_.lease_generation,
                                                   timing_.clock() + timing_.lease_ttl, {kAccepted})
            .status();
    if (absl::IsNotFound(renewed)) {
      cancel_->store(true, std::memory_order_release);
    } else if (!renewed.ok()) {
      // Only the lease's end or a deleted occupancy ends the loop: a renewal refused while the
      // occupancy is sealed or held by another lease is retried, the lease's finalizer ends it.
      LOG(WARNING) << "assembly slot occupancy keepalive failed for attempt=" << slot_.attempt_id
                   << " slot_id=" << slot_.slot_id << ": " << renewed;
    }
    reschedule();
  }

  const std::shared_ptr<ContributionLeaseKeepaliveTracker> tracker_;
  const std::shared_ptr<store::components::IGlobalStoreClient> client_;
  const CancelFlag cancel_;
  const SlotKeepalive slot_;
  const KeepaliveTiming timing_;
};

}  // namespace

void ContributionLeaseKeepaliveTracker::insert(const std::string& lease_id, CancelFlag cancel) {
  absl::MutexLock lock(&mu_);
  loops_.insert_or_assign(lease_id, std::move(cancel));
}

void ContributionLeaseKeepaliveTracker::erase_if_holds(const std::string& lease_id,
                                                       const CancelFlag& cancel) {
  absl::MutexLock lock(&mu_);
  auto it = loops_.find(lease_id);
  if (it != loops_.end() && it->second == cancel) loops_.erase(it);
}

bool ContributionLeaseKeepaliveTracker::contains(const std::string& lease_id) const {
  absl::MutexLock lock(&mu_);
  return loops_.contains(lease_id);
}

size_t ContributionLeaseKeepaliveTracker::size() const {
  absl::MutexLock lock(&mu_);
  return loops_.size();
}

void OwnContributionLeases::add(const std::string& lease_id, const std::string& attempt_id,
                                const std::string& slot_id) {
  absl::MutexLock lock(&mu_);
  slots_.insert_or_assign(lease_id, std::make_pair(attempt_id, slot_id));
}

void OwnContributionLeases::erase(const std::string& lease_id) {
  absl::MutexLock lock(&mu_);
  slots_.erase(lease_id);
}

std::optional<uint64_t> OwnContributionLeases::find(const std::string& lease_id,
                                                    const std::string& attempt_id,
                                                    const std::string& slot_id) const {
  uint64_t number = 0;
  if (!absl::SimpleAtoi(lease_id, &number)) return std::nullopt;
  absl::MutexLock lock(&mu_);
  auto it = slots_.find(lease_id);
  if (it == slots_.end() || it->second.first != attempt_id || it->second.second != slot_id) {
    return std::nullopt;
  }
  return number;
}

void ContributionLeaseHolder::set(std::string lease_id, uint64_t lease_generation) {
  absl::MutexLock lock(&mu_);
  lease_id_ = std::move(lease_id);
  lease_generation_ = lease_generation;
}

std::optional<std::pair<std::string, uint64_t>> ContributionLeaseHolder::get() const {
  absl::MutexLock lock(&mu_);
  if (lease_id_.empty()) return std::nullopt;
  return std::make_pair(lease_id_, lease_generation_);
}

KeepaliveTiming runtime_keepalive_timing(common::AsyncRuntime* runtime) {
  KeepaliveTiming timing;
  timing.schedule = [runtime](absl::Duration delay, std::function<void()> task) {
    common::Executor::KeepAlive cpu = runtime->cpu_executor();
    if (!cpu) return;  // drained: nothing runs any more, the loop ends with its last tick
    runtime->timekeeper()->after(delay).via(cpu).then(
        [task = std::move(task)](common::Try<common::Unit>&&) { task(); });
  };
  timing.stopping = [runtime] { return runtime->is_shutting_down(); };
  return timing;
}

absl::Status finalize_contribution_lease(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    const std::string& attempt_id, const std::string& slot_id, const ContributionLeaseHolder& lease,
    const CancelFlag& cancel) {
  cancel->store(true, std::memory_order_release);
  const std::optional<std::pair<std::string, uint64_t>> held = lease.get();
  if (client == nullptr || !client->is_connected() || !held.has_value()) return absl::OkStatus();
  // Fenced by the generation the occupancy was accepted with: a fixed generation would miss
  // every occupancy accepted under another one, which then never turns stale.
  absl::Status marked =
      client
          ->update_assembly_slot_occupancy_state(attempt_id, slot_id, "stale", held->first,
                                                 held->second, std::nullopt, {kAccepted})
          .status();
  if (marked.ok() || absl::IsNotFound(marked)) return absl::OkStatus();
  return marked;
}

void start_slot_keepalive(std::shared_ptr<ContributionLeaseKeepaliveTracker> tracker,
                          std::shared_ptr<store::components::IGlobalStoreClient> client,
                          CancelFlag cancel, SlotKeepalive slot, KeepaliveTiming timing) {
  tracker->insert(slot.lease_id, cancel);
  std::make_shared<KeepaliveLoop>(std::move(tracker), std::move(client), std::move(cancel),
                                  std::move(slot), std::move(timing))
      ->reschedule();
}

}  // namespace marrowgate::daemon::binding_contribution

// Retirement of replicas that the cluster no longer wants: the retire queue (worked through on
// the state synchronisation thread), the demotion task that drains a replica before it is
// unloaded, and the manager's counted background tasks.
//
// A queued replica is demoted once, then held while anything uses it, then unloaded. An unload
// that fails for another reason than "not registered" keeps the entry queued (the replica is
// still loaded but already hidden from the store by its publish state), retried every turn with
// a rate-limited warning, so nothing is left loaded and unaccounted for; an unload that throws,
// or whose task is dropped unrun, counts as "not registered". Tasks hold a raw pointer to the
// manager; stop waits until every counted task has ended, and tasks see stopping at once.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/wait_clock.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

using store::loading::ReplicaKey;

namespace {

// The result slot of one unload task; a task dropped unrun reports so from its destructor.
struct UnloadSlot {
  absl::Notification done;
  int32_t rc = 1;
  bool dropped = false;
  bool threw = false;  // the unload threw; `thrown` holds what() of a std::exception
  std::optional<std::string> thrown;
};

// Runs the unload, catching what it throws: the engine reaches into libraries that may throw,
// and an exception escaping to the executor would reach the retire queue only as a dropped task.
void run_unload(IWorkerLifecycleEngine& engine, const ReplicaKey& key, UnloadSlot& slot) {
  try {
    slot.rc = engine.try_unload_replica(key);
  } catch (const std::exception& e) {
    slot.threw = true;
    slot.thrown = e.what();
  } catch (...) {
    slot.threw = true;
  }
}

class UnloadTask {
 public:
  UnloadTask(std::shared_ptr<IWorkerLifecycleEngine> engine, ReplicaKey key,
             std::shared_ptr<UnloadSlot> slot)
      : engine_(std::move(engine)), key_(std::move(key)), slot_(std::move(slot)) {}
  UnloadTask(UnloadTask&& other) noexcept = default;
  UnloadTask& operator=(UnloadTask&&) = delete;
  ~UnloadTask() {
    if (slot_ != nullptr && !slot_->done.HasBeenNotified()) {
      slot_->dropped = true;
      slot_->done.Notify();
    }
  }
  void operator()() {
    run_unload(*engine_, key_, *slot_);
    slot_->done.Notify();
  }

 private:
  std::shared_ptr<IWorkerLifecycleEngine> engine_;
  ReplicaKey key_;
  std::shared_ptr<UnloadSlot> slot_;
};

}  // namespace

ReplicaUsage WorkerLifecycleManager::usage_(const ReplicaKey& key) const {
  return ports_.replica_usage != nullptr ? ports_.replica_usage->usage(key) : ReplicaUsage{};
}

bool WorkerLifecycleManager::submit_task_(absl::AnyInvocable<void()> task) {
  if (ports_.runtime == nullptr || ports_.runtime->is_shutting_down()) return false;
  common::Executor::KeepAlive executor = ports_.runtime->cpu_executor();
  if (!executor) return false;
  {
    absl::MutexLock lock(&tasks_mu_);
    ++running_tasks_;
  }
  // The count drops when the task has run or when the executor destroys it unrun.
  auto done = std::shared_ptr<void>(nullptr, [this](void*) {
    absl::MutexLock lock(&tasks_mu_);
    --running_tasks_;
  });
  executor->add([task = std::move(task), done = std::move(done)]() mutable { task(); });
  return true;
}

void WorkerLifecycleManager::wait_for_tasks_() {
  absl::MutexLock lock(&tasks_mu_);
  tasks_mu_.Await(absl::Condition(
      +[](int64_t* running) { return *running == 0; }, &running_tasks_));
}

void WorkerLifecycleManager::begin_retire_demotion_(const ReplicaKey& key,
                                                    const std::string& label) {
  const bool submitted =
      engine_->has_promotion_manager() &&
      submit_task_([this, key, label] { demote_replica(key, label); });
  if (submitted) return;
  absl::MutexLock lock(&retire_mu_);
  if (auto it = retire_.find(key); it != retire_.end()) it->second.demotion_done = true;
}

void WorkerLifecycleManager::demote_replica(const ReplicaKey& key, const std::string& label) {
  if (stopping_.load() || !engine_->has_promotion_manager()) return;
  const int64_t timeout_ms = engine_->demotion_drain_timeout_ms();
  // The drain is timed on the wait clock (monotonic), as the waits inside it are: a step of the
  // wall clock must neither cut it short nor stretch it.
  const common::memory::IWaitClock& clock = wait_clock_();
  const absl::Time deadline = clock.now() + absl::Milliseconds(std::max<int64_t>(timeout_ms, 0));
  const uint64_t passes_before = completed_passes_.load();
  if (absl::Status marked = engine_->mark_replica_draining(key); !marked.ok()) {
    LOG(WARNING) << label << ": mark_replica_draining failed for " << key << ": " << marked;
  }
  request_reconcile();
  if (timeout_ms > 0) {
    if (!wait_for_reconcile_completion(passes_before, timeout_ms)) {
      LOG(WARNING) << label << ": state sync barrier timed out for " << key;
    }
    const absl::Duration remaining = deadline - clock.now();
    if (remaining >= absl::Milliseconds(1) && !stopping_.load()) {
      std::optional<std::string> replica_id = engine_->get_global_replica_id(key);
      if (!replica_id.has_value()) {
        VLOG(1) << label << ": no replica_id available for WaitReplicaDrain " << key;
      } else {
        // One wait at the store for the time left; stop (which waits for this task) cancels
        // the call in flight: waiting out a store that keeps it open would hold the daemon's
        // shutdown for up to the whole drain timeout, past its grace.
        const int64_t left_ms = absl::ToInt64Milliseconds(deadline - clock.now());
        const absl::StatusOr<store::components::ReplicaDrainStatus> drained =
            client_->wait_replica_drain(
                *replica_id,
                static_cast<uint32_t>(std::clamp<int64_t>(left_ms, 1, UINT32_MAX)), label,
                [this] { return stopping_.load(); });
        if (stopping_.load()) {
          // Cancelled by stop: neither a failure nor a timeout. Logged as one, every shutdown
          // that meets a demotion in its drain would write a false WARNING.
        } else if (!drained.ok()) {
          LOG(WARNING) << label << ": WaitReplicaDrain failed for " << key << ": "
                       << drained.status();
        } else if (!drained->drained) {
          LOG(WARNING) << label << ": WaitReplicaDrain timed out for " << key
                       << " current_requests=" << drained->current_requests;
        }
      }
    }
    while (!stopping_.load()) {
      const ReplicaUsage usage = usage_(key);
      if (usage.idle()) break;
      if (clock.now() >= deadline) {
        LOG(WARNING) << label << ": local drain timeout for " << key << " refs=" << usage.refs
                     << " uses=" << usage.uses << " pins=" << usage.pins
                     << " transport_lock=" << (usage.transport_lock ? 1 : 0);
        break;
      }
      wait_for_stop(options_.drain_poll_ms);
    }
  }
  if (absl::Status finalized = engine_->finalize_replica_demotion(key); !finalized.ok()) {
    LOG(WARNING) << label << ": finalize_replica_demotion failed for " << key << ": "
                 << finalized;
  }
  {
    absl::MutexLock lock(&retire_mu_);
    if (auto it = retire_.find(key); it != retire_.end()) it->second.demotion_done = true;
  }
  wake_state_sync_();
}

int32_t WorkerLifecycleManager::unload_for_retire_(const ReplicaKey& key) {
  const bool inline_unload = ports_.runtime == nullptr || ports_.runtime->is_shutting_down();
  common::Executor::KeepAlive executor;
  if (!inline_unload) executor = ports_.runtime->cpu_executor();
  auto slot = std::make_shared<UnloadSlot>();
  if (!executor) {
    run_unload(*engine_, key, *slot);
  } else {
    executor->add(UnloadTask(engine_, key, slot));
    slot->done.WaitForNotification();
  }
  // Whatever kept the unload from answering counts as "not found": retried while the memory
  // is still allocated.
  if (slot->dropped) {
    LOG(WARNING) << "Retire unload threw exception for " << key << ": broken promise";
    return 1;
  }
  if (slot->threw && slot->thrown.has_value()) {
    LOG(WARNING) << "Retire unload threw exception for " << key << ": " << *slot->thrown;
    return 1;
  }
  if (slot->threw) {
    LOG(WARNING) << "Retire unload threw unknown exception for " << key;
    return 1;
  }
  return slot->rc;
}

void WorkerLifecycleManager::process_retire_queue() {
  std::vector<ReplicaKey> keys;
  {
    absl::MutexLock lock(&retire_mu_);
    retire_pending_.store(false);
    keys.reserve(retire_.size());
    for (const auto& [key, entry] : retire_) keys.push_back(key);
  }
  for (const ReplicaKey& key : keys) {
    bool start_demotion = false;
    {
      absl::MutexLock lock(&retire_mu_);
      auto it = retire_.find(key);
      if (it == retire_.end()) continue;
      if (!it->second.demotion_started) {
        it->second.demotion_started = true;
        start_demotion = true;
      } else if (!it->second.demotion_done) {
        continue;
      }
    }
    if (start_demotion) {
      begin_retire_demotion_(key, "retire_queue");
      continue;
    }
    const ReplicaUsage usage = usage_(key);
    if (!usage.idle()) {
      const int64_t now = absl::ToUnixSeconds(wall_now_());
      bool log = false;
      {
        absl::MutexLock lock(&retire_mu_);
        if (auto it = retire_.find(key); it != retire_.end()) {
          ++it->second.blocked_count;
          if (now - it->second.last_blocked_log_s >= options_.retire_blocked_log_interval_s) {
            it->second.last_blocked_log_s = now;
            log = true;
          }
        }
      }
      if (log) {
        LOG(WARNING) << "Retire blocked for " << key << " refs=" << usage.refs
                     << " uses=" << usage.uses << " pins=" << usage.pins
                     << " transport_lock=" << (usage.transport_lock ? 1 : 0);
      }
      continue;
    }
    const int32_t rc = unload_for_retire_(key);
    bool finished = rc == 0;
    if (rc == 1) {
      const bool gpu = key.device.kind == store::DeviceKey::Kind::kGpu;
      if (engine_->get_replica_memory_state(key, gpu) > 1) {
        LOG(WARNING) << "Retire unload failed rc=" << rc << " for " << key;
      } else {
        finished = true;
      }
    } else if (rc != 0) {
      // Still loaded (a load or a verification still running, a release refused), so it stays
      // queued and is tried again. Dropped here, the replica would hold its memory until the
      // daemon restarts: its publish state keeps it out of every later inventory, so no later
      // pass would report it and no later retirement would find it.
      const int64_t now = absl::ToUnixSeconds(wall_now_());
      bool log = false;
      {
        absl::MutexLock lock(&retire_mu_);
        if (auto it = retire_.find(key); it != retire_.end()) {
          ++it->second.blocked_count;
          if (now - it->second.last_blocked_log_s >= options_.retire_blocked_log_interval_s) {
            it->second.last_blocked_log_s = now;
            log = true;
          }
        }
      }
      if (log) LOG(WARNING) << "Retire blocked for " << key << " unload rc=" << rc;
    }
    if (finished) {
      absl::MutexLock lock(&retire_mu_);
      retire_.erase(key);
      absl::MutexLock missing_lock(&missing_mu_);
      missing_counts_.erase(key);
    }
  }
}

}  // namespace marrowgate::daemon

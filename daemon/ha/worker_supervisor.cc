// The worker lifecycle manager's threads: the supervisor that replaces stalled or ended loops and
// cancels an overlong state synchronisation pass, the chunk-state sync loop, runtime events, and
// the bounded stop.
//
// Threads are started only through start_thread_, under the threads mutex and only while not
// stopping; stop sets stopping first and then takes every handle under the same mutex, so a
// thread started by a supervisor pass racing stop is still joined by it. A replaced loop's
// handle goes to the retired list, joined at stop.
//
// Chunk states: the last-sent map takes a replica's states only after every batch carrying them
// was accepted, so states lost to a failed call are sent again (taken before the call, they
// would stay wrong at the store until they changed again). A pass is split into batches that
// stay well under gRPC's default 4 MiB message limit: one call carrying a large worker's states
// would be refused on every pass, and those states would never reach the store.

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/time/clock.h"
#include "core/common/otel/metrics.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

using store::components::ChunkStateUpdateRecord;
using store::loading::ReplicaKey;

namespace {

// Estimated wire bytes of one update beside its two texts, and the most one batch may carry.
constexpr size_t kRecordOverhead = 32;
constexpr size_t kMaxBatchBytes = 3u << 20;

std::shared_ptr<common::otel::ICounter> chunk_batch_failed_counter() {
  static const std::shared_ptr<common::otel::ICounter> counter =
      common::otel::get_meter_provider()
          ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion,
                      "")
          ->create_double_counter("mw_chunk_states_batch_update_failed_total", "", "");
  return counter;
}

}  // namespace

bool WorkerLifecycleManager::start_thread_(std::thread WorkerLifecycleManager::*slot_of,
                                           std::function<void()> body) {
  absl::MutexLock lock(&threads_mu_);
  if (stopping_.load()) return false;
  std::thread& slot = this->*slot_of;
  if (slot.joinable()) retired_threads_.push_back(std::move(slot));
  slot = std::thread(std::move(body));
  return true;
}

void WorkerLifecycleManager::start_heartbeat_thread_() {
  heartbeat_running_.store(true);
  start_thread_(&WorkerLifecycleManager::heartbeat_thread_, [this] { heartbeat_loop_(); });
}

void WorkerLifecycleManager::start_state_sync_thread_(uint64_t epoch) {
  state_sync_running_.store(true);
  start_thread_(&WorkerLifecycleManager::state_sync_thread_,
                [this, epoch] { state_sync_loop_(epoch); });
}

void WorkerLifecycleManager::start_chunk_sync_thread_() {
  chunk_sync_running_.store(true);
  start_thread_(&WorkerLifecycleManager::chunk_sync_thread_, [this] { chunk_sync_loop_(); });
}

void WorkerLifecycleManager::supervisor_loop_() {
  const int64_t interval = options_.heartbeat_interval_ms;
  const int64_t heartbeat_timeout =
      options_.heartbeat_rpc_timeout_ms > 0 ? options_.heartbeat_rpc_timeout_ms : 60000;
  const int64_t heartbeat_stall_ms =
      std::max<int64_t>(3 * interval, heartbeat_timeout + interval + options_.stall_grace_ms);
  const int64_t sync_budget_ms =
      options_.state_sync_rpc_timeout_ms <= 0 ? 0 : sync_wait_budget_ms(options_);
  const int64_t chunk_stall_ms = 3 * static_cast<int64_t>(options_.periodic_sync_interval_ms);

  uint64_t heartbeat_seen = heartbeat_iterations_.load();
  int64_t heartbeat_seen_at = steady_ns_();
  uint64_t chunk_seen = chunk_sync_iterations_.load();
  int64_t chunk_seen_at = steady_ns_();
  while (!stopping_.load()) {
    int64_t now = steady_ns_();
    if (const uint64_t seen = heartbeat_iterations_.load(); seen != heartbeat_seen) {
      heartbeat_seen = seen;
      heartbeat_seen_at = now;
    } else if (now - heartbeat_seen_at > heartbeat_stall_ms * 1000000) {
      LOG(WARNING) << "heartbeat_loop appears stalled; restarting";
      heartbeat_running_.store(false);
    }
    if (!heartbeat_running_.load() && !stopping_.load()) {
      heartbeat_generation_.fetch_add(1);
      heartbeat_restarts_.fetch_add(1);
      start_heartbeat_thread_();
      heartbeat_seen = heartbeat_iterations_.load();
      heartbeat_seen_at = steady_ns_();
    }

    now = steady_ns_();
    const int64_t stamp = progress_stamp_ns_.load();
    if (sync_budget_ms > 0 && pass_in_progress_.load() && stamp > 0 &&
        now - stamp > sync_budget_ms * 1000000 && !cancel_requested_.exchange(true)) {
      const uint64_t epoch = state_sync_epoch_.fetch_add(1) + 1;
      // The cancelled pass answers nobody: its request goes back for the replacement loop to
      // serve at once, so its barrier waiters are not left to their deadlines.
      requeue_request_(in_flight_request_.exchange(0));
      LOG(WARNING) << "state_sync_loop exceeded budget; requesting cancel epoch=" << epoch
                   << " elapsed_ms=" << (now - stamp) / 1000000;
    }
    // A cancelled loop leaves without clearing its flag (its epoch is gone), so a requested
    // cancel counts as not running: the replacement starts with the current epoch.
    if ((!state_sync_running_.load() || cancel_requested_.load()) && !stopping_.load()) {
      if (!cancel_requested_.load()) state_sync_epoch_.fetch_add(1);
      cancel_requested_.store(false);
      pass_in_progress_.store(false);
      wake_state_sync_();
      state_sync_restarts_.fetch_add(1);
      start_state_sync_thread_(state_sync_epoch_.load());
    }

    if (options_.periodic_sync_interval_ms > 0) {
      now = steady_ns_();
      if (const uint64_t seen = chunk_sync_iterations_.load(); seen != chunk_seen) {
        chunk_seen = seen;
        chunk_seen_at = now;
      } else if (now - chunk_seen_at > chunk_stall_ms * 1000000) {
        LOG(WARNING) << "chunk_sync_loop appears stalled; restarting";
        chunk_sync_running_.store(false);
      }
      if (!chunk_sync_running_.load() && !stopping_.load()) {
        chunk_generation_.fetch_add(1);  // the replaced loop ends at its next look
        chunk_sync_restarts_.fetch_add(1);
        start_chunk_sync_thread_();
        chunk_seen = chunk_sync_iterations_.load();
        chunk_seen_at = steady_ns_();
      }
    }
    supervisor_passes_.fetch_add(1);
    if (wait_for_stop(options_.supervisor_interval_ms)) break;
  }
}

void WorkerLifecycleManager::chunk_sync_loop_() {
  const uint64_t generation = chunk_generation_.load();
  chunk_sync_running_.store(true);
  const auto current = [&] { return !stopping_.load() && chunk_generation_.load() == generation; };
  while (current()) {
    absl::flat_hash_set<ReplicaKey> seen;
    std::vector<std::pair<ReplicaKey, std::vector<int32_t>>> changed;
    std::vector<size_t> last_batch;  // per changed replica: the batch carrying its last record
    std::vector<std::vector<ChunkStateUpdateRecord>> batches;
    size_t batch_bytes = 0;
    for (const ReplicaStatusRecord& replica : engine_->list_replicas()) {
      if (!replica.gpu_resident) continue;
      const std::vector<uint8_t> bytes = engine_->chunk_states(replica.artifact_id,
                                                               replica.gpu_device);
      std::vector<int32_t> states(bytes.begin(), bytes.end());
      seen.insert(replica.key);
      {
        absl::MutexLock lock(&chunk_mu_);
        auto it = last_sent_chunks_.find(replica.key);
        if (it != last_sent_chunks_.end() && it->second == states) continue;
      }
      for (uint32_t index = 0; index < bytes.size(); ++index) {
        const size_t size =
            replica.artifact_id.size() + replica.key.device.uuid.size() + kRecordOverhead;
        if (batches.empty() || batch_bytes + size > kMaxBatchBytes) {
          batches.emplace_back();
          batch_bytes = 0;
        }
        batches.back().push_back(
            {replica.artifact_id, index, bytes[index], replica.key.device.uuid, 0});
        batch_bytes += size;
      }
      changed.emplace_back(replica.key, std::move(states));
      last_batch.push_back(batches.empty() ? 0 : batches.size() - 1);
    }
    {
      absl::MutexLock lock(&chunk_mu_);
      absl::erase_if(last_sent_chunks_,
                     [&](const auto& entry) { return !seen.contains(entry.first); });
    }
    size_t accepted = 0;  // batches the store took, in order
    if (!batches.empty()) {
      std::string worker_id;
      {
        absl::MutexLock lock(&identity_mu_);
        worker_id = worker_id_;
      }
      for (const auto& batch : batches) {
        absl::Status sent = client_->batch_update_chunk_states(worker_id, node_id_, batch);
        if (!sent.ok()) {
          LOG(WARNING) << "batch_update_chunk_states failed: " << sent;
          chunk_batch_failed_counter()->add(1.0, {});
          break;
        }
        ++accepted;
      }
    }
    {
      absl::MutexLock lock(&chunk_mu_);
      for (size_t i = 0; i < changed.size(); ++i) {
        // A replica without chunks rides on no batch and counts as sent.
        if (batches.empty() || last_batch[i] < accepted) {
          last_sent_chunks_[changed[i].first] = std::move(changed[i].second);
        }
      }
    }
    if (wait_for_stop(options_.periodic_sync_interval_ms)) break;
    if (chunk_generation_.load() != generation) break;
    chunk_sync_iterations_.fetch_add(1);
  }
  if (chunk_generation_.load() == generation) chunk_sync_running_.store(false);
}

void WorkerLifecycleManager::on_runtime_event(uint32_t kind,
                                              const std::optional<ReplicaKey>& key) {
  if (stopping_.load() || (kind != 0 && kind != 1) || !key.has_value()) return;
  if (engine_->get_replica_publish_state(*key) == 0) return;
  if (kind == 1 && engine_->has_promotion_manager()) {
    submit_task_([this, replica = *key] {
      if (absl::Status finalized = engine_->finalize_replica_demotion(replica); !finalized.ok()) {
        LOG(WARNING) << "finalize_replica_demotion failed for evicted " << replica << ": "
                     << finalized;
      }
    });
  }
  request_reconcile();
}

}  // namespace marrowgate::daemon

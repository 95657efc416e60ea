// State synchronisation of the worker lifecycle manager: reconcile requests coalesced into passes
// on one thread per epoch, each pass sending the whole inventory; back-off and outage accounting
// on failure; the barrier waits; acting on an accepted answer (state changes, rebases, the
// two-pass rule before a replica is queued for retirement); and, once per heartbeat interval,
// the memory-tier status publication and the memory-tier lease reconciliation.
//
// Ordering kept here: a waiter checks its condition under its own mutex, and every change that
// should end a wait takes that mutex before it notifies, so no wake-up is lost. A pass acts only
// while the epoch it was started with is current; a superseded pass drops its answer.

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/common/otel/metrics.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/string_view.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/memory_tier_budget.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {

namespace gs = ::marrowgate::global_store::v1;
namespace cv1 = ::marrowgate::common::v1;
using store::components::GlobalStoreRpcOptions;
using store::components::MemoryTierLease;
using store::components::MemoryTierLeaseAck;
using store::components::MemoryTierLeaseAckAction;
using store::components::MemoryTierLeaseKind;
using store::components::MemoryTierLeaseState;
using store::components::ReconcileWorkerStateResult;
using store::loading::ReplicaKey;

namespace {

// These two values of InventoryRecord::location_kind are the ones a pass sends: sync_state_once_
// leaves records of another kind out of the snapshot, and apply_full_state does not retire them.
constexpr uint8_t kGpuLocation = 2;
constexpr uint8_t kCpuLocation = 3;

// Instrument handles shared by the functions below. `outage` is an up-down counter that gets +1 on
// entering outage mode and -1 on leaving it, so the two must stay paired.
struct SyncMetrics {
  std::shared_ptr<common::otel::IUInt64Counter> suppressed;
  std::shared_ptr<common::otel::IUInt64Counter> success;
  std::shared_ptr<common::otel::IUInt64Counter> failure;
  std::shared_ptr<common::otel::IInt64UpDownCounter> outage;
  std::shared_ptr<common::otel::IHistogram> reconnect_latency;
  std::shared_ptr<common::otel::ICounter> toggle_failed;
};

const SyncMetrics& metrics() {
  // A function-local static is built once, on the first call and with thread-safe initialisation,
  // so the meter provider in force at that moment is the one that stays in use.
  static const SyncMetrics instruments = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return SyncMetrics{
        meter->create_uint64_counter("mw_daemon_ha_reconcile_enqueue_suppressed_total", "", ""),
        meter->create_uint64_counter("mw_daemon_ha_sync_success_total", "", ""),
        meter->create_uint64_counter("mw_daemon_ha_sync_failure_total", "", ""),
        meter->create_int64_up_down_counter("mw_daemon_ha_outage_mode_active", "", ""),
        meter->create_double_histogram("mw_daemon_ha_reconnect_latency_ms", "", ""),
        meter->create_double_counter("mw_remote_access_toggle_failed_total", "", "")};
  }();
  return instruments;
}

// Turns a replica description from the store into the form used for local lookups. A byte space
// that is not a view leaves view_id empty, which is how view_of writes a key without a view, so
// the two compare directly. Memory types other than RAM and GPU give nullopt, and callers must
// then skip the entry.
std::optional<ReplicaTarget> replica_target_from_info(const std::string& artifact_id,
                                                      const cv1::MemoryInfo& memory) {
  ReplicaTarget target;
  target.artifact_id = artifact_id;
  if (memory.has_byte_space() && memory.byte_space().kind() == cv1::BYTE_SPACE_KIND_VIEW) {
    target.view_id = memory.byte_space().id();
  }
  switch (memory.memory_type()) {
    case cv1::MEMORY_TYPE_RAM:
      return target;
    case cv1::MEMORY_TYPE_GPU:
      target.gpu = true;
      // The device id is copied for GPU memory alone. A RAM target keeps the default, so a device
      // id in a RAM description cannot make two equal targets differ.
      target.device_id = static_cast<int32_t>(memory.device_id());
      return target;
    default:
      return std::nullopt;
  }
}

// A missing view and an empty view id both come out as "", which lets keys and ReplicaTarget
// values be compared without an optional on either side.
std::string view_of(const ReplicaKey& key) { return key.view_id.value_or(""); }

// The memory-tier configuration as the status publication carries it.
std::string memory_tier_config_json(const store::MemoryTiersConfig& settings) {
  // The ratio is rounded to three decimals, so 0.12345 is published as 0.123; the byte counts are
  // exact.
  return absl::StrFormat(
      "{\"enable_preemptible_memory\":%s,\"stable_bytes\":%llu,\"preemptible_limit_bytes\":%llu,"
      "\"preemptible_low_watermark_ratio\":%.3f}",
      settings.enable_preemptible ? "true" : "false",
      static_cast<unsigned long long>(settings.stable_bytes),
      static_cast<unsigned long long>(settings.preemptible_limit_bytes),
      settings.preemptible_low_watermark_ratio);
}

// The acknowledgement of a binding (or, `released`, of a release) of `lease` at `epoch_ns`.
MemoryTierLeaseAck lease_ack(const MemoryTierLease& lease, const std::string& node_id,
                             bool released, const MemoryTierBinding& binding, uint64_t epoch_ns) {
  MemoryTierLeaseAck ack;
  ack.lease_id = lease.lease_id;
  ack.node_id = node_id;
  ack.action = released ? MemoryTierLeaseAckAction::kReleased : MemoryTierLeaseAckAction::kAcquired;
  ack.artifact_id = lease.artifact_id;
  ack.chunk_ids = binding.chunk_ids;
  ack.ledger_version = binding.ledger_version;
  ack.bytes = binding.bytes;
  // Start and count fall back separately to the engine's binding when the lease leaves them 0. A
  // lease with range {0, 0} bound to chunks 7, 8 and 9 is acknowledged as start 7, count 3; with
  // no chunks bound both stay 0.
  ack.chunk_range.start = lease.chunk_range.start != 0
                              ? lease.chunk_range.start
                              : (binding.chunk_ids.empty() ? 0 : binding.chunk_ids.front());
  ack.chunk_range.count = lease.chunk_range.count != 0
                              ? lease.chunk_range.count
                              : static_cast<uint32_t>(binding.chunk_ids.size());
  // The fallback id is built from the lease id alone, so a repeated acknowledgement of the same
  // lease, in a later round, carries the same request id.
  ack.request_id = lease.request_id.empty() ? absl::StrFormat("daemon-ack-%s", lease.lease_id)
                                            : lease.request_id;
  ack.ack_epoch_ns = epoch_ns;
  return ack;
}

}  // namespace

// Default for engines without memory tiers: state_sync_loop_ takes nullopt as "publish no status".
std::optional<store::MemoryTiersConfig> IWorkerLifecycleEngine::memory_tier_settings() {
  return std::nullopt;
}

std::optional<store::MemoryTierBudgetSnapshot>
IWorkerLifecycleEngine::memory_tier_budget_snapshot() {
  return std::nullopt;
}

// An engine that does not override this makes reconcile_memory_tier_leases log the lease and go on
// without acknowledging it.
absl::StatusOr<MemoryTierBinding> IWorkerLifecycleEngine::acquire_memory_tier_lease(
    const MemoryTierLease& lease) {
  (void)lease;
  return absl::FailedPreconditionError("memory tiers are not configured");
}

absl::StatusOr<MemoryTierBinding> IWorkerLifecycleEngine::release_memory_tier_lease(
    const MemoryTierLease& lease) {
  (void)lease;
  return absl::FailedPreconditionError("memory tiers are not configured");
}

// Brings the engine in line with the leases the store lists for this node. A lease that fails is
// logged and skipped, so it does not hold up those after it; since it is not acknowledged, a later
// round takes it up again if the store still lists it.
void WorkerLifecycleManager::reconcile_memory_tier_leases() {
  if (!memory_tiers_configured_.load()) return;
  absl::StatusOr<std::vector<MemoryTierLease>> leases = client_->list_outstanding_leases(node_id_);
  if (!leases.ok()) {
    VLOG(1) << "ListOutstandingLeases failed: " << leases.status();
    return;
  }
  // One timestamp serves the whole round, so acknowledgements sent in the same round carry the
  // same ack_epoch_ns.
  const uint64_t epoch_ns = static_cast<uint64_t>(absl::ToUnixNanos(wall_now_()));
  for (MemoryTierLease& lease : *leases) {
    // The test excludes the preemptible kind alone; a lease of another kind goes on and is handled
    // as a stable one.
    if (lease.kind == MemoryTierLeaseKind::kPreemptible) {
      VLOG(1) << "Skipping non-stable memory tier lease id=" << lease.lease_id;
      continue;
    }
    if (lease.artifact_id.empty()) {
      LOG(WARNING) << "Memory tier lease " << lease.lease_id << " missing artifact_id";
      continue;
    }
    // Filled in before the engine sees the lease, so engine calls get a node id even when the
    // store left it out.
    if (lease.node_id.empty()) lease.node_id = node_id_;
    if (lease.state == MemoryTierLeaseState::kRevoking) {
      // Release comes before the acknowledgement, which carries the binding the engine returned.
      // If the release fails, no acknowledgement is sent and the store is not told that memory was
      // given up.
      absl::StatusOr<MemoryTierBinding> released = engine_->release_memory_tier_lease(lease);
      if (!released.ok()) {
        LOG(WARNING) << "Failed to release stable lease for " << lease.artifact_id << ": "
                     << released.status();
        continue;
      }
      if (auto acked = client_->acknowledge_memory_tier_lease(
              lease_ack(lease, node_id_, /*released=*/true, *released, epoch_ns));
          !acked.ok()) {
        LOG(WARNING) << "AcknowledgeMemoryTierLease(released) failed for lease_id="
                     << lease.lease_id << ": " << acked.status();
      }
      continue;
    }
    if (lease.state != MemoryTierLeaseState::kPending &&
        lease.state != MemoryTierLeaseState::kActive) {
      continue;  // expired
    }
    // This runs again in each round for a lease that is still pending or active, including one
    // acknowledged earlier, so an engine's implementation has to accept the same lease more than
    // once.
    absl::StatusOr<MemoryTierBinding> bound = engine_->acquire_memory_tier_lease(lease);
    if (!bound.ok()) {
      LOG(WARNING) << "Failed to acquire stable lease for " << lease.artifact_id << ": "
                   << bound.status();
      continue;
    }
    // An active lease with a non-zero ack_epoch_ns was acknowledged before. It has just been bound
    // again locally, but a second acknowledgement would add nothing; an active lease with 0 still
    // gets one.
    if (lease.state == MemoryTierLeaseState::kActive && lease.ack_epoch_ns != 0) continue;
    if (auto acked = client_->acknowledge_memory_tier_lease(
            lease_ack(lease, node_id_, /*released=*/false, *bound, epoch_ns));
        !acked.ok()) {
      LOG(WARNING) << "AcknowledgeMemoryTierLease(acquired) failed for lease_id=" << lease.lease_id
                   << ": " << acked.status();
    }
  }
}

// `settings` and `config_json` are the values the loop read when it started; the budget figures
// are taken fresh from the engine. A failed publication is logged and not repeated before the next
// interval.
void WorkerLifecycleManager::publish_memory_tier_status_(const store::MemoryTiersConfig& settings,
                                                         const std::string& config_json) {
  std::optional<store::MemoryTierBudgetSnapshot> snapshot = engine_->memory_tier_budget_snapshot();
  if (!snapshot.has_value()) return;
  store::components::MemoryTierStatus status;
  status.node_id = node_id_;
  status.worker_id = worker_id();
  status.stable_total_bytes = snapshot->stable_total_bytes;
  status.stable_used_bytes = snapshot->stable_used_bytes;
  status.preemptible_total_bytes = snapshot->preemptible_limit_bytes;
  status.preemptible_marked_bytes = snapshot->preemptible_resident_bytes;
  status.faults_per_sec = snapshot->refaults_per_second;
  status.rehydrate_p99_ns = snapshot->refault_latency_p99_ns;
  status.enable_preemptible = settings.enable_preemptible;
  status.memory_tier_config_json = config_json;
  status.epoch_ns = static_cast<uint64_t>(absl::ToUnixNanos(wall_now_()));
  if (absl::Status published = client_->publish_memory_tier_status(status); !published.ok()) {
    LOG(WARNING) << "PublishMemoryTierStatus failed: " << published;
  }
}

std::string_view reconcile_failure_class_name(ReconcileFailureClass failure_class) {
  switch (failure_class) {
    case ReconcileFailureClass::kConflict:
      return "conflict";
    case ReconcileFailureClass::kConnectivity:
      return "connectivity";
    case ReconcileFailureClass::kOther:
      return "other";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new class is added without a name.
  return "other";
}

// Sorts a failure into the class that selects its back-off and decides whether it opens an outage.
// The conflict texts are tested before the status codes, so kUnavailable with "serialization" in
// its message counts as a conflict and does not start an outage.
ReconcileFailureClass classify_reconcile_failure(const absl::Status& status) {
  const std::string_view message(status.message().data(), status.message().size());
  if (status.code() == absl::StatusCode::kAborted ||
      message_contains_any(message, {"serialization", "conflict on update",
                                     "conflict on tuple deletion", "write-write conflict"})) {
    return ReconcileFailureClass::kConflict;
  }
  switch (status.code()) {
    case absl::StatusCode::kUnavailable:
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kResourceExhausted:
      return ReconcileFailureClass::kConnectivity;
    default:
      break;
  }
  // Catches connection failures reported under a code that is not in the list above.
  if (message_contains_any(message, {"failed to connect to all addresses", "connection refused"})) {
    return ReconcileFailureClass::kConnectivity;
  }
  return ReconcileFailureClass::kOther;
}

// Delay before attempt n+1 after n failures in a row: the base doubles per failure up to the cap.
// Connectivity gives 500 ms for n=1, 1000 for n=2, 16000 for n=6, and for n=7 the computed 32000
// is cut to 30000. A conflict starts at 100 and reaches its cap of 3000 at n=6.
int64_t reconcile_retry_backoff_ms(ReconcileFailureClass failure_class, uint32_t n) {
  int64_t base = 200;
  int64_t cap = 10000;
  if (failure_class == ReconcileFailureClass::kConflict) {
    base = 100;
    cap = 3000;
  } else if (failure_class == ReconcileFailureClass::kConnectivity) {
    base = 500;
    cap = 30000;
  }
  // n=0 is treated like n=1. Limiting the shift to 8 keeps it defined and free of overflow however
  // long the failures go on; by then each class has passed its cap.
  const uint32_t shift = n == 0 ? 0 : (n <= 8 ? n - 1 : 8);
  return std::min(base << shift, cap);
}

// Upper estimate of how long one pass may spend in its call, used by the waits that need an
// answer. Each attempt counts its timeout plus a pause of at most 1000 ms: a timeout of 5000 with
// 2 retries gives 3 * (5000 + 1000) = 18000 ms. Without a retry count, 4 attempts are assumed.
int64_t WorkerLifecycleManager::sync_wait_budget_ms(const Options& options) {
  const int64_t timeout = options.state_sync_rpc_timeout_ms;
  // No call timeout means there is nothing to derive a budget from, so the configured default is
  // used.
  if (timeout <= 0) return options.default_sync_wait_ms;
  const int64_t attempts =
      options.state_sync_rpc_max_retries.has_value()
          ? static_cast<int64_t>(*options.state_sync_rpc_max_retries) + 1
          : 4;
  return attempts * (timeout + std::min<int64_t>(timeout, 1000));
}

// Callers must store the atomic that ends the wait first and call this second. The empty critical
// section then suffices: a loop that tested the old value holds the mutex until it is asleep, so
// the signal reaches it.
void WorkerLifecycleManager::wake_state_sync_() {
  { absl::MutexLock lock(&state_sync_mu_); }
  state_sync_cv_.SignalAll();
}

// Puts a request number back into the slot, raising the slot if it is lower and leaving a higher
// one in place, since the pass for a higher number answers this one too. 0 means no request.
// Unlike request_reconcile it takes no new number, so waiters for `seq` are still served.
void WorkerLifecycleManager::requeue_request_(uint64_t seq) {
  if (seq == 0) return;
  uint64_t observed = pending_request_.load();
  // A failed exchange reloads `observed`, so the loop ends as soon as another thread has stored an
  // equal or higher number.
  while (observed < seq && !pending_request_.compare_exchange_weak(observed, seq)) {
  }
  wake_state_sync_();
}

// Wakes the barrier waiters after a change to an atomic they test, such as stopping_; as with
// wake_state_sync_, the store has to come before the call.
void WorkerLifecycleManager::wake_barrier_() {
  { absl::MutexLock lock(&barrier_mu_); }
  barrier_cv_.SignalAll();
}

// Asks for a pass and returns the number to hand to wait_for_reconcile_ack. The slot holds one
// number, the highest asked for: if 5 is pending and 6 arrives, one pass runs with 6 and its
// acknowledgement releases the waiters for both.
uint64_t WorkerLifecycleManager::request_reconcile() {
  const uint64_t seq = reconcile_request_seq_.fetch_add(1) + 1;
  uint64_t observed = pending_request_.load();
  bool took_empty_slot = false;
  while (observed < seq) {
    if (pending_request_.compare_exchange_weak(observed, seq)) {
      // A successful exchange leaves `observed` at the value it replaced, so 0 here means no
      // request was waiting. Any other outcome, including a higher number already in the slot,
      // counts as coalesced.
      took_empty_slot = observed == 0;
      break;
    }
  }
  if (!took_empty_slot) {
    coalesced_requests_.fetch_add(1);
    metrics().suppressed->add(1, {});
  }
  wake_state_sync_();
  return seq;
}

// Common wait of the barrier functions. `done` is called with barrier_mu_ held, so it must not
// take that mutex. A timeout of 0 or less tests the condition once without blocking.
bool WorkerLifecycleManager::wait_on_barrier_(int64_t timeout_ms, absl::FunctionRef<bool()> done) {
  if (timeout_ms <= 0) return done();
  const common::memory::IWaitClock& clock = wait_clock_();
  const absl::Time deadline = clock.now() + absl::Milliseconds(timeout_ms);
  absl::MutexLock lock(&barrier_mu_);
  while (true) {
    // Stop ends the wait with true, so true alone does not prove that the condition holds; callers
    // that need to know must look at stopping_ as well.
    if (stopping_.load()) return true;
    if (done()) return true;
    const absl::Duration left = deadline - clock.now();
    // The condition gets a last look at the deadline, so a change that arrived together with the
    // timeout is reported as met.
    if (left <= absl::ZeroDuration()) return stopping_.load() || done();
    // A wake-up may be spurious or meant for another waiter, which is why the loop tests again and
    // computes the remaining time from the fixed deadline rather than starting the timeout afresh.
    clock.wait(barrier_cv_, barrier_mu_, left);
  }
}

// Met by the first successful pass after the count was read, even one that was already under way.
// A caller that needs a pass covering its own request has to use wait_for_reconcile_ack.
bool WorkerLifecycleManager::wait_for_reconcile_completion(uint64_t previous_completed,
                                                           int64_t timeout_ms) {
  return wait_on_barrier_(timeout_ms,
                          [&] { return completed_passes_.load() > previous_completed; });
}

bool WorkerLifecycleManager::wait_for_reconcile_ack(uint64_t seq, int64_t timeout_ms) {
  // The comparison is >= because a coalesced pass acknowledges its highest number alone: after a
  // pass for 9, a waiter for 7 is done too.
  return wait_on_barrier_(timeout_ms, [&] { return acknowledged_seq_.load() >= seq; });
}

// Requests a pass of its own and waits for that number, so a pass begun earlier cannot satisfy it.
// OK is also returned when the manager stops during the wait.
absl::Status WorkerLifecycleManager::wait_for_state_sync_barrier() {
  const uint64_t seq = request_reconcile();
  if (wait_for_reconcile_ack(seq, sync_wait_budget_ms(options_))) return absl::OkStatus();
  return absl::DeadlineExceededError("state sync barrier timed out");
}

bool WorkerLifecycleManager::bootstrap_reconcile_() {
  // Read before the request: taken afterwards, a quick pass could already be counted and the wait
  // would look for one more.
  const uint64_t before = completed_passes_.load();
  request_reconcile();
  return wait_for_reconcile_completion(before, sync_wait_budget_ms(options_));
}

// The reported ids start a pass and nothing else. Whether a replica goes is decided from the
// answer to that pass, under the two-pass rule.
void WorkerLifecycleManager::request_obsolete_confirmation(
    const std::vector<std::string>& replica_ids) {
  if (replica_ids.empty()) return;
  LOG(INFO) << "Heartbeat reported " << replica_ids.size()
            << " obsolete artifacts; requesting state sync for confirmation.";
  request_reconcile();
}

void WorkerLifecycleManager::reset_sync_bookkeeping_() {
  // With the cursor at 0 the next pass sends request sequence 1. pending_request_ and
  // acknowledged_seq_ are left alone, as they belong to the numbers handed to barrier waiters, a
  // separate sequence.
  request_seq_cursor_.store(0);
  coalesced_requests_.store(0);
  consecutive_reconcile_failures_.store(0);
  retry_not_before_ns_.store(0);
  outage_start_ns_.store(0);
  last_reconnect_latency_ms_.store(0);
  leave_outage_mode_();
}

void WorkerLifecycleManager::leave_outage_mode_() {
  // The exchange lets one caller see the change from true to false, so the counter is lowered once
  // per outage. No reconnect latency is recorded on this path, because no answer from the store
  // ended the outage.
  if (outage_mode_.exchange(false)) metrics().outage->add(-1, {});
  outage_start_ns_.store(0);
}

// Body of the thread for one epoch. It sleeps until there is a request, a report of obsolete
// replicas, a retire entry or a due publication, and handles them in that order. It ends on stop
// or once state_sync_epoch_ has moved on.
void WorkerLifecycleManager::state_sync_loop_(uint64_t epoch) {
  state_sync_running_.store(true);
  progress_stamp_ns_.store(steady_ns_());
  const int64_t interval_ms = std::max<int64_t>(options_.heartbeat_interval_ms, 1);
  // The settings and their JSON are read once per loop, so a change in the engine's configuration
  // reaches the status publication when a new loop starts.
  const std::optional<store::MemoryTiersConfig> tiers = engine_->memory_tier_settings();
  const std::string tiers_json = tiers.has_value() ? memory_tier_config_json(*tiers) : "";
  const common::memory::IWaitClock& clock = wait_clock_();
  // The first publication falls one interval after the start, not at once.
  absl::Time publish_deadline = clock.now() + absl::Milliseconds(interval_ms);
  while (!stopping_.load() && state_sync_epoch_.load() == epoch) {
    {
      absl::MutexLock lock(&state_sync_mu_);
      while (!(stopping_.load() || state_sync_epoch_.load() != epoch ||
               pending_request_.load() != 0 || obsolete_pending_.load() ||
               retire_pending_.load())) {
        const absl::Duration left = publish_deadline - clock.now();
        // Leaving the wait at the deadline with no flag set is how the periodic work below gets
        // its turn.
        if (left <= absl::ZeroDuration()) break;
        clock.wait(state_sync_cv_, state_sync_mu_, left);
      }
    }
    // Stamped after the sleep so that idle time is not taken for a stalled pass.
    progress_stamp_ns_.store(steady_ns_());
    if (stopping_.load() || state_sync_epoch_.load() != epoch) break;
    if (obsolete_pending_.load()) {
      std::vector<std::string> obsolete;
      {
        // List and flag change together under the mutex, so a flag set for newly added ids is not
        // cleared without those ids being taken.
        absl::MutexLock lock(&obsolete_mu_);
        obsolete.swap(obsolete_replicas_);
        obsolete_pending_.store(false);
      }
      // Comes before the slot is read below, so the request it makes is served in this same turn.
      request_obsolete_confirmation(obsolete);
    }
    // The slot is emptied before the pass begins. A request arriving during the pass then finds it
    // at 0 and gets a pass of its own, which it needs because the inventory may already have been
    // collected.
    if (const uint64_t requested = pending_request_.exchange(0); requested != 0) {
      run_state_sync_pass_(epoch, requested);
      state_sync_iterations_.fetch_add(1);
    }
    // Placed after the pass so that replicas the pass has just queued are handled in the same
    // turn.
    process_retire_queue();
    const absl::Time now = clock.now();
    if (now >= publish_deadline) {
      if (tiers.has_value()) publish_memory_tier_status_(*tiers, tiers_json);
      reconcile_memory_tier_leases();
      // Counted from now and not from the old deadline: after a pass that took several intervals,
      // one publication follows instead of a burst to catch up.
      publish_deadline = now + absl::Milliseconds(interval_ms);
      publication_slots_.fetch_add(1);
    }
    state_sync_iterations_.fetch_add(1);
  }
  // A superseded loop leaves the flag alone, since by then it describes the loop of the newer
  // epoch.
  if (state_sync_epoch_.load() == epoch) state_sync_running_.store(false);
}

// Describes one inventory record for the snapshot. The caller passes GPU and CPU records only, so
// whatever is not CPU is written as GPU memory. Transport details that contradict themselves are
// withheld, while the replica itself is still reported.
void WorkerLifecycleManager::fill_replica_info_(const InventoryRecord& record,
                                                const std::string& address, int64_t now_seconds,
                                                int32_t now_nanos, cv1::ReplicaInfo* info) const {
  const std::string& artifact_id = record.key.artifact_id;
  info->mutable_ref()->set_artifact_id(artifact_id);
  info->mutable_ref()->set_replica_id("");
  cv1::MemoryInfo* memory = info->mutable_memory_info();
  memory->set_node_id(node_id_);
  memory->set_node_address(address);
  memory->set_node_port(options_.p2p_port);
  memory->set_memory_size(record.size);
  if (record.location_kind == kCpuLocation) {
    memory->set_memory_type(cv1::MEMORY_TYPE_RAM);
    memory->set_device_id(0);
  } else {
    memory->set_memory_type(cv1::MEMORY_TYPE_GPU);
    memory->set_device_id(static_cast<uint32_t>(record.key.device.device_id));
  }
  if (record.key.view_id.has_value() && !record.key.view_id->empty()) {
    memory->mutable_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
    memory->mutable_byte_space()->set_id(*record.key.view_id);
  } else {
    memory->mutable_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_CANONICAL);
  }
  cv1::ReplicaTransportMetadata* transport = memory->mutable_transport();
  bool consistent = true;
  // A record with neither keys nor sizes counts as consistent. Otherwise there must be one size
  // per key, no size of 0, and a sum equal to the replica's size: {4096, 4096} fits a size of
  // 8192, {4096, 0} does not. A record size of 0 skips the sum test.
  if (!record.remote_memory_keys.empty() || !record.buffer_sizes.empty()) {
    if (record.remote_memory_keys.size() != record.buffer_sizes.size()) {
      LOG(WARNING) << "State sync clearing transport metadata for " << artifact_id
                   << " due to mismatched sizes (keys=" << record.remote_memory_keys.size()
                   << " buffers=" << record.buffer_sizes.size() << ")";
      consistent = false;
    } else {
      uint64_t sum = 0;
      bool zero = false;
      for (const uint64_t size : record.buffer_sizes) {
        sum += size;
        if (size == 0) {
          zero = true;
          // Leaving at the first zero means the sum in the warning covers just the buffers up to
          // that point.
          break;
        }
      }
      if (zero || (record.size != 0 && sum != record.size)) {
        LOG(WARNING) << "State sync clearing transport metadata for " << artifact_id
                     << " due to invalid size sum (sum=" << sum << " expected=" << record.size
                     << ")";
        consistent = false;
      }
    }
  }
  transport->set_export_generation(record.export_generation);
  if (!consistent) {
    // The store still learns that the replica exists, but gets no keys or sizes to read it with.
    transport->set_export_state(cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY);
  } else {
    transport->set_export_state(
        record.export_state == 1   ? cv1::ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE
        : record.export_state == 2 ? cv1::ReplicaTransportMetadata::EXPORT_STATE_DRAINING
                                   : cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY);
    // Keys and sizes are added in the same order, so entry i of one list belongs to entry i of the
    // other. A draining replica (state 2) still lists them; state 0 does not.
    if (record.export_state != 0 && !record.remote_memory_keys.empty()) {
      for (const std::string& key : record.remote_memory_keys) transport->add_remote_memory_keys(key);
      for (const uint64_t size : record.buffer_sizes) transport->add_buffer_sizes(size);
    }
  }
  if (!record.verification_json.empty()) {
    transport->set_verification_json(record.verification_json);
  }
  cv1::ReplicaStats* stats = info->mutable_stats();
  // A configured value of 0 or less is sent as 1. Clamping before the cast also keeps a negative
  // number from turning into a huge unsigned one.
  stats->set_max_concurrency(
      static_cast<uint32_t>(std::max<int32_t>(options_.replica_max_concurrency, 1)));
  stats->set_current_requests(
      static_cast<uint32_t>(ports_.replica_usage != nullptr
                                ? ports_.replica_usage->refs(record.key)
                                : 0));
  stats->set_is_available(record.remote_readable);
  // This is the time of the pass, the same for each replica in the snapshot, and not the moment
  // the replica was loaded.
  stats->mutable_registered_ts()->set_seconds(now_seconds);
  stats->mutable_registered_ts()->set_nanos(now_nanos);
}

// The answer can be out of date as soon as it is returned. Code that writes the identity fields
// therefore compares the epoch again while holding identity_mu_.
bool WorkerLifecycleManager::state_sync_current_(uint64_t epoch) const {
  return !stopping_.load() && state_sync_epoch_.load() == epoch;
}

// Sits out what is left of the back-off. False means stop or a newer epoch ended the pause, and
// the caller must give up the pass.
bool WorkerLifecycleManager::wait_out_retry_backoff_(uint64_t epoch) {
  const int64_t not_before = retry_not_before_ns_.load();
  if (not_before <= 0) return true;
  const int64_t remaining_ns = not_before - steady_ns_();
  // wait_for_stop takes whole milliseconds, so a remainder below 1000000 ns would come out as a
  // wait of 0 and is treated as elapsed.
  if (remaining_ns < 1000000) return true;
  VLOG(1) << "State sync retry backoff active; delaying reconcile for " << remaining_ns / 1000000
          << "ms";
  // The back-off is a pause, not a stalled call: the supervisor's budget counts from its end.
  // Counted from the pass start, every retry of an outage (back-offs reach 30 s, longer than a
  // pass budget of seconds) would have the loop replaced, and each replaced loop leaves a thread
  // that is joined only at stop: threads without bound for as long as the outage lasts.
  progress_stamp_ns_.store(not_before);
  if (wait_for_stop(remaining_ns / 1000000) || !state_sync_current_(epoch)) return false;
  progress_stamp_ns_.store(steady_ns_());
  return true;
}

absl::StatusOr<ReconcileWorkerStateResult> WorkerLifecycleManager::call_reconcile_worker_state_(
    uint64_t epoch, const std::string& worker_id, const std::vector<cv1::ReplicaInfo>& infos,
    const std::pair<uint64_t, uint64_t>& ack_state) {
  GlobalStoreRpcOptions call;
  if (options_.state_sync_rpc_timeout_ms > 0) {
    // A timeout of 0 or less is not passed on, which leaves the field of GlobalStoreRpcOptions at
    // its default.
    call.timeout = absl::Milliseconds(options_.state_sync_rpc_timeout_ms);
  }
  call.max_retries = options_.state_sync_rpc_max_retries;
  // Neither stop nor a budget cancel waits out a store that does not answer.
  call.is_cancelled = [this, epoch] {
    return stopping_.load() || state_sync_epoch_.load() != epoch;
  };
  // Held for the whole call, retries included, so another user of registration_mu_ waits until the
  // call returns or is cancelled. The local shared_ptr keeps the client alive until then.
  absl::MutexLock lock(&registration_mu_);
  std::shared_ptr<store::components::IGlobalStoreClient> client = client_;
  return client->reconcile_worker_state(worker_id, daemon_id_, infos, /*snapshot=*/true, ack_state,
                                        call);
}

// Books a failed call and arranges the retry. Each class of failure lengthens the run of failures
// and with it the back-off, but connectivity alone opens an outage.
void WorkerLifecycleManager::note_reconcile_failure_(const absl::Status& status,
                                                     int64_t now_steady) {
  const ReconcileFailureClass failure_class = classify_reconcile_failure(status);
  if (failure_class == ReconcileFailureClass::kConnectivity) {
    bool expected = false;
    // The exchange succeeds for the first connectivity failure of an outage, so later ones neither
    // move the start time nor raise the counter again.
    if (outage_mode_.compare_exchange_strong(expected, true)) {
      outage_start_ns_.store(now_steady);
      metrics().outage->add(1, {});
    }
  }
  const int32_t n = consecutive_reconcile_failures_.fetch_add(1) + 1;
  const int64_t backoff = reconcile_retry_backoff_ms(failure_class, static_cast<uint32_t>(n));
  // Milliseconds become nanoseconds before the division. With a back-off of 500 ms, a divisor of 1
  // gives 500000000 ns and a divisor of 10 gives 50 ms; the log line below shows the undivided
  // value.
  retry_not_before_ns_.store(now_steady +
                             backoff * 1000000 / std::max<int64_t>(options_.backoff_divisor, 1));
  LOG(WARNING) << "ReconcileWorkerState returned: " << status
               << " class=" << reconcile_failure_class_name(failure_class)
               << " consecutive_failures=" << n << " next_retry_backoff_ms=" << backoff;
  sync_failures_.fetch_add(1);
  metrics().failure->add(1, {});
  // The loop emptied the slot before this pass, so without a new request nothing would retry. The
  // new number is higher than the failed one, so its acknowledgement also releases those waiting
  // for the earlier number.
  request_reconcile();
}

// Any answer from the store ends the outage and clears the back-off, whatever its result kind,
// because it shows that the store can be reached.
void WorkerLifecycleManager::note_reconcile_answered_(int64_t now_steady) {
  if (outage_mode_.exchange(false)) {
    metrics().outage->add(-1, {});
    const int64_t start = outage_start_ns_.exchange(0);
    if (start > 0) {
      // Measured on the steady clock from the first connectivity failure: a start at 1000000000 ns
      // and an answer at 3500000000 ns give 2500 ms.
      const int64_t latency_ms = std::max<int64_t>(0, now_steady - start) / 1000000;
      last_reconnect_latency_ms_.store(latency_ms);
      metrics().reconnect_latency->record(static_cast<double>(latency_ms), {});
    }
  }
  consecutive_reconcile_failures_.store(0);
  retry_not_before_ns_.store(0);
  // Gives the handling of the answer a fresh progress budget, apart from the time the call took.
  progress_stamp_ns_.store(steady_ns_());
}

// Acts on an answer according to its kind. APPLIED, NOOP, IGNORED_STALE and REBASE_REQUIRED
// advance the cursor and release the barrier; RETRY_LATER and the default case do neither.
void WorkerLifecycleManager::apply_reconcile_result_(uint64_t epoch, uint64_t requested_seq,
                                                     const ReconcileWorkerStateResult& result,
                                                     const std::vector<InventoryRecord>& inventory,
                                                     const std::string& worker_id, uint64_t ack_seq,
                                                     int64_t now_seconds) {
  switch (result.result_kind) {
    case gs::RECONCILE_RESULT_KIND_APPLIED:
    case gs::RECONCILE_RESULT_KIND_NOOP:
      ack_reconcile_request_seq_(ack_seq);
      record_sync_success_(epoch, requested_seq, result, now_seconds);
      // The barrier is released before the changes are applied, so a waiter knows that the store
      // has answered but not that local replicas have been changed yet.
      if (state_sync_current_(epoch)) reconcile_worker_state(inventory, result);
      break;
    case gs::RECONCILE_RESULT_KIND_IGNORED_STALE:
      VLOG(1) << "ReconcileWorkerState returned IGNORED_STALE for worker_id=" << worker_id;
      // A stale snapshot ends the request like a success, but its answer changes no replicas.
      ack_reconcile_request_seq_(ack_seq);
      record_sync_success_(epoch, requested_seq, result, now_seconds);
      break;
    case gs::RECONCILE_RESULT_KIND_RETRY_LATER: {
      // A retry_after_ms of 0 becomes 100 ms, so the store cannot send the loop into a tight cycle
      // of calls. The cursor stays put, and the next pass sends the same request sequence again.
      const int64_t delay = result.retry_after_ms == 0 ? 100 : result.retry_after_ms;
      VLOG(1) << "ReconcileWorkerState asked to retry later for worker_id=" << worker_id
              << " retry_after_ms=" << delay;
      if (!wait_for_stop(delay / std::max<int64_t>(options_.backoff_divisor, 1)) &&
          state_sync_current_(epoch)) {
        request_reconcile();
      }
      break;
    }
    case gs::RECONCILE_RESULT_KIND_REBASE_REQUIRED:
      VLOG(1) << "ReconcileWorkerState requested REBASE for worker_id=" << worker_id
              << " expected_replicas=" << result.expected_replicas.size();
      ack_reconcile_request_seq_(ack_seq);
      record_sync_success_(epoch, requested_seq, result, now_seconds);
      // Here the answer holds the full list of replicas the store expects, not a list of changes,
      // so it is compared with the whole local inventory.
      if (state_sync_current_(epoch)) apply_full_state(result.expected_replicas);
      break;
    default:
      // No new request is made here: waiters for this number are released by a later successful
      // pass or reach their timeout.
      LOG(WARNING) << "ReconcileWorkerState returned terminal result for worker_id=" << worker_id
                   << " result_kind=" << static_cast<int>(result.result_kind);
      sync_failures_.fetch_add(1);
      metrics().failure->add(1, {});
      break;
  }
}

// One whole pass: pause, inventory, snapshot, call, answer. The inventory is collected after the
// back-off, so a retry sends the present state and not the one that failed earlier.
void WorkerLifecycleManager::sync_state_once_(uint64_t epoch, uint64_t requested_seq) {
  if (!wait_out_retry_backoff_(epoch)) return;
  const std::vector<InventoryRecord> inventory = collect_inventory();
  std::string worker_id;
  std::string address;
  {
    // Both values are copied under one lock, so the snapshot does not combine the worker id of one
    // registration with the address of another.
    absl::MutexLock lock(&identity_mu_);
    worker_id = worker_id_;
    address = advertised_address_;
  }
  if (worker_id.empty()) {
    VLOG(1) << "Skipping state sync without registered worker_id";
    return;
  }
  const std::string digest =
      compute_inventory_digest(node_id_, address, options_.p2p_port, inventory);
  // The first test spares a superseded pass the lock. The second, under identity_mu_, is the one
  // that keeps it from overwriting a newer epoch's checksum.
  if (state_sync_epoch_.load() == epoch) {
    absl::MutexLock lock(&identity_mu_);
    if (state_sync_epoch_.load() == epoch) state_checksum_ = digest;
  }
  const int64_t now_ns = absl::ToUnixNanos(wall_now_());
  // Seconds and remainder come from one clock reading: 1700000000250000000 ns gives 1700000000 s
  // and 250000000 ns.
  const int64_t now_seconds = now_ns / 1000000000;
  const int32_t now_nanos = static_cast<int32_t>(now_ns % 1000000000);
  std::vector<cv1::ReplicaInfo> infos;
  infos.reserve(inventory.size());
  for (const InventoryRecord& record : inventory) {
    if (record.location_kind != kGpuLocation && record.location_kind != kCpuLocation) continue;
    fill_replica_info_(record, address, now_seconds, now_nanos, &infos.emplace_back());
  }
  // The cursor is not advanced here. It moves when the answer is accepted, so a pass that fails is
  // followed by one with the same sequence, for example 8 again while the cursor stands at 7.
  const std::pair<uint64_t, uint64_t> ack_state{reconcile_generation_.load(),
                                                request_seq_cursor_.load() + 1};
  const absl::StatusOr<ReconcileWorkerStateResult> result =
      call_reconcile_worker_state_(epoch, worker_id, infos, ack_state);
  // Tested before the result is looked at, so a call cancelled by stop or by a newer epoch is not
  // booked as a failure and opens no outage.
  if (!state_sync_current_(epoch)) return;

  const int64_t now_steady = steady_ns_();
  if (!result.ok()) {
    note_reconcile_failure_(result.status(), now_steady);
    return;
  }
  note_reconcile_answered_(now_steady);
  apply_reconcile_result_(epoch, requested_seq, *result, inventory, worker_id, ack_state.second,
                          now_seconds);
}

void WorkerLifecycleManager::run_state_sync_pass_(uint64_t epoch, uint64_t requested_seq) {
  if (!state_sync_current_(epoch)) return;
  // The number is stored before the flag and cleared after it, so code that sees a pass in
  // progress and then reads the number does not find the initial 0.
  in_flight_request_.store(requested_seq);
  pass_in_progress_.store(true);
  progress_stamp_ns_.store(steady_ns_());
  sync_state_once_(epoch, requested_seq);
  // The pass is over, unless a newer epoch's pass has taken its place meanwhile.
  if (state_sync_epoch_.load() == epoch) {
    pass_in_progress_.store(false);
    in_flight_request_.store(0);
  }
}

// Moves the cursor from sent - 1 to sent and from no other value. With sent = 8 it goes from 7 to
// 8; if reset_sync_bookkeeping_ has put it back to 0 during the call, the exchange fails and the
// reset stands.
void WorkerLifecycleManager::ack_reconcile_request_seq_(uint64_t sent) {
  if (sent == 0) return;
  uint64_t expected = sent - 1;
  if (!request_seq_cursor_.compare_exchange_strong(expected, sent)) {
    VLOG(1) << "Skipping reconcile request_seq ack due to concurrent cursor update: expected_prev="
            << sent - 1 << " observed_prev=" << expected << " ack_seq=" << sent;
  }
}

// Records what the store returned and then releases the barrier waiters. The identity fields are
// written first, so a released waiter finds the new version and checksum there.
void WorkerLifecycleManager::record_sync_success_(uint64_t epoch, uint64_t requested_seq,
                                                  const ReconcileWorkerStateResult& result,
                                                  int64_t now_seconds) {
  {
    absl::MutexLock lock(&identity_mu_);
    // Compared under identity_mu_, so a superseded pass cannot put its older version over that of
    // the new epoch.
    if (state_sync_epoch_.load() == epoch) {
      local_state_version_ = result.new_state_version;
      state_checksum_ = result.new_state_checksum;
      last_successful_sync_ = now_seconds;
    }
  }
  {
    absl::MutexLock lock(&barrier_mu_);
    if (requested_seq != 0) {
      uint64_t observed = acknowledged_seq_.load();
      // Raises the acknowledged number and does not lower it, so waiters already released by a
      // higher number stay satisfied.
      while (observed < requested_seq &&
             !acknowledged_seq_.compare_exchange_weak(observed, requested_seq)) {
      }
    }
    completed_passes_.fetch_add(1);
  }
  barrier_cv_.SignalAll();
  metrics().success->add(1, {});
  last_sync_success_unix_.store(now_seconds);
}

// Finds the keys that match a target exactly in artifact, view and location. For a RAM target the
// device id of the location is not compared.
std::vector<ReplicaKey> WorkerLifecycleManager::find_local_replica_keys(
    const ReplicaTarget& target) {
  std::vector<ReplicaKey> keys;
  std::optional<std::string> view_filter;
  // Without a view id the engine gets no filter and may return locations of other views as well;
  // the comparison with view_of below is what keeps those out.
  if (!target.view_id.empty()) view_filter = target.view_id;
  for (const store::DeviceKey& residency :
       engine_->find_resident_locations(target.artifact_id, view_filter)) {
    const bool matches = target.gpu ? (residency.kind == store::DeviceKey::Kind::kGpu &&
                                       residency.device_id == target.device_id)
                                    : residency.kind == store::DeviceKey::Kind::kCpu;
    if (!matches) continue;
    for (ReplicaKey& key : engine_->list_replicas_at_location(residency)) {
      if (key.artifact_id == target.artifact_id && view_of(key) == target.view_id) {
        keys.push_back(std::move(key));
      }
    }
  }
  return keys;
}

void WorkerLifecycleManager::schedule_prefetch_(const ReplicaTarget& target) {
  // The load runs on the runtime's pools: none once it shuts down or has drained.
  if (ports_.runtime == nullptr || ports_.runtime->is_shutting_down()) return;
  if (!ports_.runtime->cpu_executor()) return;
  const store::DeviceKey device =
      target.gpu ? gpus_().gpu_location(target.device_id) : store::DeviceKey{};
  std::optional<std::string> view_id;
  if (!target.view_id.empty()) view_id = target.view_id;
  // materialize_replica waits for the load, and the load's producers are tasks on the runtime's
  // CPU executor: a prefetch waiting on a thread of that pool could hold the very thread they
  // need (a daemon without server.num_threads has one). Hence a lane of its own.
  absl::MutexLock lock(&prefetch_mu_);
  if (stopping_.load()) return;  // stop has taken the lane, or is about to
  if (prefetch_lane_ == nullptr) {
    // Made on first use, under prefetch_mu_ and after the stop test, so no lane appears once stop
    // is seen. With one thread, prefetches run one after another.
    prefetch_lane_ = std::make_unique<common::CpuThreadPoolExecutor>(
        1, std::make_shared<common::NamedThreadFactory>("marrowgate-prefetch"));
  }
  // The task owns a reference to the engine, never to the manager.
  prefetch_lane_->add([engine = engine_, closed = prefetches_closed_, device,
                       artifact_id = target.artifact_id, view_id] {
    // The flag is shared with the task, so loads still queued when prefetches are closed are
    // dropped without touching the manager.
    if (closed->load()) return;
    absl::Status loaded = engine->materialize_replica(device, artifact_id, view_id);
    if (!loaded.ok()) {
      VLOG(1) << "Prefetch materialize_replica failed: artifact_id=" << artifact_id
              << (view_id.has_value() ? " view_id=" + *view_id : std::string())
              << " dev=" << device.to_string() << ": " << loaded;
    }
  });
}

// Applies the store's list of changes. Removals are counted per key and retired from the second
// missing answer in a row, updates switch remote access, and additions start a prefetch whose end
// is not awaited. `inventory` must be the one sent in this pass, as the last step relies on it.
void WorkerLifecycleManager::reconcile_worker_state(const std::vector<InventoryRecord>& inventory,
                                                    const ReconcileWorkerStateResult& result) {
  std::vector<ReplicaKey> retire;
  retire.reserve(result.state_changes.size());
  // Holds the keys named for removal in this answer; the counts of other keys are dropped further
  // down.
  absl::flat_hash_set<ReplicaKey> removed;
  for (const gs::StateChange& change : result.state_changes) {
    const cv1::ReplicaInfo& info = change.replica_info();
    const std::string& artifact_id = info.ref().artifact_id();
    switch (change.type()) {
      case gs::StateChange::CHANGE_TYPE_REMOVE_REPLICA: {
        std::optional<ReplicaTarget> target = replica_target_from_info(artifact_id, info.memory_info());
        if (!target.has_value()) {
          VLOG(1) << "Skipping REMOVE for non-resident memory type: artifact_id=" << artifact_id
                  << " memory_type=" << static_cast<int>(info.memory_info().memory_type());
          break;
        }
        const std::vector<ReplicaKey> keys = find_local_replica_keys(*target);
        const std::string& replica_id = info.ref().replica_id();
        if (!replica_id.empty()) {
          // Done before the count is looked at, so the engine knows the store's replica id even
          // when retirement is deferred.
          for (const ReplicaKey& key : keys) engine_->set_global_replica_id(key, replica_id);
        }
        for (const ReplicaKey& key : keys) {
          removed.insert(key);
          uint32_t count = 0;
          {
            // Held for the count alone, so the engine is not called with missing_mu_ locked.
            absl::MutexLock lock(&missing_mu_);
            count = ++missing_counts_[key];
          }
          if (count <= 1) {
            VLOG(1) << "reconcile_worker_state: defer retire for " << key << " after " << count
                    << " missing snapshot(s)"
                    << " publish_state=" << static_cast<int>(engine_->get_replica_publish_state(key))
                    << " has_replica_id=" << (replica_id.empty() ? 0 : 1);
          } else {
            // The warning appears once, at the second miss. From the third on the key is still
            // handed over, and queue_retire ignores it if it is already queued.
            if (count == 2) {
              LOG(WARNING) << "reconcile_worker_state: scheduling retire after " << 2
                           << " consecutive missing snapshots: " << key;
            }
            retire.push_back(key);
          }
        }
        break;
      }
      case gs::StateChange::CHANGE_TYPE_UPDATE_REPLICA: {
        const bool wanted = info.stats().is_available();
        for (const ReplicaStatusRecord& record : engine_->list_replicas()) {
          if (record.artifact_id != artifact_id || !record.gpu_resident ||
              record.key.device.kind != store::DeviceKey::Kind::kGpu) {
            continue;
          }
          // The engine is called only when the wanted state differs from the present one, so the
          // same update repeated in a later answer does nothing.
          if (wanted && !record.available) {
            absl::Status enabled = engine_->enable_remote_replica_access(record.key, kGpuLocation);
            if (!enabled.ok()) {
              LOG(WARNING) << "enable_remote_replica_access failed: key=" << record.key << ": "
                           << enabled;
              metrics().toggle_failed->add(1.0, {});
            }
          } else if (!wanted && record.available) {
            absl::Status disabled =
                engine_->disable_remote_replica_access(record.key, kGpuLocation);
            if (!disabled.ok()) {
              LOG(WARNING) << "disable_remote_replica_access failed: key=" << record.key << ": "
                           << disabled;
              metrics().toggle_failed->add(1.0, {});
            }
          }
        }
        break;
      }
      case gs::StateChange::CHANGE_TYPE_ADD_REPLICA: {
        std::optional<ReplicaTarget> target = replica_target_from_info(artifact_id, info.memory_info());
        if (target.has_value()) schedule_prefetch_(*target);
        break;
      }
      default:
        break;
    }
  }
  {
    absl::MutexLock lock(&missing_mu_);
    if (!missing_counts_.empty()) {
      // This is what makes the count one of consecutive answers: a key named in the first answer,
      // absent from the second and named in the third is back at 1 and is deferred again.
      absl::erase_if(missing_counts_, [&](const auto& entry) { return !removed.contains(entry.first); });
    }
  }
  // Must come before the step below: queue_retire sets newly queued replicas to publish state 3,
  // so they are no longer at 1 and are not moved on to 2.
  if (!retire.empty()) queue_retire(std::move(retire), "reconcile_worker_state");
  // Goes through the inventory that was sent, not the current one, so a replica added during the
  // call stays at 1 until a pass has reported it.
  for (const InventoryRecord& record : inventory) {
    if (engine_->get_replica_publish_state(record.key) == 1) {
      engine_->set_replica_publish_state(record.key, 2);
    }
  }
}

// Compares the local inventory with the complete list from the store; what the list lacks is a
// candidate for retirement. It takes a fresh inventory from the engine, so replicas loaded during
// the call are counted too, and the two-pass rule gives them time to be reported.
void WorkerLifecycleManager::apply_full_state(
    const std::vector<cv1::ReplicaInfo>& expected_replicas) {
  absl::flat_hash_set<ReplicaTarget> expected;
  for (const cv1::ReplicaInfo& info : expected_replicas) {
    if (auto target = replica_target_from_info(info.ref().artifact_id(), info.memory_info())) {
      expected.insert(*std::move(target));
    }
  }
  absl::flat_hash_set<ReplicaTarget> retire_targets;
  std::vector<ReplicaTarget> retire_order;  // the set's members, in the order first added
  for (const InventoryRecord& record : engine_->list_inventory_replicas()) {
    // Stays empty for other location kinds and for a GPU record with a negative device id. Such a
    // record cannot be matched with the list, so it is treated as present and not retired.
    std::optional<ReplicaTarget> candidate;
    if (record.location_kind == kCpuLocation) {
      candidate = ReplicaTarget{record.key.artifact_id, view_of(record.key), false, 0};
    } else if (record.location_kind == kGpuLocation) {
      if (record.key.device.device_id < 0) {
        VLOG(1) << "Skipping GPU replica with unknown device id: artifact_id="
                << record.key.artifact_id;
      } else {
        candidate = ReplicaTarget{record.key.artifact_id, view_of(record.key), true,
                                  record.key.device.device_id};
      }
    }
    if (!candidate.has_value() || expected.contains(*candidate)) {
      absl::MutexLock lock(&missing_mu_);
      // A replica found in the list starts again at 0, so separate gaps do not add up.
      missing_counts_.erase(record.key);
      continue;
    }
    uint32_t count = 0;
    {
      absl::MutexLock lock(&missing_mu_);
      // The count is shared with reconcile_worker_state: one removal there followed by one absence
      // here makes 2 and leads to retirement.
      count = ++missing_counts_[record.key];
    }
    if (count <= 1) {
      VLOG(1) << "apply_full_state: defer retire after " << count
              << " missing snapshot(s): " << record.key;
      continue;
    }
    if (count == 2) {
      LOG(WARNING) << "apply_full_state: replica still missing after " << 2
                   << " consecutive snapshots; scheduling retire: " << record.key;
    }
    // Several records can map to one target; the set lets the lookup below run once for each.
    if (retire_targets.insert(*candidate).second) retire_order.push_back(*candidate);
  }
  std::vector<ReplicaKey> keys;
  for (const ReplicaTarget& target : retire_order) {
    std::vector<ReplicaKey> found = find_local_replica_keys(target);
    keys.insert(keys.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  }
  if (!keys.empty()) queue_retire(std::move(keys), "apply_full_state");
}

// Queues keys for retirement and wakes the loop. It accepts duplicates and keys queued earlier,
// and takes over the caller's vector.
void WorkerLifecycleManager::queue_retire(std::vector<ReplicaKey> keys, std::string_view caller) {
  if (keys.empty()) return;
  absl::flat_hash_set<ReplicaKey> unique(std::make_move_iterator(keys.begin()),
                                         std::make_move_iterator(keys.end()));
  std::vector<ReplicaKey> queued;
  {
    absl::MutexLock lock(&retire_mu_);
    for (const ReplicaKey& key : unique) {
      // An existing entry is left as it is, so queuing a key again does not reset the progress of
      // its retirement.
      if (retire_.try_emplace(key).second) queued.push_back(key);
    }
  }
  // Runs without retire_mu_, so the engine is not entered with that lock held, and before the loop
  // is woken for the new entries.
  for (const ReplicaKey& key : queued) engine_->set_replica_publish_state(key, 3);
  if (queued.empty()) return;
  // Set before the wake-up, since the loop tests this flag to decide whether to go back to sleep.
  retire_pending_.store(true);
  wake_state_sync_();
  VLOG(1) << caller << ": queued retire for " << queued.size() << " replicas";
}

// Returns a copy taken under the lock, in the map's iteration order and not the order of queuing.
std::vector<ReplicaKey> WorkerLifecycleManager::retire_queue() const {
  absl::MutexLock lock(&retire_mu_);
  std::vector<ReplicaKey> keys;
  for (const auto& [key, entry] : retire_) keys.push_back(key);
  return keys;
}

// 0 stands for a key with no missing answer on record, including one the manager has not seen.
uint32_t WorkerLifecycleManager::missing_snapshots(const ReplicaKey& key) const {
  absl::MutexLock lock(&missing_mu_);
  auto it = missing_counts_.find(key);
  return it == missing_counts_.end() ? 0 : it->second;
}

}  // namespace marrowgate::daemon

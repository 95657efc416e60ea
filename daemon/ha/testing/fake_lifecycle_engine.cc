/*
 * Plays a store engine from plain in-memory state: a test sets replicas, failures and delays
 * through the setters, and the manager under test reads them back through the engine interface.
 * Replicas sit in a vector searched by key, and one mutex guards all the state. Calls that change
 * a replica's status are logged before their outcome is decided, so calls() shows failed attempts
 * too. Code supplied by the test (throwers, loads, event handlers) is copied under the mutex and
 * run after it is released, so it may call the fake again. The second class serves use counts and
 * tallies how often each key was read.
 */
#include "daemon/ha/testing/fake_lifecycle_engine.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/store/components/global_store_client_interface.h"

namespace marrowgate::daemon::testing {

using store::DeviceKey;
using store::loading::ReplicaKey;

namespace {
// States 2 to 4 count as resident, so a default Replica (state 4) does, while state 1 or 5 does
// not.
bool resident(uint8_t memory_state) { return memory_state >= 2 && memory_state <= 4; }
}  // namespace

void FakeLifecycleEngine::put(const ReplicaKey& key) { put(key, Replica{}); }

// Replacing in place keeps keys unique, which the lookups that stop at the first match rely on,
// and keeps the replica's position in listings.
void FakeLifecycleEngine::put(const ReplicaKey& key, Replica replica) {
  absl::MutexLock lock(&mu_);
  for (auto& [k, r] : replicas_) {
    if (k == key) {
      r = std::move(replica);
      return;
    }
  }
  replicas_.emplace_back(key, std::move(replica));
}

bool FakeLifecycleEngine::has(const ReplicaKey& key) const { return replica(key).has_value(); }

// Answers a copy made under the lock, so the caller can read it while other threads change or
// unload the replica. It takes mu_ itself, so it must not be called with mu_ held: absl::Mutex is
// not reentrant.
std::optional<FakeLifecycleEngine::Replica> FakeLifecycleEngine::replica(
    const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  for (const auto& [k, r] : replicas_) {
    if (k == key) return r;
  }
  return std::nullopt;
}

void FakeLifecycleEngine::set_unload_rc(int32_t rc) {
  absl::MutexLock lock(&mu_);
  unload_rc_ = rc;
}

void FakeLifecycleEngine::set_unload_thrower(std::function<void()> thrower) {
  absl::MutexLock lock(&mu_);
  unload_thrower_ = std::move(thrower);
}

void FakeLifecycleEngine::set_remote_access_status(absl::Status status) {
  absl::MutexLock lock(&mu_);
  remote_access_status_ = std::move(status);
}

void FakeLifecycleEngine::set_mark_draining_status(absl::Status status) {
  absl::MutexLock lock(&mu_);
  mark_draining_status_ = std::move(status);
}

void FakeLifecycleEngine::set_communication(bool enabled) {
  absl::MutexLock lock(&mu_);
  communication_ = enabled;
}

// Both values are replaced together: a call that leaves out the timeout puts it back to 0.
void FakeLifecycleEngine::set_promotion_manager(bool present, int64_t drain_timeout_ms) {
  absl::MutexLock lock(&mu_);
  promotion_ = present;
  drain_timeout_ms_ = drain_timeout_ms;
}

std::vector<std::string> FakeLifecycleEngine::calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

std::vector<std::string> FakeLifecycleEngine::prefetches() const {
  absl::MutexLock lock(&mu_);
  return prefetches_;
}

// Only the worker id is kept; the node, address and ports are ignored.
void FakeLifecycleEngine::set_registration_identity(std::string worker_id, std::string,
                                                    std::string, uint32_t, uint32_t) {
  absl::MutexLock lock(&mu_);
  worker_id_ = std::move(worker_id);
}

std::string FakeLifecycleEngine::registered_worker_id() const {
  absl::MutexLock lock(&mu_);
  return worker_id_;
}

void FakeLifecycleEngine::set_inventory_delay(absl::Duration delay) {
  absl::MutexLock lock(&mu_);
  inventory_delay_ = delay;
}

// Clearing the flag needs no signal: absl::Mutex rechecks the conditions of its waiters when the
// lock is released, which wakes wait_while_held_.
void FakeLifecycleEngine::hold_inventory(bool held) {
  absl::MutexLock lock(&mu_);
  inventory_held_ = held;
}

void FakeLifecycleEngine::hold_chunk_states(bool held) {
  absl::MutexLock lock(&mu_);
  chunk_states_held_ = held;
}

int FakeLifecycleEngine::held_calls() const {
  absl::MutexLock lock(&mu_);
  return held_calls_;
}

// `held` must point to a flag guarded by mu_, because the condition is evaluated under that lock.
// The count is raised before Await gives up the lock, so a test that sees held_calls() at 1 knows
// that one call is already parked. With two listings parked it reads 2, and it falls back to 0
// once both have resumed.
void FakeLifecycleEngine::wait_while_held_(const bool* held) {
  if (!*held) return;
  ++held_calls_;
  // The unary plus turns the lambda into a plain function pointer, the form absl::Condition takes
  // together with an argument.
  mu_.Await(absl::Condition(
      +[](const bool* h) { return !*h; }, held));
  --held_calls_;
}

std::vector<InventoryRecord> FakeLifecycleEngine::list_inventory_replicas() {
  absl::Duration delay;
  {
    absl::MutexLock lock(&mu_);
    // Copied out so that the sleep holds no lock; otherwise a slow listing would block every other
    // call on the fake.
    delay = inventory_delay_;
  }
  if (delay > absl::ZeroDuration()) absl::SleepFor(delay);
  absl::MutexLock lock(&mu_);
  // The replicas are read after the wait, so a listing that was held reports the state at its
  // release, not at its call.
  wait_while_held_(&inventory_held_);
  std::vector<InventoryRecord> out;
  for (const auto& [key, r] : replicas_) {
    const bool gpu = key.device.kind == DeviceKey::Kind::kGpu;
    // A GPU key without a device ordinal cannot be placed in an inventory;
    // compute_inventory_digest skips such records as well.
    if (gpu && key.device.device_id < 0) continue;
    // Both conditions must hold: the default replica (memory state 4, publish state 1) is listed,
    // but with publish state 0 or memory state 1 it is left out.
    if (!resident(r.memory_state) || (r.publish_state != 1 && r.publish_state != 2)) continue;
    InventoryRecord record;
    record.key = key;
    record.size = r.size;
    // 2 marks a GPU record and 3 a CPU one, the same codes that compute_inventory_digest tells
    // apart.
    record.location_kind = gpu ? 2 : 3;
    record.remote_readable = r.memory_state == 4 && communication_;
    record.publish_state = r.publish_state;
    out.push_back(std::move(record));
  }
  return out;
}

// Unlike the inventory listing this leaves nothing out: a replica that is not resident still gets
// a record, with both residency flags false.
std::vector<ReplicaStatusRecord> FakeLifecycleEngine::list_replicas() {
  absl::MutexLock lock(&mu_);
  std::vector<ReplicaStatusRecord> out;
  for (const auto& [key, r] : replicas_) {
    const bool gpu = key.device.kind == DeviceKey::Kind::kGpu;
    ReplicaStatusRecord record;
    record.key = key;
    record.artifact_id = key.artifact_id;
    record.size = r.size;
    record.cpu_resident = !gpu && resident(r.memory_state);
    record.gpu_resident = gpu && resident(r.memory_state);
    record.gpu_device = gpu ? key.device.device_id : -1;
    record.gpu_uuid = gpu ? key.device.uuid : "";
    // Needs the remote_access flag as well, so it turns true only after an enable and false again
    // after a disable. The inventory's remote_readable does not look at that flag.
    record.available = r.memory_state == 4 && communication_ && r.remote_access;
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<ReplicaKey> FakeLifecycleEngine::list_replicas_at_location(const DeviceKey& residency) {
  absl::MutexLock lock(&mu_);
  std::vector<ReplicaKey> out;
  for (const auto& [key, r] : replicas_) {
    // The uuid is not compared: kind and ordinal alone decide the location.
    if (key.device.kind == residency.kind && key.device.device_id == residency.device_id &&
        resident(r.memory_state)) {
      out.push_back(key);
    }
  }
  return out;
}

std::vector<DeviceKey> FakeLifecycleEngine::find_resident_locations(
    const std::string& artifact_id, const std::optional<std::string>& view_id) {
  absl::MutexLock lock(&mu_);
  std::vector<DeviceKey> out;
  for (const auto& [key, r] : replicas_) {
    if (key.artifact_id != artifact_id || !resident(r.memory_state)) continue;
    // No view given matches every view of the artifact; a given view must be equal, so it does not
    // match a replica without one.
    if (view_id.has_value() && key.view_id != view_id) continue;
    // The uuid is left out so that replicas on one device collapse into a single location,
    // whatever uuid their keys carry.
    DeviceKey residency{key.device.kind, key.device.device_id, ""};
    if (std::find(out.begin(), out.end(), residency) == out.end()) out.push_back(residency);
  }
  return out;
}

void FakeLifecycleEngine::set_global_replica_id(const ReplicaKey& key, std::string replica_id) {
  absl::MutexLock lock(&mu_);
  for (auto& [k, r] : replicas_) {
    // An empty id leaves the stored one unchanged, and an unknown key is ignored.
    if (k == key && !replica_id.empty()) r.global_replica_id = replica_id;
  }
}

std::optional<std::string> FakeLifecycleEngine::get_global_replica_id(const ReplicaKey& key) {
  // Null stands for two cases here: an unknown key, and a replica that was never given an id.
  auto r = replica(key);
  return r.has_value() ? r->global_replica_id : std::nullopt;
}

uint8_t FakeLifecycleEngine::get_replica_publish_state(const ReplicaKey& key) {
  auto r = replica(key);
  return r.has_value() ? r->publish_state : 0;
}

void FakeLifecycleEngine::set_replica_publish_state(const ReplicaKey& key, uint8_t state) {
  absl::MutexLock lock(&mu_);
  for (auto& [k, r] : replicas_) {
    if (k == key) r.publish_state = state;
  }
}

// The order of checks decides the answer: the status set by the test comes first, then disabled
// communication, then an unknown key. With both communication off and the key missing, the caller
// sees FailedPrecondition, not NotFound.
absl::Status FakeLifecycleEngine::enable_remote_replica_access(const ReplicaKey& key, uint8_t) {
  absl::MutexLock lock(&mu_);
  calls_.push_back(absl::StrCat("enable ", key.to_string()));
  if (!remote_access_status_.ok()) return remote_access_status_;
  if (!communication_) return absl::FailedPreconditionError("Communication not enabled");
  for (auto& [k, r] : replicas_) {
    if (k == key) {
      r.remote_access = true;
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError("Replica not found");
}

absl::Status FakeLifecycleEngine::disable_remote_replica_access(const ReplicaKey& key, uint8_t) {
  absl::MutexLock lock(&mu_);
  calls_.push_back(absl::StrCat("disable ", key.to_string()));
  if (!remote_access_status_.ok()) return remote_access_status_;
  if (!communication_) return absl::FailedPreconditionError("Communication not enabled");
  for (auto& [k, r] : replicas_) {
    if (k == key) {
      r.remote_access = false;
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError("Replica not found");
}

// An unknown key answers 1 whatever code the test chose. A thrower that throws leaves the replica
// in place, with the attempt already logged.
int32_t FakeLifecycleEngine::try_unload_replica(const ReplicaKey& key) {
  std::function<void()> thrower;
  {
    absl::MutexLock lock(&mu_);
    calls_.push_back(absl::StrCat("unload ", key.to_string()));
    thrower = unload_thrower_;
  }
  if (thrower) thrower();
  absl::MutexLock lock(&mu_);
  // Searched only after the thrower has run and the lock is taken again, since the thrower may
  // have added or removed replicas and so invalidated an earlier iterator.
  auto it = std::find_if(replicas_.begin(), replicas_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it == replicas_.end()) return 1;
  if (unload_rc_ == 0) replicas_.erase(it);
  return unload_rc_;
}

uint8_t FakeLifecycleEngine::get_replica_memory_state(const ReplicaKey& key, bool) {
  auto r = replica(key);
  return r.has_value() ? r->memory_state : 0;
}

bool FakeLifecycleEngine::has_promotion_manager() {
  absl::MutexLock lock(&mu_);
  return promotion_;
}

// Only logs and answers: the replica's memory and publish states stay as they were, so a test that
// needs them changed must do so itself.
absl::Status FakeLifecycleEngine::mark_replica_draining(const ReplicaKey& key) {
  absl::MutexLock lock(&mu_);
  calls_.push_back(absl::StrCat("mark_draining ", key.to_string()));
  return mark_draining_status_;
}

absl::Status FakeLifecycleEngine::finalize_replica_demotion(const ReplicaKey& key) {
  absl::MutexLock lock(&mu_);
  calls_.push_back(absl::StrCat("finalize ", key.to_string()));
  return absl::OkStatus();
}

// The callback is dropped, so this fake never triggers a reconcile through promotion.
void FakeLifecycleEngine::set_promotion_callback(std::function<void()>) {}

int64_t FakeLifecycleEngine::demotion_drain_timeout_ms() {
  absl::MutexLock lock(&mu_);
  return drain_timeout_ms_;
}

void FakeLifecycleEngine::set_chunk_states(const std::string& artifact_id, int32_t gpu,
                                           std::vector<uint8_t> states) {
  absl::MutexLock lock(&mu_);
  chunk_states_[{artifact_id, gpu}] = std::move(states);
}

std::vector<uint8_t> FakeLifecycleEngine::chunk_states(const std::string& artifact_id,
                                                       int32_t gpu_device) {
  absl::MutexLock lock(&mu_);
  // Waits before the lookup, so states set while the read was held are the ones returned. A pair
  // never set gives an empty vector.
  wait_while_held_(&chunk_states_held_);
  auto it = chunk_states_.find({artifact_id, gpu_device});
  return it == chunk_states_.end() ? std::vector<uint8_t>{} : it->second;
}

std::shared_ptr<void> FakeLifecycleEngine::subscribe_runtime_events(RuntimeEventHandler handler) {
  // One subscriber at a time: a new subscription replaces the previous one. The handler is shared
  // so that emit() can keep it alive while calling it.
  auto shared = std::make_shared<RuntimeEventHandler>(std::move(handler));
  absl::MutexLock lock(&mu_);
  handler_ = shared;
  // The handle clears the subscription when dropped.
  return std::shared_ptr<void>(nullptr, [this, shared](void*) {
    absl::MutexLock lock(&mu_);
    // The comparison keeps an old handle, dropped late, from clearing a newer subscription.
    if (handler_ == shared) handler_.reset();
  });
}

void FakeLifecycleEngine::emit(uint32_t kind, const std::optional<ReplicaKey>& key) {
  std::shared_ptr<RuntimeEventHandler> handler;
  {
    absl::MutexLock lock(&mu_);
    // The copy lets the handler call back into the fake without deadlock, and keeps it alive if it
    // is unsubscribed meanwhile. An event already past this point is therefore still delivered.
    handler = handler_;
  }
  if (handler != nullptr) (*handler)(kind, key);
}

bool FakeLifecycleEngine::subscribed() const {
  absl::MutexLock lock(&mu_);
  return handler_ != nullptr;
}

absl::Status FakeLifecycleEngine::materialize_replica(const DeviceKey& device,
                                                      const std::string& artifact_id,
                                                      const std::optional<std::string>& view_id) {
  std::function<absl::Status()> load;
  {
    absl::MutexLock lock(&mu_);
    prefetches_.push_back(absl::StrCat(artifact_id, view_id.has_value() ? "/" + *view_id : "", "@",
                                       device.to_string()));
    load = materialize_load_;
  }
  return load ? load() : absl::OkStatus();
}

void FakeLifecycleEngine::set_materialize_load(std::function<absl::Status()> load) {
  absl::MutexLock lock(&mu_);
  materialize_load_ = std::move(load);
}

void FakeLifecycleEngine::set_memory_tiers(
    std::optional<store::MemoryTiersConfig> settings,
    std::optional<store::MemoryTierBudgetSnapshot> snapshot) {
  absl::MutexLock lock(&mu_);
  tiers_ = settings;
  tier_snapshot_ = snapshot;
}

void FakeLifecycleEngine::refuse_leases_of(std::string artifact_id) {
  absl::MutexLock lock(&mu_);
  // Refusals add up; none is ever withdrawn.
  refused_lease_artifacts_.push_back(std::move(artifact_id));
}

std::optional<store::MemoryTiersConfig> FakeLifecycleEngine::memory_tier_settings() {
  absl::MutexLock lock(&mu_);
  return tiers_;
}

std::optional<store::MemoryTierBudgetSnapshot> FakeLifecycleEngine::memory_tier_budget_snapshot() {
  absl::MutexLock lock(&mu_);
  return tier_snapshot_;
}

namespace {
// Shared by acquire and release, so a refused artifact fails both in the same way.
absl::StatusOr<MemoryTierBinding> fake_binding(const store::components::MemoryTierLease& lease,
                                               const std::vector<std::string>& refused) {
  if (std::find(refused.begin(), refused.end(), lease.artifact_id) != refused.end()) {
    return absl::NotFoundError(absl::StrCat("CPU replica for artifact ", lease.artifact_id,
                                            " not found"));
  }
  MemoryTierBinding binding;
  binding.chunk_ids = lease.chunk_ids.empty() ? std::vector<uint32_t>{0, 1, 2} : lease.chunk_ids;
  binding.ledger_version = 7;
  // 1024 bytes per chunk: the default three chunks give 3072, a lease naming five gives 5120.
  binding.bytes = 1024 * binding.chunk_ids.size();
  return binding;
}
}  // namespace

absl::StatusOr<MemoryTierBinding> FakeLifecycleEngine::acquire_memory_tier_lease(
    const store::components::MemoryTierLease& lease) {
  absl::MutexLock lock(&mu_);
  calls_.push_back(absl::StrCat("acquire_lease:", lease.lease_id));
  return fake_binding(lease, refused_lease_artifacts_);
}

absl::StatusOr<MemoryTierBinding> FakeLifecycleEngine::release_memory_tier_lease(
    const store::components::MemoryTierLease& lease) {
  absl::MutexLock lock(&mu_);
  calls_.push_back(absl::StrCat("release_lease:", lease.lease_id));
  return fake_binding(lease, refused_lease_artifacts_);
}

ReplicaUsage FakeReplicaUsage::usage(const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  // Counted before the lookup, so reads of keys without a set usage count too.
  ++reads_[key];
  for (const auto& [k, u] : usages_) {
    if (k == key) return u;
  }
  return {};
}

void FakeReplicaUsage::set(const ReplicaKey& key, ReplicaUsage usage) {
  absl::MutexLock lock(&mu_);
  // Removing the old entry first keeps one entry per key, so usage() cannot find an outdated one.
  std::erase_if(usages_, [&](const auto& entry) { return entry.first == key; });
  usages_.emplace_back(key, usage);
}

uint64_t FakeReplicaUsage::reads(const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  // A find, not operator[], so that asking does not add an entry.
  auto it = reads_.find(key);
  return it == reads_.end() ? 0 : it->second;
}

}  // namespace marrowgate::daemon::testing

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/memory_tier_budget.h"
#include "daemon/ha/worker_lifecycle_manager.h"

namespace marrowgate::daemon::testing {

// An in-memory store engine for the worker lifecycle manager: replicas with their size, memory
// state and publish state, remote access as a flag, unloads that answer a chosen code, and an
// optional promotion manager that records what it was asked. Thread-safe.
class FakeLifecycleEngine final : public IWorkerLifecycleEngine {
 public:
  struct Replica {
    uint64_t size = 4096;
    uint8_t memory_state = 4;  // loaded
    uint8_t publish_state = 1;
    bool remote_access = false;
    std::optional<std::string> global_replica_id;
  };

  // Adds (or replaces) a replica.
  void put(const store::loading::ReplicaKey& key);
  void put(const store::loading::ReplicaKey& key, Replica replica);
  bool has(const store::loading::ReplicaKey& key) const;
  std::optional<Replica> replica(const store::loading::ReplicaKey& key) const;
  void set_unload_rc(int32_t rc);  // answer of later unloads (0: the replica is removed)
  // Later unloads, once recorded, call `thrower` outside the fake's lock (none when empty), so
  // that a test can have the unload throw.
  void set_unload_thrower(std::function<void()> thrower);
  // Later enable and disable of remote access, once recorded, answer `status` when it is not OK.
  void set_remote_access_status(absl::Status status);
  // Later mark_replica_draining calls, once recorded, answer `status`.
  void set_mark_draining_status(absl::Status status);
  void set_communication(bool enabled);
  void set_promotion_manager(bool present, int64_t drain_timeout_ms = 0);
  std::vector<std::string> calls() const;  // "unload", "mark_draining", "finalize", ...
  std::vector<std::string> prefetches() const;  // "<artifact>[/<view>]@<device text>"
  // Each later materialize_replica, once recorded, runs `load` outside the fake's lock and
  // answers its status (OK without one), as a store engine waits for its load.
  void set_materialize_load(std::function<absl::Status()> load);
  void set_chunk_states(const std::string& artifact_id, int32_t gpu, std::vector<uint8_t> states);
  // Delivers a runtime event to the subscriber, as the engine's dispatcher would.
  void emit(uint32_t kind, const std::optional<store::loading::ReplicaKey>& key);
  bool subscribed() const;
  // Memory tiers: none until set. A lease of an artifact in `refused` fails to bind and to
  // release; others bind chunks 0..2 (or the lease's own ids) at ledger version 7, 3 KiB.
  void set_memory_tiers(std::optional<store::MemoryTiersConfig> settings,
                        std::optional<store::MemoryTierBudgetSnapshot> snapshot);
  void refuse_leases_of(std::string artifact_id);
  // Every inventory listing takes this long (a slow engine), outside the fake's lock.
  void set_inventory_delay(absl::Duration delay);
  // While held, inventory listings (or chunk-state reads) wait, outside the fake's lock, until
  // released: a loop stuck in the engine. held_calls() counts the calls waiting now.
  void hold_inventory(bool held);
  void hold_chunk_states(bool held);
  int held_calls() const;

  uint64_t memory_pool_total_bytes() override { return 1 << 20; }
  uint64_t memory_pool_available_bytes() override { return 1 << 19; }
  void set_registration_identity(std::string worker_id, std::string, std::string, uint32_t,
                                 uint32_t) override;
  std::string registered_worker_id() const;
  std::vector<InventoryRecord> list_inventory_replicas() override;
  std::vector<ReplicaStatusRecord> list_replicas() override;
  std::vector<store::loading::ReplicaKey> list_replicas_at_location(
      const store::DeviceKey& residency) override;
  std::vector<store::DeviceKey> find_resident_locations(
      const std::string& artifact_id, const std::optional<std::string>& view_id) override;
  void set_global_replica_id(const store::loading::ReplicaKey& key,
                             std::string replica_id) override;
  std::optional<std::string> get_global_replica_id(const store::loading::ReplicaKey& key) override;
  uint8_t get_replica_publish_state(const store::loading::ReplicaKey& key) override;
  void set_replica_publish_state(const store::loading::ReplicaKey& key, uint8_t state) override;
  absl::Status enable_remote_replica_access(const store::loading::ReplicaKey& key,
                                            uint8_t location_kind) override;
  absl::Status disable_remote_replica_access(const store::loading::ReplicaKey& key,
                                             uint8_t location_kind) override;
  int32_t try_unload_replica(const store::loading::ReplicaKey& key) override;
  uint8_t get_replica_memory_state(const store::loading::ReplicaKey& key, bool gpu) override;
  bool has_promotion_manager() override;
  absl::Status mark_replica_draining(const store::loading::ReplicaKey& key) override;
  absl::Status finalize_replica_demotion(const store::loading::ReplicaKey& key) override;
  void set_promotion_callback(std::function<void()> callback) override;
  int64_t demotion_drain_timeout_ms() override;
  std::vector<uint8_t> chunk_states(const std::string& artifact_id, int32_t gpu_device) override;
  std::shared_ptr<void> subscribe_runtime_events(RuntimeEventHandler handler) override;
  absl::Status materialize_replica(const store::DeviceKey& device, const std::string& artifact_id,
                                   const std::optional<std::string>& view_id) override;
  std::optional<store::MemoryTiersConfig> memory_tier_settings() override;
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override;
  absl::StatusOr<MemoryTierBinding> acquire_memory_tier_lease(
      const store::components::MemoryTierLease& lease) override;
  absl::StatusOr<MemoryTierBinding> release_memory_tier_lease(
      const store::components::MemoryTierLease& lease) override;

 private:
  // Waits, with mu_ released meanwhile, until `*held` is false.
  void wait_while_held_(const bool* held) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable absl::Mutex mu_;
  std::vector<std::pair<store::loading::ReplicaKey, Replica>> replicas_ ABSL_GUARDED_BY(mu_);
  int32_t unload_rc_ ABSL_GUARDED_BY(mu_) = 0;
  std::function<void()> unload_thrower_ ABSL_GUARDED_BY(mu_);
  absl::Status remote_access_status_ ABSL_GUARDED_BY(mu_);
  absl::Status mark_draining_status_ ABSL_GUARDED_BY(mu_);
  bool communication_ ABSL_GUARDED_BY(mu_) = true;
  bool promotion_ ABSL_GUARDED_BY(mu_) = false;
  int64_t drain_timeout_ms_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> prefetches_ ABSL_GUARDED_BY(mu_);
  std::function<absl::Status()> materialize_load_ ABSL_GUARDED_BY(mu_);
  std::string worker_id_ ABSL_GUARDED_BY(mu_);
  std::map<std::pair<std::string, int32_t>, std::vector<uint8_t>> chunk_states_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<RuntimeEventHandler> handler_ ABSL_GUARDED_BY(mu_);
  std::optional<store::MemoryTiersConfig> tiers_ ABSL_GUARDED_BY(mu_);
  std::optional<store::MemoryTierBudgetSnapshot> tier_snapshot_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> refused_lease_artifacts_ ABSL_GUARDED_BY(mu_);
  absl::Duration inventory_delay_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
  bool inventory_held_ ABSL_GUARDED_BY(mu_) = false;
  bool chunk_states_held_ ABSL_GUARDED_BY(mu_) = false;
  int held_calls_ ABSL_GUARDED_BY(mu_) = 0;
};

// Use counts set by the test; a key it never set is idle. Counts how often each key's use was
// read, so that a test can wait until the manager has looked at a busy replica again. Thread-safe.
class FakeReplicaUsage final : public IReplicaUsage {
 public:
  ReplicaUsage usage(const store::loading::ReplicaKey& key) const override;
  void set(const store::loading::ReplicaKey& key, ReplicaUsage usage);
  uint64_t reads(const store::loading::ReplicaKey& key) const;

 private:
  mutable absl::Mutex mu_;
  std::vector<std::pair<store::loading::ReplicaKey, ReplicaUsage>> usages_ ABSL_GUARDED_BY(mu_);
  mutable absl::flat_hash_map<store::loading::ReplicaKey, uint64_t> reads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon::testing

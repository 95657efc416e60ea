#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/wait_clock.h"
#include "core/store/records/replica_key.h"
#include "daemon/state/serving_parts.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components
namespace marrowgate::store::replica {
class GpuUuidRegistry;
}  // namespace marrowgate::store::replica
namespace marrowgate::store::components {
struct ReconcileWorkerStateResult;
struct MemoryTierLease;
}  // namespace marrowgate::store::components
namespace marrowgate::store {
struct MemoryTiersConfig;
struct MemoryTierBudgetSnapshot;
}  // namespace marrowgate::store
namespace marrowgate::common {
class AsyncRuntime;
class CpuThreadPoolExecutor;
}  // namespace marrowgate::common
namespace marrowgate::common::v1 {
class ReplicaInfo;
class MemoryInfo;
}  // namespace marrowgate::common::v1

namespace marrowgate::daemon {

class WorkerIdentity;
class WorkerDirectoryCache;

// True for the texts that name no routable host: "", "*", "0.0.0.0", the loopback host names
// and, with one pair of surrounding brackets removed, "::", "::1", "127.0.0.1" and
// "0:0:0:0:0:0:0:1". Exact, case-sensitive comparison; other 127.x addresses are routable.
bool is_loopback_or_unspecified_host(std::string_view host);

// The decimal number after the last ':' as a signed 32-bit value; 0 without a ':' or when the
// text there is not a number.
int32_t parse_port_suffix(std::string_view text);

// Splits "host:port" or "[v6-host]:port". Fails unless host and port are non-empty and the port
// is a decimal number from 1 to 65535.
absl::StatusOr<std::pair<std::string, uint16_t>> split_host_port(std::string_view address);

// The local IPv4 address of a UDP socket connected towards host:port (no packet is sent), from
// the first result of the lookup that connects; empty when none does.
std::string route_local_address(const std::string& host, uint16_t port);

enum class AdvertiseSource { kExplicit, kListen, kRoute, kDefault };
std::string_view advertise_source_name(AdvertiseSource source);

// Why a heartbeat failed, which decides whether the worker registers again.
enum class HeartbeatFailureClass { kConflict, kIdentity, kConnectivity, kOther };
std::string_view heartbeat_failure_class_name(HeartbeatFailureClass failure_class);
HeartbeatFailureClass classify_heartbeat_failure(const absl::Status& status);

// True when the ASCII-lower-cased message contains any of `needles` (given in lower case).
bool message_contains_any(std::string_view message,
                          std::initializer_list<std::string_view> needles);

// Sleep after a failed heartbeat: max(interval, min(5000, max(interval, 100) << min(n, 8))) with
// n the consecutive failures before this one.
int64_t heartbeat_backoff_ms(int64_t heartbeat_interval_ms, int32_t consecutive_failures);
// Spacing of registration attempts after `n` failed ones in a row: min(10000, 200 << min(n, 8)).
int64_t reregister_delay_ms(int32_t consecutive_reregister_failures);

// One replica that this worker can serve, as the state synchronisation sends it and the heartbeat
// digest fingerprints it.
struct InventoryRecord {
  store::loading::ReplicaKey key;
  uint64_t size = 0;
  uint8_t location_kind = 3;     // memory location kind: 2 GPU, 3 CPU host memory
  bool remote_readable = false;  // loaded there with communication enabled, or keys to read
  uint8_t publish_state = 0;     // 1 reported, 2 confirmed by the global store
  std::vector<std::string> remote_memory_keys;
  std::vector<uint64_t> buffer_sizes;  // one per key, in the keys' order
  uint8_t export_state = 0;            // 0 none, 1 exportable, 2 draining
  uint64_t export_generation = 0;
  std::string verification_json;
};

// One unexpired routable lease-in-place export, as the lease-in-place table lists it.
struct RoutableLease {
  std::string artifact_id;
  std::string view_id;  // empty for the whole artifact
  int32_t device_ordinal = 0;
  uint64_t size = 0;
  std::vector<std::string> remote_memory_keys;
  std::vector<uint64_t> buffer_sizes;
};

// One registered replica as the engine lists it. Resident means allocated, loading or loaded
// there; available means loaded there while the communication layer is enabled.
struct ReplicaStatusRecord {
  store::loading::ReplicaKey key;
  std::string artifact_id;
  uint64_t size = 0;
  bool cpu_resident = false;
  bool gpu_resident = false;
  int32_t gpu_device = -1;
  std::string gpu_uuid;
  bool available = false;
};

// The chunks a stable memory-tier lease holds in this node, as the engine bound them.
struct MemoryTierBinding {
  std::vector<uint32_t> chunk_ids;
  uint64_t ledger_version = 0;
  uint64_t bytes = 0;
};

// What the worker lifecycle needs of the store engine: its pinned pool sizes, a place for the
// registration identity (which the engine hands on to its own global store client so that the
// replicas it registers carry the same node address and ports), its replica listings and its
// memory tiers. The listing calls default to an engine that holds no replicas, the memory-tier
// calls to one without memory tiers.
class IWorkerLifecycleEngine {
 public:
  virtual ~IWorkerLifecycleEngine() = default;
  virtual uint64_t memory_pool_total_bytes() = 0;
  virtual uint64_t memory_pool_available_bytes() = 0;
  virtual void set_registration_identity(std::string worker_id, std::string node_id,
                                         std::string node_address, uint32_t grpc_port,
                                         uint32_t p2p_port) = 0;
  // Every registered replica whose memory at its location is allocated, loading or loaded and
  // whose publish state is 1 or 2 (GPU keys with a negative index skipped), in engine order.
  virtual std::vector<InventoryRecord> list_inventory_replicas() { return {}; }
  // Every registered replica with its residency.
  virtual std::vector<ReplicaStatusRecord> list_replicas() { return {}; }
  // Keys registered on `residency` (kind CPU or GPU and index) that are resident there.
  virtual std::vector<store::loading::ReplicaKey> list_replicas_at_location(
      const store::DeviceKey& residency) {
    (void)residency;
    return {};
  }
  // Distinct residencies of the artifact's replicas (of that view only when one is given).
  virtual std::vector<store::DeviceKey> find_resident_locations(
      const std::string& artifact_id, const std::optional<std::string>& view_id) {
    (void)artifact_id;
    (void)view_id;
    return {};
  }
  virtual void set_global_replica_id(const store::loading::ReplicaKey& key,
                                     std::string replica_id) {
    (void)key;
    (void)replica_id;
  }
  virtual std::optional<std::string> get_global_replica_id(const store::loading::ReplicaKey& key) {
    (void)key;
    return std::nullopt;
  }
  // 0 none, 1 reported, 2 confirmed, 3 queued for retirement.
  virtual uint8_t get_replica_publish_state(const store::loading::ReplicaKey& key) {
    (void)key;
    return 0;
  }
  virtual void set_replica_publish_state(const store::loading::ReplicaKey& key, uint8_t state) {
    (void)key;
    (void)state;
  }
  // Location kind 2 (GPU) or 3 (CPU).
  virtual absl::Status enable_remote_replica_access(const store::loading::ReplicaKey& key,
                                                    uint8_t location_kind) {
    (void)key;
    (void)location_kind;
    return absl::FailedPreconditionError("Communication not enabled");
  }
  virtual absl::Status disable_remote_replica_access(const store::loading::ReplicaKey& key,
                                                     uint8_t location_kind) {
    (void)key;
    (void)location_kind;
    return absl::FailedPreconditionError("Communication not enabled");
  }
  // 0 unloaded, 1 not registered, -1 any other failure.
  virtual int32_t try_unload_replica(const store::loading::ReplicaKey& key) {
    (void)key;
    return 1;
  }
  // At the GPU location when `gpu`, else the CPU one: 0 uninitialised, 1 unallocated,
  // 2 allocated, 3 loading, 4 loaded, 5 failed; 0 when not registered.
  virtual uint8_t get_replica_memory_state(const store::loading::ReplicaKey& key, bool gpu) {
    (void)key;
    (void)gpu;
    return 0;
  }
  // The replica promotion manager, when the engine has one.
  virtual bool has_promotion_manager() { return false; }
  virtual absl::Status mark_replica_draining(const store::loading::ReplicaKey& key) {
    (void)key;
    return absl::OkStatus();
  }
  virtual absl::Status finalize_replica_demotion(const store::loading::ReplicaKey& key) {
    (void)key;
    return absl::OkStatus();
  }
  // Called after each promotion-state change; replaces an earlier callback.
  virtual void set_promotion_callback(std::function<void()> callback) { (void)callback; }
  virtual int64_t demotion_drain_timeout_ms() { return 0; }
  // The configured memory tiers; empty when the engine has none (then no lease is handled).
  virtual std::optional<store::MemoryTiersConfig> memory_tier_settings();
  // The tier budget's figures; empty when the engine keeps no memory-tier budget.
  virtual std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot();
  // Holds the chunks a stable lease names in the artifact's CPU replica; what was bound.
  virtual absl::StatusOr<MemoryTierBinding> acquire_memory_tier_lease(
      const store::components::MemoryTierLease& lease);
  // Drops the hold an earlier acquisition of the lease took; the chunks it named.
  virtual absl::StatusOr<MemoryTierBinding> release_memory_tier_lease(
      const store::components::MemoryTierLease& lease);
  // One chunk-state code per chunk of the artifact's replica on GPU `gpu_device`.
  virtual std::vector<uint8_t> chunk_states(const std::string& artifact_id, int32_t gpu_device) {
    (void)artifact_id;
    (void)gpu_device;
    return {};
  }
  // Registers `handler` for runtime events (kind 0 a published replica loaded, 1 a replica
  // removed, 2 remote access changed; the key when the event names a replica), delivered on
  // the engine's dispatcher thread. Dropping the handle unsubscribes.
  using RuntimeEventHandler =
      std::function<void(uint32_t kind, const std::optional<store::loading::ReplicaKey>& key)>;
  virtual std::shared_ptr<void> subscribe_runtime_events(RuntimeEventHandler handler) {
    (void)handler;
    return nullptr;
  }
  // Loads the artifact (or one view of it) onto `device` in AUTO mode and lets the handle go.
  virtual absl::Status materialize_replica(const store::DeviceKey& device,
                                           const std::string& artifact_id,
                                           const std::optional<std::string>& view_id) {
    (void)device;
    (void)artifact_id;
    (void)view_id;
    return absl::UnimplementedError("materialize_replica is not available");
  }
};

// The text form of the inventory digest over `records`: 16 lower-case hex digits of 64-bit
// FNV-1a over the records at a CPU location or on a GPU with index >= 0, sorted by artifact id,
// view id, device kind, index and remote readability, each as
// "<artifact>:<view>:<node_id>:<address>:<p2p_port>:<index>:<RAM|GPU>:<0|1>;".
std::string compute_inventory_digest(std::string_view node_id, std::string_view advertised_address,
                                     uint16_t p2p_port, const std::vector<InventoryRecord>& records);

// Why a state synchronisation call failed, which decides its back-off and the outage mode.
enum class ReconcileFailureClass { kConflict = 0, kConnectivity = 1, kOther = 2 };
std::string_view reconcile_failure_class_name(ReconcileFailureClass failure_class);
ReconcileFailureClass classify_reconcile_failure(const absl::Status& status);
// min(base << shift, cap) with shift = n - 1 for 1 <= n <= 8, else 8 (0 for n = 0); base/cap
// 100/3000 ms for conflicts, 500/30000 for connectivity, 200/10000 for the rest.
int64_t reconcile_retry_backoff_ms(ReconcileFailureClass failure_class, uint32_t n);

// A replica the global store names, as this worker's residency: artifact, view ("" for none),
// RAM or GPU with its device.
struct ReplicaTarget {
  std::string artifact_id;
  std::string view_id;
  bool gpu = false;
  int32_t device_id = 0;  // meaningful for GPU only
  friend bool operator==(const ReplicaTarget&, const ReplicaTarget&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ReplicaTarget& t) {
    return H::combine(std::move(h), t.artifact_id, t.view_id, t.gpu, t.gpu ? t.device_id : 0);
  }
};

// A snapshot of a replica's local use, read before it is demoted or unloaded.
struct ReplicaUsage {
  uint64_t refs = 0;  // client processes holding a reference
  uint64_t uses = 0;  // use leases (GPU keys only)
  uint64_t pins = 0;  // pins (GPU keys only)
  bool transport_lock = false;  // an unexpired transport lock names the key
  bool idle() const { return refs == 0 && uses == 0 && pins == 0 && !transport_lock; }
};

// Reads a replica's use; thread-safe, never fails.
class IReplicaUsage {
 public:
  virtual ~IReplicaUsage() = default;
  virtual ReplicaUsage usage(const store::loading::ReplicaKey& key) const = 0;
  virtual uint64_t refs(const store::loading::ReplicaKey& key) const { return usage(key).refs; }
};

// Non-owning pointers into the daemon kernel; each outlives the manager.
struct WorkerLifecyclePorts {
  WorkerIdentity* identity = nullptr;  // daemon id at construction; records registrations
  // The lease-in-place table's routable leases, which join the inventory. May be empty.
  std::function<std::vector<RoutableLease>()> routable_leases;
  // Seeded with this daemon's own entry after every registration. May be null.
  WorkerDirectoryCache* worker_directory = nullptr;
  // Reference counts, use leases, pins and transport locks per replica. May be null (idle).
  const IReplicaUsage* replica_usage = nullptr;
  // The kernel's shutdown-begun flag; while set the worker reports that it takes no new
  // requests. May be null (never shutting down).
  const std::atomic<bool>* shutdown_flag = nullptr;
  // Runs the manager's short tasks; the loads of prefetches run on its pools. May be null: no
  // background task and no prefetch then.
  common::AsyncRuntime* runtime = nullptr;
};

// The daemon's high-availability agent: registers this daemon with the global store as a worker
// under a routable advertised address, keeps the registration alive with heartbeats, registers
// again (as a recovery naming the old worker id) when the store has lost it, and unregisters the
// worker once at stop. Loops are replaced, never killed: each captures a generation and leaves
// once the manager's differs; every wait is a deadline wait that stop wakes.
//
// Lock order: the registration mutex is taken before any register/unregister call and never
// while the identity mutex is held; the identity mutex is held only to copy or assign.
class WorkerLifecycleManager final : public IWorkerLifecycle {
 public:
  struct Options {
    std::string global_store_addr;  // "host:port"; required when no client is injected
    std::string listen_addr;        // own gRPC listen "host:port"; its port is registered
    std::string advertise_host;     // empty: derived from listen_addr, the route, an interface
    uint16_t p2p_port = 0;          // must be non-zero
    int32_t heartbeat_interval_ms = 5000;
    int32_t periodic_sync_interval_ms = 10000;
    int32_t heartbeat_rpc_timeout_ms = 0;  // 0 or less: the client's default
    int32_t state_sync_rpc_timeout_ms = 0;
    std::optional<int32_t> heartbeat_rpc_max_retries;
    std::optional<int32_t> state_sync_rpc_max_retries;
    std::string cluster_token;  // for a client built by the manager itself
    std::shared_ptr<store::components::IGlobalStoreClient> global_store_client;
    uint64_t capability_flags = 0;
    int32_t replica_max_concurrency = 4;

    // Monotonic clock of the re-registration cooldown; a steady clock when empty.
    std::function<absl::Time()> steady_now;
    // Wall clock of the recorded success times; absl::Now when empty.
    std::function<absl::Time()> wall_now;
    // Clock of the manager's timed waits (pauses, barrier and bootstrap waits, publication
    // slots); the monotonic clock when null, so that a step of the wall clock neither cuts them
    // short nor stretches them.
    const common::memory::IWaitClock* wait_clock = nullptr;
    // GPU ordinal to UUID of lease-in-place keys and prefetch targets; the process-wide
    // registry when null.
    const store::replica::GpuUuidRegistry* gpu_registry = nullptr;
    // The two host lookups of the advertised address, the real ones when empty: the local
    // address of a route towards host:port (route_local_address) and the IPv4 address of the
    // first interface that is up and not "lo"; each answers empty when it finds none.
    std::function<std::string(const std::string& host, uint16_t port)> route_address;
    std::function<std::string()> interface_address;
    // Fixed times, shortened by tests: the wait for a state synchronisation pass when no
    // state-sync timeout is configured (start-up, re-registration and the barrier), and a
    // divisor of the state synchronisation back-offs and retry hints.
    int64_t default_sync_wait_ms = 10000;
    int64_t backoff_divisor = 1;
    int64_t drain_poll_ms = 50;                // local drain of a demotion
    int64_t supervisor_interval_ms = 5000;     // supervisor pass period
    int64_t stall_grace_ms = 5000;             // added to a heartbeat's budget before a restart
    // Budget of the unregistration at stop (one retry), so that a silent store cannot hold the
    // shutdown past its grace.
    int64_t unregister_timeout_ms = 10000;
    int64_t retire_blocked_log_interval_s = 30;  // "Retire blocked for " per entry
  };

  // Never talks to the network. Without an injected client `global_store_addr` must be set
  // (fatal check otherwise). `engine` and `ports.identity` must not be null.
  WorkerLifecycleManager(std::shared_ptr<IWorkerLifecycleEngine> engine, WorkerLifecyclePorts ports,
                         Options options);
  ~WorkerLifecycleManager() override;
  WorkerLifecycleManager(const WorkerLifecycleManager&) = delete;
  WorkerLifecycleManager& operator=(const WorkerLifecycleManager&) = delete;

  // Connects, resolves the advertised address, registers the worker and starts the heartbeat.
  // The gRPC port registered is listen_addr's, or `grpc_port` (the port the server bound) when
  // listen_addr names port 0. InvalidArgument for a listen_addr without a usable gRPC port, a
  // zero p2p_port or an unroutable advertised address; the client's status when connecting or
  // registering fails. On failure no thread runs.
  absl::Status start(uint16_t grpc_port) override;
  absl::Status start() { return start(0); }
  // Once: wakes every wait, joins every thread (loop calls to the store are cancelled), drops
  // the queued prefetches and waits for the running one, waits for the background tasks,
  // withdraws remote access of GPU replicas and unregisters the worker (graceful) within the
  // unregistration budget.
  void stop() override;
  // The state synchronisation barrier: requests a pass and waits until the global store has
  // accepted one that covers the request; DeadlineExceeded "state sync barrier timed out" after
  // the sync wait budget. OK at once while stopping.
  absl::Status wait_for_state_sync() override { return wait_for_state_sync_barrier(); }
  absl::Status wait_for_state_sync_barrier();

  // Registers again under the current advertised address; with `is_recovery` and a known worker
  // id the registration names that id as the previous one. On success the new identity replaces
  // the old everywhere; on failure the old worker id stays.
  absl::Status reregister_worker(bool is_recovery);

  // Sleeps up to `ms` on the manager's wait, ending early only on stop; true when stopping.
  bool wait_for_stop(int64_t ms);

  // Replica ids a heartbeat answer named obsolete, kept for the state synchronisation pass.
  void queue_obsolete_replicas(const std::vector<std::string>& replica_ids);
  std::vector<std::string> pending_obsolete_replicas() const;
  // Asks for a state synchronisation pass and wakes its loop; requests that arrive before the
  // loop takes them are served by one pass. Returns the request's sequence number. Never blocks.
  uint64_t request_reconcile();
  uint64_t reconcile_requests() const { return reconcile_request_seq_.load(); }
  // True once more than `previous_completed` passes were accepted, or while stopping; false
  // when `timeout_ms` passes first (<= 0: no wait).
  bool wait_for_reconcile_completion(uint64_t previous_completed, int64_t timeout_ms);
  // The same for the acknowledgement of request `seq`.
  bool wait_for_reconcile_ack(uint64_t seq, int64_t timeout_ms);
  void request_obsolete_confirmation(const std::vector<std::string>& replica_ids);
  // Start-up, re-registration and barrier wait: 10 s without a state-sync timeout, else
  // (retries + 1, or 4) x (timeout + min(timeout, 1 s)).
  static int64_t sync_wait_budget_ms(const Options& options);

  // Acting on an accepted answer (run on the state synchronisation thread; public for tests).
  void reconcile_worker_state(const std::vector<InventoryRecord>& inventory,
                              const store::components::ReconcileWorkerStateResult& result);
  void apply_full_state(const std::vector<common::v1::ReplicaInfo>& expected_replicas);
  // Keys resident at the target's artifact, view and location.
  std::vector<store::loading::ReplicaKey> find_local_replica_keys(const ReplicaTarget& target);
  // Queues replicas for retirement (publish state 3), each once.
  void queue_retire(std::vector<store::loading::ReplicaKey> keys, std::string_view caller);
  std::vector<store::loading::ReplicaKey> retire_queue() const;
  // One turn of the retire queue: starts demotions, holds busy replicas, unloads idle ones.
  void process_retire_queue();
  // The demotion task body: drains the replica at the global store and locally, finalises the
  // demotion and marks its retire entry done.
  void demote_replica(const store::loading::ReplicaKey& key, const std::string& label);
  uint32_t missing_snapshots(const store::loading::ReplicaKey& key) const;
  // The store engine's runtime-event subscriber: a published replica that was loaded or removed
  // asks for a pass; a removed one also has its demotion finalised in the background.
  void on_runtime_event(uint32_t kind, const std::optional<store::loading::ReplicaKey>& key);
  uint64_t heartbeat_restarts() const { return heartbeat_restarts_.load(); }
  uint64_t state_sync_restarts() const { return state_sync_restarts_.load(); }
  uint64_t chunk_sync_restarts() const { return chunk_sync_restarts_.load(); }
  uint64_t supervisor_passes() const { return supervisor_passes_.load(); }  // checks completed
  uint64_t state_sync_epoch() const { return state_sync_epoch_.load(); }
  // Chunk-state passes completed, and publication slots (memory-tier status and leases) the state
  // synchronisation loop has reached, since the manager was made.
  uint64_t chunk_sync_passes() const { return chunk_sync_iterations_.load(); }
  uint64_t publication_slots() const { return publication_slots_.load(); }

  // The engine's inventory records, then the routable lease-in-place leases whose keys the
  // engine does not list (GPU keys with the registry's UUID, publish state 2).
  std::vector<InventoryRecord> collect_inventory() const;
  std::string state_checksum() const;

  // Brings the engine's stable lease holds in line with the memory-tier service's outstanding
  // leases of this node and acknowledges each binding and release. Nothing without memory tiers;
  // every failure is logged and the next lease handled. Runs at start and on the state
  // synchronisation thread, never concurrently.
  void reconcile_memory_tier_leases();

  // (address, source) to register under.
  static absl::StatusOr<std::pair<std::string, AdvertiseSource>> resolve_advertise_address(
      const Options& options);

  // Snapshot of the identity group and the heartbeat counters.
  std::string worker_id() const;
  std::string advertised_address() const;
  uint64_t local_state_version() const;
  uint64_t reconcile_generation() const { return reconcile_generation_.load(); }
  uint64_t heartbeat_successes() const { return heartbeat_successes_.load(); }
  uint64_t heartbeat_failures() const { return heartbeat_failures_.load(); }
  uint64_t completed_reconcile_passes() const { return completed_passes_.load(); }
  uint64_t coalesced_reconcile_requests() const { return coalesced_requests_.load(); }
  uint64_t state_sync_failures() const { return sync_failures_.load(); }
  uint64_t reconcile_request_cursor() const { return request_seq_cursor_.load(); }
  bool outage_mode() const { return outage_mode_.load(); }
  int64_t last_reconnect_latency_ms() const { return last_reconnect_latency_ms_.load(); }
  const std::string& node_id() const { return node_id_; }
  const std::string& daemon_id() const { return daemon_id_; }

 private:
  void heartbeat_loop_();
  void supervisor_loop_();
  void chunk_sync_loop_();
  // Starts `body` into the handle `slot` names (retiring a thread still there) unless stopping.
  // A member pointer rather than a reference: the handles are guarded by threads_mu_, which only
  // start_thread_ holds, so no caller touches one.
  bool start_thread_(std::thread WorkerLifecycleManager::*slot, std::function<void()> body);
  void start_heartbeat_thread_();
  void start_state_sync_thread_(uint64_t epoch);
  void start_chunk_sync_thread_();
  void state_sync_loop_(uint64_t epoch);
  void run_state_sync_pass_(uint64_t epoch, uint64_t requested_seq);
  // Waits on the barrier until `done` holds, the manager stops or `timeout_ms` passes (a
  // timeout of 0 or less only asks `done`); true unless the time ran out with `done` false.
  bool wait_on_barrier_(int64_t timeout_ms, absl::FunctionRef<bool()> done);
  // The steps of one state-sync pass. The pass is current while the manager runs and `epoch` is
  // the state sync's epoch.
  bool state_sync_current_(uint64_t epoch) const;
  // One reconcile of the inventory with the global store and what its answer asks for.
  void sync_state_once_(uint64_t epoch, uint64_t requested_seq);
  // Waits out the back-off of earlier failures; false when the pass should end instead.
  bool wait_out_retry_backoff_(uint64_t epoch);
  absl::StatusOr<store::components::ReconcileWorkerStateResult> call_reconcile_worker_state_(
      uint64_t epoch, const std::string& worker_id,
      const std::vector<common::v1::ReplicaInfo>& infos,
      const std::pair<uint64_t, uint64_t>& ack_state);
  // A failed reconcile: outage mode on a lost connection, the next back-off, another pass asked.
  void note_reconcile_failure_(const absl::Status& status, int64_t now_steady);
  // The store answered: outage mode ends (its reconnect latency recorded), back-off is reset.
  void note_reconcile_answered_(int64_t now_steady);
  void apply_reconcile_result_(uint64_t epoch, uint64_t requested_seq,
                               const store::components::ReconcileWorkerStateResult& result,
                               const std::vector<InventoryRecord>& inventory,
                               const std::string& worker_id, uint64_t ack_seq, int64_t now_seconds);
  void ack_reconcile_request_seq_(uint64_t sent);
  void record_sync_success_(uint64_t epoch, uint64_t requested_seq,
                            const store::components::ReconcileWorkerStateResult& result,
                            int64_t now_seconds);
  void fill_replica_info_(const InventoryRecord& record, const std::string& address,
                          int64_t now_seconds, int32_t now_nanos,
                          common::v1::ReplicaInfo* info) const;
  void reset_sync_bookkeeping_();
  void publish_memory_tier_status_(const store::MemoryTiersConfig& settings,
                                   const std::string& config_json);
  void leave_outage_mode_();
  void wake_state_sync_();
  // Puts `seq` back as pending (unless a later request is), for the next pass to serve.
  void requeue_request_(uint64_t seq);
  void wake_barrier_();
  bool bootstrap_reconcile_();
  void begin_retire_demotion_(const store::loading::ReplicaKey& key, const std::string& label);
  int32_t unload_for_retire_(const store::loading::ReplicaKey& key);
  ReplicaUsage usage_(const store::loading::ReplicaKey& key) const;
  // Runs `task` on the CPU executor, counted so that stop waits for it; false when it could not
  // be submitted (no runtime or executor, or the runtime is shutting down).
  bool submit_task_(absl::AnyInvocable<void()> task);
  void wait_for_tasks_();
  void schedule_prefetch_(const ReplicaTarget& target);
  int64_t steady_ns_() const;
  const store::replica::GpuUuidRegistry& gpus_() const;
  void seed_directory_(const std::string& worker_id, const std::string& address,
                       uint32_t grpc_port);
  absl::Status unregister_worker_once_(const std::string& worker_id, bool graceful);
  absl::Time steady_now_() const;
  absl::Time wall_now_() const;
  const common::memory::IWaitClock& wait_clock_() const;

  const std::shared_ptr<IWorkerLifecycleEngine> engine_;
  const WorkerLifecyclePorts ports_;
  const Options options_;
  const std::string daemon_id_;
  absl::Mutex registration_mu_;  // serialises this manager's register/unregister calls
  std::shared_ptr<store::components::IGlobalStoreClient> client_;
  const std::string node_id_;

  mutable absl::Mutex identity_mu_;
  std::string worker_id_ ABSL_GUARDED_BY(identity_mu_);
  std::string advertised_address_ ABSL_GUARDED_BY(identity_mu_);
  // The gRPC port start() registered (the bound one when listen_addr names port 0); every
  // re-registration sends it again.
  uint32_t registered_grpc_port_ ABSL_GUARDED_BY(identity_mu_) = 0;
  uint64_t local_state_version_ ABSL_GUARDED_BY(identity_mu_) = 0;
  std::string state_checksum_ ABSL_GUARDED_BY(identity_mu_);
  int64_t last_successful_sync_ ABSL_GUARDED_BY(identity_mu_) = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> stop_started_{false};
  std::atomic<bool> unregistered_{false};

  absl::Mutex sleep_mu_;
  absl::CondVar sleep_cv_;

  // Thread handles: written only under threads_mu_ (start_thread_ and stop).
  absl::Mutex threads_mu_;
  std::thread heartbeat_thread_ ABSL_GUARDED_BY(threads_mu_);
  std::thread state_sync_thread_ ABSL_GUARDED_BY(threads_mu_);
  std::thread chunk_sync_thread_ ABSL_GUARDED_BY(threads_mu_);
  std::thread supervisor_thread_ ABSL_GUARDED_BY(threads_mu_);
  std::vector<std::thread> retired_threads_ ABSL_GUARDED_BY(threads_mu_);
  std::atomic<uint64_t> heartbeat_restarts_{0};
  std::atomic<uint64_t> state_sync_restarts_{0};
  std::atomic<uint64_t> chunk_sync_restarts_{0};
  std::atomic<uint64_t> supervisor_passes_{0};
  std::atomic<uint64_t> chunk_sync_iterations_{0};
  std::atomic<uint64_t> chunk_generation_{0};
  std::atomic<bool> chunk_sync_running_{false};
  absl::Mutex chunk_mu_;
  absl::flat_hash_map<store::loading::ReplicaKey, std::vector<int32_t>> last_sent_chunks_
      ABSL_GUARDED_BY(chunk_mu_);
  std::shared_ptr<void> event_subscription_;
  // Read from the engine at start, before any thread runs.
  std::atomic<bool> memory_tiers_configured_{false};

  std::atomic<uint64_t> heartbeat_successes_{0};
  std::atomic<uint64_t> heartbeat_failures_{0};
  std::atomic<int64_t> last_heartbeat_success_unix_{0};
  std::atomic<uint64_t> heartbeat_iterations_{0};
  std::atomic<uint64_t> heartbeat_generation_{0};
  std::atomic<uint64_t> reconcile_generation_{1};  // written under identity_mu_ when registering
  std::atomic<bool> heartbeat_running_{false};
  std::atomic<uint64_t> reconcile_request_seq_{0};

  mutable absl::Mutex obsolete_mu_;
  std::vector<std::string> obsolete_replicas_ ABSL_GUARDED_BY(obsolete_mu_);
  std::atomic<bool> obsolete_pending_{false};

  // State synchronisation: the loop of the current epoch, its requests and their acks.
  std::atomic<uint64_t> state_sync_epoch_{0};
  std::atomic<bool> state_sync_running_{false};
  std::atomic<bool> pass_in_progress_{false};
  std::atomic<int64_t> progress_stamp_ns_{0};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<uint64_t> state_sync_iterations_{0};
  std::atomic<uint64_t> pending_request_{0};
  // The request the running pass serves (0: none); a cancelled pass's goes back to pending.
  std::atomic<uint64_t> in_flight_request_{0};
  std::atomic<uint64_t> coalesced_requests_{0};
  std::atomic<uint64_t> acknowledged_seq_{0};
  std::atomic<uint64_t> completed_passes_{0};
  std::atomic<uint64_t> request_seq_cursor_{0};
  std::atomic<int32_t> consecutive_reconcile_failures_{0};
  std::atomic<int64_t> retry_not_before_ns_{0};
  std::atomic<uint64_t> sync_failures_{0};
  std::atomic<bool> outage_mode_{false};
  std::atomic<int64_t> outage_start_ns_{0};
  std::atomic<int64_t> last_reconnect_latency_ms_{0};
  std::atomic<int64_t> last_sync_success_unix_{0};
  std::atomic<bool> retire_pending_{false};
  std::atomic<uint64_t> publication_slots_{0};
  absl::Mutex state_sync_mu_;
  absl::CondVar state_sync_cv_;
  absl::Mutex barrier_mu_;
  absl::CondVar barrier_cv_;

  // Lock order: retire_mu_ before missing_mu_.
  struct RetireEntry {
    uint64_t blocked_count = 0;
    int64_t last_blocked_log_s = 0;
    bool demotion_started = false;
    bool demotion_done = false;
  };
  mutable absl::Mutex retire_mu_;
  absl::flat_hash_map<store::loading::ReplicaKey, RetireEntry> retire_ ABSL_GUARDED_BY(retire_mu_);
  absl::Mutex tasks_mu_;
  int64_t running_tasks_ ABSL_GUARDED_BY(tasks_mu_) = 0;
  // Prefetches run one at a time on a thread of their own, never on the runtime's pools: each
  // waits for its load, whose work runs on those pools. Made at the first prefetch; once stop
  // has begun no queued prefetch starts, and stop waits for the one running.
  absl::Mutex prefetch_mu_;
  std::unique_ptr<common::CpuThreadPoolExecutor> prefetch_lane_ ABSL_GUARDED_BY(prefetch_mu_);
  const std::shared_ptr<std::atomic<bool>> prefetches_closed_ =
      std::make_shared<std::atomic<bool>>(false);

  mutable absl::Mutex missing_mu_;
  absl::flat_hash_map<store::loading::ReplicaKey, uint32_t> missing_counts_
      ABSL_GUARDED_BY(missing_mu_);
};

}  // namespace marrowgate::daemon

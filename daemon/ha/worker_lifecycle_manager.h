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
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/replica_key.h"
#include "daemon/app/daemon_app.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components
namespace marrowgate::store::replica {
class GpuUuidRegistry;
}  // namespace marrowgate::store::replica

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

// What the worker lifecycle needs of the store engine: its pinned pool sizes, a place for the
// registration identity (which the engine hands on to its own global store client so that the
// replicas it registers carry the same node address and ports) and its replica listings. The
// listing calls default to an engine that holds no replicas.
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
};

// The text form of the inventory digest over `records`: 16 lower-case hex digits of 64-bit
// FNV-1a over the records at a CPU location or on a GPU with index >= 0, sorted by artifact id,
// view id, device kind, index and remote readability, each as
// "<artifact>:<view>:<node_id>:<address>:<p2p_port>:<index>:<RAM|GPU>:<0|1>;".
std::string compute_inventory_digest(std::string_view node_id, std::string_view advertised_address,
                                     uint16_t p2p_port, const std::vector<InventoryRecord>& records);

// Non-owning pointers into the daemon kernel; each outlives the manager.
struct WorkerLifecyclePorts {
  WorkerIdentity* identity = nullptr;  // daemon id at construction; records registrations
  // The lease-in-place table's routable leases, which join the inventory. May be empty.
  std::function<std::vector<RoutableLease>()> routable_leases;
  // Seeded with this daemon's own entry after every registration. May be null.
  WorkerDirectoryCache* worker_directory = nullptr;
  // The kernel's shutdown-begun flag; while set the worker reports that it takes no new
  // requests. May be null (never shutting down).
  const std::atomic<bool>* shutdown_flag = nullptr;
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
    // GPU ordinal to UUID of lease-in-place keys; the process-wide registry when null.
    const store::replica::GpuUuidRegistry* gpu_registry = nullptr;
  };

  // Never talks to the network. Without an injected client `global_store_addr` must be set
  // (fatal check otherwise). `engine` and `ports.identity` must not be null.
  WorkerLifecycleManager(std::shared_ptr<IWorkerLifecycleEngine> engine, WorkerLifecyclePorts ports,
                         Options options);
  ~WorkerLifecycleManager() override;
  WorkerLifecycleManager(const WorkerLifecycleManager&) = delete;
  WorkerLifecycleManager& operator=(const WorkerLifecycleManager&) = delete;

  // Connects, resolves the advertised address, registers the worker and starts the heartbeat.
  // InvalidArgument for a listen_addr without a usable gRPC port, a zero p2p_port or an
  // unroutable advertised address; the client's status when connecting or registering fails.
  // On failure no thread runs.
  absl::Status start() override;
  // Once: wakes every wait, joins the loops and unregisters the worker (graceful).
  void stop() override;
  // The state synchronisation barrier; UNIMPLEMENTED until that loop exists.
  absl::Status wait_for_state_sync() override;

  // Registers again under the current advertised address; with `is_recovery` and a known worker
  // id the registration names that id as the previous one. On success the new identity replaces
  // the old everywhere; on failure the old worker id stays.
  absl::Status reregister_worker(bool is_recovery);

  // Sleeps up to `ms` on the manager's wait, ending early only on stop; true when stopping.
  bool wait_for_stop(int64_t ms);

  // Replica ids a heartbeat answer named obsolete, kept for the state synchronisation pass.
  void queue_obsolete_replicas(const std::vector<std::string>& replica_ids);
  std::vector<std::string> pending_obsolete_replicas() const;
  // Records a request for a state synchronisation pass.
  void request_reconcile();
  uint64_t reconcile_requests() const { return reconcile_request_seq_.load(); }

  // The engine's inventory records, then the routable lease-in-place leases whose keys the
  // engine does not list (GPU keys with the registry's UUID, publish state 2).
  std::vector<InventoryRecord> collect_inventory() const;
  std::string state_checksum() const;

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
  const std::string& node_id() const { return node_id_; }
  const std::string& daemon_id() const { return daemon_id_; }

 private:
  void heartbeat_loop_();
  void seed_directory_(const std::string& worker_id, const std::string& address,
                       uint32_t grpc_port);
  absl::Status unregister_worker_once_(const std::string& worker_id, bool graceful);
  absl::Time steady_now_() const;
  absl::Time wall_now_() const;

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
  uint64_t local_state_version_ ABSL_GUARDED_BY(identity_mu_) = 0;
  std::string state_checksum_ ABSL_GUARDED_BY(identity_mu_);
  int64_t last_successful_sync_ ABSL_GUARDED_BY(identity_mu_) = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> stop_started_{false};
  std::atomic<bool> unregistered_{false};

  absl::Mutex sleep_mu_;
  absl::CondVar sleep_cv_;

  std::thread heartbeat_thread_;

  std::atomic<uint64_t> heartbeat_successes_{0};
  std::atomic<uint64_t> heartbeat_failures_{0};
  std::atomic<int64_t> last_heartbeat_success_unix_{0};
  std::atomic<uint64_t> heartbeat_iterations_{0};
  std::atomic<uint64_t> heartbeat_generation_{0};
  std::atomic<uint64_t> reconcile_generation_{1};
  std::atomic<bool> heartbeat_running_{false};
  std::atomic<uint64_t> reconcile_request_seq_{0};

  mutable absl::Mutex obsolete_mu_;
  std::vector<std::string> obsolete_replicas_ ABSL_GUARDED_BY(obsolete_mu_);
  std::atomic<bool> obsolete_pending_{false};
};

}  // namespace marrowgate::daemon

#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "daemon/state/byte_artifact_home_tasks.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/daemon_options.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/peers/transport_lock_table.h"
#include "daemon/state/serving_parts.h"
#include "daemon/state/sessions/sessions_service.h"

namespace marrowgate::common {
class AsyncRuntime;
struct ProcessOwner;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class BackgroundScheduler;
class DerivedViewExportManager;
class BindingRegistry;
class PlacementLeaseTokenTable;
class RetentionRegistry;
class HandleLeaseRegistry;
class InstanceDirectoryCache;
class IKernelStore;
class LifecycleKernel;
class PayloadTransportBroker;
class LipManager;
class PersistenceManager;
class PidMonitor;
class SessionLifecycleManager;
class VerificationTracker;
class WorkerDirectoryCache;
class WorkerIdentity;

// The daemon-side state of one daemon process: the session table, the replica reference
// tracker, the transport lock table, the instance execution route directory, the region registry,
// the session lifecycle manager with its process monitor, the lifecycle kernel, the verification
// results, the handle lease registry (only with a local handle socket), the sessions service, the
// worker identity, the worker directory and the background scheduler with its periodic tasks. It serves no request
// itself: it builds and wires the components, installs its callbacks on them (a client's exit ends
// everything that process held) and drives start, stop and shutdown. Components hand out plain
// pointers (null when absent); the session lifecycle manager is shared.
//
// Lifecycle, driven by the application: construct; start (before the servers); begin_shutdown
// (before the servers stop); stop (after they stopped); drain; destroy. start and stop are
// idempotent and may alternate; the shutting-down flag never clears. Thread-safety: those calls
// run on the application's thread; the components are fixed after construction and lock
// themselves, so callbacks on the monitor and scheduler threads need no kernel lock.
class DaemonKernel final : public IDaemonKernel {
 public:
  // `store` may be null (nothing is ever unloaded or evicted); a store without a communication
  // manager ends the process. `runtime` may be null: the kernel then makes its own.
  DaemonKernel(std::shared_ptr<IKernelStore> store, std::shared_ptr<common::AsyncRuntime> runtime,
               DaemonOptions options,
               std::shared_ptr<store::components::IGlobalStoreClient> global_store);
  ~DaemonKernel() override;
  DaemonKernel(const DaemonKernel&) = delete;
  DaemonKernel& operator=(const DaemonKernel&) = delete;

  void start() override;
  void stop() override;
  void begin_shutdown() override;
  absl::Status drain(absl::Time deadline) override;

  IKernelStore* store_engine() const { return store_.get(); }
  common::AsyncRuntime* async_runtime() const { return runtime_.get(); }
  const DaemonOptions& options() const { return options_; }
  store::components::IGlobalStoreClient* global_store() const { return global_store_.get(); }
  const std::shared_ptr<store::components::IGlobalStoreClient>& shared_global_store() const {
    return global_store_;
  }
  std::chrono::steady_clock::time_point start_time() const { return start_time_; }
  RefTracker* ref_tracker() { return &ref_tracker_; }
  // Local imports and mounted disk sources of this daemon's life (in memory only).
  SourceRegistry* source_registry() { return &source_registry_; }
  TransportLockTable* transport_locks() { return &transport_locks_; }
  InstanceDirectoryCache* instance_directory() const { return instance_directory_.get(); }
  RegionRegistry* region_registry() const { return region_registry_.get(); }
  LipManager* lip_manager() const { return lip_.get(); }
  BackgroundScheduler* scheduler() const { return scheduler_.get(); }
  const std::shared_ptr<SessionLifecycleManager>& session_lifecycle() const {
    return session_lifecycle_;
  }
  LifecycleKernel* lifecycle_kernel() const { return lifecycle_kernel_.get(); }
  PidMonitor* pid_monitor() const { return pid_monitor_.get(); }
  VerificationTracker* verification_tracker() const { return verification_.get(); }
  HandleLeaseRegistry* handle_lease_registry() const { return handle_leases_.get(); }
  SessionsService* sessions_service() const { return sessions_service_.get(); }
  WorkerIdentity* worker_identity() const { return worker_identity_.get(); }
  // The derived views exported for peers to fetch; null when the store offers no seam for it.
  DerivedViewExportManager* derived_view_exports() const { return derived_views_.get(); }
  // Persistence tasks to shared disk and other nodes; its tick runs on the scheduler. The stable
  // DRAM cache asks it whether an artifact is durable before it drops one under spill pressure.
  PersistenceManager* persistence_manager() const { return persistence_.get(); }
  // Other daemons' endpoints by daemon id, over the kernel's global store client (every refresh
  // fails without one); seeded with this daemon's entry by the worker lifecycle.
  WorkerDirectoryCache* worker_directory() const { return worker_directory_.get(); }
  const std::atomic<bool>* shutting_down_flag() const { return &shutting_down_; }
  BindingRegistry* binding_registry() const { return bindings_.get(); }
  PlacementLeaseTokenTable* placement_tokens() const { return placement_tokens_.get(); }
  // Null unless retention handles are enabled.
  RetentionRegistry* retention_registry() const { return retention_.get(); }
  // The configured keys (null when no usable active key is configured), and the keys of this
  // run for placement lease tokens, whose lease ids start again with every run.
  const capability_token::CapabilityTokenKeys* capability_keys() const {
    return capability_keys_.has_value() ? &*capability_keys_ : nullptr;
  }
  const capability_token::CapabilityTokenKeys* run_keys() const {
    return run_keys_.has_value() ? &*run_keys_ : nullptr;
  }
  bool started() const { return started_.load(); }

  // The payload transport broker, built over this kernel's leases, lifecycle kernel and keys by
  // the daemon's assembly and installed before start; null until then. It is destroyed before
  // every other part (its destructor ends the leases of its records, with the scheduler stopped).
  PayloadTransportBroker* payload_broker() const { return payload_broker_.get(); }
  void install_payload_broker(std::shared_ptr<PayloadTransportBroker> broker) {
    payload_broker_ = std::move(broker);
  }

  // The byte-artifact home side (body store, route resolver and their shared state), built over
  // this kernel by the daemon's assembly and installed before start; null until then. The
  // scheduler's keepalive and maintenance tasks (kinds 6 and 7) call it once installed. Destroyed
  // after the broker and before every other part: its bodies are replicas of the store.
  IByteArtifactHome* byte_artifact_home() const { return byte_artifact_home_.get(); }
  void install_byte_artifact_home(std::shared_ptr<IByteArtifactHome> home) {
    byte_artifact_home_ = std::move(home);
  }

  // `daemon_id`, or "daemon-local" when it is empty.
  static std::string effective_daemon_id(const std::string& daemon_id);

 private:
  void configure_scheduler_tasks_();
  // The persistence manager, its settings, and the stable cache's filter that asks it.
  void make_persistence_();
  // Capability keys, the run keys, bindings, placement tokens and retention handles.
  void make_token_state_();
  // A watched client process exited: end its sessions and leases, regions and handle leases, and
  // nothing of a later process under its pid.
  void on_client_exit_(const common::ProcessOwner& owner);
  // A daemon-managed shared region was removed: end the stable local backing over it.
  void on_region_released_(const RegionRegistry::RegionDescription& region);

  // Declaration order is construction order; destruction runs in reverse.
  std::shared_ptr<IKernelStore> store_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  const DaemonOptions options_;
  std::shared_ptr<store::components::IGlobalStoreClient> global_store_;
  const std::chrono::steady_clock::time_point start_time_;
  ReplicaSessionTable session_table_;
  RefTracker ref_tracker_;
  SourceRegistry source_registry_;
  TransportLockTable transport_locks_;
  std::unique_ptr<InstanceDirectoryCache> instance_directory_;
  std::unique_ptr<RegionRegistry> region_registry_;
  std::unique_ptr<LipManager> lip_;  // destroyed before the region registry
  std::unique_ptr<BackgroundScheduler> scheduler_;
  std::shared_ptr<SessionLifecycleManager> session_lifecycle_;
  // Its timers are leases of the session lifecycle manager, which outlives it.
  std::unique_ptr<DerivedViewExportManager> derived_views_;
  std::unique_ptr<LifecycleKernel> lifecycle_kernel_;
  std::unique_ptr<PidMonitor> pid_monitor_;
  std::unique_ptr<VerificationTracker> verification_;
  std::unique_ptr<HandleLeaseRegistry> handle_leases_;
  std::unique_ptr<SessionsService> sessions_service_;
  std::atomic<bool> shutting_down_{false};
  // After the scheduler and the LIP manager it uses; before the worker identity that feeds it its
  // node label.
  std::unique_ptr<PersistenceManager> persistence_;
  std::unique_ptr<WorkerIdentity> worker_identity_;
  std::unique_ptr<WorkerDirectoryCache> worker_directory_;
  std::optional<capability_token::CapabilityTokenKeys> capability_keys_;
  std::optional<capability_token::CapabilityTokenKeys> run_keys_;
  std::unique_ptr<BindingRegistry> bindings_;
  std::unique_ptr<PlacementLeaseTokenTable> placement_tokens_;
  std::unique_ptr<RetentionRegistry> retention_;
  std::atomic<bool> started_{false};
  std::shared_ptr<IByteArtifactHome> byte_artifact_home_;
  // Last: its finalizers reach the session lifecycle manager and the lifecycle kernel.
  std::shared_ptr<PayloadTransportBroker> payload_broker_;
};

// What the application builds once it has settled its options: the kernel over `store`, and
// the local handle server over the kernel's region and handle lease registries when a socket
// path is set.
absl::StatusOr<KernelParts> make_daemon_kernel(
    std::shared_ptr<IKernelStore> store, const DaemonOptions& options,
    std::shared_ptr<common::AsyncRuntime> runtime,
    std::shared_ptr<store::components::IGlobalStoreClient> global_store);

}  // namespace marrowgate::daemon

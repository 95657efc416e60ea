// The daemon kernel. Construction order: the tables, the region registry, the scheduler, the
// verification tracker, the session lifecycle manager, the lifecycle kernel, the process monitor
// (handed to the manager), the periodic tasks, the sessions service, the handle lease registry,
// the worker identity, the region release listener. start: process monitor, then scheduler;
// stop: scheduler, then process monitor. The exit callback runs on the monitor's thread and
// calls, in order, the session lifecycle manager, the region registry and the handle lease
// registry; each step runs whatever the previous ones did.
#include "daemon/state/daemon_kernel.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/common/os_random.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/wait_clock.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/bindings/binding_retention_sweep_task.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/derived_views/derived_view_export_manager.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "daemon/state/handles/local_handle_server.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/peers/instance_directory_cache.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "daemon/state/persistence/persistence_manager.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "daemon/state/sessions/placement_lease_token_table.h"
#include "daemon/state/sessions/retention_registry.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "daemon/state/sweep_tasks.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

// The socket server over the kernel's registries, as the application starts and stops it.
class KernelLocalHandleServer final : public ILocalHandleServer {
 public:
  KernelLocalHandleServer(LocalHandleServer::Options options, RegionRegistry* regions,
                          HandleLeaseRegistry* handle_leases)
      : server_(std::move(options), regions, handle_leases) {}
  absl::Status start() override { return server_.start(); }
  void stop() override { server_.stop(); }

 private:
  LocalHandleServer server_;
};

}  // namespace

std::string DaemonKernel::effective_daemon_id(const std::string& daemon_id) {
  return daemon_id.empty() ? "daemon-local" : daemon_id;
}

DaemonKernel::DaemonKernel(std::shared_ptr<IKernelStore> store,
                           std::shared_ptr<common::AsyncRuntime> runtime, DaemonOptions options,
                           std::shared_ptr<store::components::IGlobalStoreClient> global_store)
    : store_(std::move(store)),
      runtime_(runtime ? std::move(runtime) : std::make_shared<common::AsyncRuntime>()),
      options_(std::move(options)),
      global_store_(std::move(global_store)),
      start_time_(std::chrono::steady_clock::now()),
      session_table_(absl::Seconds(options_.sessions_ttl_seconds)),
      transport_locks_(options_.locks_ttl_seconds),
      instance_directory_(std::make_unique<InstanceDirectoryCache>(global_store_)) {
  if (store_ != nullptr && !store_->has_communication_manager()) {
    LOG(FATAL) << "DaemonKernel: the store engine has no communication manager";
  }
  RegionRegistry::Options region_options;
  region_options.max_regions = static_cast<uint64_t>(std::max<int64_t>(options_.region_capacity, 0));
  region_options.max_regions_per_owner =
      static_cast<uint64_t>(std::max<int64_t>(options_.region_capacity_per_owner, 0));
  region_options.max_ttl = options_.region_max_ttl;
  region_registry_ = std::make_unique<RegionRegistry>(std::move(region_options));
  scheduler_ = std::make_unique<BackgroundScheduler>(options_.scheduler_clock != nullptr
                                                         ? *options_.scheduler_clock
                                                         : common::memory::IWaitClock::real());
  verification_ = std::make_unique<VerificationTracker>();
  verification_->set_serial_executor(runtime_->serial_executor());
  lip_ = std::make_unique<LipManager>(store_ != nullptr ? store_->lease_in_place_store() : nullptr,
                                      region_registry_.get(), options_.registration_steady_now_ns);
  if (global_store_ != nullptr) lip_->set_global_store_client(global_store_);
  session_lifecycle_ = std::make_shared<SessionLifecycleManager>(&session_table_, &ref_tracker_,
                                                                 lip_.get(), store_.get());
  if (std::shared_ptr<IDerivedViewStore> views =
          store_ != nullptr ? store_->derived_view_store() : nullptr) {
    DerivedViewExportManager::Options view_options;
    view_options.ttl = absl::Milliseconds(options_.derived_view_export_ttl_ms);
    view_options.retry_retire_ttl = absl::Milliseconds(options_.derived_view_retry_retire_ttl_ms);
    derived_views_ = std::make_unique<DerivedViewExportManager>(
        std::move(views), session_lifecycle_.get(), runtime_, std::move(view_options));
    if (global_store_ != nullptr) derived_views_->set_global_store_client(global_store_);
  }
  lifecycle_kernel_ =
      std::make_unique<LifecycleKernel>(effective_daemon_id(options_.daemon_id));
  make_token_state_();
  PidMonitor::Options monitor_options;
  monitor_options.use_pidfd = options_.use_pidfds;
  monitor_options.start_time = options_.process_start_time;
  monitor_options.pidfd_open = options_.pidfd_open;
  pid_monitor_ = std::make_unique<PidMonitor>(
      [this](const common::ProcessOwner& owner) { on_client_exit_(owner); },
      options_.proc_check_interval_ms, std::move(monitor_options));
  session_lifecycle_->set_pid_monitor(pid_monitor_.get());
  configure_scheduler_tasks_();
  sessions_service_ = std::make_unique<SessionsService>(
      &session_table_, verification_.get(), scheduler_.get(), session_lifecycle_.get(),
      absl::Seconds(options_.sessions_ttl_seconds));
  if (!options_.local_handle_socket_path.empty()) {
    HandleLeaseRegistry::Options lease_options;
    lease_options.capacity = 4096;
    lease_options.ttl = options_.handle_lease_ttl.has_value()
                            ? absl::Milliseconds(*options_.handle_lease_ttl)
                            : absl::ZeroDuration();
    lease_options.max_mints_per_second = options_.max_mints_per_second;
    handle_leases_ = std::make_unique<HandleLeaseRegistry>(
        store_.get(), session_lifecycle_.get(), lifecycle_kernel_.get(), lease_options);
  }
  make_persistence_();
  worker_identity_ = std::make_unique<WorkerIdentity>(
      [persistence = persistence_.get()](const std::string& node_id) {
        persistence->set_node_label(node_id);
      });
  worker_directory_ = std::make_unique<WorkerDirectoryCache>(global_store_);
  worker_identity_->set_kernel_identity(options_.daemon_id);
  region_registry_->set_release_listener(
      [this](const RegionRegistry::RegionDescription& region) { on_region_released_(region); });
}

DaemonKernel::~DaemonKernel() {
  stop();
  // The cache's filter asks the persistence manager, which goes before the store.
  if (store_ != nullptr) store_->set_stable_cache_eviction_filter(nullptr);
  // The listener reaches the store, which outlives nothing of ours once destruction begins.
  region_registry_->set_release_listener(nullptr);
  session_lifecycle_->set_pid_monitor(nullptr);
  session_lifecycle_->set_deadline_callback(nullptr);
}

void DaemonKernel::configure_scheduler_tasks_() {
  auto session_task = std::make_shared<SessionLifecycleTask>(session_lifecycle_.get());
  std::weak_ptr<SessionLifecycleManager> manager = session_lifecycle_;
  std::function<void(absl::Time)> rearm = scheduler_->schedule_deadline_driven(
      task_kind::kSessionLifecycle, [session_task] { session_task->run(); },
      [manager]() {
        std::shared_ptr<SessionLifecycleManager> m = manager.lock();
        return m ? m->next_deadline() : absl::InfiniteFuture();
      },
      options_.sessions_sweep_interval_ms);
  session_lifecycle_->set_deadline_callback(std::move(rearm));

  LockTtlTask::EndViewFetch end_view_fetch;
  if (derived_views_ != nullptr) {
    end_view_fetch = [views = derived_views_.get()](const std::string& token,
                                                    const std::string& reason) {
      views->end_fetch(token, reason);
    };
  }
  // A staged export of leased memory is a lock too: it ends with the lock's life.
  LockTtlTask::EndStagedExport end_staged_export =
      [lip = lip_.get(), store = store_ != nullptr ? store_->lease_in_place_store()
                                                   : nullptr](const std::string& token) {
        lip->release_staged_export(token, store.get()).IgnoreError();
      };
  auto locks = std::make_shared<LockTtlTask>(&transport_locks_, std::move(end_view_fetch),
                                             std::move(end_staged_export));
  scheduler_->schedule(task_kind::kLockTtl, options_.locks_sweep_interval_ms,
                       [locks] { locks->run(); });
  auto regions = std::make_shared<RegionRegistrySweepTask>(region_registry_.get(), &absl::Now,
                                                           session_lifecycle_.get());
  scheduler_->schedule(task_kind::kRegionRegistry, options_.region_sweep_interval_ms,
                       [regions] { regions->run(); });
  auto bindings = std::make_shared<BindingRetentionSweepTask>(bindings_.get(), global_store_);
  scheduler_->schedule(task_kind::kBindingRetention, options_.binding_retention_sweep_interval_ms,
                       [bindings] { bindings->run(); });
  auto verification = std::make_shared<VerificationTask>(verification_.get());
  scheduler_->schedule(task_kind::kVerification, options_.verification_sweep_interval_ms,
                       [verification] { verification->run(); });
  // Eviction needs a store engine to evict from: without one there is no entry.
  if (options_.enable_periodic_eviction && store_ != nullptr) {
    auto eviction = std::make_shared<EvictionTask>(
        store_.get(), &ref_tracker_, session_lifecycle_.get(), options_.gpu_memory_limit_fraction);
    scheduler_->schedule(task_kind::kEviction, options_.eviction_loop_interval_ms,
                         [eviction] { eviction->run(); });
  }
  // The byte-artifact home side is installed after construction, before start: the tasks ask
  // for it at each run.
  scheduler_->schedule(task_kind::kByteArtifactLeaseKeepalive,
                       std::max<int64_t>(1, options_.byte_artifact_routing.keepalive_interval_ms),
                       [this] {
                         if (byte_artifact_home_ != nullptr) {
                           byte_artifact_home_->run_lease_keepalive(absl::Now());
                         }
                       });
  scheduler_->schedule(task_kind::kByteArtifactBodyStoreMaintenance, 500, [this] {
    if (byte_artifact_home_ != nullptr) byte_artifact_home_->run_body_store_maintenance(32);
  });
}

void DaemonKernel::make_persistence_() {
  persistence_ = std::make_unique<PersistenceManager>(
      scheduler_.get(), lip_.get(), store_ != nullptr ? store_->persistence_store() : nullptr,
      runtime_, store_ != nullptr ? store_->artifact_chunk_bytes() : 0,
      std::chrono::milliseconds(500), options_.persistence_log_path);
  persistence_->set_storage_path(options_.storage_path);
  persistence_->set_retry_limit(options_.persistence_retry_limit);
  if (global_store_ != nullptr) persistence_->set_global_store(global_store_);
  if (store_ != nullptr) {
    store_->set_stable_cache_eviction_filter(
        [persistence = persistence_.get()](const store::loading::ReplicaKey& key,
                                           const store::StableRequirement& requirement) {
          return persistence->is_artifact_durable(key.artifact_id, requirement.must_shared_disk,
                                                  requirement.must_remote);
        });
  }
}

void DaemonKernel::start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  pid_monitor_->start();
  scheduler_->start();
}

void DaemonKernel::stop() {
  if (!started_.exchange(false)) return;
  // Runtime events stop reaching the byte-artifact body store at the first stop; a later start
  // does not subscribe again.
  if (byte_artifact_home_ != nullptr) byte_artifact_home_->end_runtime_events();
  scheduler_->stop();
  pid_monitor_->stop();
}

void DaemonKernel::begin_shutdown() {
  bool expected = false;
  if (shutting_down_.compare_exchange_strong(expected, true)) {
    // Running loads end now: a long load would otherwise hold the shutdown past its grace before
    // its client heard anything.
    if (store_ != nullptr) store_->cancel_loads();
  }
  // Every call: a value staged after the first call goes too.
  const size_t cleared = bindings_->clear_all_staged_values("daemon_shutdown");
  if (cleared != 0) {
    VLOG(1) << "DaemonKernel: cleared staged binding values during shutdown count=" << cleared;
  }
  runtime_->begin_shutdown();
}

absl::Status DaemonKernel::drain(absl::Time deadline) { return runtime_->drain(deadline); }

void DaemonKernel::on_client_exit_(const common::ProcessOwner& owner) {
  // Its tokens first: while its leases end one by one (a GPU unload among them may take a
  // while), no other process may trade them for a hold on what they export.
  if (handle_leases_ != nullptr) handle_leases_->withdraw_tokens_of(owner);
  session_lifecycle_->on_pid_exit(owner);
  region_registry_->release_regions_of(owner);
  if (handle_leases_ != nullptr) handle_leases_->release_for(owner);
  bindings_->on_process_exit(owner);
}

void DaemonKernel::make_token_state_() {
  std::vector<capability_token::Key> previous;
  for (const CapabilityKey& key : options_.capability_keys_previous) {
    previous.push_back({key.version, key.secret});
  }
  capability_keys_ = capability_token::make_keys(
      {options_.capability_key_active.version, options_.capability_key_active.secret},
      std::move(previous));
  if (capability_keys_.has_value()) {
    // Placement lease tokens are signed with keys of this run, not the configured ones: lease ids
    // start again at 1 with every run, so a token of an earlier run (still within its expiry)
    // would otherwise renew or release the lease another client now holds under the same id.
    std::string run_id(16, '\0');
    const absl::Status random = common::fill_os_random(run_id.data(), run_id.size());
    if (random.ok()) {
      run_keys_ = capability_token::derive_run_keys(*capability_keys_, run_id);
    } else {
      // Without a run id, placement leases fall back to local tokens: signing with the configured
      // keys instead would let a token of an earlier run name a lease another client now holds.
      LOG(WARNING) << "DaemonKernel: no run key for capability tokens: " << random;
    }
  }
  bindings_ = std::make_unique<BindingRegistry>();
  placement_tokens_ = std::make_unique<PlacementLeaseTokenTable>(
      PlacementLeaseTokenTable::Options{4096, 32, absl::Seconds(2592000)});
  if (options_.retention_handles_enabled) {
    RetentionRegistry::Options retention;
    retention.enabled = true;
    retention.default_ttl = absl::Milliseconds(options_.retention_default_ttl_ms);
    retention.max_ttl = absl::Milliseconds(options_.retention_max_ttl_ms);
    // The issuer id is also the issuer its tokens must name when they come back, and an empty
    // expected issuer accepts any: without a configured id, a token another daemon sharing the
    // keys issued would release or renew handles here. So an empty id stands as "daemon-local".
    retention_ = std::make_unique<RetentionRegistry>(
        retention, make_store_engine_retention_backend(store_.get()), session_lifecycle_.get(),
        lifecycle_kernel_.get(), capability_keys(), effective_daemon_id(options_.daemon_id));
  }
}

void DaemonKernel::on_region_released_(const RegionRegistry::RegionDescription& region) {
  if (region.kind != RegionRegistry::RegionKind::kHostShared || !region.daemon_managed) return;
  if (store_ == nullptr) return;
  if (!store_->has_communication_manager()) {
    LOG(FATAL) << "DaemonKernel: the store engine has no communication manager";
  }
  if (!store_->communication_engine_running()) return;
  absl::Status status = store_->deactivate_stable_local_backing(region.region_id);
  if (!status.ok()) {
    LOG(WARNING) << "stable_local_backing.deactivate_failed backing_id=" << region.region_id
                 << " status=" << status;
  }
}

absl::StatusOr<KernelParts> make_daemon_kernel(
    std::shared_ptr<IKernelStore> store, const DaemonOptions& options,
    std::shared_ptr<common::AsyncRuntime> runtime,
    std::shared_ptr<store::components::IGlobalStoreClient> global_store) {
  auto kernel = std::make_unique<DaemonKernel>(std::move(store), std::move(runtime), options,
                                               std::move(global_store));
  KernelParts parts;
  if (!options.local_handle_socket_path.empty()) {
    parts.local_handle_server = std::make_unique<KernelLocalHandleServer>(
        LocalHandleServer::Options{options.local_handle_socket_path,
                                   options.cpu_shared_memory_enabled},
        kernel->region_registry(), kernel->handle_lease_registry());
  }
  parts.kernel = std::move(kernel);
  return parts;
}

}  // namespace marrowgate::daemon

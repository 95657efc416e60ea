/*
 * Builds the daemon's serving side on top of its kernel: the payload broker, the byte-artifact
 * home, the controllers and the servicer that calls them. make_serving_parts runs the steps in a
 * fixed order, because the controllers read the broker and the home back from the kernel while
 * they are constructed. The controllers live in a base class of the service object and are linked
 * by plain pointers, to one another and to parts of the kernel, so member order and the kernel's
 * lifetime both matter. Static helpers turn the kernel and its options into the bundles that the
 * larger controllers take.
 */
#include "daemon/service/api/service_wiring.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/store/components/global_store_support.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/store_engine.h"
#include "daemon/service/api/key_mapping_controller.h"
#include "daemon/service/api/lease_controller.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/persistence_controller.h"
#include "daemon/service/api/status_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/api/transport_calls.h"
#include "daemon/service/byte_artifacts/byte_artifact_clients.h"
#include "daemon/service/byte_artifacts/byte_artifact_controller.h"
#include "daemon/service/byte_artifacts/byte_artifact_home.h"
#include "daemon/service/byte_artifacts/byte_artifact_home_get_install.h"
#include "daemon/service/materialization/disk_import/disk_artifact_service.h"
#include "daemon/service/materialization/registration/registration_controller.h"
#include "daemon/service/materialization/registration/registration_limits.h"
#include "daemon/service/materialization/replica_request_disk_sources.h"
#include "daemon/service/materialization/replica_status_controller.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/derived_views/derived_view_export_manager.h"
#include "daemon/state/lease_in_place/lip_store.h"
#include "daemon/state/lease_in_place/registration_manager.h"
#include "daemon/state/sessions/kernel_store.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

// The controllers behind the API, built over the kernel before the servicer that points at
// them; base of the assembled service, so it outlives the servicer part.
struct ServiceControllers {
  // Members are built in the order they are declared below, not in the order of this list. The
  // barrier depends on it: materialization takes a copy, then registration, built later, takes the
  // original by move. Declared the other way round, materialization would be handed a moved-from
  // function.
  ServiceControllers(DaemonKernel& kernel, IServiceStore* store,
                     std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                     std::shared_ptr<StartupCoordinator> coordinator, const EngineSizes& sizes,
                     std::function<absl::Status()> state_sync_barrier)
      : status(status_config(kernel, store, global_store, std::move(coordinator), sizes)),
        leases(kernel.store_engine(), kernel.session_lifecycle().get(), kernel.lifecycle_kernel(),
               kernel.placement_tokens(), kernel.run_keys(), kernel.retention_registry(),
               DaemonKernel::effective_daemon_id(kernel.options().daemon_id),
               kernel.shutting_down_flag()),
        replica_status(kernel.sessions_service(), kernel.session_lifecycle().get()),
        persistence(kernel.shutting_down_flag(), kernel.persistence_manager()),
        disk_sources(global_store, kernel.source_registry(), kernel.options().storage_path),
        materialization(materialization_dep(kernel, store, global_store, &disk_sources,
                                            kernel.derived_view_exports(), state_sync_barrier,
                                            &registration)),
        lip_store(kernel.store_engine() != nullptr ? kernel.store_engine()->lease_in_place_store()
                                                   : nullptr),
        // No materialization controller for the routed stages: in the assembled daemon only
        // the payload transport broker answers them.
        transport{store,           kernel.transport_locks(), kernel.lip_manager(),
                  lip_store.get(), kernel.payload_broker(),  kernel.derived_view_exports(),
                  nullptr},
        registrations(kernel.options().registration_steady_now_ns),
        registration_limits(registration_limits_options(kernel.options())),
        registration(registration_dep(kernel, &registrations, &registration_limits,
                                      std::move(state_sync_barrier))),
        registration_sweeper(&registration),
        key_mappings(KeyMappingController::Dep{registration.dep().store_engine,
                                               kernel.shutting_down_flag(),
                                               kernel.source_registry(),
                                               global_store,
                                               {}}),
        byte_artifacts(byte_artifact_dep(kernel, store, global_store),
                       byte_artifact_options(kernel.options())),
        byte_peer_support(install_home_batch_get(byte_artifacts)),
        byte_artifact_clients(make_byte_artifact_clients(byte_artifacts, byte_peer_support)) {
    // Registrations nobody continues end without any call coming: the sweep runs on the kernel's
    // scheduler, which keeps its tasks past this object (the sweeper's task then does nothing).
    if (kernel.options().region_max_ttl > absl::ZeroDuration()) {
      // Capped before the cast to 32 bits, which would otherwise wrap: 50 days are 4,320,000,000
      // ms and would turn into 25,032,704 ms, about seven hours. With the cap they become
      // UINT32_MAX. When region_max_ttl is zero or less, the field keeps its default.
      transport.longest_lock_life_ms = static_cast<uint32_t>(std::min<int64_t>(
          absl::ToInt64Milliseconds(kernel.options().region_max_ttl), UINT32_MAX));
    }
    // Without a scheduler in the kernel, no periodic sweep is set up here.
    if (kernel.scheduler() != nullptr) {
      kernel.scheduler()->schedule(task_kind::kRegistrationTtl,
                                   kernel.options().registration_sweep_interval_ms,
                                   registration_sweeper.task());
    }
  }

  // Both time limits are already in milliseconds in the options, so the values pass through with
  // no conversion or clamping.
  static RegistrationLimits::Options registration_limits_options(const DaemonOptions& o) {
    RegistrationLimits::Options out;
    out.max_registrations = o.registration_capacity;
    out.max_host_bytes = o.registration_host_bytes;
    out.idle_ttl_ms = o.registration_idle_ttl_ms;
    out.orphan_grace_ms = o.registration_orphan_grace_ms;
    return out;
  }

  // The byte-artifact controller over the kernel's home side (installed by make_serving_parts).
  static ByteArtifactController::Dep byte_artifact_dep(
      DaemonKernel& kernel, IServiceStore* store,
      const std::shared_ptr<store::components::IGlobalStoreClient>& global_store) {
    // make_serving_parts installs a ByteArtifactHome.
    auto* home = static_cast<ByteArtifactHome*>(kernel.byte_artifact_home());
    // The home is used without a null check and through an unchecked cast, so a ByteArtifactHome
    // must be installed in the kernel before the controllers are built. make_serving_parts does
    // this just before it creates the service.
    ByteArtifactController::Dep d;
    d.body_store = home->body_store();
    d.route_resolver = home->route_resolver();
    d.payload_broker = kernel.payload_broker();
    d.worker_directory = kernel.worker_directory();
    d.target_storage.gpu_uuid_registry = &store::replica::GpuUuidRegistry::instance();
    d.target_storage.region_registry = kernel.region_registry();
    d.target_storage.communication_manager = store;
    d.worker_identity = kernel.worker_identity();
    // The kernel may have no store, and a store may have no engine. Either way the pointer ends up
    // null, as it does in the registration and disk import bundles.
    d.store_engine = kernel.store_engine() != nullptr ? kernel.store_engine()->engine() : nullptr;
    d.async_runtime = kernel.async_runtime();
    d.persistence_manager = kernel.persistence_manager();
    d.global_store = global_store;
    // Taking the broker's credentials gives this controller and the broker the same TLS setup
    // towards peers. They come from make_kernel_payload_broker, which does not set them when
    // client TLS is off.
    if (kernel.payload_broker() != nullptr) {
      d.peer_channel_credentials = kernel.payload_broker()->options().peer_channel_credentials;
    }
    return d;
  }
  static ByteArtifactController::Options byte_artifact_options(const DaemonOptions& o) {
    ByteArtifactController::Options out{normalized_routing(o.byte_artifact_routing)};
    out.publish_prereg = o.source_publish_prereg;
    out.gateway_ingress_enabled = o.gateway_ingress_enabled;
    // Clamped to 1..INT32_MAX: a server_num_threads of 0 gives one apply thread, 8 gives 8, and
    // 3,000,000,000 gives 2,147,483,647 where a bare cast would give a negative number.
    out.apply_threads = static_cast<int32_t>(
        std::max<uint32_t>(1, std::min<uint32_t>(o.server_num_threads, INT32_MAX)));
    return out;
  }

  // The disk import service's own fields of the materialization controller's bundle.
  static void add_disk_artifact_dep(DaemonKernel& kernel, MaterializationController::Dep& d) {
    // Writes into the bundle that materialization_dep is filling. The two set different fields, so
    // neither overwrites the other, whichever runs first.
    const DaemonOptions& o = kernel.options();
    d.store_engine = kernel.store_engine() != nullptr ? kernel.store_engine()->engine() : nullptr;
    d.source_registry = kernel.source_registry();
    // Beside the daemon's import metadata, never in the model directories.
    if (!o.import_root.empty()) d.import_records_dir = o.import_root / "sources";
    // Each policy is copied field by field, so a field added to the options has no effect on
    // imports until it is copied here too. The order of the options is kept, and entries that
    // share a policy_id all go through: nothing is merged or rejected here.
    for (const TrustedRootPolicyOptions& p : o.trusted_root_policies) {
      DiskRootPolicy policy;
      policy.policy_id = p.policy_id;
      policy.root_path = p.root_path;
      policy.allowed_formats = p.allowed_formats;
      policy.allowed_metadata_capabilities = p.allowed_metadata_capabilities;
      policy.descriptor_reuse_mode = p.descriptor_reuse_mode;
      policy.lightweight_attestation_enabled = p.lightweight_attestation_enabled;
      policy.validation_mode = p.validation_mode;
      d.trusted_root_policies.push_back(std::move(policy));
    }
  }

  // `registrations` and `limits` are sibling members passed by address. They have to be declared
  // before the registration controller, so that they exist when it is built and still exist when
  // it is destroyed.
  static RegistrationController::Dep registration_dep(
      DaemonKernel& kernel, RegistrationManager* registrations, RegistrationLimits* limits,
      std::function<absl::Status()> state_sync_barrier) {
    RegistrationController::Dep d;
    d.limits = limits;
    d.store_engine = kernel.store_engine() != nullptr ? kernel.store_engine()->engine() : nullptr;
    d.registration_manager = registrations;
    d.lip_manager = kernel.lip_manager();
    d.ref_tracker = kernel.ref_tracker();
    d.worker_identity = kernel.worker_identity();
    d.global_store_client = kernel.global_store();
    d.session_lifecycle_manager = kernel.session_lifecycle().get();
    d.handle_lease_registry = kernel.handle_lease_registry();
    d.region_registry = kernel.region_registry();
    // The concurrency this node advertises for each replica it registers, as the store engine's
    // own registrations and the worker's replica reports do.
    d.replica_count = static_cast<int32_t>(
        std::min<uint32_t>(kernel.options().promotion_max_concurrency, INT32_MAX));
    // This is the last use of the constructor's barrier, so it is moved; the materialization
    // bundle already holds its own copy.
    d.piece_state_sync_barrier = std::move(state_sync_barrier);
    d.process_start_time = kernel.options().process_start_time;
    return d;
  }

  // Sizes and options are copied once, at construction, so later changes to them do not reach the
  // status controller. The shutdown flag is passed by pointer instead, which lets the controller
  // see it change.
  static StatusController::Config status_config(
      DaemonKernel& kernel, IServiceStore* store,
      std::shared_ptr<store::components::IGlobalStoreClient> global_store,
      std::shared_ptr<StartupCoordinator> coordinator, const EngineSizes& sizes) {
    const DaemonOptions& o = kernel.options();
    StatusController::Config c;
    c.store = store;
    c.ref_tracker = kernel.ref_tracker();
    c.handle_leases = kernel.handle_lease_registry();
    c.shutting_down = kernel.shutting_down_flag();
    c.worker_identity = kernel.worker_identity();
    c.started_at = kernel.start_time();
    c.instance_directory = kernel.instance_directory();
    c.worker_directory = kernel.worker_directory();
    c.global_store = std::move(global_store);
    c.startup_coordinator = std::move(coordinator);
    // The default comes from the worker directory staleness budget of the byte-artifact routing,
    // so changing that option also changes the status controller's default.
    c.default_max_staleness =
        absl::Milliseconds(o.byte_artifact_routing.worker_directory_staleness_budget_ms);
    c.mem_pool_size = sizes.mem_pool_size;
    c.artifact_chunk_bytes = sizes.artifact_chunk_bytes;
    c.tx_slice_bytes = sizes.tx_slice_bytes;
    c.local_handle_socket_path = o.local_handle_socket_path;
    c.cpu_shared_memory_enabled = o.cpu_shared_memory_enabled;
    const PayloadTransportOptions& transport = o.payload_transport;
    c.batch_transport_protocol_version = transport.batch_transport_protocol_version;
    c.communicator_source_enabled = transport.communicator_source_enabled;
    c.host_memory_export_enabled = transport.host_memory_export_enabled;
    // Needs a broker as well as the option: with the option on and no broker in the kernel, the
    // value is false. It is read here, so the broker has to be installed before the controllers
    // are built.
    c.segmented_communicator_export_enabled =
        kernel.payload_broker() != nullptr && transport.segmented_communicator_export_enabled;
    c.max_batch_payload_bytes = transport.max_batch_payload_bytes;
    return c;
  }

  // Runs in the middle of constructing ServiceControllers: `disk_sources` is already built, while
  // `registration` points at a member that does not exist yet. Its address may be stored here, but
  // nothing may be called through it.
  static MaterializationController::Dep materialization_dep(
      DaemonKernel& kernel, IServiceStore* store,
      const std::shared_ptr<store::components::IGlobalStoreClient>& global_store,
      IRequestDiskSources* disk_sources, IDerivedViewExports* derived_view_exports,
      std::function<absl::Status()> state_sync_barrier,
      const RegistrationController* registration) {
    const DaemonOptions& o = kernel.options();
    MaterializationController::Dep d;
    d.serving_prefetch = o.serving_prefetch;
    d.daemon_id = o.daemon_id;
    // This is the kernel's store itself; the engine inside it goes into the separate store_engine
    // field, in add_disk_artifact_dep. With a store that has no engine, this one is set and the
    // other is null.
    d.kernel_store = kernel.store_engine();
    d.refs = kernel.ref_tracker();
    d.sessions = kernel.sessions_service();
    d.session_lifecycle = kernel.session_lifecycle().get();
    // A null service store makes this and target_writes null; the accessors are not called through
    // it.
    d.replica_store = store != nullptr ? store->replica_requests() : nullptr;
    d.target_writes = store != nullptr ? store->target_writes() : nullptr;
    d.disk_sources = disk_sources;
    d.derived_view_exports = derived_view_exports;
    d.handle_leases = kernel.handle_lease_registry();
    d.lip_manager = kernel.lip_manager();
    d.async_runtime = kernel.async_runtime();
    d.global_store = global_store;
    d.worker_identity = kernel.worker_identity();
    d.shutting_down = kernel.shutting_down_flag();
    d.cpu_shared_memory_enabled = o.cpu_shared_memory_enabled;
    d.progressive_replication.enabled = o.progressive_replication_enabled;
    // Held signed in the options: a negative interval would wrap to one of centuries.
    d.progressive_replication.report_interval_ms =
        static_cast<uint64_t>(std::max<int64_t>(0, o.progressive_report_interval_ms));
    d.progressive_replication.min_report_delta_bytes = o.progressive_min_report_delta_bytes;
    d.progressive_replication.verify_before_report = o.progressive_verify_before_report;
    d.persistence_retry_limit = o.persistence_retry_limit;
    d.external_target_verification = o.enable_external_target_verification;
    d.storage_path = o.storage_path;
    d.post_seal_view_reuse_enabled = o.post_seal_reuse_views_if_safe;
    // Filled by position, so the values must keep the order of the struct's fields. The third one
    // also sets post_seal_view_reuse_enabled above, which keeps the two in step.
    d.post_seal = {o.post_seal_migrate_views, o.post_seal_migrate_transpose_only,
                   o.post_seal_reuse_views_if_safe, o.post_seal_retire_pieces};
    d.state_sync_barrier = std::move(state_sync_barrier);
    add_disk_artifact_dep(kernel, d);
    d.target_storage.gpu_uuid_registry = &store::replica::GpuUuidRegistry::instance();
    d.target_storage.region_registry = kernel.region_registry();
    d.target_storage.communication_manager = store;
    d.binding_registry = kernel.binding_registry();
    // Built after the controller (a later member); used only by calls, once both exist.
    d.registration = registration;
    d.lifecycle_kernel = kernel.lifecycle_kernel();
    d.capability_keys = kernel.capability_keys();
    // The same option also sets replica_count in registration_dep, so raising it changes both the
    // publication limit and the concurrency this node advertises for its replicas.
    d.publication_max_concurrency = o.promotion_max_concurrency;
    return d;
  }

  StatusController status;
  LeaseController leases;
  ReplicaStatusController replica_status;
  PersistenceController persistence;
  // Declared before materialization, which receives its address, so it is built first and
  // destroyed last of the two.
  RegistryRequestDiskSources disk_sources;
  MaterializationController materialization;
  // Owns the store that `transport` holds by plain pointer, so it must stay declared before it. It
  // is empty when the kernel has no store, and `transport` then gets null.
  std::shared_ptr<ILipStore> lip_store;
  TransportDeps transport;
  // This and registration_limits come before `registration`, which receives the address of both.
  RegistrationManager registrations;
  RegistrationLimits registration_limits;
  // key_mappings takes its store engine from this controller's dep(), so this one must be built
  // earlier.
  RegistrationController registration;
  // Built from the address of `registration` and, as the later member, destroyed before it.
  RegistrationSweeper registration_sweeper;
  KeyMappingController key_mappings;
  // The two members below are made from this controller and so must follow it: first the peer
  // support cache, then the clients, which take both.
  ByteArtifactController byte_artifacts;
  // What peer daemons read of batch transports, shared by the home read and the requester side.
  std::shared_ptr<PeerTransportSupportCache> byte_peer_support;
  // Owns the requester that deps() passes to the servicer as a plain pointer.
  ByteArtifactClients byte_artifact_clients;
};

// The order of the bases matters: with ServiceControllers first, deps() takes the addresses of
// finished controllers. That base is private, so outside code reaches this object only as a
// StoreDaemonServiceImpl.
class AssembledDaemonService final : private ServiceControllers, public StoreDaemonServiceImpl {
 public:
  // The shared pointers go to the first base as copies and to the second by move. This works
  // because bases are initialized in the order of the class head, whatever the order written here;
  // with the bases swapped, the controllers would receive empty pointers.
  AssembledDaemonService(DaemonKernel& kernel, IServiceStore* store,
                         std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                         std::shared_ptr<StartupCoordinator> coordinator, const EngineSizes& sizes,
                         std::function<absl::Status()> state_sync_barrier)
      : ServiceControllers(kernel, store, global_store, coordinator, sizes,
                           std::move(state_sync_barrier)),
        StoreDaemonServiceImpl(deps(static_cast<ServiceControllers&>(*this), kernel, store,
                                    std::move(global_store), std::move(coordinator)),
                               options(kernel.options())) {}

 private:
  static Deps deps(ServiceControllers& c, DaemonKernel& kernel, IServiceStore* store,
                   std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                   std::shared_ptr<StartupCoordinator> coordinator) {
    Deps d;
    d.store_engine = store;
    d.materialization_controller = &c.materialization;
    d.transport_deps = &c.transport;
    d.status_controller = &c.status;
    d.region_registry = kernel.region_registry();
    d.handle_leases = kernel.handle_lease_registry();
    d.global_store_client = std::move(global_store);
    d.session_lifecycle_manager = kernel.session_lifecycle().get();
    d.persistence_controller = &c.persistence;
    d.replica_status_controller = &c.replica_status;
    d.lease_controller = &c.leases;
    // Both controllers are built either way, but without a store engine the servicer gets null for
    // them and the log line lists them as not answering. The engine is read from the registration
    // controller's own bundle, so the decision matches what that controller holds.
    const bool engine = c.registration.dep().store_engine != nullptr;
    d.registration_controller = engine ? &c.registration : nullptr;
    d.key_mapping_controller = engine ? &c.key_mappings : nullptr;
    // The start-up line of the daemon API: what answers and what does not.
    LOG(INFO) << "Daemon API controllers: status, leases, replica status, persistence, "
                 "materialization (disk imports)"
              << (engine ? ", registration, key mappings" : "")
              << ", byte-artifact homes and requester calls"
              << (engine ? "" : ", registration, key mappings (no store engine)");
    d.shutting_down = kernel.shutting_down_flag();
    d.startup_coordinator = std::move(coordinator);
    d.instance_directory = kernel.instance_directory();
    d.worker_identity = kernel.worker_identity();
    d.lip_manager = kernel.lip_manager();
    d.source_registry = kernel.source_registry();
    d.byte_artifact_controller = &c.byte_artifacts;
    d.byte_artifact_requester = c.byte_artifact_clients.requester.get();
    return d;
  }
  // Designated initializers have to follow the order in which Options declares its fields, so a
  // new entry goes at the matching place.
  static Options options(const DaemonOptions& o) {
    return Options{.telemetry_enabled = o.rpc_metrics_include_request_ids,
                   .use_cursor_pagination = o.use_cursor_pagination,
                   .serving_prefetch = o.serving_prefetch,
                   .gateway_ingress_enabled = o.gateway_ingress_enabled,
                   .byte_artifact_routing = o.byte_artifact_routing,
                   .storage_path = o.storage_path};
  }
};

}  // namespace

// Builds the broker but does not install it; the caller does that. The only error returned here
// comes from building the TLS credentials, and it is passed on unchanged.
absl::StatusOr<std::shared_ptr<PayloadTransportBroker>> make_kernel_payload_broker(
    DaemonKernel& kernel) {
  const DaemonOptions& o = kernel.options();
  PayloadTransportBroker::Options options{o.payload_transport};
  // The store engine's communication manager exports batch payloads for pull; this node's host
  // memory endpoint names the consumer's end of a routed read.
  if (kernel.store_engine() != nullptr && kernel.store_engine()->engine() != nullptr) {
    options.communication_manager = kernel.store_engine()->engine()->communication_manager();
  }
  // The lambda keeps this plain pointer, so the identity must live as long as the broker may call
  // it. The node id is read on each call, not once at start, so a node id that changes later is
  // picked up. Without an identity, local_endpoint_id is not set here.
  if (WorkerIdentity* identity = kernel.worker_identity(); identity != nullptr) {
    options.local_endpoint_id = [identity]() -> std::string {
      return store::components::device_scoped_key(identity->node_id(),
                                                  common::memory::MemoryLocation::kCpu, 0);
    };
  }
  // There are three outcomes. With client TLS off, neither credentials nor peer_mutual_tls are set
  // here. With TLS on but no client CA, the channel gets credentials and is not reported as
  // mutual. With a client CA it gets both.
  if (!o.client_tls.enabled) {
    LOG(INFO) << "Payload transport: peer TLS is off, payload refs and their bytes travel "
                 "between daemons unencrypted";
  } else {
    // Never a plaintext channel where TLS is configured: credentials that cannot be built stop
    // the start.
    absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
        materialization_target_storage::make_peer_channel_credentials(
            {true, o.client_tls.cert_chain_pem, o.client_tls.private_key_pem,
             o.client_tls.client_ca_pem});
    if (!credentials.ok()) return credentials.status();
    options.peer_channel_credentials = *std::move(credentials);
    // Mutual only where the daemons verify each other's certificates (a client CA is set); a
    // hop reported as mutual over a channel the issuer does not authenticate is refused there.
    options.peer_mutual_tls = o.client_tls.client_ca_present;
  }
  // The daemon id goes through effective_daemon_id, as it does for the lease controller and the
  // byte-artifact home, so all three work under the same id.
  return std::make_shared<PayloadTransportBroker>(
      DaemonKernel::effective_daemon_id(o.daemon_id), kernel.capability_keys(),
      kernel.session_lifecycle().get(), kernel.lifecycle_kernel(), std::move(options));
}

// The kernel must be given an object of this exact type, because byte_artifact_dep casts the
// kernel's pointer back to ByteArtifactHome.
std::shared_ptr<ByteArtifactHome> make_kernel_byte_artifact_home(DaemonKernel& kernel) {
  const DaemonOptions& o = kernel.options();
  // A kernel without a global store gives a home with a null client; shared_global_store() is
  // called only after global_store() is known to be set.
  auto home = std::make_shared<ByteArtifactHome>(
      kernel.global_store() != nullptr ? kernel.shared_global_store() : nullptr,
      DaemonKernel::effective_daemon_id(o.daemon_id), o.byte_artifact_routing);
  // The call is made even when there is no store engine, and the home then receives null.
  home->subscribe_replica_removals(
      kernel.store_engine() != nullptr ? kernel.store_engine()->engine() : nullptr);
  home->serve_persistence_sources(kernel.persistence_manager());
  return home;
}

// The order is kernel, broker, home, service. Creating the service sooner would leave the
// controllers with a null broker and make byte_artifact_dep read through a home that is not there.
// A failure of the kernel or the broker ends the start with that status, before a service exists.
absl::StatusOr<KernelParts> make_serving_parts(
    std::shared_ptr<IKernelStore> kernel_store, IServiceStore* service_store,
    const DaemonOptions& options, std::shared_ptr<common::AsyncRuntime> runtime,
    std::shared_ptr<store::components::IGlobalStoreClient> global_store,
    std::shared_ptr<StartupCoordinator> coordinator, EngineSizes sizes,
    std::function<absl::Status()> state_sync_barrier) {
  // global_store is passed as a copy because the service still needs it below; kernel_store and
  // runtime are not used again and are moved.
  absl::StatusOr<KernelParts> parts =
      make_daemon_kernel(std::move(kernel_store), options, std::move(runtime), global_store);
  if (!parts.ok()) return parts;
  // make_daemon_kernel builds a DaemonKernel.
  DaemonKernel& kernel = static_cast<DaemonKernel&>(*parts->kernel);
  absl::StatusOr<std::shared_ptr<PayloadTransportBroker>> broker =
      make_kernel_payload_broker(kernel);
  // Returning here drops `parts`, and with it this function's hold on the kernel just built.
  if (!broker.ok()) return broker.status();
  kernel.install_payload_broker(*std::move(broker));
  kernel.install_byte_artifact_home(make_kernel_byte_artifact_home(kernel));
  // The service keeps pointers into the kernel, so the kernel must outlive it. `parts` reaches the
  // kernel through a pointer, so returning `parts` does not move the kernel and those pointers
  // stay valid.
  parts->service = std::make_unique<AssembledDaemonService>(
      kernel, service_store, std::move(global_store), std::move(coordinator), sizes,
      std::move(state_sync_barrier));
  return parts;
}

}  // namespace marrowgate::daemon

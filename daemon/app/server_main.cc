// marrowgate-daemon: the process entry. Turns the command line and one configuration file into a
// running daemon application and decides the exit status.
//
// Order of start-up: flags, logging bootstrap, SIGPIPE ignored, the soft descriptor limit raised
// to the hard one, configuration, daemon id, storage root, the daemon directory's lock (a second
// daemon of the same id exits 2 here), SIGINT/SIGTERM blocked (before any thread exists, so only
// the signal thread takes them), GPU backend, pinned-memory checks and classes, local handle socket
// path, the communication engine on the P2P address, configured logging and telemetry, async
// runtime, the store engine, daemon options, gRPC options and credentials, the application, the
// signal thread. Every start-up failure writes one ERROR line and exits.
//
// Exit statuses: 0 after an orderly shutdown; 2 for start-up failures; 1 when the daemon's runtime
// directory cannot be resolved; 3 when the final drain fails; 4 when the deferred start-up work
// failed while the daemon ran (the daemon is then shut down the normal way first); 5 when the
// communication engine cannot be started. A GPU backend that cannot be selected is a start-up
// failure (2).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/descriptor_budget.h"
#include "core/common/gpu/artifact_hash_gpu.h"
#include "core/common/memory/pinned_memory_authority.h"
#include "core/common/otel/init.h"
#include "core/common/otel/logging_init.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/trace/trace_manager.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/global_store_client.h"
#include "core/store/replica/collective/nccl_clique.h"
#include "core/store/store_engine.h"
#include "daemon/app/config_loader.h"
#include "daemon/app/config_redact.h"
#include "daemon/app/daemon_app.h"
#include "daemon/app/daemon_options_from_config.h"
#include "daemon/app/local_capability_key.h"
#include "daemon/app/local_handle_socket_path.h"
#include "daemon/app/pinned_startup_checks.h"
#include "daemon/app/runtime_tree.h"
#include "daemon/app/server_startup.h"
#include "daemon/app/startup_memory_preflight.h"
#include "daemon/app/store_engine_adapter.h"
#include "daemon/app/store_engine_config.h"
#include "daemon/app/worker_lifecycle_wiring.h"
#include "daemon/service/api/service_wiring.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/daemon_kernel.h"
#include "glog/logging.h"

ABSL_FLAG(std::string, config, "", "Path to unified daemon config (YAML/JSON)");
ABSL_FLAG(bool, use_cursor_pagination, false,
          "Enable opaque cursor pagination for GetLoadedReplicas");

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using common::memory::PinnedBufferPool;
using common::memory::PinnedMemoryAuthority;

constexpr int kExitOk = 0;
constexpr int kExitRuntimeDir = 1;
constexpr int kExitStartup = 2;
constexpr int kExitDrainFailed = 3;
constexpr int kExitDeferredStartupFailed = 4;
constexpr int kExitCommunication = 5;
constexpr int kExitNoGpuBackend = 6;
constexpr absl::Duration kShutdownGrace = absl::Seconds(30);

int fail(const std::string& message, int status = kExitStartup) {
  LOG(ERROR) << message;
  return status;
}

// The storage root check; the error text is the ERROR line.
absl::StatusOr<fs::path> check_storage_path(const std::string& configured) {
  const fs::path path(configured);
  std::error_code ec;
  auto stat_failed = [&] {
    return absl::InvalidArgumentError(absl::StrCat(
        "INVALID_ARGUMENT: Failed to stat server.storage_path (", configured, "): ", ec.message()));
  };
  const bool exists = fs::exists(path, ec);
  if (ec) return stat_failed();
  if (!exists) {
    return absl::InvalidArgumentError(
        absl::StrCat("INVALID_ARGUMENT: server.storage_path does not exist: ", configured));
  }
  const bool is_dir = fs::is_directory(path, ec);
  if (ec) return stat_failed();
  if (!is_dir) {
    return absl::InvalidArgumentError(
        absl::StrCat("INVALID_ARGUMENT: server.storage_path must be a directory: ", configured));
  }
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) {
    return absl::InvalidArgumentError(
        absl::StrCat("INVALID_ARGUMENT: Failed to canonicalize server.storage_path (", configured,
                     "): ", ec.message()));
  }
  return canonical;
}

// What start-up builds and the running daemon keeps, in the order start-up builds it: when run
// returns, the members go in reverse order (the application first, the daemon directory's lock
// and the configuration last).
struct DaemonStartup {
  config::v1::DaemonConfig config;
  fs::path storage_root;
  fs::path runtime_dir;
  // One daemon per daemon directory; held until the process ends.
  std::optional<RuntimeDirectoryLock> daemon_lock;
  sigset_t signals;  // SIGINT and SIGTERM, taken only by the signal thread
  uint64_t pinned_total = 0;
  uint64_t stable_bytes = 0;
  uint64_t host_reserve_bytes = 0;
  std::shared_ptr<PinnedMemoryAuthority> authority;
  std::shared_ptr<PinnedBufferPool> engine_pool;
  std::shared_ptr<PinnedBufferPool> comm_gpu_pool;
  std::shared_ptr<PinnedBufferPool> comm_cpu_pool;
  int gpu_count = 0;
  bool fake_backend = false;
  std::string p2p_host;
  std::shared_ptr<store::components::CommunicationManager> communication;
  uint16_t p2p_port = 0;
  std::string global_store_endpoint;  // empty: no global store
  std::shared_ptr<store::components::IGlobalStoreClient> global_store_client;
  std::shared_ptr<common::AsyncRuntime> runtime;
  std::optional<TlsMaterial> tls;
  ClientTlsOptions client_tls;
  std::shared_ptr<grpc::ChannelCredentials> peer_credentials;
  std::shared_ptr<store::StoreEngine> store_engine;
  std::unique_ptr<DaemonApp> app;
};

// A start-up stage's outcome: empty to go on, else the exit status (its ERROR line written).
using StageExit = std::optional<int>;

StageExit load_configuration(DaemonStartup& d) {
  const std::string config_path = absl::GetFlag(FLAGS_config);
  if (config_path.empty()) {
    return fail("Missing required --config=/path/to/store_daemon_config.{yaml,json}");
  }
  absl::StatusOr<config::v1::DaemonConfig> loaded = load_daemon_config(config_path);
  if (!loaded.ok())
    return fail(absl::StrCat("Failed to load config: ", loaded.status().ToString()));
  d.config = *std::move(loaded);
  return std::nullopt;
}

// The daemon id (configured, else chosen) and the storage root.
StageExit resolve_identity(DaemonStartup& d) {
  config::v1::DaemonConfig& config = d.config;
  const std::string configured_id = trim_space(config.daemon_id());
  absl::StatusOr<std::string> daemon_id = resolve_daemon_id(configured_id);
  if (!daemon_id.ok()) {
    return fail(absl::StrCat("Failed to resolve daemon_id: ", daemon_id.status().ToString()));
  }
  LOG(INFO) << (configured_id.empty() ? "Auto-selected daemon_id=" : "Using configured daemon_id=")
            << *daemon_id;
  if (config.daemon_id() != *daemon_id) config.set_daemon_id(*daemon_id);

  if (config.server().storage_path().empty()) {
    LOG(INFO) << "server.storage_path is empty; disk materialization allows absolute disk_path "
                 "only";
  } else {
    absl::StatusOr<fs::path> root = check_storage_path(config.server().storage_path());
    if (!root.ok()) return fail(std::string(root.status().message()));
    d.storage_root = *root;
  }
  return std::nullopt;
}

// One daemon per daemon directory: a second daemon of the same id (read from the shared id file,
// or configured alike) stops here, before it replaces the first's local handle socket (whose
// clients would then fail while the first reports healthy) or writes into its import root and
// persistence log. Daemons of other ids share the runtime directory, each in its own directory.
// A directory that cannot be made is refused later, where the import root is resolved (exit 1).
StageExit claim_daemon_directory(DaemonStartup& d) {
  absl::StatusOr<fs::path> runtime_dir = resolve_runtime_dir();
  if (runtime_dir.ok()) d.runtime_dir = *runtime_dir;
  absl::StatusOr<fs::path> daemon_dir = resolve_daemon_runtime_dir(d.config.daemon_id());
  if (!daemon_dir.ok() || !ensure_private_directory(*daemon_dir).ok()) return std::nullopt;
  absl::StatusOr<RuntimeDirectoryLock> lock = RuntimeDirectoryLock::acquire(*daemon_dir);
  if (!lock.ok()) return fail(std::string(lock.status().message()));
  d.daemon_lock.emplace(*std::move(lock));
  return std::nullopt;
}

// From here on SIGINT and SIGTERM reach only the signal thread.
void block_shutdown_signals(DaemonStartup& d) {
  sigemptyset(&d.signals);
  sigaddset(&d.signals, SIGINT);
  sigaddset(&d.signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &d.signals, nullptr);
}

// A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes the signal and the stack of the thread
// it hit to the log before the process dies as it would have: without it a daemon killed by a bad
// access vanishes without a line. The handler takes SIGTERM as well, so it is installed only once
// SIGINT and SIGTERM are blocked (the signal thread's from then on, and never the handler's): a
// SIGTERM earlier in the start ends the process by its default action, not with a crash report.
// Left out under the sanitizers, whose own reports say more.
void install_crash_handler() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  google::InstallFailureSignalHandler();
#endif
}

StageExit select_gpu_backend(const DaemonStartup& d) {
  // A backend that cannot be selected is said in one line, not by a fatal check's stack trace:
  // an unknown value, the real backend in a build without it, or the simulated one outside a test
  // environment (which the daemon never makes one itself: the simulated GPU stays out of
  // production).
  if (absl::StatusOr<cuda::CudaBackend*> backend = cuda::get_backend(); !backend.ok()) {
    return fail(absl::StrCat("Check failed: backend_or.status() is OK (",
                             backend.status().ToString(), ")"),
                kExitNoGpuBackend);
  }
  cuda::set_record_ipc_device(d.config.debug().cuda().enable_same_process_ipc_fallback());
  // Every key, secrets left out.
  LOG(INFO) << "Config: " << config_text_for_log(d.config);
  return std::nullopt;
}

// The pinned classes as configured (host registration deferred); adds up their pools in
// `*pinned_total`.
PinnedMemoryAuthority::Config pinned_memory_config(const config::v1::DaemonConfig& config,
                                                   uint64_t* pinned_total) {
  PinnedMemoryAuthority::Config pinned_config;
  const auto& timeout = config.pinned_memory().allocation_timeout();
  if (config.pinned_memory().has_allocation_timeout()) {
    pinned_config.allocation_timeout =
        absl::Seconds(timeout.seconds()) + absl::Nanoseconds(timeout.nanos());
  }
  for (const auto& c : config.pinned_memory().classes()) {
    pinned_config.classes.push_back({c.name(), c.slice_bytes(), c.pool_bytes(),
                                     c.rdma_preregister(), c.numa_node(), c.numa_prefault()});
    *pinned_total = saturating_add(*pinned_total, c.pool_bytes());
  }
  pinned_config.defer_host_registration = true;
  return pinned_config;
}

// What the pools, the stable tier and the host reserve will hold, against the cgroup limit, the
// memlock limit and the memory the host has free.
StageExit check_memory_limits(const DaemonStartup& d) {
  if (absl::Status s = check_cgroup_memory_limit(
          saturating_add(saturating_add(d.pinned_total, d.stable_bytes), d.host_reserve_bytes));
      !s.ok()) {
    return fail(s.ToString());
  }
  // Not on the simulated backend: it registers its pools without locking pages, so the limit
  // binds nothing and the WARNING was false on every test run.
  if (auto warning = memlock_warning(d.pinned_total, read_memlock_soft_limit());
      warning.has_value() && !cuda::is_fake_backend()) {
    LOG(WARNING) << *warning;
  }
  if (absl::Status s =
          run_startup_memory_preflight(d.pinned_total, d.stable_bytes, d.host_reserve_bytes);
      !s.ok()) {
    return fail(
        absl::StrCat("RESOURCE_EXHAUSTED: startup memory preflight failed: ", s.ToString()));
  }
  return std::nullopt;
}

// The pinned-memory authority and its three required classes.
StageExit create_pinned_memory(DaemonStartup& d) {
  const config::v1::DaemonConfig& config = d.config;
  if (!config.has_pinned_memory()) {
    return fail("INVALID_ARGUMENT: pinned_memory is required (no legacy pinned pool fields exist)");
  }
  const PinnedMemoryAuthority::Config pinned_config = pinned_memory_config(config, &d.pinned_total);
  d.stable_bytes =
      config.engine().has_memory_tiers() ? config.engine().memory_tiers().stable_bytes() : 0;
  // The prefaulted host reserve is held from start, so it is checked like the pools: left out,
  // a cgroup that holds the pools and the stable tier but not the reserve admits a daemon that
  // the kernel then kills for memory while it runs, instead of a start that says why it stops.
  d.host_reserve_bytes = config.engine().cpu_shared_memory().enabled()
                             ? config.engine().cpu_shared_memory().prefault_bytes()
                             : 0;
  if (StageExit e = check_memory_limits(d)) return e;
  absl::StatusOr<std::shared_ptr<PinnedMemoryAuthority>> authority_or =
      PinnedMemoryAuthority::create(pinned_config);
  if (!authority_or.ok()) {
    return fail(absl::StrCat("INVALID_ARGUMENT: pinned_memory invalid: ",
                             authority_or.status().ToString()));
  }
  d.authority = *std::move(authority_or);
  auto engine_pool = d.authority->pool_for_class("engine");
  auto comm_gpu_pool = d.authority->pool_for_class("comm_gpu");
  auto comm_cpu_pool = d.authority->pool_for_class("comm_cpu");
  if (!engine_pool.ok() || !comm_gpu_pool.ok() || !comm_cpu_pool.ok()) {
    return fail(
        "INVALID_ARGUMENT: pinned_memory must define required classes: engine, comm_gpu, "
        "comm_cpu");
  }
  d.engine_pool = *engine_pool;
  d.comm_gpu_pool = *comm_gpu_pool;
  d.comm_cpu_pool = *comm_cpu_pool;
  return std::nullopt;
}

// The pools' sizes against the engine's chunk size, the GPUs it streams to and the
// communicator's staging.
StageExit check_pinned_pools(DaemonStartup& d) {
  const config::v1::DaemonConfig& config = d.config;
  if (absl::Status s = check_engine_chunk_alignment(config.engine().artifact_chunk_bytes(),
                                                    d.engine_pool->chunk_size());
      !s.ok()) {
    return fail(s.ToString());
  }
  if (absl::Status s = cuda::get_device_count(&d.gpu_count); !s.ok()) {
    return fail(absl::StrCat(
        "INVALID_ARGUMENT: failed to query CUDA device count for pinned_memory sizing: ",
        s.ToString()));
  }
  if (d.gpu_count < 0) {
    return fail(
        absl::StrCat("INTERNAL: cuda::get_device_count returned a negative value: ", d.gpu_count));
  }
  d.fake_backend = cuda::is_fake_backend();
  if (absl::Status s = check_engine_coverage(
          {d.engine_pool->total_slices(), d.engine_pool->chunk_size(),
           config.engine().streaming_buffer_chunks(), d.gpu_count, d.fake_backend});
      !s.ok()) {
    return fail(s.ToString());
  }
  const auto& communicator = config.communicator();
  if (absl::Status s = check_comm_staging(
          {d.comm_gpu_pool->chunk_size(), d.comm_gpu_pool->total_slices(),
           d.comm_cpu_pool->chunk_size(), d.comm_cpu_pool->total_slices(),
           communicator.stager().buffers_per_flow(), communicator.transport().tcp_conn_count(),
           communicator.stager().expected_gpu_channels()});
      !s.ok()) {
    return fail(s.ToString());
  }
  return std::nullopt;
}

// The local handle socket path (chosen when shared memory needs one and none is configured) and
// the shared-memory precondition.
StageExit prepare_local_handle_socket(DaemonStartup& d) {
  config::v1::DaemonConfig& config = d.config;
  const bool cpu_shared_memory = config.engine().cpu_shared_memory().enabled();
  if (cpu_shared_memory && config.lifecycle().handle_leases().local_handle_socket_path().empty()) {
    absl::StatusOr<std::string> path = auto_discover_local_handle_socket_path(config.daemon_id());
    if (!path.ok()) {
      return fail(absl::StrCat(
          "INVALID_ARGUMENT: lifecycle.handle_leases.local_handle_socket_path is empty and "
          "auto-discovery failed: ",
          path.status().ToString()));
    }
    config.mutable_lifecycle()->mutable_handle_leases()->set_local_handle_socket_path(*path);
    LOG(INFO) << "Auto-selected lifecycle.handle_leases.local_handle_socket_path=" << *path;
  }
  if (const std::string& path = config.lifecycle().handle_leases().local_handle_socket_path();
      !path.empty()) {
    if (absl::Status s = validate_local_handle_socket_path(path); !s.ok()) {
      return fail(
          absl::StrCat("INVALID_ARGUMENT: local handle socket path is invalid: ", s.ToString()));
    }
  }
  if (cpu_shared_memory) {
    if (absl::Status s = probe_memfd_support(); !s.ok()) {
      return fail(absl::StrCat(
          "INVALID_ARGUMENT: CPU shared memory enabled but memfd probe failed: ", s.ToString()));
    }
  }
  return std::nullopt;
}

// The communication engine on the P2P address the configuration names.
StageExit start_communication_engine(DaemonStartup& d) {
  const config::v1::DaemonConfig& config = d.config;
  d.p2p_host = config.server().listen().host();
  uint16_t requested_p2p_port = 0;
  if (config.server().has_p2p_listen()) {
    const std::string& host = config.server().p2p_listen().host();
    if (!host.empty()) d.p2p_host = host;
    requested_p2p_port = static_cast<uint16_t>(config.server().p2p_listen().port() & 0xffff);
  }
  const auto& communicator = config.communicator();
  store::components::CommunicationManager::Communicator::PinnedStagingPools staging;
  staging.gpu_pool = d.comm_gpu_pool;
  staging.cpu_pool = d.comm_cpu_pool;
  if (communicator.enable_rdma()) {
    auto gpu_class = d.authority->class_config("comm_gpu");
    auto cpu_class = d.authority->class_config("comm_cpu");
    staging.preregister_gpu_pool = gpu_class.ok() && gpu_class->rdma_preregister;
    staging.preregister_cpu_pool = cpu_class.ok() && cpu_class->rdma_preregister;
  }
  staging.staging_wait_timeout = d.authority->allocation_timeout();
  d.communication = std::make_shared<store::components::CommunicationManager>();
  if (absl::Status s = d.communication->initialize_with_pools(d.p2p_host, requested_p2p_port,
                                                              communicator, std::move(staging));
      !s.ok()) {
    return fail(absl::StrCat("Failed to initialize communication engine: ", s.message()),
                kExitCommunication);
  }
  d.p2p_port = d.communication->port() != 0 ? d.communication->port() : requested_p2p_port;
  // Unreachable, kept as a guard: an engine that initialised has opened its listener, so the
  // manager reports the port it bound (never 0), and one that could not exited above.
  if (config.high_availability().enabled() && d.p2p_port == 0) {
    return fail(
        "Global Store high availability requires server.p2p_listen.port to be non-zero; "
        "configure a valid P2P port before starting the daemon.");
  }
  return std::nullopt;
}

// The global store: only with high availability, at the first endpoint.
void connect_global_store(DaemonStartup& d) {
  const config::v1::DaemonConfig& config = d.config;
  if (config.high_availability().enabled() &&
      !config.high_availability().global_store_endpoints().empty()) {
    const auto& first = config.high_availability().global_store_endpoints(0);
    d.global_store_endpoint = absl::StrCat(first.host(), ":", first.port());
  }
  if (!d.global_store_endpoint.empty()) {
    store::components::GlobalStoreClient::Options client_options;
    client_options.global_store_addr = d.global_store_endpoint;
    client_options.cluster_token = config.meta().cluster_token();
    d.global_store_client = std::make_shared<store::components::GlobalStoreClient>(client_options);
  }
}

// Configured logging, telemetry and tracing.
void start_observability(const config::v1::DaemonConfig& config) {
  common::init_logging(logging_options(config.observability()));
  const common::otel::TelemetryOptions telemetry = telemetry_options(config.observability());
  // Only when telemetry was asked for: turned off on purpose it reports "not running" too, and
  // a WARNING of a failure right after its own INFO "disabled via config" warned of nothing.
  if (!common::otel::init_telemetry(telemetry, "store-daemon") && telemetry.enabled) {
    LOG(WARNING) << "OpenTelemetry initialization failed; continuing without telemetry";
  }
  if (!config.observability().tracing().chrome_trace_dir().empty()) {
    common::trace::set_chrome_trace_dir(config.observability().tracing().chrome_trace_dir());
  }
}

// The TLS material of the API server; the daemon's calls to peer daemons present the same
// identity and trust the configured client CA (insecure channels when TLS is off).
StageExit prepare_tls(DaemonStartup& d) {
  absl::StatusOr<std::optional<TlsMaterial>> tls =
      read_tls_material(d.config.server().grpc().tls());
  if (!tls.ok()) return fail(tls.status().ToString());
  d.tls = *std::move(tls);
  d.client_tls = client_tls_options(d.tls);
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> peer_credentials =
      materialization_target_storage::make_peer_channel_credentials(
          {d.client_tls.enabled, d.client_tls.cert_chain_pem, d.client_tls.private_key_pem,
           d.client_tls.client_ca_pem});
  if (!peer_credentials.ok()) return fail(peer_credentials.status().ToString());
  d.peer_credentials = *std::move(peer_credentials);
  return std::nullopt;
}

// The one store engine, over the pools, the communication engine, the global store client and
// the runtime built before it.
void create_store_engine(DaemonStartup& d) {
  store::StoreEngineOptions engine_options = store_engine_options_from_config(d.config);
  engine_options.storage_path = d.storage_root.string();
  engine_options.memory_pool_size = d.engine_pool->total_slices() * d.engine_pool->chunk_size();
  engine_options.tx_slice_bytes = d.engine_pool->chunk_size();
  engine_options.memory_pool = d.engine_pool;
  engine_options.pinned_memory = d.authority;
  engine_options.pinned_total_bytes = d.pinned_total;
  engine_options.p2p_host = d.p2p_host;
  engine_options.p2p_port = d.p2p_port;
  engine_options.global_store_address = d.global_store_endpoint;
  engine_options.global_store_client = d.global_store_client;
  engine_options.peer_channel_credentials = d.peer_credentials;
  engine_options.communication_manager = d.communication;
  engine_options.async_runtime = d.runtime;
  d.store_engine = std::make_shared<store::StoreEngine>(std::move(engine_options));
}

// The daemon options: configured, with the storage root, identity, a capability key of its own
// when nothing else signs, and the daemon's runtime directory.
StageExit fill_options(const DaemonStartup& d, DaemonOptions* daemon_options) {
  const config::v1::DaemonConfig& config = d.config;
  if (absl::Status s = fill_daemon_options(config, daemon_options); !s.ok()) {
    return fail(s.ToString());
  }
  daemon_options->storage_path = d.storage_root;
  daemon_options->daemon_id = config.daemon_id();
  // Without a global store this daemon is the only reader of the tokens it signs; with no key
  // configured it signs with a key of its own. Without one, a put of a body past the inline
  // threshold answers created while every get of it fails (such bodies leave only by a signed
  // payload reference): the bytes are accepted and lost.
  if (d.global_store_client == nullptr && daemon_options->capability_key_active.version == 0) {
    absl::StatusOr<CapabilityKey> key = load_or_create_local_capability_key(d.runtime_dir);
    if (!key.ok()) {
      return fail(absl::StrCat("Failed to prepare the local capability token key: ",
                               key.status().ToString()),
                  kExitRuntimeDir);
    }
    daemon_options->capability_key_active = *std::move(key);
    LOG(INFO) << "capability_tokens: none configured and no global store; signing with this "
                 "daemon's own key in "
              << local_capability_key_path(d.runtime_dir).string();
  }
  absl::StatusOr<fs::path> daemon_dir = resolve_daemon_runtime_dir(config.daemon_id());
  absl::Status daemon_dir_ok =
      daemon_dir.ok() ? ensure_private_directory(*daemon_dir) : daemon_dir.status();
  if (!daemon_dir_ok.ok()) {
    return fail(absl::StrCat("Failed to resolve daemon runtime dir for import root: ",
                             daemon_dir_ok.ToString()),
                kExitRuntimeDir);
  }
  daemon_options->import_root = *daemon_dir / "import";
  // The task log lives in this daemon's private directory, not at one fixed name in /tmp: there,
  // two daemons of a host would replay each other's tasks, and any local user could plant the file
  // (or a link in its place) that the daemon replays and appends to.
  daemon_options->persistence_log_path = *daemon_dir / "marrowgate_persistence.log";
  daemon_options->use_cursor_pagination = absl::GetFlag(FLAGS_use_cursor_pagination);
  daemon_options->client_tls = d.client_tls;
  return std::nullopt;
}

// The deferred thread's steps over this process's pinned pools, hashing kernels and NCCL.
DeferredStartupSteps deferred_startup_steps(std::shared_ptr<PinnedMemoryAuthority> authority) {
  DeferredStartupSteps steps;
  steps.register_pinned_pools = [authority] { return authority->ensure_host_registered(); };
  steps.prewarm_hash_kernels = [] { return common::prewarm_gpu_hash_kernels(); };
  steps.prewarm_clique = [](const std::vector<int32_t>& devices) {
    return store::replica::prewarm_nccl_clique(devices);
  };
  return steps;
}

// The worker lifecycle as the application holds it, seen by the service's state-sync barrier
// through `seen`. The application releases the worker lifecycle before the service, so the
// barrier stops seeing the manager before the manager goes.
class BarrierVisibleWorkerLifecycle final : public IWorkerLifecycle {
 public:
  BarrierVisibleWorkerLifecycle(std::unique_ptr<IWorkerLifecycle> manager,
                                std::shared_ptr<std::atomic<IWorkerLifecycle*>> seen)
      : manager_(std::move(manager)), seen_(std::move(seen)) {
    seen_->store(manager_.get());
  }
  ~BarrierVisibleWorkerLifecycle() override { seen_->store(nullptr); }
  absl::Status start(uint16_t grpc_port) override { return manager_->start(grpc_port); }
  void stop() override { manager_->stop(); }
  absl::Status wait_for_state_sync() override { return manager_->wait_for_state_sync(); }

 private:
  std::unique_ptr<IWorkerLifecycle> manager_;
  std::shared_ptr<std::atomic<IWorkerLifecycle*>> seen_;
};

// The kernel factory of the application: the daemon's store seams over the engine it is handed,
// the serving components over them and, when the application has worker lifecycle options, the
// worker lifecycle manager over the kernel. The daemon API holds its seam by a plain pointer, so
// the factory keeps the seams; the application holds the factory for as long as it lives.
DaemonApp::KernelFactory kernel_factory(std::shared_ptr<StartupCoordinator> startup_coordinator,
                                        const EngineSizes& engine_sizes) {
  auto seams_held = std::make_shared<StoreEngineSeams>();
  return [startup_coordinator, engine_sizes, seams_held](
             std::shared_ptr<store::StoreEngine> engine, const DaemonOptions& options,
             std::shared_ptr<common::AsyncRuntime> runtime,
             std::shared_ptr<store::components::IGlobalStoreClient> client,
             const std::optional<WorkerLifecycleManager::Options>& worker_lifecycle)
             -> absl::StatusOr<DaemonApp::KernelParts> {
    const StoreEngineSeams& seams = *seams_held = make_store_engine_seams(std::move(engine));
    // The service's state-sync barrier is the worker lifecycle's, built after the service.
    auto lifecycle = std::make_shared<std::atomic<IWorkerLifecycle*>>(nullptr);
    std::function<absl::Status()> barrier;
    if (worker_lifecycle.has_value()) {
      barrier = [lifecycle]() -> absl::Status {
        IWorkerLifecycle* manager = lifecycle->load();
        return manager != nullptr ? manager->wait_for_state_sync() : absl::OkStatus();
      };
    }
    absl::StatusOr<DaemonApp::KernelParts> parts = make_serving_parts(
        seams.kernel_store, seams.service_store.get(), options, std::move(runtime),
        std::move(client), startup_coordinator, engine_sizes, std::move(barrier));
    if (parts.ok() && worker_lifecycle.has_value()) {
      // make_serving_parts builds a DaemonKernel.
      parts->worker_lifecycle = std::make_unique<BarrierVisibleWorkerLifecycle>(
          make_worker_lifecycle(static_cast<DaemonKernel&>(*parts->kernel),
                                seams.worker_lifecycle_engine, *worker_lifecycle),
          lifecycle);
    }
    return parts;
  };
}

// The application's options: the store engine, the daemon options, the API server, the worker
// lifecycle (when high availability has a global store), the deferred start-up work, the way to
// stop and the kernel factory.
DaemonApp::Options application_options(const DaemonStartup& d, DaemonOptions daemon_options) {
  DaemonApp::Options app_options;
  app_options.store_engine = d.store_engine;
  app_options.runtime = d.runtime;
  app_options.global_store_client = d.global_store_client;
  app_options.daemon_options = std::move(daemon_options);
  app_options.grpc = grpc_server_options(d.config);
  app_options.grpc.credentials = server_credentials(d.tls);
  auto startup_coordinator = std::make_shared<StartupCoordinator>();
  app_options.startup_coordinator = startup_coordinator;
  app_options.deferred_startup =
      deferred_startup_task(deferred_startup_steps(d.authority), d.gpu_count, d.fake_backend);
  app_options.request_stop = [] { kill(getpid(), SIGTERM); };
  EngineSizes engine_sizes;
  engine_sizes.mem_pool_size = d.store_engine->options().memory_pool_size;
  engine_sizes.artifact_chunk_bytes = d.store_engine->artifact_chunk_bytes();
  engine_sizes.tx_slice_bytes = d.store_engine->options().tx_slice_bytes;
  // Worker lifecycle options: only with high availability and a global store endpoint.
  if (d.config.high_availability().enabled() && !d.global_store_endpoint.empty()) {
    std::optional<WorkerLifecycleManager::Options>& worker = app_options.worker_lifecycle;
    worker = worker_lifecycle_options_from_config(d.config, app_options.daemon_options);
    worker->global_store_addr = d.global_store_endpoint;
    worker->listen_addr = app_options.grpc.listen_addr;
    worker->p2p_port = d.p2p_port;
    worker->global_store_client = d.global_store_client;
  }
  app_options.make_kernel = kernel_factory(startup_coordinator, engine_sizes);
  return app_options;
}

StageExit start_application(DaemonStartup& d, DaemonApp::Options app_options) {
  if (d.global_store_client == nullptr) {
    LOG(INFO) << (d.config.high_availability().enabled()
                      ? "Global store: none (high availability names no endpoint)"
                      : "Global store: none (high availability off)");
  }
  absl::StatusOr<std::unique_ptr<DaemonApp>> created = DaemonApp::create(std::move(app_options));
  if (!created.ok()) {
    return fail(absl::StrCat("Failed to create daemon app: ", created.status().ToString()));
  }
  d.app = *std::move(created);
  if (absl::Status s = d.app->start(); !s.ok()) {
    d.app.reset();
    return fail(absl::StrCat("Failed to start daemon app: ", s.ToString()));
  }
  return std::nullopt;
}

// Serves until the application stops (a signal's shutdown, or the deferred work's stop), then
// drains it; the exit status.
int serve_until_shutdown(DaemonStartup& d) {
  std::unique_ptr<DaemonApp>& app = d.app;
  std::thread signal_thread([&app, signals = d.signals] {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) return;
    LOG(INFO) << "Received signal " << signal_number << ", initiating shutdown...";
    if (absl::Status s = app->shutdown(absl::Now() + kShutdownGrace); !s.ok()) {
      LOG(ERROR) << "Shutdown request failed: " << s;
    }
  });
  app->wait();
  if (signal_thread.joinable()) signal_thread.join();
  // Unreachable failure, kept as a guard: the joined signal thread has already run the one-shot
  // shutdown (a deferred start-up failure stops the daemon by raising SIGTERM to it), so this
  // second call returns OK at once.
  if (absl::Status s = app->shutdown(absl::Now() + kShutdownGrace); !s.ok()) {
    LOG(ERROR) << "AsyncRuntime drain failed during shutdown: " << s;
    std::_Exit(kExitDrainFailed);
  }
  const bool deferred_failed = app->deferred_startup_failed();
  app.reset();
  return deferred_failed ? kExitDeferredStartupFailed : kExitOk;
}

int run(int argc, char** argv) {
  // The system's Abseil is built with its lock-order (deadlock) detector on, which records every
  // mutex the process ever locks in one graph under one global lock. Its pointer table has a
  // fixed number of buckets, so each lock, unlock and mutex destruction costs time in proportion
  // to the mutexes alive: with a quarter of a million byte-artifact bodies (a few mutexes each)
  // puts slowed twentyfold and a shutdown took minutes. The daemon keeps the detector off; unit
  // tests keep it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  absl::ParseCommandLine(argc, argv);
  common::bootstrap_logging();
  signal(SIGPIPE, SIG_IGN);
  // Before anything opens descriptors: with its table full, gRPC's listener stops accepting for
  // good (the daemon goes deaf even once descriptors are free), and the default soft limit of
  // 1024 is reached by a few clients' regions and connections.
  common::raise_descriptor_limit();

  DaemonStartup d;
  if (StageExit e = load_configuration(d)) return *e;
  if (StageExit e = resolve_identity(d)) return *e;
  if (StageExit e = claim_daemon_directory(d)) return *e;
  block_shutdown_signals(d);
  install_crash_handler();

  if (StageExit e = select_gpu_backend(d)) return *e;
  if (StageExit e = create_pinned_memory(d)) return *e;
  if (StageExit e = check_pinned_pools(d)) return *e;
  if (StageExit e = prepare_local_handle_socket(d)) return *e;
  if (StageExit e = start_communication_engine(d)) return *e;
  connect_global_store(d);
  start_observability(d.config);

  const uint64_t num_threads = d.config.server().num_threads();
  d.runtime = std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{
      std::max<uint64_t>(1, num_threads), std::max<uint64_t>(4, num_threads), "marrowgate"});
  if (StageExit e = prepare_tls(d)) return *e;
  create_store_engine(d);

  DaemonOptions daemon_options;
  if (StageExit e = fill_options(d, &daemon_options)) return *e;
  if (StageExit e = start_application(d, application_options(d, std::move(daemon_options)))) {
    return *e;
  }
  return serve_until_shutdown(d);
}

}  // namespace
}  // namespace marrowgate::daemon

int main(int argc, char** argv) {
  const int status = marrowgate::daemon::run(argc, argv);
  // Everything the daemon made has been torn down by now (the store engine's clear among it):
  // the last line says it has stopped, and with which status.
  LOG(INFO) << "marrowgate-daemon stopped: exit_status=" << status;
  return status;
}

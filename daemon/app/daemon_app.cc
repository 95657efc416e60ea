#include "daemon/app/daemon_app.h"

// Order of start: kernel, local handle server, coordinator set in progress, gRPC server, worker
// registration, deferred start-up thread. The coordinator is set in progress before the server
// accepts its first call: set after it, the first calls would meet a coordinator still ready, so
// a client that waits for GetServerConfig to say READY (as clients and our test harness do) could
// be told the daemon is ready, and its calls admitted, before the pinned pools are registered
// and the worker is known to the global store; its next calls would then fail or see the phase
// go back to LISTENING. A server that cannot be built puts a ready coordinator back to ready.
//
// Order of shutdown (once): running flag cleared, kernel shutdown begun, worker unregistered,
// gRPC server shut down within the deadline, local handle server stopped, kernel stopped, runtime
// drained against the deadline.
//
// The server's shutdown lets running calls run until the deadline, but it also waits for every
// client connection to go, and a client learns late (an idle channel polls seconds apart) or
// never (a client that does not read) that the server has gone away. So once no call is running
// (a call whose client has begun to stream its requests is running), the rest are cancelled and
// the idle connections closed.

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/notification.h"
#include "core/common/deadline.h"
#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/communicator/transport/read_request.h"
#include "daemon/app/accept_guard.h"
#include "daemon/app/local_handle_socket_path.h"
#include "daemon/service/api/store_daemon_service_skeleton.h"
#include "daemon/state/handles/local_handle_server.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace fs = std::filesystem;

namespace {

constexpr char kRootProbeBytes[] = "marrowgate-import-root-probe";
constexpr size_t kProbeLength = sizeof(kRootProbeBytes) - 1;
// How often a shutting-down server is checked for calls still running.
constexpr absl::Duration kBusyCallPoll = absl::Milliseconds(20);

// The local handle socket as the application drives it. Until the daemon kernel provides the
// region and handle lease registries, the socket answers but refuses their opcodes.
class OwnedLocalHandleServer final : public ILocalHandleServer {
 public:
  explicit OwnedLocalHandleServer(LocalHandleServer::Options options)
      : server_(std::move(options), nullptr, nullptr) {}
  absl::Status start() override { return server_.start(); }
  void stop() override { server_.stop(); }

 private:
  LocalHandleServer server_;
};

absl::Status path_error(int error_number, absl::string_view text, const fs::path& path) {
  return common::errno_status(error_number, absl::StrCat(text, path.string()));
}

// The texts of every directory sync of the import root.
common::FileWriteMessages import_root_messages() {
  common::FileWriteMessages m;
  m.open_directory = "open directory failed: ";
  m.fsync_directory = "fsync directory failed: ";
  m.close_directory = "close directory failed: ";
  return m;
}

// Writes, syncs and closes the temporary probe and renames it to the final one. A failed step
// leaves what it made; the next start truncates the temporary probe.
absl::Status write_probe(const fs::path& root, const fs::path& probe) {
  const fs::path temporary = root / ".import_root_probe.tmp";
  // Opened without following a link: one planted at the fixed name would have the probe truncate
  // and overwrite whatever file it names.
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return path_error(errno, "open probe file failed: ", temporary);
  if (write(fd, kRootProbeBytes, kProbeLength) < 0) {
    const int e = errno;
    close(fd);
    return path_error(e, "write probe file failed: ", temporary);
  }
  if (fsync(fd) != 0) {
    const int e = errno;
    close(fd);
    return path_error(e, "fsync probe file failed: ", temporary);
  }
  if (close(fd) != 0) return path_error(errno, "close probe file failed: ", temporary);
  if (rename(temporary.c_str(), probe.c_str()) != 0) {
    return path_error(errno, "rename probe file failed: ", probe);
  }
  return fsync_directory(root);
}

// The steps of prepare_import_root before the wrapping into IMPORT_ROOT_UNAVAILABLE.
absl::Status prepare_import_root_steps(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return path_error(ec.value(), "create import root failed: ", root);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return path_error(ec.value(), "set import root permissions failed: ", root);

  const fs::path probe = root / ".import_root_probe";
  MG_RETURN_IF_ERROR(write_probe(root, probe));
  if (unlink(probe.c_str()) != 0) return path_error(errno, "remove probe file failed: ", probe);
  MG_RETURN_IF_ERROR(fsync_directory(root));

  const fs::path registry = root / "artifact_source_registry.db";
  // Not through a link either: the registry file is kept, and a link would make the daemon's
  // registry whatever file it names.
  int fd = open(registry.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return path_error(errno, "open registry db file failed: ", registry);
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    return path_error(e, "fsync registry db file failed: ", registry);
  }
  if (close(fd) != 0) return path_error(errno, "close registry db file failed: ", registry);
  return fsync_directory(root);
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(path, ec);
  if (ec) normal = path.lexically_normal();
  // "a/b/.." normalises to "a/": drop the empty last element so that the path names a directory
  // the same way whichever form it was given in.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

absl::Status fsync_directory(const fs::path& dir) {
  return common::fsync_directory(dir, import_root_messages());
}

absl::Status prepare_import_root(const fs::path& root) {
  absl::Status status = prepare_import_root_steps(root);
  if (status.ok()) return status;
  return absl::FailedPreconditionError(absl::StrCat("IMPORT_ROOT_UNAVAILABLE: ", status.message()));
}

std::optional<SyncServerSizing> sync_server_sizing(int32_t num_threads) {
  if (num_threads <= 0) return std::nullopt;
  return SyncServerSizing{std::min(num_threads, 2), 1, std::min(num_threads, 4)};
}

std::vector<std::pair<std::string, int>> grpc_channel_arguments(
    const DaemonApp::GrpcServerOptions& o) {
  std::vector<std::pair<std::string, int>> args;
  if (o.max_concurrent_streams > 0) {
    args.emplace_back("grpc.max_concurrent_streams", o.max_concurrent_streams);
  }
  if (o.max_send_message_length > 0) {
    args.emplace_back("grpc.max_send_message_length", o.max_send_message_length);
  }
  if (o.max_receive_message_length > 0) {
    args.emplace_back("grpc.max_receive_message_length", o.max_receive_message_length);
  }
  if (o.keepalive_time_ms) args.emplace_back("grpc.keepalive_time_ms", *o.keepalive_time_ms);
  if (o.keepalive_timeout_ms) {
    args.emplace_back("grpc.keepalive_timeout_ms", *o.keepalive_timeout_ms);
  }
  if (o.max_connection_idle_ms) {
    args.emplace_back("grpc.max_connection_idle_ms", *o.max_connection_idle_ms);
  }
  if (o.max_connection_age_ms) {
    args.emplace_back("grpc.max_connection_age_ms", *o.max_connection_age_ms);
  }
  args.emplace_back("grpc.tcp_nodelay", o.tcp_nodelay ? 1 : 0);
  args.emplace_back("grpc.so_reuseport", o.so_reuseport ? 1 : 0);
  return args;
}

std::string startup_phase_text(bool has_deferred_startup, bool has_worker_lifecycle) {
  if (has_deferred_startup && has_worker_lifecycle) {
    return "daemon startup still in progress: registering worker lifecycle and prewarming GPU "
           "caches";
  }
  if (has_deferred_startup) {
    return "daemon startup still in progress: registering pinned pools and prewarming GPU caches";
  }
  if (has_worker_lifecycle) return "daemon startup still in progress: registering worker lifecycle";
  return "";
}

absl::StatusOr<std::unique_ptr<DaemonApp>> DaemonApp::create(Options options) {
  return create(std::move(options), Dep());
}

absl::StatusOr<std::unique_ptr<DaemonApp>> DaemonApp::create(Options options, Dep dep) {
  if (!options.store_engine) return absl::InvalidArgumentError("DaemonApp requires StoreEngine");
  if (!options.runtime) options.runtime = std::make_shared<common::AsyncRuntime>();
  if (options.grpc.listen_addr.empty()) {
    return absl::InvalidArgumentError("DaemonApp requires listen_addr");
  }
  if (!options.startup_coordinator) {
    options.startup_coordinator = std::make_shared<StartupCoordinator>();
  }
  DaemonOptions& d = options.daemon_options;
  if (d.handle_lease_ttl.has_value() && *d.handle_lease_ttl < 0) {
    return absl::InvalidArgumentError("handle_lease_ttl must be >= 0ms");
  }
  d.storage_path = normalize_path(d.storage_path);
  if (d.import_root.empty()) d.import_root = d.storage_path / ".marrowgate_import";
  d.import_root = normalize_path(d.import_root);
  MG_RETURN_IF_ERROR(prepare_import_root(d.import_root));
  if (d.cpu_shared_memory_enabled && d.local_handle_socket_path.empty()) {
    std::vector<std::string> no_fallbacks;
    MG_ASSIGN_OR_RETURN(d.local_handle_socket_path,
                        choose_bounded_socket_path((d.import_root / "local_handle.sock").string(),
                                                   d.import_root.string(), no_fallbacks));
    LOG(INFO) << "Auto-selected lifecycle.handle_leases.local_handle_socket_path="
              << d.local_handle_socket_path;
  }
  LOG(INFO) << "Import metadata root initialized at " << d.import_root.string();
  communicator::transport::set_rdma_read_profile_enabled(true);
  LOG(INFO) << "Enabled communicator RDMA read profiling for daemon process";

  if (!dep.kernel && options.make_kernel) {
    MG_ASSIGN_OR_RETURN(KernelParts parts,
                        options.make_kernel(options.store_engine, d, options.runtime,
                                            options.global_store_client, options.worker_lifecycle));
    dep.kernel = std::move(parts.kernel);
    if (!dep.local_handle_server) dep.local_handle_server = std::move(parts.local_handle_server);
    if (!dep.service) dep.service = std::move(parts.service);
    if (!dep.worker_lifecycle && options.worker_lifecycle.has_value()) {
      dep.worker_lifecycle = std::move(parts.worker_lifecycle);
      // The manager holds the engine from now on; the kernel keeps its own reference.
      if (dep.worker_lifecycle) options.store_engine.reset();
    }
  }
  if (!dep.local_handle_server && !d.local_handle_socket_path.empty()) {
    dep.local_handle_server = std::make_unique<OwnedLocalHandleServer>(
        LocalHandleServer::Options{d.local_handle_socket_path, d.cpu_shared_memory_enabled});
  }

  // What runs and what does not; the daemon API's controllers are named where they are built.
  std::vector<std::string> wired, absent;
  (dep.kernel ? wired : absent).push_back("daemon kernel");
  (dep.service ? wired : absent)
      .push_back(dep.service ? "daemon API"
                             : "daemon API implementation (calls answer UNIMPLEMENTED)");
  (dep.local_handle_server ? wired : absent).push_back("local handle server");
  (dep.worker_lifecycle ? wired : absent).push_back("worker lifecycle manager");
  LOG(INFO) << "Daemon application assembled: " << absl::StrJoin(wired, ", ")
            << (absent.empty() ? "" : "; without: ") << absl::StrJoin(absent, ", ");

  return std::unique_ptr<DaemonApp>(new DaemonApp(std::move(options), std::move(dep)));
}

DaemonApp::DaemonApp(Options options, Dep dep)
    : options_(std::move(options)),
      dep_(std::move(dep)),
      run_state_(std::make_shared<RunState>()) {}

DaemonApp::~DaemonApp() {
  if (deferred_thread_.joinable()) deferred_thread_.join();
}

absl::Status DaemonApp::start() {
  if (dep_.kernel) dep_.kernel->start();
  if (dep_.local_handle_server) MG_RETURN_IF_ERROR(dep_.local_handle_server->start());

  const bool has_deferred = static_cast<bool>(options_.deferred_startup);
  const bool has_worker = dep_.worker_lifecycle != nullptr;
  // A failed build leaves the coordinator as start found it. A call that the new server admits
  // before the phase text is set meets the coordinator in that state too.
  MG_RETURN_IF_ERROR(build_grpc_server_());
  if (has_deferred || has_worker) {
    options_.startup_coordinator->set_in_progress(startup_phase_text(has_deferred, has_worker));
  }

  if (has_worker) {
    absl::Status registered = dep_.worker_lifecycle->start(static_cast<uint16_t>(bound_port_));
    if (!registered.ok()) {
      options_.startup_coordinator->mark_failed(registered);
      return registered;
    }
  }
  if (!has_deferred) {
    options_.startup_coordinator->mark_ready();
    return absl::OkStatus();
  }
  deferred_thread_ =
      std::thread([task = options_.deferred_startup, coordinator = options_.startup_coordinator,
                   state = run_state_, request_stop = options_.request_stop]() {
        absl::Status status = task();
        if (status.ok()) {
          coordinator->mark_ready();
          LOG(INFO) << "Deferred daemon startup tasks completed";
          return;
        }
        coordinator->mark_failed(status);
        if (!state->running.load()) {
          LOG(WARNING) << "Deferred daemon startup failed after shutdown began: " << status;
          return;
        }
        LOG(ERROR) << "Deferred daemon startup failed: " << status;
        state->deferred_failed.store(true);
        if (request_stop) request_stop();
      });
  return absl::OkStatus();
}

absl::Status DaemonApp::build_grpc_server_() {
  if (server_) return absl::OkStatus();
  const GrpcServerOptions& o = options_.grpc;
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials =
      o.credentials ? o.credentials : grpc::InsecureServerCredentials();
  // The port bound is asked for because a listen address may name port 0: the accept guard must
  // guard the port the server really listens on (without it a full descriptor table stops the
  // server accepting for good), and the worker must register that port (a registered gRPC port
  // of 0 is an address no client or peer can reach, which the global store's readers skip).
  builder.AddListeningPort(o.listen_addr, credentials, &bound_port_);
  if (std::optional<SyncServerSizing> sizing = sync_server_sizing(o.num_threads)) {
    builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, sizing->num_cqs);
    builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, sizing->min_pollers);
    builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, sizing->max_pollers);
    LOG(INFO) << "Configuring sync gRPC server num_cqs=" << sizing->num_cqs
              << " min_pollers=" << sizing->min_pollers << " max_pollers=" << sizing->max_pollers;
  }
  for (const auto& [name, value] : grpc_channel_arguments(o))
    builder.AddChannelArgument(name, value);
  // Counts the calls running, so that shutdown can cancel what is left once none runs: without
  // it one client holding a stream open and idle holds every shutdown for its whole grace.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> trackers;
  trackers.push_back(calls_.interceptor_factory());
  builder.experimental().SetInterceptorCreators(std::move(trackers));
  grpc::Service* service = dep_.service.get();
  if (service == nullptr) {
    skeleton_ = make_store_daemon_service_skeleton();
    service = skeleton_.get();
  }
  builder.RegisterService(service);
  server_ = builder.BuildAndStart();
  if (!server_) {
    bound_port_ = 0;
    return absl::InternalError("Failed to start gRPC server");
  }
  guard_accepts_on_port(bound_port_);
  LOG(INFO) << "marrowgate-daemon listening on " << o.listen_addr;
  return absl::OkStatus();
}

void DaemonApp::wait() {
  if (server_) server_->Wait();
}

absl::Status DaemonApp::shutdown(absl::Time deadline) {
  bool expected = false;
  if (!shutdown_started_.compare_exchange_strong(expected, true)) return absl::OkStatus();
  run_state_->running.store(false);
  // Without a kernel the application begins and drains the runtime itself.
  if (dep_.kernel) {
    dep_.kernel->begin_shutdown();
  } else {
    options_.runtime->begin_shutdown();
  }
  if (dep_.worker_lifecycle) dep_.worker_lifecycle->stop();
  if (server_) {
    absl::Notification stopped;
    std::thread stopper(
        [this, &stopped, until = common::system_deadline_after(deadline - absl::Now())] {
          server_->Shutdown(until);
          stopped.Notify();
        });
    // Running calls finish within the deadline; once none runs, what is left (streams opened
    // and never written to) is cancelled at once: left alone, one client holding an idle
    // stream would hold every shutdown for its whole grace.
    while (!stopped.WaitForNotificationWithTimeout(kBusyCallPoll)) {
      if (calls_.busy_calls() == 0) grpc_server_cancel_all_calls(server_->c_server());
    }
    stopper.join();
  }
  if (dep_.local_handle_server) dep_.local_handle_server->stop();
  if (dep_.kernel) {
    dep_.kernel->stop();
    return dep_.kernel->drain(deadline);
  }
  return options_.runtime->drain(deadline);
}

bool DaemonApp::deferred_startup_failed() const { return run_state_->deferred_failed.load(); }

}  // namespace marrowgate::daemon

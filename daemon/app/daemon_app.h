#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "daemon/app/daemon_options_from_config.h"
#include "daemon/app/grpc_call_tracker.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "daemon/state/serving_parts.h"
#include "daemon/state/core/startup_coordinator.h"

namespace grpc {
class Server;
class ServerCredentials;
class Service;
}  // namespace grpc

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

// The serving side of the daemon: owns its serving components and the synchronous gRPC server
// that serves StoreDaemonService, runs the deferred start-up work on a thread of its own (joined
// by the destructor) while the API already answers behind the start-up coordinator, and shuts
// everything down once, in order.
//
// create() prepares the import metadata root and the local handle socket path; start() brings
// the components and the server into service; wait() blocks until the server has stopped;
// shutdown() is one-shot and may be called from the signal thread while another thread waits.
// Components it is not given are absent and the start-up log names them; without a daemon API
// implementation the generated service skeleton answers every call UNIMPLEMENTED.
class DaemonApp {
 public:
  struct GrpcServerOptions {
    std::string listen_addr;
    std::shared_ptr<grpc::ServerCredentials> credentials;  // empty: insecure
    int32_t num_threads = 0;
    int32_t max_concurrent_streams = 0;
    int32_t max_send_message_length = 64 * 1024 * 1024;
    int32_t max_receive_message_length = 64 * 1024 * 1024;
    std::optional<int32_t> keepalive_time_ms;
    std::optional<int32_t> keepalive_timeout_ms;
    std::optional<int32_t> max_connection_idle_ms;
    std::optional<int32_t> max_connection_age_ms;
    bool tcp_nodelay = true;
    bool so_reuseport = false;
  };

  // What the kernel factory builds (daemon/state/serving_parts.h): the kernel over the store
  // engine, the local handle server, the daemon API and, only when `worker_lifecycle` is given,
  // the worker lifecycle manager.
  using KernelParts = daemon::KernelParts;
  using KernelFactory = std::function<absl::StatusOr<KernelParts>(
      std::shared_ptr<store::StoreEngine> store_engine, const DaemonOptions& options,
      std::shared_ptr<common::AsyncRuntime> runtime,
      std::shared_ptr<store::components::IGlobalStoreClient> global_store_client,
      const std::optional<WorkerLifecycleManager::Options>& worker_lifecycle)>;

  struct Options {
    // Required. Handed to the worker lifecycle manager when one is built (empty afterwards; the
    // kernel keeps its own reference).
    std::shared_ptr<store::StoreEngine> store_engine;
    std::shared_ptr<common::AsyncRuntime> runtime;  // created when empty
    DaemonOptions daemon_options;
    GrpcServerOptions grpc;
    // The worker lifecycle manager exists only when set.
    std::optional<WorkerLifecycleManager::Options> worker_lifecycle;
    // Empty without a global store (high availability off or no endpoint).
    std::shared_ptr<store::components::IGlobalStoreClient> global_store_client;
    std::shared_ptr<StartupCoordinator> startup_coordinator;  // created (ready) when empty
    // Slow start-up work run once on the deferred thread; it must hold only what it needs by
    // shared ownership, never the application.
    std::function<absl::Status()> deferred_startup;
    // Asks the process to shut the application down through its normal path; called from the
    // deferred thread when that work fails while the daemon runs. It must not refer to the
    // application either.
    std::function<void()> request_stop;
    // Builds the serving components over `store_engine` when the Dep brings no kernel.
    KernelFactory make_kernel;
  };

  // Serving components built by their own subsystems; an empty member is absent. Declared in
  // the order they are built, so that the application releases them in reverse: the gRPC server
  // (a member after this record) first, then the worker lifecycle, the local handle server, the
  // daemon API implementation and last the kernel they all point into.
  struct Dep {
    std::unique_ptr<IDaemonKernel> kernel;
    std::unique_ptr<grpc::Service> service;  // the daemon API implementation
    std::unique_ptr<ILocalHandleServer> local_handle_server;
    std::unique_ptr<IWorkerLifecycle> worker_lifecycle;
  };

  // Errors: InvalidArgument "DaemonApp requires StoreEngine", "DaemonApp requires listen_addr",
  // "handle_lease_ttl must be >= 0ms";
  // FailedPrecondition "IMPORT_ROOT_UNAVAILABLE: ..." when the import root cannot be prepared;
  // the socket-path selection's own status.
  static absl::StatusOr<std::unique_ptr<DaemonApp>> create(Options options);
  static absl::StatusOr<std::unique_ptr<DaemonApp>> create(Options options, Dep dep);

  DaemonApp(const DaemonApp&) = delete;
  DaemonApp& operator=(const DaemonApp&) = delete;
  ~DaemonApp();

  // Starts the kernel, the local handle server and the gRPC server, registers the worker and
  // launches the deferred start-up thread. INTERNAL "Failed to start gRPC server" when the
  // server cannot be built. Nothing started is undone on failure; destruction stops it.
  absl::Status start();
  // Blocks until the gRPC server has shut down; returns at once when it was never built.
  void wait();
  // Runs once; later calls return OK at once. Returns the final drain's status.
  absl::Status shutdown(absl::Time deadline);

  // True when the deferred start-up work failed while the daemon was running.
  bool deferred_startup_failed() const;
  // The port the gRPC server bound (useful with port 0); 0 before start.
  int bound_port() const { return bound_port_; }
  const Options& options() const { return options_; }

 private:
  // Shared with the deferred start-up thread, which may outlive the shutdown.
  struct RunState {
    std::atomic<bool> running{true};
    std::atomic<bool> deferred_failed{false};
  };

  DaemonApp(Options options, Dep dep);
  absl::Status build_grpc_server_();

  Options options_;
  Dep dep_;
  std::unique_ptr<grpc::Service> skeleton_;  // registered when no implementation exists
  GrpcCallTracker calls_;                    // of server_, which holds its interceptor factory
  std::unique_ptr<grpc::Server> server_;
  int bound_port_ = 0;
  std::atomic<bool> shutdown_started_{false};
  std::shared_ptr<RunState> run_state_;
  // The deferred start-up work, joined by the destructor: a detached thread could still be
  // registering pinned pools or compiling kernels while the process tears its state down after
  // main returns, and the CUDA, NCCL and logging state destroyed under it crashes the exit.
  // Touched only by the thread that starts and destroys the application.
  std::thread deferred_thread_;
};

// The weakly canonical form of `path`, its lexically normal form when that fails; empty stays
// empty.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// fsync of a directory. Errno statuses "open directory failed: ", "fsync directory failed: " or
// "close directory failed: " with the path.
absl::Status fsync_directory(const std::filesystem::path& dir);

// Creates the import metadata root (mode 0700), proves it writable with a synced probe file that
// is renamed and removed again, and creates the source registry file when missing.
// FailedPrecondition "IMPORT_ROOT_UNAVAILABLE: <inner failure>".
absl::Status prepare_import_root(const std::filesystem::path& root);

// Synchronous-server sizing for a thread count: {NUM_CQS, MIN_POLLERS, MAX_POLLERS}, or nothing
// for 0 or less.
struct SyncServerSizing {
  int num_cqs = 0;
  int min_pollers = 0;
  int max_pollers = 0;
};
std::optional<SyncServerSizing> sync_server_sizing(int32_t num_threads);

// The integer channel arguments of the server, in the order they are set.
std::vector<std::pair<std::string, int>> grpc_channel_arguments(
    const DaemonApp::GrpcServerOptions& options);

// The coordinator's phase text while the deferred work and/or the worker registration run; empty
// when neither exists.
std::string startup_phase_text(bool has_deferred_startup, bool has_worker_lifecycle);

}  // namespace marrowgate::daemon

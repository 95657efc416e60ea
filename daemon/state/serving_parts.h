#pragma once

// The serving components as the application starts and stops them, and the record of them the
// lower folders build: the kernel (here), the local handle server (here), the worker lifecycle
// (daemon/ha) and the daemon API implementation (daemon/service). Each is built by its own
// subsystem; the application (daemon/app) drives only these lifecycle steps.

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace marrowgate::daemon {

class IDaemonKernel {
 public:
  virtual ~IDaemonKernel() = default;
  virtual void start() = 0;           // process monitor and background scheduler
  virtual void begin_shutdown() = 0;  // raise the shutdown flag, begin the runtime's shutdown
  virtual void stop() = 0;            // join the scheduler and the process monitor
  virtual absl::Status drain(absl::Time deadline) = 0;
};

class ILocalHandleServer {
 public:
  virtual ~ILocalHandleServer() = default;
  virtual absl::Status start() = 0;
  virtual void stop() = 0;
};

class IWorkerLifecycle {
 public:
  virtual ~IWorkerLifecycle() = default;
  // Registers the worker and starts its loops. `grpc_port` is the port the daemon's gRPC server
  // listens on: the one registered when the configured listen address names port 0.
  virtual absl::Status start(uint16_t grpc_port) = 0;
  virtual void stop() = 0;           // disable remote access, unregister, join
  virtual absl::Status wait_for_state_sync() = 0;
};

// The daemon kernel, the local handle server over its registries, the daemon API implementation
// over both and the worker lifecycle over the kernel, built once the application has settled its
// options (the socket path among them).
struct KernelParts {
  // Out of line, where grpc::Service is complete.
  KernelParts();
  KernelParts(KernelParts&&) noexcept;
  KernelParts& operator=(KernelParts&&) noexcept;
  ~KernelParts();

  std::unique_ptr<IDaemonKernel> kernel;
  std::unique_ptr<ILocalHandleServer> local_handle_server;  // empty without a socket path
  std::unique_ptr<grpc::Service> service;  // empty: the skeleton answers UNIMPLEMENTED
  std::unique_ptr<IWorkerLifecycle> worker_lifecycle;  // empty without high availability
};

}  // namespace marrowgate::daemon

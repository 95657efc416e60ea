#pragma once

// The worker lifecycle as the process entry builds it: its options from the configuration and
// the daemon options, and the manager over the daemon kernel's components.

#include <memory>
#include <string>

#include "daemon/app/daemon_app.h"
#include "daemon/app/daemon_options_from_config.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {

class DaemonKernel;

// Capability bits a worker registers with: nothing unless the capability directory is enabled;
// then 0x08 with an active capability key (non-zero version, non-empty secret), 0x04 with that
// and retention handles, 0x10 with gateway ingress, 0x20 when shard-home eligible.
uint64_t worker_capability_flags(const marrowgate::config::v1::DaemonConfig& config,
                                 const DaemonOptions& options);

// Default-constructed options with what the configuration and the daemon options give: the
// advertise host (when configured and not empty), the four high-availability durations (whole
// milliseconds, held to the 32-bit range, each when present), the two retry counts (when set),
// the cluster token, the capability flags and the promotion concurrency (0 raised to 1). The
// entry fills the endpoint, listen address, P2P port and client.
WorkerLifecycleManager::Options worker_lifecycle_options_from_config(
    const marrowgate::config::v1::DaemonConfig& config, const DaemonOptions& options);

// The manager over the kernel's worker identity, lease-in-place table (its routable exports join
// the inventory), worker directory, shutdown flag and runtime, with the usage port over the
// kernel's reference tracker, session lifecycle manager and transport locks. The returned object
// owns the port; the kernel must outlive it.
std::unique_ptr<IWorkerLifecycle> make_worker_lifecycle(
    DaemonKernel& kernel, std::shared_ptr<IWorkerLifecycleEngine> engine,
    WorkerLifecycleManager::Options options);

}  // namespace marrowgate::daemon

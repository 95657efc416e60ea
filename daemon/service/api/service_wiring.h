#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/status/statusor.h"
#include "daemon/state/daemon_options.h"
#include "daemon/state/serving_parts.h"
#include "daemon/state/core/startup_coordinator.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class ByteArtifactHome;
class DaemonKernel;
class IKernelStore;
class IServiceStore;
class PayloadTransportBroker;

// The store engine's configured sizes, as GetServerConfig reports them.
struct EngineSizes {
  uint64_t mem_pool_size = 0;
  uint64_t artifact_chunk_bytes = 0;
  uint64_t tx_slice_bytes = 0;
};

// What the application serves: the daemon kernel over `kernel_store`, the local handle server
// over its registries (with a socket path), and the daemon API implementation over the kernel,
// the controllers it builds (owned by the returned service) and `service_store`. Both stores may
// be null (no store engine). `coordinator` gates the calls that need the deferred start-up work;
// it may be empty. `state_sync_barrier` waits until the worker's state has been synchronised
// with the global store (piece commits run it before they answer); empty without a worker
// lifecycle.
// The kernel's payload transport broker over its leases, lifecycle kernel, capability keys,
// payload transport options, peer TLS and the engine's communication manager. Says once that payload
// refs travel unencrypted when peer TLS is off; TLS settings that make no credentials (half a
// client identity) are refused rather than fall back to plaintext.
absl::StatusOr<std::shared_ptr<PayloadTransportBroker>> make_kernel_payload_broker(
    DaemonKernel& kernel);

// The kernel's byte-artifact home side: the body store and route resolver over the kernel's global
// store client and byte-artifact settings, told of the engine's replica removals, serving bodies
// to the persistence manager.
std::shared_ptr<ByteArtifactHome> make_kernel_byte_artifact_home(DaemonKernel& kernel);

absl::StatusOr<KernelParts> make_serving_parts(
    std::shared_ptr<IKernelStore> kernel_store, IServiceStore* service_store,
    const DaemonOptions& options, std::shared_ptr<common::AsyncRuntime> runtime,
    std::shared_ptr<store::components::IGlobalStoreClient> global_store,
    std::shared_ptr<StartupCoordinator> coordinator, EngineSizes sizes,
    std::function<absl::Status()> state_sync_barrier = {});

}  // namespace marrowgate::daemon

/*
 * Translates the configuration and daemon options into lifecycle manager options, and binds a
 * manager to the kernel's components. The two halves don't call each other: the caller gets the
 * options first and later passes them to the factory. The factory returns a wrapper that keeps the
 * usage port next to the manager and forwards start, stop and sync waits to it. The ports hold raw
 * pointers into the kernel, so their order of construction and destruction matters.
 */
#include "daemon/app/worker_lifecycle_wiring.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "daemon/ha/replica_usage_port.h"
#include "daemon/state/daemon_kernel.h"
#include "daemon/state/lease_in_place/lip_manager.h"

namespace marrowgate::daemon {
namespace {

// Whole milliseconds of a configured duration, held to the 32-bit range: wrapped in 32 bits, a
// long interval or timeout becomes a negative or tiny one (heartbeats or syncs without pause).
int32_t ms32(const google::protobuf::Duration& duration) {
  const int64_t ms = duration_ms(duration);
  // Clamped while still 64 bits wide: 3,000,000 s is 3,000,000,000 ms, which gives 2,147,483,647
  // here instead of wrapping to -1,294,967,296.
  return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The lease-in-place table's routable exports as the inventory takes them.
std::vector<RoutableLease> routable_leases(const LipManager& lip) {
  std::vector<RoutableLease> out;
  for (LipExportEntry& entry : lip.list_routable_exports()) {
    // Filled by position, so the order here must follow the fields of RoutableLease. Strings and
    // tensor lists are moved out of the listed entries.
    out.push_back({std::move(entry.artifact_id), std::move(entry.view_id), entry.device_id,
                   entry.total_size, std::move(entry.tensor_keys),
                   std::move(entry.tensor_sizes)});
  }
  return out;
}

// The manager with the usage port it reads, released after it (members in reverse order).
class KernelWorkerLifecycle final : public IWorkerLifecycle {
 public:
  // ports() runs while manager_ is being initialized and takes the address of usage_, so usage_
  // must stay declared before manager_.
  KernelWorkerLifecycle(DaemonKernel& kernel, std::shared_ptr<IWorkerLifecycleEngine> engine,
                        WorkerLifecycleManager::Options options)
      : usage_(kernel.ref_tracker(), kernel.session_lifecycle().get(), kernel.transport_locks()),
        manager_(std::move(engine), ports(kernel), std::move(options)) {}

  absl::Status start(uint16_t grpc_port) override { return manager_.start(grpc_port); }
  void stop() override { manager_.stop(); }
  absl::Status wait_for_state_sync() override { return manager_.wait_for_state_sync(); }

 private:
  WorkerLifecyclePorts ports(DaemonKernel& kernel) {
    WorkerLifecyclePorts p;
    p.identity = kernel.worker_identity();
    // Without a lease-in-place manager the callback stays unset. Otherwise it captures the raw
    // pointer and lists the exports anew on each call.
    if (const LipManager* lip = kernel.lip_manager(); lip != nullptr) {
      p.routable_leases = [lip] { return routable_leases(*lip); };
    }
    p.worker_directory = kernel.worker_directory();
    p.replica_usage = &usage_;
    p.shutdown_flag = kernel.shutting_down_flag();
    p.runtime = kernel.async_runtime();
    return p;
  }

  ReplicaUsagePort usage_;
  WorkerLifecycleManager manager_;
};

}  // namespace

uint64_t worker_capability_flags(const marrowgate::config::v1::DaemonConfig& config,
                                 const DaemonOptions& options) {
  if (!config.has_capability_directory() || !config.capability_directory().enabled()) return 0;
  uint64_t flags = 0;
  // Both parts are needed: version 3 with an empty secret sets neither 0x08 nor 0x04.
  const bool tokens =
      options.capability_key_active.version != 0 && !options.capability_key_active.secret.empty();
  if (tokens) flags |= 0x08;
  if (tokens && options.retention_handles_enabled) flags |= 0x04;
  if (options.gateway_ingress_enabled) flags |= 0x10;
  if (options.byte_artifact_routing.shard_home_eligible) flags |= 0x20;
  return flags;
}

WorkerLifecycleManager::Options worker_lifecycle_options_from_config(
    const marrowgate::config::v1::DaemonConfig& config, const DaemonOptions& options) {
  WorkerLifecycleManager::Options o;
  if (config.server().has_advertise() && !config.server().advertise().host().empty()) {
    o.advertise_host = config.server().advertise().host();
  }
  const auto& ha = config.high_availability();
  // Presence is tested, not value: a configured 0 overwrites the default, while an absent key
  // leaves it.
  if (ha.has_heartbeat_interval()) o.heartbeat_interval_ms = ms32(ha.heartbeat_interval());
  if (ha.has_periodic_sync_interval()) {
    o.periodic_sync_interval_ms = ms32(ha.periodic_sync_interval());
  }
  if (ha.has_heartbeat_rpc_timeout()) o.heartbeat_rpc_timeout_ms = ms32(ha.heartbeat_rpc_timeout());
  if (ha.has_state_sync_rpc_timeout()) {
    o.state_sync_rpc_timeout_ms = ms32(ha.state_sync_rpc_timeout());
  }
  if (ha.has_heartbeat_rpc_max_retries())
    o.heartbeat_rpc_max_retries = ha.heartbeat_rpc_max_retries();
  if (ha.has_state_sync_rpc_max_retries()) {
    o.state_sync_rpc_max_retries = ha.state_sync_rpc_max_retries();
  }
  o.cluster_token = config.meta().cluster_token();
  o.capability_flags = worker_capability_flags(config, options);
  // The clamp is done unsigned, before the cast: 0 becomes 1, and 3,000,000,000 becomes
  // 2,147,483,647 rather than a negative count.
  o.replica_max_concurrency = static_cast<int32_t>(std::clamp<uint32_t>(
      options.promotion_max_concurrency, 1, std::numeric_limits<int32_t>::max()));
  return o;
}

std::unique_ptr<IWorkerLifecycle> make_worker_lifecycle(
    DaemonKernel& kernel, std::shared_ptr<IWorkerLifecycleEngine> engine,
    WorkerLifecycleManager::Options options) {
  // Only constructs the wrapper; calling start() is left to the caller.
  return std::make_unique<KernelWorkerLifecycle>(kernel, std::move(engine), std::move(options));
}

}  // namespace marrowgate::daemon

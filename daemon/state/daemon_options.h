#pragma once

// DaemonOptions: the record of every serving-side setting of the daemon (background task
// periods, time-to-live values, paths and identity, trusted disk roots, TLS material of outgoing
// channels, byte-artifact routing, capability keys, retention, prefetch and local handle
// settings). A default-constructed record holds the built-in defaults; the start-up sequence is
// its only writer (daemon/app/daemon_options_from_config.h fills it from the configuration), the
// daemon kernel keeps a copy. Plain value: copyable, no invariants of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "daemon/state/byte_artifact_options.h"

namespace marrowgate::common::memory {
class IWaitClock;
}  // namespace marrowgate::common::memory

namespace marrowgate::daemon {

struct TrustedRootPolicyOptions {
  std::string policy_id;
  std::filesystem::path root_path;                     // canonical
  std::vector<uint8_t> allowed_formats;                // 1 partitioned, 2 safetensors
  std::vector<uint8_t> allowed_metadata_capabilities;  // 1 tensor-aware, 2 byte-only
  uint8_t descriptor_reuse_mode = 2;                   // 1 disabled, 2 trusted hint only
  bool lightweight_attestation_enabled = true;
  uint8_t validation_mode = 1;  // validate before read
};

struct OptimisticLocalReadyOptions {
  uint8_t mode = 1;
  std::vector<std::string> trusted_root_policy_ids;
  std::vector<std::string> model_families;
  std::vector<std::string> topology_constraints;
  uint8_t promotion_trigger = 1;
  uint32_t per_device_promotion_concurrency = 1;
  std::string scheduling_class;
  uint32_t retry_budget = 0;
  int64_t timeout_ms = 0;
  uint8_t failure_action = 1;
};

// Credentials of the daemon's outgoing gRPC channels; insecure unless enabled.
struct ClientTlsOptions {
  bool enabled = false;
  bool client_ca_present = false;
  std::string cert_chain_pem;
  std::string private_key_pem;  // never logged
  std::string client_ca_pem;
};

// The serving-binding settings of the configuration section `serving_prefetch`: the API checks
// the two switches before PrefetchServingBinding and AcquireBindingValue, the owned-binding
// service gives a prefetch its unacquired life.
struct ServingPrefetchOptions {
  bool enabled = false;
  bool same_daemon_acquire_enabled = true;
  std::string resolved_spec_cache_root;
  int64_t default_expire_if_unacquired_ms = 600000;
  int64_t default_idle_ttl_after_last_release_ms = 300000;
  int64_t default_materialization_timeout_ms = 300000;
};

struct CapabilityKey {
  uint32_t version = 0;
  std::string secret;  // never logged
};

struct DaemonOptions {
  // Kernel tasks and time-to-live values.
  int64_t sessions_ttl_seconds = 60;
  int64_t locks_ttl_seconds = 120;
  int64_t sessions_sweep_interval_ms = 10000;
  int64_t locks_sweep_interval_ms = 10000;
  int64_t verification_sweep_interval_ms = 500;
  // The clock the kernel's background tasks are scheduled by; null: the process's monotonic
  // clock. Tests drive their own, which must outlive the kernel.
  const common::memory::IWaitClock* scheduler_clock = nullptr;
  // The steady clock, in nanoseconds, that the time to live of registrations and of their
  // lease-in-place leases is read from; empty: the system's steady clock. Tests drive their own.
  std::function<int64_t()> registration_steady_now_ns;
  // What uncommitted registrations may hold and how long one nobody continues lasts
  // (RegistrationLimits): in all and a quarter a process; host bytes 0: half the host's memory.
  uint64_t registration_capacity = 4096;
  uint64_t registration_host_bytes = 0;
  int64_t registration_idle_ttl_ms = 600000;
  int64_t registration_orphan_grace_ms = 10000;
  int64_t registration_sweep_interval_ms = 1000;
  int64_t proc_check_interval_ms = 5000;
  // How the process monitor reads a pid's start time and opens a process descriptor, and whether
  // it may use process descriptors at all; empty: /proc and pidfd_open. Tests script a pid that
  // another process takes over.
  std::function<std::optional<uint64_t>(int pid)> process_start_time;
  std::function<int(int pid)> pidfd_open;
  bool use_pidfds = true;
  int64_t region_sweep_interval_ms = 5000;
  int64_t binding_retention_sweep_interval_ms = 1000;
  bool enable_periodic_eviction = false;
  double gpu_memory_limit_fraction = 0.9;
  int64_t eviction_loop_interval_ms = 1000;
  // Configurable (lifecycle.regions), and bounded per owner as well: without a per-owner bound
  // one client fills the registry, and the descriptor table with it, for every other client.
  int64_t region_capacity = 16384;  // lifecycle.regions.max_regions
  int64_t region_capacity_per_owner = 1024;  // lifecycle.regions.max_regions_per_owner
  absl::Duration region_max_ttl = absl::Seconds(600);
  bool rpc_metrics_include_request_ids = false;

  // Paths, identity and disk roots. The persistence task log lives in the daemon's private
  // runtime directory (the start-up sequence sets it there), not at a fixed name in /tmp: there
  // every daemon of the host would replay and append to one shared log, and any local user could
  // plant the file or a link at its name first. It is opened without following a symbolic link;
  // empty (the default) keeps no task log.
  std::filesystem::path persistence_log_path;
  std::filesystem::path storage_path;
  std::filesystem::path import_root;
  std::vector<TrustedRootPolicyOptions> trusted_root_policies;
  OptimisticLocalReadyOptions optimistic_local_ready;
  std::string daemon_id;
  ClientTlsOptions client_tls;

  // Byte artifact routing and payload transport.
  ByteArtifactRoutingOptions byte_artifact_routing;
  PayloadTransportOptions payload_transport;
  SourcePublishPreregOptions source_publish_prereg;
  uint32_t server_num_threads = 0;  // the server section's num_threads; sizes the byte-apply pools

  // Capability directory and capability tokens.
  bool gateway_ingress_enabled = false;
  CapabilityKey capability_key_active;
  std::vector<CapabilityKey> capability_keys_previous;

  // Retention handles and serving prefetch.
  bool retention_handles_enabled = false;
  int64_t retention_default_ttl_ms = 600000;
  int64_t retention_max_ttl_ms = 86400000;
  ServingPrefetchOptions serving_prefetch;

  // Local handles, derived view exports, engine and API switches.
  std::string local_handle_socket_path;
  std::optional<int64_t> handle_lease_ttl;  // ms
  uint32_t max_mints_per_second = 0;
  int64_t derived_view_export_ttl_ms = 600000;
  int64_t derived_view_retry_retire_ttl_ms = 30000;
  bool cpu_shared_memory_enabled = true;
  // The replica concurrency the persistence manager registers for the copies it places on other
  // nodes (no configuration key; 0 counts as 1).
  uint32_t persistence_retry_limit = 4;
  bool enable_external_target_verification = false;
  uint32_t promotion_max_concurrency = 4;
  bool progressive_replication_enabled = false;
  int64_t progressive_report_interval_ms = 1000;
  uint64_t progressive_min_report_delta_bytes = 16777216;
  bool progressive_verify_before_report = true;
  bool use_cursor_pagination = false;
  bool post_seal_migrate_views = false;
  bool post_seal_migrate_transpose_only = false;
  bool post_seal_reuse_views_if_safe = false;
  bool post_seal_retire_pieces = false;
};

}  // namespace marrowgate::daemon

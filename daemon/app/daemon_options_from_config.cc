#include "daemon/app/daemon_options_from_config.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "daemon/app/runtime_tree.h"

namespace marrowgate::daemon {
namespace {

using config::v1::DaemonConfig;

absl::Duration to_duration(const google::protobuf::Duration& d) {
  return absl::Seconds(d.seconds()) + absl::Nanoseconds(d.nanos());
}

// Enum values 1..4 keep their number; unspecified and unknown numbers become 1.
uint8_t code_1_to_4(int value) { return value >= 1 && value <= 4 ? value : 1; }

void set_ms_if(bool present, const google::protobuf::Duration& d, int64_t* out) {
  if (present) *out = duration_ms(d);
}

template <typename T>
void set_if_nonzero(T value, T* out) {
  if (value != 0) *out = value;
}

absl::Status fill_trusted_roots(const DaemonConfig& config, DaemonOptions* o) {
  for (const auto& policy : config.public_disk_source().trusted_root_policies()) {
    TrustedRootPolicyOptions entry;
    entry.policy_id = policy.policy_id();
    if (!policy.root_path().empty()) {
      absl::StatusOr<std::filesystem::path> root = validate_storage_root(policy.root_path());
      if (!root.ok()) {
        return absl::InvalidArgumentError(
            absl::StrCat("public_disk_source.trusted_root_policies.root_path invalid (",
                         policy.root_path(), "): ", root.status().ToString()));
      }
      entry.root_path = *root;
    }
    for (int format : policy.allowed_formats()) {
      if (format == DaemonConfig::PUBLIC_DISK_SOURCE_FORMAT_PARTITIONED) {
        entry.allowed_formats.push_back(1);
      } else if (format == DaemonConfig::PUBLIC_DISK_SOURCE_FORMAT_SAFETENSORS) {
        entry.allowed_formats.push_back(2);
      }
    }
    for (int capability : policy.allowed_metadata_capabilities()) {
      if (capability == DaemonConfig::PUBLIC_DISK_SOURCE_METADATA_CAPABILITY_TENSOR_AWARE) {
        entry.allowed_metadata_capabilities.push_back(1);
      } else if (capability == DaemonConfig::PUBLIC_DISK_SOURCE_METADATA_CAPABILITY_BYTE_ONLY) {
        entry.allowed_metadata_capabilities.push_back(2);
      }
    }
    entry.descriptor_reuse_mode =
        policy.descriptor_reuse_mode() ==
                DaemonConfig::PUBLIC_DISK_SOURCE_DESCRIPTOR_REUSE_MODE_DISABLED
            ? 1
            : 2;
    if (policy.has_lightweight_attestation_enabled()) {
      entry.lightweight_attestation_enabled = policy.lightweight_attestation_enabled();
    }
    entry.validation_mode = 1;
    o->trusted_root_policies.push_back(std::move(entry));
  }
  return absl::OkStatus();
}

void fill_lifecycle(const DaemonConfig& config, DaemonOptions* o) {
  const auto& l = config.lifecycle();
  if (l.has_sessions_ttl()) o->sessions_ttl_seconds = l.sessions_ttl().seconds();
  if (l.has_locks_ttl()) o->locks_ttl_seconds = l.locks_ttl().seconds();
  set_ms_if(l.has_sessions_sweep_interval(), l.sessions_sweep_interval(),
            &o->sessions_sweep_interval_ms);
  set_ms_if(l.has_locks_sweep_interval(), l.locks_sweep_interval(), &o->locks_sweep_interval_ms);
  set_ms_if(l.has_verification_sweep_interval(), l.verification_sweep_interval(),
            &o->verification_sweep_interval_ms);
  set_ms_if(l.has_proc_check_interval(), l.proc_check_interval(), &o->proc_check_interval_ms);
  o->enable_periodic_eviction = l.enable_periodic_eviction();
  o->gpu_memory_limit_fraction = l.gpu_memory_limit_fraction();
  set_ms_if(l.has_eviction_loop_interval(), l.eviction_loop_interval(),
            &o->eviction_loop_interval_ms);
  o->rpc_metrics_include_request_ids = false;

  const auto& h = l.handle_leases();
  o->local_handle_socket_path = h.local_handle_socket_path();
  if (h.has_ttl()) o->handle_lease_ttl = duration_ms(h.ttl());
  o->max_mints_per_second = h.max_mints_per_second();
  set_if_nonzero<int64_t>(static_cast<int64_t>(l.regions().max_regions()), &o->region_capacity);
  set_if_nonzero<int64_t>(static_cast<int64_t>(l.regions().max_regions_per_owner()),
                          &o->region_capacity_per_owner);
  if (l.has_derived_view_exports()) {
    const auto& d = l.derived_view_exports();
    set_ms_if(d.has_ttl(), d.ttl(), &o->derived_view_export_ttl_ms);
    set_ms_if(d.has_retry_retire_ttl(), d.retry_retire_ttl(), &o->derived_view_retry_retire_ttl_ms);
  }
}

void fill_optimistic_local_ready(const DaemonConfig& config, DaemonOptions* o) {
  const auto& c = config.optimistic_local_ready();
  OptimisticLocalReadyOptions& r = o->optimistic_local_ready;
  r.mode = code_1_to_4(c.mode());
  r.trusted_root_policy_ids.assign(c.trusted_root_policy_ids().begin(),
                                   c.trusted_root_policy_ids().end());
  r.model_families.assign(c.model_families().begin(), c.model_families().end());
  r.topology_constraints.assign(c.topology_constraints().begin(), c.topology_constraints().end());
  r.promotion_trigger = code_1_to_4(c.promotion_trigger());
  r.per_device_promotion_concurrency = std::max<uint32_t>(c.per_device_promotion_concurrency(), 1);
  r.scheduling_class = c.scheduling_class();
  r.retry_budget = c.retry_budget();
  set_ms_if(c.has_timeout(), c.timeout(), &r.timeout_ms);
  r.failure_action = code_1_to_4(c.failure_action());
}

void fill_byte_artifact_routing(const DaemonConfig& config, DaemonOptions* o) {
  o->server_num_threads = config.server().num_threads();
  ByteArtifactRoutingOptions& r = o->byte_artifact_routing;
  if (config.has_capability_directory() &&
      config.capability_directory().has_shard_home_eligible()) {
    r.shard_home_eligible = config.capability_directory().shard_home_eligible();
  }
  if (!config.has_byte_artifact_routing()) return;
  const auto& b = config.byte_artifact_routing();
  set_if_nonzero<uint64_t>(b.shard_count(), &r.shard_count);
  set_if_nonzero<uint64_t>(b.inline_payload_threshold_bytes(), &r.inline_payload_threshold_bytes);
  set_ms_if(b.has_route_staleness_budget(), b.route_staleness_budget(),
            &r.route_staleness_budget_ms);
  set_ms_if(b.has_lease_ttl(), b.lease_ttl(), &r.lease_ttl_ms);
  set_ms_if(b.has_keepalive_interval(), b.keepalive_interval(), &r.keepalive_interval_ms);
  set_ms_if(b.has_worker_directory_staleness_budget(), b.worker_directory_staleness_budget(),
            &r.worker_directory_staleness_budget_ms);
  set_if_nonzero<uint64_t>(b.routing_epoch(), &r.routing_epoch);
  set_if_nonzero<uint64_t>(b.max_bodies(), &r.max_bodies);
  if (!b.has_payload_transport()) return;
  const auto& p = b.payload_transport();
  PayloadTransportOptions& t = o->payload_transport;
  if (p.has_ref_ttl()) t.ref_ttl = to_duration(p.ref_ttl());
  set_if_nonzero<uint64_t>(p.max_chunk_bytes(), &t.max_chunk_bytes);
  if (p.has_fetch_deadline()) t.fetch_deadline = to_duration(p.fetch_deadline());
  if (p.has_cleanup_interval()) t.cleanup_interval = to_duration(p.cleanup_interval());
  set_if_nonzero<uint64_t>(p.max_batch_payload_bytes(), &t.max_batch_payload_bytes);
  set_if_nonzero<uint32_t>(p.max_batch_items(), &t.max_batch_items);
  set_if_nonzero<uint64_t>(p.max_batch_stage_bytes_per_peer(), &t.max_batch_stage_bytes_per_peer);
  if (p.has_batch_transport_protocol_version()) {
    t.batch_transport_protocol_version = p.batch_transport_protocol_version();
  }
  if (p.has_communicator_source_enabled()) {
    t.communicator_source_enabled = p.communicator_source_enabled();
  }
  if (p.has_host_memory_export_enabled()) {
    t.host_memory_export_enabled = p.host_memory_export_enabled();
  }
  if (p.has_segmented_communicator_export_enabled()) {
    t.segmented_communicator_export_enabled = p.segmented_communicator_export_enabled();
  }
  if (p.has_minimum_batch_transport_ttl()) {
    t.minimum_batch_transport_ttl = to_duration(p.minimum_batch_transport_ttl());
  }
  if (p.has_transport_release_guard()) {
    t.transport_release_guard = to_duration(p.transport_release_guard());
  }
  if (!p.has_source_publish_prereg()) return;
  const auto& s = p.source_publish_prereg();
  SourcePublishPreregOptions& prereg = o->source_publish_prereg;
  if (s.has_enabled()) prereg.enabled = s.enabled();
  if (s.has_ttl()) prereg.ttl = to_duration(s.ttl());
  set_if_nonzero<uint64_t>(s.max_live_entries(), &prereg.max_live_entries);
  set_if_nonzero<uint64_t>(s.max_live_bytes(), &prereg.max_live_bytes);
}

void fill_capabilities(const DaemonConfig& config, DaemonOptions* o) {
  if (config.has_capability_directory() &&
      config.capability_directory().has_gateway_ingress_enabled()) {
    o->gateway_ingress_enabled = config.capability_directory().gateway_ingress_enabled();
  }
  if (!config.has_capability_tokens()) return;
  const auto& tokens = config.capability_tokens();
  if (!tokens.has_active() || tokens.active().version() == 0 || tokens.active().secret().empty()) {
    return;
  }
  o->capability_key_active = {tokens.active().version(), tokens.active().secret()};
  for (const auto& key : tokens.previous()) {
    if (key.version() == 0 || key.secret().empty() || key.version() == tokens.active().version()) {
      continue;
    }
    o->capability_keys_previous.push_back({key.version(), key.secret()});
  }
}

void fill_retention_and_prefetch(const DaemonConfig& config, DaemonOptions* o) {
  if (config.has_retention_handles()) {
    const auto& r = config.retention_handles();
    o->retention_handles_enabled = r.enabled();
    set_ms_if(r.has_default_ttl(), r.default_ttl(), &o->retention_default_ttl_ms);
    set_ms_if(r.has_max_ttl(), r.max_ttl(), &o->retention_max_ttl_ms);
  }
  if (config.has_serving_prefetch()) {
    const auto& s = config.serving_prefetch();
    ServingPrefetchOptions& p = o->serving_prefetch;
    p.enabled = s.enabled();
    if (s.has_same_daemon_acquire_enabled()) {
      p.same_daemon_acquire_enabled = s.same_daemon_acquire_enabled();
    }
    if (!s.resolved_spec_cache_root().empty()) {
      p.resolved_spec_cache_root = s.resolved_spec_cache_root();
    }
    set_ms_if(s.has_default_expire_if_unacquired(), s.default_expire_if_unacquired(),
              &p.default_expire_if_unacquired_ms);
    set_ms_if(s.has_default_idle_ttl_after_last_release(), s.default_idle_ttl_after_last_release(),
              &p.default_idle_ttl_after_last_release_ms);
    set_ms_if(s.has_default_materialization_timeout(), s.default_materialization_timeout(),
              &p.default_materialization_timeout_ms);
  }
}

void fill_engine_and_switches(const DaemonConfig& config, DaemonOptions* o) {
  const auto& e = config.engine();
  o->cpu_shared_memory_enabled = e.cpu_shared_memory().enabled();
  o->enable_external_target_verification = e.enable_external_target_verification();
  if (config.has_promotion() && config.promotion().max_concurrency() != 0) {
    o->promotion_max_concurrency = config.promotion().max_concurrency();
  }
  o->promotion_max_concurrency = std::max<uint32_t>(o->promotion_max_concurrency, 1);
  if (e.has_progressive_replication()) {
    const auto& p = e.progressive_replication();
    o->progressive_replication_enabled = p.enabled();
    set_ms_if(p.has_report_interval(), p.report_interval(), &o->progressive_report_interval_ms);
    set_if_nonzero<uint64_t>(p.min_report_delta_bytes(), &o->progressive_min_report_delta_bytes);
    if (p.has_verify_before_report()) {
      o->progressive_verify_before_report = p.verify_before_report();
    }
  }
  const auto& s = config.post_seal();
  o->post_seal_migrate_views = s.migrate_views();
  o->post_seal_migrate_transpose_only = s.migrate_transpose_only();
  o->post_seal_reuse_views_if_safe = s.reuse_views_if_safe();
  o->post_seal_retire_pieces = s.retire_pieces();
}

}  // namespace

int64_t duration_ms(const google::protobuf::Duration& duration) {
  return duration.seconds() * 1000 + duration.nanos() / 1000000;
}

absl::Status fill_daemon_options(const DaemonConfig& config, DaemonOptions* options) {
  absl::Status roots = fill_trusted_roots(config, options);
  if (!roots.ok()) return roots;
  fill_lifecycle(config, options);
  fill_optimistic_local_ready(config, options);
  fill_byte_artifact_routing(config, options);
  fill_capabilities(config, options);
  fill_retention_and_prefetch(config, options);
  fill_engine_and_switches(config, options);
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon

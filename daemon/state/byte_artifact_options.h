#pragma once

// The settings of byte-artifact routing and of the payload transport between daemons, one record
// per concern. The start-up sequence fills them from the configuration
// (daemon/app/daemon_options_from_config) into DaemonOptions (daemon/state/daemon_options.h); the
// services that read them embed the same record: the byte-artifact controller, its requester and
// home read and the front door the routing settings, the payload transport broker the transport
// settings. A default-constructed record holds the built-in defaults. Plain values.

#include <algorithm>
#include <cstdint>

#include "absl/time/time.h"

namespace marrowgate::daemon {

// Home shards, their leases and the bodies held (byte_artifact_routing; shard_home_eligible comes
// from the capability directory).
struct ByteArtifactRoutingOptions {
  uint64_t shard_count = 4096;
  uint64_t inline_payload_threshold_bytes = 1048576;
  int64_t route_staleness_budget_ms = 500;
  int64_t lease_ttl_ms = 5000;
  int64_t keepalive_interval_ms = 1000;
  int64_t worker_directory_staleness_budget_ms = 2000;
  uint64_t routing_epoch = 1;
  // The most byte-artifact bodies held at once (0: no bound).
  uint64_t max_bodies = 262144;
  bool shard_home_eligible = true;
};

// The routing as the services read it: a zero shard count or routing epoch takes the default,
// and the shard count stays below 2^32 (shard ids travel as 32-bit numbers).
inline ByteArtifactRoutingOptions normalized_routing(ByteArtifactRoutingOptions routing) {
  const ByteArtifactRoutingOptions defaults;
  if (routing.shard_count == 0) routing.shard_count = defaults.shard_count;
  routing.shard_count = std::min<uint64_t>(routing.shard_count, UINT32_MAX);
  if (routing.routing_epoch == 0) routing.routing_epoch = defaults.routing_epoch;
  return routing;
}

// Payload refs and batch transports (byte_artifact_routing.payload_transport).
struct PayloadTransportOptions {
  absl::Duration ref_ttl = absl::Seconds(300);
  uint64_t max_chunk_bytes = 1048576;
  absl::Duration fetch_deadline = absl::Seconds(5);
  absl::Duration cleanup_interval = absl::Seconds(60);
  uint64_t max_batch_payload_bytes = 0;
  uint32_t max_batch_items = 0;
  uint64_t max_batch_stage_bytes_per_peer = 134217728;
  // 0 disables batch_payload_refs; below 2 disables communicator exports.
  uint32_t batch_transport_protocol_version = 2;
  bool communicator_source_enabled = true;
  bool host_memory_export_enabled = true;
  bool segmented_communicator_export_enabled = true;
  absl::Duration minimum_batch_transport_ttl = absl::Milliseconds(250);
  absl::Duration transport_release_guard = absl::Seconds(1);
};

// Publish pre-registration of the bodies home puts answer OK
// (byte_artifact_routing.payload_transport.source_publish_prereg).
struct SourcePublishPreregOptions {
  bool enabled = false;
  absl::Duration ttl = absl::Seconds(30);
  uint64_t max_live_entries = 4096;
  uint64_t max_live_bytes = 17179869184ULL;
};

}  // namespace marrowgate::daemon

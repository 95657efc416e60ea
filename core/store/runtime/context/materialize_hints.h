#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/store/materialization/dataplane/view/variant_identity.h"
#include "core/store/records/source_preference.h"
#include "core/store/runtime/context/resolved_disk_record.h"

// Per-request hints of a materialization, filled by the request services before the store engine
// is called and passed through by the engine. Plain copyable values; no locks.
namespace marrowgate::store::loading {

// A collective load group of a request; only valid groups are held: a group id, more than one
// member and a rank below the member count.
struct CollectiveLoadGroupRef {
  std::string group_id;
  uint32_t world_size = 0;
  uint32_t rank = 0;

  friend bool operator==(const CollectiveLoadGroupRef&, const CollectiveLoadGroupRef&) = default;
};

// A request's membership in a semantic group realization.
struct GroupMembership {
  // "<group_kind>:<group_id>" until the member joins the group's transaction, then its key.
  std::string group_key;
  std::string source_transport;  // "group_realization_transport"
  uint32_t total_parts = 0;
  std::string part_id;
  uint64_t epoch = 0;

  friend bool operator==(const GroupMembership&, const GroupMembership&) = default;
};

// The load streams of a request that sets no cap of its own.
inline constexpr uint32_t kDefaultLoadStreams = 4;

struct MaterializeHints {
  // Byte size of the request services' staging and chunking decisions.
  uint64_t chunk_bytes = 268435456;
  // How long a pinned or device allocation may wait; 0 means no caller limit.
  int64_t pinned_allocation_timeout_ms = 0;
  int64_t request_budget_ms = 0;
  int64_t transport_wait_timeout_ms = 0;
  std::string requester_worker_id;
  // Request id of the member's source transfer in a group realization ("grt:..."), or the
  // request's operation id; empty when neither applies.
  std::string transport_request_id;
  // The group transport decision, present only when the group planner made one.
  std::optional<GroupMembership> group_membership;
  // Where the source sits, from the resolved source policy.
  std::optional<CollectiveLoadGroupRef> collective_load_group;
  uint8_t source_locality = 0;  // 0 auto, 1 host local, 2 shared source
  std::optional<std::string> source_sharing_domain;
  // Cap on the load streams of this request; 0 means no cap. A request that sets none runs the
  // default kDefaultLoadStreams, and a host load from disk still reads with as many readers as the
  // engine's I/O threads; a cap the caller sets bounds those readers too (host_load_readers).
  std::optional<uint32_t> load_streams;
  // Canonical artifact id asked for; may stay empty when `variant` carries it.
  std::string artifact_id;
  bool publication_suppressed = false;  // a replica loaded for this request is not published
  // A host replica made for this request holds no descriptor (byte-artifact bodies, many and
  // mostly small): a small one takes a region of the engine's packed host arena instead of a
  // memory file and a mapping of its own, a larger one an anonymous mapping instead of a memory
  // file. Its memory is then never handed out as a descriptor: readers get copies.
  bool pack_host_region = false;
  // The client process a host load is made for (the pid its lease names); 0: none. What the load
  // charges to no owner (a host replica's memory file, which the export counts for the client) is
  // weighed as that process's past what clients may hold (common::DescriptorBudget::ForClient).
  int32_t client_pid = 0;
  std::optional<std::string> source_index_json;
  uint8_t full_digest_mode = 1;   // 2: the verification stage digests every loaded byte
  // The request's checksum verification; the request services clear it when the directory has
  // no descriptor to check the data against.
  bool verify_checksums = true;
  SourcePreference source_preference = SourcePreference::kAuto;
  bool allow_p2p = true;
  bool allow_disk = true;  // gates every disk ingestion
  uint8_t export_policy = 1;  // 1 NEVER (also for unspecified), 2 AUTO, 3 FORCE
  bool need_view_data_hash = true;
  uint8_t source_write_policy = 1;  // 2: a read-only source whose directory is never written
  bool collective_requested = false;  // served collectively, without the generic fallback
  // The source-read settings a source-bound binding fill writes (the owned-binding road sets the
  // leading setting to 0, the mode to 3, and the marker to 2 for a disk source); the engine's
  // readers take nothing from them yet.
  uint8_t leading_source_read = 1;
  uint8_t source_read_mode = 1;
  uint8_t disk_source_marker = 1;
  std::optional<VariantIdentity> variant;
  // What the request services already know of the artifact directory; the ingestion's source
  // preparation and metadata stage take it instead of reading the directory.
  std::optional<ResolvedDiskRecord> resolved_disk;

  // Whether the client applies the view's transform itself, as its variant says; without a
  // variant the daemon applies it.
  bool skips_view_transform() const { return variant.has_value() && variant->skip_view_transform; }
};

// The cap on a request's load streams: the caller's, else the default; 0 means no cap.
inline uint32_t load_stream_cap(const MaterializeHints& hints) {
  return hints.load_streams.value_or(kDefaultLoadStreams);
}

// The readers a host load from disk runs side by side where its source writes the region
// directly, each with one read in flight: the engine's I/O threads (server.num_threads, at least
// 1), the operator's bound on a node's disk readers, lowered by the caller's own non-zero cap on
// its streams. The default cap bounds the streams only, or every request that sets none would
// read with four readers whatever the operator set: a disk keeps more reads in flight busy, and
// the first touch of a fresh region's pages and the copy out of the page cache run on the
// readers' own cores.
inline uint32_t host_load_readers(int32_t io_threads, const MaterializeHints& hints) {
  const uint32_t readers = static_cast<uint32_t>(std::max<int32_t>(1, io_threads));
  const uint32_t cap = hints.load_streams.value_or(0);
  return cap != 0 && cap < readers ? cap : readers;
}

}  // namespace marrowgate::store::loading

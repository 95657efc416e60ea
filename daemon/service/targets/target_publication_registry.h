#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/capabilities/routed_authority_records.h"
#include "marrowgate/common/v1/common.pb.h"

namespace marrowgate::daemon {

// The lifecycle owner of a publication. The default owner (ensure_publication_defaults) has kind
// 0, the publication id as its id and the target key as its target.
struct WorkflowOwner {
  uint8_t owner_kind = 0;
  std::string owner_id;
  std::optional<std::string> target;
  std::optional<std::string> operation_id;
  std::optional<routed_authority::RoutedFencingContext> fencing;
};

// The publications of client-filled targets on this daemon, in memory: the right, minted for a
// client, to publish the bytes it wrote into its own memory as a replica of this daemon. One
// record per publication id; which publication is current for each target (`by_target`); a
// generation per target that moves up by one when another process takes the target over;
// unpublished records end at their expiry and are evicted past `max_records` (earliest expiry
// first, never the record just stored); a published record stays until it is taken out.
//
// Thread-safe: one mutex for every operation, never held while calling out. Records go in and
// come out as copies. Times are wall-clock instants from the injected clock; InfinitePast is
// "unset" for every time of a record.
class TargetPublicationRegistry {
 public:
  using Clock = std::function<absl::Time()>;

  struct Record {
    std::string publication_id;
    std::string target_key;  // make_publication_target_key
    uint64_t generation = 0;  // 0: assigned when stored
    std::string target_layout_hash;  // bytes
    common::v1::ArtifactSelection selection;
    common::v1::ByteSpaceRef byte_space;
    std::string group_version_set_id;  // empty for ordinary publications
    std::string group_part_id;
    std::string canonical_index;
    std::string canonical_index_digest;  // lower-case hex SHA-256 of canonical_index
    std::string device_uuid;
    int32_t owner_pid = 0;
    std::string daemon_id;
    std::string daemon_session_id;
    std::string binding_id;
    std::string binding_layout_id;
    std::string binding_value_id;
    uint64_t seal_generation = 0;
    std::string operation_id;  // may be empty
    absl::Time expires_at = absl::InfinitePast();
    std::string capability_id;  // "publication:" + publication_id
    uint64_t lease_id = 0;  // the operation lease that bounds the unpublished publication; 0: none
    bool published = false;
    std::string published_lease_id;
    std::string published_replica_id;
    std::string published_operation_id;
    uint64_t replica_lease_id = 0;  // the owner's use lease on the published replica
    absl::Time published_at = absl::InfinitePast();
    std::string retire_reason;
    absl::Time retired_at = absl::InfinitePast();
    std::optional<WorkflowOwner> owner;
    uint8_t recovery_class = 0;
    // The client's memory as the lease-in-place manager leases it (set by the minting side).
    std::vector<LeaseSegMeta> lease_segments;
    std::vector<RegisterStorageMeta> lease_storage;
  };

  // What a completed publish records.
  struct Published {
    std::string published_lease_id;
    std::string published_replica_id;
    uint64_t replica_lease_id = 0;
    absl::Time published_at = absl::InfinitePast();
    // The record's operation id as the publish read it; none keeps the stored one.
    std::optional<std::string> operation_id;
  };

  TargetPublicationRegistry(uint64_t max_records, absl::Duration record_ttl,
                            Clock clock = &absl::Now);
  TargetPublicationRegistry(const TargetPublicationRegistry&) = delete;
  TargetPublicationRegistry& operator=(const TargetPublicationRegistry&) = delete;

  // Stores `record` (a new one or over the record of its id), making it its target's current
  // publication; fills a zero generation and an unset expiry. Returns the stored copy.
  Record upsert(Record record);
  // As upsert, for a publication id not yet held: AlreadyExists "publication_id already exists".
  // Remembering a publication uses this: an overwrite of a published record leaves its replica's
  // use lease named by no record (retirement can no longer release it, so the replica stays
  // until its client exits), and the old operation lease's end revokes the capability that the
  // new record holds under the same id.
  absl::StatusOr<Record> insert(Record record);
  // The record of the id; with `check_expiry`, none for an unpublished record past its expiry.
  std::optional<Record> find_active(std::string_view publication_id, absl::Time now,
                                    bool check_expiry) const;
  // The target's current record, under the same rule.
  std::optional<Record> find_active_for_target(std::string_view target_key, absl::Time now,
                                               bool check_expiry) const;
  // Marks the record published with these ids; none when the id is absent. With
  // `published.operation_id`, an operation id that another request adopted while this publish ran
  // (that request was refused as a publish in progress) is replaced by the one the publish read.
  std::optional<Record> mark_published(std::string_view publication_id,
                                       std::string_view published_operation_id,
                                       const Published& published);
  // Binds an operation id to a publication that has none, by compare-and-set: only while the
  // stored record is unpublished and its operation id empty (its owner then names the operation
  // and moves with it). Returns the stored record as it now is, updated or not; none when absent.
  std::optional<Record> adopt_operation_id(std::string_view publication_id,
                                           std::string_view operation_id);
  // Removes the record (and its target entry when that names it); the removed copy carries the
  // reason and the time. None when absent.
  std::optional<Record> take(std::string_view publication_id, std::string_view retire_reason);
  void erase(std::string_view publication_id);

  size_t size() const;

 private:
  // The generation `record` gets: its target's current generation, one more when another
  // process owns the target now.
  uint64_t next_generation_(const Record& record) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void prune_expired_(absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void evict_over_cap_(std::string_view keep) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void remove_(std::string_view publication_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Record store_(Record record, absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<Record> active_(const Record* record, absl::Time now, bool check_expiry) const;

  const uint64_t max_records_;  // 0: no eviction
  const absl::Duration record_ttl_;
  const Clock clock_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Record> records_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::string> by_target_ ABSL_GUARDED_BY(mu_);
};

// The key of a publication target: the selection (artifact id, view id, layout hash, selection
// hash, view subset hash, tensor names in order), the byte space, the target layout hash and the
// device UUID, each field framed (8-byte big-endian length, then its bytes) so that no field's
// text can run into the next, hashed to lower-case hex SHA-256. Equal keys: the same target.
std::string make_publication_target_key(const common::v1::ArtifactSelection& selection,
                                        const common::v1::ByteSpaceRef& byte_space,
                                        std::string_view target_layout_hash,
                                        std::string_view device_uuid);

// Whether a binding value of this selection (no tensor names, no view subset) is published whole,
// under make_canonical_publication_selection.
bool publishes_whole_value(const common::v1::ArtifactSelection& selection);

// The selection a whole value is published under: `artifact_id` (its source artifact), the
// logical layout hash of its normalised canonical index and the selection hash of no view,
// whatever form (a bare artifact id, say) the client named the value by.
common::v1::ArtifactSelection make_canonical_publication_selection(
    std::string_view artifact_id, std::string_view normalised_index);

}  // namespace marrowgate::daemon

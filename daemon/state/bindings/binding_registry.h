#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/process_owner.h"
#include "daemon/state/lease_in_place/lip_commit_result.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::common::memory {
class GpuDeviceMemory;
}  // namespace marrowgate::common::memory

namespace marrowgate::daemon {

// One value staged for a group realization, not yet current. The registry reads the fields its
// checks name and copies the rest whole for the acquirers.
struct StagedBindingValue {
  std::string transaction_id;
  std::string version_set_id;
  std::string part_id;
  std::string binding_value_id;  // the map key
  std::string staging_token;     // an acquirer must present it; compared in constant time
  uint64_t staging_epoch = 0;    // non-zero
  std::string daemon_id;         // default: the binding's
  std::string daemon_session_id;  // default: the binding's
  std::string operation_id;
  std::shared_ptr<common::memory::GpuDeviceMemory> allocation;  // keeps the memory alive
  std::array<uint8_t, 64> ipc_handle{};
  marrowgate::common::v1::ArtifactSelection selection;
  std::string source_artifact_id;  // default: the selection's artifact id
  std::string value_index_bytes;
  std::string canonical_index_json;
  marrowgate::daemon::v2::TargetLayout target_layout;
  std::string target_index_bytes;
  std::string target_layout_hash;
  std::string tensor_schema_hash;
  std::string layout_key;
  std::vector<marrowgate::daemon::v2::TensorPayloadDescriptor> payloads;
  uint64_t target_total_size = 0;
  uint64_t expected_seal_generation = 0;  // 0: no check
  int32_t verification_state = 0;
  std::string verification_failure_reason;
  std::string local_serving_ref;
  absl::Time staged_at = absl::InfinitePast();  // never: set to the time of staging
  absl::Time expires_at = absl::InfiniteFuture();  // none: never expires
};

// The publication of one current value of a binding as a replica of this daemon (set when the
// publish completes, cleared when the publication ends).
struct BindingPublicationMarker {
  std::string binding_id;
  std::string binding_layout_id;
  std::string binding_value_id;
  uint64_t seal_generation = 0;
  std::string publication_id;
  std::string lease_id;
  std::string replica_id;
  std::string operation_id;
};

// The daemon's one in-memory table of bindings: named targets in GPU memory that successive
// values (artifacts) are placed into. It decides the shared rules (attachment, retirement and
// erasure, the acquire checks, staged values); the binding calls read and write a record's
// fields directly while they hold the record's mutex.
//
// Thread-safety: the registry mutex guards the map; each record's mutex guards the record. The
// registry mutex is taken first where both are held (find by local serving ref); everywhere else
// an operation takes a handle under the registry mutex and locks the record after releasing it.
// Bulk operations copy the handles and visit the records afterwards. A record outlives its
// erasure while a caller still holds a handle. Failing operations change nothing. Times are wall
// clock, supplied by the caller.
class BindingRegistry {
 public:
  static constexpr int32_t kKindOrdinary = 0;
  static constexpr int32_t kKindServingPrefetch = 1;

  struct Record {
    absl::Mutex mu;

    // Identity.
    std::string binding_id;  // immutable once inserted
    std::string binding_layout_id ABSL_GUARDED_BY(mu);
    // The owner is a process: its pid with the start time and pidfs inode recorded when the
    // binding was made (set_owner), so that the exit of a dead process under a reused pid closes
    // its bindings and nothing of the process that took the pid.
    int32_t owner_pid ABSL_GUARDED_BY(mu) = 0;
    std::optional<uint64_t> owner_start_time ABSL_GUARDED_BY(mu);
    std::optional<uint64_t> owner_pidfs_inode ABSL_GUARDED_BY(mu);
    int32_t creator_pid ABSL_GUARDED_BY(mu) = 0;
    int32_t device_index ABSL_GUARDED_BY(mu) = -1;
    std::string device_uuid ABSL_GUARDED_BY(mu);
    int32_t ownership ABSL_GUARDED_BY(mu) = 0;  // BindingOwnership: 1 daemon, 2 client
    int32_t state ABSL_GUARDED_BY(mu) = 0;      // BindingState; ready is 2 or 3
    int32_t kind ABSL_GUARDED_BY(mu) = kKindOrdinary;

    // Flags and counters.
    bool has_copy_plan ABSL_GUARDED_BY(mu) = false;
    bool closed ABSL_GUARDED_BY(mu) = false;
    bool retained ABSL_GUARDED_BY(mu) = false;
    int32_t lease_holds ABSL_GUARDED_BY(mu) = 0;
    int32_t attachment_refs ABSL_GUARDED_BY(mu) = 0;

    // Memory.
    std::unique_ptr<common::memory::GpuDeviceMemory> device_allocation ABSL_GUARDED_BY(mu);
    std::array<uint8_t, 64> ipc_handle ABSL_GUARDED_BY(mu){};
    marrowgate::common::v1::ArtifactSelection source_selection ABSL_GUARDED_BY(mu);

    // Current value.
    marrowgate::common::v1::ArtifactSelection selection ABSL_GUARDED_BY(mu);
    marrowgate::daemon::v2::TargetLayout target_layout ABSL_GUARDED_BY(mu);
    std::string target_index_bytes ABSL_GUARDED_BY(mu);
    std::string target_layout_hash ABSL_GUARDED_BY(mu);
    std::string tensor_schema_hash ABSL_GUARDED_BY(mu);
    std::string source_artifact_id ABSL_GUARDED_BY(mu);
    std::string value_index_bytes ABSL_GUARDED_BY(mu);
    std::string publication_token ABSL_GUARDED_BY(mu);  // a capability token; never logged
    std::string binding_value_id ABSL_GUARDED_BY(mu);
    uint64_t seal_generation ABSL_GUARDED_BY(mu) = 0;
    std::optional<CommitLeaseResult> commit_lease_result ABSL_GUARDED_BY(mu);
    int32_t verification_state ABSL_GUARDED_BY(mu) = 0;
    std::string verification_job_id ABSL_GUARDED_BY(mu);
    std::string source_artifact_ref ABSL_GUARDED_BY(mu);
    std::string local_serving_ref ABSL_GUARDED_BY(mu);
    std::string serving_artifact_id ABSL_GUARDED_BY(mu);
    std::string verification_failure_reason ABSL_GUARDED_BY(mu);
    // The value names an artifact on the client's word only (its bytes were not hashed here).
    bool value_claimed ABSL_GUARDED_BY(mu) = false;
    // A refill writes the memory: no other writer, promotion or contribution meanwhile.
    bool refill_in_progress ABSL_GUARDED_BY(mu) = false;

    // Serving.
    std::string daemon_id ABSL_GUARDED_BY(mu);
    std::string daemon_session_id ABSL_GUARDED_BY(mu);
    marrowgate::operation::v1::ServingBindingMemberRef member ABSL_GUARDED_BY(mu);
    std::string serving_build_digest ABSL_GUARDED_BY(mu);
    std::string reservation_capability_id ABSL_GUARDED_BY(mu);  // compared in constant time
    absl::Time reservation_expires_at ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();

    // Update.
    uint64_t update_epoch_counter ABSL_GUARDED_BY(mu) = 0;
    std::string update_epoch ABSL_GUARDED_BY(mu);

    // Copy plan.
    marrowgate::daemon::v2::CopyPlan copy_plan ABSL_GUARDED_BY(mu);
    std::vector<marrowgate::daemon::v2::MappedTensorSpec> dst_tensors ABSL_GUARDED_BY(mu);
    std::vector<marrowgate::daemon::v2::TensorPayloadDescriptor> payloads ABSL_GUARDED_BY(mu);

    // Times: never is InfinitePast, none is InfiniteFuture.
    absl::Time current_value_set_at ABSL_GUARDED_BY(mu) = absl::InfinitePast();
    absl::Time first_attached_at ABSL_GUARDED_BY(mu) = absl::InfinitePast();
    absl::Time last_attached_at ABSL_GUARDED_BY(mu) = absl::InfinitePast();
    absl::Time unacquired_deadline ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();
    // A retained binding held by no acquirer is retired once this passes: it is pushed to the
    // infinite future by each acquisition and set idle_ttl after the last release.
    absl::Time idle_deadline ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();
    absl::Duration idle_ttl ABSL_GUARDED_BY(mu) = absl::InfiniteDuration();
    absl::Time materialization_deadline ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();

    // Retirement.
    bool retired ABSL_GUARDED_BY(mu) = false;
    std::string retire_reason ABSL_GUARDED_BY(mu);

    // The publication of the current value, when one was published.
    std::optional<BindingPublicationMarker> publication_marker ABSL_GUARDED_BY(mu);

    // Values not yet current, by binding_value_id, and why the last one dropped went.
    absl::flat_hash_map<std::string, StagedBindingValue> staged_values ABSL_GUARDED_BY(mu);
    std::string last_staged_drop_reason ABSL_GUARDED_BY(mu);

    common::ProcessOwner owner() const ABSL_SHARED_LOCKS_REQUIRED(mu) {
      return {owner_pid, owner_start_time, owner_pidfs_inode};
    }
    void set_owner(const common::ProcessOwner& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      owner_pid = owner.pid;
      owner_start_time = owner.start_time;
      owner_pidfs_inode = owner.pidfs_inode;
    }

    Record();
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
  };
  using RecordHandle = std::shared_ptr<Record>;

  BindingRegistry() = default;
  BindingRegistry(const BindingRegistry&) = delete;
  BindingRegistry& operator=(const BindingRegistry&) = delete;

  absl::Status insert(RecordHandle record);
  absl::StatusOr<RecordHandle> find(std::string_view binding_id) const;
  absl::StatusOr<RecordHandle> find_by_local_serving_ref(std::string_view local_serving_ref) const;

  // Closes the binding; false when it is absent.
  bool close(std::string_view binding_id);
  absl::Status retire(std::string_view binding_id, std::string_view reason);
  void release_lease_hold(std::string_view binding_id);
  // The bindings the owner owns are closed (a retained serving prefetch binding survives, losing
  // its owner); bindings of another process under the same pid stay. Pids of 0 or less do
  // nothing.
  void on_process_exit(const common::ProcessOwner& owner);

  // Adds `value` (its defaults filled in place).
  absl::Status stage_value(std::string_view binding_id, StagedBindingValue& value, absl::Time now);
  absl::StatusOr<StagedBindingValue> get_staged_value(std::string_view binding_id,
                                                      std::string_view binding_value_id) const;
  // Drops a staged value for `reason`, recorded on the binding (last_staged_drop_reason) and
  // logged. Refused while the binding is attached; NotFound when there is no such value.
  absl::Status abort_staged_value(std::string_view binding_id, std::string_view binding_value_id,
                                  std::string_view reason);

  // The serving acquire by reference: checks, then (separately) one attachment on.
  absl::Status validate_binding_value_ref(const marrowgate::daemon::v2::AcquireBindingValueRequest& request,
                                          absl::Time now) const;
  absl::Status attach_retained(std::string_view binding_id, absl::Time now);
  // The same on a record the caller has found and holds locked, so that what it checked and
  // copied is what the attachment is recorded on. A retained binding that is not ready (being
  // written) is refused: its memory would reach a reader while its bytes change.
  static absl::Status attach_retained_locked(Record& record, absl::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(record.mu);
  absl::Status acquire_binding_value_ref(
      const marrowgate::daemon::v2::AcquireBindingValueRequest& request, absl::Time now);

  // The acquire of a staged value of a group realization. The staging token (and, for serving
  // bindings, the reservation capability) admits the caller; a declared caller_pid is only a
  // consistency check.
  absl::Status validate_group_realization_acquire(
      const marrowgate::daemon::v2::AcquireBindingValueRequest& request, absl::Time now) const;
  absl::Status acquire_staged_value_ref(
      const marrowgate::daemon::v2::AcquireBindingValueRequest& request, absl::Time now);

  void release_attachment(std::string_view binding_id, absl::Time now);

  // Records the publication of the binding's current value, by compare-and-set under the record's
  // mutex: the current value must still be the marker's (FailedPrecondition "binding current value
  // changed before publish completion") and no other publication may hold it (FailedPrecondition
  // "binding current value is already published; call retire() first"). NotFound for an unknown
  // binding.
  absl::Status mark_binding_current_value_published(std::string_view binding_id,
                                                    BindingPublicationMarker marker);
  // Removes the marker when it names this publication.
  void clear_binding_publication_marker(std::string_view binding_id,
                                        std::string_view publication_id);

  // Sweeps and bulk operations; each returns how many it changed. A maximum or limit of 0 means
  // none.
  // Retired for "materialization_timeout", "unacquired_ttl" or "idle_ttl", in that order.
  size_t retire_expired_retained(absl::Time now);
  size_t expire_staged_values(absl::Time now, size_t max);
  std::vector<std::string> list_staged_transaction_ids(size_t limit) const;
  // The staged values of a group transaction, from the unattached bindings; `reason` is recorded
  // on each binding that lost one.
  size_t drop_group_staged_values(std::string_view transaction_id, std::string_view reason,
                                  size_t max);
  // Every staged value, attached bindings too (shutdown); `reason` as above.
  size_t clear_all_staged_values(std::string_view reason);

  size_t size() const;

 private:
  std::vector<RecordHandle> snapshot_() const;
  // Erases the entry when the record is closed or retired, not retained and unheld; the entry
  // must still name this record.
  void erase_if_unreferenced_(const RecordHandle& record);

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, RecordHandle> bindings_ ABSL_GUARDED_BY(mu_);
};

// Whether the record's current value is held by a publication other than `publication_id`.
bool current_value_published_elsewhere(const BindingRegistry::Record& record,
                                       std::string_view publication_id)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu);

namespace binding_registry {
// InvalidArgument "<field_name> is required" for an empty value.
absl::Status require_non_empty(std::string_view value, std::string_view field_name);
}  // namespace binding_registry

}  // namespace marrowgate::daemon

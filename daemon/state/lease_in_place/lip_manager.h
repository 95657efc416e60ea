#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "core/common/process_owner.h"
#include "core/cuda/cuda_ipc.h"
#include "daemon/state/lease_in_place/lip_commit_result.h"
#include "daemon/state/lease_in_place/lip_store.h"
#include "daemon/state/sessions/kernel_store.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class RegionRegistry;

struct LipLeaseKey {
  std::string artifact_id;
  std::string view_id;  // empty for committed leases of whole artifacts
  int32_t device_id = 0;

  friend bool operator==(const LipLeaseKey&, const LipLeaseKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const LipLeaseKey& key) {
    return H::combine(std::move(h), key.artifact_id, key.view_id, key.device_id);
  }
};

struct LeaseSegMeta {
  std::string storage_id;
  uint64_t storage_offset = 0;
  uint64_t artifact_offset = 0;
  uint64_t length = 0;
};

struct RegisterStorageMeta {
  std::string storage_id;
  int32_t device_id = 0;
  std::string cuda_ipc_handle;  // empty for a region storage
  uint64_t storage_length = 0;
  std::string region_id;
  uint64_t mapping_base_offset = 0;
};

struct RegisterTensorAliasMeta {
  std::string name;
  std::string storage_id;
  uint64_t storage_offset = 0;
  uint64_t logical_length = 0;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;
  std::string dtype;
};

// One lease of client GPU memory held in place.
struct LipLease {
  std::string registration_id;
  std::string artifact_id;
  std::string view_id;
  std::string client_artifact_id;
  int32_t id_kind = 1;  // 1 MI2, 2 CGID
  int32_t device_id = 0;
  // The owner is a process: its pid with the start time and pidfs inode read when the lease was
  // made, so that a process that takes a dead owner's pid neither keeps the lease alive nor ends
  // it, and the sweep takes the lease once its pid names another process.
  int32_t owner_pid = 0;
  std::optional<uint64_t> owner_start_time;
  std::optional<uint64_t> owner_pidfs_inode;
  uint32_t ttl_ms = 0;        // 0: no expiry
  int64_t expires_at_ns = 0;  // steady clock; 0: never
  uint64_t epoch = 0;
  uint64_t total_size = 0;
  std::string canonical_index_json;
  std::vector<LeaseSegMeta> segments;
  std::vector<RegisterStorageMeta> storages;
  std::vector<RegisterTensorAliasMeta> aliases;
  std::string verification_json;

  common::ProcessOwner owner() const { return {owner_pid, owner_start_time, owner_pidfs_inode}; }
};

// Where the bytes of a tensor key lie in one export's mappings.
struct LipTensorPlacement {
  uint64_t address = 0;
  uint64_t bytes = 0;
  int32_t device_id = 0;
  bool operator==(const LipTensorPlacement&) const = default;
};

// What one export of a lease keeps open: its IPC mappings (closed when the record is destroyed),
// the communicator tensors registered for it (sizes empty for staged exports) and the region
// references it took. Destroying it neither unregisters the tensors nor releases the references:
// the manager does both first. Move-only.
struct LipLeaseResources {
  LipLeaseKey key;
  std::vector<cuda::IpcMapping> mappings;
  std::vector<std::string> tensor_keys;
  std::vector<uint64_t> tensor_sizes;
  RegionRegistry* region_registry = nullptr;
  absl::flat_hash_map<std::string, uint32_t> region_refs;
  // Staged exports: where each chunk key's bytes lie in this export's mappings, parallel to
  // tensor_keys (the key may be registered over another export's memory, see staged_chunks_).
  std::vector<LipTensorPlacement> placements;
};

// A lease made readable by peers: one communicator tensor per segment, in artifact order.
struct RoutableLeaseExport {
  LipLeaseKey key;
  std::vector<std::string> tensor_keys;
  std::vector<uint64_t> tensor_sizes;
};

// One routable export as the worker reports it.
struct LipExportEntry {
  std::string artifact_id;
  std::string view_id;
  int32_t device_id = 0;
  uint64_t total_size = 0;
  std::vector<std::string> tensor_keys;
  std::vector<uint64_t> tensor_sizes;
};

// The communicator key of one piece of a lease: "<artifact>_view_<view>_<name>", or
// "<artifact>_<name>" without a view.
std::string make_lease_tensor_key(std::string_view artifact_id, std::string_view view_id,
                                  std::string_view name);

// The canonical tensor index built from tensor aliases: each alias at its storage's artifact
// offset and size with its own shape, stride, dtype and storage offset, names in byte order.
// Empty when `storages` or `aliases` is empty. Errors: InvalidArgument "conflicting
// artifact_offset for storage_id=<id>", "duplicate tensor alias name: <name>", "missing storage
// entry for alias storage_id=<id>", "missing segment entry for storage_id=<id>"; OutOfRange
// "alias <name> exceeds storage bounds (...)".
absl::StatusOr<std::string> rebuild_canonical_index_from_aliases(
    absl::Span<const LeaseSegMeta> segments, absl::Span<const RegisterStorageMeta> storages,
    absl::Span<const RegisterTensorAliasMeta> aliases);

// The lease-in-place table: client GPU memory the daemon serves as artifacts without copying.
// It holds the table, its registration index and quiesced keys, commits and their results,
// routable leases and staged transport exports (leased memory registered with the communicator
// for peers), the device and host copies of leased memory, revocation, the owner-matched
// revocation of a commit lease's finalizer, the dead-owner sweep, keep-alive, TTL extension,
// quiescing and the lookups. A commit opens client memory only while it hashes it; an export keeps
// its mappings, tensors and region references in a resources record until the lease ends (or,
// for a staged export, until its token is released or its lease ends).
//
// Thread-safe: one mutex over the lease tables, one over the resources records and replica ids,
// one over the staged exports; never two at once, and none across a Global Store, communicator
// or region registry call, except that the staged exports' mutex is held while their chunk
// tensors are registered and unregistered (so two exports sharing a chunk key stay consistent).
// Expiry is steady-clock nanoseconds; a lease is expired when 0 < expires_at_ns < now.
class LipManager final : public ILeaseInPlaceOwners {
 public:
  using SteadyNanos = std::function<int64_t()>;

  // `store` and `regions` may be null: without a store there is no communicator (exports answer
  // Unavailable "communication engine not enabled") and no registration backend.
  LipManager(std::shared_ptr<ILipStore> store, RegionRegistry* regions, SteadyNanos now_ns = {});
  ~LipManager() override;
  LipManager(const LipManager&) = delete;
  LipManager& operator=(const LipManager&) = delete;

  void set_global_store_client(std::shared_ptr<store::components::IGlobalStoreClient> client);

  struct BuildCommitLeaseOptions {
    // Start of one contiguous device buffer holding the whole artifact on the lease's device;
    // never null when set.
    std::optional<const void*> direct_gpu_hash;
    bool require_gpu_identity_hash = false;
  };

  // What a commit result is built from: leased memory of `owner` on `device_id` (segments
  // tiling [0, total_size) over the client's storages), its tensors, and what the client says of
  // the artifact. The texts and lists are the caller's, read during the call only.
  struct BuildCommitLeaseRequest {
    int32_t device_id = 0;
    // The process whose regions the storages may name (pid 0: any owner's).
    common::ProcessOwner owner;
    uint64_t total_size = 0;
    // 1 (mi2): the identity is hashed from the memory, as it is when `client_artifact_id` is
    // empty; any other kind takes `client_artifact_id`.
    int32_t id_kind = 0;
    std::string_view client_artifact_id;
    // The client's canonical index, used as given unless the call has storages and aliases
    // (then the index is rebuilt from the aliases).
    std::string_view tensor_index_data;
    std::string_view tensor_index_key;
    absl::Span<const LeaseSegMeta> segments;
    absl::Span<const RegisterStorageMeta> storages;
    absl::Span<const RegisterTensorAliasMeta> aliases;
    // An identity to take instead of one of its own, once it names the index hashed here.
    std::optional<CommitLeaseResult> identity_override;
    BuildCommitLeaseOptions options;
  };

  // The identity, canonical index and spot-check words of leased memory. Opens the storages for
  // the call only and changes no table. Runs under no lock.
  absl::StatusOr<CommitLeaseResult> build_commit_lease_result(
      const BuildCommitLeaseRequest& request) const;

  // A finished registration to commit: the fields of a BuildCommitLeaseRequest, with the lease's
  // registration id, lifetime and epoch, and the lists the lease takes over.
  struct CommitLeaseRequest {
    std::string_view registration_id;
    int32_t device_id = 0;
    // The lease's owner, as the caller recorded it when it first verified the owner's pid (at a
    // registration's begin, in a binding's record). Read again here, a pid whose process died and
    // was taken by another would give the newcomer the lease.
    common::ProcessOwner owner;
    // 0: the lease never expires.
    uint32_t ttl_ms = 0;
    uint64_t epoch = 0;
    uint64_t total_size = 0;
    int32_t id_kind = 0;
    std::string_view client_artifact_id;
    std::string_view tensor_index_data;
    std::string_view tensor_index_key;
    // Moved into the lease once it is stored; a refused commit leaves them here.
    std::vector<LeaseSegMeta> segments;
    std::vector<RegisterStorageMeta> storages;
    std::vector<RegisterTensorAliasMeta> aliases;
    std::optional<CommitLeaseResult> identity_override;
    BuildCommitLeaseOptions options;
  };

  // Turns a finished registration into a committed lease under {artifact id, "", device}, whose
  // canonical index is the one of the built result. AlreadyExists "lease already exists for
  // artifact on device (pid=<owner>)" while an unexpired lease holds the key.
  absl::StatusOr<CommitLeaseResult> commit_lease_in_place(CommitLeaseRequest& request);

  // Stores `lease` under `key` unless an unexpired lease holds the key (AlreadyExists "lease
  // already exists for <what> on device (pid=<owner>)"), in one critical section. A lease it
  // overwrites (expired) loses its registration ids, so revoking the old id cannot end the new
  // lease. `what` is "artifact" for commits, "view" for routable leases.
  absl::Status register_lease(const std::string& registration_id, const LipLeaseKey& key,
                              LipLease lease, std::string_view what = "artifact");

  // A lease of a view (or, with an empty `view_id`, a whole artifact) of client memory: the
  // lease's key {artifact_id, view_id, device_id}, owner, lifetime and epoch, and its segments
  // (one whole storage each; together tiling [0, total_size)).
  struct RoutableViewLeaseRequest {
    std::string_view registration_id;
    std::string_view artifact_id;
    int32_t device_id = 0;
    std::string_view view_id;
    // The lease's owner, as the caller recorded it (see CommitLeaseRequest::owner).
    common::ProcessOwner owner;
    // 0: the lease never expires.
    uint32_t ttl_ms = 0;
    uint64_t epoch = 0;
    uint64_t total_size = 0;
    absl::Span<const LeaseSegMeta> segments;
    // Moved into the lease once it is stored; a refused call leaves them here.
    std::vector<RegisterStorageMeta> storages;
  };

  // Creates the lease and registers each segment as a communicator tensor
  // "..._GPU<device>_view_seg_<n>". What an expired lease under the key had built is undone before
  // anything is registered.
  absl::StatusOr<RoutableLeaseExport> create_routable_view_lease(RoutableViewLeaseRequest& request);
  // Makes a committed lease routable ("..._GPU<device>_seg_<n>"); a second call returns the first's
  // export.
  absl::StatusOr<RoutableLeaseExport> export_committed_lease(std::string_view registration_id);
  // Unexpired leases with a routable export.
  std::vector<LipExportEntry> list_routable_exports() const;

  // Registers the requested chunks of `lease` (a copy the caller found) for a peer's transport
  // lock and returns its lock token, "lipx_" + 32 random hex digits. `store` supplies the
  // communicator and the chunk size. An export whose key is quiesced, or whose lease ends, while
  // it is being made undoes itself (FailedPrecondition).
  absl::StatusOr<std::string> create_staged_export(const LipLease& lease,
                                                   absl::Span<const uint32_t> chunk_indices,
                                                   ILipStore* store);
  // The same under a token the caller drew with new_staged_export_token, so that it can count
  // the export before the export is made (AlreadyExists when a live export holds the token).
  absl::StatusOr<std::string> create_staged_export(const LipLease& lease,
                                                   absl::Span<const uint32_t> chunk_indices,
                                                   ILipStore* store, std::string token);
  // A fresh staged export token; the OS random source's failure when it has none to give.
  static absl::StatusOr<std::string> new_staged_export_token();
  // NotFound "unknown lock token". A chunk key another live export holds stays registered.
  absl::Status release_staged_export(const std::string& token, ILipStore* store);
  // True once no staged export of `key` is left; false when `deadline` (wall clock) passes.
  bool wait_for_staged_exports_drained(const LipLeaseKey& key, absl::Time deadline) const;

  // A daemon replica of leased memory on `device_id`: a registration on that device filled from
  // the segments (one whole storage each, chunk-aligned), every byte no segment covers zeroed, and
  // committed. Returns the 64-byte IPC handle of the copy. A failure aborts the registration.
  absl::StatusOr<std::string> copy_lease_to_device(int32_t device_id,
                                                   const std::string& canonical_index_json,
                                                   uint64_t total_size,
                                                   const common::ProcessOwner& owner,
                                                   absl::Span<const LeaseSegMeta> segments,
                                                   absl::Span<const RegisterStorageMeta> storages);
  using HostChunkConsumer = std::function<absl::Status(const uint8_t* data, uint64_t size)>;
  // Bytes [offset, offset + length) of the artifact's active lease, handed to `consumer` in
  // pieces of at most `chunk_bytes` through one host buffer. The thread's device is kept.
  absl::Status copy_range_to_host(std::string_view artifact_id, uint64_t offset, uint64_t length,
                                  uint64_t chunk_bytes, const HostChunkConsumer& consumer,
                                  std::optional<std::string_view> view_id = std::nullopt);

  // NotFound "registration_id not found". Undoes the lease's replica, exports and staged exports.
  absl::Status revoke(const std::string& registration_id);
  bool revoke_commit_lease_if_owner_matches(
      const std::string& artifact_id, int32_t device_id, const common::ProcessOwner& owner,
      std::optional<std::string_view> view_id = std::nullopt) override;
  // Takes the expired leases and those whose owner is gone: no process under its pid, or one
  // started at another time than the owner.
  void sweep_dead_owners() override;
  // NotFound "registration_id not found" / "lease not found"; PermissionDenied "owner_pid
  // mismatch". The registration id names the lease; the owner must be the lease's.
  absl::Status keepalive_lease(const std::string& registration_id,
                               const common::ProcessOwner& owner, uint64_t epoch, uint32_t ttl_ms);
  // Extends the lease under exactly `key` (device included), not the first lease of the artifact
  // and view: a first match can extend another GPU's lease than the one being locked or retired,
  // and bring an expired lease, whose client memory may be gone, back to life. NotFound
  // "no active lease for artifact"; ttl 0 changes nothing.
  absl::Status extend_lease_ttl(const LipLeaseKey& key, uint32_t ttl_ms);
  void quiesce(const LipLeaseKey& key);
  bool is_quiesced(const LipLeaseKey& key) const;
  void remember_registration_id(const std::string& registration_id, std::string replica_id);

  std::optional<LipLease> find_lease(const LipLeaseKey& key) const;
  std::optional<LipLease> find_active_lease_for_artifact(
      std::string_view artifact_id, std::optional<std::string_view> view_id = std::nullopt) const;
  std::vector<LipLease> list_active_leases_for_artifact(
      std::string_view artifact_id, std::optional<std::string_view> view_id = std::nullopt) const;
  bool has_active_lease(std::string_view artifact_id, int32_t device_id,
                        std::optional<std::string_view> view_id = std::nullopt) const;
  std::optional<LipLeaseKey> find_lease_key_for_registration(
      const std::string& registration_id) const;
  std::optional<std::string> find_registration_id(const LipLeaseKey& key) const;

  // How much the manager holds, table by table (for leak checks).
  struct Census {
    size_t leases = 0;
    size_t registrations = 0;
    size_t resources = 0;
    size_t staged_exports = 0;
  };
  Census census() const;

 private:
  bool expired_(const LipLease& lease, int64_t now) const {
    return lease.expires_at_ns > 0 && lease.expires_at_ns < now;
  }
  void erase_registrations_of_(const LipLeaseKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(leases_mu_);
  // The outside half of ending the lease of `key`: its Global Store replica, its routable export
  // and its staged exports. Takes the records out under their mutexes, undoes them with none.
  void undo_outside_(const LipLeaseKey& key, const char* where);
  // Unregisters the record's tensors and gives back its region references.
  void release_resources_(LipLeaseResources record, const char* where);
  // Gives back a staged export taken out of the table: its chunk keys that no remaining export
  // holds are unregistered, a key registered over its memory that another export holds is moved
  // over that export's memory, and its region references are released.
  void release_staged_locked_(LipLeaseResources record, ILipStore::Communicator* comm)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(staged_mu_);
  // The chunk key `key` of an export leaving the table, whose bytes lie at `placement` in it.
  void withdraw_staged_chunk_locked_(const std::string& key, const LipTensorPlacement& placement,
                                     ILipStore::Communicator* comm)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(staged_mu_);
  // Waits until no export of `key` is being built, then marks it built by this call.
  void begin_building_(const LipLeaseKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(leases_mu_);
  void end_building_(const LipLeaseKey& key);
  // Stores the export's record once its lease (of `registration_id`) still stands; otherwise
  // gives it back and fails.
  absl::Status store_resources_(const std::string& registration_id, LipLeaseResources record);

  const std::shared_ptr<ILipStore> store_;
  RegionRegistry* const regions_;
  const SteadyNanos now_ns_;
  std::shared_ptr<store::components::IGlobalStoreClient> global_store_;  // set once at start

  mutable absl::Mutex leases_mu_;
  absl::flat_hash_map<LipLeaseKey, LipLease> leases_ ABSL_GUARDED_BY(leases_mu_);
  absl::flat_hash_map<std::string, LipLeaseKey> registrations_ ABSL_GUARDED_BY(leases_mu_);
  absl::flat_hash_set<LipLeaseKey> quiesced_ ABSL_GUARDED_BY(leases_mu_);
  // Keys whose routable export is being built; calls for one key run one after the other, so two
  // never register the same tensor keys at once.
  absl::flat_hash_set<LipLeaseKey> building_ ABSL_GUARDED_BY(leases_mu_);

  mutable absl::Mutex resources_mu_;
  absl::flat_hash_map<LipLeaseKey, LipLeaseResources> lease_resources_
      ABSL_GUARDED_BY(resources_mu_);
  absl::flat_hash_map<LipLeaseKey, std::string> replica_ids_ ABSL_GUARDED_BY(resources_mu_);

  mutable absl::Mutex staged_mu_;
  absl::flat_hash_map<std::string, LipLeaseResources> staged_exports_ ABSL_GUARDED_BY(staged_mu_);
  // Chunk key -> the memory its registration reads: that of one export in staged_exports_ that
  // holds the key. Chunk keys name no device, so exports of one artifact from leases on two
  // devices (or two exports of one lease) hold one key; it must never read an export's memory
  // once that export has closed it.
  absl::flat_hash_map<std::string, LipTensorPlacement> staged_chunks_ ABSL_GUARDED_BY(staged_mu_);
};

}  // namespace marrowgate::daemon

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
#include "absl/types/span.h"
#include "daemon/state/kernel_store.h"
#include "daemon/state/lip_commit_result.h"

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
  int32_t owner_pid = 0;
  uint32_t ttl_ms = 0;        // 0: no expiry
  int64_t expires_at_ns = 0;  // steady clock; 0: never
  uint64_t epoch = 0;
  uint64_t total_size = 0;
  std::string canonical_index_json;
  std::vector<LeaseSegMeta> segments;
  std::vector<RegisterStorageMeta> storages;
  std::vector<RegisterTensorAliasMeta> aliases;
  std::string verification_json;
};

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
// This part holds the table, its registration index and quiesced keys, commits and their
// results, the storing of a lease, revocation, the owner-matched revocation of a commit lease's
// finalizer, the dead-owner sweep, keep-alive, TTL extension, quiescing and the lookups. Routable
// and staged exports and the device and host copies are not built yet. A commit opens client
// memory only while it hashes it; a committed lease keeps no mapping or region reference.
//
// Thread-safe: one mutex over the tables and a second over the recorded replica ids, never held
// together and never across a Global Store or region registry call. Expiry is steady-clock
// nanoseconds; a lease is expired when 0 < expires_at_ns < now.
class LipManager final : public ILeaseInPlaceOwners {
 public:
  using SteadyNanos = std::function<int64_t()>;

  // `regions` may be null.
  explicit LipManager(RegionRegistry* regions, SteadyNanos now_ns = {});
  LipManager(const LipManager&) = delete;
  LipManager& operator=(const LipManager&) = delete;

  void set_global_store_client(std::shared_ptr<store::components::IGlobalStoreClient> client);

  struct BuildCommitLeaseOptions {
    // Start of one contiguous device buffer holding the whole artifact on the lease's device;
    // never null when set.
    std::optional<const void*> direct_gpu_hash;
    bool require_gpu_identity_hash = false;
  };

  // The identity, canonical index and spot-check words of leased memory. Opens the storages for
  // the call only and changes no table. Runs under no lock.
  absl::StatusOr<CommitLeaseResult> build_commit_lease_result(
      int32_t device_id, int32_t owner_pid, uint64_t total_size, int32_t id_kind,
      const std::string& client_artifact_id, const std::string& tensor_index_data,
      const std::string& tensor_index_key, absl::Span<const LeaseSegMeta> segments,
      absl::Span<const RegisterStorageMeta> storages,
      absl::Span<const RegisterTensorAliasMeta> aliases,
      const std::optional<CommitLeaseResult>& identity_override,
      const BuildCommitLeaseOptions& options) const;

  // Turns a finished registration into a committed lease under {artifact id, "", device}.
  // AlreadyExists "lease already exists for artifact on device (pid=<owner>)" while an unexpired
  // lease holds the key. The three lists are moved into the lease on success only.
  absl::StatusOr<CommitLeaseResult> commit_lease_in_place(
      const std::string& registration_id, int32_t device_id, int32_t owner_pid, uint32_t ttl_ms,
      uint64_t epoch, uint64_t total_size, int32_t id_kind, const std::string& client_artifact_id,
      const std::string& tensor_index_data, const std::string& tensor_index_key,
      std::vector<LeaseSegMeta>& segments, std::vector<RegisterStorageMeta>& storages,
      std::vector<RegisterTensorAliasMeta>& aliases,
      const std::optional<CommitLeaseResult>& identity_override,
      const BuildCommitLeaseOptions& options);

  // Stores `lease` under `key` unless an unexpired lease holds the key (AlreadyExists "lease
  // already exists for <what> on device (pid=<owner>)"), in one critical section. A lease it
  // overwrites (expired) loses its registration ids, so revoking the old id cannot end the new
  // lease. `what` is "artifact" for commits, "view" for routable leases.
  absl::Status register_lease(const std::string& registration_id, const LipLeaseKey& key,
                              LipLease lease, std::string_view what = "artifact");

  // NotFound "registration_id not found".
  absl::Status revoke(const std::string& registration_id);
  bool revoke_commit_lease_if_owner_matches(const std::string& artifact_id, int32_t device_id,
                                            int32_t owner_pid) override;
  void sweep_dead_owners() override;
  // NotFound "registration_id not found" / "lease not found"; PermissionDenied "owner_pid
  // mismatch". The registration id names the lease; the pid must agree.
  absl::Status keepalive_lease(const std::string& registration_id, int32_t owner_pid,
                               uint64_t epoch, uint32_t ttl_ms);
  // Extends the lease under exactly `key` (device included). NotFound "no active lease for
  // artifact"; ttl 0 changes nothing.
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

 private:
  bool expired_(const LipLease& lease, int64_t now) const {
    return lease.expires_at_ns > 0 && lease.expires_at_ns < now;
  }
  void erase_registrations_of_(const LipLeaseKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(leases_mu_);
  // The outside half of ending a lease: the Global Store replica.
  void undo_outside_(const LipLeaseKey& key, const std::string& replica_id, const char* where);

  RegionRegistry* const regions_;
  const SteadyNanos now_ns_;
  std::shared_ptr<store::components::IGlobalStoreClient> global_store_;  // set once at start

  mutable absl::Mutex leases_mu_;
  absl::flat_hash_map<LipLeaseKey, LipLease> leases_ ABSL_GUARDED_BY(leases_mu_);
  absl::flat_hash_map<std::string, LipLeaseKey> registrations_ ABSL_GUARDED_BY(leases_mu_);
  absl::flat_hash_set<LipLeaseKey> quiesced_ ABSL_GUARDED_BY(leases_mu_);

  mutable absl::Mutex resources_mu_;
  absl::flat_hash_map<LipLeaseKey, std::string> replica_ids_ ABSL_GUARDED_BY(resources_mu_);
};

}  // namespace marrowgate::daemon

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/process_owner.h"
#include "core/store/records/replica_key.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/handles/replica_exports.h"

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::daemon {

class IDerivedViewStore;
class ILipStore;
class IPersistenceStore;

// What a stable DRAM admission reported: admitted, or not admitted and skipped by the overflow
// policy.
struct StableAdmission {
  bool admitted = false;
  bool skipped = false;
};

// What the daemon kernel and its components need of the store engine: the replica exports of
// the handle leases, the memory state and unload of replicas (the session lifecycle manager's
// unload of idle GPU replicas, the eviction sweep), GPU memory figures, and the communication
// manager's stable local backings. The store engine implements it; tests use a fake.
// Implementations are thread-safe.
class IKernelStore : public IReplicaExports {
 public:
  // Memory state of a replica's load controller at one location.
  enum MemoryState : int {
    kUninitialized = 0,  // also: no such replica
    kUnallocated = 1,
    kAllocated = 2,
    kLoading = 3,
    kLoaded = 4,
    kFailed = 5,
  };

  // One replica as the store lists it.
  struct ReplicaListing {
    store::loading::ReplicaKey key;
    bool gpu_location_set = false;  // GPU memory allocated, loading or loaded
    int32_t gpu_device_id = -1;
    absl::Time last_access = absl::InfinitePast();
  };

  // `gpu`: the GPU location, else the CPU one.
  virtual int get_replica_memory_state(const store::loading::ReplicaKey& key, bool gpu) = 0;
  // NotFound when no replica of the key is registered.
  virtual absl::Status unload_replica(const store::loading::ReplicaKey& key) = 0;
  // 0 unloaded, 1 not found, -1 any other failure.
  virtual int try_unload_replica(const store::loading::ReplicaKey& key) = 0;
  virtual std::vector<ReplicaListing> list_replicas() = 0;

  virtual int gpu_count() = 0;
  virtual absl::StatusOr<uint64_t> get_gpu_total_memory(int device) = 0;
  virtual absl::StatusOr<uint64_t> get_gpu_free_memory(int device) = 0;

  // The communication manager: whether one exists, whether its engine runs, and the end of a
  // stable local backing it holds for a daemon-managed shared region.
  virtual bool has_communication_manager() = 0;
  virtual bool communication_engine_running() = 0;
  virtual absl::Status deactivate_stable_local_backing(const std::string& backing_id) = 0;

  // The stable DRAM cache of host replicas: admission of a loaded host replica under a stable
  // requirement (its bytes stay in the tier as that requirement says), and the replacement of an
  // admitted replica's requirement and expiry (`expiry_applies` false: none). A store without the
  // cache answers FailedPrecondition "stable cache manager unavailable".
  virtual absl::StatusOr<StableAdmission> admit_stable_cache(
      const store::loading::ReplicaKey& key, const store::StableRequirement& requirement) {
    (void)key;
    (void)requirement;
    return absl::FailedPreconditionError("stable cache manager unavailable");
  }
  virtual absl::Status update_stable_cache_policy(const store::loading::ReplicaKey& key,
                                                  const store::StableRequirement& requirement,
                                                  absl::Time expires_at, bool expiry_applies) {
    (void)key;
    (void)requirement;
    (void)expires_at;
    (void)expiry_applies;
    return absl::FailedPreconditionError("stable cache manager unavailable");
  }

  // What the lease-in-place manager needs of the store (its communicator, chunk size and
  // registration backend); null when the store offers none.
  virtual std::shared_ptr<ILipStore> lease_in_place_store() { return nullptr; }
  // What the persistence manager needs of the store; null when the store offers none.
  virtual std::shared_ptr<IPersistenceStore> persistence_store() { return nullptr; }
  // What the derived-view export manager needs of the store; null when the store offers none
  // (the kernel then keeps no derived-view exports).
  virtual std::shared_ptr<IDerivedViewStore> derived_view_store() { return nullptr; }
  // The stable DRAM cache asks `filter` (artifact's replica key, the entry's requirement) whether
  // it may drop an entry under spill pressure; an empty filter lets it drop none. Nothing without
  // the cache.
  using StableEvictionFilter = std::function<bool(const store::loading::ReplicaKey& key,
                                                  const store::StableRequirement& requirement)>;
  virtual void set_stable_cache_eviction_filter(StableEvictionFilter filter) { (void)filter; }
  // The engine itself, for the controllers that drive its registration and import calls; null
  // when the store is not the engine (tests). Lives as long as this store.
  virtual store::StoreEngine* engine() { return nullptr; }
  // At the start of shutdown: running loads end at once (their replicas are retired) and no
  // new one starts, so that the shutdown never waits for a load.
  virtual void cancel_loads() {}
};

// The lease-in-place manager as the session lifecycle manager calls it: the dead-owner sweep and
// the revocation of a commit whose owner process ended. Implementations are thread-safe.
class ILeaseInPlaceOwners {
 public:
  virtual ~ILeaseInPlaceOwners() = default;
  virtual void sweep_dead_owners() = 0;
  // True when a lease of `artifact_id` (and `view_id`, "" when absent) on `device` owned by
  // `owner` (the process, not only its pid) was revoked.
  virtual bool revoke_commit_lease_if_owner_matches(const std::string& artifact_id, int32_t device,
                                                    const common::ProcessOwner& owner,
                                                    std::optional<std::string_view> view_id) = 0;
};

}  // namespace marrowgate::daemon

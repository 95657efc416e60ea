#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/memory_tier_budget.h"

namespace marrowgate::daemon {

class IReplicaRequestStore;
class ITargetWriteStore;

// What the daemon API's own bodies (status calls, ClearMem, transport locks) need of the store
// engine. The store engine implements it; a daemon without one passes null, which the bodies
// read as an empty store. Implementations are thread-safe.
class IServiceStore {
 public:
  // One registered replica as the status calls list it.
  struct ReplicaStatusRecord {
    store::loading::ReplicaKey key;
    std::string artifact_id;
    uint64_t size_bytes = 0;  // 0 when the store cannot tell
    bool cpu_resident = false;
    bool gpu_resident = false;
    int32_t gpu_device = -1;  // meaningful when gpu_resident
    std::string gpu_uuid;
    bool registered_for_comm = false;
    int64_t last_access_ns = 0;  // Unix nanoseconds
    int64_t loaded_ns = 0;
  };
  struct TransferStats {
    uint64_t transfers = 0;
    uint64_t bytes = 0;
    uint64_t errors = 0;
  };

  // A daemon-managed shared region handed to the communicator as a stable local backing.
  struct StableLocalBackingSpec {
    uint32_t region_kind = 1;  // HOST_SHARED, the only kind the communicator accepts
    std::string backing_id;    // the region id
    void* base = nullptr;      // the region's mapping in the daemon
    uint64_t bytes = 0;
    uint64_t slot_bytes = 0;
    uint32_t location = 0;  // CPU, the only location the communicator accepts
  };

  virtual ~IServiceStore() = default;

  // Releases the memory of every replica; 0 on success.
  virtual int clear_mem() = 0;
  virtual uint64_t memory_pool_available_bytes() = 0;
  virtual std::vector<ReplicaStatusRecord> list_replicas() = 0;
  virtual absl::StatusOr<uint64_t> get_gpu_total_memory(int device) = 0;
  virtual absl::StatusOr<uint64_t> get_gpu_free_memory(int device) = 0;
  // The most host memory one region may take: the memory controller's limit, else physical
  // memory. Unavailable "Unable to determine host memory capacity" when neither can be read.
  virtual absl::StatusOr<uint64_t> host_memory_capacity() { return store::host_memory_capacity(); }
  virtual TransferStats transfer_stats() = 0;
  // The one GPU holding the artifact (and view, when not empty), -1 for none; InvalidArgument
  // "ambiguous artifact residency across multiple GPUs; device_id required" for several.
  // Whether the communication manager's engine runs (false without one).
  virtual bool communication_engine_running() = 0;
  // The communicator keeps `keepalive` exactly as long as it keeps the backing; on a refusal it
  // keeps nothing.
  virtual absl::Status activate_stable_local_backing(const StableLocalBackingSpec& spec,
                                                     std::shared_ptr<void> keepalive) = 0;
  virtual absl::StatusOr<int32_t> find_resident_gpu_device(std::string_view artifact_id,
                                                           std::string_view view_id) = 0;

  // The engine as the replica materialization service uses it; null: MaterializeReplica is not
  // served. Owned by this store.
  virtual IReplicaRequestStore* replica_requests() { return nullptr; }
  // The engine's writes into caller targets; null: the caller-target calls write nothing. Owned
  // by this store.
  virtual ITargetWriteStore* target_writes() { return nullptr; }

  // Retirement of an artifact's replicas (DeregisterArtifact): one registered replica retired
  // (NotFound when the store has none under the key), and this daemon's GPU replica of the
  // artifact on `device_id` withdrawn from the global store. A store without an engine has
  // neither.
  virtual absl::Status retire_replica(const store::loading::ReplicaKey& key) {
    return absl::NotFoundError("replica not found");
  }
  virtual absl::Status unregister_replica_by_worker(std::string_view artifact_id,
                                                    uint32_t device_id) {
    return absl::NotFoundError("replica not found");
  }
};

}  // namespace marrowgate::daemon

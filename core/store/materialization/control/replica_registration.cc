/*
 * Makes one registration call to the global store client and puts its outcome in the log, passing
 * the assigned id or the client's status back to the caller.
 */
#include "core/store/materialization/control/replica_registration.h"

#include "core/store/components/global_store_client_interface.h"
#include "glog/logging.h"

namespace marrowgate::store::materialization::control {

absl::StatusOr<std::string> register_replica_with_global_store(
    components::IGlobalStoreClient* client, std::string_view worker_id,
    std::string_view artifact_id, const DeviceKey& device, common::memory::MemoryLocation location,
    const ReplicaRegistrationDetails& details) {
  // A null client ends the process here rather than coming back as a status.
  CHECK(client != nullptr) << "register_replica_with_global_store needs a global store client";
  // The client takes the artifact id before the worker id, the reverse of this function's own
  // order; both are strings, so a swap would still compile.
  absl::StatusOr<std::string> replica_id =
      client->register_replica(artifact_id, worker_id, device, location, details.memory_size,
                               details.max_concurrency, details.view_id, details.client_request_id);
  if (!replica_id.ok()) {
    LOG(WARNING) << "Failed to register replica with Global Store: artifact_id=" << artifact_id
                 << " worker_id=" << worker_id << " device=" << device.to_string()
                 << " location=" << static_cast<int>(location)
                 << " status=" << replica_id.status();
    return replica_id.status();
  }
  VLOG(1) << "Registered local replica replica for " << artifact_id << " with replica_id "
          << *replica_id;
  return replica_id;
}

}  // namespace marrowgate::store::materialization::control

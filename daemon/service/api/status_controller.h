#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "daemon/service/rpc/service_store.h"
#include "grpcpp/support/status.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class HandleLeaseRegistry;
class InstanceDirectoryCache;
class RefTracker;
class RpcContext;
class StartupCoordinator;
class WorkerDirectoryCache;
class WorkerIdentity;

namespace v2 {
class GetServerConfigResponse;
class GetWorkerStatusRequest;
class GetWorkerStatusResponse;
class ListDirectoryWorkersRequest;
class ListDirectoryWorkersResponse;
class ListDirectoryInstancesRequest;
class ListDirectoryInstancesResponse;
class ResolveInstanceExecutionRequest;
class ResolveInstanceExecutionResponse;
class GetDetailedStatusRequest;
class GetDetailedStatusResponse;
class GetLoadedReplicasRequest;
class GetLoadedReplicasResponse;
}  // namespace v2

// The read-only status calls of the daemon API: GetServerConfig, GetWorkerStatus, the three
// directory calls, GetDetailedStatus and GetLoadedReplicas. None passes the start-up gate and
// none changes daemon state; the only state of its own is three epoch counters.
//
// Directory answers come from the global store when the daemon has a connected client
// ("GLOBAL_STORE_BACKED"), from the daemon's own knowledge when it has none ("LOCAL_ONLY"); a
// daemon whose client is not connected refuses them (UNAVAILABLE "<call> requires a connected
// Global Store authority") rather than answer from its own knowledge. Without a worker
// directory a daemon with a client answers ListDirectoryWorkers UNAVAILABLE "Global Store client
// unavailable for worker directory refresh".
//
// Thread-safe without a lock of its own: the counters are atomic and every object it points to
// guards itself. It owns none of them; they must outlive it.
class StatusController {
 public:
  struct Config {
    // May be null: the daemon then reports no replicas and no pool.
    IServiceStore* store = nullptr;
    RefTracker* ref_tracker = nullptr;
    // The exports held for clients (may be null): GetDetailedStatus reports the memory they hold
    // also for replicas the store has let go (ClearMem while a client maps one).
    const HandleLeaseRegistry* handle_leases = nullptr;
    const std::atomic<bool>* shutting_down = nullptr;
    WorkerIdentity* worker_identity = nullptr;
    std::chrono::steady_clock::time_point started_at;
    InstanceDirectoryCache* instance_directory = nullptr;
    WorkerDirectoryCache* worker_directory = nullptr;
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;  // may be empty
    std::shared_ptr<StartupCoordinator> startup_coordinator;              // may be empty
    absl::Duration default_max_staleness = absl::Milliseconds(2000);      // below 1 ms: 1 ms

    // What GetServerConfig reports; fixed once the daemon is built.
    uint64_t mem_pool_size = 0;  // the store engine's configured sizes
    uint64_t artifact_chunk_bytes = 0;
    uint64_t tx_slice_bytes = 0;
    std::string local_handle_socket_path;
    bool cpu_shared_memory_enabled = false;
    uint32_t batch_transport_protocol_version = 0;
    bool communicator_source_enabled = false;            // configured; reported only from version 2
    bool host_memory_export_enabled = false;             // configured; reported only from version 2
    bool segmented_communicator_export_enabled = false;  // as the payload broker reports it
    uint64_t max_batch_payload_bytes = 0;
  };

  explicit StatusController(Config config);
  StatusController(const StatusController&) = delete;
  StatusController& operator=(const StatusController&) = delete;

  // Never fails.
  grpc::Status get_server_config(RpcContext& context, v2::GetServerConfigResponse& response) const;
  // Never fails; every answer carries the next worker status epoch.
  grpc::Status get_worker_status(RpcContext& context, const v2::GetWorkerStatusRequest& request,
                                 v2::GetWorkerStatusResponse& response);
  grpc::Status list_directory_workers(RpcContext& context,
                                      const v2::ListDirectoryWorkersRequest& request,
                                      v2::ListDirectoryWorkersResponse& response);
  grpc::Status list_directory_instances(RpcContext& context,
                                        const v2::ListDirectoryInstancesRequest& request,
                                        v2::ListDirectoryInstancesResponse& response);
  // INVALID_ARGUMENT "instance_id is required"; NOT_FOUND "instance execution route not found
  // in LOCAL_ONLY authority" without a client; the directory's failures otherwise.
  grpc::Status resolve_instance_execution(RpcContext& context,
                                          const v2::ResolveInstanceExecutionRequest& request,
                                          v2::ResolveInstanceExecutionResponse& response);
  // Never fails.
  grpc::Status get_detailed_status(RpcContext& context, const v2::GetDetailedStatusRequest& request,
                                   v2::GetDetailedStatusResponse& response) const;
  // `use_cursor`: opaque cursor over the sorted list, else a decimal offset. INVALID_ARGUMENT
  // "page_token was not issued by this daemon: ..." for a token the mode did not write (an empty
  // one is the first page).
  grpc::Status get_loaded_replicas(RpcContext& context, const v2::GetLoadedReplicasRequest& request,
                                   v2::GetLoadedReplicasResponse& response, bool use_cursor) const;

  const Config& config() const { return config_; }

 private:
  // The replicas whose memory exports still hold for clients and that `listed` (the store's
  // listing) does not show at that place: each as a record resident where its export is, with the
  // export's size and no times.
  std::vector<IServiceStore::ReplicaStatusRecord> held_unlisted(
      const std::vector<IServiceStore::ReplicaStatusRecord>& listed) const;
  // The staleness bound of a directory call: the request's, else the default; at least 1 ms.
  absl::Duration staleness_bound_(bool has_request_bound, uint64_t request_bound_ms) const;
  bool registered_() const;
  int64_t uptime_seconds_() const;

  const Config config_;
  std::atomic<uint64_t> worker_status_epoch_{0};
  std::atomic<uint64_t> local_worker_epoch_{0};
  std::atomic<uint64_t> local_instance_epoch_{0};
};

}  // namespace marrowgate::daemon

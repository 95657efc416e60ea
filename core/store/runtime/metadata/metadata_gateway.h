#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/runtime/context/runtime_events.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
struct ViewMetadataRecord;
}  // namespace marrowgate::store::components

namespace marrowgate::store::replica {
class Replica;
struct ReplicaConfig;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {
class ReplicaPromotionManager;
class ReplicaRuntime;
class RuntimeContext;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store::runtime::metadata {

// The metadata side of the store engine: registrations of client memory as artifacts (through a
// registration backend) and the global store calls the engine exposes, each made only while the
// runtime context's global store client reports itself connected.
//
// The registration backend is not built yet: every registration call answers FailedPrecondition
// "registration backend is not initialized" and publishes nothing.
//
// Thread-safety: the calls may come from any thread at once; the gateway adds no lock. Each call
// holds its own reference to the global store client while it uses it, so a client replaced in
// the runtime context stays alive until the call ends. The pointers are not owned; the store
// engine destroys the gateway before the replica runtime and the runtime context.
class MetadataGateway {
 public:
  using ReplicaFactory =
      std::function<absl::StatusOr<std::shared_ptr<replica::Replica>>(const replica::ReplicaConfig&)>;

  struct Dep {
    RuntimeContext* runtime_context = nullptr;             // required
    ReplicaRuntime* replica_runtime = nullptr;             // required
    ReplicaPromotionManager* promotion_manager = nullptr;  // may be null
    uint64_t chunk_size_bytes = 0;
    uint64_t pinned_allocation_timeout_ms = 0;
    uint32_t max_concurrency = 0;  // per registered replica; 0 is read as 1
    ReplicaFactory replica_factory;  // empty: replicas made by `Replica::create`
  };

  // Terminates the process when the runtime context or the replica runtime is null.
  explicit MetadataGateway(Dep dep);
  MetadataGateway(const MetadataGateway&) = delete;
  MetadataGateway& operator=(const MetadataGateway&) = delete;
  ~MetadataGateway();

  // Registration of client memory.
  absl::Status abort_registration(std::string_view registration_id);
  absl::Status keep_alive_registration(std::string_view registration_id, uint64_t ttl_ms);
  absl::StatusOr<uint64_t> view_bytes_received(std::string_view registration_id);

  // Global store calls: FailedPrecondition "GlobalStoreClient not connected" without calling
  // the client when it is absent or not connected; the client's answer otherwise.
  absl::Status unregister_replica_by_worker(std::string_view artifact_id, uint32_t device_id);
  absl::StatusOr<std::string> get_artifact_index_by_id(std::string_view artifact_id);
  absl::StatusOr<components::ViewMetadataRecord> get_view_metadata(std::string_view artifact_id,
                                                                   std::string_view view_id);

  absl::StatusOr<std::shared_ptr<components::IGlobalStoreClient>> connected_global_store_client()
      const;
  bool global_store_connected() const;
  // The runtime context's worker id, or "local" while it has none.
  std::string worker_id_or_local() const;

  uint64_t chunk_size_bytes() const { return chunk_size_bytes_; }
  uint64_t pinned_allocation_timeout_ms() const { return pinned_allocation_timeout_ms_; }
  uint32_t max_concurrency() const { return max_concurrency_; }
  const ReplicaFactory& replica_factory() const { return replica_factory_; }

 private:
  RuntimeContext* const runtime_context_;
  ReplicaRuntime* const replica_runtime_;
  ReplicaPromotionManager* const promotion_manager_;
  const RuntimeContextEvents::Publisher event_publisher_;  // null without an event bus
  const uint64_t chunk_size_bytes_;
  const uint64_t pinned_allocation_timeout_ms_;
  const uint32_t max_concurrency_;
  const ReplicaFactory replica_factory_;
};

}  // namespace marrowgate::store::runtime::metadata

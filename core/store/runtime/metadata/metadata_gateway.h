#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/records/replica_key.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/metadata/registration_backend.h"
#include "core/store/runtime/metadata/registration_publisher.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
struct KeyMappingRecord;
struct KeyMappingSwapResult;
struct ViewMetadataRecord;
}  // namespace marrowgate::store::components

namespace marrowgate::store::replica {
class Replica;
struct ReplicaConfig;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {
class ReplicaPromotionManager;
class ReplicaRuntime;
struct ExportRegistration;
class RuntimeContext;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store::runtime::metadata {

// The metadata side of the store engine: registrations of client memory as artifacts (through a
// registration backend), publication of loaded replicas and views to the global store, and the
// global store calls the engine exposes, each made only while the runtime context's global store
// client reports itself connected.
//
// Registration calls go to the gateway's `RegistrationBackend`, which publishes committed
// registrations through the gateway's publisher. After every commit and abort the gateway
// publishes a registration event (kind 6 for a successful commit, 7 otherwise) and, after a
// successful commit, sets the publish state of every registered key of the committed artifact on
// the committed device (kind, index and GPU UUID equal; any view): 2 when the global store is
// connected at that moment, 1 when it is not.
//
// Publication: register_replica publishes one replica (a GPU replica exported for remote reads
// first, with its memory information; any other replica with the plain registration). A publish
// context id names one publication attempt: the same attempt delivered twice reaches the global
// store once, a failed attempt is retried by the next call with the id, and an id is never
// accepted for a second replica key. The context table is pruned once it grows past 1024 entries
// (entries older than 600 s first, then the oldest). The gateway publishes every successful
// ingestion that asked for publication, from the runtime event dispatcher thread.
//
// Thread-safety: the calls may come from any thread at once; the only lock is the publish-context
// mutex, never held across a call to another component. Each call holds its own reference to the
// global store client while it uses it, so a client replaced in the runtime context stays alive
// until the call ends. The pointers are not owned; the store engine destroys the gateway before
// the replica runtime and the runtime context, and destruction waits for an ingestion result
// being published.
class MetadataGateway {
 public:
  using ReplicaFactory = std::function<absl::StatusOr<std::shared_ptr<replica::Replica>>(
      const replica::ReplicaConfig&)>;

  struct Dep {
    RuntimeContext* runtime_context = nullptr;             // required
    ReplicaRuntime* replica_runtime = nullptr;             // required
    ReplicaPromotionManager* promotion_manager = nullptr;  // may be null
    uint64_t chunk_size_bytes = 0;
    uint64_t pinned_allocation_timeout_ms = 0;
    uint32_t max_concurrency = 0;       // per registered replica; 0 is read as 1
    ReplicaFactory replica_factory;     // empty: replicas made by `Replica::create`
    std::function<absl::Time()> clock;  // times the publish contexts; empty: absl::Now
  };

  static constexpr size_t kMaxPublishContexts = 1024;
  static constexpr absl::Duration kPublishContextTtl = absl::Seconds(600);

  // Terminates the process when the runtime context or the replica runtime is null.
  explicit MetadataGateway(Dep dep);
  MetadataGateway(const MetadataGateway&) = delete;
  MetadataGateway& operator=(const MetadataGateway&) = delete;
  ~MetadataGateway();

  // Registration of client memory: the backend's answers unchanged.
  absl::StatusOr<RegistrationBeginResult> begin_registration(const ArtifactRegistration& request);
  absl::StatusOr<RegistrationCommitResult> commit_registration(std::string_view registration_id);
  absl::Status abort_registration(std::string_view registration_id);
  absl::Status keep_alive_registration(std::string_view registration_id, uint64_t ttl_ms);
  // The backend's expired registrations taken down, as every call naming another id does.
  void reclaim_expired_registrations();
  absl::StatusOr<void*> get_registration_gpu_pointer(std::string_view registration_id);
  absl::StatusOr<StableDramCpuMemory> get_stable_dram_cpu_memory(std::string_view registration_id);
  absl::Status ingest_chunk(std::string_view registration_id, uint64_t offset, const void* data,
                            uint64_t length);
  absl::Status ingest_written_range(std::string_view registration_id, uint64_t offset,
                                    uint64_t length);
  absl::Status ingest_view_chunk(std::string_view registration_id, uint64_t view_offset,
                                 const void* data, uint64_t length);
  absl::StatusOr<uint64_t> view_bytes_received(std::string_view registration_id);

  // Publishes the replica of `key` under its own artifact id, or under `artifact_id_override`
  // (a canonical "mi2:" id). Errors: FailedPrecondition "publish_context_id reused for a different
  // replica key", FailedPrecondition "GlobalStoreClient not connected", the replica runtime's
  // NotFound / FailedPrecondition for an unknown or empty replica, InvalidArgument for an override
  // of another form, the global store's error unchanged.
  absl::Status register_replica(const loading::ReplicaKey& key,
                                std::string_view artifact_id_override,
                                std::string_view publish_context_id);
  // The ingestion subscriber: publishes a successful ingestion that asked for publication while
  // the global store is connected; a failure is only logged.
  void HandleIngestionResult(const IngestionResultEvent& event);

  // Global store calls: FailedPrecondition "GlobalStoreClient not connected" without calling
  // the client when it is absent or not connected; the client's answer otherwise.
  absl::Status unregister_replica_by_worker(std::string_view artifact_id, uint32_t device_id);
  absl::StatusOr<components::KeyMappingRecord> resolve_key_mapping(std::string_view key);
  absl::StatusOr<std::string> get_artifact_index_by_id(std::string_view artifact_id);
  absl::StatusOr<components::ViewMetadataRecord> get_view_metadata(std::string_view artifact_id,
                                                                   std::string_view view_id);
  absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                  absl::Duration ttl);
  absl::StatusOr<components::KeyMappingSwapResult> swap_key_mapping(
      std::string_view key, std::string_view new_artifact_id,
      std::optional<std::string_view> expected_artifact_id,
      std::optional<uint64_t> expected_generation);

  absl::StatusOr<std::shared_ptr<components::IGlobalStoreClient>> connected_global_store_client()
      const;
  bool global_store_connected() const;
  // The runtime context's worker id, or "local" while it has none.
  std::string worker_id_or_local() const;

  // The publisher of committed registrations (owned by the gateway).
  RegistrationPublisher* registration_publisher() const { return publisher_.get(); }
  // Publish contexts in the table.
  size_t publish_context_count() const;

  uint64_t chunk_size_bytes() const { return chunk_size_bytes_; }
  uint64_t pinned_allocation_timeout_ms() const { return pinned_allocation_timeout_ms_; }
  uint32_t max_concurrency() const { return max_concurrency_; }
  const ReplicaFactory& replica_factory() const { return replica_factory_; }

 private:
  struct PublishContextEntry {
    loading::ReplicaKey key;
    bool in_flight = false;
    absl::Status status;
    absl::Time updated_at;
  };
  enum class PublishContextDecision { kProceed = 0, kInFlight = 1, kSucceeded = 2, kReused = 3 };
  struct IngestionGuard;

  PublishContextDecision begin_publish_context_(std::string_view id,
                                                const loading::ReplicaKey& key);
  void finish_publish_context_(std::string_view id, const loading::ReplicaKey& key,
                               const absl::Status& final_status);
  void prune_publish_contexts_(absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(publish_mu_);
  absl::Status publish_replica_(const loading::ReplicaKey& key,
                                std::string_view artifact_id_override,
                                std::string_view publish_context_id);
  // The GPU path: the replica's export record with one buffer size per remote key, made now when
  // it has none; none when the replica still has no usable record.
  std::optional<ExportRegistration> usable_export_record_(const loading::ReplicaKey& key);
  absl::Status register_plain_(components::IGlobalStoreClient* client,
                               const loading::ReplicaKey& key,
                               const std::string& canonical_artifact_id, uint64_t size,
                               std::string_view publish_context_id);

  // After a registration commit or abort: the registration event, the memory gauges and, after a
  // commit (`result`), the publish state of the artifact's keys on the committed device.
  void finish_registration_(RuntimeEventKind kind, RegistrationEvent event,
                            const RegistrationCommitResult* result);
  void publish_registration_event_(RuntimeEventKind kind, RegistrationEvent event) const;

  RuntimeContext* const runtime_context_;
  ReplicaRuntime* const replica_runtime_;
  ReplicaPromotionManager* const promotion_manager_;
  const RuntimeContextEvents::Publisher event_publisher_;  // null without an event bus
  const std::unique_ptr<RegistrationPublisher> publisher_;
  const uint64_t chunk_size_bytes_;
  const uint64_t pinned_allocation_timeout_ms_;
  const uint32_t max_concurrency_;
  const ReplicaFactory replica_factory_;
  const std::function<absl::Time()> clock_;
  // Refers to publisher_; null without an asynchronous runtime (no replica can be made then).
  std::unique_ptr<RegistrationBackend> backend_;

  mutable absl::Mutex publish_mu_;
  absl::flat_hash_map<std::string, PublishContextEntry> publish_contexts_
      ABSL_GUARDED_BY(publish_mu_);

  // Declared last: released first, so that no ingestion result is published during teardown.
  std::shared_ptr<IngestionGuard> ingestion_guard_;
  std::unique_ptr<RuntimeContextEvents::Subscription> ingestion_subscription_;
};

}  // namespace marrowgate::store::runtime::metadata

#pragma once

#include <chrono>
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
#include "absl/types/span.h"
#include "core/common/descriptor_budget.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/load_cancellation.h"
#include "core/store/replica/memory_export_registry.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/runtime_events.h"

namespace marrowgate::communicator::engine {
class Communicator;
}  // namespace marrowgate::communicator::engine

namespace marrowgate::store::components {
class DeviceManager;
}  // namespace marrowgate::store::components

namespace marrowgate::store::replica {
class CommunicatorTensorRegistrar;
class Replica;
struct ReplicaConfig;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {

class ReplicaInstanceRegistry;
class RuntimeContext;
class StoreMetrics;

// What was registered for remote reads of one replica. Written by replica promotion and the
// metadata gateway; the runtime keeps it without looking inside. The empty record means none.
struct ExportRegistration {
  uint8_t state = 0;
  uint64_t generation = 0;
  std::vector<std::string> remote_memory_keys;
  std::vector<uint64_t> buffer_sizes;  // one per remote memory key
  std::string text;
};

// One registered replica object as `ReplicaRuntime::list_replicas` sees it.
struct ReplicaStatusRecord {
  loading::ReplicaKey key;
  std::string artifact_id;
  uint64_t size_bytes = 0;  // 0 when unreadable
  common::memory::MemoryLocation cpu_location = common::memory::MemoryLocation::kNone;
  common::memory::MemoryLocation gpu_location = common::memory::MemoryLocation::kNone;
  int32_t gpu_device_id = -1;
  std::string gpu_uuid;
  bool remote_readable = false;
  std::chrono::system_clock::time_point loaded_at;
  std::chrono::system_clock::time_point updated_at;
};

// One published replica (publish state 1 or 2) resident at its key's location.
struct PublishedReplicaRecord {
  loading::ReplicaKey key;
  uint64_t size_bytes = 0;
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kNone;
  bool remote_readable = false;
  uint8_t publish_state = 0;
  std::vector<std::string> remote_memory_keys;
  std::vector<uint64_t> buffer_sizes;
  uint8_t export_state = 0;
  uint64_t export_generation = 0;
  std::string text;
};

// The store's front for the life of individual replicas: creating and registering them, reacting
// to finished ingestions, three per-key bookkeeping tables (publish state, export registration,
// global store replica id), unloading, retiring and clearing, remote access, residency and device
// queries, export marks and stable leases in the replicas' memory authorities, and eviction of
// host memory for the pinned pool. The replicas themselves live in the runtime context's registry.
//
// Every operation that takes a key first puts its device in canonical form (a CPU key under any
// device id, a GPU key by ordinal or by UUID), so callers may name a replica either way.
//
// Thread-safety: any thread. Each table has its own mutex, held for one map operation and never
// while calling another component; multi-step operations hold no lock across their steps and
// re-read after each call. `on_ingestion_result` runs on the event dispatcher thread.
//
// Lifetime: built by the store engine after its runtime context, which must outlive it, and
// destroyed before the context. Exports made through it keep a reference to its registrar, so the
// store engine clears every replica (`clear_mem`) before destroying it.
class ReplicaRuntime {
 public:
  // Terminates the process when `context` is null.
  explicit ReplicaRuntime(RuntimeContext* context);
  ReplicaRuntime(const ReplicaRuntime&) = delete;
  ReplicaRuntime& operator=(const ReplicaRuntime&) = delete;
  ~ReplicaRuntime();

  ReplicaInstanceRegistry& replica_registry() const;
  components::DeviceManager& device_manager() const;
  StoreMetrics& metrics() const;

  // Creation and load phases.

  // The replica registered under {artifact, the configuration's view, its device, 0}, creating,
  // hydrating (an inline host buffer is loaded before registration) and registering it when there
  // is none. A registered replica that another ingestion is verifying is handed out once that
  // verification ended (a retired one leaves the key free for a new replica); one whose
  // verification was given up is taken over by the caller, who verifies it. One that cannot
  // refill its own location and holds nothing there (a copy target whose memory was released)
  // is retired and replaced when the configuration brings a source of its own. Fills the
  // configuration's memory tier, byte-mapping and shared-memory settings from the store options.
  // Null on any failure (logged, and kept in `*failure` when given); never a replica left
  // unregistered.
  std::shared_ptr<replica::Replica> create_replica(const std::string& artifact_id,
                                                   replica::ReplicaConfig& config,
                                                   absl::Status* failure = nullptr);
  // The subscriber of finished ingestions: metrics, the publish state, kReplicaLoaded.
  void on_ingestion_result(const IngestionResultEvent& event);

  // Bookkeeping tables.
  void set_replica_publish_state(const loading::ReplicaKey& key, uint8_t state);
  uint8_t get_replica_publish_state(const loading::ReplicaKey& key) const;
  void record_export_registration(const loading::ReplicaKey& key,
                                  const ExportRegistration& registration);
  ExportRegistration get_export_registration(const loading::ReplicaKey& key) const;
  void clear_export_registration(const loading::ReplicaKey& key);
  // An empty id changes nothing.
  void set_global_replica_id(const loading::ReplicaKey& key, std::string id);
  std::optional<std::string> get_global_replica_id(const loading::ReplicaKey& key) const;
  void clear_global_replica_id(const loading::ReplicaKey& key);

  // Unload, retire, clear and remote access.

  // Frees the memory at the key's location (waiting once, up to 30 s, for a load in progress, and
  // up to 30 s for a verification of its bytes; FailedPrecondition while that still runs) and
  // leaves the replica registered. OK without an event when nothing gets allocated within 250 ms.
  absl::Status unload_replica(const loading::ReplicaKey& key);
  // 0 unloaded, 1 not registered, -1 any other failure.
  int32_t try_unload_replica(const loading::ReplicaKey& key);
  // Unregisters the replica and frees its host and GPU memory, its stable-cache entry and its
  // bookkeeping; the first release failure is returned after everything else was done. A
  // verification of its bytes still under way can no longer pass (it keeps what it reads alive
  // until it ends). With `only`, retires the key only while it holds that replica object
  // (NotFound otherwise).
  absl::Status retire_replica(const loading::ReplicaKey& key,
                              const replica::Replica* only = nullptr);
  // Why every replica is cleared: a client's ClearMem, or the store engine going away.
  enum class ClearCause { kRequest, kShutdown };
  // Retires every registered replica, each replica object once. Memory that local clients still
  // map (an exported host memfd or GPU allocation) is left to them, not a failure: it goes when
  // the last of them lets go, and the replicas left are named in one INFO line. One summary line
  // counts every replica once as released, kept, empty (nothing allocated) or failed. 0, or -1
  // when a release failed for any other reason (one ERROR line; it says "during shutdown" only
  // for kShutdown).
  int32_t clear_mem(ClearCause cause = ClearCause::kRequest);
  // Host memory stays within the stable tier (engine.memory_tiers.stable_bytes): before a load of
  // `incoming_bytes` into host memory for `incoming`, the host memory of the least recently used
  // replicas that nothing holds is released (the pinned-pool eviction's rules: never one the
  // stable cache protects, that a lease, an export or a pin holds, or that is loading or being
  // verified) until every replica's host memory and the incoming bytes fit the tier; each one
  // released is announced (kReplicaRemoved) and logged. The released replicas stay registered and
  // load again when asked for. ResourceExhausted, and nothing released, when what is held leaves
  // too little room.
  absl::Status keep_host_memory_within_stable_tier(uint64_t incoming_bytes,
                                                   const replica::Replica* incoming);
  // Descriptors stay within the share of RLIMIT_NOFILE held for clients (the process's
  // common::DescriptorBudget): before a host load into `incoming`, when fewer are left to charge
  // than it still needs (a memory file for a region it lacks, and the read-only copy its export
  // keeps), the host memory of the least recently used replicas that hold a memory file and that
  // nothing holds is released, by the same rules as above, each announced and logged, until
  // enough are free. create_replica does the same before it makes a replica with a memory file
  // (two for a host replica, one for a GPU replica's host region). The budget's ResourceExhausted
  // when what is held leaves too few: the load, or the creation, is refused then.
  absl::Status keep_host_descriptors_within_budget(const replica::Replica& incoming);
  // A held host replica's descriptors: its memory file, and the read-only copy its export keeps.
  static constexpr uint64_t kHostReplicaDescriptors = 2;
  // Every load from a replica's own source, running or started later, ends at its next read with
  // replica::load_cancelled(): the daemon shuts down. Cannot be undone. Logs nothing itself: the
  // first load it ends says so.
  void cancel_loads();
  absl::StatusOr<replica::ChunkExportRecord> enable_remote_replica_access(
      const loading::ReplicaKey& key, common::memory::MemoryLocation location,
      replica::ExportGate gate = replica::ExportGate::kLoaded);
  absl::Status disable_remote_replica_access(const loading::ReplicaKey& key,
                                             common::memory::MemoryLocation location);

  // Eviction: releases the host memory of registered replicas, least recently used first, that
  // the stable DRAM cache does not protect, that no export, pin or lease holds and whose bytes are
  // not being verified, until the pinned pool has `bytes` free. ResourceExhausted "Could not
  // free enough memory" otherwise.
  absl::Status free_pinned_pool_by_eviction(uint64_t bytes);

  // Residency and device queries (snapshots; lookups refresh the entries' last access).
  std::vector<ReplicaStatusRecord> list_replicas();
  std::vector<PublishedReplicaRecord> list_published_replicas();
  uint64_t memory_pool_available_bytes() const;
  absl::StatusOr<uint64_t> get_replica_size(const loading::ReplicaKey& key);
  // The MemoryState byte at GPU (`gpu`) or CPU; 0 for an unregistered key.
  uint8_t get_replica_memory_state(const loading::ReplicaKey& key, bool gpu);
  absl::StatusOr<void*> get_replica_gpu_memory(const loading::ReplicaKey& key);
  std::vector<DeviceKey> find_resident_devices(std::string_view artifact_id,
                                               const std::optional<std::string>& view_id);
  // The GPU ordinal holding the artifact, -1 when none; InvalidArgument when several do.
  absl::StatusOr<int32_t> resolve_artifact_gpu_device(std::string_view artifact_id,
                                                      const std::optional<std::string>& view_id);
  std::vector<loading::ReplicaKey> list_resident_keys_on_device(const DeviceKey& device);
  std::vector<uint8_t> get_gpu_chunk_states(std::string_view artifact_id, int32_t device);
  absl::StatusOr<uint64_t> get_gpu_total_memory(int32_t device) const;
  absl::StatusOr<uint64_t> get_gpu_free_memory(int32_t device);

  // Export marks and stable leases in the replica's memory authority.

  // The authority's answer, with the pin of a host export: whoever holds the memory for a client
  // keeps that pin for as long as the client holds it. The mark is the local clients' (the
  // communicator's exports keep a mark of their own, which this never clears).
  absl::StatusOr<replica::UnifiedMemoryAuthority::ExportResult> set_replica_exported(
      const loading::ReplicaKey& key, common::memory::MemoryLocation location,
      absl::Span<const uint32_t> chunks, bool exported);
  // On an exhausted stable tier, asks the stable DRAM cache once to make room and retries once.
  absl::StatusOr<replica::StableLease> acquire_stable_lease(const loading::ReplicaKey& key,
                                                            absl::Span<const uint32_t> chunks);
  // NotFound when the host region the lease was taken on is gone (its holds went with it).
  absl::Status release_stable_lease(const replica::StableLease& lease);
  // Whether the host region the lease was taken on is still its key's replica's.
  bool stable_lease_current(const replica::StableLease& lease);

  // Refreshes the memory gauges (engine pool, pinned classes) after memory changed hands outside
  // the runtime, e.g. a registration commit or abort.
  void refresh_memory_metrics() const { refresh_memory_gauges_(); }

  // How long an unload waits for a load in progress, and for a verification of the bytes, before
  // it gives up (30 s).
  void set_unload_wait_for_testing(absl::Duration wait) { unload_load_wait_ = wait; }

 private:
  struct UnifiedReplica {
    loading::ReplicaKey registry_key;
    loading::ReplicaKey authority_key;
    std::shared_ptr<replica::Replica> replica;
  };

  void forget_replica_(const loading::ReplicaKey& key);
  void publish_replica_event_(RuntimeEventKind kind, const loading::ReplicaKey& key,
                              uint64_t size_bytes, bool cleared = false) const;
  void publish_remote_access_event_(const loading::ReplicaKey& key,
                                    common::memory::MemoryLocation location, bool enabled) const;
  uint64_t replica_size_or_zero_(const loading::ReplicaKey& key);
  // Releases idle replicas' memory files (keep_host_descriptors_within_budget's rules) until
  // `descriptors` more can be charged; the budget's refusal otherwise.
  absl::Status make_descriptor_room_(uint64_t descriptors, const replica::Replica* incoming);
  // The releasing step of make_descriptor_room_; whether `descriptors` are available after it.
  // Also the process budget's reclaimer: a region's slab at the bound makes room the same way.
  bool release_idle_memory_files_(uint64_t descriptors, const replica::Replica* incoming);
  // Releases the host memory of registered replica `r` under `key` to make room, and says so:
  // its stable-cache entry withdrawn with `reason`, kReplicaRemoved published, one INFO line
  // ending in `why`. Whether it was released.
  bool release_idle_host_memory_(const loading::ReplicaKey& key,
                                 const std::shared_ptr<replica::Replica>& r, uint64_t size,
                                 const char* reason, const std::string& why);
  void refresh_memory_gauges_() const;
  void refresh_pool_gauge_() const;

  // The registrar of the communication manager's communicator; null when communication is not
  // usable (no manager, not initialised, or no communicator).
  replica::CommunicatorTensorRegistrar* registrar_();
  absl::Status disable_remote_memory_access_(const loading::ReplicaKey& key,
                                             const std::shared_ptr<replica::Replica>& replica,
                                             common::memory::MemoryLocation location);
  // The release step of retiring and clearing for one location. With `kept`, a release refused
  // because local clients still map the location's memory sets it instead of being a failure.
  void release_location_(const loading::ReplicaKey& key,
                         const std::shared_ptr<replica::Replica>& replica,
                         common::memory::MemoryLocation location,
                         std::vector<absl::Status>& failures, bool& released,
                         bool* kept = nullptr);

  absl::StatusOr<UnifiedReplica> resolve_unified_replica_(const loading::ReplicaKey& key);

  RuntimeContext* const context_;
  absl::Duration unload_load_wait_ = absl::Seconds(30);
  const RuntimeContextEvents::Publisher event_publisher_;  // null without a bus
  // Shared with every replica this runtime creates.
  const std::shared_ptr<replica::LoadCancellation> load_cancellation_ =
      std::make_shared<replica::LoadCancellation>();

  mutable absl::Mutex publish_states_mutex_;
  absl::flat_hash_map<loading::ReplicaKey, uint8_t> publish_states_
      ABSL_GUARDED_BY(publish_states_mutex_);
  mutable absl::Mutex export_registrations_mutex_;
  absl::flat_hash_map<loading::ReplicaKey, ExportRegistration> export_registrations_
      ABSL_GUARDED_BY(export_registrations_mutex_);
  mutable absl::Mutex global_replica_ids_mutex_;
  absl::flat_hash_map<loading::ReplicaKey, std::string> global_replica_ids_
      ABSL_GUARDED_BY(global_replica_ids_mutex_);

  // One registrar per communicator seen, kept with the communicator it refers to: the replicas'
  // exports hold plain pointers to them.
  struct Registrar {
    std::shared_ptr<communicator::engine::Communicator> communicator;
    std::unique_ptr<replica::CommunicatorTensorRegistrar> registrar;
  };
  absl::Mutex registrars_mutex_;
  std::vector<Registrar> registrars_ ABSL_GUARDED_BY(registrars_mutex_);

  struct IngestionGuard;
  std::shared_ptr<IngestionGuard> ingestion_guard_;
  std::unique_ptr<RuntimeContextEvents::Subscription> ingestion_subscription_;
  // Asked by the process's descriptor budget for room (release_idle_memory_files_); ended first
  // at destruction, which waits for a call under way.
  common::DescriptorBudget::Registration descriptor_reclaimer_;
};

}  // namespace marrowgate::store::runtime

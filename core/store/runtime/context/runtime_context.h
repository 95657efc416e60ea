#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/runtime/context/runtime_events.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::common::memory {
class PinnedBufferPool;
}  // namespace marrowgate::common::memory

namespace marrowgate::store {
class MemoryTierBudget;
}  // namespace marrowgate::store

namespace marrowgate::store::replica {
class HostMemfdReserve;
class PackedHostArena;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::components {
class CommunicationManager;
class DeviceManager;
class IGlobalStoreClient;
class StableDramCacheManager;
}  // namespace marrowgate::store::components

namespace marrowgate::store::runtime {

class ReplicaInstanceRegistry;
class StoreMetrics;
class ViewHashComputer;

// This worker's identity as the global store knows it; empty and 0 until the worker lifecycle
// sets it through the store engine.
struct RegistrationIdentity {
  std::string worker_id;  // the id the global store gave this worker
  std::string node_id;
  std::string node_address;
  int32_t grpc_port = 0;
  int32_t p2p_port = 0;
};

using HostCapacityReader = std::function<absl::StatusOr<uint64_t>()>;

// What the size rules between the pinned pool, the chunk size and the memory tiers look at.
struct SizeRuleInputs {
  uint64_t slice_bytes = 0;  // the pinned pool's slice size; 0 without a pool
  uint64_t tx_slice_bytes = 0;
  uint64_t artifact_chunk_bytes = 0;
  std::optional<MemoryTiersConfig> memory_tiers;
  uint64_t pinned_bytes = 0;         // pinned memory taken from the host
  HostCapacityReader host_capacity;  // read only when memory tiers are set
};

// InvalidArgument naming the first rule broken; the host reader's failure unchanged.
absl::Status check_size_rules(const SizeRuleInputs& inputs);

// Whether the stable cache may spill to shared disk: FailedPrecondition without a storage path or
// without a connected global store client; OK otherwise (nothing is moved here).
absl::Status check_shared_disk_spill(const std::string& storage_path,
                                     const std::weak_ptr<components::IGlobalStoreClient>& client);

// The store's shared runtime services: pinned pool, device table, replica registry, metric
// instruments, communication manager, stable DRAM cache, global store client, memory tier budget,
// view hash computer, asynchronous runtime and the runtime event bus. The store engine builds one,
// starts it once and shuts it down once; it brings the services up in a fixed order after checking
// the size rules between the pinned pool, the chunk size and the memory tiers, and takes them down
// in a fixed order.
//
// Thread-safety: start and shutdown are serialised by the caller (the store engine). Accessors take
// no lock; the members set at start are only read once start has returned. Publish-context keys
// may be made on any thread.
class RuntimeContext {
 public:
  using RuntimeEventCallback = absl::AnyInvocable<void(const RuntimeEvent&)>;

  // Replacements for what the context would otherwise take from the machine; tests use them.
  struct Seams {
    Seams();
    Seams(Seams&&);
    ~Seams();
    std::unique_ptr<components::DeviceManager> device_manager;  // null: the process's GPUs
    HostCapacityReader host_capacity;                           // empty: the host's own figure
  };

  explicit RuntimeContext(StoreEngineOptions options);
  RuntimeContext(StoreEngineOptions options, Seams seams);
  RuntimeContext(const RuntimeContext&) = delete;
  RuntimeContext& operator=(const RuntimeContext&) = delete;
  ~RuntimeContext();  // shuts down first

  // Brings the services up. OK at once when already started. Size-rule violations are
  // InvalidArgument; communication and device failures are returned unchanged; a global store
  // that cannot be reached leaves the context without a client (one WARNING line). A failed start
  // may be retried.
  absl::Status start();
  // Takes the services down; does nothing unless started. A failed drain of the context's own
  // asynchronous runtime aborts the process.
  void shutdown();
  bool started() const { return started_; }

  const StoreEngineOptions& options() const { return options_; }
  uint64_t artifact_chunk_bytes() const { return artifact_chunk_bytes_; }

  components::DeviceManager* device_manager() const { return device_manager_.get(); }
  ReplicaInstanceRegistry* replica_registry() const { return replica_registry_.get(); }
  StoreMetrics* metrics() const { return metrics_.get(); }
  IngestionEventHub* ingestion_event_hub() const { return ingestion_event_hub_.get(); }

  std::shared_ptr<common::memory::PinnedBufferPool> memory_pool() const { return memory_pool_; }
  std::shared_ptr<components::CommunicationManager> communication_manager() const {
    return communication_manager_;
  }
  std::shared_ptr<components::StableDramCacheManager> stable_cache() const { return stable_cache_; }
  // A copy that stays usable after a concurrent shutdown drops the context's own reference.
  std::shared_ptr<components::IGlobalStoreClient> global_store_client() const {
    absl::MutexLock lock(&global_store_mutex_);
    return global_store_client_;
  }
  std::shared_ptr<MemoryTierBudget> memory_tier_budget() const { return memory_tier_budget_; }
  std::shared_ptr<ViewHashComputer> view_hash_computer() const { return view_hash_computer_; }
  std::shared_ptr<common::AsyncRuntime> async_runtime() const { return async_runtime_; }
  // The prefaulted memory file host replicas take; null unless shared memory and
  // `cpu_shared_memory_prefault_bytes` are set, and before start.
  std::shared_ptr<replica::HostMemfdReserve> host_reserve() const { return host_reserve_; }
  // The arena whose slabs hold the small host regions of the replicas made for requests that
  // ask for it (MaterializeHints::pack_host_region); never null.
  std::shared_ptr<replica::PackedHostArena> packed_host_arena() const { return packed_host_arena_; }

  // A handle on the event bus for publishing; null when there is no bus.
  RuntimeContextEvents::Publisher event_publisher() const;
  // Null when there is no bus (or the callback is empty).
  std::unique_ptr<RuntimeContextEvents::Subscription> subscribe_runtime_events(
      RuntimeEventCallback callback) const;
  // Blocks until every event published so far has been delivered.
  void wait_for_runtime_events() const;

  // Stores the identity; a present global store client receives the node part of it.
  void set_registration_identity(RegistrationIdentity identity);
  RegistrationIdentity registration_identity() const;

  // "pubctx_<scope>_<unix nanoseconds>_<sequence>": the scope is the worker id, or "local" while
  // there is none; the sequence starts at 1 and is shared by the whole context.
  std::string make_publish_context_key();

 private:
  absl::Status validate_sizes_() const;
  absl::Status start_communication_();
  void connect_global_store_();
  absl::Status build_memory_tier_budget_();
  void build_stable_cache_();
  void push_identity_();

  // Declaration order is construction order; destruction runs the other way.
  StoreEngineOptions options_;
  uint64_t artifact_chunk_bytes_ = 0;
  std::shared_ptr<common::memory::PinnedBufferPool> memory_pool_;  // null if it could not be made
  std::unique_ptr<components::DeviceManager> device_manager_;
  std::unique_ptr<ReplicaInstanceRegistry> replica_registry_;
  std::unique_ptr<StoreMetrics> metrics_;
  std::shared_ptr<components::CommunicationManager> communication_manager_;
  std::shared_ptr<components::StableDramCacheManager> stable_cache_;     // from start
  // Requests read the client while the shutdown resets it: both only under the mutex.
  mutable absl::Mutex global_store_mutex_;
  std::shared_ptr<components::IGlobalStoreClient> global_store_client_
      ABSL_GUARDED_BY(global_store_mutex_);  // from start
  std::shared_ptr<ViewHashComputer> view_hash_computer_;
  std::shared_ptr<MemoryTierBudget> memory_tier_budget_;  // from start
  std::shared_ptr<replica::HostMemfdReserve> host_reserve_;  // from start
  const std::shared_ptr<replica::PackedHostArena> packed_host_arena_;
  std::shared_ptr<common::AsyncRuntime> async_runtime_;
  bool owns_async_runtime_ = false;
  std::unique_ptr<RuntimeContextEvents> events_;
  std::unique_ptr<RuntimeContextEvents::Subscription> stable_cache_subscription_;  // from start
  std::unique_ptr<IngestionEventHub> ingestion_event_hub_;
  // Set by the worker lifecycle while request threads make publish-context keys.
  mutable absl::Mutex identity_mutex_;
  RegistrationIdentity registration_identity_ ABSL_GUARDED_BY(identity_mutex_);
  std::atomic<uint64_t> publish_context_sequence_{1};
  bool started_ = false;
  const HostCapacityReader host_capacity_;
};

}  // namespace marrowgate::store::runtime

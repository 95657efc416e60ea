#include "core/store/runtime/replica/replica_runtime.h"

#include <utility>
#include <variant>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/pinned_memory_authority.h"
#include "core/communicator/engine/communicator.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/replica/communicator_tensor_registrar.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;

// How long a request waits for another ingestion's verification of a replica it would reuse
// before taking the verification over itself.
constexpr absl::Duration kReuseVerificationWait = absl::Minutes(5);

// A registered replica handed to another ingestion. One whose bytes an ingestion is verifying is
// handed out once that verification has ended: passed, or given up (a failed one is retired, and
// the caller finds the key free). A pending replica whose attempt ended is taken over: the caller
// loads and verifies it itself. Handed out at once, bytes that may still fail their check would
// be served as good ones.
void settle_for_reuse(replica::Replica& r) {
  if (!r.verification_pending()) return;
  const absl::Status waited = r.wait_verification(kReuseVerificationWait);
  if (absl::IsDeadlineExceeded(waited)) {
    LOG(WARNING) << "replica " << r.key().to_string() << " still verifying after "
                 << kReuseVerificationWait << "; the new request verifies it too";
  }
  r.begin_verification_attempt();  // nothing when the bytes passed meanwhile
}

// A registered replica that the ingestion creating `config` should not be handed: one that cannot
// refill its own location (`reloadable` false) and holds nothing there, while the configuration
// names a source that can. Handed out, it could never be loaded, and the key would stay without
// bytes for every later request until the daemon restarts.
bool replaceable_by(const replica::Replica& registered, const replica::ReplicaConfig& config) {
  if (registered.reloadable()) return false;
  const auto* inline_source = std::get_if<InlineBufferSource>(&config.source);
  if (inline_source != nullptr && inline_source->data == nullptr) return false;
  const MemoryLocation location = registered.key().device.kind == DeviceKey::Kind::kGpu
                                      ? MemoryLocation::kGpu
                                      : MemoryLocation::kCpu;
  const replica::MemoryState state = registered.get_memory_state(location);
  return state == replica::MemoryState::kUninitialized ||
         state == replica::MemoryState::kUnallocated || state == replica::MemoryState::kFailed;
}

}  // namespace

// The subscription of `on_ingestion_result` reaches the runtime only through this guard: an event
// whose delivery has begun may still arrive after the subscription is gone, so the destructor
// clears the pointer under the mutex, which also waits for a delivery in progress.
struct ReplicaRuntime::IngestionGuard {
  absl::Mutex mutex;
  ReplicaRuntime* runtime ABSL_GUARDED_BY(mutex) = nullptr;
};

ReplicaRuntime::ReplicaRuntime(RuntimeContext* context)
    : context_(context),
      event_publisher_(context != nullptr ? context->event_publisher()
                                          : RuntimeContextEvents::Publisher()) {
  CHECK(context_ != nullptr) << "ReplicaRuntime requires a runtime context";
  if (context_->ingestion_event_hub() != nullptr) {
    ingestion_guard_ = std::make_shared<IngestionGuard>();
    {
      absl::MutexLock lock(&ingestion_guard_->mutex);
      ingestion_guard_->runtime = this;
    }
    ingestion_subscription_ = event_publisher_.subscribe_ingestion_results(
        [guard = ingestion_guard_](const IngestionResultEvent& event) {
          absl::MutexLock lock(&guard->mutex);
          if (guard->runtime != nullptr) guard->runtime->on_ingestion_result(event);
        });
  }
  // A region's slab that meets the descriptor bound makes room as a host load does: idle host
  // replicas give their memory files back (the budget asks every runtime of the process).
  descriptor_reclaimer_ = common::DescriptorBudget::process().add_reclaimer(
      [this](uint64_t descriptors) { release_idle_memory_files_(descriptors, nullptr); });
}

ReplicaRuntime::~ReplicaRuntime() {
  descriptor_reclaimer_ = common::DescriptorBudget::Registration();
  ingestion_subscription_.reset();
  if (ingestion_guard_ != nullptr) {
    absl::MutexLock lock(&ingestion_guard_->mutex);
    ingestion_guard_->runtime = nullptr;
  }
}

ReplicaInstanceRegistry& ReplicaRuntime::replica_registry() const {
  return *context_->replica_registry();
}

components::DeviceManager& ReplicaRuntime::device_manager() const {
  return *context_->device_manager();
}

StoreMetrics& ReplicaRuntime::metrics() const { return *context_->metrics(); }

// ---------------------------------------------------------------------------------------------
// Creation and load phases.

std::shared_ptr<replica::Replica> ReplicaRuntime::create_replica(const std::string& artifact_id,
                                                                 replica::ReplicaConfig& config,
                                                                 absl::Status* failure) {
  absl::StatusOr<DeviceKey> device =
      replica::replica_device_from_config(config.device_type, config.local_device_id);
  if (!device.ok()) {
    LOG(ERROR) << "Invalid ReplicaConfig placement for artifact=" << artifact_id << ": "
               << device.status();
    return nullptr;
  }
  const ReplicaKey key{artifact_id, config.view_id, *device, 0};

  const StoreEngineOptions& options = context_->options();
  if (!config.memory_tiers.has_value() && options.memory_tiers.has_value()) {
    config.memory_tiers = options.memory_tiers;
  }
  config.byte_mapping = options.byte_mapping;
  config.cpu_shared_memory = options.cpu_shared_memory_enabled;
  config.host_reserve = context_->host_reserve();

  ReplicaInstanceRegistry& registry = replica_registry();
  if (absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key); found.ok()) {
    std::shared_ptr<replica::Replica> registered = *std::move(found);
    if (registered->verification_pending()) {
      settle_for_reuse(*registered);
      // The verification ended: hand out what the key holds now, or make a new replica when the
      // failed one was retired.
      absl::StatusOr<std::shared_ptr<replica::Replica>> now = registry.find(key);
      registered = now.ok() ? *std::move(now) : nullptr;
    }
    if (registered != nullptr && !replaceable_by(*registered, config)) return registered;
    if (registered != nullptr) {
      // A replica that only copies fill (a copy target, a view of local bytes) and that lost its
      // bytes: an ingestion that brings its own source could never load it, so it takes the key.
      LOG(INFO) << "Replacing replica " << key.to_string()
                << ": it holds no bytes and has no source of its own";
      absl::Status retired = retire_replica(key, registered.get());
      if (!retired.ok() && !absl::IsNotFound(retired)) {
        LOG(WARNING) << "Retiring the replaced replica " << key.to_string() << ": " << retired;
      }
    }
  }

  // Its host region is a memory file made with it, and a host replica's export keeps a copy of
  // that: room first, while idle replicas hold some, and no replica is made that could not be
  // handed out. (A packed region may need neither; its size is not known yet.)
  if (config.cpu_shared_memory && config.packed_host_arena == nullptr) {
    const uint64_t needed =
        config.device_type == DeviceKey::Kind::kCpu ? kHostReplicaDescriptors : 1;
    if (absl::Status room = make_descriptor_room_(needed, nullptr); !room.ok()) {
      VLOG(1) << "Replica of artifact=" << artifact_id << " refused: " << room;
      if (failure != nullptr) *failure = std::move(room);
      return nullptr;
    }
  }
  absl::StatusOr<std::unique_ptr<replica::Replica>> made = replica::Replica::create(config);
  if (!made.ok()) {
    LOG(ERROR) << "Failed to create replica: " << made.status().message();
    if (failure != nullptr) *failure = made.status();
    return nullptr;
  }
  std::shared_ptr<replica::Replica> created(std::move(*made));
  created->set_load_cancellation(load_cancellation_);
  if (std::shared_ptr<MemoryTierBudget> budget = context_->memory_tier_budget()) {
    created->load_controller()->attach_memory_tier_budget(std::move(budget));
  }

  const auto* inline_source = std::get_if<InlineBufferSource>(&config.source);
  if (config.device_type == DeviceKey::Kind::kCpu && inline_source != nullptr &&
      inline_source->data != nullptr && inline_source->size_bytes > 0) {
    absl::Status hydrated =
        std::move(created->ensure_loaded_async(MemoryLocation::kCpu, 4, std::nullopt))
            .get()
            .status();
    if (!hydrated.ok()) {
      LOG(ERROR) << "Failed to hydrate inline CPU replica " << artifact_id << ": " << hydrated;
      return nullptr;
    }
  }

  absl::Status registered = registry.register_instance(key, created);
  if (registered.ok()) return created;
  if (absl::IsAlreadyExists(registered)) {
    if (absl::StatusOr<std::shared_ptr<replica::Replica>> winner = registry.find(key);
        winner.ok()) {
      settle_for_reuse(**winner);
      return *winner;
    }
    // The other registration went away between the two calls: a replica handed out must be the
    // registered one, so register once more. Handed out unregistered, its memory would be out of
    // reach of every unload, clear and eviction while its caller holds it.
    registered = registry.register_instance(key, created);
    if (registered.ok()) return created;
  }
  LOG(ERROR) << "Failed to register replica: " << registered.message();
  return nullptr;
}

void ReplicaRuntime::on_ingestion_result(const IngestionResultEvent& event) {
  const char* source = "disk";
  const char* operation = "load_from_disk";
  if (event.source_kind == IngestionResultEvent::kSourcePeers) {
    source = "remote";
    operation = "load_from_p2p";
  } else if (event.source_kind == IngestionResultEvent::kSourceHostMemory) {
    source = "memory";
    operation = "load_from_memory";
  }
  StoreMetrics& m = metrics();
  if (event.source_kind == IngestionResultEvent::kSourcePeers) {
    m.record_p2p_transfer(event.status.ok() ? event.size_bytes : 0, event.status.ok());
  }
  m.record_load_operation(operation);
  m.record_artifact_load(source, event.target_gpu.has_value() ? "gpu" : "cpu",
                         event.status.ok() ? "finalize" : "error", event.elapsed_seconds,
                         event.view_id);
  if (!event.status.ok()) return;
  if (event.replica_key.has_value()) {
    set_replica_publish_state(*event.replica_key, event.publish);
  }
  refresh_memory_gauges_();
  if (event.replica_key.has_value()) {
    publish_replica_event_(RuntimeEventKind::kReplicaLoaded, *event.replica_key,
                           replica_size_or_zero_(*event.replica_key));
  }
}

uint64_t ReplicaRuntime::replica_size_or_zero_(const ReplicaKey& key) {
  absl::StatusOr<uint64_t> size = get_replica_size(key);
  if (size.ok()) return *size;
  VLOG(1) << "ReplicaRuntime could not determine size for artifact=" << key.artifact_id
          << " device=" << key.device.device_id << ": " << size.status();
  return 0;
}

void ReplicaRuntime::refresh_pool_gauge_() const {
  if (std::shared_ptr<common::memory::PinnedBufferPool> pool = context_->memory_pool()) {
    metrics().update_memory_pool(*pool);
  }
}

void ReplicaRuntime::refresh_memory_gauges_() const {
  refresh_pool_gauge_();
  if (const auto& pinned = context_->options().pinned_memory; pinned != nullptr) {
    metrics().update_pinned_classes(*pinned);
  }
}

// ---------------------------------------------------------------------------------------------
// Events.

void ReplicaRuntime::publish_replica_event_(RuntimeEventKind kind, const ReplicaKey& key,
                                            uint64_t size_bytes, bool cleared) const {
  if (!event_publisher_) return;
  event_publisher_.publish(RuntimeEvent{kind, ReplicaEvent{key, size_bytes, cleared}});
}

void ReplicaRuntime::publish_remote_access_event_(const ReplicaKey& key, MemoryLocation location,
                                                  bool enabled) const {
  if (!event_publisher_) return;
  event_publisher_.publish(RuntimeEvent{RuntimeEventKind::kRemoteAccessChanged,
                                        RemoteAccessEvent{key, location, enabled}});
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping tables.

void ReplicaRuntime::set_replica_publish_state(const ReplicaKey& key, uint8_t state) {
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&publish_states_mutex_);
  publish_states_[k] = state;
}

uint8_t ReplicaRuntime::get_replica_publish_state(const ReplicaKey& key) const {
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&publish_states_mutex_);
  auto it = publish_states_.find(k);
  return it == publish_states_.end() ? 0 : it->second;
}

void ReplicaRuntime::record_export_registration(const ReplicaKey& key,
                                                const ExportRegistration& registration) {
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&export_registrations_mutex_);
  export_registrations_[k] = registration;
}

ExportRegistration ReplicaRuntime::get_export_registration(const ReplicaKey& key) const {
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&export_registrations_mutex_);
  auto it = export_registrations_.find(k);
  return it == export_registrations_.end() ? ExportRegistration{} : it->second;
}

void ReplicaRuntime::clear_export_registration(const ReplicaKey& key) {
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&export_registrations_mutex_);
  export_registrations_.erase(k);
}

void ReplicaRuntime::set_global_replica_id(const ReplicaKey& key, std::string id) {
  if (id.empty()) return;
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&global_replica_ids_mutex_);
  global_replica_ids_[k] = std::move(id);
}

std::optional<std::string> ReplicaRuntime::get_global_replica_id(const ReplicaKey& key) const {
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&global_replica_ids_mutex_);
  auto it = global_replica_ids_.find(k);
  if (it == global_replica_ids_.end()) return std::nullopt;
  return it->second;
}

void ReplicaRuntime::clear_global_replica_id(const ReplicaKey& key) {
  const ReplicaKey k = canonical_replica_key(key);
  absl::MutexLock lock(&global_replica_ids_mutex_);
  global_replica_ids_.erase(k);
}

void ReplicaRuntime::forget_replica_(const ReplicaKey& key) {
  const ReplicaKey k = canonical_replica_key(key);
  {
    absl::MutexLock lock(&publish_states_mutex_);
    publish_states_.erase(k);
  }
  {
    absl::MutexLock lock(&export_registrations_mutex_);
    export_registrations_.erase(k);
  }
  absl::MutexLock lock(&global_replica_ids_mutex_);
  global_replica_ids_.erase(k);
}

// ---------------------------------------------------------------------------------------------
// The communicator as the replicas' export registrar.

replica::CommunicatorTensorRegistrar* ReplicaRuntime::registrar_() {
  std::shared_ptr<components::CommunicationManager> manager = context_->communication_manager();
  if (manager == nullptr || !manager->initialized()) return nullptr;
  std::shared_ptr<communicator::engine::Communicator> communicator = manager->communicator();
  if (communicator == nullptr) return nullptr;
  absl::MutexLock lock(&registrars_mutex_);
  for (const Registrar& r : registrars_) {
    if (r.communicator == communicator) return r.registrar.get();
  }
  auto registrar = std::make_unique<replica::CommunicatorTensorRegistrar>(*communicator);
  replica::CommunicatorTensorRegistrar* out = registrar.get();
  registrars_.push_back(Registrar{std::move(communicator), std::move(registrar)});
  return out;
}

}  // namespace marrowgate::store::runtime

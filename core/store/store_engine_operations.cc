// The store engine's operations. Most forward to the component that does the work and return its
// answer unchanged; the few decisions of the engine's own (stable-tier admission checks, the local
// canonical index before the global store, the host-first loaded pointer, the backing inspection,
// the descriptor's connection check) read one component after the other without a common lock.
// Every replica found in the registry is held by a shared reference while it is used.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/status_macros.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/memory_tier_lease_binding.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/metadata/registration_backend.h"
#include "core/store/runtime/replica/local_replica_loader.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/runtime_env.h"
#include "core/store/store_engine.h"
#include "glog/logging.h"

namespace marrowgate::store {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using replica::MemoryState;

bool is_gpu(const ReplicaKey& key) { return key.device.kind == DeviceKey::Kind::kGpu; }

}  // namespace

// Components and runtime information.

std::shared_ptr<components::CommunicationManager> StoreEngine::communication_manager() const {
  std::shared_ptr<components::CommunicationManager> comm_mgr =
      runtime_context()->communication_manager();
  CHECK(comm_mgr != nullptr) << "RuntimeContext returned null CommunicationManager";
  return comm_mgr;
}

std::optional<MemoryTiersConfig> StoreEngine::memory_tiers() const {
  return runtime_context()->options().memory_tiers;
}

std::optional<MemoryTierBudgetSnapshot> StoreEngine::memory_tier_budget_snapshot() const {
  std::shared_ptr<MemoryTierBudget> budget = runtime_context()->memory_tier_budget();
  if (budget == nullptr) return std::nullopt;
  return budget->snapshot();
}

uint64_t StoreEngine::memory_pool_available_bytes() const {
  return replica_runtime_->memory_pool_available_bytes();
}

runtime::P2pTransferStats StoreEngine::p2p_transfer_stats() const {
  return replica_runtime_->metrics().p2p_transfer_stats();
}

std::unique_ptr<runtime::RuntimeContextEvents::Subscription> StoreEngine::subscribe_runtime_events(
    absl::AnyInvocable<void(const runtime::RuntimeEvent&)> callback) const {
  return runtime_context()->subscribe_runtime_events(std::move(callback));
}

absl::StatusOr<uint64_t> StoreEngine::get_gpu_total_memory(int32_t device) const {
  return replica_runtime_->get_gpu_total_memory(device);
}

absl::StatusOr<uint64_t> StoreEngine::get_gpu_free_memory(int32_t device) const {
  return replica_runtime_->get_gpu_free_memory(device);
}

// Replica queries.

std::vector<runtime::ReplicaStatusRecord> StoreEngine::list_replicas() const {
  return replica_runtime_->list_replicas();
}

absl::StatusOr<uint64_t> StoreEngine::get_replica_size(const ReplicaKey& key) const {
  return replica_runtime_->get_replica_size(key);
}

uint8_t StoreEngine::get_replica_memory_state(const ReplicaKey& key, bool gpu) const {
  return replica_runtime_->get_replica_memory_state(key, gpu);
}

absl::StatusOr<uint64_t> StoreEngine::get_replica_gpu_memory(const ReplicaKey& key) const {
  MG_ASSIGN_OR_RETURN(void* pointer, replica_runtime_->get_replica_gpu_memory(key));
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

std::vector<DeviceKey> StoreEngine::find_resident_locations(
    std::string_view artifact_id, const std::optional<std::string>& view_id) const {
  return replica_runtime_->find_resident_devices(artifact_id, view_id);
}

absl::StatusOr<int32_t> StoreEngine::resolve_artifact_gpu_device(
    std::string_view artifact_id, const std::optional<std::string>& view_id) const {
  return replica_runtime_->resolve_artifact_gpu_device(artifact_id, view_id);
}

std::vector<ReplicaKey> StoreEngine::list_device_replicas(const DeviceKey& device) const {
  return replica_runtime_->list_resident_keys_on_device(device);
}

std::vector<runtime::PublishedReplicaRecord> StoreEngine::list_published_replicas() const {
  return replica_runtime_->list_published_replicas();
}

uint8_t StoreEngine::get_replica_publish_state(const ReplicaKey& key) const {
  return replica_runtime_->get_replica_publish_state(key);
}

void StoreEngine::set_replica_publish_state(const ReplicaKey& key, uint8_t state) {
  replica_runtime_->set_replica_publish_state(key, state);
}

std::optional<std::string> StoreEngine::get_global_replica_id(const ReplicaKey& key) const {
  return replica_runtime_->get_global_replica_id(key);
}

void StoreEngine::set_global_replica_id(const ReplicaKey& key, std::string id) {
  replica_runtime_->set_global_replica_id(key, std::move(id));
}

std::vector<uint8_t> StoreEngine::get_gpu_chunk_states(std::string_view artifact_id,
                                                       int32_t device) const {
  return replica_runtime_->get_gpu_chunk_states(artifact_id, device);
}

absl::StatusOr<ReplicaBackingInfo> StoreEngine::inspect_replica_backing(
    const ReplicaKey& key_in) const {
  const ReplicaKey key = runtime::canonical_replica_key(key_in);
  MG_ASSIGN_OR_RETURN(std::shared_ptr<replica::Replica> found,
                      replica_runtime_->replica_registry().find(key));
  MG_ASSIGN_OR_RETURN(const uint64_t size, replica_runtime_->get_replica_size(key));
  ReplicaBackingInfo info;
  info.key = key;
  info.size_bytes = size;
  info.location = is_gpu(key) ? MemoryLocation::kGpu : MemoryLocation::kCpu;
  const replica::ReplicaLoadController* controller = found->load_controller();
  if (controller != nullptr) {
    if (is_gpu(key)) {
      info.gpu_memory_allocated = controller->gpu_memory().ok();
    } else if (const auto& authority = controller->memory_authority(); authority != nullptr) {
      // The authority may hold the region under the key the replica was created with. Any host
      // region counts, not only a memfd: byte-artifact bodies hold none (a memfd each let a flood
      // of bodies use up the daemon's descriptors), and their region is still there.
      const ReplicaKey created = runtime::canonical_replica_key(found->key());
      info.cpu_region_allocated =
          authority->cpu_base(key) != nullptr || authority->cpu_base(created) != nullptr;
    }
  }
  const runtime::ExportRegistration registration = replica_runtime_->get_export_registration(key);
  info.export_state = registration.state;
  info.export_generation = registration.generation;
  info.has_remote_memory_keys = !registration.remote_memory_keys.empty();
  return info;
}

absl::StatusOr<LoadedReplicaPointer> StoreEngine::get_loaded_replica_pointer(
    std::string_view artifact_id) const {
  MG_ASSIGN_OR_RETURN(HeldReplicaBytes held, hold_loaded_replica(artifact_id));
  return held.pointer;
}

namespace {

// The bytes of one registered replica, held; FailedPrecondition when they are not loaded (or still
// being verified) or their base cannot be had.
absl::StatusOr<HeldReplicaBytes> hold_replica_bytes(runtime::ReplicaInstanceRegistry& registry,
                                                    const ReplicaKey& key) {
  const bool gpu = is_gpu(key);
  const MemoryLocation location = gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
  const char* const kind = gpu ? "GPU" : "CPU";
  MG_ASSIGN_OR_RETURN(std::shared_ptr<replica::Replica> r, registry.find(key));
  replica::ReplicaLoadController* controller = r->load_controller();
  absl::StatusOr<uint64_t> size = r->artifact_size();
  // Bytes still being verified may be the wrong ones: their address would hand them out
  // unchecked. Without a size the caller could not know where the bytes end.
  if (controller == nullptr || !size.ok() || r->get_memory_state(location) != MemoryState::kLoaded ||
      r->verification_pending()) {
    return absl::FailedPreconditionError(absl::StrCat(kind, " replica is not loaded"));
  }
  const void* base = nullptr;
  std::shared_ptr<const void> held;
  if (gpu) {
    absl::StatusOr<replica::ReplicaLoadController::GpuAllocationView> view =
        controller->gpu_allocation_view();
    if (view.ok()) {
      base = view->base;
      held = view->memory;
    }
  } else {
    absl::StatusOr<replica::ReplicaLoadController::HeldHostBytes> bytes =
        controller->hold_host_bytes(/*loaded_only=*/true);
    if (bytes.ok() && bytes->bytes >= *size) {
      base = bytes->base;
      held = std::move(bytes->pin);
    }
  }
  if (base == nullptr) {
    return absl::FailedPreconditionError(absl::StrCat(kind, " replica base pointer unavailable"));
  }
  // The replica object goes with the hold, after what pins its bytes.
  auto both =
      std::make_shared<std::pair<std::shared_ptr<replica::Replica>, std::shared_ptr<const void>>>(
          r, std::move(held));
  HeldReplicaBytes out;
  out.pointer = {const_cast<void*>(base), location, gpu ? key.device.device_id : -1};
  out.size = *size;
  out.hold = std::shared_ptr<const void>(both, both.get());
  return out;
}

}  // namespace

absl::StatusOr<HeldReplicaBytes> StoreEngine::hold_loaded_replica(
    std::string_view artifact_id) const {
  absl::Status pending = absl::NotFoundError(
      absl::StrFormat("replica for artifact %s not found", std::string(artifact_id)));
  runtime::ReplicaInstanceRegistry& registry = replica_runtime_->replica_registry();
  const std::vector<ReplicaKey> keys = registry.find_by_artifact(artifact_id);
  for (const bool gpu : {false, true}) {
    for (const ReplicaKey& key : keys) {
      // A view's replica is registered under the canonical id too: its bytes are not the
      // artifact's, even when they are as many.
      if (key.view_id.has_value() || is_gpu(key) != gpu) continue;
      absl::StatusOr<HeldReplicaBytes> held = hold_replica_bytes(registry, key);
      if (held.ok()) return held;
      pending = held.status();
    }
  }
  return pending;
}

absl::StatusOr<HeldReplicaBytes> StoreEngine::hold_loaded_replica(const ReplicaKey& key) const {
  return hold_replica_bytes(replica_runtime_->replica_registry(), key);
}

absl::StatusOr<std::string> StoreEngine::get_canonical_index_json(
    std::string_view artifact_id) const {
  runtime::ReplicaInstanceRegistry& registry = replica_runtime_->replica_registry();
  for (const ReplicaKey& key : registry.find_by_artifact(artifact_id)) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key);
    if (!found.ok()) continue;
    const std::optional<std::string>& index = (*found)->canonical_index_json();
    if (index.has_value() && !index->empty()) return *index;
  }
  absl::StatusOr<std::string> global = metadata_gateway_->get_artifact_index_by_id(artifact_id);
  if (global.ok() || !absl::IsFailedPrecondition(global.status())) return global;
  return absl::NotFoundError("local canonical index not found");
}

// Replica control.

absl::Status StoreEngine::unload_replica(const ReplicaKey& key) {
  return replica_runtime_->unload_replica(key);
}

int32_t StoreEngine::try_unload_replica(const ReplicaKey& key) {
  return replica_runtime_->try_unload_replica(key);
}

absl::Status StoreEngine::retire_replica(const ReplicaKey& key) {
  return replica_runtime_->retire_replica(key);
}

absl::StatusOr<replica::ChunkExportRecord> StoreEngine::enable_remote_replica_access(
    const ReplicaKey& key, MemoryLocation location) {
  return replica_runtime_->enable_remote_replica_access(key, location);
}

absl::Status StoreEngine::disable_remote_replica_access(const ReplicaKey& key,
                                                        MemoryLocation location) {
  return replica_runtime_->disable_remote_replica_access(key, location);
}

absl::StatusOr<replica::UnifiedMemoryAuthority::ExportResult> StoreEngine::set_chunks_exported(
    const ReplicaKey& key, MemoryLocation location, absl::Span<const uint32_t> chunks,
    bool exported) {
  return replica_runtime_->set_replica_exported(key, location, chunks, exported);
}

absl::StatusOr<replica::StableLease> StoreEngine::acquire_stable_lease(
    const ReplicaKey& key, absl::Span<const uint32_t> chunks) {
  return replica_runtime_->acquire_stable_lease(key, chunks);
}

absl::Status StoreEngine::release_stable_lease(const replica::StableLease& lease) {
  return replica_runtime_->release_stable_lease(lease);
}

absl::StatusOr<std::unique_ptr<IArtifactLoader>> StoreEngine::make_local_replica_loader(
    const ReplicaKey& key, MemoryLocation location) const {
  return runtime::make_local_replica_loader(replica_runtime_->replica_registry(),
                                            runtime::canonical_replica_key(key), location);
}

void StoreEngine::set_promotion_listener(std::function<void()> listener) {
  if (promotion_manager_ != nullptr) promotion_manager_->set_listener(std::move(listener));
}

absl::StatusOr<components::MemoryTierLease> StoreEngine::bind_memory_tier_lease(
    components::MemoryTierLease lease) {
  return lease_binder_->bind(std::move(lease));
}

absl::StatusOr<components::MemoryTierLease> StoreEngine::release_memory_tier_lease(
    components::MemoryTierLease lease) {
  return lease_binder_->release(std::move(lease));
}

// Stable DRAM tier.

absl::StatusOr<components::StableDramCacheManager::AdmissionResult> StoreEngine::admit_stable_cache(
    const ReplicaKey& key_in, const StableRequirement& requirement) {
  if (key_in.device.kind != DeviceKey::Kind::kCpu) {
    return absl::FailedPreconditionError("stable cache admission requires CPU ReplicaKey");
  }
  std::shared_ptr<components::StableDramCacheManager> cache = runtime_context()->stable_cache();
  if (cache == nullptr) return absl::FailedPreconditionError("stable cache manager unavailable");
  const ReplicaKey key = runtime::canonical_replica_key(key_in);
  MG_ASSIGN_OR_RETURN(std::shared_ptr<replica::Replica> found,
                      replica_runtime_->replica_registry().find(key));
  MG_ASSIGN_OR_RETURN(const uint64_t size, replica_runtime_->get_replica_size(key));
  components::StableDramCacheManager::AdmissionRequest request;
  request.key = key;
  request.replica = std::move(found);
  request.size_bytes = size;
  request.requirement = requirement;
  return cache->admit(request);
}

absl::Status StoreEngine::update_stable_cache_policy(
    const ReplicaKey& key, const StableRequirement& requirement,
    std::optional<components::StableDramCacheManager::Clock::time_point> expires_at) {
  if (key.device.kind != DeviceKey::Kind::kCpu) {
    return absl::FailedPreconditionError("stable cache policy update requires CPU ReplicaKey");
  }
  std::shared_ptr<components::StableDramCacheManager> cache = runtime_context()->stable_cache();
  if (cache == nullptr) return absl::FailedPreconditionError("stable cache manager unavailable");
  return cache->update_policy(runtime::canonical_replica_key(key), requirement, expires_at);
}

void StoreEngine::set_stable_cache_eviction_filter(
    components::StableDramCacheManager::EvictionFilter filter) {
  std::shared_ptr<components::StableDramCacheManager> cache = runtime_context()->stable_cache();
  if (cache != nullptr) cache->set_eviction_filter(std::move(filter));
}

// Registration of client memory.

absl::StatusOr<runtime::metadata::RegistrationBeginResult> StoreEngine::begin_registration(
    const runtime::metadata::ArtifactRegistration& request) {
  return metadata_gateway_->begin_registration(request);
}

absl::StatusOr<runtime::metadata::StableDramCpuMemory> StoreEngine::get_registration_cpu_memory(
    std::string_view registration_id) {
  return metadata_gateway_->get_stable_dram_cpu_memory(registration_id);
}

absl::StatusOr<void*> StoreEngine::get_registration_gpu_pointer(std::string_view registration_id) {
  return metadata_gateway_->get_registration_gpu_pointer(registration_id);
}

absl::Status StoreEngine::ingest_registration_chunk(std::string_view registration_id,
                                                    uint64_t offset, const void* data,
                                                    uint64_t length) {
  return metadata_gateway_->ingest_chunk(registration_id, offset, data, length);
}

absl::Status StoreEngine::ingest_registration_view_chunk(std::string_view registration_id,
                                                         uint64_t view_offset, const void* data,
                                                         uint64_t length) {
  return metadata_gateway_->ingest_view_chunk(registration_id, view_offset, data, length);
}

absl::Status StoreEngine::record_registration_written_range(std::string_view registration_id,
                                                            uint64_t offset, uint64_t length) {
  return metadata_gateway_->ingest_written_range(registration_id, offset, length);
}

absl::StatusOr<runtime::metadata::RegistrationCommitResult> StoreEngine::commit_registration(
    std::string_view registration_id) {
  return metadata_gateway_->commit_registration(registration_id);
}

absl::Status StoreEngine::abort_registration(std::string_view registration_id) {
  return metadata_gateway_->abort_registration(registration_id);
}

absl::Status StoreEngine::keep_alive_registration(std::string_view registration_id,
                                                  uint64_t ttl_ms) {
  return metadata_gateway_->keep_alive_registration(registration_id, ttl_ms);
}

void StoreEngine::reclaim_expired_registrations() {
  metadata_gateway_->reclaim_expired_registrations();
}

absl::StatusOr<uint64_t> StoreEngine::get_registration_view_bytes(
    std::string_view registration_id) {
  return metadata_gateway_->view_bytes_received(registration_id);
}

// Global store metadata.

absl::StatusOr<common::v1::ArtifactDescriptor> StoreEngine::get_artifact_descriptor(
    std::string_view artifact_id) {
  std::shared_ptr<components::IGlobalStoreClient> client = runtime_context()->global_store_client();
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  return client->get_artifact_descriptor(artifact_id);
}

absl::StatusOr<components::ViewMetadataRecord> StoreEngine::get_view_metadata(
    std::string_view artifact_id, std::string_view view_id) {
  return metadata_gateway_->get_view_metadata(artifact_id, view_id);
}

absl::StatusOr<components::KeyMappingRecord> StoreEngine::resolve_key_mapping(
    std::string_view key) {
  return metadata_gateway_->resolve_key_mapping(key);
}

absl::Status StoreEngine::upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                             absl::Duration ttl) {
  return metadata_gateway_->upsert_key_mapping(key, artifact_id, ttl);
}

absl::StatusOr<components::KeyMappingSwapResult> StoreEngine::swap_key_mapping(
    std::string_view key, std::string_view new_artifact_id,
    std::optional<std::string_view> expected_artifact_id,
    std::optional<uint64_t> expected_generation) {
  return metadata_gateway_->swap_key_mapping(key, new_artifact_id, expected_artifact_id,
                                             expected_generation);
}

absl::Status StoreEngine::unregister_replica_by_worker(std::string_view artifact_id,
                                                       uint32_t device_id) {
  return metadata_gateway_->unregister_replica_by_worker(artifact_id, device_id);
}

// Compact view plans.

absl::StatusOr<materialization::view::CompactViewPlan> StoreEngine::compile_view_plan_compact(
    std::string_view canonical_index_json, const materialization::view::ViewOpsByTensor& ops) {
  return materialization::view::compile_view_plan_compact(canonical_index_json, ops);
}

absl::StatusOr<materialization::view::CompactViewPlan>
StoreEngine::compile_view_plan_compact_for_subset(std::string_view canonical_index_json,
                                                  const materialization::view::ViewOpsByTensor& ops,
                                                  const std::vector<std::string>& subset) {
  return materialization::view::compile_view_plan_compact_for_subset(canonical_index_json, ops,
                                                                     subset);
}

}  // namespace marrowgate::store

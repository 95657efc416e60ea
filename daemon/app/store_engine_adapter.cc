/*
 * Lets the rest of the daemon work with one StoreEngine through three objects: a kernel store, a
 * service store and a worker lifecycle engine, built together by make_store_engine_seams and
 * sharing ownership of the engine. The kernel store builds three narrower stores that also share
 * the engine, while the service store embeds two that borrow it by raw pointer. Where the two
 * sides differ in shape, the adapters copy records field by field, clamp integers, or hide engine
 * types behind shared pointers. The lease-in-place communicator is picked up at construction, so
 * the engine's communication manager has to be initialized before the seams are made.
 */
#include "daemon/app/store_engine_adapter.h"

// Every call goes to one of the engine's operations (or to its promotion manager, device table or
// runtime context where the engine has no operation for it) and returns the answer unchanged;
// the adapters hold no lock and no state of their own beyond the lease-in-place communicator,
// which wraps the communication manager's communicator for as long as the engine lives.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/status_macros.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "core/store/materialization/dataplane/view/variant_identity.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "core/store/runtime/metadata/registration_backend.h"
#include "core/store/runtime/replica/replica_promotion.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "daemon/ha/worker_lifecycle_manager.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/service/targets/target_materialization_store.h"
#include "daemon/service/targets/target_materialization_write_progressive.h"
#include "daemon/state/derived_views/derived_view_export_manager.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/lease_in_place/lip_communicator.h"
#include "daemon/state/lease_in_place/lip_store.h"
#include "daemon/state/persistence/persistence_store.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using store::StoreEngine;
using store::loading::ReplicaKey;

// Callers keep the returned shared pointer in a local, which holds the manager alive while they
// test it and then use it. It can be null, and each caller handles that in its own way.
std::shared_ptr<store::components::CommunicationManager> communication_manager(
    const StoreEngine& engine) {
  return engine.communication_manager();
}

// Running takes three things at once: a manager, its initialization, and a communicator. The null
// test must come first because the other two go through the pointer. The answer is worked out
// afresh on each call, so it can change over the engine's life.
bool engine_running(const StoreEngine& engine) {
  auto manager = communication_manager(engine);
  return manager != nullptr && manager->initialized() && manager->communicator() != nullptr;
}

// The replica locations the worker names by their kind number: 2 GPU, 3 CPU.
absl::StatusOr<MemoryLocation> replica_location(uint8_t location_kind) {
  const auto location = static_cast<MemoryLocation>(location_kind);
  // Kinds other than these two stop here, before an engine call is made with them: 7, for example,
  // gives InvalidArgumentError ending in "got 7". StrCat prints a uint8_t as a number, not as a
  // character.
  if (location != MemoryLocation::kGpu && location != MemoryLocation::kCpu) {
    return absl::InvalidArgumentError(
        absl::StrCat("replica location kind must be 2 (GPU) or 3 (CPU), got ", location_kind));
  }
  return location;
}

// Counts from the clock's epoch, which is the Unix epoch, so 1.5 s after it gives 1500000000. A
// default-constructed time point gives 0, and a signed 64-bit count of nanoseconds reaches into
// the year 2262.
int64_t unix_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Shared by the kernel store and the service store so that both give the same answer for a device.
// The index goes to the engine as it is, with no range check here.
absl::StatusOr<uint64_t> gpu_total_memory(const StoreEngine& engine, int device) {
  return engine.get_gpu_total_memory(device);
}

absl::StatusOr<uint64_t> gpu_free_memory(const StoreEngine& engine, int device) {
  return engine.get_gpu_free_memory(device);
}

// A stable lease as the kernel keeps it: the engine's lease, released at most once.
struct HeldStableLease {
  // Takes the lease over by move. The atomic member makes the struct neither copyable nor movable,
  // so it is built in place by make_shared and from then on handled only through shared pointers.
  explicit HeldStableLease(store::replica::StableLease l) : lease(std::move(l)) {}
  store::replica::StableLease lease;
  // Set by exchange in release_replica_stable_lease: of two threads releasing the same handle, one
  // reads false and goes on to the engine, the other reads true and stops. This struct has no
  // destructor that calls release_stable_lease, so a holder has to release explicitly.
  std::atomic<bool> released{false};
};

// Gives lease-in-place code its communicator and the begin, commit and abort steps for registering
// an artifact. A registration starts with begin_registration, and the id it returns is the one to
// pass to commit or abort.
class EngineLipStore final : public ILipStore {
 public:
  // Looks for the communicator once. If the manager is absent or not yet initialized at this
  // moment, communicator() returns null for the whole life of this store, even if the engine
  // starts communicating later.
  explicit EngineLipStore(std::shared_ptr<StoreEngine> engine) : engine_(std::move(engine)) {
    if (auto manager = communication_manager(*engine_);
        manager != nullptr && manager->initialized()) {
      communicator_ = manager->communicator();
    }
    if (communicator_ != nullptr) lip_communicator_.emplace(*communicator_);
  }

  // The pointer leads into this object, so it is valid only as long as the store is. Null means
  // that no communicator was there at construction, and callers have to test for it.
  Communicator* communicator() override {
    return lip_communicator_.has_value() ? &*lip_communicator_ : nullptr;
  }
  uint64_t artifact_chunk_bytes() const override { return engine_->artifact_chunk_bytes(); }

  // A daemon-owned GPU buffer of the whole artifact, under the request's id as its provisional
  // key; the copy is committed as a content-addressed replica.
  absl::StatusOr<BegunRegistration> begin_registration(
      const RegistrationRequest& request) override {
    store::runtime::metadata::ArtifactRegistration registration;
    // The request's id serves as the key going in, but the result carries the registration_id that
    // the engine reports, not a copy of this field.
    registration.registration_key = request.registration_id;
    registration.tensor_index_data = request.tensor_index_data;
    registration.schema_version = request.schema_version;
    registration.encoding = request.encoding;
    registration.device_id = request.device_id;
    registration.total_size_bytes = request.total_size;
    absl::StatusOr<store::runtime::metadata::RegistrationBeginResult> begun =
        engine_->begin_registration(registration);
    if (!begun.ok()) return begun.status();
    // Built whole: GCC 12 at -O2 reports a false array-bounds in an assign() into a member.
    return BegunRegistration{
        begun->registration_id,
        std::string(reinterpret_cast<const char*>(begun->cuda_ipc_handle.data()),
                    begun->cuda_ipc_handle.size())};
  }
  absl::Status commit_registration(const std::string& registration_id) override {
    // The engine's commit yields a value as well as a status. Only the status is passed on, so a
    // caller learns whether the commit succeeded but not what it produced.
    return engine_->commit_registration(registration_id).status();
  }
  absl::Status abort_registration(const std::string& registration_id) override {
    return engine_->abort_registration(registration_id);
  }

 private:
  std::shared_ptr<StoreEngine> engine_;
  std::shared_ptr<store::components::CommunicationManager::Communicator> communicator_;
  // Declared after communicator_ so that it is destroyed first, while the communicator it was
  // built over still exists. Swapping the two members would reverse that order.
  std::optional<LipCommunicator> lip_communicator_;  // over communicator_
};

// The engine as the persistence manager reads it.
class EnginePersistenceStore final : public IPersistenceStore {
 public:
  explicit EnginePersistenceStore(std::shared_ptr<StoreEngine> engine)
      : engine_(std::move(engine)) {}

  std::vector<store::DeviceKey> find_resident_locations(std::string_view artifact_id) override {
    // The second argument is the place for a view id, as in
    // EngineWorkerLifecycle::find_resident_locations. Persistence asks about the artifact without
    // naming a view.
    return engine_->find_resident_locations(artifact_id, std::nullopt);
  }
  int get_replica_memory_state(const ReplicaKey& key, bool gpu) override {
    return engine_->get_replica_memory_state(key, gpu);
  }
  absl::StatusOr<uint64_t> get_replica_size(const ReplicaKey& key) override {
    return engine_->get_replica_size(key);
  }
  absl::StatusOr<HeldReplica> hold_loaded_replica(std::string_view artifact_id) override {
    // On failure the macro returns the engine's status from here, so the lines below run only with
    // a replica actually held.
    MG_ASSIGN_OR_RETURN(store::HeldReplicaBytes held, engine_->hold_loaded_replica(artifact_id));
    // Flattens the engine's nested pointer into HeldReplica, whose fields are filled by position.
    // The hold is moved into the result, so it lasts as long as the caller keeps the HeldReplica
    // and is not let go when this function returns.
    return HeldReplica{held.pointer.base, held.pointer.location, held.pointer.device_id, held.size,
                       std::move(held.hold)};
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) override {
    return engine_->get_canonical_index_json(artifact_id);
  }

 private:
  std::shared_ptr<StoreEngine> engine_;
};

// The engine as the derived-view export manager reads and retires its exports.
class EngineDerivedViewStore final : public IDerivedViewStore {
 public:
  explicit EngineDerivedViewStore(std::shared_ptr<StoreEngine> engine)
      : engine_(std::move(engine)) {}

  std::optional<Budget> memory_tier_budget_snapshot() override {
    std::optional<store::MemoryTierBudgetSnapshot> snapshot =
        engine_->memory_tier_budget_snapshot();
    // A missing snapshot stays nullopt and does not become a Budget of zeros, so the caller can
    // tell "no budget known" from "a budget of 0 bytes".
    if (!snapshot.has_value()) return std::nullopt;
    // Only the stable tier's total and used bytes are passed on, in that order. The initializer is
    // positional, so swapping the two would still compile and would report used bytes as the
    // total.
    return Budget{snapshot->stable_total_bytes, snapshot->stable_used_bytes};
  }
  absl::StatusOr<uint64_t> get_replica_size(const ReplicaKey& key) override {
    return engine_->get_replica_size(key);
  }
  std::optional<std::string> get_global_replica_id(const ReplicaKey& key) override {
    return engine_->get_global_replica_id(key);
  }
  void set_replica_publish_state(const ReplicaKey& key, uint8_t state) override {
    engine_->set_replica_publish_state(key, state);
  }
  absl::Status retire_replica(const ReplicaKey& key) override {
    return engine_->retire_replica(key);
  }

 private:
  std::shared_ptr<StoreEngine> engine_;
};

// The kernel's view of the engine: stable leases, replica exports, unloading, stable cache policy
// and GPU memory. It also creates and owns the lease-in-place, persistence and derived-view
// stores, so that all of them work on the same engine.
class EngineKernelStore final : public IKernelStore {
 public:
  // The parameter is moved into engine_ first, and the three stores are then built from the
  // member, not from the emptied parameter. Building the lease-in-place store already dereferences
  // the engine, so the engine must not be null.
  explicit EngineKernelStore(std::shared_ptr<StoreEngine> engine)
      : engine_(std::move(engine)),
        lip_store_(std::make_shared<EngineLipStore>(engine_)),
        persistence_store_(std::make_shared<EnginePersistenceStore>(engine_)),
        derived_view_store_(std::make_shared<EngineDerivedViewStore>(engine_)) {}

  // A borrowed pointer: it does not extend the engine's life, so callers must not keep it beyond
  // the last shared owner.
  StoreEngine* engine() override { return engine_.get(); }
  void cancel_loads() override { engine_->cancel_loads(); }

  // Replica exports.
  absl::StatusOr<StableLease> acquire_replica_stable_lease(
      const ReplicaKey& key, absl::Span<const uint32_t> chunks) override {
    // The engine returns its lease by value. On success it is moved into a HeldStableLease, and
    // the kernel receives only a shared pointer that hides this type. Copies of that pointer share
    // one released flag.
    absl::StatusOr<store::replica::StableLease> lease = engine_->acquire_stable_lease(key, chunks);
    if (!lease.ok()) return lease.status();
    return std::make_shared<HeldStableLease>(*std::move(lease));
  }
  absl::Status release_replica_stable_lease(StableLease lease) override {
    if (lease == nullptr) return absl::OkStatus();
    // The cast is unchecked, so the handle must be one that acquire_replica_stable_lease returned.
    // A null handle has already been answered with OK above.
    auto held = std::static_pointer_cast<HeldStableLease>(std::move(lease));
    // The flag is set before the engine is called. The first release reads false and returns the
    // engine's status; a second release of the same lease reads true and returns OK without
    // reaching the engine, so releasing twice does no harm to the lease count.
    if (held->released.exchange(true)) return absl::OkStatus();
    return engine_->release_stable_lease(held->lease);
  }
  absl::StatusOr<ExportPin> set_replica_exported(const ReplicaKey& key, MemoryLocation location,
                                                 absl::Span<const uint32_t> chunks,
                                                 bool exported) override {
    // Starting and ending an export take the same path: the flag goes to the engine, and in both
    // cases its answer is turned into an ExportPin.
    auto result = engine_->set_chunks_exported(key, location, chunks, exported);
    if (!result.ok()) return result.status();
    // A GPU export's pin is its device allocation: a client may map it until the export ends.
    if (result->device_memory != nullptr) return ExportPin(std::move(result->device_memory));
    // Reached when the result names no device allocation; the pin that the engine supplied is then
    // handed over instead.
    return ExportPin(std::move(result->pin));
  }
  absl::StatusOr<uint64_t> get_replica_size(const ReplicaKey& key) override {
    return engine_->get_replica_size(key);
  }
  uint64_t artifact_chunk_bytes() const override { return engine_->artifact_chunk_bytes(); }

  // Replica state and unload.
  int get_replica_memory_state(const ReplicaKey& key, bool gpu) override {
    return engine_->get_replica_memory_state(key, gpu);
  }
  absl::Status unload_replica(const ReplicaKey& key) override {
    return engine_->unload_replica(key);
  }
  int try_unload_replica(const ReplicaKey& key) override {
    return engine_->try_unload_replica(key);
  }
  // The engine lists least recently used first but keeps no access time it gives out; the
  // stamps keep that order (oldest first) for callers that sort by them.
  std::vector<ReplicaListing> list_replicas() override {
    std::vector<ReplicaListing> out;
    // The stamps are ranks, not times. Three replicas get epoch plus 0, 1 and 2 ns, so no two are
    // equal and sorting by stamp gives back the engine's order. They must not be compared with the
    // clock or with an earlier listing, since a replica's rank can change between calls.
    absl::Time stamp = absl::UnixEpoch();
    for (const store::runtime::ReplicaStatusRecord& r : engine_->list_replicas()) {
      const bool gpu = r.gpu_location == MemoryLocation::kGpu;
      // The device id is kept only for a replica resident on a GPU; otherwise it becomes -1, so
      // that a leftover id in the record is not taken for a location.
      out.push_back({r.key, gpu, gpu ? r.gpu_device_id : -1, stamp});
      stamp += absl::Nanoseconds(1);
    }
    return out;
  }

  int gpu_count() override { return engine_->device_manager().device_count(); }
  absl::StatusOr<uint64_t> get_gpu_total_memory(int device) override {
    return gpu_total_memory(*engine_, device);
  }
  absl::StatusOr<uint64_t> get_gpu_free_memory(int device) override {
    return gpu_free_memory(*engine_, device);
  }

  // Weaker than communication_engine_running: this is true as soon as a manager exists, even one
  // that is not initialized or has no communicator.
  bool has_communication_manager() override { return communication_manager(*engine_) != nullptr; }
  bool communication_engine_running() override { return engine_running(*engine_); }
  absl::Status deactivate_stable_local_backing(const std::string& backing_id) override {
    auto manager = communication_manager(*engine_);
    // Without a manager there is no backing to take down, so this counts as success. Activation in
    // EngineServiceStore treats the same situation as an error, because there the caller needs the
    // backing to exist.
    if (manager == nullptr) return absl::OkStatus();
    return manager->deactivate_stable_local_backing(backing_id);
  }

  absl::StatusOr<StableAdmission> admit_stable_cache(
      const ReplicaKey& key, const store::StableRequirement& requirement) override {
    auto admitted = engine_->admit_stable_cache(key, requirement);
    if (!admitted.ok()) return admitted.status();
    // An OK status says only that the engine reached a decision. Whether the replica was admitted
    // or skipped is in these two fields, which the caller has to read.
    return StableAdmission{admitted->admitted, admitted->skipped};
  }
  absl::Status update_stable_cache_policy(const ReplicaKey& key,
                                          const store::StableRequirement& requirement,
                                          absl::Time expires_at, bool expiry_applies) override {
    // Stays nullopt when expiry_applies is false, and expires_at is then ignored whatever it
    // holds. The separate flag is needed because an absl::Time has no value that means "not
    // given".
    std::optional<store::components::StableDramCacheManager::Clock::time_point> expiry;
    if (expiry_applies) {
      // The conversion saturates at the ends of the chrono range, so an infinite absl::Time
      // becomes the largest time point and does not overflow.
      expiry = absl::ToChronoTime(expires_at);
    }
    return engine_->update_stable_cache_policy(key, requirement, expiry);
  }

  // This accessor and the two after it return shared pointers to stores that own a share of the
  // engine themselves. A caller may therefore keep one after the kernel store is gone, and the
  // engine stays alive with it.
  std::shared_ptr<ILipStore> lease_in_place_store() override { return lip_store_; }
  std::shared_ptr<IPersistenceStore> persistence_store() override { return persistence_store_; }
  std::shared_ptr<IDerivedViewStore> derived_view_store() override { return derived_view_store_; }
  void set_stable_cache_eviction_filter(StableEvictionFilter filter) override {
    engine_->set_stable_cache_eviction_filter(std::move(filter));
  }

 private:
  // Has to remain the first member: members are initialized in declaration order, and the stores
  // below are built from it.
  std::shared_ptr<StoreEngine> engine_;
  std::shared_ptr<ILipStore> lip_store_;
  std::shared_ptr<IPersistenceStore> persistence_store_;
  std::shared_ptr<IDerivedViewStore> derived_view_store_;
};

// The engine as the replica materialization service uses it.
class EngineReplicaRequests final : public IReplicaRequestStore {
 public:
  // Takes a bare pointer and no share of ownership, so this object must not outlive the engine.
  // EngineServiceStore ensures that by holding both.
  explicit EngineReplicaRequests(StoreEngine* engine) : engine_(engine) {}

  absl::StatusOr<store::loading::ReplicaHandle> materialize_replica(
      const store::DeviceKey& target, store::loading::MaterializeMode mode,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource> disk_source) override {
    // The handle goes back to the caller, who decides how long to keep it.
    // EngineWorkerLifecycle::materialize_replica drops it at once and keeps only the status.
    return engine_->materialize_replica(target, mode, hints, std::move(disk_source));
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) override {
    return engine_->get_canonical_index_json(artifact_id);
  }
  absl::StatusOr<store::components::ViewMetadataRecord> get_view_metadata(
      std::string_view artifact_id, std::string_view view_id) override {
    return engine_->get_view_metadata(artifact_id, view_id);
  }
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override {
    return engine_->memory_tier_budget_snapshot();
  }
  std::optional<std::string> get_global_replica_id(const ReplicaKey& key) override {
    return engine_->get_global_replica_id(key);
  }
  // Reads a range of the replica's bytes from its CPU copy, in four steps: make a loader,
  // initialize it, open a source, read into a string. The first step that fails ends the call with
  // its own status.
  absl::StatusOr<std::string> read_host_replica(const ReplicaKey& key, uint64_t offset,
                                                uint64_t length) override {
    absl::StatusOr<std::unique_ptr<store::IArtifactLoader>> loader =
        engine_->make_local_replica_loader(key, MemoryLocation::kCpu);
    if (!loader.ok()) return loader.status();
    // Initialization comes before open_source, and a failure here returns before a source is
    // opened. The loader is declared before the source, so it also outlives it on every return
    // path.
    if (absl::Status s = (*loader)->initialize(); !s.ok()) return s;
    absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> source =
        (*loader)->open_source();
    if (!source.ok()) return source.status();
    // The full requested length is allocated before the read, so a large length costs that much
    // memory even if few bytes come back.
    std::string bytes(length, '\0');
    absl::StatusOr<uint64_t> read = (*source)->read_at(offset, bytes.data(), length);
    if (!read.ok()) return read.status();
    // A read may return fewer bytes than asked. If 100 were requested and read_at reports 40, the
    // string shrinks to 40, so the caller sees real data only and none of the zero filling. The
    // caller must check the size.
    bytes.resize(*read);
    return bytes;
  }
  absl::StatusOr<ReplicaExportState> replica_export_state(const ReplicaKey& key) override {
    absl::StatusOr<store::ReplicaBackingInfo> info = engine_->inspect_replica_backing(key);
    if (!info.ok()) return info.status();
    // Folds the engine's numeric export state into a flag: 0 gives false and any other value gives
    // true. The generation is passed on as it is.
    return ReplicaExportState{info->size_bytes, info->export_generation,
                              info->export_state != 0};
  }

 private:
  StoreEngine* const engine_;  // owned by the service store that owns this
};

// The engine as the caller-target calls write through it.
class EngineTargetWrites final : public ITargetWriteStore,
                                 public progressive_target::IProgressiveSourceWrites {
 public:
  // One object serves both interfaces, the target calls and the progressive source writes, over
  // the same borrowed engine.
  explicit EngineTargetWrites(StoreEngine* engine) : engine_(engine) {}

  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> materialize_into_target(
      const store::DeviceKey& device, const store::runtime::ingestion::TargetStorageSet& storages,
      std::string_view canonical_index_json, uint64_t index_generation,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource> disk_source) override {
    return engine_->materialize_into_target(device, storages, canonical_index_json,
                                            index_generation, hints, std::move(disk_source));
  }
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult>
  materialize_mapped_into_target(const store::DeviceKey& device,
                                 const store::runtime::ingestion::ResolvedMappedExecutionPlan& plan,
                                 const store::loading::MaterializeHints& hints,
                                 std::optional<store::loading::DiskSource> disk_source) override {
    return engine_->materialize_mapped_into_target(device, plan, hints, std::move(disk_source));
  }
  store::MaterializationStrategySettings strategy_settings() override {
    // Returned by value, so the caller works on its own copy of the settings and cannot change the
    // engine's options through it.
    return engine_->options().materialization_strategy;
  }
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult>
  materialize_mapped_sources_into_target(
      const store::DeviceKey& device, const store::runtime::ingestion::TargetStorageSet& storages,
      std::vector<std::shared_ptr<store::loader::SeekableSource>> sources,
      const store::loader::ByteRangeMap& map, const store::loading::MaterializeHints& hints,
      uint8_t source_kind) override {
    // The vector of sources is moved on, but the map and the hints go by reference and have to
    // stay valid until the call returns.
    return engine_->materialize_mapped_sources_into_target(device, storages, std::move(sources),
                                                           map, hints, source_kind);
  }
  // Asks the engine on each call, so unlike EngineLipStore it also finds a communicator that
  // appeared after construction. Each successful call wraps it in a new reader that the caller
  // owns; null tells the caller that remote reading is not available.
  std::shared_ptr<store::loader::IRemoteTensorReader> communicator() override {
    std::shared_ptr<store::components::CommunicationManager> manager =
        engine_->communication_manager();
    if (manager == nullptr || manager->communicator() == nullptr) return nullptr;
    return std::make_shared<store::loader::CommunicatorRemoteReader>(manager->communicator());
  }

 private:
  StoreEngine* const engine_;  // owned by the service store that owns this
};

// The engine as the RPC services use it: replica listings, memory figures, transfer counts and
// stable local backings. Materialization requests and target writes are left to two embedded
// adapters, reached through replica_requests and target_writes.
class EngineServiceStore final : public IServiceStore {
 public:
  // The embedded adapters take their pointer from the member engine_, because the parameter is
  // empty after the move.
  explicit EngineServiceStore(std::shared_ptr<StoreEngine> engine)
      : engine_(std::move(engine)), replica_requests_(engine_.get()), target_writes_(engine_.get()) {}

  // This pointer and the one from target_writes lead to members, so they are valid only while the
  // service store lives. They are never null.
  IReplicaRequestStore* replica_requests() override { return &replica_requests_; }
  ITargetWriteStore* target_writes() override { return &target_writes_; }

  int clear_mem() override { return engine_->clear_mem(); }
  uint64_t memory_pool_available_bytes() override { return engine_->memory_pool_available_bytes(); }
  std::vector<ReplicaStatusRecord> list_replicas() override {
    std::vector<ReplicaStatusRecord> out;
    for (const store::runtime::ReplicaStatusRecord& r : engine_->list_replicas()) {
      ReplicaStatusRecord record;
      record.key = r.key;
      record.artifact_id = r.artifact_id;
      record.size_bytes = r.size_bytes;
      record.cpu_resident = r.cpu_location == MemoryLocation::kCpu;
      record.gpu_resident = r.gpu_location == MemoryLocation::kGpu;
      // Copied even when the replica is not on a GPU, where EngineKernelStore's listing would put
      // -1. Read gpu_resident first, and use the device and its UUID only if it is true.
      record.gpu_device = r.gpu_device_id;
      record.gpu_uuid = r.gpu_uuid;
      record.registered_for_comm = r.remote_readable;
      // Filled from the record's updated_at, since the engine gives out no separate access time.
      // Unlike the stamps in EngineKernelStore's listing, this is a real clock value.
      record.last_access_ns = unix_ns(r.updated_at);
      record.loaded_ns = unix_ns(r.loaded_at);
      out.push_back(std::move(record));
    }
    return out;
  }
  absl::StatusOr<uint64_t> get_gpu_total_memory(int device) override {
    return gpu_total_memory(*engine_, device);
  }
  absl::StatusOr<uint64_t> get_gpu_free_memory(int device) override {
    return gpu_free_memory(*engine_, device);
  }
  TransferStats transfer_stats() override {
    const store::runtime::P2pTransferStats s = engine_->p2p_transfer_stats();
    // Filled by position: attempts, bytes, failures. Reordering them here without the matching
    // change in TransferStats would mix up the counters.
    return {s.attempts, s.bytes, s.failures};
  }
  bool communication_engine_running() override { return engine_running(*engine_); }
  absl::Status activate_stable_local_backing(const StableLocalBackingSpec& spec,
                                             std::shared_ptr<void> keepalive) override {
    // The manager is required here, because it is what takes over the descriptor and the
    // keepalive. Without one the call fails with FailedPreconditionError and nothing is
    // registered.
    auto manager = communication_manager(*engine_);
    if (manager == nullptr) {
      return absl::FailedPreconditionError("communication manager is not available");
    }
    store::components::CommunicationManager::StableLocalBackingDescriptor descriptor;
    descriptor.region_kind = spec.region_kind;
    descriptor.backing_id = spec.backing_id;
    // The descriptor carries the base only as a number, which keeps no memory alive. That is why
    // the keepalive is handed to the manager in the same call.
    descriptor.backing_base_addr = reinterpret_cast<uint64_t>(spec.base);
    descriptor.backing_bytes = spec.bytes;
    descriptor.slot_bytes = spec.slot_bytes;
    descriptor.device_kind = spec.location;
    descriptor.device_index = 0;
    return manager->activate_stable_local_backing(descriptor, std::move(keepalive));
  }
  absl::StatusOr<int32_t> find_resident_gpu_device(std::string_view artifact_id,
                                                   std::string_view view_id) override {
    std::optional<std::string> view;
    // An empty view id means that no view was named and becomes nullopt, not a view with an empty
    // name. "v1" is passed on as the view "v1".
    if (!view_id.empty()) view.emplace(view_id);
    return engine_->resolve_artifact_gpu_device(artifact_id, view);
  }
  absl::Status retire_replica(const ReplicaKey& key) override {
    return engine_->retire_replica(key);
  }
  absl::Status unregister_replica_by_worker(std::string_view artifact_id,
                                            uint32_t device_id) override {
    return engine_->unregister_replica_by_worker(artifact_id, device_id);
  }

 private:
  // Declared before the two adapters that borrow from it, so it is initialized before they read it
  // and destroyed after them. Moving it below them would break both.
  std::shared_ptr<StoreEngine> engine_;
  EngineReplicaRequests replica_requests_;
  EngineTargetWrites target_writes_;
};

// The engine as the worker lifecycle uses it: inventory and replica listings, publish state,
// remote access, demotion, memory tier leases, runtime events and the worker's registration
// identity.
class EngineWorkerLifecycle final : public IWorkerLifecycleEngine {
 public:
  explicit EngineWorkerLifecycle(std::shared_ptr<StoreEngine> engine)
      : engine_(std::move(engine)) {}

  uint64_t memory_pool_total_bytes() override {
    auto pool = engine_->runtime_context()->memory_pool();
    // Without a memory pool the total is reported as 0 and not as an error, so callers should not
    // divide by it unchecked.
    if (pool == nullptr) return 0;
    // The pool counts in slices, so bytes are slices times chunk size: 256 slices of 16 MiB give 4
    // GiB.
    return pool->total_slices() * pool->chunk_size();
  }
  uint64_t memory_pool_available_bytes() override { return engine_->memory_pool_available_bytes(); }
  // The published replicas (publish state 1 or 2) resident at their key's location. The engine
  // keeps no verification record for them yet, so none is sent.
  std::vector<InventoryRecord> list_inventory_replicas() override {
    std::vector<InventoryRecord> out;
    // Bound as a non-const reference so that the key and size vectors can be moved out of each
    // record and need not be copied.
    for (store::runtime::PublishedReplicaRecord& r : engine_->list_published_replicas()) {
      InventoryRecord record;
      record.key = r.key;
      record.size = r.size_bytes;
      record.location_kind = static_cast<uint8_t>(r.location);
      // A replica counts as remotely readable if the engine says so or if it has memory keys: a
      // false flag with two keys gives true. This has to be computed before the keys are moved out
      // two lines further on, since the moved-from vector could no longer answer the question.
      record.remote_readable = r.remote_readable || !r.remote_memory_keys.empty();
      record.publish_state = r.publish_state;
      record.remote_memory_keys = std::move(r.remote_memory_keys);
      record.buffer_sizes = std::move(r.buffer_sizes);
      record.export_state = r.export_state;
      record.export_generation = r.export_generation;
      out.push_back(std::move(record));
    }
    return out;
  }
  std::vector<ReplicaStatusRecord> list_replicas() override {
    std::vector<ReplicaStatusRecord> out;
    for (store::runtime::ReplicaStatusRecord& r : engine_->list_replicas()) {
      ReplicaStatusRecord record;
      record.key = r.key;
      record.artifact_id = std::move(r.artifact_id);
      record.size = r.size_bytes;
      record.cpu_resident = r.cpu_location == MemoryLocation::kCpu;
      record.gpu_resident = r.gpu_location == MemoryLocation::kGpu;
      record.gpu_device = r.gpu_device_id;
      record.gpu_uuid = std::move(r.gpu_uuid);
      // Here "available" means that other workers can read the replica remotely. It comes from the
      // same engine field that EngineServiceStore reports as registered_for_comm, and says nothing
      // about local residency.
      record.available = r.remote_readable;
      out.push_back(std::move(record));
    }
    return out;
  }
  std::vector<ReplicaKey> list_replicas_at_location(const store::DeviceKey& residency) override {
    return engine_->list_device_replicas(residency);
  }
  std::vector<store::DeviceKey> find_resident_locations(
      const std::string& artifact_id, const std::optional<std::string>& view_id) override {
    return engine_->find_resident_locations(artifact_id, view_id);
  }
  void set_global_replica_id(const ReplicaKey& key, std::string replica_id) override {
    engine_->set_global_replica_id(key, std::move(replica_id));
  }
  std::optional<std::string> get_global_replica_id(const ReplicaKey& key) override {
    return engine_->get_global_replica_id(key);
  }
  uint8_t get_replica_publish_state(const ReplicaKey& key) override {
    return engine_->get_replica_publish_state(key);
  }
  void set_replica_publish_state(const ReplicaKey& key, uint8_t state) override {
    engine_->set_replica_publish_state(key, state);
  }
  absl::Status enable_remote_replica_access(const ReplicaKey& key, uint8_t location_kind) override {
    // A bad kind returns before the engine is asked, so remote access stays as it was. On success
    // the engine's own result value is dropped and only its status is returned.
    MG_ASSIGN_OR_RETURN(const MemoryLocation location, replica_location(location_kind));
    return engine_->enable_remote_replica_access(key, location).status();
  }
  absl::Status disable_remote_replica_access(const ReplicaKey& key,
                                             uint8_t location_kind) override {
    MG_ASSIGN_OR_RETURN(const MemoryLocation location, replica_location(location_kind));
    return engine_->disable_remote_replica_access(key, location);
  }
  int32_t try_unload_replica(const ReplicaKey& key) override {
    return engine_->try_unload_replica(key);
  }
  uint8_t get_replica_memory_state(const ReplicaKey& key, bool gpu) override {
    return engine_->get_replica_memory_state(key, gpu);
  }
  bool has_promotion_manager() override { return true; }  // the engine always builds one
  absl::Status mark_replica_draining(const ReplicaKey& key) override {
    // Used without a presence check, which relies on the engine always having a promotion manager,
    // as has_promotion_manager states.
    return engine_->promotion_manager().mark_replica_draining(key);
  }
  absl::Status finalize_replica_demotion(const ReplicaKey& key) override {
    return engine_->promotion_manager().finalize_replica_demotion(key);
  }
  void set_promotion_callback(std::function<void()> callback) override {
    engine_->set_promotion_listener(std::move(callback));
  }
  int64_t demotion_drain_timeout_ms() override {
    return static_cast<int64_t>(
        std::min<uint64_t>(engine_->options().promotion.demotion_drain_timeout_ms,
                           std::numeric_limits<int64_t>::max()));
  }
  std::vector<uint8_t> chunk_states(const std::string& artifact_id, int32_t gpu_device) override {
    return engine_->get_gpu_chunk_states(artifact_id, gpu_device);
  }
  std::optional<store::MemoryTiersConfig> memory_tier_settings() override {
    return engine_->memory_tiers();
  }
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override {
    return engine_->memory_tier_budget_snapshot();
  }
  absl::StatusOr<MemoryTierBinding> acquire_memory_tier_lease(
      const store::components::MemoryTierLease& lease) override {
    // The answer is built from the lease that the engine returns, not from the one passed in, so
    // the caller must take chunk ids, ledger version and bytes from the binding and not from its
    // own request.
    MG_ASSIGN_OR_RETURN(store::components::MemoryTierLease bound,
                        engine_->bind_memory_tier_lease(lease));
    return MemoryTierBinding{std::move(bound.chunk_ids), bound.ledger_version, bound.bytes};
  }
  absl::StatusOr<MemoryTierBinding> release_memory_tier_lease(
      const store::components::MemoryTierLease& lease) override {
    // Reports the released lease in the same form as acquire_memory_tier_lease, again with the
    // engine's figures and not the caller's.
    MG_ASSIGN_OR_RETURN(store::components::MemoryTierLease released,
                        engine_->release_memory_tier_lease(lease));
    return MemoryTierBinding{std::move(released.chunk_ids), released.ledger_version,
                             released.bytes};
  }
  // The replica events only (loaded, removed, remote access changed), with their keys.
  std::shared_ptr<void> subscribe_runtime_events(RuntimeEventHandler handler) override {
    using store::runtime::RuntimeEvent;
    using store::runtime::RuntimeEventKind;
    std::unique_ptr<store::runtime::RuntimeContextEvents::Subscription> subscription =
        engine_->subscribe_runtime_events(
            [handler = std::move(handler)](const RuntimeEvent& event) {
              // Taken from whichever of the two payload types the variant holds; get_if gives null
              // for the others. If a forwarded kind arrives with another payload, the handler is
              // still called, with no key, so it must accept nullopt.
              std::optional<ReplicaKey> key;
              if (const auto* r = std::get_if<store::runtime::ReplicaEvent>(&event.payload)) {
                key = r->key;
              } else if (const auto* a =
                             std::get_if<store::runtime::RemoteAccessEvent>(&event.payload)) {
                key = a->key;
              }
              // The kind alone decides whether an event is passed on, and the handler receives it
              // as a plain number. New engine kinds fall into the default branch and stay unseen
              // until they are listed here.
              switch (event.kind) {
                case RuntimeEventKind::kReplicaLoaded:
                case RuntimeEventKind::kReplicaRemoved:
                case RuntimeEventKind::kRemoteAccessChanged:
                  handler(static_cast<uint32_t>(event.kind), key);
                  return;
                default:
                  return;
              }
            });
    // The shared pointer hides the subscription's type but remembers how to delete it, so the
    // subscription object is destroyed when the last copy goes. A caller that wants further events
    // has to keep the returned pointer.
    return std::shared_ptr<void>(std::move(subscription));
  }
  // An AUTO load whose handle is let go at once: the replica stays registered in the engine.
  absl::Status materialize_replica(const store::DeviceKey& device, const std::string& artifact_id,
                                   const std::optional<std::string>& view_id) override {
    store::loading::MaterializeHints hints;
    hints.artifact_id = artifact_id;
    // A view is named through a variant, which has to repeat the artifact id as its canonical id.
    // Without a view the variant stays unset, and the hints name the artifact alone.
    if (view_id.has_value()) {
      hints.variant = store::loading::VariantIdentity{};
      hints.variant->canonical_artifact_id = artifact_id;
      hints.variant->view_id = view_id;
    }
    return engine_
        ->materialize_replica(device, store::loading::MaterializeMode::kAuto, hints, std::nullopt)
        .status();
  }

  void set_registration_identity(std::string worker_id, std::string node_id,
                                 std::string node_address, uint32_t grpc_port,
                                 uint32_t p2p_port) override {
    engine_->set_registration_identity(std::move(worker_id), std::move(node_id),
                                       std::move(node_address), port(grpc_port), port(p2p_port));
  }

 private:
  // Converts to the signed type without letting the sign flip: 50051 stays 50051, and 4294967295
  // becomes 2147483647 where a bare cast would give -1. Only the sign is looked after, so 70000
  // passes through unchanged.
  static int32_t port(uint32_t p) {
    return static_cast<int32_t>(std::min<uint32_t>(p, std::numeric_limits<int32_t>::max()));
  }
  std::shared_ptr<StoreEngine> engine_;
};

}  // namespace

// The engine must not be null, because building the kernel store already dereferences it. Each
// seam holds its own share, so they can be dropped in any order and the engine lives until its
// last owner lets go.
StoreEngineSeams make_store_engine_seams(std::shared_ptr<StoreEngine> engine) {
  StoreEngineSeams seams;
  seams.kernel_store = std::make_shared<EngineKernelStore>(engine);
  seams.service_store = std::make_shared<EngineServiceStore>(engine);
  // Only this last use may move the engine. A move in one of the lines above would leave the later
  // seams with a null pointer.
  seams.worker_lifecycle_engine = std::make_shared<EngineWorkerLifecycle>(std::move(engine));
  return seams;
}

}  // namespace marrowgate::daemon

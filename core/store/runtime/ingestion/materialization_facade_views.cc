/*
 * Answers requests that leave the choice of source open. A view request is first tried against a
 * canonical replica already loaded in this process; a NotFound there lets it go on to the
 * orchestrator when the global store is connected, or to disk when it is not, while other errors
 * end it. The local path picks a source, gathers the view's byte ranges through a mapped source,
 * runs the transform and registers the result under the request's dst_key. Reused, rebuilt, fresh
 * and raced replicas all go out through the same handle builder, which adds the view index and, if
 * asked, a hash.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/control/orchestrator.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_view_memory.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/view_hash_computer.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

// The AUTO callback and its local view path. A view replica made here is owned by its request
// until its bytes are loaded, transformed and signalled; only then is it registered, so nothing
// ever reads a half-built view. A registered one that cannot serve (no memory, a failed load) is
// rebuilt in place; one whose ingestion still verifies it is left to that ingestion.
namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaHandle;
using loading::ReplicaKey;
using replica::MemoryState;
using ReplicaPtr = std::shared_ptr<replica::Replica>;

bool is_gpu(const ResolvedMaterializeRequest& request) {
  return request.target_device.kind == DeviceKey::Kind::kGpu;
}

// Folds a missing plan and an identity plan into nullopt, so callers need a single test before
// they treat a replica as a view.
std::optional<materialization::view::CompactViewPlan> non_identity(
    const std::optional<materialization::view::CompactViewPlan>& plan) {
  if (plan.has_value() && !plan->is_identity) return plan;
  return std::nullopt;
}

// Returns a reference, so the fallback for a request without a variant has to be a static.
// Otherwise the reference points into the request's hints and is good only while the request
// lives.
const std::optional<materialization::view::CompactViewPlan>& cached_plan_of(
    const ResolvedMaterializeRequest& request) {
  static const std::optional<materialization::view::CompactViewPlan> kNone;
  return request.hints.variant.has_value() ? request.hints.variant->cached_plan : kNone;
}

// A loaded canonical replica the view can be read from.
struct Candidate {
  // Below the lowest score that score_of gives (1), so the first usable candidate is accepted
  // without a special case.
  int32_t score = -1;
  std::optional<ReplicaKey> key;
  // Shared ownership keeps the source alive while its bytes are copied, even if the registry drops
  // it meanwhile.
  ReplicaPtr replica;
  MemoryLocation location = MemoryLocation::kNone;
  int32_t device_id = -1;
  uint64_t source_size = 0;
};

// Needs both the loaded state and a non-null first pointer, since the view is read straight from
// that memory.
bool holds_loaded(const replica::Replica& replica, MemoryLocation location) {
  if (replica.get_memory_state(location) != MemoryState::kLoaded) return false;
  std::vector<void*> pointers = replica.get_pointer(location);
  return !pointers.empty() && pointers[0] != nullptr;
}

// Prefers the source nearest to the target. For a target on GPU 0, a replica on GPU 0 scores 3,
// one in host memory 2 and one on GPU 1 scores 1. For a host target, a host replica scores 3 and a
// replica on any GPU scores 1.
int32_t score_of(const ReplicaKey& key, const ResolvedMaterializeRequest& request) {
  const bool on_gpu = key.device.kind == DeviceKey::Kind::kGpu;
  if (!is_gpu(request)) return on_gpu ? 1 : 3;
  if (!on_gpu) return 2;
  return key.device.device_id == request.target_device.device_id ? 3 : 1;
}

}  // namespace

// Finds the smallest source size that covers the map: the highest end offset among its source
// segments. Segments at offset 0 with length 100 and at offset 4096 with length 512 give 4608. A
// map without source segments gives 0, which a replica of any size satisfies.
absl::StatusOr<uint64_t> required_local_source_bytes(const loader::ByteRangeMap& map) {
  uint64_t required = 0;
  for (const loader::ByteRangeSegment& segment : map.segments) {
    // An empty segment reads nothing, so its offset must not raise the requirement or trigger the
    // errors below.
    if (segment.kind != loader::ByteRangeSegmentKind::kSource || segment.length == 0) continue;
    // The local path supplies one source, so 0 is the only index that can be resolved.
    if (segment.source_index != 0) {
      return absl::FailedPreconditionError(
          absl::StrCat("local view map references unexpected source_index=", segment.source_index));
    }
    // Compared by subtraction so that the test itself cannot wrap. With an offset of max - 10 and
    // a length of 20, the sum would wrap to 9 and make a huge range look tiny.
    if (segment.src_offset > std::numeric_limits<uint64_t>::max() - segment.length) {
      return absl::OutOfRangeError("local view map source range overflows uint64_t");
    }
    required = std::max(required, segment.src_offset + segment.length);
  }
  return required;
}

// Sorts a registered replica into three outcomes: OK means it may be served, NotFound that its
// bytes are gone and a rebuild is in order, and any other status is a real failure to report.
// Callers branch on these codes, so changing one changes what they do.
absl::Status check_reuse_replica_ready(replica::Replica& replica, MemoryLocation location) {
  // Allocated GPU memory is not yet filled; it passes this test only while the CPU side is loaded
  // and can act as its source.
  if (location == MemoryLocation::kGpu &&
      replica.get_memory_state(MemoryLocation::kGpu) == MemoryState::kAllocated &&
      replica.get_memory_state(MemoryLocation::kCpu) != MemoryState::kLoaded) {
    return absl::NotFoundError("reuse replica has no loaded CPU source; rebuilding");
  }
  // A released or failed location holds no bytes: reloading it from the replica's own (empty)
  // source would fail or hand out nothing, so the view is rebuilt.
  const MemoryState state = replica.get_memory_state(location);
  if (state == MemoryState::kUninitialized || state == MemoryState::kUnallocated ||
      state == MemoryState::kFailed) {
    return absl::NotFoundError("reuse replica holds no memory; rebuilding");
  }
  std::shared_ptr<replica::Replica::StatusSignal> ready = replica.ready_signal(location);
  // A missing signal or one that has not fired counts as OK, so a load in progress is not torn
  // down by a rebuild. The handle may then go out before the bytes have landed, which is why
  // hash_view_into_ checks the state again.
  if (ready == nullptr || !ready->ready()) return absl::OkStatus();
  // The signal has already fired, so a zero wait just reads its outcome, and the dereference
  // relies on the ready() test above.
  const absl::Status outcome = *ready->wait_for(absl::ZeroDuration());
  // Both codes become NotFound because that is the one the caller answers with a rebuild.
  if (absl::IsFailedPrecondition(outcome) || absl::IsNotFound(outcome)) {
    return absl::NotFoundError(outcome.message());
  }
  return outcome;
}

// Fills one location of the replica and returns only when the load has ended. It serves new
// replicas and in-place rebuilds alike, so it starts by dropping whatever the location holds. The
// sources are consumed, so each call needs a fresh set.
absl::Status load_view_replica_from_map(
    replica::Replica& replica, const loader::ByteRangeMap& map,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources,
    const StoreEngineOptions::ByteMappingConfig& byte_mapping, MemoryLocation location,
    uint32_t workers, const std::optional<materialization::view::CompactViewPlan>& plan,
    bool skip_view_transform, int32_t device_index) {
  // NotFound means there was nothing to release, which is no obstacle to loading. Any other
  // failure stops here, before new bytes are gathered over memory that is still held.
  if (absl::Status released = replica.release_memory(location);
      !released.ok() && !absl::IsNotFound(released)) {
    return released;
  }
  // The program has to be compiled from the same map that Create receives below, since the two are
  // used together to read the sources.
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> program =
      loader::ByteRangeProgram::get_or_compile(
          loader::ByteRangeProgramKey(byte_mapping, "assembly"), map);
  if (!program.ok()) return program.status();
  loader::ByteRangeMappedSource::Options options;
  options.path = "assembly";
  options.enable_direct_write = byte_mapping.enable_direct_write_at;
  absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> source =
      loader::ByteRangeMappedSource::Create(map, *std::move(program), std::move(sources),
                                            std::move(options));
  if (!source.ok()) return source.status();

  // The transform runs while the location is still LOADING, so no reader sees the gathered
  // bytes before they are in view order.
  std::function<absl::Status()> transform;
  // When one of these tests fails the function stays empty and the gathered bytes are final as
  // they are. With skip_view_transform set, the replica keeps its bytes in gathered order.
  if (plan.has_value() && !plan->is_identity && plan->transform.enabled &&
      !plan->transform.tensors.empty() && !skip_view_transform) {
    // A raw pointer is enough here because this function blocks on the load while the caller holds
    // the replica. The transform plan is copied into the lambda instead of being referred to.
    replica::ReplicaLoadController* controller = replica.load_controller();
    transform = [controller, transform_plan = plan->transform, location, device_index]() {
      void* base = nullptr;
      if (location == MemoryLocation::kCpu) {
        // The host region is hidden from get_pointer while it loads.
        if (controller->memory_authority() != nullptr) {
          base = controller->memory_authority()->cpu_base(controller->replica_key());
        }
      } else if (std::vector<void*> pointers = controller->get_pointer(location);
                 !pointers.empty()) {
        base = pointers[0];
      }
      // Having no base is an error and not a reason to skip the transform: returning OK would let
      // untransformed bytes be marked as loaded.
      if (base == nullptr) {
        return absl::FailedPreconditionError("assembly view transform requires loaded memory");
      }
      absl::Status done =
          loader::execute_transform(transform_plan, location, base, controller->artifact_size(),
                                    location == MemoryLocation::kGpu ? device_index : -1);
      if (!done.ok()) {
        // The transform's own code is kept out of the status. A NotFound passed through unchanged
        // could be taken by materialize_auto_ as leave to try another source, hiding a failed
        // transform.
        return absl::DataLossError(
            absl::StrCat("assembly view transform failed: ", done.message()));
      }
      return absl::OkStatus();
    };
  }
  // A worker count of 0 is raised to 1, and get() makes the asynchronous load synchronous, which
  // the raw controller pointer in the transform depends on.
  absl::Status loaded = replica.load_controller()
                            ->ensure_loaded_async(*std::move(source), location,
                                                  static_cast<int>(std::max<uint32_t>(1, workers)),
                                                  std::move(transform))
                            .get()
                            .status();
  if (!loaded.ok()) return loaded;
  // Signalled after the load and its transform have succeeded; a failed load returns above without
  // reaching this. check_reuse_replica_ready later reads this outcome for the same location.
  replica.signal_ready(location, absl::OkStatus());
  return absl::OkStatus();
}

// Creates a replica with its size, placement and plan set but no bytes. The caller has to fill it
// and then register it; until then the returned pointer is all that refers to it.
absl::StatusOr<ReplicaPtr> MaterializationFacade::create_blank_replica_(
    const std::string& id, const DeviceKey& device, uint64_t size,
    std::optional<std::string> view_id,
    const std::optional<materialization::view::CompactViewPlan>& plan, int64_t pinned_wait_ms,
    bool packed, bool skip_view_transform) const {
  const StoreEngineOptions& options = *config_.options;
  replica::ReplicaConfig config;
  // The null data pointer gives the replica a size but nothing to load from, so its bytes have to
  // come from a source passed in at load time.
  config.source = InlineBufferSource{nullptr, size};
  config.replica_id = id;
  config.device_type = device.kind;
  config.local_device_id = device.kind == DeviceKey::Kind::kGpu ? device.device_id : -1;
  config.expected_size_bytes = size;
  config.pinned_pool = config_.runtime_context->memory_pool();
  config.async_runtime = config_.runtime_context->async_runtime();
  config.uma_chunk_bytes = config_.load.artifact_chunk_bytes;
  // Clamped before the cast: -1 ms would otherwise turn into 18446744073709551615 ms, in effect a
  // wait without end.
  config.transfer_options.pinned_wait_ms = static_cast<uint64_t>(std::max<int64_t>(0, pinned_wait_ms));
  // A configured count of 0 becomes 1, so there is at least one staging chunk to work with.
  config.staging_chunk_count =
      std::max<uint64_t>(1, config_.runtime_context->options().streaming_buffer_chunks);
  // The plan and the skip flag stay with the replica, so a later request that finds it can build
  // its handle from the replica's own plan and have its transform placement checked.
  config.view_plan = plan;
  config.skip_view_transform = skip_view_transform;
  config.view_id = std::move(view_id);
  config.byte_mapping = options.byte_mapping;
  config.strategy = options.materialization_strategy;
  config.memory_tiers = options.memory_tiers;
  config.cpu_shared_memory = options.cpu_shared_memory_enabled;
  config.host_reserve = config_.runtime_context->host_reserve();
  if (packed) {
    // Replicas made this way are many (byte-artifact bodies) and are only ever read by copy, so
    // their host regions take no descriptor: a small one is a region of the packed arena, a
    // larger one a private anonymous mapping rather than a memory file of its own. No number of
    // them can use up the process's descriptors (each body above the arena held a memfd, and a
    // flood of them left the daemon unable to accept connections or register regions).
    config.packed_host_arena = config_.runtime_context->packed_host_arena();
    // These two undo values assigned from the options above, so this block has to come after those
    // assignments.
    config.cpu_shared_memory = false;
    config.host_reserve = nullptr;
  }
  absl::StatusOr<std::unique_ptr<replica::Replica>> made = replica::Replica::create(config);
  if (!made.ok()) return made.status();
  ReplicaPtr created(*std::move(made));
  // Attached before the replica is returned, so the budget is in place when the caller starts the
  // load. Without a configured budget the controller runs with none attached.
  if (std::shared_ptr<MemoryTierBudget> budget = config_.runtime_context->memory_tier_budget()) {
    created->load_controller()->attach_memory_tier_budget(std::move(budget));
  }
  return created;
}

// A connected global store wins over disk even if the request allows disk. With neither available
// the request fails with FailedPrecondition, also when it was a view whose local attempt found
// nothing.
absl::StatusOr<ReplicaHandle> MaterializationFacade::materialize_auto_(
    const ResolvedMaterializeRequest& request) {
  std::shared_ptr<components::IGlobalStoreClient> client =
      config_.runtime_context->global_store_client();
  const bool connected = client != nullptr && client->is_connected();
  const bool disk_possible = request.hints.allow_disk && request.disk_source.has_value();
  if (request.requested_view_id.has_value()) {
    absl::StatusOr<ReplicaHandle> local = materialize_view_from_local_canonical_(request);
    // Success leaves here too, since an OK status is not NotFound. Errors such as a failed load or
    // a placement mismatch are final and are not covered up by another source.
    if (!absl::IsNotFound(local.status())) return local;
    LOG(INFO) << "materialize_view.local_canonical_unavailable artifact_id="
              << request.canonical_artifact_id << " view_id=" << *request.requested_view_id
              << " reason=" << local.status();
    if (!connected && disk_possible) {
      LOG(INFO) << "materialize_view.disk_fallback artifact_id=" << request.canonical_artifact_id
                << " view_id=" << *request.requested_view_id
                << " target_device=" << request.target_device.device_id;
      return disk_fallback_(request);
    }
  }
  if (connected) return routed_(request);
  if (disk_possible) return disk_fallback_(request);
  return absl::FailedPreconditionError("GlobalStoreClient not connected");
}

absl::StatusOr<ReplicaHandle> MaterializationFacade::disk_fallback_(
    const ResolvedMaterializeRequest& request) {
  // The same road as a LOAD_ONLY request (its descriptor check included): an ingestion with
  // publication off. Without the check an "mi2:" directory whose descriptor names another
  // artifact would have its bytes checked against that artifact's digest, and served under this
  // id; and the directory is opened beneath the storage path, never through a link out of it.
  return materialization_service_->load_from_disk(request);
}

absl::StatusOr<ReplicaHandle> MaterializationFacade::routed_(
    const ResolvedMaterializeRequest& request) {
  // Lives on this stack frame and points back at this facade, through which the orchestrator can
  // call the backend.
  materialization::control::MaterializationOrchestrationContext context;
  context.backend = this;
  context.global_store = config_.runtime_context->global_store_client();
  context.identity = config_.runtime_context->registration_identity();
  context.peer_channel_credentials = config_.runtime_context->options().peer_channel_credentials;
  absl::StatusOr<ReplicaHandle> routed = materialization::control::orchestrate_materialization(
      context, request.canonical_artifact_id, request.target_device, request.hints,
      request.disk_source);
  // A client-generated artifact nobody holds whole may still exist as the pieces of an assembly.
  if (absl::IsNotFound(routed.status()) &&
      artifact_id::classify(request.canonical_artifact_id) ==
          artifact_id::ArtifactIdKind::kCgid) {
    // Ids of other kinds, and errors other than NotFound, keep the orchestrator's answer.
    return assemble_from_pieces(request);
  }
  return routed;
}

// Chooses the best loaded canonical replica, then serves, rebuilds or creates the view under
// dst_key. Conditions that merely rule out the local path return NotFound so that
// materialize_auto_ goes on; malformed requests and failed loads return other codes and stop
// there.
absl::StatusOr<ReplicaHandle> MaterializationFacade::materialize_view_from_local_canonical_(
    const ResolvedMaterializeRequest& request) {
  if (!request.requested_view_id.has_value()) return absl::NotFoundError("no requested view id");
  const std::string& view_id = *request.requested_view_id;
  if (view_id.empty()) return absl::InvalidArgumentError("requested view_id must be non-empty");
  const std::optional<materialization::view::CompactViewPlan>& plan = cached_plan_of(request);
  if (!plan.has_value()) {
    return absl::NotFoundError("local view materialization requires cached view plan");
  }
  if (plan->is_identity) return absl::NotFoundError("requested view plan is identity");
  // Copied because num_sources is changed below, while the plan belongs to the const request and
  // may be used again for the handle.
  loader::ByteRangeMap map = plan->selection.map;
  if (map.total_bytes == 0) {
    return absl::FailedPreconditionError("requested view plan has zero bytes");
  }
  // One local replica backs the whole map. required_local_source_bytes then rejects a source
  // segment that names any other index.
  map.num_sources = 1;
  const std::string& artifact_id = request.canonical_artifact_id;
  VLOG(1) << "materialize_view.local_canonical_map artifact_id=" << artifact_id
          << " view_id=" << view_id << " total_bytes=" << map.total_bytes
          << " segments=" << map.segments.size() << " source_count=1"
          << " target_is_gpu=" << (is_gpu(request) ? 1 : 0);
  absl::StatusOr<uint64_t> required = required_local_source_bytes(map);
  if (!required.ok()) return required.status();

  ReplicaInstanceRegistry& registry = config_.replica_runtime->replica_registry();
  Candidate best;
  int32_t canonical_candidates = 0;
  for (const ReplicaKey& key : registry.find_by_artifact(artifact_id)) {
    // The map's source offsets address the canonical layout, so a replica that is itself a view
    // cannot be the source.
    if (key.view_id.has_value()) continue;
    // Counted before the usability tests, so the final error tells "none registered" (0) from
    // "registered but not usable".
    ++canonical_candidates;
    absl::StatusOr<ReplicaPtr> found = registry.find(key);
    // Bytes still awaiting their check are read by nobody.
    if (!found.ok() || (*found)->verification_pending()) continue;
    absl::StatusOr<uint64_t> size = (*found)->artifact_size();
    if (!size.ok()) continue;
    // An equal size is enough. If the map reads up to byte 4608, a replica of 4608 bytes qualifies
    // and one of 4096 is passed over, as the load would read beyond its end.
    if (*required > *size) {
      VLOG(1) << "materialize_view.local_canonical_skip artifact_id=" << artifact_id
              << " view_id=" << view_id << " candidate=" << key
              << " required_source_bytes=" << *required << " candidate_source_bytes=" << *size;
      continue;
    }
    const bool on_gpu = key.device.kind == DeviceKey::Kind::kGpu;
    const MemoryLocation location = on_gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    if (!holds_loaded(**found, location)) continue;
    const int32_t score = score_of(key, request);
    // On a tie the earlier candidate stays: for a host target with two GPU replicas, both scoring
    // 1, the first one listed is used.
    if (score <= best.score) continue;
    best = Candidate{score, key, *std::move(found), location, on_gpu ? key.device.device_id : -1,
                     *size};
  }
  if (!best.key.has_value()) {
    return absl::NotFoundError(absl::StrCat(
        "no loaded canonical source for local view materialization: artifact_id=", artifact_id,
        ", view_id=", view_id, ", canonical_candidates=", canonical_candidates));
  }
  VLOG(1) << "materialize_view.local_canonical_selected artifact_id=" << artifact_id
          << " view_id=" << view_id << " source_key=" << *best.key
          << " selected_location=" << static_cast<int>(best.location)
          << " selected_device_id=" << best.device_id << " source_size=" << best.source_size
          << " target_device=" << request.target_device.device_id;

  uint32_t workers = static_cast<uint32_t>(std::max(1, config_.load.io_threads));
  // A cap of 0 means no cap, and a cap can lower the count but not raise it. With 8 io_threads, a
  // cap of 4 gives 4 workers and a cap of 16 leaves 8.
  if (const uint32_t cap = loading::load_stream_cap(request.hints); cap != 0 && cap < workers) {
    workers = cap;
  }
  const StoreEngineOptions& options = *config_.options;
  const MemoryLocation location = request.target_location;
  const int32_t device_index = is_gpu(request) ? request.target_device.device_id : -1;
  const bool skip_view_transform = request.hints.skips_view_transform();
  // Opened on demand because a load consumes its sources; a replica served by reuse never opens
  // any.
  auto sources = [&]() -> absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> {
    absl::StatusOr<std::shared_ptr<loader::SeekableSource>> source =
        make_local_replica_source(best.replica, best.location, best.device_id, best.source_size);
    if (!source.ok()) return source.status();
    return std::vector<std::shared_ptr<loader::SeekableSource>>{*std::move(source)};
  };
  // Shared by the rebuild and the first load, so both yield the same bytes. It captures locals by
  // reference, which holds up because the load finishes before the call returns.
  auto load = [&](replica::Replica& target) -> absl::Status {
    absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> opened = sources();
    if (!opened.ok()) return opened.status();
    return load_view_replica_from_map(target, map, *std::move(opened), options.byte_mapping,
                                      location, workers, plan, skip_view_transform, device_index);
  };
  // Publishes before building the handle, so the caller does not receive a view whose result event
  // is still on its way.
  auto serve = [&](const ReplicaPtr& replica, const char* outcome) -> ReplicaHandle {
    publish_local_view_result_(request, request.dst_key, map.total_bytes);
    LOG(INFO) << "materialize_view.local_canonical_" << outcome << " artifact_id=" << artifact_id
              << " view_id=" << view_id << " source_key=" << *best.key;
    return make_view_replica_handle_(request.dst_key, replica, request);
  };

  // Looked up after a source has been chosen, so even a reuse needs a loaded canonical replica,
  // and serve can rely on best.key being set.
  absl::StatusOr<ReplicaPtr> existing = registry.find(request.dst_key);
  if (existing.ok()) {
    // Neither served nor rebuilt in the other transform layout: rebuilt, it would keep its own
    // placement's mark over the other's bytes.
    if (absl::Status s = check_view_transform_placement(**existing, skip_view_transform); !s.ok()) {
      return s;
    }
    // Another ingestion is still checking this view's bytes: it decides what the key holds.
    if ((*existing)->verification_pending()) {
      // NotFound, and not a wait, sends the request on to the connected store or to disk.
      return absl::NotFoundError("view replica awaits verification");
    }
    absl::Status ready = check_reuse_replica_ready(**existing, location);
    if (ready.ok()) return serve(*existing, "reuse");
    if (!absl::IsNotFound(ready)) return ready;
    // Refills the same replica object, so its registration stays as it is and other holders of the
    // pointer see the new bytes.
    if (absl::Status rebuilt = load(**existing); !rebuilt.ok()) return rebuilt;
    return serve(*existing, "rebuild");
  }
  // NotFound is the normal case of a view not made yet. Another lookup error says nothing about
  // whether the key is free, so nothing is built.
  if (!absl::IsNotFound(existing.status())) return existing.status();

  // The size is that of the view, map.total_bytes, and not that of the canonical source, which may
  // be much larger.
  absl::StatusOr<ReplicaPtr> made =
      create_blank_replica_(request.dst_key.artifact_id, request.dst_key.device, map.total_bytes,
                            view_id, plan, config_.load.pinned_wait_ms(), /*packed=*/false,
                            skip_view_transform);
  if (!made.ok()) return made.status();
  ReplicaPtr created = *std::move(made);
  // Dropped unregistered (with its memory) when the load fails.
  if (absl::Status loaded = load(*created); !loaded.ok()) return loaded;
  const absl::Status registered = registry.register_instance(request.dst_key, created);
  if (registered.ok()) {
    publish_local_view_result_(request, request.dst_key, map.total_bytes);
    LOG(INFO) << "materialize_view.local_canonical_loaded artifact_id=" << artifact_id
              << " view_id=" << view_id << " source_key=" << *best.key
              << " source_location=" << static_cast<int>(best.location)
              << " view_bytes=" << map.total_bytes;
    return make_view_replica_handle_(request.dst_key, created, request);
  }
  // AlreadyExists means another request registered the same key while this one was loading. Its
  // replica is used and this copy is given up.
  if (!absl::IsAlreadyExists(registered)) return registered;
  // Drops the duplicate before going on, so its memory is not held while the winner is checked and
  // served.
  created.reset();
  absl::StatusOr<ReplicaPtr> winner = registry.find(request.dst_key);
  if (!winner.ok()) return winner.status();
  if (absl::Status s = check_view_transform_placement(**winner, skip_view_transform); !s.ok()) {
    return s;
  }
  // Unlike the reuse branch above, a winner without bytes is not rebuilt here; its NotFound goes
  // back to materialize_auto_, which tries the next source.
  if (absl::Status ready = check_reuse_replica_ready(**winner, location); !ready.ok()) {
    return ready;
  }
  return serve(*winner, "raced");
}

// Announces a locally made view as an ingestion result and waits for the runtime's events to be
// handled. When publication is suppressed it returns at once, without an event or a wait.
void MaterializationFacade::publish_local_view_result_(const ResolvedMaterializeRequest& request,
                                                       const ReplicaKey& key, uint64_t view_bytes) {
  if (request.hints.publication_suppressed) return;
  // Serving a view again comes through here each time; a key in state 1 or 2 gets no further
  // event.
  const uint8_t state = config_.replica_runtime->get_replica_publish_state(key);
  if (state == 1 || state == 2) return;
  IngestionResultEvent event;
  // The sequence number keeps ids apart when two events read the same clock value.
  event.request_id =
      absl::StrCat("local_view_", absl::ToUnixNanos(absl::Now()), "_", next_sequence_());
  event.source_kind = IngestionResultEvent::kSourceHostMemory;  // copied from a local replica
  event.materialize_mode = static_cast<uint8_t>(request.mode);
  event.export_policy = request.hints.export_policy;
  event.artifact_id = key.artifact_id;
  if (is_gpu(request)) {
    event.target_gpu = request.target_device.device_id;
    event.target_gpu_uuid = request.target_device.uuid;
  }
  event.location = request.target_location;
  event.size_bytes = view_bytes;
  event.replica_key = key;
  event.view_id = request.requested_view_id;
  event.publish = 1;
  event.publish_context_key = config_.runtime_context->make_publish_context_key();
  ingestion_event_hub_->publish_ingestion_result(event);
  // The handle goes out once every subscriber (publication among them) has seen the result.
  config_.runtime_context->wait_for_runtime_events();
}

// Takes the view fields from the replica's own plan if it has a real one, else from the plan
// cached in the request. If neither is a non-identity plan, the handle goes out without them.
ReplicaHandle MaterializationFacade::make_view_replica_handle_(
    const ReplicaKey& key, const ReplicaPtr& replica,
    const ResolvedMaterializeRequest& request) const {
  const MemoryLocation location = request.target_location;
  ReplicaHandle handle = make_replica_handle(key, *replica, location);
  std::optional<int32_t> device;
  if (is_gpu(request)) device = request.target_device.device_id;
  if (non_identity(replica->view_plan()).has_value()) {
    fill_view_fields_(handle, *replica, location, request.hints.need_view_data_hash, device);
  } else if (std::optional<materialization::view::CompactViewPlan> plan =
                 non_identity(cached_plan_of(request))) {
    handle.view_index_text = plan->index_json;
    hash_view_into_(handle, *replica, location, request.hints.need_view_data_hash,
                    plan->total_bytes, device);
  }
  return handle;
}

// Leaves the handle untouched when the replica has no plan or an identity one. The index text is
// set even if no hash is asked for or can be computed.
void MaterializationFacade::fill_view_fields_(ReplicaHandle& handle, replica::Replica& replica,
                                              MemoryLocation location, bool need_view_data_hash,
                                              std::optional<int32_t> gpu_index) const {
  std::optional<materialization::view::CompactViewPlan> plan = non_identity(replica.view_plan());
  if (!plan.has_value()) return;
  handle.view_index_text = plan->index_json;
  hash_view_into_(handle, replica, location, need_view_data_hash, plan->total_bytes, gpu_index);
}

// Adds the hash where it can and otherwise leaves the field as it was, without reporting an error.
// A handle for a reused view that is still loading therefore carries no hash, even if one was
// requested.
void MaterializationFacade::hash_view_into_(ReplicaHandle& handle, replica::Replica& replica,
                                            MemoryLocation location, bool need_view_data_hash,
                                            uint64_t view_bytes,
                                            std::optional<int32_t> gpu_index) const {
  std::shared_ptr<ViewHashComputer> hasher = config_.runtime_context->view_hash_computer();
  // Only settled bytes are hashed: a view still loading would give a wrong hash.
  if (!need_view_data_hash || view_bytes == 0 || hasher == nullptr ||
      replica.get_memory_state(location) != MemoryState::kLoaded) {
    return;
  }
  // Built on a reference to the replica's controller, so it must not outlive the replica; here it
  // lasts for the one hash call.
  replica::ReplicaViewMemory memory(*replica.load_controller());
  handle.view_data_hash = hash_replica_view(*hasher, memory, location, view_bytes, gpu_index);
}

}  // namespace marrowgate::store::runtime::ingestion

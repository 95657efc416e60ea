/*
 * Turns a request for a GPU replica into a load plan and places the result in the replica
 * registry. Two entry points settle the canonical index, the target segments and the replica key,
 * one from a resolved request and the other from an explicit assembly, target id and view spec.
 * Both then hand over to the same placing step, which builds the assembly map, opens one byte
 * source per piece, and reuses, refills or creates the replica under that key. The order matters
 * there: the sources are consumed by a single load, and the map must outlive it. A flag passed
 * back tells the entry point whether a new replica was registered, which decides how the handle is
 * filled in.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"
#include "core/common/trace/trace_manager.h"
#include "core/common/trace/trace_scopes.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/global_store_support.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/runtime/metadata/view_ingestion.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

// Replicas built from the pieces of an assembly: the canonical layout (or one view of it) is
// mapped onto the piece views the global store knows, every canonical byte must be held by some
// piece, and the replica is loaded from the pieces and registered only once loaded. The pieces'
// transports stay open until the call returns and are then completed as cancelled.
namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaHandle;
using loading::ReplicaKey;
using materialization::view::CompactViewPlan;
using ReplicaPtr = std::shared_ptr<replica::Replica>;

// Written to a handle when this call registered a new replica; a handle to a reused one keeps what
// make_replica_handle set.
constexpr uint8_t kSourcePeer = 2;

// A spec that names tensors is compiled for that subset of the index; with an empty name list the
// plan is compiled without a subset. Parse errors come back unchanged, before the index is looked
// at.
absl::StatusOr<CompactViewPlan> compile_plan_for_spec(std::string_view canonical_index_json,
                                                      std::string_view view_spec_json) {
  absl::StatusOr<materialization::view::ParsedViewSpec> spec =
      materialization::view::parse_view_spec_json(view_spec_json);
  if (!spec.ok()) return spec.status();
  if (!spec->tensor_names.empty()) {
    return materialization::view::compile_view_plan_compact_for_subset(
        canonical_index_json, spec->tensors, spec->tensor_names);
  }
  return materialization::view::compile_view_plan_compact(canonical_index_json, spec->tensors);
}

// Uses the Unavailable code, which sets missing pieces apart from the InvalidArgument and
// FailedPrecondition statuses given for bad requests.
absl::Status missing_ranges_error(const AssemblyMap& map) {
  return absl::UnavailableError(absl::StrCat("assembly missing canonical ranges: ",
                                             format_canonical_ranges(map.missing_ranges, 5)));
}

// The whole piece, read from its source and turned back into canonical order on the host.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> canonicalize_transposed_piece(
    AssemblyPieceSource& piece, loader::SeekableSource& source, uint64_t canonical_size) {
  // The view's own size wins, and the size reported by the transport is the fallback. With
  // view_size 0 and memory_size 4096 the piece is read as 4096 bytes; with both at 0 there is
  // nothing to size the buffers by, so the piece is refused.
  uint64_t size = piece.view_size;
  if (size == 0) size = piece.transport.source.memory_size;
  if (size == 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("view size missing for view_id=", piece.view_id));
  }
  // The stated size is the piece's word, and the buffers below are that large: a piece is never
  // larger than the canonical bytes it holds part of.
  if (size > canonical_size) {
    return absl::FailedPreconditionError(
        absl::StrCat("transposed piece view_id=", piece.view_id, " claims ", size,
                     " bytes, more than the canonical size ", canonical_size));
  }
  // Two separate buffers: the piece is read into one and written in canonical order into the
  // other, so host use peaks at about twice the piece size. Both are allocated inside the try so
  // that running out of memory becomes a status instead of an exception leaving this function.
  std::string read;
  std::shared_ptr<std::vector<uint8_t>> canonical;
  try {
    read.resize(size);
    canonical = std::make_shared<std::vector<uint8_t>>(size, 0);
  } catch (const std::bad_alloc&) {
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot allocate ", size, " bytes to canonicalize view_id=", piece.view_id));
  }
  // A source may return fewer bytes than asked. The read buffer was zero-filled by resize, so
  // going on after a short read would pass zeros off as tensor data.
  absl::StatusOr<uint64_t> got = source.read_at(0, read.data(), size);
  if (!got.ok()) return got.status();
  if (*got < size) {
    return absl::DataLossError(absl::StrCat(
        "short read while canonicalizing transpose piece: got=", *got, " expected=", size));
  }
  // The transforms are moved out of the piece here, so a piece can go through this function once,
  // and piece_is_transposed must be asked before the call, not after.
  absl::StatusOr<std::unique_ptr<loader::ViewIngestion>> ingestion =
      loader::ViewIngestion::create({{0, 0, size, 0}}, std::move(piece.transforms),
                                      /*keep_view_layout=*/false, size);
  if (!ingestion.ok()) return ingestion.status();
  // The whole piece goes in as one chunk at offset 0, which means no tensor is split between
  // writes. The output is not handed on until finalize has also succeeded.
  if (absl::Status wrote = (*ingestion)->write_chunk(0, read.data(), size, MemoryLocation::kCpu,
                                                     canonical->data(), -1);
      !wrote.ok()) {
    return wrote;
  }
  if (absl::Status done = (*ingestion)->finalize(MemoryLocation::kCpu, canonical->data(), -1);
      !done.ok()) {
    return done;
  }
  // The memory source is built over a raw pointer and does not itself hold the vector here. The
  // returned pointer therefore has a deleter that frees nothing but captures both objects, and
  // they are released together with it.
  auto memory = std::make_shared<loader::CpuMemorySource>(canonical->data(), canonical->size());
  // The source keeps the canonical bytes alive.
  return std::shared_ptr<loader::SeekableSource>(memory.get(),
                                                 [memory, canonical](loader::SeekableSource*) {});
}

// Both conditions are needed: transforms that are enabled but list no tensors leave the bytes as
// they are, and the piece is then used straight from its source.
bool piece_is_transposed(const AssemblyPieceSource& piece) {
  return piece.transforms.enabled && !piece.transforms.tensors.empty();
}

}  // namespace

// Returns the sources in the order of assembly.sources, one for each piece. The first failure ends
// the call and drops the sources opened so far. The assembly is taken by mutable reference because
// canonicalizing a piece uses up its transforms, so call this once per map. A null stages pointer
// turns the trace stages off.
absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>>
MaterializationFacade::open_piece_sources_(AssemblyMap& assembly, std::string_view artifact_id,
                                           const TransportEndpoint& endpoint,
                                           const DeviceKey& target_device,
                                           absl::Duration transport_wait, uint64_t canonical_size,
                                           const PieceStages* stages) {
  const std::string requester_key =
      components::device_scoped_key_for_location(endpoint.worker_id, target_device);
  std::shared_ptr<components::CommunicationManager> communication =
      config_.runtime_context->communication_manager();
  ReplicaInstanceRegistry& registry = config_.replica_runtime->replica_registry();
  std::vector<std::shared_ptr<loader::SeekableSource>> sources;
  sources.reserve(assembly.sources.size());
  // The stage of the step running now; the previous one ends first.
  std::optional<common::trace::ScopedTraceStage> stage;
  // A null name just ends the running stage. On an early return the optional's destructor ends it.
  auto enter = [&](const std::string* name) {
    stage.reset();
    if (name != nullptr) stage.emplace(common::trace::current_trace_artifact_id(), *name);
  };
  for (AssemblyPieceSource& piece : assembly.sources) {
    enter(stages != nullptr ? &stages->open : nullptr);
    absl::StatusOr<std::shared_ptr<loader::SeekableSource>> source = open_piece_source(
        registry, artifact_id, piece, endpoint, communication, transport_wait, requester_key);
    if (!source.ok()) return source.status();
    // The wrapper goes around the source before any canonicalizing, so for a transposed piece it
    // sees the reads of the original bytes and not those of the host copy made below.
    if (hooks_ != nullptr && hooks_->wrap_piece_source) {
      source = hooks_->wrap_piece_source(piece.view_id, *std::move(source));
    }
    // Transposed pieces are read in full here, ahead of the replica load. The assignment then
    // replaces the opened source with the one over host memory, after the read from the old one
    // has finished.
    if (piece_is_transposed(piece)) {
      enter(stages != nullptr ? &stages->canonicalize : nullptr);
      source = canonicalize_transposed_piece(piece, **source, canonical_size);
      if (!source.ok()) return source.status();
    }
    stage.reset();
    sources.push_back(*std::move(source));
  }
  return sources;
}

// Describes this node from its registration identity. A negative port is raised to 0 before the
// cast, since -1 as uint32_t would turn into 4294967295.
TransportEndpoint MaterializationFacade::transport_endpoint_() const {
  const RegistrationIdentity identity = config_.runtime_context->registration_identity();
  TransportEndpoint endpoint{identity.worker_id, identity.node_id, identity.node_address,
                             static_cast<uint32_t>(std::max(0, identity.p2p_port))};
  // The configured host is used when the identity gives neither a node id nor an address; having
  // one of them is enough to keep the identity's values. Inside this branch the port comes from
  // the options even if the configured host is empty.
  if (endpoint.source_node_id.empty() && endpoint.source_address.empty()) {
    const StoreEngineOptions& options = config_.runtime_context->options();
    if (!options.p2p_host.empty()) endpoint.source_address = options.p2p_host;
    endpoint.source_port = options.p2p_port;
  }
  return endpoint;
}

// A null client and a disconnected one give the same error, so callers can use the returned
// pointer without a null check. The connection is tested at this moment only and may still drop
// before a later call.
absl::StatusOr<std::shared_ptr<components::IGlobalStoreClient>>
MaterializationFacade::connected_global_store_client_() const {
  std::shared_ptr<components::IGlobalStoreClient> client =
      config_.runtime_context->global_store_client();
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  return client;
}

// The artifact is its own assembly here: the same id selects the pieces and forms the replica key.
// Without a requested view the target is the full canonical layout and no plan is passed on; with
// one, the target is the segments and size of that view's plan.
absl::StatusOr<ReplicaHandle> MaterializationFacade::assemble_from_pieces(
    const ResolvedMaterializeRequest& request) {
  // This comes before the request checks, so with no connection the caller sees that error even if
  // the artifact id is empty as well.
  MG_ASSIGN_OR_RETURN(std::shared_ptr<components::IGlobalStoreClient> client,
                      connected_global_store_client_());
  const std::string& artifact_id = request.canonical_artifact_id;
  if (artifact_id.empty()) {
    return absl::InvalidArgumentError("assemble_from_pieces requires artifact_id");
  }
  if (request.target_device.kind != DeviceKey::Kind::kGpu) {
    return absl::FailedPreconditionError("assemble_from_pieces requires GPU target device");
  }
  const std::optional<loading::VariantIdentity>& variant = request.hints.variant;
  std::string index;
  // An index carried by the variant saves a round trip to the global store. The sizes and segments
  // below are derived from whichever index is chosen.
  if (variant.has_value() && variant->canonical_index_json.has_value()) {
    index = *variant->canonical_index_json;
  } else {
    absl::StatusOr<std::string> fetched = client->get_artifact_index_by_id(artifact_id);
    if (!fetched.ok()) return fetched.status();
    index = *std::move(fetched);
  }
  absl::StatusOr<uint64_t> total = canonical_index_total_size(index);
  if (!total.ok()) return total.status();

  std::vector<AssemblyTargetSegment> segments;
  uint64_t target_size = 0;
  std::optional<CompactViewPlan> plan;
  if (!request.requested_view_id.has_value()) {
    absl::StatusOr<std::vector<AssemblyTargetSegment>> whole =
        canonical_target_segments(index, *total);
    if (!whole.ok()) return whole.status();
    segments = *std::move(whole);
    target_size = *total;
  } else {
    const std::string& view_id = *request.requested_view_id;
    // An absent view id means the whole artifact, but a present and empty one is an error;
    // treating it as absent would build the full layout for a caller that asked for a view.
    if (view_id.empty()) {
      return absl::InvalidArgumentError("requested view_id must be non-empty for assembly");
    }
    // Cheapest first: a ready plan, then view ops compiled locally, then a metadata request to the
    // global store. A cached plan is taken as it is, without a comparison with the index, so it
    // has to belong to this index and view.
    if (variant.has_value() && variant->cached_plan.has_value()) {
      plan = variant->cached_plan;
    } else if (variant.has_value() && variant->view_ops.has_value()) {
      absl::StatusOr<CompactViewPlan> compiled =
          materialization::view::compile_view_plan_compact(index, *variant->view_ops);
      if (!compiled.ok()) return compiled.status();
      plan = *std::move(compiled);
    } else {
      absl::StatusOr<components::ViewMetadataRecord> metadata =
          client->get_view_metadata(artifact_id, view_id);
      if (!metadata.ok()) return metadata.status();
      absl::StatusOr<CompactViewPlan> compiled = compile_plan_for_spec(index, metadata->view_spec_json);
      if (!compiled.ok()) return compiled.status();
      plan = *std::move(compiled);
    }
    segments = target_segments_from_view_plan(*plan);
    target_size = plan->total_bytes;
  }
  if (target_size == 0) return absl::InvalidArgumentError("assembly target size must be > 0");

  ReplicaKey key{artifact_id, request.requested_view_id, request.target_device, 0};
  // No view filter is set on this path. A negative budget becomes a wait of 0 ms, so -20 and 0 act
  // alike.
  AssemblyLoad load{artifact_id, index, *total, std::move(segments), target_size, std::nullopt,
                    absl::Milliseconds(std::max<int64_t>(0, request.hints.request_budget_ms))};
  // At least one worker, and a cap can lower the number but not raise it. With io_threads 8, a cap
  // of 4 gives 4, a cap of 16 leaves 8, and a cap of 0 means no cap and also leaves 8.
  uint32_t workers = static_cast<uint32_t>(std::max(1, config_.load.io_threads));
  if (const uint32_t cap = loading::load_stream_cap(request.hints); cap != 0 && cap < workers) {
    workers = cap;
  }
  const bool skip_transform = request.hints.skips_view_transform();
  bool built = false;
  absl::StatusOr<ReplicaPtr> placed =
      place_assembled_replica_(client, load, request.target_device, key, request.target_location,
                               workers, plan, skip_transform, &built);
  if (!placed.ok()) return placed.status();
  ReplicaHandle handle = make_replica_handle(key, **placed, request.target_location);
  // The view fields are computed for a newly registered replica; the data hash follows the
  // request's hint.
  if (built) {
    handle.source = kSourcePeer;
    fill_view_fields_(handle, **placed, request.target_location,
                      request.hints.need_view_data_hash, request.target_device.device_id);
  }
  return handle;
}

// The assembly supplies the index and the bytes, while the result is registered under the target
// artifact id and view id. The two ids may differ, which is why the target id gets its own check
// against the index below. The location is fixed to GPU memory.
absl::StatusOr<ReplicaHandle> MaterializationFacade::materialize_view_from_assembly(
    std::string_view assembly_id, std::string_view target_artifact_id, std::string_view view_id,
    std::string_view view_spec_json, const DeviceKey& target_device, bool skip_view_transform,
    const std::vector<std::string>* piece_view_ids) {
  if (assembly_id.empty() || target_artifact_id.empty()) {
    return absl::InvalidArgumentError(
        "materialize_view_from_assembly requires assembly_id and target_artifact_id");
  }
  if (view_id.empty()) {
    return absl::InvalidArgumentError("materialize_view_from_assembly requires view_id");
  }
  if (target_device.kind != DeviceKey::Kind::kGpu) {
    return absl::FailedPreconditionError("materialize_view_from_assembly requires GPU target device");
  }
  MG_ASSIGN_OR_RETURN(std::shared_ptr<components::IGlobalStoreClient> client,
                      connected_global_store_client_());
  absl::StatusOr<std::string> index = client->get_artifact_index_by_id(assembly_id);
  if (!index.ok()) return index.status();
  absl::StatusOr<uint64_t> total = canonical_index_total_size(*index);
  if (!total.ok()) return total.status();
  absl::StatusOr<CompactViewPlan> plan = compile_plan_for_spec(*index, view_spec_json);
  if (!plan.ok()) return plan.status();
  if (plan->total_bytes == 0) {
    return absl::InvalidArgumentError("materialize_view_from_assembly view size must be > 0");
  }
  // An id of this kind carries the multihash of its index, so the assembly's index must hash to
  // the same value before anything is registered under that id. Other kinds skip the check. It has
  // to run before the index is moved into the load.
  if (artifact_id::classify(target_artifact_id) == artifact_id::ArtifactIdKind::kMi2) {
    absl::StatusOr<std::string> multihash =
        common::compute_index_multihash(std::string_view(*index), "");
    if (!multihash.ok()) return multihash.status();
    absl::StatusOr<SealedArtifactIdParts> sealed = parse_sealed_artifact_id(target_artifact_id);
    if (!sealed.ok()) return sealed.status();
    if (*multihash != sealed->index_multihash) {
      return absl::FailedPreconditionError("index multihash does not match target mi2 id");
    }
  }
  // A null list means no filter, while a list that is given sets one even if it ends up empty.
  // Blank ids are dropped and duplicates merge: {"a", "", "a"} becomes {"a"}, and {""} becomes an
  // empty set, which is not the same as no filter.
  std::optional<absl::flat_hash_set<std::string>> filter;
  if (piece_view_ids != nullptr) {
    filter.emplace();
    for (const std::string& id : *piece_view_ids) {
      if (!id.empty()) filter->insert(id);
    }
  }
  // The index is moved from here and must not be read afterwards. The plan is still intact and is
  // passed on below.
  AssemblyLoad load{std::string(assembly_id), *std::move(index), *total,
                    target_segments_from_view_plan(*plan), plan->total_bytes, std::move(filter),
                    absl::ZeroDuration()};
  ReplicaKey key{std::string(target_artifact_id), std::string(view_id), target_device, 0};
  const uint32_t workers = static_cast<uint32_t>(std::max(1, config_.load.io_threads));
  bool built = false;
  absl::StatusOr<ReplicaPtr> placed =
      place_assembled_replica_(client, load, target_device, key, MemoryLocation::kGpu, workers,
                               *plan, skip_view_transform, &built);
  if (!placed.ok()) return placed.status();
  ReplicaHandle handle = make_replica_handle(key, **placed, MemoryLocation::kGpu);
  if (built) {
    handle.source = kSourcePeer;
    fill_view_fields_(handle, **placed, MemoryLocation::kGpu, /*need_view_data_hash=*/true,
                      target_device.device_id);
  }
  return handle;
}

// Settles on one replica for the key. The registry is searched after the map has proved complete
// and the sources are open, so reusing a replica also depends on the pieces being available.
// *built becomes true solely when this call created and registered the replica; it stays false for
// a reused one, a refilled one, or one registered first by another caller.
absl::StatusOr<ReplicaPtr> MaterializationFacade::place_assembled_replica_(
    const std::shared_ptr<components::IGlobalStoreClient>& client, const AssemblyLoad& load,
    const DeviceKey& target_device, const ReplicaKey& key, MemoryLocation location,
    uint32_t workers, const std::optional<CompactViewPlan>& plan, bool skip_view_transform,
    bool* built) {
  *built = false;
  // Taken once and used for both the map and the sources, so both work from the same identity even
  // if the registration changes in between.
  const TransportEndpoint endpoint = transport_endpoint_();
  AssemblyMapRequest map_request;
  map_request.client = client;
  map_request.assembly_id = load.assembly_id;
  map_request.canonical_index_json = load.canonical_index_json;
  map_request.expected_canonical_size = load.canonical_size;
  map_request.targets = load.segments;
  map_request.target_size = load.target_size;
  map_request.target_device = target_device;
  map_request.endpoint = endpoint;
  // Released (its transports completed) when this call returns.
  absl::StatusOr<AssemblyMap> assembly = build_assembly_map(map_request, load.view_filter);
  if (!assembly.ok()) return assembly.status();
  if (!assembly->missing_ranges.empty()) return missing_ranges_error(*assembly);

  absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> sources =
      open_piece_sources_(*assembly, load.assembly_id, endpoint, target_device,
                          load.transport_wait, load.canonical_size);
  if (!sources.ok()) return sources.status();
  ReplicaInstanceRegistry& registry = config_.replica_runtime->replica_registry();

  const StoreEngineOptions& options = *config_.options;
  const int32_t device_index = target_device.device_id;
  // Moves the sources out, so it can run once per call. That holds because the branch for an
  // existing replica returns on all its paths before the one for a new replica is reached.
  auto load_into = [&](replica::Replica& replica) {
    return load_view_replica_from_map(replica, assembly->map, *std::move(sources),
                                      options.byte_mapping, location, workers, plan,
                                      skip_view_transform, device_index);
  };

  absl::StatusOr<ReplicaPtr> existing = registry.find(key);
  if (existing.ok()) {
    // Neither handed out nor rebuilt in the other transform layout (see the local view path).
    if (absl::Status s = check_view_transform_placement(**existing, skip_view_transform); !s.ok()) {
      return s;
    }
    // NotFound is the one readiness result that leads to a refill: the pieces are loaded into the
    // registered replica, which keeps its place under the key. Other errors go to the caller and
    // leave the replica untouched.
    absl::Status ready = check_reuse_replica_ready(**existing, location);
    if (ready.ok()) return existing;
    if (!absl::IsNotFound(ready)) return ready;
    if (absl::Status rebuilt = load_into(**existing); !rebuilt.ok()) return rebuilt;
    return existing;
  }
  // Just NotFound from the lookup permits a new replica; any other registry error stops here.
  if (!absl::IsNotFound(existing.status())) return existing.status();

  absl::StatusOr<ReplicaPtr> created = create_blank_replica_(
      key.artifact_id, target_device, assembly->map.total_bytes, key.view_id, plan,
      config_.load.pinned_wait_ms(), /*packed=*/false, skip_view_transform);
  if (!created.ok()) return created.status();
  // Dropped unregistered (with its memory) when the load fails.
  if (absl::Status loaded = load_into(**created); !loaded.ok()) return loaded;
  // The key may have been taken since the lookup above, as nothing reserves it during the load.
  // Registration settles that race: one caller succeeds and the others get AlreadyExists.
  const absl::Status registered = registry.register_instance(key, *created);
  if (registered.ok()) {
    *built = true;
    LOG(INFO) << "assembly.replica_loaded artifact_id=" << key.artifact_id
              << " view_id=" << key.view_id.value_or("") << " assembly_id=" << load.assembly_id
              << " pieces=" << assembly->sources.size() << " bytes=" << assembly->map.total_bytes;
    return created;
  }
  if (!absl::IsAlreadyExists(registered)) return registered;
  // Gives up this call's copy before turning to the winner, so its memory is not held through the
  // checks below.
  created->reset();
  // The winner may be gone again by now, in which case the lookup error is returned and no second
  // build is tried.
  absl::StatusOr<ReplicaPtr> winner = registry.find(key);
  if (!winner.ok()) return winner.status();
  if (absl::Status s = check_view_transform_placement(**winner, skip_view_transform); !s.ok()) {
    return s;
  }
  // Unlike the first lookup, a NotFound here is returned as an error, because the sources were
  // already used up by the load above and cannot fill the winner.
  if (absl::Status ready = check_reuse_replica_ready(**winner, location); !ready.ok()) {
    return ready;
  }
  return winner;
}

}  // namespace marrowgate::store::runtime::ingestion

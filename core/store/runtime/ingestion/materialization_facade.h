#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/materialization/control/materialization_backend.h"
#include "core/store/materialization/runtime/pipeline/ingestion_pipeline.h"
#include "core/store/replica/collective/collective_groups.h"
#include "core/store/replica/collective/local_mapped_load.h"
#include "core/store/replica/execution_strategy_plan.h"
#include "core/store/runtime/context/runtime_events.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "core/store/runtime/ingestion/ingestion_forward.h"
#include "core/store/runtime/ingestion/mapped_target_plan.h"
#include "core/store/runtime/ingestion/materialization_service.h"

namespace marrowgate::store::runtime::ingestion {

// What the facade tells an observer about a disk or peer ingestion before it runs.
struct IngestionRequestRecord {
  std::string ingestion_id;
  std::string artifact_id;
  bool copied_from_replica = false;  // true for peers
  loading::MemoryTarget target;
  std::string publish_context_key;  // empty when not publishing
  bool publish = false;
  loading::MaterializeMode mode = loading::MaterializeMode::kLoadOnly;  // copy-only for peers
  loading::MaterializeHints hints;
};

// One replica to create and fill from mapped sources: targets lie end to end in the output space
// in their order, like target storages.
struct MappedReplicaTarget {
  std::string logical_artifact_id;   // required
  std::string physical_artifact_id;  // the new replica's key; required
  DeviceKey device;                  // must be the device `location` names
  loading::MemoryTarget location;    // GPU or CPU, the same for every target of a call
  uint64_t size = 0;                 // required
};

struct MappedReplicaIngestResult {
  std::vector<loading::ReplicaHandle> handles;  // one per target, in target order
  TargetMaterializationResult target_result;
};

// The cache key text of an index: its multihash, or "raw:" + a hash of its bytes that is stable
// within the process when it has none (empty text).
std::string index_cache_key(std::string_view index_json);

// Whether some segment of `map` does not lie inside a single storage (a running end past 64 bits
// counts as crossing). Always false with fewer than two storages.
bool segments_cross_storage_boundaries(const loader::ByteRangeMap& map,
                                       const TargetStorageSet& storages);

// The text a streaming buffer of a target write tags its pinned allocation with: the operation,
// artifact, device, chunks, slice bytes and load streams, then the request id, requester and the
// group's id, part and kind when the hints carry them.
std::string streaming_request_context(const loading::MaterializeHints& hints, int32_t device_index,
                                      uint64_t chunk_count, uint64_t slice_bytes);

struct AssemblyMap;
struct AssemblyTargetSegment;

// The two parts of a sealed "mi2:<index_multihash>:<data_multihash>" id.
struct SealedArtifactIdParts {
  std::string index_multihash;
  std::string data_multihash;
};
// Splits at the first ':' after "mi2:" (later colons stay in the data part). InvalidArgument
// "sealed_artifact_id must start with \"mi2:\"", "... must be of form
// mi2:<index_multihash>:<data_multihash>", "... must include index and data multihash
// components".
absl::StatusOr<SealedArtifactIdParts> parse_sealed_artifact_id(std::string_view id);

// The GPU a seal hashes and loads on: GPU 0 as the UUID registry completes it. FailedPrecondition
// "seal_assembly requires at least one GPU device" on a host whose device manager counts none.
absl::StatusOr<DeviceKey> seal_gpu_device(const components::DeviceManager& devices);
// Upserts the descriptor of a sealed "mi2:" id with its canonical index. InvalidArgument
// "publish_sealed_artifact_metadata requires sealed_artifact_id" / "... requires
// canonical_index_json", the id's own refusals, else the client's status.
absl::Status publish_sealed_artifact_metadata(components::IGlobalStoreClient& client,
                                              std::string_view sealed_artifact_id,
                                              std::string_view schema_version,
                                              std::string_view encoding, uint64_t total_size,
                                              std::string_view canonical_index_json);

// What a seal made of an assembly.
struct SealAssemblyOutcome {
  std::string assembly_id;
  std::string sealed_artifact_id;
  std::string index_multihash;
  std::string data_multihash;
  std::string schema_version = "v3";
  std::string encoding = "json";
  uint64_t total_size = 0;
  bool already_sealed = false;  // the sealed id was not made by this call
  std::optional<VerifiedContentDescriptor> verified_content;
  std::optional<ContentProvenance> provenance;
};

// The readiness cut a cut-driven seal takes its inputs from: the structural views that make up
// the assembly, or the whole canonical artifact (`canonical_full`), in a local canonical replica
// or in bound canonical spans.
struct AssemblySealCut {
  std::vector<components::ArtifactViewRecord> structural_views;
  bool canonical_full = false;  // then structural_views must be empty
  // When set: the id classified, looked up for a seal binding, whose index is fetched and whose
  // local canonical replica is read, in place of the assembly id.
  std::string canonical_artifact_id;
  std::string canonical_index_json;  // when set, used instead of fetching the index
  // canonical_full only. They must come from a binding this daemon holds (its registered
  // allocation), never from a request's words: they are read as device addresses.
  std::vector<BoundCanonicalSpan> bound_canonical_spans;
  std::shared_ptr<const void> binding_keepalive;  // held until the seal returns
};

// Told (leaves hashed, leaves in all) while a seal hashes the canonical bytes.
using SealProgress = std::function<void(uint64_t, uint64_t)>;
struct TransportEndpoint;
struct TargetReach;
struct TargetSourceChoice;

// The store's materialization machinery behind the ingestion runtime: it owns the ingestion
// pipeline and the materialization service and connects them back to itself through three
// callbacks (the replica strategy planner, the disk ingestion and the AUTO callback), and it is
// the backend source selection loads and publishes through.
//
// Ingestions (disk and peers) get an id "disk_"/"p2p_" + Unix nanoseconds + "_" + a sequence
// number, and announce one started and one result event each on the runtime context's ingestion
// event hub, also when a hook overrides them or they fail; a publishing ingestion remembers its
// publish context for the replica it loaded, which later registrations of that replica reuse.
//
// AUTO requests go through the callback: a requested view is first built from (or found as) a
// view replica over a loaded canonical replica of this daemon; then, with a connected global
// store, source selection (peers the global store assigns, then the disk source when allowed);
// without one, disk ingestion when the hints allow disk and a disk source is given, else
// FailedPrecondition "GlobalStoreClient not connected". The callback
// owns the disk fallback: the service does not retry on disk when it fails.
//
// Thread-safety: every operation may run on any thread at once and runs on its caller's thread.
// The publish-context map has its own mutex, held only while the map is touched; the ingestion
// sequence is atomic; every other member is written only by the constructor. The engine
// components of the config are not owned and outlive the facade.
class MaterializationFacade final : public materialization::control::MaterializationBackend {
 public:
  using IngestionPipeline = materialization::runtime::pipeline::IngestionPipeline;
  using IngestionContext = materialization::runtime::pipeline::IngestionContext;

  // Replacement and observer callbacks; an empty member is not installed.
  struct Hooks {
    std::function<std::unique_ptr<IngestionPipeline>(IngestionPipeline::Config)> make_pipeline;
    std::function<std::unique_ptr<MaterializationService>(MaterializationDeps)>
        make_materialization_service;
    // Replaces the metadata gateway in register_replica: key, override, publish context key.
    std::function<absl::Status(const loading::ReplicaKey&, const std::string&, const std::string&)>
        register_replica;
    // Runs a collective mapped-target load in place of replica::join_collective_mapped_target_group
    // (the same arguments and answer).
    std::function<replica::CollectiveGroupLoadResult(
        const replica::MappedCollectiveTargetRequest&,
        std::shared_ptr<common::memory::PinnedBufferPool>, std::chrono::milliseconds,
        const replica::MappedLoadOptions&)>
        collective_executor_hook;
    // Runs a local mapped-target load in place of replica::try_local_mapped_target_load.
    std::function<replica::LocalMappedTargetResult(
        const replica::LocalMappedTargetRequest&,
        std::shared_ptr<common::memory::PinnedBufferPool>, std::chrono::milliseconds,
        const replica::MappedLoadOptions&)>
        local_mapped_executor_hook;
    std::function<void(const IngestionRequestRecord&)> on_ingestion_request;
    std::function<void(const IngestionResultEvent&)> on_ingestion_result;
    // A value is the ingestion's result: the pipeline does not run.
    std::function<std::optional<absl::StatusOr<loading::ReplicaHandle>>()> override_ingestion;
    // Takes the place of the source an assembly piece (by its view id) was opened to, before
    // anything reads it.
    std::function<std::shared_ptr<loader::SeekableSource>(std::string_view,
                                                          std::shared_ptr<loader::SeekableSource>)>
        wrap_piece_source;
  };

  struct Config {
    RuntimeContext* runtime_context = nullptr;              // required
    ReplicaRuntime* replica_runtime = nullptr;              // required
    metadata::MetadataGateway* metadata_gateway = nullptr;  // required
    std::filesystem::path storage_path;
    LoadSettings load;
    const StoreEngineOptions* options = nullptr;  // required
    std::shared_ptr<Hooks> hooks;                 // null from the store engine
  };

  // Ends the process when a required component is missing (the context's pinned pool, event hub
  // and registry included) or a factory hook returns null.
  explicit MaterializationFacade(Config config);
  MaterializationFacade(const MaterializationFacade&) = delete;
  MaterializationFacade& operator=(const MaterializationFacade&) = delete;
  ~MaterializationFacade() override;

  // Resolves the request (its error unchanged, nothing logged), logs one
  // "materialize_replica.request" line and hands it to the materialization service.
  absl::StatusOr<loading::ReplicaHandle> materialize_replica(
      const DeviceKey& target, loading::MaterializeMode mode,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);

  absl::StatusOr<loading::ReplicaHandle> ingest_from_p2p(
      const std::string& artifact_id, const loading::P2PLoadOptions& source,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints) override;
  void populate_transfer_context(loading::P2PLoadOptions& options) override;
  absl::StatusOr<loading::ReplicaHandle> ingest_from_disk(
      const std::string& artifact_id, const loading::DiskSource& source,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints) override;
  // A given publish context key is remembered for `key`; without one the remembered key is used,
  // or a fresh one made and remembered. The hook's or the gateway's status unchanged.
  absl::Status register_replica(const loading::ReplicaKey& key,
                                const std::string& artifact_id_override,
                                const std::string& publish_context_id);
  // Registers the handle's replica, as `view_id` when one is given.
  absl::Status record_view_residency(const loading::ReplicaHandle& handle,
                                     std::optional<std::string> view_id,
                                     const std::string& detail) override;

  // Writes the artifact `hints.artifact_id` (or its view, when the hints carry a view plan) into
  // the caller's GPU storages, in target byte order. Checks first (GPU device, index, artifact
  // id, storages, their sizes, the view's); then the source: a loaded local canonical replica
  // (unless the hints carry a source index), the disk source and a peer the global store grants,
  // as the hints' source policy orders them (a grant naming this daemon is completed as
  // "stale_local_route" and not used; every other grant is completed with the outcome). The
  // bytes go by the collective mapped-target load when the hints name a collective group and the
  // source and work allow it, else source-ordered from a disk source with a source index, else
  // through a pinned streaming buffer; a server-side view transform runs afterwards. The byte
  // space read must be the target's size (InvalidArgument before any byte moves). Failures after
  // bytes may have reached the target are DataLoss; the call returns only once every copy it
  // submitted has completed.
  absl::StatusOr<TargetMaterializationResult> materialize_into_target(
      const DeviceKey& target_device, const TargetStorageSet& storages,
      std::string_view canonical_index_json, uint64_t index_generation,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);

  // Writes a resolved mapped plan into the caller's GPU storages. Checks first, in order (the
  // plan's fields, the hints against the plan, the strategy plan: a reject or a plan missing its
  // lane maps is refused; GPU device, storages, the typed work map, the index; a view transform
  // is refused). A plan of fills alone is written without a source. Otherwise the bytes come
  // from a loaded local canonical replica (not for a collective or local-mapped plan, nor with a
  // source index unless the strategy prefers local canonical), the disk source and a peer the
  // global store grants (a view transport probed first), as the source policy orders them; every
  // grant is completed with the outcome. The plan's maps are finalised for the source and split
  // into lanes, run in order: the collective (then a local mapped continuation and a generic
  // residual), the tensor-aware local mapped load (then a generic residual), else the generic
  // copy (source-ordered or streaming), each followed by the fills. Nothing moves before every
  // check passed; a failure once a byte may have reached the target is DataLoss; the call
  // returns only once every copy it submitted has completed.
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_into_target(
      const DeviceKey& target_device, const ResolvedMappedExecutionPlan& resolved_plan,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);

  // Validates the plan, opens its one source and writes it: into the caller storages, or into one
  // new replica whose bytes are then verified (a replica failing that is retired).
  absl::StatusOr<ArtifactLoweringResult> execute_artifact_lowering_plan(ArtifactLoweringPlan plan);

  // Writes the map's output space, read from `sources` (element i is source i), into the caller
  // storages on a GPU (kind GPU) or in host memory (kind CPU). Checks come first, in order; then
  // the map is compiled, and the bytes go straight from the sources into host storages when they
  // can write directly, else through a pinned staging ring of at most streaming_buffer_chunks
  // slices. Pump and close failures are DataLoss "<op> pump failed: ..." / "<op> sink close
  // failed: ..."; every other service's error unchanged.
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_sources_into_target(
      const DeviceKey& target_device, const TargetStorageSet& storages,
      std::vector<std::shared_ptr<loader::SeekableSource>> sources,
      const loader::ByteRangeMap& map, const loading::MaterializeHints& hints,
      uint8_t source_kind);
  // Creates one replica per target, writes the output space into their memory and only then marks
  // them loaded, signals and registers them (a failure while registering removes what this call
  // registered). A key already registered is AlreadyExists; nothing is left behind on failure.
  absl::StatusOr<MappedReplicaIngestResult> ingest_mapped_sources_into_replicas(
      std::vector<MappedReplicaTarget> targets,
      std::vector<std::shared_ptr<loader::SeekableSource>> sources,
      const loader::ByteRangeMap& map, const loading::MaterializeHints& hints,
      uint8_t source_kind);

  // The map that lays a source's bytes out in canonical byte order: by the source index when
  // `use_source_index` and one is given, else the canonical index read from source 0 (K bytes).
  // Cached per index generation and index texts for the facade's life; a build failure is
  // returned unchanged and not cached. Two calls that miss at once both build; the first insert
  // stays.
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeMap>> canonical_byte_range_map(
      std::string_view canonical_index_json, const std::optional<std::string>& source_index_json,
      uint64_t index_generation, uint64_t canonical_size, bool use_source_index);

  // A replica (or one view of it) of a client-generated artifact whose bytes exist only as the
  // pieces of an assembly: the canonical layout or the view is mapped onto the piece views the
  // global store lists, every byte must be held by a piece (Unavailable "assembly missing
  // canonical ranges: ..." otherwise), and the replica is loaded from them and registered. A
  // registered one that still serves is handed out as it is (source 3); one that does not is
  // reloaded in place; a new one is reported as source 2.
  absl::StatusOr<loading::ReplicaHandle> assemble_from_pieces(
      const ResolvedMaterializeRequest& request);
  // View `view_id` (of `view_spec_json`) of `target_artifact_id`, built on a GPU from the pieces
  // of `assembly_id` (only the listed piece views when `piece_view_ids` is given). An "mi2:" target
  // must name the assembly's canonical index (FailedPrecondition "index multihash does not match
  // target mi2 id"). Nothing is published.
  absl::StatusOr<loading::ReplicaHandle> materialize_view_from_assembly(
      std::string_view assembly_id, std::string_view target_artifact_id, std::string_view view_id,
      std::string_view view_spec_json, const DeviceKey& target_device, bool skip_view_transform,
      const std::vector<std::string>* piece_view_ids);

  // Seals an assembly ("cgid:", or an "mi2:" id checked against its index) into the content-
  // addressed "mi2:" artifact named by its canonical index and bytes: the bytes are hashed from
  // the assembly's pieces (only the listed piece views when `view_ids` is given), else from a local
  // canonical replica; the first sealer writes the seal binding, a later or losing one adopts the
  // stored one without hashing. The sealed metadata is published on every success; with
  // `publish_canonical` a GPU (ordinal 0) and a host replica are loaded and the GPU one published.
  // Nothing is rolled back on a later failure.
  absl::StatusOr<SealAssemblyOutcome> seal_assembly(std::string_view assembly_id,
                                                    bool publish_canonical, SealProgress progress,
                                                    const std::vector<std::string>* view_ids);

  // Seals as seal_assembly does, from the cut's inputs only (no other source is tried), its steps
  // traced as "seal_from_cut.*" stages: the cut's views mapped onto their pieces (Unavailable
  // "seal_assembly_from_cut missing canonical ranges: ..." for a hole), or the canonical bytes
  // where they are (FailedPrecondition "canonical_full seal invariant violated: local canonical
  // source not found for <id>"); bound spans that form one device range are hashed on the GPU.
  // InvalidArgument for an empty id, a cut with both views and canonical_full or with neither,
  // and an id that is neither "cgid:" nor "mi2:". A failure after replicas were registered
  // retires them.
  absl::StatusOr<SealAssemblyOutcome> seal_assembly_from_cut(std::string_view assembly_id,
                                                             const AssemblySealCut& cut,
                                                             bool publish_canonical,
                                                             SealProgress progress);

  // The executor plan of a disk load into a GPU (the pipeline's allocation stage asks for it).
  absl::StatusOr<replica::ExecutionStrategyPlan> plan_replica_strategy(
      const IngestionContext& context) const;

  IngestionPipeline& pipeline() const { return *pipeline_; }
  MaterializationService& materialization_service() const { return *materialization_service_; }

 private:
  enum class IngestionKind { kDisk, kPeers };

  absl::StatusOr<loading::ReplicaHandle> ingest_(IngestionKind kind, const std::string& artifact_id,
                                                 const loading::DiskSource* disk,
                                                 const loading::P2PLoadOptions* peers,
                                                 const loading::MemoryTarget& target,
                                                 const loading::MaterializeHints& hints,
                                                 bool publish);
  void remember_publish_context_(const loading::ReplicaKey& key, const std::string& context_key);
  uint64_t next_sequence_() { return ingestion_sequence_.fetch_add(1); }

  using SealBytesOpener = std::function<absl::StatusOr<std::unique_ptr<loader::SeekableSource>>()>;
  // The end of a seal: the verified content, the provenance and the sealed metadata; with
  // `publish_canonical` a GPU and a host replica loaded from `open_bytes`, each checked against
  // the sealed data multihash before it is registered, and the GPU one published (replicas this
  // call registered are retired when a later step fails). `staged` traces the loads and the
  // publication as cut-driven seal stages.
  absl::Status finish_seal_(components::IGlobalStoreClient& client, SealAssemblyOutcome& outcome,
                            std::string_view canonical_index_json, bool publish_canonical,
                            uint64_t hash_total, const DeviceKey& seal_device,
                            const SealBytesOpener& open_bytes, bool staged);

  // Writes into caller targets from the first source the hints' policy and `choice` allow: a
  // loaded local canonical replica, the disk source and a peer the global store grants, as the
  // policy orders them (materialization_facade_targets.cc). `run` writes from one source: its
  // loader, its source kind and whether the bytes are the source's own byte space.
  using WriteFromSource = absl::FunctionRef<absl::StatusOr<TargetMaterializationResult>(
      IArtifactLoader& loader, uint8_t source_kind, bool source_byte_space)>;
  absl::StatusOr<TargetMaterializationResult> write_from_chosen_source_(
      const TargetSourceChoice& choice, WriteFromSource run);
  // Its peer step: asks for a grant and writes from the granted peer, completing the grant with
  // the outcome. nullopt: the disk is to be read next.
  std::optional<absl::StatusOr<TargetMaterializationResult>> write_from_granted_peer_(
      const TargetSourceChoice& choice, const TargetReach& reach, const TransportEndpoint& endpoint,
      bool disk_ok, WriteFromSource run);

  // One target write's inputs, checked (materialization_facade_targets.cc).
  struct TargetWrite;
  // Opens the loader's source, lays it onto the target and writes it; the result unchanged.
  absl::StatusOr<TargetMaterializationResult> execute_into_target_(const TargetWrite& write,
                                                                   IArtifactLoader& loader,
                                                                   uint8_t source_kind,
                                                                   bool resident_view);
  // One run of execute_into_target_ over one source: its working map, its choice of execution
  // and its write (materialization_facade_targets.cc).
  struct TargetWriteCall;

  // One mapped target write's checked inputs (materialization_facade_mapped_target.cc).
  struct MappedExecutionContext;
  // Finalises the plan's maps for the loader's source, decides the lanes and runs them.
  absl::StatusOr<TargetMaterializationResult> execute_mapped_target_(
      const MappedExecutionContext& context, IArtifactLoader& loader, uint8_t source_kind,
      bool source_byte_space);
  // One run of execute_mapped_target_ over one source: the maps its setup made for that source,
  // its lane choice and its lanes (materialization_facade_mapped_target.cc).
  struct MappedTargetCall;

  // The collective mapped-target load, through the hook when one is installed.
  replica::CollectiveGroupLoadResult join_collective_group_(
      const replica::MappedCollectiveTargetRequest& request, std::chrono::milliseconds pinned_wait,
      const replica::MappedLoadOptions& options) const;
  // The options of a mapped load into a target of `total_size` bytes moved in `slice`-byte
  // slices.
  replica::MappedLoadOptions mapped_load_options_(uint64_t total_size, uint64_t slice) const;

  // The AUTO callback and its local view path (materialization_facade_views.cc).
  absl::StatusOr<loading::ReplicaHandle> materialize_auto_(
      const ResolvedMaterializeRequest& request);
  absl::StatusOr<loading::ReplicaHandle> materialize_view_from_local_canonical_(
      const ResolvedMaterializeRequest& request);
  absl::StatusOr<loading::ReplicaHandle> disk_fallback_(const ResolvedMaterializeRequest& request);
  absl::StatusOr<loading::ReplicaHandle> routed_(const ResolvedMaterializeRequest& request);
  void publish_local_view_result_(const ResolvedMaterializeRequest& request,
                                  const loading::ReplicaKey& key, uint64_t view_bytes);
  // What one assembly load reads: the byte space to assemble and where its pieces come from.
  struct AssemblyLoad {
    std::string assembly_id;
    std::string canonical_index_json;
    uint64_t canonical_size = 0;
    std::vector<AssemblyTargetSegment> segments;
    uint64_t target_size = 0;
    std::optional<absl::flat_hash_set<std::string>> view_filter;
    absl::Duration transport_wait;
  };
  // Maps the load onto its pieces, opens them (transposed pieces canonicalised on the host) and
  // finds, rebuilds or builds and registers the replica `key` at `location`; `built` tells a new
  // one. The pieces' transports are completed on return.
  absl::StatusOr<std::shared_ptr<replica::Replica>> place_assembled_replica_(
      const std::shared_ptr<components::IGlobalStoreClient>& client, const AssemblyLoad& load,
      const DeviceKey& target_device, const loading::ReplicaKey& key,
      common::memory::MemoryLocation location, uint32_t workers,
      const std::optional<materialization::view::CompactViewPlan>& plan, bool skip_view_transform,
      bool* built);
  // The trace stages of one piece: its opening and, for a transposed piece, its
  // canonicalisation, each timed per piece under the thread's trace ids.
  struct PieceStages {
    std::string open;
    std::string canonicalize;
  };
  // One source per piece of `assembly`, in piece order (transposed pieces canonicalised on the
  // host); the opener's and the canonicalisation's errors unchanged. A transposed piece stating
  // more bytes than `canonical_size` is FailedPrecondition, one whose bytes cannot be allocated
  // ResourceExhausted. With `stages`, each step of each piece runs in its own stage.
  absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> open_piece_sources_(
      AssemblyMap& assembly, std::string_view artifact_id, const TransportEndpoint& endpoint,
      const DeviceKey& target_device, absl::Duration transport_wait, uint64_t canonical_size,
      const PieceStages* stages = nullptr);
  // This daemon as the global store's transport calls name it: the registration identity, or the
  // advertised peer address and port while it names no node.
  TransportEndpoint transport_endpoint_() const;
  // The runtime context's global store client; FailedPrecondition "GlobalStoreClient not
  // connected" when there is none or it is not connected.
  absl::StatusOr<std::shared_ptr<components::IGlobalStoreClient>> connected_global_store_client_()
      const;
  // The view index of the replica's non-identity plan, and its data hash when asked for, the
  // bytes are loaded and the context has a hasher.
  void fill_view_fields_(loading::ReplicaHandle& handle, replica::Replica& replica,
                         common::memory::MemoryLocation location, bool need_view_data_hash,
                         std::optional<int32_t> gpu_index) const;
  void hash_view_into_(loading::ReplicaHandle& handle, replica::Replica& replica,
                       common::memory::MemoryLocation location, bool need_view_data_hash,
                       uint64_t view_bytes, std::optional<int32_t> gpu_index) const;
  // A replica with no loader of its own (an empty inline source declaring `size` bytes), filled
  // only by the facade; the engine's mapping, strategy and tier settings.
  // `packed`: the host region takes no descriptor: a small one is a region of the engine's packed
  // host arena, a larger one an anonymous mapping (never a memfd, whatever the engine's shared
  // memory setting).
  // `skip_view_transform`: the replica holds the view's bytes untransformed, and none of its own
  // loads runs the plan's transform.
  absl::StatusOr<std::shared_ptr<replica::Replica>> create_blank_replica_(
      const std::string& id, const DeviceKey& device, uint64_t size,
      std::optional<std::string> view_id,
      const std::optional<materialization::view::CompactViewPlan>& plan, int64_t pinned_wait_ms,
      bool packed = false, bool skip_view_transform = false) const;
  // The hints' pinned allocation wait when positive, else the facade's.
  int64_t pinned_wait_ms_(const loading::MaterializeHints& hints) const;
  loading::ReplicaHandle make_view_replica_handle_(const loading::ReplicaKey& key,
                                                   const std::shared_ptr<replica::Replica>& replica,
                                                   const ResolvedMaterializeRequest& request) const;

  const Config config_;
  const std::shared_ptr<Hooks> hooks_;  // null: no hooks
  IngestionEventHub* const ingestion_event_hub_;
  std::atomic<uint64_t> ingestion_sequence_{1};
  std::unique_ptr<IngestionPipeline> pipeline_;
  std::unique_ptr<MaterializationService> materialization_service_;

  absl::Mutex source_layout_maps_mutex_;
  absl::flat_hash_map<std::string, std::shared_ptr<const loader::ByteRangeMap>> source_layout_maps_
      ABSL_GUARDED_BY(source_layout_maps_mutex_);

  absl::Mutex publish_contexts_mutex_;
  absl::flat_hash_map<loading::ReplicaKey, std::string> publish_contexts_
      ABSL_GUARDED_BY(publish_contexts_mutex_);
};

// Bytes of the canonical source a local view map reads: the largest source offset + length of
// its copy segments (0 without one). FailedPrecondition "local view map references unexpected
// source_index=<i>" for a second source; OutOfRange "local view map source range overflows
// uint64_t".
absl::StatusOr<uint64_t> required_local_source_bytes(const loader::ByteRangeMap& map);

// Whether a registered view replica may be handed out as it is: OK (also while its load runs);
// NotFound (rebuild it) when a GPU location is only allocated while the host copy is not loaded,
// when the location holds no memory (released or failed), or when its ready signal holds
// FailedPrecondition or NotFound; any other stored failure unchanged.
absl::Status check_reuse_replica_ready(replica::Replica& replica,
                                       common::memory::MemoryLocation location);

// Refills `replica` at `location` from `sources` through `map`: releases what the location holds
// (a load in progress refuses), loads through the compiled map with `workers` streams, applies
// the plan's view transform in place before the location counts as loaded (unless
// `skip_view_transform`), and signals the location ready. The errors of each step unchanged;
// FailedPrecondition "assembly view transform requires loaded memory", DataLoss "assembly view
// transform failed: ...".
absl::Status load_view_replica_from_map(
    replica::Replica& replica, const loader::ByteRangeMap& map,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources,
    const StoreEngineOptions::ByteMappingConfig& byte_mapping,
    common::memory::MemoryLocation location, uint32_t workers,
    const std::optional<materialization::view::CompactViewPlan>& plan, bool skip_view_transform,
    int32_t device_index);

}  // namespace marrowgate::store::runtime::ingestion

/*
 * Gives an assembly a content-addressed id and, on request, leaves replicas of its bytes on GPU 0
 * and in host memory. seal_assembly looks for the pieces itself and falls back to local or
 * materialized bytes, while seal_assembly_from_cut uses just what its cut names. Both fill one
 * SealAssemblyOutcome in a fixed order: known seal, index and its multihash, byte source, data
 * multihash with its binding, then finish_seal_. A sealed id found early skips the hashing. The
 * SealBytesOpener built midway serves both hashing and replica loads; it may point into the
 * assembly map, which must then stay in place until the call returns.
 */
#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/common/trace/trace_manager.h"
#include "core/common/trace/trace_scopes.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/runtime/pipeline/verification_stage.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

// Sealing an assembly: the index multihash of its canonical index and the data multihash of its
// canonical bytes (read straight from its pieces, or from a local canonical replica) name the
// sealed "mi2:" artifact; the first sealer writes the seal binding, later ones adopt it.
namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using ReplicaPtr = std::shared_ptr<replica::Replica>;
namespace gs = global_store::v1;

// Each entry point passes its own name down, where it becomes part of the byte-range program key,
// the mapped source's path option and the text of adopt_known_seal's refusal.
constexpr char kSealPath[] = "seal_assembly";
constexpr char kCutSealPath[] = "seal_assembly_from_cut";
// The GPU hasher's largest leaf.
constexpr uint64_t kMaxGpuLeafBytes = 64ull << 20;

// Builds one reader over the pieces from a program that is already compiled. `program` and
// `sources` are shared pointers taken by value, so a caller can keep its own copies and call again
// for another independent reader.
absl::StatusOr<std::unique_ptr<loader::SeekableSource>> mapped_seal_source(
    const loader::ByteRangeMap& map, std::shared_ptr<const loader::ByteRangeProgram> program,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, bool direct_write,
    const char* path) {
  loader::ByteRangeMappedSource::Options options;
  options.path = path;
  options.enable_direct_write = direct_write;
  absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> made =
      loader::ByteRangeMappedSource::Create(map, std::move(program), std::move(sources),
                                            std::move(options));
  if (!made.ok()) return made.status();
  return std::unique_ptr<loader::SeekableSource>(*std::move(made));
}

using SealBytesOpener = std::function<absl::StatusOr<std::unique_ptr<loader::SeekableSource>>()>;

// Every read of the canonical bytes: the whole local source when there is one, else a fresh
// mapped source over the pieces through `map` (which outlives the opener), compiled once here.
absl::StatusOr<SealBytesOpener> seal_bytes_opener(
    const StoreEngineOptions::ByteMappingConfig& byte_mapping,
    std::shared_ptr<loader::SeekableSource> local, const loader::ByteRangeMap* map,
    std::vector<std::shared_ptr<loader::SeekableSource>> pieces, const char* path) {
  // With a local source `map` may be null and `pieces` empty, since neither is touched on this
  // branch. Callers rely on this when they have no assembly map to point at.
  if (local != nullptr) {
    return SealBytesOpener([local]() -> absl::StatusOr<std::unique_ptr<loader::SeekableSource>> {
      // The opener must hand out a unique_ptr, but the local source is shared, so each call wraps
      // the same source in a new SharedSeekableSource.
      return std::make_unique<SharedSeekableSource>(local);
    });
  }
  // Compiling here rather than inside the lambda reports a bad map before any hashing or loading
  // starts, and spares each later open the work.
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> program =
      loader::ByteRangeProgram::get_or_compile(loader::ByteRangeProgramKey(byte_mapping, path),
                                               *map);
  if (!program.ok()) return program.status();
  const bool direct_write = byte_mapping.enable_direct_write_at;
  // `map` and `path` are captured as bare pointers, the rest by value. The call operator is const,
  // so `program` and `pieces` are copied on each call, not moved out; that is what lets one opener
  // feed the hash, the GPU load and the CPU load in turn.
  return SealBytesOpener([map, program = *std::move(program), pieces = std::move(pieces),
                          direct_write, path]() {
    return mapped_seal_source(*map, program, pieces, direct_write, path);
  });
}

// The leaves that define a data multihash, whatever the facade's chunk size: a sealed id must be
// the one an import of the same bytes gives, and the one their verification checks. Hashed in
// the facade's chunks, sealed bytes above one leaf got an id no import gives, and every
// verification of them against it failed.
constexpr uint64_t kSealLeafBytes = materialization::runtime::pipeline::kDigestLeafBytes;

// One named stage of a cut-driven seal, under the caller's trace ids.
class SealStage : public common::trace::ScopedTraceStage {
 public:
  // The artifact id is read from the thread's trace state at construction, so a stage takes
  // whichever id is current when it starts.
  explicit SealStage(const std::string& name)
      : ScopedTraceStage(common::trace::current_trace_artifact_id(), name) {}
};

// The index multihash of `index`, which must be the one a sealed id already known names.
absl::Status name_index(std::string_view index, SealAssemblyOutcome& outcome) {
  absl::StatusOr<std::string> index_multihash = common::compute_index_multihash(index, "");
  if (!index_multihash.ok()) return index_multihash.status();
  // An empty index multihash means no sealed id is known yet, and the computed value is simply
  // recorded. Otherwise a mismatch stops the seal before any bytes are read or metadata is written
  // under the wrong id.
  if (!outcome.index_multihash.empty() && outcome.index_multihash != *index_multihash) {
    return absl::FailedPreconditionError("index multihash does not match sealed artifact id");
  }
  outcome.index_multihash = *std::move(index_multihash);
  return absl::OkStatus();
}

// Takes a stored sealed id as the outcome's.
absl::Status adopt_sealed_id(SealAssemblyOutcome& outcome, std::string sealed) {
  // Parsing comes before the first assignment, so a malformed stored id leaves the outcome as it
  // was. The parts own their strings, which is why `sealed` can be moved from afterwards.
  absl::StatusOr<SealedArtifactIdParts> parts = parse_sealed_artifact_id(sealed);
  if (!parts.ok()) return parts.status();
  outcome.sealed_artifact_id = std::move(sealed);
  outcome.already_sealed = true;
  outcome.index_multihash = parts->index_multihash;
  outcome.data_multihash = parts->data_multihash;
  return absl::OkStatus();
}

// Names the bytes of `data` under the outcome's index multihash and writes the seal binding from
// `from`; a binding someone else wrote first is adopted.
absl::Status bind_seal(components::IGlobalStoreClient& client, std::string_view from,
                       std::string data, SealAssemblyOutcome& outcome) {
  // Needs outcome.index_multihash to be filled already, so name_index has to run first. With index
  // multihash "ab" and data "cd" the id becomes "mi2:ab:cd".
  outcome.data_multihash = std::move(data);
  outcome.sealed_artifact_id =
      absl::StrCat("mi2:", outcome.index_multihash, ":", outcome.data_multihash);
  absl::StatusOr<components::ArtifactBindingUpsertResult> written =
      client.upsert_artifact_binding({std::string(from), outcome.sealed_artifact_id,
                                      gs::ARTIFACT_BINDING_KIND_SEAL, std::nullopt});
  if (!written.ok()) return written.status();
  // When the binding existed already, the outcome switches to the stored id, even if this call
  // hashed something else. If this call computed "mi2:ab:cd" and the store holds "mi2:ab:ef", the
  // outcome carries "ef" as data multihash and already_sealed is true, so later replica checks
  // compare against "ef".
  if (!written->created) return adopt_sealed_id(outcome, written->binding.to_artifact_id);
  return absl::OkStatus();
}

// Starts the outcome from what is known of `id`'s seal: an "mi2:" id is its own sealed id,
// another takes the one its seal binding names, when it has one (the lookup traced as
// `binding_stage` when given). InvalidArgument "<path> requires ..." after the lookup for an id
// that is neither "cgid:" nor "mi2:".
absl::Status adopt_known_seal(components::IGlobalStoreClient& client, std::string_view id,
                              const char* path, const char* binding_stage,
                              SealAssemblyOutcome& outcome) {
  const artifact_id::ArtifactIdKind kind = artifact_id::classify(id);
  if (kind == artifact_id::ArtifactIdKind::kMi2) {
    MG_RETURN_IF_ERROR(adopt_sealed_id(outcome, std::string(id)));
  } else {
    // An optional lets the stage exist only for callers that trace; it ends with this branch, so
    // it covers the lookup and the adoption but nothing after.
    std::optional<SealStage> stage;
    if (binding_stage != nullptr) stage.emplace(binding_stage);
    absl::StatusOr<components::ArtifactBindingRecord> binding = client.get_artifact_binding(id);
    // NotFound is the normal case of an assembly not sealed so far: the outcome keeps an empty
    // sealed_artifact_id, which tells the caller to hash. Other lookup errors end the seal,
    // because carrying on could miss a binding that exists.
    if (binding.ok()) {
      MG_RETURN_IF_ERROR(adopt_sealed_id(outcome, binding->to_artifact_id));
    } else if (!absl::IsNotFound(binding.status())) {
      return binding.status();
    }
  }
  // Reached even when a binding was found, so an id of another kind is refused whether or not it
  // has a seal.
  if (kind != artifact_id::ArtifactIdKind::kMi2 && kind != artifact_id::ArtifactIdKind::kCgid) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, " requires \"cgid:\" or \"mi2:\" artifact id"));
  }
  return absl::OkStatus();
}

// The map request of a seal: the whole canonical byte space of `index`, read onto the seal device.
AssemblyMapRequest canonical_map_request(std::shared_ptr<components::IGlobalStoreClient> client,
                                         std::string_view assembly_id, const std::string& index,
                                         uint64_t total,
                                         const std::vector<AssemblyTargetSegment>& segments,
                                         const DeviceKey& seal_device,
                                         const TransportEndpoint& endpoint) {
  // Source and target describe the same space here: the expected canonical size and the target
  // size are both `total`, and the segments come from the same index. A caller that changes one
  // must change the others with it.
  AssemblyMapRequest request;
  request.client = std::move(client);
  request.assembly_id = std::string(assembly_id);
  request.canonical_index_json = index;
  request.expected_canonical_size = total;
  request.targets = segments;
  request.target_size = total;
  request.target_device = seal_device;
  request.endpoint = endpoint;
  return request;
}

// The refusals of a cut that cannot drive a seal.
absl::Status check_seal_cut(std::string_view assembly_id, const AssemblySealCut& cut) {
  if (assembly_id.empty()) {
    return absl::InvalidArgumentError("seal_assembly_from_cut requires non-empty assembly_id");
  }
  // Together with the next check this leaves exactly one of canonical_full and structural_views in
  // force. Later code depends on it, choosing its byte source by canonical_full alone.
  if (cut.canonical_full && !cut.structural_views.empty()) {
    return absl::InvalidArgumentError(
        "cut-driven seal does not allow structural_views with canonical_full");
  }
  if (!cut.canonical_full && cut.structural_views.empty()) {
    return absl::InvalidArgumentError(
        "cut-driven seal requires structural_views or canonical_full");
  }
  return absl::OkStatus();
}

// The cut's canonical index, or `target`'s from the global store when the cut carries none.
absl::StatusOr<std::string> cut_canonical_index(components::IGlobalStoreClient& client,
                                                const AssemblySealCut& cut,
                                                const std::string& target) {
  // The index carried by the cut saves a trip to the global store. It still goes through
  // name_index afterwards, so it has to match the sealed id when one is known.
  if (!cut.canonical_index_json.empty()) return cut.canonical_index_json;
  SealStage stage("seal_from_cut.get_artifact_index");
  return client.get_artifact_index_by_id(target);
}

// The cut's views mapped onto their pieces; a hole in the canonical bytes is Unavailable.
absl::StatusOr<AssemblyMap> map_cut_views(const AssemblyMapRequest& request,
                                          const AssemblySealCut& cut) {
  SealStage stage("seal_from_cut.build_plan_from_views");
  // The views are copied because the cut is const and the builder takes its own vector.
  MG_ASSIGN_OR_RETURN(
      AssemblyMap built,
      build_assembly_map_from_views(
          request, std::vector<components::ArtifactViewRecord>(cut.structural_views)));
  // Refused before any piece is opened: a hash over a partial byte space would name an artifact
  // that does not exist.
  if (!built.missing_ranges.empty()) {
    return absl::UnavailableError(absl::StrCat("seal_assembly_from_cut missing canonical ranges: ",
                                               format_canonical_ranges(built.missing_ranges, 5)));
  }
  return built;
}

// The whole canonical artifact of a canonical_full cut: the bound spans when the cut has them,
// else the local canonical replica of `target`, which must exist.
absl::StatusOr<std::shared_ptr<loader::SeekableSource>> open_cut_canonical(
    const AssemblySealCut& cut, ReplicaInstanceRegistry& registry, const std::string& target,
    const DeviceKey& seal_device, uint64_t total) {
  // Bound spans take precedence over the registry. The cut's keepalive goes into the source with
  // them, so it travels with whoever reads the spans.
  if (!cut.bound_canonical_spans.empty()) {
    SealStage stage("seal_from_cut.resolve_bound_canonical_source");
    return make_bound_canonical_source(cut.bound_canonical_spans, total, cut.binding_keepalive);
  }
  SealStage stage("seal_from_cut.resolve_local_canonical_source");
  absl::StatusOr<std::shared_ptr<loader::SeekableSource>> found =
      open_local_canonical_source(registry, target, seal_device, total);
  // canonical_full claims that the artifact is already here, so a missing replica is a broken
  // precondition, not a lookup miss to be retried elsewhere. Other errors pass through unchanged.
  if (absl::IsNotFound(found.status())) {
    return absl::FailedPreconditionError(absl::StrCat(
        "canonical_full seal invariant violated: local canonical source not found for ", target));
  }
  return found;
}

// The data multihash of the cut's canonical bytes: hashed on the GPU where bound spans form one
// device range, else read through `open_bytes`.
absl::StatusOr<std::string> hash_cut_bytes(const AssemblySealCut& cut, uint64_t total,
                                           uint64_t hash_total, const SealBytesOpener& open_bytes,
                                           SealProgress progress) {
  SealStage stage("seal_from_cut.compute_data_multihash");
  // Three results are possible: an error ends the seal, an empty optional means the bytes must be
  // read through the opener, and a range selects the GPU hash. A range can arise only for
  // canonical_full, where the caller sets hash_total equal to `total`, so both branches hash the
  // same length.
  absl::StatusOr<std::optional<BoundGpuRange>> range =
      cut.canonical_full ? contiguous_bound_gpu_range(cut.bound_canonical_spans, total)
                         : absl::StatusOr<std::optional<BoundGpuRange>>(std::nullopt);
  if (!range.ok()) return range.status();
  if (range->has_value()) {
    // Hashed where it lies, without a copy to the host.
    return verification::compute_data_multihash_from_gpu_memory(
        reinterpret_cast<const void*>(static_cast<uintptr_t>((*range)->address)), total,
        (*range)->device, std::min<uint64_t>(kSealLeafBytes, kMaxGpuLeafBytes));
  }
  // `progress` is used only on this path; a hash done on the GPU makes no progress calls.
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> bytes = open_bytes();
  if (!bytes.ok()) return bytes.status();
  return verification::compute_data_multihash_from_source(**bytes, hash_total, kSealLeafBytes,
                                                          std::move(progress));
}

}  // namespace

// Splits a sealed id into its two multihashes at the first colon after the prefix: "mi2:ab:cd"
// gives "ab" and "cd". It checks the shape only, not whether the parts are well-formed hashes.
absl::StatusOr<SealedArtifactIdParts> parse_sealed_artifact_id(std::string_view id) {
  constexpr std::string_view kPrefix = "mi2:";
  // The length test admits the bare prefix "mi2:", which has four characters; that input is then
  // refused below because nothing follows it.
  if (id.size() <= 3 || id.substr(0, 4) != kPrefix) {
    return absl::InvalidArgumentError("sealed_artifact_id must start with \"mi2:\"");
  }
  const std::string_view rest = id.substr(kPrefix.size());
  // Only the first colon splits, so a further one stays in the data part: "mi2:a:b:c" yields "a"
  // and "b:c". "mi2:ab" has no colon after the prefix and is refused.
  const size_t colon = rest.find(':');
  if (rest.empty() || colon == std::string_view::npos) {
    return absl::InvalidArgumentError(
        "sealed_artifact_id must be of form mi2:<index_multihash>:<data_multihash>");
  }
  SealedArtifactIdParts parts{std::string(rest.substr(0, colon)),
                              std::string(rest.substr(colon + 1))};
  // Catches ids with both separators but a missing half, such as "mi2::cd" or "mi2:ab:".
  if (parts.index_multihash.empty() || parts.data_multihash.empty()) {
    return absl::InvalidArgumentError(
        "sealed_artifact_id must include index and data multihash components");
  }
  return parts;
}

// Validates all its input before calling the client, so a refused call writes nothing. The two
// multihashes are taken from the id rather than passed in, which keeps the descriptor from
// disagreeing with the id it describes.
absl::Status publish_sealed_artifact_metadata(components::IGlobalStoreClient& client,
                                              std::string_view sealed_artifact_id,
                                              std::string_view schema_version,
                                              std::string_view encoding, uint64_t total_size,
                                              std::string_view canonical_index_json) {
  if (sealed_artifact_id.empty()) {
    return absl::InvalidArgumentError(
        "publish_sealed_artifact_metadata requires sealed_artifact_id");
  }
  if (canonical_index_json.empty()) {
    return absl::InvalidArgumentError(
        "publish_sealed_artifact_metadata requires canonical_index_json");
  }
  absl::StatusOr<SealedArtifactIdParts> parts = parse_sealed_artifact_id(sealed_artifact_id);
  if (!parts.ok()) return parts.status();
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(std::string(sealed_artifact_id));
  descriptor.set_index_multihash(parts->index_multihash);
  descriptor.set_data_multihash(parts->data_multihash);
  descriptor.set_schema_version(std::string(schema_version));
  descriptor.set_encoding(std::string(encoding));
  descriptor.set_total_size(total_size);
  descriptor.set_id_kind(common::v1::ARTIFACT_ID_KIND_MI2);
  return client.upsert_artifact_metadata(descriptor, canonical_index_json);
}

// The members are filled by position and both multihashes are plain strings, so swapping them
// would still compile. Keep the order in step with the struct.
VerifiedContentDescriptor make_sealed_content_descriptor(const std::string& index_multihash,
                                                         const std::string& data_multihash,
                                                         uint64_t total_size) {
  return {2, index_multihash, total_size, "multihash", data_multihash};
}

// The timestamp is the moment of this call, so adopting an existing seal gets a new time rather
// than that of the first sealing.
ContentProvenance make_seal_provenance(const std::string& index_multihash) {
  return {kProvenanceSeal, absl::Now(), kProvenanceVerified, index_multihash};
}

// Both seal paths use GPU 0, as the target of the assembly map and as the home of the GPU replica.
// The count is checked first so that location 0 is asked for only when a device exists; a seal
// therefore needs a GPU even when no replica is published.
absl::StatusOr<DeviceKey> seal_gpu_device(const components::DeviceManager& devices) {
  if (devices.device_count() <= 0) {
    return absl::FailedPreconditionError("seal_assembly requires at least one GPU device");
  }
  return replica::GpuUuidRegistry::instance().gpu_location(0);
}

// Seals from whatever pieces the assembly has, limited to `view_ids` when given. If no map can be
// built it looks for the whole canonical bytes locally, then tries to materialize them into host
// memory. Exactly one of `local` and the assembly map supplies the bytes from there on.
absl::StatusOr<SealAssemblyOutcome> MaterializationFacade::seal_assembly(
    std::string_view assembly_id, bool publish_canonical, SealProgress progress,
    const std::vector<std::string>* view_ids) {
  if (assembly_id.empty()) {
    return absl::InvalidArgumentError("seal_assembly requires non-empty assembly_id");
  }
  MG_ASSIGN_OR_RETURN(std::shared_ptr<components::IGlobalStoreClient> client,
                      connected_global_store_client_());
  SealAssemblyOutcome outcome;
  outcome.assembly_id = std::string(assembly_id);
  MG_RETURN_IF_ERROR(adopt_known_seal(*client, assembly_id, kSealPath, nullptr, outcome));

  // Fetched even when the sealed id is already known: the total size, the target segments and the
  // published metadata all come from it.
  absl::StatusOr<std::string> index = client->get_artifact_index_by_id(assembly_id);
  if (!index.ok()) return index.status();
  absl::StatusOr<uint64_t> total = canonical_index_total_size(*index);
  if (!total.ok()) return total.status();
  outcome.total_size = *total;
  // Must come after adopt_known_seal, so that a known id's index multihash is there to compare
  // with, and before bind_seal, which builds the new id from it.
  if (absl::Status named = name_index(*index, outcome); !named.ok()) return named;
  absl::StatusOr<DeviceKey> seal_device = seal_gpu_device(config_.replica_runtime->device_manager());
  if (!seal_device.ok()) return seal_device.status();

  absl::StatusOr<std::vector<AssemblyTargetSegment>> segments =
      canonical_target_segments(*index, *total);
  if (!segments.ok()) return segments.status();
  // A null `view_ids` means no filter, while an empty list gives a filter that is present but
  // empty; the two reach the map builder as different requests. Empty strings are dropped, so
  // {"a", ""} filters on "a" alone.
  std::optional<absl::flat_hash_set<std::string>> filter;
  if (view_ids != nullptr) {
    filter.emplace();
    for (const std::string& id : *view_ids) {
      if (!id.empty()) filter->insert(id);
    }
  }
  const TransportEndpoint endpoint = transport_endpoint_();
  // Held (its transports open) until the seal returns.
  absl::StatusOr<AssemblyMap> assembly = build_assembly_map(
      canonical_map_request(client, assembly_id, *index, *total, *segments, *seal_device, endpoint),
      filter);
  std::shared_ptr<loader::SeekableSource> local;
  if (assembly.ok()) {
    if (!assembly->missing_ranges.empty()) {
      return absl::UnavailableError(absl::StrCat(
          "seal_assembly missing canonical ranges: ",
          format_canonical_ranges(assembly->missing_ranges, 5)));
    }
  } else {
    // No pieces: the canonical bytes may be local, or loadable into a host replica.
    ReplicaInstanceRegistry& registry = config_.replica_runtime->replica_registry();
    // Reached only when the map could not be built. A map that was built but has holes has already
    // returned Unavailable, so gaps are not filled from a local copy.
    absl::StatusOr<std::shared_ptr<loader::SeekableSource>> found =
        open_local_canonical_source(registry, assembly_id, *seal_device, *total);
    // Only a plain miss leads to materialization; another error from the local lookup is left in
    // `found` and ends the seal below.
    if (absl::IsNotFound(found.status())) {
      loading::MaterializeHints hints;
      hints.artifact_id = std::string(assembly_id);
      absl::StatusOr<loading::ReplicaHandle> host =
          materialize_replica(DeviceKey{DeviceKey::Kind::kCpu, -1, ""},
                              loading::MaterializeMode::kAuto, hints, std::nullopt);
      // If materialization fails, `found` keeps its NotFound and the next check returns.
      if (host.ok()) found = open_ready_replica_source(registry, *host, *seal_device, *total);
    }
    // The caller gets the error from building the map, not the one from the fallback, since the
    // missing pieces are the root of the failure.
    if (!found.ok()) return assembly.status();
    local = *std::move(found);
  }
  // Applies to local bytes as well as pieces. It comes before the hash, so a process without
  // communication writes no seal binding.
  if (!communication_enabled(config_.runtime_context->communication_manager())) {
    return absl::FailedPreconditionError("Communication not enabled");
  }
  std::vector<std::shared_ptr<loader::SeekableSource>> pieces;
  if (local == nullptr) {
    absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> opened =
        open_piece_sources_(*assembly, assembly_id, endpoint, *seal_device, absl::ZeroDuration(),
                            *total);
    if (!opened.ok()) return opened.status();
    pieces = *std::move(opened);
  }
  // `assembly` holds an error when `local` is set, and dereferencing it then would abort. The test
  // on `local` must stay ahead of each use of the map, here and in the opener's arguments.
  const uint64_t hash_total = local != nullptr ? *total : assembly->map.total_bytes;
  absl::StatusOr<SealBytesOpener> open_bytes =
      seal_bytes_opener(config_.options->byte_mapping, local,
                        local != nullptr ? nullptr : &assembly->map, std::move(pieces), kSealPath);
  if (!open_bytes.ok()) return open_bytes.status();

  // A known id skips the hash and the binding. Its bytes are then read only if finish_seal_ has to
  // load a replica, and are compared with the id there.
  if (outcome.sealed_artifact_id.empty()) {
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> bytes = (*open_bytes)();
    if (!bytes.ok()) return bytes.status();
    absl::StatusOr<std::string> data = verification::compute_data_multihash_from_source(
        **bytes, hash_total, kSealLeafBytes, std::move(progress));
    if (!data.ok()) return data.status();
    // May replace the id just computed with one bound earlier, so code after this must use the
    // outcome and not the local hash.
    if (absl::Status bound = bind_seal(*client, assembly_id, *std::move(data), outcome);
        !bound.ok()) {
      return bound;
    }
  }
  // Runs for adopted seals too, so a repeated call writes the metadata again and can supply
  // replicas that an earlier call did not publish.
  if (absl::Status finished = finish_seal_(*client, outcome, *index, publish_canonical, hash_total,
                                           *seal_device, *open_bytes, /*staged=*/false);
      !finished.ok()) {
    return finished;
  }
  return outcome;
}

// The common tail of both seals: descriptor and provenance, then metadata, then the replicas if
// asked for. The outcome must already hold its sealed id, both multihashes and the total size.
// `staged` only switches tracing on for the cut-driven path.
absl::Status MaterializationFacade::finish_seal_(components::IGlobalStoreClient& client,
                                                 SealAssemblyOutcome& outcome,
                                                 std::string_view canonical_index_json,
                                                 bool publish_canonical, uint64_t hash_total,
                                                 const DeviceKey& seal_device,
                                                 const SealBytesOpener& open_bytes, bool staged) {
  outcome.verified_content = make_sealed_content_descriptor(
      outcome.index_multihash, outcome.data_multihash, outcome.total_size);
  outcome.provenance = make_seal_provenance(outcome.index_multihash);
  // Metadata goes out before the replicas, so a failure while loading leaves an artifact that is
  // described in the global store but not yet served from here.
  if (absl::Status published = publish_sealed_artifact_metadata(
          client, outcome.sealed_artifact_id, outcome.schema_version, outcome.encoding,
          outcome.total_size, canonical_index_json);
      !published.ok()) {
    return published;
  }
  if (!publish_canonical) return absl::OkStatus();

  // Nothing is rolled back: a replica registered before a later step fails holds the sealed
  // bytes (checked below) and stays, unpublished; the next call finds it.
  ReplicaInstanceRegistry& registry = config_.replica_runtime->replica_registry();
  // Makes sure one device holds a registered replica of the sealed artifact. The order is load,
  // read back and hash, signal ready, register; a replica becomes visible through the registry
  // only after its bytes have matched.
  auto ensure = [&](const DeviceKey& device, MemoryLocation location) -> absl::Status {
    const ReplicaKey key{outcome.sealed_artifact_id, std::nullopt, device, 0};
    absl::StatusOr<ReplicaPtr> existing = registry.find(key);
    // A replica already under this key is accepted as it is, without a new load or hash, which
    // makes a retry after a partial failure cheap.
    if (existing.ok()) return absl::OkStatus();
    if (!absl::IsNotFound(existing.status())) return existing.status();
    // Starts only once a load is known to be needed, and lasts to the end of the lambda, so it
    // covers the load, the check and the registration.
    std::optional<SealStage> stage;
    if (staged) {
      stage.emplace(location == MemoryLocation::kGpu ? "seal_from_cut.load_gpu_replica"
                                                     : "seal_from_cut.load_cpu_replica");
    }
    // Sized by hash_total, the same length that is later read back and hashed, so the check covers
    // the whole replica.
    absl::StatusOr<ReplicaPtr> created =
        create_blank_replica_(key.artifact_id, device, hash_total, std::nullopt, std::nullopt,
                              config_.load.pinned_wait_ms());
    if (!created.ok()) return created.status();
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> bytes = open_bytes();
    if (!bytes.ok()) return bytes.status();
    // The get() blocks until the load is done, so the read-back below sees complete bytes. An
    // io_threads setting of 0 or less is raised to 1.
    absl::Status loaded =
        (*created)
            ->load_controller()
            ->ensure_loaded_async(*std::move(bytes), location, std::max(1, config_.load.io_threads))
            .get()
            .status();
    if (!loaded.ok()) return loaded;
    // Checked against the sealed id before it is registered: an adopted id names bytes this
    // call did not hash, and its pieces may hold others; registered unchecked, a replica would
    // serve other bytes under a content address.
    absl::StatusOr<std::shared_ptr<loader::SeekableSource>> held = make_local_replica_source(
        *created, location, location == MemoryLocation::kGpu ? device.device_id : -1, hash_total);
    if (!held.ok()) return held.status();
    // The leaf size must be the one used when the id was made. The same bytes hashed in other
    // leaves could give another multihash and fail the comparison.
    absl::StatusOr<std::string> data =
        verification::compute_data_multihash_from_source(**held, hash_total, kSealLeafBytes);
    // Drops this reader of the replica before its memory is released on a mismatch or the replica
    // is signalled ready.
    held->reset();
    if (!data.ok()) return data.status();
    if (*data != outcome.data_multihash) {
      (void)(*created)->release_memory(location);
      return absl::DataLossError(
          absl::StrCat("sealed replica bytes do not match the data multihash of ",
                       outcome.sealed_artifact_id));
    }
    (*created)->signal_ready(location, absl::OkStatus());
    // AlreadyExists means another caller registered the same key after the find above. That counts
    // as success, and this call gives up its own reference to the duplicate on return.
    absl::Status registered = registry.register_instance(key, *created);
    return absl::IsAlreadyExists(registered) ? absl::OkStatus() : registered;
  };
  // GPU first, then host memory; an error from the first skips the second. Each load opens its own
  // source, so the pieces may be read again for the second replica.
  MG_RETURN_IF_ERROR(ensure(seal_device, MemoryLocation::kGpu));
  MG_RETURN_IF_ERROR(ensure(DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, MemoryLocation::kCpu));
  std::optional<SealStage> stage;
  if (staged) stage.emplace("seal_from_cut.register_replica_with_global_store");
  // Only the GPU key is passed on here. Since both ensure calls must have succeeded, it names a
  // replica that is already in the local registry.
  return register_replica(ReplicaKey{outcome.sealed_artifact_id, std::nullopt, seal_device, 0}, "",
                          "");
}

// Seals from a cut that already says where the bytes are: views to be mapped onto pieces, or a
// full canonical copy. Unlike seal_assembly it has no fallback, so a cut that does not hold
// returns an error. Each step runs under its own trace stage.
absl::StatusOr<SealAssemblyOutcome> MaterializationFacade::seal_assembly_from_cut(
    std::string_view assembly_id, const AssemblySealCut& cut, bool publish_canonical,
    SealProgress progress) {
  // The thread's trace ids are the caller's again on return, whatever a stage set.
  common::trace::ScopedTraceRequestId keep_request(common::trace::current_trace_request_id());
  common::trace::ScopedTraceArtifactId keep_artifact(common::trace::current_trace_artifact_id());
  // Declared after the two guards and so destroyed before them: the stage ends first, then the
  // caller's ids are put back. It also precedes the cut check, so refused cuts are traced too.
  SealStage whole("seal_from_cut.total");
  MG_RETURN_IF_ERROR(check_seal_cut(assembly_id, cut));
  MG_ASSIGN_OR_RETURN(std::shared_ptr<components::IGlobalStoreClient> client,
                      connected_global_store_client_());
  SealAssemblyOutcome outcome;
  outcome.assembly_id = std::string(assembly_id);
  // The canonical artifact may have an id of its own; when the cut gives none, the assembly id
  // stands for it. The known-seal lookup, the index fetch and the local replica search all use
  // this id.
  const std::string target =
      cut.canonical_artifact_id.empty() ? std::string(assembly_id) : cut.canonical_artifact_id;
  MG_RETURN_IF_ERROR(adopt_known_seal(*client, target, kCutSealPath,
                                      "seal_from_cut.get_artifact_binding", outcome));
  MG_ASSIGN_OR_RETURN(const std::string index, cut_canonical_index(*client, cut, target));
  MG_ASSIGN_OR_RETURN(const uint64_t total, canonical_index_total_size(index));
  outcome.total_size = total;
  {
    // The inner block ends the stage right after the multihash, so device selection is not counted
    // in it.
    SealStage stage("seal_from_cut.compute_index_multihash");
    MG_RETURN_IF_ERROR(name_index(index, outcome));
  }
  MG_ASSIGN_OR_RETURN(const DeviceKey seal_device,
                      seal_gpu_device(config_.replica_runtime->device_manager()));
  std::vector<AssemblyTargetSegment> segments;
  if (publish_canonical || !cut.canonical_full) {
    SealStage stage("seal_from_cut.build_target_ranges");
    MG_ASSIGN_OR_RETURN(segments, canonical_target_segments(index, total));
  }

  // The canonical bytes: the pieces of the cut's views, or the whole canonical artifact where it
  // already is. Nothing else is tried.
  const TransportEndpoint endpoint = transport_endpoint_();
  std::optional<AssemblyMap> assembly;  // held (its transports open) until the seal returns
  std::shared_ptr<loader::SeekableSource> canonical;
  if (!cut.canonical_full) {
    MG_ASSIGN_OR_RETURN(
        assembly, map_cut_views(canonical_map_request(client, assembly_id, index, total, segments,
                                                      seal_device, endpoint),
                                cut));
  } else {
    // The shared source keeps the canonical bytes reachable for the hash and for both replica
    // loads, each of which opens it anew through the opener.
    MG_ASSIGN_OR_RETURN(canonical,
                        open_cut_canonical(cut, config_.replica_runtime->replica_registry(), target,
                                           seal_device, total));
  }
  if (!communication_enabled(config_.runtime_context->communication_manager())) {
    return absl::FailedPreconditionError("Communication not enabled");
  }
  std::vector<std::shared_ptr<loader::SeekableSource>> pieces;
  if (assembly.has_value()) {
    // The two names let the shared piece opener report its steps as stages of this path;
    // seal_assembly passes none.
    const PieceStages stages{"seal_from_cut.resolve_piece_source",
                             "seal_from_cut.canonicalize_piece"};
    MG_ASSIGN_OR_RETURN(pieces, open_piece_sources_(*assembly, assembly_id, endpoint, seal_device,
                                                    absl::ZeroDuration(), total, &stages));
  }
  // check_seal_cut and the branch above guarantee that a map exists whenever canonical_full is
  // false, so this dereference is valid.
  const uint64_t hash_total = cut.canonical_full ? total : assembly->map.total_bytes;
  // Only the mapped path compiles a program; for a canonical source the opener merely wraps it,
  // and no stage is recorded.
  std::optional<SealStage> compiling;
  if (assembly.has_value()) compiling.emplace("seal_from_cut.compile_byte_range_program");
  absl::StatusOr<SealBytesOpener> open_bytes =
      seal_bytes_opener(config_.options->byte_mapping, canonical,
                        assembly.has_value() ? &assembly->map : nullptr, std::move(pieces),
                        kCutSealPath);
  // Ended by hand because the opener has to outlive the stage; left open, the stage would also
  // count the hashing and the replica loads.
  compiling.reset();
  if (!open_bytes.ok()) return open_bytes.status();

  // As in seal_assembly, an empty id means no seal was found. Here the hash may run directly on
  // GPU memory, in which case the opener is first used when a replica is loaded.
  if (outcome.sealed_artifact_id.empty()) {
    absl::StatusOr<std::string> data =
        hash_cut_bytes(cut, total, hash_total, *open_bytes, std::move(progress));
    if (!data.ok()) return data.status();
    SealStage stage("seal_from_cut.upsert_artifact_binding");
    MG_RETURN_IF_ERROR(bind_seal(*client, assembly_id, *std::move(data), outcome));
  }
  // The opener still points into `assembly`, a local of this function, so this has to finish
  // before the return destroys it.
  MG_RETURN_IF_ERROR(finish_seal_(*client, outcome, index, publish_canonical, hash_total,
                                  seal_device, *open_bytes, /*staged=*/true));
  return outcome;
}

}  // namespace marrowgate::store::runtime::ingestion

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/string_view.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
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
#include "glog/logging.h"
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

constexpr char kSealPath[] = "seal_assembly";

absl::StatusOr<std::unique_ptr<loader::SeekableSource>> mapped_seal_source(
    const loader::ByteRangeMap& map, std::shared_ptr<const loader::ByteRangeProgram> program,
    std::vector<std::shared_ptr<loader::SeekableSource>> sources, bool direct_write) {
  loader::ByteRangeMappedSource::Options options;
  options.path = kSealPath;
  options.enable_direct_write = direct_write;
  absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> made =
      loader::ByteRangeMappedSource::Create(map, std::move(program), std::move(sources),
                                            std::move(options));
  if (!made.ok()) return made.status();
  return std::unique_ptr<loader::SeekableSource>(*std::move(made));
}

}  // namespace

absl::StatusOr<SealedArtifactIdParts> parse_sealed_artifact_id(std::string_view id) {
  constexpr std::string_view kPrefix = "mi2:";
  if (id.size() <= 3 || id.substr(0, 4) != kPrefix) {
    return absl::InvalidArgumentError("sealed_artifact_id must start with \"mi2:\"");
  }
  const std::string_view rest = id.substr(kPrefix.size());
  const size_t colon = rest.find(':');
  if (rest.empty() || colon == std::string_view::npos) {
    return absl::InvalidArgumentError(
        "sealed_artifact_id must be of form mi2:<index_multihash>:<data_multihash>");
  }
  SealedArtifactIdParts parts{std::string(rest.substr(0, colon)),
                              std::string(rest.substr(colon + 1))};
  if (parts.index_multihash.empty() || parts.data_multihash.empty()) {
    return absl::InvalidArgumentError(
        "sealed_artifact_id must include index and data multihash components");
  }
  return parts;
}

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

VerifiedContentDescriptor make_sealed_content_descriptor(const std::string& index_multihash,
                                                         const std::string& data_multihash,
                                                         uint64_t total_size) {
  return {2, index_multihash, total_size, "multihash", data_multihash};
}

ContentProvenance make_seal_provenance(const std::string& index_multihash) {
  return {kProvenanceSeal, absl::Now(), kProvenanceVerified, index_multihash};
}

absl::StatusOr<DeviceKey> seal_gpu_device(const components::DeviceManager& devices) {
  if (devices.device_count() <= 0) {
    return absl::FailedPreconditionError("seal_assembly requires at least one GPU device");
  }
  return replica::GpuUuidRegistry::instance().gpu_location(0);
}

absl::StatusOr<SealAssemblyOutcome> MaterializationFacade::seal_assembly(
    std::string_view assembly_id, bool publish_canonical, SealProgress progress,
    const std::vector<std::string>* view_ids) {
  if (assembly_id.empty()) {
    return absl::InvalidArgumentError("seal_assembly requires non-empty assembly_id");
  }
  std::shared_ptr<components::IGlobalStoreClient> client =
      config_.runtime_context->global_store_client();
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  SealAssemblyOutcome outcome;
  outcome.assembly_id = std::string(assembly_id);
  auto adopt = [&outcome](std::string sealed) -> absl::Status {
    absl::StatusOr<SealedArtifactIdParts> parts = parse_sealed_artifact_id(sealed);
    if (!parts.ok()) return parts.status();
    outcome.sealed_artifact_id = std::move(sealed);
    outcome.already_sealed = true;
    outcome.index_multihash = parts->index_multihash;
    outcome.data_multihash = parts->data_multihash;
    return absl::OkStatus();
  };
  const artifact_id::ArtifactIdKind kind = artifact_id::classify(assembly_id);
  if (kind == artifact_id::ArtifactIdKind::kMi2) {
    if (absl::Status adopted = adopt(std::string(assembly_id)); !adopted.ok()) return adopted;
  } else {
    absl::StatusOr<components::ArtifactBindingRecord> binding =
        client->get_artifact_binding(assembly_id);
    if (binding.ok()) {
      if (absl::Status adopted = adopt(binding->to_artifact_id); !adopted.ok()) return adopted;
    } else if (!absl::IsNotFound(binding.status())) {
      return binding.status();
    }
  }
  if (kind != artifact_id::ArtifactIdKind::kMi2 && kind != artifact_id::ArtifactIdKind::kCgid) {
    return absl::InvalidArgumentError("seal_assembly requires \"cgid:\" or \"mi2:\" artifact id");
  }

  absl::StatusOr<std::string> index = client->get_artifact_index_by_id(assembly_id);
  if (!index.ok()) return index.status();
  absl::StatusOr<uint64_t> total = canonical_index_total_size(*index);
  if (!total.ok()) return total.status();
  outcome.total_size = *total;
  absl::StatusOr<std::string> index_multihash =
      common::compute_index_multihash(std::string_view(*index), "");
  if (!index_multihash.ok()) return index_multihash.status();
  if (!outcome.index_multihash.empty() && outcome.index_multihash != *index_multihash) {
    return absl::FailedPreconditionError("index multihash does not match sealed artifact id");
  }
  outcome.index_multihash = *index_multihash;
  absl::StatusOr<DeviceKey> seal_device = seal_gpu_device(config_.replica_runtime->device_manager());
  if (!seal_device.ok()) return seal_device.status();

  absl::StatusOr<std::vector<AssemblyTargetSegment>> segments =
      canonical_target_segments(*index, *total);
  if (!segments.ok()) return segments.status();
  std::optional<absl::flat_hash_set<std::string>> filter;
  if (view_ids != nullptr) {
    filter.emplace();
    for (const std::string& id : *view_ids) {
      if (!id.empty()) filter->insert(id);
    }
  }
  const TransportEndpoint endpoint = transport_endpoint_();
  AssemblyMapRequest map_request;
  map_request.client = client;
  map_request.assembly_id = std::string(assembly_id);
  map_request.canonical_index_json = *index;
  map_request.expected_canonical_size = *total;
  map_request.targets = *segments;
  map_request.target_size = *total;
  map_request.target_device = *seal_device;
  map_request.endpoint = endpoint;
  // Held (its transports open) until the seal returns.
  absl::StatusOr<AssemblyMap> assembly = build_assembly_map(map_request, filter);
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
    absl::StatusOr<std::shared_ptr<loader::SeekableSource>> found =
        open_local_canonical_source(registry, assembly_id, *seal_device, *total);
    if (absl::IsNotFound(found.status())) {
      loading::MaterializeHints hints;
      hints.artifact_id = std::string(assembly_id);
      absl::StatusOr<loading::ReplicaHandle> host =
          materialize_replica(DeviceKey{DeviceKey::Kind::kCpu, -1, ""},
                              loading::MaterializeMode::kAuto, hints, std::nullopt);
      if (host.ok()) found = open_ready_replica_source(registry, *host, *seal_device, *total);
    }
    if (!found.ok()) return assembly.status();
    local = *std::move(found);
  }
  std::shared_ptr<components::CommunicationManager> communication =
      config_.runtime_context->communication_manager();
  if (communication == nullptr || !communication->initialized() ||
      communication->communicator() == nullptr) {
    return absl::FailedPreconditionError("Communication not enabled");
  }
  std::vector<std::shared_ptr<loader::SeekableSource>> pieces;
  if (local == nullptr) {
    absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> opened =
        open_piece_sources_(*assembly, assembly_id, endpoint, *seal_device, absl::ZeroDuration());
    if (!opened.ok()) return opened.status();
    pieces = *std::move(opened);
  }
  const uint64_t hash_total = local != nullptr ? *total : assembly->map.total_bytes;
  const StoreEngineOptions& options = *config_.options;
  std::shared_ptr<const loader::ByteRangeProgram> program;
  if (local == nullptr) {
    absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> compiled =
        loader::ByteRangeProgram::get_or_compile(
            loader::ByteRangeProgramKey(options.byte_mapping, kSealPath), assembly->map);
    if (!compiled.ok()) return compiled.status();
    program = *std::move(compiled);
  }
  // Every read of the canonical bytes: the local source, or a fresh mapped source over the pieces.
  auto open_bytes = [&]() -> absl::StatusOr<std::unique_ptr<loader::SeekableSource>> {
    if (local != nullptr) return std::make_unique<SharedSeekableSource>(local);
    return mapped_seal_source(assembly->map, program, pieces,
                              options.byte_mapping.enable_direct_write_at);
  };

  if (outcome.sealed_artifact_id.empty()) {
    const uint64_t leaf = config_.artifact_chunk_bytes != 0 ? config_.artifact_chunk_bytes
                                                            : uint64_t{4} << 20;
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> bytes = open_bytes();
    if (!bytes.ok()) return bytes.status();
    absl::StatusOr<std::string> data = verification::compute_data_multihash_from_source(
        **bytes, hash_total, leaf, std::move(progress));
    if (!data.ok()) return data.status();
    outcome.data_multihash = *std::move(data);
    outcome.sealed_artifact_id =
        absl::StrCat("mi2:", outcome.index_multihash, ":", outcome.data_multihash);
    absl::StatusOr<components::ArtifactBindingUpsertResult> written =
        client->upsert_artifact_binding({std::string(assembly_id), outcome.sealed_artifact_id,
                                         gs::ARTIFACT_BINDING_KIND_SEAL, std::nullopt});
    if (!written.ok()) return written.status();
    if (!written->created) {
      if (absl::Status adopted = adopt(written->binding.to_artifact_id); !adopted.ok()) {
        return adopted;
      }
    }
  }
  outcome.verified_content = make_sealed_content_descriptor(
      outcome.index_multihash, outcome.data_multihash, outcome.total_size);
  outcome.provenance = make_seal_provenance(outcome.index_multihash);
  if (absl::Status published = publish_sealed_artifact_metadata(
          *client, outcome.sealed_artifact_id, outcome.schema_version, outcome.encoding,
          outcome.total_size, *index);
      !published.ok()) {
    return published;
  }
  if (!publish_canonical) return outcome;

  ReplicaInstanceRegistry& registry = config_.replica_runtime->replica_registry();
  auto ensure = [&](const DeviceKey& device, MemoryLocation location) -> absl::Status {
    const ReplicaKey key{outcome.sealed_artifact_id, std::nullopt, device, 0};
    absl::StatusOr<ReplicaPtr> existing = registry.find(key);
    if (existing.ok()) return absl::OkStatus();
    if (!absl::IsNotFound(existing.status())) return existing.status();
    absl::StatusOr<ReplicaPtr> created =
        create_blank_replica_(key.artifact_id, device, hash_total, std::nullopt, std::nullopt,
                              config_.pinned_allocation_timeout_ms);
    if (!created.ok()) return created.status();
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> bytes = open_bytes();
    if (!bytes.ok()) return bytes.status();
    absl::Status loaded = (*created)
                              ->load_controller()
                              ->ensure_loaded_async(*std::move(bytes), location,
                                                    std::max(1, config_.io_threads))
                              .get()
                              .status();
    if (!loaded.ok()) return loaded;
    (*created)->signal_ready(location, absl::OkStatus());
    absl::Status registered = registry.register_instance(key, *created);
    return absl::IsAlreadyExists(registered) ? absl::OkStatus() : registered;
  };
  if (absl::Status gpu = ensure(*seal_device, MemoryLocation::kGpu); !gpu.ok()) return gpu;
  if (absl::Status host = ensure(DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, MemoryLocation::kCpu);
      !host.ok()) {
    return host;
  }
  if (absl::Status registered =
          register_replica(ReplicaKey{outcome.sealed_artifact_id, std::nullopt, *seal_device, 0},
                           "", "");
      !registered.ok()) {
    return registered;
  }
  return outcome;
}

}  // namespace marrowgate::store::runtime::ingestion

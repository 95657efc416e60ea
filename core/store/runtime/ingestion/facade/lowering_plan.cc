#include "core/store/runtime/ingestion/facade/lowering_plan.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"

#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;

absl::Status invalid(const char* message) { return absl::InvalidArgumentError(message); }

DeviceKey device_of(const loading::MemoryTarget& target) {
  if (target.location == MemoryLocation::kGpu) {
    return DeviceKey{DeviceKey::Kind::kGpu, target.device_id, target.uuid};
  }
  return DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
}

absl::Status short_source() {
  return absl::DataLossError("artifact verification source terminated before expected size");
}

}  // namespace

absl::Status validate_artifact_lowering_plan(const ArtifactLoweringPlan& plan) {
  if (plan.logical_artifact_id.empty()) {
    return invalid("ArtifactLoweringPlan requires logical_artifact_id");
  }
  if (plan.source_loader == nullptr) return invalid("ArtifactLoweringPlan requires source_loader");
  if (plan.byte_range_map.num_sources != 1) {
    return invalid("ArtifactLoweringPlan requires byte_range_map.num_sources == 1");
  }
  if (!plan.resolved_source_descriptor.has_value()) {
    return invalid("ArtifactLoweringPlan requires resolved_source_descriptor");
  }
  if (!plan.resolved_source_descriptor->authoritative_size) {
    return invalid("ArtifactLoweringPlan requires authoritative resolved source size");
  }
  if (plan.into_target.has_value() == plan.replica_target.has_value()) {
    return invalid(
        "ArtifactLoweringPlan must specify exactly one target: into_target or replica_target");
  }
  if (plan.into_target.has_value() && plan.target_device.kind != DeviceKey::Kind::kGpu) {
    return invalid("ArtifactLoweringPlan into_target execution requires a GPU target_device");
  }
  if (plan.replica_target.has_value()) {
    const DeviceKey location = device_of(plan.replica_target->location);
    if (location.kind != plan.target_device.kind ||
        location.device_id != plan.target_device.device_id ||
        location.uuid != plan.target_device.uuid) {
      return invalid("ArtifactLoweringPlan target_device must match replica_target.location");
    }
    if (plan.physical_artifact_id.empty()) {
      return invalid("ArtifactLoweringPlan replica execution requires physical_artifact_id");
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> required_byte_range_map_source_bytes(const loader::ByteRangeMap& map,
                                                              std::string_view label) {
  if (map.num_sources != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat(common::av(label), " requires byte_range_map.num_sources == 1"));
  }
  uint64_t required = 0;
  for (const loader::ByteRangeSegment& segment : map.segments) {
    if (segment.kind != loader::ByteRangeSegmentKind::kSource || segment.length == 0) continue;
    if (segment.source_index != 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          common::av(label), " requires all data segments to use source_index=0"));
    }
    if (segment.src_offset > std::numeric_limits<uint64_t>::max() - segment.length) {
      return absl::OutOfRangeError(
          absl::StrCat(common::av(label), " source range overflows uint64_t"));
    }
    required = std::max(required, segment.src_offset + segment.length);
  }
  return required;
}

absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> open_byte_range_map_sources(
    std::unique_ptr<IArtifactLoader> loader, const loader::ByteRangeMap& map,
    std::string_view label) {
  if (loader == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(common::av(label), " requires source_loader"));
  }
  MG_ASSIGN_OR_RETURN(const uint64_t required, required_byte_range_map_source_bytes(map, label));
  MG_RETURN_IF_ERROR(loader->initialize());
  MG_ASSIGN_OR_RETURN(const uint64_t size, loader->size_bytes());
  if (size < required) {
    return absl::FailedPreconditionError(
        absl::StrCat(common::av(label), " source is smaller than required byte-range map"));
  }
  MG_ASSIGN_OR_RETURN(std::unique_ptr<loader::SeekableSource> source, loader->open_source());
  // The source may read through its loader: the loader goes only with the source.
  std::shared_ptr<IArtifactLoader> owner(std::move(loader));
  std::vector<std::shared_ptr<loader::SeekableSource>> sources;
  sources.push_back(std::shared_ptr<loader::SeekableSource>(
      source.release(), [owner](loader::SeekableSource* opened) { delete opened; }));
  return sources;
}

absl::StatusOr<ArtifactLoweringResult> finish_replica_lowering(
    ReplicaInstanceRegistry& registry, const ArtifactLoweringPlan& plan,
    std::vector<loading::ReplicaHandle> handles) {
  if (handles.size() != 1 || !plan.replica_target.has_value()) {
    return absl::InternalError(
        "ArtifactLoweringPlan replica execution returned unexpected handle count");
  }
  loading::ReplicaHandle handle = std::move(handles.front());
  MG_ASSIGN_OR_RETURN(std::shared_ptr<replica::Replica> replica, registry.find(handle.key));
  ArtifactLoweringResult result;
  result.backing = BackingIdentity{plan.physical_artifact_id, handle.key};
  result.selection_identity = plan.selection_identity;
  result.resolved_source_descriptor = plan.resolved_source_descriptor;
  const MemoryLocation location = plan.replica_target->location.location;
  absl::StatusOr<ReplicaContentVerification> verified =
      verify_replica_content(replica, location, plan.canonical_index_json, plan.declared_layout);
  // The replica stays registered: its bytes were written and loaded; only their description
  // failed, and no backing identity is handed out for it.
  if (!verified.ok()) return verified.status();
  result.replica_handle = std::move(handle);
  result.verified_content = std::move(verified->descriptor);
  result.provenance = std::move(verified->provenance);
  return result;
}

absl::StatusOr<ReplicaContentVerification> verify_replica_content(
    const std::shared_ptr<replica::Replica>& replica, MemoryLocation location,
    std::string_view canonical_index_json, const std::optional<DeclaredLayout>& declared_layout) {
  if (replica == nullptr) {
    return absl::InvalidArgumentError("local replica source requires replica");
  }
  MG_ASSIGN_OR_RETURN(const uint64_t size, replica->artifact_size());
  const bool gpu = location == MemoryLocation::kGpu;
  MG_ASSIGN_OR_RETURN(std::shared_ptr<loader::SeekableSource> source,
                      make_local_replica_source(replica, location,
                                                gpu ? replica->key().device.device_id : -1, size));
  MG_ASSIGN_OR_RETURN(std::string digest, sha256_whole_source(*source));
  const DeclaredLayout layout = declared_layout.value_or(index_digest_layout(canonical_index_json));
  ReplicaContentVerification out;
  out.descriptor = {layout.layout_kind, layout.layout_value, size, "sha256", std::move(digest)};
  out.provenance = {
      kProvenanceLoweringVerification, absl::Now(),
      kProvenanceVerified | (declared_layout.has_value() ? kProvenanceDeclaredLayout : 0),
      layout.layout_value};
  return out;
}

absl::StatusOr<std::string> read_whole_source(loader::SeekableSource& source) {
  const uint64_t n = source.total_bytes();
  std::string out(n, '\0');
  uint64_t offset = 0;
  while (offset < n) {
    MG_ASSIGN_OR_RETURN(const uint64_t got,
                        source.read_at(offset, out.data() + offset, n - offset));
    if (got == 0) return short_source();
    offset += std::min(got, n - offset);
  }
  return out;
}

absl::StatusOr<std::string> sha256_whole_source(loader::SeekableSource& source,
                                                uint64_t chunk_bytes) {
  const uint64_t n = source.total_bytes();
  std::string buffer(std::min(std::max<uint64_t>(chunk_bytes, 1), n), '\0');
  common::Sha256Stream digest;
  uint64_t offset = 0;
  while (offset < n) {
    const uint64_t want = std::min<uint64_t>(buffer.size(), n - offset);
    MG_ASSIGN_OR_RETURN(const uint64_t got, source.read_at(offset, buffer.data(), want));
    if (got == 0) return short_source();
    const uint64_t used = std::min(got, want);
    digest.update(buffer.data(), used);
    offset += used;
  }
  const std::vector<uint8_t> bytes = digest.finish();
  return common::to_lower_hex(bytes.data(), bytes.size());
}

std::string sha256_lower_hex(std::string_view bytes) {
  common::Sha256Stream digest;
  digest.update(bytes.data(), bytes.size());
  const std::vector<uint8_t> out = digest.finish();
  return common::to_lower_hex(out.data(), out.size());
}

DeclaredLayout index_digest_layout(std::string_view canonical_index) {
  return DeclaredLayout{2, sha256_lower_hex(canonical_index)};
}

}  // namespace marrowgate::store::runtime::ingestion

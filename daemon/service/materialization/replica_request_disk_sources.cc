#include "daemon/service/materialization/replica_request_disk_sources.h"

#include <utility>

#include "core/common/path_beneath.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"
#include "daemon/state/core/source_registry.h"

namespace marrowgate::daemon {
namespace {

namespace disk = materialization_disk_resolve;

// The root a directory is opened beneath and its data files may lead into: the storage path for
// a directory under it, else the directory itself (as the import judged it).
std::filesystem::path trusted_root_of(const std::filesystem::path& dir,
                                      const std::filesystem::path& storage_path) {
  if (storage_path.empty() || !common::path_is_within_root(dir.lexically_normal(), storage_path)) {
    return {};
  }
  return storage_path;
}

}  // namespace

store::loading::ResolvedDiskRecord source_entry_disk_record(const SourceRegistryEntry& entry) {
  store::loading::ResolvedDiskRecord record;
  record.has_descriptor = entry.descriptor_present;
  record.canonical_index_json = entry.canonical_index_bytes;
  record.source_index_json = entry.source_index_bytes;
  record.index_multihash = entry.index_multihash;
  record.data_multihash = entry.data_multihash;
  record.has_safetensors = entry.format_kind == disk::kFormatSafetensors;
  return record;
}

RegistryRequestDiskSources::RegistryRequestDiskSources(
    std::shared_ptr<store::components::IGlobalStoreClient> global_store, SourceRegistry* registry,
    std::filesystem::path storage_path)
    : global_store_(std::move(global_store)),
      registry_(registry),
      storage_path_(common::canonical_root(storage_path)) {}

absl::StatusOr<RequestDiskResolution> RegistryRequestDiskSources::resolve(
    std::string_view artifact_id, bool allow_disk, bool requester_is_local) {
  absl::StatusOr<materialization_request_common::MountedSourceResolution> resolved =
      materialization_request_common::resolve_mounted_source_request(
          global_store_, registry_, storage_path_, std::string(artifact_id), allow_disk,
          requester_is_local);
  if (!resolved.ok()) return resolved.status();
  RequestDiskResolution out;
  out.artifact_id = std::move(resolved->artifact_id);
  out.requested_artifact_id = std::move(resolved->requested_artifact_id);
  out.bound_artifact_id = std::move(resolved->bound_artifact_id);
  out.global_store_connected = resolved->global_store_connected;
  if (resolved->disk_path.has_value()) out.disk_path = resolved->disk_path->string();
  if (resolved->source_entry.has_value()) {
    out.source_entry_present = true;
    out.trusted_content_artifact_id = resolved->source_entry->trusted_content_artifact_id;
  }
  if (resolved->source_entry.has_value() && resolved->source_entry->kind == kSourceLocalImport) {
    out.local_import = source_entry_disk_record(*resolved->source_entry);
    out.local_import_tensor_aware = resolved->source_entry->tensor_aware;
  }
  return out;
}

absl::StatusOr<RequestDiskDescription> RegistryRequestDiskSources::describe(
    const std::string& disk_path, bool verify_checksums) {
  // One open of the directory beneath its root; the descriptor and every data file are read
  // through it.
  const std::filesystem::path root = trusted_root_of(disk_path, storage_path_);
  absl::StatusOr<disk::DiskSourceDescription> described =
      disk::describe_disk_source(disk_path, root, root);
  if (!described.ok()) return described.status();
  const disk::ArtifactDescriptorFields* descriptor = &described->descriptor;
  const disk::DiskSourceMetadata* metadata = &described->metadata;
  if (verify_checksums && descriptor->present) {
    absl::Status verified = disk::verify_descriptor_against_index(
        *descriptor, metadata->canonical_index_json, /*verify_checksums=*/true);
    if (!verified.ok()) return verified;
  }
  RequestDiskDescription out;
  out.descriptor_present = descriptor->present;
  out.descriptor_artifact_id = descriptor->artifact_id;
  out.safetensors = metadata->format_kind == disk::kFormatSafetensors;
  if (metadata->metadata_capability == disk::kCapabilityTensorAware) out.tensor_aware = true;
  if (metadata->metadata_capability == disk::kCapabilityByteOnly) out.tensor_aware = false;
  store::loading::ResolvedDiskRecord& r = out.record;
  r.has_descriptor = descriptor->present;
  r.schema_version = descriptor->schema_version;
  r.canonical_index_json = metadata->canonical_index_json;
  r.source_index_json = metadata->source_index_json;
  r.index_multihash = descriptor->index_multihash.has_value() ? descriptor->index_multihash
                                                              : metadata->index_multihash;
  r.data_multihash = descriptor->data_multihash;
  r.total_size_bytes = metadata->total_size;
  if (metadata->source_total_size != 0) r.source_bytes = metadata->source_total_size;
  r.has_safetensors = out.safetensors;
  return out;
}

}  // namespace marrowgate::daemon

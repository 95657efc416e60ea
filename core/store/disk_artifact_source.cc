#include "core/store/disk_artifact_source.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/sources/file_partition_source.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/replica/canonical_byte_range_map.h"

namespace marrowgate::store::loader {
namespace {

// Part of the hash definition: the same directory always hashes with these leaves.
constexpr uint64_t kLeafBytes = 4194304;
constexpr uint64_t kReadBufferBytes = 134217728;  // 128 MiB
// Leaf counts from here on would overflow n * kLeafBytes; they report the total.
constexpr uint64_t kLeafCountLimit = uint64_t{1} << 42;

std::unique_ptr<SeekableSource> payload_source(const DiskArtifactContext& context) {
  return std::make_unique<MultiSafetensorsSource>(
      std::vector<SafetensorsFileEntry>(context.safetensors_files));
}

// The canonical byte space a replica load produces from these files: every tensor at its
// canonical offset, zeros in the alignment gaps. Null when the two indexes do not describe the
// same tensors (no load can canonicalize such a directory; its payload is hashed as before).
// The loaded replica holds this space, and its digest is checked against the descriptor: a hash
// of the files' payload in list order differs for a padded or reordered directory, and every
// verified load of such a correctly imported artifact would be refused as a mismatch. The
// payload-size check does not apply here: the canonical space may be larger than the payload by
// its alignment gaps, and the map reads only the payload bytes the source index names.
absl::StatusOr<std::unique_ptr<SeekableSource>> canonical_space_source(
    const DiskArtifactContext& context, const ArtifactTensorIndex& index) {
  absl::StatusOr<ByteRangeMap> map = byte_range_map_from_canonical_and_source_index(
      index.canonical_index_json, *index.source_index_json, index.total_size);
  if (!map.ok()) return std::unique_ptr<SeekableSource>();
  MG_ASSIGN_OR_RETURN(std::shared_ptr<const ByteRangeProgram> program,
                      ByteRangeProgram::get_or_compile(
                          ByteRangeProgramKey(ByteMappingConfig{}, "disk_data_hash"), *map));
  std::vector<std::shared_ptr<SeekableSource>> sources;
  sources.push_back(payload_source(context));
  ByteRangeMappedSource::Options options;
  options.path = "disk_data_hash";
  options.enable_direct_write = false;
  MG_ASSIGN_OR_RETURN(std::unique_ptr<ByteRangeMappedSource> mapped,
                      ByteRangeMappedSource::Create(std::move(*map), std::move(program),
                                                    std::move(sources), std::move(options)));
  return std::unique_ptr<SeekableSource>(std::move(mapped));
}

}  // namespace

absl::StatusOr<std::string> open_disk_artifact_source(const std::string& path,
                                                      DiskHashProgressFn progress) {
  MG_ASSIGN_OR_RETURN(std::shared_ptr<DiskArtifactContext> context,
                      DiskArtifactContext::get_or_create(std::filesystem::path(path)));
  return compute_disk_artifact_data_multihash(*context, std::move(progress));
}

absl::StatusOr<std::string> compute_disk_artifact_data_multihash(DiskArtifactContext& held,
                                                                 DiskHashProgressFn progress) {
  DiskArtifactContext* context = &held;
  const bool safetensors = context->is_safetensors;
  bool have_index = false;
  uint64_t index_total = 0;
  uint64_t payload = 0;
  ArtifactTensorIndex index;
  if (safetensors || context->has_index_json || context->has_index_cbor) {
    // Hashing the data is no device's load: device 0 here put "target_device_id=0" (a GPU's
    // ordinal) in the index cache's lines of a host load, and cached the same index twice.
    MG_ASSIGN_OR_RETURN(index, context->tensor_index(DiskArtifactContext::kNoTargetDevice));
    have_index = true;
    index_total = index.total_size;
    payload = index.source_total_size;
  }

  std::unique_ptr<SeekableSource> source;
  uint64_t total = 0;
  if (safetensors) {
    if (index_total != 0 && index.source_index_json.has_value()) {
      MG_ASSIGN_OR_RETURN(source, canonical_space_source(*context, index));
    }
    if (source != nullptr) {
      total = index_total;
    } else {
      source = payload_source(*context);
      if (payload == 0) payload = context->total_bytes;
      if (index_total != 0 && payload != 0 && payload < index_total) {
        return absl::FailedPreconditionError(
            "tensor_index.json total size exceeds safetensors payload bytes");
      }
      total = index_total != 0 ? index_total : payload;
    }
  } else {
    total = have_index && index_total != 0 ? index_total : context->total_bytes;
    std::vector<std::string> partitions;
    partitions.reserve(context->data_files.size());
    for (const auto& file : context->data_files) partitions.push_back(file.string());
    source = std::make_unique<FilePartitionSource>(FilePartitionSource::Options{
        std::move(partitions), context->data_sizes, total, kReadBufferBytes,
        /*direct_io_mode=*/0});
  }

  verification::HashProgressFn leaves_progress;
  if (progress) {
    progress(0, total);
    leaves_progress = [progress = std::move(progress), total](uint64_t leaves, uint64_t) {
      const uint64_t done = leaves < kLeafCountLimit ? leaves * kLeafBytes : total;
      progress(std::min(done, total), total);
    };
  }
  return verification::compute_data_multihash_from_source(*source, total, kLeafBytes,
                                                          std::move(leaves_progress));
}

}  // namespace marrowgate::store::loader

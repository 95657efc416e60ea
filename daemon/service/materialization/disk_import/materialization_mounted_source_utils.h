#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"

// Mounted sources: directories the daemon reads in place under an "msa1:" id, attested without
// hashing their data, and revalidated before later reads. Every difference a revalidation finds
// is reported FailedPrecondition with a message beginning "SOURCE_MUTATED:". Stateless.
namespace marrowgate::daemon::materialization_disk_resolve {

inline constexpr uint8_t kResolutionAttestedOnly = 1;
inline constexpr uint8_t kResolutionTrustedDescriptorHint = 2;

// The rules of the trusted root that admitted the directory.
struct PublicDiskSourcePolicy {
  std::string policy_id;
  bool allow_partitioned = true;
  bool allow_safetensors = true;
  bool allow_tensor_aware = true;
  bool allow_byte_only = true;
  uint8_t resolution_strategy = kResolutionAttestedOnly;
  uint8_t validation_mode = 1;  // DiskValidationMode, copied to the result
  bool lightweight_attestation_enabled = true;
};

struct PublicDiskSourceResolution {
  std::filesystem::path source_path;
  std::string artifact_id;  // "msa1:" + token + "~" + policy + "~" + format + "~" + fingerprint
  std::optional<std::string> trusted_content_artifact_id;  // a trusted descriptor's "mi2:" id
  std::string canonical_index_json;
  std::optional<std::string> source_index_json;
  std::string index_multihash;
  std::optional<std::string> source_index_multihash;
  uint64_t generation = 0;
  bool has_descriptor = false;
  FileFingerprintMap file_fingerprints;
  uint8_t format_kind = 0;
  uint8_t metadata_capability = 0;
  uint8_t resolution_strategy = kResolutionAttestedOnly;
  uint8_t validation_mode = 0;
  std::string policy_id;
  std::string source_fingerprint;  // 64 lower-case hexadecimal characters
  uint64_t exact_size_bytes = 0;
};

// Attests the directory at the absolute, already admitted `path` under `policy` and mints its
// id. The directory is opened beneath `trusted_root` (the admitting policy's root; empty: as
// named) and read through that open only; PermissionDenied kOutsideTrustedRoots + path when it
// no longer lies beneath it. Data files must lie, after their links, inside the directory. Errors: the metadata's;
// FailedPrecondition "mounted-source lightweight attestation is disabled by daemon policy";
// PermissionDenied "mounted-source policy rejects <partitioned|safetensors> sources" /
// "... rejects <tensor-aware|byte-only> metadata"; the descriptor reader's; with
// `verify_checksums`, InvalidArgument "SOURCE_FORMAT_INVALID: descriptor/index mismatch: ...".
absl::StatusOr<PublicDiskSourceResolution> resolve_public_disk_source(
    const std::filesystem::path& path, bool verify_checksums, std::string_view session_token,
    const PublicDiskSourcePolicy& policy, const std::filesystem::path& trusted_root = {});

// SHA-256 (lower-case hex) over the directory's path, the policy, format, capability, index
// multihashes, size and every file fingerprint in key order.
std::string mounted_source_fingerprint(const DiskSourceMetadata& metadata,
                                       std::string_view policy_id);

// "partitioned", "safetensors" or "unspecified".
std::string_view disk_format_name(uint8_t format_kind);

absl::Status compare_source_file_fingerprints(const FileFingerprintMap& current,
                                              const FileFingerprintMap& recorded);

// Quick revalidation: one listing and one stat per data file of the directory's top level.
absl::Status check_mounted_source_files(const std::filesystem::path& path,
                                        const FileFingerprintMap& recorded);

// The quick revalidation of a local import: as above, over the data files of the kind the import
// read (partition files, else safetensors files), so that files of the other kind beside them
// change nothing. `path` is the directory imported last under the id (the source registry keeps
// no other). A difference is the "SOURCE_MUTATED:" text followed by "; the files of <path>, the
// directory last imported under this id, changed; importing <path> again gives its new files a
// new id, and this id loads again once a directory that still holds its bytes is imported".
absl::Status check_imported_source_files(const std::filesystem::path& path,
                                         const FileFingerprintMap& recorded);

// Full revalidation: the metadata rebuilt and compared with what was recorded.
absl::Status check_mounted_source_unchanged(const std::filesystem::path& path,
                                            std::string_view recorded_canonical_index_json,
                                            const std::optional<std::string>& recorded_source_index,
                                            const FileFingerprintMap& recorded);

}  // namespace marrowgate::daemon::materialization_disk_resolve

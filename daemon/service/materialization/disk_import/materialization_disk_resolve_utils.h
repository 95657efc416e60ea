#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/path_beneath.h"
#include "core/store/byte_artifact_identity.h"
#include "daemon/state/core/source_registry.h"

// The daemon's view of an artifact directory on local disk: its disk-source metadata (canonical
// index, multihashes, sizes, format, fingerprints of the data files), the reader and checks of
// "artifact_descriptor.json", and the local import that makes a directory a content-addressed
// "mi2:" artifact. Stateless apart from the import counter; every function may run on many
// threads at once.
//
// Disk-source failures carry a message prefix that callers classify: "SOURCE_NOT_FOUND: ",
// "SOURCE_FORMAT_INVALID: " or "SOURCE_MUTATED:" (the source changed under the daemon).
namespace marrowgate::daemon::materialization_disk_resolve {

class ImportRecordStore;  // import_records.h

// The refusal of a disk path that leads outside the trusted roots, followed by the path.
inline constexpr char kOutsideTrustedRoots[] = "disk path is outside configured trusted roots: ";

inline constexpr uint8_t kFormatPartitioned = 1;   // tensor.data or tensor.data_<n> partitions
inline constexpr uint8_t kFormatSafetensors = 2;
inline constexpr uint8_t kCapabilityTensorAware = 1;  // a tensor index, given or derived
inline constexpr uint8_t kCapabilityByteOnly = 2;     // partitions without an index file

struct SourceFileSnapshot {
  FileFingerprintMap file_fingerprints;
  uint64_t total_bytes = 0;  // the directory's data bytes
};

struct DiskSourceMetadata {
  std::filesystem::path source_path;  // as the caller passed it
  std::string canonical_index_json;
  std::string recorded_index_multihash;  // as the index reader delivered it; may be empty
  uint64_t total_size = 0;               // bytes the canonical index describes
  bool derived_from_safetensors = false;
  std::optional<std::string> source_index_json;  // safetensors-derived indexes only
  uint64_t source_total_size = 0;
  uint8_t format_kind = 0;
  uint8_t metadata_capability = 0;
  std::string index_multihash;  // never empty
  std::optional<std::string> source_index_multihash;
  uint64_t exact_size_bytes = 0;
  uint64_t generation = 0;
  FileFingerprintMap file_fingerprints;
};

// What "artifact_descriptor.json" says. A member is set only when it is a non-blank string
// (kept trimmed of ASCII white space).
struct ArtifactDescriptorFields {
  bool present = false;
  std::optional<std::string> schema_version;
  std::optional<std::string> artifact_id;
  std::optional<std::string> index_multihash;
  std::optional<std::string> data_multihash;
};

// Phases of an import, in the order they are reported (the wire phase is one more).
enum ImportPhase : uint8_t {
  kImportPrepare = 0,
  kImportScanSource = 1,
  kImportReadHeaders = 2,
  kImportBuildIndex = 3,
  kImportHashData = 4,
  kImportWriteRegistry = 5,
  kImportDone = 6,
  kImportError = 7,
};

// Import error codes (the wire values).
enum ImportErrorCode : uint8_t {
  kImportErrorUnspecified = 0,
  kImportSourceNotFound = 1,
  kImportSourcePermissionDenied = 2,
  kImportSourceFormatInvalid = 3,
  kImportSourceMutated = 4,
  kImportRegistryIoFailure = 5,
};

struct ImportProgressUpdate {
  uint8_t phase = kImportPrepare;
  uint64_t processed_bytes = 0;  // data hashing and completion only
  uint64_t total_bytes = 0;
  bool done = false;
  bool error = false;
  uint8_t error_code = kImportErrorUnspecified;
  std::string message;  // the failure's message on the error event
};

// Called on the importing thread, synchronously; may be empty.
using ImportProgressFn = std::function<void(const ImportProgressUpdate&)>;

// Which of the hashing's byte counts an import reports: the first, the last (all bytes hashed),
// and between them one whenever another 5 percent of the bytes is hashed or a second has passed
// since the last one reported. A model of a thousand shards' worth of chunks then sends a few
// dozen events, not one per chunk. Not thread-safe: one import's hashing thread asks it.
class HashProgressThrottle {
 public:
  explicit HashProgressThrottle(std::function<absl::Time()> now = absl::Now);
  // Whether `done` of `total` bytes is reported.
  bool report(uint64_t done, uint64_t total);

 private:
  std::function<absl::Time()> now_;
  bool reported_any_ = false;
  uint64_t last_step_ = 0;  // the 5 percent steps passed at the last report
  absl::Time last_at_;
};

struct ImportedDiskArtifact {
  std::filesystem::path source_path;  // the resolved directory
  std::string artifact_id;            // "mi2:" + index multihash + ":" + data multihash
  std::string canonical_index_json;
  std::optional<std::string> source_index_json;
  std::string index_multihash;
  std::string data_multihash;
  uint64_t generation = 0;
  bool has_descriptor = false;  // the directory holds a descriptor after the import
  uint8_t format_kind = 0;
  uint8_t metadata_capability = 0;
  uint64_t exact_size_bytes = 0;
  FileFingerprintMap file_fingerprints;  // of the files that were read
  // The descriptor and, for safetensors, tensor_index.json as the import left them (written or
  // found); empty without a descriptor.
  FileFingerprintMap written_files;
};

// The directory at the absolute `path`, opened beneath `trusted_root` (empty: opened as named,
// confining its files to itself). Errors: PermissionDenied kOutsideTrustedRoots + path when it
// leads out of the root (a link swapped in after a check, say); others as
// map_source_scan_status.
absl::StatusOr<common::PathBeneath> open_source_directory(
    const std::filesystem::path& path, const std::filesystem::path& trusted_root);

// The metadata of the directory at the absolute `path`, scanned afresh through the directory
// opened by open_source_directory. Every data file is opened once; its fingerprint is taken of
// the open file (fstat), and a data file whose link leads out of `trusted_root` (empty: the
// directory itself) is refused with "SOURCE_FORMAT_INVALID: data file leads outside the trusted
// root: ...". Scan failures as map_source_scan_status; messages name the directory's real path.
absl::StatusOr<DiskSourceMetadata> resolve_disk_source_metadata(
    const std::filesystem::path& path, const std::filesystem::path& trusted_root = {});

// The descriptor and the metadata of one directory, both read through one open of it beneath
// `trusted_root` (as open_source_directory), its data files confined to `data_root` (empty: the
// directory itself). Without `admit` the descriptor is read first, then the directory scanned;
// with it the directory is scanned first, its metadata handed to `admit`, and the descriptor read
// only when `admit` passes (its refusal is the answer). Errors as resolve_disk_source_metadata
// and read_artifact_descriptor.
struct DiskSourceDescription {
  ArtifactDescriptorFields descriptor;
  DiskSourceMetadata metadata;
};
using DiskSourceAdmission = std::function<absl::Status(const DiskSourceMetadata&)>;
absl::StatusOr<DiskSourceDescription> describe_disk_source(
    const std::filesystem::path& path, const std::filesystem::path& trusted_root,
    const std::filesystem::path& data_root, const DiskSourceAdmission& admit = nullptr);

// A failed directory scan in the import vocabulary: no data files and FailedPrecondition become
// InvalidArgument "SOURCE_FORMAT_INVALID: ...", a missing path NotFound "SOURCE_NOT_FOUND: source
// path not found: <path>"; other codes pass unchanged.
absl::Status map_source_scan_status(const absl::Status& status, std::string_view path);

// Whether a data file opened after its directory was scanned (`opened`, its fstat) is still the
// file the scan read: a regular file holding the `scanned_bytes` the scan took of it. Else
// FailedPrecondition "SOURCE_MUTATED: data file changed while the source was scanned: <file>;
// import it again".
absl::Status check_file_as_scanned(const struct stat& opened, uint64_t scanned_bytes,
                                   const std::filesystem::path& file);

// stat (links followed) of `path`; the errno status "stat failed for <path>: <error>".
absl::StatusOr<FileFingerprint> stat_file_fingerprint(const std::filesystem::path& path);

// The index of an opaque byte payload of `size` bytes: one uint8 tensor "payload" at offset 0.
using store::byte_artifact_identity::byte_payload_canonical_index_json;

// Errors: the errno status "Failed to stat artifact_descriptor.json at <file>: ...";
// PermissionDenied "artifact_descriptor.json not readable at <file>"; InvalidArgument "Failed to
// parse artifact_descriptor.json at <file>: <error>". A missing file is `present` false.
absl::StatusOr<ArtifactDescriptorFields> read_artifact_descriptor(
    const std::filesystem::path& directory);

// With `verify_checksums`: the descriptor must exist, carry an index multihash equal to that of
// `canonical_index_json`, and an artifact id that matches its own multihashes. FailedPrecondition
// otherwise (texts in the .cc).
absl::Status verify_descriptor_against_index(const ArtifactDescriptorFields& descriptor,
                                             std::string_view canonical_index_json,
                                             bool verify_checksums);

// A present descriptor must agree with the computed hashes and id: InvalidArgument
// "SOURCE_FORMAT_INVALID: ..." naming the first member that differs.
absl::Status check_descriptor_consistency(const ArtifactDescriptorFields& descriptor,
                                          std::string_view canonical_index_json,
                                          bool verify_checksums, std::string_view index_multihash,
                                          std::string_view data_multihash,
                                          std::string_view artifact_id);

// Imports the directory `path` (absolute, or relative to `storage_root` and then confined to it)
// as an "mi2:" artifact: scans it, reads its descriptor and index, hashes its data unless a
// complete descriptor that matches the index is reused, and writes a missing descriptor back.
// The directory is opened once, beneath the storage root when it lies inside it, and everything
// is read and written through that open; an absolute path that leads out of the root (a link
// swapped in after an admission, say) is refused PermissionDenied kOutsideTrustedRoots + path.
// Data files must lie, after their links, under the storage root when the directory does, else
// under the directory itself; so a caller that admitted `path` under a trusted root passes that
// root as `storage_root` and the admitted absolute path. Records "mw_store_import_artifact_total"
// and reports progress; the last event is phase 6 (done) or 7 (error). Writes nothing but the
// back-filled descriptor (and, for safetensors, its tensor_index.json) and no registry entry.
// With `records`, what it wrote and the data files they describe are recorded there, and files
// an earlier import wrote are replaced when the data files changed since (see ImportRecordStore)
// or when a load found the bytes other than the descriptor says (mark_descriptor_refuted): such
// a directory is hashed anew whatever its descriptor says.
// Before it scans, the import reserves import_working_bytes of its index documents in the
// process's document budget and holds them until it returns, its parses served from them; the
// wait ends with the call (DeadlineExceeded or Cancelled, as DocumentBudget::reserve words it).
absl::StatusOr<ImportedDiskArtifact> import_artifact_from_path(std::string_view storage_root,
                                                               std::string_view path,
                                                               bool verify_checksums,
                                                               const ImportProgressFn& progress,
                                                               const ImportRecordStore* records = nullptr);

// What an import holds beside the trees of its parses, for each byte of the model's index
// documents (its safetensors headers, its index files): the header read whole, the canonical and
// source index texts with their copies, and the tables built of every entry; about 7 measured
// for an index of 400 thousand small tensors.
inline constexpr uint64_t kImportWorkingBytesPerIndexByte = 8;

// The bytes of the document budget (of `budget_total` bytes) an import of a model whose index
// documents take `index_bytes` holds while it runs: its working memory
// (kImportWorkingBytesPerIndexByte for each byte) and room for two trees of its largest
// document, at most the whole budget; 0 when the working memory is within the floor of a
// document's tree bound (such imports are charged nothing beyond their parses).
uint64_t import_working_bytes(uint64_t index_bytes, uint64_t budget_total);

// OK 0; a message beginning "SOURCE_MUTATED:" 4 (whatever the code); NotFound 1;
// PermissionDenied 2; Unavailable 5; DeadlineExceeded and Cancelled 0 (the caller's, not the
// source's); anything else 3.
uint8_t classify_import_error(const absl::Status& status);

// Adds 1 to "mw_store_import_artifact_total" {metric, outcome} of the daemon meter.
void record_import_outcome(std::string_view metric, std::string_view outcome);
void record_path_denied();                                // ("path_denied", "denied")
void record_import(std::string_view outcome);             // ("import", outcome)
void record_mounted_source_validation(std::string_view outcome);

void emit_import_progress(const ImportProgressFn& progress, uint8_t phase, uint64_t processed,
                          uint64_t total, bool done, bool error, uint8_t error_code,
                          std::string message);
// The error event of a failed import: phase 7, done and error set, code and message of `status`.
void emit_import_error(const ImportProgressFn& progress, const absl::Status& status);

}  // namespace marrowgate::daemon::materialization_disk_resolve

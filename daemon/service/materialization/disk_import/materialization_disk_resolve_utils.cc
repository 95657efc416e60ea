#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/common/json_error.h"
#include "core/common/otel/metrics.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/disk_artifact_source.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "daemon/service/materialization/disk_import/import_records.h"
#include "daemon/service/materialization/disk_import/materialization_disk_path_utils.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/models/target_layout_model.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon::materialization_disk_resolve {
namespace {

namespace fs = std::filesystem;
using store::loader::DiskArtifactContext;

constexpr absl::string_view kMutated = "SOURCE_MUTATED:";

FileFingerprint fingerprint_of(const struct stat& st) {
  return FileFingerprint{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                             static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::string proc_fd_path(int fd) { return absl::StrCat("/proc/self/fd/", fd); }

// A scanned directory whose data files are held open: the directory was opened beneath its
// root and is scanned through that descriptor, the fingerprints describe the open files, and the
// context reads its bytes through them (its data file paths name the descriptors), so what is
// hashed is what was fingerprinted, whatever happens to the names meanwhile.
class PinnedScan {
 public:
  PinnedScan() = default;
  PinnedScan(const PinnedScan&) = delete;
  PinnedScan& operator=(const PinnedScan&) = delete;
  ~PinnedScan() {
    for (int fd : owned_fds_) ::close(fd);
  }

  // Scans `dir` through its descriptor; data files must lead, after their links, beneath
  // `trusted_root`.
  static absl::StatusOr<std::unique_ptr<PinnedScan>> open(const common::PathBeneath& dir,
                                                          const fs::path& trusted_root);

  DiskArtifactContext& context() { return *context_; }
  const SourceFileSnapshot& snapshot() const { return snapshot_; }

 private:
  absl::Status pin_(size_t i, const fs::path& root);

  std::shared_ptr<DiskArtifactContext> context_;
  std::vector<int> owned_fds_;
  SourceFileSnapshot snapshot_;
};

absl::StatusOr<std::unique_ptr<PinnedScan>> PinnedScan::open(const common::PathBeneath& dir,
                                                             const fs::path& trusted_root) {
  absl::StatusOr<std::shared_ptr<DiskArtifactContext>> scanned =
      DiskArtifactContext::load_uncached(dir.fd_path());
  if (!scanned.ok()) {
    return map_source_scan_status(dir.named(scanned.status()), dir.path.string());
  }
  auto pinned = std::make_unique<PinnedScan>();
  pinned->context_ = *std::move(scanned);
  for (size_t i = 0; i < pinned->context_->data_files.size(); ++i) {
    MG_RETURN_IF_ERROR(dir.named(pinned->pin_(i, trusted_root)));
  }
  pinned->snapshot_.total_bytes = pinned->context_->total_bytes;
  return pinned;
}

absl::Status PinnedScan::pin_(size_t i, const fs::path& root) {
  DiskArtifactContext& ctx = *context_;
  const fs::path file = ctx.data_files[i];
  int fd = -1;
  if (ctx.is_safetensors && i < ctx.safetensors_files.size() &&
      ctx.safetensors_files[i].handle != nullptr) {
    fd = ctx.safetensors_files[i].handle->fd;  // the scan read the header through it
  } else {
    // Non-blocking: a name swapped to a FIFO after the scan must not hang the import (the type
    // check below refuses it).
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return common::errno_status(errno, absl::StrCat("Failed to open ", file.string()));
    owned_fds_.push_back(fd);
  }
  std::error_code ec;
  const fs::path opened = fs::read_symlink(proc_fd_path(fd), ec);
  if (ec) {
    return common::errno_status(ec, absl::StrCat("Failed to resolve data file ", file.string()));
  }
  if (!common::path_is_within_root(opened, root)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "SOURCE_FORMAT_INVALID: data file leads outside the trusted root: ", file.string(), " -> ",
        opened.string(), " (root=", root.string(), ")"));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return common::errno_status(errno, absl::StrCat("stat failed for ", file.string()));
  }
  MG_RETURN_IF_ERROR(check_file_as_scanned(st, ctx.data_sizes[i], file));
  // Data files lie at the top of the directory: each is known by its name there.
  snapshot_.file_fingerprints[file.filename().string()] = fingerprint_of(st);
  ctx.data_files[i] = proc_fd_path(fd);
  if (ctx.is_safetensors && i < ctx.safetensors_files.size()) {
    ctx.safetensors_files[i].path = ctx.data_files[i];
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status check_file_as_scanned(const struct stat& opened, uint64_t scanned_bytes,
                                   const fs::path& file) {
  if (S_ISREG(opened.st_mode) && static_cast<uint64_t>(opened.st_size) >= scanned_bytes) {
    return absl::OkStatus();
  }
  // Replaced or cut short under the import: another try reads the directory as it is then.
  return absl::FailedPreconditionError(
      absl::StrCat(kMutated, " data file changed while the source was scanned: ", file.string(),
                   "; import it again"));
}

namespace {

// The directory's own index is outside input: beyond what the index reader checks, it must pass
// the request services' strict parser (no fractional numbers, no negative offset, size or extent,
// no end or element count past 64 bits), or it would name an artifact no request can read. Only
// its checks run: the canonical text is parsed once more, within the shared budget, after the
// reader's tree is gone, and no entry of it is kept (the parser's index of every entry was built
// beside its tree, outside the budget, and dropped).
absl::Status check_index_entries(std::string_view canonical_index_json) {
  absl::Status parsed =
      materialization_request_common::check_canonical_index_json(canonical_index_json).status();
  if (parsed.ok() || absl::IsResourceExhausted(parsed)) return parsed;
  return absl::InvalidArgumentError(absl::StrCat("SOURCE_FORMAT_INVALID: ", parsed.message()));
}

absl::StatusOr<DiskSourceMetadata> metadata_of(const fs::path& path, PinnedScan& scan) {
  DiskArtifactContext& ctx = scan.context();
  DiskSourceMetadata m;
  m.source_path = path;
  m.format_kind = ctx.is_safetensors ? kFormatSafetensors : kFormatPartitioned;
  if (!ctx.is_safetensors && !ctx.has_index_json && !ctx.has_index_cbor) {
    m.metadata_capability = kCapabilityByteOnly;
    m.canonical_index_json = byte_payload_canonical_index_json(ctx.total_bytes);
    m.total_size = m.source_total_size = m.exact_size_bytes = ctx.total_bytes;
  } else {
    m.metadata_capability = kCapabilityTensorAware;
    // The scan of a directory is no device's load (see compute_disk_artifact_data_multihash).
    MG_ASSIGN_OR_RETURN(store::loader::ArtifactTensorIndex index,
                        ctx.tensor_index(DiskArtifactContext::kNoTargetDevice));
    MG_RETURN_IF_ERROR(check_index_entries(index.canonical_index_json));
    m.canonical_index_json = std::move(index.canonical_index_json);
    m.recorded_index_multihash = std::move(index.index_multihash);
    m.total_size = index.total_size;
    m.derived_from_safetensors = index.origin == store::loader::kSafetensors;
    m.source_index_json = std::move(index.source_index_json);
    m.source_total_size = index.source_total_size;
    m.exact_size_bytes = m.total_size != 0          ? m.total_size
                         : m.source_total_size != 0 ? m.source_total_size
                                                    : ctx.total_bytes;
  }
  m.index_multihash = m.recorded_index_multihash;
  if (m.index_multihash.empty()) {
    MG_ASSIGN_OR_RETURN(m.index_multihash,
                        common::compute_index_multihash(m.canonical_index_json, ""));
  }
  if (m.source_index_json.has_value()) {
    MG_ASSIGN_OR_RETURN(m.source_index_multihash,
                        common::compute_index_multihash(*m.source_index_json, ""));
  }
  m.generation = canonical_index_generation(m.canonical_index_json);
  m.file_fingerprints = scan.snapshot().file_fingerprints;
  return m;
}

std::optional<std::string> read_member(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(absl::StrCat(name, " must be a string"));
  std::string text(absl::StripAsciiWhitespace(it->get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}

struct ImportCounter {
  std::shared_ptr<common::otel::IUInt64Counter> counter;
};

const ImportCounter& import_counter() {
  static const ImportCounter* made = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return new ImportCounter{
        meter != nullptr ? meter->create_uint64_counter("mw_store_import_artifact_total", "", "")
                         : nullptr};
  }();
  return *made;
}

// The import's failure road: counter outcome(s), the error event, the status.
absl::Status fail(const ImportProgressFn& progress, absl::Status status, std::string_view outcome) {
  record_import(outcome);
  emit_import_error(progress, status);
  return status;
}

constexpr char kDescriptorFile[] = "artifact_descriptor.json";
constexpr char kIndexFile[] = "tensor_index.json";

// Whether the file `name` an earlier import wrote is still as it left it.
bool still_as_written(const fs::path& dir, const ImportRecord& record, const std::string& name) {
  auto it = record.written.find(name);
  if (it == record.written.end()) return false;
  absl::StatusOr<FileFingerprint> now = stat_file_fingerprint(dir / name);
  return now.ok() && *now == it->second;
}

// Removes what no longer describes the data files: the index an import derived from safetensors
// headers (when still as written) and the load-time verification files. The descriptor stays
// until its replacement is renamed over it.
absl::Status drop_stale_files(const fs::path& dir, const ImportRecord& record, bool safetensors) {
  std::vector<fs::path> stale;
  if (safetensors && still_as_written(dir, record, kIndexFile)) stale.push_back(dir / kIndexFile);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "verification.json" ||
        (absl::StartsWith(name, "verification.view_") && absl::EndsWith(name, ".json"))) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& file : stale) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return common::errno_status(errno, absl::StrCat("Failed to remove stale ", file.string()));
    }
  }
  return absl::OkStatus();
}

// verify_descriptor_against_index with checksums on, its refusal a source format one.
absl::Status check_descriptor_matches_index(const ArtifactDescriptorFields& descriptor,
                                            std::string_view canonical_index_json) {
  absl::Status verified = verify_descriptor_against_index(descriptor, canonical_index_json, true);
  if (verified.ok()) return verified;
  return absl::InvalidArgumentError(
      absl::StrCat("SOURCE_FORMAT_INVALID: descriptor/index mismatch: ", verified.message()));
}

// The bytes of the index documents of the directory opened as `dir`: the header of each of its
// safetensors files, as the file's first 8 bytes give it (within the header bound and the file),
// and its tensor index files (within their bound). Unreadable files count nothing: the scan
// refuses them or reads them as it does.
uint64_t index_document_bytes(const common::PathBeneath& dir) {
  const fs::path through(dir.fd_path());
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(through, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool header = absl::EndsWith(name, ".safetensors");
    if (!header && name != "tensor_index.json" && name != "tensor_index.cbor") continue;
    // Non-blocking: a FIFO under such a name must not hang the import (it counts nothing).
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    const uint64_t size =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t bytes = std::min(size, store::loader::kMaxTensorIndexFileBytes);
    if (header) {
      uint8_t length[8] = {};
      uint64_t declared = 0;
      if (size >= sizeof(length) && common::pread_full(fd, length, sizeof(length), 0).ok()) {
        for (int i = 7; i >= 0; --i) declared = declared << 8 | length[i];
      }
      bytes = std::min({declared, size - std::min<uint64_t>(size, sizeof(length)),
                        store::loader::kMaxSafetensorsHeaderBytes});
    }
    ::close(fd);
    total += bytes;
  }
  return total;
}

}  // namespace

uint64_t import_working_bytes(uint64_t index_bytes, uint64_t budget_total) {
  // Past the per-byte reckoning the sum could wrap: the budget is the most ever held.
  if (index_bytes > budget_total) return budget_total;
  const uint64_t working = kImportWorkingBytesPerIndexByte * index_bytes;
  if (working <= common::kMinDocumentTreeBytes) return 0;
  const uint64_t tree = std::min(
      {std::max(common::kMinDocumentTreeBytes, common::kDocumentTreeBytesPerByte * index_bytes),
       common::kMaxDocumentTreeBytes, budget_total});
  return std::min(budget_total, working + 2 * tree);
}

namespace {

// Where an import reads: the directory, and the root its data files must stay beneath (empty:
// the directory itself).
struct ImportDirectory {
  fs::path dir;
  fs::path trusted_root;
};

absl::StatusOr<ImportDirectory> resolve_import_directory(std::string_view storage_root,
                                                         std::string_view path,
                                                         const ImportProgressFn& progress) {
  const fs::path storage{std::string(storage_root)};
  absl::StatusOr<fs::path> resolved = resolve_import_disk_path(path, storage);
  if (!resolved.ok()) {
    record_path_denied();
    // An absolute path that leads out (a link swapped in after the admission) is refused as the
    // admission of trusted roots refuses it: the import gave that refusal before, and callers
    // tell a path denied (SOURCE_PERMISSION_DENIED) from a malformed source by it.
    absl::Status status = resolved.status();
    if (common::is_outside_root(status) && fs::path(std::string(path)).is_absolute()) {
      status = absl::PermissionDeniedError(absl::StrCat(kOutsideTrustedRoots, common::av(path)));
    }
    return fail(progress, status, "invalid_path");
  }
  ImportDirectory out;
  out.dir = *resolved;
  // Data files may lead, through links, anywhere under the root that confines the directory;
  // a directory outside the storage root confines its files to itself.
  const fs::path storage_canonical = common::canonical_root(storage);
  if (!storage.empty() && common::path_is_within_root(out.dir, storage_canonical)) {
    out.trusted_root = storage_canonical;
  }
  return out;
}

// What the revalidation of an earlier import found.
struct Revalidation {
  bool refuted = false;           // a load found bytes other than the descriptor says
  bool stale_descriptor = false;  // the descriptor that import wrote no longer holds
};

// The quick revalidation of what an earlier import wrote here: data files changed under files
// still as that import left them make those files stale. The stale index goes before anything
// reads it (the headers tell the truth meanwhile), the stale descriptor is ignored and replaced
// once the data is hashed anew, and the load-time verification files are dropped; the directory
// is then scanned again into `scan`.
// A load that found the bytes other than the descriptor says (files changed in place, their
// fingerprints kept) tells the same, and only hashing the data tells the new id.
absl::StatusOr<Revalidation> revalidate_earlier_import(
    const fs::path& dir, const common::PathBeneath& pinned, const fs::path& data_root,
    const ImportRecordStore* records, const ImportProgressFn& progress,
    absl::StatusOr<std::unique_ptr<PinnedScan>>& scan) {
  const fs::path through(pinned.fd_path());
  const std::optional<ImportRecord> record = records != nullptr ? records->find(dir) : std::nullopt;
  Revalidation out;
  out.refuted = store::verification::descriptor_refuted(through);
  const bool changed = out.refuted || (record.has_value() &&
                                       record->data_files != (*scan)->snapshot().file_fingerprints);
  // Stale: written by that import and left as it was; a file another hand replaced is taken as
  // any file of the directory is.
  out.stale_descriptor =
      changed && record.has_value() && still_as_written(through, *record, kDescriptorFile);
  if (!changed) return out;
  LOG(INFO) << "import: data files of " << dir.string()
            << (out.refuted
                    ? " changed in place since they were imported (a load found other bytes)"
                    : " changed since they were imported")
            << "; hashing them anew";
  if (absl::Status dropped = drop_stale_files(through, record.value_or(ImportRecord{}),
                                              (*scan)->context().is_safetensors);
      !dropped.ok()) {
    return fail(progress, pinned.named(dropped), "stale_files");
  }
  scan = PinnedScan::open(pinned, data_root);
  if (!scan.ok()) return fail(progress, scan.status(), "scan_failed");
  return out;
}

// What an import has read of the directory when it settles the data's identity.
struct ScannedImport {
  std::string_view path;  // as the caller named it
  const common::PathBeneath& pinned;
  PinnedScan& scan;
  const ArtifactDescriptorFields& descriptor;
  const DiskSourceMetadata& metadata;
  const std::string& index_multihash;
  bool verify_checksums;
  const Revalidation& revalidated;
  const ImportProgressFn& progress;
};

// The identity an import gives the directory's data.
struct ImportIdentity {
  std::string artifact_id;
  std::string data_multihash;
  bool has_descriptor = false;
};

// The data hashed anew, checked against what the descriptor says, and the descriptor written
// (a failed write is logged: the import goes on without it).
absl::StatusOr<ImportIdentity> hash_import_data(const ScannedImport& in) {
  const common::PathBeneath& pinned = in.pinned;
  const ArtifactDescriptorFields& descriptor = in.descriptor;
  const DiskSourceMetadata& metadata = in.metadata;
  const std::string& index_multihash = in.index_multihash;
  const ImportProgressFn& progress = in.progress;
  const fs::path through(pinned.fd_path());
  ImportIdentity out;
  emit_import_progress(progress, kImportHashData, 0, 0, false, false, 0, {});
  HashProgressThrottle throttle;
  absl::StatusOr<std::string> hashed = store::loader::compute_disk_artifact_data_multihash(
      in.scan.context(), [&](uint64_t done, uint64_t total) {
        if (!throttle.report(done, total)) return;
        emit_import_progress(progress, kImportHashData, done, total, false, false, 0, {});
      });
  if (!hashed.ok()) return fail(progress, pinned.named(hashed.status()), "data_hash_failed");
  out.data_multihash = *std::move(hashed);
  out.artifact_id = absl::StrCat("mi2:", index_multihash, ":", out.data_multihash);
  absl::Status consistent =
      check_descriptor_consistency(descriptor, metadata.canonical_index_json, in.verify_checksums,
                                   index_multihash, out.data_multihash, out.artifact_id);
  if (!consistent.ok()) return fail(progress, consistent, "descriptor_mismatch");
  store::verification::DescriptorHashParams params;
  params.total_size = metadata.total_size != 0 ? metadata.total_size : metadata.source_total_size;
  params.encoding = "json";
  params.replace_descriptor = in.revalidated.stale_descriptor;
  if (metadata.derived_from_safetensors) params.derived_index = metadata.canonical_index_json;
  absl::Status written = pinned.named(store::verification::write_artifact_descriptor(
      through, index_multihash, out.data_multihash, params));
  if (written.ok()) {
    out.has_descriptor = true;
    if (in.revalidated.refuted) store::verification::clear_descriptor_refuted(through);
  } else {
    LOG(WARNING) << "Failed to backfill artifact_descriptor.json for import path '" << in.path
                 << "': " << written;
    out.has_descriptor = descriptor.present;
  }
  return out;
}

// The data's identity: the descriptor's when it is complete and agrees with the index (and no
// load refuted it), else hashed anew.
absl::StatusOr<ImportIdentity> identify_import_data(const ScannedImport& in) {
  const ArtifactDescriptorFields& descriptor = in.descriptor;
  const std::string& index_multihash = in.index_multihash;
  const bool complete = descriptor.present && descriptor.index_multihash.has_value() &&
                        descriptor.data_multihash.has_value() && descriptor.artifact_id.has_value();
  if (complete && in.verify_checksums) {
    absl::Status verified =
        check_descriptor_matches_index(descriptor, in.metadata.canonical_index_json);
    if (!verified.ok()) return fail(in.progress, verified, "descriptor_mismatch");
  }
  if (!in.revalidated.refuted && complete && *descriptor.index_multihash == index_multihash &&
      *descriptor.artifact_id ==
          absl::StrCat("mi2:", index_multihash, ":", *descriptor.data_multihash)) {
    ImportIdentity out;
    out.artifact_id = *descriptor.artifact_id;
    out.data_multihash = *descriptor.data_multihash;
    out.has_descriptor = true;
    return out;
  }
  return hash_import_data(in);
}

// The registry's record of an import, with the fingerprints of the files it wrote when the
// directory has its descriptor.
ImportedDiskArtifact imported_artifact(const fs::path& dir, const fs::path& through,
                                       bool safetensors, const DiskSourceMetadata& metadata,
                                       std::string index_multihash, ImportIdentity& identity) {
  ImportedDiskArtifact imported;
  imported.source_path = dir;
  imported.artifact_id = std::move(identity.artifact_id);
  imported.canonical_index_json = metadata.canonical_index_json;
  imported.source_index_json = metadata.source_index_json;
  imported.index_multihash = std::move(index_multihash);
  imported.data_multihash = std::move(identity.data_multihash);
  imported.generation = metadata.generation;
  imported.has_descriptor = identity.has_descriptor;
  imported.format_kind = metadata.format_kind;
  imported.metadata_capability = metadata.metadata_capability;
  imported.exact_size_bytes = metadata.exact_size_bytes;
  imported.file_fingerprints = metadata.file_fingerprints;
  if (!identity.has_descriptor) return imported;
  for (const char* name : {kDescriptorFile, kIndexFile}) {
    if (std::string_view(name) == kIndexFile && !safetensors) {
      continue;  // a partitioned artifact's index is its author's, never rewritten here
    }
    if (absl::StatusOr<FileFingerprint> fp = stat_file_fingerprint(through / name); fp.ok()) {
      imported.written_files[name] = *fp;
    }
  }
  return imported;
}

}  // namespace

absl::Status map_source_scan_status(const absl::Status& status, std::string_view path) {
  if (absl::IsNotFound(status)) {
    if (absl::StrContains(status.message(), "No replica partition files found")) {
      return absl::InvalidArgumentError(absl::StrCat(
          "SOURCE_FORMAT_INVALID: source must include top-level tensor.data*, or *.safetensors "
          "files: ",
          common::av(path)));
    }
    return absl::NotFoundError(
        absl::StrCat("SOURCE_NOT_FOUND: source path not found: ", common::av(path)));
  }
  if (absl::IsFailedPrecondition(status)) {
    return absl::InvalidArgumentError(absl::StrCat("SOURCE_FORMAT_INVALID: ", status.message()));
  }
  return status;
}

absl::StatusOr<FileFingerprint> stat_file_fingerprint(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return common::errno_status(errno, absl::StrCat("stat failed for ", path.string()));
  }
  return fingerprint_of(st);
}

absl::StatusOr<common::PathBeneath> open_source_directory(const fs::path& path,
                                                          const fs::path& trusted_root) {
  absl::StatusOr<common::PathBeneath> dir = trusted_root.empty()
                                                ? common::open_as_named(path, O_PATH)
                                                : common::open_beneath(trusted_root, path, O_PATH);
  if (dir.ok()) return dir;
  if (common::is_outside_root(dir.status())) {
    return absl::PermissionDeniedError(absl::StrCat(kOutsideTrustedRoots, path.string()));
  }
  return map_source_scan_status(dir.status(), path.string());
}

absl::StatusOr<DiskSourceDescription> describe_disk_source(const fs::path& path,
                                                           const fs::path& trusted_root,
                                                           const fs::path& data_root,
                                                           const DiskSourceAdmission& admit) {
  MG_ASSIGN_OR_RETURN(common::PathBeneath dir, open_source_directory(path, trusted_root));
  DiskSourceDescription out;
  auto read_descriptor = [&]() -> absl::Status {
    absl::StatusOr<ArtifactDescriptorFields> descriptor =
        read_artifact_descriptor(fs::path(dir.fd_path()));
    if (!descriptor.ok()) return dir.named(descriptor.status());
    out.descriptor = *std::move(descriptor);
    return absl::OkStatus();
  };
  if (!admit) MG_RETURN_IF_ERROR(read_descriptor());
  MG_ASSIGN_OR_RETURN(std::unique_ptr<PinnedScan> scan,
                      PinnedScan::open(dir, data_root.empty() ? dir.path : data_root));
  absl::StatusOr<DiskSourceMetadata> metadata = metadata_of(path, *scan);
  if (!metadata.ok()) return dir.named(metadata.status());
  out.metadata = *std::move(metadata);
  if (admit) {
    MG_RETURN_IF_ERROR(admit(out.metadata));
    MG_RETURN_IF_ERROR(read_descriptor());
  }
  return out;
}

absl::StatusOr<DiskSourceMetadata> resolve_disk_source_metadata(const fs::path& path,
                                                                const fs::path& trusted_root) {
  MG_ASSIGN_OR_RETURN(common::PathBeneath dir, open_source_directory(path, trusted_root));
  MG_ASSIGN_OR_RETURN(std::unique_ptr<PinnedScan> scan,
                      PinnedScan::open(dir, trusted_root.empty() ? dir.path : trusted_root));
  absl::StatusOr<DiskSourceMetadata> metadata = metadata_of(path, *scan);
  if (!metadata.ok()) return dir.named(metadata.status());
  return metadata;
}

absl::StatusOr<ArtifactDescriptorFields> read_artifact_descriptor(const fs::path& directory) {
  const fs::path file = directory / "artifact_descriptor.json";
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found || (st.type() == fs::file_type::none && !ec)) {
    return ArtifactDescriptorFields{};
  }
  if (ec) {
    return common::errno_status(
        ec, absl::StrCat("Failed to stat artifact_descriptor.json at ", file.string()));
  }
  absl::StatusOr<common::PathBeneath> opened = common::open_as_named(file, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) {
    return absl::PermissionDeniedError(
        absl::StrCat("artifact_descriptor.json not readable at ", file.string()));
  }
  // A file that cannot be read whole (one past the descriptor bound among them) does not parse.
  absl::StatusOr<std::string> text = common::read_opened_file(
      opened->fd.get(), file, store::loader::kMaxArtifactDescriptorFileBytes);
  if (!text.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("Failed to parse artifact_descriptor.json at ",
                                                   file.string(), ": ", text.status().message()));
  }
  // Parsed once, within the document bounds and the budget all parses share: past the bounds
  // the file is refused unbuilt (a walk of a deep tree ran out of stack, and a tree of small
  // values took tens of times the file's size).
  const std::string failure =
      absl::StrCat("Failed to parse artifact_descriptor.json at ", file.string(), ": ");
  absl::StatusOr<common::ParsedDocument> parsed = common::parse_json_document(
      *text, absl::StrCat("artifact_descriptor.json at ", file.string()));
  if (!parsed.ok()) {
    return common::document_parse_failure(parsed.status(), failure, /*without_input=*/true);
  }
  ArtifactDescriptorFields fields;
  try {
    const nlohmann::json& doc = parsed->value();
    if (doc.is_object()) {
      fields.artifact_id = read_member(doc, "artifact_id");
      fields.schema_version = read_member(doc, "schema_version");
      fields.index_multihash = read_member(doc, "index_multihash");
      fields.data_multihash = read_member(doc, "data_multihash");
    }
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat(failure, common::json_error_without_input(e.what())));
  }
  fields.present = true;
  return fields;
}

absl::Status verify_descriptor_against_index(const ArtifactDescriptorFields& descriptor,
                                             std::string_view canonical_index_json,
                                             bool verify_checksums) {
  if (!verify_checksums) return absl::OkStatus();
  if (!descriptor.present) {
    return absl::FailedPreconditionError(
        "artifact_descriptor.json required when verify_checksums=true");
  }
  if (!descriptor.index_multihash.has_value()) {
    return absl::FailedPreconditionError("index_multihash missing from artifact_descriptor.json");
  }
  MG_ASSIGN_OR_RETURN(std::string computed,
                      common::compute_index_multihash(canonical_index_json, ""));
  if (computed != *descriptor.index_multihash) {
    return absl::FailedPreconditionError("index_multihash mismatch for disk artifact");
  }
  if (descriptor.artifact_id.has_value() && descriptor.data_multihash.has_value() &&
      *descriptor.artifact_id !=
          absl::StrCat("mi2:", *descriptor.index_multihash, ":", *descriptor.data_multihash)) {
    return absl::FailedPreconditionError("artifact_id does not match descriptor multihashes");
  }
  return absl::OkStatus();
}

absl::Status check_descriptor_consistency(const ArtifactDescriptorFields& descriptor,
                                          std::string_view canonical_index_json,
                                          bool verify_checksums, std::string_view index_multihash,
                                          std::string_view data_multihash,
                                          std::string_view artifact_id) {
  if (!descriptor.present) return absl::OkStatus();
  if (verify_checksums) {
    MG_RETURN_IF_ERROR(check_descriptor_matches_index(descriptor, canonical_index_json));
  }
  if (descriptor.index_multihash.has_value() && *descriptor.index_multihash != index_multihash) {
    return absl::InvalidArgumentError("SOURCE_FORMAT_INVALID: index_multihash mismatch");
  }
  if (descriptor.data_multihash.has_value() && *descriptor.data_multihash != data_multihash) {
    return absl::InvalidArgumentError("SOURCE_FORMAT_INVALID: data_multihash mismatch");
  }
  if (descriptor.artifact_id.has_value() && *descriptor.artifact_id != artifact_id) {
    return absl::InvalidArgumentError("SOURCE_FORMAT_INVALID: artifact_id mismatch");
  }
  return absl::OkStatus();
}

absl::StatusOr<ImportedDiskArtifact> import_artifact_from_path(std::string_view storage_root,
                                                               std::string_view path,
                                                               bool verify_checksums,
                                                               const ImportProgressFn& progress,
                                                               const ImportRecordStore* records) {
  auto emit = [&](uint8_t phase) {
    emit_import_progress(progress, phase, 0, 0, false, false, 0, {});
  };
  emit(kImportPrepare);
  MG_ASSIGN_OR_RETURN(const ImportDirectory where,
                      resolve_import_directory(storage_root, path, progress));
  const fs::path& dir = where.dir;

  // The directory is opened beneath its root once; everything below is read (and the descriptor
  // written) through that descriptor, never by its name again.
  emit(kImportScanSource);
  absl::StatusOr<common::PathBeneath> opened = open_source_directory(dir, where.trusted_root);
  if (!opened.ok()) return fail(progress, opened.status(), "scan_failed");
  const common::PathBeneath& pinned = *opened;
  // What the import builds beside its parse trees (the header read whole, the index texts and
  // their copies, the tables of every entry) is many times the model's headers, and is held till
  // it ends: charged to the budget the trees share, with room for its parses, before any of it is
  // built, so that large imports beyond the budget wait for it (no longer than their callers) and
  // the import's own parses are served from what it holds. A small import is charged nothing
  // beyond its parses, which the budget's small reserve serves beside large ones.
  common::DocumentBudget& budget = common::DocumentBudget::process();
  common::DocumentBudget::Reservation working;
  if (const uint64_t bytes = import_working_bytes(index_document_bytes(pinned), budget.total());
      bytes > 0) {
    absl::StatusOr<common::DocumentBudget::Reservation> reserved =
        budget.reserve(bytes, absl::StrCat("import of ", dir.string()));
    if (!reserved.ok()) return fail(progress, reserved.status(), "budget_refused");
    working = *std::move(reserved);
  }
  const common::DocumentBudget::Cover covered(working);
  const fs::path through(pinned.fd_path());
  const fs::path& data_root = where.trusted_root.empty() ? pinned.path : where.trusted_root;
  absl::StatusOr<std::unique_ptr<PinnedScan>> scan = PinnedScan::open(pinned, data_root);
  if (!scan.ok()) return fail(progress, scan.status(), "scan_failed");
  MG_ASSIGN_OR_RETURN(const Revalidation revalidated,
                      revalidate_earlier_import(dir, pinned, data_root, records, progress, scan));

  emit(kImportReadHeaders);
  absl::StatusOr<ArtifactDescriptorFields> descriptor =
      revalidated.stale_descriptor ? ArtifactDescriptorFields{} : read_artifact_descriptor(through);
  if (!descriptor.ok())
    return fail(progress, pinned.named(descriptor.status()), "descriptor_failed");

  emit(kImportBuildIndex);
  absl::StatusOr<DiskSourceMetadata> metadata = metadata_of(dir, **scan);
  if (!metadata.ok()) return fail(progress, pinned.named(metadata.status()), "index_failed");
  std::string index_multihash = metadata->index_multihash;
  if (index_multihash.empty()) {
    absl::StatusOr<std::string> computed =
        common::compute_index_multihash(metadata->canonical_index_json, "");
    if (!computed.ok()) return fail(progress, computed.status(), "index_hash_failed");
    index_multihash = *std::move(computed);
  }

  MG_ASSIGN_OR_RETURN(
      ImportIdentity identity,
      identify_import_data({path, pinned, **scan, *descriptor, *metadata, index_multihash,
                            verify_checksums, revalidated, progress}));

  // A directory that keeps its descriptor gets the index an earlier import derived back too,
  // should someone have removed it: an import leaves both files, and the cache's record of the
  // files it wrote then holds the index again.
  if ((*scan)->context().is_safetensors && identity.has_descriptor) {
    const std::optional<std::string_view> derived =
        metadata->derived_from_safetensors
            ? std::optional<std::string_view>(metadata->canonical_index_json)
            : std::nullopt;
    if (absl::Status index =
            pinned.named(store::verification::write_missing_tensor_index(through, derived));
        !index.ok()) {
      LOG(WARNING) << "Failed to restore tensor_index.json for import path '" << path
                   << "': " << index;
    }
  }

  emit(kImportWriteRegistry);
  ImportedDiskArtifact imported =
      imported_artifact(dir, through, (*scan)->context().is_safetensors, *metadata,
                        std::move(index_multihash), identity);
  if (records != nullptr && imported.has_descriptor) {
    const ImportRecord now{imported.file_fingerprints, imported.written_files};
    if (absl::Status kept = records->store(dir, now); !kept.ok()) {
      LOG(WARNING) << "import: cannot record the import of " << dir.string() << ": " << kept;
    }
  }
  record_import("ok");
  const uint64_t total = (*scan)->snapshot().total_bytes;
  emit_import_progress(progress, kImportDone, total, total, true, false, 0, {});
  return imported;
}

// The import's own classification: a "SOURCE_MUTATED:" message first, whatever its code, then the
// codes a source explains; every other failure is the source's format. A stream's final event is
// classified by its reply status instead (see the disk artifact service). A deadline or a
// cancellation (the call's, ending a wait for the document budget) says nothing of the source:
// taken for its format, it told the caller its model was malformed.
uint8_t classify_import_error(const absl::Status& status) {
  if (status.ok()) return kImportErrorUnspecified;
  if (absl::StartsWith(status.message(), kMutated)) return kImportSourceMutated;
  switch (status.code()) {
    case absl::StatusCode::kNotFound:
      return kImportSourceNotFound;
    case absl::StatusCode::kPermissionDenied:
      return kImportSourcePermissionDenied;
    case absl::StatusCode::kUnavailable:
      return kImportRegistryIoFailure;
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kCancelled:
      return kImportErrorUnspecified;
    default:
      return kImportSourceFormatInvalid;
  }
}

void record_import_outcome(std::string_view metric, std::string_view outcome) {
  const ImportCounter& c = import_counter();
  if (c.counter == nullptr) return;
  c.counter->add(1, {{"metric", std::string(metric)}, {"outcome", std::string(outcome)}});
}

void record_path_denied() { record_import_outcome("path_denied", "denied"); }
void record_import(std::string_view outcome) { record_import_outcome("import", outcome); }
void record_mounted_source_validation(std::string_view outcome) {
  record_import_outcome("mounted_source_validation", outcome);
}

HashProgressThrottle::HashProgressThrottle(std::function<absl::Time()> now)
    : now_(std::move(now)) {}

bool HashProgressThrottle::report(uint64_t done, uint64_t total) {
  constexpr uint64_t kSteps = 20;  // 5 percent each
  const absl::Time now = now_();
  const uint64_t step =
      total == 0 ? kSteps
                 : static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(done, total)) *
                                         kSteps / total);
  const bool due =
      !reported_any_ || done >= total || step > last_step_ || now - last_at_ >= absl::Seconds(1);
  if (!due) return false;
  reported_any_ = true;
  last_step_ = step;
  last_at_ = now;
  return true;
}

void emit_import_progress(const ImportProgressFn& progress, uint8_t phase, uint64_t processed,
                          uint64_t total, bool done, bool error, uint8_t error_code,
                          std::string message) {
  if (!progress) return;
  progress(
      ImportProgressUpdate{phase, processed, total, done, error, error_code, std::move(message)});
}

void emit_import_error(const ImportProgressFn& progress, const absl::Status& status) {
  emit_import_progress(progress, kImportError, 0, 0, true, true, classify_import_error(status),
                       std::string(status.message()));
}

}  // namespace marrowgate::daemon::materialization_disk_resolve

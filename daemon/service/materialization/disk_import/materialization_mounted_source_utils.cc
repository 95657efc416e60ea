/*
 * Attests a directory without hashing its data and later decides whether its files are still the
 * recorded ones. Resolution scans the directory, applies the policy, and turns path, format, index
 * multihashes and per-file inode, size and modification time into a fingerprint that ends the
 * minted id. Revalidation takes either a quick listing of the top level or a full rebuild of the
 * metadata, and both end in the same comparison of fingerprint maps. Differences share one message
 * prefix, which the check for imports also uses to recognise them. No state is kept between calls:
 * callers pass the recorded values back in.
 */
#include "daemon/service/materialization/disk_import/materialization_mounted_source_utils.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/errno_status.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"

namespace marrowgate::daemon::materialization_disk_resolve {
namespace {

namespace fs = std::filesystem;

// Doubles as a marker: check_imported_source_files looks for this prefix to tell a changed source
// from other failures.
constexpr absl::string_view kSourceMutated = "SOURCE_MUTATED:";

// `what` brings its own leading space, so " file removed: a" becomes "SOURCE_MUTATED: file
// removed: a".
absl::Status mutated(absl::string_view what) {
  return absl::FailedPreconditionError(absl::StrCat(kSourceMutated, what));
}

bool is_partition_file_name(const std::string& name) {
  return name == "tensor.data" || store::loader::data_partition_number(name).has_value();
}

bool is_data_file_name(const std::string& name) {
  return is_partition_file_name(name) || absl::EndsWith(name, ".safetensors");
}

// Every top-level data file of the directory by name (of those `wanted` accepts), stat'ed through
// links.
absl::StatusOr<FileFingerprintMap> snapshot_data_files(
    const fs::path& path, bool (*wanted)(const std::string&) = &is_data_file_name) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Tested before `ec`, because the library may set an error code for a missing path as well, and
  // that case must come out as NotFound.
  if (st.type() == fs::file_type::not_found || (st.type() == fs::file_type::none && !ec)) {
    return absl::NotFoundError(absl::StrCat("source path missing: ", path.string()));
  }
  if (ec) {
    return common::errno_status(ec, absl::StrCat("Failed to access source path: ", path.string()));
  }
  if (!fs::is_directory(st)) {
    return absl::FailedPreconditionError(
        absl::StrCat("source path is not a directory: ", path.string()));
  }
  FileFingerprintMap files;
  fs::directory_iterator it(path, ec);
  // A failing increment sets `ec` and ends the loop, so the code has to be looked at again
  // afterwards; otherwise a partial listing would pass for a complete one.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // The type is that of a link's target. Entries that are not regular files, or whose type
    // cannot be read (a dangling link), are left out and so count as absent in a later comparison.
    if (!wanted(name) || !it->is_regular_file(type_ec)) continue;
    MG_ASSIGN_OR_RETURN(files[name], stat_file_fingerprint(it->path()));
  }
  if (ec) {
    return common::errno_status(
        ec, absl::StrCat("Failed to enumerate source path: ", path.string()));
  }
  return files;
}

// The recorded files against the directory's data files of the kinds `wanted` accepts.
absl::Status check_source_files(const fs::path& path, const FileFingerprintMap& recorded,
                                bool (*wanted)(const std::string&)) {
  absl::StatusOr<FileFingerprintMap> snapshot = snapshot_data_files(path, wanted);
  if (!snapshot.ok()) {
    // A directory that was recorded and is now gone is a change of the source, so NotFound becomes
    // the FailedPrecondition of a mutation.
    if (absl::IsNotFound(snapshot.status())) {
      return mutated(absl::StrCat(" source path missing: ", path.string()));
    }
    // Passed on unchanged: without access nothing is known about the files, so this is not
    // reported as a mutation.
    if (absl::IsPermissionDenied(snapshot.status())) return snapshot.status();
    return mutated(absl::StrCat(" cannot read source path: ", snapshot.status().message()));
  }
  return compare_source_file_fingerprints(*snapshot, recorded);
}

}  // namespace

// The names go into both the fingerprint text and the minted id, so renaming one changes the ids
// of unchanged directories.
std::string_view disk_format_name(uint8_t format_kind) {
  switch (format_kind) {
    case kFormatPartitioned:
      return "partitioned";
    case kFormatSafetensors:
      return "safetensors";
    default:
      return "unspecified";
  }
}

// Builds a labelled text, one field a line, and hashes it. File contents do not enter it; a
// rewrite shows through size, inode or modification time. Any change to a label, the field order
// or the separators gives every directory a new fingerprint.
std::string mounted_source_fingerprint(const DiskSourceMetadata& m, std::string_view policy_id) {
  std::string text = absl::StrCat(
      m.source_path.string(), "\npolicy=", common::av(policy_id),
      "\nformat=", common::av(disk_format_name(m.format_kind)),
      "\ncapability=", m.metadata_capability, "\nindex=", m.index_multihash,
      "\nsource_index=", m.source_index_multihash.value_or(""), "\nsize=", m.exact_size_bytes);
  // Pointers into `m` avoid copying the entries and stay valid because the map is not touched
  // during the call.
  std::vector<const std::pair<const std::string, FileFingerprint>*> files;
  files.reserve(m.file_fingerprints.size());
  for (const auto& entry : m.file_fingerprints) files.push_back(&entry);
  // Equal file sets must give equal text whatever order the map iterates in. Names are unique
  // keys, so comparing them alone settles the order.
  std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* f : files) {
    // A file a with inode 7, size 3 and time 9 adds the line "file=a|inode=7|size=3|mtime_ns=9".
    absl::StrAppend(&text, "\nfile=", f->first, "|inode=", f->second.inode,
                    "|size=", f->second.size, "|mtime_ns=", f->second.mtime_ns);
  }
  // The digest has 32 bytes, which gives 64 hexadecimal characters.
  const std::vector<uint8_t> digest = common::sha256(text.data(), text.size());
  return common::to_lower_hex(digest.data(), digest.size());
}

absl::StatusOr<PublicDiskSourceResolution> resolve_public_disk_source(
    const fs::path& path, bool verify_checksums, std::string_view session_token,
    const PublicDiskSourcePolicy& policy, const fs::path& trusted_root) {
  // The directory is scanned, then the policy checked, then the descriptor read.
  const auto admit = [&policy](const DiskSourceMetadata& m) -> absl::Status {
    // The general switch comes first, then format, then capability. A partitioned, byte-only
    // directory under a policy that refuses both is therefore reported as a refused partitioned
    // source.
    if (!policy.lightweight_attestation_enabled) {
      return absl::FailedPreconditionError(
          "mounted-source lightweight attestation is disabled by daemon policy");
    }
    if (m.format_kind == kFormatPartitioned && !policy.allow_partitioned) {
      return absl::PermissionDeniedError("mounted-source policy rejects partitioned sources");
    }
    if (m.format_kind == kFormatSafetensors && !policy.allow_safetensors) {
      return absl::PermissionDeniedError("mounted-source policy rejects safetensors sources");
    }
    if (m.metadata_capability == kCapabilityTensorAware && !policy.allow_tensor_aware) {
      return absl::PermissionDeniedError("mounted-source policy rejects tensor-aware metadata");
    }
    if (m.metadata_capability == kCapabilityByteOnly && !policy.allow_byte_only) {
      return absl::PermissionDeniedError("mounted-source policy rejects byte-only metadata");
    }
    return absl::OkStatus();
  };
  // `admit` is handed over as a callback so that it can run between the scan and the reading of
  // the descriptor.
  MG_ASSIGN_OR_RETURN(DiskSourceDescription described,
                      describe_disk_source(path, trusted_root, /*data_root=*/{}, admit));
  DiskSourceMetadata& m = described.metadata;
  const ArtifactDescriptorFields& descriptor = described.descriptor;
  // A directory without a descriptor has nothing to compare, so asking for verification does not
  // make it fail.
  if (verify_checksums && descriptor.present) {
    absl::Status verified =
        verify_descriptor_against_index(descriptor, m.canonical_index_json, true);
    if (!verified.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "SOURCE_FORMAT_INVALID: descriptor/index mismatch: ", verified.message()));
    }
  }
  PublicDiskSourceResolution r;
  if (policy.resolution_strategy == kResolutionTrustedDescriptorHint && descriptor.present &&
      descriptor.index_multihash.has_value() && descriptor.data_multihash.has_value() &&
      descriptor.artifact_id.has_value() && *descriptor.index_multihash == m.index_multihash &&
      *descriptor.artifact_id ==
          absl::StrCat("mi2:", *descriptor.index_multihash, ":", *descriptor.data_multihash)) {
    r.trusted_content_artifact_id = descriptor.artifact_id;
  }
  // Reports what was achieved, not what the policy asked for: a requested hint that failed its
  // conditions shows as attested only.
  r.resolution_strategy = r.trusted_content_artifact_id.has_value()
                              ? kResolutionTrustedDescriptorHint
                              : kResolutionAttestedOnly;
  // Has to precede the moves below, which empty the multihashes and the file map that the
  // fingerprint reads.
  r.source_fingerprint = mounted_source_fingerprint(m, policy.policy_id);
  // The session token is part of the id but not of the fingerprint, so two sessions resolving the
  // same unchanged directory get different ids with the same last part.
  r.artifact_id = absl::StrCat("msa1:", common::av(session_token), "~", policy.policy_id, "~",
                               common::av(disk_format_name(m.format_kind)), "~",
                               r.source_fingerprint);
  r.source_path = path;
  r.canonical_index_json = std::move(m.canonical_index_json);
  r.source_index_json = std::move(m.source_index_json);
  r.index_multihash = std::move(m.index_multihash);
  r.source_index_multihash = std::move(m.source_index_multihash);
  r.generation = m.generation;
  r.has_descriptor = descriptor.present;
  r.file_fingerprints = std::move(m.file_fingerprints);
  r.format_kind = m.format_kind;
  r.metadata_capability = m.metadata_capability;
  r.validation_mode = policy.validation_mode;
  r.policy_id = policy.policy_id;
  r.exact_size_bytes = m.exact_size_bytes;
  return r;
}

absl::Status compare_source_file_fingerprints(const FileFingerprintMap& current,
                                              const FileFingerprintMap& recorded) {
  // With equal counts, looking up the recorded names is enough: an additional file can then exist
  // only if a recorded one is missing. A rename keeps the count and is reported as a removal of
  // the old name.
  if (current.size() != recorded.size()) {
    return mutated(absl::StrCat(" file count changed (expected=", recorded.size(),
                                ", actual=", current.size(), ")"));
  }
  // Keys in order, so that the difference reported does not depend on the map's order.
  std::vector<const std::string*> keys;
  keys.reserve(recorded.size());
  for (const auto& [key, fp] : recorded) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const std::string* key : keys) {
    auto it = current.find(*key);
    if (it == current.end()) return mutated(absl::StrCat(" file removed: ", *key));
    if (!(it->second == recorded.at(*key))) {
      return mutated(absl::StrCat(" file fingerprint changed: ", *key));
    }
  }
  return absl::OkStatus();
}

absl::Status check_mounted_source_files(const fs::path& path, const FileFingerprintMap& recorded) {
  return check_source_files(path, recorded, &is_data_file_name);
}

absl::Status check_imported_source_files(const fs::path& path, const FileFingerprintMap& recorded) {
  // The scan of a directory with partition files reads those only, so its recorded fingerprints
  // hold no safetensors file: a listing of every data file would count the safetensors files
  // beside them and refuse every load of such a directory with "file count changed", although
  // nothing the import read has changed. A directory read for its safetensors files changes with
  // any data file (a partition file appearing there changes what a scan reads).
  const bool partitions = std::any_of(recorded.begin(), recorded.end(), [](const auto& entry) {
    // One partition name decides for the whole record. An empty record gives false, and every data
    // file is then listed.
    return is_partition_file_name(entry.first);
  });
  absl::Status checked =
      check_source_files(path, recorded, partitions ? &is_partition_file_name : &is_data_file_name);
  // Success and failures that are not mutations, such as a denied permission, return here without
  // the import advice, which would not apply to them.
  if (checked.ok() || !absl::StartsWith(checked.message(), kSourceMutated)) return checked;
  // The source registry keeps one directory an id, the one imported last. What that directory
  // holds now is another model, with an id of its own that only an import of it answers; the id
  // asked for names the bytes it held, which an import of any directory still holding them
  // gives back. The refusal tells the loading user both, since importing the directory it names
  // does not bring this id back.
  const std::string dir = path.string();
  return absl::Status(
      checked.code(),
      absl::StrCat(checked.message(), "; the files of ", dir,
                   ", the directory last imported under this id, changed; importing ", dir,
                   " again gives its new files a new id, and this id loads again once a directory "
                   "that still holds its bytes is imported"));
}


// Catches what a listing cannot, such as a different index, at the cost of rebuilding the
// metadata. The indexes are compared before the files, so a partition that shrank is reported as a
// changed canonical index rather than a changed file.
absl::Status check_mounted_source_unchanged(const fs::path& path,
                                            std::string_view recorded_canonical_index_json,
                                            const std::optional<std::string>& recorded_source_index,
                                            const FileFingerprintMap& recorded) {
  absl::StatusOr<DiskSourceMetadata> m = resolve_disk_source_metadata(path);
  if (!m.ok()) {
    if (absl::IsNotFound(m.status())) {
      return mutated(absl::StrCat(" source path missing: ", path.string()));
    }
    if (absl::IsPermissionDenied(m.status())) return m.status();
    return mutated(
        absl::StrCat(" cannot rebuild mounted-source metadata: ", m.status().message()));
  }
  if (m->canonical_index_json != recorded_canonical_index_json) {
    return mutated(absl::StrCat(" canonical index changed for ", path.string()));
  }
  // Both sides are optional: a source index present on one side only is a difference too.
  if (m->source_index_json != recorded_source_index) {
    return mutated(absl::StrCat(" source index changed for ", path.string()));
  }
  // Uses the files the scan itself recorded, not a fresh listing, so data files that the scan
  // ignores do not count here although check_mounted_source_files would count them.
  return compare_source_file_fingerprints(m->file_fingerprints, recorded);
}

}  // namespace marrowgate::daemon::materialization_disk_resolve

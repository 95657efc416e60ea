/*
 * Saves and loads one JSON document per model directory, with the fingerprints of the data files
 * an import read and of the files it wrote. Both directions get the document's name from file_of_,
 * so a lookup reaches what was stored under the same normalized path. A document that is missing,
 * unreadable or of another shape comes back as no record, while a failed save is returned as a
 * status. The directory path is the only state held in memory.
 */
#include "daemon/service/materialization/disk_import/import_records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/common/hex.h"
#include "core/common/path_beneath.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon::materialization_disk_resolve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json fingerprints_json(const FileFingerprintMap& files) {
  // Started as an object because a default json is null: an empty map must be written as {} for
  // read_fingerprints to accept it.
  json out = json::object();
  // The position gives each number its meaning, so this order must match the one read_fingerprints
  // takes apart.
  for (const auto& [name, fp] : files) out[name] = json::array({fp.inode, fp.size, fp.mtime_ns});
  return out;
}

// Entries go into `out` as they are checked, so a false return can leave some behind; find then
// discards the whole record.
bool read_fingerprints(const json& doc, FileFingerprintMap* out) {
  if (!doc.is_object()) return false;
  for (const auto& [name, value] : doc.items()) {
    // Only the modification time may be negative (a file dated before 1970): [12, 4096, -5] is
    // accepted, [12, -1, 5] is not.
    if (!value.is_array() || value.size() != 3 || !value[0].is_number_unsigned() ||
        !value[1].is_number_unsigned() || !value[2].is_number_integer()) {
      return false;
    }
    (*out)[name] = FileFingerprint{value[0].get<uint64_t>(), value[1].get<uint64_t>(),
                                   value[2].get<int64_t>()};
  }
  return true;
}

}  // namespace

fs::path ImportRecordStore::file_of_(const fs::path& model_dir) const {
  // Normalized by text alone: /m/a/../b and /m/b share a record, but /m/b/ keeps its trailing
  // separator and gets another.
  const std::string key = model_dir.lexically_normal().string();
  const std::vector<uint8_t> digest = common::sha256(key.data(), key.size());
  // Half of the 32-byte digest, 16 bytes, gives a name of 32 hex digits.
  return dir_ / absl::StrCat(common::to_lower_hex(digest.data(), 16), ".json");
}

std::optional<ImportRecord> ImportRecordStore::find(const fs::path& model_dir) const {
  if (dir_.empty()) return std::nullopt;
  const fs::path file = file_of_(model_dir);
  // Non-blocking, so that a FIFO under the record's name cannot hang the lookup.
  absl::StatusOr<common::PathBeneath> opened = common::open_as_named(file, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return std::nullopt;
  absl::StatusOr<std::string> text =
      common::read_opened_file(opened->fd.get(), file, kMaxRecordFileBytes);
  // A record is a file on disk: one past the document bounds is none of ours, and parsed, its
  // members' copies below recursed once per level of it. It is parsed once, within the budget
  // all parses share.
  absl::StatusOr<common::ParsedDocument> parsed =
      text.ok() ? common::parse_json_document(*text, file.string())
                : absl::StatusOr<common::ParsedDocument>(text.status());
  if (!parsed.ok()) {
    if (!common::is_malformed_document(parsed.status())) {
      LOG(WARNING) << "import: ignoring the record of " << model_dir.string() << ": "
                   << parsed.status().message();
    }
    return std::nullopt;
  }
  ImportRecord record;
  try {
    // A missing member defaults to null, which read_fingerprints refuses; one of the wrong type,
    // such as a number for the path, makes value() throw and ends in the catch below.
    const json& doc = parsed->value();
    // The key is a digest of the path: the path itself tells a collision apart.
    if (!doc.is_object() || doc.value("path", "") != model_dir.lexically_normal().string() ||
        !read_fingerprints(doc.value("data_files", json()), &record.data_files) ||
        !read_fingerprints(doc.value("written", json()), &record.written)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return record;
}

absl::Status ImportRecordStore::store(const fs::path& model_dir, const ImportRecord& record) const {
  // Success rather than an error, so an import without a record directory logs no warning.
  if (dir_.empty()) return absl::OkStatus();
  std::error_code ec;
  // The error code is tested, not the result, which is false when the directory already exists.
  if (fs::create_directories(dir_, ec); ec) {
    return common::errno_status(ec, absl::StrCat("create_directories failed for ", dir_.string()));
  }
  // Creation leaves the mode to the umask; this narrows it to 0700, for a directory that already
  // existed too.
  fs::permissions(dir_, fs::perms::owner_all, ec);
  const json doc = {{"path", model_dir.lexically_normal().string()},
                    {"data_files", fingerprints_json(record.data_files)},
                    {"written", fingerprints_json(record.written)}};
  return common::write_file_atomically(file_of_(model_dir), doc.dump(), {.mode = 0600});
}

}  // namespace marrowgate::daemon::materialization_disk_resolve

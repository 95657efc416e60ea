/*
 * Writes and reads the JSON metadata of an artifact directory and keeps an in-memory table of
 * directories whose descriptor was proved wrong. A write puts the descriptor down first and then
 * hands over to the index step, so a descriptor that fails leaves no new index behind. Reading is
 * separate and yields just the artifact id, checked for its type and prefix. The table is shared
 * by the whole process, and neither the write nor the read consults it: callers query and clear it
 * themselves.
 */
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/json_error.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::verification {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cause goes to the log alone. The caller gets one fixed code and the file's name, whatever
// went wrong underneath.
absl::Status not_writable(const char* file, const absl::Status& cause) {
  LOG(WARNING) << "Failed to write " << file << ": " << cause;
  return absl::PermissionDeniedError(absl::StrCat("DESCRIPTOR_NOT_WRITABLE: cannot write ", file));
}

constexpr size_t kMaxRefuted = 1024;

// The marks of mark_descriptor_refuted: directory (device, inode) to the order it was marked in.
class RefutedDirectories {
 public:
  // Allocated once and never deleted, so the table stays usable while other static objects are
  // being destroyed at exit.
  static RefutedDirectories& instance() {
    static auto* marks = new RefutedDirectories();
    return *marks;
  }
  // Marking a directory again gives it a fresh order number, which makes it the newest entry. The
  // stat in key_of runs before the lock is taken, so a slow file system does not hold up other
  // threads.
  void mark(const fs::path& dir) {
    const std::optional<Key> key = key_of(dir);
    if (!key.has_value()) return;
    absl::MutexLock lock(&mu_);
    marks_[*key] = ++counter_;
    // Order numbers are unique and the entry just marked holds the highest, so it is never the one
    // evicted. A call adds at most one entry: the 1025th mark triggers one linear scan and one
    // erase, back to 1024.
    while (marks_.size() > kMaxRefuted) {
      auto oldest = marks_.begin();
      for (auto it = marks_.begin(); it != marks_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      marks_.erase(oldest);
    }
  }
  bool marked(const fs::path& dir) {
    const std::optional<Key> key = key_of(dir);
    if (!key.has_value()) return false;
    absl::MutexLock lock(&mu_);
    return marks_.contains(*key);
  }
  void clear(const fs::path& dir) {
    const std::optional<Key> key = key_of(dir);
    if (!key.has_value()) return;
    absl::MutexLock lock(&mu_);
    marks_.erase(*key);
  }

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  // stat follows symbolic links, so a link and its target share one key.
  static std::optional<Key> key_of(const fs::path& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  absl::Mutex mu_;
  absl::flat_hash_map<Key, uint64_t> marks_ ABSL_GUARDED_BY(mu_);
  uint64_t counter_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

absl::Status write_artifact_descriptor(const fs::path& dir, std::string_view index_multihash,
                                       std::string_view data_multihash,
                                       const DescriptorHashParams& params) {
  const fs::path descriptor_path = dir / "artifact_descriptor.json";
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing descriptor
  // and is kept. This return also skips the index step: a missing index stays missing here.
  if (!params.replace_descriptor && fs::exists(fs::symlink_status(descriptor_path, ec))) {
    return absl::OkStatus();
  }
  std::string text;
  try {
    json descriptor = json::object();
    // For "bindex" and "bdata" the id is "mi2:bindex:bdata".
    descriptor["artifact_id"] =
        absl::StrCat("mi2:", std::string(index_multihash), ":", std::string(data_multihash));
    descriptor["data_multihash"] = std::string(data_multihash);
    descriptor["index_multihash"] = std::string(index_multihash);
    descriptor["schema_version"] = "v3";
    // Each inner pair starts with a string, which is what makes the JSON library build an object
    // here and not an array of arrays.
    descriptor["hash_params"] = json{{"algorithm", "sha2-256"},
                                     {"chunk_size", kHashLeafChunkBytes},
                                     {"encoding", std::string(params.encoding)},
                                     {"fanout", 2},
                                     {"total_size", params.total_size}};
    // dump throws on a string that is not valid UTF-8. The catch turns that into a status before
    // anything is written.
    text = descriptor.dump(2);
  } catch (const std::exception& e) {
    return absl::PermissionDeniedError(absl::StrCat("DESCRIPTOR_NOT_WRITABLE: ", e.what()));
  }
  // Through a temporary file and a rename, not in place: a crash or a full disk in the middle
  // would otherwise leave a torn descriptor (or index) that every later load refuses or misreads.
  absl::Status written = loader::verification::write_file_atomically(
      descriptor_path.string(), text.data(), text.size(), "artifact descriptor");
  if (!written.ok()) return not_writable("artifact_descriptor.json", written);

  // If this fails, the call returns an error although the new descriptor is already in place.
  return write_missing_tensor_index(dir, params.derived_index);
}

// OK does not mean that an index exists afterwards: it is also returned when there are no
// safetensors files or their headers do not parse.
absl::Status write_missing_tensor_index(const fs::path& dir,
                                        std::optional<std::string_view> derived_index) {
  const fs::path index_path = dir / "tensor_index.json";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(index_path, ec))) return absl::OkStatus();
  std::vector<fs::path> safetensors;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, which ends the walk: an entry whose type cannot be read is just passed
    // over. The suffix match is case-sensitive, so "a.SAFETENSORS" does not count.
    std::error_code type_ec;
    const std::string name = it->path().filename().string();
    if (absl::EndsWith(name, ".safetensors") && it->is_regular_file(type_ec)) {
      safetensors.push_back(it->path());
    }
  }
  if (ec) {
    LOG(WARNING) << "Failed to enumerate artifact directory '" << dir.string()
                 << "' while persisting canonical index: " << ec.message();
  }
  // Applies to a caller's index too: without a safetensors file in the directory it is not
  // written.
  if (safetensors.empty()) return absl::OkStatus();
  // The headers are parsed again only when the caller has not built their index: an import that
  // just read them parsed every header twice, the second time only to write what it held.
  std::string built;
  if (!derived_index.has_value()) {
    absl::StatusOr<loader::ArtifactTensorIndex> index =
        loader::tensor_index_from_safetensors(safetensors);
    if (!index.ok()) return absl::OkStatus();
    built = std::move(index->canonical_index_json);
  }
  // A view into `built` or the caller's text, which is why `built` is declared outside the branch:
  // it must outlive the write.
  const std::string_view canonical = derived_index.has_value() ? *derived_index : built;
  absl::Status written = loader::verification::write_file_atomically(
      index_path.string(), canonical.data(), canonical.size(), "tensor index");
  if (!written.ok()) return not_writable("tensor_index.json", written);
  return absl::OkStatus();
}

absl::StatusOr<std::optional<std::string>> read_descriptor_artifact_id(const fs::path& dir) {
  const fs::path path = dir / "artifact_descriptor.json";
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return std::optional<std::string>();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  absl::StatusOr<common::PathBeneath> file = common::open_as_named(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) {
    return absl::PermissionDeniedError(
        absl::StrCat("DESCRIPTOR_NOT_READABLE: cannot open ", path.string()));
  }
  // A file that cannot be read whole (one past the descriptor bound among them) does not parse.
  absl::StatusOr<std::string> text =
      common::read_opened_file(file->fd.get(), path, loader::kMaxArtifactDescriptorFileBytes);
  if (!text.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("Failed to parse artifact_descriptor.json at ",
                                                   path.string(), ": ", text.status().message()));
  }
  // Parsed once, within the document bounds and the budget all parses share: past the bounds
  // the file is refused unbuilt (a walk of a deep tree ran out of stack, and a tree of small
  // values took tens of times the file's size).
  absl::StatusOr<common::ParsedDocument> parsed = common::parse_json_document(
      *text, absl::StrCat("artifact_descriptor.json at ", path.string()));
  if (!parsed.ok()) {
    // The input is left out of the message because the descriptor may be a link to some other
    // file, whose bytes must not show up in an error.
    return common::document_parse_failure(
        parsed.status(),
        absl::StrCat("Failed to parse artifact_descriptor.json at ", path.string(), ": "),
        /*without_input=*/true);
  }
  json& j = parsed->value();
  // Must precede the lookups below: operator[] on a mutable object would insert a missing key as
  // null, and on an array or a number it would throw.
  if (!j.is_object() || !j.contains("artifact_id")) {
    return absl::FailedPreconditionError(
        absl::StrCat("artifact_descriptor.json missing artifact_id at ", path.string()));
  }
  if (!j["artifact_id"].is_string()) {
    return absl::InvalidArgumentError(
        absl::StrCat("artifact_descriptor.json artifact_id must be string at ", path.string()));
  }
  std::string id = j["artifact_id"].get<std::string>();
  // Nothing after the prefix is checked: a bare "mi2:" is accepted, "cgid:x" is refused.
  if (id.size() <= 3 || !absl::StartsWith(id, "mi2:")) {
    return absl::InvalidArgumentError(
        absl::StrCat("artifact_id must start with 'mi2:' (got ", id, ")"));
  }
  return std::optional<std::string>(std::move(id));
}

// The path is resolved anew at each call, so a mark follows a renamed directory and does not apply
// to another one created under the old name. Once no path reaches a marked directory, its entry
// can leave only by eviction.
void mark_descriptor_refuted(const fs::path& dir) { RefutedDirectories::instance().mark(dir); }
bool descriptor_refuted(const fs::path& dir) { return RefutedDirectories::instance().marked(dir); }
void clear_descriptor_refuted(const fs::path& dir) { RefutedDirectories::instance().clear(dir); }

}  // namespace marrowgate::store::verification

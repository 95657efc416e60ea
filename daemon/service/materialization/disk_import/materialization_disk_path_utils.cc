#include "daemon/service/materialization/disk_import/materialization_disk_path_utils.h"

#include <fcntl.h>

#include <optional>
#include <system_error>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "core/common/path_beneath.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;

fs::path without_trailing_separator(fs::path path) {
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// `path` relative to `root` (as written, or as the storage path was written), or nullopt when it
// lies outside.
std::optional<fs::path> inside(const fs::path& path, const fs::path& root,
                               const fs::path& written_root) {
  if (!path.is_absolute()) return path;
  for (const fs::path& base : {root, without_trailing_separator(written_root)}) {
    if (base.empty()) continue;
    const fs::path rel = path.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") return rel;
  }
  return std::nullopt;
}

absl::StatusOr<fs::path> resolve_(std::string_view disk_path, const fs::path& storage_path,
                                  bool import) {
  const fs::path p{std::string(disk_path)};
  if (!p.has_root_directory() && storage_path.empty()) {
    return absl::InvalidArgumentError("storage_path is empty; disk_path must be absolute");
  }
  const fs::path root = common::canonical_root(storage_path);
  const std::optional<fs::path> rel =
      storage_path.empty() ? std::nullopt : inside(p, root, storage_path);
  // An import's absolute path inside the storage path is still resolved beneath it: the disk
  // artifact service admits a path under a trusted root and hands it here as that root and the
  // absolute path, so a link swapped in after the admission would otherwise lead the import out
  // of every trusted root.
  if (!rel.has_value() && (import || storage_path.empty())) {
    // An absolute path outside the storage path has no root to hold it to (an import confines
    // its files to the directory itself). Nothing is judged by its text here, so one without a
    // canonical form (a loop of links, say) is taken in its lexical form; its open fails later.
    std::error_code ec;
    fs::path candidate = fs::weakly_canonical(p, ec);
    if (ec) candidate = p.lexically_normal();
    if (candidate.empty()) {
      return absl::ErrnoToStatus(ec.value(), "Failed to canonicalize disk_path");
    }
    return without_trailing_separator(candidate);
  }
  absl::StatusOr<fs::path> resolved =
      rel.has_value() ? resolve_beneath_root(*rel, root) : common::outside_root(p, root);
  if (resolved.ok() || !common::is_outside_root(resolved.status())) return resolved;
  // Where it leads, for the message only.
  const fs::path joined = p.is_absolute() ? p : root / p;
  std::error_code ec;
  fs::path shown = fs::weakly_canonical(joined, ec);
  if (ec) shown = joined;
  absl::Status refused = absl::InvalidArgumentError(
      absl::StrCat("disk_path must resolve under storage_path: ",
                   without_trailing_separator(shown).string(), " (root=", root.string(), ")"));
  // Still recognisable as a path that leads out, for callers that answer it in their own words.
  resolved.status().ForEachPayload([&refused](absl::string_view url, const absl::Cord& payload) {
    refused.SetPayload(url, payload);
  });
  return refused;
}

}  // namespace

absl::StatusOr<fs::path> resolve_beneath_root(const fs::path& path, const fs::path& root) {
  const std::optional<fs::path> rel = inside(path, root, root);
  if (!rel.has_value()) return common::outside_root(path, root);
  const std::vector<fs::path> parts(rel->begin(), rel->end());
  // The longest part that exists is opened beneath the root; what follows it does not exist yet
  // and is appended as written (so a load reports it missing, or a copy lands there later).
  for (size_t n = parts.size() + 1; n-- > 0;) {
    fs::path prefix;
    for (size_t i = 0; i < n; ++i) prefix /= parts[i];
    absl::StatusOr<common::PathBeneath> opened = common::open_beneath(root, prefix, O_PATH);
    if (common::is_outside_root(opened.status())) return opened.status();
    if (!opened.ok() && !absl::IsNotFound(opened.status()) &&
        !absl::IsFailedPrecondition(opened.status())) {
      return absl::Status(opened.status().code(), absl::StrCat("Failed to canonicalize disk_path: ",
                                                               opened.status().message()));
    }
    if (!opened.ok() && n > 0) continue;
    fs::path out = opened.ok() ? opened->path : root;
    for (size_t i = n; i < parts.size(); ++i) out /= parts[i];
    out = without_trailing_separator(out);
    // The part not created yet may not walk out with "..".
    if (!common::path_is_within_root(out, root)) return common::outside_root(path, root);
    return out;
  }
  return common::outside_root(path, root);  // not reached: the loop ends at the root itself
}

absl::StatusOr<fs::path> resolve_disk_path(std::string_view disk_path,
                                           const fs::path& storage_path) {
  return resolve_(disk_path, storage_path, /*import=*/false);
}

absl::StatusOr<fs::path> resolve_import_disk_path(std::string_view disk_path,
                                                  const fs::path& storage_path) {
  return resolve_(disk_path, storage_path, /*import=*/true);
}

}  // namespace marrowgate::daemon

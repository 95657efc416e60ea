#include "core/store/runtime/context/materialize_types.h"

#include <fcntl.h>

#include <system_error>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/status_macros.h"

namespace marrowgate::store::loading {

namespace {

namespace fs = std::filesystem;

// Lexically normal, without a trailing separator (so that "/data/" and "/data" compare equal).
fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

absl::StatusOr<fs::path> resolve_artifact_directory(const fs::path& path,
                                                    const fs::path& storage_path) {
  if (path.has_root_directory()) return normal(path);
  std::error_code ec;
  if (storage_path.empty()) {
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
      return common::errno_status(
          ec, absl::StrCat("Failed to access artifact directory '", path.string(), "'"));
    }
    return normal(absolute);
  }
  fs::path root = normal(storage_path);
  if (!root.is_absolute()) {
    root = normal(fs::absolute(root, ec));
    if (ec) {
      return common::errno_status(
          ec, absl::StrCat("Failed to access artifact directory '", path.string(), "'"));
    }
  }
  fs::path dir = normal(root / path);
  // A request names a directory under the storage path; "../" may not walk out of it.
  const fs::path inside = dir.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    return absl::InvalidArgumentError(
        absl::StrCat("Artifact path leaves the storage path: ", path.string()));
  }
  return dir;
}

absl::StatusOr<common::PathBeneath> open_artifact_directory(const fs::path& path,
                                                            const fs::path& storage_path) {
  MG_ASSIGN_OR_RETURN(fs::path dir, resolve_artifact_directory(path, storage_path));
  // Beneath the storage path when the directory lies inside it as written; the text said so,
  // and now the open must too (a directory swapped for a link since is refused here).
  std::error_code ec;
  const fs::path root = storage_path.empty() ? fs::path() : normal(fs::absolute(storage_path, ec));
  const bool inside = !root.empty() && (common::path_is_within_root(dir, root) ||
                                        common::path_is_within_root(
                                            dir, common::canonical_root(storage_path)));
  absl::StatusOr<common::PathBeneath> opened =
      inside ? common::open_beneath(root, dir, O_PATH | O_DIRECTORY)
             : common::open_as_named(dir, O_PATH | O_DIRECTORY);
  if (opened.ok()) return opened;
  if (common::is_outside_root(opened.status())) {
    return absl::InvalidArgumentError(
        absl::StrCat("Artifact path leaves the storage path: ", path.string()));
  }
  if (absl::IsNotFound(opened.status())) {
    return absl::NotFoundError(absl::StrCat("Artifact directory not found: ", dir.string()));
  }
  if (absl::IsFailedPrecondition(opened.status())) {  // ENOTDIR
    return absl::FailedPreconditionError(
        absl::StrCat("Expected artifact path to be a directory: ", dir.string()));
  }
  return absl::Status(opened.status().code(),
                      absl::StrCat("Failed to access artifact directory '", dir.string(),
                                   "': ", opened.status().message()));
}

}  // namespace marrowgate::store::loading

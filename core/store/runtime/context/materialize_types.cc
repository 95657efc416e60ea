#include "core/store/runtime/context/materialize_types.h"

#include <system_error>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"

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

}  // namespace marrowgate::store::loading

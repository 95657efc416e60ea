#include "daemon/service/controllers/materialization_disk_path_utils.h"

#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;

absl::StatusOr<fs::path> resolve_(std::string_view disk_path, const fs::path& storage_path,
                                  bool import) {
  fs::path p{std::string(disk_path)};
  const bool relative = !p.has_root_directory();
  if (relative) {
    if (storage_path.empty()) {
      return absl::InvalidArgumentError("storage_path is empty; disk_path must be absolute");
    }
    p = storage_path / p;
  }
  const bool contain = !storage_path.empty() && (!import || relative);
  return canonicalize_disk_path_under_root(p, disk_path_root(storage_path), contain);
}

}  // namespace

fs::path disk_path_root(const fs::path& storage_path) {
  if (storage_path.empty()) return {};
  std::error_code ec;
  fs::path root = fs::weakly_canonical(storage_path, ec);
  if (ec) return storage_path.lexically_normal();
  return root;
}

absl::StatusOr<fs::path> resolve_disk_path(std::string_view disk_path,
                                           const fs::path& storage_path) {
  return resolve_(disk_path, storage_path, /*import=*/false);
}

absl::StatusOr<fs::path> resolve_import_disk_path(std::string_view disk_path,
                                                  const fs::path& storage_path) {
  return resolve_(disk_path, storage_path, /*import=*/true);
}

absl::StatusOr<fs::path> canonicalize_disk_path_under_root(const fs::path& joined,
                                                           const fs::path& root,
                                                           bool require_containment) {
  std::error_code ec;
  fs::path candidate = fs::weakly_canonical(joined, ec);
  if (ec) {
    // The text alone cannot say where the path leads (an unreadable directory may hold a link
    // out of the root), so it is refused.
    return common::errno_status(ec, "Failed to canonicalize disk_path");
  }
  if (require_containment && !path_is_within_root(candidate, root)) {
    return absl::InvalidArgumentError(absl::StrCat("disk_path must resolve under storage_path: ",
                                                   candidate.string(), " (root=", root.string(),
                                                   ")"));
  }
  return candidate;
}

bool path_is_within_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace marrowgate::daemon

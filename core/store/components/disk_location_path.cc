/*
 * Converts between a disk location's relative path and its path in storage, where each cluster has
 * its own tree. Both directions build their prefix with cluster_tree, so they agree on the layout.
 */
#include "core/store/components/disk_location_path.h"

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"

namespace marrowgate::store::components {

using common::av;

namespace {

// The trailing slash keeps cluster c1 from matching paths under clusters/c10/.
std::string cluster_tree(std::string_view cluster_id) {
  return absl::StrCat("clusters/", av(cluster_id), "/");
}

}  // namespace

absl::StatusOr<std::string> disk_location_storage_path(std::string_view cluster_id,
                                                       std::string_view relative_path) {
  if (relative_path.empty()) {
    return absl::InvalidArgumentError("disk location has an empty relative_path");
  }
  if (relative_path.front() == '/') {
    return absl::InvalidArgumentError(
        absl::StrCat("disk location relative_path is absolute: ", av(relative_path)));
  }
  // The id becomes one directory name, so a separator or a dot name would change which tree the
  // path lands in.
  if (cluster_id.empty() || cluster_id == "." || cluster_id == ".." ||
      cluster_id.find('/') != std::string_view::npos ||
      cluster_id.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("disk location cluster id is not one path component: ", av(cluster_id)));
  }
  const std::string tree = cluster_tree(cluster_id);
  // For cluster c1, clusters/c1/x is returned as it is, while a/b becomes clusters/c1/objects/a/b.
  if (absl::StartsWith(av(relative_path), tree)) return std::string(relative_path);
  return absl::StrCat(tree, "objects/", av(relative_path));
}

std::string disk_location_relative_path(std::string_view cluster_id,
                                        std::string_view storage_relative) {
  const std::string objects = absl::StrCat(cluster_tree(cluster_id), "objects/");
  // Strictly longer, so the bare objects/ prefix comes back whole and not as an empty path.
  if (storage_relative.size() > objects.size() && absl::StartsWith(av(storage_relative), objects)) {
    return std::string(storage_relative.substr(objects.size()));
  }
  return std::string(storage_relative);
}

}  // namespace marrowgate::store::components

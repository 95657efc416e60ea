#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

// Where a disk location of the global store's artifact catalog lies on this cluster's shared
// storage. Pure; no state.
namespace marrowgate::store::components {

// A location's directory relative to the storage path: the cluster's object root
// ("clusters/<cluster_id>/objects") joined with `relative_path`. A `relative_path` that already
// begins with "clusters/<cluster_id>/" is the whole storage-relative path, as daemons once
// registered every copy and still register one outside the object root; it is taken as it stands
// so that those copies are still found and purged. Errors: InvalidArgument when `relative_path`
// is empty (the object root itself is no copy) or absolute, or `cluster_id` is not one path
// component. The path is joined, never judged by its text: resolve the result under the storage
// path and hold it to the cluster's tree there.
absl::StatusOr<std::string> disk_location_storage_path(std::string_view cluster_id,
                                                       std::string_view relative_path);

// The `relative_path` to register for a copy whose directory is `storage_relative` (relative to
// the storage path): its part below the cluster's object root, or, for a directory elsewhere, the
// whole storage-relative path, which disk_location_storage_path reads back as it stands.
std::string disk_location_relative_path(std::string_view cluster_id,
                                        std::string_view storage_relative);

}  // namespace marrowgate::store::components

#pragma once

#include <filesystem>
#include <string_view>

#include "absl/status/statusor.h"

// Turns the disk paths that requests and policies name (absolute, or relative to the storage
// path) into one canonical path and confines it to the storage path. Pure apart from filesystem
// metadata lookups (links and which prefixes exist); no state.
namespace marrowgate::daemon {

// Relative `disk_path` is joined to `storage_path`; the result must lie under the storage path
// whenever one is configured (absolute or relative in the request). Errors: InvalidArgument
// "storage_path is empty; disk_path must be absolute"; InvalidArgument "disk_path must resolve
// under storage_path: <path> (root=<root>)"; the errno status "Failed to canonicalize disk_path:
// <error>" when the canonical form cannot be computed (such a path is refused, never judged by
// its text).
absl::StatusOr<std::filesystem::path> resolve_disk_path(std::string_view disk_path,
                                                        const std::filesystem::path& storage_path);

// As resolve_disk_path, but only a relative `disk_path` is confined to the storage path; an
// absolute one may name any directory.
absl::StatusOr<std::filesystem::path> resolve_import_disk_path(
    std::string_view disk_path, const std::filesystem::path& storage_path);

// The canonical form of `joined` (existing prefix resolved through links, the rest lexically
// normal), checked to lie under `root` when `require_containment`.
absl::StatusOr<std::filesystem::path> canonicalize_disk_path_under_root(
    const std::filesystem::path& joined, const std::filesystem::path& root,
    bool require_containment);

// Every component of `root` matches the component at the same position of `path` (which may
// have more). By components: /data2/x is not under /data.
bool path_is_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

// The root a storage path confines to: its canonical form, or its lexical form when that cannot
// be computed (a lexical root only ever refuses more); empty for an empty storage path.
std::filesystem::path disk_path_root(const std::filesystem::path& storage_path);

}  // namespace marrowgate::daemon

#pragma once

#include <filesystem>
#include <string_view>

#include "absl/status/statusor.h"

// Turns the disk paths that requests and policies name (absolute, or relative to the storage
// path) into one canonical path beneath the storage path. The path is resolved beneath its root
// (common::open_beneath), never judged by its text: links are followed only where they stay
// inside. What is returned names the directory for records and messages; whoever reads it opens
// it beneath its root again and reads through what that open gave. No state.
namespace marrowgate::daemon {

// Relative `disk_path` is joined to `storage_path`; the result must lie beneath the storage path
// whenever one is configured (absolute or relative in the request). A part that does not exist
// yet is appended as written. Errors: InvalidArgument "storage_path is empty; disk_path must be
// absolute"; InvalidArgument "disk_path must resolve under storage_path: <path> (root=<root>)";
// the errno status "Failed to canonicalize disk_path: <error>" when a path confined to the storage
// path cannot be resolved (a loop of links, say: such a path is refused, never judged by its
// text); without a storage path, one without a canonical form is taken in its lexical form. The
// refusal of a path that leads out keeps common::is_outside_root() true.
absl::StatusOr<std::filesystem::path> resolve_disk_path(std::string_view disk_path,
                                                        const std::filesystem::path& storage_path);

// As resolve_disk_path, but only a path inside the storage path (relative, or absolute and
// within it as written) is confined to it; another absolute one may name any directory, and is
// taken in its lexical form when it has no canonical form.
absl::StatusOr<std::filesystem::path> resolve_import_disk_path(
    std::string_view disk_path, const std::filesystem::path& storage_path);

// `path` (absolute, or relative to `root`) resolved beneath `root`: the canonical path of its
// longest existing part, the rest appended lexically, all of it beneath `root`. Errors: the
// status common::is_outside_root() recognises when it leads out; "Failed to canonicalize
// disk_path: <error>" (the errno status) when it cannot be resolved.
absl::StatusOr<std::filesystem::path> resolve_beneath_root(const std::filesystem::path& path,
                                                           const std::filesystem::path& root);

}  // namespace marrowgate::daemon

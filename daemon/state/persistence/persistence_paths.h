#pragma once

// Names of the shared-disk artifact directories that persistence writes: their path segments, the
// relative paths under the storage path, mi2 ids, by-key link names and the shards' range digests.
// Pure functions, callable from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace marrowgate::daemon::persistence_paths {

// Every byte that is an ASCII letter or digit, '-', '.' or '_' stays, every other becomes '_';
// "" gives "unnamed".
std::string sanitize_path_segment(std::string_view text);

// The directory segment of an identifier: the identifier itself when sanitizing leaves it as it is,
// else its sanitized form (at most 160 bytes of it), "~" and 32 hex digits of the SHA-256 of the
// identifier. So two identifiers that sanitize alike ("a/b" and "a_b") never share a directory:
// "~" is never left by sanitizing, and the digest tells unequal raw names apart.
std::string distinct_segment(std::string_view identifier);

// False for an empty path, a path with a root, or one with a "." or ".." component.
bool is_safe_relative_path(const std::filesystem::path& path);

// The components of a relative path written with "/" (a cluster id may hold several): refused
// (InvalidArgument) when it is empty, absolute, or has an empty, "." or ".." component or a NUL.
absl::StatusOr<std::vector<std::string>> relative_components(std::string_view path);

// "clusters/<cluster id>/objects/<artifact segment>".
std::string default_relative_path(std::string_view cluster_id, std::string_view artifact_id);
// "clusters/<cluster id>/by_key/<key segment>".
std::string by_key_relative_path(std::string_view cluster_id, std::string_view key_hint);

// "mi2:<index multihash>:<data multihash>" split at the first ":" after the prefix.
// InvalidArgument "artifact_id must start with mi2:", "artifact_id must be of form
// mi2:<index_multihash>:<data_multihash>" or "artifact_id must include index and data multihash".
absl::StatusOr<std::pair<std::string, std::string>> parse_mi2_artifact_id(std::string_view id);

// "%Y%m%dT%H%M%S", three digits of milliseconds and "Z", in UTC: 20261214T233311042Z.
std::string format_utc_millis_timestamp(absl::Time time);
// The first 12 characters of the data multihash of an mi2 id, else of the id, sanitized.
std::string by_key_name_tag(std::string_view artifact_id);

// Lower-case hex SHA-256 of "<artifact id>:<index>:<start>:<length>".
std::string shard_content_digest(std::string_view artifact_id, uint32_t shard_idx, uint64_t start,
                                 uint64_t length);

// "tensor.data_<index>".
std::string part_file_name(uint32_t shard_idx);

}  // namespace marrowgate::daemon::persistence_paths

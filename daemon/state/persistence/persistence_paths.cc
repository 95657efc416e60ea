/*
 * Builds the names under which persistence stores artifacts on the shared disk, and checks the
 * relative paths and ids they come from. Object and key directories go through distinct_segment(),
 * which adds a digest when sanitizing has changed the name; by_key_name_tag() only sanitizes, so
 * its short tags may coincide. Nothing here touches the disk or keeps state.
 */
#include "daemon/state/persistence/persistence_paths.h"

#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/string_view.h"

namespace marrowgate::daemon::persistence_paths {
namespace {

using common::av;

// A changed name takes at most 160 + 1 + 32 = 193 bytes, which fits the usual limit of 255 bytes
// for a file name.
constexpr size_t kReadablePartLimit = 160;
constexpr size_t kSegmentDigestHex = 32;

// "~" must stay out of this set: distinct_segment() uses it to mark changed names, so an unchanged
// one cannot look like them.
bool kept_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string sha256_hex(std::string_view text) {
  common::Sha256Stream stream;
  stream.update(text.data(), text.size());
  const std::vector<uint8_t> digest = stream.finish();
  return common::to_lower_hex(digest.data(), digest.size());
}

}  // namespace

std::string sanitize_path_segment(std::string_view text) {
  if (text.empty()) return "unnamed";
  std::string out(text);
  for (char& c : out) {
    if (!kept_byte(c)) c = '_';
  }
  return out;
}

// Sanitized alone, ids such as "a/b" and "a:b" share one directory: one artifact's parts would
// overwrite the other's, and either would be found as the other's copy (wrong bytes served).
// Key hints likewise: "my/key" and "my:key" would share one by_key directory, and a lookup by
// one key would find the other key's artifacts.
std::string distinct_segment(std::string_view identifier) {
  std::string readable = sanitize_path_segment(identifier);
  // "a_b" is returned as it is, while "a/b" becomes "a_b~" and digits. An empty identifier also
  // differs from its readable form "unnamed", so it gets a digest and stays apart from an
  // identifier that is really "unnamed".
  if (readable == identifier) return readable;
  if (readable.size() > kReadablePartLimit) readable.resize(kReadablePartLimit);
  // Hashes the raw identifier, not the shortened text, so long names that differ only after byte
  // 160 still get different digests.
  return absl::StrCat(readable, "~", sha256_hex(identifier).substr(0, kSegmentDigestHex));
}

bool is_safe_relative_path(const std::filesystem::path& path) {
  if (path.empty() || path.has_root_directory() || path.has_root_name()) return false;
  // Iterating a filesystem path merges repeated slashes, so "a//b" passes here, while
  // relative_components() refuses it.
  for (const std::filesystem::path& part : path) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

absl::StatusOr<std::vector<std::string>> relative_components(std::string_view path) {
  if (path.empty()) return absl::InvalidArgumentError("relative path is empty");
  if (path.front() == '/') return absl::InvalidArgumentError("relative path is absolute");
  if (path.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError("relative path holds a NUL byte");
  }
  std::vector<std::string> parts = absl::StrSplit(av(path), '/');
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") {
      return absl::InvalidArgumentError("relative path has an empty, \".\" or \"..\" component");
    }
  }
  return parts;
}

std::string default_relative_path(std::string_view cluster_id, std::string_view artifact_id) {
  // The cluster id goes in unchanged, so that its slashes make nested directories; only the
  // artifact id is turned into one segment.
  return absl::StrCat("clusters/", av(cluster_id), "/objects/", distinct_segment(artifact_id));
}

std::string by_key_relative_path(std::string_view cluster_id, std::string_view key_hint) {
  return absl::StrCat("clusters/", av(cluster_id), "/by_key/", distinct_segment(key_hint));
}

absl::StatusOr<std::pair<std::string, std::string>> parse_mi2_artifact_id(std::string_view id) {
  constexpr std::string_view kPrefix = "mi2:";
  if (id.size() <= 3 || id.substr(0, kPrefix.size()) != kPrefix) {
    return absl::InvalidArgumentError("artifact_id must start with mi2:");
  }
  const std::string_view rest = id.substr(kPrefix.size());
  const size_t colon = rest.find(':');
  if (rest.empty() || colon == std::string_view::npos) {
    return absl::InvalidArgumentError(
        "artifact_id must be of form mi2:<index_multihash>:<data_multihash>");
  }
  if (colon == 0 || colon + 1 == rest.size()) {
    return absl::InvalidArgumentError("artifact_id must include index and data multihash");
  }
  // Only the first colon splits: "mi2:x:y:z" gives "x" and "y:z".
  return std::make_pair(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)));
}

std::string format_utc_millis_timestamp(absl::Time time) {
  const int64_t millis = absl::ToUnixMillis(time) % 1000;
  // For times before 1970 the remainder is negative: -1 ms becomes 999, which matches the second
  // that FormatTime rounds down to.
  return absl::StrCat(absl::FormatTime("%Y%m%dT%H%M%S", time, absl::UTCTimeZone()),
                      absl::Dec(millis < 0 ? millis + 1000 : millis, absl::kZeroPad3), "Z");
}

std::string by_key_name_tag(std::string_view artifact_id) {
  absl::StatusOr<std::pair<std::string, std::string>> mi2 = parse_mi2_artifact_id(artifact_id);
  // The view points into mi2 or the argument, so mi2 must live until the return.
  const std::string_view source = mi2.ok() ? std::string_view(mi2->second) : artifact_id;
  return sanitize_path_segment(source.substr(0, 12));
}

std::string shard_content_digest(std::string_view artifact_id, uint32_t shard_idx, uint64_t start,
                                 uint64_t length) {
  return sha256_hex(absl::StrCat(av(artifact_id), ":", shard_idx, ":", start, ":", length));
}

std::string part_file_name(uint32_t shard_idx) { return absl::StrCat("tensor.data_", shard_idx); }

}  // namespace marrowgate::daemon::persistence_paths

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

// The artifact descriptor ("artifact_descriptor.json": the content-addressed artifact id
// "mi2:<index multihash>:<data multihash>" and its hashing parameters) and, for a directory of
// safetensors files without one, the canonical "tensor_index.json". Both files are written
// atomically (temporary file, fsync, rename, fsync of the directory), so a crash never leaves a
// partial descriptor or index under its final name. An existing descriptor is never touched.
namespace marrowgate::store::verification {

struct DescriptorHashParams {
  uint64_t total_size = 0;
  std::string_view encoding = "json";
  // An existing descriptor is kept unless set; then it is replaced atomically (a reader sees the
  // old file or the new one). Set by an import that found it stale: its data files changed since
  // that import wrote it, so it names an id the bytes no longer hash to, and kept it would have
  // every later load refused (or the directory served under another artifact's id). An existing
  // tensor_index.json is always kept.
  bool replace_descriptor = false;
  // The canonical index the caller has already built of the directory's safetensors headers:
  // written as a missing tensor_index.json in place of one built of the headers read again.
  std::optional<std::string_view> derived_index;
};

absl::Status write_artifact_descriptor(const std::filesystem::path& artifact_dir,
                                       std::string_view index_multihash,
                                       std::string_view data_multihash,
                                       const DescriptorHashParams& params);

// Writes "tensor_index.json" into `artifact_dir`, derived from its safetensors headers, when it
// has none (and has safetensors files whose headers read): the index write of
// write_artifact_descriptor on its own, for a directory whose descriptor stays. `derived_index`,
// when given, is that index as the caller built it of the same headers, and they are not read
// again. Errors: PermissionDenied "DESCRIPTOR_NOT_WRITABLE: cannot write tensor_index.json...".
absl::Status write_missing_tensor_index(
    const std::filesystem::path& artifact_dir,
    std::optional<std::string_view> derived_index = std::nullopt);

// The descriptor's "artifact_id" (must begin "mi2:"); no value when there is no descriptor.
absl::StatusOr<std::optional<std::string>> read_descriptor_artifact_id(
    const std::filesystem::path& artifact_dir);

// Directories whose descriptor a load proved wrong: the bytes read from the directory did not
// hash to what the descriptor (and the id it names) says, although the data files kept their
// fingerprints (changed in place with their size and modification time kept). The next import of
// such a directory trusts neither its descriptor nor an earlier import of it: it hashes the data
// anew, then clears the mark. Process-wide and thread-safe; kept by the directory's device and
// inode (any name of it, "/proc/self/fd/N" included), at most 1024 (the oldest mark goes first),
// for the life of the process. A directory that cannot be stat'ed is never marked.
void mark_descriptor_refuted(const std::filesystem::path& artifact_dir);
bool descriptor_refuted(const std::filesystem::path& artifact_dir);
void clear_descriptor_refuted(const std::filesystem::path& artifact_dir);

}  // namespace marrowgate::store::verification

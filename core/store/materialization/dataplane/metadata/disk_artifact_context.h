#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/common/path_beneath.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"

// The cached description of an artifact directory: which files carry the artifact's bytes, in
// which order and how many bytes each holds, which metadata files exist, and for safetensors
// files an open shared handle per file. The directory is opened once and its files are named
// through that open (a name swapped for a link after the scan changes nothing the context reads).
// Contexts are immutable once scanned (except the per-device index cache) and shared by
// shared_ptr; a process-wide cache of at most 16 finds them per directory (its device and inode)
// and file fingerprint (names, sizes, modification times of the artifact files). The cache holds
// them weakly: a context lives, its files open, exactly as long as a user holds it (a replica's
// loader, a load in progress), so that a file replaced or removed meanwhile is let go with the
// last user, and every lookup of an unchanged directory while one is held shares its open files.
// Errors name the directory by the path the caller gave.
namespace marrowgate::store::loader {

// One data file opened read-only, shared by every source that reads it. Owns its descriptor and
// its lazily created whole-file read-only mapping. Thread-safe.
//
// A scan names the file through its descriptor of the directory ("/proc/self/fd/<n>/<name>"),
// and the handle keeps that directory open for as long as it lives: let go with the context, the
// number could be given to another directory holding a file of the same name, and `path` (and
// the path of every entry holding this handle) would name that other file. Open nothing by
// `path` all the same where `fd` serves: a name can be given another file meanwhile.
class SharedFileHandle {
 public:
  SharedFileHandle(std::filesystem::path path, int fd, uint64_t size,
                   std::shared_ptr<const common::PathBeneath> directory = nullptr);
  ~SharedFileHandle();
  SharedFileHandle(const SharedFileHandle&) = delete;
  SharedFileHandle& operator=(const SharedFileHandle&) = delete;

  // Base of the mapping, or null for an empty file, a closed descriptor or a failed mapping (the
  // failure is logged once and never retried).
  const uint8_t* mapping();

  const std::filesystem::path path;
  const int fd;
  const uint64_t size;
  // What `path` is named through (null when it names no descriptor).
  const std::shared_ptr<const common::PathBeneath> directory;

 private:
  absl::Mutex mu_;
  const uint8_t* map_base_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool map_attempted_ ABSL_GUARDED_BY(mu_) = false;
};

// One safetensors file of a scan. `path` is the handle's: it names the file for as long as the
// entry holds `handle`.
struct SafetensorsFileEntry {
  std::filesystem::path path;
  std::shared_ptr<SharedFileHandle> handle;
  uint64_t data_start = 0;
  uint64_t data_bytes = 0;
  uint64_t base_offset = 0;
};

struct PartitionLayout {
  std::vector<uint64_t> partition_sizes;
  uint64_t total_bytes = 0;
};

// Logical length of every partition from the directory's tensor index; no value when the
// directory has no usable index (the caller keeps the physical sizes).
absl::StatusOr<std::optional<PartitionLayout>> reconstruct_partition_layout(
    const std::filesystem::path& dir, const std::vector<uint64_t>& physical_partition_sizes);
// The same from the index read of `dir` (its status as read_tensor_index gave it).
absl::StatusOr<std::optional<PartitionLayout>> partition_layout_of_index(
    const absl::StatusOr<ArtifactTensorIndex>& index, const std::filesystem::path& dir,
    const std::vector<uint64_t>& physical_partition_sizes);

// The number of a data partition file name: "tensor.data_" followed by one or more decimal
// digits (UINT64_MAX when they do not fit); no value for any other name, "tensor.data" included.
std::optional<uint64_t> data_partition_number(const std::string& name);

// Absolute (against the working directory) and lexically normal; links are not resolved.
std::filesystem::path normalize_artifact_dir(const std::filesystem::path& path);

class DiskArtifactContext {
 public:
  static absl::StatusOr<std::shared_ptr<DiskArtifactContext>> get_or_create(
      const std::filesystem::path& path);
  static absl::StatusOr<std::shared_ptr<DiskArtifactContext>> load_uncached(
      const std::filesystem::path& path);

  // A copy of the directory's tensor index, read once per device id and kept for the context's
  // life. Errors of the index reader pass through and are not cached. `target_device_id` is the
  // GPU ordinal of the load asking, kNoTargetDevice for a host load or a reader of no load. The
  // first miss takes the index the scan read (adopt_scanned_index), if any, instead of reading it
  // again.
  absl::StatusOr<ArtifactTensorIndex> tensor_index(int32_t target_device_id);
  static constexpr int32_t kNoTargetDevice = -1;
  // Keeps the index the scan read for the first tensor_index() miss.
  void adopt_scanned_index(ArtifactTensorIndex index);

  // The directory, opened once when it was scanned: the files below are named through its
  // descriptor's path, so they are looked up in what was opened for as long as the context lives;
  // the index is read through it too.
  std::shared_ptr<const common::PathBeneath> opened_directory;
  // For messages: as the caller named it (absolute, lexically normal), or where the directory lay
  // when it was opened if that name was a descriptor path ("/proc/self/fd/<n>"), which the
  // caller's descriptor names only as long as the caller keeps it, and a context may outlive the
  // call (the cache shares it).
  std::filesystem::path directory;
  std::vector<std::filesystem::path> data_files;
  std::vector<uint64_t> data_sizes;
  uint64_t total_bytes = 0;
  bool is_safetensors = false;
  bool has_descriptor = false;
  bool has_index_json = false;
  bool has_index_cbor = false;
  std::vector<SafetensorsFileEntry> safetensors_files;

 private:
  struct IndexCacheEntry {
    int32_t target_device_id;
    ArtifactTensorIndex index;
  };
  absl::Mutex index_mutex_;
  std::vector<IndexCacheEntry> index_cache_ ABSL_GUARDED_BY(index_mutex_);
  // Read by the scan, until a miss takes it.
  std::optional<ArtifactTensorIndex> scanned_index_ ABSL_GUARDED_BY(index_mutex_);
};

}  // namespace marrowgate::store::loader

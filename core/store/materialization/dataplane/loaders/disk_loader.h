#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/common/path_beneath.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"

namespace marrowgate::store {

// The artifact loader of a directory on local or shared disk: the daemon's own artifact
// directory (data partitions with descriptor, tensor index and verification metadata) or a
// directory of safetensors files. The directory is resolved and scanned once through the shared
// directory context; with require_artifact_descriptor a partition directory must carry a valid
// descriptor and a tensor index. Thread-safe (one mutex guards the state).
class DiskLoader final : public IArtifactLoader {
 public:
  struct Options {
    std::string artifact_dir;
    std::optional<uint64_t> expected_size_bytes;  // kept, not read
    bool require_artifact_descriptor = false;
    // O_DIRECT for the sources' direct writes and large partition reads: 0 automatic (a byte
    // space above 5 GiB), 1 always, 2 never.
    uint8_t direct_io_mode = 0;
    // The directory opened beneath its root: when set, everything is read through it (and it is
    // kept open as long as the loader), `artifact_dir` only names it.
    std::shared_ptr<const common::PathBeneath> directory;
  };

  explicit DiskLoader(Options options);

  absl::Status initialize() override;
  absl::StatusOr<uint64_t> size_bytes() override;
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override;
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> shared_context();

 private:
  absl::Status check_descriptor_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  Options options_ ABSL_GUARDED_BY(mu_);
  std::filesystem::path reading_dir_ ABSL_GUARDED_BY(mu_);  // what the directory is read through
  std::shared_ptr<loader::DiskArtifactContext> context_ ABSL_GUARDED_BY(mu_);
  uint64_t total_size_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> partition_paths_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> partition_sizes_ ABSL_GUARDED_BY(mu_);
  bool initialized_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace marrowgate::store

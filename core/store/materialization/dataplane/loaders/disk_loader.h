#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
// directory of safetensors files. The directory is resolved and scanned through the shared
// directory context; with require_artifact_descriptor a partition directory must carry a valid
// descriptor and a tensor index. Thread-safe (one mutex guards the state).
//
// The loader lives as long as its replica, but keeps the directory's files open only until it
// hands out a source: each source keeps what it reads through open (its files and the directory
// descriptor their paths name them in, or the context whose directory descriptor resolves their
// names) for as long as it lives, and the loader lets its own hold go. So a replica whose load has ended holds no descriptor of its artifact, however
// long it stays registered; the next open_source scans the directory again (from the context
// cache while another holder keeps it). A later scan that finds another byte space size is
// refused: what the replica's memory was sized for is gone. (Kept open for the replica's life, a
// loaded replica's directory and files took descriptors outside every bound: enough held loads
// left the daemon none to accept a connection or open another client's import with.)
class DiskLoader final : public IArtifactLoader {
 public:
  struct Options {
    std::string artifact_dir;
    std::optional<uint64_t> expected_size_bytes;  // kept, not read
    bool require_artifact_descriptor = false;
    // O_DIRECT for the sources' direct writes and large partition reads: 0 automatic (a byte
    // space above 5 GiB), 1 always, 2 never.
    uint8_t direct_io_mode = 0;
    // The directory opened beneath its root: when set, everything is read through it,
    // `artifact_dir` only names it. Kept open as long as the loader unless `reopen_directory` is
    // set.
    std::shared_ptr<const common::PathBeneath> directory;
    // Opens `directory` again beneath the same root, for a source asked for after the loader let
    // the first open go with its first source. Unset: `directory` stays open with the loader.
    std::function<absl::StatusOr<common::PathBeneath>()> reopen_directory;
  };

  explicit DiskLoader(Options options);

  absl::Status initialize() override;
  absl::StatusOr<uint64_t> size_bytes() override;
  // A source that holds the directory's context (its files) as long as it lives; the loader's
  // own hold ends here.
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override;
  // The directory's context, scanned again when the loader let it go; as with a source, the
  // caller holds it (the files) from here on and the loader's own hold ends.
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> shared_context();

 private:
  absl::Status initialize_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // `reading_dir`: what the directory is read through, for this scan only.
  absl::Status check_descriptor_(const std::filesystem::path& reading_dir)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The source over the scanned files (context_ set), holding what it reads through.
  std::unique_ptr<loader::SeekableSource> source_over_context_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Lets the context go (and the directory, when it can be opened again); the next scan must
  // find the same byte space size.
  void let_go_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  Options options_ ABSL_GUARDED_BY(mu_);
  // The scanned directory while the loader holds it: its paths name files through descriptors
  // it holds, so nothing of it is kept once it is let go.
  std::shared_ptr<loader::DiskArtifactContext> context_ ABSL_GUARDED_BY(mu_);
  uint64_t total_size_ ABSL_GUARDED_BY(mu_) = 0;
  bool initialized_ ABSL_GUARDED_BY(mu_) = false;  // scanned once: total_size_ is the size
};

}  // namespace marrowgate::store

#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The data sections of several safetensors files laid end to end (files in file-name order when
// built from paths; in the given, already placed order when built from directory context
// entries). Opened lazily; after opening read_at and direct_write run lock-free and concurrently.
// Direct writes pread straight into the destination windows, with O_DIRECT where file offset,
// address and length are aligned and the direct I/O mode selects it (0 automatic: a byte space
// above 5 GiB, 1 always, 2 never).
namespace marrowgate::store::loader {

class MultiSafetensorsSource final : public SeekableSource {
 public:
  explicit MultiSafetensorsSource(std::vector<std::filesystem::path> paths,
                                  uint8_t direct_io_mode = 0);
  explicit MultiSafetensorsSource(std::vector<SafetensorsFileEntry> entries,
                                  uint8_t direct_io_mode = 0);
  ~MultiSafetensorsSource() override;

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override;
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;
  // Runs of a mapped file come straight from its mapping; other files are read into scratch.
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override;
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override;

 private:
  struct OpenSafetensorsFile {
    int fd = -1;
    bool owns_fd = false;
    std::shared_ptr<SharedFileHandle> handle;
    uint64_t data_start = 0;
    uint64_t data_bytes = 0;
    uint64_t base_offset = 0;
    int direct_fd = -1;  // owned; -1 unless direct I/O is selected
  };

  absl::Status OpenFiles();
  void close_owned_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(open_mu_);
  // Reads [offset, offset + want) into dst; returns the bytes delivered (short when the files
  // end early) or a read error.
  absl::StatusOr<uint64_t> copy_(uint64_t offset, uint8_t* dst, uint64_t want);

  // The files holding [pos, ...): the first whose data ends after pos, or end().
  std::vector<OpenSafetensorsFile>::const_iterator file_at_(uint64_t pos) const;
  void open_direct_fds_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(open_mu_);

  std::vector<std::filesystem::path> paths_;
  const std::vector<SafetensorsFileEntry> file_entries_;
  const uint8_t direct_io_mode_;
  std::atomic<bool> direct_usable_{true};
  absl::Mutex open_mu_;
  // Filled under open_mu_ before opened_ is set; only read afterwards.
  std::vector<OpenSafetensorsFile> files_;
  uint64_t byte_space_size_ = 0;
  std::atomic<bool> opened_{false};
  absl::Mutex cursor_mu_;
  uint64_t cursor_ ABSL_GUARDED_BY(cursor_mu_) = 0;
};

}  // namespace marrowgate::store::loader

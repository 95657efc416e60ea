#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// An artifact stored as an ordered list of data files ("tensor.data_{}" partitions or one
// "tensor.data") read as one byte space. Large byte spaces are read with O_DIRECT through
// 512-byte aligned bounce buffers, falling back to buffered reads for good when a file system
// refuses direct I/O (EPERM, EINVAL, EOPNOTSUPP). Files are opened on the first read.
//
// Direct writes read straight into the destination windows: with direct I/O, the aligned part
// of each piece (file offset, address and length on 4096-byte boundaries) is read with O_DIRECT
// into the destination itself and only the rest through bounce buffers.
//
// Thread-safety: read_at and direct_write may run concurrently; each concurrent direct read takes a bounce buffer
// of its own from a free list (one is made at construction, more on demand), so no two reads
// ever share one. read serialises on the cursor.

namespace marrowgate::store::loader {

class FilePartitionSource final : public SeekableSource {
 public:
  struct Options {
    std::vector<std::string> partition_paths;
    std::vector<uint64_t> partition_sizes;  // logical bytes of each partition
    uint64_t total_size = 0;
    uint64_t aligned_buffer_bytes = 134217728;
    uint8_t direct_io_mode = 0;  // 0 automatic (over 5 GiB), 1 always, 2 never
    // Kept as long as the source: what the paths are resolved through (a directory context
    // whose descriptor they name), since the files are opened on the first read.
    std::shared_ptr<const void> keep_alive;
  };

  explicit FilePartitionSource(Options options);
  ~FilePartitionSource() override;

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return options_.total_size; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override;

  absl::Status OpenFiles();

  bool uses_direct_io() const { return use_direct_io_.load(); }
  std::string fallback_reason();

 private:
  struct OpenFile {
    int fd;
    uint64_t start;
    uint64_t end;  // exclusive
  };
  struct BounceBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint8_t* window = nullptr;  // first 512-aligned byte
    uint64_t window_bytes = 0;  // whole 512-byte blocks after `window`
  };

  absl::StatusOr<uint64_t> read_piece_(int fd, uint64_t file_offset, uint8_t* dst, uint64_t len);
  absl::StatusOr<uint64_t> read_direct_(int fd, uint64_t file_offset, uint8_t* dst, uint64_t len,
                                        BounceBuffer& buffer);
  std::unique_ptr<BounceBuffer> take_buffer_();
  void give_buffer_(std::unique_ptr<BounceBuffer> buffer);
  std::unique_ptr<BounceBuffer> make_buffer_() const;
  void close_all_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(files_mu_);

  const Options options_;
  absl::Mutex files_mu_;
  // Filled under files_mu_ before opened_ is set; read without the lock once opened.
  std::vector<OpenFile> files_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> use_direct_io_{false};
  std::atomic<bool> direct_into_destination_{true};  // cleared when the destination refuses it
  int fallback_errno_ ABSL_GUARDED_BY(files_mu_) = 0;
  std::string fallback_reason_ ABSL_GUARDED_BY(files_mu_);
  absl::Mutex buffers_mu_;
  std::vector<std::unique_ptr<BounceBuffer>> free_buffers_ ABSL_GUARDED_BY(buffers_mu_);
  absl::Mutex cursor_mu_;
  uint64_t cursor_ ABSL_GUARDED_BY(cursor_mu_) = 0;
};

}  // namespace marrowgate::store::loader

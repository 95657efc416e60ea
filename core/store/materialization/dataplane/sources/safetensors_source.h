#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The data section of one safetensors file as a byte space (byte 0 is the first byte after the
// JSON header). Opened lazily by the first operation; a failed open is retried by the next one.
// Built on a directory context entry it reads through the entry's shared handle (from its
// mapping when there is one) and never closes it. Direct writes pread straight into the
// destination windows, with O_DIRECT where file offset, address and length are aligned and the
// direct I/O mode selects it (0 automatic: above 5 GiB, 1 always, 2 never); the O_DIRECT
// descriptor is opened again from the file the source reads, never from its path.
namespace marrowgate::store::loader {

class SafetensorsSource final : public SeekableSource {
 public:
  explicit SafetensorsSource(std::filesystem::path path, uint8_t direct_io_mode = 0);
  explicit SafetensorsSource(SafetensorsFileEntry entry, uint8_t direct_io_mode = 0);
  ~SafetensorsSource() override;

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  // 0 (with a warning) when the file cannot be opened.
  uint64_t total_bytes() override;
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;
  const uint8_t* host_data() override;
  bool supports_direct_write() const override { return true; }
  // Writes source bytes [src_offset, + length) (clamped to the data) into the grant's windows
  // at dst_offset; returns the bytes written.
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override;

 private:
  absl::Status open_();
  // The descriptor reads go through (the entry's or our own).
  absl::StatusOr<int> read_fd_();
  // The O_DIRECT descriptor when the mode selects it, opened on first use through `read_fd` (the
  // descriptor this source reads, held as long as the source); -1 otherwise.
  int direct_fd_(int read_fd);

  const std::filesystem::path path_;
  const std::optional<SafetensorsFileEntry> entry_;
  const uint8_t direct_io_mode_;
  absl::Mutex open_mu_;
  int fd_ ABSL_GUARDED_BY(open_mu_) = -1;
  int direct_fd_value_ ABSL_GUARDED_BY(open_mu_) = -1;
  bool direct_fd_attempted_ ABSL_GUARDED_BY(open_mu_) = false;
  std::atomic<bool> direct_usable_{true};
  // Written once under open_mu_ before opened_ is set; read without the lock afterwards.
  uint64_t data_offset_ = 0;
  uint64_t data_size_ = 0;
  std::atomic<bool> opened_{false};
  absl::Mutex cursor_mu_;
  uint64_t cursor_ ABSL_GUARDED_BY(cursor_mu_) = 0;
};

}  // namespace marrowgate::store::loader

/*
 * Serves byte ranges of a safetensors data section by copy, by direct write into destination
 * windows, or as a host pointer. Every operation runs open_() first, which settles data_offset_
 * and data_size_; requests are then clamped to data_size_ and shifted by data_offset_ to become
 * file positions. The sequential read is read_at plus a cursor. Where both locks are held,
 * cursor_mu_ is taken before open_mu_, and that order must stay.
 */
#include "core/store/materialization/dataplane/sources/safetensors_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/sources/direct_read.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {

SafetensorsSource::SafetensorsSource(std::filesystem::path path, uint8_t direct_io_mode)
    : path_(std::move(path)), direct_io_mode_(direct_io_mode) {}

// path_ is declared before entry_, so it is initialized first and copies entry.path before the
// entry is moved from.
SafetensorsSource::SafetensorsSource(SafetensorsFileEntry entry, uint8_t direct_io_mode)
    : path_(entry.path), entry_(std::move(entry)), direct_io_mode_(direct_io_mode) {}

SafetensorsSource::~SafetensorsSource() {
  absl::MutexLock lock(&open_mu_);
  if (fd_ >= 0) ::close(fd_);
  if (direct_fd_value_ >= 0) ::close(direct_fd_value_);
}

absl::Status SafetensorsSource::open_() {
  // The acquire load pairs with the release stores below: a thread that sees true also sees the
  // final data_offset_ and data_size_ without locking.
  if (opened_.load(std::memory_order_acquire)) return absl::OkStatus();
  absl::MutexLock lock(&open_mu_);
  // Another thread may have finished opening while this one waited for the lock; opening again
  // would overwrite fd_ and leak its descriptor.
  if (opened_.load(std::memory_order_relaxed)) return absl::OkStatus();
  // An entry already carries its layout, so no file is touched here; a null handle only shows up
  // later, in read_fd_().
  if (entry_.has_value()) {
    data_offset_ = entry_->data_start;
    data_size_ = entry_->data_bytes;
    opened_.store(true, std::memory_order_release);
    return absl::OkStatus();
  }
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("Failed to open ", path_.string()));
  auto layout = read_safetensors_header_info(fd, path_.string());
  absl::Status status = layout.status();
  if (status.ok()) status = check_safetensors_header(fd, layout->header_len, path_.string());
  // Members are still untouched at this point, so closing the local descriptor is the whole
  // cleanup and the next call starts afresh.
  if (!status.ok()) {
    ::close(fd);
    return status;
  }
  fd_ = fd;
  data_offset_ = layout->data_start;
  data_size_ = layout->data_bytes;
  opened_.store(true, std::memory_order_release);
  return absl::OkStatus();
}

absl::StatusOr<int> SafetensorsSource::read_fd_() {
  if (entry_.has_value()) {
    if (entry_->handle == nullptr) {
      return absl::FailedPreconditionError(
          absl::StrCat("SafetensorsSource entry has no file handle: ", path_.string()));
    }
    return entry_->handle->fd;
  }
  absl::MutexLock lock(&open_mu_);
  return fd_;
}

// The O_DIRECT descriptor is a second open of the file this source reads, through the descriptor
// it holds, never by its path: an entry's path names the file through the scan's descriptor of
// its directory, and a path given by the caller may name another file by now (one renamed over
// it); opened by name, the direct reads would copy that other file's bytes into the load.
int SafetensorsSource::direct_fd_(int read_fd) {
  absl::MutexLock lock(&open_mu_);
  // The flag is set whatever the outcome, so a refused or unselected direct open is not tried
  // again for each write. The choice depends on data_size_, hence open_() must have succeeded
  // before.
  if (!direct_fd_attempted_) {
    direct_fd_attempted_ = true;
    if (direct_io_selected(direct_io_mode_, data_size_)) {
      direct_fd_value_ = open_direct(absl::StrCat("/proc/self/fd/", read_fd).c_str());
    }
  }
  return direct_fd_value_;
}

absl::StatusOr<uint64_t> SafetensorsSource::read_at(uint64_t offset, void* dst, uint64_t len) {
  MG_RETURN_IF_ERROR(open_());
  // Tested before the subtraction, which would wrap for an offset past the end. With data_size_
  // 100, offset 90 and len 64 give n = 10, and offset 100 gives 0.
  if (offset >= data_size_) return 0;
  const uint64_t n = std::min(data_size_ - offset, len);
  if (n == 0) return 0;
  if (entry_.has_value() && entry_->handle != nullptr) {
    if (const uint8_t* map = entry_->handle->mapping()) {
      std::memcpy(dst, map + data_offset_ + offset, n);
      return n;
    }
  }
  MG_ASSIGN_OR_RETURN(int fd, read_fd_());
  MG_ASSIGN_OR_RETURN(uint64_t got, pread_full(fd, dst, n, data_offset_ + offset));
  // n is already clamped, so fewer bytes mean the file ends before its recorded layout does;
  // returning the short count would pass for a normal end of data.
  if (got < n) return absl::DataLossError("SafetensorsSource short read before expected EOF");
  return n;
}

absl::StatusOr<uint64_t> SafetensorsSource::direct_write(uint64_t src_offset, uint64_t dst_offset,
                                                         uint64_t length,
                                                         const DirectWriteGrant& grant) {
  MG_RETURN_IF_ERROR(open_());
  if (src_offset >= data_size_) return 0;
  const uint64_t n = std::min(data_size_ - src_offset, length);
  // Unlike read_at, this path ignores the entry's mapping and needs a descriptor even for a mapped
  // file.
  MG_ASSIGN_OR_RETURN(int fd, read_fd_());
  const int direct_fd = direct_fd_(fd);
  // Takes absolute file offsets: data_offset_ is already added by the caller below.
  auto buffered = [fd](uint64_t off, uint8_t* to, uint64_t len) {
    return pread_full(fd, to, len, off);
  };
  MG_RETURN_IF_ERROR(for_each_window_piece(
      grant, dst_offset, n, [&](uint8_t* to, uint64_t done, uint64_t m) -> absl::Status {
        // With data_offset_ 1000, src_offset 200 and a first piece of 100 bytes, the second piece
        // has done = 100 and reads from file offset 1300. direct_usable_ is shared by all direct
        // writes of this source.
        MG_ASSIGN_OR_RETURN(uint64_t got, read_file_into(direct_fd, data_offset_ + src_offset + done,
                                                         to, m, buffered, &direct_usable_));
        if (got < m) return absl::DataLossError("SafetensorsSource short read before expected EOF");
        return absl::OkStatus();
      },
      /*in_place_when_warm=*/true));
  return n;
}

absl::StatusOr<uint64_t> SafetensorsSource::read(void* dst, uint64_t len) {
  absl::MutexLock lock(&cursor_mu_);
  // The lock is held across the read, so concurrent callers get consecutive ranges; a failed read
  // returns before the cursor moves, and the next call asks for the same bytes.
  MG_ASSIGN_OR_RETURN(uint64_t n, read_at(cursor_, dst, len));
  cursor_ += n;
  return n;
}

uint64_t SafetensorsSource::total_bytes() {
  absl::Status status = open_();
  if (!status.ok()) {
    LOG(WARNING) << "SafetensorsSource: OpenFile failed in total_bytes: " << status;
    return 0;
  }
  return data_size_;
}

// Null covers a failed open, a source built from a path and an entry without a mapping alike, and
// no error is reported; read_at is the way to get the bytes or the reason.
const uint8_t* SafetensorsSource::host_data() {
  if (!open_().ok() || !entry_.has_value() || entry_->handle == nullptr) return nullptr;
  const uint8_t* map = entry_->handle->mapping();
  return map == nullptr ? nullptr : map + data_offset_;
}

}  // namespace marrowgate::store::loader

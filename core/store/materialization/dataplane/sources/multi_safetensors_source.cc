/*
 * Joins the data sections of several safetensors files into one byte space, leaving out their
 * headers. Each access first goes through OpenFiles, which builds the table of files once and
 * publishes it through opened_. After that, file_at_ maps a position to its file, and the read
 * loops cut the range at file ends, turning each position into data_start plus the distance from
 * the file's base_offset. A range that hits a gap or runs out of file data ends in a data-loss
 * error. The sequential cursor has a lock of its own, apart from the one for opening.
 */
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"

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
namespace {

absl::Status short_read() {
  return absl::DataLossError("MultiSafetensorsSource short read before expected EOF");
}

}  // namespace

MultiSafetensorsSource::MultiSafetensorsSource(std::vector<std::filesystem::path> paths,
                                               uint8_t direct_io_mode)
    : paths_(std::move(paths)), direct_io_mode_(direct_io_mode) {}

// With entries, paths_ stays empty; OpenFiles picks its branch by whether there are entries. An
// empty entry list therefore ends in the same invalid-argument error as an empty path list.
MultiSafetensorsSource::MultiSafetensorsSource(std::vector<SafetensorsFileEntry> entries,
                                               uint8_t direct_io_mode)
    : file_entries_(std::move(entries)), direct_io_mode_(direct_io_mode) {}

MultiSafetensorsSource::~MultiSafetensorsSource() {
  absl::MutexLock lock(&open_mu_);
  close_owned_();
}

// Closes the descriptors opened here and leaves those borrowed from a shared handle open. Setting
// both fields to -1 makes a second call harmless, which matters because the failure paths of
// OpenFiles and the destructor both come through here.
void MultiSafetensorsSource::close_owned_() {
  for (OpenSafetensorsFile& f : files_) {
    if (f.owns_fd && f.fd >= 0) ::close(f.fd);
    if (f.direct_fd >= 0) ::close(f.direct_fd);
    f.fd = -1;
    f.direct_fd = -1;
  }
}

// The O_DIRECT descriptor is a second open of the very file the source reads, reopened through
// its open descriptor, never by its path: an entry's path is the scan's descriptor path of its
// directory, which may be closed or name another directory by now (one holding a file of the
// same name), and the direct reads would then copy that other file's bytes.
void MultiSafetensorsSource::open_direct_fds_() {
  // The choice depends on byte_space_size_, so OpenFiles must set the size before it calls this.
  if (!direct_io_selected(direct_io_mode_, byte_space_size_)) return;
  for (OpenSafetensorsFile& f : files_) {
    // An entry without a descriptor has nothing to reopen; its direct_fd stays -1.
    if (f.fd < 0) continue;
    f.direct_fd = open_direct(absl::StrCat("/proc/self/fd/", f.fd).c_str());
  }
}

absl::Status MultiSafetensorsSource::OpenFiles() {
  // The acquire load pairs with the release store at the end of opening: a thread that sees true
  // also sees the finished files_ and byte_space_size_, without taking the lock. The second check,
  // under the lock, stops threads that waited there from opening everything again.
  if (opened_.load(std::memory_order_acquire)) return absl::OkStatus();
  absl::MutexLock lock(&open_mu_);
  if (opened_.load(std::memory_order_relaxed)) return absl::OkStatus();
  files_.clear();
  byte_space_size_ = 0;
  if (!file_entries_.empty()) {
    for (const SafetensorsFileEntry& e : file_entries_) {
      // owns_fd is false because the descriptor belongs to the shared handle; the copy of the
      // handle pointer kept here holds it alive as long as the table entry.
      files_.push_back({e.handle != nullptr ? e.handle->fd : -1, false, e.handle, e.data_start,
                        e.data_bytes, e.base_offset});
      // Entries carry their own base offsets, so the size is the furthest end and not the sum.
      // Entries of 100 bytes at 0 and 50 bytes at 200 give 250, and a read inside the gap from 100
      // to 200 fails as a short read.
      byte_space_size_ = std::max(byte_space_size_, e.base_offset + e.data_bytes);
    }
    open_direct_fds_();
    opened_.store(true, std::memory_order_release);
    return absl::OkStatus();
  }
  if (paths_.empty()) return absl::InvalidArgumentError("No safetensors files provided");
  // Sorting paths_ in place, before anything is opened, keeps paths_[i] and files_[i] the same
  // file in the loop below. The stable sort leaves files of equal name in different directories in
  // the order given.
  std::stable_sort(paths_.begin(), paths_.end(),
                   [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  for (const auto& path : paths_) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // errno is saved first because the close calls of the cleanup may overwrite it.
      const int err = errno;
      close_owned_();
      files_.clear();
      return absl::ErrnoToStatus(err, absl::StrCat("Failed to open ", path.string()));
    }
    // The three zeros are data_start, data_bytes and base_offset, filled in below once the header
    // is read.
    files_.push_back({fd, true, nullptr, 0, 0, 0});
  }
  absl::Status status;
  uint64_t base = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    OpenSafetensorsFile& f = files_[i];
    const std::string path = paths_[i].string();
    auto info = read_safetensors_header_info(f.fd, path);
    if (!info.ok()) {
      status = info.status();
      break;
    }
    status = check_safetensors_header(f.fd, info->header_len, path);
    if (!status.ok()) break;
    f.data_start = info->data_start;
    f.data_bytes = info->data_bytes;
    // Each file starts where the previous data ended: data sizes of 100, 0 and 50 give bases 0,
    // 100 and 100, and a byte space of 150.
    f.base_offset = base;
    base += info->data_bytes;
  }
  // A failure closes and drops all files and leaves opened_ false, so the next call starts over
  // from an empty table.
  if (!status.ok()) {
    close_owned_();
    files_.clear();
    return status;
  }
  byte_space_size_ = base;
  open_direct_fds_();
  // This must come last: once it is true, readers use the table without the lock, so nothing may
  // change it afterwards.
  opened_.store(true, std::memory_order_release);
  return absl::OkStatus();
}

std::vector<MultiSafetensorsSource::OpenSafetensorsFile>::const_iterator
MultiSafetensorsSource::file_at_(uint64_t pos) const {
  // The binary search needs the files ordered by the end of their data. Empty files are skipped:
  // with ends at 100, 100 and 150, position 100 finds the third file. The result may still begin
  // after pos when there is a gap, so callers also compare pos with its base_offset.
  return std::upper_bound(
      files_.begin(), files_.end(), pos,
      [](uint64_t p, const OpenSafetensorsFile& f) { return p < f.base_offset + f.data_bytes; });
}

absl::StatusOr<uint64_t> MultiSafetensorsSource::direct_write(uint64_t src_offset,
                                                              uint64_t dst_offset, uint64_t length,
                                                              const DirectWriteGrant& grant) {
  MG_RETURN_IF_ERROR(OpenFiles());
  if (src_offset >= byte_space_size_) return 0;
  const uint64_t n = std::min(byte_space_size_ - src_offset, length);
  MG_RETURN_IF_ERROR(for_each_window_piece(
      grant, dst_offset, n, [&](uint8_t* to, uint64_t done, uint64_t m) -> absl::Status {
        uint64_t pos = src_offset + done;
        // One window piece may span several files. With files of 100 and 50 bytes, pos 90 and m
        // 30, the first round reads 10 bytes from the first file and the second round 20 from the
        // next.
        for (uint64_t put = 0; put < m;) {
          auto it = file_at_(pos);
          if (it == files_.end() || pos < it->base_offset) return short_read();
          if (it->fd < 0) {
            return absl::FailedPreconditionError(
                "shared safetensors segment is missing a file handle");
          }
          const uint64_t piece = std::min(it->base_offset + it->data_bytes - pos, m - put);
          const int fd = it->fd;
          auto buffered = [fd](uint64_t off, uint8_t* into, uint64_t len) {
            return pread_full(fd, into, len, off);
          };
          MG_ASSIGN_OR_RETURN(uint64_t got,
                              read_file_into(it->direct_fd, it->data_start + (pos - it->base_offset),
                                             to + put, piece, buffered, &direct_usable_));
          if (got < piece) return short_read();
          put += piece;
          pos += piece;
        }
        return absl::OkStatus();
      },
      /*in_place_when_warm=*/true));
  return n;
}

// Takes each chunk from the file's mapping when there is one and from its descriptor otherwise. A
// partial read just continues at the new position, while a read of 0 bytes inside the data section
// is an error, which also keeps the loop from spinning.
absl::StatusOr<uint64_t> MultiSafetensorsSource::copy_(uint64_t pos, uint8_t* dst, uint64_t want) {
  uint64_t done = 0;
  while (done < want) {
    auto it = file_at_(pos);
    if (it == files_.end() || pos < it->base_offset) break;
    const uint64_t chunk = std::min(it->base_offset + it->data_bytes - pos, want - done);
    const uint64_t in_file = pos - it->base_offset;
    const uint8_t* map = it->handle != nullptr ? it->handle->mapping() : nullptr;
    if (map != nullptr) {
      // data_start is added here too, because the mapping is addressed from the start of the file,
      // header included.
      std::memcpy(dst + done, map + it->data_start + in_file, chunk);
      done += chunk;
      pos += chunk;
      continue;
    }
    MG_ASSIGN_OR_RETURN(uint64_t got,
                        pread_full(it->fd, dst + done, chunk, it->data_start + in_file));
    if (got == 0) return short_read();
    done += got;
    pos += got;
  }
  return done;
}

absl::StatusOr<uint64_t> MultiSafetensorsSource::read_at(uint64_t offset, void* dst, uint64_t len) {
  MG_RETURN_IF_ERROR(OpenFiles());
  if (offset >= byte_space_size_) return 0;
  const uint64_t want = std::min(byte_space_size_ - offset, len);
  MG_ASSIGN_OR_RETURN(uint64_t done, copy_(offset, static_cast<uint8_t*>(dst), want));
  if (done != want) return short_read();
  return want;
}

absl::StatusOr<uint64_t> MultiSafetensorsSource::read_runs_at(uint64_t offset, uint64_t len,
                                                              uint8_t* scratch,
                                                              uint64_t scratch_len,
                                                              RunConsumer consume) {
  MG_RETURN_IF_ERROR(OpenFiles());
  if (scratch == nullptr || scratch_len == 0) {
    return absl::InvalidArgumentError("read_runs_at needs a scratch buffer");
  }
  if (offset >= byte_space_size_) return 0;
  const uint64_t want = std::min(byte_space_size_ - offset, len);
  uint64_t pos = offset;
  for (uint64_t done = 0; done < want;) {
    auto it = file_at_(pos);
    if (it == files_.end() || pos < it->base_offset) return short_read();
    const uint64_t chunk = std::min(it->base_offset + it->data_bytes - pos, want - done);
    const uint64_t at = it->data_start + (pos - it->base_offset);
    // A file is read into the scratch buffer even when it is mapped: hashing straight from the
    // mapping walks cold pages of it one TLB miss after another, and on these hosts that costs
    // more than the kernel's copy into a buffer that stays in cache.
    const uint8_t* map = it->handle != nullptr ? it->handle->mapping() : nullptr;
    if (map != nullptr && it->fd < 0) {
      // This run is the whole chunk and may be longer than scratch_len, so a consumer must not
      // assume that limit.
      consume(map + at, chunk);
    } else {
      for (uint64_t put = 0; put < chunk;) {
        const uint64_t n = std::min(chunk - put, scratch_len);
        MG_ASSIGN_OR_RETURN(uint64_t got, pread_full(it->fd, scratch, n, at + put));
        if (got < n) return short_read();
        consume(scratch, n);
        put += n;
      }
    }
    done += chunk;
    pos += chunk;
  }
  return want;
}

absl::StatusOr<uint64_t> MultiSafetensorsSource::read(void* dst, uint64_t len) {
  MG_RETURN_IF_ERROR(OpenFiles());
  // The lock is held across the copy, so concurrent sequential reads get consecutive ranges that
  // do not overlap.
  absl::MutexLock lock(&cursor_mu_);
  if (cursor_ >= byte_space_size_) return 0;
  const uint64_t want = std::min(byte_space_size_ - cursor_, len);
  MG_ASSIGN_OR_RETURN(uint64_t done, copy_(cursor_, static_cast<uint8_t*>(dst), want));
  // The cursor moves before the short-read check, so it also passes bytes that were copied when
  // the call then fails.
  cursor_ += done;
  if (done != want) return short_read();
  return done;
}

uint64_t MultiSafetensorsSource::total_bytes() {
  // The signature has no room for an error, so a failed open shows as size 0; later calls try to
  // open again.
  absl::Status status = OpenFiles();
  if (!status.ok()) {
    LOG(WARNING) << "MultiSafetensorsSource: OpenFiles failed in total_bytes: " << status;
    return 0;
  }
  return byte_space_size_;
}

}  // namespace marrowgate::store::loader

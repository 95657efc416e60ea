/*
 * Presents a list of partition files as one continuous byte range, read by offset, from a cursor,
 * or straight into granted destination windows. Each of these paths first goes through OpenFiles,
 * which builds the table of descriptors and ranges once under files_mu_ and publishes it through
 * opened_; afterwards the table is searched without a lock. With O_DIRECT in use, unaligned
 * requests pass through pooled, block-aligned bounce buffers. If such an open is refused, the
 * whole source changes to ordinary reads.
 */
#include "core/store/materialization/dataplane/sources/file_partition_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/sources/direct_read.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

// Offsets, lengths and addresses of the bounce-buffer reads are multiples of this. Reads straight
// into a destination use the larger kDirectIoAlignment instead.
constexpr uint64_t kBlock = 512;

}  // namespace

FilePartitionSource::FilePartitionSource(Options options) : options_(std::move(options)) {
  // No file is opened yet. The choice made here can later change only from direct to ordinary, in
  // OpenFiles. One buffer is made up front so the first direct read finds the pool filled.
  const bool direct = direct_io_selected(options_.direct_io_mode, options_.total_size);
  use_direct_io_.store(direct);
  if (direct) free_buffers_.push_back(make_buffer_());
}

FilePartitionSource::~FilePartitionSource() {
  // close_all_ expects files_mu_ to be held. Reads don't hold that lock, so they must have
  // finished before the source is destroyed.
  absl::MutexLock lock(&files_mu_);
  close_all_();
}

std::unique_ptr<FilePartitionSource::BounceBuffer> FilePartitionSource::make_buffer_() const {
  auto buffer = std::make_unique<BounceBuffer>();
  // The spare block pays for moving the start up to a boundary. With 4096 buffer bytes and a base
  // address of 1000, 4608 bytes are allocated, the window starts at 1024, and the 4584 bytes left
  // round down to a window of 4096.
  const uint64_t bytes = options_.aligned_buffer_bytes + kBlock;
  buffer->bytes = std::make_unique<uint8_t[]>(bytes);
  const uintptr_t base = reinterpret_cast<uintptr_t>(buffer->bytes.get());
  const uintptr_t aligned = (base + kBlock - 1) / kBlock * kBlock;
  buffer->window = reinterpret_cast<uint8_t*>(aligned);
  buffer->window_bytes = (bytes - (aligned - base)) / kBlock * kBlock;
  return buffer;
}

std::unique_ptr<FilePartitionSource::BounceBuffer> FilePartitionSource::take_buffer_() {
  {
    // The lock ends before make_buffer_ runs, so an allocation doesn't hold up other readers. An
    // empty pool never blocks: it grows to the peak number of simultaneous direct reads and keeps
    // those buffers until the source is destroyed.
    absl::MutexLock lock(&buffers_mu_);
    if (!free_buffers_.empty()) {
      auto buffer = std::move(free_buffers_.back());
      free_buffers_.pop_back();
      return buffer;
    }
  }
  return make_buffer_();
}

void FilePartitionSource::give_buffer_(std::unique_ptr<BounceBuffer> buffer) {
  absl::MutexLock lock(&buffers_mu_);
  free_buffers_.push_back(std::move(buffer));
}

// Call with files_mu_ held. Resetting opened_ lets a later OpenFiles start from an empty table
// after a failure.
void FilePartitionSource::close_all_() {
  for (const OpenFile& f : files_) ::close(f.fd);
  files_.clear();
  opened_.store(false);
}

// Returns a copy made under the lock; it is empty unless opening fell back from O_DIRECT.
std::string FilePartitionSource::fallback_reason() {
  absl::MutexLock lock(&files_mu_);
  return fallback_reason_;
}

absl::Status FilePartitionSource::OpenFiles() {
  // This acquire load pairs with the release store at the end, so a thread that sees true also
  // sees the finished files_. The second check, under the mutex, catches a thread that waited
  // while another did the opening.
  if (opened_.load(std::memory_order_acquire)) return absl::OkStatus();
  absl::MutexLock lock(&files_mu_);
  if (opened_.load(std::memory_order_relaxed)) return absl::OkStatus();
  fallback_errno_ = 0;
  fallback_reason_.clear();
  const auto& paths = options_.partition_paths;
  LOG(INFO) << "FilePartitionSource::OpenFiles opening " << paths.size()
            << " partition files, total_size=" << options_.total_size;
  if (paths.empty()) {
    // No paths and a total of zero is a valid empty source.
    if (options_.total_size > 0) return absl::InvalidArgumentError("No partition paths provided");
    opened_.store(true, std::memory_order_release);
    return absl::OkStatus();
  }
  // The loop below indexes partition_sizes by the path's position: a shorter list would be read
  // past its end.
  if (options_.partition_sizes.size() != paths.size()) {
    return absl::InvalidArgumentError("partition_paths and partition_sizes differ in length");
  }
  files_.reserve(paths.size());
  uint64_t start = 0;
  for (size_t i = 0; i < paths.size();) {
    const bool direct = use_direct_io_.load();
    int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd < 0) {
      // errno is saved first because the close calls in close_all_ may overwrite it.
      const int err = errno;
      close_all_();
      // Files already opened carry O_DIRECT too, so all are closed and the loop starts again from
      // the first path and offset zero. This happens at most once per call, since the flag is then
      // false.
      if (direct && (err == EPERM || err == EINVAL || err == EOPNOTSUPP)) {
        LOG(INFO) << "FilePartitionSource::OpenFiles falling back from O_DIRECT due to errno="
                  << err;
        use_direct_io_.store(false);
        fallback_errno_ = err;
        fallback_reason_ = absl::StrCat("open_o_direct_failed_errno=", err);
        start = 0;
        i = 0;
        continue;
      }
      return absl::ErrnoToStatus(err, "Failed to open partition(s)");
    }
    // Ranges are half open and come from the configured sizes, not from the files themselves:
    // sizes 100 and 50 give [0, 100) and [100, 150).
    files_.push_back({fd, start, start + options_.partition_sizes[i]});
    start += options_.partition_sizes[i];
    ++i;
  }
  opened_.store(true, std::memory_order_release);
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> FilePartitionSource::read_direct_(int fd, uint64_t file_offset,
                                                           uint8_t* dst, uint64_t len,
                                                           BounceBuffer& buffer) {
  uint64_t got = 0;
  while (got < len) {
    // Widens the request to whole blocks. For offset 1000 and 100 bytes, head is 488 and span
    // 1024, so the read starts at 512 and the wanted bytes lie at window + 488.
    const uint64_t head = (file_offset + got) % kBlock;
    uint64_t want = std::min(options_.aligned_buffer_bytes, len - got);
    uint64_t span = (head + want + kBlock - 1) / kBlock * kBlock;
    if (span > buffer.window_bytes) {
      // A guard: the window holds aligned_buffer_bytes rounded down to whole blocks and head is
      // under one block, so with the one caller's buffer size (megabytes) this is never reached.
      if (head >= buffer.window_bytes) return absl::InternalError("Aligned buffer too small");
      want = buffer.window_bytes - head;
      span = (head + want + kBlock - 1) / kBlock * kBlock;
    }
    ssize_t r;
    do {
      r = ::pread(fd, buffer.window, span, static_cast<off_t>(file_offset + got - head));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return absl::ErrnoToStatus(errno, "Failed to read partition");
    const uint64_t count = static_cast<uint64_t>(r);
    // The file ended at or before the first wanted byte, so what has been gathered so far is
    // returned.
    if (count <= head) break;
    // Block rounding can bring in bytes beyond the request; they are cut off here so that dst is
    // not overrun.
    const uint64_t n = std::min(want, count - head);
    std::memcpy(dst + got, buffer.window + head, n);
    got += n;
    if (n == 0) break;
  }
  return got;
}

absl::StatusOr<uint64_t> FilePartitionSource::read_piece_(int fd, uint64_t file_offset,
                                                          uint8_t* dst, uint64_t len) {
  // Descriptors were opened to match this flag. Without O_DIRECT this is a single pread that may
  // return fewer bytes than asked, and read_at loops to make up the rest.
  if (!use_direct_io_.load()) {
    ssize_t r;
    do {
      r = ::pread(fd, dst, len, static_cast<off_t>(file_offset));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return absl::ErrnoToStatus(errno, "Failed to read partition");
    return static_cast<uint64_t>(r);
  }
  std::unique_ptr<BounceBuffer> buffer = take_buffer_();
  auto got = read_direct_(fd, file_offset, dst, len, *buffer);
  // The buffer goes back to the pool whether the read succeeded or failed, as got carries the
  // status.
  give_buffer_(std::move(buffer));
  return got;
}

absl::StatusOr<uint64_t> FilePartitionSource::read_at(uint64_t offset, void* dst_void,
                                                      uint64_t len) {
  MG_RETURN_IF_ERROR(OpenFiles());
  if (offset >= options_.total_size) return 0;
  // Finds the first file whose end lies past offset. With ends 100 and 150, offset 99 picks the
  // first file and offset 100 the second. An empty partition is never picked, because its end
  // equals its start.
  auto it = std::upper_bound(files_.begin(), files_.end(), offset,
                             [](uint64_t off, const OpenFile& f) { return off < f.end; });
  if (it == files_.end()) return absl::InternalError("Invalid offset");
  auto* dst = static_cast<uint8_t*>(dst_void);
  const uint64_t n = std::min(options_.total_size - offset, len);
  uint64_t done = 0;
  while (done < n && it != files_.end()) {
    const uint64_t piece = std::min(it->end - offset, n - done);
    MG_ASSIGN_OR_RETURN(uint64_t got, read_piece_(it->fd, offset - it->start, dst + done, piece));
    // A file shorter than its configured size is an error, not a short result. A successful count
    // is therefore below len only when the request was clipped at total_size.
    if (got == 0) return absl::DataLossError("FilePartitionSource short read before expected EOF");
    // Advances by what was really read, so a short read resumes in the same file; the next file is
    // taken only when this range is used up.
    offset += got;
    done += got;
    while (it != files_.end() && offset >= it->end) ++it;
  }
  if (done != n) return absl::DataLossError("FilePartitionSource short read before expected EOF");
  return n;
}

absl::StatusOr<uint64_t> FilePartitionSource::direct_write(uint64_t src_offset,
                                                           uint64_t dst_offset, uint64_t length,
                                                           const DirectWriteGrant& grant) {
  MG_RETURN_IF_ERROR(OpenFiles());
  if (src_offset >= options_.total_size) return 0;
  const uint64_t n = std::min(options_.total_size - src_offset, length);
  const bool direct = use_direct_io_.load();
  MG_RETURN_IF_ERROR(for_each_window_piece(
      grant, dst_offset, n, [&](uint8_t* to, uint64_t done, uint64_t m) -> absl::Status {
        // The position and file are worked out again for each window piece, so a piece depends on
        // its own done value and not on the pieces handled before it.
        uint64_t offset = src_offset + done;
        auto it = std::upper_bound(files_.begin(), files_.end(), offset,
                                   [](uint64_t off, const OpenFile& f) { return off < f.end; });
        for (uint64_t put = 0; put < m;) {
          if (it == files_.end()) {
            return absl::DataLossError("FilePartitionSource short read before expected EOF");
          }
          const uint64_t piece = std::min(it->end - offset, m - put);
          const int fd = it->fd;
          // Serves as the buffered reader even when fd was opened with O_DIRECT, because
          // read_piece_ then goes through a bounce buffer and accepts any alignment.
          auto rest = [this, fd](uint64_t off, uint8_t* into, uint64_t len) {
            return read_piece_(fd, off, into, len);
          };
          // A refused read into the destination clears direct_into_destination_ alone. Later
          // pieces and calls then skip that route, while use_direct_io_ and the bounce buffers
          // stay in force.
          MG_ASSIGN_OR_RETURN(uint64_t got,
                              read_file_into(direct ? fd : -1, offset - it->start, to + put, piece,
                                             rest, &direct_into_destination_));
          if (got < piece) {
            return absl::DataLossError("FilePartitionSource short read before expected EOF");
          }
          put += piece;
          offset += piece;
          while (it != files_.end() && offset >= it->end) ++it;
        }
        return absl::OkStatus();
      },
      /*in_place_when_warm=*/true));
  return n;
}

absl::StatusOr<uint64_t> FilePartitionSource::read(void* dst, uint64_t len) {
  MG_RETURN_IF_ERROR(OpenFiles());
  // Held across the whole read, so concurrent callers get consecutive, non-overlapping ranges.
  // read_at doesn't take this lock and leaves the cursor alone.
  absl::MutexLock lock(&cursor_mu_);
  const uint64_t total = options_.total_size;
  if (cursor_ >= total) {
    LOG(INFO) << "FilePartitionSource::read returning EOF, current_offset=" << cursor_
              << ", total_size=" << total;
    return 0;
  }
  const uint64_t want = std::min(total - cursor_, len);
  LOG(INFO) << "FilePartitionSource::read reading from offset " << cursor_ << ", size " << want
            << ", total_size=" << total;
  auto got = read_at(cursor_, dst, want);
  // On failure the cursor stays put, so the next call tries the same range again, though dst may
  // already be partly written.
  if (!got.ok()) {
    LOG(ERROR) << "FilePartitionSource::read failed: " << got.status();
    return got.status();
  }
  cursor_ += *got;
  LOG(INFO) << "FilePartitionSource::read successfully read " << *got << " bytes, new offset "
            << cursor_;
  return *got;
}

}  // namespace marrowgate::store::loader

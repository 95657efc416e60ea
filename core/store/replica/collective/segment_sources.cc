/*
 * Serves a read at a logical offset by finding the segment that holds it, turning the offset into
 * a position in that segment's file, and repeating until the request is filled or fails. Both
 * sources sort their segments first, since the lookup is a binary search, and clip requests to the
 * largest segment end. The buffered source hands a piece straight to pread_full; the direct one
 * goes through read_piece_, which chooses between the caller's memory, per-thread scratch and a
 * buffered tail. Sequential reads use the same positioned path under a mutex, and the cursor moves
 * only on success.
 */
#include "core/store/replica/collective/segment_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/sources/direct_read.h"

namespace marrowgate::store::replica {
namespace {

// Exclusive end in the logical byte space, not a position in the file.
uint64_t end_of(const SafetensorsSegment& s) { return s.base_offset + s.data_bytes; }

void sort_by_logical_offset(std::vector<SafetensorsSegment>& segments) {
  std::sort(segments.begin(), segments.end(),
            [](const SafetensorsSegment& a, const SafetensorsSegment& b) {
              return a.base_offset < b.base_offset;
            });
}

// With a = 4096, 5000 rounds down to 4096 and up to 8192; multiples of a stay as they are. a must
// not be 0.
uint64_t round_down(uint64_t x, uint64_t a) { return x / a * a; }
uint64_t round_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

// The calling thread's aligned scratch for unaligned O_DIRECT windows: it grows, never shrinks,
// and is freed when the thread exits.
struct DirectScratch {
  void* data = nullptr;
  uint64_t capacity = 0;
  uint64_t alignment = 0;
  ~DirectScratch() { std::free(data); }
};
// One buffer per thread lets concurrent read_at calls use scratch without a lock.
thread_local DirectScratch direct_scratch;

// The returned pointer holds only until the same thread's next call, which may free the buffer.
absl::StatusOr<uint8_t*> scratch_of(uint64_t bytes, uint64_t alignment) {
  DirectScratch& s = direct_scratch;
  if (s.data == nullptr || s.capacity < bytes || s.alignment % alignment != 0) {
    void* grown = nullptr;
    // Taking the larger of old and new for both values keeps the buffer fit for earlier callers.
    // posix_memalign accepts only powers of two, so the larger alignment is also a multiple of the
    // smaller.
    const uint64_t a = std::max(alignment, s.alignment);
    const uint64_t n = std::max(bytes, s.capacity);
    if (int err = ::posix_memalign(&grown, a, n); err != 0) {
      return common::errno_status(err, "posix_memalign failed for O_DIRECT scratch");
    }
    // The old buffer goes only once the new one exists, so a failed allocation leaves it usable.
    // Its contents are not carried over, as each use fills the scratch afresh.
    std::free(s.data);
    s.data = grown;
    s.capacity = n;
    s.alignment = a;
  }
  return static_cast<uint8_t*>(s.data);
}

// The direct-I/O alignment of the open file `fd`, from statx.
uint64_t alignment_of(int fd) {
#ifdef STATX_DIOALIGN
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) == 0) {
    // The mask tells whether the file system filled in the alignment fields; if statx itself
    // fails, the fallback below applies.
    return direct_io_alignment((st.stx_mask & STATX_DIOALIGN) != 0, st.stx_dio_mem_align,
                               st.stx_dio_offset_align);
  }
#endif
  return direct_io_alignment(false, 0, 0);
}

// A descriptor opened O_DIRECT on the file `handle` holds open: through /proc/self/fd, which
// names that very file whatever happened to its path; where /proc is missing, the path, which
// must still name it. Opening the path alone would follow whatever it names now (a link out of
// the storage root: unsafe input), and a file swapped in under it would load other bytes than the
// buffered reads (wrong data), so that is refused.
absl::StatusOr<int> open_direct_on(const loader::SharedFileHandle& handle,
                                   const std::filesystem::path& path) {
  // The identity of the held file, compared below with that of the new descriptor.
  struct stat held {};
  if (::fstat(handle.fd, &held) != 0) {
    return common::errno_status(
        errno, absl::StrCat("fstat failed for safetensors source: ", path.string()));
  }
  const std::string proc = absl::StrCat("/proc/self/fd/", handle.fd);
  int fd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  // Only ENOENT leads to the path. Other errors, such as a file system refusing O_DIRECT, are
  // returned.
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (fd < 0) {
    return common::errno_status(
        errno, absl::StrCat("O_DIRECT open failed for safetensors source: ", path.string()));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return common::errno_status(
        err, absl::StrCat("fstat failed for safetensors source: ", path.string()));
  }
  // An inode number is unique only within its device, so both must match.
  if (opened.st_dev != held.st_dev || opened.st_ino != held.st_ino) {
    ::close(fd);
    return absl::FailedPreconditionError(
        absl::StrCat("safetensors file was replaced since it was opened: ", path.string()));
  }
  return fd;
}

}  // namespace

uint64_t safetensors_source_size(const std::vector<SafetensorsSegment>& segments) {
  uint64_t size = 0;
  // Takes the maximum rather than the last end, so the segments need not be sorted yet.
  for (const SafetensorsSegment& s : segments) size = std::max(size, end_of(s));
  return size;
}

PreadMultiSafetensorsSource::PreadMultiSafetensorsSource(std::vector<SafetensorsSegment> segments)
    : segments_(std::move(segments)) {
  total_ = safetensors_source_size(segments_);
  sort_by_logical_offset(segments_);
}

absl::StatusOr<uint64_t> PreadMultiSafetensorsSource::read_at(uint64_t offset, void* dst,
                                                              uint64_t len) {
  // A read at the end is a successful read of 0 bytes, not an error.
  if (offset >= total_) return 0;
  const uint64_t want = std::min(total_ - offset, len);
  auto* out = static_cast<uint8_t*>(dst);
  uint64_t done = 0;
  uint64_t pos = offset;
  while (done < want) {
    // Finds the first segment ending after pos, which requires ends to rise along with starts.
    // With segments 0..100 and 100..200, pos 100 selects the second; empty segments are passed
    // over.
    auto it =
        std::upper_bound(segments_.begin(), segments_.end(), pos,
                         [](uint64_t p, const SafetensorsSegment& s) { return p < end_of(s); });
    if (it == segments_.end()) break;
    // The segment found starts later, so no segment covers pos. Bytes of earlier pieces may
    // already be in dst when the call fails.
    if (pos < it->base_offset) return absl::InternalError("pread source contains an uncovered gap");
    if (it->handle == nullptr) {
      return absl::FailedPreconditionError("shared safetensors segment is missing a file handle");
    }
    // Stops at the segment's end: 80 bytes wanted at 50 with an end at 100 become 50 here and 30
    // in the next round.
    const uint64_t n = std::min(end_of(*it) - pos, want - done);
    MG_ASSIGN_OR_RETURN(const uint64_t got,
                        loader::pread_full(it->handle->fd, out + done, n,
                                           it->data_start + (pos - it->base_offset)));
    if (got < n) {
      return absl::OutOfRangeError(
          absl::StrCat("short read in PreadMultiSafetensorsSource: got=", got, " want=", n));
    }
    done += n;
    pos += n;
  }
  if (done != want) {
    return absl::OutOfRangeError(absl::StrCat(
        "short logical read in PreadMultiSafetensorsSource: got=", done, " want=", want));
  }
  return want;
}

absl::StatusOr<uint64_t> PreadMultiSafetensorsSource::read(void* dst, uint64_t len) {
  // Held during the I/O too, so sequential reads run one after another; read_at does not take this
  // mutex.
  absl::MutexLock lock(&mu_);
  MG_ASSIGN_OR_RETURN(const uint64_t n, read_at(position_, dst, len));
  position_ += n;
  return n;
}

// Not a fixed 512: on a device of 4 KiB logical blocks an O_DIRECT read at a 512-byte boundary is
// refused by the kernel (EINVAL), so every direct read of such a file would fail the load.
uint64_t direct_io_alignment(bool reported, uint32_t memory_alignment, uint32_t offset_alignment) {
  constexpr uint64_t kFloor = 512;
  // statx can report zero alignments for a file that does not support direct I/O, so zeros are
  // treated like no report.
  if (!reported || memory_alignment == 0 || offset_alignment == 0) {
    return loader::kDirectIoAlignment;
  }
  // Reported values of 4 for memory and 4096 for offsets give 4096; 4 and 512 give 512.
  return std::max<uint64_t>({kFloor, memory_alignment, offset_alignment});
}

absl::StatusOr<std::unique_ptr<DirectAlignedSafetensorsSource>>
DirectAlignedSafetensorsSource::open(std::vector<SafetensorsSegment> segments) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<DirectAlignedSafetensorsSource> source(new DirectAlignedSafetensorsSource());
  source->total_ = safetensors_source_size(segments);
  sort_by_logical_offset(segments);
  source->segments_.reserve(segments.size());
  // A failure destroys `source`, which closes the descriptors opened so far.
  for (SafetensorsSegment& s : segments) {
    if (s.path.empty()) {
      return absl::FailedPreconditionError("direct safetensors source requires segment paths");
    }
    if (s.handle == nullptr) {
      return absl::FailedPreconditionError(
          "direct safetensors source is missing a buffered file handle");
    }
    MG_ASSIGN_OR_RETURN(const int fd, open_direct_on(*s.handle, s.path));
    DirectSegment d;
    d.direct_fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // fd is not in segments_ yet, so the destructor would not close it and it must be closed
      // here.
      const int err = errno;
      ::close(fd);
      return common::errno_status(
          err, absl::StrCat("fstat failed for safetensors source: ", s.path.string()));
    }
    d.file_size = static_cast<uint64_t>(st.st_size);
    d.alignment = alignment_of(fd);
    // A 10000-byte file with alignment 4096 gets a limit of 8192; a 3000-byte file gets 0 and is
    // read entirely through the buffered descriptor.
    d.direct_limit = round_down(d.file_size, d.alignment);
    // Moved last, because the open and the error message above still need the handle and path.
    d.segment = std::move(s);
    source->alignment_ = std::max(source->alignment_, d.alignment);
    source->segments_.push_back(std::move(d));
  }
  return source;
}

DirectAlignedSafetensorsSource::~DirectAlignedSafetensorsSource() {
  for (DirectSegment& s : segments_) {
    if (s.direct_fd >= 0) ::close(s.direct_fd);
    s.direct_fd = -1;
  }
}

// Reads n bytes at file offset e into dst. The piece must lie within one segment, as e is a
// position in that segment's file.
absl::Status DirectAlignedSafetensorsSource::read_piece_(const DirectSegment& s, uint64_t e,
                                                         uint8_t* dst, uint64_t n) {
  const uint64_t a = s.alignment;
  const uint64_t f = e + n;
  // O_DIRECT constrains length, file offset and memory address alike, so one misaligned value
  // sends the piece through the scratch path.
  if (n % a == 0 && e % a == 0 && reinterpret_cast<uintptr_t>(dst) % a == 0 &&
      f <= s.direct_limit) {
    MG_ASSIGN_OR_RETURN(const uint64_t got, loader::pread_full(s.direct_fd, dst, n, e));
    if (got < n) {
      return absl::OutOfRangeError(
          absl::StrCat("short O_DIRECT read: got=", got, " want=", n, " offset=", e));
    }
    return absl::OkStatus();
  }
  const uint64_t lo = round_down(e, a);
  // Example with alignment 4096 and limit 8192: e = 4000 and n = 5000 give f = 9000, lo = 0 and hi
  // = 8192. The cap keeps the direct read within whole blocks of the file.
  const uint64_t hi = std::min(round_up(f, a), s.direct_limit);
  if (hi > lo) {
    MG_ASSIGN_OR_RETURN(uint8_t * scratch, scratch_of(hi - lo, a));
    MG_ASSIGN_OR_RETURN(const uint64_t got, loader::pread_full(s.direct_fd, scratch, hi - lo, lo));
    if (got < hi - lo) {
      return absl::OutOfRangeError(absl::StrCat("short O_DIRECT scratch read: got=", got,
                                                " want=", hi - lo, " offset=", lo));
    }
    // In that example 4192 bytes are copied from scratch + 4000, dropping the leading bytes read
    // only for alignment.
    if (std::min(f, hi) > e) std::memcpy(dst, scratch + (e - lo), std::min(f, hi) - e);
  }
  if (f > hi) {
    // The remainder starts at hi, or at e when the whole piece lies past the limit. In the
    // example, 808 bytes from 8192 go to dst + 4192, completing the 5000.
    const uint64_t from = std::max(hi, e);
    MG_ASSIGN_OR_RETURN(const uint64_t got,
                        loader::pread_full(s.segment.handle->fd, dst + (from - e), f - from, from));
    if (got < f - from) {
      return absl::OutOfRangeError(absl::StrCat("short buffered EOF-edge read: got=", got,
                                                " want=", f - from, " offset=", from));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> DirectAlignedSafetensorsSource::read_at(uint64_t offset, void* dst,
                                                                 uint64_t len) {
  if (offset >= total_) return 0;
  const uint64_t want = std::min(len, total_ - offset);
  auto* out = static_cast<uint8_t*>(dst);
  uint64_t done = 0;
  while (done < want) {
    // Searches by start, unlike the buffered source: it finds the first segment starting after
    // offset, so the candidate is the one before it.
    auto it = std::upper_bound(
        segments_.begin(), segments_.end(), offset,
        [](uint64_t o, const DirectSegment& s) { return o < s.segment.base_offset; });
    // Either no segment starts at or before offset, or the candidate ends too early. The begin
    // test must come first, since it - 1 would be invalid there.
    if (it == segments_.begin() || offset >= end_of((it - 1)->segment)) {
      return absl::InternalError("direct safetensors source contains an uncovered gap");
    }
    const DirectSegment& s = *(it - 1);
    if (s.segment.handle == nullptr) {
      return absl::FailedPreconditionError(
          "direct safetensors source is missing a buffered file handle");
    }
    if (s.direct_fd < 0) {
      return absl::FailedPreconditionError("direct safetensors source was not initialized");
    }
    const uint64_t n = std::min(end_of(s.segment) - offset, want - done);
    // With base_offset 1000 and data_start 264, logical offset 1010 becomes file offset 274. This
    // file offset, not the logical one, decides whether the piece is aligned.
    MG_RETURN_IF_ERROR(
        read_piece_(s, s.segment.data_start + (offset - s.segment.base_offset), out + done, n));
    done += n;
    offset += n;
  }
  if (done != want) {
    return absl::OutOfRangeError(absl::StrCat(
        "short logical read in DirectAlignedSafetensorsSource: got=", done, " want=", want));
  }
  return want;
}

absl::StatusOr<uint64_t> DirectAlignedSafetensorsSource::read(void* dst, uint64_t len) {
  // Guards only the cursor; read_at works on tables left unchanged since open and on the thread's
  // own scratch.
  absl::MutexLock lock(&mu_);
  MG_ASSIGN_OR_RETURN(const uint64_t n, read_at(position_, dst, len));
  position_ += n;
  return n;
}

}  // namespace marrowgate::store::replica

/*
 * Fills a destination by looping over the remaining bytes and choosing again on each pass between
 * an O_DIRECT pread and the caller's buffered read. Progress lives in one count, so a short or
 * refused direct read simply leads to another pass. The two small functions below open a
 * descriptor for it and decide whether direct I/O is wanted.
 */
#include "core/store/materialization/dataplane/sources/direct_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/status/status.h"
#include "core/common/errno_status.h"

namespace marrowgate::store::loader {
namespace {

constexpr uint64_t kAutoDirectIoAbove = 5368709120;  // 5 GiB
constexpr uint64_t kMaxReadBytes = 0x7ffff000;       // the most one read(2) moves

}  // namespace

absl::StatusOr<uint64_t> read_file_into(int direct_fd, uint64_t file_offset, uint8_t* dst,
                                        uint64_t len, PositionedRead buffered,
                                        std::atomic<bool>* direct_usable) {
  constexpr uint64_t a = kDirectIoAlignment;
  uint64_t done = 0;
  while (done < len) {
    const uint64_t f = file_offset + done;
    uint8_t* p = dst + done;
    const uint64_t left = len - done;
    const bool usable = direct_fd >= 0 && (direct_usable == nullptr || direct_usable->load());
    const bool agree = usable && f % a == reinterpret_cast<uintptr_t>(p) % a;
    // Example: offset 5000, an address that is 904 modulo 4096 and 10000 bytes give a buffered
    // head of 3192, one direct block of 4096 at offset 8192, then a buffered tail of 2712.
    const uint64_t head = agree ? (a - f % a) % a : left;
    if (agree && head == 0 && left >= a) {
      const uint64_t n = std::min(left / a * a, kMaxReadBytes / a * a);
      const ssize_t r = ::pread(direct_fd, p, n, static_cast<off_t>(f));
      if (r < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        // Clearing the shared flag makes the next pass go buffered from the same position. With no
        // flag to clear, the refusal is returned as an error.
        if ((err == EINVAL || err == EOPNOTSUPP) && direct_usable != nullptr) {
          direct_usable->store(false);
          continue;
        }
        return common::errno_status(err, "O_DIRECT pread failed");
      }
      if (r == 0) break;
      done += static_cast<uint64_t>(r);
      continue;
    }
    // The unaligned part: up to the next aligned block when the two agree, else everything.
    const uint64_t n = agree ? std::min(head == 0 ? left : head, left) : left;
    absl::StatusOr<uint64_t> got = buffered(f, p, n);
    if (!got.ok()) return got.status();
    done += *got;
    if (*got < n) break;
  }
  return done;
}

int open_direct(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC | O_DIRECT); }

bool direct_io_selected(uint8_t mode, uint64_t total_bytes) {
  // Exactly 5 GiB stays buffered in mode 0.
  return mode == 1 || (mode == 0 && total_bytes > kAutoDirectIoAbove);
}

}  // namespace marrowgate::store::loader

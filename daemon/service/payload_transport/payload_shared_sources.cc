/*
 * Implements two seekable sources over memory that is already in the process, one over a shared
 * string and one over a list of segments read as a single byte range. Reads and direct writes
 * first clamp the request to the payload, so running past the end gives a short count and not an
 * error. A direct write then needs one window that covers the whole target range, and fills it
 * either through its mapping or through the staging protocol. Sums of offsets, lengths and
 * addresses that could wrap are checked before use. The sequential read is a positioned read plus
 * a cursor that moves on success.
 */
#include "daemon/service/payload_transport/payload_shared_sources.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace marrowgate::daemon {
namespace {

using store::loader::DirectWriteGrant;
using store::loader::DirectWriteWindow;
using store::loader::SeekableSource;

absl::Status offset_overflow() {
  return absl::OutOfRangeError("segmented payload offset overflow");
}

// The first window of the grant, in grant order, that holds all of [target, target + length):
// a range is never split across windows. Null when there is none; `overflow` is set when a
// window's end does not fit 64 bits (the walk stops there).
const DirectWriteWindow* covering_window(const DirectWriteGrant& grant, uint64_t target,
                                         uint64_t target_end, bool* overflow) {
  // With windows [0, 4) and [4, 8), target [4, 8) finds the second and [2, 6) finds none. A window
  // without data is passed over. One whose end overflows ends the search even if a later window
  // would fit, but one that fits earlier in the list is returned before it is reached. The flag is
  // never cleared here, so callers set it to false first.
  for (const DirectWriteWindow& w : grant.windows) {
    uint64_t window_end = 0;
    if (__builtin_add_overflow(w.offset, w.length, &window_end)) {
      *overflow = true;
      return nullptr;
    }
    if (w.data != nullptr && w.offset <= target && window_end >= target_end) return &w;
  }
  return nullptr;
}

// Fills `length` bytes of window `w` from its destination offset `target` with `fill(address,
// done, n)`: a memfd-backed window through the grant's staging protocol, any other through its
// mapping.
template <typename Fill>
absl::Status fill_window(const DirectWriteGrant& grant, const DirectWriteWindow& w, uint64_t target,
                         uint64_t length, Fill&& fill) {
  // Cannot go below zero, because covering_window returns a window only if its offset is at or
  // before the target.
  const uint64_t in_window = target - w.offset;
  if (w.file_fd >= 0) {
    return store::loader::write_staged_window_piece(grant, w, in_window, length, /*done=*/0, fill);
  }
  // The mapped route fills everything in one call with done at 0. The callbacks still work from
  // `done` and `n`, so that the staged route can use the same ones.
  return fill(w.data + in_window, 0, length);
}

// Shares ownership of an immutable string, so the bytes stay in place for as long as the source
// lives. A null string counts as empty.
class SharedStringSource final : public SeekableSource {
 public:
  explicit SharedStringSource(std::shared_ptr<const std::string> payload)
      : payload_(std::move(payload)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
    // A failed read leaves the cursor alone, so the next read tries the same bytes again.
    if (n.ok()) cursor_ += *n;
    return n;
  }
  uint64_t total_bytes() override { return size_(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // The clamp comes before the null check, so a read that would copy nothing may pass a null
    // destination.
    const uint64_t n = clamp_(offset, len);
    if (n == 0) return 0;
    // Returning 0 would read as the end of the payload.
    if (dst == nullptr)
      return absl::InvalidArgumentError("payload copy requires destination buffer");
    std::memcpy(dst, payload_->data() + offset, n);
    return n;
  }
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t*, uint64_t,
                                        RunConsumer consume) override {
    const uint64_t n = clamp_(offset, len);
    // The payload lies in one piece, so it goes to the consumer as a single run straight from the
    // string. The caller's buffer is not needed, and an empty range makes no call.
    if (n > 0) consume(reinterpret_cast<const uint8_t*>(payload_->data()) + offset, n);
    return n;
  }
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    const uint64_t k = clamp_(src_offset, length);
    if (k == 0) return 0;
    bool overflow = false;
    uint64_t target_end = 0;
    // The end is computed from the clamped count: writing 4 bytes from offset 9 of a 10-byte
    // payload needs room for 1. A target end that wraps takes the same path as a missing window
    // and gives the same error.
    const DirectWriteWindow* w = __builtin_add_overflow(dst_offset, k, &target_end)
                                     ? nullptr
                                     : covering_window(grant, dst_offset, target_end, &overflow);
    if (w == nullptr) {
      return absl::InvalidArgumentError("No direct-write window covers requested payload range");
    }
    const char* from = payload_->data() + src_offset;
    absl::Status filled =
        fill_window(grant, *w, dst_offset, k, [&](uint8_t* to, uint64_t done, uint64_t n) {
          // `done` counts from the start of this write, so each piece takes its bytes from the
          // matching place in the payload.
          std::memcpy(to, from + done, n);
          return absl::OkStatus();
        });
    if (!filled.ok()) return filled;
    return k;
  }

 private:
  uint64_t size_() const { return payload_ == nullptr ? 0 : payload_->size(); }
  // The bytes a read of `len` from `offset` returns.
  uint64_t clamp_(uint64_t offset, uint64_t len) const {
    const uint64_t size = size_();
    // The comparison comes first because size - offset would wrap for an offset past the end. With
    // size 10, offset 7 and length 8 give min(3, 8) = 3.
    return offset >= size ? 0 : std::min(size - offset, len);
  }

  const std::shared_ptr<const std::string> payload_;
  uint64_t cursor_ = 0;
};

// Presents separate memory segments as one payload in list order. It stores addresses and copies
// no bytes up front, so the memory must stay valid while the source is in use, which is what the
// owners are for.
class SharedSegmentedMemorySource final : public SeekableSource {
 public:
  SharedSegmentedMemorySource(std::vector<MemorySegment> segments,
                              std::vector<std::shared_ptr<const void>> owners)
      : segments_(std::move(segments)), owners_(std::move(owners)) {
    for (const MemorySegment& s : segments_) {
      // The builtin stores the wrapped sum even when it reports overflow, so the maximum must
      // replace it. Stopping there keeps later segments from wrapping the total again.
      if (__builtin_add_overflow(total_size_, s.length, &total_size_)) {
        total_size_ = std::numeric_limits<uint64_t>::max();
        break;
      }
    }
  }

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
    if (n.ok()) cursor_ += *n;
    return n;
  }
  uint64_t total_bytes() override { return total_size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (len == 0 || offset >= total_size_) return 0;
    return copy_(offset, static_cast<uint8_t*>(dst), std::min(total_size_ - offset, len));
  }
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t*, uint64_t,
                                        RunConsumer consume) override {
    if (len == 0 || offset >= total_size_) return 0;
    // Each run points straight into a segment, so a range over three segments gives the consumer
    // three calls. If an overflow is met on the way, the runs before it have already been
    // delivered.
    return walk_(offset, std::min(total_size_ - offset, len),
                 [&](const uint8_t* from, uint64_t, uint64_t k) { consume(from, k); });
  }
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    if (length == 0 || src_offset >= total_size_) return 0;
    const uint64_t k = std::min(total_size_ - src_offset, length);
    uint64_t target_end = 0;
    if (__builtin_add_overflow(dst_offset, k, &target_end)) return offset_overflow();
    bool overflow = false;
    const DirectWriteWindow* w = covering_window(grant, dst_offset, target_end, &overflow);
    // Must come before the null check: an overflowing window also gives a null result, and would
    // otherwise be reported as a missing window.
    if (overflow) return offset_overflow();
    if (w == nullptr) {
      return absl::InvalidArgumentError(
          "No direct-write window covers requested segmented payload range");
    }
    uint64_t address_end = 0;
    // Checks that the window's address plus the offset within it fits 64 bits before fill_window
    // does that addition on the pointer. The sum itself is not used.
    if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(w->data), dst_offset - w->offset,
                               &address_end)) {
      return offset_overflow();
    }
    uint64_t copied = 0;
    absl::Status filled =
        fill_window(grant, *w, dst_offset, k, [&](uint8_t* to, uint64_t done, uint64_t n) {
          absl::StatusOr<uint64_t> c = copy_(src_offset + done, to, n);
          if (!c.ok()) return c.status();
          // Adds up what was really copied, since copy_ may return fewer bytes than asked for.
          copied += *c;
          return absl::OkStatus();
        });
    if (!filled.ok()) return filled;
    return copied;
  }

 private:
  // Copies up to `n` bytes from payload offset `offset` to `dst`, one copy per segment it
  // touches; short only when the segments end first.
  absl::StatusOr<uint64_t> copy_(uint64_t offset, uint8_t* dst, uint64_t n) const {
    if (n == 0) return 0;
    if (dst == nullptr) {
      return absl::InvalidArgumentError("segmented payload copy requires destination buffer");
    }
    return walk_(offset, n, [&](const uint8_t* from, uint64_t done, uint64_t k) {
      std::memcpy(dst + done, from, k);
    });
  }

  // Hands the payload's bytes [offset, offset + n) to `run(from, done, k)` segment by segment.
  template <typename Run>
  absl::StatusOr<uint64_t> walk_(uint64_t offset, uint64_t n, Run&& run) const {
    // `start` is the payload offset at which the current segment begins, and `done` the bytes
    // handed out so far. For segments of 4, 3 and 3 bytes, offset 3 and n 5 give runs of 1, 3 and
    // 1 with done at 0, 1 and 4.
    uint64_t start = 0;
    uint64_t done = 0;
    for (const MemorySegment& s : segments_) {
      // Stops as soon as the request is met, so a later segment whose end would overflow does no
      // harm to a read that never gets there.
      if (n == 0) break;
      uint64_t end = 0;
      if (__builtin_add_overflow(start, s.length, &end)) return offset_overflow();
      // False for segments that end at or before the offset, and so for zero-length ones too.
      // Their address, which may be null, is never used.
      if (offset < end) {
        const uint64_t pos = offset >= start ? offset - start : 0;
        const uint64_t k = std::min(s.length - pos, n);
        uint64_t address = 0;
        if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(s.address), pos, &address)) {
          return offset_overflow();
        }
        run(reinterpret_cast<const uint8_t*>(address), done, k);
        done += k;
        n -= k;
        // Moves the offset to the end of this segment if more is wanted, so the next non-empty one
        // is read from its first byte.
        offset += k;
      }
      start = end;
    }
    return done;
  }

  const std::vector<MemorySegment> segments_;
  const std::vector<std::shared_ptr<const void>> owners_;  // keep the segments' memory alive
  // The constructor adds to this value, so it must start at 0.
  uint64_t total_size_ = 0;
  uint64_t cursor_ = 0;
};

}  // namespace

std::shared_ptr<SeekableSource> make_shared_string_source(
    std::shared_ptr<const std::string> payload) {
  return std::make_shared<SharedStringSource>(std::move(payload));
}

// The owners may be any shared objects that keep the segments' memory alive. They are released
// together with the source. With an empty list, the caller has to keep the memory valid.
std::shared_ptr<SeekableSource> make_shared_segmented_memory_source(
    std::vector<MemorySegment> segments, std::vector<std::shared_ptr<const void>> owners) {
  return std::make_shared<SharedSegmentedMemorySource>(std::move(segments), std::move(owners));
}

}  // namespace marrowgate::daemon

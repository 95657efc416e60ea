/*
 * Collects written bytes in memory and keeps one flag per byte, so that close() can tell a
 * complete transfer from a partial one. Sequential writes go through the positioned write, which
 * does the counting, the bounds check and the marking. The direct variant hands out pointers into
 * the same buffer and marks the bytes when it plans them, because it cannot observe what is stored
 * through a pointer.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"

// Host sinks for tests: a byte buffer the pumps write into. fail_write_number(n) makes the n-th
// write_at (1-based) fail once; close() reports bytes never written. The direct-write variant
// hands out windows of the buffer (cut at `window_split` to mimic storage boundaries) unless
// fail_plans is set.
namespace marrowgate::store::loader::testing {

class HostMemorySink : public Sink, public PositionedSink {
 public:
  explicit HostMemorySink(uint64_t size) : bytes(size, '\0'), written_(size, false) {}

  absl::Status write(const void* src, uint64_t len) override {
    absl::Status s = write_at(cursor_, src, len);
    // The cursor stays put on failure, so a repeated write lands at the same offset.
    if (s.ok()) cursor_ += len;
    return s;
  }
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    // Counted before the bounds check, so rejected writes use up a number too. The default of -1
    // is never reached by a count that starts at 1.
    if (++writes_ == fail_write_) return absl::UnavailableError("injected write failure");
    // Testing len first keeps the subtraction from going below zero, and offset + len is never
    // formed, so it cannot wrap.
    if (len > bytes.size() || offset > bytes.size() - len) {
      return absl::InvalidArgumentError("HostMemorySink: write past the end");
    }
    std::memcpy(bytes.data() + offset, src, len);
    for (uint64_t i = 0; i < len; ++i) written_[offset + i] = true;
    return absl::OkStatus();
  }
  absl::Status close() override {
    ++closes;
    for (bool w : written_) {
      if (!w) return absl::OutOfRangeError("HostMemorySink: incomplete transfer");
    }
    return absl::OkStatus();
  }
  void fail_write_number(int n) { fail_write_ = n; }

  std::string bytes;
  std::atomic<int> closes{0};

 protected:
  std::vector<bool> written_;
  uint64_t cursor_ = 0;
  int writes_ = 0;
  int fail_write_ = -1;
};

class DirectHostMemorySink final : public HostMemorySink, public DirectWriteCapable {
 public:
  DirectHostMemorySink(uint64_t size, uint64_t window_split)
      : HostMemorySink(size), split_(window_split) {}

  absl::StatusOr<DirectWriteGrant> plan_direct_write(const ByteRange* ranges,
                                                     size_t count) override {
    ++plans;
    if (fail_plans) return absl::UnavailableError("injected plan failure");
    DirectWriteGrant grant;
    for (size_t i = 0; i < count; ++i) {
      uint64_t off = ranges[i].offset, end = off + ranges[i].length;
      if (end > bytes.size()) return absl::InvalidArgumentError("plan past the end");
      while (off < end) {
        // With a split of 4, the range from 2 to 9 is cut at 4 and 8, giving windows of 2, 4 and 1
        // bytes. A split of 0 gives one window per range.
        const uint64_t cut = split_ == 0 ? end : std::min(end, (off / split_ + 1) * split_);
        grant.windows.push_back({off, reinterpret_cast<uint8_t*>(bytes.data()) + off, cut - off});
        for (uint64_t b = off; b < cut; ++b) written_[b] = true;
        off = cut;
      }
    }
    return grant;
  }

  bool fail_plans = false;
  int plans = 0;

 private:
  const uint64_t split_;
};

}  // namespace marrowgate::store::loader::testing

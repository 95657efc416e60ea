#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"

namespace marrowgate::bench {

// Copies each chunk into one pinned destination range.
class PinnedHostSink : public store::loader::Sink, public store::loader::PositionedSink {
 public:
  PinnedHostSink(uint8_t* base, uint64_t size) : base_(base), size_(size) {}
  absl::Status write(const void* src, uint64_t len) override {
    absl::Status s = write_at(cursor_, src, len);
    if (s.ok()) cursor_ += len;
    return s;
  }
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    if (len > size_ || offset > size_ - len) return absl::OutOfRangeError("write past the end");
    std::memcpy(base_ + offset, src, len);
    written_ += len;
    return absl::OkStatus();
  }
  absl::Status close() override {
    return written_ == size_ ? absl::OkStatus() : absl::DataLossError("short transfer");
  }

 protected:
  uint8_t* const base_;
  const uint64_t size_;
  std::atomic<uint64_t> written_{0};

 private:
  uint64_t cursor_ = 0;
};

// The same destination handing out windows of itself to sources that write directly, as a
// replica's host region does. Thread-safe.
class DirectPinnedHostSink final : public PinnedHostSink,
                                   public store::loader::DirectWriteCapable {
 public:
  using PinnedHostSink::PinnedHostSink;
  absl::StatusOr<store::loader::DirectWriteGrant> plan_direct_write(
      const store::loader::ByteRange* ranges, size_t count) override {
    store::loader::DirectWriteGrant grant;
    for (size_t i = 0; i < count; ++i) {
      const store::loader::ByteRange& r = ranges[i];
      if (r.length > size_ || r.offset > size_ - r.length) {
        return absl::OutOfRangeError("window past the end");
      }
      grant.windows.push_back({r.offset, base_ + r.offset, r.length, std::nullopt});
      written_ += r.length;
    }
    return grant;
  }
};

}  // namespace marrowgate::bench

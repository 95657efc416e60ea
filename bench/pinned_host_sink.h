#pragma once

#include <cstdint>
#include <cstring>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"

namespace marrowgate::bench {

// Copies each chunk into one pinned destination range.
class PinnedHostSink final : public store::loader::Sink, public store::loader::PositionedSink {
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

 private:
  uint8_t* const base_;
  const uint64_t size_;
  uint64_t cursor_ = 0, written_ = 0;
};

}  // namespace marrowgate::bench

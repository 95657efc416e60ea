#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"

// The positioned byte source of the data plane and the records that cross its direct-write
// operations.
namespace marrowgate::store::loader {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct DirectWriteOp {
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
};

// Identifies the registered region a window lies in (memory kind, region id, slot); opaque here.
struct RegionRef {
  uint8_t memory_kind = 0;
  uint64_t region_id = 0;
  uint64_t slot = 0;
};

struct DirectWriteWindow {
  uint64_t offset = 0;      // destination offset of the window's first byte
  uint8_t* data = nullptr;  // host address of that byte
  uint64_t length = 0;
  std::optional<RegionRef> region_ref;
};

struct DirectWriteGrant {
  std::vector<DirectWriteWindow> windows;
  std::shared_ptr<const void> keepalive;  // keeps the destination memory alive
};

// The first window, in grant order, that holds destination byte `d`; null when none does.
inline const DirectWriteWindow* window_at(const DirectWriteGrant& grant, uint64_t d) {
  for (const DirectWriteWindow& w : grant.windows) {
    if (w.offset <= d && d - w.offset < w.length) return &w;
  }
  return nullptr;
}

// Walks destination bytes [d, d + n) window by window: `piece(address, done, length)` is called
// for each run inside one window, `done` being the bytes of the walk before it. InvalidArgument
// "No direct-write window covers requested range" where no window holds a byte (after the
// pieces before it); the first error of `piece` ends the walk.
template <typename Piece>
absl::Status for_each_window_piece(const DirectWriteGrant& grant, uint64_t d, uint64_t n,
                                   Piece&& piece) {
  uint64_t done = 0;
  while (done < n) {
    const DirectWriteWindow* w = window_at(grant, d + done);
    if (w == nullptr || w->data == nullptr) {
      return absl::InvalidArgumentError("No direct-write window covers requested range");
    }
    const uint64_t in_window = d + done - w->offset;
    const uint64_t m = std::min(w->length - in_window, n - done);
    absl::Status s = piece(w->data + in_window, done, m);
    if (!s.ok()) return s;
    done += m;
  }
  return absl::OkStatus();
}

// A read or direct write that failed while bytes of it may still land in its destination (its
// cancellation was not confirmed): the destination must be neither reused nor freed, and no other
// source may be read into it. The failure keeps its code and message and carries this mark.
inline constexpr absl::string_view kDestinationStillWrittenMark =
    "type.marrowgate/destination-still-written";
inline absl::Status mark_destination_still_written(absl::Status status) {
  if (!status.ok()) status.SetPayload(kDestinationStillWrittenMark, absl::Cord("1"));
  return status;
}
inline bool destination_still_written(const absl::Status& status) {
  return status.GetPayload(kDestinationStillWrittenMark).has_value();
}

class Source {
 public:
  virtual ~Source() = default;
};

// A byte space read by position. read_at returns fewer bytes than asked only at the end of the
// byte space and 0 at or past it; a source that runs out of data earlier reports DATA_LOSS.
// read_at is safe to call concurrently for disjoint ranges; read (the sequential cursor) belongs
// to one thread at a time unless a source says otherwise.
class SeekableSource : public Source {
 public:
  ~SeekableSource() override = default;

  virtual absl::StatusOr<uint64_t> read(void* dst, uint64_t len) = 0;
  virtual uint64_t total_bytes() = 0;
  virtual absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) = 0;
  // Byte `offset` of the source at host_data() + offset, or null.
  virtual const uint8_t* host_data() { return nullptr; }
  virtual bool supports_direct_write() const { return false; }
  virtual bool supports_batched_direct_write() const { return false; }
  virtual absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset,
                                                uint64_t length, const DirectWriteGrant& grant) {
    return absl::UnimplementedError("direct write not supported");
  }
  virtual absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                        const DirectWriteGrant& grant) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      if (ops[i].length == 0) continue;
      absl::StatusOr<uint64_t> n =
          direct_write(ops[i].src_offset, ops[i].dst_offset, ops[i].length, grant);
      if (!n.ok()) return n.status();
      if (*n < ops[i].length) return absl::DataLossError("direct write batch short write");
      total += *n;
    }
    return total;
  }
};

// A source that passes every read and direct write to the source it wraps; decorators derive
// from it and override only what they add.
class ForwardingSeekableSource : public SeekableSource {
 public:
  explicit ForwardingSeekableSource(std::unique_ptr<SeekableSource> inner)
      : inner_(std::move(inner)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override { return inner_->read(dst, len); }
  uint64_t total_bytes() override { return inner_->total_bytes(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return inner_->read_at(offset, dst, len);
  }
  const uint8_t* host_data() override { return inner_->host_data(); }
  bool supports_direct_write() const override { return inner_->supports_direct_write(); }
  bool supports_batched_direct_write() const override {
    return inner_->supports_batched_direct_write();
  }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    return inner_->direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    return inner_->batched_direct_write(ops, count, grant);
  }

 private:
  const std::unique_ptr<SeekableSource> inner_;
};

}  // namespace marrowgate::store::loader

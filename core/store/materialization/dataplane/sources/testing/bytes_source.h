#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// A source over bytes held in memory, for tests of code that reads or direct-writes through
// sources. Knobs, all off by default: expose the bytes through host_data, write directly into
// grants (optionally batched, optionally refusing batches with a status), fail every read with a
// status, deliver `short_by` fewer bytes than asked from reads starting at `short_at`, or report
// `write_short_by` fewer bytes than asked from every direct write.
// Thread-safe for concurrent read_at and direct writes; set the knobs before use.
namespace marrowgate::store::loader::testing {

class BytesSource final : public SeekableSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}

  bool expose_host_data = false;
  bool direct = false;
  bool batched = false;
  absl::Status batched_error;  // returned by batched_direct_write when not OK
  absl::Status read_error;
  uint64_t short_at = UINT64_MAX;
  uint64_t short_by = 0;
  uint64_t write_short_by = 0;

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
    if (n.ok()) cursor_ += *n;
    return n;
  }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    reads.fetch_add(1);
    if (!read_error.ok()) return read_error;
    if (offset >= bytes_.size()) return 0;
    uint64_t n = std::min<uint64_t>(len, bytes_.size() - offset);
    if (offset == short_at) n -= std::min(n, short_by);
    std::memcpy(dst, bytes_.data() + offset, n);
    return n;
  }
  const uint8_t* host_data() override {
    return expose_host_data ? reinterpret_cast<const uint8_t*>(bytes_.data()) : nullptr;
  }
  bool supports_direct_write() const override { return direct; }
  bool supports_batched_direct_write() const override { return batched; }

  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    direct_writes.fetch_add(1);
    return write_(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    {
      absl::MutexLock lock(&mu_);
      batch_sizes_.push_back(count);
    }
    if (!batched_error.ok()) return batched_error;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      absl::StatusOr<uint64_t> n =
          write_(ops[i].src_offset, ops[i].dst_offset, ops[i].length, grant);
      if (!n.ok()) return n.status();
      total += *n;
    }
    return total;
  }

  // Operation counts of every batched_direct_write call, in order.
  std::vector<size_t> batch_sizes() const {
    absl::MutexLock lock(&mu_);
    return batch_sizes_;
  }

  std::atomic<int> reads{0};
  std::atomic<int> direct_writes{0};

 private:
  absl::StatusOr<uint64_t> write_(uint64_t src, uint64_t dst, uint64_t length,
                                  const DirectWriteGrant& grant) {
    if (src > bytes_.size() || length > bytes_.size() - src) {
      return absl::OutOfRangeError("BytesSource: direct write past the end");
    }
    uint64_t done = 0;
    while (done < length) {
      const DirectWriteWindow* w = nullptr;
      for (const DirectWriteWindow& c : grant.windows) {
        if (c.offset <= dst + done && dst + done - c.offset < c.length) {
          w = &c;
          break;
        }
      }
      if (w == nullptr) return absl::InvalidArgumentError("BytesSource: no window");
      const uint64_t at = dst + done - w->offset;
      const uint64_t m = std::min(w->length - at, length - done);
      std::memcpy(w->data + at, bytes_.data() + src + done, m);
      done += m;
    }
    return done - std::min(done, write_short_by);
  }

  const std::string bytes_;
  uint64_t cursor_ = 0;
  mutable absl::Mutex mu_;
  std::vector<size_t> batch_sizes_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::loader::testing

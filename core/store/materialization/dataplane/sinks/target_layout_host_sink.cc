/*
 * Lays host storages end to end as windows over one byte space. write_at copies into the windows a
 * range covers, splitting it at their borders, while plan_direct_write walks the same windows but
 * hands back addresses and copies nothing. Both find their place with window_at_ and start by
 * reading the shared sticky status. The constructor fixes the windows and the total size, so only
 * that status needs the lock during concurrent positioned writes.
 */
#include "core/store/materialization/dataplane/sinks/target_layout_host_sink.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

// How a plan window names a storage's stable backing.
std::optional<communicator::routing::StableBackingRef> backing_ref(
    const std::optional<TargetLayoutHostSink::StableLocalBackingDescriptor>& d) {
  // A storage without stable backing stays without one in its window, and so in every plan piece
  // cut from it.
  if (!d.has_value()) return std::nullopt;
  communicator::routing::StableBackingRef ref;
  ref.region_kind = d->region_kind;
  ref.backing_id = d->backing_id;
  ref.base_address = d->backing_base_addr;
  ref.bytes = d->backing_bytes;
  ref.slot_bytes = d->slot_bytes;
  ref.memory_kind = d->device_kind;
  ref.device = static_cast<int32_t>(d->device_index);
  return ref;
}

// Keeps the storages' own keepalives alive for a config that gave none.
struct CompositeKeepalive {
  std::vector<std::shared_ptr<void>> parts;
};

}  // namespace

TargetLayoutHostSink::TargetLayoutHostSink(Config&& config)
    : keepalive_(std::move(config.keepalive)) {
  std::vector<std::shared_ptr<void>> keepalives;
  uint64_t total = 0;
  windows_.reserve(config.storages.size());
  for (size_t i = 0; i < config.storages.size(); ++i) {
    Storage& storage = config.storages[i];
    // Collected even when the config brings its own keepalive. In that case these references are
    // dropped when the constructor ends, so the config's one must hold all the storages.
    if (storage.keepalive != nullptr) keepalives.push_back(std::move(storage.keepalive));
    // A storage the sink would copy into must be a real, non-wrapping address range: a copy to
    // address 0 stops the daemon, and a wrapping range writes over memory that is not the
    // storage's. Refused here, the caller gets a status and the daemon serves on.
    if (storage.length > 0 && storage.host_address == 0) {
      status_ = absl::InvalidArgumentError(
          absl::StrCat("target layout storage ", i, " has a null host address"));
      break;
    }
    // Written as a subtraction because address + length could itself wrap. An empty storage at
    // address 0 passes both tests and gets an empty window.
    if (storage.length > UINT64_MAX - storage.host_address) {
      status_ = absl::InvalidArgumentError(
          absl::StrCat("target layout storage ", i, " address range overflows"));
      break;
    }
    Window window{total,
                  storage.length,
                  storage.host_address,
                  backing_ref(storage.stable_backing),
                  storage.file_fd,
                  storage.file_offset,
                  storage.warm};
    windows_.push_back(std::move(window));
    if (storage.length > UINT64_MAX - total) {
      status_ = absl::OutOfRangeError("target layout size overflow");
      break;
    }
    total += storage.length;
  }
  // With a failed status the windows built so far remain visible through windows(), but the size
  // reads 0 and every call that would use them is refused.
  total_bytes_ = status_.ok() ? total : 0;
  if (keepalive_ == nullptr && !keepalives.empty()) {
    auto composite = std::make_shared<CompositeKeepalive>();
    composite->parts = std::move(keepalives);
    keepalive_ = std::move(composite);
  }
}

const TargetLayoutHostSink::Window* TargetLayoutHostSink::window_at_(uint64_t offset) const {
  // Windows tile the layout in order; the last one starting at or before `offset` is the only
  // non-empty one that can hold it.
  auto it = std::upper_bound(windows_.begin(), windows_.end(), offset,
                             [](uint64_t o, const Window& w) { return o < w.layout_offset; });
  // The first window starts at 0, so this happens only when there are no windows.
  if (it == windows_.begin()) return nullptr;
  --it;
  // With lengths 10, 0 and 10 the windows start at 0, 10 and 10. Offset 10 lands on the third,
  // since the search takes the last of equal starts, and 10 - 10 = 0 is below its length. An
  // offset at the end of the layout fails this test and gives null.
  return offset - it->layout_offset < it->length ? &*it : nullptr;
}

absl::Status TargetLayoutHostSink::write(const void* src, uint64_t len) {
  absl::Status s = write_at(cursor_, src, len);
  if (s.ok()) cursor_ += len;
  return s;
}

absl::Status TargetLayoutHostSink::status_now_() const {
  absl::MutexLock lock(&status_mu_);
  return status_;
}

absl::Status TargetLayoutHostSink::stick_(absl::Status failure) {
  absl::MutexLock lock(&status_mu_);
  // The first failure wins. A thread that fails later gets the earlier status back instead of its
  // own, so all callers report the same one.
  if (status_.ok()) status_ = std::move(failure);
  return status_;
}

absl::Status TargetLayoutHostSink::write_at(uint64_t offset, const void* src, uint64_t len) {
  if (absl::Status sticky = status_now_(); !sticky.ok()) return sticky;
  if (len == 0) return absl::OkStatus();
  // Must precede the size test, whose offset + len could otherwise wrap to a small number and
  // pass.
  if (len > UINT64_MAX - offset) {
    return stick_(absl::OutOfRangeError("write_at offset overflows target layout"));
  }
  if (offset + len > total_bytes_) {
    return stick_(absl::InvalidArgumentError("write_at exceeds target layout size"));
  }
  const auto* from = static_cast<const uint8_t*>(src);
  // With two storages of 10 bytes, a write of 10 at offset 5 copies 5 bytes to the end of the
  // first and 5 to the start of the second. The window found holds `offset`, so n is at least 1
  // and the loop advances.
  while (len > 0) {
    const Window* w = window_at_(offset);
    if (w == nullptr) {
      return stick_(absl::InvalidArgumentError("write_at targets an unmapped storage range"));
    }
    const uint64_t in_window = offset - w->layout_offset;
    const uint64_t n = std::min(w->length - in_window, len);
    std::memcpy(reinterpret_cast<uint8_t*>(w->host_address) + in_window, from, n);
    offset += n;
    from += n;
    len -= n;
  }
  return absl::OkStatus();
}

// No coverage is kept here: OK means that no write failed, not that every byte of the layout was
// written.
absl::Status TargetLayoutHostSink::close() { return status_now_(); }

absl::StatusOr<DirectWriteGrant> TargetLayoutHostSink::plan_direct_write(const ByteRange* ranges,
                                                                         size_t count) {
  if (absl::Status sticky = status_now_(); !sticky.ok()) return sticky;
  const auto started = std::chrono::system_clock::now();
  DirectWriteGrant plan;
  plan.keepalive = keepalive_;
  uint64_t requested = 0;
  uint64_t stable_backed = 0;
  for (size_t r = 0; r < count; ++r) {
    uint64_t offset = ranges[r].offset;
    uint64_t left = ranges[r].length;
    if (left == 0) continue;
    // Guards the sum over all ranges, which may repeat or overlap and so can exceed the layout's
    // size even when each range fits.
    if (left > UINT64_MAX - requested) {
      return absl::OutOfRangeError("plan_direct_write total requested bytes overflow");
    }
    requested += left;
    if (left > UINT64_MAX - offset) {
      // Returned without stick_, so a bad request leaves the sink usable for further plans and
      // writes.
      return absl::OutOfRangeError("plan_direct_write offset overflows target layout");
    }
    if (offset + left > total_bytes_) {
      return absl::OutOfRangeError("plan_direct_write exceeds target layout size");
    }
    while (left > 0) {
      const Window* w = window_at_(offset);
      if (w == nullptr) {
        return absl::InvalidArgumentError("plan_direct_write targets an unmapped storage range");
      }
      const uint64_t in_window = offset - w->layout_offset;
      const uint64_t n = std::min(w->length - in_window, left);
      // Address and file offset move by the same in_window, so both name the same byte. For
      // storages of 10 and 10, a range of 10 at offset 5 gives one piece of 5 bytes at the first
      // address + 5 and one of 5 bytes at the second address.
      DirectWriteWindow piece{offset,     reinterpret_cast<uint8_t*>(w->host_address) + in_window,
                              n,          w->stable_backing,
                              w->file_fd, w->file_offset + in_window,
                              w->warm};
      if (w->stable_backing.has_value()) ++stable_backed;
      // Pieces keep the order of the request, and neighbouring ones are not joined, even inside
      // one storage.
      plan.windows.push_back(piece);
      offset += n;
      left -= n;
    }
  }
  VLOG(2) << "target_layout_host_sink.plan_direct_write ranges=" << count
          << " windows=" << plan.windows.size() << " storages=" << windows_.size()
          << " total_requested_bytes=" << requested << " stable_backed_windows=" << stable_backed
          << " elapsed_ms="
          << std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - started)
                 .count();
  return plan;
}

}  // namespace marrowgate::store::loader

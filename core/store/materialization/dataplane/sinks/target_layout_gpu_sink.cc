/*
 * Joins separate GPU storages into one byte space and writes it through one sink per storage. Both
 * positioned writes take the same path: route_ finds the storage, the offset is made relative to
 * it, its sink copies, and mark_covered_ records the range. The sequential write feeds that path
 * from a cursor. sticky_status_ gates every write, and close() compares the recorded coverage with
 * each storage's size.
 */
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace marrowgate::store::loader {

TargetLayoutGpuSink::TargetLayoutGpuSink(Config&& config) {
  slots_.reserve(config.storages.size());
  uint64_t running = 0;
  for (const GpuStorageSpan& storage : config.storages) {
    StorageSlot slot;
    slot.offset = running;
    slot.size = storage.length;
    GpuMemorySink::Config sink;
    sink.device_ptr = storage.device_ptr;
    sink.size = storage.length;
    sink.require_full_write = false;
    sink.device_id = config.device_id;
    // Each storage sink gets the full limits, not a share of them.
    sink.inflight_limit_enabled = config.inflight_limit_enabled;
    sink.max_inflight_bytes = config.max_inflight_bytes;
    sink.max_inflight_copies = config.max_inflight_copies;
    slot.sink = std::make_unique<GpuMemorySink>(std::move(sink));
    slots_.push_back(std::move(slot));
    // The slot is already in the list when the sum wraps, but the sticky status turns every write
    // away before slots_ is searched.
    if (__builtin_add_overflow(running, storage.length, &running)) {
      sticky_status_ = absl::OutOfRangeError("target layout size overflow");
      return;  // total_size_ stays 0
    }
  }
  total_size_ = running;
}

TargetLayoutGpuSink::~TargetLayoutGpuSink() = default;

absl::Status TargetLayoutGpuSink::write(const void* src, uint64_t len) {
  if (!sticky_status_.ok()) return sticky_status_;
  absl::Status s = write_at(cursor_, src, len);
  // route_ has bounded cursor_ + len by total_size_, so this sum can't wrap; write_at itself never
  // moves the cursor.
  if (s.ok()) cursor_ += len;
  return s;
}

absl::StatusOr<TargetLayoutGpuSink::StorageSlot*> TargetLayoutGpuSink::route_(const char* op,
                                                                              uint64_t offset,
                                                                              uint64_t len) {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, len, &end)) {
    return sticky_status_ =
               absl::OutOfRangeError(absl::StrCat(op, " offset overflows target layout"));
  }
  if (end > total_size_) {
    return sticky_status_ = absl::InvalidArgumentError(
               absl::StrCat(op, " exceeds target layout size: offset=", offset, " bytes=", len,
                            " total_size=", total_size_));
  }
  // Callers return early on len 0, so an empty slot can't match: with storages of 10, 0 and 10
  // bytes, offset 10 and len 10 give end 20, which exceeds the second slot's end of 10 and fits
  // the third.
  for (StorageSlot& slot : slots_) {
    if (slot.offset <= offset && end <= slot.offset + slot.size) return &slot;
  }
  return sticky_status_ =
             absl::InvalidArgumentError(absl::StrCat(op, " spans multiple target storages"));
}

absl::Status TargetLayoutGpuSink::write_at(uint64_t offset, const void* src, uint64_t len) {
  // Tested before the zero length, so even an empty write reports an earlier failure.
  if (!sticky_status_.ok()) return sticky_status_;
  if (len == 0) return absl::OkStatus();
  absl::StatusOr<StorageSlot*> slot = route_("write_at", offset, len);
  if (!slot.ok()) return slot.status();
  absl::Status s = (*slot)->sink->write_at(offset - (*slot)->offset, src, len);
  if (!s.ok()) return sticky_status_ = s;
  mark_covered_(**slot, offset - (*slot)->offset, len);
  return absl::OkStatus();
}

absl::StatusOr<common::CopyHandle> TargetLayoutGpuSink::write_at_async(
    uint64_t offset, const void* src, uint64_t len, const AsyncWriteOptions& options) {
  if (!sticky_status_.ok()) return sticky_status_;
  if (len == 0) return common::CopyHandle::completed();
  absl::StatusOr<StorageSlot*> slot = route_("write_at_async", offset, len);
  if (!slot.ok()) return slot.status();
  absl::StatusOr<common::CopyHandle> handle =
      (*slot)->sink->write_at_async(offset - (*slot)->offset, src, len, options);
  if (!handle.ok()) return sticky_status_ = handle.status();
  submitted_.add(*handle);
  mark_covered_(**slot, offset - (*slot)->offset, len);
  return handle;
}

// Keeps a slot's ranges disjoint with a gap between neighbours, and covered_bytes equal to their
// total length. With 0-60 recorded, adding 40-100 finds an overlap of 20, leaves the single range
// 0-100 and adds 60 - 20 = 40 bytes.
void TargetLayoutGpuSink::mark_covered_(StorageSlot& slot, uint64_t start, uint64_t n) {
  if (n == 0) return;
  const uint64_t end = start + n;  // inside the storage, so no overflow
  auto it = slot.covered_ranges.lower_bound(start);
  // Since ranges neither overlap nor touch, at most one that starts before `start` can reach it,
  // so one step back is enough.
  if (it != slot.covered_ranges.begin() && std::prev(it)->second >= start) --it;
  uint64_t merged_start = start, merged_end = end, overlap = 0;
  while (it != slot.covered_ranges.end() && it->first <= end) {
    const uint64_t lo = std::max(it->first, start), hi = std::min(it->second, end);
    if (hi > lo) overlap += hi - lo;
    merged_start = std::min(merged_start, it->first);
    merged_end = std::max(merged_end, it->second);
    it = slot.covered_ranges.erase(it);
  }
  slot.covered_ranges.emplace(merged_start, merged_end);
  slot.covered_bytes += n - overlap;
}

absl::Status TargetLayoutGpuSink::close() {
  // Nothing may still be landing when close reports, and a copy that failed after it was
  // submitted must not pass as covered: close would say OK over bytes that never landed.
  const absl::Status copies = submitted_.wait_all();
  // The sticky status outranks a failed copy, but the wait above has run either way.
  if (!sticky_status_.ok()) return sticky_status_;
  if (!copies.ok()) return sticky_status_ = copies;
  for (StorageSlot& slot : slots_) {
    absl::Status s = slot.sink->close();
    if (!s.ok()) return sticky_status_ = s;
    // Repeated bytes count once, so equality means the whole storage was written; an empty storage
    // passes with 0 == 0.
    if (slot.covered_bytes != slot.size) {
      return sticky_status_ = absl::OutOfRangeError(
                 absl::StrCat("incomplete target layout coverage: expected=", slot.size,
                              " actual=", slot.covered_bytes));
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loader

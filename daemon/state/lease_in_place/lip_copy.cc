// Reads of leased memory by the daemon itself: a copy onto another GPU that becomes a daemon
// replica, and a byte range streamed through one host buffer.

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/os_random.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

// Aborts a begun registration unless disarmed.
class RegAbortGuard {
 public:
  RegAbortGuard(ILipStore* store, std::string registration_id)
      : store_(store), registration_id_(std::move(registration_id)) {}
  // Runs on every early return after the registration has begun. A destructor has no way to return
  // the status, so a failed abort is logged and the error already on its way to the caller stands.
  ~RegAbortGuard() {
    if (store_ == nullptr || !armed_) return;
    const absl::Status status = store_->abort_registration(registration_id_);
    if (!status.ok()) {
      LOG(WARNING) << "LipManager RegAbortGuard: abort_registered_artifact failed for id="
                   << common::key_for_log(registration_id_) << ": " << status;
    }
  }
  RegAbortGuard(const RegAbortGuard&) = delete;
  RegAbortGuard& operator=(const RegAbortGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  ILipStore* const store_;
  const std::string registration_id_;
  bool armed_ = true;
};

int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Validates the segments, begins a registration on the target device, fills its allocation through
// a CUDA IPC mapping, then commits and returns the registration's IPC handle. Unknown storages and
// partial segments are refused before anything is begun; misaligned or out-of-range segments are
// found later, so those refusals rely on the abort guard to close the registration.
absl::StatusOr<std::string> LipManager::copy_lease_to_device(
    int32_t device_id, const std::string& canonical_index_json, uint64_t total_size,
    const common::ProcessOwner& owner, absl::Span<const LeaseSegMeta> segments,
    absl::Span<const RegisterStorageMeta> storages) {
  if (storages.empty()) return absl::InvalidArgumentError("lip copy requires storage metadata");
  absl::flat_hash_map<std::string, const RegisterStorageMeta*> index;
  // Holds pointers into the caller's span, which must stay alive for the call. With a duplicate
  // storage_id, emplace keeps the first entry.
  for (const RegisterStorageMeta& storage : storages) index.emplace(storage.storage_id, &storage);
  for (const LeaseSegMeta& seg : segments) {
    auto it = index.find(seg.storage_id);
    if (it == index.end()) {
      return absl::InvalidArgumentError("segment references unknown storage_id");
    }
    if (absl::Status full = lip::check_full_storage_segment(seg, *it->second); !full.ok()) {
      return full;
    }
  }
  if (store_ == nullptr) return absl::UnavailableError("store engine not available");

  // Destroyed in reverse: the device is restored, the destination closed, an unfinished
  // registration aborted, the source mappings closed, the region references given back.
  RegionRefGuard guard(regions_);
  lip::MappingCache cache;
  ILipStore::RegistrationRequest request;
  request.registration_id = absl::StrCat("mem_reg:", wall_now_ns());
  request.tensor_index_data = canonical_index_json;
  request.schema_version = "v3";
  request.encoding = "json";
  request.device_id = device_id;
  request.total_size = total_size;
  absl::StatusOr<ILipStore::BegunRegistration> begun = store_->begin_registration(request);
  if (!begun.ok()) return begun.status();
  // Must stand directly after the successful begin: each return from here to the disarm leaves the
  // registration to this guard.
  RegAbortGuard abort(store_.get(), begun->registration_id);

  // Needed for its status alone: an index that cannot be turned into ranges over total_size ends
  // the copy before any source is mapped. The zeroing below goes by the segments, not by these
  // ranges.
  absl::StatusOr<store::loader::ByteRangeMap> gaps =
      store::loader::byte_range_map_from_canonical_index(canonical_index_json, total_size);
  if (!gaps.ok()) return gaps.status();
  absl::StatusOr<cuda::IpcMapping> destination =
      cuda::IpcMapping::open(begun->cuda_ipc_handle, cuda::cudaIpcMemLazyEnablePeerAccess);
  if (!destination.ok()) return destination.status();
  auto* base = static_cast<uint8_t*>(destination->get());
  // Memset and device_synchronize act on the thread's current device, so the guard has to live
  // until the commit is done.
  cuda::DeviceGuard device(device_id);
  if (!device.status().ok()) return device.status();

  std::vector<lip::MappedSegment> mapped;
  mapped.reserve(segments.size());
  for (const LeaseSegMeta& seg : segments) {
    // at() cannot miss: the first loop returned for any segment whose storage_id is not in the
    // index.
    const RegisterStorageMeta& storage = *index.at(seg.storage_id);
    // A mapped segment refers to its mapping by pointer, so the cache must outlive the last memcpy
    // that reads through it.
    absl::StatusOr<lip::MappedSegment> segment =
        lip::map_segment(seg, storage, cache, guard, regions_, owner);
    if (!segment.ok()) return segment.status();
    mapped.push_back(*segment);
  }

  // Every byte no segment covers is zeroed: the commit hashed those bytes as zeros, and a replica
  // must not carry whatever the allocation held. (The index's gaps lie among them.)
  std::vector<std::pair<uint64_t, uint64_t>> covered;
  for (const lip::MappedSegment& seg : mapped) {
    // Clamping to total_size keeps the sums from wrapping and drops whatever lies past the end. A
    // segment at 65536 of length 65536 with a total of 65536 gives start = end = 65536 and is left
    // out, so the zeroing stays inside the allocation; the copy loop refuses that segment
    // afterwards.
    const uint64_t start = std::min(seg.artifact_offset, total_size);
    const uint64_t end = start + std::min(seg.length, total_size - start);
    if (end > start) covered.emplace_back(start, end);
  }
  std::sort(covered.begin(), covered.end());
  uint64_t cursor = 0;
  // An empty range at the end makes the loop zero the tail too. It may follow the sort, since no
  // kept range starts at or beyond total_size. With a total of 132072 and ranges [0, 65536) and
  // [131072, 132072), the one memset covers [65536, 131072).
  covered.emplace_back(total_size, total_size);
  for (const auto& [start, end] : covered) {
    if (start > cursor) {
      if (absl::Status s = cuda::memset(base + cursor, 0, start - cursor); !s.ok()) return s;
    }
    // The max matters for overlapping segments: after [0, 100), a nested [10, 20) must not pull
    // the cursor back to 20 and have covered bytes zeroed.
    cursor = std::max(cursor, end);
  }

  const uint64_t chunk = store_->artifact_chunk_bytes();
  for (const lip::MappedSegment& seg : mapped) {
    // Only a segment that ends the artifact may have a length off the chunk grid. With 65536-byte
    // chunks and a total of 132072, 1000 bytes at 131072 pass, while 65546 bytes at 0 do not. The
    // first comparison keeps the subtraction from wrapping.
    const bool ends_artifact = seg.artifact_offset <= total_size &&
                               seg.length == total_size - seg.artifact_offset;
    if (seg.artifact_offset % chunk != 0 || (seg.length % chunk != 0 && !ends_artifact)) {
      return absl::FailedPreconditionError(
          absl::StrCat("LIP segment not aligned to artifact_chunk_bytes: artifact_offset=",
                       seg.artifact_offset, ", length=", seg.length, ", chunk=", chunk));
    }
    // Compares by subtraction because offset + length could wrap around uint64_t. Segments are
    // checked one at a time, so earlier ones may already be copied when a later one is refused;
    // the abort then discards the registration.
    if (seg.artifact_offset > total_size || seg.length > total_size ||
        seg.length > total_size - seg.artifact_offset) {
      return absl::OutOfRangeError("LIP segment dst range out of bounds");
    }
    const auto* src = static_cast<const uint8_t*>(seg.mapping->get()) + seg.mapping_offset;
    if (absl::Status s = cuda::memcpy(base + seg.artifact_offset, src, seg.length,
                                      cuda::cudaMemcpyDeviceToDevice);
        !s.ok()) {
      return s;
    }
  }
  // Device-to-device copies and memsets may return before the GPU has finished, so the commit has
  // to wait for them.
  if (absl::Status s = cuda::device_synchronize(); !s.ok()) return s;
  if (absl::Status s = store_->commit_registration(begun->registration_id); !s.ok()) return s;
  // Comes after a successful commit and not before it: a refused commit must still be aborted by
  // the guard.
  abort.disarm();
  return begun->cuda_ipc_handle;
}

// Streams the range through one host buffer that each piece overwrites, so the consumer must use
// or copy the bytes before it returns. Pieces delivered before an error are not taken back.
absl::Status LipManager::copy_range_to_host(std::string_view artifact_id, uint64_t offset,
                                            uint64_t length, uint64_t chunk_bytes,
                                            const HostChunkConsumer& consumer,
                                            std::optional<std::string_view> view_id) {
  if (!consumer) return absl::InvalidArgumentError("host chunk consumer is required");
  // Tested ahead of chunk_bytes and the lease lookup, so an empty range succeeds even for an
  // artifact without a lease.
  if (length == 0) return absl::OkStatus();
  if (chunk_bytes == 0) return absl::InvalidArgumentError("chunk_bytes must be non-zero");
  std::optional<LipLease> lease = find_active_lease_for_artifact(artifact_id, view_id);
  if (!lease.has_value()) return absl::NotFoundError("active LIP lease not found");
  if (offset > lease->total_size || length > lease->total_size ||
      length > lease->total_size - offset) {
    return absl::OutOfRangeError("requested LIP range exceeds artifact size");
  }
  if (lease->storages.empty()) {
    return absl::FailedPreconditionError("LIP range copy requires storage metadata");
  }
  absl::flat_hash_map<std::string, const RegisterStorageMeta*> index;
  for (const RegisterStorageMeta& storage : lease->storages) {
    index.emplace(storage.storage_id, &storage);
  }
  RegionRefGuard guard(regions_);
  lip::MappingCache cache;
  std::vector<lip::MappedSegment> mapped;
  for (const LeaseSegMeta& seg : lease->segments) {
    auto it = index.find(seg.storage_id);
    if (it == index.end()) {
      return absl::InvalidArgumentError("LIP segment references unknown storage_id");
    }
    const RegisterStorageMeta& storage = *it->second;
    absl::StatusOr<lip::MappedSegment> segment =
        lip::map_segment(seg, storage, cache, guard, regions_, lease->owner());
    if (!segment.ok()) return segment.status();
    mapped.push_back(*segment);
  }
  // The search below stops at the first segment that starts after the cursor, which is right only
  // in offset order. Segments with equal offsets keep the lease's order.
  std::stable_sort(mapped.begin(), mapped.end(),
                   [](const lip::MappedSegment& a, const lip::MappedSegment& b) {
                     return a.artifact_offset < b.artifact_offset;
                   });

  std::vector<uint8_t> buffer(std::min(chunk_bytes, length), 0);
  uint64_t cursor = offset;
  uint64_t remaining = length;
  while (remaining > 0) {
    const lip::MappedSegment* covering = nullptr;
    for (const lip::MappedSegment& seg : mapped) {
      if (seg.artifact_offset > cursor) break;               // a hole at the cursor
      // The break above guarantees that this subtraction does not wrap. Zero-length segments are
      // skipped here as well.
      if (cursor - seg.artifact_offset >= seg.length) continue;  // ends at or before it
      covering = &seg;
      break;
    }
    if (covering == nullptr) {
      return absl::FailedPreconditionError("LIP range is not covered by lease segments");
    }
    const uint64_t into = cursor - covering->artifact_offset;
    // A piece ends at the buffer's size, the segment's end or the range's end, whichever comes
    // first. A 512-byte buffer over a 1000-byte segment gives 512, then 488.
    const uint64_t piece =
        std::min({static_cast<uint64_t>(buffer.size()), covering->length - into, remaining});
    {
      // The caller's device is back once the piece is read: a thread left on the lease's device
      // would make its caller's next allocation or copy land on that GPU.
      cuda::DeviceGuard device(covering->device_id);
      if (!device.status().ok()) return device.status();
      const auto* src =
          static_cast<const uint8_t*>(covering->mapping->get()) + covering->mapping_offset + into;
      if (absl::Status s = cuda::memcpy(buffer.data(), src, piece, cuda::cudaMemcpyDeviceToHost);
          !s.ok()) {
        return s;
      }
    }
    // Called outside the device guard's scope, so the consumer runs on the caller's own device.
    // Its error ends the copy and is returned unchanged.
    if (absl::Status s = consumer(buffer.data(), piece); !s.ok()) return s;
    cursor += piece;
    remaining -= piece;
  }
  return absl::OkStatus();
}

namespace lip {

// Takes the segments in any order and does not check them for gaps; a gap shows up when a read
// reaches it. The mappings are held by pointer, so their owner must keep them open while this
// source is read.
LipDenseViewSource::LipDenseViewSource(std::vector<MappedSegment> segments, uint64_t view_size)
    : segments_(std::move(segments)), view_size_(view_size) {
  std::sort(segments_.begin(), segments_.end(),
            [](const MappedSegment& a, const MappedSegment& b) {
              return a.artifact_offset < b.artifact_offset;
            });
}

// The cursor moves by the bytes really read and stays put on failure, so the same range can be
// asked for again. A failed read may still have written the start of dst.
absl::StatusOr<uint64_t> LipDenseViewSource::read(void* dst, uint64_t len) {
  absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
  if (n.ok()) cursor_ += *n;
  return n;
}

// Leaves cursor_ alone. A read that runs over the view's end is shortened, and one that starts at
// or past it returns 0, which also keeps the subtraction below from wrapping.
absl::StatusOr<uint64_t> LipDenseViewSource::read_at(uint64_t offset, void* dst, uint64_t len) {
  if (offset >= view_size_) return 0;
  uint64_t remaining = std::min(len, view_size_ - offset);
  auto* out = static_cast<uint8_t*>(dst);
  uint64_t copied = 0;
  while (remaining != 0) {
    const MappedSegment* seg = nullptr;
    for (const MappedSegment& s : segments_) {
      if (s.artifact_offset <= offset && offset - s.artifact_offset < s.length) {
        seg = &s;
        break;
      }
    }
    if (seg == nullptr || seg->mapping == nullptr) {
      return absl::FailedPreconditionError("missing LIP segment coverage while reading view bytes");
    }
    const uint64_t within = offset - seg->artifact_offset;
    // A read of 1000 bytes at 2000 with segments [0, 2500) and [2500, 4500) takes 500 bytes from
    // the first, then 500 from the second.
    const uint64_t chunk = std::min(seg->length - within, remaining);
    // Restores the caller's device after the piece, as above.
    cuda::DeviceGuard guard(seg->device_id);
    if (!guard.status().ok()) return guard.status();
    const auto* src =
        static_cast<const uint8_t*>(seg->mapping->get()) + seg->mapping_offset + within;
    if (absl::Status s = cuda::memcpy(out, src, chunk, cuda::cudaMemcpyDeviceToHost); !s.ok()) {
      return s;
    }
    // Has to run while the guard still holds the segment's device, because it waits for the
    // current one.
    if (absl::Status s = cuda::device_synchronize(); !s.ok()) return s;
    out += chunk;
    offset += chunk;
    remaining -= chunk;
    copied += chunk;
  }
  return copied;
}

}  // namespace lip
}  // namespace marrowgate::daemon

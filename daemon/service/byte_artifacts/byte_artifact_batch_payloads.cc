/*
 * Groups payload entries into packs, lays each pack out as one contiguous run of bytes, and later
 * copies the entries into a buffer of that size. Planning yields packs that refer to entries by
 * index, so the same vector, in the same order, must be passed again when a pack is realized. A
 * separate budget hands out buffers that can serve as the target and takes their bytes back when
 * the last reference goes.
 */
#include "daemon/service/byte_artifacts/byte_artifact_batch_payloads.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "absl/strings/str_cat.h"
#include "daemon/service/payload_transport/byte_artifact_loaders.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {

// Planning, building and realizing each call this, because the entries are passed in anew every
// time and may have changed in between.
absl::Status validate_batch_payload_entry(const BatchPayloadSourceEntry& entry) {
  // The two sides are equal when both sources are set or neither is, so this one test refuses both
  // cases.
  if ((entry.inline_payload != nullptr) == entry.body_handle.has_value()) {
    return absl::InvalidArgumentError("batch payload entry requires exactly one source");
  }
  if (entry.payload_size_bytes == 0) {
    return absl::InvalidArgumentError("batch payload entry payload_size_bytes must be > 0");
  }
  if (entry.inline_payload != nullptr && entry.inline_payload->size() != entry.payload_size_bytes) {
    return absl::InvalidArgumentError("batch payload entry inline payload size mismatch");
  }
  if (entry.body_handle.has_value()) {
    if (!entry.body_descriptor.has_value()) {
      return absl::InvalidArgumentError("batch payload entry body descriptor is required");
    }
    if (entry.body_descriptor->byte_length != entry.payload_size_bytes) {
      return absl::InvalidArgumentError("batch payload entry body descriptor size mismatch");
    }
  }
  // A digest is optional, but half of one is refused. The digest is not checked against the bytes
  // here.
  if (entry.digest_alg.empty() != entry.digest_hex.empty()) {
    return absl::InvalidArgumentError(
        "batch payload entry digest_alg and digest_hex must both be set");
  }
  return absl::OkStatus();
}

// Offsets are running sums in index order: sizes 3, 5 and 2 give offsets 0, 3 and 8 and a total of
// 10. An empty index list yields a total of 0, which realization refuses.
absl::StatusOr<PlannedBatchPayload> build_planned_batch_payload(
    const std::vector<BatchPayloadSourceEntry>& entries, const std::vector<uint64_t>& indices,
    absl::Time expires_at) {
  PlannedBatchPayload pack;
  uint64_t offset = 0;
  for (uint64_t index : indices) {
    if (index >= entries.size()) {
      return absl::InvalidArgumentError("batch payload pack names an entry that does not exist");
    }
    const BatchPayloadSourceEntry& entry = entries[index];
    if (absl::Status s = validate_batch_payload_entry(entry); !s.ok()) return s;
    v2::BatchPayloadEntry* manifest_entry = pack.manifest.add_entries();
    manifest_entry->set_artifact_id(entry.artifact_id);
    manifest_entry->set_offset(offset);
    manifest_entry->set_length(entry.payload_size_bytes);
    manifest_entry->set_digest_alg(entry.digest_alg);
    manifest_entry->set_digest_hex(entry.digest_hex);
    // Slices, manifest entries and entry_indices share one order, so position i means the same
    // payload in all three.
    v2::BatchPayloadSlice& slice = pack.slices.emplace_back();
    slice.set_offset(offset);
    slice.set_length(entry.payload_size_bytes);
    // The sum is checked before the next entry uses it, so neither a later offset nor the total
    // can wrap.
    if (__builtin_add_overflow(offset, entry.payload_size_bytes, &offset)) {
      return absl::InvalidArgumentError("batch payload pack exceeds uint64 range");
    }
  }
  pack.manifest.set_total_size(offset);
  pack.entry_indices = indices;
  pack.expires_at = expires_at;
  return pack;
}

// Every entry is validated before grouping, so one bad entry fails the whole plan. A
// max_payload_bytes of 0 turns off the size check in this loop.
absl::StatusOr<std::vector<PlannedBatchPayload>> plan_batch_payloads(
    const std::vector<BatchPayloadSourceEntry>& entries, uint64_t max_payload_bytes,
    uint32_t max_items) {
  std::vector<uint64_t> sizes;
  sizes.reserve(entries.size());
  for (const BatchPayloadSourceEntry& entry : entries) {
    if (absl::Status s = validate_batch_payload_entry(entry); !s.ok()) return s;
    if (max_payload_bytes != 0 && entry.payload_size_bytes > max_payload_bytes) {
      return absl::InvalidArgumentError("batch payload entry exceeds max_payload_bytes");
    }
    sizes.push_back(entry.payload_size_bytes);
  }
  // No entry passes the byte limit, so the wire rule's grouping leaves none out.
  wire::BatchPackingLimits limits;
  limits.protocol_version = 1;
  limits.max_batch_payload_bytes = max_payload_bytes;
  limits.max_batch_items = max_items;
  std::vector<PlannedBatchPayload> packs;
  for (const std::vector<size_t>& group : wire::plan_batch_packs(sizes, limits)) {
    std::vector<uint64_t> indices(group.begin(), group.end());
    // A pack lives only as long as its shortest-lived entry: expiries at 10, 7 and 12 give 7.
    // Infinite future is the neutral start for the minimum.
    absl::Time expires_at = absl::InfiniteFuture();
    for (uint64_t index : indices) expires_at = std::min(expires_at, entries[index].expires_at);
    absl::StatusOr<PlannedBatchPayload> pack =
        build_planned_batch_payload(entries, indices, expires_at);
    if (!pack.ok()) return pack.status();
    packs.push_back(std::move(*pack));
  }
  return packs;
}

// A null buffer is allocated here; a supplied one must already have exactly the manifest's total
// size. On a failure midway, a supplied buffer keeps whatever was copied so far.
absl::StatusOr<std::shared_ptr<const std::string>> realize_planned_batch_payload(
    const std::vector<BatchPayloadSourceEntry>& entries, const PlannedBatchPayload& pack,
    std::shared_ptr<std::string> buffer) {
  const uint64_t total = pack.manifest.total_size();
  if (total == 0) return absl::InvalidArgumentError("planned batch payload must be non-empty");
  if (buffer == nullptr) {
    absl::StatusOr<std::shared_ptr<std::string>> made =
        allocate_payload_buffer(total, "planned batch payload");
    if (!made.ok()) return made.status();
    buffer = std::move(*made);
  }
  if (buffer->size() != total) {
    return absl::FailedPreconditionError("planned batch payload realization size mismatch");
  }
  uint64_t offset = 0;
  for (uint64_t index : pack.entry_indices) {
    if (index >= entries.size()) {
      return absl::InvalidArgumentError("batch payload pack names an entry that does not exist");
    }
    const BatchPayloadSourceEntry& entry = entries[index];
    if (absl::Status s = validate_batch_payload_entry(entry); !s.ok()) return s;
    // Offset never exceeds total, so the subtraction cannot wrap, whereas offset plus size could.
    // With total 10 and offset 8, a size of 5 is refused before a byte is written past the end.
    if (entry.payload_size_bytes > total - offset) {
      return absl::FailedPreconditionError("planned batch payload realization size mismatch");
    }
    char* at = buffer->data() + offset;
    if (entry.inline_payload != nullptr) {
      std::memcpy(at, entry.inline_payload->data(), entry.payload_size_bytes);
    } else {
      absl::Status read = entry.body_handle->read_into(0, at, entry.payload_size_bytes);
      if (!read.ok()) return read;
    }
    offset += entry.payload_size_bytes;
  }
  // Catches entries that add up to less than the manifest's total, which would leave the buffer's
  // tail unfilled.
  if (offset != total) {
    return absl::FailedPreconditionError("planned batch payload realization size mismatch");
  }
  // The conversion to const shares the same control block, so a budget buffer's deleter still runs
  // on last release.
  return std::shared_ptr<const std::string>(std::move(buffer));
}

StagedPackBudget::StagedPackBudget(uint64_t per_consumer_bytes, uint64_t total_bytes)
    : state_(std::make_shared<State>(per_consumer_bytes, total_bytes)) {}

namespace {

// A bound of 0 means unlimited. Usage at or above the bound gives 0 instead of wrapping: bound 100
// leaves 70 at 30 used.
uint64_t room(uint64_t bound, uint64_t used) {
  if (bound == 0) return UINT64_MAX;
  return used >= bound ? 0 : bound - used;
}

}  // namespace

// The answer is a snapshot that another thread may outdate at once; acquire repeats the check
// under its own lock.
uint64_t StagedPackBudget::available(const std::string& consumer) const {
  absl::MutexLock lock(&state_->mu);
  auto it = state_->held.find(consumer);
  const uint64_t mine = it == state_->held.end() ? 0 : it->second;
  return std::min(room(state_->per_consumer_bytes, mine),
                  room(state_->total_bytes, state_->total_held));
}

// Bytes are reserved under the lock and allocated after it is released, so a large allocation does
// not block other consumers, and concurrent calls cannot together pass a bound.
absl::StatusOr<std::shared_ptr<std::string>> StagedPackBudget::acquire(const std::string& consumer,
                                                                       uint64_t size) {
  {
    absl::MutexLock lock(&state_->mu);
    auto it = state_->held.find(consumer);
    const uint64_t mine = it == state_->held.end() ? 0 : it->second;
    if (size > room(state_->per_consumer_bytes, mine) ||
        size > room(state_->total_bytes, state_->total_held)) {
      return absl::ResourceExhaustedError(
          absl::StrCat("staged batch payload budget exhausted for consumer: held=", mine,
                       " total_held=", state_->total_held, " requested=", size));
    }
    // The map entry is created only after both checks pass, so a refused consumer leaves no trace.
    state_->held[consumer] += size;
    state_->total_held += size;
  }
  // Holds its own reference to the state, so a buffer may outlive the budget object and still
  // return its bytes.
  auto give_back = [state = state_, consumer, size] {
    absl::MutexLock lock(&state->mu);
    auto it = state->held.find(consumer);
    if (it != state->held.end()) {
      it->second -= std::min(it->second, size);
      // Dropping entries at zero keeps the map from growing with consumers that hold nothing any
      // more.
      if (it->second == 0) state->held.erase(it);
    }
    state->total_held -= std::min(state->total_held, size);
  };
  std::string* raw = nullptr;
  // Both exceptions leave raw null, and the branch below then returns the reservation; otherwise
  // those bytes would stay counted for good.
  try {
    raw = new std::string(size, '\0');
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (raw == nullptr) {
    give_back();
    return absl::ResourceExhaustedError(
        absl::StrCat("staged batch payload cannot allocate ", size, " bytes"));
  }
  // Memory is freed before the bytes are given back, so the budget does not offer room still
  // occupied. The deleter takes the state mutex, so the last reference must not be dropped while
  // holding it.
  return std::shared_ptr<std::string>(raw, [give_back](std::string* buffer) {
    delete buffer;
    give_back();
  });
}

// Uses find because indexing would insert an entry for an unknown consumer and distort
// consumer_count.
uint64_t StagedPackBudget::held(const std::string& consumer) const {
  absl::MutexLock lock(&state_->mu);
  auto it = state_->held.find(consumer);
  return it == state_->held.end() ? 0 : it->second;
}

uint64_t StagedPackBudget::total_held() const {
  absl::MutexLock lock(&state_->mu);
  return state_->total_held;
}

size_t StagedPackBudget::consumer_count() const {
  absl::MutexLock lock(&state_->mu);
  return state_->held.size();
}

}  // namespace marrowgate::daemon

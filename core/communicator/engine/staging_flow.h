#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

struct ibv_mr;

namespace marrowgate::communicator::engine {

class MemoryStager;

class FlowCreditLedger;

// Credits granted by FlowCreditLedger::try_acquire. The unconsumed part goes back to the ledger
// when the lease is released or destroyed; the consumed part belongs to the StageLeases made with
// it. Movable, not copyable; used by one thread at a time.
class FlowCreditLease {
 public:
  FlowCreditLease() = default;
  FlowCreditLease(FlowCreditLease&& other) noexcept;
  FlowCreditLease& operator=(FlowCreditLease&& other) noexcept;
  FlowCreditLease(const FlowCreditLease&) = delete;
  FlowCreditLease& operator=(const FlowCreditLease&) = delete;
  ~FlowCreditLease();

  void consume(int32_t n);
  void release();

  int32_t granted() const { return granted_; }
  int32_t consumed() const { return consumed_; }

 private:
  friend class FlowCreditLedger;
  FlowCreditLease(FlowCreditLedger* ledger, int32_t granted) : ledger_(ledger), granted_(granted) {}

  FlowCreditLedger* ledger_ = nullptr;  // not owned; null for an empty lease
  int32_t granted_ = 0;
  int32_t consumed_ = 0;
};

// The staging budget of one peer flow: one credit is one staging unit that is staged and not yet
// given back. Never waits; a caller that finds no credit retries later. Thread-safe (one short
// critical section per call).
class FlowCreditLedger {
 public:
  // A non-positive capacity is a programming error (the configuration is validated earlier).
  explicit FlowCreditLedger(int32_t capacity);
  FlowCreditLedger(const FlowCreditLedger&) = delete;
  FlowCreditLedger& operator=(const FlowCreditLedger&) = delete;

  // Grants between 1 and requested_segments credits. InvalidArgument for a request below 1 or
  // above the capacity, Unavailable "no staging credit available" when nothing is free.
  absl::StatusOr<FlowCreditLease> try_acquire(int32_t requested_segments);
  // Gives n credits back; n <= 0 does nothing. Outstanding never goes below zero.
  void release(int32_t n);

  int32_t capacity() const { return capacity_; }
  int32_t outstanding() const;

 private:
  const int32_t capacity_;
  mutable absl::Mutex mu_;
  int32_t outstanding_ ABSL_GUARDED_BY(mu_) = 0;
};

// Descriptor of a staged or in-place range; filled and read by the engine.
struct StageLeaseInfo {
  int32_t tag = 0;
  std::string key;
  int32_t window_seq = 0;
  int32_t segment_index = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool direct = false;
};

// Shared handle of one staged (or in-place registered) range: its credit, staging unit and
// memory registration. release() gives them back exactly once, whichever copy calls it and however
// often; dropping the last copy without release() keeps them (every path that makes leases ends
// in release: acknowledgement, failure or the reaper). Thread-safe.
class StageLease {
 public:
  StageLease() = default;

  // Stamps the creation time. on_release runs after the resources were given back.
  static StageLease create(std::shared_ptr<MemoryStager> stager, FlowCreditLedger* ledger,
                           void* exposed_ptr, uint64_t bytes, ibv_mr* mr, bool owns_mr,
                           StageLeaseInfo info, std::function<void()> on_release = nullptr);

  void release() const;

  bool empty() const { return state_ == nullptr; }
  void* exposed_ptr() const;
  uint64_t bytes() const;
  ibv_mr* mr() const;
  absl::Time created() const;
  StageLeaseInfo info() const;
  void set_info(StageLeaseInfo info) const;

 private:
  struct State;
  explicit StageLease(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using StageFunction = std::function<absl::StatusOr<StageLease>(uint64_t offset, uint32_t length,
                                                               uint32_t segment_index)>;

struct StagedSegment {
  StageLease lease;
  uint64_t offset = 0;  // in the source
  uint32_t length = 0;
  uint32_t segment_index = 0;  // within its window, from 0
};

struct StagedWindow {
  int32_t window_seq = 0;
  std::vector<StagedSegment> segments;
  bool more = false;
  int32_t segment_count = 0;
  int32_t granted = 0;  // credit granted for the window (more than its segments when cut short)
};

// Stages one byte range window by window under a ledger's credit. Each returned segment holds
// exactly one credit in its lease. Used by one thread.
class StagingWindow {
 public:
  // chunk_size 0 is a programming error; one above 2^32 - 1 (what a segment's length holds) is
  // cut to that. max_segments 0: no bound beyond the credit.
  StagingWindow(FlowCreditLedger* ledger, StageFunction stage, uint64_t total_bytes,
                uint64_t chunk_size, uint64_t start_offset, int32_t max_segments);

  // OutOfRange "staging complete" at the end; Unavailable/ResourceExhausted when no credit or no
  // staging unit is free (nothing staged, credit back: retry later). Any other error released the
  // window's leases; the caller abandons the transfer then.
  absl::StatusOr<StagedWindow> next_window();

  uint64_t next_offset() const { return next_offset_; }
  int32_t window_seq() const { return window_seq_; }

 private:
  FlowCreditLedger* const ledger_;
  const StageFunction stage_;
  const uint64_t chunk_size_;
  const int32_t max_segments_;
  uint64_t remaining_bytes_;
  uint64_t next_offset_;
  int32_t window_seq_ = 0;
};

struct StageLeaseKey {
  std::string key;
  int32_t window_seq = 0;
  int32_t segment_index = 0;

  bool operator==(const StageLeaseKey& other) const {
    return window_seq == other.window_seq && segment_index == other.segment_index &&
           key == other.key;
  }
  template <typename H>
  friend H AbslHashValue(H h, const StageLeaseKey& k) {
    return H::combine(std::move(h), k.key, k.window_seq, k.segment_index);
  }
};

// The leases a flow has announced to its peer, by {key, window, segment}. Thread-safe; never
// releases a lease itself (callers take and release outside the lock).
class StageLeaseRegistry {
 public:
  struct Entry {
    StageLeaseKey key;
    StageLease lease;
    absl::Time created;
  };

  // Replaces an earlier lease under the same key.
  void put(StageLeaseKey key, StageLease lease, absl::Time created);
  // NotFound "StageLease not found" for an absent key.
  absl::StatusOr<StageLease> take(const StageLeaseKey& key);
  // As take, but a lease whose info carries `kept_tag` stays registered: FailedPrecondition.
  absl::StatusOr<StageLease> take_unless_tagged(const StageLeaseKey& key, int32_t kept_tag);
  // Copies of the entries created at or before now - ttl; they stay registered.
  std::vector<Entry> collect_expired(absl::Duration ttl, absl::Time now = absl::Now()) const;
  size_t size() const;

 private:
  struct Value {
    StageLease lease;
    absl::Time created;
  };
  mutable absl::Mutex mu_;
  absl::flat_hash_map<StageLeaseKey, Value> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::engine

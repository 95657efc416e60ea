/*
 * Stages a byte range one window at a time, with integer credits as the brake. A window borrows
 * credits from the ledger, calls the stage function chunk by chunk and moves one credit into the
 * lease of each staged chunk; unused credits flow back. Leases can then be parked in a registry
 * until they are taken by key, or found expired, and released. Copies of a stage lease share one
 * state, so releasing through one counts for the others. Ledgers are held by raw pointer and must
 * outlive the leases and windows that use them.
 */
#include "core/communicator/engine/staging_flow.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/communicator/engine/mr_cache.h"
#include "core/communicator/transport/memory_stager.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

// ---- FlowCreditLease ----

FlowCreditLease::FlowCreditLease(FlowCreditLease&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      granted_(std::exchange(other.granted_, 0)),
      consumed_(std::exchange(other.consumed_, 0)) {}

FlowCreditLease& FlowCreditLease::operator=(FlowCreditLease&& other) noexcept {
  // Assigning a lease to itself must not give back its own credit. For a real move the old grant
  // goes back first, or its unused credits would stay outstanding for good.
  if (this != &other) {
    release();
    ledger_ = std::exchange(other.ledger_, nullptr);
    granted_ = std::exchange(other.granted_, 0);
    consumed_ = std::exchange(other.consumed_, 0);
  }
  return *this;
}

FlowCreditLease::~FlowCreditLease() { release(); }

void FlowCreditLease::consume(int32_t n) {
  if (ledger_ == nullptr) return;
  consumed_ += n;
  // Excess consumption is only logged; the count stays above granted_, so release() then returns
  // nothing.
  if (consumed_ > granted_) {
    LOG(WARNING) << "FlowCreditLease consumed more credit (" << consumed_ << ") than granted ("
                 << granted_ << ")";
  }
}

// Returns granted minus consumed: 3 granted and 1 consumed give back 2. Clearing ledger_ makes
// later calls, the destructor's included, do nothing.
void FlowCreditLease::release() {
  if (ledger_ != nullptr && consumed_ < granted_) ledger_->release(granted_ - consumed_);
  ledger_ = nullptr;
  granted_ = 0;
  consumed_ = 0;
}

// ---- FlowCreditLedger ----

FlowCreditLedger::FlowCreditLedger(int32_t capacity) : capacity_(capacity) {
  CHECK(capacity_ > 0) << "FlowCreditLedger requires positive credit";
}

absl::StatusOr<FlowCreditLease> FlowCreditLedger::try_acquire(int32_t requested_segments) {
  if (requested_segments < 1) return absl::InvalidArgumentError("requested_segments must be > 0");
  // Checked apart from the free count because waiting cannot help here, while the shortage below
  // may pass.
  if (requested_segments > capacity_) {
    return absl::InvalidArgumentError("requested_segments exceeds ledger capacity");
  }
  int32_t grant = 0;
  {
    absl::MutexLock lock(&mu_);
    const int32_t free = capacity_ - outstanding_;
    if (free <= 0) return absl::UnavailableError("no staging credit available");
    // A partial grant is a success: capacity 4 with 3 outstanding and 3 requested yields 1.
    // Reading and raising outstanding_ under one lock keeps two callers from getting the same
    // credit.
    grant = std::min(free, requested_segments);
    outstanding_ += grant;
  }
  return FlowCreditLease(this, grant);
}

void FlowCreditLedger::release(int32_t n) {
  if (n <= 0) return;
  absl::MutexLock lock(&mu_);
  outstanding_ -= n;
  // A count left at -1 would make a ledger of capacity 4 see 5 free credits.
  if (outstanding_ < 0) {
    LOG(WARNING) << "FlowCreditLedger outstanding credit dropped below zero: " << outstanding_;
    outstanding_ = 0;
  }
}

int32_t FlowCreditLedger::outstanding() const {
  absl::MutexLock lock(&mu_);
  return outstanding_;
}

// ---- StageLease ----

struct StageLease::State {
  std::shared_ptr<MemoryStager> stager;
  FlowCreditLedger* ledger = nullptr;
  void* exposed_ptr = nullptr;
  uint64_t bytes = 0;
  ibv_mr* mr = nullptr;
  // False leaves the registration in place on release.
  bool owns_mr = false;
  std::function<void()> on_release;
  absl::Time created;

  mutable absl::Mutex mu;
  StageLeaseInfo info ABSL_GUARDED_BY(mu);
  bool released ABSL_GUARDED_BY(mu) = false;
};

// Takes no credit itself. With a non-null ledger the caller must already hold one credit and mark
// it consumed, since release() returns one.
StageLease StageLease::create(std::shared_ptr<MemoryStager> stager, FlowCreditLedger* ledger,
                              void* exposed_ptr, uint64_t bytes, ibv_mr* mr, bool owns_mr,
                              StageLeaseInfo info, std::function<void()> on_release) {
  auto state = std::make_shared<State>();
  state->stager = std::move(stager);
  state->ledger = ledger;
  state->exposed_ptr = exposed_ptr;
  state->bytes = bytes;
  state->mr = mr;
  state->owns_mr = owns_mr;
  state->on_release = std::move(on_release);
  state->created = absl::Now();
  {
    // No other thread can reach the state yet; the lock satisfies the thread-safety annotation on
    // info.
    absl::MutexLock lock(&state->mu);
    state->info = std::move(info);
  }
  return StageLease(std::move(state));
}

// The flag is set before the give-back starts, so two callers cannot both pass. The later one may
// return while the first is still giving things back.
void StageLease::release() const {
  if (state_ == nullptr) return;
  {
    absl::MutexLock lock(&state_->mu);
    if (state_->released) return;
    state_->released = true;
  }
  // The give-back runs outside the state mutex: it calls into the ledger, verbs and the stager.
  if (state_->ledger != nullptr) state_->ledger->release(1);
  // An owned registration ends before the unit goes back, since the stager could otherwise reuse
  // memory the MR still covers. A failure is logged and the remaining steps run.
  if (state_->mr != nullptr && state_->owns_mr) {
    if (!default_dereg_mr(state_->mr).ok()) LOG(ERROR) << "Failed to deregister MR";
  }
  if (state_->stager != nullptr && state_->exposed_ptr != nullptr) {
    absl::Status status = state_->stager->release_staged_buffer(state_->exposed_ptr);
    if (!status.ok()) LOG(WARNING) << "Failed to release staged buffer: " << status;
  }
  if (state_->on_release) state_->on_release();
}

// These getters keep their values after release(), so a non-null pointer does not show that the
// unit is still held.
void* StageLease::exposed_ptr() const { return state_ ? state_->exposed_ptr : nullptr; }
uint64_t StageLease::bytes() const { return state_ ? state_->bytes : 0; }
ibv_mr* StageLease::mr() const { return state_ ? state_->mr : nullptr; }
absl::Time StageLease::created() const { return state_ ? state_->created : absl::InfinitePast(); }

StageLeaseInfo StageLease::info() const {
  if (state_ == nullptr) return {};
  absl::MutexLock lock(&state_->mu);
  return state_->info;
}

// Const because only the shared state changes; copies of the lease, the registry's included, see
// the new info.
void StageLease::set_info(StageLeaseInfo info) const {
  if (state_ == nullptr) return;
  absl::MutexLock lock(&state_->mu);
  state_->info = std::move(info);
}

// ---- StagingWindow ----

StagingWindow::StagingWindow(FlowCreditLedger* ledger, StageFunction stage, uint64_t total_bytes,
                             uint64_t chunk_size, uint64_t start_offset, int32_t max_segments)
    : ledger_(ledger),
      stage_(std::move(stage)),
      // A segment's length is 32 bits wide, whatever the chunk size asked for.
      chunk_size_(std::min<uint64_t>(chunk_size, UINT32_MAX)),
      max_segments_(max_segments),
      remaining_bytes_(total_bytes),
      next_offset_(start_offset) {
  CHECK(chunk_size_ > 0) << "StagingWindow requires positive chunk size";
}

absl::StatusOr<StagedWindow> StagingWindow::next_window() {
  if (remaining_bytes_ == 0) return absl::OutOfRangeError("staging complete");
  // Rounds up without an addition that could overflow: 10 bytes in chunks of 4 give 2 + 1 = 3.
  const uint64_t chunks = remaining_bytes_ / chunk_size_ + (remaining_bytes_ % chunk_size_ != 0);
  // Clamped before narrowing, as 2^34 chunks would otherwise truncate to 0.
  uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(chunks, UINT32_MAX));
  if (max_segments_ != 0 && static_cast<uint32_t>(max_segments_) < wanted) {
    wanted = static_cast<uint32_t>(max_segments_);
  }
  if (wanted == 0) return absl::InternalError("staging requested zero segments");
  // The ledger counts in int32: a larger want is asked as INT32_MAX, which every smaller capacity
  // refuses like any want above it.
  const int32_t request = static_cast<int32_t>(std::min<uint32_t>(wanted, INT32_MAX));
  absl::StatusOr<FlowCreditLease> lease = ledger_->try_acquire(request);
  if (!lease.ok()) return lease.status();
  if (lease->granted() < 1) return absl::UnavailableError("ledger granted no segments");

  StagedWindow window;
  window.window_seq = window_seq_;
  window.granted = lease->granted();
  window.segments.reserve(static_cast<size_t>(lease->granted()));
  for (int32_t i = 0; i < lease->granted() && remaining_bytes_ > 0; ++i) {
    const uint32_t length = static_cast<uint32_t>(std::min(remaining_bytes_, chunk_size_));
    absl::StatusOr<StageLease> staged = stage_(next_offset_, length, static_cast<uint32_t>(i));
    if (!staged.ok()) {
      lease->release();  // unconsumed credit back at once
      const bool no_unit =
          absl::IsResourceExhausted(staged.status()) || absl::IsUnavailable(staged.status());
      // Running out of units after some success ends the window early with OK. The next call
      // resumes at the chunk that failed, because next_offset_ has not passed it.
      if (no_unit && !window.segments.empty()) break;
      if (!no_unit) {
        // Other errors undo the window, returning the consumed credits and units. next_offset_
        // stays past these segments, so this object cannot stage them again.
        for (const StagedSegment& segment : window.segments) segment.lease.release();
      }
      return staged.status();
    }
    // From here the StageLease returns this credit; left unconsumed, it would go back twice.
    lease->consume(1);
    window.segments.push_back(
        StagedSegment{*std::move(staged), next_offset_, length, static_cast<uint32_t>(i)});
    next_offset_ += length;
    remaining_bytes_ -= length;
  }
  window.segment_count = static_cast<int32_t>(window.segments.size());
  window.more = remaining_bytes_ > 0;
  // Calls that return an error use up no number, so returned windows are numbered without gaps.
  ++window_seq_;
  return window;
}

// ---- StageLeaseRegistry ----

void StageLeaseRegistry::put(StageLeaseKey key, StageLease lease, absl::Time created) {
  absl::MutexLock lock(&mu_);
  // A replaced lease is dropped, not released.
  entries_.insert_or_assign(std::move(key), Value{std::move(lease), created});
}

absl::StatusOr<StageLease> StageLeaseRegistry::take(const StageLeaseKey& key) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return absl::NotFoundError("StageLease not found");
  // Moved out and erased under one lock, so of several callers racing for a key one gets the lease
  // and the others NotFound.
  StageLease lease = std::move(it->second.lease);
  entries_.erase(it);
  return lease;
}

absl::StatusOr<StageLease> StageLeaseRegistry::take_unless_tagged(const StageLeaseKey& key,
                                                                  int32_t kept_tag) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return absl::NotFoundError("StageLease not found");
  // info() locks the lease's state while mu_ is held, so code holding a state mutex must not call
  // into the registry.
  if (it->second.lease.info().tag == kept_tag) {
    return absl::FailedPreconditionError("StageLease kept until its owner ends it");
  }
  StageLease lease = std::move(it->second.lease);
  entries_.erase(it);
  return lease;
}

std::vector<StageLeaseRegistry::Entry> StageLeaseRegistry::collect_expired(absl::Duration ttl,
                                                                           absl::Time now) const {
  std::vector<Entry> out;
  const absl::Time cutoff = now - ttl;
  absl::MutexLock lock(&mu_);
  for (const auto& [key, value] : entries_) {
    // The copy shares its state with the registered lease. Another thread may take and release
    // that one meanwhile, which is harmless because release() acts once.
    if (value.created <= cutoff) out.push_back(Entry{key, value.lease, value.created});
  }
  return out;
}

size_t StageLeaseRegistry::size() const {
  absl::MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace marrowgate::communicator::engine

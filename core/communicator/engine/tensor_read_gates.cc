/*
 * Counts the source reads in flight per tensor key, and lets a caller shut out new ones and wait
 * for the rest. acquire raises the count and hands out a lease whose destructor lowers it through
 * release_; drain sets the retiring flag, which makes acquire refuse, and sleeps until release_
 * signals zero. The flag outlasts drain, on success and on time-out alike, until end_retirement
 * clears it.
 */
#include "core/communicator/engine/tensor_read_gates.h"

#include <algorithm>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/communicator/engine/engine_message.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

TensorReadLease::~TensorReadLease() {
  if (gates_ != nullptr) gates_->release_(key_);
}

absl::StatusOr<std::shared_ptr<TensorReadLease>> TensorReadGates::acquire(const std::string& key) {
  if (key.empty()) return absl::InvalidArgumentError("tensor key is empty");
  {
    absl::MutexLock lock(&mu_);
    std::unique_ptr<Gate>& gate = gates_[key];
    if (gate == nullptr) gate = std::make_unique<Gate>();
    if (gate->retiring) {
      return absl::UnavailableError(absl::StrCat("tensor ", key, " is retiring"));
    }
    ++gate->inflight;
  }
  return std::make_shared<TensorReadLease>(this, key);
}

void TensorReadGates::release_(const std::string& key) {
  absl::MutexLock lock(&mu_);
  auto it = gates_.find(key);
  if (it == gates_.end()) {
    LOG(WARNING) << "[Communicator] Tensor read lease release on unknown key=" << key_for_log(key);
    return;
  }
  Gate& gate = *it->second;
  if (gate.inflight < 1) {
    LOG(WARNING) << "[Communicator] Tensor read lease underflow key=" << key_for_log(key);
    gate.inflight = 0;
  } else if (--gate.inflight > 0) {
    return;
  }
  gate.drained.SignalAll();
  // A waiting drain still uses this Gate and its condition variable, so the erase is then left to
  // the drain.
  if (!gate.retiring && gate.drainers == 0) gates_.erase(it);
}

absl::Status TensorReadGates::drain(const std::string& key, absl::Duration timeout) {
  const absl::Time start = absl::Now();
  const absl::Time deadline = start + timeout;
  const int64_t timeout_ms = absl::ToInt64Milliseconds(timeout);
  absl::MutexLock lock(&mu_);
  std::unique_ptr<Gate>& slot = gates_[key];
  if (slot == nullptr) {
    slot = std::make_unique<Gate>();
    // The entry is kept for its flag alone: later acquires of the key fail until end_retirement.
    slot->retiring = true;
    return absl::OkStatus();
  }
  // Refer to the Gate, not to slot: keys inserted during the wait may rehash the map and move its
  // pointers, while the heap object stays where it is.
  Gate& gate = *slot;
  gate.retiring = true;
  if (gate.inflight < 1) return absl::OkStatus();
  // The entry stays while this drain waits (a registration may end the retirement meanwhile);
  // the last one out removes an entry that nothing needs any more.
  ++gate.drainers;
  absl::Cleanup leave = [&] {
    // Runs as drain returns, before `lock` goes; the analysis cannot see that through Cleanup.
    mu_.AssertHeld();
    if (--gate.drainers == 0 && !gate.retiring && gate.inflight == 0) gates_.erase(key);
  };
  absl::Time last_line = absl::InfinitePast();
  while (true) {
    const absl::Time now = absl::Now();
    if (now >= deadline) {
      return absl::DeadlineExceededError(absl::StrCat("tensor ", key, " still has ", gate.inflight,
                                                      " in-flight source reads after ", timeout_ms,
                                                      " ms"));
    }
    if (now - last_line >= absl::Seconds(5)) {
      last_line = now;
      LOG(INFO) << "[unregister_tensor] waiting for in-flight source reads key=" << key_for_log(key)
                << " inflight=" << gate.inflight
                << " elapsed_ms=" << absl::ToInt64Milliseconds(now - start)
                << " timeout_ms=" << timeout_ms;
    }
    // The wait gives up mu_, so leases can be released meanwhile. It lasts one second at most, or
    // less near the deadline: a 50 ms timeout sleeps 50 ms.
    gate.drained.WaitWithDeadline(&mu_, std::min(now + absl::Seconds(1), deadline));
    // Tested before the deadline, so a count that reached zero just in time is a success. The flag
    // is not looked at again: if the retirement ended meanwhile, leases granted since are waited
    // for too.
    if (gate.inflight < 1) return absl::OkStatus();
  }
}

void TensorReadGates::end_retirement(const std::string& key) {
  absl::MutexLock lock(&mu_);
  auto it = gates_.find(key);
  if (it == gates_.end()) return;
  it->second->retiring = false;
  // With leases or drains left the entry stays, and the last of them erases it.
  if (it->second->inflight == 0 && it->second->drainers == 0) gates_.erase(it);
}

int32_t TensorReadGates::inflight(const std::string& key) const {
  absl::MutexLock lock(&mu_);
  auto it = gates_.find(key);
  return it == gates_.end() ? 0 : it->second->inflight;
}

bool TensorReadGates::has_entry(const std::string& key) const {
  absl::MutexLock lock(&mu_);
  return gates_.contains(key);
}

bool TensorReadGates::retiring(const std::string& key) const {
  absl::MutexLock lock(&mu_);
  auto it = gates_.find(key);
  return it != gates_.end() && it->second->retiring;
}

}  // namespace marrowgate::communicator::engine

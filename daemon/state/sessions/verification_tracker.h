#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/executor.h"
#include "core/common/wait_clock.h"
#include "daemon/state/sessions/sessions_service.h"

namespace marrowgate::daemon {

// Whether the loaded bytes of each session's replica passed verification, kept five minutes
// after the last change so that a client can still ask once its load finished. States are the
// wire enum's numbers: 0 no verification ran, 1 in progress, 2 passed, 3 failed. Passed means
// verified: only a load that finished OK and that checked the bytes against their digest passes.
// A load that did not check them (or a session without a readiness signal) ends in state 0 with
// kNotVerifiedMessage once it finished OK, and failed with its error when it failed: passed for
// a load that merely finished would vouch for bytes no check ever read, and a client that trusts
// passed would serve a corrupt or substituted file as verified.
//
// Thread-safe (one mutex). Outcomes of pending loads are written from the serial executor, one
// at a time in completion order; the executor must be set before the first initiate.
class VerificationTracker {
 public:
  enum State : int { kNotVerified = 0, kInProgress = 1, kPassed = 2, kFailed = 3 };
  static constexpr absl::Duration kDefaultTtl = absl::Minutes(5);
  static constexpr size_t kDefaultCapacity = 4096;
  static constexpr char kNotVerifiedMessage[] =
      "no verification ran: the replica's bytes were not checked against their digest";

  explicit VerificationTracker(
      const common::memory::IWaitClock& clock = common::memory::IWaitClock::real(),
      absl::Duration ttl = kDefaultTtl, size_t capacity = kDefaultCapacity)
      : clock_(clock), ttl_(ttl), capacity_(capacity) {}

  void set_serial_executor(common::Executor::KeepAlive executor) {
    absl::MutexLock lock(&table_->mu);
    serial_executor_ = std::move(executor);
  }

  // Starts over at in progress and settles the state once the load's readiness is known.
  void initiate(const std::string& replica_uuid, std::shared_ptr<ReplicaReadySignal> ready_signal,
                bool load_verified);
  void set_state(const std::string& replica_uuid, int state, std::string message);
  // Applies the outcome of a load the caller saw finish (its continuation may not have run yet)
  // by the same rule as initiate, records it and returns the settled {state, message}. Without
  // an entry the verification is unknown: a failed load is failed, any other not verified.
  std::pair<int, std::string> settle(const std::string& replica_uuid, const absl::Status& outcome);
  // {state, message} once settled (passed, failed or not verified); nothing while in progress or
  // unknown.
  std::optional<std::pair<int, std::string>> terminal_result(const std::string& replica_uuid) const;
  // {state, message} of whatever is recorded, in progress included; nothing when unknown.
  std::optional<std::pair<int, std::string>> recorded_result(const std::string& replica_uuid) const;

  // Removes expired entries, then the least recently updated beyond the capacity.
  void prune();
  size_t size() const;

 private:
  struct Entry {
    int state = kInProgress;
    std::string message;
    absl::Time updated_at;
    absl::Time expires_at;
    uint64_t generation = 0;  // of the last initiate; a stale outcome is dropped
    bool load_verified = false;
  };

  // The state and message a finished load of `load_verified` ends in.
  static void apply_outcome(Entry& entry, const absl::Status& outcome);

  // Shared with the continuations of pending loads, which may run after the tracker is gone.
  struct Table {
    absl::Mutex mu;
    absl::flat_hash_map<std::string, Entry> entries ABSL_GUARDED_BY(mu);
  };

  const common::memory::IWaitClock& clock_;
  const absl::Duration ttl_;
  const size_t capacity_;
  const std::shared_ptr<Table> table_ = std::make_shared<Table>();
  common::Executor::KeepAlive serial_executor_ ABSL_GUARDED_BY(table_->mu);
};

}  // namespace marrowgate::daemon

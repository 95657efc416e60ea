#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/ready_signal.h"
#include "core/common/wait_clock.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

class BackgroundScheduler;
class SessionLifecycleManager;
class VerificationTracker;

// The readiness of a replica request: pending until the request finishes, then its status.
using ReplicaReadySignal = common::ReadySignal<absl::Status>;

// Two keys name the same replica when every field is equal, except that a GPU UUID missing on
// either side matches any UUID.
bool replica_keys_match(const store::loading::ReplicaKey& a, const store::loading::ReplicaKey& b);

// The client's names for replicas (its replica_uuid) while it keeps them: each names a replica
// key and the readiness of the request that produced it, and lapses `ttl` after its last
// refresh. An entry met after its expiry is removed and reported absent. Thread-safe (one
// mutex); times come from the injected steady clock.
class ReplicaSessionTable {
 public:
  struct Entry {
    store::loading::ReplicaKey key;
    std::shared_ptr<ReplicaReadySignal> ready_signal;  // null: finished and successful
    absl::Time expires_at;
  };

  explicit ReplicaSessionTable(
      absl::Duration ttl,
      const common::memory::IWaitClock& clock = common::memory::IWaitClock::real())
      : ttl_(ttl), clock_(clock) {}

  // Inserts the entry or refreshes a live one whose key matches (filling in the GPU UUID the
  // stored key lacks; the readiness stays). Returns whether a live entry existed.
  // FailedPrecondition "replica_uuid already exists with a different ReplicaKey; existing=...,
  // requested=..." for a live entry of another key.
  absl::StatusOr<bool> upsert(const std::string& replica_uuid,
                              const store::loading::ReplicaKey& key,
                              std::shared_ptr<ReplicaReadySignal> ready_signal);
  std::optional<Entry> find(const std::string& replica_uuid);
  // Removes the entry; true only when it was live (a lapsed one is removed and reported absent).
  bool erase(const std::string& replica_uuid);
  size_t size() const;
  absl::Duration ttl() const { return ttl_; }

 private:
  const absl::Duration ttl_;
  const common::memory::IWaitClock& clock_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

// The daemon's sessions: the session table, the verification results of the sessions' replicas,
// and the session lifecycle manager's keepalive of each session. A new session starts its
// verification record and asks the scheduler for an early verification pass. Any collaborator
// but the table may be null. Thread-safe; holds no lock of its own.
class SessionsService {
 public:
  SessionsService(ReplicaSessionTable* sessions, VerificationTracker* verification,
                  BackgroundScheduler* scheduler, SessionLifecycleManager* lifecycle,
                  absl::Duration keepalive_ttl);

  // `load_verified`: the load checked the replica's bytes against their digest (only then can
  // the session's verification pass). `created` (may be null) tells whether this call made the
  // entry rather than refreshing a live one. Errors: the table's upsert.
  absl::Status register_replica_session(const std::string& replica_uuid,
                                        const store::loading::ReplicaKey& key,
                                        std::shared_ptr<ReplicaReadySignal> ready_signal,
                                        bool load_verified, bool* created = nullptr);
  std::optional<ReplicaSessionTable::Entry> find_session(const std::string& replica_uuid) {
    return sessions_->find(replica_uuid);
  }
  bool remove_session(const std::string& replica_uuid) { return sessions_->erase(replica_uuid); }

  ReplicaSessionTable* sessions() const { return sessions_; }
  VerificationTracker* verification() const { return verification_; }

 private:
  ReplicaSessionTable* const sessions_;
  VerificationTracker* const verification_;
  BackgroundScheduler* const scheduler_;
  SessionLifecycleManager* const lifecycle_;
  const absl::Duration keepalive_ttl_;
};

}  // namespace marrowgate::daemon

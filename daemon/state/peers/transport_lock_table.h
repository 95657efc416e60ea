#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/replica_key.h"
#include "daemon/state/core/owner_shares.h"

namespace marrowgate::daemon {

// One transport lock: the replica a remote reader locked, the chunks it said it reads (in units
// of the artifact chunk size) and when the lock ends. Nothing renews it; it is live while the
// steady clock is before `expires_at`.
struct TransportLock {
  store::loading::ReplicaKey key;
  std::chrono::steady_clock::time_point expires_at;
  std::vector<uint32_t> chunk_indices;
};

// The daemon's transport locks, by lock token, the staged exports of leased memory among them.
// LockTransportChunks inserts, UnlockTransportChunks takes, the lock sweep removes expired locks,
// and the worker lifecycle asks is_locked before it retires a replica. A lock leaves the table
// exactly once (erase, take, take_if_expired or the expired branch of find_live).
//
// Tokens are 32 lower-case hex digits from the OS random source, so a token names a lock only
// for the reader that was given it. Thread-safe: every operation is one critical section under
// one mutex; callers that need two steps must expect the lock to vanish in between.
//
// Bounded, since any reader that reaches the API (remote ones too) makes locks: kCapacity locks,
// each caller a quarter of them and past the capacity a reserve for other users' processes
// (OwnerShares), and kMaxChunkIndices chunk indices recorded by all of them. A lock lives the
// table's TTL; an expired lock still counts until it leaves, so an insert that would be refused
// first clears the expired ones.
class TransportLockTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr uint64_t kCapacity = 4096;
  static constexpr uint64_t kMaxChunkIndices = uint64_t{1} << 20;

  struct FindResult {
    TransportLock lock;
    bool expired = false;  // the lock had expired and was removed
  };

  // `ttl_seconds` below 0 counts as 0 (every lock is expired from the start).
  explicit TransportLockTable(int64_t ttl_seconds, Clock clock = &std::chrono::steady_clock::now);
  TransportLockTable(const TransportLockTable&) = delete;
  TransportLockTable& operator=(const TransportLockTable&) = delete;

  // The OS random source's failure ("getrandom failed") when it has none to give.
  absl::StatusOr<std::string> new_token() const;
  // Stores the lock with expiry now + TTL for `caller`, replacing any lock under the same token.
  // ResourceExhausted "transport lock capacity exceeded..." (OwnerShares' words) past the
  // caller's share or the capacity, or "transport lock chunk indices exceeded: <n> held, at most
  // <kMaxChunkIndices> in all" when the lock's indices do not fit; nothing is stored then.
  absl::Status insert(const std::string& token, store::loading::ReplicaKey key,
                      std::vector<uint32_t> chunk_indices = {},
                      const ShareOwner& caller = ShareOwner::daemon());
  bool erase(const std::string& token);
  // A copy of a live lock; an expired lock is removed and handed back marked expired.
  std::optional<FindResult> find_live(const std::string& token);
  std::optional<TransportLock> take(const std::string& token);
  std::vector<std::string> list_tokens() const;
  std::optional<TransportLock> take_if_expired(const std::string& token);
  // True when a live lock holds a key equal to `key` in every field.
  bool is_locked(const store::loading::ReplicaKey& key) const;
  // The locks `caller` holds, expired ones not yet removed included.
  uint64_t held_by(const ShareOwner& caller) const;

 private:
  struct Entry {
    TransportLock lock;
    ShareOwner caller;
  };
  using Locks = absl::flat_hash_map<std::string, Entry>;
  // Removes the lock and gives back what it counted; returns it.
  TransportLock remove_locked_(Locks::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status admit_locked_(const ShareOwner& caller, uint64_t indices)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void remove_expired_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::chrono::seconds ttl_;
  const Clock clock_;
  mutable absl::Mutex mu_;
  Locks locks_ ABSL_GUARDED_BY(mu_);
  OwnerShares shares_ ABSL_GUARDED_BY(mu_);
  uint64_t chunk_indices_held_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::daemon

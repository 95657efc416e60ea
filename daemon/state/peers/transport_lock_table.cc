/*
 * Keeps expiring locks in one map by token, with two totals beside it: the share each caller uses
 * and the number of chunk indices recorded. insert adds to both totals, and each removal goes
 * through remove_locked_, which subtracts from both, so map and totals change together under one
 * mutex. Expiry is judged against the injected clock at the time of a call, so an expired lock
 * keeps its place in the map and the totals until some call removes it.
 */
#include "daemon/state/peers/transport_lock_table.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/os_random.h"

namespace marrowgate::daemon {

TransportLockTable::TransportLockTable(int64_t ttl_seconds, Clock clock)
    : ttl_(std::max<int64_t>(ttl_seconds, 0)),
      clock_(std::move(clock)),
      shares_("transport lock", kCapacity) {}

absl::StatusOr<std::string> TransportLockTable::new_token() const { return common::random_hex(16); }

absl::Status TransportLockTable::admit_locked_(const ShareOwner& caller, uint64_t indices) {
  // Subtracting from the limit avoids a sum that could wrap, and the min keeps the subtraction
  // from going below zero. With 1048570 indices held, 6 more fit and 7 are refused. This check
  // comes before the share is admitted, because a successful admit already counts the lock for the
  // caller.
  if (indices > kMaxChunkIndices - std::min(chunk_indices_held_, kMaxChunkIndices)) {
    return absl::ResourceExhaustedError(
        absl::StrCat("transport lock chunk indices exceeded: ", chunk_indices_held_,
                     " held, at most ", kMaxChunkIndices, " in all"));
  }
  return shares_.admit(caller, locks_.size());
}

void TransportLockTable::remove_expired_locked_() {
  const auto now = clock_();
  for (auto it = locks_.begin(); it != locks_.end();) {
    // The successor is taken first, since erasing invalidates the iterator to the erased entry.
    auto next = std::next(it);
    if (now >= it->second.lock.expires_at) remove_locked_(it);
    it = next;
  }
}

TransportLock TransportLockTable::remove_locked_(Locks::iterator it) {
  // Moved out before the erase destroys the entry; the index count below is read from this moved
  // lock.
  TransportLock lock = std::move(it->second.lock);
  shares_.release(it->second.caller);
  chunk_indices_held_ -= std::min<uint64_t>(chunk_indices_held_, lock.chunk_indices.size());
  locks_.erase(it);
  return lock;
}

absl::Status TransportLockTable::insert(const std::string& token, store::loading::ReplicaKey key,
                                        std::vector<uint32_t> chunk_indices,
                                        const ShareOwner& caller) {
  absl::MutexLock lock(&mu_);
  // The replaced lock gives back its share and indices first, so the new one does not compete with
  // it for room.
  if (auto it = locks_.find(token); it != locks_.end()) remove_locked_(it);
  absl::Status admitted = admit_locked_(caller, chunk_indices.size());
  if (!admitted.ok()) {
    // Expired locks hold nothing: cleared, they leave room before anyone is refused.
    remove_expired_locked_();
    admitted = admit_locked_(caller, chunk_indices.size());
  }
  if (!admitted.ok()) return admitted;
  // Counted while the vector is still whole; the move into the entry below empties it.
  chunk_indices_held_ += chunk_indices.size();
  locks_.emplace(
      token,
      Entry{TransportLock{std::move(key), clock_() + ttl_, std::move(chunk_indices)}, caller});
  return absl::OkStatus();
}

bool TransportLockTable::erase(const std::string& token) {
  absl::MutexLock lock(&mu_);
  auto it = locks_.find(token);
  if (it == locks_.end()) return false;
  remove_locked_(it);
  return true;
}

std::optional<TransportLockTable::FindResult> TransportLockTable::find_live(
    const std::string& token) {
  absl::MutexLock lock(&mu_);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  // Live means strictly before the expiry. This branch copies and leaves the lock in place, the
  // next one moves it out.
  if (clock_() < it->second.lock.expires_at) return FindResult{it->second.lock, false};
  return FindResult{remove_locked_(it), true};
}

std::optional<TransportLock> TransportLockTable::take(const std::string& token) {
  absl::MutexLock lock(&mu_);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  return remove_locked_(it);
}

std::vector<std::string> TransportLockTable::list_tokens() const {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> tokens;
  tokens.reserve(locks_.size());
  for (const auto& [token, unused] : locks_) tokens.push_back(token);
  return tokens;
}

std::optional<TransportLock> TransportLockTable::take_if_expired(const std::string& token) {
  absl::MutexLock lock(&mu_);
  auto it = locks_.find(token);
  // A token listed earlier may since have been taken or inserted anew, so expiry is tested under
  // the same mutex hold that removes the lock.
  if (it == locks_.end() || clock_() < it->second.lock.expires_at) return std::nullopt;
  return remove_locked_(it);
}

// Live locks only: a lock whose expiry has passed protects nothing, also in the moments before
// the sweep removes it.
bool TransportLockTable::is_locked(const store::loading::ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const auto now = clock_();
  // The map is keyed by token and several tokens may lock equal keys, so this walks the entries
  // until a live match.
  for (const auto& [token, held] : locks_) {
    if (held.lock.key == key && now < held.lock.expires_at) return true;
  }
  return false;
}

uint64_t TransportLockTable::held_by(const ShareOwner& caller) const {
  absl::MutexLock lock(&mu_);
  return shares_.held_by(caller);
}

}  // namespace marrowgate::daemon

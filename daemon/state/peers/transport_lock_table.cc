#include "daemon/state/peers/transport_lock_table.h"

#include <algorithm>
#include <utility>

#include "core/common/os_random.h"

namespace marrowgate::daemon {

TransportLockTable::TransportLockTable(int64_t ttl_seconds, Clock clock)
    : ttl_(std::max<int64_t>(ttl_seconds, 0)), clock_(std::move(clock)) {}

absl::StatusOr<std::string> TransportLockTable::new_token() const { return common::random_hex(16); }

void TransportLockTable::insert(const std::string& token, store::loading::ReplicaKey key,
                                std::vector<uint32_t> chunk_indices) {
  absl::MutexLock lock(&mu_);
  locks_[token] = TransportLock{std::move(key), clock_() + ttl_, std::move(chunk_indices)};
}

bool TransportLockTable::erase(const std::string& token) {
  absl::MutexLock lock(&mu_);
  return locks_.erase(token) > 0;
}

std::optional<TransportLockTable::FindResult> TransportLockTable::find_live(
    const std::string& token) {
  absl::MutexLock lock(&mu_);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  if (clock_() < it->second.expires_at) return FindResult{it->second, false};
  FindResult expired{std::move(it->second), true};
  locks_.erase(it);
  return expired;
}

std::optional<TransportLock> TransportLockTable::take(const std::string& token) {
  absl::MutexLock lock(&mu_);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  TransportLock taken = std::move(it->second);
  locks_.erase(it);
  return taken;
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
  if (it == locks_.end() || clock_() < it->second.expires_at) return std::nullopt;
  TransportLock taken = std::move(it->second);
  locks_.erase(it);
  return taken;
}

// Live locks only: a lock whose expiry has passed protects nothing, also in the moments before
// the sweep removes it.
bool TransportLockTable::is_locked(const store::loading::ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const auto now = clock_();
  for (const auto& [token, held] : locks_) {
    if (held.key == key && now < held.expires_at) return true;
  }
  return false;
}

}  // namespace marrowgate::daemon

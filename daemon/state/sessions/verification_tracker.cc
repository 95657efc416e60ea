#include "daemon/state/sessions/verification_tracker.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace marrowgate::daemon {

void VerificationTracker::set_state(const std::string& replica_uuid, int state,
                                    std::string message) {
  const absl::Time now = clock_.now();
  absl::MutexLock lock(&table_->mu);
  Entry& entry = table_->entries[replica_uuid];
  entry.state = state;
  entry.message = std::move(message);
  entry.updated_at = now;
  entry.expires_at = now + ttl_;
}

void VerificationTracker::apply_outcome(Entry& entry, const absl::Status& outcome) {
  if (!outcome.ok()) {
    entry.state = kFailed;
    entry.message = std::string(outcome.message());
  } else {
    entry.state = entry.load_verified ? kPassed : kNotVerified;
    entry.message = entry.load_verified ? "" : kNotVerifiedMessage;
  }
}

std::pair<int, std::string> VerificationTracker::settle(const std::string& replica_uuid,
                                                        const absl::Status& outcome) {
  const absl::Time now = clock_.now();
  absl::MutexLock lock(&table_->mu);
  auto [it, created] = table_->entries.try_emplace(replica_uuid);
  Entry& entry = it->second;
  if (created || entry.state == kInProgress) {
    apply_outcome(entry, outcome);
    entry.updated_at = now;
    entry.expires_at = now + ttl_;
  }
  return {entry.state, entry.message};
}

void VerificationTracker::initiate(const std::string& replica_uuid,
                                   std::shared_ptr<ReplicaReadySignal> ready_signal,
                                   bool load_verified) {
  // Without a readiness signal nothing checked the bytes: no verification ran.
  if (ready_signal == nullptr) {
    set_state(replica_uuid, kNotVerified, kNotVerifiedMessage);
    return;
  }
  const absl::Time now = clock_.now();
  uint64_t generation;
  common::Executor::KeepAlive executor;
  {
    absl::MutexLock lock(&table_->mu);
    Entry& entry = table_->entries[replica_uuid];
    entry.state = kInProgress;
    entry.message.clear();
    entry.updated_at = now;
    entry.expires_at = now + ttl_;
    entry.load_verified = load_verified;
    generation = ++entry.generation;
    executor = serial_executor_;
  }
  ready_signal->on_ready(std::move(executor),
                         [table = table_, clock = &clock_, ttl = ttl_, replica_uuid,
                          generation](const absl::Status& status) {
                           const absl::Time now = clock->now();
                           absl::MutexLock lock(&table->mu);
                           auto it = table->entries.find(replica_uuid);
                           // A later initiate for the same uuid started over; this outcome is no
                           // longer its.
                           if (it == table->entries.end() || it->second.generation != generation)
                             return;
                           if (it->second.state != kInProgress)
                             return;  // settle() applied it already
                           apply_outcome(it->second, status);
                           it->second.updated_at = now;
                           it->second.expires_at = now + ttl;
                         });
}

std::optional<std::pair<int, std::string>> VerificationTracker::recorded_result(
    const std::string& replica_uuid) const {
  absl::MutexLock lock(&table_->mu);
  auto it = table_->entries.find(replica_uuid);
  if (it == table_->entries.end()) return std::nullopt;
  return std::make_pair(it->second.state, it->second.message);
}

std::optional<std::pair<int, std::string>> VerificationTracker::terminal_result(
    const std::string& replica_uuid) const {
  absl::MutexLock lock(&table_->mu);
  auto it = table_->entries.find(replica_uuid);
  if (it == table_->entries.end() || it->second.state == kInProgress) {
    return std::nullopt;
  }
  return std::make_pair(it->second.state, it->second.message);
}

void VerificationTracker::prune() {
  const absl::Time now = clock_.now();
  absl::MutexLock lock(&table_->mu);
  auto& entries = table_->entries;
  absl::erase_if(entries, [now](const auto& item) { return item.second.expires_at < now; });
  if (entries.size() <= capacity_) return;
  // Every new session asks for a prune, so a full table is trimmed by one or a few entries at a
  // time: one pass keeps the `excess` least recently updated in a heap (newest on top), rather
  // than a sort of the whole table with a copy of every key. Erasing leaves the other iterators
  // valid.
  using Aged = std::pair<absl::Time, decltype(entries.begin())>;
  const auto newer = [](const Aged& a, const Aged& b) { return a.first < b.first; };
  const size_t excess = entries.size() - capacity_;
  std::vector<Aged> oldest;
  oldest.reserve(excess);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const absl::Time updated = it->second.updated_at;
    if (oldest.size() < excess) {
      oldest.emplace_back(updated, it);
      std::push_heap(oldest.begin(), oldest.end(), newer);
    } else if (updated < oldest.front().first) {
      std::pop_heap(oldest.begin(), oldest.end(), newer);
      oldest.back() = Aged{updated, it};
      std::push_heap(oldest.begin(), oldest.end(), newer);
    }
  }
  for (const Aged& aged : oldest) entries.erase(aged.second);
}

size_t VerificationTracker::size() const {
  absl::MutexLock lock(&table_->mu);
  return table_->entries.size();
}

}  // namespace marrowgate::daemon

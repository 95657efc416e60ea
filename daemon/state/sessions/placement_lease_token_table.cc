/*
 * Mints, checks, renews and erases lease tokens, keeping entries_ and shares_ in step under mu_. A
 * mint purges expired entries, charges the caller and then draws a token; erase and the purge give
 * the charge back as they drop an entry. Lookup and renew remove nothing, so an expired token is
 * reported as expired while its entry remains and as not found afterwards.
 */
#include "daemon/state/sessions/placement_lease_token_table.h"

#include <string>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"

namespace marrowgate::daemon {

absl::StatusOr<std::string> PlacementLeaseTokenTable::draw_token_() const {
  return common::random_hex(options_.token_bytes);
}

// Takes mu_ itself, so mint calls it before taking its own lock; absl::Mutex is not reentrant.
void PlacementLeaseTokenTable::purge_expired_() {
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires_at > now) {
      ++it;
      continue;
    }
    shares_.release(it->second.owner);
    // The iterator steps on before its entry goes, because the erase invalidates it.
    entries_.erase(it++);
  }
}

absl::StatusOr<std::string> PlacementLeaseTokenTable::mint(uint64_t lease_id, absl::Duration ttl,
                                                           const ShareOwner& caller) {
  if (lease_id == 0) return absl::InvalidArgumentError("lease_id is zero");
  if (options_.token_bytes == 0) return absl::FailedPreconditionError("token_bytes is zero");
  const absl::Time now = clock_();
  if (ttl <= absl::ZeroDuration()) ttl = options_.default_ttl;
  const absl::Time expires_at = now + ttl;
  purge_expired_();
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(shares_.admit(caller, entries_.size()));
  // Declared after the lock, so it is destroyed first and gives the charge back while mu_ is still
  // held. It covers a failing random source as well as four collisions, and is cancelled once the
  // new entry carries the charge.
  absl::Cleanup uncharge = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { shares_.release(caller); };
  for (int draw = 0; draw < 4; ++draw) {
    MG_ASSIGN_OR_RETURN(std::string token, draw_token_());
    if (entries_.try_emplace(token, Entry{lease_id, expires_at, caller}).second) {
      std::move(uncharge).Cancel();
      return token;
    }
  }
  return absl::InternalError("failed to mint unique placement lease token");
}

absl::StatusOr<uint64_t> PlacementLeaseTokenTable::lookup(std::string_view token) const {
  if (token.empty()) return absl::InvalidArgumentError("lease_token is empty");
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(token));
  if (it == entries_.end()) return absl::NotFoundError("lease_token not found");
  // Expiry is exclusive: a token minted at 100 s for 5 s is refused from 105 s on, the same
  // instant at which purge_expired_ would drop it.
  if (now >= it->second.expires_at) return absl::PermissionDeniedError("lease_token expired");
  return it->second.lease_id;
}

absl::Status PlacementLeaseTokenTable::renew(std::string_view token, absl::Duration ttl) {
  if (token.empty()) return absl::InvalidArgumentError("lease_token is empty");
  const absl::Time now = clock_();
  const absl::Time expires_at = now + (ttl > absl::ZeroDuration() ? ttl : options_.default_ttl);
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(token));
  if (it == entries_.end()) return absl::NotFoundError("lease_token not found");
  if (now >= it->second.expires_at) return absl::PermissionDeniedError("lease_token expired");
  // Counted from now, not added to the old expiry.
  it->second.expires_at = expires_at;
  return absl::OkStatus();
}

bool PlacementLeaseTokenTable::erase(std::string_view token) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(token));
  if (it == entries_.end()) return false;
  // The owner lives inside the entry, so it is released before the erase destroys it.
  shares_.release(it->second.owner);
  entries_.erase(it);
  return true;
}

size_t PlacementLeaseTokenTable::size() const {
  absl::MutexLock lock(&mu_);
  return entries_.size();
}

uint64_t PlacementLeaseTokenTable::held_by(const ShareOwner& caller) const {
  absl::MutexLock lock(&mu_);
  return shares_.held_by(caller);
}

}  // namespace marrowgate::daemon

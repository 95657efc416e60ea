/*
 * Tracks which replica each client-chosen uuid names, for a limited time, and ties new sessions to
 * verification and keepalive. Registration goes through the table first, and a key conflict there
 * ends the call before any collaborator is touched. Only a newly made entry then starts
 * verification, while the keepalive runs for new and refreshed sessions alike. Expiry is lazy: the
 * table has no sweep of its own, so a lapsed entry stays in memory until a call names its uuid.
 */
#include "daemon/state/sessions/sessions_service.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/otel/metrics.h"
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

using store::loading::ReplicaKey;

// Not transitive, so it can't serve as a hash map's equality: "GPU-1" matches "" and "" matches
// "GPU-2", yet "GPU-1" does not match "GPU-2".
bool replica_keys_match(const ReplicaKey& a, const ReplicaKey& b) {
  return a.artifact_id == b.artifact_id && a.view_id == b.view_id && a.replica == b.replica &&
         a.device.kind == b.device.kind && a.device.device_id == b.device.device_id &&
         (a.device.uuid == b.device.uuid || a.device.uuid.empty() || b.device.uuid.empty());
}

absl::StatusOr<bool> ReplicaSessionTable::upsert(const std::string& replica_uuid,
                                                 const ReplicaKey& key,
                                                 std::shared_ptr<ReplicaReadySignal> ready_signal) {
  const absl::Time now = clock_.now();
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(replica_uuid);
  // The bound is inclusive: with a 60 s ttl, an entry made at 0 s has lapsed at exactly 60 s. It
  // must go before the emplace below, which would leave an existing entry unchanged.
  if (it != entries_.end() && it->second.expires_at <= now) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it != entries_.end()) {
    Entry& entry = it->second;
    if (!replica_keys_match(entry.key, key)) {
      return absl::FailedPreconditionError(
          absl::StrCat("replica_uuid already exists with a different ReplicaKey; existing=",
                       entry.key.to_string(), ", requested=", key.to_string()));
    }
    // Once filled in, the UUID is binding: after "" and then "GPU-1", a call with "GPU-2" is
    // refused.
    if (entry.key.device.uuid.empty()) entry.key.device.uuid = key.device.uuid;
    entry.expires_at = now + ttl_;
    return true;
  }
  entries_.emplace(replica_uuid, Entry{key, std::move(ready_signal), now + ttl_});
  return false;
}

// Returns a copy, usable after the lock is released, that shares the ready signal. Looking an
// entry up does not extend it.
std::optional<ReplicaSessionTable::Entry> ReplicaSessionTable::find(
    const std::string& replica_uuid) {
  const absl::Time now = clock_.now();
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(replica_uuid);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires_at <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool ReplicaSessionTable::erase(const std::string& replica_uuid) {
  const absl::Time now = clock_.now();
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(replica_uuid);
  if (it == entries_.end()) return false;
  // A lapsed entry nobody has swept yet is no longer held: it goes, but did not exist.
  const bool live = it->second.expires_at > now;
  entries_.erase(it);
  return live;
}

// Counts lapsed entries that have not been removed yet.
size_t ReplicaSessionTable::size() const {
  absl::MutexLock lock(&mu_);
  return entries_.size();
}

SessionsService::SessionsService(ReplicaSessionTable* sessions, VerificationTracker* verification,
                                 BackgroundScheduler* scheduler,
                                 SessionLifecycleManager* lifecycle, absl::Duration keepalive_ttl)
    : sessions_(sessions),
      verification_(verification),
      scheduler_(scheduler),
      lifecycle_(lifecycle),
      keepalive_ttl_(keepalive_ttl) {}

absl::Status SessionsService::register_replica_session(
    const std::string& replica_uuid, const ReplicaKey& key,
    std::shared_ptr<ReplicaReadySignal> ready_signal, bool load_verified, bool* created) {
  // The signal is copied here, not moved, because a new session still hands it to the tracker
  // below.
  absl::StatusOr<bool> existed = sessions_->upsert(replica_uuid, key, ready_signal);
  if (!existed.ok()) return existed.status();
  // Left unwritten when the upsert fails.
  if (created != nullptr) *created = !*existed;
  if (!*existed) {
    if (verification_ != nullptr) {
      verification_->initiate(replica_uuid, std::move(ready_signal), load_verified);
    }
    // Asked for after initiate, so that the early pass can find the new record.
    if (scheduler_ != nullptr) scheduler_->request_run_now(task_kind::kVerification);
  }
  // A keepalive failure is logged and counted but not returned, since the session is already
  // registered.
  if (lifecycle_ != nullptr) {
    absl::Status status = lifecycle_->keepalive_session(replica_uuid, keepalive_ttl_);
    if (!status.ok()) {
      LOG(WARNING) << "keepalive_session failed for replica_uuid=" << replica_uuid << ": "
                   << status;
      static const std::shared_ptr<common::otel::ICounter> counter =
          common::otel::get_meter_provider()
              ->get_meter(common::otel::kInstrumentationName,
                          common::otel::kInstrumentationVersion, "")
              ->create_double_counter("mw_lease_keepalive_failed_total", "", "");
      counter->add(1.0, {});
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon

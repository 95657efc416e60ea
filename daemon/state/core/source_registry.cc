/*
 * Holds one entry per artifact id in a mutex-guarded map and stamps it from the injected clock.
 * New and replaced entries go through upsert, while refreshes and promotions edit the stored entry
 * in place and do nothing when no entry matches. Promotion reaches an entry either directly by id
 * or by a scan over path and fingerprints.
 */
#include "daemon/state/core/source_registry.h"

#include <utility>

#include "core/common/string_view.h"

namespace marrowgate::daemon {

void SourceRegistry::upsert(std::string_view artifact_id, SourceRegistryEntry entry) {
  // Read before locking, so the clock callback never runs under the mutex; concurrent writers may
  // therefore store stamps slightly out of order.
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  entry.updated_at = now;
  auto it = entries_.find(common::av(artifact_id));
  if (it != entries_.end()) {
    // Must precede the move below, which overwrites the old creation time.
    entry.created_at = it->second.created_at;
    it->second = std::move(entry);
    return;
  }
  if (entry.created_at == absl::UnixEpoch()) entry.created_at = now;
  entries_.emplace(std::string(artifact_id), std::move(entry));
}

void SourceRegistry::record_managed_location(std::string_view artifact_id,
                                             std::string_view path) {
  // Fields not set here keep their defaults, so replacing an entry this way also clears its
  // promotion and fingerprints.
  SourceRegistryEntry entry;
  entry.kind = kSourceManagedLocation;
  entry.source_path = std::string(path);
  // Called without the lock, since upsert takes the mutex itself and it is not reentrant.
  upsert(artifact_id, std::move(entry));
}

bool SourceRegistry::refresh_if(std::string_view artifact_id,
                                const std::function<bool(const SourceRegistryEntry&)>& same) {
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(artifact_id));
  if (it == entries_.end() || !same(it->second)) return false;
  it->second.updated_at = now;
  return true;
}

std::optional<SourceRegistryEntry> SourceRegistry::find(std::string_view artifact_id) const {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(artifact_id));
  if (it == entries_.end()) return std::nullopt;
  // The copy is made before the lock is released, so later updates do not reach the caller's
  // entry.
  return it->second;
}

bool SourceRegistry::erase(std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  return entries_.erase(common::av(artifact_id)) > 0;
}

bool SourceRegistry::record_promotion_by_artifact_id(std::string_view artifact_id,
                                                     std::string_view promoted_artifact_id,
                                                     uint8_t origin) {
  if (artifact_id.empty() || promoted_artifact_id.empty()) return false;
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(artifact_id));
  if (it == entries_.end()) return false;
  // An earlier promotion is overwritten: the last one recorded wins.
  it->second.promoted_artifact_id = std::string(promoted_artifact_id);
  it->second.promotion_origin = origin;
  it->second.updated_at = now;
  return true;
}

size_t SourceRegistry::record_promotion(std::string_view source_path,
                                        const FileFingerprintMap& fingerprint,
                                        std::string_view promoted_artifact_id, uint8_t origin) {
  if (source_path.empty() || promoted_artifact_id.empty()) return 0;
  const absl::Time now = clock_();
  size_t changed = 0;
  absl::MutexLock lock(&mu_);
  // The map is keyed by id, not path, so every entry is visited; two ids mounted from one path
  // with equal fingerprints both change and return 2.
  for (auto& [id, entry] : entries_) {
    // The whole maps must match: one file with a different mtime_ns, or one file more, leaves the
    // entry unpromoted.
    if (entry.kind != kSourceMountedSource || entry.source_path != source_path ||
        entry.source_fingerprint != fingerprint) {
      continue;
    }
    entry.promoted_artifact_id = std::string(promoted_artifact_id);
    entry.promotion_origin = origin;
    entry.updated_at = now;
    ++changed;
  }
  return changed;
}

}  // namespace marrowgate::daemon

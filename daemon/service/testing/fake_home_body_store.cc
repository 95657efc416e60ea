#include "daemon/service/testing/fake_home_body_store.h"

#include <utility>

#include "core/common/string_view.h"
#include "daemon/service/models/artifact_profile_runtime.h"

namespace marrowgate::daemon::testing {
namespace {

bool expired(const absl::Time expires_at, absl::Time now) {
  return expires_at != absl::InfiniteFuture() && now >= expires_at;
}

absl::Time extended(absl::Time expires_at, absl::Time now, uint64_t ttl_ms) {
  if (expires_at == absl::InfiniteFuture()) return expires_at;
  return std::max(expires_at, now + absl::Milliseconds(static_cast<int64_t>(ttl_ms)));
}

}  // namespace

FakeHomeBodyStore::Entry* FakeHomeBodyStore::live_locked_(std::string_view artifact_id,
                                                          const BodyScope& scope, absl::Time now) {
  auto it = entries_.find(common::av(artifact_id));
  if (it == entries_.end()) return nullptr;
  if (expired(it->second.expires_at, now)) {
    entries_.erase(it);
    return nullptr;
  }
  if (!(it->second.scope == scope)) return nullptr;
  return &it->second;
}

BodySnapshot FakeHomeBodyStore::snapshot_of_(std::string_view artifact_id, const Entry& entry) {
  BodySnapshot out;
  out.artifact_id = std::string(artifact_id);
  out.descriptor = entry.descriptor;
  out.content = entry.content;
  out.scope = entry.scope;
  out.expires_at = entry.expires_at;
  out.visibility = entry.visibility;
  out.visible = entry.ready && entry.visibility != BodyVisibility::kNone;
  out.backing_identity = entry.backing_identity;
  out.policy_visibility = entry.policy_visibility;
  return out;
}

uint64_t FakeHomeBodyStore::remove_expired(absl::Time now) {
  absl::MutexLock lock(&mu_);
  return absl::erase_if(entries_, [now](const auto& entry) {
    return expired(entry.second.expires_at, now);
  });
}

void FakeHomeBodyStore::retire_if_unshared_(StagedBody& body) {
  if (body.handle.is_sole_holder()) (void)body.handle.retire_backing();
}

std::optional<BodySnapshot> FakeHomeBodyStore::lookup(std::string_view artifact_id,
                                                      const BodyScope& scope, absl::Time now) {
  absl::MutexLock lock(&mu_);
  ++calls_;
  Entry* entry = live_locked_(artifact_id, scope, now);
  if (entry == nullptr) return std::nullopt;
  return snapshot_of_(artifact_id, *entry);
}

bool FakeHomeBodyStore::contains_visible(std::string_view artifact_id, const BodyScope& scope,
                                         absl::Time now) {
  absl::MutexLock lock(&mu_);
  ++calls_;
  Entry* entry = live_locked_(artifact_id, scope, now);
  return entry != nullptr && snapshot_of_(artifact_id, *entry).visible;
}

std::optional<ResolvedBacking> FakeHomeBodyStore::resolve_backing(std::string_view artifact_id,
                                                                  const BodyScope& scope,
                                                                  absl::Time now) {
  absl::MutexLock lock(&mu_);
  ++calls_;
  Entry* entry = live_locked_(artifact_id, scope, now);
  if (entry == nullptr || !entry->ready || entry->visibility != BodyVisibility::kBacking ||
      !entry->backing_identity.has_value() || !entry->backing_live) {
    return std::nullopt;
  }
  return ResolvedBacking{snapshot_of_(artifact_id, *entry), *entry->backing_identity,
                         entry->handle.instance_generation(), entry->descriptor, entry->handle};
}

bool FakeHomeBodyStore::touch_ttl(std::string_view artifact_id, const BodyScope& scope,
                                  absl::Time now, uint64_t ttl_ms) {
  absl::MutexLock lock(&mu_);
  ++calls_;
  if (failing_touches_ > 0) {
    --failing_touches_;
    return false;
  }
  Entry* entry = live_locked_(artifact_id, scope, now);
  if (entry == nullptr) return false;
  entry->expires_at = extended(entry->expires_at, now, ttl_ms);
  return true;
}

PutIfAbsentResult FakeHomeBodyStore::put_if_absent(std::string_view artifact_id,
                                                   const v2::PutIfAbsentInvariant& invariant,
                                                   StagedBody& body, const BodyScope& scope,
                                                   absl::Time now, std::optional<uint64_t> ttl_ms) {
  {
    absl::MutexLock lock(&mu_);
    ++calls_;
  }
  if (body.backing.backing_id.empty() ||
      body.backing.backing_id != body.backing.replica_key.artifact_id) {
    retire_if_unshared_(body);
    return PutIfAbsentResult::kConflict;
  }
  absl::MutexLock lock(&mu_);
  auto bind = [&](Entry& entry) {
    entry.descriptor = normalize_body_descriptor(body.descriptor);
    entry.content = body.content;
    entry.visibility = BodyVisibility::kBacking;
    entry.ready = true;
    entry.backing_identity = body.backing;
    entry.policy_visibility.reset();
    entry.handle = body.handle;
    entry.backing_live = true;
  };
  if (Entry* entry = live_locked_(artifact_id, scope, now); entry != nullptr) {
    const ArtifactProfileRuntime& profile = artifact_profile_runtime_for(2);
    if (!profile.validate_body_invariants(invariant, entry->descriptor).ok() ||
        !profile.validate_body_invariants(invariant, body.descriptor).ok()) {
      retire_if_unshared_(body);
      return PutIfAbsentResult::kConflict;
    }
    if (ttl_ms.has_value() && *ttl_ms != 0) {
      entry->expires_at = extended(entry->expires_at, now, *ttl_ms);
    }
    if (entry->visibility == BodyVisibility::kBacking && entry->ready && entry->backing_live) {
      if (!(entry->backing_identity == body.backing)) retire_if_unshared_(body);
      return PutIfAbsentResult::kJoined;
    }
    bind(*entry);
    return PutIfAbsentResult::kJoined;
  }
  Entry& entry = entries_[std::string(artifact_id)];
  entry = Entry{};
  entry.scope = scope;
  entry.expires_at = ttl_ms.has_value() && *ttl_ms != 0
                         ? now + absl::Milliseconds(static_cast<int64_t>(*ttl_ms))
                         : absl::InfiniteFuture();
  bind(entry);
  return PutIfAbsentResult::kCreated;
}

void FakeHomeBodyStore::install_policy_entry(std::string_view artifact_id,
                                             BodyDescriptor descriptor,
                                             VerifiedContentDescriptor content,
                                             PolicyVisibilityRef reference, const BodyScope& scope,
                                             absl::Time expires_at) {
  absl::MutexLock lock(&mu_);
  Entry& entry = entries_[std::string(artifact_id)];
  entry = Entry{};
  entry.descriptor = normalize_body_descriptor(std::move(descriptor));
  entry.content = std::move(content);
  entry.scope = scope;
  entry.expires_at = expires_at;
  entry.visibility = BodyVisibility::kPolicy;
  entry.policy_visibility = std::move(reference);
}

void FakeHomeBodyStore::invalidate_backing(std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(artifact_id));
  if (it == entries_.end()) return;
  it->second.backing_live = false;
  it->second.visibility = BodyVisibility::kNone;
  it->second.ready = false;
}

void FakeHomeBodyStore::fail_next_touches(int count) {
  absl::MutexLock lock(&mu_);
  failing_touches_ = count;
}

int FakeHomeBodyStore::calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

std::optional<absl::Time> FakeHomeBodyStore::expires_at(std::string_view artifact_id) const {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(artifact_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second.expires_at;
}

BodyHandle FakeHomeBodyStore::handle_of(std::string_view artifact_id) const {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(common::av(artifact_id));
  return it == entries_.end() ? BodyHandle() : it->second.handle;
}

}  // namespace marrowgate::daemon::testing

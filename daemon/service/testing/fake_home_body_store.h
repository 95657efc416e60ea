#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/home_body_store.h"

// An in-memory body store for tests of the home-shard authority: entries keyed by artifact id
// with their scope, expiry and either a backing (a staged body's handle) or a policy-backed
// location, expired lazily by the call that finds them so. Puts compare the invariant with the
// entry's descriptor; a conflict, an unusable identity or a duplicate join retires the staged
// body when nothing else holds it. Knobs make the next touches fail and change entries the way
// the home side's own paths do. Thread-safe.
namespace marrowgate::daemon::testing {

class FakeHomeBodyStore final : public IHomeBodyStore {
 public:
  std::optional<BodySnapshot> lookup(std::string_view artifact_id, const BodyScope& scope,
                                     absl::Time now) override;
  bool contains_visible(std::string_view artifact_id, const BodyScope& scope,
                        absl::Time now) override;
  std::optional<ResolvedBacking> resolve_backing(std::string_view artifact_id,
                                                 const BodyScope& scope, absl::Time now) override;
  bool touch_ttl(std::string_view artifact_id, const BodyScope& scope, absl::Time now,
                 uint64_t ttl_ms) override;
  PutIfAbsentResult put_if_absent(std::string_view artifact_id,
                                  const v2::PutIfAbsentInvariant& invariant, StagedBody& body,
                                  const BodyScope& scope, absl::Time now,
                                  std::optional<uint64_t> ttl_ms) override;
  uint64_t remove_expired(absl::Time now) override;

  // An entry made visible by a policy-backed location (no backing).
  void install_policy_entry(std::string_view artifact_id, BodyDescriptor descriptor,
                            VerifiedContentDescriptor content, PolicyVisibilityRef reference,
                            const BodyScope& scope, absl::Time expires_at = absl::InfiniteFuture());
  // The entry's backing is gone (its replica was evicted): no longer visible through it.
  void invalidate_backing(std::string_view artifact_id);
  // The next `count` touches answer false.
  void fail_next_touches(int count);

  // Every call of the five operations before remove_expired so far.
  int calls() const;
  // The expiry of the entry (whatever its scope); nullopt without one.
  std::optional<absl::Time> expires_at(std::string_view artifact_id) const;
  // The handle the entry holds (empty without a backing).
  BodyHandle handle_of(std::string_view artifact_id) const;

 private:
  struct Entry {
    BodyDescriptor descriptor;
    VerifiedContentDescriptor content;
    BodyScope scope;
    absl::Time expires_at = absl::InfiniteFuture();
    bool ready = true;
    BodyVisibility visibility = BodyVisibility::kNone;
    std::optional<BackingIdentity> backing_identity;
    std::optional<PolicyVisibilityRef> policy_visibility;
    BodyHandle handle;
    bool backing_live = false;
  };

  // The live entry of the scope, expired entries removed on the way.
  Entry* live_locked_(std::string_view artifact_id, const BodyScope& scope, absl::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static BodySnapshot snapshot_of_(std::string_view artifact_id, const Entry& entry);
  static void retire_if_unshared_(StagedBody& body);

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  int calls_ ABSL_GUARDED_BY(mu_) = 0;
  int failing_touches_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::daemon::testing

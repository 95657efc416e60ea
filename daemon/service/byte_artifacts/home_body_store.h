#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_records.h"
#include "daemon/service/payload_transport/resolved_source_capability.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// What the home-shard authority needs of the home daemon's table of byte-artifact bodies: six
// operations, each one critical section of the store's own lock. The store keeps, per artifact
// id, one entry written under a home identity (its scope) with an expiry, the body's records and
// either a backing (a body replica held through its BodyHandle) or a policy-backed location.
namespace marrowgate::daemon {

// The home identity an entry is written, found and extended under: the fence's shard, the
// generation of the shard-home lease it was accepted under and the routing epoch. An entry of
// another scope is not seen.
struct BodyScope {
  uint64_t shard_id = 0;
  uint64_t lease_generation = 0;
  uint64_t routing_epoch = 0;

  friend bool operator==(const BodyScope&, const BodyScope&) = default;
};

// How an entry is visible: not at all, through its backing, or by policy.
enum class BodyVisibility : uint8_t { kNone = 0, kBacking = 1, kPolicy = 2 };

// A copy of one live entry of the caller's scope.
struct BodySnapshot {
  std::string artifact_id;
  BodyDescriptor descriptor;
  VerifiedContentDescriptor content;
  BodyScope scope;
  absl::Time expires_at = absl::InfiniteFuture();  // the infinite future: no TTL
  BodyVisibility visibility = BodyVisibility::kNone;
  bool visible = false;  // readable: a visibility and ready
  std::optional<BackingIdentity> backing_identity;
  std::optional<PolicyVisibilityRef> policy_visibility;
};

// A visible entry served by a live backing, with a share of the backing's handle.
struct ResolvedBacking {
  BodySnapshot snapshot;
  BackingIdentity backing_identity;
  uint64_t backing_instance_generation = 0;  // names this incarnation of the backing; never 0
  BodyDescriptor descriptor;
  BodyHandle handle;
};

enum class PutIfAbsentResult : uint8_t { kCreated = 0, kJoined = 1, kConflict = 2 };

// Thread-safe; each call takes the store's lock for its own run only, so a body may expire or be
// replaced between two calls. `now` is the caller's wall-clock time; an entry whose finite expiry
// is not later than it is gone (and removed by whichever call finds it so).
class IHomeBodyStore {
 public:
  virtual ~IHomeBodyStore() = default;

  // The live entry of the scope, if any.
  virtual std::optional<BodySnapshot> lookup(std::string_view artifact_id, const BodyScope& scope,
                                             absl::Time now) = 0;
  // Whether lookup finds a visible entry.
  virtual bool contains_visible(std::string_view artifact_id, const BodyScope& scope,
                                absl::Time now) = 0;
  // The visible entry with its live backing; none for a policy-backed or unbacked entry.
  virtual std::optional<ResolvedBacking> resolve_backing(std::string_view artifact_id,
                                                         const BodyScope& scope,
                                                         absl::Time now) = 0;
  // Lengthens the live entry's finite expiry to now + ttl_ms when that is later (an entry without
  // expiry keeps none); false when there is no live entry of the scope.
  virtual bool touch_ttl(std::string_view artifact_id, const BodyScope& scope, absl::Time now,
                         uint64_t ttl_ms) = 0;
  // Installs a staged body, keeping a share of what it installs: kCreated for a new entry
  // (expiring now + ttl_ms when a TTL is given); kJoined when an entry with the same invariant
  // answers the put; kConflict when the entry contradicts the put or the staged backing identity
  // is unusable. A staged body the store does not keep it retires, unless something besides
  // `body` still holds its handle.
  virtual PutIfAbsentResult put_if_absent(std::string_view artifact_id,
                                          const v2::PutIfAbsentInvariant& invariant,
                                          StagedBody& body, const BodyScope& scope, absl::Time now,
                                          std::optional<uint64_t> ttl_ms) = 0;
  // Removes every entry of any scope whose expiry is not later than `now`, as the calls above
  // would once they met it, so that what they held goes back; the number removed.
  virtual uint64_t remove_expired(absl::Time now) = 0;
};

}  // namespace marrowgate::daemon

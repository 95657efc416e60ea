#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace marrowgate::daemon::v2 {
class StorePolicy;
}  // namespace marrowgate::daemon::v2

namespace marrowgate::store {

// How strongly a policy asks for one tier; stronger is larger.
enum class RequirementLevel : uint8_t { kNone = 0, kMay = 1, kShould = 2, kMust = 3 };

// Retention of the local stable-DRAM copy; stronger is larger.
enum class StableRetention : uint8_t { kBestEffort = 0, kTtl = 1, kPinned = 2 };

// What to do when the stable tier is full.
enum class StableOverflow : uint8_t { kEvict = 0, kSpill = 1, kReject = 2 };

// "best_effort", "ttl", "pinned".
std::string to_string(StableRetention retention);
// "evict", "spill", "reject".
std::string to_string(StableOverflow overflow);

// A store policy resolved into one flat record.
struct ResolvedStorePolicy {
  RequirementLevel local_stable_dram = RequirementLevel::kNone;
  RequirementLevel remote_stable_dram = RequirementLevel::kNone;
  RequirementLevel shared_disk = RequirementLevel::kNone;
  StableRetention retention = StableRetention::kBestEffort;
  uint64_t retention_ttl_ms = 0;  // meaningful when has_retention_ttl
  bool has_retention_ttl = false;
  StableOverflow overflow = StableOverflow::kEvict;
  int32_t layout = 1;  // daemon.v2 PolicyLayout: AUTO 1, UNSHARDED 2 or SHARDED 3
};

// The stable-tier promise of a resolved policy.
struct StableRequirement {
  StableRetention retention = StableRetention::kBestEffort;
  uint64_t retention_ttl_ms = 0;
  bool has_retention_ttl = false;
  StableOverflow overflow = StableOverflow::kEvict;
  bool must_local = false;
  bool must_shared_disk = false;
  bool must_remote = false;
};

// Validates and resolves a StorePolicy (null: none given, which reads as a local stable-DRAM MAY
// with best-effort retention, eviction and AUTO layout). Either the profile or the tier lists
// decide; an explicit overflow policy overrides the profile's. Among local stable-DRAM entries the
// strongest level wins, then the strongest retention, then the longest TTL. Every failure is
// InvalidArgument with the broken rule's text, reported at the first violation.
absl::StatusOr<ResolvedStorePolicy> normalize_store_policy(const daemon::v2::StorePolicy* policy);

// Empty when the policy asks for no local stable DRAM; the layout is not carried.
std::optional<StableRequirement> to_stable_requirement(const ResolvedStorePolicy& policy);

}  // namespace marrowgate::store

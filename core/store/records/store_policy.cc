/*
 * Turns a store policy message into a flat record of how strongly each tier is wanted, with its
 * retention, overflow and layout. normalize_store_policy validates first, then resolves a profile
 * or the tier lists into StoreRequirements, still in the schema's enumerations, and last maps
 * those to the store's own. The resolving helpers report no errors and skip or default what they
 * do not recognize, so validation has to run before them. to_stable_requirement is a separate step
 * that reduces the record to the local stable-DRAM promise. The functions work on their arguments
 * alone and share no mutable state.
 */
#include "core/store/records/store_policy.h"

#include <algorithm>

#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

// A store policy's requirements in the schema's own terms, before they become a
// ResolvedStorePolicy.
struct StoreRequirements {
  // kNone is the floor: entries only raise a level, so a tier that no entry names stays at kNone.
  RequirementLevel local_stable_dram = RequirementLevel::kNone;
  RequirementLevel remote_stable_dram = RequirementLevel::kNone;
  RequirementLevel shared_disk = RequirementLevel::kNone;
  // Retention of the local stable-DRAM copy and its time to live, which counts only when
  // local_retention_ttl_set.
  v2::RetentionPolicy local_retention = v2::RETENTION_POLICY_BEST_EFFORT;
  uint64_t local_retention_ttl_ms = 0;
  bool local_retention_ttl_set = false;
  // Tier lists without an overflow policy keep this default; among the profiles only PINNED and
  // WARM replace it.
  v2::OverflowPolicy overflow = v2::OVERFLOW_POLICY_EVICT;
  v2::PolicyLayout layout = v2::POLICY_LAYOUT_AUTO;
};

// The list an entry came from. Only kMust changes a check: there a local stable-DRAM entry has to
// be pinned.
enum class TierList { kMust, kShould, kMay };

// Checks one entry by itself and returns the first broken rule, so the order of the tests decides
// which text a doubly wrong entry gets. A disk entry with local scope and pinned retention is
// refused for its scope.
absl::Status validate_tier_spec(const v2::TierSpec& spec, TierList list) {
  switch (spec.tier()) {
    case v2::POLICY_TIER_UNSPECIFIED:
      return absl::InvalidArgumentError("tier must be specified");
    case v2::POLICY_TIER_SHARED_DISK:
      if (spec.scope() != v2::POLICY_SCOPE_UNSPECIFIED && spec.scope() != v2::POLICY_SCOPE_ANY) {
        return absl::InvalidArgumentError("shared_disk scope must be any");
      }
      // The time to live is tested by presence, not value: an explicit retention_ttl_ms of 0 is
      // refused too.
      if (spec.retention_policy() != v2::RETENTION_POLICY_UNSPECIFIED ||
          spec.has_retention_ttl_ms()) {
        return absl::InvalidArgumentError(
            "shared_disk does not support retention_policy or retention_ttl_ms");
      }
      // 0 passes as well as 1; 2 or more is refused.
      if (spec.min_replicas() > 1)
        return absl::InvalidArgumentError("shared_disk min_replicas must be 1");
      return absl::OkStatus();
    case v2::POLICY_TIER_STABLE_DRAM: {
      if (spec.min_replicas() > 1)
        return absl::InvalidArgumentError("stable_dram min_replicas must be 1");
      const bool ttl_policy = spec.retention_policy() == v2::RETENTION_POLICY_TTL;
      // An unset field reads as 0, so a missing time to live and a zero one fail alike.
      if (ttl_policy && spec.retention_ttl_ms() == 0) {
        return absl::InvalidArgumentError("retention_policy=ttl requires retention_ttl_ms");
      }
      if (spec.has_retention_ttl_ms() && !ttl_policy) {
        return absl::InvalidArgumentError(
            "retention_ttl_ms is only valid when retention_policy=ttl");
      }
      // An explicit BEST_EFFORT counts as given, so a remote entry must leave both fields
      // untouched. The merge keeps only a level for remote copies.
      if (spec.scope() == v2::POLICY_SCOPE_REMOTE &&
          (spec.retention_policy() != v2::RETENTION_POLICY_UNSPECIFIED ||
           spec.has_retention_ttl_ms())) {
        return absl::InvalidArgumentError("retention_policy is only valid for local stable_dram");
      }
      // An unspecified scope reads as any, as in apply_tier_spec, so a must entry without a scope
      // still needs pinning. A scope number outside the enumeration is none of the three: it
      // passes here, and apply_tier_spec then ignores the entry.
      const bool local_or_any = spec.scope() == v2::POLICY_SCOPE_UNSPECIFIED ||
                                spec.scope() == v2::POLICY_SCOPE_LOCAL ||
                                spec.scope() == v2::POLICY_SCOPE_ANY;
      if (list == TierList::kMust && local_or_any &&
          spec.retention_policy() != v2::RETENTION_POLICY_PINNED) {
        return absl::InvalidArgumentError(
            "must local stable_dram requires retention_policy=pinned");
      }
      return absl::OkStatus();
    }
    default:
      return absl::InvalidArgumentError("unsupported policy tier");
  }
}

// These are the profiles to which profile_requirements gives a kMust shared disk. The two must
// agree, because validation decides from this one whether a profile may spill, before anything is
// resolved.
bool profile_requires_shared_disk(v2::PolicyProfile profile) {
  return profile == v2::POLICY_PROFILE_DURABLE || profile == v2::POLICY_PROFILE_HA ||
         profile == v2::POLICY_PROFILE_COLD;
}

bool has_shared_disk(const google::protobuf::RepeatedPtrField<v2::TierSpec>& specs) {
  return std::any_of(specs.begin(), specs.end(), [](const v2::TierSpec& spec) {
    return spec.tier() == v2::POLICY_TIER_SHARED_DISK;
  });
}

constexpr uint64_t kProfileTtlMs = 60000;

// Fields that a case leaves alone keep the StoreRequirements defaults, best-effort retention and
// eviction among them.
StoreRequirements profile_requirements(v2::PolicyProfile profile) {
  StoreRequirements r;
  // Every profile carries the 60000 ms, but only COLD sets the flag that makes it count. PINNED,
  // for instance, resolves to 60000 with the flag false.
  r.local_retention_ttl_ms = kProfileTtlMs;
  switch (profile) {
    case v2::POLICY_PROFILE_DURABLE:
      r.local_stable_dram = RequirementLevel::kShould;
      r.shared_disk = RequirementLevel::kMust;
      break;
    case v2::POLICY_PROFILE_HA:
      r.local_stable_dram = RequirementLevel::kShould;
      r.remote_stable_dram = RequirementLevel::kShould;
      r.shared_disk = RequirementLevel::kMust;
      break;
    // Differs from DURABLE only in its retention.
    case v2::POLICY_PROFILE_COLD:
      r.local_stable_dram = RequirementLevel::kShould;
      r.shared_disk = RequirementLevel::kMust;
      r.local_retention = v2::RETENTION_POLICY_TTL;
      r.local_retention_ttl_set = true;
      break;
    // The one profile with a MUST local copy. It is pinned, the same demand that
    // validate_tier_spec makes of must entries, which a profile never passes through.
    case v2::POLICY_PROFILE_PINNED:
      r.local_stable_dram = RequirementLevel::kMust;
      r.local_retention = v2::RETENTION_POLICY_PINNED;
      r.overflow = v2::OVERFLOW_POLICY_REJECT;
      break;
    case v2::POLICY_PROFILE_WARM:
      r.local_stable_dram = RequirementLevel::kShould;
      r.overflow = v2::OVERFLOW_POLICY_REJECT;
      break;
    // Profile numbers outside the enumeration end here too and behave like CACHE.
    default:  // UNSPECIFIED and CACHE
      r.local_stable_dram = RequirementLevel::kMay;
      break;
  }
  return r;
}

// TTL and PINNED as given; BEST_EFFORT, UNSPECIFIED and any value the enumeration does not name
// are best effort, so an unknown number never outranks PINNED in the merge.
v2::RetentionPolicy effective_retention(const v2::TierSpec& spec) {
  switch (spec.retention_policy()) {
    case v2::RETENTION_POLICY_TTL:
    case v2::RETENTION_POLICY_PINNED:
      return spec.retention_policy();
    default:
      return v2::RETENTION_POLICY_BEST_EFFORT;
  }
}

// Local stable DRAM: the stronger level wins; at an equal level the stronger retention
// (BEST_EFFORT < TTL < PINNED, the enumeration's own order) and, between two TTLs, the longer.
void merge_local_stable_dram(StoreRequirements& r, RequirementLevel level,
                             v2::RetentionPolicy retention, uint64_t ttl_ms, bool ttl_set) {
  // The level is compared first, so a SHOULD entry with TTL beats a MAY entry with PINNED. The
  // first entry always replaces the initial kNone. All four fields move together, or one entry's
  // time to live would end up beside another's retention.
  const bool replace = level > r.local_stable_dram ||
                       (level == r.local_stable_dram && retention > r.local_retention);
  if (replace) {
    r.local_stable_dram = level;
    r.local_retention = retention;
    r.local_retention_ttl_ms = ttl_ms;
    r.local_retention_ttl_set = ttl_set;
    return;
  }
  // Two TTL entries at one level tie above and meet here: 1000 then 9000 gives 9000, and so does
  // the reverse order.
  if (level == r.local_stable_dram && retention == v2::RETENTION_POLICY_TTL &&
      r.local_retention == v2::RETENTION_POLICY_TTL && ttl_set && r.local_retention_ttl_set) {
    r.local_retention_ttl_ms = std::max(r.local_retention_ttl_ms, ttl_ms);
  }
}

// One entry of a valid policy's tier lists, at the strength of its list.
void apply_tier_spec(const v2::TierSpec& spec, RequirementLevel level, StoreRequirements& r) {
  // Only the level matters, since validation has refused any retention on a disk entry.
  if (spec.tier() == v2::POLICY_TIER_SHARED_DISK) {
    r.shared_disk = std::max(r.shared_disk, level);
    return;
  }
  if (spec.tier() != v2::POLICY_TIER_STABLE_DRAM) return;
  const v2::PolicyScope scope =
      spec.scope() == v2::POLICY_SCOPE_UNSPECIFIED ? v2::POLICY_SCOPE_ANY : spec.scope();
  if (scope == v2::POLICY_SCOPE_REMOTE) {
    r.remote_stable_dram = std::max(r.remote_stable_dram, level);
    return;
  }
  // An unknown scope asks for nothing: a lone must entry with scope 9 leaves every tier at kNone.
  if (scope != v2::POLICY_SCOPE_LOCAL && scope != v2::POLICY_SCOPE_ANY) return;
  const v2::RetentionPolicy retention = effective_retention(spec);
  const bool ttl = retention == v2::RETENTION_POLICY_TTL;
  // Any retention but TTL passes 0, so a PINNED entry that replaces a TTL one of 1000 ms also
  // clears that number.
  merge_local_stable_dram(r, level, retention, ttl ? spec.retention_ttl_ms() : 0, ttl);
  // ANY asks for both sides, not for either one: a must entry raises the local and the remote
  // level to kMust.
  if (scope == v2::POLICY_SCOPE_ANY) r.remote_stable_dram = std::max(r.remote_stable_dram, level);
}

// The result leaves as a plain number in ResolvedStorePolicy, so unknown values are folded into
// AUTO here; 7 becomes 1.
v2::PolicyLayout normalized_layout(v2::PolicyLayout layout) {
  switch (layout) {
    case v2::POLICY_LAYOUT_AUTO:
    case v2::POLICY_LAYOUT_UNSHARDED:
    case v2::POLICY_LAYOUT_SHARDED:
      return layout;
    default:
      return v2::POLICY_LAYOUT_AUTO;
  }
}

// The rules a policy must keep; the first one broken is its InvalidArgument. The profile/list
// conflict comes first, then the tier lists (must, should, may, each in order), then overflow.
absl::Status validate_store_policy(const v2::StorePolicy& policy) {
  const bool has_lists =
      !policy.must().empty() || !policy.should().empty() || !policy.may().empty();
  // With this mix refused, resolve_store_policy can let the presence of lists decide without
  // losing a profile.
  if (policy.profile() != v2::POLICY_PROFILE_UNSPECIFIED && has_lists) {
    return absl::InvalidArgumentError("profile cannot be set when must/should/may are provided");
  }
  for (const v2::TierSpec& spec : policy.must()) {
    if (absl::Status s = validate_tier_spec(spec, TierList::kMust); !s.ok()) return s;
  }
  for (const v2::TierSpec& spec : policy.should()) {
    if (absl::Status s = validate_tier_spec(spec, TierList::kShould); !s.ok()) return s;
  }
  for (const v2::TierSpec& spec : policy.may()) {
    if (absl::Status s = validate_tier_spec(spec, TierList::kMay); !s.ok()) return s;
  }
  // Spilling needs a disk asked for at SHOULD or above; a may entry is not enough. A policy with a
  // profile has empty lists at this point, so its disk is looked up by profile: DURABLE may spill,
  // WARM may not.
  if (policy.overflow_policy() == v2::OVERFLOW_POLICY_SPILL && !has_shared_disk(policy.must()) &&
      !has_shared_disk(policy.should()) && !profile_requires_shared_disk(policy.profile())) {
    return absl::InvalidArgumentError(
        "overflow_policy=spill requires shared_disk in must or should");
  }
  return absl::OkStatus();
}

// The requirements of a valid policy (null: none given, read as the CACHE profile without a time
// to live).
StoreRequirements resolve_store_policy(const v2::StorePolicy* policy) {
  if (policy == nullptr) {
    StoreRequirements r = profile_requirements(v2::POLICY_PROFILE_CACHE);
    // An empty message resolves to the same requirements except for this number, which stays 60000
    // there; the flag is false in both.
    r.local_retention_ttl_ms = 0;
    return r;
  }
  const bool has_lists =
      !policy->must().empty() || !policy->should().empty() || !policy->may().empty();
  StoreRequirements r;
  if (!has_lists) {
    r = profile_requirements(policy->profile());
  } else {
    // Strength decides, not position: each merge keeps the stronger value, so a may entry applied
    // last cannot weaken a must entry.
    for (const v2::TierSpec& spec : policy->must())
      apply_tier_spec(spec, RequirementLevel::kMust, r);
    for (const v2::TierSpec& spec : policy->should()) {
      apply_tier_spec(spec, RequirementLevel::kShould, r);
    }
    for (const v2::TierSpec& spec : policy->may()) apply_tier_spec(spec, RequirementLevel::kMay, r);
  }
  // Only a known overflow overrides the default; UNSPECIFIED and values outside the enumeration
  // (the wire carries any number) keep it.
  switch (policy->overflow_policy()) {
    case v2::OVERFLOW_POLICY_EVICT:
    case v2::OVERFLOW_POLICY_SPILL:
    case v2::OVERFLOW_POLICY_REJECT:
      r.overflow = policy->overflow_policy();
      break;
    // A PINNED profile with overflow number 7 therefore still rejects.
    default:
      break;
  }
  r.layout = normalized_layout(policy->layout());
  return r;
}

// Mapped by name instead of cast, so the store's numbers need not follow the schema's.
StableRetention retention_of(v2::RetentionPolicy retention) {
  switch (retention) {
    case v2::RETENTION_POLICY_TTL:
      return StableRetention::kTtl;
    case v2::RETENTION_POLICY_PINNED:
      return StableRetention::kPinned;
    default:
      return StableRetention::kBestEffort;
  }
}

StableOverflow overflow_of(v2::OverflowPolicy overflow) {
  switch (overflow) {
    case v2::OVERFLOW_POLICY_SPILL:
      return StableOverflow::kSpill;
    case v2::OVERFLOW_POLICY_REJECT:
      return StableOverflow::kReject;
    default:
      return StableOverflow::kEvict;
  }
}

}  // namespace

// kBestEffort leaves the switch for the final return, which also answers for a value outside the
// enumeration. Without a default label, compilers can warn about an enumerator added later.
std::string to_string(StableRetention retention) {
  switch (retention) {
    case StableRetention::kTtl:
      return "ttl";
    case StableRetention::kPinned:
      return "pinned";
    case StableRetention::kBestEffort:
      break;
  }
  return "best_effort";
}

std::string to_string(StableOverflow overflow) {
  switch (overflow) {
    case StableOverflow::kSpill:
      return "spill";
    case StableOverflow::kReject:
      return "reject";
    case StableOverflow::kEvict:
      break;
  }
  return "evict";
}

absl::StatusOr<ResolvedStorePolicy> normalize_store_policy(const v2::StorePolicy* policy) {
  // A null policy has no rules to break and goes straight to its defaults.
  if (policy != nullptr) MG_RETURN_IF_ERROR(validate_store_policy(*policy));
  const StoreRequirements r = resolve_store_policy(policy);
  ResolvedStorePolicy resolved;
  resolved.local_stable_dram = r.local_stable_dram;
  resolved.remote_stable_dram = r.remote_stable_dram;
  resolved.shared_disk = r.shared_disk;
  resolved.retention = retention_of(r.local_retention);
  resolved.retention_ttl_ms = r.local_retention_ttl_ms;
  resolved.has_retention_ttl = r.local_retention_ttl_set;
  resolved.overflow = overflow_of(r.overflow);
  // Kept as the schema's number, so users of the header do not need the protobuf enumeration.
  resolved.layout = static_cast<int32_t>(r.layout);
  return resolved;
}

std::optional<StableRequirement> to_stable_requirement(const ResolvedStorePolicy& policy) {
  // The local level is the gate: a policy that demands shared disk but no local stable DRAM yields
  // no requirement at all.
  if (policy.local_stable_dram == RequirementLevel::kNone) return std::nullopt;
  StableRequirement requirement;
  requirement.retention = policy.retention;
  requirement.retention_ttl_ms = policy.retention_ttl_ms;
  requirement.has_retention_ttl = policy.has_retention_ttl;
  requirement.overflow = policy.overflow;
  // Only MUST becomes a promise. A local SHOULD and a local MAY look the same from here on.
  requirement.must_local = policy.local_stable_dram == RequirementLevel::kMust;
  requirement.must_shared_disk = policy.shared_disk == RequirementLevel::kMust;
  requirement.must_remote = policy.remote_stable_dram == RequirementLevel::kMust;
  return requirement;
}

}  // namespace marrowgate::store

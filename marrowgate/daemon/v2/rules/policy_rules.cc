#include "marrowgate/daemon/v2/rules/policy_rules.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"

namespace marrowgate::daemon::wire {
namespace {

constexpr absl::string_view kTensorCarrierPrefix = "tensor:";
constexpr absl::string_view kDefaultManifestTensor = "__marrowgate_meta__.manifest_json";

enum class TierList { kMust, kShould, kMay };

absl::Status validate_tier_spec(const v2::TierSpec& spec, TierList list) {
  switch (spec.tier()) {
    case v2::POLICY_TIER_UNSPECIFIED:
      return invalid("tier must be specified");
    case v2::POLICY_TIER_SHARED_DISK:
      if (spec.scope() != v2::POLICY_SCOPE_UNSPECIFIED && spec.scope() != v2::POLICY_SCOPE_ANY) {
        return invalid("shared_disk scope must be any");
      }
      if (spec.retention_policy() != v2::RETENTION_POLICY_UNSPECIFIED ||
          spec.has_retention_ttl_ms()) {
        return invalid("shared_disk does not support retention_policy or retention_ttl_ms");
      }
      if (spec.min_replicas() > 1) return invalid("shared_disk min_replicas must be 1");
      return absl::OkStatus();
    case v2::POLICY_TIER_STABLE_DRAM: {
      if (spec.min_replicas() > 1) return invalid("stable_dram min_replicas must be 1");
      const bool ttl_policy = spec.retention_policy() == v2::RETENTION_POLICY_TTL;
      if (ttl_policy && spec.retention_ttl_ms() == 0) {
        return invalid("retention_policy=ttl requires retention_ttl_ms");
      }
      if (spec.has_retention_ttl_ms() && !ttl_policy) {
        return invalid("retention_ttl_ms is only valid when retention_policy=ttl");
      }
      if (spec.scope() == v2::POLICY_SCOPE_REMOTE &&
          (spec.retention_policy() != v2::RETENTION_POLICY_UNSPECIFIED ||
           spec.has_retention_ttl_ms())) {
        return invalid("retention_policy is only valid for local stable_dram");
      }
      const bool local_or_any = spec.scope() == v2::POLICY_SCOPE_UNSPECIFIED ||
                                spec.scope() == v2::POLICY_SCOPE_LOCAL ||
                                spec.scope() == v2::POLICY_SCOPE_ANY;
      if (list == TierList::kMust && local_or_any &&
          spec.retention_policy() != v2::RETENTION_POLICY_PINNED) {
        return invalid("must local stable_dram requires retention_policy=pinned");
      }
      return absl::OkStatus();
    }
    default:
      return invalid("unsupported policy tier");
  }
}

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

StoreRequirements profile_requirements(v2::PolicyProfile profile) {
  StoreRequirements r;
  r.local_retention_ttl_ms = kProfileTtlMs;
  switch (profile) {
    case v2::POLICY_PROFILE_DURABLE:
      r.local_stable_dram = TierStrength::kShould;
      r.shared_disk = TierStrength::kMust;
      break;
    case v2::POLICY_PROFILE_HA:
      r.local_stable_dram = TierStrength::kShould;
      r.remote_stable_dram = TierStrength::kShould;
      r.shared_disk = TierStrength::kMust;
      break;
    case v2::POLICY_PROFILE_COLD:
      r.local_stable_dram = TierStrength::kShould;
      r.shared_disk = TierStrength::kMust;
      r.local_retention = v2::RETENTION_POLICY_TTL;
      r.local_retention_ttl_set = true;
      break;
    case v2::POLICY_PROFILE_PINNED:
      r.local_stable_dram = TierStrength::kMust;
      r.local_retention = v2::RETENTION_POLICY_PINNED;
      r.overflow = v2::OVERFLOW_POLICY_REJECT;
      break;
    case v2::POLICY_PROFILE_WARM:
      r.local_stable_dram = TierStrength::kShould;
      r.overflow = v2::OVERFLOW_POLICY_REJECT;
      break;
    default:  // UNSPECIFIED and CACHE
      r.local_stable_dram = TierStrength::kMay;
      break;
  }
  return r;
}

v2::RetentionPolicy effective_retention(const v2::TierSpec& spec) {
  return spec.retention_policy() == v2::RETENTION_POLICY_UNSPECIFIED
             ? v2::RETENTION_POLICY_BEST_EFFORT
             : spec.retention_policy();
}

// Local stable DRAM: the stronger level wins; at an equal level the stronger retention
// (BEST_EFFORT < TTL < PINNED, the enumeration's own order) and, between two TTLs, the longer.
void merge_local_stable_dram(StoreRequirements& r, TierStrength level,
                             v2::RetentionPolicy retention, uint64_t ttl_ms, bool ttl_set) {
  const bool replace = level > r.local_stable_dram ||
                       (level == r.local_stable_dram && retention > r.local_retention);
  if (replace) {
    r.local_stable_dram = level;
    r.local_retention = retention;
    r.local_retention_ttl_ms = ttl_ms;
    r.local_retention_ttl_set = ttl_set;
    return;
  }
  if (level == r.local_stable_dram && retention == v2::RETENTION_POLICY_TTL &&
      r.local_retention == v2::RETENTION_POLICY_TTL && ttl_set && r.local_retention_ttl_set) {
    r.local_retention_ttl_ms = std::max(r.local_retention_ttl_ms, ttl_ms);
  }
}

// One entry of a valid policy's tier lists, at the strength of its list.
void apply_tier_spec(const v2::TierSpec& spec, TierStrength level, StoreRequirements& r) {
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
  if (scope != v2::POLICY_SCOPE_LOCAL && scope != v2::POLICY_SCOPE_ANY) return;
  const v2::RetentionPolicy retention = effective_retention(spec);
  const bool ttl = retention == v2::RETENTION_POLICY_TTL;
  merge_local_stable_dram(r, level, retention, ttl ? spec.retention_ttl_ms() : 0, ttl);
  if (scope == v2::POLICY_SCOPE_ANY) r.remote_stable_dram = std::max(r.remote_stable_dram, level);
}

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

}  // namespace

absl::StatusOr<ResolvedSourcePolicy> resolve_source_policy(const v2::SourcePolicy* policy,
                                                           absl::string_view field_name) {
  ResolvedSourcePolicy resolved;
  if (policy == nullptr) return resolved;
  if (policy->preference() == v2::SOURCE_PREFERENCE_PREFER_P2P ||
      policy->preference() == v2::SOURCE_PREFERENCE_PREFER_DISK) {
    resolved.preference = policy->preference();
  }
  resolved.allow_p2p = !policy->has_allow_p2p() || policy->allow_p2p();
  resolved.allow_disk = !policy->has_allow_disk() || policy->allow_disk();
  if (absl::Status s = check_source_preference(resolved.preference, resolved.allow_p2p,
                                               resolved.allow_disk, field_name);
      !s.ok()) {
    return s;
  }
  return resolved;
}

absl::Status check_source_preference(v2::SourcePreference preference, bool allow_p2p,
                                     bool allow_disk, absl::string_view field_name) {
  if (preference == v2::SOURCE_PREFERENCE_PREFER_P2P && !allow_p2p) {
    return invalid(
        absl::StrCat(field_name, " disallows P2P but preference=PREFER_P2P was requested"));
  }
  if (preference == v2::SOURCE_PREFERENCE_PREFER_DISK && !allow_disk) {
    return invalid(
        absl::StrCat(field_name, " disallows disk but preference=PREFER_DISK was requested"));
  }
  return absl::OkStatus();
}

absl::Status validate_store_policy(const v2::StorePolicy& policy) {
  const bool has_lists =
      !policy.must().empty() || !policy.should().empty() || !policy.may().empty();
  if (policy.profile() != v2::POLICY_PROFILE_UNSPECIFIED && has_lists) {
    return invalid("profile cannot be set when must/should/may are provided");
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
  if (policy.overflow_policy() == v2::OVERFLOW_POLICY_SPILL && !has_shared_disk(policy.must()) &&
      !has_shared_disk(policy.should()) && !profile_requires_shared_disk(policy.profile())) {
    return invalid("overflow_policy=spill requires shared_disk in must or should");
  }
  return absl::OkStatus();
}

StoreRequirements resolve_store_policy(const v2::StorePolicy* policy) {
  if (policy == nullptr) {
    StoreRequirements r = profile_requirements(v2::POLICY_PROFILE_CACHE);
    r.local_retention_ttl_ms = 0;
    return r;
  }
  const bool has_lists =
      !policy->must().empty() || !policy->should().empty() || !policy->may().empty();
  StoreRequirements r;
  if (!has_lists) {
    r = profile_requirements(policy->profile());
  } else {
    for (const v2::TierSpec& spec : policy->must()) apply_tier_spec(spec, TierStrength::kMust, r);
    for (const v2::TierSpec& spec : policy->should()) {
      apply_tier_spec(spec, TierStrength::kShould, r);
    }
    for (const v2::TierSpec& spec : policy->may()) apply_tier_spec(spec, TierStrength::kMay, r);
  }
  if (policy->overflow_policy() != v2::OVERFLOW_POLICY_UNSPECIFIED) {
    r.overflow = policy->overflow_policy();
  }
  r.layout = normalized_layout(policy->layout());
  return r;
}

bool serving_manifest_check_required(const v2::ServingArtifactRuntimePolicy& policy) {
  return policy.require_manifest() || !policy.serving_manifest_ref().empty() ||
         !policy.expected_representation_contract_hash().empty() ||
         !policy.expected_serving_build_digest().empty() ||
         !policy.expected_topology_admission_digest().empty();
}

absl::StatusOr<std::string> serving_manifest_tensor(
    const v2::ServingArtifactRuntimePolicy& policy) {
  const absl::string_view ref = policy.serving_manifest_ref();
  if (ref.empty()) return std::string(kDefaultManifestTensor);
  if (!absl::StartsWith(ref, kTensorCarrierPrefix)) {
    return absl::UnimplementedError(
        "only tensor:<name> serving_manifest_ref carriers are supported in phase 1");
  }
  const absl::string_view name = ref.substr(kTensorCarrierPrefix.size());
  if (name.empty()) return invalid("serving_manifest_ref tensor carrier requires a tensor name");
  return std::string(name);
}

absl::Status check_serving_manifest_expectations(const v2::ServingArtifactRuntimePolicy& policy,
                                                 const ServingManifestFacts& manifest) {
  if (!policy.expected_representation_contract_hash().empty() &&
      policy.expected_representation_contract_hash() != manifest.representation_contract_hash) {
    return absl::FailedPreconditionError(
        "serving artifact manifest representation_contract_hash does not match the expected "
        "lineage");
  }
  if (!policy.expected_serving_build_digest().empty() &&
      policy.expected_serving_build_digest() != manifest.serving_build_digest) {
    return absl::FailedPreconditionError(
        "serving artifact manifest serving_build_digest does not match the expected lineage");
  }
  if (!policy.expected_topology_admission_digest().empty() &&
      policy.expected_topology_admission_digest() != manifest.topology_admission_digest) {
    return absl::FailedPreconditionError(
        "serving artifact manifest topology_admission_digest does not match the expected "
        "topology");
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon::wire

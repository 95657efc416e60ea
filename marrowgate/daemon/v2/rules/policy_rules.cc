#include "marrowgate/daemon/v2/rules/policy_rules.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace marrowgate::daemon::wire {
namespace {

constexpr absl::string_view kTensorCarrierPrefix = "tensor:";
constexpr absl::string_view kDefaultManifestTensor = "__marrowgate_meta__.manifest_json";

absl::Status invalid(absl::string_view message) { return absl::InvalidArgumentError(message); }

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
      if (list == TierList::kMust && spec.scope() != v2::POLICY_SCOPE_REMOTE &&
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

StoreRequirements profile_requirements(v2::PolicyProfile profile) {
  StoreRequirements r;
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
      r.local_retention_ttl_ms = 60000;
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
  if (resolved.preference == v2::SOURCE_PREFERENCE_PREFER_P2P && !resolved.allow_p2p) {
    return invalid(
        absl::StrCat(field_name, " disallows P2P but preference=PREFER_P2P was requested"));
  }
  if (resolved.preference == v2::SOURCE_PREFERENCE_PREFER_DISK && !resolved.allow_disk) {
    return invalid(
        absl::StrCat(field_name, " disallows disk but preference=PREFER_DISK was requested"));
  }
  return resolved;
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
  if (policy == nullptr) return profile_requirements(v2::POLICY_PROFILE_CACHE);
  const bool has_lists =
      !policy->must().empty() || !policy->should().empty() || !policy->may().empty();
  StoreRequirements r;
  if (!has_lists) {
    r = profile_requirements(policy->profile());
  } else {
    // Lists are applied strongest first, so the first local stable-DRAM requirement met decides
    // the retention.
    bool local_retention_set = false;
    auto apply = [&](const google::protobuf::RepeatedPtrField<v2::TierSpec>& specs,
                     TierStrength strength) {
      for (const v2::TierSpec& spec : specs) {
        if (spec.tier() == v2::POLICY_TIER_SHARED_DISK) {
          r.shared_disk = std::max(r.shared_disk, strength);
          continue;
        }
        // ANY (and UNSPECIFIED, which reads as ANY) counts as both a local and a remote
        // requirement.
        if (spec.scope() != v2::POLICY_SCOPE_LOCAL) {
          r.remote_stable_dram = std::max(r.remote_stable_dram, strength);
        }
        if (spec.scope() != v2::POLICY_SCOPE_REMOTE) {
          r.local_stable_dram = std::max(r.local_stable_dram, strength);
          if (!local_retention_set) {
            local_retention_set = true;
            r.local_retention = spec.retention_policy() == v2::RETENTION_POLICY_UNSPECIFIED
                                    ? v2::RETENTION_POLICY_BEST_EFFORT
                                    : spec.retention_policy();
            r.local_retention_ttl_ms = spec.retention_ttl_ms();
          }
        }
      }
    };
    apply(policy->must(), TierStrength::kMust);
    apply(policy->should(), TierStrength::kShould);
    apply(policy->may(), TierStrength::kMay);
  }
  if (policy->overflow_policy() != v2::OVERFLOW_POLICY_UNSPECIFIED) {
    r.overflow = policy->overflow_policy();
  }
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

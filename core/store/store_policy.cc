#include "core/store/store_policy.h"

#include "core/common/status_macros.h"
#include "marrowgate/daemon/v2/rules/policy_rules.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace wire = ::marrowgate::daemon::wire;

RequirementLevel level_of(wire::TierStrength strength) {
  switch (strength) {
    case wire::TierStrength::kMay:
      return RequirementLevel::kMay;
    case wire::TierStrength::kShould:
      return RequirementLevel::kShould;
    case wire::TierStrength::kMust:
      return RequirementLevel::kMust;
    case wire::TierStrength::kNone:
      break;
  }
  return RequirementLevel::kNone;
}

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
  if (policy != nullptr) MG_RETURN_IF_ERROR(wire::validate_store_policy(*policy));
  const wire::StoreRequirements r = wire::resolve_store_policy(policy);
  ResolvedStorePolicy resolved;
  resolved.local_stable_dram = level_of(r.local_stable_dram);
  resolved.remote_stable_dram = level_of(r.remote_stable_dram);
  resolved.shared_disk = level_of(r.shared_disk);
  resolved.retention = retention_of(r.local_retention);
  resolved.retention_ttl_ms = r.local_retention_ttl_ms;
  resolved.has_retention_ttl = r.local_retention_ttl_set;
  resolved.overflow = overflow_of(r.overflow);
  resolved.layout = static_cast<int32_t>(r.layout);
  return resolved;
}

std::optional<StableRequirement> to_stable_requirement(const ResolvedStorePolicy& policy) {
  if (policy.local_stable_dram == RequirementLevel::kNone) return std::nullopt;
  StableRequirement requirement;
  requirement.retention = policy.retention;
  requirement.retention_ttl_ms = policy.retention_ttl_ms;
  requirement.has_retention_ttl = policy.has_retention_ttl;
  requirement.overflow = policy.overflow;
  requirement.must_local = policy.local_stable_dram == RequirementLevel::kMust;
  requirement.must_shared_disk = policy.shared_disk == RequirementLevel::kMust;
  requirement.must_remote = policy.remote_stable_dram == RequirementLevel::kMust;
  return requirement;
}

}  // namespace marrowgate::store

/*
 * Turns the optional policies of a request into settled values and refuses contradictory ones. A
 * source policy is filled with defaults first and checked afterwards, so the check sees resolved
 * flags. For serving artifacts, separate functions tell whether the manifest needs checking, which
 * tensor carries it and whether its facts meet the expectations; an empty expectation sets no
 * constraint.
 */
#include "marrowgate/daemon/v2/rules/policy_rules.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"

namespace marrowgate::daemon::wire {
namespace {

constexpr absl::string_view kTensorCarrierPrefix = "tensor:";
constexpr absl::string_view kDefaultManifestTensor = "__marrowgate_meta__.manifest_json";

}  // namespace

absl::StatusOr<ResolvedSourcePolicy> resolve_source_policy(const v2::SourcePolicy* policy,
                                                           absl::string_view field_name) {
  ResolvedSourcePolicy resolved;
  if (policy == nullptr) return resolved;
  // Any other value, UNSPECIFIED and unknown numbers included, leaves the AUTO that the struct
  // starts with.
  if (policy->preference() == v2::SOURCE_PREFERENCE_PREFER_P2P ||
      policy->preference() == v2::SOURCE_PREFERENCE_PREFER_DISK) {
    resolved.preference = policy->preference();
  }
  // Presence is tested first, because an unset flag has to read true and the value alone does not
  // say whether it was set.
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
  // AUTO matches neither branch, so a policy that forbids both sources passes; callers must expect
  // a result with no source allowed.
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

// A named carrier is enough by itself, and its form is not judged here: "file:/x" gives true and
// is refused later by serving_manifest_tensor.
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
  // For "tensor:m.json" this leaves "m.json", and for a bare "tensor:" it leaves nothing. The view
  // borrows from the policy, hence the owning copy in the return.
  const absl::string_view name = ref.substr(kTensorCarrierPrefix.size());
  if (name.empty()) return invalid("serving_manifest_ref tensor carrier requires a tensor name");
  return std::string(name);
}

// The first mismatch is returned and the later ones go unreported. An empty fact differs from a
// non-empty expectation, so a manifest that omits an expected value fails too.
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

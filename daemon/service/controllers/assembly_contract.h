#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marrowgate::daemon::v2 {
class AssemblyAttemptIntent;
class AssemblyCloseoutContract;
class AssemblyReadinessCutView;
class AssemblyReadinessPolicy;
class AssemblyRequirement;
class AssemblyRequirementSetRef;
class RepresentationPublishContract;
}  // namespace marrowgate::daemon::v2

// Canonical forms of what a client asks of an assembly attempt, and their digests.
//
// Every field that a digest covers is normalized first, so two requests that mean the same attempt
// get the same requirements_digest, closeout_contract_digest and attempt_intent_digest on every
// daemon. A digest is the multihash text of the SHA-256 of the normalized message's binary
// encoding (fields in number order, defaults omitted, present sub-messages written even when
// empty, no unknown fields) with its own digest field empty. Pure functions: no side effects, any
// thread, never fail.
namespace marrowgate::daemon::assembly_contract {

// Slot id of the requirement that covers the whole canonical layout.
inline constexpr std::string_view kCanonicalFullSlotId = "__canonical_full__";
// Carrier form stored for a requirement set that names none.
inline constexpr std::string_view kInlineCarrierForm = "inline";

// Strict weak order of requirements: slot_id, then target kind as a number, then target
// structural_view_id, then coverage_contract; strings compare as unsigned bytes, a proper prefix
// first. A missing target reads as kind 0 with an empty view id.
bool requirement_less(const v2::AssemblyRequirement& a, const v2::AssemblyRequirement& b);
// True when the four keys of requirement_less are all equal.
bool requirement_equal(const v2::AssemblyRequirement& a, const v2::AssemblyRequirement& b);

// The set's inline requirements sorted by requirement_less, each kept once (the first of equals
// in the given order), copied without unknown fields.
std::vector<v2::AssemblyRequirement> sorted_unique_requirements(
    const v2::AssemblyRequirementSetRef& set);

// The canonical requirement set: carrier_form as given or "inline" when empty, the sorted unique
// requirements, their count, and the digest of those three. The count and digest sent are
// ignored. Idempotent.
v2::AssemblyRequirementSetRef snap_requirement_set(const v2::AssemblyRequirementSetRef& set);
// Digest of a snapped set (its requirements_digest field is ignored).
std::string requirement_set_digest(const v2::AssemblyRequirementSetRef& snapped);

// Liveness mode unspecified becomes REQUIRE_LIVE_UNTIL_CUT; other values are kept.
v2::AssemblyReadinessPolicy normalize_readiness_policy(const v2::AssemblyReadinessPolicy& policy);

// The publish contract without its serving_artifact_id (the subject names the serving artifact);
// a subject that names neither an artifact nor a binding value is dropped.
v2::RepresentationPublishContract normalize_representation_publish_contract(
    const v2::RepresentationPublishContract& contract);

// The normalized closeout contract with closeout_contract_digest set: kind unspecified becomes
// SOURCE_PUBLISH_ONLY; a representation-publish contract carries its normalized publish contract,
// takes that contract's serving_manifest_ref and drops serving_artifact_id; any other kind keeps
// serving_artifact_id and serving_manifest_ref and carries no publish contract.
v2::AssemblyCloseoutContract normalize_closeout_contract(
    const v2::AssemblyCloseoutContract& contract);
// Digest of the normalized form of any contract.
std::string closeout_contract_digest(const v2::AssemblyCloseoutContract& contract);

// The normalized intent with attempt_intent_digest set: layout_id, the snapped requirement set
// (empty when absent), the normalized readiness policy and the normalized closeout contract (kind
// SOURCE_PUBLISH_ONLY when absent), all present.
v2::AssemblyAttemptIntent normalize_attempt_intent(const v2::AssemblyAttemptIntent& intent);
// Digest of the normalized form of any intent.
std::string attempt_intent_digest(const v2::AssemblyAttemptIntent& intent);

// The 32 raw bytes of the SHA-256 of the view's metadata text: "view_id=<id>;view_data_hash=<hash>;
// view_size_bytes=<n>;canonical_size_bytes=<n>;canonical_bytes_covered=<n>;" followed by
// "<offset>:<length>;" for every canonical range in ascending (offset, length) order, numbers in
// decimal. The cut view's own meta_digest and view_spec_json are not covered.
std::string view_meta_digest(const v2::AssemblyReadinessCutView& view);

}  // namespace marrowgate::daemon::assembly_contract

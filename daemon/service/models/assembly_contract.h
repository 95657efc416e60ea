#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace marrowgate::operation::v1 {
class GetOperationResponse;
}  // namespace marrowgate::operation::v1

namespace marrowgate::store::components {
class IGlobalStoreClient;
struct AssemblySlotOccupancyRecord;
}  // namespace marrowgate::store::components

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

// The three coverage contracts a requirement may name.
inline constexpr std::string_view kCoverageCanonicalFull = "canonical_full";
inline constexpr std::string_view kCoveragePpStructuralView = "pp_structural_view";
inline constexpr std::string_view kCoverageEpStructuralView = "ep_structural_view";
// The state of a slot occupancy that counts.
inline constexpr std::string_view kOccupancyAccepted = "accepted";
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

// The coverage contract as given when it is one of the three known values (compared exactly:
// case matters); otherwise InvalidArgument "unknown coverage_contract: <value>".
absl::StatusOr<std::string> parse_coverage_contract(std::string_view coverage_contract);

// Walks the sorted unique requirements; the first that fails decides (InvalidArgument): an
// unknown coverage contract, a piece requirement not aimed at its own structural view, or a
// canonical-full requirement not on the canonical-full slot of the canonical layout.
absl::Status validate_requirement_set(const v2::AssemblyRequirementSetRef& set);

// Checks a closeout contract as the caller supplied it, deciding by the kind of its normalized
// form: source_publish_only carries no serving fields, rollout_gated_publish is Unimplemented,
// representation_publish needs a full publish contract with a subject (InvalidArgument with the
// failing field named), any other kind is Internal.
absl::Status validate_closeout_contract(const v2::AssemblyCloseoutContract& contract);

// The liveness of an attempt's parties. A daemon is live while the global store lists it as a
// worker (by worker id or daemon id); an occupancy is live while it is "accepted", its lease has
// not expired and its contributor is live. Pure apart from collect_live_daemon_ids.
using LiveDaemonSet = absl::flat_hash_set<std::string>;

// Every non-empty id of the workers the store lists (unavailable ones included). Empty, and OK,
// without a client or when it is not connected; the store's failure otherwise.
absl::StatusOr<LiveDaemonSet> collect_live_daemon_ids(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client);

// True when the operation's lease has a generation, an owner and an expiry later than `now`.
bool coordinator_lease_is_live(const operation::v1::GetOperationResponse& operation,
                               absl::Time now);
// True while the operation is PENDING (an attempt accepting contributions).
bool coordinator_operation_is_open(const operation::v1::GetOperationResponse& operation);
// True when the occupancy is "accepted", its lease expires after `now` (an expiry equal to `now`
// has passed) and, when a live set is given, its contributor is non-empty and in it.
bool slot_occupancy_is_live(const store::components::AssemblySlotOccupancyRecord& occupancy,
                            absl::Time now, const LiveDaemonSet* live_daemons);

// Whether a contribution of `kind` for `slot_id` fits one of the set's requirements (a
// canonical-full contribution is always aimed at the canonical-full slot). InvalidArgument for an
// unknown coverage contract met on the way; FailedPrecondition for a coverage mismatch or a slot
// the set does not require.
absl::Status check_binding_contribution_coverage(const v2::AssemblyRequirementSetRef& set,
                                                 int kind, std::string_view slot_id);

// Under REQUIRE_LIVE_UNTIL_CUT (or unspecified) every required slot must hold a live occupancy:
// FailedPrecondition "required slot_id missing from live contributor set: <slot>" for the first
// that does not. ALLOW_DURABLE_OCCUPANCY (or any higher mode) passes without looking.
absl::Status check_live_contributor_set(
    const v2::AssemblyRequirementSetRef& set, const v2::AssemblyReadinessPolicy& policy,
    const std::vector<store::components::AssemblySlotOccupancyRecord>& occupancies,
    const LiveDaemonSet& live_daemons, absl::Time now);

}  // namespace marrowgate::daemon::assembly_contract

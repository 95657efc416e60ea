// The checks of the assembly contract: the validators of what a client asks of an attempt, and
// the liveness rules of an attempt's coordinator and contributors.

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/models/assembly_contract.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon::assembly_contract {
namespace {

// Compared as a whole string, so a text ending in ".v2" is refused. A contract that names no
// version is accepted.
constexpr std::string_view kSupportedServingBuildDigestVersion =
    "marrowgate.serving_build_digest.v1";

// Groups the two view-based contracts, which share target rules and are interchangeable for a
// piece contribution. An unknown text gives false just as canonical_full does, so the requirement
// walks call parse_coverage_contract first.
bool is_piece_coverage(std::string_view coverage) {
  return coverage == kCoveragePpStructuralView || coverage == kCoverageEpStructuralView;
}

// Keeps the nanoseconds: seconds=10, nanos=5 becomes 10 s + 5 ns, so a lease can be compared with
// `now` at that precision.
absl::Time to_time(const google::protobuf::Timestamp& ts) {
  return absl::FromUnixSeconds(ts.seconds()) + absl::Nanoseconds(ts.nanos());
}

// Needs both forms: `supplied` still holds what normalization drops or overwrites, while
// `normalized` has lost a subject that names nothing. The first failing check picks the error
// text, so reordering the checks changes what callers see.
absl::Status validate_representation_publish(const v2::AssemblyCloseoutContract& supplied,
                                             const v2::AssemblyCloseoutContract& normalized) {
  if (!supplied.has_representation_publish_contract()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require representation_publish_contract");
  }
  // An empty outer ref means "not stated" and passes. This has to read `supplied`, because
  // normalization overwrites the outer ref with the nested one and would hide a difference such as
  // "manifest-2" against "manifest-1".
  if (!supplied.serving_manifest_ref().empty() &&
      supplied.serving_manifest_ref() !=
          supplied.representation_publish_contract().serving_manifest_ref()) {
    return absl::InvalidArgumentError(
        "serving_manifest_ref must match representation_publish_contract.serving_manifest_ref");
  }
  const v2::RepresentationPublishContract& publish = normalized.representation_publish_contract();
  // In the normalized form a subject that is present but names nothing is already gone, so this
  // one test covers both the absent and the empty subject.
  if (!publish.has_subject()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require a serving publication subject");
  }
  // Visible only in `supplied`; normalization drops the field for this kind.
  if (!supplied.serving_artifact_id().empty()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts must not set serving_artifact_id; use "
        "representation_publish_contract.subject");
  }
  const publication::v1::ServingPublicationSubject& subject = publish.subject();
  // The oneof case records which member was chosen even when its text is empty, so an artifact
  // subject with an empty id gets past has_subject() and is caught here.
  if (subject.ref_case() == publication::v1::ServingPublicationSubject::kServingArtifactId &&
      subject.serving_artifact_id().empty()) {
    return absl::InvalidArgumentError(
        "artifact-backed representation_publish subjects require serving_artifact_id");
  }
  if (subject.ref_case() == publication::v1::ServingPublicationSubject::kBindingValue) {
    const publication::v1::BindingValueRef& value = subject.binding_value();
    // Binding identity is all or nothing: three ids plus a seal generation, where 0 counts as not
    // set.
    if (value.binding_id().empty() || value.binding_layout_id().empty() ||
        value.binding_value_id().empty() || value.seal_generation() == 0) {
      return absl::InvalidArgumentError(
          "binding-value representation_publish subjects require full binding identity");
    }
  }
  // Reached with an empty nested ref only if the outer one is empty too; an outer ref alone has
  // already failed the comparison above.
  if (normalized.serving_manifest_ref().empty()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require serving_manifest_ref");
  }
  if (publish.representation_contract_hash().empty()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require representation_contract_hash");
  }
  if (publish.serving_build_digest().empty()) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require serving_build_digest");
  }
  if (!publish.serving_build_digest_version().empty() &&
      publish.serving_build_digest_version() != kSupportedServingBuildDigestVersion) {
    return absl::InvalidArgumentError(
        "representation_publish closeout contracts require a supported "
        "serving_build_digest_version");
  }
  return absl::OkStatus();
}

}  // namespace

// The result is an owned copy, so it does not depend on the lifetime of the view passed in. After
// an OK result, a contract that is not a piece coverage must be canonical_full.
absl::StatusOr<std::string> parse_coverage_contract(std::string_view coverage_contract) {
  if (coverage_contract == kCoverageCanonicalFull || is_piece_coverage(coverage_contract)) {
    return std::string(coverage_contract);
  }
  return absl::InvalidArgumentError(
      absl::StrCat("unknown coverage_contract: ", common::av(coverage_contract)));
}

// Walking the sorted unique list makes the reported failure independent of the order in which the
// client sent the requirements. An empty set passes.
absl::Status validate_requirement_set(const v2::AssemblyRequirementSetRef& set) {
  for (const v2::AssemblyRequirement& r : sorted_unique_requirements(set)) {
    absl::StatusOr<std::string> coverage = parse_coverage_contract(r.coverage_contract());
    if (!coverage.ok()) return coverage.status();
    if (is_piece_coverage(*coverage)) {
      if (r.target().kind() != v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW) {
        return absl::InvalidArgumentError("piece requirements must target structural_view");
      }
      if (r.target().structural_view_id().empty()) {
        return absl::InvalidArgumentError("piece requirements must set structural_view_id");
      }
      // The view id is known to be non-empty here, so a piece that passes also has a non-empty
      // slot id.
      if (r.slot_id() != r.target().structural_view_id()) {
        return absl::InvalidArgumentError(
            "piece requirement slot_id must match structural_view_id");
      }
      continue;
    }
    // check_binding_contribution_coverage looks up every full contribution under this fixed id, so
    // a requirement on another slot could never be met.
    if (r.slot_id() != kCanonicalFullSlotId) {
      return absl::InvalidArgumentError(
          "canonical_full requirements must use slot_id=__canonical_full__");
    }
    if (r.target().kind() != v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT) {
      return absl::InvalidArgumentError("canonical_full requirements must target canonical_layout");
    }
    // The view id is one of the sort keys, so a stray one would make a second, distinct
    // requirement for the same slot.
    if (!r.target().structural_view_id().empty()) {
      return absl::InvalidArgumentError(
          "canonical_full requirements must not set structural_view_id");
    }
  }
  return absl::OkStatus();
}

// Switches on the normalized kind, so an unspecified kind is judged as source_publish_only.
absl::Status validate_closeout_contract(const v2::AssemblyCloseoutContract& contract) {
  const v2::AssemblyCloseoutContract normalized = normalize_closeout_contract(contract);
  switch (normalized.kind()) {
    case v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY:
      // The publish contract is looked up in the caller's message because normalization removes it
      // for this kind. Its presence alone is refused, even with no field set.
      if (!normalized.serving_version_key().empty() ||
          !normalized.serving_artifact_id().empty() ||
          !normalized.serving_manifest_ref().empty() ||
          contract.has_representation_publish_contract()) {
        return absl::InvalidArgumentError(
            "source_publish_only closeout contracts may not set serving_version_key, "
            "serving_artifact_id, serving_manifest_ref, or representation_publish_contract");
      }
      return absl::OkStatus();
    case v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH:
      return validate_representation_publish(contract, normalized);
    case v2::ASSEMBLY_CLOSEOUT_KIND_ROLLOUT_GATED_PUBLISH:
      return absl::UnimplementedError(
          "rollout_gated_publish closeout contracts are not dependency-ready in the current "
          "execution wave");
    default:
      return absl::InternalError("unexpected assembly closeout contract kind");
  }
}

absl::StatusOr<LiveDaemonSet> collect_live_daemon_ids(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client) {
  LiveDaemonSet live;
  // The empty set has consequences: handed to check_live_contributor_set in the strict mode, it
  // leaves every required slot without a live contributor.
  if (client == nullptr || !client->is_connected()) return live;
  absl::StatusOr<std::vector<std::string>> ids =
      client->list_active_worker_ids(/*include_unavailable=*/true);
  if (!ids.ok()) return ids.status();
  // The strings are moved out, which is fine because `ids` is not read again. Duplicates merge in
  // the set.
  for (std::string& id : *ids) {
    if (!id.empty()) live.insert(std::move(id));
  }
  return live;
}

// The presence test comes before the conversion because an absent timestamp would read as the Unix
// epoch. An expiry equal to `now` is already over.
bool coordinator_lease_is_live(const operation::v1::GetOperationResponse& operation,
                               absl::Time now) {
  return operation.lease_generation() != 0 && !operation.lease_owner().empty() &&
         operation.has_lease_expires_at() && now < to_time(operation.lease_expires_at());
}

// RUNNING is no longer open, and a response without a status is not open either.
bool coordinator_operation_is_open(const operation::v1::GetOperationResponse& operation) {
  return operation.status().state() == operation::v1::OPERATION_STATE_PENDING;
}

// `live_daemons` is only borrowed for the call.
bool slot_occupancy_is_live(const store::components::AssemblySlotOccupancyRecord& occupancy,
                            absl::Time now, const LiveDaemonSet* live_daemons) {
  // has_value() must stay ahead of the dereference. The negated `<` makes an expiry equal to `now`
  // count as expired.
  if (occupancy.state != kOccupancyAccepted || !occupancy.lease_expires_at.has_value() ||
      !(now < *occupancy.lease_expires_at)) {
    return false;
  }
  // Null and empty differ: null skips the contributor check, while an empty set rejects every
  // contributor.
  if (live_daemons == nullptr) return true;
  return !occupancy.contributor_daemon_id.empty() &&
         live_daemons->contains(occupancy.contributor_daemon_id);
}

absl::Status check_binding_contribution_coverage(const v2::AssemblyRequirementSetRef& set,
                                                 int kind, std::string_view slot_id) {
  const bool canonical_full = kind == v2::BINDING_CONTRIBUTION_KIND_CANONICAL_FULL;
  const bool piece = kind == v2::BINDING_CONTRIBUTION_KIND_PIECE_PARTIAL;
  // The caller's slot id is ignored for a full contribution: "whatever" becomes
  // "__canonical_full__" here and in the error texts.
  const std::string target_slot(canonical_full ? kCanonicalFullSlotId : slot_id);
  for (const v2::AssemblyRequirement& r : sorted_unique_requirements(set)) {
    // Parsed before the slot is compared, so an unknown contract on slot "a" fails a contribution
    // for "z". One that sorts after the deciding requirement is not looked at.
    absl::StatusOr<std::string> coverage = parse_coverage_contract(r.coverage_contract());
    if (!coverage.ok()) return coverage.status();
    if (r.slot_id() != target_slot) continue;
    // The first requirement that fits by slot and target decides, for good or ill. One with the
    // right slot but another target kind is passed over, and the walk goes on.
    if (canonical_full && r.target().kind() == v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT) {
      if (*coverage == kCoverageCanonicalFull) return absl::OkStatus();
      return absl::FailedPreconditionError(absl::StrCat(
          "binding contribution coverage_contract mismatch for slot_id=", target_slot,
          " expected=", common::av(kCoverageCanonicalFull), " actual=", *coverage));
    }
    if (piece && r.target().kind() == v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW &&
        r.target().structural_view_id() == slot_id) {
      if (is_piece_coverage(*coverage)) return absl::OkStatus();
      return absl::FailedPreconditionError(absl::StrCat(
          "binding contribution coverage_contract mismatch for slot_id=", target_slot,
          " expected=", common::av(kCoveragePpStructuralView), " or ",
          common::av(kCoverageEpStructuralView),
          " actual=", *coverage));
    }
  }
  // A kind that is neither canonical-full nor piece also ends here, since it can enter neither
  // branch.
  return absl::FailedPreconditionError(absl::StrCat(
      "binding contribution is not part of the snapped requirements for slot_id=", target_slot));
}

absl::Status check_live_contributor_set(
    const v2::AssemblyRequirementSetRef& set, const v2::AssemblyReadinessPolicy& policy,
    const std::vector<store::components::AssemblySlotOccupancyRecord>& occupancies,
    const LiveDaemonSet& live_daemons, absl::Time now) {
  // A numeric comparison that relies on the enum's order. In this mode the occupancies, the live
  // set and `now` are not used.
  if (policy.contributor_liveness_mode() >=
      v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_ALLOW_DURABLE_OCCUPANCY) {
    return absl::OkStatus();
  }
  // One live occupancy is enough for a slot, even beside expired ones, and occupancies of slots
  // that are not required have no effect.
  absl::flat_hash_set<std::string> live_slots;
  for (const store::components::AssemblySlotOccupancyRecord& occupancy : occupancies) {
    if (slot_occupancy_is_live(occupancy, now, &live_daemons)) live_slots.insert(occupancy.slot_id);
  }
  // Sorted order makes the reported slot predictable: with "b" and "a" both missing, "a" is named.
  for (const v2::AssemblyRequirement& r : sorted_unique_requirements(set)) {
    if (!live_slots.contains(r.slot_id())) {
      return absl::FailedPreconditionError(
          absl::StrCat("required slot_id missing from live contributor set: ", r.slot_id()));
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon::assembly_contract

/*
 * Exercises the validators and liveness rules on hand-built messages and records, comparing status
 * codes and, for most failures, the exact message, so a reworded error breaks a test. Small
 * builders produce well-formed values, and the cases then change a field or two to reach one
 * particular check. Most tests are tables of named cases, with SCOPED_TRACE putting the case name
 * into a failure report. Time is a fixed value passed in as `now`, so expiry is tested to the
 * nanosecond without a clock or a wait. The last test alone needs a store and uses a fake one,
 * whose state it changes step by step, so its steps depend on their order.
 */
#include <memory>
#include <string>
#include <vector>

#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/service/models/assembly_contract.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon::assembly_contract::checks_test {
namespace {

using store::components::AssemblySlotOccupancyRecord;

// Sets the four sort keys independently and checks nothing, so tests can build combinations that
// validation refuses, such as slot "a" aimed at view "b".
v2::AssemblyRequirement requirement(const std::string& slot, v2::AssemblyTargetKind kind,
                                    const std::string& view, const std::string& coverage) {
  v2::AssemblyRequirement r;
  r.set_slot_id(slot);
  r.mutable_target()->set_kind(kind);
  r.mutable_target()->set_structural_view_id(view);
  r.set_coverage_contract(coverage);
  return r;
}

constexpr auto kView = v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW;
constexpr auto kCanonical = v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT;

// Uses one name for both slot and view, as the rules for pieces demand, so the coverage is the
// only part that can be wrong.
v2::AssemblyRequirement piece(const std::string& view, const std::string& coverage =
                                                           "pp_structural_view") {
  return requirement(view, kView, view, coverage);
}

// The slot id is spelled out instead of taken from kCanonicalFullSlotId, so a change to that
// constant makes these tests fail. Passing another coverage gives a requirement with the right
// slot and target but the wrong contract.
v2::AssemblyRequirement canonical_full(const std::string& coverage = "canonical_full") {
  return requirement("__canonical_full__", kCanonical, "", coverage);
}

// Keeps the given order and any duplicates, and leaves the carrier form, count and digest unset.
// That is enough here because the checks read a set through sorted_unique_requirements, which
// sorts and removes repeats itself.
v2::AssemblyRequirementSetRef set_of(const std::vector<v2::AssemblyRequirement>& list) {
  v2::AssemblyRequirementSetRef set;
  for (const v2::AssemblyRequirement& r : list) *set.add_inline_requirements() = r;
  return set;
}

TEST(AssemblyContractChecksTest, ParsesOnlyTheThreeCoverageContracts) {
  for (const char* known : {"canonical_full", "pp_structural_view", "ep_structural_view"}) {
    SCOPED_TRACE(known);
    absl::StatusOr<std::string> parsed = parse_coverage_contract(known);
    // ASSERT rather than EXPECT, because the next line dereferences the result and reading the
    // value of a failed StatusOr ends the process.
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, known);
  }
  // Includes near misses that differ from a known value only by case or by a trailing space, which
  // shows that the input is neither folded nor trimmed.
  for (const char* unknown : {"", "PP_STRUCTURAL_VIEW", "canonical_full "}) {
    SCOPED_TRACE(unknown);
    absl::StatusOr<std::string> parsed = parse_coverage_contract(unknown);
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(parsed.status().message(), std::string("unknown coverage_contract: ") + unknown);
  }
}

TEST(AssemblyContractChecksTest, ValidatesRequirementSetsByTheirFirstFailure) {
  struct Case {
    const char* name;
    std::vector<v2::AssemblyRequirement> requirements;
    const char* want;  // empty: OK
  };
  // Each failing case satisfies the checks that run before the one it aims at. For example,
  // "piece_slot_differs" has the right target kind and a non-empty view "b", so only the
  // comparison with slot "a" can fail. The "pieces" case repeats "b" and mixes both piece
  // contracts, which must still pass.
  const Case cases[] = {
      {"pieces", {piece("b"), piece("a", "ep_structural_view"), piece("b")}, ""},
      {"canonical_full", {canonical_full()}, ""},
      {"empty", {}, ""},
      {"upper_case_coverage", {piece("a", "PP_STRUCTURAL_VIEW")},
       "unknown coverage_contract: PP_STRUCTURAL_VIEW"},
      {"piece_on_canonical", {requirement("a", kCanonical, "a", "pp_structural_view")},
       "piece requirements must target structural_view"},
      {"piece_without_view", {requirement("a", kView, "", "pp_structural_view")},
       "piece requirements must set structural_view_id"},
      {"piece_slot_differs", {requirement("a", kView, "b", "pp_structural_view")},
       "piece requirement slot_id must match structural_view_id"},
      {"canonical_wrong_slot", {requirement("whole", kCanonical, "", "canonical_full")},
       "canonical_full requirements must use slot_id=__canonical_full__"},
      {"canonical_on_view", {requirement("__canonical_full__", kView, "", "canonical_full")},
       "canonical_full requirements must target canonical_layout"},
      {"canonical_with_view", {requirement("__canonical_full__", kCanonical, "v", "canonical_full")},
       "canonical_full requirements must not set structural_view_id"},
      // Sorted first ("a" < "b"), so the bad slot "a" decides before the unknown contract of "b".
      {"first_in_order_decides", {piece("b", "bogus"), requirement("a", kView, "", "pp_structural_view")},
       "piece requirements must set structural_view_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = validate_requirement_set(set_of(c.requirements));
    // Wrapping `want` in a std::string tests its content; a bare const char* could only be
    // compared as a pointer.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), c.want);
    }
  }
}

// A passing contract that leaves the outer manifest ref and the build digest version unset. Cases
// copy it and alter a field or two. With the outer ref empty, clearing the nested one reaches the
// "require serving_manifest_ref" check instead of the mismatch check.
v2::AssemblyCloseoutContract representation_publish() {
  v2::AssemblyCloseoutContract c;
  c.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
  v2::RepresentationPublishContract* p = c.mutable_representation_publish_contract();
  p->mutable_subject()->set_serving_artifact_id("mi2:serving");
  p->set_serving_manifest_ref("manifest-1");
  p->set_representation_contract_hash("rch");
  p->set_serving_build_digest("sbd");
  return c;
}

TEST(AssemblyContractChecksTest, ValidatesCloseoutContractsWithTheirTexts) {
  // Shared by two cases: every forbidden field of this kind is reported with the same text.
  const std::string source_only =
      "source_publish_only closeout contracts may not set serving_version_key, "
      "serving_artifact_id, serving_manifest_ref, or representation_publish_contract";
  struct Case {
    const char* name;
    v2::AssemblyCloseoutContract contract;
    absl::StatusCode code;
    std::string message;
  };
  // Filled step by step because the messages need several setter calls. push_back stores a copy of
  // `c`, so a block can go on changing `c` and push it again as a second case.
  std::vector<Case> cases;
  // A default contract has an unspecified kind, which normalizes to SOURCE_PUBLISH_ONLY and
  // carries no forbidden field.
  cases.push_back({"empty_is_source_only", {}, absl::StatusCode::kOk, ""});
  {
    v2::AssemblyCloseoutContract c;
    // The kind stays unspecified, which shows that the defaulted kind obeys the same restrictions.
    // Normalization keeps the artifact id for it, so the check can see the field.
    c.set_serving_artifact_id("mi2:x");
    cases.push_back({"unspecified_with_serving_artifact", c, absl::StatusCode::kInvalidArgument,
                     source_only});
  }
  {
    v2::AssemblyCloseoutContract c;
    c.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY);
    // Called only for its effect: the mutable accessor makes the nested message present without
    // setting anything in it, and presence alone must be refused.
    c.mutable_representation_publish_contract();
    cases.push_back({"source_only_with_publish_contract", c, absl::StatusCode::kInvalidArgument,
                     source_only});
  }
  {
    v2::AssemblyCloseoutContract c;
    c.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_ROLLOUT_GATED_PUBLISH);
    cases.push_back({"rollout_gated", c, absl::StatusCode::kUnimplemented,
                     "rollout_gated_publish closeout contracts are not dependency-ready in the "
                     "current execution wave"});
  }
  {
    v2::AssemblyCloseoutContract c;
    // No case of the switch handles this number, so it falls to the default branch and is reported
    // as Internal, not as InvalidArgument.
    c.set_kind(static_cast<v2::AssemblyCloseoutKind>(9));
    cases.push_back({"unknown_kind", c, absl::StatusCode::kInternal,
                     "unexpected assembly closeout contract kind"});
  }
  cases.push_back({"representation_ok", representation_publish(), absl::StatusCode::kOk, ""});
  {
    v2::AssemblyCloseoutContract c;
    // Only the kind is set. The subject and manifest ref are missing as well, but the absent
    // publish contract is tested first and decides the text.
    c.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
    cases.push_back({"no_publish_contract", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require "
                     "representation_publish_contract"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // The nested contract still says "manifest-1", so the two refs are both non-empty and
    // different.
    c.set_serving_manifest_ref("manifest-2");
    cases.push_back({"manifest_ref_differs", c, absl::StatusCode::kInvalidArgument,
                     "serving_manifest_ref must match "
                     "representation_publish_contract.serving_manifest_ref"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // Removes the subject altogether; the block with an empty subject covers the one that is
    // present but names nothing.
    c.mutable_representation_publish_contract()->clear_subject();
    cases.push_back({"no_subject", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require a serving publication "
                     "subject"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // The nested subject stays valid, so the subject check passes and the outer id is what gets
    // refused.
    c.set_serving_artifact_id("mi2:x");
    cases.push_back({"serving_artifact_id_set", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts must not set serving_artifact_id; "
                     "use representation_publish_contract.subject"});
  }
  {
    // A subject present but naming nothing is no subject: refused for that before the
    // closeout's own serving_artifact_id.
    v2::AssemblyCloseoutContract c = representation_publish();
    // Clear() empties the subject but leaves it present in its parent, unlike clear_subject().
    // Only normalization turns it into a missing subject.
    c.mutable_representation_publish_contract()->mutable_subject()->Clear();
    c.set_serving_artifact_id("mi2:x");
    cases.push_back({"empty_subject_and_serving_artifact_id", c,
                     absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require a serving publication "
                     "subject"});
    // The same contract without the outer id must give the same text, so the empty subject is
    // enough to cause the failure.
    c.clear_serving_artifact_id();
    cases.push_back({"empty_subject", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require a serving publication "
                     "subject"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // Assigning an empty text still selects the artifact member of the oneof. The subject
    // therefore survives as artifact-backed and fails for its empty id, not for being absent.
    c.mutable_representation_publish_contract()->mutable_subject()->set_serving_artifact_id("");
    cases.push_back({"empty_serving_artifact_subject", c, absl::StatusCode::kInvalidArgument,
                     "artifact-backed representation_publish subjects require "
                     "serving_artifact_id"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // Selecting the binding value replaces the artifact id that representation_publish() had set,
    // since both belong to one oneof. The pointer refers into `c` and stays usable after `c` has
    // been copied into the table.
    auto* value =
        c.mutable_representation_publish_contract()->mutable_subject()->mutable_binding_value();
    value->set_binding_id("b");
    value->set_binding_layout_id("l");
    value->set_binding_value_id("v");
    cases.push_back({"binding_value_without_generation", c, absl::StatusCode::kInvalidArgument,
                     "binding-value representation_publish subjects require full binding "
                     "identity"});
    // Completes the identity in `c` only; the case pushed before it holds its own copy, still
    // without a generation.
    value->set_seal_generation(1);
    cases.push_back({"binding_value_full", c, absl::StatusCode::kOk, ""});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // Both refs are now empty, so the mismatch check is skipped and the check for a required ref
    // answers.
    c.mutable_representation_publish_contract()->clear_serving_manifest_ref();
    cases.push_back({"no_manifest_ref", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require serving_manifest_ref"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // Subject and manifest ref are still in order, so validation gets as far as the hash.
    c.mutable_representation_publish_contract()->clear_representation_contract_hash();
    cases.push_back({"no_contract_hash", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require "
                     "representation_contract_hash"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    c.mutable_representation_publish_contract()->clear_serving_build_digest();
    cases.push_back({"no_build_digest", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require serving_build_digest"});
  }
  {
    v2::AssemblyCloseoutContract c = representation_publish();
    // Differs from the supported version only in its last character, which shows that the whole
    // string is compared.
    c.mutable_representation_publish_contract()->set_serving_build_digest_version(
        "marrowgate.serving_build_digest.v2");
    cases.push_back({"unsupported_digest_version", c, absl::StatusCode::kInvalidArgument,
                     "representation_publish closeout contracts require a supported "
                     "serving_build_digest_version"});
    // The same contract passes once the version is the supported one. "representation_ok" covers
    // the contract that names no version.
    c.mutable_representation_publish_contract()->set_serving_build_digest_version(
        "marrowgate.serving_build_digest.v1");
    cases.push_back({"supported_digest_version", c, absl::StatusCode::kOk, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = validate_closeout_contract(c.contract);
    EXPECT_EQ(status.code(), c.code) << status;
    // An OK status has no message to compare. If a case expected OK but failed, the code
    // comparison above has already reported it along with the full status.
    if (!status.ok()) {
      EXPECT_EQ(status.message(), c.message);
    }
  }
}

// The reverse of the conversion in the checks: whole seconds first, then the remainder counted in
// nanoseconds. For 1'000'000 s + 6 ns it gives seconds=1000000 and nanos=6.
google::protobuf::Timestamp timestamp(absl::Time t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(absl::ToUnixSeconds(t));
  ts.set_nanos(static_cast<int32_t>((t - absl::FromUnixSeconds(ts.seconds())) /
                                    absl::Nanoseconds(1)));
  return ts;
}

TEST(AssemblyContractChecksTest, CoordinatorLivenessAndOpenness) {
  // The extra 5 ns make the sub-second part matter. The live lease ends at 1'000'000 s + 6 ns, so
  // a conversion that dropped the nanos would place its end before `now` and fail the first
  // expectation.
  const absl::Time now = absl::FromUnixSeconds(1'000'000) + absl::Nanoseconds(5);
  operation::v1::GetOperationResponse live;
  live.set_lease_generation(3);
  live.set_lease_owner("daemon-a");
  *live.mutable_lease_expires_at() = timestamp(now + absl::Nanoseconds(1));
  EXPECT_TRUE(coordinator_lease_is_live(live, now));

  // This copy and the three after it each break one condition of a live lease. Here the expiry
  // equals `now`, one nanosecond earlier than in the live one.
  operation::v1::GetOperationResponse at_expiry = live;
  *at_expiry.mutable_lease_expires_at() = timestamp(now);
  operation::v1::GetOperationResponse no_generation = live;
  // The expiry is then moved an hour ahead, so the zero generation is the only reason left for the
  // lease to be dead.
  no_generation.set_lease_generation(0);
  *no_generation.mutable_lease_expires_at() = timestamp(now + absl::Hours(1));
  operation::v1::GetOperationResponse no_owner = live;
  no_owner.clear_lease_owner();
  operation::v1::GetOperationResponse no_expiry = live;
  no_expiry.clear_lease_expires_at();
  for (const auto* dead : {&at_expiry, &no_generation, &no_owner, &no_expiry}) {
    EXPECT_FALSE(coordinator_lease_is_live(*dead, now));
  }

  EXPECT_FALSE(coordinator_operation_is_open(live));  // no status reads as unspecified
  // Openness is read from the status alone, so the same response is reused with its lease left
  // untouched.
  live.mutable_status()->set_state(operation::v1::OPERATION_STATE_PENDING);
  EXPECT_TRUE(coordinator_operation_is_open(live));
  // An operation that has started running no longer accepts contributions.
  live.mutable_status()->set_state(operation::v1::OPERATION_STATE_RUNNING);
  EXPECT_FALSE(coordinator_operation_is_open(live));
}

// Exposes the fields that liveness depends on, plus the slot. The attempt id is a constant because
// none of the checks used here reads it.
AssemblySlotOccupancyRecord occupancy(const std::string& slot, const std::string& daemon,
                                      std::optional<absl::Time> expires,
                                      const std::string& state = "accepted") {
  AssemblySlotOccupancyRecord r;
  r.attempt_id = "attempt";
  r.slot_id = slot;
  r.contributor_daemon_id = daemon;
  r.lease_expires_at = expires;
  r.state = state;
  return r;
}

TEST(AssemblyContractChecksTest, OccupancyLivenessAtTheExactExpiry) {
  const absl::Time now = absl::FromUnixSeconds(2'000'000);
  const LiveDaemonSet live = {"daemon-a"};
  struct Case {
    const char* name;
    AssemblySlotOccupancyRecord record;
    // Chooses between passing the live set and passing null, which turns the contributor check
    // off.
    bool with_set;
    bool want;
  };
  // The first two rows differ by one nanosecond and fix the boundary. The later rows that set an
  // expiry put it 5 s ahead, so it cannot be what makes them fail. The last two rows hold the same
  // record with no contributor: dead when a set is given, live when none is.
  const Case cases[] = {
      {"live", occupancy("a", "daemon-a", now + absl::Nanoseconds(1)), true, true},
      {"expires_now", occupancy("a", "daemon-a", now), true, false},
      {"no_expiry", occupancy("a", "daemon-a", std::nullopt), true, false},
      {"stale_state", occupancy("a", "daemon-a", now + absl::Seconds(5), "stale"), true, false},
      {"unlisted_daemon", occupancy("a", "daemon-b", now + absl::Seconds(5)), true, false},
      {"empty_daemon", occupancy("a", "", now + absl::Seconds(5)), true, false},
      {"no_set_given", occupancy("a", "", now + absl::Seconds(5)), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slot_occupancy_is_live(c.record, now, c.with_set ? &live : nullptr), c.want);
  }
}

TEST(AssemblyContractChecksTest, ContributionCoverage) {
  // One slot for each piece contract, so the table can show that a piece contribution is accepted
  // under either.
  const v2::AssemblyRequirementSetRef pieces = set_of({piece("a"), piece("b", "ep_structural_view")});
  // validate_requirement_set would refuse this set, but the coverage check does not call it. That
  // makes it possible to test the mismatch on the canonical slot by itself.
  const v2::AssemblyRequirementSetRef mismatched_full = set_of({canonical_full("pp_structural_view")});
  const v2::AssemblyRequirementSetRef full = set_of({canonical_full()});
  constexpr int kPiece = v2::BINDING_CONTRIBUTION_KIND_PIECE_PARTIAL;
  constexpr int kFull = v2::BINDING_CONTRIBUTION_KIND_CANONICAL_FULL;
  struct Case {
    const char* name;
    // Points at one of the sets declared above, which outlive the table.
    const v2::AssemblyRequirementSetRef* set;
    int kind;
    const char* slot;
    absl::StatusCode code;
    const char* message;
  };
  // For a full contribution the slot column is ignored: "whatever" succeeds, while "a" fails
  // against `pieces` although that set requires "a", because the lookup uses "__canonical_full__".
  // In "unspecified_kind" the slot does match, but the kind enters neither branch, so the result
  // is "not part of the snapped requirements".
  const Case cases[] = {
      {"piece_pp", &pieces, kPiece, "a", absl::StatusCode::kOk, ""},
      {"piece_ep", &pieces, kPiece, "b", absl::StatusCode::kOk, ""},
      {"piece_not_required", &pieces, kPiece, "c", absl::StatusCode::kFailedPrecondition,
       "binding contribution is not part of the snapped requirements for slot_id=c"},
      {"full_any_slot", &full, kFull, "whatever", absl::StatusCode::kOk, ""},
      {"full_mismatch", &mismatched_full, kFull, "x", absl::StatusCode::kFailedPrecondition,
       "binding contribution coverage_contract mismatch for slot_id=__canonical_full__ "
       "expected=canonical_full actual=pp_structural_view"},
      {"full_against_pieces", &pieces, kFull, "a", absl::StatusCode::kFailedPrecondition,
       "binding contribution is not part of the snapped requirements for "
       "slot_id=__canonical_full__"},
      {"unspecified_kind", &pieces, 0, "a", absl::StatusCode::kFailedPrecondition,
       "binding contribution is not part of the snapped requirements for slot_id=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = check_binding_contribution_coverage(*c.set, c.kind, c.slot);
    EXPECT_EQ(status.code(), c.code) << status;
    if (!status.ok()) {
      EXPECT_EQ(status.message(), c.message);
    }
  }
  // A canonical-full requirement aimed at a structural view never matches a piece and a piece
  // requirement whose coverage is canonical_full reports the piece mismatch.
  const v2::AssemblyRequirementSetRef wrong_piece =
      set_of({requirement("a", kView, "a", "canonical_full")});
  // Slot, target kind and view all agree, so coverage is the only difference, and the error lists
  // both contracts that would have been accepted.
  const absl::Status mismatch = check_binding_contribution_coverage(wrong_piece, kPiece, "a");
  EXPECT_EQ(mismatch.message(),
            "binding contribution coverage_contract mismatch for slot_id=a "
            "expected=pp_structural_view or ep_structural_view actual=canonical_full");
  // Slot "z" is not in the set, yet the answer is InvalidArgument and not FailedPrecondition: the
  // contract of "a" is parsed before its slot is compared.
  const absl::Status unknown =
      check_binding_contribution_coverage(set_of({piece("a", "bogus")}), kPiece, "z");
  EXPECT_EQ(unknown.code(), absl::StatusCode::kInvalidArgument);
}

TEST(AssemblyContractChecksTest, LiveContributorSet) {
  const absl::Time now = absl::FromUnixSeconds(3'000'000);
  // Listed as "b", "a" on purpose: the missing slot must be named in sorted order, not in the
  // order given.
  const v2::AssemblyRequirementSetRef set = set_of({piece("b"), piece("a")});
  const LiveDaemonSet live = {"daemon-a"};
  v2::AssemblyReadinessPolicy require;  // unspecified: live until the cut
  v2::AssemblyReadinessPolicy durable;
  durable.set_contributor_liveness_mode(
      v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_ALLOW_DURABLE_OCCUPANCY);

  // No occupancy and no live daemon at all, and it still passes, because the durable mode returns
  // before looking at either.
  EXPECT_TRUE(check_live_contributor_set(set, durable, {}, {}, now).ok());
  // Only "b" is held, so the walk stops at "a", the first required slot.
  const absl::Status missing_a = check_live_contributor_set(
      set, require, {occupancy("b", "daemon-a", now + absl::Seconds(1))}, live, now);
  EXPECT_EQ(missing_a.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(missing_a.message(), "required slot_id missing from live contributor set: a");
  // An occupancy of a daemon the store no longer lists does not count.
  const absl::Status unlisted = check_live_contributor_set(
      set, require,
      {occupancy("a", "daemon-gone", now + absl::Seconds(1)),
       occupancy("b", "daemon-a", now + absl::Seconds(1))},
      live, now);
  // The occupancy of "a" is accepted and unexpired, so its unlisted contributor is the only thing
  // that leaves the slot uncovered.
  EXPECT_EQ(unlisted.message(), "required slot_id missing from live contributor set: a");
  // One daemon may hold several slots; the check asks for a live occupancy per slot, not for
  // distinct contributors.
  EXPECT_TRUE(check_live_contributor_set(set, require,
                                         {occupancy("a", "daemon-a", now + absl::Seconds(1)),
                                          occupancy("b", "daemon-a", now + absl::Seconds(1))},
                                         live, now)
                  .ok());
}

TEST(AssemblyContractChecksTest, LiveDaemonSetFromTheStore) {
  // Also shows that the status is OK, since `->` on a failed StatusOr would end the process.
  EXPECT_TRUE(collect_live_daemon_ids(nullptr)->empty());
  auto client = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  // Registered before the first listing, so the same worker is in the store for each later step.
  ASSERT_TRUE(client
                  ->register_worker({.node_id = "node-1",
                                     .node_address = "127.0.0.1",
                                     .grpc_port = 1,
                                     .p2p_port = 2,
                                     .daemon_id = "daemon-x"})
                  .ok());
  absl::StatusOr<LiveDaemonSet> live = collect_live_daemon_ids(client);
  ASSERT_TRUE(live.ok()) << live.status();
  EXPECT_TRUE(live->contains("daemon-x"));
  EXPECT_EQ(live->size(), 2u);  // the daemon id and the worker id

  // The store's error must come back with its own code. An empty set in its place would look like
  // a store without workers and make every contributor seem dead.
  client->fail_next(absl::UnavailableError("store down"));
  EXPECT_EQ(collect_live_daemon_ids(client).status().code(), absl::StatusCode::kUnavailable);
  // Being disconnected is not an error: the result is OK and empty even though the worker
  // registered above was never removed.
  client->set_connected(false);
  absl::StatusOr<LiveDaemonSet> disconnected = collect_live_daemon_ids(client);
  ASSERT_TRUE(disconnected.ok());
  EXPECT_TRUE(disconnected->empty());
}

}  // namespace
}  // namespace marrowgate::daemon::assembly_contract::checks_test

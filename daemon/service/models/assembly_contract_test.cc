/*
 * Pins down the normal forms and digests of assembly contracts: requirement sets, closeout
 * contracts, attempt intents and readiness cut views. Small builders make messages, and
 * expect_equality_classes takes groups of them and checks that a digest is the same within a group
 * and different between groups. Those groups state which client input is normalised away and which
 * input counts. Other checks rebuild a digest by hand, clearing the message's digest field and
 * hashing the serialized rest, or hashing a literal text for views. A change to a normal form or
 * to the hashed bytes therefore shows up here as a changed digest.
 */
#include "daemon/service/models/assembly_contract.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::assembly_contract {
namespace {

// The target submessage is present in each result, even when the kind is 0 and the view is empty,
// because mutable_target() creates it. The order test relies on this when it compares such a
// requirement with one that has no target at all.
v2::AssemblyRequirement requirement(const std::string& slot, v2::AssemblyTargetKind kind,
                                    const std::string& view, const std::string& coverage) {
  v2::AssemblyRequirement r;
  r.set_slot_id(slot);
  r.mutable_target()->set_kind(kind);
  r.mutable_target()->set_structural_view_id(view);
  r.set_coverage_contract(coverage);
  return r;
}

// Slot id and view id are the same text, so two pieces with the same name are full duplicates and
// two with different names are already ordered by their slot ids.
v2::AssemblyRequirement piece(const std::string& view) {
  return requirement(view, v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW, view, "pp_structural_view");
}

// Order and duplicates are kept as given, so that sorting and deduplication are left to the code
// under test. The count and digest stay unset.
v2::AssemblyRequirementSetRef requirement_set(const std::vector<v2::AssemblyRequirement>& list,
                                              const std::string& carrier_form = "") {
  v2::AssemblyRequirementSetRef set;
  set.set_carrier_form(carrier_form);
  for (const v2::AssemblyRequirement& r : list) *set.add_inline_requirements() = r;
  return set;
}

// Gives the encoded text form that the requirement set, closeout and intent digests use. View
// metadata digests are the raw SHA-256 bytes instead and are not compared through this helper.
std::string multihash_of(const std::string& bytes) {
  return common::encode_multihash(common::sha256(bytes.data(), bytes.size()));
}

// Every member of a class has the digest of the class's first member; classes differ.
template <typename T, typename DigestFn>
void expect_equality_classes(const std::vector<std::vector<T>>& classes, DigestFn digest) {
  // Holds the first digest of each earlier class. Comparing first digests is enough to tell
  // classes apart, since the loop over members ties the rest of a class to its first.
  std::vector<std::string> seen;
  for (size_t c = 0; c < classes.size(); ++c) {
    // A class needs at least one member, because element 0 is read without a check.
    const std::string first = digest(classes[c][0]);
    for (size_t m = 1; m < classes[c].size(); ++m) {
      SCOPED_TRACE(absl::StrCat("class ", c, " member ", m));
      EXPECT_EQ(digest(classes[c][m]), first);
    }
    for (size_t other = 0; other < seen.size(); ++other) {
      EXPECT_NE(first, seen[other]) << "classes " << other << " and " << c;
    }
    seen.push_back(first);
  }
}

TEST(RequirementSetTest, SnapSortsDeduplicatesCountsAndIgnoresWhatTheClientSent) {
  v2::AssemblyRequirementSetRef sent = requirement_set({piece("b"), piece("a"), piece("b")});
  // Both values are wrong on purpose: the list has three entries with one duplicate, so the count
  // must come out as 2, and the digest must be computed anew.
  sent.set_requirement_count(7);
  sent.set_requirements_digest("bogus");
  const v2::AssemblyRequirementSetRef snapped = snap_requirement_set(sent);
  EXPECT_EQ(snapped.carrier_form(), "inline");
  EXPECT_EQ(snapped.requirement_count(), 2u);
  // This one is an ASSERT because the next lines index the list, which must not happen if it is
  // shorter than two.
  ASSERT_EQ(snapped.inline_requirements_size(), 2);
  EXPECT_EQ(snapped.inline_requirements(0).slot_id(), "a");
  EXPECT_EQ(snapped.inline_requirements(1).slot_id(), "b");
  EXPECT_EQ(snapped.requirements_digest(), requirement_set_digest(snapped));
  // The digest covers the set with its digest field empty.
  v2::AssemblyRequirementSetRef unsigned_set = snapped;
  // Clearing the digest on a copy leaves the carrier form "inline" and the count 2 in place, so
  // the hashed bytes include them as well as the requirements.
  unsigned_set.clear_requirements_digest();
  EXPECT_EQ(snapped.requirements_digest(), multihash_of(unsigned_set.SerializeAsString()));
  // Snapping is idempotent.
  EXPECT_EQ(snap_requirement_set(snapped).SerializeAsString(), snapped.SerializeAsString());
}

TEST(RequirementSetTest, OrderComparesBytesKindsAsNumbersAndPrefixesFirst) {
  // Each neighbouring pair isolates one rule. "a" precedes "ab" although its kind, view and
  // coverage are all greater, so the slot id decides first; then kind, view and coverage break
  // ties in turn. The last pair fails if bytes are compared as signed chars: 0xc3 would be -61 and
  // sort below 'a', which is 97.
  const v2::AssemblyRequirement sorted[] = {
      requirement("a", v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW, "z", "z"),
      requirement("ab", v2::ASSEMBLY_TARGET_KIND_UNSPECIFIED, "", ""),
      requirement("ab", v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT, "", ""),
      requirement("ab", v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT, "v", ""),
      requirement("ab", v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT, "v", "c"),
      requirement("\xc3\xa9", v2::ASSEMBLY_TARGET_KIND_UNSPECIFIED, "", ""),  // above any ASCII
  };
  for (size_t i = 0; i + 1 < std::size(sorted); ++i) {
    SCOPED_TRACE(i);
    // Checking both directions shows that the order is strict, and the equality check shows that
    // it does not merge neighbours that differ in a single field.
    EXPECT_TRUE(requirement_less(sorted[i], sorted[i + 1]));
    EXPECT_FALSE(requirement_less(sorted[i + 1], sorted[i]));
    EXPECT_FALSE(requirement_equal(sorted[i], sorted[i + 1]));
  }
  // A missing target reads as kind 0 with no view.
  v2::AssemblyRequirement no_target;
  no_target.set_slot_id("ab");
  EXPECT_TRUE(requirement_equal(no_target, sorted[1]));
}

TEST(RequirementSetTest, DigestEqualityClasses) {
  const v2::AssemblyRequirement full = requirement(
      "__canonical_full__", v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT, "", "canonical_full");
  v2::AssemblyRequirement with_unknown_field = piece("a");
  // An unknown field survives copying and is written out again by serialization. If snapping
  // copied the requirement whole, this one would change the digest and fall out of the first class
  // below.
  with_unknown_field.GetReflection()->MutableUnknownFields(&with_unknown_field)->AddVarint(99, 1);
  // An empty carrier form counts as "inline", while "chunked" is kept and gives another digest.
  // The empty list is a valid set with a digest of its own.
  expect_equality_classes<v2::AssemblyRequirementSetRef>(
      {
          {requirement_set({piece("a"), piece("b")}),
           requirement_set({piece("b"), piece("a"), piece("b")}),
           requirement_set({piece("a"), piece("b")}, "inline"),
           requirement_set({with_unknown_field, piece("b")})},
          {requirement_set({piece("a")})},
          {requirement_set({piece("a"), piece("b")}, "chunked")},
          {requirement_set({full})},
          {requirement_set({})},
      },
      [](const v2::AssemblyRequirementSetRef& set) {
        return snap_requirement_set(set).requirements_digest();
      });
}

// The argument goes to the contract's own manifest reference, while the nested publish contract's
// reference is fixed at "manifest". Passing "", "manifest" or "another" thus tests which of the
// two wins.
v2::AssemblyCloseoutContract representation_publish(const std::string& manifest_ref) {
  v2::AssemblyCloseoutContract contract;
  contract.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
  contract.set_source_version_key("source-key");
  contract.set_serving_version_key("serving-key");
  v2::RepresentationPublishContract* publish = contract.mutable_representation_publish_contract();
  publish->set_serving_manifest_ref("manifest");
  publish->set_representation_contract_hash("rch");
  publish->set_serving_build_digest("sbd");
  publish->mutable_subject()->set_serving_artifact_id("mi2:serving");
  contract.set_serving_manifest_ref(manifest_ref);
  return contract;
}

TEST(CloseoutContractTest, NormalizedFormAndItsDigest) {
  const v2::AssemblyCloseoutContract normalized =
      normalize_closeout_contract(v2::AssemblyCloseoutContract());
  // An unset kind is normalised to source-only, so an empty contract and an explicit source-only
  // one share a digest.
  EXPECT_EQ(normalized.kind(), v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY);
  // The encoding of {kind: SOURCE_PUBLISH_ONLY} is the two bytes 08 01.
  EXPECT_EQ(normalized.closeout_contract_digest(), multihash_of(std::string("\x08\x01", 2)));

  const v2::AssemblyCloseoutContract publish =
      normalize_closeout_contract(representation_publish(""));
  // The outer reference was sent empty and is filled from the publish contract. The outer serving
  // artifact id stays empty even though the subject names "mi2:serving".
  EXPECT_EQ(publish.serving_manifest_ref(), "manifest");
  EXPECT_TRUE(publish.serving_artifact_id().empty());
}

TEST(CloseoutContractTest, DigestEqualityClasses) {
  v2::AssemblyCloseoutContract explicit_source_only;
  explicit_source_only.set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY);
  v2::AssemblyCloseoutContract stale_digest = explicit_source_only;
  stale_digest.set_closeout_contract_digest("bwhatever");
  // A source-only contract drops a publish contract that it should not carry.
  v2::AssemblyCloseoutContract source_only_with_publish = explicit_source_only;
  *source_only_with_publish.mutable_representation_publish_contract() =
      representation_publish("").representation_publish_contract();
  // Unlike the publish contract above, a serving artifact id on a source-only contract is not
  // dropped, so this one forms a class of its own.
  v2::AssemblyCloseoutContract source_only_serving_id = explicit_source_only;
  source_only_serving_id.set_serving_artifact_id("mi2:x");

  v2::AssemblyCloseoutContract publish_serving_id = representation_publish("");
  // For a representation publish, the id is ignored both on the contract and inside the publish
  // contract; the subject is what identifies the artifact.
  publish_serving_id.set_serving_artifact_id("dropped");
  publish_serving_id.mutable_representation_publish_contract()->set_serving_artifact_id("dropped");
  // Naming the version explicitly is not the same as leaving it unset: the two give different
  // digests.
  v2::AssemblyCloseoutContract publish_v1 = representation_publish("");
  publish_v1.mutable_representation_publish_contract()->set_serving_build_digest_version(
      "marrowgate.serving_build_digest.v1");
  v2::AssemblyCloseoutContract publish_other_build = representation_publish("");
  publish_other_build.mutable_representation_publish_contract()->set_serving_build_digest("x");
  v2::AssemblyCloseoutContract publish_binding_subject = representation_publish("");
  publish_binding_subject.mutable_representation_publish_contract()
      ->mutable_subject()
      ->mutable_binding_value()
      ->set_binding_id("b");
  // Clear() leaves a subject that is present but empty, which would still serialize as a tag and a
  // zero length. clear_subject() removes it altogether, so the two agree only if normalisation
  // drops the empty one.
  v2::AssemblyCloseoutContract publish_empty_subject = representation_publish("");
  publish_empty_subject.mutable_representation_publish_contract()->mutable_subject()->Clear();
  v2::AssemblyCloseoutContract publish_no_subject = representation_publish("");
  publish_no_subject.mutable_representation_publish_contract()->clear_subject();
  // Fields the client sent beside the subject's alternative are not the contract's.
  v2::AssemblyCloseoutContract publish_empty_subject_extra = publish_empty_subject;
  publish_empty_subject_extra.mutable_representation_publish_contract()
      ->mutable_subject()
      ->GetReflection()
      ->MutableUnknownFields(
          publish_empty_subject_extra.mutable_representation_publish_contract()->mutable_subject())
      ->AddVarint(99, 1);
  v2::AssemblyCloseoutContract publish_binding_subject_extra = publish_binding_subject;
  // Here the unknown field sits one level deeper, inside the binding value, so stripping unknown
  // fields from the subject alone would not be enough.
  publication::v1::BindingValueRef* extra_value =
      publish_binding_subject_extra.mutable_representation_publish_contract()
          ->mutable_subject()
          ->mutable_binding_value();
  extra_value->GetReflection()->MutableUnknownFields(extra_value)->AddVarint(99, 1);

  expect_equality_classes<v2::AssemblyCloseoutContract>(
      {
          {v2::AssemblyCloseoutContract(), explicit_source_only, stale_digest,
           source_only_with_publish},
          {source_only_serving_id},
          // The contract's own manifest reference is replaced by the publish contract's (a
          // differing one is refused by validation, not by the digest).
          {representation_publish(""), representation_publish("manifest"),
           representation_publish("another"), publish_serving_id},
          {publish_v1},
          {publish_other_build},
          {publish_binding_subject, publish_binding_subject_extra},
          // A subject that names nothing is no subject.
          {publish_empty_subject, publish_no_subject, publish_empty_subject_extra},
      },
      [](const v2::AssemblyCloseoutContract& c) { return closeout_contract_digest(c); });
}

TEST(AttemptIntentTest, DigestEqualityClasses) {
  auto intent = [](std::vector<v2::AssemblyRequirement> list,
                   v2::AssemblyContributorLivenessMode mode, bool closeout) {
    v2::AssemblyAttemptIntent i;
    i.set_layout_id("layout");
    *i.mutable_requirements() = requirement_set(list);
    // With the unspecified mode the policy message is left out entirely, and likewise the closeout
    // contract when the flag is false, so the defaults are tested against absent messages.
    if (mode != v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_UNSPECIFIED) {
      i.mutable_readiness_policy()->set_contributor_liveness_mode(mode);
    }
    if (closeout) {
      i.mutable_closeout_contract()->set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY);
    }
    return i;
  };
  const auto unspecified = v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_UNSPECIFIED;
  const auto live = v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_REQUIRE_LIVE_UNTIL_CUT;
  const auto durable = v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_ALLOW_DURABLE_OCCUPANCY;
  // Stale digests are planted at three levels, the intent, its requirements and its closeout
  // contract, and none may reach the result.
  v2::AssemblyAttemptIntent stale = intent({piece("a"), piece("b")}, live, true);
  stale.set_attempt_intent_digest("bstale");
  stale.mutable_requirements()->set_requirements_digest("bstale");
  stale.mutable_closeout_contract()->set_closeout_contract_digest("bstale");
  v2::AssemblyAttemptIntent other_layout = intent({piece("a"), piece("b")}, live, true);
  other_layout.set_layout_id("other");

  // The first class shows the defaults: no policy equals the require-live mode, and no closeout
  // contract equals source-only. The durable mode, a shorter list and another layout id each
  // change the digest.
  expect_equality_classes<v2::AssemblyAttemptIntent>(
      {
          {intent({piece("a"), piece("b")}, unspecified, false),
           intent({piece("b"), piece("a"), piece("a")}, live, true), stale},
          {intent({piece("a"), piece("b")}, durable, false)},
          {intent({piece("a")}, unspecified, false)},
          {other_layout},
      },
      [](const v2::AssemblyAttemptIntent& i) { return attempt_intent_digest(i); });

  const v2::AssemblyAttemptIntent normalized =
      normalize_attempt_intent(v2::AssemblyAttemptIntent());
  EXPECT_TRUE(normalized.has_requirements());
  EXPECT_EQ(normalized.requirements().carrier_form(), "inline");
  EXPECT_EQ(normalized.readiness_policy().contributor_liveness_mode(), live);
  EXPECT_EQ(normalized.closeout_contract().kind(), v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY);
  v2::AssemblyAttemptIntent unsigned_intent = normalized;
  // Just the outer digest is cleared, so any digests held by the nested messages remain part of
  // the hashed bytes.
  unsigned_intent.clear_attempt_intent_digest();
  EXPECT_EQ(normalized.attempt_intent_digest(), multihash_of(unsigned_intent.SerializeAsString()));
}

TEST(ViewMetaDigestTest, CoversTheMetadataTextWithRangesInOrder) {
  v2::AssemblyReadinessCutView view;
  view.set_structural_view_id("view-1");
  view.set_view_data_hash("bhash");
  view.set_view_size_bytes(10);
  view.set_canonical_size_bytes(100);
  view.set_canonical_bytes_covered(12);
  view.set_view_spec_json("{\"not\":\"covered\"}");
  auto add_range = [](v2::AssemblyReadinessCutView* v, uint64_t offset, uint64_t length) {
    v2::CanonicalRange* range = v->add_canonical_ranges();
    range->set_offset(offset);
    range->set_length(length);
  };
  // The ranges are added out of order and two share offset 40, so the expected text needs a sort
  // by offset and then by length: 0:10, 40:1, 40:2.
  add_range(&view, 40, 2);
  add_range(&view, 0, 10);
  add_range(&view, 40, 1);

  // Each range ends with a semicolon, including the last, and the view spec JSON does not appear.
  // Changing a separator or the field order changes the digest.
  const std::string text =
      "view_id=view-1;view_data_hash=bhash;view_size_bytes=10;canonical_size_bytes=100;"
      "canonical_bytes_covered=12;0:10;40:1;40:2;";
  const std::vector<uint8_t> want = common::sha256(text.data(), text.size());
  const std::string digest = view_meta_digest(view);
  EXPECT_EQ(digest, std::string(want.begin(), want.end()));
  EXPECT_EQ(digest.size(), 32u);

  v2::AssemblyReadinessCutView reordered = view;
  reordered.clear_canonical_ranges();
  add_range(&reordered, 40, 1);
  add_range(&reordered, 40, 2);
  add_range(&reordered, 0, 10);
  reordered.set_view_spec_json("");
  reordered.set_meta_digest("ignored");
  v2::AssemblyReadinessCutView moved_range = view;
  // Index 0 is the first range added, 40:2, not the lowest one. It becomes 41:2, so the text now
  // ends in 0:10;40:1;41:2; and the digest must differ.
  moved_range.mutable_canonical_ranges(0)->set_offset(41);
  v2::AssemblyReadinessCutView no_hash = view;
  no_hash.clear_view_data_hash();
  expect_equality_classes<v2::AssemblyReadinessCutView>(
      {{view, reordered}, {moved_range}, {no_hash}},
      [](const v2::AssemblyReadinessCutView& v) { return view_meta_digest(v); });
}

}  // namespace
}  // namespace marrowgate::daemon::assembly_contract

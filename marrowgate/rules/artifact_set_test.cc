/*
 * Exercises canonicalization, digesting and reference resolution through their public functions.
 * Small builders make selections and an inline action that agrees with itself; the refusal tests
 * copy a valid action, apply one mutation per case and compare both the status code and the full
 * message. Expected digests are fixed strings, so a change in the hashed byte layout fails here
 * even while the code still agrees with itself. The manifest-backed test borrows its digest and
 * count from an inline action over the same items, which works because the digest depends on the
 * canonical set and not on the carrier.
 */
#include "marrowgate/rules/artifact_set.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::rules {
namespace {

using common::v1::ArtifactSelection;
using plan::v1::PrefetchSetAction;

// Written out rather than computed, so the expectation does not lean on the code under test. A set
// without items still has a digest of its own.
constexpr const char* kEmptySetDigest =
    "e987be813f55af419b8bc5ebfa34a72b217d422680f34988349afc2428b095f7";

// Fills just the three identity fields and leaves the view spec unset. An empty argument stands
// for a missing field, since the identity check tests for emptiness.
ArtifactSelection selection(std::string artifact_id, std::string layout, std::string hash) {
  ArtifactSelection out;
  out.set_artifact_id(std::move(artifact_id));
  out.set_logical_layout_hash(std::move(layout));
  out.set_selection_hash(std::move(hash));
  return out;
}

// Pass only items that canonicalize: EXPECT_TRUE records a failure but does not return, and the
// set is dereferenced right after it.
std::string digest_of(const google::protobuf::RepeatedPtrField<ArtifactSelection>& items) {
  absl::StatusOr<CanonicalArtifactSet> set = canonicalize_artifact_set_items(items);
  EXPECT_TRUE(set.ok()) << set.status();
  absl::StatusOr<std::string> digest = compute_artifact_set_digest(*set);
  EXPECT_TRUE(digest.ok()) << digest.status();
  return digest.value_or("");
}

// An inline action whose reference claims exactly what its items resolve to.
PrefetchSetAction inline_action(const std::vector<ArtifactSelection>& items) {
  PrefetchSetAction action;
  plan::v1::ArtifactSetRef* ref = action.mutable_artifact_set();
  ref->set_carrier_form("inline");
  // Items go in first, unmerged and in the given order, because the digest and count that follow
  // are computed from the inline_items field itself.
  for (const ArtifactSelection& item : items) *ref->add_inline_items() = item;
  ref->set_set_digest_hex(digest_of(ref->inline_items()));
  absl::StatusOr<CanonicalArtifactSet> set = canonicalize_artifact_set_items(ref->inline_items());
  // The claimed count is the merged size: 1024 copies of one selection claim 1, not 1024.
  ref->set_item_count(set.ok() ? set->size() : 0);
  return action;
}

// One change to a valid action and the refusal it must cause.
struct RefusalCase {
  const char* name;
  std::function<void(PrefetchSetAction*)> mutate;
  absl::StatusCode code;
  // Compared with a string_view, so the text is compared and not the pointer; the whole message
  // has to match, not a part of it.
  const char* message;
};

// The good action must itself resolve, which both callers assert first; otherwise a refusal could
// not be put down to the mutation.
void expect_refusals(const PrefetchSetAction& good, std::span<const RefusalCase> cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps mutations from adding up.
    PrefetchSetAction action = good;
    c.mutate(&action);
    const absl::Status status = resolve_artifact_set_ref(action).status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(ArtifactSetDigestTest, MatchesKnownVectors) {
  google::protobuf::RepeatedPtrField<ArtifactSelection> items;
  EXPECT_EQ(digest_of(items), kEmptySetDigest);  // the 27 prefix bytes alone

  // Listed out of order and with a repeat: sorted, counted once. The digest was computed
  // independently from the byte layout (8-byte, 4-byte, 4-byte big-endian lengths).
  *items.Add() = selection("mi2:x:y", "L", "S");
  *items.Add() = selection("cgid:aaaaaa", std::string(32, '\x01'), std::string(32, '\x02'));
  *items.Add() = selection("mi2:x:y", "L", "S");
  // Three selections go in and two items are hashed, "cgid:aaaaaa" before "mi2:x:y" because 'c'
  // sorts below 'm'. The input is 27 prefix bytes, then 8+11+4+32+4+32 = 91 and 8+7+4+1+4+1 = 25,
  // together 143.
  EXPECT_EQ(digest_of(items), "3204de6f35bdf0c5cea0f761b9ea7fc56c1bba96194c8e698c6f88e2ae99febf");

  items.Clear();
  *items.Add() = selection("mi2:x:y", "L", "S");
  // A single item with one-byte hashes: 27 + 25 = 52 bytes are hashed.
  EXPECT_EQ(digest_of(items), "40a906458830d86f74dfd149078d851f9d57aad7007ca3523fdddf6452ac6d8a");
}

TEST(ArtifactSetDigestTest, KeepsTheSmallestEncodingPerIdentityInIdentityOrder) {
  google::protobuf::RepeatedPtrField<ArtifactSelection> items;
  // Subscripting the map inserts a default entry under "t", which makes the view spec present
  // while the identity stays (b, L, S). This selection is added before the plain one, so a rule of
  // keeping the first would fail the last check.
  ArtifactSelection with_view = selection("b", "L", "S");
  (*with_view.mutable_view_spec()->mutable_tensors())["t"];
  *items.Add() = with_view;
  *items.Add() = selection("b", "L", "S");
  *items.Add() = selection("a", "L", "S");
  absl::StatusOr<CanonicalArtifactSet> set = canonicalize_artifact_set_items(items);
  ASSERT_TRUE(set.ok()) << set.status();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].identity.artifact_id, "a");
  EXPECT_EQ((*set)[1].identity.artifact_id, "b");
  EXPECT_FALSE((*set)[1].selection.has_view_spec());  // the shorter encoding won
}

TEST(ArtifactSetDigestTest, RefusesItemsWithoutIdentity) {
  google::protobuf::RepeatedPtrField<ArtifactSelection> items;
  *items.Add() = selection("a", "L", "");
  // The message is a view into a temporary status that lives until the comparison ends; to use it
  // later, store the status first, as expect_refusals does.
  EXPECT_EQ(canonicalize_artifact_set_items(items).status().message(),
            "selection.selection_hash is required");
}

TEST(ResolveArtifactSetTest, InlineLimitCountsItemsBeforeMerging) {
  // 1024 is kMaxInlineArtifactSetItems. Copies of one selection merge into a single item, so a
  // limit applied after merging would not notice the 1025th.
  std::vector<ArtifactSelection> items(1024, selection("a", "L", "S"));
  PrefetchSetAction at_limit = inline_action(items);
  absl::StatusOr<CanonicalArtifactSet> set = resolve_artifact_set_ref(at_limit);
  ASSERT_TRUE(set.ok()) << set.status();
  EXPECT_EQ(set->size(), 1u);

  items.push_back(selection("a", "L", "S"));
  // The digest and count still describe the merged set of one correctly, which leaves the limit as
  // the only ground for refusal.
  EXPECT_EQ(resolve_artifact_set_ref(inline_action(items)).status().message(),
            "ArtifactSetRef inline carrier exceeds the explicit inline limit");
}

TEST(ResolveArtifactSetTest, RefusesBadReferencesWithTheirCodes) {
  const PrefetchSetAction good = inline_action({selection("a", "L", "S")});
  ASSERT_TRUE(resolve_artifact_set_ref(good).ok());

  // A malformed reference gives InvalidArgument, a well-formed one that disagrees with its items
  // FailedPrecondition. "ab" is lowercase hex, so it passes the text check and fails only against
  // the resolved set; likewise a count of 2 for one item.
  const RefusalCase cases[] = {
      {"upper_case_digest",
       [](PrefetchSetAction* a) {
         // toupper leaves digits alone, so this case rests on the letters a to f in the digest.
         std::string d = a->artifact_set().set_digest_hex();
         for (char& c : d) c = static_cast<char>(toupper(c));
         a->mutable_artifact_set()->set_set_digest_hex(d);
       },
       absl::StatusCode::kInvalidArgument,
       "ArtifactSetRef.set_digest_hex must be non-empty lowercase hex"},
      {"empty_digest",
       [](PrefetchSetAction* a) { a->mutable_artifact_set()->clear_set_digest_hex(); },
       absl::StatusCode::kInvalidArgument,
       "ArtifactSetRef.set_digest_hex must be non-empty lowercase hex"},
      {"carrier_case",
       [](PrefetchSetAction* a) { a->mutable_artifact_set()->set_carrier_form("Inline"); },
       absl::StatusCode::kInvalidArgument,
       "ArtifactSetRef.carrier_form must be 'inline' or 'manifest_backed'"},
      {"inline_with_manifest",
       [](PrefetchSetAction* a) { a->mutable_artifact_set()->mutable_manifest_selection(); },
       absl::StatusCode::kInvalidArgument,
       "ArtifactSetRef inline carrier must not set manifest_selection"},
      {"wrong_digest",
       [](PrefetchSetAction* a) { a->mutable_artifact_set()->set_set_digest_hex("ab"); },
       absl::StatusCode::kFailedPrecondition,
       "ArtifactSetRef digest does not match resolved canonical item set"},
      {"wrong_count", [](PrefetchSetAction* a) { a->mutable_artifact_set()->set_item_count(2); },
       absl::StatusCode::kFailedPrecondition,
       "ArtifactSetRef item_count does not match resolved canonical item set"},
      {"item_without_hash",
       [](PrefetchSetAction* a) {
         // The stored digest is left as it was, yet the missing field is what gets reported: the
         // set has to be built before its digest can be compared.
         a->mutable_artifact_set()->mutable_inline_items(0)->clear_logical_layout_hash();
       },
       absl::StatusCode::kInvalidArgument, "selection.logical_layout_hash is required"},
  };
  expect_refusals(good, cases);
}

TEST(ResolveArtifactSetTest, ManifestBackedSetNeedsAMatchingBridge) {
  // "b" is listed before "a"; the digest must still match, as both carriers are sorted into the
  // same canonical set.
  const std::vector<ArtifactSelection> items = {selection("b", "L", "S"), selection("a", "L", "S")};
  const PrefetchSetAction resolved = inline_action(items);  // gives digest and count
  PrefetchSetAction good;
  plan::v1::ArtifactSetRef* ref = good.mutable_artifact_set();
  ref->set_carrier_form("manifest_backed");
  ref->set_set_digest_hex(resolved.artifact_set().set_digest_hex());
  ref->set_item_count(2);
  // No hashes are set on the manifest selection, and the action still resolves: the identity rules
  // apply to the resolved items, not to this field.
  ref->mutable_manifest_selection()->set_artifact_id("cgid:manifest");
  // The bridge takes a copy of the reference, so the reference must be complete by then; a later
  // change to just one of them makes the two differ.
  plan::v1::ManifestArtifactSetBridge* bridge = good.mutable_manifest_bridge();
  // Schema and version are spelled out instead of taken from the header, so changing a constant
  // there fails this test.
  bridge->set_bridge_schema("marrowgate.manifest_artifact_set_bridge");
  bridge->set_bridge_version(1);
  *bridge->mutable_artifact_set_ref() = *ref;
  for (const ArtifactSelection& item : items) *bridge->add_resolved_items() = item;
  absl::StatusOr<CanonicalArtifactSet> set = resolve_artifact_set_ref(good);
  ASSERT_TRUE(set.ok()) << set.status();
  EXPECT_EQ(set->size(), 2u);

  // The last two cases change the reference but not the bridge's copy, so the two differ as well.
  // Their InvalidArgument shows that the reference's own form is checked before the bridge.
  const RefusalCase cases[] = {
      {"no_bridge", [](PrefetchSetAction* a) { a->clear_manifest_bridge(); },
       absl::StatusCode::kFailedPrecondition,
       "manifest_backed ArtifactSetRef resolution requires an explicit owner-provided resolver"},
      {"bridge_version_2",
       [](PrefetchSetAction* a) { a->mutable_manifest_bridge()->set_bridge_version(2); },
       absl::StatusCode::kFailedPrecondition, "ManifestArtifactSetBridge version is unsupported"},
      {"bridge_schema",
       [](PrefetchSetAction* a) { a->mutable_manifest_bridge()->set_bridge_schema("x"); },
       absl::StatusCode::kFailedPrecondition, "ManifestArtifactSetBridge schema is unsupported"},
      {"bridge_ref_differs",
       [](PrefetchSetAction* a) {
         // Digest, count and carrier stay equal here; a difference in the nested manifest
         // selection alone is enough to refuse the bridge.
         a->mutable_manifest_bridge()
             ->mutable_artifact_set_ref()
             ->mutable_manifest_selection()
             ->set_view_id("v");
       },
       absl::StatusCode::kFailedPrecondition,
       "ManifestArtifactSetBridge artifact_set_ref does not match requested ArtifactSetRef"},
      {"no_manifest_selection",
       [](PrefetchSetAction* a) { a->mutable_artifact_set()->clear_manifest_selection(); },
       absl::StatusCode::kInvalidArgument,
       "ArtifactSetRef manifest_backed carrier requires manifest_selection"},
      {"inline_items_present",
       [](PrefetchSetAction* a) {
         *a->mutable_artifact_set()->add_inline_items() = selection("a", "L", "S");
       },
       absl::StatusCode::kInvalidArgument,
       "ArtifactSetRef manifest_backed carrier must not set inline_items"},
  };
  expect_refusals(good, cases);
}

}  // namespace
}  // namespace marrowgate::rules

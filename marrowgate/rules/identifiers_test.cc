/*
 * Checks the identifier functions mostly through tables of input and expected outcome, with a
 * trace naming the row that failed. Messages are compared in full, and many rows break more than
 * one rule or sit right at a limit, so they fix the order of the checks as well as the rules. When
 * adding a rule, look for rows whose first failure would change. The remaining tests cover byte
 * space normalization, selection identities with their ordering, and tensor index keys.
 */
#include "marrowgate/rules/identifiers.h"

#include <string>

#include "gtest/gtest.h"

namespace marrowgate::rules {
namespace {

constexpr const char* kPrefixError =
    "artifact_id must start with \"mi2:\", \"cgid:\", or \"msa1:\" prefix";
constexpr const char* kLengthError = "cgid length must be between 8 and 200 characters";

TEST(ArtifactIdTest, ValidatesByPrefixAndCgidRules) {
  struct Case {
    std::string id;
    absl::StatusCode want_code;
    // What classification reports, also for refused ids: "cgid:" alone is a cgid by its prefix and
    // yet fails on length.
    ArtifactIdForm want_form;
    const char* want_message;
  };
  // 5 + 195 = 200 bytes, the longest id allowed; one more 'a' must fail.
  const std::string longest = "cgid:" + std::string(195, 'a');
  // The row adding "\xc3\xa9" to the longest id is 202 bytes long and not ASCII; it expects the
  // ASCII message, which is tested first. "cgid:ab" and "cgid:abc" stand on either side of the
  // lower limit of 8.
  const Case cases[] = {
      {"mi2:", absl::StatusCode::kOk, ArtifactIdForm::kMi2, ""},
      {"mi2", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kUnknown, kPrefixError},
      {"msa1:", absl::StatusCode::kOk, ArtifactIdForm::kMsa1, ""},
      {"msa1", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kUnknown, kPrefixError},
      {"CGID:abcdef", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kUnknown, kPrefixError},
      {"Mi2:x", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kUnknown, kPrefixError},
      {"cgid:", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kCgid, kLengthError},
      {"cgid:ab", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kCgid, kLengthError},
      {"cgid:abc", absl::StatusCode::kOk, ArtifactIdForm::kCgid, ""},
      {longest, absl::StatusCode::kOk, ArtifactIdForm::kCgid, ""},
      {longest + "a", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kCgid, kLengthError},
      {longest + "\xc3\xa9", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kCgid,
       "cgid must be ASCII"},
      {"cgid:a:b", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kCgid,
       "cgid contains invalid characters"},
      {"cgid:a b", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kCgid,
       "cgid contains invalid characters"},
      {"cgid:a/bcd", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kCgid,
       "cgid contains invalid characters"},
      {"cgid:A.b-c_d~e", absl::StatusCode::kOk, ArtifactIdForm::kCgid, ""},
      {"x\xc3\xa9", absl::StatusCode::kInvalidArgument, ArtifactIdForm::kUnknown, kPrefixError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Checked for refused ids too, since classifying does not depend on validity.
    EXPECT_EQ(classify_artifact_id(c.id), c.want_form);
    absl::StatusOr<ArtifactIdForm> got = validate_artifact_id(c.id);
    EXPECT_EQ(got.status().code(), c.want_code);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want_form);
    } else {
      EXPECT_EQ(got.status().message(), c.want_message);
    }
  }
  // Without the prefix the cgid check names the prefix, whatever else is wrong.
  EXPECT_EQ(validate_cgid("x\xc3\xa9").message(), "cgid must start with \"cgid:\" prefix");
  EXPECT_EQ(artifact_id_form_name(classify_artifact_id("msa1:x")), "msa1");
  EXPECT_EQ(artifact_id_form_name(classify_artifact_id("other")), "unknown");
}

TEST(ArtifactIdTest, PrefixTestsAreByteExact) {
  struct Case {
    const char* id;
    // Expected results of the three prefix tests, in the order they are called in the loop.
    bool mi2, msa1, byte_artifact;
  };
  // The '~' belongs to the byte-artifact test, so "cgid:byte_artifact" fails without it, and
  // "byte_artifacts~a" fails because an 's' stands where the '~' should be.
  const Case cases[] = {
      {"mi2:", true, false, false},
      {"mi2", false, false, false},
      {"MI2:x", false, false, false},
      {"msa1:", false, true, false},
      {"msa1", false, false, false},
      {"cgid:byte_artifact~", false, false, true},
      {"cgid:byte_artifact", false, false, false},
      {"cgid:byte_artifacts~a", false, false, false},
      {"cgid:Byte_artifact~a", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_mi2(c.id), c.mi2);
    EXPECT_EQ(is_msa1(c.id), c.msa1);
    EXPECT_EQ(is_byte_artifact_cgid(c.id), c.byte_artifact);
  }
}

TEST(ByteArtifactCgidTest, ParsesSixAndSevenSegmentForms) {
  absl::StatusOr<ByteArtifactCgidParts> six =
      parse_byte_artifact_cgid("cgid:byte_artifact~ns~eng~model~layout~key");
  ASSERT_TRUE(six.ok()) << six.status();
  // The extra parentheses keep the commas between the braces from being read as separate macro
  // arguments. The fourth member, the model version, stays empty in this form.
  EXPECT_EQ(*six, (ByteArtifactCgidParts{"ns", "eng", "model", "", "layout", "key"}));
  absl::StatusOr<ByteArtifactCgidParts> seven =
      parse_byte_artifact_cgid("cgid:byte_artifact~ns~eng~model~rel~layout~key");
  ASSERT_TRUE(seven.ok()) << seven.status();
  // The added "rel" lands in the model version, and layout and key move one segment along without
  // changing members.
  EXPECT_EQ(*seven, (ByteArtifactCgidParts{"ns", "eng", "model", "rel", "layout", "key"}));
}

TEST(ByteArtifactCgidTest, RefusesWithTheFirstFailingRule) {
  const std::string grammar =
      "byte artifact cgid must match "
      "\"cgid:byte_artifact~<namespace>~<engine>~<model_id_enc>~<layout_id>~<engine_key_enc>\" or "
      "\"cgid:byte_artifact~<namespace>~<engine>~<model_id_enc>~<model_version_enc>~<layout_id>~"
      "<engine_key_enc>\"";
  // The literal is broken at other places than the one in the parser; the fixed length catches a
  // character lost or gained at a join before the table blames the parser.
  ASSERT_EQ(grammar.size(), 224u);
  const std::string delimiters = "byte artifact cgid segments contain forbidden delimiters";
  struct Case {
    std::string id;
    std::string want;
  };
  // Rows expecting the delimiter message have a valid segment count, six or seven, with one
  // segment empty; with any other count the grammar message would come first. The last row has 19
  // + 190 = 209 bytes and only two segments: length is reported, because the cgid rules run before
  // the grammar.
  const Case cases[] = {
      {"cgid:byte_artifact~ns~eng~model~key", grammar},             // five segments
      {"cgid:byte_artifact~ns~eng~model~a~b~layout~key", grammar},  // eight segments
      {"cgid:byte_artifacts~ns~eng~model~layout~key", grammar},     // first segment spelled
      {"cgid:byte_artifact~", grammar},                             // two segments
      {"cgid:byte_artifact~~eng~model~layout~key", delimiters},     // empty namespace
      {"cgid:byte_artifact~ns~eng~model~layout~", delimiters},      // trailing separator
      {"cgid:byte_artifact~ns~eng~model~rel~~key", delimiters},     // doubled separator
      {"cgid:byte_artifact~ns~eng~model/x~layout~key", "cgid contains invalid characters"},
      {"byte_artifact~ns~eng~model~layout~key", "cgid must start with \"cgid:\" prefix"},
      {"cgid:byte_artifact~" + std::string(190, 'a'),
       "cgid length must be between 8 and 200 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Goes through the parser, whose status is returned as it is, so these rows cover both
    // functions.
    const absl::Status status = validate_byte_artifact_cgid(c.id);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.want);
  }
}

TEST(ArtifactIdTest, SplitsMi2IntoItsComponents) {
  absl::StatusOr<Mi2Components> parts = split_mi2_artifact_id("mi2:bciqindex:bciqdata");
  ASSERT_TRUE(parts.ok()) << parts.status();
  EXPECT_EQ(parts->index_multihash, "bciqindex");
  EXPECT_EQ(parts->data_multihash, "bciqdata");

  struct Case {
    const char* id;
    const char* want;
  };
  // "cgid:abc:def" has a second colon but the wrong prefix, and the prefix is what is reported.
  // "mi2:" has no colon after its prefix, so it fails on form; "mi2:bciqindex:" has one, so it
  // gets as far as the empty component.
  const Case cases[] = {
      {"mi2:bciqindex", "artifact_id must be of form mi2:<index_multihash>:<data_multihash>"},
      {"cgid:abc:def", "artifact_id must start with \"mi2:\""},
      {"mi2:", "artifact_id must be of form mi2:<index_multihash>:<data_multihash>"},
      {"mi2:bciqindex:", "artifact_id must include index and data multihash components"},
      {"mi2::bciqdata", "artifact_id must include index and data multihash components"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(split_mi2_artifact_id(c.id).status().message(), c.want);
  }
}

TEST(ArtifactIdTest, DescriptorMustCarryTheMi2Components) {
  struct Case {
    const char* name;
    const char* artifact_id;
    // Written to the descriptor's own hash fields, to be compared with the components inside
    // artifact_id.
    const char *index, *data;
    absl::StatusCode code;
    const char* message;
  };
  // "not_mi2" passes with both hashes empty, since the requirement is tied to the "mi2:" form.
  // "id_without_components" has both hashes filled in and still fails, because its id cannot be
  // split.
  const Case cases[] = {
      {"matching", "mi2:bi:bd", "bi", "bd", absl::StatusCode::kOk, ""},
      {"data_keeps_later_colons", "mi2:bi:bd:x", "bi", "bd:x", absl::StatusCode::kOk, ""},
      {"not_mi2", "cgid:abcdef", "", "", absl::StatusCode::kOk, ""},
      {"index_differs", "mi2:bi:bd", "bx", "bd", absl::StatusCode::kFailedPrecondition,
       "commit result artifact_id index_multihash does not match descriptor index_multihash"},
      {"data_missing", "mi2:bi:bd", "bi", "", absl::StatusCode::kInvalidArgument,
       "commit result data_multihash is required for mi2 artifact_id"},
      {"data_differs", "mi2:bi:bd", "bi", "bx", absl::StatusCode::kFailedPrecondition,
       "commit result artifact_id data_multihash does not match descriptor data_multihash"},
      {"id_without_components", "mi2:bi", "bi", "bd", absl::StatusCode::kInvalidArgument,
       "artifact_id must be of form mi2:<index_multihash>:<data_multihash>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::v1::ArtifactDescriptor descriptor;
    descriptor.set_artifact_id(c.artifact_id);
    descriptor.set_index_multihash(c.index);
    descriptor.set_data_multihash(c.data);
    const absl::Status status = check_mi2_descriptor_components(descriptor);
    // The code carries meaning here: InvalidArgument for something missing or malformed,
    // FailedPrecondition for two values that disagree.
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(ByteSpaceTest, NormalisesKindsAndRefusesBadOnes) {
  struct Case {
    const char* name;
    // A plain int, so that a row can hold 7, a number the enum does not name.
    int kind;
    const char* id;
    absl::StatusCode want_code;
    int want_kind;
    const char* want_id;
  };
  // Kinds 0 and 1 both come out as 1 and lose the id "v"; kind 2 keeps it. For refused rows the
  // last two columns are placeholders.
  const Case cases[] = {
      {"unspecified_drops_id", 0, "v", absl::StatusCode::kOk, 1, ""},
      {"canonical_drops_id", 1, "v", absl::StatusCode::kOk, 1, ""},
      {"view", 2, "v", absl::StatusCode::kOk, 2, "v"},
      {"view_without_id", 2, "", absl::StatusCode::kInvalidArgument, 0, ""},
      {"unknown_kind", 7, "", absl::StatusCode::kInvalidArgument, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::v1::ByteSpaceRef ref;
    ref.set_kind(static_cast<common::v1::ByteSpaceKind>(c.kind));
    ref.set_id(c.id);
    absl::StatusOr<common::v1::ByteSpaceRef> got = normalize_byte_space(ref);
    ASSERT_EQ(got.status().code(), c.want_code);
    // A refused reference has no value to look at, so its expected kind and id are not read.
    if (!got.ok()) continue;
    EXPECT_EQ(got->kind(), c.want_kind);
    EXPECT_EQ(got->id(), c.want_id);
  }
  common::v1::ByteSpaceRef view;
  view.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  EXPECT_EQ(normalize_byte_space(view).status().message(), "byte_space VIEW requires id");
  // The id is still empty, yet the kind is what is reported: the id rule applies to VIEW alone.
  view.set_kind(static_cast<common::v1::ByteSpaceKind>(7));
  EXPECT_EQ(normalize_byte_space(view).status().message(), "unsupported byte_space kind");
}

// Fields are filled one at a time in the order they are checked, so each step moves the refusal on
// to the next empty field.
TEST(SelectionIdentityTest, RequiresAllThreeFieldsInOrder) {
  common::v1::ArtifactSelection selection;
  EXPECT_EQ(selection_identity_from_selection(selection).status().message(),
            "selection.artifact_id is required");
  selection.set_artifact_id("mi2:a:b");
  EXPECT_EQ(selection_identity_from_selection(selection).status().message(),
            "selection.logical_layout_hash is required");
  selection.set_logical_layout_hash("L");
  EXPECT_EQ(selection_identity_from_selection(selection).status().message(),
            "selection.selection_hash is required");
  selection.set_selection_hash("S");
  absl::StatusOr<SelectionIdentityKey> key = selection_identity_from_selection(selection);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, (SelectionIdentityKey{"mi2:a:b", "L", "S"}));
}

TEST(SelectionIdentityTest, OrdersFieldsAsUnsignedBytesWithPrefixFirst) {
  // The first field decides, although both later fields are greater on the left.
  EXPECT_LT((SelectionIdentityKey{"a", "z", "z"}), (SelectionIdentityKey{"b", "a", "a"}));
  // Where char is signed, 0x80 is negative and a plain char comparison would turn this around;
  // std::string compares its characters as unsigned, so 0x7f comes first.
  EXPECT_LT((SelectionIdentityKey{"a", "\x7f", "z"}), (SelectionIdentityKey{"a", "\x80", "a"}));
  // The explicit length keeps the NUL, making a two-byte string of which "S" is a proper prefix.
  // Built from the literal alone, it would stop at the NUL and equal "S".
  EXPECT_LT((SelectionIdentityKey{"a", "L", "S"}),
            (SelectionIdentityKey{"a", "L", std::string("S\0", 2)}));
}

TEST(TensorIndexKeyTest, IsSixtyFourHexDigits) {
  // 63 lower-case digits and one upper-case digit make 64: mixed case is accepted.
  EXPECT_TRUE(is_tensor_index_key(std::string(63, 'a') + "F"));
  EXPECT_FALSE(is_tensor_index_key(std::string(63, 'a')));
  EXPECT_FALSE(is_tensor_index_key(std::string(65, 'a')));
  // The length is right and only the last character is wrong, so the check has to reach the end of
  // the key.
  EXPECT_FALSE(is_tensor_index_key(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace marrowgate::rules

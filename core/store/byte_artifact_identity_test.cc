/*
 * Pins the identity hashes to known SHA-256 digests, so that a change in the hashed bytes shows up
 * as a failed test. Two tests walk tables of named cases, hash the inputs and compare the digest
 * in hex with a literal. The others cover input that is refused and the order of checks on a
 * selection. The tests share no state and can run in any order.
 */
#include "core/store/byte_artifact_identity.h"

#include <string>
#include <vector>

#include "core/common/hex.h"
#include "gtest/gtest.h"

namespace marrowgate::store::byte_artifact_identity {
namespace {

// Expected digests are `printf '<bytes>' | sha256sum` of the literal bytes named beside them.
TEST(ByteArtifactIdentityTest, HashesTheExactBytes) {
  struct Case {
    const char* name;
    // Raw bytes, filled in while the table is built, so the hash calls have all run before the
    // first check.
    std::string digest;
    const char* want_hex;
  };
  // The two "|all|v1" rows expect one digest: an absent subset and an empty one must hash alike.
  // In the last row no separator stands between view id and subset text, so the hashed bytes are
  // v1["a"]|v1.
  const Case cases[] = {
      {"layout domain", byte_artifact_layout_domain(),
       "602fed5450f7953cb68668d66594ad3dc58d0b45b730f772154cdecda0a460da"},
      {"selection domain", byte_artifact_selection_domain(),
       "2b64b64d3a026769b94220a3fb022e3c91adc4650e1f75d9e85d160de46b0676"},
      {"a|view", compute_logical_layout_hash("a", true),
       "338c06b4b11abaef4c0380b438c6d2836788f2b6b6026994cee2e4f40c55c9d8"},
      {"a|canonical", compute_logical_layout_hash("a", false),
       "8498a8644bae37c42c138a0a6b772164cac4616d92f87ffd7068b01c0bc21419"},
      {"|view (empty identifier)", compute_logical_layout_hash("", true),
       "35087c2e43250329260a56bc4c6f82b7315a287c21d86c9884221ddb389a62c5"},
      {"|all|v1", compute_selection_hash("", std::nullopt),
       "9aa60740c2337b335b9279865963ff5385937c856dca7f7ebdfe49d1a27c8795"},
      {"|all|v1 (empty subset text)", compute_selection_hash("", ""),
       "9aa60740c2337b335b9279865963ff5385937c856dca7f7ebdfe49d1a27c8795"},
      {"v1|all|v1", compute_selection_hash("v1", std::nullopt),
       "5bc53a406b0b4615acbffeaf2d36573988037d4e83a01ba5b09c267fb2892b2a"},
      {"v1[\"a\"]|v1 (raw subset text)", compute_selection_hash("v1", "[\"a\"]"),
       "f115615baae794ba4bb0e179c7bcb5b95550cb7770360a9829de56b7a712d7f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A digest returned as hex would have 64 characters and stop the test here.
    ASSERT_EQ(c.digest.size(), 32u);
    EXPECT_EQ(common::to_lower_hex(c.digest), c.want_hex);
  }
  EXPECT_EQ(byte_artifact_layout_domain(), byte_artifact_layout_domain());
}

TEST(ByteArtifactIdentityTest, SubsetHashIsOfTheSortedDistinctNamesAsAsciiJson) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    const char* want_hex;  // SHA-256 of the JSON text in the comment
  };
  // The first two rows share a digest because neither input order nor repeats may count. In the
  // last, U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give d83d and de00.
  const Case cases[] = {
      // ["a","b"]
      {"duplicates dropped, sorted",
       {"b", "a", "b"},
       "0473ef2dc0d324ab659d3580c1134e9d812035905c4781fdd6d529b0c6860e13"},
      {"already sorted",
       {"a", "b"},
       "0473ef2dc0d324ab659d3580c1134e9d812035905c4781fdd6d529b0c6860e13"},
      // ["\u00e9"]
      {"non-ASCII escaped in lower-case hex",
       {"\xc3\xa9"},
       "d8f81e7a2fa1455720e881bd1d164699bdc9bd7dd91641754a2ead7107c1ea0a"},
      // ["\u0001","\t","\"","/","\\","\u007f","\ud83d\ude00"]: byte-wise order, the solidus
      // bare, DEL escaped, a character past U+FFFF as a surrogate pair.
      {"escapes",
       {"\xf0\x9f\x98\x80", "\\", "\x7f", "/", "\"", "\t", "\x01"},
       "3f477f2d5087ccf333286b8d59c481be2307ed64c29c7fe8a7b22b24a3c8e2f9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> digest = compute_view_subset_hash(c.names);
    // Must come before the dereference below, which aborts on an error status.
    ASSERT_TRUE(digest.ok()) << digest.status();
    EXPECT_EQ(common::to_lower_hex(*digest), c.want_hex);
  }
  // No names succeed with an empty string, not with the digest of "[]".
  absl::StatusOr<std::string> none = compute_view_subset_hash({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST(ByteArtifactIdentityTest, SubsetHashRefusesInvalidUtf8) {
  // The byte 0xFF never occurs in UTF-8; one bad name fails the call although "ok" is valid.
  const std::vector<std::string> names = {"ok", "bad\xff"};
  EXPECT_EQ(compute_view_subset_hash(names).status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(ByteArtifactIdentityTest, DomainsDifferAndIdentityChecksArtifactFirst) {
  EXPECT_NE(byte_artifact_layout_domain(), byte_artifact_selection_domain());
  // With the artifact id left unset, the error must name that field; its exact wording is pinned
  // too.
  common::v1::ArtifactSelection selection;
  selection.set_selection_hash("s");
  EXPECT_EQ(selection_identity_from_selection(selection).status().message(),
            "selection.artifact_id is required");
}

}  // namespace
}  // namespace marrowgate::store::byte_artifact_identity

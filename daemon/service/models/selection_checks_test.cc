/*
 * Runs the selection checks in the order a request meets them: tensor names, subset hash,
 * resolution. The tests compare the structured code as well as the message, and put marker values
 * into outputs beforehand to see whether a call wrote to them. Expected hashes come from the
 * byte_artifact_identity functions instead of literals, so the tests pin how inputs are passed to
 * the hashing and not the hash text. The last test feeds a resolved selection back in as a
 * request, the way a client would echo it.
 */
#include "daemon/service/models/selection_checks.h"

#include <string>
#include <vector>

#include "core/store/byte_artifact_identity.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using ::testing::StartsWith;
namespace identity = store::byte_artifact_identity;

// Both ids share the prefix that marks a byte artifact. This one has five parts after it and the
// malformed one three, so the second is recognised as a byte artifact and then fails validation.
constexpr char kByteArtifactId[] = "cgid:byte_artifact~ns~eng~model~layout~key";
constexpr char kMalformedByteId[] = "cgid:byte_artifact~ns~eng~layout";

// Takes its arguments by value and moves them into the message, so callers can pass temporaries or
// keep their own copy.
common::v1::ArtifactSelection selection(std::string id, std::vector<std::string> names = {}) {
  common::v1::ArtifactSelection s;
  s.set_artifact_id(std::move(id));
  for (std::string& n : names) s.add_tensor_names(std::move(n));
  return s;
}

TEST(SelectionTensorNamesTest, DuplicatesAreByteExact) {
  std::vector<std::string> names;
  std::string_view code;
  grpc::Status status =
      check_selection_tensor_names(selection("mi2:a:b", {"b", "a", "b"}), &names, &code);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "selection.tensor_names must not contain duplicates");
  EXPECT_EQ(code, "tensor_name_duplicate");
  // The repeated b is in the list because a name is stored before it is checked.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));

  // A marker value: a passing check must not write to the code. The names w and W differ in case
  // alone and count as two.
  code = "untouched";
  EXPECT_TRUE(
      check_selection_tensor_names(selection("mi2:a:b", {"w", "W", "x"}), &names, &code).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"w", "W", "x"}));
  EXPECT_EQ(code, "untouched");
}

// The rows cross the kind of id with names present or absent and a hash sent or not. A row whose
// code is nullptr has to pass and yield the hash in out.
TEST(SelectionSubsetHashTest, Cases) {
  const std::vector<std::string> names = {"b", "a"};
  const std::string computed = *identity::compute_view_subset_hash(names);
  const struct {
    const char* name;
    std::string id;
    std::vector<std::string> names;
    std::string sent_hash;
    const char* code;     // nullptr: passes
    std::string message;  // start of the message
    std::string out;      // the computed hash on success
  } cases[] = {
      {"names_no_hash", "mi2:a:b", names, "", nullptr, "", computed},
      {"names_echoed_hash", "mi2:a:b", names, computed, nullptr, "", computed},
      {"names_other_hash", "mi2:a:b", names, "other", "subset_hash_mismatch",
       "view_subset_hash does not match tensor_names", ""},
      {"full_with_hash",
       "mi2:a:b",
       {},
       computed,
       "subset_hash_mismatch",
       "view_subset_hash must be empty for full selection",
       ""},
      {"full", "mi2:a:b", {}, "", nullptr, "", ""},
      {"byte_full", kByteArtifactId, {}, "", nullptr, "", ""},
      {"byte_names", kByteArtifactId, names, "", "byte_artifact_subset_not_supported",
       "byte artifact selection supports full selection only", ""},
      {"byte_hash",
       kByteArtifactId,
       {},
       "h",
       "byte_artifact_subset_hash_not_allowed",
       "byte artifact selection does not support view_subset_hash",
       ""},
      {"byte_malformed",
       kMalformedByteId,
       {},
       "",
       "byte_artifact_id_invalid",
       "selection.artifact_id must be a valid byte artifact CGID: ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::v1::ArtifactSelection s = selection(c.id);
    s.set_view_subset_hash(c.sent_hash);
    // The rows full and byte_full expect an empty output, which holds only if the function clears
    // this old text.
    std::string out = "stale";
    std::string_view code;
    grpc::Status status = check_selection_subset_hash(s, c.names, &out, &code);
    if (c.code == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(out, c.out);
      // code started empty, so this shows that a passing check set nothing.
      EXPECT_TRUE(code.empty());
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      // The malformed-id message goes on with the profile's own detail after the colon, so its
      // start is what gets compared.
      EXPECT_THAT(status.error_message(), StartsWith(c.message));
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(ResolveArtifactSelectionTest, ByteArtifacts) {
  // The expected hashes are produced without the id as an argument: for byte artifacts they are
  // fixed domain values.
  const std::string layout = identity::byte_artifact_layout_domain();
  const std::string sel = identity::byte_artifact_selection_domain();
  common::v1::ArtifactSelection request = selection(kByteArtifactId);
  request.set_logical_layout_hash(layout);
  request.set_selection_hash(sel);
  common::v1::ArtifactSelection resolved;
  std::string_view code;
  SelectionResolutionInput input{.resolved = &resolved, .error_code = &code};
  ASSERT_TRUE(resolve_artifact_selection(kByteArtifactId, "", request, input).ok());
  EXPECT_EQ(resolved.artifact_id(), kByteArtifactId);
  EXPECT_EQ(resolved.logical_layout_hash(), layout);
  EXPECT_EQ(resolved.selection_hash(), sel);

  // Other hashes: the layout check comes first.
  request.set_logical_layout_hash("x");
  // Both hashes are now wrong, so the code that comes back reveals which comparison runs first.
  request.set_selection_hash("y");
  // Emptied so that the check after the refusal can tell an untouched output from one written by
  // this call.
  resolved.Clear();
  grpc::Status status = resolve_artifact_selection(kByteArtifactId, "", request, input);
  EXPECT_EQ(code, "logical_layout_hash_mismatch");
  EXPECT_EQ(status.error_message(),
            "selection.logical_layout_hash does not match resolved selection");
  EXPECT_FALSE(resolved.has_view_spec() || !resolved.artifact_id().empty());  // left unchanged
  // With the layout hash right again the call gets as far as the selection hash, which is still y.
  request.set_logical_layout_hash(layout);
  EXPECT_FALSE(resolve_artifact_selection(kByteArtifactId, "", request, input).ok());
  EXPECT_EQ(code, "selection_hash_mismatch");

  const std::vector<std::string> names = {"a"};
  common::v1::ViewSpec spec;
  // Each row breaks one rule of the byte-artifact branch. In the view_spec row the spec is empty,
  // and passing its address is already enough to be refused.
  const struct {
    const char* name;
    std::string view_id;
    SelectionResolutionInput input;
    const char* code;
  } refusals[] = {
      {"view_id", "v", {}, "byte_artifact_view_not_supported"},
      {"view_spec", "", {.view_spec = &spec}, "byte_artifact_view_not_supported"},
      {"names", "", {.tensor_names = names}, "byte_artifact_subset_not_supported"},
      {"subset", "", {.view_subset_hash = "h"}, "byte_artifact_subset_hash_not_allowed"},
  };
  // Copied by value because the array is const and each case needs its error_code pointer set.
  for (auto c : refusals) {
    SCOPED_TRACE(c.name);
    c.input.error_code = &code;
    EXPECT_EQ(
        resolve_artifact_selection(kByteArtifactId, c.view_id, selection(kByteArtifactId), c.input)
            .error_code(),
        grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(code, c.code);
  }
  // The message begins with artifact_id here, where the subset hash check says
  // selection.artifact_id; the label passed down makes the difference.
  status = resolve_artifact_selection(kMalformedByteId, "", selection(kMalformedByteId), input);
  EXPECT_THAT(status.error_message(),
              StartsWith("artifact_id must be a valid byte artifact CGID: "));
  EXPECT_EQ(code, "byte_artifact_id_invalid");
}

TEST(ResolveArtifactSelectionTest, OrdinaryEchoResolvesTheSame) {
  const std::vector<std::string> names = {"b", "a"};
  const std::string subset = *identity::compute_view_subset_hash(names);
  // Indexing the map on the next line inserts an entry for a, so the spec that gets copied is not
  // empty.
  common::v1::ViewSpec spec;
  (*spec.mutable_tensors())["a"];
  common::v1::ArtifactSelection first;
  SelectionResolutionInput input{.layout_identifier = "mi2:a:b|v1",
                                 .is_view = true,
                                 .tensor_names = names,
                                 .view_subset_hash = subset,
                                 .view_spec = &spec,
                                 .resolved = &first};
  ASSERT_TRUE(resolve_artifact_selection("mi2:a:b", "v1", selection("mi2:a:b"), input).ok());
  EXPECT_EQ(first.logical_layout_hash(), identity::compute_logical_layout_hash("mi2:a:b|v1", true));
  EXPECT_EQ(first.selection_hash(), identity::compute_selection_hash("v1", subset));
  EXPECT_EQ(first.view_subset_hash(), subset);
  EXPECT_THAT(first.tensor_names(), ::testing::ElementsAre("b", "a"));
  EXPECT_TRUE(first.has_view_spec());

  // A client echoing the resolved hashes resolves to the same selection.
  common::v1::ArtifactSelection second;
  // The output has to be a different object from the request: first is read as the request while
  // second is cleared and filled.
  input.resolved = &second;
  ASSERT_TRUE(resolve_artifact_selection("mi2:a:b", "v1", first, input).ok());
  // Comparing bytes covers all fields at once. The spec has a single map entry, so map ordering
  // cannot change the serialized form.
  EXPECT_EQ(second.SerializeAsString(), first.SerializeAsString());

  common::v1::ArtifactSelection tampered = first;
  // A well-formed hash, but that of the whole view v1 without a subset. The layout hash is still
  // right, so the selection hash is what fails.
  tampered.set_selection_hash(identity::compute_selection_hash("v1", std::nullopt));
  std::string_view code;
  input.error_code = &code;
  EXPECT_FALSE(resolve_artifact_selection("mi2:a:b", "v1", tampered, input).ok());
  EXPECT_EQ(code, "selection_hash_mismatch");

  // A view spec without a view id is not copied; the full selection hashes "|all".
  common::v1::ArtifactSelection full;
  SelectionResolutionInput full_input{
      .layout_identifier = "mi2:a:b", .view_spec = &spec, .resolved = &full};
  ASSERT_TRUE(resolve_artifact_selection("mi2:a:b", "", selection("mi2:a:b"), full_input).ok());
  EXPECT_FALSE(full.has_view_spec());
  EXPECT_TRUE(full.view_subset_hash().empty());
  // An empty view id and no subset hash lead to the same hash as passing nullopt directly.
  EXPECT_EQ(full.selection_hash(), identity::compute_selection_hash("", std::nullopt));
}

}  // namespace
}  // namespace marrowgate::daemon

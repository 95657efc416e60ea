// The serving manifest checks on carrier bytes already read, and the directory reader.
#include "daemon/service/materialization/serving_manifest_preflight.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/testing/document_budget_use.h"
#include "core/common/testing/unprivileged_files.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {
namespace {

using json = nlohmann::json;

// The tensor name under which the indexes here list the carrier. It is kDefaultServingManifestRef
// without the "tensor:" scheme; if the two drifted apart, a request with no reference of its own
// would find no carrier in these indexes and the manifest rules would not be reached.
constexpr char kManifestCarrier[] = "__marrowgate_meta__.manifest_json";

// The tensor schema hash of an index whose only other tensor is `w` (float16, [2, 3], `stride`),
// from its documented text.
std::string w_schema_hash(const std::string& stride = "[3,1]") {
  // The hashed text is one header line ending in a newline, then JSON with its keys in sorted
  // order and no spaces. `stride` is pasted in as given, so a caller passes "[3,1]" and not "[3,
  // 1]": a single extra space would give another hash.
  const std::string text = absl::StrCat(
      "marrowgate.representation.tensor_schema.v1\n",
      R"({"tensors":[{"dtype":"torch.float16","element_size":2,"name":"w","shape":[2,3],"stride":)",
      stride, "}]}");
  // Built here from the text alone, without calling the code under test, so a change to the schema
  // text or to the digest encoding shows up as a mismatch instead of moving both sides together.
  return common::encode_multihash(common::sha256(text.data(), text.size()));
}

// The manifest the cases start from and then spoil in one respect. It agrees with the default
// index of index_with_carrier: a count of 1 and the schema hash of `w` alone. The optional members
// serving_build_digest_version, logical_topology_json and topology_admission_digest are left out
// on purpose, since several cases depend on their absence.
json valid_manifest() {
  return json{{"schema_version", 1},           {"artifact_kind", "serving"},
              {"framework_name", "vllm"},      {"adapter_version", "1.2"},
              {"serving_abi_version", "3"},    {"representation_contract_hash", "rch"},
              {"serving_build_digest", "sbd"}, {"tensor_schema_hash", w_schema_hash()},
              {"canonical_tensor_count", 1},   {"serving_manifest_ref", kDefaultServingManifestRef},
              {"builder_mode", "offline"},     {"build_pipeline_version", "7"}};
}

// An index of `w` and a carrier of `carrier_bytes` bytes after it.
std::string index_with_carrier(size_t carrier_bytes, const std::string& carrier_entry_tail = "",
                               const std::string& w_entry =
                                   R"([0, 12, [2, 3], [3, 1], "torch.float16", 0])") {
  // An entry lists offset, byte size, shape, stride, dtype and storage offset. The default carrier
  // starts at 16, clear of the 12 bytes of `w` (2 x 3 elements of 2 bytes), and is a contiguous
  // row of bytes. A non-empty `carrier_entry_tail` replaces the whole entry, not just its end, and
  // `carrier_bytes` is then ignored.
  const std::string carrier = carrier_entry_tail.empty()
                                  ? absl::StrCat(R"([16, )", carrier_bytes, ", [", carrier_bytes,
                                                 R"(], [1], "torch.uint8", 0])")
                                  : carrier_entry_tail;
  // `w_entry` is likewise a complete JSON array pasted in unparsed, which lets a test write
  // numbers exactly as it wants them spelled.
  return absl::StrCat(R"({"w": )", w_entry, R"(, ")", kManifestCarrier, R"(": )", carrier, "}");
}

// Runs the payload form on `manifest`. The manifest is serialized first and the index is built
// from the resulting length, so an edit that makes the manifest longer or shorter never makes the
// carrier entry disagree with the payload; a refusal then comes from the rule the edit breaks.
absl::StatusOr<ServingArtifactPreflightOutcome> check_manifest(const json& manifest,
                                                      ServingManifestExpectations expect = {}) {
  ServingManifestPayloadPreflightRequest request;
  request.manifest_payload = manifest.dump();
  request.canonical_index_json = index_with_carrier(request.manifest_payload.size());
  request.expectations = std::move(expect);
  return preflight_serving_manifest_payload(request);
}

TEST(ServingManifestTest, AValidManifestDescribesItsIndex) {
  absl::StatusOr<ServingArtifactPreflightOutcome> outcome = check_manifest(valid_manifest());
  // ASSERT rather than EXPECT, because the lines below dereference `outcome`, which holds no value
  // when the status is an error.
  ASSERT_TRUE(outcome.ok()) << outcome.status();
  EXPECT_TRUE(outcome->manifest_present);
  EXPECT_EQ(outcome->serving_manifest_ref, kDefaultServingManifestRef);
  // The outcome reports the hash computed from the index. Comparing it with the independently
  // built one shows that the carrier's own entry is left out of the schema text, just as it is
  // left out of the count.
  EXPECT_EQ(outcome->tensor_schema_hash, w_schema_hash());
  EXPECT_EQ(outcome->canonical_tensor_count, 1u);  // the carrier is not counted
  EXPECT_EQ(outcome->representation_contract_hash, "rch");
  EXPECT_EQ(outcome->serving_build_digest, "sbd");
  EXPECT_EQ(outcome->manifest.framework_name, "vllm");
}

// The index and the manifest are parsed once each, within the budget all parses share, and one
// at a time: the index's tree is gone before the manifest is parsed. Before, each was walked to
// be bounded and parsed outside the budget, the index's tree held until the end.
TEST(ServingManifestTest, TheIndexAndTheManifestAreParsedOnceEachWithinTheBudget) {
  ServingManifestPayloadPreflightRequest request;
  request.manifest_payload = valid_manifest().dump();
  request.canonical_index_json = index_with_carrier(request.manifest_payload.size());
  // Declared outside the lambda so that the result outlives the measurement and can be checked
  // after it.
  absl::StatusOr<ServingArtifactPreflightOutcome> outcome;
  const common::testing::DocumentBudgetUse use = common::testing::document_budget_use(
      [&] { outcome = preflight_serving_manifest_payload(request); });
  ASSERT_TRUE(outcome.ok()) << outcome.status();
  EXPECT_TRUE(outcome->manifest_present);
  // One parse for the index and one for the manifest. The base manifest has no
  // logical_topology_json, whose text would be a further document to parse.
  EXPECT_EQ(use.parses, 2u);
  // The larger of the two trees, not their sum: if the index's tree were still alive while the
  // manifest is parsed, the peak would rise above this value and the test would fail.
  EXPECT_EQ(use.peak_tree_bytes,
            std::max(common::testing::json_tree_bytes(request.canonical_index_json),
                     common::testing::json_tree_bytes(request.manifest_payload)));
}

// A reversed view's index gives every number unsigned, a negative stride as its two's complement:
// the schema is that of the negative stride, as when it is written signed.
TEST(ServingManifestTest, AStrideWrittenUnsignedIsTheNegativeValueItStandsFor) {
  json manifest = valid_manifest();
  // The manifest states the hash of the signed spelling, and the same payload serves both rounds
  // of the loop. An index whose stride was hashed as the huge unsigned number would be refused for
  // a schema mismatch.
  manifest["tensor_schema_hash"] = w_schema_hash("[-3,1]");
  const std::string payload = manifest.dump();
  // The second spelling is 2^64 - 3 = 18446744073709551613, the 64-bit two's complement of -3.
  for (const char* stride : {"[-3, 1]", "[18446744073709551613, 1]"}) {
    SCOPED_TRACE(stride);
    ServingManifestPayloadPreflightRequest request;
    request.manifest_payload = payload;
    // The empty second argument keeps the default carrier entry. The storage offset of 3 is what
    // makes the negative stride lie within the data: row 0 starts at element 3 and row 1 at 3 - 3
    // = 0, so the view covers the 6 elements of `w` with its rows swapped.
    request.canonical_index_json = index_with_carrier(
        payload.size(), "", absl::StrCat("[0, 12, [2, 3], ", stride, R"(, "torch.float16", 3])"));
    absl::StatusOr<ServingArtifactPreflightOutcome> outcome =
        preflight_serving_manifest_payload(request);
    ASSERT_TRUE(outcome.ok()) << outcome.status();
    EXPECT_EQ(outcome->tensor_schema_hash, w_schema_hash("[-3,1]"));
  }
}

TEST(ServingManifestTest, EachManifestRuleRefusesWithItsOwnText) {
  // One row per rule: `edit` changes a fresh valid manifest, `expect` is the lineage asked for,
  // and the last two fields are the status wanted. A row breaks a single thing, so its text
  // identifies the rule that answered.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    ServingManifestExpectations expect;
    absl::StatusCode code;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  // Lets a table row fill in one expectation inside an initializer list. The rows pass generic
  // lambdas with `auto& e`; the std::function parameter is what fixes that type to
  // ServingManifestExpectations.
  auto expecting = [](std::function<void(ServingManifestExpectations&)> set) {
    ServingManifestExpectations e;
    set(e);
    return e;
  };
  const absl::StatusCode kFp = absl::StatusCode::kFailedPrecondition;
  const absl::StatusCode kInvalid = absl::StatusCode::kInvalidArgument;
  // The rows that want kOk with an empty message mark what is tolerated: a version of 1.9 is read
  // as the integer 1, a null digest version counts as absent, a manifest that does not name its
  // carrier passes outside strict mode, and an empty expected topology digest matches a manifest
  // without one. A string where a number belongs is not converted: "1" for the count is malformed.
  const Case cases[] = {
      {"floating_version_truncates",
       [](json& m) { m["schema_version"] = 1.9; },
       {},
       absl::StatusCode::kOk,
       ""},
      {"schema_version",
       [](json& m) { m["schema_version"] = 2; },
       {},
       kFp,
       "serving artifact manifest schema_version must be 1 in phase 1"},
      {"kind",
       [](json& m) { m["artifact_kind"] = "model"; },
       {},
       kFp,
       "serving artifact manifest artifact_kind must be 'serving'"},
      {"missing_member",
       [](json& m) { m.erase("framework_name"); },
       {},
       kInvalid,
       "serving artifact manifest missing or malformed fields: "},
      {"string_as_number",
       [](json& m) { m["canonical_tensor_count"] = "1"; },
       {},
       kInvalid,
       "serving artifact manifest missing or malformed fields: "},
      {"empty_framework",
       [](json& m) { m["adapter_version"] = ""; },
       {},
       kFp,
       "serving artifact manifest requires framework_name, adapter_version, and "
       "serving_abi_version"},
      {"empty_contract",
       [](json& m) { m["representation_contract_hash"] = ""; },
       {},
       kFp,
       "serving artifact manifest requires representation_contract_hash"},
      {"empty_digest",
       [](json& m) { m["serving_build_digest"] = ""; },
       {},
       kFp,
       "serving artifact manifest requires serving_build_digest"},
      {"empty_digest_version",
       [](json& m) { m["serving_build_digest_version"] = ""; },
       {},
       kFp,
       "serving artifact manifest requires serving_build_digest_version"},
      {"other_digest_version",
       [](json& m) { m["serving_build_digest_version"] = "v9"; },
       {},
       kFp,
       "unsupported serving artifact manifest serving_build_digest_version: v9"},
      {"null_digest_version_is_absent",
       [](json& m) { m["serving_build_digest_version"] = nullptr; }, expecting([](auto& e) {
         // With a null version alone the row would only show that null is tolerated. The
         // expectation adds that an absent version is compared as
         // "marrowgate.serving_build_digest.v1"; the digest_version_lineage row shows the other
         // side, where an absent version does not match "v2".
         e.expected_serving_build_digest_version = "marrowgate.serving_build_digest.v1";
       }),
       absl::StatusCode::kOk, ""},
      {"empty_schema_hash",
       [](json& m) { m["tensor_schema_hash"] = ""; },
       {},
       kFp,
       "serving artifact manifest requires tensor_schema_hash"},
      {"empty_builder",
       [](json& m) { m["build_pipeline_version"] = ""; },
       {},
       kFp,
       "serving artifact manifest requires builder_mode and build_pipeline_version"},
      {"bad_topology",
       [](json& m) { m["logical_topology_json"] = "{\"a\":"; },
       {},
       kInvalid,
       "serving artifact manifest logical_topology_json is invalid: "},
      {"ref_with_trailing_space",
       [](json& m) { m["serving_manifest_ref"] = std::string(kDefaultServingManifestRef) + " "; },
       {},
       kFp,
       "serving artifact manifest serving_manifest_ref does not match the resolved carrier"},
      {"ref_of_another_scheme",
       [](json& m) { m["serving_manifest_ref"] = "file:m.json"; },
       {},
       absl::StatusCode::kUnimplemented,
       "only tensor:<name> serving_manifest_ref carriers are supported in phase 1"},
      {"no_ref_loose",
       [](json& m) { m.erase("serving_manifest_ref"); },
       {},
       absl::StatusCode::kOk,
       ""},
      {"no_ref_strict", [](json& m) { m.erase("serving_manifest_ref"); },
       expecting([](auto& e) { e.require_manifest = true; }), kFp,
       "serving artifact manifest requires serving_manifest_ref in strict-serving mode"},
      {"count",
       [](json& m) { m["canonical_tensor_count"] = 2; },
       {},
       kFp,
       "serving artifact manifest canonical_tensor_count mismatch: manifest=2 index=1"},
      {"schema_hash",
       [](json& m) { m["tensor_schema_hash"] = "bother"; },
       {},
       kFp,
       "serving artifact manifest tensor_schema_hash does not match canonical index"},
      {"contract_lineage", [](json&) {},
       expecting([](auto& e) { e.expected_representation_contract_hash = "other"; }), kFp,
       "serving artifact manifest representation_contract_hash does not match the expected "
       "lineage"},
      {"digest_lineage", [](json&) {},
       expecting([](auto& e) { e.expected_serving_build_digest = "other"; }), kFp,
       "serving artifact manifest serving_build_digest does not match the expected lineage"},
      {"digest_version_lineage", [](json&) {},
       expecting([](auto& e) { e.expected_serving_build_digest_version = "v2"; }), kFp,
       "serving artifact manifest serving_build_digest_version does not match the expected "
       "lineage"},
      {"empty_topology_matches_absent", [](json&) {},
       expecting([](auto& e) { e.expected_topology_admission_digest = ""; }), absl::StatusCode::kOk,
       ""},
      {"topology", [](json& m) { m["topology_admission_digest"] = "t1"; },
       expecting([](auto& e) { e.expected_topology_admission_digest = "t2"; }), kFp,
       "serving artifact manifest topology_admission_digest does not match the expected topology"},
      // A text the manifest carries is held to the document bounds before it is parsed.
      {"topology_nested_too_deep",
       [](json& m) {
         // The brackets balance, so this is well-formed JSON and only its depth, 100000 against a
         // limit of 64, can be the reason for the refusal. A recursive parser let loose on it
         // could exhaust the stack.
         m["logical_topology_json"] = std::string(100000, '[') + std::string(100000, ']');
       },
       {},
       kInvalid,
       "serving artifact manifest logical_topology_json nests containers deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, which would otherwise point at the same shared lines for
    // any of the rows.
    SCOPED_TRACE(c.name);
    // A new manifest for each row, so that one row's edit does not leak into the next.
    json manifest = valid_manifest();
    c.edit(manifest);
    absl::StatusOr<ServingArtifactPreflightOutcome> outcome = check_manifest(manifest, c.expect);
    // EXPECT, so that a failing row does not keep the remaining ones from running.
    EXPECT_EQ(outcome.status().code(), c.code) << outcome.status();
    // A message ending in ": " is followed by the JSON library's own error text, which the test
    // does not pin. The other messages are compared whole; for an accepted row that means the
    // empty message of an OK status.
    if (absl::EndsWith(c.message, ": ")) {
      EXPECT_TRUE(absl::StartsWith(outcome.status().message(), c.message)) << outcome.status();
    } else {
      EXPECT_EQ(outcome.status().message(), c.message);
    }
  }

  // Payloads that no edit of a valid manifest object can produce: broken syntax, a top-level
  // array, and nesting hidden under a member of a proper object. They skip check_manifest, which
  // takes parsed JSON.
  const std::pair<std::string, std::string> payloads[] = {
      {"{not json", "failed to parse serving artifact manifest: "},
      {"[1, 2]", "serving artifact manifest must be a JSON object"},
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "serving artifact manifest nests containers deeper than 64 levels"},
  };
  for (const auto& [payload, prefix] : payloads) {
    ServingManifestPayloadPreflightRequest request;
    request.manifest_payload = payload;
    // The carrier entry is again sized to the payload, so the index passes and the payload itself
    // is what gets judged.
    request.canonical_index_json = index_with_carrier(request.manifest_payload.size());
    absl::StatusOr<ServingArtifactPreflightOutcome> outcome =
        preflight_serving_manifest_payload(request);
    EXPECT_EQ(outcome.status().code(), absl::StatusCode::kInvalidArgument);
    // A prefix comparison does for all three rows: only the syntax error carries the parser's
    // detail after its prefix.
    EXPECT_TRUE(absl::StartsWith(outcome.status().message(), prefix)) << outcome.status();
  }
}

// The carrier as the index names it, and the index the check reads.
TEST(ServingManifestTest, TheCarrierAndTheIndexAreCheckedFirst) {
  // The payload stays valid throughout this test, so a refusal can only come from the index or
  // from the manifest reference.
  const std::string payload = valid_manifest().dump();
  // The real payload length, used in the hand-written carrier entries. They stay consistent with
  // the payload and differ from a good entry in the property named by the row.
  const std::string n = std::to_string(payload.size());
  struct Case {
    const char* name;
    std::string index;
    ServingManifestExpectations expect;
    absl::StatusCode code;
    std::string message;
  };
  ServingManifestExpectations strict;
  strict.require_manifest = true;
  // The right scheme with nothing after the colon: a malformed reference, hence InvalidArgument
  // and not Unimplemented.
  ServingManifestExpectations bare_ref;
  bare_ref.serving_manifest_ref = "tensor:";
  // Shorter than "tensor:" and a prefix of it. It has to be answered as an unknown scheme, so a
  // test for the scheme must cope with a reference that ends before the scheme does.
  ServingManifestExpectations short_ref;
  short_ref.serving_manifest_ref = "tens";
  // An index without a carrier. Alone it passes with no manifest present; with `strict` the same
  // index is DataLoss, because the required tensor is missing.
  const std::string plain = R"({"w": [0, 12, [2, 3], [3, 1], "torch.float16", 0]})";
  // The overflow rows sit exactly on the edge: 4294967296 x 4294967296 is 2^32 x 2^32 = 2^64, one
  // more than uint64 holds, and 4611686018427387904 is 2^62 elements, which fit, but at 4 bytes
  // each make 2^64 bytes. The empty_carrier row has two dimensions as well as zero bytes and is
  // answered as empty, so emptiness is judged before the shape. The entries of two_dims and
  // strided show that the sixth field may be left out or null.
  const Case cases[] = {
      {"no_carrier", plain, {}, absl::StatusCode::kOk, ""},
      {"no_carrier_strict", plain, strict, absl::StatusCode::kDataLoss,
       absl::StrCat("serving artifact is missing manifest tensor referenced by "
                    "serving_manifest_ref: ",
                    kManifestCarrier)},
      {"bool_carrier",
       index_with_carrier(0, absl::StrCat("[16, ", n, ", [", n, R"(], [1], "torch.bool", 0])")),
       {},
       absl::StatusCode::kFailedPrecondition,
       "serving manifest tensor must use dtype torch.uint8"},
      {"two_dims",
       index_with_carrier(0, absl::StrCat("[16, ", n, ", [", n, R"(, 1], [1, 1], "torch.uint8"])")),
       {},
       absl::StatusCode::kFailedPrecondition,
       "serving manifest tensor must be a 1-D uint8 tensor sized to its payload"},
      {"strided",
       index_with_carrier(0, absl::StrCat("[16, ", n, ", [", n, R"(], [2], "torch.uint8", null])")),
       {},
       absl::StatusCode::kFailedPrecondition,
       "serving manifest tensor must be contiguous"},
      {"empty_carrier",
       index_with_carrier(0, R"([16, 0, [0, 7], [7, 1], "torch.uint8", 0])"),
       {},
       absl::StatusCode::kDataLoss,
       "serving manifest tensor must not be empty"},
      {"bare_ref", plain, bare_ref, absl::StatusCode::kInvalidArgument,
       "serving_manifest_ref tensor carrier requires a tensor name"},
      {"short_ref", plain, short_ref, absl::StatusCode::kUnimplemented,
       "only tensor:<name> serving_manifest_ref carriers are supported in phase 1"},
      {"not_an_object",
       "[]",
       {},
       absl::StatusCode::kInvalidArgument,
       "canonical index JSON must be an object"},
      {"nested_too_deep",
       R"({"w": [0, 12, )" + std::string(100000, '[') + std::string(100000, ']') +
           R"(, [3, 1], "torch.float16", 0]})",
       {},
       absl::StatusCode::kInvalidArgument,
       "canonical index JSON nests containers deeper than 64 levels"},
      {"short_entry",
       R"({"w": [0, 12, [2, 3], [3, 1]]})",
       {},
       absl::StatusCode::kInvalidArgument,
       "canonical index entry must be an array for tensor=w"},
      {"unknown_dtype",
       R"({"w": [0, 12, [2, 3], [3, 1], "torch.float8_e8m0fnu", 0]})",
       {},
       absl::StatusCode::kInvalidArgument,
       "unsupported dtype in canonical index: torch.float8_e8m0fnu"},
      {"negative_dim",
       R"({"w": [0, 12, [-2, 3], [3, 1], "torch.float16", 0]})",
       {},
       absl::StatusCode::kInvalidArgument,
       "canonical index shape dimensions must be non-negative"},
      {"element_overflow",
       R"({"w": [0, 12, [4294967296, 4294967296], [1, 1], "torch.float16", 0]})",
       {},
       absl::StatusCode::kInvalidArgument,
       "canonical index tensor element count overflows uint64"},
      {"byte_overflow",
       R"({"w": [0, 12, [4611686018427387904], [1], "torch.float32", 0]})",
       {},
       absl::StatusCode::kInvalidArgument,
       "canonical index tensor byte size overflows uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServingManifestPayloadPreflightRequest request;
    request.canonical_index_json = c.index;
    request.manifest_payload = payload;
    request.expectations = c.expect;
    absl::StatusOr<ServingArtifactPreflightOutcome> outcome =
        preflight_serving_manifest_payload(request);
    EXPECT_EQ(outcome.status().code(), c.code) << outcome.status();
    // Messages are compared whole here, with no prefix rule: these refusals are the preflight's
    // own words.
    EXPECT_EQ(outcome.status().message(), c.message);
    // The one accepted row is the index without a carrier. A payload was handed over even there,
    // and it is ignored: the index decides whether a manifest is present.
    if (outcome.ok()) {
      EXPECT_FALSE(outcome->manifest_present);
    }
  }
}

TEST(ServingManifestTest, APolicyRequiresTheManifestWhenItExpectsAnything) {
  // Unset strings of the message read as empty. They have to become absent expectations, because
  // an absent field is not compared while a present one is.
  v2::ServingArtifactRuntimePolicy empty;
  ServingArtifactPreflightRequest loose =
      make_serving_artifact_preflight_request("mi2:a:b", "{}", std::nullopt, std::nullopt, &empty);
  EXPECT_FALSE(loose.expectations.require_manifest);
  EXPECT_FALSE(loose.expectations.serving_manifest_ref.has_value());
  EXPECT_FALSE(loose.expectations.expected_topology_admission_digest.has_value());

  // Each field of the policy alone requires the manifest, and a string lands in its own
  // expectation only.
  using Expected = std::optional<std::string> ServingManifestExpectations::*;
  struct Case {
    const char* name;
    // Plain function pointers are enough, since the lambdas in the table capture nothing.
    void (*set)(v2::ServingArtifactRuntimePolicy&);
    Expected copied;  // null: the flag, which copies no string
  };
  // The flag's row has a null `copied`. No entry of `strings` equals a null member pointer, so for
  // that row the loop below wants all four expectations absent.
  const Case cases[] = {
      {"require_manifest",
       [](v2::ServingArtifactRuntimePolicy& p) { p.set_require_manifest(true); }, nullptr},
      {"serving_manifest_ref",
       [](v2::ServingArtifactRuntimePolicy& p) { p.set_serving_manifest_ref("v"); },
       &ServingManifestExpectations::serving_manifest_ref},
      {"expected_representation_contract_hash",
       [](v2::ServingArtifactRuntimePolicy& p) {
         p.set_expected_representation_contract_hash("v");
       },
       &ServingManifestExpectations::expected_representation_contract_hash},
      {"expected_serving_build_digest",
       [](v2::ServingArtifactRuntimePolicy& p) { p.set_expected_serving_build_digest("v"); },
       &ServingManifestExpectations::expected_serving_build_digest},
      {"expected_topology_admission_digest",
       [](v2::ServingArtifactRuntimePolicy& p) { p.set_expected_topology_admission_digest("v"); },
       &ServingManifestExpectations::expected_topology_admission_digest},
  };
  // The string expectations a policy can fill. The digest version is not among them and is checked
  // separately at the end of each round.
  const Expected strings[] = {&ServingManifestExpectations::serving_manifest_ref,
                              &ServingManifestExpectations::expected_representation_contract_hash,
                              &ServingManifestExpectations::expected_serving_build_digest,
                              &ServingManifestExpectations::expected_topology_admission_digest};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::ServingArtifactRuntimePolicy policy;
    // The policy is new in each round, so exactly one field is set when the request is made.
    c.set(policy);
    ServingArtifactPreflightRequest strict = make_serving_artifact_preflight_request(
        "mi2:a:b", "{}", std::nullopt, std::nullopt, &policy);
    EXPECT_TRUE(strict.expectations.require_manifest);
    // Looks at all four fields and not just the one that was set. Were two assignments swapped in
    // the copying, the value would turn up in the wrong field; checking only that a manifest is
    // required would not notice.
    for (Expected field : strings) {
      EXPECT_EQ(strict.expectations.*field,
                field == c.copied ? std::optional<std::string>("v") : std::nullopt);
    }
    // None of the policy's fields tried here leads to an expected digest version, so it stays
    // absent and is not compared on this road.
    EXPECT_FALSE(strict.expectations.expected_serving_build_digest_version.has_value());
  }

  // A null policy behaves like an empty one: nothing is expected and the manifest stays optional.
  EXPECT_FALSE(
      make_serving_artifact_preflight_request("mi2:a:b", "{}", std::nullopt, std::nullopt, nullptr)
          .expectations.require_manifest);
}

// The payload form refuses what it cannot judge before reading the index: no index at all, and
// no payload where a manifest is required; without the requirement an empty payload is judged.
TEST(ServingManifestTest, ThePayloadFormRefusesMissingInputs) {
  // The same request is completed step by step, so each check is reached with the earlier ones
  // satisfied. First the payload is there and the index is not.
  ServingManifestPayloadPreflightRequest request;
  request.manifest_payload = "{}";
  EXPECT_EQ(preflight_serving_manifest_payload(request).status(),
            absl::InvalidArgumentError(
                "preflight_serving_manifest_payload requires canonical_index_json"));
  // Sized for the two-byte "{}" that is cleared on the next line; the refusal wanted is about the
  // missing payload, not about a size that disagrees.
  request.canonical_index_json = index_with_carrier(2);
  request.manifest_payload.clear();
  request.expectations.require_manifest = true;
  EXPECT_EQ(preflight_serving_manifest_payload(request).status(),
            absl::InvalidArgumentError(
                "preflight_serving_manifest_payload requires manifest_payload"));
  request.expectations.require_manifest = false;
  // Pins only that the missing-payload text is gone once the manifest is optional. What the later
  // checks answer to an empty payload is left open.
  EXPECT_NE(preflight_serving_manifest_payload(request).status().message(),
            "preflight_serving_manifest_payload requires manifest_payload");
}

void write_carrier_file(const std::filesystem::path& path, const std::string& bytes) {
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file. The bytes are therefore in place before a test changes the file's mode, links to it
  // or reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ServingManifestTest, TheDirectoryCarrierReadsAcrossParts) {
  const std::filesystem::path parts = store::loader::testing::make_test_dir("serving-parts");
  write_carrier_file(parts / "tensor.data_0", "0123456789");
  write_carrier_file(parts / "tensor.data_1", "abcdefghij");
  write_carrier_file(parts / "tensor.data_2", "ABCDEFGHIJ");
  // Three parts of 10 bytes form one stream of 30. The range 15 to 25 skips tensor.data_0
  // entirely, takes the last five bytes of tensor.data_1 ("fghij") and the first five of
  // tensor.data_2 ("ABCDE").
  absl::StatusOr<std::string> across = read_serving_manifest_disk_carrier(parts, 15, 10);
  ASSERT_TRUE(across.ok()) << across.status();
  EXPECT_EQ(*across, "fghijABCDE");
  // A zero length is a success with an empty string. The fallback "x" keeps a failure from looking
  // like that empty result.
  EXPECT_EQ(read_serving_manifest_disk_carrier(parts, 0, 0).value_or("x"), "");
  // The range 25 to 35 uses up the 30 bytes there are and then needs a fourth part. A missing part
  // is NotFound, unlike the single file below, where running past the end is DataLoss.
  absl::StatusOr<std::string> past = read_serving_manifest_disk_carrier(parts, 25, 10);
  EXPECT_EQ(past.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(past.status().message(), "serving manifest disk carrier shard not found");

  const std::filesystem::path single = store::loader::testing::make_test_dir("serving-single");
  write_carrier_file(single / "tensor.data", std::string(100, 'x'));
  // 95 + 10 = 105 exceeds the file's 100 bytes.
  absl::StatusOr<std::string> beyond = read_serving_manifest_disk_carrier(single, 95, 10);
  EXPECT_EQ(beyond.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(beyond.status().message(), "serving manifest disk carrier exceeds tensor.data");
  // 90 + 10 = 100 ends exactly at the end of the file and is allowed, which guards the comparison
  // against being off by one.
  EXPECT_EQ(read_serving_manifest_disk_carrier(single, 90, 10).value_or(""), std::string(10, 'x'));
}

// A carrier file that is there but cannot be opened is not readable (NotFound, naming it); the
// parts are looked for only when tensor.data is missing. Run as an unprivileged file user, so
// that the files' modes hold for a root test run too.
TEST(ServingManifestTest, ACarrierFileThatCannotBeOpenedIsNotReadable) {
  namespace fs = std::filesystem;
  const fs::path single = store::loader::testing::make_test_dir("serving-unreadable");
  write_carrier_file(single / "tensor.data", std::string(16, 'x'));
  // A decoy that is readable. If a tensor.data that cannot be opened were treated as missing, the
  // reader would move on to the parts and return these 'y' bytes instead of an error.
  write_carrier_file(single / "tensor.data_0", std::string(16, 'y'));
  fs::permissions(single / "tensor.data", fs::perms::none);
  const fs::path parts = store::loader::testing::make_test_dir("serving-unreadable-part");
  write_carrier_file(parts / "tensor.data_0", "0123456789");
  write_carrier_file(parts / "tensor.data_1", "abcdefghij");
  // Only the second part is closed off, so the two reads of `parts` below can tell a part that is
  // needed from one that is not.
  fs::permissions(parts / "tensor.data_1", fs::perms::none);
  common::testing::let_others_reach(single);
  common::testing::let_others_reach(parts);
  // Takes effect from here to the end of the test. The files are created, their modes set and the
  // directories opened up beforehand, while the test still acts as the user that owns them.
  common::testing::AsUnprivilegedFileUser unprivileged;
  // The error names the file under the directory's resolved path. Where the temporary directory is
  // itself reached through a link, the path as created would not match.
  const fs::path real_single = fs::canonical(single);
  absl::StatusOr<std::string> refused = read_serving_manifest_disk_carrier(single, 0, 8);
  EXPECT_EQ(refused.status(), absl::NotFoundError("serving manifest disk carrier not readable: " +
                                                  (real_single / "tensor.data").string()));
  // Bytes 0 to 5 lie in tensor.data_0, and the read succeeds although the next part cannot be
  // opened: an unreadable part matters only to a range that reaches into it.
  EXPECT_EQ(read_serving_manifest_disk_carrier(parts, 0, 5).value_or(""), "01234");
  // The range 5 to 15 gets five bytes from the first part and then needs the closed one. The whole
  // read fails; the bytes already found are not returned as a shorter carrier.
  EXPECT_EQ(read_serving_manifest_disk_carrier(parts, 5, 10).status(),
            absl::NotFoundError("serving manifest disk carrier not readable: " +
                                (fs::canonical(parts) / "tensor.data_1").string()));
}

// Where the sized hook cuts the file it is called for.
off_t carrier_cut_to = 0;

// A carrier file that shrinks once it is sized, in the single file or in a part, ends its read
// early: the carrier is truncated, never padded with the zeros of an unread buffer.
TEST(ServingManifestTest, ACarrierFileCutWhileItIsReadIsTruncated) {
  namespace fs = std::filesystem;
  const fs::path single = store::loader::testing::make_test_dir("serving-cut-single");
  write_carrier_file(single / "tensor.data", std::string(100, 'x'));
  const fs::path parts = store::loader::testing::make_test_dir("serving-cut-parts");
  write_carrier_file(parts / "tensor.data_0", "0123456789");
  write_carrier_file(parts / "tensor.data_1", "abcdefghij");
  // The hook is a bare function pointer, so this lambda cannot capture, and the length to cut to
  // travels through the namespace variable `carrier_cut_to` instead. It must be set before each
  // read.
  set_serving_carrier_sized_hook_for_testing([](const fs::path& file) {
    ASSERT_EQ(::truncate(file.c_str(), carrier_cut_to), 0) << file;
  });
  // The file is sized at 100 bytes, so the range 0 to 50 passes the check against its size; the
  // hook then leaves 10 bytes, and the read meets the end of the file 40 bytes early.
  carrier_cut_to = 10;
  EXPECT_EQ(read_serving_manifest_disk_carrier(single, 0, 50).status(),
            absl::DataLossError("serving manifest disk carrier is truncated"));
  // tensor.data_0 is sized at 10 bytes and then cut to 3, so the read that starts at its byte 5
  // finds nothing there.
  carrier_cut_to = 3;
  EXPECT_EQ(read_serving_manifest_disk_carrier(parts, 5, 10).status(),
            absl::DataLossError("serving manifest disk carrier is truncated"));
  // The hook is process-wide: left in place, it would cut the files of later tests in this binary
  // too. The checks above are EXPECTs, so this line is reached even when one of them fails.
  set_serving_carrier_sized_hook_for_testing(nullptr);
  // The single file still has the 10 bytes the first cut left. Reading exactly those succeeds,
  // which also shows that the hook is no longer called: `carrier_cut_to` is still 3 and would have
  // shortened the file.
  EXPECT_EQ(read_serving_manifest_disk_carrier(single, 0, 10).value_or(""), std::string(10, 'x'));
}

// A store that is never reached: the checks before any read refuse first.
class UnreachedStore : public IReplicaRequestStore {
 public:
  // The override answers with an error no test expects, so a check that let a request through to
  // the store shows up as an Internal status in place of the wanted refusal.
  absl::StatusOr<store::loading::ReplicaHandle> materialize_replica(
      const store::DeviceKey&, store::loading::MaterializeMode,
      const store::loading::MaterializeHints&, std::optional<store::loading::DiskSource>) override {
    return absl::InternalError("reached");
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override {
    return absl::InternalError("reached");
  }
  absl::StatusOr<store::components::ViewMetadataRecord> get_view_metadata(
      std::string_view, std::string_view) override {
    return absl::InternalError("reached");
  }
  // The return type has no room for an error, so a call here goes unnoticed; it simply reports
  // that no budget is known.
  std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() override {
    return std::nullopt;
  }
};

// The engine road's own checks: its arguments, then where the carrier's bytes would lie.
TEST(ServingManifestTest, TheEngineRoadRefusesItsArgumentsAndACarrierPastTheArtifact) {
  UnreachedStore store;
  // No directory, no record and no policy: the default reference applies, nothing is expected, and
  // a carrier could only come through the store.
  const auto request = [](std::string artifact, std::string index) {
    return make_serving_artifact_preflight_request(std::move(artifact), std::move(index),
                                                   std::nullopt, std::nullopt, nullptr);
  };
  // The three argument checks are tried one at a time with the other arguments filled in, so each
  // status belongs to the argument that is missing.
  EXPECT_EQ(preflight_serving_artifact(nullptr, request("mi2:a:b", "{}")).status(),
            absl::InvalidArgumentError("preflight_serving_artifact requires StoreEngine"));
  EXPECT_EQ(preflight_serving_artifact(&store, request("", "{}")).status(),
            absl::InvalidArgumentError("preflight_serving_artifact requires artifact_id"));
  EXPECT_EQ(preflight_serving_artifact(&store, request("mi2:a:b", "")).status(),
            absl::InvalidArgumentError("preflight_serving_artifact requires canonical_index_json"));
  // An ordinary artifact, no serving check asked for: a dtype outside the serving table does not
  // fail its load.
  absl::StatusOr<ServingArtifactPreflightOutcome> ordinary = preflight_serving_artifact(
      &store, request("mi2:a:b", R"({"w": [0, 12, [2, 3], [3, 1], "torch.float8_e8m0fnu", 0]})"));
  ASSERT_TRUE(ordinary.ok()) << ordinary.status();
  EXPECT_FALSE(ordinary->manifest_present);
  struct Case {
    const char* name;
    // Kept as text and pasted into the index, so that values near the top of uint64 reach the
    // parser digit for digit.
    std::string offset, storage_offset;
    std::string message;
  };
  const std::string max = std::to_string(std::numeric_limits<uint64_t>::max());
  // The carrier is 8 bytes long. With offset 1 and a storage offset of 2^64 - 1 the start itself
  // overflows. With 0 and 2^64 - 4 the start fits, but adding the 8 bytes does not. With 0 and 100
  // nothing overflows, yet bytes 100 to 108 lie beyond the only entry of the index, which spans 0
  // to 8.
  const Case cases[] = {
      {"offset overflows", "1", max, "serving manifest tensor offset overflows"},
      {"range overflows", "0", std::to_string(std::numeric_limits<uint64_t>::max() - 3),
       "serving manifest tensor range overflows"},
      {"past the artifact", "0", "100",
       "serving manifest tensor exceeds the serving artifact size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index =
        absl::StrCat(R"({"__marrowgate_meta__.manifest_json": [)", c.offset,
                     R"(, 8, [8], [1], "torch.uint8", )", c.storage_offset, "]}");
    // DataLoss with the range's own text, and not the store's "reached", shows that the position
    // is checked before anything is asked of the store.
    EXPECT_EQ(preflight_serving_artifact(&store, request("mi2:a:b", index)).status(),
              absl::DataLossError(c.message));
  }
}

// One input, one answer, whichever entry point judges it: the index is parsed before the
// manifest reference is resolved, so an index the preflight cannot read is refused for that
// whatever the reference, in strict mode and out of it. (Resolved first, a reference of another
// scheme answered UNIMPLEMENTED where the index's own refusal was due.)
TEST(ServingManifestTest, BothEntryPointsAnswerOneInputAlike) {
  UnreachedStore store;
  const std::string bad_dtype = R"({"w": [0, 12, [2, 3], [3, 1], "torch.float8_e8m0fnu", 0]})";
  const std::string plain = R"({"w": [0, 12, [2, 3], [3, 1], "torch.float16", 0]})";
  const absl::Status dtype =
      absl::InvalidArgumentError("unsupported dtype in canonical index: torch.float8_e8m0fnu");
  const absl::Status other_scheme = absl::UnimplementedError(
      "only tensor:<name> serving_manifest_ref carriers are supported in phase 1");
  // Sets the reference and the strict flag independently of each other, which a policy cannot do:
  // there, giving a reference already makes the manifest required.
  const auto expect = [](std::optional<std::string> ref, bool strict) {
    ServingManifestExpectations e;
    e.serving_manifest_ref = std::move(ref);
    e.require_manifest = strict;
    return e;
  };
  struct Case {
    const char* name;
    std::string index;
    ServingManifestExpectations expect;
    absl::Status want;
  };
  // The same reference is paired with a bad and a readable index, so the index is shown to be what
  // changes the answer. The last row contrasts with the ordinary artifact of the previous test,
  // which passes with this very dtype: there no reference was given, while here naming one brings
  // the index check with it even though the manifest is not required.
  const Case cases[] = {
      {"other scheme over a bad dtype", bad_dtype, expect("weights:m", true), dtype},
      {"bare reference over a bad dtype", bad_dtype, expect("tensor:", true), dtype},
      {"other scheme over no object", "[]", expect("weights:m", true),
       absl::InvalidArgumentError("canonical index JSON must be an object")},
      {"other scheme over a readable index", plain, expect("weights:m", true), other_scheme},
      {"other scheme, not strict, over a bad dtype", bad_dtype, expect("weights:m", false), dtype},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServingManifestPayloadPreflightRequest payload;
    payload.canonical_index_json = c.index;
    // A valid manifest, so the payload form has nothing to object to beyond the index and the
    // reference, the two things both entry points judge.
    payload.manifest_payload = valid_manifest().dump();
    payload.expectations = c.expect;
    EXPECT_EQ(preflight_serving_manifest_payload(payload).status(), c.want);
    ServingArtifactPreflightRequest artifact = make_serving_artifact_preflight_request(
        "mi2:a:b", c.index, std::nullopt, std::nullopt, nullptr);
    // The request is made with a null policy and its expectations are then replaced as a whole.
    // Going through a policy would turn the strict flag on for the row that needs it off.
    artifact.expectations = c.expect;
    // The same wanted status as for the payload form. Since the store answers any read with
    // "reached", it also shows that the refusal comes before the store is used.
    EXPECT_EQ(preflight_serving_artifact(&store, artifact).status(), c.want);
  }
}

// A store whose host replica holds fewer bytes than the carrier's length.
class ShortHostReplicaStore final : public UnreachedStore {
 public:
  // Succeeds with an empty handle, so the preflight gets past loading the view and goes on to read
  // its bytes.
  absl::StatusOr<store::loading::ReplicaHandle> materialize_replica(
      const store::DeviceKey&, store::loading::MaterializeMode,
      const store::loading::MaterializeHints&, std::optional<store::loading::DiskSource>) override {
    return store::loading::ReplicaHandle{};
  }
  absl::StatusOr<std::string> read_host_replica(const store::loading::ReplicaKey&, uint64_t,
                                                uint64_t length) override {
    // One byte short of what was asked. The filler would not parse as JSON, so parsing it
    // regardless would give a parse error instead of the DataLoss wanted. `length` must be at
    // least 1, as 0 - 1 would wrap around; the carrier of the test below is as long as a valid
    // manifest.
    return std::string(length - 1, '{');
  }
};

// A compact view that answers fewer bytes than the carrier holds is lost data, not a manifest
// to parse.
TEST(ServingManifestTest, AShortReadOfTheCompactViewIsDataLoss) {
  ShortHostReplicaStore store;
  // No disk source is given, which sends the read through the store's compact view and not the
  // directory reader.
  const ServingArtifactPreflightRequest request = make_serving_artifact_preflight_request(
      "mi2:a:b", index_with_carrier(valid_manifest().dump().size()), std::nullopt, std::nullopt,
      nullptr);
  EXPECT_EQ(preflight_serving_artifact(&store, request).status(),
            absl::DataLossError("serving manifest compact view returned a short read"));
}

// Carrier files are names of the artifact directory itself: a link (to a file anywhere) is refused
// rather than followed, and a length above the manifest limit is refused before any buffer.
TEST(ServingManifestTest, TheDirectoryCarrierIsReadOnlyFromTheDirectorysOwnFiles) {
  const std::filesystem::path outside = store::loader::testing::make_test_dir("serving-outside");
  // 64 bytes, more than the reads below ask for. Were the link followed, the read would succeed
  // with 's' bytes, so a refusal cannot be mistaken for a file that is too short.
  write_carrier_file(outside / "secret", std::string(64, 's'));

  const std::filesystem::path linked = store::loader::testing::make_test_dir("serving-linked");
  std::filesystem::create_symlink(outside / "secret", linked / "tensor.data");
  absl::StatusOr<std::string> single = read_serving_manifest_disk_carrier(linked, 0, 8);
  EXPECT_EQ(single.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StrContains(single.status().message(), "is a symbolic link"))
      << single.status();

  const std::filesystem::path parts = store::loader::testing::make_test_dir("serving-linked-parts");
  write_carrier_file(parts / "tensor.data_0", "0123456789");
  std::filesystem::create_symlink(outside / "secret", parts / "tensor.data_1");
  // The range 5 to 10 ends exactly where tensor.data_0 ends, so the linked part next to it is not
  // needed and does not spoil the read.
  EXPECT_EQ(read_serving_manifest_disk_carrier(parts, 5, 5).value_or(""), "56789");
  // Five bytes further the range enters tensor.data_1, and the link is refused there as it is for
  // the single file.
  EXPECT_EQ(read_serving_manifest_disk_carrier(parts, 5, 10).status().code(),
            absl::StatusCode::kFailedPrecondition);

  // One byte over 16 x 1024 x 1024 = 16777216. The directory holds far less than that and has a
  // link among its parts, yet the answer is about the limit, so the length is judged before the
  // files.
  absl::StatusOr<std::string> huge =
      read_serving_manifest_disk_carrier(parts, 0, kMaxServingManifestBytes + 1);
  EXPECT_EQ(huge.status().code(), absl::StatusCode::kFailedPrecondition);
  // The message matters here: a refused link has the same FailedPrecondition code, so the code
  // alone would not tell which check answered.
  EXPECT_EQ(huge.status().message(),
            "serving manifest tensor of 16777217 bytes exceeds the limit of 16777216 bytes");
}

}  // namespace
}  // namespace marrowgate::daemon

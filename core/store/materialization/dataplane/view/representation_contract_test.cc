#include "core/store/materialization/dataplane/view/representation_contract.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/store/materialization/dataplane/view/coordinate_selection.h"
#include "core/store/materialization/dataplane/view/representation_contract_json.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::view {
namespace {

// shape [2, 3], stride [3, 1], element_size 4, logical_offset 100, logical_length 24.
TensorSpec grid(std::vector<int64_t> stride = {3, 1}) {
  return TensorSpec{"g", {2, 3}, std::move(stride), "torch.float32", 100, 24, 0, 4};
}

CoordinateSelection axes(std::vector<AxisRange> a) { return CoordinateSelection{std::move(a), false}; }
const CoordinateSelection kWhole{};
const CoordinateSelection kScalar{{}, true};

TEST(CoordinateSelectionTest, ByteSpansOfTheGridExamples) {
  struct Case {
    const char* name;
    TensorSpec tensor;
    CoordinateSelection selection;
    std::vector<ByteSpan> want;
  };
  const Case cases[] = {
      {"no_axes", grid(), kWhole, {{100, 24}}},
      {"scalar", grid(), kScalar, {{100, 4}}},
      {"single_element", grid(), axes({{0, 1, 2}, {1, 2, 3}}), {{120, 4}}},
      {"one_row", grid(), axes({{0, 1, 2}}), {{112, 12}}},
      {"two_columns", grid(), axes({{1, 1, 3}}), {{104, 8}, {116, 8}}},
      {"everything_named", grid(), axes({{0, 0, 2}, {1, 0, 3}}), {{100, 24}}},
      {"column_major_whole", grid({1, 2}), kWhole, {{100, 24}}},
      {"column_major_element", grid({1, 2}), axes({{1, 2, 3}, {0, 1, 2}}), {{100 + 4 * 5, 4}}},
      {"unit_is_length", TensorSpec{"s", {}, {}, "x", 40, 8, 0, 0}, kScalar, {{40, 8}}},
      {"rows_merge", TensorSpec{"r", {4, 2}, {2, 1}, "x", 0, 8, 0, 1}, axes({{0, 1, 3}}), {{2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<ByteSpan>> spans = select_coordinate_byte_spans(c.tensor, c.selection);
    ASSERT_TRUE(spans.ok()) << spans.status();
    EXPECT_EQ(*spans, c.want);
  }
}

TEST(CoordinateSelectionTest, RefusedSpansAndCounts) {
  struct Case {
    const char* name;
    TensorSpec tensor;
    CoordinateSelection selection;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"column_major_row", grid({1, 2}), axes({{0, 1, 2}}), absl::StatusCode::kInvalidArgument,
       "multi-axis coordinates require row-major contiguous tensors"},
      {"no_unit", TensorSpec{"z", {}, {}, "x", 0, 0, 0, 0}, kScalar,
       absl::StatusCode::kInvalidArgument, "tensor requires non-zero element_size or logical_length"},
      {"offset_overflows", TensorSpec{"o", {2, 3}, {3, 1}, "x", UINT64_MAX - 10, 24, 0, 4},
       axes({{0, 1, 2}}), absl::StatusCode::kOutOfRange,
       "coordinate selection byte span overflows 64 bits"},
      {"whole_overflows", TensorSpec{"o", {2}, {1}, "x", UINT64_MAX - 10, 24, 0, 4}, kWhole,
       absl::StatusCode::kOutOfRange, "coordinate selection byte span overflows 64 bits"},
      {"rows_overflow", TensorSpec{"h", {4, int64_t{1} << 61}, {int64_t{1} << 61, 1}, "x", 0, 8, 0, 8},
       axes({{0, 1, 3}}), absl::StatusCode::kOutOfRange,
       "coordinate selection byte span overflows 64 bits"},
      {"unvalidated_axis", grid(), axes({{5, 0, 1}}), absl::StatusCode::kInvalidArgument,
       "coordinate selection is not valid for its tensor"},
      // A single element on a dimension the stride vector does not reach: indexed, the stride
      // would be read past the vector's end.
      {"dimension_without_stride", TensorSpec{"t", {2, 3}, {3}, "x", 0, 24, 0, 4},
       axes({{0, 1, 2}, {1, 2, 3}}), absl::StatusCode::kInvalidArgument,
       "coordinate selection names a dimension without stride"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<ByteSpan>> spans = select_coordinate_byte_spans(c.tensor, c.selection);
    EXPECT_EQ(spans.status().code(), c.code);
    EXPECT_EQ(spans.status().message(), c.message);
  }
  EXPECT_EQ(*tensor_element_count({2, 3, 4}, 1), 12u);
  EXPECT_EQ(*tensor_element_count({2, 3}, 2), 1u);
  EXPECT_EQ(*tensor_element_count({INT64_MAX, INT64_MAX, 0}, 0), 0u);
  EXPECT_EQ(tensor_element_count({0, -1}, 0).status().message(), "negative tensor dimension is invalid");
  EXPECT_EQ(tensor_element_count({INT64_MAX, INT64_MAX}, 0).status().code(),
            absl::StatusCode::kOutOfRange);
}

TEST(CoordinateSelectionTest, Validation) {
  const TensorSpec rank0{"s", {}, {}, "x", 0, 4, 0, 4};
  struct Case {
    const char* name;
    TensorSpec tensor;
    CoordinateSelection selection;
    const char* message;  // "" for valid
  };
  const Case cases[] = {
      {"whole", grid(), kWhole, ""},
      {"scalar_any_rank", grid(), kScalar, ""},
      {"scalar_with_axes", grid(), CoordinateSelection{{{0, 0, 1}}, true},
       "destination scalar selection must not carry axes"},
      {"dim_out_of_bounds", grid(), axes({{2, 0, 1}}), "destination range dim out of bounds"},
      {"negative_dim", grid(), axes({{-1, 0, 1}}), "destination range dim out of bounds"},
      {"empty_range", grid(), axes({{0, 1, 1}}), "destination range bounds invalid"},
      {"past_extent", grid(), axes({{1, 0, 4}}), "destination range bounds invalid"},
      {"negative_start", grid(), axes({{1, -1, 2}}), "destination range bounds invalid"},
      {"duplicate", grid(), axes({{1, 0, 1}, {1, 1, 2}}), "destination contains duplicate axis"},
      {"rank0_axis", rank0, axes({{0, 0, 1}}), "destination range requires tensor rank > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = validate_coordinate_selection(c.selection, c.tensor, "destination");
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(s.ok(), std::string(c.message).empty());
  }
  EXPECT_TRUE(kScalar.addresses_single_element(rank0));
  EXPECT_FALSE(kScalar.addresses_single_element(grid()));
  EXPECT_TRUE(kWhole.addresses_single_element(rank0));
  EXPECT_TRUE(axes({{1, 7, 8}, {0, 0, 1}}).addresses_single_element(grid()));
  EXPECT_FALSE(axes({{1, 0, 1}, {1, 1, 2}}).addresses_single_element(grid()));
  EXPECT_FALSE(axes({{0, 0, 1}}).addresses_single_element(grid()));
}

TEST(IdentityDocumentTest, WritesCompactSortedAsciiText) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "w", R"("w")"},
      {"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"control", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"delete", "\x7f", R"("\u007f")"},
      {"latin", "w\xc3\xa9", R"("w\u00e9")"},
      {"bmp", "\xe2\x82\xac", R"("\u20ac")"},
      {"astral", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"slash_kept", "a/b", R"("a/b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(write_identity_document(nlohmann::json(c.text), &out));
    EXPECT_EQ(out, c.want);
  }
  const std::string bad[] = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};
  for (const std::string& b : bad) {
    std::string out;
    EXPECT_FALSE(write_identity_document(nlohmann::json::binary({}), &out));
    nlohmann::json j;
    j["k"] = b;  // nlohmann stores the bytes as they are
    EXPECT_FALSE(write_identity_document(j, &out)) << b;
  }
  std::string out;
  ASSERT_TRUE(write_identity_document(
      nlohmann::json{{"b", -3}, {"a", nlohmann::json::array({1u, true, nullptr})}, {"B", "x"}},
      &out));
  EXPECT_EQ(out, R"({"B":"x","a":[1,true,null],"b":-3})");
}

std::string multihash_of(const std::string& bytes) {
  return common::encode_multihash(common::sha256(bytes.data(), bytes.size()));
}

RepresentationContract base_contract() {
  RepresentationContract c;
  c.source_byte_space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  c.source_byte_space.set_id("art\xc3\xa9");
  c.family = "ephemeral_into_target";
  return c;
}

TensorSpec spec(const std::string& name, std::vector<int64_t> shape, uint64_t offset = 0) {
  TensorSpec s{name, shape, {}, "torch.float16", offset, 0, 0, 2};
  s.stride.resize(shape.size());
  int64_t p = 1;
  for (size_t k = shape.size(); k-- > 0;) s.stride[k] = p, p *= shape[k];
  s.logical_length = static_cast<uint64_t>(p) * 2;
  return s;
}

TensorBinding copy(const std::string& name, std::vector<int64_t> shape, uint64_t offset = 0) {
  TensorBinding b;
  b.dst_name = name;
  b.dst_spec = spec(name, shape, offset);
  b.sources.push_back(SourceFragment{spec(name, shape, 1000 + offset), kWhole, kWhole,
                                     FragmentRole::kDefault});
  return b;
}

TEST(RepresentationContractTest, DocumentsAreFixedByteForByte) {
  RepresentationContract c = base_contract();
  c.tensor_bindings.push_back(copy("w", {2, 3}));
  EXPECT_EQ(hash_versioned_document(kTensorSchemaId, "{}"),
            multihash_of(std::string("marrowgate.representation.tensor_schema.v1\n{}")));
  const std::string w_schema = *compute_tensor_schema_hash(c);
  EXPECT_EQ(w_schema,
            multihash_of(std::string(kTensorSchemaId) + "\n" +
                         R"({"tensors":[{"dtype":"torch.float16","element_size":2,"name":"w","shape":[2,3],"stride":[3,1]}]})"));

  // The whole contract, with a non-ASCII name, a fill rule, a topology and a residual map.
  TensorBinding fill;
  fill.dst_name = "\xc3\xa9t\xc3\xa9";
  fill.dst_spec = spec(fill.dst_name, {4}, 64);
  fill.op_kind = BindingOpKind::kConstFill;
  fill.coverage_kind = CoverageKind::kPartialWithResidualFallback;
  fill.fill_rule = FillRule{{0, 255}, axes({{0, 1, 3}})};
  c.tensor_bindings.push_back(fill);
  c.logical_topology = LogicalTopology{"tp", "1", {{"x", -2}}};
  c.realization_kind = RealizationKind::kLocalSealThenPromote;
  c.residual_fallback_map = {8, 1, {{loader::ByteRangeSegmentKind::kPad, 0, 8, 0, 0}}};
  c.tensor_schema_hash = "bschema";
  const std::string want =
      std::string(kRepresentationContractId) + "\n" +
      R"({"residual_fallback_map":{"num_sources":1,"segments":[{"dst_offset":0,"kind":"pad","length":8,"source_index":0,"src_offset":0}],"total_bytes":8},)"
      R"("source_byte_space":{"id":"art\u00e9","kind":1},)"
      R"("target_representation":{"family":"ephemeral_into_target","logical_topology":{"dimensions":[{"name":"x","size":-2}],"family":"tp","version":"1"},"realization_kind":"local_seal_then_promote"},)"
      R"("tensor_bindings":[)"
      R"({"coverage_kind":"exact","dst_name":"w","dst_spec":{"dtype":"torch.float16","element_size":2,"logical_length":12,"logical_offset":0,"name":"w","shape":[2,3],"storage_offset":0,"stride":[3,1]},"fill_rule":null,"op_kind":"exact_copy",)"
      R"("sources":[{"destination_range":{"axes":[],"selects_scalar":false},"role":"default","source_range":{"axes":[],"selects_scalar":false},"source_spec":{"dtype":"torch.float16","element_size":2,"logical_length":12,"logical_offset":1000,"name":"w","shape":[2,3],"storage_offset":0,"stride":[3,1]}}]},)"
      R"({"coverage_kind":"partial_with_residual_fallback","dst_name":"\u00e9t\u00e9","dst_spec":{"dtype":"torch.float16","element_size":2,"logical_length":8,"logical_offset":64,"name":"\u00e9t\u00e9","shape":[4],"storage_offset":0,"stride":[1]},)"
      R"("fill_rule":{"constant_value":[0,255],"destination_range":{"axes":[{"dim":0,"end":3,"start":1}],"selects_scalar":false}},"op_kind":"const_fill","sources":[]}],)"
      R"("tensor_schema_hash":"bschema"})";
  EXPECT_EQ(*compute_representation_contract_hash(c), multihash_of(want));

  // Where the bytes lie changes the contract, not the schema.
  RepresentationContract moved = c;
  moved.tensor_bindings[0].dst_spec.logical_offset = 8;
  EXPECT_EQ(*compute_tensor_schema_hash(moved), *compute_tensor_schema_hash(c));
  EXPECT_NE(*compute_representation_contract_hash(moved), *compute_representation_contract_hash(c));

  // No bindings: an empty "tensors" array; one tensor named twice keeps the first spec.
  EXPECT_EQ(*compute_tensor_schema_hash(base_contract()),
            multihash_of(std::string(kTensorSchemaId) + "\n" + R"({"tensors":[]})"));
  RepresentationContract twice = base_contract();
  twice.tensor_bindings = {copy("w", {2, 3}), copy("w", {6})};
  twice.tensor_bindings[1].dst_spec.logical_offset = 12;
  EXPECT_EQ(*compute_tensor_schema_hash(twice), w_schema);
}

TEST(RepresentationContractTest, ValidationRules) {
  auto with = [](auto edit) {
    RepresentationContract c = base_contract();
    c.tensor_bindings.push_back(copy("w", {2, 3}));
    edit(c);
    return c;
  };
  TensorBinding scalar = copy("s", {});
  scalar.op_kind = BindingOpKind::kScalarFromSource;
  scalar.sources[0].source_spec = spec("src", {4});
  scalar.sources[0].source_range = axes({{0, 2, 3}});
  struct Case {
    const char* name;
    RepresentationContract contract;
    const char* message;
  };
  const Case cases[] = {
      {"valid", with([](RepresentationContract&) {}), ""},
      {"empty_id_is_fine", with([](RepresentationContract& c) { c.source_byte_space.set_id(""); }),
       ""},
      {"no_kind",
       with([](RepresentationContract& c) {
         c.source_byte_space.set_kind(common::v1::BYTE_SPACE_KIND_UNSPECIFIED);
       }),
       "representation contract requires source_byte_space.kind"},
      {"no_family", with([](RepresentationContract& c) { c.family.clear(); }),
       "representation contract requires target_representation.family"},
      {"no_dst_name", with([](RepresentationContract& c) { c.tensor_bindings[0].dst_name.clear(); }),
       "representation binding requires dst_name"},
      {"no_spec_name",
       with([](RepresentationContract& c) { c.tensor_bindings[0].dst_spec.name.clear(); }),
       "binding w requires dst_spec.name"},
      {"spec_name_differs",
       with([](RepresentationContract& c) { c.tensor_bindings[0].dst_spec.name = "v"; }),
       "binding w dst_spec.name mismatch"},
      {"bad_source_range",
       with([](RepresentationContract& c) {
         c.tensor_bindings[0].sources[0].source_range = axes({{3, 0, 1}});
       }),
       "source range dim out of bounds"},
      {"no_fragments",
       with([](RepresentationContract& c) { c.tensor_bindings[0].sources.clear(); }),
       "binding w requires source fragments"},
      {"scalar_ok", with([&](RepresentationContract& c) { c.tensor_bindings = {scalar}; }), ""},
      {"scalar_two_fragments",
       with([&](RepresentationContract& c) {
         c.tensor_bindings = {scalar};
         c.tensor_bindings[0].sources.push_back(scalar.sources[0]);
       }),
       "binding s scalar-from-source requires exactly one source fragment"},
      {"scalar_not_single",
       with([&](RepresentationContract& c) {
         c.tensor_bindings = {scalar};
         c.tensor_bindings[0].sources[0].source_range = axes({{0, 1, 3}});
       }),
       "binding s scalar-from-source requires a single source element"},
      {"fill_missing",
       with([](RepresentationContract& c) {
         c.tensor_bindings[0].op_kind = BindingOpKind::kConstFill;
       }),
       "binding w const fill requires fill_rule"},
      {"fill_with_sources",
       with([](RepresentationContract& c) {
         c.tensor_bindings[0].op_kind = BindingOpKind::kConstFill;
         c.tensor_bindings[0].fill_rule = FillRule{{1}, kWhole};
       }),
       "binding w const fill forbids sources"},
      {"fill_range_checked_on_any_kind",
       with([](RepresentationContract& c) {
         c.tensor_bindings[0].fill_rule = FillRule{{1}, axes({{0, 0, 9}})};
       }),
       "destination range bounds invalid"},
      {"fill_overlaps_fragment",
       with([](RepresentationContract& c) {
         c.tensor_bindings[0].sources[0].destination_range = axes({{0, 0, 1}});
         c.tensor_bindings[0].fill_rule = FillRule{{1}, axes({{0, 0, 2}, {1, 2, 3}})};
       }),
       "binding w has overlapping destination spans"},
      {"touching_rows_pass",
       with([](RepresentationContract& c) {
         SourceFragment f = c.tensor_bindings[0].sources[0];
         c.tensor_bindings[0].sources[0].destination_range = axes({{0, 0, 1}});
         f.destination_range = axes({{0, 1, 2}});
         c.tensor_bindings[0].sources.push_back(f);
       }),
       ""},
      // Only one binding's own spans are compared: two bindings of one tensor may overlap.
      {"overlap_across_bindings",
       with([](RepresentationContract& c) {
         c.tensor_bindings[0].sources[0].destination_range = axes({{0, 0, 1}});
         TensorBinding second = c.tensor_bindings[0];
         second.sources[0].destination_range = axes({{0, 0, 2}, {1, 1, 2}});
         c.tensor_bindings.push_back(second);
       }),
       ""},
      {"invalid_utf8",
       with([](RepresentationContract& c) { c.family = "fam\xff"; }),
       "representation contract text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = validate_representation_contract(c.contract);
    EXPECT_EQ(s.message(), c.message);
    if (!s.ok()) {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(compute_tensor_schema_hash(c.contract).status(), s);
      EXPECT_EQ(compute_representation_contract_hash(c.contract).status(), s);
    }
  }
}

// A contract with three destinations, several fragments each, and two fills of one tensor that
// differ only in their pattern (equal under every key but the last).
RepresentationContract rich_contract() {
  RepresentationContract c = base_contract();
  TensorBinding concat = copy("cat", {4, 2});
  concat.op_kind = BindingOpKind::kConcat;
  concat.sources.clear();
  for (int k = 0; k < 4; ++k) {
    concat.sources.push_back(SourceFragment{spec(k % 2 ? "b" : "a", {2, 2}, 100 * k),
                                            axes({{0, k / 2, k / 2 + 1}}), axes({{0, k, k + 1}}),
                                            FragmentRole::kConcat});
  }
  c.tensor_bindings.push_back(concat);
  c.tensor_bindings.push_back(copy("w", {3}));
  for (uint8_t v : {7, 3}) {
    TensorBinding fill;
    fill.dst_name = "z";
    fill.dst_spec = spec("z", {8});
    fill.op_kind = BindingOpKind::kConstFill;
    fill.fill_rule = FillRule{{v}, axes({{0, v == 7 ? 0 : 4, v == 7 ? 4 : 8}})};
    c.tensor_bindings.push_back(fill);
  }
  c.logical_topology = LogicalTopology{"tp", "1", {{"y", 2}, {"x", 4}, {"x", 1}}};
  return c;
}

TEST(NormalizeRepresentationContractTest, OrderIsCanonicalWhateverTheBuilderOrder) {
  absl::StatusOr<RepresentationContract> a = normalize_representation_contract(rich_contract(), true);
  ASSERT_TRUE(a.ok()) << a.status();
  ASSERT_EQ(a->tensor_bindings.size(), 4u);
  EXPECT_EQ(a->tensor_bindings[0].dst_name, "cat");
  EXPECT_EQ(a->tensor_bindings[1].dst_name, "w");
  EXPECT_EQ(a->tensor_bindings[2].dst_name, "z");
  EXPECT_EQ(a->logical_topology->dimensions,
            (std::vector<TopologyDimension>{{"x", 1}, {"x", 4}, {"y", 2}}));
  EXPECT_EQ(a->tensor_bindings[0].sources[0].source_spec.name, "a");
  EXPECT_EQ(a->tensor_bindings[0].sources[2].source_spec.name, "b");
  EXPECT_EQ(a->tensor_schema_hash, *compute_tensor_schema_hash(*a));
  EXPECT_EQ(a->representation_contract_hash, *compute_representation_contract_hash(*a));

  RepresentationContract shuffled = rich_contract();
  std::reverse(shuffled.tensor_bindings.begin(), shuffled.tensor_bindings.end());
  for (TensorBinding& b : shuffled.tensor_bindings) std::reverse(b.sources.begin(), b.sources.end());
  std::swap(shuffled.tensor_bindings[0], shuffled.tensor_bindings[1]);
  absl::StatusOr<RepresentationContract> b = normalize_representation_contract(shuffled, true);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->tensor_bindings, a->tensor_bindings);
  EXPECT_EQ(b->representation_contract_hash, a->representation_contract_hash);

  // Without hashes: validated and cleared.
  RepresentationContract stale = rich_contract();
  stale.tensor_schema_hash = "old";
  stale.representation_contract_hash = "old";
  absl::StatusOr<RepresentationContract> cleared = normalize_representation_contract(stale, false);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->tensor_schema_hash.empty());
  EXPECT_TRUE(cleared->representation_contract_hash.empty());
  stale.family.clear();
  EXPECT_EQ(normalize_representation_contract(stale, false).status().message(),
            "representation contract requires target_representation.family");
  EXPECT_EQ(normalize_representation_contract(stale, true).status().message(),
            "representation contract requires target_representation.family");

  // Bindings of one tensor: op kind, then coverage, then fragment count.
  RepresentationContract same = base_contract();
  TensorBinding x2 = copy("t", {4});
  x2.sources[0].destination_range = axes({{0, 0, 1}});
  SourceFragment more = x2.sources[0];
  more.destination_range = axes({{0, 1, 2}});
  x2.sources.push_back(more);
  TensorBinding x1 = copy("t", {4});
  x1.sources[0].destination_range = axes({{0, 2, 3}});
  TensorBinding partial = x1;
  partial.coverage_kind = CoverageKind::kPartialWithResidualFallback;
  partial.sources[0].destination_range = axes({{0, 3, 4}});
  same.tensor_bindings = {partial, x2, x1};
  absl::StatusOr<RepresentationContract> ordered = normalize_representation_contract(same, false);
  ASSERT_TRUE(ordered.ok()) << ordered.status();
  EXPECT_EQ(ordered->tensor_bindings[0], x1);
  EXPECT_EQ(ordered->tensor_bindings[1], x2);
  EXPECT_EQ(ordered->tensor_bindings[2], partial);
}

// A pair of fragments equal under every key of the fragment order does not decide the order of
// their bindings, however their other fields differ: the next pair does.
TEST(NormalizeRepresentationContractTest, FragmentsTiedUnderTheKeysPassTheBindingOrderOn) {
  TensorBinding a = copy("t", {4});
  a.sources[0].destination_range = axes({{0, 0, 1}});
  SourceFragment second = a.sources[0];
  second.destination_range = axes({{0, 3, 4}});
  a.sources.push_back(second);
  TensorBinding b = a;
  a.sources[0].source_spec.dtype = "torch.bfloat16";  // a's first fragment comes first by text
  b.sources[1].destination_range = axes({{0, 2, 3}});  // b's second fragment comes first by key

  EXPECT_FALSE(fragment_less(a.sources[0], b.sources[0]));
  EXPECT_FALSE(fragment_less(b.sources[0], a.sources[0]));
  EXPECT_TRUE(fragment_less(b.sources[1], a.sources[1]));
  EXPECT_TRUE(binding_less(b, a));
  EXPECT_FALSE(binding_less(a, b));

  RepresentationContract c = base_contract();
  c.tensor_bindings = {a, b};
  absl::StatusOr<RepresentationContract> sorted = normalize_representation_contract(c, true);
  ASSERT_TRUE(sorted.ok()) << sorted.status();
  ASSERT_EQ(sorted->tensor_bindings.size(), 2u);
  EXPECT_EQ(sorted->tensor_bindings[0], b);
  EXPECT_EQ(sorted->tensor_bindings[1], a);
}

TEST(NormalizeRepresentationContractTest, ResidualMap) {
  RepresentationContract c = base_contract();
  c.residual_fallback_map = {0, 2, {}};
  absl::StatusOr<RepresentationContract> empty = normalize_representation_contract(c, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->residual_fallback_map.num_sources, 0u);

  c.residual_fallback_map = {8, 1, {{loader::ByteRangeSegmentKind::kSource, 4, 4, 104, 0},
                                    {loader::ByteRangeSegmentKind::kSource, 0, 4, 100, 0}}};
  absl::StatusOr<RepresentationContract> merged = normalize_representation_contract(c, true);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->residual_fallback_map.segments.size(), 1u);

  c.residual_fallback_map = {0, 1, {{loader::ByteRangeSegmentKind::kPad, 0, 0, 0, 0}}};
  EXPECT_EQ(normalize_representation_contract(c, true).status().message(),
            "byte range map total_bytes is zero with non-empty segments");
}

}  // namespace
}  // namespace marrowgate::store::materialization::view

/*
 * Feeds plans and requests written as protobuf text to the validators and checks which ones they
 * accept, then pins the value of index_fingerprint. The table tests parse each case's string with
 * parse_text, run one validator and compare ok() with the case's valid flag, with SCOPED_TRACE
 * putting the case name into a failure. The copy plan tests share a fixture whose source and
 * destination maps stand for the tensors that a plan may name. A plan is judged against the maps
 * as they are at the call, so the order in which a test edits them matters.
 */
#include "marrowgate/daemon/v2/rules/copy_plan_rules.h"

#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

// Source and destination get the same default dtype, so a plan fails on dtype only where a test
// changes it. Fields not set here keep PlanTensor's defaults; a test that needs a narrowing or a
// missing base offset sets it afterwards.
PlanTensor tensor(std::vector<int64_t> shape, std::string dtype = "torch.float16") {
  PlanTensor t;
  t.shape = std::move(shape);
  t.dtype = std::move(dtype);
  return t;
}

// Sources: w [10, 6], s (scalar), v [10] whose selected view narrows it to [2, 8).
// Destinations: d [10, 6], e [10, 3], z (scalar), n [6].
class CopyPlanTest : public ::testing::Test {
 protected:
  // Only d starts out as a destination. The test that needs e, n or z adds it itself, because a
  // destination that no entry writes makes the whole plan invalid.
  CopyPlanTest() {
    sources_["w"] = tensor({10, 6});
    sources_["s"] = tensor({});
    PlanTensor v = tensor({10});
    // The shape of v stays [10] and ranges on it count in those full coordinates: 2 to 8 is
    // accepted below, while 1 to 7 is refused although it has the same length.
    v.narrowing = PlanTensor::Narrowing{0, 2, 8};
    sources_["v"] = v;
    destinations_["d"] = tensor({10, 6});
  }
  // Reads both maps at the moment of the call, so a test can change destinations_ between two
  // checks and reuse the same plan text.
  absl::Status check(const std::string& plan) {
    return validate_copy_plan(parse_text<v2::CopyPlan>(plan), sources_, destinations_);
  }
  PlanTensors sources_;
  PlanTensors destinations_;
};

// Tiling means that the entries for d cover its 10 rows once each, with no row missing and none
// written twice. Both w and d are [10, 6], so equal source and destination ranges have equal
// shapes.
TEST_F(CopyPlanTest, DestinationsAreTiledExactly) {
  struct Case {
    const char* name;
    const char* plan;
    bool valid;
  };
  // A range without dim means dimension 0. Tiles 0 to 4 and 4 to 10 meet exactly; starting the
  // second at 3 writes row 3 twice, and starting it at 5 leaves row 4 unwritten. In shape_mismatch
  // a [4, 6] piece of w meets the whole [10, 6] of d. In mixed_dims each range is valid alone, but
  // one destination is cut along two dimensions.
  const Case cases[] = {
      {"whole_tensor", R"(entries { ckpt_name: "w" dst_name: "d" })", true},
      {"two_tiles",
       R"(entries { ckpt_name: "w" ckpt_range { start: 0 end: 4 } dst_name: "d" dst_range { start: 0 end: 4 } }
          entries { ckpt_name: "w" ckpt_range { start: 4 end: 10 } dst_name: "d" dst_range { start: 4 end: 10 } })",
       true},
      {"overlap",
       R"(entries { ckpt_name: "w" ckpt_range { start: 0 end: 4 } dst_name: "d" dst_range { start: 0 end: 4 } }
          entries { ckpt_name: "w" ckpt_range { start: 3 end: 10 } dst_name: "d" dst_range { start: 3 end: 10 } })",
       false},
      {"gap",
       R"(entries { ckpt_name: "w" ckpt_range { start: 0 end: 4 } dst_name: "d" dst_range { start: 0 end: 4 } }
          entries { ckpt_name: "w" ckpt_range { start: 5 end: 10 } dst_name: "d" dst_range { start: 5 end: 10 } })",
       false},
      {"short",
       R"(entries { ckpt_name: "w" ckpt_range { start: 0 end: 4 } dst_name: "d" dst_range { start: 0 end: 4 } })",
       false},
      {"mixed_dims",
       R"(entries { ckpt_name: "w" ckpt_range { start: 0 end: 5 } dst_name: "d" dst_range { start: 0 end: 5 } }
          entries { ckpt_name: "w" ckpt_range { dim: 1 start: 0 end: 6 } dst_name: "d" dst_range { dim: 1 start: 0 end: 6 } })",
       false},
      {"dim_two",
       R"(entries { ckpt_name: "w" ckpt_range { dim: 2 start: 0 end: 1 } dst_name: "d" })", false},
      {"dims_differ",
       R"(entries { ckpt_name: "w" ckpt_range { dim: 0 start: 0 end: 10 } dst_name: "d" dst_range { dim: 1 start: 0 end: 6 } })",
       false},
      {"empty_range", R"(entries { ckpt_name: "w" ckpt_range { start: 3 end: 3 } dst_name: "d" })",
       false},
      {"range_past_extent",
       R"(entries { ckpt_name: "w" ckpt_range { start: 0 end: 11 } dst_name: "d" })", false},
      {"shape_mismatch",
       R"(entries { ckpt_name: "w" ckpt_range { start: 0 end: 4 } dst_name: "d" })", false},
      {"unknown_source", R"(entries { ckpt_name: "x" dst_name: "d" })", false},
      {"missing_dst_name", R"(entries { ckpt_name: "w" })", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable so that a failed expectation can print the validator's message.
    const absl::Status s = check(c.plan);
    EXPECT_EQ(s.ok(), c.valid) << s;
    // A refused plan must also carry InvalidArgument, so a refusal with some other code fails the
    // test.
    if (!s.ok()) {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

// Runs one-off plans against destinations that are replaced step by step. Each refused plan is
// built to break a single rule, so the steps around it must leave the rest of the setup valid.
TEST_F(CopyPlanTest, DimensionOneScalarsAndViews) {
  // Removes d, which the next plan does not write; left in place, it would make that plan invalid
  // for a reason unrelated to the columns.
  destinations_.clear();
  destinations_["e"] = tensor({10, 3});
  // Columns 0..3 of w into e along dimension 1.
  EXPECT_TRUE(
      check(R"(entries { ckpt_name: "w" ckpt_range { dim: 1 start: 0 end: 3 } dst_name: "e" })")
          .ok());

  destinations_.clear();
  // Six elements, the length of the narrowed part of v: 8 - 2 = 6.
  destinations_["n"] = tensor({6});
  EXPECT_FALSE(
      check(R"(entries { ckpt_name: "v" ckpt_range { dim: 1 start: 0 end: 6 } dst_name: "n" })")
          .ok())
      << "dim 1 on a one-dimensional tensor";
  // The range equals the narrowed bounds and its six elements fill n.
  EXPECT_TRUE(
      check(R"(entries { ckpt_name: "v" ckpt_range { start: 2 end: 8 } dst_name: "n" })").ok());
  // Also six elements long, so the shape fits n; only the start, 1, lies below the narrowed start
  // of 2.
  EXPECT_FALSE(
      check(R"(entries { ckpt_name: "v" ckpt_range { start: 1 end: 7 } dst_name: "n" })").ok())
      << "outside the narrowed bounds";
  // With n as long as the full v, the shapes agree, which leaves the absent range as the cause of
  // the refusal.
  destinations_["n"] = tensor({10});
  EXPECT_FALSE(check(R"(entries { ckpt_name: "v" dst_name: "n" })").ok())
      << "a narrowed source needs a range";

  destinations_.clear();
  destinations_["z"] = tensor({});
  // A scalar has no dimension to cut, so one entry without ranges covers it.
  EXPECT_TRUE(check(R"(entries { ckpt_name: "s" dst_name: "z" })").ok());
  // The second entry writes z again, which counts as an overlap even for a single element.
  EXPECT_FALSE(
      check(R"(entries { ckpt_name: "s" dst_name: "z" } entries { ckpt_name: "s" dst_name: "z" })")
          .ok());
  // A range needs a dimension, and a scalar has none, not even for 0 to 1.
  EXPECT_FALSE(
      check(R"(entries { ckpt_name: "s" dst_name: "z" dst_range { start: 0 end: 1 } })").ok());

  // Source s stays torch.float16, so shapes still match and only the dtype differs.
  destinations_["z"].dtype = "torch.float32";
  EXPECT_FALSE(check(R"(entries { ckpt_name: "s" dst_name: "z" })").ok()) << "dtype mismatch";
  // Restores the default dtype first, so that the missing base offset is the only thing wrong with
  // z.
  destinations_["z"] = tensor({});
  destinations_["z"].has_base_offset = false;
  EXPECT_FALSE(check(R"(entries { ckpt_name: "s" dst_name: "z" })").ok()) << "no base offset";
  destinations_["z"] = tensor({});
  // The plan writes z correctly; it is refused because this second destination gets no data.
  destinations_["unwritten"] = tensor({2});
  EXPECT_FALSE(check(R"(entries { ckpt_name: "s" dst_name: "z" })").ok())
      << "unwritten destination";
}

// Coverage is counted here in row-major elements of d, which is [4, 3] and so has elements 0 to
// 12. Entries must form contiguous spans that follow one another from start to end. The rules for
// each op_kind are tested in the same table.
TEST(BindingRealizationPlanTest, EntryRulesAndContiguousCoverage) {
  PlanTensors sources;
  sources["w"] = tensor({4, 3});
  PlanTensors destinations;
  destinations["d"] = tensor({4, 3});
  struct Case {
    const char* name;
    const char* plan;
    bool valid;
  };
  // In fill_rows_and_copy the first entry fills elements 0 to 3, and the second spreads the one
  // element w[1, 2] over elements 3 to 12. Column 0 alone is elements 0, 3, 6 and 9, hence not one
  // span, whereas parts of a single row are: 0 to 2, 2 to 3, then 3 to 12. The fill value is two
  // bytes, the size of one float16 element. A scalar fill has to pin down every source dimension,
  // so one range for a two-dimensional w is too few.
  const Case cases[] = {
      {"copy_whole",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_COPY source_name: "w" dst_name: "d" })",
       true},
      {"fill_rows_and_copy",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL fill_value: "\0\0" dst_name: "d"
                    dst_ranges { start: 0 end: 1 } }
          entries { op_kind: BINDING_REALIZATION_OP_KIND_SCALAR_FILL source_name: "w" dst_name: "d"
                    source_ranges { dim: 0 start: 1 end: 2 } source_ranges { dim: 1 start: 2 end: 3 }
                    dst_ranges { start: 1 end: 4 } })",
       true},
      {"unspecified_kind", R"(entries { source_name: "w" dst_name: "d" })", false},
      {"no_entries", "", false},
      {"const_fill_without_value",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL dst_name: "d" })", false},
      {"scalar_fill_short_ranges",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_SCALAR_FILL source_name: "w" dst_name: "d"
                    source_ranges { dim: 0 start: 1 end: 2 } })",
       false},
      {"gap",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL fill_value: "\0\0" dst_name: "d"
                    dst_ranges { start: 0 end: 1 } }
          entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL fill_value: "\0\0" dst_name: "d"
                    dst_ranges { start: 2 end: 4 } })",
       false},
      {"column_is_not_one_span",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL fill_value: "\0\0" dst_name: "d"
                    dst_ranges { dim: 1 start: 0 end: 1 } })",
       false},
      {"one_row_part_is_a_span",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL fill_value: "\0\0" dst_name: "d"
                    dst_ranges { dim: 0 start: 0 end: 1 } dst_ranges { dim: 1 start: 0 end: 2 } }
          entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL fill_value: "\0\0" dst_name: "d"
                    dst_ranges { dim: 0 start: 0 end: 1 } dst_ranges { dim: 1 start: 2 end: 3 } }
          entries { op_kind: BINDING_REALIZATION_OP_KIND_CONST_FILL fill_value: "\0\0" dst_name: "d"
                    dst_ranges { dim: 0 start: 1 end: 4 } })",
       true},
      {"copy_shape_mismatch",
       R"(entries { op_kind: BINDING_REALIZATION_OP_KIND_COPY source_name: "w" dst_name: "d"
                    source_ranges { start: 0 end: 2 } })",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s = validate_binding_realization_plan(
        parse_text<v2::BindingRealizationPlan>(c.plan), sources, destinations);
    EXPECT_EQ(s.ok(), c.valid) << s;
  }
}

// A spec is accepted when its strides are dense row-major and logical_length is the byte size: 2 *
// 3 elements of 2 bytes give 12.
TEST(MappedTensorSpecTest, ShapeStrideAndLength) {
  struct Case {
    const char* name;
    const char* spec;
    bool valid;
  };
  // The column_major case has the right byte count and fails on stride order alone; wrong_length
  // gives 6, the element count, in place of bytes. In zero_extent the length is 0 and agrees with
  // the shape, so the extent itself is refused. The overflowing shape has 2^32 * 2^32 = 2^64
  // elements, which does not fit in 64 bits.
  const Case cases[] = {
      {"row_major_fp16",
       R"(name: "t" shape: [2, 3] stride: [3, 1] dtype: "torch.float16" logical_length: 12)", true},
      {"column_major",
       R"(name: "t" shape: [2, 3] stride: [1, 2] dtype: "torch.float16" logical_length: 12)",
       false},
      {"wrong_length",
       R"(name: "t" shape: [2, 3] stride: [3, 1] dtype: "torch.float16" logical_length: 6)", false},
      {"storage_offset",
       R"(name: "t" shape: [2, 3] stride: [3, 1] dtype: "torch.float16" storage_offset: 2 logical_length: 12)",
       false},
      {"zero_extent", R"(name: "t" shape: [0] stride: [1] dtype: "torch.uint8")", false},
      {"unknown_dtype", R"(name: "t" shape: [1] stride: [1] dtype: "float16" logical_length: 2)",
       false},
      {"stride_count",
       R"(name: "t" shape: [1, 1] stride: [1] dtype: "torch.int8" logical_length: 1)", false},
      {"overflowing",
       R"(name: "t" shape: [4294967296, 4294967296] stride: [4294967296, 1] dtype: "torch.int8" logical_length: 1)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The validator takes a list, so each case gets a fresh one with a single spec, and no name
    // carries over between cases.
    google::protobuf::RepeatedPtrField<v2::MappedTensorSpec> specs;
    *specs.Add() = parse_text<v2::MappedTensorSpec>(c.spec);
    EXPECT_EQ(validate_mapped_tensor_specs(specs).ok(), c.valid);
  }
}

// Holds everything but the plan constant, so the outcome of a case depends on the text it adds.
TEST(MappedTargetRequestTest, CopyPlanVersionAndNames) {
  // A request that lacks only its copy_plan: tensor t takes 2 * 3 * 2 = 12 bytes, which fill
  // storage s and match the length in the layout's offsets.
  const std::string base =
      R"(selection { artifact_id: "mi2:a" } pid: 4 device_uuid: "GPU-0"
         target_layout { tensor_spec_kind: TENSOR_SPEC_KIND_OFFSETS
           storages { storage_id: "s" device_id: 0 storage_length: 12 cuda_ipc_handle: "h" }
           offsets { name: "t" storage_id: "s" logical_length: 12 } }
         dst_tensors { name: "t" shape: [2, 3] stride: [3, 1] dtype: "torch.float16" logical_length: 12 })";
  struct Case {
    const char* name;
    const char* extra;
    bool valid;
  };
  // An omitted version reads as 0 and is refused like 2. In extra_tensor the added dst_tensors
  // message is appended to the one in base, giving a tensor u that neither the layout nor the plan
  // names.
  const Case cases[] = {
      {"valid", R"(copy_plan { version: 1 entries { ckpt_name: "w" dst_name: "t" } })", true},
      {"version_zero", R"(copy_plan { entries { ckpt_name: "w" dst_name: "t" } })", false},
      {"version_two", R"(copy_plan { version: 2 entries { ckpt_name: "w" dst_name: "t" } })",
       false},
      {"no_entries", R"(copy_plan { version: 1 })", false},
      {"no_plan", "", false},
      {"extra_tensor",
       R"(copy_plan { version: 1 entries { ckpt_name: "w" dst_name: "t" } }
          dst_tensors { name: "u" shape: [1] stride: [1] dtype: "torch.int8" logical_length: 1 })",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The newline keeps the last token of base apart from the added fields.
    const auto request = parse_text<v2::MaterializeIntoMappedTargetRequest>(base + "\n" + c.extra);
    EXPECT_EQ(validate_mapped_target_request(request).ok(), c.valid);
  }
}

// The first eight digest bytes become one integer with the first byte on top, so the value does
// not depend on the byte order of the host.
TEST(IndexFingerprintTest, EmptyIsZeroAndOtherwiseBigEndianDigestPrefix) {
  // Zero is a special case, since the SHA-256 digest of empty input does not start with zero
  // bytes.
  EXPECT_EQ(index_fingerprint(""), 0u);
  // SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea.
  EXPECT_EQ(index_fingerprint("abc"), 0xba7816bf8f01cfeaull);
  EXPECT_EQ(index_fingerprint("{}"), index_fingerprint(std::string("{}")));
}

}  // namespace
}  // namespace marrowgate::daemon::wire

/*
 * Pins the behaviour of the JSON reader and writer for view specs. One test checks how accepted
 * text becomes a sorted map of ops plus a list of names. Two table-driven tests feed one text per
 * row to the parser and compare the status message or the single resulting op. The last test
 * writes specs, compares the text byte for byte, and reads one back through both parse functions.
 * No state is shared between tests, so they can run in any order.
 */
#include "core/store/runtime/metadata/view_spec.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::store::materialization::view {
namespace {

// The text lists w, B, e while the map iterates B, e, w, so source order must not show through.
// Unknown members, here extra and other, are ignored at op level and at the top level.
TEST(ViewSpecJsonTest, ParsesOpsInNameOrderAndTheSubset) {
  absl::StatusOr<ParsedViewSpec> spec = parse_view_spec_json(R"({
      "tensors": {
        "w": {"ops": [{"type": "narrow", "dim": 1, "start": -3, "length": 2.9, "dim0": 7}]},
        "B": {"ops": [{"type": "transpose", "dim0": 1, "dim1": 0, "extra": true}]},
        "e": {"ops": []}
      },
      "tensor_names": ["w", "B"],
      "other": null})");
  ASSERT_TRUE(spec.ok()) << spec.status();
  // Must stop the test on failure, since the iterator below is dereferenced three times without a
  // check against end().
  ASSERT_EQ(spec->tensors.size(), 3u);
  auto it = spec->tensors.begin();
  EXPECT_EQ(it->first, "B");  // byte-wise: upper case first
  EXPECT_EQ(it->second, (std::vector<ViewOp>{make_transpose_op(1, 0)}));
  ++it;
  EXPECT_EQ(it->first, "e");
  EXPECT_TRUE(it->second.empty());
  ++it;
  EXPECT_EQ(it->first, "w");
  // The fraction is truncated; the stray dim0 on a narrow is ignored.
  EXPECT_EQ(it->second, (std::vector<ViewOp>{make_narrow_op(1, -3, 2)}));
  // Names keep their array order and need not mention each tensor: e has an entry above but is
  // absent here.
  EXPECT_EQ(spec->tensor_names, (std::vector<std::string>{"w", "B"}));
}

// Several rows break two rules at once to fix the order of the checks. In tensors_beat_names both
// members have the wrong type and the message is about tensors; in byte_order_wins b comes first
// in the text, yet a is reported.
TEST(ViewSpecJsonTest, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // whole message, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"empty", "", "view_spec_json must not be empty"},
      {"trailing_comma", R"({"tensors":{},})", "Failed to parse view_spec_json: "},
      {"comment", "{\"tensors\":{}} // x", "Failed to parse view_spec_json: "},
      {"array", "[]", "view_spec_json must be an object"},
      // A caller's text, held to the document bounds before it is parsed.
      {"nested_too_deep",
       R"({"tensors":{},"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "view_spec_json nests containers deeper than 64 levels"},
      {"no_tensors", "{}", "view_spec_json.tensors must be an object"},
      {"tensors_beat_names", R"({"tensors":[],"tensor_names":7})",
       "view_spec_json.tensors must be an object"},
      {"names_beat_entries", R"({"tensors":{"a":1},"tensor_names":7})",
       "view_spec_json.tensor_names must be an array"},
      {"name_not_string", R"({"tensors":{},"tensor_names":["a",1,"a"]})",
       "view_spec_json.tensor_names entries must be strings"},
      {"duplicate_name", R"({"tensors":{},"tensor_names":["a","b","a"]})",
       "view_spec_json.tensor_names must not contain duplicates"},
      {"byte_order_wins", R"({"tensors":{"b":1,"a":2}})",
       "view_spec_json tensor entry must be object for a"},
      {"ops_missing", R"({"tensors":{"t":{}}})", "view_spec_json tensor ops must be array for t"},
      {"op_not_object", R"({"tensors":{"t":{"ops":[1]}}})",
       "view_spec_json op must be object for t"},
      {"type_missing", R"({"tensors":{"t":{"ops":[{"dim":0}]}}})",
       "view_spec_json op type must be string for t"},
      {"narrow_missing", R"({"tensors":{"t":{"ops":[{"type":"narrow","dim":0,"start":0}]}}})",
       "view_spec_json narrow op missing fields for t"},
      {"transpose_missing", R"({"tensors":{"t":{"ops":[{"type":"transpose","dim0":0}]}}})",
       "view_spec_json transpose op missing fields for t"},
      {"capital_type", R"({"tensors":{"t":{"ops":[{"type":"Narrow"}]}}})",
       "view_spec_json op type unsupported for t: Narrow"},
      {"dim_string",
       R"({"tensors":{"t":{"ops":[{"type":"narrow","dim":"0","start":0,"length":1}]}}})",
       "view_spec_json op field dim must be a number for t"},
      {"dim1_null", R"({"tensors":{"t":{"ops":[{"type":"transpose","dim0":0,"dim1":null}]}}})",
       "view_spec_json op field dim1 must be a number for t"},
      {"length_bool",
       R"({"tensors":{"t":{"ops":[{"type":"narrow","dim":0,"start":0,"length":true}]}}})",
       "view_spec_json op field length must be a number for t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ParsedViewSpec> got = parse_view_spec_json(c.text);
    // A wrong code ends the whole test, so the rows after it do not run. The message checks below
    // use EXPECT and let the loop go on.
    ASSERT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    // The parser's own detail follows such a prefix. Its wording is left open, but the size check
    // requires that some detail is there.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(std::string(got.status().message()).starts_with(c.want)) << got.status();
      EXPECT_GT(got.status().message().size(), c.want.size());
    } else {
      EXPECT_EQ(got.status().message(), c.want);
    }
  }
}

// Numbers are truncated toward zero, then must fit their field: no wrapping, no undefined
// conversion of a huge or negative double.
TEST(ViewSpecJsonTest, KeepsNumbersInsideTheirFields) {
  // The numbers are passed as text and pasted in unquoted, so a row controls the exact JSON
  // literal: 3e0 and 18446744073709551616.0 reach the parser as written.
  const auto narrow = [](const std::string& dim, const std::string& start,
                         const std::string& length) {
    return R"({"tensors":{"t":{"ops":[{"type":"narrow","dim":)" + dim + R"(,"start":)" + start +
           R"(,"length":)" + length + "}]}}}";
  };
  const auto out_of_range = [](const char* field) {
    return std::string("view_spec_json op field ") + field + " is out of range for t";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;  // empty: accepted with `want`
    // Left as {} in the refused rows, where it is not read.
    ViewOp want;
  };
  // Rows sit on both sides of each limit: dim 4294967295 is accepted and 4294967296 refused.
  // Truncation comes before the range check, so length -0.9 becomes 0 and passes while -1 fails.
  const Case cases[] = {
      {"largest", narrow("4294967295", "-9223372036854775808", "18446744073709551615"), "",
       make_narrow_op(UINT32_MAX, INT64_MIN, UINT64_MAX)},
      {"fractions", narrow("1.9", "-2.5", "3e0"), "", make_narrow_op(1, -2, 3)},
      {"negative_fraction_to_zero", narrow("-0.5", "0", "-0.9"), "", make_narrow_op(0, 0, 0)},
      {"dim_past_32_bits", narrow("4294967296", "0", "1"), out_of_range("dim"), {}},
      {"dim_negative", narrow("-1", "0", "1"), out_of_range("dim"), {}},
      {"start_past_int64", narrow("0", "9223372036854775808", "1"), out_of_range("start"), {}},
      {"start_huge_double", narrow("0", "1e300", "1"), out_of_range("start"), {}},
      {"length_negative", narrow("0", "0", "-1"), out_of_range("length"), {}},
      {"length_2_pow_64", narrow("0", "0", "18446744073709551616.0"), out_of_range("length"), {}},
      {"dim0_negative",
       R"({"tensors":{"t":{"ops":[{"type":"transpose","dim0":-2,"dim1":0}]}}})",
       out_of_range("dim0"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ParsedViewSpec> got = parse_view_spec_json(c.text);
    if (c.want_error.empty()) {
      // Has to stop here on failure, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->tensors.at("t"), (std::vector<ViewOp>{c.want}));
    } else {
      EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(got.status().message(), c.want_error);
    }
  }
}

TEST(ViewSpecJsonTest, SerializesCompactSortedAndReadsBack) {
  // An empty name list leaves out the tensor_names member altogether, while tensors is written
  // even when empty, as the parser requires it.
  EXPECT_EQ(view_spec_to_json({{"w", {make_narrow_op(0, 4, 8)}}}, {}),
            R"({"tensors":{"w":{"ops":[{"dim":0,"length":8,"start":4,"type":"narrow"}]}}})");
  EXPECT_EQ(view_spec_to_json({}, {}), R"({"tensors":{}})");

  // The first name holds a quote, a backslash, a newline, a control byte and a two-byte UTF-8
  // character. The first four must come out escaped and the UTF-8 bytes unchanged. The second
  // entry carries the integer limits, which a detour through double would alter.
  const ViewOpsByTensor ops = {
      {"b\"q\\\n\x01\xc3\xa9", {make_transpose_op(2, 0), make_transpose_op(0, 1)}},
      {"a", {make_narrow_op(UINT32_MAX, INT64_MIN, UINT64_MAX)}},
      {"empty", {}},
  };
  // Deliberately unsorted: the array must keep this order although the object keys are sorted.
  const std::vector<std::string> names = {"empty", "a"};
  const std::string text = view_spec_to_json(ops, names);
  EXPECT_EQ(
      text,
      "{\"tensor_names\":[\"empty\",\"a\"],\"tensors\":{"
      "\"a\":{\"ops\":[{\"dim\":4294967295,\"length\":18446744073709551615,"
      "\"start\":-9223372036854775808,\"type\":\"narrow\"}]},"
      "\"b\\\"q\\\\\\n\\u0001\xc3\xa9\":{\"ops\":[{\"dim0\":2,\"dim1\":0,\"type\":\"transpose\"},"
      "{\"dim0\":0,\"dim1\":1,\"type\":\"transpose\"}]},"
      "\"empty\":{\"ops\":[]}}}");
  absl::StatusOr<ParsedViewSpec> back = parse_view_spec_json(text);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->tensors, ops);
  EXPECT_EQ(back->tensor_names, names);
  // The ops-only reader must accept the same text, names included, and give the same map.
  absl::StatusOr<ViewOpsByTensor> only_ops = parse_view_spec_ops(text);
  ASSERT_TRUE(only_ops.ok());
  EXPECT_EQ(*only_ops, ops);
}

}  // namespace
}  // namespace marrowgate::store::materialization::view

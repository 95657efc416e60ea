/*
 * Pins the strict index parser, the dtype table and the checked element count through their public
 * functions alone. Accepted indexes are compared entry by entry and by their largest end. Refused
 * inputs sit in tables of named cases that one loop feeds to the function, with the case name
 * traced so that a failure tells which row broke. Status codes are compared exactly, while parser
 * messages are held only to their start, since the text after a parse failure comes from the JSON
 * parser.
 */
#include "daemon/service/models/materialization_request_common_utils.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::materialization_request_common {
namespace {

using ::testing::StartsWith;

// The ends are 8, 12, 110 and 100, so the total is 110 although "c" is not the last entry. The
// ranges of "a" and "d" overlap, and "b" has 4 bytes for one two-byte element: both pass, since
// the parser compares neither entries with each other nor sizes with shapes.
TEST(ParseCanonicalIndexTest, ReadsEntriesAndTheLargestEnd) {
  absl::StatusOr<ParsedCanonicalIndex> parsed = parse_canonical_index_json(
      R"({"a": [0, 8, [2], [1], "torch.float32", 0],
          "b": [8, 4, [1], [1], "torch.float16", 0],
          "c": [100, 10, [5], [1], "torch.int16", 3],
          "d": [0, 100, null, 7, "float16", 2.0]})");
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  ASSERT_EQ(parsed->entries.size(), 4u);
  // The initializer follows the struct's member order, where storage_offset comes third, while in
  // the JSON array it is the sixth element.
  EXPECT_EQ(parsed->entries.at("a"), (CanonicalIndexEntry{0, 8, 0, {2}, {1}, "torch.float32"}));
  EXPECT_EQ(parsed->entries.at("c").storage_offset, 3u);
  // null is no axes, a lone number one axis, a whole float its number; dtypes are not looked up.
  EXPECT_EQ(parsed->entries.at("d"), (CanonicalIndexEntry{0, 100, 2, {}, {7}, "float16"}));
  // The largest end, not the last entry's end nor the sum.
  EXPECT_EQ(parsed->total_bytes, 110u);
}

// A null document and an empty object both give success with no entries and a total of 0, so a
// caller can't tell them apart from the result.
TEST(ParseCanonicalIndexTest, EmptyIndexesAndSignedDims) {
  for (const char* text : {"{}", "null", " null\n"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<ParsedCanonicalIndex> parsed = parse_canonical_index_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_TRUE(parsed->entries.empty());
    EXPECT_EQ(parsed->total_bytes, 0u);
  }
  // Empty axes are tensors without elements, whatever the other extents.
  absl::StatusOr<ParsedCanonicalIndex> parsed = parse_canonical_index_json(
      R"({"t": [0, 0, [0, 9223372036854775807, 4], [0, 0, 1], "torch.int8", 0]})");
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  // Without the zero axis this shape would be refused, since INT64_MAX * 4 leaves 64 bits; the
  // parser skips the count once it finds an axis of 0.
  EXPECT_EQ(parsed->entries.at("t").shape, (std::vector<int64_t>{0, INT64_MAX, 4}));
  // A negative stride walks the storage backwards.
  parsed = parse_canonical_index_json(R"({"a": [0, 1, [1], [-2], "torch.int8", 0]})");
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->entries.at("a").stride, (std::vector<int64_t>{-2}));
}

// Each row breaks one rule of an otherwise plausible index. Rows that expect only kEntry fail
// before any field is read; rows that add " 'a': <field>" also pin which field is named, and so
// depend on the order in which read_entry checks the fields.
TEST(ParseCanonicalIndexTest, RefusesMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_start;
  };
  const std::string kEntry = "Invalid canonical index entry";
  // Two rows reach their refusal through arithmetic. In end_overflows the offset is 2^64 - 1,
  // which leaves room for a size of 0 but not 1. In element_count_overflows the extents are 2^32
  // each and their product is 2^64, one more than the count can hold.
  const Case cases[] = {
      {"empty", "", "canonical index JSON is empty"},
      {"not_json", "{", "Failed to parse canonical index JSON: "},
      {"trailing", "{} x", "Failed to parse canonical index JSON: "},
      {"comment", "{} // note", "Failed to parse canonical index JSON: "},
      {"five_elements", R"({"a": [0, 1, [1], [1], "torch.int8"]})", kEntry},
      {"seven_elements", R"({"a": [0, 1, [1], [1], "torch.int8", 0, 0]})", kEntry},
      {"object_value", R"({"a": {"offset": 0}})", kEntry},
      {"top_number", "5", kEntry},
      {"top_string", R"("x")", kEntry},
      {"top_bool", "true", kEntry},
      {"top_array_of_non_entries", "[1, 2]", kEntry},
      {"top_array_of_entries", R"([[0, 1, [1], [1], "torch.int8", 0]])",
       "canonical index JSON must be an object"},
      // A caller's or the store's index is held to the document bounds before it is parsed.
      {"nested_too_deep",
       R"({"a": [0, 1, )" + std::string(100000, '[') + std::string(100000, ']') +
           R"(, [1], "torch.int8", 0]})",
       "canonical index JSON nests containers deeper than 64 levels"},
      {"offset_string", R"({"a": ["0", 1, [1], [1], "torch.int8", 0]})", kEntry + " 'a': offset"},
      // A negative offset would wrap into a huge one.
      {"negative_offset", R"({"a": [-8, 1, [1], [1], "torch.int8", 0]})", kEntry + " 'a': offset"},
      {"huge_size", R"({"a": [0, 1e30, [1], [1], "torch.int8", 0]})", kEntry + " 'a': size"},
      {"end_overflows", R"({"a": [18446744073709551615, 1, [1], [1], "torch.int8", 0]})",
       kEntry + " 'a': offset + size"},
      {"shape_item_string", R"({"a": [0, 1, ["1"], [1], "torch.int8", 0]})",
       kEntry + " 'a': shape"},
      {"shape_item_too_big", R"({"a": [0, 1, [9223372036854775808], [1], "torch.int8", 0]})",
       kEntry + " 'a': shape"},
      {"stride_object", R"({"a": [0, 1, [1], {}, "torch.int8", 0]})", kEntry + " 'a': stride"},
      {"dtype_number", R"({"a": [0, 1, [1], [1], 5, 0]})", kEntry + " 'a': dtype"},
      {"storage_offset_null", R"({"a": [0, 1, [1], [1], "torch.int8", null]})",
       kEntry + " 'a': storage_offset"},
      // Fractions name no byte and no axis; negative extents no tensor.
      {"fractional_offset", R"({"a": [0.5, 1, [1], [1], "torch.int8", 0]})",
       kEntry + " 'a': offset"},
      {"fractional_size", R"({"a": [0, 7.9, [1], [1], "torch.int8", 0]})", kEntry + " 'a': size"},
      {"fractional_storage_offset", R"({"a": [0, 1, [1], [1], "torch.int8", 2.9]})",
       kEntry + " 'a': storage_offset"},
      {"negative_shape", R"({"a": [0, 1, [-1, 2], [1], "torch.int8", 0]})",
       kEntry + " 'a': shape"},
      {"fractional_shape", R"({"a": [0, 1, [1.5], [1], "torch.int8", 0]})",
       kEntry + " 'a': shape"},
      {"fractional_stride", R"({"a": [0, 1, [1], -1.7, "torch.int8", 0]})",
       kEntry + " 'a': stride"},
      {"element_count_overflows", R"({"a": [0, 1, [4294967296, 4294967296], [1, 1], "torch.int8", 0]})",
       kEntry + " 'a': shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ParsedCanonicalIndex> parsed = parse_canonical_index_json(c.text);
    // ASSERT_FALSE leaves the whole test on failure, so the rows after an accepted text don't run;
    // the EXPECT checks below let the loop go on.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(parsed.status().message()), StartsWith(c.message_start));
  }
}

// Matching is byte for byte, so another case, a trailing space or a missing "torch." prefix must
// each be refused.
TEST(DtypeElementSizeTest, KnowsExactlyTheTableNames) {
  struct Case {
    const char* dtype;
    uint64_t size;  // 0: unsupported
  };
  const Case cases[] = {
      // A few names of the table, one of each size and an alias.
      {"torch.float16", 2},
      {"torch.float32", 4},
      {"torch.int64", 8},
      {"torch.float8_e4m3fn", 1},
      {"torch.double", 8},
      // Names outside the table, near misses included.
      {"float16", 0},
      {"torch.complex64", 0},
      {"torch.half", 0},
      {"TORCH.FLOAT16", 0},
      {"torch.float16 ", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    absl::StatusOr<uint64_t> size = dtype_element_size(c.dtype);
    // 0 can mark the unsupported rows because no row of the dtype table has that size.
    if (c.size != 0) {
      ASSERT_TRUE(size.ok()) << size.status();
      EXPECT_EQ(*size, c.size);
    } else {
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(size.status().code(), absl::StatusCode::kInvalidArgument);
      // The refused name is echoed unchanged, so the row with a trailing space expects that space
      // in the message too.
      EXPECT_EQ(size.status().message(), std::string("unsupported dtype: ") + c.dtype);
    }
  }
}

TEST(CheckedShapeElementCountTest, CountsAndRefuses) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    absl::StatusCode code;
    // Compared only for rows that succeed; the 0 in the failing rows is a filler.
    uint64_t count;
  };
  // The shift is done in 64 bits because shifting a 32-bit int by 32 is undefined. Two such
  // extents multiply to 2^64, the smallest product that overflows.
  const int64_t k2to32 = int64_t{1} << 32;
  // The "max" row stays just inside the range: INT64_MAX * 2 is 2^64 - 2.
  const Case cases[] = {
      {"empty", {}, absl::StatusCode::kOk, 1},
      {"three_dims", {2, 3, 4}, absl::StatusCode::kOk, 24},
      {"max", {INT64_MAX, 2}, absl::StatusCode::kOk, uint64_t{INT64_MAX} * 2},
      {"zero", {2, 0, 4}, absl::StatusCode::kInvalidArgument, 0},
      {"negative", {-1}, absl::StatusCode::kInvalidArgument, 0},
      {"overflow", {k2to32, k2to32}, absl::StatusCode::kOutOfRange, 0},
      // The first failing extent decides.
      {"overflow_before_zero", {k2to32, k2to32, 0}, absl::StatusCode::kOutOfRange, 0},
      {"zero_before_overflow", {0, k2to32, k2to32}, absl::StatusCode::kInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<uint64_t> count = checked_shape_element_count(c.shape);
    // status() is OK when a value is held, so this one line checks both the accepting and the
    // refusing rows.
    EXPECT_EQ(count.status().code(), c.code);
    if (count.ok()) {
      EXPECT_EQ(*count, c.count);
    }
    if (c.code == absl::StatusCode::kInvalidArgument) {
      EXPECT_EQ(count.status().message(), "shape dims must be positive");
    }
    if (c.code == absl::StatusCode::kOutOfRange) {
      EXPECT_EQ(count.status().message(), "shape size overflow");
    }
  }
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_request_common

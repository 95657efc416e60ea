#include "core/common/document_bounds.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "core/common/testing/document_bounds_fixtures.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

using testing::cbor_array_of;
using testing::cbor_head;
using ::testing::HasSubstr;
using testing::json_array_of;
using testing::nested_cbor;
using testing::nested_json;
using testing::ones8_index_cbor;
using testing::real_index_json;
using testing::repeat;
using testing::scalar_index_cbor;
using testing::scalar_index_json;

// A document of either form and whether the checks should refuse it.
struct DocumentCase {
  const char* name;
  std::string bytes;
  bool cbor;
  bool refused;
};

absl::Status check_document(const DocumentCase& c, std::string_view name) {
  return c.cbor ? check_cbor_document(c.bytes, name) : check_json_document(c.bytes, name);
}

TEST(DocumentBoundsTest, RefusesDocumentsNestedPastTheBoundAndNothingShallower) {
  const DocumentCase cases[] = {
      {"hundred_thousand_arrays", nested_json(100000), false, true},
      {"one_past_the_bound", nested_json(kMaxDocumentDepth + 1), false, true},
      {"at_the_bound", nested_json(kMaxDocumentDepth), false, false},
      {"objects_past_the_bound", repeat("{\"a\":", 65) + "0" + repeat("}", 65), false, true},
      {"unclosed_past_the_bound", repeat("[", 65), false, true},
      {"closed_as_it_goes", repeat("[[[]]],", 10000) + "0", false, false},
      {"brackets_inside_a_string", "[\"" + repeat("[{", 1000) + "\"]", false, false},
      {"escaped_quote_keeps_the_string_open", "[\"\\\"" + repeat("[", 1000) + "\"]", false, false},
      {"escaped_backslash_closes_it", "[\"\\\\\"," + nested_json(65) + "]", false, true},
      {"cbor_hundred_thousand_arrays", nested_cbor(100000), true, true},
      {"cbor_one_past_the_bound", nested_cbor(kMaxDocumentDepth + 1), true, true},
      {"cbor_at_the_bound", nested_cbor(kMaxDocumentDepth), true, false},
      {"indefinite_arrays", repeat("\x9f", 100000), true, true},
      {"maps", repeat("\xa1\x61k", 65) + std::string(1, '\0'), true, true},
      {"maps_at_the_bound", repeat("\xa1\x61k", 64) + std::string(1, '\0'), true, false},
      // Sixty levels opened and closed a thousand times over: depth is what is open at once.
      {"cbor_closed_as_it_goes",
       "\x99\x03\xe8" + repeat(repeat("\x81", 60) + std::string(1, '\0'), 1000), true, false},
      {"tags_are_no_level", repeat("\xc6", 1000) + std::string(1, '\0'), true, false},
      {"nesting_inside_a_text_string", "\x78\x41" + repeat("\x81", 65), true, false},
      {"truncated_head", std::string("\x9b\x00", 2), true, false},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* file = c.cbor ? "tensor_index.cbor" : "tensor_index.json";
    const absl::Status status = check_document(c, file);
    if (!c.refused) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), absl::StrCat(file, " nests containers deeper than 64 levels"));
  }
}

TEST(DocumentBoundsTest, RefusesDocumentsWhoseTreeWouldDwarfTheirText) {
  const DocumentCase cases[] = {
      // About 29 bytes of tree for each byte of JSON, 80 for each byte of CBOR.
      {"json_small_objects", json_array_of("{}", 1 << 20), false, true},
      {"json_empty_strings", json_array_of("\"\"", 1 << 20), false, true},
      {"json_members_of_empty_objects",
       "{\"a\":" + json_array_of("{\"k\":{},\"l\":[]}", 1 << 18) + "}", false, true},
      {"cbor_empty_arrays", cbor_array_of('\x80', 1 << 20), true, true},
      {"cbor_one_item_arrays", cbor_head(4, 1 << 20) + repeat(std::string("\x81\x00", 2), 1 << 20),
       true, true},
      // Sixteen bytes of tree for each, within the 24 that CBOR may take, but for a moment half
      // as much again while the array's buffer grows to its last size.
      {"cbor_small_integers", cbor_array_of('\x00', 1 << 20), true, true},
      {"cbor_small_integers_below_the_floor", cbor_array_of('\x00', 1 << 17), true, false},
      // Below the floor a document of any shape passes. A run of structure without a string or
      // number is quoted whole by a refusal, whose copies of it count beside the tree.
      {"json_small_objects_below_the_floor", json_array_of("{}", 36000), false, false},
      {"cbor_empty_maps_below_the_floor", cbor_array_of('\xa0', 40000), true, false},
      // What real files hold takes about five bytes for each.
      {"real_index", real_index_json(100000), false, false},
      {"scalar_index", scalar_index_json(200000), false, false},
      {"scalar_index_cbor", scalar_index_cbor(200000), true, false},
      // The densest real CBOR, about 14 bytes of tree for each: refused at 16, over 4 MiB.
      {"eight_dimension_ones_cbor", ones8_index_cbor(100000), true, false},
      {"numbers_of_a_few_digits", json_array_of("4096", 1 << 20), false, false},
      {"long_strings", json_array_of(std::string(200, 'x').insert(0, 1, '"') + "\"", 1 << 15),
       false, false},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = check_document(c, "doc");
    if (!c.refused) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(),
                HasSubstr(absl::StrCat(
                    "doc would take more than ",
                    (c.cbor ? kCborTreeBytesPerByte : kDocumentTreeBytesPerByte) * c.bytes.size(),
                    " bytes to parse, the bound for its ", c.bytes.size(), " bytes")));
  }
}

// The reckoning stays near what the JSON library's tree takes (measured with the allocator's
// own counts on this platform): far above it, real files would be refused; far below, the bound
// would not hold.
TEST(DocumentBoundsTest, ReckonsTheTreeOfRealAndHostileShapesAlike) {
  const std::string real = real_index_json(10000);
  const double real_ratio = static_cast<double>(estimated_json_tree_bytes(real)) / real.size();
  EXPECT_GT(real_ratio, 4.0);
  EXPECT_LT(real_ratio, 6.0);
  const std::string hostile = json_array_of("{}", 100000);
  const double hostile_ratio =
      static_cast<double>(estimated_json_tree_bytes(hostile)) / hostile.size();
  EXPECT_GT(hostile_ratio, 25.0);
  EXPECT_LT(hostile_ratio, 32.0);
  const std::string cbor = cbor_array_of('\xa0', 100000);
  EXPECT_GT(estimated_cbor_tree_bytes(cbor), 80u * 100000);
}

// Whatever its size, no document may take more than kMaxDocumentTreeBytes: 32 MiB of zeros
// would take 512 MiB, under its 12 for each byte, and are refused at the most, as too large.
TEST(DocumentBoundsTest, RefusesAnyDocumentPastTheMostOneMayTake) {
  const std::string zeros = json_array_of("0", (1 << 24) + 1);
  EXPECT_EQ(check_json_document(zeros, "doc").message(),
            absl::StrCat("doc would take more than 268435456 bytes to parse, the most any one "
                         "document may take: a document of ",
                         zeros.size(), " bytes is too large"));
  // Real indexes of a quarter of a million tensors stay within it.
  EXPECT_TRUE(check_json_document(real_index_json(250000), "doc").ok());
}

TEST(DocumentBoundsTest, MalformedBytesAreLeftToTheParser) {
  for (const std::string& text : {std::string(""), std::string("\"unterminated"),
                                  std::string("]]]]}}}"), std::string("{\"a\" 1 2 3 @@@"),
                                  std::string("\\\\\\")}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(check_json_document(text, "doc").ok());
  }
  for (const std::string& bytes :
       {std::string(""), std::string("\xff"), std::string("\x1c"), std::string("\x5f\x41\x61"),
        std::string("\x7a\xff\xff\xff\xff"), std::string("\x82\x00")}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_TRUE(check_cbor_document(bytes, "doc").ok());
  }
}

}  // namespace
}  // namespace marrowgate::common

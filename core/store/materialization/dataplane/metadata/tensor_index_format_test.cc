/*
 * Checks tensor index conversion through its exact output text and refusal messages, using
 * GoogleTest. Table cases run index text through the canonical and registration rebuilds, and the
 * same kind of loop feeds refused texts to the source index packer. Separate checks cover writing
 * an index from maps, packed offsets and the dtype table. Wanted texts are compared byte for byte
 * because the index multihash names those bytes, so a change in spacing, member order or number
 * spelling fails here. The tests share no state and can run in any order.
 */
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

// One table serves both outcomes: accepted text must match exactly, while a refusal need only
// contain a fragment, so the wording around that fragment can change without breaking the case.
TEST(RebuildCanonicalIndexTest, NormalisesAndRefusesBadEntries) {
  struct Case {
    // Shown by SCOPED_TRACE on failure, which is how a failing row is found, as the assertions sit
    // in one shared loop.
    const char* name;
    std::string in;
    std::string want;  // canonical text, or a message fragment when `ok` is false
    bool ok;
  };
  // The reach of an entry is storage offset plus the sum of (dimension - 1) * stride, plus one
  // element, times the element bytes. For view_inside_a_larger_storage that is 4 + 1*1 + 2*2 = 9,
  // so 10 elements of 4 bytes take 40 of the 64. strides_reach_past has only 8 bytes of elements,
  // but its last one is number 8 + 1 = 9, so it needs 20 bytes and has 16. A zero dimension
  // addresses nothing, so size 0 passes, while an empty shape is a scalar and still needs one
  // element.
  const Case cases[] = {
      {"empty", "{}", "{}", true},
      {"whitespace_order_extra_elements",
       " { \"b\" : [8,4,[2,1],[1,1],\"torch.float16\",0,\"x\"], \"a\":[0,8,[2],[1],"
       "\"torch.float32\",0] } ",
       R"({"a":[0,8,[2],[1],"torch.float32",0],"b":[8,4,[2,1],[1,1],"torch.float16",0]})", true},
      {"byte_order_of_names",
       R"({"layer2":[0,1,[],[],"torch.uint8",0],"layer10":[1,1,[],[],"torch.uint8",0],)"
       R"("a_b":[2,1,[],[],"torch.uint8",0],"a.b":[3,1,[],[],"torch.uint8",0],)"
       R"("B":[4,1,[],[],"torch.uint8",0]})",
       R"({"B":[4,1,[],[],"torch.uint8",0],"a.b":[3,1,[],[],"torch.uint8",0],)"
       R"("a_b":[2,1,[],[],"torch.uint8",0],"layer10":[1,1,[],[],"torch.uint8",0],)"
       R"("layer2":[0,1,[],[],"torch.uint8",0]})",
       true},
      {"utf8_kept_control_escaped", "{\"caf\xc3\xa9\\u0001\":[0,1,[],[],\"torch.uint8\",0]}",
       "{\"caf\xc3\xa9\\u0001\":[0,1,[],[],\"torch.uint8\",0]}", true},
      {"not_object", "[]", "tensor_index must be a JSON object", false},
      {"five_elements", R"({"a":[0,8,[2],[1],"torch.float32"]})",
       "tensor_index entry must be array [offset,size,shape,stride,dtype,storage_offset]", false},
      {"not_json", "{", "Failed to rebuild canonical index: ", false},
      {"invalid_utf8", "{\"\xff\":[0,1,[],[],\"torch.uint8\",0]}",
       "Failed to rebuild canonical index: ", false},
      {"negative_offset", R"({"a":[-8,8,[2],[1],"torch.float32",0]})", "offset must be", false},
      {"fractional_size", R"({"a":[0,8.5,[2],[1],"torch.float32",0]})", "size must be", false},
      // Shape and stride pass as the JSON values they are, whatever their type.
      {"negative_shape", R"({"a":[0,8,[-2],[1],"torch.float32",0]})",
       R"({"a":[0,8,[-2],[1],"torch.float32",0]})", true},
      {"shape_not_array", R"({"a":[0,8,4,[1],"torch.float32",0]})",
       R"({"a":[0,8,4,[1],"torch.float32",0]})", true},
      {"fractional_stride", R"({"a":[0,8,[2],[1.5],"torch.float32",0]})",
       R"({"a":[0,8,[2],[1.5],"torch.float32",0]})", true},
      // An integral float converts exactly; a negative or fractional number would wrap or be
      // truncated, so it is refused.
      {"integral_float_offset", R"({"a":[8.0,8.0,[2],[1],"torch.float32",0.0]})",
       R"({"a":[8,8,[2],[1],"torch.float32",0]})", true},
      {"negative_storage_offset", R"({"a":[0,8,[2],[1],"torch.float32",-1]})",
       "storage_offset must be", false},
      {"dtype_number", R"({"a":[0,8,[2],[1],4,0]})",
       "Failed to rebuild canonical index: [json.exception.type_error.302] type must be string, "
       "but is number",
       false},
      {"offset_not_number", R"({"a":["0",8,[2],[1],"torch.float32",0]})",
       "Failed to rebuild canonical index: [json.exception.type_error.302] type must be number, "
       "but is string",
       false},
      {"end_overflows", R"({"a":[18446744073709551615,2,[2],[1],"torch.uint8",0]})",
       "offset + size", false},
      // Every element its shape, strides and storage offset address lies inside its bytes; it
      // may hold more (a view into a larger storage, tied weights).
      {"view_inside_a_larger_storage", R"({"a":[0,64,[2,3],[1,2],"torch.float32",4]})",
       R"({"a":[0,64,[2,3],[1,2],"torch.float32",4]})", true},
      {"no_elements", R"({"a":[0,0,[0,5],[5,1],"torch.float32",0]})",
       R"({"a":[0,0,[0,5],[5,1],"torch.float32",0]})", true},
      {"dtype_outside_the_table", R"({"a":[0,1,[100],[1],"torch.complex64",0]})",
       R"({"a":[0,1,[100],[1],"torch.complex64",0]})", true},
      {"shorter_than_its_shape", R"({"w":[0,300,[10,10],[10,1],"torch.float32",0]})",
       "tensor_index entry 'w': shape [10, 10] with stride [10, 1] of torch.float32 at storage "
       "offset 0 reaches past its size of 300 bytes",
       false},
      {"strides_reach_past", R"({"a":[0,16,[2,2],[8,1],"torch.float16",0]})",
       "reaches past its size of 16 bytes", false},
      {"storage_offset_reaches_past", R"({"a":[0,8,[2],[1],"torch.float32",1]})",
       "at storage offset 1 reaches past its size of 8 bytes", false},
      {"scalar_in_too_few_bytes", R"({"a":[0,4,[],[],"torch.float64",0]})",
       "reaches past its size of 4 bytes", false},
      {"strides_sum_past_2_64",
       R"({"a":[0,8,[3,3,3],[9223372036854775807,9223372036854775807,9223372036854775807],)"
       R"("torch.uint8",0]})",
       "reaches past its size of 8 bytes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rebuild_canonical_index(c.in);
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next lines dereference the result, which requires
      // an OK status. A failure here leaves the whole test, so later rows do not run.
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
      // Canonical text must be a fixed point: rebuilding it returns the same bytes, so an index
      // that has been through the function once keeps its multihash when it goes through again.
      EXPECT_EQ(*rebuild_canonical_index(*got), *got);
    } else {
      ASSERT_FALSE(got.ok());
      // Holds for the JSON library's parse and type errors too: they come back as InvalidArgument
      // with a prefix, not as exceptions.
      EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_NE(got.status().message().find(c.want), std::string::npos) << got.status();
    }
  }
}

// A registration's index against the bytes it registers: every entry ends within them, and the
// shape of an entry of a known dtype fits in its size counted without wrapping. An index that
// describes fewer bytes than are registered, or an entry padded past its shape, is a layout's.
TEST(RebuildRegistrationIndexTest, EntriesLieWithinTheRegistrationAndHoldTheirShape) {
  struct Case {
    const char* name;
    std::string in;
    // Length of the registration in bytes, the limit for offset + size of an entry. UINT64_MAX
    // makes that limit unreachable, so a row can get as far as the shape check.
    uint64_t registered;
    std::string refusal;  // empty: accepted as rebuild_canonical_index writes it
  };
  // The rows also fix the order of checks. The 300 byte entry lies within 4096 bytes and is
  // refused by the canonical check on its strides, before the shape check could report 400 bytes.
  // The 2^32 x 2^32 entry in 64 bytes is refused for its end, not its shape. In the wider dtype
  // row, stride 0 addresses a single element, so the canonical check passes; 2^62 elements of 4
  // bytes make 2^64, which would wrap to 0 and seem to fit.
  const Case cases[] = {
      {"exactly the registration", R"({"w":[0,64,[64],[1],"torch.uint8",0]})", 64, ""},
      {"fewer bytes than registered: gaps and a tail",
       R"({"a":[3,5,[5],[1],"torch.uint8",0],"b":[16,8,[2],[1],"torch.float32",0]})", 4096, ""},
      {"padded past its shape", R"({"w":[0,5104,[5000],[1],"torch.uint8",0]})", 5104, ""},
      {"no elements", R"({"w":[0,0,[0,4294967296],[4294967296,1],"torch.uint8",0]})", 64, ""},
      {"a dtype the table does not know", R"({"w":[0,8,[100],[1],"torch.complex64",0]})", 8, ""},
      {"past the end", R"({"w":[32,64,[64],[1],"torch.uint8",0]})", 64,
       "tensor_index entry 'w': offset 32 + size 64 ends past the 64 bytes of the registration"},
      {"1 GiB described in 4 KiB", R"({"w":[0,1073741824,[1073741824],[1],"torch.uint8",0]})", 4096,
       "tensor_index entry 'w': offset 0 + size 1073741824 ends past the 4096 bytes of the "
       "registration"},
      // Without strides of its rank only the shape says what it holds.
      {"a shape larger than its size", R"({"w":[0,64,[17],[],"torch.float32",0]})", 64,
       "tensor_index entry 'w': shape [17] of torch.float32 holds 68 bytes, past its size of 64"},
      // 2^32 x 2^32 elements wrap to 0 in 64 bits; the strides address few bytes.
      {"an element count past 2^64",
       R"({"w":[0,18446744073709551615,[4294967296,4294967296],[1,1],"torch.uint8",0]})",
       UINT64_MAX,
       "tensor_index entry 'w': shape [4294967296, 4294967296] of torch.uint8 holds more than "
       "18446744073709551615 bytes, past its size of 18446744073709551615"},
      {"the same in 64 bytes",
       R"({"w":[0,18446744073709551615,[4294967296,4294967296],[1,1],"torch.uint8",0]})", 64,
       "tensor_index entry 'w': offset 0 + size 18446744073709551615 ends past the 64 bytes"},
      {"bytes past 2^64 of a wider dtype",
       R"({"w":[0,64,[4611686018427387904],[0],"torch.float32",0]})", 64,
       "holds more than 18446744073709551615 bytes, past its size of 64"},
      {"the index's own checks first", R"({"w":[0,300,[10,10],[10,1],"torch.float32",0]})", 4096,
       "reaches past its size of 300 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> got = rebuild_registration_index(c.in, c.registered);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.ok()) << got.status();
      // Registration checks only accept or refuse; they must not alter the text. The right side is
      // dereferenced unchecked, so an accepted row must also be valid for rebuild_canonical_index.
      EXPECT_EQ(*got, *rebuild_canonical_index(c.in));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_NE(got.status().message().find(c.refusal), std::string::npos) << got.status();
    }
  }
}

TEST(SerializeCanonicalIndexTest, WritesNameOrderSkipsIncompleteAndUnsignedNumbers) {
  absl::flat_hash_map<std::string, uint64_t> offsets{{"a", 0}, {"b", 8}, {"c", 16}};
  // "c" has an offset and a meta but no size, so it must be left out of the text rather than
  // written with a zero.
  absl::flat_hash_map<std::string, uint64_t> sizes{{"a", 8}, {"b", 4}};
  absl::flat_hash_map<std::string, TensorMeta> metas{{"a", {{2}, {1}, "torch.float32", 0}},
                                                     {"b", {{-1, 2}, {2, 1}, "torch.float16", 0}},
                                                     {"c", {{1}, {1}, "torch.uint8", 0}}};
  // The names are out of order and repeat "b"; the text still has to be sorted and hold "b" once.
  auto text = serialize_canonical_index({"b", "c", "a", "b"}, offsets, sizes, metas);
  ASSERT_TRUE(text.ok());
  // A negative dimension is written as its two's complement, as every writer writes it.
  EXPECT_EQ(*text,
            R"({"a":[0,8,[2],[1],"torch.float32",0],"b":[8,4,[18446744073709551615,2],[2,1],)"
            R"("torch.float16",0]})");
  // The names alone select what is written: with none given, the filled maps yield an empty
  // object.
  EXPECT_EQ(*serialize_canonical_index({}, offsets, sizes, metas), "{}");
}

// The source offsets put "b" before "a", so a packer that followed them instead of the names would
// fail.
TEST(BuildCanonicalFromSourceTest, PacksInNameOrderWithAlignment) {
  const std::string source =
      R"({"b":[1000,5,[5],[1],"torch.uint8",0],"a":[3000,13,[13],[1],"torch.uint8",0]})";
  // "a" takes bytes 0 to 12, and the next multiple of 8 from 13 is 16, where "b" starts. With an
  // alignment of 1 there is no gap and "b" starts at 13.
  EXPECT_EQ(*build_canonical_index_from_source_index(source, 8),
            R"({"a":[0,13,[13],[1],"torch.uint8",0],"b":[16,5,[5],[1],"torch.uint8",0]})");
  EXPECT_EQ(*build_canonical_index_from_source_index(source, 1),
            R"({"a":[0,13,[13],[1],"torch.uint8",0],"b":[13,5,[5],[1],"torch.uint8",0]})");
  // Both arguments are bad here, so the message shows that the text is checked before the
  // alignment. The message is a view into a temporary status and is valid only within this
  // expression.
  EXPECT_EQ(build_canonical_index_from_source_index("", 0).status().message(),
            "source_index_json must not be empty");
  EXPECT_EQ(build_canonical_index_from_source_index("{}", 0).status().message(),
            "align_bytes must be > 0");
  // "null" is valid JSON, so it gets past the parser and is refused for its type instead.
  EXPECT_EQ(build_canonical_index_from_source_index("null", 8).status().message(),
            "source index JSON must be an object");
  // The source offset is never read; a negative dimension passes to the canonical text.
  EXPECT_EQ(*build_canonical_index_from_source_index(
                R"({"a":["any",5,[5],[1],"torch.uint8",0],"b":[-1,0,[-1],[1],"torch.uint8",0]})",
                8),
            R"({"a":[0,5,[5],[1],"torch.uint8",0],"b":[8,0,[18446744073709551615],[1],)"
            R"("torch.uint8",0]})");
  struct Case {
    const char* name;
    std::string source;
    std::string message;
  };
  // Stricter than the canonical rebuild, which keeps a fractional stride or a shape that is no
  // array: here shape is read into integers, so 2.5 is refused. In layout_past_2_64, "a" ends at
  // 2^64 - 1, and the next multiple of 8 would be 2^64, which 64 bits cannot hold.
  const Case refusals[] = {
      {"size_not_number", R"({"a":[0,"5",[5],[1],"torch.uint8",0]})",
       "source index entry 'a': [json.exception.type_error.302] type must be number, but is "
       "string"},
      {"negative_size", R"({"a":[0,-5,[5],[1],"torch.uint8",0]})",
       "source index entry 'a': size must be a non-negative integer"},
      {"fractional_shape", R"({"a":[0,5,[2.5],[1],"torch.uint8",0]})",
       "source index entry 'a': shape must be an array of integers"},
      {"dtype_number", R"({"a":[0,5,[5],[1],7,0]})",
       "source index entry 'a': [json.exception.type_error.302] type must be string, but is "
       "number"},
      {"shorter_than_its_shape", R"({"a":[0,4,[5],[1],"torch.uint8",0]})",
       "reaches past its size of 4 bytes"},
      {"not_json", R"({"a":[0,5)", "Failed to parse source index JSON: [json.exception.parse_error"},
      {"layout_past_2_64",
       R"({"a":[0,18446744073709551615,[1],[1],"torch.uint8",0],"b":[0,1,[1],[1],"torch.uint8",0]})",
       "source index layout overflows 64 bits"},
      {"five_elements", R"({"a":[0,5,[5],[1],"torch.uint8"]})",
       "source index entry must be array [offset,size,shape,stride,dtype,storage_offset]"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> got = build_canonical_index_from_source_index(c.source, 8);
    // No ASSERT is needed first: an accepted source would report an OK code here and fail the
    // check, and the value is never dereferenced.
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(got.status().message().find(c.message), std::string::npos) << got.status();
  }
}

TEST(DtypeTableTest, MapsExactTokensOnly) {
  EXPECT_EQ(safetensors_dtype_to_torch("BOOL"), "torch.uint8");
  EXPECT_EQ(safetensors_dtype_to_torch("F8_E4M3"), "torch.float8_e4m3fn");
  // Matching is case-sensitive, and an unknown token gives an empty string rather than an error,
  // so callers have to test for it.
  EXPECT_EQ(safetensors_dtype_to_torch("bool"), "");
  // The list is in byte order, hence I8 after I64. Adding a dtype to the table changes this text,
  // and the expected string must change with it.
  EXPECT_EQ(supported_safetensors_dtype_tokens(),
            "BF16, BOOL, F16, F32, F64, F8_E4M3, F8_E5M2, I16, I32, I64, I8, U8");
}

}  // namespace
}  // namespace marrowgate::store::loader

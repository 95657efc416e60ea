#include "core/common/document_bounds_parse.h"

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/call_bound.h"
#include "core/common/document_bounds.h"
#include "core/common/testing/address_sanitizer.h"
#include "core/common/testing/document_bounds_fixtures.h"
#include "core/common/testing/eventually.h"
#include "core/common/wait_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

using nlohmann::json;
using testing::cbor_head;
using testing::cbor_text;
using ::testing::HasSubstr;
using testing::ones8_index_cbor;
using testing::real_index_json;
using testing::repeat;
using testing::scalar_index_json;

absl::StatusOr<ParsedDocument> parse(std::string_view bytes, bool cbor,
                                     const DocumentParseOptions& options = {}) {
  return cbor ? parse_cbor_document(bytes, "doc", options)
              : parse_json_document(bytes, "doc", options);
}

// The tree the daemon built of an index file before: the library's parse of it written out as
// JSON text and parsed again.
json reference_tree(std::string_view bytes, bool cbor) {
  const json first = cbor ? json::from_cbor(bytes, true, true, json::cbor_tag_handler_t::error)
                          : json::parse(bytes);
  return json::parse(first.dump());
}

// The library's text of its refusal of the bytes on that road ("" if it takes them).
std::string library_refusal(std::string_view bytes, bool cbor) {
  try {
    reference_tree(bytes, cbor);
  } catch (const json::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DocumentParseTest, BuildsTheTreeThatTheJsonTextParsesInto) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cbor;
  };
  const Case cases[] = {
      {"index", R"({"b":[8,4,[2,1],[1,1],"torch.float16",0],"a":[0,8,[2],[1],"x",0]})", false},
      {"scalars", R"([null,true,false,-3,18446744073709551615,1.5,-0.0,1e300,"\u00e9"])", false},
      {"numbers_written_again", R"([-0,0.0,-9223372036854775808,{"a":-0}])", false},
      {"repeated_key_keeps_the_last", R"({"a":1,"b":{"c":[]},"a":{"d":2}})", false},
      {"nested", R"({"a":[[[]],{"b":[{}]}],"":"long string past fifteen bytes"})", false},
      {"white_space_after", "{} \n\t ", false},
      // Long runs of white space reach the lexer as one space; within strings it stays.
      {"long_white_space_runs",
       [] {
         const std::string ws = repeat(" \t\r\n", 300);
         return ws + "{" + ws + "\"a\"" + ws + ":" + ws + "[1" + ws + "," + ws + "-2.5e3" + ws +
                "," + ws + "\"x  \\n  y\"" + ws + "," + ws + "true" + ws + "]" + ws + "}" + ws;
       }(),
       false},
      {"white_space_in_strings_past_structure",
       "[" + repeat("null, ", 100) + "\"" + std::string(1000, ' ') + "x\",\"  \",[ ]]", false},
      {"long_strings_and_numbers",
       "[\"" + std::string(100000, 'x') + "\", 1" + std::string(1000, '0') + "e-1000 ,\"" +
           repeat("a b\\t", 1000) + "\"]",
       false},
      {"cbor_index", ones8_index_cbor(3), true},
      {"cbor_byte_string", cbor_head(5, 1) + cbor_text("w") + cbor_head(2, 3) + "\x01\x02\xff",
       true},
      {"cbor_empty_byte_string", cbor_head(4, 1) + cbor_head(2, 0), true},
      // Half, single and double floats: NaN and the infinities are null in JSON.
      {"cbor_floats",
       cbor_head(4, 5) + std::string("\xf9\x7e\x00", 3) + std::string("\xfa\x7f\x80\x00\x00", 5) +
           std::string("\xfb\xff\xf0\x00\x00\x00\x00\x00\x00", 9) + std::string("\xf9\x3c\x00", 3) +
           "\xfb\x40\x09\x21\xfb\x54\x44\x2d\x18",
       true},
      {"cbor_integers",
       cbor_head(4, 4) + cbor_head(1, 0) + cbor_head(1, 1000) + cbor_head(0, UINT64_MAX) +
           std::string("\x3b\x80\x00\x00\x00\x00\x00\x00\x00", 9),
       true},
      {"cbor_indefinite", std::string("\xbf\x61k\x9f\x01\x02\xff\xff"), true},
      {"cbor_utf8", cbor_head(4, 2) + cbor_text("\xc3\xa9") + cbor_text("\xf0\x9f\x98\x80"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ParsedDocument> parsed = parse(c.bytes, c.cbor);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    const json want = reference_tree(c.bytes, c.cbor);
    EXPECT_EQ(parsed->value(), want);
    EXPECT_EQ(parsed->value().dump(), want.dump());  // the same number types too
  }
}

TEST(DocumentParseTest, BytesThatDoNotParseAreRefusedWithTheLibrarysText) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cbor;
  };
  const Case cases[] = {
      {"unterminated", "{\"a\":", false},
      {"trailing_value", "{} {}", false},
      {"comment", "{} // note", false},
      {"empty", "", false},
      {"cbor_tag", "\xc1\x00", true},
      {"cbor_trailing", std::string("\xa0\x00", 2), true},
      {"cbor_truncated", "\x9b\x00", true},
      {"cbor_empty", "", true},
      {"cbor_non_text_key", std::string("\xa1\x00\x00", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ParsedDocument> parsed = parse(c.bytes, c.cbor);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(is_malformed_document(parsed.status()));
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(parsed.status().message(), library_refusal(c.bytes, c.cbor));
  }
  // A text string the JSON writer refuses: refused in the words the dump of the old road used.
  for (const std::string& text :
       {std::string("\xff"), std::string("\xed\xa0\x80"), std::string("\xc0\xaf"),
        std::string("\xe2\x82"), std::string("\x01\x02\"\\\x80"), std::string("a\xe2\x41"),
        std::string("\xf0\x90\x80"), std::string("\xf4\x90\x80\x80"),
        std::string("\xc3\xa9\xc2")}) {
    SCOPED_TRACE(absl::CHexEscape(text));
    std::string writer;
    try {
      static_cast<void>(json(text).dump());
    } catch (const json::exception& e) {
      writer = e.what();
    }
    ASSERT_THAT(writer, HasSubstr("UTF-8"));
    for (const std::string& bytes :
         {cbor_head(4, 1) + cbor_text(text), cbor_head(5, 1) + cbor_text(text) + cbor_head(0, 0)}) {
      absl::StatusOr<ParsedDocument> parsed = parse(bytes, /*cbor=*/true);
      ASSERT_FALSE(parsed.ok());
      EXPECT_TRUE(is_malformed_document(parsed.status()));
      EXPECT_EQ(parsed.status().message(), writer);
    }
  }
  // Long runs of white space reach the lexer as one space, so what it quotes of them is shorter,
  // but the refusal still names where the document stopped, as the library counts it.
  const std::string spaces(300, ' ');
  const std::string newlines(300, '\n');
  for (const std::string& text : {
           "[1," + repeat("\n ", 300) + " x]",                // a bad byte after a long run
           "{\"a\":[" + repeat("true,\n", 100) + "\n\n  ]}",  // no token quoted
           "[" + spaces + "1" + newlines,                     // the end after a run
           "[1" + newlines + newlines,                        // the number's end a newline
           "[" + spaces + "\n{\"a\" 1\n}]",                   // a newline read again
           "[" + spaces + "\n\n\"ab\ncd\"]",                  // a newline in a string
           "[" + spaces + "\n\n" + spaces + "tru\n" + "]",    // a literal cut by a newline
       }) {
    SCOPED_TRACE(absl::CHexEscape(text.substr(0, 40)));
    absl::StatusOr<ParsedDocument> parsed = parse(text, /*cbor=*/false);
    ASSERT_FALSE(parsed.ok());
    const std::string library = library_refusal(text, /*cbor=*/false);
    const std::string ours(parsed.status().message());
    EXPECT_EQ(ours.substr(0, ours.find("; last read")),
              library.substr(0, library.find("; last read")));
  }
  EXPECT_FALSE(is_malformed_document(absl::InvalidArgumentError("x")));
}

// The library's text quotes the token it was reading, however long: past a few hundred bytes the
// refusal keeps its head and its tail, cut between characters, and says what it left out.
TEST(DocumentParseTest, ALongRefusalKeepsTheLibrarysHeadAndTail) {
  for (const char* before : {"", "x"}) {  // a cut on either byte of a character
    const std::string text = std::string("[\"") + before + repeat("\xc3\xa9", 100000) + "\x01\"]";
    SCOPED_TRACE(before);
    absl::StatusOr<ParsedDocument> parsed = parse(text, /*cbor=*/false);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(is_malformed_document(parsed.status()));
    const std::string library = library_refusal(text, /*cbor=*/false);
    const std::string ours(parsed.status().message());
    EXPECT_LE(ours.size(), 512u);
    const size_t cut = ours.find(" [... "), resumed = ours.find(" ...] ");
    ASSERT_NE(cut, std::string::npos);
    ASSERT_NE(resumed, std::string::npos);
    const std::string head = ours.substr(0, cut), tail = ours.substr(resumed + 6);
    EXPECT_EQ(library.substr(0, head.size()), head);
    EXPECT_THAT(head, HasSubstr("; last read: '"));
    EXPECT_EQ(library.substr(library.size() - tail.size()), tail);
    EXPECT_EQ(ours.substr(cut, resumed + 6 - cut),
              absl::StrCat(" [... ", library.size() - head.size() - tail.size(), " of its ",
                           library.size(), " bytes left out ...] "));
    EXPECT_NO_THROW(static_cast<void>(json(ours).dump()));  // UTF-8 still
    // Without the input it quotes, as a reader words it.
    EXPECT_EQ(document_parse_failure(parsed.status(), "doc: ", /*without_input=*/true).message(),
              absl::StrCat("doc: parse error at line 1, column ", text.size() - 2,
                           ": syntax error while parsing value - invalid string: control "
                           "character U+0001 (SOH) must be escaped to \\u0001"));
  }
}

// The parse keeps the bounds as it builds: a document is refused where it passes one, with what
// the walk over its bytes says of it, and everything it reserved is given back.
TEST(DocumentParseTest, StopsAtTheFirstBoundPassed) {
  DocumentBudget budget(kDocumentBudgetBytes);
  const std::string small_objects = "[" + repeat("{},", 700000) + "{}]";
  const std::string empty_maps = cbor_head(4, 700000) + repeat("\xa0", 700000);
  // Sixteen bytes of tree for each item, within the bound, and for a moment half as much again
  // while the array's buffer grows to its last size: past it.
  const std::string ones = "[" + repeat("1,", (1 << 20) - 1) + "1]";
  const std::string cbor_zeros = cbor_head(4, 1 << 20) + std::string(1 << 20, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    bool cbor;
    std::string message;
  };
  const Case cases[] = {
      {"deep", repeat("[", 100000) + repeat("]", 100000), false,
       "doc nests containers deeper than 64 levels"},
      {"one_past_the_depth", repeat("[", 65) + repeat("]", 65), false,
       "doc nests containers deeper than 64 levels"},
      {"cbor_deep", repeat("\x81", 100000) + std::string(1, '\0'), true,
       "doc nests containers deeper than 64 levels"},
      {"small_objects", small_objects, false,
       absl::StrCat("doc would take more than ", 12 * small_objects.size(),
                    " bytes to parse, the bound for its ", small_objects.size(),
                    " bytes (12 for each byte, and at least 4194304): too many small values")},
      {"cbor_empty_maps", empty_maps, true,
       absl::StrCat("doc would take more than ", 24 * empty_maps.size(),
                    " bytes to parse, the bound for its ", empty_maps.size(),
                    " bytes (24 for each byte, and at least 4194304): too many small values")},
      {"array_growing_past_the_bound", ones, false,
       absl::StrCat("doc would take more than ", 12 * ones.size(),
                    " bytes to parse, the bound for its ", ones.size(),
                    " bytes (12 for each byte, and at least 4194304): too many small values")},
      {"cbor_array_growing_past_the_bound", cbor_zeros, true,
       absl::StrCat("doc would take more than ", 24 * cbor_zeros.size(),
                    " bytes to parse, the bound for its ", cbor_zeros.size(),
                    " bytes (24 for each byte, and at least 4194304): too many small values")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentParseOptions options;
    options.budget = &budget;
    absl::StatusOr<ParsedDocument> parsed = parse(c.bytes, c.cbor, options);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(parsed.status().message(), c.message);
    EXPECT_FALSE(is_malformed_document(parsed.status()));
    // The walk over the bytes says the same.
    const absl::Status walked =
        c.cbor ? check_cbor_document(c.bytes, "doc") : check_json_document(c.bytes, "doc");
    EXPECT_EQ(walked.message(), c.message);
    EXPECT_EQ(budget.available(), budget.total());
  }
  // No document may take more than the whole budget: what the most of one says where it binds.
  DocumentBudget small(8 << 20);
  DocumentParseOptions options;
  options.budget = &small;
  EXPECT_EQ(
      parse_json_document(small_objects, "doc", options).status().message(),
      absl::StrCat("doc would take more than 8388608 bytes to parse, the bound for its ",
                   small_objects.size(),
                   " bytes (12 for each byte, at least 4194304 and at most 8388608): too many "
                   "small values"));
  EXPECT_EQ(small.available(), small.total());
  // White space between tokens takes the lexer's buffer no further than the first byte of each
  // run once it is long: 6 MiB of it pass where the document may take 8.
  const std::string spaced = "[1," + std::string(6 << 20, ' ') + "2]";
  absl::StatusOr<ParsedDocument> parsed = parse_json_document(spaced, "doc", options);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->value(), json::parse("[1,2]"));
}

// At the most one document may take, a refusal says why: a real index too large for it names
// the bound and the document's size; one whose tree is denser than its bytes allow still reads as
// too many small values.
TEST(DocumentParseTest, ARefusalAtTheMostNamesItsCause) {
  DocumentBudget small(8 << 20);  // the most one document may take here
  DocumentParseOptions options;
  options.budget = &small;
  const std::string real = real_index_json(20000);  // about 5 bytes of tree for each
  const std::string dense = "[" + repeat("{},", 400000) + "{}]";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"real_index", real,
       absl::StrCat(
           "doc would take more than 8388608 bytes to parse, the most any one document may "
           "take: a document of ",
           real.size(), " bytes is too large")},
      {"small_objects", dense,
       absl::StrCat("doc would take more than 8388608 bytes to parse, the bound for its ",
                    dense.size(),
                    " bytes (12 for each byte, at least 4194304 and at most 8388608): too many "
                    "small values")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json_document(c.text, "doc", options).status().message(), c.message);
    EXPECT_EQ(small.available(), small.total());
  }
}

// Real indexes pass, the densest real ones with room to spare; the parse counts what the walk
// reckons, no more.
TEST(DocumentParseTest, AdmitsRealIndexesAndCountsWhatTheWalkReckons) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cbor;
    double most_per_byte;  // of tree, by the count
  };
  const Case cases[] = {
      {"real_100000_tensors", real_index_json(100000), false, 6},
      {"cbor_eight_dimension_ones_over_4_mib", ones8_index_cbor(100000), true, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.bytes.size(), kMinDocumentTreeBytes);
    absl::StatusOr<ParsedDocument> parsed = parse(c.bytes, c.cbor);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_LT(static_cast<double>(parsed->tree_bytes()) / c.bytes.size(), c.most_per_byte);
    EXPECT_EQ(parsed->tree_bytes(),
              c.cbor ? estimated_cbor_tree_bytes(c.bytes) : estimated_json_tree_bytes(c.bytes));
  }
}

// What the allocator holds for a parsed tree, from before the parse to after it, the tree alive.
uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The count is a bound on the memory: not below what the allocator holds for the tree (glibc's
// chunks, which jemalloc's size classes never pass, but for a few percent of reuse), and near it
// (a count far above it would refuse real documents).
TEST(DocumentParseTest, CountsAtLeastWhatTheTreeHolds) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps its own counts";
  struct Case {
    const char* name;
    std::string bytes;
    bool cbor;
  };
  const Case cases[] = {
      {"real_index", real_index_json(20000), false},
      {"scalar_index", scalar_index_json(50000), false},
      {"cbor_ones8_index", ones8_index_cbor(20000), true},
      {"ones", "[" + repeat("1,", 120000) + "1]", false},
      {"small_objects", "[" + repeat("{},", 36000) + "{}]", false},
      {"members", "{\"z\":[" + repeat("{\"key\":1},", 20000) + "{}]}", false},
      {"long_strings", "[" + repeat("\"" + std::string(100, 'x') + "\",", 20000) + "\"\"]", false},
      {"cbor_byte_strings",
       cbor_head(4, 100) + repeat(cbor_head(2, 1000) + std::string(1000, 'b'), 100), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = heap_in_use();
    absl::StatusOr<ParsedDocument> parsed = parse(c.bytes, c.cbor);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    const double held = static_cast<double>(heap_in_use() - before);
    // Within what the allocator loses to reuse (a freed chunk given whole to a smaller request).
    EXPECT_GE(1.03 * static_cast<double>(parsed->tree_bytes()), held);
    EXPECT_LE(static_cast<double>(parsed->tree_bytes()), 1.25 * held);
  }
}

TEST(DocumentParseTest, SkipsMembersWithoutBuildingThem) {
  auto metadata = [](uint32_t depth, std::string_view key) {
    return depth == 1 && key == "__metadata__";
  };
  const std::string tensor = R"("w":{"dtype":"U8","shape":[1],"data_offsets":[0,1]})";
  struct Case {
    const char* name;
    std::string skipped;  // the value of "__metadata__"
  };
  const Case cases[] = {
      {"deep", repeat("[", 100000) + repeat("]", 100000)},
      {"small_objects", "[" + repeat("{},", 700000) + "{}]"},
      {"long_string", "\"" + std::string(1 << 20, 'x') + "\""},
      {"scalar", "7"},
      {"object_with_the_same_key", R"({"__metadata__":{"w":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "{\"__metadata__\":" + c.skipped + "," + tensor + "}";
    absl::StatusOr<ParsedDocument> parsed =
        parse_json_document(text, "doc", {.skip_member = metadata});
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->value(), json::parse("{" + tensor + "}"));
    EXPECT_LT(parsed->tree_bytes(), 2048u);
  }
  // Deeper down the same key is an ordinary member.
  absl::StatusOr<ParsedDocument> inner =
      parse_json_document(R"({"a":{"__metadata__":1}})", "doc", {.skip_member = metadata});
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->value(), json::parse(R"({"a":{"__metadata__":1}})"));
  // The library's CBOR reader recurses: a skipped member's levels still count there.
  const std::string deep_cbor =
      cbor_head(5, 1) + cbor_text("__metadata__") + repeat("\x81", 100000) + std::string(1, '\0');
  EXPECT_EQ(parse_cbor_document(deep_cbor, "doc", {.skip_member = metadata}).status().message(),
            "doc nests containers deeper than 64 levels");
}

// Reservations asked on threads of their own, each held by its thread until released, and the
// order in which they were granted.
class Askers {
 public:
  explicit Askers(DocumentBudget& budget) : budget_(budget) {}
  ~Askers() {
    {
      absl::MutexLock lock(&mu_);
      for (auto& [name, released] : released_) released = true;
    }
    for (std::thread& t : threads_) t.join();
  }

  void ask(const std::string& name, uint64_t bytes) {
    {
      absl::MutexLock lock(&mu_);
      released_[name] = false;
    }
    threads_.emplace_back([this, name, bytes] {
      absl::StatusOr<DocumentBudget::Reservation> r = budget_.reserve(bytes, name, nullptr);
      EXPECT_TRUE(r.ok()) << r.status();
      absl::MutexLock lock(&mu_);
      granted_.push_back(name);
      mu_.Await(absl::Condition(&released_[name]));
    });
  }
  std::vector<std::string> granted() const {
    absl::MutexLock lock(&mu_);
    return granted_;
  }
  // The thread that holds it gives it back and ends.
  void release(const std::string& name) {
    absl::MutexLock lock(&mu_);
    released_[name] = true;
  }

 private:
  DocumentBudget& budget_;
  std::vector<std::thread> threads_;
  mutable absl::Mutex mu_;
  std::vector<std::string> granted_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, bool> released_ ABSL_GUARDED_BY(mu_);
};

using Names = std::vector<std::string>;

// A reservation that fits the free bytes is granted past those waiting for more, and they keep
// the order they asked in among themselves.
TEST(DocumentBudgetTest, ReservationsThatFitPassThoseWaitingForMore) {
  DocumentBudget budget(100);
  Askers askers(budget);  // ends after `first`, which lets whoever still waits in
  absl::StatusOr<DocumentBudget::Reservation> first = budget.reserve(60, "first", nullptr);
  ASSERT_TRUE(first.ok());
  askers.ask("large1", 50);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  askers.ask("large2", 50);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  askers.ask("small", 10);  // asked last, but fits the 40 free
  ASSERT_TRUE(testing::eventually([&] { return askers.granted() == Names{"small"}; }));
  EXPECT_EQ(budget.waiting(), 2u);
  first->shrink_to(40);  // 50 free: the first large one's turn, none left for the second
  ASSERT_TRUE(testing::eventually([&] { return askers.granted() == Names{"small", "large1"}; }));
  EXPECT_EQ(budget.waiting(), 1u);
  *first = DocumentBudget::Reservation();
  askers.release("small");
  ASSERT_TRUE(testing::eventually([&] {
    return askers.granted() == Names{"small", "large1", "large2"};
  }));
  EXPECT_EQ(budget.available(), 0u);
  askers.release("large1");
  askers.release("large2");
  EXPECT_TRUE(testing::eventually([&] { return budget.available() == 100u; }));
}

// What is granted out of turn never takes the room of the first one waiting: once those ahead of
// it give back it fits, however many small ones keep coming.
TEST(DocumentBudgetTest, ReservationsOutOfTurnLeaveTheFirstWaiterItsRoom) {
  DocumentBudget budget(100);
  Askers askers(budget);  // ends after `first`, which lets whoever still waits in
  absl::StatusOr<DocumentBudget::Reservation> first = budget.reserve(70, "first", nullptr);
  ASSERT_TRUE(first.ok());
  askers.ask("large", 60);  // its room: what is held out of turn leaves it 60 of the 100
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  askers.ask("small1", 25);
  ASSERT_TRUE(testing::eventually([&] { return askers.granted() == Names{"small1"}; }));
  first->shrink_to(50);      // 25 free, and the large one still waits for 60
  askers.ask("small2", 20);  // fits the 25, but 45 out of turn would leave the large one 55
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  EXPECT_EQ(askers.granted(), Names{"small1"});
  *first = DocumentBudget::Reservation();  // 75 free: the large one first
  ASSERT_TRUE(testing::eventually([&] { return askers.granted() == Names{"small1", "large"}; }));
  EXPECT_EQ(budget.waiting(), 1u);  // 15 free for small2's 20
  askers.release("small1");
  ASSERT_TRUE(testing::eventually([&] {
    return askers.granted() == Names{"small1", "large", "small2"};
  }));
}

// A small reservation that would wait is granted from the small reserve, past large ones that
// hold the total and queue for it; one past the reserve's largest, or once the reserve is taken,
// waits as any other.
TEST(DocumentBudgetTest, SmallReservationsAreNotKeptBehindLargeOnes) {
  DocumentBudget budget(100, memory::IWaitClock::real(), {/*bytes=*/20, /*largest=*/10});
  Askers askers(budget);  // ends after `first`, which lets whoever still waits in
  absl::StatusOr<DocumentBudget::Reservation> first = budget.reserve(100, "first", nullptr);
  ASSERT_TRUE(first.ok());
  askers.ask("large", 100);
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  askers.ask("small1", 10);
  ASSERT_TRUE(testing::eventually([&] { return askers.granted() == Names{"small1"}; }));
  askers.ask("eleven", 11);  // past the reserve's largest
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  askers.ask("small2", 10);
  ASSERT_TRUE(testing::eventually([&] { return askers.granted() == Names{"small1", "small2"}; }));
  EXPECT_EQ(budget.small_available(), 0u);
  askers.ask("small3", 10);  // the reserve is taken
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 3; }));
  askers.release("small1");
  ASSERT_TRUE(testing::eventually([&] {
    return askers.granted() == Names{"small1", "small2", "small3"};
  }));
  EXPECT_EQ(budget.available(), 0u);  // the total's bytes stayed where they were
  *first = DocumentBudget::Reservation();
  ASSERT_TRUE(testing::eventually([&] {
    return askers.granted() == Names{"small1", "small2", "small3", "large"};
  }));
  askers.release("large");
  ASSERT_TRUE(testing::eventually([&] {
    return askers.granted() == Names{"small1", "small2", "small3", "large", "eleven"};
  }));
  for (const char* name : {"small2", "small3", "eleven"}) askers.release(name);
  EXPECT_TRUE(testing::eventually(
      [&] { return budget.available() == 100u && budget.small_available() == 20u; }));
}

// Waits with a timeout pass at once in simulated time, the lock let go for a moment between them
// so that other threads run; while the clock is stopped they pass no time and let the lock go
// for a real millisecond (a bounded poll). A wait without a timeout blocks until signalled.
class SteppingWaitClock final : public memory::IWaitClock {
 public:
  absl::Time now() const override {
    return absl::UnixEpoch() + absl::Nanoseconds(nanos_.load(std::memory_order_relaxed));
  }
  void wait(absl::CondVar& cv, absl::Mutex& mu, absl::Duration timeout) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (timeout == absl::InfiniteDuration()) {
      cv.Wait(&mu);
      return;
    }
    waits_.fetch_add(1, std::memory_order_relaxed);
    if (stopped_.load()) {
      cv.WaitWithTimeout(&mu, absl::Milliseconds(1));
      return;
    }
    nanos_.fetch_add(absl::ToInt64Nanoseconds(timeout), std::memory_order_relaxed);
    mu.Unlock();
    std::this_thread::yield();
    mu.Lock();
  }
  absl::Duration elapsed() const { return now() - absl::UnixEpoch(); }
  uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }
  void stop(bool stopped) { stopped_.store(stopped); }

 private:
  std::atomic<bool> stopped_{false};
  mutable std::atomic<int64_t> nanos_{0};
  mutable std::atomic<uint64_t> waits_{0};
};

// A call with a deadline (wall-clock) that is cancelled from the `cancelled_after`-th time it is
// asked on (never when negative).
class TestCall final : public CallBound {
 public:
  TestCall(absl::Time deadline, int cancelled_after)
      : deadline_(deadline), cancelled_after_(cancelled_after) {}
  absl::Time deadline() const override { return deadline_; }
  bool cancelled() const override {
    return cancelled_after_ >= 0 && asked_.fetch_add(1) >= cancelled_after_;
  }

 private:
  const absl::Time deadline_;
  const int cancelled_after_;
  mutable std::atomic<int> asked_{0};
};

// `bytes` of `budget` held by a thread that is gone, so that the test's own thread waits as any
// (no thread started after it may ask: it could be given the same id).
DocumentBudget::Reservation held_elsewhere(DocumentBudget& budget, uint64_t bytes) {
  std::optional<DocumentBudget::Reservation> held;
  std::thread([&] { held = *budget.reserve(bytes, "holder", nullptr); }).join();
  return *std::move(held);
}

// A wait ends when its caller stops waiting, and gives up its place: nothing held, nothing left
// in the queue.
TEST(DocumentBudgetTest, WaitsEndWithTheCallersDeadlineOrCancellation) {
  struct Case {
    const char* name;
    absl::Duration deadline;  // from now; infinite for none
    int cancelled_after;
    absl::StatusCode code;
    absl::Duration waited;  // in the budget's time
    const char* message;
  };
  const Case cases[] = {
      {"deadline_already_passed", absl::Seconds(-1), -1, absl::StatusCode::kDeadlineExceeded,
       absl::ZeroDuration(), "the call's deadline passed before 10 of the 100 bytes"},
      {"deadline_during_the_wait", absl::Seconds(2), -1, absl::StatusCode::kDeadlineExceeded,
       absl::Seconds(2), "the call's deadline passed before 10 of the 100 bytes"},
      {"cancelled_before", absl::InfiniteDuration(), 0, absl::StatusCode::kCancelled,
       absl::ZeroDuration(), "the call was cancelled before 10 of the 100 bytes"},
      {"cancelled_during_the_wait", absl::InfiniteDuration(), 3, absl::StatusCode::kCancelled,
       3 * DocumentBudget::kCancelPoll, "the call was cancelled before 10 of the 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppingWaitClock clock;
    DocumentBudget budget(100, clock);
    std::optional<DocumentBudget::Reservation> holder = held_elsewhere(budget, 100);
    const TestCall call(
        c.deadline == absl::InfiniteDuration() ? absl::InfiniteFuture() : absl::Now() + c.deadline,
        c.cancelled_after);
    absl::StatusOr<DocumentBudget::Reservation> r = budget.reserve(10, "doc", &call);
    ASSERT_EQ(r.status().code(), c.code) << r.status();
    EXPECT_THAT(std::string(r.status().message()),
                ::testing::StartsWith(absl::StrCat("doc: ", c.message)));
    EXPECT_TRUE(is_document_budget_refusal(r.status()));
    // Within a moment of the deadline (it was read from the wall clock) or a poll of the
    // cancellation.
    EXPECT_LE(clock.elapsed(), c.waited);
    EXPECT_GE(clock.elapsed(), c.waited - absl::Milliseconds(50));
    EXPECT_EQ(budget.waiting(), 0u);
    holder.reset();
    EXPECT_EQ(budget.available(), 100u);
  }
}

// The place a wait gives up at its deadline goes to the one behind it.
TEST(DocumentBudgetTest, AWaitThatEndsLetsTheNextOneIn) {
  SteppingWaitClock clock;
  clock.stop(true);  // the first one's deadline does not come until the second one waits too
  DocumentBudget budget(100, clock);
  absl::StatusOr<DocumentBudget::Reservation> holder = budget.reserve(60, "holder", nullptr);
  ASSERT_TRUE(holder.ok());
  Askers askers(budget);
  std::optional<absl::StatusOr<DocumentBudget::Reservation>> timed;
  std::thread first([&] {
    const TestCall call(absl::Now() + absl::Seconds(30), -1);
    timed = budget.reserve(100, "first", &call);  // all of it: the one behind cannot pass it
  });
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  askers.ask("behind", 30);  // fits the 40 free, but not while the first keeps its room
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }));
  EXPECT_TRUE(askers.granted().empty());
  clock.stop(false);
  first.join();
  EXPECT_EQ(timed->status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_GE(clock.elapsed(), absl::Seconds(29));
  ASSERT_TRUE(testing::eventually([&] { return askers.granted() == Names{"behind"}; }));
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.available(), 10u);
}

TEST(DocumentBudgetTest, AThreadThatHoldsIsNotMadeToWaitForItself) {
  DocumentBudget budget(100);
  absl::StatusOr<DocumentBudget::Reservation> held = budget.reserve(60, "outer");
  ASSERT_TRUE(held.ok());
  absl::StatusOr<DocumentBudget::Reservation> fits = budget.reserve(30, "inner");
  EXPECT_TRUE(fits.ok());
  absl::StatusOr<DocumentBudget::Reservation> refused = budget.reserve(20, "inner");
  EXPECT_TRUE(is_document_budget_refusal(refused.status()));
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.status().message(),
            "inner: the 100 bytes of tree that documents parsed at once may take are held");
  // Moved into another owner it still holds its bytes; given back, the thread waits as any.
  DocumentBudget::Reservation moved = *std::move(held);
  EXPECT_EQ(budget.available(), 10u);
  moved = DocumentBudget::Reservation();
  *fits = DocumentBudget::Reservation();
  EXPECT_EQ(budget.available(), 100u);
  EXPECT_TRUE(budget.reserve(100, "again").ok());
}

// A cover serves the parses of its thread from what the work reserved up front: at once, though
// the rest of the budget is held (a holder would be refused), its trees counted and their bytes
// given back to the cover, not the budget. Past what it has left, and on other threads, the
// budget answers as ever.
TEST(DocumentBudgetTest, ACoverServesItsThreadsParsesFromWhatItHolds) {
  const std::string text = scalar_index_json(1000);  // its bound is the 4 MiB floor
  DocumentBudget budget(3 * kMinDocumentTreeBytes);
  DocumentParseOptions options;
  options.budget = &budget;
  absl::StatusOr<DocumentBudget::Reservation> working =
      budget.reserve(kMinDocumentTreeBytes + 1000, "import", nullptr);
  ASSERT_TRUE(working.ok());
  absl::StatusOr<DocumentBudget::Reservation> others =
      budget.reserve(budget.available(), "others", nullptr);
  ASSERT_TRUE(others.ok());
  {
    const DocumentBudget::Cover cover(*working);
    budget.reset_peak_tree_bytes();
    std::optional<absl::StatusOr<ParsedDocument>> first(
        parse_json_document(text, "first", options));
    ASSERT_TRUE(first->ok()) << first->status();
    EXPECT_EQ(budget.peak_tree_bytes(), (*first)->tree_bytes());
    EXPECT_EQ(budget.reservations(), 1u);
    // Beside the first tree the cover has less than a bound left: the next parse is the
    // budget's, and the thread holds, so it is refused.
    absl::StatusOr<ParsedDocument> second = parse_json_document(text, "second", options);
    EXPECT_EQ(second.status().code(), absl::StatusCode::kResourceExhausted);
    first.reset();  // its tree goes back to the cover
    EXPECT_TRUE(parse_json_document(text, "third", options).ok());
    // Another thread is not served by this thread's cover: it waits for the budget.
    std::thread other([&] {
      const CallBound* none = nullptr;
      EXPECT_TRUE(budget.reserve(1, "elsewhere", none).ok());
    });
    ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
    *others = DocumentBudget::Reservation();
    other.join();
  }
  EXPECT_EQ(budget.available(), budget.total() - working->bytes());
  *working = DocumentBudget::Reservation();
  EXPECT_EQ(budget.available(), budget.total());
}

// Two parses at once share one budget: while the first one's tree is held, the second waits,
// and it goes on once the tree is dropped.
TEST(DocumentBudgetTest, ConcurrentParsesShareOneBudget) {
  const std::string text = scalar_index_json(1000);  // its bound is the 4 MiB floor
  const uint64_t tree = parse_json_document(text, "doc")->tree_bytes();
  // Room for one bound and half a tree: the second parse fits only once the first tree is gone.
  DocumentBudget budget(kMinDocumentTreeBytes + tree / 2);
  DocumentParseOptions options;
  options.budget = &budget;
  std::optional<absl::StatusOr<ParsedDocument>> first(parse_json_document(text, "first", options));
  ASSERT_TRUE(first->ok());
  EXPECT_EQ(budget.available(), budget.total() - (*first)->tree_bytes());
  absl::Notification second_done;
  std::thread second([&] {
    absl::StatusOr<ParsedDocument> parsed = parse_json_document(text, "second", options);
    EXPECT_TRUE(parsed.ok()) << parsed.status();
    second_done.Notify();
  });
  ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(second_done.HasBeenNotified());
  first.reset();
  second.join();
  EXPECT_TRUE(second_done.HasBeenNotified());
  EXPECT_EQ(budget.available(), budget.total());
}

}  // namespace
}  // namespace marrowgate::common

// What a parse holds at its most, as the allocator gives it, against the bound it reserved. A
// program of its own: it replaces the global allocation functions to count every block live.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "core/common/document_bounds.h"
#include "core/common/document_bounds_cost.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/testing/document_bounds_fixtures.h"
#include "gtest/gtest.h"

namespace {

std::atomic<uint64_t> live{0};
std::atomic<uint64_t> most{0};

void counted(void* p) {
  const uint64_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  uint64_t seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace marrowgate::common {
namespace {

using testing::cbor_head;
using testing::ones8_index_cbor;
using testing::real_index_json;
using testing::repeat;

uint64_t bound_of(const std::string& bytes, bool cbor, uint64_t total) {
  return internal::tree_bound(bytes.size(),
                              cbor ? kCborTreeBytesPerByte : kDocumentTreeBytesPerByte, total);
}

// Parses `bytes` under a budget of `total` and shows `look` the result with the most the
// allocator held at once so far beside what was live before: that most once the result is freed.
template <typename Look>
uint64_t parse_peak(const std::string& bytes, bool cbor, uint64_t total,
                    DocumentParseOptions options, Look look) {
  DocumentBudget budget(total);
  options.budget = &budget;
  const uint64_t before = live.load();
  most.store(before);
  {
    const absl::StatusOr<ParsedDocument> parsed = cbor ? parse_cbor_document(bytes, "doc", options)
                                                       : parse_json_document(bytes, "doc", options);
    look(parsed, most.load() - before);
  }
  return most.load() - before;
}

// The bound is what a parse reserves: it holds no more than that at any moment, whether the
// document is built or refused, and where it is built, what it counted of its peak covers what
// the allocator gave (the rest of the blocks' rounding lost to reuse).
TEST(DocumentParsePeakTest, AParseNeverHoldsMoreThanItsBound) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cbor;
    uint64_t most;  // the budget's total: the most one document may take
  };
  const std::string tensor = R"("w":{"dtype":"U8","shape":[1],"data_offsets":[0,1]})";
  const Case cases[] = {
      // An array's buffer growing to its last size holds the old one beside the new.
      {"array_growing", "[" + repeat("1,", (1 << 18) - 1) + "1]", false, 5 << 20},
      {"cbor_array_growing", cbor_head(4, 1 << 18) + std::string(1 << 18, '\0'), true, 5 << 20},
      // The lexer's buffers: a string's bytes twice over, each buffer grown by doubling.
      {"long_string", "[\"" + std::string(3 << 20, 'x') + "\"]", false, 8 << 20},
      {"skipped_long_string",
       "{\"__metadata__\":{\"a\":\"" + std::string(3 << 20, 'x') + "\"}," + tensor + "}", false,
       8 << 20},
      {"white_space", "[1" + std::string(5 << 20, ' ') + "]", false, 8 << 20},
      {"long_number", "[1" + std::string(3 << 20, '0') + ".5]", false, 8 << 20},
      {"cbor_long_string", cbor_head(4, 1) + cbor_head(3, 3 << 20) + std::string(3 << 20, 'y'),
       true, 8 << 20},
      {"cbor_long_keys",
       cbor_head(5, 2) + cbor_head(3, 1 << 20) + std::string(1 << 20, 'k') + cbor_head(0, 1) +
           cbor_head(3, 2 << 20) + std::string(2 << 20, 'l') + cbor_head(0, 2),
       true, 8 << 20},
      {"cbor_chunked_string",
       cbor_head(4, 1) + "\x7f" + repeat(cbor_head(3, 1 << 16) + std::string(1 << 16, 'c'), 40) +
           "\xff",
       true, 8 << 20},
      // What real documents hold, built.
      {"real_index", real_index_json(20000), false, kDocumentBudgetBytes},
      {"cbor_index", ones8_index_cbor(20000), true, kDocumentBudgetBytes},
      {"metadata_string",
       "{\"__metadata__\":{\"a\":\"" + std::string(1 << 20, 'x') + "\"}," + tensor + "}", false,
       kDocumentBudgetBytes},
  };
  const auto skip_metadata = [](uint32_t depth, std::string_view key) {
    return depth == 1 && key == "__metadata__";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentParseOptions options;
    if (!c.cbor) options.skip_member = skip_metadata;
    const uint64_t bound = bound_of(c.bytes, c.cbor, c.most);
    const uint64_t peak =
        parse_peak(c.bytes, c.cbor, c.most, options,
                   [&](const absl::StatusOr<ParsedDocument>& parsed, uint64_t peak) {
                     if (!parsed.ok()) return;
                     EXPECT_LE(peak, parsed->peak_bytes());
                     EXPECT_LE(parsed->peak_bytes(), bound);
                   });
    EXPECT_LE(peak, bound);
  }
}

// Bytes that do not parse are refused within their bound and in a few hundred bytes of text,
// however long the run the reader kept before the fault: white space, structure and literals since
// the last string or number began, or that string or number itself. Where a long string or
// number is quoted, the library copies it several times while it builds its refusal; those
// copies are within the bound too, so that a refusal whose copies would pass the most one
// document may take is a refusal for its size, made before the reader takes the bytes that
// need them.
TEST(DocumentParsePeakTest, ARefusalOfBytesThatDoNotParseStaysWithinItsBound) {
  constexpr size_t kLong = 3 << 20;
  // A quote just past a step of the string the library copies it into, which is then twice it.
  constexpr size_t kStepped = (15 << 17) + 8;
  struct Case {
    const char* name;
    std::string bytes;
    bool cbor;
    uint64_t most = kDocumentBudgetBytes;  // the budget's total: the most one document may take
    bool malformed = true;                 // refused as bytes that do not parse, else for its size
  };
  const Case cases[] = {
      {"newlines_then_a_bad_byte", std::string(10 << 20, '\n') + "x", false},
      {"white_space_in_an_array", "[1," + repeat(" \t\r\n", 1 << 20) + "]", false},
      {"structure_and_newlines", "[" + repeat("[],\n\n\n\n\n\n", 1 << 19) + "x]", false},
      {"literals", "[" + repeat("true,", 1 << 19) + "x]", false},
      {"long_string_then_a_control_byte", "[\"" + std::string(kLong, 'x') + "\x01\"]", false},
      {"long_string_then_bad_utf8", "[\"" + std::string(kLong, 'x') + "\xff\"]", false},
      {"unterminated_long_string", "[\"" + std::string(kLong, 'x'), false},
      {"long_number_overflowing", "[1" + std::string(kLong, '0') + "]", false},
      {"long_fraction_then_a_bad_byte", "[0." + std::string(kLong, '0') + "x]", false},
      {"stepped_number_overflowing", "[1" + std::string(kStepped, '0') + "]", false},
      {"stepped_string_then_a_bad_byte", "[\"" + std::string(kStepped, 'x') + "\" x]", false},
      // At the most: each held about 1.2 times it while the library built its refusal.
      {"long_string_at_the_most", "[\"" + std::string(kLong, 'x') + "\x01\"]", false, 16 << 20,
       false},
      {"stepped_number_at_the_most", "[1" + std::string(kStepped, '0') + "]", false, 16 << 20,
       false},
      {"stepped_string_then_a_bad_byte_at_the_most", "[\"" + std::string(kStepped, 'x') + "\" x]",
       false, 16 << 20, false},
      {"stepped_key_then_a_bad_byte_at_the_most", "{\"" + std::string(kStepped, 'k') + "\" x}",
       false, 16 << 20, false},
      {"string_within_the_most", "[\"" + std::string(1 << 20, 'x') + "\x01\"]", false, 16 << 20},
      // The library's CBOR reader quotes one byte; the writer's refusal of a text string that is
      // not UTF-8 wrote the string out to find it.
      {"cbor_long_text_not_utf8",
       cbor_head(4, 1) + cbor_head(3, kLong + 1) + std::string(kLong, '\x01') + "\xff", true,
       16 << 20},
      {"cbor_long_key_not_utf8",
       cbor_head(5, 1) + cbor_head(3, kLong + 1) + std::string(kLong, '\x01') + "\xff" +
           cbor_head(0, 1),
       true, 16 << 20},
      {"cbor_long_byte_string_then_a_bad_byte",
       cbor_head(4, 2) + cbor_head(2, kLong) + std::string(kLong, 'b') + "\x1c", true},
      {"cbor_truncated_long_text", cbor_head(3, 2 * kLong) + std::string(kLong, 'y'), true,
       16 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t peak =
        parse_peak(c.bytes, c.cbor, c.most, {},
                   [&](const absl::StatusOr<ParsedDocument>& parsed, uint64_t /*peak*/) {
                     ASSERT_FALSE(parsed.ok());
                     EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
                     EXPECT_EQ(is_malformed_document(parsed.status()), c.malformed)
                         << parsed.status().message().substr(0, 300);
                     EXPECT_LE(parsed.status().message().size(), 512u);
                   });
    EXPECT_LE(peak, bound_of(c.bytes, c.cbor, c.most));
  }
}

}  // namespace
}  // namespace marrowgate::common

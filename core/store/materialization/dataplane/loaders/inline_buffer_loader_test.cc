/*
 * Runs the inline-buffer loader through its refusals, its copying reads and its direct writes,
 * over short strings whose bytes show where each one landed. The tests build a loader from shared
 * bytes, call initialize, and then read through the source that open_source returns. Refusals are
 * compared as whole statuses, so a changed message fails a test just as a changed code does.
 */
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

// The returned pointer shares ownership of the string but points at its bytes, so the text lives
// as long as some copy of the pointer. For "" it is still non-null, so the empty-buffer case below
// is about size 0 and not about missing data.
std::shared_ptr<const uint8_t> bytes_of(std::string text) {
  auto owner = std::make_shared<std::string>(std::move(text));
  return std::shared_ptr<const uint8_t>(owner, reinterpret_cast<const uint8_t*>(owner->data()));
}

TEST(InlineBufferLoaderTest, RefusesUseBeforeInitializeAndEmptyBuffers) {
  InlineBufferLoader loader(bytes_of("abc"), 3);
  const absl::Status uninitialized =
      absl::FailedPreconditionError("InlineBufferLoader not initialized");
  EXPECT_EQ(loader.size_bytes().status(), uninitialized);
  EXPECT_EQ(loader.open_source().status(), uninitialized);
  ASSERT_TRUE(loader.initialize().ok());
  EXPECT_EQ(*loader.size_bytes(), 3u);

  InlineBufferLoader empty(bytes_of(""), 0);
  ASSERT_TRUE(empty.initialize().ok());
  const absl::Status no_bytes = absl::FailedPreconditionError("InlineBufferSource size_bytes is 0");
  EXPECT_EQ(empty.size_bytes().status(), no_bytes);
  EXPECT_EQ(empty.open_source().status(), no_bytes);

  // A null pointer with a nonzero size passes initialize; the missing bytes show up when a source
  // is opened.
  InlineBufferLoader no_data(nullptr, 8);
  ASSERT_TRUE(no_data.initialize().ok());
  EXPECT_EQ(no_data.open_source().status(),
            absl::FailedPreconditionError("InlineBufferSource does not contain inline data"));
}

TEST(InlineBufferLoaderTest, SourcesCopyOutAndOutliveTheLoader) {
  std::unique_ptr<loader::SeekableSource> source;
  {
    InlineBufferLoader loader(bytes_of("0123456789"), 10);
    ASSERT_TRUE(loader.initialize().ok());
    auto opened = loader.open_source();
    ASSERT_TRUE(opened.ok());
    source = std::move(*opened);
  }
  EXPECT_EQ(source->total_bytes(), 10u);
  EXPECT_EQ(source->host_data(), nullptr);
  char out[8];
  // Ten bytes in steps of four give 4, 4, 2 and then 0 at the end. The third read replaces just
  // the first two characters of `out`, hence "89" below.
  for (const uint64_t want : {4u, 4u, 2u, 0u}) EXPECT_EQ(*source->read(out, 4), want);
  EXPECT_EQ(std::string(out, 2), "89");
  EXPECT_EQ(*source->read_at(8, out, 5), 2u);
  EXPECT_EQ(*source->read_at(10, out, 5), 0u);
  // The cursor already stands at the end here, yet read_at still finds offset 3: positioned reads
  // do not depend on it.
  EXPECT_EQ(*source->read_at(3, out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "3456");
}

TEST(InlineBufferLoaderTest, DirectWritesGoIntoAWindowThatHoldsTheWholeRange) {
  InlineBufferLoader loader(bytes_of("0123456789"), 10);
  ASSERT_TRUE(loader.initialize().ok());
  std::unique_ptr<loader::SeekableSource> source = *loader.open_source();
  ASSERT_TRUE(source->supports_direct_write());
  std::vector<uint8_t> low(50, '.'), high(10, '.');
  loader::DirectWriteGrant grant;
  // The windows cover destinations 0 to 50 and 96 to 106, ends excluded. Writing 6 bytes at 100
  // fills the second one exactly to its end, starting at index 100 - 96 = 4.
  grant.windows = {{0, low.data(), low.size()}, {96, high.data(), high.size()}};
  ASSERT_EQ(*source->direct_write(0, 100, 6, grant), 6u);
  EXPECT_EQ(std::string(high.begin(), high.end()), "....012345");
  // Nothing left at the end, wherever the caller would have put it.
  for (const uint64_t dst : {uint64_t{0}, uint64_t{4096}}) {
    absl::StatusOr<uint64_t> at_end = source->direct_write(10, dst, 4, grant);
    ASSERT_TRUE(at_end.ok()) << "dst=" << dst << ": " << at_end.status();
    EXPECT_EQ(*at_end, 0u);
  }

  // Adjacent windows that hold the range only together do not take it: never split, nothing
  // written.
  std::vector<uint8_t> head(2, '.'), tail(8, '.');
  // The range 97 to 103 starts in the first window, which ends at 98, and finishes in the second.
  grant.windows = {{96, head.data(), head.size()}, {98, tail.data(), tail.size()}};
  EXPECT_EQ(source->direct_write(2, 97, 6, grant).status(),
            absl::InvalidArgumentError("No direct-write window covers requested inline range"));
  EXPECT_EQ(std::string(head.begin(), head.end()) + std::string(tail.begin(), tail.end()),
            "..........");

  // One byte too short: this window ends at 105 and the range at 106.
  std::vector<uint8_t> short_window(9, '.');
  grant.windows = {{96, short_window.data(), short_window.size()}};
  EXPECT_EQ(source->direct_write(0, 100, 6, grant).status(),
            absl::InvalidArgumentError("No direct-write window covers requested inline range"));
  EXPECT_EQ(std::string(short_window.begin(), short_window.end()), ".........");
}

}  // namespace
}  // namespace marrowgate::store

#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

std::shared_ptr<const uint8_t> bytes_of(std::string text) {
  auto owner = std::make_shared<std::string>(std::move(text));
  return std::shared_ptr<const uint8_t>(owner, reinterpret_cast<const uint8_t*>(owner->data()));
}

TEST(InlineBufferLoaderTest, RefusesUseBeforeInitializeAndEmptyBuffers) {
  InlineBufferLoader loader(bytes_of("abc"), 3);
  EXPECT_EQ(loader.size_bytes().status(),
            absl::FailedPreconditionError("InlineBufferLoader not initialized"));
  ASSERT_TRUE(loader.initialize().ok());
  EXPECT_EQ(*loader.size_bytes(), 3u);

  InlineBufferLoader empty(bytes_of(""), 0);
  ASSERT_TRUE(empty.initialize().ok());
  EXPECT_EQ(empty.size_bytes().status(),
            absl::FailedPreconditionError("InlineBufferSource size_bytes is 0"));

  InlineBufferLoader no_data(nullptr, 8);
  EXPECT_EQ(no_data.open_source().status(),
            absl::FailedPreconditionError("InlineBufferSource does not contain inline data"));
}

TEST(InlineBufferLoaderTest, SourcesOutliveTheLoaderAndExposeHostBytes) {
  std::unique_ptr<loader::SeekableSource> source;
  {
    InlineBufferLoader loader(bytes_of("hello world"), 11);
    ASSERT_TRUE(loader.initialize().ok());
    auto opened = loader.open_source();
    ASSERT_TRUE(opened.ok());
    source = std::move(*opened);
  }
  EXPECT_EQ(source->total_bytes(), 11u);
  EXPECT_NE(source->host_data(), nullptr);
  std::vector<char> out(5);
  ASSERT_EQ(*source->read_at(6, out.data(), out.size()), 5u);
  EXPECT_EQ(std::string(out.begin(), out.end()), "world");
}

}  // namespace
}  // namespace marrowgate::store

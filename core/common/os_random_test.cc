#include "core/common/os_random.h"

#include <string>

#include "absl/status/statusor.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

TEST(OsRandomTest, RandomHexSpellsEachByteAsTwoLowerCaseDigits) {
  for (size_t bytes : {0u, 8u, 16u, 32u}) {
    SCOPED_TRACE(bytes);
    absl::StatusOr<std::string> text = random_hex(bytes, "test");
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(text->size(), 2 * bytes);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
  }
  // 128 bits drawn twice: equal only if the source repeats itself.
  EXPECT_NE(*random_hex(16), *random_hex(16));
}

}  // namespace
}  // namespace marrowgate::common

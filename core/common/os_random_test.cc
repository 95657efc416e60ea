/*
 * Tests the length and alphabet of generated hexadecimal text, and which parts of a key are masked
 * for logging. The masking cases are built from freshly drawn digits, so their expected results
 * hold for whatever value is drawn.
 */
#include "core/common/os_random.h"

#include <string>

#include "absl/status/statusor.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

TEST(OsRandomTest, RandomHexSpellsEachByteAsTwoLowerCaseDigits) {
  // Zero bytes is a valid request and gives empty text, which also passes the digit check because
  // there is no character to reject.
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

TEST(OsRandomTest, KeyForLogLeavesOutTheRandomPart) {
  const std::string random = *random_hex(16);
  struct Case {
    std::string key;
    std::string want;
  };
  // The same 32 digits are masked or kept depending on their neighbours: masked at the end of a
  // key or before ':' or a space, kept before '_' or when a letter such as 'x' or 'Z' touches
  // them.
  const Case cases[] = {
      {"a1_GPU_chunk_0_" + random, "a1_GPU_chunk_0_<random>"},
      {"reg_" + random, "reg_<random>"},
      {"ticket:transport-1:" + random, "ticket:transport-1:<random>"},
      {random, "<random>"},
      {"a1_GPU_chunk_0_" + random + ":4096#7", "a1_GPU_chunk_0_<random>:4096#7"},
      {random + "_GPU_chunk_0_" + random, random + "_GPU_chunk_0_<random>"},
      {"UNAVAILABLE: tensor a_" + random + " is retiring",
       "UNAVAILABLE: tensor a_<random> is retiring"},
      {"reg_" + *random_hex(32), "reg_<random>"},
      // Nothing random to hide: a readable key, or a hexadecimal part too short to be a secret.
      {"model_GPU_seg_3", "model_GPU_seg_3"},
      {"reg_" + random.substr(0, 31), "reg_" + random.substr(0, 31)},
      {"x" + random, "x" + random},
      {random + "Z", random + "Z"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_for_log(c.key), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::common

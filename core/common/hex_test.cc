/*
 * Checks the encoders and the decoder against literal strings, with empty input, zero bytes and
 * bytes above 0x7f among them.
 */
#include "core/common/hex.h"

#include <string>

#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

TEST(HexTest, TwoLowerCaseDigitsPerByteInOrder) {
  struct Case {
    const char* name;
    std::string bytes, plain, spaced;
  };
  // Cases with a zero byte pass an explicit length, since a string built from the bare literal
  // would end there.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"one", std::string(1, '\x0f'), "0f", "0f"},
      {"mixed", std::string("\x00\xab\x10", 3), "00ab10", "00 ab 10"},
      {"extremes", std::string("\xff\x00\x9a\xF0", 4), "ff009af0", "ff 00 9a f0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower_hex(c.bytes), c.plain);
    EXPECT_EQ(to_lower_hex(c.bytes.data(), c.bytes.size()), c.plain);
    EXPECT_EQ(to_spaced_lower_hex(c.bytes.data(), c.bytes.size()), c.spaced);
    EXPECT_EQ(from_hex(c.plain), c.bytes);
  }
}

TEST(HexTest, DecodesEitherCaseAndRefusesWhatIsNotHex) {
  EXPECT_EQ(from_hex("ABcd"), std::string("\xab\xcd", 2));
  // "abc" fails on its odd length; the others have two characters and fail in digit_value.
  for (const char* bad : {"abc", "xy", "0g", "a ", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(from_hex(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace marrowgate::common

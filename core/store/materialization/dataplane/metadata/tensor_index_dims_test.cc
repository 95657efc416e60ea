/*
 * Parses single JSON literals and checks what the two number readers make of them, starting from
 * text because the parser picks the unsigned, signed or float kind from the spelling and the
 * readers branch on that kind.
 */
#include "core/store/materialization/dataplane/metadata/tensor_index_dims.h"

#include <cstdint>
#include <optional>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

TEST(ReadIndexDimTest, UnsignedPast63BitsIsTheNegativeValueItWrites) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // 2^63 appears twice: the bare integer parses as unsigned and wraps to INT64_MIN, while the form
  // with .0 parses as a float and is refused, being one past INT64_MAX.
  const Case cases[] = {
      // Two's complement, as the index writers give negative values, at both ends of the range.
      {"18446744073709551615", -1},
      {"18446744073709551613", -3},
      {"9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-7", -7},
      // A float is a value only when whole and inside the signed range.
      {"-3.0", -3},
      {"-9223372036854775808.0", INT64_MIN},
      {"9223372036854775808.0", std::nullopt},
      {"1e30", std::nullopt},
      {"2.5", std::nullopt},
      {R"("1")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_index_dim(nlohmann::json::parse(c.text)), c.want);
  }
}

TEST(ReadIndexUnsignedTest, WholeNonNegativeNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // -0.0 parses as a float and passes d >= 0.0, since negative zero equals zero; -1 parses as a
  // signed integer and fails v >= 0.
  const Case cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"16.0", 16},
      {"1e3", 1000},
      {"-1", std::nullopt},
      {"-0.0", 0},
      {"0.5", std::nullopt},
      {"18446744073709551616.0", std::nullopt},
      {R"("8")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_index_unsigned(nlohmann::json::parse(c.text)), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store::loader

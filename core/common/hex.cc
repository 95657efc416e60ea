/*
 * Turns raw bytes into lower-case hexadecimal text and back. The encoders look up the high half
 * and then the low half of each byte in one shared digit table, while the decoder goes through
 * digit_value, whose -1 makes it give up.
 */
#include "core/common/hex.h"

#include <cstdint>

namespace marrowgate::common {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string to_lower_hex(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = digit_value(text[2 * i]);
    const int low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "ab" high is 10 and low is 11, and (10 << 4) | 11 is 0xab.
    out[i] = static_cast<char>((high << 4) | low);
  }
  return out;
}

std::string to_spaced_lower_hex(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  // Size 0 is split off because 3 * 0 - 1 would wrap to a huge size_t that reserve cannot satisfy.
  out.reserve(size == 0 ? 0 : 3 * size - 1);
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace marrowgate::common

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marrowgate::common {

// Two lower-case hexadecimal digits per byte, in order: {0x00, 0xab, 0x10} gives "00ab10".
std::string to_lower_hex(const void* data, size_t size);
inline std::string to_lower_hex(std::string_view bytes) {
  return to_lower_hex(bytes.data(), bytes.size());
}

// The bytes spelled by `text`, two hexadecimal digits per byte in either letter case ("" for "");
// nullopt for an odd length or any other character.
std::optional<std::string> from_hex(std::string_view text);

// The same with one space between bytes ("00 ab 10"), for log lines that show raw bytes.
std::string to_spaced_lower_hex(const void* data, size_t size);

}  // namespace marrowgate::common

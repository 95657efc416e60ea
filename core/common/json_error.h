#pragma once

#include <string>
#include <string_view>

namespace marrowgate::common {

// What a JSON parser's exception text says is wrong, without the input it quotes. A parse error
// of the JSON library ends with the last token it read ("...; last read: '<bytes>'"): for a file
// that is a link to another one, those are bytes of that file. The rest (the error's position,
// what was being parsed, what was expected) names no input and stays; so do the texts of other
// errors (type and range errors name types and members). The library's "[json.exception...] "
// tag is dropped.
inline std::string json_error_without_input(std::string_view what) {
  if (const size_t quoted = what.find("; last read"); quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
  }
  constexpr std::string_view kTag = "[json.exception.";
  if (what.substr(0, kTag.size()) == kTag) {
    if (const size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return std::string(what);
}

}  // namespace marrowgate::common

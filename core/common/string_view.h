#pragma once

#include <string_view>

#include "absl/strings/string_view.h"

namespace marrowgate::common {

// This platform's abseil has its own string_view type, distinct from std::string_view; the one
// conversion every caller uses.
inline absl::string_view av(std::string_view text) { return {text.data(), text.size()}; }

}  // namespace marrowgate::common

#pragma once

#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace marrowgate::common {

// The status of a failed system call: the canonical code abseil maps `error_number` to, and the
// message "<message>: <the system's error text>". Take errno before any call that may change it
// (close, logging).
inline absl::Status errno_status(int error_number, absl::string_view message) {
  return absl::ErrnoToStatus(error_number, message);
}

// The same for a std::error_code of the system category (what std::filesystem reports).
inline absl::Status errno_status(const std::error_code& error, absl::string_view message) {
  return absl::ErrnoToStatus(error.value(), message);
}

}  // namespace marrowgate::common

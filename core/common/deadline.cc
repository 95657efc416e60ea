#include "core/common/deadline.h"

#include <algorithm>

namespace marrowgate::common {

absl::Duration deadline_timeout(absl::Duration timeout) {
  constexpr absl::Duration kLongest = absl::Hours(24 * 365);
  if (timeout >= kLongest) return kLongest;
  const absl::Duration millis = absl::Ceil(timeout, absl::Milliseconds(1));
  return std::max(millis, absl::Milliseconds(1));
}

std::chrono::system_clock::time_point system_deadline_after(absl::Duration timeout) {
  return std::chrono::system_clock::now() +
         std::chrono::milliseconds(absl::ToInt64Milliseconds(deadline_timeout(timeout)));
}

}  // namespace marrowgate::common

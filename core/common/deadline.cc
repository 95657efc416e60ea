#include "core/common/deadline.h"

#include <algorithm>

namespace marrowgate::common {

absl::Duration deadline_timeout(absl::Duration timeout) {
  // A year is far beyond any budget and keeps now + timeout inside a time point's range.
  constexpr absl::Duration kLongest = absl::Hours(24 * 365);
  if (timeout >= kLongest) return kLongest;
  const absl::Duration whole = absl::Trunc(timeout, absl::Nanoseconds(1));
  return std::max(whole, absl::Nanoseconds(1));
}

std::chrono::system_clock::time_point system_deadline_after(absl::Duration timeout) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(absl::ToInt64Nanoseconds(deadline_timeout(timeout))));
}

}  // namespace marrowgate::common

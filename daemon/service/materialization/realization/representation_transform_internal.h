#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

// Checked arithmetic and timing shared by the copy plan and realization builders.
namespace marrowgate::daemon::representation_transform::internal {

// false when the result leaves 64 bits; `out` may alias an operand.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_u64(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
inline bool mul_chain(std::initializer_list<uint64_t> factors, uint64_t& out) {
  uint64_t product = 1;
  for (uint64_t f : factors) {
    if (!mul_u64(product, f, product)) return false;
  }
  out = product;
  return true;
}
inline uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return add_u64(a, b, sum) ? sum : UINT64_MAX;
}

// InvalidArgument "<who> segment reads outside its source tensor" / "... writes outside its
// destination tensor" unless [src, src + length) lies in [src_begin, src_end) and
// [dst, dst + length) in [dst_begin, dst_end).
inline absl::Status check_segment_inside(const std::string& who, uint64_t src, uint64_t dst,
                                         uint64_t length, uint64_t src_begin, uint64_t src_end,
                                         uint64_t dst_begin, uint64_t dst_end) {
  if (src < src_begin || src > src_end || length > src_end - src) {
    return absl::InvalidArgumentError(
        absl::StrCat(who, " segment reads outside its source tensor"));
  }
  if (dst < dst_begin || dst > dst_end || length > dst_end - dst) {
    return absl::InvalidArgumentError(
        absl::StrCat(who, " segment writes outside its destination tensor"));
  }
  return absl::OkStatus();
}

// Phase durations in seconds on the monotonic clock.
class PhaseClock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }
  double total() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
};

}  // namespace marrowgate::daemon::representation_transform::internal

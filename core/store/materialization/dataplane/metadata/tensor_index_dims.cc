#include "core/store/materialization/dataplane/metadata/tensor_index_dims.h"

#include <cmath>

#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {

std::optional<int64_t> read_index_dim(const nlohmann::json& item) {
  // The conversion is modular (C++20): 2^64 - 1 is -1, 2^63 is INT64_MIN.
  if (item.is_number_unsigned()) return static_cast<int64_t>(item.get<uint64_t>());
  if (item.is_number_integer()) return item.get<int64_t>();
  if (item.is_number_float()) {
    const double d = item.get<double>();
    // -2^63 and 2^63 are exact doubles; every integral double between them fits.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> read_index_unsigned(const nlohmann::json& item) {
  if (item.is_number_unsigned()) return item.get<uint64_t>();
  if (item.is_number_integer()) {
    const int64_t v = item.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  if (item.is_number_float()) {
    const double d = item.get<double>();
    // 2^64 is an exact double; every integral double from 0 below it fits.
    if (d >= 0.0 && d < 18446744073709551616.0 && d == std::trunc(d)) {
      return static_cast<uint64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace marrowgate::store::loader

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace marrowgate::common::otel {

// The value of a span or metric attribute.
using AttributeValue = std::variant<bool, int64_t, double, std::string>;

// Attributes in the order they were given. Later entries with an equal key win where a single
// value per key is needed.
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

}  // namespace marrowgate::common::otel

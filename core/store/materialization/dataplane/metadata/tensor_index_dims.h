#pragma once

#include <cstdint>
#include <optional>

#include "nlohmann/json_fwd.hpp"

namespace marrowgate::store::loader {

// One shape or stride item of a tensor index, as the signed 64-bit value it stands for. The index
// writers give every number unsigned (serialize_canonical_index), so a negative value appears as
// its two's complement, an unsigned integer past 2^63 - 1: it reads back as that negative value.
// A signed integer reads as itself and a float without a fraction inside the signed 64-bit range
// as its value. A fraction, a larger float and anything but a number are nothing: the caller
// refuses them in its own words. What a negative value may mean (a stride that walks the storage
// backwards, never an extent) is the caller's to check.
std::optional<int64_t> read_index_dim(const nlohmann::json& item);

// An offset, size or storage offset of a tensor index entry: a non-negative integer, or a float
// without a fraction below 2^64 (its value is exact). A negative value, a fraction or anything
// but a number is nothing: read as unsigned it would wrap or be truncated, and the entry would
// name other bytes than its text gives. The caller refuses it in its own words.
std::optional<uint64_t> read_index_unsigned(const nlohmann::json& item);

}  // namespace marrowgate::store::loader

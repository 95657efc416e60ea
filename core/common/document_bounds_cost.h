#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/document_bounds.h"

// The reckoning of what a JSON tree takes, shared by the walk over a document's bytes
// (document_bounds.cc) and the parse that builds the tree (document_bounds_parse.cc), so that a
// document the walk passes is one the parse builds, and the other way round. Internal to the
// two.
namespace marrowgate::common::internal {

// The chunk glibc's allocator gives a request of `n` bytes on a 64-bit host (n + 8 rounded up to
// 16, at least 32; from 128 KiB on a mapping of whole pages). jemalloc, the daemon's allocator,
// gives each of the library's sizes below as much or less.
constexpr uint64_t allocation(uint64_t n) {
  if (n >= (uint64_t{128} << 10)) return (n + 16 + 4095) & ~uint64_t{4095};
  return std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15});
}

// The JSON library's tree: each value is 16 bytes, held by its parent; an array owns a vector
// (24 bytes) and a buffer of 16 bytes for each item it has room for, grown by doubling; an
// object owns a map (48) and a node for each member (the key, the value and the tree links: 80);
// a string owns a std::string (32) and, past the 15 bytes it keeps inline, its text.
inline constexpr uint64_t kValueBytes = 16;
inline constexpr uint64_t kArrayBytes = allocation(24);
inline constexpr uint64_t kObjectBytes = allocation(48);
inline constexpr uint64_t kMemberBytes = allocation(80);
inline constexpr uint64_t kStringBytes = allocation(32);

inline uint64_t text_bytes(uint64_t length) { return length > 15 ? allocation(length + 1) : 0; }

// The buffer of an array of `items` items: room for the next power of two of them.
inline uint64_t array_buffer_bytes(uint64_t items) {
  return items == 0 ? 0 : allocation(std::bit_ceil(items) * kValueBytes);
}

// What the buffer of an array grows by when its item number `index` (from 0) is added: the new
// buffer less the old when it doubles (the old one is given back once the items move).
inline uint64_t array_growth(uint64_t index) {
  return array_buffer_bytes(index + 1) - array_buffer_bytes(index);
}

// A CBOR byte string of `length` bytes has no JSON form of its own: the library writes it as
// {"bytes":[<each byte>],"subtype":null}, and that object is what the daemon parses of it ever
// after. Its tree, beyond the slot of the value itself.
inline uint64_t byte_string_tree_bytes(uint64_t length) {
  return kObjectBytes + 2 * kMemberBytes + kArrayBytes + array_buffer_bytes(length);
}

// The bound on the tree of a document of `size` bytes: `per_byte` for each byte, at least
// kMinDocumentTreeBytes, at most kMaxDocumentTreeBytes and `most` (what one parse may take).
inline uint64_t tree_bound(uint64_t size, uint64_t per_byte, uint64_t most = UINT64_MAX) {
  const uint64_t scaled = size > UINT64_MAX / per_byte ? UINT64_MAX : size * per_byte;
  return std::min({std::max(kMinDocumentTreeBytes, scaled), kMaxDocumentTreeBytes, most});
}

// "<name> would take more than <bound> bytes to parse, the bound for its <size> bytes (<per_byte>
// for each byte, and at least <min>): too many small values"; where the bound is the most any
// one document may take, "(... at least <min> and at most <max>)".
std::string too_large_message(std::string_view name, uint64_t size, uint64_t per_byte,
                              uint64_t most = UINT64_MAX);
// "<name> nests containers deeper than 64 levels".
std::string too_deep_message(std::string_view name);

}  // namespace marrowgate::common::internal

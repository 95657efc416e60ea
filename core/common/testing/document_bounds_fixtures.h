#pragma once

// Documents for tests of the document bounds and of the readers that keep them: the shapes that
// take the most tree for their size, the densest real indexes, and CBOR spelled by hand.

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"

namespace marrowgate::common::testing {

inline std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

inline std::string nested_json(size_t levels) { return repeat("[", levels) + repeat("]", levels); }

// `levels` one-element arrays around a 0, in CBOR.
inline std::string nested_cbor(size_t levels) {
  return repeat("\x81", levels) + std::string(1, '\0');
}

// A JSON array of `count` copies of `item`.
inline std::string json_array_of(std::string_view item, size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out.append(item);
  }
  return out + "]";
}

// The head of a CBOR item of major type `major` with its argument `value`, in the shortest form.
inline std::string cbor_head(uint8_t major, uint64_t value) {
  const char m = static_cast<char>(major << 5);
  if (value < 24) return std::string(1, static_cast<char>(m | value));
  const int bytes = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffff ? 4 : 8;
  std::string out(1, static_cast<char>(m | (bytes == 1   ? 24
                                            : bytes == 2 ? 25
                                            : bytes == 4 ? 26
                                                         : 27)));
  for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((value >> (8 * k)) & 0xff);
  return out;
}

inline std::string cbor_text(std::string_view s) { return cbor_head(3, s.size()) + std::string(s); }

// A CBOR array of `count` copies of one byte item.
inline std::string cbor_array_of(char item, uint32_t count) {
  return cbor_head(4, count) + std::string(count, item);
}

// A tensor index as real models have it: long dotted names, large offsets, two dimensions.
inline std::string real_index_json(int tensors) {
  std::string out = "{";
  for (int i = 0; i < tensors; ++i) {
    absl::StrAppend(&out, i > 0 ? "," : "", "\"model.layers.", i, ".self_attn.q_proj.weight\":[",
                    uint64_t{33554432} * i, ",33554432,[4096,4096],[4096,1],\"torch.bfloat16\",0]");
  }
  return out + "}";
}

// The densest real JSON index: short names, small offsets, scalar tensors ("t<i>":[<4i>,4,[],[],
// "torch.float32",0]), as JSON or as CBOR.
inline std::string scalar_index_json(uint32_t tensors) {
  std::string out = "{";
  for (uint32_t i = 0; i < tensors; ++i) {
    absl::StrAppend(&out, i > 0 ? "," : "", "\"t", i, "\":[", 4 * i,
                    ",4,[],[],\"torch.float32\",0]");
  }
  return out + "}";
}

inline std::string scalar_index_cbor(uint32_t tensors) {
  std::string out = cbor_head(5, tensors);
  for (uint32_t i = 0; i < tensors; ++i) {
    absl::StrAppend(&out, cbor_text(absl::StrCat("t", i)), cbor_head(4, 6), cbor_head(0, 4 * i),
                    cbor_head(0, 4), "\x80\x80", cbor_text("torch.float32"), std::string(1, '\0'));
  }
  return out;
}

// The densest real CBOR index: eight-dimension float32 tensors of ones ("t<i>": [<4i>, 4,
// [1 x 8], [1 x 8], "torch.float32", 0]).
inline std::string ones8_index_cbor(uint32_t tensors) {
  const std::string ones = cbor_head(4, 8) + std::string(8, '\x01');
  std::string out = cbor_head(5, tensors);
  for (uint32_t i = 0; i < tensors; ++i) {
    absl::StrAppend(&out, cbor_text(absl::StrCat("t", i)), cbor_head(4, 6), cbor_head(0, 4 * i),
                    cbor_head(0, 4), ones, ones, cbor_text("torch.float32"), cbor_head(0, 0));
  }
  return out;
}

}  // namespace marrowgate::common::testing

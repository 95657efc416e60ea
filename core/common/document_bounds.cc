#include "core/common/document_bounds.h"

#include <algorithm>
#include <bitset>

#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"

namespace marrowgate::common {
namespace {

// What the JSON library's tree takes, in the allocator's chunks on a 64-bit host: each value
// (16 bytes, held by its parent), an array's vector (24, a 32-byte chunk) and an object's map
// (48, 64), an object member's node (the key, the value and the tree links: 80, 96), a string's
// own allocation (32, 48) and any text past the 15 bytes a string keeps inline. An array grown by
// doubling holds up to twice its items: half that again is counted for each item.
constexpr uint64_t kTopValue = 16;
constexpr uint64_t kArrayItem = 24;
constexpr uint64_t kArrayNode = 32;
constexpr uint64_t kObjectNode = 64;
constexpr uint64_t kMember = 96;
constexpr uint64_t kStringNode = 48;

uint64_t text_heap(uint64_t length) { return length > 15 ? length + 24 : 0; }

enum class Stop { kEnd, kTooDeep, kTooLarge };

struct Walk {
  Stop stop = Stop::kEnd;
  uint64_t tree_bytes = 0;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_json_token(char c) {
  return is_json_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// One pass over the text: brackets outside strings open and close containers, a string followed
// by ':' inside an object is a member's key, any other run of bytes up to a delimiter is one
// scalar. Stops at the first bound passed.
Walk walk_json(std::string_view text, uint64_t budget) {
  Walk walk;
  std::bitset<kMaxDocumentDepth> in_object;  // of each open container, outermost first
  uint32_t depth = 0;
  auto slot = [&] { return depth == 0 ? kTopValue : in_object[depth - 1] ? 0 : kArrayItem; };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (is_json_space(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (depth == kMaxDocumentDepth) {
        walk.stop = Stop::kTooDeep;
        return walk;
      }
      walk.tree_bytes += slot() + (c == '{' ? kObjectNode : kArrayNode);
      in_object[depth++] = c == '{';
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < n && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, n);
      const uint64_t length = end - i - 1;
      size_t next = end + 1;
      while (next < n && is_json_space(text[next])) ++next;
      const bool key = depth > 0 && in_object[depth - 1] && next < n && text[next] == ':';
      walk.tree_bytes +=
          key ? kMember + text_heap(length) : slot() + kStringNode + text_heap(length);
      i = end + 1;
    } else {
      walk.tree_bytes += slot();
      while (i < n && !ends_json_token(text[i])) ++i;
    }
    if (walk.tree_bytes > budget) {
      walk.stop = Stop::kTooLarge;
      return walk;
    }
  }
  return walk;
}

// One CBOR array or map still open: the items it has left (a map counts keys and values), or
// none for one of indefinite length, which ends at a break byte.
struct CborFrame {
  uint64_t left = 0;
  bool indefinite = false;
  bool map = false;
  bool key_next = false;
};

// An iterative walk over the items of a CBOR document. A head it cannot read (truncated,
// reserved) ends the walk: the parser refuses those bytes itself.
Walk walk_cbor(std::string_view bytes, uint64_t budget) {
  Walk walk;
  CborFrame stack[kMaxDocumentDepth];
  uint32_t depth = 0;
  const size_t n = bytes.size();
  size_t pos = 0;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  auto argument = [&](uint8_t info, uint64_t* value) {
    if (info < 24) {
      *value = info;
      return true;
    }
    if (info > 27) return false;
    const size_t length = size_t{1} << (info - 24);
    if (n - pos < length) return false;
    uint64_t v = 0;
    for (size_t k = 0; k < length; ++k) v = (v << 8) | at(pos + k);
    pos += length;
    *value = v;
    return true;
  };
  // An item has ended: so do the containers it was the last item of.
  auto finish = [&] {
    while (depth > 0) {
      CborFrame& frame = stack[depth - 1];
      if (frame.map) frame.key_next = !frame.key_next;
      if (frame.indefinite || --frame.left > 0) return;
      --depth;
    }
  };
  while (pos < n) {
    const uint8_t initial = at(pos++);
    const uint8_t major = initial >> 5;
    const uint8_t info = initial & 31;
    const bool key = depth > 0 && stack[depth - 1].map && stack[depth - 1].key_next;
    const uint64_t slot = depth == 0             ? kTopValue
                          : stack[depth - 1].map ? (key ? kMember : 0)
                                                 : kArrayItem;
    if (initial == 0xff) {  // the break that ends an indefinite array or map
      if (depth == 0 || !stack[depth - 1].indefinite) return walk;
      --depth;
      finish();
    } else if (major == 6) {  // a tag: the item it tags follows
      uint64_t tag;
      if (!argument(info, &tag)) return walk;
      continue;
    } else if (major == 2 || major == 3) {
      uint64_t length = 0;
      if (info == 31) {  // chunks of one string, up to a break
        for (;;) {
          if (pos >= n) return walk;
          const uint8_t chunk = at(pos++);
          if (chunk == 0xff) break;
          uint64_t part;
          if ((chunk >> 5) != major || !argument(chunk & 31, &part) || part > n - pos) return walk;
          pos += part;
          length += part;
        }
      } else {
        if (!argument(info, &length) || length > n - pos) return walk;
        pos += length;
      }
      // A byte string keeps no bytes inline: any it has take an allocation of their own.
      const uint64_t heap = major == 2 ? (length > 0 ? length + 24 : 0) : text_heap(length);
      walk.tree_bytes += slot + (key ? 0 : kStringNode) + heap;
      finish();
    } else if (major == 4 || major == 5) {
      uint64_t count = 0;
      const bool indefinite = info == 31;
      if (!indefinite && !argument(info, &count)) return walk;
      if (depth == kMaxDocumentDepth) {
        walk.stop = Stop::kTooDeep;
        return walk;
      }
      walk.tree_bytes += slot + (major == 5 ? kObjectNode : kArrayNode);
      if (!indefinite && count == 0) {
        finish();
      } else {
        const uint64_t items =
            major == 5 ? (count > UINT64_MAX / 2 ? UINT64_MAX : 2 * count) : count;
        stack[depth++] = CborFrame{items, indefinite, major == 5, /*key_next=*/true};
      }
    } else {  // an integer, a simple value or a float
      uint64_t value;
      if (major == 7 && info == 31) return walk;
      if (!argument(info, &value)) return walk;
      walk.tree_bytes += slot;
      finish();
    }
    if (walk.tree_bytes > budget) {
      walk.stop = Stop::kTooLarge;
      return walk;
    }
    if (depth == 0) return walk;  // the document's one item has ended
  }
  return walk;
}

uint64_t tree_budget(uint64_t size, uint64_t per_byte) {
  return std::max(kMinDocumentTreeBytes, size * per_byte);
}

absl::Status refusal(const Walk& walk, std::string_view name, uint64_t size, uint64_t per_byte) {
  switch (walk.stop) {
    case Stop::kEnd:
      return absl::OkStatus();
    case Stop::kTooDeep:
      return absl::InvalidArgumentError(
          absl::StrCat(av(name), " nests containers deeper than ", kMaxDocumentDepth, " levels"));
    case Stop::kTooLarge:
      return absl::InvalidArgumentError(absl::StrCat(
          av(name), " would take more than ", tree_budget(size, per_byte),
          " bytes to parse, the bound for its ", size, " bytes (", per_byte,
          " for each byte, and at least ", kMinDocumentTreeBytes, "): too many small values"));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status check_json_document(std::string_view text, std::string_view name) {
  const uint64_t per_byte = kDocumentTreeBytesPerByte;
  return refusal(walk_json(text, tree_budget(text.size(), per_byte)), name, text.size(), per_byte);
}

absl::Status check_cbor_document(std::string_view bytes, std::string_view name) {
  const uint64_t per_byte = kCborTreeBytesPerByte;
  return refusal(walk_cbor(bytes, tree_budget(bytes.size(), per_byte)), name, bytes.size(),
                 per_byte);
}

uint64_t estimated_json_tree_bytes(std::string_view text) {
  return walk_json(text, UINT64_MAX).tree_bytes;
}

uint64_t estimated_cbor_tree_bytes(std::string_view bytes) {
  return walk_cbor(bytes, UINT64_MAX).tree_bytes;
}

}  // namespace marrowgate::common

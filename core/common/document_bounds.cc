#include "core/common/document_bounds.h"

#include <algorithm>
#include <bitset>

#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_cost.h"
#include "core/common/string_view.h"

namespace marrowgate::common {
namespace internal {

std::string too_large_message(std::string_view name, uint64_t size, uint64_t per_byte,
                              uint64_t most) {
  const uint64_t bound = tree_bound(size, per_byte, most);
  const uint64_t at_most = std::min(kMaxDocumentTreeBytes, most);
  const std::string range =
      bound == at_most && bound > kMinDocumentTreeBytes
          ? absl::StrCat(per_byte, " for each byte, at least ", kMinDocumentTreeBytes,
                         " and at most ", at_most)
          : absl::StrCat(per_byte, " for each byte, and at least ", kMinDocumentTreeBytes);
  return absl::StrCat(av(name), " would take more than ", bound,
                      " bytes to parse, the bound for its ", size, " bytes (", range,
                      "): too many small values");
}

std::string too_deep_message(std::string_view name) {
  return absl::StrCat(av(name), " nests containers deeper than ", kMaxDocumentDepth, " levels");
}

}  // namespace internal

namespace {

using internal::array_growth;
using internal::kArrayBytes;
using internal::kMemberBytes;
using internal::kObjectBytes;
using internal::kStringBytes;
using internal::kValueBytes;
using internal::text_bytes;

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
// scalar. A string's length is its escaped length, never less than what it decodes to. Stops at
// the first bound passed.
Walk walk_json(std::string_view text, uint64_t budget) {
  Walk walk;
  std::bitset<kMaxDocumentDepth> in_object;  // of each open container, outermost first
  uint64_t items[kMaxDocumentDepth];         // of each open array, so far
  uint32_t depth = 0;
  // The slot of a value that is no member: the top value, or an array's next item.
  auto slot = [&]() -> uint64_t {
    if (depth == 0) return kValueBytes;
    return in_object[depth - 1] ? 0 : array_growth(items[depth - 1]++);
  };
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
      walk.tree_bytes += slot() + (c == '{' ? kObjectBytes : kArrayBytes);
      in_object[depth] = c == '{';
      items[depth++] = 0;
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
          key ? kMemberBytes + text_bytes(length) : slot() + kStringBytes + text_bytes(length);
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
  uint64_t items = 0;  // of an array, so far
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
    // The slot of the item: the top value, a member (at its key) or an array's next item.
    auto slot = [&]() -> uint64_t {
      if (depth == 0) return kValueBytes;
      CborFrame& frame = stack[depth - 1];
      return frame.map ? (key ? kMemberBytes : 0) : array_growth(frame.items++);
    };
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
      // A byte string is counted as its JSON form; a key is always a text string (the parser
      // refuses any other).
      walk.tree_bytes += slot() + (major == 2 ? internal::byte_string_tree_bytes(length)
                                   : key      ? text_bytes(length)
                                              : kStringBytes + text_bytes(length));
      finish();
    } else if (major == 4 || major == 5) {
      uint64_t count = 0;
      const bool indefinite = info == 31;
      if (!indefinite && !argument(info, &count)) return walk;
      if (depth == kMaxDocumentDepth) {
        walk.stop = Stop::kTooDeep;
        return walk;
      }
      walk.tree_bytes += slot() + (major == 5 ? kObjectBytes : kArrayBytes);
      if (!indefinite && count == 0) {
        finish();
      } else {
        const uint64_t items =
            major == 5 ? (count > UINT64_MAX / 2 ? UINT64_MAX : 2 * count) : count;
        stack[depth++] =
            CborFrame{.left = items, .indefinite = indefinite, .map = major == 5, .key_next = true};
      }
    } else {  // an integer, a simple value or a float
      uint64_t value;
      if (major == 7 && info == 31) return walk;
      if (!argument(info, &value)) return walk;
      walk.tree_bytes += slot();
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

absl::Status refusal(const Walk& walk, std::string_view name, uint64_t size, uint64_t per_byte) {
  switch (walk.stop) {
    case Stop::kEnd:
      return absl::OkStatus();
    case Stop::kTooDeep:
      return absl::InvalidArgumentError(internal::too_deep_message(name));
    case Stop::kTooLarge:
      return absl::InvalidArgumentError(internal::too_large_message(name, size, per_byte));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status check_json_document(std::string_view text, std::string_view name) {
  const uint64_t per_byte = kDocumentTreeBytesPerByte;
  return refusal(walk_json(text, internal::tree_bound(text.size(), per_byte)), name, text.size(),
                 per_byte);
}

absl::Status check_cbor_document(std::string_view bytes, std::string_view name) {
  const uint64_t per_byte = kCborTreeBytesPerByte;
  return refusal(walk_cbor(bytes, internal::tree_bound(bytes.size(), per_byte)), name, bytes.size(),
                 per_byte);
}

uint64_t estimated_json_tree_bytes(std::string_view text) {
  return walk_json(text, UINT64_MAX).tree_bytes;
}

uint64_t estimated_cbor_tree_bytes(std::string_view bytes) {
  return walk_cbor(bytes, UINT64_MAX).tree_bytes;
}

}  // namespace marrowgate::common

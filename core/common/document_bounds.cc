#include "core/common/document_bounds.h"

#include <algorithm>
#include <bitset>

#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_cost.h"
#include "core/common/string_view.h"

namespace marrowgate::common {
namespace internal {

std::string too_large_message(std::string_view name, uint64_t size, uint64_t per_byte,
                              uint64_t most, bool dense) {
  const uint64_t bound = tree_bound(size, per_byte, most);
  const uint64_t at_most = std::min(kMaxDocumentTreeBytes, most);
  const bool at_the_most = bound == at_most && bound > kMinDocumentTreeBytes;
  if (at_the_most && !dense) {
    return absl::StrCat(av(name), " would take more than ", bound,
                        " bytes to parse, the most any one document may take: a document of ", size,
                        " bytes is too large");
  }
  const std::string range =
      at_the_most ? absl::StrCat(per_byte, " for each byte, at least ", kMinDocumentTreeBytes,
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
using internal::array_growth_old;
using internal::is_json_space;
using internal::kArrayBytes;
using internal::kMemberBytes;
using internal::kObjectBytes;
using internal::kStringBytes;
using internal::kValueBytes;
using internal::text_bytes;

enum class Stop { kEnd, kTooDeep, kTooLarge };

// The reckoning of one walk: the tree built so far, and the most the parse holds at any moment
// beside it (the reader's buffers, the block a growing array gives up), which the budget must
// cover. Stops at the first bound passed.
struct Walk {
  explicit Walk(uint64_t budget) : budget(budget) {}

  // The parse holds `beside` the tree at this moment.
  bool fits(uint64_t beside) {
    beside += internal::kParseFixedBytes;
    if (beside > budget - tree_bytes) return stop_large();
    peak_bytes = std::max(peak_bytes, tree_bytes + beside);
    return true;
  }
  // The parse builds `bytes` more of tree while it holds `beside` (a growing array's old block
  // among it).
  bool add(uint64_t bytes, uint64_t beside) {
    beside += internal::kParseFixedBytes;
    if (bytes > budget - tree_bytes || beside > budget - tree_bytes - bytes) return stop_large();
    tree_bytes += bytes;
    peak_bytes = std::max(peak_bytes, tree_bytes + beside);
    return true;
  }
  bool stop_large() {
    stop = Stop::kTooLarge;
    return false;
  }

  const uint64_t budget;
  Stop stop = Stop::kEnd;
  uint64_t tree_bytes = 0;
  uint64_t peak_bytes = 0;
  uint64_t read = 0;  // bytes the reader has been given
};

bool ends_json_token(char c) {
  return is_json_space(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// One pass over the text: brackets outside strings open and close containers, a string followed
// by ':' inside an object is a member's key, any other run of bytes up to a delimiter is one
// scalar. A string's length is its escaped length, never less than what it decodes to. Each byte
// is given to the lexer's reckoning as the lexer reads it, and each value is counted where the
// parse builds it: after its last byte, or after the byte past a number (the lexer reads it to
// see the number end).
Walk walk_json(std::string_view text, uint64_t budget) {
  Walk walk(budget);
  internal::JsonReaderBuffers reader;
  std::bitset<kMaxDocumentDepth> in_object;  // of each open container, outermost first
  uint64_t items[kMaxDocumentDepth];         // of each open array, so far
  uint32_t depth = 0;
  const size_t n = text.size();
  // Gives the reader the bytes up to `to`.
  auto feed = [&](size_t to) {
    for (; walk.read < to; ++walk.read) {
      if (reader.folds(text[walk.read])) continue;  // as the parse's input passes it over
      if (!walk.fits(reader.read(text[walk.read]))) return false;
    }
    return true;
  };
  // The slot of a value that is no member (the top value, or an array's next item), and the
  // block the array gives up as it grows for it.
  auto add_value = [&](uint64_t own) {
    uint64_t slot = kValueBytes, old = 0;
    if (depth > 0) {
      const uint64_t index = in_object[depth - 1] ? 0 : items[depth - 1]++;
      slot = in_object[depth - 1] ? 0 : array_growth(index);
      old = in_object[depth - 1] ? 0 : array_growth_old(index);
    }
    return walk.add(slot + own, reader.held_beside(old));
  };
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (is_json_space(c) || c == ',' || c == ':') {
      if (!feed(++i)) return walk;
      continue;
    }
    if (c == '[' || c == '{') {
      if (!feed(++i)) return walk;
      if (depth == kMaxDocumentDepth) {
        walk.stop = Stop::kTooDeep;
        return walk;
      }
      if (!add_value(c == '{' ? kObjectBytes : kArrayBytes)) return walk;
      in_object[depth] = c == '{';
      items[depth++] = 0;
    } else if (c == ']' || c == '}') {
      if (!feed(++i)) return walk;
      if (depth > 0) --depth;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < n && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, n);
      const uint64_t length = end - i - 1;
      size_t next = end + 1;
      while (next < n && is_json_space(text[next])) ++next;
      const bool key = depth > 0 && in_object[depth - 1] && next < n && text[next] == ':';
      i = std::min(end + 1, n);
      if (!feed(i)) return walk;
      const bool fits = key ? walk.add(kMemberBytes + text_bytes(length), reader.held())
                            : add_value(kStringBytes + text_bytes(length));
      if (!fits) return walk;
    } else {
      const bool number = c == '-' || (c >= '0' && c <= '9');
      while (i < n && !ends_json_token(text[i])) ++i;
      if (!feed(number ? std::min(i + 1, n) : i) || !add_value(0)) return walk;
    }
  }
  feed(n);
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
// reserved) ends the walk: the parser refuses those bytes itself. Each item's bytes are given to
// the reader's reckoning, and the item is counted once they are read, as the parse builds it.
Walk walk_cbor(std::string_view bytes, uint64_t budget) {
  Walk walk(budget);
  internal::CborReaderBuffers reader;
  CborFrame stack[kMaxDocumentDepth];
  uint32_t depth = 0;
  const size_t n = bytes.size();
  size_t pos = 0;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  auto feed = [&] {
    for (; walk.read < pos; ++walk.read) {
      if (!walk.fits(reader.read(at(walk.read)))) return false;
    }
    return true;
  };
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
    reader.item_done();
    while (depth > 0) {
      CborFrame& frame = stack[depth - 1];
      if (frame.map) frame.key_next = !frame.key_next;
      if (frame.indefinite || --frame.left > 0) return;
      if (frame.map) reader.map_closed();
      --depth;
    }
  };
  while (pos < n) {
    const uint8_t initial = at(pos++);
    const uint8_t major = initial >> 5;
    const uint8_t info = initial & 31;
    const bool key = depth > 0 && stack[depth - 1].map && stack[depth - 1].key_next;
    // The slot of the item (the top value, a member at its key or an array's next item), and
    // the block an array gives up as it grows for it.
    auto add_item = [&](uint64_t own) {
      uint64_t slot = kValueBytes, old = 0;
      if (depth > 0) {
        CborFrame& frame = stack[depth - 1];
        if (frame.map) {
          slot = key ? kMemberBytes : 0;
        } else {
          old = array_growth_old(frame.items);
          slot = array_growth(frame.items++);
        }
      }
      return walk.add(slot + own, reader.held_beside(old));
    };
    if (initial == 0xff) {  // the break that ends an indefinite array or map
      if (!feed()) return walk;
      if (depth == 0 || !stack[depth - 1].indefinite) return walk;
      if (stack[depth - 1].map) reader.map_closed();
      --depth;
      finish();
    } else if (major == 6) {  // a tag: the item it tags follows
      uint64_t tag;
      if (!argument(info, &tag)) return walk;
      if (!feed()) return walk;
      reader.item_done();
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
      if (!feed()) return walk;
      // A byte string is counted as its JSON form; a key is always a text string (the parser
      // refuses any other).
      if (!add_item(major == 2 ? internal::byte_string_tree_bytes(length)
                    : key      ? text_bytes(length)
                               : kStringBytes + text_bytes(length))) {
        return walk;
      }
      if (key) reader.key_done();
      finish();
    } else if (major == 4 || major == 5) {
      uint64_t count = 0;
      const bool indefinite = info == 31;
      if (!indefinite && !argument(info, &count)) return walk;
      if (!feed()) return walk;
      if (depth == kMaxDocumentDepth) {
        walk.stop = Stop::kTooDeep;
        return walk;
      }
      if (!add_item(major == 5 ? kObjectBytes : kArrayBytes)) return walk;
      if (major == 5) reader.map_opened();
      if (!indefinite && count == 0) {
        if (major == 5) reader.map_closed();
        finish();
      } else {
        reader.item_done();
        const uint64_t items =
            major == 5 ? (count > UINT64_MAX / 2 ? UINT64_MAX : 2 * count) : count;
        stack[depth++] =
            CborFrame{.left = items, .indefinite = indefinite, .map = major == 5, .key_next = true};
      }
    } else {  // an integer, a simple value or a float
      uint64_t value;
      if (major == 7 && info == 31) return walk;
      if (!argument(info, &value)) return walk;
      if (!feed() || !add_item(0)) return walk;
      finish();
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
      return absl::InvalidArgumentError(internal::too_large_message(
          name, size, per_byte, UINT64_MAX,
          internal::denser_than_bound(walk.tree_bytes, walk.read, per_byte)));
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

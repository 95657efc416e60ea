#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The buffer an array gives back when its item number `index` grows it: held with the new one
// while the items move, so that a growing array holds, for a moment, half as much again.
inline uint64_t array_growth_old(uint64_t index) {
  return array_growth(index) > 0 ? array_buffer_bytes(index) : 0;
}

// The heap block of a std::string with room for `capacity` characters: none while they fit in
// the string itself (15).
inline uint64_t string_block_bytes(uint64_t capacity) {
  return capacity <= 15 ? 0 : allocation(capacity + 1);
}

// A CBOR byte string of `length` bytes has no JSON form of its own: the library writes it as
// {"bytes":[<each byte>],"subtype":null}, and that object is what the daemon parses of it ever
// after. Its tree, beyond the slot of the value itself.
inline uint64_t byte_string_tree_bytes(uint64_t length) {
  return kObjectBytes + 2 * kMemberBytes + kArrayBytes + array_buffer_bytes(length);
}

// What a parse holds whatever the document, beside its tree and its reader's buffers: the stack
// of the containers open (room for kMaxDocumentDepth, made at once) and the JSON library's own (a
// bit for each).
inline constexpr uint64_t kParseFixedBytes =
    allocation(kMaxDocumentDepth * sizeof(void*)) + allocation(kMaxDocumentDepth / 8);

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The most the JSON library holds, beside its lexer's buffers and the tree, while it builds the
// refusal of a text it cannot read, whose lexer's raw buffer (see JsonReaderBuffers) it quotes
// as `quoted` bytes in a string grown a character at a time to `capacity` (15 in place, then 30,
// 60, ...). The refusal quotes
// that buffer whole, and the text is copied on its way to the handler: two quotes of it (T each:
// one for the message, one handed to the handler beside it), and the message, the exception's
// text and its reference-counted copy around the quote (A each; the message twice that once the
// library has appended what it expected, after its first copies are gone). Which of them
// are held at once depends on the order in which the compiler evaluates the handler's arguments:
// the worst order holds T + 3A + max(T, A), seven times the quote where T is twice it (60 MiB of
// digits, a number too large for a double, took 440 MB to refuse beside the lexer's 193 MB).
inline uint64_t refusal_bytes(uint64_t quoted, uint64_t capacity) {
  // The library's words around the quote: its exception's name, line and column, the lexer's
  // reason, what it read and what it expected (a few hundred bytes at most).
  constexpr uint64_t kRefusalTextBytes = 512;
  const uint64_t quote = string_block_bytes(capacity);
  const uint64_t made = allocation(quoted + kRefusalTextBytes);
  return quote + 3 * made + std::max(quote, made);
}

// What the JSON library's lexer holds beside the tree while it reads: the raw bytes since the
// first byte of the last string or number it began (structure and white space after it too,
// kept for its error messages), and the text of that string or number. Each is a buffer grown a
// byte at a time (by doubling, the old block given back once the bytes have moved) and never
// shrunk until the parse ends. Fed each byte of the text once, in order, as the lexer reads it;
// the text of a string is counted as its escaped bytes, never less than it decodes to.
//
// The lexer's error text quotes that raw buffer whole, each control byte as "<U+000A>" (eight
// bytes), and the library copies the text several times while it builds a refusal: 10 MiB of
// newlines before a bad byte took 394 MB to refuse. White space between tokens means nothing but
// the break between them, so once the raw buffer holds kPlainRawBytes the parse gives the lexer
// each run of it as one space (folds() and given()): past that, the buffer grows with the
// document's tokens only and its text with no byte more than them. Below it, every byte reaches
// the lexer as it stands, so that what an ordinary document's refusal quotes is its own bytes.
//
// A refusal may follow any byte, and what it copies of the raw buffer (refusal_bytes) is counted
// as held beside the buffers for as long as the buffer holds those bytes: so a document whose
// refusal would pass its bound is refused as too large before it reads on, and the bound holds
// for a refusal as for a tree. A long string or number costs that much more while it is read.
class JsonReaderBuffers {
 public:
  // The raw bytes past which white space between tokens is given as one space for each run:
  // more than the indentation and line ends of any document written to be read.
  static constexpr uint64_t kPlainRawBytes = 256;

  // The lexer reads `c`: what its buffers hold at that moment, a block being given up included.
  uint64_t read(char c);
  // What they hold between reads.
  uint64_t held() const;
  // What they hold while the tree gives up a block of `old` bytes (an array's, as it grows): no
  // refusal is being built meanwhile.
  uint64_t held_beside(uint64_t old) const;
  // Whether the lexer is not given `c`, the byte of the text after the one read last: white
  // space between tokens after white space given as one space.
  bool folds(char c) const { return spaced_ && is_json_space(c); }
  // The byte the lexer is given for `c`, one it is not spared (folds() is false).
  char given(char c) const {
    return raw_ >= kPlainRawBytes && state_ != State::kString && is_json_space(c) ? ' ' : c;
  }

 private:
  enum class State : uint8_t { kOutside, kString, kNumber };
  // Each returns the block given up as its buffer grows (0 when it does not).
  uint64_t push_raw_(char c);
  uint64_t add_text_();
  uint64_t begin_token_(char c);
  uint64_t refusal_() const { return refusal_bytes(quoted_, quote_capacity_); }

  State state_ = State::kOutside;
  bool escaped_ = false;  // the byte before was a backslash, in a string
  uint64_t raw_ = 0;
  uint64_t quoted_ = 0;           // the raw bytes as a refusal quotes them
  uint64_t quote_capacity_ = 15;  // of a string grown to quoted_ (15, 30, 60, ...)
  uint64_t raw_capacity_ = 0;  // a std::vector<char>: 1, 2, 4, ...
  uint64_t text_ = 0;
  uint64_t text_capacity_ = 15;  // a std::string: 15 in place, then 30, 60, ...
  uint64_t held_ = 0;            // the blocks of both
  bool spaced_ = false;          // the byte read last was white space given as one space
};

// What the JSON library's CBOR reader holds beside the tree while it reads: the buffer of the
// string it is on (text or bytes, grown as it reads them; the whole and a chunk for one of
// indefinite length), given back once the item is handed on, and the buffer each open map keeps
// for its keys (as large as its longest key so far). Fed each byte once, in order, and told of
// the items it hands on: after each, the next byte read begins an item.
class CborReaderBuffers {
 public:
  uint64_t read(uint8_t b);
  uint64_t held() const;
  // What they hold while the tree gives up a block of `old` bytes (an array's, as it grows).
  uint64_t held_beside(uint64_t old) const { return held() + old; }
  // The item whose last byte was read has been handed on.
  void item_done();
  // The item read last is a key of the innermost open map (before its item_done).
  void key_done();
  void map_opened();
  void map_closed();

 private:
  enum class Kind : uint8_t { kOther, kText, kBytes, kChunked };
  uint64_t string_bytes_() const;

  Kind kind_ = Kind::kOther;
  uint64_t run_ = 0;                  // bytes of the item being read
  uint64_t head_ = 0;                 // of them, its head's
  uint64_t payload_ = 0;              // the string's bytes read
  uint64_t capacity_ = 0;             // of its buffer
  uint64_t keys_ = 0;                 // what open maps keep for keys
  std::vector<uint64_t> key_blocks_;  // of each open map, innermost last
};

inline uint64_t JsonReaderBuffers::push_raw_(char c) {
  // A control byte is quoted as "<U+000A>".
  quoted_ += static_cast<unsigned char>(c) <= 0x1f ? 8 : 1;
  while (quote_capacity_ < quoted_) quote_capacity_ *= 2;
  if (++raw_ <= raw_capacity_) return 0;
  const uint64_t old = raw_capacity_ == 0 ? 0 : allocation(raw_capacity_);
  raw_capacity_ = raw_capacity_ == 0 ? 1 : 2 * raw_capacity_;
  held_ = allocation(raw_capacity_) + string_block_bytes(text_capacity_);
  return old;
}

inline uint64_t JsonReaderBuffers::add_text_() {
  if (++text_ <= text_capacity_) return 0;
  const uint64_t old = string_block_bytes(text_capacity_);
  text_capacity_ *= 2;
  held_ = allocation(raw_capacity_) + string_block_bytes(text_capacity_);
  return old;
}

// A byte read outside any token, already in the raw buffer: a string or a number begins there
// (both buffers cleared, their room kept), or it is structure, white space or a literal's.
inline uint64_t JsonReaderBuffers::begin_token_(char c) {
  if (c == '"') {
    state_ = State::kString;
    escaped_ = false;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    state_ = State::kNumber;
  } else {
    return 0;
  }
  raw_ = 1;
  quoted_ = 1;
  quote_capacity_ = 15;
  text_ = 0;
  return state_ == State::kNumber ? add_text_() : 0;
}

inline uint64_t JsonReaderBuffers::read(char c) {
  // Quoted as the lexer is given it: white space given as one space is quoted as one.
  const char shown = given(c);
  spaced_ = raw_ >= kPlainRawBytes && state_ != State::kString && is_json_space(c);
  uint64_t peak = push_raw_(shown);
  switch (state_) {
    case State::kString:
      if (escaped_) {
        escaped_ = false;
      } else if (c == '"') {
        state_ = State::kOutside;
        break;
      } else if (c == '\\') {
        escaped_ = true;
      }
      peak = std::max(peak, add_text_());
      break;
    case State::kNumber:
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        peak = std::max(peak, add_text_());
        break;
      }
      // The byte after a number ends it and is read again as the next token's first: it stays
      // in the raw buffer once.
      state_ = State::kOutside;
      peak = std::max(peak, begin_token_(c));
      break;
    case State::kOutside:
      peak = std::max(peak, begin_token_(c));
      break;
  }
  // A block given up is gone before the lexer could refuse anything.
  return held_beside(peak);
}

inline uint64_t JsonReaderBuffers::held() const { return held_ + refusal_(); }

inline uint64_t JsonReaderBuffers::held_beside(uint64_t old) const {
  return held_ + std::max(old, refusal_());
}

// A string of indefinite length is read chunk by chunk into a buffer of its own and appended to
// the whole (grown to the larger of what it needs and twice its room): at most twice its bytes
// in each, with the block each gives up.
inline uint64_t CborReaderBuffers::string_bytes_() const {
  switch (kind_) {
    case Kind::kText:
      return string_block_bytes(capacity_);
    case Kind::kBytes:
      return capacity_ == 0 ? 0 : allocation(capacity_);
    case Kind::kChunked:
      return payload_ == 0 ? 0 : 2 * (allocation(2 * payload_ + 16) + allocation(payload_ + 16));
    case Kind::kOther:
      break;
  }
  return 0;
}

inline uint64_t CborReaderBuffers::read(uint8_t b) {
  if (run_++ == 0) {  // the first byte of an item's head
    const uint8_t major = b >> 5, info = b & 31;
    kind_ = Kind::kOther;
    payload_ = 0;
    capacity_ = 0;
    if ((major == 2 || major == 3) && info == 31) {
      kind_ = Kind::kChunked;
    } else if ((major == 2 || major == 3) && info < 28) {
      kind_ = major == 3 ? Kind::kText : Kind::kBytes;
      head_ = 1 + (info < 24 ? 0 : uint64_t{1} << (info - 24));
      capacity_ = kind_ == Kind::kText ? 15 : 0;
    }
    return held();
  }
  switch (kind_) {
    case Kind::kOther:
      break;
    case Kind::kChunked:
      ++payload_;  // chunk heads counted as bytes of the string: never less than it holds
      break;
    case Kind::kText:
    case Kind::kBytes:
      if (run_ <= head_ || ++payload_ <= capacity_) break;
      {
        const uint64_t old = string_bytes_();
        capacity_ = kind_ == Kind::kText ? 2 * capacity_ : std::max<uint64_t>(1, 2 * capacity_);
        return held() + old;
      }
  }
  return held();
}

inline uint64_t CborReaderBuffers::held() const { return keys_ + string_bytes_(); }

inline void CborReaderBuffers::item_done() {
  run_ = 0;
  kind_ = Kind::kOther;
  payload_ = 0;
  capacity_ = 0;
}

inline void CborReaderBuffers::key_done() {
  if (key_blocks_.empty()) return;
  const uint64_t block = string_bytes_();
  if (block > key_blocks_.back()) {
    keys_ += block - key_blocks_.back();
    key_blocks_.back() = block;
  }
}

inline void CborReaderBuffers::map_opened() { key_blocks_.push_back(0); }

inline void CborReaderBuffers::map_closed() {
  if (key_blocks_.empty()) return;
  keys_ -= key_blocks_.back();
  key_blocks_.pop_back();
}

// Whether a document stopped at its bound is dense: the tree built of the `read` bytes read so
// far takes `per_byte` or more for each (too many small values, at any size), as opposed to a
// document too large for the most one may take.
inline bool denser_than_bound(uint64_t tree, uint64_t read, uint64_t per_byte) {
  return read == 0 || tree / per_byte >= read;
}

// The bound on the tree of a document of `size` bytes: `per_byte` for each byte, at least
// kMinDocumentTreeBytes, at most kMaxDocumentTreeBytes and `most` (what one parse may take).
inline uint64_t tree_bound(uint64_t size, uint64_t per_byte, uint64_t most = UINT64_MAX) {
  const uint64_t scaled = size > UINT64_MAX / per_byte ? UINT64_MAX : size * per_byte;
  return std::min({std::max(kMinDocumentTreeBytes, scaled), kMaxDocumentTreeBytes, most});
}

// "<name> would take more than <bound> bytes to parse, the bound for its <size> bytes (<per_byte>
// for each byte, and at least <min>): too many small values"; where the bound is the most any
// one document may take, "(... at least <min> and at most <max>)" for a `dense` document, and
// "<name> would take more than <max> bytes to parse, the most any one document may take: a
// document of <size> bytes is too large" for one that is not.
std::string too_large_message(std::string_view name, uint64_t size, uint64_t per_byte,
                              uint64_t most = UINT64_MAX, bool dense = true);
// "<name> nests containers deeper than 64 levels".
std::string too_deep_message(std::string_view name);

}  // namespace marrowgate::common::internal

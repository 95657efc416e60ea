#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/status.h"

// Bounds on a JSON or CBOR document read from outside the daemon (a model directory, a request,
// a peer): on how deep it nests and on the tree its parse builds.
//
// Two faults made them needed. Depth: the JSON library parses a document of any depth, but
// serialising, copying or comparing the tree recurses once per level, so 200 KB of "[" and "]"
// ran the import thread out of stack (SIGSEGV, no log line). Size: the tree of a document of small
// values takes many times its text (about 28 bytes for each byte of "[{},{},...]", 80 for each
// byte of a CBOR array of empty maps), so a file just under its size bound took gigabytes before
// it was refused. Real documents need a few levels and 5 to 10 bytes of tree for each byte of
// text.
//
// The checks here walk the bytes once, without recursion or allocation, and reckon the tree as
// the allocator would give it. They look only at structure: a text they pass may still be
// malformed, and the parser's own error then says so. parse_json_document and
// parse_cbor_document (document_bounds_parse.h) keep the same bounds while they build the tree,
// counting it the same way, so that a document is read once.
namespace marrowgate::common {

// The most containers (arrays, objects, maps) one value may lie inside, the outermost counted.
inline constexpr uint32_t kMaxDocumentDepth = 64;
// The tree a document's parse may build: this many bytes for each byte of its text, never less
// than kMinDocumentTreeBytes (so that no small document is refused for its shape) and never more
// than kMaxDocumentTreeBytes. Indexes of short names and scalar tensors, the densest real JSON,
// take about 10 bytes of tree for each byte; an index of eight-dimension tensors of ones, the
// densest real CBOR, about 14 for each byte of CBOR (which spells a small integer in one byte,
// where JSON needs a digit and a comma).
inline constexpr uint64_t kDocumentTreeBytesPerByte = 12;
inline constexpr uint64_t kCborTreeBytesPerByte = 24;
inline constexpr uint64_t kMinDocumentTreeBytes = uint64_t{4} << 20;
// Whatever its size: the tree of a real index of four hundred thousand tensors (long names, two
// dimensions) takes about 210 MiB. Without it a 64 MiB index of small values took 768 MiB and
// more before the rest of its import began.
inline constexpr uint64_t kMaxDocumentTreeBytes = uint64_t{256} << 20;

// InvalidArgument, naming the document as `name`, when the JSON text nests containers deeper than
// kMaxDocumentDepth ("<name> nests containers deeper than 64 levels") or its tree would take more
// than its bound ("<name> would take more than <n> bytes to parse, the bound for its <size>
// bytes (12 for each byte, and at least 4194304): too many small values", the parenthesis
// "(12 for each byte, at least 4194304 and at most 268435456)" where the bound is the most).
// OK otherwise, malformed text included.
absl::Status check_json_document(std::string_view text, std::string_view name);

// The same bounds over a CBOR item (bytes as the file holds them), kCborTreeBytesPerByte for
// each byte. Its tree is that of its JSON form (a byte string as the library writes it,
// {"bytes":[...],"subtype":null}).
absl::Status check_cbor_document(std::string_view bytes, std::string_view name);

// What a parse of the text would take by the checks' own reckoning; for tests and measurements.
uint64_t estimated_json_tree_bytes(std::string_view text);
uint64_t estimated_cbor_tree_bytes(std::string_view bytes);

}  // namespace marrowgate::common

#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/status.h"

// Bounds on a JSON or CBOR document read from outside the daemon (a model directory, a request,
// a peer), checked over its raw bytes before a parser builds a tree of it.
//
// Two faults made them needed. Depth: the JSON library parses a document of any depth, but
// serialising, copying or comparing the tree recurses once per level, so 200 KB of "[" and "]"
// ran the import thread out of stack (SIGSEGV, no log line). Size: the tree of a document of small
// values takes many times its text (about 28 bytes for each byte of "[{},{},...]", 80 for each
// byte of a CBOR array of empty maps), so a file just under its size bound took gigabytes before
// it was refused. Real documents need a few levels and 5 to 10 bytes of tree for each byte of
// text.
//
// The checks walk the bytes once, without recursion or allocation. They look only at structure:
// a text they pass may still be malformed, and the parser's own error then says so.
namespace marrowgate::common {

// The most containers (arrays, objects, maps) one value may lie inside, the outermost counted.
inline constexpr uint32_t kMaxDocumentDepth = 64;
// The tree a document's parse may build: this many bytes for each byte of its text, and never
// less than kMinDocumentTreeBytes (so that no small document is refused for its shape). Indexes
// and headers of short names and scalar tensors, the densest real ones, take about 9.5 bytes of
// tree for each byte of JSON and 13.5 for each byte of their CBOR form (CBOR spells the same
// values in fewer bytes).
inline constexpr uint64_t kDocumentTreeBytesPerByte = 12;
inline constexpr uint64_t kCborTreeBytesPerByte = 16;
inline constexpr uint64_t kMinDocumentTreeBytes = uint64_t{4} << 20;

// InvalidArgument, naming the document as `name`, when the JSON text nests containers deeper than
// kMaxDocumentDepth ("<name> nests containers deeper than 64 levels") or its tree would take more
// than its bound ("<name> would take more than <n> bytes to parse ..."). OK otherwise, malformed
// text included.
absl::Status check_json_document(std::string_view text, std::string_view name);

// The same bounds over a CBOR item (bytes as the file holds them), kCborTreeBytesPerByte for
// each byte.
absl::Status check_cbor_document(std::string_view bytes, std::string_view name);

// What a parse of the text would take by the checks' own reckoning; for tests and measurements.
uint64_t estimated_json_tree_bytes(std::string_view text);
uint64_t estimated_cbor_tree_bytes(std::string_view bytes);

}  // namespace marrowgate::common

/*
 * Computes the SHA-256 digests and the index JSON that identify byte artifacts. Each hash is taken
 * over an exact text built from the inputs and fixed labels, so changing a label, a separator or
 * the order of parts changes every identity derived from it. Digests are returned as raw bytes in
 * a std::string, not as hex.
 */
#include "core/store/byte_artifact_identity.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::byte_artifact_identity {
namespace {

// Every input hashed here is non-empty (a suffix is always appended), so the zero-length rule of
// common::sha256 never applies.
std::string sha256_bytes(std::string_view bytes) {
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  // The digest may contain zero bytes, so callers must use the string's length and not treat it as
  // C text.
  return std::string(digest.begin(), digest.end());
}

}  // namespace

std::string byte_artifact_layout_domain() {
  // Computed once, with thread-safe initialisation, and never freed. The trailing newline is part
  // of the hashed text.
  static const std::string* const digest =
      new std::string(sha256_bytes("marrowgate.byte_artifact.layout.v1\n"));
  return *digest;
}

std::string byte_artifact_selection_domain() {
  static const std::string* const digest =
      new std::string(sha256_bytes("marrowgate.byte_artifact.selection.v1\n"));
  return *digest;
}

std::string compute_logical_layout_hash(std::string_view identifier, bool is_view) {
  std::string bytes(identifier);
  // Identifier "a" hashes as "a|view" or "a|canonical", so the two forms never share an input.
  bytes += is_view ? "|view" : "|canonical";
  return sha256_bytes(bytes);
}

absl::StatusOr<std::string> compute_view_subset_hash(std::span<const std::string> tensor_names) {
  // No names gives an empty string, not the hash of an empty array.
  if (tensor_names.empty()) return std::string();
  absl::flat_hash_set<std::string_view> seen;
  std::vector<std::string_view> distinct;
  distinct.reserve(tensor_names.size());
  for (const std::string& name : tensor_names) {
    // The views point into tensor_names, which outlives both containers. Names b, a, b become
    // ["a","b"], so order and repeats do not affect the hash.
    if (seen.insert(name).second) distinct.push_back(name);
  }
  std::sort(distinct.begin(), distinct.end());  // std::string_view compares bytes as unsigned
  nlohmann::json array = nlohmann::json::array();
  for (std::string_view name : distinct) array.push_back(std::string(name));
  std::string text;
  try {
    // Compact, ASCII-only (ensure_ascii), strict UTF-8: the exact text peers hash.
    text = array.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // The strict handler throws on malformed UTF-8 instead of replacing bytes, which could give
    // different names the same text.
    return absl::InvalidArgumentError(absl::StrCat("tensor_names must be valid UTF-8: ", e.what()));
  }
  return sha256_bytes(text);
}

std::string compute_selection_hash(std::string_view view_id,
                                   std::optional<std::string_view> subset_text) {
  // An absent subset and an empty one are the same selection: view "v" hashes as "v|all|v1" for
  // both.
  const std::string_view subset =
      subset_text.has_value() && !subset_text->empty() ? *subset_text : "|all";
  std::string bytes(view_id);
  bytes += subset;
  bytes += "|v1";
  return sha256_bytes(bytes);
}

std::string byte_payload_canonical_index_json(uint64_t size) {
  // For size 5 this gives {"payload":[0,5,[5],[1],"torch.uint8",0]}, without spaces.
  return absl::StrCat("{\"payload\":[0,", size, ",[", size, "],[1],\"torch.uint8\",0]}");
}

}  // namespace marrowgate::store::byte_artifact_identity

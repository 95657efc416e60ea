#include "marrowgate/daemon/v2/rules/capability_document.h"

#include <limits>
#include <optional>

#include "absl/strings/str_cat.h"
#include "core/common/document_bounds.h"
#include "core/common/hex.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon::wire {
namespace {

using Json = nlohmann::json;

constexpr absl::string_view kPrefix = "owner-stage resolved_source_capability ";

absl::Status wrong_type(absl::string_view key) {
  return absl::InvalidArgumentError(absl::StrCat(kPrefix, "field ", key, " has the wrong type"));
}

absl::Status read_string(const Json& doc, const char* key, std::string* out) {
  auto it = doc.find(key);
  if (it == doc.end()) return absl::OkStatus();
  if (!it->is_string()) return wrong_type(key);
  *out = it->get_ref<const std::string&>();
  return absl::OkStatus();
}

absl::Status read_hex(const Json& doc, const char* key, absl::string_view what, std::string* out) {
  std::string text;
  if (absl::Status s = read_string(doc, key, &text); !s.ok()) return s;
  std::optional<std::string> bytes = common::from_hex(text);
  if (!bytes.has_value()) {
    return absl::InvalidArgumentError(absl::StrCat(kPrefix, what, " is not valid hex"));
  }
  *out = *std::move(bytes);
  return absl::OkStatus();
}

template <typename Int>
absl::Status read_int(const Json& doc, const char* key, Int* out) {
  auto it = doc.find(key);
  if (it == doc.end()) return absl::OkStatus();
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return wrong_type(key);
    *out = static_cast<Int>(v);
    return absl::OkStatus();
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (std::numeric_limits<Int>::is_signed
            ? (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
               v > static_cast<int64_t>(std::numeric_limits<Int>::max()))
            : v < 0) {
      return wrong_type(key);
    }
    *out = static_cast<Int>(v);
    return absl::OkStatus();
  }
  return wrong_type(key);
}

}  // namespace

std::string write_resolved_source_capability(const ResolvedSourceCapability& c) {
  Json doc = Json::object();
  doc["artifact_id"] = c.artifact_id;
  doc["logical_layout_hash_hex"] = common::to_lower_hex(c.logical_layout_hash);
  doc["selection_hash_hex"] = common::to_lower_hex(c.selection_hash);
  doc["size_bytes"] = c.size_bytes;
  doc["digest_alg"] = c.digest_alg;
  doc["digest_hex"] = common::to_lower_hex(c.digest);
  doc["capability_id_hex"] = common::to_lower_hex(c.capability_id);
  doc["expires_at_ms"] = c.expires_at_ms;
  doc["mode"] = c.mode;
  doc["local"] = c.local;
  doc["subject_kind"] = c.subject_kind;
  doc["owner_kind"] = c.owner_kind;
  doc["owner_id"] = c.owner_id;
  doc["source_kind"] = c.source_kind;
  doc["payload_ref_hex"] = common::to_lower_hex(c.payload_ref);
  // Invalid UTF-8 in a text value is replaced rather than thrown on.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

absl::StatusOr<ResolvedSourceCapability> parse_resolved_source_capability(absl::string_view text) {
  // A peer's or the global store's reply: refused past the document bounds before its tree is
  // built.
  const std::string_view bytes(text.data(), text.size());
  if (absl::Status bounded = common::check_json_document(bytes, "payload"); !bounded.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(kPrefix, bounded.message()));
  }
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return absl::InvalidArgumentError(absl::StrCat(kPrefix, "payload is not valid json"));
  }
  ResolvedSourceCapability c;
  absl::Status s = read_string(doc, "artifact_id", &c.artifact_id);
  if (s.ok())
    s = read_hex(doc, "logical_layout_hash_hex", "logical_layout_hash", &c.logical_layout_hash);
  if (s.ok()) s = read_hex(doc, "selection_hash_hex", "selection_hash", &c.selection_hash);
  if (s.ok()) s = read_int(doc, "size_bytes", &c.size_bytes);
  if (s.ok()) s = read_string(doc, "digest_alg", &c.digest_alg);
  if (s.ok()) s = read_hex(doc, "digest_hex", "digest_hex", &c.digest);
  if (s.ok()) s = read_hex(doc, "capability_id_hex", "capability_id", &c.capability_id);
  if (s.ok()) s = read_int(doc, "expires_at_ms", &c.expires_at_ms);
  if (s.ok()) s = read_int(doc, "mode", &c.mode);
  if (s.ok()) {
    auto it = doc.find("local");
    if (it != doc.end()) {
      if (!it->is_boolean()) {
        s = wrong_type("local");
      } else {
        c.local = it->get<bool>();
      }
    }
  }
  if (s.ok()) s = read_int(doc, "subject_kind", &c.subject_kind);
  if (s.ok()) s = read_int(doc, "owner_kind", &c.owner_kind);
  if (s.ok()) s = read_string(doc, "owner_id", &c.owner_id);
  if (s.ok()) s = read_int(doc, "source_kind", &c.source_kind);
  if (s.ok()) s = read_hex(doc, "payload_ref_hex", "payload_ref", &c.payload_ref);
  if (!s.ok()) return s;
  return c;
}

}  // namespace marrowgate::daemon::wire

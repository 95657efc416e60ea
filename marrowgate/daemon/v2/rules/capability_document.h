#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

// The resolved source capability document that a ready-for-lowering owner stage reply carries in
// its resolved_source_capability bytes: one compact JSON object in UTF-8, binary values as
// lower-case hexadecimal text (read in either case).
namespace marrowgate::daemon::wire {

// The document's values; binary fields hold raw bytes (written and read as hex).
struct ResolvedSourceCapability {
  std::string artifact_id;
  std::string logical_layout_hash;
  std::string selection_hash;
  uint64_t size_bytes = 0;
  std::string digest_alg;
  std::string digest;
  std::string capability_id;
  uint64_t expires_at_ms = 0;  // Unix milliseconds; a negative number is the wrong type
  int32_t mode = 0;
  bool local = false;
  int32_t subject_kind = 1;
  int32_t owner_kind = 1;
  std::string owner_id;
  int32_t source_kind = 0;
  std::string payload_ref;

  bool operator==(const ResolvedSourceCapability&) const = default;
};

// The compact JSON text of `capability`, every key written.
std::string write_resolved_source_capability(const ResolvedSourceCapability& capability);

// Parses a document from a peer. Missing keys take their defaults; a value of the wrong JSON type
// is InvalidArgument naming the key; text that is not a JSON object and hex that does not decode
// are InvalidArgument with the document's messages. Never throws.
absl::StatusOr<ResolvedSourceCapability> parse_resolved_source_capability(absl::string_view text);

}  // namespace marrowgate::daemon::wire

#pragma once

#include <string_view>

#include "marrowgate/rules/identifiers.h"

// The store's names for the artifact identifier rules. There is one set of rules, in
// marrowgate/rules/identifiers.h; this header only gives them the names the store's request checks
// use.
namespace marrowgate::store::artifact_id {

// 0 not an artifact id, 1 "mi2:", 2 "cgid:", 3 "msa1:" (1 and 2 equal the wire ArtifactIdKind).
using ArtifactIdKind = rules::ArtifactIdForm;
using rules::ByteArtifactCgidParts;

inline ArtifactIdKind classify(std::string_view artifact_id) {
  return rules::classify_artifact_id(artifact_id);
}

using rules::is_byte_artifact_cgid;
using rules::is_mi2;
using rules::is_msa1;
using rules::parse_byte_artifact_cgid;
using rules::validate_artifact_id;
using rules::validate_byte_artifact_cgid;
using rules::validate_cgid;

}  // namespace marrowgate::store::artifact_id

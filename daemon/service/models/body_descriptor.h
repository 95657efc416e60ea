#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"

namespace marrowgate::daemon {

// What is known of one stored byte-artifact body: the store id its bytes live under, its layout,
// length and digest, the verification mode it was written with and when it was staged and
// verified. Normalised (normalize_body_descriptor), the digest texts are lower case and the mode
// is never 0.
struct BodyDescriptor {
  // The store artifact id of the body's replica ("__mw_byte_body__:..."), the body key.
  std::string body_key;
  std::string layout_id;
  uint64_t byte_length = 0;
  std::string digest_alg;  // e.g. "sha256"; may be empty
  std::string digest_hex;  // lower-case hexadecimal text once normalised; may be empty
  // A daemon.v2 ByteArtifactVerificationMode number: 1 strict SHA-256, 2 layout and size only.
  int32_t verification_mode = 1;
  absl::Time staged_at = absl::InfinitePast();
  absl::Time verified_at = absl::InfinitePast();  // set with staged_at, to the same time
};

}  // namespace marrowgate::daemon

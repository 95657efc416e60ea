#pragma once

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "marrowgate/common/v1/capability_token.pb.h"

// The signed facts of payload references: what an issuer mints into a payload_ref or a
// batch_payload_ref token and what verifying such a token yields. One definition for both ends:
// the issuer's records keep them, a reader's remote sources hold them unchanged, and the expected
// payload size of every read is theirs, never a response's.
namespace marrowgate::daemon {

using PayloadRefDirection = ::marrowgate::common::v1::PayloadRefDirection;

// "get", "put", or "unspecified" for every other value.
absl::string_view payload_ref_direction_text(PayloadRefDirection direction);

struct PayloadRefClaims {
  std::string issuer_daemon_id;
  std::string payload_id;
  std::string artifact_id;
  std::string digest_alg;  // lower case
  std::string digest_hex;  // lower case
  uint64_t payload_size = 0;
  PayloadRefDirection direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;
  std::string operation_id;  // may be empty
  absl::Time expires_at = absl::InfinitePast();
};

struct BatchPayloadRefClaims {
  std::string issuer_daemon_id;
  std::string transport_id;
  std::string manifest_digest_hex;
  std::string consumer_daemon_id;  // may be empty
  uint64_t payload_size = 0;       // the manifest's total_size
  PayloadRefDirection direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;
  std::string operation_id;  // may be empty
  absl::Time expires_at = absl::InfinitePast();
};

// The names a reader gives the claims of a token it verified.
using VerifiedPayloadRef = PayloadRefClaims;
using VerifiedBatchPayloadRef = BatchPayloadRefClaims;

inline absl::string_view payload_ref_direction_text(PayloadRefDirection direction) {
  switch (direction) {
    case ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET:
      return "get";
    case ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT:
      return "put";
    default:
      return "unspecified";
  }
}

}  // namespace marrowgate::daemon

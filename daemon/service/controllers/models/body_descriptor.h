#pragma once

#include <cstdint>
#include <string>

#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {

// What is known of one stored byte-artifact body: the id its bytes live under, its layout, length
// and digest, and the verification mode it was written with.
struct BodyDescriptor {
  std::string physical_artifact_id;
  std::string layout_id;
  uint64_t byte_length = 0;
  std::string digest_alg;  // as stored, e.g. "sha256"
  std::string digest_hex;  // as stored
  v2::ByteArtifactVerificationMode verification_mode =
      v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED;
};

}  // namespace marrowgate::daemon

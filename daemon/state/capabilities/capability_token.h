#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "marrowgate/common/v1/capability_token.pb.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

// Signed capability tokens: the bytes of a CapabilityTokenEnvelope in deterministic protobuf
// encoding, whose last field is an HMAC-SHA256 tag over every byte before it. A receiver checks
// a token with nothing but the shared keys: issuer, audience, scope and expiry are in the token.
//
// Stateless free functions; none reads a clock; any thread may call them at once. Secrets never
// appear in a status or a log line (nothing here logs).
namespace marrowgate::daemon::capability_token {

struct Key {
  uint32_t version = 0;
  std::string secret;  // never logged
};

// The active key signs every new token; previous keys (configuration order) still verify.
struct CapabilityTokenKeys {
  Key active;
  std::vector<Key> previous;
};

// True when the active key has a non-zero version and a non-empty secret.
bool keys_configured(const CapabilityTokenKeys& keys);

// The keys object the daemon builds at start: present only for a usable active key.
std::optional<CapabilityTokenKeys> make_keys(Key active, std::vector<Key> previous);

// Keys private to one run of the daemon, for placement lease tokens (lease ids restart with every
// run, so a token of an earlier run must not name a lease of this one): each secret becomes
// HMAC-SHA256(secret, "marrowgate run key:" + run_id); versions are kept, empty secrets stay
// empty. A token signed under another run's keys then fails with "auth tag mismatch".
CapabilityTokenKeys derive_run_keys(const CapabilityTokenKeys& keys, std::string_view run_id);

// Deterministic encoding (fields in number order, defaults omitted). Internal "failed to
// serialize protobuf deterministically" when the serialiser fails.
absl::StatusOr<std::string> serialize_deterministic(const google::protobuf::MessageLite& message);

// HMAC-SHA256 over the deterministic encoding of `envelope` without its auth_tag: 32 bytes.
absl::StatusOr<std::string> compute_auth_tag(
    const marrowgate::common::v1::CapabilityTokenEnvelope& envelope, std::string_view secret);

// Signs a new token with the active key. Deterministic: the same inputs give the same bytes.
absl::StatusOr<std::string> issue(const CapabilityTokenKeys& keys, std::string_view issuer_daemon_id,
                                  marrowgate::common::v1::CapabilityAudience audience,
                                  uint64_t expires_at_ms, std::string_view scope,
                                  const marrowgate::common::v1::QueueEpochFencing* fencing = nullptr);

// Checks a received token and returns its envelope. Expected audience 0 and an empty expected
// issuer accept any. The tag is computed over the received bytes before the tag field, which
// must be the last field of the token, and compared in constant time: only the exact bytes that
// `issue` wrote verify.
absl::StatusOr<marrowgate::common::v1::CapabilityTokenEnvelope> verify(
    const CapabilityTokenKeys& keys, std::string_view token,
    marrowgate::common::v1::CapabilityAudience expected_audience, bool enforce_expiry,
    std::string_view expected_issuer, absl::Time now);

// The token parses as an envelope with every required field set; neither key nor tag checked.
bool is_well_formed(std::string_view token);

// HMAC-SHA256 of `data` under `secret`: 32 bytes. Internal when it cannot be computed.
absl::StatusOr<std::string> hmac_sha256(std::string_view secret, std::string_view data);

// Equality of two secrets in time that depends only on their lengths (CRYPTO_memcmp).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace marrowgate::daemon::capability_token

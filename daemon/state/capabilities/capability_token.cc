/*
 * Issues and checks signed tokens. Signing fills an envelope, encodes it without its tag and
 * stores the HMAC of those bytes in it; checking parses a token, picks the key by the version the
 * token names, repeats that computation and compares the tags. Both directions share one encoder
 * and one tag function, and a change to either invalidates tokens already issued. Keys come in
 * with each call, and a run-specific key set works with the same functions.
 */
#include "daemon/state/capabilities/capability_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <utility>

#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "google/protobuf/message_lite.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::daemon::capability_token {
namespace {

using marrowgate::common::v1::CapabilityAudience;
using marrowgate::common::v1::CapabilityTokenEnvelope;

// The size of a SHA-256 digest; `hmac_sha256` treats any other output length as a failure.
constexpr size_t kTagBytes = 32;

absl::Status tag_failure() {
  return absl::InternalError("failed to compute capability token auth tag");
}

bool parse_envelope(std::string_view token, CapabilityTokenEnvelope& envelope) {
  // ParseFromArray takes an int, so a longer token must be refused before the cast changes its
  // length.
  if (token.size() > static_cast<size_t>(INT_MAX)) return false;
  return envelope.ParseFromArray(token.data(), static_cast<int>(token.size()));
}

// Unset fields read as zero or empty, so those values count as missing. Expiry is not required
// here: a token with expiry 0 gets through and is refused only where `verify` enforces expiry.
bool has_required_fields(const CapabilityTokenEnvelope& envelope) {
  return envelope.token_version() != 0 && !envelope.issuer_daemon_id().empty() &&
         envelope.audience() != marrowgate::common::v1::CAPABILITY_AUDIENCE_UNSPECIFIED &&
         !envelope.scope().empty() && !envelope.auth_tag().empty();
}

// The first match ends the search, even if its secret is empty or a later key has the same
// version. The pointer refers into `keys` and lives no longer than that object.
const Key* find_key(const CapabilityTokenKeys& keys, uint32_t version) {
  if (keys.active.version == version) return &keys.active;
  for (const Key& key : keys.previous) {
    if (key.version == version) return &key;
  }
  return nullptr;
}

}  // namespace

bool keys_configured(const CapabilityTokenKeys& keys) {
  // Version 0 cannot be a usable key, because `has_required_fields` takes 0 for a missing version.
  // Previous keys do not count: without an active key `verify` refuses too.
  return keys.active.version != 0 && !keys.active.secret.empty();
}

std::optional<CapabilityTokenKeys> make_keys(Key active, std::vector<Key> previous) {
  CapabilityTokenKeys keys{std::move(active), std::move(previous)};
  if (!keys_configured(keys)) return std::nullopt;
  return keys;
}

CapabilityTokenKeys derive_run_keys(const CapabilityTokenKeys& keys, std::string_view run_id) {
  // For run id "r1" the HMAC input is "marrowgate run key:r1"; the same run id gives the same keys
  // again.
  const std::string label = std::string("marrowgate run key:") + std::string(run_id);
  auto derive = [&label](const Key& key) {
    Key out{key.version, ""};
    // HMAC also accepts an empty key, so deriving from an empty secret would turn an unusable key
    // into one that anybody can compute.
    if (!key.secret.empty()) {
      // HMAC-SHA256 with a non-empty key cannot fail short of memory exhaustion; a failure
      // leaves the secret empty, which verifies nothing and signs nothing.
      auto derived = hmac_sha256(key.secret, label);
      if (derived.ok()) out.secret = *std::move(derived);
    }
    return out;
  };
  CapabilityTokenKeys out;
  out.active = derive(keys.active);
  // The order is kept because `find_key` takes the first key with a matching version.
  for (const Key& key : keys.previous) out.previous.push_back(derive(key));
  return out;
}

absl::StatusOr<std::string> serialize_deterministic(const google::protobuf::MessageLite& message) {
  return rules::serialize_deterministically(message);
}

absl::StatusOr<std::string> compute_auth_tag(const CapabilityTokenEnvelope& envelope,
                                             std::string_view secret) {
  if (secret.empty()) return absl::InvalidArgumentError("capability token secret is empty");
  CapabilityTokenEnvelope unsigned_copy = envelope;
  // The tag cannot cover itself. Clearing it lets `issue`, which has no tag yet, and `verify`,
  // which has parsed one, hash the same bytes; working on a copy leaves the caller's tag in place
  // for the comparison.
  unsigned_copy.clear_auth_tag();
  MG_ASSIGN_OR_RETURN(std::string bytes, serialize_deterministic(unsigned_copy));
  return hmac_sha256(secret, bytes);
}

absl::StatusOr<std::string> issue(const CapabilityTokenKeys& keys, std::string_view issuer_daemon_id,
                                  CapabilityAudience audience, uint64_t expires_at_ms,
                                  std::string_view scope,
                                  const marrowgate::common::v1::QueueEpochFencing* fencing) {
  if (!keys_configured(keys)) {
    return absl::FailedPreconditionError("capability token keys are not configured");
  }
  if (issuer_daemon_id.empty()) return absl::InvalidArgumentError("issuer_daemon_id is required");
  if (audience == marrowgate::common::v1::CAPABILITY_AUDIENCE_UNSPECIFIED) {
    return absl::InvalidArgumentError("capability token audience is required");
  }
  if (scope.empty()) return absl::InvalidArgumentError("capability token scope is required");
  // Only zero is refused; a time already past is signed as given.
  if (expires_at_ms == 0) {
    return absl::InvalidArgumentError("capability token expires_at_ms is required");
  }
  CapabilityTokenEnvelope envelope;
  envelope.set_token_version(keys.active.version);
  envelope.set_issuer_daemon_id(std::string(issuer_daemon_id));
  envelope.set_audience(audience);
  envelope.set_scope(std::string(scope));
  envelope.set_expires_at_ms(expires_at_ms);
  // Fencing must be set before the tag is computed, so that the tag covers it. `verify` checks no
  // epoch itself and hands the field back in the envelope.
  if (fencing != nullptr) *envelope.mutable_queue_epoch() = *fencing;
  MG_ASSIGN_OR_RETURN(std::string tag, compute_auth_tag(envelope, keys.active.secret));
  envelope.set_auth_tag(std::move(tag));
  return serialize_deterministic(envelope);
}

absl::StatusOr<CapabilityTokenEnvelope> verify(const CapabilityTokenKeys& keys,
                                               std::string_view token,
                                               CapabilityAudience expected_audience,
                                               bool enforce_expiry,
                                               std::string_view expected_issuer, absl::Time now) {
  if (!keys_configured(keys)) {
    return absl::FailedPreconditionError("capability token keys are not configured");
  }
  CapabilityTokenEnvelope envelope;
  if (!parse_envelope(token, envelope)) {
    return absl::InvalidArgumentError("capability token parse failed");
  }
  if (!has_required_fields(envelope)) {
    return absl::InvalidArgumentError("capability token missing required fields");
  }
  // Issuer, audience and expiry are read before the tag is checked, so these refusals rest on
  // unproven fields; the envelope is returned only once the tag matches.
  if (!expected_issuer.empty() && envelope.issuer_daemon_id() != expected_issuer) {
    return absl::PermissionDeniedError("capability token issuer mismatch");
  }
  if (expected_audience != marrowgate::common::v1::CAPABILITY_AUDIENCE_UNSPECIFIED &&
      envelope.audience() != expected_audience) {
    return absl::PermissionDeniedError("capability token audience mismatch");
  }
  if (enforce_expiry) {
    const int64_t now_ms = absl::ToUnixMillis(now);  // rounds down
    // With expiry 1000, a token passes at 999 and is refused at 1000. The sign test keeps a time
    // before 1970 from becoming a huge unsigned number that would expire nearly any token.
    if (now_ms >= 0 && envelope.expires_at_ms() <= static_cast<uint64_t>(now_ms)) {
      return absl::PermissionDeniedError("capability token expired");
    }
  }
  const Key* key = find_key(keys, envelope.token_version());
  // A key without a secret is reported like an unknown version, before `compute_auth_tag` could
  // answer with InvalidArgument.
  if (key == nullptr || key->secret.empty()) {
    return absl::PermissionDeniedError("capability token key version not recognized");
  }
  // Over what was parsed, re-encoded: every caller acts on the parsed envelope, never on the
  // token's bytes, so another encoding of the signed message names the same right.
  MG_ASSIGN_OR_RETURN(std::string computed, compute_auth_tag(envelope, key->secret));
  if (!constant_time_equals(computed, envelope.auth_tag())) {
    return absl::PermissionDeniedError("capability token auth tag mismatch");
  }
  return envelope;
}

bool is_well_formed(std::string_view token) {
  CapabilityTokenEnvelope envelope;
  return parse_envelope(token, envelope) && has_required_fields(envelope);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so sizes must agree first; the early return
  // reveals only that the lengths differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

absl::StatusOr<std::string> hmac_sha256(std::string_view secret, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  const unsigned char* result =
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &out_len);
  if (result == nullptr || out_len != kTagBytes) return tag_failure();
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

}  // namespace marrowgate::daemon::capability_token

/*
 * Checks tokens at three levels: the exact bytes written for fixed inputs, the status and message
 * of each refusal, and which altered byte strings still verify. The tests share one key set, one
 * lease scope and one expiry, and pass times in explicitly, so no result depends on the real
 * clock. Envelopes that `issue` would refuse are signed by a local helper. The tables compare
 * whole messages, so rewording a status or reordering the checks in `issue` or `verify` shows up
 * here.
 */
#include "daemon/state/capabilities/capability_token.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::capability_token {
namespace {

using marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF;
using marrowgate::common::v1::CAPABILITY_AUDIENCE_PLACEMENT_LEASE;
using marrowgate::common::v1::CAPABILITY_AUDIENCE_RETENTION_HANDLE;
using marrowgate::common::v1::CAPABILITY_AUDIENCE_UNSPECIFIED;
using marrowgate::common::v1::CapabilityAudience;
using marrowgate::common::v1::CapabilityTokenEnvelope;
using marrowgate::common::v1::PlacementLeaseScope;

constexpr uint64_t kExpiry = 1700000000000;  // ms since the epoch

// Version 3 and this secret recur in the key sets below; changing either here breaks the fixed
// vector and the rotation cases.
CapabilityTokenKeys keys_v3() { return CapabilityTokenKeys{{3, "test-secret"}, {}}; }

// The scope is itself an encoded message, carried as opaque bytes in the envelope; lease id 7
// becomes the two bytes 08 07.
std::string lease_scope(uint64_t lease_id) {
  PlacementLeaseScope scope;
  scope.set_lease_id(lease_id);
  return serialize_deterministic(scope).value();
}

absl::Time at_ms(uint64_t ms) { return absl::FromUnixMillis(static_cast<int64_t>(ms)); }

// Issuer, audience and lease id are fixed, and the tests below expect exactly these values back.
std::string issue_lease_token(const CapabilityTokenKeys& keys, uint64_t expiry = kExpiry) {
  return issue(keys, "daemon-a", CAPABILITY_AUDIENCE_PLACEMENT_LEASE, expiry, lease_scope(7)).value();
}

// Signs an envelope the way issue does, without issue's checks, for tokens issue refuses to make.
std::string sign(CapabilityTokenEnvelope envelope, const std::string& secret) {
  // `compute_auth_tag` clears the tag in its own copy, so it does not matter whether the envelope
  // passed in already has one.
  envelope.set_auth_tag(compute_auth_tag(envelope, secret).value());
  return serialize_deterministic(envelope).value();
}

TEST(CapabilityTokenTest, IssueMatchesAnIndependentlyComputedVector) {
  // Computed with python3's hmac module over the envelope bytes before the tag field:
  // version 3, issuer "daemon-a", audience 1, scope {lease_id: 7}, expiry 1700000000000.
  const std::string prefix = "080312086461656d6f6e2d611801220208072880d095ffbc31";
  const std::string tag = "ef94502acac53bb762c7654c46887e8f65c35d51ce4a2673035eb36a86e18780";
  const std::string token = issue_lease_token(keys_v3());
  // After the prefix come the key of the tag field in two bytes (a2 06) and its length, 0x20 = 32,
  // followed by the tag itself.
  EXPECT_EQ(absl::BytesToHexString(token), prefix + "a20620" + tag);
  EXPECT_EQ(issue_lease_token(keys_v3()), token);  // deterministic

  // One millisecond before expiry is the last moment at which the token verifies with expiry
  // enforced.
  auto envelope = verify(keys_v3(), token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "daemon-a",
                         at_ms(kExpiry - 1));
  ASSERT_TRUE(envelope.ok()) << envelope.status();
  EXPECT_EQ(absl::BytesToHexString(envelope->auth_tag()), tag);
  PlacementLeaseScope scope;
  ASSERT_TRUE(scope.ParseFromString(envelope->scope()));
  EXPECT_EQ(scope.lease_id(), 7u);
}

TEST(CapabilityTokenTest, IssueRefusesMissingInputsInOrder) {
  struct Case {
    const char* name;
    CapabilityTokenKeys keys;
    std::string issuer;
    CapabilityAudience audience;
    std::string scope;
    uint64_t expiry;
    absl::StatusCode code;
    std::string message;
  };
  // The rows for issuer, audience and scope also leave the later inputs missing, so each message
  // proves which check runs first. "no_issuer", for example, has no audience, scope or expiry
  // either, yet must report the issuer.
  const Case cases[] = {
      {"no_keys", {}, "d", CAPABILITY_AUDIENCE_PLACEMENT_LEASE, "s", 1,
       absl::StatusCode::kFailedPrecondition, "capability token keys are not configured"},
      // An empty active secret means no keys, not an empty secret.
      {"empty_secret", {{1, ""}, {}}, "d", CAPABILITY_AUDIENCE_PLACEMENT_LEASE, "s", 1,
       absl::StatusCode::kFailedPrecondition, "capability token keys are not configured"},
      {"version_zero", {{0, "k"}, {}}, "d", CAPABILITY_AUDIENCE_PLACEMENT_LEASE, "s", 1,
       absl::StatusCode::kFailedPrecondition, "capability token keys are not configured"},
      {"no_issuer", keys_v3(), "", CAPABILITY_AUDIENCE_UNSPECIFIED, "", 0,
       absl::StatusCode::kInvalidArgument, "issuer_daemon_id is required"},
      {"no_audience", keys_v3(), "d", CAPABILITY_AUDIENCE_UNSPECIFIED, "", 0,
       absl::StatusCode::kInvalidArgument, "capability token audience is required"},
      {"no_scope", keys_v3(), "d", CAPABILITY_AUDIENCE_PLACEMENT_LEASE, "", 0,
       absl::StatusCode::kInvalidArgument, "capability token scope is required"},
      {"no_expiry", keys_v3(), "d", CAPABILITY_AUDIENCE_PLACEMENT_LEASE, "s", 0,
       absl::StatusCode::kInvalidArgument, "capability token expires_at_ms is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = issue(c.keys, c.issuer, c.audience, c.expiry, c.scope);
    EXPECT_EQ(token.status().code(), c.code);
    EXPECT_EQ(token.status().message(), c.message);
  }
  // The empty secret is refused before the envelope is looked at, so an empty envelope will do.
  EXPECT_EQ(compute_auth_tag(CapabilityTokenEnvelope(), "").status().message(),
            "capability token secret is empty");
  // A usable previous key does not make up for an active key without a secret.
  EXPECT_FALSE(make_keys({1, ""}, {{2, "old"}}).has_value());
  EXPECT_TRUE(make_keys({1, "new"}, {}).has_value());
}

TEST(CapabilityTokenTest, VerifyEdgeCases) {
  const CapabilityTokenKeys keys = keys_v3();
  const std::string token = issue_lease_token(keys);

  // `issue` refuses expiry 0, so this token is built by hand; its tag is valid, which leaves the
  // expiry as the only possible reason for a refusal.
  CapabilityTokenEnvelope zero_expiry;
  zero_expiry.set_token_version(3);
  zero_expiry.set_issuer_daemon_id("daemon-a");
  zero_expiry.set_audience(CAPABILITY_AUDIENCE_PLACEMENT_LEASE);
  zero_expiry.set_scope(lease_scope(7));
  const std::string zero_expiry_token = sign(zero_expiry, "test-secret");

  // Correctly signed but without a scope, so the refusal comes from the required-field check and
  // not from the tag.
  CapabilityTokenEnvelope no_scope = zero_expiry;
  no_scope.clear_scope();
  no_scope.set_expires_at_ms(kExpiry);
  const std::string no_scope_token = sign(no_scope, "test-secret");

  // Keys whose active and previous key share version 3: the active secret is used.
  const CapabilityTokenKeys shadowed{{3, "test-secret"}, {{3, "other"}}};
  // The right secret sits in the previous key of the same version, where the search never gets to
  // it, so the tag fails.
  const CapabilityTokenKeys wrong_active{{3, "other"}, {{3, "test-secret"}}};
  // After rotation: v3 is a previous key; then it is dropped; then it is present with no secret.
  const CapabilityTokenKeys rotated{{4, "new"}, {{2, "x"}, {3, "test-secret"}}};
  // No key has version 3 any more, so the refusal names the key version; no tag is computed.
  const CapabilityTokenKeys dropped{{4, "new"}, {{2, "x"}}};
  // The first version 3 entry has no secret and ends the search, although the second one would
  // verify the token.
  const CapabilityTokenKeys empty_previous{{4, "new"}, {{3, ""}, {3, "test-secret"}}};

  struct Case {
    const char* name;
    const CapabilityTokenKeys* keys;
    const std::string* token;
    CapabilityAudience audience;
    bool enforce;
    std::string issuer;
    uint64_t now_ms;
    std::string want;  // empty: verifies
  };
  // Each byte has its continuation bit set, so the first varint never ends and parsing fails.
  const std::string garbage = "\xff\xff\xff";
  // The letter 'a' is 0x61, which reads as field 12 with an 8-byte value. Each such field takes 9
  // bytes, so 64 bytes hold seven of them and one last key without a value, and parsing fails.
  const std::string hex_token(64, 'a');
  const CapabilityTokenKeys none;
  // Rows with time 0 keep expiry out of the way: `kExpiry` lies far later, so another check must
  // decide the result.
  const Case cases[] = {
      {"one_ms_before_expiry", &keys, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "daemon-a",
       kExpiry - 1, ""},
      {"at_expiry_ms", &keys, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "daemon-a",
       kExpiry, "capability token expired"},
      {"expired_not_enforced", &keys, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, false,
       "daemon-a", kExpiry + 1000, ""},
      {"zero_expiry_enforced", &keys, &zero_expiry_token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE,
       true, "daemon-a", 1, "capability token expired"},
      {"zero_expiry_not_enforced", &keys, &zero_expiry_token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE,
       false, "daemon-a", 1, ""},
      {"any_audience_any_issuer", &keys, &token, CAPABILITY_AUDIENCE_UNSPECIFIED, true, "", 0, ""},
      {"issuer_mismatch", &keys, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "daemon-b", 0,
       "capability token issuer mismatch"},
      {"audience_mismatch", &keys, &token, CAPABILITY_AUDIENCE_RETENTION_HANDLE, true, "", 0,
       "capability token audience mismatch"},
      {"issuer_checked_before_audience", &keys, &token, CAPABILITY_AUDIENCE_PAYLOAD_REF, true,
       "daemon-b", 0, "capability token issuer mismatch"},
      {"active_shadows_previous", &shadowed, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "",
       0, ""},
      {"active_secret_wins", &wrong_active, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "",
       0, "capability token auth tag mismatch"},
      {"previous_key_verifies", &rotated, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "", 0,
       ""},
      {"previous_key_dropped", &dropped, &token, CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "", 0,
       "capability token key version not recognized"},
      {"first_matching_previous_has_no_secret", &empty_previous, &token,
       CAPABILITY_AUDIENCE_PLACEMENT_LEASE, true, "", 0,
       "capability token key version not recognized"},
      {"no_keys", &none, &token, CAPABILITY_AUDIENCE_UNSPECIFIED, false, "", 0,
       "capability token keys are not configured"},
      {"not_an_envelope", &keys, &garbage, CAPABILITY_AUDIENCE_UNSPECIFIED, false, "", 0,
       "capability token parse failed"},
      {"hex_text", &keys, &hex_token, CAPABILITY_AUDIENCE_UNSPECIFIED, false, "", 0,
       "capability token parse failed"},
      {"missing_scope", &keys, &no_scope_token, CAPABILITY_AUDIENCE_UNSPECIFIED, false, "", 0,
       "capability token missing required fields"},
  };
  // An empty `want` means success; otherwise the exact message shows which check refused the
  // token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify(*c.keys, *c.token, c.audience, c.enforce, c.issuer, at_ms(c.now_ms));
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.status();
    } else {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.want);
    }
  }
  // An expired forged token reports the expiry, not the tag.
  std::string forged = token;
  // The tag is the last field, so this changes one bit of its content; the token still parses and
  // has all its required fields.
  forged.back() ^= 1;
  EXPECT_EQ(verify(keys, forged, CAPABILITY_AUDIENCE_UNSPECIFIED, true, "", at_ms(kExpiry))
                .status()
                .message(),
            "capability token expired");
}

// The tag is checked against the message the bytes parse to: another encoding of the signed
// message verifies (and names the same envelope), any change to what it says does not.
TEST(CapabilityTokenTest, ChecksTheTagAgainstWhatTheTokenSays) {
  const CapabilityTokenKeys keys = keys_v3();
  const std::string token = issue_lease_token(keys);
  // Any issuer and any audience are accepted and expiry is ignored, which leaves parsing, required
  // fields, key version and tag as the possible reasons to refuse.
  auto verifies = [&](const std::string& bytes) {
    return verify(keys, bytes, CAPABILITY_AUDIENCE_UNSPECIFIED, false, "", at_ms(0));
  };
  // The envelope of the unaltered token is the reference for the variants that must verify.
  absl::StatusOr<CapabilityTokenEnvelope> issued = verifies(token);
  ASSERT_TRUE(issued.ok()) << issued.status();

  // Any flipped bit, anywhere.
  for (size_t i = 0; i < token.size(); ++i) {
    // Which check refuses depends on the bit: a flip in the version value names an unknown key,
    // one in the tag content gives a mismatch, and others may break the parse. So only failure is
    // expected here, not a message.
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = token;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << bit);
      EXPECT_FALSE(verifies(flipped).ok());
    }
  }

  // The tag field takes 35 bytes: 2 for its key, 1 for its length and 32 for the tag. The pieces
  // cut here can be put together in another order because protobuf accepts fields in any order.
  const std::string tag_field = token.substr(token.size() - 35);
  const std::string body = token.substr(0, token.size() - 35);
  const std::string version = body.substr(0, 2);  // 08 03
  const std::string rest = body.substr(2);
  // The parser keeps fields it does not know and writes them out again, so this one enters the
  // recomputed tag and changes it.
  const std::string unknown_field = std::string("\xb0\x06\x01", 3);  // field 102
  constexpr const char* kMismatch = "capability token auth tag mismatch";
  // The accepted rows all parse to the signed values and encode to the same bytes again. In
  // "padded_varint", 83 00 is a longer way to write 3, and the re-encoding shortens it to 03. In
  // the version row the later 4 replaces the 3, so the key lookup fails before a tag is computed.
  const struct {
    const char* name;
    std::string bytes;
    const char* refusal;  // nullptr: verifies
  } cases[] = {
      {"reordered", rest + version + tag_field, nullptr},
      {"repeated", version + body + tag_field, nullptr},  // the last value of a field wins
      {"padded_varint", std::string("\x08\x83\x00", 3) + rest + tag_field, nullptr},
      {"tag_first", tag_field + body, nullptr},
      {"duplicate_tag", token + tag_field, nullptr},
      // A field the issuer did not sign is part of what the token says.
      {"appended_after_tag", token + unknown_field, kMismatch},
      {"inserted_before_tag", body + unknown_field + tag_field, kMismatch},
      {"repeated_with_another_version", body + std::string("\x08\x04", 2) + tag_field,
       "capability token key version not recognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<CapabilityTokenEnvelope> got = verifies(c.bytes);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got.ok()) << got.status();
      // Success alone would not show that the caller gets the same rights, so the whole envelope
      // is compared, tag included.
      EXPECT_EQ(got->SerializeAsString(), issued->SerializeAsString());
    } else {
      EXPECT_EQ(got.status().code(), absl::StatusCode::kPermissionDenied);
      EXPECT_EQ(got.status().message(), c.refusal);
    }
  }
}

// No keys are passed in, so a token with a wrong tag still counts as well formed.
TEST(CapabilityTokenTest, WellFormedChecksShapeOnly) {
  std::string token = issue_lease_token(keys_v3());
  token.back() ^= 1;  // wrong tag
  EXPECT_TRUE(is_well_formed(token));
  EXPECT_FALSE(is_well_formed(std::string(64, 'a')));
  // Empty input parses as an envelope with nothing set, so here the required fields cause the
  // refusal and not the parser.
  EXPECT_FALSE(is_well_formed(""));
}

}  // namespace
}  // namespace marrowgate::daemon::capability_token

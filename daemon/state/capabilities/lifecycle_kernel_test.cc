/*
 * Exercises LifecycleKernel through its public methods, with time held in a fixture field that
 * tests move by hand. Helpers build a record that registration accepts and the credential matching
 * it; a test then changes one part and compares the exact status. Because guards, expiry marks and
 * takeovers depend on what happened before, the order of calls within a test matters. The last
 * test checks binding_address_key alone.
 */
#include "daemon/state/capabilities/lifecycle_kernel.h"

#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace ra = routed_authority;

constexpr char kIssuer[] = "daemon-a";

// Gives each test its own kernel, so guard numbers restart at 1 and expected ids such as "lkg-1"
// can be written out.
class LifecycleKernelTest : public ::testing::Test {
 protected:
  // An address_derived capability "cap-<key>" on binding key `key`, generation 1.
  static LifecycleKernel::CapabilityRecord record(const std::string& key) {
    LifecycleKernel::CapabilityRecord r;
    r.capability_id = "cap-" + key;
    r.subject.subject_id = "subject-" + key;
    r.subject.generation = 1;
    r.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
    r.address.route_principal_id = kIssuer;
    r.address.family = ra::RouteFamily::kExport;
    r.address.binding_space = ra::BindingSpace::kExportHandle;
    r.address.binding_key_kind = ra::BindingKeyKind::kOpaqueLocalToken;
    r.address.binding_key = key;
    // Equal to subject.generation above, as registration demands; a test that changes one must
    // change the other unless it wants the epoch error.
    r.address.subject_generation = 1;
    r.capability_expires_at = absl::InfiniteFuture();
    return r;
  }
  // The same capability in mode binding_record with binding id "bind-<key>".
  static LifecycleKernel::CapabilityRecord bound_record(const std::string& key) {
    LifecycleKernel::CapabilityRecord r = record(key);
    r.binding_mode = ra::BindingMode::kBindingRecord;
    r.binding_id = "bind-" + key;
    r.credential_expires_at = absl::InfiniteFuture();
    return r;
  }
  // The credential a holder of `r` presents.
  static ra::PortableParsedCredential credential(const LifecycleKernel::CapabilityRecord& r) {
    ra::PortableParsedCredential c;
    c.address = r.address;
    c.binding_mode = r.binding_mode;
    // The kernel looks for a credential's binding id in its address alone, so the record's own id
    // is copied there; without it, mode binding_record answers that binding_id is missing.
    if (r.binding_id) c.address.binding_id = r.binding_id;
    c.portable_constraint_claims = r.constraints;
    return c;
  }

  // Read by the kernel's clock through the captured pointer at each call, so changing this field
  // is how a test moves time. Declared ahead of kernel_ and therefore initialized first.
  absl::Time now_ = absl::FromUnixSeconds(1000000);
  LifecycleKernel kernel_{kIssuer, [this] { return now_; }};
};

// Each case breaks a fresh valid record and expects the exact code and message, which pins the
// order of the checks as well as their outcome.
TEST_F(LifecycleKernelTest, RegistrationRefusesMalformedRecordsInOrder) {
  struct Case {
    const char* name;
    void (*edit)(LifecycleKernel::CapabilityRecord&);
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no_ids_at_all",
       [](auto& r) {
         // Two gaps at once: the reported one must be capability_id, which is checked first.
         r.capability_id.clear();
         r.subject.subject_id.clear();
       },
       absl::StatusCode::kInvalidArgument, "capability_id is required"},
      {"no_subject", [](auto& r) { r.subject.subject_id.clear(); },
       absl::StatusCode::kInvalidArgument, "subject.subject_id is required"},
      {"no_principal", [](auto& r) { r.address.route_principal_id.clear(); },
       absl::StatusCode::kInvalidArgument, "address.route_principal.principal_id is required"},
      {"foreign_principal", [](auto& r) { r.address.route_principal_id = "daemon-b"; },
       absl::StatusCode::kFailedPrecondition,
       "lifecycle kernel only mints issuer-local capabilities"},
      {"workflow_principal",
       [](auto& r) { r.address.route_principal_kind = ra::RoutePrincipalKind::kWorkflowOwner; },
       absl::StatusCode::kFailedPrecondition,
       "lifecycle kernel only mints issuer-local capabilities"},
      {"no_binding_key", [](auto& r) { r.address.binding_key.clear(); },
       absl::StatusCode::kInvalidArgument, "address.binding_key is required"},
      {"generation_differs", [](auto& r) { r.subject.generation = 2; },
       absl::StatusCode::kInvalidArgument, "subject epochs must match binding address epochs"},
      {"fencing_on_one_side",
       [](auto& r) {
         // The address keeps no fencing, and a set context does not equal an unset one, so the
         // epochs differ although both generations are 1.
         r.subject.fencing = ra::RoutedFencingContext{{}, "owner", 3};
       },
       absl::StatusCode::kInvalidArgument, "subject epochs must match binding address epochs"},
      {"no_expiry", [](auto& r) { r.capability_expires_at = absl::InfinitePast(); },
       absl::StatusCode::kInvalidArgument, "capability_expires_at is required"},
      {"binding_record_without_id",
       [](auto& r) {
         r.binding_mode = ra::BindingMode::kBindingRecord;
         // Supplied so that the missing binding id is the only gap left.
         r.credential_expires_at = absl::InfiniteFuture();
       },
       absl::StatusCode::kInvalidArgument, "binding_record mode requires binding_id"},
      {"binding_record_without_credential_expiry",
       [](auto& r) {
         r.binding_mode = ra::BindingMode::kBindingRecord;
         r.address.binding_id = "b";  // the address's binding id counts
       },
       absl::StatusCode::kInvalidArgument, "binding_record mode requires credential_expires_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleKernel::CapabilityRecord r = record("k");
    c.edit(r);
    // All cases may reuse "cap-k" in one kernel, since a refused record is not stored; the final
    // count of zero confirms it.
    absl::StatusOr<LifecycleKernel::CapabilityGrant> grant = kernel_.register_capability(r);
    EXPECT_EQ(grant.status(), absl::Status(c.code, c.message));
  }
  EXPECT_EQ(kernel_.capability_count(), 0u);
}

TEST_F(LifecycleKernelTest, DuplicatesAndAddressCollisions) {
  ASSERT_TRUE(kernel_.register_capability(record("k")).ok());
  LifecycleKernel::CapabilityRecord again = record("k");
  again.address.binding_key = "another";
  EXPECT_EQ(kernel_.register_capability(again).status(),
            absl::AlreadyExistsError("capability_id already exists"));

  // Same address, another generation: the address key ignores epochs.
  LifecycleKernel::CapabilityRecord second = record("k");
  second.capability_id = "cap-k2";
  // Both sides move to 9 together, otherwise the epoch check would refuse the record before the
  // address is looked up.
  second.subject.generation = second.address.subject_generation = 9;
  EXPECT_EQ(kernel_.register_capability(second).status(),
            absl::AlreadyExistsError("binding address already exists"));
  // This also takes guard "lkg-1", which keeps cap-k in the map through the revocation below.
  ASSERT_TRUE(kernel_.validate_credential(credential(record("k"))).ok());  // first untouched

  // Revoked while a guard holds it: the address is free for the second, and purging the first
  // when its guard goes must not take the second's index entry with it.
  ASSERT_TRUE(kernel_.revoke_capability("cap-k").ok());
  ASSERT_TRUE(kernel_.register_capability(second).ok());
  // The count of cap-k falls to zero while it is revoked, so it is purged here. The index entry
  // now names cap-k2 and must stay, or the next validation would find no address.
  ASSERT_TRUE(kernel_.release_use_guard("lkg-1").ok());
  absl::StatusOr<LifecycleKernel::ValidatedCredential> v =
      kernel_.validate_credential(credential(second));
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(v->capability_id, "cap-k2");
  EXPECT_EQ(kernel_.capability_count(), 1u);
}

TEST_F(LifecycleKernelTest, ABindingIdTakenOverByASecondRecordSurvivesTheFirstsPurge) {
  LifecycleKernel::CapabilityRecord first = bound_record("k");
  LifecycleKernel::CapabilityRecord second = bound_record("k");
  // Both records carry binding id "bind-k", so registering this one replaces the binding record
  // and cap-k no longer owns it.
  second.capability_id = "cap-other";
  ASSERT_TRUE(kernel_.register_capability(first).ok());
  ASSERT_TRUE(kernel_.register_capability(second).ok());  // not indexed by address: no collision
  // No guard is out, so cap-k is purged within this call; the ownership check keeps its cleanup
  // away from the record that names cap-other.
  ASSERT_TRUE(kernel_.revoke_capability("cap-k").ok());
  absl::StatusOr<LifecycleKernel::ValidatedCredential> v =
      kernel_.validate_credential(credential(second));
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(v->capability_id, "cap-other");
  ASSERT_TRUE(v->binding_record.has_value());
  EXPECT_EQ(v->binding_record->capability_id, "cap-other");
}

TEST_F(LifecycleKernelTest, ValidationChecksIssuerExpiryEpochsAndHandsOutGuards) {
  LifecycleKernel::CapabilityRecord r = record("k");
  r.capability_expires_at = now_ + absl::Seconds(10);
  ASSERT_TRUE(kernel_.register_capability(r).ok());

  ra::PortableParsedCredential foreign = credential(r);
  foreign.address.route_principal_kind = ra::RoutePrincipalKind::kWorkflowOwner;
  EXPECT_EQ(
      kernel_.validate_credential(foreign).status(),
      absl::FailedPreconditionError("credential issuer is not local to this lifecycle kernel"));
  ra::PortableParsedCredential fenced = credential(r);
  fenced.address.fencing_context = ra::RoutedFencingContext{{}, "owner", 1};
  EXPECT_EQ(kernel_.validate_credential(fenced).status(),
            absl::FailedPreconditionError("credential epoch mismatch"));
  ra::PortableParsedCredential newer = credential(r);
  newer.address.subject_generation = 2;
  EXPECT_EQ(kernel_.validate_credential(newer).status(),
            absl::FailedPreconditionError("credential epoch mismatch"));

  absl::StatusOr<LifecycleKernel::ValidatedCredential> first =
      kernel_.validate_credential(credential(r));
  absl::StatusOr<LifecycleKernel::ValidatedCredential> second =
      kernel_.validate_credential(credential(r));
  ASSERT_TRUE(first.ok() && second.ok());
  // The three refused validations above consumed no number, so the first success is number 1.
  EXPECT_EQ(first->use_guard_id, "lkg-1");
  EXPECT_EQ(second->use_guard_id, "lkg-2");
  EXPECT_EQ(second->subject.last_used_at, now_);
  EXPECT_EQ(first->grant.issuer_id, kIssuer);
  EXPECT_TRUE(kernel_.release_use_guard("lkg-1").ok());
  EXPECT_EQ(kernel_.release_use_guard("lkg-1"), absl::NotFoundError("use_guard not found"));
  // Both guards are returned before the expiry is marked. Had one still been out then, its release
  // would have purged the expired entry, and the renewal further down would find nothing.
  EXPECT_TRUE(kernel_.release_use_guard("lkg-2").ok());

  // Exactly at the expiry the capability is expired, and stays so until renewed.
  now_ += absl::Seconds(10);
  // now_ equals the expiry, 1000010, and the comparison is inclusive. This failed call also stores
  // kExpired, which the next check relies on.
  EXPECT_EQ(kernel_.validate_credential(credential(r)).status(),
            absl::FailedPreconditionError("capability is not active"));
  // Back at 1000005 the time is before the expiry again, yet the stored state still refuses the
  // credential.
  now_ -= absl::Seconds(5);
  EXPECT_EQ(kernel_.validate_credential(credential(r)).status(),
            absl::FailedPreconditionError("capability is not active"));
  ASSERT_TRUE(kernel_.renew_capability({"cap-k", now_ + absl::Seconds(60), {}, {}}).ok());
  EXPECT_TRUE(kernel_.validate_credential(credential(r)).ok());

  // A capability registered already expired is accepted and fails its first validation.
  LifecycleKernel::CapabilityRecord stale = record("stale");
  stale.capability_expires_at = now_ - absl::Seconds(1);
  ASSERT_TRUE(kernel_.register_capability(stale).ok());
  EXPECT_EQ(kernel_.validate_credential(credential(stale)).status(),
            absl::FailedPreconditionError("capability is not active"));
}

TEST_F(LifecycleKernelTest, ConstraintClaims) {
  struct Case {
    const char* name;
    // held goes into the registered record, presented into the credential. Which side is which
    // matters for local_only, as it binds in one direction.
    ra::PortableConstraintClaims held, presented;
    absl::Status want;
  };
  auto claims = [](std::string artifact, std::string scope, bool local) {
    ra::PortableConstraintClaims c;
    c.artifact_id = std::move(artifact);
    c.holder_scope = std::move(scope);
    c.local_only = local;
    return c;
  };
  ra::PortableConstraintClaims digest;
  digest.digest_hex = "aa";
  ra::PortableConstraintClaims other_digest;
  other_digest.digest_hex = "bb";
  const Case cases[] = {
      {"equal", claims("a", "s", true), claims("a", "s", true), absl::OkStatus()},
      {"empty_matches_anything", claims("", "", false), claims("a", "s", false), absl::OkStatus()},
      {"presented_empty", claims("a", "s", false), claims("", "", false), absl::OkStatus()},
      {"artifact", claims("a", "", false), claims("b", "", false),
       absl::FailedPreconditionError("artifact_id constraint mismatch")},
      {"digest", digest, other_digest,
       absl::FailedPreconditionError("digest_hex constraint mismatch")},
      {"holder_scope", claims("", "s", false), claims("", "t", false),
       absl::PermissionDeniedError("holder_scope constraint mismatch")},
      {"local_only_required", claims("", "", true), claims("", "", false),
       absl::FailedPreconditionError("local_only constraint mismatch")},
      {"local_only_offered", claims("", "", false), claims("", "", true), absl::OkStatus()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each case, k0 to k7, because accepted capabilities stay in the shared kernel
    // and a repeated id would be refused.
    LifecycleKernel::CapabilityRecord r = record("k" + std::to_string(n++));
    r.constraints = c.held;
    ASSERT_TRUE(kernel_.register_capability(r).ok());
    ra::PortableParsedCredential cred = credential(r);
    cred.portable_constraint_claims = c.presented;
    EXPECT_EQ(kernel_.validate_credential(cred).status(), c.want);
  }
}

TEST_F(LifecycleKernelTest, RevocationWaitsForOutstandingGuards) {
  // Runs the same life cycle in both modes on one kernel; each pass ends with the capability
  // purged, so the counts start from zero again.
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "binding_record" : "address_derived");
    LifecycleKernel::CapabilityRecord r = bound ? bound_record("b") : record("a");
    ASSERT_TRUE(kernel_.register_capability(r).ok());
    absl::StatusOr<LifecycleKernel::ValidatedCredential> v =
        kernel_.validate_credential(credential(r));
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(kernel_.revoke_capability(r.capability_id).ok());
    EXPECT_EQ(kernel_.capability_count(), 1u);  // kept while the guard is out
    // The modes refuse differently: revocation leaves the binding record in place with a revoked
    // mark, but removes the address from its index at once.
    EXPECT_EQ(kernel_.validate_credential(credential(r)).status(),
              bound ? absl::PermissionDeniedError("binding_id revoked")
                    : absl::NotFoundError("binding address not found"));
    ASSERT_TRUE(kernel_.release_use_guard(v->use_guard_id).ok());
    EXPECT_EQ(kernel_.capability_count(), 0u);
    EXPECT_EQ(kernel_.renew_capability({r.capability_id, absl::InfiniteFuture(), {}, {}}).status(),
              absl::NotFoundError("capability_id not found"));
    EXPECT_TRUE(kernel_.revoke_capability(r.capability_id).ok());  // unknown: still OK
  }
}

TEST_F(LifecycleKernelTest, BindingRecordExpiryAndRenewal) {
  LifecycleKernel::CapabilityRecord r = bound_record("k");
  // The credential expires at 1000005 while the capability itself does not expire, so the expiry
  // refusal below comes from the binding record.
  r.credential_expires_at = now_ + absl::Seconds(5);
  ASSERT_TRUE(kernel_.register_capability(r).ok());
  ra::PortableParsedCredential c = credential(r);
  ra::PortableParsedCredential moved = c;
  moved.address.binding_key = "elsewhere";
  EXPECT_EQ(kernel_.validate_credential(moved).status(),
            absl::FailedPreconditionError("binding_id address mismatch"));
  ra::PortableParsedCredential unbound = c;
  unbound.address.binding_id.reset();
  EXPECT_EQ(kernel_.validate_credential(unbound).status(),
            absl::InvalidArgumentError("binding_record credential missing binding_id"));

  now_ += absl::Seconds(5);
  // This call finds now_ equal to the credential expiry and marks the record kExpired; the
  // capability stays active.
  EXPECT_EQ(kernel_.validate_credential(c).status(),
            absl::PermissionDeniedError("binding_id expired"));
  // The request's id is used ahead of the entry's own, so "missing" fails even though cap-k has a
  // binding record.
  EXPECT_EQ(kernel_
                .renew_capability({"cap-k", absl::InfiniteFuture(), now_ + absl::Seconds(5),
                                   std::string("missing")})
                .status(),
            absl::NotFoundError("binding_id not found"));
  // With no id given, the entry's "bind-k" is renewed to 1000010 and its record returns to kLive.
  ASSERT_TRUE(
      kernel_.renew_capability({"cap-k", absl::InfiniteFuture(), now_ + absl::Seconds(5), {}})
          .ok());
  absl::StatusOr<LifecycleKernel::ValidatedCredential> v = kernel_.validate_credential(c);
  ASSERT_TRUE(v.ok()) << v.status();
  ASSERT_TRUE(v->binding_record.has_value());
  EXPECT_EQ(v->binding_record->state, LifecycleKernel::BindingState::kLive);
}

TEST(BindingAddressKeyTest, JoinsTheSixValuesAndIgnoresEpochs) {
  ra::PortableBindingAddress a;
  a.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
  a.route_principal_id = "d";
  a.family = ra::RouteFamily::kExport;
  a.binding_space = ra::BindingSpace::kExportHandle;
  a.binding_key_kind = ra::BindingKeyKind::kOpaqueLocalToken;
  a.binding_key = "tok";
  a.subject_generation = 7;
  a.binding_id = "x";
  // Kind 0, id d, family 1, space 1, key kind 4, key tok. The generation 7 and binding id x set
  // above leave no trace, so addresses that differ in those alone get the same key.
  EXPECT_EQ(binding_address_key(a), "0|d|1|1|4|tok");
}

}  // namespace
}  // namespace marrowgate::daemon

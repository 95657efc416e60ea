/*
 * Checks a payload transport broker from the outside: it issues signed tokens backed by records,
 * then looks them up, lowers, releases or expires them and compares the records, capabilities and
 * bodies left behind. The fixture lends its brokers one key set, lease manager, lifecycle kernel
 * and clock, so a test can sign its own tokens, end a lease or move time and see the effect.
 * Refusal tests are tables of cases, and in several of them a row carries more than one fault, so
 * the expected message also fixes which check comes first. The closing tests need no broker and
 * cover the routed wire messages and the reading of a source into a string.
 */
#include "daemon/service/payload_transport/payload_transport_broker.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/synchronization/mutex.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

using ::marrowgate::common::v1::BatchPayloadRefScope;
using ::marrowgate::common::v1::CapabilityTokenEnvelope;
using ::marrowgate::common::v1::PayloadRefScope;
using Tables = PayloadTransportRecords::Tables;
using testing::BodyEngine;
constexpr PayloadRefDirection kGet = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;
constexpr PayloadRefDirection kPut = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT;
// Plays two parts: as the direction of a new ref it is refused, while as the direction a lookup
// expects it leaves that point open, so a GET ref is found with it.
constexpr PayloadRefDirection kNone = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;
// The bodies, exports and pins under test keep their own expiries on the real clock: a fixed
// instant would be in their past from some day on, and these tests would fail from then.
const absl::Time kNow = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
// Stands for a caller without a bound of its own. The broker still caps the expiry, so with
// default options such a ref ends 300 seconds after issuance.
const absl::Time kNever = absl::InfiniteFuture();

// Two calls with the same secret give keys that accept each other's tokens. Passing another secret
// under the same number 1 gives a signer whose tokens the fixture's brokers refuse.
capability_token::CapabilityTokenKeys keys(const std::string& secret = "broker-secret") {
  return capability_token::CapabilityTokenKeys{{1, secret}, {}};
}

std::shared_ptr<const std::string> bytes(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

// Builds entries named a0, a1 and so on in the order given. The total is passed separately and not
// summed, so a test can state one that disagrees: entries {0, 4} and {4, 6} end at 10, and totals
// of 9 and 11 are used to provoke refusals.
v2::BatchPayloadManifest manifest(std::vector<std::pair<uint64_t, uint64_t>> entries,
                                  uint64_t total) {
  v2::BatchPayloadManifest m;
  int n = 0;
  for (const auto& [offset, length] : entries) {
    v2::BatchPayloadEntry* e = m.add_entries();
    e->set_artifact_id("a" + std::to_string(n++));
    e->set_offset(offset);
    e->set_length(length);
  }
  m.set_total_size(total);
  return m;
}

// A broker of "daemon-a" over its own lease manager and lifecycle kernel, with a settable clock.
class BrokerTest : public ::testing::Test {
 public:
  // Null keys or a null kernel mean the fixture's own, so this helper cannot build a broker
  // without a kernel or without a lease manager; tests that need one call the constructor. The
  // broker gets raw pointers and a clock that captures this fixture, so it must not outlive the
  // test body.
  std::unique_ptr<PayloadTransportBroker> make(PayloadTransportBroker::Options options = {},
                                               const capability_token::CapabilityTokenKeys* k =
                                                   nullptr,
                                               std::string daemon_id = "daemon-a",
                                               LifecycleKernel* kernel = nullptr) {
    return std::make_unique<PayloadTransportBroker>(
        std::move(daemon_id), k != nullptr ? k : &keys_, &leases_,
        kernel != nullptr ? kernel : &kernel_, std::move(options), [this] { return now(); });
  }
  // Serves as the clock of the brokers. The lock lets advance() change the time even if a broker
  // reads it from another thread.
  absl::Time now() {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  // Moves only the time the brokers read through their clock. The helpers below and the explicit
  // lookups keep passing kNow, so they do not follow.
  void advance(absl::Duration d) {
    absl::MutexLock lock(&mu_);
    now_ += d;
  }
  // Checks signature, audience and expiry as of kNow and not of now(), so a test can still open a
  // token after it has advanced the clock past its expiry. A failure is recorded without stopping
  // the test, and the caller goes on with an empty envelope.
  CapabilityTokenEnvelope verify(const std::string& token,
                                 ::marrowgate::common::v1::CapabilityAudience audience) {
    absl::StatusOr<CapabilityTokenEnvelope> envelope =
        capability_token::verify(keys_, token, audience, false, "daemon-a", kNow);
    EXPECT_TRUE(envelope.ok()) << envelope.status();
    return envelope.ok() ? *envelope : CapabilityTokenEnvelope();
  }
  // Goes through verify(), so reading a scope also proves that the token carries this fixture's
  // signature and the single-payload audience.
  PayloadRefScope scope_of(const std::string& token) {
    PayloadRefScope scope;
    EXPECT_TRUE(
        scope.ParseFromString(verify(token, ::marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF)
                                  .scope()));
    return scope;
  }
  // The batch counterpart differs in audience as well as in message type, so a single-payload
  // token handed in here fails in verify() before its scope is looked at.
  BatchPayloadRefScope batch_scope_of(const std::string& token) {
    BatchPayloadRefScope scope;
    EXPECT_TRUE(scope.ParseFromString(
        verify(token, ::marrowgate::common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF).scope()));
    return scope;
  }
  // Adds a replica to the engine and returns a handle on it. How long the replica stays then
  // depends on who holds copies of that handle, which has_replica() makes visible. On failure the
  // test is marked failed and an empty handle comes back.
  BodyHandle body(const std::string& id, const std::string& content) {
    absl::StatusOr<BodyHandle> made = BodyHandle::create(engine_.get(), engine_.add_replica(id, content));
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() ? *std::move(made) : BodyHandle();
  }
  // Looks the id up in the engine's current keys, so a false result after a body() call tells that
  // the backing was retired.
  bool has_replica(const std::string& id) {
    for (const store::loading::ReplicaKey& key : engine_.replica_keys()) {
      if (key.artifact_id == id) return true;
    }
    return false;
  }
  // Counts what is in the table and not what is still valid: an expired record counts until
  // something removes it.
  static size_t refs(PayloadTransportBroker& b) {
    return b.records().with_tables([](Tables& t) { return t.payload_refs.size(); });
  }
  static size_t batches(PayloadTransportBroker& b) {
    return b.records().with_tables([](Tables& t) { return t.batches.size(); });
  }

  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_) = kNow;
  // Members are destroyed in reverse order, so the engine outlives the lease manager and the
  // kernel declared after it, and the brokers local to a test body are gone before any of them.
  BodyEngine engine_;
  capability_token::CapabilityTokenKeys keys_ = keys();
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  // The kernel carries the same daemon id that make() uses by default. The refusal test passes a
  // kernel of another id and expects issuance to fail.
  LifecycleKernel kernel_{"daemon-a"};
};

// The expiry is the earlier of now plus ref_ttl and the caller's bound, and it must lie strictly
// after now.
TEST_F(BrokerTest, ExpiryIsAtMostRefTtlAndLaterThanNow) {
  std::unique_ptr<PayloadTransportBroker> broker = make();
  struct Case {
    const char* name;
    absl::Time expires;
    std::optional<absl::Time> deadline;  // none: refused
  };
  // With the default 300 seconds, a bound of 1 second wins because it is earlier, and a bound of
  // 3600 seconds loses to the cap. A bound equal to now is already too late, so the limit is
  // exclusive.
  const Case cases[] = {
      {"no_caller_bound", kNever, kNow + absl::Seconds(300)},
      {"caller_bound_earlier", kNow + absl::Seconds(1), kNow + absl::Seconds(1)},
      {"caller_bound_later", kNow + absl::Hours(1), kNow + absl::Seconds(300)},
      {"at_now", kNow, std::nullopt},
      {"past", kNow - absl::Seconds(1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> token =
        broker->issue_payload_ref("artifact-1", bytes("abc"), kGet, "", c.expires);
    // In the refused rows the batch call is tried too, with a manifest and payload that agree (3
    // bytes), so that expiry is the one thing left to refuse. It reports the same text as the
    // single form.
    if (!c.deadline.has_value()) {
      EXPECT_EQ(token.status(),
                absl::FailedPreconditionError("payload_ref capability is already expired"));
      EXPECT_EQ(broker->issue_batch_payload_ref(manifest({{0, 3}}, 3), bytes("abc"), kPut, "",
                                                c.expires, "")
                    .status()
                    .message(),
                "payload_ref capability is already expired");
      continue;
    }
    ASSERT_TRUE(token.ok()) << token.status();
    // Whole Unix milliseconds, rounded down.
    EXPECT_EQ(verify(*token, ::marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF)
                  .expires_at_ms(),
              static_cast<uint64_t>(absl::ToUnixMillis(*c.deadline)));
  }
  // Three of the five rows issue a ref; the refused ones, single and batch, leave nothing in
  // either table.
  EXPECT_EQ(refs(*broker), 3u);
  EXPECT_EQ(batches(*broker), 0u);

  // A ref_ttl of 0 refuses every issuance.
  PayloadTransportBroker::Options zero;
  // With no lifetime to add, the cap equals now, and an expiry equal to now is refused whatever
  // the caller asks for.
  zero.ref_ttl = absl::ZeroDuration();
  std::unique_ptr<PayloadTransportBroker> closed = make(zero);
  EXPECT_EQ(closed->issue_payload_ref("artifact-1", bytes("abc"), kGet, "", kNever).status().message(),
            "payload_ref capability is already expired");
  EXPECT_EQ(closed->issue_batch_payload_ref(manifest({{0, 3}}, 3), bytes("abc"), kGet, "", kNever, "")
                .status()
                .message(),
            "payload_ref capability is already expired");
}

// Records every unregistration, and whether the exported memory was still alive then.
class RecordingRegistrar final : public store::replica::ITensorRegistrar {
 public:
  bool rdma_enabled() const override { return false; }
  // Accepts without recording, because the sweep test writes its registrations straight into the
  // records.
  absl::Status register_tensor(const std::string&, uint64_t, uint64_t, int32_t, int32_t,
                               const store::replica::TensorRegistrationOptions&) override {
    return absl::OkStatus();
  }
  absl::Status unregister_tensor(const std::string& key) override {
    absl::MutexLock lock(&mu_);
    // The check happens at the moment of the call, so the suffix shows the order of events: the
    // key is unregistered first and the memory let go later, or the other way round.
    calls_.push_back(key + (watched_.expired() ? ":gone" : ":alive"));
    return absl::OkStatus();
  }
  // Takes a weak pointer so that watching does not itself keep the memory alive. It has to be
  // called before the sweep: an unset weak pointer counts as expired and would record ":gone".
  void watch(std::weak_ptr<const void> watched) {
    absl::MutexLock lock(&mu_);
    watched_ = std::move(watched);
  }
  // Returns a copy, so the caller compares a stable list without holding the lock.
  std::vector<std::string> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }

 private:
  mutable absl::Mutex mu_;
  std::weak_ptr<const void> watched_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
};

// Follows two inline refs from issuance to their two ways of ending: one is released by its token,
// the other falls with its lease.
TEST_F(BrokerTest, InlineRefsAreSignedRecordedRegisteredAndUndoneByTheirLease) {
  std::unique_ptr<PayloadTransportBroker> broker = make();
  // Kept as a shared pointer so that the record's payload can be compared by address, which tells
  // sharing from an equal copy.
  const std::shared_ptr<const std::string> payload = bytes("abc");
  const absl::StatusOr<std::string> plain =
      broker->issue_payload_ref("artifact-1", payload, kGet, "", kNever);
  const absl::StatusOr<std::string> with_op =
      broker->issue_payload_ref("artifact-1", payload, kPut, "op-1", kNever);
  ASSERT_TRUE(plain.ok() && with_op.ok()) << plain.status() << with_op.status();
  // Each single ref registers one capability in the kernel; batch refs do not, as a later test
  // shows.
  EXPECT_EQ(kernel_.capability_count(), 2u);

  const PayloadRefScope scope = scope_of(*plain);
  EXPECT_EQ(scope.payload_id().size(), 32u);
  EXPECT_EQ(scope.payload_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(scope.artifact_id(), "artifact-1");
  EXPECT_EQ(scope.payload_size(), 3u);
  EXPECT_EQ(scope.digest_alg(), "sha256");
  // This is the SHA-256 digest of the three bytes "abc", so the broker hashes the payload itself;
  // the caller passed no digest.
  EXPECT_EQ(scope.digest_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(scope.direction(), kGet);
  EXPECT_TRUE(scope.operation_id().empty());
  EXPECT_EQ(scope_of(*with_op).operation_id(), "op-1");
  // Same artifact and same bytes, yet another id: ids are made per issuance and not derived from
  // the content.
  EXPECT_NE(scope_of(*with_op).payload_id(), scope.payload_id());

  // The record shares the caller's bytes.
  broker->records().with_tables([&](Tables& t) {
    // A failed ASSERT here leaves only the lambda, which is enough to keep the at() below from
    // being reached with a missing key.
    ASSERT_TRUE(t.payload_refs.contains(scope.payload_id()));
    const PayloadRefRecord& r = t.payload_refs.at(scope.payload_id());
    EXPECT_EQ(r.inline_payload.get(), payload.get());
    EXPECT_TRUE(r.body.empty());
    // The caller passed kNever; the record keeps the capped expiry and not the caller's value.
    EXPECT_EQ(r.claims.expires_at, kNow + absl::Seconds(300));
    // Inline refs have a lease as well, and the end of this test relies on it to remove the other
    // record.
    EXPECT_NE(r.lease_id, 0u);
  });

  // Released early by its token: the record goes and the capability is revoked.
  ASSERT_TRUE(broker->release_payload_ref(*plain).ok());
  // Two records and two capabilities become one of each, so the release touches the ref it names
  // and leaves the other alone.
  EXPECT_EQ(refs(*broker), 1u);
  EXPECT_EQ(kernel_.capability_count(), 1u);
  EXPECT_TRUE(broker->release_payload_ref(*plain).ok());  // already gone
  // A token of other keys names nothing here.
  const capability_token::CapabilityTokenKeys other = keys("other-secret");
  // This broker differs in its keys but shares the fixture's kernel and leases, so the ref it
  // issues adds a capability to the same kernel_. The keys are declared before it because it holds
  // a pointer to them.
  std::unique_ptr<PayloadTransportBroker> stranger = make({}, &other);
  const absl::StatusOr<std::string> foreign =
      stranger->issue_payload_ref("artifact-1", payload, kGet, "", kNever);
  ASSERT_TRUE(foreign.ok());
  // Must fail, unlike the repeated release above: a valid token whose record is gone is accepted,
  // a token that does not verify is not.
  EXPECT_FALSE(broker->release_payload_ref(*foreign).ok());
  EXPECT_FALSE(broker->release_batch_payload_ref(*with_op).ok());  // another audience
  EXPECT_EQ(refs(*broker), 1u);

  // The other ends with its lease: the record goes and its capability is revoked.
  const uint64_t lease = broker->records().with_tables(
      [&](Tables& t) { return t.payload_refs.at(scope_of(*with_op).payload_id()).lease_id; });
  // Counted afresh because the stranger's ref sits in the same kernel: its capability and the one
  // of with_op make 2, and ending the lease leaves 1.
  const size_t capabilities = kernel_.capability_count();
  leases_.release_lease(lease);
  EXPECT_EQ(refs(*broker), 0u);
  EXPECT_EQ(kernel_.capability_count(), capabilities - 1);
}

// Rows are built to fail in more than one way, so a check moved ahead of another changes the
// message that comes back.
TEST_F(BrokerTest, RefusalsInOrderLeaveNoRecordBehind) {
  const capability_token::CapabilityTokenKeys none{{0, ""}, {}};
  // A kernel for another daemon id than the brokers here use. It refuses the registration, which
  // is a late step of issuance, so this row shows that a failure there leaves no capability
  // either.
  LifecycleKernel other_issuer("daemon-b");
  const BodyHandle held = body("body-1", std::string(64, 'x'));
  BodyDescriptor descriptor{"body-1", "layout", 64, "sha256", "00ff", 1};
  struct Case {
    const char* name;
    // Takes the fixture as an argument because the broker is built when the row runs and not when
    // the table is filled.
    std::function<absl::StatusOr<std::string>(BrokerTest&)> issue;
    absl::StatusCode code;
    const char* message;  // empty: the lifecycle kernel's own
  };
  // The lambda copies its arguments, and the broker it makes lives just for the one call. Null
  // keys or a null kernel fall back to the fixture's in make().
  auto inline_ref = [](std::string daemon, const capability_token::CapabilityTokenKeys* k,
                       LifecycleKernel* kernel, std::string artifact,
                       std::shared_ptr<const std::string> payload, PayloadRefDirection direction) {
    return [=](BrokerTest& t) {
      return t.make({}, k, daemon, kernel)
          ->issue_payload_ref(artifact, payload, direction, "", kNever);
    };
  };
  // Copies the handle into the row, so the body stays held for the whole table and no row fails
  // because an earlier one let it go.
  auto live_ref = [&](BodyHandle handle, BodyDescriptor d,
                      std::optional<store::runtime::ingestion::BackingIdentity> identity) {
    return [=](BrokerTest& t) {
      return t.make()->issue_payload_ref("artifact-1", handle, d, identity, 0, kGet, "", kNever);
    };
  };
  BodyDescriptor no_digest = descriptor;
  no_digest.digest_hex.clear();
  // The descriptor names body-2 while the handle holds body-1. With no identity passed in, the
  // broker has to derive one from the two, and they do not agree.
  BodyDescriptor other_key = descriptor;
  other_key.body_key = "body-2";
  // An identity that contradicts itself: its backing id is body-9 but its replica key names
  // body-1. It is refused although the handle and descriptor beside it do agree.
  store::runtime::ingestion::BackingIdentity mismatched{"body-9", {}};
  mismatched.replica_key.artifact_id = "body-1";
  // Read down the inline rows to see the order: daemon id, artifact id, payload, keys, direction,
  // then the kernel. The first row lacks the id, artifact, payload and direction and is refused
  // for the id; the next one has the id and is refused for the artifact. Each later row repairs
  // the fault just reported.
  const Case cases[] = {
      {"no_daemon_id", inline_ref("", nullptr, nullptr, "", nullptr, kNone),
       absl::StatusCode::kFailedPrecondition, "daemon_id is required for payload_ref issuance"},
      {"no_artifact_id", inline_ref("daemon-a", nullptr, nullptr, "", nullptr, kNone),
       absl::StatusCode::kInvalidArgument, "artifact_id is required for payload_ref issuance"},
      {"no_payload", inline_ref("daemon-a", &none, nullptr, "a", bytes(""), kNone),
       absl::StatusCode::kInvalidArgument, "payload is required for payload_ref issuance"},
      {"no_keys", inline_ref("daemon-a", &none, nullptr, "a", bytes("x"), kNone),
       absl::StatusCode::kFailedPrecondition,
       "capability tokens are required for payload_ref issuance"},
      {"no_direction", inline_ref("daemon-a", nullptr, nullptr, "a", bytes("x"), kNone),
       absl::StatusCode::kInvalidArgument, "payload_ref direction is required"},
      {"kernel_refuses", inline_ref("daemon-a", nullptr, &other_issuer, "a", bytes("x"), kGet),
       absl::StatusCode::kOk, ""},
      {"empty_handle", live_ref(BodyHandle(), descriptor, std::nullopt),
       absl::StatusCode::kInvalidArgument, "body_handle is required for payload_ref issuance"},
      {"no_digest", live_ref(held, no_digest, std::nullopt), absl::StatusCode::kInvalidArgument,
       "descriptor digest is required for payload_ref issuance"},
      {"given_identity_mismatch", live_ref(held, descriptor, mismatched),
       absl::StatusCode::kInvalidArgument, "backing_identity must match replica_key.artifact_id"},
      {"derived_identity_mismatch", live_ref(held, other_key, std::nullopt),
       absl::StatusCode::kInvalidArgument,
       "descriptor and body_handle do not identify a valid backing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per row, so a capability left behind by one refusal is blamed on that row.
    const size_t capabilities = kernel_.capability_count();
    const absl::StatusOr<std::string> token = c.issue(*this);
    ASSERT_FALSE(token.ok());
    // Where the kernel itself refuses, its code and text are not compared, so the kOk in that row
    // is just a filler; the row still has to fail.
    if (*c.message != '\0') {
      EXPECT_EQ(token.status().code(), c.code);
      EXPECT_EQ(token.status().message(), c.message);
    }
    EXPECT_EQ(kernel_.capability_count(), capabilities);
    // Checked in the rows that use the fixture's kernel too, where it holds trivially; it matters
    // for the row whose registration went to this kernel.
    EXPECT_EQ(other_issuer.capability_count(), 0u);
  }
}

// A live ref stores a handle on the body, so it counts as a holder of the backing. The test runs
// one round with another holder and one where the record is the last.
TEST_F(BrokerTest, LiveRefsHoldTheHandleNeverACopyOfTheBody) {
  std::unique_ptr<PayloadTransportBroker> broker = make();
  BodyHandle shared = body("body-1", std::string(4096, 'b'));
  // The size equals the 4096 bytes of the body, and algorithm and digest are in upper case on
  // purpose, to tell what the token keeps from what the record stores.
  const BodyDescriptor descriptor{"body-1", "layout", 4096, "SHA256", "ABCDEF", 1};
  struct Case {
    PayloadRefDirection direction;
    bool keep_other_holder;
  };
  // The order matters: the second round empties the shared handle and the body is retired, so a
  // round that needs the body cannot follow it.
  for (const Case& c : {Case{kGet, true}, Case{kPut, false}}) {
    SCOPED_TRACE(c.direction);
    const absl::StatusOr<std::string> token =
        broker->issue_payload_ref("artifact-1", shared, descriptor, std::nullopt, 0, c.direction,
                                  "op-2", kNever);
    ASSERT_TRUE(token.ok()) << token.status();
    // The token carries the digest as the caller wrote it; the record holds it in lower case.
    const PayloadRefScope scope = scope_of(*token);
    EXPECT_EQ(scope.digest_alg(), "SHA256");
    EXPECT_EQ(scope.digest_hex(), "ABCDEF");
    EXPECT_EQ(scope.payload_size(), 4096u);
    broker->records().with_tables([&](Tables& t) {
      // The reference is valid inside this lambda only; the record may be removed once
      // with_tables() has returned.
      const PayloadRefRecord& r = t.payload_refs.at(scope.payload_id());
      EXPECT_EQ(r.inline_payload, nullptr);  // a GET too: chunks are read through the handle
      EXPECT_FALSE(r.body.empty());
      EXPECT_EQ(r.descriptor.digest_alg, "sha256");
      EXPECT_EQ(r.descriptor.digest_hex, "abcdef");
      // The caller passed no identity, so this one was derived from the descriptor and the handle.
      ASSERT_TRUE(r.backing_identity.has_value());
      EXPECT_EQ(backing_subject_id(*r.backing_identity), "backing:body-1|body-1||0|-1||0");
      // The record notes which instance of the backing it was issued for, taken from the handle.
      EXPECT_EQ(r.backing_instance_generation, shared.instance_generation());
    });
    // Verification reads the token's digest in lower case, and the capability's constraints
    // agree with it: the ref is redeemed.
    {
      // The inner block ends the snapshot's life before the release below. Whatever it holds on
      // the body is then gone and cannot pass for another holder in the has_replica() check.
      const absl::StatusOr<PayloadTransportBroker::LocalPayloadRef> local =
          broker->lookup_local_payload_ref(*token, "artifact-1", kNow, kNone, "op-2");
      ASSERT_TRUE(local.ok()) << local.status();
      EXPECT_TRUE(broker->lower_payload_ref(*token, *local, /*routed=*/false).ok());
    }
    // Must come before the release: once this handle is dropped the record is the last holder, and
    // releasing the token is what retires the body.
    if (!c.keep_other_holder) shared = BodyHandle();
    ASSERT_TRUE(broker->release_payload_ref(*token).ok());
    // The last holder retires the backing; another holder keeps it.
    EXPECT_EQ(has_replica("body-1"), c.keep_other_holder);
  }
  EXPECT_EQ(refs(*broker), 0u);
  EXPECT_EQ(kernel_.capability_count(), 0u);
}

// Batch refs are issued in two forms: one takes the payload and gives a token, the other accepts a
// missing payload and gives back the claims and the lease id too.
TEST_F(BrokerTest, BatchRefsOverManifests) {
  std::unique_ptr<PayloadTransportBroker> broker = make();
  // The entries are packed without gaps: the first covers bytes 0 to 3, the second bytes 4 to 9,
  // so they end exactly at the total of 10.
  const v2::BatchPayloadManifest packed = manifest({{0, 4}, {4, 6}}, 10);
  const absl::StatusOr<std::string> token =
      broker->issue_batch_payload_ref(packed, bytes("0123456789"), kGet, "", kNever, "daemon-b");
  ASSERT_TRUE(token.ok()) << token.status();
  const BatchPayloadRefScope scope = batch_scope_of(*token);
  EXPECT_EQ(scope.transport_id().size(), 32u);
  EXPECT_EQ(scope.payload_size(), 10u);
  EXPECT_EQ(scope.direction(), kGet);
  EXPECT_TRUE(scope.operation_id().empty());
  // The token carries a digest of the manifest and not the manifest itself, so a holder's manifest
  // can be compared with the one the ref was issued for.
  EXPECT_EQ(scope.manifest_digest_hex(), *wire::batch_manifest_digest_hex(packed));
  EXPECT_EQ(scope.consumer_daemon_id(), "daemon-b");
  EXPECT_EQ(kernel_.capability_count(), 0u);  // a batch ref registers no capability

  // The record form takes a null payload; its lease bounds the record.
  const absl::StatusOr<PayloadTransportBroker::IssuedBatchPayloadRef> record =
      broker->issue_batch_payload_ref_record(packed, nullptr, kPut, "op-3", kNever, "");
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ(record->claims.operation_id, "op-3");
  EXPECT_EQ(batches(*broker), 2u);
  // Removes the record-form batch alone; the token-form batch above has a lease of its own and
  // stays.
  leases_.release_lease(record->lease_id);
  EXPECT_EQ(batches(*broker), 1u);
  ASSERT_TRUE(broker->release_batch_payload_ref(*token).ok());
  EXPECT_EQ(batches(*broker), 0u);
  // The released token is still signed and unexpired; only its record is gone.
  ASSERT_TRUE(broker->verify_batch_payload_ref(*token, kNow).ok());
  // Verification reads the token alone, whereas a lookup also needs the record. A released ref is
  // therefore reported as not found and not as a bad token.
  EXPECT_EQ(broker->lookup_local_batch_payload_ref(*token, kNow, kNone, "").status(),
            absl::NotFoundError("batch_payload_ref is no longer valid"));
  // Offset 0 and length 4 lie within the 10 bytes, so the range cannot be the reason for the
  // refusal.
  EXPECT_EQ(broker->fetch_batch_payload_ref_chunk(*token, kNow, 0, 4, kNone, "").status(),
            absl::NotFoundError("batch_payload_ref is no longer valid"));

  struct Case {
    const char* name;
    v2::BatchPayloadManifest manifest;
    std::shared_ptr<const std::string> payload;
    absl::StatusCode code;
    const char* message;
  };
  // In the last two rows the payload is as long as the stated total, so the size check passes and
  // the manifest is at fault: entries ending at 10 fall short of 11, and the second entry, 4 + 6 =
  // 10, runs past 9.
  const Case cases[] = {
      {"no_payload", packed, nullptr, absl::StatusCode::kInvalidArgument,
       "payload is required for batch_payload_ref issuance"},
      {"payload_size_differs", packed, bytes("012345678"), absl::StatusCode::kFailedPrecondition,
       "batch payload manifest total_size does not match payload size"},
      {"total_past_the_entries", manifest({{0, 4}, {4, 6}}, 11), bytes(std::string(11, 'x')),
       absl::StatusCode::kInvalidArgument,
       "batch payload manifest total_size does not match packed entry lengths"},
      {"entry_past_the_total", manifest({{0, 4}, {4, 6}}, 9), bytes(std::string(9, 'x')),
       absl::StatusCode::kInvalidArgument, "batch payload manifest entry exceeds total_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<std::string> refused =
        broker->issue_batch_payload_ref(c.manifest, c.payload, kGet, "", kNever, "");
    EXPECT_EQ(refused.status().code(), c.code);
    EXPECT_EQ(refused.status().message(), c.message);
  }
  // Neither the releases nor the refused rows have left a batch behind.
  EXPECT_EQ(batches(*broker), 0u);

  // Version 0 disables batch refs only.
  PayloadTransportBroker::Options off;
  off.batch_transport_protocol_version = 0;
  std::unique_ptr<PayloadTransportBroker> disabled = make(off);
  EXPECT_EQ(disabled->issue_batch_payload_ref_record(packed, nullptr, kGet, "", kNever, "")
                .status(),
            absl::FailedPreconditionError("batch payload transport is disabled"));
  // Single refs from the same broker are still issued, so the switch does not reach them.
  EXPECT_TRUE(disabled->issue_payload_ref("artifact-1", bytes("x"), kGet, "", kNever).ok());
}


// The same preconditions hold for both batch forms and are checked in the order of the rows.
TEST_F(BrokerTest, BatchRefIssuanceNeedsAnIdKeysALeaseManagerAndADirection) {
  const capability_token::CapabilityTokenKeys none{{0, ""}, {}};
  // Four bytes, matching the payload used below, so no row can fail on a size mismatch.
  const v2::BatchPayloadManifest packed = manifest({{0, 4}}, 4);
  struct Case {
    const char* name;
    std::string daemon_id;
    const capability_token::CapabilityTokenKeys* keys;
    // When false the broker gets no lease manager. A batch record is bounded by its lease, so
    // issuance is refused without one.
    bool leases;
    PayloadRefDirection direction;
    absl::Status status;
  };
  // Faults pile up towards the top: the first row lacks id, keys, lease manager and direction, and
  // each following row repairs the one just reported. The last lacks just the direction.
  const Case cases[] = {
      {"no_daemon_id", "", &none, false, kNone,
       absl::FailedPreconditionError("daemon_id is required for batch_payload_ref issuance")},
      {"no_keys", "daemon-a", &none, false, kNone,
       absl::FailedPreconditionError(
           "capability tokens are required for batch_payload_ref transport")},
      {"no_lease_manager", "daemon-a", &keys_, false, kNone,
       absl::FailedPreconditionError("batch_payload_ref lifecycle manager is unavailable")},
      {"no_direction", "daemon-a", &keys_, true, kNone,
       absl::InvalidArgumentError("batch_payload_ref direction is required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, because make() would put the fixture's lease manager in place of the missing
    // one.
    PayloadTransportBroker broker(c.daemon_id, c.keys, c.leases ? &leases_ : nullptr, &kernel_,
                                  {}, [this] { return now(); });
    EXPECT_EQ(broker.issue_batch_payload_ref_record(packed, nullptr, c.direction, "", kNever, "")
                  .status(),
              c.status);
    EXPECT_EQ(
        broker.issue_batch_payload_ref(packed, bytes("0123"), c.direction, "", kNever, "").status(),
        c.status);
    EXPECT_EQ(batches(broker), 0u);
  }
}

// Any holder of the cluster's keys can sign a token; its scope is still checked field by field.
TEST_F(BrokerTest, SignedTokensWithAnUnreadableOrIncompleteScopeAreRefused) {
  using ::marrowgate::common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF;
  using ::marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF;
  std::unique_ptr<PayloadTransportBroker> broker = make();
  const capability_token::CapabilityTokenKeys none{{0, ""}, {}};
  // A broker that cannot verify. It holds a pointer to the keys declared just before it, which
  // therefore have to stay alive longer.
  std::unique_ptr<PayloadTransportBroker> keyless = make({}, &none);
  // The smallest scope that is accepted, with the operation id left out because it is not
  // required. The digest is in upper case so that the "complete" row can show it being read in
  // lower case.
  PayloadRefScope full;
  full.set_payload_id("p-1");
  full.set_artifact_id("artifact-1");
  full.set_payload_size(4);
  full.set_digest_alg("SHA256");
  full.set_digest_hex("AA");
  full.set_direction(kGet);
  // Starts from a fresh copy of the full scope for each row, so one edit at a time decides the
  // outcome.
  auto ref = [&](std::function<void(PayloadRefScope&)> edit) {
    PayloadRefScope s = full;
    edit(s);
    return s.SerializeAsString();
  };
  // Has no manifest digest, consumer or operation id and is still accepted, so a batch scope needs
  // just a transport id, a size and a direction.
  BatchPayloadRefScope batch_full;
  batch_full.set_transport_id("t-1");
  batch_full.set_payload_size(4);
  batch_full.set_direction(kPut);
  auto batch = [&](std::function<void(BatchPayloadRefScope&)> edit) {
    BatchPayloadRefScope s = batch_full;
    edit(s);
    return s.SerializeAsString();
  };
  const std::string truncated("\x0a\xff", 2);  // a length past the end
  // One message serves for whichever field is missing; the row name tells which one it was.
  const absl::Status missing = absl::InvalidArgumentError("payload_ref scope missing required fields");
  const absl::Status batch_missing =
      absl::InvalidArgumentError("batch_payload_ref scope missing required fields");
  struct Case {
    const char* name;
    bool is_batch;
    std::string scope;
    absl::Status status;
    bool keyless = false;
  };
  // A size of zero and an unspecified direction count as missing fields. The keyless rows carry a
  // complete scope, so the lack of keys is the sole reason left for their refusal.
  const Case cases[] = {
      {"complete", false, ref([](PayloadRefScope&) {}), absl::OkStatus()},
      {"unreadable", false, truncated, absl::InvalidArgumentError("payload_ref scope parse failed")},
      {"no_payload_id", false, ref([](PayloadRefScope& s) { s.clear_payload_id(); }), missing},
      {"no_artifact_id", false, ref([](PayloadRefScope& s) { s.clear_artifact_id(); }), missing},
      {"no_digest_alg", false, ref([](PayloadRefScope& s) { s.clear_digest_alg(); }), missing},
      {"no_digest_hex", false, ref([](PayloadRefScope& s) { s.clear_digest_hex(); }), missing},
      {"zero_size", false, ref([](PayloadRefScope& s) { s.set_payload_size(0); }), missing},
      {"no_direction", false, ref([](PayloadRefScope& s) { s.set_direction(kNone); }), missing},
      {"keyless_daemon", false, ref([](PayloadRefScope&) {}),
       absl::FailedPreconditionError("capability tokens are required for payload_ref transport"),
       true},
      {"batch_complete", true, batch([](BatchPayloadRefScope&) {}), absl::OkStatus()},
      {"batch_unreadable", true, truncated,
       absl::InvalidArgumentError("batch_payload_ref scope parse failed")},
      {"batch_no_transport_id", true,
       batch([](BatchPayloadRefScope& s) { s.clear_transport_id(); }), batch_missing},
      {"batch_zero_size", true, batch([](BatchPayloadRefScope& s) { s.set_payload_size(0); }),
       batch_missing},
      {"batch_no_direction", true, batch([](BatchPayloadRefScope& s) { s.set_direction(kNone); }),
       batch_missing},
      {"batch_keyless_daemon", true, batch([](BatchPayloadRefScope&) {}),
       absl::FailedPreconditionError(
           "capability tokens are required for batch_payload_ref transport"),
       true},
  };
  // Lies a minute after the kNow used for verification, so expiry plays no part in these rows.
  const uint64_t expires_ms = static_cast<uint64_t>(absl::ToUnixMillis(kNow + absl::Minutes(1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed in the name of daemon-b while the verifying broker is daemon-a. Verification accepts
    // another issuer as long as the keys match and reports that issuer in the claims.
    const absl::StatusOr<std::string> token = capability_token::issue(
        keys_, "daemon-b",
        c.is_batch ? CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF : CAPABILITY_AUDIENCE_PAYLOAD_REF,
        expires_ms, c.scope);
    ASSERT_TRUE(token.ok()) << token.status();
    PayloadTransportBroker& verifier = c.keyless ? *keyless : *broker;
    if (c.is_batch) {
      const absl::StatusOr<BatchPayloadRefClaims> claims =
          verifier.verify_batch_payload_ref(*token, kNow);
      EXPECT_EQ(claims.status(), c.status);
      // The claims may be read only after success; in the refused rows there is no value to look
      // into.
      if (claims.ok()) {
        EXPECT_EQ(claims->issuer_daemon_id, "daemon-b");
      }
    } else {
      const absl::StatusOr<PayloadRefClaims> claims = verifier.verify_payload_ref(*token, kNow);
      EXPECT_EQ(claims.status(), c.status);
      if (claims.ok()) {
        EXPECT_EQ(claims->digest_hex, "aa");  // read in lower case
      }
    }
  }
}

// A token signed with this daemon's keys that names a live record but describes it otherwise.
TEST_F(BrokerTest, ATokenThatDisagreesWithItsRecordIsRefused) {
  using ::marrowgate::common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF;
  using ::marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF;
  std::unique_ptr<PayloadTransportBroker> broker = make();
  // Issued with an operation id so that the row with another one has something to disagree with.
  const absl::StatusOr<std::string> issued =
      broker->issue_payload_ref("artifact-1", bytes("abcd"), kGet, "op-1", kNever);
  const v2::BatchPayloadManifest packed = manifest({{0, 4}, {4, 6}}, 10);
  const absl::StatusOr<std::string> batch_issued =
      broker->issue_batch_payload_ref(packed, bytes("0123456789"), kGet, "", kNever, "daemon-b");
  ASSERT_TRUE(issued.ok() && batch_issued.ok());
  // Reused for the re-signed tokens, so they differ from the issued one in the edited field and
  // not in their expiry. It fits the batch token too: both were issued without a caller's bound at
  // the same clock time.
  const uint64_t expires_ms =
      verify(*issued, CAPABILITY_AUDIENCE_PAYLOAD_REF).expires_at_ms();
  // Signs whatever scope it is given, so the signature is valid in each row and cannot be what
  // refuses the token.
  auto resign = [&](const google::protobuf::MessageLite& scope,
                    ::marrowgate::common::v1::CapabilityAudience audience) {
    absl::StatusOr<std::string> token =
        capability_token::issue(keys_, "daemon-a", audience, expires_ms, scope.SerializeAsString());
    EXPECT_TRUE(token.ok()) << token.status();
    return token.value_or("");
  };
  // Starts from the scope of the issued token, so the payload id still leads to the live record.
  auto ref = [&](std::function<void(PayloadRefScope&)> edit) {
    PayloadRefScope s = scope_of(*issued);
    edit(s);
    return resign(s, CAPABILITY_AUDIENCE_PAYLOAD_REF);
  };
  auto batch = [&](std::function<void(BatchPayloadRefScope&)> edit) {
    BatchPayloadRefScope s = batch_scope_of(*batch_issued);
    edit(s);
    return resign(s, CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF);
  };
  auto refused = [](const char* text) { return absl::FailedPreconditionError(text); };
  struct Case {
    const char* name;
    bool is_batch;
    std::string token;
    absl::Status status;
  };
  // The unedited rows show that re-signing alone changes nothing. The upper-case rows show that
  // digests are compared without regard to case, while another value, size, direction or operation
  // is refused with a message naming the field.
  const Case cases[] = {
      {"as_issued", false, ref([](PayloadRefScope&) {}), absl::OkStatus()},
      {"digest_in_upper_case", false,
       ref([](PayloadRefScope& s) { s.set_digest_hex(absl::AsciiStrToUpper(s.digest_hex())); }),
       absl::OkStatus()},
      {"other_artifact", false, ref([](PayloadRefScope& s) { s.set_artifact_id("artifact-2"); }),
       refused("payload_ref metadata mismatch")},
      {"other_size", false, ref([](PayloadRefScope& s) { s.set_payload_size(5); }),
       refused("payload_ref payload_size mismatch")},
      {"other_digest_alg", false, ref([](PayloadRefScope& s) { s.set_digest_alg("sha512"); }),
       refused("payload_ref digest_alg mismatch")},
      {"other_digest_hex", false, ref([](PayloadRefScope& s) { s.set_digest_hex("00"); }),
       refused("payload_ref digest_hex mismatch")},
      {"other_direction", false, ref([](PayloadRefScope& s) { s.set_direction(kPut); }),
       refused("payload_ref direction mismatch")},
      {"other_operation", false, ref([](PayloadRefScope& s) { s.set_operation_id("op-2"); }),
       refused("payload_ref operation_id mismatch")},
      {"batch_as_issued", true, batch([](BatchPayloadRefScope&) {}), absl::OkStatus()},
      {"batch_digest_in_upper_case", true,
       batch([](BatchPayloadRefScope& s) {
         s.set_manifest_digest_hex(absl::AsciiStrToUpper(s.manifest_digest_hex()));
       }),
       absl::OkStatus()},
      {"batch_other_size", true, batch([](BatchPayloadRefScope& s) { s.set_payload_size(9); }),
       refused("batch_payload_ref payload_size mismatch")},
      {"batch_other_manifest", true,
       batch([](BatchPayloadRefScope& s) { s.set_manifest_digest_hex("00"); }),
       refused("batch_payload_ref manifest_digest mismatch")},
      {"batch_other_consumer", true,
       batch([](BatchPayloadRefScope& s) { s.set_consumer_daemon_id("daemon-c"); }),
       refused("batch_payload_ref consumer_daemon_id mismatch")},
      {"batch_other_direction", true,
       batch([](BatchPayloadRefScope& s) { s.set_direction(kPut); }),
       refused("batch_payload_ref direction mismatch")},
      // The caller names the token's operation, so only the record can tell it is not the
      // batch's.
      {"batch_other_operation", true,
       batch([](BatchPayloadRefScope& s) { s.set_operation_id("op-2"); }),
       refused("batch_payload_ref operation_id mismatch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.is_batch) {
      // Passes the token's own operation id as the expected one. With a fixed id the check against
      // the caller could answer first and hide the comparison with the record.
      const std::string operation = batch_scope_of(c.token).operation_id();
      EXPECT_EQ(broker->lookup_local_batch_payload_ref(c.token, kNow, kNone, operation).status(),
                c.status);
    } else {
      // Same approach as for batches: the caller agrees with the token on the operation and leaves
      // the direction open, so the refusal comes from the record.
      const std::string operation = scope_of(c.token).operation_id();
      EXPECT_EQ(broker->lookup_local_payload_ref(c.token, "", kNow, kNone, operation).status(),
                c.status);
    }
  }
}

// Lowering checks the snapshot it is handed, whoever built it.
TEST_F(BrokerTest, LoweringRefusesASnapshotWithoutAKernelOrAConsistentBacking) {
  std::unique_ptr<PayloadTransportBroker> broker = make();
  const BodyHandle held = body("body-1", std::string(64, 'x'));
  // The digest and size are the descriptor's. No identity is passed, so the snapshot starts out
  // with the one the broker derived.
  const absl::StatusOr<std::string> token = broker->issue_payload_ref(
      "artifact-1", held, BodyDescriptor{"body-1", "layout", 64, "sha256", "00ff", 1},
      std::nullopt, 0, kPut, "", kNever);
  ASSERT_TRUE(token.ok()) << token.status();
  // The snapshot that a correct caller would pass on; the rows below work on altered copies of it.
  const absl::StatusOr<PayloadTransportBroker::LocalPayloadRef> local =
      broker->lookup_local_payload_ref(*token, "", kNow, kNone, "");
  ASSERT_TRUE(local.ok()) << local.status();
  // Needs the constructor, since make() replaces a null kernel with the fixture's. It has issued
  // nothing itself: lowering works from the token and snapshot handed in.
  PayloadTransportBroker no_kernel("daemon-a", &keys_, &leases_, nullptr, {},
                                   [this] { return now(); });
  const absl::Status inconsistent =
      absl::FailedPreconditionError("payload_ref backing_identity is missing or inconsistent");
  using Identity = store::runtime::ingestion::BackingIdentity;
  struct Case {
    const char* name;
    PayloadTransportBroker* lowering;
    // Alters one copy of the snapshot before it is lowered; the token stays the same in each row.
    std::function<void(PayloadTransportBroker::LocalPayloadRef&)> edit;
    absl::Status status;
  };
  const Case cases[] = {
      {"as_matched", broker.get(), [](auto&) {}, absl::OkStatus()},
      {"no_kernel", &no_kernel, [](auto&) {},
       absl::FailedPreconditionError("payload_ref lifecycle kernel is unavailable")},
      {"no_identity_descriptor_of_another_body", broker.get(),
       [](auto& l) {
         // Two changes are needed together: the identity is dropped, and the descriptor no longer
         // names the body-1 that the handle holds, so the two cannot make up for the missing
         // identity.
         l.backing_identity.reset();
         l.descriptor.body_key = "body-2";
       },
       inconsistent},
      {"identity_of_another_replica", broker.get(),
       [](auto& l) { l.backing_identity->backing_id = "body-9"; }, inconsistent},
      {"identity_without_backing_id", broker.get(),
       [](auto& l) { l.backing_identity = Identity{"", l.backing_identity->replica_key}; },
       inconsistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per row, so that an edit does not carry over into the next one.
    PayloadTransportBroker::LocalPayloadRef snapshot = *local;
    c.edit(snapshot);
    const absl::StatusOr<PayloadTransportBroker::LoweredPayloadRef> lowered =
        c.lowering->lower_payload_ref(*token, snapshot, /*routed=*/false);
    EXPECT_EQ(lowered.status(), c.status);
    if (lowered.ok()) {
      // A lowered ref to a live body hands its backing identity on in the capability.
      EXPECT_TRUE(lowered->capability->backing_identity.has_value());
    }
  }
}
// Sets up records of several kinds that expire at the same instant, moves the clock exactly there
// and lets one unrelated issuance clean up.
TEST_F(BrokerTest, EveryIssuanceSweepsExpiredRecordsOutsideTheMutex) {
  auto registrar = std::make_shared<RecordingRegistrar>();
  PayloadTransportBroker::Options options;
  options.tensor_registrar = registrar;
  std::unique_ptr<PayloadTransportBroker> broker = make(options);
  const absl::Time at = kNow + absl::Seconds(1);

  const absl::StatusOr<std::string> due =
      broker->issue_payload_ref("artifact-1", bytes("a"), kGet, "", at);
  // One microsecond past the instant of the others. The token's expiry is in whole milliseconds,
  // so this difference survives only in the record, which is what the sweep goes by.
  const absl::StatusOr<std::string> later =
      broker->issue_payload_ref("artifact-1", bytes("a"), kGet, "", at + absl::Microseconds(1));
  BodyHandle sole = body("body-1", std::string(128, 's'));
  const absl::StatusOr<std::string> live = broker->issue_payload_ref(
      "artifact-1", sole, BodyDescriptor{"body-1", "l", 128, "sha256", "aa", 1}, std::nullopt, 0,
      kGet, "", at);
  // Drops the test's own handle, which leaves the record as the last holder, so the sweep has to
  // retire the body.
  sole = BodyHandle();
  ASSERT_TRUE(due.ok() && later.ok() && live.ok());
  absl::StatusOr<PayloadTransportBroker::IssuedBatchPayloadRef> exported =
      broker->issue_batch_payload_ref_record(manifest({{0, 2}}, 2), nullptr, kGet, "", at, "");
  // Same manifest and expiry as the one above; the two differ just in the ownership flag set
  // below.
  absl::StatusOr<PayloadTransportBroker::IssuedBatchPayloadRef> unowned =
      broker->issue_batch_payload_ref_record(manifest({{0, 2}}, 2), nullptr, kGet, "", at, "");
  ASSERT_TRUE(exported.ok() && unowned.ok());
  // Stands in for the exported memory. The value is of no interest, only how long the object
  // lives.
  auto memory = std::make_shared<int>(7);
  registrar->watch(memory);
  // Writes the export details straight into the records, since issuing a ref here does not export
  // anything.
  broker->records().with_tables([&](Tables& t) {
    for (const auto& [id, owned] : {std::pair{exported->claims.transport_id, true},
                                    std::pair{unowned->claims.transport_id, false}}) {
      BatchPayloadRefRecord& r = t.batches.at(id);
      store::components::CommunicationManager::BufferRegistration registration;
      // The keys contain the transport id, so the recorded calls tell which of the two exports
      // they belong to.
      registration.keys = {id + "-k1", id + "-k2"};
      r.export_registration = registration;
      // Decides whether the record has to unregister its keys on removal. A registration that is
      // not owned is left as it is.
      r.registration_owned = owned;
      r.keep_alives.push_back(memory);
    }
  });
  // From here on the records alone keep the memory alive, so the registrar's suffix shows whether
  // they still held it.
  memory.reset();

  // A record whose expiry equals now goes; one a microsecond later stays.
  advance(absl::Seconds(1));
  ASSERT_TRUE(broker->issue_payload_ref("artifact-1", bytes("b"), kGet, "", kNever).ok());
  // Three single refs existed. Two expire at this instant and are swept, the later one stays, and
  // the new one makes 2.
  EXPECT_EQ(refs(*broker), 2u);
  broker->records().with_tables([&](Tables& t) {
    // The token of the swept ref can still be opened here, because scope_of() verifies as of kNow,
    // before its expiry.
    EXPECT_FALSE(t.payload_refs.contains(scope_of(*due).payload_id()));
    EXPECT_TRUE(t.payload_refs.contains(scope_of(*later).payload_id()));
    // Issuing a single ref sweeps the batch table as well.
    EXPECT_TRUE(t.batches.empty());
  });
  EXPECT_FALSE(has_replica("body-1"));  // held by the swept record alone
  // Only the owned export is unregistered, once, key by key while its memory is alive.
  const std::string id = exported->claims.transport_id;
  // The exact list also proves what did not happen: no call for the export that is not owned, and
  // no key unregistered twice.
  EXPECT_EQ(registrar->calls(), (std::vector<std::string>{id + "-k1:alive", id + "-k2:alive"}));

  // Ids: 32 lower-case hexadecimal digits, never one of a live record.
  std::set<std::string> ids;
  // The refs from this loop stay live together, so a repeated id would clash with an existing
  // record; the set would then hold fewer than 50.
  for (int i = 0; i < 50; ++i) {
    const absl::StatusOr<std::string> t =
        broker->issue_payload_ref("artifact-1", bytes("c"), kGet, "", kNever);
    ASSERT_TRUE(t.ok());
    ids.insert(scope_of(*t).payload_id());
  }
  EXPECT_EQ(ids.size(), 50u);
}

// Covers the functions that write evidence and request metadata to protobuf messages, where a
// receiver must be able to tell an absent field from a default one.
TEST(RoutedWireFormTest, EvidenceAndMetadataWriteOnlyWhatIsPresent) {
  struct Case {
    const char* name;
    uint8_t kind;
    v2::RoutedCredentialEvidenceKind wire;
  };
  // The internal kinds are plain numbers, so the mapping is spelled out here: 0, 1 and 2 have a
  // wire value, and a number outside them becomes unspecified instead of being passed on.
  const Case cases[] = {
      {"raw", 0, v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL},
      {"issuer_verifiable", 1, v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_ISSUER_VERIFIABLE_PROJECTION},
      {"relay_attested", 2, v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RELAY_ATTESTED_PROJECTION},
      {"unlisted", 3, v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssuerCredentialBundle::Evidence evidence;
    evidence.kind = c.kind;
    v2::ForwardableCredentialEvidence message;
    forwardable_credential_evidence_to_proto(evidence, message);
    EXPECT_EQ(message.evidence_kind(), c.wire);
    // The evidence had neither part set, so the message must lack both, whatever its kind.
    EXPECT_FALSE(message.has_raw_credential_bytes());
    EXPECT_FALSE(message.has_canonical_projection());
  }
  IssuerCredentialBundle::Evidence evidence;
  evidence.kind = 1;
  evidence.raw_credential = "";
  // The last member, the authenticator, is left out at first, so its absence on the wire can be
  // checked before it is filled in.
  evidence.canonical_projection = IssuerCredentialBundle::Evidence::CanonicalProjection{
      "kind", "v1", "bytes", "digest", "issuer-1", std::nullopt};
  v2::ForwardableCredentialEvidence message;
  forwardable_credential_evidence_to_proto(evidence, message);
  EXPECT_TRUE(message.has_raw_credential_bytes());  // present, even empty
  ASSERT_TRUE(message.has_canonical_projection());
  const v2::CanonicalCredentialProjection& projection = message.canonical_projection();
  EXPECT_EQ(projection.projection_kind(), "kind");
  EXPECT_EQ(projection.projection_version(), "v1");
  EXPECT_EQ(projection.projection_bytes(), "bytes");
  EXPECT_EQ(projection.projection_digest(), "digest");
  EXPECT_EQ(projection.issuer_binding(), "issuer-1");
  EXPECT_FALSE(projection.has_projection_authenticator());
  evidence.canonical_projection->projection_authenticator = "mac";
  // Writes into the message already used above, now with the authenticator present.
  forwardable_credential_evidence_to_proto(evidence, message);
  EXPECT_EQ(message.canonical_projection().projection_authenticator(), "mac");

  RoutedRequestMetadata metadata;
  metadata.root_request_id = "payload-ref:p";
  // One hop left. This field and the root request id are written although the optional fields are
  // all unset.
  metadata.hop_budget_remaining = 1;
  v2::RoutedRequestMetadata bare;
  routed_request_metadata_to_proto(metadata, bare);
  EXPECT_EQ(bare.root_request_id(), "payload-ref:p");
  EXPECT_EQ(bare.hop_budget_remaining(), 1u);
  EXPECT_FALSE(bare.has_deadline());
  EXPECT_FALSE(bare.has_trace_context());
  EXPECT_FALSE(bare.has_idempotency_key());
  EXPECT_FALSE(bare.has_credential_binding_digest());
  // This is 1.75 seconds before the epoch. A protobuf Timestamp counts its nanos forward from the
  // second, so it is written as -2 seconds plus 250000000 nanos; cutting towards zero would give
  // -1 and a negative nanos value, which the format does not allow.
  metadata.deadline = absl::FromUnixSeconds(-2) + absl::Milliseconds(250);  // toward the past
  metadata.idempotency_key = "op-1";
  metadata.retry_attempt = 2;
  // A new message, so nothing from the bare one can hide a field that was not written.
  v2::RoutedRequestMetadata full;
  routed_request_metadata_to_proto(metadata, full);
  EXPECT_EQ(full.deadline().seconds(), -2);
  EXPECT_EQ(full.deadline().nanos(), 250000000);
  EXPECT_EQ(full.idempotency_key(), "op-1");
  EXPECT_EQ(full.retry_attempt(), 2u);
}

// Claims `size` bytes and holds `held` of them; reads at most `per_read` at a time.
class ClaimingSource final : public store::loader::SeekableSource {
 public:
  // The claimed size and the bytes held are independent, so a source can promise more than it
  // delivers.
  ClaimingSource(uint64_t size, std::string held, uint64_t per_read)
      : size_(size), held_(std::move(held)), per_read_(per_read) {}
  // Fails on purpose: a reader that used the sequential call in place of read_at() would not get
  // through the tests below.
  absl::StatusOr<uint64_t> read(void*, uint64_t) override {
    return absl::UnimplementedError("not read sequentially");
  }
  uint64_t total_bytes() override { return size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // Counts calls that return no bytes too.
    ++reads;
    // Past the held bytes the answer is 0 and not an error, even when the claimed size goes
    // further. The check also keeps the subtraction below from wrapping around.
    if (offset >= held_.size()) return 0;
    // The smallest of request, per-call limit and remainder. With 10 bytes held and a limit of 3,
    // a read at offset 9 returns 1.
    const uint64_t n = std::min({len, per_read_, held_.size() - offset});
    std::memcpy(dst, held_.data() + offset, n);
    return n;
  }
  int reads = 0;

 private:
  const uint64_t size_;
  const std::string held_;
  const uint64_t per_read_;
};

// The second argument bounds how much is asked for at a time; the claimed size tells when the read
// is complete.
TEST(ReadSourceFullyTest, GrowsAsBytesArriveAndRefusesShortOrEmptySources) {
  ClaimingSource whole(10, "0123456789", 3);
  EXPECT_EQ(*read_source_fully(whole, 4), "0123456789");
  // Requests of up to 4 bytes against a limit of 3 yield 3 + 3 + 3 + 1 = 10. The count of 4 also
  // shows that no further read follows once the claimed size is reached.
  EXPECT_EQ(whole.reads, 4);  // short reads are continued
  // A source that claims no bytes is an error and not an empty result.
  ClaimingSource empty(0, "", 1);
  EXPECT_EQ(read_source_fully(empty, 0).status(),
            absl::DataLossError("payload_ref fetch returned empty payload"));
  // A peer that claims far more than it sends: the buffer grows only as bytes arrive, and the
  // read ends at the first empty one.
  ClaimingSource claiming(uint64_t{1} << 62, "abc", 16);
  // The first read brings the 3 bytes held and the next brings none, far short of the claimed
  // 2^62. Reserving the claimed size up front would not be possible, so the claim must not drive
  // the allocation.
  EXPECT_EQ(read_source_fully(claiming, 1024).status(),
            absl::DataLossError("payload_ref fetch terminated before expected size"));
}

}  // namespace
}  // namespace marrowgate::daemon

/*
 * Signs references to payload bytes and later redeems them, for a single payload kept as a string
 * or behind a body handle and for a batch payload described by a manifest. Issuing takes a lease,
 * puts a record in the shared tables and signs a token that repeats the record's claims. Redeeming
 * on the issuing daemon checks the token, then what the caller expects, then the record, so a
 * valid signature no longer suffices once the record is gone. A token of another daemon leads to
 * that issuer: a single ref is first validated there through a routed stage request, while a batch
 * ref is fetched whole into memory. Expired records leave the tables when a ref is issued or
 * looked up locally, and the work of retiring them runs after the tables are let go.
 */
#include "daemon/service/payload_transport/payload_transport_broker.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/os_random.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/replica/communicator_tensor_registrar.h"
#include "daemon/service/payload_transport/mint_serving_capability.h"
#include "daemon/service/payload_transport/payload_ref_remote_sources.h"
#include "daemon/service/payload_transport/routed_authority_admission.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "glog/logging.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "daemon/service/payload_transport/routed_authority_admission.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "marrowgate/daemon/v2/rules/capability_document.h"
#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/rules/capability_document.h"
#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

namespace ra = routed_authority;
using ::marrowgate::common::v1::BatchPayloadRefScope;
using ::marrowgate::common::v1::PayloadRefScope;
using Tables = PayloadTransportRecords::Tables;

// Returned by compute_ref_expiry before an id, a lease or a token exists, so a refused expiry
// leaves nothing behind.
constexpr absl::string_view kExpired = "payload_ref capability is already expired";

// Any value other than GET and PUT counts as unspecified. Issuing and token verification refuse
// such a direction, while the lookups read it in the caller's expected direction as "no
// constraint".
bool direction_specified(PayloadRefDirection direction) {
  return direction == ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET ||
         direction == ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT;
}

// The null test has to come first because keys_configured takes a reference. The issue, verify and
// release paths call this before they dereference the keys pointer, which a broker may hold as
// null.
bool keys_ready(const capability_token::CapabilityTokenKeys* keys) {
  return keys != nullptr && capability_token::keys_configured(*keys);
}

// Rounds down to a whole millisecond, so a token can expire up to one millisecond before its
// record: an expiry of 1000.9 ms is signed as 1000. A time before 1970 would wrap to a huge
// unsigned number; the callers pass expiries that lie after the present.
uint64_t unix_millis(absl::Time t) { return static_cast<uint64_t>(absl::ToUnixMillis(t)); }

// What a lease, a capability and a token of one payload_ref are made from.
std::string capability_id_of(absl::string_view payload_id) {
  // Payload id "ab12" gives "payload-ref:ab12". finish_payload_ref_ hands the same string to the
  // lease's finalizer and to the registered capability, and the two must stay equal for the
  // finalizer to name the capability it belongs to.
  return absl::StrCat("payload-ref:", payload_id);
}

using wire::PayloadRefKind;

// The token checks both references share, up to the parsed scope.
template <typename Scope>
absl::StatusOr<std::pair<::marrowgate::common::v1::CapabilityTokenEnvelope, Scope>> verify_token(
    const capability_token::CapabilityTokenKeys* keys, absl::string_view token, absl::Time now,
    PayloadRefKind kind) {
  const absl::string_view name = wire::payload_ref_kind_name(kind);
  // An empty token is reported ahead of missing keys, so a caller that forgot the token gets
  // InvalidArgument even on a daemon that has no keys.
  if (token.empty()) return absl::InvalidArgumentError(absl::StrCat(name, " is required"));
  if (!keys_ready(keys)) {
    return absl::FailedPreconditionError(
        absl::StrCat("capability tokens are required for ", name, " transport"));
  }
  const std::string_view bytes(token.data(), token.size());
  // Checking the form first makes a malformed token InvalidArgument under the reference's own
  // name, ahead of any status the signature check would give.
  if (!capability_token::is_well_formed(bytes)) {
    return absl::InvalidArgumentError(absl::StrCat(name, " format is invalid"));
  }
  // The audience follows the kind of reference, which keeps a batch token from passing as a
  // payload_ref although both are signed with the same keys. Expiry is judged at the caller's
  // `now` instead of a clock read here, so one request is measured against one point in time.
  MG_ASSIGN_OR_RETURN(
      ::marrowgate::common::v1::CapabilityTokenEnvelope envelope,
      capability_token::verify(*keys, bytes,
                               kind == PayloadRefKind::kPayloadRef
                                   ? ::marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF
                                   : ::marrowgate::common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF,
                               /*enforce_expiry=*/true, "", now));
  Scope scope;
  // Parsing catches malformed bytes, not absent fields. A scope without an id or a size gets
  // through here, and verify_payload_ref and verify_batch_payload_ref check the fields they need.
  if (!scope.ParseFromString(envelope.scope())) {
    return absl::InvalidArgumentError(absl::StrCat(name, " scope parse failed"));
  }
  return std::make_pair(std::move(envelope), std::move(scope));
}

absl::Time expiry_of(const ::marrowgate::common::v1::CapabilityTokenEnvelope& envelope) {
  // The clamp keeps a count above 2^63 - 1 from turning negative in the cast. An expiry of 2^63 ms
  // would otherwise read as a moment far in the past and the ref as long expired; clamped, it
  // stays in the far future.
  return absl::FromUnixMillis(static_cast<int64_t>(
      std::min<uint64_t>(envelope.expires_at_ms(), std::numeric_limits<int64_t>::max())));
}

// An operation the token is bound to must be the caller's.
absl::Status check_caller_operation(PayloadRefKind kind, const std::string& token_operation,
                                    absl::string_view expected) {
  // The rule has one side only: a token bound to no operation accepts whatever the caller names. A
  // token bound to "op-1" needs exactly "op-1"; a caller naming nothing gets InvalidArgument, and
  // one naming "op-2" gets FailedPrecondition.
  if (token_operation.empty()) return absl::OkStatus();
  const absl::string_view name = wire::payload_ref_kind_name(kind);
  if (expected.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("operation_id is required for ", name));
  }
  if (expected != token_operation) {
    return absl::FailedPreconditionError(absl::StrCat(name, " operation_id mismatch"));
  }
  return absl::OkStatus();
}

// Values of a serving capability's mode. answer_immediate_lowering writes them as numbers into the
// routed document and capability_from_document reads them back on the consumer, so renumbering
// them breaks pairs of daemons that run different builds.
constexpr uint8_t kModeLocalBodyHandle = 0;
constexpr uint8_t kModeLoader = 1;
constexpr uint8_t kModeChunkRpcFallback = 2;
// A source_kind that also crosses between daemons in the routed document, so its value is bound by
// the same rule as the modes above.
constexpr uint8_t kSourceRoutedPayloadRef = 2;

void count_resolution(uint8_t mode, bool local) {
  // Built once, on the first call, under the language's guarantee for function-local statics, so
  // concurrent first calls create one counter. The pointer is never deleted, which keeps the
  // counter usable while other statics are destroyed at exit.
  static const std::shared_ptr<common::otel::IUInt64Counter>* const counter = [] {
    return new std::shared_ptr<common::otel::IUInt64Counter>(
        common::otel::get_meter_provider()
            ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion,
                        "")
            ->create_uint64_counter("mw_body_capability_resolution_total", "", ""));
  }();
  // The metric is optional: without a counter the resolution goes on and is simply not counted.
  if (*counter == nullptr) return;
  // A mode other than the two tested is labelled "loader", so a mode added later is counted under
  // that name until it gets a branch here.
  const char* label = mode == kModeLocalBodyHandle    ? "local_body_handle"
                      : mode == kModeChunkRpcFallback ? "chunk_rpc_fallback"
                                                      : "loader";
  (*counter)->add(uint64_t{1},
                  {{"mode", std::string(label)}, {"local", std::string(local ? "true" : "false")}});
}

}  // namespace

// Two sides build this credential for one token. The consumer makes it from the verified claims
// with generation 1, the issuer from its stored record with the generation it holds, and
// answer_immediate_lowering compares most of the fields. A field added here must therefore be
// derivable from the token alone, or stay out of that comparison.
IssuerCredentialBundle make_payload_ref_credential(absl::string_view fallback_principal_id,
                                                   const PayloadRefClaims& claims,
                                                   absl::string_view token, uint64_t generation) {
  IssuerCredentialBundle bundle;
  ra::PortableParsedCredential& c = bundle.credential;
  c.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
  // Claims that name no issuer are taken as the fallback daemon's own, in line with
  // resolve_payload_ref, which treats such a token as local.
  c.address.route_principal_id = claims.issuer_daemon_id.empty()
                                     ? std::string(fallback_principal_id)
                                     : claims.issuer_daemon_id;
  c.address.family = ra::RouteFamily::kServe;
  c.address.binding_space = ra::BindingSpace::kPayload;
  c.address.binding_key_kind = ra::BindingKeyKind::kPayloadId;
  c.address.binding_key = claims.payload_id;
  // A record without a backing generation arrives with 0. It becomes 1, the generation under which
  // an inline snapshot's subject is registered, so the credential and the registered capability
  // agree.
  c.address.subject_generation = generation != 0 ? generation : 1;
  c.front_door_kind = ra::FrontDoorKind::kPayloadRef;
  c.credential_expires_at = claims.expires_at;
  c.binding_mode = ra::BindingMode::kAddressDerived;
  c.portable_constraint_claims.artifact_id = claims.artifact_id;
  // Lower case, as verification reads a token's and the capability holds its constraints.
  c.portable_constraint_claims.digest_alg = absl::AsciiStrToLower(claims.digest_alg);
  c.portable_constraint_claims.digest_hex = absl::AsciiStrToLower(claims.digest_hex);
  c.portable_constraint_claims.direction = std::string(payload_ref_direction_text(claims.direction));
  c.portable_constraint_claims.operation_id = claims.operation_id;
  bundle.evidence = IssuerCredentialBundle::Evidence{};
  // The token itself travels as the evidence, since the issuer's route accepts a raw credential
  // and refuses a canonical projection. The bundle owns its copy, because `token` is a view of the
  // caller's bytes.
  bundle.evidence->raw_credential = std::string(token);
  return bundle;
}

namespace {

void set_call_deadline(grpc::ClientContext& context, absl::Duration timeout) {
  const absl::Time deadline = chunk_fetch_deadline(timeout, absl::Now());
  // An infinite deadline leaves the context untouched. gRPC then applies no time limit, and the
  // call may wait for as long as the peer keeps it open.
  if (deadline == absl::InfiniteFuture()) return;
  context.set_deadline(absl::ToChronoTime(deadline));
}

// Seconds are rounded down, so the remainder is never negative, as a protobuf Timestamp requires
// for times before 1970 too: -0.25 s becomes seconds -1 and nanos 750000000. The time must be
// finite, as an infinite one leaves no remainder to write.
void write_timestamp(absl::Time t, google::protobuf::Timestamp& out) {
  const int64_t seconds = absl::ToUnixSeconds(t);  // toward the past
  out.set_seconds(seconds);
  out.set_nanos(static_cast<int32_t>(absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(seconds))));
}

std::string label(wire::CredentialLabelSet set, int code) {
  return std::string(wire::credential_label(set, code));
}

}  // namespace

// Serves both ends of the issuer route: the consumer fills its request with it, and the issuer
// renders its own credential with it to compare the two. Enums go out as label text, so that
// comparison is one of strings. Fields are set but not cleared, so a binding_id already in the
// message survives when `native` has none; pass a fresh message.
void portable_parsed_credential_to_proto(const ra::PortableParsedCredential& native,
                                         v2::PortableParsedCredential& message) {
  using wire::CredentialLabelSet;
  v2::PortableBindingAddress& a = *message.mutable_address();
  a.set_route_principal_kind(label(CredentialLabelSet::kRoutePrincipalKind,
                                   static_cast<int>(native.address.route_principal_kind)));
  a.set_route_principal_id(native.address.route_principal_id);
  a.set_family(label(CredentialLabelSet::kFamily, static_cast<int>(native.address.family)));
  a.set_binding_space(
      label(CredentialLabelSet::kBindingSpace, static_cast<int>(native.address.binding_space)));
  a.set_binding_key_kind(label(CredentialLabelSet::kBindingKeyKind,
                               static_cast<int>(native.address.binding_key_kind)));
  a.set_binding_key(native.address.binding_key);
  a.set_subject_generation(native.address.subject_generation);
  if (native.address.binding_id.has_value()) a.set_binding_id(*native.address.binding_id);
  message.set_front_door_kind(
      label(CredentialLabelSet::kFrontDoorKind, static_cast<int>(native.front_door_kind)));
  write_timestamp(native.credential_expires_at, *message.mutable_credential_expires_at());
  message.set_binding_mode(
      label(CredentialLabelSet::kBindingMode, static_cast<int>(native.binding_mode)));
  const ra::PortableConstraintClaims& c = native.portable_constraint_claims;
  v2::PortableConstraintClaims& m = *message.mutable_portable_constraint_claims();
  m.set_artifact_id(c.artifact_id);
  m.set_digest_alg(c.digest_alg);
  m.set_digest_hex(c.digest_hex);
  m.set_direction(c.direction);
  m.set_operation_id(c.operation_id);
  m.set_holder_scope(c.holder_scope);
  m.set_local_only(c.local_only);
}

void forwardable_credential_evidence_to_proto(const IssuerCredentialBundle::Evidence& native,
                                              v2::ForwardableCredentialEvidence& message) {
  // The wire enum sits one above the native kind: native 0, the kind used for a raw credential,
  // becomes 1, and 2 becomes 3. A native kind above 2 has no counterpart and goes out as
  // unspecified, which answer_immediate_lowering refuses.
  message.set_evidence_kind(native.kind <= 2
                                ? static_cast<v2::RoutedCredentialEvidenceKind>(native.kind + 1)
                                : v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_UNSPECIFIED);
  if (native.raw_credential.has_value()) message.set_raw_credential_bytes(*native.raw_credential);
  if (native.canonical_projection.has_value()) {
    const IssuerCredentialBundle::Evidence::CanonicalProjection& p = *native.canonical_projection;
    v2::CanonicalCredentialProjection& m = *message.mutable_canonical_projection();
    m.set_projection_kind(p.projection_kind);
    m.set_projection_version(p.projection_version);
    m.set_projection_bytes(p.projection_bytes);
    m.set_projection_digest(p.projection_digest);
    m.set_issuer_binding(p.issuer_binding);
    if (p.projection_authenticator.has_value()) {
      m.set_projection_authenticator(*p.projection_authenticator);
    }
  }
}

void routed_request_metadata_to_proto(const RoutedRequestMetadata& native,
                                      v2::RoutedRequestMetadata& message) {
  message.set_root_request_id(native.root_request_id);
  // An absent optional leaves its field unset instead of writing a default, so a receiver can tell
  // "no deadline" from a deadline at time zero.
  if (native.deadline.has_value()) write_timestamp(*native.deadline, *message.mutable_deadline());
  if (native.trace_context.has_value()) message.set_trace_context(*native.trace_context);
  if (native.idempotency_key.has_value()) message.set_idempotency_key(*native.idempotency_key);
  if (native.credential_binding_digest.has_value()) {
    message.set_credential_binding_digest(*native.credential_binding_digest);
  }
  message.set_hop_budget_remaining(native.hop_budget_remaining);
  message.set_retry_attempt(native.retry_attempt);
}

// Builds the subject id under which refs to one backing meet. Backing and artifact "a", no view,
// device kind 1, device id 0, uuid "u" and replica 0 give "backing:a|a||1|0|u|0". An absent view
// and an empty one give the same id, and every field that tells two replicas apart has to be in
// the text, or their subjects would merge.
std::string backing_subject_id(const store::runtime::ingestion::BackingIdentity& identity) {
  const store::loading::ReplicaKey& key = identity.replica_key;
  return absl::StrCat("backing:", identity.backing_id, "|", key.artifact_id, "|",
                      key.view_id.value_or(""), "|", static_cast<int>(key.device.kind), "|",
                      key.device.device_id, "|", key.device.uuid, "|", key.replica);
}

namespace {

// A registrar over the communication manager's communicator, holding the communicator.
struct HeldRegistrar {
  explicit HeldRegistrar(std::shared_ptr<communicator::engine::Communicator> c)
      : communicator(std::move(c)), registrar(*communicator) {}
  // The order of these two members matters: the registrar is built from *communicator, so the
  // communicator must be declared first. Destruction runs in reverse, so the registrar goes while
  // its communicator is still alive.
  std::shared_ptr<communicator::engine::Communicator> communicator;
  store::replica::CommunicatorTensorRegistrar registrar;
};

// Owned exports are unregistered on the communication manager's communicator unless the caller
// named a registrar of its own.
PayloadTransportBroker::Options with_registrar(PayloadTransportBroker::Options options) {
  // The options come back unchanged when the caller supplied a registrar, when there is no
  // manager, or when the manager is not initialized yet. That last case is decided once, at
  // construction: a manager initialized later does not give this broker a registrar.
  if (options.tensor_registrar != nullptr || options.communication_manager == nullptr ||
      !options.communication_manager->initialized()) {
    return options;
  }
  std::shared_ptr<communicator::engine::Communicator> communicator =
      options.communication_manager->communicator();
  // HeldRegistrar dereferences the communicator in its constructor, so null must be ruled out
  // here.
  if (communicator == nullptr) return options;
  auto held = std::make_shared<HeldRegistrar>(std::move(communicator));
  // An aliasing shared_ptr: it points at the registrar member but owns the whole HeldRegistrar.
  // While options_ keeps it, the communicator under the registrar stays alive as well.
  options.tensor_registrar =
      std::shared_ptr<store::replica::ITensorRegistrar>(held, &held->registrar);
  return options;
}

}  // namespace

// `keys`, `leases` and `kernel` are kept as raw pointers, so they must outlive the broker; each
// may be null, and the methods that need one check it. Members are initialized in the order of
// their declaration, not the order written here. options_ has to be declared ahead of records_,
// which is handed a raw pointer to the registrar that options_ owns.
PayloadTransportBroker::PayloadTransportBroker(std::string daemon_id,
                                               const capability_token::CapabilityTokenKeys* keys,
                                               SessionLifecycleManager* leases,
                                               LifecycleKernel* kernel, Options options,
                                               Clock clock)
    : daemon_id_(std::move(daemon_id)),
      keys_(keys),
      leases_(leases),
      kernel_(kernel),
      options_(with_registrar(std::move(options))),
      clock_(std::move(clock)),
      records_(PayloadTransportRecords::Deps{leases, kernel, options_.tensor_registrar.get()}) {}

// Picks the earlier of now + ref_ttl and the caller's wish, where an infinite wish means none.
// With a ref_ttl of 60 s, a wish of 10 s from now is honoured, and one of 300 s is cut to 60 s.
absl::StatusOr<absl::Time> PayloadTransportBroker::compute_ref_expiry(absl::Time now,
                                                                      absl::Time expires) const {
  absl::Time deadline = now + options_.ref_ttl;
  if (expires != absl::InfiniteFuture() && expires < deadline) deadline = expires;
  // Refuses a wish at or before `now`, and a ref_ttl that is not positive. The issue paths rely on
  // this: the lease duration they compute as expiry minus `now` is then greater than zero.
  if (!(deadline > now)) return absl::FailedPreconditionError(kExpired);
  return deadline;
}

// Works in two phases: expired records are moved into a local Tables while the shared tables are
// held, and finished after they are let go. Finishing a record inside the first phase would block
// every other table access for as long as it takes.
void PayloadTransportBroker::sweep_expired(absl::Time now) {
  Tables expired = records_.with_tables([&](Tables& t) {
    Tables out;
    for (auto it = t.payload_refs.begin(); it != t.payload_refs.end();) {
      // A record is dead at the very instant of its expiry: with expires_at 1000, it lives at 999
      // and is swept at 1000. verify_payload_ref and the lookups use the same comparison, so they
      // agree on that boundary.
      if (now < it->second.claims.expires_at) {
        ++it;
        continue;
      }
      out.payload_refs.emplace(it->first, std::move(it->second));
      // Erasing invalidates the iterator of the erased entry, so it is advanced before the erase
      // takes place. The record was moved out on the line before, which leaves only its empty
      // shell to destroy.
      t.payload_refs.erase(it++);
    }
    for (auto it = t.batches.begin(); it != t.batches.end();) {
      if (now < it->second.claims.expires_at) {
        ++it;
        continue;
      }
      out.batches.emplace(it->first, std::move(it->second));
      t.batches.erase(it++);
    }
    return out;
  });
  // Retirements and unregistrations (which drain reads in flight) wait for no mutex of ours.
  for (auto& [id, record] : expired.payload_refs) records_.finish_removed(std::move(record));
  for (auto& [id, record] : expired.batches) records_.finish_removed(std::move(record));
}

absl::StatusOr<std::string> PayloadTransportBroker::sweep_and_new_id_(absl::Time now) {
  // Sweeping on each issue clears out records that nobody redeems or releases, so refs abandoned
  // by their consumers leave the tables as long as new ones are minted.
  sweep_expired(now);
  while (true) {
    MG_ASSIGN_OR_RETURN(std::string id, common::random_hex(16));
    // Both tables are searched, so an id names at most one record across single and batch refs at
    // this moment. Nothing is reserved by this check: the id enters a table when the caller stores
    // its record.
    const bool taken = records_.with_tables(
        [&](Tables& t) { return t.payload_refs.contains(id) || t.batches.contains(id); });
    if (!taken) return id;
  }
}

// The snapshot form: the record shares the caller's string, and the digest is computed here from
// its bytes. All refusals come before finish_payload_ref_ takes a lease, so a rejected call has
// nothing to undo.
absl::StatusOr<std::string> PayloadTransportBroker::issue_payload_ref(
    absl::string_view artifact_id, std::shared_ptr<const std::string> payload,
    PayloadRefDirection direction, absl::string_view operation_id, absl::Time expires) {
  if (daemon_id_.empty()) {
    return absl::FailedPreconditionError("daemon_id is required for payload_ref issuance");
  }
  if (artifact_id.empty()) {
    return absl::InvalidArgumentError("artifact_id is required for payload_ref issuance");
  }
  // An empty payload could not be redeemed anyway, since verify_payload_ref refuses a token whose
  // payload_size is 0.
  if (payload == nullptr || payload->empty()) {
    return absl::InvalidArgumentError("payload is required for payload_ref issuance");
  }
  if (!keys_ready(keys_)) {
    return absl::FailedPreconditionError("capability tokens are required for payload_ref issuance");
  }
  // A token with an unspecified direction would be signed and then refused by verify_payload_ref
  // on every use, so it is stopped at issue.
  if (!direction_specified(direction)) {
    return absl::InvalidArgumentError("payload_ref direction is required");
  }
  if (leases_ == nullptr || kernel_ == nullptr) {
    return absl::FailedPreconditionError("payload_ref lifecycle kernel is unavailable");
  }
  const absl::Time now = clock_();
  MG_ASSIGN_OR_RETURN(const absl::Time expires_at, compute_ref_expiry(now, expires));
  MG_ASSIGN_OR_RETURN(std::string payload_id, sweep_and_new_id_(now));

  Lowered lowered;
  PayloadRefClaims& claims = lowered.record.claims;
  claims.issuer_daemon_id = daemon_id_;
  claims.payload_id = payload_id;
  claims.artifact_id = std::string(artifact_id);
  claims.digest_alg = "sha256";
  // Hashes the whole payload on each issue, so the cost grows with its size. The text form is
  // lower case already and needs no folding before it is compared.
  const std::vector<uint8_t> digest = common::sha256(payload->data(), payload->size());
  claims.digest_hex = common::to_lower_hex(digest.data(), digest.size());
  claims.payload_size = payload->size();
  claims.direction = direction;
  claims.operation_id = std::string(operation_id);
  claims.expires_at = expires_at;
  // The pointer is moved last, because the size and the digest above are read through it.
  lowered.record.inline_payload = std::move(payload);

  LifecycleKernel::CapabilitySubject& subject = lowered.subject;
  // The subject carries the payload id, so two refs over the same bytes are two separate subjects.
  // A body-backed ref differs: it shares its subject with other refs to the same backing and
  // generation.
  subject.subject_id = absl::StrCat("inline-snapshot:", payload_id);
  subject.generation = 1;
  subject.kind = 2;
  subject.label = payload_id;
  return finish_payload_ref_(std::move(lowered), now);
}

// The live form: the record keeps a handle to the body, takes the digest from the descriptor
// without reading the body, and ties the ref to one generation of one backing. The checks and
// their order follow the snapshot form, with the backing's identity and generation added.
absl::StatusOr<std::string> PayloadTransportBroker::issue_payload_ref(
    absl::string_view artifact_id, const BodyHandle& body, const BodyDescriptor& descriptor,
    const std::optional<store::runtime::ingestion::BackingIdentity>& backing_identity,
    uint64_t backing_instance_generation, PayloadRefDirection direction,
    absl::string_view operation_id, absl::Time expires) {
  if (daemon_id_.empty()) {
    return absl::FailedPreconditionError("daemon_id is required for payload_ref issuance");
  }
  if (artifact_id.empty()) {
    return absl::InvalidArgumentError("artifact_id is required for payload_ref issuance");
  }
  if (body.empty()) {
    return absl::InvalidArgumentError("body_handle is required for payload_ref issuance");
  }
  if (!keys_ready(keys_)) {
    return absl::FailedPreconditionError("capability tokens are required for payload_ref issuance");
  }
  if (!direction_specified(direction)) {
    return absl::InvalidArgumentError("payload_ref direction is required");
  }
  // Without a digest the token would lack a field that verify_payload_ref requires, and nothing
  // here computes one from the body.
  if (descriptor.digest_alg.empty() || descriptor.digest_hex.empty()) {
    return absl::InvalidArgumentError("descriptor digest is required for payload_ref issuance");
  }
  if (leases_ == nullptr || kernel_ == nullptr) {
    return absl::FailedPreconditionError("payload_ref lifecycle kernel is unavailable");
  }
  // A usable identity names its backing and agrees with its own replica key: backing_id "a" with a
  // key for artifact "a" passes, while "a" with a key for "b", or two empty names, does not.
  // lower_payload_ref repeats this check when the ref is redeemed.
  auto identity_matches = [](const store::runtime::ingestion::BackingIdentity& identity) {
    return !identity.backing_id.empty() && identity.backing_id == identity.replica_key.artifact_id;
  };
  if (backing_identity.has_value() && !identity_matches(*backing_identity)) {
    return absl::InvalidArgumentError("backing_identity must match replica_key.artifact_id");
  }
  Lowered lowered;
  PayloadRefRecord& record = lowered.record;
  record.descriptor = descriptor;
  absl::AsciiStrToLower(&record.descriptor.digest_alg);
  absl::AsciiStrToLower(&record.descriptor.digest_hex);
  if (backing_identity.has_value()) {
    record.backing_identity = *backing_identity;
  } else {
    // Without an identity from the caller, one is put together from the descriptor's body_key and
    // the body's replica key. As the two come from different arguments, the match test also
    // catches a descriptor that belongs to another body.
    store::runtime::ingestion::BackingIdentity derived;
    derived.backing_id = descriptor.body_key;
    derived.replica_key = body.replica_handle().key;
    if (!identity_matches(derived)) {
      return absl::InvalidArgumentError(
          "descriptor and body_handle do not identify a valid backing");
    }
    record.backing_identity = std::move(derived);
  }
  // The caller's generation wins, and 0 stands for "ask the body". If both are 0 the ref is
  // refused, because the subject would then not say which instance of the backing it was issued
  // for.
  record.backing_instance_generation =
      backing_instance_generation != 0 ? backing_instance_generation : body.instance_generation();
  if (record.backing_instance_generation == 0) {
    return absl::InvalidArgumentError(
        "backing_instance_generation is required for live-backing payload_ref issuance");
  }
  const absl::Time now = clock_();
  MG_ASSIGN_OR_RETURN(const absl::Time expires_at, compute_ref_expiry(now, expires));
  // A zero size would be signed into a token that verify_payload_ref rejects, so the ref is
  // refused while the cause is still visible to the issuer.
  if (body.size_bytes() == 0) {
    return absl::InvalidArgumentError("body_handle metadata is incomplete for payload_ref issuance");
  }
  MG_ASSIGN_OR_RETURN(std::string payload_id, sweep_and_new_id_(now));

  // The token carries the digest as the caller wrote it; the record, the capability and every
  // comparison hold it in lower case.
  PayloadRefClaims& claims = record.claims;
  claims.issuer_daemon_id = daemon_id_;
  claims.payload_id = payload_id;
  claims.artifact_id = std::string(artifact_id);
  claims.digest_alg = descriptor.digest_alg;
  claims.digest_hex = descriptor.digest_hex;
  claims.payload_size = body.size_bytes();
  claims.direction = direction;
  claims.operation_id = std::string(operation_id);
  claims.expires_at = expires_at;
  // A GET is served through this copy of the handle, never a snapshot of the body: every GET of a
  // body mints a ref, so a copy per ref would grow the daemon's memory by the body's size per
  // request for as long as the refs live, without bound.
  record.body = body;

  LifecycleKernel::CapabilitySubject& subject = lowered.subject;
  // Unlike a snapshot, the subject is the backing itself, together with its generation. All refs
  // to one instance of a body therefore point at one subject, whatever their payload ids.
  subject.subject_id = backing_subject_id(*record.backing_identity);
  subject.generation = record.backing_instance_generation;
  subject.kind = 0;
  subject.label = subject.subject_id;
  return finish_payload_ref_(std::move(lowered), now);
}

// Shared tail of both issue_payload_ref forms. The order is lease, capability, record, token: the
// lease comes first because its finalizer undoes the later steps, and the token last because it
// must not reach a caller before its record can be found. `now` has to be the time from which the
// expiry was computed.
absl::StatusOr<std::string> PayloadTransportBroker::finish_payload_ref_(Lowered lowered,
                                                                       absl::Time now) {
  // A copy, not a reference: the record is moved into the table further down, while the claims are
  // still needed to fill the scope and sign the token.
  const PayloadRefClaims claims = lowered.record.claims;
  const std::string capability_id = capability_id_of(claims.payload_id);
  const std::string direction_text(payload_ref_direction_text(claims.direction));

  // The lease runs exactly as long as the ref: 60 s for a ref that expires 60 s after `now`.
  // Letting it go, early or at expiry, runs the finalizer registered here.
  MG_ASSIGN_OR_RETURN(
      const uint64_t lease_id,
      leases_->create_operation_lease(
          claims.expires_at - now,
          {records_.payload_ref_finalizer(claims.payload_id, capability_id)}));
  // Used on each failure after the lease exists. Releasing the lease lets its finalizer clean up
  // what was set up so far, and the status of the step that failed is returned unchanged.
  auto release = [&](absl::Status status) {
    leases_->release_lease(lease_id);
    return status;
  };

  LifecycleKernel::CapabilityRecord capability;
  capability.subject = std::move(lowered.subject);
  capability.subject.issued_at = now;
  capability.subject.last_used_at = now;
  capability.subject.artifact_id = claims.artifact_id;
  capability.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
  capability.address.route_principal_id = daemon_id_;
  capability.address.family = ra::RouteFamily::kServe;
  capability.address.binding_space = ra::BindingSpace::kPayload;
  capability.address.binding_key_kind = ra::BindingKeyKind::kPayloadId;
  capability.address.binding_key = claims.payload_id;
  // Read from the capability, since lowered.subject was moved from above. Address and subject must
  // carry the same generation: for a body at generation 7, both say 7.
  capability.address.subject_generation = capability.subject.generation;
  capability.address.fencing_context = capability.subject.fencing;
  capability.front_door_kind = ra::FrontDoorKind::kPayloadRef;
  capability.capability_id = capability_id;
  capability.lease_id = lease_id;
  capability.capability_expires_at = claims.expires_at;
  capability.binding_mode = ra::BindingMode::kAddressDerived;
  capability.constraints.artifact_id = claims.artifact_id;
  // Lower case, as verification reads a presented token's digest: held in the caller's case, every
  // redemption of a ref whose digest was written in upper case would be refused with
  // "digest_hex constraint mismatch".
  capability.constraints.digest_alg = absl::AsciiStrToLower(claims.digest_alg);
  capability.constraints.digest_hex = absl::AsciiStrToLower(claims.digest_hex);
  capability.constraints.direction = direction_text;
  capability.constraints.operation_id = claims.operation_id;
  capability.attributes.note = direction_text;
  // The kernel has to accept the capability before the record is stored, because redeeming the
  // record in lower_payload_ref begins with the kernel validating its credential.
  if (absl::StatusOr<LifecycleKernel::CapabilityGrant> grant =
          kernel_->register_capability(capability);
      !grant.ok()) {
    return release(grant.status());
  }

  lowered.record.lease_id = lease_id;
  // From here on the ref can be found, though no token for it exists yet. Storing the record after
  // signing would leave a gap in which a valid token is answered with NotFound.
  records_.with_tables(
      [&](Tables& t) { t.payload_refs[claims.payload_id] = std::move(lowered.record); });

  PayloadRefScope scope;
  scope.set_payload_id(claims.payload_id);
  scope.set_artifact_id(claims.artifact_id);
  scope.set_payload_size(claims.payload_size);
  scope.set_digest_alg(claims.digest_alg);
  scope.set_digest_hex(claims.digest_hex);
  scope.set_direction(claims.direction);
  // An unbound ref leaves the field unset, which reads back as an empty operation id, the case
  // check_caller_operation lets through.
  if (!claims.operation_id.empty()) scope.set_operation_id(claims.operation_id);
  // Ordinary protobuf serialization does not promise stable bytes, so the scope is written
  // deterministically before it is signed.
  absl::StatusOr<std::string> scope_bytes = capability_token::serialize_deterministic(scope);
  if (!scope_bytes.ok()) return release(scope_bytes.status());
  absl::StatusOr<std::string> token = capability_token::issue(
      *keys_, daemon_id_, ::marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF,
      unix_millis(claims.expires_at), *scope_bytes);
  if (!token.ok()) return release(token.status());
  return token;
}

// Works like finish_payload_ref_, but without a kernel capability, so it needs the lease manager
// and not the kernel. A null payload is allowed: the record then describes a transport whose bytes
// cannot be served by chunk, and fetch_batch_payload_ref_chunk answers that they are unavailable.
absl::StatusOr<PayloadTransportBroker::IssuedBatchPayloadRef>
PayloadTransportBroker::issue_batch_payload_ref_record(const v2::BatchPayloadManifest& manifest,
                                                       std::shared_ptr<const std::string> payload,
                                                       PayloadRefDirection direction,
                                                       absl::string_view operation_id,
                                                       absl::Time expires,
                                                       absl::string_view consumer_daemon_id) {
  // Protocol version 0 turns batch issuing off. The test stands first, so a daemon with batches
  // disabled gives this answer whatever else is wrong with the call.
  if (options_.batch_transport_protocol_version == 0) {
    return absl::FailedPreconditionError("batch payload transport is disabled");
  }
  if (daemon_id_.empty()) {
    return absl::FailedPreconditionError("daemon_id is required for batch_payload_ref issuance");
  }
  if (!keys_ready(keys_)) {
    return absl::FailedPreconditionError(
        "capability tokens are required for batch_payload_ref transport");
  }
  if (leases_ == nullptr) {
    return absl::FailedPreconditionError("batch_payload_ref lifecycle manager is unavailable");
  }
  if (!direction_specified(direction)) {
    return absl::InvalidArgumentError("batch_payload_ref direction is required");
  }
  MG_RETURN_IF_ERROR(wire::validate_batch_payload_manifest(manifest));
  // The token's payload_size comes from the manifest, not from the string. A string of another
  // length must be caught here, or it would surface while chunks are being read.
  if (payload != nullptr) MG_RETURN_IF_ERROR(wire::check_payload_size(manifest, payload->size()));
  const absl::Time now = clock_();
  MG_ASSIGN_OR_RETURN(const absl::Time expires_at, compute_ref_expiry(now, expires));
  MG_ASSIGN_OR_RETURN(std::string transport_id, sweep_and_new_id_(now));

  BatchPayloadRefClaims claims;
  claims.issuer_daemon_id = daemon_id_;
  claims.transport_id = transport_id;
  // One manifest has one digest on every daemon; a manifest that cannot be encoded has none.
  claims.manifest_digest_hex = wire::batch_manifest_digest_hex(manifest).value_or("");
  claims.consumer_daemon_id = std::string(consumer_daemon_id);
  claims.payload_size = manifest.total_size();
  claims.direction = direction;
  claims.operation_id = std::string(operation_id);
  claims.expires_at = expires_at;

  // The finalizer is bound to the transport id before the record exists, so the failure paths
  // below can undo a stored record by releasing the lease.
  MG_ASSIGN_OR_RETURN(const uint64_t lease_id,
                      leases_->create_operation_lease(
                          expires_at - now, {records_.batch_transport_finalizer(transport_id)}));
  auto release = [&](absl::Status status) {
    leases_->release_lease(lease_id);
    return status;
  };
  BatchPayloadRefRecord record;
  // Copied, because the claims also fill the scope and are returned to the caller after the record
  // has moved into the table.
  record.claims = claims;
  record.manifest = manifest;
  record.payload = std::move(payload);
  record.lease_id = lease_id;
  records_.with_tables([&](Tables& t) { t.batches[transport_id] = std::move(record); });

  BatchPayloadRefScope scope;
  scope.set_transport_id(claims.transport_id);
  scope.set_payload_size(claims.payload_size);
  scope.set_direction(claims.direction);
  if (!claims.operation_id.empty()) scope.set_operation_id(claims.operation_id);
  // The digest and the consumer go into the scope only when known. lookup_local_batch_payload_ref
  // skips the comparison for whichever of them the token lacks.
  if (!claims.manifest_digest_hex.empty()) scope.set_manifest_digest_hex(claims.manifest_digest_hex);
  if (!claims.consumer_daemon_id.empty()) scope.set_consumer_daemon_id(claims.consumer_daemon_id);
  absl::StatusOr<std::string> scope_bytes = capability_token::serialize_deterministic(scope);
  if (!scope_bytes.ok()) return release(scope_bytes.status());
  absl::StatusOr<std::string> token = capability_token::issue(
      *keys_, daemon_id_, ::marrowgate::common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF,
      unix_millis(expires_at), *scope_bytes);
  if (!token.ok()) return release(token.status());
  // The claims and the lease id go back with the token, so the caller can refer to the transport
  // and its lease without parsing what was signed.
  return IssuedBatchPayloadRef{std::move(claims), *std::move(token), lease_id};
}

absl::StatusOr<std::string> PayloadTransportBroker::issue_batch_payload_ref(
    const v2::BatchPayloadManifest& manifest, std::shared_ptr<const std::string> payload,
    PayloadRefDirection direction, absl::string_view operation_id, absl::Time expires,
    absl::string_view consumer_daemon_id) {
  // Adds the one demand the record form does not make: there must be bytes to serve. `payload` is
  // moved in the call below and must not be read after it.
  if (payload == nullptr || payload->empty()) {
    return absl::InvalidArgumentError("payload is required for batch_payload_ref issuance");
  }
  MG_ASSIGN_OR_RETURN(IssuedBatchPayloadRef issued,
                      issue_batch_payload_ref_record(manifest, std::move(payload), direction,
                                                     operation_id, expires, consumer_daemon_id));
  return std::move(issued.token);
}

// Works from the token alone and touches no table, so it serves tokens of other daemons as well.
// Success proves who issued the claims and that they have not expired, not that the issuer still
// holds the record; the lookup or the issuer's route has to establish that.
absl::StatusOr<PayloadRefClaims> PayloadTransportBroker::verify_payload_ref(
    absl::string_view token, absl::Time now) const {
  MG_ASSIGN_OR_RETURN(auto verified,
                      verify_token<PayloadRefScope>(keys_, token, now, PayloadRefKind::kPayloadRef));
  const auto& [envelope, scope] = verified;
  PayloadRefClaims claims;
  claims.issuer_daemon_id = envelope.issuer_daemon_id();
  claims.payload_id = scope.payload_id();
  claims.artifact_id = scope.artifact_id();
  // Digest names and values are folded to lower case on reading, so "SHA256" and "sha256" compare
  // as equal in the lookup and in the issuer's comparison.
  claims.digest_alg = absl::AsciiStrToLower(scope.digest_alg());
  claims.digest_hex = absl::AsciiStrToLower(scope.digest_hex());
  claims.payload_size = scope.payload_size();
  claims.direction = scope.direction();
  claims.operation_id = scope.operation_id();
  claims.expires_at = expiry_of(envelope);
  if (claims.payload_id.empty() || claims.artifact_id.empty() || claims.digest_alg.empty() ||
      claims.digest_hex.empty() || claims.payload_size == 0 ||
      !direction_specified(claims.direction)) {
    return absl::InvalidArgumentError("payload_ref scope missing required fields");
  }
  // Applies the tables' boundary to the token: one that expires at 1000 ms is refused at 1000 ms.
  // Since the signed expiry is rounded down, the token may end slightly before its record, not
  // after it.
  if (!(now < claims.expires_at)) return absl::PermissionDeniedError("payload_ref expired");
  return claims;
}

// The batch counterpart of verify_payload_ref, with the same limits on what success proves. The
// manifest digest and the consumer are optional in the scope, so their absence is not an error
// here.
absl::StatusOr<BatchPayloadRefClaims> PayloadTransportBroker::verify_batch_payload_ref(
    absl::string_view token, absl::Time now) const {
  MG_ASSIGN_OR_RETURN(auto verified, verify_token<BatchPayloadRefScope>(
                                         keys_, token, now, PayloadRefKind::kBatchPayloadRef));
  const auto& [envelope, scope] = verified;
  BatchPayloadRefClaims claims;
  claims.issuer_daemon_id = envelope.issuer_daemon_id();
  claims.transport_id = scope.transport_id();
  claims.manifest_digest_hex = absl::AsciiStrToLower(scope.manifest_digest_hex());
  claims.consumer_daemon_id = scope.consumer_daemon_id();
  claims.payload_size = scope.payload_size();
  claims.direction = scope.direction();
  claims.operation_id = scope.operation_id();
  claims.expires_at = expiry_of(envelope);
  if (claims.transport_id.empty() || claims.payload_size == 0 ||
      !direction_specified(claims.direction)) {
    return absl::InvalidArgumentError("batch_payload_ref scope missing required fields");
  }
  if (!(now < claims.expires_at)) return absl::PermissionDeniedError("batch_payload_ref expired");
  return claims;
}

// Compares in three rounds: the token with what the caller expects, the caller's expected artifact
// with the record, and the token with the record. The result is a set of copies and shared
// references, so it stays usable if the ref expires or is released right after.
absl::StatusOr<PayloadTransportBroker::LocalPayloadRef>
PayloadTransportBroker::lookup_local_payload_ref(absl::string_view token,
                                                 absl::string_view expected_artifact_id,
                                                 absl::Time now,
                                                 PayloadRefDirection expected_direction,
                                                 absl::string_view expected_operation_id) {
  MG_ASSIGN_OR_RETURN(const PayloadRefClaims claims, verify_payload_ref(token, now));
  auto mismatch = [](absl::string_view what) {
    return absl::FailedPreconditionError(absl::StrCat("payload_ref ", what, " mismatch"));
  };
  if (!expected_artifact_id.empty() && !claims.artifact_id.empty() &&
      expected_artifact_id != claims.artifact_id) {
    return mismatch("artifact_id");
  }
  // An unspecified expectation accepts either direction. The token's own direction was already
  // required to be GET or PUT.
  if (direction_specified(expected_direction) && expected_direction != claims.direction) {
    return mismatch("direction");
  }
  MG_RETURN_IF_ERROR(check_caller_operation(PayloadRefKind::kPayloadRef, claims.operation_id,
                                            expected_operation_id));
  // Runs after the token checks, so a rejected token costs no walk over the tables, and before the
  // search, so expired records are retired here even if no further ref is issued.
  sweep_expired(now);
  // The lambda runs while the tables are held and only compares and copies. Reading the body is
  // left to the callers, so a slow read does not hold up other refs.
  return records_.with_tables([&](Tables& t) -> absl::StatusOr<LocalPayloadRef> {
    auto it = t.payload_refs.find(claims.payload_id);
    // NotFound covers a ref that expired, was released, or was not issued by this broker. A token
    // can outlive its record in all of these cases except plain expiry, so this is an ordinary
    // outcome for a well-signed token.
    if (it == t.payload_refs.end() || !(now < it->second.claims.expires_at)) {
      return absl::NotFoundError("payload_ref is no longer valid");
    }
    const PayloadRefRecord& record = it->second;
    const PayloadRefClaims& held = record.claims;
    if (!expected_artifact_id.empty() && expected_artifact_id != held.artifact_id) {
      return mismatch("artifact_id");
    }
    // From here on the token is held against the record. Both were written from the same claims at
    // issue, so a difference means the token does not describe the record stored under its id.
    if (!claims.artifact_id.empty() && claims.artifact_id != held.artifact_id) {
      return mismatch("metadata");
    }
    if (claims.payload_size != 0 && claims.payload_size != held.payload_size) {
      return mismatch("payload_size");
    }
    // The token's digest reads in lower case; so is the record's compared, whatever case the
    // issuing caller wrote.
    if (!claims.digest_alg.empty() && claims.digest_alg != absl::AsciiStrToLower(held.digest_alg)) {
      return mismatch("digest_alg");
    }
    if (!claims.digest_hex.empty() && claims.digest_hex != absl::AsciiStrToLower(held.digest_hex)) {
      return mismatch("digest_hex");
    }
    if (claims.direction != held.direction) return mismatch("direction");
    // Compared without the test for empty that the size and digests have: an unbound token must
    // meet an unbound record.
    if (claims.operation_id != held.operation_id) return mismatch("operation_id");
    LocalPayloadRef local;
    local.claims = held;
    local.backing_instance_generation = record.backing_instance_generation != 0
                                            ? record.backing_instance_generation
                                            : record.body.instance_generation();
    // Built from the record's claims, not the token's, so its expiry is the unrounded one and its
    // generation is the backing's. lower_payload_ref has the kernel validate exactly this
    // credential.
    local.credential =
        make_payload_ref_credential(daemon_id_, held, token, local.backing_instance_generation);
    local.inline_payload = record.inline_payload;
    local.body = record.body;
    local.descriptor = record.descriptor;
    local.backing_identity = record.backing_identity;
    return local;
  });
}

// The batch counterpart of lookup_local_payload_ref, without an artifact or a credential. There is
// no kernel step afterwards, so these comparisons and the record's presence decide whether the ref
// is honoured.
absl::StatusOr<PayloadTransportBroker::LocalBatchPayloadRef>
PayloadTransportBroker::lookup_local_batch_payload_ref(absl::string_view token, absl::Time now,
                                                       PayloadRefDirection expected_direction,
                                                       absl::string_view expected_operation_id) {
  MG_ASSIGN_OR_RETURN(const BatchPayloadRefClaims claims, verify_batch_payload_ref(token, now));
  auto mismatch = [](absl::string_view what) {
    return absl::FailedPreconditionError(absl::StrCat("batch_payload_ref ", what, " mismatch"));
  };
  if (direction_specified(expected_direction) && expected_direction != claims.direction) {
    return mismatch("direction");
  }
  MG_RETURN_IF_ERROR(check_caller_operation(PayloadRefKind::kBatchPayloadRef,
                                            claims.operation_id, expected_operation_id));
  sweep_expired(now);
  return records_.with_tables([&](Tables& t) -> absl::StatusOr<LocalBatchPayloadRef> {
    auto it = t.batches.find(claims.transport_id);
    if (it == t.batches.end() || !(now < it->second.claims.expires_at)) {
      return absl::NotFoundError("batch_payload_ref is no longer valid");
    }
    const BatchPayloadRefRecord& record = it->second;
    const BatchPayloadRefClaims& held = record.claims;
    if (claims.payload_size != 0 && claims.payload_size != held.payload_size) {
      return mismatch("payload_size");
    }
    // Skipped for a token that carries no digest. The record's digest is folded to lower case for
    // the comparison, as the token's was when it was read.
    if (!claims.manifest_digest_hex.empty() &&
        claims.manifest_digest_hex != absl::AsciiStrToLower(held.manifest_digest_hex)) {
      return mismatch("manifest_digest");
    }
    if (!claims.consumer_daemon_id.empty() &&
        claims.consumer_daemon_id != held.consumer_daemon_id) {
      return mismatch("consumer_daemon_id");
    }
    if (claims.direction != held.direction) return mismatch("direction");
    if (claims.operation_id != held.operation_id) return mismatch("operation_id");
    // The payload pointer and the record's keep_alives are copied together, so whatever the record
    // kept alive stays alive for a reader whose ref is released in the meantime.
    return LocalBatchPayloadRef{held, record.payload, record.export_registration,
                                record.keep_alives};
  });
}

// Keeps no state between calls: every chunk verifies the token and finds the record again. A ref
// released between two chunks therefore fails the next one with NotFound instead of serving on.
absl::StatusOr<PayloadTransportBroker::PayloadChunk<PayloadRefClaims>>
PayloadTransportBroker::fetch_payload_ref_chunk(absl::string_view token,
                                                absl::string_view expected_artifact_id,
                                                absl::Time now, uint64_t offset,
                                                uint64_t max_bytes,
                                                PayloadRefDirection expected_direction,
                                                absl::string_view expected_operation_id) {
  MG_ASSIGN_OR_RETURN(LocalPayloadRef local,
                      lookup_local_payload_ref(token, expected_artifact_id, now,
                                               expected_direction, expected_operation_id));
  MG_ASSIGN_OR_RETURN(const wire::ChunkWindow window,
                      wire::chunk_window(PayloadRefKind::kPayloadRef, local.claims.payload_size,
                                         offset, max_bytes, options_.max_chunk_bytes));
  PayloadChunk<PayloadRefClaims> chunk;
  if (local.inline_payload != nullptr) {
    // Must precede substr, which throws for an offset past the end and silently shortens a range
    // that runs over it. For a 10-byte string and a window of 4 bytes at offset 8, substr would
    // yield 2 bytes and look like a success.
    if (local.inline_payload->size() < window.offset + window.length) {
      return absl::DataLossError("payload_ref inline payload is shorter than its payload_size");
    }
    chunk.chunk = local.inline_payload->substr(window.offset, window.length);
  } else if (window.length > 0) {
    // Through the handle: a body retired meanwhile fails the read, never yields other bytes.
    chunk.chunk.resize(window.length);
    // The bytes go straight from the body into the reply's buffer, which was sized to the window
    // just above; read_into must not be given a longer length than that.
    MG_RETURN_IF_ERROR(local.body.read_into(window.offset, chunk.chunk.data(), window.length));
  }
  // The claims are moved out last, because the window above was computed from their payload_size.
  chunk.claims = std::move(local.claims);
  chunk.eof = window.eof;
  return chunk;
}

// Stateless like the single form, but served from the record's string alone; there is no body
// handle to fall back on.
absl::StatusOr<PayloadTransportBroker::PayloadChunk<BatchPayloadRefClaims>>
PayloadTransportBroker::fetch_batch_payload_ref_chunk(absl::string_view token, absl::Time now,
                                                      uint64_t offset, uint64_t max_bytes,
                                                      PayloadRefDirection expected_direction,
                                                      absl::string_view expected_operation_id) {
  MG_ASSIGN_OR_RETURN(LocalBatchPayloadRef local,
                      lookup_local_batch_payload_ref(token, now, expected_direction,
                                                     expected_operation_id));
  // Reached for a record that was issued without a payload. It is a precondition failure, not data
  // loss, because the ref itself is valid.
  if (local.payload == nullptr || local.payload->empty()) {
    return absl::FailedPreconditionError("batch_payload_ref payload is unavailable");
  }
  MG_ASSIGN_OR_RETURN(
      const wire::ChunkWindow window,
      wire::chunk_window(PayloadRefKind::kBatchPayloadRef, local.claims.payload_size, offset,
                         max_bytes, options_.max_chunk_bytes));
  // The same guard for substr as in the single form: the claimed size comes from the manifest,
  // while the bytes come from the string.
  if (local.payload->size() < window.offset + window.length) {
    return absl::DataLossError("batch_payload_ref payload is shorter than its payload_size");
  }
  PayloadChunk<BatchPayloadRefClaims> chunk;
  chunk.chunk = local.payload->substr(window.offset, window.length);
  chunk.claims = std::move(local.claims);
  chunk.eof = window.eof;
  return chunk;
}

// Grows the buffer one step at a time instead of allocating the announced size up front, so a
// source that announces much and delivers little costs what arrived plus one step. With 2.5 MiB
// and a step of 1 MiB, the reads ask for 1, 1 and 0.5 MiB.
absl::StatusOr<std::string> read_source_fully(store::loader::SeekableSource& source,
                                              uint64_t step_bytes) {
  const uint64_t size = source.total_bytes();
  if (size == 0) return absl::DataLossError("payload_ref fetch returned empty payload");
  // A step of 0 becomes 1 MiB. Left at 0, each read would ask for no bytes, and the first one
  // would be taken for an early end.
  const uint64_t step = step_bytes != 0 ? step_bytes : (uint64_t{1} << 20);
  std::string out;
  uint64_t got = 0;
  while (got < size) {
    const uint64_t want = std::min(size - got, step);
    // resize reports failure by throwing, while callers of this function expect a status, so the
    // exception is turned into ResourceExhausted here.
    try {
      out.resize(got + want);
    } catch (const std::exception&) {
      return absl::ResourceExhaustedError(
          absl::StrCat("payload buffer of ", got + want, " bytes cannot be allocated"));
    }
    MG_ASSIGN_OR_RETURN(const uint64_t n, source.read_at(got, out.data() + got, want));
    // Ends the loop when the source stops early. Without it a source that keeps returning 0 would
    // hold the loop forever, since `got` would not advance.
    if (n == 0) return absl::DataLossError("payload_ref fetch terminated before expected size");
    // A short read is fine: the next turn starts at the new position and overwrites the unfilled
    // tail. The min keeps `got` within the buffer should a source report more bytes than it was
    // asked for.
    got += std::min(n, want);
  }
  out.resize(got);
  return out;
}

// Returns the whole payload in memory, either shared with the local record or fetched from the
// issuer. The last field of the result tells which: false for the local string, true for fetched
// bytes.
absl::StatusOr<PayloadTransportBroker::OpenedBatchPayloadRef>
PayloadTransportBroker::open_batch_payload_ref(WorkerDirectoryCache* directory, absl::Time now,
                                               PayloadRefDirection expected_direction,
                                               absl::Time deadline,
                                               absl::string_view own_daemon_id,
                                               absl::string_view token,
                                               absl::string_view operation_id) {
  MG_ASSIGN_OR_RETURN(BatchPayloadRefClaims claims, verify_batch_payload_ref(token, now));
  if (direction_specified(expected_direction) && expected_direction != claims.direction) {
    return absl::FailedPreconditionError("batch_payload_ref direction mismatch");
  }
  MG_RETURN_IF_ERROR(
      check_caller_operation(PayloadRefKind::kBatchPayloadRef, claims.operation_id, operation_id));
  // A token without an issuer counts as this daemon's own. The local road repeats the token checks
  // inside the lookup and shares the record's string without copying it.
  if (claims.issuer_daemon_id.empty() || claims.issuer_daemon_id == own_daemon_id) {
    MG_ASSIGN_OR_RETURN(LocalBatchPayloadRef local, lookup_local_batch_payload_ref(
                                                        token, now, expected_direction,
                                                        operation_id));
    if (local.payload == nullptr || local.payload->empty()) {
      return absl::FailedPreconditionError("batch_payload_ref payload is unavailable");
    }
    return OpenedBatchPayloadRef{std::move(local.claims), std::move(local.payload), false};
  }
  // The size is the token's, and the whole payload is held in memory here: an issuer claiming
  // (and sending) more than max_batch_payload_bytes would otherwise grow it without bound.
  if (options_.max_batch_payload_bytes != 0 &&
      claims.payload_size > options_.max_batch_payload_bytes) {
    return absl::FailedPreconditionError(
        "batch_payload_ref payload_size exceeds max_batch_payload_bytes");
  }
  if (directory == nullptr) {
    return absl::FailedPreconditionError("worker directory is unavailable for batch_payload_ref");
  }
  // Time left for finding the issuer's address: 5 s when the deadline is 5 s after `now`, and 0
  // instead of a negative span when it has passed. An infinite deadline is kept apart, so no
  // arithmetic is done on it.
  const absl::Duration budget =
      deadline == absl::InfiniteFuture() ? absl::InfiniteDuration()
                                         : std::max(deadline - now, absl::ZeroDuration());
  MG_ASSIGN_OR_RETURN(std::string address,
                      directory->resolve_daemon_address(claims.issuer_daemon_id, now, budget));
  BatchPayloadRefFetchSpec spec;
  // Copied, not moved: the claims are needed again for the size check and the result.
  spec.claims = claims;
  spec.batch_payload_ref = std::string(token);
  spec.operation_id = std::string(operation_id);
  spec.direction = expected_direction;
  spec.issuer_address = std::move(address);
  spec.channel_credentials = options_.peer_channel_credentials;
  spec.max_chunk_bytes = options_.max_chunk_bytes;
  spec.fetch_deadline = options_.fetch_deadline;
  std::string bytes;
  {
    // The source lives in its own block, so it is gone before the size is checked and the result
    // is built.
    std::unique_ptr<store::loader::SeekableSource> source =
        make_remote_batch_payload_ref_source(std::move(spec));
    MG_ASSIGN_OR_RETURN(bytes, read_source_fully(*source, options_.max_chunk_bytes));
  }
  // read_source_fully goes by the size the source announces. This compares the outcome with the
  // size that was signed, so a payload of another length is not passed on.
  if (bytes.size() != claims.payload_size) {
    return absl::DataLossError("batch_payload_ref payload_size mismatch");
  }
  return OpenedBatchPayloadRef{std::move(claims),
                               std::make_shared<const std::string>(std::move(bytes)), true};
}

// Turns a matched record into the capability a consumer reads from, in one of three shapes: the
// token to fetch by chunks when the consumer is on another daemon, the inline string, or the body
// handle. `local` must come from lookup_local_payload_ref, which has already compared the token
// with the record.
absl::StatusOr<PayloadTransportBroker::LoweredPayloadRef> PayloadTransportBroker::lower_payload_ref(
    absl::string_view token, const LocalPayloadRef& local, bool routed) {
  if (kernel_ == nullptr) {
    return absl::FailedPreconditionError("payload_ref lifecycle kernel is unavailable");
  }
  const ra::PortableParsedCredential& credential = local.credential.credential;
  if (credential.address.route_principal_kind != ra::RoutePrincipalKind::kIssuerDaemon ||
      credential.address.route_principal_id.empty()) {
    return absl::FailedPreconditionError(
        "payload_ref issuer authority must derive from issuer route_principal");
  }
  if (credential.binding_mode != ra::BindingMode::kAddressDerived) {
    return absl::FailedPreconditionError(
        "payload_ref portable credential requires self-describing carriage");
  }
  // A successful validation hands out a use guard that has to be given back. That is why the
  // checks which may fail without it stand above, and why the guard object below is created right
  // after it.
  MG_ASSIGN_OR_RETURN(const LifecycleKernel::ValidatedCredential validated,
                      kernel_->validate_credential(credential));
  // Every exit from here on gives the use guard back.
  struct Guard {
    // A raw pointer is enough, because the guard lives inside a method of the broker that uses
    // this same kernel.
    LifecycleKernel* kernel;
    std::string id;
    // Runs on the error returns below as well as on success. A destructor cannot return a status,
    // so a failed release is logged and the result of the call stands.
    ~Guard() {
      if (absl::Status s = kernel->release_use_guard(id); !s.ok()) {
        LOG(WARNING) << "payload_ref: failed to release local use guard: " << s;
      }
    }
  } guard{kernel_, validated.use_guard_id};

  const PayloadRefClaims& claims = local.claims;
  auto capability = std::make_shared<ResolvedSourceCapability>();
  capability->selection_identity.artifact_id = claims.artifact_id;
  capability->selection_identity.logical_layout_hash =
      store::byte_artifact_identity::byte_artifact_layout_domain();
  capability->selection_identity.selection_hash =
      store::byte_artifact_identity::byte_artifact_selection_domain();
  // A body-backed record is described by its descriptor. An inline one has an empty descriptor, so
  // its size and digest come from the claims computed at issue.
  capability->content =
      !local.descriptor.body_key.empty()
          ? verified_content_descriptor_from_body(local.descriptor)
          : make_verified_content_descriptor("", claims.payload_size, claims.digest_alg,
                                             claims.digest_hex);
  ServingCapability draft;
  // The token itself serves as the capability's id, so the holder of the capability can present it
  // again without a separate lookup.
  draft.capability_id = std::string(token);
  draft.expires_at = claims.expires_at;
  draft.lifecycle_owner_ref = LifecycleOwnerRef{kOwnerPayloadRefToken, claims.issuer_daemon_id};
  // For a consumer on another daemon a body handle or a pointer would mean nothing, so the
  // capability carries just the token. This branch stands first, so it applies even when the
  // record holds a body or inline bytes.
  if (routed) {
    capability->source_kind = kSourceRoutedPayloadRef;
    capability->payload_ref = std::string(token);
    draft.mode = kModeChunkRpcFallback;
    draft.local = false;
    draft.subject_kind = kSubjectCopiedPayload;
  } else if (local.body.empty() ||
             (local.inline_payload != nullptr &&
              claims.direction == ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET)) {
    // Taken when the record has no body, or when a GET finds inline bytes. The string is shared,
    // not copied. A PUT whose record had both a body and inline bytes would go to the body branch
    // instead.
    capability->source_kind = kSourceLocalBody;
    capability->inline_payload = local.inline_payload;
    draft.mode = kModeLoader;
    draft.local = true;
    draft.subject_kind = kSubjectCopiedPayload;
  } else {
    capability->source_kind = kSourceLocalBody;
    capability->local_body = LocalBodySource{0, true, local.body, local.descriptor};
    std::optional<BackingIdentity> identity = local.backing_identity;
    if (!identity.has_value()) {
      // The same derivation that issue_payload_ref uses when the caller names no identity,
      // followed by the same match test, so both ends apply one rule.
      identity = BackingIdentity{local.descriptor.body_key, local.body.replica_handle().key};
    }
    if (identity->backing_id.empty() ||
        identity->backing_id != identity->replica_key.artifact_id) {
      return absl::FailedPreconditionError(
          "payload_ref backing_identity is missing or inconsistent");
    }
    // A missing generation falls back to the body's. If that is 0 too, the capability is refused,
    // since it could not say which instance of the backing it serves.
    const uint64_t generation = local.backing_instance_generation != 0
                                    ? local.backing_instance_generation
                                    : local.body.instance_generation();
    if (generation == 0) {
      return absl::FailedPreconditionError("payload_ref backing_instance_generation is missing");
    }
    capability->backing_identity = identity;
    draft.mode = kModeLocalBodyHandle;
    draft.local = true;
    draft.subject_kind = kSubjectBacking;
    draft.backing_identity = std::move(identity);
    draft.backing_instance_generation = generation;
  }
  MG_ASSIGN_OR_RETURN(capability->serving_capability, mint_serving_capability(std::move(draft)));
  // The finished capability is checked as a whole before it is counted, so a refused one does not
  // appear in the metric.
  MG_RETURN_IF_ERROR(capability->validate());
  count_resolution(capability->serving_capability.mode, !routed);
  LoweredPayloadRef reply;
  reply.answered_by = ra::AuthorityRef{ra::AuthorityKind::kIssuerDaemon,
                                       credential.address.route_principal_id, std::nullopt};
  reply.path_family = "immediate_lowering";
  reply.stage_ref = "issuer_validate";
  reply.capability = std::move(capability);
  return reply;
}

// An empty optional means the request names another path or stage, so the caller can tell "not for
// this broker" from an error. Requests that match are answered in full by
// answer_immediate_lowering.
absl::StatusOr<std::optional<v2::OwnerStageReply>> PayloadTransportBroker::route_authority_stage(
    const v2::RoutedAuthorityRequest& request, absl::Time now) {
  if (request.path_family() != "immediate_lowering" || request.stage_ref() != "issuer_validate") {
    return std::optional<v2::OwnerStageReply>();
  }
  MG_ASSIGN_OR_RETURN(v2::OwnerStageReply reply, answer_immediate_lowering(request, now));
  return std::optional<v2::OwnerStageReply>(std::move(reply));
}

// The issuer's end of resolve_through_issuer_route. It takes the raw token out of the evidence,
// looks up the record under the requester's claimed constraints, holds the presented credential
// against its own, and replies with a document that describes the source. The requester's
// statements are compared with the record and not copied into the reply.
absl::StatusOr<v2::OwnerStageReply> PayloadTransportBroker::answer_immediate_lowering(
    const v2::RoutedAuthorityRequest& request, absl::Time now) {
  if (!request.has_forwardable_evidence()) {
    return absl::FailedPreconditionError("payload_ref issuer route requires forwardable_evidence");
  }
  if (request.path_family() != "immediate_lowering" || request.stage_ref() != "issuer_validate") {
    return absl::FailedPreconditionError(absl::StrCat("undeclared routed authority path/stage: ",
                                                      request.path_family(), "/",
                                                      request.stage_ref()));
  }
  const v2::ForwardableCredentialEvidence& evidence = request.forwardable_evidence();
  // Both the declared kind and the presence of the bytes are tested, since a message can declare a
  // raw credential and carry none.
  if (evidence.evidence_kind() != v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL ||
      !evidence.has_raw_credential_bytes()) {
    return absl::FailedPreconditionError(
        "payload_ref issuer route currently supports only raw_credential issuer evidence; "
        "canonical projection is not supported");
  }
  const std::string& token = evidence.raw_credential_bytes();
  const v2::PortableConstraintClaims& asked = request.portable_credential().portable_constraint_claims();
  // Text other than "get" or "put" becomes unspecified, which the lookup takes as no constraint.
  // It does not slip through: the comparison further down still wants the exact direction text of
  // the record.
  const PayloadRefDirection direction =
      asked.direction() == "get"   ? ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET
      : asked.direction() == "put" ? ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT
                                   : ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;
  MG_ASSIGN_OR_RETURN(const LocalPayloadRef local,
                      lookup_local_payload_ref(token, asked.artifact_id(), now, direction,
                                               asked.operation_id()));
  const ra::PortableParsedCredential& held = local.credential.credential;
  if (held.address.route_principal_kind != ra::RoutePrincipalKind::kIssuerDaemon ||
      held.address.route_principal_id.empty()) {
    return absl::FailedPreconditionError(
        "payload_ref issuer authority must derive from issuer route_principal");
  }
  const ra::AuthorityRef issuer{ra::AuthorityKind::kIssuerDaemon, held.address.route_principal_id,
                                std::nullopt};
  // The request must be addressed to the daemon that the record's credential names, so a stage
  // request that reached the wrong daemon is refused even if its token is well formed.
  if (authority_ref_from_proto(request.authority_ref()) != issuer) {
    return absl::FailedPreconditionError("payload_ref issuer authority mismatch");
  }
  if (held.binding_mode != ra::BindingMode::kAddressDerived) {
    return absl::FailedPreconditionError(
        "payload_ref portable credential requires self-describing carriage");
  }
  // Compared in wire form; the subject generation and the expiry are not the requester's to know.
  v2::PortableParsedCredential expected;
  portable_parsed_credential_to_proto(held, expected);
  const v2::PortableParsedCredential& presented = request.portable_credential();
  const v2::PortableBindingAddress& pa = presented.address();
  const v2::PortableBindingAddress& ea = expected.address();
  const v2::PortableConstraintClaims& pc = presented.portable_constraint_claims();
  const v2::PortableConstraintClaims& ec = expected.portable_constraint_claims();
  // Generation and expiry have to stay out of this list. A consumer sends generation 1 for a body
  // that may be at generation 7 here, and its expiry was rounded to a millisecond by the token, so
  // comparing either would refuse genuine requests.
  if (pa.route_principal_kind() != ea.route_principal_kind() ||
      pa.route_principal_id() != ea.route_principal_id() || pa.family() != ea.family() ||
      pa.binding_space() != ea.binding_space() || pa.binding_key_kind() != ea.binding_key_kind() ||
      pa.binding_key() != ea.binding_key() ||
      presented.front_door_kind() != expected.front_door_kind() ||
      presented.binding_mode() != expected.binding_mode() || pc.artifact_id() != ec.artifact_id() ||
      pc.digest_alg() != ec.digest_alg() || pc.digest_hex() != ec.digest_hex() ||
      pc.direction() != ec.direction() || pc.operation_id() != ec.operation_id() ||
      pc.holder_scope() != ec.holder_scope() || pc.local_only() != ec.local_only()) {
    return absl::FailedPreconditionError(
        "payload_ref portable credential mismatches issuer-validated state");
  }
  // The ref is local to this daemon, yet it is lowered as routed, because the answer leaves the
  // process and can carry neither a handle nor a pointer.
  MG_ASSIGN_OR_RETURN(const LoweredPayloadRef lowered,
                      lower_payload_ref(token, local, /*routed=*/true));
  const ResolvedSourceCapability& c = *lowered.capability;
  // The wire form of the capability. A field the consumer needs must be set here and read in
  // capability_from_document; one added on a single side is lost on the way.
  wire::ResolvedSourceCapability document;
  document.artifact_id = c.selection_identity.artifact_id;
  document.logical_layout_hash = c.selection_identity.logical_layout_hash;
  document.selection_hash = c.selection_identity.selection_hash;
  document.size_bytes = c.content.logical_size_bytes;
  document.digest_alg = c.content.digest_alg;
  document.digest = c.content.digest_hex;
  document.capability_id = c.serving_capability.capability_id;
  // Clamped at 0 before the cast, because a negative count would turn into a huge unsigned one and
  // read as an expiry in the far future.
  document.expires_at_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, absl::ToUnixMillis(c.serving_capability.expires_at)));
  document.mode = c.serving_capability.mode;
  document.local = c.serving_capability.local;
  document.subject_kind = c.serving_capability.subject_kind;
  document.owner_kind = c.serving_capability.lifecycle_owner_ref.owner_kind;
  document.owner_id = c.serving_capability.lifecycle_owner_ref.owner_id;
  document.source_kind = c.source_kind;
  document.payload_ref = c.payload_ref;
  v2::OwnerStageReply reply;
  *reply.mutable_answered_by() = authority_ref_to_proto(lowered.answered_by);
  reply.set_path_family(lowered.path_family);
  reply.set_stage_ref(lowered.stage_ref);
  reply.set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING);
  reply.set_resolved_source_capability(wire::write_resolved_source_capability(document));
  return reply;
}

// Decides the road. A token of this daemon is looked up and lowered in process, while another
// daemon's goes to its issuer, whose record has the last word. Token, direction and operation are
// checked before the choice, so a request that cannot succeed does not reach the network.
absl::StatusOr<ResolvedSourceCapability> PayloadTransportBroker::resolve_payload_ref(
    WorkerDirectoryCache* directory, absl::string_view token,
    PayloadRefDirection expected_direction, const ResolveRequest& request) {
  MG_ASSIGN_OR_RETURN(const PayloadRefClaims claims, verify_payload_ref(token, request.now));
  if (direction_specified(expected_direction) && expected_direction != claims.direction) {
    return absl::FailedPreconditionError("payload_ref direction mismatch");
  }
  MG_RETURN_IF_ERROR(check_caller_operation(PayloadRefKind::kPayloadRef, claims.operation_id,
                                            request.operation_id));
  if (!claims.issuer_daemon_id.empty() && claims.issuer_daemon_id != request.own_daemon_id) {
    return resolve_through_issuer_route(directory, token, claims,
                                        make_payload_ref_credential(daemon_id_, claims, token, 1),
                                        request.now, request.deadline);
  }
  MG_ASSIGN_OR_RETURN(const LocalPayloadRef local,
                      lookup_local_payload_ref(token, request.expected_artifact_id, request.now,
                                               expected_direction, request.operation_id));
  MG_ASSIGN_OR_RETURN(const LoweredPayloadRef lowered,
                      lower_payload_ref(token, local, /*routed=*/false));
  if (lowered.capability == nullptr) {
    return absl::DataLossError("payload_ref issuer reply omitted resolved_source_capability");
  }
  // A copy of the capability leaves the shared object. The body handle or inline pointer in it is
  // what keeps its source reachable for the caller.
  return *lowered.capability;
}

namespace {

// From the address lookup onwards, each way out of the issuer route records one sample here.
// `admission` names the step that ended it, `loss` says whether the route or the issuer's state
// was lost, and `reply_kind` stays "none" until a reply has been read and found well formed. A new
// return on that road needs its own call.
void count_issuer_route(absl::string_view admission, absl::string_view loss,
                        absl::string_view reply_kind) {
  static const std::shared_ptr<common::otel::IUInt64Counter>* const counter = [] {
    return new std::shared_ptr<common::otel::IUInt64Counter>(
        common::otel::get_meter_provider()
            ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion,
                        "")
            ->create_uint64_counter("mw_routed_authority_path_total", "", ""));
  }();
  if (*counter == nullptr) return;
  (*counter)->add(uint64_t{1}, {{"family", std::string("payload_ref")},
                                {"route_path_kind", std::string("issuer_route")},
                                {"authority_kind", std::string("issuer_daemon")},
                                {"route_source", std::string("remote")},
                                {"reply_admission_result", std::string(admission)},
                                {"issuer_loss_outcome", std::string(loss)},
                                {"reply_kind", std::string(reply_kind)}});
}

// The default branch gives kinds this build does not know the label "unknown", so the metric's
// label values stay a fixed set whatever a peer sends.
absl::string_view reply_kind_name(v2::RoutedOwnerStageReplyKind kind) {
  switch (kind) {
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING:
      return "ready_for_lowering";
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY:
      return "continue_with_authority";
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER:
      return "retry_later";
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING:
      return "attach_existing";
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL:
      return "terminal";
    default:
      return "unknown";
  }
}

// Ties one delegated part of a request to its audience, root request id and path, with an expiry
// of its own. The id and audience must be the ones the request itself carries, which is why the
// caller takes them from the request it has just filled.
v2::DelegationEnvelope delegation_envelope(const v2::AuthorityRef& audience,
                                           const std::string& root_request_id,
                                           v2::RoutedDelegationPayloadKind kind,
                                           v2::RoutedDelegationClass delegation_class,
                                           absl::Time expires_at) {
  v2::DelegationEnvelope envelope;
  *envelope.mutable_audience_authority_ref() = audience;
  envelope.set_bound_root_request_id(root_request_id);
  envelope.set_bound_path_family("immediate_lowering");
  envelope.set_payload_kind(kind);
  envelope.set_delegation_class(delegation_class);
  write_timestamp(expires_at, *envelope.mutable_expires_at());
  return envelope;
}

// The resolved source capability a routed reply's document describes: only the payload_ref form
// can arrive in it.
ResolvedSourceCapability capability_from_document(const wire::ResolvedSourceCapability& d) {
  // Fields the document cannot carry, such as a local body or inline bytes, stay empty. The caller
  // has to run validate on the result, since the values come from a peer and are merely copied
  // here.
  ResolvedSourceCapability c;
  c.selection_identity.artifact_id = d.artifact_id;
  c.selection_identity.logical_layout_hash = d.logical_layout_hash;
  c.selection_identity.selection_hash = d.selection_hash;
  c.content.layout_kind = 3;
  c.content.logical_size_bytes = d.size_bytes;
  c.content.digest_alg = d.digest_alg;
  c.content.digest_hex = d.digest;
  c.serving_capability.capability_id = d.capability_id;
  // The same clamp as in expiry_of: a count above 2^63 - 1 is held at the largest signed value
  // instead of turning negative.
  c.serving_capability.expires_at = absl::FromUnixMillis(static_cast<int64_t>(
      std::min<uint64_t>(d.expires_at_ms, std::numeric_limits<int64_t>::max())));
  c.serving_capability.mode = static_cast<uint8_t>(d.mode);
  c.serving_capability.local = d.local;
  c.serving_capability.subject_kind = static_cast<uint8_t>(d.subject_kind);
  c.serving_capability.lifecycle_owner_ref =
      LifecycleOwnerRef{static_cast<uint8_t>(d.owner_kind), d.owner_id};
  c.source_kind = static_cast<uint8_t>(d.source_kind);
  c.payload_ref = d.payload_ref;
  return c;
}

// The issuer's address from the worker directory; a failure is counted and logged.
absl::StatusOr<std::string> resolve_issuer_address(WorkerDirectoryCache* directory,
                                                   const std::string& issuer_id, absl::Time now,
                                                   absl::Duration budget) {
  // A missing directory is folded into the same result as a failed lookup, so both are counted and
  // logged by the one branch below.
  absl::StatusOr<std::string> address =
      directory != nullptr
          ? directory->resolve_daemon_address(issuer_id, now, budget)
          : absl::StatusOr<std::string>(absl::FailedPreconditionError(
                "worker directory is unavailable for payload_ref"));
  if (!address.ok()) {
    count_issuer_route("route_resolution_failed", "route_unavailable", "none");
    LOG(WARNING) << "payload_ref issuer route resolution failed for authority_id=" << issuer_id
                 << ": " << address.status();
  }
  return address;
}

// The stage request to the issuer at `address`: every part the issuer admits before it answers.
absl::StatusOr<v2::RoutedAuthorityRequest> build_issuer_stage_request(
    const IssuerCredentialBundle& bundle, const PayloadRefClaims& claims,
    const ra::AuthorityRef& issuer, const std::string& address, bool peer_mutual_tls) {
  // Refuses here what the issuer would refuse anyway, which saves a round trip and counts the
  // failure as one of building the request. The value that returns has an authority, credential,
  // evidence and envelopes that agree with each other.
  const ra::PortableParsedCredential& credential = bundle.credential;
  if (!bundle.evidence.has_value()) {
    count_issuer_route("request_build_failed", "none", "none");
    return absl::FailedPreconditionError("payload_ref issuer route requires forwardable_evidence");
  }
  if (bundle.evidence->kind != 0 || !bundle.evidence->raw_credential.has_value()) {
    count_issuer_route("request_build_failed", "none", "none");
    return absl::FailedPreconditionError(
        "payload_ref issuer route currently supports only raw_credential issuer evidence; "
        "canonical projection is not supported");
  }
  if (credential.binding_mode != ra::BindingMode::kAddressDerived) {
    count_issuer_route("request_build_failed", "none", "none");
    return absl::FailedPreconditionError(
        "payload_ref portable credential requires self-describing carriage");
  }
  v2::RoutedAuthorityRequest request;
  *request.mutable_authority_ref() = authority_ref_to_proto(issuer);
  request.set_path_family("immediate_lowering");
  request.set_stage_ref("issuer_validate");
  portable_parsed_credential_to_proto(credential, *request.mutable_portable_credential());
  forwardable_credential_evidence_to_proto(*bundle.evidence,
                                           *request.mutable_forwardable_evidence());
  // The strongest statement that holds is made: mutual TLS if configured, otherwise a trusted
  // channel for a loopback address, otherwise unauthenticated. The address decides only when
  // mutual TLS is off, so it must be the one the call is really made to.
  request.mutable_hop_auth_context()->set_auth_class(
      peer_mutual_tls ? v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH
      : materialization_target_storage::classify_loopback_address(address, std::nullopt) ==
              materialization_target_storage::LoopbackAddressClass::kLoopback
          ? v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL
          : v2::ROUTED_DAEMON_HOP_AUTH_CLASS_LEGACY_UNAUTHENTICATED);
  RoutedRequestMetadata metadata;
  // Derived from the payload id, so repeated requests for one ref carry the same root id, and both
  // envelopes are bound to it.
  metadata.root_request_id = absl::StrCat("payload-ref:", claims.payload_id);
  // Set only for a token bound to an operation; an unbound ref sends no idempotency key at all.
  if (!claims.operation_id.empty()) metadata.idempotency_key = claims.operation_id;
  metadata.hop_budget_remaining = 1;
  routed_request_metadata_to_proto(metadata, *request.mutable_request_metadata());
  *request.mutable_portable_credential_envelope() = delegation_envelope(
      request.authority_ref(), metadata.root_request_id,
      v2::ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL,
      v2::ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE, credential.credential_expires_at);
  *request.mutable_forwardable_evidence_envelope() = delegation_envelope(
      request.authority_ref(), metadata.root_request_id,
      v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDABLE_EVIDENCE,
      v2::ROUTED_DELEGATION_CLASS_OWNER_SCOPED_SENSITIVE, credential.credential_expires_at);
  // Nothing has been sent yet, so checking at the end loses only the work of filling the request.
  if (credential.address.binding_key.empty()) {
    count_issuer_route("request_build_failed", "none", "none");
    return absl::InvalidArgumentError(
        "routed_request.portable_credential.address.binding_key is required");
  }
  return request;
}

// The capability an admitted reply carries, which must read, pass its check, be ready for
// lowering and carry the very token sent.
absl::StatusOr<ResolvedSourceCapability> capability_of_issuer_reply(
    const v2::OwnerStageReply& reply, absl::string_view token) {
  // The checks run from general to specific: the reply must read, a carried capability must be
  // valid, the kind must be ready for lowering, a capability must be there, and it must be for
  // this token. A broken capability is thus reported even when the reply's kind would have been
  // refused too.
  if (absl::Status read = wire::read_owner_stage_reply(reply); !read.ok()) {
    count_issuer_route("reply_payload_invalid", "none", "none");
    return read;
  }
  // A carried capability is part of the reply's payload: it must read and pass its check.
  std::optional<ResolvedSourceCapability> capability;
  if (!reply.resolved_source_capability().empty()) {
    absl::StatusOr<wire::ResolvedSourceCapability> document =
        wire::parse_resolved_source_capability(reply.resolved_source_capability());
    if (!document.ok()) {
      count_issuer_route("reply_payload_invalid", "none", "none");
      return document.status();
    }
    capability = capability_from_document(*document);
    // The document has parsed, but its values are a peer's. They are checked as a whole before the
    // later steps look at any of them.
    if (absl::Status valid = capability->validate(); !valid.ok()) {
      count_issuer_route("reply_payload_invalid", "none", "none");
      return valid;
    }
  }
  const absl::string_view kind = reply_kind_name(reply.reply_kind());
  // A well-formed reply of another kind, such as "retry later", is turned into an error: this
  // route has no second stage to continue with.
  if (reply.reply_kind() != v2::ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING) {
    count_issuer_route("reply_non_lowering", "none", kind);
    return wire::payload_ref_issuer_reply_error(reply);
  }
  if (!capability.has_value()) {
    count_issuer_route("reply_projection_failed", "none", kind);
    return absl::DataLossError("payload_ref issuer reply omitted resolved_source_capability");
  }
  // Chunks are later fetched with the token, so a capability for another one would describe the
  // size and digest of a different payload.
  if (capability->payload_ref != token) {
    count_issuer_route("reply_payload_mismatch", "none", kind);
    return absl::FailedPreconditionError("payload_ref issuer reply payload_ref mismatch");
  }
  count_issuer_route("admitted", "none", kind);
  return *std::move(capability);
}

}  // namespace

// One round trip to the issuer, followed by the question whether its answer may be used. A reply
// is returned only after admission, which sees the request, the peer that answered, and the
// issuer's route before and after the call. `directory` must not be null; resolve_issuer_address
// has ruled that out on the way here.
absl::StatusOr<v2::OwnerStageReply> PayloadTransportBroker::stage_at_issuer_(
    WorkerDirectoryCache* directory, const v2::RoutedAuthorityRequest& request,
    const routed_authority::AuthorityRef& issuer, const std::string& address,
    absl::Duration budget) const {
  const std::string& issuer_id = issuer.authority_id;
  std::shared_ptr<grpc::Channel> channel = materialization_target_storage::make_peer_daemon_channel(
      address, options_.peer_channel_credentials);
  std::unique_ptr<v2::StoreDaemonService::Stub> stub = v2::StoreDaemonService::NewStub(channel);
  grpc::ClientContext context;
  set_call_deadline(context, options_.fetch_deadline);
  v2::RouteAuthorityStageRequest wrapped;
  *wrapped.mutable_routed_request() = request;
  v2::RouteAuthorityStageResponse response;
  const grpc::Status called = stub->RouteAuthorityStage(&context, wrapped, &response);
  // Every transport failure becomes Unavailable, a timeout included; the original text survives in
  // the message, the gRPC code does not.
  if (!called.ok()) {
    count_issuer_route("rpc_transport_error", "route_unavailable", "none");
    LOG(WARNING) << "payload_ref issuer route rpc failed for authority_id=" << issuer_id
                 << " address=" << address << ": " << called.error_message();
    return absl::UnavailableError(called.error_message());
  }
  // The call can succeed while the stage fails: the issuer's own verdict travels inside the
  // response and is separate from the gRPC status above.
  if (absl::Status s = wire::status_from_batch_item(response.status(), response.message());
      !s.ok()) {
    // An issuer that no longer knows the ref, after a restart for example, answers in one of these
    // two ways. The distinction feeds the metric and the log; the caller gets the issuer's status
    // unchanged.
    const bool lost = absl::IsNotFound(s) || absl::IsFailedPrecondition(s);
    count_issuer_route("issuer_stage_error", lost ? "issuer_state_missing" : "none", "none");
    if (lost) {
      LOG(WARNING) << "payload_ref issuer route failed closed for authority_id=" << issuer_id
                   << " due to issuer-stage state loss: " << s;
    }
    return s;
  }
  if (!response.has_owner_stage_reply()) {
    count_issuer_route("reply_missing", "none", "none");
    return absl::DataLossError("payload_ref issuer route omitted owner_stage_reply");
  }
  const v2::OwnerStageReply& reply = response.owner_stage_reply();
  // The reply binds only when the issuer's route is what it was when the stage went out.
  const ra::IssuerRoute at_send{issuer, issuer_id, address};
  // Stays empty when the address cannot be resolved again. That is not an error by itself: the
  // admission step is told that no current route is known and decides.
  std::optional<ra::IssuerRoute> current;
  // The clock is read afresh because the call took time, and the directory should judge its entry
  // at the present moment and not at the start of the request.
  if (absl::StatusOr<std::string> again =
          directory->resolve_daemon_address(issuer_id, clock_(), budget);
      again.ok()) {
    current = ra::IssuerRoute{issuer, issuer_id, *again};
  }
  // Read after the call, since a client context knows its peer only once a connection has been
  // used.
  const ra::TransportDerivedPeer peer =
      derive_transport_peer(snapshot_client_transport_peer(context));
  const ra::StageDisclosurePolicy policy =
      resolve_stage_disclosure_policy(request, std::nullopt);
  // The last gate before the reply is believed. The earlier steps showed that something answered
  // without error; this one ties the answer to the request, the peer and the route.
  if (absl::Status admitted = admit_owner_stage_reply(request, reply, peer, at_send, current,
                                                      policy.continuity, clock_());
      !admitted.ok()) {
    count_issuer_route("reply_admission_failed",
                       absl::IsUnavailable(admitted) ? "continuity_lost" : "binding_failed",
                       "none");
    LOG(WARNING) << "payload_ref issuer reply admission failed for authority_id=" << issuer_id
                 << ": " << admitted;
    return admitted;
  }
  return reply;
}

// The consumer's end: find the issuer's address, build the request for it, send it, then read the
// capability out of the admitted reply. The same address goes into the request and the call,
// because the declared hop authentication depends on it.
absl::StatusOr<ResolvedSourceCapability> PayloadTransportBroker::resolve_through_issuer_route(
    WorkerDirectoryCache* directory, absl::string_view token, const PayloadRefClaims& claims,
    const IssuerCredentialBundle& bundle, absl::Time now, absl::Time deadline) {
  const ra::PortableParsedCredential& credential = bundle.credential;
  // The id is used below as the directory key and as the authority asked, so a credential without
  // an issuer to name is refused before any lookup.
  if (credential.address.route_principal_kind != ra::RoutePrincipalKind::kIssuerDaemon ||
      credential.address.route_principal_id.empty()) {
    return absl::FailedPreconditionError(
        "payload_ref issuer authority must derive from issuer route_principal");
  }
  const std::string& issuer_id = credential.address.route_principal_id;
  const ra::AuthorityRef issuer{ra::AuthorityKind::kIssuerDaemon, issuer_id, std::nullopt};
  // The time left until the caller's deadline, not below zero, spent on resolving the issuer's
  // address here and again after the reply.
  const absl::Duration budget = deadline == absl::InfiniteFuture()
                                    ? absl::InfiniteDuration()
                                    : std::max(deadline - now, absl::ZeroDuration());
  MG_ASSIGN_OR_RETURN(const std::string address,
                      resolve_issuer_address(directory, issuer_id, now, budget));
  MG_ASSIGN_OR_RETURN(
      const v2::RoutedAuthorityRequest request,
      build_issuer_stage_request(bundle, claims, issuer, address, options_.peer_mutual_tls));
  MG_ASSIGN_OR_RETURN(const v2::OwnerStageReply reply,
                      stage_at_issuer_(directory, request, issuer, address, budget));
  return capability_of_issuer_reply(reply, token);
}

// Resolves the ref first and then opens the loader its capability calls for: through the body
// handle, over the inline string, or by chunks from the issuer. The last field of the result is
// true for the chunk road only.
absl::StatusOr<PayloadTransportBroker::OpenedPayloadRefLoader>
PayloadTransportBroker::open_payload_ref_loader(WorkerDirectoryCache* directory,
                                                PayloadRefDirection expected_direction,
                                                absl::string_view token,
                                                const ResolveRequest& request) {
  // The claims are read here as well as inside resolve_payload_ref, because the resolved
  // capability does not carry them and the result has to.
  MG_ASSIGN_OR_RETURN(PayloadRefClaims claims, verify_payload_ref(token, request.now));
  // The road is the resolved capability's: another daemon's ref was validated by its issuer
  // first, and is verified and matched again on every chunk.
  MG_ASSIGN_OR_RETURN(const ResolvedSourceCapability resolved,
                      resolve_payload_ref(directory, token, expected_direction, request));
  if (resolved.serving_capability.local) {
    // The body is tested before the inline bytes. lower_payload_ref fills one of the two, so the
    // order matters only if both were ever set.
    if (resolved.local_body.has_value()) {
      MG_ASSIGN_OR_RETURN(std::unique_ptr<store::IArtifactLoader> loader,
                          resolved.local_body->body_handle.open_loader());
      return OpenedPayloadRefLoader{std::move(claims), std::move(loader), false};
    }
    if (resolved.inline_payload != nullptr) {
      // An aliasing shared_ptr: it points at the characters but shares ownership of the string, so
      // the loader reads without a copy and the bytes outlive the record. The cast changes only
      // the type of the pointer.
      std::shared_ptr<const uint8_t> bytes(
          resolved.inline_payload,
          reinterpret_cast<const uint8_t*>(resolved.inline_payload->data()));
      // Moving `bytes` leaves resolved.inline_payload with its own reference, so reading the size
      // from it in the same call is sound in whatever order the arguments are evaluated.
      return OpenedPayloadRefLoader{
          std::move(claims),
          std::make_unique<store::InlineBufferLoader>(std::move(bytes),
                                                      resolved.inline_payload->size()),
          false};
    }
    return absl::FailedPreconditionError(
        "payload_ref local record has no body_handle or payload");
  }
  if (directory == nullptr) {
    return absl::FailedPreconditionError("worker directory is unavailable for payload_ref");
  }
  const absl::Duration budget =
      request.deadline == absl::InfiniteFuture()
          ? absl::InfiniteDuration()
          : std::max(request.deadline - request.now, absl::ZeroDuration());
  // The resolved capability holds no address, so the directory is asked again, within the time
  // left until the deadline.
  MG_ASSIGN_OR_RETURN(std::string address, directory->resolve_daemon_address(
                                               claims.issuer_daemon_id, request.now, budget));
  PayloadRefFetchSpec spec;
  // A copy, because the claims are moved into the result in the same statement that hands over the
  // spec. The token and the ids are likewise owned by the spec, since the loader outlives this
  // call and its views.
  spec.claims = claims;
  spec.payload_ref = std::string(token);
  spec.artifact_id = request.expected_artifact_id;
  spec.operation_id = request.operation_id;
  spec.direction = expected_direction;
  spec.issuer_address = std::move(address);
  spec.channel_credentials = options_.peer_channel_credentials;
  spec.max_chunk_bytes = options_.max_chunk_bytes;
  spec.fetch_deadline = options_.fetch_deadline;
  return OpenedPayloadRefLoader{std::move(claims), make_payload_ref_loader(std::move(spec)), true};
}

// Looks up the lease under the tables and releases it after they are let go. The finalizer that
// the release runs needs the tables itself, so the two steps must not be joined.
absl::Status PayloadTransportBroker::release_record_lease_(bool batch, const std::string& id) {
  const uint64_t lease_id = records_.with_tables([&](Tables& t) -> uint64_t {
    if (batch) {
      auto it = t.batches.find(id);
      // An unknown id gives 0, which stands for "no lease". Releasing a ref twice, or after it
      // expired, therefore ends in OK and changes nothing.
      return it == t.batches.end() ? 0 : it->second.lease_id;
    }
    auto it = t.payload_refs.find(id);
    return it == t.payload_refs.end() ? 0 : it->second.lease_id;
  });
  // The finalizer removes the record and ends what it held, as on expiry.
  if (lease_id != 0 && leases_ != nullptr) leases_->release_lease(lease_id);
  return absl::OkStatus();
}

// Finds the record by the signed id, so releasing needs the token and not just the id. Direction
// and operation are not asked for, as they govern use of the payload.
absl::Status PayloadTransportBroker::release_payload_ref(absl::string_view token) {
  if (!keys_ready(keys_)) {
    return absl::FailedPreconditionError("capability tokens are required for payload_ref transport");
  }
  // Expiry is not enforced, so a holder that finishes late can still release without an error. The
  // daemon's own id is passed as the issuer to match, since a record can be released only where it
  // is kept.
  MG_ASSIGN_OR_RETURN(
      const ::marrowgate::common::v1::CapabilityTokenEnvelope envelope,
      capability_token::verify(*keys_, std::string_view(token.data(), token.size()),
                               ::marrowgate::common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF,
                               /*enforce_expiry=*/false, daemon_id_, clock_()));
  PayloadRefScope scope;
  // The remaining scope fields are not examined: the id alone selects the lease, and an empty one
  // could match no record.
  if (!scope.ParseFromString(envelope.scope()) || scope.payload_id().empty()) {
    return absl::InvalidArgumentError("payload_ref scope is invalid");
  }
  return release_record_lease_(/*batch=*/false, scope.payload_id());
}

// The batch counterpart: another audience and scope type, and the transport id instead of the
// payload id. The flag passed on picks the batch table.
absl::Status PayloadTransportBroker::release_batch_payload_ref(absl::string_view token) {
  if (!keys_ready(keys_)) {
    return absl::FailedPreconditionError(
        "capability tokens are required for batch_payload_ref transport");
  }
  // As for a single ref, a token past its expiry is still accepted for release; if the sweep was
  // faster, the release finds no record and returns OK.
  MG_ASSIGN_OR_RETURN(
      const ::marrowgate::common::v1::CapabilityTokenEnvelope envelope,
      capability_token::verify(*keys_, std::string_view(token.data(), token.size()),
                               ::marrowgate::common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF,
                               /*enforce_expiry=*/false, daemon_id_, clock_()));
  BatchPayloadRefScope scope;
  if (!scope.ParseFromString(envelope.scope()) || scope.transport_id().empty()) {
    return absl::InvalidArgumentError("batch_payload_ref scope is invalid");
  }
  return release_record_lease_(/*batch=*/true, scope.transport_id());
}

}  // namespace marrowgate::daemon

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/store/components/communication_manager.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"
#include "daemon/service/models/body_descriptor.h"
#include "daemon/service/payload_transport/byte_artifact_loaders.h"
#include "daemon/service/payload_transport/payload_ref_claims.h"
#include "daemon/service/payload_transport/payload_transport_records.h"
#include "daemon/service/payload_transport/resolved_source_capability.h"
#include "daemon/state/byte_artifact_options.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace marrowgate::store::replica {
class ITensorRegistrar;
}  // namespace marrowgate::store::replica

namespace marrowgate::daemon {

class WorkerDirectoryCache;

// How a payload_ref is presented on a route: the portable credential that names its capability,
// and the token itself as raw forwardable evidence.
struct IssuerCredentialBundle {
  routed_authority::PortableParsedCredential credential;
  struct Evidence {
    // A projection of the credential that its issuer (or a relay) can check in its place.
    struct CanonicalProjection {
      std::string projection_kind;
      std::string projection_version;
      std::string projection_bytes;
      std::string projection_digest;
      std::string issuer_binding;
      std::optional<std::string> projection_authenticator;
    };
    // 0: the raw credential, 1: an issuer-verifiable projection, 2: a relay-attested projection.
    uint8_t kind = 0;
    std::optional<std::string> raw_credential;
    std::optional<CanonicalProjection> canonical_projection;
  };
  std::optional<Evidence> evidence;
};

// What a routed request's metadata says of its origin.
struct RoutedRequestMetadata {
  std::string root_request_id;
  std::optional<absl::Time> deadline;
  std::optional<std::string> trace_context;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> credential_binding_digest;
  uint32_t hop_budget_remaining = 0;
  uint32_t retry_attempt = 0;
};

// The wire forms of a native credential, evidence and metadata: closed sets by their label texts,
// times as timestamps (whole seconds toward the past, nanos the rest), optional parts only when
// present. Never fail.
void portable_parsed_credential_to_proto(const routed_authority::PortableParsedCredential& native,
                                         v2::PortableParsedCredential& message);
void forwardable_credential_evidence_to_proto(const IssuerCredentialBundle::Evidence& native,
                                              v2::ForwardableCredentialEvidence& message);
void routed_request_metadata_to_proto(const RoutedRequestMetadata& native,
                                      v2::RoutedRequestMetadata& message);

// The credential of a payload_ref with `claims` (its issuer, or `fallback_principal_id` when the
// claims name none), subject generation `generation` (0 reads as 1). Never fails.
IssuerCredentialBundle make_payload_ref_credential(absl::string_view fallback_principal_id,
                                                   const PayloadRefClaims& claims,
                                                   absl::string_view token, uint64_t generation);

// Hands the bytes of a body to another daemon by reference: the issuer keeps the bytes (a shared
// copy, or a BodyHandle on the body backing) in a record and gives the peer a signed capability
// token, a payload_ref for one body or a batch_payload_ref for a packed batch, which the peer
// presents to fetch the bytes in chunks. Every record is bounded by an operation lease of the
// session lifecycle manager whose finalizer undoes the issue (PayloadTransportRecords), and by
// its expiry: every issuance and lookup first sweeps the expired records of both tables.
//
// Expiry: a reference lives at most ref_ttl, less when the caller's `expires` is earlier (the
// infinite future sets no bound of the caller's); a deadline not after now is FailedPrecondition
// "payload_ref capability is already expired" (batch refs too).
//
// A live GET ref keeps a copy of the body's handle, never a copy of its bytes: its chunks are
// read through the handle, whose core keeps the backing until its last holder goes.
//
// Ids: 32 lower-case hexadecimal digits from the operating system's random source, unique across
// both tables.
//
// Thread-safety: every member may be called from any thread. The records' mutex is held only for
// the sweep with the id draw and for the insert; hashing, leases, the lifecycle kernel, token
// minting, retirements and unregistrations run without it.
//
// Lifetime: the session lifecycle manager, the lifecycle kernel, the communication manager and the
// store engine behind the bodies must outlive the broker (its destructor ends every live lease).
class PayloadTransportBroker {
 public:
  using Clock = std::function<absl::Time()>;

  // The daemon's payload transport settings, and what the broker works through.
  struct Options : PayloadTransportOptions {
    // The store engine's; registers exported memory with the communicator. May be null.
    std::shared_ptr<store::components::CommunicationManager> communication_manager;
    // Unregisters the keys of owned exports (a CommunicatorTensorRegistrar over the manager's
    // communicator). May be null: nothing is then unregistered.
    std::shared_ptr<store::replica::ITensorRegistrar> tensor_registrar;
    // This daemon's communicator endpoint id ("" while no node id is known). May be empty.
    std::function<std::string()> local_endpoint_id;
    // For channels to peer daemons (make_peer_channel_credentials); null: insecure.
    std::shared_ptr<grpc::ChannelCredentials> peer_channel_credentials;
    // The peer TLS settings name mutual authentication (a client CA): the hop the issuer route
    // reports is then daemon mutual auth.
    bool peer_mutual_tls = false;
  };

  struct IssuedBatchPayloadRef {
    BatchPayloadRefClaims claims;
    std::string token;
    uint64_t lease_id = 0;
  };

  // A matched payload_ref record, taken under the mutex: reads of it run without the lock and
  // share its bytes (or its body's handle) with the record, so a record ended meanwhile stays
  // readable until the snapshot goes.
  struct LocalPayloadRef {
    PayloadRefClaims claims;  // the record's
    IssuerCredentialBundle credential;
    std::shared_ptr<const std::string> inline_payload;
    BodyHandle body;
    BodyDescriptor descriptor;
    std::optional<store::runtime::ingestion::BackingIdentity> backing_identity;
    uint64_t backing_instance_generation = 0;
  };

  struct LocalBatchPayloadRef {
    BatchPayloadRefClaims claims;  // the record's
    std::shared_ptr<const std::string> payload;
    std::optional<store::components::CommunicationManager::BufferRegistration> export_registration;
    std::vector<std::shared_ptr<const void>> keep_alives;
  };

  // One served chunk: the matched record's claims (their payload_size is the total size).
  template <typename Claims>
  struct PayloadChunk {
    Claims claims;
    std::string chunk;
    bool eof = false;
  };

  // Stores its arguments; cannot fail. Null pointers make the operations that need them fail.
  // `daemon_id` becomes the issuer of every token.
  PayloadTransportBroker(std::string daemon_id, const capability_token::CapabilityTokenKeys* keys,
                         SessionLifecycleManager* leases, LifecycleKernel* kernel, Options options,
                         Clock clock = &absl::Now);
  PayloadTransportBroker(const PayloadTransportBroker&) = delete;
  PayloadTransportBroker& operator=(const PayloadTransportBroker&) = delete;

  const Options& options() const { return options_; }
  // Runs between a communicator export's issuance and the attach of its registration, where a
  // sweep or a released lease may end the record first.
  void set_before_export_attach_for_testing(std::function<void(const std::string&)> hook) {
    before_export_attach_ = std::move(hook);
  }
  const std::string& daemon_id() const { return daemon_id_; }
  // Whether a communicator export can be made at all (`segmented`: the segmented form too): the
  // options allow it and the attached communicator is initialized and present. Callers that plan
  // exports ask this so a plan never rests on a communicator the export would refuse.
  bool export_enabled(bool segmented) const;

  // The deadline of a reference issued at `now` with the caller's bound `expires`.
  absl::StatusOr<absl::Time> compute_ref_expiry(absl::Time now, absl::Time expires) const;

  // Inline-snapshot form: the record shares `payload` (never copied). Returns the token.
  absl::StatusOr<std::string> issue_payload_ref(absl::string_view artifact_id,
                                                std::shared_ptr<const std::string> payload,
                                                PayloadRefDirection direction,
                                                absl::string_view operation_id, absl::Time expires);
  // Live-backing form: the record holds a copy of `body` (one more holder of its backing).
  absl::StatusOr<std::string> issue_payload_ref(
      absl::string_view artifact_id, const BodyHandle& body, const BodyDescriptor& descriptor,
      const std::optional<store::runtime::ingestion::BackingIdentity>& backing_identity,
      uint64_t backing_instance_generation, PayloadRefDirection direction,
      absl::string_view operation_id, absl::Time expires);

  // A batch transport record over `manifest` (payload may be null: the bytes are then not held in
  // one buffer). No capability is registered for it; the record and its lease are its state.
  absl::StatusOr<IssuedBatchPayloadRef> issue_batch_payload_ref_record(
      const v2::BatchPayloadManifest& manifest, std::shared_ptr<const std::string> payload,
      PayloadRefDirection direction, absl::string_view operation_id, absl::Time expires,
      absl::string_view consumer_daemon_id);
  // The gRPC chunk-ref form: the payload is required. Returns the token.
  absl::StatusOr<std::string> issue_batch_payload_ref(const v2::BatchPayloadManifest& manifest,
                                                      std::shared_ptr<const std::string> payload,
                                                      PayloadRefDirection direction,
                                                      absl::string_view operation_id,
                                                      absl::Time expires,
                                                      absl::string_view consumer_daemon_id);

  // Ends an issued reference before its expiry by the token that names it: its lease is released
  // and its finalizer runs as on expiry. A token this broker did not sign (or not for this
  // audience) is InvalidArgument with the verification's text; a reference already gone is OK.
  absl::Status release_payload_ref(absl::string_view token);
  absl::Status release_batch_payload_ref(absl::string_view token);

  // A token of this broker's keys, of any issuer, unexpired at `now`, read into its claims
  // (digests in lower case). InvalidArgument "<ref> is required", "<ref> format is invalid",
  // "<ref> scope parse failed", "<ref> scope missing required fields"; FailedPrecondition
  // "capability tokens are required for <ref> transport"; the envelope check's own failure;
  // PermissionDenied "<ref> expired".
  absl::StatusOr<PayloadRefClaims> verify_payload_ref(absl::string_view token, absl::Time now) const;
  absl::StatusOr<BatchPayloadRefClaims> verify_batch_payload_ref(absl::string_view token,
                                                                 absl::Time now) const;

  // The record a payload_ref issued here names, matched against the token and the caller's
  // expectations (artifact id and operation id may be empty, direction unspecified: any).
  // NotFound "payload_ref is no longer valid" without a record; FailedPrecondition "payload_ref
  // ... mismatch" where token, caller and record disagree (digests compared in lower case).
  absl::StatusOr<LocalPayloadRef> lookup_local_payload_ref(absl::string_view token,
                                                           absl::string_view expected_artifact_id,
                                                           absl::Time now,
                                                           PayloadRefDirection expected_direction,
                                                           absl::string_view expected_operation_id);
  absl::StatusOr<LocalBatchPayloadRef> lookup_local_batch_payload_ref(
      absl::string_view token, absl::Time now, PayloadRefDirection expected_direction,
      absl::string_view expected_operation_id);

  // The issuer's side of the chunk calls: at most `max_bytes` (0: max_chunk_bytes) of the matched
  // payload from `offset`, capped at max_chunk_bytes and at the chunk response limit (readers
  // loop); an offset equal to the size gives an empty chunk with eof, one past it
  // "<ref> offset exceeds payload size". A live ref's bytes are read through its body's handle:
  // a body gone meanwhile fails the read. A batch without packed bytes: FailedPrecondition
  // "batch_payload_ref payload is unavailable".
  absl::StatusOr<PayloadChunk<PayloadRefClaims>> fetch_payload_ref_chunk(
      absl::string_view token, absl::string_view expected_artifact_id, absl::Time now,
      uint64_t offset, uint64_t max_bytes, PayloadRefDirection expected_direction,
      absl::string_view expected_operation_id);
  absl::StatusOr<PayloadChunk<BatchPayloadRefClaims>> fetch_batch_payload_ref_chunk(
      absl::string_view token, absl::Time now, uint64_t offset, uint64_t max_bytes,
      PayloadRefDirection expected_direction, absl::string_view expected_operation_id);

  struct OpenedBatchPayloadRef {
    BatchPayloadRefClaims claims;  // the record's for a local token, else the token's
    std::shared_ptr<const std::string> payload;  // payload_size bytes
    bool remote = false;
  };

  // The whole payload of a batch_payload_ref: the record's own bytes (shared) when this daemon
  // issued it (or it names no issuer), else fetched from the issuer, whose address `directory`
  // resolves within `deadline`, in one pass of chunk calls. The token's payload_size is bounded
  // by max_batch_payload_bytes when that is set (FailedPrecondition "batch_payload_ref
  // payload_size exceeds max_batch_payload_bytes", before any call); without a bound the buffer
  // grows as the chunks arrive. DataLoss when the fetched bytes differ from the token's size.
  absl::StatusOr<OpenedBatchPayloadRef> open_batch_payload_ref(
      WorkerDirectoryCache* directory, absl::Time now, PayloadRefDirection expected_direction,
      absl::Time deadline, absl::string_view own_daemon_id, absl::string_view token,
      absl::string_view operation_id);

  // The issuer's answer to a matched payload_ref: a ready_for_lowering reply of the
  // "immediate_lowering" / "issuer_validate" stage carrying where the bytes are.
  struct LoweredPayloadRef {
    routed_authority::AuthorityRef answered_by;  // issuer_daemon, the credential's principal
    std::string path_family;
    std::string stage_ref;
    std::shared_ptr<const ResolvedSourceCapability> capability;
  };

  // Immediate lowering of a matched ref: its credential validated by the lifecycle kernel (a use
  // guard held while the answer is built, released on every exit), then the routed form (the
  // token, read by chunk calls) or a local one (the inline bytes for a ref without a body or a GET
  // one that holds bytes, else the body through its handle), minted and checked, and counted in
  // mw_body_capability_resolution_total.
  absl::StatusOr<LoweredPayloadRef> lower_payload_ref(absl::string_view token,
                                                      const LocalPayloadRef& local, bool routed);

  // The issuer's side of a routed stage that the receiving daemon admitted (`request` as the
  // wire rules read it). ("immediate_lowering", "issuer_validate") is answered by
  // answer_immediate_lowering; any other pair is not this broker's (no reply).
  absl::StatusOr<std::optional<v2::OwnerStageReply>> route_authority_stage(
      const v2::RoutedAuthorityRequest& request, absl::Time now);
  // The raw token of the request's forwardable evidence, matched against its record with the
  // credential's claims; the request must name this record's issuer authority and carry its
  // credential (subject generation and expiry aside). Answers a ready_for_lowering reply whose
  // resolved source capability (the routed form: the token itself) is the JSON document.
  absl::StatusOr<v2::OwnerStageReply> answer_immediate_lowering(
      const v2::RoutedAuthorityRequest& request, absl::Time now);

  struct ResolveRequest {
    std::string expected_artifact_id;  // may be empty
    absl::Time now;
    absl::Time deadline = absl::InfiniteFuture();
    std::string own_daemon_id;
    std::string operation_id;  // may be empty
  };
  // Where a presented payload_ref's bytes can be read. A ref this daemon issued (or naming no
  // issuer) resolves through its record and immediate lowering; one of another daemon through
  // the issuer route.
  absl::StatusOr<ResolvedSourceCapability> resolve_payload_ref(
      WorkerDirectoryCache* directory, absl::string_view token,
      PayloadRefDirection expected_direction, const ResolveRequest& request);

  // The requester's side of the issuer route: asks the issuer of another daemon's ref (found in
  // `directory`) over RouteAuthorityStage to validate and lower it, admits the reply (echo, the
  // issuer's route unchanged, the reply channel, kind) and returns the capability it names, which
  // must carry the very token sent. Every outcome is counted in mw_routed_authority_path_total.
  absl::StatusOr<ResolvedSourceCapability> resolve_through_issuer_route(
      WorkerDirectoryCache* directory, absl::string_view token, const PayloadRefClaims& claims,
      const IssuerCredentialBundle& bundle, absl::Time now, absl::Time deadline);

  struct OpenedPayloadRefLoader {
    PayloadRefClaims claims;  // the token's
    std::unique_ptr<store::IArtifactLoader> loader;
    bool remote = false;
  };
  // A loader over a presented payload_ref, once resolved: over the local bytes (the body's
  // replica, or the inline copy) when this daemon issued it, else a loader that reads it from
  // its issuer (found in `directory`) chunk by chunk, every chunk verified and matched there.
  absl::StatusOr<OpenedPayloadRefLoader> open_payload_ref_loader(
      WorkerDirectoryCache* directory, PayloadRefDirection expected_direction,
      absl::string_view token, const ResolveRequest& request);

  // A batch payload exported for pull over the communicator: the issued record's claims and
  // token, and a copy of the registration attached to the record (which holds it).
  struct CommunicatorExport {
    BatchPayloadRefClaims claims;
    std::string batch_payload_ref;
    store::components::CommunicationManager::BufferRegistration registration;
    std::string registration_ownership;  // region realization only, else empty
    std::string mr_ownership;            // region realization only, else empty
    bool broker_owned_register = false;  // region realization only, else false
  };

  // One already exported body of a segmented_source export, in manifest entry order.
  struct SegmentedCommunicatorSource {
    uint8_t location_kind = 0;  // of the body's memory; 3 (host CPU) is the only one exported
    // Its export registration, location kind 3 for host memory (its owner's, never unregistered
    // by the broker).
    std::optional<store::components::CommunicationManager::BufferRegistration> export_registration;
    std::shared_ptr<const void> keep_alive;  // keeps the body and its registration alive
  };

  // One memory segment of a segmented_region_source export, in manifest entry order.
  struct SegmentedRegionSource {
    uint64_t data_address = 0;
    uint64_t length = 0;
    // The stable local backing the segment lies in, passed unchanged to the communication
    // manager (its keep-alive field is not read).
    store::components::CommunicationManager::StableLocalBackingDescriptor host_region;
    bool has_stable_backing = false;
    std::shared_ptr<const void> stable_backing_holder;
    std::shared_ptr<const void> keep_alive;
  };

  // The three communicator exports. Each checks that the communicator form is on (version >= 2,
  // both switches, a communication manager with a running communicator; the segmented ones also
  // segmented_communicator_export_enabled), the manifest, the sizes and a lifetime of at least
  // minimum_batch_transport_ttl, registers the memory (or takes the sources' registrations),
  // issues a batch_payload_ref record without a capability and attaches the registration and the
  // keep-alives to it. The record holds them: when it goes, the keys of a registration the broker
  // made are unregistered, then the keep-alives are dropped. No payload byte is copied.
  absl::StatusOr<CommunicatorExport> export_staged_slab_for_pull(
      const v2::BatchPayloadManifest& manifest, std::shared_ptr<const std::string> payload,
      PayloadRefDirection direction, absl::string_view operation_id, absl::Time expires,
      absl::string_view consumer_daemon_id);
  absl::StatusOr<CommunicatorExport> export_segmented_source_for_pull(
      const v2::BatchPayloadManifest& manifest, const SegmentedCommunicatorSource* sources,
      size_t count, PayloadRefDirection direction, absl::string_view operation_id,
      absl::Time expires, absl::string_view consumer_daemon_id);
  absl::StatusOr<CommunicatorExport> export_segmented_region_source_for_pull(
      const v2::BatchPayloadManifest& manifest, const SegmentedRegionSource* segments,
      size_t count, PayloadRefDirection direction, absl::string_view operation_id,
      absl::Time expires, absl::string_view consumer_daemon_id);

  // The registration's total of sizes: InvalidArgument "communicator export registration is
  // incomplete" without keys or with as many keys as sizes; OutOfRange "communicator export
  // registration exceeds uint64 range"; InvalidArgument "communicator export registration is
  // empty" for a total of 0.
  static absl::StatusOr<uint64_t> communicator_export_registration_bytes(
      const store::components::CommunicationManager::BufferRegistration& registration);

  // The communicator-source form of `exported` as a consumer reads it: its token, keys, sizes and
  // total, this daemon as producer (its communicator's port, `producer_host`, its endpoint id).
  v2::BatchPayloadCommunicatorSource communicator_source_of(const CommunicatorExport& exported,
                                                            absl::string_view producer_host) const;

  struct OpenBatchTransportRequest {
    absl::Time deadline = absl::InfiniteFuture();  // bounds worker-directory lookups
    std::string own_daemon_id;
    PayloadRefDirection expected_direction =
        ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;  // unspecified: any
    std::string operation_id;  // may be empty
  };
  // Its claims are the record's when this daemon produced it, else the token's.
  using OpenedBatchTransport = ::marrowgate::daemon::OpenedBatchTransport;
  // The consumer's side of a communicator-source transport: checked against its token, the
  // manifest and itself, then a source over this daemon's own record (its packed bytes, or its
  // exported buffers in place, kept alive by the source) when this daemon produced it, else a
  // RemoteKeySource that pulls the producer's registered buffers through the communicator (the
  // producer's endpoint completed from `directory` where the transport leaves it out).
  absl::StatusOr<OpenedBatchTransport> open_batch_communicator_source(
      WorkerDirectoryCache* directory, absl::Time now, const v2::BatchPayloadTransport& transport,
      const OpenBatchTransportRequest& request);

  // Drops the records expired at `now` (not strictly before their expiry): ends what they held
  // after the mutex is released, unregistering an owned export's keys before its keep-alives go.
  void sweep_expired(absl::Time now);

  // The record tables (the chunk fetch and the exports read and change them).
  PayloadTransportRecords& records() { return records_; }

 private:
  struct Lowered {
    PayloadRefRecord record;
    LifecycleKernel::CapabilitySubject subject;
  };

  // Sweeps at `now` and draws an id unused in both tables, under the records' mutex.
  absl::StatusOr<std::string> sweep_and_new_id_(absl::Time now);
  // Lease, capability, record and token of a payload_ref whose record `lowered` holds.
  absl::StatusOr<std::string> finish_payload_ref_(Lowered lowered, absl::Time now);
  absl::Status release_record_lease_(bool batch, const std::string& id);
  // Step 1 of every export: the communicator form is on (`segmented`: that form too).
  absl::Status check_export_enabled_(bool segmented) const;
  // Steps 3 and 5: the manifest, and the deadline of the record (at least the minimum lifetime).
  absl::Status check_export_lifetime_(absl::Time expires) const;
  // Attaches `registration` and `keep_alives` to the issued record under the mutex. When the
  // record is gone: an owned registration's keys are unregistered (only the region form logs a
  // key that would not go), the lease is released after the mutex, and NotFound `missing` is
  // returned.
  absl::Status attach_export_(const IssuedBatchPayloadRef& issued,
                              const store::components::CommunicationManager::BufferRegistration&
                                  registration,
                              std::vector<std::shared_ptr<const void>> keep_alives, bool owned,
                              bool log_unregister_failures, absl::string_view missing);
  void unregister_keys_(const std::vector<std::string>& keys, bool log_failures) const;
  // The issuer route's call of the issuer at `address`: its status read and its owner-stage reply
  // admitted against the issuer's route as it was when the stage went out and as it is now.
  absl::StatusOr<v2::OwnerStageReply> stage_at_issuer_(WorkerDirectoryCache* directory,
                                                       const v2::RoutedAuthorityRequest& request,
                                                       const routed_authority::AuthorityRef& issuer,
                                                       const std::string& address,
                                                       absl::Duration budget) const;
  // The two roads of open_batch_communicator_source once the transport passed its checks: a
  // source over this daemon's own record, or one that pulls the producer's buffers.
  absl::StatusOr<OpenedBatchTransport> open_local_communicator_source_(
      const v2::BatchPayloadCommunicatorSource& source, const BatchPayloadRefClaims& claims,
      const OpenBatchTransportRequest& request, absl::Time now, const std::string& direction_text);
  absl::StatusOr<OpenedBatchTransport> open_remote_communicator_source_(
      WorkerDirectoryCache* directory, absl::Time now,
      const v2::BatchPayloadCommunicatorSource& source, BatchPayloadRefClaims claims,
      const OpenBatchTransportRequest& request, const std::string& direction_text,
      absl::Time started) const;

  const std::string daemon_id_;
  const capability_token::CapabilityTokenKeys* const keys_;
  SessionLifecycleManager* const leases_;
  LifecycleKernel* const kernel_;
  const Options options_;
  const Clock clock_;
  std::function<void(const std::string& transport_id)> before_export_attach_;
  PayloadTransportRecords records_;
};

// The whole content of `source`, read from offset 0 in steps of at most `step_bytes` (0: 1 MiB)
// into a buffer that grows as the bytes arrive (never sized up front from a size a peer claims).
// DataLoss "payload_ref fetch returned empty payload" for an empty source, "payload_ref fetch
// terminated before expected size" when a read returns nothing before the end; ResourceExhausted
// when the buffer cannot grow; the source's failures unchanged.
absl::StatusOr<std::string> read_source_fully(store::loader::SeekableSource& source,
                                              uint64_t step_bytes);

// "backing:" + backing id + "|" + artifact id + "|" + view id + "|" + device kind + "|" + device
// index + "|" + device uuid + "|" + replica number: the capability subject of a live payload_ref.
std::string backing_subject_id(const store::runtime::ingestion::BackingIdentity& identity);

}  // namespace marrowgate::daemon

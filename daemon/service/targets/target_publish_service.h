#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/process_owner.h"
#include "daemon/service/targets/target_publication_registry.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/routed_authority_records.h"
#include "grpcpp/support/status.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::store::replica {
class GpuUuidRegistry;
}  // namespace marrowgate::store::replica

namespace marrowgate::daemon {

class BindingRegistry;
class LifecycleKernel;
class LipManager;
class RpcContext;
class SessionLifecycleManager;
class WorkerIdentity;

// Publishes, as a replica of this daemon, GPU memory that a client filled with the current value
// of one of its bindings: the memory is leased in place as a routable lease-in-place lease (peers
// read it straight from the client's allocation), registered with the Global Store, tied to the
// client's process and recorded as published in the target publication registry. The owned
// binding service mints the right (a registry record and a capability token of audience 7, bound
// to this daemon as issuer); the client presents the token to PublishTargetReplica, to
// StartPublishTargetReplica (the same work as an operation run on the CPU executor), or walks
// the routed-authority path "gate_continue_then_adopt".
//
// Who may publish: the token is the proof. It is checked as received (constant-time tag, audience,
// expiry, this daemon as issuer; a daemon without a kernel identity refuses every token) and must
// match the stored record and the live binding; the request's owner_pid is a consistency check
// only, and the scope's pid is the lifetime of the publication (its use lease).
//
// Lifetime: an unpublished record ends with its operation lease (300 s) or by retirement; a
// published one when the owner's process exits or its use lease is released (mark the replica
// unavailable, deactivate the publication, revoke the lease, whatever the earlier steps said).
//
// Thread-safety: the service keeps no lock of its own; the registry, the tracker of started
// publishes and every collaborator guard themselves. Lease finalizers and started publishes hold
// the service's shared state (never the service), so they stay safe when they outlive it; the
// collaborators in the Dep belong to the daemon kernel, which outlives them all.
class TargetPublishService {
 public:
  using Record = TargetPublicationRegistry::Record;
  using Clock = std::function<absl::Time()>;

  struct Dep {
    LipManager* lip_manager = nullptr;
    BindingRegistry* binding_registry = nullptr;
    const store::replica::GpuUuidRegistry* gpu_uuid_registry = nullptr;  // null: the process's
    WorkerIdentity* worker_identity = nullptr;
    SessionLifecycleManager* session_lifecycle = nullptr;
    LifecycleKernel* lifecycle_kernel = nullptr;
    common::AsyncRuntime* runtime = nullptr;  // null: started publishes are refused
    const std::atomic<bool>* shutting_down = nullptr;
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;
    uint32_t max_concurrency = 1;  // sent with the registration; 0 is sent as 1
    std::function<absl::Status()> after_register_hook;  // may be empty
    bool progressive_coverage_enabled = false;
    // The coverage a publication reports says its bytes are verified: with this set it is
    // reported only once the binding value's bytes were checked against their content address.
    bool progressive_coverage_requires_verification = true;
    std::string daemon_id;  // for coverage when the kernel identity is empty
    std::string daemon_session_id;
    // The keys publication tokens are signed with; null: every token is refused.
    const capability_token::CapabilityTokenKeys* capability_keys = nullptr;
    Clock clock = &absl::Now;
  };

  // A statement of the caller about its own process that the token must confirm.
  struct LocalObservation {
    std::string name;
    std::string value;
  };
  static constexpr char kOwnerPidObservation[] = "target_publication_owner_pid_assertion";

  struct VerifiedPublicationToken {
    common::v1::CapabilityTokenEnvelope envelope;
    common::v1::BindingCurrentValuePublicationScope scope;
    common::v1::ByteSpaceRef byte_space;  // normalized
    routed_authority::PortableParsedCredential credential;
    std::string raw_credential;  // the token as presented (the forwardable evidence)
    std::vector<LocalObservation> observations;
  };

  struct TargetPublicationFrontDoorContext {
    Record record;
    common::v1::BindingCurrentValuePublicationScope scope;
    common::v1::ByteSpaceRef byte_space;
    routed_authority::PortableParsedCredential credential;  // refreshed from the record
    bool evidence_present = true;
    int32_t evidence_kind = daemon::v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL;
    std::string raw_credential;
    std::vector<LocalObservation> observations;
  };

  // The operation ids of started publishes running on this daemon: one run per id.
  class PublishOperationTracker {
   public:
    // False when the id is running already.
    bool insert(const std::string& operation_id);
    void erase(const std::string& operation_id);
    bool contains(const std::string& operation_id) const;
    size_t size() const;

   private:
    mutable absl::Mutex mu_;
    absl::flat_hash_set<std::string> running_ ABSL_GUARDED_BY(mu_);
  };

  enum class Currentness : uint8_t { kCurrent = 0, kStale = 1, kOwnerLost = 2, kMissing = 3 };

  // What outlives the service where needed: the Dep, the registry, the tracker and the key of
  // the workflow gate's claims.
  struct Shared;

  explicit TargetPublishService(Dep dep);
  ~TargetPublishService();
  TargetPublishService(const TargetPublishService&) = delete;
  TargetPublishService& operator=(const TargetPublishService&) = delete;

  // 300 seconds: the life of a publication token and of its unpublished record.
  static absl::Duration default_target_publication_ttl() { return absl::Seconds(300); }

  // Stores a minted publication under an operation lease of its remaining life and registers its
  // capability. AlreadyExists "publication_id already exists" for an id held already; the lease
  // manager's error for a record already expired; the kernel's error (the record and the lease
  // undone) for a capability it refuses.
  absl::StatusOr<Record> remember_target_publication(Record record);
  // Takes the publication out (record, binding marker, capability); with `release_lease` also its
  // operation lease and, once published, the owner's use lease, whose finalizer withdraws the
  // replica. NotFound "publication is not active" when it is not held.
  absl::Status retire_target_publication(std::string_view publication_id, std::string_view reason,
                                         bool release_lease);
  absl::StatusOr<TargetPublicationFrontDoorContext> authorize_publish_request(
      const daemon::v2::PublishTargetReplicaRequest& request, absl::Time now) const;

  grpc::Status publish_target_replica(RpcContext& context,
                                      const daemon::v2::PublishTargetReplicaRequest& request,
                                      daemon::v2::PublishTargetReplicaResponse& response);
  grpc::Status start_publish_target_replica(RpcContext& context,
                                            const daemon::v2::PublishTargetReplicaRequest& request,
                                            daemon::v2::StartPublishTargetReplicaResponse& response);

  // The path family "gate_continue_then_adopt" (stages "workflow_gate" and "issuer_validate") on
  // an admitted routed request: an error, OK without a reply for a stage it does not answer, or
  // OK with the owner stage reply. The workflow gate's admission claim is authenticated with a key
  // of this run, so only this daemon's own gate admits at its issuer stage.
  absl::StatusOr<std::optional<daemon::v2::OwnerStageReply>> route_authority_stage(
      const daemon::v2::RoutedAuthorityRequest& request, absl::Time now);

  // Whether a publish operation the operation queries return still belongs to a live, current
  // publication. OK for operations of other kinds.
  absl::Status validate_publish_operation(const operation::v1::OperationRef& ref,
                                          absl::Time now) const;

  const std::shared_ptr<TargetPublicationRegistry>& registry() const;
  const PublishOperationTracker& tracker() const;

 private:
  // What the front door both forms share hands on: the context, the use guard it took (empty when
  // it took none) and, for a refusal after the guard, which check refused.
  struct AdmittedPublish {
    enum class Reject { kNone, kScope, kBinding, kOwnerLoss, kStale };
    TargetPublicationFrontDoorContext context;
    std::string use_guard_id;
    std::string capability_id;
    Reject reject = Reject::kNone;
  };
  grpc::Status admit_publish_(RpcContext& context,
                              const daemon::v2::PublishTargetReplicaRequest& request, bool started,
                              AdmittedPublish& out);

  // The issuer stage's check of the workflow gate's claim: kind, provenance, payload, authorities,
  // root request, path, edge, then its authenticator over the presented token and its expiry.
  absl::Status check_gate_claim_(const daemon::v2::RoutedAuthorityRequest& request,
                                 const daemon::v2::AuthorityRef& minted_by,
                                 const daemon::v2::AuthorityRef& audience, std::string_view token,
                                 absl::Time now) const;

  const std::shared_ptr<Shared> shared_;
};

// The checks of publication tokens and records, shared by the publish paths and the gate.
namespace target_publication {

using Record = TargetPublicationRegistry::Record;
using VerifiedPublicationToken = TargetPublishService::VerifiedPublicationToken;
using LocalObservation = TargetPublishService::LocalObservation;
using Currentness = TargetPublishService::Currentness;

std::vector<LocalObservation> make_local_observations(
    const daemon::v2::PublishTargetReplicaRequest& request);

// The token as received, checked in this order: present; keys configured (FailedPrecondition
// "capability tokens not configured"); an issuer to expect (FailedPrecondition: a daemon without
// a kernel identity verifies no token); capability_token::verify with audience 7, the expiry and
// the issuer; the scope parses; each observation is confirmed by the scope (PermissionDenied
// "owner_pid mismatch for binding_current_value_publication_token"); the byte space normalizes.
absl::StatusOr<VerifiedPublicationToken> verify_publication_token(
    const capability_token::CapabilityTokenKeys* keys, std::string_view token, absl::Time now,
    std::string_view expected_issuer, const std::vector<LocalObservation>& observations);

// Unspecified and canonical give canonical without an id; a view needs its id.
absl::StatusOr<common::v1::ByteSpaceRef> normalize_byte_space(const common::v1::ByteSpaceRef& space);
absl::Status check_request_against_token(const daemon::v2::PublishTargetReplicaRequest& request,
                                         const VerifiedPublicationToken& token);
// The credential's binding key, generation and operation claim as the record holds them.
void refresh_portable_credential(const Record& record,
                                 routed_authority::PortableParsedCredential& credential);
absl::Status check_token_scope_against_record(
    const Record& record, const common::v1::BindingCurrentValuePublicationScope& scope,
    const common::v1::ByteSpaceRef& byte_space);
// The live binding still holds the value the scope names, unpublished by any other publication.
// On success `owner`, when given, receives the binding's owner: the process the publication's
// leases belong to (the scope's pid alone could name a process that took a dead owner's pid).
absl::Status check_binding_for_publication(
    BindingRegistry* bindings, std::string_view publication_id,
    const common::v1::BindingCurrentValuePublicationScope& scope,
    common::ProcessOwner* owner = nullptr);
std::pair<Currentness, std::optional<Record>> classify_publication_currentness(
    const TargetPublicationRegistry& registry, const Record& record, absl::Time now);
// Fills a missing (or id-less) owner with the default owner of the record.
void ensure_publication_defaults(Record& record);
// Takes the record out, clears the binding's marker and revokes the capability. FailedPrecondition
// "target publication registry unavailable" without a registry; NotFound "publication is not
// active". A failed revocation is returned after the record has left.
absl::StatusOr<Record> deactivate_target_publication(TargetPublicationRegistry* registry,
                                                     LifecycleKernel* kernel,
                                                     BindingRegistry* bindings,
                                                     std::string_view publication_id,
                                                     std::string_view reason);
// Removes the binding's publication marker when it names this record's publication.
void clear_binding_publication_marker(BindingRegistry* bindings, const Record& record);

// The operation of a publication's publish: "publish-target:" + publication id.
operation::v1::OperationRef make_publish_operation_ref(const Record& record);
daemon::v2::AuthorityAttachmentRef make_publication_attachment_ref(const Record& record);
// A FAILED or CANCELLED operation's status as a status (its error's code name, in one case, picks
// the code; anything else is Unknown).
absl::Status operation_status_to_status(const operation::v1::OperationStatus& status);
operation::v1::OperationStatus make_operation_status(operation::v1::OperationState state,
                                                     std::string message,
                                                     const absl::Status& status,
                                                     const google::protobuf::Any* result);

}  // namespace target_publication

}  // namespace marrowgate::daemon

// Publication tokens and records: remembering and retiring a publication, verifying a token,
// and the checks of a token against the stored record and the live binding.
//
// The lease that bounds an unpublished record ends it (erase, then revoke its capability) only
// while the record is still the one that lease was taken for: a publication id remembered twice,
// or remembered again after its record left, is never ended by another record's lease.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "daemon/service/targets/target_publish_service.h"
#include "daemon/service/targets/target_publish_service_internal.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/sessions/session_lifecycle.h"

namespace marrowgate::daemon {

namespace ra = routed_authority;
using common::v1::BindingCurrentValuePublicationScope;
using common::v1::ByteSpaceRef;

// Empty when no worker identity is wired in. verify_publication_token refuses an empty issuer, so
// in that state no token gets through authorize_publish_request. The same string becomes the route
// principal of a registered capability, which keeps token and capability addresses in agreement.
std::string TargetPublishService::Shared::kernel_identity() const {
  return dep.worker_identity != nullptr ? dep.worker_identity->kernel_identity() : std::string();
}

namespace target_publication {
namespace {

constexpr char kToken[] = "binding_current_value_publication_token";

// Used where a token disagrees with the request or with the stored record. binding_mismatch below
// has the same status code but a different text, so the message tells which side disagreed.
absl::Status token_mismatch(absl::string_view what) {
  return absl::FailedPreconditionError(
      absl::StrCat(what, " mismatch for binding_current_value_publication_token"));
}
absl::Status binding_mismatch(absl::string_view what) {
  return absl::FailedPreconditionError(
      absl::StrCat(what, " mismatch for binding current value publication"));
}

// Which selection fields differ: none, the fields, or only the names.
enum class SelectionDiff { kSame, kFields, kNames };
// Names are compared by position, so order matters: [a, b] against [b, a] gives kNames. A
// different count is caught with the scalar fields, so [a] against [a, b] gives kFields, and that
// count check is also what keeps the loop's index within b.
SelectionDiff compare_selections(const common::v1::ArtifactSelection& a,
                                 const common::v1::ArtifactSelection& b) {
  if (a.artifact_id() != b.artifact_id() || a.view_id() != b.view_id() ||
      a.logical_layout_hash() != b.logical_layout_hash() ||
      a.selection_hash() != b.selection_hash() || a.view_subset_hash() != b.view_subset_hash() ||
      a.tensor_names_size() != b.tensor_names_size()) {
    return SelectionDiff::kFields;
  }
  for (int i = 0; i < a.tensor_names_size(); ++i) {
    if (a.tensor_names(i) != b.tensor_names(i)) return SelectionDiff::kNames;
  }
  return SelectionDiff::kSame;
}

}  // namespace

// Turns what the client reports about itself into name and value pairs that
// verify_publication_token compares with the signed scope. An unset owner_pid yields no pair, so
// no pid comparison happens at that step; a field explicitly set to 0 still yields "0" and is
// compared.
std::vector<LocalObservation> make_local_observations(const v2::PublishTargetReplicaRequest& request) {
  std::vector<LocalObservation> out;
  if (request.has_owner_pid()) {
    out.push_back({TargetPublishService::kOwnerPidObservation, absl::StrCat(request.owner_pid())});
  }
  return out;
}

// Reduces a byte space to one form per meaning, so that callers can compare kind and id directly.
// Unspecified and canonical both become canonical with no id, even if the input carried one; a
// view keeps its id and must have one. Any other kind is refused rather than treated as canonical.
absl::StatusOr<ByteSpaceRef> normalize_byte_space(const ByteSpaceRef& space) {
  ByteSpaceRef out;
  switch (space.kind()) {
    case common::v1::BYTE_SPACE_KIND_UNSPECIFIED:
    case common::v1::BYTE_SPACE_KIND_CANONICAL:
      out.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
      return out;
    case common::v1::BYTE_SPACE_KIND_VIEW:
      if (space.id().empty()) return absl::InvalidArgumentError("byte_space VIEW requires id");
      out.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
      out.set_id(space.id());
      return out;
    default:
      return absl::InvalidArgumentError("unsupported byte_space kind");
  }
}

// Checks a token without consulting the registry: signature, audience, expiry and issuer through
// capability_token::verify, then the scope and the client's observations. The result carries a
// credential whose generation is provisional until refresh_portable_credential has seen the
// record. An empty token is an invalid argument, while absent keys or identity are failed
// preconditions of the daemon.
absl::StatusOr<VerifiedPublicationToken> verify_publication_token(
    const capability_token::CapabilityTokenKeys* keys, std::string_view token, absl::Time now,
    std::string_view expected_issuer, const std::vector<LocalObservation>& observations) {
  if (token.empty()) return absl::InvalidArgumentError(absl::StrCat(kToken, " is required"));
  if (keys == nullptr || !capability_token::keys_configured(*keys)) {
    return absl::FailedPreconditionError("capability tokens not configured");
  }
  // capability_token::verify compares no issuer when none is expected: a daemon that does not
  // know its own identity would accept another daemon's tokens.
  if (expected_issuer.empty()) {
    return absl::FailedPreconditionError(
        "daemon identity unavailable; binding_current_value_publication_token cannot be verified");
  }
  VerifiedPublicationToken out;
  MG_ASSIGN_OR_RETURN(
      out.envelope,
      capability_token::verify(*keys, token,
                               common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION,
                               /*enforce_expiry=*/true, expected_issuer, now));
  // The scope is parsed only after verify has accepted the envelope, so every field read from here
  // on comes from a verified token.
  if (!out.scope.ParseFromString(out.envelope.scope())) {
    return absl::InvalidArgumentError(absl::StrCat(kToken, " scope parse failed"));
  }
  // Observation values are text, so the pid in the scope is formatted the same way before
  // comparing: 4321 becomes "4321". An unknown name is an error and not skipped, so a new kind of
  // observation needs a branch here before make_local_observations may emit it.
  for (const LocalObservation& o : observations) {
    if (o.name != TargetPublishService::kOwnerPidObservation) {
      return absl::InvalidArgumentError(
          absl::StrCat("unsupported target_publication local observation: ", o.name));
    }
    if (o.value != absl::StrCat(out.scope.owner_pid())) {
      return absl::PermissionDeniedError(absl::StrCat("owner_pid mismatch for ", kToken));
    }
  }
  MG_ASSIGN_OR_RETURN(out.byte_space, normalize_byte_space(out.scope.byte_space()));

  // These address fields must stay equal to the ones publication_capability registers: same
  // principal kind, family, binding space and key kind, with the publication id as key. The
  // credential is address derived, so changing one side alone would make a token name a different
  // address from its capability.
  ra::PortableParsedCredential& c = out.credential;
  c.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
  c.address.route_principal_id = out.envelope.issuer_daemon_id();
  c.address.family = ra::RouteFamily::kPublish;
  c.address.binding_space = ra::BindingSpace::kPublication;
  c.address.binding_key_kind = ra::BindingKeyKind::kPublicationId;
  c.address.binding_key = out.scope.publication_id();
  // The token alone does not tell the record's generation, so the lowest value used for an address
  // stands here until refresh_portable_credential overwrites it.
  c.address.subject_generation = 1;
  c.front_door_kind = ra::FrontDoorKind::kBindingCurrentValuePublicationToken;
  c.credential_expires_at = absl::FromUnixMillis(static_cast<int64_t>(out.envelope.expires_at_ms()));
  c.binding_mode = ra::BindingMode::kAddressDerived;
  c.portable_constraint_claims.artifact_id = out.scope.selection().artifact_id();
  c.portable_constraint_claims.operation_id = out.scope.operation_id();
  out.raw_credential = std::string(token);
  out.observations = observations;
  return out;
}

// Compares the request's own fields with the token before any registry lookup. The request's byte
// space is normalized first because the token's already is: an unspecified space in the request
// therefore matches a canonical one in the token.
absl::Status check_request_against_token(const v2::PublishTargetReplicaRequest& request,
                                         const VerifiedPublicationToken& token) {
  MG_ASSIGN_OR_RETURN(const ByteSpaceRef space, normalize_byte_space(request.byte_space()));
  if (space.kind() != token.byte_space.kind() || space.id() != token.byte_space.id()) {
    return absl::InvalidArgumentError(absl::StrCat("byte_space does not match ", kToken));
  }
  // The operation id binds only when the token names one. Then the request must repeat it: leaving
  // it out is an invalid argument, and giving another one is a mismatch. A token with no operation
  // id places no demand on the request's.
  if (!token.scope.operation_id().empty()) {
    if (!request.has_operation_id() || request.operation_id().empty()) {
      return absl::InvalidArgumentError(absl::StrCat("operation_id is required for ", kToken));
    }
    if (request.operation_id() != token.scope.operation_id()) return token_mismatch("operation_id");
  }
  if (token.scope.publication_id().empty()) {
    return absl::InvalidArgumentError(absl::StrCat(kToken, " missing publication_id"));
  }
  return absl::OkStatus();
}

// Replaces the provisional address parts with those of the stored record. Generation 0 is raised
// to 1, as in publication_capability, so both sides name the same generation: 0 gives 1 on each, 7
// stays 7. The operation id also comes from the record, which may have one where the token has
// none.
void refresh_portable_credential(const Record& record, ra::PortableParsedCredential& credential) {
  credential.address.binding_key = record.publication_id;
  credential.address.subject_generation = std::max<uint64_t>(1, record.generation);
  credential.portable_constraint_claims.operation_id = record.operation_id;
}

// Compares each identity field of the token's scope with the record stored under its publication
// id, then checks that the selection can be published in this byte space. `byte_space` must be the
// normalized form, because it enters the target key and is compared with the record's by kind and
// id.
absl::Status check_token_scope_against_record(const Record& record,
                                              const BindingCurrentValuePublicationScope& scope,
                                              const ByteSpaceRef& byte_space) {
  // The target key is rebuilt from the token's scope, so a record that was stored for another
  // selection, byte space, layout or device fails here first. The single comparisons that follow
  // name the differing field and cover what the key is not built from, such as the owner and the
  // binding.
  if (record.target_key != make_publication_target_key(scope.selection(), byte_space,
                                                       scope.target_layout_hash(),
                                                       scope.device_uuid())) {
    return token_mismatch("publication target");
  }
  if (record.device_uuid != scope.device_uuid()) return token_mismatch("device_uuid");
  if (record.owner_pid != scope.owner_pid()) return token_mismatch("owner_pid");
  if (record.daemon_id != scope.daemon_id()) return token_mismatch("daemon_id");
  if (record.daemon_session_id != scope.daemon_session_id()) {
    return token_mismatch("daemon_session_id");
  }
  if (record.binding_id != scope.binding_id()) return token_mismatch("binding_id");
  if (record.binding_layout_id != scope.binding_layout_id()) {
    return token_mismatch("binding_layout_id");
  }
  if (record.binding_value_id != scope.binding_value_id()) return token_mismatch("binding_value_id");
  if (record.seal_generation != scope.seal_generation()) return token_mismatch("seal_generation");
  if (record.target_layout_hash != scope.target_layout_hash()) {
    return token_mismatch("target_layout_hash");
  }
  if (record.byte_space.kind() != byte_space.kind() || record.byte_space.id() != byte_space.id()) {
    return token_mismatch("byte_space");
  }
  // An operation id missing from the token is no mismatch, even if the record has one; the
  // record's id is then the one that reaches the credential.
  if (!scope.operation_id().empty() && scope.operation_id() != record.operation_id) {
    return token_mismatch("stored operation_id");
  }
  switch (compare_selections(record.selection, scope.selection())) {
    case SelectionDiff::kFields:
      return token_mismatch("selection");
    case SelectionDiff::kNames:
      return token_mismatch("selection tensor_names");
    case SelectionDiff::kSame:
      break;
  }
  const common::v1::ArtifactSelection& sel = scope.selection();
  // A whole value names no tensors and no view subset, and may be published in either byte space.
  // A selection of two named tensors is refused in canonical space and accepted in a view space
  // that has an id.
  const bool whole = sel.tensor_names().empty() && sel.view_subset_hash().empty();
  const bool view_space =
      byte_space.kind() == common::v1::BYTE_SPACE_KIND_VIEW && !byte_space.id().empty();
  if (!whole && !view_space) {
    return absl::FailedPreconditionError(
        "selection is not publishable (packed or subset requires view byte-space)");
  }
  // Equality with the record does not show that a field is filled, since two empty ids compare
  // equal. These last checks reject a token and record that agree only because both lack the
  // artifact or the binding identity; a seal generation of 0 counts as missing.
  if (sel.artifact_id().empty()) {
    return absl::InvalidArgumentError(absl::StrCat("artifact_id missing from ", kToken));
  }
  if (scope.binding_id().empty() || scope.binding_layout_id().empty() ||
      scope.binding_value_id().empty() || scope.seal_generation() == 0) {
    return absl::InvalidArgumentError(absl::StrCat("binding identity missing from ", kToken));
  }
  return absl::OkStatus();
}

// Compares the token's scope with the binding as it is now, where check_token_scope_against_record
// compares it with what was stored. `owner` may be null and is written only on success, so a
// caller must not read it after an error.
absl::Status check_binding_for_publication(BindingRegistry* bindings,
                                           std::string_view publication_id,
                                           const BindingCurrentValuePublicationScope& scope,
                                           common::ProcessOwner* owner) {
  if (bindings == nullptr) return absl::FailedPreconditionError("binding registry unavailable");
  MG_ASSIGN_OR_RETURN(const BindingRegistry::RecordHandle binding,
                      bindings->find(scope.binding_id()));
  // Held to the end of the function, so every field is read from one state of the binding: the
  // value id, the seal generation and the publication marker cannot come from two different
  // values. The result describes that moment only; the binding may change once the lock is
  // released.
  absl::MutexLock lock(&binding->mu);
  if (binding->closed) return absl::FailedPreconditionError("binding is closed");
  if (binding->retired) return absl::FailedPreconditionError("binding is retired");
  if (binding->state != v2::BINDING_STATE_READY_ARTIFACT) {
    return absl::FailedPreconditionError("binding current value is not artifact-backed");
  }
  if (binding->binding_layout_id != scope.binding_layout_id()) {
    return binding_mismatch("binding_layout_id");
  }
  if (binding->binding_value_id != scope.binding_value_id()) {
    return binding_mismatch("binding_value_id");
  }
  if (binding->seal_generation != scope.seal_generation()) return binding_mismatch("seal_generation");
  if (binding->owner_pid != scope.owner_pid()) return binding_mismatch("owner_pid");
  if (binding->daemon_id != scope.daemon_id()) return binding_mismatch("daemon_id");
  if (binding->daemon_session_id != scope.daemon_session_id()) {
    return binding_mismatch("daemon_session_id");
  }
  if (binding->device_uuid != scope.device_uuid()) return binding_mismatch("device_uuid");
  if (binding->target_layout_hash != scope.target_layout_hash()) {
    return binding_mismatch("target_layout_hash");
  }
  // An empty source artifact is refused by itself, because it would otherwise equal an empty
  // artifact id in the scope.
  if (binding->source_artifact_id.empty() ||
      binding->source_artifact_id != scope.selection().artifact_id()) {
    return binding_mismatch("artifact_id");
  }
  // The binding's selection as its publication names it: a whole value is published in its
  // canonical form, which a client may not have named it by (a bare artifact id); compared as
  // given, the daemon's own token was refused for that binding.
  common::v1::ArtifactSelection published = binding->selection;
  // Only a whole value with index bytes is rewritten. A subset, or a value without an index, is
  // compared with the selection as the binding holds it. An index that cannot be rebuilt is
  // reported as a selection mismatch, since there is then no canonical form to compare with.
  if (publishes_whole_value(published) && !binding->value_index_bytes.empty()) {
    absl::StatusOr<std::string> index =
        store::loader::rebuild_canonical_index(binding->value_index_bytes);
    if (!index.ok()) return binding_mismatch("selection");
    published = make_canonical_publication_selection(binding->source_artifact_id, *index);
  }
  switch (compare_selections(published, scope.selection())) {
    case SelectionDiff::kFields:
      return binding_mismatch("selection");
    case SelectionDiff::kNames:
      return binding_mismatch("selection tensor_names");
    case SelectionDiff::kSame:
      break;
  }
  // The caller's own publication id is passed along so that a publication can be told apart from a
  // different one that already holds this value. It runs last, so a token that does not fit the
  // binding gets its mismatch rather than advice to retire.
  if (current_value_published_elsewhere(*binding, publication_id)) {
    return absl::FailedPreconditionError(
        "binding current value is already published; call retire() first");
  }
  if (owner != nullptr) *owner = binding->owner();
  return absl::OkStatus();
}

// Asks who holds the record's target now. The same publication id is current whatever the
// generations say. Otherwise generations decide: a record of generation 3 against a holder of
// generation 5 has lost ownership, while 5 against 5, or 6 against 5, is stale. The holder is
// returned too, except when there is none.
std::pair<Currentness, std::optional<Record>> classify_publication_currentness(
    const TargetPublicationRegistry& registry, const Record& record, absl::Time now) {
  std::optional<Record> current = registry.find_active_for_target(record.target_key, now, true);
  if (!current.has_value()) return {Currentness::kMissing, std::nullopt};
  if (current->publication_id == record.publication_id) return {Currentness::kCurrent, current};
  if (record.generation < current->generation) return {Currentness::kOwnerLost, current};
  return {Currentness::kStale, current};
}

// An owner with a non-empty id is kept untouched. An absent owner, or one with an empty id, is
// replaced as a whole, so other fields set on such an owner are lost. The publication then owns
// itself under its own id, which publication_capability later copies into the capability's note.
void ensure_publication_defaults(Record& record) {
  if (record.owner.has_value() && !record.owner->owner_id.empty()) return;
  WorkflowOwner owner;
  owner.owner_kind = 0;
  owner.owner_id = record.publication_id;
  owner.target = record.target_key;
  if (!record.operation_id.empty()) owner.operation_id = record.operation_id;
  record.owner = std::move(owner);
}

// Does nothing without a registry or for a record with no binding. The publication id goes along
// with the binding id so that the registry can tell whose marker is meant.
void clear_binding_publication_marker(BindingRegistry* bindings, const Record& record) {
  if (bindings == nullptr || record.binding_id.empty()) return;
  bindings->clear_binding_publication_marker(record.binding_id, record.publication_id);
}

// Removes the record first, then clears the binding's marker, then revokes the capability. The
// removed record is returned because it is the last place that holds its lease ids, which
// retire_target_publication still needs. Leases are not released here.
absl::StatusOr<Record> deactivate_target_publication(TargetPublicationRegistry* registry,
                                                     LifecycleKernel* kernel,
                                                     BindingRegistry* bindings,
                                                     std::string_view publication_id,
                                                     std::string_view reason) {
  if (registry == nullptr) {
    return absl::FailedPreconditionError("target publication registry unavailable");
  }
  // Taking the record out in one registry call decides between two callers retiring the same id:
  // the one that gets nothing reports NotFound and touches neither marker nor capability.
  std::optional<Record> taken = registry->take(publication_id, reason);
  if (!taken.has_value()) return absl::NotFoundError("publication is not active");
  clear_binding_publication_marker(bindings, *taken);
  if (kernel != nullptr) {
    // A record without a capability id falls back to the form remember_target_publication assigns:
    // id "p1" gives "publication:p1". Both places, and the lease finalizer, must keep the same
    // prefix.
    const std::string capability = taken->capability_id.empty()
                                       ? absl::StrCat("publication:", common::av(publication_id))
                                       : taken->capability_id;
    const absl::Status revoked = kernel->revoke_capability(capability);
    // NotFound means that the capability is already gone, which is the wanted end state.
    if (!revoked.ok() && !absl::IsNotFound(revoked)) return revoked;
  }
  return *std::move(taken);
}

}  // namespace target_publication

using target_publication::ensure_publication_defaults;

void TargetPublishService::PublishOperationTracker::erase(const std::string& operation_id) {
  absl::MutexLock lock(&mu_);
  running_.erase(operation_id);
}

// Test and insertion happen under one lock, so of two callers with the same operation id exactly
// one gets true. That one must call erase when the operation ends, or later attempts with the id
// keep getting false.
bool TargetPublishService::PublishOperationTracker::insert(const std::string& operation_id) {
  absl::MutexLock lock(&mu_);
  return running_.insert(operation_id).second;
}

// The answer, like that of size, may be out of date as soon as the lock is released; claiming an
// id must go through insert and its return value.
bool TargetPublishService::PublishOperationTracker::contains(const std::string& operation_id) const {
  absl::MutexLock lock(&mu_);
  return running_.contains(operation_id);
}

size_t TargetPublishService::PublishOperationTracker::size() const {
  absl::MutexLock lock(&mu_);
  return running_.size();
}

namespace {

// The lease finalizer of an unpublished publication: ends the record its lease was taken for
// (erase, revoke) unless it was published meanwhile. `lease` is that lease's id, set once it
// exists; a record stored under another lease is not this finalizer's.
absl::Status end_unpublished_publication(const std::shared_ptr<TargetPublishService::Shared>& s,
                                         const std::string& publication_id,
                                         const std::shared_ptr<std::atomic<uint64_t>>& lease) {
  // Expiry is ignored on purpose in this lookup. The lease runs out at about the time the record
  // expires, and an expired record reported as absent would skip the published and lease checks
  // below and go straight to revoking.
  std::optional<TargetPublicationRegistry::Record> record =
      s->registry->find_active(publication_id, s->now(), /*check_expiry=*/false);
  if (record.has_value()) {
    // The cell holds 0 until the lease id is known. If the id was remembered twice, with the
    // stored record under lease 7 and this finalizer's cell at 8, the ids differ and the record
    // and its capability stay.
    if (record->published || record->lease_id != lease->load()) return absl::OkStatus();
    s->registry->erase(publication_id);
  }
  if (s->dep.lifecycle_kernel == nullptr) return absl::OkStatus();
  const absl::Status revoked =
      s->dep.lifecycle_kernel->revoke_capability(absl::StrCat("publication:", common::av(publication_id)));
  return absl::IsNotFound(revoked) ? absl::OkStatus() : revoked;
}

// Builds the kernel's view of a stored record. The subject is the target, so successive
// publications of one target share a subject id and are told apart by generation, while the
// address is keyed by the publication id. `issuer` must be the identity that tokens are verified
// against.
LifecycleKernel::CapabilityRecord publication_capability(const TargetPublicationRegistry::Record& r,
                                                         const std::string& issuer,
                                                         absl::Time now) {
  LifecycleKernel::CapabilityRecord c;
  // Used for both the subject and the address, so the two cannot differ; a generation of 0 becomes
  // 1, as in refresh_portable_credential.
  const uint64_t epoch = std::max<uint64_t>(1, r.generation);
  c.subject.subject_id = absl::StrCat("publication-target:", r.target_key);
  c.subject.generation = epoch;
  c.subject.kind = 5;  // a target publication
  c.subject.issued_at = now;
  c.subject.last_used_at = now;
  c.subject.artifact_id = r.selection.artifact_id();
  c.subject.label = r.publication_id;
  c.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
  c.address.route_principal_id = issuer;
  c.address.family = ra::RouteFamily::kPublish;
  c.address.binding_space = ra::BindingSpace::kPublication;
  c.address.binding_key_kind = ra::BindingKeyKind::kPublicationId;
  c.address.binding_key = r.publication_id;
  c.address.subject_generation = epoch;
  c.front_door_kind = ra::FrontDoorKind::kBindingCurrentValuePublicationToken;
  c.capability_id = r.capability_id;
  c.lease_id = r.lease_id;
  c.capability_expires_at = r.expires_at;
  c.binding_mode = ra::BindingMode::kAddressDerived;
  c.constraints.artifact_id = r.selection.artifact_id();
  c.constraints.operation_id = r.operation_id;
  if (r.owner.has_value()) c.attributes.note = r.owner->owner_id;
  return c;
}

}  // namespace

// Creates three things in order: the lease, the record that names the lease, and the capability
// built from the stored record. Each failure undoes the earlier steps. Both lifecycle services are
// required up front, since without them nothing would bound an unpublished record.
absl::StatusOr<TargetPublicationRegistry::Record> TargetPublishService::remember_target_publication(
    Record record) {
  const Dep& dep = shared_->dep;
  if (dep.session_lifecycle == nullptr || dep.lifecycle_kernel == nullptr) {
    return absl::FailedPreconditionError("target publication lifecycle is unavailable");
  }
  const absl::Time now = shared_->now();
  record.recovery_class = 0;
  ensure_publication_defaults(record);
  // InfinitePast marks an expiry that was not set and selects the default lifetime. Otherwise the
  // lease gets the time remaining: an expiry ten minutes after `now` gives a ten-minute lease.
  const absl::Duration lifetime = record.expires_at == absl::InfinitePast()
                                      ? default_target_publication_ttl()
                                      : record.expires_at - now;
  // The finalizer must know its lease's id, but the id exists only after create_operation_lease
  // has taken the finalizer. The shared cell bridges that gap, and it is atomic because the
  // finalizer may read it on another thread. The closure also holds its own reference to the
  // shared state, so it does not depend on this service object being alive.
  auto lease_cell = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<Shared> shared = shared_;
  const std::string publication_id = record.publication_id;
  MG_ASSIGN_OR_RETURN(const uint64_t lease,
                      dep.session_lifecycle->create_operation_lease(
                          lifetime, {[shared, publication_id, lease_cell]() {
                            return end_unpublished_publication(shared, publication_id, lease_cell);
                          }}));
  lease_cell->store(lease);
  record.capability_id = absl::StrCat("publication:", record.publication_id);
  record.lease_id = lease;
  // Never over a record of the same id: see TargetPublicationRegistry::insert for what an
  // overwrite loses.
  absl::StatusOr<Record> stored = shared_->registry->insert(std::move(record));
  if (!stored.ok()) {
    dep.session_lifecycle->release_lease(lease);  // ends nothing: no record names this lease
    return stored.status();
  }
  // Built from `stored`, because `record` has been moved from and the registry's copy is the one
  // that later lookups compare with.
  const absl::StatusOr<LifecycleKernel::CapabilityGrant> registered =
      dep.lifecycle_kernel->register_capability(
          publication_capability(*stored, shared_->kernel_identity(), now));
  if (!registered.ok()) {
    // Erased before the lease is released, so a finalizer run by the release no longer finds the
    // record and has only the capability to revoke, where NotFound counts as success.
    shared_->registry->erase(stored->publication_id);
    dep.session_lifecycle->release_lease(lease);
    return registered.status();
  }
  return stored;
}

// Ends a publication whether or not it was published, unlike the lease finalizer. With
// `release_lease` false, both leases stay held and the removed record's ids are not handed back,
// so the caller must already have its own way to end them.
absl::Status TargetPublishService::retire_target_publication(std::string_view publication_id,
                                                             std::string_view reason,
                                                             bool release_lease) {
  const Dep& dep = shared_->dep;
  MG_ASSIGN_OR_RETURN(const Record removed, target_publication::deactivate_target_publication(
                                                shared_->registry.get(), dep.lifecycle_kernel,
                                                dep.binding_registry, publication_id, reason));
  if (release_lease && dep.session_lifecycle != nullptr) {
    // By now the record is out of the registry, so the finalizer of this lease cannot mistake it
    // for one still to be erased. An id of 0 means that no lease was taken.
    if (removed.lease_id != 0) dep.session_lifecycle->release_lease(removed.lease_id);
    // The owner's use lease pins the replica's key until the client exits; releasing it runs the
    // cleanup that withdraws the replica and its lease-in-place lease. Left held, peers would go
    // on reading the client's memory as this value after retirement, while the client writes its
    // next value there: wrong bytes served as the artifact.
    if (removed.replica_lease_id != 0) dep.session_lifecycle->release_lease(removed.replica_lease_id);
  }
  return absl::OkStatus();
}

// Runs the cheap checks first: the token, then the request against it, then the registry. The
// record and the scope are returned side by side; comparing them is the work of
// check_token_scope_against_record, and the live binding is the work of
// check_binding_for_publication.
absl::StatusOr<TargetPublishService::TargetPublicationFrontDoorContext>
TargetPublishService::authorize_publish_request(const v2::PublishTargetReplicaRequest& request,
                                                absl::Time now) const {
  const std::vector<LocalObservation> observations =
      target_publication::make_local_observations(request);
  MG_ASSIGN_OR_RETURN(VerifiedPublicationToken token,
                      target_publication::verify_publication_token(
                          shared_->dep.capability_keys,
                          request.binding_current_value_publication_token(), now,
                          shared_->kernel_identity(), observations));
  MG_RETURN_IF_ERROR(target_publication::check_request_against_token(request, token));
  // A verified token is not enough: the publication must still be registered and unexpired at the
  // same `now` the token was checked with. Retired, expired and unknown publications all get the
  // same NotFound.
  std::optional<Record> record =
      shared_->registry->find_active(token.scope.publication_id(), now, /*check_expiry=*/true);
  if (!record.has_value()) {
    return absl::NotFoundError("binding_current_value_publication_token is no longer valid");
  }
  // Must come before the moves below, which empty both the record and the token.
  target_publication::refresh_portable_credential(*record, token.credential);
  TargetPublicationFrontDoorContext context;
  context.record = *std::move(record);
  context.scope = std::move(token.scope);
  context.byte_space = std::move(token.byte_space);
  context.credential = std::move(token.credential);
  context.raw_credential = std::move(token.raw_credential);
  context.observations = std::move(token.observations);
  return context;
}

const std::shared_ptr<TargetPublicationRegistry>& TargetPublishService::registry() const {
  return shared_->registry;
}

// Gives read access only: insert and erase are not const, so a holder of this reference can ask
// about running operations but cannot claim or end one.
const TargetPublishService::PublishOperationTracker& TargetPublishService::tracker() const {
  return *shared_->tracker;
}

}  // namespace marrowgate::daemon

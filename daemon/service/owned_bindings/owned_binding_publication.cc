// Publication of a binding's current value: a target publication record with the publication
// service and a capability token (audience 7, 300 s) that names exactly this value. The record
// mutex is held only for the snapshot and the final re-check; a value that changed meanwhile has
// its fresh publication retired again, so no token outlives the value it names.

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/state/capabilities/capability_token.h"
#include "glog/logging.h"
#include "marrowgate/common/v1/capability_token.pb.h"

namespace marrowgate::daemon {
namespace {

namespace ob = owned_binding;

// Applied once, to a single expires_at that the token and the publication record share, so the two
// lapse together.
constexpr absl::Duration kPublicationTtl = absl::Seconds(300);

// What the publication needs from the record, copied by value, so the slow steps after the first
// lock read one consistent state even if the record changes meanwhile.
struct PublishSnapshot {
  ob::PublishableValueSnapshot value;
  std::string binding_id;
  std::string binding_layout_id;
  std::string canonical_index;
  std::string target_layout_hash;
  std::string device_uuid;
  std::string daemon_id;
  std::string daemon_session_id;
  int32_t owner_pid = 0;
};

// The kind follows view_id alone: a selection with view_id v1 gives a view space with id v1, one
// without a view_id gives the canonical space and leaves the id unset.
common::v1::ByteSpaceRef make_publication_byte_space(const common::v1::ArtifactSelection& s) {
  common::v1::ByteSpaceRef space;
  if (!s.view_id().empty()) {
    space.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
    space.set_id(s.view_id());
  } else {
    space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  }
  return space;
}

}  // namespace

// Gives a token, an empty string or an error. An error before remember_target_publication leaves
// nothing registered; after it, the method either hands out the token or retires the record it
// just made. The caller must not hold the record's mutex, which is taken here twice, and gives up
// plan.
absl::StatusOr<std::string> OwnedBindingService::publish_binding_current_value(
    const BindingRegistry::RecordHandle& record, ob::BindingStoragePlan plan,
    std::string_view operation_id) {
  // Without configured keys no token can be issued, so the answer is an empty string rather than
  // an error, and no publication record is made. Callers test for the empty token and leave their
  // response field unset.
  if (dep_.capability_keys == nullptr ||
      !capability_token::keys_configured(*dep_.capability_keys)) {
    return std::string();
  }
  if (dep_.targets == nullptr) {
    return absl::FailedPreconditionError("target materialization service is unavailable");
  }
  if (record == nullptr) return absl::InvalidArgumentError("binding record is required");
  PublishSnapshot snap;
  {
    absl::MutexLock lock(&record->mu);
    ob::PublishableValueSnapshot own{record->binding_value_id, record->seal_generation,
                                     record->selection, record->source_artifact_id};
    MG_RETURN_IF_ERROR(ob::check_publishable_value_identity(*record, own));
    if (record->binding_value_id.empty() || record->source_artifact_id.empty()) {
      return absl::FailedPreconditionError("binding current value is not publishable");
    }
    snap.value = std::move(own);
    snap.binding_id = record->binding_id;
    snap.binding_layout_id = record->binding_layout_id;
    snap.canonical_index = record->value_index_bytes;
    snap.target_layout_hash = record->target_layout_hash.empty()
                                  ? ob::compute_target_layout_hash(record->target_layout)
                                  : record->target_layout_hash;
    snap.device_uuid = record->device_uuid;
    // The re-check resolves the daemon id through the same helper, because comparing the raw
    // record field with a resolved id could report a change where there was none.
    snap.daemon_id = ob::resolve_binding_daemon_id(dep_.worker_identity, dep_.daemon_id, *record);
    snap.daemon_session_id =
        record->daemon_session_id.empty() ? dep_.daemon_session_id : record->daemon_session_id;
    snap.owner_pid = record->owner_pid;
  }
  if (snap.daemon_id.empty()) {
    return absl::FailedPreconditionError(
        "daemon_id is required for binding current value publication");
  }
  if (snap.daemon_session_id.empty()) {
    return absl::FailedPreconditionError(
        "daemon_session_id is required for binding current value publication");
  }
  if (snap.canonical_index.empty()) {
    return absl::FailedPreconditionError("binding current value canonical index is unavailable");
  }
  // From here the rebuilt index is used, not the record's text: the whole-value selection, the
  // digest and the stored canonical_index come from these same bytes and so agree with each other.
  MG_ASSIGN_OR_RETURN(std::string index,
                      store::loader::rebuild_canonical_index(snap.canonical_index));

  common::v1::ArtifactSelection selection = snap.value.selection;
  common::v1::ByteSpaceRef byte_space = make_publication_byte_space(selection);
  // A selection that counts as the whole value is published as canonical even if it came with a
  // view id: with view_id v1 the space starts as view v1 and ends as canonical. Clear() is needed
  // because set_kind alone would leave the id v1 in place.
  if (publishes_whole_value(selection)) {
    selection = make_canonical_publication_selection(snap.value.source_artifact_id, index);
    byte_space.Clear();
    byte_space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  }
  MG_ASSIGN_OR_RETURN(std::string publication_id, common::random_hex(16));
  const absl::Time expires_at = absl::Now() + kPublicationTtl;
  const std::vector<uint8_t> digest = common::sha256(index.data(), index.size());

  common::v1::BindingCurrentValuePublicationScope scope;
  scope.set_publication_id(publication_id);
  *scope.mutable_selection() = selection;
  *scope.mutable_byte_space() = byte_space;
  scope.set_device_uuid(snap.device_uuid);
  scope.set_owner_pid(snap.owner_pid);
  scope.set_target_layout_hash(snap.target_layout_hash);
  if (!operation_id.empty()) scope.set_operation_id(std::string(operation_id));
  scope.set_binding_id(snap.binding_id);
  scope.set_binding_layout_id(snap.binding_layout_id);
  scope.set_binding_value_id(snap.value.binding_value_id);
  scope.set_seal_generation(snap.value.seal_generation);
  scope.set_daemon_id(snap.daemon_id);
  scope.set_daemon_session_id(snap.daemon_session_id);
  // Ordinary protobuf serialization does not promise the same bytes for equal messages; the
  // deterministic form gives the token a stable encoding of the scope.
  MG_ASSIGN_OR_RETURN(std::string scope_bytes, capability_token::serialize_deterministic(scope));
  // Issued before the publication is registered, so a failure here has nothing to undo. The expiry
  // goes in as Unix milliseconds, rounded down, so it can fall a fraction of a millisecond before
  // the record's but not after it.
  MG_ASSIGN_OR_RETURN(
      std::string token,
      capability_token::issue(*dep_.capability_keys, snap.daemon_id,
                              common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION,
                              static_cast<uint64_t>(absl::ToUnixMillis(expires_at)), scope_bytes));

  TargetPublicationRegistry::Record publication;
  publication.publication_id = publication_id;
  publication.target_key =
      make_publication_target_key(selection, byte_space, snap.target_layout_hash, snap.device_uuid);
  publication.target_layout_hash = snap.target_layout_hash;
  publication.selection = selection;
  publication.byte_space = byte_space;
  publication.canonical_index = index;
  publication.canonical_index_digest = common::to_lower_hex(digest.data(), digest.size());
  publication.device_uuid = snap.device_uuid;
  publication.owner_pid = snap.owner_pid;
  publication.daemon_id = snap.daemon_id;
  publication.daemon_session_id = snap.daemon_session_id;
  publication.binding_id = snap.binding_id;
  publication.binding_layout_id = snap.binding_layout_id;
  publication.binding_value_id = snap.value.binding_value_id;
  publication.seal_generation = snap.value.seal_generation;
  publication.operation_id = std::string(operation_id);
  publication.expires_at = expires_at;
  publication.lease_segments = std::move(plan.segments);
  publication.lease_storage = std::move(plan.registrations);
  MG_RETURN_IF_ERROR(dep_.targets->remember_target_publication(std::move(publication)).status());

  absl::Status unchanged;
  {
    absl::MutexLock lock(&record->mu);
    unchanged = ob::check_publishable_value_identity(*record, snap.value);
    // A record without a session id of its own took the service's id in the snapshot, so an empty
    // field counts as unchanged: record empty and snapshot s1 pass, record s2 and snapshot s1 do
    // not.
    if (unchanged.ok() &&
        (record->binding_id != snap.binding_id ||
         record->binding_layout_id != snap.binding_layout_id ||
         record->device_uuid != snap.device_uuid || record->owner_pid != snap.owner_pid ||
         ob::resolve_binding_daemon_id(dep_.worker_identity, dep_.daemon_id, *record) !=
             snap.daemon_id ||
         (!record->daemon_session_id.empty() &&
          record->daemon_session_id != snap.daemon_session_id))) {
      unchanged =
          absl::FailedPreconditionError("binding identity changed while minting publication token");
    }
    // Check, store and return happen under one lock hold, so no other holder of the mutex can
    // change the value between the comparison and the moment the token is put on the record.
    if (unchanged.ok()) {
      record->publication_token = token;
      return token;
    }
  }
  // Runs after the mutex is released. A publication that is already gone counts as retired; other
  // failures are logged, since the caller needs to hear why the value was refused.
  absl::Status retired = dep_.targets->retire_published_replica(
      publication_id, "binding_current_value_changed_during_token_mint", /*release_lease=*/true);
  if (!retired.ok() && !absl::IsNotFound(retired)) {
    LOG(WARNING) << "failed to clean up stale binding current value publication " << publication_id
                 << ": " << retired;
  }
  return unchanged;
}

}  // namespace marrowgate::daemon

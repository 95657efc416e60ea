// Promotion of a binding's current value to a committed "mi2:" artifact served in place from the
// bound memory, synchronously or as a job on the CPU executor.
//
// The lease-in-place registration of a promotion is named after the value it commits: a value
// that changes takes its registrations down first, so no replica serves changed bytes under the
// id of the bytes that were there before. The commit lease is taken right after the commit, as
// on the owner's exit it is what ends the registration; without it the registration would
// outlive its owner.

#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/executor.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/os_random.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "core/store/store_engine.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/source_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using Record = BindingRegistry::Record;
using RecordHandle = BindingRegistry::RecordHandle;
namespace ob = owned_binding;

// These numbers are the id_kind carried by commit requests and results. Both hashing paths here
// ask for kIdKindMi2; kIdKindCgid is only compared against when a result is turned into a
// descriptor.
constexpr int32_t kIdKindMi2 = 1;
constexpr int32_t kIdKindCgid = 2;

// The refusals every promotion step takes the value through.
absl::Status check_promotable(const Record& record, const std::string& value_id)
    ABSL_SHARED_LOCKS_REQUIRED(record.mu) {
  MG_RETURN_IF_ERROR(ob::check_value_state(record, /*begin=*/false));
  if (record.binding_value_id.empty()) {
    return absl::FailedPreconditionError("binding has no current value");
  }
  // An id mismatch means the value was replaced after the caller learned its id. Refusing here
  // keeps a request for value v1 from promoting the bytes of v2.
  if (record.binding_value_id != value_id) {
    return absl::FailedPreconditionError("binding current value changed");
  }
  return absl::OkStatus();
}

void fill_descriptor_from_commit_result(const CommitLeaseResult& r,
                                        common::v1::ArtifactDescriptor& out) {
  out.set_artifact_id(r.artifact_id);
  // An empty string in the result leaves its field in the descriptor untouched, so a part that was
  // not produced does not appear as an explicit value. The artifact id and the total size are
  // written unconditionally.
  if (!r.index_multihash.empty()) out.set_index_multihash(r.index_multihash);
  if (!r.data_multihash.empty()) out.set_data_multihash(r.data_multihash);
  if (!r.schema_version.empty()) out.set_schema_version(r.schema_version);
  if (!r.encoding.empty()) out.set_encoding(r.encoding);
  out.set_total_size(r.total_size);
  // Two-way choice with mi2 as the fallback: an id_kind of 2 gives CGID, while 1 or any other
  // number gives MI2.
  out.set_id_kind(r.id_kind == kIdKindCgid ? common::v1::ARTIFACT_ID_KIND_CGID
                                           : common::v1::ARTIFACT_ID_KIND_MI2);
}

// The strategy alone decides the rounds and the location of the hash; the backend, byte count and
// wall time come from the result's hash stats. Pass a null result when nothing was committed, as
// promote_artifact_value_ does, and the stats fields stay unset.
v2::ExecutionDiagnostics make_identity_mint_diagnostics(v2::IdentityMintStrategy strategy,
                                                        const CommitLeaseResult* result) {
  v2::ExecutionDiagnostics d;
  d.set_identity_mint_strategy(strategy);
  d.set_collective_policy(v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE);
  switch (strategy) {
    case v2::IDENTITY_MINT_STRATEGY_SEAL_MINT:
      d.set_hash_rounds(1);
      d.set_hash_location(v2::HASH_LOCATION_SEAL);
      break;
    // Reuse sets a location but no hash_rounds: the identity comes from the earlier seal, so this
    // promotion counts no round of its own.
    case v2::IDENTITY_MINT_STRATEGY_SEAL_REUSE:
      d.set_hash_location(v2::HASH_LOCATION_SEAL);
      break;
    case v2::IDENTITY_MINT_STRATEGY_CLOSEOUT_MINT:
      d.set_hash_rounds(1);
      d.set_hash_location(v2::HASH_LOCATION_BINDING_CLOSEOUT);
      break;
    default:
      d.set_hash_location(v2::HASH_LOCATION_NONE);
      break;
  }
  if (result != nullptr && result->hash_stats.has_value()) {
    const CommitLeaseResult::HashStats& h = *result->hash_stats;
    switch (h.hash_backend) {
      case 1:
        d.set_hash_backend(v2::HASH_BACKEND_GPU);
        break;
      case 2:
        d.set_hash_backend(v2::HASH_BACKEND_D2H_CPU);
        break;
      case 3:
        d.set_hash_backend(v2::HASH_BACKEND_CPU);
        break;
      // A backend number outside 1 to 3 is reported as NONE, while the byte count and time below
      // are still filled in.
      default:
        d.set_hash_backend(v2::HASH_BACKEND_NONE);
        break;
    }
    d.set_hash_bytes(h.hash_bytes);
    d.set_hash_wall_time_ms(h.hash_wall_time_ms);
    d.set_hash_identity_forming(true);
  }
  return d;
}

// The index and data parts of an "mi2:<index>:<data>" id; empty parts for any other text.
std::pair<std::string, std::string> mi2_parts(const std::string& id) {
  if (!id.starts_with("mi2:")) return {};
  // The search starts at 4 to step over the prefix's own colon at index 3. For "mi2:ab:cd" it
  // finds 6, which gives "ab" from substr(4, 2) and "cd" from substr(7). A further colon would
  // stay in the data part.
  const size_t colon = id.find(':', 4);
  if (colon == std::string::npos) return {};
  return {id.substr(4, colon - 4), id.substr(colon + 1)};
}

}  // namespace

// A copy of the record fields a promotion needs, taken in one go under record->mu so that they
// belong to the same value. Hashing, committing and descriptor lookups then run without the lock.
// The copy may be out of date by the time they finish, which is why results are written back only
// after the value id is compared again.
struct OwnedBindingService::PromotionSnapshot {
  std::string source_artifact_id;
  std::string canonical_index;
  std::string publication_token;
  common::ProcessOwner owner;
  int32_t device_index = -1;
  v2::TargetLayout layout;
  std::string index_bytes;
  std::array<uint8_t, 64> ipc_handle{};
  // The device address as a plain number. It and size stay 0 unless has_allocation is set, so test
  // that flag before using either.
  uint64_t base = 0;
  uint64_t size = 0;
  bool has_allocation = false;
  // True while the source artifact id rests on the client's word; promote_artifact_value_ then
  // hashes the bytes before it marks the value verified.
  bool claimed = false;
  // The commit result already stored on the record, if there is one. promote_by_commit_ hands it
  // on as the identity override and reports SEAL_REUSE; when it is empty the report says
  // CLOSEOUT_MINT.
  std::optional<CommitLeaseResult> sealed;
};

namespace {

using PromotionSnapshot = OwnedBindingService::PromotionSnapshot;

PromotionSnapshot take_snapshot(const Record& record) ABSL_SHARED_LOCKS_REQUIRED(record.mu) {
  PromotionSnapshot snap;
  snap.source_artifact_id = record.source_artifact_id;
  snap.canonical_index = record.value_index_bytes;
  snap.publication_token = record.publication_token;
  snap.owner = record.owner();
  snap.device_index = record.device_index;
  snap.layout = record.target_layout;
  snap.index_bytes = record.target_index_bytes;
  snap.ipc_handle = record.ipc_handle;
  // Both the allocation object and its pointer must be present. A record with an allocation object
  // but a null pointer counts as having no memory, and promote_by_commit_ refuses it.
  if (record.device_allocation != nullptr && record.device_allocation->device_ptr != nullptr) {
    snap.has_allocation = true;
    snap.base = reinterpret_cast<uint64_t>(record.device_allocation->device_ptr);
    snap.size = record.device_allocation->size;
  }
  snap.claimed = record.value_claimed;
  snap.sealed = record.commit_lease_result;
  return snap;
}

// The bytes hashed in place (through the allocation's own device pointer, never its IPC handle,
// which does not open in the process that exported it).
absl::StatusOr<CommitLeaseResult> hash_bound_bytes(
    LipManager& lip, const PromotionSnapshot& snap, const ob::BindingStoragePlan& plan,
    const std::vector<RegisterTensorAliasMeta>& aliases) {
  // Uses the same hash options, id kind, index bytes and kind of storage plan as the commit in
  // promote_by_commit_, so that an id computed here can be compared with a committed one. Keep the
  // two in step. This request carries no registration id, as only the resulting identity is
  // wanted.
  LipManager::BuildCommitLeaseOptions options;
  options.direct_gpu_hash = reinterpret_cast<const void*>(snap.base);
  options.require_gpu_identity_hash = true;
  return lip.build_commit_lease_result({
      .device_id = snap.device_index,
      .owner = snap.owner,
      .total_size = plan.total_length,
      .id_kind = kIdKindMi2,
      .tensor_index_data = snap.index_bytes,
      .segments = plan.segments,
      .storages = plan.registrations,
      .aliases = aliases,
      .options = options,
  });
}

// The binding of a promotion request, after its two ids are checked.
template <typename Request>
absl::StatusOr<RecordHandle> find_value_record(const BindingRegistry& bindings,
                                               const Request& request) {
  if (request.binding_id().empty()) return absl::InvalidArgumentError("binding_id is required");
  if (request.binding_value_id().empty()) {
    return absl::InvalidArgumentError("binding_value_id is required");
  }
  return bindings.find(request.binding_id());
}

}  // namespace

// The name depends on nothing but the two ids: binding "b1" with value "v7" gives
// "binding-promote:b1:v7". That lets revoke_value_registrations_ rebuild it later without having
// stored it. Commit and revoke must both go through this function, or a registration could no
// longer be found by name.
std::string OwnedBindingService::promotion_registration_id(std::string_view binding_id,
                                                           std::string_view binding_value_id) {
  return absl::StrCat("binding-promote:", std::string(binding_id), ":",
                      std::string(binding_value_id));
}

// Takes down the registrations that may exist for one value: the one from promotion and the one
// from publication closeout. Only the closeout name includes the seal generation, so the caller
// must pass the generation that registration was made with, or the name will not match.
void OwnedBindingService::revoke_value_registrations_(const std::string& binding_id,
                                                      const std::string& value_id,
                                                      uint64_t seal_generation) {
  if (dep_.lip_manager == nullptr || value_id.empty()) return;
  const std::string ids[] = {promotion_registration_id(binding_id, value_id),
                             absl::StrCat("binding-publication-closeout:", binding_id, ":",
                                          value_id, ":", seal_generation)};
  for (const std::string& id : ids) {
    absl::Status revoked = dep_.lip_manager->revoke(id);
    // NotFound is an ordinary outcome, since a value may have been neither promoted nor closed
    // out. Other errors are logged and the loop goes on, so a failure on the first name does not
    // keep the second from being tried.
    if (!revoked.ok() && !absl::IsNotFound(revoked)) {
      LOG(WARNING) << "revoke failed for registration_id=" << common::key_for_log(id) << ": "
                   << revoked;
    }
  }
}

grpc::Status OwnedBindingService::promote_binding_current_value(
    RpcContext& context, const v2::PromoteBindingCurrentValueRequest& request,
    v2::PromoteBindingCurrentValueResponse& response) {
  // The work sits in promote_, which takes no RpcContext, so run_promotion_job_ can call the same
  // path after the RPC that started the job has returned.
  grpc::Status status = promote_(request, response);
  if (status.ok()) context.mark_ok();
  return status;
}

grpc::Status OwnedBindingService::promote_(const v2::PromoteBindingCurrentValueRequest& request,
                                           v2::PromoteBindingCurrentValueResponse& response) {
  absl::StatusOr<RecordHandle> found = find_value_record(*dep_.bindings, request);
  if (!found.ok()) return to_grpc_status(found.status());
  const RecordHandle& record = *found;
  const std::string& value_id = request.binding_value_id();
  // The snapshot and the seal generation are read under one hold of the lock and so describe the
  // same state. promote_by_commit_ later compares the generation to notice a value that was sealed
  // again in the meantime.
  PromotionSnapshot snap;
  uint64_t seal_generation = 0;
  {
    absl::MutexLock lock(&record->mu);
    absl::Status promotable = check_promotable(*record, value_id);
    if (!promotable.ok()) return to_grpc_status(promotable);
    snap = take_snapshot(*record);
    seal_generation = record->seal_generation;
  }
  absl::Status contributions = check_no_live_assembly_contributions(request.binding_id(), value_id);
  if (!contributions.ok()) return to_grpc_status(contributions);
  // The source id picks the path. A value that already carries an "mi2:" id needs only
  // confirmation and is answered with existed=true; any other source has its bytes committed under
  // a new id and is answered with existed=false.
  if (store::artifact_id::is_mi2(snap.source_artifact_id)) {
    return promote_artifact_value_(record, value_id, snap, response);
  }
  return promote_by_commit_(record, value_id, seal_generation, snap, response);
}

grpc::Status OwnedBindingService::promote_artifact_value_(
    const RecordHandle& record, const std::string& value_id, const PromotionSnapshot& snap,
    v2::PromoteBindingCurrentValueResponse& response) {
  // An "mi2:" id the client only named for bytes in daemon memory: the bytes are hashed before
  // the daemon vouches for them (verified and published unhashed, peers would read whatever the
  // client wrote under a content-addressed id). Same index part, other data part: the bytes are
  // not the artifact's.
  if (snap.claimed && snap.has_allocation) {
    if (dep_.lip_manager == nullptr) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "LipManager is unavailable");
    }
    absl::StatusOr<ob::BindingStoragePlan> plan = ob::bind_binding_target_storage(
        snap.layout, snap.device_index, snap.base, snap.size, snap.ipc_handle);
    if (!plan.ok()) return to_grpc_status(plan.status());
    absl::StatusOr<std::vector<RegisterTensorAliasMeta>> aliases =
        ob::build_binding_tensor_alias_metas(snap.layout, snap.index_bytes);
    if (!aliases.ok()) return to_grpc_status(aliases.status());
    absl::StatusOr<CommitLeaseResult> minted =
        hash_bound_bytes(*dep_.lip_manager, snap, *plan, *aliases);
    if (!minted.ok()) return to_grpc_status(minted.status());
    const auto [claimed_index, claimed_data] = mi2_parts(snap.source_artifact_id);
    const auto [minted_index, minted_data] = mi2_parts(minted->artifact_id);
    if (claimed_index == minted_index && claimed_data != minted_data) {
      const std::string message = absl::StrCat(
          "binding bytes do not match the committed artifact: claimed=", snap.source_artifact_id,
          " hashed=", minted->artifact_id);
      absl::MutexLock lock(&record->mu);
      // The hash ran without the lock, so the binding may hold another value by now. The failure
      // is recorded only if the hashed value is still current; the caller gets DATA_LOSS either
      // way.
      if (record->binding_value_id == value_id) {
        record->verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_FAILED;
        record->verification_failure_reason = message;
      }
      // Passed on as is: the front door's mapping would hide the loss behind INTERNAL.
      return grpc::Status(grpc::StatusCode::DATA_LOSS, message);
    }
  }
  // A daemon built without an engine (handle plane only) has no descriptor to confirm: refused,
  // not dereferenced.
  if (dep_.store_engine == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "store engine is unavailable");
  }
  // Looked up before the record is changed: if the engine cannot give a descriptor for the
  // artifact, the value is not marked verified and no serving id is set.
  absl::StatusOr<common::v1::ArtifactDescriptor> descriptor =
      dep_.store_engine->get_artifact_descriptor(snap.source_artifact_id);
  if (!descriptor.ok()) return to_grpc_status(descriptor.status());
  std::string token;
  {
    absl::MutexLock lock(&record->mu);
    // Second comparison of the value id, under the lock that also covers the writes below. Without
    // it, a value installed during the hash or the lookup would be marked verified on the strength
    // of the old one.
    if (record->binding_value_id != value_id) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "binding current value changed during promotion");
    }
    record->verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED;
    record->serving_artifact_id = snap.source_artifact_id;
    record->verification_failure_reason.clear();
    record->value_claimed = false;
    // Read from the record again instead of from the snapshot, as a token may have been set or
    // cleared since then. The response is filled under the same lock, so its state and value agree
    // with each other.
    token = record->publication_token;
    response.set_state(static_cast<v2::BindingState>(record->state));
    ob::to_binding_value(*record, *response.mutable_current_value());
  }
  // Publishes only where there is memory to serve, an index to describe it and no token yet; an
  // existing token is returned as it is. The plan is built afresh because the one used for hashing
  // was local to its block. The call is made after record->mu has been released.
  if (snap.has_allocation && token.empty() && !snap.canonical_index.empty()) {
    absl::StatusOr<ob::BindingStoragePlan> plan = ob::bind_binding_target_storage(
        snap.layout, snap.device_index, snap.base, snap.size, snap.ipc_handle);
    if (!plan.ok()) return to_grpc_status(plan.status());
    absl::StatusOr<std::string> minted =
        publish_binding_current_value(record, std::move(*plan), "");
    if (!minted.ok()) return to_grpc_status(minted.status());
    token = *minted;
  }
  if (!token.empty()) response.set_binding_current_value_publication_token(token);
  *response.mutable_artifact_descriptor() = *descriptor;
  *response.mutable_execution_diagnostics() =
      make_identity_mint_diagnostics(v2::IDENTITY_MINT_STRATEGY_NOT_APPLICABLE, nullptr);
  response.set_existed(true);
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::promote_by_commit_(
    const RecordHandle& record, const std::string& value_id, uint64_t seal_generation,
    const PromotionSnapshot& snap, v2::PromoteBindingCurrentValueResponse& response) {
  if (!snap.has_allocation) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "binding allocation is unavailable");
  }
  if (dep_.lip_manager == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "LipManager is unavailable");
  }
  absl::StatusOr<ob::BindingStoragePlan> plan = ob::bind_binding_target_storage(
      snap.layout, snap.device_index, snap.base, snap.size, snap.ipc_handle);
  if (!plan.ok()) return to_grpc_status(plan.status());
  // This copy must be made before the commit request is built: the request moves the segments and
  // registrations out of *plan, and publish_binding_current_value needs them whole at the end.
  ob::BindingStoragePlan kept = *plan;
  absl::StatusOr<std::vector<RegisterTensorAliasMeta>> aliases =
      ob::build_binding_tensor_alias_metas(snap.layout, snap.index_bytes);
  if (!aliases.ok()) return to_grpc_status(aliases.status());
  const std::string registration_id = promotion_registration_id(record->binding_id, value_id);
  LipManager::BuildCommitLeaseOptions options;
  options.direct_gpu_hash = reinterpret_cast<const void*>(snap.base);
  options.require_gpu_identity_hash = true;
  // The id is built from the value being committed, so a later value gets a different
  // registration. With identity_override set from the snapshot, a value that was sealed before is
  // committed under the identity it already has.
  LipManager::CommitLeaseRequest commit{
      .registration_id = registration_id,
      .device_id = snap.device_index,
      .owner = snap.owner,
      .ttl_ms = 0,
      .epoch = static_cast<uint64_t>(absl::ToUnixMillis(absl::Now())),
      .total_size = plan->total_length,
      .id_kind = kIdKindMi2,
      .tensor_index_data = snap.index_bytes,
      .segments = std::move(plan->segments),
      .storages = std::move(plan->registrations),
      .aliases = *std::move(aliases),
      .identity_override = snap.sealed,
      .options = options,
  };
  absl::StatusOr<CommitLeaseResult> result = dep_.lip_manager->commit_lease_in_place(commit);
  if (!result.ok()) return to_grpc_status(result.status());
  // From here on the registration serves the value's bytes; every refusal takes it down again,
  // and with it the commit lease that would have ended it on the owner's exit (dropped, not
  // released: its revocation could end a newer commit of the same bytes by the same owner).
  std::optional<uint64_t> commit_lease;
  // Captures by reference, so it sees commit_lease as it is when called: before a lease exists it
  // only revokes the registration, afterwards it drops the lease too. NotFound is accepted because
  // replacing the value may already have taken the registration down. commit_lease is set only
  // when session_lifecycle is non-null, which makes the dereference valid.
  auto revoke = [&] {
    absl::Status revoked = dep_.lip_manager->revoke(registration_id);
    if (!revoked.ok() && !absl::IsNotFound(revoked)) {
      LOG(WARNING) << "revoke failed for registration_id=" << common::key_for_log(registration_id)
                   << ": " << revoked;
    }
    if (commit_lease.has_value()) dep_.session_lifecycle->drop_commit_lease(*commit_lease);
  };
  if (dep_.session_lifecycle != nullptr) {
    absl::StatusOr<uint64_t> lease = dep_.session_lifecycle->create_commit_lease(
        SessionLifecycleManager::CommitSubject{result->artifact_id, snap.device_index}, snap.owner);
    if (!lease.ok()) {
      LOG(WARNING) << "create_commit_lease failed during binding promotion: artifact_id="
                   << result->artifact_id << " dev=" << snap.device_index << ": " << lease.status();
      // Not logged and gone on from: the commit lease is what ends the registration when the
      // binding's creator exits, and that exit closes the binding and frees the memory the
      // registration serves. Left without it, peers would read freed GPU memory under the
      // promoted artifact's id. No caller reaches this today: a commit lease waits on no unload
      // and SessionLifecycleManager has no other refusal, so the branch guards a later one.
      revoke();
      return to_grpc_status(lease.status());
    }
    commit_lease = *lease;
  }
  // Links the old source id to the new artifact id for "msa1" sources only; for other sources, or
  // without a registry, no link is recorded.
  if (dep_.source_registry != nullptr && store::artifact_id::is_msa1(snap.source_artifact_id)) {
    dep_.source_registry->record_promotion_by_artifact_id(
        snap.source_artifact_id, result->artifact_id, kPromotedByOwnedBinding);
  }
  // Built before the lock is taken, from the snapshot and the commit result, which keeps the
  // locked section below down to checks and assignments.
  const common::v1::ArtifactSelection selection =
      ob::make_mapped_binding_selection(result->artifact_id, snap.layout, snap.index_bytes);
  // Run as a lambda so that record->mu is released on every return before the result is examined.
  // The revocation and the publication that follow therefore run without the lock.
  absl::Status installed = [&] {
    absl::MutexLock lock(&record->mu);
    // Both must match: the value id catches a replaced value, the generation catches one sealed
    // again under the same id. For example, a commit started at generation 3 is refused if the
    // record has moved on to 4.
    if (record->binding_value_id != value_id || record->seal_generation != seal_generation) {
      return absl::FailedPreconditionError("binding current value changed during promotion");
    }
    MG_RETURN_IF_ERROR(ob::check_current_value_not_published(*record));
    // From here the record has an "mi2:" source and, a few lines on, no claim. A second promotion
    // of the same value therefore goes to promote_artifact_value_, skips the hash and answers
    // existed=true.
    record->source_artifact_id = result->artifact_id;
    record->value_index_bytes = result->canonical_index_json;
    record->selection = selection;
    // The old token was issued before the value got this identity, so it is dropped here;
    // publish_binding_current_value supplies the new one once the record is installed.
    record->publication_token.clear();
    record->state = v2::BINDING_STATE_READY_ARTIFACT;
    record->update_epoch.clear();
    record->commit_lease_result = *result;
    record->verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED;
    record->verification_failure_reason.clear();
    record->serving_artifact_id = result->artifact_id;
    record->value_claimed = false;
    response.set_state(static_cast<v2::BindingState>(record->state));
    ob::to_binding_value(*record, *response.mutable_current_value());
    return absl::OkStatus();
  }();
  if (!installed.ok()) {
    // A promotion that lost its race leaves no replica of bytes it did not hash: the newer value's
    // bytes would be served to peers under this promotion's artifact id.
    revoke();
    return to_grpc_status(installed);
  }
  // Comes after the install, so that publication finds the record with its new artifact id and
  // index. It uses up the copy of the plan kept from before the commit.
  absl::StatusOr<std::string> token = publish_binding_current_value(record, std::move(kept), "");
  if (!token.ok()) return to_grpc_status(token.status());
  if (!token->empty()) response.set_binding_current_value_publication_token(*token);
  fill_descriptor_from_commit_result(*result, *response.mutable_artifact_descriptor());
  *response.mutable_execution_diagnostics() = make_identity_mint_diagnostics(
      snap.sealed.has_value() ? v2::IDENTITY_MINT_STRATEGY_SEAL_REUSE
                              : v2::IDENTITY_MINT_STRATEGY_CLOSEOUT_MINT,
      &*result);
  response.set_existed(false);
  return grpc::Status::OK;
}

// ---- Promotion jobs -----------------------------------------------------------------------------

grpc::Status OwnedBindingService::start_promote_binding_current_value(
    RpcContext& context, const v2::StartPromoteBindingCurrentValueRequest& request,
    v2::StartPromoteBindingCurrentValueResponse& response) {
  absl::StatusOr<RecordHandle> found = find_value_record(*dep_.bindings, request);
  if (!found.ok()) return to_grpc_status(found.status());
  const RecordHandle& record = *found;
  // Jobs are found per binding and value: "b1" and "v7" give "b1:v7". A new value of the same
  // binding has its own key and can have its own job.
  const std::string key = absl::StrCat(request.binding_id(), ":", request.binding_value_id());
  {
    absl::MutexLock lock(&jobs_mu_);
    auto index = job_by_value_.find(key);
    if (index != job_by_value_.end()) {
      auto job = jobs_.find(index->second);
      // Starting again for the same value returns the existing job's status, whatever state that
      // job is in, and queues nothing.
      if (job != jobs_.end()) {
        *response.mutable_status() = job->second->status;
        context.mark_ok();
        return grpc::Status::OK;
      }
      // The index entry points to a job no longer in jobs_. It is removed and the call carries on
      // as if no job had been started.
      job_by_value_.erase(index);
    }
  }
  std::string source_ref;
  std::string local_ref;
  std::string token;
  bool claimed = false;
  v2::BindingValue value;
  {
    absl::MutexLock lock(&record->mu);
    absl::Status promotable = check_promotable(*record, request.binding_value_id());
    if (!promotable.ok()) return to_grpc_status(promotable);
    source_ref = record->source_artifact_ref;
    local_ref = record->local_serving_ref;
    token = record->publication_token;
    claimed = record->value_claimed;
    ob::to_binding_value(*record, value);
  }
  // A value verified on the client's word is not taken as verified: its job hashes it (answered
  // as verified, its unhashed bytes would be served under the artifact's id).
  if (value.verification_state() == v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED &&
      value.has_serving_artifact_id() && !claimed) {
    if (dep_.store_engine == nullptr) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "store engine is unavailable");
    }
    absl::StatusOr<common::v1::ArtifactDescriptor> descriptor =
        dep_.store_engine->get_artifact_descriptor(value.serving_artifact_id());
    if (!descriptor.ok()) return to_grpc_status(descriptor.status());
    v2::BindingPromotionStatus& status = *response.mutable_status();
    status.set_verification_job_id(absl::StrCat("bpj:", key, ":verified"));
    status.set_binding_id(request.binding_id());
    status.set_binding_value_id(request.binding_value_id());
    status.set_state(v2::BINDING_PROMOTION_JOB_STATE_SUCCEEDED);
    // Has to come before the next statement, which moves value into the status and leaves nothing
    // dependable to read from it.
    status.set_serving_artifact_id(value.serving_artifact_id());
    *status.mutable_current_value() = std::move(value);
    *status.mutable_artifact_descriptor() = *descriptor;
    status.set_existed(true);
    if (!token.empty()) status.set_binding_current_value_publication_token(token);
    context.mark_ok();
    return grpc::Status::OK;
  }
  // No job runs without the CPU executor: none is made.
  common::Executor::KeepAlive executor;
  if (dep_.async_runtime != nullptr) executor = dep_.async_runtime->cpu_executor();
  if (!executor) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  }
  // Drawn before any shared state changes, so a failure here leaves neither a job entry nor a
  // pending mark on the record.
  absl::StatusOr<std::string> suffix = common::random_hex(12);
  if (!suffix.ok()) return to_grpc_status(suffix.status());
  const std::string job_id = absl::StrCat("bpj:", *suffix);
  auto job = std::make_shared<PromotionJobRecord>();
  job->status.set_verification_job_id(job_id);
  job->status.set_binding_id(request.binding_id());
  job->status.set_binding_value_id(request.binding_value_id());
  job->status.set_state(v2::BINDING_PROMOTION_JOB_STATE_PENDING);
  *job->status.mutable_current_value() = value;
  {
    // The job must be in jobs_ before it is handed to the executor, because run_promotion_job_
    // returns at once when it cannot find its id.
    absl::MutexLock lock(&jobs_mu_);
    jobs_.emplace(job_id, job);
    job_by_value_[key] = job_id;
  }
  std::optional<v2::BindingValue> refreshed;
  {
    absl::MutexLock lock(&record->mu);
    // If the value has changed since the check, the record is left alone, so the newer value does
    // not show this job as its own. The job is still queued, and check_promotable in promote_ then
    // refuses it.
    if (record->binding_value_id == request.binding_value_id()) {
      record->verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_PENDING;
      record->verification_job_id = job_id;
      record->source_artifact_ref = source_ref;
      record->local_serving_ref = local_ref;
      record->verification_failure_reason.clear();
      refreshed.emplace();
      ob::to_binding_value(*record, *refreshed);
    }
  }
  // The refreshed value is carried over in a local so that jobs_mu_ is taken only after record->mu
  // has been released. Nesting them in that order would oppose run_promotion_job_, which takes
  // jobs_mu_ first, and could deadlock.
  if (refreshed.has_value()) {
    absl::MutexLock lock(&jobs_mu_);
    *job->status.mutable_current_value() = std::move(*refreshed);
  }
  v2::PromoteBindingCurrentValueRequest promote;
  promote.set_binding_id(request.binding_id());
  promote.set_binding_value_id(request.binding_value_id());
  // Captures copies of the job id and of a request built for the job, as the RPC's own request may
  // be gone by the time the job runs.
  executor->add([this, job_id, promote] { run_promotion_job_(job_id, promote); });
  {
    // The job may already be running on another thread, so its status is copied under the lock.
    // The caller can see PENDING or any later state.
    absl::MutexLock lock(&jobs_mu_);
    *response.mutable_status() = job->status;
  }
  context.mark_ok();
  return grpc::Status::OK;
}

void OwnedBindingService::run_promotion_job_(const std::string& job_id,
                                             const v2::PromoteBindingCurrentValueRequest& request) {
  {
    // A job canceled while still queued stops here, before any hashing. Marking it RUNNING under
    // the same lock leaves no gap between the check and the change.
    absl::MutexLock lock(&jobs_mu_);
    auto job = jobs_.find(job_id);
    if (job == jobs_.end() ||
        job->second->status.state() == v2::BINDING_PROMOTION_JOB_STATE_CANCELED) {
      return;
    }
    job->second->status.set_state(v2::BINDING_PROMOTION_JOB_STATE_RUNNING);
  }
  v2::PromoteBindingCurrentValueResponse response;
  // Called without jobs_mu_, so a long hash does not hold up callers that start or look up other
  // jobs. It is also why the job is looked up again afterwards instead of being kept from above.
  const grpc::Status status = promote_(request, response);
  absl::MutexLock lock(&jobs_mu_);
  auto job = jobs_.find(job_id);
  if (job == jobs_.end() ||
      job->second->status.state() == v2::BINDING_PROMOTION_JOB_STATE_CANCELED) {
    return;  // the value was replaced meanwhile: the result belongs to no one
  }
  v2::BindingPromotionStatus& out = job->second->status;
  if (status.ok()) {
    out.set_state(v2::BINDING_PROMOTION_JOB_STATE_SUCCEEDED);
    out.set_existed(response.existed());
    *out.mutable_current_value() = response.current_value();
    if (!response.binding_current_value_publication_token().empty()) {
      out.set_binding_current_value_publication_token(
          response.binding_current_value_publication_token());
    }
    if (response.has_artifact_descriptor()) {
      *out.mutable_artifact_descriptor() = response.artifact_descriptor();
      // On success the serving id is taken from the descriptor, so for a committed value it is the
      // newly formed id and not the source id the value had when the job began.
      out.set_serving_artifact_id(response.artifact_descriptor().artifact_id());
    }
    return;
  }
  out.set_state(v2::BINDING_PROMOTION_JOB_STATE_FAILED);
  out.set_failure_reason(status.error_message());
  // A failure is also written to the record, so that the value does not stay PENDING after its job
  // has ended. If the binding is gone, the job status alone carries the reason.
  absl::StatusOr<RecordHandle> found = dep_.bindings->find(request.binding_id());
  if (found.ok()) {
    // Taken while jobs_mu_ is held, which fixes the order as jobs_mu_ first, then record->mu. Code
    // that holds a record's lock must not wait for jobs_mu_.
    absl::MutexLock record_lock(&(*found)->mu);
    // Only the value this job was for may be marked failed; a value installed in the meantime
    // keeps its own verification state.
    if ((*found)->binding_value_id == request.binding_value_id()) {
      (*found)->verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_FAILED;
      (*found)->verification_job_id = job_id;
      (*found)->verification_failure_reason = status.error_message();
    }
  }
  LOG(WARNING) << "async binding promotion failed binding_id=" << request.binding_id()
               << " binding_value_id=" << request.binding_value_id() << ": "
               << status.error_message();
}

}  // namespace marrowgate::daemon

/*
 * Serves the home side of byte artifacts: exists, get, TTL touch and put-if-absent for shards
 * whose fence this daemon accepts. Exists, touch and put first turn the request's fence into a
 * scope, which carries the lease generation and one fixed time through the authority and the body
 * store. A put runs as a HomePutCall, which reads all items, stages transport groups together,
 * stages the remaining bodies, has the authority install them and answers per item. The file also
 * keeps policy visibility in line with persisted copies and restores a body from shared disk. An
 * item's failure becomes its outcome and leaves the RPC itself OK.
 */
#include "daemon/service/byte_artifacts/byte_artifact_controller.h"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"
#include "daemon/service/byte_artifacts/byte_artifact_home.h"
#include "daemon/service/byte_artifacts/byte_artifact_home_get.h"
#include "daemon/service/byte_artifacts/byte_artifact_persistence_bridge.h"
#include "daemon/service/byte_artifacts/byte_artifact_route_resolver.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "daemon/service/payload_transport/byte_artifact_loaders.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

// Where an item's bytes come from. The value is passed to the backing as the staging mode, and it
// also splits the staging counters into remote and local.
constexpr uint8_t kSourceP2p = 2;
constexpr uint8_t kSourceLocalReplica = 3;

// Restored bodies and put bodies are both checked with this profile, so a restore cannot accept a
// body by looser rules than a put does.
const ArtifactProfileRuntime& byte_profile() {
  return artifact_profile_runtime_for(static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT));
}

v2::BatchItemOutcome make_outcome(std::string_view artifact_id, v2::BatchItemStatus status,
                                  std::string_view message = {}) {
  return make_batch_item_outcome(artifact_id, status, message);
}

double ms_since(absl::Time start) { return absl::ToDoubleMilliseconds(absl::Now() - start); }

// Request strings in log lines.
std::string esc(std::string_view text) { return absl::CEscape(common::av(text)); }

// The cast to size_t would turn a negative count into a huge one. Callers pass apply_threads_,
// which the constructor keeps at 1 or more.
std::unique_ptr<common::CpuThreadPoolExecutor> make_pool(int32_t threads, const char* prefix) {
  return std::make_unique<common::CpuThreadPoolExecutor>(
      static_cast<size_t>(threads), std::make_shared<common::NamedThreadFactory>(prefix));
}

// Answers a request whose fence was refused. The redirect is sent only when it names a holder and
// has a nonzero lease generation; without both it gives the caller nowhere to go, and only the
// per-item refusals are returned.
template <typename Response>
void answer_refused(const ByteArtifactController::HomeFence& fence,
                    const std::vector<std::string>& ids, Response* response) {
  if (fence.redirect.has_value() && !fence.redirect->holder_daemon_id().empty() &&
      fence.redirect->lease_generation() != 0) {
    *response->mutable_redirect() = *fence.redirect;
  }
  for (v2::BatchItemOutcome& outcome : wire::refused_outcomes(ids, fence.message)) {
    *response->add_outcomes() = std::move(outcome);
  }
}

std::vector<std::string> ids_of(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace

// The initialisers read dep_ because dep has been moved from by then. The thread count is clamped
// once and used for both pools: a setting of 0 or -3 gives one thread, a setting of 8 gives eight.
ByteArtifactController::ByteArtifactController(Dep dep, Options options)
    : dep_(std::move(dep)),
      authority_(dep_.body_store),
      body_backing_(dep_.store_engine, options.max_bodies),
      options_(std::move(options)),
      apply_threads_(std::max<int32_t>(1, options_.apply_threads)),
      byte_apply_pool_(make_pool(apply_threads_, "marrowgate-byte-apply")),
      // Not the byte-apply pool: a put-shard task holds a byte-apply thread while its home (this
      // daemon, or one putting back to it) stages; staging queued behind it would never run, a
      // deadlock of every put once the pool's threads are all such tasks.
      home_staging_pool_(make_pool(apply_threads_, "marrowgate-home-stage")) {}

ByteArtifactController::~ByteArtifactController() {
  // Queued work may reach the controller: let it finish before the members go.
  if (home_staging_pool_ != nullptr) home_staging_pool_->join();
  if (byte_apply_pool_ != nullptr) byte_apply_pool_->join();
}

// A malformed fence, or one the resolver cannot decide, comes back as an error status. A refused
// fence is a successful result with accepted false, so callers must test both.
absl::StatusOr<ByteArtifactController::HomeFence> ByteArtifactController::check_home_fence(
    const v2::RouteFence& fence, absl::Time now) const {
  MG_RETURN_IF_ERROR(wire::validate_route_fence(fence));
  MG_ASSIGN_OR_RETURN(FenceDecision decision, dep_.route_resolver->check_home_fence(fence, now));
  HomeFence out;
  out.accepted = !decision.rejected;
  out.message = std::move(decision.message);
  out.redirect = std::move(decision.redirect);
  // The lease generation is taken from the decision, while the routing epoch and shard count are
  // this daemon's own settings. The caller's time is stored as well, so that the later steps of
  // one call judge expiry at the same instant.
  out.scope = HomeAuthorityContext{fence.shard_id(), decision.lease_generation,
                                   options_.routing_epoch, options_.shard_count, now};
  return out;
}

// --- exists and touch ---

grpc::Status ByteArtifactController::home_batch_exists(RpcContext& context,
                                                       const v2::HomeBatchExistsRequest& request,
                                                       v2::HomeBatchExistsResponse* response) {
  const absl::Time start = absl::Now();
  const absl::Time now = absl::Now();
  const absl::Time fence_start = absl::Now();
  absl::StatusOr<HomeFence> fence = check_home_fence(request.fence(), now);
  const double ensure_ms = ms_since(fence_start);
  // An undecided fence fails the whole RPC. A refused one is an OK RPC whose items each carry the
  // refusal, which leaves room for the redirect in the response.
  if (!fence.ok()) return to_grpc_status(fence.status());
  const std::vector<std::string> ids = ids_of(request.artifact_ids());
  if (!fence->accepted) {
    answer_refused(*fence, ids, response);
    context.mark_ok();
    return grpc::Status::OK;
  }
  double reconcile_ms = 0;
  // Passed into the lookup as a callback that may run more than once, so its time is added up and
  // not overwritten. It captures locals by reference and must not be kept beyond this call.
  const ReconcilePolicyVisibility reconcile = [&](const std::vector<std::string>& some,
                                                  const HomeAuthorityContext& scope) {
    const absl::Time reconcile_start = absl::Now();
    reconcile_policy_visibility(some, scope);
    reconcile_ms += ms_since(reconcile_start);
  };
  // The lookup time includes the reconcile callback, so the log line subtracts it: 12 ms overall
  // with 5 ms of reconciling is reported as 7 ms of authority time.
  const absl::Time lookup_start = absl::Now();
  for (v2::BatchItemOutcome& outcome :
       home_batch_exists_outcomes(authority_, reconcile, ids, fence->scope)) {
    *response->add_outcomes() = std::move(outcome);
  }
  VLOG(2) << "byte_artifact.home_batch_exists_timing_summary shard_id=" << fence->scope.shard_id
          << " requested_artifacts=" << ids.size()
          << " first_artifact_id=" << (ids.empty() ? "" : esc(ids.front()))
          << " ensure_home_lease_ms=" << ensure_ms << " reconcile_policy_ms=" << reconcile_ms
          << " authority_batch_exists_ms=" << ms_since(lookup_start) - reconcile_ms
          << " total_ms=" << ms_since(start);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status ByteArtifactController::home_batch_touch_ttl(
    RpcContext& context, const v2::HomeBatchTouchTtlRequest& request,
    v2::HomeBatchTouchTtlResponse* response) {
  // Checked before the fence, so an invalid TTL is an RPC error even for a shard that this daemon
  // would refuse.
  if (absl::Status ttl = wire::validate_touch_ttl(request.ttl_ms()); !ttl.ok()) {
    return to_grpc_status(ttl);
  }
  const absl::Time now = absl::Now();
  absl::StatusOr<HomeFence> fence = check_home_fence(request.fence(), now);
  if (!fence.ok()) return to_grpc_status(fence.status());
  const std::vector<std::string> ids = ids_of(request.artifact_ids());
  if (!fence->accepted) {
    answer_refused(*fence, ids, response);
    context.mark_ok();
    return grpc::Status::OK;
  }
  // The authority judges these ids at the scope's time, the same instant at which the fence was
  // accepted.
  for (v2::BatchItemOutcome& outcome :
       authority_.batch_touch_ttl(ids, fence->scope, request.ttl_ms())) {
    *response->add_outcomes() = std::move(outcome);
  }
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status ByteArtifactController::home_batch_get(RpcContext& context,
                                                    const v2::HomeBatchGetRequest& request,
                                                    v2::HomeBatchGetResponse* response) {
  // The read path is a handler installed from elsewhere. No fence is checked here, so the handler
  // receives the request exactly as it came. Without a handler the method answers UNIMPLEMENTED.
  if (home_get_) return home_get_(context, request, response);
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "HomeBatchGet is not available");
}

// --- policy-backed visibility ---

void ByteArtifactController::reconcile_policy_visibility(
    const std::vector<std::string>& artifact_ids, const HomeAuthorityContext& scope) const {
  // Brings the policy visibility of each known id in line with what is persisted now. An entry
  // with a usable backing is left alone. Any other gets a reference to a matching shared-disk
  // copy, or loses its policy visibility when there is none. Ids without an entry are passed over.
  for (const std::string& id : artifact_ids) {
    // The content and expiry used further down come from this snapshot, which is taken before the
    // backing may be invalidated.
    std::optional<BodySnapshot> snapshot = dep_.body_store->lookup(id, scope.scope(), scope.now);
    if (!snapshot.has_value()) continue;
    if (snapshot->visible && snapshot->visibility == BodyVisibility::kBacking) {
      // The store hears of a replica whose memory the tier released from the runtime's events,
      // on their own thread and so possibly after this call: a backing that can no longer be read
      // is let go of here, before the lookup would hand it out.
      const std::optional<ResolvedBacking> live =
          dep_.body_store->resolve_backing(id, scope.scope(), scope.now);
      // Only a backing that resolves and reports its memory as released is dropped. The entry then
      // goes on to the policy check below, so a persisted copy can keep it visible.
      if (!live.has_value() || !live->handle.memory_released()) continue;
      dep_.body_store->invalidate_backing(id, scope.now);
    }
    std::optional<PolicyVisibilityRef> reference;
    // Without a persistence manager the reference stays empty, and the entry falls through to the
    // clearing branch.
    if (dep_.persistence_manager != nullptr) {
      std::optional<PersistedCopy> copy = find_persisted_copy(*dep_.persistence_manager, id);
      if (copy.has_value() && copy->is_shared_disk && copy->content.has_value()) {
        const PersistedContent& c = *copy->content;
        // The persisted content is in text form; the entry's digest is raw.
        const VerifiedContentDescriptor persisted = make_verified_content_descriptor(
            c.layout_value, c.logical_size_bytes, c.digest_alg, c.digest_hex);
        // The whole descriptor has to be equal. A copy under the same id with a different layout,
        // size or digest must not make this entry visible, since a restore would then produce
        // other content.
        if (persisted == snapshot->content) {
          // The reference takes over the snapshot's expiry, so moving from memory to policy
          // visibility does not lengthen the entry's life.
          reference = PolicyVisibilityRef{copy->location_id, kPolicyPathSharedDisk,
                                          snapshot->content, copy->task_id, snapshot->expires_at};
        }
      }
    }
    if (reference.has_value()) {
      dep_.body_store->install_policy_visibility(id, scope.scope(), scope.now, *reference);
    } else {
      dep_.body_store->clear_policy_visibility(id, scope.scope(), scope.now,
                                               "policy_path_not_actionable");
    }
  }
}

// Turns a policy reference back into a local body. It rebuilds the put's invariant from the
// verified descriptor, stages the shared-disk copy, checks it, puts it under the same id, and
// returns the capability rewritten to point at the stored body.
absl::StatusOr<ResolvedSourceCapability> ByteArtifactController::restore_policy_backed_body(
    const ResolvedSourceCapability& capability, const HomeAuthorityContext& scope,
    std::string_view operation_id) const {
  if (dep_.persistence_manager == nullptr || !capability.policy_source_ref.has_value()) {
    return absl::FailedPreconditionError("policy-backed visibility requires persistence proof");
  }
  if (capability.policy_source_ref->path_kind != kPolicyPathSharedDisk) {
    return absl::FailedPreconditionError("unsupported policy-backed path kind");
  }
  const VerifiedContentDescriptor& content = capability.content;
  // The layout value becomes the invariant's layout id below, so an empty one would leave the
  // restored body without a layout to be checked against.
  if (content.layout_kind != 1 || content.layout_value.empty()) {
    return absl::FailedPreconditionError(
        "policy-backed visibility requires a named-layout verified content descriptor");
  }
  const std::string& id = capability.selection_identity.artifact_id;
  v2::PutIfAbsentInvariant invariant;
  invariant.set_layout_id(content.layout_value);
  invariant.set_byte_length(content.logical_size_bytes);
  invariant.set_payload_digest_alg(absl::AsciiStrToLower(content.digest_alg));
  // The descriptor holds the digest as raw bytes here, while the invariant wants text, hence the
  // encoding: the byte 0xAB becomes "ab".
  invariant.set_payload_digest_hex(common::to_lower_hex(content.digest_hex));
  // A body put by layout and size only has no digest. Restored strictly, its invariant (an empty
  // digest) never matches the digest the staging computes, so its copy could never be served
  // again: such a body is restored by layout and size, as it was put.
  invariant.set_verification_mode(content.digest_alg.empty()
                                      ? v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY
                                      : v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
  // Looked up afresh, because the copy may have gone since the capability was made. When it has,
  // the visibility is cleared at once, so that later lookups stop relying on it.
  std::optional<PersistedCopy> copy = find_persisted_copy(*dep_.persistence_manager, id);
  if (!copy.has_value()) {
    dep_.body_store->clear_policy_visibility(id, scope.scope(), scope.now, "policy_path_not_found");
    return absl::NotFoundError("policy-backed shared-disk path is no longer actionable");
  }
  // A copy of another kind refuses the restore but leaves the entry's visibility as it was.
  if (!copy->is_shared_disk) {
    return absl::FailedPreconditionError("policy-backed source kind mismatch");
  }
  store::DiskLoader::Options disk;
  disk.artifact_dir = copy->directory;
  BodyStagingRequest request;
  request.artifact_id = id;
  request.invariant = invariant;
  request.loader = std::make_unique<store::DiskLoader>(disk);
  request.mode = 1;  // disk
  request.transport_request_id = std::string(operation_id);
  // A strict body whose host memory the tier evicted left its replica under the body key this
  // stages to: the staging retires it first.
  absl::StatusOr<StagedBody> staged = body_backing_.stage_body(request);
  if (!staged.ok()) {
    const absl::Status& s = staged.status();
    // These codes are taken to mean that the copy is missing or unfit, so the policy visibility
    // ends. Any other failure, such as UNAVAILABLE or RESOURCE_EXHAUSTED, leaves it in place and a
    // later restore can try again.
    if (absl::IsNotFound(s) || absl::IsFailedPrecondition(s) || absl::IsDataLoss(s) ||
        absl::IsInvalidArgument(s)) {
      dep_.body_store->clear_policy_visibility(id, scope.scope(), scope.now,
                                               "policy_materialization_failed");
    }
    return s;
  }
  // A restored body is checked like every staged one: a part changed on the shared disk never
  // becomes the body. Its copy can never be restored again, so the entry's visibility by policy
  // ends here; kept, every exists would answer OK for a body that no get can serve.
  if (absl::Status valid = byte_profile().validate_body_invariants(invariant, staged->descriptor);
      !valid.ok()) {
    (void)staged->handle.retire_backing();
    dep_.body_store->clear_policy_visibility(id, scope.scope(), scope.now,
                                             "policy_materialization_failed");
    return absl::DataLossError(absl::StrCat("policy-backed restore does not match its content: ",
                                            std::string(valid.message())));
  }
  // Only a conflict is handled here. After any other result, the lookup that follows decides
  // whether there is a body to serve.
  if (dep_.body_store->put_if_absent(id, invariant, *staged, scope.scope(), scope.now,
                                     std::nullopt) == PutIfAbsentResult::kConflict) {
    // The store has retired the staged body already (it keeps a conflicting put's body only
    // when something else holds it), so this retires nothing: the restore stages a body of its
    // own, which nothing else holds. The check stays a guard, as a shared body is not ours to
    // retire (it would take that holder's bytes away).
    if (staged->handle.is_sole_holder()) (void)staged->handle.retire_backing();
    return absl::FailedPreconditionError(
        "policy-backed restore conflicted with current claim descriptor");
  }
  // Read back from the store instead of being taken from the staged body, so the capability
  // describes the backing that the store now resolves for this id.
  std::optional<ResolvedBacking> live =
      dep_.body_store->resolve_backing(id, scope.scope(), scope.now);
  if (!live.has_value()) {
    return absl::InternalError("policy-backed restore did not produce a visible backing");
  }
  // Starts from a copy, so the selection identity is kept. The content, backing and source are
  // then replaced, and the other source forms are emptied so that the local body is the one source
  // left when validate() runs.
  ResolvedSourceCapability out = capability;
  out.content = live->snapshot.content;
  out.backing_identity = live->backing_identity;
  out.source_kind = kSourceLocalBody;
  out.local_body = LocalBodySource{0, true, live->handle, live->descriptor};
  out.inline_payload = nullptr;
  out.payload_ref.clear();
  out.policy_source_ref.reset();
  MG_RETURN_IF_ERROR(out.validate());
  return out;
}

// --- put ---

namespace {

// A view into bytes that the owner keeps alive. The pointer may lie in the middle of the owner's
// string: a slice at offset 4096 of a batch payload points there, and several items can share that
// payload without copying it. The pointer is good only while the owner is held.
struct SharedBytes {
  std::shared_ptr<const std::string> owner;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// How far one item has come towards a body. Intake leaves it bytes, a loader, a pending slice, or
// a staged body when one is reused. Composite staging turns a pending slice into a staged body or
// a loader, and body staging turns bytes and loaders into staged bodies.
struct PutItemStage {
  std::unique_ptr<store::IArtifactLoader> loader;
  std::optional<SharedBytes> bytes;
  std::optional<TransportSliceReads::PendingComposite> pending;  // left to composite staging
  uint8_t source = kSourceLocalReplica;
  std::optional<StagedBody> staged;
  // Set together with staged when the body is shared with an existing entry. install_bodies reads
  // it before retiring a refused body.
  bool reused = false;
};

// Updated only on the call's own thread. Pool tasks report through StageWorkResult and the call's
// thread adds their figures, which is why plain integers are enough.
struct PutCounters {
  uint64_t batch_payload_slice_items = 0;
  uint64_t inline_payload_items = 0;
  uint64_t payload_ref_items = 0;
  uint64_t grpc_fetch_count = 0;
  uint64_t remote_composite_stage_transport_count = 0;
  uint64_t remote_composite_stage_items = 0;
  uint64_t remote_composite_stage_bytes = 0;
  uint64_t remote_composite_batched_direct_write_count = 0;
  uint64_t remote_composite_fallback_count = 0;
  uint64_t remote_composite_fallback_items = 0;
  uint64_t stage_body_count = 0;
  uint64_t fast_cpu_stage_count = 0;
  uint64_t stage_loader_count = 0;
  uint64_t stage_local_source_count = 0;
  uint64_t stage_p2p_count = 0;
  uint64_t stage_local_replica_count = 0;
  uint64_t reuse_attempt_count = 0;
  uint64_t reuse_hit_count = 0;
  uint64_t authority_item_count = 0;
  double grpc_fetch_ms = 0;
  double remote_composite_stage_ms = 0;
  // The sum of the single stagings, while stage_body_wall_ms is the elapsed time around all of
  // them. Four bodies of 10 ms staged side by side give 40 here and about 10 there.
  double stage_body_ms = 0;
  double fast_cpu_stage_ms = 0;
  double stage_body_wall_ms = 0;
  double reuse_ms = 0;
  double authority_apply_ms = 0;
};

// Carries an item's sources to a pool thread by value, so a task never touches the call's stages
// or outcomes, which belong to the call's thread.
struct StageWorkItem {
  int32_t index = 0;
  std::string artifact_id;
  std::unique_ptr<store::IArtifactLoader> loader;
  std::optional<SharedBytes> bytes;
  uint8_t source = kSourceLocalReplica;
};

// Holds either a staged body or a failed status. The index leads back to the item, since a result
// is handled apart from the work item that produced it.
struct StageWorkResult {
  int32_t index = 0;
  std::string artifact_id;
  absl::Status status;
  std::optional<StagedBody> staged;
  absl::Duration duration;
  bool fast_cpu = false;
  bool threw = false;  // the staging threw: no staging is counted
};

// Bytes already in memory take the fast CPU path, and anything else is staged through its loader.
// The measured duration starts when the work begins, so time spent waiting in the pool's queue is
// not part of it.
StageWorkResult run_stage_work_item(const BodyBackingManager& backing,
                                    const v2::HomeBatchPutIfAbsentRequest& request,
                                    const std::string& operation_id, StageWorkItem item) {
  StageWorkResult result;
  result.index = item.index;
  result.artifact_id = item.artifact_id;
  const absl::Time start = absl::Now();
  const v2::PutIfAbsentInvariant& invariant = request.items(item.index).invariant();
  absl::StatusOr<StagedBody> staged;
  if (item.bytes.has_value()) {
    result.fast_cpu = true;
    // The owner travels with the pointer, so a payload shared by several slices stays alive while
    // this staging reads it.
    LocalBytes bytes{item.bytes->owner, item.bytes->data, item.bytes->size};
    staged =
        backing.stage_body_fast_cpu(item.artifact_id, invariant, std::move(bytes), item.source,
                                    operation_id, BodyAccessClass::kHomeDefault, 0, std::nullopt);
  } else {
    BodyStagingRequest staging;
    staging.artifact_id = item.artifact_id;
    staging.invariant = invariant;
    staging.loader = std::move(item.loader);
    staging.mode = item.source;
    staging.transport_request_id = operation_id;
    staged = backing.stage_body(staging);
  }
  result.duration = absl::Now() - start;
  if (staged.ok()) {
    result.staged = *std::move(staged);
  } else {
    result.status = staged.status();
  }
  return result;
}

using PutOutcomes = std::vector<std::optional<v2::BatchItemOutcome>>;
using OpenedCommunicatorSources =
    absl::flat_hash_map<std::string, absl::StatusOr<OpenedBatchTransport>>;

// The slices of one call that the read plan left to composite staging, and what it reads them
// from.
struct CompositeStaging {
  // These are references into one put call, so the object must not outlive it. stage_composites
  // fills the fields by position, so a change of their order has to be made there too.
  const BodyBackingManager& backing;
  const ByteArtifactController::CompositeStager& stager;  // empty: the backing's own staging
  const v2::HomeBatchPutIfAbsentRequest& request;
  const std::string& operation_id;
  const wire::BatchTransportIndex& transports;
  const OpenedCommunicatorSources& opened;
  TransportSliceReads& slice_reads;
  std::vector<PutItemStage>& stages;
  PutOutcomes& outcomes;
  PutCounters& counters;

  // Returns null when the transport is not in the request, was not opened, failed to open or has
  // no source. The result points into the opened map, which stays unchanged while the groups are
  // staged.
  const OpenedBatchTransport* source_of(const std::string& transport_id) const {
    if (!transports.contains(transport_id)) return nullptr;
    auto it = opened.find(transport_id);
    if (it == opened.end() || !it->second.ok() || it->second->source == nullptr) return nullptr;
    return &*it->second;
  }
  // Gives every item of the group the same error. The set outcome makes the later steps skip these
  // items, and the pending slice is dropped with it.
  void fail_all(const std::vector<int>& group, const absl::Status& status) {
    for (int i : group) {
      outcomes[i] = wire::batch_item_outcome(request.items(i).artifact_id(), status);
      stages[i].pending.reset();
    }
  }

  // Groups the pending slices by transport, in request order, and stages each group.
  void run() {
    // Iterating over the hash map would give no stable order, so the order in which transports
    // first appear is kept separately. Pending slices on transports b, a, b give the order b, a
    // with groups {0, 2} and {1}.
    std::vector<std::string> order;
    absl::flat_hash_map<std::string, std::vector<int>> groups;
    for (int i = 0; i < static_cast<int>(stages.size()); ++i) {
      if (outcomes[i].has_value() || !stages[i].pending.has_value()) continue;
      // The reference is finished with before the next insertion, because a flat_hash_map may move
      // its values when it grows.
      std::vector<int>& group = groups[stages[i].pending->transport_id];
      if (group.empty()) order.push_back(stages[i].pending->transport_id);
      group.push_back(i);
    }
    for (const std::string& transport_id : order) stage_group(transport_id, groups[transport_id]);
  }

  // Reads all slices of one transport in a single composite staging. The group succeeds or fails
  // as a whole, unless it is handed to fall_back, after which its items are staged separately.
  void stage_group(const std::string& transport_id, const std::vector<int>& group) {
    const OpenedBatchTransport* opened_source = source_of(transport_id);
    if (opened_source == nullptr) {
      fail_all(group, absl::FailedPreconditionError("composite transport source is missing"));
      return;
    }
    absl::flat_hash_set<std::string> ids;
    for (int i : group) {
      // A composite result is asked for per artifact id, so a group with ids x, y, x is not sent
      // as one composite. The whole group falls back, not just the repeated item.
      if (!ids.insert(request.items(i).artifact_id()).second) {
        fall_back(transport_id, group, "duplicate_key");
        return;
      }
    }
    CompositeBodyStagingRequest staging;
    staging.source = opened_source->source;
    staging.mode = kSourceP2p;
    staging.transport_request_id = operation_id;
    uint64_t item_bytes = 0;
    for (int i : group) {
      const TransportSliceReads::PendingComposite& slice = *stages[i].pending;
      // Compares by subtraction, since the sum itself could wrap. With item_bytes 10 below the
      // maximum, a length of 11 is caught here before the addition.
      if (slice.length > std::numeric_limits<uint64_t>::max() - item_bytes) {
        fall_back(transport_id, group, "mapping_invalid");
        return;
      }
      item_bytes += slice.length;
      // Items are added in group order. The pairing of bodies[k] with group[k] after staging
      // relies on it.
      CompositeBodyItem item;
      item.artifact_id = request.items(i).artifact_id();
      item.invariant = request.items(i).invariant();
      item.source_offset = slice.offset;
      item.length = slice.length;
      staging.items.push_back(std::move(item));
    }
    const absl::Time started = absl::Now();
    // An installed stager takes the place of the backing's own composite staging; both are given
    // the same request.
    absl::StatusOr<CompositeStagingResult> staged =
        stager ? stager(staging) : backing.stage_composite(staging);
    const double materialize_ms = ms_since(started);
    counters.remote_composite_stage_ms += materialize_ms;
    const uint64_t payload_bytes = transports.at(transport_id)->transport().manifest().total_size();
    // Shared by the failure line and the success line. It is called inside VLOG, so the string is
    // built only when that level is on.
    auto summary = [&] {
      return absl::StrCat(
          "byte_artifact.home_batch_put_if_absent_transport_apply_summary operation_id=",
          esc(operation_id), " transport_id=", esc(transport_id),
          " kind=communicator_source remote=true read_mode=batched_direct_write"
          " materialize_mode=single_source_composite stage_mode=composite_final_body"
          " batched_direct_write=true source_count=1 mapping_segments=",
          group.size(), " item_count=", group.size(), " item_bytes=", item_bytes,
          " transport_payload_bytes=", payload_bytes,
          " mirror_ms=0 materialize_ms=", materialize_ms);
    };
    if (!staged.ok()) {
      VLOG(2) << summary() << " outcome=failed status=" << staged.status();
      fail_all(group, staged.status());
      return;
    }
    // Bodies are matched to items by position alone. With a different count no match can be relied
    // on, so what was staged is retired and the group fails.
    if (staged->bodies.size() != group.size()) {
      for (const StagedBody& body : staged->bodies) (void)body.handle.retire_backing();
      fail_all(group, absl::InternalError("composite stage returned unexpected item count"));
      return;
    }
    const bool direct_write = staged->summary.direct_write_supported;
    ++counters.remote_composite_stage_transport_count;
    counters.remote_composite_stage_items += staged->bodies.size();
    counters.remote_composite_stage_bytes += item_bytes;
    if (direct_write) ++counters.remote_composite_batched_direct_write_count;
    VLOG(2) << summary() << " direct_write_supported=" << (direct_write ? 1 : 0)
            << " fallback_reason=none";
    // Clears the other sources along with the pending slice, so that the item counts as staged and
    // collect_stage_work passes over it.
    for (size_t k = 0; k < group.size(); ++k) {
      PutItemStage& stage = stages[group[k]];
      stage.staged = std::move(staged->bodies[k]);
      stage.pending.reset();
      stage.loader.reset();
      stage.bytes.reset();
    }
  }

  // The group's slices become direct remote slices of the transport, staged one by one under
  // its read lock, when its source writes directly; else every item fails.
  void fall_back(const std::string& transport_id, const std::vector<int>& group,
                 std::string_view reason) {
    // Counted before the source is examined, so the figures include fallbacks that turn out to be
    // unavailable.
    ++counters.remote_composite_fallback_count;
    counters.remote_composite_fallback_items += group.size();
    const OpenedBatchTransport* opened_source = source_of(transport_id);
    if (opened_source == nullptr || !opened_source->source->supports_direct_write()) {
      fail_all(group, absl::FailedPreconditionError(
                          absl::StrCat("composite fallback unavailable: ", common::av(reason))));
      return;
    }
    const v2::BatchPayloadTransport& transport = transports.at(transport_id)->transport();
    VLOG(2) << "byte_artifact.home_batch_put_if_absent_transport_apply_summary operation_id="
            << esc(operation_id) << " transport_id=" << esc(transport_id)
            << " kind=communicator_source remote=true read_mode=direct_remote_slice"
            << " materialize_mode=per_item stage_mode=source_slice_loader"
            << " batched_direct_write=false source_count=1 mapping_segments=0 item_count="
            << group.size()
            << " item_bytes=0 transport_payload_bytes=" << transport.manifest().total_size()
            << " mirror_ms=0 fallback_reason=" << reason;
    slice_reads.announce_direct_slices(transport, *opened_source);
    // All loaders made below hold this one lock for the transport. They may run on different pool
    // threads later, and without it their reads of the same source would not take turns.
    const std::shared_ptr<std::mutex> lock = slice_reads.read_lock(transport_id);
    for (int i : group) {
      if (outcomes[i].has_value() || !stages[i].pending.has_value()) continue;
      const TransportSliceReads::PendingComposite& slice = *stages[i].pending;
      stages[i].loader =
          make_shared_source_slice_loader(opened_source->source, slice.offset, slice.length, lock);
      // With the pending slice gone and a loader in its place, the item is picked up by
      // stage_bodies like any other loader-backed one.
      stages[i].pending.reset();
    }
  }
};

// The type behind an exception_ptr can only be reached by rethrowing it. Something that does not
// derive from std::exception has no text to offer and gets the fixed message.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "HomeBatchPutIfAbsent stage task failed";
}

// run_stage_work_item, with what it throws caught: its item fails, the others go on.
StageWorkResult run_stage_work_item_guarded(const BodyBackingManager& backing,
                                            const v2::HomeBatchPutIfAbsentRequest& request,
                                            const std::string& operation_id, StageWorkItem item) {
  // Copied before the item is moved into the staging, because the catch block still needs both to
  // say which item failed.
  const int32_t index = item.index;
  std::string artifact_id = item.artifact_id;
  try {
    return run_stage_work_item(backing, request, operation_id, std::move(item));
  } catch (...) {
    StageWorkResult failed;
    failed.index = index;
    failed.artifact_id = std::move(artifact_id);
    failed.status = absl::InternalError(exception_text(std::current_exception()));
    // Tells apply_stage_result to record the failure without adding to the staging counts or
    // times, as no duration was measured.
    failed.threw = true;
    return failed;
  }
}

}  // namespace

// Does nothing unless pre-registration is enabled and a hook is installed. It is reached from
// HomePutCall::settle and also from the callback that the requester is given.
void ByteArtifactController::publish_put_body(std::string_view artifact_id,
                                              const HomeAuthorityContext& scope) const {
  if (!options_.publish_prereg.enabled || !publish_prereg_) return;
  // The hook gets the backing that the store resolves now, not the body a put happened to stage.
  // When nothing resolves, the publication is skipped with a log line and the put's answer is
  // unaffected.
  std::optional<ResolvedBacking> live =
      dep_.body_store->resolve_backing(artifact_id, scope.scope(), scope.now);
  if (!live.has_value()) {
    VLOG(2) << "byte_artifact.publish_prereg.skip artifact_id=" << esc(artifact_id)
            << " published_at_ms=" << absl::ToUnixMillis(scope.now)
            << " reason=canonical_backing_missing";
    return;
  }
  publish_prereg_(artifact_id, live->handle, scope.now);
}

// One HomeBatchPutIfAbsent call past its fence: each item's outcome, or its stage on the way to a
// body, and what the call opens once for all its items. The steps run in order on the call's
// thread; only the stagings may go to the home staging pool.
struct ByteArtifactController::HomePutCall {
  // Keeps references to the request, the scope and both id strings, so the caller's locals must
  // outlive the call object. Outcomes and stages are sized to the item count up front: index i
  // means the same item in the request, in outcomes and in stages.
  HomePutCall(ByteArtifactController& controller, const v2::HomeBatchPutIfAbsentRequest& request,
              const HomeAuthorityContext& route, absl::Time now, std::optional<uint64_t> ttl_ms,
              const std::string& operation_id, const std::string& own_id, absl::Duration staleness)
      : controller(controller),
        request(request),
        route(route),
        now(now),
        ttl_ms(ttl_ms),
        operation_id(operation_id),
        own_id(own_id),
        staleness(staleness),
        n(request.items_size()),
        outcomes(n),
        stages(n),
        transports(wire::index_batch_transports(request.batch_transports())),
        slice_reads(operation_id) {}

  void fail(int i, const absl::Status& status) {
    outcomes[i] = wire::batch_item_outcome(request.items(i).artifact_id(), status);
  }
  // The item's answer; an OK one has its body published.
  void settle(int i, std::string_view artifact_id, v2::BatchItemOutcome outcome) {
    // Read before the outcome is moved away on the next line.
    const bool ok = outcome.status() == v2::BATCH_ITEM_STATUS_OK;
    outcomes[i] = std::move(outcome);
    if (ok) controller.publish_put_body(artifact_id, route);
  }
  // The put's precheck of one item: its outcome when no body is needed.
  std::optional<v2::BatchItemOutcome> precheck(int i) const {
    // Asks the authority about a single item. It runs during intake, and again when a staging
    // reports that the body already exists, because the answer may have changed in between.
    const v2::HomeBatchPutIfAbsentItem& item = request.items(i);
    std::vector<PutPrecheckResult> checked = controller.authority_.precheck_put_if_absent(
        {{item.artifact_id(), item.invariant()}}, route, ttl_ms);
    // The single result is indexed right below, so an empty or longer answer becomes an error for
    // the item first.
    if (checked.size() != 1) {
      return make_outcome(item.artifact_id(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                          "put preflight returned no outcome");
    }
    if (checked[0].needs_put) return std::nullopt;
    return std::move(checked[0].outcome);
  }

  void count_payload_form(const v2::HomeBatchPutIfAbsentItem& item);
  void intake(int i);
  void stage_payload_ref(int i);
  absl::StatusOr<bool> reuse_body(int i, const ResolvedSourceCapability& resolved);
  void stage_batch_slice(int i);
  void read_communicator_slice(int i, const v2::BatchPayloadTransport& transport);
  void read_chunk_ref_slice(int i, const v2::BatchPayloadTransport& transport);
  void stage_composites();
  std::vector<StageWorkItem> collect_stage_work();
  void stage_bodies();
  void apply_stage_result(StageWorkResult result);
  void install_bodies();
  void answer(v2::HomeBatchPutIfAbsentResponse* response);
  void log_summary(absl::Time start) const;

  ByteArtifactController& controller;
  const v2::HomeBatchPutIfAbsentRequest& request;
  const HomeAuthorityContext& route;
  // Fixed for the whole call: broker deadlines and the authority's view of expiry start from this
  // instant, however long the items take.
  const absl::Time now;
  const std::optional<uint64_t> ttl_ms;
  const std::string& operation_id;
  const std::string& own_id;
  // Added to now to give the deadline of broker opens and resolves.
  const absl::Duration staleness;
  const int n;
  // A set outcome settles its item, and the later steps leave it alone. Slots still empty at the
  // end are filled by answer().
  PutOutcomes outcomes;
  std::vector<PutItemStage> stages;
  PutCounters counters;
  const wire::BatchTransportIndex transports;
  // Opened gRPC chunk-ref payloads by transport id, each opened at most once per call.
  absl::flat_hash_map<std::string, PayloadTransportBroker::OpenedBatchPayloadRef> opened;
  // Opened communicator-source transports by transport id, and how their slices are read.
  OpenedCommunicatorSources communicator_opened;
  TransportSliceReads slice_reads;
};

void ByteArtifactController::HomePutCall::count_payload_form(
    const v2::HomeBatchPutIfAbsentItem& item) {
  // A slice with an empty transport id does not count as one, and the item is then counted by its
  // inline payload or its ref. Counting comes before validation, so refused items are included.
  const bool slice =
      item.has_batch_payload_slice() && !item.batch_payload_slice().transport_id().empty();
  if (slice) {
    ++counters.batch_payload_slice_items;
  } else if (!item.inline_payload().empty()) {
    ++counters.inline_payload_items;
  } else if (!item.payload_ref().empty()) {
    ++counters.payload_ref_items;
  }
}

// Reads item i: its outcome when it needs no body or is refused, else its stage (bytes, a
// loader, a slice left to composite staging, or a reused body).
void ByteArtifactController::HomePutCall::intake(int i) {
  const v2::HomeBatchPutIfAbsentItem& item = request.items(i);
  const std::string& id = item.artifact_id();
  count_payload_form(item);
  // Checked before the precheck, so an item with an invalid payload form is refused even when its
  // id is already stored.
  absl::StatusOr<wire::HomePutPayloadSource> form = wire::home_put_payload_source(item);
  if (!form.ok()) {
    fail(i, form.status());
    return;
  }
  // Asking first spares an item that needs no body the cost of fetching and staging one. An OK
  // answer still goes through settle, so the stored body is published here as well.
  if (std::optional<v2::BatchItemOutcome> answered = precheck(i); answered.has_value()) {
    settle(i, id, *std::move(answered));
    return;
  }
  // Refused before anything of it is read or staged (staging takes byte_length as the size): a
  // body larger than the host tier is refused admission there, and would be held outside the
  // tier's budget, memory that no bound counts.
  if (absl::Status held =
          check_host_tier_holds(controller.dep_.store_engine, item.invariant().byte_length());
      !held.ok()) {
    fail(i, held);
    return;
  }
  // So is a new body past the body limit (a payload ref may name a body held here already,
  // which a reuse shares without a place of its own): without the bound a client could put
  // bodies until the daemon ran out of memory or descriptors.
  if (*form != wire::HomePutPayloadSource::kPayloadRef) {
    if (absl::Status room = controller.body_backing_.limit().check_room(); !room.ok()) {
      fail(i, room);
      return;
    }
  }
  switch (*form) {
    case wire::HomePutPayloadSource::kInline: {
      // Copied into a shared owner, so that the bytes have a lifetime of their own and can travel
      // to a pool thread.
      auto owner = std::make_shared<const std::string>(item.inline_payload());
      stages[i].bytes =
          SharedBytes{owner, reinterpret_cast<const uint8_t*>(owner->data()), owner->size()};
      return;
    }
    case wire::HomePutPayloadSource::kPayloadRef:
      stage_payload_ref(i);
      return;
    case wire::HomePutPayloadSource::kBatchSlice:
      stage_batch_slice(i);
      return;
  }
}

// A payload ref's bytes: the body it names reused, or a loader of the body, its bytes held in
// memory, or a loader of the ref it resolves to.
void ByteArtifactController::HomePutCall::stage_payload_ref(int i) {
  const v2::HomeBatchPutIfAbsentItem& item = request.items(i);
  PutItemStage& stage = stages[i];
  PayloadTransportBroker* broker = controller.dep_.payload_broker;
  if (broker == nullptr) {
    fail(i, absl::FailedPreconditionError("payload transport broker is unavailable"));
    return;
  }
  PayloadTransportBroker::ResolveRequest resolve;
  resolve.expected_artifact_id = item.artifact_id();
  resolve.now = now;
  // Counted from the start of the call, not from this item. With a budget of 500 ms, an item
  // reached after 200 ms has 300 ms left. The same request, deadline included, is used again when
  // a ref loader is opened below.
  resolve.deadline = now + staleness;
  resolve.own_daemon_id = own_id;
  resolve.operation_id = operation_id;
  absl::StatusOr<ResolvedSourceCapability> resolved =
      broker->resolve_payload_ref(controller.dep_.worker_directory, item.payload_ref(),
                                  common::v1::PAYLOAD_REF_DIRECTION_PUT, resolve);
  if (!resolved.ok()) {
    fail(i, resolved.status());
    return;
  }
  if (resolved->local_body.has_value()) {
    // Sharing the body that is held here avoids staging it again. When the reuse is declined
    // without an error, the body is read through a loader like any other source.
    absl::StatusOr<bool> reused = reuse_body(i, *resolved);
    if (!reused.ok()) {
      fail(i, reused.status());
      return;
    }
    if (*reused) return;
    absl::StatusOr<std::unique_ptr<store::IArtifactLoader>> loader =
        resolved->local_body->body_handle.open_loader();
    if (!loader.ok()) {
      fail(i, loader.status());
      return;
    }
    stage.loader = *std::move(loader);
    stage.source = resolved->source_kind;
  } else if (resolved->inline_payload != nullptr) {
    std::shared_ptr<const std::string> payload = resolved->inline_payload;
    // The aliasing shared_ptr points at the characters but shares ownership of the string, so the
    // loader keeps the payload alive without copying it.
    stage.loader = std::make_unique<store::InlineBufferLoader>(
        std::shared_ptr<const uint8_t>(payload, reinterpret_cast<const uint8_t*>(payload->data())),
        payload->size());
    stage.source = resolved->source_kind;
  } else if (!resolved->payload_ref.empty()) {
    // Opens the ref that came out of the resolution, not the one in the item.
    absl::StatusOr<PayloadTransportBroker::OpenedPayloadRefLoader> loader =
        broker->open_payload_ref_loader(controller.dep_.worker_directory,
                                        common::v1::PAYLOAD_REF_DIRECTION_PUT,
                                        resolved->payload_ref, resolve);
    if (!loader.ok()) {
      fail(i, loader.status());
      return;
    }
    stage.loader = std::move(loader->loader);
    stage.source = loader->remote ? kSourceP2p : kSourceLocalReplica;
  } else {
    fail(i, absl::FailedPreconditionError(
                "ResolvedSourceCapability does not provide a loader-backed source"));
  }
}

// Whether the body held here that a payload ref named became item i's body.
absl::StatusOr<bool> ByteArtifactController::HomePutCall::reuse_body(
    int i, const ResolvedSourceCapability& resolved) {
  // Has three results: an error fails the item, false sends the caller on to a loader, and true
  // means that the stage already has its body. The attempt is counted in all three cases.
  ++counters.reuse_attempt_count;
  const absl::Time reuse_start = absl::Now();
  BodyReuseRequest reuse;
  reuse.artifact_id = request.items(i).artifact_id();
  reuse.invariant = request.items(i).invariant();
  reuse.descriptor = resolved.local_body->descriptor;
  reuse.handle = resolved.local_body->body_handle;
  absl::StatusOr<std::optional<StagedBody>> reused = controller.body_backing_.try_reuse_body(reuse);
  counters.reuse_ms += ms_since(reuse_start);
  if (!reused.ok()) return reused.status();
  if (!reused->has_value()) return false;
  ++counters.reuse_hit_count;
  // Unwraps two layers, the StatusOr and then the optional. Both were tested just above, and that
  // is what makes the double dereference valid.
  stages[i].staged = **std::move(reused);
  stages[i].reused = true;
  return true;
}

// A slice of one of the request's transports: the manifest entry it names, then the transport's
// kind. Only that entry is read of the manifest; the slice's bytes are checked against the
// payload they are taken from and the body against the item's invariant.
void ByteArtifactController::HomePutCall::stage_batch_slice(int i) {
  const v2::HomeBatchPutIfAbsentItem& item = request.items(i);
  const v2::BatchPayloadSlice& s = item.batch_payload_slice();
  absl::StatusOr<wire::ResolvedBatchSlice> resolved_slice =
      wire::resolve_batch_slice(transports, item.artifact_id(), s, wire::SliceReader::kHomePut);
  if (!resolved_slice.ok()) {
    fail(i, resolved_slice.status());
    return;
  }
  const v2::BatchPayloadTransport& transport = *resolved_slice->transport;
  // The manifest entry has been resolved by now, so both readers below can use the slice's
  // transport id as their cache key.
  if (transport.has_communicator_source()) {
    read_communicator_slice(i, transport);
    return;
  }
  if (!transport.has_grpc_chunk_ref()) {
    fail(i, absl::FailedPreconditionError("batch transport kind is unsupported"));
    return;
  }
  read_chunk_ref_slice(i, transport);
}

// The slice read through the communicator-source transport, which is opened once per call; a
// failed open is not kept, the transport's next slice tries again.
void ByteArtifactController::HomePutCall::read_communicator_slice(
    int i, const v2::BatchPayloadTransport& transport) {
  const v2::HomeBatchPutIfAbsentItem& item = request.items(i);
  const v2::BatchPayloadSlice& s = item.batch_payload_slice();
  // The broker is needed only when no opener is installed. The test comes before the cache lookup,
  // so the code below can count on having one of the two.
  if (controller.dep_.payload_broker == nullptr && !controller.communicator_opener_) {
    fail(i, absl::FailedPreconditionError("payload transport broker is unavailable"));
    return;
  }
  auto known = communicator_opened.find(s.transport_id());
  if (known == communicator_opened.end()) {
    const absl::Time open_start = absl::Now();
    absl::StatusOr<OpenedBatchTransport> opened_source;
    if (controller.communicator_opener_) {
      opened_source = controller.communicator_opener_(transport);
    } else {
      PayloadTransportBroker::OpenBatchTransportRequest open;
      // Measured from the call's start, so a transport first met late in a long request has less
      // time left to open.
      open.deadline = now + staleness;
      open.own_daemon_id = own_id;
      open.expected_direction = common::v1::PAYLOAD_REF_DIRECTION_PUT;
      open.operation_id = operation_id;
      opened_source = controller.dep_.payload_broker->open_batch_communicator_source(
          controller.dep_.worker_directory, now, transport, open);
    }
    if (!opened_source.ok()) {
      fail(i, opened_source.status());
      return;
    }
    // Runs once per opened transport, after a successful open, so failed attempts do not enter
    // these figures.
    slice_reads.record_open(transport, *opened_source, absl::Now() - open_start);
    // The iterator must come from emplace: the earlier one was end(), and inserting into a
    // flat_hash_map may invalidate iterators anyway.
    known = communicator_opened.emplace(s.transport_id(), std::move(opened_source)).first;
  }
  absl::StatusOr<TransportSliceReads::SliceRead> read =
      slice_reads.read_slice(transport, *known->second, s, item.invariant().verification_mode());
  if (!read.ok()) {
    fail(i, read.status());
    return;
  }
  PutItemStage& stage = stages[i];
  stage.source = read->source;
  if (read->bytes.has_value()) {
    const TransportSliceReads::SharedSlice& held = *read->bytes;
    // Shares the payload and moves the pointer by the slice's offset, so slices of one payload are
    // not copied apart.
    stage.bytes = SharedBytes{held.payload,
                              reinterpret_cast<const uint8_t*>(held.payload->data()) + held.offset,
                              held.length};
  } else if (read->loader != nullptr) {
    stage.loader = std::move(read->loader);
  } else {
    // What remains is a slice for composite staging. Should that be empty too, the item has no
    // source at all and collect_stage_work fails it later.
    stage.pending = std::move(read->pending);
  }
}

// The slice's bytes in the gRPC chunk-ref transport's payload, fetched once per call.
void ByteArtifactController::HomePutCall::read_chunk_ref_slice(
    int i, const v2::BatchPayloadTransport& transport) {
  const v2::BatchPayloadSlice& s = request.items(i).batch_payload_slice();
  // Slices of one transport share a single fetch. A failed fetch is not stored, so the next slice
  // of that transport tries again.
  auto cached = opened.find(s.transport_id());
  if (cached == opened.end()) {
    if (controller.dep_.payload_broker == nullptr) {
      fail(i, absl::FailedPreconditionError("payload transport broker is unavailable"));
      return;
    }
    const absl::Time open_start = absl::Now();
    absl::StatusOr<PayloadTransportBroker::OpenedBatchPayloadRef> ref =
        controller.dep_.payload_broker->open_batch_payload_ref(
            controller.dep_.worker_directory, now, common::v1::PAYLOAD_REF_DIRECTION_PUT,
            now + staleness, own_id, transport.grpc_chunk_ref().batch_payload_ref(), operation_id);
    if (!ref.ok()) {
      fail(i, ref.status());
      return;
    }
    ++counters.grpc_fetch_count;
    counters.grpc_fetch_ms += ms_since(open_start);
    cached = opened.emplace(s.transport_id(), *std::move(ref)).first;
  }
  const std::shared_ptr<const std::string>& payload = cached->second.payload;
  // The range is tested against the payload actually fetched before a pointer is formed from it:
  // offset 90 with length 20 does not fit into 100 bytes.
  if (payload == nullptr || !wire::check_slice_in_payload(s, payload->size()).ok()) {
    fail(i, absl::FailedPreconditionError("batch transport payload is truncated"));
    return;
  }
  stages[i].bytes = SharedBytes{
      payload, reinterpret_cast<const uint8_t*>(payload->data()) + s.offset(), s.length()};
  // Taken from the opened payload, since the same kind of ref may lead to another daemon or to
  // bytes held here.
  stages[i].source = cached->second.remote ? kSourceP2p : kSourceLocalReplica;
}

// The slices left to composite staging, a transport's together.
void ByteArtifactController::HomePutCall::stage_composites() {
  // Must run after intake, which collects the pending slices, and before stage_bodies, which
  // stages the loaders that a fallback leaves behind.
  CompositeStaging{controller.body_backing_,
                   controller.composite_stager_,
                   request,
                   operation_id,
                   transports,
                   communicator_opened,
                   slice_reads,
                   stages,
                   outcomes,
                   counters}
      .run();
}

// The items still without a body, their stages moved into work items; one without bytes or a
// loader fails here.
std::vector<StageWorkItem> ByteArtifactController::HomePutCall::collect_stage_work() {
  std::vector<StageWorkItem> work;
  for (int i = 0; i < n; ++i) {
    // Leaves out items already answered, and those whose body came from a reuse or from a
    // composite.
    if (outcomes[i].has_value() || stages[i].staged.has_value()) continue;
    PutItemStage& stage = stages[i];
    if (stage.loader == nullptr && !stage.bytes.has_value()) {
      outcomes[i] = make_outcome(request.items(i).artifact_id(),
                                 v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "missing stage loader");
      continue;
    }
    // Two independent splits, bytes against loader and remote against local. A work item adds one
    // to each, so either pair sums to the number of work items.
    if (stage.bytes.has_value()) {
      ++counters.stage_local_source_count;
    } else {
      ++counters.stage_loader_count;
    }
    if (stage.source == kSourceP2p) {
      ++counters.stage_p2p_count;
    } else {
      ++counters.stage_local_replica_count;
    }
    // Moves the sources out of the stage. From here until its result is applied, the item is
    // represented by the work item alone.
    work.push_back(StageWorkItem{i, request.items(i).artifact_id(), std::move(stage.loader),
                                 std::move(stage.bytes), stage.source});
  }
  return work;
}

// Stages the work items, serially or in parallel on the home staging pool, and takes their
// results in work order.
void ByteArtifactController::HomePutCall::stage_bodies() {
  std::vector<StageWorkItem> work = collect_stage_work();
  const bool parallel_enabled =
      controller.home_staging_pool_ != nullptr && controller.apply_threads_ >= 2;
  // A single body is staged on the call's own thread even with eight threads configured, as
  // handing it over would gain nothing.
  const bool parallel_active = parallel_enabled && work.size() >= 2;
  // One line per HomeBatchPutIfAbsent, which is one shard's call (a requester's put makes one
  // per shard it writes): a per-shard line, so verbose. At INFO a put of 300 bodies wrote some
  // 300 of these lines, a flood of the log.
  VLOG(1) << "byte_artifact.home_batch_put_if_absent_stage_plan operation_id=" << esc(operation_id)
          << " stage_work_items=" << work.size()
          << " stage_executor_threads=" << controller.apply_threads_
          << " parallel_enabled=" << (parallel_enabled ? "true" : "false")
          << " parallel_active=" << (parallel_active ? "true" : "false");
  const absl::Time stage_start = absl::Now();
  // Both roads catch what a staging throws: its item fails, the others go on.
  auto guarded = [this](StageWorkItem item) {
    return run_stage_work_item_guarded(controller.body_backing_, request, operation_id,
                                       std::move(item));
  };
  if (parallel_active) {
    std::vector<std::future<StageWorkResult>> pending;
    pending.reserve(work.size());
    for (StageWorkItem& item : work) {
      // Held by shared_ptr so that the task owns the promise while the future stays here. Since
      // guarded turns an exception from the staging into a result, the promise still receives a
      // value and the wait below can end.
      auto promise = std::make_shared<std::promise<StageWorkResult>>();
      pending.push_back(promise->get_future());
      controller.home_staging_pool_->add([promise, guarded, item = std::move(item)]() mutable {
        promise->set_value(guarded(std::move(item)));
      });
    }
    // Waits in work order, not in order of completion, and applies the results on this thread. The
    // tasks use the call's request and operation id by reference, so the call must not return
    // before they have finished.
    for (auto& future : pending) {
      apply_stage_result(future.get());
    }
  } else {
    for (StageWorkItem& item : work) {
      apply_stage_result(guarded(std::move(item)));
    }
  }
  counters.stage_body_wall_ms = ms_since(stage_start);
}

void ByteArtifactController::HomePutCall::apply_stage_result(StageWorkResult result) {
  const int i = result.index;
  // Handled before the counters, so that a staging which threw adds neither a count nor a
  // duration.
  if (result.threw) {
    outcomes[i] = make_outcome(result.artifact_id, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                               std::string(result.status.message()));
    return;
  }
  counters.stage_body_ms += absl::ToDoubleMilliseconds(result.duration);
  ++counters.stage_body_count;
  if (result.fast_cpu) {
    counters.fast_cpu_stage_ms += absl::ToDoubleMilliseconds(result.duration);
    ++counters.fast_cpu_stage_count;
  }
  if (result.status.ok()) {
    // An OK status without a body would leave the item with nothing to install, so it is answered
    // as an internal error here.
    if (result.staged.has_value()) {
      stages[i].staged = *std::move(result.staged);
    } else {
      outcomes[i] = make_outcome(result.artifact_id, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                                 "missing staged body");
    }
    return;
  }
  // A strict staging refused because an equal put registered the body key meanwhile: the
  // precheck now finds that body and joins it. Mapped as it comes, the losing one of two equal
  // puts racing would answer INTERNAL_ERROR for a body that is stored as it asked.
  if (absl::IsAlreadyExists(result.status)) {
    // If the precheck still asks for a body, there is nothing to join, and the original status is
    // mapped below.
    if (std::optional<v2::BatchItemOutcome> answered = precheck(i); answered.has_value()) {
      settle(i, result.artifact_id, *std::move(answered));
      return;
    }
  }
  outcomes[i] = wire::batch_item_outcome(result.artifact_id, result.status);
}

// Final checks of the staged bodies, then the authority installs what passed.
void ByteArtifactController::HomePutCall::install_bodies() {
  std::vector<StagedPut> puts;
  // Maps a position in puts back to its item. If item 1 is already answered and item 2 fails its
  // check, items 0 and 3 go in as {0, 3}, and the authority's second outcome settles item 3.
  std::vector<int> put_index;
  for (int i = 0; i < n; ++i) {
    if (outcomes[i].has_value()) continue;
    const v2::HomeBatchPutIfAbsentItem& item = request.items(i);
    if (!stages[i].staged.has_value()) {
      outcomes[i] = make_outcome(item.artifact_id(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                                 "missing staged body");
      continue;
    }
    // A reference into the stage: the body is either retired below or moved into puts, never both.
    StagedBody& body = *stages[i].staged;
    if (absl::Status valid =
            byte_profile().validate_body_invariants(item.invariant(), body.descriptor);
        !valid.ok()) {
      // A reused body is another entry's: retiring it here would drop that entry's live backing,
      // losing a stored body for a refused put.
      absl::Status retired = stages[i].reused ? absl::OkStatus() : body.handle.retire_backing();
      // A failed retirement takes the place of the mismatch in the answer, so the trouble with the
      // backing is not hidden behind an invalid argument.
      outcomes[i] = retired.ok()
                        ? make_outcome(item.artifact_id(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT,
                                       std::string(valid.message()))
                        : make_outcome(item.artifact_id(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                                       std::string(retired.message()));
      continue;
    }
    puts.push_back(StagedPut{item.artifact_id(), item.invariant(), std::move(body)});
    put_index.push_back(i);
  }
  counters.authority_item_count = puts.size();
  const absl::Time apply_start = absl::Now();
  // The only step of the call that installs bodies. It takes all remaining items in one batch, and
  // the list may be empty when earlier steps answered everything.
  std::vector<v2::BatchItemOutcome> applied =
      controller.authority_.batch_put_if_absent(puts, route, ttl_ms);
  counters.authority_apply_ms = ms_since(apply_start);
  // Bounded by both lists. A shorter answer leaves its items without an outcome, which answer()
  // reports, and a longer one is cut off.
  for (size_t k = 0; k < applied.size() && k < put_index.size(); ++k) {
    // A copy, not a view: settle moves the outcome that holds the id and needs the id afterwards
    // to publish the body.
    const std::string id = applied[k].artifact_id();
    settle(put_index[k], id, std::move(applied[k]));
  }
}

void ByteArtifactController::HomePutCall::answer(v2::HomeBatchPutIfAbsentResponse* response) {
  // Adds one outcome per item in request order, so the caller can match them by position. The
  // outcomes are moved out, so this runs once, after the steps that read them.
  for (int i = 0; i < n; ++i) {
    *response->add_outcomes() =
        outcomes[i].has_value()
            ? *std::move(outcomes[i])
            : make_outcome(request.items(i).artifact_id(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
                           "missing authority outcome");
  }
}

// Joins two sets of figures: those of this call and those kept by the slice reader. Only counters
// are read, so it may run after answer() has emptied the outcomes. The total is measured from
// before the fence check.
void ByteArtifactController::HomePutCall::log_summary(absl::Time start) const {
  const TransportSliceReads::Counters& reads = slice_reads.counters();
  VLOG(2) << "byte_artifact.home_batch_put_if_absent_summary operation_id=" << esc(operation_id)
          << " requested_items=" << n
          << " batch_payload_slice_items=" << counters.batch_payload_slice_items
          << " inline_payload_items=" << counters.inline_payload_items
          << " payload_ref_items=" << counters.payload_ref_items
          << " communicator_open_count=" << reads.communicator_open_count
          << " grpc_fetch_count=" << counters.grpc_fetch_count
          << " remote_communicator_source_count=" << reads.remote_communicator_source_count
          << " remote_communicator_source_direct_write_count="
          << reads.remote_communicator_source_direct_write_count
          << " remote_communicator_source_batched_direct_write_count="
          << reads.remote_communicator_source_batched_direct_write_count
          << " remote_direct_slice_transport_count=" << reads.remote_direct_slice_transport_count
          << " remote_direct_slice_items=" << reads.remote_direct_slice_items
          << " remote_direct_slice_bytes=" << reads.remote_direct_slice_bytes
          << " remote_composite_stage_transport_count="
          << counters.remote_composite_stage_transport_count
          << " remote_composite_stage_items=" << counters.remote_composite_stage_items
          << " remote_composite_stage_bytes=" << counters.remote_composite_stage_bytes
          << " remote_composite_materialize_calls="
          << counters.remote_composite_stage_transport_count
          << " remote_composite_batched_direct_write_count="
          << counters.remote_composite_batched_direct_write_count
          << " remote_composite_fallback_count=" << counters.remote_composite_fallback_count
          << " remote_composite_fallback_items=" << counters.remote_composite_fallback_items
          << " remote_mirror_count=" << reads.remote_mirror_count
          << " remote_mirror_bytes=" << reads.remote_mirror_bytes
          << " remote_full_pack_mirror_items=" << reads.remote_full_pack_mirror_items
          << " stage_body_count=" << counters.stage_body_count
          << " fast_cpu_stage_count=" << counters.fast_cpu_stage_count
          << " stage_loader_count=" << counters.stage_loader_count
          << " stage_local_source_count=" << counters.stage_local_source_count
          << " stage_p2p_count=" << counters.stage_p2p_count
          << " stage_local_replica_count=" << counters.stage_local_replica_count
          << " stage_body_wall_ms=" << counters.stage_body_wall_ms
          << " reuse_attempt_count=" << counters.reuse_attempt_count
          << " reuse_hit_count=" << counters.reuse_hit_count
          << " authority_item_count=" << counters.authority_item_count
          << " communicator_open_ms=" << absl::ToDoubleMilliseconds(reads.communicator_open)
          << " grpc_fetch_ms=" << counters.grpc_fetch_ms
          << " remote_mirror_ms=" << absl::ToDoubleMilliseconds(reads.remote_mirror)
          << " remote_composite_stage_ms=" << counters.remote_composite_stage_ms
          << " stage_body_ms=" << counters.stage_body_ms
          << " fast_cpu_stage_ms=" << counters.fast_cpu_stage_ms
          << " reuse_ms=" << counters.reuse_ms
          << " authority_apply_ms=" << counters.authority_apply_ms
          << " total_ms=" << ms_since(start);
}

// Runs one put request for a shard. Past the fence the RPC is answered OK, and whatever goes wrong
// with a single item is reported in that item's outcome.
grpc::Status ByteArtifactController::home_batch_put_if_absent(
    RpcContext& context, const v2::HomeBatchPutIfAbsentRequest& request,
    v2::HomeBatchPutIfAbsentResponse* response) {
  const absl::Time start = absl::Now();
  const absl::Time now = absl::Now();
  const std::optional<uint64_t> ttl_ms =
      request.has_ttl_ms() ? std::optional<uint64_t>(request.ttl_ms()) : std::nullopt;
  const std::string operation_id = request.has_operation_id() ? request.operation_id() : "";
  const std::string& own_id = dep_.route_resolver->daemon_id();

  absl::StatusOr<HomeFence> fence = check_home_fence(request.fence(), now);
  if (!fence.ok()) return to_grpc_status(fence.status());
  const int n = request.items_size();
  // Refused before any payload is opened or staged, so a put sent to the wrong home costs only its
  // fence check and the list of ids.
  if (!fence->accepted) {
    std::vector<std::string> ids;
    ids.reserve(n);
    for (const auto& item : request.items()) ids.push_back(item.artifact_id());
    answer_refused(*fence, ids, response);
    context.mark_ok();
    return grpc::Status::OK;
  }

  // The call refers to fence, operation_id and own_id, which live in this frame or longer, and it
  // is finished with before the frame ends.
  HomePutCall call(*this, request, fence->scope, now, ttl_ms, operation_id, own_id,
                   absl::Milliseconds(options_.worker_directory_staleness_budget_ms));
  // Bodies whose TTL passed still hold their places under the body limit until an operation
  // meets them: let go of them first, or puts never read again fill the bound and every new body
  // is refused for good.
  authority_.make_room(body_backing_.limit(), static_cast<uint64_t>(n), now);
  // The steps depend on this order. All items are read first so that the slices of one transport
  // can be grouped, fallbacks then leave loaders for body staging, and installing needs the staged
  // bodies.
  for (int i = 0; i < n; ++i) call.intake(i);
  call.stage_composites();
  call.stage_bodies();
  call.install_bodies();
  call.answer(response);
  call.log_summary(start);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

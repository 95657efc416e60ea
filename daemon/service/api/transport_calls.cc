#include "daemon/service/api/transport_calls.h"

// A table lock leaves the table exactly once: by an unlock (live lock taken, or expired lock met
// and cleared), by the lock sweep, or by the lock call itself when binding a view fetch fails.
// The token is drawn from the OS random source and alone unlocks, so spans and logs carry it only
// as `common::key_for_log` writes it: anyone reading the traces could otherwise end another
// reader's lock and have its chunks dropped under it.

#include <optional>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/payload_transport/routed_authority_admission.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/state/derived_views/derived_view_export_manager.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/peers/transport_lock_table.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

grpc::Status invalid_argument(const char* message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

// What a lock records is bounded before anything is looked up: its ids (as a placement lease's
// are), its chunk indices, its device, and the extension it asks of a leased artifact, which
// outlasting the longest TTL of the regions under the lease would keep a lease whose memory
// registrations may have ended.
grpc::Status check_lock_request(const TransportDeps& deps,
                                const v2::LockTransportChunksRequest& request) {
  if (request.artifact_id().size() > TransportDeps::kMaxIdBytes) {
    return grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat("artifact_id is longer than ", TransportDeps::kMaxIdBytes, " bytes"));
  }
  if (request.has_byte_space() && request.byte_space().id().size() > TransportDeps::kMaxIdBytes) {
    return grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat("byte_space.id is longer than ", TransportDeps::kMaxIdBytes, " bytes"));
  }
  if (static_cast<uint64_t>(request.chunk_indices_size()) > TransportDeps::kMaxLockChunkIndices) {
    return grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat("chunk_indices holds ", request.chunk_indices_size(), " indices; at most ",
                     TransportDeps::kMaxLockChunkIndices, " a lock"));
  }
  if (request.has_device_id() && request.device_id() < 0) {
    return invalid_argument("device_id must be >= 0");
  }
  if (request.has_extend_ttl_ms() && request.extend_ttl_ms() > deps.longest_lock_life_ms) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        absl::StrCat("extend_ttl_ms is longer than the longest lock life of ",
                                     deps.longest_lock_life_ms, " ms"));
  }
  return grpc::Status::OK;
}

// Whom a lock or a fetch is charged to: the caller as the connection names it (its process here,
// its host elsewhere).
absl::StatusOr<ShareOwner> charged_caller(RpcContext& context) {
  if (context.server_context() == nullptr) return ShareOwner::daemon();
  return materialization_target_storage::identify_caller(context.server_context()->peer());
}

// A replica fetch's transport id is kept for the fetch's life (the export's TTL when no end
// comes) and logged with each of its steps, so it is bounded as ids are.
grpc::Status check_transport_id(const std::string& transport_id) {
  if (transport_id.empty()) return invalid_argument("transport_id is required");
  if (transport_id.size() > TransportDeps::kMaxIdBytes) {
    return grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat("transport_id is longer than ", TransportDeps::kMaxIdBytes, " bytes"));
  }
  return grpc::Status::OK;
}

grpc::Status no_broker() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      "payload transport broker unavailable");
}

}  // namespace

grpc::Status lock_transport_chunks(const TransportDeps& deps, RpcContext& context,
                                   const v2::LockTransportChunksRequest& request,
                                   v2::LockTransportChunksResponse& response) {
  context.span().set_attribute("mw.artifact.id", request.artifact_id());
  if (request.has_device_id()) {
    context.span().set_attribute("mw.device.id", static_cast<int64_t>(request.device_id()));
  }
  std::optional<std::string> view_id;
  if (grpc::Status s = check_lock_request(deps, request); !s.ok()) return s;
  if (request.has_byte_space()) {
    const common::v1::ByteSpaceRef& space = request.byte_space();
    switch (space.kind()) {
      case common::v1::BYTE_SPACE_KIND_UNSPECIFIED:
      case common::v1::BYTE_SPACE_KIND_CANONICAL:
        break;
      case common::v1::BYTE_SPACE_KIND_VIEW:
        if (space.id().empty()) return invalid_argument("byte_space VIEW requires id");
        view_id = space.id();
        break;
      default:
        return invalid_argument("unsupported byte_space kind");
    }
  }

  store::loading::ReplicaKey key;
  key.artifact_id = request.artifact_id();
  key.view_id = view_id;
  key.replica = 0;
  if (request.has_device_id()) {
    key.device = store::replica::GpuUuidRegistry::instance().gpu_location(request.device_id());
  }

  // An artifact leased in place is served from the client's memory: the lock is a staged export
  // of the requested chunks, on the lease's own device (the request's device_id plays no part).
  // The lock table counts it under the export's token before anything is made, as it counts
  // every other lock, and its life ends it (the sweep releases the export): a reader that never
  // unlocks leaves neither the client's memory mapped nor a place of the table taken for longer.
  if (!view_id.has_value() && deps.lip_manager != nullptr) {
    std::optional<LipLease> lease =
        deps.lip_manager->find_active_lease_for_artifact(request.artifact_id());
    if (lease.has_value()) {
      absl::StatusOr<ShareOwner> caller = charged_caller(context);
      if (!caller.ok()) return to_grpc_status(caller.status());
      absl::StatusOr<std::string> token = LipManager::new_staged_export_token();
      if (!token.ok()) return to_grpc_status(token.status());
      store::loading::ReplicaKey leased = key;
      leased.device = store::replica::GpuUuidRegistry::instance().gpu_location(lease->device_id);
      std::vector<uint32_t> chunks(request.chunk_indices().begin(), request.chunk_indices().end());
      if (absl::Status inserted = deps.locks->insert(*token, std::move(leased), chunks, *caller);
          !inserted.ok()) {
        return to_grpc_status(inserted);
      }
      absl::Cleanup unlock_on_failure = [&] { deps.locks->erase(*token); };
      if (request.has_extend_ttl_ms() && request.extend_ttl_ms() != 0) {
        absl::Status extended = deps.lip_manager->extend_lease_ttl(
            LipLeaseKey{lease->artifact_id, lease->view_id, lease->device_id},
            request.extend_ttl_ms());
        if (!extended.ok()) return to_grpc_status(extended);
      }
      absl::StatusOr<std::string> staged =
          deps.lip_manager->create_staged_export(*lease, chunks, deps.lip_store, *token);
      if (!staged.ok()) return to_grpc_status(staged.status());
      std::move(unlock_on_failure).Cancel();
      response.set_lock_token(*token);
      if (!lease->verification_json.empty()) {
        response.set_verification_json(lease->verification_json);
      }
      context.mark_ok();
      return grpc::Status::OK;
    }
  }

  if (!request.has_device_id()) {
    int32_t device = -1;
    if (deps.store != nullptr) {
      absl::StatusOr<int32_t> found =
          deps.store->find_resident_gpu_device(request.artifact_id(), view_id.value_or(""));
      if (!found.ok()) return to_grpc_status(found.status());
      device = *found;
    }
    if (device < 0) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "artifact not resident on any GPU; specify device_id or load");
    }
    key.device = store::replica::GpuUuidRegistry::instance().gpu_location(device);
  }

  absl::StatusOr<std::string> token = deps.locks->new_token();
  if (!token.ok()) return to_grpc_status(token.status());
  const store::loading::ReplicaKey locked = key;
  absl::StatusOr<ShareOwner> caller = charged_caller(context);
  if (!caller.ok()) return to_grpc_status(caller.status());
  if (absl::Status inserted = deps.locks->insert(
          *token, std::move(key), {request.chunk_indices().begin(), request.chunk_indices().end()},
          *caller);
      !inserted.ok()) {
    return to_grpc_status(inserted);
  }
  if (view_id.has_value() && deps.derived_views != nullptr) {
    // A view that is no managed export is still locked; any other refusal undoes the lock.
    absl::Status fetch = deps.derived_views->begin_fetch(locked, *token, *caller);
    if (!fetch.ok() && !absl::IsNotFound(fetch)) {
      deps.locks->erase(*token);
      return to_grpc_status(fetch);
    }
  }
  response.set_lock_token(*token);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status unlock_transport_chunks(const TransportDeps& deps, RpcContext& context,
                                     const v2::UnlockTransportChunksRequest& request,
                                     v2::UnlockTransportChunksResponse& /*response*/) {
  const std::string& token = request.lock_token();
  context.span().set_attribute("mw.lock.token", common::key_for_log(token));
  std::optional<TransportLockTable::FindResult> found = deps.locks->find_live(token);
  if (found.has_value() && !found->expired) {
    // Another unlock or the sweep may take it first; then that caller has ended it.
    std::optional<TransportLock> taken = deps.locks->take(token);
    if (taken.has_value() && taken->key.view_id.has_value() && deps.derived_views != nullptr) {
      deps.derived_views->end_fetch(token, "unlock");
    }
  } else if (found.has_value() && found->lock.key.view_id.has_value() &&
             deps.derived_views != nullptr) {
    deps.derived_views->end_fetch(token, "lock_ttl_expired");  // cleared as the sweep clears it
  }
  // A staged lease-in-place export leaves with its lock, live or expired; a token that names
  // none is no error (NOT_FOUND "unknown lock token" is not reported).
  if (deps.lip_manager != nullptr) {
    deps.lip_manager->release_staged_export(request.lock_token(), deps.lip_store).IgnoreError();
  }
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status begin_replica_fetch(const TransportDeps& deps, RpcContext& context,
                                 const v2::BeginReplicaFetchRequest& request,
                                 v2::BeginReplicaFetchResponse& response) {
  context.span().set_attribute("mw.artifact.id", request.artifact_id());
  if (request.view_id().empty()) return invalid_argument("view_id is required");
  if (grpc::Status s = check_transport_id(request.transport_id()); !s.ok()) return s;
  context.span().set_attribute("mw.transport.id", request.transport_id());
  response.set_managed(false);
  if (deps.derived_views == nullptr) {
    context.mark_ok();
    return grpc::Status::OK;
  }
  store::loading::ReplicaKey key;
  key.artifact_id = request.artifact_id();
  key.view_id = request.view_id();
  key.replica = 0;
  switch (request.device_type()) {
    case v2::DEVICE_TYPE_CPU:
      key.device = store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""};
      break;
    case v2::DEVICE_TYPE_GPU:
      if (!request.has_device_id()) return invalid_argument("GPU fetch requires device_id");
      key.device = store::replica::GpuUuidRegistry::instance().gpu_location(request.device_id());
      break;
    default:
      return invalid_argument("unsupported device_type");
  }
  absl::StatusOr<ShareOwner> caller = charged_caller(context);
  if (!caller.ok()) return to_grpc_status(caller.status());
  absl::Status fetch = deps.derived_views->begin_fetch(key, request.transport_id(), *caller);
  if (!fetch.ok() && !absl::IsNotFound(fetch)) return to_grpc_status(fetch);
  response.set_managed(fetch.ok());
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status end_replica_fetch(const TransportDeps& deps, RpcContext& context,
                               const v2::EndReplicaFetchRequest& request,
                               v2::EndReplicaFetchResponse& response) {
  if (grpc::Status s = check_transport_id(request.transport_id()); !s.ok()) return s;
  context.span().set_attribute("mw.transport.id", request.transport_id());
  response.set_managed(deps.derived_views != nullptr);
  if (deps.derived_views != nullptr) {
    deps.derived_views->end_fetch(request.transport_id(),
                                  request.has_reason() ? request.reason() : "rpc_end_fetch");
  }
  context.mark_ok();
  return grpc::Status::OK;
}

// Every refusal of the broker's is the item's FAILED_PRECONDITION with its text; the reader maps
// it back. The call itself succeeds either way.
template <typename Response, typename Chunk>
grpc::Status answer_chunk(RpcContext& context, absl::StatusOr<Chunk> chunk, Response& response) {
  context.mark_ok();
  if (!chunk.ok()) {
    response.set_status(v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
    response.set_message(std::string(chunk.status().message()));
    return grpc::Status::OK;
  }
  response.set_status(v2::BATCH_ITEM_STATUS_OK);
  // Moved, not copied: a chunk is up to 60 MiB.
  response.set_chunk(std::move(chunk->chunk));
  response.set_total_size(chunk->claims.payload_size);
  response.set_eof(chunk->eof);
  return grpc::Status::OK;
}

grpc::Status fetch_payload_ref_chunk(const TransportDeps& deps, RpcContext& context,
                                     const v2::FetchPayloadRefChunkRequest& request,
                                     v2::FetchPayloadRefChunkResponse& response) {
  if (deps.payload_broker == nullptr) return no_broker();
  if (request.payload_ref().empty()) return invalid_argument("payload_ref is required");
  if (request.artifact_id().empty()) return invalid_argument("artifact_id is required");
  return answer_chunk(
      context,
      deps.payload_broker->fetch_payload_ref_chunk(
          request.payload_ref(), request.artifact_id(), absl::Now(), request.offset(),
          request.max_bytes(), ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED,
          request.has_operation_id() ? request.operation_id() : ""),
      response);
}

grpc::Status fetch_batch_payload_ref_chunk(const TransportDeps& deps, RpcContext& context,
                                           const v2::FetchBatchPayloadRefChunkRequest& request,
                                           v2::FetchBatchPayloadRefChunkResponse& response) {
  if (deps.payload_broker == nullptr) return no_broker();
  if (request.batch_payload_ref().empty()) {
    return invalid_argument("batch_payload_ref is required");
  }
  return answer_chunk(
      context,
      deps.payload_broker->fetch_batch_payload_ref_chunk(
          request.batch_payload_ref(), absl::Now(), request.offset(), request.max_bytes(),
          ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED,
          request.has_operation_id() ? request.operation_id() : ""),
      response);
}

namespace {

// The owners of an admitted stage, asked in turn until one answers: the materialization
// controller (the target publication stages), then the payload transport broker (immediate
// lowering). Each answers only the stages it owns; no owner answers any other stage.
absl::StatusOr<v2::OwnerStageReply> answer_admitted_stage(
    const TransportDeps& deps, const v2::RoutedAuthorityRequest& admitted, absl::Time now) {
  std::optional<v2::OwnerStageReply> reply;
  if (deps.materialization != nullptr) {
    MG_ASSIGN_OR_RETURN(reply, deps.materialization->admit_target_publication_stage(admitted, now));
  }
  if (!reply.has_value() && deps.payload_broker != nullptr) {
    MG_ASSIGN_OR_RETURN(reply, deps.payload_broker->route_authority_stage(admitted, now));
  }
  if (!reply.has_value()) {
    return wire::undeclared_stage_error(admitted.path_family(), admitted.stage_ref());
  }
  return *std::move(reply);
}

}  // namespace

grpc::Status route_authority_stage(const TransportDeps& deps, RpcContext& context,
                                   const v2::RouteAuthorityStageRequest& request,
                                   v2::RouteAuthorityStageResponse& response) {
  if (absl::Status s = wire::require_routed_request(request); !s.ok()) return to_grpc_status(s);
  const v2::RoutedAuthorityRequest& routed = request.routed_request();
  const absl::Time now = absl::Now();
  std::optional<std::string> receiver_id;
  if (deps.payload_broker != nullptr) receiver_id = deps.payload_broker->daemon_id();
  RoutedStageTrace trace;
  absl::StatusOr<AdmittedRoutedStage> stage = admit_routed_stage(
      routed, snapshot_server_transport_peer(*context.server_context()), receiver_id, now, &trace);

  common::otel::ISpan& span = context.span();
  if (trace.converted) {
    span.set_attribute("mw.route.authority_id", routed.authority_ref().authority_id());
    span.set_attribute("mw.route.path_family", routed.path_family());
    span.set_attribute("mw.route.stage_ref", routed.stage_ref());
  }
  if (trace.peer_auth_class.has_value()) {
    span.set_attribute("mw.route.peer_auth_class", static_cast<int64_t>(*trace.peer_auth_class));
  }
  if (trace.continuity.has_value()) {
    span.set_attribute("mw.route.continuity_class", static_cast<int64_t>(*trace.continuity));
  }
  if (trace.binding_failure.has_value()) {
    span.set_attribute("mw.route.binding_status", *trace.binding_failure);
  }
  if (trace.disclosure_blocked.has_value()) {
    span.set_attribute("mw.route.sensitive_pre_disclosure_blocked", *trace.disclosure_blocked);
  }

  // Every outcome from here on is an answer: the item status and message, or the owner's reply.
  absl::Status outcome = stage.status();
  v2::OwnerStageReply reply;
  if (stage.ok()) {
    absl::StatusOr<v2::OwnerStageReply> answered = answer_admitted_stage(deps, stage->request, now);
    outcome =
        answered.ok() ? wire::owner_stage_reply_to_proto(*answered, &reply) : answered.status();
  }
  response.Clear();
  response.set_status(route_admission_item_status(outcome));
  if (outcome.ok()) {
    *response.mutable_owner_stage_reply() = std::move(reply);
  } else {
    response.set_message(std::string(outcome.message()));
  }
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon

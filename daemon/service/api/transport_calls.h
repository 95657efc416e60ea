#pragma once

#include <cstddef>
#include <cstdint>

#include "grpcpp/support/status.h"

namespace marrowgate::daemon {

class DerivedViewExportManager;
class ILipStore;
class IServiceStore;
class LipManager;
class MaterializationController;
class PayloadTransportBroker;
class RpcContext;
class TransportLockTable;

namespace v2 {
class LockTransportChunksRequest;
class LockTransportChunksResponse;
class UnlockTransportChunksRequest;
class UnlockTransportChunksResponse;
class BeginReplicaFetchRequest;
class BeginReplicaFetchResponse;
class EndReplicaFetchRequest;
class EndReplicaFetchResponse;
class FetchPayloadRefChunkRequest;
class FetchPayloadRefChunkResponse;
class FetchBatchPayloadRefChunkRequest;
class FetchBatchPayloadRefChunkResponse;
class RouteAuthorityStageRequest;
class RouteAuthorityStageResponse;
}  // namespace v2

// What the transport calls work on; non-owning pointers to kernel- or application-owned objects,
// built once by the application. The payload transport broker comes with its own subsystem;
// without it, and without a derived-view export manager, the calls give their documented answers
// (no managed fetches, FAILED_PRECONDITION "payload transport broker unavailable").
struct TransportDeps {
  IServiceStore* store = nullptr;  // may be null: nothing is resident
  TransportLockTable* locks = nullptr;
  LipManager* lip_manager = nullptr;  // may be null
  ILipStore* lip_store = nullptr;  // the store side of staged lease-in-place exports; may be null
  PayloadTransportBroker* payload_broker = nullptr;  // may be null: no payload refs are served
  // Counts the fetches of exported derived views (view locks, replica fetches); may be null.
  DerivedViewExportManager* derived_views = nullptr;
  // The owner of the target publication stages of routed paths; may be null.
  MaterializationController* materialization = nullptr;
  // The longest extension a lock may ask of a leased artifact: the longest TTL of the regions
  // that back a lease (the region registry's cap).
  uint32_t longest_lock_life_ms = 600'000;

  // The longest artifact_id and view id a lock takes, as for placement leases, and the longest
  // transport id of a replica fetch.
  static constexpr size_t kMaxIdBytes = 1024;
  // The most chunk indices one lock records (a replica of 65536 chunks: 1 TiB of 16 MiB chunks).
  static constexpr uint64_t kMaxLockChunkIndices = 65536;
};

// LockTransportChunks: a reader about to fetch chunks of a GPU replica locks it; the answer is an
// unguessable lock token, also the fetch id of a view lock on a derived-view export (the lock is
// undone when the export refuses the fetch). An artifact a client leased in place (and no view
// of it) is locked by a staged export of the requested chunks instead, whose token is the
// answer; the lock table counts it as a lock of the lease's device under that token, before the
// export is made, and the lock's life (the sweep) or the unlock ends both. Open to remote
// callers (it destroys nothing), so bounded: INVALID_ARGUMENT
// "artifact_id is longer than 1024 bytes" / "byte_space.id is longer than 1024 bytes",
// "chunk_indices holds <n> indices; at most 65536 a lock", "device_id must be >= 0" and
// "extend_ttl_ms is longer than the longest lock life of <ms> ms" first; then INVALID_ARGUMENT
// "byte_space VIEW requires id" / "unsupported byte_space kind"; without device_id, the store's
// residency failure or NOT_FOUND "artifact not resident on any GPU; specify device_id or load";
// RESOURCE_EXHAUSTED past the lock table's bounds (TransportLockTable::insert), for the caller as
// identify_caller names it, staged exports and table locks alike.
grpc::Status lock_transport_chunks(const TransportDeps& deps, RpcContext& context,
                                   const v2::LockTransportChunksRequest& request,
                                   v2::LockTransportChunksResponse& response);
// Ends the lock (and its view fetch) or staged export the token names; always OK (the token is
// the only credential).
grpc::Status unlock_transport_chunks(const TransportDeps& deps, RpcContext& context,
                                     const v2::UnlockTransportChunksRequest& request,
                                     v2::UnlockTransportChunksResponse& response);
// Binds the peer's transport id to the view's export entry, so that the export stays attached
// while the peer reads. INVALID_ARGUMENT "view_id is required", then "transport_id is required"
// and "transport_id is longer than 1024 bytes";
// without an export manager OK with `managed` false; INVALID_ARGUMENT "GPU fetch requires
// device_id" / "unsupported device_type"; `managed` true when the export is managed, false when
// not; the manager's refusal otherwise (ALREADY_EXISTS, FAILED_PRECONDITION, RESOURCE_EXHAUSTED
// past the fetches' bound for the caller as identify_caller names it).
grpc::Status begin_replica_fetch(const TransportDeps& deps, RpcContext& context,
                                 const v2::BeginReplicaFetchRequest& request,
                                 v2::BeginReplicaFetchResponse& response);
// INVALID_ARGUMENT "transport_id is required" / "transport_id is longer than 1024 bytes";
// otherwise OK, `managed` true when an export
// manager ended the fetch (reason: the request's, else "rpc_end_fetch").
grpc::Status end_replica_fetch(const TransportDeps& deps, RpcContext& context,
                               const v2::EndReplicaFetchRequest& request,
                               v2::EndReplicaFetchResponse& response);
// The issuer's chunk of a payload_ref or batch_payload_ref it issued. FAILED_PRECONDITION
// "payload transport broker unavailable" without a broker; INVALID_ARGUMENT "payload_ref is
// required" / "batch_payload_ref is required", then "artifact_id is required". Every refusal of
// the broker's (verification, record match, offset) is OK with item status FAILED_PRECONDITION and
// its text; max_bytes 0 takes the broker's max_chunk_bytes, and a chunk is never longer than that
// nor than the chunk response limit (readers loop until eof).
grpc::Status fetch_payload_ref_chunk(const TransportDeps& deps, RpcContext& context,
                                     const v2::FetchPayloadRefChunkRequest& request,
                                     v2::FetchPayloadRefChunkResponse& response);
grpc::Status fetch_batch_payload_ref_chunk(const TransportDeps& deps, RpcContext& context,
                                           const v2::FetchBatchPayloadRefChunkRequest& request,
                                           v2::FetchBatchPayloadRefChunkResponse& response);

// RouteAuthorityStage: a peer asks this daemon, as the authority the request names, to decide
// one stage of a routed path. The request is admitted by this daemon's own transport (hop report,
// this daemon as the authority, the stage's disclosure policy), then answered by the stage's
// owner: the target publication stages by the materialization controller's publication service,
// immediate lowering by the payload transport broker. Only a request without routed_request is a
// gRPC error (INVALID_ARGUMENT "routed_request is required"); every other outcome is OK with the
// item status and message (FAILED_PRECONDITION "payload transport broker unavailable" without a
// broker, "undeclared routed authority path/stage: <path>/<stage>" when no owner answers).
grpc::Status route_authority_stage(const TransportDeps& deps, RpcContext& context,
                                   const v2::RouteAuthorityStageRequest& request,
                                   v2::RouteAuthorityStageResponse& response);

}  // namespace marrowgate::daemon

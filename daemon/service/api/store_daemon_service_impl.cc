/*
 * Takes the daemon's gRPC calls and hands most of them to a controller or transport function
 * reached through deps_. A handler gives serve_ its method name, its gate choice and a lambda that
 * produces the status; the lambda passes the RpcContext and the messages on. deps_ and options_
 * are set by the constructor and only read afterwards. Refusals that must come first, such as
 * disabled features, are answered before serve_, while locality and pid checks run inside the
 * lambda. RegisterGroupVersionSet translates between two schemas on the way out and back.
 */
#include "daemon/service/api/store_daemon_service_impl.h"

// The forwarding handlers and the bodies answered in the servicer itself: ClearMem,
// RegisterGroupVersionSet and the feature switches in front of the serving binding calls. The
// region calls live in store_daemon_service_regions.cc.

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/api/lease_controller.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/persistence_controller.h"
#include "daemon/service/api/status_controller.h"
#include "daemon/service/api/transport_calls.h"
#include "daemon/service/materialization/replica_status_controller.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/service_store.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace gs = global_store::v1;
using materialization_target_storage::require_local_peer;

// The daemon and the Global Store each have their own enum, so values are matched by name and not
// cast by number. Proto3 enums are open, so a number without a case here can arrive; it becomes
// UNSPECIFIED.
gs::GroupRealizationKind to_global_store(v2::GroupRealizationKind kind) {
  switch (kind) {
    case v2::GROUP_REALIZATION_KIND_SAME_SELECTION:
      return gs::GROUP_REALIZATION_KIND_SAME_SELECTION;
    case v2::GROUP_REALIZATION_KIND_PER_PART_SELECTION:
      return gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION;
    default:
      return gs::GROUP_REALIZATION_KIND_UNSPECIFIED;
  }
}

// The way back, for the kind in the Global Store's answer. A kind added to the schemas needs a
// case in both functions, or it is turned into UNSPECIFIED in the direction that lacks it.
v2::GroupRealizationKind from_global_store(gs::GroupRealizationKind kind) {
  switch (kind) {
    case gs::GROUP_REALIZATION_KIND_SAME_SELECTION:
      return v2::GROUP_REALIZATION_KIND_SAME_SELECTION;
    case gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION:
      return v2::GROUP_REALIZATION_KIND_PER_PART_SELECTION;
    default:
      return v2::GROUP_REALIZATION_KIND_UNSPECIFIED;
  }
}

// One template serves both directions, daemon part to Global Store part and back, because the two
// message types use the same accessor names. A field added to the part must be added to both
// schemas and copied here, or it is dropped without an error.
template <typename From, typename To>
void copy_part(const From& from, To& to) {
  to.set_part_id(from.part_id());
  // The has_ tests keep presence intact: calling a mutable_ accessor creates the submessage, so
  // copying without the test would turn an absent selection into a present, empty one.
  if (from.has_selection()) *to.mutable_selection() = from.selection();
  if (from.has_requested_byte_space()) {
    *to.mutable_requested_byte_space() = from.requested_byte_space();
  }
  // Strings without a presence test: an unset one reads as empty and is written as empty, which is
  // the same thing to the receiver.
  to.set_selection_hash(from.selection_hash());
  to.set_logical_layout_hash(from.logical_layout_hash());
  to.set_part_metadata_json(from.part_metadata_json());
}

// Sorts the Global Store's own status into a gRPC code, for example STATUS_TOO_MANY_REQUESTS into
// RESOURCE_EXHAUSTED. The caller handles STATUS_OK before it asks, as OK has no case here and
// would come out as UNKNOWN.
grpc::StatusCode group_version_set_failure_code(gs::Status status) {
  switch (status) {
    case gs::STATUS_NOT_FOUND:
      return grpc::StatusCode::NOT_FOUND;
    case gs::STATUS_TIMED_OUT:
      return grpc::StatusCode::DEADLINE_EXCEEDED;
    case gs::STATUS_TOO_MANY_REQUESTS:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case gs::STATUS_STATE_SYNC_REQUIRED:
      return grpc::StatusCode::FAILED_PRECONDITION;
    default:
      // A status without a case still fails the call. The caller puts the status name in the
      // message, so the detail is not lost with the code.
      return grpc::StatusCode::UNKNOWN;
  }
}

}  // namespace

// Builds the text ClearMem sends when exports remain. With 2 host and 0 GPU exports it begins
// "ClearMem did not free 2 host and 0 GPU replica export(s)". It stands outside the unnamed
// namespace, so other translation units can link to it.
std::string clear_mem_summary(size_t cpu_exports, size_t gpu_exports) {
  // Empty means that nothing is held; ClearMem uses this to decide whether to log and to add
  // metadata. One non-zero count is enough to get the full text, with both numbers in it.
  if (cpu_exports == 0 && gpu_exports == 0) return "";
  return absl::StrCat("ClearMem did not free ", cpu_exports, " host and ", gpu_exports,
                      " GPU replica export(s): handle leases of client processes hold them, and "
                      "their memory goes when those processes release the leases or exit");
}

StoreDaemonServiceImpl::StoreDaemonServiceImpl(Deps deps, Options options)
    : deps_(std::move(deps)), options_(options) {
  // Replaces the generated stream handler while the service is still being constructed, so a
  // server that registers it finds the byte handler already in place. That handler captures this,
  // so the servicer must stay at its address and outlive the server's use of it.
  serve_import_stream_as_bytes_();
}

StoreDaemonServiceImpl::~StoreDaemonServiceImpl() = default;

// Gives the gate's answer directly, for handlers that must know it before their own checks and so
// cannot leave it to serve_.
grpc::Status StoreDaemonServiceImpl::check_startup_gate_() const {
  return check_startup_gate(deps_.startup_coordinator);
}

// The order of the answers is fixed: first the start-up gate, then the feature switch, then the
// controller. A daemon that is still starting reports that, even if the feature is off as well.
grpc::Status StoreDaemonServiceImpl::PrefetchServingBinding(
    grpc::ServerContext* context, const v2::PrefetchServingBindingRequest* request,
    v2::PrefetchServingBindingResponse* response) {
  grpc::Status refused = check_startup_gate_();
  if (!refused.ok()) return refused;
  // Read from the options for each call but set only at construction, so the answer stays the same
  // for the life of the servicer.
  if (!options_.serving_prefetch.enabled) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "serving binding prefetch feature is disabled");
  }
  // Ungated because the gate was already passed above; asking for kGated here would run the check
  // a second time.
  return serve_("PrefetchServingBinding", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->prefetch_serving_binding(rpc, *request, *response);
  });
}

// Needs two switches, tested from the general to the specific. With enabled off, the first message
// is returned whatever same_daemon_acquire_enabled says; the second message appears only when the
// feature is on and the same-daemon part is off.
grpc::Status StoreDaemonServiceImpl::AcquireBindingValue(
    grpc::ServerContext* context, const v2::AcquireBindingValueRequest* request,
    v2::AcquireBindingValueResponse* response) {
  // As in PrefetchServingBinding, the gate comes ahead of the switches, and serve_ is then called
  // ungated.
  grpc::Status refused = check_startup_gate_();
  if (!refused.ok()) return refused;
  if (!options_.serving_prefetch.enabled) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "serving binding acquire feature is disabled");
  }
  if (!options_.serving_prefetch.same_daemon_acquire_enabled) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "same-daemon serving binding acquire is disabled");
  }
  return serve_("AcquireBindingValue", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->acquire_binding_value(rpc, *request, *response);
  });
}

// Checks the request, translates it part by part, asks the Global Store and translates the answer
// back. Nothing is written to the response until the store has answered with STATUS_OK, so a
// failed call leaves it empty.
grpc::Status StoreDaemonServiceImpl::RegisterGroupVersionSet(
    grpc::ServerContext* context, const v2::RegisterGroupVersionSetRequest* request,
    v2::RegisterGroupVersionSetResponse* response) {
  return serve_("RegisterGroupVersionSet", context, Gate::kGated, [&](RpcContext& rpc) {
    // Tested before the arguments: without a client even a malformed request gets
    // FAILED_PRECONDITION and not INVALID_ARGUMENT.
    if (deps_.global_store_client == nullptr) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "Global Store client is not configured");
    }
    // UNSPECIFIED is zero in a proto3 enum, so a request that never set the kind also lands here.
    if (request->realization_kind() == v2::GROUP_REALIZATION_KIND_UNSPECIFIED) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "realization_kind is required");
    }
    if (request->parts().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "parts must not be empty");
    }
    gs::RegisterGroupVersionSetRequest outgoing;
    outgoing.set_realization_kind(to_global_store(request->realization_kind()));
    // Parts keep the order of the request; add_parts appends one entry for each, duplicates
    // included.
    for (const v2::GroupVersionSetPart& part : request->parts()) {
      copy_part(part, *outgoing.add_parts());
    }
    // The trailing underscore is protobuf's: namespace is a C++ keyword, so the generated
    // accessors for that field are renamed.
    outgoing.set_namespace_(request->namespace_());
    outgoing.set_key(request->key());
    // Copied only when set, so that the store can tell "no generation given" from a generation of
    // 0.
    if (request->has_key_generation()) outgoing.set_key_generation(request->key_generation());

    absl::StatusOr<gs::RegisterGroupVersionSetResponse> answer =
        deps_.global_store_client->register_group_version_set(
            outgoing, store::components::GlobalStoreRpcOptions{});
    // There are two layers of failure. A status that is not ok means there is no answer to read,
    // and it must be returned before answer-> is used; a refusal by the store comes inside a valid
    // answer and is handled next.
    if (!answer.ok()) return to_grpc_status(answer.status());
    if (answer->status() != gs::STATUS_OK) {
      // Status_Name gives an empty string for a number the generated enum does not know, hence the
      // fallback text. For STATUS_NOT_FOUND the client sees code NOT_FOUND with the message
      // "STATUS_NOT_FOUND".
      const std::string& name = gs::Status_Name(answer->status());
      return grpc::Status(group_version_set_failure_code(answer->status()),
                          name.empty() ? "RegisterGroupVersionSet failed" : name);
    }
    // mutable_version_set creates the submessage inside the response, which owns it; the pointer
    // is only a short way to fill its three fields.
    v2::GroupVersionSetRef* set = response->mutable_version_set();
    set->set_version_set_id(answer->version_set().version_set_id());
    set->set_manifest_hash(answer->version_set().manifest_hash());
    set->set_manifest_generation(answer->version_set().manifest_generation());
    response->set_realization_kind(from_global_store(answer->realization_kind()));
    // The parts come from the store's answer and not from the request, so the client sees what the
    // store reports as registered.
    for (const gs::GroupVersionSetPart& part : answer->parts()) {
      copy_part(part, *response->add_parts());
    }
    // No controller takes part in this call, so the body marks the RpcContext itself. The error
    // returns above leave without the mark.
    rpc.mark_ok();
    return grpc::Status::OK;
  });
}

// Clears the engine first and counts exports afterwards, so the summary speaks of what is left and
// not of what was there before.
grpc::Status StoreDaemonServiceImpl::ClearMem(grpc::ServerContext* context,
                                              const v2::ClearMemRequest* /*request*/,
                                              v2::ClearMemResponse* /*response*/) {
  return serve_("ClearMem", context, Gate::kUngated, [&](RpcContext& rpc) {
    // Releases every replica of the node, whoever loaded it: local callers only.
    absl::Status local = require_local_peer(context->peer(), "ClearMem");
    // Returned before the engine is touched: a refused caller frees nothing.
    if (!local.ok()) return to_grpc_status(local);
    // Without a store engine there is nothing to clear, and the call goes on as a success with
    // result 0.
    const int result = deps_.store_engine != nullptr ? deps_.store_engine->clear_mem() : 0;
    // Any non-zero result ends the call as INTERNAL with the number in the text, for example
    // "clear_mem() returned 3", and no count of exports is made.
    if (result != 0) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          absl::StrFormat("clear_mem() returned %d", result));
    }
    // Exports that remain do not make the call a failure: it is marked ok before they are counted,
    // and the status below is OK either way.
    rpc.mark_ok();
    // A replica a handle lease still exports stays for the process that maps it. Answered with a
    // bare OK, a clear that freed none of them read as one that freed everything (a fault: the
    // caller could not tell that the memory was still held, nor why). The answer has no fields
    // and an OK status carries no text, so the summary goes in its trailing metadata, and to the
    // log.
    const std::string kept = clear_mem_summary(
        deps_.handle_leases != nullptr ? deps_.handle_leases->cpu_export_count() : 0,
        deps_.handle_leases != nullptr ? deps_.handle_leases->gpu_export_count() : 0);
    if (!kept.empty()) {
      LOG(INFO) << kept;
      // Has to be added before the handler returns, since trailing metadata travels with the
      // status. A metadata value under an ordinary key must be printable ASCII, which the summary
      // is; keep it so when changing its wording.
      context->AddTrailingMetadata(kClearMemNotFreedKey, kept);
    }
    return grpc::Status::OK;
  });
}

// This and the directory and status calls below pass no gate, so they can be answered while the
// daemon is still starting. The request goes unused: the reply depends on the daemon alone.
grpc::Status StoreDaemonServiceImpl::GetServerConfig(grpc::ServerContext* context,
                                                     const v2::GetServerConfigRequest* /*request*/,
                                                     v2::GetServerConfigResponse* response) {
  return serve_("GetServerConfig", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.status_controller->get_server_config(rpc, *response);
  });
}

// Unlike GetServerConfig, the request is passed on here, as it is in the status calls that follow.
grpc::Status StoreDaemonServiceImpl::GetWorkerStatus(grpc::ServerContext* context,
                                                     const v2::GetWorkerStatusRequest* request,
                                                     v2::GetWorkerStatusResponse* response) {
  return serve_("GetWorkerStatus", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.status_controller->get_worker_status(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::ListDirectoryWorkers(
    grpc::ServerContext* context, const v2::ListDirectoryWorkersRequest* request,
    v2::ListDirectoryWorkersResponse* response) {
  return serve_("ListDirectoryWorkers", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.status_controller->list_directory_workers(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::ListDirectoryInstances(
    grpc::ServerContext* context, const v2::ListDirectoryInstancesRequest* request,
    v2::ListDirectoryInstancesResponse* response) {
  return serve_("ListDirectoryInstances", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.status_controller->list_directory_instances(rpc, *request, *response);
  });
}

// Served by the status controller like the two directory listings above it, and ungated with them.
grpc::Status StoreDaemonServiceImpl::ResolveInstanceExecution(
    grpc::ServerContext* context, const v2::ResolveInstanceExecutionRequest* request,
    v2::ResolveInstanceExecutionResponse* response) {
  return serve_("ResolveInstanceExecution", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.status_controller->resolve_instance_execution(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::GetDetailedStatus(grpc::ServerContext* context,
                                                       const v2::GetDetailedStatusRequest* request,
                                                       v2::GetDetailedStatusResponse* response) {
  return serve_("GetDetailedStatus", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.status_controller->get_detailed_status(rpc, *request, *response);
  });
}

// The paging mode comes from the daemon's options and not from the request, so a client cannot
// choose it.
grpc::Status StoreDaemonServiceImpl::GetLoadedReplicas(grpc::ServerContext* context,
                                                       const v2::GetLoadedReplicasRequest* request,
                                                       v2::GetLoadedReplicasResponse* response) {
  return serve_("GetLoadedReplicas", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.status_controller->get_loaded_replicas(rpc, *request, *response,
                                                        options_.use_cursor_pagination);
  });
}

// Goes to a free function that is given the transport dependencies by reference. The pointer is
// dereferenced in the lambda, after the gate, and must have been set by the time transport calls
// are served.
grpc::Status StoreDaemonServiceImpl::LockTransportChunks(
    grpc::ServerContext* context, const v2::LockTransportChunksRequest* request,
    v2::LockTransportChunksResponse* response) {
  return serve_("LockTransportChunks", context, Gate::kGated, [&](RpcContext& rpc) {
    return lock_transport_chunks(*deps_.transport_deps, rpc, *request, *response);
  });
}

// Gated like LockTransportChunks, so the two calls of the pair are open or refused together.
grpc::Status StoreDaemonServiceImpl::UnlockTransportChunks(
    grpc::ServerContext* context, const v2::UnlockTransportChunksRequest* request,
    v2::UnlockTransportChunksResponse* /*response*/) {
  return serve_("UnlockTransportChunks", context, Gate::kGated, [&](RpcContext& rpc) {
    v2::UnlockTransportChunksResponse discarded;  // the reply has no fields
    // Whatever the function writes to the local reply is dropped. Should the message ever gain a
    // field, the handler's own response has to be passed here instead.
    return unlock_transport_chunks(*deps_.transport_deps, rpc, *request, discarded);
  });
}

// Begin and End of a replica fetch are both ungated, in contrast to the chunk lock pair; changing
// the gate of one alone could let a fetch begin that cannot be ended during start-up.
grpc::Status StoreDaemonServiceImpl::BeginReplicaFetch(grpc::ServerContext* context,
                                                       const v2::BeginReplicaFetchRequest* request,
                                                       v2::BeginReplicaFetchResponse* response) {
  return serve_("BeginReplicaFetch", context, Gate::kUngated, [&](RpcContext& rpc) {
    return begin_replica_fetch(*deps_.transport_deps, rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::EndReplicaFetch(grpc::ServerContext* context,
                                                     const v2::EndReplicaFetchRequest* request,
                                                     v2::EndReplicaFetchResponse* response) {
  return serve_("EndReplicaFetch", context, Gate::kUngated, [&](RpcContext& rpc) {
    return end_replica_fetch(*deps_.transport_deps, rpc, *request, *response);
  });
}

// Together with its batch form below, an ungated read through the transport dependencies; the two
// differ in their message types and in the function they call.
grpc::Status StoreDaemonServiceImpl::FetchPayloadRefChunk(
    grpc::ServerContext* context, const v2::FetchPayloadRefChunkRequest* request,
    v2::FetchPayloadRefChunkResponse* response) {
  return serve_("FetchPayloadRefChunk", context, Gate::kUngated, [&](RpcContext& rpc) {
    return fetch_payload_ref_chunk(*deps_.transport_deps, rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::FetchBatchPayloadRefChunk(
    grpc::ServerContext* context, const v2::FetchBatchPayloadRefChunkRequest* request,
    v2::FetchBatchPayloadRefChunkResponse* response) {
  return serve_("FetchBatchPayloadRefChunk", context, Gate::kUngated, [&](RpcContext& rpc) {
    return fetch_batch_payload_ref_chunk(*deps_.transport_deps, rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::SealAssemblyAttempt(
    grpc::ServerContext* context, const v2::SealAssemblyAttemptRequest* request,
    v2::SealAssemblyAttemptResponse* response) {
  // Not gated; the checks answer before any context opens.
  if (deps_.materialization_controller == nullptr) {
    // Tested before the arguments, so with neither a controller nor valid pointers the caller gets
    // FAILED_PRECONDITION.
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "materialization controller unavailable");
  }
  // The arguments are pointers, and the lambda turns request and response into references; a null
  // has to be caught here, before that happens.
  if (context == nullptr || request == nullptr || response == nullptr) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid RPC arguments");
  }
  return serve_("SealAssemblyAttempt", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->seal_assembly_attempt(rpc, *request, *response);
  });
}

// The first of the gated materialize calls: the gate's refusal comes before the controller sees
// the request.
grpc::Status StoreDaemonServiceImpl::MaterializeReplica(
    grpc::ServerContext* context, const v2::MaterializeReplicaRequest* request,
    v2::MaterializeReplicaResponse* response) {
  return serve_("MaterializeReplica", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->materialize_replica(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::MaterializeIntoTarget(
    grpc::ServerContext* context, const v2::MaterializeIntoTargetRequest* request,
    v2::MaterializeIntoTargetResponse* response) {
  return serve_("MaterializeIntoTarget", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->materialize_into_target(rpc, *request, *response);
  });
}

// Answers with the response type of MaterializeIntoTarget, so a field added to that message
// appears in both calls.
grpc::Status StoreDaemonServiceImpl::MaterializeIntoMappedTarget(
    grpc::ServerContext* context, const v2::MaterializeIntoMappedTargetRequest* request,
    v2::MaterializeIntoTargetResponse* response) {
  return serve_("MaterializeIntoMappedTarget", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->materialize_into_mapped_target(rpc, *request,
                                                                             *response);
  });
}

grpc::Status StoreDaemonServiceImpl::PublishTargetReplica(
    grpc::ServerContext* context, const v2::PublishTargetReplicaRequest* request,
    v2::PublishTargetReplicaResponse* response) {
  return serve_("PublishTargetReplica", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->publish_target_replica(rpc, *request, *response);
  });
}

// Takes the same request type as PublishTargetReplica but has its own response type and controller
// method, so a change to the request reaches both calls.
grpc::Status StoreDaemonServiceImpl::StartPublishTargetReplica(
    grpc::ServerContext* context, const v2::PublishTargetReplicaRequest* request,
    v2::StartPublishTargetReplicaResponse* response) {
  return serve_("StartPublishTargetReplica", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->start_publish_target_replica(rpc, *request,
                                                                           *response);
  });
}

grpc::Status StoreDaemonServiceImpl::ConfirmReplica(grpc::ServerContext* context,
                                                    const v2::ConfirmReplicaRequest* request,
                                                    v2::ConfirmReplicaResponse* response) {
  return serve_("ConfirmReplica", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->confirm_replica(rpc, *request, *response);
  });
}

// Two checks stand in front of the controller, locality first and then the pid, and the first that
// fails decides the answer.
grpc::Status StoreDaemonServiceImpl::UnloadReplica(grpc::ServerContext* context,
                                                   const v2::UnloadReplicaRequest* request,
                                                   v2::UnloadReplicaResponse* response) {
  return serve_("UnloadReplica", context, Gate::kGated, [&](RpcContext& rpc) {
    // Unloads a replica other processes may map: local callers only.
    absl::Status local = require_local_peer(context->peer(), "UnloadReplica");
    // The daemon's checks speak absl::Status while the handler must return grpc::Status, hence the
    // conversion on each refusal.
    if (!local.ok()) return to_grpc_status(local);
    // The pid names whose use lease and reference go: another's would unload a replica that
    // process still maps.
    if (request->has_pid()) {
      absl::Status caller = materialization_target_storage::verify_declared_pid(
          context->peer(), request->pid(), "pid");
      // The pid is optional in this request, so it is compared with the peer only when it is
      // present. If the request names pid 100 and the check does not accept it for this peer, the
      // unload never reaches the controller.
      if (!caller.ok()) return to_grpc_status(caller);
    }
    return deps_.materialization_controller->unload_replica(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::WaitReplicaVerification(
    grpc::ServerContext* context, const v2::WaitReplicaVerificationRequest* request,
    v2::WaitReplicaVerificationResponse* response) {
  return serve_("WaitReplicaVerification", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->wait_replica_verification(rpc, *request, *response);
  });
}

// The query, wait and release calls go to replica_status_controller and not to the materialization
// controller. It takes the response as a pointer, which is why it is passed on undereferenced.
grpc::Status StoreDaemonServiceImpl::QueryReplicaStatus(
    grpc::ServerContext* context, const v2::QueryReplicaStatusRequest* request,
    v2::QueryReplicaStatusResponse* response) {
  return serve_("QueryReplicaStatus", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.replica_status_controller->query_replica_status(rpc, *request, response);
  });
}

grpc::Status StoreDaemonServiceImpl::WaitReplicaStatus(grpc::ServerContext* context,
                                                       const v2::WaitReplicaStatusRequest* request,
                                                       v2::WaitReplicaStatusResponse* response) {
  return serve_("WaitReplicaStatus", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.replica_status_controller->wait_replica_status(rpc, *request, response);
  });
}

// Gated like the query and the wait, though it changes state where they ask for it.
grpc::Status StoreDaemonServiceImpl::ReleaseReplica(grpc::ServerContext* context,
                                                    const v2::ReleaseReplicaRequest* request,
                                                    v2::ReleaseReplicaResponse* response) {
  return serve_("ReleaseReplica", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.replica_status_controller->release_replica(rpc, *request, response);
  });
}

// Create, renew and release of a placement lease go to one lease_controller behind the same gate,
// so a lease is handled in one place from start to end.
grpc::Status StoreDaemonServiceImpl::CreatePlacementLease(
    grpc::ServerContext* context, const v2::CreatePlacementLeaseRequest* request,
    v2::CreatePlacementLeaseResponse* response) {
  return serve_("CreatePlacementLease", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.lease_controller->create_placement_lease(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::RenewPlacementLease(
    grpc::ServerContext* context, const v2::RenewPlacementLeaseRequest* request,
    v2::RenewPlacementLeaseResponse* response) {
  return serve_("RenewPlacementLease", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.lease_controller->renew_placement_lease(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::ReleasePlacementLease(
    grpc::ServerContext* context, const v2::ReleasePlacementLeaseRequest* request,
    v2::ReleasePlacementLeaseResponse* response) {
  return serve_("ReleasePlacementLease", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.lease_controller->release_placement_lease(rpc, *request, *response);
  });
}

// Retention handles follow the same three steps as placement leases and share their controller,
// but have their own messages and methods.
grpc::Status StoreDaemonServiceImpl::AcquireRetentionHandle(
    grpc::ServerContext* context, const v2::AcquireRetentionHandleRequest* request,
    v2::AcquireRetentionHandleResponse* response) {
  return serve_("AcquireRetentionHandle", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.lease_controller->acquire_retention_handle(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::RenewRetentionHandle(
    grpc::ServerContext* context, const v2::RenewRetentionHandleRequest* request,
    v2::RenewRetentionHandleResponse* response) {
  return serve_("RenewRetentionHandle", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.lease_controller->renew_retention_handle(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::ReleaseRetentionHandle(
    grpc::ServerContext* context, const v2::ReleaseRetentionHandleRequest* request,
    v2::ReleaseRetentionHandleResponse* response) {
  return serve_("ReleaseRetentionHandle", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.lease_controller->release_retention_handle(rpc, *request, *response);
  });
}

// Starting is gated while the status query below is not: no new persistence work is accepted
// during start-up, but questions about it are forwarded.
grpc::Status StoreDaemonServiceImpl::StartPersistence(grpc::ServerContext* context,
                                                      const v2::StartPersistenceRequest* request,
                                                      v2::StartPersistenceResponse* response) {
  return serve_("StartPersistence", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.persistence_controller->start_persistence(rpc, *request, response);
  });
}

grpc::Status StoreDaemonServiceImpl::QueryPersistenceStatus(
    grpc::ServerContext* context, const v2::QueryPersistenceStatusRequest* request,
    v2::QueryPersistenceStatusResponse* response) {
  return serve_("QueryPersistenceStatus", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.persistence_controller->query_persistence_status(rpc, *request, response);
  });
}

// Always answers UNIMPLEMENTED, with the text kept as a constant in PersistenceController. The
// method stays in the service because its place in the descriptor is fixed. It still goes through
// serve_ like the other calls, and its lambda captures nothing as it uses no message.
grpc::Status StoreDaemonServiceImpl::WaitPersistenceStatus(
    grpc::ServerContext* context, const v2::WaitPersistenceStatusRequest* /*request*/,
    v2::WaitPersistenceStatusResponse* /*response*/) {
  return serve_("WaitPersistenceStatus", context, Gate::kUngated, [](RpcContext&) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        PersistenceController::kWaitPersistenceStatusUnimplemented);
  });
}

// The layout calls belong to the materialization controller and wait for the gate, the listing as
// well as the call that ensures a layout.
grpc::Status StoreDaemonServiceImpl::ListArtifactLayouts(
    grpc::ServerContext* context, const v2::ListArtifactLayoutsRequest* request,
    v2::ListArtifactLayoutsResponse* response) {
  return serve_("ListArtifactLayouts", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->list_artifact_layouts(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::EnsureCanonicalLayout(
    grpc::ServerContext* context, const v2::EnsureCanonicalLayoutRequest* request,
    v2::EnsureCanonicalLayoutResponse* response) {
  return serve_("EnsureCanonicalLayout", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->ensure_canonical_layout(rpc, *request, *response);
  });
}

// Both messages come from the shared operation package and not from v2, so changing them affects
// more than the daemon's schema. WaitOperation below has messages of its own in v2.
grpc::Status StoreDaemonServiceImpl::GetOperation(grpc::ServerContext* context,
                                                  const operation::v1::GetOperationRequest* request,
                                                  operation::v1::GetOperationResponse* response) {
  return serve_("GetOperation", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->get_operation(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::WaitOperation(grpc::ServerContext* context,
                                                   const v2::WaitOperationRequest* request,
                                                   v2::WaitOperationResponse* response) {
  return serve_("WaitOperation", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->wait_operation(rpc, *request, *response);
  });
}

// Peers ask it before start-up has finished too: it passes no gate.
grpc::Status StoreDaemonServiceImpl::RouteAuthorityStage(
    grpc::ServerContext* context, const v2::RouteAuthorityStageRequest* request,
    v2::RouteAuthorityStageResponse* response) {
  return serve_("RouteAuthorityStage", context, Gate::kUngated, [&](RpcContext& rpc) {
    // A daemon without transport dependencies does not refuse here. It passes a default-made
    // TransportDeps, which leaves the answer to route_authority_stage; the object lives on the
    // stack and is gone when the call returns, so it must not be kept.
    if (deps_.transport_deps == nullptr) {
      TransportDeps none;
      return route_authority_stage(none, rpc, *request, *response);
    }
    // The normal path: the shared dependencies are used by reference and not copied, so the
    // function works on the same state as the other transport calls.
    return route_authority_stage(*deps_.transport_deps, rpc, *request, *response);
  });
}

}  // namespace marrowgate::daemon

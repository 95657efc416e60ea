/*
 * Answers a store's lookups by replaying what the scripted server has recorded: the handlers
 * rescan the recorded calls on each request and keep no cluster state of their own beyond a
 * counter that numbers transport grants. A publishing call therefore takes effect through its
 * place in the record, and later calls change later answers. One function installs the index and
 * transport lookups, another adds lookups over recorded view updates, and the withdrawal function
 * adds constant answers alone. They script separate methods, so their order does not matter, but
 * the handlers keep a reference to the store and read it whenever a call arrives.
 */
#include "tests/support/peer_road.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {

namespace gs = marrowgate::global_store::v1;

// The scan goes on to the end of the record instead of stopping at the first match. If a daemon
// registers the same address and peer port twice, with gRPC port 7001 and then 7002, the result is
// 7002.
uint32_t registered_grpc_port(const ScriptedServer& store, const common::v1::MemoryInfo& memory) {
  uint32_t port = 0;
  for (const RecordedCall& c : store.calls("RegisterWorker")) {
    const auto& r = c.request_as<gs::RegisterWorkerRequest>();
    if (r.node_address() == memory.node_address() && r.p2p_port() == memory.node_port()) {
      port = r.grpc_port();  // the latest registration stands
    }
  }
  return port;
}

// RegisterWorker and RegisterReplica get no answer here; that is left to the server's stateful
// handlers or to the test. The lookups below need only the recorded requests, and a parsed request
// is recorded whatever its answer.
void serve_peer_road(ScriptedServer& store, bool derive_views_at_source) {
  gs::ReconcileWorkerStateResponse noop;
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  // A constant answer does not lose the request: the server records the call first, so the
  // inventory it carries stays readable for the transport handler below.
  store.answer_always("ReconcileWorkerState", ScriptedAnswer::ok(noop));
  gs::UpsertArtifactMetadataResponse upserted;
  upserted.set_status(gs::STATUS_OK);
  store.answer_always("UpsertArtifactMetadata", ScriptedAnswer::ok(upserted));
  gs::CompleteReplicaTransportResponse completed;
  completed.set_status(gs::STATUS_OK);
  store.answer_always("CompleteReplicaTransport", ScriptedAnswer::ok(completed));

  // The handler may call back into the store because the server runs handlers without holding the
  // lock that calls() takes.
  store.set_handler("GetArtifactIndexById", [&store](const RecordedCall& call) {
    const auto& wanted = call.request_as<gs::GetArtifactIndexByIdRequest>();
    gs::GetArtifactIndexByIdResponse response;
    // NOT_FOUND stands until a match replaces it. The loop does not stop at a match, so the last
    // upsert recorded for the artifact decides the index, encoding and schema version.
    response.set_status(gs::STATUS_NOT_FOUND);
    for (const RecordedCall& c : store.calls("UpsertArtifactMetadata")) {
      const auto& r = c.request_as<gs::UpsertArtifactMetadataRequest>();
      if (r.artifact_descriptor().artifact_id() != wanted.artifact_id()) continue;
      response.set_status(gs::STATUS_OK);
      response.set_tensor_index_data(r.canonical_index_data());
      response.set_encoding(r.artifact_descriptor().encoding());
      response.set_schema_version(r.artifact_descriptor().schema_version());
    }
    // A piece of an assembly registers with the assembly's canonical index.
    if (response.status() != gs::STATUS_OK) {
      // This runs only when no upsert matched, so published metadata takes precedence over a
      // piece's registration. Registrations without index data are skipped, as they would
      // otherwise replace a usable index with an empty one.
      for (const RecordedCall& c : store.calls("RegisterReplica")) {
        const auto& r = c.request_as<gs::RegisterReplicaRequest>();
        if (r.artifact_id() != wanted.artifact_id() || r.tensor_index_data().empty()) continue;
        response.set_status(gs::STATUS_OK);
        response.set_tensor_index_data(r.tensor_index_data());
        response.set_encoding(r.encoding());
        response.set_schema_version(r.schema_version());
      }
    }
    return ScriptedAnswer::ok(response);
  });

  // The counter is shared because the server copies the handler for each call. A counter held by
  // value would be incremented in the copy, and each grant would be named "transport-1".
  auto granted = std::make_shared<int>(0);
  store.set_handler("RequestReplicaTransport", [&store, granted,
                                                derive_views_at_source](const RecordedCall& call) {
    const auto& request = call.request_as<gs::RequestReplicaTransportRequest>();
    // A view is granted from a replica of that view, to any worker (a daemon assembles from the
    // pieces it holds itself); the canonical bytes (and a view to derive from them at the
    // source) only from a canonical replica of another.
    const bool view = request.requested_byte_space().kind() == common::v1::BYTE_SPACE_KIND_VIEW;
    const std::string& view_id = request.requested_byte_space().id();
    auto grant = [&](const std::string& artifact_id, const std::string& worker_id,
                     const common::v1::MemoryInfo& memory,
                     bool derive) -> std::optional<ScriptedAnswer> {
      // A source must hold the byte space this pass looks for. For a view request in the first
      // pass `canonical` is false, so a canonical replica (`of_view` false) compares equal and is
      // refused. In the deriving pass `canonical` is true, and view replicas are the ones refused.
      const bool of_view = memory.byte_space().kind() == common::v1::BYTE_SPACE_KIND_VIEW;
      const bool canonical = !view || derive;
      // The requester check applies to canonical sources alone: a worker may be granted a view
      // from its own replica. Memory without remote keys is passed over, so the search moves on to
      // a replica that has them.
      if (artifact_id != request.artifact_id() || of_view == canonical ||
          (of_view && memory.byte_space().id() != view_id) ||
          (canonical && worker_id == request.requester_worker_id()) || !memory.has_transport() ||
          memory.transport().remote_memory_keys().empty()) {
        return std::nullopt;
      }
      gs::RequestReplicaTransportResponse response;
      response.set_status(gs::STATUS_OK);
      *response.mutable_remote_memory_info() = memory;
      // The number is taken only after the checks have passed, so refused candidates leave no gaps
      // in the transport ids.
      response.set_transport_id(absl::StrCat("transport-", ++*granted));
      response.set_route_kind(derive ? gs::TRANSPORT_ROUTE_KIND_DERIVED_VIEW_FROM_CANONICAL
                              : view ? gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW
                                     : gs::TRANSPORT_ROUTE_KIND_CANONICAL);
      if (view) {
        response.mutable_view_transport_metadata()->set_view_id(view_id);
        // For a derived view `memory` describes the canonical replica, whose size is not the
        // view's, so the size is left unset.
        if (!derive) {
          response.mutable_view_transport_metadata()->set_view_size_bytes(memory.memory_size());
        }
      }
      // The port is looked up at grant time, so a registration recorded after the replica was
      // published still counts.
      response.set_source_grpc_port(registered_grpc_port(store, memory));
      return ScriptedAnswer::ok(response);
    };
    // Published replicas first, then exports a worker reports with its state (a host replica's,
    // say); a view no replica holds is derived from the canonical bytes where that is asked for.
    for (const bool derive : {false, true}) {
      // A canonical request needs no second pass: `canonical` is already true for it in the first,
      // and a second would test the same candidates again.
      if (derive && (!view || !derive_views_at_source)) break;
      for (const RecordedCall& c : store.calls("RegisterReplica")) {
        const auto& r = c.request_as<gs::RegisterReplicaRequest>();
        if (auto answer = grant(r.artifact_id(), r.worker_id(), r.mem_info(), derive)) {
          return *answer;
        }
      }
      // Reports are read from the oldest on, and the first inventory entry that can serve the
      // request wins.
      for (const RecordedCall& c : store.calls("ReconcileWorkerState")) {
        const auto& r = c.request_as<gs::ReconcileWorkerStateRequest>();
        for (const common::v1::ReplicaInfo& held : r.inventory()) {
          if (auto answer =
                  grant(held.ref().artifact_id(), r.worker_id(), held.memory_info(), derive)) {
            return *answer;
          }
        }
      }
    }
    // A miss is told in the response's status field while the RPC itself succeeds, so a client
    // sees an answer and not a transport error.
    gs::RequestReplicaTransportResponse none;
    none.set_status(gs::STATUS_NOT_FOUND);
    return ScriptedAnswer::ok(none);
  });
}

void acknowledge_replica_withdrawals(ScriptedServer& store) {
  gs::MarkReplicaUnavailableResponse marked;
  marked.set_status(gs::STATUS_OK);
  // Both answers are fixed: they report success whichever replica is named, whether or not it was
  // ever registered.
  marked.set_updated(true);
  store.answer_always("MarkReplicaUnavailable", ScriptedAnswer::ok(marked));
  gs::UnregisterReplicaResponse unregistered;
  unregistered.set_status(gs::STATUS_OK);
  store.answer_always("UnregisterReplica", ScriptedAnswer::ok(unregistered));
}

void serve_assembly_views(ScriptedServer& store) {
  gs::UpdateArtifactViewStateResponse updated;
  updated.set_status(gs::STATUS_OK);
  store.answer_always("UpdateArtifactViewState", ScriptedAnswer::ok(updated));
  gs::GetArtifactBindingResponse unbound;
  unbound.set_status(gs::STATUS_NOT_FOUND);
  store.answer_always("GetArtifactBinding", ScriptedAnswer::ok(unbound));

  // The views of an artifact as their latest state update left them, by view id.
  auto views_of = [&store](const std::string& artifact_id) {
    // The ordered map makes ListViews return views sorted by id, whatever order the updates came
    // in.
    std::map<std::string, gs::ViewInfo> views;
    for (const RecordedCall& c : store.calls("UpdateArtifactViewState")) {
      const auto& r = c.request_as<gs::UpdateArtifactViewStateRequest>();
      // An update that carries no view, or a view without an id, has no key to be stored under.
      if (r.artifact_id() != artifact_id || !r.has_view() || r.view().view_id().empty()) continue;
      const gs::ViewUpsert& upsert = r.view();
      // A later update for the same view overwrites each field copied here, so nothing of an
      // earlier one is merged in.
      gs::ViewInfo& info = views[upsert.view_id()];
      info.set_view_id(upsert.view_id());
      info.set_view_spec_json(upsert.view_spec_json());
      info.set_view_size(upsert.view_size());
      info.set_view_data_hash(upsert.view_data_hash());
      *info.mutable_canonical_coverage() = upsert.canonical_coverage();
      *info.mutable_canonical_ranges() = upsert.canonical_ranges();
    }
    return views;
  };
  // `views_of` is captured by value because the handler outlives this function; the copy holds
  // just the reference to the store.
  store.set_handler("ListViews", [views_of](const RecordedCall& call) {
    gs::ListViewsResponse response;
    const std::map<std::string, gs::ViewInfo> views =
        views_of(call.request_as<gs::ListViewsRequest>().artifact_id());
    response.set_status(views.empty() ? gs::STATUS_NOT_FOUND : gs::STATUS_OK);
    for (const auto& [id, info] : views) *response.add_views() = info;
    return ScriptedAnswer::ok(response);
  });
  store.set_handler("GetArtifactInfoById", [views_of](const RecordedCall& call) {
    const auto& request = call.request_as<gs::GetArtifactInfoByIdRequest>();
    gs::GetArtifactInfoByIdResponse response;
    response.set_status(gs::STATUS_NOT_FOUND);
    // Only view byte spaces are served. A request for canonical bytes gets NOT_FOUND, even for an
    // artifact whose views are known.
    if (request.requested_byte_space().kind() != common::v1::BYTE_SPACE_KIND_VIEW) {
      return ScriptedAnswer::ok(response);
    }
    const std::map<std::string, gs::ViewInfo> views = views_of(request.artifact_id());
    auto it = views.find(request.requested_byte_space().id());
    if (it == views.end()) return ScriptedAnswer::ok(response);
    response.set_status(gs::STATUS_OK);
    gs::ViewMeta* meta = response.mutable_view_meta();
    meta->set_view_spec_json(it->second.view_spec_json());
    meta->set_view_size(it->second.view_size());
    meta->set_view_data_hash(it->second.view_data_hash());
    return ScriptedAnswer::ok(response);
  });
}

}  // namespace marrowgate::testing

#include "tests/support/peer_road.h"

#include <memory>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing {

namespace gs = marrowgate::global_store::v1;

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

void serve_peer_road(ScriptedServer& store) {
  gs::ReconcileWorkerStateResponse noop;
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  store.answer_always("ReconcileWorkerState", ScriptedAnswer::ok(noop));
  gs::UpsertArtifactMetadataResponse upserted;
  upserted.set_status(gs::STATUS_OK);
  store.answer_always("UpsertArtifactMetadata", ScriptedAnswer::ok(upserted));
  gs::CompleteReplicaTransportResponse completed;
  completed.set_status(gs::STATUS_OK);
  store.answer_always("CompleteReplicaTransport", ScriptedAnswer::ok(completed));

  store.set_handler("GetArtifactIndexById", [&store](const RecordedCall& call) {
    const auto& wanted = call.request_as<gs::GetArtifactIndexByIdRequest>();
    gs::GetArtifactIndexByIdResponse response;
    response.set_status(gs::STATUS_NOT_FOUND);
    for (const RecordedCall& c : store.calls("UpsertArtifactMetadata")) {
      const auto& r = c.request_as<gs::UpsertArtifactMetadataRequest>();
      if (r.artifact_descriptor().artifact_id() != wanted.artifact_id()) continue;
      response.set_status(gs::STATUS_OK);
      response.set_tensor_index_data(r.canonical_index_data());
      response.set_encoding(r.artifact_descriptor().encoding());
      response.set_schema_version(r.artifact_descriptor().schema_version());
    }
    return ScriptedAnswer::ok(response);
  });

  auto granted = std::make_shared<int>(0);
  store.set_handler("RequestReplicaTransport", [&store, granted](const RecordedCall& call) {
    const auto& request = call.request_as<gs::RequestReplicaTransportRequest>();
    auto grant = [&](const std::string& artifact_id, const std::string& worker_id,
                     const common::v1::MemoryInfo& memory) -> std::optional<ScriptedAnswer> {
      if (artifact_id != request.artifact_id() || worker_id == request.requester_worker_id() ||
          !memory.has_transport() || memory.transport().remote_memory_keys().empty()) {
        return std::nullopt;
      }
      gs::RequestReplicaTransportResponse response;
      response.set_status(gs::STATUS_OK);
      *response.mutable_remote_memory_info() = memory;
      response.set_transport_id(absl::StrCat("transport-", ++*granted));
      response.set_route_kind(gs::TRANSPORT_ROUTE_KIND_CANONICAL);
      response.set_source_grpc_port(registered_grpc_port(store, memory));
      return ScriptedAnswer::ok(response);
    };
    for (const RecordedCall& c : store.calls("RegisterReplica")) {
      const auto& r = c.request_as<gs::RegisterReplicaRequest>();
      if (auto answer = grant(r.artifact_id(), r.worker_id(), r.mem_info())) return *answer;
    }
    // Exports a worker reports with its state (a host replica's, say).
    for (const RecordedCall& c : store.calls("ReconcileWorkerState")) {
      const auto& r = c.request_as<gs::ReconcileWorkerStateRequest>();
      for (const common::v1::ReplicaInfo& held : r.inventory()) {
        if (auto answer = grant(held.ref().artifact_id(), r.worker_id(), held.memory_info())) {
          return *answer;
        }
      }
    }
    gs::RequestReplicaTransportResponse none;
    none.set_status(gs::STATUS_NOT_FOUND);
    return ScriptedAnswer::ok(none);
  });
}

}  // namespace marrowgate::testing

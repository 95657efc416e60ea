#pragma once

#include <cstdint>

namespace marrowgate::testing {

class ScriptedServer;

// Scripts `store` as a cluster's global store keeps the peer road, over the scripted server's
// worker and replica tables: the canonical index a daemon's import publishes
// (UpsertArtifactMetadata) for the daemons that load the artifact later (GetArtifactIndexById),
// and transport grants of a replica with remote keys, published (RegisterReplica) or reported with
// a worker's state (ReconcileWorkerState), to any other worker that asks
// (RequestReplicaTransport, transport ids "transport-1", "transport-2", ...), naming
// `source_grpc_port` as the gRPC port of the daemon that published it. Worker reconciles and
// transport completions are acknowledged. `store` must outlive its handlers.
void serve_peer_road(ScriptedServer& store, uint16_t source_grpc_port);

}  // namespace marrowgate::testing

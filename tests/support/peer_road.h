#pragma once

#include <cstdint>

namespace marrowgate::common::v1 {
class MemoryInfo;
}  // namespace marrowgate::common::v1

namespace marrowgate::testing {

class ScriptedServer;

// Scripts `store` as a cluster's global store keeps the peer road, over the scripted server's
// worker and replica tables: the canonical index a daemon's import publishes
// (UpsertArtifactMetadata) for the daemons that load the artifact later (GetArtifactIndexById),
// and transport grants of a replica with remote keys, published (RegisterReplica) or reported with
// a worker's state (ReconcileWorkerState), to any other worker that asks
// (RequestReplicaTransport of the canonical bytes, transport ids "transport-1", "transport-2", ...;
// view replicas serve only requests for their view), naming as the source's
// gRPC port the one its daemon registered (RegisterWorker) with the replica's address and peer
// port. Worker reconciles and transport completions are acknowledged. With
// `derive_views_at_source`, a view that no replica holds is granted from another worker's
// canonical replica as a view to derive there (TRANSPORT_ROUTE_KIND_DERIVED_VIEW_FROM_CANONICAL),
// as a cluster's store routes a view it knows of. `store` must outlive its handlers.
void serve_peer_road(ScriptedServer& store, bool derive_views_at_source = false);

// On top of serve_peer_road, the views a cluster's global store keeps for assemblies: the view
// states daemons write (UpdateArtifactViewState, acknowledged) listed per artifact (ListViews) and
// answered as view metadata (GetArtifactInfoById of a view byte space), with no artifact bound to
// another (GetArtifactBinding: not found, so no assembly counts as sealed). The peer road then
// grants a view's transport from a replica registered for that view (RegisterReplica of a piece,
// whose canonical index answers GetArtifactIndexById), to any worker that asks.
void serve_assembly_views(ScriptedServer& store);

// Acknowledges what a daemon that withdraws a replica of its own tells the store: the replica
// marked unavailable (MarkReplicaUnavailable, updated) and unregistered (UnregisterReplica).
void acknowledge_replica_withdrawals(ScriptedServer& store);

// The gRPC port the daemon holding `memory` registered as a worker (matched by its address and
// peer port), 0 when none did.
uint32_t registered_grpc_port(const ScriptedServer& store, const common::v1::MemoryInfo& memory);

}  // namespace marrowgate::testing

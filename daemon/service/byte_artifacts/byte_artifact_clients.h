#pragma once

#include <memory>

namespace marrowgate::daemon {

class ByteArtifactController;
class ByteArtifactRequester;
class DaemonByteArtifactHomes;
class PeerTransportSupportCache;

// The requester side of a daemon's byte-artifact controller: its seam over the controller's route
// resolver, worker directory, peer channels and home methods, a peer transport support cache, and
// the requester, which runs its tasks on the controller's byte-apply pool (the home side stages
// on its own pool, so a put-shard task never waits for its own pool).
struct ByteArtifactClients {
  std::shared_ptr<PeerTransportSupportCache> peer_support;
  std::unique_ptr<DaemonByteArtifactHomes> homes;
  std::unique_ptr<ByteArtifactRequester> requester;

  ByteArtifactClients();
  ByteArtifactClients(ByteArtifactClients&&) noexcept;
  ~ByteArtifactClients();
};

// Over `controller`, which must outlive the result; `peer_support` is the cache the home read
// shares (a new one when null).
ByteArtifactClients make_byte_artifact_clients(
    ByteArtifactController& controller, std::shared_ptr<PeerTransportSupportCache> peer_support);

}  // namespace marrowgate::daemon

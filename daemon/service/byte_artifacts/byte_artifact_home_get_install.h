#pragma once

#include <memory>

namespace marrowgate::daemon {

class ByteArtifactController;
class PeerTransportSupportCache;

// Gives the controller its home read (HomeBatchGet) and its publish pre-registration, over the
// controller's own dependencies and options: the route fence check, policy-backed visibility and
// restore, the home-shard authority, the payload broker (its communicator exports when its
// communicator runs), a peer transport support cache and the bound of staged pack copies (per
// reading daemon the broker's max_batch_stage_bytes_per_peer, eight times that in all). What it
// installs lives as long as the controller. Returns the peer support cache, for the requester side
// to share.
std::shared_ptr<PeerTransportSupportCache> install_home_batch_get(
    ByteArtifactController& controller);

}  // namespace marrowgate::daemon

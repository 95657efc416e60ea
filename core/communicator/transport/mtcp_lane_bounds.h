#pragma once

#include "absl/time/time.h"

namespace marrowgate::communicator::transport {

// How long an MTCP lane may wait on its peer while it has a chunk to move (the progress rule is
// MTcpLaneProgress). A peer that asks for bytes and then stops reading (a zero window, which TCP
// itself never times out), or that announced bytes and never sends them, would otherwise hold
// the lane's thread, the chunk's staging unit and the whole transport for ever. The receive bound
// is the longer one: a healthy sender goes quiet for as long as its own staging credit wait (30 s
// by default) before it fails the read itself, and its reader must not fail the read first.
struct MTcpLaneBounds {
  absl::Duration send = absl::Seconds(10);     // the time-out the lanes' receives had
  absl::Duration receive = absl::Seconds(60);  // twice a sender's default staging credit wait
};

}  // namespace marrowgate::communicator::transport

#pragma once

// The simulated NCCL over the simulated GPU backend, and its test hooks.
//
// Communicators come in cliques made by comm_init_all (devices must be distinct simulated
// ordinals). Groups nest per calling thread; a call outside any group is a group of its own. At
// the outermost group end the calls are matched and checked on the host, and the end fails
// (kNcclInvalidUsage) before anything is queued when they do not pair up: every rank of a clique
// calls each broadcast, with the same root and count; the sends from rank a to rank b pair with
// the receives of b from a in posting order, with equal counts; each rank's calls use one stream,
// and no two ranks share one. Buffers are checked when a call is made: each must lie inside one
// simulated device allocation on its communicator's device (kNcclInvalidArgument otherwise), so a
// wrong offset or count is an error, never a write next to the allocation. A matched group runs as
// one host task on each member's stream: the tasks meet at a barrier (every stream has reached
// its place, so every send buffer holds its bytes), each copies what its rank receives, and they
// meet again before any stream goes on (so no sender reuses its buffer early).
//
// Thread-safe; state is process-wide and lives until the process exits.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/cuda/nccl_api.h"

namespace marrowgate::cuda::fake_nccl {

// The simulated table (what nccl_api() answers with the simulated GPU backend).
const NcclApi* api();

// One call made through the table, in call order.
struct Call {
  std::string op;  // "ncclCommInitAll", "ncclGroupStart", "ncclBroadcast", "ncclSend", ...
  int rank = -1;   // the communicator's rank; -1 for calls without one
  int device = -1;
  size_t count = 0;
  int peer = -1;  // the peer of a send or receive, the root of a broadcast
  ncclResult_t result = kNcclSuccess;
};

// The calls made since the last clear_calls(), and that list's reset.
std::vector<Call> calls();
void clear_calls();

// The next `count` calls of `op` (a Call::op name) fail with `result` and do nothing else; a
// count of 0 clears the hook.
void fail_next(std::string_view op, ncclResult_t result, int count = 1);

// Communicators created and not yet destroyed.
size_t live_comm_count();

}  // namespace marrowgate::cuda::fake_nccl

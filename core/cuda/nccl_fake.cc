/*
 * Simulates NCCL communicators and byte transfers with tasks on the fake backend's streams. A
 * transfer call is validated against the registry and stored as an Op in thread-local state, or
 * run at once as a group of one; matching then turns the Ops into copies per receiving rank. The
 * tasks of a clique's ranks share a Meeting, which ties the start and end of their copies
 * together. Injected faults and the call log live in the registry beside the live communicators. A
 * group must start and end on the same thread.
 */
#include "core/cuda/nccl_fake.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/fake_cuda_state.h"
#include "glog/logging.h"

// Order of one group: the calls are checked and recorded as they are made (per thread); the
// outermost end matches them, resolves every stream and only then queues one task per rank, so a
// group either runs whole or fails before any byte moves. The registry mutex guards the
// communicator table, the call log and the faults, and is never held while a task runs.

namespace marrowgate::cuda::fake_nccl {
namespace {

// How long a member's task waits for the others before it gives up (and logs): long enough for
// any test, short enough that a broken group does not hang a stream for good.
constexpr absl::Duration kMeetingBound = absl::Minutes(5);
constexpr size_t kMaxLoggedCalls = 1 << 16;

struct Clique {
  int nranks = 0;
};

// Held by value in the registry and in each recorded Op, so the shared clique stays alive when a
// handle is destroyed before the group ends.
struct Comm {
  int rank = 0;
  int device = 0;
  std::shared_ptr<Clique> clique;
};

struct Fault {
  int count = 0;
  ncclResult_t result = kNcclSuccess;
};

struct Registry {
  absl::Mutex mu;
  absl::flat_hash_map<uintptr_t, Comm> comms ABSL_GUARDED_BY(mu);
  std::deque<Call> calls ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<std::string, Fault> faults ABSL_GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

enum class OpKind : uint8_t { kBroadcast, kSend, kRecv };

// The buffers are borrowed, so the caller must keep them valid until the group's tasks have run.
// send stays null for a receive and recv for a send; a broadcast carries both.
struct Op {
  OpKind kind = OpKind::kBroadcast;
  Comm comm;
  cudaStream_t stream = nullptr;
  const void* send = nullptr;
  void* recv = nullptr;
  size_t count = 0;
  int peer = -1;  // root of a broadcast
};

// The calling thread's open groups.
struct GroupState {
  int depth = 0;
  std::vector<Op> ops;
  ncclResult_t error = kNcclSuccess;  // the first failed call inside the open group
};
thread_local GroupState t_group;

// Takes the registry lock itself, so callers must not hold it. Without a communicator, rank and
// device are logged as -1.
void log_call(std::string op, const Comm* comm, size_t count, int peer, ncclResult_t result) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  if (r.calls.size() >= kMaxLoggedCalls) r.calls.pop_front();
  r.calls.push_back(Call{std::move(op), comm != nullptr ? comm->rank : -1,
                         comm != nullptr ? comm->device : -1, count, peer, result});
}

// Uses up one injected failure. After fail_next("ncclSend", 5, 2), two sends get 5 while the count
// goes 2, 1, 0, and the erased entry lets the third through.
std::optional<ncclResult_t> take_fault(const char* op) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  auto it = r.faults.find(op);
  if (it == r.faults.end() || it->second.count <= 0) return std::nullopt;
  const ncclResult_t result = it->second.result;
  if (--it->second.count == 0) r.faults.erase(it);
  return result;
}

// Returns a copy, so rank, device and clique stay usable after the lock is released, even if the
// handle is destroyed meanwhile.
std::optional<Comm> resolve(ncclComm_t comm) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  auto it = r.comms.find(reinterpret_cast<uintptr_t>(comm));
  if (it == r.comms.end()) return std::nullopt;
  return it->second;
}

// A buffer of a transfer: inside one allocation of the communicator's device.
bool buffer_ok(const void* p, size_t count, const Comm& comm, const char* what) {
  if (count == 0) return true;
  absl::StatusOr<int> device = fake_backend::device_range(p, count, what);
  if (!device.ok()) {
    LOG(WARNING) << "simulated NCCL refused a buffer: " << device.status();
    return false;
  }
  if (*device != comm.device) {
    LOG(WARNING) << "simulated NCCL refused a buffer: " << what << " lies on device " << *device
                 << ", the communicator of rank " << comm.rank << " on device " << comm.device;
    return false;
  }
  return true;
}

// Both halves of a member's task wait here for every member of the group.
class Meeting {
 public:
  explicit Meeting(int members) : members_(members) {}
  // Phase 0 gathers the ranks before copying and phase 1 after it. The counts are not reset, so a
  // Meeting serves one group only. Returns false when the bound passes first.
  bool arrive(int phase) {
    absl::MutexLock lock(&mu_);
    ++arrived_[phase];
    cv_.SignalAll();
    const absl::Time deadline = absl::Now() + kMeetingBound;
    while (arrived_[phase] < members_) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) {
        // A timeout can coincide with the last arrival, so the count decides, not the timer.
        if (arrived_[phase] < members_) return false;
      }
    }
    return true;
  }

 private:
  const int members_;
  absl::Mutex mu_;
  absl::CondVar cv_;
  int arrived_[2] ABSL_GUARDED_BY(mu_) = {0, 0};
};

struct Copy {
  void* dst = nullptr;
  const void* src = nullptr;
  size_t bytes = 0;
};

// What one rank's task does.
struct RankWork {
  cudaStream_t stream = nullptr;
  std::vector<Copy> copies;
  size_t bytes = 0;
};

// One receive of a group: as a stream's copy (in parallel slices, into IPC mappings mapped in
// first), since a device moves a collective's bytes with its copy engines as well; ranges that
// overlap are moved by one memmove.
void copy_group_bytes(const Copy& c) {
  const auto dst = reinterpret_cast<uintptr_t>(c.dst);
  const auto src = reinterpret_cast<uintptr_t>(c.src);
  // The ranges are half-open: dst 100 and src 104 with 8 bytes overlap, as 100 < 112 and 104 <
  // 108; dst 108 and src 100 only touch, as 108 < 108 is false.
  if (dst < src + c.bytes && src < dst + c.bytes) {
    std::memmove(c.dst, c.src, c.bytes);
    return;
  }
  fake_backend::copy_bytes(c.dst, c.src, c.bytes);
}

ncclResult_t usage(const std::string& why) {
  LOG(WARNING) << "simulated NCCL group refused: " << why;
  return kNcclInvalidUsage;
}

// Matches one clique's calls; fills the work of each rank that has a call.
ncclResult_t match_clique(const std::vector<const Op*>& ops, int nranks,
                          std::map<int, RankWork>& work) {
  std::vector<std::vector<const Op*>> broadcasts(nranks);
  std::map<std::pair<int, int>, std::deque<const Op*>> sends;  // (from, to)
  std::map<std::pair<int, int>, std::deque<const Op*>> recvs;  // (from, to)
  for (const Op* op : ops) {
    const int rank = op->comm.rank;
    // The rank's first call fixes its stream. Send-only ranks get an entry too, so they take part
    // in the Meeting without copies of their own.
    auto [it, fresh] = work.try_emplace(rank);
    if (fresh) {
      it->second.stream = op->stream;
    } else if (it->second.stream != op->stream) {
      return usage(absl::StrCat("rank ", rank, " uses two streams in one group"));
    }
    switch (op->kind) {
      case OpKind::kBroadcast:
        broadcasts[rank].push_back(op);
        break;
      case OpKind::kSend:
        sends[{rank, op->peer}].push_back(op);
        break;
      case OpKind::kRecv:
        recvs[{op->peer, rank}].push_back(op);
        break;
    }
  }
  absl::flat_hash_set<uintptr_t> streams;
  for (const auto& [rank, w] : work) {
    // A stream runs one task at a time, so of two ranks on one stream the first would wait in the
    // Meeting for a task queued behind it.
    if (!streams.insert(reinterpret_cast<uintptr_t>(w.stream)).second) {
      return usage("two ranks of one group share a stream");
    }
  }
  // Rank 0's count is the reference. With 3 ranks where only rank 2 broadcasts, rounds is 0 and
  // rank 2's count of 1 is refused.
  const size_t rounds = broadcasts[0].size();
  for (int r = 0; r < nranks; ++r) {
    if (broadcasts[r].size() != rounds) {
      return usage(absl::StrCat("rank ", r, " calls ", broadcasts[r].size(), " broadcasts, rank 0 ",
                                rounds));
    }
  }
  for (size_t j = 0; j < rounds; ++j) {
    const Op* first = broadcasts[0][j];
    const Op* root = broadcasts[first->peer][j];
    for (int r = 0; r < nranks; ++r) {
      const Op* op = broadcasts[r][j];
      if (op->peer != first->peer || op->count != first->count) {
        return usage(absl::StrCat("broadcast ", j, " of rank ", r, " differs in root or count"));
      }
      if (r == first->peer && op->recv == root->send) continue;  // in place at the root
      work[r].copies.push_back(Copy{op->recv, root->send, op->count});
      work[r].bytes += op->count;
    }
  }
  // Sends and receives pair first in, first out per (from, to). If rank 0 sends 4 then 8 bytes to
  // rank 1, receives of 4 then 8 match, while 8 then 4 is refused.
  for (auto& [pair, queue] : recvs) {
    std::deque<const Op*>& from = sends[pair];
    for (const Op* recv : queue) {
      if (from.empty()) {
        return usage(absl::StrCat("rank ", pair.second, " receives from rank ", pair.first,
                                  " more often than it sends"));
      }
      const Op* send = from.front();
      from.pop_front();
      if (send->count != recv->count) {
        return usage(absl::StrCat("send of ", send->count, " bytes from rank ", pair.first,
                                  " meets a receive of ", recv->count, " at rank ", pair.second));
      }
      work[pair.second].copies.push_back(Copy{recv->recv, send->send, recv->count});
      work[pair.second].bytes += recv->count;
    }
  }
  for (const auto& [pair, queue] : sends) {
    if (!queue.empty()) {
      return usage(absl::StrCat("rank ", pair.first, " sends to rank ", pair.second,
                                " more often than it receives"));
    }
  }
  return kNcclSuccess;
}

// Matches each clique separately, since rank numbers repeat between them, and turns it into one
// task per rank that made a call. kNcclSuccess does not mean that the bytes have moved, as the
// copies run later on the streams.
ncclResult_t run_group(std::vector<Op> ops) {
  if (ops.empty()) return kNcclSuccess;
  std::map<const Clique*, std::vector<const Op*>> by_clique;
  for (const Op& op : ops) by_clique[op.comm.clique.get()].push_back(&op);
  std::vector<std::map<int, RankWork>> groups;
  for (const auto& [clique, clique_ops] : by_clique) {
    std::map<int, RankWork> work;
    if (ncclResult_t r = match_clique(clique_ops, clique->nranks, work); r != kNcclSuccess) {
      return r;
    }
    groups.push_back(std::move(work));
  }
  // Every stream is resolved before any task is queued: a group is queued whole or not at all.
  std::vector<std::vector<std::shared_ptr<fake_backend::FakeStream>>> streams;
  for (const auto& work : groups) {
    std::vector<std::shared_ptr<fake_backend::FakeStream>>& resolved = streams.emplace_back();
    for (const auto& [rank, w] : work) {
      absl::StatusOr<std::shared_ptr<fake_backend::FakeStream>> s =
          fake_backend::resolve_stream(w.stream);
      if (!s.ok()) {
        LOG(WARNING) << "simulated NCCL group refused: rank " << rank << ": " << s.status();
        return kNcclInvalidArgument;
      }
      resolved.push_back(*std::move(s));
    }
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    // Sized by the ranks that made a call, not by the clique: in a clique of 4 where only rank 0
    // sends to rank 1, two members meet.
    auto meeting = std::make_shared<Meeting>(static_cast<int>(groups[g].size()));
    size_t i = 0;
    for (auto& [rank, w] : groups[g]) {
      // Each task's shared_ptr keeps the Meeting alive until the last one is done with it. The
      // delay counts received bytes only, so a rank that just sends gets the delay for 0 bytes.
      absl::Status queued = streams[g][i++]->enqueue(
          [meeting, rank = rank, copies = std::move(w.copies)] {
            // No copy starts before each member's stream has reached this task, so work queued
            // earlier on a sender's stream has finished writing the source.
            if (!meeting->arrive(0)) {
              LOG(ERROR) << "simulated NCCL: rank " << rank
                         << " gave up waiting for its group; its receives did not run";
              return;
            }
            for (const Copy& c : copies) copy_group_bytes(c);
            // Holds the stream until the other members' copies are done; otherwise a sender's next
            // task could overwrite a buffer still being read.
            if (!meeting->arrive(1)) {
              LOG(ERROR) << "simulated NCCL: rank " << rank << " gave up waiting for its group";
            }
          },
          fake_backend::simulated_transfer_time(w.bytes), "nccl_group");
      if (!queued.ok()) LOG(ERROR) << "simulated NCCL: rank " << rank << ": " << queued;
    }
  }
  return kNcclSuccess;
}

// A transfer call: inside a group it waits for the group's end; alone it is a group of one.
ncclResult_t submit(Op op) {
  if (t_group.depth > 0) {
    t_group.ops.push_back(std::move(op));
    return kNcclSuccess;
  }
  // A group of one matches only what needs no partner: a lone send, or a lone broadcast in a
  // clique of two, is refused with kNcclInvalidUsage.
  std::vector<Op> single;
  single.push_back(std::move(op));
  return run_group(std::move(single));
}

// A failed call inside a group also fails the group's end.
ncclResult_t failed(ncclResult_t result) {
  if (t_group.depth > 0 && t_group.error == kNcclSuccess) t_group.error = result;
  return result;
}

ncclResult_t comm_init_all(ncclComm_t* comms, int ndev, const int* devlist) {
  if (std::optional<ncclResult_t> f = take_fault("ncclCommInitAll")) {
    log_call("ncclCommInitAll", nullptr, static_cast<size_t>(ndev), -1, *f);
    return *f;
  }
  ncclResult_t result = kNcclSuccess;
  if (comms == nullptr || devlist == nullptr || ndev < 1) result = kNcclInvalidArgument;
  absl::flat_hash_set<int> seen;
  // Stops at the first bad entry. Handles are made only after the whole list has passed, so comms
  // stays untouched on failure.
  for (int i = 0; result == kNcclSuccess && i < ndev; ++i) {
    if (devlist[i] < 0 || devlist[i] >= FakeCudaBackend::kDeviceCount) {
      result = kNcclInvalidArgument;
    } else if (!seen.insert(devlist[i]).second) {
      result = kNcclInvalidUsage;  // one device twice in a clique
    }
  }
  if (result == kNcclSuccess) {
    auto clique = std::make_shared<Clique>();
    clique->nranks = ndev;
    Registry& r = registry();
    absl::MutexLock lock(&r.mu);
    for (int i = 0; i < ndev; ++i) {
      auto* handle = reinterpret_cast<ncclComm_t>(new char);  // a unique address, never read
      // The rank is the position in devlist: for {1, 0}, comms[0] is rank 0 on device 1 and
      // comms[1] is rank 1 on device 0.
      r.comms.emplace(reinterpret_cast<uintptr_t>(handle), Comm{i, devlist[i], clique});
      comms[i] = handle;
    }
  }
  log_call("ncclCommInitAll", nullptr, static_cast<size_t>(ndev < 0 ? 0 : ndev), -1, result);
  return result;
}

ncclResult_t comm_destroy(ncclComm_t comm) {
  if (std::optional<ncclResult_t> f = take_fault("ncclCommDestroy")) return *f;
  std::optional<Comm> c;
  {
    Registry& r = registry();
    absl::MutexLock lock(&r.mu);
    auto it = r.comms.find(reinterpret_cast<uintptr_t>(comm));
    if (it != r.comms.end()) {
      c = it->second;
      r.comms.erase(it);
    }
  }
  if (!c.has_value()) {
    log_call("ncclCommDestroy", nullptr, 0, -1, kNcclInvalidArgument);
    return kNcclInvalidArgument;
  }
  // Freed only after the entry is gone: new can hand out a freed address again, and emplace would
  // not replace a stale entry under it.
  delete reinterpret_cast<char*>(comm);
  log_call("ncclCommDestroy", &*c, 0, -1, kNcclSuccess);
  return kNcclSuccess;
}

// Returns string literals, so the caller frees nothing. The default is not null, so
// nccl_error_text passes it on and does not reach its own numeric fallback.
const char* get_error_string(ncclResult_t result) {
  switch (result) {
    case kNcclSuccess:
      return "no error";
    case kNcclUnhandledCudaError:
      return "unhandled cuda error (run with NCCL_DEBUG=INFO for details)";
    case kNcclSystemError:
      return "unhandled system error (run with NCCL_DEBUG=INFO for details)";
    case kNcclInternalError:
      return "internal error - please report this issue to the NCCL developers";
    case kNcclInvalidArgument:
      return "invalid argument (run with NCCL_DEBUG=WARN for details)";
    case kNcclInvalidUsage:
      return "invalid usage (run with NCCL_DEBUG=WARN for details)";
    default:
      return "unknown result code";
  }
}

ncclResult_t group_start() {
  if (std::optional<ncclResult_t> f = take_fault("ncclGroupStart")) {
    log_call("ncclGroupStart", nullptr, 0, -1, *f);
    return *f;
  }
  ++t_group.depth;
  log_call("ncclGroupStart", nullptr, 0, -1, kNcclSuccess);
  return kNcclSuccess;
}

ncclResult_t group_end() {
  if (t_group.depth == 0) {
    log_call("ncclGroupEnd", nullptr, 0, -1, kNcclInvalidUsage);
    return kNcclInvalidUsage;
  }
  ncclResult_t result = kNcclSuccess;
  // Inner ends only lower the depth and report success: from depth 2, the first end leaves 1 and
  // the second runs the ops.
  if (--t_group.depth == 0) {
    // The thread's state is emptied before anything can fail, so a failed group leaves neither ops
    // nor an error to the next one.
    std::vector<Op> ops = std::exchange(t_group.ops, {});
    const ncclResult_t earlier = std::exchange(t_group.error, kNcclSuccess);
    // Taken at the outermost end only, and ahead of an earlier call's error; in both cases the ops
    // are dropped.
    if (std::optional<ncclResult_t> f = take_fault("ncclGroupEnd")) {
      result = *f;
    } else {
      result = earlier != kNcclSuccess ? earlier : run_group(std::move(ops));
    }
  }
  log_call("ncclGroupEnd", nullptr, 0, -1, result);
  return result;
}

ncclResult_t transfer(OpKind kind, const char* name, const void* send, void* recv, size_t count,
                      ncclDataType_t datatype, int peer, ncclComm_t comm, cudaStream_t stream) {
  std::optional<Comm> c = resolve(comm);
  auto done = [&](ncclResult_t result) {
    log_call(name, c.has_value() ? &*c : nullptr, count, peer, result);
    return result == kNcclSuccess ? result : failed(result);
  };
  if (std::optional<ncclResult_t> f = take_fault(name)) return done(*f);
  if (!c.has_value() || datatype != kNcclUint8 || peer < 0 || peer >= c->clique->nranks) {
    return done(kNcclInvalidArgument);
  }
  // sendbuff matters only where bytes are read from: a non-root rank's sendbuff in a broadcast
  // goes unchecked, while recvbuff is checked on every rank, the root included.
  const bool sends = kind == OpKind::kSend || (kind == OpKind::kBroadcast && c->rank == peer);
  if ((sends && !buffer_ok(send, count, *c, name)) ||
      (kind != OpKind::kSend && !buffer_ok(recv, count, *c, name))) {
    return done(kNcclInvalidArgument);
  }
  Op op;
  op.kind = kind;
  op.comm = *c;
  op.stream = stream;
  op.send = send;
  op.recv = recv;
  op.count = count;
  op.peer = peer;
  // Logged before submit, so the entry records that the call was accepted; a mismatch found when
  // an open group ends shows in the ncclGroupEnd entry.
  log_call(name, &*c, count, peer, kNcclSuccess);
  const ncclResult_t result = submit(std::move(op));
  return result == kNcclSuccess ? result : failed(result);
}

ncclResult_t broadcast(const void* sendbuff, void* recvbuff, size_t count, ncclDataType_t datatype,
                       int root, ncclComm_t comm, cudaStream_t stream) {
  return transfer(OpKind::kBroadcast, "ncclBroadcast", sendbuff, recvbuff, count, datatype, root,
                  comm, stream);
}

ncclResult_t send(const void* sendbuff, size_t count, ncclDataType_t datatype, int peer,
                  ncclComm_t comm, cudaStream_t stream) {
  return transfer(OpKind::kSend, "ncclSend", sendbuff, nullptr, count, datatype, peer, comm,
                  stream);
}

ncclResult_t recv(void* recvbuff, size_t count, ncclDataType_t datatype, int peer, ncclComm_t comm,
                  cudaStream_t stream) {
  return transfer(OpKind::kRecv, "ncclRecv", nullptr, recvbuff, count, datatype, peer, comm,
                  stream);
}

}  // namespace

const NcclApi* api() {
  static const NcclApi table = [] {
    NcclApi t;
    t.comm_init_all = comm_init_all;
    t.comm_destroy = comm_destroy;
    t.get_error_string = get_error_string;
    t.group_start = group_start;
    t.group_end = group_end;
    t.broadcast = broadcast;
    t.send = send;
    t.recv = recv;
    return t;
  }();
  return &table;
}

std::vector<Call> calls() {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  return std::vector<Call>(r.calls.begin(), r.calls.end());
}

void clear_calls() {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.calls.clear();
}

// Replaces whatever was armed for op instead of adding to it; a count of 0 or less disarms it. The
// name must be the library function's, such as ncclSend, to match the key take_fault looks up.
void fail_next(std::string_view op, ncclResult_t result, int count) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  if (count <= 0) {
    r.faults.erase(std::string(op));
    return;
  }
  r.faults[std::string(op)] = Fault{count, result};
}

// Counts handles, not cliques: a clique of 4 adds 4, and each successful destroy takes one off.
size_t live_comm_count() {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  return r.comms.size();
}

}  // namespace marrowgate::cuda::fake_nccl

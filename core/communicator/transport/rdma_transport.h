#pragma once

#include <infiniband/verbs.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/misc/queue.h"
#include "core/communicator/transport/rdma_connect_info.h"

namespace marrowgate::communicator::transport {

class NetDev;
class RdmaThread;
class ReadRequest;

// One contiguous piece of a one-sided read, built by the engine from a granted window.
struct RdmaReadSegment {
  uint64_t local_addr = 0;  // destination in registered local memory
  uint32_t lkey = 0;        // 0: the request's partition tensor supplies it
  uint32_t length = 0;
  uint64_t remote_addr = 0;  // source in the peer's memory
  uint32_t rkey = 0;
  uint32_t window_seq = 0;     // only logged
  uint32_t segment_index = 0;  // position in the window of the granted segment it reads
};

// Settings every transport of a context copies at creation (from the rdma configuration).
struct RdmaSettings {
  int traffic_class = 186;  // into the address vector of every queue pair
  int qp_timeout = 20;      // local ACK timeout exponent
  int qp_retry = 7;
  int qp_count = 1;              // queue pairs per transport, bounded to 1..16
  int outstanding_wr = 64;       // send queue depth of every queue pair
  bool bonding_balance = false;  // spread queue pairs over the two ports of a bonded adapter
};

// A work completion taken off a transport's queue pair: the request it belongs to and its
// status. The poller finishes it (`RdmaTransport::finish_completion`) after leaving the
// transport.
struct RdmaCompletion {
  std::shared_ptr<ReadRequest> request;
  enum ibv_wc_status status = IBV_WC_SUCCESS;
};

// One RDMA connection from a local device to one peer: 1 to 16 reliable-connected queue pairs,
// connected to the peer's queue pairs after the two ends exchanged their `RdmaConnectInfo`, over
// which the engine posts one-sided READs (`read_multi`). Always owned by shared pointers.
//
// A request's READs are matched to completions by position: each queue pair completes in posting
// order and keeps one in-flight entry per posted READ. Every completion, errors and flushes
// included, takes exactly one entry. A request that fails (missing local key, refused post,
// error completion) completes only when none of its posted READs can still land, so no byte
// reaches memory its caller got back. An error completion leaves the queue pair in the error
// state: the transport stops being ready (`read_multi` answers -5) and its owner reconnects with
// a new transport.
//
// Destruction: the transport leaves its poller, destroys its queue pairs (nothing lands after
// that) and fails the READs still in flight with "failed to read due to closed transport".
//
// A queue pair never holds more posted READs than its send queue depth (`outstanding_wr`): a
// post that would go past it waits until completions have made room (a post of more READs than
// the depth goes in pieces). The device refuses a post into a full send queue, and the engine
// posts a window's READs as soon as the window arrives, whatever else is in flight: without the
// wait, a fetch whose batches had more READs in flight than qp_count x outstanding_wr failed.
// The wait holds the posting thread (the channel's event loop) only until the poller takes
// completions, which needs nothing of that thread; the poller itself never waits.
//
// Thread-safety: `read_multi` may run on several threads at once (posting and the in-flight
// append are serialised per queue pair); `connect` and `get_local_info` run on one thread (the
// control connection's event loop); `process_wc` runs on the poller thread.
class RdmaTransport {
 public:
  static constexpr int kMaxQps = RdmaConnectInfo::kMaxQps;

  // Registers with the device's poller, reserves the device's completion queue entries its queue
  // pairs may occupy and creates the queue pairs in INIT. Null (the refusal logged) when the
  // poller has no free slot, the completion queue cannot take qp_count x send queue depth more
  // entries, or any queue pair cannot be created.
  static std::shared_ptr<RdmaTransport> create(const RdmaSettings& settings,
                                               std::shared_ptr<NetDev> device,
                                               std::shared_ptr<RdmaThread> thread);

  struct Passkey {};
  RdmaTransport(Passkey, const RdmaSettings& settings, std::shared_ptr<NetDev> device,
                std::shared_ptr<RdmaThread> thread);
  ~RdmaTransport();
  RdmaTransport(const RdmaTransport&) = delete;
  RdmaTransport& operator=(const RdmaTransport&) = delete;

  // Fills the local record (mtu 5, port, link layer, first queue pair, psn 0, GID, count and
  // numbers of the queue pairs); -1 when the transport has no queue pairs.
  int get_local_info(RdmaConnectInfo* info) const;
  // Moves every queue pair to RTR and RTS towards the peer's; 0, else the failing verbs result
  // (the transport is then not ready and keeps a zeroed peer record).
  int connect(const RdmaConnectInfo& peer);
  // The peer's record of the latest connect: mtu 5 and qp_count 1 (all else 0) before any, all
  // zeros after a failed one.
  RdmaConnectInfo remote_info() const;

  // Posts one READ per segment, spread round-robin over the queue pairs from a counter shared by
  // all requests of the transport. 0 when all were posted; -1 for an empty list or a failure (the
  // request fails once its posted READs have completed); -5 when not ready (request untouched).
  int read_multi(const std::shared_ptr<ReadRequest>& request,
                 const std::vector<RdmaReadSegment>& segments);

  bool is_ready() const { return ready_.load(); }
  int qp_count() const { return static_cast<int>(qps_.size()); }
  int transport_index() const { return slot_; }
  const std::shared_ptr<NetDev>& device() const { return device_; }

  // Poller side: takes the in-flight entry of the completion's queue pair. Nothing for a
  // successful completion that is not a READ, or a completion of a queue pair that is not
  // this transport's (a stale one from a destroyed transport whose slot was reused).
  std::optional<RdmaCompletion> process_wc(const struct ibv_wc& wc);
  // Counts the completion on its request and completes the request when that was its last
  // outstanding work (success) or its last posted READ after a failure.
  static void finish_completion(const RdmaCompletion& completion);

 private:
  int init_qps_();
  int set_qp_lag_port_(struct ibv_qp* qp, uint8_t port);
  // Takes up to `wanted` places in queue pair k's send queue, waiting for at least one; 0 when
  // none came free within the in-flight wait. On the poller (whose own completions would make
  // the room) it takes `wanted` without waiting.
  int take_room_(int k, int wanted);
  void give_back_room_(int k, int count);

  const RdmaSettings settings_;
  const std::shared_ptr<NetDev> device_;
  const std::shared_ptr<RdmaThread> thread_;
  int slot_ = -1;
  int cq_reserved_ = 0;
  int target_qps_ = 1;
  int max_send_wr_ = 1;
  std::vector<struct ibv_qp*> qps_;  // fixed after construction
  union ibv_gid gid_ = {};
  int gid_index_ = -1;
  std::atomic<uint32_t> round_robin_{0};
  std::atomic<bool> ready_{false};
  mutable absl::Mutex remote_mu_;
  RdmaConnectInfo remote_ ABSL_GUARDED_BY(remote_mu_) = {.mtu = 5, .qp_count = 1};

  // Per queue pair: posting and the in-flight append happen under `post_mu_` so the in-flight
  // order is the posting order.
  std::array<absl::Mutex, kMaxQps> post_mu_;
  std::array<misc::BlockingQueue<std::shared_ptr<ReadRequest>>, kMaxQps> inflight_;
  // Per queue pair: places of its send queue taken by READs posted (or about to be) and not
  // yet polled.
  absl::Mutex room_mu_;
  absl::CondVar room_freed_;
  std::array<int, kMaxQps> room_taken_ ABSL_GUARDED_BY(room_mu_) = {};
};

}  // namespace marrowgate::communicator::transport

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/engine/staging_flow.h"
#include "core/communicator/transport/rdma_transport.h"

namespace marrowgate::communicator::transport {
class MTcpTransport;
class ReadRequest;
class TcpTransport;
}  // namespace marrowgate::communicator::transport

namespace marrowgate::communicator::base {
// The bulk transport of a channel, fixed when it is made: RDMA when the communicator has RDMA
// enabled, MTCP otherwise.
inline constexpr int32_t CHANNEL_RDMA = 0;
inline constexpr int32_t CHANNEL_MTCP = 1;
}  // namespace marrowgate::communicator::base

namespace marrowgate::communicator::engine {

// Defined by the engine: its grant of one GPU-staged MTCP channel slot (released when the last
// reference goes), a staged read served to the peer, and the per-rail state of direct-source
// plan execution.
class GpuChannelLease;
class RdmaReadSession;
struct DirectSourceLaneState;

// State of one RDMA endpoint (a pair of local and remote device names).
enum RdmaEndpointState : uint8_t { IDLE = 0, CONNECTING = 1, CONNECTED = 2, FAILED = 3 };

// "idle", "connecting", "ready", "failed"; "unknown" for any other value.
const char* rdma_endpoint_state_name(uint8_t state);
// The wait before the next connect attempt after `failure_count` failures in a row:
// 50 ms x 2^min(count, 5), so 100 ms after the first and 1600 ms from the fifth on.
absl::Duration rdma_endpoint_backoff(int32_t failure_count);

// A read waiting for its endpoint to connect: the request, the reads to post, when it was
// queued and the endpoint generation it belongs to.
struct PendingRdmaRead {
  std::shared_ptr<transport::ReadRequest> request;
  std::vector<transport::RdmaReadSegment> segments;
  absl::Time queued_at;
  uint64_t generation = 0;
};

// Everything one daemon keeps about one peer daemon: the TCP control connection, the bulk
// transport (one MTCP transport, or RDMA endpoints per pair of device names), the staging flow
// state that bounds what is staged for the peer, and the idle bookkeeping the engine's collector
// uses. The engine keeps channels in its table, by shared ownership, and drives the RDMA
// endpoints' connection state; work in flight may hold a channel too.
//
// Thread-safety: every operation may be called from any thread. The channel mutex guards the
// transports and the GPU channel lease and is held only to copy or move them; the endpoint map
// has its own mutex, and each endpoint its own; no two are held at once. Transport calls (close,
// releasing receive buffers) run outside every mutex.
//
// A peer can drive a channel into installing the wrong kind of transport, or a second MTCP
// transport (a peer chooses its source port, so its accepted connection can take the key of the
// channel this daemon opened to it, and both event loops then reach one channel); those calls
// fail with FailedPrecondition and leave the channel as it was, where a fatal check would let a
// peer's messages stop the daemon.
class Channel {
 public:
  // Per-peer staging state, created with the channel and never replaced.
  struct FlowState {
    // buffers_per_flow > 0; max_window_segments 0 means buffers_per_flow.
    FlowState(int32_t buffers_per_flow, int32_t max_window_segments);

    FlowCreditLedger ledger;          // buffers_per_flow credits
    StageLeaseRegistry stage_leases;  // announced to the peer, not yet acknowledged
    const int32_t window_segments;    // segments per staging window

    absl::Mutex pending_mu;
    std::deque<std::shared_ptr<RdmaReadSession>> pending_reads ABSL_GUARDED_BY(pending_mu);
    std::atomic<bool> resume_running{false};    // a resume pass is running
    std::atomic<bool> resume_requested{false};  // another pass was asked for meanwhile

    absl::Mutex lanes_mu;
    absl::flat_hash_map<uint16_t, std::shared_ptr<DirectSourceLaneState>> lanes
        ABSL_GUARDED_BY(lanes_mu);
  };

  // The RDMA connection over one pair of devices; its fields are driven by the engine's
  // connection logic, always under `mu`.
  struct RdmaEndpoint {
    absl::Mutex mu;
    std::shared_ptr<transport::RdmaTransport> transport ABSL_GUARDED_BY(mu);
    uint8_t state ABSL_GUARDED_BY(mu) = IDLE;
    uint64_t generation ABSL_GUARDED_BY(mu) = 0;  // raised by every installed transport
    std::deque<PendingRdmaRead> pending ABSL_GUARDED_BY(mu);
    absl::Time retry_after ABSL_GUARDED_BY(mu) = absl::InfinitePast();
    bool retry_scheduled ABSL_GUARDED_BY(mu) = false;
    int32_t failure_count ABSL_GUARDED_BY(mu) = 0;
  };

  // `type` is base::CHANNEL_RDMA or base::CHANNEL_MTCP; buffers_per_flow > 0.
  Channel(std::shared_ptr<transport::TcpTransport> control, int32_t type, int32_t buffers_per_flow,
          int32_t max_window_segments);
  // Closes the channel.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int32_t type() const { return type_; }
  std::shared_ptr<transport::TcpTransport> tcp_transport() const;
  std::shared_ptr<transport::MTcpTransport> mtcp_transport() const;
  const std::shared_ptr<FlowState>& flow_state() const { return flow_state_; }

  // MTCP channels only, once. FailedPrecondition "type_ == base::CHANNEL_MTCP: ..." or
  // "mtcp_ == nullptr: ..." otherwise.
  absl::Status set_mtcp_transport(std::shared_ptr<transport::MTcpTransport> transport);
  // Replaces an earlier lease.
  void set_gpu_channel_lease(std::shared_ptr<GpuChannelLease> lease);
  // RDMA channels only (FailedPrecondition "type_ == base::CHANNEL_RDMA: cannot set rdma
  // transport for tcp channel" otherwise): installs the transport on the endpoint of the device
  // pair with `state`, raises its generation and clears its retry bookkeeping; with CONNECTED
  // the reads queued on the endpoint move to the new generation.
  absl::Status set_rdma_transport(const std::string& local_dev, const std::string& remote_dev,
                                  std::shared_ptr<transport::RdmaTransport> transport,
                                  uint8_t state);
  // Key local + ":" + remote. Never null.
  std::shared_ptr<RdmaEndpoint> get_or_create_rdma_endpoint(const std::string& local_dev,
                                                            const std::string& remote_dev);
  std::shared_ptr<RdmaEndpoint> find_rdma_endpoint(const std::string& local_dev,
                                                   const std::string& remote_dev) const;

  void mtcp_request_started();
  // The last request in flight releases the MTCP transport's GPU receive buffer; an unbalanced
  // call logs "[Channel] mtcp_request_finished underflow for MTCP channel" and stays at 0.
  void mtcp_request_finished();
  int32_t mtcp_requests() const { return mtcp_requests_.load(std::memory_order_relaxed); }
  // Whether a read is being served over the channel: an MTCP request in flight, a stage lease not
  // yet acknowledged or an RDMA read waiting for staging credit. Its control connection may then
  // be quiet for as long as the bytes take (they go over the lanes or the queue pairs).
  bool has_work_in_flight() const;

  // expire_at = now (wall clock, whole seconds) + ttl_seconds.
  void touch(int64_t ttl_seconds);
  int64_t expire_at() const { return expire_at_.load(std::memory_order_relaxed); }
  // Touched, idle (no MTCP request in flight, no stage lease outstanding) and past its expiry.
  bool is_expired(int64_t now_seconds) const;

  // Closes the control connection and drops the transports, the GPU channel lease and the
  // endpoints. The flow state stays for what still refers to it. Idempotent.
  void close();

 private:
  const int32_t type_;
  const std::shared_ptr<FlowState> flow_state_;

  mutable absl::Mutex mu_;
  std::shared_ptr<transport::TcpTransport> control_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<transport::MTcpTransport> mtcp_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<GpuChannelLease> gpu_channel_lease_ ABSL_GUARDED_BY(mu_);

  mutable absl::Mutex endpoints_mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<RdmaEndpoint>> endpoints_
      ABSL_GUARDED_BY(endpoints_mu_);

  std::atomic<int32_t> mtcp_requests_{0};
  std::atomic<int64_t> expire_at_{0};
};

}  // namespace marrowgate::communicator::engine

/*
 * Holds the transports of one channel to a peer, along with its RDMA endpoints per device pair,
 * its flow state and its expiry time. One mutex guards the transports and the lease, another
 * guards the endpoint map, and each endpoint has its own for its connection state. Getters hand
 * out shared pointers, so a caller can go on using an object that close() has meanwhile taken out
 * of the channel. Code that replaces or closes such an object moves it out under the lock and lets
 * go of it after unlocking.
 */
#include "core/communicator/engine/channel.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

std::string endpoint_key(const std::string& local_dev, const std::string& remote_dev) {
  return absl::StrCat(local_dev, ":", remote_dev);
}

int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A window of 0 means "same as the buffer count": with 8 buffers, a window argument of 0 gives 8
// segments and an argument of 4 gives 4.
Channel::FlowState::FlowState(int32_t buffers_per_flow, int32_t max_window_segments)
    : ledger(buffers_per_flow),
      window_segments(max_window_segments != 0 ? max_window_segments : buffers_per_flow) {}

Channel::Channel(std::shared_ptr<transport::TcpTransport> control, int32_t type,
                 int32_t buffers_per_flow, int32_t max_window_segments)
    : type_(type),
      flow_state_(std::make_shared<FlowState>(buffers_per_flow, max_window_segments)),
      control_(std::move(control)) {}

Channel::~Channel() { close(); }

std::shared_ptr<transport::TcpTransport> Channel::tcp_transport() const {
  absl::MutexLock lock(&mu_);
  return control_;
}

std::shared_ptr<transport::MTcpTransport> Channel::mtcp_transport() const {
  absl::MutexLock lock(&mu_);
  return mtcp_;
}

absl::Status Channel::set_mtcp_transport(std::shared_ptr<transport::MTcpTransport> transport) {
  absl::MutexLock lock(&mu_);
  if (type_ != base::CHANNEL_MTCP) {
    return absl::FailedPreconditionError(
        "type_ == base::CHANNEL_MTCP: cannot set mtcp transport for rdma channel");
  }
  // A second transport is refused, not swapped in, so the one already handed out by
  // mtcp_transport() stays the channel's own.
  if (mtcp_ != nullptr) {
    return absl::FailedPreconditionError("mtcp_ == nullptr: channel already has an mtcp transport");
  }
  mtcp_ = std::move(transport);
  return absl::OkStatus();
}

void Channel::set_gpu_channel_lease(std::shared_ptr<GpuChannelLease> lease) {
  std::shared_ptr<GpuChannelLease> previous;
  {
    absl::MutexLock lock(&mu_);
    previous = std::exchange(gpu_channel_lease_, std::move(lease));
  }
  // `previous` is released here, after the unlock: its release calls into the engine.
}

absl::Status Channel::set_rdma_transport(const std::string& local_dev,
                                         const std::string& remote_dev,
                                         std::shared_ptr<transport::RdmaTransport> transport,
                                         uint8_t state) {
  if (type_ != base::CHANNEL_RDMA) {
    return absl::FailedPreconditionError(
        "type_ == base::CHANNEL_RDMA: cannot set rdma transport for tcp channel");
  }
  // The map's mutex is already released when this returns, so it is never held together with the
  // endpoint's own mutex taken below.
  std::shared_ptr<RdmaEndpoint> endpoint = get_or_create_rdma_endpoint(local_dev, remote_dev);
  std::shared_ptr<transport::RdmaTransport> previous;
  {
    absl::MutexLock lock(&endpoint->mu);
    previous = std::exchange(endpoint->transport, std::move(transport));
    endpoint->state = state;
    // Each new transport starts a new generation, which tells work meant for the old one apart
    // from work for this one. Any retry planned for the old transport is forgotten with it.
    endpoint->generation += 1;
    endpoint->retry_after = absl::InfinitePast();
    endpoint->retry_scheduled = false;
    if (state == CONNECTED) {
      // Reads that were queued while the endpoint had no connection are moved to the new one: if
      // the generation goes from 3 to 4, each pending read is stamped 4. In other states they keep
      // their old stamp.
      for (PendingRdmaRead& read : endpoint->pending) read.generation = endpoint->generation;
    }
  }
  return absl::OkStatus();  // `previous` goes here, outside the endpoint mutex
}

const char* rdma_endpoint_state_name(uint8_t state) {
  switch (state) {
    case IDLE:
      return "idle";
    case CONNECTING:
      return "connecting";
    case CONNECTED:
      return "ready";
    case FAILED:
      return "failed";
    default:
      return "unknown";
  }
}

// Doubles from 50 ms and stops growing at five failures: 0 gives 50 ms, 3 gives 400 ms, and 5 or
// more gives 1600 ms. The clamp also keeps the shift within range for negative or very large
// counts.
absl::Duration rdma_endpoint_backoff(int32_t failure_count) {
  const int32_t exponent = std::clamp(failure_count, 0, 5);
  return absl::Milliseconds(50) * (1 << exponent);
}

std::shared_ptr<Channel::RdmaEndpoint> Channel::get_or_create_rdma_endpoint(
    const std::string& local_dev, const std::string& remote_dev) {
  absl::MutexLock lock(&endpoints_mu_);
  // A reference into a flat_hash_map is valid only until the table next changes, so it is used
  // under the lock and the shared pointer is returned by value.
  std::shared_ptr<RdmaEndpoint>& slot = endpoints_[endpoint_key(local_dev, remote_dev)];
  if (slot == nullptr) slot = std::make_shared<RdmaEndpoint>();
  return slot;
}

// Unlike get_or_create_rdma_endpoint(), a lookup here leaves the map unchanged and gives null for
// an unknown device pair.
std::shared_ptr<Channel::RdmaEndpoint> Channel::find_rdma_endpoint(
    const std::string& local_dev, const std::string& remote_dev) const {
  absl::MutexLock lock(&endpoints_mu_);
  auto it = endpoints_.find(endpoint_key(local_dev, remote_dev));
  return it == endpoints_.end() ? nullptr : it->second;
}

void Channel::mtcp_request_started() { mtcp_requests_.fetch_add(1, std::memory_order_relaxed); }

void Channel::mtcp_request_finished() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last request.
  const int32_t before = mtcp_requests_.fetch_sub(1, std::memory_order_relaxed);
  // A request that finishes after close() has zeroed the counter lands here: it sees 0, and the
  // count is put back from -1 to 0 without touching any buffer.
  if (before < 1) {
    LOG(WARNING) << "[Channel] mtcp_request_finished underflow for MTCP channel";
    mtcp_requests_.store(0, std::memory_order_relaxed);
    return;
  }
  if (before != 1) return;
  VLOG(1) << "[Channel] Last MTCP request completed; releasing receive buffers";
  // The getter takes and drops the mutex, so the buffer release runs without it and on a transport
  // that can't vanish meanwhile.
  std::shared_ptr<transport::MTcpTransport> mtcp = mtcp_transport();
  if (mtcp != nullptr) mtcp->release_gpu_receive_buffer();
}

// Goes from the cheapest check to the one that needs a lock; any one kind of work is enough.
bool Channel::has_work_in_flight() const {
  if (mtcp_requests_.load(std::memory_order_relaxed) > 0) return true;
  if (flow_state_ == nullptr) return false;
  if (flow_state_->stage_leases.size() > 0) return true;
  absl::MutexLock lock(&flow_state_->pending_mu);
  return !flow_state_->pending_reads.empty();
}

void Channel::touch(int64_t ttl_seconds) {
  expire_at_.store(wall_seconds() + ttl_seconds, std::memory_order_relaxed);
}

bool Channel::is_expired(int64_t now_seconds) const {
  // An expiry of 0 means no deadline is set. Otherwise the channel outlives its deadline by the
  // strict comparison: touched at 1000 with a TTL of 60, it isn't expired at 1060 but is at 1061.
  // Running MTCP requests or stage leases hold expiry off.
  const int64_t expire_at = expire_at_.load(std::memory_order_relaxed);
  if (expire_at == 0 || mtcp_requests_.load(std::memory_order_relaxed) > 0) return false;
  if (flow_state_ != nullptr && flow_state_->stage_leases.size() > 0) return false;
  return now_seconds > expire_at;
}

// Can be called again, as the destructor does after an explicit close: the second call finds null
// pointers and an empty map.
void Channel::close() {
  std::shared_ptr<transport::TcpTransport> control;
  std::shared_ptr<transport::MTcpTransport> mtcp;
  std::shared_ptr<GpuChannelLease> lease;
  {
    absl::MutexLock lock(&mu_);
    control = std::move(control_);
    mtcp = std::move(mtcp_);
    lease = std::move(gpu_channel_lease_);
  }
  if (control != nullptr) control->close();
  mtcp_requests_.store(0, std::memory_order_relaxed);
  if (mtcp != nullptr) {
    // Whoever else still holds the transport, its lanes stop now: a receive running on them must
    // not go on writing into memory whose read is failed once the channel is gone.
    mtcp->fail("channel closed");
    mtcp->release_gpu_receive_buffer();
  }
  absl::flat_hash_map<std::string, std::shared_ptr<RdmaEndpoint>> endpoints;
  {
    absl::MutexLock lock(&endpoints_mu_);
    // Swapping empties the map in one short step, so destroying the endpoints doesn't happen under
    // its mutex.
    endpoints.swap(endpoints_);
  }
  // The taken transports, lease and endpoints are dropped here, outside every mutex.
}

}  // namespace marrowgate::communicator::engine

// Lane set-up, receive path and staged send path of the MTCP transport.
//
// Lane layout: a transfer of `total` bytes with stage unit U uses L = lanes_to_use(total, U)
// lanes, and the unit that starts at tensor offset o travels on lane (o / U) mod L. The receiver
// posts its chunks per lane in ascending offset order; the sender writes segments (each within
// one unit) in ascending offset order. Nothing on the wire checks this, so every path that could
// leave a lane out of step fails the whole transport (fail_transport_) instead of going on.
//
// A failed transport stays failed: closed_ is only ever set, never cleared, and the listening side
// accepts its conn_count lanes once and then closes its listener, so no later connection can
// bring a failed transport back. Re-arming it would be wrong data: the peer's side has failed too
// and never connects again (its client connects its lanes once), so the only lanes a re-armed
// listener could take are another process's, whose bytes reads would then take as the peer's;
// and a failure cleared before the engine looks keeps the channel in use.
//
// Shutdown order (destructor): stop flag, reject queued reads, join the loop thread, close the
// window queue and join the staged send thread, fail queued windows, close the listener, stop the
// lanes (sockets shut down before their threads are joined, every chunk still queued completed as
// cancelled), end the H2D consumer, finish every sent segment not yet reported as cancelled,
// release the GPU receive buffer.

#include "core/communicator/transport/mtcp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/os_random.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/read_request.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

namespace marrowgate::communicator::transport {

namespace {

constexpr int64_t kGpuBufferTimeoutMs = 60000;
constexpr uint64_t kMinSockBuf = 1048576;
constexpr uint64_t kMaxSockBuf = 67108864;
constexpr uint32_t kQueueTimeoutMs = 1000000;
constexpr int kGpuMemory = 1;

const char kClosedMessage[] = "cannot read tensor due to closed MTcpTransport";

void set_option(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) PLOG(WARNING) << what;
}

// The longest a lane's socket call blocks: the bound, but at most a second.
constexpr absl::Duration kLaneTick = absl::Seconds(1);
constexpr absl::Duration kShortestLaneBound = absl::Milliseconds(1);

void set_time_out(int fd, int name, absl::Duration bound, const char* what) {
  const timeval tick = absl::ToTimeval(std::min(bound, kLaneTick));
  if (::setsockopt(fd, SOL_SOCKET, name, &tick, sizeof(tick)) != 0) PLOG(WARNING) << what;
}

bool valid_conn_count(int conn_count) { return conn_count > 1 && conn_count <= base::kMaxTcpConns; }

std::shared_ptr<common::memory::StreamingPinnedBuffer> make_gpu_receive_buffer(
    int conn_count, int buffers_per_flow,
    const std::shared_ptr<common::memory::PinnedBufferPool>& pool) {
  CHECK(pool != nullptr) << "MTcpTransport needs its stagers and pinned pool";
  const int chunks = std::max(1, buffers_per_flow > 0 ? buffers_per_flow : conn_count);
  return std::make_shared<common::memory::StreamingPinnedBuffer>(static_cast<size_t>(chunks),
                                                                 pool->chunk_size(), pool);
}

}  // namespace

// Shared by every chunk of one request; completes the request when the last share finishes.
struct MTcpTransport::RecvRequestState {
  RecvRequestState(MTcpTransport* transport, std::shared_ptr<ReadRequest> request)
      : transport(transport), request(std::move(request)) {}

  // Non-final: one chunk with its lane status and delivered bytes. Final: the issuer's share.
  void finish_chunk(int32_t status, uint64_t bytes, bool final) {
    if (!final) {
      if (status == kMtcpTimedOut) timed_out.store(true);
      if (status != 0) {
        failed.store(true);
      } else if (bytes > 0) {
        request->complete_unit(bytes);
      }
    }
    if (pending.fetch_sub(1) != 1) return;
    request->end_writes();  // no chunk of this request is left on a lane
    if (out_of_step.load()) {
      transport->fail_transport_(timed_out.load() ? "lane receive timed out"
                                                  : "lane out of step after failed request");
    }
    request->complete(outcome());
  }

  absl::Status outcome() const {
    if (!failed.load()) return absl::OkStatus();
    if (!timed_out.load()) return absl::InternalError("failed to read chunk");
    return absl::InternalError(absl::StrCat(
        "failed to read chunk: the peer sent too few bytes within the lane receive bound of ",
        absl::FormatDuration(transport->lane_bounds_.receive)));
  }

  MTcpTransport* const transport;
  const std::shared_ptr<ReadRequest> request;
  std::atomic<int64_t> pending{1};
  std::atomic<bool> failed{false};
  std::atomic<bool> timed_out{false};  // a chunk's peer sent too few bytes (MTcpLaneProgress)
  // Some lane's stream position is lost (a lane failed mid-chunk, or not every unit was posted);
  // the transport is failed when the request ends.
  std::atomic<bool> out_of_step{false};
};

MTcpTransport::MTcpTransport(int conn_count, std::shared_ptr<engine::MemoryStager> second_stager,
                             std::shared_ptr<engine::MemoryStager> stager,
                             std::shared_ptr<common::memory::PinnedBufferPool> pool,
                             int buffers_per_flow)
    : conn_count_(valid_conn_count(conn_count) ? conn_count : 2),
      buffers_per_flow_(buffers_per_flow),
      stager_(std::move(stager)),
      second_stager_(std::move(second_stager)),
      pool_(std::move(pool)),
      gpu_buffer_(make_gpu_receive_buffer(conn_count_, buffers_per_flow_, pool_)) {
  CHECK(stager_ != nullptr && second_stager_ != nullptr)
      << "MTcpTransport needs its stagers and pinned pool";
  if (!valid_conn_count(conn_count)) {
    // Configuration refuses such counts at load; a transport built with one anyway has failed
    // rather than stopping the daemon (a crash over one bad setting).
    LOG(ERROR) << "[MTcpTransport] illegal conn count " << conn_count << " (2.."
               << base::kMaxTcpConns << "): the transport is closed";
    closed_.store(true);
    ready_.store(true);
  }
  prepare_gpu_receive_buffer_at_construction_();
}

MTcpTransport::~MTcpTransport() {
  LOG(INFO) << "[MTcpTransport] Destructor called, conn_count=" << conn_count_;
  stop_.store(true);
  read_queue_.close();
  read_queue_.notify_all();
  reject_queued_requests_();
  LOG(INFO) << "[MTcpTransport] Waiting for send/recv threads to finish";
  {
    // A loop thread waiting for lanes wakes at once when the listener is shut down.
    absl::MutexLock lock(&listen_mu_);
    if (listen_socket_ >= 0) ::shutdown(listen_socket_, SHUT_RDWR);
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  window_queue_.close();
  window_queue_.notify_all();
  if (staged_thread_.joinable()) staged_thread_.join();
  for (auto& window : window_queue_.drain()) {
    for (auto& segment : window->segments) {
      if (segment.on_done) segment.on_done(kMtcpCancelled);
    }
  }
  close_listener_();
  LOG(INFO) << "[MTcpTransport] Stopping " << conn_count_ << " tasks";
  std::vector<std::shared_ptr<MTcpTransportTask>> lanes;
  {
    absl::MutexLock lock(&lanes_mu_);
    for (int i = 0; i < base::kMaxTcpConns; ++i) {
      if (lanes_[i]) lanes.push_back(std::move(lanes_[i]));
    }
  }
  for (auto& lane : lanes) lane->stop();
  lanes.clear();
  if (consumer_started_.load()) {
    gpu_buffer_->mark_production_complete();
    std::thread consumer;
    {
      absl::MutexLock lock(&buffer_mu_);
      consumer.swap(h2d_thread_);
    }
    if (consumer.joinable()) consumer.join();
  }
  // Segments still on a lane when the staged send thread ended were completed by the lane stop;
  // their records have not run yet.
  fail_send_completions_();
  poll_send_completions_();
  release_gpu_receive_buffer();
  LOG(INFO) << "[MTcpTransport] Destructor complete";
}

// Refused, never a fatal check: the count comes from a peer's connect message, so a check would
// let one peer stop the daemon; and a count changed while lanes run would send units to lanes
// the peer does not read them from (wrong data).
absl::Status MTcpTransport::set_conn_count(int conn_count) {
  if (started_.load() || ready_.load()) {
    return absl::FailedPreconditionError("failed to set connection count: lanes already set up");
  }
  if (!valid_conn_count(conn_count)) {
    return absl::InvalidArgumentError(
        absl::StrCat("illegal conn count ", conn_count, " (2..", base::kMaxTcpConns, ")"));
  }
  conn_count_ = conn_count;
  return absl::OkStatus();
}

void MTcpTransport::set_lane_bounds(MTcpLaneBounds bounds) {
  bounds.send = std::max(bounds.send, kShortestLaneBound);
  bounds.receive = std::max(bounds.receive, kShortestLaneBound);
  lane_bounds_ = bounds;
}

void MTcpTransport::close_listener_() {
  absl::MutexLock lock(&listen_mu_);
  if (listen_socket_ >= 0) ::close(listen_socket_);
  listen_socket_ = -1;
}

uint32_t MTcpTransport::lanes_to_use(uint64_t total_bytes, uint64_t unit, int conn_count,
                                     int buffers_per_flow) {
  if (total_bytes == 0) return 1;
  const uint64_t n = conn_count < 2 ? 1 : static_cast<uint64_t>(conn_count);
  const uint64_t limit =
      (buffers_per_flow > 0 && static_cast<uint64_t>(buffers_per_flow) < n) ? buffers_per_flow : n;
  const uint64_t units =
      std::min<uint64_t>(total_bytes / unit + (total_bytes % unit != 0), (uint64_t{1} << 31) - 1);
  return static_cast<uint32_t>(std::min(n, std::max<uint64_t>(1, std::min(limit, units))));
}

std::shared_ptr<MTcpTransportTask> MTcpTransport::lane_(int index) {
  if (index < 0 || index >= base::kMaxTcpConns) return nullptr;
  absl::MutexLock lock(&lanes_mu_);
  return lanes_[index];
}

uint64_t MTcpTransport::stage_unit_(uint64_t proposed) {
  uint64_t unit = proposed;
  if (unit == 0) unit = stager_->staging_unit_bytes();
  if (unit == 0) unit = pool_->chunk_size();
  return unit;  // 0 is a configuration fault that each caller stops on with its own text
}

// ---- sockets and lane set-up ----

int MTcpTransport::setup_socket_(int fd) {
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1, "failed to setup tcp no-delay");
  set_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1, "failed to setup tcp quickack");
  const uint64_t stage_chunk =
      std::max<uint64_t>(stager_->staging_unit_bytes(), pool_->chunk_size());
  const uint64_t requested =
      std::clamp<uint64_t>(stage_chunk * static_cast<uint64_t>(std::max(2, buffers_per_flow_)),
                           kMinSockBuf, kMaxSockBuf);
  set_option(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(requested),
             "failed to setup socket send buffer");
  set_option(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(requested),
             "failed to setup socket recv buffer");
  int actual_send = 0;
  int actual_recv = 0;
  socklen_t len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &actual_send, &len) != 0) {
    PLOG(WARNING) << "failed to read socket send buffer";
  }
  len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &actual_recv, &len) != 0) {
    PLOG(WARNING) << "failed to read socket recv buffer";
  }
  LOG(INFO) << "[mtcp_sockbuf] fd=" << fd << " requested=" << requested
            << " actual_send=" << actual_send << " actual_recv=" << actual_recv
            << " stage_chunk=" << stage_chunk << " buffers_per_flow_limit=" << buffers_per_flow_;
  set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "failed to setup tcp keepalive");
  const linger no_linger{0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger)) != 0) {
    PLOG(WARNING) << "failed to setup tcp linger";
  }
  const int tos = tos_.load();
  if (tos > 0) {
    LOG(INFO) << "set tcp tos as " << tos;
    set_option(fd, IPPROTO_IP, IP_TOS, tos, "failed to setup tcp tos");
  }
  // Each blocked socket call of a lane returns within a tick, so that the lane can end a chunk
  // whose peer has gone quiet one bound after its last byte (MTcpLaneProgress), and not only when
  // TCP gives up, which it never does for a peer that keeps its window shut.
  set_time_out(fd, SO_SNDTIMEO, lane_bounds_.send, "failed to setup socket send timeout");
  set_time_out(fd, SO_RCVTIMEO, lane_bounds_.receive, "failed to setup socket recv timeout");
  set_option(fd, SOL_SOCKET, SO_ZEROCOPY, 1, "failed to set zero copy");
  return static_cast<int>(requested);
}

int MTcpTransport::listen(const std::string& host, uint16_t* port) {
  if (closed_.load() || started_.exchange(true)) return kMtcpSocketError;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kMtcpSocketError;
  {
    absl::MutexLock lock(&listen_mu_);
    listen_socket_ = fd;  // kept until destruction even when set-up fails below
  }
  address_ = {};
  address_.sin_family = AF_INET;
  address_.sin_port = htons(*port);
  if (::inet_pton(AF_INET, host.c_str(), &address_.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) != 0) {
    LOG(WARNING) << "failed to bind address " << host << ":" << *port;
    return kMtcpSocketError;
  }
  if (::listen(fd, conn_count_) != 0) {
    LOG(WARNING) << "failed to listen address" << host << ":" << *port;
    return kMtcpSocketError;
  }
  socklen_t len = sizeof(address_);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address_), &len);
  loop_thread_ = std::thread([this, fd] { server_loop_(fd); });
  start_staged_thread_();
  *port = ntohs(address_.sin_port);
  return 0;
}

int MTcpTransport::connect(const std::string& host, uint16_t port, int connect_attempts) {
  if (started_.exchange(true)) {
    LOG(ERROR) << "[MTcpTransport::client_loop] connect called twice";
    return 0;
  }
  if (closed_.load()) {  // failed at construction
    start_staged_thread_();
    return 0;
  }
  connect_attempts_ = connect_attempts;
  address_ = {};
  address_.sin_family = AF_INET;
  address_.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address_.sin_addr) != 1) {
    LOG(ERROR) << "[MTcpTransport::client_loop] bad peer address " << host;
    closed_.store(true);
    ready_.store(true);
    start_staged_thread_();
    return 0;
  }
  loop_thread_ = std::thread([this] { client_loop_(); });
  start_staged_thread_();
  return 0;
}

void MTcpTransport::server_loop_(int listen_fd) {
  // `listen_fd` stays open while this thread runs: only this thread closes it early, and the
  // destructor only shuts it down before joining.
  in_addr_t allowed = INADDR_NONE;
  if (!allowed_peer_.empty()) {
    in_addr parsed{};
    allowed = ::inet_pton(AF_INET, allowed_peer_.c_str(), &parsed) == 1 ? parsed.s_addr : 0;
  }
  for (int i = 0; i < conn_count_; ++i) {
    int fd = -1;
    while (fd < 0) {
      pollfd p{listen_fd, POLLIN, 0};
      while (!stop_.load()) {
        p.revents = 0;
        if (::poll(&p, 1, 1000) > 0 && (p.revents & POLLIN) != 0) break;
      }
      if (stop_.load()) return;
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        PLOG(WARNING) << "tcp transport accept failed — retrying";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (allowed != INADDR_NONE && peer.sin_addr.s_addr != allowed) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        LOG(WARNING) << "[MTcpTransport::server_loop] refusing lane from " << text << " (expected "
                     << allowed_peer_ << ")";
        ::close(fd);
        fd = -1;
      }
    }
    setup_socket_(fd);
    auto task = std::make_shared<MTcpTransportTask>(fd, lane_bounds_);
    {
      absl::MutexLock lock(&lanes_mu_);
      lanes_[i] = task;
    }
    task->start();
  }
  // Every lane is up: nothing more is accepted, and this thread does not accept a new set of
  // lanes when the receive loop ends. The loop ends only when the transport stops or has failed,
  // and lanes accepted after a failure could only be another process's (the peer never connects
  // again), whose bytes would be read as the peer's: wrong data.
  close_listener_();
  LOG(INFO) << "[MTcpTransport::server_loop] MTCP ready with _conn_count=" << conn_count_;
  recv_loop_();
}

void MTcpTransport::client_loop_() {
  // A lane that cannot be set up fails the reads queued for the lanes with its connect's error
  // before the transport counts as failed: from then on whoever notices the failed transport may
  // end those reads with a reason of its own.
  auto give_up = [this](int lane, int error) {
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address_.sin_addr, host, sizeof(host));
    const absl::Status why = common::errno_status(
        error, absl::StrCat("MTCP could not connect lane ", lane + 1, " of ", conn_count_, " to ",
                            host, ":", ntohs(address_.sin_port)));
    LOG(ERROR) << "[MTcpTransport::client_loop] " << why;
    fail_queued_requests_(why);
    closed_.store(true);
    ready_.store(true);
    fail_queued_requests_(why);  // queued while the transport did not count as failed yet
  };
  for (int i = 0; i < conn_count_; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      give_up(i, errno);
      return;
    }
    int attempts = 0;
    bool connected = false;
    int error = 0;
    while (!stop_.load() && attempts < connect_attempts_) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) == 0) {
        connected = true;
        break;
      }
      error = errno;
      ++attempts;
      for (int waited = 0; waited < 100 && !stop_.load(); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!connected) {
      LOG(ERROR) << "[MTcpTransport::client_loop] socket index=" << i << " connect failed after "
                 << attempts << " retries: " << std::strerror(error);
      ::close(fd);
      give_up(i, error != 0 ? error : ECANCELED);
      return;
    }
    setup_socket_(fd);
    auto task = std::make_shared<MTcpTransportTask>(fd, lane_bounds_);
    {
      absl::MutexLock lock(&lanes_mu_);
      lanes_[i] = task;
    }
    task->start();
  }
  VLOG(1) << "[MTcpTransport::client_loop] MTCP ready with conn_count=" << conn_count_;
  recv_loop_();
}

std::string MTcpTransport::failure_reason() const {
  absl::MutexLock lock(&failure_mu_);
  return failure_reason_;
}

void MTcpTransport::fail_transport_(const std::string& reason) {
  {
    // Set with the flag under the mutex: whoever sees the flag and then asks gets the reason.
    absl::MutexLock lock(&failure_mu_);
    if (stop_.load() || closed_.exchange(true)) return;
    failure_reason_ = reason;
  }
  LOG(WARNING) << "[MTcpTransport] closing transport: " << reason;
  std::vector<std::shared_ptr<MTcpTransportTask>> lanes;
  {
    absl::MutexLock lock(&lanes_mu_);
    for (auto& lane : lanes_) {
      if (lane) lanes.push_back(lane);
    }
  }
  for (auto& lane : lanes) lane->shutdown_socket();
  read_queue_.notify_all();
}

void MTcpTransport::reject_queued_requests_() {
  const absl::Status closed = absl::InternalError(kClosedMessage);
  for (auto& request : read_queue_.drain()) {
    LOG(INFO) << "[MTcpTransport] Rejecting pending read request during destruction";
    request->complete(closed);
  }
}

void MTcpTransport::fail_queued_requests_(const absl::Status& status) {
  for (auto& request : read_queue_.drain()) {
    LOG(INFO) << "[MTcpTransport] Rejecting queued read request: " << status;
    request->complete(status);
  }
}

// ---- receive path ----

int MTcpTransport::recv(std::shared_ptr<ReadRequest> request) {
  if (closed_.load()) {
    LOG(ERROR) << "[MTcpTransport::recv] Transport is closed, cannot process request";
    return kMtcpSocketError;
  }
  VLOG(1) << "[MTcpTransport::recv] Queueing read request: key="
          << common::key_for_log(request->key) << " bytes=" << request->local_tensor()->bytes()
          << " stage_hint=" << request->stage_hint.load();
  if (read_queue_.push(request, true, kQueueTimeoutMs) != 0) return kMtcpSocketError;
  read_queue_.notify_all();
  return 0;
}

void MTcpTransport::recv_loop_() {
  // closed_ is not cleared here: a fail() made while the lanes were set up would be erased, and
  // the reads queued for a transfer that will never come would be filled by the next one's
  // bytes (wrong data).
  ready_.store(true);
  while (!stop_.load() && !closed_.load()) {
    // A bounded wait, so that a transport failed from a lane thread is noticed here.
    read_queue_.wait_for_item(50);
    absl::MutexLock lock(&issue_mu_);
    auto request = read_queue_.pop();
    if (stop_.load() || closed_.load()) {
      if (request.has_value()) (*request)->complete(absl::InternalError(kClosedMessage));
      break;
    }
    if (!request.has_value()) continue;
    issue_request_(*request);
  }
  closed_.store(true);
  ready_.store(false);
  // Reads queued behind a failure would otherwise wait for the destructor.
  if (!stop_.load()) {
    for (auto& request : read_queue_.drain()) {
      request->complete(absl::InternalError(kClosedMessage));
    }
  }
}

void MTcpTransport::issue_request_(const std::shared_ptr<ReadRequest>& request) {
  const std::shared_ptr<PartitionTensor> tensor = request->local_tensor();
  const std::string& key = request->key;
  const uint64_t size = tensor->bytes();
  const uint64_t base = request->request_base_offset;
  VLOG(2) << "[MTcpTransport::recv_loop] Start processing ReadRequest key="
          << common::key_for_log(key) << " bytes=" << size << " conn_count=" << conn_count_;
  auto state = std::make_shared<RecvRequestState>(this, request);

  const uint64_t stage_unit = stage_unit_(request->stage_hint.load());
  CHECK(stage_unit > 0) << "MTcpTransport::recv_loop: stage_unit must be > 0";
  const uint64_t unit = stage_unit;
  const uint64_t units = size / unit + (size % unit != 0);
  if (units > kMaxUnitsPerRequest) {
    // The peer sends with this unit anyway, so the lanes cannot stay in step: refuse the read and
    // close the transport.
    LOG(ERROR) << "[MTcpTransport::recv_loop] stage unit " << unit << " too small for " << key
               << " bytes=" << size << " (more than " << kMaxUnitsPerRequest << " units)";
    fail_transport_("stage unit too small");
    request->complete(absl::InvalidArgumentError(
        absl::StrCat("stage unit ", unit, " too small for a read of ", size, " bytes")));
    return;
  }
  if (!request->begin_writes()) {
    // Cancelled by its owner, who may have taken the memory back: nothing is written, and the
    // bytes the peer still sends for it would put the lanes out of step.
    fail_transport_("read cancelled before its chunks were issued");
    request->complete(absl::CancelledError("read cancelled"));
    return;
  }
  const uint32_t lanes = lanes_to_use(size, unit, conn_count_, buffers_per_flow_);
  VLOG(1) << "[MTcpTransport::recv_loop] key=" << common::key_for_log(key) << " bytes=" << size
          << " conn_count=" << conn_count_ << " lanes_to_use=" << lanes
          << " buffers_per_flow_limit=" << buffers_per_flow_ << " stage_unit_bytes=" << unit
          << " request_base_offset=" << base;

  auto lane_for = [&](uint64_t u, const char* what) -> std::shared_ptr<MTcpTransportTask> {
    const uint64_t lane = ((base + u) / unit) % lanes;
    auto task = lane < static_cast<uint64_t>(conn_count_) ? lane_(static_cast<int>(lane)) : nullptr;
    if (task == nullptr) {
      LOG(ERROR) << "[MTcpTransport::recv_loop] Invalid " << what << lane
                 << " (lanes_to_use=" << lanes << ") for " << key;
    }
    return task;
  };
  // Issuing stopped before every unit was posted: the sender still writes them.
  auto stop_issuing = [&] {
    state->failed.store(true);
    if (size > 0) state->out_of_step.store(true);
    state->finish_chunk(0, 0, true);
  };

  if (tensor->mem_type() == kGpuMemory) {
    start_h2d_consumer_if_needed_();
    if (!consumer_started_.load() || !buffer_ready_.load()) {  // no consumer or no buffer
      LOG(ERROR) << "[MTcpTransport::recv_loop] H2D consumer/GPU buffer not ready for " << key;
      return stop_issuing();
    }
    const uint64_t pool_chunk_size = pool_->chunk_size();
    CHECK(pool_chunk_size > 0) << "MTcpTransport::recv_loop: pool_chunk_size must be > 0";
    const uint64_t p = pool_chunk_size;
    const int device = tensor->device_id < 0 ? 0 : tensor->device_id;
    for (uint64_t u = 0; u < size; u += unit) {
      const uint64_t unit_len = std::min(unit, size - u);
      auto task = lane_for(u, "lane index ");
      if (task == nullptr) return stop_issuing();
      for (uint64_t k = 0; k < unit_len; k += p) {
        const uint64_t len = std::min(p, unit_len - k);
        absl::StatusOr<int> slot = acquire_receive_slot_();
        if (!slot.ok()) {
          LOG(ERROR) << "[MTcpTransport::recv_loop] Failed to acquire staging slot for " << key
                     << ": " << slot.status();
          return stop_issuing();
        }
        {
          absl::MutexLock lock(&slot_mu_);
          slots_[*slot] =
              RecvSlotState{reinterpret_cast<uint64_t>(static_cast<char*>(tensor->addr()) + u + k),
                            len,
                            device,
                            (u + k) / p,
                            state,
                            0};
        }
        state->pending.fetch_add(1);
        const int s = *slot;
        auto chunk = std::make_shared<MTcpTransportChunk>(
            gpu_buffer_->chunk_data(s), len,
            [this, s](const MTcpTransportChunkResult& r) { on_recv_chunk_complete_(s, r.status); });
        task->push_recv(std::move(chunk));
        VLOG(2) << "[MTcpTransport::recv_loop] Issued sub-chunk slot=" << s
                << " lane=" << ((base + u) / unit) % lanes << " gpu_off=" << (u + k)
                << " bytes=" << len;
      }
    }
  } else {
    for (uint64_t u = 0; u < size; u += unit) {
      const uint64_t unit_len = std::min(unit, size - u);
      auto task = lane_for(u, "CPU lane index ");
      if (task == nullptr) return stop_issuing();
      // A large unit (a source without a stager sends the whole range as one) is read in pieces,
      // in order, on its lane.
      for (uint64_t k = 0; k < unit_len; k += kMaxLaneChunkBytes) {
        const uint64_t len = std::min(kMaxLaneChunkBytes, unit_len - k);
        state->pending.fetch_add(1);
        auto chunk =
            std::make_shared<MTcpTransportChunk>(static_cast<char*>(tensor->addr()) + u + k, len,
                                                 [state, len](const MTcpTransportChunkResult& r) {
                                                   if (r.status != 0)
                                                     state->out_of_step.store(true);
                                                   state->finish_chunk(r.status, len, false);
                                                 });
        task->push_recv(std::move(chunk));
      }
    }
  }
  state->finish_chunk(0, 0, true);
}

void MTcpTransport::prepare_gpu_receive_buffer_at_construction_() {
  {
    absl::MutexLock lock(&slot_mu_);
    slots_.resize(gpu_buffer_->num_chunks());
  }
  const auto start = std::chrono::steady_clock::now();
  bool waited = false;
  while (true) {
    absl::Status status = gpu_buffer_->initialize(std::chrono::milliseconds(kGpuBufferTimeoutMs));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (status.ok()) {
      buffer_ready_.store(true);
      if (waited) {
        LOG(INFO) << "[MTcpTransport] GPU receive buffer initialization succeeded after "
                  << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
                  << "s of waiting";
      }
      return;
    }
    CHECK(absl::IsDeadlineExceeded(status))
        << "Failed to initialize GPU receive buffer: " << status;
    waited = true;
    const int64_t minutes =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::minutes>(elapsed).count());
    LOG(WARNING) << "[MTcpTransport] Waiting for GPU receive buffer initialization; " << minutes
                 << " minute(s) elapsed. Status: " << status;
  }
}

absl::Status MTcpTransport::prepare_gpu_receive_buffer_() {
  if (buffer_ready_.load()) return absl::OkStatus();
  absl::Status status = gpu_buffer_->initialize(std::chrono::milliseconds(kGpuBufferTimeoutMs));
  if (status.ok()) buffer_ready_.store(true);
  return status;
}

void MTcpTransport::release_gpu_receive_buffer() {
  if (!buffer_ready_.load()) return;
  absl::MutexLock lock(&buffer_mu_);
  if (!buffer_ready_.load()) return;
  absl::Status status = gpu_buffer_->release();
  if (status.ok()) {
    buffer_ready_.store(false);
  } else {
    LOG(WARNING) << "[MTcpTransport] Failed to release GPU receive buffer: " << status;
  }
}

void MTcpTransport::start_h2d_consumer_if_needed_() {
  absl::MutexLock lock(&buffer_mu_);
  if (!buffer_ready_.load()) {
    absl::Status status = prepare_gpu_receive_buffer_();
    if (!status.ok()) {
      LOG(ERROR) << "[MTcpTransport::start_h2d_consumer_if_needed] failed to prepare GPU receive "
                    "buffer: "
                 << status;
      return;
    }
  }
  // A consumer that found the buffer released between two requests has ended: start a new one.
  if (!consumer_running_) {
    if (h2d_thread_.joinable()) h2d_thread_.join();
    consumer_running_ = true;
    h2d_thread_ = std::thread([this] { h2d_consumer_loop_(); });
    consumer_started_.store(true);
  }
}

absl::StatusOr<int> MTcpTransport::acquire_receive_slot_() {
  while (!stop_.load()) {
    if (closed_.load()) return absl::CancelledError("MTcpTransport closed");
    absl::StatusOr<int> slot = gpu_buffer_->try_get_free_chunk();
    if (slot.ok() || !absl::IsUnavailable(slot.status())) return slot;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return absl::CancelledError("MTcpTransport stopping");
}

void MTcpTransport::on_recv_chunk_complete_(int slot, int32_t status) {
  std::shared_ptr<RecvRequestState> state;
  uint64_t bytes = 0;
  uint64_t chunk_index = 0;
  {
    absl::MutexLock lock(&slot_mu_);
    slots_[slot].status = status;
    state = slots_[slot].request;
    bytes = slots_[slot].bytes;
    chunk_index = slots_[slot].chunk_index;
  }
  auto abort_slot = [&] {
    absl::Status s = gpu_buffer_->abort_producer_slot(slot);
    if (!s.ok()) {
      LOG(WARNING) << "[MTcpTransport::on_recv_chunk_complete] abort_producer_slot failed slot="
                   << slot << ": " << s;
    }
  };
  if (status != 0) {
    abort_slot();
    {
      absl::MutexLock lock(&slot_mu_);
      slots_[slot].request.reset();
    }
    // The lane itself failed: its stream position is lost.
    state->out_of_step.store(true);
    state->finish_chunk(status, 0, false);
    return;
  }
  absl::Status s = gpu_buffer_->mark_chunk_ready(slot, chunk_index, bytes);
  if (!s.ok()) {
    LOG(ERROR) << "[MTcpTransport::on_recv_chunk_complete] mark_chunk_ready failed slot=" << slot
               << ": " << s;
    abort_slot();
    {
      absl::MutexLock lock(&slot_mu_);
      slots_[slot].request.reset();
    }
    state->finish_chunk(kMtcpCancelled, 0, false);
  }
}

void MTcpTransport::h2d_consumer_loop_() {
  while (true) {
    auto ready = gpu_buffer_->get_ready_chunk();
    if (!ready.ok()) {
      absl::MutexLock lock(&buffer_mu_);
      // The channel may have released the buffer and a new request prepared it again meanwhile.
      if (!stop_.load() && buffer_ready_.load() && absl::IsFailedPrecondition(ready.status())) {
        continue;
      }
      VLOG(1) << "[MTcpTransport::h2d_consumer_loop] exiting: " << ready.status();
      consumer_running_ = false;
      return;
    }
    const int slot = ready->slot_id;
    RecvSlotState info;
    {
      absl::MutexLock lock(&slot_mu_);
      info = slots_[slot];
      slots_[slot].request.reset();
    }
    int32_t d = 0;
    if (info.status != 0 || stop_.load()) {
      d = stop_.load() ? kMtcpCancelled : info.status;
    } else {
      cuda::DeviceGuard guard(info.device);
      if (!guard.status().ok()) {
        LOG(ERROR) << "[MTcpTransport::h2d_consumer_loop] failed to set CUDA device " << info.device
                   << ": " << guard.status();
        d = kMtcpCancelled;
      } else {
        common::CopyOptions options;
        options.span_name = "H2D/Copy";
        auto handle = common::AsyncCopyManager::instance().submit_h2d(
            common::HostRegion{gpu_buffer_->chunk_data(slot), info.bytes, true},
            common::DeviceRegion{info.device, reinterpret_cast<void*>(info.gpu_address),
                                 info.bytes},
            options);
        if (!handle.ok()) {
          LOG(ERROR) << "[MTcpTransport::h2d_consumer_loop] submit_h2d failed slot=" << slot << ": "
                     << handle.status();
          d = kMtcpCancelled;
        } else if (absl::Status copied = handle->wait(); !copied.ok()) {
          LOG(ERROR) << "[MTcpTransport::h2d_consumer_loop] H2D copy failed slot=" << slot << ": "
                     << copied;
          d = kMtcpCancelled;
        }
      }
    }
    absl::Status returned = gpu_buffer_->return_chunk(slot);
    if (!returned.ok()) {
      LOG(WARNING) << "[MTcpTransport::h2d_consumer_loop] return_chunk failed slot=" << slot << ": "
                   << returned;
    }
    if (info.request) info.request->finish_chunk(d, d == 0 ? info.bytes : 0, false);
  }
}

// ---- staged send path ----

void MTcpTransport::start_staged_thread_() {
  if (staged_started_.exchange(true)) return;
  staged_thread_ = std::thread([this] { staged_send_loop_(); });
}

namespace {

// Counts one segment of a window down and runs the window's completion at zero.
void finish_segment(MTcpTransport::StageSendWindow& window) {
  if (window.pending == nullptr || window.pending->fetch_sub(1) == 1) {
    if (window.on_complete) window.on_complete();
  }
}

void fail_window(MTcpTransport::StageSendWindow& window, int32_t status) {
  for (auto& segment : window.segments) {
    if (segment.on_done) segment.on_done(status);
    finish_segment(window);
  }
  if (window.segments.empty() && window.on_complete) window.on_complete();
}

}  // namespace

void MTcpTransport::enqueue_stage_window(StageSendWindow window) {
  if (window.pending) window.pending->store(static_cast<int32_t>(window.segments.size()));
  if (window.pending == nullptr) {
    // Without a shared counter the window counts down on its own one.
    window.pending = std::make_shared<std::atomic<int32_t>>(window.segments.size());
  }
  if (stop_.load() || closed_.load()) {
    fail_window(window, kMtcpCancelled);
  } else if (window.segments.empty()) {
    if (window.on_complete) window.on_complete();
  } else {
    auto shared = std::make_shared<StageSendWindow>(std::move(window));
    if (window_queue_.push(shared, true, kQueueTimeoutMs) != 0) {
      fail_window(*shared, kMtcpCancelled);
    } else {
      window_queue_.notify_all();
    }
  }
  poll_send_completions_();
}

void MTcpTransport::staged_send_loop_() {
  while (!stop_.load()) {
    // A transport that failed before or after its lanes came up still fails its windows here.
    if (!ready_.load() && !closed_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    poll_send_completions_();
    // While sends are in flight the wait is short, so that their completions are reaped soon.
    const uint32_t wait_ms = has_pending_send_completions_() ? 1 : 100;
    auto window = window_queue_.pop(true, wait_ms);
    window_queue_.notify_all();
    if (stop_.load()) {
      if (window.has_value()) fail_window(**window, kMtcpCancelled);
      break;
    }
    if (window.has_value()) process_stage_window_(*window);
    poll_send_completions_();
  }
  for (auto& window : window_queue_.drain()) {
    for (auto& segment : window->segments) {
      if (segment.on_done) segment.on_done(kMtcpCancelled);
    }
  }
  poll_send_completions_();
}

bool MTcpTransport::has_pending_send_completions_() {
  absl::MutexLock lock(&pending_mu_);
  return !pending_.empty();
}

void MTcpTransport::poll_send_completions_() {
  std::vector<std::pair<std::function<void(const MTcpTransportChunkResult&)>,
                        MTcpTransportChunkResult>>
      ready;
  {
    absl::MutexLock lock(&pending_mu_);
    auto keep = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->result.valid()) continue;
      if (it->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        ready.emplace_back(std::move(it->callback), it->result.get());
        continue;
      }
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
    pending_.erase(keep, pending_.end());
  }
  for (auto& [callback, result] : ready) {
    if (callback) callback(result);
  }
}

void MTcpTransport::fail_send_completions_() {
  std::vector<std::function<void(const MTcpTransportChunkResult&)>> callbacks;
  {
    absl::MutexLock lock(&pending_mu_);
    for (auto& entry : pending_) {
      if (entry.callback) callbacks.push_back(std::move(entry.callback));
    }
    pending_.clear();
  }
  const MTcpTransportChunkResult cancelled{kMtcpCancelled, 0};
  for (auto& callback : callbacks) callback(cancelled);
}

void MTcpTransport::process_stage_window_(const std::shared_ptr<StageSendWindow>& window) {
  if (conn_count_ < 1) {
    fail_window(*window, kMtcpCancelled);
    return;
  }
  const uint64_t stage_unit = stage_unit_(window->stage_unit);
  CHECK(stage_unit > 0)
      << "MTcpTransport::process_stage_window: stage_unit must be > 0 (check stager and pool config)";
  const uint64_t unit = stage_unit;
  const uint32_t lanes = lanes_to_use(window->total_bytes, unit, conn_count_, buffers_per_flow_);
  for (auto& segment : window->segments) {
    if (stop_.load() || closed_.load()) {
      if (segment.on_done) segment.on_done(kMtcpCancelled);
      finish_segment(*window);
      continue;
    }
    if (segment.data == nullptr || segment.bytes == 0) {
      if (segment.on_done) segment.on_done(kMtcpBadSegment);
      finish_segment(*window);
      // The receiver expects these bytes; skipping them would shift the lane. No caller sends
      // such a segment: the only one, the source's staged send, points every segment at the
      // staging unit its lease holds.
      if (segment.bytes > 0) fail_transport_("staged segment without data");
      continue;
    }
    const uint64_t lane = (segment.offset / unit) % lanes;
    VLOG(1) << "[MTCP send] enqueue window=" << segment.window_index
            << " segment=" << segment.segment_index << " offset=" << segment.offset
            << " bytes=" << segment.bytes << " lane=" << lane << " lanes_to_use=" << lanes
            << " conn_count=" << conn_count_ << " stage_unit_bytes=" << unit;
    auto task = lane < static_cast<uint64_t>(conn_count_) ? lane_(static_cast<int>(lane)) : nullptr;
    if (task == nullptr) {
      // Another lane would put the bytes where the receiver does not read them. No window gets
      // here on a working transport: this thread starts sending once every lane is up, and the
      // lanes leave only all at once, when a failure sets the closed flag (so lane 0 is gone too
      // and the segment ends -12, as the fallback would end it).
      LOG(WARNING) << "[MTcpTransport::process_stage_window] task unavailable idx=" << lane
                   << " lanes_to_use=" << lanes << " conn_count=" << conn_count_;
      if (segment.on_done) segment.on_done(kMtcpCancelled);
      finish_segment(*window);
      fail_transport_("no lane for staged segment");
      continue;
    }
    auto on_done = std::move(segment.on_done);
    segment.on_done = nullptr;
    auto record = [this, on_done = std::move(on_done), window, window_index = segment.window_index,
                   segment_index = segment.segment_index, offset = segment.offset,
                   credit_bytes = segment.credit_bytes](const MTcpTransportChunkResult& r) {
      VLOG(1) << "[MTCP send] complete window=" << window_index << " segment=" << segment_index
              << " offset=" << offset << " status=" << (r.status == 0 ? "ok" : "err");
      if (on_done) on_done(r.status);
      finish_segment(*window);
      if (r.status != 0) {
        LOG(WARNING) << "[staging_credit] request=" << window->request_id
                     << " transport=mtcp window=" << window_index << " segment=" << segment_index
                     << " bytes=" << credit_bytes << " status=error";
        // A partly written segment leaves the lane out of step with the receiver.
        fail_transport_(r.status == kMtcpTimedOut
                            ? "staged send timed out on a lane: the peer took too few bytes"
                            : "staged send failed on a lane");
      } else {
        VLOG(2) << "[staging_credit] request=" << window->request_id
                << " transport=mtcp window=" << window_index << " segment=" << segment_index
                << " bytes=" << credit_bytes << " status=ok";
      }
    };
    auto chunk = std::make_shared<MTcpTransportChunk>(segment.data, segment.bytes);
    chunk->file_fd = segment.file_fd;
    chunk->file_offset = segment.file_offset;
    chunk->file_mapped = segment.file_mapped;
    PendingSendCompletion pending{chunk->result.get_future(), std::move(record)};
    task->push_send(std::move(chunk));
    absl::MutexLock lock(&pending_mu_);
    pending_.push_back(std::move(pending));
  }
}

}  // namespace marrowgate::communicator::transport

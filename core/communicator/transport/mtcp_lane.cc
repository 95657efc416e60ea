// One MTCP lane: a TCP socket with a receive thread and a send thread. Each direction is a plain
// byte stream made of the chunks queued on it, in queue order; nothing on the wire marks chunk
// boundaries, so a lane whose stream broke is never read again (the transport fails instead).
//
// Every socket call of a lane returns within the socket's time-outs (setup_socket_ sets them), so
// a peer that stops taking or sending bytes is seen: after each call the chunk's progress rule
// (MTcpLaneProgress) decides whether to go on, and a chunk that falls short ends kMtcpTimedOut.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::transport {
namespace {

constexpr uint32_t kQueueTimeoutMs = 1000000;
// One socket call moves at most this much, whatever the chunk's length.
constexpr uint64_t kMaxIoBytes = uint64_t{1} << 30;
// What a send thread's pipe is asked to hold: one vmsplice and one splice move this much.
constexpr int kPipeBytes = 1 << 20;

MTcpLaneProgress::Clock::time_point lane_now() { return MTcpLaneProgress::Clock::now(); }

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CPU time of the calling thread, ns; -1 where the clock cannot be read. On loopback it includes
// the receive processing the kernel runs on the sending thread's CPU.
int64_t thread_cpu_ns() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return -1;
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The tests' send hook; the flag keeps the mutex off the send path while none is set.
std::atomic<bool> g_send_hook_set{false};
ABSL_CONST_INIT absl::Mutex g_send_hook_mu(absl::kConstInit);
std::shared_ptr<const MTcpTransportTask::SendHook>& send_hook()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_send_hook_mu) {
  static auto* hook = new std::shared_ptr<const MTcpTransportTask::SendHook>();
  return *hook;
}

// The tests' fixed send road for mapped pages: -1 lets each lane choose.
std::atomic<int> g_forced_road{-1};

void run_send_hook(const MTcpTransportChunk& chunk) {
  if (!g_send_hook_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const MTcpTransportTask::SendHook> hook;
  {
    absl::MutexLock lock(&g_send_hook_mu);
    hook = send_hook();
  }
  if (hook != nullptr) (*hook)(chunk);
}

}  // namespace

void MTcpTransportTask::set_send_hook_for_testing(SendHook hook) {
  absl::MutexLock lock(&g_send_hook_mu);
  send_hook() = hook ? std::make_shared<const SendHook>(std::move(hook)) : nullptr;
  g_send_hook_set.store(send_hook() != nullptr, std::memory_order_release);
}

void MTcpTransportTask::set_send_road_for_testing(std::optional<SendRoad> road) {
  g_forced_road.store(road.has_value() ? static_cast<int>(*road) : -1, std::memory_order_relaxed);
}

MTcpLaneProgress::MTcpLaneProgress(absl::Duration bound, uint64_t length, Clock::time_point start)
    : bound_(absl::ToChronoNanoseconds(bound)),
      remaining_(length),
      period_start_(start),
      period_due_(std::min(kMinBytes, length)) {}

bool MTcpLaneProgress::advance(uint64_t moved, Clock::time_point now) {
  const uint64_t counted = std::min(moved, remaining_);
  remaining_ -= counted;
  period_moved_ += counted;
  if (remaining_ == 0 || now - period_start_ < bound_) return true;
  if (period_moved_ < period_due_) return false;
  period_start_ = now;
  period_due_ = std::min(kMinBytes, remaining_);
  period_moved_ = 0;
  return true;
}

namespace {

// The end of a chunk whose peer moved too few bytes; `what` names the direction.
int timed_out(const char* what, const MTcpLaneProgress& progress, uint64_t remain) {
  LOG(WARNING) << "MTcpTransportTask " << what << " timed out: the peer moved "
               << progress.period_moved() << " of the " << progress.period_due()
               << " bytes due within " << progress.bound() << ", remain_bytes=" << remain;
  return kMtcpTimedOut;
}

}  // namespace

MTcpTransportChunk::MTcpTransportChunk(
    void* data, uint64_t length, std::function<void(const MTcpTransportChunkResult&)> callback)
    : data(data), length(length), callback(std::move(callback)), start_us(now_us()) {}

void MTcpTransportChunk::complete(int32_t status) {
  const MTcpTransportChunkResult r{status, now_us() - start_us};
  result.set_value(r);
  if (callback) callback(r);
}

MTcpTransportTask::MTcpTransportTask(int socket, MTcpLaneBounds bounds)
    : bounds_(bounds), socket_(socket) {}

MTcpTransportTask::~MTcpTransportTask() { stop(); }

int MTcpTransportTask::socket() const {
  absl::MutexLock lock(&socket_mu_);
  return socket_;
}

void MTcpTransportTask::start() {
  recv_thread_ = std::thread([this] { recv_loop_(); });
  send_thread_ = std::thread([this] { send_loop_(); });
}

void MTcpTransportTask::push_recv(std::shared_ptr<MTcpTransportChunk> chunk) {
  VLOG(2) << "[MTcpTransportTask::push_recv] Pushing chunk, sock_fd=" << socket()
          << " len=" << chunk->length;
  if (recv_queue_.push(chunk, true, kQueueTimeoutMs) != 0) {
    chunk->complete(kMtcpCancelled);  // the lane is stopping
    return;
  }
  recv_queue_.notify_all();
}

void MTcpTransportTask::push_send(std::shared_ptr<MTcpTransportChunk> chunk) {
  if (send_queue_.push(chunk, true, kQueueTimeoutMs) != 0) {
    chunk->complete(kMtcpCancelled);
    return;
  }
  send_queue_.notify_all();
}

void MTcpTransportTask::shutdown_socket() {
  absl::MutexLock lock(&socket_mu_);
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void MTcpTransportTask::stop() {
  stop_.store(true);
  send_queue_.close();
  send_queue_.notify_all();
  recv_queue_.close();
  recv_queue_.notify_all();
  // Threads blocked in a socket call return once the socket is shut down. Joined without it, a
  // lane waiting on a quiet peer would retry its receive time-out for ever, and stop() with it.
  shutdown_socket();
  if (recv_thread_.joinable()) recv_thread_.join();
  if (send_thread_.joinable()) send_thread_.join();
  close_pipe_();
  VLOG(1) << "[MTcpTransportTask] mapped pages sent at "
          << road_.ns_per_byte(SendRoad::kSplice) << " ns/byte handed over ("
          << road_.timed_sends(SendRoad::kSplice) << " sends), "
          << road_.ns_per_byte(SendRoad::kCopy) << " ns/byte copied ("
          << road_.timed_sends(SendRoad::kCopy) << " sends)";
  for (auto& chunk : send_queue_.drain()) chunk->complete(kMtcpCancelled);
  for (auto& chunk : recv_queue_.drain()) chunk->complete(kMtcpCancelled);
  absl::MutexLock lock(&socket_mu_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void MTcpTransportTask::recv_loop_() {
  while (!stop_.load()) {
    auto chunk = recv_queue_.pop(true, UINT32_MAX);
    recv_queue_.notify_all();
    if (!chunk.has_value()) break;
    if (stop_.load()) {
      (*chunk)->complete(kMtcpCancelled);
      break;
    }
    VLOG(2) << "[MTcpTransportTask::recv_loop] Processing chunk, sock_fd=" << socket()
            << " len=" << (*chunk)->length;
    const int status = recv_all_((*chunk)->data, (*chunk)->length);
    VLOG(2) << "[MTcpTransportTask::recv_loop] Chunk complete, sock_fd=" << socket()
            << " result=" << status;
    (*chunk)->complete(status);
  }
}

void MTcpTransportTask::send_loop_() {
  // sendfile has no MSG_NOSIGNAL: a peer that went away must be an error of the chunk, not a
  // SIGPIPE that ends the process. Blocked on this thread only, it stays pending here, unheard.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
  while (!stop_.load()) {
    auto chunk = send_queue_.pop(true, UINT32_MAX);
    send_queue_.notify_all();
    if (!chunk.has_value()) break;
    if (stop_.load()) {
      (*chunk)->complete(kMtcpCancelled);
      break;
    }
    const MTcpTransportChunk& c = **chunk;
    run_send_hook(c);
    MTcpLaneProgress progress(bounds_.send, c.length, lane_now());
    int status = kMtcpOk;
    if (c.file_fd < 0) {
      status = send_all_(c.data, c.length, progress);
    } else if (c.file_mapped) {
      status = send_mapped_(c, progress);
    } else {
      status = send_file_(c.file_fd, c.file_offset, c.length, progress);
    }
    (*chunk)->complete(status);
  }
}

int MTcpTransportTask::recv_all_(void* data, uint64_t length) {
  if (length == 0) return kMtcpOk;
  const int fd = socket();
  char* p = static_cast<char*>(data);
  uint64_t remain = length;
  MTcpLaneProgress progress(bounds_.receive, length, lane_now());
  while (remain > 0) {
    const ssize_t n = ::recv(fd, p, std::min(remain, kMaxIoBytes), 0);
    if (n > 0) {
      p += n;
      remain -= static_cast<uint64_t>(n);
      if (!progress.advance(static_cast<uint64_t>(n), lane_now())) {
        return timed_out("recv", progress, remain);
      }
      continue;
    }
    if (n == 0) {
      LOG(WARNING) << "MTcpTransportTask recv peer closed connection, remain_bytes=" << remain;
      return kMtcpPeerClosed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The receive time-out passed with nothing: the peer is quiet. Retrying never outlasts
      // stop() either: it shuts the socket down before it joins, and a shut socket answers recv
      // with 0 and send with EPIPE, never with EAGAIN.
      if (!progress.advance(0, lane_now())) return timed_out("recv", progress, remain);
      continue;
    }
    PLOG(WARNING) << "MTcpTransportTask recv error, remain_bytes=" << remain;
    return kMtcpSocketError;
  }
  return kMtcpOk;
}

int MTcpTransportTask::send_all_(const void* data, uint64_t length, MTcpLaneProgress& progress) {
  if (length == 0) return kMtcpOk;
  const int fd = socket();
  const char* p = static_cast<const char*>(data);
  uint64_t remain = length;
  while (remain > 0) {
    // MSG_NOSIGNAL: a peer that went away is an error of this chunk, not a SIGPIPE.
    const ssize_t n = ::send(fd, p, std::min(remain, kMaxIoBytes), MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      remain -= static_cast<uint64_t>(n);
      if (!progress.advance(static_cast<uint64_t>(n), lane_now())) {
        return timed_out("send", progress, remain);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      // The send time-out passed with the peer taking nothing.
      if (!progress.advance(0, lane_now())) return timed_out("send", progress, remain);
      continue;
    }
    PLOG(WARNING) << "MTcpTransportTask send error, remain_bytes=" << remain;
    return kMtcpSocketError;
  }
  return kMtcpOk;
}

// A memory file's mapped pages go by the road this lane has found cheaper (send_road.h): handed
// over through the pipe (send_mapped_file_) or copied from the mapping into the socket
// (send_all_). Either sends the same bytes; each timed send teaches the chooser.
int MTcpTransportTask::send_mapped_(const MTcpTransportChunk& c, MTcpLaneProgress& progress) {
  const int forced = g_forced_road.load(std::memory_order_relaxed);
  const SendRoad road = forced >= 0 ? static_cast<SendRoad>(forced) : road_.next(c.length);
  const int64_t start = thread_cpu_ns();
  const int status = road == SendRoad::kCopy
                         ? send_all_(c.data, c.length, progress)
                         : send_mapped_file_(c.data, c.file_fd, c.file_offset, c.length, progress);
  if (status == kMtcpOk && start >= 0) road_.record(road, c.length, thread_cpu_ns() - start);
  return status;
}

// The pages of the file's own shared mapping go to the socket through a pipe (vmsplice, then
// splice), as sendfile hands over the file's pages, with neither copying a byte. Unlike sendfile
// this never marks the pages accessed: sendfile reads each one as the file's, and a page first
// read since the replica was written is moved to the kernel's active list then, under a lock that
// every lane takes, which took the lanes a third of their time. The mapping's page tables are
// those the replica was filled through, so the pages are found without a fault. Where vmsplice is
// refused (a sandbox) the rest goes by sendfile.
int MTcpTransportTask::send_mapped_file_(const void* data, int file_fd, uint64_t file_offset,
                                         uint64_t length, MTcpLaneProgress& progress) {
  if (length == 0) return kMtcpOk;
  if (pipe_[0] < 0) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return send_file_(file_fd, file_offset, length, progress);
    }
    (void)::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeBytes);  // refused past the user's pipe limit: smaller
  }
  const int fd = socket();
  const char* p = static_cast<const char*>(data);
  uint64_t remain = length;
  while (remain > 0) {
    iovec piece{const_cast<char*>(p), static_cast<size_t>(std::min<uint64_t>(remain, kPipeBytes))};
    const ssize_t n = ::vmsplice(pipe_[1], &piece, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOG_FIRST_N(WARNING, 1) << "MTcpTransportTask vmsplice refused (" << std::strerror(errno)
                              << "), sending by sendfile";
      return send_file_(file_fd, file_offset + (length - remain), remain, progress);
    }
    for (ssize_t left = n; left > 0;) {
      const unsigned int more = static_cast<uint64_t>(n) < remain ? SPLICE_F_MORE : 0;
      const ssize_t k = ::splice(pipe_[0], nullptr, fd, nullptr, static_cast<size_t>(left), more);
      const bool quiet = k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (k > 0 || quiet) {
        if (k > 0) left -= k;
        if (!progress.advance(k > 0 ? static_cast<uint64_t>(k) : 0, lane_now())) {
          close_pipe_();  // it still holds pages of this chunk
          return timed_out("splice", progress, remain - (static_cast<uint64_t>(n) - left));
        }
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      PLOG(WARNING) << "MTcpTransportTask splice error, remain_bytes=" << remain;
      close_pipe_();  // it may still hold pages of this chunk
      return kMtcpSocketError;
    }
    p += n;
    remain -= static_cast<uint64_t>(n);
  }
  return kMtcpOk;
}

void MTcpTransportTask::close_pipe_() {
  for (int& end : pipe_) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

// The kernel moves the file's pages to the socket itself: nothing is read through a mapping, so
// pages never touched by this process cost no page-table work here.
int MTcpTransportTask::send_file_(int file_fd, uint64_t file_offset, uint64_t length,
                                  MTcpLaneProgress& progress) {
  if (length == 0) return kMtcpOk;
  if (file_offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - length) {
    LOG(WARNING) << "MTcpTransportTask sendfile range past the largest file offset";
    return kMtcpBadSegment;
  }
  const int fd = socket();
  off_t at = static_cast<off_t>(file_offset);
  uint64_t remain = length;
  while (remain > 0) {
    const ssize_t n = ::sendfile(fd, file_fd, &at, std::min(remain, kMaxIoBytes));
    if (n > 0) {
      remain -= static_cast<uint64_t>(n);
      if (!progress.advance(static_cast<uint64_t>(n), lane_now())) {
        return timed_out("sendfile", progress, remain);
      }
      continue;
    }
    if (n == 0) {
      // The file ends before the range does: the receiver would wait for bytes that never come.
      LOG(WARNING) << "MTcpTransportTask sendfile reached the end of the file, remain_bytes="
                   << remain;
      return kMtcpBadSegment;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!progress.advance(0, lane_now())) return timed_out("sendfile", progress, remain);
      continue;
    }
    PLOG(WARNING) << "MTcpTransportTask sendfile error, remain_bytes=" << remain;
    return kMtcpSocketError;
  }
  return kMtcpOk;
}

}  // namespace marrowgate::communicator::transport

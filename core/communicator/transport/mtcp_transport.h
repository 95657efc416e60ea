#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/misc/queue.h"
#include "core/communicator/transport/mtcp_lane_bounds.h"
#include "core/communicator/transport/send_road.h"

namespace marrowgate::common::memory {
class PinnedBufferPool;
class StreamingPinnedBuffer;
}  // namespace marrowgate::common::memory

namespace marrowgate::communicator::engine {
class MemoryStager;
}

namespace marrowgate::communicator::base {
inline constexpr int kMaxTcpConns = 64;
}

namespace marrowgate::communicator::transport {

class ReadRequest;

// Lane chunk statuses.
inline constexpr int32_t kMtcpOk = 0;
inline constexpr int32_t kMtcpBadSegment = -1;
inline constexpr int32_t kMtcpSocketError = -2;
inline constexpr int32_t kMtcpPeerClosed = -6;
inline constexpr int32_t kMtcpCancelled = -12;
inline constexpr int32_t kMtcpTimedOut = -110;  // the peer moved too few bytes (MTcpLaneProgress)

struct MTcpTransportChunkResult {
  int32_t status = kMtcpOk;
  int64_t elapsed_us = 0;
};

// One contiguous piece of host memory written to or filled from one lane. Completed exactly once:
// the promise is fulfilled, then the callback (if any) runs on the completing thread. A chunk to
// send whose bytes are also a file's (`file_fd` not -1) is sent from the file: when `file_mapped`
// says `data` is the file's own shared mapping from `file_offset`, by the road the lane measures
// cheaper (send_road.h: the mapping's pages handed over, or copied from the mapping), else as the
// file's pages read from `file_offset` (sendfile). The file (and that mapping) must stay as they
// are until the chunk completes.
struct MTcpTransportChunk {
  MTcpTransportChunk(void* data, uint64_t length,
                     std::function<void(const MTcpTransportChunkResult&)> callback = nullptr);
  void complete(int32_t status);

  void* data;
  uint64_t length;
  int file_fd = -1;
  uint64_t file_offset = 0;
  bool file_mapped = false;
  std::promise<MTcpTransportChunkResult> result;
  std::function<void(const MTcpTransportChunkResult&)> callback;
  int64_t start_us;
};

// The progress rule of one chunk on a lane: in every period of `bound` from the chunk's start it
// moves kMinBytes, or all that was left of it when the period began; a chunk that falls short ends
// with kMtcpTimedOut. So a peer that stops taking (or sending) bytes ends the chunk within two
// bounds of its last byte, and one that trickles a few bytes a period within one. Not
// thread-safe: one lane thread owns it for one chunk.
class MTcpLaneProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kMinBytes = uint64_t{1} << 20;

  MTcpLaneProgress(absl::Duration bound, uint64_t length, Clock::time_point start);
  // After one socket call that moved `moved` bytes (0 when it timed out): false once a period
  // ended with less than its due and the chunk unfinished.
  bool advance(uint64_t moved, Clock::time_point now);
  uint64_t period_moved() const { return period_moved_; }
  uint64_t period_due() const { return period_due_; }
  absl::Duration bound() const { return absl::FromChrono(bound_); }

 private:
  const Clock::duration bound_;
  uint64_t remaining_;
  Clock::time_point period_start_;
  uint64_t period_due_;
  uint64_t period_moved_ = 0;
};

// One lane: a connected TCP socket with a receive thread and a send thread, each working through
// its own queue of chunks in order. A lane carries raw bytes only, so both ends must queue the
// same byte ranges in the same order. Thread-safe; owned by its transport.
class MTcpTransportTask {
 public:
  // For tests: every lane of the process calls `hook` on its send thread with each chunk just
  // before sending its bytes; the hook may block to hold that send in flight. Null removes it.
  using SendHook = std::function<void(const MTcpTransportChunk&)>;
  static void set_send_hook_for_testing(SendHook hook);
  // For tests: every lane sends a memory file's mapped pages by `road` instead of the one it
  // measured cheaper; nullopt gives the choice back to the lanes.
  static void set_send_road_for_testing(std::optional<SendRoad> road);

  // The socket's send and receive time-outs must already be set (MTcpTransport::setup_socket_):
  // each blocked call returns within them, so that the lane can judge its chunk's progress.
  MTcpTransportTask(int socket, MTcpLaneBounds bounds);
  ~MTcpTransportTask();
  MTcpTransportTask(const MTcpTransportTask&) = delete;
  MTcpTransportTask& operator=(const MTcpTransportTask&) = delete;

  void start();
  void push_recv(std::shared_ptr<MTcpTransportChunk> chunk);
  void push_send(std::shared_ptr<MTcpTransportChunk> chunk);
  // Shuts the socket down first (so that threads blocked in the kernel return), joins both
  // threads, completes every queued chunk with -12 and closes the socket.
  void stop();
  // Shuts the socket down without closing it: every blocked and later transfer fails, and the
  // peer sees the lane end. Used when the lane's byte stream can no longer be trusted.
  void shutdown_socket();
  int socket() const;

 private:
  void recv_loop_();
  void send_loop_();
  int recv_all_(void* data, uint64_t length);
  int send_all_(const void* data, uint64_t length, MTcpLaneProgress& progress);
  int send_file_(int file_fd, uint64_t file_offset, uint64_t length, MTcpLaneProgress& progress);
  int send_mapped_(const MTcpTransportChunk& chunk, MTcpLaneProgress& progress);
  int send_mapped_file_(const void* data, int file_fd, uint64_t file_offset, uint64_t length,
                        MTcpLaneProgress& progress);
  void close_pipe_();

  const MTcpLaneBounds bounds_;

  mutable absl::Mutex socket_mu_;
  int socket_ ABSL_GUARDED_BY(socket_mu_);  // -1 once closed
  std::atomic<bool> stop_{false};
  std::thread recv_thread_;
  std::thread send_thread_;
  int pipe_[2] = {-1, -1};  // the send thread's, for send_mapped_file_; -1 until first used
  SendRoadChooser road_;    // the send thread's
  misc::BlockingQueue<std::shared_ptr<MTcpTransportChunk>> send_queue_;
  misc::BlockingQueue<std::shared_ptr<MTcpTransportChunk>> recv_queue_;
};

// The bulk-data link of one MTCP channel: conn_count parallel TCP lanes. One side listens and
// accepts the lanes, the other connects them; then either side can receive into a local tensor
// (recv) and send staged windows (enqueue_stage_window). A stage unit of the transfer lands on
// lane ((base + position) / unit) mod lanes_to_use on both ends.
//
// When a lane's byte stream can no longer be trusted (a socket error or an early end on a lane, a
// lane whose peer took or sent too few bytes within its bound (MTcpLaneBounds), a request that
// could not post all its chunks, a segment that could not be written) the transport
// fails as a whole: it is marked closed, every lane socket is shut down (so the peer's lanes end
// too and nothing can read stale bytes later), queued requests are rejected and later recv calls
// are refused. A failed transport stays failed: the listening side accepts its lanes once and then
// closes its listener, so a peer that reconnects is refused and never revives it. The engine then
// drops the channel. Failures that leave every lane in step (a device copy error after the bytes
// were read) fail only their request.
//
// Threads: the loop thread (lane set-up, then the receive loop), the staged send thread, the H2D
// consumer (after the first GPU request) and two per lane. Created through std::make_shared.
class MTcpTransport : public std::enable_shared_from_this<MTcpTransport> {
 public:
  struct StageSendSegment {
    void* data = nullptr;
    uint64_t bytes = 0;
    // The same bytes in a file, sent as its pages when `file_fd` is not -1, through `data` when
    // `file_mapped` (see MTcpTransportChunk); `on_done` runs once the lane is done with them.
    int file_fd = -1;
    uint64_t file_offset = 0;
    bool file_mapped = false;
    uint32_t window_index = 0;
    uint32_t segment_index = 0;
    uint64_t offset = 0;  // in the tensor being sent; selects the lane
    uint64_t credit_bytes = 0;
    std::function<void(int32_t)> on_done;
  };
  struct StageSendWindow {
    std::string request_id;
    uint32_t window_index = 0;
    uint64_t total_bytes = 0;  // of the whole transfer: decides lanes_to_use
    uint8_t last = 0;
    uint64_t stage_unit = 0;  // 0: the stager's unit, then the pool's chunk size
    std::vector<StageSendSegment> segments;
    std::shared_ptr<std::atomic<int32_t>> pending;
    std::function<void()> on_complete;
  };

  // A request needing more stage units than this is refused (a peer-proposed unit too small).
  static constexpr uint64_t kMaxUnitsPerRequest = uint64_t{1} << 20;
  // Host receive chunks and send chunks are at most this long; larger units are split in order on
  // their lane.
  static constexpr uint64_t kMaxLaneChunkBytes = uint64_t{64} << 20;

  // Non-null pointers are preconditions. A lane count outside 2..64 (the configuration refuses
  // such counts at load time) gives a transport that has failed from the start: listen refuses,
  // connect leaves it closed, and everything queued fails. Prepares the GPU receive buffer before
  // returning (waits while pinned memory is short, warning every minute).
  MTcpTransport(int conn_count, std::shared_ptr<engine::MemoryStager> second_stager,
                std::shared_ptr<engine::MemoryStager> stager,
                std::shared_ptr<common::memory::PinnedBufferPool> pool, int buffers_per_flow);
  ~MTcpTransport();
  MTcpTransport(const MTcpTransport&) = delete;
  MTcpTransport& operator=(const MTcpTransport&) = delete;

  // The lane count the connect exchange agreed on, which comes from the peer: InvalidArgument
  // outside 2..64, FailedPrecondition once listen or connect has been called; the count is then
  // unchanged.
  absl::Status set_conn_count(int conn_count);
  // IP type-of-service of lane sockets; 0 or less leaves it unset. Set before listen/connect.
  void set_tos(int tos) { tos_ = tos; }
  // How long each lane may wait on the peer (MTcpLaneProgress); a bound below 1 ms is raised to
  // it. Set before listen/connect. A chunk that times out fails the whole transport.
  void set_lane_bounds(MTcpLaneBounds bounds);

  // Listening side: only lanes from this IPv4 address (dotted text) are taken; others are
  // closed at once. Empty: any address. Set before listen.
  void set_allowed_peer(const std::string& ipv4) { allowed_peer_ = ipv4; }
  // Listening side: 0 on success (the bound port written back), -2 on failure.
  int listen(const std::string& host, uint16_t* port);
  // Connecting side: always 0; lane failures show up as a closed transport. A lane that cannot
  // connect first fails the queued reads with its connect's error.
  int connect(const std::string& host, uint16_t port, int connect_attempts);

  // Queues a read; -2 (request untouched) when the transport is closed. Every queued request is
  // completed exactly once. A read into host memory with no read queued before it is issued to the
  // lanes from this call (never waiting for the loop thread); the others from the loop thread.
  int recv(std::shared_ptr<ReadRequest> request);
  // Every segment's on_done and the window's on_complete run exactly once (the window's after its
  // last segment's): from this call (a refused window, or a completion this call reaps) or from
  // the staged send thread, which takes the windows in order and reports each sent segment once
  // its lane has written it. Never blocks on the lanes.
  void enqueue_stage_window(StageSendWindow window);
  void release_gpu_receive_buffer();
  // Fails the whole transport (lane sockets shut down, queued reads rejected, later recv refused)
  // when its byte streams can no longer be trusted: for example a transfer the peer announced
  // that will never be sent in full.
  void fail(const std::string& reason) { fail_transport_(reason); }
  // Why the transport failed (the first reason given), empty when it has not or when it was
  // closed by its own end rather than failed.
  std::string failure_reason() const;

  bool ready() const { return ready_.load(); }
  bool closed() const { return closed_.load(); }
  int conn_count() const { return conn_count_; }

  // Lanes one transfer of total_bytes spreads over (the same rule on both ends).
  static uint32_t lanes_to_use(uint64_t total_bytes, uint64_t unit, int conn_count,
                               int buffers_per_flow);

 private:
  struct RecvRequestState;
  struct RecvSlotState {
    uint64_t gpu_address = 0;
    uint64_t bytes = 0;
    int32_t device = 0;
    uint64_t chunk_index = 0;
    std::shared_ptr<RecvRequestState> request;
    int32_t status = 0;
  };

  int setup_socket_(int fd);
  std::shared_ptr<MTcpTransportTask> lane_(int index);
  void close_listener_();
  void server_loop_(int listen_fd);
  void client_loop_();
  void recv_loop_();
  void issue_request_(const std::shared_ptr<ReadRequest>& request);
  void fail_transport_(const std::string& reason);
  void reject_queued_requests_();
  void fail_queued_requests_(const absl::Status& status);
  void prepare_gpu_receive_buffer_at_construction_();
  absl::Status prepare_gpu_receive_buffer_();
  void start_h2d_consumer_if_needed_();
  absl::StatusOr<int> acquire_receive_slot_();
  void on_recv_chunk_complete_(int slot, int32_t status);
  void h2d_consumer_loop_();
  uint64_t stage_unit_(uint64_t proposed);

  void start_staged_thread_();
  void staged_send_loop_();
  void process_stage_window_(const std::shared_ptr<StageSendWindow>& window);

  // The listener on the listening side, -1 when there is none. Set by listen before the loop
  // thread starts; closed by the loop thread once the lanes are accepted (or by the destructor).
  absl::Mutex listen_mu_;
  int listen_socket_ ABSL_GUARDED_BY(listen_mu_) = -1;
  int conn_count_;
  int connect_attempts_ = 10;
  std::string allowed_peer_;
  MTcpLaneBounds lane_bounds_;  // set before the loop thread starts
  sockaddr_in address_{};
  std::atomic<int> tos_{0};
  const int buffers_per_flow_;
  const std::shared_ptr<engine::MemoryStager> stager_;
  const std::shared_ptr<engine::MemoryStager> second_stager_;
  const std::shared_ptr<common::memory::PinnedBufferPool> pool_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  mutable absl::Mutex failure_mu_;
  std::string failure_reason_ ABSL_GUARDED_BY(failure_mu_);
  std::atomic<bool> ready_{false};
  std::atomic<bool> started_{false};  // listen or connect was called

  absl::Mutex lanes_mu_;  // the lane table; lane calls run on copies, outside it
  std::shared_ptr<MTcpTransportTask> lanes_[base::kMaxTcpConns] ABSL_GUARDED_BY(lanes_mu_);

  misc::BlockingQueue<std::shared_ptr<ReadRequest>> read_queue_;
  // Held by the loop thread while a read is taken from the queue and issued to the lanes.
  absl::Mutex issue_mu_;
  std::thread loop_thread_;

  // GPU receive path. The buffer object is fixed at construction; preparing and releasing its
  // memory is serialised by buffer_mu_.
  const std::shared_ptr<common::memory::StreamingPinnedBuffer> gpu_buffer_;
  absl::Mutex buffer_mu_;  // serialises preparing/releasing the buffer and starting the consumer
  std::atomic<bool> buffer_ready_{false};
  std::atomic<bool> consumer_started_{false};
  bool consumer_running_ ABSL_GUARDED_BY(buffer_mu_) = false;
  std::thread h2d_thread_ ABSL_GUARDED_BY(buffer_mu_);
  absl::Mutex slot_mu_;
  std::vector<RecvSlotState> slots_ ABSL_GUARDED_BY(slot_mu_);

  // Staged send path. A segment handed to a lane is finished by its completion record, which
  // the staged send thread runs once the chunk's result is ready (it polls, never waits on one
  // chunk); records run outside pending_mu_, so a record may enqueue the next window.
  struct PendingSendCompletion {
    std::future<MTcpTransportChunkResult> result;
    std::function<void(const MTcpTransportChunkResult&)> callback;
  };
  void poll_send_completions_();
  void fail_send_completions_();
  bool has_pending_send_completions_();

  misc::BlockingQueue<std::shared_ptr<StageSendWindow>> window_queue_;
  absl::Mutex pending_mu_;
  std::vector<PendingSendCompletion> pending_ ABSL_GUARDED_BY(pending_mu_);
  std::thread staged_thread_;
  std::atomic<bool> staged_started_{false};
};

}  // namespace marrowgate::communicator::transport

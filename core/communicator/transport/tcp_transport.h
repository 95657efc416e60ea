#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/wait_clock.h"
#include "core/communicator/transport/transport_message.h"

namespace marrowgate::communicator::transport {

class TcpTransport;

// Callback of a control connection: receive (readable) or close (error, hang-up, peer shutdown).
// A non-zero result is logged; the connection stays registered until it is closed.
using TcpCallback = std::function<int(std::shared_ptr<TcpTransport>)>;

// How the connections of a context cut their stream into messages: `header_size` header bytes,
// then the payload bytes that `payload_size` reads from the header. `payload_size` answers 0 for
// a header the receiver refuses (its size out of bounds): the receive callback then runs on the
// header alone, so a size from a peer sizes nothing before the receiver has bounded it.
struct TcpFraming {
  uint32_t header_size = 0;
  std::function<uint64_t(const uint8_t* header)> payload_size;
};

// "0x" + the mask in hex (at least four digits) + " [" + the names of its known bits + "]".
std::string epoll_events_text(uint32_t events);

namespace internal {
// The epoll set of a context's connections and the table that maps epoll user data to live
// transports. Shared by the context and its transports, so a transport may outlive its context
// (closing it then only removes it from this set).
struct TransportSet;
}  // namespace internal

// One connected IPv4 TCP control connection. Always owned by shared pointers (`create`).
// Thread-safe: sends are serialised by the send mutex so messages never interleave; reads by the
// receive mutex. Callbacks run on the owning context's event-loop thread; `close` may be called
// from any thread, including from inside a callback. A read or write that fails or ends part-way
// shuts the socket down, so no half message is ever followed by another on the same stream; the
// event loop then reports the hang-up to the close callback.
// On a framed context (`TcpContext::set_framing`) the event loop reads only what has arrived into
// the connection's buffer and runs the receive callback once a whole message is there; the
// callback's `recv` calls take it from that buffer, and a message still partial at the receive
// timeout has the callback run once more, its `recv` failing, before the stream is shut down.
class TcpTransport : public std::enable_shared_from_this<TcpTransport> {
 public:
  // Wraps a connected socket (which the transport then owns) and registers it with the set.
  // An accepted one counts against its context's bound of accepted connections until closed.
  static std::shared_ptr<TcpTransport> create(std::shared_ptr<internal::TransportSet> set, int fd,
                                              const struct sockaddr_in& peer, bool accepted);

  struct Passkey {};
  TcpTransport(Passkey, std::shared_ptr<internal::TransportSet> set, int fd,
               const struct sockaddr_in& peer);
  ~TcpTransport();
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  void set_recv_callback(TcpCallback callback);
  void set_close_callback(TcpCallback callback);

  // Writes the header, then the payload, under the send mutex. 0, or -2 (and the connection is
  // shut down) when a write fails or times out.
  int send_message(const std::shared_ptr<TransportMessage>& message);

  // Reads exactly `length` bytes under the receive mutex, within the context's receive timeout
  // (framed: the next bytes of the received message). 0, or -2 (and the connection is shut down)
  // when the peer closes first, the read fails or the bytes do not all arrive in time (framed:
  // the message holds fewer).
  int recv(void* buffer, int64_t length);

  // Shuts the stream down without closing the transport: the peer sees the end and the event
  // loop reports the hang-up to the close callback. For a receiver that finds the stream broken
  // (for example a header it will not accept).
  void shutdown() { shutdown_stream_(); }

  // Leaves the event loop, clears both callbacks and closes the socket. Idempotent; returns 0.
  int close();
  bool is_closed() const;

  std::string peer_endpoint() const;
  std::string local_endpoint() const;
  int fd() const;

  // Runs the callback that fits the epoll event mask (close wins over receive). Returns the
  // callback's result, or 1 when nothing ran.
  int process_event(uint32_t events);

 private:
  friend class TcpContext;
  int run_callback_(bool close_callback);
  void shutdown_stream_();
  // Framed: reads what has arrived of the message and runs the receive callback once it is whole.
  int receive_framed_();
  int fill_inbox_(int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(recv_mu_);
  bool inbox_whole_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(recv_mu_);
  void reset_inbox_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(recv_mu_);
  // Framed: drops the connection when its message is still partial `timeout` after it began.
  void expire_partial_(absl::Time now, absl::Duration timeout);
  // Stops counting against the context's bound of accepted connections and its source's share
  // (once).
  void uncount_();
  // Uncounts and shuts the stream down: the hang-up then runs the close callback.
  void evict_();
  // An accepted connection's first message is whole: from now on it is no longer closed for want
  // of one; it is closed or displaced only once idle (once). Counts as activity.
  void mark_proven_();
  // Records that a message was finished on the stream (received whole or sent; unframed: bytes
  // received) at the set's clock's now. The bytes of a message not whole yet are not recorded.
  void touch_();
  absl::Time active_at_() const;
  // Whether a proven connection is at work although its stream may be quiet: a callback or a
  // send running, a whole message waiting unread, or work under way that its owner reports. A
  // message begun and not whole is not work.
  bool at_work_();
  // Whether the first message has arrived whole, read into the inbox or still in the socket
  // (unframed: any byte); kBeingRead while another thread reads the connection.
  enum class FirstMessage { kMissing, kArrived, kBeingRead };
  FirstMessage first_message_();
  // Whether the inbox and the socket together hold the current message whole (unframed: any
  // byte waits).
  bool whole_message_arrived_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(recv_mu_);

  const std::shared_ptr<internal::TransportSet> set_;
  const struct sockaddr_in peer_addr_;
  struct sockaddr_in local_addr_ = {};
  uint64_t id_ = 0;        // key in the set's table; written once by create
  bool accepted_ = false;  // accepted by a listener; written once by create
  uint32_t source_ = 0;    // accepted: the source its share is counted under; written by create
  std::atomic<bool> counted_{false};  // counted in the set's accepted connections
  // Accepted: when the stream last finished a message (see touch_), or when it was accepted (the
  // set's clock, in Unix nanoseconds).
  std::atomic<int64_t> active_ns_{0};
  std::atomic<int> in_use_{0};  // callbacks and sends running
  // Accepted, and its first message has arrived whole since (unframed: its first bytes).
  std::atomic<bool> proven_{false};
  std::shared_ptr<const TcpFraming> framing_;  // null: unframed; written once by create

  mutable absl::Mutex state_mu_;
  int fd_ ABSL_GUARDED_BY(state_mu_);  // -1 once closed
  bool open_ ABSL_GUARDED_BY(state_mu_) = true;
  TcpCallback recv_callback_ ABSL_GUARDED_BY(state_mu_);
  TcpCallback close_callback_ ABSL_GUARDED_BY(state_mu_);

  // One whole message write and one whole exact read, each under its own mutex. A single I/O
  // mutex for both would deadlock two peers that send large messages to each other at once:
  // each sender holds the mutex while blocked on a full socket, so neither event loop can take
  // it to read and drain the other's message. Senders still never interleave (send_mu_).
  absl::Mutex send_mu_;  // held for one whole message write
  absl::Mutex recv_mu_;  // held for one whole exact read

  // Framed: the bytes received of the message, which `recv` hands out in order.
  std::vector<uint8_t> inbox_ ABSL_GUARDED_BY(recv_mu_);
  size_t inbox_expected_ ABSL_GUARDED_BY(recv_mu_) = 0;   // its header, then header and payload
  size_t inbox_filled_ ABSL_GUARDED_BY(recv_mu_) = 0;     // bytes received
  size_t inbox_taken_ ABSL_GUARDED_BY(recv_mu_) = 0;      // bytes handed out by recv
  bool inbox_sized_ ABSL_GUARDED_BY(recv_mu_) = false;    // the header is whole and bounded
  bool inbox_expired_ ABSL_GUARDED_BY(recv_mu_) = false;  // partial at the receive timeout
  absl::Time inbox_since_ ABSL_GUARDED_BY(recv_mu_);      // when its first byte arrived
};

// An epoll-driven endpoint: listens and accepts (after `open`), connects out, and dispatches the
// socket events of all its connections from one event-loop thread. The event loop runs from
// construction; the accept thread from `open`. The destructor stops and joins both.
class TcpContext {
 public:
  TcpContext();
  ~TcpContext();
  TcpContext(const TcpContext&) = delete;
  TcpContext& operator=(const TcpContext&) = delete;

  // Seconds; bounds a blocking connect and every later send of a connection of this context,
  // and sets the receive timeout to the same.
  void set_connect_timeout(int seconds);
  int connect_timeout() const { return connect_timeout_sec_; }
  // Bounds one whole read of a message part (`TcpTransport::recv`) on any connection of this
  // context: the event loop reads on one thread, so a peer that stops part-way would otherwise
  // hold every other connection's messages. Framed, it bounds how long a message may stay
  // partial (from its first byte) before its connection is dropped. It also bounds how long after
  // its acceptance a connection may go without completing its first message (unframed: without
  // sending anything) before it is shut down. 10 s until set.
  void set_receive_timeout(absl::Duration timeout);
  void set_reuse_port(bool on) { reuse_port_ = on; }
  // The most accepted connections open at once. At the bound, the oldest accepted connection
  // that has not completed its first message yet (unframed: that has sent nothing) is shut down
  // to make room for a new one, whatever part of a message it has sent; when every one has
  // completed one, the one idle longest (the one that has gone longest without finishing a
  // message) is shut down instead; when none is idle, new ones are accepted and closed at once.
  // Idle: not at work, that is no callback or send running, no whole message waiting unread and
  // no work under way that the work check reports. A message begun and not whole is not work,
  // and its bytes are not activity: a peer holds its place by finishing messages, not by keeping
  // one begun. No single source address holds more than a quarter of the bound (4 places at
  // least, the whole bound when it is smaller): a newcomer from a source at its share makes room
  // among that source's connections in the same order, or is closed. Every loopback address,
  // and the address the connection was made to, count as one source, this host. 0 (the
  // default): half the descriptors the process budget keeps back for connections, loads and
  // files, within [16, 1024]. Apart from the bound, an accepted connection that has not
  // completed its first message within the receive timeout of its acceptance is shut down, and
  // so is one idle for the idle timeout.
  void set_max_accepted_connections(int n) { max_accepted_ = n; }
  // How long after its last whole message an accepted connection that has completed one may stay
  // idle (see above, a message begun or not) before it is shut down; its peer reconnects when it
  // next has a request. 60 s until set: far past the gaps between the reads of one load, so that
  // a peer at work keeps its connection (and what the owner keeps with it, such as a channel's
  // lanes), while one that has stopped gives its place back within a minute even when no
  // newcomer asks for it.
  void set_idle_timeout(absl::Duration timeout);
  // Whether the owner has work under way for an accepted connection whose stream may be quiet
  // (a transfer that one of its messages began and that other connections carry): such a
  // connection is not idle. Runs on the accept and event-loop threads with no lock of the context
  // held; it must be quick and must not wait on either thread. None until set.
  using WorkCheck = std::function<bool(const std::shared_ptr<TcpTransport>&)>;
  void set_work_check(WorkCheck check);
  // Frames every connection made or accepted after this call (see TcpFraming and TcpTransport).
  // Without it a receive callback runs on every readable event and its `recv` waits on the socket.
  void set_framing(TcpFraming framing);
  // The time source of the receive timeout of framed connections and of accepted connections
  // that have not completed a first message; the monotonic clock until set.
  // The clock must outlive the context.
  void set_clock(const common::memory::IWaitClock* clock);

  // Binds host:port (port 0 picks one), listens and starts accepting; `on_accept` runs on the
  // accept thread for every accepted connection. 0, -2 on socket failures, or the epoll result.
  // On -2, `os_error` (when given) is the errno of the call that failed, or 0 for a host that is
  // not a numeric IPv4 address. May be called once.
  int open(const std::string& host, uint16_t port, TcpCallback on_accept, int* os_error = nullptr);

  // Blocking connect to a numeric IPv4 host; the new connection is registered with this context.
  absl::StatusOr<std::shared_ptr<TcpTransport>> connect(const std::string& host, uint16_t port);

  int add_transport(const std::shared_ptr<TcpTransport>& transport);
  int remove_transport(const std::shared_ptr<TcpTransport>& transport);

  std::string local_address() const;
  uint16_t local_port() const;

 private:
  static constexpr int kAcceptStallPauseMs = 100;
  static constexpr uint64_t kMinAcceptedConnections = 16;
  static constexpr uint64_t kMaxAcceptedConnections = 1024;
  static constexpr int kMinSourceShare = 4;
  // Candidates looked at for one newcomer's idle place: the largest share, so that an idle
  // connection of a source is found however many of the others are at work (a flood whose
  // requests wait for the event loop; at 64 looks one newcomer in thirty was refused with idle
  // places left), while no newcomer costs the accept thread a walk of the whole table.
  static constexpr int kMaxIdleLooks = static_cast<int>(kMaxAcceptedConnections / 4);
  // Entries of the idle index corrected for one newcomer (see evict_an_idle_connection_): enough
  // for every entry of the largest bound once.
  static constexpr int kMaxIdleCorrections = static_cast<int>(kMaxAcceptedConnections);

  void listen_event_loop_();
  // Accepts (or refuses) one pending connection. False when the accept failed and the pending
  // connection is still queued, so that the loop must pause before it looks again.
  bool do_accept_();
  // Out of descriptors: frees the spare, accepts the pending connection, closes it and takes the
  // spare back. False when there is no spare or the accept still fails.
  bool refuse_pending_with_spare_();
  int max_accepted_connections_() const;
  // Makes room for `newcomer` among the accepted connections of `source` (all of them when
  // none): shuts down the oldest that has not completed its first message, or else the one idle
  // longest. False when neither is found. `crowded` says what is full, for the log.
  bool make_room_(const struct sockaddr_in& newcomer, std::optional<uint32_t> source,
                  const std::string& crowded);
  bool evict_an_unproven_connection_(const struct sockaddr_in& newcomer,
                                     std::optional<uint32_t> source, const std::string& crowded);
  bool evict_an_idle_connection_(const struct sockaddr_in& newcomer, std::optional<uint32_t> source,
                                 const std::string& crowded);
  void event_loop_();
  void expire_partial_messages_();
  void close_unproven_connections_();
  void close_idle_connections_();

  const std::shared_ptr<internal::TransportSet> set_;
  int listen_epoll_ = -1;
  int wake_fd_ = -1;    // eventfd in both epolls: lets the destructor end the waits at once
  int listen_fd_ = -1;  // -1: not listening
  int spare_fd_ = -1;   // /dev/null, held from `open` on; used by the accept thread only
  struct sockaddr_in listen_addr_ = {};
  TcpCallback on_accept_;
  std::atomic<int> connect_timeout_sec_{10};
  std::atomic<bool> reuse_port_{true};
  std::atomic<int> max_accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::thread event_thread_;
};

}  // namespace marrowgate::communicator::transport

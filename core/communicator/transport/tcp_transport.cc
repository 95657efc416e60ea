#include "core/communicator/transport/tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "core/common/descriptor_budget.h"
#include "core/communicator/misc/utils.h"
#include "glog/logging.h"

// Result-check warning: the source path without extension, the line and the result.
#define MG_TCP_RES_WARNING(res) \
  LOG(WARNING) << "core/communicator/transport/tcp_transport:" << __LINE__ << " res=" << (res)

namespace marrowgate::communicator::transport {
namespace internal {

using WorkCheck = TcpContext::WorkCheck;

// An unproven accepted connection: when it was accepted and its source.
struct Unproven {
  absl::Time since;
  uint32_t source = 0;
};

// A proven accepted connection's entry in the quiet index.
struct Quiet {
  absl::Time at;  // its last whole message when indexed (see TcpTransport::touch_)
  uint64_t id = 0;
  uint32_t source = 0;
  bool operator<(const Quiet& other) const {
    return at != other.at ? at < other.at : id < other.id;
  }
};

struct TransportSet {
  TransportSet() : epfd(epoll_create1(EPOLL_CLOEXEC)) {
    PCHECK(epfd >= 0) << "failed to create the transport epoll";
  }
  ~TransportSet() { ::close(epfd); }

  int add(const std::shared_ptr<TcpTransport>& transport, uint64_t id, int fd) {
    {
      absl::MutexLock lock(&mu);
      table[id] = transport;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
    ev.data.u64 = id;
    const int ret = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    if (ret != 0) LOG(WARNING) << "failed to add epoll: ret=" << ret;
    return ret;
  }

  int remove(uint64_t id, int fd) {
    {
      absl::MutexLock lock(&mu);
      table.erase(id);
      partial.erase(id);
      unproven.erase(id);
      drop_quiet_locked(id);
    }
    const int ret = epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    if (ret != 0) LOG(WARNING) << "failed to delete listen epoll: ret=" << ret;
    return ret;
  }

  std::shared_ptr<TcpTransport> lookup(uint64_t id) {
    absl::MutexLock lock(&mu);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second.lock();
  }

  uint64_t next_id() {
    absl::MutexLock lock(&mu);
    return next++;
  }

  std::shared_ptr<const TcpFraming> current_framing() {
    absl::MutexLock lock(&mu);
    return framing;
  }

  void set_partial(uint64_t id, bool is_partial) {
    absl::MutexLock lock(&mu);
    if (is_partial) {
      partial.insert(id);
    } else {
      partial.erase(id);
    }
  }

  std::vector<uint64_t> partial_ids() {
    absl::MutexLock lock(&mu);
    return std::vector<uint64_t>(partial.begin(), partial.end());
  }

  void set_unproven(uint64_t id, const Unproven& entry) {
    absl::MutexLock lock(&mu);
    unproven.insert_or_assign(id, entry);
  }

  // The connection's first message is whole: it leaves the unproven ones for the quiet index.
  void prove(uint64_t id, uint32_t source, absl::Time active) {
    absl::MutexLock lock(&mu);
    unproven.erase(id);
    set_quiet_locked(Quiet{active, id, source});
  }

  // Takes the unproven connections accepted at `cutoff` or before. Ids grow with acceptance, and
  // so do their times: the walk stops at the first one that may still wait.
  std::vector<std::pair<uint64_t, Unproven>> take_unproven_until(absl::Time cutoff) {
    std::vector<std::pair<uint64_t, Unproven>> out;
    absl::MutexLock lock(&mu);
    while (!unproven.empty() && unproven.begin()->second.since <= cutoff) {
      out.push_back(*unproven.begin());
      unproven.erase(unproven.begin());
    }
    return out;
  }

  // The oldest unproven connection (of `source`, when given), taken out of the table.
  std::optional<std::pair<uint64_t, Unproven>> take_oldest_unproven(
      std::optional<uint32_t> source) {
    absl::MutexLock lock(&mu);
    for (auto it = unproven.begin(); it != unproven.end(); ++it) {
      if (source.has_value() && it->second.source != *source) continue;
      const std::pair<uint64_t, Unproven> oldest = *it;
      unproven.erase(it);
      return oldest;
    }
    return std::nullopt;
  }

  // The quiet index holds every proven accepted connection under the time of its last whole
  // message when it was last indexed. A message moves a transport's own time only (no lock on the
  // hot path), so an entry's time is a lower bound: whoever takes an entry compares it with the
  // transport's time and files it again when it has moved.
  void set_quiet(const Quiet& entry) {
    absl::MutexLock lock(&mu);
    set_quiet_locked(entry);
  }

  // Takes the entries indexed at `cutoff` or before, oldest first.
  std::vector<Quiet> take_quiet_until(absl::Time cutoff) {
    std::vector<Quiet> out;
    absl::MutexLock lock(&mu);
    while (!quiet.empty() && quiet.begin()->at <= cutoff) {
      out.push_back(*quiet.begin());
      drop_quiet_locked(quiet.begin()->id);
    }
    return out;
  }

  // The entry indexed earliest (of `source`, when given), taken out of the index.
  std::optional<Quiet> take_quietest(std::optional<uint32_t> source) {
    absl::MutexLock lock(&mu);
    for (const Quiet& entry : quiet) {
      if (source.has_value() && entry.source != *source) continue;
      const Quiet found = entry;
      drop_quiet_locked(found.id);
      return found;
    }
    return std::nullopt;
  }

  // Accepted connections open per source.
  int source_count(uint32_t source) {
    absl::MutexLock lock(&mu);
    auto it = per_source.find(source);
    return it == per_source.end() ? 0 : it->second;
  }
  void count_source(uint32_t source, int delta) {
    absl::MutexLock lock(&mu);
    int& count = per_source[source];
    count += delta;
    if (count <= 0) per_source.erase(source);
  }

  WorkCheck current_work_check() {
    absl::MutexLock lock(&mu);
    return work_check;
  }

  absl::Time now() const { return clock.load()->now(); }

  void set_quiet_locked(const Quiet& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    drop_quiet_locked(entry.id);
    quiet.insert(entry);
    quiet_by_id.emplace(entry.id, entry);
  }
  void drop_quiet_locked(uint64_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = quiet_by_id.find(id);
    if (it == quiet_by_id.end()) return;
    quiet.erase(it->second);
    quiet_by_id.erase(it);
  }

  const int epfd;
  // Accepted connections not closed yet; bounded by the context (`do_accept_`).
  std::atomic<int> accepted{0};
  // Bounds one whole `TcpTransport::recv` of any connection of the set (framed: how long a
  // message may stay partial).
  std::atomic<int64_t> receive_timeout_ms{10000};
  // How long a proven accepted connection may stay idle.
  std::atomic<int64_t> idle_timeout_ms{60000};
  std::atomic<const common::memory::IWaitClock*> clock{&common::memory::IWaitClock::real()};
  absl::Mutex mu;
  absl::flat_hash_map<uint64_t, std::weak_ptr<TcpTransport>> table ABSL_GUARDED_BY(mu);
  uint64_t next ABSL_GUARDED_BY(mu) = 1;
  std::shared_ptr<const TcpFraming> framing ABSL_GUARDED_BY(mu);  // given to new transports
  // Framed transports whose message has begun and is not whole yet.
  absl::flat_hash_set<uint64_t> partial ABSL_GUARDED_BY(mu);
  // Accepted transports that have not completed their first message yet (unframed: that have
  // sent nothing), by id (so oldest first), with when each was accepted.
  std::map<uint64_t, Unproven> unproven ABSL_GUARDED_BY(mu);
  // Proven accepted transports, least recently active first (see set_quiet), and by id.
  std::set<Quiet> quiet ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<uint64_t, Quiet> quiet_by_id ABSL_GUARDED_BY(mu);
  // Accepted transports counted against the bound, per source (see source_of).
  absl::flat_hash_map<uint32_t, int> per_source ABSL_GUARDED_BY(mu);
  WorkCheck work_check ABSL_GUARDED_BY(mu);
};

}  // namespace internal

namespace {

constexpr uint64_t kWakeData = ~uint64_t{0};

std::string endpoint_text(const struct sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr) {
    std::snprintf(text, sizeof(text), "0.0.0.0");
  }
  return absl::StrFormat("%s:%d", text, ntohs(addr.sin_port));
}

// The source whose share of the bound a connection from `peer` to `local` counts against, as a
// host-order IPv4 address. Every loopback address, and the address the connection was made to,
// are this host (INADDR_LOOPBACK): a local process that binds another loopback address for each
// of its connections is still one source.
uint32_t source_of(const struct sockaddr_in& peer, const struct sockaddr_in& local) {
  const uint32_t address = ntohl(peer.sin_addr.s_addr);
  if ((address >> 24) == 127 || peer.sin_addr.s_addr == local.sin_addr.s_addr) {
    return INADDR_LOOPBACK;
  }
  return address;
}

std::string source_text(uint32_t source) {
  if (source == INADDR_LOOPBACK) return "this host";
  struct sockaddr_in addr = {};
  addr.sin_addr.s_addr = htonl(source);
  const std::string endpoint = endpoint_text(addr);
  return endpoint.substr(0, endpoint.rfind(':'));
}

// Counts a callback or a send as running on a connection while it lives.
class InUse {
 public:
  explicit InUse(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~InUse() { count_.fetch_sub(1); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  std::atomic<int>& count_;
};

void set_tcp_options(int fd, int send_timeout_sec) {
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    LOG(WARNING) << "failed to set TCP_NODELAY";
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one)) != 0) {
    LOG(WARNING) << "failed to set TCP_QUICKACK";
  }
  // Every send of a control connection is bounded, accepted ones too: replies are sent from the
  // event loop, and a peer that stops reading would otherwise block it, and every connection of
  // the context, for ever. A send that times out fails and shuts the connection down.
  struct timeval tv = {send_timeout_sec, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    LOG(WARNING) << "failed to set SO_SNDTIMEO";
  }
}

// Sends exactly `length` bytes. 0 or -2. An interrupted call is retried rather than ending the
// message part-way (a signal would otherwise cost a healthy connection its stream), and
// MSG_NOSIGNAL makes a peer that went away an error of this send, not a SIGPIPE that ends a
// process that has not ignored it.
int write_all(int fd, const uint8_t* data, int64_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -2;
    data += n;
    length -= n;
  }
  return 0;
}

// Receives exactly `length` bytes before `timeout_ms` has passed. 0 or -2; `*timed_out` tells a
// peer that stopped part-way from one that closed or failed. The socket stays blocking: each
// call only asks for what is there and waits for more with its own bound, so one peer that sends
// part of a message and goes quiet holds the context's event loop (and every other connection
// on it) for at most the bound, never until TCP gives up.
int read_all(int fd, uint8_t* data, int64_t length, int64_t timeout_ms, bool* timed_out) {
  *timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (length > 0) {
    const ssize_t n = ::recv(fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= n;
      continue;
    }
    if (n == 0) return -2;
    if (errno == EINTR) continue;  // as in write_all
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      *timed_out = true;
      return -2;
    }
    struct pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30))) < 0 &&
        errno != EINTR) {
      return -2;
    }
  }
  return 0;
}

}  // namespace

std::string epoll_events_text(uint32_t events) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{EPOLLIN, "EPOLLIN"},           {EPOLLPRI, "EPOLLPRI"},
                {EPOLLOUT, "EPOLLOUT"},         {EPOLLERR, "EPOLLERR"},
                {EPOLLHUP, "EPOLLHUP"},         {EPOLLRDHUP, "EPOLLRDHUP"},
                {EPOLLONESHOT, "EPOLLONESHOT"}, {static_cast<uint32_t>(EPOLLET), "EPOLLET"}};
  std::string out = absl::StrFormat("0x%04x [", events);
  bool first = true;
  for (const auto& name : kNames) {
    if ((events & name.bit) == 0) continue;
    if (!first) out += " | ";
    out += name.name;
    first = false;
  }
  out += "]";
  return out;
}

// ---- TcpTransport ----

std::shared_ptr<TcpTransport> TcpTransport::create(std::shared_ptr<internal::TransportSet> set,
                                                   int fd, const struct sockaddr_in& peer,
                                                   bool accepted) {
  auto transport = std::make_shared<TcpTransport>(Passkey{}, std::move(set), fd, peer);
  transport->id_ = transport->set_->next_id();
  transport->framing_ = transport->set_->current_framing();
  if (accepted) {
    transport->accepted_ = true;
    transport->source_ = source_of(peer, transport->local_addr_);
    transport->counted_.store(true);
    transport->set_->accepted.fetch_add(1);
    transport->set_->count_source(transport->source_, 1);
    transport->touch_();
    // Before the socket is watched: its first bytes may be read at once.
    transport->set_->set_unproven(transport->id_,
                                  internal::Unproven{transport->active_at_(), transport->source_});
  }
  const int ret = transport->set_->add(transport, transport->id_, fd);
  if (ret != 0) {
    LOG(WARNING) << "core/communicator/transport/tcp_transport:" << __LINE__ << " " << ret
                 << " failed to register transport";
  }
  return transport;
}

TcpTransport::TcpTransport(Passkey, std::shared_ptr<internal::TransportSet> set, int fd,
                           const struct sockaddr_in& peer)
    : set_(std::move(set)), peer_addr_(peer), fd_(fd) {
  // -1, not 0, means "no socket": 0 is a valid descriptor (standard input closed), and a check
  // on 0 would stop the process on a good accepted or connected socket.
  CHECK(fd >= 0) << "failed to init tcp transport";
  socklen_t len = sizeof(local_addr_);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local_addr_), &len) != 0) {
    LOG(WARNING) << "[TcpTransport::TcpTransport] getsockname failed for fd=" << fd;
    local_addr_ = {};
  }
}

TcpTransport::~TcpTransport() { close(); }

void TcpTransport::set_recv_callback(TcpCallback callback) {
  TcpCallback old;
  {
    absl::MutexLock lock(&state_mu_);
    if (!open_) return;
    old = std::exchange(recv_callback_, std::move(callback));
  }
}

void TcpTransport::set_close_callback(TcpCallback callback) {
  TcpCallback old;
  {
    absl::MutexLock lock(&state_mu_);
    if (!open_) return;
    old = std::exchange(close_callback_, std::move(callback));
  }
}

void TcpTransport::shutdown_stream_() {
  absl::MutexLock lock(&state_mu_);
  if (open_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int TcpTransport::send_message(const std::shared_ptr<TransportMessage>& message) {
  int res = -2;
  {
    const InUse sending(in_use_);
    absl::MutexLock lock(&send_mu_);
    const int fd = this->fd();
    if (fd >= 0 && message != nullptr) {
      res = write_all(fd, message->header(), message->header_size());
      if (res == 0) res = write_all(fd, message->payload(), message->payload_size());
    }
    touch_();
  }
  if (res != 0) {
    MG_TCP_RES_WARNING(res);
    shutdown_stream_();  // a half-written message must not be followed by another
  }
  return res;
}

int TcpTransport::recv(void* buffer, int64_t length) {
  int res = -2;
  bool timed_out = false;
  const int64_t timeout_ms = set_->receive_timeout_ms.load();
  {
    absl::MutexLock lock(&recv_mu_);
    const int fd = this->fd();
    if (fd >= 0 && framing_ != nullptr) {
      // The message is in the inbox already (or never will be): nothing waits on the socket.
      if (length <= 0) {
        res = 0;
      } else if (static_cast<uint64_t>(length) <= inbox_filled_ - inbox_taken_) {
        std::memcpy(buffer, inbox_.data() + inbox_taken_, static_cast<size_t>(length));
        inbox_taken_ += static_cast<size_t>(length);
        res = 0;
      } else {
        timed_out = inbox_expired_;
      }
    } else if (fd >= 0) {
      res = read_all(fd, static_cast<uint8_t*>(buffer), length, timeout_ms, &timed_out);
    }
  }
  if (res != 0) {
    if (timed_out) {
      LOG(WARNING) << "[TcpTransport::recv] " << length << " bytes from " << peer_endpoint()
                   << " did not arrive within " << timeout_ms << " ms; closing the connection";
    }
    MG_TCP_RES_WARNING(res);
    shutdown_stream_();  // the rest of a half-read message must never be taken for a header
  }
  return res;
}

// Framed receiving. One event loop serves every connection of a context, and it used to read
// each message whole with blocking reads: one stalled peer (a header and part of a payload, then
// nothing) stopped every peer's control traffic until its read timed out, and many such peers
// could stop it again and again. Now the loop only takes what has arrived, keeps it with the
// connection, and runs the callback when the message is whole; the loop drops a message that is
// still partial at the receive timeout (expire_partial_).
bool TcpTransport::inbox_whole_() const { return inbox_sized_ && inbox_filled_ == inbox_expected_; }

void TcpTransport::reset_inbox_() {
  if (inbox_filled_ > 0 && !inbox_whole_()) set_->set_partial(id_, false);
  inbox_.clear();
  if (inbox_.capacity() > TransportMessage::kMaxHeaderSize) inbox_.shrink_to_fit();
  inbox_expected_ = 0;
  inbox_filled_ = 0;
  inbox_taken_ = 0;
  inbox_sized_ = false;
  inbox_expired_ = false;
}

// Reads what has arrived of the message, up to its end, without waiting. 0, or -2 when the peer
// closed the stream or the read failed. The inbox grows with the bytes that arrive, not with the
// size a header announces: peers that stall many connections hold what they sent, no more.
int TcpTransport::fill_inbox_(int fd) {
  constexpr size_t kGrowth = 64 << 10;
  if (inbox_expected_ == 0) inbox_expected_ = framing_->header_size;
  // Read before the bytes are, so that a message never looks younger than it is.
  const absl::Time now = inbox_filled_ == 0 ? set_->now() : inbox_since_;
  while (!inbox_whole_()) {
    if (inbox_filled_ == inbox_.size()) {
      inbox_.resize(std::min(inbox_expected_, inbox_filled_ + kGrowth));
    }
    const ssize_t n =
        ::recv(fd, inbox_.data() + inbox_filled_, inbox_.size() - inbox_filled_, MSG_DONTWAIT);
    if (n > 0) {
      if (inbox_filled_ == 0) {
        inbox_since_ = now;
        set_->set_partial(id_, true);
      }
      inbox_filled_ += static_cast<size_t>(n);
      if (!inbox_sized_ && inbox_filled_ == inbox_expected_) {
        // Bounded by the framing; 0 (refused) leaves the header alone.
        inbox_expected_ += framing_->payload_size(inbox_.data());
        inbox_sized_ = true;
      }
      continue;
    }
    if (n == 0) return -2;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -2;
  }
  set_->set_partial(id_, false);
  return 0;
}

int TcpTransport::receive_framed_() {
  {
    absl::MutexLock lock(&state_mu_);
    if (!recv_callback_) return 1;  // the bytes wait in the socket, as the event repeats
  }
  {
    absl::MutexLock lock(&recv_mu_);
    const int fd = this->fd();
    if (fd < 0) return 1;
    if (fill_inbox_(fd) != 0) {
      MG_TCP_RES_WARNING(-2);
      reset_inbox_();      // the partly read message is discarded
      shutdown_stream_();  // and the hang-up runs the close callback
      return -2;
    }
    if (!inbox_whole_()) return 0;
  }
  mark_proven_();
  const int res = run_callback_(false);
  touch_();
  absl::MutexLock lock(&recv_mu_);
  reset_inbox_();
  return res;
}

void TcpTransport::expire_partial_(absl::Time now, absl::Duration timeout) {
  {
    absl::MutexLock lock(&recv_mu_);
    if (inbox_filled_ == 0 || inbox_whole_() || now - inbox_since_ < timeout) return;
    inbox_expired_ = true;
  }
  run_callback_(false);  // its recv finds the message short and says so
  shutdown_stream_();
  absl::MutexLock lock(&recv_mu_);
  reset_inbox_();
}

int TcpTransport::close() {
  TcpCallback recv_cb;
  TcpCallback close_cb;
  int fd = -1;
  {
    absl::MutexLock lock(&state_mu_);
    if (!open_) return 0;
    open_ = false;
    fd = fd_;
    recv_cb = std::move(recv_callback_);
    close_cb = std::move(close_callback_);
    recv_callback_ = nullptr;
    close_callback_ = nullptr;
    LOG(INFO) << "[TcpTransport::close] Closing transport " << endpoint_text(peer_addr_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // ends reads and writes in progress on other threads
  }
  if (fd >= 0) set_->remove(id_, fd);
  uncount_();
  {
    // Wait until no other thread uses the socket before the descriptor can be reused.
    absl::MutexLock send_lock(&send_mu_);
    absl::MutexLock recv_lock(&recv_mu_);
    absl::MutexLock lock(&state_mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  return 0;  // the callbacks are destroyed here, outside every lock
}

void TcpTransport::uncount_() {
  if (!counted_.exchange(false)) return;
  set_->accepted.fetch_sub(1);
  set_->count_source(source_, -1);
}

void TcpTransport::evict_() {
  uncount_();
  shutdown_stream_();
}

// Filed as active now, when its message is seen, not when it was accepted: under a flood the
// event loop and the accept thread see messages that waited in their sockets, and filed by their
// acceptance they came first among the idle, so that a newcomer spent its search on them.
void TcpTransport::mark_proven_() {
  if (!accepted_ || proven_.exchange(true)) return;
  touch_();
  set_->prove(id_, source_, active_at_());
}

void TcpTransport::touch_() {
  if (accepted_) active_ns_.store(absl::ToUnixNanos(set_->now()));
}

absl::Time TcpTransport::active_at_() const { return absl::FromUnixNanos(active_ns_.load()); }

// A quiet stream is not yet an idle connection: a whole message may wait for an event loop that
// runs behind a flood (in the socket, or in the inbox for the callback), a reply may be going
// out, or the owner may be serving a transfer that one of its messages began. A message begun is
// not work: connections that each kept the next message begun, finishing it under the receive
// timeout with the start of another, were never idle, and held every place of their source's
// share against every newcomer for as long as they cared to (a peer of this host was answered 0
// times in 40). Such a connection has its place by the time of its last whole message, as one
// that sends nothing between its messages does.
//
// Framed, the receive mutex is held only for moments (the event loop taking what has arrived, a
// callback's copy out of the inbox, another thread's look like this one), so it is waited for:
// taken as work, the bytes of a begun message being read at the look set the connection back as
// active. Unframed, a reader may hold it for a whole receive timeout: busy, it is work.
bool TcpTransport::at_work_() {
  if (in_use_.load() > 0) return true;
  bool waiting = false;
  if (framing_ != nullptr) {
    absl::MutexLock lock(&recv_mu_);
    waiting = whole_message_arrived_locked_();
  } else {
    if (!recv_mu_.TryLock()) return true;  // another thread is reading it
    waiting = whole_message_arrived_locked_();
    recv_mu_.Unlock();
  }
  if (waiting) return true;
  const TcpContext::WorkCheck check = set_->current_work_check();
  return check != nullptr && check(shared_from_this());
}

// What has arrived counts, not only what the event loop has read: under a flood the loop runs
// behind the accept thread, and a peer whose whole first message waits in its socket would
// otherwise be displaced (or timed out) for the loop's delay, not its own.
TcpTransport::FirstMessage TcpTransport::first_message_() {
  if (proven_.load()) return FirstMessage::kArrived;
  if (!recv_mu_.TryLock()) return FirstMessage::kBeingRead;
  const bool arrived = whole_message_arrived_locked_();
  recv_mu_.Unlock();
  return arrived ? FirstMessage::kArrived : FirstMessage::kMissing;
}

bool TcpTransport::whole_message_arrived_locked_() {
  const int fd = this->fd();
  int queued = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return false;
  const uint64_t have = inbox_filled_ + static_cast<uint64_t>(queued);
  if (framing_ == nullptr) return have > 0;
  const uint64_t header = framing_->header_size;
  if (have < header) return false;
  uint64_t expected = inbox_expected_;
  if (!inbox_sized_) {
    // The header's first bytes are in the inbox, the rest still in the socket: peeked, not
    // taken, so the event loop reads the stream as it came.
    std::vector<uint8_t> head(header);
    if (inbox_filled_ > 0) std::memcpy(head.data(), inbox_.data(), inbox_filled_);
    const size_t rest = header - inbox_filled_;
    if (::recv(fd, head.data() + inbox_filled_, rest, MSG_PEEK | MSG_DONTWAIT) !=
        static_cast<ssize_t>(rest)) {
      return false;
    }
    expected = header + framing_->payload_size(head.data());
  }
  return have >= expected;
}

bool TcpTransport::is_closed() const {
  absl::MutexLock lock(&state_mu_);
  return !open_;
}

std::string TcpTransport::peer_endpoint() const { return endpoint_text(peer_addr_); }
std::string TcpTransport::local_endpoint() const { return endpoint_text(local_addr_); }

int TcpTransport::fd() const {
  absl::MutexLock lock(&state_mu_);
  return open_ ? fd_ : -1;
}

int TcpTransport::run_callback_(bool close_callback) {
  TcpCallback callback;
  {
    absl::MutexLock lock(&state_mu_);
    callback = close_callback ? close_callback_ : recv_callback_;
  }
  if (!callback) return 1;
  const InUse running(in_use_);
  const int res = callback(shared_from_this());
  if (res != 0) MG_TCP_RES_WARNING(res);
  return res;
}

int TcpTransport::process_event(uint32_t events) {
  const std::string peer = peer_endpoint();
  LOG(INFO) << "[TcpTransport::process_event] Processing event for " << peer << " - "
            << epoll_events_text(events);
  if (events & EPOLLERR) {
    LOG(ERROR) << "[TcpTransport::process_event] EPOLLERR detected for peer=" << peer
               << ", local=" << local_endpoint() << " - socket error occurred";
    return run_callback_(true);
  }
  if (events & EPOLLHUP) {
    LOG(ERROR) << "[TcpTransport::process_event] EPOLLHUP detected for " << peer
               << " - socket hung up";
    return run_callback_(true);
  }
  if (events & EPOLLRDHUP) {
    LOG(ERROR) << "[TcpTransport::process_event] EPOLLRDHUP detected for " << peer
               << " - remote peer closed connection";
    return run_callback_(true);
  }
  if (events & EPOLLIN) {
    // Unframed, nothing tells where a message ends: the first bytes are all there is to go by.
    if (framing_ == nullptr) {
      touch_();
      mark_proven_();
    }
    return framing_ != nullptr ? receive_framed_() : run_callback_(false);
  }
  if (events & EPOLLOUT) {
    VLOG(1) << "[TcpTransport::process_event] EPOLLOUT for " << peer
            << " - no pending writes; ignored";
    return 1;
  }
  if (events & EPOLLPRI) {
    VLOG(1) << "[TcpTransport::process_event] EPOLLPRI (OOB data) for " << peer << " - ignored";
    return 1;
  }
  LOG(WARNING) << "[TcpTransport::process_event] Unexpected event for " << peer << " - "
               << epoll_events_text(events) << "; ignoring";
  return 1;
}

// ---- TcpContext ----

TcpContext::TcpContext()
    : set_(std::make_shared<internal::TransportSet>()),
      listen_epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  PCHECK(listen_epoll_ >= 0) << "failed to create the listen epoll";
  PCHECK(wake_fd_ >= 0) << "failed to create the wake eventfd";
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  PCHECK(epoll_ctl(listen_epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0);
  PCHECK(epoll_ctl(set_->epfd, EPOLL_CTL_ADD, wake_fd_, &ev) == 0);
  event_thread_ = std::thread([this] { event_loop_(); });
}

TcpContext::~TcpContext() {
  stop_.store(true);
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof(one)) < 0) PLOG(WARNING) << "failed to wake the loops";
  if (accept_thread_.joinable()) accept_thread_.join();
  if (event_thread_.joinable()) event_thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  epoll_ctl(set_->epfd, EPOLL_CTL_DEL, wake_fd_, nullptr);
  if (spare_fd_ >= 0) ::close(spare_fd_);
  ::close(listen_epoll_);
  ::close(wake_fd_);
}

void TcpContext::set_connect_timeout(int seconds) {
  connect_timeout_sec_ = seconds;
  set_->receive_timeout_ms = int64_t{std::max(seconds, 1)} * 1000;
}

void TcpContext::set_receive_timeout(absl::Duration timeout) {
  set_->receive_timeout_ms = std::max<int64_t>(absl::ToInt64Milliseconds(timeout), 1);
}

void TcpContext::set_idle_timeout(absl::Duration timeout) {
  set_->idle_timeout_ms = std::max<int64_t>(absl::ToInt64Milliseconds(timeout), 1);
}

void TcpContext::set_work_check(WorkCheck check) {
  absl::MutexLock lock(&set_->mu);
  std::swap(set_->work_check, check);
}  // the old check is destroyed here, outside the lock

void TcpContext::set_framing(TcpFraming framing) {
  auto shared = std::make_shared<const TcpFraming>(std::move(framing));
  absl::MutexLock lock(&set_->mu);
  set_->framing = std::move(shared);
}

void TcpContext::set_clock(const common::memory::IWaitClock* clock) { set_->clock = clock; }

int TcpContext::open(const std::string& host, uint16_t port, TcpCallback on_accept, int* os_error) {
  // -1 means "not listening" (0 is a valid descriptor: with a 0 sentinel, a listener on
  // descriptor 0 would let a second open through and leak it).
  CHECK(listen_fd_ < 0) << "failed to open due to valid listen fd";
  on_accept_ = std::move(on_accept);
  int ignored = 0;
  int& error = os_error != nullptr ? *os_error : ignored;
  error = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -2;
  }
  listen_fd_ = fd;
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    LOG(WARNING) << "failed to set SO_REUSEADDR";
  }
  if (reuse_port_.load() && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
    LOG(WARNING) << "failed to set SO_REUSEPORT";
  }
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  const bool numeric = inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
  if (!numeric || ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1024) != 0) {
    if (numeric) error = errno;
    ::close(fd);  // nothing listens; the socket is not kept
    listen_fd_ = -1;
    return -2;
  }
  socklen_t len = sizeof(listen_addr_);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&listen_addr_), &len);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // see do_accept_
  if (spare_fd_ < 0) PLOG(WARNING) << "failed to keep a spare descriptor for refusing connections";
  accept_thread_ = std::thread([this] { listen_event_loop_(); });
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
  ev.data.u64 = 0;
  const int ret = epoll_ctl(listen_epoll_, EPOLL_CTL_ADD, fd, &ev);
  if (ret != 0) {
    LOG(WARNING) << "failed to add epoll: ret=" << ret;
    return ret;
  }
  return 0;
}

absl::StatusOr<std::shared_ptr<TcpTransport>> TcpContext::connect(const std::string& host,
                                                                  uint16_t port) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return absl::InvalidArgumentError(
        absl::StrFormat("failed to connect to %s:%d: not a numeric IPv4 address", host, port));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return absl::ErrnoToStatus(errno,
                               absl::StrFormat("failed to create socket for %s:%d", host, port));
  }
  const int timeout = connect_timeout_sec_.load();
  struct timeval tv = {timeout, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    // Not reached: on a socket just made, SO_SNDTIMEO takes any whole number of seconds (and the
    // configured one is at least 1: 0 or less is raised to 10). Should it ever fail, the connect
    // is refused with an error rather than a fatal check, and never made without its bound.
    const int err = errno;
    ::close(fd);
    return absl::ErrnoToStatus(err, "Failed to set connect timeout");
  }
  const int ret = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  if (ret != 0) {
    const int err = errno;
    ::close(fd);
    return absl::ErrnoToStatus(
        err, absl::StrFormat("failed to connect to %s:%d, return=%d", host, port, ret));
  }
  set_tcp_options(fd, timeout);
  return TcpTransport::create(set_, fd, addr, /*accepted=*/false);
}

int TcpContext::add_transport(const std::shared_ptr<TcpTransport>& transport) {
  return set_->add(transport, transport->id_, transport->fd());
}

int TcpContext::remove_transport(const std::shared_ptr<TcpTransport>& transport) {
  return set_->remove(transport->id_, transport->fd());
}

std::string TcpContext::local_address() const {
  if (listen_addr_.sin_addr.s_addr == htonl(INADDR_ANY)) return misc::local_ipv4_address();
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &listen_addr_.sin_addr, text, sizeof(text));
  return text;
}

uint16_t TcpContext::local_port() const { return ntohs(listen_addr_.sin_port); }

void TcpContext::listen_event_loop_() {
  struct epoll_event events[16];
  while (!stop_.load()) {
    const int n = epoll_wait(listen_epoll_, events, 16, 1000);
    bool stalled = false;
    for (int i = 0; i < n && !stop_.load(); ++i) {
      if (events[i].data.u64 == kWakeData) continue;
      const uint32_t mask = events[i].events;
      if (mask == EPOLLIN) {
        stalled = !do_accept_() || stalled;
      } else if (mask == EPOLLERR) {
        LOG(ERROR) << "[listen_event_loop] EPOLLERR";
      } else if (mask == EPOLLHUP) {
        LOG(ERROR) << "[listen_event_loop] EPOLLHUP";
      } else {
        LOG(ERROR) << "[listen_event_loop] default err, events=" << mask;
      }
    }
    if (stalled) {
      // The pending connection stays queued and the level-triggered listener reports it again
      // at once: waiting a moment keeps the loop from spinning (and logging) until the system
      // has room again. The destructor's wake ends the wait.
      struct pollfd wake = {wake_fd_, POLLIN, 0};
      ::poll(&wake, 1, kAcceptStallPauseMs);
    }
  }
}

int TcpContext::max_accepted_connections_() const {
  const int configured = max_accepted_.load();
  if (configured > 0) return configured;
  // Peers' connections come out of the descriptors the budget keeps back for connections,
  // loads and files: at most half of them, so that peers alone cannot use them up.
  const uint64_t half_reserve = common::DescriptorBudget::process().reserve() / 2;
  return static_cast<int>(
      std::clamp<uint64_t>(half_reserve, kMinAcceptedConnections, kMaxAcceptedConnections));
}

bool TcpContext::refuse_pending_with_spare_() {
  if (spare_fd_ < 0) return false;
  ::close(spare_fd_);
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

bool TcpContext::do_accept_() {
  if (listen_fd_ < 0) {
    LOG(ERROR) << "[do_accept] failed to do accept due to invalid listen_fd_";
    return true;
  }
  struct sockaddr_in peer = {};
  socklen_t len = sizeof(peer);
  const int fd = accept4(listen_fd_, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {  // 0 is a valid descriptor when standard input was closed
    const int error = errno;
    // Nothing left to take (another thread or the peer was first): the listener says when more.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
      return true;
    }
    // Out of descriptors, the pending connection would stay queued for as long as they are
    // used, its peer waiting on an answer that cannot come. The spare descriptor makes room to
    // take the connection and close it at once: the peer learns now, and the queue drains.
    const bool refused = (error == EMFILE || error == ENFILE) && refuse_pending_with_spare_();
    LOG_EVERY_T(ERROR, 1) << "[do_accept] failed to do accept: " << std::strerror(error)
                          << (refused ? "; refused the pending connection" : "");
    return refused;
  }
  const int bound = max_accepted_connections_();
  struct sockaddr_in local = {};
  socklen_t local_len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &local_len) != 0) local = {};
  const uint32_t source = source_of(peer, local);
  // A quarter, as the daemon's other shares: one host (or every local process together) can
  // take no more, and the rest of the bound stays for other peers whatever it does.
  const int share = std::min(bound, std::max(bound / 4, kMinSourceShare));
  const int held = set_->source_count(source);
  std::string crowded;
  bool admitted = true;
  if (held >= share) {
    crowded = absl::StrFormat("%d accepted connections from %s are open, its share of %d", held,
                              source_text(source), bound);
    admitted = make_room_(peer, source, crowded);
  } else if (set_->accepted.load() >= bound) {
    crowded = absl::StrFormat("%d accepted connections are open", bound);
    admitted = make_room_(peer, std::nullopt, crowded);
  }
  if (!admitted) {
    ::close(fd);
    LOG_EVERY_T(WARNING, 1) << "[do_accept] refused a connection from " << endpoint_text(peer)
                            << ": " << crowded;
    return true;
  }
  set_tcp_options(fd, connect_timeout_sec_.load());
  auto transport = TcpTransport::create(set_, fd, peer, /*accepted=*/true);
  if (on_accept_) on_accept_(transport);
  return true;
}

bool TcpContext::make_room_(const struct sockaddr_in& newcomer, std::optional<uint32_t> source,
                            const std::string& crowded) {
  return evict_an_unproven_connection_(newcomer, source, crowded) ||
         evict_an_idle_connection_(newcomer, source, crowded);
}

// At the bound, connections that have not completed a message must not keep a peer out: the
// oldest of them is shut down to make room. Silent ones alone would not do: one byte on each of
// a flood's reconnecting connections (the start of a header that never ends) filled the bound
// with connections that were never displaced, each refilled as soon as its receive timeout
// dropped it, and a peer that came then was closed at once, nearly every time. A real peer's
// first message is whole a moment after it connects, and from then on it is displaced only once
// idle; before that it is the newest of the unproven ones, the last to go. Its close callback
// runs on the event loop as for any hang-up; it stops counting against the bound at once.
bool TcpContext::evict_an_unproven_connection_(const struct sockaddr_in& newcomer,
                                               std::optional<uint32_t> source,
                                               const std::string& crowded) {
  std::vector<std::pair<uint64_t, internal::Unproven>> being_read;  // looked at again later
  bool evicted = false;
  while (!evicted) {
    std::optional<std::pair<uint64_t, internal::Unproven>> entry =
        set_->take_oldest_unproven(source);
    if (!entry.has_value()) break;
    std::shared_ptr<TcpTransport> oldest = set_->lookup(entry->first);
    if (oldest == nullptr || oldest->is_closed()) continue;
    switch (oldest->first_message_()) {
      case TcpTransport::FirstMessage::kArrived:
        oldest->mark_proven_();
        continue;
      case TcpTransport::FirstMessage::kBeingRead:
        being_read.push_back(*entry);
        continue;
      case TcpTransport::FirstMessage::kMissing:
        break;
    }
    LOG_EVERY_T(WARNING, 1) << "[do_accept] " << crowded << "; "
                            << "closed the oldest that has not completed a message, from "
                            << oldest->peer_endpoint() << ", to accept one from "
                            << endpoint_text(newcomer);
    oldest->evict_();
    evicted = true;
  }
  for (const auto& [id, entry] : being_read) set_->set_unproven(id, entry);
  return evicted;
}

// When every connection has completed a message, the one idle longest gives its place: proven
// connections that then send nothing (one whole request each, its answer read, and silence) kept
// every place for as long as they stayed, and a peer that came then was closed at once, every
// time. A connection at work is never displaced; it is set back as active now, so that the next
// newcomer looks at others first. The displaced peer's next request opens a new connection.
//
// Only the connections found at work count as looks. An entry filed under an older time than its
// connection's last activity is filed again where it belongs, and one of a connection no longer
// counted is dropped, both without a look: the index is corrected lazily and every answered
// message moves its connection's time, so under a flood most of a source's entries could be
// behind, and counted they used up the looks before the idle connections among them were
// reached: a newcomer was refused with idle places left. Each entry needs about one correction;
// they are bounded all the same, as a busy connection can be behind again at every look.
bool TcpContext::evict_an_idle_connection_(const struct sockaddr_in& newcomer,
                                           std::optional<uint32_t> source,
                                           const std::string& crowded) {
  std::vector<internal::Quiet> at_work;  // filed again once the search is over
  bool evicted = false;
  int looks = 0;
  int corrections = 0;
  while (!evicted && looks < kMaxIdleLooks && corrections < kMaxIdleCorrections) {
    std::optional<internal::Quiet> entry = set_->take_quietest(source);
    if (!entry.has_value()) break;
    std::shared_ptr<TcpTransport> quietest = set_->lookup(entry->id);
    if (quietest == nullptr || !quietest->counted_.load()) {
      ++corrections;
      continue;
    }
    const absl::Time active = quietest->active_at_();
    if (active > entry->at) {  // active since it was filed: filed again under its own time
      set_->set_quiet(internal::Quiet{active, entry->id, entry->source});
      ++corrections;
      continue;
    }
    if (quietest->at_work_()) {
      quietest->touch_();
      at_work.push_back(internal::Quiet{quietest->active_at_(), entry->id, entry->source});
      ++looks;
      continue;
    }
    LOG_EVERY_T(WARNING, 1) << "[do_accept] " << crowded << "; closed the one idle longest, from "
                            << quietest->peer_endpoint() << " (idle "
                            << absl::ToInt64Milliseconds(set_->now() - active)
                            << " ms), to accept one from " << endpoint_text(newcomer);
    quietest->evict_();
    evicted = true;
  }
  for (const internal::Quiet& entry : at_work) set_->set_quiet(entry);
  return evicted;
}

void TcpContext::event_loop_() {
  struct epoll_event events[16];
  while (!stop_.load()) {
    const int n = epoll_wait(set_->epfd, events, 16, 10);
    for (int i = 0; i < n && !stop_.load(); ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeData) continue;
      std::shared_ptr<TcpTransport> transport = set_->lookup(id);
      if (transport == nullptr) {
        LOG(WARNING) << "failed to process event due to nil user data";
        continue;
      }
      transport->process_event(events[i].events);
    }
    expire_partial_messages_();
    close_unproven_connections_();
    close_idle_connections_();
  }
}

// An accepted connection that has not completed its first message within the receive timeout
// of its acceptance is no peer at work (a peer's first message is whole at once): kept, such
// connections would fill the bound of accepted connections and shut real peers out. Unframed,
// one that has sent nothing.
// Shut down here (and no longer counted), each one's hang-up then runs its close callback as
// any other would.
void TcpContext::close_unproven_connections_() {
  const absl::Duration timeout = absl::Milliseconds(set_->receive_timeout_ms.load());
  const std::vector<std::pair<uint64_t, internal::Unproven>> ids =
      set_->take_unproven_until(set_->now() - timeout);
  for (const auto& [id, entry] : ids) {
    std::shared_ptr<TcpTransport> transport = set_->lookup(id);
    if (transport == nullptr) continue;
    switch (transport->first_message_()) {
      case TcpTransport::FirstMessage::kArrived:
        transport->mark_proven_();
        continue;
      case TcpTransport::FirstMessage::kBeingRead:
        set_->set_unproven(id, entry);  // looked at again on the next turn
        continue;
      case TcpTransport::FirstMessage::kMissing:
        break;
    }
    LOG_EVERY_T(WARNING, 1) << "[TcpContext] closing the connection from "
                            << transport->peer_endpoint() << ": no whole message received within "
                            << absl::ToInt64Milliseconds(timeout) << " ms of its acceptance";
    transport->evict_();
  }
}

// A proven accepted connection that stays idle for the idle timeout is shut down (and no longer
// counted): left open, connections that had sent one request and then nothing held their places
// for as long as their peers cared to keep them. One at work is looked at again an idle timeout
// later. Its hang-up runs its close callback as any other would.
void TcpContext::close_idle_connections_() {
  const absl::Duration idle = absl::Milliseconds(set_->idle_timeout_ms.load());
  const absl::Time cutoff = set_->now() - idle;
  for (const internal::Quiet& entry : set_->take_quiet_until(cutoff)) {
    std::shared_ptr<TcpTransport> transport = set_->lookup(entry.id);
    if (transport == nullptr || !transport->counted_.load()) continue;
    const absl::Time active = transport->active_at_();
    if (active > cutoff) {
      set_->set_quiet(internal::Quiet{active, entry.id, entry.source});
      continue;
    }
    if (transport->at_work_()) {
      transport->touch_();
      set_->set_quiet(internal::Quiet{transport->active_at_(), entry.id, entry.source});
      continue;
    }
    LOG_EVERY_T(INFO, 1) << "[TcpContext] closing the connection from "
                         << transport->peer_endpoint() << ": idle for "
                         << absl::ToInt64Milliseconds(idle) << " ms";
    transport->evict_();
  }
}

void TcpContext::expire_partial_messages_() {
  const std::vector<uint64_t> ids = set_->partial_ids();
  if (ids.empty()) return;
  const absl::Time now = set_->now();
  const absl::Duration timeout = absl::Milliseconds(set_->receive_timeout_ms.load());
  for (uint64_t id : ids) {
    std::shared_ptr<TcpTransport> transport = set_->lookup(id);
    if (transport == nullptr) {
      set_->set_partial(id, false);  // closed while its message was being read
      continue;
    }
    transport->expire_partial_(now, timeout);
  }
}

}  // namespace marrowgate::communicator::transport

#include "core/communicator/transport/tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/misc/queue.h"
#include "core/communicator/misc/utils.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::transport {
namespace {

using common::memory::testing::LogCapture;
using common::memory::testing::ManualWaitClock;
using engine::EngineMessage;
using engine::EngineMessageHeader;

constexpr uint32_t kForever = 1000000000;
using MessagePtr = std::shared_ptr<EngineMessage>;

// One side of a control connection: keeps what arrives, what failed and which peers hung up.
struct Endpoint {
  misc::BlockingQueue<MessagePtr> received;
  misc::BlockingQueue<absl::Status> errors;
  misc::BlockingQueue<std::string> hangups;
  misc::BlockingQueue<std::shared_ptr<TcpTransport>> accepted;

  void attach(const std::shared_ptr<TcpTransport>& t) {
    t->set_recv_callback([this](std::shared_ptr<TcpTransport> self) {
      auto message = engine::recv_engine_message(*self);
      if (!message.ok()) {
        errors.push(message.status());
        return -2;
      }
      received.push(*message);
      return 0;
    });
    t->set_close_callback([this](std::shared_ptr<TcpTransport> self) {
      self->close();
      hangups.push(self->peer_endpoint());
      return 0;
    });
  }
};

// A server context on 127.0.0.1 (port 0) and a client context connected to it.
class TcpPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's clock stands still unless a test moves it: no connection of these tests is
    // closed for having sent nothing while a loaded machine runs the test slowly.
    server_.set_clock(&clock_);
    ASSERT_EQ(server_.open("127.0.0.1", 0,
                           [this](std::shared_ptr<TcpTransport> t) {
                             server_side_.attach(t);
                             server_side_.accepted.push(t);
                             return 0;
                           }),
              0);
    auto client = client_ctx_.connect("127.0.0.1", server_.local_port());
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = *client;
    client_side_.attach(client_);
    accepted_ = *server_side_.accepted.pop(true, kForever);
  }

  static MessagePtr numbered(uint32_t type, uint32_t size, uint8_t fill) {
    auto m = std::make_shared<EngineMessage>(type, size);
    std::memset(m->payload(), fill, size);
    return m;
  }

  ManualWaitClock clock_;  // outlives the contexts that a derived fixture gives it to
  TcpContext server_;
  TcpContext client_ctx_;
  Endpoint server_side_;
  Endpoint client_side_;
  std::shared_ptr<TcpTransport> client_;
  std::shared_ptr<TcpTransport> accepted_;
};

TEST_F(TcpPairTest, ExchangesFramedMessagesBothWays) {
  EXPECT_EQ(server_.local_address(), "127.0.0.1");
  EXPECT_NE(server_.local_port(), 0);
  EXPECT_EQ(accepted_->peer_endpoint(), client_->local_endpoint());

  ASSERT_EQ(client_->send_message(numbered(engine::READ_REQUEST, 544, 0x11)), 0);
  MessagePtr request = *server_side_.received.pop(true, kForever);
  EXPECT_EQ(request->type(), engine::READ_REQUEST);
  EXPECT_EQ(request->payload_size(), 544u);
  EXPECT_EQ(request->payload()[543], 0x11);

  ASSERT_EQ(accepted_->send_message(numbered(engine::READ_FAILED, 536, 0x22)), 0);
  MessagePtr answer = *client_side_.received.pop(true, kForever);
  EXPECT_EQ(answer->type(), engine::READ_FAILED);
  EXPECT_EQ(answer->payload()[0], 0x22);
}

// Descriptor 0 is a socket like any other (a daemon started with its standard input closed
// gets it for its first socket): a connection on it carries messages and closes as usual.
TEST_F(TcpPairTest, AConnectionOnDescriptorZeroWorks) {
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  struct Restore {
    int saved;
    ~Restore() {
      ::dup2(saved, 0);
      ::close(saved);
    }
  } restore{saved_stdin};
  ASSERT_EQ(::close(0), 0);
  absl::StatusOr<std::shared_ptr<TcpTransport>> zero =
      client_ctx_.connect("127.0.0.1", server_.local_port());
  ASSERT_TRUE(zero.ok()) << zero.status();
  if ((*zero)->fd() != 0) GTEST_SKIP() << "descriptor 0 was taken by another thread first";
  client_side_.attach(*zero);
  std::shared_ptr<TcpTransport> accepted = *server_side_.accepted.pop(true, kForever);
  ASSERT_EQ((*zero)->send_message(numbered(engine::READ_REQUEST, 544, 0x44)), 0);
  EXPECT_EQ((*server_side_.received.pop(true, kForever))->payload()[543], 0x44);
  ASSERT_EQ(accepted->send_message(numbered(engine::READ_FAILED, 536, 0x55)), 0);
  EXPECT_EQ((*client_side_.received.pop(true, kForever))->payload()[0], 0x55);
  EXPECT_EQ((*zero)->close(), 0);
  EXPECT_TRUE((*zero)->is_closed());
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);  // the close gave the descriptor back
}

TEST_F(TcpPairTest, ConcurrentSendersNeverInterleaveMessages) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes differ per thread so that a torn message would misframe the stream.
        const uint32_t size = engine::read_plan_request_size(t * 7 + 1);
        auto m = numbered(engine::READ_PLAN_REQUEST, size, static_cast<uint8_t>(t));
        m->get_payload<engine::ReadPlanRequestHead>()->slice_count = t * 7 + 1;
        EXPECT_EQ(client_->send_message(m), 0);
      }
    });
  }
  for (auto& s : senders) s.join();
  int per_thread[kThreads] = {};
  for (int i = 0; i < kThreads * kEach; ++i) {
    MessagePtr m = *server_side_.received.pop(true, kForever);
    const uint8_t t = m->payload()[m->payload_size() - 1];
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(m->payload_size(), engine::read_plan_request_size(t * 7 + 1));
    ++per_thread[t];
  }
  for (int count : per_thread) EXPECT_EQ(count, kEach);
  EXPECT_EQ(server_side_.errors.size(), 0u);
}

// Two peers that send each other a message far larger than their socket buffers at the same
// time: each sender blocks until the other end reads, so a read must not wait for the
// transport's own sender.
TEST_F(TcpPairTest, LargeMessagesSentBothWaysAtOnceDoNotWaitForEachOther) {
  for (int fd : {client_->fd(), accepted_->fd()}) {
    const int small = 64 << 10;  // well below one message
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  }
  // Neither end reads until both senders are inside their write.
  absl::Notification both_sending;
  for (auto* side : {&client_side_, &server_side_}) {
    std::shared_ptr<TcpTransport> t = side == &client_side_ ? client_ : accepted_;
    t->set_recv_callback([side, &both_sending](std::shared_ptr<TcpTransport> self) {
      both_sending.WaitForNotification();
      auto message = engine::recv_engine_message(*self);
      if (!message.ok()) return side->errors.push(message.status()), -2;
      side->received.push(*message);
      return 0;
    });
  }
  constexpr uint32_t kSlices = engine::kMaxPlanSlices;
  auto big = [&](uint8_t fill) {
    auto m = numbered(engine::READ_PLAN_REQUEST, engine::read_plan_request_size(kSlices), fill);
    m->get_payload<engine::ReadPlanRequestHead>()->slice_count = kSlices;
    return m;
  };
  std::atomic<int> client_sent{1}, server_sent{1};
  std::thread client_sender([&] { client_sent = client_->send_message(big(0x11)); });
  std::thread server_sender([&] { server_sent = accepted_->send_message(big(0x22)); });
  auto pending = [](int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
  };
  // Bytes waiting at both ends: both senders have begun and cannot finish before a read.
  EXPECT_TRUE(common::testing::eventually(
      [&] { return pending(client_->fd()) && pending(accepted_->fd()); }, absl::Seconds(30)));
  both_sending.Notify();
  client_sender.join();
  server_sender.join();
  EXPECT_EQ(client_sent.load(), 0);
  EXPECT_EQ(server_sent.load(), 0);
  std::optional<MessagePtr> at_server = server_side_.received.pop(true, 30000);
  std::optional<MessagePtr> at_client = client_side_.received.pop(true, 30000);
  ASSERT_TRUE(at_server.has_value() && at_client.has_value());
  EXPECT_EQ((*at_server)->payload()[(*at_server)->payload_size() - 1], 0x11);
  EXPECT_EQ((*at_client)->payload()[(*at_client)->payload_size() - 1], 0x22);
}

// A signal that interrupts a send blocked on a full socket does not cut the message (with a send
// timeout set, Linux ends such a send with EINTR whatever the handler's flags, and a stop and
// continue does so without any handler): the send goes on and the peer gets the message whole.
TEST_F(TcpPairTest, AnInterruptedSendGoesOnAndTheMessageArrivesWhole) {
  static std::atomic<int> wakes{0};
  struct sigaction wake = {}, previous = {};
  wake.sa_handler = [](int) { wakes.fetch_add(1); };  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &wake, &previous), 0);
  for (int fd : {client_->fd(), accepted_->fd()}) {
    const int small = 64 << 10;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  }
  absl::Notification read_now;
  accepted_->set_recv_callback([this, &read_now](std::shared_ptr<TcpTransport> self) {
    read_now.WaitForNotification();
    auto message = engine::recv_engine_message(*self);
    if (!message.ok()) return server_side_.errors.push(message.status()), -2;
    server_side_.received.push(*message);
    return 0;
  });
  constexpr uint32_t kSlices = engine::kMaxPlanSlices;
  auto big = numbered(engine::READ_PLAN_REQUEST, engine::read_plan_request_size(kSlices), 0x5a);
  big->get_payload<engine::ReadPlanRequestHead>()->slice_count = kSlices;
  std::atomic<pid_t> tid{0};
  std::atomic<int> sent{1};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    sent = client_->send_message(big);
    returned = true;
  });
  // Whether the sender sleeps (in its send, on the full socket).
  auto sleeping = [&] {
    if (tid.load() == 0) return false;
    std::ifstream stat(absl::StrCat("/proc/self/task/", tid.load(), "/stat"));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
  };
  // Each signal finds the send asleep: one may end a call that had moved some bytes, the next
  // then ends a call that had moved none.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(common::testing::eventually([&] { return returned.load() || sleeping(); },
                                            absl::Seconds(30)));
    if (returned.load()) break;  // the send gave up part-way
    const int before = wakes.load();
    EXPECT_EQ(pthread_kill(sender.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(common::testing::eventually([&] { return wakes.load() > before; }));
  }
  read_now.Notify();
  sender.join();
  EXPECT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
  EXPECT_EQ(sent.load(), 0);
  std::optional<MessagePtr> got = server_side_.received.pop(true, 30000);
  ASSERT_TRUE(got.has_value()) << server_side_.errors.size() << " errors";
  EXPECT_EQ((*got)->payload_size(), big->payload_size());
  EXPECT_EQ((*got)->payload()[(*got)->payload_size() - 1], 0x5a);
}

TEST_F(TcpPairTest, PeerHangUpRunsTheCloseCallback) {
  const std::string client_endpoint = client_->local_endpoint();
  EXPECT_EQ(client_->close(), 0);
  EXPECT_EQ(*server_side_.hangups.pop(true, kForever), client_endpoint);
  EXPECT_TRUE(accepted_->is_closed());
}

// A test message whose header bytes are written raw, to play a broken peer.
class RawMessage : public TransportMessage {
 public:
  RawMessage(const EngineMessageHeader& h, uint32_t payload_bytes)
      : TransportMessage(sizeof(h), payload_bytes) {
    std::memcpy(header_, &h, sizeof(h));
  }
};

TEST_F(TcpPairTest, BadOrTruncatedFramesEndTheConnectionWithoutDesync) {
  struct Case {
    const char* name;
    EngineMessageHeader header;
    uint32_t sent_payload;
    bool hang_up_after;  // close the sender after the partial message
    absl::StatusCode want;
  };
  const Case cases[] = {
      {"zero_payload",
       {engine::kEngineMagic, 0, engine::READ_FAILED, 0},
       1,
       false,
       absl::StatusCode::kDataLoss},
      {"above_type_limit",
       {engine::kEngineMagic, 0, engine::READ_REQUEST, 0x7fffffff},
       1,
       false,
       absl::StatusCode::kDataLoss},
      {"unknown_type_too_large",
       {engine::kEngineMagic, 0, 99, 1u << 20},
       1,
       false,
       absl::StatusCode::kDataLoss},
      {"payload_cut_short",
       {engine::kEngineMagic, 0, engine::READ_REQUEST, 544},
       10,
       true,
       absl::StatusCode::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpContext ctx;
    auto conn = ctx.connect("127.0.0.1", server_.local_port());
    ASSERT_TRUE(conn.ok());
    auto accepted = *server_side_.accepted.pop(true, kForever);
    ASSERT_EQ((*conn)->send_message(std::make_shared<RawMessage>(c.header, c.sent_payload)), 0);
    if (c.hang_up_after) {
      // The hang-up may arrive with the partial bytes (then the close callback alone runs) or
      // while the receiver waits for the rest (then its read fails first).
      (*conn)->close();
      EXPECT_EQ(*server_side_.hangups.pop(true, kForever), accepted->peer_endpoint());
      const auto error = server_side_.errors.pop();
      if (error.has_value()) {
        EXPECT_EQ(error->code(), c.want);
      }
    } else {
      EXPECT_EQ(server_side_.errors.pop(true, kForever)->code(), c.want);
      EXPECT_EQ(*server_side_.hangups.pop(true, kForever), accepted->peer_endpoint());
    }
    (*conn)->close();
  }
  EXPECT_EQ(server_side_.received.size(), 0u);
}

// One peer that sends part of a message and goes quiet holds the event loop only until the
// receive timeout: its connection is then closed, and the other connections' messages go on.
TEST_F(TcpPairTest, APeerThatStopsPartWayIsDroppedAtTheReceiveTimeout) {
  server_.set_receive_timeout(absl::Milliseconds(200));
  LogCapture logs;
  TcpContext ctx;
  auto slow = ctx.connect("127.0.0.1", server_.local_port());
  ASSERT_TRUE(slow.ok());
  auto slow_accepted = *server_side_.accepted.pop(true, kForever);
  const EngineMessageHeader header = {engine::kEngineMagic, 0, engine::READ_REQUEST, 544};
  ASSERT_EQ((*slow)->send_message(std::make_shared<RawMessage>(header, 10)), 0);
  ASSERT_EQ(client_->send_message(numbered(engine::READ_REQUEST, 544, 0x33)), 0);

  std::optional<MessagePtr> served = server_side_.received.pop(true, 30000);
  ASSERT_TRUE(served.has_value()) << "a partial message held the event loop";
  EXPECT_EQ((*served)->payload()[543], 0x33);
  EXPECT_EQ(server_side_.errors.pop(true, 30000)->code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(server_side_.hangups.pop(true, 30000), slow_accepted->peer_endpoint());
  EXPECT_EQ(logs.count("[TcpTransport::recv] 544 bytes from " + slow_accepted->peer_endpoint() +
                       " did not arrive within 200 ms; closing the connection"),
            1)
      << logs.text();
}

TEST_F(TcpPairTest, CloseAndHangUpEventsRunOnlyTheCloseCallback) {
  LogCapture logs;
  std::atomic<int> receives{0};
  std::atomic<int> closes{0};
  client_->set_recv_callback([&](std::shared_ptr<TcpTransport>) { return ++receives, 0; });
  client_->set_close_callback([&](std::shared_ptr<TcpTransport>) { return ++closes, 0; });
  EXPECT_EQ(client_->process_event(EPOLLIN | EPOLLHUP), 0);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(receives.load(), 0);

  EXPECT_EQ(client_->close(), 0);
  EXPECT_EQ(client_->close(), 0);
  EXPECT_EQ(logs.count("[TcpTransport::close] Closing transport " + client_->peer_endpoint()), 1);
  EXPECT_EQ(client_->fd(), -1);
  EXPECT_EQ(client_->process_event(EPOLLIN), 1);  // closed: callbacks are gone
  EXPECT_EQ(client_->send_message(numbered(engine::READ_FAILED, 536, 0)), -2);
}

TEST(TcpContextTest, ConnectToAClosedPortNamesTheTarget) {
  uint16_t port = 0;
  {
    TcpContext probe;
    ASSERT_EQ(probe.open("127.0.0.1", 0, nullptr), 0);
    port = probe.local_port();
  }
  TcpContext ctx;
  ctx.set_connect_timeout(2);
  auto conn = ctx.connect("127.0.0.1", port);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(absl::StartsWith(conn.status().message(),
                               "failed to connect to 127.0.0.1:" + std::to_string(port)))
      << conn.status();
  EXPECT_EQ(ctx.connect("not-an-address", 1).status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(TcpContextTest, OpenReportsBindFailures) {
  TcpContext first;
  first.set_reuse_port(false);
  ASSERT_EQ(first.open("127.0.0.1", 0, nullptr), 0);
  TcpContext second;
  second.set_reuse_port(false);
  int os_error = -1;
  EXPECT_EQ(second.open("127.0.0.1", first.local_port(), nullptr, &os_error), -2);  // port taken
  EXPECT_EQ(os_error, EADDRINUSE);
  EXPECT_EQ(second.local_port(), 0);
  TcpContext third;
  errno = EADDRINUSE;  // left over from an earlier call: not this open's reason
  EXPECT_EQ(third.open("localhost", 0, nullptr, &os_error), -2);  // not a numeric address
  EXPECT_EQ(os_error, 0);
}

TEST(TcpContextTest, LocalAddressOfAWildcardListenerIsTheHostsInterface) {
  // Bound to every interface, the context answers with an address a peer can reach: the first
  // non-loopback interface that is up (empty on a host that has none), never "0.0.0.0".
  TcpContext any;
  ASSERT_EQ(any.open("0.0.0.0", 0, nullptr), 0);
  EXPECT_NE(any.local_port(), 0);
  EXPECT_EQ(any.local_address(), misc::local_ipv4_address());
  EXPECT_NE(any.local_address(), "0.0.0.0");
  EXPECT_NE(any.local_address(), "127.0.0.1");
}

// A plain socket connected (or refused) on the listener of `server`; the test owns it.
struct RawClient {
  explicit RawClient(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool connect() { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0; }
  // Connects from another loopback address, as a local process may.
  bool connect_from(const char* source) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      return false;
    }
    return connect();
  }
  // The endpoint the server sees this connection come from.
  std::string endpoint() const {
    sockaddr_in self = {};
    socklen_t length = sizeof(self);
    char text[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        inet_ntop(AF_INET, &self.sin_addr, text, sizeof(text)) == nullptr) {
      return "";
    }
    return absl::StrCat(text, ":", ntohs(self.sin_port));
  }
  // True when the server ended the connection (end of stream or reset) within `bound_ms`.
  bool ended_by_server(int bound_ms) const {
    struct pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, bound_ms) != 1) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int fd;
  sockaddr_in addr = {};
};

// An accepting context that keeps what it accepted, takes (and counts) the bytes that arrive
// and closes a connection when its peer hangs up. Its receive timeout runs on a clock the test
// moves. Framed, it takes engine messages, each counted as one, and answers each with a
// READ_FAILED when it `answers`. Its work check reports the connections the test says are at work.
struct Acceptor {
  explicit Acceptor(bool framed = false, bool answers = false) : framed(framed) {
    context.set_clock(&clock);
    if (framed) context.set_framing(engine::engine_message_framing());
    context.set_work_check([this](const std::shared_ptr<TcpTransport>& t) {
      if (all_at_work.load()) return true;
      absl::MutexLock lock(&work_mu);
      return at_work.contains(t->peer_endpoint());
    });
    EXPECT_EQ(context.open("127.0.0.1", 0,
                           [this, framed, answers](std::shared_ptr<TcpTransport> t) {
                             t->set_recv_callback([this, framed,
                                                   answers](std::shared_ptr<TcpTransport> self) {
                               if (framed) {
                                 if (!engine::recv_engine_message(*self).ok()) return 0;
                                 received.fetch_add(1);
                                 if (answers) {
                                   self->send_message(
                                       std::make_shared<EngineMessage>(engine::READ_FAILED, 8));
                                 }
                                 return 0;
                               }
                               char buffer[256];
                               const ssize_t n =
                                   ::recv(self->fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
                               if (n > 0) received.fetch_add(n);
                               return 0;
                             });
                             t->set_close_callback([](std::shared_ptr<TcpTransport> self) {
                               self->close();
                               return 0;
                             });
                             absl::MutexLock lock(&mu);
                             accepted.push_back(std::move(t));
                             return 0;
                           }),
              0);
  }
  size_t count() {
    absl::MutexLock lock(&mu);
    return accepted.size();
  }
  bool closed(size_t i) {
    absl::MutexLock lock(&mu);
    return i < accepted.size() && accepted[i]->is_closed();
  }
  // Sends one byte on the client socket `fd` and waits until the event loop has taken it: from then
  // on the loop has also run its checks of the time at least once since the byte was sent.
  // Framed, one whole engine message.
  bool say(int fd) {
    const int64_t before = received.load();
    const std::vector<uint8_t> bytes = framed ? whole_message() : std::vector<uint8_t>{'x'};
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      return false;
    }
    return common::testing::eventually([&] { return received.load() > before; });
  }
  void set_at_work(const RawClient& client, bool on) {
    absl::MutexLock lock(&work_mu);
    if (on) {
      at_work.insert(client.endpoint());
    } else {
      at_work.erase(client.endpoint());
    }
  }
  // An engine message of 8 payload bytes, header first.
  static std::vector<uint8_t> whole_message() {
    const EngineMessageHeader header = {engine::kEngineMagic, 0, engine::READ_REQUEST, 8};
    std::vector<uint8_t> bytes(sizeof(header) + 8, 0x5a);
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
  }

  const bool framed;
  ManualWaitClock clock;             // outlives the context
  std::atomic<int64_t> received{0};  // as does what its callbacks touch
  std::atomic<bool> all_at_work{false};
  absl::Mutex work_mu;
  absl::flat_hash_set<std::string> at_work ABSL_GUARDED_BY(work_mu);  // peer endpoints
  TcpContext context;
  absl::Mutex mu;
  std::vector<std::shared_ptr<TcpTransport>> accepted ABSL_GUARDED_BY(mu);
};

// Lowers this process's soft descriptor limit and fills every free descriptor below it; both
// are given back on destruction.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 8;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() {
    for (int fd : fillers_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  struct rlimit saved_ = {};
  std::vector<int> fillers_;
};

// Out of descriptors, pending connections are taken and closed at once (the peers learn, the
// queue drains, the accept loop does not spin on them); once descriptors are free again,
// connections are accepted as before.
TEST(TcpContextTest, OutOfDescriptorsPendingConnectionsAreClosedNotLeftQueued) {
  Acceptor server;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.context.local_port()));
  }
  std::vector<bool> connected(clients.size(), false);
  std::vector<bool> ended(clients.size(), false);
  // The undefined-behaviour sanitizer checks an object's type the first time it is called through
  // an interface, and that check needs descriptors of its own (it probes the object's memory
  // through a pipe): out of them, it reports a live object as "a member call on a non-object". The
  // context's event loop reads this clock on every turn, and when its first turn since the clock
  // was set came only once descriptors were used up (a loaded machine), the test failed so. Read
  // through the interface here, the check is made, and remembered, while descriptors are free.
  static_cast<void>(static_cast<const common::memory::IWaitClock&>(server.clock).now());
  {
    // Checked once descriptors are free again: a trace or a failure message formatted here made
    // the sanitizer report a member call on a non-object, for the same reason.
    DescriptorsUsedUp used_up;
    for (size_t i = 0; i < clients.size(); ++i) {
      connected[i] = clients[i]->connect();
      ended[i] = connected[i] && clients[i]->ended_by_server(10000);
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connected[i]);
    EXPECT_TRUE(ended[i]);
  }
  EXPECT_EQ(server.count(), 0u);
  RawClient late(server.context.local_port());
  ASSERT_TRUE(late.connect());
  EXPECT_TRUE(common::testing::eventually([&] { return server.count() == 1; }));
}

// Past its bound of open accepted connections, all of which have sent something and none of which
// is idle, a context closes new ones at once; a closed one makes room again.
TEST(TcpContextTest, AcceptedConnectionsStopAtTheirBound) {
  Acceptor server;
  server.context.set_max_accepted_connections(2);
  const uint16_t port = server.context.local_port();
  RawClient first(port), second(port), third(port);
  ASSERT_TRUE(first.connect());
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(common::testing::eventually([&] { return server.count() == 2; }));
  ASSERT_TRUE(server.say(first.fd));
  ASSERT_TRUE(server.say(second.fd));
  server.all_at_work = true;
  ASSERT_TRUE(third.connect());
  EXPECT_TRUE(third.ended_by_server(10000));
  EXPECT_EQ(server.count(), 2u);

  ::close(std::exchange(first.fd, -1));  // its accepted side closes on the hang-up
  ASSERT_TRUE(common::testing::eventually([&] { return server.closed(0); }));
  RawClient fourth(port);
  ASSERT_TRUE(fourth.connect());
  EXPECT_TRUE(common::testing::eventually([&] { return server.count() == 3; }));
  EXPECT_FALSE(fourth.ended_by_server(0));
}

// A reply sent on an accepted connection whose peer never reads fails at the context's send bound
// instead of blocking its sender (in the daemon, the event loop of every connection) for ever.
TEST(TcpContextTest, ASendToAPeerThatNeverReadsFailsAtTheSendBound) {
  Acceptor server;
  server.context.set_connect_timeout(1);  // also the send bound of accepted connections
  RawClient client(server.context.local_port());
  const int small = 64 << 10;
  ASSERT_EQ(setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(common::testing::eventually([&] { return server.count() == 1; }));
  std::shared_ptr<TcpTransport> accepted;
  {
    absl::MutexLock lock(&server.mu);
    accepted = server.accepted[0];
  }
  ASSERT_EQ(setsockopt(accepted->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  // Far more than both socket buffers hold.
  const EngineMessageHeader header = {engine::kEngineMagic, 0, engine::READ_REQUEST, 16u << 20};
  std::atomic<int> sent{1};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    sent = accepted->send_message(std::make_shared<RawMessage>(header, 16u << 20));
    returned = true;
  });
  const bool bounded =
      common::testing::eventually([&] { return returned.load(); }, absl::Seconds(60));
  if (!bounded) ::close(std::exchange(client.fd, -1));  // the reset frees the sender
  sender.join();
  EXPECT_TRUE(bounded) << "the send waited for a peer that never reads";
  EXPECT_EQ(sent.load(), -2);
  if (client.fd < 0) return;
  // The half-sent message ends the stream: what comes after it is the end, never the header of
  // another message that the peer would read as the rest of this one.
  uint64_t got = 0;
  bool ended = false;
  char buffer[1 << 16];
  while (!ended) {
    struct pollfd ready = {client.fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) break;
    const ssize_t n = ::recv(client.fd, buffer, sizeof(buffer), 0);
    if (n > 0) got += static_cast<uint64_t>(n);
    ended = n <= 0;
  }
  EXPECT_TRUE(ended) << "the connection stayed open after the half-sent message";
  EXPECT_LT(got, sizeof(header) + (16u << 20));
}

// A send to a peer that has gone fails as a result, not as a SIGPIPE that ends the process.
TEST(TcpContextTest, ASendToAPeerThatWentAwayFailsWithoutASignal) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  TcpContext context;
  auto transport = context.connect("127.0.0.1", ntohs(addr.sin_port));
  ASSERT_TRUE(transport.ok()) << transport.status();
  ::close(::accept(listener, nullptr, nullptr));  // the peer goes away at once
  ::close(listener);
  // No close callback: the transport stays open, and its sends meet the reset connection.
  const EngineMessageHeader header = {engine::kEngineMagic, 0, engine::READ_REQUEST, 1};
  EXPECT_TRUE(common::testing::eventually(
      [&] { return (*transport)->send_message(std::make_shared<RawMessage>(header, 1)) == -2; }));
}

// What a connection sends of its first message before it goes quiet: nothing, one byte, or a
// header and part of the payload it announces. None of them completes a framed message; on an
// unframed context only sending nothing leaves a connection without a message.
struct FirstMessageStart {
  const char* name;
  bool framed;
  size_t bytes;  // of Acceptor::whole_message()
};
constexpr FirstMessageStart kUnfinishedStarts[] = {
    {"unframed, nothing", false, 0},
    {"nothing", true, 0},
    {"one byte", true, 1},
    {"a header and part of its payload", true, sizeof(EngineMessageHeader) + 3},
};

// Sends the first `bytes` of a whole message on `client` and waits until the server's event loop
// has read them from its side, `accepted`.
bool send_start(Acceptor& server, const RawClient& client, size_t accepted, size_t bytes) {
  if (bytes == 0) return true;
  const std::vector<uint8_t> message = Acceptor::whole_message();
  if (::send(client.fd, message.data(), bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes)) {
    return false;
  }
  return common::testing::eventually([&] {
    absl::MutexLock lock(&server.mu);
    int pending = -1;
    return accepted < server.accepted.size() &&
           ioctl(server.accepted[accepted]->fd(), FIONREAD, &pending) == 0 && pending == 0;
  });
}

// At the bound, a newcomer makes room by closing the oldest connection that has not completed
// its first message, whatever part of one it has sent (idle local processes, a flood of
// unfinished headers): bytes alone do not hold a place. Connections with a whole message behind
// them are displaced only when idle (see below), and when all of them are at work, newcomers are
// refused.
TEST(TcpContextTest, AtTheBoundTheOldestConnectionWithoutAWholeMessageMakesRoom) {
  for (const FirstMessageStart& start : kUnfinishedStarts) {
    SCOPED_TRACE(start.name);
    Acceptor server(start.framed);
    server.context.set_max_accepted_connections(3);
    const uint16_t port = server.context.local_port();
    RawClient talker(port), first(port), second(port), newcomer(port), late(port);
    ASSERT_TRUE(talker.connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == 1; }));
    ASSERT_TRUE(server.say(talker.fd));
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == 2; }));
    ASSERT_TRUE(send_start(server, first, 1, start.bytes));
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == 3; }));
    ASSERT_TRUE(send_start(server, second, 2, start.bytes));

    ASSERT_TRUE(newcomer.connect());
    EXPECT_TRUE(common::testing::eventually([&] { return server.count() == 4; }));
    EXPECT_TRUE(first.ended_by_server(10000));
    EXPECT_TRUE(common::testing::eventually([&] { return server.closed(1); }));
    ASSERT_TRUE(server.say(newcomer.fd));
    // The rest of the second's message: it is whole now, and holds its place.
    const std::vector<uint8_t> message = Acceptor::whole_message();
    const int64_t before = server.received.load();
    ASSERT_EQ(
        ::send(second.fd, message.data() + start.bytes, message.size() - start.bytes, MSG_NOSIGNAL),
        static_cast<ssize_t>(message.size() - start.bytes));
    ASSERT_TRUE(common::testing::eventually([&] { return server.received.load() > before; }));

    server.all_at_work = true;
    ASSERT_TRUE(late.connect());
    EXPECT_TRUE(late.ended_by_server(10000));
    EXPECT_EQ(server.count(), 4u);
    for (const RawClient* kept : {&talker, &second, &newcomer}) {
      EXPECT_FALSE(kept->ended_by_server(0));
    }
  }
}

// A connection that has not completed its first message within the receive timeout of its
// acceptance is closed, however late its first bytes came; one with a whole message behind it is
// kept however long it then stays quiet, up to the idle timeout (far longer here).
TEST(TcpContextTest, AConnectionWithoutAWholeMessageIsClosedAtTheReceiveTimeout) {
  constexpr absl::Duration kTimeout = absl::Seconds(60);
  for (const FirstMessageStart& start : kUnfinishedStarts) {
    SCOPED_TRACE(start.name);
    Acceptor server(start.framed);
    server.context.set_receive_timeout(kTimeout);
    server.context.set_idle_timeout(100 * kTimeout);
    const uint16_t port = server.context.local_port();
    RawClient talker(port), slow(port);
    ASSERT_TRUE(talker.connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == 1; }));
    ASSERT_TRUE(server.say(talker.fd));
    ASSERT_TRUE(slow.connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == 2; }));

    // Its first bytes come half-way: a message begun then may not stay partial a whole timeout.
    server.clock.advance(kTimeout / 2);
    ASSERT_TRUE(send_start(server, slow, 1, start.bytes));
    server.clock.advance(kTimeout / 2 - absl::Milliseconds(1));
    // Two messages taken after the move: the event loop has looked at the time since.
    ASSERT_TRUE(server.say(talker.fd));
    ASSERT_TRUE(server.say(talker.fd));
    EXPECT_FALSE(slow.ended_by_server(0)) << "closed before its receive timeout";

    server.clock.advance(absl::Milliseconds(1));
    EXPECT_TRUE(slow.ended_by_server(10000));
    EXPECT_TRUE(common::testing::eventually([&] { return server.closed(1); }));
    server.clock.advance(10 * kTimeout);
    ASSERT_TRUE(server.say(talker.fd));
    ASSERT_TRUE(server.say(talker.fd));
    EXPECT_FALSE(talker.ended_by_server(0));
    EXPECT_FALSE(server.closed(0));
  }
}

// Sends `bytes` on `client`, which finish one message, and waits for the answer of an answering
// Acceptor: true when a READ_FAILED came whole within 10 s.
bool answered_after(const RawClient& client, const std::vector<uint8_t>& bytes) {
  if (::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size())) {
    return false;
  }
  uint8_t answer[sizeof(EngineMessageHeader) + 8];
  size_t got = 0;
  while (got < sizeof(answer)) {
    struct pollfd ready = {client.fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return false;
    const ssize_t n = ::recv(client.fd, answer + got, sizeof(answer) - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  EngineMessageHeader header;
  std::memcpy(&header, answer, sizeof(header));
  return header.magic == engine::kEngineMagic && header.type == engine::READ_FAILED &&
         header.payload_size == 8;
}

// Sends a whole message on `client` and waits for its answer, as above.
bool asked_and_answered(const RawClient& client) {
  return answered_after(client, Acceptor::whole_message());
}

// A connection that has completed a message and then stays idle for the idle timeout is closed.
// A whole message starts its idle time again, and work its owner reports under way keeps it
// however long its stream is quiet, its idle time starting when that is found over. A message
// begun and not finished is no work: it keeps the connection no longer than its last whole one.
TEST(TcpContextTest, AConnectionIdleForTheIdleTimeoutIsClosed) {
  constexpr absl::Duration kIdle = absl::Seconds(30);
  Acceptor server(/*framed=*/true);
  server.context.set_idle_timeout(kIdle);
  server.context.set_receive_timeout(10 * kIdle);  // the begun message is not dropped here
  const uint16_t port = server.context.local_port();
  RawClient witness(port), quiet(port), spoke_again(port), at_work(port), half(port);
  RawClient* const all[] = {&witness, &quiet, &spoke_again, &at_work, &half};
  for (size_t i = 0; i < std::size(all); ++i) {
    ASSERT_TRUE(all[i]->connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == i + 1; }));
    ASSERT_TRUE(server.say(all[i]->fd));
  }
  server.set_at_work(at_work, true);
  ASSERT_TRUE(send_start(server, half, 4, sizeof(EngineMessageHeader) + 3));
  // Moves the clock; the witness's two messages after it show the event loop has looked since.
  auto move = [&](absl::Duration by) {
    server.clock.advance(by);
    return server.say(witness.fd) && server.say(witness.fd);
  };
  // Which of them the server has ended, by name.
  auto ended = [&](int bound_ms) {
    std::string out;
    for (const auto& [name, client] : {std::pair<const char*, RawClient*>{"quiet", &quiet},
                                       {"spoke_again", &spoke_again},
                                       {"at_work", &at_work},
                                       {"half", &half}}) {
      if (client->ended_by_server(bound_ms)) absl::StrAppend(&out, out.empty() ? "" : " ", name);
    }
    return out;
  };
  auto ended_one = [&](RawClient& client) { return client.ended_by_server(10000); };

  ASSERT_TRUE(move(kIdle / 2));
  ASSERT_TRUE(server.say(spoke_again.fd));
  ASSERT_TRUE(move(kIdle / 2 - absl::Milliseconds(1)));
  EXPECT_EQ(ended(0), "");
  ASSERT_TRUE(move(absl::Milliseconds(1)));
  EXPECT_TRUE(ended_one(quiet));
  EXPECT_TRUE(ended_one(half));
  EXPECT_EQ(ended(0), "quiet half");

  server.set_at_work(at_work, false);  // found at work at the last look: idle from then on
  ASSERT_TRUE(move(kIdle / 2));
  EXPECT_TRUE(ended_one(spoke_again));
  EXPECT_EQ(ended(0), "quiet spoke_again half");
  ASSERT_TRUE(move(kIdle / 2));
  EXPECT_TRUE(ended_one(at_work));
  EXPECT_EQ(ended(0), "quiet spoke_again at_work half");
  EXPECT_FALSE(witness.ended_by_server(0));
}

// At the bound, once every connection has completed a message, a newcomer makes room by closing
// the connection idle longest, the one that has gone longest without finishing a message. One at
// work (work its owner reports) is passed over, and when none is idle the newcomer is refused. A
// message begun is no work and its bytes are no activity: the one that began its next message
// after the others last spoke still goes first.
TEST(TcpContextTest, AtTheBoundTheConnectionIdleLongestMakesRoom) {
  Acceptor server(/*framed=*/true);
  server.context.set_max_accepted_connections(4);
  server.context.set_receive_timeout(absl::Hours(1));  // the begun message is not dropped here
  const uint16_t port = server.context.local_port();
  RawClient half(port), at_work(port), oldest(port), older(port);
  RawClient first_newcomer(port), second_newcomer(port), refused(port), late(port);
  // Each speaks a second after the one before: the order of their idleness.
  RawClient* const held[] = {&half, &at_work, &oldest, &older};
  for (size_t i = 0; i < std::size(held); ++i) {
    ASSERT_TRUE(held[i]->connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == i + 1; }));
    ASSERT_TRUE(server.say(held[i]->fd));
    server.clock.advance(absl::Seconds(1));
  }
  ASSERT_TRUE(send_start(server, half, 0, sizeof(EngineMessageHeader) + 3));
  server.set_at_work(at_work, true);

  ASSERT_TRUE(first_newcomer.connect());
  EXPECT_TRUE(common::testing::eventually([&] { return server.count() == 5; }));
  EXPECT_TRUE(half.ended_by_server(10000));
  ASSERT_TRUE(server.say(first_newcomer.fd));
  ASSERT_TRUE(second_newcomer.connect());
  EXPECT_TRUE(common::testing::eventually([&] { return server.count() == 6; }));
  EXPECT_TRUE(oldest.ended_by_server(10000));
  ASSERT_TRUE(server.say(second_newcomer.fd));

  server.all_at_work = true;
  ASSERT_TRUE(refused.connect());
  EXPECT_TRUE(refused.ended_by_server(10000));
  EXPECT_EQ(server.count(), 6u);
  server.all_at_work = false;
  ASSERT_TRUE(late.connect());
  EXPECT_TRUE(common::testing::eventually([&] { return server.count() == 7; }));
  EXPECT_TRUE(older.ended_by_server(10000));
  EXPECT_TRUE(server.say(late.fd));
  for (const RawClient* kept : {&at_work, &first_newcomer, &second_newcomer}) {
    EXPECT_FALSE(kept->ended_by_server(0));
  }
}

// An idle connection is found however many of its source's others are at work, even when the
// index of idle connections still files it under an older time than its last message: a full
// share of the largest bound (256 places), all at work but one that spoke again since it was
// filed. Its newcomer takes that one's place instead of being refused.
TEST(TcpContextTest, AnIdleConnectionFiledUnderAnOlderTimeIsFoundBehindAFullShareAtWork) {
  constexpr size_t kShare = 256;
  Acceptor server(/*framed=*/true);
  server.context.set_max_accepted_connections(4 * kShare);
  const uint16_t port = server.context.local_port();
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < kShare; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->connect());
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == i + 1; }));
    ASSERT_TRUE(server.say(held.back()->fd));
  }
  for (size_t i = 1; i < kShare; ++i) server.set_at_work(*held[i], true);
  server.clock.advance(absl::Seconds(1));
  ASSERT_TRUE(server.say(held[0]->fd));  // filed when first proven; active a second later
  server.clock.advance(absl::Seconds(1));

  RawClient newcomer(port);
  ASSERT_TRUE(newcomer.connect());
  EXPECT_TRUE(common::testing::eventually([&] { return server.count() == kShare + 1; }));
  EXPECT_TRUE(held[0]->ended_by_server(10000));
  EXPECT_TRUE(server.say(newcomer.fd));
  for (size_t i = 1; i < kShare; ++i) EXPECT_FALSE(held[i]->ended_by_server(0)) << i;
}

// No single source holds more than a quarter of the bound, however much room the rest has: a
// newcomer from a source at its share takes the place of that source's connection idle longest,
// or is refused when none is idle. Every loopback address is one source, this host: a local
// process that binds another for each connection gains nothing.
TEST(TcpContextTest, NoSourceHoldsMoreThanItsShareOfTheBound) {
  Acceptor server(/*framed=*/true);
  server.context.set_max_accepted_connections(16);  // a share of 4
  const uint16_t port = server.context.local_port();
  std::vector<std::unique_ptr<RawClient>> held;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(source);
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->connect_from(source));
    ASSERT_TRUE(common::testing::eventually([&] { return server.count() == held.size(); }));
    ASSERT_TRUE(server.say(held.back()->fd));
    server.clock.advance(absl::Seconds(1));
  }
  server.all_at_work = true;
  RawClient refused(port);
  ASSERT_TRUE(refused.connect_from("127.0.0.5"));
  EXPECT_TRUE(refused.ended_by_server(10000));
  EXPECT_EQ(server.count(), 4u);

  server.all_at_work = false;
  RawClient newcomer(port);
  ASSERT_TRUE(newcomer.connect_from("127.0.0.6"));
  EXPECT_TRUE(common::testing::eventually([&] { return server.count() == 5; }));
  EXPECT_TRUE(held[0]->ended_by_server(10000));
  EXPECT_TRUE(server.say(newcomer.fd));
  for (size_t i = 1; i < held.size(); ++i) {
    EXPECT_FALSE(held[i]->ended_by_server(0)) << i;
  }
}

// A peer that sends its request as soon as it is connected is answered, however many connections
// have sent one request each, had it answered and gone quiet: five times the bound of them here,
// each new one displacing an idle one as the peer does.
TEST(TcpContextTest, APromptPeerIsAnsweredDuringAFloodOfIdleConnections) {
  Acceptor server(/*framed=*/true, /*answers=*/true);
  server.context.set_max_accepted_connections(8);
  const uint16_t port = server.context.local_port();
  std::vector<std::unique_ptr<RawClient>> flood;
  constexpr int kPeers = 10;
  int answered = 0;
  for (int peer = 0; peer < kPeers; ++peer) {
    for (int i = 0; i < 4; ++i) {
      flood.push_back(std::make_unique<RawClient>(port));
      if (flood.back()->connect()) asked_and_answered(*flood.back());
    }
    RawClient prompt(port);
    answered += prompt.connect() && asked_and_answered(prompt) ? 1 : 0;
  }
  EXPECT_EQ(answered, kPeers);
}

// A peer that sends its request as soon as it is connected is answered whatever the connections
// that fill its source's share do between their messages: each finishes one every few seconds,
// well within the receive timeout, is answered, and then sends nothing, or keeps its next message
// begun (the header and part of the payload), or keeps it begun and sends more of it after the
// others have finished theirs. A message begun is no work, and its bytes are no activity: each
// newcomer takes the place of the connection that has gone longest without finishing a message,
// and then stays, one of the share, which never keeps the next one out.
TEST(TcpContextTest, APromptPeerIsAnsweredWhateverTheShareKeepsBegunBetweenItsMessages) {
  struct Case {
    const char* name;
    size_t begun;     // bytes of the next message sent with the end of each one
    bool more_later;  // the longest without a whole message then sends another byte of it
  };
  const Case cases[] = {
      {"nothing begun", 0, false},
      {"the next message begun", sizeof(EngineMessageHeader) + 3, false},
      {"the next message begun, and more of it sent since", sizeof(EngineMessageHeader) + 3, true},
  };
  constexpr size_t kShare = 4;
  constexpr int kPeers = 2 * kShare;
  const std::vector<uint8_t> message = Acceptor::whole_message();
  // One connection of the share and the bytes of its message begun that it has sent.
  struct Held {
    std::unique_ptr<RawClient> client;
    size_t sent = 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Acceptor server(/*framed=*/true, /*answers=*/true);
    server.context.set_max_accepted_connections(4 * kShare);  // this host's share: kShare
    const uint16_t port = server.context.local_port();
    // Finishes the message begun (a whole one when none is), begins the next and reads the answer.
    auto finish = [&](Held& held) {
      std::vector<uint8_t> bytes(message.begin() + static_cast<ptrdiff_t>(held.sent),
                                 message.end());
      bytes.insert(bytes.end(), message.begin(), message.begin() + static_cast<ptrdiff_t>(c.begun));
      held.sent = c.begun;
      return answered_after(*held.client, bytes);
    };
    std::deque<Held> share;  // longest without finishing a message first
    for (size_t i = 0; i < kShare; ++i) {
      share.push_back(Held{std::make_unique<RawClient>(port)});
      ASSERT_TRUE(share.back().client->connect());
      ASSERT_TRUE(finish(share.back()));
    }
    for (int peer = 0; peer < kPeers; ++peer) {
      SCOPED_TRACE(peer);
      for (Held& held : share) {  // in turn, a second apart
        server.clock.advance(absl::Seconds(1));
        ASSERT_TRUE(finish(held));
      }
      if (c.more_later) {
        Held& longest = share.front();
        ASSERT_EQ(::send(longest.client->fd, message.data() + longest.sent, 1, MSG_NOSIGNAL), 1);
        ++longest.sent;
      }
      Held prompt{std::make_unique<RawClient>(port)};
      ASSERT_TRUE(prompt.client->connect());
      EXPECT_TRUE(asked_and_answered(*prompt.client));
      EXPECT_TRUE(share.front().client->ended_by_server(10000));
      for (size_t i = 1; i < share.size(); ++i) {
        EXPECT_FALSE(share[i].client->ended_by_server(0)) << i;
      }
      share.pop_front();
      share.push_back(std::move(prompt));
    }
  }
}

// The pair of TcpPairTest with both contexts framed as engine messages, and the server's receive
// timeout measured on a clock the test moves. The timeout is far longer than the waits for
// messages: a connection that held the event loop until its timeout would fail them.
class FramedTcpPairTest : public TcpPairTest {
 protected:
  static constexpr absl::Duration kReceiveTimeout = absl::Seconds(60);

  void SetUp() override {
    for (TcpContext* context : {&server_, &client_ctx_}) {
      context->set_framing(engine::engine_message_framing());
    }
    server_.set_receive_timeout(kReceiveTimeout);
    // The clock moves past the idle timeout's default: the pair's own connection stays.
    server_.set_idle_timeout(100 * kReceiveTimeout);
    TcpPairTest::SetUp();
  }

  static int pending_bytes(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
  }
};

// A peer that sends a header and part of its payload and goes quiet costs the other connections
// nothing; the rest of its message is taken when it comes, and a message still partial at the
// receive timeout ends its connection (the receive callback's read fails first, as it always has).
TEST_F(FramedTcpPairTest, AStalledPeerDelaysNoOtherAndIsDroppedAtTheReceiveTimeout) {
  LogCapture logs;
  RawClient slow(server_.local_port());
  ASSERT_TRUE(slow.connect());
  const std::shared_ptr<TcpTransport> slow_accepted = *server_side_.accepted.pop(true, kForever);
  const std::string slow_events =
      "[TcpTransport::process_event] Processing event for " + slow_accepted->peer_endpoint();
  const EngineMessageHeader header = {engine::kEngineMagic, 0, engine::READ_REQUEST, 544};
  std::vector<uint8_t> bytes(sizeof(header) + 544, 0x44);
  std::memcpy(bytes.data(), &header, sizeof(header));
  // Bytes [from, to) of the slow peer's message, once the server's event loop has taken them.
  auto send_slow = [&](size_t from, size_t to) {
    const int events = logs.count(slow_events);
    ASSERT_EQ(::send(slow.fd, bytes.data() + from, to - from, MSG_NOSIGNAL),
              static_cast<ssize_t>(to - from));
    ASSERT_TRUE(common::testing::eventually([&] {
      return logs.count(slow_events) > events && pending_bytes(slow_accepted->fd()) == 0;
    }));
  };
  auto served = [&](uint8_t fill) {
    EXPECT_EQ(client_->send_message(numbered(engine::READ_REQUEST, 544, fill)), 0);
    std::optional<MessagePtr> got = server_side_.received.pop(true, 30000);
    return got.has_value() && (*got)->payload()[543] == fill;
  };

  send_slow(0, sizeof(header) + 10);
  EXPECT_TRUE(served(0x33)) << "a partial message held the event loop";
  clock_.advance(kReceiveTimeout - absl::Milliseconds(1));
  // Two messages served after the move: the event loop has looked at the partial one since.
  EXPECT_TRUE(served(0x34));
  EXPECT_TRUE(served(0x35));
  send_slow(sizeof(header) + 10, bytes.size());
  std::optional<MessagePtr> completed = server_side_.received.pop(true, 30000);
  ASSERT_TRUE(completed.has_value()) << "a message completed before the timeout was dropped";
  EXPECT_EQ((*completed)->payload()[0], 0x44);
  EXPECT_EQ(server_side_.errors.size(), 0u);

  send_slow(0, sizeof(header) + 10);
  clock_.advance(kReceiveTimeout);
  EXPECT_EQ(server_side_.errors.pop(true, 30000)->code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(server_side_.hangups.pop(true, 30000), slow_accepted->peer_endpoint());
  EXPECT_TRUE(slow.ended_by_server(30000));
  EXPECT_EQ(logs.count("[TcpTransport::recv] 544 bytes from " + slow_accepted->peer_endpoint() +
                       " did not arrive within 60000 ms; closing the connection"),
            1)
      << logs.text();
  EXPECT_TRUE(served(0x36));
}

// A message many times the socket buffers and the inbox's steps of growth arrives byte-exact.
TEST_F(FramedTcpPairTest, ALargeMessageArrivesWholeAcrossManyReads) {
  constexpr uint32_t kSlices = engine::kMaxPlanSlices;
  auto big = numbered(engine::READ_PLAN_REQUEST, engine::read_plan_request_size(kSlices), 0);
  for (uint32_t i = 0; i < big->payload_size(); ++i) {
    big->payload()[i] = static_cast<uint8_t>(i % 251);
  }
  big->get_payload<engine::ReadPlanRequestHead>()->slice_count = kSlices;
  ASSERT_EQ(client_->send_message(big), 0);
  std::optional<MessagePtr> got = server_side_.received.pop(true, 30000);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ((*got)->payload_size(), big->payload_size());
  EXPECT_EQ(std::memcmp((*got)->payload(), big->payload(), big->payload_size()), 0);
}

// A header whose size the framing refuses is handed to the receive callback alone, at once:
// nothing waits for (or makes room for) the payload it announces.
TEST_F(FramedTcpPairTest, RefusedHeadersReachTheCallbackWithoutTheirPayload) {
  const EngineMessageHeader headers[] = {
      {engine::kEngineMagic, 0, engine::READ_FAILED, 0},
      {engine::kEngineMagic, 0, engine::READ_REQUEST, 0x7fffffff},
  };
  for (const EngineMessageHeader& header : headers) {
    SCOPED_TRACE(header.payload_size);
    RawClient peer(server_.local_port());
    ASSERT_TRUE(peer.connect());
    const std::shared_ptr<TcpTransport> accepted = *server_side_.accepted.pop(true, kForever);
    ASSERT_EQ(::send(peer.fd, &header, sizeof(header), MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(header)));
    EXPECT_EQ(server_side_.errors.pop(true, 30000)->code(), absl::StatusCode::kDataLoss);
    EXPECT_EQ(server_side_.hangups.pop(true, 30000), accepted->peer_endpoint());
  }
  EXPECT_EQ(server_side_.received.size(), 0u);
}

TEST(TcpContextDeathTest, OpeningTwiceIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TcpContext ctx;
        ctx.open("127.0.0.1", 0, nullptr);
        ctx.open("127.0.0.1", 0, nullptr);
      },
      "listen_fd_ < 0");
}

// A message's sizes come from the code, never from a peer: the engine's header is its fixed
// 16 bytes, and a payload size a peer announces is bounded before any message is built (see
// BadOrTruncatedFramesEndTheConnectionWithoutDesync). A size out of bounds is a programming error
// that stops the process, never a header written past its buffer; the largest header is a message.
TEST(TransportMessageDeathTest, SizesOutOfBoundsAreProgrammingErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    uint32_t header_size;
    uint32_t payload_size;
    const char* death;
  };
  const Case cases[] = {
      {"a header of no bytes", 0, 8, "illegal header size"},
      {"a header past the bound", TransportMessage::kMaxHeaderSize + 1, 8, "illegal header size"},
      {"a payload of no bytes", sizeof(EngineMessageHeader), 0, "illegal payload size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH({ TransportMessage message(c.header_size, c.payload_size); }, c.death);
  }
  const TransportMessage largest(TransportMessage::kMaxHeaderSize, 1);
  EXPECT_EQ(largest.header_size(), TransportMessage::kMaxHeaderSize);
  EXPECT_EQ(largest.payload()[0], 0);
}

TEST(EpollEventsTextTest, NamesTheSetBitsInOrder) {
  struct Case {
    uint32_t events;
    const char* want;
  };
  const Case cases[] = {
      {EPOLLIN | EPOLLRDHUP, "0x2001 [EPOLLIN | EPOLLRDHUP]"},
      {EPOLLHUP | EPOLLERR | EPOLLIN, "0x0019 [EPOLLIN | EPOLLERR | EPOLLHUP]"},
      {0x0800, "0x0800 []"},
  };
  for (const Case& c : cases) EXPECT_EQ(epoll_events_text(c.events), c.want);
}

}  // namespace
}  // namespace marrowgate::communicator::transport

// RDMA reads between communicators on the simulated verbs device: the requester's endpoint
// handshake, window posting and acknowledgements against a source scripted by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/rdma_transport.h"
#include "core/communicator/transport/read_request.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;
using testing::await;
using testing::Buffer;
using testing::fill_pattern;
using testing::first_mismatch;
using testing::loopback_config;
using testing::Node;
using testing::RawPeer;
using transport::ReadResult;

constexpr uint64_t kKiB = 1024;

FakeVerbs& install_devices(const std::vector<std::string>& names) {
  FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  FakeVerbs& fake = FakeVerbs::install();
  std::vector<FakeVerbs::DeviceSpec> devices;
  for (const std::string& name : names) devices.push_back({name, {port}});
  fake.set_devices(std::move(devices));
  return fake;
}

marrowgate::communicator::v1::CommunicatorConfig rdma_config() {
  auto config = loopback_config(2, 4);
  config.set_enable_rdma(true);
  config.mutable_rdma()->set_qp_count(1);
  config.mutable_rdma()->set_outstanding_wr(64);
  return config;
}

// A source daemon played by the test: a listener the requester connects to, RDMA devices of its
// own (the same simulated adapters) and source memory registered for remote reading.
class ScriptedSource {
 public:
  explicit ScriptedSource(uint64_t bytes) : memory_(bytes, false) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    const timeval timeout{30, 0};  // accept waits at most this long
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    auto context = transport::RdmaContext::create({});
    CHECK(context.ok()) << context.status();
    rdma_ = std::move(*context);
    CHECK(!rdma_->devices().empty());
    fill_pattern(memory_.data(), bytes, 7);
    tensor_ = std::make_shared<transport::PartitionTensor>("src", memory_.ptr, bytes, 0,
                                                           rdma_->devices().front());
    rdma_->devices().front()->enqueue_registration(tensor_);
    CHECK(tensor_->get_mr(*rdma_->devices().front()) != nullptr);
  }
  ~ScriptedSource() { ::close(listener_); }

  uint16_t port() const { return port_; }
  uint64_t address() const { return memory_.address(); }
  uint32_t rkey() const { return tensor_->get_mr(*rdma_->devices().front())->rkey; }

  std::unique_ptr<RawPeer> accept() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    CHECK_GE(fd, 0) << "the requester never connected";
    return std::make_unique<RawPeer>(fd);
  }

  // Connects a transport of its own to the requester's connect request and answers it.
  void answer_connect(RawPeer& peer, const std::vector<uint8_t>& request) {
    ASSERT_EQ(request.size(), sizeof(RdmaConnectPayload));
    const auto* asked = reinterpret_cast<const RdmaConnectPayload*>(request.data());
    std::shared_ptr<transport::RdmaTransport> rdma =
        rdma_->create_transport(read_nic_name(asked->source_nic));
    ASSERT_NE(rdma, nullptr);
    ASSERT_EQ(rdma->connect(asked->info), 0);
    RdmaConnectPayload answer{};
    ASSERT_EQ(rdma->get_local_info(&answer.info), 0);
    std::memcpy(answer.source_nic, asked->source_nic, kNicNameFieldSize);
    std::memcpy(answer.requester_nic, asked->requester_nic, kNicNameFieldSize);
    transports_.push_back(std::move(rdma));
    peer.send(RDMA_CONNECT_RESPONSE, &answer, sizeof(answer));
  }

  void refuse_connect(RawPeer& peer, const std::vector<uint8_t>& request) {
    const auto* asked = reinterpret_cast<const RdmaConnectPayload*>(request.data());
    RdmaConnectFailedPayload refused{};
    std::memcpy(refused.source_nic, asked->source_nic, kNicNameFieldSize);
    std::memcpy(refused.requester_nic, asked->requester_nic, kNicNameFieldSize);
    peer.send(RDMA_CONNECT_FAILED, &refused, sizeof(refused));
  }

  // One RDMA window of the read: segments {source offset, length} of this source's memory.
  void send_window(RawPeer& peer, const ReadRequestPayload& read, uint32_t window_seq, bool more,
                   bool ack, const std::vector<std::pair<uint64_t, uint32_t>>& segments) {
    std::vector<uint8_t> payload(read_response_ex_size(segments.size()));
    auto* head = reinterpret_cast<ReadResponseExHead*>(payload.data());
    std::memcpy(head->key, read.key, kKeyFieldSize);
    head->transport = 1;
    head->ack_required = ack ? 1 : 0;
    write_nic_name(head->nic_name, "mlx5_0");
    head->offset = read.offset;
    head->request_id = read.request_id;
    head->segment_count = static_cast<uint32_t>(segments.size());
    head->window_seq = window_seq;
    head->stage_hint = static_cast<uint32_t>(segments.size());
    head->more = more ? 1 : 0;
    auto* out = reinterpret_cast<WindowSegment*>(payload.data() + sizeof(ReadResponseExHead));
    for (size_t i = 0; i < segments.size(); ++i) {
      // Segments past the end of this memory are never read: the requester refuses them first.
      out[i].addr = address() + segments[i].first;
      out[i].offset = segments[i].first;
      out[i].length = segments[i].second;
      out[i].rkey = rkey();
    }
    peer.send(READ_RESPONSE_EX, payload.data(), static_cast<uint32_t>(payload.size()));
  }

 private:
  Buffer memory_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<transport::RdmaContext> rdma_;
  std::shared_ptr<transport::PartitionTensor> tensor_;
  std::vector<std::shared_ptr<transport::RdmaTransport>> transports_;
};

ReadRequestPayload receive_read_request(RawPeer& peer) {
  auto [type, payload] = peer.receive();
  EXPECT_EQ(type, READ_REQUEST);
  ReadRequestPayload read{};
  if (payload.size() == sizeof(read)) std::memcpy(&read, payload.data(), sizeof(read));
  return read;
}

std::shared_ptr<Channel::RdmaEndpoint> endpoint_of(Node& reader) {
  for (auto& [key, channel] : reader.comm->snapshot_channels()) {
    if (auto endpoint = channel->find_rdma_endpoint("mlx5_0", "mlx5_0")) return endpoint;
  }
  return nullptr;
}

// Two windows for one idle endpoint: one connect request; both windows are posted once the
// source answers, every byte lands where it belongs and each staged window is acknowledged with
// its source offsets.
TEST(CommunicatorRdmaTest, TwoWindowsShareOneConnectAndAreAcknowledged) {
  install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(72 * kKiB);
  Buffer dst(64 * kKiB, false);
  const uint64_t offset = 8 * kKiB;
  auto future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                         source.port(), offset);
  std::unique_ptr<RawPeer> peer = source.accept();
  const ReadRequestPayload read = receive_read_request(*peer);
  EXPECT_EQ(read.transport, 1);
  EXPECT_EQ(read.offset, offset);
  EXPECT_EQ(read.size, dst.bytes);

  source.send_window(*peer, read, 0, true, true, {{offset, 16 * kKiB}, {24 * kKiB, 16 * kKiB}});
  source.send_window(*peer, read, 1, false, true, {{40 * kKiB, 20 * kKiB}, {60 * kKiB, 12 * kKiB}});
  auto [type, payload] = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
  const auto* asked = reinterpret_cast<const RdmaConnectPayload*>(payload.data());
  EXPECT_EQ(read_nic_name(asked->source_nic), "mlx5_0");
  EXPECT_EQ(read_nic_name(asked->requester_nic), "mlx5_0");
  source.answer_connect(*peer, payload);

  const std::vector<std::vector<uint64_t>> offsets = {{offset, 24 * kKiB}, {40 * kKiB, 60 * kKiB}};
  for (uint32_t w = 0; w < 2; ++w) {
    SCOPED_TRACE(w);
    std::tie(type, payload) = peer->receive();  // a second connect request would show here
    ASSERT_EQ(type, RDMA_READ_DONE_EX);
    ASSERT_EQ(payload.size(), rdma_read_done_ex_size(2));
    const auto* done = reinterpret_cast<const RdmaReadDoneExHead*>(payload.data());
    EXPECT_EQ(read_key(done->key), "src");
    EXPECT_EQ(done->offset, offset);
    EXPECT_EQ(done->request_id, read.request_id);
    EXPECT_EQ(done->segment_count, 2u);
    EXPECT_EQ(done->window_seq, w);
    EXPECT_EQ(done->final, w == 1 ? 1 : 0);
    std::vector<uint64_t> got(2);
    std::memcpy(got.data(), payload.data() + sizeof(RdmaReadDoneExHead), 16);
    EXPECT_EQ(got, offsets[w]);
  }
  ReadResult result = await(future);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(first_mismatch(dst.data(), dst.bytes, 7, offset), dst.bytes);
  // The completion forgets the pending entry right after the future is set.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (reader.comm->pending_requests() != 0 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  EXPECT_EQ(reader.comm->pending_requests(), 0u);
}

// A window whose segments would make a READ write outside the destination fails the read
// before anything is posted; the next read on the same channel is served.
TEST(CommunicatorRdmaTest, WindowSegmentsOutsideTheDestinationAreRefused) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(64 * kKiB);
  Buffer dst(16 * kKiB, false);
  const uint64_t offset = 8 * kKiB;
  struct Case {
    const char* name;
    uint64_t segment_offset;
    uint32_t length;
  };
  const Case cases[] = {
      {"before_the_read", offset - 1, 4 * kKiB},
      {"past_the_end", offset + 12 * kKiB, 4 * kKiB + 1},
      {"starts_past_the_end", offset + 17 * kKiB, 1},
      {"wraps_around", UINT64_MAX - 8, 64},
  };
  std::unique_ptr<RawPeer> peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int executed = fake.executed_reads();
    auto future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                           source.port(), offset);
    if (peer == nullptr) peer = source.accept();
    const ReadRequestPayload read = receive_read_request(*peer);
    source.send_window(*peer, read, 0, false, true,
                       {{offset, 4 * kKiB}, {c.segment_offset, c.length}});
    ReadResult result = await(future);
    EXPECT_EQ(result.status.code(), absl::StatusCode::kOutOfRange) << result.status;
    EXPECT_EQ(fake.executed_reads(), executed);
  }
  auto future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                         source.port(), offset);
  const ReadRequestPayload read = receive_read_request(*peer);
  source.send_window(*peer, read, 0, false, false, {{offset, 16 * kKiB}});
  auto [type, payload] = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
  source.answer_connect(*peer, payload);
  ReadResult result = await(future);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(first_mismatch(dst.data(), dst.bytes, 7, offset), dst.bytes);
}

// A refused connect fails the reads waiting for it and backs the endpoint off; reads arriving
// during the back-off wait for one timed retry, which connects and serves them all. A late
// answer for a failed endpoint changes nothing.
TEST(CommunicatorRdmaTest, ARefusedConnectBacksOffAndOneRetryServesTheWaitingReads) {
  install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(32 * kKiB);
  LogCapture logs;
  Buffer first(8 * kKiB, false);
  auto refused = reader.comm->read_tensor("src", first.address(), first.bytes, 0, 0, "127.0.0.1",
                                          source.port(), 0);
  std::unique_ptr<RawPeer> peer = source.accept();
  ReadRequestPayload read = receive_read_request(*peer);
  source.send_window(*peer, read, 0, false, false, {{0, 8 * kKiB}});
  auto [type, payload] = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
  const std::vector<uint8_t> first_request = payload;
  source.refuse_connect(*peer, payload);
  ReadResult result = await(refused);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable) << result.status;
  EXPECT_EQ(result.status.message(), "remote RDMA connect failed");
  std::shared_ptr<Channel::RdmaEndpoint> endpoint = endpoint_of(reader);
  ASSERT_NE(endpoint, nullptr);
  {
    absl::MutexLock lock(&endpoint->mu);
    EXPECT_EQ(endpoint->state, FAILED);
    EXPECT_EQ(endpoint->failure_count, 1);
    EXPECT_EQ(endpoint->transport, nullptr);
    EXPECT_LE(endpoint->retry_after - absl::Now(), absl::Milliseconds(100));
  }
  // An answer to the refused attempt, arriving late, is ignored.
  RdmaConnectPayload late{};
  std::memcpy(&late, first_request.data(), sizeof(late));
  peer->send(RDMA_CONNECT_RESPONSE, &late, sizeof(late));

  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<std::future<ReadResult>> waiting;
  for (uint64_t i = 0; i < 2; ++i) {
    buffers.push_back(std::make_unique<Buffer>(8 * kKiB, false));
    waiting.push_back(reader.comm->read_tensor("src", buffers[i]->address(), 8 * kKiB, 0, 0,
                                               "127.0.0.1", source.port(), (i + 1) * 8 * kKiB));
    read = receive_read_request(*peer);
    source.send_window(*peer, read, 0, false, false, {{(i + 1) * 8 * kKiB, 8 * kKiB}});
  }
  std::tie(type, payload) = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
  source.answer_connect(*peer, payload);
  for (uint64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    result = await(waiting[i]);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_EQ(first_mismatch(buffers[i]->data(), 8 * kKiB, 7, (i + 1) * 8 * kKiB), 8 * kKiB);
  }
  EXPECT_EQ(logs.count("ignoring late connect response"), 1);
  EXPECT_EQ(logs.count("state=failed -> connecting gen=2"), 1);
  absl::MutexLock lock(&endpoint->mu);
  EXPECT_EQ(endpoint->state, CONNECTED);
  EXPECT_EQ(endpoint->failure_count, 0);
  EXPECT_EQ(endpoint->generation, 2u);
}

}  // namespace
}  // namespace marrowgate::communicator::engine

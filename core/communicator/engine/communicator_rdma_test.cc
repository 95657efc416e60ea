// RDMA reads between communicators on the simulated verbs device: the requester's endpoint
// handshake, window posting and acknowledgements against a source scripted by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/engine/stable_local_backing_descriptor.h"
#include "core/communicator/engine/stage_function.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/engine/testing/communicator_rdma_peers.h"
#include "core/communicator/engine/transfer_progress.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/rdma_transport.h"
#include "core/communicator/transport/read_plan.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/testing/sysfs_tree.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;
using testing::await;
using testing::Buffer;
using testing::fill_pattern;
using testing::first_mismatch;
using testing::kMiB;
using testing::kSlice;
using testing::loopback_config;
using testing::Node;
using testing::RawPeer;
using transport::ReadResult;

using testing::acknowledge_plan_window;
using testing::endpoint_of;
using testing::host_key_on_device;
using testing::install_devices;
using testing::kKiB;
using testing::only_flow;
using testing::PlanSlices;
using testing::PlanWindow;
using testing::rdma_config;
using testing::receive_plan_window;
using testing::receive_read_request;
using testing::ScriptedSource;
using testing::send_rdma_read;
using testing::send_read_plan;

// An RDMA READ_REQUEST of the first `size` bytes of `key`, without a rail preference.
ReadRequestPayload rdma_read_request(const std::string& key, uint64_t size, uint64_t id) {
  ReadRequestPayload read{};
  write_key(read.key, key);
  read.transport = 1;
  read.req_rail = -1;
  read.size = size;
  read.request_id = id;
  return read;
}

// The reasons of every direct-read fallback this test counted, in order.
std::vector<std::string> direct_fallback_reasons(
    const common::otel::testing::RecordingMeterProvider& provider) {
  std::vector<std::string> reasons;
  for (const auto& m : provider.measurements("mw_rdma_direct_fallback_total")) {
    reasons.push_back(common::otel::testing::attribute_string(m.attributes, "reason"));
  }
  return reasons;
}

// A read of `dst` from the start of the scripted source's memory, granted one window of its
// first `window_bytes` bytes, up to the connect request that window makes the idle endpoint send.
struct AwaitingHandshake {
  std::future<ReadResult> future;
  std::unique_ptr<RawPeer> peer;
  ReadRequestPayload read{};
  std::vector<uint8_t> connect_request;
};
AwaitingHandshake read_up_to_the_connect(Node& reader, ScriptedSource& source, Buffer& dst,
                                         uint32_t window_bytes, bool more) {
  AwaitingHandshake out;
  out.future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                        source.port(), 0);
  out.peer = source.accept();
  out.read = receive_read_request(*out.peer);
  source.send_window(*out.peer, out.read, 0, more, false, {{0, window_bytes}});
  auto [type, payload] = out.peer->receive();
  EXPECT_EQ(type, RDMA_CONNECT_REQUEST);
  out.connect_request = std::move(payload);
  return out;
}

// An endpoint after its first failed attempt: failed, without transport or waiters, retried
// after the first back-off.
void expect_backed_off_once(Channel::RdmaEndpoint& endpoint) {
  absl::MutexLock lock(&endpoint.mu);
  EXPECT_EQ(endpoint.state, FAILED);
  EXPECT_EQ(endpoint.failure_count, 1);
  EXPECT_EQ(endpoint.transport, nullptr);
  EXPECT_TRUE(endpoint.pending.empty());
  EXPECT_LE(endpoint.retry_after - absl::Now(), absl::Milliseconds(100));
}

// Two windows for one idle endpoint: one connect request; both windows are posted once the
// source answers, every byte lands where it belongs and each staged window is acknowledged with
// its source offsets.
TEST(CommunicatorRdmaTest, TwoWindowsShareOneConnectAndAreAcknowledged) {
  install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(72 * kKiB);
  LogCapture logs;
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
  // Each window's line names its first segment's offset and length.
  EXPECT_EQ(logs.count("READ_RESPONSE_EX: key=src segs=2 transport=RDMA offset=40960 bytes=20480 "
                       "stage_hint=2"),
            1);
  // The completion forgets the pending entry right after the future is set.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (reader.comm->pending_requests() != 0 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  EXPECT_EQ(reader.comm->pending_requests(), 0u);
}

// Only a window that asks for it is acknowledged: one RDMA_READ_DONE_EX of 544 + 8 * 3 bytes
// carrying the three source offsets in the order the window listed them. The unacknowledged
// window sends nothing, so the next message on the control connection is the next read's request.
TEST(CommunicatorRdmaTest, OnlyWindowsThatAskAreAcknowledgedWithTheirOffsetsInResponseOrder) {
  install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(48 * kKiB);
  LogCapture logs;
  Buffer dst(48 * kKiB, false);
  auto future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                         source.port(), 0);
  std::unique_ptr<RawPeer> peer = source.accept();
  const ReadRequestPayload read = receive_read_request(*peer);
  source.send_window(*peer, read, 0, true, false, {{0, 12 * kKiB}});
  source.send_window(*peer, read, 1, false, true,
                     {{36 * kKiB, 12 * kKiB}, {12 * kKiB, 12 * kKiB}, {24 * kKiB, 12 * kKiB}});
  auto [type, payload] = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
  source.answer_connect(*peer, payload);

  std::tie(type, payload) = peer->receive();
  ASSERT_EQ(type, RDMA_READ_DONE_EX);
  ASSERT_EQ(payload.size(), 568u);
  const auto* done = reinterpret_cast<const RdmaReadDoneExHead*>(payload.data());
  EXPECT_EQ(read_key(done->key), "src");
  EXPECT_EQ(done->request_id, read.request_id);
  EXPECT_EQ(done->segment_count, 3u);
  EXPECT_EQ(done->window_seq, 1u);
  EXPECT_EQ(done->final, 1);
  std::vector<uint64_t> offsets(3);
  std::memcpy(offsets.data(), payload.data() + sizeof(RdmaReadDoneExHead), 24);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{36 * kKiB, 12 * kKiB, 24 * kKiB}));
  ReadResult result = await(future);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(first_mismatch(dst.data(), dst.bytes, 7, 0), dst.bytes);

  // Every window's reads have completed by now, so an acknowledgement of window 0 would already
  // be on the connection ahead of this request.
  Buffer again(4 * kKiB, false);
  auto second = reader.comm->read_tensor("src", again.address(), again.bytes, 0, 0, "127.0.0.1",
                                         source.port(), 0);
  const ReadRequestPayload next = receive_read_request(*peer);
  EXPECT_NE(next.request_id, read.request_id);
  source.send_window(*peer, next, 0, false, false, {{0, 4 * kKiB}});
  result = await(second);
  EXPECT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(logs.count("ack send failed"), 0);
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
  AwaitingHandshake attempt = read_up_to_the_connect(reader, source, first, 8 * kKiB, false);
  std::unique_ptr<RawPeer>& peer = attempt.peer;
  ReadRequestPayload read = attempt.read;
  const std::vector<uint8_t> first_request = attempt.connect_request;
  source.refuse_connect(*peer, first_request);
  ReadResult result = await(attempt.future);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable) << result.status;
  EXPECT_EQ(result.status.message(), "remote RDMA connect failed");
  std::shared_ptr<Channel::RdmaEndpoint> endpoint = endpoint_of(reader);
  ASSERT_NE(endpoint, nullptr);
  expect_backed_off_once(*endpoint);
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
  auto [type, payload] = peer->receive();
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

// A connect response whose queue pairs the requester's transport cannot connect to fails the
// reads waiting for that attempt and backs the endpoint off without a transport.
TEST(CommunicatorRdmaTest, AConnectResponseThatCannotBeConnectedFailsItsWaiters) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(8 * kKiB);
  LogCapture logs;
  Buffer dst(8 * kKiB, false);
  AwaitingHandshake attempt = read_up_to_the_connect(reader, source, dst, 8 * kKiB, false);
  source.answer_connect(*attempt.peer, attempt.connect_request,
                        [&fake] { fake.fail_modify_qp_at(0); });
  ReadResult result = await(attempt.future);
  EXPECT_EQ(result.status, absl::UnavailableError("remote RDMA connect failed"));
  EXPECT_EQ(logs.count("[rdma_handshake] transport connect failed: local_dev=mlx5_0 "
                       "peer_dev=mlx5_0 res="),
            1);
  EXPECT_EQ(logs.count("state=connecting -> failed gen=1"), 1);
  std::shared_ptr<Channel::RdmaEndpoint> endpoint = endpoint_of(reader);
  ASSERT_NE(endpoint, nullptr);
  expect_backed_off_once(*endpoint);
  EXPECT_TRUE(common::testing::eventually([&] { return reader.comm->pending_requests() == 0; }));
}

// A plan reading the scripted source's "src" from its start into the whole of `region`.
routing::ReadPlan plan_of_src(const Buffer& region) {
  routing::ReadPlan plan;
  plan.source_slices.push_back({"", "", "", 1, -1, "src", 0, region.bytes});
  plan.local_regions.push_back({region.address(), region.bytes, 0, 0, std::nullopt});
  plan.slices = {{0, 0, 0, 0, region.bytes}};
  return plan;
}

// Reads whose READs the transport does not take end at once and leave no pending entry: a window
// for which no transport can be made (the endpoint stays idle, unfailed), a plan window of no
// segments posted after the handshake and on the ready endpoint, and a window whose post the
// adapter refuses (the transport ends that read with the refusal).
TEST(CommunicatorRdmaTest, ReadsWhoseReadsCannotBePostedEndAtOnce) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(8 * kKiB);
  Buffer region(8 * kKiB, false);
  const routing::ReadPlan plan = plan_of_src(region);
  std::unique_ptr<RawPeer> peer;
  {
    SCOPED_TRACE("no transport for the idle endpoint");
    Buffer dst(8 * kKiB, false);
    auto future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                           source.port(), 0);
    peer = source.accept();
    const ReadRequestPayload read = receive_read_request(*peer);
    fake.fail_create_qp_at(0);
    source.send_window(*peer, read, 0, false, false, {{0, 8 * kKiB}});
    EXPECT_EQ(await(future).status, absl::InternalError("failed to allocate RDMA transport"));
    // Nothing was attempted: the endpoint stays idle with no failure, and the next read connects.
    std::shared_ptr<Channel::RdmaEndpoint> endpoint = endpoint_of(reader);
    ASSERT_NE(endpoint, nullptr);
    absl::MutexLock lock(&endpoint->mu);
    EXPECT_EQ(endpoint->state, IDLE);
    EXPECT_EQ(endpoint->failure_count, 0);
    EXPECT_EQ(endpoint->generation, 0u);
    EXPECT_TRUE(endpoint->pending.empty());
  }
  auto empty_plan_window = [&](const std::string& expected, bool answer_connect) {
    auto future = reader.comm->read_plan(plan, "127.0.0.1", source.port());
    if (peer == nullptr) peer = source.accept();
    auto [type, payload] = peer->receive();
    ASSERT_EQ(type, READ_PLAN_REQUEST);
    ReadPlanResponseExHead window{};
    window.transport = 1;
    write_nic_name(window.nic_name, "mlx5_0");
    window.request_id = reinterpret_cast<const ReadPlanRequestHead*>(payload.data())->request_id;
    peer->send(READ_PLAN_RESPONSE_EX, &window, sizeof(window));
    if (answer_connect) {
      std::tie(type, payload) = peer->receive();
      ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
      source.answer_connect(*peer, payload);
    }
    EXPECT_EQ(await(future).status, absl::UnavailableError(expected));
  };
  {
    SCOPED_TRACE("after the handshake");
    empty_plan_window("rdma read_multi failed after handshake", true);
  }
  {
    SCOPED_TRACE("on the ready endpoint");
    empty_plan_window("rdma read_multi failed before completion", false);
  }
  {
    SCOPED_TRACE("post refused");
    Buffer dst(8 * kKiB, false);
    auto future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                           source.port(), 0);
    const ReadRequestPayload read = receive_read_request(*peer);
    fake.fail_post_at(0);
    source.send_window(*peer, read, 0, false, false, {{0, 8 * kKiB}});
    const ReadResult result = await(future);
    EXPECT_FALSE(result.status.ok());
    EXPECT_TRUE(absl::StartsWith(result.status.message(), "rdma post_send (multi) failed"))
        << result.status;
  }
  EXPECT_TRUE(common::testing::eventually([&] { return reader.comm->pending_requests() == 0; }));
}

// A plan window in a transport form other than RDMA's (1) fails its plan with the reason and
// posts nothing: no endpoint is made for it and no connect request sent, and the connection goes
// on carrying the next plan.
TEST(CommunicatorRdmaTest, APlanWindowOfAnotherTransportFailsItsPlan) {
  install_devices({"mlx5_0"});
  Node reader(2, 4, rdma_config());
  ScriptedSource source(8 * kKiB);
  Buffer region(8 * kKiB, false);
  const routing::ReadPlan plan = plan_of_src(region);
  std::unique_ptr<RawPeer> peer;
  for (const uint8_t transport : {0, 2, 255}) {
    SCOPED_TRACE(static_cast<int>(transport));
    auto future = reader.comm->read_plan(plan, "127.0.0.1", source.port());
    if (peer == nullptr) peer = source.accept();
    auto [type, payload] = peer->receive();
    ASSERT_EQ(type, READ_PLAN_REQUEST) << "something was sent for the refused window";
    ReadPlanResponseExHead head{};
    head.transport = transport;
    write_nic_name(head.nic_name, "mlx5_0");
    head.request_id = reinterpret_cast<const ReadPlanRequestHead*>(payload.data())->request_id;
    head.segment_count = 1;
    head.segment_count_again = 1;
    std::vector<uint8_t> window(read_plan_response_ex_size(1));
    std::memcpy(window.data(), &head, sizeof(head));
    PlanSegment segment{};
    segment.addr = source.address();
    segment.length = static_cast<uint32_t>(region.bytes);
    segment.rkey = source.rkey();
    std::memcpy(window.data() + sizeof(head), &segment, sizeof(segment));
    peer->send(READ_PLAN_RESPONSE_EX, window.data(), static_cast<uint32_t>(window.size()));
    EXPECT_EQ(await(future).status,
              absl::InternalError("READ_PLAN_RESPONSE_EX unsupported transport type"));
    EXPECT_TRUE(common::testing::eventually([&] { return reader.comm->pending_requests() == 0; }));
    EXPECT_EQ(endpoint_of(reader), nullptr);
  }
}

// A READ_FAILED after a window was granted ends the read only once none of its READs can land:
// READs in flight hold it until they are done, and READs still waiting for the handshake are
// never posted.
TEST(CommunicatorRdmaTest, AReadFailedAfterAGrantedWindowReturnsNoMemoryAReadCanStillWrite) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  for (const bool in_flight : {true, false}) {
    SCOPED_TRACE(in_flight ? "READs in flight" : "READs waiting for the handshake");
    Node reader(2, 4, rdma_config());
    ScriptedSource source(8 * kKiB);
    LogCapture logs;
    Buffer dst(8 * kKiB, false);
    std::memset(dst.data(), 0xcd, dst.bytes);
    fake.hold_reads(in_flight);
    AwaitingHandshake attempt = read_up_to_the_connect(reader, source, dst, 4 * kKiB, true);
    std::future<ReadResult>& future = attempt.future;
    std::unique_ptr<RawPeer>& peer = attempt.peer;
    const ReadRequestPayload& read = attempt.read;
    if (in_flight) {
      source.answer_connect(*peer, attempt.connect_request);
      ASSERT_TRUE(common::testing::eventually([&] { return fake.held_reads() == 1; }));
    }
    ReadFailedPayload failed{};
    std::memcpy(failed.key, read.key, kKeyFieldSize);
    failed.request_id = read.request_id;
    failed.reason = kFailureRequestFailed;
    peer->send(READ_FAILED, &failed, sizeof(failed));
    // A second one, for no read: once it is logged, the first was handled.
    failed.request_id = read.request_id + 1000;
    peer->send(READ_FAILED, &failed, sizeof(failed));
    logs.wait_for("failed to get read response: key=src");
    const int executed = fake.executed_reads();
    if (in_flight) {
      EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      fake.hold_reads(false);
      EXPECT_EQ(fake.release_reads(), 1);
    } else {
      source.answer_connect(*peer, attempt.connect_request);
      std::shared_ptr<Channel::RdmaEndpoint> endpoint = endpoint_of(reader);
      ASSERT_NE(endpoint, nullptr);
      ASSERT_TRUE(common::testing::eventually([&] {
        absl::MutexLock lock(&endpoint->mu);
        return endpoint->state == CONNECTED && endpoint->pending.empty();
      }));
      EXPECT_TRUE(common::testing::eventually(
          [&] { return logs.count("ended before its READs were posted") == 1; }));
      EXPECT_EQ(fake.executed_reads(), executed);
      EXPECT_EQ(std::count(dst.data(), dst.data() + dst.bytes, 0xcd), dst.bytes);
    }
    EXPECT_EQ(await(future).status, absl::InternalError("failed to read from peer"));
  }
}

// Two communicators with RDMA on: a READ_REQUEST of each kind of source tensor is served in
// windows and read byte-exact; staged windows are acknowledged and the source's transfer ends
// with the last acknowledgement, so the tensor can be unregistered at once.
TEST(CommunicatorRdmaTest, SingleTensorReadsAreServedZeroCopyOrStaged) {
  install_devices({"mlx5_0"});
  auto provider = common::otel::testing::process_recording_meter_provider();
  Node source(2, 4, rdma_config());
  Node reader(2, 4, rdma_config());
  LogCapture logs;
  struct Case {
    const char* name;
    bool gpu_source;
    bool gpu_destination;
    bool register_mr;
    bool direct;
    const char* fallback;  // the reason counted, or null
    bool zero_copy;
  };
  const Case cases[] = {
      {"host_staged", false, false, false, false, nullptr, false},
      {"host_direct_enabled", false, false, true, true, "non_gpu", false},
  };
  const uint64_t offset = 4096;
  const uint64_t bytes = kMiB + 123;  // five staging units: two windows of a 4-credit flow
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer src(offset + bytes, c.gpu_source);
    fill_pattern(src.data(), src.bytes, ++seed);
    const std::string key = testing::random_key();
    Communicator::RegisterTensorOptions options;
    options.register_mr = c.register_mr;
    options.direct_rdma_enabled = c.direct;
    ASSERT_TRUE(
        source.comm->register_tensor(key, src.address(), src.bytes, src.mem_type(), 0, options)
            .ok());
    Buffer dst(bytes, c.gpu_destination);
    const int zero_copy_lines = logs.count("zero_copy=1");
    auto future = reader.comm->read_tensor(key, dst.address(), dst.bytes, dst.mem_type(), 0,
                                           "127.0.0.1", source.port, offset);
    ReadResult result = await(future);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_EQ(first_mismatch(dst.data(), bytes, seed, offset), bytes);
    EXPECT_EQ(logs.count("zero_copy=1") - zero_copy_lines, c.zero_copy ? 1 : 0);
    if (!c.zero_copy) {
      // Every staged window was acknowledged: the read's transfer is over.
      const absl::Time start = absl::Now();
      EXPECT_TRUE(source.comm->unregister_tensor(key).ok());
      EXPECT_LT(absl::Now() - start, absl::Seconds(10));
    }
  }
  const std::vector<std::string> reasons = direct_fallback_reasons(*provider);
  EXPECT_EQ(reasons, (std::vector<std::string>{"non_gpu"}));
}

// A staged read of 64 MiB or more has a progress record on the source: every acknowledged window
// adds its bytes, so the transfer ends with all of them counted.
TEST(CommunicatorRdmaTest, AcknowledgedWindowsOfALargeReadAddUpToItsWholeTransfer) {
  install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Node reader(2, 4, rdma_config());
  const uint64_t bytes = kProgressMinBytes + 4096;
  Buffer src(bytes, false);
  fill_pattern(src.data(), src.bytes, 33);
  const std::string key = testing::random_key();
  ASSERT_TRUE(source.comm->register_tensor(key, src.address(), src.bytes, 0, 0, {}).ok());
  LogCapture logs;
  Buffer dst(bytes, false);
  auto future =
      reader.comm->read_tensor(key, dst.address(), dst.bytes, 0, 0, "127.0.0.1", source.port, 0);
  ReadResult result = await(future);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(first_mismatch(dst.data(), bytes, 33), bytes);
  const std::string done = "[xfer_progress] side=source transport=rdma state=done";
  logs.wait_for(done);
  const std::string text = logs.text();
  const size_t at = text.find(done);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find(" 100.0% done_gib=0.063/0.063"), std::string::npos) << line;
  EXPECT_EQ(logs.count("[xfer_progress] side=source transport=rdma state=failed"), 0);
}

// A read whose staging fails in the resume pass is answered once with READ_FAILED, and the source
// reports the failure as that request's, as it does for a read refused before staging.
TEST(CommunicatorRdmaTest, AReadFailedInTheResumePassIsAnsweredOnceAndReportedAsFailed) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Buffer src(64 * kKiB, false);
  const std::string key = testing::random_key();
  ASSERT_TRUE(source.comm->register_tensor(key, src.address(), src.bytes, 0, 0, {}).ok());
  // No staging unit can be registered: the pass fails the read at its first window.
  fake.set_before_reg_mr([&fake](ibv_pd*, void* addr) { fake.fail_reg_mr_at(addr); });
  LogCapture logs;
  RawPeer peer(source.port);
  send_rdma_read(peer, key, 16 * kKiB, 1);
  // A second read, of a key the source does not have: the next answer after the first read's
  // must be this one's.
  send_rdma_read(peer, "t-unknown", 16 * kKiB, 2);
  for (const auto& [id, reason] : {std::pair<uint64_t, int32_t>{1, kFailureRequestFailed},
                                   std::pair<uint64_t, int32_t>{2, kFailureNotFound}}) {
    SCOPED_TRACE(id);
    auto [type, payload] = peer.receive();
    ASSERT_EQ(type, READ_FAILED);
    ASSERT_EQ(payload.size(), sizeof(ReadFailedPayload));
    const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
    EXPECT_EQ(failed->request_id, id);
    EXPECT_EQ(failed->reason, static_cast<uint32_t>(reason));
  }
  fake.set_before_reg_mr(nullptr);
  EXPECT_EQ(logs.count("RDMA read request failed: INTERNAL: failed to register MR via cache"), 1);
}

// A tensor read of no bytes has nothing to stage: it completes in the resume pass without a
// window, and its transfer ends there, giving the tensor's read lease back.
TEST(CommunicatorRdmaTest, AReadOfNoBytesCompletesWithoutAWindowAndFreesItsTensor) {
  install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Buffer src(64 * kKiB, false);
  const std::string key = testing::random_key();
  ASSERT_TRUE(source.comm->register_tensor(key, src.address(), src.bytes, 0, 0, {}).ok());
  LogCapture logs;
  RawPeer peer(source.port);
  const ReadRequestPayload read = rdma_read_request(key, 0, 7);
  peer.send(READ_REQUEST, &read, sizeof(read));
  logs.wait_for(" status=OK completed=1 made_progress=0");
  EXPECT_EQ(logs.count("[staging_credit] request="), 0);
  ASSERT_TRUE(common::testing::eventually(
      [&] { return source.comm->read_gates().inflight(key) == 0; }));
  EXPECT_TRUE(source.comm->unregister_tensor(key).ok());
}

// Lazy registration of a source tensor: concurrent callers for one tensor make one registration
// and wait for it, also a caller for another device, which then finds no region of its own.
TEST(CommunicatorRdmaTest, LazySourceRegistrationIsOneAtATimePerTensor) {
  FakeVerbs& fake = install_devices({"mlx5_0", "mlx5_1"});
  Node node(2, 4, rdma_config());
  auto context = transport::RdmaContext::create({});
  ASSERT_TRUE(context.ok());
  ASSERT_EQ((*context)->devices().size(), 2u);
  absl::Mutex mu;
  int events[5] = {};
  set_lazy_mr_registration_observer([&](int event, std::string_view, uint16_t) {
    absl::MutexLock lock(&mu);
    ++events[event];
  });
  int entered = 0;
  bool open = false;
  fake.set_before_reg_mr([&](struct ibv_pd*, void*) {
    absl::MutexLock lock(&mu);
    ++entered;
    mu.Await(absl::Condition(&open));
  });
  auto wait_for = [&](auto done) {
    absl::MutexLock lock(&mu);
    return mu.AwaitWithTimeout(absl::Condition(&done), absl::Seconds(30));
  };

  std::vector<uint8_t> memory(64 * kKiB);
  auto tensor = std::make_shared<transport::PartitionTensor>("lazy", memory.data(), memory.size(),
                                                             0, nullptr);
  const int regs = fake.reg_calls();
  std::vector<std::thread> callers;
  std::vector<absl::Status> results(10);
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      results[i] = node.comm->ensure_lazy_source_mr(tensor, (*context)->devices()[0]);
    });
  }
  ASSERT_TRUE(wait_for([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return entered == 1 && events[kLazyMrWaiting] == 9;
  }));
  {
    absl::MutexLock lock(&mu);
    open = true;
  }
  for (std::thread& t : callers) t.join();
  for (const absl::Status& status : results) EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(fake.reg_calls() - regs, 1);
  {
    absl::MutexLock lock(&mu);
    EXPECT_EQ(events[kLazyMrRegistering], 1);
    EXPECT_EQ(events[kLazyMrRegistered], 1);
    EXPECT_EQ(events[kLazyMrWaitEnded], 9);
  }
  EXPECT_EQ(node.comm->lazy_mr_inflight(), 0u);
  EXPECT_TRUE(node.comm->ensure_lazy_source_mr(tensor, (*context)->devices()[0]).ok());
  {
    absl::MutexLock lock(&mu);
    EXPECT_EQ(events[kLazyMrAlreadyRegistered], 1);
  }

  // One tensor on two devices at once: the second call waits for the first registration, which
  // made no region on its device, so it fails after its release.
  std::vector<uint8_t> other_memory(64 * kKiB);
  auto other = std::make_shared<transport::PartitionTensor>("lazy2", other_memory.data(),
                                                            other_memory.size(), 0, nullptr);
  {
    absl::MutexLock lock(&mu);
    open = false;
    entered = 0;
  }
  const int regs_before_pair = fake.reg_calls();
  absl::Status first;
  std::thread registrar(
      [&] { first = node.comm->ensure_lazy_source_mr(other, (*context)->devices()[0]); });
  ASSERT_TRUE(wait_for([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return entered == 1; }));
  absl::Status second;
  std::thread waiter(
      [&] { second = node.comm->ensure_lazy_source_mr(other, (*context)->devices()[1]); });
  ASSERT_TRUE(wait_for(
      [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return events[kLazyMrWaiting] == 10; }));
  {
    absl::MutexLock lock(&mu);
    open = true;
  }
  registrar.join();
  waiter.join();
  EXPECT_TRUE(first.ok()) << first;
  EXPECT_EQ(second, absl::InternalError(absl::StrCat("lazy source tensor MR unavailable on ",
                                                     (*context)->devices()[1]->name(),
                                                     " after waiter release")));
  EXPECT_EQ(fake.reg_calls() - regs_before_pair, 1);
  EXPECT_EQ(node.comm->lazy_mr_inflight(), 0u);
  fake.set_before_reg_mr(nullptr);
  set_lazy_mr_registration_observer(nullptr);
}

// GPU tensors on both sides (the simulated GPUs sit beside the simulated adapter in a sysfs tree
// of the test's own): read in place when registered for it, staged through the GPU's VRAM stager
// otherwise, and staged (not waited for) when zero-copy is allowed but no registration was ever
// started.
TEST(CommunicatorRdmaTest, GpuTensorsAreReadInPlaceOrStagedThroughVram) {
  install_devices({"mlx5_0"});
  transport::testing::SysfsTree sys;
  sys.gpu(0, "pci0000:00/0000:00:01.0");
  sys.nic("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.1");
  auto provider = common::otel::testing::process_recording_meter_provider();
  auto config = rdma_config();
  config.mutable_rdma()->set_staging_backend(
      marrowgate::communicator::v1::RdmaConfig::STAGED_RDMA_BACKEND_GPU_VRAM);
  config.mutable_rdma()->set_vram_pool_bytes_per_gpu(4 * kMiB);
  config.mutable_rdma()->set_vram_slice_bytes(kSlice);
  Node source(2, 4, config, 4, sys.root());
  Node reader(2, 4, rdma_config(), 4, sys.root());
  LogCapture logs;
  struct Case {
    const char* name;
    bool register_mr;
    bool direct;
    bool required;
    bool tcp_staging;
    const char* fallback;  // the reason counted, or null
    bool zero_copy;
    absl::StatusCode code;
  };
  const Case cases[] = {
      {"vram_staged", true, false, false, false, nullptr, false, absl::StatusCode::kOk},
      {"zero_copy", true, true, false, false, nullptr, true, absl::StatusCode::kOk},
      {"never_registered", false, true, false, false, "mr_unavailable", false,
       absl::StatusCode::kOk},
      {"tcp_staging", true, true, false, true, "requires_staging", false, absl::StatusCode::kOk},
      {"required_but_unregistered", false, true, true, false, "mr_unavailable", false,
       absl::StatusCode::kFailedPrecondition},
  };
  const uint64_t bytes = kMiB + 77;
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer src(bytes, true);
    fill_pattern(src.data(), src.bytes, ++seed);
    const std::string key = testing::random_key();
    Communicator::RegisterTensorOptions options;
    options.register_mr = c.register_mr;
    options.direct_rdma_enabled = c.direct;
    options.direct_rdma_required = c.required;
    options.gpu_tcp_staging = c.tcp_staging;
    ASSERT_TRUE(
        source.comm
            ->register_tensor(key, src.address(), bytes, Communicator::kGpuMemory, 0, options)
            .ok());
    Buffer dst(bytes, true);
    const int zero_copy_lines = logs.count("zero_copy=1");
    auto future = reader.comm->read_tensor(key, dst.address(), bytes, Communicator::kGpuMemory, 0,
                                           "127.0.0.1", source.port, 0);
    ReadResult result = await(future);
    ASSERT_EQ(result.status.code(), c.code) << result.status;
    if (c.code != absl::StatusCode::kOk) {
      EXPECT_EQ(result.status.message(), "direct RDMA required but unavailable on peer");
      continue;
    }
    EXPECT_EQ(first_mismatch(dst.data(), bytes, seed), bytes);
    EXPECT_EQ(logs.count("zero_copy=1") - zero_copy_lines, c.zero_copy ? 1 : 0);
  }
  const std::vector<std::string> reasons = direct_fallback_reasons(*provider);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"mr_unavailable", "requires_staging", "mr_unavailable"}));
  // Only the zero-copy read served windows in place: each is recorded with its segments, its
  // bytes and the source tensor's device, and together they are the whole tensor.
  auto device_of = [](const common::otel::testing::RecordingMeterProvider::Measurement& m) {
    for (const auto& [k, v] : m.attributes) {
      if (k == "device_id" && std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v);
    }
    return int64_t{-2};
  };
  const auto windows = provider->measurements("mw_rdma_direct_window_bytes");
  ASSERT_FALSE(windows.empty());
  double window_sum = 0;
  for (const auto& m : windows) {
    window_sum += m.value;
    EXPECT_EQ(device_of(m), 0);
  }
  EXPECT_EQ(window_sum, static_cast<double>(bytes));
  EXPECT_EQ(provider->counter_sum("mw_rdma_direct_bytes_total"), static_cast<double>(bytes));
  EXPECT_GE(provider->counter_sum("mw_rdma_direct_segments_total"),
            static_cast<double>(windows.size()));
  for (const auto& m : provider->measurements("mw_rdma_direct_segments_total")) {
    EXPECT_EQ(device_of(m), 0);
  }
  bool vram = false;
  for (const auto& m : provider->measurements("mw_rdma_staged_bytes_total")) {
    vram |= common::otel::testing::attribute_string(m.attributes, "backend") == "gpu_vram" &&
            common::otel::testing::attribute_string(m.attributes, "mem") == "gpu";
  }
  EXPECT_TRUE(vram);
}

// READ_PLAN_REQUEST admission: each refusal is answered with its READ_PLAN_FAILED code (a plan of
// no slices too: admitted, it would never be answered); a plan that is admitted is served.
TEST(CommunicatorRdmaTest, ReadPlanAdmissionAnswersEachRefusalWithItsCode) {
  FakeVerbs& fake = install_devices({"mlx5_0", "mlx5_1"});
  transport::testing::SysfsTree sys;
  sys.gpu(0, "pci0000:00/0000:00:01.0");
  sys.gpu(1, "pci0000:00/0000:00:02.0");
  sys.nic("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.1");
  sys.nic("mlx5_1", "pci0000:00/0000:00:02.0/0000:02:00.1");
  Node source(2, 4, rdma_config(), 4, sys.root());
  Buffer host(64 * kKiB, false);
  Buffer pinned_out(64 * kKiB, false);
  Buffer gpu0(64 * kKiB, true);
  Buffer gpu1(64 * kKiB, true);
  const std::string host_key = testing::random_key();
  const std::string required_key = testing::random_key();
  const std::string gpu0_key = testing::random_key();
  const std::string gpu1_key = testing::random_key();
  ASSERT_TRUE(source.comm->register_tensor(host_key, host.address(), host.bytes, 0, 0, {}).ok());
  Communicator::RegisterTensorOptions required;
  required.direct_rdma_enabled = true;
  required.direct_rdma_required = true;
  fake.fail_reg_mr_at(pinned_out.ptr);  // its lazy registration leaves no region
  ASSERT_TRUE(
      source.comm
          ->register_tensor(required_key, pinned_out.address(), pinned_out.bytes, 0, 0, required)
          .ok());
  ASSERT_TRUE(
      source.comm
          ->register_tensor(gpu0_key, gpu0.address(), gpu0.bytes, Communicator::kGpuMemory, 0, {})
          .ok());
  ASSERT_TRUE(
      source.comm
          ->register_tensor(gpu1_key, gpu1.address(), gpu1.bytes, Communicator::kGpuMemory, 1, {})
          .ok());
  RawPeer peer(source.port);
  uint64_t request_id = 100;
  auto ask = [&](const PlanSlices& slices) {
    send_read_plan(peer, ++request_id, slices);
    auto [type, answer] = peer.receive();
    EXPECT_EQ(type, READ_PLAN_FAILED);
    if (answer.size() != sizeof(ReadPlanFailedPayload)) return -1;
    const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(answer.data());
    EXPECT_EQ(failed->request_id, request_id);
    return failed->status;
  };
  struct Case {
    const char* name;
    PlanSlices slices;
    int32_t code;
  };
  const Case cases[] = {
      {"no_slices", {}, kFailureRequestFailed},
      {"unknown_tensor", {{host_key, 0, 4096}, {"t-unknown", 0, 1}}, kFailureNotFound},
      {"past_the_end", {{host_key, 60 * kKiB, 8 * kKiB}}, kFailureOutOfRange},
      {"offset_wraps", {{host_key, UINT64_MAX - 2, 8}}, kFailureOutOfRange},
      {"direct_required_unavailable", {{required_key, 0, 4096}}, kFailureDirectRdmaUnavailable},
      {"gpu_slices_on_two_devices",
       {{gpu0_key, 0, 4096}, {gpu1_key, 0, 4096}},
       kFailureDirectRdmaUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.slices), c.code);
  }
  // A plan whose slice count promises more entries than its payload holds: status 3 with the
  // truncation warning, and the connection serves on (the plan below).
  {
    LogCapture logs;
    std::vector<uint8_t> truncated(read_plan_request_size(1));
    auto* head = reinterpret_cast<ReadPlanRequestHead*>(truncated.data());
    head->transport = 1;
    head->req_rail = -1;
    head->request_id = ++request_id;
    head->slice_count = 2;
    peer.send(READ_PLAN_REQUEST, truncated.data(), static_cast<uint32_t>(truncated.size()));
    auto [type, answer] = peer.receive();
    ASSERT_EQ(type, READ_PLAN_FAILED);
    ASSERT_EQ(answer.size(), sizeof(ReadPlanFailedPayload));
    const auto* failed = reinterpret_cast<const ReadPlanFailedPayload*>(answer.data());
    EXPECT_EQ(failed->request_id, request_id);
    EXPECT_EQ(failed->status, kFailureRequestFailed);
    EXPECT_EQ(logs.count("READ_PLAN_REQUEST payload truncated: expected=1096 actual=560"), 1);
  }
  // A plan of a GPU slice and a host slice is admitted and served staged; once its window is
  // acknowledged its leases went with its transfer: the tensor can be unregistered at once.
  send_read_plan(peer, ++request_id, {{gpu0_key, 4096, 4096}, {host_key, 0, 4096}});
  const PlanWindow window = receive_plan_window(peer);
  EXPECT_EQ(window.head.request_id, request_id);
  EXPECT_EQ(window.head.ack_required, 1);
  EXPECT_EQ(window.head.more, 0);
  EXPECT_EQ(window.segments.size(), 2u);
  acknowledge_plan_window(peer, window);
  const absl::Time start = absl::Now();
  EXPECT_TRUE(source.comm->unregister_tensor(gpu0_key).ok());
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));

  // A retiring tensor refuses new readers: code 4.
  absl::StatusOr<std::shared_ptr<TensorReadLease>> held =
      source.comm->acquire_tensor_read_lease(host_key);
  ASSERT_TRUE(held.ok());
  std::thread retire([&] { EXPECT_TRUE(source.comm->unregister_tensor(host_key).ok()); });
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (!source.comm->read_gates().retiring(host_key) && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  EXPECT_EQ(ask({{host_key, 0, 4096}}), kFailureStagingExhausted);
  held->reset();
  retire.join();
}

using common::testing::eventually;

// A plan of host slices whose tensors allow direct RDMA: each tensor is registered lazily on
// its first read, and the plan is answered with one window of every slice read in place, which
// the peer does not acknowledge: no staging credit stays out.
TEST(CommunicatorRdmaTest, DirectSourcePlanOfHostSlicesIsOneUnacknowledgedWindow) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Buffer first(64 * kKiB, false);
  Buffer second(32 * kKiB, false);
  Communicator::RegisterTensorOptions direct;
  direct.direct_rdma_enabled = true;
  const std::string first_key = testing::random_key();
  const std::string second_key = testing::random_key();
  ASSERT_TRUE(
      source.comm->register_tensor(first_key, first.address(), first.bytes, 0, 0, direct).ok());
  ASSERT_TRUE(
      source.comm->register_tensor(second_key, second.address(), second.bytes, 0, 0, direct).ok());
  const int regs = fake.reg_calls();
  RawPeer peer(source.port);
  const PlanSlices slices = {{first_key, 0, 4096},
                             {second_key, 100, 900},
                             {first_key, 8 * kKiB, 16 * kKiB},
                             {second_key, 32 * kKiB - 1, 1},
                             {first_key, 60 * kKiB, 4 * kKiB}};
  send_read_plan(peer, 7, slices);
  const PlanWindow window = receive_plan_window(peer);
  EXPECT_EQ(window.head.transport, 1);
  EXPECT_EQ(window.head.request_id, 7u);
  EXPECT_EQ(window.head.window_seq, 0u);
  EXPECT_EQ(window.head.segment_count, 5u);
  EXPECT_EQ(window.head.segment_count_again, 5u);
  EXPECT_EQ(window.head.more, 0);
  EXPECT_EQ(window.head.ack_required, 0);
  EXPECT_EQ(window.head.direct, 1);
  EXPECT_EQ(read_nic_name(window.head.nic_name), "mlx5_0");
  ASSERT_EQ(window.segments.size(), slices.size());
  for (uint32_t i = 0; i < slices.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [key, offset, bytes] = slices[i];
    const PlanSegment& segment = window.segments[i];
    EXPECT_EQ(segment.slice_index, i);
    EXPECT_EQ(segment.offset, 0u);
    EXPECT_EQ(segment.length, bytes);
    EXPECT_EQ(segment.addr, (key == first_key ? first.address() : second.address()) + offset);
    EXPECT_NE(segment.rkey, 0u);
  }
  EXPECT_EQ(fake.reg_calls() - regs, 2);  // one lazy registration per tensor
  std::shared_ptr<Channel::FlowState> flow = only_flow(source);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->stage_leases.size(), 0u);
  EXPECT_TRUE(eventually([&] { return flow->ledger.outstanding() == 0; }));
}

// A direct-source plan of 1 MiB, 0 bytes and 5 GiB counts 1 + 0 + 2 segments: its limit of 3
// takes the first slice, the empty one (as a segment of no bytes) and the first 4 GiB - 1 of the
// large one into its first window, and the rest follows in a second. Request id u64-max names
// the read in full, unsigned.
TEST(CommunicatorRdmaTest, DirectSourcePlanSegmentsAreAtMost4GiBAndEmptySlicesGetOne) {
  install_devices({"mlx5_0"});
  constexpr uint64_t kLarge = uint64_t{5} << 30;
  constexpr uint64_t kMaxSegment = 4294967295u;
  const uint64_t total = kMiB + kLarge;
  // Reserved, never touched: a zero-copy window only names the tensor's addresses. Unmapped
  // after the source has gone.
  void* reserved =
      ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  absl::Cleanup unmap = [&] { ::munmap(reserved, total); };
  Node source(2, 4, rdma_config());
  Communicator::RegisterTensorOptions direct;
  direct.direct_rdma_enabled = true;
  const std::string key = testing::random_key();
  ASSERT_TRUE(
      source.comm->register_tensor(key, reinterpret_cast<uint64_t>(reserved), total, 0, 0, direct)
          .ok());
  LogCapture logs(2);
  RawPeer peer(source.port);
  send_read_plan(peer, UINT64_MAX, {{key, 0, kMiB}, {key, kMiB, 0}, {key, kMiB, kLarge}});
  struct Want {
    uint32_t slice;
    uint64_t offset;  // in the slice
    uint64_t length;
    uint64_t address;  // offset in the tensor
  };
  const std::vector<std::vector<Want>> windows = {
      {{0, 0, kMiB, 0}, {1, 0, 0, kMiB}, {2, 0, kMaxSegment, kMiB}},
      {{2, kMaxSegment, kLarge - kMaxSegment, kMiB + kMaxSegment}},
  };
  for (uint32_t w = 0; w < windows.size(); ++w) {
    SCOPED_TRACE(w);
    const PlanWindow window = receive_plan_window(peer);
    EXPECT_EQ(window.head.request_id, UINT64_MAX);
    EXPECT_EQ(window.head.window_seq, w);
    EXPECT_EQ(window.head.more, w == 0 ? 1 : 0);
    EXPECT_EQ(window.head.ack_required, 0);
    EXPECT_EQ(window.head.direct, 1);
    ASSERT_EQ(window.segments.size(), windows[w].size());
    for (size_t i = 0; i < windows[w].size(); ++i) {
      SCOPED_TRACE(i);
      const Want& want = windows[w][i];
      const PlanSegment& segment = window.segments[i];
      EXPECT_EQ(segment.slice_index, want.slice);
      EXPECT_EQ(segment.offset, want.offset);
      EXPECT_EQ(segment.length, want.length);
      EXPECT_EQ(segment.addr, reinterpret_cast<uint64_t>(reserved) + want.address);
    }
  }
  EXPECT_EQ(logs.count("rdma_plan_window request=read_plan#18446744073709551615 "
                       "direct_source_response=yes window_seq=0 granted=3 segments=3 more=yes"),
            1)
      << logs.text();
}

// Admission counts a fallback only for a slice whose tensor allows direct reads: a tensor with
// direct reads off is staged without a count although it has a ready region, one whose lazy
// registration fails is staged and counted "mr_unavailable". Both plans are served staged.
TEST(CommunicatorRdmaTest, PlanSlicesCountADirectFallbackOnlyWhereDirectReadsWereAllowed) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  auto provider = common::otel::testing::process_recording_meter_provider();
  Node source(2, 4, rdma_config());
  struct Case {
    const char* name;
    bool register_mr;
    bool direct;
    bool fail_lazy_registration;
  };
  const Case cases[] = {
      {"direct_off_with_a_ready_region", true, false, false},
      {"lazy_registration_refused", false, true, true},
  };
  RawPeer peer(source.port);
  uint64_t request_id = 500;
  std::vector<std::unique_ptr<Buffer>> memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.push_back(std::make_unique<Buffer>(16 * kKiB, false));
    Buffer& buffer = *memory.back();
    if (c.fail_lazy_registration) fake.fail_reg_mr_at(buffer.ptr);
    Communicator::RegisterTensorOptions options;
    options.register_mr = c.register_mr;
    options.direct_rdma_enabled = c.direct;
    const std::string key = testing::random_key();
    ASSERT_TRUE(
        source.comm->register_tensor(key, buffer.address(), buffer.bytes, 0, 0, options).ok());
    send_read_plan(peer, ++request_id, {{key, 0, 4096}});
    const PlanWindow window = receive_plan_window(peer);
    EXPECT_EQ(window.head.request_id, request_id);
    EXPECT_EQ(window.head.ack_required, 1);  // staged
    EXPECT_EQ(window.head.direct, 0);
    acknowledge_plan_window(peer, window);
  }
  const std::vector<std::string> reasons = direct_fallback_reasons(*provider);
  EXPECT_EQ(reasons, (std::vector<std::string>{"mr_unavailable"}));
}

// A staged plan on a flow of two staging credits: the first window takes both and the plan
// waits for the peer's acknowledgement; the next window follows it. The host slice whose tensor
// sits on the other NIC is rebound to the plan's device. Each staged segment holds the source's
// bytes, and the last acknowledgement ends the transfer, so both tensors unregister at once.
TEST(CommunicatorRdmaTest, StagedPlanWaitsForCreditAndResumesOnAcknowledgement) {
  install_devices({"mlx5_0", "mlx5_1"});
  Node source(2, 2, rdma_config(2));
  const std::string first_key = host_key_on_device(0, 2);
  const std::string second_key = host_key_on_device(1, 2);
  Buffer first(3 * kSlice, false);
  Buffer second(8 * kKiB, false);
  fill_pattern(first.data(), first.bytes, 51);
  fill_pattern(second.data(), second.bytes, 52);
  ASSERT_TRUE(source.comm->register_tensor(first_key, first.address(), first.bytes, 0, 0, {}).ok());
  ASSERT_TRUE(
      source.comm->register_tensor(second_key, second.address(), second.bytes, 0, 0, {}).ok());
  RawPeer peer(source.port);
  const uint64_t offset = 1000;
  LogCapture logs(2);
  send_read_plan(peer, 9, {{first_key, offset, 2 * kSlice + 5}, {second_key, 0, 1000}});

  struct Want {
    uint32_t slice;
    uint64_t offset;  // in the slice
    uint32_t length;
  };
  const std::vector<std::vector<Want>> windows = {
      {{0, 0, kSlice}, {0, kSlice, kSlice}},
      {{0, 2 * kSlice, 5}, {1, 0, 1000}},
  };
  std::shared_ptr<Channel::FlowState> flow;
  for (uint32_t w = 0; w < windows.size(); ++w) {
    SCOPED_TRACE(w);
    const PlanWindow window = receive_plan_window(peer);
    EXPECT_EQ(window.head.request_id, 9u);
    EXPECT_EQ(window.head.window_seq, w);
    EXPECT_EQ(window.head.more, w == 0 ? 1 : 0);
    EXPECT_EQ(window.head.ack_required, 1);
    EXPECT_EQ(window.head.direct, 0);
    EXPECT_EQ(read_nic_name(window.head.nic_name), "mlx5_0");
    ASSERT_EQ(window.segments.size(), windows[w].size());
    for (size_t i = 0; i < windows[w].size(); ++i) {
      const Want& want = windows[w][i];
      const PlanSegment& segment = window.segments[i];
      EXPECT_EQ(segment.slice_index, want.slice);
      EXPECT_EQ(segment.offset, want.offset);
      ASSERT_EQ(segment.length, want.length);
      EXPECT_NE(segment.rkey, 0u);
      const auto* staged = reinterpret_cast<const uint8_t*>(segment.addr);
      EXPECT_EQ(first_mismatch(staged, want.length, want.slice == 0 ? 51 : 52,
                               (want.slice == 0 ? offset : 0) + want.offset),
                want.length);
    }
    if (flow == nullptr) flow = only_flow(source);
    ASSERT_NE(flow, nullptr);
    // Both credits are out with this window's leases until the peer acknowledges them.
    EXPECT_EQ(flow->ledger.outstanding(), 2);
    EXPECT_EQ(flow->stage_leases.size(), 2u);
    acknowledge_plan_window(peer, window);
  }
  EXPECT_EQ(logs.count("READ_PLAN_REQUEST cpu source rebinding tensor="), 1);
  EXPECT_EQ(logs.count(" selected_rail=1 selected_nic=mlx5_1 session_rail=0 session_nic=mlx5_0"), 1)
      << logs.text();
  EXPECT_TRUE(eventually([&] { return flow->ledger.outstanding() == 0; }));
  const absl::Time start = absl::Now();
  EXPECT_TRUE(source.comm->unregister_tensor(first_key).ok());
  EXPECT_TRUE(source.comm->unregister_tensor(second_key).ok());
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
}

// A plan of host regions for prepare_read_plan: source slice 0 (8 KiB) split over both regions,
// source slice 1 (4 KiB) into the first region's tail.
routing::ReadPlan two_region_plan(const Buffer& big, const Buffer& small) {
  routing::ReadPlan plan;
  for (uint64_t bytes : {8 * kKiB, 4 * kKiB}) {
    routing::ReadPlan::SourceSlice source;
    source.protocol = 1;  // routed RDMA
    source.tensor_key = "remote";
    source.bytes = bytes;
    plan.source_slices.push_back(source);
  }
  plan.local_regions.push_back({big.address(), big.bytes, 0, 0, std::nullopt});
  plan.local_regions.push_back({small.address(), small.bytes, 0, 0, std::nullopt});
  plan.slices = {
      {0, 0, 0, 0, 4 * kKiB}, {0, 1, 4 * kKiB, 0, 4 * kKiB}, {1, 0, 0, 8 * kKiB, 4 * kKiB}};
  return plan;
}

// Plan preparation: the shape checks with their messages (a placement must also lie inside its
// region), and an accepted plan's sorted placements and request-scoped registrations.
TEST(CommunicatorRdmaTest, PreparedPlansCoverEverySourceSliceInsideTheirRegions) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node node(2, 4, rdma_config());
  Buffer big(12 * kKiB, false);
  Buffer small(4 * kKiB, false);
  using Edit = std::function<void(routing::ReadPlan&)>;
  struct Case {
    const char* name;
    Edit edit;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no_sources", [](routing::ReadPlan& p) { p.source_slices.clear(); },
       absl::StatusCode::kInvalidArgument,
       "read_plan requires non-empty sources, slices, and regions"},
      {"not_routed_rdma", [](routing::ReadPlan& p) { p.source_slices[0].protocol = 3; },
       absl::StatusCode::kUnimplemented,
       "communicator prepare_read_plan only supports routed RDMA today"},
      {"bad_source_index", [](routing::ReadPlan& p) { p.slices[1].source_slice_index = 2; },
       absl::StatusCode::kInvalidArgument, "read_plan slice references invalid source slice index"},
      {"bad_region_index", [](routing::ReadPlan& p) { p.slices[1].local_region_index = 2; },
       absl::StatusCode::kInvalidArgument, "read_plan slice references invalid local region index"},
      {"zero_bytes", [](routing::ReadPlan& p) { p.slices[1].bytes = 0; },
       absl::StatusCode::kInvalidArgument, "read_plan slice has invalid byte count"},
      {"longer_than_its_source", [](routing::ReadPlan& p) { p.slices[2].bytes = 4 * kKiB + 1; },
       absl::StatusCode::kInvalidArgument, "read_plan slice has invalid byte count"},
      {"past_its_region", [](routing::ReadPlan& p) { p.slices[1].local_offset = 1; },
       absl::StatusCode::kInvalidArgument, "read_plan slice exceeds its local region"},
      {"offset_wraps_in_its_region",
       [](routing::ReadPlan& p) { p.slices[1].local_offset = UINT64_MAX - 8; },
       absl::StatusCode::kInvalidArgument, "read_plan slice exceeds its local region"},
      {"overlap", [](routing::ReadPlan& p) { p.slices[1].source_offset = 4 * kKiB - 1; },
       absl::StatusCode::kFailedPrecondition,
       "read_plan placements must exactly cover each source slice without gaps or overlap"},
      {"short", [](routing::ReadPlan& p) { p.slices[2].bytes = 4 * kKiB - 1; },
       absl::StatusCode::kFailedPrecondition,
       "read_plan placements must exactly cover the full source slice"},
      {"uncovered_source", [](routing::ReadPlan& p) { p.slices.pop_back(); },
       absl::StatusCode::kFailedPrecondition,
       "read_plan execution requires each source slice to have prepared placements"},
      {"region_without_address", [](routing::ReadPlan& p) { p.local_regions[1].address = 0; },
       absl::StatusCode::kInvalidArgument,
       "read_plan local region must have non-zero addr and bytes"},
      {"rail_without_device", [](routing::ReadPlan& p) { p.source_slices[0].rail_id = 9; },
       absl::StatusCode::kInternal, "failed to select RDMA device for read_plan local region"},
      {"slices_out_of_order", [](routing::ReadPlan& p) { std::swap(p.slices[0], p.slices[1]); },
       absl::StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routing::ReadPlan plan = two_region_plan(big, small);
    c.edit(plan);
    auto prepared = node.comm->prepare_read_plan(plan, 5, "remote");
    ASSERT_EQ(prepared.status().code(), c.code) << prepared.status();
    if (!prepared.ok()) {
      EXPECT_EQ(prepared.status().message(), c.message);
      continue;
    }
    const transport::PreparedReadPlan& p = **prepared;
    EXPECT_EQ(p.total_bytes, 12 * kKiB);
    EXPECT_EQ(p.device_name, "mlx5_0");
    EXPECT_EQ(p.local_registration_mode, "request_scoped");
    EXPECT_EQ(p.fallback_reason, "stable_backing_missing");
    ASSERT_EQ(p.placements.size(), 2u);
    ASSERT_EQ(p.placements[0].size(), 2u);
    EXPECT_EQ(p.placements[0][0].source_offset, 0u);
    EXPECT_EQ(p.placements[0][1].source_offset, 4 * kKiB);
    EXPECT_EQ(p.placements[0][1].local_region_index, 1u);
    ASSERT_EQ(p.regions.size(), 2u);
    EXPECT_EQ(p.local_regions_registered, 2u);
    for (const transport::PreparedLocalRegion& region : p.regions) {
      ASSERT_NE(region.tensor, nullptr);
      ibv_mr* mr = region.tensor->get_mr(*region.tensor->first_net_dev());
      ASSERT_NE(mr, nullptr);
      EXPECT_EQ(reinterpret_cast<uint64_t>(mr->addr), region.region.address);
      EXPECT_EQ(mr->length, region.region.bytes);
    }
  }
  // A region the adapter refuses to register: no plan goes out with READs lacking a local key.
  fake.fail_reg_mr_at(small.ptr);
  EXPECT_EQ(node.comm->prepare_read_plan(two_region_plan(big, small), 6, "remote").status(),
            absl::InternalError("failed to register read_plan local region MR"));
}

// Plans whose regions lie in an active stable local backing read into its chunk regions
// (registered on the first plan, hits afterwards) and register nothing of their own; every other
// form is registered for the request, with the reason it fell back.
TEST(CommunicatorRdmaTest, PlansIntoAStableBackingReuseItsChunkRegions) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  auto disabled = rdma_config();
  disabled.mutable_rdma()->set_enable_stable_local_mr_reuse(false);
  Node node(2, 4, rdma_config());
  Node no_reuse(2, 4, disabled);
  Buffer backing(64 * kKiB, false);
  StableLocalBackingDescriptor descriptor;
  descriptor.region_kind = StableLocalBackingDescriptor::kHostShared;
  descriptor.backing_id = "backing-1";
  descriptor.backing_base_addr = backing.address();
  descriptor.backing_bytes = backing.bytes;
  descriptor.slot_bytes = 16 * kKiB;
  ASSERT_TRUE(node.comm->activate_stable_local_backing(descriptor, nullptr).ok());
  const routing::StableBackingRef ref{
      1, "backing-1", backing.address(), backing.bytes, 16 * kKiB, 0, 0};
  // One source slice over two regions in two slots (chunks) of the backing.
  auto plan_with = [&](std::optional<routing::StableBackingRef> first,
                       std::optional<routing::StableBackingRef> second, uint64_t first_offset) {
    routing::ReadPlan plan;
    routing::ReadPlan::SourceSlice source;
    source.protocol = 1;
    source.tensor_key = "remote";
    source.bytes = 8 * kKiB;
    plan.source_slices.push_back(source);
    plan.local_regions.push_back({backing.address() + first_offset, 4 * kKiB, 0, 0, first});
    plan.local_regions.push_back({backing.address() + 16 * kKiB, 4 * kKiB, 0, 0, second});
    plan.slices = {{0, 0, 0, 0, 4 * kKiB}, {0, 1, 4 * kKiB, 0, 4 * kKiB}};
    return plan;
  };
  routing::StableBackingRef other_device = ref;
  other_device.device = 1;
  routing::StableBackingRef unknown = ref;
  unknown.backing_id = "backing-2";
  routing::StableBackingRef not_host_shared = ref;
  not_host_shared.region_kind = 2;
  struct Case {
    const char* name;
    Node* node;
    routing::ReadPlan plan;
    const char* reason;  // empty: the backing is reused
    uint32_t hits, misses;
    int registrations;
  };
  const Case cases[] = {
      {"first_use_registers_two_chunks", &node, plan_with(ref, ref, 0), "", 0, 2, 2},
      {"second_use_hits", &node, plan_with(ref, ref, 0), "", 2, 0, 0},
      {"reuse_disabled", &no_reuse, plan_with(ref, ref, 0), "stable_backing_reuse_disabled", 0, 0,
       2},
      {"no_backing_named", &node, plan_with(std::nullopt, ref, 0), "stable_backing_missing", 0, 0,
       2},
      {"unknown_backing", &node, plan_with(unknown, unknown, 0), "stable_backing_missing", 0, 0, 2},
      {"refs_differ", &node, plan_with(ref, other_device, 0), "stable_backing_prepare_failure", 0,
       0, 2},
      {"not_host_shared", &node, plan_with(not_host_shared, not_host_shared, 0),
       "stable_backing_prepare_failure", 0, 0, 2},
      {"region_across_two_slots", &node, plan_with(ref, ref, 14 * kKiB),
       "stable_backing_prepare_failure", 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int regs = fake.reg_calls();
    auto prepared = c.node->comm->prepare_read_plan(c.plan, 1, "remote");
    ASSERT_TRUE(prepared.ok()) << prepared.status();
    const transport::PreparedReadPlan& p = **prepared;
    EXPECT_EQ(p.fallback_reason, c.reason);
    EXPECT_EQ(fake.reg_calls() - regs, c.registrations);
    ASSERT_EQ(p.regions.size(), 2u);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(p.local_registration_mode, "stable_backing_reuse");
      EXPECT_EQ(p.stable_backing_id, "backing-1");
      EXPECT_EQ(p.stable_backing_chunk_bytes, 16 * kKiB);
      EXPECT_EQ(p.stable_backing_chunk_count, 2u);
      EXPECT_EQ(p.stable_backing_chunk_cache_hits, c.hits);
      EXPECT_EQ(p.stable_backing_chunk_cache_misses, c.misses);
      EXPECT_EQ(p.local_regions_reused, 2u);
      for (const transport::PreparedLocalRegion& region : p.regions) {
        ASSERT_NE(region.mr, nullptr);
        EXPECT_EQ(region.tensor, nullptr);
      }
    } else {
      EXPECT_EQ(p.local_registration_mode, "request_scoped");
      EXPECT_TRUE(p.stable_backing_id.empty());
      EXPECT_EQ(p.local_regions_registered, 2u);
    }
  }
  // A prepared plan holds a use of the backing: deactivation waits until the plan is gone.
  auto held = node.comm->prepare_read_plan(plan_with(ref, ref, 0), 2, "remote");
  ASSERT_TRUE(held.ok());
  std::shared_ptr<StableLocalBackingState> state =
      node.comm->find_stable_local_backing("backing-1");
  ASSERT_NE(state, nullptr);
  std::thread deactivate(
      [&] { EXPECT_TRUE(node.comm->deactivate_stable_local_backing("backing-1").ok()); });
  EXPECT_TRUE(
      eventually([&] { return node.comm->find_stable_local_backing("backing-1") == nullptr; }));
  EXPECT_EQ(state->inflight_uses(), 1);
  held->reset();
  deactivate.join();
  EXPECT_EQ(state->inflight_uses(), 0);
}

// Two communicators: a plan of host slices read in place (one direct-source window) and one
// staged through a two-credit flow (each window acknowledged once its READs are done) land
// byte-exact in the reader's two regions; the staged plan's transfer ends with its last
// acknowledgement, so its tensor unregisters at once. A plan naming a tensor the source lacks
// fails with the source's answer.
TEST(CommunicatorRdmaTest, ReadPlansLandByteExactInTheirRegions) {
  install_devices({"mlx5_0"});
  Node source(2, 2, rdma_config(2));
  Node reader(2, 4, rdma_config());
  Buffer direct_src(3 * kSlice, false);
  Buffer staged_src(3 * kSlice, false);
  fill_pattern(direct_src.data(), direct_src.bytes, 61);
  fill_pattern(staged_src.data(), staged_src.bytes, 62);
  const std::string direct_key = testing::random_key();
  const std::string staged_key = testing::random_key();
  Communicator::RegisterTensorOptions direct;
  direct.direct_rdma_enabled = true;
  ASSERT_TRUE(
      source.comm->register_tensor(direct_key, direct_src.address(), direct_src.bytes, 0, 0, direct)
          .ok());
  ASSERT_TRUE(
      source.comm->register_tensor(staged_key, staged_src.address(), staged_src.bytes, 0, 0, {})
          .ok());
  // A plan carrying a transport request id announces itself in one info line; one without it
  // logs nothing there.
  struct Case {
    const char* name;
    std::string key;
    uint32_t seed;
    std::string transport_request_id;
  };
  const Case cases[] = {{"direct_source", direct_key, 61, "xfer-61"},
                        {"staged", staged_key, 62, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Buffer big(kSlice + 1000, false);
    Buffer small(kSlice + 5, false);
    routing::ReadPlan plan;
    for (auto [offset, bytes] : {std::pair<uint64_t, uint64_t>{1000, 2 * kSlice + 5},
                                 std::pair<uint64_t, uint64_t>{3 * kSlice - 2000, 1000}}) {
      routing::ReadPlan::SourceSlice source_slice;
      source_slice.protocol = 1;
      source_slice.tensor_key = c.key;
      source_slice.remote_offset = offset;
      source_slice.bytes = bytes;
      plan.source_slices.push_back(source_slice);
    }
    plan.local_regions.push_back({big.address(), big.bytes, 0, 0, std::nullopt});
    plan.local_regions.push_back({small.address(), small.bytes, 0, 0, std::nullopt});
    plan.slices = {{0, 0, 0, 0, kSlice}, {0, 1, kSlice, 0, kSlice + 5}, {1, 0, 0, kSlice, 1000}};
    plan.transport_request_id = c.transport_request_id;
    auto future = reader.comm->read_plan(plan, "127.0.0.1", source.port);
    ReadResult result = await(future);
    ASSERT_TRUE(result.status.ok()) << result.status;
    if (c.transport_request_id.empty()) {
      EXPECT_EQ(logs.count("communicator.read_plan_issue"), 0);
    } else {
      EXPECT_EQ(logs.count("communicator.read_plan_issue"), 1);
      EXPECT_EQ(
          logs.count(absl::StrCat("transport_request_id=", c.transport_request_id, " tensor_key=")),
          1);
      EXPECT_EQ(logs.count(absl::StrCat(" peer=127.0.0.1:", source.port,
                                        " source_slices=2 read_slices=3 local_regions=2 "
                                        "total_bytes=",
                                        2 * kSlice + 1005)),
                1);
    }
    EXPECT_EQ(first_mismatch(big.data(), kSlice, c.seed, 1000), kSlice);
    EXPECT_EQ(first_mismatch(small.data(), kSlice + 5, c.seed, 1000 + kSlice), kSlice + 5);
    EXPECT_EQ(first_mismatch(big.data() + kSlice, 1000, c.seed, 3 * kSlice - 2000), 1000u);
  }
  const absl::Time start = absl::Now();
  EXPECT_TRUE(source.comm->unregister_tensor(staged_key).ok());
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));

  Buffer region(4096, false);
  routing::ReadPlan missing;
  missing.source_slices.push_back({"", "", "", 1, -1, "t-missing", 0, 4096});
  missing.local_regions.push_back({region.address(), region.bytes, 0, 0, std::nullopt});
  missing.slices = {{0, 0, 0, 0, 4096}};
  auto future = reader.comm->read_plan(missing, "127.0.0.1", source.port);
  ReadResult result = await(future);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kNotFound) << result.status;
  EXPECT_EQ(result.status.message(), "read_plan source tensor not found on peer");
}

// A cancelled read whose READs are posted but not executed (the fabric is slow) ends Cancelled,
// and the cancel returns only once the READs are gone with the queue pair: none of them can
// write into the memory afterwards. Tensor reads and read plans alike.
TEST(CommunicatorRdmaTest, CancelReturnsOnlyOncePostedReadsCanLandNoMore) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node source(2, 2, rdma_config(2));
  Node reader(2, 4, rdma_config());
  Buffer src(2 * kSlice, false);
  fill_pattern(src.data(), src.bytes, 71);
  const std::string key = testing::random_key();
  Communicator::RegisterTensorOptions direct;
  direct.direct_rdma_enabled = true;
  ASSERT_TRUE(source.comm->register_tensor(key, src.address(), src.bytes, 0, 0, direct).ok());
  for (const bool plan : {false, true}) {
    SCOPED_TRACE(plan ? "read plan" : "tensor read");
    Buffer dst(src.bytes, false);
    std::memset(dst.data(), 0xcd, dst.bytes);
    fake.hold_reads(true);
    std::future<ReadResult> future;
    if (plan) {
      routing::ReadPlan p;
      p.source_slices.push_back({"", "", "", 1, -1, key, 0, src.bytes});
      p.local_regions.push_back({dst.address(), dst.bytes, 0, 0, std::nullopt});
      p.slices = {{0, 0, 0, 0, src.bytes}};
      future = reader.comm->read_plan(p, "127.0.0.1", source.port);
    } else {
      future = reader.comm->read_tensor(key, dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                        source.port, 0);
    }
    ASSERT_TRUE(common::testing::eventually([&] { return fake.held_reads() > 0; }));
    EXPECT_TRUE(reader.comm->cancel_reads_into(dst.address() + 100, 1).ok());
    EXPECT_EQ(fake.held_reads(), 0);
    EXPECT_EQ(await(future).status.code(), absl::StatusCode::kCancelled);
    fake.hold_reads(false);
    EXPECT_EQ(fake.release_reads(), 0);
    EXPECT_EQ(std::count(dst.data(), dst.data() + dst.bytes, 0xcd), dst.bytes);
  }
  // The next read opens a fresh channel and lands whole.
  Buffer dst(src.bytes, false);
  auto future =
      reader.comm->read_tensor(key, dst.address(), dst.bytes, 0, 0, "127.0.0.1", source.port, 0);
  ASSERT_TRUE(await(future).status.ok());
  EXPECT_EQ(first_mismatch(dst.data(), dst.bytes, 71, 0), dst.bytes);
}

// Plans the engine cannot carry are refused at once, in this order: an engine never started, RDMA
// off (even for an empty plan), an empty plan, a plan whose first source is not routed RDMA.
TEST(CommunicatorRdmaTest, ReadPlanRefusesWhatTheEngineCannotCarry) {
  install_devices({"mlx5_0"});
  Communicator unstarted(rdma_config(), testing::loopback_pools(2, 4, kSlice), 0);
  Node tcp_only(2, 4);
  Node node(2, 4, rdma_config());
  Buffer region(4096, false);
  routing::ReadPlan plan;
  plan.source_slices.push_back({"", "", "", 1, -1, "remote", 0, 4096});
  plan.local_regions.push_back({region.address(), region.bytes, 0, 0, std::nullopt});
  plan.slices = {{0, 0, 0, 0, 4096}};
  routing::ReadPlan tcp_plan = plan;
  tcp_plan.source_slices[0].protocol = 2;
  struct Case {
    const char* name;
    Communicator* comm;
    routing::ReadPlan plan;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"not_started", &unstarted, plan, absl::StatusCode::kFailedPrecondition,
       "failed to read plan through un-initiated engine"},
      {"rdma_off", tcp_only.comm.get(), routing::ReadPlan{}, absl::StatusCode::kUnimplemented,
       "communicator read_plan requires RDMA transport for peer 127.0.0.1:9"},
      {"empty", node.comm.get(), routing::ReadPlan{}, absl::StatusCode::kInvalidArgument,
       "read_plan requires non-empty sources, slices, and regions"},
      {"not_routed_rdma", node.comm.get(), tcp_plan, absl::StatusCode::kUnimplemented,
       "communicator read_plan only supports routed RDMA today for peer 127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto future = c.comm->read_plan(c.plan, "127.0.0.1", 9);
    ReadResult result = await(future);
    EXPECT_EQ(result.status.code(), c.code);
    EXPECT_EQ(result.status.message(), c.message);
    EXPECT_EQ(result.key, c.plan.source_slices.empty() ? "read_plan" : "remote");
  }
}

// A host backing `id` over `backing` in slots of 1000 bytes.
StableLocalBackingDescriptor thousand_byte_slots(const Buffer& backing, const std::string& id) {
  StableLocalBackingDescriptor descriptor;
  descriptor.region_kind = StableLocalBackingDescriptor::kHostShared;
  descriptor.backing_id = id;
  descriptor.backing_base_addr = backing.address();
  descriptor.backing_bytes = backing.bytes;
  descriptor.slot_bytes = 1000;
  return descriptor;
}

// A plan of 1000 remote bytes into slot 5 of that backing, prepared.
absl::StatusOr<std::shared_ptr<transport::PreparedReadPlan>> prepare_plan_into(
    Node& node, const Buffer& backing, const std::string& id) {
  routing::ReadPlan plan;
  plan.source_slices.push_back({"", "", "", 1, -1, "remote", 0, 1000});
  plan.local_regions.push_back(
      {backing.address() + 5000, 1000, 0, 0,
       routing::StableBackingRef{1, id, backing.address(), backing.bytes, 1000, 0, 0}});
  plan.slices = {{0, 0, 0, 0, 1000}};
  return node.comm->prepare_read_plan(plan, 1, "remote");
}

// With the prewarm on, activating a backing registers every chunk on every visible rail in the
// background: 10,000 bytes in 1000-byte slots, 4 slots a chunk, are 3 chunks (4000, 4000, 2000)
// on each of 2 rails. A plan into the backing then finds its chunk ready and reports the
// prewarm; activating the backing again starts nothing, and one without slot size none.
TEST(CommunicatorRdmaTest, PrewarmRegistersEveryChunkOnEveryRail) {
  FakeVerbs& fake = install_devices({"mlx5_0", "mlx5_1"});
  auto config = rdma_config();
  config.mutable_rdma()->set_stable_local_mr_reuse_prewarm_workers(2);
  config.mutable_rdma()->set_stable_local_mr_reuse_chunk_slots(4);
  Node node(2, 4, config);
  LogCapture logs;
  Buffer backing(10000, false);
  const StableLocalBackingDescriptor descriptor = thousand_byte_slots(backing, "prewarmed");
  const int regs = fake.reg_calls();
  ASSERT_TRUE(node.comm->activate_stable_local_backing(descriptor, nullptr).ok());
  std::shared_ptr<StableLocalBackingState> state =
      node.comm->find_stable_local_backing("prewarmed");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->prewarm_requested());
  ASSERT_TRUE(state->wait_prewarm_complete(absl::Seconds(10)));
  EXPECT_EQ(fake.reg_calls() - regs, 6);
  EXPECT_EQ(state->ready_chunk_count(0), 3u);
  EXPECT_EQ(state->ready_chunk_count(1), 3u);
  EXPECT_EQ(logs.count("stable_local_backing.activate_prewarm_enqueued"), 1);

  ASSERT_TRUE(node.comm->activate_stable_local_backing(descriptor, nullptr).ok());
  EXPECT_EQ(logs.count("stable_local_backing.activate_prewarm_enqueued"), 1);

  auto prepared = prepare_plan_into(node, backing, "prewarmed");
  ASSERT_TRUE(prepared.ok()) << prepared.status();
  EXPECT_EQ((*prepared)->local_registration_mode, "stable_backing_reuse");
  EXPECT_EQ((*prepared)->stable_backing_chunk_cache_hits, 1u);
  EXPECT_EQ((*prepared)->stable_backing_chunk_lazy_registrations, 0u);
  EXPECT_TRUE((*prepared)->stable_backing_prewarm_requested);
  EXPECT_TRUE((*prepared)->stable_backing_prewarm_complete);
  EXPECT_EQ(fake.reg_calls() - regs, 6);

  StableLocalBackingDescriptor unsized = descriptor;
  unsized.backing_id = "unsized";
  unsized.slot_bytes = 0;
  ASSERT_TRUE(node.comm->activate_stable_local_backing(unsized, nullptr).ok());
  EXPECT_EQ(logs.count("reason=missing_slot_bytes"), 1);
  EXPECT_FALSE(node.comm->find_stable_local_backing("unsized")->prewarm_requested());
}

// With the prewarm off, in each form the configuration can say it, activating a backing starts
// no prewarm (nothing requested, nothing queued or registered), and the backing is active all the
// same: a plan into it registers its chunk on first use.
TEST(CommunicatorRdmaTest, WithThePrewarmOffAnActivationRegistersNothingAhead) {
  FakeVerbs& fake = install_devices({"mlx5_0", "mlx5_1"});
  struct Case {
    const char* name;
    std::function<void(marrowgate::communicator::v1::RdmaConfig&)> configure;
  };
  const Case cases[] = {
      {"unset", [](marrowgate::communicator::v1::RdmaConfig&) {}},
      {"no_workers",
       [](marrowgate::communicator::v1::RdmaConfig& rdma) {
         rdma.set_stable_local_mr_reuse_prewarm_workers(0);
       }},
      {"eager_registration_off",
       [](marrowgate::communicator::v1::RdmaConfig& rdma) {
         rdma.set_stable_local_mr_reuse_eager_prereg_all_rails(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = rdma_config();
    config.mutable_rdma()->set_stable_local_mr_reuse_chunk_slots(4);
    c.configure(*config.mutable_rdma());
    Node node(2, 4, config);
    LogCapture logs;
    Buffer backing(10000, false);
    const int regs = fake.reg_calls();
    ASSERT_TRUE(
        node.comm->activate_stable_local_backing(thousand_byte_slots(backing, "cold"), nullptr)
            .ok());
    std::shared_ptr<StableLocalBackingState> state = node.comm->find_stable_local_backing("cold");
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->prewarm_requested());
    EXPECT_EQ(logs.count("stable_local_backing.activate_prewarm"), 0);
    EXPECT_EQ(fake.reg_calls(), regs);

    auto prepared = prepare_plan_into(node, backing, "cold");
    ASSERT_TRUE(prepared.ok()) << prepared.status();
    EXPECT_EQ((*prepared)->local_registration_mode, "stable_backing_reuse");
    EXPECT_EQ((*prepared)->stable_backing_chunk_lazy_registrations, 1u);
    EXPECT_FALSE((*prepared)->stable_backing_prewarm_requested);
    EXPECT_EQ(fake.reg_calls() - regs, 1);
  }
}

// A host tensor bound to a stable backing as a source view is served in place from the region of
// the backing chunk holding it: one chunk registration and none of the tensor, and the read keeps
// the backing in use. A second preparation of the view hits the chunk; a view without device or
// whose backing is gone is refused.
TEST(CommunicatorRdmaTest, StableBackedSourceViewsAreServedFromTheirChunkRegion) {
  FakeVerbs& fake = install_devices({"mlx5_0"});
  Node source(2, 4, rdma_config());
  Buffer backing(64 * kKiB, false);
  StableLocalBackingDescriptor descriptor;
  descriptor.region_kind = StableLocalBackingDescriptor::kHostShared;
  descriptor.backing_id = "views";
  descriptor.backing_base_addr = backing.address();
  descriptor.backing_bytes = backing.bytes;
  descriptor.slot_bytes = 16 * kKiB;
  ASSERT_TRUE(source.comm->activate_stable_local_backing(descriptor, nullptr).ok());
  descriptor.keepalive = std::make_shared<int>(0);  // the view's own
  const std::string key = testing::random_key();
  const uint64_t view_addr = backing.address() + 16 * kKiB;
  // The view registers its tensor itself, without a device: admission picks one for it.
  ASSERT_TRUE(
      source.comm->register_stable_source_view({key, view_addr, 16 * kKiB, descriptor}).ok());
  std::shared_ptr<StableLocalBackingState> state = source.comm->find_stable_local_backing("views");
  ASSERT_NE(state, nullptr);

  // A single-tensor RDMA read of the view has no device to serve it from until a plan's
  // admission attaches one: refused, code 3.
  {
    LogCapture logs;
    RawPeer single(source.port);
    send_rdma_read(single, key, 4096, 2);
    auto [type, payload] = single.receive();
    ASSERT_EQ(type, READ_FAILED);
    ASSERT_EQ(payload.size(), sizeof(ReadFailedPayload));
    const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
    EXPECT_EQ(failed->request_id, 2u);
    EXPECT_EQ(failed->reason, static_cast<uint32_t>(kFailureRequestFailed));
    // Written once the answer is sent.
    EXPECT_TRUE(common::testing::eventually([&] {
      return logs.count("RDMA read request failed: INTERNAL: tensor missing RDMA device") == 1;
    }));
  }

  const int regs = fake.reg_calls();
  RawPeer peer(source.port);
  send_read_plan(peer, 1, {{key, 100, 4096}});
  const PlanWindow window = receive_plan_window(peer);
  EXPECT_EQ(window.head.direct, 1);
  EXPECT_EQ(window.head.ack_required, 0);
  ASSERT_EQ(window.segments.size(), 1u);
  EXPECT_EQ(window.segments[0].addr, view_addr + 100);
  EXPECT_EQ(fake.reg_calls() - regs, 1);  // the chunk, not the tensor
  EXPECT_EQ(state->inflight_uses(), 1);   // until the read's transfer ends

  std::shared_ptr<transport::NetDev> dev = source.comm->select_rdma_device(0, 0, key, -1);
  ASSERT_NE(dev, nullptr);
  std::shared_ptr<StableLocalBackingSourceViewState> view =
      source.comm->find_stable_source_view(key);
  absl::StatusOr<PreparedStableSource> again =
      source.comm->prepare_stable_source_view(key, view, dev);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(again->cache_hit);
  EXPECT_FALSE(again->registered_now);
  EXPECT_EQ(again->chunk_index, 1u);
  EXPECT_EQ(window.segments[0].rkey, again->mr->rkey);
  EXPECT_EQ(state->inflight_uses(), 2);
  again->use.reset();

  StableLocalBackingDescriptor gone = descriptor;
  gone.backing_id = "gone";
  ASSERT_TRUE(source.comm->activate_stable_local_backing(gone, nullptr).ok());
  const std::string gone_key = testing::random_key();
  ASSERT_TRUE(
      source.comm->register_stable_source_view({gone_key, view_addr, 16 * kKiB, gone}).ok());
  std::shared_ptr<StableLocalBackingSourceViewState> orphan =
      source.comm->find_stable_source_view(gone_key);
  ASSERT_TRUE(source.comm->deactivate_stable_local_backing("gone").ok());
  struct Case {
    const char* name;
    std::shared_ptr<StableLocalBackingSourceViewState> view;
    std::shared_ptr<transport::NetDev> dev;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no_view", nullptr, dev, absl::StatusCode::kInvalidArgument,
       "stable-backed source view is required"},
      {"no_device", view, nullptr, absl::StatusCode::kInvalidArgument,
       "stable-backed source view requires an RDMA device"},
      {"backing_deactivated", orphan, dev, absl::StatusCode::kFailedPrecondition,
       "stable-backed source view backing is not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<PreparedStableSource> prepared =
        source.comm->prepare_stable_source_view(key, c.view, c.dev);
    EXPECT_EQ(prepared.status().code(), c.code);
    EXPECT_EQ(prepared.status().message(), c.message);
  }
  EXPECT_EQ(state->inflight_uses(), 1);
}

// The slow one: with a 1 ms staging wait the acknowledgement time-to-live is its minimum, 15 s
// past the wait. A staged window the reader never acknowledges is reaped, the reader is told
// (READ_FAILED code 3) and the read's transfer ends, so unregistering its tensor ends at once;
// so does a plan's transfer whose only window needed no acknowledgement.
TEST(CommunicatorRdmaTest, AnUnacknowledgedWindowIsReapedAfterTheTimeToLive) {
  install_devices({"mlx5_0"});
  auto pools = testing::loopback_pools(2, 4, kSlice);
  pools.staging_wait_timeout = absl::Milliseconds(1);
  Communicator source(rdma_config(), std::move(pools), 0);
  ASSERT_TRUE(source.init("127.0.0.1", 0, -1).ok());
  EXPECT_EQ(source.settings().ack_ttl_ms, 15001u);

  Buffer host(64 * kKiB, false);
  const std::string key = testing::random_key();
  ASSERT_TRUE(source.register_tensor(key, host.address(), host.bytes, 0, 0, {}).ok());
  // A direct-source plan the reader never acknowledges (it needs no acknowledgement): its
  // transfer ends one time-to-live after its window, keeping its tensor registered until then.
  Buffer direct_host(16 * kKiB, false);
  const std::string direct_key = testing::random_key();
  Communicator::RegisterTensorOptions direct;
  direct.direct_rdma_enabled = true;
  ASSERT_TRUE(
      source.register_tensor(direct_key, direct_host.address(), direct_host.bytes, 0, 0, direct)
          .ok());
  RawPeer plan_peer(static_cast<uint16_t>(source.local_port()));
  send_read_plan(plan_peer, 3, {{direct_key, 0, direct_host.bytes}});
  EXPECT_EQ(receive_plan_window(plan_peer).head.ack_required, 0);

  RawPeer peer(static_cast<uint16_t>(source.local_port()));
  ReadRequestPayload read{};
  write_key(read.key, key);
  read.transport = 1;
  read.size = 64 * kKiB;
  read.request_id = 1;
  peer.send(READ_REQUEST, &read, sizeof(read));
  auto [type, payload] = peer.receive();
  ASSERT_EQ(type, READ_RESPONSE_EX);
  const auto* window = reinterpret_cast<const ReadResponseExHead*>(payload.data());
  EXPECT_EQ(window->ack_required, 1);
  EXPECT_EQ(window->direct, 0);
  EXPECT_EQ(window->more, 0);
  EXPECT_EQ(window->stage_hint, window->segment_count);  // all granted credit was used

  const absl::Time start = absl::Now();
  std::tie(type, payload) = peer.receive();
  ASSERT_EQ(type, READ_FAILED);
  const auto* failed = reinterpret_cast<const ReadFailedPayload*>(payload.data());
  EXPECT_EQ(read_key(failed->key), key);
  EXPECT_EQ(failed->request_id, 1u);
  EXPECT_EQ(failed->reason, static_cast<uint32_t>(kFailureRequestFailed));
  EXPECT_GE(absl::Now() - start, absl::Seconds(12));
  const absl::Time unregister = absl::Now();
  EXPECT_TRUE(source.unregister_tensor(key).ok());
  EXPECT_TRUE(source.unregister_tensor(direct_key).ok());
  EXPECT_LT(absl::Now() - unregister, absl::Seconds(10));
}

}  // namespace
}  // namespace marrowgate::communicator::engine

// The requester side of the communicator: opening channels to peers, the send step of the
// request loop and the channel GC, against peers played by hand on loopback.

#include <sys/socket.h>

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/engine/testing/communicator_rdma_peers.h"
#include "core/communicator/engine/testing/communicator_test_peer.h"
#include "core/communicator/misc/utils.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/read_plan.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/tcp_transport.h"
#include "core/communicator/transport/testing/sysfs_tree.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;
using testing::await;
using testing::Buffer;
using testing::kBound;
using testing::Listener;
using testing::Node;
using testing::RawPeer;
using transport::ReadResult;

// A peer whose connect is never answered holds up only the reads for that peer: a read to
// another peer is served while that connect is still running.
TEST(CommunicatorRequesterTest, APeerThatNeverAnswersItsConnectDelaysNoReadToAnotherPeer) {
  Node source;
  auto config = testing::loopback_config(4, 4);
  config.mutable_transport()->set_connect_timeout_sec(30);
  Node reader(4, 4, config);
  Listener silent(/*backlog=*/0);
  silent.fill_backlog();

  Buffer src(64 << 10, false);
  testing::fill_pattern(src.data(), src.bytes, 3);
  const std::string key = testing::random_key();
  ASSERT_TRUE(testing::register_buffer(source, key, src).ok());

  LogCapture logs;
  Buffer stuck_dst(16, false);
  auto stuck = reader.comm->read_tensor("k", stuck_dst.address(), stuck_dst.bytes, 0, 0,
                                        "127.0.0.1", silent.port(), 0);
  logs.wait_for(absl::StrCat("create a channel: dst=127.0.0.1:", silent.port()));

  Buffer dst(src.bytes, false);
  auto served =
      reader.comm->read_tensor(key, dst.address(), dst.bytes, 0, 0, "127.0.0.1", source.port, 0);
  ASSERT_EQ(served.wait_for(kBound), std::future_status::ready);
  const ReadResult result = served.get();
  EXPECT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(testing::first_mismatch(dst.data(), dst.bytes, 3), dst.bytes);
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the silent peer's connect ended before the other read was served";

  // Closing the listener ends that connect (the next SYN is refused), and its read with it.
  silent.close();
  ASSERT_EQ(stuck.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(stuck.get().status.ok());
}

// A channel to a peer played by hand, opened by a first read whose request the peer takes.
struct HandPlayedChannel {
  explicit HandPlayedChannel(Node& reader) : dst(16, false) {
    first = reader.comm->read_tensor("first", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                     listener.port(), 0);
    peer = listener.accept();
    EXPECT_NE(peer, nullptr);
    if (peer != nullptr) {
      EXPECT_EQ(peer->receive().first, READ_REQUEST);
    }
    for (auto& [key, c] : reader.comm->snapshot_channels()) {
      if (key == channel_key()) channel = c;
    }
    EXPECT_NE(channel, nullptr);
  }
  std::string channel_key() const { return absl::StrCat("127.0.0.1:", listener.port()); }

  Listener listener;
  Buffer dst;
  std::future<ReadResult> first;
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<Channel> channel;
};

std::shared_ptr<transport::ReadRequest> single_read(const std::string& key, uint64_t seq,
                                                    Buffer& dst) {
  auto tensor = std::make_shared<transport::PartitionTensor>(key, dst.ptr, dst.bytes, 0,
                                                             std::shared_ptr<transport::NetDev>());
  return std::make_shared<transport::ReadRequest>(key, "127.0.0.1", 1, tensor, 0, seq, 0xFFFF);
}

absl::Status status_now(const std::shared_ptr<transport::ReadRequest>& request) {
  std::future<ReadResult> future = request->get_future();
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return absl::UnknownError("not completed");
  }
  return future.get().status;
}

// The peer hangs up an opened control connection: the read waiting on it fails, the channel
// leaves the table, and the next read to that host and port opens a new connection and channel.
TEST(CommunicatorRequesterTest, APeerThatClosesTheConnectionLeavesNoChannelBehind) {
  Node reader;
  LogCapture logs;
  HandPlayedChannel opened(reader);
  ASSERT_NE(opened.channel, nullptr);
  const std::string key = opened.channel_key();
  opened.peer.reset();
  ReadResult failed = await(opened.first);
  EXPECT_EQ(failed.status.code(), absl::StatusCode::kUnavailable) << failed.status;
  auto stored = [&] {
    for (auto& [k, c] : reader.comm->snapshot_channels()) {
      if (k == key) return c;
    }
    return std::shared_ptr<Channel>();
  };
  ASSERT_TRUE(common::testing::eventually([&] { return stored() == nullptr; }));
  EXPECT_EQ(logs.count("[do_create_channel] This is the control connection, removing channel"), 1);
  EXPECT_EQ(opened.channel->tcp_transport(), nullptr);  // closed

  Buffer dst(16, false);
  auto again = reader.comm->read_tensor("again", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                        opened.listener.port(), 0);
  std::unique_ptr<RawPeer> peer = opened.listener.accept();
  ASSERT_NE(peer, nullptr);
  auto [type, payload] = peer->receive();
  ASSERT_EQ(type, READ_REQUEST);
  const std::shared_ptr<Channel> reopened = stored();
  ASSERT_NE(reopened, nullptr);
  EXPECT_NE(reopened, opened.channel);
  ReadFailedPayload refused{};
  std::memcpy(refused.key, payload.data(), kKeyFieldSize);
  refused.request_id = reinterpret_cast<const ReadRequestPayload*>(payload.data())->request_id;
  refused.reason = kFailureNotFound;
  peer->send(READ_FAILED, &refused, sizeof(refused));
  EXPECT_EQ(await(again).status, absl::NotFoundError("tensor not found: again"));
}

// An answer in a transport form this reader cannot serve (RDMA while its RDMA is off, or an
// unknown value) ends the read with Internal and forgets it.
TEST(CommunicatorRequesterTest, AnAnswerInATransportFormThisReaderLacksEndsTheRead) {
  Node reader;
  HandPlayedChannel opened(reader);
  ASSERT_NE(opened.channel, nullptr);
  LogCapture logs;
  for (const uint8_t form : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(form));
    Buffer dst(16, false);
    auto future = reader.comm->read_tensor("k", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                           opened.listener.port(), 0);
    auto [type, payload] = opened.peer->receive();
    ASSERT_EQ(type, READ_REQUEST);
    const auto* read = reinterpret_cast<const ReadRequestPayload*>(payload.data());
    std::vector<uint8_t> answer(read_response_ex_size(1));
    auto* head = reinterpret_cast<ReadResponseExHead*>(answer.data());
    std::memcpy(head->key, read->key, kKeyFieldSize);
    head->transport = form;
    head->request_id = read->request_id;
    head->segment_count = 1;
    auto* segment = reinterpret_cast<WindowSegment*>(answer.data() + sizeof(ReadResponseExHead));
    segment->length = 16;
    opened.peer->send(READ_RESPONSE_EX, answer.data(), static_cast<uint32_t>(answer.size()));
    EXPECT_EQ(await(future).status,
              absl::InternalError("READ_RESPONSE_EX unsupported transport type"));
    EXPECT_TRUE(common::testing::eventually([&] {
      return CommunicatorTestPeer(*reader.comm)
                 .find_pending(pending_key("k", 0, read->request_id)) == nullptr;
    }));
  }
  EXPECT_EQ(logs.count("[on_receive_response] READ_RESPONSE_EX unsupported transport type"), 2);
}

// The send step's refusals, each completing the read with its status and sending nothing; and
// what it sends for a plan of no slices and for a key longer than the wire's field.
TEST(CommunicatorRequesterTest, TheSendStepAnswersEveryRefusalAndSendsWhatTheWireHolds) {
  Node reader;
  HandPlayedChannel opened(reader);
  ASSERT_NE(opened.channel, nullptr);
  CommunicatorTestPeer peer(*reader.comm);
  const std::string key = opened.channel_key();
  LogCapture logs;

  // A channel without a control connection, and one whose connection is closed.
  auto bare = std::make_shared<Channel>(nullptr, 0, 4, 64);
  transport::TcpContext context;
  absl::StatusOr<std::shared_ptr<transport::TcpTransport>> closed =
      context.connect("127.0.0.1", opened.listener.port());
  ASSERT_TRUE(closed.ok()) << closed.status();
  (*closed)->close();
  auto broken = std::make_shared<Channel>(*closed, 0, 4, 64);

  Buffer dst(16, false);
  auto in_flight = single_read("held", 5, dst);
  // A plan of more slices than a source takes: it would close the connection, every read on it
  // with the plan.
  auto oversized = std::make_shared<transport::PreparedReadPlan>();
  oversized->plan.source_slices.resize(kMaxPlanSlices + 1);
  peer.insert_pending(pending_key("held", 0, 5), in_flight);
  struct Case {
    const char* name;
    std::shared_ptr<transport::ReadRequest> request;
    std::shared_ptr<Channel> channel;
    absl::Status want;
  };
  const Case cases[] = {
      {"no_control", single_read("a", 1, dst), bare,
       absl::InternalError("failed to get transport control")},
      {"plan_without_plan",
       std::make_shared<transport::ReadRequest>("p", "127.0.0.1", 1, nullptr, 2, 0), opened.channel,
       absl::InternalError("read_plan request missing prepared plan")},
      {"duplicate_in_flight", single_read("held", 5, dst), opened.channel,
       absl::AlreadyExistsError("duplicate in-flight read request key")},
      {"plan_over_the_sources_bound",
       std::make_shared<transport::ReadRequest>("p", "127.0.0.1", 1, oversized, 4, 0),
       opened.channel,
       absl::InvalidArgumentError(
           "read_plan source slice count exceeds wire limit: 16385 slices, at most 16384")},
      {"send_fails", single_read("b", 3, dst), broken,
       absl::InternalError("failed to send request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.send_read_request(c.request, c.channel, key);
    EXPECT_EQ(status_now(c.request), c.want);
  }
  EXPECT_FALSE(in_flight->is_completed());
  EXPECT_EQ(peer.find_pending(pending_key("held", 0, 5)), in_flight);
  EXPECT_EQ(peer.find_pending(pending_key("b", 0, 3)), nullptr);
  EXPECT_EQ(logs.count("failed to get control transport " + key), 1);
  EXPECT_EQ(logs.count("[do_read_request_loop] duplicate in-flight READ_REQUEST key=held:0#5"), 1);
  EXPECT_EQ(logs.count("[do_read_request_loop] Failed to send READ_REQUEST for key=b to " + key),
            1);

  // Nothing went out for a refusal: the next message the peer gets is the read below.
  // A completed read still holding its key is replaced, and the new one goes out.
  in_flight->complete(absl::CancelledError("done"));
  peer.insert_pending(pending_key("held", 0, 5), in_flight);
  auto replacing = single_read("held", 5, dst);
  peer.send_read_request(replacing, opened.channel, key);
  EXPECT_EQ(logs.count("replacing stale completed pending request key=held:0#5"), 1);
  EXPECT_EQ(peer.find_pending(pending_key("held", 0, 5)), replacing);
  auto [type, payload] = opened.peer->receive();
  EXPECT_EQ(type, READ_REQUEST);

  // A plan of no slices: a bare 24-byte head.
  auto empty_plan = std::make_shared<transport::PreparedReadPlan>();
  auto plan_read = std::make_shared<transport::ReadRequest>("p", "127.0.0.1", 1, empty_plan, 77, 3);
  peer.send_read_request(plan_read, opened.channel, key);
  std::tie(type, payload) = opened.peer->receive();
  EXPECT_EQ(type, READ_PLAN_REQUEST);
  ASSERT_EQ(payload.size(), 24u);
  const auto* head = reinterpret_cast<const ReadPlanRequestHead*>(payload.data());
  EXPECT_EQ(head->request_id, 77u);
  EXPECT_EQ(head->slice_count, 0u);
  EXPECT_EQ(head->req_rail, 3);

  // A key longer than the field: cut to 511 bytes on the wire, whole in the pending key.
  const std::string long_key(600, 'x');
  auto long_read = single_read(long_key, 9, dst);
  peer.send_read_request(long_read, opened.channel, key);
  std::tie(type, payload) = opened.peer->receive();
  ASSERT_EQ(type, READ_REQUEST);
  ASSERT_EQ(payload.size(), sizeof(ReadRequestPayload));
  const auto* sent = reinterpret_cast<const ReadRequestPayload*>(payload.data());
  EXPECT_EQ(std::string(sent->key), long_key.substr(0, 511));
  EXPECT_EQ(peer.find_pending(pending_key(long_key, 0, 9)), long_read);
}

// The channel GC: with no idle timeout nothing expires; with one, a channel untouched for longer
// is dropped (and its reads fail), and a channel the table no longer holds is only closed.
TEST(CommunicatorRequesterTest, TheChannelGcDropsOnlyChannelsIdlePastTheirTimeout) {
  {
    Node reader;  // idle timeout 0
    HandPlayedChannel opened(reader);
    ASSERT_NE(opened.channel, nullptr);
    CommunicatorTestPeer(*reader.comm)
        .collect_channels(reader.comm->snapshot_channels(),
                          static_cast<int64_t>(misc::now_us() / 1000000) + 1000000);
    EXPECT_EQ(reader.comm->snapshot_channels().size(), 1u);
  }
  Node reader(4, 4, {}, 4, "/sys", /*channel_ttl_seconds=*/5);
  HandPlayedChannel opened(reader);
  ASSERT_NE(opened.channel, nullptr);
  CommunicatorTestPeer peer(*reader.comm);
  LogCapture logs(1);
  // Touched when opened and once more when its read went out (a later touch only moves the
  // expiry on, by a second at most).
  const int64_t expiry = opened.channel->expire_at();
  EXPECT_GE(expiry, static_cast<int64_t>(misc::now_us() / 1000000) + 4);
  peer.collect_channels(reader.comm->snapshot_channels(), expiry);
  EXPECT_EQ(reader.comm->snapshot_channels().size(), 1u);
  EXPECT_EQ(opened.first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const auto snapshot = reader.comm->snapshot_channels();
  peer.collect_channels(snapshot, expiry + 2);
  EXPECT_TRUE(reader.comm->snapshot_channels().empty());
  EXPECT_EQ(logs.count("channel gc " + opened.channel_key()), 1);
  ASSERT_EQ(opened.first.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(opened.first.get().status.code(), absl::StatusCode::kUnavailable);

  // The same pass over the old snapshot: the channel is gone from the table already.
  peer.collect_channels(snapshot, expiry + 2);
  EXPECT_EQ(
      logs.count("[channel gc] Channel already removed or replaced for " + opened.channel_key()),
      1);
}

TEST(CommunicatorRequesterTest, WithoutRdmaNoHandshakeRetryIsScheduled) {
  Node reader;
  CommunicatorTestPeer peer(*reader.comm);
  auto channel = std::make_shared<Channel>(nullptr, 0, 4, 64);
  peer.schedule_handshake_retry(channel, "mlx5_0", "mlx5_0", absl::Milliseconds(5));
  EXPECT_EQ(peer.scheduled_handshakes(), 0u);
}

// Handshake retries run in deadline order, whatever the order they were scheduled in; a delay
// that is not positive counts as 1 ms; an entry earlier than the one the loop waits for wakes it.
TEST(CommunicatorRequesterTest, HandshakeRetriesRunInDeadlineOrder) {
  testing::install_devices({"mlx5_0"});
  Node reader(2, 4, testing::rdma_config());
  CommunicatorTestPeer peer(*reader.comm);
  absl::Mutex mu;
  std::vector<std::string> ran;
  absl::Notification release;
  // The first due entry holds the loop until the others are scheduled.
  peer.set_deadline_observer([&](const std::string& local, const std::string&) {
    if (local == "gate") release.WaitForNotification();
    absl::MutexLock lock(&mu);
    ran.push_back(local);
  });
  auto channel = std::make_shared<Channel>(nullptr, 0, 4, 64);
  peer.schedule_handshake_retry(channel, "far", "p", absl::Hours(1));
  peer.schedule_handshake_retry(channel, "gate", "p", absl::ZeroDuration());
  ASSERT_TRUE(common::testing::eventually([&] { return peer.scheduled_handshakes() == 1; }));

  const absl::Time before = absl::Now();
  peer.schedule_handshake_retry(channel, "zero", "p", absl::ZeroDuration());
  peer.schedule_handshake_retry(channel, "negative", "p", absl::Seconds(-5));
  const absl::Time after = absl::Now();
  const std::vector<absl::Time> floored = peer.scheduled_deadlines();
  ASSERT_EQ(floored.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(floored[i], before + absl::Milliseconds(1));
    EXPECT_LE(floored[i], after + absl::Milliseconds(1));
  }
  peer.schedule_handshake_retry(channel, "late", "p", absl::Milliseconds(200));
  peer.schedule_handshake_retry(channel, "early", "p", absl::Milliseconds(100));
  release.Notify();

  ASSERT_TRUE(common::testing::eventually([&] {
    absl::MutexLock lock(&mu);
    return ran.size() == 5;
  }));
  absl::MutexLock lock(&mu);
  EXPECT_EQ(ran[0], "gate");
  EXPECT_EQ((std::set<std::string>{ran[1], ran[2]}), (std::set<std::string>{"zero", "negative"}));
  EXPECT_EQ(ran[3], "early");
  EXPECT_EQ(ran[4], "late");
  EXPECT_EQ(peer.scheduled_handshakes(), 1u);  // the far one still waits
}

// A due retry acts only for an endpoint that failed and has waiters: one whose back-off has
// ended starts a new attempt (a new generation, connecting, its waiters moved to it, the connect
// request sent); one whose back-off has not ended yet queues a new timer for what is left of it;
// without waiters, or connecting or ready, it leaves the endpoint as it was and queues nothing.
TEST(CommunicatorRequesterTest, ARetryTimerActsOnlyForAFailedEndpointWithWaiters) {
  testing::install_devices({"mlx5_0"});
  struct Case {
    const char* name;
    uint8_t state;
    bool waiter;
    absl::Duration retry_in;
    size_t timers;  // queued by the step
    bool retries;   // the step starts a new attempt
  };
  const Case cases[] = {
      {"failed_and_due", FAILED, true, -absl::Seconds(1), 0, true},
      {"failed_before_its_retry_time", FAILED, true, absl::Hours(1), 1, false},
      {"failed_without_waiters", FAILED, false, -absl::Seconds(1), 0, false},
      {"connecting", CONNECTING, true, -absl::Seconds(1), 0, false},
      {"ready", CONNECTED, true, -absl::Seconds(1), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node reader(2, 4, testing::rdma_config());
    HandPlayedChannel opened(reader);
    ASSERT_NE(opened.channel, nullptr);
    std::shared_ptr<Channel::RdmaEndpoint> endpoint =
        opened.channel->get_or_create_rdma_endpoint("mlx5_0", "mlx5_0");
    Buffer dst(64, false);
    const absl::Time retry_after = absl::Now() + c.retry_in;
    {
      absl::MutexLock lock(&endpoint->mu);
      endpoint->state = c.state;
      endpoint->generation = 3;
      endpoint->failure_count = 2;
      endpoint->retry_after = retry_after;
      if (c.waiter) endpoint->pending.push_back({single_read("w", 1, dst), {}, absl::Now(), 3});
    }
    CommunicatorTestPeer peer(*reader.comm);
    peer.run_rdma_handshake(opened.channel, "mlx5_0", "mlx5_0");
    EXPECT_EQ(peer.scheduled_handshakes(), c.timers);
    bool connecting = false;
    {
      absl::MutexLock lock(&endpoint->mu);
      connecting = endpoint->state == CONNECTING;
      if (c.retries) {
        EXPECT_EQ(endpoint->state, CONNECTING) << "a due retry left the endpoint failed";
        EXPECT_EQ(endpoint->generation, 4u);
        EXPECT_EQ(endpoint->failure_count, 0);
        EXPECT_EQ(endpoint->retry_after, absl::InfinitePast());
        ASSERT_EQ(endpoint->pending.size(), 1u);
        EXPECT_EQ(endpoint->pending.front().generation, 4u);
      } else {
        EXPECT_EQ(endpoint->state, c.state);
        EXPECT_EQ(endpoint->generation, 3u);
        EXPECT_EQ(endpoint->failure_count, 2);
        EXPECT_EQ(endpoint->retry_after, retry_after);
        EXPECT_EQ(endpoint->pending.size(), c.waiter ? 1u : 0u);
      }
      EXPECT_EQ(endpoint->retry_scheduled, c.timers == 1);
    }
    if (c.retries && connecting && opened.peer != nullptr) {  // else nothing was sent to wait for
      EXPECT_EQ(opened.peer->receive().first, RDMA_CONNECT_REQUEST);
    }
    if (c.timers == 1) {
      // The new timer is due when the back-off ends, not before.
      const std::vector<absl::Time> due = peer.scheduled_deadlines();
      ASSERT_EQ(due.size(), 1u);
      EXPECT_GE(due[0], retry_after);
      EXPECT_LE(due[0], retry_after + absl::Seconds(1));
    }
    absl::MutexLock lock(&endpoint->mu);
    endpoint->pending.clear();
  }
}

// One RDMA window of the read asked for, for the scripted source to send.
void send_whole_window(testing::ScriptedSource& source, RawPeer& peer,
                       const ReadRequestPayload& read) {
  source.send_window(peer, read, 0, false, false,
                     {{read.offset, static_cast<uint32_t>(read.size)}});
}

// The reader's only channel's control connection no longer sends (its reads still arrive).
void stop_sending(Node& reader) {
  auto channels = reader.comm->snapshot_channels();
  ASSERT_EQ(channels.size(), 1u);
  ASSERT_EQ(::shutdown(channels.front().second->tcp_transport()->fd(), SHUT_WR), 0);
}

// What a window says of how the peer serves the read is kept on the read as it arrives.
TEST(CommunicatorRequesterTest, AWindowsFactsAreKeptOnTheRead) {
  testing::install_devices({"mlx5_0"});
  Node reader(2, 4, testing::rdma_config());
  testing::ScriptedSource source(64 * testing::kKiB);
  Buffer dst(8 * testing::kKiB, false);
  auto future = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                         source.port(), 0);
  std::unique_ptr<RawPeer> peer = source.accept();
  const ReadRequestPayload read = testing::receive_read_request(*peer);
  source.send_window(*peer, read, 0, false, /*ack=*/true,
                     {{read.offset, static_cast<uint32_t>(read.size)}});
  auto [type, payload] = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);  // the window was taken in
  std::shared_ptr<transport::ReadRequest> request = CommunicatorTestPeer(*reader.comm)
      .find_pending(pending_key("src", read.offset, read.request_id));
  ASSERT_NE(request, nullptr);
  const transport::ReadResponseFacts facts = request->response_facts();
  EXPECT_TRUE(facts.rdma);
  EXPECT_EQ(facts.peer_nic, "mlx5_0");
  EXPECT_EQ(facts.peer_rail, 0);
  EXPECT_TRUE(facts.ack);
  EXPECT_FALSE(facts.direct);
  source.answer_connect(*peer, payload);
  EXPECT_TRUE(await(future).status.ok());
}

// The endpoint paths of the requester's handshake: a connected endpoint whose transport broke
// starts a new attempt, one generation on; RDMA_CONNECT_FAILED fails even a connected endpoint;
// a connect request that cannot be sent fails the reads waiting for it.
TEST(CommunicatorRequesterTest, TheRdmaHandshakeRecoversFromABrokenTransportAndFailsUnsentOnes) {
  FakeVerbs& fake = testing::install_devices({"mlx5_0"});
  Node reader(2, 4, testing::rdma_config());
  testing::ScriptedSource source(64 * testing::kKiB);
  LogCapture logs;
  Buffer dst(8 * testing::kKiB, false);
  auto read_once = [&] {
    return reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                    source.port(), 0);
  };
  auto first = read_once();
  std::unique_ptr<RawPeer> peer = source.accept();
  send_whole_window(source, *peer, testing::receive_read_request(*peer));
  auto [type, payload] = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
  const std::vector<uint8_t> connect = payload;
  source.answer_connect(*peer, payload);
  ASSERT_TRUE(await(first).status.ok());

  // The next READ fails on the device: its queue pair, and so the transport, is broken.
  fake.fail_read_at(0);
  auto broken = read_once();
  send_whole_window(source, *peer, testing::receive_read_request(*peer));
  EXPECT_FALSE(await(broken).status.ok());
  auto renewed = read_once();
  send_whole_window(source, *peer, testing::receive_read_request(*peer));
  std::tie(type, payload) = peer->receive();
  ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
  source.answer_connect(*peer, payload);
  ASSERT_TRUE(await(renewed).status.ok());
  EXPECT_EQ(logs.count("state=ready -> idle gen=1"), 1) << logs.text();
  EXPECT_EQ(logs.count("state=idle -> connecting gen=2"), 1);

  std::shared_ptr<Channel::RdmaEndpoint> endpoint = testing::endpoint_of(reader);
  ASSERT_NE(endpoint, nullptr);
  source.refuse_connect(*peer, connect);
  EXPECT_TRUE(common::testing::eventually([&] {
    absl::MutexLock lock(&endpoint->mu);
    return endpoint->state == FAILED;
  }));
  EXPECT_EQ(logs.count("state=ready -> failed gen=2"), 1);

  // A fresh reader whose connect request cannot go out.
  Node unsent(2, 4, testing::rdma_config());
  testing::ScriptedSource other(64 * testing::kKiB);
  auto waiting =
      unsent.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1", other.port(), 0);
  std::unique_ptr<RawPeer> other_peer = other.accept();
  const ReadRequestPayload read = testing::receive_read_request(*other_peer);
  stop_sending(unsent);
  send_whole_window(other, *other_peer, read);
  EXPECT_EQ(await(waiting).status,
            absl::UnavailableError("failed to send RDMA connect request to peer"));
}

// The timed retry of a failed endpoint fails the reads waiting for it when it cannot make a
// transport, or cannot send its connect request; each failure backs the endpoint off again.
TEST(CommunicatorRequesterTest, AHandshakeRetryThatCannotConnectFailsItsWaiters) {
  FakeVerbs& fake = testing::install_devices({"mlx5_0"});
  struct Case {
    const char* name;
    bool no_transport;
    absl::Status want;
    int failures;  // an attempt that got as far as its request starts counting anew
  };
  const Case cases[] = {
      {"no_transport", true, absl::InternalError("failed to allocate RDMA transport"), 2},
      {"unsent", false, absl::UnavailableError("failed to send RDMA connect request to peer"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node reader(2, 4, testing::rdma_config());
    testing::ScriptedSource source(64 * testing::kKiB);
    Buffer dst(8 * testing::kKiB, false);
    auto refused = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                            source.port(), 0);
    std::unique_ptr<RawPeer> peer = source.accept();
    send_whole_window(source, *peer, testing::receive_read_request(*peer));
    auto [type, payload] = peer->receive();
    ASSERT_EQ(type, RDMA_CONNECT_REQUEST);
    source.refuse_connect(*peer, payload);
    EXPECT_FALSE(await(refused).status.ok());
    std::shared_ptr<Channel::RdmaEndpoint> endpoint = testing::endpoint_of(reader);
    ASSERT_NE(endpoint, nullptr);
    {
      // Long enough for the next read to be queued for the retry, not tried at once.
      absl::MutexLock lock(&endpoint->mu);
      endpoint->retry_after = absl::Now() + absl::Seconds(2);
    }
    auto waiting = reader.comm->read_tensor("src", dst.address(), dst.bytes, 0, 0, "127.0.0.1",
                                            source.port(), 0);
    const ReadRequestPayload read = testing::receive_read_request(*peer);
    if (c.no_transport) {
      fake.fail_create_qp_at(0);
    } else {
      stop_sending(reader);
    }
    // The failed retry backs off from the moment it failed, which is after this one; the
    // back-off itself may be over by the time the check runs on a loaded host.
    const absl::Time before_retry = absl::Now();
    send_whole_window(source, *peer, read);
    const absl::Status ended = await(waiting).status;
    if (c.no_transport) {
      EXPECT_EQ(ended, c.want);
    } else {
      // The failed send also shuts the control connection (a half-written message must not be
      // followed by another), and the channel's close, on the event thread, may end the read
      // before the retry does.
      EXPECT_TRUE(ended == c.want ||
                  ended == absl::UnavailableError(absl::StrCat(
                               "control connection to 127.0.0.1:", source.port(), " closed")))
          << ended;
    }
    // Whichever ended the read, the retry took its waiters and marked the endpoint failed.
    EXPECT_TRUE(common::testing::eventually([&] {
      absl::MutexLock lock(&endpoint->mu);
      return endpoint->state == FAILED;
    }));
    absl::MutexLock lock(&endpoint->mu);
    EXPECT_TRUE(endpoint->pending.empty());
    EXPECT_EQ(endpoint->failure_count, c.failures);
    EXPECT_GE(endpoint->retry_after, before_retry + rdma_endpoint_backoff(c.failures));
  }
}

// Requester refusals before anything is sent: no RDMA device for the read's memory, and a plan
// whose local regions would need two devices.
TEST(CommunicatorRequesterTest, ReadsThatCannotHaveOneRdmaDeviceAreRefused) {
  testing::install_devices({"mlx5_0", "mlx5_1"});
  transport::testing::SysfsTree sys;
  sys.gpu(0, "pci0000:00/0000:00:01.0");
  sys.gpu(1, "pci0000:00/0000:00:02.0");
  sys.nic("mlx5_0", "pci0000:00/0000:00:01.0/0000:01:00.1");
  sys.nic("mlx5_1", "pci0000:00/0000:00:02.0/0000:02:00.1");
  Node reader(2, 4, testing::rdma_config(), 4, sys.root());
  Buffer dst(4096, false);
  auto no_device = reader.comm->read_tensor("k", dst.address(), dst.bytes, Communicator::kGpuMemory,
                                            /*dev_id=*/16, "127.0.0.1", 1, 0);
  EXPECT_EQ(await(no_device).status,
            absl::InternalError("failed to get net dev for the rdma connection"));

  routing::ReadPlan plan;
  routing::ReadPlan::SourceSlice slice;
  slice.protocol = 1;  // routed RDMA
  slice.tensor_key = "remote";
  slice.bytes = 8192;
  plan.source_slices.push_back(slice);
  plan.local_regions.push_back({0x10000, 4096, 1, 0, std::nullopt});  // GPU 0: mlx5_0
  plan.local_regions.push_back({0x20000, 4096, 1, 1, std::nullopt});  // GPU 1: mlx5_1
  plan.slices = {{0, 0, 0, 0, 4096}, {0, 1, 4096, 0, 4096}};
  EXPECT_EQ(reader.comm->prepare_read_plan(plan, 1, "remote").status(),
            absl::FailedPreconditionError(
                "read_plan local regions must resolve to one RDMA device/rail in the first cut"));
}

}  // namespace
}  // namespace marrowgate::communicator::engine

/*
 * Checks a channel's observable rules: when it counts as expired, when the last finished MTCP
 * request gives receive buffers back, which transports it refuses, how installing an RDMA
 * transport treats queued reads, and what a close drops or keeps. Most tests pass a null control
 * connection, since only the close test needs a real one over loopback. The helpers build a
 * four-chunk pinned pool and an MTCP transport that takes two of its chunks, so a release can be
 * read from the pool's free count. A last test pins the back-off table and the state names.
 */
#include "core/communicator/engine/channel.h"

#include <memory>
#include <string>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/misc/queue.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/tcp_transport.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;

// Four chunks of 16384 bytes. The EXPECT only records a failure; dereferencing a failed StatusOr
// then aborts the process, so no caller gets a null pool from a failed create.
std::shared_ptr<common::memory::PinnedBufferPool> make_pool() {
  auto pool = common::memory::PinnedBufferPool::create(4 * 16384, 16384);
  EXPECT_TRUE(pool.ok()) << pool.status();
  return *pool;
}

// Its GPU receive buffer holds two of the pool's four chunks from construction on.
std::shared_ptr<transport::MTcpTransport> make_mtcp(
    std::shared_ptr<common::memory::PinnedBufferPool> pool = make_pool()) {
  auto stager = std::make_shared<HostPinnedCpuStager>(pool, 2);
  return std::make_shared<transport::MTcpTransport>(2, stager, stager, pool, 2);
}

// A lease with nothing behind it: the expiry test needs only an entry in the registry, not memory
// to release.
StageLease lease() { return StageLease::create(nullptr, nullptr, nullptr, 0, nullptr, false, {}); }

// A channel that was never touched has expire_at 0, which means "no expiry set", so even INT64_MAX
// does not expire it. After a touch the comparison is strict: the second `at` itself is still
// alive and `at + 1` is not.
TEST(ChannelTest, ExpiresOnlyWhenTouchedIdleAndPastItsSecond) {
  Channel fresh(nullptr, base::CHANNEL_MTCP, 4, 0);
  EXPECT_FALSE(fresh.is_expired(INT64_MAX));

  Channel channel(nullptr, base::CHANNEL_MTCP, 4, 0);
  channel.touch(30);
  const int64_t at = channel.expire_at();
  EXPECT_NE(at, 0);
  EXPECT_FALSE(channel.is_expired(at));
  EXPECT_TRUE(channel.is_expired(at + 1));

  // From here the clock value is well past the expiry, so a false result can come only from the
  // one blocker in place: first the request count, then the outstanding lease. With both gone the
  // same instant expires the channel.
  channel.mtcp_request_started();
  EXPECT_FALSE(channel.is_expired(at + 100)) << "an MTCP request in flight";
  channel.mtcp_request_finished();
  channel.flow_state()->stage_leases.put({"read_plan#1", 0, 0}, lease(), absl::Now());
  EXPECT_FALSE(channel.is_expired(at + 100)) << "a stage lease outstanding";
  ASSERT_TRUE(channel.flow_state()->stage_leases.take({"read_plan#1", 0, 0}).ok());
  EXPECT_TRUE(channel.is_expired(at + 100));
}

// The release itself is seen in the pool: the receive buffer's chunks come back to it on the last
// finish and not before.
TEST(ChannelTest, LastFinishedRequestReleasesReceiveBuffersOnce) {
  // Lets VLOG messages up to level 1 from the module "channel" through; at a lower level such a
  // message would never reach the capture and its count would stay 0.
  google::SetVLOGLevel("channel", 1);
  Channel channel(nullptr, base::CHANNEL_MTCP, 4, 0);
  std::shared_ptr<common::memory::PinnedBufferPool> pool = make_pool();
  ASSERT_TRUE(channel.set_mtcp_transport(make_mtcp(pool)).ok());
  ASSERT_EQ(pool->free_slices(), 2u);
  LogCapture logs;
  // The request count goes 1, 2, then back to 1 on the first finish, which must release nothing,
  // and to 0 on the second, which must release once: free chunks go from 2 to 4.
  channel.mtcp_request_started();
  channel.mtcp_request_started();
  channel.mtcp_request_finished();
  EXPECT_EQ(logs.count("releasing receive buffers"), 0);
  EXPECT_EQ(pool->free_slices(), 2u) << "released while a request was still in flight";
  channel.mtcp_request_finished();
  EXPECT_EQ(logs.count("[Channel] Last MTCP request completed; releasing receive buffers"), 1);
  EXPECT_EQ(pool->free_slices(), 4u) << "the last request did not release the receive buffer";
  // One finish too many. The count must stay at 0, because with -1 left behind the next start
  // would only reach 0 and a busy channel would look idle. The buffer must not be released a
  // second time either.
  channel.mtcp_request_finished();
  EXPECT_EQ(logs.count("[Channel] mtcp_request_finished underflow for MTCP channel"), 1);
  EXPECT_EQ(channel.mtcp_requests(), 0);
  EXPECT_EQ(logs.count("releasing receive buffers"), 1);
  EXPECT_EQ(pool->free_slices(), 4u);
}

TEST(ChannelTest, WrongOrSecondTransportsAreRefused) {
  Channel rdma(nullptr, base::CHANNEL_RDMA, 4, 0);
  Channel mtcp(nullptr, base::CHANNEL_MTCP, 4, 0);
  struct Case {
    const char* name;
    absl::Status status;
    const char* message;
  };
  // Fills the MTCP slot first, so that the "second_mtcp" case below meets a channel that already
  // has a transport.
  const absl::Status first = mtcp.set_mtcp_transport(make_mtcp());
  ASSERT_TRUE(first.ok()) << first;
  // The calls under test run while this array is initialized, in the order written; the loop
  // afterwards only compares the statuses they returned.
  const Case cases[] = {
      {"mtcp_on_rdma", rdma.set_mtcp_transport(make_mtcp()),
       "type_ == base::CHANNEL_MTCP: cannot set mtcp transport for rdma channel"},
      {"second_mtcp", mtcp.set_mtcp_transport(make_mtcp()),
       "mtcp_ == nullptr: channel already has an mtcp transport"},
      {"rdma_on_mtcp", mtcp.set_rdma_transport("mlx5_0", "mlx5_1", nullptr, CONNECTED),
       "type_ == base::CHANNEL_RDMA: cannot set rdma transport for tcp channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(c.status.message(), c.message);
  }
  // A refusal must leave no trace: no transport on the RDMA channel, and no endpoint created on
  // the MTCP channel by the rejected install.
  EXPECT_EQ(rdma.mtcp_transport(), nullptr);
  EXPECT_EQ(mtcp.find_rdma_endpoint("mlx5_0", "mlx5_1"), nullptr);
}

TEST(ChannelTest, InstallingATransportMovesQueuedReadsOnlyWhenConnected) {
  Channel channel(nullptr, base::CHANNEL_RDMA, 4, 0);
  EXPECT_EQ(channel.find_rdma_endpoint("mlx5_0", "mlx5_1"), nullptr);
  auto endpoint = channel.get_or_create_rdma_endpoint("mlx5_0", "mlx5_1");
  EXPECT_EQ(channel.get_or_create_rdma_endpoint("mlx5_0", "mlx5_1"), endpoint);
  EXPECT_EQ(channel.find_rdma_endpoint("mlx5_1", "mlx5_0"), nullptr) << "the key is ordered";
  {
    // The scope ends before set_rdma_transport is called below, because that call takes the same
    // endpoint mutex and absl::Mutex is not reentrant.
    absl::MutexLock lock(&endpoint->mu);
    endpoint->state = FAILED;
    endpoint->retry_after = absl::Now() + absl::Seconds(1);
    endpoint->retry_scheduled = true;
    // Three reads of generation 0 with no request behind them; the test looks only at how many
    // stay queued and at their generation.
    for (int i = 0; i < 3; ++i) endpoint->pending.push_back({nullptr, {}, absl::Now(), 0});
  }
  struct Step {
    uint8_t state;
    uint64_t want_generation;
    uint64_t want_pending_generation;
  };
  // The endpoint starts at generation 0. CONNECTING raises it to 1 and leaves the reads at 0;
  // CONNECTED raises it to 2 and moves the reads straight to 2. The retry fields are set once,
  // before the loop, so the first step is the one that shows them being cleared.
  for (const Step& step : {Step{CONNECTING, 1, 0}, Step{CONNECTED, 2, 2}}) {
    SCOPED_TRACE(static_cast<int>(step.state));
    ASSERT_TRUE(channel.set_rdma_transport("mlx5_0", "mlx5_1", nullptr, step.state).ok());
    absl::MutexLock lock(&endpoint->mu);
    EXPECT_EQ(endpoint->state, step.state);
    EXPECT_EQ(endpoint->generation, step.want_generation);
    EXPECT_EQ(endpoint->retry_after, absl::InfinitePast());
    EXPECT_FALSE(endpoint->retry_scheduled);
    ASSERT_EQ(endpoint->pending.size(), 3u);
    for (const PendingRdmaRead& read : endpoint->pending) {
      EXPECT_EQ(read.generation, step.want_pending_generation);
    }
  }
}

TEST(ChannelTest, CloseDropsTransportsAndEndpointsButKeepsTheFlowState) {
  transport::TcpContext server;
  misc::BlockingQueue<std::shared_ptr<transport::TcpTransport>> accepted;
  // Port 0 lets the system pick a free port, which local_port() then reports to the client.
  ASSERT_EQ(server.open("127.0.0.1", 0,
                        [&](std::shared_ptr<transport::TcpTransport> t) {
                          accepted.push(t);
                          return 0;
                        }),
            0);
  transport::TcpContext client;
  auto control = client.connect("127.0.0.1", server.local_port());
  ASSERT_TRUE(control.ok()) << control.status();

  auto channel = std::make_shared<Channel>(*control, base::CHANNEL_MTCP, 4, 2);
  EXPECT_EQ(channel->flow_state()->window_segments, 2);
  EXPECT_EQ(channel->flow_state()->ledger.capacity(), 4);
  // Held elsewhere too (as work in flight may): the close still stops its lanes.
  std::shared_ptr<transport::MTcpTransport> held = make_mtcp();
  ASSERT_TRUE(channel->set_mtcp_transport(held).ok());
  // Never finished: the close itself has to bring the count back to 0.
  channel->mtcp_request_started();
  channel->get_or_create_rdma_endpoint("mlx5_0", "mlx5_1");
  // Kept so that the check after the close can compare pointers: the channel must still hand out
  // this same object, not a fresh one.
  std::shared_ptr<Channel::FlowState> flow = channel->flow_state();

  channel->close();
  EXPECT_TRUE((*control)->is_closed());
  EXPECT_EQ(channel->tcp_transport(), nullptr);
  EXPECT_EQ(channel->mtcp_transport(), nullptr);
  EXPECT_TRUE(held->closed());
  EXPECT_EQ(channel->mtcp_requests(), 0);
  EXPECT_EQ(channel->find_rdma_endpoint("mlx5_0", "mlx5_1"), nullptr);
  EXPECT_EQ(channel->flow_state(), flow);
  channel->close();  // idempotent
  // A max_window_segments of 0 falls back to buffers_per_flow, here 4, whereas the channel above
  // asked for 2 and got 2.
  EXPECT_EQ(Channel(nullptr, base::CHANNEL_RDMA, 4, 0).flow_state()->window_segments, 4);
}

// Failures in a row before a new attempt: the back-off doubles from 100 ms up to 1600 ms.
TEST(ChannelTest, EndpointBackOffAndStateNames) {
  // 50 ms x 2^n with n held between 0 and 5: 3 failures give 50 x 8 = 400 ms, 5 give 50 x 32 =
  // 1600 ms, and 40 stays there instead of shifting out of range. A negative count waits as long
  // as 0 does.
  const std::pair<int32_t, int64_t> backoff[] = {
      {-1, 50}, {0, 50}, {1, 100}, {2, 200}, {3, 400}, {4, 800}, {5, 1600}, {6, 1600}, {40, 1600}};
  for (const auto& [failures, ms] : backoff) {
    EXPECT_EQ(rdma_endpoint_backoff(failures), absl::Milliseconds(ms)) << failures;
  }
  EXPECT_STREQ(rdma_endpoint_state_name(IDLE), "idle");
  EXPECT_STREQ(rdma_endpoint_state_name(CONNECTING), "connecting");
  EXPECT_STREQ(rdma_endpoint_state_name(CONNECTED), "ready");
  EXPECT_STREQ(rdma_endpoint_state_name(FAILED), "failed");
  // 4 is the first value past FAILED (3), so it has no name of its own.
  EXPECT_STREQ(rdma_endpoint_state_name(4), "unknown");
}

}  // namespace
}  // namespace marrowgate::communicator::engine

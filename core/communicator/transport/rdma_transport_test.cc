/*
 * Drives real transports, contexts and poller threads against an in-process fake of the verbs
 * library, so that slot reuse, queue pair set-up, posting, failure and destruction can be checked
 * without an adapter. The fixture builds a context over fake devices, connects a reader on the
 * first device to a source on the second, and hands out requests whose unit count is set before
 * posting. `Buffers` supplies the memory at both ends, with source and destination bytes at equal
 * offsets so that they can be compared directly. Completions arrive on a poller thread, so tests
 * wait on a request's future or poll a condition instead of reading state straight after a post.
 * Where the order of events matters, the fake holds READs back until the test releases them, or
 * runs a hook inside a verbs call.
 */
#include "core/communicator/transport/rdma_transport.h"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/rdma_thread.h"
#include "core/communicator/transport/read_request.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::transport {
namespace {

using common::memory::testing::LogCapture;
using misc::testing::FakeVerbs;

constexpr FakeVerbs::Gid kPortGid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7};
// Serves twice: as the access flags of the source memory region, and as the flags a connected
// queue pair is expected to carry in `DestinationQueuePairsFollowThePeersRecord`.
constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;
// An upper bound, not a delay: a wait returns as soon as the future is ready, so only a read that
// never completes costs the full time.
constexpr auto kReadBound = std::chrono::seconds(30);

// `max_cqe` limits the device's completion queue, from which transports reserve their entries. The
// default leaves ample room; `TransportsThatWouldNotFitAreRefused` passes 128 to make a second
// transport fail.
FakeVerbs::DeviceSpec device_with_cqe(std::string name, int max_cqe = 4194303) {
  FakeVerbs::PortSpec port;
  port.gids[1] = kPortGid;
  port.gids[3] = kPortGid;
  FakeVerbs::DeviceSpec d;
  d.name = std::move(name);
  d.ports = {port};
  d.max_cqe = max_cqe;
  return d;
}

// Leaves the result in the future, so `get()` can follow. With a wait of 0 ms it asks whether the
// request has completed already, which is how the tests tell "completed by the time the call
// returned" from "completed some time later".
bool ready(std::future<ReadResult>& future, std::chrono::milliseconds wait = kReadBound) {
  return future.wait_for(wait) == std::future_status::ready;
}

// Waits (bounded) until `done` holds.
template <typename Done>
bool eventually_holds(Done done) {
  return common::testing::eventually(std::move(done), absl::Seconds(30));
}

// Source memory registered on the source device, and a destination tensor registered on the
// reader's device.
struct Buffers {
  // Registrations and segments hold raw addresses into both vectors, so neither may be resized
  // while a `Buffers` is in use; tests clear `dst` in place.
  std::vector<uint8_t> src;
  std::vector<uint8_t> dst;
  struct ibv_mr* src_mr = nullptr;
  std::shared_ptr<PartitionTensor> tensor;

  Buffers(size_t bytes, NetDev& source, const std::shared_ptr<NetDev>& reader)
      : src(bytes), dst(bytes, 0) {
    // The first term alone repeats every 256 bytes, so all 4096-byte pages would look alike.
    // Adding `i >> 12` shifts each page by one: page 0 starts with 0, and page 1 starts with 4096
    // * 131 + 1, which is 1 as a byte. A READ that landed one page off therefore shows up when
    // `dst` is compared with `src`.
    for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    EXPECT_EQ(source.reg_mr(&src_mr, src.data(), src.size(), kAccess), 0);
    tensor = std::make_shared<PartitionTensor>("dst", dst.data(), dst.size(), 0, reader);
    reader->enqueue_registration(tensor);
    // Registration has only just been queued on the reader's device. Requiring the region here
    // means a test starts with a registered destination, so segments with local key 0 can take
    // their key from the tensor.
    EXPECT_NE(tensor->get_mr(*reader), nullptr);
  }
  // The body runs before the members are destroyed, so the source region is deregistered while
  // `src` still exists. Members then go in reverse order, which drops this reference to the tensor
  // before `dst` is freed.
  ~Buffers() { misc::wrap_ibv_dereg_mr(src_mr); }

  // Segments cutting [0, bytes) at `cuts`, local key 0 (the tensor's region is used).
  std::vector<RdmaReadSegment> segments(const std::vector<size_t>& cuts) const {
    // Each cut is the exclusive end of a segment and the start of the next, so the cuts must
    // ascend and stay within the buffer. {4096, 8192} gives [0, 4096) and [4096, 8192); {4096}
    // alone reads just the first page and leaves the rest of `dst` untouched.
    std::vector<RdmaReadSegment> out;
    size_t begin = 0;
    for (size_t end : cuts) {
      RdmaReadSegment s;
      s.local_addr = reinterpret_cast<uint64_t>(dst.data() + begin);
      s.length = static_cast<uint32_t>(end - begin);
      s.remote_addr = reinterpret_cast<uint64_t>(src.data() + begin);
      s.rkey = src_mr->rkey;
      // An arbitrary number that the summary log line in
      // `ReadsSeveralMibByteExactOverFourQueuePairs` is expected to repeat.
      s.window_seq = 4;
      out.push_back(s);
      begin = end;
    }
    return out;
  }
};

class RdmaTransportTest : public ::testing::Test {
 protected:
  RdmaTransportTest() : fake_(FakeVerbs::install()) {
    // Cleared so that values set in the surrounding environment cannot influence the contexts the
    // tests create.
    unsetenv("MARROWGATE_IB_HCA");
    unsetenv("MARROWGATE_LLDP_FILE_NAME");
  }

  // Returns void because the gtest `ASSERT_` macros can only be used in a function that does. A
  // test may call it again to change settings or devices: the old context is replaced, while
  // `reader_` and `source_` keep their earlier transports until `connect_pair` assigns new ones.
  void make_context(RdmaSettings settings, std::vector<FakeVerbs::DeviceSpec> devices = {}) {
    if (devices.empty()) devices = {device_with_cqe("mlx5_0"), device_with_cqe("mlx5_1")};
    fake_.set_devices(std::move(devices));
    RdmaContext::Options options;
    options.settings = settings;
    auto context = RdmaContext::create(options);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = std::move(*context);
  }
  NetDev& dev(int i) { return *context_->devices()[i]; }

  // A reader transport on mlx5_0 and a source transport on mlx5_1, connected to each other.
  void connect_pair() {
    // Both transports must exist before either connects, because each needs the queue pair numbers
    // in the other's record. The source connects first, so its queue pairs can already answer when
    // the reader becomes ready to post. Only the reader is checked for readiness, since it is the
    // side that posts READs.
    reader_ = context_->create_transport("mlx5_0");
    source_ = context_->create_transport("mlx5_1");
    ASSERT_NE(reader_, nullptr);
    ASSERT_NE(source_, nullptr);
    RdmaConnectInfo reader_info, source_info;
    ASSERT_EQ(reader_->get_local_info(&reader_info), 0);
    ASSERT_EQ(source_->get_local_info(&source_info), 0);
    ASSERT_EQ(source_->connect(reader_info), 0);
    ASSERT_EQ(reader_->connect(source_info), 0);
    ASSERT_TRUE(reader_->is_ready());
  }

  // A tensor read into `buffers`, with the engine's unit accounting for `units` READs.
  std::shared_ptr<ReadRequest> request(const Buffers& buffers, int units) {
    // The name, the 0 and the 1 appear in log lines as `w:0#1`, which several tests search for. A
    // request completes with its last outstanding unit, so a test that expects success passes as
    // many units as it has segments. Both accounting calls come before `read_multi`, so a
    // completion that arrives early already finds the full count.
    auto r = std::make_shared<ReadRequest>("w", "127.0.0.1", 9000, buffers.tensor, 0, 1,
                                           dev(0).rail_id());
    r->add_posted_units(units);
    r->set_posting_done();
    return r;
  }

  // The counts are totals since the queue pairs were created, not per request: two requests of six
  // and two READs on four queue pairs add up to {2, 2, 2, 2}.
  std::vector<int> reads_per_qp(const RdmaTransport& transport) {
    RdmaConnectInfo info;
    transport.get_local_info(&info);
    std::vector<int> out;
    for (uint32_t i = 0; i < info.qp_count; ++i) out.push_back(fake_.reads_posted(info.qpns[i]));
    return out;
  }

  FakeVerbs& fake_;
  // Declared before the transports, so at the end of a test `source_` and `reader_` are released
  // first and the context last.
  std::unique_ptr<RdmaContext> context_;
  std::shared_ptr<RdmaTransport> reader_;
  std::shared_ptr<RdmaTransport> source_;
};

TEST_F(RdmaTransportTest, SlotsAreTakenLowestFirstAndReused) {
  make_context({});
  auto first = context_->create_transport("mlx5_0");
  auto second = context_->create_transport("mlx5_0");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->transport_index(), 0);
  EXPECT_EQ(second->transport_index(), 1);
  // Drops the reference to the first transport. Its destructor has to run right here, because the
  // next creation expects slot 0 to be free again.
  first.reset();
  auto third = context_->create_transport("mlx5_0");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->transport_index(), 0);
  EXPECT_EQ(context_->create_transport("mlx5_1")->transport_index(), 0);  // own poller
}

TEST_F(RdmaTransportTest, StrayCompletionsAreLoggedAndDropped) {
  make_context({});
  auto transport = context_->create_transport("mlx5_0");
  ASSERT_NE(transport, nullptr);
  LogCapture logs;
  struct ibv_wc empty_slot = {};
  // The work request id packs the slot above the low 16 bits and the queue pair index into them: 3
  // * 65536 + 2 = 196610, the number in the expected log line. No transport holds slot 3, so the
  // poller has nobody to hand this completion to.
  empty_slot.wr_id = RdmaThread::make_wr_id(3, 2);
  empty_slot.status = IBV_WC_SUCCESS;
  empty_slot.opcode = IBV_WC_RDMA_READ;
  fake_.inject_completion(dev(0).cq(), empty_slot);
  EXPECT_TRUE(eventually_holds([&] {
    return logs.count("failed to process wc: wr_id=196610 transport_index=3") == 1;
  })) << logs.text();
  // Slot 0 is taken, but the queue pair number is not this transport's (a stale completion).
  struct ibv_wc stale = empty_slot;
  stale.wr_id = RdmaThread::make_wr_id(0, 0);
  // This time the slot lookup succeeds, so the queue pair number is the only thing that marks the
  // completion as stale. 0xfffff is the 1048575 in the log line.
  stale.qp_num = 0xfffff;
  fake_.inject_completion(dev(0).cq(), stale);
  EXPECT_TRUE(eventually_holds([&] {
    return logs.count("dropping a completion of another queue pair: wr_id=0 qp_num=1048575") == 1;
  })) << logs.text();
}

// A new transport takes its poller slot only once all its queue pairs are made: a completion the
// slot's earlier owner left in the device's queue, polled while they were being made, finds no
// transport there (taken at once, it would find the queue pair it names half set up and wait for
// a read that was never posted).
TEST_F(RdmaTransportTest, ACompletionPolledDuringSetUpFindsTheSlotFree) {
  make_context({.qp_count = 2});
  LogCapture logs;
  int creations = 0;
  // The hook runs before each queue pair is created and acts on the second call only, when queue
  // pair 0 exists and queue pair 1 does not. The fake numbers queue pairs consecutively, so
  // `next_qp_num - 1` names queue pair 0.
  fake_.set_before_create_qp([&](uint32_t next_qp_num) {
    if (++creations != 2) return;
    // Queue pair 0 exists: a completion for slot 0, queue pair 0, under its number.
    struct ibv_wc stale = {};
    stale.wr_id = RdmaThread::make_wr_id(0, 0);
    stale.qp_num = next_qp_num - 1;
    stale.status = IBV_WC_SUCCESS;
    stale.opcode = IBV_WC_RDMA_READ;
    fake_.inject_completion(dev(0).cq(), stale);
    // Waiting inside the hook keeps the creating thread in the middle of set-up until the poller
    // has dealt with the stale completion. Without the wait, the poll could happen after the
    // transport had taken its slot, and the test would no longer cover this order.
    EXPECT_TRUE(eventually_holds([&] {
      return logs.count("failed to process wc: wr_id=0 transport_index=0") == 1;
    })) << logs.text();
  });
  auto transport = context_->create_transport("mlx5_0");
  // The hook captures locals of this test by reference, so it is removed before they go out of
  // scope.
  fake_.set_before_create_qp(nullptr);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(creations, 2);
  EXPECT_EQ(transport->transport_index(), 0);
}

TEST_F(RdmaTransportTest, QueuePairCountIsBoundedToOneToSixteen) {
  struct Case {
    int configured;
    int want;
    const char* warning;
  };
  const Case cases[] = {
      {0, 1, "Invalid qp_count: 0, using default 1"},
      {20, 16, "qp_count too large: 20, limiting to 16"},
      {3, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // Opened before the context is made, so the warning is caught whether it is logged while the
    // context or the transport is created.
    LogCapture logs;
    make_context({.qp_count = c.configured});
    auto transport = context_->create_transport("mlx5_0");
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->qp_count(), c.want);
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.count(c.warning), 1) << logs.text();
    }

    RdmaConnectInfo info;
    ASSERT_EQ(transport->get_local_info(&info), 0);
    EXPECT_EQ(info.qp_count, static_cast<uint32_t>(c.want));
    for (uint32_t i = 0; i < RdmaConnectInfo::kMaxQps; ++i) {
      // Checks both sides of the count in one comparison: with three queue pairs, entries 0 to 2
      // must be nonzero and entries 3 to 15 must be zero.
      EXPECT_EQ(info.qpns[i] != 0, i < info.qp_count) << i;
      if (i < info.qp_count) {
        EXPECT_EQ(fake_.qp_state(info.qpns[i]), IBV_QPS_INIT);
      }
    }
    EXPECT_EQ(info.qpn, info.qpns[0]);
  }
}

TEST_F(RdmaTransportTest, ConnectInfoWireBytes) {
  RdmaConnectInfo info = {};
  info.mtu = 5;
  info.port = 1;
  info.link_layer = 2;
  info.qpn = 0x101;
  info.psn = 0;
  for (int i = 0; i < 16; ++i) info.gid[i] = static_cast<uint8_t>(0xa0 + i);
  info.qp_count = 2;
  info.qpns[0] = 0x101;
  info.qpns[1] = 0x102;
  const std::string bytes(reinterpret_cast<const char*>(&info), sizeof(info));
  // The record is compared as raw memory, which pins field order, field width and little-endian
  // layout: 0x101 becomes 01010000. The fields add up to 108 bytes: six 4-byte words including the
  // reserved one, 16 bytes of GID, a 4-byte count and sixteen 4-byte queue pair numbers. The 14
  // unused numbers give 14 * 8 zero digits.
  EXPECT_EQ(absl::BytesToHexString(bytes),
            "05000000"                          // mtu
            "01000000"                          // port
            "02000000"                          // link layer
            "01010000"                          // qpn
            "00000000"                          // reserved
            "00000000"                          // psn
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"  // gid
            "02000000"                          // qp_count
            "0101000002010000" +
                std::string(14 * 8, '0'));  // qpns

  make_context({.qp_count = 2});
  auto transport = context_->create_transport("mlx5_0");
  RdmaConnectInfo local;
  ASSERT_EQ(transport->get_local_info(&local), 0);
  EXPECT_EQ(local.mtu, 5u);
  EXPECT_EQ(local.port, 1u);
  EXPECT_EQ(local.link_layer, static_cast<uint32_t>(IBV_LINK_LAYER_ETHERNET));
  EXPECT_EQ(local.psn, 0u);
  EXPECT_EQ(std::memcmp(local.gid, kPortGid.data(), 16), 0);  // the GID at index 3
}

TEST_F(RdmaTransportTest, DestinationQueuePairsFollowThePeersRecord) {
  struct Case {
    const char* name;
    uint32_t peer_count;
    std::vector<uint32_t> peer_qpns;
    std::vector<uint32_t> want;  // destination of local queue pairs 0..3
  };
  // With a peer count of 1, every local queue pair goes to the peer's single entry. Otherwise
  // queue pair i takes entry i, and falls back to the peer's `qpn` when i is past the count or the
  // entry is zero. In the third case queue pair 0 gets 0x700, queue pair 1 meets the zero entry,
  // and 2 and 3 are past the count of 2, so the last three go to 0x999.
  const Case cases[] = {
      {"one_to_one", 4, {0x501, 0x502, 0x503, 0x504}, {0x501, 0x502, 0x503, 0x504}},
      {"single_peer_qp", 1, {0x600}, {0x600, 0x600, 0x600, 0x600}},
      {"fewer_peer_qps_and_a_zero_entry", 2, {0x700, 0}, {0x700, 0x999, 0x999, 0x999}},
      {"no_count", 0, {}, {0x999, 0x999, 0x999, 0x999}},
  };
  // The traffic class, timeout and retry count all differ from the defaults in `RdmaSettings`
  // (186, 20 and 7), so the checks on the queue pair's configuration cannot pass with defaults.
  make_context({.traffic_class = 106, .qp_timeout = 14, .qp_retry = 5, .qp_count = 4});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = context_->create_transport("mlx5_0");
    ASSERT_NE(transport, nullptr);
    RdmaConnectInfo peer = {};
    peer.mtu = 5;
    // Appears in none of the `peer_qpns` lists, so a destination of 0x999 can only have come from
    // the fallback.
    peer.qpn = 0x999;
    peer.qp_count = c.peer_count;
    for (size_t i = 0; i < c.peer_qpns.size(); ++i) peer.qpns[i] = c.peer_qpns[i];
    ASSERT_EQ(transport->connect(peer), 0);
    RdmaConnectInfo local;
    transport->get_local_info(&local);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(fake_.qp_dest(local.qpns[i]), c.want[i]) << i;
      EXPECT_EQ(fake_.qp_state(local.qpns[i]), IBV_QPS_RTS);
    }
    const FakeVerbs::QpConfig config = fake_.qp_config(local.qpns[0]);
    EXPECT_EQ(config.traffic_class, 106);
    EXPECT_EQ(config.timeout, 14);
    EXPECT_EQ(config.retry_cnt, 5);
    EXPECT_EQ(config.access, kAccess);
  }
}

TEST_F(RdmaTransportTest, ConnectKeepsThePeersRecordAndZeroesItWhenItFails) {
  // Compares whole records byte by byte, so a difference in any field counts, including the ones a
  // case does not set.
  auto bytes_of = [](const RdmaConnectInfo& info) {
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    return std::vector<uint8_t>(p, p + sizeof(info));
  };
  const RdmaConnectInfo before = {.mtu = 5, .qp_count = 1};
  RdmaConnectInfo peer = {
      .mtu = 5, .port = 1, .link_layer = 2, .qpn = 0x321, .qp_count = 2, .qpns = {0x321, 0x322}};
  peer.gid[15] = 7;
  const RdmaConnectInfo zeros = {};

  // Two queue pairs: state changes 0 and 1 are the RTR steps, 2 and 3 the RTS steps.
  struct Case {
    const char* name;
    int refused_change;  // -1: none
  };
  // In the last case both queue pairs have reached RTR and the first is already in RTS when the
  // final change is refused. One refusal is still enough to make the whole connect fail, leave the
  // transport not ready and zero the peer record.
  const Case cases[] = {{"connected", -1}, {"first_rtr_refused", 0}, {"last_rts_refused", 3}};
  make_context({.qp_count = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = context_->create_transport("mlx5_0");
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(bytes_of(transport->remote_info()), bytes_of(before));
    // Armed after creation, so the changes that brought the queue pairs to INIT are not counted
    // and index 0 is the first RTR step of `connect`.
    if (c.refused_change >= 0) fake_.fail_modify_qp_at(c.refused_change);
    const int rc = transport->connect(peer);
    if (c.refused_change < 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(transport->is_ready());
      EXPECT_EQ(bytes_of(transport->remote_info()), bytes_of(peer));
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_FALSE(transport->is_ready());
      EXPECT_EQ(bytes_of(transport->remote_info()), bytes_of(zeros));
    }
  }
}

TEST_F(RdmaTransportTest, LagBalancingAlternatesPortsOfABondedAdapter) {
  make_context({.qp_count = 4, .bonding_balance = true});
  connect_pair();
  RdmaConnectInfo local;
  reader_->get_local_info(&local);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fake_.lag_port(local.qpns[i]), i % 2 == 0 ? 1 : 2) << i;

  make_context({.qp_count = 1, .bonding_balance = true});
  // Taken just before connecting, so the comparison covers this pair alone: with a single queue
  // pair there is nothing to spread, and no port may be set even though balancing is on.
  const int calls = fake_.lag_calls();
  connect_pair();
  EXPECT_EQ(fake_.lag_calls(), calls);

  // An adapter without LAG support only logs.
  FakeVerbs::DeviceSpec plain = device_with_cqe("mlx5_0");
  // Only the reader's adapter loses LAG support. The two expected log lines are one per queue pair
  // of the reader, and the assertions in `connect_pair` show that the connection is still made.
  plain.lag = false;
  make_context({.qp_count = 2, .bonding_balance = true}, {plain, device_with_cqe("mlx5_1")});
  LogCapture logs;
  connect_pair();
  EXPECT_EQ(logs.count("Failed to mlx5dv_modify_qp_lag_port qp ["), 2) << logs.text();
}

TEST_F(RdmaTransportTest, ReadsSeveralMibByteExactOverFourQueuePairs) {
  // The summary line checked below is verbose logging, so its level has to be raised before the
  // read.
  google::SetVLOGLevel("rdma_transport", 2);
  make_context({.qp_count = 4});
  connect_pair();
  const size_t bytes = (6 << 20) + 4099;
  Buffers buffers(bytes, dev(1), context_->devices()[0]);
  // The cuts fall 17 bytes past and 1 byte short of a MiB boundary and the last segment has an odd
  // tail, so unequal and unaligned lengths are covered. The total is 6 * 1048576 + 4099 = 6295555
  // bytes, as in the log line.
  const std::vector<size_t> cuts = {1 << 20,       (2 << 20) + 17, 3 << 20,
                                    (4 << 20) - 1, 5 << 20,        bytes};
  LogCapture logs;
  auto r = request(buffers, 6);
  std::future<ReadResult> future = r->get_future();
  ASSERT_EQ(reader_->read_multi(r, buffers.segments(cuts)), 0);
  ASSERT_TRUE(ready(future));
  const ReadResult result = future.get();
  EXPECT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(buffers.dst, buffers.src);
  EXPECT_EQ(r->progress_bytes(), bytes);
  // The counter starts at 0, so segments 0 to 5 go to queue pairs 0, 1, 2, 3, 0, 1. It then stands
  // at 6, and 6 % 4 = 2 is where the next request begins.
  EXPECT_EQ(reads_per_qp(*reader_), (std::vector<int>{2, 2, 1, 1}));
  EXPECT_EQ(logs.count("rdma_transport.read_multi_summary request=w:0#1 request_id=1 "
                       "is_read_plan=0 window_seq=4 segs=6 total_bytes=6295555"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("unique_lkeys=0 qp_used=4 qp_segments_min=1 qp_segments_max=2 posted_wr=6"),
            1);

  // The counter is shared: the next request starts at queue pair 2.
  std::fill(buffers.dst.begin(), buffers.dst.end(), 0);
  auto next = request(buffers, 2);
  std::future<ReadResult> next_future = next->get_future();
  ASSERT_EQ(reader_->read_multi(next, buffers.segments({4096, 8192})), 0);
  ASSERT_TRUE(ready(next_future));
  EXPECT_TRUE(next_future.get().status.ok());
  EXPECT_EQ(reads_per_qp(*reader_), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(std::memcmp(buffers.dst.data(), buffers.src.data(), 8192), 0);
}

// The device's completion queue holds every READ its transports may have in flight: here 200 of
// them complete at once (a queue of 128 entries would overrun, lose completions and never finish
// the read).
TEST_F(RdmaTransportTest, MoreReadsInFlightThanAHundredAndTwentyEightAllComplete) {
  // Four queue pairs of depth 64 have 256 places, and 200 READs take 50 on each. This matters
  // because `read_multi` runs on the test's own thread while completions are held: past the depth
  // it would wait for room that only this thread can release.
  make_context({.qp_count = 4, .outstanding_wr = 64});
  connect_pair();
  constexpr size_t kSegments = 200;
  Buffers buffers(kSegments * 4096, dev(1), context_->devices()[0]);
  std::vector<size_t> cuts;
  for (size_t i = 1; i <= kSegments; ++i) cuts.push_back(i * 4096);
  fake_.hold_reads(true);
  auto r = request(buffers, kSegments);
  std::future<ReadResult> future = r->get_future();
  ASSERT_EQ(reader_->read_multi(r, buffers.segments(cuts)), 0);
  EXPECT_EQ(fake_.release_reads(), static_cast<int>(kSegments));
  fake_.hold_reads(false);
  ASSERT_TRUE(ready(future));
  EXPECT_TRUE(future.get().status.ok());
  EXPECT_EQ(buffers.dst, buffers.src);
  EXPECT_EQ(fake_.cq_overruns(), 0);
}

// A queue pair holds at most its send queue depth of posted READs: a request of more waits for
// completions to make room and posts the rest then (the device refuses a post into a full send
// queue, which failed the read). Held READs stand for a fabric that has not answered yet.
TEST_F(RdmaTransportTest, ReadsBeyondTheSendQueueDepthWaitForRoomAndAllLand) {
  make_context({.qp_count = 1, .outstanding_wr = 2});
  connect_pair();
  Buffers buffers(5 * 4096, dev(1), context_->devices()[0]);
  fake_.hold_reads(true);
  auto r = request(buffers, 5);
  std::future<ReadResult> future = r->get_future();
  // Posting needs a thread of its own: with a depth of 2 the call cannot return until this thread
  // has released READs.
  std::future<int> posting = std::async(std::launch::async, [&] {
    return reader_->read_multi(r, buffers.segments({4096, 8192, 12288, 16384, 20480}));
  });
  int released = 0;
  // Releases one READ at a time and lets the poster refill the place. With 0, 1, 2, 3 and 4
  // released, the held count must settle at 2, 2, 2, 2, 1 and the posted total at 2, 3, 4, 5, 5.
  // The held count is polled because the refill happens on another thread, after the poller has
  // taken the completion.
  while (released < 5) {
    // The poster waits with the send queue full: never more than two READs held at once.
    ASSERT_TRUE(eventually_holds([&] { return fake_.held_reads() == std::min(2, 5 - released); }))
        << "released " << released;
    EXPECT_EQ(reads_per_qp(*reader_), std::vector<int>{std::min(released + 2, 5)});
    released += fake_.release_reads(1);
  }
  EXPECT_EQ(posting.get(), 0);
  fake_.hold_reads(false);
  ASSERT_TRUE(ready(future));
  EXPECT_TRUE(future.get().status.ok());
  EXPECT_EQ(buffers.dst, buffers.src);
}

// A read whose destination is still being registered waits for that registration before its
// start stamp: the wait is its registration cost, not part of the data movement. A read of a
// registered destination has no registration cost.
TEST_F(RdmaTransportTest, AWaitForTheDestinationRegistrationIsItsRegistrationCost) {
  make_context({.qp_count = 2});
  connect_pair();
  Buffers buffers(8192, dev(1), context_->devices()[0]);
  std::vector<uint8_t> dst(8192, 0);
  absl::Notification entered, release;
  // Blocks the registration of `dst` alone; the address test lets other registrations through and
  // keeps `entered`, which may be notified only once, from being notified again.
  fake_.set_before_reg_mr([&](struct ibv_pd*, void* addr) {
    if (addr != dst.data()) return;
    entered.Notify();
    release.WaitForNotification();
  });
  auto tensor =
      std::make_shared<PartitionTensor>("late", dst.data(), dst.size(), 0, context_->devices()[0]);
  context_->devices()[0]->enqueue_registration(tensor);
  // Makes sure the registration is under way and stuck before the read starts, so the read is
  // bound to meet an unregistered destination.
  entered.WaitForNotification();

  auto r = std::make_shared<ReadRequest>("late", "127.0.0.1", 9000, tensor, 0, 7, dev(0).rail_id());
  r->add_posted_units(1);
  r->set_posting_done();
  std::future<ReadResult> future = r->get_future();
  LogCapture logs;
  std::vector<RdmaReadSegment> into_dst = buffers.segments({8192});
  // Keeps the registered source but redirects the segment to `dst`. Its local key stays 0, so the
  // read depends on the region still being registered.
  into_dst[0].local_addr = reinterpret_cast<uint64_t>(dst.data());
  // Runs on its own thread because the call blocks until `release` is notified below.
  std::thread reader([&] { EXPECT_EQ(reader_->read_multi(r, into_dst), 0); });
  ASSERT_TRUE(eventually_holds([&] { return logs.count("read_multi request=late:0#7") == 1; }));
  // The read is inside the transport, held by the registration, for at least this long.
  const uint64_t held_from = misc::now_us();
  while (misc::now_us() < held_from + 2000) {
  }
  // Measured before the release, and started after the read was seen in the log, so the interval
  // lies inside the read's wait and is a lower bound for the reported cost.
  const uint64_t held_us = misc::now_us() - held_from;
  release.Notify();
  reader.join();
  ASSERT_TRUE(ready(future));
  const ReadResult result = future.get();
  EXPECT_TRUE(result.status.ok()) << result.status;
  EXPECT_GE(result.rdma_regmr_cost_us, held_us);
  EXPECT_EQ(std::memcmp(dst.data(), buffers.src.data(), 8192), 0);

  auto again = request(buffers, 1);
  std::future<ReadResult> again_future = again->get_future();
  ASSERT_EQ(reader_->read_multi(again, buffers.segments({8192})), 0);
  ASSERT_TRUE(ready(again_future));
  EXPECT_EQ(again_future.get().rdma_regmr_cost_us, 0u);
  fake_.set_before_reg_mr(nullptr);
}

TEST_F(RdmaTransportTest, RefusalsThatPostNothing) {
  make_context({.qp_count = 2});
  auto unconnected = context_->create_transport("mlx5_0");
  connect_pair();
  Buffers buffers(8192, dev(1), context_->devices()[0]);

  LogCapture logs;
  auto r = request(buffers, 1);
  std::future<ReadResult> future = r->get_future();
  // Neither an empty list nor a transport that is not ready touches the request, so the same `r`
  // serves for both calls and is still incomplete afterwards.
  EXPECT_EQ(reader_->read_multi(r, {}), -1);
  EXPECT_EQ(unconnected->read_multi(r, buffers.segments({4096})), -5);
  EXPECT_EQ(logs.count("read_multi invoked before handshake ready: request=w:0#1"), 1);
  EXPECT_FALSE(r->is_completed());

  // No local key: neither the segment's nor a region of the request's tensor on its rail.
  auto bare = std::make_shared<PartitionTensor>("bare", buffers.dst.data(), 8192, 0, nullptr);
  auto keyless = std::make_shared<ReadRequest>("k", "127.0.0.1", 9000, bare, 0, 2, 0);
  std::future<ReadResult> keyless_future = keyless->get_future();
  EXPECT_EQ(reader_->read_multi(keyless, buffers.segments({4096, 8192})), -1);
  // No READ was posted, so nothing can still land and the request completes inside `read_multi`
  // itself; hence the wait of zero.
  ASSERT_TRUE(ready(keyless_future, std::chrono::milliseconds(0)));
  const ReadResult result = keyless_future.get();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(result.status.message(), "rdma read_multi missing local lkey");
  EXPECT_EQ(reads_per_qp(*reader_), (std::vector<int>{0, 0}));

  // Cancelled before its window came (its memory may be its owner's again): nothing is posted.
  auto cancelled = request(buffers, 2);
  std::future<ReadResult> cancelled_future = cancelled->get_future();
  // Succeeds without waiting because the request has no READ in flight. The later `read_multi`
  // then has to refuse, even though the transport is ready and the tensor has a key.
  ASSERT_TRUE(cancelled->close_writes(absl::ZeroDuration()));
  EXPECT_EQ(reader_->read_multi(cancelled, buffers.segments({4096, 8192})), -1);
  ASSERT_TRUE(ready(cancelled_future));
  EXPECT_EQ(cancelled_future.get().status, absl::CancelledError("read cancelled"));
  EXPECT_EQ(reads_per_qp(*reader_), (std::vector<int>{0, 0}));
  EXPECT_EQ(buffers.dst, std::vector<uint8_t>(buffers.dst.size(), 0));
}

TEST_F(RdmaTransportTest, ARefusedPostFailsTheRequestOnceItsPostedReadsComplete) {
  make_context({.qp_count = 4});
  connect_pair();
  Buffers buffers(6 * 4096, dev(1), context_->devices()[0]);
  fake_.hold_reads(true);
  fake_.fail_post_at(1, ENOMEM);  // queue pair 0 takes segments 0 and 4: the second is refused
  auto r = request(buffers, 6);
  std::future<ReadResult> future = r->get_future();
  LogCapture logs;
  EXPECT_EQ(reader_->read_multi(r, buffers.segments({4096, 8192, 12288, 16384, 20480, 24576})), -1);
  EXPECT_EQ(logs.count("partial post on QP 0: 1/2 WRs posted before failure"), 1) << logs.text();
  EXPECT_EQ(logs.count("[rdma_transport] ibv_post_send failed for request=" + r->request_name() +
                       " qp=0 res=-4 errno=12"),
            1)
      << logs.text();
  // Segment 0 was posted and is still held, so its bytes could yet arrive; the request must not
  // complete before that READ does.
  EXPECT_FALSE(ready(future, std::chrono::milliseconds(0)));
  // One READ in all: segment 0. Posting stopped at the refusal, so queue pairs 1 to 3 never
  // received their segments.
  EXPECT_EQ(fake_.release_reads(), 1);
  fake_.hold_reads(false);
  ASSERT_TRUE(ready(future));
  const ReadResult result = future.get();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(result.status.message(),
            "rdma post_send (multi) failed: return=-4: Cannot allocate memory");
}

// Failed polls count as no completions: the poller goes on at its step, so a run of them
// delays a read by no more than the polls take, and they are reported at most once a second.
TEST_F(RdmaTransportTest, FailedPollsDelayNoCompletion) {
  make_context({.qp_count = 2});
  connect_pair();
  Buffers buffers(2 * 4096, dev(1), context_->devices()[0]);
  LogCapture logs;
  fake_.fail_polls(3000);
  auto r = request(buffers, 2);
  std::future<ReadResult> future = r->get_future();
  ASSERT_EQ(reader_->read_multi(r, buffers.segments({4096, 8192})), 0);
  ASSERT_TRUE(ready(future));
  EXPECT_TRUE(future.get().status.ok());
  EXPECT_EQ(buffers.dst, buffers.src);
  EXPECT_GE(logs.count("completion queue poll failed on dev="), 1);
  // Six lines at most against 3000 failed polls: reports are limited by time, not written once per
  // failure.
  EXPECT_LE(logs.count("completion queue poll failed on dev="), 2 * 3);
}

TEST_F(RdmaTransportTest, AnErrorCompletionFailsTheRequestAfterItsOtherReads) {
  make_context({.qp_count = 4});
  connect_pair();
  Buffers buffers(6 * 4096, dev(1), context_->devices()[0]);
  fake_.hold_reads(true);
  auto r = request(buffers, 6);
  std::future<ReadResult> future = r->get_future();
  ASSERT_EQ(reader_->read_multi(r, buffers.segments({4096, 8192, 12288, 16384, 20480, 24576})), 0);
  ASSERT_EQ(fake_.held_reads(), 6);
  // Held in posting order: queue pair 0 (segments 0, 4), 1 (1, 5), 2 (2), 3 (3). The third one
  // run, segment 1 on queue pair 1, fails; segment 5 behind it is flushed.
  fake_.fail_read_at(2, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(fake_.release_reads(3), 3);
  EXPECT_TRUE(eventually_holds([&] { return !reader_->is_ready(); }));
  // The error is known by now, but segments 5, 2 and 3 are still outstanding, so the caller must
  // not get its memory back yet.
  EXPECT_FALSE(ready(future, std::chrono::milliseconds(0)));
  EXPECT_EQ(fake_.release_reads(), 3);
  fake_.hold_reads(false);
  ASSERT_TRUE(ready(future));
  const ReadResult result = future.get();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kInternal);
  // 10 is the value of `IBV_WC_REM_ACCESS_ERR`. The request keeps its first error: the flush of
  // segment 5 that follows does not replace it.
  EXPECT_EQ(result.status.message(), "failed to process work completion: wc_status=10");
  auto later = request(buffers, 1);
  EXPECT_EQ(reader_->read_multi(later, buffers.segments({4096})), -5);
}

TEST_F(RdmaTransportTest, DestructionFailsInFlightReadsAndNothingLandsLater) {
  make_context({.qp_count = 2});
  connect_pair();
  Buffers buffers(4 * 4096, dev(1), context_->devices()[0]);
  fake_.hold_reads(true);
  auto r = request(buffers, 4);
  std::future<ReadResult> future = r->get_future();
  ASSERT_EQ(reader_->read_multi(r, buffers.segments({4096, 8192, 12288, 16384})), 0);
  // The destructor does its work before `reset` returns, so the future is checked with no wait.
  // The zero from `release_reads` shows that the held READs went away with their queue pairs.
  reader_.reset();
  ASSERT_TRUE(ready(future, std::chrono::milliseconds(0)));
  EXPECT_EQ(future.get().status.message(), "failed to read due to closed transport");
  EXPECT_EQ(fake_.release_reads(), 0);
  fake_.hold_reads(false);
  EXPECT_EQ(buffers.dst, std::vector<uint8_t>(buffers.dst.size(), 0));
}

TEST_F(RdmaTransportTest, TransportsThatWouldNotFitAreRefused) {
  // A completion queue of 128 entries holds one transport of two queue pairs x 64.
  make_context({.qp_count = 2, .outstanding_wr = 64},
               {device_with_cqe("mlx5_0", 128), device_with_cqe("mlx5_1")});
  EXPECT_EQ(fake_.cq_capacity(dev(0).cq()), 128);
  // Reserves 2 * 64 = 128 entries, the whole completion queue, so the next transport finds 0 free.
  // Destroying this one must give the entries back for the last creation to succeed.
  auto first = context_->create_transport("mlx5_0");
  ASSERT_NE(first, nullptr);
  LogCapture logs;
  EXPECT_EQ(context_->create_transport("mlx5_0"), nullptr);
  EXPECT_EQ(logs.count("its completion queue has 0 of 128 entries free, 128 needed"), 1)
      << logs.text();
  first.reset();
  EXPECT_NE(context_->create_transport("mlx5_0"), nullptr);

  // Queue pairs created only in part.
  make_context({.qp_count = 4});
  // The baseline for a partial failure: queue pairs 0 and 1 are created, the third is refused, and
  // the count must return to this value. The slot must stay free too, as the final creation gets
  // index 0.
  const int live = fake_.live_qps();
  fake_.fail_create_qp_at(2);
  EXPECT_EQ(context_->create_transport("mlx5_0"), nullptr);
  EXPECT_EQ(logs.count("2 of 4 queue pairs created"), 1) << logs.text();
  EXPECT_EQ(fake_.live_qps(), live);
  EXPECT_EQ(context_->create_transport("mlx5_0")->transport_index(), 0);
}

TEST_F(RdmaTransportTest, AllSlotsTakenRefusesTheTransport) {
  // The smallest possible reservation, one completion queue entry per transport, so that the slots
  // run out before the entries do.
  make_context({.qp_count = 1, .outstanding_wr = 1});
  std::vector<std::shared_ptr<RdmaTransport>> transports;
  for (int i = 0; i < RdmaThread::kMaxTransports; ++i) {
    transports.push_back(context_->create_transport("mlx5_0"));
    ASSERT_NE(transports.back(), nullptr) << i;
  }
  LogCapture logs;
  EXPECT_EQ(context_->create_transport("mlx5_0"), nullptr);
  EXPECT_EQ(logs.count("failed to allocate a valid poll status"), 1);
  // Frees a slot in the middle; the next transport must find exactly that one.
  transports[17].reset();
  EXPECT_EQ(context_->create_transport("mlx5_0")->transport_index(), 17);
}

// Transports destroyed while their completions are still being delivered (and their slots
// reused at once): every request completes, none twice, nothing is touched after destruction.
TEST_F(RdmaTransportTest, DestroyingTransportsUnderLoad) {
  make_context({.qp_count = 4});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    connect_pair();
    Buffers buffers(8 * 4096, dev(1), context_->devices()[0]);
    std::vector<size_t> cuts(8);
    for (int i = 0; i < 8; ++i) cuts[i] = (i + 1) * 4096;
    auto r = request(buffers, 8);
    std::future<ReadResult> future = r->get_future();
    // READs are not held here, so completions race with the two resets that follow, and how many
    // are delivered first differs from round to round.
    ASSERT_EQ(reader_->read_multi(r, buffers.segments(cuts)), 0);
    reader_.reset();
    source_.reset();
    ASSERT_TRUE(ready(future));
    const ReadResult result = future.get();
    // Either outcome is allowed, but success must mean that all eight segments landed. `buffers`
    // is freed at the end of the round, so nothing may write to it after the future is ready.
    if (result.status.ok()) {
      EXPECT_EQ(buffers.dst, buffers.src);
    }
  }
}

}  // namespace
}  // namespace marrowgate::communicator::transport

#include "core/communicator/transport/mtcp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/read_request.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::transport {
namespace {

using common::memory::PinnedBufferPool;
using common::memory::testing::LogCapture;

constexpr uint64_t kPoolChunk = 16 << 10;
// How long a test waits for a transport to get somewhere before it fails instead of hanging.
constexpr auto kBound = std::chrono::seconds(60);
constexpr uint64_t kKiB = 1 << 10;
constexpr uint64_t kMiB = 1 << 20;

// Polls `done` until it holds; false once kBound has passed.
template <typename Done>
bool eventually(Done done) {
  return common::testing::eventually(std::move(done), absl::FromChrono(kBound));
}

// The value of a future the transport must complete; a future left pending ends the test process
// with `what` after kBound (its promise is still referenced, so the test cannot go on).
template <typename T>
T await(std::future<T>& future, const char* what) {
  CHECK(future.wait_for(kBound) == std::future_status::ready) << what << " did not complete";
  return future.get();
}

std::shared_ptr<PinnedBufferPool> make_pool() {
  auto pool = PinnedBufferPool::create(64 * kPoolChunk, kPoolChunk);
  EXPECT_TRUE(pool.ok()) << pool.status();
  return *pool;
}

std::shared_ptr<MTcpTransport> make_transport(int lanes, int buffers_per_flow) {
  auto pool = make_pool();
  auto stager = std::make_shared<engine::HostPinnedCpuStager>(pool, 4);
  return std::make_shared<MTcpTransport>(lanes, stager, stager, pool, buffers_per_flow);
}

// Bytes that differ at every position of a lane-sized stretch (a shifted copy never matches).
std::vector<uint8_t> pattern(uint64_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    const uint64_t word = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
    std::memcpy(v.data() + i, &word, 8);
  }
  for (; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed);
  return v;
}

// Sends [base, base + size) of `src` (the source tensor) as one window per `per_window` units.
// With a `file_fd`, the segments say that the tensor's bytes are also the file's from
// `file_base` on (and, `file_mapped`, that `src` is the file's own shared mapping). Returns once
// every segment has been reported; the statuses are collected in order.
std::vector<int32_t> send_range(MTcpTransport& sender, const uint8_t* src, uint64_t base,
                                uint64_t size, uint64_t unit, int per_window = 3, int file_fd = -1,
                                uint64_t file_base = 0, bool file_mapped = false) {
  std::vector<int32_t> statuses;
  std::mutex mu;
  std::vector<std::future<void>> windows;
  uint32_t index = 0;
  for (uint64_t u = 0; u < size || (size == 0 && index == 0);) {
    auto done = std::make_shared<std::promise<void>>();
    windows.push_back(done->get_future());
    MTcpTransport::StageSendWindow w;
    w.request_id = "t";
    w.window_index = index;
    w.total_bytes = size;
    w.stage_unit = unit;
    w.pending = std::make_shared<std::atomic<int32_t>>(0);
    w.on_complete = [done] { done->set_value(); };
    for (int i = 0; i < per_window && u < size; ++i, u += unit) {
      MTcpTransport::StageSendSegment s;
      s.data = const_cast<uint8_t*>(src + base + u);
      s.bytes = std::min(unit, size - u);
      s.offset = base + u;
      s.file_fd = file_fd;
      s.file_offset = file_base + base + u;
      s.file_mapped = file_mapped;
      s.window_index = index;
      s.segment_index = static_cast<uint32_t>(i);
      s.on_done = [&statuses, &mu](int32_t status) {
        std::lock_guard<std::mutex> lock(mu);
        statuses.push_back(status);
      };
      w.segments.push_back(std::move(s));
    }
    sender.enqueue_stage_window(std::move(w));
    ++index;
    if (size == 0) break;
  }
  for (auto& f : windows) await(f, "a staged send window");
  return statuses;
}

struct Pair {
  std::shared_ptr<MTcpTransport> server, client;
};

Pair connect_pair(int lanes, int buffers_per_flow) {
  Pair p{make_transport(lanes, buffers_per_flow), make_transport(lanes, buffers_per_flow)};
  uint16_t port = 0;
  EXPECT_EQ(p.server->listen("127.0.0.1", &port), 0);
  EXPECT_NE(port, 0);
  EXPECT_EQ(p.client->connect("127.0.0.1", port, 3), 0);
  EXPECT_TRUE(eventually([&] { return p.server->ready() && p.client->ready(); }))
      << "lanes not up on both ends";
  return p;
}

// Device memory on GPU 0 of the simulated backend, read back through the facade.
struct DeviceBuffer {
  void* ptr = nullptr;
  uint64_t bytes;
  explicit DeviceBuffer(uint64_t bytes) : bytes(bytes) {
    EXPECT_TRUE(cuda::set_device(0).ok());
    if (bytes > 0) {
      EXPECT_TRUE(cuda::malloc(&ptr, bytes).ok());
    }
  }
  ~DeviceBuffer() {
    if (ptr != nullptr) {
      EXPECT_TRUE(cuda::free(ptr).ok());
    }
  }
  std::vector<uint8_t> read() const {
    std::vector<uint8_t> out(bytes);
    if (bytes > 0) {
      EXPECT_TRUE(cuda::memcpy(out.data(), ptr, bytes, cuda::cudaMemcpyDeviceToHost).ok());
    }
    return out;
  }
};

TEST(MTcpTransportTest, LanesToUseFollowsUnitsAndFlowLimit) {
  struct Case {
    uint64_t total, unit;
    int lanes, buffers_per_flow;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 4, 8, 0, 1},
      {10 * kMiB, 4 * kMiB, 4, 0, 3},
      {64 * kMiB, kMiB, 8, 2, 2},
      {64 * kMiB, kMiB, 8, 0, 8},
      {64 * kMiB, kMiB, 4, 8, 4},
      {1, kMiB, 8, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MTcpTransport::lanes_to_use(c.total, c.unit, c.lanes, c.buffers_per_flow), c.want)
        << c.total << "/" << c.unit << " lanes=" << c.lanes << " bpf=" << c.buffers_per_flow;
  }
}

TEST(MTcpTransportTest, LaneSocketsGetBuffersForTheFlowAndTheTos) {
  struct Case {
    uint64_t chunk;
    int buffers_per_flow, tos;
    const char* requested;
    bool tos_line;
  };
  const Case cases[] = {
      {4 * kMiB, 1, 184, "requested=8388608 ", true},
      {64 * kKiB, 0, 0, "requested=1048576 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    common::memory::testing::LogCapture logs;
    auto make = [&] {
      auto pool = PinnedBufferPool::create(2 * c.chunk, c.chunk);
      EXPECT_TRUE(pool.ok());
      auto stager = std::make_shared<engine::HostPinnedCpuStager>(*pool, 1);
      auto t = std::make_shared<MTcpTransport>(2, stager, stager, *pool, c.buffers_per_flow);
      t->set_tos(c.tos);
      return t;
    };
    auto server = make();
    auto client = make();
    uint16_t port = 0;
    ASSERT_EQ(server->listen("127.0.0.1", &port), 0);
    client->connect("127.0.0.1", port, 3);
    ASSERT_TRUE(eventually([&] { return server->ready() && client->ready(); }))
        << "lanes not up on both ends";
    // Two lanes on each end.
    EXPECT_EQ(logs.count(c.requested), 4);
    EXPECT_EQ(logs.count(absl::StrCat("set tcp tos as ", c.tos)), c.tos_line ? 4 : 0);
  }
}

TEST(MTcpTransportTest, TransfersAreByteExactIntoHostAndGpuMemory) {
  struct Case {
    const char* name;
    uint64_t size, unit;
    int lanes, buffers_per_flow;
    uint64_t base;
  };
  const Case cases[] = {
      {"empty", 0, 64 * kKiB, 2, 0, 0},
      {"one_short_unit", 1000, 64 * kKiB, 4, 0, 0},
      {"tail_unit_four_lanes", 10 * 64 * kKiB + 123, 64 * kKiB, 4, 0, 0},
      {"unaligned_base", 7 * 48 * kKiB + 5, 48 * kKiB, 4, 0, 48 * kKiB + 17},
      {"flow_limit_two_of_eight", 20 * 32 * kKiB, 32 * kKiB, 8, 2, 0},
      {"one_buffer_per_flow", 5 * 16 * kKiB, 16 * kKiB, 3, 1, 16 * kKiB},
      {"unit_not_multiple_of_pool_chunk", 9 * 40 * kKiB + 1, 40 * kKiB, 4, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = connect_pair(c.lanes, c.buffers_per_flow);
    const auto src = pattern(c.base + c.size, static_cast<uint8_t>(c.size));
    for (const bool gpu : {false, true}) {
      SCOPED_TRACE(gpu ? "gpu" : "host");
      // Twice on the same lanes: the second read starts where the first one left each lane.
      for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> host(c.size, 0xEE);
        DeviceBuffer device(c.size);
        auto tensor = std::make_shared<PartitionTensor>("dst", gpu ? device.ptr : host.data(),
                                                        c.size, gpu ? 1 : 0, nullptr);
        tensor->device_id = gpu ? 0 : -1;
        auto request = std::make_shared<ReadRequest>("w", "127.0.0.1", 1, tensor, c.base, round, 0);
        request->stage_hint = c.unit;
        auto result = request->get_future();
        ASSERT_EQ(pair.client->recv(request), 0);
        // The sender is the listening side here: the link is symmetric once up.
        auto statuses = send_range(*pair.server, src.data(), c.base, c.size, c.unit);
        EXPECT_EQ(statuses, std::vector<int32_t>(statuses.size(), 0));
        EXPECT_TRUE(await(result, "the read").status.ok());
        const std::vector<uint8_t> got = gpu ? device.read() : host;
        ASSERT_EQ(got.size(), c.size);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin() + c.base)) << "round " << round;
      }
    }
  }
}

// An empty window of a transfer of `total` bytes in units of `unit`; `done` is set when it ends.
MTcpTransport::StageSendWindow window_of(uint64_t total, uint64_t unit, std::promise<void>& done) {
  MTcpTransport::StageSendWindow w;
  w.total_bytes = total;
  w.stage_unit = unit;
  w.pending = std::make_shared<std::atomic<int32_t>>(0);
  w.on_complete = [&done] { done.set_value(); };
  return w;
}

// Posts on `receiver` a read of the peer's bytes from `base` into `dst`, `unit` bytes per lane.
std::future<ReadResult> post_host_read(MTcpTransport& receiver, std::vector<uint8_t>& dst,
                                       uint64_t base, uint64_t unit) {
  auto tensor = std::make_shared<PartitionTensor>("dst", dst.data(), dst.size(), 0, nullptr);
  auto request = std::make_shared<ReadRequest>("w", "127.0.0.1", 1, tensor, base, 0, 0);
  request->stage_hint = unit;
  auto result = request->get_future();
  EXPECT_EQ(receiver.recv(request), 0);
  return result;
}

// A memfd holding `bytes`; -1 with a failure when it cannot be made.
int memfd_with(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("mtcp-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return -1;
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(MTcpTransportTest, SegmentsOfAFileAreSentFromTheFile) {
  struct Case {
    const char* name;
    uint64_t size, unit;
    int lanes;
    uint64_t base, file_base;  // the tensor's range, and where the tensor starts in the file
    // The segments name the file's own shared mapping (sent as its pages, through the lane's
    // pipe), else memory holding other bytes: what arrives can then only come from the file.
    bool mapped = false;
  };
  const Case cases[] = {
      {"one_short_unit", 1000, 64 * kKiB, 2, 0, 0},
      {"tail_unit_four_lanes", 10 * 64 * kKiB + 123, 64 * kKiB, 4, 0, 0},
      {"unaligned_base_inside_the_file", 7 * 48 * kKiB + 5, 48 * kKiB, 4, 48 * kKiB + 17, 4099},
      {"mapped_one_short_unit", 1000, 64 * kKiB, 2, 0, 0, true},
      {"mapped_unaligned_base_inside_the_file", 7 * 48 * kKiB + 5, 48 * kKiB, 4, 48 * kKiB + 17,
       4099, true},
      // Units larger than a pipe holds go in several pieces each.
      {"mapped_units_past_the_pipe", 5 * 3 * kMiB + 77, 3 * kMiB, 2, 4097, 4096, true},
  };
  // Mapped pages go by either road, as each lane measures them (the chooser's own choice, then
  // each road fixed): the bytes are the file's whichever it takes.
  const std::optional<SendRoad> roads[] = {std::nullopt, SendRoad::kSplice, SendRoad::kCopy};
  for (const Case& c : cases) {
    for (const std::optional<SendRoad>& road : roads) {
      if (!c.mapped && road.has_value()) continue;
      SCOPED_TRACE(::testing::Message()
                   << c.name << " road=" << (road ? static_cast<int>(*road) : -1));
      MTcpTransportTask::set_send_road_for_testing(road);
      Pair pair = connect_pair(c.lanes, 0);
      const auto file = pattern(c.file_base + c.base + c.size, 3);
      const int fd = memfd_with(file);
      ASSERT_GE(fd, 0);
      const std::vector<uint8_t> decoy(c.base + c.size, 0x5A);
      const uint8_t* src = decoy.data();
      void* mapping = MAP_FAILED;
      if (c.mapped) {
        mapping = mmap(nullptr, file.size(), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        src = static_cast<const uint8_t*>(mapping) + c.file_base;
      }
      std::vector<uint8_t> dst(c.size, 0xEE);
      auto result = post_host_read(*pair.client, dst, c.base, c.unit);
      auto statuses =
          send_range(*pair.server, src, c.base, c.size, c.unit, 3, fd, c.file_base, c.mapped);
      EXPECT_EQ(statuses, std::vector<int32_t>(statuses.size(), 0));
      EXPECT_TRUE(await(result, "the read").status.ok());
      EXPECT_TRUE(std::equal(dst.begin(), dst.end(), file.begin() + c.file_base + c.base));
      if (mapping != MAP_FAILED) munmap(mapping, file.size());
      close(fd);
    }
  }
  MTcpTransportTask::set_send_road_for_testing(std::nullopt);
}

TEST(MTcpTransportTest, AFileShorterThanItsSegmentFailsTheTransport) {
  const uint64_t unit = 16 * kKiB;
  Pair pair = connect_pair(2, 0);
  const auto file = pattern(unit + 100, 4);  // the second unit ends past the file
  const int fd = memfd_with(file);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> decoy(2 * unit, 0x5A);
  std::vector<uint8_t> dst(2 * unit);
  auto result = post_host_read(*pair.client, dst, 0, unit);
  auto statuses = send_range(*pair.server, decoy.data(), 0, 2 * unit, unit, 3, fd);
  // The short segment is refused; the other one may have been cut off by the failed transport.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kMtcpBadSegment), 1);
  // The receiver never waits for the bytes that were not sent: its read ends, failed.
  EXPECT_FALSE(await(result, "the read").status.ok());
  EXPECT_TRUE(eventually([&] { return pair.server->closed(); }));
  close(fd);
}

TEST(MTcpTransportTest, EmptySegmentIsRefusedAndTheRestOfTheWindowIsSent) {
  const uint64_t unit = 16 * kKiB;
  Pair pair = connect_pair(2, 0);
  const auto src = pattern(2 * unit, 5);
  std::vector<uint8_t> dst(2 * unit);
  auto tensor = std::make_shared<PartitionTensor>("dst", dst.data(), dst.size(), 0, nullptr);
  auto request = std::make_shared<ReadRequest>("w", "127.0.0.1", 1, tensor, 0, 0, 0);
  request->stage_hint = unit;
  auto result = request->get_future();
  ASSERT_EQ(pair.client->recv(request), 0);

  std::mutex mu;
  std::vector<int32_t> statuses(3, 99);
  std::promise<void> done;
  MTcpTransport::StageSendWindow w = window_of(2 * unit, unit, done);
  const struct {
    const uint8_t* data;
    uint64_t bytes, offset;
  } segments[] = {{src.data(), unit, 0}, {src.data(), 0, unit}, {src.data() + unit, unit, unit}};
  for (int i = 0; i < 3; ++i) {
    MTcpTransport::StageSendSegment s;
    s.data = const_cast<uint8_t*>(segments[i].data);
    s.bytes = segments[i].bytes;
    s.offset = segments[i].offset;
    s.on_done = [&, i](int32_t status) {
      std::lock_guard<std::mutex> lock(mu);
      statuses[i] = status;
    };
    w.segments.push_back(std::move(s));
  }
  pair.server->enqueue_stage_window(std::move(w));
  auto all_sent = done.get_future();
  await(all_sent, "the window");  // after the last segment
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, kMtcpBadSegment, 0}));
  EXPECT_TRUE(await(result, "the read").status.ok());
  EXPECT_TRUE(dst == src);
}

TEST(MTcpTransportTest, LargeUnitIsReadInPiecesOnItsLane) {
  // A source without a stager proposes the whole range as its unit.
  const uint64_t size = MTcpTransport::kMaxLaneChunkBytes + 4099;
  Pair pair = connect_pair(2, 0);
  const auto src = pattern(size, 9);
  std::vector<uint8_t> dst(size);
  auto tensor = std::make_shared<PartitionTensor>("dst", dst.data(), size, 0, nullptr);
  auto request = std::make_shared<ReadRequest>("w", "127.0.0.1", 1, tensor, 0, 0, 0);
  request->stage_hint = size;
  auto result = request->get_future();
  ASSERT_EQ(pair.server->recv(request), 0);
  auto statuses = send_range(*pair.client, src.data(), 0, size, size);
  EXPECT_EQ(statuses, std::vector<int32_t>{0});
  EXPECT_TRUE(await(result, "the read").status.ok());
  EXPECT_TRUE(dst == src);
}

// Raw TCP connections as the lanes of a listening transport: lane i is the i-th connection.
struct RawPeer {
  std::vector<int> fds;
  // `receive_buffer` > 0: each lane's socket takes about that much before its window shuts.
  RawPeer(uint16_t port, int lanes, int receive_buffer = 0) {
    for (int i = 0; i < lanes; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Bounds wait_closed: a lane the transport never ends fails the test.
      const timeval bound{std::chrono::seconds(kBound).count(), 0};
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
      if (receive_buffer > 0) {
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)),
                  0);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      fds.push_back(fd);
    }
  }
  ~RawPeer() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write(int lane, const uint8_t* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fds[lane], data, n, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  // Blocks until the transport ends the lane (EOF or reset), discarding anything received.
  void wait_closed(int lane) {
    uint8_t sink[256];
    ssize_t n = 0;
    while ((n = ::recv(fds[lane], sink, sizeof(sink), 0)) > 0) {
    }
    EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        << "lane " << lane << " still open after the bound";
  }
};

// A listening transport whose lanes are raw connections of the test.
struct RawLinked {
  std::shared_ptr<MTcpTransport> server;
  std::unique_ptr<RawPeer> peer;
  uint16_t port = 0;
  explicit RawLinked(int lanes, std::optional<MTcpLaneBounds> bounds = std::nullopt,
                     int receive_buffer = 0)
      : server(make_transport(lanes, 0)) {
    if (bounds.has_value()) server->set_lane_bounds(*bounds);
    EXPECT_EQ(server->listen("127.0.0.1", &port), 0);
    peer = std::make_unique<RawPeer>(port, lanes, receive_buffer);
    EXPECT_TRUE(eventually([&] { return server->ready(); })) << "lanes not accepted";
  }
};

std::shared_ptr<ReadRequest> host_read(std::vector<uint8_t>& dst, uint64_t unit, uint64_t seq = 0) {
  auto tensor = std::make_shared<PartitionTensor>("dst", dst.data(), dst.size(), 0, nullptr);
  auto request = std::make_shared<ReadRequest>("w", "127.0.0.1", 1, tensor, 0, seq, 0);
  request->stage_hint = unit;
  return request;
}

TEST(MTcpTransportTest, FailedLaneFailsTheRequestAfterTheOthersAndClosesTheTransport) {
  const uint64_t unit = 32 * kKiB;
  RawLinked link(4);
  auto& server = link.server;
  RawPeer& peer = *link.peer;
  const auto src = pattern(4 * unit, 3);
  std::vector<uint8_t> dst(4 * unit, 0);
  auto request = host_read(dst, unit);
  auto result = request->get_future();
  ASSERT_EQ(server->recv(request), 0);

  // Units 0, 2 and 3 arrive whole; lane 1 ends halfway through its unit.
  for (int lane : {0, 2, 3}) peer.write(lane, src.data() + lane * unit, unit);
  peer.write(1, src.data() + unit, unit / 2);
  ::shutdown(peer.fds[1], SHUT_WR);

  const ReadResult got = await(result, "the read");
  EXPECT_EQ(got.status, absl::InternalError("failed to read chunk"));
  for (int lane : {0, 2, 3}) {
    EXPECT_TRUE(std::equal(src.begin() + lane * unit, src.begin() + (lane + 1) * unit,
                           dst.begin() + lane * unit))
        << "unit " << lane << " finished before the request completed";
  }
  // The lanes cannot be trusted any more: every lane is ended and later reads are refused.
  for (int lane = 0; lane < 4; ++lane) peer.wait_closed(lane);
  EXPECT_TRUE(server->closed());
  auto later = host_read(dst, unit, 1);
  auto later_result = later->get_future();
  EXPECT_EQ(server->recv(later), kMtcpSocketError);
  EXPECT_EQ(later_result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "a refused request is left untouched";

  // A failed transport stays failed: a peer that connects its lanes again is refused (the
  // listener closed once the first lanes were up), and the transport is still closed.
  const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(link.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(again);
  EXPECT_TRUE(server->closed());
  EXPECT_EQ(server->recv(host_read(dst, unit, 2)), kMtcpSocketError);
}

// Holds the lanes' sends of chunks of `held_length` bytes until released, recording the
// threads that send; removed again at the end of the test.
class SendGate {
 public:
  explicit SendGate(uint64_t held_length) : held_length_(held_length) {
    MTcpTransportTask::set_send_hook_for_testing([this](const MTcpTransportChunk& chunk) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        senders_.push_back(std::this_thread::get_id());
      }
      if (held_length_ == 0 || chunk.length == held_length_) released_.wait_for(kBound);
    });
  }
  ~SendGate() {
    release();
    MTcpTransportTask::set_send_hook_for_testing(nullptr);
  }
  void release() {
    if (!released_once_.exchange(true)) release_.set_value();
  }
  std::vector<std::thread::id> senders() {
    std::lock_guard<std::mutex> lock(mu_);
    return senders_;
  }

 private:
  const uint64_t held_length_;  // 0: every chunk
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_once_{false};
  std::mutex mu_;
  std::vector<std::thread::id> senders_;
};

// Segment and window reports of a window, with the thread each ran on.
struct WindowReports {
  std::mutex mu;
  std::vector<int32_t> statuses;
  std::vector<std::thread::id> threads;
  std::promise<std::thread::id> completed;

  MTcpTransport::StageSendWindow window(uint64_t total, uint64_t unit) {
    MTcpTransport::StageSendWindow w;
    w.request_id = "req-7";
    w.total_bytes = total;
    w.stage_unit = unit;
    w.pending = std::make_shared<std::atomic<int32_t>>(0);
    w.on_complete = [this] { completed.set_value(std::this_thread::get_id()); };
    return w;
  }
  // `file_fd`: `data` is that file's own shared mapping, from `file_offset` on.
  void add(MTcpTransport::StageSendWindow& w, const uint8_t* data, uint64_t bytes,
           uint64_t offset, int file_fd = -1, uint64_t file_offset = 0) {
    MTcpTransport::StageSendSegment s;
    s.data = const_cast<uint8_t*>(data);
    s.file_fd = file_fd;
    s.file_offset = file_offset;
    s.file_mapped = file_fd >= 0;
    s.bytes = bytes;
    s.offset = offset;
    s.credit_bytes = bytes;
    s.window_index = w.window_index;
    s.segment_index = static_cast<uint32_t>(w.segments.size());
    const size_t i = w.segments.size();
    {
      std::lock_guard<std::mutex> lock(mu);
      statuses.push_back(99);
      threads.emplace_back();
    }
    s.on_done = [this, i](int32_t status) {
      std::lock_guard<std::mutex> lock(mu);
      statuses[i] = status;
      threads[i] = std::this_thread::get_id();
    };
    w.segments.push_back(std::move(s));
  }
};

TEST(MTcpTransportTest, SentSegmentsAreReportedOnTheStagedSendThread) {
  // Each lane writes its segment; the reports come from one thread that is neither a lane's
  // send thread nor the caller's.
  const uint64_t unit = 16 * kKiB;
  RawLinked link(2);
  const auto src = pattern(2 * unit, 7);
  SendGate gate(0);  // holds both sends until the window has been enqueued
  WindowReports reports;
  MTcpTransport::StageSendWindow w = reports.window(2 * unit, unit);
  reports.add(w, src.data(), unit, 0);
  reports.add(w, src.data() + unit, unit, unit);
  auto completed = reports.completed.get_future();
  link.server->enqueue_stage_window(std::move(w));
  gate.release();
  const std::thread::id completer = await(completed, "the window");

  std::lock_guard<std::mutex> lock(reports.mu);
  EXPECT_EQ(reports.statuses, (std::vector<int32_t>{0, 0}));
  const std::vector<std::thread::id> senders = gate.senders();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_NE(senders[0], senders[1]) << "the two segments go to two lanes";
  for (const std::thread::id reporter : reports.threads) {
    EXPECT_EQ(reporter, completer);
    EXPECT_NE(reporter, std::this_thread::get_id());
    for (const std::thread::id sender : senders) EXPECT_NE(reporter, sender);
  }
}

void lane_fails_during_a_window(bool mapped);

TEST(MTcpTransportTest, ALaneFailingDuringAWindowReportsItsSegmentAsASocketError) {
  // Lane 1's peer resets the connection; its segment is larger than the socket buffers can
  // take, so its send fails. Lane 0's segment is written; the window still completes. The same
  // when the segments are a file's pages sent through its mapping.
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "a file's mapped pages" : "memory");
    lane_fails_during_a_window(mapped);
  }
}

void lane_fails_during_a_window(bool mapped) {
  const uint64_t unit = 32 * kMiB;
  RawLinked link(2);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(link.peer->fds[1], SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  ::close(link.peer->fds[1]);
  link.peer->fds[1] = -1;

  const std::vector<uint8_t> bytes(2 * unit, 0x5a);
  const uint8_t* src = bytes.data();
  int fd = -1;
  void* mapping = MAP_FAILED;
  if (mapped) {
    fd = memfd_with(bytes);
    ASSERT_GE(fd, 0);
    mapping = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    src = static_cast<const uint8_t*>(mapping);
  }
  absl::Cleanup unmap = [&] {
    if (mapping != MAP_FAILED) munmap(mapping, bytes.size());
    if (fd >= 0) close(fd);
  };
  LogCapture logs;
  SendGate gate(unit);  // lane 1's send waits for lane 0's report
  WindowReports reports;
  MTcpTransport::StageSendWindow w = reports.window(2 * unit, unit);
  w.window_index = 4;
  reports.add(w, src, 16 * kKiB, 0, fd, 0);
  reports.add(w, src + unit, unit, unit, fd, unit);
  auto completed = reports.completed.get_future();
  link.server->enqueue_stage_window(std::move(w));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(reports.mu);
    return reports.statuses[0] != 99;
  }));
  gate.release();
  await(completed, "the window");

  {
    std::lock_guard<std::mutex> lock(reports.mu);
    EXPECT_EQ(reports.statuses, (std::vector<int32_t>{kMtcpOk, kMtcpSocketError}));
  }
  // The record logs the line after the segment's and the window's reports.
  const std::string credit_line = absl::StrCat(
      "[staging_credit] request=req-7 transport=mtcp window=4 segment=1 bytes=", unit,
      " status=error");
  logs.wait_for(credit_line);
  EXPECT_EQ(logs.count(credit_line), 1);
  EXPECT_EQ(logs.count("segment=0 bytes=16384 status=error"), 0);
}

// The progress rule of a chunk, step by step: (milliseconds since the chunk began, bytes the
// socket call moved, whether the chunk goes on). The bound is 10 s.
TEST(MTcpLaneProgressTest, AChunkMovesItsDueEveryPeriodOrEnds) {
  constexpr uint64_t kDue = MTcpLaneProgress::kMinBytes;
  struct Step {
    int64_t at_ms;
    uint64_t moved;
    bool goes_on;
  };
  struct Case {
    const char* name;
    uint64_t length;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing_moves", 8 * kDue, {{5000, 0, true}, {9999, 0, true}, {10000, 0, false}}},
      {"a_trickle_below_the_due", 8 * kDue, {{4000, 1000, true}, {10000, 1000, false}}},
      {"the_due_met_begins_the_next_period",
       8 * kDue,
       {{9000, kDue, true}, {10000, 0, true}, {19999, 0, true}, {20000, 0, false}}},
      {"a_chunk_finished_late_is_done", 8 * kDue, {{30000, 8 * kDue, true}}},
      {"a_small_chunk_owes_what_is_left", 100, {{10000, 50, false}}},
      {"the_last_period_owes_what_is_left",
       kDue + kDue / 2,
       {{10000, kDue, true}, {20000, kDue / 2 - 1, false}}},
  };
  const MTcpLaneProgress::Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MTcpLaneProgress progress(absl::Seconds(10), c.length, start);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      EXPECT_EQ(progress.advance(step.moved, start + std::chrono::milliseconds(step.at_ms)),
                step.goes_on);
    }
  }
}

// A peer that asks for a segment and then reads nothing: its lane's send ends within the send
// bound (200 ms here) as timed out, whatever road the bytes take (memory, a file's pages by
// sendfile, a mapped file's pages through a pipe), instead of waiting in the kernel for ever. The
// transport fails with the reason, and every lane ends.
TEST(MTcpTransportTest, ASendThePeerNeverTakesTimesOut) {
  struct Case {
    const char* name;
    bool file;
    bool mapped;
  };
  const Case cases[] = {
      {"memory", false, false}, {"sendfile", true, false}, {"splice", true, true}};
  const uint64_t unit = 32 * kMiB;
  const std::vector<uint8_t> bytes(unit, 0x6b);
  MTcpTransportTask::set_send_road_for_testing(SendRoad::kSplice);
  absl::Cleanup any_road = [] { MTcpTransportTask::set_send_road_for_testing(std::nullopt); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawLinked link(2, MTcpLaneBounds{absl::Milliseconds(200), absl::Seconds(60)}, 64 * kKiB);
    const int fd = c.file ? memfd_with(bytes) : -1;
    void* mapping = c.mapped ? mmap(nullptr, unit, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    absl::Cleanup unmap = [&] {
      if (mapping != MAP_FAILED) munmap(mapping, unit);
      if (fd >= 0) close(fd);
    };
    LogCapture logs;
    WindowReports reports;
    MTcpTransport::StageSendWindow w = reports.window(unit, unit);
    reports.add(w, mapping != MAP_FAILED ? static_cast<const uint8_t*>(mapping) : bytes.data(),
                unit, 0, fd, 0);
    w.segments.back().file_mapped = c.mapped;
    auto completed = reports.completed.get_future();
    link.server->enqueue_stage_window(std::move(w));
    await(completed, "the window");
    {
      std::lock_guard<std::mutex> lock(reports.mu);
      EXPECT_EQ(reports.statuses, std::vector<int32_t>{kMtcpTimedOut});
    }
    // The record fails the transport after the segment's and the window's reports.
    EXPECT_TRUE(eventually([&] { return link.server->closed(); }));
    EXPECT_EQ(link.server->failure_reason(),
              "staged send timed out on a lane: the peer took too few bytes");
    EXPECT_EQ(logs.count(" timed out: the peer moved "), 1) << logs.text();
    EXPECT_EQ(logs.count("bytes due within 200ms"), 1);
    for (int lane = 0; lane < 2; ++lane) link.peer->wait_closed(lane);
  }
}

// A peer that announced bytes and sends only part of them: the read ends within the receive
// bound (200 ms here) with the reason, the transport fails and every lane ends.
TEST(MTcpTransportTest, AReceiveThePeerStopsFeedingTimesOut) {
  const uint64_t unit = 32 * kKiB;
  RawLinked link(2, MTcpLaneBounds{absl::Seconds(10), absl::Milliseconds(200)});
  const auto src = pattern(2 * unit, 9);
  std::vector<uint8_t> dst(2 * unit, 0);
  auto request = host_read(dst, unit);
  auto result = request->get_future();
  ASSERT_EQ(link.server->recv(request), 0);
  link.peer->write(0, src.data(), unit);
  link.peer->write(1, src.data() + unit, unit / 2);  // and nothing more on lane 1

  const ReadResult got = await(result, "the read");
  EXPECT_EQ(got.status, absl::InternalError("failed to read chunk: the peer sent too few bytes "
                                            "within the lane receive bound of 200ms"));
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + unit, dst.begin()));
  EXPECT_TRUE(link.server->closed());
  EXPECT_EQ(link.server->failure_reason(), "lane receive timed out");
  for (int lane = 0; lane < 2; ++lane) link.peer->wait_closed(lane);
}

TEST(MTcpTransportTest, DestructionCancelsASegmentStillOnItsLane) {
  // The peer reads nothing, so the lane's send of a segment larger than the socket buffers is
  // still in flight when the transport is destroyed: the segment is reported cancelled (not as
  // the socket error the lane's stop causes) and its window completes.
  const uint64_t unit = 32 * kMiB;
  RawLinked link(2);
  const std::vector<uint8_t> src(unit, 0x33);
  std::promise<void> on_lane;
  auto sending = on_lane.get_future();
  MTcpTransportTask::set_send_hook_for_testing(
      [&on_lane](const MTcpTransportChunk&) { on_lane.set_value(); });
  WindowReports reports;
  MTcpTransport::StageSendWindow w = reports.window(unit, unit);
  reports.add(w, src.data(), unit, 0);
  auto completed = reports.completed.get_future();
  link.server->enqueue_stage_window(std::move(w));
  await(sending, "the lane's send");
  MTcpTransportTask::set_send_hook_for_testing(nullptr);
  link.server.reset();

  EXPECT_EQ(completed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::lock_guard<std::mutex> lock(reports.mu);
  EXPECT_EQ(reports.statuses, std::vector<int32_t>{kMtcpCancelled});
}

TEST(MTcpTransportTest, LaneCountOutsideTwoToSixtyFourIsRefusedWithoutAbort) {
  for (const int lanes : {-3, 0, 1, 65, 1000}) {
    SCOPED_TRACE(lanes);
    // Built with such a count, the transport has failed from the start.
    auto failed = make_transport(lanes, 0);
    EXPECT_TRUE(failed->closed());
    EXPECT_TRUE(failed->ready());
    uint16_t port = 0;
    EXPECT_EQ(failed->listen("127.0.0.1", &port), kMtcpSocketError);
    std::vector<uint8_t> dst(16);
    EXPECT_EQ(failed->recv(host_read(dst, 8)), kMtcpSocketError);

    // The count the peer agrees on is checked too.
    auto fresh = make_transport(4, 0);
    EXPECT_EQ(fresh->set_conn_count(lanes).code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(fresh->conn_count(), 4);
  }
  auto fresh = make_transport(4, 0);
  EXPECT_TRUE(fresh->set_conn_count(64).ok());
  EXPECT_EQ(fresh->conn_count(), 64);
  uint16_t port = 0;
  ASSERT_EQ(fresh->listen("127.0.0.1", &port), 0);
  EXPECT_EQ(fresh->set_conn_count(2).code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(fresh->conn_count(), 64);
}

TEST(MTcpTransportTest, TinyProposedUnitIsRefused) {
  RawLinked link(2);
  std::vector<uint8_t> dst(MTcpTransport::kMaxUnitsPerRequest + 1);
  auto request = host_read(dst, 1);
  auto result = request->get_future();
  ASSERT_EQ(link.server->recv(request), 0);
  EXPECT_EQ(await(result, "the read").status.code(), absl::StatusCode::kInvalidArgument);
  for (int lane = 0; lane < 2; ++lane) link.peer->wait_closed(lane);
}

TEST(MTcpTransportTest, ClosedTransportFailsWindowsAtOnceAndRefusesReads) {
  // A port with nothing listening on it.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);

  common::memory::testing::LogCapture logs;
  auto client = make_transport(2, 0);
  // Three attempts, a second apart: the count and the last attempt's system error are logged.
  ASSERT_EQ(client->connect("127.0.0.1", ntohs(a.sin_port), 3), 0);
  logs.wait_for(
      "[MTcpTransport::client_loop] socket index=0 connect failed after 3 retries: "
      "Connection refused");
  ASSERT_TRUE(eventually([&] { return client->closed() && client->ready(); }))
      << "a failed set-up must leave the transport closed and ready";
  ::close(probe);

  std::vector<int32_t> statuses;
  int completions = 0;
  uint8_t byte = 1;
  MTcpTransport::StageSendWindow w;
  w.total_bytes = 2;
  w.stage_unit = 1;
  w.pending = std::make_shared<std::atomic<int32_t>>(0);
  w.on_complete = [&] { ++completions; };
  for (uint64_t off : {0, 1}) {
    MTcpTransport::StageSendSegment s;
    s.data = &byte;
    s.bytes = 1;
    s.offset = off;
    s.on_done = [&](int32_t status) { statuses.push_back(status); };
    w.segments.push_back(std::move(s));
  }
  client->enqueue_stage_window(std::move(w));
  EXPECT_EQ(statuses, (std::vector<int32_t>{kMtcpCancelled, kMtcpCancelled}));
  EXPECT_EQ(completions, 1);

  MTcpTransport::StageSendWindow empty;
  empty.on_complete = [&] { ++completions; };
  client->enqueue_stage_window(std::move(empty));
  EXPECT_EQ(completions, 2);

  auto tensor = std::make_shared<PartitionTensor>("dst", &byte, 1, 0, nullptr);
  EXPECT_EQ(client->recv(std::make_shared<ReadRequest>("w", "h", 1, tensor, 0, 0, 0)),
            kMtcpSocketError);
}

TEST(MTcpTransportTest, DestructionRejectsQueuedReads) {
  auto server = make_transport(2, 0);
  uint16_t port = 0;
  ASSERT_EQ(server->listen("127.0.0.1", &port), 0);
  uint8_t byte = 0;
  auto tensor = std::make_shared<PartitionTensor>("dst", &byte, 1, 0, nullptr);
  std::vector<std::future<ReadResult>> results;
  for (int i = 0; i < 3; ++i) {
    auto request = std::make_shared<ReadRequest>("w", "h", 1, tensor, 0, i, 0);
    results.push_back(request->get_future());
    ASSERT_EQ(server->recv(request), 0);
  }
  LogCapture logs;
  server.reset();  // no lane ever connected
  EXPECT_EQ(logs.count("[MTcpTransport] Rejecting pending read request during destruction"), 3);
  for (auto& r : results) {
    EXPECT_EQ(await(r, "a queued read").status,
              absl::InternalError("cannot read tensor due to closed MTcpTransport"));
  }
}

TEST(MTcpTransportTest, DestructionCancelsQueuedWindows) {
  // Windows given before any lane is up wait in the queue; destroying the transport ends each of
  // their segments with -12.
  auto sender = make_transport(2, 0);
  std::vector<int32_t> statuses;
  std::mutex mu;
  for (uint32_t index = 0; index < 2; ++index) {
    MTcpTransport::StageSendWindow w;
    w.request_id = "t";
    w.window_index = index;
    w.total_bytes = 4 * kKiB;
    w.stage_unit = kKiB;
    static uint8_t bytes[kKiB];
    for (uint32_t i = 0; i < 2; ++i) {
      MTcpTransport::StageSendSegment s;
      s.data = bytes;
      s.bytes = kKiB;
      s.offset = (2 * index + i) * kKiB;
      s.on_done = [&statuses, &mu](int32_t status) {
        std::lock_guard<std::mutex> lock(mu);
        statuses.push_back(status);
      };
      w.segments.push_back(std::move(s));
    }
    sender->enqueue_stage_window(std::move(w));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(statuses.empty()) << "queued windows must wait for the lanes";
  }
  sender.reset();
  EXPECT_EQ(statuses, std::vector<int32_t>(4, kMtcpCancelled));
}

// A stager whose unit the test chooses; nothing is ever staged through it.
class FixedUnitStager final : public engine::MemoryStager {
 public:
  explicit FixedUnitStager(uint64_t unit) : unit_(unit) {}
  absl::StatusOr<void*> stage(std::shared_ptr<PartitionTensor>, uint64_t, uint64_t,
                              engine::StageMode) override {
    return absl::UnimplementedError("not staged in this test");
  }
  absl::Status release_staged_buffer(void*) override { return absl::OkStatus(); }
  std::optional<engine::StagingRegion> find_staging_region(const void*) override {
    return std::nullopt;
  }
  uint64_t staging_unit_bytes() override { return unit_; }
  uint64_t staging_capacity() override { return 4; }

 private:
  const uint64_t unit_;
};

TEST(MTcpTransportTest, AReadWithoutHintTakesTheStagersUnitThenThePoolChunk) {
  // The receiver spreads units over lanes as the sender did only when it picks the sender's
  // unit: a wrong fallback puts bytes of one lane's units in another's place.
  struct Case {
    const char* name;
    uint64_t stager_unit, sender_unit;
  };
  const Case cases[] = {
      {"stager_unit", 48 * kKiB, 48 * kKiB},
      {"pool_chunk_when_stager_has_none", 0, kPoolChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = make_pool();
    auto stager = std::make_shared<FixedUnitStager>(c.stager_unit);
    auto receiver = std::make_shared<MTcpTransport>(4, stager, stager, pool, 0);
    auto sender = make_transport(4, 0);
    uint16_t port = 0;
    ASSERT_EQ(sender->listen("127.0.0.1", &port), 0);
    ASSERT_EQ(receiver->connect("127.0.0.1", port, 3), 0);
    ASSERT_TRUE(eventually([&] { return sender->ready() && receiver->ready(); }));
    const uint64_t size = 9 * c.sender_unit + 7;
    const auto src = pattern(size, 5);
    std::vector<uint8_t> dst(size, 0xEE);
    auto result = post_host_read(*receiver, dst, 0, /*unit=*/0);
    auto statuses = send_range(*sender, src.data(), 0, size, c.sender_unit);
    EXPECT_EQ(statuses, std::vector<int32_t>(statuses.size(), 0));
    EXPECT_TRUE(await(result, "the read").status.ok());
    EXPECT_TRUE(dst == src);
  }
}

TEST(MTcpTransportTest, GpuReadAfterReleasingTheReceiveBufferPreparesItAgain) {
  const uint64_t size = 5 * kPoolChunk + 9;
  Pair pair = connect_pair(2, 0);
  const auto src = pattern(size, 11);
  for (int round = 0; round < 2; ++round) {
    DeviceBuffer device(size);
    auto tensor = std::make_shared<PartitionTensor>("dst", device.ptr, size, 1, nullptr);
    tensor->device_id = 0;
    auto request = std::make_shared<ReadRequest>("w", "127.0.0.1", 1, tensor, 0, round, 0);
    request->stage_hint = 2 * kPoolChunk;
    auto result = request->get_future();
    ASSERT_EQ(pair.client->recv(request), 0);
    send_range(*pair.server, src.data(), 0, size, 2 * kPoolChunk);
    EXPECT_TRUE(await(result, "the read").status.ok());
    EXPECT_TRUE(device.read() == src);
    pair.client->release_gpu_receive_buffer();  // as the channel does after its last read
  }
}

TEST(MTcpTransportTest, AHostReadPostedBehindAGpuReadWaitingForSlotsReachesTheLanesAfterIt) {
  // The GPU read needs more receive slots than there are (two), so issuing it waits for its
  // first bytes; the host read posted meanwhile must not reach the lanes before the GPU read's
  // later chunks, or both would read the other's bytes.
  const uint64_t unit = kPoolChunk;
  const uint64_t gpu_size = 8 * unit;
  const uint64_t host_size = 3 * unit + 5;
  Pair pair = connect_pair(2, 0);
  const auto src = pattern(gpu_size + host_size, 13);
  DeviceBuffer device(gpu_size);
  auto tensor = std::make_shared<PartitionTensor>("dst", device.ptr, gpu_size, 1, nullptr);
  tensor->device_id = 0;
  auto gpu_read = std::make_shared<ReadRequest>("w", "127.0.0.1", 1, tensor, 0, 0, 0);
  gpu_read->stage_hint = unit;
  auto gpu_result = gpu_read->get_future();
  ASSERT_EQ(pair.client->recv(gpu_read), 0);
  std::vector<uint8_t> host(host_size);
  auto host_result = post_host_read(*pair.client, host, gpu_size, unit);

  send_range(*pair.server, src.data(), 0, gpu_size, unit);
  send_range(*pair.server, src.data(), gpu_size, host_size, unit);
  EXPECT_TRUE(await(gpu_result, "the GPU read").status.ok());
  EXPECT_TRUE(await(host_result, "the host read").status.ok());
  EXPECT_TRUE(device.read() == std::vector<uint8_t>(src.begin(), src.begin() + gpu_size));
  EXPECT_TRUE(host == std::vector<uint8_t>(src.begin() + gpu_size, src.end()));
}

TEST(MTcpTransportTest, DestructionEndsAGpuReadWaitingForASlot) {
  RawLinked link(2);  // two receive slots
  DeviceBuffer device(4 * kPoolChunk);
  auto tensor = std::make_shared<PartitionTensor>("dst", device.ptr, device.bytes, 1, nullptr);
  tensor->device_id = 0;
  auto request = std::make_shared<ReadRequest>("w", "h", 1, tensor, 0, 0, 0);
  request->stage_hint = 4 * kPoolChunk;
  auto result = request->get_future();
  common::memory::testing::LogCapture logs;
  const int verbosity = FLAGS_v;
  FLAGS_v = 2;  // the issuing lines show how far the read got
  ASSERT_EQ(link.server->recv(request), 0);
  // The peer sends nothing: both slots stay on the lane and the third sub-chunk waits for one.
  logs.wait_for("Issued sub-chunk slot=1 ");
  link.server.reset();
  FLAGS_v = verbosity;
  EXPECT_EQ(logs.count("Issued sub-chunk"), 2);
  EXPECT_EQ(await(result, "the read").status, absl::InternalError("failed to read chunk"));
}

TEST(MTcpTransportTest, ShutdownEndsLanesBlockedOnAQuietPeer) {
  RawLinked link(2);
  std::vector<uint8_t> dst(64 * kKiB);
  auto request = host_read(dst, 32 * kKiB);
  auto result = request->get_future();
  ASSERT_EQ(link.server->recv(request), 0);
  // The peer never sends: both lanes sit in recv until the destructor shuts them down.
  link.server.reset();
  EXPECT_EQ(await(result, "the read").status.code(), absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace marrowgate::communicator::transport

namespace marrowgate::communicator::transport {
namespace {

TEST(MTcpTransportTest, ListenerTakesLanesOnlyFromTheAllowedPeer) {
  auto server = make_transport(2, 0);
  server->set_allowed_peer("127.0.0.1");
  uint16_t port = 0;
  ASSERT_EQ(server->listen("127.0.0.1", &port), 0);

  // A connection from another loopback address is closed at once.
  const int stranger = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(stranger, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  char byte = 0;
  EXPECT_EQ(::recv(stranger, &byte, 1, 0), 0);  // the listener closed it
  ::close(stranger);
  EXPECT_FALSE(server->ready());

  auto client = make_transport(2, 0);
  EXPECT_EQ(client->connect("127.0.0.1", port, 3), 0);
  EXPECT_TRUE(eventually([&] { return server->ready() && client->ready(); }));
}

}  // namespace
}  // namespace marrowgate::communicator::transport
